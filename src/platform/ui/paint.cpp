// Painting, device contexts, fonts, colours and metrics.
#include "platform/ui/model.h"

#include <algorithm>

namespace plat::ui {

// A device context records what is drawn while a window paints; outside
// WM_PAINT it only measures.
class DeviceContext {
public:
    // Only BeginPaint passes true for `recording`; GetDC passes false, so drawing on its context
    // has no lasting effect.
    DeviceContext(HWND window, HFONT font, bool recording) : window(window), font(font), recording(recording) {}

    // The drawing functions call this whatever the context is for, so they need no check of their
    // own.
    void Record(PaintOp op)
    {
        if (recording) ops.push_back(std::move(op));
    }

    HWND window;
    HFONT font;
    bool recording;
    // The current position: MoveToEx sets it and LineTo moves it to the end of the line; TextOut
    // leaves it alone.
    POINT position;
    std::vector<PaintOp> ops;
};

namespace detail {

// Created on the first call and shared from then on. CreatePointFont takes the table lock, so the
// caller must not hold it.
HFONT DefaultFont()
{
    static const HFONT font = CreatePointFont(8, u"MS Shell Dlg");
    return font;
}

// An estimate that needs no font files: every UTF-16 unit is equally wide, so a surrogate pair
// counts as two. At 8 points a unit is 8 * 3 / 4 = 6 wide, and "Open" measures 24. The minimum of
// 1 keeps tiny fonts from measuring zero.
int TextWidth(const FontInfo& font, std::u16string_view text)
{
    const int unit = std::max(1, font.pointSize * 3 / 4);
    return static_cast<int>(text.size()) * unit;
}

// Looks the font up under the table lock; a caller that already holds the lock must use the
// FontInfo form instead.
int TextWidth(HFONT font, std::u16string_view text)
{
    return TextWidth(GetFontInfo(font), text);
}

// At 8 points this gives 8 * 13 / 8 = 13. Takes the table lock through GetFontInfo.
int LineHeight(HFONT font)
{
    return std::max(1, GetFontInfo(font).pointSize * 13 / 8);
}

}  // namespace detail

using namespace detail;

// The rectangle and the erase flag are ignored: the whole window becomes invalid. Any thread may
// call this, because the mark goes to the queue of the thread that owns the window.
bool InvalidateRect(HWND window, const RECT*, bool)
{
    WindowPtr record = FindWindowRecord(window);
    if (!record) return false;
    {
        std::lock_guard lock(Model::Get().mutex);
        record->invalid = true;
    }
    // Done after the table lock is released, as MarkForPaint takes the queue's own lock.
    if (QueuePtr queue = QueueOf(record->thread)) queue->MarkForPaint(window);
    return true;
}

bool UpdateWindow(HWND window)
{
    WindowPtr record = OwnedWindow(window);
    if (!record) return false;
    {
        std::lock_guard lock(Model::Get().mutex);
        if (!record->invalid) return true;
    }
    // A hidden window keeps its invalid mark, so it is still due for painting once it is shown.
    if (!IsWindowVisible(window)) return true;
    SendMessage(window, WM_PAINT);
    // A procedure that did not paint is not asked again until the next change.
    std::lock_guard lock(Model::Get().mutex);
    record->invalid = false;
    return true;
}

// The new context belongs to `paint` until EndPaint frees it, so each successful call needs its
// EndPaint.
HDC BeginPaint(HWND window, PAINTSTRUCT* paint)
{
    WindowPtr record = OwnedWindow(window);
    if (!record || !paint) return nullptr;
    HFONT font;
    RECT client;
    {
        Model& model = Model::Get();
        std::lock_guard lock(model.mutex);
        record->invalid = false;
        font = record->font != HFONT{} ? record->font : HFONT{};
        SIZE size = ClientSize(*record, model);
        client = RECT{0, 0, size.cx, size.cy};
    }
    // DefaultFont may take the table lock, which is not recursive, so the fallback is chosen only
    // after the block above has released it.
    paint->hdc = new DeviceContext(window, font != HFONT{} ? font : DefaultFont(), true);
    paint->rcPaint = client;
    paint->fErase = true;
    return paint->hdc;
}

bool EndPaint(HWND window, const PAINTSTRUCT* paint)
{
    if (!paint || !paint->hdc) return false;
    // Owned from here on, so the context is freed even when the window is already gone.
    std::unique_ptr<DeviceContext> dc(paint->hdc);
    WindowPtr record = FindWindowRecord(window);
    if (!record) return false;
    std::lock_guard lock(Model::Get().mutex);
    // The new list replaces the old one whole; a paint that draws nothing leaves the window with
    // an empty list.
    record->paint = std::move(dc->ops);
    return true;
}

HDC GetDC(HWND window)
{
    WindowPtr record = FindWindowRecord(window);
    if (!record) return nullptr;
    HFONT font;
    {
        std::lock_guard lock(Model::Get().mutex);
        font = record->font;
    }
    return new DeviceContext(window, font != HFONT{} ? font : DefaultFont(), false);
}

int ReleaseDC(HWND, HDC dc)
{
    delete dc;
    return dc ? 1 : 0;
}

COLORREF GetSysColor(int index)
{
    switch (index) {
    case COLOR_WINDOW:
        return RGB(255, 255, 255);
    case COLOR_WINDOWTEXT:
        return RGB(0, 0, 0);
    case COLOR_HIGHLIGHT:
        return RGB(0, 120, 215);
    case COLOR_BTNFACE:
        return RGB(240, 240, 240);
    default:
        return RGB(0, 0, 0);
    }
}

// A brush is just its colour value, so there is nothing to free.
HBRUSH GetSysColorBrush(int index)
{
    return HBRUSH{GetSysColor(index)};
}

HBRUSH CreateSolidBrush(COLORREF color)
{
    return HBRUSH{color};
}

bool FillRect(HDC dc, const RECT& rect, HBRUSH brush)
{
    if (!dc) return false;
    dc->Record(PaintOp{PaintOp::Fill, rect, brush.color, {}});
    return true;
}

bool MoveToEx(HDC dc, int x, int y, POINT* previous)
{
    if (!dc) return false;
    if (previous) *previous = dc->position;
    dc->position = POINT{x, y};
    return true;
}

// The RECT holds the start and end points, not a sorted box: from (10, 20) to (5, 20) it is {10,
// 20, 5, 20}, with right less than left.
bool LineTo(HDC dc, int x, int y)
{
    if (!dc) return false;
    dc->Record(PaintOp{PaintOp::Line, RECT{dc->position.x, dc->position.y, x, y}, RGB(0, 0, 0), {}});
    dc->position = POINT{x, y};
    return true;
}

// The recorded box is the measured size of the text: "OK" at (4, 4) in an 8-point font gives {4,
// 4, 16, 17}.
bool TextOut(HDC dc, int x, int y, std::u16string_view text)
{
    if (!dc) return false;
    RECT where{x, y, x + TextWidth(dc->font, text), y + LineHeight(dc->font)};
    dc->Record(PaintOp{PaintOp::Text, where, RGB(0, 0, 0), std::u16string(text)});
    return true;
}

// Returns the font selected before, so that the caller can put it back.
HFONT SelectObject(HDC dc, HFONT font)
{
    if (!dc) return HFONT{};
    return std::exchange(dc->font, font);
}

bool GetTextExtentPoint32(HDC dc, std::u16string_view text, SIZE* size)
{
    if (!dc || !size) return false;
    *size = SIZE{TextWidth(dc->font, text), LineHeight(dc->font)};
    return true;
}

// The same size and face give the same handle again. The handle is index + 1, which keeps 0 free
// to mean "no font"; entries must therefore never be removed or reordered.
HFONT CreatePointFont(int pointSize, std::u16string_view face)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    for (size_t i = 0; i < model.fonts.size(); ++i)
        if (model.fonts[i].pointSize == pointSize && model.fonts[i].face == face) return HFONT{i + 1};
    model.fonts.push_back(FontInfo{std::u16string(face), pointSize});
    return HFONT{model.fonts.size()};
}

// Returns a copy, so the result stays valid after the lock is released. Handle 0 and unknown
// handles give the 8-point default.
FontInfo GetFontInfo(HFONT font)
{
    {
        Model& model = Model::Get();
        std::lock_guard lock(model.mutex);
        const auto index = static_cast<uint64_t>(font);
        if (index >= 1 && index <= model.fonts.size()) return model.fonts[index - 1];
    }
    return FontInfo{u"MS Shell Dlg", 8};
}

// Fixed values, so layouts do not depend on the machine; an index not listed gives 0.
int GetSystemMetrics(int index)
{
    switch (index) {
    case SM_CXSCREEN:
        return 1920;
    case SM_CYSCREEN:
        return 1080;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
        return 17;
    case SM_CYCAPTION:
        return 23;
    case SM_CXBORDER:
    case SM_CYBORDER:
        return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME:
        return 3;
    case SM_CYMENU:
        return 20;
    case SM_CXEDGE:
    case SM_CYEDGE:
        return 2;
    default:
        return 0;
    }
}

}  // namespace plat::ui
