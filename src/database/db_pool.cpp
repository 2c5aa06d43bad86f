// The connection pool and its leases.
#include "database/db_manager.h"

#include "database/db_core.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"
#include "runtime/sys_logger.h"
#include "runtime/time_dates.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace {

// Switches passed to debugLog_IsEnabled: 24 gates every PoolLine, while 31 separately gates the
// listing of lent connections that GetConnection writes when it has to create one.
constexpr uint32_t kPoolBit = 24;
constexpr uint32_t kBusyBit = 31;

// Declared apart from its definition to carry the format attribute: the compiler then checks the
// values from the fourth parameter on against the format in the third.
void PoolLine(const char* tag, bool prefix, const char* format, ...) __attribute__((format(printf, 3, 4)));
void PoolLine(const char* tag, bool prefix, const char* format, ...)
{
    // Tested before any formatting, so a disabled log costs only this call. The caller's arguments
    // are evaluated regardless, which is why UnRegisterCommand tests the same switch before it
    // builds its text.
    if (!debugLog_IsEnabled(kMODULE_DB, kPoolBit)) return;
    va_list args;
    va_start(args, format);
    const std::string text = FormatTraceTextV(format, args, 255);
    va_end(args);
    CVDSysLogger::Write(7, tag, prefix ? ("[DB]  " + text).c_str() : text.c_str(), 0);
}

// Local seconds for the lease stamps: the zone is read at most once a
// second of the steady clock, since a lease is taken for every statement and
// stalls are judged in hours.
uint32_t LeaseClock()
{
    // The first call finds -1, which differs from the current second, and so reads the local time
    // before anything is returned.
    static std::atomic<int64_t> sSecond{-1};
    static std::atomic<uint32_t> sLocal{0};
    const int64_t second =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // sLocal is stored before sSecond is published with release order, so a thread that finds the
    // current second here also sees the local time stored for it. Swapping the two stores would
    // let a reader pair the new second with the old time. Two threads may both refresh in the same
    // second, and each then stores a value just read.
    if (sSecond.load(std::memory_order_acquire) != second) {
        sLocal.store(GetLocalSeconds(), std::memory_order_relaxed);
        sSecond.store(second, std::memory_order_release);
    }
    return sLocal.load(std::memory_order_relaxed);
}

// The item type is a parameter of its own so that a plain SAConnection pointer can be looked up
// among pooled ones. Only addresses are compared, never the objects behind them. The search is
// linear, and the pool's methods call it with mLock held.
template <typename Queue, typename T>
bool Contains(const Queue& queue, T* item)
{
    return std::find(queue.begin(), queue.end(), item) != queue.end();
}

// Connects a pooled connection: 0, or the code of the failure (a thrown one
// included).
[[nodiscard]] uint32_t ConnectCatching(DbManager& owner, PooledSAConnection* connection)
{
    // The callers hold the pool's lock while they connect, so the mark must be set before Connect
    // runs its first statement and last until it is done.
    const DbUnderPoolLock underLock;
    try {
        return owner.Connect(connection);
    } catch (...) {
        // Turning a throw into a code gives the callers a single failure path, on which they
        // delete or drop the connection and correct the count.
        return DB_CodeOfCurrentException();
    }
}

}  // namespace

// ---- PooledSAConnection -------------------------------------------------------

void PooledSAConnection::MarkTaken()
{
    // The stamp is in the same local seconds that KillStalledConnections compares it with.
    mTimeTaken = LeaseClock();
}

// Reads the command at index 0 of those still registered, so the answer changes as commands come
// and go. With none registered it is a fixed text, which keeps the log lines usable for an idle
// connection.
std::string PooledSAConnection::GetLastCommandText() const
{
    if (CommandCount() == 0) return "Unknown SQL command";
    return DB_TraceText(*Command(0));
}

void PooledSAConnection::MakeConnectionAvailable()
{
    PoolLine("PooledSAConnection::MakeConnectionAvailable", true, "DB POOL : 0x%08llX - returned to pool", TracePointer(this));
    // ReturnConnection takes the pool's lock itself. ReturnIfIdle arrives here with that lock
    // already held, which works because the mutex is recursive.
    if (mPool) mPool->ReturnConnection(this);
}

void PooledSAConnection::UnRegisterCommand(SACommand* command)
{
    // The flag and the log text are both taken before the base class unregisters the command,
    // because the decision below is made on the commands that remain.
    const bool returnToPool = command->GetReturnToConnectionPoolOnDelete();
    const std::string last = debugLog_IsEnabled(kMODULE_DB, kPoolBit) ? GetLastCommandText() : std::string();
    SAConnection::UnRegisterCommand(command);
    const char* tag = "PooledSAConnection::UnRegisterCommand";
    if (CommandCount() != 0) {
        PoolLine(tag, true,
                 "DB POOL : 0x%08llX - unregistering command from connection but not returning to pool because have "
                 "outstanding commands: %s",
                 TracePointer(this), last.c_str());
    } else if (!returnToPool) {
        PoolLine(tag, true,
                 "DB POOL : 0x%08llX - unregistering command from connection but not returning to pool because "
                 "returnToConnectionPool=FALSE: %s",
                 TracePointer(this), last.c_str());
    } else if (mLeases.load() == 0) {
        PoolLine(tag, true, "DB POOL : 0x%08llX - unregistering command from connection, returning to pool: %s",
                 TracePointer(this), last.c_str());
        // This must stay the last step: the pool may delete the connection instead of keeping it,
        // so no member may be touched afterwards.
        MakeConnectionAvailable();
    }
    // With a lease alive the lease gives the connection back when it ends.
}

// ---- DbConnectionLease --------------------------------------------------------

DbConnectionLease::DbConnectionLease(PooledSAConnection* connection) : mConnection(connection)
{
    // The count lives in the connection, so several leases on one connection add up and only the
    // last to end can give it back.
    if (mConnection) ++mConnection->mLeases;
}

// The count stays as it is, since one lease takes the place of another. Emptying the source keeps
// its destructor from counting down a second time.
DbConnectionLease::DbConnectionLease(DbConnectionLease&& other) noexcept : mConnection(other.mConnection)
{
    other.mConnection = nullptr;
}

DbConnectionLease& DbConnectionLease::operator=(DbConnectionLease&& other) noexcept
{
    // Without this test a self-move would release the connection and leave the lease empty.
    if (this != &other) {
        Release();
        mConnection = other.mConnection;
        other.mConnection = nullptr;
    }
    return *this;
}

// Clearing the member first makes a second call, such as the destructor after an explicit Release,
// do nothing.
void DbConnectionLease::Release()
{
    PooledSAConnection* connection = mConnection;
    if (!connection) return;
    mConnection = nullptr;
    // The lease is counted down before the commands are looked at. With one lease and one open
    // selection the count goes from 1 to 0, the command count is still 1 and the connection stays
    // lent; UnRegisterCommand later finds no lease and returns it. After ReturnIfIdle the
    // connection may be deleted, so it is not used again here.
    if (--connection->mLeases == 0 && connection->CommandCount() == 0 && connection->mPool)
        connection->mPool->ReturnIfIdle(connection);
}

// ---- DbConnectionPool ---------------------------------------------------------

DbConnectionPool::~DbConnectionPool()
{
    // Lent connections are deleted along with the available ones, so no lease may outlive the
    // pool: its Release would reach into a deleted connection.
    std::lock_guard lock(mLock);
    PoolLine("DbConnectionPool::~DbConnectionPool", true, "DB POOL : disposing connection pool");
    if (mOpened) {
        PoolLine("DbConnectionPool::~DbConnectionPool", true, "DB POOL : closing all %llu open connections",
                 static_cast<unsigned long long>(mOpenCount));
        // Closing clears mOpened, so ClearPool below goes straight to deleting and does not lower
        // the open count twice.
        CloseConnections(true);
    }
    ClearPool(true);
}

// The answer holds only while the lock does: by the time the caller reads it, another thread may
// have borrowed or returned a connection. The same goes for the other queries below.
std::size_t DbConnectionPool::AvailableCount() const
{
    std::lock_guard lock(mLock);
    return mAvailable.size();
}
std::size_t DbConnectionPool::BusyCount() const
{
    std::lock_guard lock(mLock);
    return mBusy.size();
}
int64_t DbConnectionPool::OpenCount() const
{
    std::lock_guard lock(mLock);
    return mOpenCount;
}
bool DbConnectionPool::IsOpened() const
{
    std::lock_guard lock(mLock);
    return mOpened;
}

bool DbConnectionPool::IsAvailable(const SAConnection* connection) const
{
    std::lock_guard lock(mLock);
    return Contains(mAvailable, connection);
}

bool DbConnectionPool::IsBusy(const SAConnection* connection) const
{
    std::lock_guard lock(mLock);
    return Contains(mBusy, connection);
}

uint32_t DbConnectionPool::OpenConnections(int16_t wanted)
{
    try {
        std::lock_guard lock(mLock);
        const char* tag = "DbConnectionPool::OpenConnections";
        // Lent connections count towards the wanted number too. With 5 wanted and 3 known, of
        // which one fails to reopen, the total drops to 2 and three new ones are created.
        auto total = static_cast<int64_t>(mAvailable.size() + mBusy.size());
        uint32_t result = 0;
        if (total > 0) {
            PoolLine(tag, true, "DB POOL : reopening %llu connections", static_cast<unsigned long long>(total));
            result = ReopenConnections();
            // Those that could not be reopened are gone: new ones replace them.
            total = static_cast<int64_t>(mAvailable.size() + mBusy.size());
        }
        if (total < wanted) {
            PoolLine(tag, true, "DB POOL : creating %llu connections", static_cast<unsigned long long>(wanted - total));
            for (int64_t i = total; i < wanted; ++i) {
                auto* connection = new PooledSAConnection(this);
                const uint32_t rc = ConnectCatching(*mOwner, connection);
                if (rc != 0) {
                    // The connection has not entered a queue yet, so it is deleted here. The loop
                    // goes on with the remaining ones, and the last failure's code is kept.
                    delete connection;
                    result = rc;
                    continue;
                }
                PoolLine(tag, true, "DB POOL : 0x%08llX - created connection", TracePointer(connection));
                // Being on neither list, the new connection is counted in mOpenCount by this call,
                // so the loop must not count it as well.
                MakeConnectionAvailable(connection, true);
            }
        }
        // One open connection is enough for success, even if others failed: their codes are then
        // discarded. The result below is returned only when nothing is open.
        if (mOpenCount > 0) {
            PoolLine(tag, true, "DB POOL : pool created with %llu connections",
                     static_cast<unsigned long long>(mOpenCount));
            mOpened = true;
            return 0;
        }
        return result;
    } catch (...) {
        return DB_CodeOfCurrentException();
    }
}

// Relies on CloseConnections having run, because each success adds back the one that closing took
// from mOpenCount. The caller holds the lock.
uint32_t DbConnectionPool::ReopenConnections()
{
    uint32_t result = 0;
    for (Queue* queue : {&mAvailable, &mBusy}) {
        // The loop header does not advance the iterator: a success steps on, and a failure
        // continues from what erase returns.
        for (auto it = queue->begin(); it != queue->end();) {
            PooledSAConnection* connection = *it;
            const uint32_t rc = ConnectCatching(*mOwner, connection);
            if (rc == 0) {
                ++mOpenCount;
                ++it;
                continue;
            }
            // Not open, so neither counted nor kept: an available one is
            // deleted now, a lent one when its borrower gives it back.
            PoolLine("DbConnectionPool::ReopenConnections", true,
                     "DB POOL : 0x%08llX - ERROR - could not reopen connection (0x%X), dropped", TracePointer(connection), rc);
            result = rc;
            it = queue->erase(it);
            // Nobody else holds an available connection, but a borrower still has the pointer to a
            // lent one, so that object must live until MakeConnectionAvailable finds it in
            // mDropped.
            if (queue == &mAvailable)
                delete connection;
            else
                mDropped.push_back(connection);
        }
    }
    return result;
}

PooledSAConnection* DbConnectionPool::GetConnection(const char* tag, bool mayCreate)
{
    std::lock_guard lock(mLock);
    const char* me = "DbConnectionPool::GetConnection";
    if (!tag) tag = "";
    if (!mAvailable.empty()) {
        PooledSAConnection* connection = mAvailable.front();
        mAvailable.pop_front();
        PoolLine(me, true, "DB POOL : 0x%08llX - removed connection from pool: %llu avail of %llu [%s]", TracePointer(connection),
                 static_cast<unsigned long long>(mAvailable.size()), static_cast<unsigned long long>(mOpenCount), tag);
        uint32_t rc = 0;
        // A reconnected connection was already part of mOpenCount, so success leaves the count
        // alone and only a failure lowers it.
        if (!connection->isConnected()) {
            PoolLine(me, true, "DB POOL : 0x%08llX - found dead connection, reconnecting to DB", TracePointer(connection));
            rc = ConnectCatching(*mOwner, connection);
        }
        if (rc != 0) {
            delete connection;
            --mOpenCount;
            return nullptr;
        }
        MarkBusy(connection);
        return connection;
    }
    // The number given to OpenConnections is no upper limit. A connection created here joins the
    // available ones when it comes back, so the pool keeps the size it has grown to.
    if (mayCreate) {
        // Counted here because MarkBusy does not count; the branch for a failed connect takes it
        // back.
        ++mOpenCount;
        auto* connection = new PooledSAConnection(this);
        const uint32_t rc = ConnectCatching(*mOwner, connection);
        if (rc != 0) {
            PoolLine(me, true,
                     "DB POOL : 0x%08llX - ERROR - connection pool exhausted - FAILED to create connection [%s]",
                     TracePointer(connection), tag);
            --mOpenCount;
            delete connection;
            return nullptr;
        }
        PoolLine(me, true, "DB POOL : 0x%08llX - connection pool exhausted - CREATED connection [%s]", TracePointer(connection),
                 tag);
        // The new connection is not on the busy list yet, so the listing shows just the borrowers
        // that emptied the pool. Long command texts are cut to fit the 256-byte line.
        if (debugLog_IsEnabled(kMODULE_DB, kBusyBit)) {
            for (PooledSAConnection* busy : mBusy) {
                char line[256];
                std::snprintf(line, sizeof line, "BUSY : 0x%08llX : lastCmd = %s", TracePointer(busy),
                              busy->GetLastCommandText().c_str());
                CVDSysLogger::Write(7, me, line, 0);
            }
        }
        MarkBusy(connection);
        return connection;
    }
    PoolLine(me, true, "DB POOL : POOL EXHAUSTED but not permitted to create new connection");
    return nullptr;
}

// Expects the lock to be held and the connection to be in no queue. It leaves mOpenCount to the
// caller.
void DbConnectionPool::MarkBusy(PooledSAConnection* connection)
{
    connection->MarkTaken();
    mBusy.push_back(connection);
}

void DbConnectionPool::MakeConnectionAvailable(SAConnection* given, bool lockHeld)
{
    // The lock is taken here only when the caller does not hold it, and is released on every way
    // out, including the early returns.
    std::unique_lock lock(mLock, std::defer_lock);
    if (!lockHeld) lock.lock();
    try {
        auto* connection = static_cast<PooledSAConnection*>(given);
        const char* tag = "DbConnectionPool::MakeConnectionAvailable";
        // Dropped connections are looked for first: they already left mOpenCount and both lists,
        // so they are deleted without any change to the count.
        if (const auto dropped = std::find(mDropped.begin(), mDropped.end(), connection); dropped != mDropped.end()) {
            PoolLine(tag, true, "DB POOL : 0x%08llX - deleting a dropped connection given back", TracePointer(connection));
            mDropped.erase(dropped);
            delete connection;
            return;
        }
        bool clean = true;
        const DbUnderPoolLock underLock;
        // SA_AutoCommitUnknown also takes this branch, and it is the state the SQLite branch
        // restores. The rollback below is therefore for SQLite borrowers that switched autocommit
        // off.
        if (connection->AutoCommit() != SA_AutoCommitOff) {
            PoolLine(tag, false, "0x%08llX - connection has AUTOCOMMIT turned on", TracePointer(connection));
            try {
                connection->Commit();
            } catch (...) {
            }
        } else if (connection->Client() == SA_SQLite_Client) {
            // A connection comes back clean: work its borrower left uncommitted
            // must not hold the write lock for, or be committed by, the next
            // borrower, who also finds SQLite's own autocommit again.
            try {
                if (connection->InTransaction()) {
                    PoolLine(tag, true, "DB POOL : 0x%08llX - rolling back a transaction left open", TracePointer(connection));
                    connection->Rollback();
                }
                connection->setAutoCommit(SA_AutoCommitUnknown);
            } catch (...) {
                clean = false;
            }
            // Asked again after the rollback, since a call that did not throw is no proof that the
            // transaction ended.
            clean = clean && !connection->InTransaction();
        }
        const bool alreadyAvailable = Contains(mAvailable, connection);
        const auto busy = std::find(mBusy.begin(), mBusy.end(), connection);
        // A connection still in mAvailable is not deleted here, or the queue would keep a pointer
        // to a deleted object.
        if (!clean && !alreadyAvailable) {
            // A transaction that cannot be rolled back would keep the write
            // lock and hand its borrower's work to the next one: the
            // connection is dropped (closing it ends the transaction).
            PoolLine(tag, true, "DB POOL : 0x%08llX - ERROR - rollback failed, connection dropped", TracePointer(connection));
            // Only a connection on the busy list was counted before; a new one was not, so
            // dropping it must leave mOpenCount alone.
            if (busy != mBusy.end()) {
                mBusy.erase(busy);
                --mOpenCount;
            }
            delete connection;
            return;
        }
        if (busy != mBusy.end()) {
            // Moving from busy to available leaves mOpenCount unchanged, because it covers both
            // lists.
            mBusy.erase(busy);
        } else {
            PoolLine(tag, true,
                     "DB POOL : 0x%08llX - not on busy list, porobably new connection being added to the pool",
                     TracePointer(connection));
            // A second return of an available connection is no new one: it
            // is counted once.
            if (!alreadyAvailable) ++mOpenCount;
        }
        if (!alreadyAvailable) {
            // Lent again first: the connection used last has the warmest page
            // cache (a connection lent after another one wrote re-reads what
            // changed).
            mAvailable.push_front(connection);
            PoolLine(tag, true, "DB POOL : 0x%08llX - returned connection to pool: %llu of %llu avail", TracePointer(connection),
                     static_cast<unsigned long long>(mAvailable.size()), static_cast<unsigned long long>(mOpenCount));
        } else {
            PoolLine(tag, true,
                     "DB POOL : 0x%08llX - ERROR - tried to return connection to pool and it's already available",
                     TracePointer(connection));
        }
    } catch (...) {
    }
}

void DbConnectionPool::ReturnIfIdle(PooledSAConnection* connection)
{
    // The lock spans both the look-up and the return, so no other thread can give the connection
    // back in between. Dropped ones are included so that their last lease leads to their deletion.
    std::lock_guard lock(mLock);
    // Only a lent connection goes back; one already returned stays as it is.
    if (Contains(mBusy, connection) || Contains(mDropped, connection)) connection->MakeConnectionAvailable();
}

// Only the database sessions end: the objects stay in their queues, so borrowers keep valid
// pointers and OpenConnections can connect the same objects again.
void DbConnectionPool::CloseConnections(bool lockHeld)
{
    std::unique_lock lock(mLock, std::defer_lock);
    if (!lockHeld) lock.lock();
    try {
        const char* tag = "DbConnectionPool::CloseConnections";
        PoolLine(tag, true, "DB POOL : closing %d connections [avail: %lu, busy: %lu]",
                 static_cast<int>(mAvailable.size() + mBusy.size()), static_cast<unsigned long>(mAvailable.size()),
                 static_cast<unsigned long>(mBusy.size()));
        CloseConnectionsInList(mAvailable);
        CloseConnectionsInList(mBusy);
        // Both lists have been subtracted by now, so what remains was counted but stood in neither
        // list.
        if (mOpenCount > 0)
            PoolLine(tag, true,
                     "DB POOL : %lld connections not returned to pool and so not closed [avail: %lu, busy: %lu]",
                     static_cast<long long>(mOpenCount), static_cast<unsigned long>(mAvailable.size()),
                     static_cast<unsigned long>(mBusy.size()));
        mOpened = false;
    } catch (...) {
    }
}

void DbConnectionPool::CloseConnectionsInList(Queue& queue)
{
    const DbUnderPoolLock underLock;
    for (PooledSAConnection* connection : queue) {
        PoolLine("DbConnectionPool::CloseConnectionsInList", true, "DB POOL : %08llX - closing connection",
                 TracePointer(connection));
        try {
            (void)mOwner->Disconnect(connection);  // the connection is given up either way
        } catch (...) {
        }
        // Lowered even when disconnecting fails, so the count matches the connections that were
        // given up.
        --mOpenCount;
    }
}

void DbConnectionPool::ClearPool(bool lockHeld)
{
    std::unique_lock lock(mLock, std::defer_lock);
    if (!lockHeld) lock.lock();
    // Deleting does not touch mOpenCount, so an open pool must be closed first for the count to
    // come down.
    if (mOpened) {
        PoolLine("DbConnectionPool::ClearPool", true, "DB POOL : closing open connections");
        CloseConnections(true);
    }
    DeleteConnectionsInList(mAvailable);
    DeleteConnectionsInList(mBusy);
    DeleteConnectionsInList(mDropped);
}

void DbConnectionPool::DeleteConnectionsInList(Queue& queue)
{
    const DbUnderPoolLock underLock;
    PoolLine("DbConnectionPool::DeleteConnectionsInList", true, "DB POOL : deleting %llu connections",
             static_cast<unsigned long long>(queue.size()));
    while (!queue.empty()) {
        PooledSAConnection* connection = queue.back();
        // Taken out of the queue before it is deleted, so the queue never holds a pointer to a
        // destroyed connection.
        queue.pop_back();
        PoolLine("DbConnectionPool::DeleteConnectionsInList", true, "DB POOL : 0x%08llX - deleting connection",
                 TracePointer(connection));
        // Its commands (an open selection at shutdown) are detached by the kit.
        delete connection;
    }
}

// Zero for timeNow means the current local time; any other value is used as given. The returned
// connections stay on the busy list, and the pointers reflect the moment of the scan, since a
// borrower may return one as soon as the lock is released.
std::vector<SAConnection*> DbConnectionPool::KillStalledConnections(uint32_t timeNow)
{
    std::lock_guard lock(mLock);
    if (timeNow == 0) timeNow = GetLocalSeconds();
    std::vector<SAConnection*> stalled;
    for (PooledSAConnection* connection : mBusy) {
        // Exactly one hour counts as stalled: taken at 1000, a connection is passed over at 4599
        // (age 3599) and reported at 4600 (age 3600).
        if (static_cast<uint32_t>(timeNow - connection->GetTimeTaken()) > 3599) {
            char line[256];
            std::snprintf(line, sizeof line, "DB POOL : 0x%08llX - *** POSSIBLE LEAK DETECTED ***; last cmd = %s",
                          TracePointer(connection), connection->GetLastCommandText().c_str());
            CVDSysLogger::Write(3, "DbConnectionPool::KillStalledConnections", line, 0);
            stalled.push_back(connection);
        }
    }
    return stalled;
}
