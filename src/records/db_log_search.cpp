// Counts and searches of the log: the number of records with or without a
// filter, the ids of a sorted and windowed view, the ids at given positions
// of it, and several records with their messages in one go.
//
// Values never enter statement texts: filters, windows and id lists are
// integers written as decimal digits, and the ORDER BY column comes from a
// fixed table of keys.
#include "records/db_log.h"

#include "database/db_core.h"
#include "database/db_manager.h"
#include "database/db_query_keys.h"
#include "records/log_internal.h"

#include <algorithm>
#include <cstdio>

using namespace recq;

namespace {

// " WHERE a=1 AND b=2" for the active fields of the filter, in the order
// client_id, severity, entry_type.
void AppendFilter(std::ostream& out, const DB_LogFilters& filter, int& conditions)
{
    // Each field has its own value for "not set": 0 here, 0xFFFF for severity, -1 for entry_type.
    // Client 7, severity 0xFFFF and entry_type 2 give a WHERE with the client condition for 7 and
    // an AND with the entry type condition for 3.
    if (filter.client_id != 0) {
        DB_Log_AppendWhereOrAnd(out, conditions);
        out << gQueries.Get(kDB_WhereClientIDEquals) << filter.client_id << ' ';
    }
    // Zero does not switch this condition off, so severity 0 can be searched for.
    if (filter.severity != 0xFFFF) {
        DB_Log_AppendWhereOrAnd(out, conditions);
        out << gQueries.Get(kDB_WhereSeverityEquals) << filter.severity << ' ';
    }
    if (filter.entry_type != -1) {
        DB_Log_AppendWhereOrAnd(out, conditions);
        // The column is compared with the filter's value plus one: filter value 0 looks for 1.
        // Code that builds such a condition elsewhere has to apply the same shift.
        out << gQueries.Get(kDB_WhereEntryTypeEquals) << (filter.entry_type + 1) << ' ';
    }
}

// The first column of the one row of a count, or nothing.
bool ReadCount(const char* tag, const std::string& text, uint32_t& count, uint32_t& rc)
{
    // The connection is fetched before the try block, so an exception from GetConnection leaves
    // this function and reaches the handlers of the calling count function instead of becoming rc
    // here.
    auto con = Manager().GetConnection(tag);
    SACommand cmd(con);
    try {
        cmd.setCommandText(text.c_str());
        DB_ExecuteSQLCommand(cmd);
        // A result without a row is no failure: rc becomes 0, count stays untouched and the answer
        // is false. Callers therefore check both the answer and rc.
        const bool found = cmd.isResultSet() && cmd.FetchNext();
        if (found) count = cmd.Field(1).asUInt32();
        cmd.Close();
        rc = 0;
        return found;
    } catch (...) {
        rc = FailureCode(tag, con, &cmd);
        return false;
    }
}

}  // namespace

// The counter belongs to one statement: it must start at 0 and be passed to each condition added
// to that statement. The first call writes WHERE and the later ones AND.
void DB_Log_AppendWhereOrAnd(std::ostream& out, int& conditions)
{
    out << (conditions == 0 ? " WHERE " : " AND ");
    ++conditions;
}

// False means that the view has no order, and column is then left unchanged. Unknown sort keys
// fall back to the id column, so a caller's number never reaches the statement text.
bool DB_Log_GetOrderByColumn(int16_t sortKey, std::string& column)
{
    const char* key = nullptr;
    switch (sortKey) {
        case kLog_Key_None:
        case kLog_Key_Unsorted:
            return false;
        case kLog_Key_Severity:
            key = kDB_OrderSeverityKey;
            break;
        case kLog_Key_EntryType:
            key = kDB_OrderEntryTypeKey;
            break;
        case kLog_Key_ClientID:
            key = kDB_OrderClientIDKey;
            break;
        case kLog_Key_TimeStamp:
            key = kDB_OrderTimestampKey;
            break;
        default:
            key = kDB_OrderIDKey;
            break;
    }
    column = gQueries.Get(key);
    return true;
}

// ---- Counts

int DB_Log_NumLogs(uint32_t* count)
{
    static constexpr const char* kTag = "DB_Log_NumLogs";
    if (!count) return static_cast<int>(kDB_ParamErr);
    uint32_t rc = 0;
    try {
        const std::string text = gQueries.Get(kDB_CountRecordsKey) + " " + gQueries.Get(kDB_LogTableNameKey);
        uint32_t found = 0;
        // The count is copied only when a row was read. Unlike DB_Log_NumLogsMatching, this
        // function does not set *count to 0 first, so after a failure the caller's old value is
        // still there.
        if (ReadCount(kTag, text, found, rc)) *count = found;
    } catch (const uint32_t& code) {
        // This one code travels on as an exception; other uint32_t codes become the return value.
        // Callers must be ready for both ways of reporting.
        if (code == kDB_NoConnections) throw;
        rc = code;
    } catch (...) {
        rc = DB_CodeOfCurrentException();
    }
    if (rc == 0 && TraceOn(12)) Trace(12, kTag, "num log entries: " + std::to_string(*count) + "\n");
    return static_cast<int>(rc);
}

int DB_Log_NumLogsMatching(uint32_t* count, const DB_LogFilters& filter)
{
    static constexpr const char* kTag = "DB_Log_NumLogsMatching";
    if (!count) return static_cast<int>(kDB_ParamErr);
    *count = 0;
    uint32_t rc = 0;
    try {
        std::ostringstream text;
        text << gQueries.Get(kDB_CountRecordsKey) << ' ' << gQueries.Get(kDB_LogTableNameKey) << ' ';
        int conditions = 0;
        AppendFilter(text, filter, conditions);
        // ReadCount fills a local, so *count holds either the 0 set above or a complete result.
        uint32_t found = 0;
        if (ReadCount(kTag, text.str(), found, rc)) *count = found;
    } catch (const uint32_t& code) {
        if (code == kDB_NoConnections) throw;
        rc = code;
    } catch (...) {
        rc = DB_CodeOfCurrentException();
    }
    if (rc == 0 && TraceOn(12)) Trace(12, kTag, "num log entries: " + std::to_string(*count) + "\n");
    return static_cast<int>(rc);
}

// ---- Searches

int DB_Log_FindLogEntriesMatching(std::vector<uint32_t>& ids, int16_t sortKey, uint16_t direction, uint32_t start,
                                  uint32_t count, const DB_LogFilters& filter)
{
    // Only fetches a connection and hands it on. Code that already holds one, such as
    // DB_Log_FindEntriesByIndex, calls the internal function directly and so keeps all its
    // searches on that connection.
    auto con = Manager().GetConnection("DB_Log_FindLogEntriesMatching");
    return DB_Log_FindLogEntriesMatchingInternal(ids, sortKey, direction, start, count, filter, con);
}

// Appends to ids without clearing it, which DB_Log_FindEntriesByIndex relies on to join several
// runs. Ids read before a failure stay in the list, so the result code has to be checked before
// they are used.
int DB_Log_FindLogEntriesMatchingInternal(std::vector<uint32_t>& ids, int16_t sortKey, uint16_t direction,
                                          uint32_t start, uint32_t count, const DB_LogFilters& filter,
                                          SAConnection* connection)
{
    static constexpr const char* kTag = "DB_Log_FindLogEntriesMatchingInternal";
    SACommand cmd(connection);
    try {
        std::ostringstream text;
        text << gQueries.Get(kDB_LogSelectIdFromLogKey) << ' ';
        int conditions = 0;
        AppendFilter(text, filter, conditions);
        std::string column;
        if (DB_Log_GetOrderByColumn(sortKey, column))
            text << " ORDER BY " << column << (direction == kDB_ASCENDING ? " ASC" : " DESC");
        // The start is a zero-based offset: start 10 and count 5 give rows 11 to 15 of the view. A
        // count of 0 means no window at all, and start is then ignored.
        if (count != 0) text << " LIMIT " << start << ',' << count;
        cmd.setCommandText(text.str().c_str());
        DB_ExecuteSQLCommand(cmd);
        while (cmd.isResultSet() && cmd.FetchNext())
            ids.push_back(cmd.Field(1).asUInt32());
        cmd.Close();
        return 0;
    } catch (...) {
        return static_cast<int>(FailureCode(kTag, connection, &cmd));
    }
}

int DB_Log_FindEntriesByIndex(const std::vector<uint32_t>& positions, int16_t sortKey, uint16_t direction,
                              const DB_LogFilters& filter, std::vector<uint32_t>& ids)
{
    static constexpr const char* kTag = "DB_Log_FindEntriesByIndex";
    // At least two positions are required; an empty list or a single position is refused as a
    // parameter error.
    if (positions.size() < 2) return static_cast<int>(kDB_ParamErr);
    // Positions start at 1.
    if (std::find(positions.begin(), positions.end(), 0u) != positions.end()) return static_cast<int>(kDB_ParamErr);
    // Upper limit of ids per search when the positions form one block: 60000 positions take
    // searches of 25000, 25000 and 10000.
    constexpr uint32_t kWindow = 25000;
    // All searches run on one connection. Other databases lock the tables
    // for reading meanwhile; SQLite needs no lock statement for this.
    auto con = Manager().GetConnection(kTag);
    int rc = 0;
    const std::size_t n = positions.size();
    // Only the two ends are compared, which proves a gapless block just when positions ascend
    // without duplicates; callers must pass them so. For 5, 6, 7, 8 the test is 8 == 5 + 4 - 1.
    if (positions.back() == positions.front() + n - 1) {
        uint64_t offset = positions.front() - 1;
        uint64_t remaining = n;
        while (rc == 0 && remaining > 0) {
            std::vector<uint32_t> found;
            const auto take = static_cast<uint32_t>(std::min<uint64_t>(remaining, kWindow));
            rc = DB_Log_FindLogEntriesMatchingInternal(found, sortKey, direction, static_cast<uint32_t>(offset), take,
                                                       filter, con);
            // An empty window means that the view ends before the last position. Without this exit
            // remaining would not shrink and the loop would not end. The result is still 0, so
            // fewer ids than positions can come back.
            if (rc != 0 || found.empty()) break;
            ids.insert(ids.end(), found.begin(), found.end());
            offset += found.size();
            remaining -= std::min<uint64_t>(remaining, found.size());
        }
    } else {
        // Positions with gaps are split into runs of neighbours, one search per run. For 3, 4, 5,
        // 9 the windows are offset 2 with count 3 and offset 8 with count 1, and the ids arrive in
        // the order of the positions.
        std::size_t i = 0;
        while (rc == 0 && i < n) {
            std::size_t j = i + 1;
            while (j < n && positions[j] == positions[j - 1] + 1)
                ++j;
            rc = DB_Log_FindLogEntriesMatchingInternal(ids, sortKey, direction, positions[i] - 1,
                                                       static_cast<uint32_t>(j - i), filter, con);
            i = j;
        }
    }
    return rc;
}

// ---- Multiple retrieve

int DB_Log_Retrieve_Multiple(const std::vector<uint32_t>& ids, std::vector<lpb>& blocks, const char* queryKey)
{
    static constexpr const char* kTag = "DB_Log_Retrieve_Multiple";
    // Nothing to look up counts as success and leaves blocks as it was.
    if (ids.empty()) return 0;
    const char* key = queryKey ? queryKey : kDB_LogSelectAllKey;
    auto con = Manager().GetConnection(kTag);
    SACommand cmd(con);
    try {
        std::ostringstream idText;
        WriteIds(idText, ids);
        // The records come back in id order, not in the order of the caller's list. The message
        // query below sorts the same way, and the matching loop depends on that.
        std::string text = gQueries.Get(key) + " WHERE dlog.id IN(" + idText.str() + ") ORDER BY ID";
        cmd.setCommandText(text.c_str());
        DB_ExecuteSQLCommand(cmd);
        // The caller's vector may already hold blocks; messages are matched only against those
        // added from this index on.
        const std::size_t first = blocks.size();
        while (cmd.isResultSet() && cmd.FetchNext()) {
            lpb block{};
            DB_Log_ReadLPB(&block, cmd, key);
            blocks.push_back(block);
        }
        cmd.Close();
        const std::string keyName = key;
        // Only these two selects are followed by a message query. Building a std::string makes the
        // test compare the key's characters, not its address.
        if (keyName != kDB_LogSelectAllKey && keyName != kDB_LogSelectForLogWindow) return 0;

        const std::string messages =
            gQueries.Get(kDB_LogMsgsSelectAllKey) + " WHERE id IN(" + idText.str() + ") ORDER BY ID";
        int runs = 0;
        std::size_t read = 0;
        // The message query runs a second time when the first run gave fewer rows than there are
        // ids. Each run starts its cursor at first again and sets the messages anew. A duplicate
        // id counts twice in ids.size() but gives one row, so such a list goes through both runs.
        while (runs < 2) {
            ++runs;
            read = 0;
            cmd.setCommandText(messages.c_str());
            DB_ExecuteSQLCommand(cmd);
            std::size_t cursor = first;
            while (cmd.isResultSet() && cmd.FetchNext()) {
                ++read;
                const uint32_t id = cmd.Field("id").asUInt32();
                // Merges two lists sorted by id in one sweep. With blocks 4, 7, 9 and messages 4,
                // 9, the second message moves the cursor past 7, whose block gets no message.
                while (cursor < blocks.size() && blocks[cursor].id != id)
                    ++cursor;
                if (cursor >= blocks.size()) continue;  // read on to the end; nothing more to match
                DB_Log_SetMessage(&blocks[cursor], cmd.Field("log_message").asString().str());
                ++cursor;
            }
            cmd.Close();
            if (read >= ids.size()) break;
        }
        // Missing messages are only traced. The function still answers 0, so a caller cannot tell
        // from the result that a block has no message.
        if (read < ids.size() && TraceOn(0)) {
            Trace(0, kTag,
                  "[DB]: ** Failed to load log messages for entries with ids in (" + idText.str() + "), tried " +
                      std::to_string(runs) + " times");
        }
        return 0;
    } catch (...) {
        return static_cast<int>(FailureCode(kTag, con, &cmd));
    }
}
