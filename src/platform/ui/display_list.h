// What a screen would show: the visible windows of the process with their
// texts, control states, menu bars, scroll bars and last painting, read in one
// consistent snapshot from any thread. Tests check it; benchmarks and the
// driver read it.
//
//     DisplayList screen = CaptureDisplay();
//     const DisplayItem* button = screen.Find(GetDlgItem(dialog, 316));
//     std::cout << screen.ToText();
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/ui_types.h"
#include "platform/ui/window.h"

namespace plat::ui {

struct MenuLine {
    std::u16string path;  // labels from the bar down, joined by '/': "&Edit/&Delete"
    UINT id = 0;
    bool enabled = true;  // neither greyed nor disabled
    bool checked = false;
};

struct DisplayItem {
    HWND window{};
    int depth = 0;  // 0 for a top-level window, 1 for its children, ...
    std::u16string className;
    int id = 0;
    std::u16string text;
    // What the window shows of its text: the text itself, or for a static
    // with SS_ENDELLIPSIS whose text is wider than its client area (as the
    // model measures text) the start that fits, ending in "…".
    std::u16string shown;
    RECT rect;  // screen coordinates
    RECT client;  // the client area in screen coordinates (empty for a minimised window)
    UINT style = 0;
    bool enabled = true;  // the window itself
    bool minimised = false;
    bool foreground = false;
    // Controls: list box lines, list view items (their first column), tab
    // labels; the selected lines or items, or the current tab.
    std::vector<std::u16string> items;
    std::vector<int> selected;
    int topIndex = 0;
    std::vector<std::u16string> columns;  // list view column titles
    int position = 0, rangeMin = 0, rangeMax = 0;  // progress bar
    bool checked = false;                           // check box
    std::optional<SCROLLINFO> hscroll, vscroll;     // shown scroll bars
    std::vector<MenuLine> menu;                     // the menu bar's items
    std::vector<PaintOp> paint;                     // the last WM_PAINT, client coordinates
};

struct DisplayList {
    // Visible windows: top-level ones in z-order, top first, each followed by
    // its visible descendants depth-first in creation order.
    std::vector<DisplayItem> items;
    HWND foreground{};

    const DisplayItem* Find(HWND window) const;
    // One line per window, indented by depth (UTF-8): class, id, quoted text,
    // rectangle, states, then the control's contents on lines of their own.
    std::string ToText() const;
};

// Paints the calling thread's windows that wait for it, then reads the
// table.
DisplayList CaptureDisplay();

// A line of text shortened at its end to fit `width`, as a desktop shows a
// label that is too long: `text` itself when `measure(text)` is at most
// `width`; else its longest start (never half of a surrogate pair) that fits
// with "…" (U+2026) after it, and "…"; "…" alone when no start fits.
// `measure` gives a text's width in the same unit as `width` (the model's
// measure, or a real font's) and grows with the text.
std::u16string EllipsizeEnd(std::u16string_view text, int width,
                            const std::function<int(std::u16string_view)>& measure);

}  // namespace plat::ui
