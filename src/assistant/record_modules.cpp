// The record modules as this build of the assistant has them: the file, list
// and log records fill the record services table, and the contact store
// registers itself with the database layer.
#include "assistant/record_modules.h"

#include "contacts/contact_store.h"
#include "records/db_transfers.h"
#include "records/record_module.h"

void RegisterAssistantRecordModules()
{
    RegisterRecordModule();
    RegisterContactStore();
    // The transfers collections find their recipients in the contact store.
    (void)RegisterTransferContactLookups({DB_Client_FindClientIDByName, DB_Client_IsGroup, DB_Client_GetGroupMembers});
}
