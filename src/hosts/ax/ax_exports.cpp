// The exports of libaxVDWebClient.so, the library's only visible names
// (ax_exports.map): the object server loads it by its registered path and
// asks DllGetClassObject for the class object of VDWebClient; vdregsvr
// registers it.
#include "hosts/ax/ax_control.h"
#include "platform/com/inproc_exports.h"

VD_INPROC_SERVER_EXPORTS(AxGetClassObject, AxModuleLockCount, RegisterAxServer)
