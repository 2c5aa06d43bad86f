// Group sends, service information and the meta data of file records.
#include "database/db_core.h"
#include "records/file_queue.h"
#include "records/record_query_keys.h"
#include "records/records_common.h"
#include "records/var_data.h"
#include "runtime/debug_log.h"

#include <sstream>

using records::Guarded;

namespace {

// Answers the group-send maintenance calls with a trace line and 0, counts the recipients a group
// file still has to serve, finds files by their own or their group id, and reads and writes the
// service information and meta data of a record. The file record holds just the id of its meta
// data; the bytes are kept by the DB_Var functions under that id. Reading goes from
// DB_Files_Retrieve to DB_Var_Retrieve. Writing first creates and links a var data row if the id
// is 0, then stores the bytes.
int TraceAndSucceed(const char* format, uint32_t id)
{
    if (debugLog_IsEnabled(kMODULE_DB, 2)) DB_DebugLogLine(2, format, static_cast<unsigned long>(id));
    return 0;
}
int TraceAndSucceed(const char* text)
{
    if (debugLog_IsEnabled(kMODULE_DB, 2)) DB_DebugLogLine(2, text);
    return 0;
}

}  // namespace

// ---- Group-send maintenance: nothing to maintain in this system ---------------

int DB_Files_UpdateGroupCount(uint32_t id)
{
    return TraceAndSucceed("DB_Files_UpdateGroupCount, id = %ld\n", id);
}
int DB_Files_DecrementGroupCount(uint32_t groupFileId)
{
    return TraceAndSucceed("DB_Files_DecrementGroupCount, id = %ld\n", groupFileId);
}
int DB_Files_UpdateGroupSendPaths(const fpb* block)
{
    return TraceAndSucceed("DB_Files_UpdateGroupSendPaths, id = %ld\n", block ? block->file_id : 0);
}
int DB_Files_RemoveFilesWithGroupFileID(uint32_t groupFileId)
{
    return TraceAndSucceed("DB_Files_RemoveFilesWithGroupFileID, id = %ld\n", groupFileId);
}
int DB_Files_RemoveGroupSendFiles(uint32_t contactId)
{
    return TraceAndSucceed("DB_Files_RemoveGroupSendFiles, who = %ld\n", contactId);
}
int DB_Files_GetFilesByContactAndStatus(uint32_t contactId)
{
    return TraceAndSucceed("DB_Files_GetFilesByContactAndStatus, id = %ld\n", contactId);
}
int DB_Files_GroupSendMemberRecordsFromMasterID()
{
    return TraceAndSucceed("DB_Files_GroupSendMemberRecordsFromMasterID\n");
}
int DB_Files_GroupSendMemberRecordsFromMasterIDList()
{
    return TraceAndSucceed("DB_Files_GroupSendMemberRecordsFromMasterIDList\n");
}
int DB_Files_MemberRecordsFromGroupFileID()
{
    return TraceAndSucceed("DB_Files_MemberRecordsFromGroupFileID\n");
}

// ---- Group-send queries ----------------------------------------------------------

uint32_t DB_Files_NumGroupMembersWhoNeedFile(const fpb* block)
{
    (void)TraceAndSucceed("DB_Files_NumGroupMembersWhoNeedFile, id = %ld\n", block->file_id);
    if (!DB_Files_IsGroupSendMember(block)) return 0;
    fpb master{};
    // The counts are kept in the master record, which a member reaches through its group_file_id.
    master.file_id = block->group_file_id;
    const int rc = DB_Files_Retrieve(&master);
    if (rc != 0) {
        DB_DebugLogLine(0, "\tDB_Files_NumGroupMembersWhoNeedFile: error retrieving group file record [%ld]\n",
                        static_cast<long>(rc));
        return 0;
    }
    if (DB_Files_IsGroupSendComplete(&master)) return 0;
    // With group_count 5 and group_count_sent 2 the answer is 3. The values are subtracted as they
    // are, so the sent count must not exceed the total.
    return master.group_count - master.group_count_sent;
}

int DB_Files_FindFilesAndGroupSendFilesInList(const DB_FileIDList& ids, DB_FileIDList& out, bool onlyWaiting)
{
    // An IN list without values is not portable SQL, so an empty list ends here and leaves out
    // untouched.
    if (ids.empty()) return 0;
    auto con = DbManager::Instance().GetConnection("DB_Files_FindFilesAndGroupSendFilesInList");
    SACommand cmd(con);
    return Guarded("DB_Files_FindFilesAndGroupSendFilesInList", con, &cmd, [&] {
        std::ostringstream text;
        // The parentheses around the two IN lists matter: AND binds tighter than OR, so without
        // them the status condition would apply to the group_file_id half alone. A master's id in
        // the list matches the master itself and the members that point to it.
        text << gQueries.Get(kDB_FilesSelectIdKey) << " WHERE (";
        records::WriteInList(text, "file_id", ids);
        text << "OR ";
        records::WriteInList(text, "group_file_id", ids);
        text << ")";
        // The statuses and the parenthesis that closes their list are written here, so the stored
        // query text has to end with the list still open.
        if (onlyWaiting) text << " AND " << gQueries.Get(kDB_WhereFileStatusIn) << "50,100) ";
        cmd.setCommandText(text.str().c_str());
        DB_ExecuteSQLCommand(cmd);
        while (cmd.isResultSet() && cmd.FetchNext())
            out.push_back(cmd.Field(1).asUInt32());
        return 0;
    });
}

// ---- Service information and meta data --------------------------------------------

int DB_Files_GetServiceInfo(fpb* block)
{
    auto con = DbManager::Instance().GetConnection("DB_Files_GetServiceInfo");
    SACommand cmd(con);
    const int rc = Guarded("DB_Files_GetServiceInfo", con, &cmd, [&] {
        cmd.setCommandText(gQueries.Joined(kDB_FilesSelectServiceInfoKey, kDB_FilesSelectWhereIDEquals).c_str());
        DbManager::Instance().SetIDParam(cmd, block->file_id, "file_id");
        DB_ExecuteSQLCommand(cmd);
        if (cmd.isResultSet() && cmd.FetchNext()) {
            block->file_id = cmd.Field("file_id").asUInt32();
            block->client_id = cmd.Field("client_id").asUInt32();
            // The column holds UTF-8 while the block holds Latin-1. The size of the field goes
            // along to bound the copy.
            records::CopyByteField(block->output_config, sizeof block->output_config,
                                   records::Utf8ToLatin1(cmd.Field("output_config").asString().str()));
        }
        return 0;
    });
    if (rc != 0)
        debugLog_Format(kMODULE_DB, 0, "DB_Files_GetServiceInfo:Error on retrieve: \n", static_cast<uint32_t>(rc));
    return rc;
}

int DB_Files_GetMetaData(uint32_t id, void** data, uint32_t* length)
{
    (void)TraceAndSucceed("DB_Files_GetMetaData, id = %ld\n", id);
    *data = nullptr;
    *length = 0;
    fpb block{};
    block.file_id = id;
    const int rc = DB_Files_Retrieve(&block);
    if (rc != 0) return rc;
    // An id of 0 means that no var data row is linked to the record, so there is nothing to look
    // up.
    if (block.meta_data_id == 0) return static_cast<int>(kDB_VarDataNotFound);
    return DB_Var_Retrieve(block.meta_data_id, dbTypeMetaData, data, length);
}

int DB_Files_SetMetaData(uint32_t id, const void* data, uint32_t length)
{
    (void)TraceAndSucceed("DB_Files_SetMetaData, id = %ld\n", id);
    return Guarded("DB_Files_SetMetaData", nullptr, nullptr, [&] {
        fpb block{};
        block.file_id = id;
        ThrowIfError(static_cast<uint32_t>(DB_Files_Retrieve(&block)));
        // The first meta data of a record needs a row to live in. If DB_Var_Add hands out 12, the
        // record is edited to carry 12 and the bytes go to row 12; a later call finds 12 in the
        // record and skips this block.
        if (block.meta_data_id == 0) {
            dpb var{};
            ThrowIfError(static_cast<uint32_t>(DB_Var_Add(&var, id)));
            block.meta_data_id = var.id;
            // The edit rewrites the whole record, which is why the block was filled by
            // DB_Files_Retrieve before one field was changed.
            ThrowIfError(static_cast<uint32_t>(DB_Files_Edit(&block, false, kDB_NOTIFY, METADATA_ADDED, true, 0)));
        }
        return DB_Var_SetData(block.meta_data_id, dbTypeMetaData, data, length, id);
    });
}
