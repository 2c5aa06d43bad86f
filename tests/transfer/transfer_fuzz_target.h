// The fuzz target of the file-transfer payload readers: the input's first
// two bytes choose the packet's format version and the common version (49 to
// 56); the rest is the payload of a received class-1 frame, which every
// reader takes, whole and cut short. No reader may crash, leak, read outside
// the frame or hand out a view that reaches beyond it, whatever the bytes.
//
// The mutation loop test runs it over mutated golden inputs in every build;
// fuzz/transfer_fuzzer.cpp runs it under libFuzzer (VD_FUZZ).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The readers, one bit each in what FuzzTransferInput answers.
enum TransferReader : uint32_t {
    kReadsRequestSend = 1u << 0,
    kReadsAckSend = 1u << 1,
    kReadsAbortSend = 1u << 2,
    kReadsAbortReceive = 1u << 3,
    kReadsNewFile = 1u << 4,
    kReadsNewBlock = 1u << 5,
    kReadsFileNumber = 1u << 6,
    kReadsReceivedFileAck = 1u << 7,
    kReadsOutputConfig = 1u << 8,
    kReadsTextPiece = 1u << 9,
};

// The readers that took the whole frame (TransferReader bits); aborts when a
// reader took it and what it read does not hold together.
uint32_t FuzzTransferInput(const uint8_t* data, size_t size);

// The received frame an input stands for (empty when the input is too short
// or too long to stand for one), and the common version it chooses.
std::vector<uint8_t> TransferFuzzFrame(const uint8_t* data, size_t size, int16_t& version);

// Inputs to start from: every layout's payload in the forms of several
// versions, with their two choice bytes in front, with the packet type it is
// sent as and the reader that takes it.
struct TransferFuzzSeed {
    std::vector<uint8_t> input;
    uint16_t type;
    TransferReader reader;
};
std::vector<TransferFuzzSeed> TransferFuzzSeeds();
