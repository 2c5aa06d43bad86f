// The record modules as this build of the assistant has them: the real
// contact store, and file and log record modules that hold no records and
// have nothing to start or stop (every other record operation answers that it
// is not available).
#include "assistant/record_modules.h"

#include "contacts/contact_store.h"
#include "runtime/file_record_services.h"

void RegisterEmptyRecordModules()
{
    FileRecordServices services = GetFileRecordServices();
    services.DB_Lists_Initialize = [] { return 0; };
    services.DB_Garbage_Initialize = [] { return 0; };
    services.DB_Garbage_Shutdown = [] { return 0; };
    services.DB_Log_Initialize = [] { return 0; };
    services.DB_Log_Shutdown = [] { return 0; };
    services.DB_Files_GetNumRecords = [](uint32_t* count) {
        *count = 0;
        return 0;
    };
    RegisterFileRecordServices(services);
    RegisterContactStore();
}
