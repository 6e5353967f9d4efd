// The pop-up choice: a drop-down list combo box (window class "revodezezedov") whose choices
// are the items of the menu that holds the Pop's signature; choosing one runs the menu's
// command. User-interface thread only; nothing here is locked.
#pragma once

#include <cstdint>

#include "facade/items.h"
#include "facade/menu.h"

// The Pop slice. User-interface thread only.
struct PopData {
  HWND hwnd = nullptr;              // the combo box
  MenuDrawData* current = nullptr;  // owned; shown in the closed combo
  ModuleData* menu = nullptr;       // the menu holding the signature, or null
  int16_t index = 0;                // the current list position
  TList* records = nullptr;         // owned MenuDrawData* made for the open list
  int32_t itemCount = 0;            // fixed plus list items at the last fill
  int32_t busy = 0;                 // 1 while a chosen command runs; -1: a redraw was asked then
};

// The class ('@pop'), once built; null before.
extern ClassData* gPopClass;
// The Pop slice of a pop-up (the object must be one).
PopData* PopDataOf(ModuleData* pop);
// Copies a choice's record: text and the flag words, not the shown text.
void PopCopyDraw(MenuDrawData* to, const MenuDrawData& from);

// ---- Selectors -----------------------------------------------------------------------------
// 'Setu'(parent, signature) 'PDsP' 'Dspo' 'SSet'(TString*, redraw) -> 0 when equal
// 'SGet'(TString*) 'Popn'(TRect*) 'Pope'(enable) 'INEn' 'ISRt'(TRect*) 'ISVs' 'IIvl'
// 'IUpd'(graf, rgn) 'MSch' 'MpFc' 'IKVt'(new keysink) 'IOpK'(flags, key) -> handled
// 'IKey'(flags, ch) 'WCtC'(notification, flags).  Class: 'Recm' unregisters the window class.
