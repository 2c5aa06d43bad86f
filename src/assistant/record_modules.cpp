// The contact store and the file and log record modules as this build of the
// assistant has them. The log records are real (the event logger writes into
// the database's log); the others are empty: the database start and shutdown
// find modules that hold no records and have nothing to start or stop, and
// every other record operation answers that it is not available.
#include "assistant/record_modules.h"

#include "records/db_log.h"

#include "runtime/contact_store_services.h"
#include "runtime/file_record_services.h"

uint32_t DB_Client_Initialize()
{
    return 0;
}
uint32_t DB_Client_Shutdown()
{
    return 0;
}
uint32_t DB_Client_SetupHostID()
{
    return 0;
}
uint32_t DB_Client_ResetAllMailboxPollingDates()
{
    return 0;
}
uint32_t DB_Client_FindClientIDsByName(const std::vector<std::string>&, std::vector<uint32_t>& ids)
{
    ids.clear();
    return 0;
}

void RegisterEmptyRecordModules()
{
    FileRecordServices services = GetFileRecordServices();
    services.DB_Lists_Initialize = [] { return 0; };
    services.DB_Garbage_Initialize = [] { return 0; };
    services.DB_Garbage_Shutdown = [] { return 0; };
    FillLogRecordServices(services);
    services.DB_Files_GetNumRecords = [](uint32_t* count) {
        *count = 0;
        return 0;
    };
    RegisterFileRecordServices(services);
}
