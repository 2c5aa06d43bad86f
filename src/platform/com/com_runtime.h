// The object server's runtime: per-thread initialisation, activation of
// classes (in-process servers loaded from their registered path, local
// servers reached through a per-user socket and started on demand), class
// object registration for a local server, and the table of dispatch
// interfaces that tells remote references how to call them.
//
// Local servers. A program that serves a class registers its class object
// (CoRegisterClassObject); that binds <runtime folder>/com-{CLSID}.sock on
// the calling thread's message loop, where every call of every client is then
// served, in order, one connection at a time (a single-threaded apartment).
// Only the user's own processes may connect (the runtime folder is private
// and the server checks each peer's user id). CoCreateInstance with
// CLSCTX_LOCAL_SERVER connects to that socket; when nothing listens it starts
// the program registered as LocalServer32 (by absolute path, no shell, in a
// session of its own, with "-Embedding" as its one argument, standard input
// and output on /dev/null and no other inherited descriptor) and waits for
// its socket. Each CoCreateInstance opens its own connection, so whatever a
// server ties to a connection (advise cookies) belongs to that one client.
// In builds with the test settings (VD_TEST_SETTINGS), a client whose
// environment holds VONDREL_TEST_SAME_SESSION=1 starts the server in a process
// group of its own inside the client's session instead: where the kernel
// schedules each session as one (autogroup), the programs a test run starts
// then share the run's turn rather than each taking one of their own.
//
// Remote references. Calls through a reference to an object of another
// process are made on the thread that created it (others get
// RPC_E_WRONG_THREAD) and block until the answer comes; what the server sends
// on its own (one-way notifications) waits in order until that thread runs
// its message loop (plat::MessageLoop), never inside another call. A server
// never waits for a client: it reaches a client's objects only through the
// one-way members of their dispatch interfaces (RegisterDispatchInterface).
// References may be released on any thread; when a client's last reference
// to a connection goes, the connection closes, and the server then drops the
// client's advise connections and references at once. A connection whose
// peer sends a malformed frame, names an unknown object or method, or leaves
// more than the outgoing limit unread is closed; nothing else is affected.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/com_base.h"
#include "platform/com/com_values.h"

namespace com {

// Initialises the object server for the calling thread (and makes its
// message loop). S_OK the first time, S_FALSE again (each call needs its
// CoUninitialize), RPC_E_CHANGED_MODE for another threading mode.
[[nodiscard]] HRESULT CoInitializeEx(void* reserved, uint32_t coinit);
// At the last matching call: flushes (for at most a second) what the
// thread's server connections still have to send, then closes them and the
// thread's client connections.
void CoUninitialize();

// Makes an object of the class and answers its interface `iid`. Looks for an
// in-process server first (when clsctx allows), then a local server.
// CO_E_NOTINITIALIZED without CoInitializeEx on the thread;
// REGDB_E_CLASSNOTREG when no allowed server is registered; CO_E_APPNOTFOUND
// when its path is not absolute; CO_E_DLLNOTFOUND / CO_E_ERRORINDLL for an
// in-process server that does not load or has no DllGetClassObject;
// CO_E_SERVER_EXEC_FAILURE when a local server cannot be started or ends, or
// its socket does not answer within the activation time-out; E_ACCESSDENIED
// when the server's file, or a folder on its way, could be changed by another
// user (plat::IsTrustedPath; nothing is loaded or started, and the refusal
// is reported with the path and the reason); otherwise the factory's answer.
[[nodiscard]] HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t clsctx, REFIID iid, void** out);
// The class object itself (in-process servers only).
[[nodiscard]] HRESULT CoGetClassObject(REFCLSID clsid, uint32_t clsctx, REFIID iid, void** out);

// A class object whose CreateInstance calls `create` (aggregation is
// refused) and whose LockServer calls `lock`, when given.
ComPtr<IClassFactory> NewClassFactory(std::function<HRESULT(REFIID iid, void** out)> create,
                                      std::function<void(bool lock)> lock = {});

// Serves the class object to other processes of the user on the calling
// thread's loop (clsctx must include CLSCTX_LOCAL_SERVER). CO_E_OBJISREG when
// a live process serves the class already (a socket left by a dead one is
// replaced); E_ACCESSDENIED when the runtime folder is not private or
// something other than a socket of ours takes the socket's place.
[[nodiscard]] HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, uint32_t clsctx, uint32_t flags,
                                            uint32_t* registration);
// Why the calling thread's last CoRegisterClassObject failed, naming the
// place (the runtime folder, the socket path) and the reason; empty after a
// success or CO_E_OBJISREG.
const std::string& ClassRegistrationProblem();
// Stops serving new clients (on the registering thread); connections already
// made go on. E_INVALIDARG for an unknown registration.
[[nodiscard]] HRESULT CoRevokeClassObject(uint32_t registration);

// The connection of the call being served on this thread: a number unique
// in the process, never reused; 0 outside a call from another process (an
// in-process caller).
uint64_t CurrentCallerId();

// ---- Dispatch interfaces
// A dual interface names its members here once per process (before a
// reference to it is used across processes). A remote reference then answers
// GetIDsOfNames from this table without a call, sends the one-way members
// without waiting, and answers QueryInterface for the interface with the
// tear-off that `wrap` makes: an object that implements the typed interface
// over the reference's IDispatch and forwards QueryInterface, AddRef and
// Release to it (the reference owns the tear-off). An interface with no
// members beyond IDispatch's (wrap null) is answered by the IDispatch itself.
struct DispatchMember {
    std::u16string_view name;
    DISPID id;
    bool oneWay;  // no answer: the call returns S_OK once the frame is queued
};

class TearOff {
public:
    virtual ~TearOff() = default;
    // The typed interface pointer (no reference added).
    virtual void* Interface() = 0;
};

struct DispatchInterface {
    IID iid;
    std::vector<DispatchMember> members;
    std::unique_ptr<TearOff> (*wrap)(IDispatch* outer);
};

// The first registration of an interface holds; later ones (another
// library of the process naming the same interface) change nothing.
void RegisterDispatchInterface(DispatchInterface info);

// Calls a member with the given arguments, for tear-offs and callers that
// hold an IDispatch.
[[nodiscard]] HRESULT InvokeMethod(IDispatch* target, DISPID id, std::vector<Variant> args, Variant* result = nullptr);

namespace detail {
struct IRemoteCall;
}

// A call whose answer is collected later. For a reference to an object of
// another process, BeginInvoke queues the call and calls begun one after
// another reach the server together, in order, when the first Wait writes
// them out; Wait then reads until its own answer. Any other target is called
// at once. Each begun call is waited for (the destructor waits when the
// caller did not). Same thread rules as the reference's other calls.
class PendingCall {
public:
    PendingCall() = default;
    PendingCall(PendingCall&& other) noexcept;
    PendingCall& operator=(PendingCall&& other) noexcept;
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    ~PendingCall();

    // The call's HRESULT (and its result); the same again when asked twice.
    HRESULT Wait(Variant* result = nullptr);

private:
    friend PendingCall BeginInvoke(IDispatch* target, DISPID id, std::vector<Variant> args);
    detail::IRemoteCall* mRemote = nullptr;  // a reference; null once answered
    uint32_t mCall = 0;
    HRESULT mResult = S_OK;
    Variant mValue;
};

[[nodiscard]] PendingCall BeginInvoke(IDispatch* target, DISPID id, std::vector<Variant> args);

// False when the reference is to an object of another process whose
// connection has ended or whose process has hung up (seen without a call:
// a server that is alive but does not answer still counts); true for an
// in-process object.
bool IsConnected(IUnknown* reference);

// Runs `onEnded` once, posted to the reference's thread, when the connection
// of a reference to another process's object ends: the peer hung up or died,
// sent a bad frame, left a frame unfinished past the frame time limit, or
// did not answer a call within the call time-out; and also when the caller's
// own last reference closes it (a caller that lets go on purpose ignores
// that one). False, and nothing kept, for an in-process object or a
// connection that has ended already. Reference's thread only.
bool WhenDisconnected(IUnknown* reference, std::function<void()> onEnded);

// ---- Limits and places

// Bytes a server connection may hold unsent before it is dropped
// (default 16 MiB).
void SetOutgoingLimit(size_t bytes);
size_t OutgoingLimit();
// The default of the waits below that are 60 s, and of the assistant
// proxy's wait for the assistant's ready event: 60,000 ms. In builds with the
// test settings (VD_TEST_SETTINGS) the environment variable
// VONDREL_TEST_PROXY_WAIT sets it, in whole seconds from 1 to 86,400
// (anything else keeps 60 s), so that the programs a test starts wait as long
// as its own limit on a loaded machine; other builds never read it. Each
// call reads the variable anew; the waits take their default when the module
// that holds them is loaded. Any thread.
[[nodiscard]] uint32_t DefaultWaitMs();
// How long activation waits for a started local server (default 60 s).
void SetActivationTimeout(uint32_t milliseconds);
// How long a two-way call waits for its answer (default 60 s, which also
// covers a server still starting up). Past it the call fails with
// RPC_E_TIMEOUT and its connection is closed: an answer that comes later
// would belong to no call.
void SetCallTimeout(uint32_t milliseconds);
uint32_t CallTimeout();
// How long a frame may take from its first byte to its last (default 30 s):
// a peer that stops inside a frame has its connection closed, and what it
// sent of the frame is freed. What a connection holds of a frame in progress
// is what has arrived of it, never the length it declares.
void SetFrameTimeLimit(uint32_t milliseconds);
uint32_t FrameTimeLimit();

// Where a local server of the class listens; empty when the runtime folder
// cannot be made private.
std::string LocalServerSocketPath(REFCLSID clsid);

// ---- Why a local server cannot be reached

// The process that accepts connections on a local server's socket (its
// peer credentials); -1 when nothing accepts there, 0 when its process
// cannot be seen from here (it runs in another process-id namespace).
int LocalServerProcess(const std::string& socketPath);

// True when process `pid` has ended or is ending: gone, or a zombie whose
// other threads may still be closing its descriptors (so that a socket it
// listened on may still take a connection that no one will answer).
bool ProcessIsEnding(int pid);
// What keeps the local server of the class from being reached, in a few
// words for a user: the runtime folder that cannot be used and why, a file
// that is not a socket at the socket's path ("... is not its socket: remove
// it"), a serving process that is stopped ("its process 1234 is stopped"),
// or, while nothing serves the socket, a registered program that another
// user could change ("refused to start <path>: <why>", as it is refused at
// activation). Empty when nothing of the kind is found. It looks only: nothing
// is removed or signalled (the runtime folder is made, as for any
// activation).
std::string LocalServerTrouble(REFCLSID clsid);

// Why the in-process server registered for the class is not loaded, in a
// few words for a user: "refused to load <path>: <why>" when its library, or
// a folder on its way, is one another user could change (as every folder of
// root's is seen from a user namespace that does not map root: uid 65534).
// Empty when none is registered, its library is not there, or it may be
// loaded. It looks only.
std::string InprocServerTrouble(REFCLSID clsid);

}  // namespace com
