// The window table: classes, creating and destroying windows, their state,
// geometry, tree walks and scroll bars.
//
// Divisions: ---- table and classes, ---- text helpers, ---- geometry,
// ---- creating and destroying, ---- messages and procedures,
// ---- state, ---- tree and z-order, ---- scroll bars.
#include "platform/ui/model.h"

#include <algorithm>

#include "platform/win32/plat_error.h"
#include "platform/win32/plat_thread.h"

namespace plat::ui {
namespace detail {

// ---- table and classes

namespace {

LRESULT ContainerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // A plain container passes its children's notifications on to its parent.
    if (message == WM_NOTIFY || message == WM_COMMAND) {
        HWND parent = GetParent(window);
        // The parent's result goes back to the control, so an answer to a notification survives
        // the extra level. A container with no parent or owner falls through to the default
        // handling.
        if (parent != kNoWindow) return SendMessage(parent, message, wParam, lParam);
    }
    return DefWindowProc(window, message, wParam, lParam);
}

}  // namespace

// Runs inside the initialisation of the static in Get, before another thread can reach the table,
// so it takes no lock. Class names are keyed in lower case to make lookups ignore case, and the
// builtIn mark is what keeps UnregisterClass from removing these entries.
Model::Model()
{
    struct BuiltIn {
        const char16_t* name;
        LRESULT (*proc)(HWND, UINT, WPARAM, LPARAM);
    };
    const BuiltIn builtIns[] = {
        {u"Static", StaticProc},          {u"Button", ButtonProc},
        {u"Edit", EditProc},              {u"ComboBox", EditProc},
        {u"ListBox", ListBoxProc},        {u"SysListView32", ListViewProc},
        {u"SysTabControl32", TabProc},    {u"msctls_progress32", ProgressProc},
        {u"#32770", DialogProc},          {u"SHELLDLL_DefView", ContainerProc},
    };
    for (const BuiltIn& b : builtIns) {
        auto cls = std::make_shared<WindowClass>();
        cls->name = b.name;
        cls->proc = b.proc;
        cls->atom = nextAtom++;
        cls->builtIn = true;
        classes[LowerAscii(cls->name)] = cls;
    }
}

Model& Model::Get()
{
    // Never destroyed: threads may still post while the process ends.
    static Model* model = new Model();
    return *model;
}

// Takes no lock, so the caller must hold the model's mutex. The shared pointer keeps the record
// alive even after the window has left the table.
WindowPtr Model::Find(HWND window) const
{
    auto it = windows.find(window);
    return it == windows.end() ? nullptr : it->second;
}

// The lock covers just the lookup. By the time the caller uses the record the window may already
// have left the table, so code that depends on it still being there must look again under the
// lock.
WindowPtr FindWindowRecord(HWND window)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    return model.Find(window);
}

// The gate for operations that belong to the window's own thread. The last error tells an unknown
// handle from one owned by another thread, and in both cases the caller gets null and should do
// nothing.
WindowPtr OwnedWindow(HWND window)
{
    WindowPtr record = FindWindowRecord(window);
    if (!record) {
        plat::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (record->thread != plat::CurrentThreadId()) {
        plat::SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return nullptr;
    }
    return record;
}

// ---- text helpers

std::u16string LowerAscii(std::u16string_view text)
{
    std::u16string out(text);
    // Only A to Z are folded. Accented and other letters stay as they are, so names that differ in
    // the case of such letters count as different.
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b)
{
    // Folding does not change the length, so unequal sizes settle the answer before the two copies
    // are made.
    return a.size() == b.size() && LowerAscii(a) == LowerAscii(b);
}

std::u16string WithoutMnemonics(std::u16string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'&') {
            // A doubled '&' stands for one real '&', and the extra step skips its second half.
            // "Save && E&xit" becomes "Save & Exit"; a single '&' at the very end is dropped.
            if (i + 1 < text.size() && text[i + 1] == u'&') out += u'&', ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

// ---- geometry

namespace {

// Sizes of the parts around a client area, in the units of the window rectangles. ClientArea
// subtracts them, so changing one moves every child position that is mapped to the screen.
constexpr int kCaption = 23;
constexpr int kDialogFrame = 3;
constexpr int kMenuBar = 20;
constexpr int kBorder = 1;
constexpr int kClientEdge = 2;
constexpr int kScrollBar = 17;

}  // namespace

// The result is relative to the window's own top left corner, not to the screen. A 300 by 200
// captioned window without menu or scroll bars gets a frame of 3 and a caption of 23, so its area
// runs from (3, 26) to (297, 197), which is 294 by 171.
RECT ClientArea(const Window& window, const Model& model)
{
    (void)model;
    RECT area{0, 0, window.rect.Width(), window.rect.Height()};
    const bool child = (window.style & WS_CHILD) != 0;
    // A minimised top-level window has an empty client area, which is why SendSize then reports
    // zero width and height.
    if (!child && (window.style & WS_MINIMIZE)) return RECT{};
    int frame = 0;
    if (!child) {
        // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME together, so it is compared with the
        // whole mask. A plain non-zero test would take a window with just WS_BORDER for a
        // captioned one.
        if ((window.style & WS_CAPTION) == WS_CAPTION || (window.style & (WS_DLGFRAME | WS_THICKFRAME)) ||
            (window.exStyle & WS_EX_DLGMODALFRAME))
            frame = kDialogFrame;
        else if (window.style & WS_BORDER)
            frame = kBorder;
    } else {
        // For a child the two edges add up: WS_BORDER with WS_EX_CLIENTEDGE takes 1 + 2 = 3 from
        // each side. A top-level window gets one kind of frame instead.
        if (window.style & WS_BORDER) frame += kBorder;
        if (window.exStyle & WS_EX_CLIENTEDGE) frame += kClientEdge;
    }
    area.left += frame;
    area.top += frame;
    area.right -= frame;
    area.bottom -= frame;
    if (!child && (window.style & WS_CAPTION) == WS_CAPTION) area.top += kCaption;
    if (!child && window.menu != HMENU{}) area.top += kMenuBar;
    if (window.style & WS_VSCROLL) area.right -= kScrollBar;
    if (window.style & WS_HSCROLL) area.bottom -= kScrollBar;
    // A window smaller than its frame gets an empty area instead of a negative one. A captioned
    // window 10 high has top 26 and bottom 7, so bottom is raised to 26. Without this, SendSize
    // would turn a negative size into a large 16-bit number.
    area.right = std::max(area.right, area.left);
    area.bottom = std::max(area.bottom, area.top);
    return area;
}

SIZE ClientSize(const Window& window, const Model& model)
{
    RECT area = ClientArea(window, model);
    return SIZE{area.Width(), area.Height()};
}

// Child rectangles are relative to the parent's client area and top-level ones to the screen, so
// this climbs the parents and adds up the offsets. With a captioned parent at (100, 50), whose
// client origin is (103, 76), a borderless child at (10, 20) starts at (113, 96). The caller must
// hold the model's mutex.
POINT ClientOriginOnScreen(const Window& window, const Model& model)
{
    RECT area = ClientArea(window, model);
    POINT origin{window.rect.left + area.left, window.rect.top + area.top};
    if (window.style & WS_CHILD) {
        if (WindowPtr parent = model.Find(window.parent)) {
            POINT base = ClientOriginOnScreen(*parent, model);
            origin.x += base.x;
            origin.y += base.y;
        }
    }
    return origin;
}

// The size is measured under the lock, but the message goes out after the lock is released,
// because the window procedure may call back into functions that take the same mutex.
void SendSize(HWND window)
{
    SIZE size;
    WPARAM kind = SIZE_RESTORED;
    {
        Model& model = Model::Get();
        std::lock_guard lock(model.mutex);
        WindowPtr record = model.Find(window);
        if (!record) return;
        size = ClientSize(*record, model);
        if (!(record->style & WS_CHILD) && (record->style & WS_MINIMIZE)) kind = SIZE_MINIMIZED;
    }
    SendMessage(window, WM_SIZE, kind,
                MAKELPARAM(static_cast<uint16_t>(size.cx), static_cast<uint16_t>(size.cy)));
}

}  // namespace detail

using namespace detail;

// ---- table and classes (public)

ATOM RegisterClass(const WNDCLASS& windowClass)
{
    if (windowClass.className.empty() || !windowClass.proc) {
        plat::SetLastError(plat::ERROR_INVALID_PARAMETER);
        return 0;
    }
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    // The key ignores case, so "MyView" and "MYVIEW" clash, and a built-in class cannot be
    // registered over. The record keeps the spelling given here, which is what GetClassName
    // returns.
    std::u16string key = LowerAscii(windowClass.className);
    if (model.classes.count(key)) {
        plat::SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto cls = std::make_shared<WindowClass>();
    cls->name = windowClass.className;
    cls->proc = windowClass.proc;
    cls->style = windowClass.style;
    cls->background = windowClass.background;
    cls->atom = model.nextAtom++;
    model.classes[key] = cls;
    return cls->atom;
}

bool UnregisterClass(std::u16string_view className)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    auto it = model.classes.find(LowerAscii(className));
    // Built-in classes are reported as if they did not exist, so a program cannot remove the
    // controls that its dialogs depend on.
    if (it == model.classes.end() || it->second->builtIn) {
        plat::SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return false;
    }
    // CreateWindowEx raises this count and RemoveFromTable lowers it. A class with windows left
    // must stay registered.
    if (it->second->windows > 0) {
        plat::SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return false;
    }
    model.classes.erase(it);
    return true;
}

std::u16string GetClassName(HWND window)
{
    WindowPtr record = FindWindowRecord(window);
    return record ? record->cls->name : std::u16string();
}

// ---- creating and destroying

HWND CreateWindowEx(UINT exStyle, std::u16string_view className, std::u16string_view text, UINT style,
                    int x, int y, int width, int height, HWND parent, int id, LPARAM param)
{
    // The record is checked, filled in and entered in the table under one lock, then WM_CREATE and
    // WM_SIZE are sent with the lock released. The table entry has to come first because
    // SendMessage finds a window by its handle.
    Model& model = Model::Get();
    const ThreadId self = plat::CurrentThreadId();
    QueuePtr queue = CurrentQueue();  // the thread's queue exists before its first window
    auto record = std::make_shared<Window>();
    {
        std::lock_guard lock(model.mutex);
        auto cls = model.classes.find(LowerAscii(className));
        if (cls == model.classes.end()) {
            plat::SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return kNoWindow;
        }
        WindowPtr parentRecord;
        if (parent != kNoWindow) {
            parentRecord = model.Find(parent);
            if (!parentRecord) {
                plat::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return kNoWindow;
            }
            if (parentRecord->thread != self) {
                plat::SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
                return kNoWindow;
            }
        } else if (style & WS_CHILD) {
            plat::SetLastError(ERROR_TLW_WITH_WSCHILD);
            return kNoWindow;
        }
        record->handle = HWND{model.NewHandle()};
        record->thread = self;
        record->cls = cls->second;
        // Counted after the checks above have passed, so a refused creation leaves the class's
        // count as it was.
        record->cls->windows++;
        // The procedure sits behind a shared pointer so that SendMessage can take a reference
        // under the lock and call it afterwards, even if SetWindowProc replaces it in between.
        record->proc = std::make_shared<const WNDPROC>(record->cls->proc);
        record->text = text;
        record->style = style;
        record->exStyle = exStyle;
        // Negative sizes count as zero: x = 10 with width -5 gives right = 10, so the rectangle
        // does not turn inside out.
        record->rect = RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};
        if (style & WS_CHILD) {
            record->parent = parent;
            record->id = id;
            // The front of a sibling list is the top of the z-order. New children join at the end,
            // which keeps them in order of creation, while a new top-level window goes to the
            // front.
            parentRecord->children.push_back(record->handle);
        } else {
            // The owner of a top-level window is the root of the window given.
            HWND owner = parent;
            // Climbs while the current window is a child. Given a button inside a dialog, owner
            // starts as the button, becomes the dialog, and the loop stops there because the
            // dialog is not a child.
            for (WindowPtr r = parentRecord; r && (r->style & WS_CHILD); r = model.Find(r->parent))
                owner = r->parent;
            record->owner = owner;
            model.topLevel.insert(model.topLevel.begin(), record->handle);
        }
        model.windows[record->handle] = record;
    }
    const HWND handle = record->handle;
    queue->MarkForPaint(handle);

    // This block and the text it refers to live on the creator's side, so a WM_CREATE handler must
    // copy what it wants to keep: the pointer in lParam is good only during the message.
    CREATESTRUCT create;
    create.lpCreateParams = param;
    create.hwndParent = parent;
    create.id = id;
    create.x = x;
    create.y = y;
    create.cx = width;
    create.cy = height;
    create.style = style;
    create.exStyle = exStyle;
    create.name = text;
    create.className = className;
    // A refusal goes through the normal destruction, so the procedure still receives WM_DESTROY
    // and WM_NCDESTROY and can release what it had set up before it returned -1.
    if (SendMessage(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        (void)DestroyWindow(handle);
        return kNoWindow;
    }
    // The WM_CREATE handler may have destroyed the window itself, in which case there is no handle
    // worth returning.
    if (!IsWindow(handle)) return kNoWindow;
    SendSize(handle);
    // The mask tests two bits at once: WS_VISIBLE must be set and WS_CHILD clear. A visible child
    // leaves the foreground and the z-order of its root as they are.
    if ((style & (WS_VISIBLE | WS_CHILD)) == WS_VISIBLE) (void)SetForegroundWindow(handle);
    model.changed.notify_all();
    return handle;
}

// Does nothing unless the leaving window holds the foreground. The top-level list is in z-order,
// so the first other visible window is the topmost one; with none, the foreground becomes null.
// The caller must hold the mutex.
void detail::PassForeground(Model& model, HWND leaving)
{
    if (model.foreground != leaving) return;
    model.foreground = HWND{};
    for (HWND top : model.topLevel) {
        WindowPtr next = model.Find(top);
        if (top != leaving && next && (next->style & WS_VISIBLE)) {
            model.foreground = top;
            return;
        }
    }
}

// Undoes what CreateWindowEx entered: class count, place among the siblings and table entry. The
// caller holds the mutex and a shared pointer of its own, so the record outlives its removal.
// Children are not handled here; NcDestroyUp has dealt with them before.
void detail::RemoveFromTable(Model& model, const WindowPtr& record)
{
    record->gone = true;
    ForgetDropTarget(*record);
    if (record->menu != HMENU{}) DestroyMenuLocked(model, record->menu);
    record->cls->windows--;
    if (WindowPtr parent = model.Find(record->parent)) std::erase(parent->children, record->handle);
    PassForeground(model, record->handle);
    std::erase(model.topLevel, record->handle);
    model.windows.erase(record->handle);
}

namespace {

// Returns a copy, because the window procedures called while walking the list may create or
// destroy children and so change the original.
std::vector<HWND> ChildrenOf(const WindowPtr& record)
{
    std::lock_guard lock(Model::Get().mutex);
    return record->children;
}

// Parents hear WM_DESTROY before their children, while the whole tree still exists. The handler
// may destroy windows on its own, so the record is looked up again afterwards and each child is
// checked before its turn.
void SendDestroyDown(HWND window)
{
    SendMessage(window, WM_DESTROY);
    WindowPtr record = FindWindowRecord(window);
    if (!record) return;
    for (HWND child : ChildrenOf(record))
        if (IsWindow(child)) SendDestroyDown(child);
}

// The second pass runs from the leaves up. For a dialog D with controls A and B the order is
// WM_DESTROY to D, A, B, then WM_NCDESTROY to A, B, D, so a parent's last message comes after its
// children have gone.
void NcDestroyUp(HWND window)
{
    WindowPtr record = FindWindowRecord(window);
    if (!record) return;
    for (HWND child : ChildrenOf(record))
        NcDestroyUp(child);
    if (QueuePtr queue = QueueOf(record->thread)) {
        // Timers go before the final message, so that none is left in the queue for a handle that
        // no longer names a window.
        std::erase_if(queue->timers, [&](const ThreadQueue::Timer& t) { return t.window == window; });
    }
    SendMessage(window, WM_NCDESTROY);
    Model& model = Model::Get();
    {
        std::lock_guard lock(model.mutex);
        // The WM_NCDESTROY handler may have led to the removal already. Removing the record twice
        // would lower the class's window count twice.
        if (model.Find(window)) RemoveFromTable(model, record);
    }
}

}  // namespace

bool DestroyWindow(HWND window)
{
    WindowPtr record = OwnedWindow(window);
    if (!record) return false;
    Model& model = Model::Get();
    std::vector<HWND> owned;
    {
        std::lock_guard lock(model.mutex);
        // A handler that calls DestroyWindow again for the same window during its destruction gets
        // false here, instead of starting the two passes a second time.
        if (record->destroying) return false;
        record->destroying = true;
        // Owned windows are collected first and destroyed after the lock is released, since each
        // destruction changes this list and sends messages. Those of other threads are left out,
        // because OwnedWindow would refuse them on this thread.
        for (HWND top : model.topLevel) {
            WindowPtr other = model.Find(top);
            if (other && other->owner == window && other->thread == record->thread) owned.push_back(top);
        }
        // Hidden from now on; the next window in the z-order takes the foreground.
        record->style &= ~WS_VISIBLE;
        PassForeground(model, window);
    }
    for (HWND o : owned)
        (void)DestroyWindow(o);
    SendDestroyDown(window);
    NcDestroyUp(window);
    model.changed.notify_all();
    return true;
}

bool IsWindow(HWND window)
{
    return FindWindowRecord(window) != nullptr;
}

ThreadId GetWindowThreadId(HWND window)
{
    WindowPtr record = FindWindowRecord(window);
    return record ? record->thread : 0;
}

// ---- messages and procedures

WNDPROC SetWindowProc(HWND window, WNDPROC proc)
{
    // The previous procedure is returned so that a replacement can pass messages on through
    // CallWindowProc. A call already running keeps the old one through its own reference. On
    // failure the result is empty, which CallWindowProc answers with 0.
    WindowPtr record = OwnedWindow(window);
    if (!record || !proc) return {};
    std::lock_guard lock(Model::Get().mutex);
    WNDPROC previous = *record->proc;
    record->proc = std::make_shared<const WNDPROC>(std::move(proc));
    return previous;
}

LRESULT CallWindowProc(const WNDPROC& proc, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return proc ? proc(window, message, wParam, lParam) : 0;
}

// Takes the procedure and the owning thread under the lock and calls with the lock released, so a
// handler may use the whole window interface. A handle that is not in the table gives 0, the same
// as many handlers return, so 0 alone does not prove delivery.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<const WNDPROC> proc;
    ThreadId owner = 0;
    {
        Model& model = Model::Get();
        std::lock_guard lock(model.mutex);
        WindowPtr record = model.Find(window);
        if (!record) return 0;
        proc = record->proc;
        owner = record->thread;
    }
    if (owner != plat::CurrentThreadId()) {
        // On the owning thread the nested call passes the thread test and reaches the procedure
        // directly. The lambda writes into this local by reference; the value stays 0 if it does
        // not run.
        LRESULT result = 0;
        (void)RunOnWindowThread(
            window, [&] { result = SendMessage(window, message, wParam, lParam); }, std::nullopt);
        return result;
    }
    return (*proc)(window, message, wParam, lParam);
}

LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Model& model = Model::Get();
    switch (message) {
    case WM_CLOSE:
        (void)DestroyWindow(window);
        return 0;
    case WM_SETTEXT: {
        const auto* text = reinterpret_cast<const char16_t*>(lParam);
        {
            std::lock_guard lock(model.mutex);
            WindowPtr record = model.Find(window);
            if (!record) return 0;
            // A null pointer clears the text. The 1 returned below is what SetWindowText turns
            // into true, so a control that handles this message itself must also return non-zero
            // for success.
            record->text = text ? std::u16string(text) : std::u16string();
        }
        (void)InvalidateRect(window);
        model.changed.notify_all();
        return 1;
    }
    case WM_GETTEXT: {
        std::u16string text = GetWindowText(window);
        // With a null lParam the message just reports the length, counted in char16_t units
        // without a terminator.
        if (auto* out = reinterpret_cast<std::u16string*>(lParam)) *out = text;
        return static_cast<LRESULT>(text.size());
    }
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(GetWindowText(window).size());
    case WM_SETFONT: {
        {
            std::lock_guard lock(model.mutex);
            WindowPtr record = model.Find(window);
            if (!record) return 0;
            record->font = static_cast<HFONT>(wParam);
        }
        if (lParam) (void)InvalidateRect(window);
        return 0;
    }
    case WM_GETFONT: {
        std::lock_guard lock(model.mutex);
        WindowPtr record = model.Find(window);
        return record ? static_cast<LRESULT>(record->font) : 0;
    }
    case WM_SETICON: {
        std::lock_guard lock(model.mutex);
        WindowPtr record = model.Find(window);
        if (!record) return 0;
        // Any non-zero wParam chooses slot 1. The icon held before is returned, so the sender can
        // put it back later.
        LPARAM& slot = record->icons[wParam ? 1 : 0];
        return std::exchange(slot, lParam);
    }
    case WM_PAINT: {
        PAINTSTRUCT paint;
        // The default paint draws nothing; it begins and ends a paint, and the end is skipped when
        // the beginning failed.
        if (BeginPaint(window, &paint)) (void)EndPaint(window, &paint);
        return 0;
    }
    default:
        return 0;
    }
}

LRESULT detail::NotifyParentCommand(HWND control, uint16_t code)
{
    HWND parent = GetParent(control);
    if (parent == kNoWindow) return 0;
    // The id goes into the low half of wParam and the code into the high half: id 5 with code 3
    // gives 0x00030005. GetParent yields the owner for a top-level window, so such a window
    // notifies its owner.
    return SendMessage(parent, WM_COMMAND, MAKEWPARAM(static_cast<uint16_t>(GetDlgCtrlID(control)), code),
                       ToLParam(control));
}

LRESULT detail::NotifyParent(HWND control, NMHDR* header, UINT code)
{
    HWND parent = GetParent(control);
    if (parent == kNoWindow) return 0;
    // The caller leaves these three fields to this function. A larger notification block must have
    // the header as its first member, because the parent receives the header's address and casts
    // it to the full type.
    header->hwndFrom = control;
    header->idFrom = static_cast<uintptr_t>(GetDlgCtrlID(control));
    header->code = code;
    return SendMessage(parent, WM_NOTIFY, header->idFrom, reinterpret_cast<LPARAM>(header));
}

// ---- state

bool SetWindowText(HWND window, std::u16string_view text)
{
    if (!OwnedWindow(window)) return false;
    // A string_view need not end in a NUL, but WM_SETTEXT carries a NUL-terminated pointer, hence
    // the copy. It has to live until SendMessage returns.
    std::u16string copy(text);
    return SendMessage(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(copy.c_str())) != 0;
}

std::u16string GetWindowText(HWND window)
{
    // Reads the stored text directly and sends no WM_GETTEXT. That makes it usable from any
    // thread, and lets DefWindowProc answer WM_GETTEXT through it without recursion.
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    WindowPtr record = model.Find(window);
    return record ? record->text : std::u16string();
}

int GetWindowTextLength(HWND window)
{
    return static_cast<int>(GetWindowText(window).size());
}

// The result is whether the window was visible before, not whether the call succeeded. The style
// is changed under the lock, and the size message, repaint and activation follow once it is
// released.
bool ShowWindow(HWND window, int command)
{
    WindowPtr record = OwnedWindow(window);
    if (!record) return false;
    Model& model = Model::Get();
    bool wasVisible = false;
    bool minimisedChanged = false;
    bool becameVisible = false;
    bool activate = false;
    const bool topLevel = !(record->style & WS_CHILD);
    {
        std::lock_guard lock(model.mutex);
        wasVisible = (record->style & WS_VISIBLE) != 0;
        const bool wasMinimised = (record->style & WS_MINIMIZE) != 0;
        // Every command except SW_HIDE shows the window, including those that minimise it.
        // Commands without a case below, such as SW_SHOWNA, keep the minimised state and do not
        // activate.
        bool visible = command != SW_HIDE;
        bool minimised = wasMinimised;
        switch (command) {
        case SW_SHOWNORMAL:
        case SW_RESTORE:
            minimised = false;
            activate = true;
            break;
        case SW_SHOW:
            activate = true;
            break;
        case SW_SHOWMINIMIZED:
            minimised = true;
            activate = true;
            break;
        case SW_MINIMIZE:
        case SW_SHOWMINNOACTIVE:
            minimised = true;
            break;
        default:
            break;
        }
        // A child cannot be minimised here, whatever the command asks for.
        if (!topLevel) minimised = false;
        record->style = (record->style & ~(WS_VISIBLE | WS_MINIMIZE)) | (visible ? WS_VISIBLE : 0) |
                        (minimised ? WS_MINIMIZE : 0);
        minimisedChanged = minimised != wasMinimised;
        becameVisible = visible && !wasVisible;
        if (!visible) PassForeground(model, window);
    }
    if (becameVisible) {
        // Windows marked while hidden are painted now.
        (void)InvalidateRect(window);
    }
    // Minimising empties the client area and restoring brings it back, so the window is told its
    // new size although its rectangle has not changed.
    if (minimisedChanged) SendSize(window);
    if (topLevel && activate) (void)SetForegroundWindow(window);
    model.changed.notify_all();
    return wasVisible;
}

bool IsWindowVisible(HWND window)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    // A child counts as visible only when it and all its ancestors have the style. The walk ends
    // at the first top-level window, so a hidden owner makes no difference, and a chain with a
    // missing parent gives false.
    for (WindowPtr record = model.Find(window); record; record = model.Find(record->parent)) {
        if (!(record->style & WS_VISIBLE)) return false;
        if (!(record->style & WS_CHILD)) return true;
    }
    return false;
}

bool IsIconic(HWND window)
{
    WindowPtr record = FindWindowRecord(window);
    return record && (record->style & WS_MINIMIZE) && !(record->style & WS_CHILD);
}

bool EnableWindow(HWND window, bool enable)
{
    WindowPtr record = OwnedWindow(window);
    if (!record) return false;
    bool wasDisabled = false;
    {
        std::lock_guard lock(Model::Get().mutex);
        wasDisabled = (record->style & WS_DISABLED) != 0;
        record->style = enable ? (record->style & ~WS_DISABLED) : (record->style | WS_DISABLED);
    }
    // One flag is the negative of the other, so equal values mean a change: a disabled window
    // (true) being enabled (true), or an enabled one (false) being disabled (false). Without a
    // change no message is sent.
    if (wasDisabled == enable) {
        SendMessage(window, WM_ENABLE, enable ? 1 : 0);
        (void)InvalidateRect(window);
    }
    return wasDisabled;
}

bool IsWindowEnabled(HWND window)
{
    WindowPtr record = FindWindowRecord(window);
    // Looks at the window's own style alone; a disabled parent does not make its children report
    // disabled.
    return record && !(record->style & WS_DISABLED);
}

bool SetWindowPos(HWND window, HWND insertAfter, int x, int y, int width, int height, UINT flags)
{
    WindowPtr record = OwnedWindow(window);
    if (!record) return false;
    Model& model = Model::Get();
    bool resized = false;
    {
        std::lock_guard lock(model.mutex);
        RECT r = record->rect;
        if (!(flags & SWP_NOMOVE)) {
            // The far edges move first, while r.left and r.top still hold the old position. A
            // window from 10 to 60 moved to x = 30 gets right = 60 + 20 = 80 and keeps its width
            // of 50.
            r.right += x - r.left;
            r.bottom += y - r.top;
            r.left = x;
            r.top = y;
        }
        if (!(flags & SWP_NOSIZE)) {
            r.right = r.left + std::max(width, 0);
            r.bottom = r.top + std::max(height, 0);
        }
        // Compares sizes and not positions, so a pure move sends no WM_SIZE.
        resized = r.Width() != record->rect.Width() || r.Height() != record->rect.Height();
        record->rect = r;
        if (!(flags & SWP_NOZORDER)) {
            std::vector<HWND>* siblings = &model.topLevel;
            if (record->style & WS_CHILD) {
                WindowPtr parent = model.Find(record->parent);
                siblings = parent ? &parent->children : nullptr;
            }
            if (siblings) {
                // The window leaves the list before the new place is looked up, so the iterator
                // stays valid for the insertion. In A, B, C, placing C after A leaves A, B, finds
                // the place before B, and gives A, C, B. If insertAfter is not a sibling, the
                // window goes to the bottom.
                std::erase(*siblings, window);
                auto at = siblings->begin();
                if (insertAfter == HWND_BOTTOM) {
                    at = siblings->end();
                } else if (insertAfter != HWND_TOP) {
                    at = std::find(siblings->begin(), siblings->end(), insertAfter);
                    if (at != siblings->end()) ++at;
                }
                siblings->insert(at, window);
            }
        }
    }
    if (resized) SendSize(window);
    if (!(flags & SWP_NOREDRAW)) (void)InvalidateRect(window);
    // Showing comes last, so the window already has its new place and size when it appears.
    // SWP_NOACTIVATE matters only here, where it chooses a command that leaves the foreground
    // alone.
    if (flags & SWP_SHOWWINDOW) (void)ShowWindow(window, (flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
    if (flags & SWP_HIDEWINDOW) (void)ShowWindow(window, SW_HIDE);
    return true;
}

bool MoveWindow(HWND window, int x, int y, int width, int height, bool repaint)
{
    // HWND_TOP is just a filler, since SWP_NOZORDER keeps the window's place among its siblings.
    return SetWindowPos(window, HWND_TOP, x, y, width, height,
                        SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

bool GetWindowRect(HWND window, RECT* rect)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    WindowPtr record = model.Find(window);
    if (!record || !rect) return false;
    RECT r = record->rect;
    // A child's stored rectangle is relative to its parent's client area, so the parent's origin
    // is added to give screen coordinates. A top-level rectangle is in screen coordinates already.
    if (record->style & WS_CHILD) {
        if (WindowPtr parent = model.Find(record->parent)) {
            POINT base = ClientOriginOnScreen(*parent, model);
            r.left += base.x;
            r.right += base.x;
            r.top += base.y;
            r.bottom += base.y;
        }
    }
    *rect = r;
    return true;
}

bool GetClientRect(HWND window, RECT* rect)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    WindowPtr record = model.Find(window);
    if (!record || !rect) return false;
    SIZE size = ClientSize(*record, model);
    *rect = RECT{0, 0, size.cx, size.cy};
    return true;
}

bool MapWindowPoints(HWND from, HWND to, POINT* points, int count)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    // The null handle stands for the screen, whose origin is (0, 0). Both windows are resolved
    // before a point is touched, so a failure leaves the points unchanged. From a client origin of
    // (103, 76) to the screen, the point (10, 20) becomes (113, 96).
    POINT fromOrigin{}, toOrigin{};
    if (from != kNoWindow) {
        WindowPtr record = model.Find(from);
        if (!record) return false;
        fromOrigin = ClientOriginOnScreen(*record, model);
    }
    if (to != kNoWindow) {
        WindowPtr record = model.Find(to);
        if (!record) return false;
        toOrigin = ClientOriginOnScreen(*record, model);
    }
    for (int i = 0; i < count; ++i) {
        points[i].x += fromOrigin.x - toOrigin.x;
        points[i].y += fromOrigin.y - toOrigin.y;
    }
    return true;
}

bool MapWindowRect(HWND from, HWND to, RECT* rect)
{
    POINT corners[2] = {{rect->left, rect->top}, {rect->right, rect->bottom}};
    if (!MapWindowPoints(from, to, corners, 2)) return false;
    *rect = RECT{corners[0].x, corners[0].y, corners[1].x, corners[1].y};
    return true;
}

bool ClientToScreen(HWND window, POINT* point)
{
    return MapWindowPoints(window, kNoWindow, point, 1);
}

bool ScreenToClient(HWND window, POINT* point)
{
    return MapWindowPoints(kNoWindow, window, point, 1);
}

// ---- tree and z-order

HWND GetParent(HWND window)
{
    WindowPtr record = FindWindowRecord(window);
    if (!record) return kNoWindow;
    // For a top-level window this is the owner, so notifications from an owned window reach it.
    // Code that must stay inside one window tree checks WS_CHILD or uses the record's parent field
    // instead.
    return (record->style & WS_CHILD) ? record->parent : record->owner;
}

HWND GetAncestor(HWND window, UINT flags)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    WindowPtr record = model.Find(window);
    if (!record) return kNoWindow;
    if (flags == GA_PARENT) return (record->style & WS_CHILD) ? record->parent : kNoWindow;
    // Any flag other than GA_PARENT climbs to the root first. GA_ROOTOWNER then follows the
    // owners; no second climb is needed because CreateWindowEx records a root window as owner.
    while (record->style & WS_CHILD) {
        WindowPtr parent = model.Find(record->parent);
        if (!parent) break;
        record = parent;
    }
    if (flags == GA_ROOTOWNER) {
        while (WindowPtr owner = model.Find(record->owner))
            record = owner;
    }
    return record->handle;
}

HWND GetWindow(HWND window, UINT command)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    WindowPtr record = model.Find(window);
    if (!record) return kNoWindow;
    if (command == GW_CHILD) return record->children.empty() ? kNoWindow : record->children.front();
    if (command == GW_OWNER) return record->owner;
    // Sibling lists run from the top of the z-order to the bottom, so "next" means the window just
    // below. The ends give the null handle and do not wrap around.
    const std::vector<HWND>* siblings = &model.topLevel;
    if (record->style & WS_CHILD) {
        WindowPtr parent = model.Find(record->parent);
        if (!parent) return kNoWindow;
        siblings = &parent->children;
    }
    if (siblings->empty()) return kNoWindow;
    if (command == GW_HWNDFIRST) return siblings->front();
    if (command == GW_HWNDLAST) return siblings->back();
    auto at = std::find(siblings->begin(), siblings->end(), window);
    if (at == siblings->end()) return kNoWindow;
    if (command == GW_HWNDNEXT) return (at + 1) == siblings->end() ? kNoWindow : *(at + 1);
    if (command == GW_HWNDPREV) return at == siblings->begin() ? kNoWindow : *(at - 1);
    return kNoWindow;
}

bool IsChild(HWND parent, HWND window)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    // Matches at any depth, so a control inside a group inside a dialog is a child of the dialog.
    // A window is not its own child, and ownership does not count.
    for (WindowPtr record = model.Find(window); record && (record->style & WS_CHILD);
         record = model.Find(record->parent))
        if (record->parent == parent) return true;
    return false;
}

HWND GetDlgItem(HWND parent, int id)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    WindowPtr record = model.Find(parent);
    if (!record) return kNoWindow;
    // Looks at direct children only, in z-order, so the topmost wins when several share an id.
    for (HWND child : record->children) {
        WindowPtr c = model.Find(child);
        if (c && c->id == id) return child;
    }
    return kNoWindow;
}

int GetDlgCtrlID(HWND window)
{
    WindowPtr record = FindWindowRecord(window);
    return record ? record->id : 0;
}

// Works from any thread. A return of 0 is ambiguous, since it can be the previous value as well as
// a failure.
LONG_PTR SetWindowLongPtr(HWND window, int index, LONG_PTR value)
{
    Model& model = Model::Get();
    bool sizeMayChange = false;
    LONG_PTR previous = 0;
    {
        std::lock_guard lock(model.mutex);
        WindowPtr record = model.Find(window);
        if (!record) {
            plat::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        switch (index) {
        case GWL_STYLE:
            previous = record->style;
            // The exclusive-or leaves the bits that differ between old and new style. Only the
            // scroll bar bits are tested, as in a change that drops WS_VSCROLL and so widens the
            // client area by 17.
            sizeMayChange = ((record->style ^ static_cast<UINT>(value)) & (WS_VSCROLL | WS_HSCROLL)) != 0;
            record->style = static_cast<UINT>(value);
            break;
        case GWL_EXSTYLE:
            previous = record->exStyle;
            record->exStyle = static_cast<UINT>(value);
            break;
        case GWLP_ID:
            previous = std::exchange(record->id, static_cast<int>(value));
            break;
        case GWLP_USERDATA:
            previous = std::exchange(record->userData, value);
            break;
        case DWLP_MSGRESULT:
            // The two dialog slots exist for dialogs alone; on another window the value is ignored
            // and no last error is set.
            if (!record->isDialog) return 0;
            previous = std::exchange(record->msgResult, value);
            break;
        case DWLP_USER:
            if (!record->isDialog) return 0;
            previous = std::exchange(record->dlgUser, value);
            break;
        default:
            plat::SetLastError(plat::ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    // The lock has been released by now. From another thread the style changes without a WM_SIZE.
    if (sizeMayChange && GetWindowThreadId(window) == plat::CurrentThreadId()) SendSize(window);
    return previous;
}

LONG_PTR GetWindowLongPtr(HWND window, int index)
{
    WindowPtr record = FindWindowRecord(window);
    if (!record) return 0;
    std::lock_guard lock(Model::Get().mutex);
    switch (index) {
    case GWL_STYLE:
        return record->style;
    case GWL_EXSTYLE:
        return record->exStyle;
    case GWLP_ID:
        return record->id;
    case GWLP_USERDATA:
        return record->userData;
    case DWLP_MSGRESULT:
        return record->isDialog ? record->msgResult : 0;
    case DWLP_USER:
        return record->isDialog ? record->dlgUser : 0;
    default:
        return 0;
    }
}

bool SetForegroundWindow(HWND window)
{
    // A child stands for its root window, which is moved to the front of the z-order so that the
    // order and the foreground agree. The root is looked up again under the second lock because it
    // may have gone in between; a null root fails there too.
    HWND root = GetAncestor(window, GA_ROOT);
    Model& model = Model::Get();
    {
        std::lock_guard lock(model.mutex);
        if (!model.Find(root)) return false;
        std::erase(model.topLevel, root);
        model.topLevel.insert(model.topLevel.begin(), root);
        model.foreground = root;
    }
    model.changed.notify_all();
    return true;
}

HWND GetForegroundWindow()
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    return model.foreground;
}

HWND GetActiveWindow()
{
    HWND foreground = GetForegroundWindow();
    // With no foreground window the thread id is 0, which does not match the caller, so the result
    // is null.
    return GetWindowThreadId(foreground) == plat::CurrentThreadId() ? foreground : kNoWindow;
}

HWND FindWindow(std::u16string_view className, std::u16string_view title)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    // Searches from the top of the z-order and returns the first match. An empty argument matches
    // anything; the class name ignores case while the title must match exactly.
    for (HWND top : model.topLevel) {
        WindowPtr record = model.Find(top);
        if (!record) continue;
        if (!className.empty() && !EqualsIgnoringCase(record->cls->name, className)) continue;
        if (!title.empty() && record->text != title) continue;
        return top;
    }
    return kNoWindow;
}

// ---- scroll bars

bool ShowScrollBar(HWND window, int bar, bool show)
{
    WindowPtr record = OwnedWindow(window);
    if (!record) return false;
    // An unknown bar number maps to no bits and is refused below.
    UINT bits = bar == SB_HORZ ? WS_HSCROLL : bar == SB_VERT ? WS_VSCROLL : bar == SB_BOTH ? (WS_HSCROLL | WS_VSCROLL) : 0;
    if (!bits) return false;
    bool changed = false;
    {
        std::lock_guard lock(Model::Get().mutex);
        UINT style = show ? (record->style | bits) : (record->style & ~bits);
        changed = style != record->style;
        record->style = style;
    }
    // A scroll bar takes room from the client area, hence the size message. Sending it only on a
    // real change also stops a WM_SIZE handler that shows the same bar again from looping.
    if (changed) {
        SendSize(window);
        (void)InvalidateRect(window);
    }
    return true;
}

namespace {

int HighestScrollPos(const ScrollBarState& bar)
{
    // The last position still shows a full page: range 0 to 99 with page 10 gives 99 - 9 = 90. A
    // page of 0 or 1 gives 99, and a page larger than the range gives the minimum.
    return std::max(bar.min, bar.max - std::max(bar.page - 1, 0));
}

}  // namespace

int SetScrollInfo(HWND window, int bar, const SCROLLINFO& info, bool redraw)
{
    WindowPtr record = OwnedWindow(window);
    if (!record || (bar != SB_HORZ && bar != SB_VERT)) return 0;
    int position = 0;
    {
        std::lock_guard lock(Model::Get().mutex);
        ScrollBarState& state = record->bars[bar];
        if (info.fMask & SIF_RANGE) {
            state.min = info.nMin;
            // Keeping max at or above min guarantees that the clamp below gets a valid interval.
            state.max = std::max(info.nMax, info.nMin);
        }
        if (info.fMask & SIF_PAGE) state.page = static_cast<int>(std::min<UINT>(info.nPage, 0x7FFFFFFF));
        if (info.fMask & SIF_POS) state.pos = info.nPos;
        // Clamped on every call, after range and page are stored, so a change to either can pull
        // back the old position. At position 90 in 0 to 99, raising the page from 10 to 30 moves
        // it to 99 - 29 = 70. The caller gets the position actually in force.
        state.pos = std::clamp(state.pos, state.min, HighestScrollPos(state));
        position = state.pos;
    }
    if (redraw) (void)InvalidateRect(window);
    return position;
}

bool GetScrollInfo(HWND window, int bar, SCROLLINFO* info)
{
    WindowPtr record = FindWindowRecord(window);
    if (!record || !info || (bar != SB_HORZ && bar != SB_VERT)) return false;
    std::lock_guard lock(Model::Get().mutex);
    const ScrollBarState& state = record->bars[bar];
    // The caller sets fMask beforehand, and fields it does not name are left untouched. The
    // tracking position is the same value as the ordinary one.
    if (info->fMask & SIF_RANGE) {
        info->nMin = state.min;
        info->nMax = state.max;
    }
    if (info->fMask & SIF_PAGE) info->nPage = static_cast<UINT>(state.page);
    if (info->fMask & SIF_POS) info->nPos = state.pos;
    if (info->fMask & SIF_TRACKPOS) info->nTrackPos = state.pos;
    return true;
}

int GetScrollPos(HWND window, int bar)
{
    SCROLLINFO info;
    info.fMask = SIF_POS;
    return GetScrollInfo(window, bar, &info) ? info.nPos : 0;
}

bool ScrollWindowEx(HWND window, int dx, int dy, UINT flags)
{
    WindowPtr record = OwnedWindow(window);
    if (!record) return false;
    if (flags & SW_SCROLLCHILDREN) {
        Model& model = Model::Get();
        std::lock_guard lock(model.mutex);
        // Only direct children are shifted; deeper ones follow because their rectangles are
        // relative to their parents. With dy = -17 each child moves up by 17. No message tells the
        // children that they moved.
        for (HWND child : record->children) {
            if (WindowPtr c = model.Find(child)) {
                c->rect.left += dx;
                c->rect.right += dx;
                c->rect.top += dy;
                c->rect.bottom += dy;
            }
        }
    }
    if (flags & SW_INVALIDATE) (void)InvalidateRect(window);
    return true;
}

}  // namespace plat::ui
