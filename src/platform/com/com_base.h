// The object model of the local object server: result codes, identifiers,
// the reference-counted interfaces the programs use (IUnknown, IClassFactory,
// IDispatch, the connection points, ISupportErrorInfo) and ComPtr, the one
// owner of an interface reference.
//
//     com::ComPtr<IComVDAssistant> assistant;
//     HRESULT hr = com::CoCreateInstance(CLSID_ComVDAssistant, nullptr, com::CLSCTX_ALL,
//                                        IComVDAssistant::kIid, assistant.PutVoid());
//     if (com::SUCCEEDED(hr)) hr = assistant->Ping();
//
// Interfaces are C++ abstract classes built by one compiler on both sides of
// every boundary; each names its identifier as a static member kIid. No
// exception crosses an interface: every method answers an HRESULT (AddRef and
// Release answer the new count). Objects count their references atomically,
// so a reference may be taken and dropped on any thread; what else a thread
// may call is each interface's own contract.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/guid_text.h"

namespace com {

using HRESULT = int32_t;
using ULONG = uint32_t;
using DISPID = int32_t;
using IID = GUID;
using CLSID = GUID;
using REFIID = const GUID&;
using REFCLSID = const GUID&;

constexpr HRESULT Code(uint32_t value)
{
    return static_cast<HRESULT>(value);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = Code(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = Code(0x80004002);
inline constexpr HRESULT E_POINTER = Code(0x80004003);
inline constexpr HRESULT E_FAIL = Code(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = Code(0x8000FFFF);
inline constexpr HRESULT E_TOO_MANY_OPEN_FILES = Code(0x80070004);  // ERROR_TOO_MANY_OPEN_FILES as an HRESULT
inline constexpr HRESULT E_ACCESSDENIED = Code(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = Code(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = Code(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = Code(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = Code(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = Code(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = Code(0x800401F0);
inline constexpr HRESULT CO_E_APPNOTFOUND = Code(0x800401F5);
inline constexpr HRESULT CO_E_DLLNOTFOUND = Code(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = Code(0x800401F9);
inline constexpr HRESULT CO_E_OBJISREG = Code(0x800401FB);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = Code(0x80080005);
inline constexpr HRESULT CO_E_SERVER_STOPPING = Code(0x80080008);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = Code(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = Code(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = Code(0x80040202);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = Code(0x80020003);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = Code(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = Code(0x80020006);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = Code(0x8002000E);
inline constexpr HRESULT RPC_E_CALL_REJECTED = Code(0x80010001);
inline constexpr HRESULT RPC_E_SERVERFAULT = Code(0x80010105);
inline constexpr HRESULT RPC_E_CHANGED_MODE = Code(0x80010106);
inline constexpr HRESULT RPC_E_DISCONNECTED = Code(0x80010108);
inline constexpr HRESULT RPC_E_WRONG_THREAD = Code(0x8001010E);
inline constexpr HRESULT RPC_E_TIMEOUT = Code(0x8001011F);

constexpr bool SUCCEEDED(HRESULT hr)
{
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr)
{
    return hr < 0;
}

// Where CoCreateInstance may look for a class.
inline constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
inline constexpr uint32_t CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr uint32_t CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr uint32_t CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr uint32_t CLSCTX_ALL = 0x17;

inline constexpr uint32_t COINIT_MULTITHREADED = 0x0;
inline constexpr uint32_t COINIT_APARTMENTTHREADED = 0x2;

inline constexpr uint32_t REGCLS_MULTIPLEUSE = 1;

// Invoke flags.
inline constexpr uint16_t DISPATCH_METHOD = 0x1;

inline constexpr DISPID DISPID_VALUE = 0;

inline constexpr IID IID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

class Variant;

struct IUnknown {
    static constexpr IID kIid{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    // S_OK with an added reference in *out, or E_NOINTERFACE with *out null.
    virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
    static constexpr IID kIid{0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
    virtual HRESULT LockServer(bool lock) = 0;
};

// Late binding by name. Arguments are given in their declared order.
struct IDispatch : IUnknown {
    static constexpr IID kIid{0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    // The member's number; the name compares ignoring ASCII case.
    // DISP_E_UNKNOWNNAME when there is none.
    virtual HRESULT GetIDsOfNames(const std::u16string& name, DISPID* id) = 0;
    // result may be null when the caller wants none.
    virtual HRESULT Invoke(DISPID id, uint16_t flags, std::vector<Variant>& args, Variant* result) = 0;
};

struct ISupportErrorInfo : IUnknown {
    static constexpr IID kIid{0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID iid) = 0;
};

struct IConnectionPoint;

struct IConnectionPointContainer : IUnknown {
    static constexpr IID kIid{0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
    virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** out) = 0;
};

// One advised sink, as EnumConnections lists it (the sink holds a reference
// that the receiver releases).
struct ConnectData {
    IUnknown* sink;
    uint32_t cookie;
};

struct IConnectionPoint : IUnknown {
    static constexpr IID kIid{0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    virtual HRESULT Advise(IUnknown* sink, uint32_t* cookie) = 0;
    virtual HRESULT Unadvise(uint32_t cookie) = 0;
    virtual HRESULT EnumConnections(std::vector<ConnectData>* connections) = 0;
};

// The owner of one interface reference.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a new reference on p.
    explicit ComPtr(T* p) : mPtr(p)
    {
        if (mPtr) mPtr->AddRef();
    }
    ComPtr(const ComPtr& other) : ComPtr(other.mPtr) {}
    ComPtr(ComPtr&& other) noexcept : mPtr(std::exchange(other.mPtr, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept
    {
        std::swap(mPtr, other.mPtr);
        return *this;
    }
    ~ComPtr() { Reset(); }

    // Takes over a reference the caller owns.
    static ComPtr Adopt(T* p)
    {
        ComPtr result;
        result.mPtr = p;
        return result;
    }

    T* Get() const { return mPtr; }
    T* operator->() const { return mPtr; }
    explicit operator bool() const { return mPtr != nullptr; }
    // Gives up the reference without releasing it.
    [[nodiscard]] T* Detach() { return std::exchange(mPtr, nullptr); }
    void Reset()
    {
        if (T* p = std::exchange(mPtr, nullptr)) p->Release();
    }
    // The slot for an out-parameter; what the object held is released first.
    T** Put()
    {
        Reset();
        return &mPtr;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }

    // The object's interface U, or null.
    template <class U>
    ComPtr<U> As() const
    {
        ComPtr<U> result;
        if (mPtr) (void)mPtr->QueryInterface(U::kIid, result.PutVoid());
        return result;
    }

private:
    T* mPtr = nullptr;
};

// Answers QueryInterface for one interface an object implements.
template <class Interface, class Object>
HRESULT Offer(Object* self, void** out)
{
    Interface* p = self;
    p->AddRef();
    *out = p;
    return S_OK;
}

// AddRef and Release for an object made with new, for every interface it
// implements: the last Release deletes it. The count starts at one, the
// reference of whoever made it.
//
//     class Sink final : public com::ComObject<IAssistantProxy> { ... QueryInterface, the members ... };
template <class... Interfaces>
class ComObject : public Interfaces... {
public:
    ULONG AddRef() override { return mRefs.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override
    {
        const ULONG left = mRefs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

protected:
    ComObject() = default;
    ~ComObject() override = default;

private:
    std::atomic<ULONG> mRefs{1};
};

// A reference count starting at one, for objects made with new whose
// Release does more than delete them.
class RefCount {
public:
    ULONG Add() { return mCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    // The count after the drop; the caller deletes the object at 0.
    ULONG Drop() { return mCount.fetch_sub(1, std::memory_order_acq_rel) - 1; }

private:
    std::atomic<ULONG> mCount{1};
};

}  // namespace com
