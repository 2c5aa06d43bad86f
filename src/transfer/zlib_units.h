// zlib for the transfer pipelines: each unit of a file is one whole zlib
// stream of its own, exactly as compress2 and uncompress make and read it,
// but the stream's state (its window and tables, a quarter of a megabyte)
// is set up once per thread and reset between units instead of being
// allocated, cleared and freed for every unit.
//
// Threads: an object belongs to the one thread that uses it.
#pragma once

#include <zlib.h>

#include <cstdint>

class UnitDeflater {
public:
    explicit UnitDeflater(int level) : mLevel(level) {}
    ~UnitDeflater();
    UnitDeflater(const UnitDeflater&) = delete;
    UnitDeflater& operator=(const UnitDeflater&) = delete;

    // As compress2: Z_OK with `outLength` set to the stream's length;
    // Z_BUF_ERROR when it does not fit in `outLength` bytes.
    [[nodiscard]] int Compress(uint8_t* out, uLongf& outLength, const uint8_t* in, uLong inLength);

private:
    int mLevel;
    z_stream mStream{};
    bool mReady = false;
};

class UnitInflater {
public:
    UnitInflater() = default;
    ~UnitInflater();
    UnitInflater(const UnitInflater&) = delete;
    UnitInflater& operator=(const UnitInflater&) = delete;

    // As uncompress: Z_OK with `outLength` set to the bytes produced;
    // Z_BUF_ERROR when they do not fit in `outLength` bytes (nothing is
    // written past them); Z_DATA_ERROR for a damaged or cut stream.
    [[nodiscard]] int Uncompress(uint8_t* out, uLongf& outLength, const uint8_t* in, uLong inLength);

private:
    z_stream mStream{};
    bool mReady = false;
};
