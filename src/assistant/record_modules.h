// The record modules of the assistant: the file records, the lists and the
// contact store register their services.
#pragma once

// Registers the record modules (call before the database starts).
void RegisterAssistantRecordModules();
