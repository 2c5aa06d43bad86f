// libFuzzer entry of the transfer payload readers' fuzz target (VD_FUZZ).
#include <cstddef>
#include <cstdint>

#include "../transfer_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)FuzzTransferInput(data, size);
    return 0;
}
