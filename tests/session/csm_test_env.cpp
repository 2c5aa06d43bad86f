/*
 * Runs two connection state machines in one process over an in-memory link and a test clock, on
 * top of a temporary engine database. Constructing a MemoryLink replaces the state machine's
 * hooks, so the time, the yields and the transports a connection asks for come from the link until
 * its destructor puts the old hooks back. Each transport is a GatedEnd over one end of the pair,
 * which lets a test hold, silence, edit or refuse traffic through shared switches. Notifications
 * are copied into a ConnectionRecord, which stays readable after the connection has deleted
 * itself. RunUntil drives it all by giving the baton away.
 */
#include "csm_test_env.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <filesystem>

#include "assistant/record_modules.h"
#include "contacts/client_block.h"
#include "database/db_core.h"
#include "database/db_manager.h"
#include "runtime/cooperative_thread.h"
#include "runtime/secret_at_rest.h"
#include "session/auth_block.h"
#include "support/engine_database.h"
#include "support/hang_limit.h"

namespace csmtest {

void DatabaseTest::SetUp()
{
    bool opened = false;
    mDir = testdb::OpenEngineDatabase("/tmp/vd-csm-XXXXXX", opened);
    ASSERT_FALSE(mDir.empty());
    ASSERT_TRUE(opened);
}

void DatabaseTest::TearDown()
{
    testdb::CloseEngineDatabase(mDir);
}

uint32_t DatabaseTest::AddContact(const std::string& name, const char* rights, uint32_t authId)
{
    cpb block;
    (void)DB_Client_EmptyCPB(&block);
    DB_Client_SetName(&block, name.c_str());
    contacts::CopyField(block.mAccessRights, rights, false);
    block.mAuthID = authId;
    const uint32_t rc = DB_Client_Add(&block, kDB_NOTIFY, true);
    EXPECT_EQ(rc, 0u) << name;
    // The id is read from the block after the add. 0 stands for failure, and the test has already
    // been marked as failed by then.
    return rc == 0 ? block.mClientID : 0;
}

cpb DatabaseTest::Contact(uint32_t id, bool includeDeleted)
{
    cpb block;
    (void)DB_Client_EmptyCPB(&block);
    block.mClientID = id;
    // A failed lookup returns an emptied block with id 0, so no half-filled fields reach the test.
    if (DB_Client_Retrieve(&block, includeDeleted) != 0) {
        (void)DB_Client_EmptyCPB(&block);
        block.mClientID = 0;
    }
    return block;
}

}  // namespace csmtest

// ---- in-memory transports for state machines -------------------------------------

namespace csmtest {

namespace {

// One transport over one end of the pair: silent until opened or listened on.
// Every operation notes the thread that entered it.
class GatedEnd final : public CMObject {
public:
    // The refusals are copied here, so a change to those switches affects transports made later.
    // Hold, silent, edit and the yields are read through mSwitches at each call and take effect at
    // once.
    GatedEnd(MemoryEnd& inner, uint16_t toolId, bool failing, MemoryLink::Switches& switches, int end)
        : CMObject(toolId, nullptr, nullptr),
          mInner(inner),
          mFailing(failing),
          mSwitches(switches),
          mEnd(end),
          mConfigurationRefusal(switches.configurationRefusal),
          mAcceptRefusal(switches.acceptRefusal[end])
    {
    }

    void Idle() override { Enter(); }
    CPIErr Initialize() override { return 0; }
    CPIErr Cleanup() override { return 0; }
    CPIErr ChooseCall() override { return -2; }
    CPIErr ChooseListen() override { return -2; }
    CPIErr GetConfig(char* text, uint16_t size, StringPtr name, uint16_t nameSize) override
    {
        if (text && size) text[0] = 0;
        if (name && nameSize) name[0] = 0;
        return 0;
    }
    CPIErr SetConfig(const char*) override { return mConfigurationRefusal; }
    CPIErr SetConfigFromStream(std::istream&) override { return 0; }
    void Default() override {}
    CPIErr Validate() override { return 0; }
    CPIErr Blondie(char* text, uint16_t size) override
    {
        if (size) text[0] = 0;
        return 0;
    }
    CPIErr Open(uint16_t, uint32_t) override
    {
        Enter();
        // Set before the baton is given away, so a thread that runs in between finds the transport
        // started.
        mStarted = true;
        GiveBatonAway(mSwitches.startYields);
        return 0;
    }
    CPIErr Listen() override
    {
        Enter();
        mStarted = true;
        // Decides which pending status a held transport reports.
        mListening = true;
        GiveBatonAway(mSwitches.startYields);
        return 0;
    }
    CPIErr Close(int16_t reason) override
    {
        Enter();
        mStarted = false;
        mClosed = true;
        GiveBatonAway(mSwitches.closeYields);
        // A failing transport shares its memory end with the one that replaces it, so it must
        // leave the end open; closing it here would cut off the retry.
        return mFailing ? 0 : mInner.Close(reason);
    }
    CPIErr Abort() override
    {
        Enter();
        mStarted = false;
        GiveBatonAway(mSwitches.closeYields);
        return 0;
    }
    CPIErr Accept(bool) override
    {
        Enter();
        return mAcceptRefusal;
    }
    CPIErr CPIErrToStr(int16_t&, StringPtr, uint16_t) override { return 0; }
    void GetStatusText(char* text, uint16_t size) override { mInner.GetStatusText(text, size); }
    void GetError(char* text, uint16_t size) override { mInner.GetError(text, size); }
    CPIErr Status(int32_t& available, uint32_t& status) override
    {
        Enter();
        available = 0;
        status = 0;
        if (!mStarted || mFailing || mClosed) return 0;
        // While held, the side sees a connection still being set up, whatever has arrived at its
        // end.
        if (mSwitches.hold[mEnd]) {
            status = mListening ? cpiStatusListenPending : cpiStatusOpening;
            return 0;
        }
        return mInner.Status(available, status);
    }
    CPIErr Write(const void* data, int32_t& length) override
    {
        Enter();
        if (!mStarted || mFailing) return kCPINotOpen;
        // Success with the length unchanged: the writer takes all bytes as sent, yet none reach
        // the pair.
        if (mSwitches.silent[mEnd]) return 0;
        const auto* bytes = static_cast<const uint8_t*>(data);
        const uint16_t editType = mSwitches.editType[mEnd];
        // The length is tested before the header words are read. The match looks at the header at
        // the start of the write.
        if (editType != 0 && length >= kPacketInfoSize && LoadBig16(bytes + kPktClass) == kClassSession &&
            LoadBig16(bytes + kPktType) == editType) {
            // The edit works on a copy because the data is const and belongs to the writer. It can
            // change bytes but not the length.
            std::vector<uint8_t> copy(bytes, bytes + length);
            mSwitches.edit[mEnd](copy.data(), copy.size());
            return mInner.Write(copy.data(), length);
        }
        return mInner.Write(data, length);
    }
    CPIErr Read(void* buffer, int32_t& length) override
    {
        Enter();
        if (!mStarted || mFailing) {
            length = 0;
            return kCPINotOpen;
        }
        return mInner.Read(buffer, length);
    }
    CPIErr GetInfo(const char*, std::string&) override { return kCPIInfoNotSupported; }
    CPIErr SetThrottleRateInfo(const ThrottleSettings&) override { return kCPINotSupported; }
    CPIErr GetThrottleRateInfo(ThrottleReport&, double) override { return kCPINotSupported; }

private:
    void Enter() { mSwitches.entries.push_back(std::this_thread::get_id()); }
    static void GiveBatonAway(int times)
    {
        for (int i = 0; i < times; ++i)
            CooperativeThread::YieldToAnyThread(0);
    }

    MemoryEnd& mInner;
    bool mFailing;
    MemoryLink::Switches& mSwitches;
    const int mEnd;
    const CPIErr mConfigurationRefusal;
    const CPIErr mAcceptRefusal;
    bool mStarted = false;
    bool mListening = false;
    bool mClosed = false;
};

CPIEntryPoints GatedEntryPoints()
{
    CPIEntryPoints e;
    // The transport is deleted through this entry, so whoever holds the handle decides its
    // lifetime.
    e.Dispose = [](CMObject* o) { delete o; };
    e.Open = [](CMObject* o) { return o->Open(0, 0); };
    e.Close = [](CMObject* o, int16_t reason) { return o->Close(reason); };
    e.Listen = [](CMObject* o) { return o->Listen(); };
    e.Accept = [](CMObject* o) { return o->Accept(false); };
    e.Abort = [](CMObject* o) { return o->Abort(); };
    e.Status = [](CMObject* o, int32_t& available, uint32_t& status) { return o->Status(available, status); };
    e.Idle = [](CMObject* o) { o->Idle(); };
    e.Read = [](CMObject* o, void* buffer, int32_t& length) { return o->Read(buffer, length); };
    e.Write = [](CMObject* o, const void* data, int32_t& length) { return o->Write(data, length); };
    e.Default = [](CMObject* o) { o->Default(); };
    e.GetConfig = [](CMObject* o, char* t, uint16_t s, StringPtr n, uint16_t ns) { return o->GetConfig(t, s, n, ns); };
    e.SetConfig = [](CMObject* o, const char* t) { return o->SetConfig(t); };
    e.ErrToStr = [](CMObject* o, int16_t& c, StringPtr t, uint16_t s) { return o->CPIErrToStr(c, t, s); };
    e.Blondie = [](CMObject* o, char* t, uint16_t s) { return o->Blondie(t, s); };
    e.GetStatusText = [](CMObject* o, char* t, uint16_t s) { o->GetStatusText(t, s); };
    e.GetError = [](CMObject* o, char* t, uint16_t s) { o->GetError(t, s); };
    return e;
}

}  // namespace

MemoryLink::MemoryLink(uint16_t toolId) : mPair(clock, toolId), mToolId(toolId)
{
    CSMHooks hooks;
    hooks.ticks = [this] { return clock.Ticks(); };
    hooks.micros = [this] { return clock.micros; };
    hooks.yield = [this](uint32_t ms) {
        // The clock stands still while a thread that was started has yet to
        // join the baton: a peer whose thread starts late on a loaded machine
        // would otherwise miss every deadline of the other side.
        while (CooperativeThread::StartingCountForTesting() != 0)
            CooperativeThread::YieldToAnyThread(0);
        // A yield of 0 counts as 1 ms, so polling without a wait still moves the deadlines closer.
        // With timeScale 20, a yield of 5 advances the clock by 100 ms. The product is formed in
        // 64 bits.
        clock.AdvanceMs(uint64_t{ms == 0 ? 1 : ms} * timeScale);
        CooperativeThread::YieldToAnyThread(0);
    };
    hooks.newTransport = [this](ConstStringPtr method, const char* address, CPINotifyProc, CPIContext, StringPtr,
                                tCPIPtr& out) -> uint32_t {
        const std::string text = address ? address : "";
        const std::string name(reinterpret_cast<const char*>(method + 1), method[0]);
        mMade.push_back(name + " " + text);
        const bool failing = !mFailingMethod.empty() && name == mFailingMethod;
        // The last character picks the end: mem#1 is end 1, and an address with another ending, or
        // an empty one, is end 0.
        const int end = !text.empty() && text.back() == '1' ? 1 : 0;
        auto* handle = new CPIConnection;
        handle->toolId = handle->toolId2 = failing ? kToolIdUDT : mToolId;
        handle->object = new GatedEnd(mPair.End(end), handle->toolId, failing, mSwitches, end);
        handle->entries = GatedEntryPoints();
        out = handle;
        return 0;
    };
    mBefore = SetCSMHooks(hooks);
}

// The hooks capture this object, so they are put back after the wait, not before.
MemoryLink::~MemoryLink()
{
    // A connection's thread runs on for a moment after its ending
    // notification, on this link's clock and transports: wait until it has
    // deleted its object, so that it never runs on the next link's clock.
    (void)RunUntil([] { return OpenComm::OpenConnections().empty(); });
    (void)SetCSMHooks(mBefore);
}

void MemoryLink::Inject(int end, const std::string& bytes)
{
    mPair.End(end).InjectIncoming({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

void MemoryLink::InjectFrame(int end, Packet frame)
{
    // Read before the head is swapped in place, since the swap changes the bytes the length is
    // taken from. What is injected is the length plus the trailer.
    const int32_t length = GetPacketLength(frame.data());
    SwapPacketHead(frame.data(), true);
    mPair.End(end).InjectIncoming({frame.data(), static_cast<size_t>(length + kPacketTrailerSize)});
}

int MemoryLink::TransportsMade(const std::string& methodAndAddress) const
{
    return static_cast<int>(std::count(mMade.begin(), mMade.end(), methodAndAddress));
}

namespace {

void SetPString(StringPtr out, const char* text)
{
    // The length has to fit in one byte: TCP/IP stores 6 and its characters, a text of 300
    // characters is cut to 255. No terminator is written.
    const size_t n = std::min<size_t>(std::strlen(text), 255);
    out[0] = static_cast<unsigned char>(n);
    std::memcpy(out + 1, text, n);
}

std::string Text(ConstStringPtr text)
{
    return std::string(reinterpret_cast<const char*>(text + 1), text[0]);
}

std::map<const OpenComm*, ConnectionRecord*>& Records()
{
    // Keyed by address, and the entry goes when the connection ends, so a later connection at the
    // same address starts with its own record.
    static std::map<const OpenComm*, ConnectionRecord*> records;
    return records;
}

void RecordNotification(int32_t event, OpenComm* connection)
{
    auto it = Records().find(connection);
    // Without an entry the notification is dropped, which also covers those that arrive after the
    // ending, when the test's record may be gone.
    if (it == Records().end()) return;
    ConnectionRecord& record = *it->second;
    auto* csm = static_cast<CSM*>(connection);
    // Repeated notifications in one state add nothing, so the list is the order of states passed
    // through and its last entry is the latest one.
    if (record.states.empty() || record.states.back() != connection->mState)
        record.states.push_back(connection->mState);
    record.disconnectError = csm->GetDisconnectError();
    record.connectedClient = csm->mConnectedClient;
    record.lastCallControlState = csm->GetCallControlState();
    record.pollingPackets = csm->PollingPacketsSent();
    record.peerFlag = csm->mPeerFlag;
    record.peerValue = csm->mPeerValue;
    record.statusText = Text(csm->mStatusText);
    record.errorText = Text(csm->mErrorText);
    // A later 0 does not overwrite a reason; endReason stays 0 when no notification brought one.
    if (csm->GetLastCMStateChangeReason() != 0) record.endReason = csm->GetLastCMStateChangeReason();
    if (event == kOCEventEnding) {
        record.ended = true;
        Records().erase(it);
    }
}

}  // namespace

CSM* NewRecordedConnection(ConnectionRecord& record, const char* method)
{
    auto* csm = new CSM;
    SetPString(csm->mMethodName, method);
    csm->SetNotifyProc(&RecordNotification);
    // The record is kept by address and has to outlive the connection. The entry is made before
    // the thread starts, or the first notifications would be dropped.
    Records()[csm] = &record;
    return csm;
}

bool RunUntil(const std::function<bool()>& done)
{
    return testlimits::RepeatUntil(done, [] { CooperativeThread::YieldToAnyThread(0); });
}

}  // namespace csmtest

// ---- two engines ---------------------------------------------------------------------

namespace csmtest {

void TwoEngines::SetUp()
{
    DatabaseTest::SetUp();
    ASSERT_TRUE(CooperativeThread::Initialize());
    link = std::make_unique<MemoryLink>();
    callerOnServer = AddContact("caller", "C", kCallerNumber ^ kAuthenticationMask);
    serverOnCaller = AddContact("server", "S", 0);
}

void TwoEngines::TearDown()
{
    // Whatever still runs is told to end, and the test waits for it.
    if (caller && !callRecord.ended) (void)caller->Disconnect(kKQ_ERR_CANCELLED, true);
    if (listener && !listenRecord.ended) (void)listener->Abort();
    (void)RunUntil([&] { return (!caller || callRecord.ended) && (!listener || listenRecord.ended); });
    caller = listener = nullptr;
    // The link's destructor still yields to the connections' threads, so it runs before the
    // runtime is shut down and before the database they may use is closed.
    link.reset();
    CooperativeThread::Shutdown();
    DatabaseTest::TearDown();
}

void TwoEngines::StartListen(const std::string& token)
{
    listener = NewRecordedConnection(listenRecord);
    // State and token are set before the thread starts, as it may read them as soon as it runs.
    listener->mState = kOCStateListenRequested;
    listener->mRequestToken = token;
    ASSERT_EQ(listener->StartListenThread("mem#1"), 0u);
}

void TwoEngines::StartCall(const std::string& token, const char* method)
{
    caller = NewRecordedConnection(callRecord, method);
    caller->mState = kOCStateCallRequested;
    caller->mIsCall = 1;
    caller->mRequestToken = token;
    ASSERT_EQ(caller->StartCallThread("mem#0", serverOnCaller), 0u);
}

bool TwoEngines::ConnectBoth()
{
    // Starts the listener first, and stops waiting when either side ends, so a failure shows both
    // reasons without running into the hang limit.
    StartListen();
    StartCall();
    (void)RunUntil([&] { return BothTransferring() || callRecord.ended || listenRecord.ended; });
    EXPECT_TRUE(BothTransferring()) << "caller ended with " << std::hex << callRecord.endReason << ", listener with "
                                    << listenRecord.endReason;
    return BothTransferring();
}

bool TwoEngines::BothTransferring() const
{
    // Asks for the last state, so a side that was transferring and has since left that state does
    // not count.
    return !callRecord.states.empty() && callRecord.states.back() == kOCStateTransferring &&
           !listenRecord.states.empty() && listenRecord.states.back() == kOCStateTransferring;
}

}  // namespace csmtest
