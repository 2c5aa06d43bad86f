// Menus: menu bars built from tables, item labels and states.
#include "platform/ui/model.h"

#include "platform/win32/plat_error.h"

namespace plat::ui {
namespace detail {

namespace {

// The state bits an item stores. MF_POPUP and MF_BYPOSITION are masked out: a submenu shows by
// `popup` being set, and GetMenuState adds MF_POPUP back.
constexpr UINT kStateBits = MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_SEPARATOR;

// Builds the submenus by recursion before their parent, so each level gets a handle and an entry
// in model.menus of its own. The caller holds model.mutex.
MenuPtr BuildMenu(Model& model, std::span<const MenuItemTemplate> items)
{
    auto menu = std::make_shared<Menu>();
    menu->handle = HMENU{model.NewHandle()};
    for (const MenuItemTemplate& t : items) {
        MenuItem item;
        item.text = t.text;
        item.id = t.id;
        item.flags = t.flags & kStateBits;
        if (t.flags & MF_POPUP) item.popup = BuildMenu(model, t.items);
        menu->items.push_back(std::move(item));
    }
    model.menus[menu->handle] = menu;
    return menu;
}

// Null for an unknown or null handle. The returned pointer keeps the menu alive even when its
// table entry is erased meanwhile.
MenuPtr FindMenu(const Model& model, HMENU menu)
{
    auto it = model.menus.find(menu);
    return it == model.menus.end() ? nullptr : it->second;
}

// The item an MF_BYCOMMAND id or MF_BYPOSITION index names; `enabled` tells
// whether the popups above it are enabled.
MenuItem* FindItem(Menu& menu, UINT item, UINT flags, bool* enabled = nullptr)
{
    // A position counts in this menu alone, separators included; a command id is searched for
    // depth first, and the first match wins. The pointer goes into the menu's own vector, so it is
    // good only while the lock is held and the items stay put.
    if (flags & MF_BYPOSITION) {
        if (item >= menu.items.size()) return nullptr;
        return &menu.items[item];
    }
    for (MenuItem& entry : menu.items) {
        // Submenus and separators are not found by id, so the id 0 they often carry cannot hide a
        // command.
        if (!entry.popup && !(entry.flags & MF_SEPARATOR) && entry.id == item) return &entry;
        if (entry.popup) {
            if (MenuItem* found = FindItem(*entry.popup, item, flags, enabled)) {
                // Only ever cleared, on the way back up through each greyed or disabled popup; the
                // caller sets it to true first. The found item's own bits are left for the caller
                // to check.
                if (enabled && (entry.flags & (MF_GRAYED | MF_DISABLED))) *enabled = false;
                return found;
            }
        }
    }
    return nullptr;
}

// Flattens the tree into one line per command, with the labels above it as a path: "E&xit" under
// "&File" becomes "&File/E&xit". A greyed popup makes every line below it disabled.
void AppendLines(const Menu& menu, const std::u16string& prefix, bool enabled, std::vector<MenuLine>& out)
{
    for (const MenuItem& item : menu.items) {
        if (item.flags & MF_SEPARATOR) continue;
        const bool itemEnabled = enabled && !(item.flags & (MF_GRAYED | MF_DISABLED));
        const std::u16string path = prefix.empty() ? item.text : prefix + u"/" + item.text;
        if (item.popup) {
            AppendLines(*item.popup, path, itemEnabled, out);
        } else {
            out.push_back(MenuLine{path, item.id, itemEnabled, (item.flags & MF_CHECKED) != 0});
        }
    }
}

}  // namespace

// Erases the submenus first, since each has its own entry in the table. An unknown handle does
// nothing. The caller holds model.mutex, hence no lock here.
void DestroyMenuLocked(Model& model, HMENU handle)
{
    MenuPtr menu = FindMenu(model, handle);
    if (!menu) return;
    for (MenuItem& item : menu->items)
        if (item.popup) DestroyMenuLocked(model, item.popup->handle);
    model.menus.erase(handle);
}

std::vector<MenuLine> MenuLines(const Model& model, HMENU handle)
{
    std::vector<MenuLine> lines;
    if (MenuPtr menu = FindMenu(model, handle)) AppendLines(*menu, u"", true, lines);
    return lines;
}

// A command counts as enabled only when neither it nor a popup above it is greyed or disabled:
// FindItem reports on the popups, the last line checks the item itself.
bool MenuCommandEnabled(HMENU handle, UINT id)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    MenuPtr menu = FindMenu(model, handle);
    if (!menu) return false;
    bool enabled = true;
    MenuItem* item = FindItem(*menu, id, MF_BYCOMMAND, &enabled);
    return item && enabled && !(item->flags & (MF_GRAYED | MF_DISABLED));
}

}  // namespace detail

using namespace detail;

HMENU LoadMenuIndirect(std::span<const MenuItemTemplate> items)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    return BuildMenu(model, items)->handle;
}

// Refuses a menu that is a window's bar, because the window's record would go on naming a handle
// no longer in the table.
bool DestroyMenu(HMENU handle)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    MenuPtr menu = FindMenu(model, handle);
    if (!menu || menu->window != kNoWindow) return false;
    DestroyMenuLocked(model, handle);
    return true;
}

bool SetMenu(HWND window, HMENU handle)
{
    WindowPtr record = OwnedWindow(window);
    if (!record) return false;
    bool changed = false;
    {
        Model& model = Model::Get();
        std::lock_guard lock(model.mutex);
        MenuPtr menu = FindMenu(model, handle);
        // A null handle is a valid request to remove the bar; only an unknown one that is not null
        // is an error, and it leaves the old bar in place.
        if (handle != HMENU{} && !menu) {
            plat::SetLastError(ERROR_INVALID_MENU_HANDLE);
            return false;
        }
        // The old bar is let go before the new one is claimed. When both are the same menu, the
        // other order would leave it marked as held by no window, and DestroyMenu would accept it.
        if (MenuPtr old = FindMenu(model, record->menu)) old->window = kNoWindow;
        // True only when a bar appears or goes away: from none to a menu, but not from one menu to
        // another, which leaves the client area as it was.
        changed = (record->menu == HMENU{}) != (handle == HMENU{});
        record->menu = handle;
        if (menu) menu->window = window;
    }
    // Sent after the block above has released the mutex, because a WM_SIZE handler may call menu
    // functions that lock it again.
    if (changed) SendSize(window);
    (void)InvalidateRect(window);
    return true;
}

HMENU GetMenu(HWND window)
{
    WindowPtr record = FindWindowRecord(window);
    if (!record) return HMENU{};
    std::lock_guard lock(Model::Get().mutex);
    return record->menu;
}

bool DrawMenuBar(HWND window)
{
    return InvalidateRect(window);
}

HMENU GetSubMenu(HMENU handle, int position)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    MenuPtr menu = FindMenu(model, handle);
    // The negative check comes before the cast to size_t, which would turn -1 into a huge index.
    if (!menu || position < 0 || position >= static_cast<int>(menu->items.size())) return HMENU{};
    const MenuPtr& popup = menu->items[static_cast<size_t>(position)].popup;
    return popup ? popup->handle : HMENU{};
}

int GetMenuItemCount(HMENU handle)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    MenuPtr menu = FindMenu(model, handle);
    return menu ? static_cast<int>(menu->items.size()) : -1;
}

UINT GetMenuItemID(HMENU handle, int position)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    MenuPtr menu = FindMenu(model, handle);
    if (!menu || position < 0 || position >= static_cast<int>(menu->items.size())) return 0xFFFFFFFF;
    const MenuItem& item = menu->items[static_cast<size_t>(position)];
    // A submenu has no command id to give, so it answers like a position out of range.
    return item.popup ? 0xFFFFFFFF : item.id;
}

bool ModifyMenu(HMENU handle, UINT item, UINT flags, UINT newId, std::u16string_view text)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    MenuPtr menu = FindMenu(model, handle);
    MenuItem* entry = menu ? FindItem(*menu, item, flags) : nullptr;
    if (!entry) return false;
    entry->text = text;
    // A submenu keeps its id and its items; only its label and state change.
    if (!entry->popup) entry->id = newId;
    // The state is replaced as a whole, so a check mark that `flags` does not repeat is lost.
    // `flags` also says how to find the item, and the mask keeps that part out.
    entry->flags = flags & kStateBits;
    return true;
}

int EnableMenuItem(HMENU handle, UINT item, UINT flags)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    MenuPtr menu = FindMenu(model, handle);
    MenuItem* entry = menu ? FindItem(*menu, item, flags) : nullptr;
    if (!entry) return -1;
    const UINT previous = entry->flags & (MF_GRAYED | MF_DISABLED);
    // Swaps only the two enable bits. For a checked, greyed item and MF_ENABLED (0), the item
    // keeps MF_CHECKED and the call returns MF_GRAYED.
    entry->flags = (entry->flags & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
    return static_cast<int>(previous);
}

UINT GetMenuState(HMENU handle, UINT item, UINT flags)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    MenuPtr menu = FindMenu(model, handle);
    MenuItem* entry = menu ? FindItem(*menu, item, flags) : nullptr;
    if (!entry) return 0xFFFFFFFF;
    // 0 is a real answer, an enabled and unchecked command; only 0xFFFFFFFF means that there is no
    // such item.
    return entry->flags | (entry->popup ? MF_POPUP : 0);
}

std::u16string GetMenuString(HMENU handle, UINT item, UINT flags)
{
    Model& model = Model::Get();
    std::lock_guard lock(model.mutex);
    MenuPtr menu = FindMenu(model, handle);
    MenuItem* entry = menu ? FindItem(*menu, item, flags) : nullptr;
    // The label is copied while the lock is held. A missing item and one without a label both give
    // an empty string.
    return entry ? entry->text : std::u16string();
}

}  // namespace plat::ui
