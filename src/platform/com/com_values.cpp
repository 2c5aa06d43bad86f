/*
 * Builds the strings and tagged values that calls take and return, and reads them back. A Variant
 * factory sets type tag and stored value together; the As readers check only the stored value and
 * convert nothing, so an I4 of 1 read through AsBool gives nullopt.
 */
#include "platform/com/com_values.h"

#include "platform/win32/utf.h"

namespace com {

Bstr Bstr::FromUtf8(std::string_view utf8)
{
    return Bstr(plat::Utf8ToUtf16Lenient(utf8));
}

const std::u16string& Bstr::Text() const
{
    // Static, so the reference returned for a null string outlives the call.
    static const std::u16string kEmpty;
    return mText ? *mText : kEmpty;
}

bool Bstr::ToUtf8(std::string& out) const
{
    // Cleared first, so a null string returns false and leaves no old text behind.
    out.clear();
    return mText && plat::Utf16ToUtf8(*mText, out);
}

Variant Variant::FromBool(bool value)
{
    Variant v;
    v.mType = Type::Bool;
    v.mValue = value;
    return v;
}

Variant Variant::FromI4(int32_t value)
{
    Variant v;
    v.mType = Type::I4;
    v.mValue = value;
    return v;
}

Variant Variant::FromBstr(Bstr value)
{
    Variant v;
    v.mType = Type::Bstr;
    v.mValue = std::move(value);
    return v;
}

Variant Variant::FromObject(IUnknown* object)
{
    Variant v;
    // Null gives a default Variant, with no object type set.
    if (!object) return v;
    ComPtr<IDispatch> dispatch;
    // The query only picks the tag; the pointer stored is the caller's own.
    const bool isDispatch = SUCCEEDED(object->QueryInterface(IDispatch::kIid, dispatch.PutVoid()));
    v.mType = isDispatch ? Type::Dispatch : Type::Unknown;
    v.mValue = ComPtr<IUnknown>(object);
    return v;
}

std::optional<bool> Variant::AsBool() const
{
    if (const bool* b = std::get_if<bool>(&mValue)) return *b;
    return std::nullopt;
}

std::optional<int32_t> Variant::AsI4() const
{
    if (const int32_t* i = std::get_if<int32_t>(&mValue)) return *i;
    return std::nullopt;
}

const Bstr* Variant::AsBstr() const
{
    return std::get_if<Bstr>(&mValue);
}

IUnknown* Variant::AsObject() const
{
    const ComPtr<IUnknown>* p = std::get_if<ComPtr<IUnknown>>(&mValue);
    // Borrowed: a caller that outlives the variant must take its own reference.
    return p ? p->Get() : nullptr;
}

}  // namespace com
