// A test class for the object server: a dual interface, a connection point
// for a one-way sink interface, and the class object that serves it; used
// in-process by the tests and out of process by vd_com_test_server.
#pragma once

#include "platform/com/com_base.h"
#include "platform/com/com_runtime.h"
#include "platform/com/com_values.h"

#include <string>
#include <vector>

namespace comtest {

inline constexpr com::CLSID CLSID_TestObject{0x5A1C0E11, 0x6E0F, 0x4D47, {0x9B, 0x8E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};

// ITestObject: Echo(text) -> text (1); Pid() -> process id (2);
// Fire(count, text) -> notifications sent (3): count one-way OnEvent calls
// "text#i" to every advised sink, ending early at an event that no sink
// took (their connections were dropped; a count above kMostEvents is
// refused with E_INVALIDARG); SinkCount() -> advised sinks (4);
// SetOutgoingLimit(bytes) (5); OwnsCookie(cookie) -> 1 when the calling
// connection advised it (6); FireLater(count, text) (7): Fire once the call
// has been answered, from the server's loop; HoldDescriptors(how) (8) ->
// descriptors taken: every free number of the process below its open-files
// limit, lowered first to 64 above the highest in use (how 0), or below the
// numbers kept for UDT, set to begin 64 above the highest in use (how 1);
// FreeDescriptors() (9): gives them back, the limit and the kept numbers as
// they were. 8 and 9 answer E_ACCESSDENIED in a process that did not allow
// them (AllowHoldingDescriptors): a test or fuzz target that serves the
// class in its own process keeps its descriptors.
struct ITestObject : com::IDispatch {
    static constexpr com::IID kIid{0x5A1C0E12, 0x6E0F, 0x4D47, {0x9B, 0x8E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
    virtual com::HRESULT Echo(const com::Bstr& text, com::Bstr* answer) = 0;
};

// ITestSink: OnEvent(text) (10), one-way.
struct ITestSink : com::IDispatch {
    static constexpr com::IID kIid{0x5A1C0E13, 0x6E0F, 0x4D47, {0x9B, 0x8E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
};

inline constexpr int32_t kMostEvents = 100'000;

enum : com::DISPID {
    kEcho = 1,
    kPid = 2,
    kFire = 3,
    kSinkCount = 4,
    kSetLimit = 5,
    kOwnsCookie = 6,
    kFireLater = 7,
    kHoldDescriptors = 8,
    kFreeDescriptors = 9,
    kOnEvent = 10
};

// Names both interfaces in the dispatch table (idempotent).
void RegisterTestInterfaces();

// Lets the objects of this process take its descriptors (kHoldDescriptors):
// vd_com_test_server only.
void AllowHoldingDescriptors();

// The class object of CLSID_TestObject: every CreateInstance makes a new
// object.
com::ComPtr<com::IClassFactory> NewTestClassFactory();

// A sink that records what it is told, on the thread that pumps its loop.
class RecordingSink final : public com::ComObject<ITestSink> {
public:
    RecordingSink() = default;
    com::HRESULT QueryInterface(com::REFIID iid, void** out) override;
    com::HRESULT GetIDsOfNames(const std::u16string& name, com::DISPID* id) override;
    com::HRESULT Invoke(com::DISPID id, uint16_t flags, std::vector<com::Variant>& args, com::Variant* result) override;

    std::vector<std::string> events;
};

}  // namespace comtest
