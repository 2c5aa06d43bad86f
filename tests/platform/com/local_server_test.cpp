// The local server end to end: a test client in this process, the test class
// served by vd_com_test_server (started on demand, as a browser-side proxy
// starts the assistant) or by a second thread of this process.
#include "platform/com/com_registrar.h"
#include "platform/com/com_runtime.h"
#include "platform/com/com_wire.h"
#include "platform/com/test_object.h"

#include "platform/win32/message_loop.h"
#include "platform/win32/places.h"
#include "support/program_dirs.h"
#include "support/foreign_client.h"
#include "support/hang_limit.h"
#include "support/local_server_peer.h"
#include "support/process_stat.h"
#include "support/scoped_variable.h"
#include "support/shell_output.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace com;

// Whether this build reads the settings that only the tests use.
#if VD_TEST_SETTINGS
constexpr bool kTestSettings = true;
#else
constexpr bool kTestSettings = false;
#endif
using comtest::CLSID_TestObject;
using comtest::ITestObject;
using comtest::ITestSink;

void RegisterTestServer()
{
    const std::string key = "CLSID\\" + plat::GuidToText(CLSID_TestObject) + "\\LocalServer32";
    const RegistryEntry script[] = {{key.c_str(), "", VD_COM_TEST_SERVER}};
    ASSERT_EQ(RunRegistryScript(script, {}, true), S_OK);
}

int32_t CallI4(IDispatch* object, DISPID id, std::vector<Variant> args = {}, HRESULT* hr = nullptr)
{
    Variant result;
    const HRESULT code = InvokeMethod(object, id, std::move(args), &result);
    if (hr) *hr = code;
    return result.AsI4().value_or(-1);
}

bool ProcessAlive(pid_t pid)
{
    return pid > 0 && ::kill(pid, 0) == 0;
}

void WaitForExit(pid_t pid)
{
    EXPECT_TRUE(testlimits::WaitUntil([pid] { return !ProcessAlive(pid); })) << "process " << pid << " did not end";
}

// A raw connection to a socket path, for frames that a client of ours
// would never send.
class RawConnection {
public:
    explicit RawConnection(const std::string& path)
    {
        mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(mFd);
            mFd = -1;
        }
    }
    ~RawConnection()
    {
        if (mFd >= 0) ::close(mFd);
    }
    bool Ok() const { return mFd >= 0; }
    void Write(const std::string& bytes) { (void)::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void ShutWrite() { ::shutdown(mFd, SHUT_WR); }
    // True when the server closed the connection (within the hang limit),
    // after sending nothing but what `answered` collects.
    bool ClosedByServer(std::string* answered = nullptr)
    {
        const auto deadline = std::chrono::steady_clock::now() + testlimits::kHangLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(mFd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
            if (n > 0 && answered) answered->append(buffer, static_cast<size_t>(n));
        }
        return false;
    }

private:
    int mFd = -1;
};

std::string Frame(wire::Kind kind, uint32_t callId, uint32_t object, wire::Method method,
                  std::vector<wire::Value> values)
{
    std::string bytes;
    EXPECT_TRUE(wire::Encode(wire::Frame{kind, callId, object, static_cast<uint16_t>(method), std::move(values)}, bytes));
    return bytes;
}

class LocalServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        comtest::RegisterTestInterfaces();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        mLoop = plat::MessageLoop::ForCurrentThread();
        RegisterTestServer();
        // A call waits for its answer however slowly a loaded machine serves
        // it; only the test of the time-out itself sets a short one.
        SetCallTimeout(testlimits::kHangLimitMs);
    }
    void TearDown() override
    {
        SetCallTimeout(60000);
        SetFrameTimeLimit(30000);
        CoUninitialize();
        for (pid_t pid : mServers) {
            ::kill(pid, SIGTERM);
            WaitForExit(pid);
        }
    }

    ComPtr<ITestObject> Create()
    {
        ComPtr<ITestObject> object;
        EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, ITestObject::kIid, object.PutVoid()), S_OK);
        if (object) mServers.push_back(CallI4(object.Get(), comtest::kPid));
        return object;
    }

    // Advises a new recording sink on the object's connection point.
    ComPtr<comtest::RecordingSink> Advise(ITestObject* object, uint32_t& cookie, ComPtr<IConnectionPoint>* pointOut = nullptr)
    {
        ComPtr<IConnectionPointContainer> container =
            ComPtr<ITestObject>(object).As<IConnectionPointContainer>();
        EXPECT_TRUE(container);
        ComPtr<IConnectionPoint> point;
        EXPECT_EQ(container->FindConnectionPoint(ITestSink::kIid, point.Put()), S_OK);
        auto sink = ComPtr<comtest::RecordingSink>::Adopt(new comtest::RecordingSink);
        EXPECT_EQ(point->Advise(sink.Get(), &cookie), S_OK);
        if (pointOut) *pointOut = point;
        return sink;
    }

    ScopedProgramDirs mDirs;
    std::shared_ptr<plat::MessageLoop> mLoop;
    std::vector<pid_t> mServers;
};

TEST_F(LocalServerTest, StartsTheRegisteredServerOnceAndPassesTextsExactly)
{
    // A descriptor of ours that a careless start would hand down.
    const std::string marker = mDirs.root() + "/marker";
    const int inheritable = ::open(marker.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(inheritable, 0);

    ComPtr<ITestObject> object = Create();
    ASSERT_TRUE(object);
    const pid_t server = mServers.at(0);
    EXPECT_NE(server, ::getpid());

    const Bstr texts[] = {Bstr(), Bstr(u""), Bstr(u"h\u00e9llo \U0001D11E"), Bstr(std::u16string(100000, u'x'))};
    for (const Bstr& text : texts) {
        Bstr answer(u"unchanged");
        ASSERT_EQ(object->Echo(text, &answer), S_OK);
        EXPECT_EQ(answer, text) << "null stays null, empty stays empty";
    }

    ComPtr<ITestObject> second = Create();
    ASSERT_TRUE(second);
    EXPECT_EQ(mServers.at(1), server) << "the running server serves the second client";

    // Standard input and output on /dev/null; nothing else of ours.
    for (const auto& [fd, target] : testref::OpenDescriptors(server)) {
        if (fd <= 2) {
            EXPECT_EQ(target, "/dev/null") << fd;
        }
        EXPECT_NE(target, marker) << "descriptor " << fd << " was inherited";
    }
    ::close(inheritable);
}

// A started server leads a session of its own. In builds with the test
// settings, a client whose environment says VONDREL_TEST_SAME_SESSION=1 keeps
// it in a process group of its own inside the client's session; any other
// build ignores the variable.
TEST_F(LocalServerTest, TheServerLeadsASessionOfItsOwnUnlessATestKeepsItInItsOwn)
{
    ScopedVariable sameSession("VONDREL_TEST_SAME_SESSION");
    struct Row {
        const char* value;  // nullptr: not set
        bool inOurSession;
    };
    const Row rows[] = {{nullptr, false}, {"0", false}, {"", false}, {"1", kTestSettings}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(not set)");
        sameSession.Set(row.value);
        ComPtr<ITestObject> object = Create();
        ASSERT_TRUE(object);
        const pid_t server = mServers.back();
        EXPECT_EQ(::getpgid(server), server) << "the server leads a process group of its own";
        if (row.inOurSession) {
            EXPECT_EQ(::getsid(server), ::getsid(0));
        } else {
            EXPECT_EQ(::getsid(server), server) << "the server leads a session of its own";
        }
        object.Reset();
        ::kill(server, SIGTERM);
        WaitForExit(server);
    }
}

// The runtime's waits of 60 s (activation, each call) and the proxy's wait
// for the assistant's ready event take their default from
// VONDREL_TEST_PROXY_WAIT in builds with the test settings: whole seconds
// from 1 to a day; anything else, and any other build, keeps 60 s.
TEST(ObjectRuntimeWaits, TheTestsSettingSetsTheDefaultOfTheWaitsOfAMinute)
{
    ScopedVariable wait("VONDREL_TEST_PROXY_WAIT");
    struct Row {
        const char* value;  // nullptr: not set
        uint32_t withTestSettings;
    };
    const Row rows[] = {{nullptr, 60000}, {"", 60000},        {"0", 60000},     {"1", 1000},  {"600", 600000},
                        {"86400", 86400000}, {"86401", 60000}, {"90s", 60000}, {"-5", 60000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(not set)");
        wait.Set(row.value);
        EXPECT_EQ(DefaultWaitMs(), kTestSettings ? row.withTestSettings : 60000u);
    }
}

TEST_F(LocalServerTest, NotificationsArriveInOrderWhenTheLoopRunsNeverInsideACall)
{
    ComPtr<ITestObject> object = Create();
    ASSERT_TRUE(object);
    uint32_t cookie = 0;
    ComPtr<comtest::RecordingSink> sink = Advise(object.Get(), cookie);
    EXPECT_NE(cookie, 0u);

    EXPECT_EQ(CallI4(object.Get(), comtest::kFire, {Variant::FromI4(500), Variant::FromBstr(Bstr(u"n"))}), 500);
    Bstr answer;
    ASSERT_EQ(object->Echo(Bstr(u"later"), &answer), S_OK);
    EXPECT_TRUE(sink->events.empty()) << "notifications wait for the loop";

    ASSERT_TRUE(mLoop->RunUntil([&] { return sink->events.size() >= 500; }, testlimits::kHangLimitMs));
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(sink->events[i], "n#" + std::to_string(i));
}

TEST_F(LocalServerTest, CookiesBelongToTheConnectionThatAdvisedThemAndAreNeverReused)
{
    ComPtr<ITestObject> first = Create();
    ComPtr<ITestObject> second = Create();
    ASSERT_TRUE(first && second);
    uint32_t cookie = 0;
    ComPtr<IConnectionPoint> firstPoint;
    ComPtr<comtest::RecordingSink> sink = Advise(first.Get(), cookie, &firstPoint);

    EXPECT_EQ(CallI4(first.Get(), comtest::kOwnsCookie, {Variant::FromI4(int32_t(cookie))}), 1);
    EXPECT_EQ(CallI4(second.Get(), comtest::kOwnsCookie, {Variant::FromI4(int32_t(cookie))}), 0);
    ComPtr<IConnectionPoint> secondPoint;
    ASSERT_EQ(second.As<IConnectionPointContainer>()->FindConnectionPoint(ITestSink::kIid, secondPoint.Put()), S_OK);
    EXPECT_EQ(secondPoint->Unadvise(cookie), CONNECT_E_NOCONNECTION) << "another connection's cookie";
    EXPECT_EQ(CallI4(second.Get(), comtest::kSinkCount), 1);

    // The first client goes: its connection and its sink go with it.
    firstPoint.Reset();
    first.Reset();
    EXPECT_TRUE(testlimits::WaitUntil([&] { return CallI4(second.Get(), comtest::kSinkCount) == 0; }));

    uint32_t next = 0;
    ComPtr<comtest::RecordingSink> other = Advise(second.Get(), next);
    EXPECT_GT(next, cookie) << "a new connection never gets an old cookie";
}

TEST_F(LocalServerTest, ReferencesAreCalledOnlyOnTheirThread)
{
    ComPtr<ITestObject> object = Create();
    ASSERT_TRUE(object);
    HRESULT hr = S_OK;
    std::thread([&] {
        Bstr answer;
        hr = object->Echo(Bstr(u"x"), &answer);
    }).join();
    EXPECT_EQ(hr, RPC_E_WRONG_THREAD);
    Bstr answer;
    EXPECT_EQ(object->Echo(Bstr(u"x"), &answer), S_OK);
}

TEST_F(LocalServerTest, AKilledServerIsReplacedByTheNextActivation)
{
    ComPtr<ITestObject> object = Create();
    ASSERT_TRUE(object);
    const pid_t first = mServers.at(0);
    ::kill(first, SIGKILL);
    WaitForExit(first);

    Bstr answer;
    EXPECT_EQ(object->Echo(Bstr(u"x"), &answer), RPC_E_DISCONNECTED);
    EXPECT_EQ(object->Echo(Bstr(u"x"), &answer), RPC_E_DISCONNECTED);
    // Its socket file is still there, with nobody behind it.
    EXPECT_TRUE(std::filesystem::exists(LocalServerSocketPath(CLSID_TestObject)));

    ComPtr<ITestObject> again = Create();
    ASSERT_TRUE(again);
    EXPECT_NE(mServers.at(1), first);
    EXPECT_EQ(again->Echo(Bstr(u"y"), &answer), S_OK);
}

// A server that is ending when an activation reaches it: its main thread is
// gone (a zombie) while its socket still takes a connection, which closes
// unanswered. The activation connects again and starts a new server, and
// the client gets its object from that one, within the one activation.
TEST_F(LocalServerTest, AServerEndingAsItIsReachedIsReplacedWithinTheSameActivation)
{
    const std::string path = LocalServerSocketPath(CLSID_TestObject);
    ASSERT_FALSE(path.empty());
    const pid_t ending = ::fork();
    ASSERT_GE(ending, 0);
    if (ending == 0) {
        ::execl(VD_COM_ENDING_SERVER, VD_COM_ENDING_SERVER, path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(testlimits::WaitUntil([ending] {
        const std::vector<std::string> fields = procstat::Fields(ending);
        return !fields.empty() && fields[0] == "Z";
    }))
        << "the ending server's main thread did not end while it listened";
    ASSERT_TRUE(ProcessIsEnding(ending));

    ComPtr<ITestObject> object = Create();
    ASSERT_TRUE(object);
    EXPECT_NE(mServers.at(0), ending);
    Bstr answer;
    EXPECT_EQ(object->Echo(Bstr(u"x"), &answer), S_OK);
    int status = -1;
    ASSERT_EQ(::waitpid(ending, &status, 0), ending);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the ending server took no client: " << status;
}

// Bad frames end the connection that sent them and nothing else.
TEST_F(LocalServerTest, BadFramesEndOnlyTheirConnection)
{
    ComPtr<ITestObject> object = Create();
    ASSERT_TRUE(object);
    const std::string path = LocalServerSocketPath(CLSID_TestObject);
    const GUID iid = ITestObject::kIid;
    using wire::Kind;
    using wire::Method;
    const struct {
        const char* name;
        std::string bytes;
        bool closeOurSide;
    } cases[] = {
        {"garbage", std::string("\xff\xff\xff\xff garbage", 13), false},
        {"a length beyond the limit", std::string("\x00\x00\x00\x10", 4) + std::string(32, 'x'), false},
        {"a frame cut short, then the end", Frame(Kind::Call, 1, 0, Method::CreateInstance, {iid}).substr(0, 9), true},
        {"an unknown object", Frame(Kind::Call, 1, 77, Method::Invoke, {int32_t(1)}), false},
        {"an unknown method", Frame(Kind::Call, 1, 0, static_cast<Method>(99), {iid}), false},
        {"CreateInstance without an interface", Frame(Kind::Call, 1, 0, Method::CreateInstance, {}), false},
        {"an answer to nothing", Frame(Kind::Reply, 1, 0, Method::Invoke, {int32_t(0)}), false},
        {"a release of nothing lent", Frame(Kind::OneWay, 0, 1, Method::Release, {uint32_t(1)}), false},
        {"a refusal, which only a server sends", Frame(Kind::OneWay, 0, 0, Method::Refused, {int32_t(E_FAIL)}), false},
        {"a call closed before its answer", Frame(Kind::Call, 1, 0, Method::CreateInstance, {iid}), true},
    };
    for (const auto& c : cases) {
        RawConnection raw(path);
        ASSERT_TRUE(raw.Ok()) << c.name;
        raw.Write(c.bytes);
        if (c.closeOurSide) raw.ShutWrite();
        EXPECT_TRUE(raw.ClosedByServer()) << c.name;
        Bstr answer;
        ASSERT_EQ(object->Echo(Bstr(u"still here"), &answer), S_OK) << c.name;
    }
}

TEST_F(LocalServerTest, AClientThatDoesNotReadIsDroppedAtTheLimit)
{
    ComPtr<ITestObject> bystander = Create();
    ComPtr<ITestObject> object = Create();
    ASSERT_TRUE(bystander && object);
    HRESULT hr = S_OK;
    CallI4(object.Get(), comtest::kSetLimit, {Variant::FromI4(256 * 1024)}, &hr);
    ASSERT_EQ(hr, S_OK);
    uint32_t cookie = 0;
    ComPtr<comtest::RecordingSink> sink = Advise(object.Get(), cookie);

    // After its answer the server sends this client far more than the
    // limit, and the client reads nothing meanwhile. The bystander's call is
    // served once the burst is over: at the drop, when no sink takes its
    // events any more.
    CallI4(object.Get(), comtest::kFireLater,
           {Variant::FromI4(100000), Variant::FromBstr(Bstr(std::u16string(100, u'z')))}, &hr);
    ASSERT_EQ(hr, S_OK);
    Bstr answer;
    EXPECT_EQ(bystander->Echo(Bstr(u"x"), &answer), S_OK) << "other clients go on";
    EXPECT_EQ(object->Echo(Bstr(u"x"), &answer), RPC_E_DISCONNECTED);
    EXPECT_EQ(CallI4(bystander.Get(), comtest::kSinkCount), 0) << "the dropped client's sink went with it";
}

// The server and its client on two threads of one process: the socket, the
// peer check and the per-thread loops in one place for the thread sanitizer.
TEST_F(LocalServerTest, ServesFromItsOwnThreadAndRefusesASecondRegistration)
{
    std::promise<void> registered;
    std::shared_ptr<plat::MessageLoop> serverLoop;
    HRESULT registration = E_FAIL, second = S_OK, revoke = E_FAIL;
    std::thread server([&] {
        (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        serverLoop = plat::MessageLoop::ForCurrentThread();
        ComPtr<IClassFactory> factory = comtest::NewTestClassFactory();
        uint32_t cookie = 0, other = 0;
        registration = CoRegisterClassObject(CLSID_TestObject, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                             &cookie);
        second = CoRegisterClassObject(CLSID_TestObject, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                       &other);
        registered.set_value();
        serverLoop->Run();
        revoke = CoRevokeClassObject(cookie);
        CoUninitialize();
    });
    registered.get_future().wait();
    ASSERT_EQ(registration, S_OK);
    EXPECT_EQ(second, CO_E_OBJISREG);

    ComPtr<ITestObject> object;
    ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_LOCAL_SERVER, ITestObject::kIid, object.PutVoid()),
              S_OK);
    EXPECT_EQ(CallI4(object.Get(), comtest::kPid), ::getpid()) << "served here, not by a started program";
    uint32_t cookie = 0;
    ComPtr<comtest::RecordingSink> sink = Advise(object.Get(), cookie);
    EXPECT_EQ(CallI4(object.Get(), comtest::kFire, {Variant::FromI4(50), Variant::FromBstr(Bstr(u"t"))}), 50);
    ASSERT_TRUE(mLoop->RunUntil([&] { return sink->events.size() >= 50; }, testlimits::kHangLimitMs));
    object.Reset();

    ASSERT_TRUE(serverLoop->PostQuit(0));
    server.join();
    EXPECT_EQ(revoke, S_OK);
    EXPECT_FALSE(std::filesystem::exists(LocalServerSocketPath(CLSID_TestObject))) << "revoking removes the socket";
}

// Nothing waits for ever on a peer: a frame that stops half-way is dropped
// with its connection once the frame time limit passes, and a call to a
// server that does not answer ends at the call time-out with its own code.
TEST_F(LocalServerTest, AStalledFrameAndAnUnansweredCallEndInTheirTime)
{
    std::promise<void> registered;
    std::shared_ptr<plat::MessageLoop> serverLoop;
    std::thread server([&] {
        (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        serverLoop = plat::MessageLoop::ForCurrentThread();
        ComPtr<IClassFactory> factory = comtest::NewTestClassFactory();
        uint32_t cookie = 0;
        (void)CoRegisterClassObject(CLSID_TestObject, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
        registered.set_value();
        serverLoop->Run();
        (void)CoRevokeClassObject(cookie);
        CoUninitialize();
    });
    registered.get_future().wait();
    ComPtr<ITestObject> object;
    ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_LOCAL_SERVER, ITestObject::kIid, object.PutVoid()),
              S_OK);

    // A frame that declares 100 MiB and stops after its first bytes.
    SetFrameTimeLimit(300);
    RawConnection raw(LocalServerSocketPath(CLSID_TestObject));
    ASSERT_TRUE(raw.Ok());
    raw.Write(std::string("\x00\x00\x40\x06", 4) + std::string(100, '\x01'));
    EXPECT_TRUE(raw.ClosedByServer()) << "the stalled frame ended its connection";
    SetFrameTimeLimit(30000);
    Bstr answer;
    EXPECT_EQ(object->Echo(Bstr(u"x"), &answer), S_OK) << "other clients go on";

    // The server's thread stays busy until the call has given up waiting.
    std::promise<void> busy, callEnded;
    ASSERT_TRUE(serverLoop->Post([&busy, ended = callEnded.get_future().share()] {
        busy.set_value();
        ended.wait();
    }));
    busy.get_future().wait();
    SetCallTimeout(500);
    EXPECT_EQ(object->Echo(Bstr(u"late"), &answer), RPC_E_TIMEOUT);
    callEnded.set_value();
    EXPECT_EQ(object->Echo(Bstr(u"after"), &answer), RPC_E_DISCONNECTED) << "its answer would belong to no call";

    object.Reset();
    ASSERT_TRUE(serverLoop->PostQuit(0));
    server.join();
}

TEST_F(LocalServerTest, AStaleSocketIsReplacedAndAnythingElseAtItsPlaceRefused)
{
    const std::string path = LocalServerSocketPath(CLSID_TestObject);
    ComPtr<IClassFactory> factory = comtest::NewTestClassFactory();
    uint32_t cookie = 0;

    {  // A socket file whose server is gone.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ASSERT_EQ(CoRegisterClassObject(CLSID_TestObject, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);

    std::ofstream(path) << "not a socket";
    EXPECT_EQ(CoRegisterClassObject(CLSID_TestObject, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              E_ACCESSDENIED);
}

// The peer check, seen from a client of another user.
TEST_F(LocalServerTest, AClientOfAnotherUserIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    ComPtr<ITestObject> object = Create();
    ASSERT_TRUE(object);
    const std::string path = LocalServerSocketPath(CLSID_TestObject);
    EXPECT_EQ(testref::ForeignClientAnswer(path, mDirs.root(), ITestObject::kIid), "0")
        << "the other user got an answer";
    EXPECT_NE(testref::ForeignClientAnswer(path, mDirs.root(), ITestObject::kIid, true), "0")
        << "the same client as the owner is served";
    Bstr answer;
    EXPECT_EQ(object->Echo(Bstr(u"x"), &answer), S_OK);
}

// A server that has no descriptor left for a new client tells it so, and
// the client's activation fails with that reason at once (not as a lost
// connection, nor at its call's time-out); the clients it has go on, and
// once descriptors are free again it serves new ones. Both ways a server
// runs out: no number below its open-files limit (accept itself fails), and
// none below the numbers kept for UDT (accept gives one of those, which the
// server must not use).
TEST_F(LocalServerTest, AServerOutOfDescriptorsTellsANewClientWhy)
{
    ComPtr<ITestObject> object = Create();
    ASSERT_TRUE(object);
    const struct {
        const char* name;
        int32_t how;
    } rows[] = {{"below its open-files limit", 0}, {"below the numbers kept for UDT", 1}};
    // Each row's served client stays until the end: a connection the server
    // closes while the next row holds its numbers would free one of them.
    std::vector<ComPtr<ITestObject>> served;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HRESULT hr = E_FAIL;
        EXPECT_GT(CallI4(object.Get(), comtest::kHoldDescriptors, {Variant::FromI4(row.how)}, &hr), 0);
        ASSERT_EQ(hr, S_OK);
        for (int client = 0; client < 2; ++client) {
            ComPtr<ITestObject> refused;
            EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_LOCAL_SERVER, ITestObject::kIid,
                                       refused.PutVoid()),
                      E_TOO_MANY_OPEN_FILES)
                << "client " << client;
            EXPECT_FALSE(refused);
        }
        Bstr answer;
        EXPECT_EQ(object->Echo(Bstr(u"still here"), &answer), S_OK);
        CallI4(object.Get(), comtest::kFreeDescriptors, {}, &hr);
        ASSERT_EQ(hr, S_OK);
        served.push_back(Create());
        ASSERT_TRUE(served.back());
        EXPECT_EQ(mServers.back(), mServers.front()) << "the same server serves it";
        EXPECT_EQ(served.back()->Echo(Bstr(u"x"), &answer), S_OK);
    }
}

// How this user runs a program in a process-id namespace of its own, as a
// browser in a sandbox runs (a Flatpak, say): "unshare ... " to put before
// the program, or empty when the system refuses one.
std::string OwnPidNamespace()
{
    const std::string unshare = ::geteuid() == 0 ? "unshare --pid --fork --kill-child "
                                                 : "unshare --user --map-current-user --pid --fork --kill-child ";
    int status = -1;
    (void)testshell::Output(unshare + "true 2>/dev/null", &status);
    return status == 0 ? unshare : std::string();
}

// Seen from another process-id namespace, the process at the other end of
// the socket is 0 (SO_PEERCRED): a client and a server of one user that do
// not share a namespace still reach each other, whichever side is inside.
TEST_F(LocalServerTest, AClientOrAServerInAnotherPidNamespaceIsJudgedByItsUser)
{
    const std::string unshare = OwnPidNamespace();
    if (unshare.empty()) {
        ASSERT_NE(::geteuid(), 0u) << "root could not make a process-id namespace (unshare --pid)";
        GTEST_SKIP() << "this system lets no ordinary user make a process-id namespace (unshare --user --pid)";
    }

    // The client inside: the server it reaches is process 0 to it.
    ComPtr<ITestObject> object = Create();
    ASSERT_TRUE(object);
    const pid_t server = mServers.at(0);
    EXPECT_EQ(testshell::Output(unshare + VD_COM_TEST_CLIENT + " 2>&1"),
              "create 0x00000000 echo 0x00000000 pid " + std::to_string(server) + "\n");
    object.Reset();
    ::kill(server, SIGTERM);
    WaitForExit(server);
    mServers.clear();

    // The server inside: its clients are process 0 to it.
    const std::string path = LocalServerSocketPath(CLSID_TestObject);
    const std::string command = unshare + VD_COM_TEST_SERVER;
    const pid_t outside = ::fork();
    ASSERT_GE(outside, 0);
    if (outside == 0) {
        ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_t inside = -1;
    ASSERT_TRUE(testlimits::WaitUntil([&] {
        inside = testref::LocalServerPid(path);
        return inside > 0 && inside != server;
    })) << "the server in its own namespace did not listen";
    ComPtr<ITestObject> other;
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_LOCAL_SERVER, ITestObject::kIid, other.PutVoid()),
              S_OK);
    if (other) {
        EXPECT_EQ(CallI4(other.Get(), comtest::kPid), 1) << "it runs as the first process of its own namespace";
        Bstr answer;
        EXPECT_EQ(other->Echo(Bstr(u"x"), &answer), S_OK);
    }
    other.Reset();
    ::kill(inside, SIGTERM);
    int status = -1;
    bool ended = false;
    EXPECT_TRUE(testlimits::WaitUntil([&] { return (ended = ::waitpid(outside, &status, WNOHANG) == outside); }));
    if (!ended) {
        ::kill(outside, SIGKILL);
        ::waitpid(outside, &status, 0);
    }
}

}  // namespace
