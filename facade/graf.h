// The graphic item: an item whose drawing is done by another object. User-interface thread
// only; nothing here is locked.
#pragma once

#include "facade/items.h"

// The Graf slice. User-interface thread only.
struct GrafData {
  ModuleData* drawer = nullptr;  // draws the item ('GfDw'), or null
};

// The class ('@Grf'), once built; null before.
extern ClassData* gGrafClass;
GrafData* GrafDataOf(ModuleData* graf);

// ---- Selectors -----------------------------------------------------------------------------
// 'Setu'(owner, drawer) -> the superclass's answer.
// 'IUpd'(graf, rgn): when shown, 'IVlR'(rgn), then 'GfDw'(item, TGraf* prepared for the item,
//   const TRect* the item's rectangle) to the drawer.
// 'IAdB'(TRect*, keep): keep nonzero takes 2 pixels off the right and the bottom, else the
//   rectangle is emptied.
