// The contact store and the file and log record modules as this build of the
// assistant has them: empty, so that the database starts and stops.
#pragma once

// Registers the log records and, for the other record modules, modules that
// hold no records and have nothing to start or stop.
void RegisterEmptyRecordModules();
