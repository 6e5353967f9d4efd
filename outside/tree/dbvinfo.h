// The information record of a volume, filled by the volume providers for the
// browsers and pickers.
#pragma once

#include <cstdint>

#include "footing/footing.h"

struct DbvInfo {
  uint32_t flags = 0;        // volume flags; 0x10: volumeName names the holding volume
  uint32_t stationKind = 0;  // 2 local station, 4 a client's volume
  uint32_t volumeKey = 0;
  TDate created;             // first date
  TDate modified;            // second date
  TDate holderCreated;       // third date: creation of the volume holding a subvolume
  uint32_t dateFlags = 0;    // 256: the dates were kept in universal time (NTFS)
  int32_t bias = 0;          // minutes from local time to UTC when read, daylight saving included
  int32_t standardBias = 0;  // minutes, standard time
  uint64_t freeBytes = 0;
  uint64_t totalBytes = 0;
  uint32_t allocUnit = 0;
  uint32_t reserved = 0;
  uint32_t kind = 0;         // volume kind code
  TString name;
  TString volumeName;
};
