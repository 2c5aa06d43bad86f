// The exports of the plug-in library, its only visible names (np_exports.map):
// the browser finds the plug-in's MIME type, swaps function tables with it
// and ends it. See np_plugin.h.
#include "hosts/npapi/np_plugin.h"

#define NP_EXPORT extern "C" __attribute__((visibility("default")))

NP_EXPORT const char* NP_GetMIMEDescription()
{
    return NpMimeDescription();
}

NP_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* pluginFuncs)
{
    return NpGetEntryPoints(pluginFuncs);
}

NP_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browserFuncs)
{
    return NpInitialize(browserFuncs);
}

NP_EXPORT NPError NP_Shutdown()
{
    return NpShutdown();
}
