// Hex text to bytes for the golden vectors of the session and transfer
// tests, and the payloads and received frames they compare and read.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "session/packet_frame.h"

// Every pair of hex digits is one byte; blanks, '|' and line ends are ignored.
inline std::vector<uint8_t> HexBytes(std::string_view text)
{
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::vector<uint8_t> Zeros(size_t n)
{
    return std::vector<uint8_t>(n, 0);
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline std::vector<uint8_t> TextBytes(std::string_view text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// n bytes of a pattern that differs with the seed.
inline std::vector<uint8_t> PatternBytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// The payload allowance of a built packet.
inline std::vector<uint8_t> PayloadBytes(const Packet& packet)
{
    const uint8_t* frame = packet.data();
    const uint8_t* data = GetPacketData(frame);
    return std::vector<uint8_t>(data, data + GetPacketPayloadSize(frame));
}

// A received frame (head in host order) carrying `payload` with the format
// version; `dataBlockSize` 512 gives the form without the 32-bit length.
inline std::vector<uint8_t> ReceivedFrameOf(uint16_t packetClass, uint16_t type, uint16_t formatVersion,
                                            const std::vector<uint8_t>& payload, int32_t dataBlockSize = 8192)
{
    Packet packet = NewFrame(1, packetClass, type, static_cast<int32_t>(payload.size()), dataBlockSize);
    SetPacketVersion(packet.data(), formatVersion);
    std::memset(GetPacketData(packet.data()), 0, packet.size() - GetPacketDataOffset(packet.data()));
    if (!payload.empty()) std::memcpy(GetPacketData(packet.data()), payload.data(), payload.size());
    return std::vector<uint8_t>(packet.data(), packet.data() + packet.size());
}
