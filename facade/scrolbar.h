// The scroll-bar item: a window-system "scrollbar" control with its own range, page and
// position; the user's scroll actions go to a target object as 'SdSc'. User-interface
// thread only; nothing here is locked.
#pragma once

#include <cstdint>

#include "facade/items.h"

// The ScrollBar slice. User-interface thread only.
struct ScrollBarData {
  WNDPROC oldProc = nullptr;  // the control's own procedure
  int32_t min = 0;
  int32_t max = 0;            // never negative
  int32_t kind = 0;           // kind & 1: horizontal, else vertical
  int32_t page = 0;           // 1 after setup
  int32_t varThumb = 0;       // 1: proportional thumb (the page goes to the control)
  int32_t empty = 0;          // 1: nothing to scroll (max < min + page)
  HWND hwnd = nullptr;
  ModuleData* target = nullptr;  // hears 'SdSc'(bar, code, position)
};

// The class ('@SCB'), once built; null before.
extern ClassData* gScrollBarClass;
// The ScrollBar slice of a bar (the object must be one).
ScrollBarData* ScrollBarDataOf(ModuleData* bar);

// Codes of 'ScSc' and 'SdSc'.
constexpr int32_t sbcOther = 0, sbcThumbTrack = 1, sbcPageUp = 2, sbcPageDown = 3, sbcLineDown = 4,
                  sbcLineUp = 5, sbcThumbPosition = 6;

// ---- Selectors -----------------------------------------------------------------------------
// 'Setu'(parent, kind, target)   makes the control (a report and no control when it fails)
// 'Dspo'                          destroys the control
// 'ScSc'(code, position) -> 1     'SdSc'(self, code, position) to the target, when there is one
// 'ScGV' -> position   'ScSV'(position)          the control's position
// 'ScGM' -> min        'ScSM'(min)                range minimum
// 'ScGx' -> max        'ScSx'(max)                range maximum, stored as its absolute value
// 'ScGP' -> page       'ScSP'(page) -> page       page, absolute, at most max - min + 1
// 'ScGT' -> flag       'ScST'(flag)               proportional thumb
// 'ScCS' -> 1 when there is something to scroll and the bar is shown and enabled
// 'ScTS'(TRect* or 0, TRect* other or 0, thickness) -> 1 when the bar cannot be laid out
// 'INEn'(enabled) 'ISRt'(TRect*) 'ISVs'(raise) 'IUpd'(graf, rgn)
// Class: 'ScGM'(int* horizontal bar height, int* vertical bar width), either may be null.
