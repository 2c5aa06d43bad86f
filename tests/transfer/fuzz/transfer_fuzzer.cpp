// libFuzzer entry of the transfer payload readers' fuzz target (VD_FUZZ).
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "../transfer_fuzz_target.h"
#include "support/fuzz_entry.h"

// Gives the input bytes of the target's seeds to fuzzentry::Prepare at start-up, before libFuzzer
// runs the target on input after input.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzentry::Prepare([] {
        std::vector<std::vector<uint8_t>> inputs;
        for (TransferFuzzSeed& seed : TransferFuzzSeeds())
            inputs.push_back(std::move(seed.input));
        return inputs;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)FuzzTransferInput(data, size);
    // The target's result is dropped; 0 lets libFuzzer keep the input in its corpus.
    return 0;
}
