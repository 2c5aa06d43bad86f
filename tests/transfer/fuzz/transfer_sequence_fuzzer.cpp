// libFuzzer entry of the transfer engine's packet-sequence fuzz target
// (VD_FUZZ): the first input makes the place (a database in a temporary
// folder, the peer's contact, the queued files); a failed check aborts with
// what it found. The folder is left behind when the run ends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../transfer_sequence_fuzz_target.h"
#include "runtime/cooperative_thread.h"
#include "support/engine_database.h"
#include "transfer/transfer_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const SequenceFuzzPlace place = [] {
        bool opened = false;
        const std::string folder = testdb::OpenEngineDatabase("/tmp/vd-sequence-fuzz-XXXXXX", opened);
        if (!opened || !CooperativeThread::Initialize()) std::abort();
        RegisterTransferTexts();
        return PrepareSequenceFuzz(folder + "/sequence");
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
