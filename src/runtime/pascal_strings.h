// Pascal strings (a length byte followed by up to 255 bytes of text), the
// fixed-size value types PString255 and CString255, and small C-string
// utilities. Nothing here allocates; every result is cut at 255 characters.
//
// A Pascal-string buffer is always 256 bytes. Positions count from 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

using StringPtr = unsigned char*;             // a Pascal string
using ConstStringPtr = const unsigned char*;  // a read-only Pascal string
using Str255 = unsigned char[256];

// ---- Pascal strings on caller-owned buffers --------------------------------

// NUL-terminated text -> Pascal string, in place (at most 255 characters).
void CToPStrInPlace(void* buffer);
// Pascal string -> NUL-terminated text, in place; returns the length.
size_t PToCStrInPlace(void* buffer);

void PStrAssign(StringPtr dst, ConstStringPtr src);
void PStrCopy(StringPtr dst, ConstStringPtr src);
uint8_t PStrCopyMax(StringPtr dst, ConstStringPtr src, uint8_t maximum);
void PStrAppend(StringPtr dst, ConstStringPtr src);
// dst = concatenation of the following Pascal strings, up to a null pointer.
void PStrConcat(StringPtr dst, ...);
bool PStrEqual(ConstStringPtr a, ConstStringPtr b);
int16_t PStrCompare(ConstStringPtr a, ConstStringPtr b);
uint8_t PStrFind(ConstStringPtr text, ConstStringPtr pattern);
void PStrSubstring(StringPtr dst, ConstStringPtr src, int position, int count);
void PStrInsert(StringPtr dst, ConstStringPtr src, int position);
void PStrDelete(StringPtr text, int count, int position);
// Copies count bytes from source to destination (note the argument order);
// the areas may overlap.
void MoveBytes(const void* source, void* destination, size_t count);

// A {pointer, length} block, as PString255::SetBlock takes it.
struct ByteBlock {
    const void* data;
    size_t length;
};

// ---- PString255 -------------------------------------------------------------

class PString255 {
public:
    PString255() { mData[0] = 0; }
    PString255(ConstStringPtr p) { SetPString(p); }  // NOLINT: implicit by design
    PString255(const PString255&) = default;
    PString255& operator=(const PString255&) = default;

    void Clear() { mData[0] = 0; }
    void SetPString(ConstStringPtr p);
    void SetPStringMax(ConstStringPtr p, uint8_t maximum);
    void SetCString(const char* s);
    PString255& AssignCString(const char* s)
    {
        SetCString(s);
        return *this;
    }
    void SetCStringMax(const char* s, uint8_t maximum);
    void SetBytes(const void* bytes, uint8_t count);
    void SetBlock(const ByteBlock* block, uint8_t maximum);
    void SetStdString(const std::string& s, uint8_t maximum = 255);
    void SetFourCharCode(uint32_t value);
    void SetTwoCharCode(uint16_t value);
    uint32_t AsFourCharCode() const;
    uint16_t AsTwoCharCode() const;

    void GetPString(StringPtr out) const;
    void GetCString(char* out) const;  // out must hold 256 bytes
    void GetBytes(void* out) const;    // the text alone

    StringPtr Data() { return mData; }
    ConstStringPtr Data() const { return mData; }
    StringPtr GetStringPtr() { return mData; }
    ConstStringPtr GetStringPtr() const { return mData; }
    uint8_t Length() const { return mData[0]; }
    unsigned char& CharAt(int i) { return mData[i]; }
    unsigned char CharAt(int i) const { return mData[i]; }
    std::string ToStdString() const { return std::string(reinterpret_cast<const char*>(mData + 1), mData[0]); }
    int CountFrom(int position, int count) const;

    void Insert(const void* text, int count, int position, uint8_t maximum);
    void Insert(const char* s, int position, uint8_t maximum);
    void InsertCString(const char* s, int position) { Insert(s, position, 255); }
    void Insert(const PString255& s, int position, uint8_t maximum);
    void Insert(const PString255& s, int position) { Insert(s, position, 255); }

    uint8_t Find(const char* s, int start) const;
    uint8_t Find(const PString255& s, int start) const;
    uint8_t Find(char c, int start) const;

    void Delete(int position, int count);
    void ToUpper();

private:
    unsigned char mData[256];
};

// Three-way comparison of byte texts as the PString255 forms use it.
int ComparePStringText(const void* a, size_t la, const void* b, size_t lb);

int Compare(const PString255& a, const PString255& b);
int Compare(const PString255& a, const char* b);
int Compare(const PString255& a, char b);
int Compare(const char* a, const PString255& b);
int Compare(char a, const PString255& b);

template <class A, class B>
concept PString255Comparable = (std::is_same_v<A, PString255> || std::is_same_v<B, PString255>)&&requires(const A& a,
                                                                                                          const B& b)
{
    Compare(a, b);
};

template <class A, class B>
requires PString255Comparable<A, B>
bool operator==(const A& a, const B& b)
{
    return Compare(a, b) == 0;
}
template <class A, class B>
requires PString255Comparable<A, B>
bool operator!=(const A& a, const B& b)
{
    return Compare(a, b) != 0;
}
template <class A, class B>
requires PString255Comparable<A, B>
bool operator<(const A& a, const B& b)
{
    return Compare(a, b) < 0;
}
template <class A, class B>
requires PString255Comparable<A, B>
bool operator<=(const A& a, const B& b)
{
    return Compare(a, b) <= 0;
}
template <class A, class B>
requires PString255Comparable<A, B>
bool operator>(const A& a, const B& b)
{
    return Compare(a, b) > 0;
}
template <class A, class B>
requires PString255Comparable<A, B>
bool operator>=(const A& a, const B& b)
{
    return Compare(a, b) >= 0;
}

PString255 operator+(const PString255& a, const PString255& b);
PString255 operator+(const PString255& a, const char* b);
PString255 operator+(const PString255& a, char b);
PString255 operator+(const char* a, const PString255& b);
PString255 operator+(char a, const PString255& b);

// ---- CString255 -------------------------------------------------------------

class CString255 {
public:
    CString255() { mData[0] = 0; }

    char* Data() { return mData; }
    const char* Data() const { return mData; }
    void CopyCString(const char* s) { CopyCStringMax(s, 255); }
    void CopyCStringMax(const char* s, uint8_t maximum);
    void CopyPString(ConstStringPtr p) { CopyPStringMax(p, 255); }
    void CopyPStringMax(ConstStringPtr p, uint8_t maximum);
    void CopyBytes(const void* bytes, uint8_t count);
    void CopyStdString(const std::string& s, uint8_t maximum = 255);
    size_t Length() const;
    void Delete(int position, int count);

private:
    char mData[256];
};

// ---- C-string utilities -----------------------------------------------------

void StrToLower(char* text, size_t length);
void StrToUpper(char* text, size_t length);
void StdStrToLower(std::string& text);
void StdStrToUpper(std::string& text);
void StdWStrToUpper(std::u16string& text);
void WStrToUpper(char16_t* text);  // NUL-terminated
int StrCaseCompare(const char* a, const char* b);
int StrNCaseCompare(const char* a, const char* b, size_t n);
char* StrNCopyTerminated(char* buffer, const char* source, size_t size);
int FormatToBuffer(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void TrimInPlace(char* buffer, int length);
