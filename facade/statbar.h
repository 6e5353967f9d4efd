// The status bar: a strip of sunken text rectangles along a window's bottom, laid out
// again on every resize. Lives on the user-interface thread; nothing here is locked.
#pragma once

#include <cstdint>

#include "facade/items.h"

// One text rectangle of a status bar.
struct StatusRect {
  TString* text = nullptr;  // owned; empty at creation
  int32_t width = 0;        // requested width in pixels; 0: flexible
  int32_t id = 0;           // the owner's identifier
  TRect rect;               // where the layout put it
  int32_t flexible = 0;     // 1 when width is 0
};

// The StatusBar slice. User-interface thread only.
struct StatusBarData {
  int32_t rectCount = 0;
  StatusRect* rects = nullptr;  // owned, MemAlloc'd, rectCount records
};

extern ClassData* gStatusBarClass;  // '@SBP'; null before it is built

// The StatusBar slice of a status bar (the object must be one).
StatusBarData* StatusBarDataOf(ModuleData* bar);

// Lays count rectangles out in a bar whose item rectangle is item: 3-pixel margins left and
// right, 4 above, 2 below, 3-pixel gaps; a shortage is taken from the fixed rectangles down to
// 10 pixels and then to 0, a surplus given to the flexible ones (else the fixed ones).
// Answers 0, or 1 when even every fixed rectangle at 0 does not fit (they are left at 0).
int StatusBarLayout(const TRect& item, StatusRect* rects, int32_t count);

// ---- Selectors ----------------------------------------------------------------------------
// 'Setu'(parent): style number 28.
// 'SBAR'(id, width) -> layout answer, or kErrBadArgument for a negative width, kErrNoMemory;
//   appends without drawing. A width of 1..9 is reported (Debug) and kept.
// 'SBTS'(id, TString*): a different text is stored, the bar erased and redrawn.
// 'SBTG'(id, TString* out): the text; nothing for an unknown id.
// 'SBRR'(id, width): a new width (0: flexible), laid out and redrawn; an unknown id or a width
//   of 1..9 is reported, a negative one reported and refused.
// 'SBMW'(TString*, graf) -> the width a fixed rectangle needs for the text.
// 'ISRt'(TRect*) lays out and redraws; 'ISFx' follows the parent's left, right and bottom.
