// The keyed store '@alm': typed records (DLs) with sorted keyed items, kept as one
// element space in one chunk of a chunk file. Record layout: almo/STOREFORMAT.md.
#pragma once

#include <cstdint>
#include <vector>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gAlmoClass;  // '@alm', a subclass of '@vhd'

// Result codes of the store.
constexpr int kAlmoNoMemory = -625;      // no new space could be made
constexpr int kAlmoWrongVersion = -801;  // the root's version is not the one wanted
constexpr int kAlmoDamaged = -802;       // damaged store or record, failed check
constexpr int kAlmoTooDeep = -803;       // records nest deeper than kAlmoMaxDepth
constexpr int kAlmoBadValue = -804;      // an item of a kind that cannot be walked
constexpr int kAlmoBadRefnum = -805;     // an item refnum of no known kind
constexpr int kAlmoWrongKind = -807;     // the key holds another kind of item
constexpr int kAlmoNoKey = -808;         // no such key, entry or module
constexpr int kAlmoBusy = -809;          // busy, or a controller conflict
constexpr int kAlmoInstalled = -810;     // installed twice
constexpr int kAlmoNotInstalled = -811;  // no space, or not installed
constexpr int kAlmoShortStream = -1;     // an export stream shorter than its header

constexpr int kAlmoMaxDepth = 500;     // deepest nesting the marker follows
constexpr int kAlmoCollectEvery = 100; // counted changes between periodic collections

// Record layout.
constexpr uint32_t kDLHeaderSize = 20;
constexpr uint32_t kDLItemSize = 12;
constexpr uint32_t kRootDataSize = 8;
constexpr uint32_t kRootMinSize = 40;  // the root with its 'mods' item
constexpr int32_t kRootRefnum = 1;

// Record flags.
constexpr uint16_t kDLShared = 0x0001;
constexpr uint16_t kDLInvisible = 0x0002;
constexpr uint16_t kDLKept = 0x0004;

// Item kinds: the value's upper 24 bits when the refnum is above 0.
constexpr int32_t kKindMask = int32_t(0xFFFFFF00);
constexpr int32_t kKindBlock = 0x100;
constexpr int32_t kKindThread = 0x200;
constexpr int32_t kKindAttribute = 0x400;
constexpr int32_t kKindKeyList = 0x700;
constexpr int32_t kKindWeakList = 0x800;
constexpr int32_t kKindWeakRef = 0xB00;
// Refnums of the items that name no element (refnum 0 or less).
constexpr int32_t kRefImmediate = -0x7F00;
constexpr int32_t kRefChunk = -0x7E00;
constexpr uint32_t kChunkValueType = "TVhd"_fc;  // chunk type of chunk values
constexpr int32_t kChunkValueHint = 1000;        // first id tried for a chunk value

// Export stream header: a footing persist header with this tag and both versions.
constexpr uint32_t kExportTag = "TEx."_fc;
constexpr int16_t kExportVersion = 256;
constexpr uint32_t kExportHeaderSize = kPersistHeaderSize;

// The store's instance data.
struct AlmoData {
  TMemory* space;        // the handle's memory as last installed or made
  ModuleData* file;      // the '@vst' the store lives in; null before install
  ModuleData* pool;      // keys the store's broadcast pool; null before install
  int checkDepth;        // while above 0 every record touched is checked
  int changeCount;       // counted changes towards the periodic collection
  int damage;            // 0, or the first damage found
  TDict* modules;        // module sig -> controller
  TDict* liveChunks;     // during a collection: chunk id -> 1
  TDict* scratch;        // during duplication, comparison and reference removal
  std::vector<int32_t>* keepList;  // kept records, in the order kept
};

// The store's data of an '@alm' object.
inline AlmoData* AlmoDataOf(ModuleData* store) { return SliceOf<AlmoData>(store, gAlmoClass); }

// A comparison of two refnums for 'TSLS': below 0, 0 or above 0.
using AlmoCompareFn = int (*)(void* context, int32_t a, int32_t b);
