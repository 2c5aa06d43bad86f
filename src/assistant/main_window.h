// The assistant's main window as the program's entry and its COM object see
// it: the status dialog, whose modal loop is the program's main loop. The
// entry runs it (RunModal); the COM object and the module hand it requests
// by posting, from the main thread or any other.
//
// The window posts into the main thread's message loop; what it does with a
// request is its application object's affair. A window that no longer runs
// refuses posts (false), and the caller then reports the failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace plat {
class MessageLoop;
}

class AssistantMainWindow {
public:
    virtual ~AssistantMainWindow() = default;

    // Runs the dialog modally on the main thread's loop: creates and starts
    // the application object, handles what is posted, and returns when the
    // dialog ends (the user quits, SIGINT or SIGTERM, or a quit message).
    // The dialog signals the ready event "BWL_ASSISTANT_READY" when its
    // start-up is over, whether it succeeded or not. Returns the dialog's end
    // code.
    virtual int RunModal(plat::MessageLoop& loop) = 0;

    // WM_APP+5: a browser request (NUL-terminated UTF-8, owned by the
    // window from now on) for the proxy with the advise cookie.
    [[nodiscard]] virtual bool PostBrowserRequest(int32_t cookie, std::unique_ptr<char[]> request) = 0;
    // WM_APP+4: non-zero brings the window forward, zero sends it back.
    [[nodiscard]] virtual bool PostBringToFront(int32_t flag) = 0;
    // WM_CLOSE: the window's quit path.
    [[nodiscard]] virtual bool PostClose() = 0;
};

using MainWindowFactory = std::function<std::unique_ptr<AssistantMainWindow>()>;

// The application object as the COM object needs it at its end: while the
// application exists, the COM object's destruction tells every advised proxy
// that the assistant quits through it (the message's form is the
// application's).
class AssistantApplicationEvents {
public:
    virtual ~AssistantApplicationEvents() = default;
    virtual void RaiseAssistantQuitting(int32_t cookie) = 0;
    // The proxy of the cookie has gone (its connection ended, or it
    // unadvised): main thread, from the connection point.
    virtual void ProxyGone(int32_t cookie) { (void)cookie; }
};

// The live application object; null while there is none. Set and cleared on
// the main thread by the application's constructor and destructor.
void SetAssistantApplication(AssistantApplicationEvents* application);
AssistantApplicationEvents* CurrentAssistantApplication();
