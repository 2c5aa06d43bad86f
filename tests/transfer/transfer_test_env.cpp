/*
 * Feeds transfer units from in-memory outboxes and waits for their cooperative threads to finish,
 * so a test can run transfers without a transport. SendPacket queues what a unit sends, and
 * Deliver takes it out and routes it into the other unit. Pump repeats that through SettleRounds,
 * yielding the baton each round, and RunUntil adds the units' idle steps between pumps. Progress
 * events travel separately, through one map from connection address to log that RecordProgress
 * fills and ~TransferPair clears.
 */
#include "transfer_test_env.h"

#include <algorithm>
#include <map>

#include "records/db_log.h"
#include "records/file_records.h"
#include "runtime/text_encodings.h"
#include "platform/win32/utf.h"
#include "runtime/cooperative_thread.h"
#include "transfer/fork_access.h"
#include "support/hang_limit.h"
#include "transfer/transfer_threads.h"

namespace transfertest {

uint32_t FakeTransferConnection::SendPacket(Packet packet, bool sendNow)
{
    (void)sendNow;
    // An empty packet is answered before anything is stamped or recorded, so sentTypes and outbox
    // hold real packets only.
    if (!packet) return 0x50013;  // no memory, as the packet layer answers
    StoreHost16(packet.data() + kPktSender, localUser);
    if (onSend) onSend(packet);
    // The type has to be read here, because the next statement moves the packet's contents away.
    sentTypes.push_back(GetPacketType(packet.data()));
    outbox.push_back(std::move(packet));
    return 0;
}

uint32_t AddFileRecord(uint32_t contact, uint16_t status, const std::string& folder, const std::string& name,
                       uint64_t size, uint32_t priority, const std::function<void(fpb&)>& edit)
{
    fpb block;
    (void)DB_Files_EmptyFPB(&block);
    block.client_id = contact;
    block.file_status = status;
    block.file_size = size;
    // Keeps the low 32 bits: a size of 5368709120 (5 GiB) is stored here as 1073741824. An edit
    // that changes file_size has to set this field as well if the two are to agree.
    block.file_size32 = static_cast<uint32_t>(size);
    block.output_priority = priority;
    DB_Files_SetNameW(&block, UTF16FromUTF8(name).c_str());
    DB_Files_SetPathW(&block, UTF16FromUTF8(folder).c_str());
    DB_Files_SetRelativePathW(&block, u"");
    // Runs after every default is set, so the caller's values win, and before the add, so they
    // reach the database.
    if (edit) edit(block);
    EXPECT_EQ(DB_Files_Add(&block, true, 0), 0);
    return block.file_id;
}

uint16_t FileStatus(uint32_t id)
{
    fpb block;
    (void)DB_Files_EmptyFPB(&block);
    block.file_id = id;
    EXPECT_EQ(DB_Files_Retrieve(&block), 0);
    return block.file_status;
}

namespace {

// A request under way is the thread's until it returns from it, whatever it
// waits for meanwhile; a thread asked to stop has not settled until it has
// ended (a receive given up on the file-in thread stops both receive threads
// and waits, without the baton, for the compression-in thread to end before
// it sends its abort).
bool AtWork(const io_thread* thread)
{
    // A thread that is null or has exited counts as idle, even if its stop flag is still set.
    return thread && !thread->has_exited() &&
           (thread->queue_count() > 0 || thread->current_request() != nullptr || thread->stop_flag());
}

}  // namespace

bool ReceiveThreadsAtWork(const FT& unit)
{
    // A group being completed waits on the disk without the baton.
    const bool completing = unit.mFileInThread && unit.mFileInThread->completing();
    // Units being inflated are held by the compression-in thread.
    const bool inflating = unit.mCompressionInThread && !unit.mCompressionInThread->has_exited() &&
                           unit.mCompressionInThread->units_held() > 0;
    return completing || inflating || AtWork(unit.mFileInThread) || AtWork(unit.mCompressionInThread);
}

bool ThreadsAtWork(const FT& unit)
{
    return ReceiveThreadsAtWork(unit) || AtWork(unit.mFileOutThread) || AtWork(unit.mCompressionOutThread) ||
           AtWork(unit.mNetIOThread);
}

void SettleReceive(FT& unit, const std::deque<Packet>& outbox)
{
    int quiet = 0;
    (void)testlimits::RepeatUntil([&] { return quiet >= 5; },
                                  [&] {
                                      const size_t before = outbox.size();
                                      CooperativeThread::YieldToAnyThread(1);
                                      // Five still rounds in a row are needed; a busy thread or a
                                      // changed outbox size starts the count again. Nothing here
                                      // empties the outbox or runs an idle step, so a change means
                                      // that a thread sent something while this one yielded.
                                      quiet = ReceiveThreadsAtWork(unit) || outbox.size() != before ? 0 : quiet + 1;
                                  });
}

bool SettleRounds(const std::function<bool()>& round, const std::vector<const FT*>& units, int quietRounds)
{
    int quiet = 0;
    return testlimits::RepeatUntil([&] { return quiet >= quietRounds; },
                                   [&] {
                                       const bool moved = round();
                                       const bool atWork = std::any_of(units.begin(), units.end(),
                                                                       [](const FT* unit) { return ThreadsAtWork(*unit); });
                                       // With quietRounds at 3, the rounds moved, still, still,
                                       // busy, still, still, still end the wait after the seventh,
                                       // since the busy one threw away the two before it.
                                       quiet = moved || atWork ? 0 : quiet + 1;
                                   });
}

std::vector<std::string> LoggedMessages(uint32_t contact)
{
    std::vector<uint32_t> ids;
    DB_LogFilters filter;
    filter.client_id = contact;
    EXPECT_EQ(DB_Log_FindLogEntriesMatching(ids, kLog_Key_ID, 0, 0, 0, filter), 0);
    std::vector<lpb> blocks;
    EXPECT_EQ(DB_Log_Retrieve_Multiple(ids, blocks, nullptr), 0);
    std::vector<std::string> out;
    for (const lpb& block : blocks)
        out.push_back(block.log_message);
    return out;
}

size_t ProgressLog::Count(int32_t kind, int32_t code) const
{
    return static_cast<size_t>(std::count(events.begin(), events.end(), std::make_pair(kind, code)));
}

namespace {

std::map<uint64_t, ProgressLog*>& Logs()
{
    static std::map<uint64_t, ProgressLog*> logs;
    return logs;
}

void OnProgress(int32_t kind, int32_t code, const char*, const ProgressInfo*, uint64_t connection)
{
    // Events of a connection that has no entry are dropped, which covers those reported after
    // ~TransferPair has erased its two.
    auto it = Logs().find(connection);
    if (it != Logs().end()) it->second->events.emplace_back(kind, code);
}

}  // namespace

void RecordProgress(OpenComm& connection, ProgressLog& log)
{
    // The address is the key OnProgress looks up. Recording the same connection again redirects
    // its events to the new log.
    Logs()[reinterpret_cast<uintptr_t>(&connection)] = &log;
    connection.mProgressProc = &OnProgress;
}

TransferPair::TransferPair(int16_t commonVersion)
{
    auto caller = std::make_unique<FakeTransferConnection>();
    auto listener = std::make_unique<FakeTransferConnection>();
    caller->commonVersion = listener->commonVersion = commonVersion;
    // The user numbers mirror the defaults of the caller, which stays user 1 with user 2 as its
    // peer.
    listener->localUser = 2;
    listener->remoteUser = 1;
    // The caller placed the call (with the send value of a browser request);
    // the listener answered it (with a listen's).
    caller->comm.mIsCall = 1;
    caller->comm.mSendFlags = 128;
    listener->comm.mSendFlags = 256;
    // The plain pointers are taken before ownership moves into the units below; they stay usable
    // only as long as those units keep their connections.
    mCaller = caller.get();
    mListener = listener.get();
    RecordProgress(mCaller->comm, callerProgress);
    RecordProgress(mListener->comm, listenerProgress);
    mCallerUnit = std::make_unique<FT>(std::move(caller));
    mListenerUnit = std::make_unique<FT>(std::move(listener));
}

TransferPair::~TransferPair()
{
    // Erasing comes before the resets because mCaller and mListener point at connections handed to
    // the units, and the key is computed from them.
    Logs().erase(reinterpret_cast<uintptr_t>(&mCaller->comm));
    Logs().erase(reinterpret_cast<uintptr_t>(&mListener->comm));
    mCallerUnit.reset();
    mListenerUnit.reset();
}

size_t TransferPair::Deliver(FakeTransferConnection& from, FT& to, bool hold)
{
    // Held packets stay in the outbox and count as not moved, so Pump can still settle while a
    // direction is held.
    if (hold) return 0;
    size_t delivered = 0;
    while (!from.outbox.empty()) {
        // The local packet owns the bytes that the view below refers to, so it must live until
        // routing returns.
        Packet packet = std::move(from.outbox.front());
        from.outbox.pop_front();
        const uint8_t* frame = packet.data();
        // The packet's length field leaves out the trailer, so its size is added to make the view
        // span the whole frame.
        const std::span<const uint8_t> view(frame, static_cast<size_t>(GetPacketLength(frame)) + kPacketTrailerSize);
        (void)to.RouteTransferPacket(view, GetPacketType(frame), LoadHost16(frame + kPktSender) & 0x3F,
                                     GetPacketVersion(frame));
        ++delivered;
    }
    return delivered;
}

size_t TransferPair::Pump()
{
    size_t total = 0;
    EXPECT_TRUE(SettleRounds(
        [&] {
            const size_t moved = Deliver(*mCaller, *mListenerUnit, holdToListener) +
                                 Deliver(*mListener, *mCallerUnit, holdToCaller);
            // The total is kept outside the round because SettleRounds learns only whether
            // something moved, not how much.
            total += moved;
            CooperativeThread::YieldToAnyThread(1);
            return moved != 0;
        },
        {mCallerUnit.get(), mListenerUnit.get()}, 3))
        << "the units' threads never settled";
    return total;
}

void TransferPair::Idle(FT& unit, std::vector<int32_t>& phases)
{
    int32_t phase = 0;
    EXPECT_EQ(unit.psd_idle(phase), 0u);
    // Only a change is noted: phases 2, 2, 3, 2 are kept as 2, 3, 2, so a return to an earlier
    // phase still shows.
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
}

bool TransferPair::RunUntil(const std::function<bool()>& done)
{
    return testlimits::RepeatUntil(done, [&] {
        (void)Pump();
        // Idle steps follow the pump, so each unit has already handled the packets delivered to it
        // when its phase is read.
        Idle(*mCallerUnit, callerPhases);
        Idle(*mListenerUnit, listenerPhases);
    });
}

bool MarkAsOwnPartial(const std::string& path, const PartialSource& source)
{
    plat::FileIdentity file;
    bool isFile = false;
    // The mark is written only once the identity has been read and the path proved to be a file,
    // since that identity becomes part of the mark.
    return plat::GetFileIdentity(path, file, isFile) == 0 && isFile &&
           WritePartialSource(plat::Utf8ToUtf16Lenient(path), source, file);
}

}  // namespace transfertest
