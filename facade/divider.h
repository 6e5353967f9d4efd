// The divider: a bar between two areas of a window that the user drags with the left
// button; the owner chain decides what the move does. User-interface thread only; nothing
// here is locked.
#pragma once

#include <cstdint>

#include "facade/items.h"

// The Divider slice. User-interface thread only.
struct DividerData {
  ModuleData* owner = nullptr;      // the pane given at 'Setu'
  ModuleData* rangeItem = nullptr;  // an item whose rectangle is the range, or null
  TRect range;                      // the explicit range, when hasRange
  TRect startRect;                  // the divider's rectangle when the drag began
  TPoint lastPoint;                 // the last pointer position used by the drag
  int32_t hasRange = 0;
  int32_t dragging = 0;
};

// The class ('@Div'), once built; null before.
extern ClassData* gDividerClass;
// The Divider slice of a divider (the object must be one).
DividerData* DividerDataOf(ModuleData* divider);

// Cursors shown over a divider: one moved up and down (wider than tall), one moved sideways.
constexpr int32_t kDividerCursorUpDown = 5;
constexpr int32_t kDividerCursorSideways = 4;

// ---- Selectors -----------------------------------------------------------------------------
// 'Setu'(owner, range item or null)
// 'DvSR'(TRect*): a null or empty rectangle goes back to the default range.
// 'DvGR'(TRect* out): the explicit range, else the range item's rectangle, else the
//   divider's own rectangle stretched across the owner (its top and bottom for a bar wider
//   than tall, else its left and right).
// 'IMMv'(point or null, inside, cursor id, flags): shows the divider's cursor; during a drag
//   the divider follows the pointer, pinned into the range, along its one axis.
// 'ICDw'(point, flags) with the left button: starts a drag unless the owner chain answers 0
//   to 'DvSM'(TRect*). 'ICUp'(point, flags): ends it.
// 'IUpd'(graf, rgn): the drag outline while dragging.
// Reports with 'ISAb': 'DvSM'(rect), 'DvMG'(TRect* in out) at each step, 'DvMV'(start rect,
//   end rect) when the drag ended elsewhere, then 'RMsM'(point, flags).
