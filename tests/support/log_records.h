// Many event-log records at once, written into the engine's database file by
// the sqlite3 command (one transaction), for tests of a large log.
#pragma once

#include <string>

#include "support/shell_output.h"

namespace testdb {

// Adds `count` information records of the current local time, each with the
// message "record-<id>". True when sqlite3 succeeded.
inline bool AddLogRecords(const std::string& databaseFile, int count)
{
    int status = -1;
    (void)testshell::Output(
        "sqlite3 '" + databaseFile +
            "' \"BEGIN; INSERT INTO dLOG(time_stamp, error_code, severity, entry_type, log_time) "
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(count) +
            ") SELECT datetime('now','localtime'), 0, 3, 0, datetime('now','localtime') FROM n; "
            "INSERT INTO dLOGMSGS(id, log_message) SELECT id, 'record-' || id FROM dLOG "
            "WHERE id NOT IN (SELECT id FROM dLOGMSGS); COMMIT;\"",
        &status);
    return status == 0;
}

}  // namespace testdb
