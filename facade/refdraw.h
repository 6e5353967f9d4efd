// Drawing of the reference list (lines, highlight, cursor frame, outline lines and boxes) and
// RefDraw ('@RED'): the list with batched updates that repaint only what changed, and printing.
// User-interface thread, except the print callbacks, which run on the print thread while the
// user-interface thread waits for the job.
#pragma once

#include <cstdint>
#include <vector>

#include "facade/refbox.h"

// Drawn word bits (RebItem::drawn).
constexpr uint32_t rdArrowMask = 0x0F;
constexpr uint32_t rdHiliteActive = 0x10;
constexpr uint32_t rdHiliteInactive = 0x20;
constexpr uint32_t rdHiliteMask = 0x30;
constexpr uint32_t rdCursor = 0x40;

// Feature bits read here.
constexpr uint32_t rbfPrintColumns = 0x400000;  // print as many columns of lines as fit a page
constexpr uint32_t rbfNoHilite = 0x40000000;    // no highlight fill, no cursor frame

// The RefDraw slice. User-interface thread only; the snapshots exist only during an
// outermost batched update.
struct RefDrawData {
  std::vector<uint32_t>* shownRefs = nullptr;    // per visible position, the ref wholly inside the view
  std::vector<uint32_t>* clippedRefs = nullptr;  // refs of positions sticking out at the top or bottom
  int32_t snapLines = 0;                         // positions in the snapshots: page + 1
  int32_t beginCount = 0;                        // line count at the outermost begin
  int32_t drawIndex = -1;                        // the line being drawn: looked at first by 'RpIm'
};

// The class ('@RED'), once built; null before.
extern ClassData* gRefDrawClass;
RefDrawData* RefDrawDataOf(ModuleData* list);

// The arrow state a line shows: open 2, blank 8, closed 4, none 0; plus 1 while pressed.
uint32_t RefArrowState(const RebItem& line);

// Draws line ref's image ('RpIm') off the screen with text recording on: true with *box
// narrowed to where its text landed, false (box kept) when no text was drawn. For the data
// sources' 'RcDP'.
bool RefDrawTextRect(ModuleData* list, uint32_t ref, TRect* box, int32_t context, int32_t indent);

// ---- Selectors --------------------------------------------------------------------------------
// Drawing: 'Bldr'(graf, index, box) 'RpIL'(index, graf, box)
//   'RpIm'(ref, graf, box, context, indent) 'RpAD'(index, graf) 'RpAo'(graf, index, area, centre)
//   'RbCr'(index, graf) 'Bscr'(index, on) 'RpHI'(index) 'RpHl'(index, TRgn* out)
//   'RcGH'(index, TRgn* out) -> 1 'RpAr'(index, 0) 'RpAB'(index, TRect* out)
//   'RpGI'(index, TRect* out, column) 'RpDU' 'RpFA'(index) 'BRcc' -> 1 when the line height changed
//   'RpMD'(n, TPoint* dims, int32_t* which)
// Batched updates and printing: 'RbBU'(graf) 'RbEU'(graf) batched update (nestable); 'BInL' 'Bmod' 'Bnmo' 'Bins' 'Bnin'
//   'RpSD'(index, show) 'Sdod'(graf, clip, flags) 'RpIO'(ref, index, box, indent) 'Prnt' 'RbPM'(mask, value) 'PrPI' 'PrBH' 'PrPR' 'PrDn' 'Dspo'
