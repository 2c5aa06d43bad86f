// The stand-in status dialog of this build: the assistant's main window
// without a window. It makes the application object (CAssistantApp, or the
// one a test program gives), starts it in its two phases, hands it what the
// COM object posts, runs the main loop, takes SIGINT and SIGTERM as its
// close, and on close or a quit message shuts the application down.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "assistant/main_window.h"

// What the stand-in dialog asks of its application object. The object is
// the process's application (SetAssistantApplication) while it lives.
class WindowApplication : public AssistantApplicationEvents {
public:
    WindowApplication() { SetAssistantApplication(this); }
    ~WindowApplication() override { SetAssistantApplication(nullptr); }
    WindowApplication(const WindowApplication&) = delete;
    WindowApplication& operator=(const WindowApplication&) = delete;

    // Called twice: phase 1 starts the engine, phase 2 ends the start-up
    // and signals the ready event, whether the start succeeded or not. False
    // when start-up failed (the error is logged).
    virtual bool Startup() = 0;
    // One browser request (UTF-8) for the proxy with the advise cookie.
    virtual void ExecuteRequest(const std::string& request, int32_t cookie) = 0;
    // Tells every advised proxy that the assistant quits (through
    // RaiseAssistantQuitting), then stops.
    virtual void Shutdown() = 0;

    // "AssistantQuitting" to the proxy of the cookie.
    void RaiseAssistantQuitting(int32_t cookie) override;

protected:
    // RaiseAssistantQuitting for every advised cookie.
    void TellProxiesQuitting();
};

class StandInMainWindow : public AssistantMainWindow {
public:
    using ApplicationFactory = std::function<std::unique_ptr<WindowApplication>()>;
    // The window of this build runs a CAssistantApp.
    StandInMainWindow();
    explicit StandInMainWindow(ApplicationFactory makeApplication);
    ~StandInMainWindow() override;

    int RunModal(plat::MessageLoop& loop) override;
    [[nodiscard]] bool PostBrowserRequest(int32_t cookie, std::unique_ptr<char[]> request) override;
    [[nodiscard]] bool PostBringToFront(int32_t flag) override;
    [[nodiscard]] bool PostClose() override;

private:
    void OnQuit();

    std::shared_ptr<plat::MessageLoop> mLoop;
    std::shared_ptr<bool> mAlive;  // posted closures hold it weakly
    ApplicationFactory mMakeApplication;
    std::unique_ptr<WindowApplication> mApplication;
    bool mEnded = false;
    int mExitCode = 0;
};
