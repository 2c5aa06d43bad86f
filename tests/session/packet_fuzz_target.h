// The fuzz target of the packet layer: one input goes through a fresh
// receiving packet handler as a byte stream (optionally in split reads) and,
// read as one received frame, through every payload reader. It must never
// crash, leak or read outside its buffers, whatever the bytes.
//
// The mutation loop test runs it over mutated golden inputs in every build
// and checks its outcome; fuzz/packet_fuzzer.cpp runs it under libFuzzer
// (VD_FUZZ).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// What the receiving handler did with one input.
struct FuzzOutcome {
    int steps = 0;         // receive steps run
    int stalledSteps = 0;  // steps that found bytes waiting in the transport and
                           // neither read any, nor delivered a frame, nor ended
    size_t delivered = 0;  // frames routed
    bool ended = false;    // a step failed: the connection ends
    size_t leftInTransport = 0;
};

FuzzOutcome FuzzPacketInput(const uint8_t* data, size_t size);

// Wire-form inputs to start from: single frames of every session payload and
// a stream of the first packets of a connection.
std::vector<std::vector<uint8_t>> PacketFuzzSeeds();
