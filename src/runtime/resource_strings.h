// Numbered resource texts, product markers, message formatting with resource
// texts as formats, BWLRString, and number formatting for display.
//
// A text is addressed by module and index: string id = module * 1000 + index
// for modules below 1000; 200/300/400 + index for modules 1000/1001/1002.
// Resource texts are at most 255 characters (ANSI, i.e. Windows-1252).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/pascal_strings.h"

// ---- The string table ---------------------------------------------------------

// The string id of a module and index, or -1 when the address has no text.
int32_t ResourceStringId(int16_t module, int16_t index);
// The raw text of a string id (markers not replaced), or nullptr when missing.
const char* FindResourceString(int32_t id);
// Copies the raw text of `id` into `buffer` (cut to size - 1, terminated) and
// returns its length; 0 and an empty text when the string is missing.
int LoadResourceString(int32_t id, char* buffer, size_t size);

// ---- Module texts ---------------------------------------------------------------

char* GetModuleString(int16_t module, int16_t index, char* out /*256 bytes*/);
void GetModulePString(int16_t module, int16_t index, StringPtr out);
char16_t* GetModuleWString(int16_t module, int16_t index, char16_t* out /*256 units*/);
void GetModuleStdString(int16_t module, int16_t index, std::string& out);
std::string GetModuleStdString(int16_t module, int16_t index);
void GetModuleWStdString(int16_t module, int16_t index, std::u16string& out);

// Formats with the resource text as the printf format into at most `size`
// bytes; the last byte is NUL whenever size > 0. Returns -1 when the text was
// cut or the resource text is empty (then the buffer is untouched).
int FormatModuleStringN(char* out, int16_t module, int16_t index, size_t size, ...);
int FormatModuleStringV(char* out, int16_t module, int16_t index, size_t size, va_list args);

// The bounded form of the unsized formatter: the buffer must be an array, and
// its size bounds the output. Returns the formatter's count, or -1 (buffer
// untouched) when the resource text is empty.
int FormatModuleStringCounted(char* out, int16_t module, int16_t index, size_t size, ...);
template <size_t N, class... Args>
int FormatModuleString(char (&out)[N], int16_t module, int16_t index, Args... args)
{
    return FormatModuleStringCounted(out, module, index, N, args...);
}

// ---- Product markers ------------------------------------------------------------

void LoadProductStrings();
void SubstituteProductMarkers(StringPtr text);
void SubstituteProductMarkersStd(std::string& text);
void GetProductText(std::string& out);
void LoadProductPString(PString255& out);

// ---- BWLRString -----------------------------------------------------------------

class BWLRString {
public:
    BWLRString(int16_t module, int16_t index, bool loadNow = false);
    BWLRString(const BWLRString&) = delete;
    BWLRString& operator=(const BWLRString&) = delete;
    virtual ~BWLRString();

    void Load();
    const char* GetCString();
    ConstStringPtr GetPString();
    int16_t Module() const { return mModule; }
    int16_t Index() const { return mIndex; }

private:
    std::atomic<unsigned char*> mBlock{nullptr};  // Pascal string followed by a NUL; set once
    int16_t mModule;
    int16_t mIndex;
};

// ---- Numbers for display -----------------------------------------------------------

// "%2ld:%02ld:%02ld"; out must hold at least 16 bytes.
void FormatSecondsHMS(uint32_t seconds, char* out);
// The count in the largest unit it reaches (K, M, G, T, P); the precision is
// clamped to 1..8; out must hold at least 32 bytes.
void FormatByteSize64(uint64_t bytes, char* out, int precision);
void FormatByteSize(uint32_t bytes, char* out, int precision);
double U64ToDouble(uint32_t low, uint32_t high);
