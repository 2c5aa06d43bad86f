// libFuzzer entry of the web client's request fuzz target (VD_FUZZ).
#include <cstddef>
#include <cstdint>

#include "../request_fuzz_target.h"
#include "support/fuzz_entry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzentry::Prepare([] { return RequestFuzzSeeds(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)FuzzWebClientRequests(data, size);
    return 0;
}
