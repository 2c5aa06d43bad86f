// The fuzz target of the file-transfer engine's packet sequences. The payload
// target (transfer_fuzz_target.h) reads one payload at a time; this one
// drives a whole started transfer unit, receiving and sending, with a
// sequence of packets from the peer in any order: file lists (in one packet
// or several), verdicts and decisions, NewFile in the layout of every format
// version, blocks plain and compressed (below 54 also in the first form
// without a trailer), OpenResFork, KillFile, output configurations, job
// tickets and metadata, SendFinal, acknowledgements and aborts, at a common
// version from 49 to 56, with pauses in which the unit's idle step and
// threads run; any of those packets damaged; and what stands in the receive
// folder before a file arrives (a file or a link at its name or its arrival
// name, a folder, a partial file the unit offers to resume, which a NewFile
// may take up).
//
// Input: byte 0 chooses the common version (49 + b % 8), byte 1 how many of
// the queued files the unit offers (b % 3); then steps, each an opcode byte
// and the step's argument bytes. The opcode's low five bits choose the step
// (modulo the count of steps); bit 5: the step's NewBlocks carry format
// version 0 (below 54: the first form, no trailer); bit 6: the step's
// packets are damaged, by edits that follow the step's arguments (flipped
// bits, big-endian edge values, the payload cut or lengthened); bit 7: the
// sender's user number follows, else user 1. An input that ends early reads
// zeros. TransferSequenceWriter spells inputs for the seeds and the tests.
//
// Checks: after every step nothing exists outside the receive folder (the
// folders above it hold only what the place made); once the sequence is over
// the unit is shut down and every one of its threads has ended. The target
// answers what it saw; the libFuzzer entry aborts on a failed check. A run
// that does not end (threads that wait for each other for ever) is bounded
// by the target itself: past its bound (transfertest::ThreadEndBound) the
// threads that did not end are named with the input, and the process aborts.
//
// The place (a database with the peer's contact, the folders, the queued
// files) is made once by the caller, on a thread that has joined the
// cooperative threads and holds the baton: the mutation loop test in its
// fixture, the libFuzzer entry at its first input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

struct SequenceFuzzPlace {
    std::string root;             // the receive folder is three levels below it
    std::string receiveFolder;
    uint32_t contact = 0;         // the peer: may send files here ('R')
    std::vector<uint32_t> queued; // file records the unit may offer
    std::vector<std::string> aroundRoot;  // the names beside `root`, when it was made
    // The size and time of change of each offered file, when it was made.
    std::vector<std::pair<uintmax_t, std::filesystem::file_time_type>> offeredStamps;
};

// Makes the contact, the folders below `root` (which must not exist yet; its
// parent must) and two queued files. The database must be open.
SequenceFuzzPlace PrepareSequenceFuzz(const std::string& root);

struct SequenceOutcome {
    int steps = 0;
    int packetsIn = 0;         // packets delivered to the unit
    std::string escaped;       // what was found outside the receive folder; empty when nothing
    bool threadsEnded = false;
    bool fileAcknowledged = false;  // the unit acknowledged a received file
    bool fileSent = false;          // the unit sent a NewFile
    bool receiveAborted = false;    // the unit sent AbortReceive
    int receiveAborts = 0;          // how many
    bool resumeOffered = false;     // the unit offered to resume a partial file
};

// How the unit's threads get their time between the steps.
enum class SequencePace {
    // As the fuzzer runs an input: a yield after each step, the pauses the
    // input asks for (rounds of idle steps and yields), the receive threads
    // settled before the end. Packets meet the threads' work wherever it has
    // got to, so what the unit sent depends on the machine's speed too.
    Racing,
    // After each step and before the end the unit settles: its idle steps
    // run, its threads running between them, until none of its threads has
    // work in hand (transfertest::ThreadsAtWork) and an idle step changes
    // neither its phase nor what it sent. What the unit does is then the
    // input's doing alone, on any machine.
    Settled,
};

SequenceOutcome FuzzTransferSequence(const SequenceFuzzPlace& place, const uint8_t* data, size_t size,
                                     SequencePace pace = SequencePace::Racing);

// An input in hexadecimal, as the reports show it.
std::string SequenceInputText(const uint8_t* data, size_t size);

// The steps, in opcode order.
enum SequenceStep : uint8_t {
    kStepList,        // RequestSend: count, sequence, last (0x40: one entry per packet); per entry name, path,
                      // id, lengths, forward-to
    kStepNewFile,     // id, number, data and resource length, resume (or the offered one), format version
    kStepPlainBlock,  // length (u16), pattern, CRC mode
    kStepCompressed,  // length (u16), pattern, parts, damage, CRC mode
    kStepRawBlock,    // compression code, length, bytes from the input
    kStepResFork,     // file number
    kStepKillFile,    // file number
    kStepSideData,    // OutputConfig, JobTicket or MetaData: which, total (u16), offset (u16), length
    kStepSendFinal,
    kStepVerdicts,    // AckSend entries for the offered files: verdict (u16) and resume offset each; flags
                      // (an unknown file, the sequence, last, replace, one entry per packet)
    kStepDecision,    // accept, code, compressors, shortfall, sequence
    kStepFileAck,     // ReceivedFileACK: which file, CRC mode
    kStepAbortSend,   // sequence
    kStepAbortReceive,  // sequence, reason
    kStepFinalAck,    // SendFinalACK
    kStepPause,       // rounds of idle steps and yields
    kStepPlant,       // kind (a file or a link at the name or the arrival name, a folder, a partial file),
                      // name, path, length; for a partial file, the file id, data and resource length
                      // its mark says it was begun from
    kStepCount
};
// Opcode bits above the step (TransferSequenceWriter::Step's `flags`).
inline constexpr uint8_t kSequenceFirstForm = 0x20;
inline constexpr uint8_t kSequenceDamage = 0x40;

// Spells an input.
class TransferSequenceWriter {
public:
    TransferSequenceWriter(int16_t version, uint8_t offered) : mBytes{static_cast<uint8_t>(version - 49), offered} {}
    TransferSequenceWriter& Step(SequenceStep step, std::initializer_list<uint8_t> arguments = {}, uint8_t flags = 0)
    {
        mBytes.push_back(static_cast<uint8_t>(step | flags));
        mBytes.insert(mBytes.end(), arguments);
        return *this;
    }
    TransferSequenceWriter& Step(SequenceStep step, const std::vector<uint8_t>& arguments)
    {
        mBytes.push_back(step);
        mBytes.insert(mBytes.end(), arguments.begin(), arguments.end());
        return *this;
    }
    const std::vector<uint8_t>& Bytes() const { return mBytes; }

private:
    std::vector<uint8_t> mBytes;
};

// Inputs to start from: whole receives (plain, compressed, with a resource
// fork and side data, killed, aborted), whole sends, both at once, names that
// try to leave the folder, at several versions.
std::vector<std::vector<uint8_t>> TransferSequenceSeeds();
