// The assistant's COM class ComVDAssistant (CComVDAssistant): every
// browser-side proxy reaches the assistant through it. Execute hands a
// request to the main window (which runs it later on the main thread), Ping
// answers that the assistant lives, and the connection point for
// IAssistantProxy carries the notifications back: Fire_Notify sends one to
// the proxy of one advise cookie, one-way, from any thread.
//
// One object serves every client (a singleton class object); it lives until
// the module ends (Retire). Cookies are numbered from 1 and never reused,
// and each belongs to the connection that advised it: Execute and Unadvise
// accept a cookie only from that connection, and a connection that ends
// loses its cookies.
//
//     HRESULT hr = CComVDAssistant::FireNotify(cookie, json);   // E_FAIL for a cookie no longer advised
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assistant/assistant_module.h"
#include "passgate/assistant_interfaces.h"
#include "platform/com/com_base.h"
#include "platform/com/com_values.h"
#include "runtime/critical_section.h"

// The sink table of the connection point: one slot per connection, four at
// first, doubled when full, a new connection in the first empty slot. A slot
// holds the sink (a reference that any thread may call), its cookie and the
// connection that advised it (com::CurrentCallerId; 0 in-process).
class CComMarshalledUnkArray {
public:
    // The new cookie, or 0 when the table cannot grow.
    uint32_t Add(com::IUnknown* sink, uint64_t caller);
    // The slot of the cookie (from 0), or -1.
    int GetIndex(uint32_t cookie) const;
    // The sink of a slot, or null.
    com::ComPtr<com::IUnknown> GetAt(int slot) const;
    // Empties the cookie's slot when the caller advised it.
    bool Remove(uint32_t cookie, uint64_t caller);
    bool IsAdvisedBy(uint32_t cookie, uint64_t caller) const;
    // The cookies of the occupied slots, in slot order.
    std::vector<uint32_t> Cookies() const;
    std::vector<com::ConnectData> Connections() const;
    size_t SlotCount() const;
    // Empties every slot.
    void Clear();

private:
    struct Slot {
        com::ComPtr<com::IUnknown> sink;
        uint32_t cookie;
        uint64_t caller;
    };
    mutable CriticalSection mLock;
    std::vector<std::optional<Slot>> mSlots;
    uint32_t mLastCookie = 0;
};

class CComVDAssistant final : public IComVDAssistant,
                              public com::ISupportErrorInfo,
                              public com::IConnectionPointContainer {
public:
    // The live object, with a reference; null before the first client and
    // after Retire.
    static com::ComPtr<CComVDAssistant> Live();
    // Fire_Notify on the live object; E_FAIL when there is none.
    static com::HRESULT FireNotify(int32_t cookie, const char* utf8);
    // The class object that hands every client the one object.
    static com::ComPtr<com::IClassFactory> NewClassFactory(VDAssistantModule& module);
    // The end of the module: while the application lives, every advised proxy
    // hears "AssistantQuitting" from it (in slot order); then every
    // connection is undone and the object is no longer reachable.
    static void Retire();

    // ---- IComVDAssistant
    com::HRESULT Execute(const com::Bstr& bsXML, int32_t nCookie) override;
    com::HRESULT Ping() override;
    com::HRESULT BringToFront(int16_t bBringToFront) override;

    // Sends one notification (UTF-8 JSON) to the proxy of the cookie,
    // through its Notify. Any thread.
    com::HRESULT Fire_Notify(int32_t cookie, const char* utf8);
    std::vector<uint32_t> AdvisedCookies() const { return mSinks.Cookies(); }

    // ---- IUnknown, IDispatch, ISupportErrorInfo, IConnectionPointContainer
    com::HRESULT QueryInterface(com::REFIID iid, void** out) override;
    com::ULONG AddRef() override;
    com::ULONG Release() override;
    com::HRESULT GetIDsOfNames(const std::u16string& name, com::DISPID* id) override;
    com::HRESULT Invoke(com::DISPID id, uint16_t flags, std::vector<com::Variant>& args,
                        com::Variant* result) override;
    com::HRESULT InterfaceSupportsErrorInfo(com::REFIID iid) override;
    com::HRESULT FindConnectionPoint(com::REFIID iid, com::IConnectionPoint** out) override;

private:
    class ConnectionPoint;
    friend class ConnectionPoint;

    explicit CComVDAssistant(VDAssistantModule& module);
    ~CComVDAssistant() override;

    VDAssistantModule& mModule;
    com::RefCount mRefs;
    CComMarshalledUnkArray mSinks;
    std::unique_ptr<ConnectionPoint> mPoint;
};

// Registration of the program as the local server of ComVDAssistant: the
// AppID script, then the class with its ProgIDs and type library keys
// (LocalServer32 = modulePath). Unregistering runs the same steps in removal
// mode. S_OK or the first failure.
[[nodiscard]] com::HRESULT RegisterAssistantServer(const std::string& modulePath, bool registering);
