// File records: add, edit, delete, purge, retrieve, status changes, the
// update sequence and the change notifications.
//
// Every write of a record and its two path rows runs in one transaction on
// one connection, with the ids taken from their sequences inside it: a
// failure at any step leaves neither path rows nor a record behind.
#include "database/db_core.h"
#include "database/db_query_keys.h"
#include "database/db_schema_keys.h"
#include "records/file_queue.h"
#include "records/file_records.h"
#include "records/log_internal.h"
#include "records/record_query_keys.h"
#include "records/records_common.h"
#include "runtime/debug_log.h"
#include "runtime/sys_logger.h"
#include "runtime/text_encodings.h"

#include <cstring>
#include <sstream>

using records::Guarded;
using records::Trace;
using records::TraceId;
using records::WriteTransaction;

namespace {

// Stores, changes, removes and reads file records with their path rows and meta data, and reports
// changes to the user interface. A typical write captures timestamps, runs in a WriteTransaction,
// commits, steps the files update sequence and ends in DB_Files_Notify_UI_Rebuild, so that a
// notice speaks of committed rows. Both edit functions share WriteEditedRecord, and adding shares
// InsertPathRows. Marking a record deleted is an edit that leaves its rows in place until
// DB_Files_PurgeDeletedFiles removes them. For the two pending statuses a write leaves the name
// and path hash alone; for others it adds the clause that clears it.
bool IsPending(uint16_t status)
{
    return status == kFileStatusNotReady || status == kFileStatusToSend;
}

// The statement of a selection key, with the conditions that join the two
// path rows when the key's text reads dPATHS.
bool ReadsPaths(const std::string& text)
{
    return text.find("dpaths") != std::string::npos;
}

// Fills the list that is later passed to DB_Files_Notify_UI_Rebuild. Callers run it inside a
// Guarded body, so that a failure becomes their return code.
void CaptureTimestamps(std::vector<uint32_t>& ts)
{
    DB_Does_UI_Need_Rebuild(kDB_FILES_NOTIFY, ts);
}

// The notification of an edit: the record's new status beside the one it
// had; a changed priority goes with it (and makes the hint a file operation).
notify_data EditNotice(const fpb* block, uint16_t storedStatus, uint64_t& dbHint)
{
    notify_data data{};
    data.client_id = block->client_id;
    data.new_status = block->file_status;
    data.old_status_valid = 1;
    data.old_status = storedStatus;
    // The hint is changed through the reference, so the extra flag reaches the notice the caller
    // sends later. Without one of the two priority flags the priority stays 0 in the data.
    if (dbHint & (FILE_PRIORITY_CHANGED | FILE_OUTPUT_PRIORITY_CHANGED)) {
        dbHint |= JB_WINDOW_FILE_OPERATION;
        data.priority = block->output_priority;
    }
    return data;
}

// Rewrites the record and its two path rows from the block, with the
// caller's command inside the caller's transaction; false when there is no
// such record (nothing is written then).
bool WriteEditedRecord(SACommand& cmd, const fpb* block)
{
    std::ostringstream text;
    // The clearing clause belongs to the SET part and has to come before the WHERE condition. The
    // null pointer ends the list of keys.
    if (IsPending(block->file_status))
        gQueries.GetJoined(text, kDB_FilesUpdateEntryKey, kDB_FilesSelectWhereIDEquals, nullptr);
    else
        gQueries.GetJoined(text, kDB_FilesUpdateEntryKey, kDB_FilesUpdateClearNamePathHash,
                           kDB_FilesSelectWhereIDEquals, nullptr);
    cmd.setCommandText(text.str().c_str());
    DB_Files_BindFPB(block, cmd, false);
    DB_ExecuteSQLCommand(cmd);
    // No affected row means an unknown file_id. Leaving here keeps the path rows from being looked
    // up, and the caller decides what the false means.
    if (cmd.RowsAffected() == 0) return false;

    // The ids of the path rows come from the stored record, found by file_id, and not from the
    // block.
    cmd.setCommandText(gQueries.Get(kDB_FilesGetPathIDs).c_str());
    cmd.Param("id").setAsUInt32(block->file_id);
    DB_ExecuteSQLCommand(cmd);
    if (cmd.isResultSet() && cmd.FetchNext()) {
        // Both ids are copied out before Close, because the same command is then reused for the
        // updates and its result set is gone.
        const uint32_t pathId = cmd.Field("path_id").asUInt32();
        const uint32_t relativeId = cmd.Field("relative_path_id").asUInt32();
        cmd.Close();
        cmd.setCommandText(gQueries.Get(kDB_PathsUpdatePath).c_str());
        const std::pair<uint32_t, const char16_t*> rows[] = {{pathId, block->path}, {relativeId, block->relative_path}};
        for (const auto& [id, path] : rows) {
            std::string utf8;
            UTF16ToStandardUTF8(path, utf8);
            cmd.Param("path").setAsString() = SAString(utf8);
            cmd.Param("path_id").setAsUInt32(id);
            DB_ExecuteSQLCommand(cmd);
        }
    }
    return true;
}

// Writes the two path rows of a block on the command's connection.
void InsertPathRows(SACommand& cmd, const fpb* block, uint32_t pathId, uint32_t relativeId)
{
    // One statement text serves both rows; the loop binds a new id and path and executes it again.
    cmd.setCommandText(gQueries.Get(kDB_PathsInsertPathKey).c_str());
    const std::pair<uint32_t, const char16_t*> rows[] = {{pathId, block->path}, {relativeId, block->relative_path}};
    for (const auto& [id, text] : rows) {
        std::string utf8;
        UTF16ToStandardUTF8(text, utf8);
        cmd.Param("id").setAsUInt32(id);
        cmd.Param("path").setAsString() = SAString(utf8);
        DB_ExecuteSQLCommand(cmd);
    }
}

}  // namespace

// ---- Adding ---------------------------------------------------------------------------

int DB_Files_AddPathToPathsDB(SAConnection* connection, uint32_t id, const char16_t* path)
{
    // Opens no transaction and does not commit: the row belongs to whatever the caller has running
    // on this connection. A null path is stored as an empty one.
    Trace("DB_Files_AddPathToPathsDB");
    SACommand cmd(connection);
    return Guarded("DB_Files_AddPathToPathsDB", connection, &cmd, [&] {
        std::string utf8;
        UTF16ToStandardUTF8(path ? std::u16string_view(path) : std::u16string_view(), utf8);
        cmd.setCommandText(gQueries.Get(kDB_PathsInsertPathKey).c_str());
        cmd.Param("id").setAsUInt32(id);
        cmd.Param("path").setAsString() = SAString(utf8);
        DB_ExecuteSQLCommand(cmd);
        return 0;
    });
}

// Adds one record on the given connection, or on a leased one if none is given. The hash is
// written into the block at once, but the new file_id is written only after the commit, so a
// failed add leaves the old id there. With notify other than kDB_NOTIFY the function ends after
// the write, which DB_Files_AddMultiple relies on.
int DB_Files_Add(fpb* block, bool, uint16_t notify, uint64_t dbHint, SAConnection* given)
{
    Trace("DB_Files_Add");
    // Declared outside the branch so that a leased connection stays out until the function
    // returns.
    DbConnectionLease lease;
    SAConnection* con = given;
    if (!con) {
        lease = DbManager::Instance().GetConnection("DB_Files_Add");
        con = lease.get();
    }
    notify_data data{};
    std::vector<uint32_t> ts;
    SACommand cmd(con);
    const int rc = Guarded("DB_Files_Add", con, &cmd, [&] {
        if (notify == kDB_NOTIFY) {
            data.client_id = block->client_id;
            data.new_status = block->file_status;
            CaptureTimestamps(ts);
        }
        // Computed before the block is copied for the insert, so the stored row carries the new
        // hash.
        block->hash = DB_Files_ComputeHash(block);
        WriteTransaction tx(con);
        // Two ids are drawn in one step and the last one is returned. If the sequence answers 42,
        // the path row gets 41 and the relative path row 42.
        const uint32_t relativeId = records::StepSequence(con, gQueries.Get(kDB_PathsTableNameKey), 2);
        InsertPathRows(cmd, block, relativeId - 1, relativeId);
        // The new id goes into a copy, so the caller's block does not show an id that a rollback
        // would make invalid.
        fpb stored = *block;
        stored.file_id = records::StepSequence(con, gQueries.Get(kDB_FilesTableNameKey));
        cmd.setCommandText(gQueries.Joined(kDB_FilesInsertEntryOldKey, kDB_FilesNamePathHashNULLKey).c_str());
        cmd.Param("path_id").setAsUInt32(relativeId - 1);
        cmd.Param("relative_path_id").setAsUInt32(relativeId);
        DB_Files_BindFPB(&stored, cmd, false);
        DB_ExecuteSQLCommand(cmd);
        tx.Commit();
        // The id the sequence handed out is the record's: SQLite's row id of
        // the insert is another number.
        block->file_id = stored.file_id;
        return 0;
    });
    if (rc != 0 || notify != kDB_NOTIFY) return rc;
    (void)DB_Files_UpdateSequenceId();
    DB_Files_Notify_UI_Rebuild(kDB_FILES_NOTIFY, 1, block->file_id, &data, ts, dbHint | FILE_NOTIFY_REFCON, nullptr, 0);
    if (DB_Files_IsGroupSendMember(block)) (void)DB_Files_DecrementGroupCount(block->group_file_id);
    return 0;
}

// Turns the block into the master of a group send when there are recipients. Three recipients give
// group_count 3 and group_count_sent 0, so that DB_Files_NumGroupMembersWhoNeedFile starts from 3.
// Just the size of the list is used here; a null or empty list leaves the group fields as they
// are.
int DB_Files_AddWithRecipients(fpb* block, bool flag, const std::vector<uint32_t>* recipients, uint16_t notify,
                               uint64_t dbHint)
{
    Trace("DB_Files_Add");
    auto con = DbManager::Instance().GetConnection("DB_Files_Add");
    if (recipients && !recipients->empty()) {
        block->group_id = block->client_id;
        block->group_count = static_cast<uint32_t>(recipients->size());
        block->group_count_sent = 0;
        // A master points to no other master.
        block->group_file_id = 0;
    }
    return DB_Files_Add(block, flag, notify, dbHint, con);
}

// Adds all the blocks or none. The records go through DB_Files_Add without notices, and each
// contact then gets a single notice with all its new ids.
int DB_Files_AddMultiple(DB_FPBList& blocks, std::map<uint32_t, std::set<uint32_t>>* ids, uint16_t notify,
                         uint64_t dbHint)
{
    Trace("DB_Files_AddMultiple");
    if (blocks.empty()) return 0;
    std::map<uint32_t, std::set<uint32_t>> byContact;
    auto con = DbManager::Instance().GetConnection("DB_Files_AddMultiple");
    // One prepared insert per record, all in one transaction (one commit for
    // the list); nothing is rendered into statement text.
    const int added = Guarded("DB_Files_AddMultiple", con, nullptr, [&] {
        WriteTransaction tx(con);
        for (fpb& block : blocks) {
            // Notify 0 keeps DB_Files_Add from reporting a record before the whole list is
            // committed. Returning its code leaves the outer transaction without a commit.
            if (const int rc = DB_Files_Add(&block, false, 0, 0, con); rc != 0) return rc;
            byContact[block.client_id].insert(block.file_id);
        }
        tx.Commit();
        return 0;
    });
    if (added != 0) {
        // Blocks added before the failure already carry an id from DB_Files_Add. Those records do
        // not exist after the rollback, so the ids are taken back, including any the caller had
        // set.
        for (fpb& block : blocks)
            block.file_id = 0;
        return added;
    }
    // Merged after the commit, so the caller's map gets no ids of a failed call. Sets already in
    // the map are extended, not replaced.
    if (ids)
        for (const auto& [contact, set] : byContact)
            (*ids)[contact].insert(set.begin(), set.end());
    if (notify != kDB_NOTIFY) return 0;
    for (const auto& [contact, set] : byContact) {
        // The set is ordered, so list.front() below is the lowest new id of the contact.
        const std::vector<uint32_t> list(set.begin(), set.end());
        notify_data data{};
        data.client_id = contact;
        data.new_status = blocks.back().file_status;
        std::vector<uint32_t> ts;
        const int rc = Guarded("DB_Files_AddMultiple", nullptr, nullptr, [&] {
            CaptureTimestamps(ts);
            return 0;
        });
        if (rc != 0) return rc;
        (void)DB_Files_UpdateSequenceId();
        DB_Files_Notify_UI_Rebuild(kDB_FILES_NOTIFY, 1, list.front(), &data, ts, dbHint | FILE_NOTIFY_REFCON, &list, 0);
    }
    return 0;
}

// ---- Editing --------------------------------------------------------------------------

int DB_Files_Edit(fpb* block, bool, uint16_t notify, uint64_t dbHint, bool, uint32_t source)
{
    TraceId("DB_Files_Edit, id = %ld\n", block->file_id);
    block->hash = DB_Files_ComputeHash(block);
    fpb stored{};
    stored.file_id = block->file_id;
    int rc = DB_Files_Retrieve(&stored);
    if (rc != 0) {
        if (static_cast<uint32_t>(rc) == kDB_RecordNotFound)
            Trace("DB_Files_Edit:Requested record to update not found\n");
        else
            DB_DebugLogLine(0, "DB_Files_Edit:Error with retrieve = %d\n", rc & 0xFFFF);
        return rc;
    }
    notify_data data{};
    std::vector<uint32_t> ts;
    // Set before the write, so the new time is there when the block's fields are bound to the
    // statement.
    block->time_stamp = DB_GetCurrentTimeStamp();
    auto con = DbManager::Instance().GetConnection("DB_Files_Edit");
    SACommand cmd(con);
    rc = Guarded("DB_Files_Edit", con, &cmd, [&] {
        if (notify == kDB_NOTIFY) {
            // EditNotice may add a flag to dbHint, which is this function's own copy and is used
            // again for the notice below.
            data = EditNotice(block, stored.file_status, dbHint);
            CaptureTimestamps(ts);
        }
        // The record and its two path rows change together. The connection is
        // a pooled one, so its transaction always ends here.
        WriteTransaction tx(con);
        (void)WriteEditedRecord(cmd, block);
        tx.Commit();
        return 0;
    });
    if (rc != 0 || notify != kDB_NOTIFY) return rc;
    (void)DB_Files_UpdateSequenceId();
    DB_Files_Notify_UI_Rebuild(kDB_FILES_NOTIFY, 2, block->file_id, &data, ts, dbHint | FILE_NOTIFY_REFCON, nullptr,
                               source);
    return 0;
}

// Changes a record and adds its log records in one transaction, so neither is stored without the
// other. The caller supplies the old status, which saves the read DB_Files_Edit makes. A missing
// record shows when the update touches no row.
int DB_Files_EditWithLog(fpb* block, uint16_t storedStatus, uint64_t dbHint, std::vector<lpb>& logs)
{
    TraceId("DB_Files_EditWithLog, id = %ld\n", block->file_id);
    block->hash = DB_Files_ComputeHash(block);
    notify_data data = EditNotice(block, storedStatus, dbHint);
    std::vector<uint32_t> ts;
    // One list per log, sized up front: the insert of log i fills entry i, and the notice for log
    // i reads it after the commit.
    std::vector<std::vector<uint32_t>> logSequences(logs.size());
    block->time_stamp = DB_GetCurrentTimeStamp();
    auto con = DbManager::Instance().GetConnection("DB_Files_EditWithLog");
    SACommand cmd(con);
    const int rc = Guarded("DB_Files_EditWithLog", con, &cmd, [&] {
        CaptureTimestamps(ts);
        WriteTransaction tx(con);
        if (!WriteEditedRecord(cmd, block)) {
            Trace("DB_Files_EditWithLog:Requested record to update not found\n");
            // Leaving without a commit ends the transaction with no log written.
            return static_cast<int>(kDB_RecordNotFound);
        }
        // The files sequence is stepped inside the transaction here, so it moves together with the
        // record. That is why no DB_Files_UpdateSequenceId call follows the commit.
        cmd.setCommandText(gQueries.Get(kDB_SequenceUpdateEntryKey).c_str());
        cmd << SAString(gQueries.Get(kDB_FilesTableUpdateSequenceKey));
        DB_ExecuteSQLCommand(cmd);
        for (size_t i = 0; i < logs.size(); ++i)
            logs[i].id = recq::InsertLogRecord(cmd, logs[i], &logSequences[i]);
        tx.Commit();
        return 0;
    });
    if (rc != 0) return rc;
    // The notice for the file goes out before those for its logs.
    DB_Files_Notify_UI_Rebuild(kDB_FILES_NOTIFY, 2, block->file_id, &data, ts, dbHint | FILE_NOTIFY_REFCON, nullptr, 0);
    for (size_t i = 0; i < logs.size(); ++i)
        recq::NotifyLogAdded(logs[i].id, logSequences[i]);
    return 0;
}

// The row itself stays until DB_Files_PurgeDeletedFiles. The block must be complete, as
// DB_Files_Edit writes all of it, and its status is changed even if that edit fails.
int DB_Files_Mark_Deleted(fpb* block, bool flag, uint16_t notify)
{
    TraceId("DB_Files_Mark_Deleted, id = %ld\n", block->file_id);
    block->file_status = kFileStatusDeleted;
    return DB_Files_Edit(block, flag, notify, FILES_STATUS_CHANGED, true, 0);
}

// ---- Deleting ---------------------------------------------------------------------------

int DB_Files_Delete(uint32_t fileId, bool flag, uint16_t notify, uint64_t dbHint)
{
    TraceId("DB_Files_Delete, id = %ld\n", fileId);
    fpb stored{};
    stored.file_id = fileId;
    const int rc = DB_Files_Retrieve(&stored);
    // An unknown id returns the code of the lookup, before anything is deleted.
    if (rc != 0) return rc;
    return DB_Files_Delete_Record(fileId, flag, notify, dbHint);
}

// The record is read before it goes, because its contact and status are needed for the notice and
// its meta_data_id to find the var data row.
int DB_Files_Delete_Record(uint32_t fileId, bool, uint16_t notify, uint64_t dbHint)
{
    auto con = DbManager::Instance().GetConnection("DB_Files_Delete_Record");
    TraceId("DB_Files_Delete_Record, id = %ld\n", fileId);
    fpb stored{};
    stored.file_id = fileId;
    int rc = DB_Files_Retrieve(&stored);
    if (rc != 0) {
        if (static_cast<uint32_t>(rc) == kDB_RecordNotFound)
            Trace("DB_Files_Delete:Requested record not found\n");
        else
            DB_DebugLogLine(0, "DB_Files_Delete:Error with retrieve = %d\n", rc & 0xFFFF);
        return rc;
    }
    notify_data data{};
    std::vector<uint32_t> ts;
    SACommand cmd(con);
    rc = Guarded("DB_Files_Delete_Record", con, &cmd, [&] {
        if (notify == kDB_NOTIFY) {
            data.client_id = stored.client_id;
            data.new_status = stored.file_status;
            CaptureTimestamps(ts);
        }
        // Meta data, path rows and record go in one transaction.
        WriteTransaction tx(con);
        // An id of 0 means that there is no meta data. A missing var data row is traced below but
        // does not stop the deletion.
        if (stored.meta_data_id != 0) {
            cmd.setCommandText(gQueries.Joined(kDB_VarDataDeleteEntryKey, kDB_WhereIdEqualsKey).c_str());
            cmd.Param("id").setAsUInt32(stored.meta_data_id);
            DB_ExecuteSQLCommand(cmd);
            if (cmd.RowsAffected() == 0) Trace("DB_Files_Delete_Record:var length data record not found\n");
        }
        // The path rows go first. The record holds their ids, so once it is gone nothing links it
        // to them.
        for (const char* key : {kDB_PathsDeleteForFileKey, kDB_FilesDeleteEntryKey}) {
            cmd.setCommandText(gQueries.Get(key).c_str());
            cmd.Param("file_id").setAsUInt32(fileId);
            DB_ExecuteSQLCommand(cmd);
        }
        tx.Commit();
        return 0;
    });
    if (rc != 0) {
        DB_DebugLogLine(0, "DB_Files_Delete:Error on delete: \n");
        return rc;
    }
    if (notify == kDB_NOTIFY) {
        (void)DB_Files_UpdateSequenceId();
        DB_Files_Notify_UI_Rebuild(kDB_FILES_NOTIFY, 3, fileId, &data, ts, dbHint | FILE_NOTIFY_REFCON, nullptr, 0);
    }
    return 0;
}

int DB_Files_PurgeDeletedFiles()
{
    auto con = DbManager::Instance().GetConnection("DB_Files_PurgeDeletedFiles");
    SACommand cmd(con);
    return Guarded("DB_Files_PurgeDeletedFiles", con, &cmd, [&] {
        // The meta data, the path rows and the records of the deleted files,
        // in one transaction.
        WriteTransaction tx(con);
        // The same order as for a single record: meta data and paths first, while the deleted
        // records that refer to them still exist. All three statements take the status as their
        // parameter.
        for (const char* key :
             {kDB_VarDataPurgeOfDeletedFilesKey, kDB_PathsPurgeDeletedKey, kDB_FilesPurgeDeletedKey}) {
            cmd.setCommandText(gQueries.Get(key).c_str());
            cmd.Param("file_status").setAsUInt16() = kFileStatusDeleted;
            DB_ExecuteSQLCommand(cmd);
        }
        tx.Commit();
        return 0;
    });
}

// ---- Reading --------------------------------------------------------------------------

int DB_Files_Retrieve(fpb* block, const char* selectionKey)
{
    const uint32_t fileId = block->file_id;
    TraceId("DB_Files_Retrieve, id = %ld\n", fileId);
    const char* key = selectionKey ? selectionKey : kDB_FilesSelectAllKey;
    auto con = DbManager::Instance().GetConnection("DB_Files_Retrieve");
    SACommand cmd(con);
    char tag[80];
    std::snprintf(tag, sizeof tag, "DB_File_Retrieve (fileId: %llu)", static_cast<unsigned long long>(fileId));
    // Remembers an unexpected exception across Guarded, which ends the throw, so that the extra
    // line can be logged afterwards.
    bool otherFailure = false;
    const int rc = Guarded(tag, con, &cmd, [&]() -> int {
        try {
            std::string text = gQueries.Get(key) + " " + gQueries.Get(kDB_FilesSelectWhereIDEquals);
            if (ReadsPaths(text)) text += " " + gQueries.Get(kDB_FilesSelectAddPathAndRelPathEqualSameIDs);
            cmd.setCommandText(text.c_str());
            DbManager::Instance().SetIDParam(cmd, fileId, "file_id");
            DB_ExecuteSQLCommand(cmd);
            if (!(cmd.isResultSet() && cmd.FetchNext())) ThrowIfError(kDB_RecordNotFound);
            // Reading into a fresh block means that fields the selection does not cover come back
            // as zero and keep nothing from the caller. An error halfway through leaves the
            // caller's block alone.
            fpb read{};
            DB_Files_ReadFPB(&read, cmd, key);
            *block = read;
            return 0;
        } catch (uint32_t code) {
            if (debugLog_IsEnabled(kMODULE_DB, 2))
                DB_DebugLogLine(2, "DB_File_Retrieve:Error on retrieve: %ld.  File ID was %llu.\n",
                                static_cast<long>(code), static_cast<unsigned long long>(fileId));
            // Codes such as kDB_RecordNotFound are returned here as normal results and do not
            // reach Guarded as exceptions.
            return static_cast<int>(code);
        } catch (const SAException&) {
            // Passed on unchanged, so that Guarded sees the database exception itself and the
            // catch-all below does not mark it as unknown.
            throw;
        } catch (const CVDException&) {
            throw;
        } catch (...) {
            otherFailure = true;
            throw;
        }
    });
    if (otherFailure) DB_DebugLogLine(0, "DB_File_Retrieve:Unknown Exception. File ID was %ld.\n", fileId);
    return rc;
}

// Changes the listed records that still have oldStatus. With ids 5, 6, 7 and oldStatus 50, a
// record 6 that has moved on to 100 is left alone, while the notice names all three ids. The
// statement does not check clientId, so the ids should all belong to that contact.
int DB_Files_ChangeStatusMultiple(uint32_t clientId, const DB_FileIDList& ids, uint16_t newStatus, uint16_t oldStatus,
                                  uint16_t notify, uint64_t dbHint)
{
    if (ids.empty()) return 0;  // nothing to change: no statement
    auto con = DbManager::Instance().GetConnection("DB_Files_ChangeStatusMultiple");
    SACommand cmd(con);
    notify_data data{};
    std::vector<uint32_t> ts;
    const int rc = Guarded("DB_Files_ChangeStatusMultiple", con, &cmd, [&] {
        if (notify == kDB_NOTIFY) {
            data.client_id = clientId;
            data.new_status = newStatus;
            data.old_status_valid = 1;
            data.old_status = oldStatus;
            CaptureTimestamps(ts);
        }
        std::ostringstream text;
        text << gQueries.Get(kDB_FilesUpdateStatusKey);
        // Part of the SET list, so it has to be added before WHERE. A change to a pending status
        // leaves the hash alone.
        if (!IsPending(newStatus)) text << ' ' << gQueries.Get(kDB_FilesUpdateClearNamePathHash);
        text << " WHERE " << gQueries.Get(kDB_WhereFileStatusEquals) << ' ' << oldStatus << " AND ";
        records::WriteInList(text, "file_id", ids);
        cmd.setCommandText(text.str().c_str());
        cmd.Param("new_file_status").setAsUInt16() = newStatus;
        DB_ExecuteSQLCommand(cmd);
        con->Commit();
        return 0;
    });
    if (rc != 0 || notify != kDB_NOTIFY) return rc;
    (void)DB_Files_UpdateSequenceId();
    DB_Files_Notify_UI_Rebuild(kDB_FILES_NOTIFY, 2, ids.front(), &data, ts, dbHint | FILE_NOTIFY_REFCON, &ids, 0);
    return 0;
}

// Returns 0 whether or not a record matches; a match shows only in target->file_id. The caller
// should set that field to a known value, such as 0, before the call. Contact and group file id
// must match as well as folder and name.
int DB_Files_FindFileIDByNamePathHash(const fpb* source, fpb* target)
{
    auto con = DbManager::Instance().GetConnection("DB_Files_FindFileIDByNamePathHash");
    SACommand cmd(con);
    return Guarded("DB_Files_FindFileIDByNamePathHash", con, &cmd, [&] {
        // The folder path and name are compared as they are: the same values
        // the name/path hash of other engines is made of.
        std::string path, name;
        UTF16ToStandardUTF8(DB_FILES_PATHW(source), path);
        UTF16ToStandardUTF8(DB_FILES_NAMEW(source), name);
        cmd.setCommandText(gQueries.Get(kDB_FilesSelectIDByPathNameKey).c_str());
        cmd.Param("client_id").setAsUInt32(source->client_id);
        cmd.Param("group_file_id").setAsUInt32(source->group_file_id);
        cmd.Param("path").setAsString() = SAString(path);
        cmd.Param("name").setAsString() = SAString(name);
        DB_ExecuteSQLCommand(cmd);
        if (cmd.isResultSet() && cmd.FetchNext()) target->file_id = cmd.Field(1).asUInt32();
        return 0;
    });
}

// Runs on the caller's command and so on the caller's connection and transaction. Errors are
// thrown as codes and not returned, since the return value is the id; 0 means that the query gave
// no row.
uint32_t DB_Files_GetLastAssignedFileID(SACommand& cmd)
{
    try {
        cmd.setCommandText(gQueries.Get(kDB_LastFileID).c_str());
        DB_ExecuteSQLCommand(cmd);
        const uint32_t id = cmd.isResultSet() && cmd.FetchNext() ? cmd.Field(1).asUInt32() : 0;
        // Closed so that the caller can go on using the command.
        cmd.Close();
        return id;
    } catch (const SAException& e) {
        throw DbManager::Instance().HandleSaException("DB_Files_GetLastAssignedFileID", e, cmd.Connection(), &cmd);
    } catch (uint32_t) {
        // Codes pass through as they are; the catch-all below would turn them into
        // kDB_UnhandledException.
        throw;
    } catch (...) {
        throw kDB_UnhandledException;
    }
}

// ---- Notifications and counters ----------------------------------------------------------

void DB_Files_Notify_UI_Rebuild(uint16_t category, uint16_t operation, uint32_t id, notify_data* data,
                                const std::vector<uint32_t>& timestamps, uint64_t dbHint,
                                const std::vector<uint32_t>* ids, uint32_t source)
{
    // A list of exactly kDB_MaxNotifyIDs still goes out as it is; one more id turns the notice
    // into a general rebuild with operation 0, no ids and a hint flag that tells why.
    if (ids && ids->size() > kDB_MaxNotifyIDs) {
        if (debugLog_IsEnabled(kMODULE_DB, 9)) {
            char line[128];
            std::snprintf(line, sizeof line, "[DB]  CONVERSION: converted to REBUILD ALL with list size = %lu",
                          static_cast<unsigned long>(ids->size()));
            CVDSysLogger::Write(7, "DB_Files_Notify_UI_Rebuild", line, 0);
        }
        operation = 0;
        id = 0;
        ids = nullptr;
        dbHint |= MAX_ID_LIST_CAUSED_REBUILD;
    }
    // The data travels as an address inside a 64-bit number. The callers here keep it and the
    // timestamps in local variables, so both addresses are good just for the length of their call.
    DB_Notify_UI(category, operation, id, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data)), &timestamps, dbHint,
                 ids, source);
}

// Called after the commit and before the notice, so a receiver that compares sequence numbers
// already finds the new one. The callers here ignore the result: a failed step does not undo a
// stored change.
int DB_Files_UpdateSequenceId()
{
    return static_cast<int>(DbManager::Instance().UpdateSequenceIdOfKey(kDB_FilesTableUpdateSequenceKey));
}

uint32_t DB_Files_GetCurSequenceId()
{
    return DbManager::Instance().GetCurSequenceIdOfKey(kDB_FilesTableUpdateSequenceKey);
}

// The count may be null when just the return code matters. It is written on failure too, so the
// code has to be checked first.
int DB_Files_GetNumRecords(uint32_t* count)
{
    uint32_t value = 0;
    const uint32_t rc = DbManager::Instance().GetNumRecords(kDB_FilesTableNameKey, value);
    if (count) *count = value;
    return static_cast<int>(rc);
}
