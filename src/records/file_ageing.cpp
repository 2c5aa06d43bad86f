// Ageing of completed file records, and the garbage module whose periodic
// step purges the records marked deleted.
//
// A pass finds the ids of the oldest completed records and deletes exactly
// those ids (records, their path rows and their meta data) in one
// transaction; the notification names what was deleted.
#include "database/db_core.h"
#include "database/db_query_keys.h"
#include "records/file_queue.h"
#include "records/record_query_keys.h"
#include "records/records_common.h"
#include "platform/win32/utf.h"
#include "platform/win32/win32_files.h"
#include "records/file_records.h"
#include "runtime/cooperative_thread.h"
#include "runtime/debug_log.h"
#include "runtime/runtime_options.h"
#include "runtime/stopwatch.h"
#include "runtime/sys_logger.h"
#include "runtime/time_dates.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>

using records::Guarded;
using records::WriteTransaction;

namespace {

// Carries the ageing progress from one call to the next. rowsRemaining spares the next unforced
// call a count, and the two totals give the average speed from which batchSize is derived. There
// is no lock, so ageing calls must not overlap.
struct AgingState {
    uint32_t batchSize = 1000;
    uint32_t rowsRemaining = 0;
    uint64_t totalDeleted = 0;
    double totalMicros = 0.0;
};
AgingState gAging;
// Time of the last successful purge in local seconds; 0 means that none has happened since
// initialisation.
std::atomic<uint32_t> gGarbageLastPurge{0};

// Most records deleted in one transaction. A batch of 450 takes passes of 200, 200 and 50, which
// keeps each transaction short.
constexpr uint32_t kPassSize = 200;
constexpr uint32_t kSmallestBatch = 5;

// start and stop are bound as the status range of the statements; oldStatus is what the
// notifications report as the status before deletion.
struct Category {
    uint16_t start, stop, oldStatus;
};
// Category numbers other than 0, 1 and 2 select the whole range from 300 to 700.
Category CategoryOf(int32_t category)
{
    switch (category) {
        case 0:
            return {300, 300, 300};
        case 1:
            return {400, 700, 400};
        case 2:
            return {390, 390, 0};
        default:
            return {300, 700, 0};
    }
}

// The arguments are passed as double, so formats must use floating conversions such as %.0f, even
// for counts. A format with one conversion simply ignores b.
void AgingLog(const char* format, double a, double b = 0)
{
    if (!debugLog_IsEnabled(kMODULE_DB, 26)) return;
    char line[256];
    std::snprintf(line, sizeof line, format, a, b);
    CVDSysLogger::Write(7, "DB_Files_Delete_Completed_Entries", line, 0);
}

// The conditions of the completed entries: time stamp, contact, status range.
std::string CompletedConditions(const char* timeKey, uint32_t who)
{
    std::string text = gQueries.Get(timeKey);
    // A contact of 0 adds no condition and therefore no client_id parameter.
    // DB_Files_BindCompletedCategory applies the same test, so both must be given the same who.
    if (who != 0) text += " " + gQueries.Get(kDB_WhereAddClientIDEqualsKey);
    text += " " + gQueries.Get(kDB_WhereFileStatusInRange);
    return text;
}

}  // namespace

void DB_Files_BindCompletedCategory(SACommand& command, uint32_t who, int32_t category)
{
    const Category c = CategoryOf(category);
    command.Param("file_status_start").setAsUInt16() = c.start;
    command.Param("file_status_stop").setAsUInt16() = c.stop;
    if (who != 0) command.Param("client_id").setAsUInt32(who);
}

int DB_Files_Num_Completed_Entries(uint32_t cutoff, uint32_t* count, uint32_t who, int32_t category)
{
    auto con = DbManager::Instance().GetConnection("DB_Files_Num_Completed_Entries");
    SACommand cmd(con);
    return Guarded("DB_Files_Num_Completed_Entries", con, &cmd, [&] {
        const std::string text = gQueries.Get(kDB_CountRecordsKey) + " " + gQueries.Get(kDB_FilesTableNameKey) + " " +
                                 CompletedConditions(kDB_WhereTimestampLTKey, who);
        cmd.setCommandText(text.c_str());
        DB_Files_BindCompletedCategory(cmd, who, category);
        cmd.Param("time_stamp").setAsDateTime() = DB_TimeStampToSADateTime(cutoff);
        DB_ExecuteSQLCommand(cmd);
        // Without a row *count keeps the caller's value, so callers set it beforehand.
        if (cmd.isResultSet() && cmd.FetchNext()) *count = cmd.Field(1).asUInt32();
        return 0;
    });
}

int DB_Files_Find_Completed_Entries(uint32_t cutoff, DB_FileIDList& ids, uint32_t count, uint32_t offset, uint32_t who,
                                    int32_t category)
{
    if (debugLog_IsEnabled(kMODULE_DB, 2)) DB_DebugLogLine(2, "DB_Files_Find_Completed_Entries");
    auto con = DbManager::Instance().GetConnection("DB_Files_Find_Completed_Entries");
    SACommand cmd(con);
    return Guarded("DB_Files_Find_Completed_Entries", con, &cmd, [&] {
        std::ostringstream text;
        // The oldest records come first, and file_id settles equal time stamps, so a limited
        // search picks the same records each time.
        text << gQueries.Get(kDB_FilesSelectIdKey) << ' ' << CompletedConditions(kDB_WhereTimestampLTEKey, who)
             << " ORDER BY time_stamp asc, file_id asc ";
        // A count of 200 gives LIMIT 200, and with offset 10 LIMIT 10,200. With count 0 the offset
        // is ignored and all matches are returned.
        if (count != 0) {
            text << " LIMIT ";
            if (offset != 0) text << offset << ',';
            text << count;
        }
        cmd.setCommandText(text.str().c_str());
        DB_Files_BindCompletedCategory(cmd, who, category);
        cmd.Param("time_stamp").setAsDateTime() = DB_TimeStampToSADateTime(cutoff);
        DB_ExecuteSQLCommand(cmd);
        while (cmd.isResultSet() && cmd.FetchNext())
            ids.push_back(cmd.Field(1).asUInt32());
        return 0;
    });
}

int DB_Files_Delete_Completed_Entries(uint32_t cutoff, int16_t notify, bool force, uint32_t who, int32_t category)
{
    if (debugLog_IsEnabled(kMODULE_DB, 2)) DB_DebugLogLine(2, "DB_Files_Delete_Completed_Entries");
    notify_data data{};
    data.new_status = kFileStatusDeleted;
    data.old_status_valid = 1;
    data.old_status = CategoryOf(category).oldStatus;

    // A rest left by an earlier call is used in place of a new count. Only when there is none, or
    // when force is set, are the records counted again.
    uint32_t available = gAging.rowsRemaining;
    if (available == 0 || force) {
        available = 0;
        const int rc = DB_Files_Num_Completed_Entries(cutoff, &available, who, category);
        if (rc != 0) return rc;
    }
    if (available == 0) return 0;
    uint32_t toPurge = available;
    // An unforced call deletes at most one batch and leaves the rest to later calls; a forced one
    // takes everything that was counted.
    if (!force && available > gAging.batchSize) {
        AgingLog("FILES AGING: %.0f records to purge but reduced to max. of %.0f", available, gAging.batchSize);
        toPurge = gAging.batchSize;
    } else {
        AgingLog("FILES AGING: %.0f records to purge", toPurge);
    }

    auto con = DbManager::Instance().GetConnection("DB_Files_Delete_Completed_Entries");
    SACommand cmd(con);
    uint32_t deleted = 0;
    double micros = 0.0;
    Stopwatch timer(true);
    const int rc = Guarded("DB_Files_Delete_Completed_Entries", con, &cmd, [&] {
        // Each pass searches again from offset 0, because the records of the pass before are gone.
        // ThrowIfError turns a failed step into an exception, which ends the loop and reaches
        // Guarded.
        while (deleted < toPurge) {
            DB_FileIDList ids;
            ThrowIfError(static_cast<uint32_t>(DB_Files_Find_Completed_Entries(
                cutoff, ids, std::min(kPassSize, toPurge - deleted), 0, who, category)));
            // Fewer records can match now than were counted. Without this exit deleted would stop
            // growing and the loop would never end.
            if (ids.empty()) {
                AgingLog("FILES AGING: aborted due to lack of records [totalRowsToDelete=%.0f, new=%.0f]",
                         toPurge - deleted, 0);
                gAging.rowsRemaining = 0;
                break;
            }
            std::vector<uint32_t> ts;
            // The contacts of the records are read before they are deleted.
            std::map<uint32_t, DB_FileIDList> byContact;
            if (notify == kDB_NOTIFY) {
                DB_Does_UI_Need_Rebuild(kDB_FILES_NOTIFY, ts);
                // With a given contact, all ids belong to it and no lookup is needed. Otherwise
                // the ids are split by contact, so that each contact gets its own notification.
                if (who != 0) {
                    byContact[who] = ids;
                } else {
                    DB_FileIDList contacts;
                    ThrowIfError(static_cast<uint32_t>(DB_Files_GetClientsListFromFiles(ids, contacts)));
                    for (const uint32_t contact : contacts)
                        ThrowIfError(static_cast<uint32_t>(
                            DB_Files_FindFilesForClientFromList(contact, ids, byContact[contact])));
                }
            }
            timer.Start();
            {
                // The inner scope ends the transaction before the time is taken and before anyone
                // is notified. The meta data is deleted first, because its statement selects by
                // file ids and needs the file records still in place.
                WriteTransaction tx(con);
                std::ostringstream meta;
                meta << gQueries.Get(kDB_VarDataDeleteMultiplePart) << gQueries.Get(kDB_FilesSelectMetaDataIDKey);
                DB_WriteIDList(meta, ids);
                meta << "))";
                cmd.setCommandText(meta.str().c_str());
                DB_ExecuteSQLCommand(cmd);
                records::DeleteFileRecords(cmd, ids);
                tx.Commit();
            }
            const double before = timer.Accumulated();
            micros += timer.Stop() - before;  // only this pass's time
            // Counted after the commit, so a pass that fails does not enter the total, while the
            // passes committed before it stay counted.
            deleted += static_cast<uint32_t>(ids.size());
            AgingLog("FILES AGING: deleted %.0f/%.0f", deleted, toPurge);
            if (notify == kDB_NOTIFY) {
                (void)DB_Files_UpdateSequenceId();
                const uint64_t hint = FILES_DELETED | FILE_NOTIFY_REFCON | RECORD_PURGING_OPERATION;
                for (const auto& [contact, mine] : byContact) {
                    // The map gets an entry even for a contact whose list stayed empty, and
                    // front() below needs at least one id.
                    if (mine.empty()) continue;
                    data.client_id = contact;
                    DB_Files_Notify_UI_Rebuild(kDB_FILES_NOTIFY, 3, mine.front(), &data, ts, hint, &mine, 0);
                }
            }
            // Lets other threads run between passes, while no transaction of this function is
            // open.
            CooperativeThread::YieldToAnyThread(1);
        }
        return 0;
    });
    // Runs even when a later pass failed, using what was committed. Forced calls change neither
    // the average nor the batch size.
    if (deleted != 0 && !force) {
        gAging.totalDeleted += deleted;
        gAging.totalMicros += micros;
        const double budget = static_cast<double>(tPrf_RuntimeConfigOptions::Instance().GetFilesAgeingBatchSeconds());
        // Scales the average speed to the time budget. With 2000 records deleted in 4000000
        // microseconds and a budget of 3 seconds, the next batch is 2000 * 3000000 / 4000000 =
        // 1500.
        double size = gAging.totalMicros > 0
                          ? static_cast<double>(gAging.totalDeleted) * (budget * 1000000.0) / gAging.totalMicros
                          : gAging.batchSize;
        // The lower limit keeps a slow database from bringing the batch down to 0, which would
        // stop ageing. The upper limit keeps the value within uint32_t for the cast below.
        if (size < kSmallestBatch) size = kSmallestBatch;
        if (size > 1e9) size = 1e9;
        const uint32_t newSize = static_cast<uint32_t>(size);
        if (newSize == gAging.batchSize)
            AgingLog("FILES AGING: batch size remains %.0f", gAging.batchSize);
        else
            AgingLog(newSize > gAging.batchSize ? "FILES AGING: increased batch size to %.0f"
                                                : "FILES AGING: decreased batch size to %.0f",
                     newSize);
        gAging.batchSize = newSize;
        // With 2500 records available and 1000 deleted, 1500 remain, and the next unforced call
        // starts from that number without counting.
        gAging.rowsRemaining = available > deleted ? available - deleted : 0;
    }
    return rc;
}

DB_FilesAgingState DB_Files_GetAgingState()
{
    return {gAging.batchSize, gAging.rowsRemaining, gAging.totalDeleted, gAging.totalMicros};
}

void DB_Files_SetAgingState(const DB_FilesAgingState& state)
{
    // The braces fill the fields by position, so a change in the field order of AgingState must be
    // repeated here.
    gAging = {state.batchSize, state.rowsRemaining, state.totalDeleted, state.totalMicros};
}

// ---- Garbage module --------------------------------------------------------------------

int DB_Garbage_Initialize()
{
    // Makes the next DB_Garbage_Idle purge at once instead of waiting for the interval.
    gGarbageLastPurge = 0;
    return 0;
}

namespace {

// The ids of the partial-file records of `who` (every contact for 0).
int PartialRecordIds(uint32_t who, DB_FileIDList& ids)
{
    // Both status bounds are the same, so only partly received records match.
    const DB_FileFilters filters{who, kFileStatusPartlyReceived, kFileStatusPartlyReceived, kDB_NoPriorityBound, 0, 0};
    return DB_Files_FindFilesMatching(ids, 0, 1, 0, 0, filters);
}

// Deletes each record of `ids` that `stale` picks.
template <typename Stale>
int DeleteRecordsWhere(const DB_FileIDList& ids, Stale stale)
{
    for (const uint32_t id : ids) {
        fpb record;
        (void)DB_Files_EmptyFPB(&record);
        record.file_id = id;
        // A record that cannot be read is skipped, not treated as an error. It may have gone since
        // the ids were collected.
        if (DB_Files_Retrieve(&record) != 0 || !stale(record)) continue;
        // A record that is already gone counts as deleted. Any other failure ends the loop, and
        // the remaining ids are left for a later call.
        if (const int rc = DB_Files_Delete_Record(id, true, kDB_NOTIFY); rc != 0 && rc != static_cast<int>(kDB_RecordNotFound))
            return rc;
    }
    return 0;
}

}  // namespace

int DB_Files_ClearStaleRecords()
{
    auto con = DbManager::Instance().GetConnection("DB_Files_ClearStaleRecords");
    SACommand cmd(con);
    int rc = Guarded("DB_Files_ClearStaleRecords", con, &cmd, [&] {
        cmd.setCommandText(gQueries.Get(kDB_FilesMarkOrphanedKey).c_str());
        // This step only changes the status; the rows themselves stay until the garbage module
        // purges records marked deleted.
        cmd.Param("new_status").setAsUInt16() = kFileStatusDeleted;
        cmd.Param("file_status").setAsUInt16() = kFileStatusToSend;
        DB_ExecuteSQLCommand(cmd);
        return 0;
    });
    if (rc != 0) return rc;
    DB_FileIDList ids;
    // Finding no partial records is a normal outcome and is reported as success.
    if ((rc = PartialRecordIds(0, ids)) != 0) return static_cast<uint32_t>(rc) == kDB_RecordNotFound ? 0 : rc;
    return DeleteRecordsWhere(ids, [](const fpb& record) {
        std::u16string path;
        std::string native;
        // If the path cannot be built or converted, the record is kept, because nothing shows that
        // its file is missing.
        if (DB_Files_GetFullPathW(&record, path) != 0 || !plat::Utf16ToUtf8(path, native)) return false;
        plat::FileInfo info;
        const plat::WinError error = plat::GetFileInfo(native, info, false);
        // Only a missing file or folder makes the record stale. Other errors, such as denied
        // access, leave it alone, since the file may still exist.
        return error == plat::ERROR_FILE_NOT_FOUND || error == plat::ERROR_PATH_NOT_FOUND;
    });
}

int DB_Files_DeletePartialRecords(uint32_t who, const std::u16string& path, const std::u16string& name)
{
    DB_FileIDList ids;
    if (const int rc = PartialRecordIds(who, ids); rc != 0)
        return static_cast<uint32_t>(rc) == kDB_RecordNotFound ? 0 : rc;
    return DeleteRecordsWhere(ids, [&](const fpb& record) {
        std::u16string storedPath, storedName;
        DB_Files_GetPathW(&record, storedPath);
        DB_Files_GetNameW(&record, storedName);
        // Both parts must match exactly, including upper and lower case.
        return storedPath == path && storedName == name;
    });
}

int DB_Garbage_Shutdown()
{
    return 0;
}

int DB_Garbage_Idle()
{
    const uint32_t now = GetLocalSeconds();
    // Purges are more than 600 seconds apart: after one at 1000, a call at 1600 does nothing and
    // one at 1601 purges. If the clock is set back, the unsigned difference becomes very large and
    // the purge runs at once.
    if (gGarbageLastPurge != 0 && static_cast<uint32_t>(now - gGarbageLastPurge) <= 600) return 0;
    const int rc = DB_Files_PurgeDeletedFiles();
    // A failed purge leaves the time stamp as it was, so the next idle call tries again without
    // waiting.
    if (rc != 0) return rc;
    // The clock is read again, so the interval counts from the end of the purge, however long it
    // took.
    gGarbageLastPurge = GetLocalSeconds();
    return 0;
}
