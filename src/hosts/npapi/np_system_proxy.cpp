// The plug-in's objects reach the assistant through the system's proxy.
#include "hosts/npapi/np_plugin.h"

AssistantProxyFactory PluginProxyFactory()
{
    return CreateAssistantProxy;
}
