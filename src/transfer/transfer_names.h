// Small helpers of the transfer engine's texts and file names, shared by its
// sources.
#pragma once

#include <string>
#include <string_view>

#include "runtime/text_encodings.h"

// The suffix a received file carries while it arrives.
inline const std::u16string kDownloadSuffix = u".download";

// Standard UTF-8 of a UTF-16 text, for logs, messages and the page (a
// character outside the BMP becomes one four-byte sequence, as the database
// and JSON want it). Names on the wire keep the peers' form (UTF16ToUTF8).
inline std::string UTF8Of(std::u16string_view text)
{
    std::string out;
    UTF16ToStandardUTF8(text, out);
    return out;
}

// At most `limit` bytes of UTF-8 text, never cutting a character in two.
inline std::string CutUTF8(std::string text, size_t limit)
{
    if (text.size() <= limit) return text;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

// Standard UTF-8 of a text, cut to at most `limit` bytes before a character
// that would not fit whole (for names shown in a log line).
inline std::string UTF8Of(std::u16string_view text, size_t limit)
{
    return CutUTF8(UTF8Of(text), limit);
}
