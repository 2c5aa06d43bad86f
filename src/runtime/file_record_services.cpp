#include "runtime/file_record_services.h"

#include <cstring>

#include "runtime/service_tables.h"

namespace {

// Stand-ins used until the record module registers itself.
int NoVarRetrieve(uint32_t, uint32_t, void** outData, uint32_t* outLength, uint32_t*)
{
    // Clearing the outputs leaves a caller that frees or reads them despite the error with null
    // and length 0.
    if (outData) *outData = nullptr;
    if (outLength) *outLength = 0;
    return kFileRecordsNotAvailable;
}
int NoVarSetData(uint32_t, uint32_t, const void*, uint32_t, uint32_t)
{
    return kFileRecordsNotAvailable;
}
int NoContactList(uint32_t, uint32_t, std::vector<std::string>&)
{
    return kFileRecordsNotAvailable;
}
int NoRecordStep()
{
    return kFileRecordsNotAvailable;
}
int NoListsUpdate(uint32_t, uint32_t, const std::vector<uint32_t>&)
{
    return kFileRecordsNotAvailable;
}
int NoCount(uint32_t* count)
{
    if (count) *count = 0;
    return kFileRecordsNotAvailable;
}
int NoLogAdd(lpb*, uint16_t, uint16_t, bool)
{
    return kFileRecordsNotAvailable;
}

// The entries are positional and must follow the field order of FileRecordServices. NoRecordStep
// fills five slots of the same type, so the compiler would not notice two of them exchanged.
constexpr FileRecordServices kNoRecordModules{NoVarRetrieve, NoVarSetData, NoContactList, NoRecordStep,
                                              NoListsUpdate, NoRecordStep, NoRecordStep,  NoCount,
                                              NoRecordStep,  NoRecordStep, NoLogAdd};

FileRecordServices& InstalledRecordModules()
{
    static FileRecordServices services = kNoRecordModules;
    return services;
}

template <size_t N>
void StoreUnits(char16_t (&field)[N], const char16_t* text)
{
    size_t count = 0;
    if (text) {
        // Stopping at N - 1 leaves at least one unit for the memset below, which writes the
        // terminator: a 300-unit name gives count 255 and one zero unit.
        while (count < N - 1 && text[count] != 0)
            ++count;
        std::memcpy(field, text, count * sizeof(char16_t));
    }
    std::memset(field + count, 0, (N - count) * sizeof(char16_t));
}

}  // namespace

FileRecordServices RegisterFileRecordServices(const FileRecordServices& s)
{
    using T = FileRecordServices;
    return InstallServices(InstalledRecordModules(), s, kNoRecordModules, &T::DB_Var_Retrieve, &T::DB_Var_SetData,
                           &T::DB_Var_RetrieveContactList, &T::DB_Lists_Initialize, &T::DB_Lists_Update,
                           &T::DB_Garbage_Initialize, &T::DB_Garbage_Shutdown, &T::DB_Files_GetNumRecords,
                           &T::DB_Log_Initialize, &T::DB_Log_Shutdown, &T::DB_Log_Add);
}

const FileRecordServices& GetFileRecordServices()
{
    // This is a reference to the live table, so one kept by a caller shows later registrations
    // too.
    return InstalledRecordModules();
}

void DB_Files_SetNameW(fpb* block, const char16_t* text)
{
    if (block) StoreUnits(block->name, text);
}

void DB_Files_SetPathW(fpb* block, const char16_t* text)
{
    if (block) StoreUnits(block->path, text);
}

void DB_Files_SetRelativePathW(fpb* block, const char16_t* text)
{
    if (block) StoreUnits(block->relative_path, text);
}

int DB_Log_EmptyLPB(lpb* block)
{
    if (block) *block = lpb{};
    return 0;
}
