// Client finders and selections.
#include "contacts/client_internal.h"
#include "contacts/client_vardata.h"
#include "contacts/contact_store.h"
#include "records/record_query_keys.h"
#include "runtime/debug_log.h"
#include "runtime/pascal_strings.h"
#include "runtime/text_encodings.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <memory>

using namespace contacts;

namespace {

// Caps how many names one IN list of DB_Client_FindClientIDsByName carries. 60 names run as three
// statements of 25, 25 and 10.
constexpr size_t kNamesPerStatement = 25;

// Appends column 1 of every row.
void AppendIds(SACommand& cmd, std::vector<uint32_t>& out)
{
    // Rows are added behind whatever out already holds, so a caller that needs a fresh list must
    // clear it first. The isResultSet test keeps FetchNext off a command that produced no rows to
    // read.
    while (cmd.isResultSet() && cmd.FetchNext())
        out.push_back(cmd.Field(1).asUInt32());
    // Closing here lets the looping callers put a new text on the same command straight after this
    // returns.
    cmd.Close();
}

// Any value other than kDB_ASCENDING sorts descending. The leading blank lets callers append the
// result directly to an order text.
std::string Direction(int16_t direction)
{
    return direction == kDB_ASCENDING ? " ASC" : " DESC";
}

}  // namespace

// Writes *out only on a match. A miss throws kDB_RecordNotFound, which RunOnConnection turns into
// the return code, so the caller must test that code before reading *out.
uint32_t DB_Client_FindClientByAuthentication(uint32_t auth, uint32_t stream, uint32_t* out)
{
    return RunOnConnection("DB_Client_FindClientByAuthentication", [&](SAConnection*, SACommand& cmd) {
        const std::string text = Joined(kDB_ClientSelectAuthIdsKey, kDB_WhereIsNotDeletedKey) + " AND " +
                                 gQueries.Get(kDB_WhereClientAuthIdsMatch);
        if (!RunSelect(cmd, text, [&](SACommand& c) {
                c.Param("auth_id").setAsUInt32(auth);
                c.Param("stream_number").setAsUInt32(stream);
            }))
            throw kDB_RecordNotFound;
        *out = cmd.Field("id").asUInt32();
        cmd.Close();
    });
}

// Unlike DB_Client_FindClientByAuthentication, a miss here is no error: the call returns 0 and
// leaves *out at 0. Callers have to check both the code and the id.
uint32_t DB_Client_FindClientByAuthenID(uint32_t auth, uint32_t* out)
{
    DB_DebugLogLine(1, "DB_Client_FindClientByAuthenID");
    *out = 0;
    return RunOnConnection("DB_Client_FindClientByAuthenID", [&](SAConnection*, SACommand& cmd) {
        const std::string text = Joined(kDB_ClientSelectAuthIdKey, kDB_WhereIsNotDeletedKey) + " AND " +
                                 gQueries.Get(kDB_WhereClientAuthIdEquals);
        if (RunSelect(cmd, text, [&](SACommand& c) { c.Param("auth_id").setAsUInt32(auth); }))
            *out = cmd.Field("id").asUInt32();
        cmd.Close();
    });
}

uint32_t DB_Client_FindClientIDByName(const char* name, uint32_t* out)
{
    DB_DebugLogLine(1, "DB_Client_FindClientByName");
    *out = 0;
    return RunOnConnection("DB_Client_FindClientIDByName", [&](SAConnection*, SACommand& cmd) {
        const std::string text = Joined(kDB_ClientSelectIdKey, kDB_WhereIsNotDeletedKey, kDB_WhereAddNameEquals);
        // The binder is kept in a variable because the select may run twice and has to bind its
        // parameter each time. A null name is searched as the empty string.
        auto bind = [&](SACommand& c) { c.Param("name").setAsString() = SAString(name ? name : ""); };
        // An empty first result runs the same select once more, and only a second empty result
        // reports kDB_RecordNotFound. When the first run finds a row, the short circuit skips the
        // second.
        if (!RunSelect(cmd, text, bind) && !RunSelect(cmd, text, bind)) throw kDB_RecordNotFound;
        *out = cmd.Field(1).asUInt32();
        cmd.Close();
    });
}

// Ids are appended in the order the database returns them, not in the order of names, and a name
// without a match simply adds nothing. The result can therefore not be paired with names by
// position, and a shorter list is not reported as an error.
uint32_t DB_Client_FindClientIDsByName(const std::vector<std::string>& names, std::vector<uint32_t>& out)
{
    if (names.empty()) return 0;
    return RunOnConnection("DB_Client_FindClientIDsByName", [&](SAConnection*, SACommand& cmd) {
        for (size_t first = 0; first < names.size(); first += kNamesPerStatement) {
            const size_t count = std::min(kNamesPerStatement, names.size() - first);
            std::string text = Joined(kDB_ClientSelectIdKey, kDB_WhereNameInKey);
            // Builds one placeholder per name, so three names give ":n0,:n1,:n2". Numbering
            // restarts at 0 in each batch, and the parenthesis opened by the key's text is closed
            // after the loop.
            for (size_t i = 0; i < count; ++i)
                text += (i ? ",:n" : ":n") + std::to_string(i);
            text += ") " + gQueries.Get(kDB_WhereAddIsNotDeletedKey);
            cmd.setCommandText(text.c_str());
            // The parameter names must match the placeholders built above, while the value is
            // offset by the batch start: in the second batch n0 takes names[25].
            for (size_t i = 0; i < count; ++i)
                cmd.Param(("n" + std::to_string(i)).c_str()).setAsString() = SAString(names[first + i]);
            DB_ExecuteSQLCommand(cmd);
            AppendIds(cmd, out);
        }
    });
}

// Works in two steps: a small select finds the id, then DB_Client_Retrieve fills the whole block
// from it. The block is emptied first, so a failed lookup leaves no data of an earlier client in
// it.
uint32_t DB_Client_FindClientByEmail(const char* email, cpb* out)
{
    (void)DB_Client_EmptyCPB(out);
    uint32_t id = 0;
    const uint32_t rc = RunOnConnection("DB_Client_FindClientByEmail", [&](SAConnection*, SACommand& cmd) {
        if (!RunSelect(cmd, Joined(kDB_ClientSelectIdKey, kDB_WhereIsNotDeletedKey, kDB_WhereEmailEqualsKey),
                       [&](SACommand& c) { c.Param("email").setAsString() = SAString(email ? email : ""); }))
            throw kDB_RecordNotFound;
        id = cmd.Field(1).asUInt32();
        cmd.Close();
    });
    if (rc != 0) return rc;
    // DB_Client_Retrieve takes the id to load from the block itself, so it must be set before the
    // call.
    out->mClientID = id;
    return DB_Client_Retrieve(out, false, kDB_ClientSelectAllKey);
}

// Walks the clients in id order through the selection functions until one has the name and access
// rights of entry type 'g'. Since each step reads into out, a failed search can leave the last
// client read there; only a return of 0 means out is the group. The cost grows with the number of
// clients.
uint32_t DB_Client_FindGroupByName(const char* name, cpb* out)
{
    DB_DebugLogLine(1, "DB_Client_FindGroupByName");
    (void)DB_Client_EmptyCPB(out);
    DBSelectionID sel;
    uint32_t rc = DB_Client_NewSelect(kDB_CLIENT_IDX_CLIENTID, kDB_ASCENDING, kDB_ALL, sel, out);
    while (rc == 0) {
        if (StrCaseCompare(out->mName, name ? name : "") == 0 &&
            DB_Client_EntryTypeFromAccessRights(out->mAccessRights) == 'g')
            break;
        rc = DB_Client_NextSelect(kDB_CLIENT_IDX_CLIENTID, kDB_ASCENDING, sel, out);
    }
    (void)DB_Client_FreeSelect(sel);
    // When the walk runs out of rows, rc is the kDB_RecordNotFound that ended the loop, and this
    // is what the caller gets. The result of freeing the selection does not replace it.
    return rc;
}

// Sort keys without a case of their own fall back to ordering by name, so the function returns
// true for every key and its callers discard the result.
bool DB_Client_OrderKeyForSortKey(uint16_t sortKey, std::string& out)
{
    const char* key = kDB_OrderNameKey;
    switch (sortKey) {
        case 5:
            key = kDB_OrderLastTimeKey;
            break;
        case 6:
            key = kDB_OrderLastErrorKey;
            break;
        case 7:
            key = kDB_OrderExpirationDateKey;
            break;
        case kCW_Key_ID:
            key = kDB_OrderIDKey;
            break;
        default:
            break;
    }
    out = gQueries.Get(key);
    return true;
}

uint32_t DB_Client_FindClientsMatchingInternal(std::vector<uint32_t>& out, uint16_t sortKey, int16_t direction,
                                               uint32_t offset, uint32_t limit, const void*, SAConnection* connection)
{
    try {
        // The command is declared outside the inner try so that it still exists when
        // HandleSaException receives its address. The outer try turns everything else thrown into
        // a code.
        SACommand cmd(connection);
        try {
            std::string order;
            (void)DB_Client_OrderKeyForSortKey(sortKey, order);
            std::string text =
                Joined(kDB_ClientSelectIdKey, kDB_WhereIsNotDeletedKey) + " ORDER BY " + order + Direction(direction);
            // The offset comes first, then the row count: offset 50 with limit 25 gives " LIMIT
            // 50,25". A limit of 0 drops the clause, and the offset then has no effect.
            if (limit != 0) text += " LIMIT " + std::to_string(offset) + "," + std::to_string(limit);
            text += ";";
            cmd.setCommandText(text.c_str());
            DB_ExecuteSQLCommand(cmd);
            AppendIds(cmd, out);
            return 0;
        } catch (const SAException& e) {
            return DbManager::Instance().HandleSaException("DB_Client_FindClientsMatching", e, connection, &cmd);
        }
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
}

uint32_t DB_Client_FindClientsMatching(std::vector<uint32_t>& out, uint16_t sortKey, int16_t direction, uint32_t offset,
                                       uint32_t limit, const void* filters)
{
    try {
        // Taking the connection can throw too, so it sits inside the try. The handle stays in
        // scope until the internal function, which only borrows the connection, has returned.
        auto con = DbManager::Instance().GetConnection("DB_Client_FindClientsMatching");
        return DB_Client_FindClientsMatchingInternal(out, sortKey, direction, offset, limit, filters, con);
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
}

// Returns ids above after in ascending order, at most limit of them, or all when limit is 0. With
// wrap set, an empty result starts over from the lowest id. For clients 3 and 17 and after = 40,
// the first pass finds nothing, the second asks for ids above 0 and returns both.
uint32_t DB_Client_FindNextClientByID(uint32_t after, std::vector<uint32_t>& out, const char* extraKey, bool wrap,
                                      uint32_t limit)
{
    // The clearing is needed for the loop below, which takes a non-empty out as its sign of
    // success.
    out.clear();
    return RunOnConnection("DB_Client_FindNextClientByID", [&](SAConnection*, SACommand& cmd) {
        for (;;) {
            std::string text = Joined(kDB_ClientSelectIdKey, kDB_WhereIsNotDeletedKey) + " AND " +
                               gQueries.Get(kDB_WhereIDGreaterThan) + std::to_string(after);
            if (extraKey) text += " AND " + gQueries.Get(extraKey);
            text += " ORDER BY id ASC ";
            if (limit != 0) text += "LIMIT " + std::to_string(limit);
            cmd.setCommandText(text.c_str());
            DB_ExecuteSQLCommand(cmd);
            AppendIds(cmd, out);
            if (!out.empty()) return;
            // Once after is 0 the whole range has been searched, so this test also keeps a
            // wrapping search from looping forever when nothing matches.
            if (!wrap || after == 0) throw kDB_RecordNotFound;
            after = 0;
        }
    });
}

uint32_t DB_Client_FindClientsWithVarDataType(uint32_t dataType, std::vector<uint32_t>& out)
{
    if (dataType != 0x74726772) return kDB_ParamErr;  // only 'trgr'
    return VarListBackRefs(dataType, out);
}

uint32_t DB_Client_FindForwardViaUsersForClients(const std::vector<uint32_t>& ids, std::vector<uint32_t>& out)
{
    out.clear();
    // An empty input is answered without a query, since the statement would otherwise carry an
    // empty id list.
    if (ids.empty()) return 0;
    const uint32_t rc = RunOnConnection("DB_Client_FindForwardViaUsersForClients", [&](SAConnection*, SACommand& cmd) {
        std::ostringstream text;
        text << gQueries.Get(kDB_ClientSelectForwardViaUsersForClients);
        // The ids go directly into the statement text, inside the parenthesis that the key's text
        // opens and the next line closes.
        DB_WriteIDList(text, ids);
        text << ")";
        cmd.setCommandText(text.str().c_str());
        DB_ExecuteSQLCommand(cmd);
        AppendIds(cmd, out);
    });
    if (rc != 0) debugLog_Format(kMODULE_DB, 0, "DB_Client_FindForwardViaUsersForClients:Error on retrieve: \n", rc);
    return rc;
}

// Builds the sorted list in three statements on one connection: create a work table, fill it with
// the clients in the requested order, then read it back with each row's sort position. Entries are
// appended to out.
uint32_t DB_Client_RetrieveKeySelectionData(uint16_t sortKey, int16_t direction,
                                            std::vector<DB_Client_KeySelectionEntry>& out)
{
    // The notify source id is part of the table name, so callers with different ids use different
    // tables; id 7 gives KEYSELTEMP7.
    const std::string table = "KEYSELTEMP" + std::to_string(DB_GetNotifySourceID());
    uint32_t rc = RunOnConnection("DB_Client_RetrieveKeySelectionData", [&](SAConnection*, SACommand& cmd) {
        // Drops the work table on every way out of the lambda, including a failed create or fill.
        // It runs before RunOnConnection handles the exception, while the connection is still
        // held.
        struct Drop {
            SAConnection* con;
            const std::string& table;
            ~Drop()
            {
                // Nothing may escape a destructor: an exception thrown here while another is
                // unwinding would end the program. A failed drop is therefore swallowed.
                try {
                    SACommand drop(con, (gQueries.Get(kDB_DropTableKey) + " " + table).c_str());
                    drop.Execute();
                } catch (...) {
                }
            }
        } drop{cmd.Connection(), table};
        cmd.setCommandText((Joined(kDB_ClientCreateKeySelectionCreateTempTableKey) + " " + table + " " +
                            gQueries.Get(kDB_ClientCreateKeySelectionTempTableDefKey))
                               .c_str());
        DB_ExecuteSQLCommand(cmd);
        std::string order;
        (void)DB_Client_OrderKeyForSortKey(sortKey, order);
        // The requested order is applied to the select that feeds the table; the later read uses
        // an order text of its own and does not depend on sortKey.
        cmd.setCommandText((gQueries.Get(kDB_ClientFillKeySelectionTempTableKey) + " " + table + " " +
                            gQueries.Get(kDB_ClientFillKeySelectionTempTableSelectKey) + " " +
                            gQueries.Get(kDB_WhereIsNotDeletedKey) + " ORDER BY " + order + Direction(direction))
                               .c_str());
        DB_ExecuteSQLCommand(cmd);
        cmd.setCommandText((gQueries.Get(kDB_ClientKeySelectionSelectAllKey) + " " + table + " " +
                            gQueries.Get(kDB_ClientKeySelectionSelectOrderByKey))
                               .c_str());
        DB_ExecuteSQLCommand(cmd);
        while (cmd.isResultSet() && cmd.FetchNext()) {
            DB_Client_KeySelectionEntry entry;
            entry.mName = TrimTrailing(cmd.Field(2).asString().str());
            entry.mClientID = cmd.Field(1).asUInt32();
            entry.mSortPos = cmd.Field(3).asUInt32();
            out.push_back(std::move(entry));
        }
        // Ends the result set before the Drop object sends its statement over the same connection.
        cmd.Close();
    });
    return rc;
}

// Opens a selection and reads its first row into out. The command is stored in DbManager even when
// there is no row, so after kDB_RecordNotFound the caller still has to call DB_Client_FreeSelect.
// Only the client id index, ascending and with kDB_ALL, is accepted.
uint32_t DB_Client_NewSelect(int16_t index, int16_t direction, int16_t compare, DBSelectionID& sel, cpb* out,
                             const char* key, bool includeDeleted)
{
    if (!key) key = kDB_ClientSelectAllKey;
    SACommand* cmd = nullptr;
    try {
        if (index != kDB_CLIENT_IDX_CLIENTID) throw CVDException("Invalid index", kDB_ParamErr);
        if (compare != kDB_ALL || direction != kDB_ASCENDING)
            throw CVDException("Invalid compare/direction for index kDB_CLIENT_IDX_CLIENTID", kDB_ParamErr);
        auto con = DbManager::Instance().GetConnection("DB_Client_NewSelect");
        cmd = new SACommand(con);
        std::string text = gQueries.Get(key);
        if (!includeDeleted) text += " " + gQueries.Get(kDB_WhereIsNotDeletedKey);
        text += " " + gQueries.Get(kDB_OrderIdAscendingKey);
        cmd->setCommandText(text.c_str());
        uint32_t rc = 0;
        try {
            DB_ExecuteSQLCommand(*cmd);
            if (cmd->isResultSet() && cmd->FetchNext())
                DB_Client_ReadCPB(out, *cmd, key);
            else
                rc = kDB_RecordNotFound;
        } catch (const SAException& e) {
            rc = DbManager::Instance().HandleSaException("DB_Client_NewSelect", e, con, cmd);
            // The command has not been stored yet, so it is deleted here. Returning directly keeps
            // the outer handler from deleting it again.
            delete cmd;
            return rc;
        }
        // Remembers which key chose the columns; DB_Client_NextSelect compares against it before
        // reading a row.
        cmd->SetSelectionString(key);
        const int16_t slot = DbManager::Instance().StoreCommand(cmd);
        if (slot < 0) throw kDB_SelectionNotFound;
        sel.Set(slot);
        return rc;
    } catch (...) {
        // Clears the slot only if it holds this very command, so another selection that sel may
        // still refer to is not removed.
        if (sel.Get() >= 0 && DbManager::Instance().GetStoredCommand(sel.Get()) == cmd) {
            (void)DbManager::Instance().RemoveStoredCommand(sel.Get());
            sel.Set(-1);
        }
        delete cmd;
        return DB_CodeOfCurrentException();
    }
}

// Reads the next row of a stored selection into out. At the end it returns kDB_RecordNotFound
// without touching out, and the selection stays stored until DB_Client_FreeSelect.
uint32_t DB_Client_NextSelect(int16_t index, int16_t direction, DBSelectionID& sel, cpb* out, const char* key)
{
    if (!key) key = kDB_ClientSelectAllKey;
    SACommand* cmd = nullptr;
    try {
        if (index != kDB_CLIENT_IDX_CLIENTID) throw CVDException("Invalid index", kDB_ParamErr);
        if (direction != kDB_ASCENDING)
            throw CVDException("Invalid direction for index kDB_CLIENT_IDX_CLIENTID", kDB_ParamErr);
        cmd = DbManager::Instance().GetStoredCommand(sel.Get());
        if (!cmd) throw CVDException("Missing command object", kDB_SelectionNotFound);
        const char* selection = cmd->GetSelectionString();
        // DB_Client_ReadCPB reads the row according to key, so a key other than the one the
        // selection was opened with would not fit the fetched columns.
        if (!selection || std::strcmp(selection, key) != 0)
            throw CVDException("selection string mismatch", kDB_SelectionMismatch);
        if (!cmd->FetchNext()) return kDB_RecordNotFound;
        DB_Client_ReadCPB(out, *cmd, key);
        return 0;
    } catch (const SAException& e) {
        return DbManager::Instance().HandleSaException("DB_Client_NextSelect", e, cmd ? cmd->Connection() : nullptr,
                                                       cmd);
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
}

uint32_t DB_Client_FreeSelect(DBSelectionID& sel)
{
    const uint32_t rc = DB_FreeSelect(sel.Get());
    // Reset whatever the outcome, so that a second free with the same object cannot hit a slot
    // that has since gone to another selection.
    sel.Set(-1);
    return rc;
}

// Returns a code, not a truth value: 0 when the login name is free, kDB_DupLoginName when it is
// taken, and other errors unchanged. The comparison is case-sensitive, and a null login is treated
// as the empty string.
uint32_t DB_Client_IsUniqueLoginName(const char* login)
{
    cpb block;
    (void)DB_Client_EmptyCPB(&block);
    DBSelectionID sel;
    uint32_t rc = DB_Client_NewSelect(kDB_CLIENT_IDX_CLIENTID, kDB_ASCENDING, kDB_ALL, sel, &block);
    while (rc == 0) {
        if (std::strcmp(block.mLoginName, login ? login : "") == 0) {
            rc = kDB_DupLoginName;
            break;
        }
        rc = DB_Client_NextSelect(kDB_CLIENT_IDX_CLIENTID, kDB_ASCENDING, sel, &block);
    }
    (void)DB_Client_FreeSelect(sel);
    // Reaching the end of the selection without a hit is the good case here, so kDB_RecordNotFound
    // becomes 0.
    return rc == kDB_RecordNotFound ? 0 : rc;
}

// Orders contacts by lowercased name and ignores the ids. "anna" sorts before "Bob", although a
// plain byte comparison would put the capital B first. Names differing only in case count as
// equal, so a sort may leave them in either order.
bool DB_Client_ContactNameLess(const std::pair<uint32_t, std::string>& a, const std::pair<uint32_t, std::string>& b)
{
    auto lowered = [](const std::string& name) {
        std::u16string wide = UTF16FromUTF8(name);
        // Lowers one UTF-16 unit at a time, so the outcome depends on the C locale, and a
        // character made of two units is not treated as a whole.
        for (char16_t& unit : wide)
            unit = static_cast<char16_t>(std::towlower(unit));
        return wide;
    };
    return lowered(a.second) < lowered(b.second);
}
