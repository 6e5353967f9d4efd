// The size grip at the bottom right corner of a window. User-interface thread only; nothing
// here is locked.
#pragma once

#include "facade/items.h"

// The Sizer slice, constructed at 'Setu'. User-interface thread only.
struct SizerData {
  TRect border;  // insets: left, top, right, bottom
};

// The class ('@szr'), once built; null before.
extern ClassData* gSizerClass;
SizerData* SizerDataOf(ModuleData* sizer);

// Palette colours of the grip's lines.
constexpr int32_t kSizerDark = 51;
constexpr int32_t kSizerLight = 47;

// ---- Selectors -----------------------------------------------------------------------------
// 'Setu'(owner) -> the answer of joining port 'PWSz'; the item gets style 75.
// 'ICBK' -> 0: never the keyboard focus.
// 'IUpd'(graf, rgn): erases the item and draws the grip lines, in groups every 4 pixels from
//   5 pixels inside the bottom right corner of the rectangle less the border.
// 'MSiz'(const TPoint* item point, intptr_t* claim, window or null): claim := 1 when the item
//   is shown, enabled, belongs to that window (any, when null) and holds the point.
// 'szsb'(const TRect* insets): the border.
