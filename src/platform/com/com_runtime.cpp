// The object server's runtime.
//
// Divisions: thread initialisation, the dispatch interface table, in-process
// activation, starting a local server, local activation, class object
// registration (the listening socket, its peer check and its answer to a
// client it has no descriptor for), limits and places.
#include "platform/com/com_runtime.h"

#include "platform/com/com_channel.h"
#include "platform/com/com_registrar.h"
#include "platform/win32/message_loop.h"
#include "platform/win32/places.h"
#include "platform/win32/plat_log.h"
#include "platform/win32/plat_thread.h"
#include "platform/win32/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace com {
namespace {

using detail::Channel;

struct GuidOrder {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// ---- thread initialisation

struct ThreadState {
    int count = 0;
    uint32_t mode = 0;
};
thread_local ThreadState tInit;

bool Initialised()
{
    return tInit.count > 0;
}

// ---- the dispatch interface table

std::mutex gInterfacesMutex;
std::map<GUID, std::unique_ptr<DispatchInterface>, GuidOrder>& Interfaces()
{
    static auto* table = new std::map<GUID, std::unique_ptr<DispatchInterface>, GuidOrder>;
    return *table;
}

std::atomic<size_t> gOutgoingLimit{16u << 20};
std::atomic<uint32_t> gActivationTimeoutMs{DefaultWaitMs()};
std::atomic<uint32_t> gCallTimeoutMs{DefaultWaitMs()};
std::atomic<uint32_t> gFrameTimeLimitMs{30000};

}  // namespace

HRESULT CoInitializeEx(void* reserved, uint32_t coinit)
{
    (void)reserved;
    if (tInit.count > 0) {
        if (tInit.mode != coinit) return RPC_E_CHANGED_MODE;
        ++tInit.count;
        return S_FALSE;
    }
    if (!plat::MessageLoop::ForCurrentThread()) return E_OUTOFMEMORY;
    tInit.count = 1;
    tInit.mode = coinit;
    return S_OK;
}

void CoUninitialize()
{
    if (tInit.count == 0 || --tInit.count > 0) return;
    for (const std::shared_ptr<Channel>& channel : detail::ChannelsOfThread(plat::CurrentThreadId())) {
        if (channel->GetRole() == Channel::Role::Server)
            channel->FlushAndClose(1000);
        else
            channel->Close();
    }
}

void RegisterDispatchInterface(DispatchInterface info)
{
    std::lock_guard<std::mutex> guard(gInterfacesMutex);
    std::unique_ptr<DispatchInterface>& entry = Interfaces()[info.iid];
    if (!entry) entry = std::make_unique<DispatchInterface>(std::move(info));
}

namespace detail {
// Entries are never removed, so the pointer stays valid.
const DispatchInterface* FindDispatchInterface(const IID& iid)
{
    std::lock_guard<std::mutex> guard(gInterfacesMutex);
    auto it = Interfaces().find(iid);
    return it == Interfaces().end() ? nullptr : it->second.get();
}
}  // namespace detail

HRESULT InvokeMethod(IDispatch* target, DISPID id, std::vector<Variant> args, Variant* result)
{
    if (!target) return E_POINTER;
    return target->Invoke(id, DISPATCH_METHOD, args, result);
}

PendingCall::PendingCall(PendingCall&& other) noexcept
    : mRemote(std::exchange(other.mRemote, nullptr)),
      mCall(other.mCall),
      mResult(other.mResult),
      mValue(std::move(other.mValue))
{
}

PendingCall& PendingCall::operator=(PendingCall&& other) noexcept
{
    if (this != &other) {
        (void)Wait();
        mRemote = std::exchange(other.mRemote, nullptr);
        mCall = other.mCall;
        mResult = other.mResult;
        mValue = std::move(other.mValue);
    }
    return *this;
}

PendingCall::~PendingCall()
{
    (void)Wait();
}

HRESULT PendingCall::Wait(Variant* result)
{
    if (mRemote) {
        mResult = mRemote->EndInvoke(mCall, &mValue);
        std::exchange(mRemote, nullptr)->Release();
    }
    if (result) *result = mValue;
    return mResult;
}

PendingCall BeginInvoke(IDispatch* target, DISPID id, std::vector<Variant> args)
{
    PendingCall pending;
    if (!target) {
        pending.mResult = E_POINTER;
        return pending;
    }
    ComPtr<detail::IRemoteCall> remote;
    if (SUCCEEDED(target->QueryInterface(detail::IRemoteCall::kIid, remote.PutVoid()))) {
        pending.mResult = remote->BeginInvoke(id, args, &pending.mCall);
        if (SUCCEEDED(pending.mResult) && pending.mCall != 0) pending.mRemote = remote.Detach();
        return pending;
    }
    pending.mResult = target->Invoke(id, DISPATCH_METHOD, args, &pending.mValue);
    return pending;
}

bool IsConnected(IUnknown* reference)
{
    if (!reference) return false;
    ComPtr<detail::IRemoteCall> remote;
    if (FAILED(reference->QueryInterface(detail::IRemoteCall::kIid, remote.PutVoid()))) return true;
    return remote->IsAlive();
}

bool WhenDisconnected(IUnknown* reference, std::function<void()> onEnded)
{
    if (!reference || !onEnded) return false;
    ComPtr<detail::IRemoteCall> remote;
    if (FAILED(reference->QueryInterface(detail::IRemoteCall::kIid, remote.PutVoid()))) return false;
    return remote->WhenDisconnected(std::move(onEnded));
}

uint64_t CurrentCallerId()
{
    return detail::CurrentCaller();
}

// ---- in-process activation

namespace {

using DllGetClassObjectFn = HRESULT (*)(const GUID& clsid, const GUID& iid, void** out);

// Loaded servers stay loaded for the life of the process.
HRESULT LoadInprocServer(const std::string& path, DllGetClassObjectFn& entry)
{
    static std::mutex mutex;
    static auto* loaded = new std::map<std::string, void*>;
    std::lock_guard<std::mutex> guard(mutex);
    void*& handle = (*loaded)[path];
    if (!handle) {
        // Another user who may write the library, or a folder on its way,
        // could have put their own code there.
        std::string why;
        if (!plat::IsTrustedPath(path, &why)) {
            const int error = errno;
            loaded->erase(path);
            if (error == ENOENT || error == ENOTDIR) return CO_E_DLLNOTFOUND;
            plat::ReportRefusedPlace("to load " + path, why);
            return E_ACCESSDENIED;
        }
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!handle) {
        plat::DebugOutput(std::string("[com] cannot load ") + path + ": " + ::dlerror() + "\n");
        loaded->erase(path);
        return CO_E_DLLNOTFOUND;
    }
    entry = reinterpret_cast<DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
    return entry ? S_OK : CO_E_ERRORINDLL;
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID clsid, uint32_t clsctx, REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!Initialised()) return CO_E_NOTINITIALIZED;
    if (!(clsctx & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    std::string path;
    if (const HRESULT hr = FindServerPath(clsid, true, path); FAILED(hr)) return hr;
    DllGetClassObjectFn entry = nullptr;
    if (const HRESULT hr = LoadInprocServer(path, entry); FAILED(hr)) return hr;
    return entry(clsid, iid, out);
}

// ---- starting a local server

namespace {

// True when the local servers this process starts stay in its session
// (VONDREL_TEST_SAME_SESSION=1, read in builds with the test settings only).
bool ServerKeepsOurSession()
{
#if VD_TEST_SETTINGS
    const char* value = std::getenv("VONDREL_TEST_SAME_SESSION");
    return value != nullptr && std::strcmp(value, "1") == 0;
#else
    return false;
#endif
}

// Starts `path -Embedding` in a session of its own (or, for the tests, in a
// process group of its own in ours), without a shell, with standard input
// and output on /dev/null, no other descriptor of this process and the
// default signal dispositions and mask.
[[nodiscard]] bool SpawnServer(const std::string& path, pid_t& pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    const auto flags = static_cast<short>((ServerKeepsOurSession() ? POSIX_SPAWN_SETPGROUP : POSIX_SPAWN_SETSID) |
                                          POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    bool ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, 1, 2) == 0 &&
              posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
              posix_spawnattr_setflags(&attr, flags) == 0 &&
              posix_spawnattr_setsigmask(&attr, &none) == 0 && posix_spawnattr_setsigdefault(&attr, &all) == 0;
    std::string argument = "-Embedding";
    char* argv[] = {const_cast<char*>(path.c_str()), argument.data(), nullptr};
    if (ok) ok = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ) == 0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return ok;
}

// Collects the started server when it ends, so that it never lingers as a
// zombie of the client.
void ReapLater(pid_t pid)
{
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// ---- local activation

// A connected socket to the path, or none when nothing listens there.
plat::UniqueFd ConnectTo(const std::string& path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return plat::UniqueFd();
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    plat::UniqueFd fd(plat::OrdinaryDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    if (!fd.Ok()) return fd;
    while (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINTR) return plat::UniqueFd();
    }
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK) != 0) return plat::UniqueFd();
    return fd;
}

// The other end of a connected socket, as the kernel tells it.
struct Peer {
    bool ourUser = false;  // it runs as our user: the one thing a connection is judged by
    pid_t pid = 0;         // its process, 0 when it cannot be seen from here
};

// Who is at the other end of the socket. A process in another process-id
// namespace (a browser in a sandbox of its own, say, or an assistant started
// from one) is told as pid 0: it is still our user's, and nothing but the
// user decides whether it may connect; its pid serves only where it is known.
Peer PeerOf(int fd)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    Peer peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return peer;
    peer.ourUser = credentials.uid == ::geteuid();
    peer.pid = credentials.pid > 0 ? credentials.pid : 0;
    return peer;
}

// Holds the activation lock of one class, so that clients starting at the
// same time start one server.
class ActivationLock {
public:
    explicit ActivationLock(const std::string& path)
        : mFd(plat::sys::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        if (mFd.Ok())
            while (::flock(mFd.Get(), LOCK_EX) != 0 && errno == EINTR) {
            }
    }

private:
    plat::UniqueFd mFd;  // closing it drops the lock
};

HRESULT ConnectOrStart(REFCLSID clsid, plat::UniqueFd& socket)
{
    const std::string path = LocalServerSocketPath(clsid);
    if (path.empty()) return E_ACCESSDENIED;
    socket = ConnectTo(path);
    if (socket.Ok()) return S_OK;

    ActivationLock lock(plat::RuntimeDir() + "/com-" + plat::GuidToText(clsid) + ".activate");
    socket = ConnectTo(path);
    if (socket.Ok()) return S_OK;

    std::string program;
    if (const HRESULT hr = FindServerPath(clsid, false, program); FAILED(hr)) return hr;
    if (std::string why; !plat::IsTrustedPath(program, &why)) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            plat::DebugOutput("[com] cannot start " + program + ": " + why + "\n");
            return CO_E_SERVER_EXEC_FAILURE;
        }
        plat::ReportRefusedPlace("to start " + program, why);
        return E_ACCESSDENIED;
    }
    pid_t pid = 0;
    if (!SpawnServer(program, pid)) {
        plat::DebugOutput("[com] cannot start " + program + ": " + std::strerror(errno) + "\n");
        return CO_E_SERVER_EXEC_FAILURE;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gActivationTimeoutMs.load());
    for (;;) {
        socket = ConnectTo(path);
        if (socket.Ok()) {
            ReapLater(pid);
            return S_OK;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            socket = ConnectTo(path);  // it may have left the work to a server already running
            return socket.Ok() ? S_OK : CO_E_SERVER_EXEC_FAILURE;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ReapLater(pid);
            return CO_E_SERVER_EXEC_FAILURE;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// One activation: the server's answer to CreateInstance on a new
// connection. `server` is the process that took the connection (0 when it
// cannot be seen from here).
HRESULT CreateOnce(REFCLSID clsid, REFIID iid, void** out, pid_t& server)
{
    plat::UniqueFd socket;
    server = 0;
    if (const HRESULT hr = ConnectOrStart(clsid, socket); FAILED(hr)) return hr;
    const Peer peer = PeerOf(socket.Get());
    if (!peer.ourUser) return E_ACCESSDENIED;
    server = peer.pid;
    std::shared_ptr<Channel> channel = Channel::Open(std::move(socket), Channel::Role::Client, nullptr);
    if (!channel) return E_OUTOFMEMORY;
    std::vector<wire::Value> results;
    HRESULT hr = channel->Call(0, wire::Method::CreateInstance, {iid}, results);
    const wire::ObjectRef* ref =
        SUCCEEDED(hr) && !results.empty() ? std::get_if<wire::ObjectRef>(&results[0]) : nullptr;
    ComPtr<IUnknown> object = ref ? channel->Import(*ref) : nullptr;
    if (!object) {
        channel->Close();
        return FAILED(hr) ? hr : RPC_E_DISCONNECTED;
    }
    return object->QueryInterface(iid, out);
}

// A server that dies lets go of its descriptors one by one: the socket it
// listened on may take a connection after the one a client used has already
// closed, and that connection closes unanswered. The client that reached a
// server so ending connects again (a new server starts once the socket
// refuses), within the activation time-out. A server that runs and closes a
// connection is answered as it stands, and so is one whose process cannot be
// seen from here (another process-id namespace): whether it is ending cannot
// be told.
HRESULT CreateLocal(REFCLSID clsid, REFIID iid, void** out)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gActivationTimeoutMs.load());
    for (;;) {
        pid_t server = 0;
        const HRESULT hr = CreateOnce(clsid, iid, out, server);
        if (hr != RPC_E_DISCONNECTED || server == 0 || !ProcessIsEnding(server) ||
            std::chrono::steady_clock::now() >= deadline)
            return hr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t clsctx, REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!Initialised()) return CO_E_NOTINITIALIZED;
    HRESULT hr = REGDB_E_CLASSNOTREG;
    if (clsctx & CLSCTX_INPROC_SERVER) {
        ComPtr<IClassFactory> factory;
        hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, IClassFactory::kIid, factory.PutVoid());
        if (SUCCEEDED(hr)) return factory->CreateInstance(outer, iid, out);
        if (hr != REGDB_E_CLASSNOTREG) return hr;
    }
    if (clsctx & CLSCTX_LOCAL_SERVER) {
        if (outer) return CLASS_E_NOAGGREGATION;
        return CreateLocal(clsid, iid, out);
    }
    return hr;
}

// ---- class objects

namespace {

class FunctionFactory final : public ComObject<IClassFactory> {
public:
    FunctionFactory(std::function<HRESULT(REFIID, void**)> create, std::function<void(bool)> lock)
        : mCreate(std::move(create)), mLock(std::move(lock))
    {
    }
    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == IUnknown::kIid || iid == IClassFactory::kIid) return Offer<IClassFactory>(this, out);
        return E_NOINTERFACE;
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return mCreate(iid, out);
    }
    HRESULT LockServer(bool lock) override
    {
        if (mLock) mLock(lock);
        return S_OK;
    }

private:
    std::function<HRESULT(REFIID, void**)> mCreate;
    std::function<void(bool)> mLock;
};

}  // namespace

ComPtr<IClassFactory> NewClassFactory(std::function<HRESULT(REFIID, void**)> create, std::function<void(bool)> lock)
{
    return ComPtr<IClassFactory>::Adopt(new FunctionFactory(std::move(create), std::move(lock)));
}

// ---- class object registration

namespace {

// One class served on the socket of the registering thread.
struct Registration {
    CLSID clsid{};
    ComPtr<IClassFactory> factory;
    std::string path;
    plat::UniqueFd lock;    // held exclusively while this process serves the class
    plat::UniqueFd listen;  // the listening socket
    plat::UniqueFd spare;   // a number held back for a client that comes when every other one is taken
    std::weak_ptr<plat::MessageLoop> loop;
    plat::MessageLoop::WatchId watch = 0;
    uint64_t thread = 0;
};

thread_local std::string tRegistrationProblem;

HRESULT RegistrationFails(HRESULT hr, std::string why)
{
    tRegistrationProblem = std::move(why);
    return hr;
}

std::mutex gRegistrationsMutex;
std::map<uint32_t, std::shared_ptr<Registration>>& Registrations()
{
    static auto* table = new std::map<uint32_t, std::shared_ptr<Registration>>;
    return *table;
}
std::atomic<uint32_t> gNextRegistration{1};

// Holds the spare number again once it was used (nothing when it is held,
// or no number is free).
void HoldSpare(Registration& registration)
{
    if (!registration.spare.Ok())
        registration.spare.Reset(plat::sys::open("/dev/null", O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

// A client that the server cannot serve for want of descriptors is not left
// waiting for an answer that never comes (nor for its call's time-out): it
// hears why (wire::Method::Refused with E_TOO_MANY_OPEN_FILES), and its
// connection is closed. The frame is short and the socket new, so it goes at
// once or not at all; nothing waits for the client.
void TellOutOfDescriptors(int fd)
{
    std::string frame;
    const wire::Frame refusal{
        wire::Kind::OneWay, 0, 0, static_cast<uint16_t>(wire::Method::Refused), {int32_t(E_TOO_MANY_OPEN_FILES)}};
    if (wire::Encode(refusal, frame)) (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Takes the next waiting connection when the process has no ordinary number
// for it (accept failed with EMFILE or ENFILE, which it does before it looks
// for a connection, or gave one of the numbers kept for UDT, `inKept`, which
// is given up at once): the spare number is let go for it, the client is
// told why, and the spare is held again. True when a connection was taken
// so; false when there was no spare to let go, or no connection waiting.
bool RefuseForWantOfDescriptors(Registration& registration, int inKept)
{
    if (!registration.spare.Ok()) {
        if (inKept >= 0) ::close(inKept);
        return false;
    }
    registration.spare.Reset();
    int fd = -1;
    if (inKept >= 0) {
        // The lowest free number, which is the spare's: UDT's numbers are
        // never used for anything of ours, not even for one answer.
        fd = plat::OrdinaryDescriptor(::fcntl(inKept, F_DUPFD_CLOEXEC, 0));
        ::close(inKept);
    } else {
        fd = plat::OrdinaryDescriptor(
            ::accept4(registration.listen.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    }
    const bool taken = fd >= 0 || inKept >= 0;
    if (fd >= 0) {
        if (PeerOf(fd).ourUser) TellOutOfDescriptors(fd);
        ::close(fd);
    }
    HoldSpare(registration);
    if (taken) plat::DebugOutput("[com] refused a connection: no descriptor left to serve it\n");
    return taken;
}

void AcceptClients(const std::shared_ptr<Registration>& registration)
{
    HoldSpare(*registration);
    for (;;) {
        const int accepted = ::accept4(registration->listen.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (accepted < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors: a waiting client is answered on the spare
            // number; without one it waits until a number comes free.
            if ((errno == EMFILE || errno == ENFILE) && RefuseForWantOfDescriptors(*registration, -1)) continue;
            return;  // EAGAIN (or no number left): nobody else is waiting
        }
        if (const int floor = plat::KeptDescriptorFloor(); floor != 0 && accepted >= floor) {
            if (RefuseForWantOfDescriptors(*registration, accepted)) continue;
            return;
        }
        plat::UniqueFd client(accepted);
        if (!PeerOf(client.Get()).ourUser) {
            plat::DebugOutput("[com] refused a connection from another user\n");
            continue;
        }
        (void)Channel::Open(std::move(client), Channel::Role::Server, registration->factory);
    }
}

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, uint32_t clsctx, uint32_t flags,
                              uint32_t* registration)
{
    (void)flags;
    tRegistrationProblem.clear();
    if (!classObject || !registration) return E_POINTER;
    *registration = 0;
    if (!Initialised()) return CO_E_NOTINITIALIZED;
    if (!(clsctx & CLSCTX_LOCAL_SERVER)) return E_INVALIDARG;
    auto entry = std::make_shared<Registration>();
    entry->clsid = clsid;
    if (FAILED(classObject->QueryInterface(IClassFactory::kIid, entry->factory.PutVoid()))) return E_NOINTERFACE;
    const std::string dir = plat::RuntimeDir();
    std::string why;
    if (!plat::EnsurePrivateDir(dir, &why)) return RegistrationFails(E_ACCESSDENIED, "the runtime folder " + why);
    entry->path = dir + "/com-" + plat::GuidToText(clsid) + ".sock";
    sockaddr_un address{};
    if (entry->path.size() >= sizeof address.sun_path)
        return RegistrationFails(E_INVALIDARG, entry->path + ": the path is too long for a socket");

    // The lock proves that a live process serves the class: a socket file
    // whose server died is left over and replaced.
    const std::string lockPath = dir + "/com-" + plat::GuidToText(clsid) + ".lock";
    entry->lock.Reset(plat::sys::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!entry->lock.Ok()) return RegistrationFails(E_ACCESSDENIED, lockPath + ": " + std::strerror(errno));
    if (::flock(entry->lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return CO_E_OBJISREG;
        return RegistrationFails(E_ACCESSDENIED, lockPath + ": " + std::strerror(errno));
    }
    // Only a socket of ours is taken as left over; anything else in its
    // place is not ours to remove.
    struct stat st {};
    if (::lstat(entry->path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return RegistrationFails(E_ACCESSDENIED, entry->path + " is taken by something that is not a socket");
        if (st.st_uid != ::geteuid())
            return RegistrationFails(E_ACCESSDENIED, entry->path + " is a socket of another user (uid " +
                                                         std::to_string(st.st_uid) + ")");
        if (::unlink(entry->path.c_str()) != 0)
            return RegistrationFails(E_ACCESSDENIED, entry->path + ": " + std::strerror(errno));
    }

    entry->listen.Reset(plat::OrdinaryDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
    if (!entry->listen.Ok()) return RegistrationFails(E_OUTOFMEMORY, std::string("socket: ") + std::strerror(errno));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, entry->path.c_str(), entry->path.size() + 1);
    const mode_t savedMask = ::umask(0177);  // the socket file is made 0600
    const int bound = ::bind(entry->listen.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(savedMask);
    if (bound != 0 || ::listen(entry->listen.Get(), SOMAXCONN) != 0)
        return RegistrationFails(E_ACCESSDENIED, entry->path + ": " + std::strerror(errno));

    HoldSpare(*entry);

    std::shared_ptr<plat::MessageLoop> loop = plat::MessageLoop::ForCurrentThread();
    if (!loop) return E_OUTOFMEMORY;
    entry->loop = loop;
    entry->thread = plat::CurrentThreadId();
    std::weak_ptr<Registration> weak = entry;
    entry->watch = loop->WatchFd(entry->listen.Get(), POLLIN, [weak](short) {
        if (std::shared_ptr<Registration> self = weak.lock()) AcceptClients(self);
    });
    const uint32_t cookie = gNextRegistration.fetch_add(1);
    {
        std::lock_guard<std::mutex> guard(gRegistrationsMutex);
        Registrations()[cookie] = entry;
    }
    *registration = cookie;
    return S_OK;
}

const std::string& ClassRegistrationProblem()
{
    return tRegistrationProblem;
}

HRESULT CoRevokeClassObject(uint32_t registration)
{
    std::shared_ptr<Registration> entry;
    {
        std::lock_guard<std::mutex> guard(gRegistrationsMutex);
        auto it = Registrations().find(registration);
        if (it == Registrations().end()) return E_INVALIDARG;
        if (it->second->thread != plat::CurrentThreadId()) return RPC_E_WRONG_THREAD;
        entry = std::move(it->second);
        Registrations().erase(it);
    }
    if (std::shared_ptr<plat::MessageLoop> loop = entry->loop.lock()) loop->UnwatchFd(entry->watch);
    // The socket file is ours while we hold the lock; it goes before the lock.
    (void)::unlink(entry->path.c_str());
    entry->listen.Reset();
    entry->spare.Reset();
    entry->lock.Reset();
    return S_OK;
}

// ---- limits and places

void SetOutgoingLimit(size_t bytes)
{
    gOutgoingLimit.store(bytes);
}

size_t OutgoingLimit()
{
    return gOutgoingLimit.load();
}

uint32_t DefaultWaitMs()
{
    constexpr uint32_t kStandardMs = 60000;
#if VD_TEST_SETTINGS
    if (const char* text = std::getenv("VONDREL_TEST_PROXY_WAIT"); text && *text) {
        char* end = nullptr;
        const unsigned long seconds = std::strtoul(text, &end, 10);
        if (*end == '\0' && seconds >= 1 && seconds <= 86'400) return static_cast<uint32_t>(seconds * 1000);
    }
#endif
    return kStandardMs;
}

void SetActivationTimeout(uint32_t milliseconds)
{
    gActivationTimeoutMs.store(milliseconds);
}

void SetCallTimeout(uint32_t milliseconds)
{
    gCallTimeoutMs.store(milliseconds);
}

uint32_t CallTimeout()
{
    return gCallTimeoutMs.load();
}

void SetFrameTimeLimit(uint32_t milliseconds)
{
    gFrameTimeLimitMs.store(milliseconds);
}

uint32_t FrameTimeLimit()
{
    return gFrameTimeLimitMs.load();
}

std::string LocalServerSocketPath(REFCLSID clsid)
{
    const std::string dir = plat::EnsuredRuntimeDir();
    return dir.empty() ? std::string() : dir + "/com-" + plat::GuidToText(clsid) + ".sock";
}

}  // namespace com
