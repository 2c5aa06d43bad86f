// The script input of the window model: in builds with tests only
// (VD_UI_SCRIPT), a file named by the environment variable VONDREL_UI_SCRIPT
// answers the process's choosers and message boxes, so that a program driven
// from outside (a browser host started by a real browser, an assistant started
// by a proxy) can pick files without a person. Builds for users have no such
// input: there a chooser with nobody to answer it is cancelled.
//
// The script is UTF-8 text, one command a line. Blank lines and lines that
// start with '#' are skipped; a command's argument is the rest of its line,
// without spaces at either end. Each answer is used once, in order, by the
// next window of its kind:
//
//     files                 answers the next open-file dialog with the steps below it:
//       cd /abs/folder        shows that folder (typed into the folder box, then Enter)
//       select name           adds the item of that name to the file view's selection
//       open name             double-clicks the item of that name
//       type text             types the text into the file name field
//       click button          clicks the button with that text ('&' and case ignored)
//     folder /abs/folder    answers the next folder picker with that folder
//     folder                cancels the next folder picker
//     message button        presses that button in the next message box
//
//     files
//     cd /tmp/upload
//     select a.txt
//     select docs
//     click Add
//     click OK
//     folder /tmp/downloads
//
// A step that cannot be done (no such item or button, a disabled button, a
// folder that does not exist) is reported on standard error with its line,
// and its dialog is cancelled. A file dialog still open after its last step is
// cancelled; one with no answer left is cancelled; a folder picker with no
// answer left is cancelled; a message box with no answer left gets its default
// button. A script that cannot be read or parsed answers nothing (and says why
// on standard error).
#pragma once

#if VD_UI_SCRIPT

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/user.h"

namespace plat::ui {

inline constexpr const char* kUiScriptVariable = "VONDREL_UI_SCRIPT";

struct ScriptStep {
    enum Kind { Cd, Select, Open, Type, Click } kind = Click;
    std::u16string argument;
    int line = 0;
};

struct ScriptAnswer {
    ModalKind kind = ModalKind::FileDialog;  // FileDialog, FolderPicker or MessageBox
    std::vector<ScriptStep> steps;           // FileDialog
    std::u16string argument;                 // FolderPicker: the folder ("" cancels); MessageBox: the button
    int line = 0;
};

struct Script {
    std::vector<ScriptAnswer> answers;
};

// Parses a script; nothing, with "line N: why" in *error, when a line is wrong.
std::optional<Script> ParseScript(std::string_view text, std::string* error);

class ScriptUser : public User {
public:
    explicit ScriptUser(Script script);
    // The script VONDREL_UI_SCRIPT names; null when it names none.
    static std::shared_ptr<User> FromEnvironment();

    bool Act(HWND window, ModalKind kind) override;

private:
    bool ActOnFileDialog(HWND window);
    bool ActOnFolderPicker(HWND window);
    bool ActOnMessageBox(HWND window);
    bool DoStep(HWND window, const ScriptStep& step);

    std::mutex mMutex;
    std::deque<ScriptAnswer> mFiles;
    std::deque<ScriptAnswer> mFolders;
    std::deque<ScriptAnswer> mMessages;
    struct Running {
        ScriptAnswer answer;
        size_t next = 0;
    };
    std::map<HWND, Running> mRunning;  // file dialogs being answered
};

}  // namespace plat::ui

#endif  // VD_UI_SCRIPT
