// The record modules as this build of the assistant has them: the file and
// log records register their services; the contact store is empty (the
// database start finds no contacts and nothing to start or stop).
#include "assistant/record_modules.h"

#include "records/db_log.h"
#include "records/record_module.h"
#include "runtime/contact_store_services.h"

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

void RegisterAssistantRecordModules()
{
    RegisterRecordModule();
    // The log records' slots.
    FileRecordServices services = GetFileRecordServices();
    FillLogRecordServices(services);
    (void)RegisterFileRecordServices(services);
}
