// Menus ('@mnu') and the menu monitor ('@mmo'): Win32 menus as objects whose items are
// addressed by four-char signatures and whose commands travel as selectors to the
// objects the items are enabled for. All on the user-interface thread.
#pragma once

#include <cstdint>
#include <vector>

#include "facade/accel.h"
#include "facade/items.h"

// Command identifiers shared by every separator and every sub-menu item; never executed.
constexpr int16_t kMenuSeparatorId = 398;
constexpr int16_t kMenuPopupId = 399;
// Range of drawn command identifiers.
constexpr int kMenuFirstId = 400;
constexpr int kMenuLastId = 16383;

// Menu flags.
constexpr uint32_t kMenuPopup = 0x1;  // made with CreatePopupMenu
constexpr uint32_t kMenuBar = 0x2;    // items drawn without the check-mark column

// Owner-draw data of one item (handed to Win32 as the item data).
struct MenuDrawData {
  TString text;           // caption with '&' markers, then optionally a tab and the key text
  TString shown;          // text without the markers
  uint32_t reserved = 0;
  uint32_t separator = 0;
  uint32_t disabled = 0;
  uint32_t bar = 0;       // bit 1 of the owning menu's flags
  uint32_t mnemonic = 0;  // lower-cased; 0 for none
};

struct MenuFixedItem {
  uint32_t sig = 0;  // 'GREY': separator
  int16_t id = 0;
  ModuleData* target = nullptr;  // null: disabled; a sub-menu item: the sub-menu
  int32_t hidden = 0;            // a sub-menu item not in the Win32 menu
  MenuDrawData* draw = nullptr;  // owned
  Accel accel;
};

struct MenuListItem {
  int16_t id = 0;
  MenuDrawData* draw = nullptr;  // owned
  Accel accel;
};

// The Menu slice. User-interface thread only.
struct MenuData {
  uint32_t sig = 0;
  int16_t group = 0;
  ModuleData* listTarget = nullptr;
  std::vector<MenuFixedItem> fixedItems;  // fixedCount is its size
  std::vector<MenuListItem> listItems;    // listCount is its size
  HMENU handle = nullptr;
  TString name;
  int32_t defaultItem = 0;
  uint32_t flags = 0;
};

// The classes, once built; null before.
extern ClassData* gMenuClass;
extern ClassData* gMMonClass;

// The Menu slice of a menu object.
MenuData* MenuDataOf(ModuleData* menu);

// sends 'mStS'(sig, op, a...) to the Menu class: the op's result, 0 when no menu knows sig.
// Up to eight more words.
template <class... A>
intptr_t MenuSend(uint32_t sig, uint32_t op, A... a);
// Binds every fixed item with sig in every live menu to target (null: disables them);
// nothing before the monitor exists.
void MenuEnable(uint32_t sig, ModuleData* target);
// Executes the item with command identifier id: 1 when found, else 0.
intptr_t MenuExec(int id, uint32_t flags);
// sends 'mISd'(sig, op, a...) to menu; up to eight more words.
template <class... A>
intptr_t ItemSend(ModuleData* menu, uint32_t sig, uint32_t op, A... a);
// 'LcEH'(location, object) to every member of pool 'LcHk', blocking.
void LocEnable(int location, ModuleData* object);

// The monitor, or null outside the user-interface thread's life (any thread).
ModuleData* MenuMonitor();
// Tests only, on the user-interface thread: seeds the identifier generator (it is then not
// seeded with the time).
void MenuTestSeed(unsigned seed);

// Defines the Menu class handlers 'MMIt', 'MDIt' and 'MPpU' (menudraw.cpp).
void MenuDrawDefine(ClassData* menuClass);
// Height and width of an item as 'MMIt' answers them.
TPoint MenuMeasureItem(const MenuDrawData* data);
// Draws an item into r of graf; state bits 1 selected, 2 grayed, 4 checked.
void MenuDrawItem(const MenuDrawData* data, TGraf* graf, const TRect& r, uint32_t state);
// Resource group of the drawing texts ('None', 'Disa', 'LChk', 'LNCh', 'RtJu').
constexpr int kGroupMenuDraw = 18410;

// ---- Menu selectors ------------------------------------------------------------------------
// Instance: 'Setu'(sig, group, TString* name or 0, flags) 'Dspo' 'Muid' 'Mnam'(TString*)
//  'Msnm'(TString*) 'Mstl'(obj) 'Mafx'(TString* list, replace) -> fixed count
//  'Mafy'(list, replace, int16_t* ids) 'Mrfx'(index) 'Mrfs'(sig) -> -1 when none
//  'Mapo'(sub) 'Mrpo'(sub) -> -1 when absent 'MShw'(show) 'Mnab'(flag) 'MDef'(sig or index)
//  'MGDf' -> position or -1 'MPop'(x, y, item, flags) -> MenuExec's answer or 0
//  'MASe'(Accel*, intptr_t* index) -> menu or 0 'MXIx'(index, flags) 'mILS'(sig) -> index or -1
//  'mISd'(sig, op, arg) 'Iena'(index, target) 'Iens'(sig, target) 'Iren'(index, TString*)
//  'Ires'(sig, TString*) 'Inam'(index, TString*) 'MChk'(index, flag) 'mOSm'(index, flag)
//  'Ladd'(TString*, col) 'Lawi'(TString*, col, id) -> list index 'Lapp'(TString*) 'Ldel'(col)
//  'Lrst' 'Lnbl'(col or -1, flag) 'Lchk'(col, flag) 'LckA'(flag) 'Lcnt' 'Lgid'(int32_t*)
//  'Lnam'(col, TString*) 'Lren'(col, TString*) 'Lfnd'(TString*) -> col or -1 'Ighn' -> HMENU
// Class: 'MISS'(sig, int16_t*) 'MIHS'(HMENU) 'MExe'(id, flags) 'mStS'(sig, op, ...) 'MFix'(HMENU)
//  'MChr'(HMENU, flags, ch, LRESULT*) 'MMIt' 'MDIt' 'MPpU'

template <class... A>
intptr_t MenuSend(uint32_t sig, uint32_t op, A... a) {
  static_assert(sizeof...(A) <= 8, "at most eight more words");
  ClassData* c = gMenuClass;
  return c ? c->send("mStS"_fc, sig, op, a...) : 0;
}
template <class... A>
intptr_t ItemSend(ModuleData* menu, uint32_t sig, uint32_t op, A... a) {
  static_assert(sizeof...(A) <= 8, "at most eight more words");
  return menu ? menu->send("mISd"_fc, sig, op, a...) : 0;
}
