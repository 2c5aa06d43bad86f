// SAConnection over one sqlite3 handle.
#include "platform/sqlkit/sqlkit.h"
#include "platform/win32/unique_fd.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string LowerCase(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The program's files are private to the user: a new database file is made
// 0600 before SQLite opens it, and SQLite gives its -wal and -shm files the
// same mode as the database file.
void CreatePrivateFile(const char* path)
{
    // SQLite's own names for a database that has no file.
    if (!*path || std::strcmp(path, ":memory:") == 0) return;
    // Made and closed at once; an existing file is left as it is.
    plat::UniqueFd made(plat::sys::open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
}

// SQLite's own opens (a database, its journal, -wal and -shm files, their
// folder) are the program's file opens: one at a number kept for UDT's
// sockets fails as out of descriptors, and SQLite's open with it, leaving no
// file made (platform/win32/sys_calls.h).
int OrdinaryOpen(const char* path, int flags, int mode)
{
    return plat::OpenOrdinary(path, flags, static_cast<mode_t>(mode));
}

// Puts OrdinaryOpen in the place of SQLite's open, once, before the first
// connection of the process opens.
void TakeSqliteOpensAsOrdinary()
{
    static const bool installed = [] {
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        return vfs && vfs->iVersion >= 3 && vfs->xSetSystemCall &&
               vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&OrdinaryOpen)) == SQLITE_OK;
    }();
    (void)installed;
}

}  // namespace

SAConnection::SAConnection() = default;

SAConnection::~SAConnection()
{
    // Commands that outlive the connection are detached, so that their own
    // destruction later does not reach into freed memory.
    for (SACommand* command : mCommands)
        command->Detach();
    mCommands.clear();
    try {
        Disconnect();
    } catch (...) {
    }
}

void SAConnection::Connect(const SAString& dbString, const SAString&, const SAString&, SAClient_t client, void*)
{
    if (client != SA_Client_NotSpecified) mClient = client;
    if (mClient != SA_SQLite_Client) throw SAException(SA_Library_Error, -1, -1, "API client not supported");
    if (mDb) Disconnect();

    // The database is never reached through a link planted at its path: a
    // dangling one would make it elsewhere, another would lend us its file.
    struct stat st {};
    if (::lstat(dbString, &st) == 0 && S_ISLNK(st.st_mode))
        throw SAException(SA_DBMS_API_Error, SQLITE_CANTOPEN_SYMLINK, -1,
                          SAString("the database path is a symbolic link: ") + SAString(dbString));
    CreatePrivateFile(dbString);
    TakeSqliteOpensAsOrdinary();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(
        dbString, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
        nullptr);
    if (rc != SQLITE_OK) {
        SAString text(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        const int native = db ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close_v2(db);
        throw SAException(SA_DBMS_API_Error, native, -1, text);
    }
    sqlite3_extended_result_codes(db, 1);
    const SAString timeout = Option("BusyTimeout");
    mBusyTimeoutMs = timeout.IsEmpty() ? 0 : static_cast<unsigned>(std::max(0, std::atoi(timeout)));
    sqlite3_busy_handler(db, &SAConnection::OnBusy, this);
    mDb = db;
}

int SAConnection::OnBusy(void* connection, int tries)
{
    // SQLite's own busy timeout sleeps in the same steps; here each pause is
    // the pause function's, and the time is counted on the steady clock.
    static constexpr unsigned kPauses[] = {1, 2, 5, 10, 15, 20};
    auto* self = static_cast<SAConnection*>(connection);
    const auto now = std::chrono::steady_clock::now();
    if (tries == 0) self->mBusySince = now;
    std::chrono::steady_clock::time_point deadline;
    if (!SABusyDeadline::Current(deadline)) deadline = self->mBusySince + std::chrono::milliseconds(self->mBusyTimeoutMs);
    if (now >= deadline) {
        self->mGaveUpAfterMs = static_cast<unsigned>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - self->mBusySince).count());
        return 0;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const std::size_t step = std::min<std::size_t>(static_cast<std::size_t>(tries), std::size(kPauses) - 1);
    const unsigned pause = static_cast<unsigned>(std::min<long long>(kPauses[step], left));
    if (self->mBusyPause)
        self->mBusyPause(pause);
    else
        ::usleep(pause * 1000u);
    return 1;
}

// ---- SABusyDeadline

namespace {

thread_local const SABusyDeadline* tBusyDeadline = nullptr;

}  // namespace

SABusyDeadline::SABusyDeadline(std::chrono::steady_clock::time_point deadline)
    : mOuter(tBusyDeadline), mDeadline(deadline)
{
    tBusyDeadline = this;
}

SABusyDeadline::~SABusyDeadline()
{
    tBusyDeadline = mOuter;
}

bool SABusyDeadline::Current(std::chrono::steady_clock::time_point& deadline)
{
    if (!tBusyDeadline) return false;
    deadline = tBusyDeadline->mDeadline;
    return true;
}

void SAConnection::Disconnect()
{
    if (!mDb) return;
    for (SACommand* command : mCommands)
        command->ReleaseStatements();
    (void)mStatementCache.Clear();  // nothing is lent any more
    // Every statement of the kit is finalized now, so the handle closes at
    // once. One prepared on NativeHandle() and still open makes sqlite3_close
    // refuse; the handle then goes when that statement is finalized.
    if (sqlite3_close(mDb) != SQLITE_OK) sqlite3_close_v2(mDb);
    mDb = nullptr;
}

SAString& SAConnection::setOption(const SAString& name)
{
    return mOptions[LowerCase(name.str())];
}

SAString SAConnection::Option(const SAString& name) const
{
    const auto found = mOptions.find(LowerCase(name.str()));
    return found == mOptions.end() ? SAString() : found->second;
}

bool SAConnection::InTransaction() const
{
    return mDb && !sqlite3_get_autocommit(mDb);
}

void SAConnection::setAutoCommit(SAAutoCommit_t state)
{
    const SAAutoCommit_t before = mAutoCommit;
    mAutoCommit = state;
    if (state == SA_AutoCommitOn && before != SA_AutoCommitOn && InTransaction()) ExecuteDirect("COMMIT");
}

void SAConnection::Commit()
{
    if (InTransaction()) ExecuteDirect("COMMIT");
}

void SAConnection::Rollback()
{
    if (InTransaction()) ExecuteDirect("ROLLBACK");
}

void SAConnection::BeginIfNeeded()
{
    // BEGIN IMMEDIATE takes the write lock at once, so that a read followed
    // by a write in one transaction cannot fail on a lock upgrade between two
    // connections; the busy timeout covers the wait.
    if (mAutoCommit == SA_AutoCommitOff && !InTransaction()) ExecuteDirect("BEGIN IMMEDIATE");
}

void SAConnection::ExecuteDirect(const char* sql)
{
    if (!mDb) throw SAException(SA_Library_Error, -1, -1, "Connection is not open");
    if (sqlite3_exec(mDb, sql, nullptr, nullptr, nullptr) != SQLITE_OK) ThrowLastError();
}

void SAConnection::ThrowLastError() const
{
    const int native = sqlite3_extended_errcode(mDb);
    const char* text = sqlite3_errmsg(mDb);
    if (!text || !*text) text = sqlite3_errstr(native);
    throw SAException(SA_DBMS_API_Error, native, -1, text);
}

void SAConnection::RegisterCommand(SACommand* command)
{
    mCommands.push_back(command);
}

void SAConnection::UnRegisterCommand(SACommand* command)
{
    const auto found = std::find(mCommands.begin(), mCommands.end(), command);
    if (found != mCommands.end()) mCommands.erase(found);
}
