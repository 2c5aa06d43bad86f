// Mailbox paths: the mailbox-path cache, the default mailbox location and the
// uniqueness checks of names and paths.
#include "contacts/client_cache_maps.h"
#include "contacts/client_internal.h"
#include "contacts/contact_store.h"
#include "database/db_prefs.h"
#include "filesystem/fs_files.h"
#include "filesystem/fs_paths.h"
#include "runtime/mem_blocks.h"
#include "runtime/resource_strings.h"
#include "runtime/startup_objects.h"
#include "runtime/text_encodings.h"
#include "runtime/time_dates.h"
#include "runtime/xml_plist.h"

#include <cwctype>

using namespace contacts;

namespace {

// Shared by DB_Client_DefaultMailboxPathW, which reads the preference, and
// DB_Client_SetDefaultMailboxLocation, which writes it.
constexpr const char* kDefaultLocationPref = "Mailbox.DefaultLocation";

std::string Narrow(const std::u16string& path)
{
    return Latin1FromUTF16(path);
}

// Compares two paths without regard to case, unit by unit.
bool SamePathIgnoringCase(const std::u16string& a, const std::u16string& b)
{
    // The loop uses one index for both strings, so they must have the same length before it
    // starts.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

}  // namespace

// Answers from the mailbox-path cache and fills it on a miss. The path and id are copied to the
// caller; the dictionary is handed out as a shared reference, so it outlives a purge of the entry,
// and changes made through it are seen by other holders.
uint32_t DB_Client_GetMailboxLocW(uint32_t who, std::u16string& path, uint32_t& varDataID, MetaDictionaryRef* meta)
{
    if (meta) meta->reset();
    MailboxPathCache& cache = TheMailboxPathCache();
    auto it = cache.find(who);
    if (it == cache.end()) {
        MailboxPathEntry entry;
        // The dictionary is requested even when this caller passed no meta, because the entry will
        // also serve later callers that want it.
        const uint32_t rc = DB_Client_GetMailboxLocPrivateW(who, entry.mPath, entry.mVarDataID, &entry.mMeta);
        // A failed lookup is not cached, so the next call asks the database again.
        if (rc != 0) return rc;
        it = cache.emplace(who, std::move(entry)).first;
        CacheLine("DB_Client_GetMailboxLocW", "client cache: MISS on mailbox path for %06lu [meta: 0x%08llx, %s]",
                  static_cast<unsigned long>(who),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(it->second.mMeta.get())),
                  Narrow(it->second.mPath).c_str());
    } else {
        CacheLine("DB_Client_GetMailboxLocW", "client cache: HIT on mailbox path for %06lu [meta: 0x%08llx, %s]",
                  static_cast<unsigned long>(who),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(it->second.mMeta.get())),
                  Narrow(it->second.mPath).c_str());
    }
    varDataID = it->second.mVarDataID;
    path = it->second.mPath;
    if (meta) *meta = it->second.mMeta;
    return 0;
}

// Works the path out without the cache. When no path is stored, it is built from the contact's
// current name and the current default location, and the result is not written back to the record.
uint32_t DB_Client_GetMailboxLocPrivateW(uint32_t who, std::u16string& path, uint32_t& varDataID,
                                         MetaDictionaryRef* meta)
{
    DB_Client_MailboxDetails details;
    uint32_t rc = DB_Client_RetrieveMailboxDetailsPrivate(who, details);
    if (rc != 0) return rc;
    varDataID = details.mVarDataID;
    if (!details.mPath.empty()) {
        path = details.mPath;
    } else {
        std::string name;
        if ((rc = DB_Client_GetNameByID(who, name)) != 0) return rc;
        (void)DB_Client_GetDefaultMailboxPathForName(name.c_str(), path);
    }
    // A varDataID of 0 means there is no dictionary to load; *meta is then left as the caller had
    // it.
    if (meta && varDataID != 0) {
        auto dictionary = std::make_shared<MetaDictionary>();
        dictionary->Load(varDataID);
        *meta = std::move(dictionary);
    }
    return 0;
}

// Reads the stored values only: an empty mPath is passed on as it is, and
// DB_Client_GetMailboxLocPrivateW is the one that replaces it with the default.
uint32_t DB_Client_RetrieveMailboxDetailsPrivate(uint32_t who, DB_Client_MailboxDetails& details)
{
    return RunOnConnection("DB_Client_RetrieveMailboxDetailsPrivate", [&](SAConnection*, SACommand& cmd) {
        if (!RunSelect(cmd, Joined(kDB_ClientSelectMailboxKey, kDB_WhereIdEqualsKey),
                       [&](SACommand& c) { DbManager::Instance().SetIDParam(c, who, "id"); }))
            throw kDB_RecordNotFound;
        details.mPath.clear();
        (void)UTF8ToUTF16(cmd.Field("mailbox_loc").asString().str(), details.mPath);
        details.mVarDataID = cmd.Field("var_id").asUInt32();
        cmd.Close();
    });
}

// Gives 1 for a contact with a stored path of its own and 0 for one on the default path. A failed
// read also gives 0, so the result cannot serve as a test that the contact exists.
uint16_t DB_Client_GetMailboxTypePrivate(uint32_t who)
{
    DB_Client_MailboxDetails details;
    if (DB_Client_RetrieveMailboxDetailsPrivate(who, details) != 0) return 0;
    return details.mPath.empty() ? 0 : 1;
}

uint16_t DB_Client_GetMailboxType(uint32_t who)
{
    return DB_Client_GetMailboxTypePrivate(who);
}

// An id of 0 empties the whole path cache. The cache of contact records is not touched;
// DB_Client_RemoveClientFromCaches is the call that drops a contact from both.
void DB_Client_PurgeMailboxPathCache(uint32_t who)
{
    if (who != 0) {
        TheMailboxPathCache().erase(who);
        CacheLine("DB_Client_PurgeMailboxPathCache", "client cache: PURGED mailbox path for %06llu",
                  static_cast<unsigned long long>(who));
    } else {
        TheMailboxPathCache().clear();
        CacheLine("DB_Client_PurgeMailboxPathCache", "client cache: PURGED MALIBOX PATH CACHE");
    }
}

// Prefers the location from the preferences and falls back to the application's folder.
uint32_t DB_Client_DefaultMailboxPathW(std::u16string& out)
{
    void* bytes = nullptr;
    uint32_t length = 0;
    (void)prf_read_var_len_pref(kDefaultLocationPref, bytes, length);
    // A preference of length 0 is treated like a missing one. The result of the read is not looked
    // at, since the pointer and length tell what is needed.
    if (!bytes || length < 1) {
        DisposeMemPtr(bytes);
        return DB_Client_GetApplicationDefaultMailboxPathW(out);
    }
    // The length is passed along because the preference is stored without a terminator. The text
    // is converted into out before the block is released.
    out = UTF16FromAnsi(std::string_view(static_cast<const char*>(bytes), length));
    DisposeMemPtr(bytes);
    return 0;
}

uint32_t DB_Client_GetApplicationDefaultMailboxPathW(std::u16string& out)
{
    out.clear();
    const uint32_t rc = fs_ReturnAppPathname(out);
    // The separator is added only when the folder was found, so a failed call does not produce a
    // path that is just a separator.
    if (rc == 0) fs_AddTrailingSeparator(out);
    return rc;
}

// Returns 0 when no contact uses the path and kDB_DupMailboxPath when one does. It resolves every
// contact through DB_Client_GetMailboxLocW until a match turns up, so it covers stored and default
// paths alike and fills the path cache on the way.
uint32_t DB_Client_IsPathUniqueW(const std::u16string& given)
{
    std::u16string path = given;
    fs_AddTrailingSeparator(path);
    std::vector<uint32_t> ids;
    const uint32_t rc = DB_Client_FindClientsMatching(ids, kCW_Key_ID, kDB_ASCENDING, 0, 0, nullptr);
    if (rc != 0) return rc;
    for (uint32_t id : ids) {
        std::u16string contactPath;
        uint32_t varId = 0;
        (void)DB_Client_GetMailboxLocW(id, contactPath, varId, nullptr);
        // Both sides get a trailing separator, so that "Mail" and "Mail" with a separator at its
        // end count as the same folder.
        fs_AddTrailingSeparator(contactPath);
        if (SamePathIgnoringCase(path, contactPath)) return kDB_DupMailboxPath;
    }
    return 0;
}

// Leaves the comparison to the database, which gets the path as UTF-8 and the native separator as
// a second parameter. Only the count comes back: 0 means the path is free, anything above means it
// is taken.
uint32_t DB_Client_IsPathUsedAsCustomMBPathW(const std::u16string& path)
{
    uint32_t count = 0;
    const uint32_t rc = RunOnConnection("DB_Client_IsPathUsedAsCustomMBPathW", [&](SAConnection*, SACommand& cmd) {
        std::string utf8;
        UTF16ToStandardUTF8(path, utf8);
        const std::string delim(1, fs_NativeSeparatorNarrow());
        if (RunSelect(cmd, gQueries.Get(kDB_ClientCountMatchingCustomMBPaths), [&](SACommand& c) {
                c.Param("path").setAsString() = SAString(utf8);
                c.Param("delim").setAsString() = SAString(delim);
            }))
            count = cmd.Field(1).asUInt32();
        cmd.Close();
    });
    if (rc != 0) return rc;
    return count > 0 ? kDB_DupMailboxPath : 0;
}

// The check is made here rather than in SQL: a contact's default folder is
// the location, "User Mailboxes" and its name, each ending in a separator.
uint32_t DB_Client_IsPathUsedAsDefaultMBPathW(const std::u16string& given)
{
    std::u16string folder;
    // The folder is not used further down. The call is here for its return code, because
    // DB_Client_GetDefaultMailboxPathForName drops the same error and would build paths without a
    // location.
    uint32_t rc = DB_Client_DefaultMailboxPathW(folder);
    if (rc != 0) return rc;
    std::u16string path = given;
    fs_AddTrailingSeparator(path);
    DB_ContactList contacts;
    // Deleted contacts are listed too, so their default folders count as used.
    if ((rc = DB_Client_ListAllContacts(contacts, true, true, true, true)) != 0) return rc;
    for (const auto& [id, name] : contacts) {
        std::u16string candidate;
        (void)DB_Client_GetDefaultMailboxPathForName(name.c_str(), candidate);
        // The candidate ends in a separator, which is why one was added to the given path above.
        // Upper and lower case are told apart here.
        if (candidate == path) return kDB_DupMailboxPath;
    }
    return 0;
}

// Contacts marked as deleted are not counted, so their names can be used again. A null name is
// checked as an empty one. 0 means the name is free.
uint32_t DB_Client_IsUniqueName(const char* name)
{
    uint32_t count = 0;
    const uint32_t rc = RunOnConnection("DB_Client_IsUniqueName", [&](SAConnection*, SACommand& cmd) {
        if (RunSelect(cmd, Joined(kDB_ClientCountAllKey, kDB_WhereIsNotDeletedKey, kDB_WhereAddNameEquals),
                      [&](SACommand& c) { c.Param("name").setAsString() = SAString(name ? name : ""); }))
            count = cmd.Field(1).asUInt32();
        cmd.Close();
    });
    if (rc != 0) return rc;
    return count > 0 ? kDB_DupClientName : 0;
}

uint32_t DB_Client_CheckLoginNameLength(const char* text)
{
    // The longest name accepted has 64 bytes. strlen counts bytes, so a name with multi-byte
    // characters reaches the limit with fewer characters. A null pointer passes.
    return text && std::strlen(text) >= 65 ? kDB_LoginNameTooLong : 0;
}

uint32_t DB_Client_CheckPasswordLength(const char* text)
{
    // Here 31 bytes is the longest accepted, again with null passing.
    return text && std::strlen(text) >= 32 ? kDB_PasswordTooLong : 0;
}

bool DB_Client_MetaDataDiffers(const MetaDictionary*, const MetaDictionary*)
{
    return false;
}

// With the location "C:\Data" and the name "Ann" the result is "C:\Data\User Mailboxes\Ann\" where
// the separator is a backslash. A null name gives the folder above. The return value is 0 even
// when the location could not be read.
uint32_t DB_Client_GetDefaultMailboxPathForName(const char* name, std::u16string& path)
{
    (void)DB_Client_DefaultMailboxPathW(path);
    fs_AddTrailingSeparator(path);
    path += UTF16FromUTF8(gContactStoreTexts(2).GetCString());
    fs_AddTrailingSeparator(path);
    path += UTF16FromUTF8(name ? name : "");
    fs_AddTrailingSeparator(path);
    return 0;
}

// Builds the path from the name in the block, so the name has to be set before this is called.
uint32_t DB_Client_SetDefaultMailboxLoc(cpb* block)
{
    std::u16string path;
    const uint32_t rc = DB_Client_GetDefaultMailboxPathForName(block->mName, path);
    DB_Client_SetMailboxLocW(block, path);
    return rc;
}

// A nonzero useDefault writes the default path out in full, as it is for the present name. Zero
// sets an empty path, which the lookup of a stored record replaces with the default of that
// moment.
uint32_t DB_Client_SetMailboxLocDefault(cpb* block, uint16_t useDefault)
{
    if (useDefault) return DB_Client_SetDefaultMailboxLoc(block);
    DB_Client_SetMailboxLocW(block, u"");
    return 0;
}

// Writes the bytes without a terminator, as the reader works by length. An empty path therefore
// leads back to the application's folder.
uint32_t DB_Client_SetDefaultMailboxLocation(const std::u16string& path)
{
    const std::string narrow = Latin1FromUTF16(path);
    return static_cast<uint32_t>(
        prf_write_var_len_pref(kDefaultLocationPref, narrow.data(), static_cast<uint32_t>(narrow.size())));
}

// Starts at the tick count and tries up to 2001 numbers in a row: if 5000 and 5001 are taken, the
// result is "5002". The name is checked but not reserved, so the later add can still report a
// duplicate.
uint32_t DB_Client_MakeUniqueNumericName(std::string& out)
{
    uint32_t n = TickCount60();
    uint32_t rc = kDB_DupClientName;
    for (int attempt = 0; attempt < 2001; ++attempt, ++n) {
        const std::string candidate = std::to_string(static_cast<long>(n));
        rc = DB_Client_IsUniqueName(candidate.c_str());
        if (rc == 0) {
            out = candidate;
            return 0;
        }
        // An error other than a duplicate says nothing about the name, so trying further numbers
        // would be pointless.
        if (rc != kDB_DupClientName) return rc;
    }
    // Reached only when every attempt met a duplicate, so the code returned is kDB_DupClientName.
    return rc;
}
