// The log slots of the record services table, through which the database
// layer's start, shutdown and event logger reach the log records.
#include "records/db_log.h"

#include "database/db_manager.h"

namespace {

// The table is called from below the record layer, where nothing expects an
// exception: a thrown code (no pooled connection) becomes the result.
int AddThroughTable(lpb* block, uint16_t notify, uint16_t extra, bool fatal)
{
    try {
        return DB_Log_Add(block, notify, extra, fatal);
    } catch (...) {
        return static_cast<int>(DB_CodeOfCurrentException());
    }
}

int Initialize()
{
    return DB_Log_Initialize();
}

int Shutdown()
{
    return DB_Log_Shutdown();
}

}  // namespace

void FillLogRecordServices(FileRecordServices& services)
{
    services.DB_Log_Initialize = Initialize;
    services.DB_Log_Shutdown = Shutdown;
    services.DB_Log_Add = AddThroughTable;
}
