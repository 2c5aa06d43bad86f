// Bulk deletion of log records: by ids, by filter and by age (the ageing
// pass the engine's idle step runs), and placeholder records for the log
// views.
//
// Every deletion removes a record's meta data, its message and its row in
// one transaction. The ageing pass works in batches of at most 200 records;
// each batch is a transaction of its own, so the database is never held for
// longer than one batch, and the cooperative baton is given up between
// batches so that the engine keeps running while a large log is trimmed.
#include "records/db_log.h"

#include "database/db_core.h"
#include "database/db_manager.h"
#include "database/db_query_keys.h"
#include "records/log_internal.h"
#include "runtime/cooperative_thread.h"
#include "runtime/module_errors.h"
#include "runtime/registry_key.h"
#include "runtime/runtime_options.h"
#include "runtime/time_dates.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

using namespace recq;

namespace {

// Also the longest id list a delete notification carries before it turns into a rebuild, so each
// batch of the ageing pass can be announced by its ids. Raising this value alone would lose that.
constexpr uint32_t kBatchLimit = 200;
constexpr uint32_t kInitialAgingCap = 1000;
constexpr uint32_t kDummyBatch = 500;

// Atomic because a pass may store a new cap while another thread reads it. A cap of 0 makes an
// unforced pass delete nothing and return 0.
std::atomic<uint32_t> gLogAgingMaxRecords{kInitialAgingCap};

std::string IdText(const std::vector<uint32_t>& ids)
{
    std::ostringstream out;
    WriteIds(out, ids);
    return out.str();
}

// `format` may use at most two %u. A format with a single one is fine, since snprintf ignores
// surplus arguments. The trace's newline is added here, so formats leave it out.
void Trace25(const char* format, uint32_t a, uint32_t b = 0)
{
    if (!TraceOn(25)) return;
    char line[160];
    std::snprintf(line, sizeof line, format, a, b);
    Trace(25, "DB_Log_Delete_Entries_Older_Than", std::string(line) + "\n");
}

// Deletes the records of `ids` with their meta data and messages on the
// caller's connection, which has autocommit off; commits. Answers the number
// of dLOG rows deleted. SQL failures are thrown.
long DeleteRecords(SACommand& cmd, SAConnection* connection, const std::vector<uint32_t>& ids)
{
    // The callers rule out an empty list before they get here. Repeated ids do no harm inside
    // IN(...), but they don't raise the returned number either.
    const std::string idText = IdText(ids);
    // The meta data ids have to be read first: they are found through the dLOG rows, and once
    // those rows are gone nothing here would lead to the meta data.
    cmd.setCommandText((gQueries.Get(kDB_LogSelectMetaDataIdKey) + " WHERE dlog.id IN(" + idText + ") " +
                        gQueries.Get(kDB_WhereAddMetaDataExistsKey))
                           .c_str());
    DB_ExecuteSQLCommand(cmd);
    std::vector<uint32_t> metaIds;
    while (cmd.isResultSet() && cmd.FetchNext())
        metaIds.push_back(cmd.Field(1).asUInt32());
    // The one command object is reused for the deletes, so the finished result set is closed
    // before its text is replaced.
    cmd.Close();
    if (!metaIds.empty()) {
        // The stored query text ends inside its open id list; the code supplies the ids and the
        // closing parenthesis. The two deletes below follow the same pattern.
        cmd.setCommandText((gQueries.Get(kDB_VarDataDeleteMultiplePart) + IdText(metaIds) + ")").c_str());
        DB_ExecuteSQLCommand(cmd);
    }
    cmd.setCommandText((gQueries.Get(kDB_LogMsgsDeleteMultiplePart) + idText + ")").c_str());
    DB_ExecuteSQLCommand(cmd);
    cmd.setCommandText((gQueries.Get(kDB_LogDeleteMultipleEntryKey) + idText + ")").c_str());
    DB_ExecuteSQLCommand(cmd);
    // Read straight after the dLOG delete and before the commit, so the number covers log rows
    // only, not messages or meta data.
    const long deleted = cmd.RowsAffected();
    connection->Commit();
    // A negative row count becomes 0, because the ageing pass casts the result to an unsigned
    // number and would otherwise take it for a huge one.
    return deleted < 0 ? 0 : deleted;
}

}  // namespace

uint32_t DB_Log_AgingMaxRecords()
{
    return gLogAgingMaxRecords.load();
}

void DB_Log_SetAgingMaxRecords(uint32_t cap)
{
    gLogAgingMaxRecords = cap;
}

// Scales the records deleted to the time wanted. For example, 1000 records in 4,000,000
// microseconds with a target of 2 seconds give 1000 * 2 / 4 = 500; 10 records in 8 seconds give
// 2.5, which is raised to 5. An elapsed time of 0 counts as 1 microsecond, which avoids dividing
// by zero. The upper bound is the largest uint32_t, so the caller's cast stays defined.
double DB_Log_TunedAgingCap(uint32_t deleted, uint64_t elapsedMicros, int32_t secondsPerPass)
{
    // The real time the pass took, however long: a slow pass lowers the cap.
    const double seconds = static_cast<double>(std::max<uint64_t>(1, elapsedMicros)) / 1000000.0;
    const double cap = static_cast<double>(deleted) * static_cast<double>(secondsPerPass) / seconds;
    return std::clamp(cap, 5.0, 4294967295.0);
}

// ---- Counting and finding old records

int DB_Log_Num_Entries_Older_Than(uint32_t cutOff, uint32_t* count)
{
    static constexpr const char* kTag = "DB_Log_Num_Entries_Older_Than";
    if (!count) return static_cast<int>(kDB_ParamErr);
    auto con = Manager().GetConnection(kTag);
    SACommand cmd(con);
    try {
        std::ostringstream text;
        gQueries.GetJoined(text, kDB_CountRecordsKey, kDB_LogTableNameKey, kDB_WhereTimestampLTEKey);
        cmd.setCommandText(text.str().c_str());
        cmd.Param("time_stamp").setAsDateTime() = DB_TimeStampToSADateTime(cutOff);
        DB_ExecuteSQLCommand(cmd);
        // `*count` is written only when a row arrives. After a failure it keeps the caller's
        // value, which is why the ageing pass starts its own at 0.
        if (cmd.isResultSet() && cmd.FetchNext()) *count = cmd.Field(1).asUInt32();
        cmd.Close();
        return 0;
    } catch (...) {
        return static_cast<int>(FailureCode(kTag, con, &cmd));
    }
}

int DB_Log_Find_Entries_Older_Than(uint32_t cutOff, std::vector<uint32_t>& ids, uint32_t limit)
{
    static constexpr const char* kTag = "DB_Log_Find_Entries_Older_Than";
    Trace(3, kTag, "DB_Log_Find_Entries_Older_Than\n");
    auto con = Manager().GetConnection(kTag);
    SACommand cmd(con);
    try {
        std::ostringstream text;
        gQueries.GetJoined(text, kDB_LogSelectIdKey, kDB_WhereTimestampLTEKey);
        // Without a limit the order is left open, as every match is returned. With one, the order
        // decides which records are chosen, and the id settles ties between records of the same
        // second.
        if (limit != 0) text << " ORDER BY time_stamp asc, id asc LIMIT " << limit;
        cmd.setCommandText(text.str().c_str());
        cmd.Param("time_stamp").setAsDateTime() = DB_TimeStampToSADateTime(cutOff);
        DB_ExecuteSQLCommand(cmd);
        // Ids are appended, and those read before a failure stay in the vector, so a caller that
        // reuses the vector must clear it first.
        while (cmd.isResultSet() && cmd.FetchNext())
            ids.push_back(cmd.Field(1).asUInt32());
        cmd.Close();
        return 0;
    } catch (...) {
        return static_cast<int>(FailureCode(kTag, con, &cmd));
    }
}

// ---- The ageing pass

int DB_Log_Delete_Entries_Older_Than(uint32_t cutOff, uint16_t notify, bool force)
{
    static constexpr const char* kTag = "DB_Log_Delete_Entries_Older_Than";
    auto con = Manager().GetConnection(kTag);
    Trace(3, kTag, "DB_Log_Delete_Entries_Older_Than\n");
    // Stays in force for the whole pass; the commit in DeleteRecords ends each batch. The count
    // and the searches below borrow connections of their own, so a pass needs a second one while
    // it holds this one.
    StDBAutoCommitSetter perBatchTransactions(con, false);

    uint32_t available = 0;
    int rc = DB_Log_Num_Entries_Older_Than(cutOff, &available);
    if (rc != 0 || available == 0) return rc;

    // Read once, so a change of the cap during the pass does not move this pass's total. With 2600
    // old records and a cap of 1000, an unforced pass aims at 1000 in five batches, a forced one
    // at 2600 in thirteen.
    const uint32_t cap = gLogAgingMaxRecords.load();
    uint32_t total = available;
    if (available > cap && !force) {
        total = cap;
        Trace25("LOG AGING: %u records to purge but reduced to max. of %u", available, cap);
    } else {
        Trace25("LOG AGING: %u records to purge", available);
    }

    const uint64_t startTime = MicrosecondCounter();
    uint32_t remaining = total;
    uint32_t deleted = 0;
    std::vector<uint32_t> batchIds;
    while (remaining > 0) {
        // The last batch takes what is left: a total of 450 runs as 200, 200 and 50.
        const uint32_t batch = std::min(remaining, kBatchLimit);
        std::vector<uint32_t> sequences;
        try {
            if (notify == kDB_NOTIFY) DB_Does_UI_Need_Rebuild(kDB_LOG_NOTIFY, sequences);
        } catch (...) {
            rc = static_cast<int>(DB_CodeOfCurrentException());
            break;
        }
        // The search appends, so ids of the previous batch would otherwise be deleted and
        // announced again.
        batchIds.clear();
        rc = DB_Log_Find_Entries_Older_Than(cutOff, batchIds, batch);
        if (rc != 0) break;
        if (batchIds.empty()) {
            // The records ran out under the pass (another writer deleted them).
            Trace25("LOG AGING: aborted due to lack of records [totalRowsToDelete=%u, new=%u]", batch, 0);
            remaining = 0;
            break;
        }
        // Limits the pause to one per batch: either after the notification or, when none is sent,
        // after the delete.
        bool yielded = false;
        if (notify == kDB_NOTIFY) {
            (void)DB_Log_UpdateSequenceId();
            DB_Log_Notify_UI_Rebuild(kDB_LOG_NOTIFY, kDB_NotifyDelete, batchIds.front(), 0, 0, &sequences, 0,
                                     &batchIds);
            CooperativeThread::YieldToAnyThread(1);
            yielded = true;
        }
        long batchDeleted = 0;
        {
            SACommand cmd(con);
            try {
                batchDeleted = DeleteRecords(cmd, con, batchIds);
            } catch (...) {
                rc = static_cast<int>(FailureCode(kTag, con, &cmd));
                // Undoes this batch only. Earlier batches are already committed, so a pass that
                // returns an error may still have removed records.
                con->Rollback();
            }
        }
        if (rc != 0) break;
        const auto count = static_cast<uint32_t>(batchDeleted);
        deleted += count;
        // Only rows really deleted count towards the total: if 180 of 200 went, 820 of 1000 remain
        // and the loop searches again. The min keeps the unsigned subtraction from wrapping below
        // zero.
        remaining -= std::min(count, remaining);
        Trace25("LOG AGING: deleted %u/%u", deleted, total);
        if (!yielded) CooperativeThread::YieldToAnyThread(1);
        if (count == 0) break;  // nothing could be deleted: do not spin
    }
    const uint64_t endTime = MicrosecondCounter();

    // Forced passes are left out because they ignore the cap. A pass that deleted nothing is left
    // out too, as it would push the cap down to its minimum of 5. The measured time includes the
    // pauses between batches.
    if (rc == 0 && deleted > 0 && !force && TraceOn(25)) {
        const double tuned = DB_Log_TunedAgingCap(deleted, endTime - startTime,
                                                  tPrf_RuntimeConfigOptions::Instance().GetLogAgeingBatchSeconds());
        const uint32_t old = gLogAgingMaxRecords.load();
        const auto next = static_cast<uint32_t>(tuned);
        if (next == old) {
            Trace25("LOG AGING: batch size remains %u", old);
        } else {
            // Formatted here because Trace25 takes only unsigned numbers, while this line needs a
            // word and a double.
            char line[160];
            std::snprintf(line, sizeof line, "LOG AGING: %s batch size to %0.0f\n",
                          old < next ? "increased" : "decreased", tuned);
            Trace(25, kTag, line);
            gLogAgingMaxRecords = next;
        }
    }
    return rc;
}

// ---- Deleting by ids and by filter

int DB_Log_Delete_Multiple(const std::vector<uint32_t>& ids, uint16_t notify)
{
    static constexpr const char* kTag = "DB_Log_Delete_Multiple";
    Trace(3, kTag, "DB_Log_Delete_Multiple\n");
    // Returns before a connection is borrowed, and guarantees that `ids.front()` below has an
    // element.
    if (ids.empty()) return 0;
    std::vector<uint32_t> sequences;
    uint32_t rc = 0;
    auto con = Manager().GetConnection(kTag);
    {
        // The inner block destroys the command first and this setter second, both before the
        // notification goes out.
        StDBAutoCommitSetter transaction(con, false);
        SACommand cmd(con);
        try {
            // Collected before the rows change and handed to the notification afterwards. If this
            // throws, nothing has been deleted and the handler below returns the code.
            if (notify == kDB_NOTIFY) DB_Does_UI_Need_Rebuild(kDB_LOG_NOTIFY, sequences);
            (void)DeleteRecords(cmd, con, ids);
        } catch (...) {
            rc = FailureCode(kTag, con, &cmd);
            con->Rollback();
            DB_DebugLogLine(0, "DB_Log_Delete_Multiple:Error on delete: %lu  ", static_cast<unsigned long>(rc));
        }
    }
    if (rc == 0 && notify == kDB_NOTIFY) {
        (void)DB_Log_UpdateSequenceId();
        DB_Log_Notify_UI_Rebuild(kDB_LOG_NOTIFY, kDB_NotifyDelete, ids.front(), 0, 0, &sequences, 0, &ids);
    }
    return static_cast<int>(rc);
}

int DB_Log_DeleteLogEntriesMatching(const DB_LogFilters& filter)
{
    static constexpr const char* kTag = "DB_Log_DeleteLogEntriesMatching";
    auto con = Manager().GetConnection(kTag);
    std::vector<uint32_t> sequences;
    std::vector<uint32_t> ids;
    uint32_t rc = 0;
    try {
        DB_Does_UI_Need_Rebuild(kDB_LOG_NOTIFY, sequences);
    } catch (...) {
        return static_cast<int>(DB_CodeOfCurrentException());
    }
    // Start 0 and count 0 ask for every match. The search uses a second connection, and a record
    // logged after it is not in the list and so survives.
    rc = static_cast<uint32_t>(DB_Log_FindLogEntriesMatching(ids, kLog_Key_Unsorted, kDB_ASCENDING, 0, 0, filter));
    if (rc != 0 || ids.empty()) return static_cast<int>(rc);
    {
        // The records found, deleted by their ids: exactly the matching ones,
        // with their messages and meta data.
        StDBAutoCommitSetter transaction(con, false);
        SACommand cmd(con);
        try {
            (void)DeleteRecords(cmd, con, ids);
        } catch (...) {
            rc = FailureCode(kTag, con, &cmd);
            con->Rollback();
        }
    }
    if (rc == 0) {
        (void)DB_Log_UpdateSequenceId();
        DB_Log_Notify_UI_Rebuild(kDB_LOG_NOTIFY, kDB_NotifyDelete, ids.front(), 0, 0, &sequences, 0, &ids);
    }
    return static_cast<int>(rc);
}

// ---- Placeholder records

int DB_Log_CreateDummyRecords(uint32_t startTime, uint32_t count)
{
    static constexpr const char* kTag = "DB_Log_CreateDummyRecords";
    auto con = Manager().GetConnection(kTag);
    uint32_t rc = 0;
    std::vector<uint32_t> contacts;
    {
        SACommand cmd(con);
        try {
            cmd.setCommandText(gQueries.Get(kDB_ClientSelectIdKey).c_str());
            DB_ExecuteSQLCommand(cmd);
            while (cmd.isResultSet() && cmd.FetchNext())
                if (cmd.Field("deleted").asInt64() == 0) contacts.push_back(cmd.Field("id").asUInt32());
            cmd.Close();
        } catch (...) {
            return static_cast<int>(FailureCode(kTag, con, &cmd));
        }
    }
    // Keeps the random index valid: with an empty list its upper bound would be -1.
    if (contacts.empty()) contacts.push_back(0);

    StDBAutoCommitSetter transaction(con, false);
    uint32_t stamp = startTime;
    // Works in whole batches: a count of 1200 runs with `done` at 0, 500 and 1000 and writes 1500
    // records, and a count of 500 writes 1000.
    for (uint32_t done = 0; done <= count && rc == 0; done += kDummyBatch) {
        SACommand cmd(con);
        try {
            // `stamp` is not reset between batches, so the records run on one second apart: 1000
            // of them end at `startTime` - 999.
            for (uint32_t i = 0; i < kDummyBatch; ++i, --stamp) {
                const SADateTime when = DB_TimeStampToSADateTime(stamp);
                cmd.setCommandText(gQueries.Get(kDB_LogInsertEntryKey).c_str());
                // The id stays 0, which DB_Log_BindLPB binds as NULL, so the database assigns it.
                lpb record{};
                record.client_id =
                    contacts[static_cast<std::size_t>(RandomInRange(0, static_cast<int32_t>(contacts.size()) - 1))];
                record.error_code = static_cast<uint32_t>(RandomInRange(0, 2147483647));
                record.severity = static_cast<uint16_t>(RandomInRange(1, 3));
                record.entry_type = static_cast<uint16_t>(RandomInRange(0, 8));
                record.log_time = stamp;
                DB_Log_BindLPB(&record, cmd);
                DB_ExecuteSQLCommand(cmd);
                // Fetched before the command moves on, because the time stamp update, the message
                // text and the message row all need this id.
                const uint32_t id = Manager().GetLastInsertID(cmd);
                // The row's own time stamp is the record's time, not now.
                cmd.setCommandText(gQueries.Get(kDB_LogSetTimestampKey).c_str());
                cmd.Param("time_stamp").setAsDateTime() = when;
                cmd.Param("id").setAsUInt32(id);
                DB_ExecuteSQLCommand(cmd);
                char message[64];
                std::snprintf(message, sizeof message, "Log message for record id = %llu",
                              static_cast<unsigned long long>(id));
                cmd.setCommandText(gQueries.Get(kDB_LogMsgsInsertMsgKey).c_str());
                cmd.Param("id").setAsUInt32(id);
                cmd.Param("log_message").setAsString() = message;
                DB_ExecuteSQLCommand(cmd);
            }
            con->Commit();
        } catch (...) {
            rc = FailureCode(kTag, con, &cmd);
            // Drops the failed batch whole. `rc` then ends the loop, and batches committed earlier
            // stay.
            con->Rollback();
        }
        // Ends the loop once fewer than a full batch remains. For counts near the uint32_t limit
        // it also stops `done` from wrapping round to small values, where the loop condition would
        // hold again.
        if (count - std::min(count, done) < kDummyBatch) break;
    }
    return static_cast<int>(rc);
}
