/*
 * Builds the two option records and keeps the engine's dependent sizes in step with its segment
 * settings. The constructor and both segment setters end in ComputeDerivedSizes, so the derived
 * fields match their inputs after each of them. The peer address list is replaced as a whole and
 * searched linearly.
 */
#include "runtime/runtime_options.h"

#include <algorithm>

#include "runtime/resource_strings.h"

namespace {

// The system version the engine sizes its sockets for. Every system this
// program runs on tunes its socket buffers itself, as Windows does from
// version 6 on, so the engine leaves the system's sizes alone.
constexpr uint32_t kSystemMajorVersion = 6;

}  // namespace

tPrf_EngineRuntimeConfigOptions::tPrf_EngineRuntimeConfigOptions()
    : mLocalProductName(GetModuleStdString(5, 1))  // string 5001
{
    // With system version 6 this stores 0, not the default passed in.
    SetSocketBufferSize(kDefaultSocketBufferSize);
    // The derived sizes start at 0 in the class and get their first real values here.
    ComputeDerivedSizes();
}

tPrf_EngineRuntimeConfigOptions::~tPrf_EngineRuntimeConfigOptions() = default;

tPrf_EngineRuntimeConfigOptions& tPrf_EngineRuntimeConfigOptions::Instance()
{
    // Built on the first call; the language makes concurrent first calls wait for that one
    // construction.
    static tPrf_EngineRuntimeConfigOptions instance;
    return instance;
}

std::unique_ptr<tPrf_EngineRuntimeConfigOptions> tPrf_EngineRuntimeConfigOptions::Create()
{
    return std::make_unique<tPrf_EngineRuntimeConfigOptions>();
}

void tPrf_EngineRuntimeConfigOptions::ComputeDerivedSizes()
{
    // Unsigned 32-bit arithmetic throughout, as the sizes are used.
    mMaxPacketDataSize = mSegmentsPerPacket * mSegmentSize - 64u;
    // The defaults, 89 segments of 1460 bytes, give 129876 bytes of packet data, and so 519504
    // here. The sizes below build on one another, so their order matters.
    mMaxIncomingPacketSize = 4u * mMaxPacketDataSize;
    mPacketReceiveBufferSize = 8u * mMaxPacketDataSize;
    mBlockBufferSize = 2u * mMaxPacketDataSize;
    // Adds a fifth to the block buffer and rounds down to a multiple of 4096: 259752 + 51950 =
    // 311702 becomes 311296. The 20 default buffers then make a pool of 6225920 bytes.
    mIOBufferSize = (mBlockBufferSize / 5u + mBlockBufferSize) & ~uint32_t{0xFFF};
    mIOPoolSize = (mOutputBufferCount + mInputBufferCount) * mIOBufferSize;
}

void tPrf_EngineRuntimeConfigOptions::SetSegmentSize(uint32_t value)
{
    mSegmentSize = value;
    ComputeDerivedSizes();
}

void tPrf_EngineRuntimeConfigOptions::SetSegmentsPerPacket(uint32_t value)
{
    mSegmentsPerPacket = value;
    ComputeDerivedSizes();
}

uint32_t tPrf_EngineRuntimeConfigOptions::SocketBufferSizeFor(uint32_t value, uint32_t majorVersion)
{
    return majorVersion > 5 ? 0u : value;
}

void tPrf_EngineRuntimeConfigOptions::SetSocketBufferSize(uint32_t value)
{
    mSocketBufferSize = SocketBufferSizeFor(value, kSystemMajorVersion);
}

void tPrf_EngineRuntimeConfigOptions::SetAddressList(const std::string& commaSeparated)
{
    if (commaSeparated.empty()) return;
    // Also drops the "undefined" entry that a new record starts with.
    mAddressList.clear();
    size_t start = 0;
    for (;;) {
        const size_t comma = commaSeparated.find(',', start);
        std::string piece =
            commaSeparated.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Only leading blanks go: "a, b ,c" gives "a", "b " and "c". A blank piece, or the one
        // after a final comma, is stored as an empty entry.
        piece.erase(0, piece.find_first_not_of(" \t"));
        mAddressList.push_back(std::move(piece));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

std::string tPrf_EngineRuntimeConfigOptions::GetAddress(size_t index) const
{
    return index < mAddressList.size() ? mAddressList[index] : std::string();
}

bool tPrf_EngineRuntimeConfigOptions::IsInAddressList(const std::string& address) const
{
    return std::find(mAddressList.begin(), mAddressList.end(), address) != mAddressList.end();
}

tPrf_RuntimeConfigOptions::~tPrf_RuntimeConfigOptions() = default;

tPrf_RuntimeConfigOptions& tPrf_RuntimeConfigOptions::Instance()
{
    static tPrf_RuntimeConfigOptions instance;
    return instance;
}

std::unique_ptr<tPrf_RuntimeConfigOptions> tPrf_RuntimeConfigOptions::Create()
{
    return std::make_unique<tPrf_RuntimeConfigOptions>();
}
