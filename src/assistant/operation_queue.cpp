// The operation queue. Divisions: the handler table, the operations and
// their dump texts, the queue.
#include "assistant/operation_queue.h"

#include "database/db_core.h"
#include "records/file_records.h"
#include "runtime/debug_log.h"
#include "runtime/service_tables.h"
#include "runtime/sys_logger.h"
#include "session/session_object.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>

// ---- the handler table

namespace {

// Handlers that do nothing. The table starts with them, so an operation executed before any
// registration calls an empty function instead of a null pointer.
const VDOperationHandlers kNoHandlers{
    [](int32_t, SessionObject*, uint32_t) {},
    [](int32_t, int32_t, const char*, const ProgressInfo*, uint64_t) {},
    [](uint32_t, uint16_t, uint16_t, uint32_t, uint64_t, const std::vector<uint32_t>*, const std::vector<uint32_t>*,
       uint64_t, const std::vector<uint32_t>*) {},
    [](void*) {},
};

VDOperationHandlers& Handlers()
{
    static VDOperationHandlers handlers = kNoHandlers;
    return handlers;
}

constexpr uint32_t kQueueDebugModule = 1;

// The last id handed out. The constructor adds 1 to the value fetch_add returns, so the first
// operation gets id 1, and operations created on different threads still get different ids.
std::atomic<uint64_t> gLastOperationId{0};

struct Hex {
    const void* pointer;
};
// Formats in a stream of its own, because std::hex would stick to `out` and turn the ids and
// counts printed after a pointer into hexadecimal. A null pointer prints as 0.
std::ostream& operator<<(std::ostream& out, Hex h)
{
    std::ostringstream text;
    text << std::hex << reinterpret_cast<uintptr_t>(h.pointer);
    return out << text.str();
}

}  // namespace

VDOperationHandlers RegisterVDOperationHandlers(const VDOperationHandlers& handlers)
{
    // The handlers are listed one by one as member pointers, so a handler added to the table has
    // to be added to this call too.
    return InstallServices(Handlers(), handlers, kNoHandlers, &VDOperationHandlers::sessionNotification,
                           &VDOperationHandlers::progressNotification, &VDOperationHandlers::dbNotification,
                           &VDOperationHandlers::disconnectPanel);
}

// ---- operations

VDOperation::VDOperation() : mOpID(gLastOperationId.fetch_add(1) + 1) {}

// Leaves the opening bracket unclosed so that a derived Dump can add its own fields or close it.
// The links are those at the time of the call: an operation not yet queued shows next and prev as
// 0x0.
std::ostream& VDOperation::Dump(std::ostream& out) const
{
    return out << "[opid=" << mOpID << ",next=0x" << Hex{mNext} << ",prev=0x" << Hex{mPrev};
}

std::ostream& VDOperation::DumpShort(std::ostream& out) const
{
    return out << "[op=" << mOpID << "] ";
}

// Dump is virtual, so this gives the derived class's full text, not only the id and the links.
std::string VDOperation::DumpText() const
{
    std::ostringstream out;
    Dump(out);
    return out.str();
}

// The status text is taken now, not when the operation runs, so a later dump shows the session's
// status at creation and needs no access to the session. Without a session the text stays as
// default-constructed.
SessionNotifyOp::SessionNotifyOp(int32_t kind, SessionObject* session, uint32_t contactId)
    : mKind(kind), mSession(session), mContactId(contactId)
{
    if (session) {
        Str255 text;
        session->GetStatusText(text);
        mStatusText.SetPString(text);
    }
}

void SessionNotifyOp::Execute(int32_t)
{
    Handlers().sessionNotification(mKind, mSession, mContactId);
}

std::ostream& SessionNotifyOp::Dump(std::ostream& out) const
{
    static const char* const kNames[] = {"kSESSION_CREATED", "kSESSION_DESTROYED", "kSESSION_STATUS_CHANGE"};
    out << "SessionNotifyOp: ";
    VDOperation::Dump(out) << "] Type=";
    // Kinds outside 0 to 2 are printed as numbers, which keeps the index inside the name table.
    if (mKind >= 0 && mKind <= 2)
        out << kNames[mKind];
    else
        out << mKind;
    // Only the first 29 characters of the status go into the dump; substr accepts a shorter text
    // as it is.
    return out << ", client=" << mContactId << ", msg=" << mStatusText.ToStdString().substr(0, 29);
}

void DisconnectOp::Execute(int32_t)
{
    Handlers().disconnectPanel(mSelectedSessionProgress);
}

std::ostream& DisconnectOp::Dump(std::ostream& out) const
{
    return out << "DisconnectOp: mSelectedSessionProgress=0x" << Hex{mSelectedSessionProgress};
}

// ---- database notifications

namespace {

// Keeps the difference between no list (null) and an empty list, which Pointer restores when the
// notification is handed on. The copy is needed because the operation may run after the caller's
// vector has gone.
std::optional<std::vector<uint32_t>> Copy(const std::vector<uint32_t>* list)
{
    if (!list) return std::nullopt;
    return *list;
}

// The address points into the operation's own member, so it is good only while the operation lives
// and the member is not reassigned.
const std::vector<uint32_t>* Pointer(const std::optional<std::vector<uint32_t>>& list)
{
    return list ? &*list : nullptr;
}

// The names of the hint bits (low word) and the flag bits (high word).
const struct {
    // 64 bits wide because the flags start at bit 32: the first one is 0x100000000. A bit that has
    // no entry here is left out of the dump without notice.
    uint64_t bit;
    const char* name;
} kHintNames[] = {
    {0x1, "FILES_ADDED"},
    {0x2, "FILES_DELETED"},
    {0x4, "FILES_EDITED"},
    {0x8, "FILES_STATUS_CHANGED"},
    {0x10, "FILES_GROUP_COUNT_CHANGED"},
    {0x20, "FILES_PATH_OR_RELPATH_CHANGED"},
    {0x40, "METADATA_ADDED"},
    {0x80, "JOB_TICKET_ID_CHANGED"},
    {0x100, "FILE_PRIORITY_CHANGED"},
    {0x200, "FILE_OUTPUT_PRIORITY_CHANGED"},
    {0x400, "FILE_OUTPUT_CONFIG_CHANGED"},
    {0x800, "CLIENT_NAME_CHANGED"},
    {0x1000, "CLIENT_FILTER_CHANGED"},
    {0x2000, "STATUS_FILTER_CHANGED"},
    {0x4000, "SEVERITY_FILTER_CHANGED"},
    {0x8000, "ENTRY_TYPE_FILTER_CHANGED"},
    {0x10000, "SORT_KEY_CHANGED"},
    {0x20000, "SORT_DIRECTION_CHANGED"},
    {0x40000, "CLIENT_CONNECT_INFO_CHANGED"},
    {0x80000, "CLIENT_TYPE_CHANGED"},
    {0x100000, "CLIENT_EXPIRATION_CHANGED"},
    {0x200000, "CLIENT_COMM_CONFIG_CHANGED"},
    {0x1ull << 32, "ID_LIST_IS_RANGE"},
    {0x2ull << 32, "FILE_NOTIFY_REFCON"},
    {0x4ull << 32, "AB_WINDOW_FILE_OPERATION"},
    {0x8ull << 32, "JB_WINDOW_FILE_OPERATION"},
    {0x10ull << 32, "MAX_ID_LIST_CAUSED_REBUILD"},
    {0x20ull << 32, "CLIENT_IS_GROUP"},
    {0x40ull << 32, "MAILBOXPOLLING_FILE_OPERATION"},
    {0x80ull << 32, "SCRIPTING_FILE_OPERATION"},
    {0x100ull << 32, "CACHES_INVALID"},
    {0x400ull << 32, "RECORD_PURGING_OPERATION"},
    {0x800ull << 32, "CONTACT_IS_PROFILE"},
};

// Prints four stamps whatever the vector's size, with 0 for missing ones: {12, 40} gives "c=12
// f=40 l=0 j=0".
void DumpStamps(std::ostream& out, const std::vector<uint32_t>& ts)
{
    static const char* const kKeys[] = {"c=", "f=", "l=", "j="};
    for (size_t i = 0; i < 4; ++i)
        out << (i ? " " : "") << kKeys[i] << (i < ts.size() ? ts[i] : 0);
}

}  // namespace

DBNotificationBase::DBNotificationBase(uint32_t connection, uint16_t category, uint16_t kind, uint32_t id,
                                       uint64_t refcon, const std::vector<uint32_t>* ts,
                                       const std::vector<uint32_t>* endTs, uint64_t hints,
                                       const std::vector<uint32_t>* ids)
    : mConnection(connection),
      mCategory(category),
      mKind(kind),
      mID(id),
      mBeginTs(Copy(ts)),
      mEndTs(Copy(endTs)),
      mHints(hints),
      mIDs(Copy(ids)),
      mRefCon(refcon)
{
    // Only a files notification whose hints carry FILE_NOTIFY_REFCON has a refcon that is an
    // address. In other cases the value is kept as a plain number and must not be dereferenced.
    if (category == kDB_FILES_NOTIFY && (hints & FILE_NOTIFY_REFCON) && refcon != 0) {
        // The record lives only during the notification call: keep a copy.
        std::array<uint8_t, 32> copy{};
        // Stops the build if notify_data outgrows the 32-byte buffer, which the memcpy below would
        // otherwise overrun.
        static_assert(sizeof(notify_data) <= sizeof copy);
        std::memcpy(copy.data(), reinterpret_cast<const void*>(refcon), sizeof(notify_data));
        mPrivateRefCon = copy;
        // Drops the caller's address, which is stale once the call ends; GetRefCon answers with
        // the copy's address from here on.
        mRefCon = 0;
    }
}

// The base carries the data and its dump but notifies nobody; DBNotification overrides this to
// deliver it.
void DBNotificationBase::Execute(int32_t) {}

// When there is a private copy, the result is an address inside this operation and dies with it.
uint64_t DBNotificationBase::GetRefCon() const
{
    return mPrivateRefCon ? reinterpret_cast<uint64_t>(mPrivateRefCon->data()) : mRefCon;
}

std::ostream& DBNotificationBase::Dump(std::ostream& out) const
{
    VDOperation::Dump(out) << ",con=" << mConnection;
    if (mBeginTs) {
        out << "[ts: ";
        DumpStamps(out, *mBeginTs);
        if (mEndTs) {
            out << "][end ts: ";
            DumpStamps(out, *mEndTs);
        }
        out << "] ";
    } else {
        out << "[ts:none] ";
    }
    static const char* const kCategories[] = {"CLIENT ", "FILES  ", "LOG    ", "JOB    "};
    // The category is unsigned, so one comparison guards the index. The names are padded to seven
    // characters to keep the columns of the log aligned.
    out << (mCategory < 4 ? kCategories[mCategory] : "?      ") << DB_NotifyKindName(mKind);
    if (mKind != 0) {
        out << ' ';
        // The same two ids read differently by flag: {3, 7} prints as "3-7" when it is a range and
        // as "3,7" when it is a list. With neither, the single id is printed.
        if ((mHints & ID_LIST_IS_RANGE) && mIDs && mIDs->size() >= 2) {
            out << mIDs->front() << '-' << mIDs->back();
        } else if (mIDs && !mIDs->empty()) {
            for (size_t i = 0; i < mIDs->size(); ++i)
                out << (i ? "," : "") << (*mIDs)[i];
        } else {
            out << mID;
        }
    }
    out << "   HINTS: ";
    for (const auto& hint : kHintNames)
        if (mHints & hint.bit) out << hint.name << ' ';
    if (mPrivateRefCon) {
        notify_data data;
        // Copied out rather than read through a cast pointer, since a byte array guarantees
        // neither the alignment nor the type of notify_data.
        std::memcpy(&data, mPrivateRefCon->data(), sizeof data);
        out << "[refcon: client=" << data.client_id << ", old status=" << data.old_status
            << ", new status=" << data.new_status << ", priority=" << data.priority << "] ";
    }
    return out;
}

// Turns whatever ids there are into a range, then moves its start. With no list and mID 7, a start
// of 3 gives {3, 7}; a one-entry list {5} is first widened to {5, 5}. The flag must be set as
// well, or the two ends would be read as two separate ids.
void DBNotificationBase::SetRangeStart(uint32_t value)
{
    if (!mIDs) mIDs = std::vector<uint32_t>{mID, mID};
    if (mIDs->size() < 2) mIDs->resize(2, mIDs->empty() ? mID : mIDs->front());
    mIDs->front() = value;
    mHints |= ID_LIST_IS_RANGE;
}

// The counterpart of SetRangeStart: with no list and mID 7, an end of 9 gives {7, 9}. It does not
// compare the new end with the start.
void DBNotificationBase::SetRangeEnd(uint32_t value)
{
    if (!mIDs) mIDs = std::vector<uint32_t>{mID, mID};
    if (mIDs->size() < 2) mIDs->resize(2, mIDs->empty() ? mID : mIDs->front());
    mIDs->back() = value;
    mHints |= ID_LIST_IS_RANGE;
}

void DBNotificationBase::AddID(uint32_t value)
{
    // Seeds the list with the single id first, because once a list exists the other methods no
    // longer look at mID. Duplicates are not filtered.
    if (!mIDs) mIDs = std::vector<uint32_t>{mID};
    mIDs->push_back(value);
}

// Both ends of a range belong to it: {3, 7} contains 5 as a range but not as a list.
bool DBNotificationBase::ContainsID(uint32_t value) const
{
    if ((mHints & ID_LIST_IS_RANGE) && mIDs && mIDs->size() >= 2)
        return value >= mIDs->front() && value <= mIDs->back();
    if (mIDs) return std::find(mIDs->begin(), mIDs->end(), value) != mIDs->end();
    return value == mID;
}

// Does not look at the range flag: for a plain list this is the first entry, not necessarily the
// smallest.
uint32_t DBNotificationBase::RangeStart() const
{
    return mIDs && !mIDs->empty() ? mIDs->front() : mID;
}

uint32_t DBNotificationBase::RangeEnd() const
{
    return mIDs && !mIDs->empty() ? mIDs->back() : mID;
}

size_t DBNotificationBase::IDCount() const
{
    // Both ends count, so the range {3, 7} gives 5. The sum is made in 32-bit unsigned arithmetic
    // and relies on the start not being above the end.
    if ((mHints & ID_LIST_IS_RANGE) && mIDs && mIDs->size() >= 2) return mIDs->back() - mIDs->front() + 1;
    return mIDs ? mIDs->size() : 1;
}

// Copies the notification's content only. The operation's id and its queue links stay, so a queued
// operation can take over another's content without losing its place.
void DBNotificationBase::Assign(const DBNotificationBase& other)
{
    mConnection = other.mConnection;
    mCategory = other.mCategory;
    mKind = other.mKind;
    mID = other.mID;
    mBeginTs = other.mBeginTs;
    mEndTs = other.mEndTs;
    mHints = other.mHints;
    mIDs = other.mIDs;
    mRefCon = other.mRefCon;
    mPrivateRefCon = other.mPrivateRefCon;
}

// Widens the span of stamps the notification covers. The first call on one without stamps sets the
// begin, the next sets the end, and later ones only raise the end. The stamps stand in the order
// client, files, log, job.
void DBNotificationBase::UpdateTimestamps(const std::vector<uint32_t>& ts)
{
    static const char* const kLines[] = {"\tts updated kDB_CLIENT_NOTIFY ", "\tts updated kDB_FILES_NOTIFY ",
                                         "\tts updated kDB_LOG_NOTIFY ", "\tts updated kDB_JOB_NOTIFY "};
    if (mEndTs) {
        const bool trace = debugLog_IsEnabled(kQueueDebugModule, 18) || debugLog_IsEnabled(kQueueDebugModule, 9);
        // Brings the end stamps to exactly four, so that the loop can index them however short the
        // vector was.
        mEndTs->resize(4, 0);
        for (size_t i = 0; i < 4 && i < ts.size(); ++i) {
            // Each stamp is raised on its own and never lowered: an end of {5, 9, 2, 0} updated
            // with {6, 8, 2, 1} becomes {6, 9, 2, 1}.
            if ((*mEndTs)[i] >= ts[i]) continue;
            if (trace) {
                std::ostringstream line;
                line << kLines[i] << (*mEndTs)[i] << " -> " << ts[i];
                debugLog(kQueueDebugModule, debugLog_IsEnabled(kQueueDebugModule, 18) ? 18 : 9, line.str().c_str());
            }
            (*mEndTs)[i] = ts[i];
        }
    } else if (mBeginTs) {
        mEndTs = ts;
    } else {
        mBeginTs = ts;
    }
}

void DBNotification::Execute(int32_t)
{
    // Only the private copy is passed on as refcon; without one, receivers get 0. Its address,
    // like those of the lists, is valid only until this operation is deleted, so a receiver must
    // copy what it wants to keep.
    const uint64_t refcon = mPrivateRefCon ? reinterpret_cast<uint64_t>(mPrivateRefCon->data()) : 0;
    // The database's notify procedures are called first, then the registered handler, both with
    // the same arguments.
    DB_CallNotifyProcs(mConnection, mCategory, mKind, mID, refcon, Pointer(mBeginTs), Pointer(mEndTs), mHints,
                       Pointer(mIDs));
    Handlers().dbNotification(mConnection, mCategory, mKind, mID, refcon, Pointer(mBeginTs), Pointer(mEndTs),
                              mHints, Pointer(mIDs));
}

DBStatusNotification::DBStatusNotification(const char* text)
{
    if (text) mText = text;
}

std::ostream& DBStatusNotification::Dump(std::ostream& out) const
{
    out << "DBStatusNotification: ";
    return VDOperation::Dump(out) << "] ";
}

// ---- progress notifications

ProgressNotificationBase::ProgressNotificationBase(int32_t kind, int32_t code, const char* text,
                                                   const ProgressInfo* info, uint64_t connection)
    : mKind(kind), mCode(code), mText(text ? text : ""), mConnection(connection)
{
    // Copied, so the caller's structure may go before the operation runs. Without one, Execute
    // passes null on.
    if (info) mInfo = *info;
}

// The connection is written as uint64_t(0) because a bare 0 would also convert to a null `const
// char*` and make the choice between the two constructors ambiguous.
ProgressNotificationBase::ProgressNotificationBase(int32_t kind, int32_t code, const char* text,
                                                   const ProgressInfo* info, const char* secondText)
    : ProgressNotificationBase(kind, code, text, info, uint64_t(0))
{
    mSecondText = secondText ? secondText : "";
}

std::ostream& ProgressNotificationBase::Dump(std::ostream& out) const
{
    static const char* const kKinds[] = {"prog_Sending", "prog_Receiving", "prog_Processing"};
    static const char* const kCodes[] = {"prog_Begin",
                                         "prog_NewFile",
                                         "prog_Progress",
                                         "prog_AwaitingFinalACK",
                                         "prog_End",
                                         "prog_Status",
                                         "prog_Direction",
                                         "prog_Barbershop",
                                         "prog_NotBarbershop",
                                         "prog_BuildingFileList",
                                         "prog_WaitingForFileList",
                                         "prog_WaitingForFileListACK",
                                         "prog_SendingFileList"};
    static const struct {
        uint32_t bit;
        const char* name;
    } kFlags[] = {{0x1, "kProgress_TotalSizeUnknown"}, {0x2, "kProgress_SwitchDirection"},
                  {0x4, "kProgress_UseBarberPole"},   {0x8, "kProgress_FileXofNAvail"},
                  {0x10, "kProgress_StartTimeAvail"},  {0x20, "kProgress_FileIDAvail"},
                  {0x40, "kProgress_CurrentTimeAvail"}};
    VDOperation::Dump(out) << "] Type=";
    if (mKind >= 0 && mKind <= 2)
        out << kKinds[mKind];
    else
        out << mKind;
    out << ", code=";
    if (mCode >= 0 && mCode <= 12)
        out << kCodes[mCode];
    else
        out << mCode;
    out << (mText.empty() ? ", msg=<empty>" : ", msg=" + mText);
    // A missing info is dumped as a default one, so the dump does not tell it from an info with
    // default values.
    const ProgressInfo info = mInfo.value_or(ProgressInfo{});
    out << ",data: soFar=" << info.bytesSoFar << ", total=" << info.totalBytes << ", refCon1=" << info.fileNumber
        << ", refCon3=" << info.value3 << ", refCon4=" << info.value4 << ", flags=";
    for (const auto& flag : kFlags)
        if (info.flags & flag.bit) out << flag.name << ',';
    return out;
}

void ProgressNotification::Execute(int32_t)
{
    Handlers().progressNotification(mKind, mCode, mText.c_str(), mInfo ? &*mInfo : nullptr, mConnection);
}

std::ostream& ProgressNotification::Dump(std::ostream& out) const
{
    out << "ProgressNotification: ";
    return ProgressNotificationBase::Dump(out);
}

// ---- the queue

VDOperationQueue::~VDOperationQueue()
{
    // Operations still waiting are deleted without being executed.
    Clear();
}

// Takes ownership and appends at the tail. A null operation is refused with false and leaves the
// queue as it was.
bool VDOperationQueue::Push(std::unique_ptr<VDOperation> operation)
{
    if (!operation) return false;
    CriticalSectionLock lock(mLock);
    // The dump comes before the linking, so it shows the operation's links from before the push.
    // If both levels are on, only level 17 writes, which avoids a double entry.
    if (debugLog_IsEnabled(kQueueDebugModule, 17)) {
        debugLog(kQueueDebugModule, 17, ("PUSHING : " + operation->DumpText()).c_str());
    } else if (debugLog_IsEnabled(kQueueDebugModule, 20)) {
        debugLog(kQueueDebugModule, 20, ("PUSHING : " + operation->DumpText()).c_str());
        if (mHead) debugLog(kQueueDebugModule, 20, std::string(54, '-').c_str());
    }
    // From here the queue's raw links own the operation, until PopHead gives it back in a
    // unique_ptr or Remove deletes it.
    VDOperation* op = operation.release();
    op->mPrev = mTail;
    op->mNext = nullptr;
    if (mTail)
        mTail->mNext = op;
    else
        mHead = op;
    mTail = op;
    // The high-water mark only rises: three pushes, two pops and one more push leave a count of 2
    // and a mark of 3.
    if (++mCount > mHighWater) mHighWater = mCount;
    return true;
}

std::unique_ptr<VDOperation> VDOperationQueue::Pop()
{
    return PopHead(false);
}

std::unique_ptr<VDOperation> VDOperationQueue::PopHead(bool callerHoldsLock)
{
    // Clear already holds the lock and passes true, so no lock object is given here; other callers
    // have it taken for them.
    CriticalSectionLock lock(callerHoldsLock ? nullptr : &mLock);
    VDOperation* op = mHead;
    if (!op) return nullptr;
    Unlink(op);
    return std::unique_ptr<VDOperation>(op);
}

// The operation must be in this queue, and the callers must check that beforehand. A missing
// neighbour means it is the head or the tail, so removing the sole entry sets both to null.
void VDOperationQueue::Unlink(VDOperation* op)
{
    if (op->mPrev)
        op->mPrev->mNext = op->mNext;
    else
        mHead = op->mNext;
    if (op->mNext)
        op->mNext->mPrev = op->mPrev;
    else
        mTail = op->mPrev;
    op->mNext = op->mPrev = nullptr;
    --mCount;
}

void VDOperationQueue::Clear()
{
    CriticalSectionLock lock(mLock);
    // The body is empty because the loop variable does the work: each pass destroys the operation
    // just taken out. The lock is held throughout, so the operations' destructors run under it.
    while (std::unique_ptr<VDOperation> op = PopHead(true)) {
    }
}

void VDOperationQueue::Remove(VDOperation*& operation)
{
    if (!operation) return;
    if (debugLog_IsEnabled(kQueueDebugModule, 10) || debugLog_IsEnabled(kQueueDebugModule, 18)) {
        std::ostringstream line;
        // Written before the unlinking, which would clear the links shown here.
        line << "REMOVE: [op=" << operation->mOpID << ",next=0x" << Hex{operation->mNext} << ",prev=0x"
             << Hex{operation->mPrev} << ",head=0x" << Hex{mHead} << ",tail=0x" << Hex{mTail};
        CVDSysLogger::Write(7, "VDOperationQueue::Remove", line.str().c_str(), 0);
    }
    Unlink(operation);
    delete operation;
    operation = nullptr;
}

int32_t VDOperationQueue::GetCount()
{
    CriticalSectionLock lock(mLock);
    return mCount;
}

int32_t VDOperationQueue::GetHighWater()
{
    CriticalSectionLock lock(mLock);
    return mHighWater;
}

uint64_t VDOperationQueue::GetTotal()
{
    CriticalSectionLock lock(mLock);
    return mTotal;
}

VDOperationQueue& gVDOperationQueue()
{
    static VDOperationQueue queue;
    return queue;
}

// Takes one operation at a time, and the queue's lock is not held while it executes, so a handler
// may push further operations. Those run in this same call, since the loop ends only when the
// queue is found empty; they are counted in the result too.
size_t RunQueuedOperations(VDOperationQueue& queue)
{
    size_t ran = 0;
    while (std::unique_ptr<VDOperation> op = queue.Pop()) {
        op->Execute(0);
        ++ran;
    }
    return ran;
}
