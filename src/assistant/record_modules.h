// The record modules of this build of the assistant: the contact store, and
// empty file and log record modules, so that the database starts and stops.
#pragma once

// Registers the contact store and record modules that hold no records.
void RegisterEmptyRecordModules();
