// The table migrations: each brings one table from the version recorded for
// it in TABLE_VERSION to the program's version, running the steps whose
// threshold lies above the recorded version, and then records the program's
// version.
#include "database/schema_tables.h"

#include "database/db_core.h"
#include "database/db_manager.h"
#include "database/db_query_keys.h"
#include "database/db_schema_keys.h"
#include "runtime/dotted_version.h"
#include "runtime/file_record_services.h"
#include "runtime/module_errors.h"

#include <cctype>
#include <string>
#include <utility>
#include <string_view>

using namespace schema_families;

namespace {

// Whether a step statement has an SQLite form. Steps without one change a
// column's type or length, a character set or a row format: nothing SQLite
// keeps, so they are skipped there.
enum class Form { SQLite, MySQLOnly };

// Folds case one byte at a time with std::tolower, which suits plain ASCII names such as index and
// column names; multi-byte characters get no proper case folding.
bool EqualsNoCase(std::string_view a, std::string_view b)
{
    // Strings of different length can't be equal, and the loop below indexes b with positions
    // taken from a, so this check also keeps it in bounds.
    if (a.size() != b.size()) return false;
    // The casts to unsigned char matter: std::tolower is undefined for a negative value, which a
    // plain char above 127 can be.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// SQLite's index names are global, so the SQLite steps name an index
// "<table>_<name>"; both forms count as the index.
bool NamesIndex(std::string_view found, std::string_view index)
{
    if (EqualsNoCase(found, index)) return true;
    // The prefixed form needs at least one character before the underscore. For "mysqlidx01" (10
    // characters) a name of 11 or fewer is refused here, which also keeps the subtractions below
    // from wrapping around.
    if (found.size() <= index.size() + 1) return false;
    // Example: "dclient_mysqlidx01" has 18 characters and the index name 10, so position 7 must
    // hold the underscore and the tail from position 8 is compared. The prefix itself is not
    // checked against a table name; IndexExists binds the table to its query instead.
    return found[found.size() - index.size() - 1] == '_' &&
           EqualsNoCase(found.substr(found.size() - index.size()), index);
}

// One run of a migration: its connection and command, the version read at
// its start, and the statement runners.
class Migration {
public:
    // The recorded version is read before the migration's own error handling
    // starts: what GetTableVersion throws leaves the migration unchanged.
    Migration(DbManager& manager, const TableFamily& family)
        : mManager(manager),
          mFamily(family),
          mLease(manager.GetConnection(family.function)),
          mCmd(mLease),
          mVersion(manager.GetTableVersion(family.nameKey))
    {
    }

    // The pointer belongs to the lease and is good for as long as this object lives. Statements
    // run through it share one connection, unlike those that DbManager runs on a connection of its
    // own.
    SAConnection* Connection() const { return mLease.get(); }
    // RunMigration's handler passes this command to HandleSaException, so a failure of RunD is
    // reported with the command that raised it.
    SACommand& Command() { return mCmd; }
    const TableFamily& Family() const { return mFamily; }
    bool SQLite() const { return mManager.GetDBMSType() == SA_SQLite_Client; }
    // Families hold keys, not names: the table's real name is looked up in the query files on each
    // call.
    std::string Table() const { return gQueries.Get(mFamily.nameKey); }

    // Strictly below: a table recorded at the program's version or above it needs nothing. A
    // step's threshold must therefore not exceed programVersion, or a table already at that
    // version would never receive the step.
    bool NeedsUpgrade() const { return mVersion < DottedVersion(mFamily.programVersion); }
    // Compares with the version read at the start. Neither Recreate nor RecordAs changes it, so
    // every threshold in a run is judged against the same value. Use this instead of Applies for
    // steps that a recreated table still needs.
    bool Below(const char* threshold) const { return mVersion < DottedVersion(threshold); }
    bool Equals(const char* version) const { return mVersion == DottedVersion(version); }
    // A step that changes the table's layout runs when the recorded version
    // is below its threshold, unless this run has just recreated the table
    // in the program's layout, which already holds the change.
    bool Applies(const char* threshold) const { return !mRecreated && Below(threshold); }

    // C: ExecuteSQLCommand; a non-zero code is thrown.
    void RunC(const char* key, Form form = Form::SQLite)
    {
        // A skipped step counts as done: the migration goes on and later records its version, so
        // the step isn't looked at again.
        if (Skipped(key, form)) return;
        ThrowIfError(mManager.ExecuteSQLCommand(Connection(), &mCmd, gQueries.Get(key).c_str()));
    }
    // D: the migration's own command; a kit exception leaves the migration.
    void RunD(const char* key, Form form = Form::SQLite)
    {
        // The failure path differs from RunC: an SAException travels up to RunMigration, which
        // turns it into a code there, while RunC throws the code that ExecuteSQLCommand returned.
        if (Skipped(key, form)) return;
        mCmd.setCommandText(gQueries.Get(key).c_str());
        DB_ExecuteSQLCommand(mCmd);
    }
    // M: as C, the code raised with the call text.
    void RunM(const char* key, const char* callText)
    {
        // There is no Form here, so the statement runs on every engine and its key needs text that
        // each of them accepts.
        const uint32_t rc = mManager.ExecuteSQLCommand(Connection(), &mCmd, gQueries.Get(key).c_str());
        if (rc != 0) ThrowVDException(callText, mFamily.function, rc);
    }

    // Drops the table and creates it in the program's layout, which records
    // the query files' versions for it.
    void Recreate()
    {
        // The drop has to come first, and the table's rows go with it. Callers use this where the
        // old layout is too far from the present one to be altered step by step.
        mManager.DropDBObject(Connection(), kDB_DropTableKey, kDB_ShowTablesKey, Table());
        DbSchema::CreateTable(mManager, mFamily);
        // Set after the creation has succeeded. From here on Applies is false for every threshold,
        // while Below still answers from the old version.
        mRecreated = true;
    }
    // The same through DbManager::DropTable, on a connection of its own.
    void RecreateThroughDropTable()
    {
        // DropTable takes the key of the name, whereas DropDBObject in Recreate takes the name
        // itself.
        mManager.DropTable(mFamily.nameKey);
        DbSchema::CreateTable(mManager, mFamily);
        mRecreated = true;
    }

    bool IndexExists(const char* index)
    {
        // Other engines use the manager's general object check with the bare index name; the
        // prefixed names exist on SQLite alone.
        if (!SQLite()) return mManager.CheckDBObjectExists(Connection(), kDB_ShowIndexForTableKey, index, Table());
        // A command of its own leaves mCmd free for the statement that the caller runs next.
        SACommand cmd(Connection());
        cmd.setCommandText(gQueries.Get(kDB_SchemaShowIndexesOfTableKey).c_str());
        cmd << SAString(Table());
        DB_ExecuteSQLCommand(cmd);
        // A command without a result set can't be fetched from, so that case counts as no index.
        // Fields are numbered from 1, and the query must return the index name in the first one.
        while (cmd.isResultSet() && cmd.FetchNext())
            if (NamesIndex(cmd.Field(1).asString().str(), index)) return true;
        return false;
    }
    // Whether the table has a column of that name (SQLite only).
    bool ColumnExists(const char* column)
    {
        SACommand cmd(Connection());
        cmd.setCommandText(gQueries.Get(kDB_SchemaShowColumnsOfTableKey).c_str());
        cmd << SAString(Table());
        DB_ExecuteSQLCommand(cmd);
        bool found = false;
        // A match is kept by the "or" while the remaining rows are still read, so the result set
        // is fetched to its end. The column name must be the first field of each row.
        while (cmd.isResultSet() && cmd.FetchNext())
            found = found || EqualsNoCase(cmd.Field(1).asString().str(), column);
        return found;
    }
    // The index guard: adds the index only when the table has none of that
    // name. True when it was added.
    template <typename Runner>
    bool AddIndexIfMissing(const char* index, Runner run)
    {
        // The name tested must be the one that the runner's statement gives the index, or the
        // guard would miss it and the next run would try to create it again. What the runner
        // throws passes through to the caller.
        if (IndexExists(index)) return false;
        run();
        return true;
    }

    // Call this last in a body: an exception before it leaves the old version recorded, so the
    // next run tries the steps again.
    void Record() { RecordAs(mFamily.programVersion); }
    void RecordAs(const char* current)
    {
        // The minimum version comes from the query files in both cases, also when an intermediate
        // version is recorded.
        mManager.UpdateVersionTable(mFamily.nameKey, current, gQueries.Get(mFamily.minVersionKey));
    }

private:
    bool Skipped(const char* key, Form form) const
    {
        // A step is skipped when both conditions hold: it is marked MySQLOnly and the database is
        // SQLite. All other combinations run.
        if (form != Form::MySQLOnly || !SQLite()) return false;
        DB_DebugLogLine(20, "%s: %s has no SQLite form; skipped", mFamily.function, key);
        return true;
    }

    DbManager& mManager;
    // Kept by reference, so the family must outlive the run; the families in schema_families are
    // constants with static lifetime.
    const TableFamily& mFamily;
    // The order of these members matters. The lease is initialized before the command built on it,
    // and the command is destroyed before the lease gives the connection up.
    DbConnectionLease mLease;
    SACommand mCmd;
    // A snapshot from the constructor, not refreshed when a version is written during the run.
    DottedVersion mVersion;
    // Tells Applies that the table already has the program's layout; set by the two Recreate
    // methods.
    bool mRecreated = false;
};

// Runs a migration's body with the handlers every migration has: codes and
// CVDException go on unchanged, a kit exception becomes the code that
// HandleSaException gives under the migration's name, anything else 0x10025.
template <typename Body>
void RunMigration(DbManager& manager, const TableFamily& family, Body body)
{
    // Declared outside the try block so that the handlers can still reach its connection and
    // command. It also means that an error in taking the lease or reading the version goes out
    // untranslated.
    Migration migration(manager, family);
    try {
        body(migration);
    } catch (const CVDException&) {
        // These two handlers look idle but are needed: without them the last handler would replace
        // a precise code or exception with the general one.
        throw;
    } catch (uint32_t) {
        throw;
    } catch (const SAException& e) {
        // HandleSaException returns the code and this throws it, so callers of a migration see a
        // number, not the database library's exception.
        throw manager.HandleSaException(family.function, e, migration.Connection(), &migration.Command());
    } catch (...) {
        // Catches what is neither a code nor one of the two exception types, for instance
        // std::bad_alloc from building a string.
        throw kDB_UnhandledException;
    }
}

// The migrations that only raise the recorded version.
void RaiseVersionOnly(DbManager& manager, const TableFamily& family)
{
    RunMigration(manager, family, [](Migration& m) {
        // With no steps to run, a raised programVersion alone makes this write. A table recorded
        // at the same or a newer version is left as it is.
        if (m.NeedsUpgrade()) m.Record();
    });
}

void ConvertListType(DbManager& manager, uint32_t type, const char* callText)
{
    // The conversion is the manager's own work and reports by return code, so the code is raised
    // here to stop UpdateListsTable before it records a new version.
    const uint32_t rc = manager.ConvertVarDataToListsTable(type);
    if (rc != 0) ThrowVDException(callText, "DbManager::UpdateListsTable", rc);
}

}  // namespace

// ---- Main tables ---------------------------------------------------------------------

void DbSchema::UpdateClientTable(DbManager& manager)
{
    constexpr const char kDB_SchemaCleanupVersion[] = "5.0.0.09";
    constexpr const char kDB_AddPollingDisabledColumnsVersion[] = "5.0.0.10";
    constexpr const char kDB_ChangeAccessRightsToBinaryVersion[] = "5.0.0.12";
    constexpr const char kDB_AddMultistreamColumnVersion[] = "5.0.0.13";
    constexpr const char kDB_AddExpirationDateColumnVersion[] = "5.0.0.14";
    constexpr const char kDB_AddLDAPColumnsVersion[] = "5.0.0.15";
    constexpr const char kDB_UpdateContactNameLengthExtensionVersion[] = "5.0.0.17";
    constexpr const char kDB_ClientAddQuorvinIndexesVersion[] = "5.0.0.18";
    constexpr const char kDB_AddAutoCreatedColumnVersion[] = "5.2.0.19";
    constexpr const char kDB_IncreasedAddressLengthVersion[] = "6.0.2.04";
    constexpr const char kDB_AddSSHPublicKeyColumnVersion[] = "6.2.0.2";
    constexpr const char kDB_AddPasswordSaltVersion[] = "7.1.0.1";
    RunMigration(manager, kClient, [&](Migration& m) {
        if (!m.NeedsUpgrade()) return;
        if (m.Applies(kDB_SchemaCleanupVersion)) m.Recreate();
        if (m.Applies(kDB_AddPollingDisabledColumnsVersion)) m.RunD(kDB_ClientAddPollingFlagColumnsKey);
        if (m.Applies(kDB_ChangeAccessRightsToBinaryVersion))
            m.RunD(kDB_ClientChangeAccessRightsToBinaryKey, Form::MySQLOnly);
        if (m.Applies(kDB_AddMultistreamColumnVersion)) m.RunD(kDB_ClientAddMultistreamColumnKey);
        if (m.Applies(kDB_AddExpirationDateColumnVersion)) {
            // The column must exist before the next statement can give it a value in the rows
            // already there.
            m.RunD(kDB_ClientAddCreationDateColumnKey);
            m.RunD(kDB_ClientInitializeCreationDateColumn);
        }
        if (m.Applies(kDB_AddLDAPColumnsVersion)) m.RunD(kDB_ClientAddLDAPColumnsKey);
        if (m.Applies(kDB_UpdateContactNameLengthExtensionVersion))
            m.RunD(kDB_ClientUpdateContactNameLengthExtensionKey, Form::MySQLOnly);
        if (m.Applies(kDB_ClientAddQuorvinIndexesVersion)) {
            // Each pair holds the name that the guard looks for and the key of the statement that
            // creates the index. The two must agree for the guard to work.
            static constexpr std::pair<const char*, const char*> kIndexes[] = {
                {"mysqlidx01", kDB_ClientAddNameDeletedIndexKey},
                {"mysqlidx02", kDB_ClientAddAccessRightsCommMethodIndexKey},
                {"mysqlidx03", kDB_ClientAddCommMethodCommConfigIndexKey},
                {"mysqlidx04", kDB_ClientAddExpirationIndexKey},
                {"mysqlidx05", kDB_ClientAddLoginNameIndexKey},
                {"mysqlidx06", kDB_ClientAddMailboxPollingDisabledIndexKey},
            };
            // The guard lets this step be repeated: if a run stops after the third index, the
            // version is still the old one, and the next run passes over those three and adds the
            // rest.
            for (const auto& index : kIndexes)
                m.AddIndexIfMissing(index.first, [&] { m.RunD(index.second); });
        }
        if (m.Applies(kDB_AddAutoCreatedColumnVersion)) {
            m.RunD(kDB_ClientAddAutoCreatedColumnKey);
            // Changes rows, not layout, but needs no run on a recreated table, which has no old
            // rows to correct.
            m.RunD(kDB_ClientUpperCaseGUIDsForADContactsKey);
        }
        if (m.Applies(kDB_IncreasedAddressLengthVersion)) m.RunD(kDB_ClientIncreaseAddressLengthKey, Form::MySQLOnly);
        if (m.Applies(kDB_AddSSHPublicKeyColumnVersion)) m.RunD(kDB_ClientAddSSHPublicKeyKey);
        if (m.Applies(kDB_AddPasswordSaltVersion)) m.RunD(kDB_ClientAddPasswordSalt);
        // Recorded once, after all steps, so a failure anywhere above leaves the table marked with
        // the version it came from.
        m.Record();
    });
    // ---- contact store: the indexes its finders by name and by authentication
    // id and its custom mailbox check read through, on new databases and on
    // every older one.
    RunMigration(manager, kClient, [](Migration& m) {
        // This second run doesn't look at the version at all. The index checks alone decide, so it
        // also reaches tables that are already at the program's version.
        if (!m.SQLite()) return;
        // The same index as the first entry of kIndexes above. If the first run has just added it,
        // or the table was created with it, the guard finds it and nothing happens.
        m.AddIndexIfMissing("mysqlidx01", [&] { m.RunD(kDB_ClientAddNameDeletedIndexKey); });
        m.AddIndexIfMissing("auth_stream", [&] { m.RunD(kDB_ClientAddAuthStreamIndexKey); });
        m.AddIndexIfMissing("custom_mailbox", [&] { m.RunD(kDB_ClientAddCustomMailboxIndexKey); });
    });
}

void DbSchema::UpdateFilesTable(DbManager& manager)
{
    constexpr const char kDB_FilesHashColumnToUnsignedVersion[] = "5.0.0.14";
    constexpr const char kDB_FilesIDAddedToClientStatusIndexesVersion[] = "5.0.0.15";
    constexpr const char kDB_FilesChangedNamePathHash[] = "5.0.0.16";
    constexpr const char kDB_AddedOutputRemoteServiceStorage[] = "5.0.0.17";
    constexpr const char kDB_FilesAddQuorvinIndexesVersion[] = "5.0.0.18";
    constexpr const char kDB_AddTransferIDColumn[] = "6.0.0.01";
    constexpr const char kDB_FilesConvertToVarCharNameVersion[] = "6.0.2.02";
    constexpr const char kDB_DateTransIndex[] = "6.1.0.01";
    constexpr const char kDB_ConvertTransferIDToGUID[] = "7.1.0.01";
    RunMigration(manager, kFiles, [&](Migration& m) {
        if (!m.NeedsUpgrade()) return;
        if (m.Applies(kDB_FilesHashColumnToUnsignedVersion)) m.RecreateThroughDropTable();
        if (m.Applies(kDB_FilesIDAddedToClientStatusIndexesVersion))
            m.RunC(kDB_FilesIDAddedToClientStatusIndexesKey, Form::MySQLOnly);
        if (m.Applies(kDB_FilesChangedNamePathHash)) {
            // The four statements build on each other through a helper table: it is made, filled,
            // used for the update and then dropped. All four carry the same form, so SQLite skips
            // the whole group and never meets a statement whose table is absent.
            m.RunC(kDB_FilesCreateNamePathHashTempTable, Form::MySQLOnly);
            m.RunC(kDB_FilesPopulateNamePathHashTempTable, Form::MySQLOnly);
            m.RunC(kDB_FilesUpdateNamePathHash, Form::MySQLOnly);
            m.RunC(kDB_FilesDropNamePathHashTempTable, Form::MySQLOnly);
        }
        if (m.Applies(kDB_AddedOutputRemoteServiceStorage)) m.RunC(kDB_FilesAddRemoteOutputConfigKey);
        // Only the index is guarded here; the neighbouring steps rely on the version alone to run
        // once.
        if (m.Applies(kDB_FilesAddQuorvinIndexesVersion))
            m.AddIndexIfMissing("mysqlidx01", [&] { m.RunD(kDB_FilesAddStatusClientPriorityIDIndex); });
        if (m.Applies(kDB_AddTransferIDColumn)) m.RunC(kDB_FilesAddTransferIDColumnKey);
        if (m.Applies(kDB_FilesConvertToVarCharNameVersion)) {
            m.RunC(kDB_FilesConvertToVarCharName, Form::MySQLOnly);
            m.RunC(kDB_FilesConvertToFixedLength, Form::MySQLOnly);
        }
        if (m.Applies(kDB_DateTransIndex)) m.RunC(kDB_FilesAddDateTransmittedIndex);
        if (m.Applies(kDB_ConvertTransferIDToGUID)) {
            // SQLite skips the conversion but still gets the index in the next step. On MySQL the
            // order means that the index is built on the column in its converted type.
            m.RunC(kDB_FilesConvertTransferIDToGUID, Form::MySQLOnly);
            m.RunC(kDB_FilesAddTransferIDIndex);
        }
        m.Record();
    });
    // ---- file records: the index that the send list and the per-contact
    // counts read through, and the column that notes what each record's file
    // was when it was picked, on new databases and on every older one (whose
    // records note none).
    RunMigration(manager, kFiles, [](Migration& m) {
        // Also a precondition for ColumnExists below, whose query is meant for SQLite.
        if (!m.SQLite()) return;
        m.AddIndexIfMissing("client_status_priority", [&] { m.RunD(kDB_FilesAddClientStatusPriorityIndex); });
        // Adding a column that is already there fails in SQLite. The check lets this line run each
        // time UpdateFilesTable is called and take effect once.
        if (!m.ColumnExists("picked_file")) m.RunD(kDB_FilesAddPickedFileColumnKey);
    });
}

void DbSchema::UpdateLogTable(DbManager& manager)
{
    constexpr const char kDB_LogChangeToBackToMyISAMDBVersion[] = "5.0.0.12";
    // Not the value dclient and dFILES use under the same name.
    constexpr const char kDB_LogAddQuorvinIndexesVersion[] = "5.0.0.13";
    constexpr const char kDB_LogChangeIDToAutoInc[] = "5.0.0.15";
    constexpr const char kDB_RepairLogSequenceVersion[] = "5.0.0.16";
    constexpr const char kDB_AddLogTimeIndexVersion[] = "6.1.0.2";
    RunMigration(manager, kLog, [&](Migration& m) {
        if (!m.NeedsUpgrade()) return;
        if (m.Applies(kDB_LogChangeToBackToMyISAMDBVersion)) m.Recreate();
        if (m.Applies(kDB_LogAddQuorvinIndexesVersion)) {
            m.AddIndexIfMissing("mysqlidx01", [&] { m.RunD(kDB_LogAddTimestampClientIDUniqueIndex); });
            if (m.AddIndexIfMissing("mysqlidx02", [&] { m.RunD(kDB_LogAddClientIDTimestampUniqueIndex); }))
                m.RecordAs(kDB_LogAddQuorvinIndexesVersion);
        }
        if (m.Applies(kDB_LogChangeIDToAutoInc))
            m.RunM(kDB_LogAddAutoIncrementToIDColumnKey,
                   "ExecuteSQLCommand( con, cmd, mQueries.Get( kDB_LogAddAutoIncrementToIDColumnKey ) )");
        if (m.Applies(kDB_RepairLogSequenceVersion))
            m.RunM(kDB_LogRepairSequenceTableKey,
                   "ExecuteSQLCommand( con, cmd, mQueries.Get( kDB_LogRepairSequenceTableKey ) )");
        if (m.Applies(kDB_AddLogTimeIndexVersion))
            m.RunM(kDB_LogAddLogTimeIndexKey,
                   "ExecuteSQLCommand( con, cmd, mQueries.Get( kDB_LogAddLogTimeIndexKey ) )");
        // Replaces the intermediate version that the index step may have written.
        m.Record();
    });
}

void DbSchema::UpdateLogMsgTable(DbManager& manager)
{
    RunMigration(manager, kLogMsgs, [](Migration& m) {
        if (!m.NeedsUpgrade()) return;
        // On SQLite this step is skipped and the call comes down to raising the recorded version.
        if (m.Applies("5.0.0.02")) m.RunC(kDB_LogMsgsConvertToUTF8Key, Form::MySQLOnly);  // kDB_ConvertToUTF8Version
        m.Record();
    });
}

void DbSchema::UpdatePathsTable(DbManager& manager)
{
    RunMigration(manager, kPaths, [](Migration& m) {
        if (!m.NeedsUpgrade()) return;
        // Works as in UpdateLogMsgTable: the conversion reaches MySQL alone, and the version is
        // raised on both engines.
        if (m.Applies("5.0.0.02")) m.RunC(kDB_PathsConvertToUTF8Key, Form::MySQLOnly);  // kDB_ConvertToUTF8Version
        m.Record();
    });
}

// ---- Auxiliary tables ------------------------------------------------------------------

void DbSchema::UpdateVarDataTable(DbManager& manager)
{
    constexpr const char kDB_ChangedTypeToCharVersion[] = "5.0.0.02";
    constexpr const char kDB_AddedBackRefVersion[] = "5.0.0.03";
    RunMigration(manager, kVarData, [&](Migration& m) {
        if (!m.NeedsUpgrade()) return;
        if (m.Applies(kDB_ChangedTypeToCharVersion)) m.Recreate();
        if (m.Applies(kDB_AddedBackRefVersion)) m.RunC(kDB_VarDataAddBackRefColumnKey);
        m.Record();
    });
}

void DbSchema::UpdateJobTable(DbManager& manager)
{
    constexpr const char kDB_ChangedIDToUnsignedVersion[] = "5.0.0.01";
    RunMigration(manager, kJob, [&](Migration& m) {
        if (!m.NeedsUpgrade()) return;
        if (m.Applies(kDB_ChangedIDToUnsignedVersion)) m.Recreate();
        m.Record();
    });
}

void DbSchema::UpdatePrefsTable(DbManager& manager)
{
    constexpr const char kDB_RenamedBurgerCounterVersion[] = "5.0.0.02";
    constexpr const char kDB_ChangedToUnsignedBigIntVersion[] = "5.0.0.03";
    constexpr const char kDB_ChangedVarDataToLongBlobVersion[] = "5.0.0.04";
    constexpr const char kDB_UpdateATTEmail[] = "5.0.0.06";
    RunMigration(manager, kPrefs, [&](Migration& m) {
        if (!m.NeedsUpgrade()) return;
        if (m.Applies(kDB_RenamedBurgerCounterVersion)) {
            // The two renames have no form given, so they run on SQLite as well, unlike the two
            // type changes that follow.
            m.RunC(kDB_PrefsRenameBurgerCounterReceived);
            m.RunC(kDB_PrefsRenameBurgerCounterSent);
        }
        if (m.Applies(kDB_ChangedToUnsignedBigIntVersion)) m.RunC(kDB_PrefsAlterNumericDataToUnsigned, Form::MySQLOnly);
        if (m.Applies(kDB_ChangedVarDataToLongBlobVersion)) m.RunC(kDB_PrefsAlterVarDataToLongBlob, Form::MySQLOnly);
        if (m.Applies(kDB_UpdateATTEmail)) m.RunC(kDB_PrefsAlterATTEmail);
        m.Record();
    });
}

void DbSchema::UpdateSequenceTable(DbManager& manager)
{
    constexpr const char kDB_RemovedQuanityColunmnVersion[] = "5.0.0.01";
    constexpr const char kDB_AddedPathsSequenceVersion[] = "5.0.0.03";
    constexpr const char kDB_AddedXferSequenceVersion[] = "6.0.0.01";
    RunMigration(manager, kSequence, [&](Migration& m) {
        if (!m.NeedsUpgrade()) return;
        // Runs before the row steps, since a drop after them would take the new rows away again.
        if (m.Applies(kDB_RemovedQuanityColunmnVersion)) m.Recreate();
        // Rows, not layout: these still belong in a recreated table.
        if (m.Below(kDB_AddedPathsSequenceVersion)) m.RunC(kDB_SequenceAddPathsSequence);
        if (m.Below(kDB_AddedXferSequenceVersion)) m.RunC(kDB_SequenceAddXferSequence);
        m.Record();
    });
}

// This function and the six after it have no steps of their own. They exist separately so that
// each fits the list of migrations in UpdateTables and reports errors under its own family's name.
void DbSchema::UpdateAdminTable(DbManager& manager)
{
    RaiseVersionOnly(manager, kAdmin);
}
void DbSchema::UpdateBusinessGroupsTable(DbManager& manager)
{
    RaiseVersionOnly(manager, kBusinessGroups);
}
void DbSchema::UpdatePrivilegesTable(DbManager& manager)
{
    RaiseVersionOnly(manager, kPrivileges);
}
void DbSchema::UpdateAuthenticationTable(DbManager& manager)
{
    RaiseVersionOnly(manager, kAuthentication);
}
void DbSchema::UpdateGroupMembershipTable(DbManager& manager)
{
    RaiseVersionOnly(manager, kGroupMembership);
}
void DbSchema::UpdateTransfersTable(DbManager& manager)
{
    RaiseVersionOnly(manager, kTransfers);
}
void DbSchema::UpdateSessionsTable(DbManager& manager)
{
    RaiseVersionOnly(manager, kSessions);
}

// ---- Lists, statistics and pass keys -------------------------------------------------------

void DbSchema::UpdatePassKeysTable(DbManager& manager)
{
    constexpr const char kDB_PasskeysUpdateForUniquePasskeys[] = "6.2.0.2";
    RunMigration(manager, kPassKeys, [&](Migration& m) {
        if (!m.NeedsUpgrade()) return;
        if (m.Applies(kDB_PasskeysUpdateForUniquePasskeys)) {
            // Duplicates have to go first: a unique constraint can't be put on a column that still
            // holds equal values.
            m.RunC(kDB_PassKeysRemoveDuplicatePasskeys);
            m.RunC(kDB_PassKeysUpdateTableForUniquePasskeys);
        }
        m.Record();
    });
}

void DbSchema::UpdateListsTable(DbManager& manager)
{
    constexpr const char kDB_ListsConvertGroupsToListsVersion[] = "5.0.2.02";
    RunMigration(manager, kLists, [&](Migration& m) {
        if (m.Equals(kDB_ListsConvertGroupsToListsVersion)) {
            ConvertListType(manager, dbTypeFwdContacts, "ConvertVarDataToListsTable( dbTypeFwdContacts )");
            ConvertListType(manager, dbTypeAvailFwdUsers, "ConvertVarDataToListsTable( dbTypeAvailFwdUsers )");
            ConvertListType(manager, dbTypeEventFilterContacts,
                            "ConvertVarDataToListsTable( dbTypeEventFilterContacts )");
        } else if (m.NeedsUpgrade() && m.Below(kDB_ListsConvertGroupsToListsVersion)) {
            ConvertListType(manager, dbTypeGroupMembers, "ConvertVarDataToListsTable( dbTypeGroupMembers )");
        }
        // Recorded in every case, also when the table was current.
        m.Record();
    });
}

namespace {

// The first name is the stored one, the second its replacement. No new name appears as an old one,
// so the order of the pairs doesn't matter and a repeated rename finds nothing to change.
constexpr std::pair<const char*, const char*> kStatsTypeRenames[] = {
    {"FileXfer_Bytes_Sent", "FileXfer_KBytes_Sent"},
    {"FileXfer_Bytes_Received", "FileXfer_KBytes_Received"},
    {"FileXfer_Bytes_Sent_TCPIP", "FileXfer_KBytes_Sent_TCPIP"},
    {"FileXfer_Bytes_Received_TCPIP", "FileXfer_KBytes_Received_TCPIP"},
    {"FileXfer_Bytes_Sent_SSL", "FileXfer_KBytes_Sent_SSL"},
    {"FileXfer_Bytes_Received_SSL", "FileXfer_KBytes_Received_SSL"},
    {"FileXfer_Bytes_Sent_HotFolder", "FileXfer_KBytes_Sent_HotFolder"},
    {"FileXfer_Bytes_Received_HotFolder", "FileXfer_KBytes_Received_HotFolder"},
    {"FileXfer_Bytes_Sent_FTPServer", "FileXfer_KBytes_Sent_FTPServer"},
    {"FileXfer_Bytes_Received_FTPServer", "FileXfer_KBytes_Received_FTPServer"},
    {"FileXfer_Bytes_Sent_FTPClient", "FileXfer_KBytes_Sent_FTPClient"},
    {"FileXfer_Bytes_Received_FTPClient", "FileXfer_KBytes_Received_FTPClient"},
};

// Renames one statistics type (both names bound): a failure is logged (by
// HandleSaException) and the next rename follows.
void RenameStatsType(DbManager& manager, Migration& m, const char* oldType, const char* newType)
{
    // A fresh command per rename, so no parameters from the previous one remain bound.
    SACommand cmd(m.Connection());
    try {
        cmd.setCommandText(gQueries.Get(kDB_StatsRenameBytesToKBytesKey).c_str());
        // Values are bound in order, the new name first; the statement must therefore set the type
        // before it tests it.
        cmd << SAString(newType) << SAString(oldType);
        DB_ExecuteSQLCommand(cmd);
    } catch (const SAException& e) {
        // The returned code is dropped on purpose of going on: nothing is thrown, so the version
        // is still raised even if a rename failed.
        manager.HandleSaException("DbManager::ExecuteSQLCommand", e, m.Connection(), &cmd);
    }
}

// A guarded block: whatever leaves it drops the statistics table first; a
// kit exception then goes on unchanged, any other failure as 0x10025.
template <typename Block>
void GuardedStatsBlock(DbManager& manager, Migration& m, const std::string& table, Block block)
{
    // Swallows its own errors because it is called inside a handler, where a new exception would
    // take the place of the one being reported.
    const auto dropTable = [&] {
        try {
            manager.DropDBObject(m.Connection(), kDB_DropTableKey, kDB_ShowTablesKey, table);
        } catch (...) {
            // Logged where it failed; the block's own failure is what goes on.
        }
    };
    try {
        block();
    } catch (const SAException&) {
        dropTable();
        throw;
    } catch (...) {
        // Codes thrown by RunC arrive here too, so a failed statement in the block leaves as the
        // general code and not as its own.
        dropTable();
        throw kDB_UnhandledException;
    }
}

}  // namespace

void DbSchema::UpdateStatsTable(DbManager& manager)
{
    constexpr const char kDB_StatsAddClientIDColumnVersion[] = "6.0.0.01";
    constexpr const char kDB_StatsMoveClientIDColumnVersion[] = "6.0.0.02";
    constexpr const char kDB_StatsAddedMoreDataColumnsVersion[] = "6.0.0.3";
    constexpr const char kDB_StatsRenamedTypesVersion[] = "6.0.0.05";
    constexpr const char kDB_StatsAddTypeIndexVersion[] = "6.0.0.06";
    constexpr const char kDB_StatsAddTypeIndex2Version[] = "6.0.0.07";
    constexpr const char kDB_StatsUpdateIndexes[] = "6.1.0.1";
    RunMigration(manager, kStats, [&](Migration& m) {
        if (!m.NeedsUpgrade()) return;
        // Looked up once before the steps, so the drop after a failure has the name at hand.
        const std::string table = m.Table();
        if (m.Applies(kDB_StatsAddClientIDColumnVersion)) {
            GuardedStatsBlock(manager, m, table, [&] {
                m.RunC(kDB_StatsAddClientIDColumnKey);
                m.RunC(kDB_StatsMoveClientIDColumnKey, Form::MySQLOnly);
                m.RunC(kDB_StatsAddClientIDIndexKey);
            });
            // Outside the guarded block: a failure here ends the migration but leaves the table in
            // place.
            m.RunC(kDB_StatsDeleteRowsWithNoOwnerKey);
        }
        if (m.Applies(kDB_StatsMoveClientIDColumnVersion)) {
            GuardedStatsBlock(manager, m, table, [&] {
                m.RunC(kDB_StatsMoveClientIDColumnKey, Form::MySQLOnly);
                m.AddIndexIfMissing("client_id_idx", [&] { m.RunC(kDB_StatsAddClientIDIndexKey); });
            });
        }
        if (m.Applies(kDB_StatsAddedMoreDataColumnsVersion)) m.RunC(kDB_StatsAddAdditionalDataColumnsKey);
        if (m.Applies(kDB_StatsRenamedTypesVersion))
            for (const auto& [oldType, newType] : kStatsTypeRenames)
                RenameStatsType(manager, m, oldType, newType);
        if (m.Applies(kDB_StatsAddTypeIndexVersion)) m.RunC(kDB_StatsAddTypeIndexKey);
        if (m.Applies(kDB_StatsAddTypeIndex2Version)) m.RunC(kDB_StatsAddTypeIndex2Key);
        if (m.Applies(kDB_StatsUpdateIndexes)) {
            // Dropping an index that isn't there is an error, so each is checked first. The names
            // stay distinct under NamesIndex, because "type_idx2" doesn't end in "_type_idx".
            if (m.IndexExists("type_idx")) m.RunC(kDB_StatsDropTypeIdxKey);
            if (m.IndexExists("type_idx2")) m.RunC(kDB_StatsDropTypeIdx2Key);
            // Runs after the drops, so the table never carries the old and the new type indexes
            // together.
            m.RunC(kDB_StatsTypeIndexesReduxKey);
        }
        m.Record();
    });
}
