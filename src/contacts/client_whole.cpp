// Operations on a whole contact: deletion with its references, byte counters,
// forwarding setting, job ticket, profiles.
#include "contacts/client_internal.h"
#include "contacts/client_vardata.h"
#include "contacts/contact_store.h"
#include "filesystem/fs_files.h"
#include "records/file_queue.h"
#include "records/var_data.h"
#include "filesystem/fs_paths.h"
#include "runtime/debug_log.h"
#include "runtime/runtime_options.h"
#include "runtime/startup_objects.h"
#include "runtime/text_encodings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

using namespace contacts;

namespace {

// Variable data arrives in malloc blocks, so the owner has to release it with free; a void pointer
// couldn't go through delete anyway.
struct FreeBlock {
    void operator()(void* block) const { std::free(block); }
};
using Block = std::unique_ptr<void, FreeBlock>;

// The id is set after the block is emptied, since emptying would wipe it. Changing one field and
// passing the block to DB_Client_Edit relies on the full record loaded here.
uint32_t RetrieveInto(uint32_t who, cpb& block, bool includeDeleted)
{
    (void)DB_Client_EmptyCPB(&block);
    block.mClientID = who;
    return DB_Client_Retrieve(&block, includeDeleted, nullptr);
}

// Whether path names a folder strictly below root, reached without passing
// through a symbolic link, and is not itself a link.
bool IsConfinedMailbox(const std::u16string& rootText, const std::u16string& pathText)
{
    namespace fs = std::filesystem;
    std::string rootUtf8, pathUtf8;
    UTF16ToStandardUTF8(rootText, rootUtf8);
    UTF16ToStandardUTF8(pathText, pathUtf8);
    std::error_code ec;
    // Links within root are resolved here. The target below is only normalised as text, because
    // resolving it would hide the links that the walk has to find.
    const fs::path root = fs::weakly_canonical(fs::path(rootUtf8), ec);
    if (ec || root.empty()) return false;
    const fs::path target = fs::path(pathUtf8).lexically_normal();
    if (!target.is_absolute()) return false;
    // Compare component by component; the target must be longer than root.
    auto r = root.begin(), t = target.begin();
    for (; r != root.end(); ++r, ++t) {
        if (r->empty()) continue;
        // Whole components are compared, so root /srv/mail doesn't match /srv/mailbox/x although
        // the text begins alike.
        if (t == target.end() || *r != *t) return false;
    }
    fs::path walk = root;
    bool below = false;
    for (; t != target.end(); ++t) {
        // A trailing separator gives an empty last component. Skipping it keeps below false for
        // /srv/mail/ when root is /srv/mail, so the root folder itself is refused.
        if (t->empty()) continue;
        if (*t == "." || *t == "..") return false;
        walk /= *t;
        below = true;
        // symlink_status reports on the link and not on what it points to; status would follow it
        // and the test below would never see a link. If the state can't be read, the answer is no.
        const fs::file_status status = fs::symlink_status(walk, ec);
        if (ec) return false;
        if (fs::is_symlink(status)) return false;
    }
    return below;
}

// Removes a name from a contact's list through the getter and setter.
template <typename Get, typename Set>
void RemoveNameFromList(uint32_t contact, const std::string& name, Get get, Set set)
{
    // Matches the exact name and drops repeated entries too. The list is written back only when
    // something was removed, so a walk over all contacts doesn't rewrite each of them. Failures
    // are passed over.
    std::vector<std::string> names;
    if (get(contact, names) != 0) return;
    const size_t before = names.size();
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    if (names.size() != before) (void)set(contact, names);
}

// Walks every contact, deleted ones too, in id order.
template <typename Visit>
uint32_t WalkAll(Visit&& visit)
{
    cpb block;
    (void)DB_Client_EmptyCPB(&block);
    DBSelectionID sel;
    // The first record arrives with the selection itself. Ordering by id keeps the walk steady
    // while visit changes lists or memberships, which don't affect the id.
    uint32_t rc = DB_Client_NewSelect(kDB_CLIENT_IDX_CLIENTID, kDB_ASCENDING, kDB_ALL, sel, &block, nullptr, true);
    // Not found means that there are no contacts, which counts as an empty walk and not as an
    // error.
    if (rc != 0 && rc != kDB_RecordNotFound) {
        (void)DB_Client_FreeSelect(sel);
        return rc;
    }
    while (rc == 0) {
        visit(block);
        rc = DB_Client_NextSelect(kDB_CLIENT_IDX_CLIENTID, kDB_ASCENDING, sel, &block);
    }
    (void)DB_Client_FreeSelect(sel);
    return 0;
}

}  // namespace

uint32_t DB_Client_IncrementBytesTransferred(uint32_t who, uint64_t count, int direction)
{
    cpb block;
    const uint32_t rc = RetrieveInto(who, block, false);
    if (rc != 0) return rc;
    // Any direction other than kDB_BytesWereSent is counted as received.
    if (direction == kDB_BytesWereSent)
        block.mBytesSent += count;
    else
        block.mBytesReceived += count;
    return DB_Client_Edit(&block, kDB_NOTIFY, 0);
}

// Clears up what refers to the contact first and marks it deleted last. A failure that returns
// early therefore leaves the contact in place and the call can be repeated, though steps already
// done are not undone.
uint32_t DB_Client_DeleteContact(uint32_t who, bool deleteMailbox, uint32_t, uint64_t source)
{
    try {
        // The forward and event filter lists hold names, not ids, so the name is needed for the
        // clean-up further down.
        std::string name;
        uint32_t rc = DB_Client_GetNameByID(who, name);
        if (rc != 0) return rc;
        if (deleteMailbox) {
            std::u16string path, root;
            uint32_t varId = 0;
            if ((rc = DB_Client_GetMailboxLocW(who, path, varId, nullptr)) != 0) return rc;
            (void)DB_Client_DefaultMailboxPathW(root);
            fs_AddTrailingSeparator(root);
            root += UTF16FromUTF8(gContactStoreTexts(2).GetCString());
            // A custom mailbox may lie anywhere, so the tree is removed only when it is strictly
            // inside the mailbox folder. Otherwise it stays on disk and the contact is still
            // deleted.
            if (IsConfinedMailbox(root, path))
                (void)fs_DeleteFolderTree(path);
            else
                DB_DebugLogLine(0, "DB_Client_DeleteContact: mailbox outside the mailbox folder left in place");
        }
        bool group = false;
        if ((rc = DB_Client_IsGroup(who, &group)) != 0) return rc;
        // A group loses the files queued for it as a group; an ordinary contact is taken out of
        // each group that has it as a member.
        if (group) {
            if ((rc = static_cast<uint32_t>(DB_Files_RemoveGroupSendFiles(who))) != 0) return rc;
        } else {
            rc = WalkAll([&](const cpb& c) {
                if (DB_Client_EntryTypeFromAccessRights(c.mAccessRights) != 'g') return;
                bool member = false;
                uint32_t step = DB_Client_IsGroupMember(c.mClientID, who, &member);
                if (step == 0 && member) step = DB_Client_RemoveFromGroup(c.mClientID, who);
                // A group that can't be updated is logged, and the walk goes on to the next one.
                if (step != 0) logger_by_id(step, 0, 0, 0, 1, 1, 0, 1);
            });
            if (rc != 0) return rc;
        }
        (void)WalkAll([&](const cpb& c) {
            RemoveNameFromList(c.mClientID, name, DB_Client_GetForwardToContacts, DB_Client_SetForwardToContacts);
            RemoveNameFromList(c.mClientID, name, DB_Client_GetEventFilterContacts, DB_Client_SetEventFilterContacts);
        });
        // The caller's source value becomes the notification's reference value, and a group is
        // announced with its own hint.
        return DB_Client_Mark_Deleted(who, kDB_NOTIFY, group ? CLIENT_IS_GROUP : 0, source);
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
}

// Reads a flag character and then text up to the line end: "1bob\n" gives true and "bob". With no
// stored data the result is 0, enabled is false and text keeps what the caller had in it.
uint32_t DB_Client_GetForwardSetting(const cpb* block, bool* enabled, std::string& text)
{
    *enabled = false;
    void* data = nullptr;
    uint32_t length = 0;
    const uint32_t rc = DB_Client_GetVariableData(block, dbTypeForwardSetting, &data, &length);
    if (rc != 0) return rc;
    // Takes ownership before the first return that follows, so the block is freed on each path.
    Block owned(data);
    if (!data) return 0;
    std::istringstream in(std::string(static_cast<const char*>(data), length));
    char c = 0;
    if (in >> c) {
        *enabled = c != '0';
        std::string rest;
        if (std::getline(in, rest)) text = rest;
    }
    return 0;
}

uint32_t DB_Client_SetForwardSetting(const cpb* block, bool enabled, const std::string& text)
{
    // Enabled with "bob" becomes the five bytes "1bob\n". The text should be a single line,
    // because the reader stops at the first line end.
    const std::string bytes = std::string(enabled ? "1" : "0") + text + "\n";
    return DB_Client_SetVariableData(block, dbTypeForwardSetting, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

uint32_t DB_Client_GetJobTicket(uint32_t who, bool* flag, std::string& text)
{
    DB_DebugLogLine(1, "DB_Client_GetJobTicket");
    cpb block;
    const uint32_t rc = RetrieveInto(who, block, false);
    if (rc != 0) return rc;
    return DB_Client_GetJobTicket(&block, flag, text);
}

// The stored form is a version line, then a flag character and the ticket text on the next line.
// flag and text are assigned only after the parsing has passed, so on an error, or without a
// ticket, they keep the caller's values.
uint32_t DB_Client_GetJobTicket(const cpb* block, bool* flag, std::string& text)
{
    void* data = nullptr;
    uint32_t length = 0;
    const uint32_t rc = DB_Client_GetVariableData(block, dbTypeCustomJobTicket, &data, &length);
    if (rc != 0) return rc;
    Block owned(data);
    if (!data) return 0;
    std::istringstream in(std::string(static_cast<const char*>(data), length));
    unsigned long version = 0;
    in >> version;
    // Data that doesn't begin with a number also gives 0 here, so it counts as no ticket and not
    // as an error.
    if (version == 0) return 0;
    constexpr uint32_t kBadStream = 0x3FFED;
    in.ignore(1);  // the line end after the version
    if (!in.good()) return kBadStream;
    char f = 0;
    // get takes the very next character, whereas >> would skip white space and could take a letter
    // of the ticket as the flag.
    in.get(f);
    if (!in.good() || (f != '0' && f != '1')) return kBadStream;
    std::string ticket;
    std::getline(in, ticket);
    *flag = f == '1';
    text = ticket;
    return 0;
}

uint32_t DB_Client_SetJobTicket(const cpb* block, bool flag, const std::string& text)
{
    // With flag set and "AB" this writes the six bytes "1\n1AB\n", which the reader above takes
    // apart in the same order.
    const std::string bytes = std::string("1\n") + (flag ? "1" : "0") + text + "\n";
    return DB_Client_SetVariableData(block, dbTypeCustomJobTicket, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

uint32_t DB_Client_EmptyPPB(ppb* profile)
{
    return DB_Client_EmptyCPB(profile);
}

// A profile is a contact record with the letter 'P' that is stored as deleted from the start.
// Reading it back therefore has to include deleted records, as DB_Client_RetrieveProfile does. If
// the rights have no room for 'P', nothing is added.
uint32_t DB_Client_AddProfile(ppb* profile, uint16_t notify)
{
    const uint32_t rc = DB_Client_SetAccessRight('P', 1, profile->mAccessRights);
    if (rc != 0) return rc;
    profile->mDeleted = 1;
    return DB_Client_Add(profile, notify, true);
}

uint32_t DB_Client_EditProfile(ppb* profile, uint16_t notify, uint64_t hints)
{
    return DB_Client_Edit(profile, notify, hints);
}

uint32_t DB_Client_RetrieveProfile(ppb* profile)
{
    const uint32_t rc = DB_Client_Retrieve(profile, true, nullptr);
    if (rc != 0) return rc;
    // Deleted records are included in the look-up, so this test keeps ordinary contacts, live or
    // deleted, from passing as profiles. The block has been filled even when the answer is not
    // found.
    return DB_Client_HasAccessRight('P', profile->mAccessRights) ? 0 : kDB_RecordNotFound;
}

uint32_t DB_Client_DeleteProfile(uint32_t id, uint16_t notify)
{
    return DB_Client_Delete(id, notify);
}

// Empties the block first, so an id or other value set by the caller is lost. The name is the
// first free one counting from 0.
uint32_t DB_Client_ApplyDefaultProfileToCPB(uint16_t type, cpb* block)
{
    (void)DB_Client_EmptyCPB(block);
    const uint32_t rc = DB_Client_ClientDefaults(block, 0);
    if (rc != 0) return rc;
    switch (type) {
        case 'H':
        case 'T':
        case 'g':
        case 's':
            DB_Client_SetEntryTypeInAccessRights(block->mAccessRights, type);
            break;
        case 'w': {
            const tPrf_RuntimeConfigOptions& options = tPrf_RuntimeConfigOptions::Instance();
            DB_Client_SetEntryTypeInAccessRights(block->mAccessRights, 'w');
            block->mAccessFlags = 1;
            block->mCipher = 4;
            if (options.GetDefaultWebContactFtpOk()) block->mFtpOK = 1;
            block->mRemoteAuthenticationMethod = options.GetDefaultRemoteAuthMethod();
            break;
        }
        // Other types, 'G' and 'a' among them, keep the default rights without an error.
        default:
            break;
    }
    return 0;
}

uint32_t DB_Client_GetDefaultProfile(uint16_t type, cpb* block)
{
    return DB_Client_ApplyDefaultProfileToCPB(type, block);
}

// Copies the settings of a profile into the block but leaves its name and id alone. The contact
// row is not written here; the caller has to store the block afterwards.
uint32_t DB_Client_ApplyProfileToCPB(uint32_t profileID, cpb* block)
{
    ppb profile;
    (void)DB_Client_EmptyPPB(&profile);
    profile.mClientID = profileID;
    uint32_t rc = DB_Client_RetrieveProfile(&profile);
    if (rc != 0) return rc;
    // Takes over all letters of the profile, including 'P', which is removed right after so that
    // the contact doesn't count as a profile itself.
    std::memcpy(block->mAccessRights, profile.mAccessRights, sizeof block->mAccessRights);
    (void)DB_Client_SetAccessRight('P', 0, block->mAccessRights);
    std::memcpy(block->mCommMethod, profile.mCommMethod, sizeof block->mCommMethod);
    std::memcpy(block->mCommConfig, profile.mCommConfig, sizeof block->mCommConfig);
    block->mTriggers = profile.mTriggers;
    block->mFtpOK = profile.mFtpOK;
    block->mAccessFlags = profile.mAccessFlags;
    block->mMailboxAccess = profile.mMailboxAccess;
    block->mContactFlags = profile.mContactFlags;
    block->mCipher = profile.mCipher;
    // The copy needs a target record. Since the block then has a var-data id, a later
    // DB_Client_Add uses that record and doesn't make another.
    if (block->mVarDataID == 0 && (rc = VarAdd(block->mClientID, block->mVarDataID)) != 0) return rc;
    return VarCopyData(profile.mVarDataID, block->mVarDataID, 0);
}

// Tries the given name first and then numbers it: "Ann", "Ann1", "Ann2", up to kDB_MaxNameTries
// names. On success the block holds the name that was free, which may differ from the one passed
// in.
uint32_t DB_Client_ValidateContactForAdding(cpb* block)
{
    // Copied because DB_Client_SetName overwrites the field; without the copy the numbers would
    // pile up as "Ann1", "Ann12".
    const std::string base(block->mName, strnlen(block->mName, sizeof block->mName));
    uint32_t rc = kDB_DupClientName;
    for (int i = 0; i < kDB_MaxNameTries; ++i) {
        char candidate[111];
        if (i == 0)
            std::snprintf(candidate, sizeof candidate, "%s", base.c_str());
        else
            std::snprintf(candidate, sizeof candidate, "%s%d", base.c_str(), i);
        DB_Client_SetName(block, candidate);
        rc = DB_Client_ValidateNewClient(block);
        if (rc != kDB_DupClientName) break;
    }
    return rc;
}

bool DB_Client_HasLetterD(uint32_t who)
{
    cpb block;
    // The rights are looked at only after a successful read, so an unknown or deleted contact
    // gives false.
    return RetrieveInto(who, block, false) == 0 && DB_Client_HasAccessRight('d', block.mAccessRights);
}

bool DB_Client_HasLetterC(uint32_t who)
{
    cpb block;
    // A failed read gives false here as well, so false doesn't prove that the contact exists
    // without the letter.
    return RetrieveInto(who, block, false) == 0 && DB_Client_HasAccessRight('c', block.mAccessRights);
}
