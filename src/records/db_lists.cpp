// Membership lists.
#include "records/db_lists.h"

#include "database/db_core.h"
#include "database/db_manager.h"
#include "database/db_query_keys.h"
#include "runtime/module_errors.h"

#include <map>
#include <sstream>

// Makes each key's text equal to its own name: LISTS_QUERY_KEY(kDB_ListsDeleteKey) defines an
// array holding "kDB_ListsDeleteKey". gQueries is asked by that text, so renaming a constant also
// changes which query is looked up.
#define LISTS_QUERY_KEY(name) constexpr const char name[] = #name

LISTS_QUERY_KEY(kDB_ListsRetrieveListKey);
LISTS_QUERY_KEY(kDB_ListsRetrieveListWithMemberNamesKey);
LISTS_QUERY_KEY(kDB_ListsInsertKey);
LISTS_QUERY_KEY(kDB_ListsRemoveMembersKey);
LISTS_QUERY_KEY(kDB_ListsRemoveAllMembersKey);
LISTS_QUERY_KEY(kDB_ListsDeleteKey);
LISTS_QUERY_KEY(kDB_ListsRemoveMemberKey);
LISTS_QUERY_KEY(kDB_ListsRetrieveNumListsForMemberKey);
LISTS_QUERY_KEY(kDB_ListsIsMemberOfListKey);
LISTS_QUERY_KEY(kDB_ListsIsGroupKey);

namespace {

// Written once by DB_Lists_Initialize during the database start; read after.
std::map<uint32_t, std::string>& TypeMap()
{
    // A local static is built on first use, so the map exists whichever function asks for it
    // first.
    static std::map<uint32_t, std::string> map;
    return map;
}

// Runs body(connection, command) on a pooled connection tagged `tag`; the
// usual handlers turn failures into codes.
template <typename Body>
int Run(const char* tag, Body&& body)
{
    auto con = DbManager::Instance().GetConnection(tag);  // 0x10030 reaches the caller
    SACommand cmd(con);
    try {
        body(con.get(), cmd);
        return 0;
    } catch (const SAException& e) {
        // Only this handler passes on the tag, the connection and the command. It has to stand
        // before the general one, which would otherwise catch SAException too and have nothing but
        // the exception to work from.
        return static_cast<int>(DbManager::Instance().HandleSaException(tag, e, con, &cmd));
    } catch (...) {
        return static_cast<int>(DB_CodeOfCurrentException());
    }
}

// Binds the pair that identifies one list. Statements that also need a member id bind it
// themselves next to this call.
void BindList(SACommand& cmd, uint32_t owner, const std::string& type)
{
    cmd.Param("owner").setAsUInt32(owner);
    cmd.Param("type").setAsString() = SAString(type);
}

// Runs a command whose text and parameters the caller has already set and returns the first column
// of its first row; Field counts from 1. No result set or no row counts as 0.
uint32_t Count(SACommand& cmd)
{
    DB_ExecuteSQLCommand(cmd);
    uint32_t count = 0;
    if (cmd.isResultSet() && cmd.FetchNext()) count = cmd.Field(1).asUInt32();
    cmd.Close();
    return count;
}

// The type's stored name, or the parameter error raised.
std::string CheckedName(uint32_t listType)
{
    // Must come before at(), which would raise std::out_of_range for an unknown type instead of
    // kDB_ParamErr. The operations call this function before Run, so a wrong type costs no
    // connection.
    DB_CHECK_VALID_LIST_TYPE(listType);
    return TypeMap().at(listType);
}

}  // namespace

// Has to run before any other operation here: while the map is empty, every list type is refused.
// Running it again changes nothing, because emplace leaves existing entries alone.
int DB_Lists_Initialize()
{
    try {
        auto& map = TypeMap();
        map.emplace(dbTypeRemoteMailbox, "remotemailbox");
        map.emplace(dbTypeGroupMembers, "group");
        map.emplace(dbTypeListForwardTo, "forward_to");
        // Two codes with one stored name address the same rows, so a list written under either
        // code is read back under the other.
        map.emplace(dbTypeFwdContacts, "forward_to");  // the same list under the ground floor's name
        map.emplace(dbTypeAvailFwdUsers, "forward_via");
        map.emplace(dbTypeEventFilterContacts, "event_filter");
        map.emplace(dbTypeReportContacts, "report_contacts");
        return 0;
    } catch (...) {
        return static_cast<int>(DB_CodeOfCurrentException());
    }
}

void DB_CHECK_VALID_LIST_TYPE(uint32_t listType)
{
    // count() does not alter the map. operator[] would insert the unknown code with an empty name,
    // and the next check would accept it.
    if (TypeMap().count(listType) == 0)
        ThrowVDException("SET_MODULE_ERROR( kMODULE_DB, kDB_ParamErr )", "DB_CHECK_VALID_LIST_TYPE", kDB_ParamErr);
}

std::string DB_Lists_TypeName(uint32_t listType)
{
    auto it = TypeMap().find(listType);
    return it == TypeMap().end() ? std::string() : it->second;
}

int DB_Lists_Retrieve(uint32_t owner, uint32_t listType, std::vector<uint32_t>& members)
{
    try {
        const std::string type = CheckedName(listType);
        return Run("DB_Lists_Retrieve", [&](SAConnection*, SACommand& cmd) {
            cmd.setCommandText(gQueries.Get(kDB_ListsRetrieveListKey).c_str());
            BindList(cmd, owner, type);
            DB_ExecuteSQLCommand(cmd);
            // Rows are appended one by one, so an error in the middle leaves those already read in
            // the caller's vector. Check the return code before using it.
            while (cmd.isResultSet() && cmd.FetchNext())
                members.push_back(cmd.Field(1).asUInt32());
            cmd.Close();
        });
    } catch (...) {
        return static_cast<int>(DB_CodeOfCurrentException());
    }
}

// Works like DB_Lists_Retrieve, but the query also yields names, and the columns are read by name
// instead of by position. Here too a failure may leave some pairs appended.
int DB_Lists_RetrieveMemberNames(uint32_t owner, uint32_t listType,
                                 std::vector<std::pair<uint32_t, std::string>>& members)
{
    try {
        const std::string type = CheckedName(listType);
        return Run("DB_Lists_RetrieveMemberNames", [&](SAConnection*, SACommand& cmd) {
            cmd.setCommandText(gQueries.Get(kDB_ListsRetrieveListWithMemberNamesKey).c_str());
            BindList(cmd, owner, type);
            DB_ExecuteSQLCommand(cmd);
            while (cmd.isResultSet() && cmd.FetchNext())
                members.emplace_back(cmd.Field("id").asUInt32(), cmd.Field("name").asString().str());
            cmd.Close();
        });
    } catch (...) {
        return static_cast<int>(DB_CodeOfCurrentException());
    }
}

// Every member is inserted with its own bound row (a member already held is
// kept), then the members not given are removed; all in one transaction.
int DB_Lists_Update(uint32_t owner, uint32_t listType, const std::vector<uint32_t>& members)
{
    try {
        const std::string type = CheckedName(listType);
        return Run("DB_Lists_Update", [&](SAConnection* con, SACommand& cmd) {
            // With autocommit off, the inserts and the removal take effect together at the Commit
            // below. Otherwise each statement would stand alone, and a failure could leave a
            // mixture of the old and the new list.
            StDBAutoCommitSetter oneTransaction(con, false);
            try {
                cmd.setCommandText(gQueries.Get(kDB_ListsInsertKey).c_str());
                // For a stored list of 3 and 5 and the given members 5 and 9, the loop keeps 5 and
                // adds 9, giving 3, 5, 9; the removal that follows takes out 3.
                for (uint32_t member : members) {
                    BindList(cmd, owner, type);
                    cmd.Param("member_id").setAsUInt32(member);
                    DB_ExecuteSQLCommand(cmd);
                }
                std::ostringstream text;
                // An empty vector needs a statement of its own, because the other one would be
                // left with an empty id list between its parentheses.
                if (members.empty()) {
                    text << gQueries.Get(kDB_ListsRemoveAllMembersKey);
                } else {
                    text << gQueries.Get(kDB_ListsRemoveMembersKey);
                    DB_WriteIDList(text, members);
                    // Closes the parenthesis that the query text leaves open for the ids.
                    text << ")";
                }
                cmd.setCommandText(text.str().c_str());
                // The command now holds a different statement, so owner and type have to be bound
                // again.
                BindList(cmd, owner, type);
                DB_ExecuteSQLCommand(cmd);
                con->Commit();
            } catch (...) {
                // Undoes the inserts made so far while autocommit is still off, then rethrows so
                // that Run can turn the error into a code.
                con->Rollback();
                throw;
            }
        });
    } catch (...) {
        return static_cast<int>(DB_CodeOfCurrentException());
    }
}

// Removes all rows of one owner and type. The number of affected rows is not looked at, so a list
// that has no rows also gives 0.
int DB_Lists_Delete(uint32_t owner, uint32_t listType)
{
    try {
        const std::string type = CheckedName(listType);
        return Run("DB_Lists_Delete", [&](SAConnection*, SACommand& cmd) {
            cmd.setCommandText(gQueries.Get(kDB_ListsDeleteKey).c_str());
            BindList(cmd, owner, type);
            DB_ExecuteSQLCommand(cmd);
        });
    } catch (...) {
        return static_cast<int>(DB_CodeOfCurrentException());
    }
}

// Removing a member the list does not hold gives 0 too, as no row count is tested.
int DB_Lists_RemoveFromList(uint32_t owner, uint32_t listType, uint32_t member)
{
    try {
        const std::string type = CheckedName(listType);
        return Run("DB_Lists_RemoveFromList", [&](SAConnection*, SACommand& cmd) {
            cmd.setCommandText(gQueries.Get(kDB_ListsRemoveMemberKey).c_str());
            BindList(cmd, owner, type);
            cmd.Param("member_id").setAsUInt32(member);
            DB_ExecuteSQLCommand(cmd);
        });
    } catch (...) {
        return static_cast<int>(DB_CodeOfCurrentException());
    }
}

int DB_Lists_IsMemberOfAnyList(uint32_t listType, uint32_t member, bool* isMember)
{
    *isMember = false;
    try {
        const std::string type = CheckedName(listType);
        return Run("DB_Lists_IsMemberOfAnyList", [&](SAConnection*, SACommand& cmd) {
            // No owner is bound: the count runs over the lists of this type of all owners.
            // isMember must not be null; it is set to false before the type check, so an error
            // leaves it false.
            cmd.setCommandText(gQueries.Get(kDB_ListsRetrieveNumListsForMemberKey).c_str());
            cmd.Param("type").setAsString() = SAString(type);
            cmd.Param("member_id").setAsUInt32(member);
            *isMember = Count(cmd) != 0;
        });
    } catch (...) {
        return static_cast<int>(DB_CodeOfCurrentException());
    }
}

namespace {

// Whether the contact is a group: its rights hold 'g', the first entry-type
// letter the contact store tests.
int IsGroupContact(uint32_t who, bool& isGroup)
{
    // Cleared before the query, so a failed query leaves false beside its error code.
    isGroup = false;
    return Run("DB_Lists_IsMemberOfList", [&](SAConnection*, SACommand& cmd) {
        cmd.setCommandText(gQueries.Get(kDB_ListsIsGroupKey).c_str());
        DbManager::Instance().SetIDParam(cmd, who, "id");
        isGroup = Count(cmd) != 0;
    });
}

}  // namespace

int DB_Lists_IsMemberOfList(uint32_t owner, uint32_t listType, uint32_t member, bool* isMember)
{
    *isMember = false;
    try {
        const std::string type = CheckedName(listType);
        // The test is on the code, not on the stored name. dbTypeFwdContacts shares the name
        // "forward_to" but takes this direct count, without looking into groups.
        if (listType != dbTypeListForwardTo) {
            return Run("DB_Lists_IsMemberOfList", [&](SAConnection*, SACommand& cmd) {
                cmd.setCommandText(gQueries.Get(kDB_ListsIsMemberOfListKey).c_str());
                BindList(cmd, owner, type);
                cmd.Param("member_id").setAsUInt32(member);
                *isMember = Count(cmd) != 0;
            });
        }
        std::vector<uint32_t> entries;
        int rc = DB_Lists_Retrieve(owner, listType, entries);
        // If the list holds 7 and 20, and 20 is a group with member 4, then asking for 4 finds no
        // direct match, passes over 7, opens 20 and answers true. A group inside group 20 would
        // not be opened.
        for (uint32_t entry : entries) {
            if (entry == member) {
                *isMember = true;
                // A direct match makes the group query for this entry unnecessary.
                continue;
            }
            bool group = false;
            if (IsGroupContact(entry, group) != 0 || !group) continue;
            // A fresh vector for each group, because DB_Lists_Retrieve appends and would otherwise
            // mix in the members of earlier groups.
            std::vector<uint32_t> groupMembers;
            rc = DB_Lists_Retrieve(entry, dbTypeGroupMembers, groupMembers);
            for (uint32_t m : groupMembers)
                if (m == member) *isMember = true;
        }
        return rc;
    } catch (...) {
        return static_cast<int>(DB_CodeOfCurrentException());
    }
}

// Sets just these two slots and leaves the rest of the table as it is.
void FillListServices(FileRecordServices& services)
{
    services.DB_Lists_Initialize = [] { return DB_Lists_Initialize(); };
    services.DB_Lists_Update = [](uint32_t owner, uint32_t listType, const std::vector<uint32_t>& members) {
        return DB_Lists_Update(owner, listType, members);
    };
}
