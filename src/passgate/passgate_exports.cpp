// The exports of libPassgate.so, the library's only visible names: the
// object server loads it by its registered path and asks DllGetClassObject
// for the class object of AssistantProxy; vdregsvr registers it.
#include "passgate/assistant_proxy.h"
#include "platform/com/inproc_exports.h"

VD_INPROC_SERVER_EXPORTS(PassgateGetClassObject, PassgateLockCount, RegisterPassgateServer)
