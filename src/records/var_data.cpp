// Variable-length data records (table dVARDATA).
#include "records/var_data.h"

#include "database/db_core.h"
#include "database/db_query_keys.h"
#include "database/db_schema_keys.h"
#include "records/record_query_keys.h"
#include "records/records_common.h"
#include "runtime/debug_log.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

using records::Guarded;

namespace {

void TraceVar(const char* name)
{
    if (debugLog_IsEnabled(kMODULE_DB, 5)) DB_DebugLogLine(5, name);
}

// Copies the row's data field into a new C-heap block (null for no data).
void TakeData(SACommand& cmd, const char* column, void** outData, uint32_t* outLength)
{
    const SAString bytes = cmd.Field(column).asBytes();
    // Returning here leaves the outputs as the calling reader set them, null and 0, so there is
    // nothing to free.
    if (bytes.GetLength() == 0) return;
    void* block = std::malloc(bytes.GetLength());
    if (!block) ThrowIfError(kDB_UnhandledException);
    std::memcpy(block, bytes.GetBuffer(), bytes.GetLength());
    *outData = block;
    *outLength = static_cast<uint32_t>(bytes.GetLength());
}

}  // namespace

int DB_Var_EmptyDPB(dpb* block)
{
    TraceVar("DB_Var_EmptyDPB");
    if (block) *block = dpb{};
    return 0;
}

int DB_Var_Add(dpb* block, uint32_t backRef)
{
    TraceVar("DB_Var_Add");
    auto con = DbManager::Instance().GetConnection("DB_Var_Add");
    // The insert runs in DB_Var_SetData on a second pooled connection while this one is held, so
    // one call needs at least two. This function has no command of its own to pass.
    return Guarded("DB_Var_Add", con, nullptr, [&] {
        const uint32_t id = DbManager::Instance().NewRecordID(gQueries.Get(kDB_VarDataTableNameKey));
        // The id is stored before the root row is written, so block->id holds the new id even when
        // the insert fails.
        block->id = id;
        return DB_Var_SetData(id, dbTypeRoot, nullptr, 0, backRef);
    });
}

int DB_Var_SetData(uint32_t id, uint32_t dataType, const void* data, uint32_t length, uint32_t backRef)
{
    TraceVar("DB_Var_SetData");
    auto con = DbManager::Instance().GetConnection("DB_Var_SetData");
    SACommand cmd(con);
    const int rc = Guarded("DB_Var_SetData", con, &cmd, [&] {
        cmd.setCommandText(gQueries.Get(kDB_VarDataInsertEntryKey).c_str());
        DbManager::Instance().SetIDParam(cmd, id, "id");
        cmd.Param("back_ref").setAsUInt32(backRef);
        // Types are stored as their four-character text. The lookups convert with the same
        // function, so both sides must keep using it for a row to be found.
        cmd.Param("datatype").setAsString() = records::FourCharCodeText(dataType).c_str();
        // The length goes in explicitly, so zero bytes inside the data do not end it. Null data is
        // stored as empty bytes whatever length says; DB_Var_Add writes its root row that way.
        cmd.Param("data").setAsBytes() = SAString(data ? data : "", data ? length : 0);
        DB_ExecuteSQLCommand(cmd);
        con->Commit();
        return 0;
    });
    return rc;
}

int DB_Var_Retrieve(uint32_t id, uint32_t dataType, void** outData, uint32_t* outLength, uint32_t* outBackRef)
{
    TraceVar("DB_Var_Retrieve");
    *outData = nullptr;
    *outLength = 0;
    // Taking the connection can throw. The outputs are cleared before it, so even then the caller
    // sees null and 0.
    auto con = DbManager::Instance().GetConnection("DB_Var_Retrieve");
    SACommand cmd(con);
    char tag[64];
    std::snprintf(tag, sizeof tag, "DB_Var_Retrieve (id: %llu)", static_cast<unsigned long long>(id));
    return Guarded(tag, con, &cmd, [&] {
        cmd.setCommandText(gQueries.Joined(kDB_VarDataSelectAllKey, kDB_WhereDatatypeAndIdEqualsKey).c_str());
        DbManager::Instance().SetIDParam(cmd, id, "id");
        cmd.Param("datatype").setAsString() = records::FourCharCodeText(dataType).c_str();
        DB_ExecuteSQLCommand(cmd);
        // At most one row is read. Without a row the result is still 0 and outBackRef is not
        // written, so a caller that passes it must preset its variable.
        if (cmd.isResultSet() && cmd.FetchNext()) {
            TakeData(cmd, "data", outData, outLength);
            if (outBackRef) *outBackRef = cmd.Field("back_ref").asUInt32();
        }
        return 0;
    });
}

int DB_Var_RetrieveByBackRef(uint32_t backRef, uint32_t dataType, void** outData, uint32_t* outLength)
{
    *outData = nullptr;
    *outLength = 0;
    auto con = DbManager::Instance().GetConnection("DB_Var_RetrieveByBackRef");
    SACommand cmd(con);
    return Guarded("DB_Var_RetrieveByBackRef", con, &cmd, [&] {
        cmd.setCommandText(gQueries.Joined(kDB_VarDataSelectDataKey, kDB_WhereDatatypeAndBackRefEqualsKey).c_str());
        cmd.Param("back_ref").setAsUInt32(backRef);
        cmd.Param("datatype").setAsString() = records::FourCharCodeText(dataType).c_str();
        DB_ExecuteSQLCommand(cmd);
        // When several rows share the back reference and type, only the first one fetched is
        // returned.
        if (cmd.isResultSet() && cmd.FetchNext()) TakeData(cmd, "data", outData, outLength);
        return 0;
    });
}

int DB_Var_ListBackRefsWithDataType(uint32_t dataType, std::vector<uint32_t>& backRefs)
{
    auto con = DbManager::Instance().GetConnection("DB_Var_ListBackRefsWithDataType");
    SACommand cmd(con);
    return Guarded("DB_Var_ListBackRefsWithDataType", con, &cmd, [&] {
        cmd.setCommandText(gQueries.Joined(kDB_VarDataSelectBackRefKey, kDB_WhereDataTypeEqualsAndDataExists).c_str());
        cmd.Param("datatype").setAsString() = records::FourCharCodeText(dataType).c_str();
        DB_ExecuteSQLCommand(cmd);
        while (cmd.isResultSet() && cmd.FetchNext())
            backRefs.push_back(cmd.Field("back_ref").asUInt32());
        return 0;
    });
}

int DB_Var_CopyData(uint32_t source, uint32_t target, uint32_t backRef)
{
    TraceVar("DB_Var_CopyData");
    auto con = DbManager::Instance().GetConnection("DB_Var_CopyData");
    SACommand cmd(con);
    const int rc = Guarded("DB_Var_CopyData", con, &cmd, [&] {
        cmd.setCommandText(gQueries.Joined(kDB_VarDataSelectAllKey, kDB_WhereIdEqualsKey).c_str());
        cmd.Param("id").setAsUInt32(source);
        DB_ExecuteSQLCommand(cmd);
        // The rows of one id are few: read them all before writing, so that
        // no write waits on this open read.
        struct Row {
            uint32_t type;
            std::string data;
        };
        std::vector<Row> rows;
        while (cmd.isResultSet() && cmd.FetchNext())
            rows.push_back({records::FourCharCodeFromText(cmd.Field("datatype").asString().str()),
                            cmd.Field("data").asBytes().str()});
        // The read ends here. The writes below go through DB_Var_SetData, which takes its own
        // connection and commits each row, so the copy is not one transaction.
        cmd.Close();
        for (const Row& row : rows)
            ThrowIfError(static_cast<uint32_t>(
                DB_Var_SetData(target, row.type, row.data.data(), static_cast<uint32_t>(row.data.size()), backRef)));
        return 0;
    });
    // A row that could not be written ends the copy as an unexpected failure.
    return rc == 0 ? 0 : static_cast<int>(kDB_UnhandledException);
}

int DB_Var_Delete(uint32_t id)
{
    TraceVar("DB_Var_Delete");
    auto con = DbManager::Instance().GetConnection("DB_Var_Delete");
    SACommand cmd(con);
    const int rc = Guarded("DB_Var_Delete", con, &cmd, [&] {
        // The condition names only the id, so rows of every data type go, the root row included.
        cmd.setCommandText(gQueries.Joined(kDB_VarDataDeleteEntryKey, kDB_WhereIdEqualsKey).c_str());
        DbManager::Instance().SetIDParam(cmd, id, "id");
        DB_ExecuteSQLCommand(cmd);
        con->Commit();
        return 0;
    });
    if (rc != 0) debugLog_Format(kMODULE_DB, 0, "DB_Var_Delete:Error on delete: \n", static_cast<uint32_t>(rc));
    return rc;
}

int DB_Var_Delete_Multiple(const std::vector<uint32_t>& ids)
{
    TraceVar("DB_Var_Delete_Multiple");
    // Leaving early takes no connection and avoids an IN list without members, which is not valid
    // standard SQL.
    if (ids.empty()) return 0;
    auto con = DbManager::Instance().GetConnection("DB_Var_Delete_Multiple");
    SACommand cmd(con);
    return Guarded("DB_Var_Delete_Multiple", con, &cmd, [&] {
        std::ostringstream text;
        text << gQueries.Get(kDB_VarDataDeleteEntryKey) << ' ';
        text << "WHERE ";
        // The ids are written into the statement text as a list, so one statement and one commit
        // cover them all.
        records::WriteInList(text, "id", ids);
        cmd.setCommandText(text.str().c_str());
        DB_ExecuteSQLCommand(cmd);
        con->Commit();
        return 0;
    });
}

int DB_Var_RetrieveContactList(uint32_t id, uint32_t dataType, std::vector<std::string>& names)
{
    void* data = nullptr;
    uint32_t length = 0;
    const int rc = DB_Var_Retrieve(id, dataType, &data, &length);
    // A zero result with null data means a missing or empty item; names is then left as it was.
    if (rc != 0 || !data) return rc;
    const std::string text(static_cast<const char*>(data), length);
    std::free(data);
    std::size_t start = 0;
    // For ann, two line feeds and bob (8 bytes), the ends are 3, 4 and 8: ann is added, the empty
    // line at 4 is skipped, bob is added, and start becomes 9, past the size, which ends the loop.
    // The last line needs no line feed.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}

int DB_Var_RetrieveForwardSetting(uint32_t id, bool* enabled, std::string& text)
{
    // Set before the read, so a missing item or an error code reports the setting as off. The text
    // is not touched in those cases.
    if (enabled) *enabled = false;
    void* data = nullptr;
    uint32_t length = 0;
    const int rc = DB_Var_Retrieve(id, dbTypeForwardSetting, &data, &length);
    if (rc != 0 || !data) return rc;
    const std::string item(static_cast<const char*>(data), length);
    std::free(data);
    std::size_t i = 0;
    while (i < item.size() && std::isspace(static_cast<unsigned char>(item[i])))
        ++i;
    if (i < item.size()) {
        // Any character but 0 counts as on, and exactly one character is taken as the switch: a
        // space, then 1bob and a line feed gives on and the text bob.
        if (enabled) *enabled = item[i] != '0';
        ++i;
    }
    const std::size_t end = item.find('\n', i);
    // An item of nothing but white space leaves i at the size, where substr gives an empty string
    // rather than throwing.
    text = item.substr(std::min(i, item.size()), end == std::string::npos ? std::string::npos : end - i);
    return 0;
}
