#include "runtime/dotted_version.h"

#include <cctype>
#include <string_view>

namespace {

// A cursor over the version text with the states of an input stream: reading
// past the end or a number that does not read puts it in the failed state, and
// a failed cursor reads nothing more.
class VersionReader {
public:
    explicit VersionReader(std::string_view text) : mText(text) {}

    bool Good() const { return !mFailed && mPos < mText.size(); }

    // One part: one character that is not a digit is skipped first (whatever
    // it is), then an unsigned 16-bit decimal number after optional white
    // space. Answers 0 when the number cannot be read.
    uint16_t ReadPart()
    {
        if (mFailed) return 0;
        if (!NextIsDigit() && !SkipOne()) return 0;
        if (!Good()) return 0;
        return ReadNumber();
    }

private:
    bool NextIsDigit() const { return mPos < mText.size() && std::isdigit(static_cast<unsigned char>(mText[mPos])); }

    bool SkipOne()
    {
        if (mPos >= mText.size()) {
            mFailed = true;
            return false;
        }
        ++mPos;
        return true;
    }

    uint16_t ReadNumber()
    {
        while (mPos < mText.size() && std::isspace(static_cast<unsigned char>(mText[mPos])))
            ++mPos;
        if (!NextIsDigit()) {
            mFailed = true;
            return 0;
        }
        uint32_t value = 0;
        while (NextIsDigit()) {
            value = value * 10 + static_cast<uint32_t>(mText[mPos++] - '0');
            if (value > 0xFFFF) {
                mFailed = true;
                return 0;
            }
        }
        return static_cast<uint16_t>(value);
    }

    std::string_view mText;
    size_t mPos = 0;
    bool mFailed = false;
};

}  // namespace

DottedVersion::DottedVersion(const std::string& text) : mText(text)
{
    Parse();
}

DottedVersion::DottedVersion(const char* text) : mText(text ? text : "")
{
    Parse();
}

// Called once, from a constructor: the parts start at 0.
void DottedVersion::Parse()
{
    if (mText.empty()) return;
    VersionReader reader(mText);
    for (auto& part : mParts)
        part = reader.ReadPart();
}

bool DottedVersion::operator<(const DottedVersion& other) const
{
    return mParts < other.mParts;
}

bool DottedVersion::operator==(const DottedVersion& other) const
{
    return mParts == other.mParts;
}

uint16_t DottedVersion::GetPart(int index) const
{
    return index >= 0 && index < static_cast<int>(mParts.size()) ? mParts[static_cast<size_t>(index)] : 0;
}
