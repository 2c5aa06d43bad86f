// Single log records: add, edit, delete, retrieve, meta data, the block's
// binder and reader, the update sequence and the change notification.
#include "records/db_log.h"

#include "database/db_core.h"
#include "database/db_manager.h"
#include "database/db_query_keys.h"
#include "database/db_schema_keys.h"
#include "records/log_internal.h"
#include "runtime/module_errors.h"
#include "runtime/xml_plist.h"

#include <sqlite3.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>

using namespace recq;

namespace {

// The snapshot of the four update sequences a notifying writer takes before
// its change.
std::vector<uint32_t> Snapshot()
{
    std::vector<uint32_t> sequences;
    DB_Does_UI_Need_Rebuild(kDB_LOG_NOTIFY, sequences);
    return sequences;
}

// The snapshot of the update sequences read with the caller's command (as
// DB_Does_UI_Need_Rebuild reads it: contacts, files, log, jobs).
std::vector<uint32_t> SnapshotOn(SACommand& cmd)
{
    // Starts with four zeros, so the result has four slots even when the query returns fewer rows;
    // a missing row leaves its slot at 0.
    std::vector<uint32_t> sequences(4, 0);
    cmd.setCommandText(gQueries.Get(kDB_SequenceGetAllEntriesKey).c_str());
    DB_ExecuteSQLCommand(cmd);
    if (cmd.isResultSet() && cmd.FetchNext()) {
        // The rows come by name but the slots follow another order. Values 5, 8, 2, 40 for client,
        // files, job and log become {5, 8, 40, 2}. Rows are matched by position alone, so a new
        // sequence whose name sorts between these would shift the values.
        sequences[0] = cmd.Field("next_id").asUInt32();
        // By name: client, files, job, log.
        for (std::size_t slot : {1u, 3u, 2u}) {
            if (!cmd.FetchNext()) break;
            sequences[slot] = cmd.Field("next_id").asUInt32();
        }
    }
    // Ends the result set, because the caller goes on to use the same command for its insert.
    cmd.Close();
    return sequences;
}

// The id the last insert on the command's connection produced.
uint32_t LastInsertId(SACommand& cmd)
{
    if (sqlite3* db = cmd.Connection()->NativeHandle()) {
        const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
        // SQLite row ids have 64 bits, record ids 32. A value of 0, which means no insert yet, or
        // one above 4294967295 raises an error instead of being cut to a wrong id.
        if (id > 0 && id <= 0xFFFFFFFF) return static_cast<uint32_t>(id);
        throw kDB_NoInfoOnInsertErr;
    }
    // Without a native SQLite handle the manager is asked through the same command.
    return Manager().GetLastInsertID(cmd);
}

}  // namespace

// Writes one record and its message but does not commit; the caller owns the transaction. The new
// id is returned and the block itself is not changed. A null sequences pointer means a silent
// insert: no snapshot is read and the update sequence is not advanced.
uint32_t recq::InsertLogRecord(SACommand& cmd, lpb& block, std::vector<uint32_t>* sequences)
{
    // The snapshot is read in the write transaction, so that it shows the
    // sequences just before this record.
    if (sequences) *sequences = SnapshotOn(cmd);
    // Turns a nonzero code into an exception, so that a rejected block ends the caller's
    // transaction like any SQL error.
    ThrowIfError(static_cast<uint32_t>(DB_Log_VerifyLPB(&block)));
    cmd.setCommandText(gQueries.Get(kDB_LogInsertEntryKey).c_str());
    DB_Log_BindLPB(&block, cmd);
    DB_ExecuteSQLCommand(cmd);
    // Has to be read before the message is inserted, since that second insert may replace the
    // connection's last row id.
    const uint32_t id = LastInsertId(cmd);
    cmd.setCommandText(gQueries.Get(kDB_LogMsgsInsertMsgKey).c_str());
    // The message lives in a table of its own and is tied to the record by carrying the same id.
    cmd.Param("id").setAsUInt32(id);
    cmd.Param("log_message").setAsString() = block.log_message;
    DB_ExecuteSQLCommand(cmd);
    // The log's update sequence advances with the record, in the same
    // transaction.
    if (sequences) {
        cmd.setCommandText(gQueries.Get(kDB_SequenceUpdateEntryKey).c_str());
        cmd << SAString(gQueries.Get(kDB_LogTableUpdateSequenceKey));
        DB_ExecuteSQLCommand(cmd);
    }
    return id;
}

// Does not advance the update sequence, since InsertLogRecord already did so inside the
// transaction. Call it only after the commit, or a receiver could look for a record that is not
// there yet.
void recq::NotifyLogAdded(uint32_t id, const std::vector<uint32_t>& sequences)
{
    DB_Log_Notify_UI_Rebuild(kDB_LOG_NOTIFY, kDB_NotifyAdd, id, 0, 0, &sequences, 0, nullptr);
}

namespace {

// For edits and deletes, whose transactions leave the update sequence alone: it is advanced here,
// after the commit. The snapshot passed in was taken before that, so it still shows the old value.
// Using this after InsertLogRecord would advance the sequence twice.
void NotifyChange(uint16_t kind, uint32_t id, const std::vector<uint32_t>& sequences)
{
    (void)DB_Log_UpdateSequenceId();
    DB_Log_Notify_UI_Rebuild(kDB_LOG_NOTIFY, kind, id, 0, 0, &sequences, 0, nullptr);
}

}  // namespace

int DB_Log_Initialize()
{
    return 0;
}

int DB_Log_Shutdown()
{
    return 0;
}

// Accepts every block. InsertLogRecord acts on the result, so a nonzero answer from here would
// stop an insert.
int DB_Log_VerifyLPB(const lpb*)
{
    return 0;
}

// ---- Block binder and reader

void DB_Log_BindLPB(const lpb* block, SACommand& command)
{
    // Serves the insert and the update. log_message is left out because it goes to the message
    // table with a statement of its own.
    Manager().SetIDParam(command, block->id, "id");
    command.Param("error_code").setAsUInt32(block->error_code);
    command.Param("severity").setAsUInt16() = block->severity;
    // The column holds the entry type plus one, and DB_Log_ReadLPB takes the one off again: type 0
    // is stored as 1 and read back as 0. Change both places together; SQL that compares this
    // column has to use the raised value.
    command.Param("entry_type").setAsUInt16() = static_cast<uint16_t>(block->entry_type + 1);
    command.Param("client_id").setAsUInt32(block->client_id);
    command.Param("meta_data_id").setAsUInt32(block->meta_data_id);
    command.Param("file_id").setAsUInt32(block->file_id);
    command.Param("log_time").setAsDateTime() = DB_TimeStampToSADateTime(block->log_time);
}

// queryKey tells which columns the current row has, and only the matching fields are written; the
// others keep their earlier values. Null or any key not listed below is read as a full row, so a
// new narrow query needs a branch of its own here.
void DB_Log_ReadLPB(lpb* block, SACommand& command, const char* queryKey)
{
    // Held as std::string so that == compares the text; comparing two char pointers would compare
    // addresses.
    const std::string key = queryKey ? queryKey : kDB_LogSelectAllKey;
    const auto entryType = [&] { return static_cast<uint16_t>(command.Field("entry_type").asUInt16() - 1); };
    block->id = command.Field("id").asUInt32();
    if (key == kDB_LogSelectForLogWindow) {
        block->severity = command.Field("severity").asUInt16();
        block->entry_type = entryType();
        block->log_time = DB_SADateTimeToTimeStamp(command.Field("log_time").asDateTime());
        block->client_id = command.Field("client_id").asUInt32();
    } else if (key == kDB_LogSelectClientKey) {
        block->client_id = command.Field("client_id").asUInt32();
    } else if (key == kDB_LogSelectSeverityKey) {
        block->severity = command.Field("severity").asUInt16();
    } else if (key == kDB_LogSelectTypeKey) {
        block->entry_type = entryType();
    } else {
        block->error_code = command.Field("error_code").asUInt32();
        block->severity = command.Field("severity").asUInt16();
        block->entry_type = entryType();
        block->client_id = command.Field("client_id").asUInt32();
        block->meta_data_id = command.Field("meta_data_id").asUInt32();
        block->file_id = command.Field("file_id").asUInt32();
        block->time_stamp = DB_SADateTimeToTimeStamp(command.Field("time_stamp").asDateTime());
        block->log_time = DB_SADateTimeToTimeStamp(command.Field("log_time").asDateTime());
    }
}

// A message longer than the field is cut to fit it, without telling the caller.
void DB_Log_SetMessage(lpb* block, const std::string& text)
{
    CopyCut(block->log_message, sizeof block->log_message, text);
}

// ---- Sequence and notification

uint64_t DB_Log_GetCurSequenceId()
{
    return Manager().GetCurSequenceIdOfKey(kDB_LogTableUpdateSequenceKey);
}

uint32_t DB_Log_UpdateSequenceId()
{
    return Manager().UpdateSequenceIdOfKey(kDB_LogTableUpdateSequenceKey);
}

void DB_Log_Notify_UI_Rebuild(uint16_t category, uint16_t kind, uint32_t id, uint32_t value1, uint32_t value2,
                              const std::vector<uint32_t>* sequences, uint64_t hints, const std::vector<uint32_t>* ids)
{
    // A list of exactly kDB_MaxNotifyIDs entries still goes out as it is. One more turns the
    // message into a full rebuild: id, list and values are dropped, since they would describe
    // single records, and the hint bit records the cause.
    if (ids && ids->size() > kDB_MaxNotifyIDs) {
        char line[128];
        std::snprintf(line, sizeof line, "CONVERSION: converted to REBUILD ALL with list size = %zu\n", ids->size());
        Trace(9, "DB_Log_Notify_UI_Rebuild", line);
        hints |= MAX_ID_LIST_CAUSED_REBUILD;
        kind = kDB_NotifyRebuild;
        id = 0;
        ids = nullptr;
        value1 = value2 = 0;
    }
    // The database layer passes one value through; both are 0 from this module.
    const uint64_t refcon = (uint64_t{value1} << 32) | value2;
    // value1 fills the upper half of refcon and value2 the lower: 2 and 5 give 0x0000000200000005.
    // The widening to 64 bits must come before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    DB_Notify_UI(category, kind, id, refcon, sequences, hints, ids, DB_GetNotifySourceID());
}

// ---- Add

int DB_Log_Add(lpb* block, uint16_t notify, uint16_t, bool)
{
    // The last two parameters are ignored.
    return DB_Log_Add_Internal(block, notify);
}

int DB_Log_Add_Internal(lpb* block, uint16_t notify)
{
    static constexpr const char* kTag = "DB_Log_Add_Internal";
    if (!block) return static_cast<int>(kDB_ParamErr);
    // Goes through the list version with a copy, so single and multiple adds share one transaction
    // path. Only the id comes back into the caller's block, and only on success.
    std::vector<lpb> one{*block};
    const int rc = DB_Log_AddMultiple(one, notify);
    if (rc == 0) block->id = one.front().id;
    Trace(3, kTag, "DB_Log_Add_Internal\n");
    return rc;
}

// An empty list gives 0 without taking a connection.
int DB_Log_AddMultiple(std::vector<lpb>& blocks, uint16_t notify)
{
    static constexpr const char* kTag = "DB_Log_AddMultiple";
    if (blocks.empty()) return 0;
    auto con = Manager().GetConnection(kTag);
    // One snapshot per block, matched by index in the notification loop at the end.
    std::vector<std::vector<uint32_t>> sequences;
    // The rows and their messages are one transaction: a failure leaves none.
    const uint32_t rc = RunInTransaction(kTag, con, [&](SACommand& cmd) {
        // Each record gets its own snapshot after the previous one has advanced the sequence. With
        // a log sequence of 40 that steps by one, three blocks carry 40, 41 and 42.
        for (lpb& block : blocks) {
            sequences.emplace_back();
            // The pointer to the last snapshot is used only within this call, so the growth of the
            // outer vector in the next round does no harm.
            block.id = InsertLogRecord(cmd, block, notify == kDB_NOTIFY ? &sequences.back() : nullptr);
        }
        con->Commit();
    });
    // The loop may have given ids to some blocks before the failure. Their rows are not kept, so
    // the ids are set to 0 lest a caller refer to records that do not exist.
    if (rc != 0) {
        for (lpb& block : blocks)
            block.id = 0;
        return static_cast<int>(rc);
    }
    if (notify == kDB_NOTIFY)
        for (size_t i = 0; i < blocks.size(); ++i)
            NotifyLogAdded(blocks[i].id, sequences[i]);
    return 0;
}

// ---- Edit

int DB_Log_Edit(lpb* block, uint16_t notify)
{
    static constexpr const char* kTag = "DB_Log_Edit";
    if (!block) return static_cast<int>(kDB_ParamErr);
    Trace(3, kTag, "DB_Log_Edit\n");
    std::vector<uint32_t> sequences;
    // Set in the caller's block before anything is written, so it stays changed if the edit fails.
    block->time_stamp = DB_GetCurrentTimeStamp();
    auto con = Manager().GetConnection(kTag);
    const uint32_t rc = RunInTransaction(kTag, con, [&](SACommand& cmd) {
        if (notify == kDB_NOTIFY) sequences = Snapshot();
        cmd.setCommandText(gQueries.Joined(kDB_LogUpdateEntryKey, kDB_WhereIdEqualsKey).c_str());
        DB_Log_BindLPB(block, cmd);
        DB_ExecuteSQLCommand(cmd);
        // A missing record shows only in the row count, as the update itself succeeds. Throwing
        // here also keeps the message statement from running for an id without a record.
        if (cmd.RowsAffected() < 1) throw kDB_RecordNotFound;
        cmd.setCommandText(gQueries.Get(kDB_LogMsgsUpdateMsgKey).c_str());
        cmd.Param("id").setAsUInt32(block->id);
        cmd.Param("log_message").setAsString() = block->log_message;
        DB_ExecuteSQLCommand(cmd);
        con->Commit();
    });
    // Reached after the transaction has ended; a failed or silent edit neither notifies nor
    // advances the update sequence.
    if (rc == 0 && notify == kDB_NOTIFY) NotifyChange(kDB_NotifyEdit, block->id, sequences);
    return static_cast<int>(rc);
}

// ---- Delete

int DB_Log_Delete(uint32_t id, uint16_t notify)
{
    static constexpr const char* kTag = "DB_Log_Delete";
    Trace(3, kTag, "DB_Log_Delete\n");
    std::vector<uint32_t> sequences;
    auto con = Manager().GetConnection(kTag);
    // The meta data, the row and the message go together or not at all.
    const uint32_t rc = RunInTransaction(kTag, con, [&](SACommand& cmd) {
        if (notify == kDB_NOTIFY) sequences = Snapshot();
        // The meta data id has to be fetched first, because it is stored only in the row about to
        // be deleted. This also detects an unknown id, which is an error here, unlike in
        // DB_Job_Delete.
        cmd.setCommandText(gQueries.Joined(kDB_LogSelectMetaDataIdKey, kDB_WhereIdEqualsKey).c_str());
        Manager().SetIDParam(cmd, id, "id");
        DB_ExecuteSQLCommand(cmd);
        if (!cmd.isResultSet() || !cmd.FetchNext()) throw kDB_RecordNotFound;
        const uint32_t metaId = cmd.Field("meta_data_id").asUInt32();
        cmd.Close();
        // 0 means that the record never got meta data, so there is nothing to remove.
        if (metaId != 0) {
            cmd.setCommandText(gQueries.Get(kDB_LogDeleteMetaDataKey).c_str());
            Manager().SetIDParam(cmd, metaId, "id");
            DB_ExecuteSQLCommand(cmd);
        }
        for (const char* key : {kDB_LogDeleteEntryFromDLOGKey, kDB_LogDeleteEntryFromDLOGMSGSKey}) {
            cmd.setCommandText(gQueries.Get(key).c_str());
            cmd.Param("id").setAsUInt32(id);
            DB_ExecuteSQLCommand(cmd);
        }
        con->Commit();
    });
    if (rc != 0) DB_DebugLogLine(0, "DB_Log_Delete:Error on delete: %lu ", static_cast<unsigned long>(rc));
    if (rc == 0 && notify == kDB_NOTIFY) NotifyChange(kDB_NotifyDelete, id, sequences);
    return static_cast<int>(rc);
}

// ---- Retrieve

int DB_Log_Retrieve(lpb* block, const char* queryKey)
{
    static constexpr const char* kTag = "DB_Log_Retrieve";
    if (!block) return static_cast<int>(kDB_ParamErr);
    Trace(3, kTag, "DB_Log_Retrieve\n");
    const char* key = queryKey ? queryKey : kDB_LogSelectAllKey;
    auto con = Manager().GetConnection(kTag);
    SACommand cmd(con);
    uint32_t rc = 0;
    try {
        // Row and message are gathered in a copy, which replaces the block only when both reads
        // have gone through. After any error the caller's block is unchanged.
        lpb found = *block;
        cmd.setCommandText(gQueries.Joined(key, kDB_LogSelectWhereIDEquals).c_str());
        Manager().SetIDParam(cmd, block->id, "id");
        DB_ExecuteSQLCommand(cmd);
        if (!cmd.isResultSet() || !cmd.FetchNext()) throw kDB_RecordNotFound;
        // The row is read in the full form whichever queryKey chose the statement, so a query
        // passed in has to return all columns of that form.
        DB_Log_ReadLPB(&found, cmd, kDB_LogSelectAllKey);
        cmd.Close();
        cmd.setCommandText(gQueries.Get(kDB_LogMsgsSelectMsgKey).c_str());
        cmd.Param("id").setAsUInt32(found.id);
        DB_ExecuteSQLCommand(cmd);
        // A record without a message row is no error; log_message then keeps the text the caller's
        // block came with.
        if (cmd.isResultSet() && cmd.FetchNext()) DB_Log_SetMessage(&found, cmd.Field("log_message").asString().str());
        cmd.Close();
        *block = found;
    } catch (const SAException&) {
        char tag[256];
        // Puts the record id into the tag, so that a report of the SQL error tells which record
        // was being read.
        std::snprintf(tag, sizeof tag, "DB_Log_Retrieve (logId: %lld)", static_cast<long long>(block->id));
        rc = FailureCode(tag, con, &cmd);
    } catch (...) {
        rc = FailureCode(kTag, con, &cmd);
    }
    if (rc != 0 && TraceOn(3)) {
        char line[160];
        std::snprintf(line, sizeof line, "DB_Log_Retrieve:Error on retrieve: %ld.  Log ID was %lld.\n",
                      static_cast<long>(rc), static_cast<long long>(block->id));
        Trace(3, kTag, line);
    }
    return static_cast<int>(rc);
}

// ---- Meta data

int DB_Log_AddMetaData(uint32_t id, const std::map<std::string, std::string>& pairs)
{
    static constexpr const char* kTag = "DB_Log_AddMetaData";
    Trace(3, kTag, "DB_Log_AddMetaData\n");
    lpb block{};
    block.id = id;
    // The whole record is loaded, not just its meta data id, because DB_Log_Edit below writes
    // every bound column and the message back. A block with only the id set would overwrite them
    // with zeros.
    int rc = DB_Log_Retrieve(&block, nullptr);
    if (rc != 0) return rc;
    if (block.meta_data_id == 0) {
        // A new var-data record: a fresh id of the table's sequence with its
        // root row, owned by the log record.
        uint32_t metaId = 0;
        try {
            metaId = Manager().NewRecordID(gQueries.Get(kDB_VarDataTableNameKey));
        } catch (...) {
            const uint32_t code = DB_CodeOfCurrentException();
            DB_DebugLogLine(0, "DB_Log_AddMetaData:DB_Var_Add failed = %d", static_cast<int>(code & 0xFFFF));
            return static_cast<int>(code);
        }
        rc = GetFileRecordServices().DB_Var_SetData(metaId, MakeTypeCode("zov_"), "", 0, id);
        if (rc != 0) {
            DB_DebugLogLine(0, "DB_Log_AddMetaData:DB_Var_Add failed = %d", rc & 0xFFFF);
            return rc;
        }
        block.meta_data_id = metaId;
        // Stores the new id in the log row, which is what lets later calls find this meta data
        // instead of creating another. A failure does not return at once: the pairs are still
        // saved, and the code is kept for the end.
        rc = DB_Log_Edit(&block, kDB_NOTIFY);
    }
    MetaDictionary dictionary;
    // Loaded before the insert, so that the given pairs join what the record already holds.
    dictionary.Load(block.meta_data_id);
    dictionary.InsertAll(pairs);
    const int saved = dictionary.Save();
    // An error from linking the meta data to the log row takes precedence over the result of the
    // save.
    return rc != 0 ? rc : saved;
}
