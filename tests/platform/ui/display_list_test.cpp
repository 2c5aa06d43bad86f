/*
 * Checks the picture of the screen that the display list gives: which windows are in it, in what
 * order and place, what their controls hold and what they last painted. The window tests build
 * windows, take a DisplayList from Screen() or CaptureDisplay(), then look items up by handle with
 * Find() or search the text from ToText(). The paint test captures anew after each change.
 * EllipsizeEnd() is tried alone with a made-up measure, then the cut is checked again through
 * static controls.
 */
#include "platform/ui/display_list.h"

#include <gtest/gtest.h>

#include "platform/ui/driver.h"
#include "platform/win32/utf.h"
#include "ui_test_support.h"

namespace {

using namespace ui_test;

TEST(UiDisplayList, ShowsVisibleWindowsInZOrderWithWhatTheirControlsHold)
{
    ScopedWindow back(CreateWindowEx(0, u"Static", u"back", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, {}, 0));
    ScopedWindow front(CreateWindowEx(0, u"Static", u"front", WS_POPUP | WS_CAPTION | WS_VISIBLE, 10, 20, 400, 300, {}, 0));
    ScopedWindow hiddenTop(CreateWindowEx(0, u"Static", u"hidden", WS_POPUP, 0, 0, 50, 50, {}, 0));
    HWND tab = CreateWindowEx(0, u"SysTabControl32", u"", WS_CHILD | WS_VISIBLE, 10, 12, 300, 200, front, 105);
    TabCtrl_InsertItem(tab, 0, u" Status ");
    TabCtrl_InsertItem(tab, 1, u"   Log   ");
    TabCtrl_SetCurSel(tab, 1);
    // LBS_NOINTEGRALHEIGHT keeps the box at the 30 asked for instead of shrinking it to whole
    // lines; the rect and the text expected below count on that height.
    HWND list = CreateWindowEx(WS_EX_CLIENTEDGE, u"ListBox", u"",
                               WS_CHILD | WS_VISIBLE | LBS_EXTENDEDSEL | LBS_NOINTEGRALHEIGHT, 7, 30, 280, 30, tab, 104);
    for (const char16_t* line : {u"one", u"two", u"three", u"four"})
        ListBox_AddString(list, line);
    SendMessage(list, LB_SELITEMRANGE, 1, MAKELPARAM(1, 2));
    SendMessage(list, LB_SETTOPINDEX, 2);
    HWND status = CreateWindowEx(0, u"Static", u"", WS_CHILD, 7, 30, 280, 100, tab, 0);  // hidden page
    // The bar itself has WS_VISIBLE; only its parent status lacks it, so this tests hiding through
    // the parent, not through the control's own style.
    HWND bar = CreateWindowEx(0, u"msctls_progress32", u"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, status, 310);
    HWND check = CreateWindowEx(0, u"Button", u"&Keep", WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, 0, 250, 60, 14, front, 9);
    SendMessage(check, BM_SETCHECK, BST_CHECKED);
    ASSERT_TRUE(ShowScrollBar(front, SB_VERT, true));
    SCROLLINFO info;
    info.fMask = SIF_ALL;
    info.nMax = 2;
    info.nPage = 1;
    info.nPos = 1;
    SetScrollInfo(front, SB_VERT, info);

    DisplayList screen = plat::ui::driver::Screen();
    std::vector<HWND> order;
    for (const DisplayItem& item : screen.items)
        order.push_back(item.window);
    // Front to back, with a window ahead of its children and a child's subtree ahead of the next
    // sibling: list, inside tab, comes before check.
    EXPECT_EQ(order, (std::vector<HWND>{front, tab, list, check, back})) << screen.ToText();
    EXPECT_EQ(screen.Find(bar), nullptr) << "a control on a hidden page is not shown";
    EXPECT_EQ(screen.Find(hiddenTop), nullptr);
    EXPECT_EQ(screen.foreground, front.Get());

    const DisplayItem* shownList = screen.Find(list);
    ASSERT_NE(shownList, nullptr);
    EXPECT_EQ(shownList->depth, 2);
    // The edges add up the parents' offsets: left is 10 (front) + 3 + 10 (tab) + 7 (list) = 30,
    // top is 20 + 3 + 23 + 12 + 30 = 88. The 3 across and 3 + 23 down lead from front's corner to
    // its client area.
    EXPECT_EQ(shownList->rect, (RECT{10 + 3 + 10 + 7, 20 + 3 + 23 + 12 + 30, 10 + 3 + 10 + 7 + 280, 20 + 3 + 23 + 12 + 60}));
    EXPECT_EQ(shownList->selected, (std::vector<int>{1, 2}));
    EXPECT_EQ(shownList->topIndex, 2);
    EXPECT_EQ(screen.Find(tab)->selected, (std::vector<int>{1}));
    EXPECT_TRUE(screen.Find(check)->checked);
    ASSERT_TRUE(screen.Find(front)->vscroll);
    EXPECT_EQ(screen.Find(front)->vscroll->nPos, 1);
    EXPECT_FALSE(screen.Find(front)->hscroll);

    const std::string text = screen.ToText();
    // Nesting shows as two spaces per depth, and ">" marks a selected line where "-" marks the
    // others. The fragments are searched for one by one, so order is checked only within a
    // fragment.
    for (const char* expected : {"Static \"front\" (10,20 400x300) foreground\n",
                                 "  SysTabControl32 #105 \"\" (23,58 300x200)\n",
                                 "    - \" Status \"\n    > \"   Log   \"\n",
                                 "    ListBox #104 \"\" (30,88 280x30) top 2\n",
                                 "      - \"one\"\n      > \"two\"\n      > \"three\"\n      - \"four\"\n",
                                 "  Button #9 \"&Keep\" (13,296 60x14) checked\n",
                                 "  vscroll 0..2 page 1 pos 1\n"})
        EXPECT_NE(text.find(expected), std::string::npos) << "missing: " << expected << "\nin:\n" << text;
}

// A window that paints like a status panel: a black bottom line and, when
// selected, a highlight frame around a button-face fill.
TEST(UiDisplayList, TheLastPaintingOfEachWindowIsKept)
{
    // Read by the handler at paint time; changing it repaints nothing until the panel is
    // invalidated.
    bool selected = false;
    int paints = 0;
    RecordingClass cls(u"Test:Panel", [&](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m != WM_PAINT) return std::nullopt;
        ++paints;
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        RECT r = ps.rcPaint;
        // The line goes on the last row, y = 48 for a height of 49; the bottom then moves up to 48
        // so that the fills leave that row alone.
        MoveToEx(dc, 0, r.bottom - 1);
        LineTo(dc, r.right, r.bottom - 1);
        r.bottom -= 1;
        if (selected) {
            FillRect(dc, r, GetSysColorBrush(COLOR_HIGHLIGHT));
            // Shrinks the second fill by 3 at the sides and 2 above and below, from {0, 0, 423,
            // 48} to {3, 2, 420, 46}; what it leaves uncovered is the frame.
            r = RECT{r.left + 3, r.top + 2, r.right - 3, r.bottom - 2};
        }
        FillRect(dc, r, GetSysColorBrush(COLOR_BTNFACE));
        EndPaint(w, &ps);
        return 0;
    });
    ScopedWindow top(CreateWindowEx(0, u"Static", u"", WS_POPUP | WS_VISIBLE, 0, 0, 500, 500, {}, 0));
    HWND panel = CreateWindowEx(0, cls.Name(), u"", WS_CHILD | WS_VISIBLE, 0, 0, 423, 49, top, 0);
    HWND hidden = CreateWindowEx(0, cls.Name(), u"", WS_CHILD, 0, 60, 423, 49, top, 0);

    DisplayList first = CaptureDisplay();
    EXPECT_EQ(paints, 1) << "hidden windows are not painted";
    const std::vector<PaintOp> plain = {
        {PaintOp::Line, {0, 48, 423, 48}, RGB(0, 0, 0), {}},
        {PaintOp::Fill, {0, 0, 423, 48}, GetSysColor(COLOR_BTNFACE), {}},
    };
    EXPECT_EQ(first.Find(panel)->paint, plain);
    EXPECT_EQ(CaptureDisplay().Find(panel)->paint, plain);
    EXPECT_EQ(paints, 1) << "nothing changed, nothing painted";

    selected = true;
    ASSERT_TRUE(InvalidateRect(panel));
    const std::vector<PaintOp> framed = {
        {PaintOp::Line, {0, 48, 423, 48}, RGB(0, 0, 0), {}},
        {PaintOp::Fill, {0, 0, 423, 48}, GetSysColor(COLOR_HIGHLIGHT), {}},
        {PaintOp::Fill, {3, 2, 420, 46}, GetSysColor(COLOR_BTNFACE), {}},
    };
    EXPECT_EQ(CaptureDisplay().Find(panel)->paint, framed);

    ShowWindow(hidden, SW_SHOWNA);
    // Operations are in the window's own coordinates, so hidden, placed at y = 60, matches the
    // same list as panel. Both share one counter: panel painted twice and hidden once makes 3.
    EXPECT_EQ(CaptureDisplay().Find(hidden)->paint, framed) << "a window shown is painted then";
    EXPECT_EQ(paints, 3);
}

// A line too wide for its width keeps its longest start that fits, with
// "…" after it; the cut never splits a surrogate pair. Measured here one
// unit per UTF-16 unit.
TEST(UiDisplayList, ALineTooWideEndsInAnEllipsisWhereItIsCut)
{
    const auto units = [](std::u16string_view text) { return static_cast<int>(text.size()); };
    // For "abcdefg" at width 6 the ellipsis takes 1 unit and leaves 5 for text. The pair takes 2
    // units: at width 4 the 3 left would end inside it, so only "ab" stays, while at width 5 the 4
    // left hold it whole. An empty text fits even width 0 and gets no ellipsis.
    const struct {
        std::u16string text;
        int width;
        std::u16string shown;
    } cases[] = {
        {u"abcdef", 6, u"abcdef"},                       // it fits exactly
        {u"abcdef", 100, u"abcdef"},
        {u"abcdefg", 6, u"abcde\u2026"},                  // one too wide
        {u"", 0, u""},
        {u"abc", 1, u"\u2026"},                           // only the ellipsis fits
        {u"abc", 0, u"\u2026"},                           // nothing fits: the ellipsis still says so
        {u"ab\U0001D11Ecd", 4, u"ab\u2026"},              // a pair across the cut goes whole
        {u"ab\U0001D11Ecd", 5, u"ab\U0001D11E\u2026"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EllipsizeEnd(c.text, c.width, units), c.shown)
            << plat::Utf16ToUtf8Lenient(c.text) << " in " << c.width;
}

// A static with SS_ENDELLIPSIS shows its text cut to its width (the model's
// measure) with "…"; its text stays whole. A plain static shows its text.
TEST(UiDisplayList, AStaticWithAnEndEllipsisShowsWhatFitsItsWidth)
{
    ScopedWindow top(CreateWindowEx(0, u"Static", u"", WS_POPUP | WS_VISIBLE, 0, 0, 500, 100, {}, 0));
    // The run of h is long enough for the cut to fall inside it, so the first character left out
    // is known to be an h.
    const std::u16string text = u"Queued download task to " + std::u16string(100, u'h') + u", port 443";
    HWND cut = CreateWindowEx(0, u"Static", text, WS_CHILD | WS_VISIBLE | SS_ENDELLIPSIS, 0, 0, 300, 13, top, 1);
    HWND plain = CreateWindowEx(0, u"Static", text, WS_CHILD | WS_VISIBLE, 0, 20, 120, 13, top, 2);
    HWND roomy = CreateWindowEx(0, u"Static", u"short", WS_CHILD | WS_VISIBLE | SS_ENDELLIPSIS, 0, 40, 120, 13, top, 3);
    const DisplayList screen = CaptureDisplay();
    const DisplayItem* shown = screen.Find(cut);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->text, text);
    const auto measure = [&](std::u16string_view line) {
        HDC dc = GetDC(cut);
        SIZE size{};
        EXPECT_TRUE(GetTextExtentPoint32(dc, line, &size));
        (void)ReleaseDC(cut, dc);
        return size.cx;
    };
    const int width = shown->client.Width();
    EXPECT_LE(measure(shown->shown), width);
    // One more h, the next character of the text, must overflow; without this check a cut made too
    // early would pass.
    EXPECT_GT(measure(shown->shown + u"h"), width) << "as much as fits is shown";
    ASSERT_FALSE(shown->shown.empty());
    EXPECT_EQ(shown->shown.back(), u'\u2026');
    // rfind from position 0 can match only at the start, so this asks that what precedes the
    // ellipsis be a prefix of the text. The ellipsis is one UTF-16 unit, hence size() - 1.
    EXPECT_EQ(text.rfind(shown->shown.substr(0, shown->shown.size() - 1), 0), 0u);
    EXPECT_NE(screen.ToText().find(" shows \"Queued download task to hh"), std::string::npos) << screen.ToText();
    EXPECT_EQ(screen.Find(plain)->shown, text);
    EXPECT_EQ(screen.Find(roomy)->shown, u"short");
}

}  // namespace
