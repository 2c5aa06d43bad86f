// Contact listings and single-contact queries.
#include "contacts/client_internal.h"
#include "contacts/contact_store.h"
#include "filesystem/fs_paths.h"
#include "runtime/debug_log.h"
#include "runtime/pascal_strings.h"
#include "runtime/resource_strings.h"
#include "runtime/startup_objects.h"
#include "runtime/text_encodings.h"

#include <algorithm>
#include <cstring>

using namespace contacts;

namespace {

// The clauses after the select: the first is introduced by " WHERE ", the
// later ones by " AND "; a fragment that begins with WHERE brings its own.
class Clauses {
public:
    // Takes the select by value and moves it in, so the builder owns its text and the stored query
    // in gQueries stays unchanged.
    explicit Clauses(std::string text) : mText(std::move(text)) {}
    void Add(const char* key)
    {
        const std::string& fragment = gQueries.Get(key);
        // Only the all-lower and all-upper spellings are recognised. The result counts for the
        // first clause alone, so a fragment that brings its own WHERE has to be added before the
        // others; added later, it would follow an AND.
        const bool hasWhere = fragment.compare(0, 5, "where") == 0 || fragment.compare(0, 5, "WHERE") == 0;
        if (mCount == 0)
            mText += hasWhere ? " " + fragment : " WHERE " + fragment;
        else
            mText += " AND " + fragment;
        ++mCount;
    }
    // Returns a finished copy and leaves the builder as it was. The ordering goes last because no
    // clause may follow it in the statement.
    std::string Done() const { return mText + " ORDER BY id ASC"; }

private:
    std::string mText;
    int mCount = 0;
};

// Appends one id and name pair per row and does not empty the list, so the callers clear it first.
// Trailing padding is cut from each name. The rows are fetched inside the lambda, while the
// command is still open.
uint32_t RunListing(const char* tag, const std::string& text, DB_ContactList& list)
{
    return RunOnConnection(tag, [&](SAConnection*, SACommand& cmd) {
        cmd.setCommandText(text.c_str());
        DB_ExecuteSQLCommand(cmd);
        while (cmd.isResultSet() && cmd.FetchNext())
            list.emplace_back(cmd.Field("id").asUInt32(), TrimTrailing(cmd.Field("name").asString().str()));
        cmd.Close();
    });
}

}  // namespace

// Each flag that is false adds one clause that narrows the select. With all four true no clause is
// added, and the statement is the bare select with its ordering, deleted contacts included.
uint32_t DB_Client_ListAllContacts(DB_ContactList& list, bool includeGenericClient, bool includeGroups,
                                   bool includeDeleted, bool includeListContacts)
{
    list.clear();
    // The query texts are looked up and joined before RunListing takes over, so an exception from
    // that part is turned into a return code here.
    try {
        Clauses clauses(gQueries.Get(kDB_ClientSelectNameKey));
        if (!includeDeleted) clauses.Add(kDB_WhereIsNotDeletedKey);
        if (!includeGroups) clauses.Add(kDB_WhereAddNoGroups);
        if (!includeGenericClient) clauses.Add(kDB_WhereAddNoGeneric);
        if (!includeListContacts) clauses.Add(kDB_WhereNotMDLKey);
        return RunListing("DB_Client_ListAllContacts", clauses.Done(), list);
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
}

uint32_t DB_Client_ListAllGroups(DB_ContactList& list, bool includeDeleted)
{
    list.clear();
    try {
        Clauses clauses(gQueries.Get(kDB_ClientSelectNameKey));
        if (!includeDeleted) clauses.Add(kDB_WhereIsNotDeletedKey);
        clauses.Add(kDB_WhereAddOnlyGroups);
        return RunListing("DB_Client_ListAllGroups", clauses.Done(), list);
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
}

uint32_t DB_Client_GetFilterPopupData(DB_ContactList& list)
{
    // Takes in the generic client, groups and list contacts, but leaves out deleted ones.
    const uint32_t rc = DB_Client_ListAllContacts(list, true, true, false, true);
    // The listing arrives in id order and the sort is stable, so contacts whose names compare
    // equal stay in ascending id order. After a failure the list is left unsorted.
    if (rc == 0) std::stable_sort(list.begin(), list.end(), DB_Client_ContactNameLess);
    return rc;
}

// Merges into the caller's map: an id already there gets the new name, other entries stay. Deleted
// contacts are included. On failure the map is not touched.
uint32_t DB_Client_GetAllContactNames(std::map<uint32_t, std::string>& names)
{
    DB_ContactList list;
    const uint32_t rc = DB_Client_ListAllContacts(list, true, true, true, true);
    if (rc == 0)
        for (auto& [id, name] : list)
            names[id] = std::move(name);
    return rc;
}

// The buffer is written only when the contact was found. A missing contact gets a log line of its
// own, at level 1 instead of the level 0 used for other errors.
uint32_t DB_Client_GetName(uint32_t who, uint16_t length, char* buffer)
{
    if (length == 0 || !buffer) return kDB_ParamErr;
    cpb block;
    (void)DB_Client_EmptyCPB(&block);
    block.mClientID = who;
    const uint32_t rc = DB_Client_Retrieve(&block, false, nullptr);
    if (rc == kDB_RecordNotFound) {
        DB_DebugLogLine(1, "DB_Client_GetName:Requested record not found");
        return rc;
    }
    if (rc != 0) {
        DB_DebugLogLine(0, "DB_Client_GetName:Error with retrieve = %d", static_cast<int>(rc & 0xFFFF));
        return rc;
    }
    // strnlen stops at the size of the field, so a name that fills it without a terminator is not
    // read past its end.
    CopyField(buffer, length, std::string_view(block.mName, strnlen(block.mName, sizeof block.mName)), false);
    return 0;
}

uint32_t DB_Client_GetTypeByIndex(uint32_t who, uint16_t* type)
{
    // An id of 0 counts as success but leaves *type unset, so the caller has to give it a starting
    // value.
    if (who == 0) return 0;
    char rights[32];
    uint32_t rc = DB_Client_GetAllAccessRights(who, rights);
    if (rc == 0) {
        uint16_t found = DB_Client_EntryTypeFromAccessRights(rights);
        // The access rights alone do not settle the type 'w'; the whole record is read as well.
        // Bit 4 of mAutoCreated then turns it into 'a': a value of 5 has the bit set and gives
        // 'a', a value of 3 does not and stays 'w'.
        if (found == 'w') {
            cpb block;
            (void)DB_Client_EmptyCPB(&block);
            block.mClientID = who;
            rc = DB_Client_Retrieve(&block, false, nullptr);
            if (rc == 0 && (block.mAutoCreated & 4)) found = 'a';
        }
        // Written only when every read succeeded; a failed second read does not leave a
        // provisional 'w' behind.
        if (rc == 0) *type = found;
    }
    if (rc != 0) debugLog_Format(kMODULE_DB, 0, "DB_Client_GetTypeByIndex:Error on retrieve: \n", rc);
    return rc;
}

uint32_t DB_Client_RetrieveNewServerPasswd(uint32_t who, std::string& password, bool* flag)
{
    const uint32_t rc = RunOnConnection("DB_Client_RetrieveNewServerPasswd", [&](SAConnection*, SACommand& cmd) {
        if (!RunSelect(cmd, Joined(kDB_ClientSelectNewServerPasswdKey, kDB_WhereIdEqualsKey),
                       [&](SACommand& c) { DbManager::Instance().SetIDParam(c, who, "id"); }))
            throw kDB_RecordNotFound;
        // Both fields are copied out before the command is closed, because they belong to the
        // current row. The caller's password and flag are set after that, so a missing record
        // leaves them unchanged.
        const std::string stored = TrimTrailing(cmd.Field("new_server_passwd").asString().str());
        const uint32_t flags = cmd.Field("contact_flags").asUInt32();
        cmd.Close();
        password = Latin1FromUTF8(DB_Client_OpenStoredPassword(stored));
        *flag = (flags & kContactFlag_HasConnected) != 0;
    });
    if (rc != 0) debugLog_Format(kMODULE_DB, 1, "DB_Client_RetrieveNewServerPasswd:Error on retrieve: \n", rc);
    return rc;
}

// Compares the name without regard to case against text 68 of the contact store's texts. The
// answer comes back through isGeneric; the return value is 0 in either case.
uint32_t DB_Client_IsGenericWebClientName(const cpb* block, bool* isGeneric)
{
    *isGeneric = StrCaseCompare(block->mName, gContactStoreTexts(68).GetCString()) == 0;
    return 0;
}

const char* DB_Client_DefaultAccessRights()
{
    return "CFS";
}

uint32_t DB_Client_OnConnected(uint32_t)
{
    return 0;
}

// Adds a contact of entry type 'H' under the host name and, when the name or mailbox path is
// taken, tries again with a number after it. *newID is set only on success.
uint32_t DB_Client_AddNewHostEntry(uint32_t authID, const std::string& hostName, uint32_t* newID)
{
    DB_DebugLogLine(1, "DB_Client_AddNewHostEntry");
    cpb block;
    (void)DB_Client_EmptyCPB(&block);
    uint32_t rc = DB_Client_ClientDefaults(&block, 1);
    if (rc != 0) return rc;
    block.mAuthID = authID;
    // Separators are removed because a contact's name serves as a folder name in its default
    // mailbox path. With the backslash among them, "HOST\one" becomes "HOSTone". A name made only
    // of separators ends up empty and gets the fallback below.
    std::string base = hostName;
    for (char separator : {'\\', fs_NativeSeparatorNarrow()})
        base.erase(std::remove(base.begin(), base.end(), separator), base.end());
    if (base.empty()) base = "Unknown Host";
    DB_Client_SetName(&block, base.c_str());
    // The default rights have to be copied first: copying them after the entry type was set would
    // overwrite it.
    CopyField(block.mAccessRights, DB_Client_DefaultAccessRights(), false);
    DB_Client_SetEntryTypeInAccessRights(block.mAccessRights, 'H');
    DB_Client_LockEntryType(block.mAccessRights);
    // Reads the name back from the block, so that the numbered names build on what the block
    // really holds.
    base.assign(block.mName);
    for (int i = 1;;) {
        rc = DB_Client_Add(&block, kDB_NOTIFY, true);
        if (rc == 0) {
            *newID = block.mClientID;
            return 0;
        }
        // Only the two duplicate errors can be cured by another name; others end the loop at once.
        if (rc != kDB_DupClientName && rc != kDB_DupMailboxPath) {
            DB_DebugLogLine(1, "DB_Client_AddNewHostEntry: Failure on add client");
            logger_by_id(rc, 0, 0, 0, 1, 1, 0, 1);
            return rc;
        }
        // For "Office" the names tried are "Office", "Office 2" and so on to "Office 100". After
        // 100 failed adds the counter reaches 101 and the function gives up.
        if (++i > 100) {
            DB_DebugLogLine(1, "DB_Client_AddNewHostEntry: Failure creating unique client");
            logger_by_id(kDB_DupMailboxPath, 0, 0, 0, 1, 1, 0, 1);
            return kDB_DupMailboxPath;
        }
        DB_Client_SetName(&block, (base + " " + std::to_string(i)).c_str());
    }
}

namespace {

// The index is a position counted from 1 in id order, not a contact id, so it can shift when a
// contact is added or deleted. The block is emptied first and stays so when an early check fails.
uint32_t FindByIndex(const char* tag, uint32_t index, cpb* out, bool groups)
{
    DB_DebugLogLine(1, tag);
    (void)DB_Client_EmptyCPB(out);
    if (index == 0) return kDB_RecordNotFound;
    uint32_t count = 0;
    uint32_t rc = DB_Client_NumClients(&count, 1);
    if (rc != 0) return rc;
    // Passing this test does not promise a row. The select below is narrowed further to groups or
    // to contacts that are not groups, and an empty result is reported as not found too.
    if (count < index) return kDB_RecordNotFound;
    return RunOnConnection(tag, [&](SAConnection*, SACommand& cmd) {
        std::string text = Joined(kDB_ClientSelectAllKey, kDB_WhereIsNotDeletedKey);
        if (groups)
            text += " " + gQueries.Get(kDB_WhereAddAccessFlagIsSet);
        else
            text += " AND " + gQueries.Get(kDB_WhereAddNoGroups);
        // LIMIT takes the number of rows to skip and then the number to return: index 3 gives
        // "LIMIT 2,1", the third row. Index 0 was turned away above, so the subtraction cannot
        // wrap.
        text += " ORDER BY id LIMIT " + std::to_string(index - 1) + ",1 ";
        if (!RunSelect(cmd, text, [&](SACommand& c) {
                // The parameter is bound only for groups, where the access flag clause was added
                // to the statement.
                if (groups) c.Param("access_rights").setAsBytes() = SAString("g", 1);
            }))
            throw kDB_RecordNotFound;
        DB_Client_ReadCPB(out, cmd, kDB_ClientSelectAllKey);
        cmd.Close();
    });
}

}  // namespace

uint32_t DB_Client_FindClientByIndex(uint32_t index, cpb* out)
{
    return FindByIndex("DB_Client_FindClientByIndex", index, out, false);
}

uint32_t DB_Client_FindGroupByIndex(uint32_t index, cpb* out)
{
    return FindByIndex("DB_Client_FindGroupByIndex", index, out, true);
}
