// Schema creation and the overall upgrade of old databases.
#include "database/schema_tables.h"

#include "database/db_core.h"
#include "database/db_manager.h"
#include "database/db_query_keys.h"
#include "database/db_schema_keys.h"
#include "runtime/dotted_version.h"
#include "runtime/file_record_services.h"
#include "runtime/module_errors.h"

#include <string>
#include <utility>

namespace schema_families {
// clang-format off
const TableFamily kVersion{"DbManager::UpdateVersionTable", kDB_VersionTableNameKey, kDB_VersionCreateTableKey,
    kDB_VersionCurVersionKey, kDB_VersionMinVersionKey, "6.2.0.1"};
// The fields are, in order, the name used in errors and for leases, the keys of the table name,
// the create statement, the current version and the minimum version, and last the program's
// version, which migrations compare with.
const TableFamily kSequence{"DbManager::UpdateSequenceTable", kDB_SequenceTableNameKey, kDB_SequenceCreateTableKey,
    kDB_SequenceCurVersionKey, kDB_SequenceMinVersionKey, "6.2.0.1"};
// Equal to the highest threshold in UpdateClientTable. When a step is added there with a higher
// threshold, this version must rise too, or current tables would not run it.
const TableFamily kClient{"DbManager::UpdateClientTable", kDB_ClientTableNameKey, kDB_ClientCreateTableKey,
    kDB_ClientCurVersionKey, kDB_ClientMinVersionKey, "7.1.0.1"};
const TableFamily kFiles{"DbManager::UpdateFilesTable", kDB_FilesTableNameKey, kDB_FilesCreateTableKey,
    kDB_FilesCurVersionKey, kDB_FilesMinVersionKey, "7.1.0.1"};
const TableFamily kLog{"DbManager::UpdateLogTable", kDB_LogTableNameKey, kDB_LogCreateTableKey,
    kDB_LogCurVersionKey, kDB_LogMinVersionKey, "6.1.0.2"};
const TableFamily kLogMsgs{"DbManager::UpdateLogMsgTable", kDB_LogMsgsTableNameKey, kDB_LogMsgsCreateTableKey,
    kDB_LogMsgsCurVersionKey, kDB_LogMsgsMinVersionKey, "6.2.0.1"};
const TableFamily kPaths{"DbManager::UpdatePathsTable", kDB_PathsTableNameKey, kDB_PathsCreateTableKey,
    kDB_PathsCurVersionKey, kDB_PathsMinVersionKey, "6.2.0.1"};
const TableFamily kJob{"DbManager::UpdateJobTable", kDB_JobTableNameKey, kDB_JobCreateTableKey,
    kDB_JobCurVersionKey, kDB_JobMinVersionKey, "6.2.0.1"};
const TableFamily kVarData{"DbManager::UpdateVarDataTable", kDB_VarDataTableNameKey, kDB_VarDataCreateTableKey,
    kDB_VarDataCurVersionKey, kDB_VarDataMinVersionKey, "6.2.0.1"};
const TableFamily kPrefs{"DbManager::UpdatePrefsTable", kDB_PrefsTableNameKey, kDB_PrefsCreateTableKey,
    kDB_PrefsCurVersionKey, kDB_PrefsMinVersionKey, "6.2.0.1"};
const TableFamily kLists{"DbManager::UpdateListsTable", kDB_ListsTableNameKey, kDB_ListsCreateTableKey,
    kDB_ListsCurVersionKey, kDB_ListsMinVersionKey, "6.2.0.1"};
// Higher than the last threshold in UpdateStatsTable, 6.1.0.1. A table recorded there runs no step
// and just has its version raised.
const TableFamily kStats{"DbManager::UpdateStatsTable", kDB_StatsTableNameKey, kDB_StatsCreateTableKey,
    kDB_StatsCurVersionKey, kDB_StatsMinVersionKey, "6.2.0.1"};
const TableFamily kPassKeys{"DbManager::UpdatePassKeysTable", kDB_PassKeysTableNameKey, kDB_PassKeysCreateTableKey,
    kDB_PassKeysCurVersionKey, kDB_PassKeysMinVersionKey, "6.2.0.2"};
const TableFamily kAdmin{"DbManager::UpdateAdminTable", kDB_AdminTableNameKey, kDB_AdminCreateTableKey,
    kDB_AdminCurVersionKey, kDB_AdminMinVersionKey, "6.2.0.1"};
const TableFamily kBusinessGroups{"DbManager::UpdateBusinessGroupsTable", kDB_BusinessGroupsTableNameKey,
    kDB_BusinessGroupsCreateTableKey, kDB_BusinessGroupsCurVersionKey, kDB_BusinessGroupsMinVersionKey, "6.2.0.1"};
const TableFamily kPrivileges{"DbManager::UpdatePrivilegesTable", kDB_PrivilegesTableNameKey,
    kDB_PrivilegesCreateTableKey, kDB_PrivilegesCurVersionKey, kDB_PrivilegesMinVersionKey, "6.2.0.1"};
const TableFamily kAuthentication{"DbManager::UpdateAuthenticationTable", kDB_AuthenticationTableNameKey,
    kDB_AuthenticationCreateTableKey, kDB_AuthenticationCurVersionKey, kDB_AuthenticationMinVersionKey, "6.2.0.1"};
const TableFamily kGroupMembership{"DbManager::UpdateGroupMembershipTable", kDB_GroupMembershipTableNameKey,
    kDB_GroupMembershipCreateTableKey, kDB_GroupMembershipCurVersionKey, kDB_GroupMembershipMinVersionKey,
    "6.2.0.1"};
const TableFamily kTransfers{"DbManager::UpdateTransfersTable", kDB_TransfersTableNameKey,
    kDB_TransfersCreateTableKey, kDB_TransfersCurVersionKey, kDB_TransfersMinVersionKey, "7.1.0.1"};
// UpdateSessionsTable has no steps, so this value does nothing beyond deciding whether the
// recorded version is raised.
const TableFamily kSessions{"DbManager::UpdateSessionsTable", kDB_SessionsTableNameKey, kDB_SessionsCreateTableKey,
    kDB_SessionsCurVersionKey, kDB_SessionsMinVersionKey, "7.2.0.1"};
// clang-format on
}  // namespace schema_families

using namespace schema_families;

namespace {

// Thresholds of the overall upgrade: a stored overall version below one of
// them causes its step.
constexpr const char kDB_SequenceTableChangesVersion[] = "5.0.0.03";
// These are compared with the overall version of the database, not with a table's own version, and
// decide which tables UpdateVDDatabase creates before the per-table migrations.
constexpr const char kDB_AdminTableAddedVersion[] = "5.0.1.2";
constexpr const char kDB_ListsTableAddedVersion[] = "5.0.0.06";
constexpr const char kDB_StatsTableAddedVersion[] = "5.0.0.07";
constexpr const char kDB_PassKeysTableAddedVersion[] = "5.0.0.09";

DbSchema::CheckpointHook& CheckpointHookSlot()
{
    // Created empty on first use, which avoids any dependence on the order in which static objects
    // are initialized.
    static DbSchema::CheckpointHook hook;
    return hook;
}

// Pairs a type code with the text of its call, so a failed conversion can name the type concerned.
struct ListType {
    uint32_t code;
    const char* callText;
};
constexpr ListType kListTypes[] = {
    {dbTypeFwdContacts, "ConvertVarDataToListsTable( dbTypeFwdContacts )"},
    {dbTypeAvailFwdUsers, "ConvertVarDataToListsTable( dbTypeAvailFwdUsers )"},
    {dbTypeEventFilterContacts, "ConvertVarDataToListsTable( dbTypeEventFilterContacts )"},
    {dbTypeGroupMembers, "ConvertVarDataToListsTable( dbTypeGroupMembers )"},
};

// Moves the four kinds of contact list out of the variable-length data.
void ConvertAllListTypes(DbManager& manager, const char* functionName)
{
    // Stops at the first failure; types converted before it stay converted, and those after it are
    // not tried.
    for (const ListType& type : kListTypes) {
        const uint32_t rc = manager.ConvertVarDataToListsTable(type.code);
        if (rc != 0) ThrowVDException(type.callText, functionName, rc);
    }
}

// Runs one statement of the query files on a pooled connection; a failure
// is raised with the call text.
void ExecuteOrThrow(DbManager& manager, SAConnection* connection, SACommand& command, const char* key,
                    const char* callText)
{
    // Failures are reported under CreateTables whichever helper calls this, so it fits the
    // creation path and not the migrations.
    const uint32_t rc = manager.ExecuteSQLCommand(connection, &command, gQueries.Get(key).c_str());
    if (rc != 0) ThrowVDException(callText, "DbManager::CreateTables", rc);
}

// With the contact rows gone, a contact sequence that has no id left begins
// again, so that contacts can be added. (Other sequences keep their ids: rows
// of other tables outlive a start.)
void RestartExhaustedContactSequence(DbManager& manager)
{
    // On a first start there may be no sequence table yet, and then there is nothing to restart.
    if (!manager.FindTable(gQueries.Get(kDB_SequenceTableNameKey))) return;
    auto con = manager.GetConnection("DbManager::CreateTables");
    SACommand cmd(con);
    try {
        cmd.setCommandText(gQueries.Get(kDB_SequenceRestartIfExhaustedKey).c_str());
        // Sequences are kept by table name, so the contact table's name selects the one row that
        // may change.
        cmd.Param("name").setAsString() = SAString(gQueries.Get(kDB_ClientTableNameKey));
        // The statement gets the last permitted value and itself decides whether the sequence is
        // used up; a row count of zero means that ids remain. It must run after the contact rows
        // are gone, or restarted ids could meet existing ones.
        cmd.Param("last").setAsInt64() = kDB_LastSequenceValue;
        DB_ExecuteSQLCommand(cmd);
        if (cmd.RowsAffected() > 0) DB_DebugLogLine(20, "The contact sequence had no id left: it begins again");
    } catch (const SAException& e) {
        throw manager.HandleSaException("DbManager::CreateTables", e, con, &cmd);
    }
}

// On SQLite the contact rows are deleted at every start; other engines drop
// the table, which is then created anew.
void ClearContactTable(DbManager& manager)
{
    if (manager.GetDBMSType() != SA_SQLite_Client) {
        // The table is missing from here until CreateTables calls CreateTable for it right after
        // this function.
        manager.DropTable(kDB_ClientTableNameKey);
        RestartExhaustedContactSequence(manager);
        return;
    }
    // The first start has no contact table, and a delete on a missing table would fail.
    if (manager.FindTable(gQueries.Get(kDB_ClientTableNameKey))) {
        auto con = manager.GetConnection("DbManager::CreateTables");
        SACommand cmd(con);
        ExecuteOrThrow(manager, con, cmd, kDB_ClientDeleteFromDClientKey,
                       "ExecuteSQLCommand( con, cmd, gQueries.Get(kDB_ClientDeleteFromDClientKey) )");
    }
    RestartExhaustedContactSequence(manager);
}

// The carriers table and its rows are made in one transaction, so that an
// interrupted start never leaves the table without its rows.
void CreateCarriersTable(DbManager& manager)
{
    // Because table and rows are committed together, finding the table is enough to know that its
    // rows are there.
    if (manager.FindTable(gQueries.Get(kDB_PrefsCellPhoneCarriersTableNameKey))) return;
    auto con = manager.GetConnection("DbManager::CreateTables");
    SACommand cmd(con);
    // Must come before both statements, and on the same connection, for them to fall into one
    // transaction.
    StDBAutoCommitSetter oneTransaction(con, false);
    ExecuteOrThrow(manager, con, cmd, kDB_PrefsCreateCellPhoneCarriersTableKey,
                   "ExecuteSQLCommand( con, cmd, mQueries.Get( kDB_PrefsCreateCellPhoneCarriersTableKey ) )");
    ExecuteOrThrow(manager, con, cmd, kDB_PrefsPopulateCellPhoneCarriersTableKey,
                   "ExecuteSQLCommand( con, cmd, mQueries.Get( kDB_PrefsPopulateCellPhoneCarriersTableKey ) )");
    // With auto-commit off nothing is kept without this call. If either statement throws, it isn't
    // reached.
    const uint32_t rc = manager.Commit(con);
    if (rc != 0) ThrowVDException("Commit( con )", "DbManager::CreateTables", rc);
}

void CreateAdministrationTables(DbManager& manager)
{
    // CreateTables makes these five as well; this shorter path serves databases whose overall
    // version is below 5.0.1.2.
    for (const TableFamily* family : {&kAdmin, &kBusinessGroups, &kPrivileges, &kAuthentication, &kGroupMembership})
        DbSchema::CreateTable(manager, *family);
}

void RecordOverallVersion(DbManager& manager)
{
    // Both values come from the query files, unlike a table's version, which a migration takes
    // from its family.
    manager.UpdateVersionTable(kDB_VersionOverallNameKey, gQueries.Get(kDB_OverallCurVersionKey),
                               gQueries.Get(kDB_OverallMinVersionKey));
}

}  // namespace

void DB_InstallSchema()
{
    // Hands the three steps to the manager, which decides when to run them; none of them runs
    // here.
    DbManager::Instance().SetSchemaSteps(DbSchema::CreateTables, DbSchema::UpdateTables, DbSchema::UpdateVDDatabase);
}

void DbSchema::SetCheckpointHookForTesting(CheckpointHook hook)
{
    // Replaces any earlier hook; passing an empty one switches the checkpoints off again.
    CheckpointHookSlot() = std::move(hook);
}

void DbSchema::Checkpoint(const char* what)
{
    // Does nothing without a hook. What a hook throws leaves through the caller, so a test can
    // break off the creation or upgrade at a chosen step.
    if (CheckpointHookSlot()) CheckpointHookSlot()(what);
}

void DbSchema::CreateTable(DbManager& manager, const TableFamily& family)
{
    // Receives the program's version next to the keys for the versions in the query files.
    // Recreate relies on this call to write the version row for the new table.
    manager.CreateTable(family.nameKey, family.createKey, family.programVersion, family.curVersionKey,
                        family.minVersionKey);
    Checkpoint(family.nameKey);
}

void DbSchema::CreateTables(DbManager& manager)
{
    // Must precede the creation below: on engines other than SQLite it drops the contact table,
    // which the next line makes anew.
    ClearContactTable(manager);
    CreateTable(manager, kClient);
    // The variable-length data is created in this group, before the lists, because the list
    // conversion further down reads from it.
    for (const TableFamily* family : {&kFiles, &kLog, &kJob, &kVarData, &kPrefs})
        CreateTable(manager, *family);
    CreateCarriersTable(manager);
    // The carriers table has no family and doesn't pass through CreateTable, so its checkpoint is
    // called here, also when the table was already there.
    Checkpoint(kDB_PrefsCellPhoneCarriersTableNameKey);
    CreateTable(manager, kStats);
    CreateTable(manager, kPassKeys);
    // The check ties the conversion to a newly made lists table; without it every start would
    // convert the lists again.
    if (!manager.FindTable(gQueries.Get(kDB_ListsTableNameKey))) {
        CreateTable(manager, kLists);
        ConvertAllListTypes(manager, "DbManager::CreateTables");
    }
    for (const TableFamily* family : {&kLogMsgs, &kPaths, &kAdmin, &kBusinessGroups, &kPrivileges, &kAuthentication,
                                      &kGroupMembership, &kTransfers, &kSessions})
        CreateTable(manager, *family);
}

void DbSchema::UpdateVDDatabase(DbManager& manager)
{
    // A missing or unreadable overall version counts as empty: the database
    // never finished its first start, or is older than any version row.
    std::string stored;
    try {
        stored = manager.GetTableVersion(kDB_VersionOverallNameKey);
    } catch (...) {
        stored.clear();
    }
    // An empty version skips all comparisons and leads straight to dropping the tables.
    bool dropAll = stored.empty();
    if (!dropAll) {
        const DottedVersion current(stored);
        if (current < DottedVersion(kDB_OverallUpgradeBoundVersion)) {
            // Sets the flag and no more; the drop itself waits until the checks below are through.
            if (current < DottedVersion(kDB_SequenceTableChangesVersion)) dropAll = true;
            if (current < DottedVersion(kDB_AdminTableAddedVersion)) CreateAdministrationTables(manager);
            if (current < DottedVersion(kDB_ListsTableAddedVersion)) {
                CreateTable(manager, kLists);
                ConvertAllListTypes(manager, "DbManager::UpdateVDDatabase");
            }
            if (current < DottedVersion(kDB_StatsTableAddedVersion)) CreateTable(manager, kStats);
            if (current < DottedVersion(kDB_PassKeysTableAddedVersion)) CreateTable(manager, kPassKeys);
        }
    }
    if (dropAll) {
        ThrowIfError(manager.DropAllTables());
        // CreateTables rebuilds the tables and records the overall version.
        return;
    }
    // Reached after the steps have succeeded, and also when none was needed. An exception above
    // leaves the old overall version, so the steps are tried again.
    RecordOverallVersion(manager);
}

void DbSchema::UpdateTables(DbManager& manager)
{
    // Comes first because it may recreate the sequence table, and CreateSequences below needs that
    // table in its present layout.
    UpdateSequenceTable(manager);
    Checkpoint(kSequence.function);
    manager.CreateSequences();
    using Migration = void (*)(DbManager&);
    // The sequence table is missing from this list because it was handled above. A new migration
    // has to be entered here to run, paired with its family, whose name the checkpoint reports.
    static constexpr std::pair<Migration, const TableFamily*> kMigrations[] = {
        {UpdateClientTable, &kClient},
        {UpdateFilesTable, &kFiles},
        {UpdateJobTable, &kJob},
        {UpdateLogTable, &kLog},
        {UpdateLogMsgTable, &kLogMsgs},
        {UpdatePathsTable, &kPaths},
        {UpdateAdminTable, &kAdmin},
        {UpdateBusinessGroupsTable, &kBusinessGroups},
        {UpdatePrivilegesTable, &kPrivileges},
        {UpdateAuthenticationTable, &kAuthentication},
        {UpdateGroupMembershipTable, &kGroupMembership},
        {UpdateStatsTable, &kStats},
        {UpdateListsTable, &kLists},
        {UpdatePassKeysTable, &kPassKeys},
        {UpdatePrefsTable, &kPrefs},
        {UpdateVarDataTable, &kVarData},
        {UpdateTransfersTable, &kTransfers},
        {UpdateSessionsTable, &kSessions},
    };
    // An exception ends the loop. Tables already done have their new version recorded, so a later
    // run passes over their versioned steps and continues with the table that failed.
    for (const auto& [migration, family] : kMigrations) {
        migration(manager);
        Checkpoint(family->function);
    }
}
