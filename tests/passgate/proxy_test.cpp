// The proxy in this process against vd_test_assistant, the assistant's entry
// and COM class with a scripted application, started on demand as the
// registered local server of ComVDAssistant.
#include "passgate/assistant_proxy.h"
#include "support/hang_limit.h"
#include "support/local_server_peer.h"
#include "support/notification_fields.h"

#include "platform/com/com_registrar.h"
#include "platform/com/com_runtime.h"
#include "platform/win32/message_loop.h"
#include "support/process_stat.h"
#include "support/program_dirs.h"
#include "support/proxy_client_process.h"
#include "support/shell_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace com;

// The notifications a host received.
struct Host {
    std::vector<std::string> texts;
    int32_t answer = 1;
    static int32_t OnNotification(const char* utf8, void* context)
    {
        auto* host = static_cast<Host*>(context);
        host->texts.emplace_back(utf8);
        return host->answer;
    }
    // The "code" and "text" of notification i.
    std::pair<std::string, std::string> At(size_t i) const { return CodeAndText(texts.at(i)); }
};

Bstr Request(const std::string& code, const std::string& extra = "")
{
    return Bstr::FromUtf8(R"({"version": "8.2.0x431", "type": "Request", "code": ")" + code + "\"" + extra + "}");
}

// True while the process runs (a zombie has ended).
bool Running(pid_t pid)
{
    const std::vector<std::string> fields = procstat::Fields(pid);
    return !fields.empty() && fields[0] != "Z";
}

// Waits until the process has ended (within the hang limit).
bool Ended(pid_t pid)
{
    return testlimits::WaitUntil([pid] { return !Running(pid); });
}

long PeakMemoryKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterAssistantInterfaces();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        mLoop = plat::MessageLoop::ForCurrentThread();
        const std::string key = "CLSID\\" + plat::GuidToText(CLSID_ComVDAssistant) + "\\LocalServer32";
        const RegistryEntry script[] = {{key.c_str(), "", VD_TEST_ASSISTANT_PATH}};
        ASSERT_EQ(RunRegistryScript(script, {}, true), S_OK);
        // Starting the assistant and every call to it are waited for however
        // slowly a loaded machine runs them; the tests of those limits set
        // short ones themselves.
        com::SetActivationTimeout(testlimits::kHangLimitMs);
        com::SetCallTimeout(testlimits::kHangLimitMs);
        CAssistantProxy::SetReadyTimeoutForTesting(testlimits::kHangLimitMs);
    }
    void TearDown() override
    {
        // The assistant that serves this test's folders ends with the test,
        // also one whose id no request asked for (one that never got ready
        // stays, as any assistant does while its dialog runs).
        if (const pid_t serving = testref::LocalServerPid(LocalServerSocketPath(CLSID_ComVDAssistant)); serving > 0)
            mServers.push_back(serving);
        mProxies.clear();
        CoUninitialize();
        for (pid_t pid : mServers) {
            ::kill(pid, SIGCONT);
            ::kill(pid, SIGKILL);
            EXPECT_TRUE(Ended(pid)) << "the assistant " << pid << " ends when killed";
        }
        CAssistantProxy::SetReadyTimeoutForTesting(60000);
        com::SetCallTimeout(60000);
        com::SetActivationTimeout(60000);
        ::unsetenv("VD_TEST_ASSISTANT_NO_READY");
    }

    CAssistantProxy* NewProxy(Host& host)
    {
        ComPtr<IAssistantProxy> proxy;
        EXPECT_EQ(CAssistantProxy::Create(IAssistantProxy::kIid, proxy.PutVoid()), S_OK);
        EXPECT_EQ(proxy->SetNotificationCallback(&Host::OnNotification, &host), S_OK);
        mProxies.push_back(proxy);
        return static_cast<CAssistantProxy*>(proxy.Get());
    }
    // Runs the loop until the host holds `count` notifications (false when
    // `ms` passed first: a wait that nothing more comes sets a short one).
    bool Receive(Host& host, size_t count, uint32_t ms = testlimits::kHangLimitMs)
    {
        return mLoop->RunUntil([&] { return host.texts.size() >= count; }, ms);
    }
    // That nothing more comes to the host than it holds now: what it hears
    // next is the answer to a request made now (an assistant sends a
    // proxy's notifications in order, and the proxy passes on what the
    // loop brings in order; one coming late would come before this answer).
    void ExpectNextHeardIsTheAnswerToANewRequest(CAssistantProxy* proxy, Host& host, const std::string& why)
    {
        const size_t before = host.texts.size();
        ASSERT_EQ(proxy->ExecuteRequest(Request("Echo", R"(, "count": 1, "text": "next")")), S_OK);
        ASSERT_TRUE(Receive(host, before + 1));
        EXPECT_EQ(host.At(before).second, "next#0") << why;
    }
    // The assistant's process id, asked through the proxy.
    pid_t ServerPid(CAssistantProxy* proxy, Host& host)
    {
        const size_t before = host.texts.size();
        if (proxy->ExecuteRequest(Request("Pid")) != S_OK || !Receive(host, before + 1)) return -1;
        const pid_t pid = std::stoi(host.At(before).second);
        mServers.push_back(pid);
        host.texts.pop_back();
        return pid;
    }

    ScopedProgramDirs mDirs;
    std::shared_ptr<plat::MessageLoop> mLoop;
    std::vector<ComPtr<IAssistantProxy>> mProxies;
    std::vector<pid_t> mServers;
};

TEST_F(ProxyTest, NotifyPassesOnlyNotificationsAndAQuittingAssistantDisconnects)
{
    Host host;
    CAssistantProxy* proxy = NewProxy(host);
    const struct {
        Bstr message;
        HRESULT expected;
        bool delivered;
    } cases[] = {
        {Bstr(), E_FAIL, false},
        {Bstr(u"not json"), E_FAIL, false},
        {Bstr(u"[\"Notification\"]"), E_FAIL, false},
        {Bstr(u"{\"type\": \"Request\", \"code\": \"Error\"}"), E_FAIL, false},
        {Bstr(u"{\"code\": \"Error\"}"), E_FAIL, false},
        {Bstr(u"{\"type\": \"notification\", \"code\": \"Error\", \"text\": \"t\u00e9\"}"), S_OK, true},
        {Bstr(u"{\"type\": \"Notification\", \"code\": \"aSSISTANTqUITTING\"}"), S_OK, false},
    };
    for (const auto& c : cases) {
        host.texts.clear();
        EXPECT_EQ(proxy->Notify(c.message), c.expected) << c.message.Text().size();
        ASSERT_EQ(host.texts.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            std::string utf8;
            ASSERT_TRUE(c.message.ToUtf8(utf8));
            EXPECT_EQ(host.texts[0], utf8) << "the whole message, unchanged";
        }
    }

    const Bstr error(u"{\"type\": \"Notification\", \"code\": \"Error\"}");
    host.answer = 0;
    EXPECT_EQ(proxy->Notify(error), E_FAIL) << "the host did not take it";
    host.answer = 1;
    EXPECT_EQ(proxy->SetNotificationCallback(nullptr, &host), E_FAIL);
    EXPECT_EQ(proxy->Notify(error), S_OK) << "a refused function keeps the one before";
    EXPECT_EQ(proxy->SetNotificationCallback(&Host::OnNotification, nullptr), S_OK);
    host.texts.clear();
    EXPECT_EQ(proxy->Notify(error), E_FAIL) << "a null context stops delivery";
    EXPECT_TRUE(host.texts.empty());

    ComPtr<IAssistantProxy> none;
    EXPECT_EQ(CoCreateInstance(CLSID_AssistantProxy, nullptr, CLSCTX_INPROC_SERVER, IAssistantProxy::kIid,
                               none.PutVoid()),
              REGDB_E_CLASSNOTREG)
        << "this test made its proxies itself";
}

TEST_F(ProxyTest, StartsTheAssistantAndPassesRequestsAndNotificationsInOrder)
{
    Host host;
    CAssistantProxy* proxy = NewProxy(host);
    EXPECT_FALSE(proxy->IsConnected()) << "nothing connects before the first request";
    ASSERT_EQ(proxy->ExecuteRequest(Request("Echo", R"(, "count": 300, "text": "a")")), S_OK);
    EXPECT_TRUE(proxy->IsConnected());
    EXPECT_NE(proxy->AdviseCookie(), 0u);
    EXPECT_TRUE(host.texts.empty()) << "never inside the request";
    ASSERT_TRUE(Receive(host, 300));
    for (size_t i = 0; i < 300; ++i)
        ASSERT_EQ(host.At(i), std::make_pair(std::string("Echo"), "a#" + std::to_string(i)));

    const pid_t server = ServerPid(proxy, host);
    EXPECT_GT(server, 0);
    EXPECT_EQ(ServerPid(proxy, host), server) << "the connection is kept across requests";
}

TEST_F(ProxyTest, AnAssistantThatNeverGetsReadyFailsTheRequest)
{
    ::setenv("VD_TEST_ASSISTANT_NO_READY", "1", 1);
    CAssistantProxy::SetReadyTimeoutForTesting(300);
    Host host;
    CAssistantProxy* proxy = NewProxy(host);
    EXPECT_EQ(proxy->ExecuteRequest(Request("Echo", R"(, "count": 1, "text": "x")")), E_FAIL);
    EXPECT_FALSE(proxy->IsConnected());
    EXPECT_FALSE(Receive(host, 1, 200)) << "the request was not passed";
}

TEST_F(ProxyTest, AKilledAssistantIsReplacedWithinTheNextRequest)
{
    Host host;
    CAssistantProxy* proxy = NewProxy(host);
    const pid_t first = ServerPid(proxy, host);
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);
    ASSERT_TRUE(Ended(first));

    ASSERT_EQ(proxy->ExecuteRequest(Request("Echo", R"(, "count": 1, "text": "after")")), S_OK);
    ASSERT_TRUE(Receive(host, 1));
    EXPECT_EQ(host.At(0).second, "after#0") << "no call was open: nothing to end";
    const pid_t second = ServerPid(proxy, host);
    EXPECT_NE(second, first);
}

const std::pair<std::string, std::string> kLost{"Error", "The connection to Vondrel Assistant was lost"};

// The codes a host heard, from `from` on.
std::vector<std::string> CodesFrom(const Host& host, size_t from)
{
    std::vector<std::string> codes;
    for (size_t i = from; i < host.texts.size(); ++i)
        codes.push_back(host.At(i).first);
    return codes;
}

// The page waiting for a transfer hears at once that its assistant died,
// from the loop, not at its next request: each call still open ends as any
// call does, "ConnectionClosed" last (one that heard its end is owed only its
// close). With no call open the page hears only why.
TEST_F(ProxyTest, TheHostHearsADeadAssistantAtOnceAndEachOpenCallEnds)
{
    Host host;
    CAssistantProxy* proxy = NewProxy(host);
    const pid_t server = ServerPid(proxy, host);
    ASSERT_GT(server, 0);
    ASSERT_EQ(proxy->ExecuteRequest(Request("Call")), S_OK);
    ASSERT_EQ(proxy->ExecuteRequest(Request("Call", R"(, "end": "ConnectionCompleted")")), S_OK);
    ASSERT_TRUE(Receive(host, 3));
    ::kill(server, SIGKILL);
    ASSERT_TRUE(Receive(host, 7)) << "heard from the loop, with no request";
    EXPECT_EQ(host.At(3), kLost);
    EXPECT_EQ(CodesFrom(host, 3), (std::vector<std::string>{"Error", "ConnectionClosed", "ConnectionFailed",
                                                            "ConnectionClosed"}))
        << "the call that heard its end is owed only its close, and gets it first";
    EXPECT_FALSE(proxy->IsConnected());
    // (A request made while the killed process still closes its sockets may
    // reach its listener and be cut off with it.)
    ASSERT_TRUE(Ended(server));
    ExpectNextHeardIsTheAnswerToANewRequest(proxy, host, "nothing more");

    host.texts.clear();
    const pid_t next = ServerPid(proxy, host);
    ASSERT_GT(next, 0);
    ::kill(next, SIGKILL);
    ASSERT_TRUE(Receive(host, 1));
    EXPECT_EQ(host.At(0), kLost);
    ASSERT_TRUE(Ended(next));
    ExpectNextHeardIsTheAnswerToANewRequest(proxy, host, "no call was open");
}

// A loss found inside a request (its Ping fails) ends the open calls too,
// from the loop and before anything of the assistant that takes the
// request.
TEST_F(ProxyTest, ALossFoundByTheNextRequestEndsTheOpenCallsFirst)
{
    Host host;
    CAssistantProxy* proxy = NewProxy(host);
    const pid_t first = ServerPid(proxy, host);
    ASSERT_GT(first, 0);
    ASSERT_EQ(proxy->ExecuteRequest(Request("Call")), S_OK);
    ASSERT_TRUE(Receive(host, 1));
    ::kill(first, SIGKILL);
    ASSERT_TRUE(Ended(first));
    ASSERT_EQ(proxy->ExecuteRequest(Request("Echo", R"(, "count": 1, "text": "after")")), S_OK);
    EXPECT_EQ(host.texts.size(), 1u) << "nothing inside the request";
    ASSERT_TRUE(Receive(host, 5));
    EXPECT_EQ(CodesFrom(host, 1),
              (std::vector<std::string>{"Error", "ConnectionFailed", "ConnectionClosed", "Echo"}));
    EXPECT_EQ(host.At(1), kLost);
    EXPECT_EQ(host.At(4).second, "after#0");
}

// A stopped assistant does not hold the page's request for ever: the call
// ends in its time with its own code, and the proxy lets the connection go.
TEST_F(ProxyTest, AStoppedAssistantsCallEndsInItsTime)
{
    Host host;
    CAssistantProxy* proxy = NewProxy(host);
    const pid_t server = ServerPid(proxy, host);
    ASSERT_GT(server, 0);
    com::SetCallTimeout(1000);
    ::kill(server, SIGSTOP);
    ASSERT_TRUE(testlimits::WaitUntil([server] {
        const std::vector<std::string> fields = procstat::Fields(server);
        return !fields.empty() && fields[0] == "T";
    })) << "the assistant stops";
    EXPECT_EQ(proxy->ExecuteRequest(Request("Echo", R"(, "count": 1, "text": "x")")), RPC_E_TIMEOUT);
    EXPECT_FALSE(proxy->IsConnected());
    // What the page is told beside the code.
    EXPECT_EQ(LocalServerTrouble(CLSID_ComVDAssistant), "its process " + std::to_string(server) + " is stopped");
    ::kill(server, SIGCONT);
    EXPECT_EQ(LocalServerTrouble(CLSID_ComVDAssistant), "") << "nothing keeps it from answering now";
}

// A request made while the assistant is ending goes to a new assistant
// within the same call.
TEST_F(ProxyTest, ARequestWhileTheAssistantEndsStartsANewOne)
{
    Host host;
    CAssistantProxy* proxy = NewProxy(host);
    const pid_t first = ServerPid(proxy, host);
    ASSERT_GT(first, 0);
    ASSERT_EQ(proxy->ExecuteRequest(Request("Quit")), S_OK);
    // It has stopped taking clients but still serves the connected ones
    // (this proxy has not read its "AssistantQuitting").
    const std::string socket = LocalServerSocketPath(CLSID_ComVDAssistant);
    ASSERT_TRUE(testlimits::WaitUntil([&] { return ::access(socket.c_str(), F_OK) != 0; }, std::chrono::milliseconds(2)));
    ASSERT_EQ(::kill(first, 0), 0) << "still ending";
    ASSERT_EQ(proxy->ExecuteRequest(Request("Echo", R"(, "count": 1, "text": "next")")), S_OK);
    ASSERT_TRUE(Receive(host, 1));
    EXPECT_EQ(host.At(host.texts.size() - 1).second, "next#0");
    EXPECT_NE(ServerPid(proxy, host), first);
}

TEST_F(ProxyTest, RequestsTooLongOrNotUnicodeAreRefusedWithTheirOwnCodes)
{
    Host host;
    CAssistantProxy* proxy = NewProxy(host);
    EXPECT_EQ(proxy->ExecuteRequest(Bstr(u"{\"who\": \"\xD800\"}")), PASSGATE_E_NOT_UNICODE);
    EXPECT_EQ(proxy->ExecuteRequest(Bstr(std::u16string(kMaxRequestUnits + 1, u' '))), PASSGATE_E_REQUEST_TOO_LONG);
    EXPECT_FALSE(proxy->IsConnected()) << "refused before anything was started";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The longest request reaches the assistant whole.
    std::u16string longest = Request("Echo", R"(, "count": 1, "text": "big")").Text();
    longest.insert(longest.size() - 1, u", \"pad\": \"" + std::u16string(kMaxRequestUnits - longest.size() - 11, u'p') + u"\"");
    ASSERT_EQ(longest.size(), kMaxRequestUnits);
    ASSERT_EQ(proxy->ExecuteRequest(Bstr(std::move(longest))), S_OK);
    ASSERT_TRUE(Receive(host, 1));
    EXPECT_EQ(host.At(0).second, "big#0");
#endif
}

TEST_F(ProxyTest, AssistantQuittingDisconnectsWithoutReachingTheHost)
{
    Host host;
    CAssistantProxy* proxy = NewProxy(host);
    const pid_t first = ServerPid(proxy, host);
    ASSERT_EQ(proxy->ExecuteRequest(Request("Quit")), S_OK);
    ASSERT_TRUE(mLoop->RunUntil([&] { return !proxy->IsConnected(); }, testlimits::kHangLimitMs));
    EXPECT_TRUE(host.texts.empty());
    ASSERT_TRUE(Ended(first));
    EXPECT_NE(ServerPid(proxy, host), first) << "the next request starts a new assistant";
}

// An assistant that quits with a call of the page still open (it ends its
// calls first; this one does not): the page hears why and the call's end,
// "ConnectionClosed" last, and never "AssistantQuitting".
TEST_F(ProxyTest, ACallLeftOpenByAQuittingAssistantEnds)
{
    Host host;
    CAssistantProxy* proxy = NewProxy(host);
    const pid_t server = ServerPid(proxy, host);
    ASSERT_GT(server, 0);
    ASSERT_EQ(proxy->ExecuteRequest(Request("Call")), S_OK);
    ASSERT_EQ(proxy->ExecuteRequest(Request("Quit")), S_OK);
    ASSERT_TRUE(mLoop->RunUntil([&] { return !proxy->IsConnected(); }, testlimits::kHangLimitMs));
    ASSERT_TRUE(Receive(host, 4));
    EXPECT_EQ(CodesFrom(host, 0),
              (std::vector<std::string>{"ConnectionOpened", "Error", "ConnectionFailed", "ConnectionClosed"}));
    EXPECT_EQ(host.At(1).second, "Vondrel Assistant quit before the call ended");
    ASSERT_TRUE(Ended(server)) << "the assistant quits, and its connection ends";
    ExpectNextHeardIsTheAnswerToANewRequest(proxy, host, "nothing more, not even when its connection ends");
}

TEST_F(ProxyTest, RequestsSpeakOnlyForTheirOwnCookie)
{
    Host h1, h2;
    CAssistantProxy* p1 = NewProxy(h1);
    CAssistantProxy* p2 = NewProxy(h2);
    ASSERT_GT(ServerPid(p1, h1), 0);
    ASSERT_GT(ServerPid(p2, h2), 0);
    EXPECT_NE(p1->AdviseCookie(), p2->AdviseCookie());

    // A client of its own that names the first proxy's cookie.
    ComPtr<IComVDAssistant> direct;
    ASSERT_EQ(CoCreateInstance(CLSID_ComVDAssistant, nullptr, CLSCTX_LOCAL_SERVER, IComVDAssistant::kIid,
                               direct.PutVoid()),
              S_OK);
    EXPECT_EQ(direct->Execute(Request("Echo", R"(, "count": 1, "text": "stolen")"), int32_t(p1->AdviseCookie())),
              E_INVALIDARG);
    EXPECT_EQ(direct->Ping(), S_OK);
    EXPECT_EQ(direct->BringToFront(VARIANT_TRUE), S_OK);
    EXPECT_EQ(direct->BringToFront(VARIANT_FALSE), S_OK);

    EXPECT_EQ(p1->ExecuteRequest(Bstr()), E_INVALIDARG) << "a null request is refused, not taken";
    ASSERT_EQ(p2->ExecuteRequest(Request("Echo", R"(, "count": 1, "text": "mine")")), S_OK);
    ASSERT_TRUE(Receive(h2, 1));
    ExpectNextHeardIsTheAnswerToANewRequest(p1, h1, "nothing reached the first proxy");
}

// A proxy that reads nothing while its assistant sends it 100,000
// notifications: the assistant drops it at its outgoing limit instead of
// growing, and serves the next request as before.
TEST_F(ProxyTest, ASlowReaderIsDroppedAndTheAssistantsMemoryStaysBounded)
{
    Host slow, other;
    CAssistantProxy* proxy = NewProxy(slow);
    const pid_t server = ServerPid(proxy, slow);
    ASSERT_GT(server, 0);
    CAssistantProxy* next = NewProxy(other);
    ASSERT_EQ(ServerPid(next, other), server) << "one assistant serves both";
    const long before = PeakMemoryKiB(server);
    ASSERT_EQ(proxy->ExecuteRequest(Request("Echo", R"(, "count": 100000, "text": ")" + std::string(200, 'p') + "\"")),
              S_OK);
    // This thread reads nothing (its loop does not run) until the assistant
    // is done with them, however slowly it goes: the other proxy's request
    // is a call, which the assistant's one thread answers only after the
    // notifications. Past its outgoing limit it drops this reader, and the
    // test assistant's Echo ends at the first notification nobody takes.
    ASSERT_EQ(next->ExecuteRequest(Request("Pid")), S_OK);
    // Now the host reads what came: up to the drop, then that the
    // connection ended (no call was open: nothing more).
    ASSERT_TRUE(mLoop->RunUntil([&] { return !slow.texts.empty() && slow.At(slow.texts.size() - 1) == kLost; },
                                testlimits::kHangLimitMs));
    EXPECT_LT(slow.texts.size(), 100000u) << "dropped before the end";
    const size_t echoes = slow.texts.size() - 1;
    for (size_t i = 0; i < echoes; ++i)
        ASSERT_EQ(slow.At(i).second, std::string(200, 'p') + "#" + std::to_string(i)) << "what came, came in order";
    const long growth = PeakMemoryKiB(server) - before;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(growth, 48 * 1024) << "KiB more at the peak; the limit is 16 MiB";
#endif
    RecordProperty("PeakGrowthKiB", std::to_string(growth));

    ASSERT_TRUE(Receive(other, 1));
    EXPECT_EQ(other.At(0), std::make_pair(std::string("Pid"), std::to_string(server))) << "the same assistant serves on";
    ASSERT_EQ(proxy->ExecuteRequest(Request("Echo", R"(, "count": 1, "text": "again")")), S_OK)
        << "the dropped proxy connects again";
    ASSERT_TRUE(Receive(slow, echoes + 2));
    EXPECT_EQ(slow.At(echoes + 1).second, "again#0");
}

// A host that ends without stopping the test assistant it started (a test
// that failed half-way, a killed test run) leaves nothing running: the
// assistant quits once its starter has gone.
TEST_F(ProxyTest, TheTestAssistantQuitsWhenItsStarterHasEnded)
{
    ASSERT_EQ(testshell::Output(std::string(VD_REGSVR_PATH) + " " + VD_PASSGATE_LIBRARY + " 2>&1"), "");
    ProxyClientProcess client(VD_PROXY_CLIENT_PATH);
    ASSERT_EQ(client.Line(), "ready");
    client.Send(R"(exec {"version": "8.2.0x431", "type": "Request", "code": "Pid"})");
    ASSERT_EQ(client.Result(), "result 0x00000000");
    const auto [code, text] = client.Notification();
    ASSERT_EQ(code, "Pid");
    const pid_t assistant = std::stoi(text);
    mServers.push_back(assistant);
    client.Kill();
    EXPECT_TRUE(Ended(assistant));
}

}  // namespace
