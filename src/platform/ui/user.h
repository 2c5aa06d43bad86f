// Who answers modal windows in a process that has no person in front of it.
//
// Each modal loop (dialogs, message boxes, the choosers), whenever it has
// nothing left to deliver, asks the process's user stand-in to act on its
// window. The stand-in acts through the driver (driver.h) on the calling
// thread, which owns the window, and says whether it did something; the loop
// then delivers what that caused and asks again. When it did nothing the loop
// waits for messages (from other threads, timers, or a driver on another
// thread).
//
// The default stand-in:
// - a message box: writes "<caption>: <text>" to standard error and presses
//   the default button;
// - the open-file dialog and the folder picker: cancels them, since nobody
//   can choose;
// - any other dialog: waits.
// In builds with tests, a script named by the environment variable
// VONDREL_UI_SCRIPT replaces the default stand-in (ui_script.h).
#pragma once

#include <functional>
#include <memory>

#include "platform/ui/ui_types.h"

namespace plat::ui {

enum class ModalKind { Dialog, MessageBox, FileDialog, FolderPicker };

class User {
public:
    virtual ~User() = default;
    // Called on the window's thread; true when it acted.
    virtual bool Act(HWND window, ModalKind kind) = 0;
};

// The default stand-in described above.
class DefaultUser : public User {
public:
    bool Act(HWND window, ModalKind kind) override;
};

// Never acts: modal windows wait for a driver (for example on another thread).
class PatientUser : public User {
public:
    bool Act(HWND, ModalKind) override { return false; }
};

// Acts through a function.
class FunctionUser : public User {
public:
    explicit FunctionUser(std::function<bool(HWND, ModalKind)> act) : mAct(std::move(act)) {}
    bool Act(HWND window, ModalKind kind) override { return mAct(window, kind); }

private:
    std::function<bool(HWND, ModalKind)> mAct;
};

// The process's stand-in (first use: the script when one is configured, else
// the default). Setting null restores that choice.
std::shared_ptr<User> GetUser();
void SetUser(std::shared_ptr<User> user);

// Puts a stand-in in place for a scope (tests).
class ScopedUser {
public:
    explicit ScopedUser(std::shared_ptr<User> user) : mPrevious(GetUser()) { SetUser(std::move(user)); }
    ~ScopedUser() { SetUser(mPrevious); }
    ScopedUser(const ScopedUser&) = delete;
    ScopedUser& operator=(const ScopedUser&) = delete;

private:
    std::shared_ptr<User> mPrevious;
};

}  // namespace plat::ui
