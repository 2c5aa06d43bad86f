/*
 * Serves a small COM class whose calls probe an object server: echoing text, firing events at
 * advised sinks, changing the outgoing limit and using up descriptors. A class object makes each
 * instance, and calls reach it through Invoke, where a member id picks the work; a client holding
 * a remote object gets a tear-off that turns the typed Echo back into such an Invoke. Advise puts
 * sinks in a table that the whole process shares, and firing walks that table. The descriptor
 * calls share one process-wide record and answer E_ACCESSDENIED until AllowHoldingDescriptors has
 * run. RecordingSink is the receiving end and keeps the events it is told.
 */
#include "platform/com/test_object.h"

#include "platform/win32/message_loop.h"
#include "platform/win32/sys_calls.h"
#include "support/kept_descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace comtest {
namespace {

// ---- the descriptors a server can be made to run out of

struct HeldDescriptors {
    bool allowed = false;
    std::vector<int> taken;
    // Set once the limit has been changed, whether it was lowered (how 0) or possibly raised (how
    // 1); it tells FreeDescriptors that limit holds a value to put back.
    bool limitLowered = false;
    rlimit limit{};
    int keptFloor = 0;
};

HeldDescriptors& Held()
{
    static HeldDescriptors held;
    return held;
}

com::HRESULT HoldDescriptors(int32_t how, int32_t& count)
{
    HeldDescriptors& held = Held();
    if (!held.allowed) return com::E_ACCESSDENIED;
    // A second hold is refused while numbers are still taken, since it would overwrite the saved
    // limit and floor with the changed ones and FreeDescriptors could no longer restore the
    // originals.
    if (!held.taken.empty() || (how != 0 && how != 1)) return com::E_INVALIDARG;
    // If the highest number in use is 10, top is 74. For how 0 the soft limit becomes 74, so 73 is
    // the last number open can give; for how 1 the limit is at least 138 and the kept numbers
    // begin at 74.
    const int top = HighestDescriptor() + 64;
    if (::getrlimit(RLIMIT_NOFILE, &held.limit) != 0) return com::E_FAIL;
    rlimit wanted = held.limit;
    // With kept numbers, the limit leaves some of them free above the floor.
    wanted.rlim_cur = how == 0 ? rlim_t(top) : std::max<rlim_t>(held.limit.rlim_cur, rlim_t(top) + 64);
    // The soft limit may not pass the hard one, so a process with too little room fails here,
    // before anything has been changed.
    if (wanted.rlim_cur > held.limit.rlim_max || ::setrlimit(RLIMIT_NOFILE, &wanted) != 0) return com::E_FAIL;
    held.limitLowered = true;
    // Read before KeepDescriptorsFrom moves the floor, because FreeDescriptors puts this value
    // back.
    held.keptFloor = plat::KeptDescriptorFloor();
    if (how == 1) plat::KeepDescriptorsFrom(top);
    for (;;) {
        // open hands out the lowest free number, so the loop fills the gaps from below. It ends
        // when open fails, as at the limit, or when a number reaches top, which means that nothing
        // below top is free any more.
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        if (fd >= top) {
            ::close(fd);
            break;
        }
        held.taken.push_back(fd);
    }
    count = static_cast<int32_t>(held.taken.size());
    return com::S_OK;
}

com::HRESULT FreeDescriptors()
{
    HeldDescriptors& held = Held();
    if (!held.allowed) return com::E_ACCESSDENIED;
    for (const int fd : held.taken)
        ::close(fd);
    // An empty list is what lets HoldDescriptors be called again.
    held.taken.clear();
    if (held.limitLowered) (void)::setrlimit(RLIMIT_NOFILE, &held.limit);
    held.limitLowered = false;
    plat::KeepDescriptorsFrom(held.keptFloor);
    return com::S_OK;
}

class TestObject;

// The typed view of a remote ITestObject.
class TestObjectTearOff final : public ITestObject, public com::TearOff {
public:
    // Keeps a plain pointer and no count of its own: AddRef, Release and QueryInterface all go to
    // the outer object, so the view and the object share one lifetime and one identity.
    explicit TestObjectTearOff(com::IDispatch* outer) : mOuter(outer) {}
    void* Interface() override { return static_cast<ITestObject*>(this); }
    com::HRESULT QueryInterface(com::REFIID iid, void** out) override { return mOuter->QueryInterface(iid, out); }
    com::ULONG AddRef() override { return mOuter->AddRef(); }
    com::ULONG Release() override { return mOuter->Release(); }
    com::HRESULT GetIDsOfNames(const std::u16string& name, com::DISPID* id) override
    {
        return mOuter->GetIDsOfNames(name, id);
    }
    com::HRESULT Invoke(com::DISPID id, uint16_t flags, std::vector<com::Variant>& args, com::Variant* result) override
    {
        return mOuter->Invoke(id, flags, args, result);
    }
    com::HRESULT Echo(const com::Bstr& text, com::Bstr* answer) override
    {
        com::Variant result;
        // The typed call travels as an Invoke of kEcho with one string. An answer that carries no
        // string, as after a failure, leaves an empty text in *answer, and hr tells the two apart.
        const com::HRESULT hr = com::InvokeMethod(mOuter, kEcho, {com::Variant::FromBstr(text)}, &result);
        if (answer) *answer = result.AsBstr() ? *result.AsBstr() : com::Bstr();
        return hr;
    }

private:
    com::IDispatch* mOuter;
};

class TestObject final : public com::ComObject<ITestObject, com::IConnectionPointContainer, com::IConnectionPoint> {
public:
    com::HRESULT QueryInterface(com::REFIID iid, void** out) override
    {
        if (!out) return com::E_POINTER;
        *out = nullptr;
        // IUnknown can be reached through several bases, so it is answered through the same one
        // each time: COM clients compare IUnknown pointers to tell whether two interfaces belong
        // to one object.
        if (iid == IUnknown::kIid || iid == IDispatch::kIid || iid == ITestObject::kIid)
            return com::Offer<ITestObject>(this, out);
        if (iid == IConnectionPointContainer::kIid) return com::Offer<IConnectionPointContainer>(this, out);
        if (iid == IConnectionPoint::kIid) return com::Offer<IConnectionPoint>(this, out);
        return com::E_NOINTERFACE;
    }
    com::HRESULT GetIDsOfNames(const std::u16string& name, com::DISPID* id) override
    {
        if (name == u"Echo") return *id = kEcho, com::S_OK;
        return com::DISP_E_UNKNOWNNAME;
    }
    // Dispatches by member id and ignores the flags. Members that take arguments check the count
    // before they look at a value, then the type, and answer DISP_E_TYPEMISMATCH for either;
    // result may be null when the caller wants no answer.
    com::HRESULT Invoke(com::DISPID id, uint16_t, std::vector<com::Variant>& args, com::Variant* result) override
    {
        switch (id) {
        case kEcho: {
            if (args.size() != 1 || !args[0].AsBstr()) return com::DISP_E_TYPEMISMATCH;
            if (result) *result = com::Variant::FromBstr(*args[0].AsBstr());
            return com::S_OK;
        }
        case kPid:
            if (result) *result = com::Variant::FromI4(static_cast<int32_t>(::getpid()));
            return com::S_OK;
        case kFire:
        case kFireLater: {
            if (args.size() != 2 || !args[0].AsI4() || !args[1].AsBstr()) return com::DISP_E_TYPEMISMATCH;
            std::string prefix;
            (void)args[1].AsBstr()->ToUtf8(prefix);
            const int32_t count = *args[0].AsI4();
            // Only the upper end is refused. A count of zero or below passes and sends nothing, as
            // the loop in FireAll does not run.
            if (count > kMostEvents) return com::E_INVALIDARG;
            // The task runs from this thread's loop after Invoke has returned, so it owns copies
            // of count and prefix, and it needs no object because FireAll is static. The call
            // itself reports only whether the task was posted, not how many events went.
            if (id == kFireLater) {
                auto loop = plat::MessageLoop::ForCurrentThread();
                return loop->Post([count, prefix] { (void)FireAll(count, prefix); }) ? com::S_OK : com::E_FAIL;
            }
            if (result) *result = com::Variant::FromI4(FireAll(count, prefix));
            return com::S_OK;
        }
        case kSinkCount:
            if (result) *result = com::Variant::FromI4(static_cast<int32_t>(Sinks().size()));
            return com::S_OK;
        case kSetLimit:
            if (args.size() != 1 || !args[0].AsI4()) return com::DISP_E_TYPEMISMATCH;
            com::SetOutgoingLimit(static_cast<size_t>(*args[0].AsI4()));
            return com::S_OK;
        case kHoldDescriptors: {
            if (args.size() != 1 || !args[0].AsI4()) return com::DISP_E_TYPEMISMATCH;
            // Starts at zero because HoldDescriptors sets it only on success; a refused hold thus
            // answers 0 beside its error.
            int32_t count = 0;
            const com::HRESULT hr = HoldDescriptors(*args[0].AsI4(), count);
            if (result) *result = com::Variant::FromI4(count);
            return hr;
        }
        case kFreeDescriptors:
            return FreeDescriptors();
        case kOwnsCookie: {
            if (args.size() != 1 || !args[0].AsI4()) return com::DISP_E_TYPEMISMATCH;
            auto it = Sinks().find(static_cast<uint32_t>(*args[0].AsI4()));
            // Compares the caller stored by Advise with the one making this call. An unknown
            // cookie answers 0, just like one advised over another connection.
            const bool owns = it != Sinks().end() && it->second.caller == com::CurrentCallerId();
            if (result) *result = com::Variant::FromI4(owns ? 1 : 0);
            return com::S_OK;
        }
        default:
            return com::DISP_E_MEMBERNOTFOUND;
        }
    }
    com::HRESULT Echo(const com::Bstr& text, com::Bstr* answer) override
    {
        *answer = text;
        return com::S_OK;
    }

    com::HRESULT FindConnectionPoint(com::REFIID iid, com::IConnectionPoint** out) override
    {
        if (!out) return com::E_POINTER;
        *out = nullptr;
        if (!(iid == ITestSink::kIid)) return com::CONNECT_E_NOCONNECTION;
        return com::Offer<com::IConnectionPoint>(this, reinterpret_cast<void**>(out));
    }
    com::HRESULT GetConnectionInterface(com::IID* iid) override
    {
        *iid = ITestSink::kIid;
        return com::S_OK;
    }
    com::HRESULT Advise(com::IUnknown* sink, uint32_t* cookie) override
    {
        com::ComPtr<com::IUnknown> typed;
        // The sink must offer ITestSink before it gets a cookie. The table's ComPtr then keeps the
        // sink referenced until Unadvise erases the entry.
        if (!sink || com::FAILED(sink->QueryInterface(ITestSink::kIid, typed.PutVoid())))
            return com::CONNECT_E_CANNOTCONNECT;
        *cookie = NextCookie()++;
        Sinks()[*cookie] = {typed, com::CurrentCallerId()};
        return com::S_OK;
    }
    com::HRESULT Unadvise(uint32_t cookie) override
    {
        return Sinks().erase(cookie) ? com::S_OK : com::CONNECT_E_NOCONNECTION;
    }
    com::HRESULT EnumConnections(std::vector<com::ConnectData>*) override { return com::E_NOTIMPL; }

private:
    struct Sink {
        com::ComPtr<com::IUnknown> object;
        uint64_t caller;
    };
    // Sends count events "prefix#i" to every sink, until an event that no
    // sink took (their connections were dropped); answers how many went.
    static int32_t FireAll(int32_t count, const std::string& prefix)
    {
        // Counts deliveries, not events: 3 events to 2 sinks that accept them all answer 6. With
        // no sink advised the first event is not taken, so even a large count ends after one round
        // with 0.
        int32_t sent = 0;
        for (int32_t i = 0; i < count; ++i) {
            bool taken = false;
            for (auto& [cookie, sink] : Sinks()) {
                // Built anew for each sink, since Invoke takes its arguments by non-const
                // reference and one sink's call could alter what the next is given.
                std::vector<com::Variant> event{
                    com::Variant::FromBstr(com::Bstr::FromUtf8(prefix + "#" + std::to_string(i)))};
                com::ComPtr<com::IDispatch> dispatch = sink.object.As<com::IDispatch>();
                if (dispatch && com::SUCCEEDED(dispatch->Invoke(kOnEvent, com::DISPATCH_METHOD, event, nullptr))) {
                    ++sent;
                    taken = true;
                }
            }
            if (!taken) break;
        }
        return sent;
    }
    // Shared by every object of the process, like a singleton's table.
    static std::map<uint32_t, Sink>& Sinks()
    {
        static std::map<uint32_t, Sink> sinks;
        return sinks;
    }
    // Cookies run 1, 2, 3 over the whole process and do not start again for a new object or
    // connection, so Sinks, ordered by cookie, is walked in the order of advising.
    static uint32_t& NextCookie()
    {
        static uint32_t next = 1;
        return next;
    }
};

}  // namespace

void RegisterTestInterfaces()
{
    // Ties each name to the id that TestObject::Invoke switches on; the object's own GetIDsOfNames
    // knows only Echo. The last entry makes the typed view for a remote object, while ITestSink
    // passes none because it adds no method to IDispatch.
    com::RegisterDispatchInterface({ITestObject::kIid,
                                    {{u"Echo", kEcho, false},
                                     {u"Pid", kPid, false},
                                     {u"Fire", kFire, false},
                                     {u"SinkCount", kSinkCount, false},
                                     {u"SetOutgoingLimit", kSetLimit, false},
                                     {u"OwnsCookie", kOwnsCookie, false},
                                     {u"FireLater", kFireLater, false},
                                     {u"HoldDescriptors", kHoldDescriptors, false},
                                     {u"FreeDescriptors", kFreeDescriptors, false}},
                                    [](com::IDispatch* outer) -> std::unique_ptr<com::TearOff> {
                                        return std::make_unique<TestObjectTearOff>(outer);
                                    }});
    com::RegisterDispatchInterface({ITestSink::kIid, {{u"OnEvent", kOnEvent, true}}, nullptr});
}

void AllowHoldingDescriptors()
{
    Held().allowed = true;
}

com::ComPtr<com::IClassFactory> NewTestClassFactory()
{
    return com::NewClassFactory([](com::REFIID iid, void** out) {
        auto* object = new TestObject;
        const com::HRESULT hr = object->QueryInterface(iid, out);
        // Gives up the reference held since creation. After a successful QueryInterface the
        // caller's reference keeps the object alive; after a failed one the object ends here.
        object->Release();
        return hr;
    });
}

com::HRESULT RecordingSink::QueryInterface(com::REFIID iid, void** out)
{
    if (!out) return com::E_POINTER;
    *out = nullptr;
    if (iid == IUnknown::kIid || iid == IDispatch::kIid || iid == ITestSink::kIid)
        return com::Offer<ITestSink>(this, out);
    return com::E_NOINTERFACE;
}

com::HRESULT RecordingSink::GetIDsOfNames(const std::u16string& name, com::DISPID* id)
{
    if (name == u"OnEvent") return *id = kOnEvent, com::S_OK;
    return com::DISP_E_UNKNOWNNAME;
}

com::HRESULT RecordingSink::Invoke(com::DISPID id, uint16_t, std::vector<com::Variant>& args, com::Variant*)
{
    // Any id but kOnEvent, and any argument list but a single string, is answered with
    // DISP_E_MEMBERNOTFOUND and records nothing.
    if (id != kOnEvent || args.size() != 1 || !args[0].AsBstr()) return com::DISP_E_MEMBERNOTFOUND;
    std::string text;
    (void)args[0].AsBstr()->ToUtf8(text);
    events.push_back(text);
    return com::S_OK;
}

}  // namespace comtest
