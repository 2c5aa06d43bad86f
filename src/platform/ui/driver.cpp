// The driver: the user's actions, each run on the thread that owns the window.
#include "platform/ui/driver.h"

#include "platform/ui/model.h"

namespace plat::ui::driver {

using namespace detail;

namespace {

// Runs `action` on the window's thread; `failure` when it could not run.
template <class R, class Action>
R OnOwner(HWND window, R failure, Action action)
{
    // The action's answer comes back through this variable. Callers that pass false as `failure`
    // cannot tell an action that refused from one that did not run.
    R result = failure;
    if (!RunOnWindowThread(window, [&] { result = action(); }, kDriverTimeout)) return failure;
    return result;
}

// The caller holds the table lock. An empty class name or title matches anything; a class name is
// compared without regard to case, a title exactly. Hidden windows are passed over, and the first
// match in the top-level order wins.
HWND FindTopLevel(std::u16string_view className, std::u16string_view title)
{
    Model& model = Model::Get();
    for (HWND top : model.topLevel) {
        WindowPtr record = model.Find(top);
        if (!record || !(record->style & WS_VISIBLE)) continue;
        if (!className.empty() && !EqualsIgnoringCase(record->cls->name, className)) continue;
        if (!title.empty() && record->text != title) continue;
        return top;
    }
    return kNoWindow;
}

}  // namespace

HWND FindWindow(std::u16string_view className, std::u16string_view title)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    return FindTopLevel(className, title);
}

// The condition is tested before the first wait, so a window that is there already is returned at
// once. After that it is tested again, under the lock, when the model signals a change; on timeout
// `found` is still kNoWindow.
HWND WaitForWindow(std::u16string_view className, std::u16string_view title, std::chrono::milliseconds timeout)
{
    Model& model = Model::Get();
    std::unique_lock lock(model.mutex);
    HWND found = kNoWindow;
    model.changed.wait_for(lock, timeout, [&] {
        found = FindTopLevel(className, title);
        return found != kNoWindow;
    });
    return found;
}

HWND FindControlById(HWND root, int id)
{
    return FindDescendantById(root, id);
}

// Both texts lose their mnemonic marks and their case before the comparison, so "yes" finds a
// button labelled "&Yes". Hidden controls are skipped.
HWND FindControl(HWND root, std::u16string_view text)
{
    const std::u16string wanted = LowerAscii(WithoutMnemonics(text));
    return FindDescendant(root, [&](HWND w) {
        return IsWindowVisible(w) && LowerAscii(WithoutMnemonics(GetWindowText(w))) == wanted;
    });
}

std::u16string Text(HWND window)
{
    return GetWindowText(window);
}

// Reads the table under its lock instead of running on the window's thread. A window that does not
// exist gives an empty list, just like a control without items.
std::vector<std::u16string> Items(HWND control)
{
    std::optional<DisplayItem> item = DescribeWindow(control);
    return item ? item->items : std::vector<std::u16string>();
}

std::vector<int> Selection(HWND control)
{
    std::optional<DisplayItem> item = DescribeWindow(control);
    return item ? item->selected : std::vector<int>();
}

// The window and all its parents must be enabled. A modal dialog disables its owner, so the
// owner's controls are out of reach while it runs, although they are still enabled themselves.
bool IsUsable(HWND window)
{
    if (!IsWindowVisible(window)) return false;
    for (HWND w = window; w != kNoWindow; w = GetAncestor(w, GA_PARENT))
        if (!IsWindowEnabled(w)) return false;
    return true;
}

bool Click(HWND button)
{
    return OnOwner(button, false, [&] {
        if (!IsUsable(button) || !EqualsIgnoringCase(GetClassName(button), u"Button")) return false;
        SendMessage(button, BM_CLICK);
        return true;
    });
}

bool ClickAt(HWND window, POINT point)
{
    return OnOwner(window, false, [&] {
        if (!IsUsable(window)) return false;
        // The x coordinate goes into the low word and y into the high word: 10,20 becomes
        // 0x0014000A. The casts keep a negative coordinate as its 16-bit pattern, so -1 travels as
        // 0xFFFF and does not spill into the other half.
        const LPARAM where = MAKELPARAM(static_cast<uint16_t>(point.x), static_cast<uint16_t>(point.y));
        SendMessage(window, WM_LBUTTONDOWN, 1, where);
        SendMessage(window, WM_LBUTTONUP, 0, where);
        return true;
    });
}

bool Type(HWND edit, std::u16string_view text)
{
    return OnOwner(edit, false, [&] { return IsUsable(edit) && UserType(edit, text); });
}

bool Select(HWND control, std::vector<int> indexes)
{
    return OnOwner(control, false, [&] { return IsUsable(control) && UserSelect(control, indexes); });
}

bool DoubleClick(HWND control, int index)
{
    return OnOwner(control, false, [&] { return IsUsable(control) && UserDoubleClick(control, index); });
}

bool PressKey(HWND window, WPARAM key)
{
    return OnOwner(window, false, [&] {
        if (!IsUsable(window)) return false;
        // An ordinary window sees the key first and can consume it with a non-zero answer.
        // Otherwise, and for a dialog window at once, the key gets its dialog meaning.
        if (!IsDialogWindow(window) && SendMessage(window, WM_KEYDOWN, key) != 0) return true;
        return DialogKey(window, key);
    });
}

bool ChooseMenuItem(HWND window, UINT id)
{
    return OnOwner(window, false, [&] {
        // The menu belongs to the top-level window, so `window` may be any control inside it. The
        // command goes to that root, and only when its menu has the item enabled.
        HWND root = GetAncestor(window, GA_ROOT);
        if (!IsUsable(root) || !MenuCommandEnabled(GetMenu(root), id)) return false;
        SendMessage(root, WM_COMMAND, MAKEWPARAM(static_cast<uint16_t>(id), 0), 0);
        return true;
    });
}

// True means that WM_CLOSE was delivered, not that the window is gone: its procedure may keep it
// open.
bool Close(HWND window)
{
    return OnOwner(window, false, [&] {
        if (!IsUsable(window)) return false;
        SendMessage(window, WM_CLOSE);
        return true;
    });
}

bool Scroll(HWND window, int bar, int request, int position)
{
    return OnOwner(window, false, [&] {
        if (!IsUsable(window) || (bar != SB_HORZ && bar != SB_VERT)) return false;
        // The request travels in the low word and the position in the high word, so only the low
        // 16 bits of a position arrive: 70000 is seen as 4464.
        SendMessage(window, bar == SB_VERT ? WM_VSCROLL : WM_HSCROLL,
                    MAKEWPARAM(static_cast<uint16_t>(request), static_cast<uint16_t>(position)), 0);
        return true;
    });
}

bool Resize(HWND window, int width, int height)
{
    return OnOwner(window, false, [&] {
        RECT rect;
        if (!IsUsable(window) || !GetWindowRect(window, &rect)) return false;
        return MoveWindow(window, rect.left, rect.top, width, height);
    });
}

bool Minimise(HWND window, bool minimised)
{
    return OnOwner(window, false, [&] {
        // Only a visible top-level window qualifies. It need not be enabled, so this works on an
        // owner that a modal dialog has disabled.
        if (!IsWindowVisible(window) || GetAncestor(window, GA_PARENT) != kNoWindow) return false;
        // A window already in the wanted state is left alone and counts as success.
        if (IsIconic(window) != minimised) (void)ShowWindow(window, minimised ? SW_MINIMIZE : SW_RESTORE);
        return true;
    });
}

// Queues the action on the window's thread and returns without waiting for it, so true means
// queued, not done. An empty function is refused here because calling it later would throw.
bool Later(HWND window, std::function<void()> action)
{
    WindowPtr record = FindWindowRecord(window);
    if (!record || !action) return false;
    QueuePtr queue = QueueOf(record->thread);
    if (!queue) return false;
    {
        // The closed flag is checked and the task added under one lock, so the queue cannot close
        // between the two steps. The thread is woken after the lock is released and can take it at
        // once.
        std::lock_guard lock(queue->mutex);
        if (queue->closed) return false;
        ThreadQueue::Posted posted;
        posted.task = std::move(action);
        queue->posted.push_back(std::move(posted));
    }
    queue->Wake();
    return true;
}

DragOutcome Drag(HWND window, DataObject& data, bool drop)
{
    return OnOwner(window, DragOutcome{}, [&] {
        DragOutcome outcome;
        if (!IsUsable(window)) return outcome;
        POINT point{};
        (void)ClientToScreen(window, &point);

        // The drop target of the window or its nearest ancestor.
        HWND over = kNoWindow;
        DropTarget* target = nullptr;
        // Looks the registration up afresh each time and releases the lock before returning. The
        // target's methods therefore run without this lock and may call RevokeDragDrop, which
        // takes it.
        auto registered = [&](HWND w) {
            Model& model = Model::Get();
            std::lock_guard lock(model.mutex);
            WindowPtr record = model.Find(w);
            return record ? record->dropTarget : nullptr;
        };
        // The walk stops as soon as a target is found, which leaves `over` at the window that
        // holds it; the later checks need that window, not the one the drag began on.
        for (HWND w = window; w != kNoWindow && !target; w = GetAncestor(w, GA_PARENT)) {
            target = registered(w);
            over = w;
        }
        if (target) {
            outcome.reached = true;
            uint32_t effect = DROPEFFECT_COPY;
            outcome.result = target->DragEnter(data, 0, point, &effect);
            outcome.effect = effect;
            // A negative HRESULT is a failure: the target refused the drag and gets neither
            // DragOver nor DragLeave.
            if (outcome.result < 0) return outcome;
            // The target may have revoked itself meanwhile.
            if (registered(over) != target) return outcome;
            // The effect is both input and output, so it is set back to what the drag offers
            // before each call; otherwise the target would see its own last answer as the offer.
            effect = DROPEFFECT_COPY;
            (void)target->DragOver(0, point, &effect);
            outcome.effect = effect;
            if (registered(over) != target) return outcome;
            // A target that answered DROPEFFECT_NONE to DragOver gets DragLeave instead of Drop,
            // as does one the user only passes over.
            if (drop && effect != DROPEFFECT_NONE) {
                effect = DROPEFFECT_COPY;
                outcome.result = target->Drop(data, 0, point, &effect);
                outcome.effect = effect;
            } else {
                (void)target->DragLeave();
            }
            return outcome;
        }

        // Else a window that accepts dropped files.
        HWND accepting = kNoWindow;
        for (HWND w = window; w != kNoWindow; w = GetAncestor(w, GA_PARENT)) {
            if (GetWindowLongPtr(w, GWL_EXSTYLE) & WS_EX_ACCEPTFILES) {
                accepting = w;
                break;
            }
        }
        if (accepting == kNoWindow || data.QueryGetData(CF_HDROP) != S_OK) return outcome;
        outcome.reached = true;
        outcome.effect = DROPEFFECT_COPY;
        outcome.result = S_OK;
        // Hovering reports that the files would be accepted but creates no handle, so there is
        // nothing to free.
        if (!drop) return outcome;
        HDROP files = nullptr;
        outcome.result = data.GetFiles(&files);
        if (outcome.result != S_OK) return outcome;
        // The message carries the handle in wParam, and whoever receives it must finish it. When
        // the post fails nobody will, so it is finished here and the outcome becomes E_FAIL.
        if (!PostMessage(accepting, WM_DROPFILES, reinterpret_cast<WPARAM>(files), 0, [files] { DragFinish(files); })) {
            DragFinish(files);
            outcome.result = E_FAIL;
        }
        return outcome;
    });
}

// Only windows of the calling thread are painted first; those of other threads show their last
// painting.
DisplayList Screen()
{
    return CaptureDisplay();
}

}  // namespace plat::ui::driver
