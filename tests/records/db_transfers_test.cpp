// The transfers and sessions tables: recipients built from transfer
// metadata (groups expanded, the sender left out), saved once, read back by
// an independent reader, and the per-recipient copies of received files.
#include "log_test_env.h"

#include "database/db_core.h"
#include "records/db_transfers.h"
#include "records/file_records.h"
#include "records/transfer_metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace {

using logtest::Scalar;

// A small contact store: users 1 (the sender), 2, 3, 4; group 10 = {1, 2, 3};
// group 11 = {4}; group 12 without members.
const std::map<std::string, uint32_t>& Names()
{
    // The sender has a name of its own here, so a test can name it directly as well as reach it
    // through group 10.
    static const std::map<std::string, uint32_t> names{{"sender", 1}, {"bob", 2},  {"carol", 3}, {"dave", 4},
                                                       {"team", 10},  {"ops", 11}, {"empty", 12}};
    return names;
}
// An unknown name gives id 0 and 0x10004, the same code Create returns when none of the names
// given resolves.
uint32_t Find(const char* name, uint32_t* id)
{
    const auto it = Names().find(name);
    *id = it == Names().end() ? 0 : it->second;
    return it == Names().end() ? 0x10004 : 0;
}
// Ids from 10 up count as groups, so a person added to the store must get an id below 10.
uint32_t IsGroup(uint32_t who, bool* group)
{
    *group = who >= 10;
    return 0;
}
// The list is cleared first, so group 12 yields success with no members instead of whatever the
// caller's vector held before. That is how the "empty" case comes to return 0 without being valid.
uint32_t Members(uint32_t group, std::vector<uint32_t>& members)
{
    members.clear();
    if (group == 10) members = {1, 2, 3};
    if (group == 11) members = {4};
    return 0;
}

class TransfersTest : public logtest::LogDbTest {
protected:
    // The lookups are registered for the whole program, so the previous set is kept and put back
    // in TearDown; otherwise later tests would resolve names against this small store.
    void SetUp() override
    {
        LogDbTest::SetUp();
        mPrevious = RegisterTransferContactLookups({Find, IsGroup, Members});
    }
    void TearDown() override
    {
        (void)RegisterTransferContactLookups(mPrevious);
        LogDbTest::TearDown();
    }
    // A parse failure is recorded with its error text but does not stop the test: gtest's ASSERT
    // macros need a function returning void, and this one returns the metadata.
    static CTransferMetadata Meta(const std::string& json)
    {
        CTransferMetadata meta;
        EXPECT_TRUE(meta.Parse(json.c_str())) << meta.ErrorText();
        return meta;
    }
    TransferContactLookups mPrevious{};
};

// Differs from its base in this one answer: for "team" the base yields {2, 3}, this class {1, 2,
// 3}.
class SenderIncluded : public CDBTransferCollection {
public:
    bool IncludeSenderInGroups() const override { return true; }
};

// Row order and duplicates are kept, so comparing the result with a list checks the order of
// expansion too, as in {2, 3, 2, 3}.
std::vector<uint32_t> Recipients(const CDBTransferCollection& c)
{
    std::vector<uint32_t> out;
    for (const auto& row : c.Rows())
        out.push_back(row.ToContact);
    return out;
}

TEST_F(TransfersTest, RecipientsFromMetadata)
{
    // The return code and validity are separate expectations because they can disagree: a group
    // without members returns 0 yet leaves nothing valid to save.
    struct Case {
        const char* users;
        int rc;
        bool valid;
        std::vector<uint32_t> recipients;
    } cases[] = {
        {R"(["bob"])", 0, true, {2}},
        {R"(["team"])", 0, true, {2, 3}},               // the sender left out of its group
        {R"(["sender"])", 0, true, {1}},                // named directly: a recipient
        {R"(["team","team"])", 0, true, {2, 3, 2, 3}},  // twice named, twice the rows
        {R"(["team","ops"])", 0, true, {2, 3, 4}},
        {R"(["bob","nobody"])", 0, true, {2}},  // an unknown name is skipped
        {R"(["nobody"])", 0x10004, false, {}},
        {R"(["empty"])", 0, false, {}},  // a group without members
        {R"([])", 0x10002, false, {}},
        {R"(["", 7])", 0x10004, false, {}},  // names that are no text
    };
    // The users text is spliced in as raw JSON, not as a quoted string, which lets a case pass an
    // empty array or a number among the names.
    for (const Case& c : cases) {
        const CTransferMetadata meta = Meta(std::string(R"({"subject":"s","fwd_user":)") + c.users + "}");
        CDBTransferCollection transfers;
        EXPECT_EQ(transfers.Create(1, meta), c.rc) << c.users;
        EXPECT_EQ(transfers.IsValid(), c.valid) << c.users;
        EXPECT_EQ(Recipients(transfers), c.recipients) << c.users;
    }

    SenderIncluded with;
    ASSERT_EQ(with.Create(1, Meta(R"({"fwd_user":["team"]})")), 0);
    EXPECT_EQ(Recipients(with), (std::vector<uint32_t>{1, 2, 3}));

    // A session stops at the first unknown name.
    CDBSession session;
    // The known name after the unknown one does not rescue the session, whereas a plain collection
    // given "bob" and "nobody" keeps bob.
    EXPECT_EQ(session.Create(1, Meta(R"({"fwd_user":["nobody","bob"]})")), 0x10004);
    EXPECT_FALSE(session.IsValid());
}

TEST_F(TransfersTest, SavedOnceWithGuidIdsAndReadBack)
{
    CDBTransferCollection transfers;
    EXPECT_EQ(transfers.Save(), 0x10003);  // nothing built yet
    // 300 characters are more than the column keeps: the stored length is checked to be 255 below.
    // The quotes in the message must survive both JSON parsing and the SQL statement.
    const std::string subject(300, 's');
    ASSERT_EQ(transfers.Create(1, Meta(R"({"fwd_user":["team","dave"],"subject":")" + subject +
                                       R"(","message":"it's \"here\"","xml_metadata":"<m/>"})")),
              0);
    ASSERT_EQ(transfers.Save(), 0);
    ASSERT_EQ(transfers.Save(), 0);  // the second save updates
    EXPECT_EQ(Scalar("SELECT count(*) FROM transfers"), "3");
    // Three distinct ids after two saves show that each row kept its own id and none was inserted
    // again.
    EXPECT_EQ(Scalar("SELECT count(DISTINCT ID) FROM transfers"), "3");
    EXPECT_EQ(Scalar("SELECT max(length(Subject)) FROM transfers"), "255");

    // Python reads the rows: 16-byte ids, the contacts and the texts.
    const std::string out = logtest::RunPython(R"(
import sqlite3, sys, uuid
db = sqlite3.connect(sys.argv[1])
for row in db.execute("SELECT ID, FromContact, ToContact, Subject, Message, TimeStamp FROM transfers ORDER BY ToContact"):
    u = uuid.UUID(bytes_le=bytes(row[0]))
    print(len(bytes(row[0])), u.version, row[1], row[2], len(row[3]), row[4], len(row[5]))
)",
                                               DatabaseFile());
    // Version 4 comes out only if the stored bytes have the first three GUID fields in
    // little-endian order, as bytes_le reads them. 19 is the length of a time written like
    // 2020-01-01 00:00:00.
    EXPECT_EQ(out,
              "16 4 1 2 255 it's \"here\" 19\n"
              "16 4 1 3 255 it's \"here\" 19\n"
              "16 4 1 4 255 it's \"here\" 19\n");

    CDBTransferCollection read;
    // Rows follow the order of expansion (2, 3, 4), so index 1 is the row for contact 3.
    ASSERT_EQ(read.RetrieveByID(transfers.Rows()[1].ID), 0);
    ASSERT_EQ(read.Rows().size(), 1u);
    EXPECT_EQ(read.Rows()[0].ToContact, 3u);
    EXPECT_EQ(read.Rows()[0].Message, "it's \"here\"");
    EXPECT_EQ(read.Rows()[0].TimeStamp, transfers.Rows()[1].TimeStamp);
    EXPECT_TRUE(read.IsValid());
    EXPECT_TRUE(read.IsStored());

    // The same object is used again on purpose: a retrieval replaces the rows it held, and the
    // failed one for 99 leaves it empty and invalid.
    ASSERT_EQ(read.RetrieveByToContact(4), 0);
    EXPECT_EQ(Recipients(read), (std::vector<uint32_t>{4}));
    EXPECT_EQ(read.RetrieveByToContact(99), 0x10004);
    EXPECT_FALSE(read.IsValid());
    EXPECT_TRUE(read.Rows().empty());
}

TEST_F(TransfersTest, SessionsAreRecordedOnce)
{
    CDBSession session;
    // "ops" expands to contact 4, so the session has two recipients, 2 and 4.
    ASSERT_EQ(session.Create(1, Meta(R"({"fwd_user":["bob","ops"]})")), 0);
    ASSERT_EQ(session.Save(), 0);
    ASSERT_EQ(session.Save(), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM sessions"), "2");
    // Only the session was saved, so its Save also writes the transfer rows that the session rows
    // refer to.
    EXPECT_EQ(Scalar("SELECT count(*) FROM transfers"), "2");

    // Python reads the rows: one 16-byte session id for both, each row naming a transfer.
    const std::string out = logtest::RunPython(R"(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rows = db.execute("SELECT SessionID, ID FROM sessions").fetchall()
transfers = {bytes(r[0]) for r in db.execute("SELECT ID FROM transfers")}
print(len(rows), len({bytes(r[0]) for r in rows}), {len(bytes(r[0])) for r in rows}, all(bytes(r[1]) in transfers for r in rows))
)",
                                               DatabaseFile());
    // Two rows, one distinct session id, one id length of 16, and each row's ID found in
    // transfers.
    EXPECT_EQ(out, "2 1 {16} True\n");

    CDBSession read;
    // A contact of 0 asks for the session's rows whoever the recipient; 4 below narrows them to
    // that one contact.
    ASSERT_EQ(read.RetrieveBySessionID(session.SessionID(), 0), 0);
    std::vector<uint32_t> recipients = Recipients(read);
    std::sort(recipients.begin(), recipients.end());  // rows come in id order, and ids are random
    EXPECT_EQ(recipients, (std::vector<uint32_t>{2, 4}));
    EXPECT_EQ(read.Sender(), 1u);
    ASSERT_EQ(read.RetrieveBySessionID(session.SessionID(), 4), 0);
    EXPECT_EQ(Recipients(read), (std::vector<uint32_t>{4}));
    EXPECT_EQ(read.RetrieveBySessionID(NewTransferID(), 0), 0x10004);

    // Deleted through the base class: the session's destructor runs.
    std::unique_ptr<CDBTransferCollection> owned = std::make_unique<CDBSession>();
    owned.reset();
}

TEST_F(TransfersTest, ReceivedFilesAreCopiedPerRecipient)
{
    CDBTransferCollection transfers;
    fpb received;
    (void)DB_Files_EmptyFPB(&received);
    received.file_id = 77;
    received.client_id = 1;
    received.file_size = 1234;
    DB_Files_SetNameW(&received, u"report.pdf");
    // Without rows there is no recipient to copy for: the call returns the code Save gives for an
    // unbuilt collection and queues nothing.
    EXPECT_EQ(transfers.AddReceivedFile(received), 0x10003);
    EXPECT_TRUE(transfers.QueuedFiles().empty());

    ASSERT_EQ(transfers.Create(1, Meta(R"({"fwd_user":["bob","carol","dave"]})")), 0);
    ASSERT_EQ(transfers.AddReceivedFile(received), 0);
    const auto& queued = transfers.QueuedFiles();
    ASSERT_EQ(queued.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The last copy keeps the received record's id and the earlier ones have 0: with three
        // recipients that is 0, 0, 77. The backlink is 77 in each, so the copies still lead to the
        // received file.
        EXPECT_EQ(queued[i].file_id, i == 2 ? 77u : 0u);
        EXPECT_EQ(queued[i].forwarding_backlink, 77u);
        EXPECT_EQ(queued[i].forward_to_contact_id, transfers.Rows()[i].ToContact);
        EXPECT_EQ(queued[i].client_id, 1u);
        // Copy i belongs to row i: it carries that row's contact and the 16 raw bytes of its ID.
        EXPECT_EQ(std::memcmp(queued[i].transfer_id, transfers.Rows()[i].ID.data(), 16), 0);
        EXPECT_EQ(queued[i].file_size, 1234u);
        EXPECT_EQ(std::u16string(queued[i].name), u"report.pdf");
    }
    EXPECT_EQ(transfers.ForwardQueuedFiles(), 0);
}

}  // namespace
