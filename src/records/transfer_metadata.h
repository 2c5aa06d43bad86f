// Transfer metadata: whom a sending peer's files are for, read from the JSON
// text of a TransferMetadata packet (or of a browser request).
//
//   CTransferMetadata meta;
//   if (!meta.Parse(text)) log(meta.ErrorText());
//   meta.ForwardUsers();   // the forward-to contact names, in order
//
// The text comes from a page or a peer and is untrusted: it is parsed as
// strict JSON (UTF-8, bounded nesting) and bounded in size. A member of the
// wrong type reads as absent or as its default; that is no error. Limits
// (each gives false and a readable ErrorText(), the record unchanged):
// the whole text at most kMaxMetadataText bytes, at most
// kMaxForwardUsers names per parse, each name at most kMaxForwardUserName
// bytes (a cut name could address another contact), the XML metadata at most
// kMaxXmlMetadata bytes. The subject is cut to 255 characters and the
// message to kMaxMessageBytes bytes, at a character boundary, as the
// columns that store them hold.
//
// A record belongs to one connection and one thread; it is not locked.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CTransferMetadata {
public:
    static constexpr std::size_t kMaxMetadataText = 4u << 20;
    static constexpr std::size_t kMaxForwardUsers = 1000;
    static constexpr std::size_t kMaxForwardUserName = 255;
    static constexpr std::size_t kMaxSubjectCharacters = 255;
    static constexpr std::size_t kMaxMessageBytes = 65535;
    static constexpr std::size_t kMaxXmlMetadata = 1u << 20;

    CTransferMetadata() = default;
    CTransferMetadata(const CTransferMetadata&) = default;
    CTransferMetadata& operator=(const CTransferMetadata&) = default;

    // Parses the text and reads it into the record: names are appended after
    // those already held, the job ticket id is always assigned, and each text
    // field is replaced only when the object has it as a string. False (and
    // nothing changed) when the text is not a JSON object or breaks a limit.
    [[nodiscard]] bool Parse(const char* text);
    // Reads the member `key` of a parsed object; false when it has none.
    [[nodiscard]] bool ParseMember(json_object* object, const char* key);
    // Reads a parsed object into the record. False only when a limit is
    // broken, and then the record is unchanged.
    [[nodiscard]] bool ParseObject(json_object* object);

    const std::vector<std::string>& ForwardUsers() const { return fwd_user; }
    void SetForwardUsers(const std::vector<std::string>& users) { fwd_user = users; }
    const std::string& Service() const { return service; }
    void SetService(const std::string& text) { service = text; }
    const int32_t& JobTicketId() const { return job_ticket_id; }
    void SetJobTicketId(int32_t id) { job_ticket_id = id; }
    const std::string& Subject() const { return subject; }
    void SetSubject(const std::string& text) { subject = text; }
    const std::string& Message() const { return message; }
    void SetMessage(const std::string& text) { message = text; }
    const std::string& XmlMetadata() const { return xml_metadata; }
    void SetXmlMetadata(const std::string& text) { xml_metadata = text; }

    // Why the last Parse or ParseObject failed; empty after a success.
    const std::string& ErrorText() const { return mError; }

private:
    std::vector<std::string> fwd_user;
    std::string service;
    int32_t job_ticket_id = 0;
    std::string subject;
    std::string message;
    std::string xml_metadata;
    std::string mError;
};

// Replaces every backslash-apostrophe pair by an apostrophe, searching from
// the end, so that a run of backslashes before an apostrophe disappears.
void UnescapeSingleQuotes(std::string& text);

// The longest prefix of `text` of at most `characters` UTF-8 characters.
std::string CutToCharacters(const std::string& text, std::size_t characters);
