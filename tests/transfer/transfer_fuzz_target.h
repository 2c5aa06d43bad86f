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

void FuzzTransferInput(const uint8_t* data, size_t size);

// Inputs to start from: every layout's payload in the forms of several
// versions, with their two choice bytes in front.
std::vector<std::vector<uint8_t>> TransferFuzzSeeds();
