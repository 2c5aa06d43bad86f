// The contact store's reach into table dVARDATA.
#include "contacts/client_vardata.h"

#include "contacts/client_internal.h"

#include <cstdlib>
#include <cstring>

namespace contacts {

namespace {

std::string TypeText(uint32_t type)
{
    return std::string{static_cast<char>(type >> 24), static_cast<char>(type >> 16), static_cast<char>(type >> 8),
                       static_cast<char>(type)};
}

uint32_t TypeCode(const std::string& text)
{
    uint32_t code = 0;
    for (size_t i = 0; i < 4; ++i)
        code = (code << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    return code;
}

void BindSet(SACommand& cmd, uint32_t id, uint32_t type, const void* data, uint32_t length, uint32_t backRef)
{
    cmd.setCommandText(gQueries.Get(kDB_ClientVarSetDataKey).c_str());
    DbManager::Instance().SetIDParam(cmd, id, "id");
    cmd.Param("back_ref").setAsUInt32(backRef);
    cmd.Param("datatype").setAsString() = SAString(TypeText(type));
    cmd.Param("data").setAsBytes() = SAString(data ? data : "", data ? length : 0);
}

}  // namespace

uint32_t VarSetData(uint32_t id, uint32_t type, const void* data, uint32_t length, uint32_t backRef)
{
    if (id == 0) return kDB_VarDataNotFound;
    return RunOnConnection("DB_Var_SetData", [&](SAConnection* con, SACommand& cmd) {
        BindSet(cmd, id, type, data, length, backRef);
        DB_ExecuteSQLCommand(cmd);
        con->Commit();
    });
}

uint32_t VarAdd(uint32_t backRef, uint32_t& newID)
{
    uint32_t id = 0;
    try {
        id = DbManager::Instance().NewRecordID(gQueries.Get(kDB_VarDataTableNameKey));
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
    if (id == 0) return kDB_UnhandledException;
    const uint32_t rc = VarSetData(id, kVarRootType, nullptr, 0, backRef);
    if (rc == 0) newID = id;
    return rc;
}

uint32_t VarDelete(uint32_t id)
{
    if (id == 0) return 0;
    return RunOnConnection("DB_Var_Delete", [&](SAConnection* con, SACommand& cmd) {
        cmd.setCommandText(gQueries.Get(kDB_ClientVarDeleteKey).c_str());
        DbManager::Instance().SetIDParam(cmd, id, "id");
        DB_ExecuteSQLCommand(cmd);
        if (cmd.RowsAffected() == 0) throw kDB_RecordNotFound;
        con->Commit();
    });
}

uint32_t VarRetrieve(uint32_t id, uint32_t type, void** data, uint32_t* length)
{
    *data = nullptr;
    *length = 0;
    return RunOnConnection("DB_Var_Retrieve", [&](SAConnection*, SACommand& cmd) {
        const bool found = RunSelect(cmd, gQueries.Get(kDB_ClientVarSelectKey), [&](SACommand& c) {
            DbManager::Instance().SetIDParam(c, id, "id");
            c.Param("datatype").setAsString() = SAString(TypeText(type));
        });
        if (!found) return;
        const std::string bytes = cmd.Field("data").asBytes().str();
        cmd.Close();
        if (bytes.empty()) return;
        void* block = std::malloc(bytes.size());
        if (!block) throw kDB_UnhandledException;
        std::memcpy(block, bytes.data(), bytes.size());
        *data = block;
        *length = static_cast<uint32_t>(bytes.size());
    });
}

uint32_t VarCopyData(uint32_t source, uint32_t target, uint32_t backRef)
{
    std::vector<std::pair<uint32_t, std::string>> rows;
    uint32_t rc = RunOnConnection("DB_Var_CopyData", [&](SAConnection*, SACommand& cmd) {
        cmd.setCommandText(gQueries.Get(kDB_ClientVarSelectAllKey).c_str());
        DbManager::Instance().SetIDParam(cmd, source, "id");
        DB_ExecuteSQLCommand(cmd);
        while (cmd.isResultSet() && cmd.FetchNext())
            rows.emplace_back(TypeCode(cmd.Field("datatype").asString().str()), cmd.Field("data").asBytes().str());
        cmd.Close();
    });
    for (const auto& [type, bytes] : rows) {
        if (rc != 0) break;
        rc = VarSetData(target, type, bytes.data(), static_cast<uint32_t>(bytes.size()), backRef);
    }
    return rc;
}

uint32_t VarListBackRefs(uint32_t type, std::vector<uint32_t>& out)
{
    return RunOnConnection("DB_Var_ListBackRefsWithDataType", [&](SAConnection*, SACommand& cmd) {
        cmd.setCommandText(gQueries.Get(kDB_ClientVarListBackRefsKey).c_str());
        cmd.Param("datatype").setAsString() = SAString(TypeText(type));
        DB_ExecuteSQLCommand(cmd);
        while (cmd.isResultSet() && cmd.FetchNext())
            out.push_back(cmd.Field(1).asUInt32());
        cmd.Close();
    });
}

}  // namespace contacts
