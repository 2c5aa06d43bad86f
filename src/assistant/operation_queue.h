// The operation queue: work that engine threads (and the status dialog) hand
// to the main thread. A poster makes an operation, pushes it and forgets it;
// the main thread pops each one, executes it and deletes it, in the order
// they were pushed.
//
//     gVDOperationQueue().Push(std::make_unique<SessionNotifyOp>(kSESSION_CREATED, session, contactId));
//     ...
//     RunQueuedOperations(gVDOperationQueue());   // main thread: executes until empty
//
// Ownership: the poster owns an operation until Push, the queue while it is
// queued, the popping code after Pop. Threads: Push, Pop, Clear and the
// counters take the queue's lock and may be called from any thread; Remove
// takes none and is only for a caller that excludes every other user.
// Operations are executed on the main thread only.
//
// What the operations do on the main thread is the application's: it
// registers its handlers at start (RegisterVDOperationHandlers); until then
// executing an operation does nothing beyond the database core's own
// notification procedures.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/critical_section.h"
#include "runtime/pascal_strings.h"
#include "session/open_comm.h"

class SessionObject;

// ---- the handlers of the main thread

struct VDOperationHandlers {
    // A session event: 0 created, 1 destroyed, 2 status changed.
    void (*sessionNotification)(int32_t kind, SessionObject* session, uint32_t contactId);
    // A progress event of a connection (info null when none was given).
    void (*progressNotification)(int32_t kind, int32_t code, const char* text, const ProgressInfo* info,
                                 uint64_t connection);
    // A database change, after the database core's own procedures.
    void (*dbNotification)(uint32_t connection, uint16_t category, uint16_t kind, uint32_t id, uint64_t refcon,
                           const std::vector<uint32_t>* ts, const std::vector<uint32_t>* endTs, uint64_t hints,
                           const std::vector<uint32_t>* ids);
    // The status dialog's disconnection of a task panel.
    void (*disconnectPanel)(void* panel);
};

// Installs the entries given (null entries keep doing nothing); answers the
// table as it was. Called at start-up, before operations are executed.
VDOperationHandlers RegisterVDOperationHandlers(const VDOperationHandlers& handlers);

// ---- operations

class VDOperation {
public:
    // Takes the next number of the process-wide counter (the first is 1).
    VDOperation();
    virtual ~VDOperation() = default;
    VDOperation(const VDOperation&) = delete;
    VDOperation& operator=(const VDOperation&) = delete;

    virtual void Execute(int32_t argument) = 0;
    // "[opid=<id>,next=0x<link>,prev=0x<link>", left open for the
    // subclasses' texts.
    virtual std::ostream& Dump(std::ostream& out) const;
    // "[op=<id>] "
    std::ostream& DumpShort(std::ostream& out) const;

    uint64_t Id() const { return mOpID; }
    // The text of Dump.
    std::string DumpText() const;

private:
    friend class VDOperationQueue;
    VDOperation* mNext = nullptr;
    VDOperation* mPrev = nullptr;
    uint64_t mOpID;
};

enum SessionNotifyKind : int32_t { kSESSION_CREATED = 0, kSESSION_DESTROYED = 1, kSESSION_STATUS_CHANGE = 2 };

// A session event. The session's status text is copied when the operation is
// made, because the session may change before the main thread runs it.
class SessionNotifyOp : public VDOperation {
public:
    SessionNotifyOp(int32_t kind, SessionObject* session, uint32_t contactId);
    void Execute(int32_t argument) override;
    std::ostream& Dump(std::ostream& out) const override;
    const PString255& StatusText() const { return mStatusText; }

private:
    int32_t mKind;
    PString255 mStatusText;
    SessionObject* mSession;
    uint32_t mContactId;
};

class DisconnectOp : public VDOperation {
public:
    explicit DisconnectOp(void* panel) : mSelectedSessionProgress(panel) {}
    void Execute(int32_t argument) override;
    std::ostream& Dump(std::ostream& out) const override;

private:
    void* mSelectedSessionProgress;
};

// A database change notification, with its lists copied. Hints carry the
// hint bits in the low 32 bits and the flag bits in the high 32 bits (as the
// database core passes them). For a files change with FILE_NOTIFY_REFCON the
// record the refcon points to is copied, and the copy is what Execute passes.
class DBNotificationBase : public VDOperation {
public:
    DBNotificationBase(uint32_t connection, uint16_t category, uint16_t kind, uint32_t id, uint64_t refcon,
                       const std::vector<uint32_t>* ts, const std::vector<uint32_t>* endTs, uint64_t hints,
                       const std::vector<uint32_t>* ids);
    void Execute(int32_t argument) override;
    std::ostream& Dump(std::ostream& out) const override;

    // The id list as a range (flag ID_LIST_IS_RANGE), made from the id when
    // there is none yet.
    void SetRangeStart(uint32_t value);
    void SetRangeEnd(uint32_t value);
    void AddID(uint32_t value);
    bool ContainsID(uint32_t value) const;
    uint32_t RangeStart() const;
    uint32_t RangeEnd() const;
    size_t IDCount() const;
    // The private copy for a files notification that has one, else the refcon.
    uint64_t GetRefCon() const;
    void Assign(const DBNotificationBase& other);
    // Raises the end time stamps to the given ones (when there are end time
    // stamps); otherwise the given ones become the end time stamps (when
    // there are begin time stamps) or the begin time stamps.
    void UpdateTimestamps(const std::vector<uint32_t>& ts);

protected:
    uint32_t mConnection;
    uint16_t mCategory;
    uint16_t mKind;
    uint32_t mID;
    std::optional<std::vector<uint32_t>> mBeginTs;
    std::optional<std::vector<uint32_t>> mEndTs;
    uint64_t mHints;
    std::optional<std::vector<uint32_t>> mIDs;
    uint64_t mRefCon;
    std::optional<std::array<uint8_t, 32>> mPrivateRefCon;
};

class DBNotification : public DBNotificationBase {
public:
    using DBNotificationBase::DBNotificationBase;
    // The database core's notification procedures, then the application's.
    void Execute(int32_t argument) override;
};

// Nothing in the system makes one; it is kept for the dump of a status text.
class DBStatusNotification : public VDOperation {
public:
    explicit DBStatusNotification(const char* text);
    void Execute(int32_t) override {}
    std::ostream& Dump(std::ostream& out) const override;

private:
    std::optional<std::string> mText;
};

class ProgressNotificationBase : public VDOperation {
public:
    ProgressNotificationBase(int32_t kind, int32_t code, const char* text, const ProgressInfo* info,
                             uint64_t connection);
    // The variant with a second text has no connection.
    ProgressNotificationBase(int32_t kind, int32_t code, const char* text, const ProgressInfo* info,
                             const char* secondText);
    void Execute(int32_t) override {}
    std::ostream& Dump(std::ostream& out) const override;

protected:
    int32_t mKind;
    int32_t mCode;
    std::string mText;
    std::optional<ProgressInfo> mInfo;
    std::string mSecondText;
    uint64_t mConnection;
};

class ProgressNotification : public ProgressNotificationBase {
public:
    using ProgressNotificationBase::ProgressNotificationBase;
    void Execute(int32_t argument) override;
    std::ostream& Dump(std::ostream& out) const override;
};

// ---- the queue

class VDOperationQueue {
public:
    VDOperationQueue() = default;
    ~VDOperationQueue();
    VDOperationQueue(const VDOperationQueue&) = delete;
    VDOperationQueue& operator=(const VDOperationQueue&) = delete;

    // Appends the operation; a null one is ignored (false).
    bool Push(std::unique_ptr<VDOperation> operation);
    // The oldest operation, or null when the queue is empty.
    std::unique_ptr<VDOperation> Pop();
    // As Pop; the caller may already hold the queue's lock.
    std::unique_ptr<VDOperation> PopHead(bool callerHoldsLock);
    // Deletes every queued operation without executing it.
    void Clear();
    // Unlinks the operation wherever it stands, deletes it and nulls the
    // caller's pointer. Takes no lock: only for a caller that excludes every
    // other user of the queue.
    void Remove(VDOperation*& operation);

    int32_t GetCount();
    int32_t GetHighWater();
    uint64_t GetTotal();

    CriticalSection& Lock() { return mLock; }

private:
    void Unlink(VDOperation* operation);

    VDOperation* mHead = nullptr;
    VDOperation* mTail = nullptr;
    int32_t mCount = 0;
    CriticalSection mLock;
    int32_t mHighWater = 0;
    uint64_t mTotal = 0;  // never changed
};

// The process's queue, made on first use.
VDOperationQueue& gVDOperationQueue();

// Pops, executes (argument 0) and deletes operations until the queue is
// empty, operations pushed meanwhile included; answers how many ran.
size_t RunQueuedOperations(VDOperationQueue& queue);
