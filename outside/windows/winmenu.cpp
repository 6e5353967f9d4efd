// Menus as handles of the one table: their items, states and default item.
// Showing them (bars, pop-ups, the menu loop) is the window layer's.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "windows/internal.h"

namespace winimpl {

namespace {

// Every live menu by handle id. Guarded by St().mu.
std::unordered_map<uintptr_t, MenuRec>& Menus() {
  // The map is allocated once and never deleted, so it outlives static destruction. Inserting
  // other menus does not move a MenuRec; a pointer to one holds until that menu is erased.
  static auto* m = new std::unordered_map<uintptr_t, MenuRec>;
  return *m;
}

// The item at position, or the item with the command id in menu or its
// sub-menus (searched depth first). *owner is the menu that holds it.
MenuItem* Find(MenuRec* menu, UINT item, UINT flags, MenuRec** owner, int depth = 0) {
  // A position counts in this menu alone; sub-menus are searched just for command ids.
  if (flags & MF_BYPOSITION) {
    if (item >= menu->items.size()) return nullptr;
    *owner = menu;
    return &menu->items[item];
  }
  if (depth > 16) return nullptr;  // a menu that holds itself
  for (MenuItem& it : menu->items) {
    // A pop-up item's id is a menu handle, not a command, so it is searched through and not
    // compared. If its sub-menu is gone, the search goes on with the next item.
    if (it.flags & MF_POPUP) {
      if (MenuRec* sub = MenuOf(it.id))
        if (MenuItem* found = Find(sub, item, flags, owner, depth + 1)) return found;
    } else if (!(it.flags & MF_SEPARATOR) && it.id == item) {
      *owner = menu;
      return &it;
    }
  }
  return nullptr;
}

// Id 0 from NewHandleId means no handle could be had, and no record is made.
HMENU Make(bool popup) {
  Guard g(St().mu);
  uintptr_t id = NewHandleId(HandleKind::kMenu);
  if (!id) return Fail<HMENU>(kErrNoMemory, nullptr);
  Menus()[id].popup = popup;
  return reinterpret_cast<HMENU>(id);
}

// An item made from the calls' arguments; false (1401) for a bad sub-menu.
bool MakeItem(UINT flags, UINT_PTR idOrPopup, const char16_t* item, MenuItem* out) {
  // Position and other call flags are dropped here, so a stored item holds type and state bits
  // alone.
  out->flags = flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_POPUP | MF_OWNERDRAW | MF_SEPARATOR);
  // A separator keeps no other bit. With MF_POPUP cleared too, the sub-menu check below does not
  // apply to it.
  if (out->flags & MF_SEPARATOR) out->flags &= MF_SEPARATOR;
  out->id = (out->flags & MF_SEPARATOR) ? 0 : idOrPopup;
  if ((out->flags & MF_POPUP) && !MenuOf(idOrPopup)) return Fail(kErrInvalidMenu, false);
  // For an owner-drawn item the pointer is the program's own value: it is kept as a number and not
  // read as text.
  if (out->flags & MF_OWNERDRAW)
    out->data = reinterpret_cast<ULONG_PTR>(item);
  else if (item && !(out->flags & MF_SEPARATOR))
    out->text = item;
  return true;
}

// Call with St().mu held, and use the record no longer than the lock is held.
MenuRec* Live(HMENU menu) {
  MenuRec* m = MenuOf(reinterpret_cast<uintptr_t>(menu));
  if (!m) SetLastError(kErrInvalidMenu);
  return m;
}

}  // namespace

MenuRec* MenuOf(uintptr_t id) {
  auto it = Menus().find(id);
  return it == Menus().end() ? nullptr : &it->second;
}

// Frees a menu and, through its pop-up items, the menus below it. The record is erased before the
// recursion, so a menu that holds itself is not found a second time and the recursion ends. Call
// with St().mu held.
bool FreeMenu(uintptr_t id) {
  auto it = Menus().find(id);
  if (it == Menus().end()) return false;
  std::vector<MenuItem> items = std::move(it->second.items);
  Menus().erase(it);
  FreeHandleId(id);
  for (const MenuItem& item : items)
    if (item.flags & MF_POPUP) FreeMenu(item.id);
  return true;
}

}  // namespace winimpl

using namespace winimpl;

HMENU CreateMenu() { return Make(false); }
HMENU CreatePopupMenu() { return Make(true); }

BOOL DestroyMenu(HMENU menu) {
  Guard g(St().mu);
  return FreeMenu(reinterpret_cast<uintptr_t>(menu)) ? 1 : Fail<BOOL>(kErrInvalidMenu, 0);
}

// Inserts before the item found. By command id that item may sit in a sub-menu, which then
// receives the new one; if no item has the id, the new one goes to the end of menu.
BOOL InsertMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR idOrPopup, const char16_t* item) {
  Guard g(St().mu);
  MenuRec* m = Live(menu);
  if (!m) return 0;
  MenuItem made;
  if (!MakeItem(flags, idOrPopup, item, &made)) return 0;
  size_t at = m->items.size();
  if (flags & MF_BYPOSITION) {
    // Positions past the end are cut to the end: with 3 items, AppendMenuW's 0xFFFFFFFF becomes 3.
    at = std::min<size_t>(position, m->items.size());
  } else {
    MenuRec* owner = nullptr;
    if (MenuItem* before = Find(m, position, flags, &owner)) {
      m = owner;
      at = size_t(before - m->items.data());
    }
  }
  m->items.insert(m->items.begin() + long(at), std::move(made));
  // The default is kept as an index and must follow its item: with default 2, inserting at 2 makes
  // it 3, inserting at 3 leaves it. No default (-1) stays -1.
  if (m->defaultItem >= int(at)) ++m->defaultItem;
  // A menu on screen works on a copy of its items; the version tells it that the copy is stale.
  ++m->version;
  return 1;
}

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR idOrPopup, const char16_t* item) {
  return InsertMenuW(menu, 0xFFFFFFFFu, flags | MF_BYPOSITION, idOrPopup, item);
}

BOOL ModifyMenuW(HMENU menu, UINT item, UINT flags, UINT_PTR idOrPopup, const char16_t* text) {
  Guard g(St().mu);
  MenuRec* m = Live(menu);
  if (!m) return 0;
  MenuRec* owner = nullptr;
  MenuItem* it = Find(m, item, flags, &owner);
  if (!it) return Fail<BOOL>(kErrMenuItemNotFound, 0);
  MenuItem made;
  // The item is replaced only after MakeItem succeeds, so a bad sub-menu leaves the old one as it
  // was.
  if (!MakeItem(flags, idOrPopup, text, &made)) return 0;
  *it = std::move(made);
  ++owner->version;
  return 1;
}

// Takes the item out without freeing a sub-menu it opened; that handle stays live.
BOOL RemoveMenu(HMENU menu, UINT item, UINT flags) {
  Guard g(St().mu);
  MenuRec* m = Live(menu);
  if (!m) return 0;
  MenuRec* owner = nullptr;
  MenuItem* it = Find(m, item, flags, &owner);
  if (!it) return Fail<BOOL>(kErrMenuItemNotFound, 0);
  // The index is taken before the erase, which makes the item pointer invalid.
  int at = int(it - owner->items.data());
  owner->items.erase(owner->items.begin() + at);
  // Removing the default item clears the default; removing one before it shifts it down, so
  // default 3 becomes 2 when item 1 goes.
  if (owner->defaultItem == at) owner->defaultItem = -1;
  else if (owner->defaultItem > at) --owner->defaultItem;
  ++owner->version;
  return 1;
}

namespace {

// Sets the bits of mask in an item to those of value; the old bits, or -1.
DWORD SetBits(HMENU menu, UINT item, UINT flags, UINT mask, UINT value) {
  Guard g(St().mu);
  MenuRec* m = Live(menu);
  if (!m) return 0xFFFFFFFFu;
  MenuRec* owner = nullptr;
  MenuItem* it = Find(m, item, flags, &owner);
  if (!it) return 0xFFFFFFFFu;
  DWORD old = it->flags & mask;
  if (it->flags & MF_SEPARATOR) return old;
  UINT next = (it->flags & ~mask) | (value & mask);
  // The version moves on a real change alone, so setting the same state again causes no new layout
  // of a shown menu.
  if (next != it->flags) {
    it->flags = next;
    ++owner->version;
  }
  return old;
}

}  // namespace

DWORD CheckMenuItem(HMENU menu, UINT item, UINT check) {
  // The same argument says how to find the item (MF_BYPOSITION) and what to set; the mask keeps
  // the two apart.
  return SetBits(menu, item, check, MF_CHECKED, check);
}

BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable) {
  return BOOL(SetBits(menu, item, enable, MF_GRAYED | MF_DISABLED, enable));
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
  Guard g(St().mu);
  MenuRec* m = Live(menu);
  if (!m) return 0xFFFFFFFFu;
  MenuRec* owner = nullptr;
  MenuItem* it = Find(m, item, flags, &owner);
  if (!it) return 0xFFFFFFFFu;
  UINT state = it->flags;
  // The default is held by the menu, not in the item's flags, so its bit is added here.
  if (owner->defaultItem == int(it - owner->items.data())) state |= MF_DEFAULT;
  // A sub-menu item: its flags in the low byte, the sub-menu's count in the high one.
  if (state & MF_POPUP) {
    MenuRec* sub = MenuOf(it->id);
    // Flags 0x10 with 3 sub-items give 0x0310. The count stops at 255 to fit its byte, and a
    // sub-menu that is gone counts as 0.
    state = (state & 0xFF) | UINT(std::min<size_t>(sub ? sub->items.size() : 0, 255)) << 8;
  }
  return state;
}

int GetMenuItemCount(HMENU menu) {
  Guard g(St().mu);
  MenuRec* m = Live(menu);
  return m ? int(m->items.size()) : -1;
}

BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition) {
  Guard g(St().mu);
  MenuRec* m = Live(menu);
  if (!m) return 0;
  int at = -1;
  // 0xFFFFFFFF as the item clears the default.
  if (item != 0xFFFFFFFFu) {
    if (byPosition) {
      if (item >= m->items.size()) return Fail<BOOL>(kErrMenuItemNotFound, 0);
      at = int(item);
    } else {
      // Looks at this menu's own items, not into sub-menus, since the default is an index into
      // this list. The first match wins.
      for (size_t i = 0; i < m->items.size() && at < 0; ++i)
        if (!(m->items[i].flags & (MF_POPUP | MF_SEPARATOR)) && m->items[i].id == item) at = int(i);
      if (at < 0) return Fail<BOOL>(kErrMenuItemNotFound, 0);
    }
  }
  if (m->defaultItem != at) {
    m->defaultItem = at;
    ++m->version;
  }
  return 1;
}

UINT GetMenuDefaultItem(HMENU menu, UINT byPosition, UINT) {
  Guard g(St().mu);
  MenuRec* m = Live(menu);
  if (!m || m->defaultItem < 0) return 0xFFFFFFFFu;
  if (byPosition) return UINT(m->defaultItem);
  // Insertion and removal keep the default index in step with the items, so it is in range here.
  const MenuItem& it = m->items[size_t(m->defaultItem)];
  return (it.flags & MF_POPUP) ? 0xFFFFFFFFu : UINT(it.id);
}

UINT GetMenuItemID(HMENU menu, int position) {
  Guard g(St().mu);
  MenuRec* m = Live(menu);
  if (!m || position < 0 || size_t(position) >= m->items.size()) return 0xFFFFFFFFu;
  const MenuItem& it = m->items[size_t(position)];
  return (it.flags & (MF_POPUP | MF_SEPARATOR)) ? 0xFFFFFFFFu : UINT(it.id);
}

int GetMenuStringA(HMENU menu, UINT item, char* text, int max, UINT flags) {
  Guard g(St().mu);
  // Emptied before the lookups, so a failing call leaves an empty string.
  if (text && max > 0) text[0] = 0;
  MenuRec* m = Live(menu);
  if (!m) return 0;
  MenuRec* owner = nullptr;
  MenuItem* it = Find(m, item, flags, &owner);
  if (!it || (it->flags & (MF_SEPARATOR | MF_OWNERDRAW))) return 0;
  std::string utf8;
  for (char16_t c : it->text) PutUtf8(utf8, c);
  // Without a buffer the answer is the full length in bytes, terminator not counted.
  if (!text || max <= 0) return int(utf8.size());
  // One byte is kept for the terminator: max 5 with 8 bytes of text copies 4.
  size_t n = std::min<size_t>(utf8.size(), size_t(max - 1));
  utf8.copy(text, n);
  text[n] = 0;
  return int(n);
}

HMENU GetSubMenu(HMENU menu, int position) {
  Guard g(St().mu);
  MenuRec* m = Live(menu);
  if (!m || position < 0 || size_t(position) >= m->items.size()) return nullptr;
  const MenuItem& it = m->items[size_t(position)];
  return (it.flags & MF_POPUP) ? reinterpret_cast<HMENU>(it.id) : nullptr;
}
