#include "runtime/file_record_services.h"

#include <cstring>

namespace {

// Stand-ins used until the record module registers itself.
int NoVarRetrieve(uint32_t, uint32_t, void** outData, uint32_t* outLength, uint32_t*)
{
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
int NoStep()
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

constexpr FileRecordServices kUnavailable{NoVarRetrieve, NoVarSetData, NoContactList, NoStep, NoListsUpdate, NoStep,
                                          NoStep,        NoCount,      NoStep,        NoStep, NoLogAdd};

FileRecordServices& Installed()
{
    static FileRecordServices services = kUnavailable;
    return services;
}

template <typename Fn>
void Take(Fn& slot, Fn given, Fn fallback)
{
    slot = given ? given : fallback;
}

template <size_t N>
void StoreUnits(char16_t (&field)[N], const char16_t* text)
{
    size_t count = 0;
    if (text) {
        while (count < N - 1 && text[count] != 0)
            ++count;
        std::memcpy(field, text, count * sizeof(char16_t));
    }
    std::memset(field + count, 0, (N - count) * sizeof(char16_t));
}

}  // namespace

FileRecordServices RegisterFileRecordServices(const FileRecordServices& s)
{
    FileRecordServices previous = Installed();
    FileRecordServices& t = Installed();
    const FileRecordServices& u = kUnavailable;
    Take(t.DB_Var_Retrieve, s.DB_Var_Retrieve, u.DB_Var_Retrieve);
    Take(t.DB_Var_SetData, s.DB_Var_SetData, u.DB_Var_SetData);
    Take(t.DB_Var_RetrieveContactList, s.DB_Var_RetrieveContactList, u.DB_Var_RetrieveContactList);
    Take(t.DB_Lists_Initialize, s.DB_Lists_Initialize, u.DB_Lists_Initialize);
    Take(t.DB_Lists_Update, s.DB_Lists_Update, u.DB_Lists_Update);
    Take(t.DB_Garbage_Initialize, s.DB_Garbage_Initialize, u.DB_Garbage_Initialize);
    Take(t.DB_Garbage_Shutdown, s.DB_Garbage_Shutdown, u.DB_Garbage_Shutdown);
    Take(t.DB_Files_GetNumRecords, s.DB_Files_GetNumRecords, u.DB_Files_GetNumRecords);
    Take(t.DB_Log_Initialize, s.DB_Log_Initialize, u.DB_Log_Initialize);
    Take(t.DB_Log_Shutdown, s.DB_Log_Shutdown, u.DB_Log_Shutdown);
    Take(t.DB_Log_Add, s.DB_Log_Add, u.DB_Log_Add);
    return previous;
}

const FileRecordServices& GetFileRecordServices()
{
    return Installed();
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
