// The fuzz target of the packet layer: one input goes through a fresh
// receiving packet handler as a byte stream (optionally in split reads) and,
// read as one received frame, through every payload reader. It must never
// crash, leak or read outside its buffers, whatever the bytes.
//
// The mutation loop test runs it over mutated golden inputs in every build;
// fuzz/packet_fuzzer.cpp runs it under libFuzzer (VD_FUZZ).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

void FuzzPacketInput(const uint8_t* data, size_t size);

// Wire-form inputs to start from: single frames of every session payload and
// a stream of the first packets of a connection.
std::vector<std::vector<uint8_t>> PacketFuzzSeeds();
