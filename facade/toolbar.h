// Tool bars: a row of tool-bar buttons and separators read from a text of lines, each button
// bound to a target object that receives the button's signature as a command.
// User-interface thread only; nothing here is locked.
#pragma once

#include <cstdint>

#include "facade/itemcont.h"

// Tool-bar flags ('Setu'): bit 0 is always set; tbfNoClassButtons leaves out the class's list.
constexpr uint32_t tbfNoClassButtons = 0x2;
// The separator's width, the frame around the band and the band's height before lay-out.
constexpr int32_t kToolSeparatorWidth = 6;
constexpr int32_t kToolBandInset = 4;
constexpr int32_t kToolStartHeight = 8;

// The ToolBar slice. Guarded by the user-interface thread (no lock).
struct ToolBarData {
  uint32_t flags = 1;
  TDict targets;           // signature -> target of the enabled buttons
  int32_t fixedCount = 0;  // children at the left end added after set-up
  int32_t height = kToolStartHeight;
};

// The class-level data, shared by every tool bar (user-interface thread).
struct ToolBarClassData {
  TString classButtons;  // lines every tool bar adds at set-up
  TDict classTargets;    // signature -> target applied at set-up
};

// The class ('@tlb'), once built; null before.
extern ClassData* gToolBarClass;
ToolBarData* ToolBarDataOf(ModuleData* bar);
ToolBarClassData* ToolBarClassDataOf();

// ---- Lines of a button list -----------------------------------------------------------------
// "SIGN(-"                    a separator 6 pixels wide
// "SIGNlabel"                 a button with icon 0
// "SIGN12\tlabel\ttooltip"    a button with icon 12, its label and tooltip
// The first four characters, read as ANSI big-endian, are the signature and key; a line
// shorter than four characters is reported and skipped.

// ---- Selectors -------------------------------------------------------------------------------
// 'Setu'(owner, ignored, flags)   adds the class's buttons and targets unless tbfNoClassButtons
// 'TLAF'(TString*, replace)  adds the lines' buttons at the left end; replace first removes the
//        buttons added since set-up
// 'TLEn'(sig, target or 0) -> 0 no such button, 1   enables (and binds) or greys the button
// 'TLSt'(sig, stick bits, direction) -> 0/1 'CtSk' to it   'TLPr'(sig) -> 0/1 a simulated click
// 'TLFx'  lays the row out: every button as wide and high as the largest best rectangle
// 'CtlH'(button, flags) -> the target's answer: the signature as selector when the target
//        has a handler for it, else 'TLHt'(sig, bar, flags); 0 without a target
// 'IBRt'(TRect*) -> 1   width: 6 a separator, the common button width a button, plus 8;
//        height: the common button height + 8
// Class: 'TLAF'(TString*, replace) the class's list; 'TLEn'(sig, target) a class target.
