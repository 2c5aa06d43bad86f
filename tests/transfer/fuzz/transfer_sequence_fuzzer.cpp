// libFuzzer entry of the transfer engine's packet-sequence fuzz target
// (VD_FUZZ): the first input makes the place (a database in a temporary
// folder, the peer's contact, the queued files); a failed check aborts with
// what it found. The folder goes when the run ends (a run that aborts leaves
// it, for a look at what the input left there).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "../transfer_sequence_fuzz_target.h"
#include "runtime/cooperative_thread.h"
#include "support/engine_database.h"
#include "support/fuzz_entry.h"
#include "transfer/transfer_engine.h"

namespace {

std::string& PlaceFolder()
{
    static std::string folder;
    return folder;
}

// The database stays open to the end; its files go with the folder.
void RemovePlace()
{
    std::error_code ignored;
    std::filesystem::remove_all(PlaceFolder(), ignored);
}

}  // namespace

// The target's own bound on a sequence whose threads do not end (it names
// them) comes before libFuzzer's time-out of an input: half of -timeout,
// unless VD_THREAD_END_BOUND_S says otherwise.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzzentry::Prepare([] { return TransferSequenceSeeds(); });
    for (int i = 1; i < *argc; ++i) {
        const std::string argument = (*argv)[i];
        if (argument.rfind("-timeout=", 0) != 0) continue;
        const long seconds = std::atol(argument.c_str() + 9) / 2;
        if (seconds > 0) (void)::setenv("VD_THREAD_END_BOUND_S", std::to_string(seconds).c_str(), 0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const SequenceFuzzPlace place = [] {
        bool opened = false;
        PlaceFolder() = testdb::OpenEngineDatabase("/tmp/vd-sequence-fuzz-XXXXXX", opened);
        if (!opened || !CooperativeThread::Initialize()) std::abort();
        std::atexit(&RemovePlace);
        RegisterTransferTexts();
        return PrepareSequenceFuzz(PlaceFolder() + "/sequence");
    }();
    const SequenceOutcome outcome = FuzzTransferSequence(place, data, size);
    if (!outcome.escaped.empty()) {
        std::fprintf(stderr, "outside the receive folder: %s\n", outcome.escaped.c_str());
        std::abort();
    }
    if (!outcome.threadsEnded) {
        std::fprintf(stderr, "the transfer unit's threads did not end\n");
        std::abort();
    }
    return 0;
}
