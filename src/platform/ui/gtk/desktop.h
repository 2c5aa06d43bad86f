// The window model on a real display: one GTK 3 layer over the headless
// model (window.h). Where a display is there (DISPLAY or WAYLAND_DISPLAY) and
// no test script answers the choosers (VONDREL_UI_SCRIPT, in builds with
// tests), a program puts a DesktopSession at the top of its main:
//
//     plat::ui::desktop::DesktopSession desktop(plat::ui::desktop::Mode::Windows);
//     ... run the program ...
//
// What it does:
// - Choosers: the open-file dialog and the folder picker of the model are
//   answered by a real chooser (GTK's own file dialog for files and folders
//   together; GtkFileChooserNative, which is the desktop's portal where one
//   runs, for a folder and wherever only the portal can show the user's
//   files). What the person picks is played into the model's dialog as a
//   person would (show the folder, select the items, press the chooser's
//   buttons), so the program's own dialog code sees the choice; Cancel
//   cancels the model's dialog.
// - Windows (Mode::Windows): every visible top-level window of the model gets
//   a GTK window whose drawing area paints the window's entry in the display
//   list (display_list.h) with cairo: its menu bar, controls, scroll bars and
//   recorded painting. Clicks on buttons, list lines, tabs and menus, the
//   mouse wheel, Enter and Escape, the close box, resizing, minimising and
//   restoring are handed back to the model as the driver's actions
//   (driver.h). Message boxes and dialogs then wait for the person. In
//   Mode::Choosers the other windows stay headless and message boxes get their
//   default answer, as without a display.
//
// Threads: GTK runs on a thread of its own (its main loop on the default
// context). It reads the model only through display-list snapshots and hands
// what the person did to the window's own thread through that thread's queue
// (driver::Later); the model's threads hand the layer work only through the
// layer's own queue. Neither ever waits for the other. A process whose GTK is
// already initialised by someone else (a browser that loads a plug-in) keeps
// the headless model. Without a display, when GTK cannot open it, or when it
// does not answer within 10 s (a stopped X server), the session does nothing
// and the model stays headless. When the display goes away later (the X
// server ended, the session logged out), the layer ends alone: its choosers'
// dialogs are cancelled, the windows go on headless, the program goes on.
//
// The choosers open first in the model's folder (the upload chooser's last
// folder, else the user's home), the folder picker where the last one chose,
// with nothing selected; Enter in the upload chooser's location bar enters a
// typed folder, its Select takes what is selected or typed. A typed path
// that does not exist keeps the chooser open with a message naming it; a
// pick that the model's dialog does not show (hidden, not UTF-8) is noted
// for the dialog's caller to report (NoteLeftOutPick, file_dialog.h).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace plat::ui::desktop {

enum class Mode {
    Choosers,  // only the choosers are real (browser-side hosts)
    Windows,   // the choosers and every window (the assistant)
};

// Whether a display is there and no test script answers the windows.
bool DisplayWanted();

class DesktopSession {
public:
    explicit DesktopSession(Mode mode);
    // Closes the layer's windows and ends its thread.
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // True when the layer runs (a display was opened).
    bool Active() const { return mActive; }

private:
    bool mActive = false;
};

// A session shared by the objects of a library that a host loads (a
// plug-in's instances, a control's objects): the first holder starts it, the
// last one ends it. Holders may live on any threads.
class SharedDesktop {
public:
    explicit SharedDesktop(Mode mode);
    ~SharedDesktop();
    SharedDesktop(const SharedDesktop&) = delete;
    SharedDesktop& operator=(const SharedDesktop&) = delete;
};

// How long a start waits for the display to answer: an X server that is
// stopped (or a dead ssh -X tunnel) accepts the connection and never
// answers, and past this the program goes on headless. Once it answered,
// GTK's own start (its modules, settings and fonts, slow on a busy machine)
// has a minute of its own.
inline constexpr std::chrono::seconds kDisplayAnswerLimit{10};
inline constexpr std::chrono::seconds kGtkStartLimit{60};

// For tests: runs on the layer's thread once the display answered, just
// before GTK's own start, at every session's start (a slow start of GTK,
// played); empty for none. Set while no session starts.
void SetGtkStartHookForTesting(std::function<void()> hook);

// What the layer draws for a line of text (UTF-8) in `ink` on `paper`
// (0xRRGGBB each), for tests that read what a screen shows: `width` x
// `height` pixels of 3 bytes (red, green, blue), row by row, the text placed
// as the layer places it at the top left of a 13-pixel line. Empty without
// GTK.
struct TextImage {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
};
TextImage DrawnText(const std::string& text, unsigned ink, unsigned paper);

// What the layer draws of the text (UTF-8) of a static that shortens at its
// end (SS_ENDELLIPSIS) in a box `width` pixels wide: the text when it fits,
// else its start and "…", so that the line as DrawnText draws it is at most
// `width` wide. Without GTK, the text as it is.
std::string FittedText(const std::string& text, int width);

}  // namespace plat::ui::desktop
