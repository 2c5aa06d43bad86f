// The script input of builds with tests (ui_script.h).
#include "platform/ui/ui_script.h"

#if VD_UI_SCRIPT

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/ui/driver.h"
#include "platform/ui/file_dialog.h"
#include "platform/ui/model.h"
#include "platform/win32/utf.h"

namespace plat::ui {

using namespace detail;

namespace {

// '\r' counts as a space, so scripts with CRLF line ends parse the same. Text with nothing but
// spaces gives an empty view.
std::string_view TrimSpaces(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

void Report(int line, const std::string& what)
{
    std::fprintf(stderr, "ui script, line %d: %s\n", line, what.c_str());
}

// Each answer is used once, in script order. The lock is released on return, before the caller
// acts on the dialog.
std::optional<ScriptAnswer> TakeNext(std::mutex& mutex, std::deque<ScriptAnswer>& answers)
{
    std::lock_guard lock(mutex);
    if (answers.empty()) return std::nullopt;
    ScriptAnswer answer = std::move(answers.front());
    answers.pop_front();
    return answer;
}

// Sends what a click on the Cancel button would send, so the dialog ends through its own
// procedure.
void CancelDialog(HWND window)
{
    SendMessage(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), ToLParam(GetDlgItem(window, IDCANCEL)));
}

// The view is not a direct child of the dialog: it sits inside the control lst2, hence the two
// lookups.
HWND FileView(HWND dialog)
{
    return GetDlgItem(GetDlgItem(dialog, lst2), kFileViewId);
}

// The match is exact, including case, and the first one wins; -1 when there is none.
int ItemNamed(HWND view, std::u16string_view name)
{
    std::vector<std::u16string> items = driver::Items(view);
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i] == name) return static_cast<int>(i);
    return -1;
}

}  // namespace

// The first bad line fails the whole script, and `error`, when given, gets its number and the
// reason. Each "files" line opens a block that collects the steps after it, until a "folder" or
// "message" line closes it or another "files" line starts a new one.
std::optional<Script> ParseScript(std::string_view text, std::string* error)
{
    Script script;
    ScriptAnswer* files = nullptr;  // the files block that steps go to
    int number = 0;
    auto fail = [&](const std::string& why) -> std::optional<Script> {
        if (error) *error = "line " + std::to_string(number) + ": " + why;
        return std::nullopt;
    };
    size_t start = 0;
    // With `<=`, text that ends in a newline gives one more, empty line, which is skipped; `start`
    // then passes the size and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = TrimSpaces(text.substr(start, end - start));
        start = end + 1;
        ++number;
        if (line.empty() || line.front() == '#') continue;
        // Without a space this is npos, and the substr below takes the whole line as the command.
        const size_t space = line.find_first_of(" \t");
        const std::string_view command = line.substr(0, space);
        std::u16string argument;
        if (space != std::string_view::npos && !plat::Utf8ToUtf16(TrimSpaces(line.substr(space)), argument))
            return fail("not UTF-8");

        if (command == "files") {
            if (!argument.empty()) return fail("\"files\" takes no argument");
            script.answers.push_back(ScriptAnswer{ModalKind::FileDialog, {}, {}, number});
            // The pointer is replaced here after each push and cleared before a "folder" or
            // "message" is pushed, so it always refers to the last answer and no push can leave it
            // dangling.
            files = &script.answers.back();
            continue;
        }
        if (command == "folder" || command == "message") {
            files = nullptr;
            if (command == "message" && argument.empty()) return fail("\"message\" needs a button");
            // "folder" without a path is allowed: it stands for cancelling the picker.
            if (command == "folder" && !argument.empty() && argument.front() != u'/')
                return fail("\"folder\" needs an absolute path");
            script.answers.push_back(ScriptAnswer{
                command == "folder" ? ModalKind::FolderPicker : ModalKind::MessageBox, {}, argument, number});
            continue;
        }
        ScriptStep step;
        step.line = number;
        step.argument = argument;
        if (command == "cd") step.kind = ScriptStep::Cd;
        else if (command == "select") step.kind = ScriptStep::Select;
        else if (command == "open") step.kind = ScriptStep::Open;
        else if (command == "type") step.kind = ScriptStep::Type;
        else if (command == "click") step.kind = ScriptStep::Click;
        else return fail("unknown command \"" + std::string(command) + "\"");
        if (!files) return fail("\"" + std::string(command) + "\" outside a \"files\" block");
        // "type" may have an empty argument. For the other steps this check must come before the
        // "cd" check below, which reads the first character.
        if (step.kind != ScriptStep::Type && argument.empty())
            return fail("\"" + std::string(command) + "\" needs an argument");
        if (step.kind == ScriptStep::Cd && argument.front() != u'/') return fail("\"cd\" needs an absolute path");
        files->steps.push_back(std::move(step));
    }
    return script;
}

// Answers are sorted into one queue per kind, so script order counts only within a kind. With
// "message", "files", "message", a file dialog may come before or after either message box and
// still get its block.
ScriptUser::ScriptUser(Script script)
{
    for (ScriptAnswer& answer : script.answers) {
        switch (answer.kind) {
        case ModalKind::FileDialog:
            mFiles.push_back(std::move(answer));
            break;
        case ModalKind::FolderPicker:
            mFolders.push_back(std::move(answer));
            break;
        default:
            mMessages.push_back(std::move(answer));
            break;
        }
    }
}

// Null when the variable is unset or empty, so no script is in use. A script that cannot be read
// or parsed gives a user with no answers instead of null: file dialogs and folder pickers are then
// cancelled, and message boxes go to the default user.
std::shared_ptr<User> ScriptUser::FromEnvironment()
{
    const char* path = std::getenv(kUiScriptVariable);
    if (!path || !*path) return nullptr;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // An empty file passes this test: inserting no characters sets the failure on `text`, not on
    // `in`, and the result is a script without answers.
    if (!in) {
        std::fprintf(stderr, "ui script: cannot read %s; nothing will be answered\n", path);
        return std::make_shared<ScriptUser>(Script{});
    }
    std::string error;
    std::optional<Script> script = ParseScript(text.str(), &error);
    if (!script) {
        std::fprintf(stderr, "ui script %s, %s; nothing will be answered\n", path, error.c_str());
        return std::make_shared<ScriptUser>(Script{});
    }
    return std::make_shared<ScriptUser>(std::move(*script));
}

// True means the window was dealt with here. A file dialog gets one step per call, so it needs a
// call for each step while it stays open.
bool ScriptUser::Act(HWND window, ModalKind kind)
{
    switch (kind) {
    case ModalKind::FileDialog:
        return ActOnFileDialog(window);
    case ModalKind::FolderPicker:
        return ActOnFolderPicker(window);
    case ModalKind::MessageBox:
        return ActOnMessageBox(window);
    default:
        return false;
    }
}

bool ScriptUser::ActOnFileDialog(HWND window)
{
    ScriptStep step;
    // Carries the outcome out of the locked block: 0 for no answer left, positive for a step to
    // run, negative for a block whose steps are used up. Script lines count from 1, so 0 cannot be
    // a real line.
    int blockLine = 0;
    {
        // Held only while the step is copied out. Running a step calls into the dialog, and a
        // message box opened by it may come back to Act, which takes the same lock.
        std::lock_guard lock(mMutex);
        auto running = mRunning.find(window);
        if (running == mRunning.end()) {
            // Entries of dialogs that have ended go; this one takes the next answer.
            std::erase_if(mRunning, [](const auto& entry) { return !IsWindow(entry.first); });
            if (mFiles.empty()) {
                running = mRunning.end();
            } else {
                running = mRunning.emplace(window, Running{std::move(mFiles.front()), 0}).first;
                mFiles.pop_front();
            }
        }
        if (running != mRunning.end()) {
            blockLine = running->second.answer.line;
            if (running->second.next < running->second.answer.steps.size())
                step = running->second.answer.steps[running->second.next++];
            else
                mRunning.erase(running), blockLine = -blockLine;
        }
    }
    if (blockLine == 0) {
        std::fprintf(stderr, "ui script: no answer left for a file dialog; cancelled\n");
        CancelDialog(window);
        return true;
    }
    if (blockLine < 0) {
        Report(-blockLine, "the file dialog was still open after the last step; cancelled");
        CancelDialog(window);
        return true;
    }
    // One failed step gives up the rest of the block, since later steps assume that the earlier
    // ones worked.
    if (!DoStep(window, step)) {
        {
            std::lock_guard lock(mMutex);
            mRunning.erase(window);
        }
        CancelDialog(window);
    }
    return true;
}

// True when the step took effect; otherwise the reason has been reported with the step's line, and
// the caller cancels the dialog.
bool ScriptUser::DoStep(HWND window, const ScriptStep& step)
{
    const std::string argument = plat::Utf16ToUtf8Lenient(step.argument);
    switch (step.kind) {
    case ScriptStep::Cd: {
        HWND box = GetDlgItem(window, cmb2);
        // The box shows the folder in its plain form once the dialog is there.
        std::string plain = std::filesystem::path(argument).lexically_normal().string();
        // lexically_normal keeps a trailing slash: "/a/b/../c/" becomes "/a/c/" and then "/a/c"
        // here. The size check leaves the root "/" as it is.
        while (plain.size() > 1 && plain.back() == '/')
            plain.pop_back();
        // Typing alone is not enough: Enter makes the dialog take the path, and the box must then
        // read the plain form of the folder.
        if (driver::Type(box, step.argument) && driver::PressKey(box, VK_RETURN) &&
            plat::Utf16ToUtf8Lenient(GetWindowText(box)) == plain)
            return true;
        Report(step.line, "cannot show the folder " + argument);
        return false;
    }
    case ScriptStep::Select:
    case ScriptStep::Open: {
        HWND view = FileView(window);
        const int index = ItemNamed(view, step.argument);
        if (index < 0) {
            Report(step.line, "no item " + argument + " in the folder shown");
            return false;
        }
        bool done;
        if (step.kind == ScriptStep::Open) {
            done = driver::DoubleClick(view, index);
        } else {
            std::vector<int> selection = driver::Selection(view);
            // Adds to what is selected already, so successive "select" steps build up a multiple
            // selection: with item 2 selected and item 5 named, the view is given {2, 5}. An item
            // already selected is not added twice.
            if (std::find(selection.begin(), selection.end(), index) == selection.end()) selection.push_back(index);
            done = driver::Select(view, selection);
        }
        if (!done) Report(step.line, "cannot use the file view");
        return done;
    }
    case ScriptStep::Type:
        if (driver::Type(GetDlgItem(window, edt1), step.argument)) return true;
        Report(step.line, "cannot type into the file name field");
        return false;
    case ScriptStep::Click: {
        // The button is found by its text, not by an id.
        HWND button = driver::FindControl(window, step.argument);
        if (button != kNoWindow && driver::Click(button)) return true;
        Report(step.line, button == kNoWindow ? "no button " + argument : "the button " + argument + " is disabled");
        return false;
    }
    }
    return false;
}

// Handled in a single call, unlike a file dialog. An answer without a path cancels silently, while
// a missing answer is also reported.
bool ScriptUser::ActOnFolderPicker(HWND window)
{
    std::optional<ScriptAnswer> answer = TakeNext(mMutex, mFolders);
    if (!answer || answer->argument.empty()) {
        if (!answer) std::fprintf(stderr, "ui script: no answer left for a folder picker; cancelled\n");
        CancelDialog(window);
        return true;
    }
    // The order matters: the path goes in before OK is clicked, and only then does a dialog that
    // is still running show that the path was not accepted.
    if (!driver::Type(GetDlgItem(window, edt1), answer->argument) || !driver::Click(GetDlgItem(window, IDOK)) ||
        IsModalDialogRunning(window)) {
        Report(answer->line, "cannot choose the folder " + plat::Utf16ToUtf8Lenient(answer->argument));
        CancelDialog(window);
    }
    return true;
}

// The answer is used up even when its button cannot be clicked. In that case, and when no answer
// is left, the default user decides, so a message box is not simply cancelled like the other
// dialogs.
bool ScriptUser::ActOnMessageBox(HWND window)
{
    std::optional<ScriptAnswer> answer = TakeNext(mMutex, mMessages);
    if (answer) {
        HWND button = driver::FindControl(window, answer->argument);
        if (button != kNoWindow && driver::Click(button)) return true;
        Report(answer->line, "no button " + plat::Utf16ToUtf8Lenient(answer->argument) + " in the message box");
    }
    return DefaultUser().Act(window, ModalKind::MessageBox);
}

}  // namespace plat::ui

#endif  // VD_UI_SCRIPT
