// The exports of the plug-in library, its only visible names (np_exports.map):
// the browser finds the plug-in's MIME type, swaps function tables with it
// and ends it. See np_plugin.h.
//
// Loading the library initialises the object server for the loading thread,
// the browser's plug-in thread, as a single apartment: that thread makes the
// assistant proxies and receives their notifications. It stays initialised
// for the life of the thread.
#include "hosts/npapi/np_plugin.h"
#include "platform/com/com_runtime.h"

namespace {

__attribute__((constructor)) void InitializeLoadingThread()
{
    // A thread already in the multithreaded apartment keeps it (its proxies
    // then fail to be made, and the page is told).
    (void)com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED);
}

}  // namespace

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
