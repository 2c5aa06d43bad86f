// The contact store's reach into the variable-length data of the records
// library, with the store's unsigned codes.
#include "contacts/client_vardata.h"

#include "records/var_data.h"

namespace contacts {

namespace {

// Keeps the bit pattern of a negative code: -1 becomes 0xFFFFFFFF. Zero still means success.
uint32_t Code(int rc)
{
    return static_cast<uint32_t>(rc);
}

}  // namespace

// Starts from an emptied block and stops at the first failure. newID is written only on success,
// so a caller such as DB_Client_ApplyProfileToCPB can pass a field of its block directly without
// losing its value on an error.
uint32_t VarAdd(uint32_t backRef, uint32_t& newID)
{
    dpb block;
    uint32_t rc = Code(DB_Var_EmptyDPB(&block));
    if (rc == 0) rc = Code(DB_Var_Add(&block, backRef));
    if (rc == 0) newID = block.id;
    return rc;
}

uint32_t VarDelete(uint32_t id)
{
    return Code(DB_Var_Delete(id));
}

uint32_t VarRetrieve(uint32_t id, uint32_t type, void** data, uint32_t* length)
{
    return Code(DB_Var_Retrieve(id, type, data, length));
}

uint32_t VarSetData(uint32_t id, uint32_t type, const void* data, uint32_t length, uint32_t backRef)
{
    return Code(DB_Var_SetData(id, type, data, length, backRef));
}

uint32_t VarCopyData(uint32_t source, uint32_t target, uint32_t backRef)
{
    return Code(DB_Var_CopyData(source, target, backRef));
}

uint32_t VarListBackRefs(uint32_t type, std::vector<uint32_t>& out)
{
    return Code(DB_Var_ListBackRefsWithDataType(type, out));
}

}  // namespace contacts
