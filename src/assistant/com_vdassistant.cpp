// The assistant's COM class. Divisions: the sink table, the connection
// point, the object, its class object, the registration scripts.
#include "assistant/com_vdassistant.h"

#include "platform/com/com_registrar.h"
#include "platform/com/com_runtime.h"

#include <algorithm>
#include <cstring>
#include <mutex>

using namespace com;

// ---- the sink table

uint32_t CComMarshalledUnkArray::Add(IUnknown* sink, uint64_t caller)
{
    // Returns the cookie, or 0 when the sink could not be stored. Slots freed by Remove are filled
    // again, so a slot's position says nothing lasting about a connection; only the cookie names
    // it.
    CriticalSectionLock lock(mLock);
    if (mSlots.empty()) mSlots.resize(4);
    auto free = std::find_if(mSlots.begin(), mSlots.end(), [](const auto& slot) { return !slot.has_value(); });
    if (free == mSlots.end()) {
        const size_t used = mSlots.size();
        // Doubling from 4 reaches exactly 2^20 slots, and a full table of that size takes no more
        // sinks.
        if (used >= (1u << 20)) return 0;
        mSlots.resize(used * 2);
        // The resize invalidates the iterators, so the free slot is found again by position: with
        // 4 slots in use the table grows to 8 and the new sink goes to index 4, the first one
        // added.
        free = mSlots.begin() + static_cast<std::ptrdiff_t>(used);
    }
    if (++mLastCookie == 0) return 0;  // all 2^32 - 1 numbers given out: none is used twice
    *free = Slot{ComPtr<IUnknown>(sink), mLastCookie, caller};
    return mLastCookie;
}

// The position holds only until the table changes, because the lock is let go on return.
int CComMarshalledUnkArray::GetIndex(uint32_t cookie) const
{
    CriticalSectionLock lock(mLock);
    // Cookie 0 is what Add returns on failure, so it never matches a slot.
    for (size_t i = 0; i < mSlots.size(); ++i)
        if (mSlots[i] && mSlots[i]->cookie == cookie && cookie != 0) return static_cast<int>(i);
    return -1;
}

// Gives a counted reference taken under the lock, so the sink outlives a Remove that comes right
// after. An empty or out-of-range slot gives null.
ComPtr<IUnknown> CComMarshalledUnkArray::GetAt(int slot) const
{
    CriticalSectionLock lock(mLock);
    if (slot < 0 || static_cast<size_t>(slot) >= mSlots.size() || !mSlots[slot]) return nullptr;
    return mSlots[slot]->sink;
}

bool CComMarshalledUnkArray::Remove(uint32_t cookie, uint64_t caller)
{
    // Locals are destroyed in reverse order, so this must stay declared above the lock. Releasing
    // a sink can run foreign code, which must not find the table locked.
    ComPtr<IUnknown> released;  // let go outside the lock
    CriticalSectionLock lock(mLock);
    for (auto& slot : mSlots) {
        if (!slot || slot->cookie != cookie || cookie == 0) continue;
        // A cookie that another caller advised is refused with the same answer as an unknown one,
        // and its slot is left as it was.
        if (slot->caller != caller) return false;
        released = std::move(slot->sink);
        slot.reset();
        return true;
    }
    return false;
}

bool CComMarshalledUnkArray::IsAdvisedBy(uint32_t cookie, uint64_t caller) const
{
    CriticalSectionLock lock(mLock);
    for (const auto& slot : mSlots)
        if (slot && slot->cookie == cookie && cookie != 0) return slot->caller == caller;
    return false;
}

// A copy, so that a caller can walk the cookies and call out without holding the table's lock.
std::vector<uint32_t> CComMarshalledUnkArray::Cookies() const
{
    CriticalSectionLock lock(mLock);
    std::vector<uint32_t> cookies;
    for (const auto& slot : mSlots)
        if (slot) cookies.push_back(slot->cookie);
    return cookies;
}

std::vector<ConnectData> CComMarshalledUnkArray::Connections() const
{
    CriticalSectionLock lock(mLock);
    std::vector<ConnectData> connections;
    for (const auto& slot : mSlots)
        if (slot) {
            // The list carries raw pointers, each with a reference of its own that whoever
            // receives the list must release, as Retire does.
            slot->sink->AddRef();
            connections.push_back({slot->sink.Get(), slot->cookie});
        }
    return connections;
}

size_t CComMarshalledUnkArray::SlotCount() const
{
    CriticalSectionLock lock(mLock);
    return mSlots.size();
}

// The slots are swapped into a local declared before the lock, so the sinks are released after it
// is let go. The last cookie is kept, so numbering goes on from there.
void CComMarshalledUnkArray::Clear()
{
    std::vector<std::optional<Slot>> gone;
    CriticalSectionLock lock(mLock);
    gone.swap(mSlots);
}

// ---- the connection point (an identity of its own; its references are the object's)

class CComVDAssistant::ConnectionPoint final : public IConnectionPoint {
public:
    explicit ConnectionPoint(CComVDAssistant& owner) : mOwner(owner) {}

    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == IUnknown::kIid || iid == IConnectionPoint::kIid) return Offer<IConnectionPoint>(this, out);
        return E_NOINTERFACE;
    }
    // Counting on the owner means that a client holding only the connection point still keeps the
    // whole object alive and the module locked.
    ULONG AddRef() override { return mOwner.AddRef(); }
    ULONG Release() override { return mOwner.Release(); }

    HRESULT GetConnectionInterface(IID* iid) override
    {
        if (!iid) return E_POINTER;
        *iid = IAssistantProxy::kIid;
        return S_OK;
    }
    HRESULT Advise(IUnknown* sink, uint32_t* cookie) override
    {
        if (!sink || !cookie) return E_POINTER;
        *cookie = 0;
        // The table gets the pointer the sink returned for IAssistantProxy, so an object without
        // that interface is turned away here and not at the first notification.
        ComPtr<IUnknown> proxy;
        if (FAILED(sink->QueryInterface(IAssistantProxy::kIid, proxy.PutVoid()))) return CONNECT_E_CANNOTCONNECT;
        *cookie = mOwner.mSinks.Add(proxy.Get(), CurrentCallerId());
        return *cookie ? S_OK : CONNECT_E_ADVISELIMIT;
    }
    HRESULT Unadvise(uint32_t cookie) override
    {
        // The removal comes first because it checks the caller: a client that did not advise this
        // cookie gets an error before the application is told to drop any work.
        if (!mOwner.mSinks.Remove(cookie, CurrentCallerId())) return CONNECT_E_NOCONNECTION;
        // Its page hears nothing more: the work it left waiting goes.
        if (AssistantApplicationEvents* application = CurrentAssistantApplication())
            application->ProxyGone(static_cast<int32_t>(cookie));
        return S_OK;
    }
    HRESULT EnumConnections(std::vector<ConnectData>* connections) override
    {
        if (!connections) return E_POINTER;
        *connections = mOwner.mSinks.Connections();
        return S_OK;
    }

private:
    CComVDAssistant& mOwner;
};

// ---- the object

namespace {

std::mutex gLiveMutex;
// A plain pointer, so it may be used only under the mutex or through the counted reference that
// Live makes there.
CComVDAssistant* gLive = nullptr;  // guarded by gLiveMutex; holds the class object's reference

bool EqualsIgnoringCase(const std::u16string& a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds only A to Z, which is enough for the ASCII member names it is compared with; other
        // letters must match exactly.
        auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

CComVDAssistant::CComVDAssistant(VDAssistantModule& module)
    : mModule(module), mPoint(std::make_unique<ConnectionPoint>(*this))
{
}

// Defined here, where ConnectionPoint is a complete type, as the unique_ptr that owns it needs for
// its deletion.
CComVDAssistant::~CComVDAssistant() = default;

ComPtr<CComVDAssistant> CComVDAssistant::Live()
{
    // The reference is counted while the mutex is held, so Retire cannot drop the class object's
    // reference between the read of the pointer and the count.
    std::lock_guard<std::mutex> guard(gLiveMutex);
    return ComPtr<CComVDAssistant>(gLive);
}

HRESULT CComVDAssistant::FireNotify(int32_t cookie, const char* utf8)
{
    ComPtr<CComVDAssistant> live = Live();
    return live ? live->Fire_Notify(cookie, utf8) : E_FAIL;
}

void CComVDAssistant::Retire()
{
    CComVDAssistant* object = nullptr;
    {
        std::lock_guard<std::mutex> guard(gLiveMutex);
        // Clearing the pointer first makes Live return null and the class factory refuse new
        // clients while the rest is taken down. A second call finds null and does nothing.
        object = std::exchange(gLive, nullptr);
    }
    if (!object) return;
    if (AssistantApplicationEvents* application = CurrentAssistantApplication())
        for (uint32_t cookie : object->mSinks.Cookies())
            application->RaiseAssistantQuitting(static_cast<int32_t>(cookie));
    std::vector<ConnectData> connections;
    (void)object->mPoint->EnumConnections(&connections);
    for (const ConnectData& connection : connections)
        connection.sink->Release();
    object->mSinks.Clear();
    // Drop is called directly because Release would also unlock the module, once more than it was
    // locked. If clients still hold references the object stays, and the last Release deletes it.
    if (object->mRefs.Drop() == 0) delete object;  // the class object's reference, which holds no lock
}

HRESULT CComVDAssistant::QueryInterface(REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    // These three share one pointer, so a client that compares IUnknown pointers sees one object
    // whichever of them it started from.
    if (iid == IUnknown::kIid || iid == IDispatch::kIid || iid == IComVDAssistant::kIid)
        return Offer<IComVDAssistant>(this, out);
    if (iid == ISupportErrorInfo::kIid) return Offer<ISupportErrorInfo>(this, out);
    if (iid == IConnectionPointContainer::kIid) return Offer<IConnectionPointContainer>(this, out);
    return E_NOINTERFACE;
}

// Every reference beyond the class object's own (made with the object,
// dropped by Retire) locks the module.
ULONG CComVDAssistant::AddRef()
{
    mModule.Lock();
    return mRefs.Add();
}

ULONG CComVDAssistant::Release()
{
    const ULONG left = mRefs.Drop();
    // mModule is a member, so the unlock has to come before the delete, and the count is returned
    // from a local.
    mModule.Unlock();
    if (left == 0) delete this;
    return left;
}

// Success means only that the request was posted to the module's window; its outcome is not known
// here. The catch keeps C++ exceptions from crossing the COM boundary.
HRESULT CComVDAssistant::Execute(const Bstr& bsXML, int32_t nCookie)
{
    try {
        // A null text or one that does not convert is an error, not a success.
        std::string utf8;
        if (!bsXML.ToUtf8(utf8)) return E_INVALIDARG;
        // Only the connection that advised a cookie may speak for it.
        if (!mSinks.IsAdvisedBy(static_cast<uint32_t>(nCookie), CurrentCallerId())) return E_INVALIDARG;
        // The posted message outlives this call, so it owns a copy of the text with its closing
        // NUL: 10 bytes of UTF-8 take 11.
        auto request = std::make_unique<char[]>(utf8.size() + 1);
        std::memcpy(request.get(), utf8.c_str(), utf8.size() + 1);
        // A window that no longer takes requests belongs to an assistant that
        // is ending: the proxy takes the request to the next one.
        return mModule.PostBrowserRequest(nCookie, std::move(request)) ? S_OK : CO_E_SERVER_STOPPING;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CComVDAssistant::Ping()
{
    return S_OK;
}

HRESULT CComVDAssistant::BringToFront(int16_t bBringToFront)
{
    return mModule.PostBringToFront(bBringToFront) ? S_OK : E_FAIL;
}

// Calls the page's proxy late-bound, asking it for the id of "Notify" by name. No table lock is
// held during the outgoing calls, and a null text is sent as an empty one.
HRESULT CComVDAssistant::Fire_Notify(int32_t cookie, const char* utf8)
{
    const int slot = mSinks.GetIndex(static_cast<uint32_t>(cookie));
    if (slot < 0) return E_FAIL;
    ComPtr<IUnknown> sink = mSinks.GetAt(slot);
    if (!sink) return E_FAIL;
    ComPtr<IAssistantProxy> proxy;
    HRESULT hr = sink->QueryInterface(IAssistantProxy::kIid, proxy.PutVoid());
    if (FAILED(hr)) return hr;
    DISPID id = 0;
    if (FAILED(hr = proxy->GetIDsOfNames(u"Notify", &id))) return hr;
    std::vector<Variant> args{Variant::FromBstr(Bstr::FromUtf8(utf8 ? utf8 : ""))};
    return proxy->Invoke(id, DISPATCH_METHOD, args, nullptr);
}

HRESULT CComVDAssistant::GetIDsOfNames(const std::u16string& name, DISPID* id)
{
    if (!id) return E_POINTER;
    static const struct {
        std::u16string_view name;
        DISPID id;
    } kMembers[] = {{u"Execute", DISPID_Execute}, {u"Ping", DISPID_Ping}, {u"BringToFront", DISPID_BringToFront}};
    // Names match without regard to case, as is usual for IDispatch, so "ping" finds Ping.
    for (const auto& member : kMembers)
        if (EqualsIgnoringCase(name, member.name)) return *id = member.id, S_OK;
    return DISP_E_UNKNOWNNAME;
}

HRESULT CComVDAssistant::Invoke(DISPID id, uint16_t, std::vector<Variant>& args, Variant* result)
{
    if (result) *result = Variant();
    switch (id) {
    case DISPID_Execute:
        if (args.size() != 2) return DISP_E_BADPARAMCOUNT;
        // Arguments are read in declared order, the text first and then the cookie. Types are
        // checked strictly: a cookie passed as text is a mismatch and is not converted.
        if (!args[0].AsBstr() || !args[1].AsI4()) return DISP_E_TYPEMISMATCH;
        return Execute(*args[0].AsBstr(), *args[1].AsI4());
    case DISPID_Ping:
        return args.empty() ? Ping() : DISP_E_BADPARAMCOUNT;
    case DISPID_BringToFront: {
        if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
        if (std::optional<bool> flag = args[0].AsBool()) return BringToFront(*flag ? VARIANT_TRUE : VARIANT_FALSE);
        // Script callers may pass a number for the flag; any nonzero value, 2 for example, becomes
        // VARIANT_TRUE.
        if (std::optional<int32_t> flag = args[0].AsI4()) return BringToFront(*flag ? VARIANT_TRUE : VARIANT_FALSE);
        return DISP_E_TYPEMISMATCH;
    }
    default:
        return DISP_E_MEMBERNOTFOUND;
    }
}

HRESULT CComVDAssistant::InterfaceSupportsErrorInfo(REFIID iid)
{
    return iid == IComVDAssistant::kIid ? S_OK : S_FALSE;
}

HRESULT CComVDAssistant::FindConnectionPoint(REFIID iid, IConnectionPoint** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(iid == IAssistantProxy::kIid)) return CONNECT_E_NOCONNECTION;
    // QueryInterface hands out the pointer with its reference already counted on this object, so
    // the caller must release it.
    return mPoint->QueryInterface(IConnectionPoint::kIid, reinterpret_cast<void**>(out));
}

// ---- the class object

// Every client gets the one object, made by the first.
ComPtr<IClassFactory> CComVDAssistant::NewClassFactory(VDAssistantModule& module)
{
    // Stays true after Retire has cleared gLive, which tells "not made yet" from "already ended";
    // without it a late client would create a second object in a module that is closing.
    auto made = std::make_shared<bool>(false);  // guarded by gLiveMutex
    return com::NewClassFactory(
        [&module, made](REFIID iid, void** out) {
            std::lock_guard<std::mutex> guard(gLiveMutex);
            if (!gLive) {
                if (*made) return CO_E_SERVER_STOPPING;  // the module has ended
                gLive = new CComVDAssistant(module);
                *made = true;
            }
            // Still under the mutex, so the client's reference is counted before Retire can take
            // the object away.
            return gLive->QueryInterface(iid, out);
        },
        [&module](bool lock) {
            if (lock)
                module.Lock();
            else
                module.Unlock();
        });
}

// ---- registration

HRESULT RegisterAssistantServer(const std::string& modulePath, bool registering)
{
    // One record serves both directions, so registering and unregistering work from the same ids
    // and names.
    const ServerRegistration server{CLSID_ComVDAssistant,
                                    APPID_VDAssistant,
                                    LIBID_ASSISTANTLib,
                                    IComVDAssistant::kIid,
                                    "Assistant",
                                    "Assistant.EXE",
                                    "VDAssistant.ComVDAssistant",
                                    "ComVDAssistant Class",
                                    "Assistant 1.0 Type Library",
                                    "IComVDAssistant",
                                    nullptr,
                                    modulePath};
    return RegisterServer(server, registering);
}
