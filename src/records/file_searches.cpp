// File records read by id lists and filters: narrowing of id lists, record
// reads in a chosen order, stored selections, searches, counts, positions and
// the bulk deletes.
//
// Statements are built from query texts and integers only (ids, statuses,
// priorities, offsets); every text value is bound.
#include "database/db_core.h"
#include "database/db_query_keys.h"
#include "records/file_queue.h"
#include "records/file_records.h"
#include "records/record_query_keys.h"
#include "records/records_common.h"
#include "runtime/debug_log.h"
#include "runtime/text_encodings.h"

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>

using records::Guarded;
using records::Trace;
using records::TraceId;
using records::WriteTransaction;

namespace {

const char* Direction(bool ascending)
{
    return ascending ? " ASC" : " DESC";
}

// The columns of a sort column text ("output_priority ASC, file_size" gives
// output_priority and file_size), for the sub-select form that renames them.
std::vector<std::string> SortColumns(const std::string& column)
{
    std::vector<std::string> out;
    std::istringstream in(column);
    std::string part;
    while (std::getline(in, part, ',')) {
        std::istringstream words(part);
        std::string name;
        words >> name;
        if (!name.empty()) out.push_back(name);
    }
    return out;
}

// The sort column of a search of dFILES alone: the path lives in dPATHS,
// which the searches do not read, so that key orders by file id only.
bool SearchColumn(uint16_t sortKey, std::string& column)
{
    if (sortKey == kFC_Key_Path) return false;
    return DB_Files_GetOrderByColumn(sortKey, column);
}

// Runs a statement on a fresh command of the connection and appends column 1
// of every row.
void AppendIds(SAConnection* con, SACommand& cmd, const std::string& text, DB_FileIDList& out)
{
    cmd.setCommandText(text.c_str());
    DB_ExecuteSQLCommand(cmd);
    while (cmd.isResultSet() && cmd.FetchNext())
        out.push_back(cmd.Field(1).asUInt32());
    cmd.Close();
    (void)con;
}

void StatusList(std::ostream& out, uint16_t start, uint16_t stop)
{
    if (start == stop) {
        out << gQueries.Get(kDB_WhereFileStatusEquals) << start << ' ';
        return;
    }
    out << gQueries.Get(kDB_WhereFileStatusIn);
    bool first = true;
    for (uint32_t s = start; s <= stop;) {
        if (!first) out << ',';
        out << s;
        first = false;
        const uint16_t next = DB_Files_NextFileStatus(static_cast<uint16_t>(s));
        if (next <= s) break;
        s = next;
    }
    out << " ) ";
}

// The status condition of an output view; false when the code is none.
bool OutputViewFilter(std::ostream& out, int32_t view)
{
    struct View {
        int32_t code;
        uint16_t start, stop;
        const char* extra;
    };
    static constexpr View kViews[] = {
        {1071, 400, 700, nullptr},
        {1072, 400, 600, nullptr},
        {1074, 400, 400, kDB_FilesOutputFilter_NoErrors},
        {1075, 400, 400, kDB_FilesOutputFilter_ShowErrors},
        {1076, 500, 500, nullptr},
        {1077, 600, 600, nullptr},
        {1078, 700, 700, nullptr},
    };
    for (const View& v : kViews) {
        if (v.code != view) continue;
        StatusList(out, v.start, v.stop);
        if (v.extra) out << " AND " << gQueries.Get(v.extra);
        return true;
    }
    return false;
}

void StatusOrView(std::ostream& out, const DB_FileFilters& f)
{
    if (!OutputViewFilter(out, f.output_view)) StatusList(out, f.file_status_start, f.file_status_stop);
}

// The priority and job conditions shared by the searches and the count.
void PriorityAndJob(std::ostream& out, int& n, const DB_FileFilters& f)
{
    if (f.max_output_priority != kDB_NoPriorityBound) {
        DB_AppendWhereOrAnd(out, n);
        out << gQueries.Get(kDB_WherePriorityLTE) << f.max_output_priority << ' ';
    }
    if (f.job_id != 0) {
        DB_AppendWhereOrAnd(out, n);
        out << gQueries.Get(kDB_WhereJobIDEqualsKey) << f.job_id << ' ';
    }
}

void Limit(std::ostream& out, uint64_t offset, uint64_t count)
{
    if (count != 0) out << " LIMIT " << offset << ',' << count;
}

// The all-contacts form: a sub-select whose columns carry the suffix 2.
std::string AllContactsSearch(uint16_t sortKey, int16_t direction, uint64_t offset, uint64_t count,
                              const std::function<void(std::ostream&, int&)>& conditions)
{
    std::string column;
    const std::vector<std::string> columns =
        SearchColumn(sortKey, column) ? SortColumns(column) : std::vector<std::string>();
    const char* dir = Direction(direction == 1);
    std::ostringstream text;
    text << "select df2.file_id2 from ( select file_id as file_id2";
    for (const std::string& c : columns)
        text << ", " << c << " as " << c << '2';
    text << " from dfiles ";
    int n = 0;
    conditions(text, n);
    text << " ) as df2 ORDER BY ";
    for (const std::string& c : columns)
        text << c << '2' << dir << ", ";
    text << "file_id2" << dir;
    Limit(text, offset, count);
    return text.str();
}

}  // namespace

// ---- Id lists ----------------------------------------------------------------------------

namespace {

int NarrowIdList(const char* tag, const char* conditionKey, uint32_t value, const DB_FileIDList& in, DB_FileIDList& out)
{
    if (in.empty()) return 0;  // nothing can match: no statement
    auto con = DbManager::Instance().GetConnection(tag);
    SACommand cmd(con);
    return Guarded(tag, con, &cmd, [&] {
        std::ostringstream text;
        text << gQueries.Get(kDB_FilesSelectIdKey) << " WHERE ";
        records::WriteInList(text, "file_id", in);
        text << "AND " << gQueries.Get(conditionKey) << ' ' << value;
        AppendIds(con, cmd, text.str(), out);
        return 0;
    });
}

}  // namespace

int DB_Files_FindFilesNotHavingStatusFromList(uint16_t status, const DB_FileIDList& in, DB_FileIDList& out)
{
    return NarrowIdList("DB_Files_FindFilesNotHavingStatusFromList", kDB_WhereFileStatusIsNotEquals, status, in, out);
}

int DB_Files_FindFilesHavingStatusFromList(uint16_t status, const DB_FileIDList& in, DB_FileIDList& out)
{
    return NarrowIdList("DB_Files_FindFilesHavingStatusFromList", kDB_WhereFileStatusEquals, status, in, out);
}

int DB_Files_FindFilesForClientFromList(uint32_t clientId, const DB_FileIDList& in, DB_FileIDList& out)
{
    return NarrowIdList("DB_Files_FindFilesForClientFromList", kDB_WhereClientIDEquals, clientId, in, out);
}

int DB_Files_GetClientsListFromFiles(const DB_FileIDList& in, DB_FileIDList& clients)
{
    if (in.empty()) return 0;
    auto con = DbManager::Instance().GetConnection("DB_Files_GetClientsListFromFiles");
    SACommand cmd(con);
    return Guarded("DB_Files_GetClientsListFromFiles", con, &cmd, [&] {
        std::ostringstream text;
        text << gQueries.Get(kDB_FilesSelectClientIDDistinct) << " WHERE ";
        records::WriteInList(text, "file_id", in);
        text << gQueries.Get(kDB_GroupByClientID);
        AppendIds(con, cmd, text.str(), clients);
        return 0;
    });
}

int DB_Files_GetClientsListFromFileStatus(uint16_t status, DB_FileIDList& clients)
{
    auto con = DbManager::Instance().GetConnection("DB_Files_GetClientsListFromFileStatus");
    SACommand cmd(con);
    return Guarded("DB_Files_GetClientsListFromFileStatus", con, &cmd, [&] {
        std::ostringstream text;
        text << gQueries.Get(kDB_FilesSelectClientIDDistinct) << " WHERE file_status=" << status << ' '
             << gQueries.Get(kDB_GroupByClientID);
        AppendIds(con, cmd, text.str(), clients);
        return 0;
    });
}

int DB_Files_IsFileInDatabase(const std::u16string& path, const std::u16string& name, uint32_t clientId,
                              uint16_t status, uint16_t inMailFolder, uint32_t groupFileId, bool* found)
{
    Trace("DB_Files_IsFileInDatabase");
    *found = false;
    auto con = DbManager::Instance().GetConnection("DB_Files_IsFileInDatabase");
    SACommand cmd(con);
    return Guarded("DB_Files_IsFileInDatabase", con, &cmd, [&] {
        std::string pathUtf8, nameUtf8;
        UTF16ToStandardUTF8(path, pathUtf8);
        UTF16ToStandardUTF8(name, nameUtf8);
        cmd.setCommandText(gQueries.Get(kDB_FilesFileExistsForClientWithPathNameStatusMailboxKey).c_str());
        cmd.Param("file_status").setAsUInt16() = status;
        cmd.Param("in_mail_folder").setAsUInt16() = inMailFolder;
        cmd.Param("client_id").setAsUInt32(clientId);
        cmd.Param("group_file_id").setAsUInt32(groupFileId);
        cmd.Param("path").setAsString() = SAString(pathUtf8);
        cmd.Param("name").setAsString() = SAString(nameUtf8);
        DB_ExecuteSQLCommand(cmd);
        *found = cmd.isResultSet() && cmd.FetchNext();
        return 0;
    });
}

bool DB_Files_GetOrderByColumn(int sortKey, std::string& column)
{
    column.clear();
    const char* key = nullptr;
    switch (sortKey) {
        case kFC_Key_Name:
            key = kDB_OrderNameKey;
            break;
        case kFC_Key_FileSize:
            key = kDB_OrderFileSizeKey;
            break;
        case kFC_Key_XmitDate:
            key = kDB_OrderXmitDateKey;
            break;
        case kFC_Key_OutputPriority:
            key = kDB_OrderOutputPriorityKey;
            break;
        case kFC_Key_SubmitDate:
            key = kDB_OrderSubmitDateKey;
            break;
        case kFC_Key_CreationDate:
            key = kDB_OrderCreationDateKey;
            break;
        case kFC_Key_ModificationDate:
            key = kDB_OrderModificationDateKey;
            break;
        case kFC_Key_NamePathHash:
            key = kDB_OrderNamePathHashKey;
            break;
        case kFC_Key_PrioritySize:
            key = kDB_OrderPrioritySizeKey;
            break;
        case kFC_Key_Timestamp:
            key = kDB_OrderTimestampKey;
            break;
        case kFC_Key_Path:
            key = kDB_OrderPathKey;
            break;
        default:
            return false;
    }
    column = gQueries.Get(key);
    return true;
}

int DB_Files_Retrieve_Multiple(const DB_FileIDList& ids, DB_FPBList& out, const char* selectionKey, uint16_t sortKey,
                               int16_t direction)
{
    if (ids.empty()) return 0;
    const char* key = selectionKey ? selectionKey : kDB_FilesSelectAllKey;
    auto con = DbManager::Instance().GetConnection("DB_Files_Retrieve_Multiple");
    SACommand cmd(con);
    return Guarded("DB_Files_Retrieve_Multiple", con, &cmd, [&] {
        std::string column;
        const bool hasColumn = DB_Files_GetOrderByColumn(sortKey, column);
        const std::string& select = gQueries.Get(key);
        std::ostringstream text;
        text << select << " WHERE ";
        records::WriteInList(text, "file_id", ids);
        if (select.find("path") != std::string::npos)
            text << gQueries.Get(kDB_FilesSelectAddPathAndRelPathEqualSameIDs);
        text << " ORDER BY ";
        if (hasColumn) text << column << Direction(direction == 1) << ", ";
        text << "file_id" << (direction != 0 ? " ASC" : " DESC");
        cmd.setCommandText(text.str().c_str());
        DB_ExecuteSQLCommand(cmd);
        out.reserve(out.size() + ids.size());
        const bool full = std::strcmp(key, kDB_FilesSelectAllKey) == 0;
        std::vector<uint8_t> plan;
        while (cmd.isResultSet() && cmd.FetchNext()) {
            out.emplace_back();
            if (!full) {
                DB_Files_ReadFPB(&out.back(), cmd, key);
                continue;
            }
            if (plan.empty()) plan = records::FullSelectionPlan(cmd);
            records::ReadFullSelection(&out.back(), cmd, plan, true);  // emplaced zeroed
        }
        cmd.Close();
        return 0;
    });
}

// ---- Stored selections -------------------------------------------------------------------

int DB_Files_NewSelect(int16_t index, int16_t direction, int16_t compare, int16_t* selection, fpb* block,
                       const char* selectionKey)
{
    auto con = DbManager::Instance().GetConnection("DB_Files_NewSelect");
    const char* key = selectionKey ? selectionKey : kDB_FilesSelectAllKey;
    auto cmd = std::make_unique<SACommand>(con.get());
    const int rc = Guarded("DB_Files_NewSelect", con, cmd.get(), [&] {
        if (index != kDB_FILES_IDX_CLIENT_STAT) throw CVDException("Invalid index", kDB_ParamErr);
        if (direction != 1 || (compare != 0 && compare != 2))
            throw CVDException("Invalid compare/direction for index kDB_FILES_IDX_CLIENT_STAT", kDB_ParamErr);
        const std::string& select = gQueries.Get(key);
        std::string text =
            select + " " + gQueries.Get(compare == 0 ? kDB_WhereCIDStatEqualsKey : kDB_WhereCIDStatGTEKey);
        if (select.find("path") != std::string::npos)
            text += " " + gQueries.Get(kDB_FilesSelectAddPathAndRelPathEqualSameIDs);
        text += " " + gQueries.Get(kDB_OrderClientStatAscendingKey);
        cmd->setCommandText(text.c_str());
        cmd->Param("client_id").setAsUInt32(block->client_id);
        cmd->Param("file_status").setAsUInt16() = block->file_status;
        DB_ExecuteSQLCommand(*cmd);
        int result = 0;
        if (cmd->isResultSet() && cmd->FetchNext())
            DB_Files_ReadFPB(block, *cmd, key);
        else
            result = static_cast<int>(kDB_RecordNotFound);
        cmd->SetSelectionString(key);
        *selection = DbManager::Instance().StoreCommand(cmd.get());
        if (*selection >= 0) (void)cmd.release();
        return result;
    });
    if (rc != 0 && static_cast<uint32_t>(rc) != kDB_RecordNotFound) {
        debugLog_Format(kMODULE_DB, 0, "DB_Files_NewSelect:Error: \n", static_cast<uint32_t>(rc));
        if (*selection >= 0) delete DbManager::Instance().RemoveStoredCommand(*selection);
        *selection = -1;
    }
    return rc;
}

int DB_Files_NextSelect(int16_t, int16_t, int16_t* selection, fpb* block, const char* selectionKey)
{
    const char* key = selectionKey ? selectionKey : kDB_FilesSelectAllKey;
    SACommand* cmd = DbManager::Instance().GetStoredCommand(*selection);
    if (!cmd) return static_cast<int>(kDB_SelectionNotFound);
    const char* opened = cmd->GetSelectionString();
    if (!opened || std::strcmp(opened, key) != 0) return static_cast<int>(kDB_SelectionMismatch);
    const int rc = Guarded("DB_Files_NextSelect", cmd->Connection(), cmd, [&] {
        if (!cmd->FetchNext()) return static_cast<int>(kDB_RecordNotFound);
        DB_Files_ReadFPB(block, *cmd, key);
        return 0;
    });
    if (rc != 0 && static_cast<uint32_t>(rc) != kDB_RecordNotFound)
        debugLog_Format(kMODULE_DB, 0, "DB_Files_NextSelect:Error: \n", static_cast<uint32_t>(rc));
    return rc;
}

int DB_Files_FreeSelect(int16_t* selection)
{
    const uint32_t rc = DB_FreeSelect(*selection);
    *selection = -1;
    return static_cast<int>(rc);
}

// ---- Searches ------------------------------------------------------------------------------

uint16_t DB_Files_NextFileStatus(uint16_t status)
{
    switch (status) {
        case 50:
            return 100;
        case 200:
            return 300;
        case 400:
            return 450;
        case 450:
            return 500;
        case 500:
            return 600;
        case 600:
            return 700;
        case 700:
            return 65535;
        default:
            return 700;
    }
}

int DB_Files_FindFilesMatchingInternal(DB_FileIDList& ids, uint16_t sortKey, int16_t direction, uint64_t offset,
                                       uint64_t count, const DB_FileFilters& f, SAConnection* con)
{
    SACommand cmd(con);
    return Guarded("DB_Files_FindFilesMatchingInternal", con, &cmd, [&] {
        std::string statement;
        if (f.client_id != 0) {
            std::ostringstream text;
            text << gQueries.Get(kDB_FilesSelectIdKey);
            int n = 0;
            if (f.file_status_start != 0) {
                DB_AppendWhereOrAnd(text, n);
                StatusOrView(text, f);
            }
            DB_AppendWhereOrAnd(text, n);
            text << gQueries.Get(kDB_WhereClientIDEquals) << f.client_id << ' ';
            PriorityAndJob(text, n, f);
            text << "ORDER BY ";
            std::string column;
            if (SearchColumn(sortKey, column)) text << column << Direction(direction == 1) << ", ";
            text << "file_id" << (direction == 0 ? " DESC" : " ASC");
            Limit(text, offset, count);
            statement = text.str();
        } else {
            statement = AllContactsSearch(sortKey, direction, offset, count, [&](std::ostream& text, int& n) {
                if (f.file_status_start != 0) {
                    DB_AppendWhereOrAnd(text, n);
                    StatusOrView(text, f);
                }
                PriorityAndJob(text, n, f);
            });
        }
        AppendIds(con, cmd, statement, ids);
        return 0;
    });
}

int DB_Files_FindFilesMatching(DB_FileIDList& ids, uint16_t sortKey, int16_t direction, uint64_t offset, uint64_t count,
                               const DB_FileFilters& filters)
{
    auto con = DbManager::Instance().GetConnection("DB_Files_FindFilesMatching");
    return DB_Files_FindFilesMatchingInternal(ids, sortKey, direction, offset, count, filters, con);
}

int DB_Files_NumFilesMatching(uint32_t* count, const DB_FileFilters& f)
{
    *count = 0;
    auto con = DbManager::Instance().GetConnection("DB_Files_NumFilesMatching");
    SACommand cmd(con);
    return Guarded("DB_Files_NumFilesMatching", con, &cmd, [&] {
        std::ostringstream text;
        text << gQueries.Get(kDB_CountRecordsKey) << ' ' << gQueries.Get(kDB_FilesTableNameKey) << ' ';
        int n = 0;
        if (f.client_id != 0) {
            DB_AppendWhereOrAnd(text, n);
            text << gQueries.Get(kDB_WhereClientIDEquals) << f.client_id << ' ';
        }
        DB_AppendWhereOrAnd(text, n);
        StatusOrView(text, f);
        text << ' ';
        PriorityAndJob(text, n, f);
        cmd.setCommandText(text.str().c_str());
        DB_ExecuteSQLCommand(cmd);
        while (cmd.isResultSet() && cmd.FetchNext())
            *count += cmd.Field(1).asUInt32();
        return 0;
    });
}

int DB_Files_FindFileIDsByIndex(const std::vector<int32_t>& positions, uint16_t sortKey, int16_t direction,
                                const DB_FileFilters& filters, DB_FileIDList& ids)
{
    if (positions.size() < 2) return static_cast<int>(kDB_ParamErr);
    auto con = DbManager::Instance().GetConnection("DB_Files_FindFileIDsByIndex");
    return Guarded("DB_Files_FindFileIDsByIndex", con, nullptr, [&] {
        // One transaction holds the table still across the batches, so that
        // every position refers to one state of it.
        WriteTransaction tx(con);
        DB_FileIDList batch;
        const auto run = [&](uint64_t offset, uint64_t n) {
            batch.clear();
            ThrowIfError(static_cast<uint32_t>(
                DB_Files_FindFilesMatchingInternal(batch, sortKey, direction, offset, n, filters, con)));
            ids.insert(ids.end(), batch.begin(), batch.end());
            return batch.size();
        };
        const int32_t first = positions.front();
        if (positions.back() == first + static_cast<int32_t>(positions.size()) - 1) {
            uint64_t offset = static_cast<uint64_t>(std::max(first - 1, 0));
            uint64_t remaining = positions.size();
            while (remaining != 0) {
                const std::size_t got = run(offset, std::min<uint64_t>(remaining, 1000));
                if (got == 0) break;
                remaining -= std::min<uint64_t>(got, remaining);
                offset += got;
            }
        } else {
            std::size_t i = 0;
            while (i < positions.size()) {
                std::size_t n = 1;
                while (i + n < positions.size() && positions[i + n] == positions[i + n - 1] + 1)
                    ++n;
                (void)run(static_cast<uint64_t>(std::max(positions[i] - 1, 0)), n);
                i += n;
            }
        }
        tx.Commit();
        return 0;
    });
}

int DB_Files_FindFileByIndex(uint32_t position, fpb* block)
{
    TraceId("DB_Files_FindFileByIndex, index = %lu\n", position);
    if (position == 0) return static_cast<int>(kDB_RecordNotFound);
    DB_FileFilters all{};
    all.max_output_priority = kDB_NoPriorityBound;
    DB_FileIDList list;
    int rc = DB_Files_FindFilesMatching(list, kFC_Key_None, kDB_ASCENDING, position - 1, 1, all);
    if (rc != 0) return rc;
    if (list.empty()) return static_cast<int>(kDB_RecordNotFound);
    DB_Files_EmptyFPB(block);
    block->file_id = list.front();
    return DB_Files_Retrieve(block);
}

// ---- Counts -----------------------------------------------------------------------------------

int DB_Files_GetFileCountsForClient(uint32_t who, uint32_t* toSend, uint32_t* sent, uint32_t* processed,
                                    uint32_t* received)
{
    *toSend = *sent = *processed = *received = 0;
    auto con = DbManager::Instance().GetConnection("DB_Files_GetFileCountsForClient");
    SACommand cmd(con);
    return Guarded("DB_Files_GetFileCountsForClient", con, &cmd, [&] {
        // One grouped statement answers the four counts.
        std::ostringstream text;
        text << gQueries.Get(kDB_FilesSelectStatusAndCount) << " WHERE " << gQueries.Get(kDB_WherePriorityLTE)
             << 0xFFFFFFFEu << " AND " << gQueries.Get(kDB_WhereClientIDEquals) << who << " AND "
             << gQueries.Get(kDB_WhereFileStatusIn) << "100,200,300,400 ) " << gQueries.Get(kDB_GroupByFileStatus);
        cmd.setCommandText(text.str().c_str());
        DB_ExecuteSQLCommand(cmd);
        while (cmd.isResultSet() && cmd.FetchNext()) {
            const uint32_t n = cmd.Field(2).asUInt32();
            switch (cmd.Field(1).asUInt16()) {
                case 100:
                    *toSend = n;
                    break;
                case 200:
                    *sent = n;
                    break;
                case 300:
                    *processed = n;
                    break;
                case 400:
                    *received = n;
                    break;
                default:
                    break;
            }
        }
        return 0;
    });
}

int DB_Files_CountFilesForClients(const DB_FileIDList& clients, uint16_t status, uint32_t* count, bool allPriorities)
{
    Trace("DB_Files_CountFilesForClients");
    if (clients.empty()) return 0;
    auto con = DbManager::Instance().GetConnection("DB_Files_CountFilesForClients");
    SACommand cmd(con);
    const int rc = Guarded("DB_Files_CountFilesForClients", con, &cmd, [&] {
        std::ostringstream text;
        text << gQueries.Get(kDB_FilesCountCliStatMultipleKey);
        DB_WriteIDList(text, clients);
        text << ')';
        cmd.setCommandText(text.str().c_str());
        cmd.Param("file_status").setAsUInt16() = status;
        cmd.Param("output_priority").setAsUInt32(allPriorities ? 0xFFFFFFFFu : 0xFFFFFFFEu);
        DB_ExecuteSQLCommand(cmd);
        *count = cmd.isResultSet() && cmd.FetchNext() ? cmd.Field(1).asUInt32() : 0;
        return 0;
    });
    if (rc != 0) debugLog_Format(kMODULE_DB, 0, "DB_Files_CountFilesForClients:Error: \n", static_cast<uint32_t>(rc));
    return rc;
}

int DB_Files_CountFilesForClient(uint32_t who, uint16_t status, uint32_t* count, bool allPriorities)
{
    TraceId("DB_Files_CountFilesForClient, who = %ld\n", who);
    *count = 0;
    return DB_Files_CountFilesForClients(DB_FileIDList{who}, status, count, allPriorities);
}

int DB_Files_CountForwardFilesForClient(uint32_t, uint16_t, uint64_t* count, bool)
{
    *count = 0;
    return 0;
}

int DB_Files_CountFilesAllFilesForClient(uint32_t who, uint16_t status, uint32_t* count, bool allPriorities)
{
    const int rc = DB_Files_CountFilesForClient(who, status, count, allPriorities);
    if (rc != 0) return rc;
    uint64_t forwarded = 0;
    const int forwardRc = DB_Files_CountForwardFilesForClient(who, status, &forwarded, allPriorities);
    *count += static_cast<uint32_t>(forwarded);
    return forwardRc;
}

int DB_Files_CountFilesToSendToClient(uint32_t who, uint32_t* count)
{
    TraceId("DB_Files_CountFilesToSendToClient, who = %ld\n", who);
    return DB_Files_CountFilesAllFilesForClient(who, kFileStatusToSend, count, false);
}

int DB_Files_CountFilesInDrop(uint32_t who, uint32_t* count)
{
    TraceId("DB_Files_CountFilesInDrop, who = %ld\n", who);
    auto con = DbManager::Instance().GetConnection("DB_Files_CountFilesInDrop");
    SACommand cmd(con);
    const int rc = Guarded("DB_Files_CountFilesInDrop", con, &cmd, [&] {
        cmd.setCommandText(gQueries.Get(kDB_FilesCountDropKey).c_str());
        cmd.Param("client_id").setAsUInt32(who);
        DB_ExecuteSQLCommand(cmd);
        *count = cmd.isResultSet() && cmd.FetchNext() ? cmd.Field(1).asUInt32() : 0;
        return 0;
    });
    if (rc != 0) debugLog_Format(kMODULE_DB, 0, "DB_Files_CountFilesInDrop:Error: \n", static_cast<uint32_t>(rc));
    return rc;
}

namespace {

int CountRange(uint32_t who, uint16_t start, uint16_t stop, uint32_t* count)
{
    DB_FileFilters f{};
    f.client_id = who;
    f.file_status_start = start;
    f.file_status_stop = stop;
    f.max_output_priority = kDB_NoPriorityBound;
    return DB_Files_NumFilesMatching(count, f);
}

}  // namespace

int DB_Files_NumFilesWithStatus(uint16_t status, uint32_t* count)
{
    return CountRange(0, status, status, count);
}
int DB_Files_NumReceivedFilesForClient(uint32_t who, uint32_t* count)
{
    return CountRange(who, 400, 700, count);
}
int DB_Files_NumReceivedFiles(uint32_t* count)
{
    return CountRange(0, 400, 700, count);
}
int DB_Files_NumFilesForClient(uint32_t who, uint32_t* count)
{
    return CountRange(who, 100, 700, count);
}

// ---- Bulk deletes --------------------------------------------------------------------------

void records::DeleteFileRecords(SACommand& cmd, const std::vector<uint32_t>& ids)
{
    std::ostringstream paths;
    paths << gQueries.Get(kDB_PathsDeleteOfFilesInKey);
    DB_WriteIDList(paths, ids);
    paths << gQueries.Get(kDB_PathsDeleteOfFilesUnionKey);
    DB_WriteIDList(paths, ids);
    paths << "))";
    cmd.setCommandText(paths.str().c_str());
    DB_ExecuteSQLCommand(cmd);
    std::ostringstream rows;
    rows << gQueries.Get(kDB_FilesDeleteEntryNoPathsKey) << " WHERE ";
    records::WriteInList(rows, "file_id", ids);
    cmd.setCommandText(rows.str().c_str());
    DB_ExecuteSQLCommand(cmd);
}

int DB_Files_Delete_Multiple(const DB_FileIDList& ids)
{
    if (ids.empty()) return 0;
    auto con = DbManager::Instance().GetConnection("DB_Files_Delete_Multiple");
    SACommand cmd(con);
    return Guarded("DB_Files_Delete_Multiple", con, &cmd, [&] {
        WriteTransaction tx(con);
        records::DeleteFileRecords(cmd, ids);
        tx.Commit();
        return 0;
    });
}

int DB_Files_DeleteFilesMatching(const DB_FileFilters& filters)
{
    auto con = DbManager::Instance().GetConnection("DB_Files_DeleteFilesMatching");
    notify_data data{};
    std::vector<uint32_t> ts;
    DB_FileIDList found;
    SACommand cmd(con);
    int rc = Guarded("DB_Files_DeleteFilesMatching", con, &cmd, [&] {
        DB_Does_UI_Need_Rebuild(kDB_FILES_NOTIFY, ts);
        // The records are deleted by the ids found, so that what is deleted
        // is exactly what the notification names.
        ThrowIfError(static_cast<uint32_t>(
            DB_Files_FindFilesMatchingInternal(found, kFC_Key_None, kDB_ASCENDING, 0, 0, filters, con)));
        if (found.empty()) return 0;
        WriteTransaction tx(con);
        records::DeleteFileRecords(cmd, found);
        tx.Commit();
        return 0;
    });
    if (rc != 0 || found.empty()) return rc;
    (void)DB_Files_UpdateSequenceId();
    DB_Files_Notify_UI_Rebuild(kDB_FILES_NOTIFY, 3, found.front(), &data, ts, FILES_DELETED | FILE_NOTIFY_REFCON,
                               &found, 0);
    return 0;
}

// ---- Selections by id list ---------------------------------------------------------------------

int DB_Files_FindOriginatingUserContactsFromFiles(const DB_FileIDList& ids,
                                                  std::map<uint32_t, std::set<uint32_t>>& contactFiles)
{
    auto con = DbManager::Instance().GetConnection("DB_Files_FindOriginatingUserContactsFromFiles");
    for (std::size_t start = 0; start < ids.size(); start += 500) {
        const DB_FileIDList batch(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                  ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + 500)));
        SACommand cmd(con);
        const int rc = Guarded("DB_Files_FindOriginatingUserContactsFromFiles", con, &cmd, [&] {
            std::ostringstream text;
            text << gQueries.Get(kDB_FilesFindOriginatingContactsFromFilesKey) << " and ";
            text << "file_id in(";
            DB_WriteIDList(text, batch);
            text << ')';
            cmd.setCommandText(text.str().c_str());
            DB_ExecuteSQLCommand(cmd);
            while (cmd.isResultSet() && cmd.FetchNext())
                contactFiles[cmd.Field("client_id").asUInt32()].insert(cmd.Field("file_id").asUInt32());
            return 0;
        });
        if (rc != 0) return rc;
    }
    return 0;
}

int DB_Files_FindForwardingMidpointFilesInList(const DB_FileIDList& ids, DB_FPBList& out)
{
    if (ids.empty()) return 0;
    auto con = DbManager::Instance().GetConnection("DB_Files_FindForwardingMidpointFilesInList");
    SACommand cmd(con);
    return Guarded("DB_Files_FindForwardingMidpointFilesInList", con, &cmd, [&] {
        std::ostringstream text;
        gQueries.GetJoined(text, kDB_FilesSelectAllKey, kDB_FilesSelectWhereBlank,
                           kDB_WhereAddFileIsForwardingMidpointKey, nullptr);
        text << " AND ";
        text << "file_id IN(";
        DB_WriteIDList(text, ids);
        text << ')';
        cmd.setCommandText(text.str().c_str());
        DB_ExecuteSQLCommand(cmd);
        fpb block;
        while (cmd.isResultSet() && cmd.FetchNext()) {
            DB_Files_ReadFPB(&block, cmd, kDB_FilesSelectAllKey);
            out.push_back(block);
        }
        return 0;
    });
}

bool DB_Files_MailboxFileIsInDatabaseForClientW(const std::u16string& path, const std::u16string& name, uint32_t who,
                                                uint16_t inMailFolder, fpb* block)
{
    DB_Files_EmptyFPB(block);
    auto con = DbManager::Instance().GetConnection("DB_Files_MailboxFileIsInDatabaseForClientW");
    SACommand cmd(con);
    bool found = false;
    const int rc = Guarded("DB_Files_MailboxFileIsInDatabaseForClientW", con, &cmd, [&] {
        std::string pathUtf8, nameUtf8;
        UTF16ToStandardUTF8(path, pathUtf8);
        UTF16ToStandardUTF8(name, nameUtf8);
        cmd.setCommandText(gQueries.Get(kDB_FilesIsFileWaitingToSendToClientKey).c_str());
        cmd.Param("file_status1").setAsUInt16() = kFileStatusNotReady;
        cmd.Param("file_status2").setAsUInt16() = kFileStatusToSend;
        cmd.Param("in_mail_folder").setAsUInt16() = inMailFolder;
        cmd.Param("client_id").setAsUInt32(who);
        cmd.Param("group_file_id").setAsUInt32(0);
        cmd.Param("path").setAsString() = SAString(pathUtf8);
        cmd.Param("name").setAsString() = SAString(nameUtf8);
        DB_ExecuteSQLCommand(cmd);
        if (cmd.isResultSet() && cmd.FetchNext()) {
            DB_Files_ReadFPB(block, cmd, kDB_FilesSelectAllKey);
            found = true;
        }
        return 0;
    });
    if (rc != 0) {
        std::string latin1;
        (void)UTF16ToLatin1(name, latin1);
        if (debugLog_IsEnabled(kMODULE_DB, 2))
            DB_DebugLogLine(2, "DB_Files_MailboxFileIsInDatabaseForClientW:Unknown Exception. (fileName: %s)\n",
                            latin1.c_str());
        return false;
    }
    return found;
}

int DB_Files_FindTransferFiles(DB_FileIDList& ids, const uint8_t transferId[16], uint16_t statusStart,
                               uint16_t statusStop)
{
    auto con = DbManager::Instance().GetConnection("DB_Files_FindTransferFiles");
    SACommand cmd(con);
    return Guarded("DB_Files_FindTransferFiles", con, &cmd, [&] {
        cmd.setCommandText(
            gQueries.Joined(kDB_FilesSelectIdKey, kDB_WhereTransferIDEquals, kDB_WhereFileStatusInRange).c_str());
        cmd.Param("transfer_id").setAsBytes() = SAString(transferId, 16);
        cmd.Param("file_status_start").setAsUInt16() = statusStart;
        cmd.Param("file_status_stop").setAsUInt16() = statusStop;
        DB_ExecuteSQLCommand(cmd);
        if (!cmd.isResultSet()) return static_cast<int>(kDB_RecordNotFound);
        while (cmd.FetchNext())
            ids.push_back(cmd.Field("file_id").asUInt32());
        return 0;
    });
}

// ---- Paths and limits -----------------------------------------------------------------------

int DB_Files_GetFullPathW(const fpb* block, std::u16string& path)
{
    TraceId("DB_Files_GetFullPathW, id = %ld\n", block->file_id);
    DB_Files_GetPathW(block, path);
    path += DB_FILES_NAMEW(block);
    return block->in_mail_folder != 0 ? kDB_FileInMailFolder : 0;
}

int DB_Files_GetMaxFileRecordsToRead(uint64_t* count)
{
    *count = 292;
    return 0;
}
