// The converters between Mac and PC catalog trees, '@roo' classes on pool 'TRCN'
// (the tree library's 'FStc' finds them):
//  '@M2P' Mac2PCTreeCvt: an HFS tree ('@ths') into a FAT, FAT32 or NTFS tree.
//  '@P2M' PC2MacTreeCvt: a PC tree, or an HFS tree, into an HFS tree.
// Both:
//  Class-level 'Txco' (source sig, destination sig, ClassData** answer, int32_t* bid):
//   for a pair the class converts and a bid below 1, bid 1 and this class. 0.
//  'Setu' (source tree, destination tree): keeps both and their sigs ('Tgcs'); 0.
//  'TCon': the destination (a new, empty tree) takes the source's node space, then each
//   node's platform part, dates and name for its platform, names kept unique in their
//   folders (name-1, name-2 before the extension). Dates between local and universal
//   time (an NTFS side) move by the offset the local time zone has at each date.
//   0, or the first failure's code (kErrBadArgument without two such trees).
//  'Dspo'.
#pragma once

#include <cstdint>

#include "spine/objects.h"

extern ClassData* gMac2PcTreeCvtClass;  // '@M2P'
extern ClassData* gPc2MacTreeCvtClass;  // '@P2M'

namespace mactreecvt {
// A local FILETIME (100 ns since 1601 on the local calendar) as universal time, and
// back, by the local time zone's offset at that time; 0 stays 0.
uint64_t LocalToUniversal(uint64_t local);
uint64_t UniversalToLocal(uint64_t universal);
}  // namespace mactreecvt
