// The line list: a scrolling view whose data is a column of equal-height lines numbered
// from 0. It turns its owner's notices (lines inserted, deleted, changed, moved) into the
// least screen work and draws lines through 'Bldr'. User-interface thread only.
#pragma once

#include <cstdint>

#include "facade/slide.h"

// Feature bit: draw lines straight to the screen, not through the window's line buffer.
constexpr uint32_t bfDirect = 0x1000;

// The Box slice. User-interface thread only.
struct BoxData {
  int32_t lineHeight = 16;
  int32_t lineWidth = -1;  // -1: 50
  int32_t count = 0;
  int32_t cursor = -1;
  int32_t shiftEnd = -1;
  int32_t shiftAnchor = -1;
};

// The class ('@BOX'), once built; null before.
extern ClassData* gBoxClass;
BoxData* BoxDataOf(ModuleData* box);

// ---- Selectors -----------------------------------------------------------------------------
// 'Setu'(parent, features)
// 'Bfix'(now)                     scale (1, lineHeight) and extent; 'Ssup' with now
// 'Bsct'(count, now) 'Bgct' -> count
// 'Bstp'(line, now) 'Bgtp' -> top line (the horizontal offset goes back to 0)
// 'Bstd'(TPoint* (width, height), now) 'Bgtd'(TPoint* out)
// 'Bsft'(format index)            measure 'Bfth'(TString*, index) and take its size
// 'Bntc'                          cursor and shift ends to -1
// 'Bins' / 'Bdel' / 'Bmod'(line)
// 'Bnin' / 'Bnde' / 'Bnmo'(line, n, new top or -1)
// 'Bxfr'(from, to)   'Bnxf'(from, to, n, new top or -1, prefer outside)
// 'Bsit'(line) -> top   'Bexp'(line, other or -1, fill) -> top
// 'Bgfb'(line, TRect* out) -> 1 for a line held, else 0   'Bgfv'(line, TRect* out)
// 'BInL'(line)   'Bwhr'(TPoint* data, TPoint* out offset, int32_t* out line) -> 1 on a line
// 'Sdrw'(TGraf*)   'Bldr'(TGraf*, line, TRect*)   'SSMs'   'Bmhk'(self, TString*, TRect*)
// 'IBRt'(TRect* out, TRect* proposed, TRect* minimum)
// Hooks sent to itself: 'BSWE' 'BRcc' 'BIDH'(line, change, n) 'BXfH'(last line)
//   'Bscr'(cursor, 1) 'Bfth'(TString*, index) 'Bldr'.
