// CAssistantProxy, the class AssistantProxy of libPassgate.so: the browser
// side's way to the assistant. Each web client object makes one (through
// com::CoCreateInstance with CLSCTX_INPROC_SERVER, which loads the library
// from its registered path). The proxy finds the running assistant or has
// it started, waits until the assistant's start-up is over, passes the
// page's requests on and hands the assistant's notifications to the host's
// function.
//
//     proxy->SetNotificationCallback(&WebClient::OnNotification, client);
//     HRESULT hr = proxy->ExecuteRequest(request);   // starts the assistant when needed
//     ...
//     loop->RunUntil(...);   // notifications arrive while the thread's loop runs
//
// Before each request the proxy makes sure of its connection: a Ping on the
// connection it has (a failed one drops it), then, without one, it creates
// the assistant's object (starting VDAssistant by its registered absolute
// path when none runs) and advises itself on its connection point; then it
// waits for the event "BWL_ASSISTANT_READY" (60 s), and passes the request.
// An assistant that is ending (it answers CO_E_SERVER_STOPPING, or its
// connection ends during the request) is left, and the request goes to a new
// one within the same call. A failure leaves the proxy disconnected and is
// the request's result. A request longer than kMaxRequestUnits, or one with
// a lone surrogate, is refused before anything is connected. Every call to
// the assistant waits at most com::CallTimeout() (RPC_E_TIMEOUT).
// "AssistantQuitting" from the assistant is not passed on: it disconnects
// the assistant, and the next request connects again.
//
// The proxy counts the calls of its host that are open on the connection
// (from "ConnectionOpened" to "ConnectionClosed") and whether each has heard
// its end ("ConnectionCompleted", "ConnectionFailed", "ConnectionCanceled").
// When the connection ends in any other way than after all of them (the
// assistant died, hung up, stopped answering, sent a bad frame, or quit with
// a call still open) after a request went over it, the host hears it at once,
// from the loop (never inside ExecuteRequest, and before anything of a new
// connection):
//   {"type": "Notification", "code": "Error", "text": <reason>}
// then, for each call still open, its end and its close:
//   {"type": "Notification", "code": "ConnectionFailed"}   (unless it heard its end)
//   {"type": "Notification", "code": "ConnectionClosed"}
// so that a page waiting for a transfer's end is not left waiting, and
// "ConnectionClosed" stays the last word of every call.
//
// Threads: the proxy belongs to the thread that made it (an apartment):
// every call is made there, and notifications reach the host's function on
// that thread, synchronously, only while the thread runs its
// plat::MessageLoop (never inside ExecuteRequest). A notification that
// arrives after the proxy is gone is dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "passgate/assistant_interfaces.h"
#include "platform/com/com_base.h"

class CAssistantProxy final : public com::ComObject<IAssistantProxy> {
public:
    // A new proxy's interface iid.
    static com::HRESULT Create(com::REFIID iid, void** out);

    // ---- IAssistantProxy
    com::HRESULT SetNotificationCallback(NotificationCallback callback, void* context) override;
    com::HRESULT ExecuteRequest(const com::Bstr& bstrCmd) override;
    // Passes a notification to the host: E_FAIL without a function, with a
    // null context or a null message, for a text that is not a JSON object
    // whose "type" is "Notification" (any case), and when the host's
    // function answers 0. "AssistantQuitting" (any case) is not passed on:
    // it disconnects the proxy (S_OK).
    com::HRESULT Notify(const com::Bstr& bstrMessage) override;

    // ---- IUnknown, IDispatch (Notify and ExecuteRequest by name)
    com::HRESULT QueryInterface(com::REFIID iid, void** out) override;
    com::HRESULT GetIDsOfNames(const std::u16string& name, com::DISPID* id) override;
    com::HRESULT Invoke(com::DISPID id, uint16_t flags, std::vector<com::Variant>& args,
                        com::Variant* result) override;

    bool IsConnected() const { return static_cast<bool>(mAssistant); }
    uint32_t AdviseCookie() const { return mCookie; }

    // Tests: how long a request waits for the ready event (default 60 s).
    static void SetReadyTimeoutForTesting(uint32_t milliseconds);

private:
    class Sink;

    CAssistantProxy();
    ~CAssistantProxy() override;

    com::HRESULT EnsureAssistantConnection();
    void DisconnectAssistant();
    // Ensure, then Execute once; `hr` of the attempt.
    com::HRESULT PassRequest(const com::Bstr& bstrCmd);
    // The connection of generation `generation` ended (posted by the runtime).
    void OnConnectionLost(uint64_t generation);
    // Counts the calls that open, end and close on the connection.
    void NoteCallEvent(const char* code);
    // The messages that end the open calls after `reason` (the Error, then
    // each call's end and close); empty when nothing is owed. The count of
    // open calls starts again at 0.
    std::vector<std::string> TakeEndsOfOpenCalls(const char* reason);
    // Drops the connection; what its open calls are owed reaches the host
    // from the loop.
    void DropConnection(const char* reason);
    // Hands synthesized messages to the host (from the loop).
    void Deliver(const std::vector<std::string>& messages);

    com::ComPtr<IComVDAssistant> mAssistant;
    com::ComPtr<com::IConnectionPoint> mPoint;
    uint32_t mCookie = 0;
    NotificationCallback mCallback = nullptr;
    void* mContext = nullptr;
    // Counts connections; a loss reported for an older one is ignored.
    uint64_t mGeneration = 0;
    // Requests passed over the current connection.
    uint64_t mRequestsPassed = 0;
    // The host's calls open on the connection, and how many of them have
    // heard their end.
    uint32_t mOpenCalls = 0;
    uint32_t mEndsHeard = 0;
    // What the assistant holds: it forwards to this proxy while the proxy
    // lives, so that the assistant's reference never keeps the proxy alive.
    com::ComPtr<Sink> mSink;
};

// The library's lock count (objects and LockServer), for DllCanUnloadNow.
long PassgateLockCount();

// The class object of AssistantProxy.
com::HRESULT PassgateGetClassObject(com::REFCLSID clsid, com::REFIID iid, void** out);

// Registration of the library (its absolute path) as the in-process server
// of AssistantProxy: the AppID, the class with its ProgIDs, the type library
// and the interface. S_OK or the first failure.
[[nodiscard]] com::HRESULT RegisterPassgateServer(const std::string& modulePath, bool registering);
