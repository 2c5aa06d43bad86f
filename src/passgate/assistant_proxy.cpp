// The assistant proxy. Divisions: the library's lock count, the sink, the
// proxy, the class object, registration.
#include "passgate/assistant_proxy.h"

#include "platform/com/com_registrar.h"
#include "platform/com/com_runtime.h"
#include "platform/win32/message_loop.h"
#include "platform/win32/named_event.h"
#include "platform/win32/plat_log.h"

#include <exception>
#include <json-c/json.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <string_view>

using namespace com;

namespace {

constexpr const char* kReadyEventName = "BWL_ASSISTANT_READY";
constexpr const char* kConnectionLostText = "The connection to Vondrel Assistant was lost";
constexpr const char* kAssistantQuitText = "Vondrel Assistant quit before the call ended";
// How long a request keeps trying to reach a new assistant while the old
// one is still ending (it serves its connected clients for a second more).
constexpr auto kEndingAssistantWait = std::chrono::seconds(5);

std::atomic<long> gLocks{0};
std::atomic<uint32_t> gReadyTimeoutMs{DefaultWaitMs()};

template <class Char>
bool EqualsIgnoringCase(std::basic_string_view<Char> a, std::basic_string_view<Char> b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](Char c) { return c >= 'A' && c <= 'Z' ? Char(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    return EqualsIgnoringCase<char>(a, b);
}

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b)
{
    return EqualsIgnoringCase<char16_t>(a, b);
}

// The string value of a key of a JSON object, or null.
const char* StringOf(json_object* object, const char* key)
{
    json_object* value = nullptr;
    if (!json_object_object_get_ex(object, key, &value) || !json_object_is_type(value, json_type_string))
        return nullptr;
    return json_object_get_string(value);
}

// A notification the proxy makes itself, in the assistant's form; with
// "text" when one is given.
std::string NotificationText(const char* code, const char* text = nullptr)
{
    json_object* message = json_object_new_object();
    json_object_object_add(message, "version", json_object_new_string("8.2.0x431"));
    json_object_object_add(message, "type", json_object_new_string("Notification"));
    json_object_object_add(message, "code", json_object_new_string(code));
    if (text) json_object_object_add(message, "text", json_object_new_string(text));
    std::string result = json_object_to_json_string_ext(message, JSON_C_TO_STRING_PLAIN);
    json_object_put(message);
    return result;
}

}  // namespace

long PassgateLockCount()
{
    return gLocks.load();
}

// ---- the sink the assistant calls

class CAssistantProxy::Sink final : public ComObject<IAssistantProxy> {
public:
    explicit Sink(CAssistantProxy* owner) : mOwner(owner) {}
    void Detach() { mOwner = nullptr; }

    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == IUnknown::kIid || iid == IDispatch::kIid || iid == IAssistantProxy::kIid)
            return Offer<IAssistantProxy>(this, out);
        return E_NOINTERFACE;
    }
    HRESULT GetIDsOfNames(const std::u16string& name, DISPID* id) override
    {
        if (!id) return E_POINTER;
        if (!EqualsIgnoringCase(name, u"Notify")) return DISP_E_UNKNOWNNAME;
        *id = DISPID_Notify;
        return S_OK;
    }
    HRESULT Invoke(DISPID id, uint16_t, std::vector<Variant>& args, Variant*) override
    {
        if (id != DISPID_Notify) return DISP_E_MEMBERNOTFOUND;
        if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
        if (!args[0].AsBstr()) return DISP_E_TYPEMISMATCH;
        return Notify(*args[0].AsBstr());
    }
    HRESULT SetNotificationCallback(NotificationCallback, void*) override { return E_NOTIMPL; }
    HRESULT ExecuteRequest(const Bstr&) override { return E_NOTIMPL; }
    HRESULT Notify(const Bstr& message) override
    {
        // The host may let the proxy go from inside its function.
        ComPtr<CAssistantProxy> owner(mOwner);
        return owner ? owner->Notify(message) : E_FAIL;
    }
    void ConnectionLost(uint64_t generation)
    {
        ComPtr<CAssistantProxy> owner(mOwner);
        if (owner) owner->OnConnectionLost(generation);
    }
    void Deliver(const std::vector<std::string>& messages)
    {
        ComPtr<CAssistantProxy> owner(mOwner);
        if (owner) owner->Deliver(messages);
    }

private:
    CAssistantProxy* mOwner;
};

// ---- the proxy

CAssistantProxy::CAssistantProxy() : mSink(ComPtr<Sink>::Adopt(new Sink(this)))
{
    ++gLocks;
}

CAssistantProxy::~CAssistantProxy()
{
    mSink->Detach();
    DisconnectAssistant();
    --gLocks;
}

HRESULT CAssistantProxy::Create(REFIID iid, void** out)
{
    auto* proxy = new CAssistantProxy;
    const HRESULT hr = proxy->QueryInterface(iid, out);
    proxy->Release();
    return hr;
}

void CAssistantProxy::SetReadyTimeoutForTesting(uint32_t milliseconds)
{
    gReadyTimeoutMs.store(milliseconds);
}

HRESULT CAssistantProxy::QueryInterface(REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IUnknown::kIid || iid == IDispatch::kIid || iid == IAssistantProxy::kIid)
        return Offer<IAssistantProxy>(this, out);
    return E_NOINTERFACE;
}

HRESULT CAssistantProxy::SetNotificationCallback(NotificationCallback callback, void* context)
{
    if (!callback) return E_FAIL;
    mCallback = callback;
    mContext = context;
    return S_OK;
}

HRESULT CAssistantProxy::ExecuteRequest(const Bstr& bstrCmd)
{
    try {
        if (bstrCmd.IsNull()) return E_INVALIDARG;
        if (bstrCmd.Text().size() > kMaxRequestUnits) return PASSGATE_E_REQUEST_TOO_LONG;
        std::string utf8;
        if (!bstrCmd.ToUtf8(utf8)) return PASSGATE_E_NOT_UNICODE;
        // An assistant that is ending refuses new work; the request then goes
        // to the one that replaces it, as when the Ping finds it gone.
        const auto until = std::chrono::steady_clock::now() + kEndingAssistantWait;
        for (;;) {
            const HRESULT hr = PassRequest(bstrCmd);
            if (hr != CO_E_SERVER_STOPPING || std::chrono::steady_clock::now() >= until) return hr;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (const std::exception& e) {
        // The calls answer their failures; only the memory for one can fail.
        plat::DebugOutput(std::string("[proxy] ExecuteRequest: ") + e.what() + "\n");
        return E_FAIL;
    }
}

HRESULT CAssistantProxy::PassRequest(const Bstr& bstrCmd)
{
    if (const HRESULT hr = EnsureAssistantConnection(); FAILED(hr)) return hr;
    HRESULT hr = mAssistant->Execute(bstrCmd, static_cast<int32_t>(mCookie));
    if (hr == RPC_E_DISCONNECTED) {
        // It went away after answering the Ping: a new one takes the request.
        DropConnection(kConnectionLostText);
        if (FAILED(hr = EnsureAssistantConnection())) return hr;
        hr = mAssistant->Execute(bstrCmd, static_cast<int32_t>(mCookie));
    }
    if (hr == CO_E_SERVER_STOPPING || hr == RPC_E_DISCONNECTED || hr == RPC_E_TIMEOUT)
        DropConnection(kConnectionLostText);
    if (SUCCEEDED(hr)) ++mRequestsPassed;
    return hr;
}

void CAssistantProxy::OnConnectionLost(uint64_t generation)
{
    if (generation != mGeneration || !mAssistant) return;
    // A page that used the connection may be waiting for an answer on it:
    // it hears the loss even with no call open.
    std::vector<std::string> owed = TakeEndsOfOpenCalls(kConnectionLostText);
    if (owed.empty() && mRequestsPassed > 0) owed.push_back(NotificationText("Error", kConnectionLostText));
    DisconnectAssistant();
    Deliver(owed);
}

void CAssistantProxy::NoteCallEvent(const char* code)
{
    if (!code) return;
    if (EqualsIgnoringCase(code, "ConnectionOpened")) {
        ++mOpenCalls;
    } else if (EqualsIgnoringCase(code, "ConnectionCompleted") || EqualsIgnoringCase(code, "ConnectionFailed") ||
               EqualsIgnoringCase(code, "ConnectionCanceled")) {
        // A task cancelled before its call opened ends no open call.
        if (mEndsHeard < mOpenCalls) ++mEndsHeard;
    } else if (EqualsIgnoringCase(code, "ConnectionClosed")) {
        if (mOpenCalls > 0) --mOpenCalls;
        if (mEndsHeard > 0) --mEndsHeard;
    }
}

std::vector<std::string> CAssistantProxy::TakeEndsOfOpenCalls(const char* reason)
{
    std::vector<std::string> owed;
    if (mOpenCalls == 0) return owed;
    owed.push_back(NotificationText("Error", reason));
    for (uint32_t call = 0; call < mOpenCalls; ++call) {
        // Those that heard their end (they are the first to have) are owed
        // only their close.
        if (call >= mEndsHeard) owed.push_back(NotificationText("ConnectionFailed"));
        owed.push_back(NotificationText("ConnectionClosed"));
    }
    mOpenCalls = mEndsHeard = 0;
    return owed;
}

void CAssistantProxy::DropConnection(const char* reason)
{
    std::vector<std::string> owed = TakeEndsOfOpenCalls(reason);
    DisconnectAssistant();
    if (owed.empty()) return;
    // Inside a request: the host hears it from the loop, before anything of
    // the connection that takes the request's place.
    if (plat::MessageLoop* loop = plat::MessageLoop::Current())
        (void)loop->Post([sink = mSink, owed = std::move(owed)] { sink->Deliver(owed); });
}

void CAssistantProxy::Deliver(const std::vector<std::string>& messages)
{
    ComPtr<CAssistantProxy> self(this);  // the host may let the proxy go from inside its function
    for (const std::string& text : messages) {
        if (!mCallback || !mContext) return;
        (void)mCallback(text.c_str(), mContext);
    }
}

HRESULT CAssistantProxy::Notify(const Bstr& bstrMessage)
{
    try {
        if (!mCallback || !mContext || bstrMessage.IsNull()) return E_FAIL;
        std::string text;
        if (!bstrMessage.ToUtf8(text)) return E_FAIL;
        json_object* message = json_tokener_parse(text.c_str());
        if (!message || !json_object_is_type(message, json_type_object)) {
            json_object_put(message);
            return E_FAIL;
        }
        const char* type = StringOf(message, "type");
        const char* code = StringOf(message, "code");
        const bool notification = type && EqualsIgnoringCase(type, "Notification");
        const bool quitting = code && EqualsIgnoringCase(code, "AssistantQuitting");
        if (notification && !quitting) NoteCallEvent(code);
        json_object_put(message);
        if (!notification) return E_FAIL;
        if (quitting) {
            // The assistant ends its calls before it quits; one it left open
            // is ended here, so that its page is not left waiting.
            std::vector<std::string> owed = TakeEndsOfOpenCalls(kAssistantQuitText);
            DisconnectAssistant();
            Deliver(owed);
            return S_OK;
        }
        return mCallback(text.c_str(), mContext) != 0 ? S_OK : E_FAIL;
    } catch (const std::exception& e) {
        plat::DebugOutput(std::string("[proxy] Notify: ") + e.what() + "\n");
        return E_FAIL;
    }
}

HRESULT CAssistantProxy::EnsureAssistantConnection()
{
    HRESULT hr = S_OK;
    const bool reused = static_cast<bool>(mAssistant);
    if (mAssistant) {
        hr = mAssistant->Ping();
        if (FAILED(hr)) DropConnection(kConnectionLostText);
        // One that does not answer stays where it is: a new one could not
        // take its place.
        if (hr == RPC_E_TIMEOUT) return hr;
    }
    if (!mAssistant) {
        hr = CoCreateInstance(CLSID_ComVDAssistant, nullptr, CLSCTX_ALL, IComVDAssistant::kIid, mAssistant.PutVoid());
        if (SUCCEEDED(hr)) {
            ComPtr<IConnectionPointContainer> container = mAssistant.As<IConnectionPointContainer>();
            hr = container ? container->FindConnectionPoint(IAssistantProxy::kIid, mPoint.Put()) : E_NOINTERFACE;
            if (SUCCEEDED(hr)) hr = mPoint->Advise(static_cast<IAssistantProxy*>(mSink.Get()), &mCookie);
        }
        if (SUCCEEDED(hr)) {
            ++mGeneration;
            mRequestsPassed = 0;
            (void)WhenDisconnected(mAssistant.Get(), [sink = mSink, generation = mGeneration] {
                sink->ConnectionLost(generation);
            });
        }
    }
    // Once the assistant's start-up is over the wait returns at once. A
    // connection that failed already does not wait.
    if (SUCCEEDED(hr)) {
        std::unique_ptr<plat::NamedEvent> ready = plat::NamedEvent::Open(kReadyEventName);
        // An assistant that answered before but no longer has its event is
        // ending: the request goes to the next one.
        if (!ready && reused && mAssistant) hr = CO_E_SERVER_STOPPING;
        else if (!ready || !ready->Wait(gReadyTimeoutMs.load())) hr = E_FAIL;
    }
    if (FAILED(hr)) DropConnection(kConnectionLostText);
    return hr;
}

void CAssistantProxy::DisconnectAssistant()
{
    ++mGeneration;  // letting go is no loss to report
    mRequestsPassed = 0;
    mOpenCalls = mEndsHeard = 0;
    if (mPoint) {
        if (mCookie != 0) (void)mPoint->Unadvise(mCookie);
        mCookie = 0;
        mPoint.Reset();
    }
    mCookie = 0;
    mAssistant.Reset();
}

HRESULT CAssistantProxy::GetIDsOfNames(const std::u16string& name, DISPID* id)
{
    if (!id) return E_POINTER;
    if (EqualsIgnoringCase(name, u"Notify")) return *id = DISPID_Notify, S_OK;
    if (EqualsIgnoringCase(name, u"ExecuteRequest")) return *id = DISPID_ExecuteRequest, S_OK;
    return DISP_E_UNKNOWNNAME;
}

HRESULT CAssistantProxy::Invoke(DISPID id, uint16_t, std::vector<Variant>& args, Variant*)
{
    if (id != DISPID_Notify && id != DISPID_ExecuteRequest) return DISP_E_MEMBERNOTFOUND;
    if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
    if (!args[0].AsBstr()) return DISP_E_TYPEMISMATCH;
    return id == DISPID_Notify ? Notify(*args[0].AsBstr()) : ExecuteRequest(*args[0].AsBstr());
}

// ---- the class object

HRESULT PassgateGetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(clsid == CLSID_AssistantProxy)) return CLASS_E_CLASSNOTAVAILABLE;
    RegisterAssistantInterfaces();
    ComPtr<IClassFactory> factory =
        NewClassFactory(&CAssistantProxy::Create, [](bool lock) {
        if (lock)
            ++gLocks;
        else
            --gLocks;
    });
    return factory->QueryInterface(iid, out);
}

// ---- registration

HRESULT RegisterPassgateServer(const std::string& modulePath, bool registering)
{
    const ServerRegistration server{CLSID_AssistantProxy,
                                    APPID_Passgate,
                                    LIBID_PassgateLib,
                                    IAssistantProxy::kIid,
                                    "Passgate",
                                    "Passgate.DLL",
                                    "Passgate.AssistantProxy",
                                    "AssistantProxy Class",
                                    "Passgate 1.0 Type Library",
                                    "IAssistantProxy",
                                    "Apartment",
                                    modulePath};
    return RegisterServer(server, registering);
}
