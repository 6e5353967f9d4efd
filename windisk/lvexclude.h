// The live trees' built-in exclusions ('TExc'): after a scan, the files and folders
// that must not be browsed or backed up as ordinary files leave the tree. Two
// sources: the host's node list 17520 (NODELIST.md; its entries below) and the
// folders of the system databases the volume names ('vDbL').
//
// An entry of list 17520: kind 0, or 'RegF' (only files named like the COM+
// registration files); parent kind: a special-folder code ('RRem' the program's
// remote folder, 'Rpct' the application folder of a local volume, others the tree's
// 'TTFd'), 0 none; flags as below; name: the folder's or file's name, empty for any
// folder (compared case included).
#pragma once

#include <cstdint>

#include "spine/objects.h"

// The host's exclusion list.
constexpr int32_t kLiveExcludeList = 17520;

// Flags of an exclusion entry.
constexpr uint32_t kExclFileName = 0x2;      // files of this name in any folder (or in the special folder)
constexpr uint32_t kExclFolder = 0x4;        // the matching folder and everything below it
constexpr uint32_t kExclFiles = 0x8;         // the file children of the matching folder
constexpr uint32_t kExclChildren = 0x10;     // all children of the matching folder
constexpr uint32_t kExclNotNT = 0x100;       // only volumes of a host without Windows NT
constexpr uint32_t kExclNT = 0x200;          // only volumes of a Windows NT host
constexpr uint32_t kExclKeepGoing = 0x400;   // go on matching further folders after a match
// Our own: a folder entry with a special-folder code matches that special folder
// itself rather than the folders in it (the application folder has no name of its own).
constexpr uint32_t kExclSpecialItself = 0x800;

// Node mark of an excluded node.
constexpr uint32_t kLiveExcluded = 0x1;
// Node mark of the volume's system folder.
constexpr uint32_t kLiveSystemFolder = 0x20;

// What an exclusion run needs of its live tree; the run fills in the two nodes.
struct LiveExclusion {
  ModuleData* tree = nullptr;    // the live tree
  ModuleData* volume = nullptr;  // its open volume (or null): 'VGRF', 'vDbL'
  bool local = false;            // a local volume: the application folder counts
  bool nt = false;               // the volume's machine runs Windows NT
  int32_t remoteNode = 0;        // the program's remote folder in the tree, 0 when none
  int32_t appNode = 0;           // the application folder in the tree, 0 when none
};

// Applies the exclusions to x's tree: marks, then removes the marked nodes, and
// writes "Excluded %d files, %uK" to the debug log (area 6, level 6). Nothing
// happens without a root or without the host's list. 0.
int LiveTreeExclude(LiveExclusion* x);
// 1 when folder is the special folder of code ('RRem', 'Rpct', else the tree's
// 'TTFd'), else 0.
int LiveTestFolder(const LiveExclusion& x, int32_t folder, uint32_t code);
