// libFuzzer entry of the packet layer's fuzz target (built with VD_FUZZ).
#include <cstddef>
#include <cstdint>

#include "../packet_fuzz_target.h"
#include "support/fuzz_entry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzentry::Prepare([] { return PacketFuzzSeeds(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)FuzzPacketInput(data, size);
    return 0;
}
