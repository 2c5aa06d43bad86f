// The record modules as this build of the assistant has them: the file
// records and the lists fill the record services table, and the contact store
// registers itself with the database layer.
#include "assistant/record_modules.h"

#include "contacts/contact_store.h"
#include "records/db_lists.h"
#include "records/db_log.h"
#include "records/db_transfers.h"
#include "records/record_module.h"
#include "runtime/file_record_services.h"

void RegisterAssistantRecordModules()
{
    RegisterRecordModule();
    FileRecordServices services = GetFileRecordServices();
    FillListServices(services);
    FillLogRecordServices(services);
    (void)RegisterFileRecordServices(services);
    RegisterContactStore();
    // The transfers collections find their recipients in the contact store.
    (void)RegisterTransferContactLookups({DB_Client_FindClientIDByName, DB_Client_IsGroup, DB_Client_GetGroupMembers});
}
