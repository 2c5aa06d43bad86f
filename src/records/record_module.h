// Registration of the record modules: builds the one table of record services
// that the lower layers call (runtime/file_record_services.h) and installs it.
//
// Each area fills its own slots: FillFileRecordServices (variable-length
// data, file records, garbage and ageing) here; FillListServices
// (records/db_lists.h) and FillLogRecordServices (records/db_log.h) beside it.
#pragma once

#include "runtime/file_record_services.h"

// Fills the slots of the variable-length data, the file records and the
// garbage module.
void FillFileRecordServices(FileRecordServices& services);

// Builds the table from every area and registers it once. Call at start-up,
// before the database starts and before other threads run.
void RegisterRecordModule();
