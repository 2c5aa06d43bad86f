// Small helpers of the transfer engine's texts and file names, shared by its
// sources.
#pragma once

#include <string>
#include <string_view>

#include "runtime/text_encodings.h"

// The suffix a received file carries while it arrives.
inline const std::u16string kDownloadSuffix = u".download";

// Standard UTF-8 of a UTF-16 text, for the texts that leave the engine: log
// records, notifications and progress for the page, traces. (The three-byte
// surrogate form goes only to peers, through WireName.)
inline std::string UTF8Of(std::u16string_view text)
{
    std::string out;
    UTF16ToStandardUTF8(text, out);
    return out;
}
