/*
 * Runs dialogs, message boxes and menu bars with scripted code in the user's place. A modal call
 * returns only once its window has been ended, so the modal tests first install a User through
 * ScopedUser; its Act is called while the window is up and presses keys or clicks through the
 * driver, and the dialog procedure turns the resulting WM_COMMAND into EndDialog. Checks inside
 * the callbacks therefore see the window open, and checks after the call see the result and what
 * was restored. Modeless dialogs and menus are driven straight from the test body.
 */
#include "platform/ui/dialog.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/ui/driver.h"
#include "platform/ui/menu.h"
#include "platform/ui/user.h"
#include "ui_test_support.h"

namespace {

using namespace ui_test;
namespace driver = plat::ui::driver;

// Positions and sizes are in dialog units, not pixels. The order and the first row's numbers are
// checked by the first test, so a change here has to be carried over to its expected values.
constexpr DialogItemTemplate kMainItems[] = {
    {u"Button", u"DisconnectRemove", 316, 255, 180, 62, 14, BS_PUSHBUTTON | WS_DISABLED},
    {u"Static", u"", 318, 7, 7, 310, 8, SS_ETCHEDHORZ},
    {u"Button", u"OK", IDOK, 150, 180, 50, 14, BS_DEFPUSHBUTTON},
    {u"Button", u"Cancel", IDCANCEL, 200, 180, 50, 14},
};

// WS_VISIBLE is left out unless the caller adds it, and a modeless dialog made from the bare
// template stays hidden.
DialogTemplate MainTemplate(UINT extraStyle = 0)
{
    DialogTemplate dialog;
    dialog.caption = u"Vondrel Web Assistant";
    dialog.fontFace = u"Tahoma";
    dialog.cx = 324;
    dialog.cy = 201;
    dialog.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | extraStyle;
    dialog.items = kMainItems;
    return dialog;
}

// A user stand-in that does the given actions one per call, then ends the
// dialog with 99 so that no test can hang.
class ScriptedActions : public User {
public:
    explicit ScriptedActions(std::deque<std::function<void(HWND, ModalKind)>> actions) : mActions(std::move(actions)) {}
    bool Act(HWND window, ModalKind kind) override
    {
        if (mActions.empty()) {
            EXPECT_TRUE(EndDialog(window, 99)) << "the actions ran out with the window still open";
            return true;
        }
        // The action is taken off the queue before it runs, so if it leads to another call of Act,
        // that call gets the next action and not this one again.
        auto action = std::move(mActions.front());
        mActions.pop_front();
        action(window, kind);
        return true;
    }

private:
    std::deque<std::function<void(HWND, ModalKind)>> mActions;
};

TEST(UiDialog, TemplateBecomesWindowsInPixelsBeforeInitDialog)
{
    std::vector<HWND> seenAtInit;
    LPARAM initParam = 0;
    WPARAM firstControl = 0;
    HWND dialog = CreateDialogIndirectParam(MainTemplate(WS_VISIBLE), {}, [&](HWND d, UINT m, WPARAM wp, LPARAM lp) -> INT_PTR {
        if (m != WM_INITDIALOG) return 0;
        // Walking the children from inside WM_INITDIALOG shows that they already exist when the
        // procedure first hears of the dialog.
        for (HWND w = GetWindow(d, GW_CHILD); w != kNoWindow; w = GetWindow(w, GW_HWNDNEXT))
            seenAtInit.push_back(w);
        initParam = lp;
        firstControl = wp;
        return 1;
    }, 1234);
    ScopedWindow guard(dialog);
    ASSERT_NE(dialog, kNoWindow);
    EXPECT_EQ(initParam, 1234);
    ASSERT_EQ(seenAtInit.size(), 4u);
    EXPECT_EQ(seenAtInit[0], GetDlgItem(dialog, 316)) << "controls in template order";
    // wParam carries the first control of the template, here 316, even though that button starts
    // disabled.
    EXPECT_EQ(static_cast<HWND>(firstControl), seenAtInit[0]);
    EXPECT_TRUE(IsWindowVisible(dialog));
    EXPECT_EQ(GetForegroundWindow(), dialog);

    // 4 horizontal units are 6 px, 8 vertical ones 13 px.
    RECT client, button;
    ASSERT_TRUE(GetClientRect(dialog, &client));
    // 324 * 6 / 4 = 486, and 201 * 13 / 8 = 326.6, which rounds to 327.
    EXPECT_EQ((SIZE{client.Width(), client.Height()}), (SIZE{486, 327}));
    HWND disconnect = GetDlgItem(dialog, 316);
    ASSERT_TRUE(GetWindowRect(disconnect, &button));
    // GetWindowRect answers in screen coordinates; the empty handle stands for the screen as the
    // source of the mapping into the dialog's client area.
    ASSERT_TRUE(MapWindowRect({}, dialog, &button));
    // Halves round up: 255 * 6 / 4 = 382.5 gives 383 and 180 * 13 / 8 = 292.5 gives 293. The size
    // 62 by 14 becomes 93 by 22.75, so 23.
    EXPECT_EQ(button, (RECT{383, 293, 383 + 93, 293 + 23}));
    EXPECT_FALSE(IsWindowEnabled(disconnect));
    RECT units{4, 8, 255, 180};
    ASSERT_TRUE(MapDialogRect(dialog, &units));
    EXPECT_EQ(units, (RECT{6, 13, 383, 293}));

    const HFONT font = static_cast<HFONT>(SendMessage(dialog, WM_GETFONT));
    EXPECT_EQ(GetFontInfo(font).face, u"Tahoma");
    EXPECT_EQ(static_cast<HFONT>(SendMessage(disconnect, WM_GETFONT)), font) << "each control gets the dialog's font";
    EXPECT_EQ(GetDlgItemText(dialog, 316), u"DisconnectRemove");
    ASSERT_TRUE(SetDlgItemText(dialog, 316, u"&Disconnect"));
    EXPECT_EQ(driver::Text(disconnect), u"&Disconnect");
}

TEST(UiDialog, KeysAndTheCloseBoxReachTheDialogProcedureAsCommands)
{
    RecordingClass ownerClass(u"Test:Owner");
    ScopedWindow owner(CreateWindowEx(0, ownerClass.Name(), u"owner", WS_POPUP | WS_CAPTION | WS_VISIBLE, 0, 0,
                                      200, 200, {}, 0));
    // `actions` is moved into the user when its case runs, so a case can be run once and the loop
    // takes it by non-const reference.
    struct Case {
        const char* what;
        std::deque<std::function<void(HWND, ModalKind)>> actions;
        INT_PTR result;
    };
    // The inner lambda copies `key` and `works`, since it is called long after `press` has
    // returned. `works` is what PressKey should report, so a key that does nothing is checked too.
    auto press = [](WPARAM key, bool works) {
        return [=](HWND d, ModalKind) { EXPECT_EQ(driver::PressKey(d, key), works); };
    };
    // In the last case the first action disables OK and the second finds Enter without effect. The
    // dialog is still open at the third call of Act, the script is empty, and its fallback ends
    // the dialog with 99.
    Case cases[] = {
        {"Enter presses the default button", {press(VK_RETURN, true)}, IDOK},
        {"Escape gives IDCANCEL", {press(VK_ESCAPE, true)}, IDCANCEL},
        {"the close box gives IDCANCEL", {[](HWND d, ModalKind) { EXPECT_TRUE(driver::Close(d)); }}, IDCANCEL},
        {"a click on a button", {[](HWND d, ModalKind) { EXPECT_TRUE(driver::Click(GetDlgItem(d, IDCANCEL))); }}, IDCANCEL},
        {"Enter does nothing while the default button is disabled",
         {[](HWND d, ModalKind) { (void)EnableWindow(GetDlgItem(d, IDOK), false); }, press(VK_RETURN, false)},
         99},
    };
    for (Case& c : cases) {
        ScopedUser user(std::make_shared<ScriptedActions>(std::move(c.actions)));
        bool ownerWasDisabled = false;
        HWND seen{};
        INT_PTR result = DialogBoxIndirectParam(MainTemplate(), owner, [&](HWND d, UINT m, WPARAM wp, LPARAM) -> INT_PTR {
            if (m == WM_INITDIALOG) {
                // Sampled during WM_INITDIALOG, because the owner is enabled again by the time the
                // modal call returns.
                ownerWasDisabled = !IsWindowEnabled(owner);
                seen = d;
            }
            if (m == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) {
                (void)EndDialog(d, LOWORD(wp));
                return 1;
            }
            return 0;
        });
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_TRUE(ownerWasDisabled) << c.what;
        EXPECT_TRUE(IsWindowEnabled(owner)) << c.what;
        // The handle is dead once the call returns, so nothing may be read from the dialog
        // afterwards.
        EXPECT_FALSE(IsWindow(seen)) << c.what;
        EXPECT_EQ(GetForegroundWindow(), owner.Get()) << c.what;
    }
}

TEST(UiDialog, HandledMessagesAnswerWithTheirMessageResult)
{
    HWND dialog = CreateDialogIndirectParam(MainTemplate(), {}, [](HWND d, UINT m, WPARAM, LPARAM) -> INT_PTR {
        // A dialog procedure's return value only says whether it handled the message. The answer
        // for the sender goes through DWLP_MSGRESULT, so SendMessage gives 7 and not 1.
        if (m == WM_APP) {
            (void)SetWindowLongPtr(d, DWLP_MSGRESULT, 7);
            return 1;
        }
        if (m == WM_APP + 1) return 1;  // handled, result left at 0
        return 0;
    });
    ScopedWindow guard(dialog);
    EXPECT_EQ(SendMessage(dialog, WM_APP), 7);
    // This has to follow the WM_APP message: a 7 left over from it would show up here.
    EXPECT_EQ(SendMessage(dialog, WM_APP + 1), 0) << "the result is cleared before each message";
    EXPECT_EQ(SendMessage(dialog, WM_APP + 2), 0);
    EXPECT_FALSE(IsWindowVisible(dialog)) << "a template without WS_VISIBLE stays hidden";
}

TEST(UiDialog, NestedModalDialogsServePostsAndDisableTheirOwners)
{
    constexpr DialogItemTemplate kAboutItems[] = {
        {u"Static", u"", 320, 0, 18, 337, 186, SS_BITMAP},
        {u"Button", u"OK", IDOK, 279, 212, 50, 14, BS_DEFPUSHBUTTON},
        {u"Static", u"", 321, 5, 216, 99, 9},
    };
    DialogTemplate about;
    about.caption = u"About";
    about.fontFace = u"MS Sans Serif";
    about.cx = 337;
    about.cy = 233;
    about.items = kAboutItems;

    std::vector<std::string> events;
    HWND mainDialog{};
    // Traced through: the first call finds the main dialog with no events and posts the command
    // that opens About. The next call gets the About window, posts to the main dialog and presses
    // Enter. The last call gets the main dialog again, now with events logged, and Escape ends it.
    // Recording "about" before posting keeps the first branch from running twice.
    ScopedUser user(std::make_shared<FunctionUser>([&](HWND window, ModalKind) {
        if (window == mainDialog && events.empty()) {
            events.push_back("about");
            EXPECT_TRUE(PostMessage(mainDialog, WM_COMMAND, 32773));
            return true;
        }
        if (window != mainDialog) {
            events.push_back(IsWindowEnabled(mainDialog) ? "main enabled" : "main disabled");
            EXPECT_TRUE(PostMessage(mainDialog, WM_APP + 2));  // the idler's post still arrives
            EXPECT_TRUE(driver::PressKey(window, VK_RETURN));
            return true;
        }
        EXPECT_TRUE(driver::PressKey(window, VK_ESCAPE));
        return true;
    }));
    INT_PTR result = DialogBoxIndirectParam(MainTemplate(), {}, [&](HWND d, UINT m, WPARAM wp, LPARAM) -> INT_PTR {
        // Set as early as possible, since the user callback tells the two dialogs apart by this
        // handle.
        if (m == WM_INITDIALOG) mainDialog = d;
        if (m == WM_APP + 2) events.push_back("idle step");
        if (m != WM_COMMAND) return 0;
        // The second dialog runs inside this handler, so the procedure is entered again for WM_APP
        // + 2 before the inner call returns. That is why "idle step" comes before "about gave 1"
        // in the expected events.
        if (LOWORD(wp) == 32773) {
            INT_PTR id = DialogBoxIndirectParam(about, d, [](HWND a, UINT am, WPARAM awp, LPARAM) -> INT_PTR {
                if (am == WM_INITDIALOG) {
                    (void)SetDlgItemText(a, 321, u"8.2.0.431");
                    return 1;
                }
                if (am == WM_COMMAND && (LOWORD(awp) == IDOK || LOWORD(awp) == IDCANCEL)) (void)EndDialog(a, LOWORD(awp));
                return am == WM_COMMAND;
            });
            events.push_back("about gave " + std::to_string(id));
        }
        if (LOWORD(wp) == IDCANCEL) (void)EndDialog(d, IDCANCEL);
        return 1;
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(events, (std::vector<std::string>{"about", "main disabled", "idle step", "about gave 1"}));
}

TEST(UiDialog, MessageBoxesOfferTheirButtonsAndAnswerEscapeAsWindowsDoes)
{
    RecordingClass ownerClass(u"Test:BoxOwner");
    ScopedWindow owner(CreateWindowEx(0, ownerClass.Name(), u"owner", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, {}, 0));
    // A box with Yes and No alone has no answer that Escape could stand for, so it stays open.
    // With a lone OK, Escape gives IDOK.
    struct Case {
        UINT type;
        std::vector<std::u16string> buttons;
        int afterEscape;  // 0: Escape does nothing, the default button is then pressed
        int byDefault;
    } cases[] = {
        {MB_OK, {u"OK"}, IDOK, IDOK},
        {MB_OKCANCEL, {u"OK", u"Cancel"}, IDCANCEL, IDOK},
        {MB_YESNO | MB_ICONEXCLAMATION, {u"&Yes", u"&No"}, 0, IDYES},
        {MB_YESNO | MB_DEFBUTTON2, {u"&Yes", u"&No"}, 0, IDNO},
        {MB_YESNOCANCEL, {u"&Yes", u"&No", u"Cancel"}, IDCANCEL, IDYES},
    };
    for (const Case& c : cases) {
        std::vector<std::u16string> shown;
        bool escapeEnded = false;
        bool ownerDisabled = false;
        ScopedUser user(std::make_shared<FunctionUser>([&](HWND box, ModalKind kind) {
            EXPECT_EQ(kind, ModalKind::MessageBox);
            ownerDisabled = !IsWindowEnabled(owner);
            // The box's text and icon are Static children, so the class name is tested to collect
            // the buttons alone, in window order.
            for (HWND w = GetWindow(box, GW_CHILD); w != kNoWindow; w = GetWindow(w, GW_HWNDNEXT))
                if (GetClassName(w) == u"Button") shown.push_back(GetWindowText(w));
            (void)driver::PressKey(box, VK_ESCAPE);
            // Must be read before the default user acts, because that ends the box in either case.
            escapeEnded = !IsModalDialogRunning(box);
            if (!escapeEnded) DefaultUser().Act(box, kind);
            return true;
        }));
        // The default user writes the message to stderr when it answers; capturing it lets the
        // text be checked below.
        testing::internal::CaptureStderr();
        int result = MessageBox(owner, u"Transfers are running.\nQuit anyway?", u"", c.type);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(shown, c.buttons) << std::hex << c.type;
        EXPECT_TRUE(ownerDisabled) << std::hex << c.type;
        EXPECT_EQ(escapeEnded, c.afterEscape != 0) << std::hex << c.type;
        // For MB_YESNO with MB_DEFBUTTON2, Escape does nothing (0), so the default button decides
        // and the result is IDNO.
        EXPECT_EQ(result, c.afterEscape ? c.afterEscape : c.byDefault) << std::hex << c.type;
        if (!escapeEnded) {
            EXPECT_NE(said.find(": Transfers are running.\nQuit anyway?"), std::string::npos) << said;
        }
    }

    // With nobody to answer, the default stand-in presses the default button.
    testing::internal::CaptureStderr();
    // The loop's ScopedUser objects are gone by now, so this box falls to the default user, which
    // writes the caption, a colon and the text as one line.
    EXPECT_EQ(MessageBox({}, u"Vondrel Assistant is already running.", u"Error", MB_OK | MB_ICONEXCLAMATION), IDOK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Vondrel Assistant is already running.\n");
}

TEST(UiDialog, MessageBoxShowsItsTextAndIconOnTheScreen)
{
    std::string screen;
    ScopedUser user(std::make_shared<FunctionUser>([&](HWND box, ModalKind) {
        // The picture is taken before the click, which ends the box.
        screen = driver::Screen().ToText();
        // The text is matched without the mnemonic mark: "No" finds the button labelled "&No".
        EXPECT_TRUE(driver::Click(driver::FindControl(box, u"No")));
        return true;
    }));
    EXPECT_EQ(MessageBox({}, u"Quit?", u"", MB_YESNO | MB_ICONEXCLAMATION), IDNO);
    EXPECT_NE(screen.find("#32770 \"\""), std::string::npos) << screen;
    EXPECT_NE(screen.find("Static #20 \"Exclamation\""), std::string::npos) << screen;
    EXPECT_NE(screen.find("Static #65535 \"Quit?\""), std::string::npos) << screen;
    EXPECT_NE(screen.find("Button #7 \"&No\""), std::string::npos) << screen;
}

TEST(UiMenu, MenuBarItemsChangeLabelAndStateAndOnlyEnabledOnesCanBeChosen)
{
    // The arrays are static because the constexpr bar refers to the three popups, and a constant
    // may only refer to objects of static storage.
    static constexpr MenuItemTemplate kFile[] = {{u"E&xit", 32768}};
    static constexpr MenuItemTemplate kEdit[] = {{u"&Delete", 32769, MF_GRAYED}, {u"", 0, MF_SEPARATOR},
                                          {u"Select &All", 32772, MF_GRAYED}};
    static constexpr MenuItemTemplate kHelp[] = {{u"&About Vondrel Web Assistant...", 32773}};
    static constexpr MenuItemTemplate kBar[] = {
        {u"&File", 0, MF_POPUP, kFile}, {u"&Edit", 0, MF_POPUP, kEdit}, {u"&Help", 0, MF_POPUP, kHelp}};

    RecordingClass cls(u"Test:MenuOwner");
    ScopedWindow w(CreateWindowEx(0, cls.Name(), u"menus", WS_POPUP | WS_CAPTION | WS_VISIBLE, 0, 0, 300, 200, {}, 0));
    // Drops the messages of the window's creation, so the WM_SIZE found below is the one SetMenu
    // caused: the bar takes its height out of the client area.
    cls.Clear();
    HMENU menu = LoadMenuIndirect(kBar);
    ASSERT_TRUE(SetMenu(w, menu));
    EXPECT_EQ(cls.Log({WM_SIZE}), (std::vector<Received>{{w, WM_SIZE, SIZE_RESTORED, MAKELPARAM(294, 151)}}));
    EXPECT_EQ(GetMenuItemCount(menu), 3);
    EXPECT_EQ(GetMenuItemID(GetSubMenu(menu, 2), 0), 32773u);
    // An entry that opens a popup has no command id, and -1 read as unsigned is 0xFFFFFFFF.
    EXPECT_EQ(GetMenuItemID(menu, 0), 0xFFFFFFFFu);

    EXPECT_FALSE(driver::ChooseMenuItem(w, 32769)) << "a greyed item cannot be chosen";
    EXPECT_FALSE(driver::ChooseMenuItem(w, 4242));
    // The return value is the state before the call, hence grey although the item is now enabled.
    EXPECT_EQ(EnableMenuItem(menu, 32769, MF_BYCOMMAND | MF_ENABLED), static_cast<int>(MF_GRAYED));
    ASSERT_TRUE(ModifyMenu(menu, 32769, MF_BYCOMMAND | MF_STRING, 32769, u"&Disconnect"));
    EXPECT_EQ(GetMenuString(menu, 32769, MF_BYCOMMAND), u"&Disconnect");
    EXPECT_EQ(GetMenuState(menu, 32772, MF_BYCOMMAND), MF_GRAYED);
    EXPECT_EQ(EnableMenuItem(menu, 4242, MF_ENABLED), -1);
    EXPECT_TRUE(driver::ChooseMenuItem(w, 32769));
    // One entry shows that the two refused choices sent nothing. A high word and an lParam of 0
    // mark the command as coming from a menu and not from a control.
    EXPECT_EQ(cls.Log({WM_COMMAND}), (std::vector<Received>{{w, WM_COMMAND, MAKEWPARAM(32769, 0), 0}}));

    // A disabled popup disables what is under it.
    ASSERT_GE(EnableMenuItem(menu, 1, MF_BYPOSITION | MF_GRAYED | MF_DISABLED), 0);
    // Item 32769 is still enabled itself; its greyed parent is enough to refuse the choice.
    EXPECT_FALSE(driver::ChooseMenuItem(w, 32769));
    const DisplayList screen = driver::Screen();
    const DisplayItem* shown = screen.Find(w);
    ASSERT_NE(shown, nullptr);
    // The list is flat and holds the four commands; the separator and the popups have no entries
    // of their own. Index 1 is therefore the renamed Edit item and index 3 the Help one.
    ASSERT_EQ(shown->menu.size(), 4u);
    EXPECT_EQ(shown->menu[1].path, u"&Edit/&Disconnect");
    EXPECT_FALSE(shown->menu[1].enabled);
    EXPECT_EQ(shown->menu[3].path, u"&Help/&About Vondrel Web Assistant...");
    EXPECT_TRUE(shown->menu[3].enabled);

    // A menu set on a window belongs to it and dies with it, so the handle must not be used after
    // DestroyWindow.
    EXPECT_FALSE(DestroyMenu(menu)) << "the window holds it";
    ASSERT_TRUE(DestroyWindow(w));
    EXPECT_EQ(GetMenuItemCount(menu), -1) << "the window's menu went with it";
}

}  // namespace
