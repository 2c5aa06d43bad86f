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
#include "platform/ui/gtk/desktop.h"

#include <memory>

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

namespace {
// On a desktop the page's choosers are real dialogs while the plug-in is loaded.
std::unique_ptr<plat::ui::desktop::SharedDesktop> gDesktop;
}  // namespace

NP_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browserFuncs)
{
    const NPError result = NpInitialize(browserFuncs);
    if (result == NPERR_NO_ERROR && !gDesktop)
        gDesktop = std::make_unique<plat::ui::desktop::SharedDesktop>(plat::ui::desktop::Mode::Choosers);
    return result;
}

NP_EXPORT NPError NP_Shutdown()
{
    gDesktop.reset();
    return NpShutdown();
}
