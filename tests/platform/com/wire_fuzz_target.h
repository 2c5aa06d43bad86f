// The fuzz target of the object server's wire frames: what another local
// program sends to a server connection. One input is a byte stream: the
// decoder reads it frame by frame (a complete frame encodes back to exactly
// its bytes; every cut of it asks for more), and a server connection of the
// test class (platform/com/test_object.h) reads it from a socket, in pieces,
// serves what it decodes (CreateInstance, QueryInterface, Invoke, connection
// points, Advise with the peer's objects, Release) and answers, until the
// stream ends.
//
// Input: byte 0 chooses the pieces the stream is written in (its low six
// bits times 16 bytes; 0: all at once); the rest is the stream.
//
// Checks, each an abort with what it found: the decoder's (above); the
// server ends the connection once the stream has ended, or earlier for a
// bad frame (a server that neither reads nor writes for the hang limit of
// support/hang_limit.h has stopped: however slowly it serves, it is waited
// for); everything the server wrote is whole
// frames, answers only to calls the stream made and one-way frames of the
// methods a server sends (Invoke of a sink, Release of a peer's object); the
// server never calls. It must never crash, leak or read outside its
// buffers, whatever the bytes.
//
// The calling thread has called CoInitializeEx (the target serves on its
// message loop) and registered the test interfaces; the mutation loop test
// does it in its fixture, fuzz/wire_fuzzer.cpp at its first input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct WireFuzzOutcome {
    size_t frames = 0;         // complete frames the decoder read from the stream
    size_t answers = 0;        // replies the server wrote
    size_t events = 0;         // one-way frames the server wrote
    bool refusedFrame = false;  // the decoder found a bad frame in the stream
};

WireFuzzOutcome FuzzWireInput(const uint8_t* data, size_t size);

// Inputs to start from: streams that make objects, ask for interfaces, call
// every member, advise and unadvise sinks, release references, and frames
// the server refuses.
std::vector<std::vector<uint8_t>> WireFuzzSeeds();
