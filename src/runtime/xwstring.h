// xwstring: one text held as UTF-8 and UTF-16 at the same time, used for JSON
// texts and paths by every deliverable. Both forms are NUL-terminated heap
// buffers, both null when the object is empty. Conversions use standard UTF-8
// and replace invalid input with U+FFFD, as the system converter does.
#pragma once

#include <memory>

class xwstring {
public:
    xwstring() = default;
    // From UTF-8 text and a count of bytes (-1: the whole NUL-terminated text).
    xwstring(const char* utf8, int count = -1) { SetUtf8(utf8, count); }  // NOLINT: implicit by design
    explicit xwstring(const char16_t* wide, int count = -1) { SetWide(wide, count); }
    // Copying goes through the other's UTF-16 form; moving takes its buffers.
    xwstring(const xwstring& other);
    xwstring& operator=(const xwstring& other);
    xwstring(xwstring&& other) noexcept;
    xwstring& operator=(xwstring&& other) noexcept;
    virtual ~xwstring() = default;

    // Both setters free the old buffers first; a null text leaves the object empty.
    virtual void SetWide(const char16_t* text, int count);
    virtual void SetUtf8(const char* text, int count);

    // The named constructor of the UTF-8 form.
    static xwstring xwstringUTF8(const char* utf8, int count = -1) { return xwstring(utf8, count); }

    const char* get_utf8() const { return mUtf8.get(); }
    const char16_t* get_wide() const { return mWide.get(); }
    // Byte length of the UTF-8 form, else unit length of the UTF-16 form, else -1.
    int Length() const;
    bool IsEmpty() const { return Length() <= 0; }
    void FreeBuffers();

private:
    std::unique_ptr<char[]> mUtf8;
    std::unique_ptr<char16_t[]> mWide;
};
