// Buttons and the small controls built on them: push, state and tool-bar buttons, check
// boxes, radio buttons, labels, links, group boxes and 3-D lines. Every object lives on the
// user-interface thread; nothing here is locked.
#pragma once

#include <cstdint>

#include "facade/items.h"

// ---- Button look and tracking bits (ButtonData::btnFlags) ---------------------------------
constexpr uint32_t bfCapture = 0x1;     // holds the root pane's mouse capture
constexpr uint32_t bfDown = 0x2;        // drawn pressed
constexpr uint32_t bfTrack = 0x4;       // a left press began here and has not ended
constexpr uint32_t bfInside = 0x8;      // the pointer was last seen inside
constexpr uint32_t bfHover = 0x10;      // tool-bar button under the pointer
constexpr uint32_t bfBevel = 0x20;      // draw the push-button bevel
constexpr uint32_t bfRaised = 0x40;     // draw a flat raised frame
constexpr uint32_t bfStick = 0x80;      // a release does not restore the look
constexpr uint32_t bfNoClick = 0x100;   // a button-down is ignored
constexpr uint32_t bfStickDown = 0x200; // stuck, and a press is ignored while drawn down

// The hotkey's Alt bit: ueAlt shifted into the high half.
constexpr int32_t kHotkeyAlt = 0x4000000;

// The Button slice. User-interface thread only.
struct ButtonData {
  TString* name = nullptr;  // owned; the label without its mnemonic marker
  uint32_t btnFlags = 0;
  ModuleData* respItem = nullptr;
  int32_t respMode = 0;  // 1: the response item also gets this button's mouse events
  int32_t state = 0;
  int32_t stateCount = 1;
  int32_t hotkey = 0;     // upper-case character + kHotkeyAlt; 0 for none
  int32_t forwarded = 0;  // handling events another button forwards
};

// The classes, once built; null before.
extern ClassData* gButtonClass;       // '@btt'
extern ClassData* gPushButtonClass;   // '@pbn'
extern ClassData* gStateButtonClass;  // '@sbn'
extern ClassData* gTBButtonClass;     // '@tbb'
extern ClassData* gCheckBoxClass;     // '@cbx'
extern ClassData* gRadioButtonClass;  // '@rbn'
extern ClassData* gStaticTextClass;   // '@stx'
extern ClassData* gLinkClass;         // '@lnk'
extern ClassData* gGroupBoxClass;     // '@gbx'
extern ClassData* gLine3DClass;       // '@3DL'

// The Button slice of a button (the object must be a Button).
ButtonData* ButtonDataOf(ModuleData* button);

// Copies source to *out without its mnemonic marker: "&&" gives "&"; the first "&" before
// another character c ends the scan, c shown underlined (markup on) or plain, the rest
// copied unchanged. Answers upper-case c + kHotkeyAlt, or 0 without a marker.
int32_t btnParseForHotkey(const TString& source, TString* out, int markup);

// ---- Selectors ------------------------------------------------------------------------------
// Button: 'Setu'(parent) 'SSet'(TString*) 'SGet'(TString*) 'CtPH'(class: src, out, markup)
//  'ctSF'(TPoint*) -> bfDown changed  'ctSC'(count)  'CtSS'(state) -> changed  'CtGS'
//  'CtSI'  'CtlS'(value) 'CtlG' -> 0, 1, -1  'CtlP'(flags)  'CtSk'(bits, direction)
//  'CtSH'/'CtGH'  'ctSR'(item, mode)  'CtFM'(flag)  'IAcK'  'ICDw' 'IMMv' 'ICUp' 'ICCp'
//  'IOpK'(flags, key) 'IOpA'(flags, key) -> handled.  Reports 'CtlH'(self, flags) with 'ISAb'.
// PushButton: 'ICBB' -> 1, 'INBd', 'IKVt', 'IUpd', 'ICxM' -> 0.
// StateButton: 'CtlP', 'CtSS', 'CtSN'(index 0 or 1, TString*).
// TBButton: 'Setu'(parent, icon id, shade) 'CtIc'(icon, shade) 'ctSF' 'IBRt'(TRect*) 'ICBB' 'SGet'.
// CheckBox: 'Setu'(parent, three-state) 'CtlP' 'CtSI' 'IBRt'(out, max, min) 'IKVt' 'IUpd'.
// RadioButton: 'Setu'(parent, group key) 'CtlP' 'ctCS'(selected, int* changed) 'CtSI' 'IBRt'
//  'ICBK'(traversal) 'ISCk' 'IKVt' 'IUpd'.
// StaticText: 'Setu'(parent, draw flags) 'STGR'(TRect*) 'STBR'(TRect*, TString* or 0)
//  'STST'(transparent) -> changed  'STGW' 'STSW'(flags) -> old.  Link: 'Setu', 'CtSI', 'SGet'.
// GroupBox: 'Setu'(parent, box style) 'SSet' 'SGet' 'IUpd' 'INEn' 'IAdB'(TRect*) -> right.
// Line3D: 'Setu'(parent, line style: 0x1 vertical, 0x2 centred) 'IUpd'.
