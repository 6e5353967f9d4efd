// The picture item: an icon or a bitmap of the host's resources, with a second picture for
// displays of 256 colours or fewer. User-interface thread only; nothing here is locked.
#pragma once

#include <cstdint>

#include "facade/items.h"

// The Pict slice. Of each picture (main, alternate) at most one of bitmap and icon is set.
// User-interface thread only.
struct PictData {
  TBitmap* bitmap = nullptr;  // owned
  TBitmap* altBitmap = nullptr;
  TIcon* icon = nullptr;  // owned
  TIcon* altIcon = nullptr;
  int32_t stretch = 0;
  int32_t centre = 0;
};

// The class ('@cpt'), once built; null before.
extern ClassData* gPictClass;
PictData* PictDataOf(ModuleData* pict);

// ---- Selectors -----------------------------------------------------------------------------
// 'PStP'(bitmap id, icon id, stretch, centre): sets the main picture (an icon id wins over a
//   bitmap id; both 0 keep the picture) and redraws. Answers 0, or the load's error when the
//   resource could not be had (that picture is then empty).
// 'PStA'(bitmap id, icon id): the same for the alternate picture; stretch and centre stay.
// 'IUpd'(graf, rgn): the alternate picture on a graf of 256 colours or fewer, else the main:
//   an icon at the item's left-top; a bitmap stretched over the item, or at full size at its
//   left-top or centred, the rest of the item erased.
// 'IAdB'(TRect*): takes 2 pixels off the right and the bottom.
