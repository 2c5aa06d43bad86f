/*
 * Runs the application object on a message loop, with no real window behind it. RunModal makes the
 * object, calls its two start phases and loops until OnQuit sets mEnded or a quit message arrives.
 * Browser requests and closes, including those from signals, are posted as closures to the loop
 * kept in mLoop, and OnQuit shuts the application down and destroys it.
 */
#include "assistant/standin_app.h"

#include "assistant/assistant_app.h"
#include "assistant/browser_notifications.h"
#include "assistant/com_vdassistant.h"
#include "platform/win32/message_loop.h"

#include <cstdio>

// ---- the application

void WindowApplication::RaiseAssistantQuitting(int32_t cookie)
{
    (void)CComVDAssistant::FireNotify(cookie, AssistantNotificationText("AssistantQuitting").c_str());
}

void WindowApplication::TellProxiesQuitting()
{
    if (com::ComPtr<CComVDAssistant> assistant = CComVDAssistant::Live())
        for (uint32_t cookie : assistant->AdvisedCookies())
            RaiseAssistantQuitting(static_cast<int32_t>(cookie));
}

// ---- the window

StandInMainWindow::StandInMainWindow()
    : StandInMainWindow([] { return std::make_unique<CAssistantApp>(); })
{
}

StandInMainWindow::StandInMainWindow(ApplicationFactory makeApplication)
    : mAlive(std::make_shared<bool>(true)), mMakeApplication(std::move(makeApplication))
{
}

StandInMainWindow::~StandInMainWindow()
{
    if (mLoop) (void)mLoop->HandleQuitSignals(nullptr);
}

int StandInMainWindow::RunModal(plat::MessageLoop& loop)
{
    mLoop = plat::MessageLoop::ForCurrentThread();
    std::weak_ptr<bool> alive = mAlive;
    if (!loop.HandleQuitSignals([this, alive](int) {
            if (!alive.expired()) (void)PostClose();
        }))
        std::fprintf(stderr, "VDAssistant: SIGINT and SIGTERM cannot be taken\n");

    mApplication = mMakeApplication();
    // Phase 1, then (once the log list would be filled) phase 2.
    const bool phase1 = mApplication->Startup();
    // Called even when phase 1 failed, since phase 2 signals the ready event; either failure makes
    // the exit code 1.
    const bool phase2 = mApplication->Startup();
    mExitCode = phase1 && phase2 ? 0 : 1;
    // A quit message (the module's monitor) ends the loop too.
    if (!loop.RunUntil([this] { return mEnded; })) OnQuit();
    (void)loop.HandleQuitSignals(nullptr);
    return mExitCode;
}

bool StandInMainWindow::PostBrowserRequest(int32_t cookie, std::unique_ptr<char[]> request)
{
    if (!mLoop || mEnded) return false;
    // The closure captures this, so the weak token lets it do nothing once the window is
    // destroyed.
    std::weak_ptr<bool> alive = mAlive;
    std::shared_ptr<char[]> text(std::move(request));
    return mLoop->Post([this, alive, cookie, text] {
        // A request queued before the close may run after OnQuit has reset the application; it is
        // then dropped.
        if (!alive.expired() && mApplication) mApplication->ExecuteRequest(text.get(), cookie);
    });
}

bool StandInMainWindow::PostBringToFront(int32_t flag)
{
    // No window to raise on this system; the request is taken.
    (void)flag;
    return mLoop && !mEnded;
}

bool StandInMainWindow::PostClose()
{
    if (!mLoop) return false;
    std::weak_ptr<bool> alive = mAlive;
    return mLoop->Post([this, alive] {
        if (!alive.expired()) OnQuit();
    });
}

void StandInMainWindow::OnQuit()
{
    // A second close, or one before the application is made, does nothing. mEnded is set before
    // Shutdown so that requests posted during it are refused.
    if (!mApplication) return;
    mEnded = true;
    mApplication->Shutdown();
    mApplication.reset();
}
