// The program entry's parts in this process: the switch parser, the sink
// table, the COM class with a recording main window, and the module's lock
// count and shutdown monitor.
#include "assistant/assistant_module.h"
#include "assistant/com_vdassistant.h"
#include "assistant/program_entry.h"

#include "platform/com/com_runtime.h"
#include "platform/win32/message_loop.h"

#include "support/hang_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace com;

TEST(ServerSwitch, OnlyTheLastThingOnTheLineCounts)
{
    // The switch counts only when it is all that follows some '/' or '-' on the line, in upper or
    // lower case. So "--RegServer" matches at its second '-', while "-RegServerX" has one letter
    // too many and gives None.
    const struct {
        const char* line;
        ServerSwitch expected;
    } cases[] = {
        {"VDAssistant /regserver", ServerSwitch::RegServer},
        {"VDAssistant -RegServer", ServerSwitch::RegServer},
        {"VDAssistant -UNREGSERVER", ServerSwitch::UnregServer},
        {"VDAssistant /RegServer /x", ServerSwitch::None},  // the rest after the first '/' is "RegServer /x"
        {"/opt/my-tools/VDAssistant -UnregServer", ServerSwitch::UnregServer},  // found at the second '-'
        {"/opt/my-tools/VDAssistant", ServerSwitch::None},
        {"VDAssistant --RegServer", ServerSwitch::RegServer},
        {"VDAssistant -RegServerX", ServerSwitch::None},
        {"VDAssistant RegServer", ServerSwitch::None},
        {"VDAssistant -Embedding", ServerSwitch::None},
        {"", ServerSwitch::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseServerSwitch(c.line), c.expected) << c.line;

    // Writable arrays, because argv holds plain char pointers and a string literal does not
    // convert to one. The joined text equals a row of the table above, so the two functions are
    // shown to fit together.
    char program[] = "/opt/my-tools/VDAssistant", flag[] = "-UnregServer";
    char* argv[] = {program, flag};
    EXPECT_EQ(CommandLineText(2, argv), "/opt/my-tools/VDAssistant -UnregServer");
}

TEST(ServerSwitch, AnUnknownArgumentIsRefused)
{
    // Stricter than the parser above: "--RegServer" parses as a switch there but is refused here.
    // No argument at all is accepted, yet one empty argument is not, and one unknown argument
    // spoils a line that also holds a known one.
    const struct {
        std::vector<std::string> arguments;
        bool known;
    } cases[] = {
        {{}, true},
        {{"-RegServer"}, true},
        {{"/unregserver"}, true},
        {{"-Embedding"}, true},
        {{"-Embedding", "-Automation"}, true},
        {{"-RegSever"}, false},   // misspelt
        {{"--RegServer"}, false},
        {{"RegServer"}, false},
        {{"-help"}, false},
        {{""}, false},
        {{"-Embedding", "extra"}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> line{"/opt/VDAssistant"};
        line.insert(line.end(), c.arguments.begin(), c.arguments.end());
        // The pointers lead into the strings of line, so line must be complete before this loop. A
        // later insert could move the strings and leave argv dangling.
        std::vector<char*> argv;
        for (std::string& argument : line)
            argv.push_back(argument.data());
        EXPECT_EQ(KnownCommandLine(static_cast<int>(argv.size()), argv.data()), c.known)
            << ::testing::PrintToString(c.arguments);
    }
}

TEST(SinkTable, GrowsFromFourTakesTheFirstFreeSlotAndNeverReusesACookie)
{
    CComMarshalledUnkArray table;
    // Lives on the stack, so Release only counts and never deletes. The count starts at 1 for the
    // test itself, and anything above that at the end is a reference the table kept.
    struct Dummy final : IUnknown {
        HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
        ULONG AddRef() override { return ++refs; }
        ULONG Release() override { return --refs; }
        ULONG refs = 1;
    } sink;

    std::vector<uint32_t> cookies;
    // The second argument, 7, names the connection that the cookie belongs to. Remove and
    // IsAdvisedBy need the same number again.
    for (int i = 0; i < 4; ++i)
        cookies.push_back(table.Add(&sink, 7));
    EXPECT_EQ(cookies, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(table.SlotCount(), 4u);
    EXPECT_EQ(table.Add(&sink, 7), 5u);
    EXPECT_EQ(table.SlotCount(), 8u) << "doubled when full";
    // Slots count from 0, so the fifth sink sits at index 4, the first slot gained by doubling.
    EXPECT_EQ(table.GetIndex(5), 4);

    EXPECT_FALSE(table.Remove(2, 8)) << "another connection's cookie";
    EXPECT_TRUE(table.Remove(2, 7));
    EXPECT_FALSE(table.Remove(2, 7)) << "already removed";
    EXPECT_EQ(table.GetIndex(2), -1);
    // Cookie 2 left slot 1 empty. The new sink takes that slot but gets number 6, so a client
    // still holding 2 cannot reach somebody else's connection.
    EXPECT_EQ(table.Add(&sink, 9), 6u) << "a new number";
    EXPECT_EQ(table.GetIndex(6), 1) << "in the first empty slot";
    EXPECT_TRUE(table.IsAdvisedBy(6, 9));
    EXPECT_FALSE(table.IsAdvisedBy(6, 7));
    // Three of the eight slots are empty at this point, and a zero cookie with a zero connection
    // must not pass for one of them.
    EXPECT_FALSE(table.IsAdvisedBy(0, 0));
    // The list follows the slots, not the numbers, which is why 6 stands between 1 and 3.
    EXPECT_EQ(table.Cookies(), (std::vector<uint32_t>{1, 6, 3, 4, 5}));
    table.Clear();
    EXPECT_EQ(sink.refs, 1u) << "every reference was given back";
}

// A main window that records what is posted to it.
class RecordingWindow : public AssistantMainWindow {
public:
    int RunModal(plat::MessageLoop&) override { return 0; }
    bool PostBrowserRequest(int32_t cookie, std::unique_ptr<char[]> request) override
    {
        // The text is copied because the buffer is freed when request goes out of scope on return.
        // The entry is made even when the post is then refused.
        requests.emplace_back(cookie, request.get());
        return acceptPosts;
    }
    bool PostBringToFront(int32_t flag) override
    {
        fronts.push_back(flag);
        return acceptPosts;
    }
    bool PostClose() override
    {
        // Closing ignores acceptPosts, so a test that refuses other posts still sees the close
        // counted.
        ++closes;
        return true;
    }
    std::vector<std::pair<int32_t, std::string>> requests;
    std::vector<int32_t> fronts;
    int closes = 0;
    // What both request posts answer. Set to false, it plays a window that can no longer take
    // messages.
    bool acceptPosts = true;
};

// An in-process proxy: records its notifications.
class RecordingProxy final : public IAssistantProxy {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        *out = nullptr;
        if (iid == IUnknown::kIid || iid == IDispatch::kIid || iid == IAssistantProxy::kIid)
            return Offer<IAssistantProxy>(this, out);
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Never deletes, as the proxies here are fixture members or locals. A count back at 1 shows
    // that the connection gave up its reference.
    ULONG Release() override { return --refs; }
    HRESULT GetIDsOfNames(const std::u16string& name, DISPID* id) override
    {
        // The comma expression stores the id and yields S_OK. For an unknown name, id is left
        // untouched.
        return name == u"Notify" ? (*id = DISPID_Notify, S_OK) : DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID id, uint16_t, std::vector<Variant>& args, Variant*) override
    {
        // A late-bound call ends in the same Notify as a direct one, so seen covers both ways in.
        // A wrong argument count, or an argument that is not a string, gets the same answer as an
        // unknown id.
        return id == DISPID_Notify && args.size() == 1 && args[0].AsBstr() ? Notify(*args[0].AsBstr())
                                                                          : DISP_E_MEMBERNOTFOUND;
    }
    HRESULT SetNotificationCallback(NotificationCallback, void*) override { return E_NOTIMPL; }
    HRESULT ExecuteRequest(const Bstr&) override { return E_NOTIMPL; }
    HRESULT Notify(const Bstr& message) override
    {
        std::string text;
        (void)message.ToUtf8(text);
        // The message is recorded and accepted whatever the conversion returned.
        seen.push_back(text);
        return S_OK;
    }
    std::vector<std::string> seen;
    ULONG refs = 1;
};

class QuittingRecorder : public AssistantApplicationEvents {
public:
    void RaiseAssistantQuitting(int32_t cookie) override { cookies.push_back(cookie); }
    std::vector<int32_t> cookies;
};

class ComObjectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        factory = CComVDAssistant::NewClassFactory(module);
        module.SetMainWindow(&window);
    }
    void TearDown() override
    {
        // The window and the application are detached before Retire, which reports each open
        // connection to the application. A QuittingRecorder is a local of its test and is already
        // gone here. Retire then ends the one shared object, so that the next test starts with its
        // own module.
        module.SetMainWindow(nullptr);
        SetAssistantApplication(nullptr);
        CComVDAssistant::Retire();
    }
    ComPtr<IComVDAssistant> Create()
    {
        ComPtr<IComVDAssistant> object;
        // Goes through the class factory, as a client would. EXPECT is used because a failing
        // ASSERT returns no value and so cannot stand in a function that returns one.
        EXPECT_EQ(factory->CreateInstance(nullptr, IComVDAssistant::kIid, object.PutVoid()), S_OK);
        return object;
    }
    // Takes a client's usual path: the object's container, its connection point for the proxy
    // interface, then the sink. The cookie returned is the one that Execute and FireNotify expect,
    // or 0 if advising failed.
    uint32_t Advise(IComVDAssistant* object, IUnknown* sink)
    {
        ComPtr<IConnectionPoint> point;
        EXPECT_EQ(ComPtr<IComVDAssistant>(object).As<IConnectionPointContainer>()->FindConnectionPoint(
                      IAssistantProxy::kIid, point.Put()),
                  S_OK);
        uint32_t cookie = 0;
        EXPECT_EQ(point->Advise(sink, &cookie), S_OK);
        return cookie;
    }

    // Declared first: sinks outlive the object's end in TearDown.
    RecordingProxy proxy;
    // Members are destroyed in reverse order, so the factory goes before the module it was made
    // for.
    VDAssistantModule module;
    RecordingWindow window;
    ComPtr<IClassFactory> factory;
};

TEST_F(ComObjectTest, EveryClientGetsTheOneObjectAndEachReferenceLocksTheModule)
{
    ComPtr<IComVDAssistant> first = Create();
    ComPtr<IComVDAssistant> second = Create();
    EXPECT_EQ(first.Get(), second.Get());
    // Two references to the same object are two locks, so the count follows clients and not
    // objects.
    EXPECT_EQ(module.GetLockCount(), 2);
    second.Reset();
    EXPECT_EQ(module.GetLockCount(), 1);
    first.Reset();
    EXPECT_EQ(module.GetLockCount(), 0);
    EXPECT_EQ(window.closes, 1) << "at zero the main window is asked to close";
    EXPECT_TRUE(CComVDAssistant::Live()) << "the object lives until the module ends";
    EXPECT_EQ(first.As<ISupportErrorInfo>().Get(), nullptr);
    // The count has been at zero, yet the same factory still serves a new client, because only
    // Retire ends the object.
    ComPtr<ISupportErrorInfo> info = Create().As<ISupportErrorInfo>();
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IComVDAssistant::kIid), S_OK);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IDispatch::kIid), S_FALSE);
}

TEST_F(ComObjectTest, ExecutePostsOnlyConvertibleRequestsOfTheCallersOwnCookie)
{
    ComPtr<IComVDAssistant> object = Create();
    const uint32_t cookie = Advise(object.Get(), &proxy);
    // Advise gives an unsigned cookie, while Execute and the window take it signed.
    const int32_t own = static_cast<int32_t>(cookie);

    EXPECT_EQ(object->Execute(Bstr(), own), E_INVALIDARG) << "a null text is no success";
    EXPECT_EQ(object->Execute(Bstr(std::u16string(1, char16_t(0xD800))), own), E_INVALIDARG) << "a lone surrogate";
    EXPECT_EQ(object->Execute(Bstr(u"{}"), own + 1), E_INVALIDARG) << "a cookie nobody advised";
    EXPECT_TRUE(window.requests.empty());

    // An empty text is not a null one: it is posted as an empty request.
    EXPECT_EQ(object->Execute(Bstr(u""), own), S_OK);
    EXPECT_EQ(object->Execute(Bstr(u"{\"k\": \"\u00e9\"}"), own), S_OK);
    ASSERT_EQ(window.requests.size(), 2u);
    EXPECT_EQ(window.requests[0], std::make_pair(own, std::string()));
    // The one UTF-16 unit 00E9 arrives as the two UTF-8 bytes C3 A9.
    EXPECT_EQ(window.requests[1].second, "{\"k\": \"\xC3\xA9\"}");

    window.acceptPosts = false;
    EXPECT_EQ(object->Execute(Bstr(u"{}"), own), CO_E_SERVER_STOPPING)
        << "a failed post is reported as an assistant that is ending";
    EXPECT_EQ(object->BringToFront(VARIANT_TRUE), E_FAIL);
    window.acceptPosts = true;
    EXPECT_EQ(object->BringToFront(VARIANT_TRUE), S_OK);
    EXPECT_EQ(object->BringToFront(VARIANT_FALSE), S_OK);
    // VARIANT_TRUE is -1 and is passed on unchanged. The first -1 comes from the refused call,
    // which the window recorded before it answered false.
    EXPECT_EQ(window.fronts, (std::vector<int32_t>{-1, -1, 0}));
    EXPECT_EQ(object->Ping(), S_OK);
}

TEST_F(ComObjectTest, NotificationsReachTheirCookieOnlyAndTheEndTellsEveryProxy)
{
    ComPtr<IComVDAssistant> object = Create();
    // These are locals, so the Retire below must undo their connections before the test returns.
    // Otherwise the object would keep pointers to dead proxies.
    RecordingProxy a, b;
    const uint32_t ca = Advise(object.Get(), &a);
    const uint32_t cb = Advise(object.Get(), &b);
    EXPECT_EQ(CComVDAssistant::FireNotify(static_cast<int32_t>(cb), "{\"to\": \"b\"}"), S_OK);
    EXPECT_EQ(CComVDAssistant::FireNotify(static_cast<int32_t>(cb + 1), "{}"), E_FAIL) << "an unknown cookie";
    EXPECT_TRUE(a.seen.empty());
    EXPECT_EQ(b.seen, std::vector<std::string>{"{\"to\": \"b\"}"});

    QuittingRecorder application;
    SetAssistantApplication(&application);
    // Dropping the client's reference does not undo its connections. Both are still there for
    // Retire to report, in the order they were advised.
    object.Reset();
    CComVDAssistant::Retire();
    EXPECT_EQ(application.cookies, (std::vector<int32_t>{int32_t(ca), int32_t(cb)}));
    EXPECT_FALSE(CComVDAssistant::Live());
    // This cookie was valid until Retire, and now fails like an unknown one.
    EXPECT_EQ(CComVDAssistant::FireNotify(static_cast<int32_t>(ca), "{}"), E_FAIL);
    EXPECT_EQ(a.refs, 1u) << "every connection was undone";
    EXPECT_EQ(b.refs, 1u);
    ComPtr<IComVDAssistant> after;
    EXPECT_NE(factory->CreateInstance(nullptr, IComVDAssistant::kIid, after.PutVoid()), S_OK)
        << "the module has ended";
}

// A count that falls to zero and is up again within the idle time, on a
// thread and loop of its own: whether the monitor stayed quiet (the timer's
// quit, 99, ended the loop rather than the monitor's, 0). Nothing when the
// thread was held back for the idle time between the two (a busy machine
// can): the monitor then rightly quits.
std::optional<bool> QuietAfterTheCountRoseAgainInTime(uint32_t idleMilliseconds)
{
    std::optional<bool> quiet;
    std::thread([&] {
        auto loop = plat::MessageLoop::ForCurrentThread();
        VDAssistantModule module;
        module.Init(loop);
        if (!module.StartIdleWatch(idleMilliseconds)) {
            ADD_FAILURE() << "the monitor did not start";
            // Sets a result, so that the caller stops repeating and the failure shows at once.
            quiet = false;
            return;
        }
        module.Lock();
        // Read before the unlock and compared after the second lock, so the span measured is never
        // shorter than the time the count was really zero.
        const auto zero = std::chrono::steady_clock::now();
        module.Unlock();  // zero: the monitor starts its wait
        module.Lock();    // ... and finds the count up again
        const bool inTime = std::chrono::steady_clock::now() - zero < std::chrono::milliseconds(idleMilliseconds);
        // With 150 ms of idle time this fires after 600 ms, which leaves a wrongly running monitor
        // ample time to quit first with 0.
        const auto timer = loop->SetTimer(4 * idleMilliseconds, [&] { (void)loop->PostQuit(99); });
        const int ended = loop->Run();
        loop->KillTimer(timer);
        module.Term();
        // A run that was too slow leaves quiet empty, which tells the caller to try again.
        if (inTime) quiet = ended == 99;
    }).join();
    return quiet;
}

TEST(AssistantModule, TheMonitorQuitsOnceTheCountStaysZeroForTheIdleTime)
{
    std::optional<bool> quiet;
    ASSERT_TRUE(testlimits::RepeatUntil([&] { return quiet.has_value(); },
                                        [&] { quiet = QuietAfterTheCountRoseAgainInTime(150); }));
    EXPECT_TRUE(*quiet) << "a quit message while locked";

    auto loop = plat::MessageLoop::ForCurrentThread();
    VDAssistantModule module;
    module.Init(loop);
    ASSERT_TRUE(module.StartIdleWatch(150));
    // Raises the count to 1 and drops it back to 0, the fall that starts the monitor's wait.
    module.Lock();
    module.Unlock();
    // The timer's quit (98) would end a Run that the monitor did not end (0).
    const auto timer = loop->SetTimer(testlimits::kHangLimitMs, [&] { (void)loop->PostQuit(98); });
    EXPECT_EQ(loop->Run(), 0) << "no quit message after the idle time";
    loop->KillTimer(timer);
    module.Term();
}

}  // namespace
