/*
 * Turns the transfer module's numbers into text for messages: error codes, message kinds that name
 * a file or an error, and database failures. Constant tables map a code or kind to the index of a
 * module string, and for a kind also say which values that string takes. A file message first
 * settles the file's name, then the error's text, then puts both into the kind's string. An
 * unlisted number falls back to a more general text.
 */
#include <cstdio>

#include "filesystem/fs_paths.h"
#include "records/file_records.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "session/open_comm.h"
#include "transfer/transfer_names.h"
#include "transfer/transfer_unit.h"

namespace {

// Module-9 codes and the index of their text (string 9000 + index).
struct CodeText {
    uint16_t code;
    int16_t index;
};
// Several codes may share a text (1 and 2 both give index 15). A code without an entry, such as 4,
// is left to the general system error text.
constexpr CodeText kCodeTexts[] = {
    {1, 15},  {2, 15},  {3, 1},   {5, 2},   {6, 3},   {7, 5},   {8, 6},   {9, 7},  {10, 8},
    {11, 9},  {12, 10}, {13, 11}, {14, 13}, {15, 12}, {16, 14}, {17, 17}, {110, 110},
    {255, 255},
};

// Message kinds: the text's index and which values it takes.
enum class Takes : uint8_t { File, Error, FileAndError };
struct KindText {
    uint16_t kind;
    int16_t index;
    Takes takes;
};
// Kind and index often differ: kind 22 uses index 25, kind 200 uses index 87. The kinds must stay
// unique, because the lookup runs to the end and a later duplicate would win.
constexpr KindText kKindTexts[] = {
    {4, 28, Takes::FileAndError},   {5, 29, Takes::File},           {6, 30, Takes::FileAndError},
    {7, 31, Takes::FileAndError},   {8, 32, Takes::FileAndError},   {9, 33, Takes::FileAndError},
    {10, 34, Takes::FileAndError},  {11, 35, Takes::FileAndError},  {12, 36, Takes::File},
    {13, 37, Takes::FileAndError},  {14, 38, Takes::File},          {15, 39, Takes::FileAndError},
    {16, 40, Takes::FileAndError},  {17, 41, Takes::FileAndError},  {18, 42, Takes::FileAndError},
    {19, 43, Takes::FileAndError},  {20, 44, Takes::File},          {22, 25, Takes::FileAndError},
    {23, 26, Takes::Error},         {24, 27, Takes::Error},         {56, 56, Takes::File},
    {57, 57, Takes::File},          {94, 94, Takes::File},          {116, 116, Takes::File},
    {200, 87, Takes::FileAndError}, {201, 88, Takes::FileAndError}, {202, 89, Takes::FileAndError},
    {203, 90, Takes::FileAndError},
};

// The name of the file record `fileId`; false when there is none.
bool RecordName(uint32_t fileId, std::string& name)
{
    // The record is emptied before its id is set, so that the retrieval starts from the id alone.
    fpb record;
    (void)DB_Files_EmptyFPB(&record);
    record.file_id = fileId;
    if (DB_Files_Retrieve(&record) != 0) return false;
    name = MakeUTF8String(record);
    return true;
}

}  // namespace

// No size is passed with `text`, so the caller must provide room for the longest string.
void FT_RequestErrorString(uint32_t code, char* text)
{
    text[0] = '\0';
    // Only the low 16 bits select the text: 0x90002 gives 2, hence index 15. A low half of 0
    // leaves the text empty.
    const uint16_t low = static_cast<uint16_t>(code & 0xFFFF);
    if (low == 0) return;
    for (const CodeText& entry : kCodeTexts) {
        if (entry.code == low) {
            GetModuleString(kMODULE_PSD, entry.index, text);
            return;
        }
    }
    fs_OSErrString(low, text);
}

std::string psd_FormatFileMessage(uint16_t kind, uint32_t error, uint32_t fileId, const std::string& name)
{
    std::string file;
    // The recorded name wins over the caller's `name`, which serves only for file id 0 or an id
    // without a record.
    if (fileId == 0 || !RecordName(fileId, file))
        file = CutText(name, 99);
    else
        file = CutText(file, 100);
    char errorText[256] = {};
    if (error != 0) request_module_error_string(error, errorText);

    char out[256] = {};
    const KindText* entry = nullptr;
    for (const KindText& k : kKindTexts)
        if (k.kind == kind) entry = &k;
    // Stays negative for an unknown kind, so the result is then the error text alone, and empty
    // when `error` is 0.
    int formatted = -1;
    if (entry) {
        switch (entry->takes) {
            case Takes::File:
                formatted = FormatModuleString(out, kMODULE_PSD, entry->index, file.c_str());
                break;
            case Takes::Error:
                formatted = FormatModuleString(out, kMODULE_PSD, entry->index, errorText);
                break;
            case Takes::FileAndError:
                // The file goes before the error, an order the module strings of this group must
                // follow.
                formatted = FormatModuleString(out, kMODULE_PSD, entry->index, file.c_str(), errorText);
                break;
        }
    }
    if (formatted < 0) return CutText(errorText, 255);
    return CutText(out, 255);
}

std::string DatabaseFailureText(bool busy, uint32_t error, uint32_t waitMs)
{
    if (busy) {
        std::string why = "another connection or program held the database locked";
        // A wait of 1500 ms reads "for more than 1.5 seconds"; 0 leaves the duration out.
        if (waitMs != 0) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", waitMs / 1000.0);
            why += std::string(" for more than ") + seconds + " seconds";
        }
        return why;
    }
    char text[256] = {};
    request_module_error_string(error, text);
    char code[32];
    std::snprintf(code, sizeof code, "error 0x%08X", error);
    // The code is always printed; the colon and the text follow only when a text was found.
    return std::string("the database failed with ") + code + (text[0] ? std::string(": ") + text : std::string());
}
