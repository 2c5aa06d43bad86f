// Small helpers of the transfer engine's texts and file names, shared by its
// sources.
#pragma once

#include <string>
#include <string_view>

#include "runtime/text_encodings.h"

// The suffix a received file carries while it arrives.
inline const std::u16string kDownloadSuffix = u".download";

// How many units (each one byte of UTF-8, all ASCII) the arrival name adds
// to the name.
inline size_t ArrivalAffixLength(bool downloadNames)
{
    return kDownloadSuffix.size() + (downloadNames ? 0 : 1);
}

// Appends the name a received file's data arrives under until the file is
// complete: the download name where that rule applies, else a hidden one.
inline void AppendArrivalName(std::u16string& out, std::u16string_view name, bool downloadNames)
{
    out.reserve(out.size() + name.size() + ArrivalAffixLength(downloadNames));
    if (!downloadNames) out += u'.';
    out.append(name);
    out += kDownloadSuffix;
}

// That name alone.
inline std::u16string ArrivalName(std::u16string_view name, bool downloadNames)
{
    std::u16string arriving;
    AppendArrivalName(arriving, name, downloadNames);
    return arriving;
}

// Standard UTF-8 of a UTF-16 text, for the texts that leave the engine: log
// records, notifications and progress for the page, traces (a character
// outside the BMP becomes one four-byte sequence, as the database and JSON
// want it). Names on the wire keep the peers' three-byte form (WireName).
inline std::string UTF8Of(std::u16string_view text)
{
    std::string out;
    UTF16ToStandardUTF8(text, out);
    return out;
}

// `text` cut to at most `limit` bytes; a UTF-8 sequence the cut would split
// goes whole (bytes that are not UTF-8 are cut at the limit).
inline std::string CutText(std::string text, size_t limit)
{
    if (text.size() <= limit) return text;
    auto continuation = [&](size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
    size_t end = limit;
    while (end > 0 && limit - end < 3 && continuation(end))
        --end;
    text.resize(continuation(end) ? limit : end);
    return text;
}

// Standard UTF-8 of a text, cut to at most `limit` bytes before a character
// that would not fit whole (for names shown in a log line).
inline std::string UTF8Of(std::u16string_view text, size_t limit)
{
    return CutText(UTF8Of(text), limit);
}
