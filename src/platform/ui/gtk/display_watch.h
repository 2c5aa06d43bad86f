// The end of an X display without the end of the process.
//
// Xlib ends a program whose display connection breaks (the X server ended or
// crashed, the session logged out, an ssh -X tunnel died): it calls the I/O
// error handler, which GDK sets to one that exits, and then the display's
// exit handler, exit(1) by default. WatchDisplay replaces both, so that the
// GTK layer can end alone and the program go on without a display:
//
//     if (!WatchDisplay(gdk_display_get_default(), &OnGone, this)) ...  // not X11: not watched
//
// `gone(data)` runs on the thread that made the failing call (GTK's), from
// inside that call; after it every call on the connection fails at once, so
// the caller should leave GTK's loop (gtk_main_quit) and talk to the display
// no more. It runs once per display.
#pragma once

#include <gdk/gdk.h>

namespace plat::ui::desktop {

// GTK thread, once GDK has opened `display`. False when the display is not
// an X11 one (nothing is watched).
bool WatchDisplay(GdkDisplay* display, void (*gone)(void* data), void* data);

// Connects to the X display that DISPLAY names and lets it go again: returns
// once the X server answered, refused, or is not there (no DISPLAY). A
// server that is stopped accepts the connection and never answers, and then
// this never returns: the caller bounds the wait.
void AskDisplay();

}  // namespace plat::ui::desktop
