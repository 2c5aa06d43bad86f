/*
 * Builds the fixed-size block that a connection sends about itself and checks the one it receives.
 * Both directions share one field struct and one set of byte offsets: a request token or a
 * password prompt fills the struct and the encoder lays it out, while the decoder reads received
 * bytes back before the sender's id is looked up in the contact store. A check can also write to
 * the store, because an unknown id may be adopted by the contact that was called. No state is kept
 * between calls.
 */
#include "session/auth_block.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "contacts/contact_store.h"
#include "database/db_core.h"
#include "runtime/debug_log.h"
#include "runtime/resource_strings.h"
#include "runtime/toolbox_misc.h"
#include "security/security_module.h"
#include "session/session_object.h"

namespace {

constexpr uint32_t kAuthDebugModule = 7;

// The fields are packed without padding, so the 4-byte ones at 2, 6 and 138 are not aligned. That
// is why they are copied with memcpy and not read through a cast pointer.
enum : size_t {
    kOffVersion = 0,
    kOffMasked = 2,
    kOffToken = 6,
    kOffName = 10,
    kOffPeerAuthId = 138,
    kOffPasswordFlag = 142,
    kOffPassword = 144,
};

// A field that does not lie wholly inside the bytes reads as 0. With 140 bytes, the 4-byte field
// at 138 would end at 142, so none of it is taken.
template <class T>
T LoadAt(std::span<const uint8_t> bytes, size_t offset)
{
    T value{};
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// There is no bounds check here: the vector must already have its full size, which the encoder
// ensures before its first store.
template <class T>
void StoreAt(std::vector<uint8_t>& bytes, size_t offset, T value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// An unsigned decimal read from at most 255 bytes of text.
uint32_t TokenNumber(std::string_view text)
{
    unsigned char pascal[256];
    pascal[0] = static_cast<unsigned char>(std::min<size_t>(text.size(), 255));
    std::memcpy(pascal + 1, text.data(), pascal[0]);
    int32_t value = 0;
    PStringToNumber(pascal, &value);
    // The cast keeps the bits of the signed result, so -1 would become 4294967295.
    return static_cast<uint32_t>(value);
}

}  // namespace

std::vector<uint8_t> EncodeAuthenticationBlock(const AuthenticationBlock& block)
{
    std::vector<uint8_t> bytes(kAuthBlockBytes, 0);
    StoreAt(bytes, kOffVersion, block.version);
    StoreAt(bytes, kOffMasked, block.maskedNumber);
    StoreAt(bytes, kOffToken, block.tokenNumber);
    // At most 127 bytes are copied into the zeroed field, so a NUL always follows the name.
    std::memcpy(bytes.data() + kOffName, block.name.data(), std::min(block.name.size(), kAuthBlockNameBytes - 1));
    StoreAt(bytes, kOffPeerAuthId, block.peerAuthId);
    StoreAt(bytes, kOffPasswordFlag, block.passwordFlag);
    std::memcpy(bytes.data() + kOffPassword, block.password, sizeof block.password);
    return bytes;
}

AuthenticationBlock DecodeAuthenticationBlock(std::span<const uint8_t> bytes)
{
    // Bytes past the block are dropped first, so the length tests below also bound what is read.
    bytes = bytes.first(std::min(bytes.size(), kAuthBlockBytes));
    AuthenticationBlock block;
    block.version = LoadAt<int16_t>(bytes, kOffVersion);
    block.maskedNumber = LoadAt<uint32_t>(bytes, kOffMasked);
    block.tokenNumber = LoadAt<uint32_t>(bytes, kOffToken);
    if (bytes.size() > kOffName) {
        const auto name = bytes.subspan(kOffName, std::min(bytes.size() - kOffName, kAuthBlockNameBytes));
        // A name without a NUL is taken whole, all 128 bytes, because the search then ends at the
        // end of the field.
        const auto end = std::find(name.begin(), name.end(), uint8_t{0});
        block.name.assign(name.begin(), end);
    }
    block.peerAuthId = LoadAt<uint32_t>(bytes, kOffPeerAuthId);
    block.passwordFlag = LoadAt<uint16_t>(bytes, kOffPasswordFlag);
    // A password that was cut short is copied as far as it goes and the rest stays zero: 150
    // received bytes give 6 of the 16.
    if (bytes.size() > kOffPassword)
        std::memcpy(block.password, bytes.data() + kOffPassword,
                    std::min(bytes.size() - kOffPassword, sizeof block.password));
    return block;
}

// Splits at the first two underscores. "J_1234_0" has them at 1 and 6, which gives letter 'J',
// first 1234 and second 0. Without an underscore only the letter is set, and with a single one the
// second number stays 0.
AuthenticationToken ParseAuthenticationToken(std::string_view token)
{
    AuthenticationToken parsed;
    if (!token.empty()) parsed.letter = token.front();
    const size_t first = token.find('_');
    if (first == std::string_view::npos) return parsed;
    const size_t second = token.find('_', first + 1);
    if (second == std::string_view::npos) {
        parsed.first = TokenNumber(token.substr(first + 1));
        return parsed;
    }
    parsed.first = TokenNumber(token.substr(first + 1, second - first - 1));
    parsed.second = TokenNumber(token.substr(second + 1));
    return parsed;
}

uint32_t kq_GetAuthenticationBlockFromToken(std::string_view token, std::vector<uint8_t>& block)
{
    debugLog(kAuthDebugModule, 1, "kq_GetAuthenticationBlockFromToken\n");
    const AuthenticationToken parsed = ParseAuthenticationToken(token);
    AuthenticationBlock fields;
    fields.name = kAuthBlockName;
    fields.tokenNumber = parsed.first;
    // XOR with the same mask undoes itself, so a receiver can get the second number back. A second
    // number of 0 travels as the mask itself.
    fields.maskedNumber = parsed.second ^ kAuthenticationMask;
    // The first number goes out as it is, but the receiver XORs it with the mask. For "J_1234_0"
    // the id looked up is 1234 (0x4D2) XOR 0x5A17C3E9, which is 0x5A17C73B. Any other letter sends
    // 0, which kq_authenticate refuses.
    fields.peerAuthId = parsed.IsServerToken() ? parsed.first : 0;
    block = EncodeAuthenticationBlock(fields);
    return 0;
}

// Fills only the password fields and leaves the others at their defaults. When the user cancels,
// neither `block` nor `pair` is written.
uint32_t kq_GetAuthenticationBlockToSend(std::vector<uint8_t>& block, int passwordMode, bool hash, uint32_t pair[2],
                                         uint32_t contact)
{
    (void)contact;
    debugLog(kAuthDebugModule, 1, "kq_GetAuthenticationBlockToSend\n");
    AuthenticationBlock fields;
    if (passwordMode != 0) {
        char prompt[256];
        GetModuleString(7, 105, prompt);
        char password[16] = {};
        const bool given = kq_authen_request_password(password, sizeof password, passwordMode > 1 ? 1 : 0, prompt, 1);
        // Forces a terminator before the first test and before strlen, whatever the callback wrote
        // into the buffer.
        password[sizeof password - 1] = 0;
        if (!given || password[0] == 0) {
            debugLog(kAuthDebugModule, 3, "kq_GetAuthenticationBlockToSend: User canceled in password func.\n");
            OPENSSL_cleanse(password, sizeof password);
            return kKQ_ERR_AUTH_USER_CANCEL;
        }
        fields.passwordFlag = 1;
        // An MD5 digest is 16 bytes and fills the field exactly, with no terminator. The hash
        // covers the typed characters without their NUL.
        if (hash) {
            unsigned int length = 0;
            if (EVP_Digest(password, std::strlen(password), fields.password, &length, EVP_md5(), nullptr) != 1)
                std::memset(fields.password, 0, sizeof fields.password);
        } else {
            std::memcpy(fields.password, password, sizeof password);
        }
        OPENSSL_cleanse(password, sizeof password);
    }
    block = EncodeAuthenticationBlock(fields);
    // Wipes the copy in the struct. The encoded block still carries the password field and belongs
    // to the caller.
    OPENSSL_cleanse(fields.password, sizeof fields.password);
    pair[0] = pair[1] = 0;
    return 0;
}

namespace {

// The called contact takes `authId` as its own and becomes a locked host
// entry (unless its type is locked). With `mustBeNew`, a contact that has an
// id already refuses (kKQ_ERR_AUTH_FAILED).
uint32_t AdoptAuthenticationId(uint32_t calledClient, uint32_t authId, bool mustBeNew)
{
    cpb called;
    (void)DB_Client_EmptyCPB(&called);
    // The id in an otherwise emptied record is the key for the lookup.
    called.mClientID = calledClient;
    if (const uint32_t rc = DB_Client_Retrieve(&called); rc != 0) {
        debugLog(kAuthDebugModule, 3, "kq_authenticate: unable to retrieve record\n");
        return rc;
    }
    // The first adoption binds a contact to one id, so a different answering id cannot replace it
    // on this path.
    if (mustBeNew && called.mAuthID != 0) {
        debugLog(kAuthDebugModule, 3, "kq_authenticate: mAuthID is not zero, but it should have been\n");
        return kKQ_ERR_AUTH_FAILED;
    }
    called.mAuthID = authId;
    // A locked entry type is only logged. The id is still stored and the call still succeeds, with
    // the type left as it was.
    if (DB_Client_EntryTypeFromAccessRights(called.mAccessRights) != 'H') {
        if (DB_Client_IsEntryTypeLocked(called.mAccessRights)) {
            debugLog(kAuthDebugModule, 3, "kq_authenticate: unable to convert to Host entry - entry locked.\n");
        } else {
            DB_Client_SetEntryTypeInAccessRights(called.mAccessRights, 'H');
            DB_Client_LockEntryType(called.mAccessRights);
        }
    }
    // Up to here only the local record has changed, so the earlier returns leave the store
    // untouched. This one edit saves the id and the access rights together.
    if (const uint32_t rc = DB_Client_Edit(&called, kDB_NOTIFY, 0); rc != 0) {
        debugLog(kAuthDebugModule, 3, "kq_authenticate: unable to update host serial number\n");
        return rc;
    }
    return 0;
}

// Contact 0 and a failed name lookup both count as not temporary.
bool IsTemporaryContact(uint32_t contactId)
{
    std::string name;
    return contactId != 0 && DB_Client_GetNameByID(contactId, name) == 0 && kq_session_is_temporary_contact_name(name);
}

// A temporary contact that has no authentication id yet.
bool IsUnclaimedTemporaryContact(uint32_t contactId)
{
    cpb contact;
    (void)DB_Client_EmptyCPB(&contact);
    contact.mClientID = contactId;
    // The order matters: mAuthID may be read only after the retrieve has filled the record.
    return IsTemporaryContact(contactId) && DB_Client_Retrieve(&contact) == 0 && contact.mAuthID == 0;
}

}  // namespace

uint32_t kq_authenticate(const AuthenticatingConnection& connection, std::span<const uint8_t> received,
                         uint32_t numberHigh, uint32_t numberLow, uint32_t value, uint32_t& who, bool& flag)
{
    (void)numberHigh, (void)numberLow, (void)value;
    debugLog(kAuthDebugModule, 1, "kq_authenticate\n");
    flag = false;
    who = 0;
    const AuthenticationBlock block = DecodeAuthenticationBlock(received);
    // The version is signed, so only values above 0 are refused. A block of 138 to 141 bytes
    // passes this test, but its peer id is incomplete, reads as 0 and is refused by the next one.
    if (block.version > 0 || received.size() < kAuthBlockMinimumBytes) {
        debugLog_Printf(kAuthDebugModule, 0, "kq_authenticate: invalid ab version = %d\n", block.version);
        return kKQ_ERR_AUTH_VERSION;
    }
    if (block.peerAuthId == 0) return kKQ_ERR_AUTH_FAILED;
    const uint32_t senderAuthId = block.peerAuthId ^ kAuthenticationMask;

    uint32_t found = 0;
    if (const uint32_t rc = DB_Client_FindClientByAuthenID(senderAuthId, &found); rc != 0) {
        debugLog(kAuthDebugModule, 3, "kq_authenticate: error finding client db entry for host serial number\n");
        return rc;
    }
    // A lookup that succeeds with id 0 means that no contact holds the sender's id.
    if (found == 0) {
        // Trust on first use: only the contact this side called may adopt
        // the id of whoever answered.
        if (!connection.outgoingCall) return kKQ_ERR_AUTH_FAILED;
        if (const uint32_t rc = AdoptAuthenticationId(connection.calledClient, senderAuthId, true); rc != 0) return rc;
        found = connection.calledClient;
    } else if (connection.outgoingCall && found != connection.calledClient &&
               IsUnclaimedTemporaryContact(connection.calledClient) && IsTemporaryContact(found)) {
        // Another request's temporary contact holds the id (calls to one
        // server side by side): this request's own contact adopts it too,
        // as it would have with the other call over. A lasting contact's id
        // is never taken this way.
        if (const uint32_t rc = AdoptAuthenticationId(connection.calledClient, senderAuthId, false); rc != 0) return rc;
        found = connection.calledClient;
    }
    who = found;

    cpb contact;
    (void)DB_Client_EmptyCPB(&contact);
    contact.mClientID = found;
    if (DB_Client_Retrieve(&contact) == 0) return 0;

    char message[512];
    // The key is set again so that the second lookup does not depend on what the failed one left
    // in the record.
    contact.mClientID = found;
    // This lookup serves only the wording of the log message, since the result is
    // kKQ_ERR_AUTH_DELETED whether or not it finds a record.
    if (DB_Client_Retrieve(&contact, true) != 0) {
        request_module_error_string(kKQ_ERR_AUTH_DELETED, message);
    } else {
        const std::string name = ClientNameUTF8(&contact).c_str();
        if (FormatModuleStringN(message, 7, 109, sizeof message, name.c_str(), static_cast<long>(found)) < 0)
            request_module_error_string(kKQ_ERR_AUTH_DELETED, message);
    }
    logger(message, found, 0, 1, 1, 0, 0, kKQ_ERR_AUTH_DELETED, 1);
    debugLog(kAuthDebugModule, 3, "kq_authenticate: failed to find remote authenticated user.\n");
    return kKQ_ERR_AUTH_DELETED;
}
