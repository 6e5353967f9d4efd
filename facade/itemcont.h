// Item containers: a horizontal row of child items, each made by the container and kept
// under a 32-bit key; inserting, removing or widening a child shifts the ones to its right.
// User-interface thread only; nothing here is locked.
#pragma once

#include <cstdint>

#include "facade/items.h"

// The ItemCont slice. Guarded by the user-interface thread (no lock).
struct ItemContData {
  TDict byKey;  // key -> child; Find gives a child's key
  TList order;  // the children from left to right
  int32_t count = 0;
};

// The class ('@bcn', a pane), once built; null before.
extern ClassData* gItemContClass;
// The ItemCont slice of a container (the object must be one).
ItemContData* ItemContDataOf(ModuleData* cont);

// ---- Selectors -----------------------------------------------------------------------------
// 'Setu'(owner)                        a stretching pane control
// 'ICAd'(key, index or -1, width, class, up to 6 creation words) -> the new child; the ones
//        from index on move right by width (screen scrolled); an index past the end is reported
// 'ICPA'(index, width, TRect* out) -> right edge   where a child of that width goes at index
// 'ICRA'                                disposes every child
// 'ICFL'(x, Obj** out, intptr_t* outKey) -> key   the child with left < x < right; 0 when none
// 'ICGI'(index) -> child or 0           'ICGP'(child) -> the child left of it, or 0
// 'ICSB'(key, dx, scroll) the child with key and those right of it move left by dx (negative:
//        right); with scroll the window's pixels follow when the container is shown
// 'ICWA'(int32_t* outRight or 0) -> width of the row; outRight the last right edge (the
//        container's left when empty)
// 'ICIC' -> count     'PNFP'(TPoint*, panes) only inside the container's rectangle
// 'ICEU'(graf) erases right of the last child   'IUpd'(graf, rgn)

// Moves the children from index to the end left by dx (negative: right), setting their
// rectangles directly; with scroll, and the container shown, the window's pixels follow.
void ItemContShift(ModuleData* cont, int32_t index, int32_t dx, bool scroll);
// The position of child in the row, or -1.
int32_t ItemContIndexOf(ModuleData* cont, ModuleData* child);
// The key of child, or 0.
intptr_t ItemContKeyOf(ModuleData* cont, ModuleData* child);
// Takes child out of the row and puts it back at index (clamped); no rectangle changes.
void ItemContReorder(ModuleData* cont, ModuleData* child, int32_t index);
