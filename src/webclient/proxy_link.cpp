#include "webclient/proxy_link.h"

int32_t CreateAssistantProxy(std::unique_ptr<AssistantProxyLink>& out)
{
    out.reset();
    // No proxy class is registered in this build.
    return AssistantProxyLink::kClassNotRegistered;
}
