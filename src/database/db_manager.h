// The database manager, its connection pool and the scoped connection lease.
#pragma once

#include "database/db_queries.h"
#include "platform/sqlkit/sqlkit.h"
#include "runtime/cooperative_thread.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class DbManager;
class DbConnectionPool;

// Database error codes (module 1).
inline constexpr uint32_t kDB_ParamErr = 0x10002;
inline constexpr uint32_t kDB_NoDBMSType = 0x10003;
inline constexpr uint32_t kDB_RecordNotFound = 0x10004;
inline constexpr uint32_t kDB_VarDataNotFound = 0x10015;
inline constexpr uint32_t kDB_UnhandledException = 0x10025;
inline constexpr uint32_t kDB_SelectionNotFound = 0x10027;
inline constexpr uint32_t kDB_TableCreateFailed = 0x10028;
inline constexpr uint32_t kDB_UnsupportedCurVersion = 0x1002A;
inline constexpr uint32_t kDB_UnsupportedMinVersion = 0x1002B;
inline constexpr uint32_t kDB_OverallVersionTooNew = 0x1002D;
inline constexpr uint32_t kDB_WrongQueryFileVersion = 0x1002E;
inline constexpr uint32_t kDB_NoConnections = 0x10030;
inline constexpr uint32_t kDB_UnhandledSQLException = 0x10031;
inline constexpr uint32_t kDB_NoQueryForKey = 0x10032;
inline constexpr uint32_t kDB_MySQLError = 0x10036;
inline constexpr uint32_t kDB_NoInfoOnInsertErr = 0x10039;
inline constexpr uint32_t kDB_InvalidMySQLVersionFound = 0x1003D;
inline constexpr uint32_t kDB_SequenceExhausted = 0x10044;  // a sequence has no id left
// Another connection or program held the database locked past the
// statement's wait (SQLITE_BUSY, SQLITE_LOCKED): its text names the database
// and how long it was waited for (DB_RequestErrorString).
inline constexpr uint32_t kDB_DatabaseBusy = 0x10045;
// The last value a sequence hands out: ids are unsigned 32-bit.
inline constexpr int64_t kDB_LastSequenceValue = 0xFFFFFFFF;
inline constexpr uint16_t kDB_OverallNeedsUpgrade = 66;

// The settings with which the database is opened.
struct DB_SettingsRecord {
    std::string host;
    std::string databaseName;
    std::string user;
    std::string password;
    std::string databaseText;
    int32_t dbmsType = 0;  // 9 MySQL, 11 SQLite, 0 not specified
    std::u16string queriesFolder;
    std::u16string dataFolder;
    std::u16string overrideQueryFile;
    int32_t settingsLevel = 0;  // 13 once the database start has filled the record
};

// A connection of the pool. It goes back to the pool when the last command on
// it is destroyed and no lease holds it.
class PooledSAConnection : public SAConnection {
public:
    explicit PooledSAConnection(DbConnectionPool* pool) : mPool(pool) {}

    void MakeConnectionAvailable();
    void MarkTaken();
    uint32_t GetTimeTaken() const { return mTimeTaken; }
    void SetTimeTaken(uint32_t seconds) { mTimeTaken = seconds; }
    std::string GetLastCommandText() const;

    int Leases() const { return mLeases.load(); }

protected:
    void UnRegisterCommand(SACommand* command) override;

private:
    friend class DbConnectionLease;
    DbConnectionPool* mPool;
    uint32_t mTimeTaken = 0;
    std::atomic<int> mLeases{0};
};

// One borrowing of a pooled connection. While a lease lives, destroying
// commands never hands the connection back; when the lease ends, the
// connection goes back unless a command still holds it (an open selection,
// which returns it when it is freed). So a borrowed connection is returned
// exactly once, whatever throws.
class DbConnectionLease {
public:
    DbConnectionLease() = default;
    explicit DbConnectionLease(PooledSAConnection* connection);
    DbConnectionLease(DbConnectionLease&& other) noexcept;
    DbConnectionLease& operator=(DbConnectionLease&& other) noexcept;
    DbConnectionLease(const DbConnectionLease&) = delete;
    DbConnectionLease& operator=(const DbConnectionLease&) = delete;
    ~DbConnectionLease() { Release(); }

    SAConnection* get() const { return mConnection; }
    SAConnection* operator->() const { return mConnection; }
    SAConnection& operator*() const { return *mConnection; }
    // Only a named lease converts: a temporary one would hand the connection
    // back at the end of the statement while the pointer lives on.
    operator SAConnection*() const& { return mConnection; }
    operator SAConnection*() const&& = delete;
    explicit operator bool() const { return mConnection != nullptr; }

    // Ends the lease now (returns the connection unless a command holds it).
    void Release();

private:
    PooledSAConnection* mConnection = nullptr;
};

class DbConnectionPool {
public:
    explicit DbConnectionPool(DbManager* owner) : mOwner(owner) {}
    virtual ~DbConnectionPool();

    // Reopens the pool's connections (after CloseConnections) and creates new
    // ones up to `wanted`. 0 when at least one connection is open, else the
    // code of the last failure; a connection that does not open is dropped.
    [[nodiscard]] uint32_t OpenConnections(int16_t wanted);
    PooledSAConnection* GetConnection(const char* tag, bool mayCreate);
    // A connection whose borrower's transaction cannot be rolled back when it
    // comes back is dropped (deleted), not made available.
    void MakeConnectionAvailable(SAConnection* connection, bool lockHeld);
    void ReturnConnection(SAConnection* connection) { MakeConnectionAvailable(connection, false); }
    void MarkBusy(PooledSAConnection* connection);
    void CloseConnections(bool lockHeld);
    void ClearPool(bool lockHeld);
    // Reports connections lent for an hour or more; they are not deleted,
    // since their borrowers still hold them.
    std::vector<SAConnection*> KillStalledConnections(uint32_t timeNow = 0);

    std::size_t AvailableCount() const;
    std::size_t BusyCount() const;
    int64_t OpenCount() const;
    bool IsOpened() const;
    bool IsAvailable(const SAConnection* connection) const;
    bool IsBusy(const SAConnection* connection) const;
    // Returns a leased connection that nothing holds any more.
    void ReturnIfIdle(PooledSAConnection* connection);

private:
    using Queue = std::deque<PooledSAConnection*>;
    // Connects the pool's connections again and counts those that open; one
    // that does not is deleted, or, when lent, moved to the dropped list.
    // 0, or the code of the last failure.
    [[nodiscard]] uint32_t ReopenConnections();
    void CloseConnectionsInList(Queue& queue);
    void DeleteConnectionsInList(Queue& queue);

    // Baton holders take it: what runs under it waits for a busy database
    // keeping the baton (DbUnderPoolLock) and never gives the baton up.
    mutable BatonHolderMutex<std::recursive_mutex> mLock;
    Queue mAvailable;
    Queue mBusy;
    Queue mDropped;  // lent, not counted: deleted when given back
    int64_t mOpenCount = 0;
    DbManager* mOwner;
    bool mOpened = false;
};

// Marks the calling thread, while it lives, as running statements under the
// pool's lock (connecting, giving a connection back, closing): such a
// statement waits for a busy database keeping the cooperative baton, since
// another thread may be waiting for that lock while it holds the baton.
// Elsewhere a statement waits without the baton (DbManager::Connect).
class DbUnderPoolLock {
public:
    DbUnderPoolLock();
    ~DbUnderPoolLock();
    DbUnderPoolLock(const DbUnderPoolLock&) = delete;
    DbUnderPoolLock& operator=(const DbUnderPoolLock&) = delete;
    static bool Active();
};

// Switches a connection's autocommit for a scope and restores it after.
class StDBAutoCommitSetter {
public:
    StDBAutoCommitSetter(SAConnection* connection, bool wanted);
    virtual ~StDBAutoCommitSetter();

private:
    SAConnection* mConnection;
    SAAutoCommit_t mFound;
    bool mChanged = false;
};

struct LockedCounter {
    std::atomic<uint32_t> count{0};
    uint32_t Increment() { return count.fetch_add(1) + 1; }
};

class DbManager {
public:
    static DbManager& Instance();
    ~DbManager();
    DbManager(const DbManager&) = delete;
    DbManager& operator=(const DbManager&) = delete;

    // Life, settings and connections. Init and LoadQueries throw the code of
    // a query folder that cannot be read (a single bad file only is traced).
    void Init(DB_SettingsRecord settings);
    void LoadQueries(const std::u16string& queriesFolder);
    int32_t GetDBMSType() const { return mSettings.dbmsType; }
    int32_t GetSettingsLevel() const { return mSettings.settingsLevel; }
    const DB_SettingsRecord& Settings() const { return mSettings; }
    void BuildConnectString(std::string& out, bool withDatabase) const;
    [[nodiscard]] uint32_t Connect(SAConnection* connection);
    [[nodiscard]] uint32_t Disconnect(SAConnection* connection);
    // Lends a ready connection for the tag; throws the bare code 0x10030 when
    // the pool lends none.
    DbConnectionLease GetConnection(const char* tag);
    [[nodiscard]] uint32_t SetNamesUTF8ForMySQL(SAConnection* connection);
    [[nodiscard]] uint32_t KillStalledConnections();
    DbConnectionPool& Pool() { return mPool; }
    const std::string& DBMSName(int32_t type) const;

    // Statements and errors. The code of a kit exception: kDB_DatabaseBusy
    // for a database that another connection or program held locked (the
    // thread's busy mark is set, DB_TakeBusyFailure), kDB_MySQLError on
    // MySQL, else kDB_UnhandledException; the statement is logged and the
    // connection rolled back.
    uint32_t HandleSaException(const char* functionName, const SAException& exception, SAConnection* connection,
                               SACommand* command);
    // The database layer's catch-site ladder, inside a catch block: an
    // SAException goes through HandleSaException (logged, rolled back, its
    // code); anything else gives DB_CodeOfCurrentException().
    uint32_t CodeOfFailure(const char* functionName, SAConnection* connection, SACommand* command);
    [[nodiscard]] uint32_t ExecuteSQLCommand(SAConnection* connection, SACommand* command, const char* text);
    [[nodiscard]] uint32_t Commit(SAConnection* connection);
    [[nodiscard]] uint32_t UnlockTables(SAConnection* connection);
    void SetIDParam(SACommand& command, uint32_t id, const char* name);
    uint32_t IncrementSQLCount() { return mSQLCount.Increment(); }
    uint32_t SQLCount() const { return mSQLCount.count.load(); }

    // Table versions.
    std::string GetTableVersion(const char* nameKey);
    [[nodiscard]] uint32_t CheckOverallVersion();

    // Schema objects, counts and ids.
    // Whether the table or object is there (names compare ignoring case).
    // A look-up that fails (no query for the list, a statement error, no
    // memory) throws: a failure never reads as absence.
    bool FindTable(const std::string& name);
    bool CheckDBObjectExists(SAConnection* connection, const char* listKey, const std::string& name,
                             const std::string& table);
    void DropDBObject(SAConnection* connection, const char* dropKey, const char* listKey, const std::string& name);
    void DropTable(const char* nameKey);
    [[nodiscard]] uint32_t DropAllTables();
    [[nodiscard]] uint32_t GetNumRecords(const char* tableKey, uint32_t& count);
    uint32_t GetLastInsertID(SACommand& command);
    [[nodiscard]] uint32_t GetNumRowsInResultSet(SACommand& command, int64_t& count);
    [[nodiscard]] uint32_t GetNumRowsAffectedByInsert(SACommand& command, int64_t& a, int64_t& b);
    bool CreateSequence(const char* nameKey);
    void CreateSequences();
    // The sequence's value; 0 when it cannot be read.
    uint32_t GetCurSequenceId(const std::string& name) noexcept;
    // Advances the sequence by one and answers the new value; 0 when it
    // cannot (a sequence at its last value stays there).
    uint32_t UpdateSequenceId(const std::string& name) noexcept;
    // The same for the sequence that a query key names.
    uint32_t GetCurSequenceIdOfKey(const char* nameKey) noexcept;
    uint32_t UpdateSequenceIdOfKey(const char* nameKey) noexcept;
    // The id of a new row: the sequence's next value. Throws the failure's
    // code: kDB_SequenceExhausted when the sequence stands at its last value,
    // the code HandleSaException gives a kit exception, kDB_UnhandledException
    // when the sequence is missing.
    uint32_t NewRecordID(const std::string& name);

    // Stored commands of open selections.
    static constexpr int kStoredCommandSlots = 100;
    [[nodiscard]] int16_t StoreCommand(SACommand* command);
    SACommand* GetStoredCommand(int16_t id) const;
    SACommand* RemoveStoredCommand(int16_t id);

    uint32_t GetOwningContactForVarData(uint32_t varId, SAConnection* connection);
    [[nodiscard]] uint32_t ConvertVarDataToListsTable(uint32_t dataType);

    // MySQL information (its statements are not in the SQLite query files).
    [[nodiscard]] uint32_t GetDBMSVersion(std::string& out);
    [[nodiscard]] uint32_t CheckDBMSVersion();
    [[nodiscard]] uint32_t SetQueryCacheType(uint16_t type);
    [[nodiscard]] uint32_t GetDBMSStatus(std::map<std::string, uint64_t>& out);

    // Schema creation and upgrade.
    [[nodiscard]] uint32_t CreateDb();
    void CreateTable(const char* nameKey, const char* createKey, const char* programVersion, const char* curVersionKey,
                     const char* minVersionKey);
    void UpdateVersionTable(const char* nameKey, const std::string& curVersion, const std::string& minVersion);
    [[nodiscard]] uint32_t CreateTables();
    [[nodiscard]] uint32_t UpdateVDDatabase();
    [[nodiscard]] uint32_t UpdateTables();
    // At start, before anything is read: gives the key columns of TABLE_VERSION, SEQUENCE and PREFERENCES, which
    // the look-ups match without regard to case, the case-blind collation
    // where a database of an older layout lacks it (SQLite only). Rows whose
    // keys differ only in case become one: the highest sequence, else the
    // row written last. Throws on failure.
    void MakeKeyColumnsCaseBlind();
    // At start, once the tables exist: rewrites the file names and folder
    // paths that earlier versions stored with each half of a surrogate pair
    // as its own three-byte sequence into standard UTF-8, the form every text
    // column holds now, so that a search by the real bytes finds them (SQLite
    // only). Idempotent; a row changed meanwhile by another process is left
    // as that process wrote it. Throws on failure.
    void StoreStandardUtf8Text();

    // Steps the schema work adds to CreateTables (after TABLE_VERSION and
    // SEQUENCE, before the overall row) and to UpdateTables (before the
    // sequences are created). Each throws on failure.
    using SchemaStep = std::function<void(DbManager&)>;
    void SetSchemaSteps(SchemaStep createTables, SchemaStep updateTables, SchemaStep updateDatabase);

    // For tests: forget the settings and the stored commands.
    void ResetForTesting();

private:
    DbManager();
    DbQueries& mQueries;
    std::array<SACommand*, kStoredCommandSlots> mStoredCommands{};
    DB_SettingsRecord mSettings;
    DbConnectionPool mPool;
    // Advances a sequence on the connection: its new value, 0 when the
    // sequence is missing. Throws kit exceptions, and kDB_SequenceExhausted
    // (nothing changed) for a sequence at its last value.
    uint32_t AdvanceSequence(SAConnection* connection, SACommand& command, const std::string& name);
    // The sequence name a query key gives; null (the failure logged) when the
    // query files have none.
    const std::string* SequenceNameOfKey(const char* nameKey, const char* functionName) noexcept;

    std::map<int32_t, std::string> mDBMSNames;
    LockedCounter mSQLCount;
    SchemaStep mCreateTablesStep, mUpdateTablesStep, mUpdateDatabaseStep;
};

#define gDbManager (DbManager::Instance())

// Debug-log lines of the database module: one line end is always added.
void DB_DebugLogLine(uint32_t mode, const char* text);
void DB_LogErrorLine(const char* text);
// Inside a catch block: the code of the exception in flight, as the database
// layer reports failures (a CVDException's code, a bare code, else 0x10025).
uint32_t DB_CodeOfCurrentException() noexcept;
// Inside a catch block of a function that answers a value rather than a code:
// writes the failure in flight to the error log under the function's name,
// with its code (DbManager::CodeOfFailure, without a connection to roll back).
void DB_LogCurrentException(const char* functionName) noexcept;
// The formatting form: printf-style with at least one value.
template <typename First, typename... Rest>
void DB_DebugLogLine(uint32_t mode, const char* format, First first, Rest... rest)
{
    char line[1024];
    std::snprintf(line, sizeof line, format, first, rest...);
    DB_DebugLogLine(mode, line);
}
