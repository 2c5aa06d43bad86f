// Client records: validate, add, edit, delete, touch, count and name contacts.
#include "contacts/client_cache_maps.h"
#include "contacts/client_internal.h"
#include "contacts/client_vardata.h"
#include "contacts/contact_store.h"
#include "runtime/debug_log.h"
#include "runtime/startup_objects.h"
#include "runtime/text_encodings.h"
#include "runtime/xml_plist.h"

#include <cstring>

using namespace contacts;

namespace {

// Bound below as an unsigned 16-bit parameter, so any new value has to stay under 65536.
constexpr uint16_t kFileStatusDeleted = 800;

// Raises a failed step as the store's exception.
void Check(uint32_t rc, const char* call, const char* function)
{
    // Zero means success throughout. The text of the call and the function name travel with the
    // code in the exception, so the text passed in should match the call it stands beside.
    if (rc != 0) ThrowVDException(call, function, rc);
}

// Call it from a catch block only, because it asks for the exception being handled. The functions
// below end in catch (...) since both plain codes and the exceptions raised by Check can arrive
// there.
uint32_t CaughtCode()
{
    return DB_CodeOfCurrentException();
}

// Kind is 1 for an added contact, 2 for a changed or touched one and 3 for both deletions. The
// time stamps are handed on by address and have to be captured before the write, so callers
// collect them as their first step.
void Notify(uint16_t kind, uint32_t id, const std::vector<uint32_t>& ts, uint64_t hints, uint64_t refcon = 0)
{
    DB_Notify_UI(kDB_CLIENT_NOTIFY, kind, id, refcon, &ts, hints, nullptr, DB_GetNotifySourceID());
}

// Runs one statement of keys with "id" bound, commits, advances the sequence.
void RunById(SAConnection* con, SACommand& cmd, const std::string& text, uint32_t who)
{
    // The text has to be set before the id is bound, because the parameter names come from the
    // statement.
    cmd.setCommandText(text.c_str());
    DbManager::Instance().SetIDParam(cmd, who, "id");
    DB_ExecuteSQLCommand(cmd);
    // With autocommit off this commit also stores what the same connection ran before it. In a
    // deletion this makes the statement run here the last step of the transaction: a later step
    // would no longer be covered by its rollback.
    con->Commit();
}

// Gives every file of the contact the deleted status.
void MarkFilesDeleted(SACommand& cmd, uint32_t who)
{
    // Matches on client_id, the owner of the file rows, whereas the contact row itself is matched
    // on id. There is no commit here; the change waits for the one in RunById.
    cmd.setCommandText(Joined(kDB_ClientDeleteFilesKey, kDB_WhereClientIDEqualsKey).c_str());
    cmd.Param("client_id").setAsUInt32(who);
    cmd.Param("file_status").setAsUInt16() = kFileStatusDeleted;
    DB_ExecuteSQLCommand(cmd);
}

// Runs the steps as one transaction: all of them are stored, or none.
template <typename Steps>
void InOneTransaction(SAConnection* con, Steps&& steps)
{
    // Declared outside the try block so that autocommit is still off when the rollback runs.
    StDBAutoCommitSetter oneTransaction(con, false);
    try {
        steps();
    } catch (...) {
        // The rollback undoes the file status change if the contact's own statement fails. The
        // exception then goes on, so the caller doesn't advance the sequence or notify.
        con->Rollback();
        throw;
    }
}

}  // namespace

// Returns the first failed check as its code and changes nothing in the block. The numbering loops
// in DB_Client_ClientDefaults and DB_Client_ValidateContactForAdding retry on kDB_DupClientName
// alone, so any other code from here ends them.
uint32_t DB_Client_ValidateNewClient(cpb* block)
{
    DB_DebugLogLine(1, "DB_Client_ValidateNewClient");
    uint32_t rc = DB_Client_IsUniqueName(block->mName);
    if (rc != 0) return rc;
    if ((rc = DB_Client_IsValidFSNameUTF8(block->mName, kDBS_CLIENT_NAME_FIELD_LEN)) != 0) return rc;
    // An empty location means that the contact uses the default folder derived from its name.
    const bool custom = block->mMailboxLoc[0] != 0;
    std::u16string path;
    if (custom)
        path = block->mMailboxLoc;
    else
        (void)DB_Client_GetDefaultMailboxPathForName(block->mName, path);
    if ((rc = DB_Client_IsPathUsedAsCustomMBPathW(path)) != 0) return rc;
    // A default path comes from a name that was just found to be unique, so only a custom path is
    // compared with the default paths of other contacts. Both kinds are compared with the custom
    // ones above.
    if (custom && (rc = DB_Client_IsPathUsedAsDefaultMBPathW(path)) != 0) return rc;
    return 0;
}

// Fills in the block as it goes: after success the caller finds the new id, the var-data id and
// the time stamp there. DB_Client_SetupHostID and DB_Client_SetupGenericID read the id back this
// way.
uint32_t DB_Client_Add(cpb* block, uint16_t notify, bool newID)
{
    static const char* const me = "DB_Client_Add";
    try {
        std::vector<uint32_t> ts;
        if (notify == kDB_NOTIFY) ts = CaptureTimeStamps();
        Check(DB_Client_ValidateNewClient(block), "DB_Client_ValidateNewClient( cpb )", me);
        // Without newID the caller's own id is kept, and it must not belong to an existing
        // contact.
        if (newID) {
            block->mClientID = DbManager::Instance().NewRecordID(gQueries.Get(kDB_ClientTableNameKey));
        } else if (DB_Client_IDExists(block->mClientID)) {
            throw kDB_ClientIDExists;
        }
        // The var-data record needs the final client id as its back reference, and the contact row
        // stores the var-data id, so this step sits between choosing the id and the insert. A
        // block that already has a var-data id keeps it.
        if (block->mVarDataID == 0) {
            uint32_t varId = 0;
            const uint32_t rc = VarAdd(block->mClientID, varId);
            if (rc != 0) {
                DB_DebugLogLine(1, "DB_Client_Add:DB_Var_Add failed = %d", static_cast<int>(rc & 0xFFFF));
                return rc;
            }
            block->mVarDataID = varId;
        }
        (void)DB_Client_UpdateSequenceId();
        block->mTimeStamp = DB_GetCurrentTimeStamp();
        const uint32_t rc = RunOnConnection(me, [&](SAConnection* con, SACommand& cmd) {
            cmd.setCommandText(gQueries.Get(kDB_ClientInsertEntryKey).c_str());
            DB_Client_BindCPB(block, cmd);
            DB_ExecuteSQLCommand(cmd);
            con->Commit();
        });
        if (rc != 0) return rc;
        if (notify == kDB_NOTIFY) {
            uint64_t hints = 0;
            // The group test comes first, so a group that also carries 'P' is announced as a group
            // and not as a profile.
            if (DB_Client_EntryTypeFromAccessRights(block->mAccessRights) == 'g')
                hints = CLIENT_IS_GROUP;
            else if (DB_Client_HasAccessRight('P', block->mAccessRights))
                hints = CONTACT_IS_PROFILE;
            Notify(1, block->mClientID, ts, hints);
        }
        return 0;
    } catch (...) {
        return CaughtCode();
    }
}

// Writes the whole block over the stored record, then compares old and new values to refresh the
// caches and work out the hints. A caller that wants to change one field should retrieve the full
// record first, as DB_Client_SetHasSuccessfullyConnected does.
uint32_t DB_Client_Edit(cpb* block, uint16_t notify, uint64_t hints)
{
    static const char* const me = "DB_Client_Edit";
    try {
        const uint32_t who = block->mClientID;
        std::vector<uint32_t> ts;
        if (notify == kDB_NOTIFY) ts = CaptureTimeStamps();
        block->mTimeStamp = DB_GetCurrentTimeStamp();

        // All old values are collected before the update, since afterwards there would be nothing
        // left to compare with. A failure in any of these reads ends the edit before anything is
        // written.
        char oldRights[32];
        Check(DB_Client_GetAllAccessRights(who, oldRights), "DB_Client_GetAllAccessRights( who, oldRights )", me);
        // The generic client may not lose its 'G': going from "CFG@" to "CF@" is refused here.
        if (DB_Client_HasAccessRight('G', oldRights) && !DB_Client_HasAccessRight('G', block->mAccessRights))
            throw kDB_NoDeleteGeneric;
        const uint16_t oldType = DB_Client_EntryTypeFromAccessRights(oldRights);
        uint32_t oldExpire = 0;
        Check(DB_Client_GetExpirationDate(who, &oldExpire), "DB_Client_GetExpirationDate( who, oldExpire )", me);
        std::string oldName;
        Check(DB_Client_GetNameByID(who, oldName), "DB_Client_GetNameByID( who, oldName )", me);
        // The length is bounded by the field size, so a name that fills the field without a
        // terminator is still compared correctly.
        const bool nameChanged = oldName != std::string_view(block->mName, strnlen(block->mName, sizeof block->mName));
        std::u16string oldPath;
        uint32_t oldVarId = 0;
        MetaDictionaryRef oldMeta;
        Check(DB_Client_GetMailboxLocW(who, oldPath, oldVarId, &oldMeta), "DB_Client_GetMailboxLocW( who, path )", me);
        DB_MailboxPollingData oldPolling;
        Check(DB_Client_GetMailboxPollingData(who, &oldPolling), "DB_Client_GetMailboxPollingData( who, data )", me);
        // The sizes are those the getter copies into; all three places have to change together.
        char oldMethod[256], oldConfig[768];
        Check(DB_Client_GetCommMethodAndConfig(who, oldMethod, oldConfig),
              "DB_Client_GetCommMethodAndConfig( who, method, config )", me);

        const uint32_t rc = RunOnConnection(me, [&](SAConnection* con, SACommand& cmd) {
            cmd.setCommandText(Joined(kDB_ClientUpdateEntryKey, kDB_WhereIdEqualsKey).c_str());
            DB_Client_BindCPB(block, cmd);
            DB_ExecuteSQLCommand(cmd);
            con->Commit();
        });
        // Returning here leaves the caches as they were, so they never take on values that the
        // database refused.
        if (rc != 0) return rc;
        (void)DB_Client_UpdateSequenceId();

        if (nameChanged) {
            (void)DB_Client_AddOrUpdateCacheRecord(who, kDB_ClientCache_Name, block->mName);
            // The default mailbox path is built from the name, so a cached path may be out of date
            // after a rename.
            TheMailboxPathCache().erase(who);
            CacheLine(me, "client cache: name changed for %06llu, name = %s", static_cast<unsigned long long>(who),
                      block->mName);
            hints |= CLIENT_NAME_CHANGED;
        }
        if (std::strncmp(oldRights, block->mAccessRights, 32) != 0)
            (void)DB_Client_AddOrUpdateCacheRecord(who, kDB_ClientCache_AccessRights, block->mAccessRights);
        // Rights can change without changing the type. From "CF" to "CFK" both give 'T', so the
        // cache is refreshed above but this hint stays off.
        if (DB_Client_EntryTypeFromAccessRights(block->mAccessRights) != oldType) hints |= CLIENT_TYPE_CHANGED;
        if (block->mExpireDate != oldExpire) {
            (void)DB_Client_AddOrUpdateCacheRecord(who, kDB_ClientCache_ExpirationDate, &block->mExpireDate);
            hints |= CLIENT_EXPIRATION_CHANGED;
        }
        // A polling change has no hint of its own here; it is announced as a change of files.
        if (DB_MailboxPollingData::Differs(oldPolling, block->mMailboxPollData)) {
            (void)DB_Client_AddOrUpdateCacheRecord(who, kDB_ClientCache_MailboxPollData, &block->mMailboxPollData);
            hints |= FILES_ADDED | FILES_DELETED;
        }
        if (std::strncmp(oldMethod, block->mCommMethod, sizeof oldMethod) != 0 ||
            std::strncmp(oldConfig, block->mCommConfig, sizeof oldConfig) != 0)
            hints |= CLIENT_COMM_CONFIG_CHANGED;
        // The stored path and var-data id replace the cached ones; a cached
        // dictionary stays (the dictionaries never count as changed).
        std::u16string newPath;
        uint32_t newVarId = 0;
        // A failed read is not an error for the edit, which is already committed; the cached path
        // just stays as it is.
        if (DB_Client_GetMailboxLocPrivateW(who, newPath, newVarId, nullptr) == 0) {
            auto it = TheMailboxPathCache().find(who);
            // Updates an entry that is present but doesn't create one, so a contact missing from
            // the cache stays missing.
            if (it != TheMailboxPathCache().end() && (newPath != oldPath || newVarId != oldVarId)) {
                it->second.mPath = newPath;
                it->second.mVarDataID = newVarId;
                CacheLine(me, "client cache: UPDATE mailbox path for %06llu [path: %s]",
                          static_cast<unsigned long long>(who), Latin1FromUTF16(newPath).c_str());
            }
        }
        if (notify == kDB_NOTIFY) Notify(2, who, ts, hints);
        return 0;
    } catch (...) {
        return CaughtCode();
    }
}

// Changes the rights without needing a full block. The caller's hints are passed on as given:
// unlike DB_Client_Edit, this doesn't add CLIENT_TYPE_CHANGED when the type letter changes.
uint32_t DB_Client_EditAccessRights(uint32_t who, const char* rights, uint16_t notify, uint64_t hints)
{
    static const char* const me = "DB_Client_EditAccessRights";
    try {
        std::vector<uint32_t> ts;
        if (notify == kDB_NOTIFY) ts = CaptureTimeStamps();
        char oldRights[32];
        Check(DB_Client_GetAllAccessRights(who, oldRights), "DB_Client_GetAllAccessRights( who, oldRights )", me);
        char newRights[32];
        // Null becomes an empty string and longer input is cut to 31 letters, which leaves one
        // byte for the terminator that strlen relies on below.
        CopyField(newRights, std::string_view(rights ? rights : "", rights ? strnlen(rights, 31) : 0), false);
        // Tests the shortened copy, so a 'G' beyond the 31st letter counts as missing.
        if (DB_Client_HasAccessRight('G', oldRights) && !DB_Client_HasAccessRight('G', newRights))
            throw kDB_NoDeleteGeneric;
        const uint32_t rc = RunOnConnection(me, [&](SAConnection* con, SACommand& cmd) {
            cmd.setCommandText(Joined(kDB_ClientUpdateAccessRightsKey, kDB_WhereIdEqualsKey).c_str());
            DbManager::Instance().SetIDParam(cmd, who, "id");
            cmd.Param("access_rights").setAsBytes() = SAString(newRights, std::strlen(newRights));
            DB_ExecuteSQLCommand(cmd);
            con->Commit();
        });
        if (rc != 0) return rc;
        (void)DB_Client_UpdateSequenceId();
        if (std::strncmp(oldRights, newRights, 32) != 0)
            (void)DB_Client_AddOrUpdateCacheRecord(who, kDB_ClientCache_AccessRights, newRights);
        if (notify == kDB_NOTIFY) Notify(2, who, ts, hints);
        return 0;
    } catch (...) {
        return CaughtCode();
    }
}

namespace {

// Steps 1 and 2 of both deletions: the generic client and '@' contacts stay.
void CheckDeletable(uint32_t who, const char* me)
{
    uint16_t generic = 0, canDelete = 0;
    Check(DB_Client_IsGeneric(who, &generic), "DB_Client_IsGeneric( who, isGeneric )", me);
    // Tested before '@' because the generic client's default rights, "CFG@", hold both letters;
    // this order gives it the more specific code.
    if (generic) throw kDB_NoDeleteGeneric;
    Check(DB_Client_CanDelete(who, &canDelete), "DB_Client_CanDelete( who, canDelete )", me);
    if (!canDelete) throw kDB_CantDeleteRecord;
}

}  // namespace

// Removes the row for good, in the order var data, then files and contact row together.
// DB_Client_Mark_Deleted is the variant that keeps the var data.
uint32_t DB_Client_Delete(uint32_t who, uint16_t notify, uint64_t refcon)
{
    static const char* const me = "DB_Client_Delete";
    try {
        std::vector<uint32_t> ts;
        if (notify == kDB_NOTIFY) ts = CaptureTimeStamps();
        CheckDeletable(who, me);
        uint32_t varId = 0;
        // The var-data id is stored in the contact row, so it has to be read before that row is
        // removed.
        uint32_t rc = RunOnConnection(me, [&](SAConnection*, SACommand& cmd) {
            if (!RunSelect(cmd, Joined(kDB_ClientSelectVarIdKey, kDB_WhereIdEqualsKey),
                           [&](SACommand& c) { DbManager::Instance().SetIDParam(c, who, "id"); }))
                throw kDB_RecordNotFound;
            varId = cmd.Field("var_id").asUInt32();
            cmd.Close();
        });
        // Thrown rather than returned so that the handler at the end logs it. The var-data failure
        // below logs its own message and returns directly.
        if (rc != 0) throw rc;
        if (varId != 0) {
            rc = VarDelete(varId);
            // A missing var-data record doesn't stop the deletion. If an earlier attempt removed
            // it and then failed on the contact row, a repeated call can still finish.
            if (rc == kDB_RecordNotFound) {
                DB_DebugLogLine(1, "DB_Client_Delete:var length data record not found");
            } else if (rc != 0) {
                DB_DebugLogLine(1, "DB_Client_Delete:Error with var length data delete = %d",
                                static_cast<int>(rc & 0xFFFF));
                return rc;
            }
        }
        rc = RunOnConnection(me, [&](SAConnection* con, SACommand& cmd) {
            InOneTransaction(con, [&] {
                MarkFilesDeleted(cmd, who);
                RunById(con, cmd, Joined(kDB_ClientDeletePermanentEntryKey, kDB_WhereIdEqualsKey), who);
            });
        });
        if (rc != 0) throw rc;
        (void)DB_Client_UpdateSequenceId();
        if (notify == kDB_NOTIFY) Notify(3, who, ts, 0, refcon);
        return 0;
    } catch (...) {
        const uint32_t rc = CaughtCode();
        debugLog_Format(kMODULE_DB, 0, "DB_Client_Delete:Error on delete: \n", rc);
        return rc;
    }
}

// Shares the checks and the file marking with DB_Client_Delete but runs the lazy statement and
// leaves the var data alone. DB_Client_DeleteContact finishes with this call.
uint32_t DB_Client_Mark_Deleted(uint32_t who, uint16_t notify, uint64_t hints, uint64_t refcon)
{
    static const char* const me = "DB_Client_Mark_Deleted";
    try {
        std::vector<uint32_t> ts;
        if (notify == kDB_NOTIFY) ts = CaptureTimeStamps();
        CheckDeletable(who, me);
        const uint32_t rc = RunOnConnection(me, [&](SAConnection* con, SACommand& cmd) {
            InOneTransaction(con, [&] {
                MarkFilesDeleted(cmd, who);
                RunById(con, cmd, Joined(kDB_ClientDeleteLazyEntryKey, kDB_WhereIdEqualsKey), who);
            });
        });
        if (rc != 0) throw rc;
        (void)DB_Client_UpdateSequenceId();
        if (notify == kDB_NOTIFY) Notify(3, who, ts, hints, refcon);
        return 0;
    } catch (...) {
        const uint32_t rc = CaughtCode();
        debugLog_Format(kMODULE_DB, 0, "DB_Client_Delete_Marked:Error on delete: \n", rc);
        return rc;
    }
}

// Has no notify switch: the time stamps are captured and the notification is sent on each
// successful call.
uint32_t DB_Client_TouchClient(uint32_t who)
{
    try {
        const std::vector<uint32_t> ts = CaptureTimeStamps();
        DB_ExecuteSQLCommandByKeys(who, kDB_ClientTouchTimestamp);
        (void)DB_Client_UpdateSequenceId();
        Notify(2, who, ts, FILES_ADDED | FILES_DELETED | CLIENT_CONNECT_INFO_CHANGED | AB_WINDOW_FILE_OPERATION);
        return 0;
    } catch (...) {
        const uint32_t rc = CaughtCode();
        debugLog_Format(kMODULE_DB, 0, "DB_Client_TouchClient:Error on retrieve: \n", rc);
        return rc;
    }
}

// Answers from the cached totals, loading them on first use. If loading fails, count is left
// untouched.
uint32_t DB_Client_NumClients(uint32_t* count, uint8_t withGroups)
{
    DB_ClientMetaDataCache& meta = gDB_ClientMetaDataCache();
    if (!meta.mLoaded) {
        const uint32_t rc = DB_Client_Initialize();
        if (rc != 0) return rc;
    }
    *count = withGroups ? meta.mNumClients : meta.mNumClientsWithoutGroups;
    return 0;
}

// Numbers the standard base text until a name passes validation. With start 3 it tries the base
// followed by 3, then 4, and so on, for at most kDB_MaxNameTries names. If all are taken,
// kDB_DupClientName is returned and the block keeps the last name tried.
uint32_t DB_Client_ClientDefaults(cpb* block, uint16_t start)
{
    const char* base = gContactStoreTexts(5).GetCString();
    uint32_t rc = kDB_DupClientName;
    for (int n = start, tries = 0; tries < kDB_MaxNameTries; ++n, ++tries) {
        char name[111];
        std::snprintf(name, sizeof name, "%s%d", base, n);
        DB_Client_SetName(block, name);
        rc = DB_Client_ValidateNewClient(block);
        // Only a taken name is worth another number; success and other errors both end the loop.
        if (rc != kDB_DupClientName) break;
    }
    if (rc != 0) return rc;
    CopyField(block->mAccessRights, DB_Client_DefaultAccessRights(), false);
    return 0;
}

// The block's present name isn't used as the base: name and access rights are both replaced by the
// defaults.
uint32_t DB_Client_MakeUniqueName(cpb* block, uint16_t start)
{
    return DB_Client_ClientDefaults(block, start);
}

uint32_t DB_Client_SetHasSuccessfullyConnected(uint32_t who, uint8_t connected)
{
    cpb block;
    (void)DB_Client_EmptyCPB(&block);
    // The full record is loaded because DB_Client_Edit writes the full record back.
    block.mClientID = who;
    uint32_t rc = DB_Client_Retrieve(&block, false, nullptr);
    if (rc != 0) return rc;
    const bool has = (block.mContactFlags & kContactFlag_HasConnected) != 0;
    // Writes only when the flag really changes, so repeated reports of the same state cause no
    // update and no notification.
    if (connected && !has) {
        block.mContactFlags |= kContactFlag_HasConnected;
        // The first successful connection also clears the stored new server password.
        std::memset(block.mNewServerPasswd, 0, sizeof block.mNewServerPasswd);
        return DB_Client_Edit(&block, kDB_NOTIFY, 0);
    }
    if (!connected && has) {
        block.mContactFlags &= ~kContactFlag_HasConnected;
        return DB_Client_Edit(&block, kDB_NOTIFY, 0);
    }
    return 0;
}

// The caller's arrays must really hold 256 and 768 bytes, since the parameter types don't enforce
// it. When the contact isn't found they are left untouched.
uint32_t DB_Client_GetCommMethodAndConfig(uint32_t who, char method[256], char config[768])
{
    const uint32_t rc = RunOnConnection("DB_Client_GetCommMethodAndConfig", [&](SAConnection*, SACommand& cmd) {
        if (!RunSelect(cmd, Joined(kDB_ClientSelectCommMethodAndConfigKey, kDB_WhereIdEqualsKey),
                       [&](SACommand& c) { DbManager::Instance().SetIDParam(c, who, "id"); }))
            throw kDB_RecordNotFound;
        CopyField(method, 256, Latin1FromUTF8(cmd.Field("comm_method").asString().str()), false);
        CopyField(config, 768, Latin1FromUTF8(cmd.Field("comm_config").asString().str()), false);
        cmd.Close();
    });
    if (rc != 0) debugLog_Format(kMODULE_DB, 1, "DB_Client_GetCommMethodAndConfig:Error on retrieve: \n", rc);
    return rc;
}
