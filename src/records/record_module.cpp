/*
 * Assembles the table of function slots through which lower layers reach the record code.
 * RegisterRecordModule creates an empty table, lets the three fillers write their slots, and only
 * then passes it to RegisterFileRecordServices, so a new slot has to be set by one of the fillers
 * before that last call.
 */
#include "records/record_module.h"

#include "records/db_lists.h"
#include "records/db_log.h"
#include "records/file_queue.h"
#include "records/file_records.h"
#include "records/var_data.h"

#include <cstdlib>

void FillFileRecordServices(FileRecordServices& services)
{
    // The lambdas in this function capture nothing and hand arguments and result through
    // unchanged, so a module function's error code reaches the caller as it is.
    services.DB_Var_Retrieve = [](uint32_t id, uint32_t type, void** data, uint32_t* length, uint32_t* backRef) {
        return DB_Var_Retrieve(id, type, data, length, backRef);
    };
    services.DB_Var_SetData = [](uint32_t id, uint32_t type, const void* data, uint32_t length, uint32_t backRef) {
        return DB_Var_SetData(id, type, data, length, backRef);
    };
    services.DB_Var_RetrieveContactList = [](uint32_t id, uint32_t type, std::vector<std::string>& names) {
        return DB_Var_RetrieveContactList(id, type, names);
    };
    services.DB_Garbage_Initialize = [] { return DB_Garbage_Initialize(); };
    services.DB_Garbage_Shutdown = [] { return DB_Garbage_Shutdown(); };
    services.DB_Files_GetNumRecords = [](uint32_t* count) { return DB_Files_GetNumRecords(count); };
}

void RegisterRecordModule()
{
    // The braces value-initialise the table, so a slot that no filler sets does not hold an
    // indeterminate value.
    FileRecordServices services{};
    FillFileRecordServices(services);
    FillListServices(services);
    FillLogRecordServices(services);
    (void)RegisterFileRecordServices(services);
}
