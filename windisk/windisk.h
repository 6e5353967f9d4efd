// Records shared by the PC volume classes: the PC information records that carry a
// node's three file times beside the tree library's file and folder information.
#pragma once

#include <cstdint>

#include "tree/tree.h"

// A node's PC data: Windows file times (100 ns since 1601), 0 when the volume gives
// none; local times in FAT and FAT32 trees, universal times in NTFS trees.
struct PcNodeTimes {
  uint64_t creation = 0;
  uint64_t lastWrite = 0;
  uint64_t lastAccess = 0;
  bool operator==(const PcNodeTimes&) const = default;
};

// The tree library's file information followed by the PC data. The first word
// (kind) is 1 application, 2 library, 3 text, 0 other.
struct VFatFileInfo : TreeFileInfo {
  PcNodeTimes times;
  // Clears the PC data and the base record: 0.
  int Reset() {
    *this = VFatFileInfo{};
    return 0;
  }
};
// The tree library's folder information followed by the PC data.
struct VFatDirInfo : TreeDirInfo {
  PcNodeTimes times;
  int Reset() {
    *this = VFatDirInfo{};
    return 0;
  }
};
