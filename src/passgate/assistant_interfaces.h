// The two interfaces through which the browser side and the assistant talk,
// with their identities: IComVDAssistant, the assistant's class
// ComVDAssistant (a local server in VDAssistant), and IAssistantProxy, the
// proxy's class AssistantProxy (an in-process server in libPassgate.so) and
// at the same time the assistant's outgoing interface, on which it notifies
// every proxy that advised itself.
//
//     com::ComPtr<IAssistantProxy> proxy;
//     com::CoCreateInstance(CLSID_AssistantProxy, nullptr, com::CLSCTX_INPROC_SERVER, IAssistantProxy::kIid,
//                           proxy.PutVoid());
//     proxy->SetNotificationCallback(&OnNotification, this);
//     proxy->ExecuteRequest(com::Bstr::FromUtf8(requestJson));
//
// Across processes only IComVDAssistant's three members and
// IAssistantProxy::Notify travel (Notify one-way). SetNotificationCallback
// takes a typed function of this process and is never marshalled: no code
// address crosses the socket. RegisterAssistantInterfaces names both
// interfaces for the object server; each program calls it once at start.
#pragma once

#include <memory>

#include "platform/com/com_base.h"
#include "platform/com/com_runtime.h"
#include "platform/com/com_values.h"

// ---- identities

inline constexpr com::CLSID CLSID_ComVDAssistant{
    0x6D82B2EA, 0xFABE, 0x4033, {0xAA, 0xA7, 0x8A, 0xBB, 0xCF, 0xCD, 0x1E, 0xBD}};
inline constexpr GUID LIBID_ASSISTANTLib{0xF098B52A, 0x5B14, 0x4380, {0x93, 0xD0, 0x2E, 0x59, 0xDA, 0x1E, 0xEF, 0x93}};
inline constexpr GUID APPID_VDAssistant{0x08246B3E, 0x2681, 0x4867, {0xA8, 0x11, 0x98, 0x6F, 0x7D, 0x0F, 0x79, 0x2A}};

inline constexpr com::CLSID CLSID_AssistantProxy{
    0x06B330C9, 0x39AD, 0x4BB5, {0xAF, 0x40, 0x61, 0x87, 0xA6, 0xA0, 0xB1, 0x64}};
inline constexpr GUID LIBID_PassgateLib{0xCF9226F5, 0x9115, 0x4326, {0xAA, 0xCD, 0x7B, 0xE5, 0xC2, 0x86, 0x14, 0x89}};
inline constexpr GUID APPID_Passgate{0x9E030F9D, 0x4945, 0x4DBB, {0xBB, 0x24, 0xAB, 0x4F, 0x03, 0x20, 0xAB, 0x89}};

// ---- IComVDAssistant

enum : com::DISPID { DISPID_Execute = 1, DISPID_Ping = 2, DISPID_BringToFront = 3 };

struct IComVDAssistant : com::IDispatch {
    static constexpr com::IID kIid{0xDA53A8FF, 0xD995, 0x4FE6, {0xB5, 0x2D, 0xD7, 0xC6, 0xE1, 0xA1, 0xBA, 0x5E}};
    // Hands a request (JSON text) to the assistant for the proxy that holds
    // the advise cookie.
    virtual com::HRESULT Execute(const com::Bstr& bsXML, int32_t nCookie) = 0;
    // S_OK while the assistant lives.
    virtual com::HRESULT Ping() = 0;
    // VARIANT_TRUE (-1) brings the status window forward, VARIANT_FALSE sends it back.
    virtual com::HRESULT BringToFront(int16_t bBringToFront) = 0;
};

// ---- IAssistantProxy

// The longest request the proxy passes, in UTF-16 units: as long as the
// largest message a browser hands its native-messaging host (64 MiB of
// ASCII), so whatever a host takes from its page can reach the assistant.
inline constexpr size_t kMaxRequestUnits = size_t(64) << 20;
// A request longer than kMaxRequestUnits (the system's "string too long").
inline constexpr com::HRESULT PASSGATE_E_REQUEST_TOO_LONG = com::Code(0x800706CF);
// A request that is not Unicode text (a lone surrogate): refused, never
// altered on its way.
inline constexpr com::HRESULT PASSGATE_E_NOT_UNICODE = com::Code(0x80070459);

enum : com::DISPID { DISPID_SetNotificationCallback = 100, DISPID_ExecuteRequest = 108, DISPID_Notify = 109 };

// The host's notification function: the whole message as NUL-terminated
// UTF-8 (valid during the call only) and the host's context value; a
// non-zero result means the host took it.
using NotificationCallback = int32_t (*)(const char* utf8, void* context);

struct IAssistantProxy : com::IDispatch {
    static constexpr com::IID kIid{0xE969FED4, 0x28E0, 0x4DCB, {0xAF, 0x76, 0x8A, 0x31, 0x62, 0x5C, 0x29, 0x08}};
    // In-process only. Stores the host's function and context (any value,
    // null included); a null function is refused (E_FAIL) and keeps the one
    // set before. A null context stops delivery.
    virtual com::HRESULT SetNotificationCallback(NotificationCallback callback, void* context) = 0;
    // Makes sure the assistant runs and is connected, then passes the request.
    // Besides the activation's and the assistant's own codes:
    // PASSGATE_E_REQUEST_TOO_LONG, PASSGATE_E_NOT_UNICODE, RPC_E_TIMEOUT (the
    // assistant did not answer in time) and RPC_E_DISCONNECTED (it went away
    // during the request).
    virtual com::HRESULT ExecuteRequest(const com::Bstr& bstrCmd) = 0;
    // Called by the assistant with one notification (JSON text).
    virtual com::HRESULT Notify(const com::Bstr& bstrMessage) = 0;
};

// ---- the typed views of remote references

namespace assistant_detail {

// Forwards IUnknown and IDispatch to the reference that owns it.
template <class Iface>
class DispatchTearOff : public Iface, public com::TearOff {
public:
    explicit DispatchTearOff(com::IDispatch* outer) : mOuter(outer) {}
    void* Interface() override { return static_cast<Iface*>(this); }
    com::HRESULT QueryInterface(com::REFIID iid, void** out) override { return mOuter->QueryInterface(iid, out); }
    com::ULONG AddRef() override { return mOuter->AddRef(); }
    com::ULONG Release() override { return mOuter->Release(); }
    com::HRESULT GetIDsOfNames(const std::u16string& name, com::DISPID* id) override
    {
        return mOuter->GetIDsOfNames(name, id);
    }
    com::HRESULT Invoke(com::DISPID id, uint16_t flags, std::vector<com::Variant>& args,
                        com::Variant* result) override
    {
        return mOuter->Invoke(id, flags, args, result);
    }

protected:
    com::IDispatch* mOuter;
};

class RemoteComVDAssistant final : public DispatchTearOff<IComVDAssistant> {
public:
    using DispatchTearOff::DispatchTearOff;
    com::HRESULT Execute(const com::Bstr& bsXML, int32_t nCookie) override
    {
        return com::InvokeMethod(mOuter, DISPID_Execute,
                                 {com::Variant::FromBstr(bsXML), com::Variant::FromI4(nCookie)});
    }
    com::HRESULT Ping() override { return com::InvokeMethod(mOuter, DISPID_Ping, {}); }
    com::HRESULT BringToFront(int16_t bBringToFront) override
    {
        return com::InvokeMethod(mOuter, DISPID_BringToFront, {com::Variant::FromBool(bBringToFront != 0)});
    }
};

class RemoteAssistantProxy final : public DispatchTearOff<IAssistantProxy> {
public:
    using DispatchTearOff::DispatchTearOff;
    com::HRESULT SetNotificationCallback(NotificationCallback, void*) override { return com::E_NOTIMPL; }
    com::HRESULT ExecuteRequest(const com::Bstr&) override { return com::E_NOTIMPL; }
    com::HRESULT Notify(const com::Bstr& bstrMessage) override
    {
        return com::InvokeMethod(mOuter, DISPID_Notify, {com::Variant::FromBstr(bstrMessage)});
    }
};

}  // namespace assistant_detail

inline void RegisterAssistantInterfaces()
{
    com::RegisterDispatchInterface({IComVDAssistant::kIid,
                                    {{u"Execute", DISPID_Execute, false},
                                     {u"Ping", DISPID_Ping, false},
                                     {u"BringToFront", DISPID_BringToFront, false}},
                                    [](com::IDispatch* outer) -> std::unique_ptr<com::TearOff> {
                                        return std::make_unique<assistant_detail::RemoteComVDAssistant>(outer);
                                    }});
    com::RegisterDispatchInterface({IAssistantProxy::kIid,
                                    {{u"Notify", DISPID_Notify, true}},
                                    [](com::IDispatch* outer) -> std::unique_ptr<com::TearOff> {
                                        return std::make_unique<assistant_detail::RemoteAssistantProxy>(outer);
                                    }});
}
