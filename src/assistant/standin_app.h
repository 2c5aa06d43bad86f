// The stand-in application object and status dialog of this build: enough
// of the assistant's main window for the program to run as the user's local
// server. The application starts the engine's ground floor (files,
// configuration, preferences, support files, security set-up, database),
// signals the ready event, checks each browser request's frame (JSON, "type"
// "Request", "code" StartUpload or StartDownload) and answers it with an
// "Error" notification (a request it cannot place answers text 37011), and
// at shut-down tells every advised proxy "AssistantQuitting" and closes the
// database. The dialog has no window on this system: it runs the main loop,
// takes SIGINT and SIGTERM as its close, and quits on close or on a quit
// message.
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

    // Starts the application and signals the ready event, whether the start
    // succeeded or not. False when it failed (the error is logged).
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

class StandInApplication : public WindowApplication {
public:
    bool Startup() override;
    void ExecuteRequest(const std::string& request, int32_t cookie) override;
    void Shutdown() override;

private:
    void RaiseError(int32_t cookie, uint32_t code);
    uint32_t mStartError = 0;
    bool mStarted = false;
};

class StandInMainWindow : public AssistantMainWindow {
public:
    using ApplicationFactory = std::function<std::unique_ptr<WindowApplication>()>;
    // The window of this build runs a StandInApplication.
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
