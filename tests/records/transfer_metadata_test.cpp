// Transfer metadata from untrusted JSON: a table of inputs with the record
// or the error each gives.
#include "records/transfer_metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row's outcome. When ok is false only errorPart is compared, and the fields between them are
// fillers.
struct Expect {
    bool ok;
    std::vector<std::string> users;
    // The table writes the lowest value as -2147483647 - 1, because 2147483648 does not fit an int
    // and the minus sign is applied only afterwards.
    int32_t ticket;
    std::string service, subject, message, xml;
    std::string errorPart;  // a piece of ErrorText() when !ok
};

std::string Repeat(const std::string& piece, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += piece;
    return out;
}

// Builds a recipient list of any size: NameList(2) gives {"fwd_user":["u0","u1"]}. The table uses
// it on both sides of the limit, with 1000 names accepted and 1001 refused.
std::string NameList(std::size_t n)
{
    std::string out = "{\"fwd_user\":[";
    for (std::size_t i = 0; i < n; ++i)
        out += (i ? ",\"u" : "\"u") + std::to_string(i) + "\"";
    return out + "]}";
}

TEST(TransferMetadata, TableOfInputs)
{
    // Two-byte characters show which unit the subject limit counts. The expected 255 characters
    // are 510 bytes, so a cut at 255 bytes would fail, and could also split a character.
    const std::string longSubject = Repeat("\xC3\xA9", 300);  // 300 characters, 600 bytes
    // Values that are too long meet two different rules. A subject or message is shortened and the
    // parse succeeds, while a name of 256 bytes, XML of one byte over 1 MiB or a message of 5 MiB
    // makes the whole parse fail.
    struct Case {
        std::string json;
        // A value of the wrong JSON type counts as not given and is no error. Inside the name
        // array, however, a wrong type keeps its place as an empty name: "a", 7, null, an object
        // and "b" give five entries.
        Expect expect;
    } cases[] = {
        {"{}", {true, {}, 0, "", "", "", "", ""}},
        {R"({"fwd_user":["alice","bob"],"service":"print","job_ticket_id":42,"subject":"Q3","message":"hi","xml_metadata":"<a/>"})",
         {true, {"alice", "bob"}, 42, "print", "Q3", "hi", "<a/>", ""}},
        {R"({"fwd_user":"alice"})", {true, {}, 0, "", "", "", "", ""}},  // not an array: no names
        {R"({"fwd_user":["a",7,null,{"x":1},"b"]})", {true, {"a", "", "", "", "b"}, 0, "", "", "", "", ""}},
        {R"({"job_ticket_id":"42"})", {true, {}, 0, "", "", "", "", ""}},
        {R"({"job_ticket_id":4.5,"subject":5,"message":null,"service":[]})", {true, {}, 0, "", "", "", "", ""}},
        {R"({"job_ticket_id":2147483647})", {true, {}, 2147483647, "", "", "", "", ""}},
        {R"({"job_ticket_id":-2147483648})", {true, {}, -2147483647 - 1, "", "", "", "", ""}},
        // Beyond 32 bits: refused, never cut to another ticket's id.
        {R"({"job_ticket_id":2147483648})", {false, {}, 0, "", "", "", "", "job ticket id 2147483648, beyond"}},
        {R"({"job_ticket_id":99999999999})", {false, {}, 0, "", "", "", "", "job ticket id 99999999999"}},
        {R"({"job_ticket_id":-2147483649})", {false, {}, 0, "", "", "", "", "job ticket id -2147483649"}},
        {R"({"job_ticket_id":18446744073709551615})", {false, {}, 0, "", "", "", "", "beyond 32 bits"}},
        {R"({"xml_metadata":"<m/>"})", {true, {}, 0, "", "", "", "<m/>", ""}},
        {R"({"fwd_user":["O\\'Brien","x\\\\\\'y","it's"]})", {true, {"O'Brien", "x'y", "it's"}, 0, "", "", "", "", ""}},
        {R"({"subject":"a\nb \u00e9 \"q\""})", {true, {}, 0, "", "a\nb \xC3\xA9 \"q\"", "", "", ""}},
        {"{\"subject\":\"" + longSubject + "\"}", {true, {}, 0, "", Repeat("\xC3\xA9", 255), "", "", ""}},
        {"{\"message\":\"" + std::string(70000, 'm') + "\"}", {true, {}, 0, "", "", std::string(65535, 'm'), "", ""}},
        {"not json", {false, {}, 0, "", "", "", "", "not JSON"}},
        {"[\"alice\"]", {false, {}, 0, "", "", "", "", "not a JSON object"}},
        {"{\"subject\":\"\xFF\"}", {false, {}, 0, "", "", "", "", "not JSON"}},  // not UTF-8
        {"{} {}", {false, {}, 0, "", "", "", "", "not JSON"}},
        {Repeat("[", 100000), {false, {}, 0, "", "", "", "", "not JSON"}},  // nesting far too deep
        {NameList(1000), {true, {}, 0, "", "", "", "", ""}},                // checked by count below
        {NameList(1001), {false, {}, 0, "", "", "", "", "1001 recipients"}},
        {"{\"fwd_user\":[\"" + std::string(256, 'n') + "\"]}", {false, {}, 0, "", "", "", "", "256 bytes"}},
        {"{\"xml_metadata\":\"" + std::string((1u << 20) + 1, 'x') + "\"}", {false, {}, 0, "", "", "", "", "XML"}},
        {"{\"message\":\"" + std::string(5u << 20, 'x') + "\"}", {false, {}, 0, "", "", "", "", "over the limit"}},
    };
    for (const Case& c : cases) {
        CTransferMetadata meta;
        const bool ok = meta.Parse(c.json.c_str());
        // Some inputs are megabytes long, so failure messages show only the first 60 bytes.
        const std::string label = c.json.substr(0, 60);
        // Fatal on purpose: with the wrong outcome, the checks below would compare fields that
        // mean nothing for this row.
        ASSERT_EQ(ok, c.expect.ok) << label << " " << meta.ErrorText();
        if (!ok) {
            EXPECT_NE(meta.ErrorText().find(c.expect.errorPart), std::string::npos) << meta.ErrorText();
            // A refusal leaves no names behind, even where the list itself was well formed, as
            // with 1001 recipients.
            EXPECT_TRUE(meta.ForwardUsers().empty());
            continue;
        }
        // This row's users field is left empty in the table, so it is recognised by its text and
        // checked by count before the general comparison.
        if (c.json == NameList(1000)) {
            EXPECT_EQ(meta.ForwardUsers().size(), 1000u);
            continue;
        }
        EXPECT_EQ(meta.ForwardUsers(), c.expect.users) << label;
        EXPECT_EQ(meta.JobTicketId(), c.expect.ticket) << label;
        EXPECT_EQ(meta.Service(), c.expect.service) << label;
        EXPECT_EQ(meta.Subject(), c.expect.subject) << label;
        EXPECT_EQ(meta.Message(), c.expect.message) << label;
        EXPECT_EQ(meta.XmlMetadata(), c.expect.xml) << label;
    }
}

// Parses several times into one object, which shows what is merged: names pile up, texts are
// replaced only by a new text, and the ticket id is set anew each time.
TEST(TransferMetadata, SecondParseAppendsNamesAndReplacesOnlyGivenTexts)
{
    CTransferMetadata meta;
    ASSERT_TRUE(meta.Parse(R"({"fwd_user":["a"],"subject":"first","message":"m1","job_ticket_id":3})"));
    // The message is a number here, so the earlier "m1" has to survive. The ticket id is missing,
    // which resets 3 to 0.
    ASSERT_TRUE(meta.Parse(R"({"fwd_user":["b","c"],"subject":"second","message":7})"));
    EXPECT_EQ(meta.ForwardUsers(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(meta.Subject(), "second");
    EXPECT_EQ(meta.Message(), "m1");
    EXPECT_EQ(meta.JobTicketId(), 0);  // always assigned

    // A refused text changes nothing.
    const std::string refused = "{\"fwd_user\":[\"d\"],\"xml_metadata\":\"" + std::string((1u << 20) + 1, 'x') + "\"}";
    // The name "d" is valid by itself, but the XML is one byte over 1 MiB. The count of three
    // below shows that names are not taken over before the rest has been accepted.
    EXPECT_FALSE(meta.Parse(refused.c_str()));
    EXPECT_EQ(meta.ForwardUsers().size(), 3u);
    EXPECT_FALSE(meta.Parse(nullptr));

    const CTransferMetadata copy(meta);
    EXPECT_EQ(copy.ForwardUsers(), meta.ForwardUsers());
    EXPECT_EQ(copy.Message(), "m1");
}

// Backslashes directly before a single quote are dropped, whether one or three. Those before
// another character or at the end of the text stay.
TEST(TransferMetadata, UnescapeSingleQuotes)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},         {"plain", "plain"}, {"\\'", "'"},       {"a\\\\\\'b", "a'b"},
        {"\\'\\'", "''"}, {"a\\b'", "a\\b'"}, {"end\\", "end\\"},
    };
    // The case is taken by value because the function edits its argument in place.
    for (Case c : cases) {
        UnescapeSingleQuotes(c.in);
        EXPECT_EQ(c.in, c.out);
    }
}

}  // namespace
