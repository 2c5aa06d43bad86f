// Variable-length data: typed items of bytes that belong to other records
// (table dVARDATA). An item is addressed by a var-data id and a
// four-character data type; a var-data record is the set of rows of one id,
// and DB_Var_Add gives every new id a root row of type dbTypeRoot.
//
// Every function returns 0 or a module-1 error code. Each call takes its own
// pooled connection; a call that finds no free connection throws the bare
// code 0x10030 (kDB_NoConnections) before its own handling starts. The
// writers commit their statement and send no change notification.
//
// Buffers handed out by the readers come from the C heap (malloc): the caller
// frees them with free(). A missing row and a row with empty data both give a
// null buffer and length 0, and the result 0.
#pragma once

#include "runtime/file_record_services.h"

#include <cstdint>
#include <string>
#include <vector>

// The root row of every var-data id (the same code as the "forward_to" list).
constexpr uint32_t dbTypeRoot = MakeTypeCode("zov_");
constexpr uint32_t dbTypeCustomJobTicket = MakeTypeCode("cJTD");
constexpr uint32_t dbTypeForwardSetting = MakeTypeCode("fwdD");
constexpr uint32_t kDB_UnknownID = 0;

// The caller's handle of one var-data record; only `id` is used.
struct dpb {
    uint32_t id;
    uint8_t room[60];
};

[[nodiscard]] int DB_Var_EmptyDPB(dpb* block);
// A new var-data id (from the dVARDATA sequence) into block->id, with its
// root row written; the root row's failure is the result.
[[nodiscard]] int DB_Var_Add(dpb* block, uint32_t backRef);
// Inserts or replaces the row (id, type): exactly `length` bytes. Id 0 fails
// (the id column takes no null).
[[nodiscard]] int DB_Var_SetData(uint32_t id, uint32_t dataType, const void* data, uint32_t length, uint32_t backRef);
[[nodiscard]] int DB_Var_Retrieve(uint32_t id, uint32_t dataType, void** outData, uint32_t* outLength,
                                  uint32_t* outBackRef = nullptr);
[[nodiscard]] int DB_Var_RetrieveByBackRef(uint32_t backRef, uint32_t dataType, void** outData, uint32_t* outLength);
// Appends the back reference of every row of the type whose data is not null.
[[nodiscard]] int DB_Var_ListBackRefsWithDataType(uint32_t dataType, std::vector<uint32_t>& backRefs);
// Copies every row of `source` to `target` with the given back reference;
// stops at the first row it cannot write (rows written stay).
[[nodiscard]] int DB_Var_CopyData(uint32_t source, uint32_t target, uint32_t backRef);
[[nodiscard]] int DB_Var_Delete(uint32_t id);
// An empty list runs no statement and answers 0.
[[nodiscard]] int DB_Var_Delete_Multiple(const std::vector<uint32_t>& ids);
// Appends the non-empty lines (split at line feeds) of the item's text.
[[nodiscard]] int DB_Var_RetrieveContactList(uint32_t id, uint32_t dataType, std::vector<std::string>& names);
// The 'fwdD' item: a digit ("0" off), then the text up to the line feed.
[[nodiscard]] int DB_Var_RetrieveForwardSetting(uint32_t id, bool* enabled, std::string& text);
