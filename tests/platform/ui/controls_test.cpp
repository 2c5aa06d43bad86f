/*
 * Drives list boxes, tabs, progress bars, list views, buttons and edit boxes along two paths:
 * messages sent straight to the control, as program code does, and driver calls that stand in for
 * the user. The fixture gives them one visible parent whose window class records what it receives,
 * so a test can set a control's state against the notifications it raised. List box and tab
 * changes made by message are expected to stay silent and the user's to notify, while list view
 * state changes notify either way. Many checks build on the state left by the one before, so their
 * order matters.
 */
#include "platform/ui/controls.h"

#include <gtest/gtest.h>

#include "platform/ui/driver.h"
#include "ui_test_support.h"

namespace {

using namespace ui_test;

// A parent window that hears its controls' notifications.
class ControlsTest : public ::testing::Test {
protected:
    ControlsTest()
        : parentClass(u"Test:ControlParent",
                      [this](HWND, UINT m, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
                          // TCN_SELCHANGING is a question: 1 refuses the change and 0 lets it go
                          // on. Returning here keeps it out of `notices`, so a test that wants to
                          // see it has to count WM_NOTIFY in the class's log.
                          if (m == WM_NOTIFY && reinterpret_cast<NMHDR*>(lp)->code == TCN_SELCHANGING)
                              return refuseTabChange ? 1 : 0;
                          if (m == WM_NOTIFY) notices.push_back(reinterpret_cast<NMHDR*>(lp)->code);
                          if (m == WM_NOTIFY && reinterpret_cast<NMHDR*>(lp)->code == LVN_ITEMCHANGED) {
                              // NMLISTVIEW begins with the NMHDR, so the same lParam can be read
                              // as either once the code is known. The fields are copied because
                              // the structure belongs to the sender and need not outlive the
                              // message.
                              auto* change = reinterpret_cast<NMLISTVIEW*>(lp);
                              itemChanges.push_back({change->iItem, change->uOldState, change->uNewState});
                          }
                          return std::nullopt;
                      }),
          parent(CreateWindowEx(0, parentClass.Name(), u"controls", WS_POPUP | WS_VISIBLE, 0, 0, 600, 400, {}, 0))
    {
    }

    // The WM_COMMAND notifications heard: (control id, code).
    std::vector<std::pair<int, int>> Commands() const
    {
        std::vector<std::pair<int, int>> out;
        for (const Received& r : parentClass.Log({WM_COMMAND}))
            out.emplace_back(LOWORD(r.wParam), HIWORD(r.wParam));
        return out;
    }

    // Controls share the corner (0, 0) and a width of 200, so several in one test overlap. As
    // children of `parent` they are destroyed with it.
    HWND Make(std::u16string_view cls, UINT style, int id, int height = 65, std::u16string_view text = u"")
    {
        return CreateWindowEx(0, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 200, height, parent, id);
    }

    // The member order is what the expected lists rely on: {0, 0, LVIS_SELECTED} reads as item 0
    // going from no state to selected.
    struct Change {
        int item;
        UINT oldState, newState;
        bool operator==(const Change&) const = default;
    };

    // The handler given to `parentClass` uses these members, so they are declared before it and
    // the window: they exist before the first message can arrive and are destroyed after the last.
    bool refuseTabChange = false;
    std::vector<UINT> notices;
    std::vector<Change> itemChanges;
    RecordingClass parentClass;
    ScopedWindow parent;
};

LRESULT Send(HWND w, UINT m, WPARAM wp = 0, LPARAM lp = 0)
{
    return SendMessage(w, m, wp, lp);
}

TEST_F(ControlsTest, ListBoxSingleSelectionFollowsItsLineAndTheTopIndexStaysInRange)
{
    HWND list = Make(u"ListBox", LBS_NOTIFY | LBS_NOINTEGRALHEIGHT, 104);  // 65 px: five 13-px lines
    EXPECT_EQ(Send(list, LB_GETITEMHEIGHT), 13);
    for (int i = 0; i < 3; ++i)
        ListBox_InsertString(list, -1, u"line " + std::u16string(1, char16_t(u'0' + i)));
    EXPECT_EQ(Send(list, LB_SETCURSEL, 1), 1);
    // The selection was on index 1; a line inserted above it moves it to 2. The deletion below
    // then returns the number of lines left, 4 - 1 = 3.
    EXPECT_EQ(ListBox_InsertString(list, 0, u"new first"), 0);
    EXPECT_EQ(Send(list, LB_GETCURSEL), 2) << "the selection stays on its line";
    EXPECT_EQ(Send(list, LB_GETSELCOUNT), LB_ERR) << "a single-selection list has no selection count";
    EXPECT_EQ(Send(list, LB_DELETESTRING, 2), 3);
    EXPECT_EQ(Send(list, LB_GETCURSEL), LB_ERR) << "deleting the selected line leaves none";

    // Sixteen more lines on top of the three left make 19, the count the scrolling limits below
    // are worked out from.
    for (int i = 4; i < 20; ++i)
        ListBox_AddString(list, u"more");
    ASSERT_EQ(ListBox_GetCount(list), 19);
    // The rows run in order on one list, and a refused index leaves the top where the row before
    // put it. With 19 lines and 5 visible the top can be at most 14, so 18 is accepted but cut to
    // 14, while 19 and -1 name no line and give LB_ERR.
    struct Case {
        int wanted;
        LRESULT result;
        int top;
    } cases[] = {
        {3, 0, 3},
        {14, 0, 14},
        {18, 0, 14},  // at most count - 5 visible lines
        {19, LB_ERR, 14},
        {-1, LB_ERR, 14},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Send(list, LB_SETTOPINDEX, static_cast<WPARAM>(c.wanted)), c.result) << c.wanted;
        EXPECT_EQ(Send(list, LB_GETTOPINDEX), c.top) << c.wanted;
    }
    // Selecting a line below the visible ones scrolls it into view.
    EXPECT_EQ(Send(list, LB_SETCURSEL, 12), 12);
    EXPECT_EQ(Send(list, LB_GETTOPINDEX), 8);
    // An insertion at the top keeps the top index.
    ListBox_InsertString(list, 0, u"top");
    EXPECT_EQ(Send(list, LB_GETTOPINDEX), 8);
    Send(list, LB_RESETCONTENT);
    EXPECT_EQ(Send(list, LB_GETTOPINDEX), 0);
    EXPECT_EQ(Send(list, LB_GETCOUNT), 0);
    // The list was made with LBS_NOTIFY, so the silence comes from the changes being made by
    // message and not from a missing style.
    EXPECT_TRUE(Commands().empty()) << "changes made by messages notify nobody";
}

TEST_F(ControlsTest, ListBoxMultipleSelectionRangesAndSearch)
{
    HWND list = Make(u"ListBox", LBS_NOTIFY | LBS_EXTENDEDSEL | LBS_NOINTEGRALHEIGHT, 104);
    for (const char16_t* text : {u"alpha", u"Beta", u"gamma", u"beta", u"delta", u"epsilon"})
        ListBox_AddString(list, text);
    // The low word is the first line and the high word the last, so this asks for 4 to 2 and
    // selects 2, 3 and 4.
    EXPECT_EQ(Send(list, LB_SELITEMRANGE, 1, MAKELPARAM(4, 2)), 0) << "a reversed range is taken in order";
    EXPECT_EQ(Send(list, LB_GETSELCOUNT), 3);
    EXPECT_EQ(ListBox_GetSelItems(list), (std::vector<int>{2, 3, 4}));
    std::vector<int> two;
    // lParam points to the vector object itself, not to an array of int, so it can be passed
    // empty. Three lines are selected, but wParam caps the answer at two.
    EXPECT_EQ(Send(list, LB_GETSELITEMS, 2, reinterpret_cast<LPARAM>(&two)), 2) << "at most wParam lines";
    EXPECT_EQ(Send(list, LB_SETCURSEL, 1), LB_ERR) << "LB_SETCURSEL is for single selection";
    // An lParam of -1 addresses the whole list, and a wParam of 0 deselects.
    EXPECT_EQ(Send(list, LB_SETSEL, 0, -1), 0);
    EXPECT_EQ(Send(list, LB_GETSELCOUNT), 0);

    std::u16string beta = u"BETA";
    // The search ignores case and starts after the index in wParam. From -1 it finds "Beta" at 1,
    // from 1 it finds "beta" at 3, and from 3 it passes the end and returns to 1.
    EXPECT_EQ(Send(list, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(beta.c_str())), 1);
    EXPECT_EQ(Send(list, LB_FINDSTRINGEXACT, 1, reinterpret_cast<LPARAM>(beta.c_str())), 3);
    EXPECT_EQ(Send(list, LB_FINDSTRINGEXACT, 3, reinterpret_cast<LPARAM>(beta.c_str())), 1) << "the search wraps";
    std::u16string prefix = u"bet";
    EXPECT_EQ(Send(list, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(prefix.c_str())), LB_ERR);

    EXPECT_EQ(Send(list, LB_SETITEMDATA, 5, 77), 0);
    EXPECT_EQ(Send(list, LB_GETITEMDATA, 5), 77);
    EXPECT_EQ(Send(list, LB_GETTEXT, 6), LB_ERR);
    EXPECT_EQ(ListBox_GetText(list, 4), u"delta");

    // What the user selects is told once per change.
    ASSERT_TRUE(plat::ui::driver::Select(list, {0, 5}));
    // Selecting the same lines again changes nothing, which is why one LBN_SELCHANGE is expected
    // for the two calls.
    ASSERT_TRUE(plat::ui::driver::Select(list, {0, 5}));
    EXPECT_EQ(Commands(), (std::vector<std::pair<int, int>>{{104, LBN_SELCHANGE}}));
    EXPECT_EQ(ListBox_GetSelItems(list), (std::vector<int>{0, 5}));
    EXPECT_EQ(Send(list, LB_GETTOPINDEX), 1) << "the last line clicked came into view";
    EXPECT_FALSE(plat::ui::driver::Select(list, {6})) << "no such line";
}

TEST_F(ControlsTest, TabControlAsksBeforeChangingAndMessagesChangeSilently)
{
    HWND tab = Make(u"SysTabControl32", WS_CLIPSIBLINGS, 105, 200);
    EXPECT_EQ(TabCtrl_GetCurSel(tab), -1);
    EXPECT_EQ(TabCtrl_InsertItem(tab, 0, u" Status "), 0);
    EXPECT_EQ(TabCtrl_GetCurSel(tab), 0) << "the first tab is selected";
    EXPECT_EQ(TabCtrl_InsertItem(tab, 1, u"   Log   "), 1);
    EXPECT_EQ(plat::ui::driver::Items(tab), (std::vector<std::u16string>{u" Status ", u"   Log   "}));

    // The return value is the tab selected before, not the new one.
    EXPECT_EQ(TabCtrl_SetCurSel(tab, 1), 0);
    EXPECT_TRUE(notices.empty());
    ASSERT_TRUE(plat::ui::driver::Select(tab, {0}));
    EXPECT_EQ(notices, (std::vector<UINT>{TCN_SELCHANGE}));
    // Both notices reach the class's log, though `notices` holds just TCN_SELCHANGE because the
    // handler answers TCN_SELCHANGING before recording it.
    EXPECT_EQ(parentClass.Log({WM_NOTIFY}).size(), 2u) << "TCN_SELCHANGING came first";
    refuseTabChange = true;
    EXPECT_FALSE(plat::ui::driver::Select(tab, {1}));
    EXPECT_EQ(TabCtrl_GetCurSel(tab), 0);
    EXPECT_FALSE(plat::ui::driver::Select(tab, {2}));

    // With false the control's rectangle shrinks to its display area: 2 px off each side, and the
    // tab row as well at the top. The result is fed back with true, which must restore the
    // starting rectangle exactly.
    RECT rect{10, 12, 310, 212};
    TabCtrl_AdjustRect(tab, false, &rect);
    EXPECT_EQ(rect, (RECT{12, 12 + kTabRowHeight + 2, 308, 210}));
    TabCtrl_AdjustRect(tab, true, &rect);
    EXPECT_EQ(rect, (RECT{10, 12, 310, 212}));
}

TEST_F(ControlsTest, ProgressBarKeepsItsPositionInTheRange)
{
    HWND bar = Make(u"msctls_progress32", 0, 310, 8);
    // Each row starts from the state the previous one left, so rows cannot be reordered. Setting
    // or moving the position returns the old position: 150 is held at 100 and returns 25. Setting
    // a range returns the old range with the minimum in the low word, and pulls the position
    // inside: 30 becomes 40 when the range turns to 40..60. PBM_GETRANGE gives the minimum for a
    // wParam of 1 and the maximum for 0.
    struct Step {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        LRESULT result;
        int position;
    } steps[] = {
        {PBM_SETPOS, 25, 0, 0, 25},
        {PBM_SETPOS, 150, 0, 25, 100},
        {PBM_SETPOS, static_cast<WPARAM>(-5), 0, 100, 0},
        {PBM_DELTAPOS, 30, 0, 0, 30},
        {PBM_SETRANGE32, 40, 60, MAKELPARAM(0, 100), 40},
        {PBM_SETRANGE, 0, MAKELPARAM(0, 100), MAKELPARAM(40, 60), 40},
        {PBM_GETRANGE, 1, 0, 0, 40},
        {PBM_GETRANGE, 0, 0, 100, 40},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(Send(bar, s.message, s.wParam, s.lParam), s.result) << std::hex << s.message << " " << s.wParam;
        EXPECT_EQ(Send(bar, PBM_GETPOS), s.position) << std::hex << s.message << " " << s.wParam;
    }
}

TEST_F(ControlsTest, ListViewItemsSelectionAndItsNotices)
{
    HWND view = Make(u"SysListView32", LVS_REPORT | LVS_SHOWSELALWAYS, 1001, 100);
    LVCOLUMN column;
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.text = u"Path";
    column.cx = 150;
    EXPECT_EQ(ListView_InsertColumn(view, 0, column), 0);
    EXPECT_EQ(Send(view, LVM_GETCOLUMNWIDTH, 0), 150);
    for (const char16_t* path : {u"/a/one", u"/a/Two", u"/a/three"}) {
        LVITEM item;
        item.mask = LVIF_TEXT | LVIF_IMAGE;
        // Using the current count as the index appends, so the items keep the order of the list
        // above.
        item.iItem = ListView_GetItemCount(view);
        item.text = path;
        item.iImage = 1;
        ListView_InsertItem(view, item);
    }
    LVFINDINFO find;
    find.text = u"/A/TWO";
    EXPECT_EQ(Send(view, LVM_FINDITEM, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&find)), 1);
    find.text = u"/a/t";
    EXPECT_EQ(Send(view, LVM_FINDITEM, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&find)), -1)
        << "the whole text, not a prefix";

    ASSERT_TRUE(ListView_SetItemState(view, 0, LVIS_SELECTED, LVIS_SELECTED));
    ASSERT_TRUE(ListView_SetItemState(view, 2, LVIS_SELECTED, LVIS_SELECTED));
    ASSERT_TRUE(ListView_SetItemState(view, 2, LVIS_SELECTED, LVIS_SELECTED));  // no change, no notice
    // Two entries for three calls: setting a state the item already has is no change. The list
    // view reports these although they were made by message.
    EXPECT_EQ(itemChanges, (std::vector<Change>{{0, 0, LVIS_SELECTED}, {2, 0, LVIS_SELECTED}}));
    std::vector<int> walked;
    // The search begins after the index given, so -1 includes item 0, and passing back the last
    // hit moves on until -1 ends the loop.
    for (int i = ListView_GetNextItem(view, -1, LVNI_SELECTED); i >= 0; i = ListView_GetNextItem(view, i, LVNI_SELECTED))
        walked.push_back(i);
    EXPECT_EQ(walked, (std::vector<int>{0, 2}));
    EXPECT_EQ(Send(view, LVM_GETSELECTEDCOUNT), 2);

    // Deleting a selected item; then the user double-clicks the first one.
    EXPECT_EQ(Send(view, LVM_DELETEITEM, 0), 1);
    EXPECT_EQ(ListView_GetItemText(view, 0), u"/a/Two");
    // Drops what the setup and the deletion caused, so that the lists below hold the
    // double-click's notices alone.
    itemChanges.clear();
    notices.clear();
    ASSERT_TRUE(plat::ui::driver::DoubleClick(view, 0));
    EXPECT_EQ(plat::ui::driver::Selection(view), (std::vector<int>{0}));
    // The deletion moved the selected "/a/three" from 2 to 1. The click takes the selection from
    // it first, then gives it to item 0.
    EXPECT_EQ(itemChanges, (std::vector<Change>{{1, LVIS_SELECTED, 0}, {0, 0, LVIS_SELECTED}}));
    EXPECT_EQ(notices.back(), NM_DBLCLK);
}

TEST_F(ControlsTest, SingleSelectionListViewKeepsOneItem)
{
    HWND view = Make(u"SysListView32", LVS_REPORT | LVS_SINGLESEL, 1, 100);
    for (int i = 0; i < 3; ++i) {
        LVITEM item;
        item.mask = LVIF_TEXT;
        item.iItem = i;
        item.text = u"x";
        ListView_InsertItem(view, item);
    }
    ASSERT_TRUE(ListView_SetItemState(view, 0, LVIS_SELECTED, LVIS_SELECTED));
    ASSERT_TRUE(ListView_SetItemState(view, 1, LVIS_SELECTED, LVIS_SELECTED));
    EXPECT_EQ(plat::ui::driver::Selection(view), (std::vector<int>{1}));
    // Two items are asked for, but the control can hold one, and the first of them is what stays
    // selected.
    ASSERT_TRUE(plat::ui::driver::Select(view, {0, 2}));
    EXPECT_EQ(plat::ui::driver::Selection(view), (std::vector<int>{0}));
}

TEST_F(ControlsTest, ButtonsAndEditBoxesTellTheirParentWhatTheUserDid)
{
    HWND push = Make(u"Button", BS_PUSHBUTTON, 316, 14, u"DisconnectRemove");
    HWND check = Make(u"Button", BS_AUTOCHECKBOX, 40, 14, u"&Check");
    HWND edit = Make(u"Edit", WS_BORDER, 1152, 14);

    EXPECT_TRUE(plat::ui::driver::Click(push));
    EXPECT_TRUE(plat::ui::driver::Click(check));
    // BS_AUTOCHECKBOX flips its own mark when clicked; no code in the parent does it.
    EXPECT_EQ(Send(check, BM_GETCHECK), static_cast<LRESULT>(BST_CHECKED));
    EXPECT_TRUE(plat::ui::driver::Type(edit, u"a.txt"));
    EXPECT_EQ(GetWindowText(edit), u"a.txt");
    EXPECT_FALSE(plat::ui::driver::Type(push, u"x")) << "only edit and combo boxes take typing";

    Send(check, BM_SETCHECK, BST_UNCHECKED);  // silent
    // EnableWindow returns whether the window was disabled before, so false is right when
    // disabling an enabled button, and true when enabling it again.
    ASSERT_FALSE(EnableWindow(push, false));
    EXPECT_FALSE(plat::ui::driver::Click(push)) << "a disabled button cannot be clicked";
    ASSERT_TRUE(ShowWindow(check, SW_HIDE));
    EXPECT_FALSE(plat::ui::driver::Click(check)) << "nor a hidden one";
    ASSERT_TRUE(EnableWindow(push, true));
    ASSERT_FALSE(EnableWindow(parent, false));
    EXPECT_FALSE(plat::ui::driver::Click(push)) << "nor one in a disabled window";
    ASSERT_TRUE(EnableWindow(parent, true));

    // Typing five characters gives a single EN_CHANGE, and neither BM_SETCHECK nor the refused
    // clicks add an entry.
    EXPECT_EQ(Commands(), (std::vector<std::pair<int, int>>{{316, BN_CLICKED}, {40, BN_CLICKED}, {1152, EN_CHANGE}}));
    EXPECT_EQ(plat::ui::driver::FindControl(parent, u"check"), kNoWindow) << "hidden controls are not found by text";
    EXPECT_EQ(plat::ui::driver::FindControl(parent, u"disconnectremove"), push);
}

}  // namespace
