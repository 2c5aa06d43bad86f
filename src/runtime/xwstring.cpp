/*
 * Keeps one text as two NUL-terminated buffers, which either setter rebuilds together from the
 * form it is given. The setters free the old buffers before reading their argument, so it must not
 * point into the same object.
 */
#include "runtime/xwstring.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/win32/utf.h"

namespace {

// Capacity excludes the terminator and must be at least length. A failed allocation gives null,
// not an exception.
template <class Char>
std::unique_ptr<Char[]> CopyTerminated(const Char* text, size_t length, size_t capacity)
{
    std::unique_ptr<Char[]> buffer(new (std::nothrow) Char[capacity + 1]);
    if (!buffer) return buffer;
    std::memcpy(buffer.get(), text, length * sizeof(Char));
    buffer[length] = 0;
    return buffer;
}

}  // namespace

xwstring::xwstring(const xwstring& other)
{
    SetWide(other.get_wide(), -1);
}

xwstring& xwstring::operator=(const xwstring& other)
{
    // On self-assignment SetWide would free the text it is about to read.
    if (this != &other) SetWide(other.get_wide(), -1);
    return *this;
}

xwstring::xwstring(xwstring&&) noexcept = default;
xwstring& xwstring::operator=(xwstring&&) noexcept = default;

void xwstring::SetUtf8(const char* text, int count)
{
    FreeBuffers();
    if (!text) return;
    const size_t length = count < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(count));
    mUtf8 = CopyTerminated(text, length, length);
    const std::u16string wide = plat::Utf8ToUtf16Lenient(std::string_view(text, length));
    // The decoded text never has more units than the input has bytes.
    mWide = CopyTerminated(wide.data(), wide.size(), length);
}

void xwstring::SetWide(const char16_t* text, int count)
{
    FreeBuffers();
    if (!text) return;
    // The view runs to the NUL, so the text must be terminated even with a count, which can only
    // shorten it.
    std::u16string_view view(text);
    if (count >= 0 && static_cast<size_t>(count) < view.size()) view = view.substr(0, count);
    mWide = CopyTerminated(view.data(), view.size(), view.size());
    const std::string utf8 = plat::Utf16ToUtf8Lenient(view);
    // For an empty text get_utf8 stays null, while Length still gives 0 through the wide buffer.
    if (!utf8.empty()) mUtf8 = CopyTerminated(utf8.data(), utf8.size(), utf8.size());
}

int xwstring::Length() const
{
    if (mUtf8) return static_cast<int>(std::strlen(mUtf8.get()));
    if (mWide) return static_cast<int>(std::char_traits<char16_t>::length(mWide.get()));
    return -1;
}

void xwstring::FreeBuffers()
{
    mUtf8.reset();
    mWide.reset();
}
