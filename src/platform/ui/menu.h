// Menus of the window model: menu bars built from C++ tables, with item
// labels and enabled, greyed and checked states. Choosing an item (driver.h)
// sends the window WM_COMMAND with MAKEWPARAM(id, 0) and lParam 0; a greyed or
// disabled item cannot be chosen.
//
//     constexpr MenuItemTemplate kFile[] = {{u"E&xit", 32768}};
//     constexpr MenuItemTemplate kBar[] = {{u"&File", 0, MF_POPUP, kFile}};
//     SetMenu(dialog, LoadMenuIndirect(kBar));
//
// Menus may be read from any thread; only the thread that owns the window
// whose bar a menu is should change it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/ui/ui_types.h"
#include "platform/ui/window.h"

namespace plat::ui {

struct MenuItemTemplate {
    std::u16string_view text = {};
    UINT id = 0;
    UINT flags = 0;  // MF_GRAYED, MF_DISABLED, MF_CHECKED, MF_POPUP, MF_SEPARATOR
    std::span<const MenuItemTemplate> items = {};  // MF_POPUP: the submenu
};

// A new menu (a menu bar when given to SetMenu); its submenus belong to it.
HMENU LoadMenuIndirect(std::span<const MenuItemTemplate> items);
// Destroys a menu that no window holds (a window destroys its own bar).
bool DestroyMenu(HMENU menu);
// Gives the window a menu bar (null removes it); the window then owns the
// menu. The client area shrinks by the bar's height, which sends WM_SIZE.
bool SetMenu(HWND window, HMENU menu);
HMENU GetMenu(HWND window);
bool DrawMenuBar(HWND window);

HMENU GetSubMenu(HMENU menu, int position);
int GetMenuItemCount(HMENU menu);  // -1 for no menu
UINT GetMenuItemID(HMENU menu, int position);  // 0xFFFFFFFF for a submenu or nothing

// `item` is a command id (MF_BYCOMMAND: searched through the submenus too) or
// a position (MF_BYPOSITION). Replaces the item's label, id and flags.
[[nodiscard]] bool ModifyMenu(HMENU menu, UINT item, UINT flags, UINT newId, std::u16string_view text);
// MF_ENABLED, or MF_GRAYED and/or MF_DISABLED; gives the previous state
// (MF_GRAYED | MF_DISABLED bits), or -1 when there is no such item.
int EnableMenuItem(HMENU menu, UINT item, UINT flags);
// The item's MF_* state bits, or 0xFFFFFFFF when there is no such item.
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
std::u16string GetMenuString(HMENU menu, UINT item, UINT flags);

}  // namespace plat::ui
