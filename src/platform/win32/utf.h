// UTF-8 <-> UTF-16 codec shared by the platform layer and the runtime.
//
// Decoding is strict (RFC 3629): overlong forms, stray continuation bytes,
// truncated sequences, the leads C0, C1 and F5..FF and code points above
// U+10FFFF are refused. Four-byte sequences give surrogate pairs. A surrogate
// encoded on its own as three bytes (ED A0..BF xx, the form the engine writes
// when it encodes UTF-16 unit by unit) is accepted and gives that unit, so a
// pair written that way decodes back to the same pair.
//
// The lenient variants behave like the system converter: every invalid
// sequence becomes U+FFFD and conversion goes on.
#pragma once

#include <string>
#include <string_view>

namespace plat {

inline constexpr char16_t kReplacementChar = 0xFFFD;

// Strict UTF-8 -> UTF-16. Clears `out`; on a malformed sequence stops and
// returns false, leaving the text decoded before it in `out`.
[[nodiscard]] bool Utf8ToUtf16(std::string_view in, std::u16string& out);

// Lenient UTF-8 -> UTF-16: each maximal invalid subpart becomes U+FFFD.
std::u16string Utf8ToUtf16Lenient(std::string_view in);

// Standard UTF-8 from UTF-16: pairs become four-byte sequences. A lone
// surrogate stops the strict form (false, text before it in `out`).
[[nodiscard]] bool Utf16ToUtf8(std::u16string_view in, std::string& out);

// The length in bytes of what Utf16ToUtf8 makes of `in`, without making it;
// false (as Utf16ToUtf8) on a lone surrogate.
[[nodiscard]] bool Utf8Length(std::u16string_view in, size_t& bytes);

// Standard UTF-8 from UTF-16; a lone surrogate becomes U+FFFD (EF BF BD).
std::string Utf16ToUtf8Lenient(std::u16string_view in);

// The engine's own form: every unit encoded alone in one to three bytes,
// surrogates included (a pair gives two three-byte sequences). Never fails.
void Utf16ToUtf8PerUnit(std::u16string_view in, std::string& out);

// Appends the standard UTF-8 form of one code point (or of a lone surrogate,
// as three bytes).
void AppendUtf8(char32_t codePoint, std::string& out);

// True when `in` decodes with the strict decoder.
bool IsValidUtf8(std::string_view in);

// True when `in` is standard UTF-8 (RFC 3629): what IsValidUtf8 accepts, less
// the three-byte surrogate form. On false, `badOffset` (when given) is set to
// the offset of the first byte of the first malformed sequence.
bool IsStandardUtf8(std::string_view in, size_t* badOffset = nullptr);

}  // namespace plat
