// Watching an X display's connection (display_watch.h). Xlib's own names
// (Window, Status, None, ...) stay in this file.
#include "platform/ui/gtk/display_watch.h"

#include <gdk/gdkx.h>

namespace plat::ui::desktop {

namespace {

struct Watch {
    void (*gone)(void*) = nullptr;
    void* data = nullptr;
};

// Replaces GDK's handler, which exits; returning lets Xlib go on to the
// display's exit handler.
int KeepGoing(Display*)
{
    return 0;
}

void DisplayGone(Display* display, void* watch)
{
    // Xlib took the display's user lock for its exit, which it never
    // releases: any thread that locks the display later (a library's clean-up
    // when the process ends) would wait for ever.
    XUnlockDisplay(display);
    const auto* w = static_cast<const Watch*>(watch);
    w->gone(w->data);
}

}  // namespace

bool WatchDisplay(GdkDisplay* display, void (*gone)(void* data), void* data)
{
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    // One for the process (GDK opens one display), kept for its life: Xlib
    // may call the handler as long as the connection is open, which a broken
    // one stays. A later layer of the process replaces the earlier one's.
    static Watch watch;
    watch = Watch{gone, data};
    (void)XSetIOErrorHandler(&KeepGoing);
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), &DisplayGone, &watch);
    return true;
}

void AskDisplay()
{
    if (Display* display = XOpenDisplay(nullptr)) XCloseDisplay(display);
}

}  // namespace plat::ui::desktop
