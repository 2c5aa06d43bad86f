// The built-in controls: their procedures, what the user does to them, and
// the helpers that send their messages.
//
// Divisions: ---- static, button, edit; ---- list box; ---- list view;
// ---- tab control; ---- progress bar; ---- user actions; ---- helpers.
#include "platform/ui/model.h"

#include <algorithm>

namespace plat::ui {
namespace detail {

namespace {

// Messages carry text as a pointer to NUL-terminated char16_t in lParam. The result is a copy, so
// the sender's buffer need only live until the message returns. A null pointer counts as empty
// text, and text behind an embedded NUL is not read.
std::u16string TextFromLParam(LPARAM lParam)
{
    const auto* text = reinterpret_cast<const char16_t*>(lParam);
    return text ? std::u16string(text) : std::u16string();
}

// Sets a control's state to `T` on WM_CREATE.
template <class T>
void InitControl(HWND window)
{
    // One lock spans the lookup and the assignment. A window without a record is passed over
    // silently. Assigning T{} replaces whatever state the record held, so a second WM_CREATE would
    // empty a control that is already filled.
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    if (WindowPtr record = model.Find(window)) record->control = T{};
}

}  // namespace

// ---- static, button, edit

LRESULT StaticProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProc(window, message, wParam, lParam);
}

// EN_CHANGE has no code here: UserType sends it to the parent once it has set the text.
LRESULT EditProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProc(window, message, wParam, lParam);
}

// The check state changes in two ways: BM_SETCHECK stores what the program asks for and tells
// nobody, while BM_CLICK plays the user's click and reports it to the parent.
LRESULT ButtonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CREATE:
        InitControl<ButtonState>(window);
        return 0;
    case BM_GETCHECK: {
        // Preset so that the answer is "unchecked" should the lambda not run.
        WPARAM check = BST_UNCHECKED;
        WithControl<ButtonState>(window, [&](ButtonState& s, Window&) { check = s.check; });
        return static_cast<LRESULT>(check);
    }
    case BM_SETCHECK:
        // The value is stored as given, without a range check, and BM_GETCHECK hands back the same
        // value.
        WithControl<ButtonState>(window, [&](ButtonState& s, Window&) { s.check = wParam; });
        (void)InvalidateRect(window);
        return 0;
    case BM_CLICK: {
        // The button type is a number in the low style bits, not a flag, so it is masked out
        // before the comparison; other style bits such as WS_VISIBLE would otherwise make it fail.
        // Only BS_AUTOCHECKBOX flips itself. For other types the click is just reported, and a new
        // check state has to come through BM_SETCHECK.
        UINT type = static_cast<UINT>(GetWindowLongPtr(window, GWL_STYLE)) & BS_TYPEMASK;
        if (type == BS_AUTOCHECKBOX) {
            WithControl<ButtonState>(window, [](ButtonState& s, Window&) {
                s.check = s.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
            });
            (void)InvalidateRect(window);
        }
        // Sent after the flip and outside the WithControl callback, so a parent that answers with
        // BM_GETCHECK reads the new state.
        NotifyParentCommand(window, BN_CLICKED);
        return 0;
    }
    default:
        return DefWindowProc(window, message, wParam, lParam);
    }
}

// ---- list box

namespace {

// Decides where the selection lives. With either style it is the `selected` flag of each line;
// without them it is the single index `current`, -1 for none. Code that reads or changes the
// selection must ask this first, since the other place is not kept in step.
bool IsMultiSelect(const Window& record)
{
    return (record.style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) != 0;
}

// How many lines the list shows (table lock NOT held).
int VisibleLines(HWND window)
{
    // Sends a message to the window, hence the rule about the lock. A window with no font set is
    // measured with the default font. A partly visible last line is not counted: a client height
    // of 105 with lines of 20 gives 5. The result is at least 1, so paging and scrolling into view
    // work even in a tiny window.
    HFONT font = static_cast<HFONT>(SendMessage(window, WM_GETFONT));
    RECT client;
    if (!GetClientRect(window, &client)) return 1;
    return std::max(1, client.Height() / LineHeight(font != HFONT{} ? font : DefaultFont()));
}

// The largest top index that still fills the window: 100 lines with 10 visible give 90. A list
// shorter than the window gives 0, which keeps it from scrolling.
int HighestTop(const ListBoxState& s, int visible)
{
    return std::max(0, static_cast<int>(s.lines.size()) - visible);
}

// The list's scroll bars follow its lines: the vertical one counts lines
// (page: the lines shown, position: the top line), the horizontal one pixels
// of the horizontal extent (page: the client width, position: how far the
// lines are scrolled to the left).
void SyncListBars(HWND window)
{
    RECT client;
    if (!GetClientRect(window, &client)) return;
    const int visible = VisibleLines(window);
    int count = 0, top = 0, extent = 0;
    // Copied out first so that SetScrollInfo is called after the callback has ended, not from
    // inside it.
    WithControl<ListBoxState>(window, [&](ListBoxState& s, Window&) {
        count = static_cast<int>(s.lines.size());
        top = s.top;
        extent = s.extent;
    });
    SCROLLINFO vertical;
    vertical.fMask = SIF_ALL;
    vertical.nMin = 0;
    // The range is inclusive, so the last line is count - 1. With 100 lines and a page of 10 the
    // range is 0 to 99, and the highest position 99 - 9 = 90 equals HighestTop. An empty list
    // gives the range 0 to 0.
    vertical.nMax = std::max(0, count - 1);
    vertical.nPage = static_cast<UINT>(visible);
    vertical.nPos = top;
    (void)SetScrollInfo(window, SB_VERT, vertical);
    SCROLLINFO horizontal;
    // SIF_POS is left out because the list state has no horizontal offset; the scroll bar itself
    // holds it, and writing a position here would throw the user's scrolling away.
    horizontal.fMask = SIF_RANGE | SIF_PAGE;
    horizontal.nMin = 0;
    // An extent of 300 in a client width of 200 gives the range 0 to 299 and a highest position of
    // 299 - 199 = 100. An extent that fits collapses the range to 0, so there is nothing to
    // scroll.
    horizontal.nMax = extent > client.Width() ? extent - 1 : 0;
    horizontal.nPage = static_cast<UINT>(std::max(1, client.Width()));
    (void)SetScrollInfo(window, SB_HORZ, horizontal);  // keeps the position within the new range
}

// WM_VSCROLL and WM_HSCROLL: the scroll bar's requests.
void ScrollList(HWND window, int bar, int request, int thumb)
{
    SCROLLINFO info;
    info.fMask = SIF_ALL;
    if (!GetScrollInfo(window, bar, &info)) return;
    const int page = std::max(1, static_cast<int>(info.nPage));
    // The highest position leaves one full page in view. The outer max covers a page larger than
    // the range, where the difference would fall below nMin and std::clamp would be given bounds
    // in the wrong order.
    const int highest = std::max(info.nMin, info.nMax - (page - 1));
    // One step is a line of text vertically, but the width of an "x" in pixels horizontally, as
    // the two bars count in different units.
    const int line = bar == SB_VERT ? 1 : TextWidth(static_cast<HFONT>(SendMessage(window, WM_GETFONT)), u"x");
    int pos = info.nPos;
    switch (request) {
    case SB_LINEUP: pos -= line; break;
    case SB_LINEDOWN: pos += line; break;
    case SB_PAGEUP: pos -= page; break;
    case SB_PAGEDOWN: pos += page; break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION: pos = thumb; break;
    case SB_TOP: pos = info.nMin; break;
    case SB_BOTTOM: pos = highest; break;
    // Requests that name no movement, such as SB_ENDSCROLL, change nothing.
    default: return;
    }
    pos = std::clamp(pos, info.nMin, highest);
    if (pos == info.nPos) return;
    // The vertical position belongs to ListBoxState::top, so it is changed by message;
    // LB_SETTOPINDEX then updates the bar and repaints. The horizontal position exists only in the
    // scroll bar and is written there directly.
    if (bar == SB_VERT) {
        (void)SendMessage(window, LB_SETTOPINDEX, static_cast<WPARAM>(pos));
        return;
    }
    info.fMask = SIF_POS;
    info.nPos = pos;
    (void)SetScrollInfo(window, SB_HORZ, info);
}

}  // namespace

// List messages run in three steps: what needs other messages is measured first, the state is read
// or changed inside WithControl, and scroll bars and painting follow afterwards. Inside the
// callback a plain return means failure, as `result` starts as LB_ERR and `repaint` as false; a
// case that succeeds sets them before it returns.
LRESULT ListBoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CREATE) {
        InitControl<ListBoxState>(window);
        return 0;
    }
    // A new size changes both page sizes, so the bars are recomputed although no line has changed.
    if (message == WM_SIZE) {
        SyncListBars(window);
        return DefWindowProc(window, message, wParam, lParam);
    }
    if (message == WM_VSCROLL || message == WM_HSCROLL) {
        ScrollList(window, message == WM_VSCROLL ? SB_VERT : SB_HORZ, LOWORD(static_cast<uintptr_t>(wParam)),
                   static_cast<int>(HIWORD(static_cast<uintptr_t>(wParam))));
        return 0;
    }
    if (message < LB_ADDSTRING || message > LB_FINDSTRINGEXACT)
        return DefWindowProc(window, message, wParam, lParam);

    // Measured before WithControl because VisibleLines sends a message and must run without the
    // table lock. Only these three messages use the value, so the others are spared the cost. A
    // new case that reads `visible` has to be added to this condition, or it would work with 1.
    const int visible = (message == LB_SETTOPINDEX || message == LB_SETCURSEL || message == LB_DELETESTRING)
                            ? VisibleLines(window)
                            : 1;
    // Going through intptr_t restores the sign, so an index of -1 sent as a WPARAM arrives as -1
    // again.
    const int index = static_cast<int>(static_cast<intptr_t>(wParam));
    LRESULT result = LB_ERR;
    bool repaint = false;
    WithControl<ListBoxState>(window, [&](ListBoxState& s, Window& record) {
        const int count = static_cast<int>(s.lines.size());
        const bool multi = IsMultiSelect(record);
        auto valid = [&](int i) { return i >= 0 && i < count; };
        switch (message) {
        case LB_ADDSTRING:
        case LB_INSERTSTRING: {
            // LB_ADDSTRING and an index of -1 both append. Any other index must lie in 0 to count,
            // where count itself is also the end; beyond that LB_ERR is returned and nothing is
            // inserted.
            int at = message == LB_ADDSTRING || index == -1 ? count : index;
            if (at < 0 || at > count) return;
            s.lines.insert(s.lines.begin() + at, ListBoxState::Line{TextFromLParam(lParam), 0, false});
            if (!multi && s.current >= at) ++s.current;
            result = at;
            repaint = true;
            return;
        }
        case LB_DELETESTRING:
            if (!valid(index)) return;
            s.lines.erase(s.lines.begin() + index);
            // Deleting the selected line clears the selection instead of passing it to a
            // neighbour. Deleting a line above it shifts the index down by one.
            if (s.current == index) s.current = -1;
            else if (s.current > index) --s.current;
            // With 12 lines, 10 visible and a top of 2, one deletion leaves 11 lines and a highest
            // top of 1, so the top moves to 1 and no empty row opens at the bottom. The result
            // below is the number of lines left.
            s.top = std::min(s.top, HighestTop(s, visible));
            result = count - 1;
            repaint = true;
            return;
        case LB_RESETCONTENT:
            s.lines.clear();
            s.current = -1;
            s.top = 0;
            result = 0;
            repaint = true;
            return;
        case LB_SETSEL:
            if (!multi) return;
            // The parameters are swapped compared with the other messages: lParam is the line,
            // wParam whether to select it. A line of -1 addresses the whole list.
            if (lParam == -1) {
                for (auto& line : s.lines)
                    line.selected = wParam != 0;
            } else if (valid(static_cast<int>(lParam))) {
                s.lines[static_cast<size_t>(lParam)].selected = wParam != 0;
            } else {
                return;
            }
            result = 0;
            repaint = true;
            return;
        case LB_SETCURSEL:
            if (multi) return;
            // Both -1 and an index out of range clear the selection; only the result tells them
            // apart, 0 for the request to clear and LB_ERR for the bad index.
            if (index == -1 || !valid(index)) {
                s.current = -1;
                result = index == -1 ? 0 : LB_ERR;
            } else {
                s.current = index;
                if (index < s.top) s.top = index;
                else if (index >= s.top + visible) s.top = std::min(index - visible + 1, HighestTop(s, visible));
                result = index;
            }
            repaint = true;
            return;
        case LB_GETSEL:
            if (!valid(index)) return;
            result = multi ? (s.lines[index].selected ? 1 : 0) : (s.current == index ? 1 : 0);
            return;
        case LB_GETCURSEL:
            result = s.current;
            return;
        case LB_GETTEXT:
            if (!valid(index)) return;
            // lParam points to a std::u16string, not to a character buffer, so the caller needs no
            // size beforehand. Null is allowed and yields the length alone.
            if (auto* out = reinterpret_cast<std::u16string*>(lParam)) *out = s.lines[index].text;
            result = static_cast<LRESULT>(s.lines[index].text.size());
            return;
        case LB_GETTEXTLEN:
            if (valid(index)) result = static_cast<LRESULT>(s.lines[index].text.size());
            return;
        case LB_GETCOUNT:
            result = count;
            return;
        case LB_GETTOPINDEX:
            result = s.top;
            return;
        case LB_GETSELCOUNT:
            if (multi) result = std::count_if(s.lines.begin(), s.lines.end(), [](auto& l) { return l.selected; });
            return;
        case LB_GETSELITEMS: {
            if (!multi) return;
            // lParam points to a std::vector<int> that is replaced, not appended to. wParam caps
            // how many indexes are collected, in ascending order, and the result counts those
            // collected, not all that are selected.
            auto* out = reinterpret_cast<std::vector<int>*>(lParam);
            std::vector<int> selected;
            for (int i = 0; i < count && selected.size() < wParam; ++i)
                if (s.lines[i].selected) selected.push_back(i);
            result = static_cast<LRESULT>(selected.size());
            if (out) *out = std::move(selected);
            return;
        }
        case LB_GETHORIZONTALEXTENT:
            result = s.extent;
            return;
        case LB_SETHORIZONTALEXTENT:
            s.extent = static_cast<int>(wParam);
            result = 0;
            repaint = true;
            return;
        case LB_SETTOPINDEX:
            // An empty list accepts index 0 alone, so setting the top back to 0 succeeds even
            // without lines. A valid index too near the end is lowered to HighestTop and still
            // counts as success.
            if (count > 0 && !valid(index)) return;
            if (count == 0 && index != 0) return;
            s.top = std::min(std::max(index, 0), HighestTop(s, visible));
            result = 0;
            repaint = true;
            return;
        case LB_GETITEMDATA:
            if (valid(index)) result = s.lines[index].data;
            return;
        case LB_SETITEMDATA:
            if (!valid(index)) return;
            s.lines[index].data = lParam;
            result = 0;
            return;
        case LB_SELITEMRANGE: {
            if (!multi) return;
            int first = LOWORD(static_cast<uintptr_t>(lParam));
            int last = HIWORD(static_cast<uintptr_t>(lParam));
            if (first > last) std::swap(first, last);
            for (int i = first; i <= last && i < count; ++i)
                s.lines[i].selected = wParam != 0;
            result = 0;
            repaint = true;
            return;
        }
        case LB_FINDSTRINGEXACT: {
            std::u16string wanted = TextFromLParam(lParam);
            for (int n = 1; n <= count; ++n) {
                int i = (index + n) % count;
                // The remainder of a negative number is negative or zero in C++, so an index below
                // -1 has to be lifted back into the list.
                if (i < 0) i += count;
                if (EqualsIgnoringCase(s.lines[i].text, wanted)) {
                    result = i;
                    return;
                }
            }
            return;
        }
        default:
            return;
        }
    });
    // Answered outside the switch because it asks the window for its font by message, which is
    // done after the callback has ended. It replaces the LB_ERR left by the default case.
    if (message == LB_GETITEMHEIGHT) {
        HFONT font = static_cast<HFONT>(SendMessage(window, WM_GETFONT));
        result = LineHeight(font != HFONT{} ? font : DefaultFont());
    }
    // Selection changes come through here too, since LB_SETCURSEL may have moved the top line that
    // the vertical bar shows.
    if (repaint) {
        SyncListBars(window);
        (void)InvalidateRect(window);
    }
    return result;
}

// ---- list view

LRESULT ListViewProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CREATE) {
        InitControl<ListViewState>(window);
        return 0;
    }
    // A message within this range that the switch does not know returns -1 and does not reach
    // DefWindowProc.
    if (message < 0x1000 || message > 0x10FF) return DefWindowProc(window, message, wParam, lParam);

    const int index = static_cast<int>(static_cast<intptr_t>(wParam));
    LRESULT result = -1;
    bool repaint = false;
    // A state change recorded under WithControl and reported after it. It keeps its own copy of
    // the item's parameter, so the notices do not depend on the item still being there when a
    // parent's handler has altered the list.
    struct Change {
        int item;
        UINT oldState, newState;
        LPARAM param;
    };
    std::vector<Change> changes;
    WithControl<ListViewState>(window, [&](ListViewState& s, Window& record) {
        const int count = static_cast<int>(s.items.size());
        auto valid = [&](int i) { return i >= 0 && i < count; };
        // Only the bits in `mask` change. A focused and selected item given state 0 with the mask
        // LVIS_SELECTED keeps its focus. A call that changes nothing records nothing, so setting
        // the same state again sends no notice.
        auto setState = [&](int i, UINT state, UINT mask) {
            UINT old = s.items[i].state;
            UINT now = (old & ~mask) | (state & mask);
            if (now != old) {
                s.items[i].state = now;
                changes.push_back({i, old, now, s.items[i].param});
            }
        };
        switch (message) {
        case LVM_SETIMAGELIST:
            result = std::exchange(s.imageList, lParam);
            return;
        case LVM_GETITEMCOUNT:
            result = count;
            return;
        case LVM_DELETEITEM:
            result = valid(index) ? 1 : 0;
            if (valid(index)) s.items.erase(s.items.begin() + index), repaint = true;
            return;
        case LVM_DELETEALLITEMS:
            s.items.clear();
            result = 1;
            repaint = true;
            return;
        case LVM_GETNEXTITEM:
            // The start item itself is excluded, so a caller walks the list by passing in the last
            // result, beginning with -1. The end of the list gives -1.
            for (int i = std::max(index + 1, 0); i < count; ++i) {
                if (lParam == LVNI_ALL || (s.items[i].state & LVIS_SELECTED)) {
                    result = i;
                    return;
                }
            }
            return;
        case LVM_GETCOLUMNWIDTH:
            result = index >= 0 && index < static_cast<int>(s.columns.size()) ? s.columns[index].cx : 0;
            return;
        case LVM_SETCOLUMNWIDTH:
            if (index < 0 || index >= static_cast<int>(s.columns.size())) {
                result = 0;
                return;
            }
            s.columns[index].cx = static_cast<int>(lParam);
            result = 1;
            return;
        case LVM_SETITEMSTATE: {
            const auto* item = reinterpret_cast<const LVITEM*>(lParam);
            result = 0;
            if (!item || (index != -1 && !valid(index))) return;
            const bool single = (record.style & LVS_SINGLESEL) != 0;
            // An index of -1 applies the state to the whole list. In a single selection list,
            // selecting one item also deselects the others, and each item that really changes gets
            // its own notice. These run in list order, so an earlier item's deselection is
            // reported before the selection and a later one's after it.
            for (int i = 0; i < count; ++i) {
                if (index == -1 || i == index) {
                    setState(i, item->state, item->stateMask);
                } else if (single && (item->stateMask & LVIS_SELECTED) && (item->state & LVIS_SELECTED)) {
                    setState(i, 0, LVIS_SELECTED);
                }
            }
            result = 1;
            repaint = !changes.empty();
            return;
        }
        case LVM_GETITEMSTATE:
            result = valid(index) ? static_cast<LRESULT>(s.items[index].state & static_cast<UINT>(lParam)) : 0;
            return;
        case LVM_GETSELECTEDCOUNT:
            result = std::count_if(s.items.begin(), s.items.end(), [](auto& i) { return i.state & LVIS_SELECTED; });
            return;
        case LVM_GETITEM: {
            auto* item = reinterpret_cast<LVITEM*>(lParam);
            result = 0;
            // The row is taken from the caller's iItem; wParam plays no part in this message.
            if (!item || !valid(item->iItem)) return;
            const ListViewState::Item& from = s.items[item->iItem];
            item->text = from.text;
            item->iImage = from.image;
            item->lParam = from.param;
            item->state = from.state;
            result = 1;
            return;
        }
        case LVM_INSERTITEM: {
            const auto* item = reinterpret_cast<const LVITEM*>(lParam);
            if (!item) return;
            // An iItem beyond the end appends and a negative one inserts at the front, so the
            // position is never refused. The result tells the caller where the item really went.
            int at = std::clamp(item->iItem, 0, count);
            ListViewState::Item added;
            // Fields the mask does not name keep the defaults of a new item, whatever the caller's
            // structure holds in them.
            if (item->mask & LVIF_TEXT) added.text = item->text;
            if (item->mask & LVIF_IMAGE) added.image = item->iImage;
            if (item->mask & LVIF_PARAM) added.param = item->lParam;
            if (item->mask & LVIF_STATE) added.state = item->state & item->stateMask;
            s.items.insert(s.items.begin() + at, std::move(added));
            result = at;
            repaint = true;
            return;
        }
        case LVM_FINDITEM: {
            const auto* find = reinterpret_cast<const LVFINDINFO*>(lParam);
            if (!find || !(find->flags & LVFI_STRING)) return;
            // Starts behind `index`, so -1 searches from the first item. Unlike LB_FINDSTRINGEXACT
            // it does not wrap round: items up to and including `index` are not looked at.
            for (int i = std::max(index + 1, 0); i < count; ++i) {
                if (EqualsIgnoringCase(s.items[i].text, find->text)) {
                    result = i;
                    return;
                }
            }
            return;
        }
        case LVM_INSERTCOLUMN: {
            const auto* column = reinterpret_cast<const LVCOLUMN*>(lParam);
            if (!column) return;
            int at = std::clamp(index, 0, static_cast<int>(s.columns.size()));
            s.columns.insert(s.columns.begin() + at, *column);
            result = at;
            repaint = true;
            return;
        }
        case LVM_GETITEMTEXT:
            // An invalid row and an empty text both return 0; the caller's string is left
            // untouched for an invalid row.
            result = 0;
            if (!valid(index)) return;
            if (auto* out = reinterpret_cast<std::u16string*>(lParam)) *out = s.items[index].text;
            result = static_cast<LRESULT>(s.items[index].text.size());
            return;
        case LVM_SETITEMTEXT:
            result = 0;
            if (!valid(index)) return;
            s.items[index].text = TextFromLParam(lParam);
            result = 1;
            repaint = true;
            return;
        default:
            return;
        }
    });
    // Sent once the callback has ended, as a parent's handler may well send messages back to this
    // list. The handler sees the final state of the list, not the state between two changes.
    for (const Change& c : changes) {
        NMLISTVIEW notice;
        notice.iItem = c.item;
        notice.uOldState = c.oldState;
        notice.uNewState = c.newState;
        notice.uChanged = LVIF_STATE;
        notice.lParam = c.param;
        NotifyParent(window, &notice.hdr, LVN_ITEMCHANGED);
    }
    if (repaint) (void)InvalidateRect(window);
    return result;
}

// ---- tab control

LRESULT TabProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CREATE) {
        InitControl<TabState>(window);
        return 0;
    }
    if (message < 0x1300 || message > 0x13FF) return DefWindowProc(window, message, wParam, lParam);

    const int index = static_cast<int>(static_cast<intptr_t>(wParam));
    LRESULT result = -1;
    bool repaint = false;
    WithControl<TabState>(window, [&](TabState& s, Window&) {
        const int count = static_cast<int>(s.labels.size());
        switch (message) {
        case TCM_GETITEMCOUNT:
            result = count;
            return;
        case TCM_DELETEALLITEMS:
            s.labels.clear();
            s.current = -1;
            result = 1;
            repaint = true;
            return;
        case TCM_GETCURSEL:
            result = s.current;
            return;
        case TCM_SETCURSEL:
            // An index out of range leaves the selection alone and returns -1. On success the
            // result is the previous tab, which is also -1 if none was selected. No notification
            // is sent; that is up to UserSelect.
            if (index < 0 || index >= count) return;
            result = std::exchange(s.current, index);
            repaint = true;
            return;
        case TCM_ADJUSTRECT: {
            auto* rect = reinterpret_cast<RECT*>(lParam);
            result = 0;
            if (!rect) return;
            // A nonzero wParam turns a page area into the tab control around it, zero does the
            // reverse. Both use the same margins, so one undoes the other unless the clamp below
            // takes effect.
            if (wParam) {
                *rect = RECT{rect->left - 2, rect->top - kTabRowHeight - 2, rect->right + 2, rect->bottom + 2};
            } else {
                *rect = RECT{rect->left + 2, rect->top + kTabRowHeight + 2, rect->right - 2, rect->bottom - 2};
                // A control smaller than its margins would give an inverted rectangle. A left of 0
                // and a right of 3 become 2 and 1, and the right edge is then lifted to 2 for a
                // width of zero.
                rect->right = std::max(rect->right, rect->left);
                rect->bottom = std::max(rect->bottom, rect->top);
            }
            return;
        }
        case TCM_GETITEM: {
            auto* item = reinterpret_cast<TCITEM*>(lParam);
            result = 0;
            if (!item || index < 0 || index >= count) return;
            item->text = s.labels[index];
            result = 1;
            return;
        }
        case TCM_INSERTITEM: {
            const auto* item = reinterpret_cast<const TCITEM*>(lParam);
            if (!item || index < 0) return;
            // An index beyond the end appends. A negative one was refused above.
            int at = std::min(index, count);
            s.labels.insert(s.labels.begin() + at, (item->mask & TCIF_TEXT) ? item->text : std::u16string());
            // The first tab inserted becomes the selected one. Later insertions at or before the
            // selected tab shift its index, so the same tab stays selected: with tab 1 selected,
            // an insertion at 1 makes it 2.
            if (s.current == -1) s.current = 0;
            else if (at <= s.current) ++s.current;
            result = at;
            repaint = true;
            return;
        }
        default:
            return;
        }
    });
    if (repaint) (void)InvalidateRect(window);
    return result;
}

// ---- progress bar

LRESULT ProgressProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CREATE) {
        InitControl<ProgressState>(window);
        return 0;
    }
    // The bounds rely on the handled messages lying between PBM_SETRANGE and PBM_GETPOS. Others
    // within them end in the default case and return 0.
    if (message < PBM_SETRANGE || message > PBM_GETPOS) return DefWindowProc(window, message, wParam, lParam);
    LRESULT result = 0;
    bool repaint = false;
    WithControl<ProgressState>(window, [&](ProgressState& s, Window&) {
        // Keeps low <= position <= high, which the clamps in this procedure rely on. A high below
        // low is raised to low, so 10 to 5 becomes 10 to 10. A position of 80 in 0 to 100 becomes
        // 50 when the range shrinks to 0 to 50.
        auto setRange = [&](int low, int high) {
            s.low = low;
            s.high = std::max(high, low);
            s.position = std::clamp(s.position, s.low, s.high);
            repaint = true;
        };
        switch (message) {
        case PBM_SETRANGE:
            // The old range is packed before setRange overwrites it. Each end has 16 bits, here
            // and for PBM_SETRANGE32, so an old high of 70000 comes back as 4464; PBM_GETRANGE
            // returns each end in full.
            result = MAKELPARAM(static_cast<uint16_t>(s.low), static_cast<uint16_t>(s.high));
            setRange(LOWORD(static_cast<uintptr_t>(lParam)), HIWORD(static_cast<uintptr_t>(lParam)));
            return;
        case PBM_SETRANGE32:
            result = MAKELPARAM(static_cast<uint16_t>(s.low), static_cast<uint16_t>(s.high));
            setRange(static_cast<int>(static_cast<intptr_t>(wParam)), static_cast<int>(lParam));
            return;
        case PBM_SETPOS:
            result = s.position;
            s.position = std::clamp(static_cast<int>(static_cast<intptr_t>(wParam)), s.low, s.high);
            // Compared after clamping: a position beyond the end repaints only if the bar was not
            // already at its end.
            repaint = result != s.position;
            return;
        case PBM_DELTAPOS:
            result = s.position;
            // Moving 95 by 10 in a range of 0 to 100 stops at 100 and returns 95, the position
            // before the move.
            s.position = std::clamp(s.position + static_cast<int>(static_cast<intptr_t>(wParam)), s.low, s.high);
            repaint = result != s.position;
            return;
        case PBM_GETRANGE:
            result = wParam ? s.low : s.high;
            return;
        case PBM_GETPOS:
            result = s.position;
            return;
        default:
            return;
        }
    });
    if (repaint) (void)InvalidateRect(window);
    return result;
}

// ---- user actions

bool UserType(HWND control, std::u16string_view text)
{
    // Lowered because the comparison below is exact, while window class names do not depend on
    // case.
    std::u16string cls = LowerAscii(GetClassName(control));
    if (cls != u"edit" && cls != u"combobox") return false;
    if (!SetWindowText(control, text)) return false;
    if (cls == u"edit") NotifyParentCommand(control, EN_CHANGE);
    return true;
}

// Plays a user's selection: the control ends up with exactly these items selected, and its parent
// hears about it as after a click. The bounds of the indexes are checked before anything changes,
// so false for a bad index leaves the control as it was. Other window classes return false.
bool UserSelect(HWND control, const std::vector<int>& indexes)
{
    const std::u16string cls = LowerAscii(GetClassName(control));
    if (cls == u"listbox") {
        const int count = static_cast<int>(SendMessage(control, LB_GETCOUNT));
        for (int i : indexes)
            if (i < 0 || i >= count) return false;
        bool changed = false;
        // Written to the state directly so that the old and new selection can be compared in the
        // same step. The LB_ messages that set a selection do not report whether it changed, and
        // the notification below depends on that.
        WithControl<ListBoxState>(control, [&](ListBoxState& s, Window& record) {
            if (IsMultiSelect(record)) {
                for (int i = 0; i < count; ++i) {
                    bool want = std::find(indexes.begin(), indexes.end(), i) != indexes.end();
                    changed |= s.lines[i].selected != want;
                    s.lines[i].selected = want;
                }
            } else {
                // A single selection list takes the first index; an empty list of indexes clears
                // the selection.
                int want = indexes.empty() ? -1 : indexes.front();
                changed = s.current != want;
                s.current = want;
            }
        });
        if (!indexes.empty()) {
            // The clicked line comes into view.
            const int line = indexes.back();
            const int top = static_cast<int>(SendMessage(control, LB_GETTOPINDEX));
            const int visible = VisibleLines(control);
            if (line < top) (void)SendMessage(control, LB_SETTOPINDEX, static_cast<WPARAM>(line));
            else if (line >= top + visible)
                (void)SendMessage(control, LB_SETTOPINDEX, static_cast<WPARAM>(line - visible + 1));
        }
        (void)InvalidateRect(control);
        // Without LBS_NOTIFY a list box does not report to its parent. Choosing what is already
        // selected sends nothing either, yet still counts as success.
        if (changed && (GetWindowLongPtr(control, GWL_STYLE) & LBS_NOTIFY)) NotifyParentCommand(control, LBN_SELCHANGE);
        return true;
    }
    if (cls == u"syslistview32") {
        const int count = static_cast<int>(SendMessage(control, LVM_GETITEMCOUNT));
        for (int i : indexes)
            if (i < 0 || i >= count) return false;
        const bool single = (GetWindowLongPtr(control, GWL_STYLE) & LVS_SINGLESEL) != 0;
        std::vector<int> wanted = indexes;
        // In a single selection list each newly selected item would push out the one before,
        // leaving the last. Cutting the list down keeps the first, as for the list box.
        if (single && wanted.size() > 1) wanted.resize(1);
        // Deselect first, then select, as a click does.
        for (int i = 0; i < count; ++i) {
            if (std::find(wanted.begin(), wanted.end(), i) != wanted.end()) continue;
            LVITEM off;
            off.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
            (void)SendMessage(control, LVM_SETITEMSTATE, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&off));
        }
        // Anything unwanted is already off, so the parent gets the deselections before the
        // selections. An item that was selected before changes nothing and causes no notice.
        for (int i : wanted) {
            LVITEM on;
            on.state = LVIS_SELECTED;
            on.stateMask = LVIS_SELECTED;
            (void)SendMessage(control, LVM_SETITEMSTATE, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&on));
        }
        return true;
    }
    if (cls == u"systabcontrol32") {
        if (indexes.size() != 1) return false;
        const int want = indexes.front();
        if (want < 0 || want >= static_cast<int>(SendMessage(control, TCM_GETITEMCOUNT))) return false;
        // Clicking the current tab succeeds without asking or telling the parent.
        if (want == static_cast<int>(SendMessage(control, TCM_GETCURSEL))) return true;
        NMHDR header;
        // The parent is asked before the switch, and a nonzero answer forbids it: the old tab
        // stays and the caller gets false. TCN_SELCHANGE follows only after the new tab is set, so
        // a handler that asks for the current tab gets the new one.
        if (NotifyParent(control, &header, TCN_SELCHANGING) != 0) return false;
        (void)SendMessage(control, TCM_SETCURSEL, static_cast<WPARAM>(want));
        NotifyParent(control, &header, TCN_SELCHANGE);
        return true;
    }
    return false;
}

bool UserDoubleClick(HWND control, int index)
{
    // A double click selects first, so the parent gets any selection notices before the double
    // click itself. In a multiple selection list only this item stays selected.
    if (!UserSelect(control, {index})) return false;
    const std::u16string cls = LowerAscii(GetClassName(control));
    if (cls == u"listbox") {
        if (GetWindowLongPtr(control, GWL_STYLE) & LBS_NOTIFY) NotifyParentCommand(control, LBN_DBLCLK);
        return true;
    }
    if (cls == u"syslistview32") {
        NMLISTVIEW notice;
        notice.iItem = index;
        NotifyParent(control, &notice.hdr, NM_DBLCLK);
        return true;
    }
    return false;
}

}  // namespace detail

// ---- helpers

int ListBox_AddString(HWND list, std::u16string_view text)
{
    // A string_view need not end in a NUL, and the message passes nothing but a pointer. The copy
    // adds the terminator and outlives the SendMessage call, during which the list takes its own
    // copy.
    std::u16string copy(text);
    return static_cast<int>(SendMessage(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(copy.c_str())));
}

// An index of -1 appends. An index past the end inserts nothing and returns LB_ERR.
int ListBox_InsertString(HWND list, int index, std::u16string_view text)
{
    std::u16string copy(text);
    return static_cast<int>(
        SendMessage(list, LB_INSERTSTRING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(copy.c_str())));
}

int ListBox_GetCount(HWND list)
{
    return static_cast<int>(SendMessage(list, LB_GETCOUNT));
}

// An invalid index gives an empty string, the same as an empty line; compare with ListBox_GetCount
// where the difference matters.
std::u16string ListBox_GetText(HWND list, int index)
{
    std::u16string text;
    (void)SendMessage(list, LB_GETTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&text));
    return text;
}

// Passes the largest count so that the selection is not cut short. The result is empty for a
// single selection list too, as that message serves multiple selection alone.
std::vector<int> ListBox_GetSelItems(HWND list)
{
    std::vector<int> items;
    (void)SendMessage(list, LB_GETSELITEMS, static_cast<WPARAM>(INT32_MAX), reinterpret_cast<LPARAM>(&items));
    return items;
}

int ListView_InsertColumn(HWND list, int index, const LVCOLUMN& column)
{
    return static_cast<int>(
        SendMessage(list, LVM_INSERTCOLUMN, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&column)));
}

// The position travels in item.iItem, so wParam stays 0. Only the fields named in item.mask are
// taken over.
int ListView_InsertItem(HWND list, const LVITEM& item)
{
    return static_cast<int>(SendMessage(list, LVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&item)));
}

int ListView_GetItemCount(HWND list)
{
    return static_cast<int>(SendMessage(list, LVM_GETITEMCOUNT));
}

std::u16string ListView_GetItemText(HWND list, int index)
{
    std::u16string text;
    (void)SendMessage(list, LVM_GETITEMTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&text));
    return text;
}

// `start` is excluded from the search: pass -1 to begin and then each result in turn, until -1
// comes back.
int ListView_GetNextItem(HWND list, int start, LPARAM flags)
{
    return static_cast<int>(SendMessage(list, LVM_GETNEXTITEM, static_cast<WPARAM>(start), flags));
}

// An index of -1 addresses the whole list. True means the request was accepted, even if no item
// changed its state; false means the index was invalid.
bool ListView_SetItemState(HWND list, int index, UINT state, UINT mask)
{
    LVITEM item;
    item.state = state;
    item.stateMask = mask;
    return SendMessage(list, LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item)) != 0;
}

int TabCtrl_InsertItem(HWND tab, int index, std::u16string_view text)
{
    TCITEM item;
    item.text = text;
    return static_cast<int>(SendMessage(tab, TCM_INSERTITEM, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item)));
}

int TabCtrl_GetCurSel(HWND tab)
{
    return static_cast<int>(SendMessage(tab, TCM_GETCURSEL));
}

// Returns the tab selected before, or -1 for an index out of range. The parent is not notified, so
// a program that needs its page switched must do that itself.
int TabCtrl_SetCurSel(HWND tab, int index)
{
    return static_cast<int>(SendMessage(tab, TCM_SETCURSEL, static_cast<WPARAM>(index)));
}

void TabCtrl_AdjustRect(HWND tab, bool larger, RECT* rect)
{
    (void)SendMessage(tab, TCM_ADJUSTRECT, larger ? 1 : 0, reinterpret_cast<LPARAM>(rect));
}

}  // namespace plat::ui
