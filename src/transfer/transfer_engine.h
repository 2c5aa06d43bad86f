// The transfer engine's registration where the engine starts: every
// connection state machine made afterwards gets a transfer unit (FT), and
// module 9's error texts are known to request_module_error_string.
//
//     RegisterStateMachineCreator();
//     RegisterTransferEngine();
//
// Call it on the main thread before the first connection is made. Hooks a
// test installs later with SetCSMHooks replace it only when they set their
// own newTransferUnit entry (MakeTransferUnit can be given there too).
#pragma once

#include <memory>

class CSM;
class TransferUnit;

void RegisterTransferEngine();
// Only the texts (RegisterTransferEngine does this too).
void RegisterTransferTexts();
// A transfer unit for the connection.
std::unique_ptr<TransferUnit> MakeTransferUnit(CSM& connection);
