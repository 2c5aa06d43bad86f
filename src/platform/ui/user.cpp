// The user stand-in of modal windows.
#include "platform/ui/user.h"

#include <cstdio>

#include "platform/ui/driver.h"
#include "platform/ui/model.h"
#include "platform/ui/ui_script.h"
#include "platform/win32/utf.h"

namespace plat::ui {

using namespace detail;

namespace {

// The stand-in a process starts with: in builds with tests, the script that
// VONDREL_UI_SCRIPT names; else the default. Chosen once.
std::shared_ptr<User> InitialUser()
{
    static const std::shared_ptr<User> initial = []() -> std::shared_ptr<User> {
#if VD_UI_SCRIPT
        if (std::shared_ptr<User> script = ScriptUser::FromEnvironment()) return script;
#endif
        return std::make_shared<DefaultUser>();
    }();
    return initial;
}

}  // namespace

bool DefaultUser::Act(HWND window, ModalKind kind)
{
    switch (kind) {
    case ModalKind::MessageBox: {
        const std::string caption = plat::Utf16ToUtf8Lenient(GetWindowText(window));
        const std::string text = plat::Utf16ToUtf8Lenient(GetDlgItemText(window, 0xFFFF));
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        HWND button = DefaultButton(window);
        // With no default button, or a click that fails, this reports false and the modal loop
        // goes on waiting for messages.
        return button != kNoWindow && driver::Click(button);
    }
    case ModalKind::FileDialog:
    case ModalKind::FolderPicker:
        SendMessage(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), ToLParam(GetDlgItem(window, IDCANCEL)));
        return true;
    case ModalKind::Dialog:
    default:
        return false;
    }
}

std::shared_ptr<User> GetUser()
{
    Model& model = Model::Get();
    {
        std::lock_guard lock(model.mutex);
        if (model.user) return model.user;
    }
    std::shared_ptr<User> initial = InitialUser();
    std::lock_guard lock(model.mutex);
    if (!model.user) model.user = initial;
    return model.user;
}

void SetUser(std::shared_ptr<User> user)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    model.user = std::move(user);
}

}  // namespace plat::ui
