// The event log: one row per logged event in dLOG and its message text in
// dLOGMSGS under the same id, read and written through the log parameter
// block (lpb, runtime/file_record_services.h).
//
//   lpb entry{};
//   DB_Log_EmptyLPB(&entry);
//   entry.severity = 3;  entry.entry_type = 2;  entry.log_time = DB_GetCurrentTimeStamp();
//   std::strcpy(entry.log_message, "Connected.");
//   int rc = DB_Log_Add(&entry, kDB_NOTIFY, 0, false);   // entry.id is the new record's id
//
// Divisions: single records (db_log.cpp), counts and searches
// (db_log_search.cpp), bulk deletes and ageing (db_log_ageing.cpp).
//
// Contract shared by every operation:
// - The result is 0 or a module-1 error code: 0x10004 for a missing record,
//   the database manager's handler code for an SQL failure (0x10025 on
//   SQLite), 0x10032 for a missing query text, 0x10025 for any other failure.
//   A failure never notifies.
// - Each call borrows its own pooled connection and gives it back before it
//   returns. When the pool lends none, the code 0x10030 is thrown (as a bare
//   uint32_t) before the operation's own handling, as every record module of
//   the database layer does.
// - No state of the module's own: calls from several threads do not share a
//   statement. Notifications are handed to the database layer on the
//   writer's thread.
// - Time stamps are seconds since 1 January 1904, local time. The database
//   writes dLOG.time_stamp itself, in local time as well.
// - The message field holds at most 1023 bytes and a terminator; a longer
//   stored text is cut at a UTF-8 character boundary when it is read back.
#pragma once

#include "records/file_records.h"
#include "runtime/file_record_services.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class SACommand;
class SAConnection;

// kDB_NOTIFY (the caller's flag that asks a writer for the sequence step and
// the change notification), kDB_ASCENDING, kDB_MaxNotifyIDs (the longest id
// list a notification carries) and MAX_ID_LIST_CAUSED_REBUILD are shared with
// the file records (records/file_records.h).

// Notification kinds.
inline constexpr uint16_t kDB_NotifyRebuild = 0;
inline constexpr uint16_t kDB_NotifyAdd = 1;
inline constexpr uint16_t kDB_NotifyEdit = 2;
inline constexpr uint16_t kDB_NotifyDelete = 3;

// Sort keys of the log searches; any other value orders by id.
enum : int16_t {
    kLog_Key_Severity = 0,
    kLog_Key_EntryType = 1,
    kLog_Key_ID = 2,
    kLog_Key_ClientID = 3,
    kLog_Key_None = 4,
    kLog_Key_TimeStamp = 5,
    kLog_Key_Unsorted = 32767,
};

// The selection of the filtered counts, searches and deletes.
struct DB_LogFilters {
    uint32_t client_id = 0;      // 0: any contact
    uint16_t severity = 0xFFFF;  // 0xFFFF: any severity
    int16_t entry_type = -1;     // -1: any kind; else 0 to 8
};

// Names of the query keys the readers recognise (DB_Log_ReadLPB, the
// retrieves); the texts live in the query files.
inline constexpr const char kDB_LogSelectAllKey[] = "kDB_LogSelectAllKey";
inline constexpr const char kDB_LogSelectForLogWindow[] = "kDB_LogSelectForLogWindow";
inline constexpr const char kDB_LogSelectClientKey[] = "kDB_LogSelectClientKey";
inline constexpr const char kDB_LogSelectSeverityKey[] = "kDB_LogSelectSeverityKey";
inline constexpr const char kDB_LogSelectTypeKey[] = "kDB_LogSelectTypeKey";

// ---- Single records (db_log.cpp)

// Start and end steps of the database layer; both answer 0.
[[nodiscard]] int DB_Log_Initialize();
[[nodiscard]] int DB_Log_Shutdown();
// The check hook of the add; accepts every block.
[[nodiscard]] int DB_Log_VerifyLPB(const lpb* block);
// Inserts the record (both rows in one transaction) and writes the new id into
// block->id. `extra` and `fatal` are the event logger's and are not used.
[[nodiscard]] int DB_Log_Add(lpb* block, uint16_t notify, uint16_t extra, bool fatal);
[[nodiscard]] int DB_Log_Add_Internal(lpb* block, uint16_t notify);
// Adds every block (each with its message, its notification and its step of
// the log's update sequence, as DB_Log_Add_Internal) in one transaction: all
// or, on a failure, none (no block keeps an id).
[[nodiscard]] int DB_Log_AddMultiple(std::vector<lpb>& blocks, uint16_t notify);
// Rewrites the record block->id (row and message) from the block and sets
// block->time_stamp to now. 0x10004 when there is no such record.
[[nodiscard]] int DB_Log_Edit(lpb* block, uint16_t notify);
// Deletes the record, its message and its meta data. 0x10004 when there is no
// such record; when the meta data cannot be deleted the record stays.
[[nodiscard]] int DB_Log_Delete(uint32_t id, uint16_t notify);
// Fills the block of block->id from its row and message. `queryKey` null means
// kDB_LogSelectAllKey; the key given must select every column. 0x10004 (block
// unchanged) when there is no row; a missing message row leaves the message
// field as the caller left it.
[[nodiscard]] int DB_Log_Retrieve(lpb* block, const char* queryKey);
// Merges the pairs into the record's meta data, creating it when the record
// has none.
[[nodiscard]] int DB_Log_AddMetaData(uint32_t id, const std::map<std::string, std::string>& pairs);
// Hands a change to the database layer; a list of more than 200 ids becomes
// REBUILD with id 0, no list and the hint MAX_ID_LIST_CAUSED_REBUILD.
void DB_Log_Notify_UI_Rebuild(uint16_t category, uint16_t kind, uint32_t id, uint32_t value1, uint32_t value2,
                              const std::vector<uint32_t>* sequences, uint64_t hints, const std::vector<uint32_t>* ids);
uint64_t DB_Log_GetCurSequenceId();
uint32_t DB_Log_UpdateSequenceId();
// Binds :id (NULL for 0), :error_code, :severity, :entry_type (+1),
// :log_time, :client_id, :meta_data_id and :file_id; not the message.
void DB_Log_BindLPB(const lpb* block, SACommand& command);
// Reads the current row into the block by the name of the key that selected
// it; fields the key does not select keep their value.
void DB_Log_ReadLPB(lpb* block, SACommand& command, const char* queryKey);
// Copies a stored message into the block's field, cut at a character boundary.
void DB_Log_SetMessage(lpb* block, const std::string& text);

// ---- Counts and searches (db_log_search.cpp)

[[nodiscard]] int DB_Log_NumLogs(uint32_t* count);
// Sets *count to 0 first.
[[nodiscard]] int DB_Log_NumLogsMatching(uint32_t* count, const DB_LogFilters& filter);
// Appends the ids of the matching records in the chosen order, the window
// start..start+count-1 (count 0: all, start ignored).
[[nodiscard]] int DB_Log_FindLogEntriesMatching(std::vector<uint32_t>& ids, int16_t sortKey, uint16_t direction,
                                                uint32_t start, uint32_t count, const DB_LogFilters& filter);
[[nodiscard]] int DB_Log_FindLogEntriesMatchingInternal(std::vector<uint32_t>& ids, int16_t sortKey, uint16_t direction,
                                                        uint32_t start, uint32_t count, const DB_LogFilters& filter,
                                                        SAConnection* connection);
// The ids at the given 1-based, ascending positions of the sorted, filtered
// view. 0x10002 for fewer than two positions.
[[nodiscard]] int DB_Log_FindEntriesByIndex(const std::vector<uint32_t>& positions, int16_t sortKey, uint16_t direction,
                                            const DB_LogFilters& filter, std::vector<uint32_t>& ids);
// Appends one block per id found, in id order; messages are read for the
// full-row and the log-window keys.
[[nodiscard]] int DB_Log_Retrieve_Multiple(const std::vector<uint32_t>& ids, std::vector<lpb>& blocks,
                                           const char* queryKey);
// The ORDER BY column of a sort key; false when the key selects none.
bool DB_Log_GetOrderByColumn(int16_t sortKey, std::string& column);
// " WHERE " for the first condition, " AND " after; counts in `conditions`.
void DB_Log_AppendWhereOrAnd(std::ostream& out, int& conditions);

// ---- Bulk deletes and ageing (db_log_ageing.cpp)

// Deletes those records, their messages and their meta data in one
// transaction. An empty list does nothing.
[[nodiscard]] int DB_Log_Delete_Multiple(const std::vector<uint32_t>& ids, uint16_t notify);
// Deletes the records that match the filter, with their messages and meta
// data; always notifies.
[[nodiscard]] int DB_Log_DeleteLogEntriesMatching(const DB_LogFilters& filter);
// The number of records whose time_stamp is at or before the cut-off.
[[nodiscard]] int DB_Log_Num_Entries_Older_Than(uint32_t cutOff, uint32_t* count);
// Appends their ids; with a limit, the oldest first (time_stamp, then id).
[[nodiscard]] int DB_Log_Find_Entries_Older_Than(uint32_t cutOff, std::vector<uint32_t>& ids, uint32_t limit);
// The ageing pass: deletes the records at or before the cut-off, at most
// DB_Log_AgingMaxRecords() of them unless forced, in batches of at most 200,
// oldest first, each batch in a transaction of its own; the database is
// free between batches and the cooperative baton is given up for 1 ms.
[[nodiscard]] int DB_Log_Delete_Entries_Older_Than(uint32_t cutOff, uint16_t notify, bool force);
// Placeholder records for exercising the log views: 500 × (count / 500 + 1)
// records from the start time backwards, one second apart, spread over the
// contacts (contact 0 when there are none).
[[nodiscard]] int DB_Log_CreateDummyRecords(uint32_t startTime, uint32_t count);

// The cap of one unforced pass (1000 at start; tuned by a pass while debug
// mode 25 of the database module is on).
uint32_t DB_Log_AgingMaxRecords();
void DB_Log_SetAgingMaxRecords(uint32_t cap);  // for tests
// The tuning step of a pass: the new cap for `deleted` records in
// `elapsedMicros`, aiming at `secondsPerPass`; never below 5.
double DB_Log_TunedAgingCap(uint32_t deleted, uint64_t elapsedMicros, int32_t secondsPerPass);

// ---- Registration

// Sets the log slots of the record services table.
void FillLogRecordServices(FileRecordServices& services);
