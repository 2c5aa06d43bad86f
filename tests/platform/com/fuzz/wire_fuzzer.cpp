// libFuzzer entry of the object server's wire frame target (VD_FUZZ): the
// first input joins the object server (its message loop serves the frames)
// and names the test class's interfaces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/com/com_runtime.h"
#include "platform/com/test_object.h"
#include "platform/com/wire_fuzz_target.h"
#include "support/fuzz_entry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzentry::Prepare([] { return WireFuzzSeeds(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        comtest::RegisterTestInterfaces();
        return com::SUCCEEDED(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED));
    }();
    if (!ready) std::abort();
    (void)FuzzWireInput(data, size);
    return 0;
}
