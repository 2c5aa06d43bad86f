// A contact's variable-length data (table dVARDATA) as the contact store uses
// it: every id has a root row; items are addressed by id and four-character
// type. Blocks handed out come from malloc; the caller frees them.
#pragma once

#include <cstdint>
#include <vector>

namespace contacts {

[[nodiscard]] uint32_t VarAdd(uint32_t backRef, uint32_t& newID);
[[nodiscard]] uint32_t VarDelete(uint32_t id);
// Null and 0 when there is no row or its data is empty.
[[nodiscard]] uint32_t VarRetrieve(uint32_t id, uint32_t type, void** data, uint32_t* length);
[[nodiscard]] uint32_t VarSetData(uint32_t id, uint32_t type, const void* data, uint32_t length, uint32_t backRef);
[[nodiscard]] uint32_t VarCopyData(uint32_t source, uint32_t target, uint32_t backRef);
[[nodiscard]] uint32_t VarListBackRefs(uint32_t type, std::vector<uint32_t>& out);

}  // namespace contacts
