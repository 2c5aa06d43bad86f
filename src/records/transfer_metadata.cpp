/*
 * Reads transfer metadata from JSON into a record without leaving it half updated. Parse checks
 * the text's size, parses it and passes the root object to ParseObject; ParseMember does the same
 * for an object nested in an already parsed one. ParseObject does the field work on a copy of the
 * record and moves the copy back once the limits hold. Names are unescaped before they are
 * measured, while an overlong subject or message is shortened rather than refused.
 */
#include "records/transfer_metadata.h"

#include "records/log_internal.h"
#include "runtime/json_params.h"

#include <cstring>

void UnescapeSingleQuotes(std::string& text)
{
    std::size_t at = text.rfind("\\'");
    while (at != std::string::npos) {
        text.replace(at, 2, "'");
        // Stops before at - 1 wraps around, which would restart the search from the end of the
        // text.
        if (at == 0) break;
        // Searching from one position earlier lets the new apostrophe pair up with a backslash in
        // front of it. Two backslashes and an apostrophe thus shrink to one backslash and an
        // apostrophe, then to the apostrophe alone.
        at = text.rfind("\\'", at - 1);
    }
}

std::string CutToCharacters(const std::string& text, std::size_t characters)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;  // inside a character
        // Tested only at the first byte of a character, so the last character kept retains its
        // continuation bytes. For "a", 0xC3 0xA9, "b" and a limit of 2, the cut falls at index 3,
        // before "b".
        if (count == characters) return text.substr(0, i);
        ++count;
    }
    return text;
}

bool CTransferMetadata::Parse(const char* text)
{
    mError.clear();
    if (!text) {
        mError = "no transfer metadata text";
        return false;
    }
    const std::size_t length = std::strlen(text);
    if (length > kMaxMetadataText) {
        mError = "transfer metadata text of " + std::to_string(length) + " bytes is over the limit of " +
                 std::to_string(kMaxMetadataText);
        return false;
    }
    std::string why;
    json_object* parsed = ParseJsonMessage(text, length, &why);
    if (!parsed) {
        mError = "transfer metadata is not JSON: " + why;
        return false;
    }
    bool ok = false;
    if (!json_object_is_type(parsed, json_type_object))
        mError = "transfer metadata is not a JSON object";
    else
        ok = ParseObject(parsed);
    // Releases the reference obtained from parsing, on the failure path as well. ParseObject has
    // copied the values into strings of its own by then.
    json_object_put(parsed);
    return ok;
}

// Returns false without touching the error text when the member is absent, so ErrorText() may
// still describe an earlier call. The member found is borrowed from the object and must not be
// released here.
bool CTransferMetadata::ParseMember(json_object* object, const char* key)
{
    json_object* member = nullptr;
    if (!object || !key || !json_object_is_type(object, json_type_object) ||
        !json_object_object_get_ex(object, key, &member))
        return false;
    return ParseObject(member);
}

bool CTransferMetadata::ParseObject(json_object* object)
{
    mError.clear();
    // Read into a copy: a broken limit leaves the record as it was.
    CTransferMetadata read(*this);

    json_msg_param_array users(object, "fwd_user");
    // Counts the names in this object only; names already held are not included, so repeated
    // parses can gather more than the limit.
    if (users.size() > kMaxForwardUsers) {
        mError = "transfer metadata names " + std::to_string(users.size()) + " recipients; at most " +
                 std::to_string(kMaxForwardUsers) + " are accepted";
        return false;
    }
    for (std::size_t i = 0; i < users.size(); ++i) {
        json_msg_param<char*> element(users.at(i));
        std::string name = element.c_str();
        UnescapeSingleQuotes(name);
        // Measured after unescaping: a name of 256 bytes with one backslash-apostrophe pair
        // shrinks to 255 and is accepted.
        if (name.size() > kMaxForwardUserName) {
            mError = "transfer metadata names a recipient of " + std::to_string(name.size()) + " bytes; at most " +
                     std::to_string(kMaxForwardUserName) + " are accepted";
            return false;
        }
        read.fwd_user.push_back(std::move(name));
    }

    const json_msg_param<int> ticket(object, "job_ticket_id");
    // Checked before the conversion to int below, so an id beyond 32 bits fails the parse instead
    // of being stored as a different number.
    if (!ticket.InRange()) {
        mError = std::string("transfer metadata carries the job ticket id ") +
                 json_object_to_json_string_ext(ticket.Value(), JSON_C_TO_STRING_PLAIN) + ", beyond 32 bits";
        return false;
    }
    read.job_ticket_id = ticket;

    const auto text = [&](const char* key, std::string& field) {
        json_msg_param<char*> value(object, key);
        // Without this test a missing or non-string value would overwrite what the record already
        // holds.
        if (value.Is(json_type_string)) field = value.c_str();
    };
    text("service", read.service);
    text("subject", read.subject);
    text("message", read.message);
    text("xml_metadata", read.xml_metadata);
    // Tests the merged field, so XML metadata kept from before this parse counts against the limit
    // too.
    if (read.xml_metadata.size() > kMaxXmlMetadata) {
        mError = "transfer metadata carries " + std::to_string(read.xml_metadata.size()) +
                 " bytes of XML metadata; at most " + std::to_string(kMaxXmlMetadata) + " are accepted";
        return false;
    }
    read.subject = CutToCharacters(read.subject, kMaxSubjectCharacters);
    // The message limit is in bytes, unlike the subject's, which is in characters. A message
    // within the limit keeps its length, as Utf8CutLength then returns it unchanged.
    read.message.resize(recq::Utf8CutLength(read.message.data(), read.message.size(), kMaxMessageBytes));

    read.mError.clear();
    *this = std::move(read);
    return true;
}
