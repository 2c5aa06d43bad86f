// The display list: a snapshot of what the visible windows show.
#include "platform/ui/model.h"

#include <cstdio>

#include "platform/win32/utf.h"

namespace plat::ui {
namespace detail {

namespace {

// What a window shows of its text (table lock held): a static with
// SS_ENDELLIPSIS is shortened to its client width, as the model measures
// text in the window's font.
std::u16string ShownText(const Model& model, const Window& w)
{
    // Every window but a static with SS_ENDELLIPSIS shows its whole text, so ToText adds no
    // "shows" part for it.
    if (w.cls->name != u"Static" || !(w.style & SS_ENDELLIPSIS)) return w.text;
    // A font handle is a one-based index: handle 3 reads fonts[2]. The range check also catches 0,
    // for which index - 1 would wrap round to a huge number; such a handle is measured as an 8
    // point font with no face name.
    const auto index = static_cast<uint64_t>(w.font != HFONT{} ? w.font : DefaultFont());
    const FontInfo font = index >= 1 && index <= model.fonts.size() ? model.fonts[index - 1] : FontInfo{u"", 8};
    const int width = ClientSize(w, model).cx;
    return EllipsizeEnd(w.text, width, [&](std::u16string_view text) { return TextWidth(font, text); });
}

// Describes one window (table lock held).
DisplayItem Describe(const Model& model, const Window& w, int depth)
{
    DisplayItem item;
    item.window = w.handle;
    item.depth = depth;
    item.className = w.cls->name;
    item.id = w.id;
    item.text = w.text;
    item.shown = ShownText(model, w);
    item.style = w.style;
    item.enabled = !(w.style & WS_DISABLED);
    item.minimised = !(w.style & WS_CHILD) && (w.style & WS_MINIMIZE);
    item.foreground = model.foreground == w.handle;
    // A child's stored rectangle is relative to its parent's client area, so it is moved by that
    // area's origin on the screen. A child at 5,10 in a parent whose client area starts at 100,200
    // is reported at 105,210. A top-level rectangle is in screen coordinates already.
    RECT r = w.rect;
    if (w.style & WS_CHILD) {
        if (WindowPtr parent = model.Find(w.parent)) {
            POINT base = ClientOriginOnScreen(*parent, model);
            r = RECT{r.left + base.x, r.top + base.y, r.right + base.x, r.bottom + base.y};
        }
    }
    item.rect = r;
    // The client area comes relative to the window's own top left corner. For a window at 100,50
    // with the area 3,22 to 203,122 the item gets 103,72 to 303,172.
    const RECT area = ClientArea(w, model);
    item.client = RECT{r.left + area.left, r.top + area.top, r.left + area.right, r.top + area.bottom};
    // The control state is a variant, so at most one of these branches runs; the fields of the
    // other kinds keep their defaults, which ToText takes as nothing to print.
    if (const auto* list = std::get_if<ListBoxState>(&w.control)) {
        // With a multiple selection style each line carries its own flag; otherwise the single
        // current index decides, and one that matches no line leaves the selection empty.
        const bool multi = (w.style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) != 0;
        for (size_t i = 0; i < list->lines.size(); ++i) {
            item.items.push_back(list->lines[i].text);
            if (multi ? list->lines[i].selected : static_cast<int>(i) == list->current)
                item.selected.push_back(static_cast<int>(i));
        }
        item.topIndex = list->top;
    } else if (const auto* view = std::get_if<ListViewState>(&w.control)) {
        for (size_t i = 0; i < view->items.size(); ++i) {
            item.items.push_back(view->items[i].text);
            if (view->items[i].state & LVIS_SELECTED) item.selected.push_back(static_cast<int>(i));
        }
        for (const LVCOLUMN& c : view->columns)
            item.columns.push_back(c.text);
    } else if (const auto* tab = std::get_if<TabState>(&w.control)) {
        item.items = tab->labels;
        if (tab->current >= 0) item.selected.push_back(tab->current);
    } else if (const auto* bar = std::get_if<ProgressState>(&w.control)) {
        item.position = bar->position;
        item.rangeMin = bar->low;
        item.rangeMax = bar->high;
    } else if (const auto* button = std::get_if<ButtonState>(&w.control)) {
        item.checked = button->check == BST_CHECKED;
    }
    // SB_HORZ and SB_VERT serve both to choose the style bit and to index the window's bars. A bar
    // whose style bit is clear leaves its optional empty, whatever range is stored for it.
    for (int bar : {SB_HORZ, SB_VERT}) {
        if (!(w.style & (bar == SB_HORZ ? WS_HSCROLL : WS_VSCROLL))) continue;
        SCROLLINFO info;
        info.fMask = SIF_ALL;
        info.nMin = w.bars[bar].min;
        info.nMax = w.bars[bar].max;
        info.nPage = static_cast<UINT>(w.bars[bar].page);
        info.nPos = info.nTrackPos = w.bars[bar].pos;
        (bar == SB_HORZ ? item.hscroll : item.vscroll) = info;
    }
    if (w.menu != HMENU{}) item.menu = MenuLines(model, w.menu);
    item.paint = w.paint;
    return item;
}

// Adds a window before its children, which gives the depth-first order of the list. A hidden
// window ends the walk there, so its children are left out even when they have WS_VISIBLE
// themselves. The caller holds the table lock for the whole walk.
void AddVisible(const Model& model, HWND handle, int depth, std::vector<DisplayItem>& out)
{
    WindowPtr w = model.Find(handle);
    if (!w || !(w->style & WS_VISIBLE)) return;
    out.push_back(Describe(model, *w, depth));
    for (HWND child : w->children)
        AddVisible(model, child, depth + 1, out);
}

std::string Utf8(const std::u16string& text)
{
    return plat::Utf16ToUtf8Lenient(text);
}

}  // namespace

// Unlike CaptureDisplay this also describes a hidden window, does no painting first and gives
// depth 0 even for a child. The item is a copy and stays usable after the lock is released.
std::optional<DisplayItem> DescribeWindow(HWND window)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    WindowPtr w = model.Find(window);
    if (!w) return std::nullopt;
    return Describe(model, *w, 0);
}

}  // namespace detail

using namespace detail;

// Pending painting is done before the lock is taken, so that the copied paint operations are
// current. The foreground window and the items are then read under one lock and agree with each
// other.
DisplayList CaptureDisplay()
{
    PaintPending();
    DisplayList list;
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    list.foreground = model.foreground;
    list.items.reserve(model.windows.size());
    for (HWND top : model.topLevel)
        AddVisible(model, top, 0, list.items);
    return list;
}

// Finds the longest start by binary search over its length, which works only because the measure
// grows with the text. With "abcdef", 10 units for each character and for the ellipsis, and a
// width of 40, it tries 3 (40, fits), 5 (60, too wide) and 4 (50, too wide), and gives "abc…".
std::u16string EllipsizeEnd(std::u16string_view text, int width, const std::function<int(std::u16string_view)>& measure)
{
    if (measure(text) <= width) return std::u16string(text);
    const auto startOf = [&](size_t length) {
        // A start never ends between the two halves of a surrogate pair.
        if (length > 0 && text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) --length;
        return std::u16string(text.substr(0, length)) + u"\u2026";
    };
    // The longest start that fits (the measure grows with the text).
    size_t low = 0, high = text.size();
    while (low < high) {
        // Rounding up keeps middle above low, so each step shrinks the range. Rounded down, low 2
        // and high 3 would try 2 for ever once it fits.
        const size_t middle = (low + high + 1) / 2;
        if (measure(startOf(middle)) <= width)
            low = middle;
        else
            high = middle - 1;
    }
    // Length 0 is never measured in the loop, so the ellipsis alone is the answer even when it is
    // wider than the width.
    return startOf(low);
}

// The pointer leads into this list's own items: it must not outlive the list or a change to the
// vector.
const DisplayItem* DisplayList::Find(HWND window) const
{
    for (const DisplayItem& item : items)
        if (item.window == window) return &item;
    return nullptr;
}

std::string DisplayList::ToText() const
{
    std::string out;
    // Only numbers and short fixed words go through this buffer. Window texts can have any length
    // and are appended to the string directly, as snprintf would cut them off.
    char buffer[160];
    for (const DisplayItem& item : items) {
        const std::string indent(static_cast<size_t>(item.depth) * 2, ' ');
        out += indent + Utf8(item.className);
        if (item.id != 0) out += " #" + std::to_string(item.id);
        out += " \"" + Utf8(item.text) + "\"";
        if (item.shown != item.text) out += " shows \"" + Utf8(item.shown) + "\"";
        std::snprintf(buffer, sizeof buffer, " (%d,%d %dx%d)", item.rect.left, item.rect.top, item.rect.Width(),
                      item.rect.Height());
        out += buffer;
        if (!item.enabled) out += " disabled";
        if (item.minimised) out += " minimised";
        if (item.foreground) out += " foreground";
        if (item.checked) out += " checked";
        // Both values stay 0 for a window that is no progress bar, which then prints nothing here.
        if (item.rangeMax != 0 || item.position != 0) {
            std::snprintf(buffer, sizeof buffer, " %d in %d..%d", item.position, item.rangeMin, item.rangeMax);
            out += buffer;
        }
        if (!item.items.empty() && item.topIndex != 0) out += " top " + std::to_string(item.topIndex);
        out += '\n';
        for (size_t c = 0; c < item.columns.size(); ++c)
            out += indent + "  | column \"" + Utf8(item.columns[c]) + "\"\n";
        for (size_t i = 0; i < item.items.size(); ++i) {
            bool selected = std::find(item.selected.begin(), item.selected.end(), static_cast<int>(i)) !=
                            item.selected.end();
            out += indent + (selected ? "  > \"" : "  - \"") + Utf8(item.items[i]) + "\"\n";
        }
        for (const auto& [name, bar] : {std::pair{"hscroll", &item.hscroll}, std::pair{"vscroll", &item.vscroll}}) {
            if (!*bar) continue;
            std::snprintf(buffer, sizeof buffer, "  %s %d..%d page %u pos %d\n", name, (*bar)->nMin, (*bar)->nMax,
                          (*bar)->nPage, (*bar)->nPos);
            out += indent + buffer;
        }
        for (const MenuLine& line : item.menu)
            out += indent + "  menu \"" + Utf8(line.path) + "\" #" + std::to_string(line.id) +
                   (line.enabled ? "" : " greyed") + (line.checked ? " checked" : "") + "\n";
        // Paint rectangles are printed as left,top and right,bottom in client coordinates, while
        // the window's own line gives a screen position and a size.
        for (const PaintOp& op : item.paint) {
            const char* kind = op.kind == PaintOp::Fill ? "fill" : op.kind == PaintOp::Line ? "line" : "text";
            std::snprintf(buffer, sizeof buffer, "  %s %d,%d %d,%d #%06X", kind, op.rect.left, op.rect.top,
                          op.rect.right, op.rect.bottom, op.color);
            out += indent + buffer;
            if (op.kind == PaintOp::Text) out += " \"" + Utf8(op.text) + "\"";
            out += '\n';
        }
    }
    return out;
}

}  // namespace plat::ui
