// The record modules of the assistant: the file and log records register
// their services; the contact store is empty in this build of the assistant.
#pragma once

// Registers the record modules (call before the database starts).
void RegisterAssistantRecordModules();

// The name the first, empty record modules were registered under; callers
// that still use it get the record modules all the same.
inline void RegisterEmptyRecordModules()
{
    RegisterAssistantRecordModules();
}
