// The control reaches the assistant through the system's proxy.
#include "hosts/ax/ax_control.h"

AssistantProxyFactory ControlProxyFactory()
{
    return CreateAssistantProxy;
}
