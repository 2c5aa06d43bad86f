// Texts and variants of the object server: Bstr, a UTF-16 text that may be
// null (null and empty are two values: a request with a null text is refused,
// an empty one is passed on), and Variant,
// the few value types the interfaces pass (empty, boolean, 32-bit integer,
// text, object).
//
//     com::Bstr request = com::Bstr::FromUtf8(json);   // from UTF-8
//     std::string text;
//     if (!request.ToUtf8(text)) ...                    // null, or a lone surrogate
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/com/com_base.h"

namespace com {

class Bstr {
public:
    Bstr() = default;  // the null text
    explicit Bstr(std::u16string text) : mText(std::move(text)) {}
    // From UTF-8; an invalid sequence becomes U+FFFD.
    static Bstr FromUtf8(std::string_view utf8);

    bool IsNull() const { return !mText.has_value(); }
    // The units; empty for the null text.
    const std::u16string& Text() const;
    size_t Length() const { return mText ? mText->size() : 0; }

    // Standard UTF-8. False for the null text and for a text holding a lone
    // surrogate (out then holds the text before it).
    [[nodiscard]] bool ToUtf8(std::string& out) const;

    bool operator==(const Bstr& other) const = default;

private:
    std::optional<std::u16string> mText;
};

// VARIANT_BOOL: true is -1.
inline constexpr int16_t VARIANT_TRUE = -1;
inline constexpr int16_t VARIANT_FALSE = 0;

class Variant {
public:
    // The Windows type numbers of the kinds held.
    enum class Type : uint16_t { Empty = 0, I4 = 3, Bstr = 8, Dispatch = 9, Bool = 11, Unknown = 13 };

    Variant() = default;
    static Variant FromBool(bool value);
    static Variant FromI4(int32_t value);
    static Variant FromBstr(Bstr value);
    // An object reference; Dispatch when the object answers IDispatch.
    static Variant FromObject(IUnknown* object);

    Type GetType() const { return mType; }
    bool IsEmpty() const { return mType == Type::Empty; }
    // The value when the variant holds that kind; nullopt or null otherwise.
    std::optional<bool> AsBool() const;
    std::optional<int32_t> AsI4() const;
    const Bstr* AsBstr() const;
    IUnknown* AsObject() const;

private:
    Type mType = Type::Empty;
    std::variant<std::monostate, bool, int32_t, Bstr, ComPtr<IUnknown>> mValue;
};

}  // namespace com
