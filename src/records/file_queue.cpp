// The output queue (records with status 500, lowest priority first), the
// priorities of files to send, and the per-contact change notification.
//
// The queue operations renumber by id lists found first; each change of many
// rows runs in one transaction.
#include "database/db_core.h"
#include "records/file_queue.h"
#include "records/record_query_keys.h"
#include "records/records_common.h"
#include "runtime/debug_log.h"

#include <algorithm>
#include <sstream>

using records::Guarded;
using records::WriteTransaction;

using records::Trace;

namespace {

// The ids of the whole queue in the order of the sort key.
int QueueIds(DB_FileIDList& ids, uint16_t sortKey, uint16_t direction)
{
    // Start and stop are the same status, so the range covers exactly the records with status 500.
    // The priority bound is set explicitly because the filter starts out zeroed.
    DB_FileFilters queue{};
    queue.file_status_start = queue.file_status_stop = kFileStatusReceived500;
    queue.max_output_priority = kDB_NoPriorityBound;
    return DB_Files_FindFilesMatching(ids, sortKey, static_cast<int16_t>(direction), 0, 0, queue);
}

}  // namespace

// The result is cleared before the query, so an empty queue answers 0 with a return code of 0. The
// caller can't tell that from a queue whose highest priority is 0.
int DB_Files_GetHighestOutputPriority(uint32_t* highest)
{
    *highest = 0;
    auto con = DbManager::Instance().GetConnection("DB_Files_GetHighestOutputPriority");
    SACommand cmd(con);
    return Guarded("DB_Files_GetHighestOutputPriority", con, &cmd, [&] {
        cmd.setCommandText(gQueries.Get(kDB_FilesGetHighestOutputPriority).c_str());
        cmd.Param("file_status").setAsUInt16() = kFileStatusReceived500;
        DB_ExecuteSQLCommand(cmd);
        if (cmd.isResultSet() && cmd.FetchNext()) *highest = cmd.Field("output_priority").asUInt32();
        return 0;
    });
}

// Works in two steps: a small query finds the id, then DB_Files_Retrieve loads the full record.
// When no record has the status, the function returns 0 and the block stays as DB_Files_EmptyFPB
// left it, so success alone does not mean that a file was found.
int DB_Files_GetFileWithStatusAndLowestPriority(uint16_t status, fpb* block)
{
    DB_Files_EmptyFPB(block);
    uint32_t id = 0;
    {
        // The inner scope ends the command and the connection lease before DB_Files_Retrieve takes
        // a connection of its own.
        auto con = DbManager::Instance().GetConnection("DB_Files_GetFileWithStatusAndLowestPriority");
        SACommand cmd(con);
        const int rc = Guarded("DB_Files_GetFileWithStatusAndLowestPriority", con, &cmd, [&] {
            cmd.setCommandText(gQueries.Get(kDB_FilesGetLowestOutputPriority).c_str());
            cmd.Param("file_status").setAsUInt16() = status;
            DB_ExecuteSQLCommand(cmd);
            if (cmd.isResultSet() && cmd.FetchNext()) id = cmd.Field(1).asUInt32();
            return 0;
        });
        if (rc != 0) return rc;
    }
    // The id keeps its initial 0 when the query gave no row.
    if (id == 0) return 0;
    block->file_id = id;
    return DB_Files_Retrieve(block);
}

// Results are added to the map without clearing it, and emplace does not replace an existing key.
// If contacts 3 and 4 both have a file with priority 10 and the row of 3 is read first, the map
// holds 10 -> 3 and contact 4 is missing under that priority. Entries the caller brought along win
// in the same way.
int DB_Files_PrioritiesOfFilesForClients(const DB_FileIDList& clients, std::map<uint32_t, uint32_t>& priorities)
{
    Trace("DB_Files_PrioritiesOfFilesForClients\n");
    if (clients.empty()) return 0;
    auto con = DbManager::Instance().GetConnection("DB_Files_PrioritiesOfFilesForClients");
    SACommand cmd(con);
    return Guarded("DB_Files_PrioritiesOfFilesForClients", con, &cmd, [&] {
        std::ostringstream text;
        text << gQueries.Get(kDB_FilesPrioritiesOfFilesForClients) << " WHERE ";
        records::WriteInList(text, "client_id", clients);
        // The status value is written straight after the stored text, which therefore has to end
        // where a number can follow.
        text << " AND " << gQueries.Get(kDB_WhereFileStatusEquals) << kFileStatusToSend << ' ';
        cmd.setCommandText(text.str().c_str());
        DB_ExecuteSQLCommand(cmd);
        while (cmd.isResultSet() && cmd.FetchNext())
            priorities.emplace(cmd.Field("output_priority").asUInt32(), cmd.Field("client_id").asUInt32());
        return 0;
    });
}

int DB_Files_PrioritiesOfFilesForClient(uint32_t who, std::map<uint32_t, uint32_t>& priorities)
{
    Trace("DB_Files_PrioritiesOfFilesForClient\n");
    return DB_Files_PrioritiesOfFilesForClients(DB_FileIDList{who}, priorities);
}

// Gives all the listed records the same priority. The two statuses go into the notice alone; the
// statement receives just the priority and the ids, so a status change has to be written
// elsewhere.
int DB_Files_SetPriorityMultiple(const DB_FileIDList& ids, uint64_t priority, uint64_t dbHint, uint16_t oldStatus,
                                 uint16_t newStatus)
{
    Trace("DB_Files_SetPriorityMultiple\n");
    if (ids.empty()) return 0;
    notify_data data{};
    data.new_status = newStatus;
    data.old_status_valid = 1;
    data.old_status = oldStatus;
    data.priority = priority;
    std::vector<uint32_t> ts;
    auto con = DbManager::Instance().GetConnection("DB_Files_SetPriorityMultiple");
    SACommand cmd(con);
    const int rc = Guarded("DB_Files_SetPriorityMultiple", con, &cmd, [&] {
        // The timestamps are asked for before the update, inside the guarded body, so a failure
        // there returns before anything is written.
        DB_Does_UI_Need_Rebuild(kDB_FILES_NOTIFY, ts);
        std::ostringstream text;
        text << gQueries.Get(kDB_FilesUpdateOutputPriorityKey) << priority << " WHERE ";
        records::WriteInList(text, "file_id", ids);
        cmd.setCommandText(text.str().c_str());
        DB_ExecuteSQLCommand(cmd);
        con->Commit();
        return 0;
    });
    // No notice goes out unless the update was committed.
    if (rc != 0) return rc;
    return DB_Files_NotifyUIByClient(kDB_FILES_NOTIFY, 2, ids.front(), &data, ts, dbHint | FILE_NOTIFY_REFCON, ids);
}

// Moves the priorities of the records that are in the queue at the time of the call, not of a list
// given by the caller. An empty queue returns 0 without a statement or a notice.
int DB_Files_AdjustOutputQueueAfterFileRemoval(const DB_OutputQueueAdjustment& p)
{
    Trace("DB_Files_AdjustOutputQueueAfterFileRemoval\n");
    DB_FileIDList queue;
    int rc = QueueIds(queue, p.sortKey, p.direction);
    if (rc != 0 || queue.empty()) return rc;
    notify_data data{};
    data.new_status = p.newStatus;
    data.old_status_valid = 1;
    data.old_status = kFileStatusReceived500;
    std::vector<uint32_t> ts;
    auto con = DbManager::Instance().GetConnection("DB_Files_AdjustOutputQueueAfterFileRemoval");
    SACommand cmd(con);
    rc = Guarded("DB_Files_AdjustOutputQueueAfterFileRemoval", con, &cmd, [&] {
        DB_Does_UI_Need_Rebuild(kDB_FILES_NOTIFY, ts);
        // Every record of the list moves by the same delta, so the order of
        // the updates does not matter.
        std::ostringstream text;
        text << gQueries.Get(kDB_FilesUpdateQueueAfterProcessing) << " WHERE ";
        records::WriteInList(text, "file_id", queue);
        cmd.setCommandText(text.str().c_str());
        // The delta is a bound parameter, while the id list is part of the text. The parameter can
        // be set only after the text that names it.
        cmd.Param("delta").setAsUInt32(p.delta);
        DB_ExecuteSQLCommand(cmd);
        con->Commit();
        return 0;
    });
    if (rc != 0) return rc;
    return DB_Files_NotifyUIByClient(kDB_FILES_NOTIFY, 2, queue.front(), &data, ts,
                                     p.dbHint | FILE_OUTPUT_PRIORITY_CHANGED | FILE_NOTIFY_REFCON, queue);
}

// Takes up to count records from the head of the queue in the given order, sets their priority to
// 0, and then shifts the queue by the number really taken. The two steps commit separately, so a
// failure in the second leaves the first in place.
int DB_Files_RemoveFilesFromOutputQueue(uint32_t count, uint16_t newStatus, uint16_t sortKey, uint16_t direction,
                                        uint64_t dbHint)
{
    Trace("DB_Files_UpdateOutputQueueAfterPro\n");
    DB_FileIDList queue;
    int rc = QueueIds(queue, sortKey, direction);
    if (rc != 0) return rc;
    // A count above the queue's length is allowed: with 3 records queued and a count of 5, all 3
    // are taken.
    if (queue.size() > count) queue.resize(count);
    if (queue.empty()) return 0;
    rc = DB_Files_SetPriorityMultiple(queue, 0, dbHint | FILE_OUTPUT_PRIORITY_CHANGED | FILE_NOTIFY_REFCON,
                                      kFileStatusReceived500, newStatus);
    if (rc != 0) return rc;
    // The delta is the trimmed size and not count, so in the case of 3 queued and 5 asked for the
    // priorities move by 3.
    const DB_OutputQueueAdjustment adjust{static_cast<uint32_t>(queue.size()), newStatus, sortKey, direction,
                                          dbHint | FILE_NOTIFY_REFCON};
    return DB_Files_AdjustOutputQueueAfterFileRemoval(adjust);
}

// Processing one file is the adjustment with a delta of 1.
int DB_Files_UpdateOutputQueueAfterProcessing(uint16_t newStatus, uint16_t sortKey, uint16_t direction, uint64_t dbHint)
{
    return DB_Files_AdjustOutputQueueAfterFileRemoval({1, newStatus, sortKey, direction, dbHint});
}

// The sort key and direction decide which record gets which number. With a start of 10 and the
// queue 7, 4, 9 the priorities become 10 for 7, 11 for 4 and 12 for 9.
int DB_Files_ResetOutputPriorityOfQueuedFiles(uint64_t start, uint16_t sortKey, uint16_t direction, uint64_t dbHint)
{
    Trace("DB_Files_ResetOutputPriorityOfQueuedFiles");
    DB_FileIDList queue;
    int rc = QueueIds(queue, sortKey, direction);
    if (rc != 0 || queue.empty()) return rc;
    // The notice data keeps its zeros: no status changes here, and old_status_valid stays 0 to say
    // so.
    notify_data data{};
    std::vector<uint32_t> ts;
    auto con = DbManager::Instance().GetConnection("DB_Files_ResetOutputPriorityOfQueuedFiles");
    SACommand cmd(con);
    rc = Guarded("DB_Files_ResetOutputPriorityOfQueuedFiles", con, &cmd, [&] {
        DB_Does_UI_Need_Rebuild(kDB_FILES_NOTIFY, ts);
        // The queue in its order, numbered from start, in one transaction.
        WriteTransaction tx(con);
        // The statement text is set once and just its two parameters change from record to record.
        cmd.setCommandText(gQueries.Get(kDB_FilesSetOutputPriorityOfIDKey).c_str());
        uint64_t priority = start;
        for (const uint32_t id : queue) {
            cmd.Param("output_priority").setAsUInt32(static_cast<uint32_t>(priority++));
            cmd.Param("file_id").setAsUInt32(id);
            DB_ExecuteSQLCommand(cmd);
        }
        tx.Commit();
        return 0;
    });
    if (rc != 0) return rc;
    return DB_Files_NotifyUIByClient(kDB_FILES_NOTIFY, 2, queue.front(), &data, ts,
                                     dbHint | FILE_OUTPUT_PRIORITY_CHANGED | FILE_NOTIFY_REFCON, queue);
}

// Groups the blocks by contact and runs one transaction per contact. Within a contact,
// neighbouring blocks with the same status share one UPDATE, as the status is part of the
// statement text. Null pointers in the list are skipped.
int DB_Files_ChangeOutputAndStatusMultiple(const std::vector<fpb*>& recordList, const char* outputConfig,
                                           uint64_t dbHint)
{
    Trace("DB_Files_ChangeOutputAndStatusMultiple\n");
    std::map<uint32_t, std::vector<fpb*>> byContact;
    for (fpb* record : recordList)
        if (record) byContact[record->client_id].push_back(record);
    auto con = DbManager::Instance().GetConnection("DB_Files_ChangeOutputAndStatusMultiple");
    SACommand cmd(con);
    // A std::string can't be built from a null pointer, so null is replaced first.
    const std::string config = outputConfig ? outputConfig : "";
    for (auto& [contact, list] : byContact) {
        // This sorts pointers, so the order is that of the addresses and not of the file ids.
        // Blocks of one array come out in array order.
        std::sort(list.begin(), list.end());
        const int rc = Guarded("DB_Files_ChangeOutputAndStatusMultiple", con, &cmd, [&] {
            WriteTransaction tx(con);
            struct Run {
                uint16_t status;
                DB_FileIDList ids;
            };
            std::vector<Run> runs;
            // A new run starts whenever the status differs from that of the block before. Statuses
            // 50, 50, 100, 50 give three runs and so three statements, because the last 50 does
            // not join the first run.
            for (const fpb* record : list) {
                if (runs.empty() || runs.back().status != record->file_status)
                    runs.push_back({record->file_status, {}});
                runs.back().ids.push_back(record->file_id);
            }
            // The notes point into runs, so runs must not grow once this list is being filled.
            std::vector<std::pair<Run*, std::vector<uint32_t>>> notes;
            for (Run& run : runs) {
                std::ostringstream text;
                text << gQueries.Get(kDB_FilesUpdateOutputConfigKey) << " , file_status=" << run.status
                     << "  WHERE client_id=" << contact << " AND ";
                records::WriteInList(text, "file_id", run.ids);
                cmd.setCommandText(text.str().c_str());
                // The configuration is stored as UTF-8; DB_Files_GetServiceInfo turns it back into
                // Latin-1.
                cmd.Param("output_config").setAsString() =
                    SAString(records::Latin1ToUtf8(config.data(), config.size()));
                std::vector<uint32_t> ts;
                DB_Does_UI_Need_Rebuild(kDB_FILES_NOTIFY, ts);
                DB_ExecuteSQLCommand(cmd);
                notes.emplace_back(&run, std::move(ts));
            }
            tx.Commit();
            // Notices wait until the commit, since an UPDATE of a later run could still fail and
            // undo the earlier ones.
            for (auto& [run, ts] : notes) {
                notify_data data{};
                data.new_status = run->status;
                data.client_id = contact;
                (void)DB_Files_UpdateSequenceId();
                DB_Files_Notify_UI_Rebuild(kDB_FILES_NOTIFY, 2, run->ids.front(), &data, ts,
                                           dbHint | FILE_OUTPUT_CONFIG_CHANGED | FILE_NOTIFY_REFCON, &run->ids, 0);
            }
            return 0;
        });
        // The first failing contact ends the loop. Contacts handled before it stay committed and
        // have had their notices.
        if (rc != 0) return rc;
    }
    return 0;
}

// Splits the list by owner. If 7 and 9 belong to contact 3 and 8 to contact 4, contact 3 gets a
// notice with 7 and 9 and contact 4 one with 8. The first id and the timestamps of the caller are
// not read, because each contact needs its own.
int DB_Files_NotifyUIByClient(uint16_t category, uint16_t operation, uint32_t, notify_data* data,
                              const std::vector<uint32_t>&, uint64_t dbHint, const DB_FileIDList& ids)
{
    return Guarded("DB_Files_NotifyUIByClient", nullptr, nullptr, [&] {
        DB_FileIDList clients;
        ThrowIfError(static_cast<uint32_t>(DB_Files_GetClientsListFromFiles(ids, clients)));
        for (const uint32_t contact : clients) {
            DB_FileIDList mine;
            ThrowIfError(static_cast<uint32_t>(DB_Files_FindFilesForClientFromList(contact, ids, mine)));
            if (mine.empty()) continue;
            // The caller's data is reused for each notice and ends up with the last notified
            // contact in client_id.
            data->client_id = contact;
            std::vector<uint32_t> ts;
            DB_Does_UI_Need_Rebuild(category, ts);
            (void)DB_Files_UpdateSequenceId();
            DB_Files_Notify_UI_Rebuild(category, operation, mine.front(), data, ts, dbHint, &mine, 0);
        }
        return 0;
    });
}
