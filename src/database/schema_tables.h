// The database schema: creation of the tables, the overall upgrade of old
// databases and the migration of every table from the version recorded for
// it in TABLE_VERSION to the version this program expects.
//
// DbManager runs these through the steps that DB_InstallSchema sets with
// DbManager::SetSchemaSteps: CreateTables adds its tables after
// TABLE_VERSION and SEQUENCE, UpdateVDDatabase is the whole overall upgrade,
// UpdateTables runs every migration before the sequences are created.
#pragma once

#include <cstdint>
#include <functional>

class DbManager;

// Sets the schema steps of the database manager (idempotent).
void DB_InstallSchema();

// One versioned table: its query keys and the newest schema version of it
// that the program knows (the ceiling of the query files' versions and the
// version its migration records).
struct TableFamily {
    const char* function;  // the migration's name, its connection tag and log name
    const char* nameKey;
    const char* createKey;
    const char* curVersionKey;
    const char* minVersionKey;
    const char* programVersion;
};

namespace schema_families {
extern const TableFamily kVersion, kSequence, kClient, kFiles, kLog, kLogMsgs, kPaths, kJob, kVarData, kPrefs, kLists,
    kStats, kPassKeys, kAdmin, kBusinessGroups, kPrivileges, kAuthentication, kGroupMembership, kTransfers, kSessions;
}

// The overall upgrade bound: an overall version below it is upgraded.
inline constexpr const char kDB_OverallUpgradeBoundVersion[] = "6.2.0.1";

class DbSchema {
public:
    // The tables of CreateTables after TABLE_VERSION and SEQUENCE. Throws.
    static void CreateTables(DbManager& manager);
    // The overall upgrade of an old database. Throws.
    static void UpdateVDDatabase(DbManager& manager);
    // Every migration, in their fixed order; the first failure ends the run.
    static void UpdateTables(DbManager& manager);

    // The migrations; each throws its failure (a bare code or CVDException).
    static void UpdateSequenceTable(DbManager& manager);
    static void UpdateClientTable(DbManager& manager);
    static void UpdateFilesTable(DbManager& manager);
    static void UpdateJobTable(DbManager& manager);
    static void UpdateLogTable(DbManager& manager);
    static void UpdateLogMsgTable(DbManager& manager);
    static void UpdatePathsTable(DbManager& manager);
    static void UpdateAdminTable(DbManager& manager);
    static void UpdateBusinessGroupsTable(DbManager& manager);
    static void UpdatePrivilegesTable(DbManager& manager);
    static void UpdateAuthenticationTable(DbManager& manager);
    static void UpdateGroupMembershipTable(DbManager& manager);
    static void UpdateStatsTable(DbManager& manager);
    static void UpdateListsTable(DbManager& manager);
    static void UpdatePassKeysTable(DbManager& manager);
    static void UpdatePrefsTable(DbManager& manager);
    static void UpdateVarDataTable(DbManager& manager);
    static void UpdateTransfersTable(DbManager& manager);
    static void UpdateSessionsTable(DbManager& manager);

    // Creates one family's table when it is missing (with its version row).
    static void CreateTable(DbManager& manager, const TableFamily& family);

    // For tests: called after each table that CreateTables makes sure of and
    // after each migration, with the family's function name or the table's
    // name key. A test may end the process there to simulate a crash.
    using CheckpointHook = std::function<void(const char* what)>;
    static void SetCheckpointHookForTesting(CheckpointHook hook);
    static void Checkpoint(const char* what);
};
