// An in-memory stand-in for the file and log records, for tests of the layers
// below them. While a FakeFileRecordStore lives it is the registered service
// table; its destructor puts the previous table back. One at a time.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/file_record_services.h"

// The service table holds plain functions that carry no object, so the static functions below find
// the living store through sCurrent. Tests prepare and inspect the public members directly.
class FakeFileRecordStore {
public:
    struct VarData {
        std::string data;
        uint32_t backRef = 0;
    };

    FakeFileRecordStore()
    {
        // Set before the table is registered, so that a service called through it finds a store.
        sCurrent = this;
        FileRecordServices services{};
        services.DB_Var_Retrieve = &VarRetrieve;
        services.DB_Var_SetData = &VarSetData;
        services.DB_Var_RetrieveContactList = &RetrieveContactList;
        services.DB_Lists_Initialize = &Succeed;
        services.DB_Lists_Update = &ListsUpdate;
        services.DB_Garbage_Initialize = &Succeed;
        services.DB_Garbage_Shutdown = &Succeed;
        services.DB_Files_GetNumRecords = &FileCount;
        services.DB_Log_Initialize = &Succeed;
        services.DB_Log_Shutdown = &Succeed;
        services.DB_Log_Add = &LogAdd;
        mPrevious = RegisterFileRecordServices(services);
    }
    ~FakeFileRecordStore()
    {
        // The old table goes back first; while this one is registered, its functions still need
        // sCurrent.
        RegisterFileRecordServices(mPrevious);
        sCurrent = nullptr;
    }
    FakeFileRecordStore(const FakeFileRecordStore&) = delete;
    FakeFileRecordStore& operator=(const FakeFileRecordStore&) = delete;

    // Stored items by (id, data type).
    std::map<std::pair<uint32_t, uint32_t>, VarData> varData;
    // Lists by (owner, type).
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> lists;
    // Entries in the order added; the entry at index i has the id i + 1.
    std::vector<lpb> logEntries;
    uint32_t fileCount = 0;
    int failWith = 0;  // a non-zero code makes every service answer it
    // This and setDataCalls also count calls that are answered with failWith.
    int retrieveCalls = 0;
    int setDataCalls = 0;

    // Replaces an existing item and sets its back reference to 0, without counting as a call of
    // the service.
    void Put(uint32_t id, uint32_t type, std::string data) { varData[{id, type}] = VarData{std::move(data), 0}; }
    // The pointer leads into the map and is valid until the item is removed. An item stored empty
    // gives an empty string here, while VarRetrieve treats it as absent.
    const std::string* Get(uint32_t id, uint32_t type) const
    {
        auto found = varData.find({id, type});
        return found == varData.end() ? nullptr : &found->second.data;
    }

private:
    static inline FakeFileRecordStore* sCurrent = nullptr;
    FileRecordServices mPrevious{};

    static int VarRetrieve(uint32_t id, uint32_t type, void** outData, uint32_t* outLength, uint32_t* outBackRef)
    {
        FakeFileRecordStore& s = *sCurrent;
        ++s.retrieveCalls;
        *outData = nullptr;
        *outLength = 0;
        if (s.failWith) return s.failWith;
        auto found = s.varData.find({id, type});
        // Absent and empty items both count as success with a null block and length 0; the back
        // reference is then left untouched. This also means the allocation below is never for zero
        // bytes.
        if (found == s.varData.end() || found->second.data.empty()) return 0;
        const std::string& data = found->second.data;
        void* block = std::malloc(data.size());  // the caller frees it with free()
        std::memcpy(block, data.data(), data.size());
        *outData = block;
        *outLength = uint32_t(data.size());
        if (outBackRef) *outBackRef = found->second.backRef;
        return 0;
    }
    static int VarSetData(uint32_t id, uint32_t type, const void* data, uint32_t length, uint32_t backRef)
    {
        FakeFileRecordStore& s = *sCurrent;
        ++s.setDataCalls;
        if (s.failWith) return s.failWith;
        // Copies by length, so zero bytes inside the data are kept.
        s.varData[{id, type}] = VarData{std::string(static_cast<const char*>(data), length), backRef};
        return 0;
    }
    // Splits the stored text at line feeds and appends the names, leaving what the caller's list
    // already holds.
    static int RetrieveContactList(uint32_t id, uint32_t type, std::vector<std::string>& names)
    {
        FakeFileRecordStore& s = *sCurrent;
        if (s.failWith) return s.failWith;
        const std::string* data = s.Get(id, type);
        if (!data) return 0;
        size_t start = 0;
        // For "ann\n\nbob" the pieces start at 0, 4 and 5; the one at 4 is empty and skipped.
        // After "bob" the start becomes 9, past the size of 8, which ends the loop.
        while (start <= data->size()) {
            size_t end = data->find('\n', start);
            if (end == std::string::npos) end = data->size();
            if (end > start) names.push_back(data->substr(start, end - start));
            start = end + 1;
        }
        return 0;
    }
    static int Succeed() { return sCurrent->failWith; }
    static int ListsUpdate(uint32_t owner, uint32_t type, const std::vector<uint32_t>& members)
    {
        if (sCurrent->failWith) return sCurrent->failWith;
        // The new members replace the owner's whole list of this type; nothing is merged.
        sCurrent->lists[{owner, type}] = members;
        return 0;
    }
    // The count is written even when failWith makes the call fail.
    static int FileCount(uint32_t* count)
    {
        *count = sCurrent->fileCount;
        return sCurrent->failWith;
    }
    static int LogAdd(lpb* block, uint16_t, uint16_t, bool)
    {
        if (sCurrent->failWith) return sCurrent->failWith;
        // The id is set through the caller's pointer before the copy is stored, so both carry it.
        // The first entry gets 1.
        block->id = uint32_t(sCurrent->logEntries.size() + 1);
        sCurrent->logEntries.push_back(*block);
        return 0;
    }
};
