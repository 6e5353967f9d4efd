// The text-entry item: a Win32 "edit" control owned by an item, with typed and pasted
// characters vetted by the owners ('teck'), changes reported ('Mdif', 'teUI') and the edit
// menu following the field. User-interface thread only; nothing here is locked.
#pragma once

#include <cstdint>

#include "facade/items.h"

// Setup flags of 'Setu'(parent, flags).
constexpr uint32_t teReadOnly = 0x1;
constexpr uint32_t tePassword = 0x2;
constexpr uint32_t teDigitsOnly = 0x4;
constexpr uint32_t teMultiLine = 0x8;
constexpr uint32_t teHScroll = 0x10;    // with teMultiLine: also scroll horizontally
constexpr uint32_t teSelectable = 0x20;  // read-only whose text can still be selected

// The most characters a field holds.
constexpr int32_t kTeMaxText = 16383;
// Resource group of the context menu's items (text 'EDIT').
constexpr int kGroupEditMenu = 18830;

// The TE slice. User-interface thread only.
struct TEData {
  HWND hwnd = nullptr;  // null after pre-dispose
  HDC hdc = nullptr;
  TGraf* graf = nullptr;  // owned
  int32_t editStyle = 34;
  HBRUSH editBrush = nullptr;    // owned
  HBRUSH staticBrush = nullptr;  // owned
  WNDPROC oldProc = nullptr;
  int32_t readOnly = 0;
  int32_t selectable = 0;
  int32_t framed = 0;
  int32_t modified = 0;
  int32_t settingText = 0;
  int32_t pasting = 0;
  int32_t digitsOnly = 0;
  int32_t multiLine = 0;
  int32_t password = 0;
  int32_t textInset = 0;
  COLORREF editText = 0, staticText = 0;
  COLORREF editBack = 0, staticBack = 0;
  int32_t caretHeight = 13;
  ModuleData* contextMenu = nullptr;  // owned
  HFONT font = nullptr;               // owned: the font of the current draw style
};

// What 'teck' is given: the character and the length the text would have.
struct TEKeyRecord {
  int32_t ch = 0;
  int32_t length = 0;
};

// The class ('@ted'), once built; null before.
extern ClassData* gTEClass;
// The TE slice of a text edit (the object must be one).
TEData* TEDataOf(ModuleData* te);
// Enables the edit commands for te (or disables them) as its state allows.
void teSetEditMenus(ModuleData* te);

// ---- Selectors -----------------------------------------------------------------------------
// 'Setu'(parent, flags) 'PDsP' 'ISSN'(style) 'ISVs' 'IUpd'(graf, rgn) 'IKVt'(item) 'ICBK'
// 'IOpK'(mods, vk) -> handled  'IKey'(mods, ch)  'ISRt'(TRect*)  'IAdB'(TRect*, flag)
// 'SSet'(TString*, redraw)  'SGet'(TString*) (LF line ends)  'ISAl'  'WCtC'(code) -> 0
// 'Mlst'(sig): ' Cut' 'Copy' 'Del ' 'Pste' 'Undo' 'SelA'  'teck'(item, TEKeyRecord*) -> 1 refuses
// 'telt'(max) 'tetl' -> length 'INEn'(flag) 'IMMv' 'MteF'.
// Reports with 'ISAb': 'Mdif'(item) after a user change, 'teUI'(0 key, 2 click) on input.
