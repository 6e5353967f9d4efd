// '@PTV' PCTreeCvt, the converter between PC catalog trees, a '@roo' on pool 'TRCN'.
//  Class-level 'Txco' (source sig, destination sig, ClassData** answer, int32_t* bid):
//   for two sigs among '@tft', '@tf3', '@tnt' and a bid of 0 or less, bid 1 and this class.
//  'Setu' (source tree, destination tree): keeps both and their sigs; the destination's sig.
//  'TCon': the destination takes the source's node space; unless both are FAT trees, its
//   times (even last-write seconds and access cut to the day on FAT, the GMT shift when
//   one side is NTFS) and names (made legal, clashes numbered name-1, name-2; on FAT
//   also names equal up to case) follow.
//   0, or the first failure's code (kErrBadArgument without two PC trees).
//  'Dspo'.
#pragma once

#include "spine/objects.h"

extern ClassData* gPcTreeCvtClass;  // '@PTV'
