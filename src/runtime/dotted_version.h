// Version numbers of the form a.b.c.d (schema versions, query-file versions,
// the database engine's version), compared part by part.
#pragma once

#include <array>
#include <cstdint>
#include <string>

class DottedVersion {
public:
    DottedVersion() = default;
    explicit DottedVersion(const std::string& text);
    explicit DottedVersion(const char* text);

    DottedVersion(const DottedVersion&) = default;
    DottedVersion& operator=(const DottedVersion&) = default;

    // Part by part, first to fourth, as unsigned numbers; the texts are not
    // compared.
    bool operator<(const DottedVersion& other) const;
    bool operator==(const DottedVersion& other) const;
    bool operator!=(const DottedVersion& other) const { return !(*this == other); }

    uint16_t GetMajor() const { return mParts[0]; }
    uint16_t GetMinor() const { return mParts[1]; }
    // Part 0 to 3; 0 for any other index.
    uint16_t GetPart(int index) const;

    // The text the version was built from, unchanged.
    const char* c_str() const { return mText.c_str(); }

private:
    void Parse();

    std::string mText;
    std::array<uint16_t, 4> mParts{};
};
