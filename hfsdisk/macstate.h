// '@MST' MacState (parent '@SPF', mover/snapfile.h): the Mac volume state file
// "KstPriv.Dat". One value 'Priv' of the snapshot file's root module holds an
// element space with the volume's boot blocks and the access privileges of its
// folders with the names of their owners and groups (MACSTATE.md). A MacState lives
// for one build or one restore on the thread of its execution: no lock.
//  'Setu' / 'Dspo' make and free the slice, then pass.
//  'MSBa' (volume, snapshot tree, int32_t* boots saved, int32_t* privileges saved)
//         collects the state from the volume: 0 or the first error (reported 'EnEr').
//  'MSRe' (const MacStateRestore*) checks the stored value and writes the state back:
//         0 or the first error (reported 'WrEr'); a damaged value answers -802.
//  'VGtA' (const VMacAccessInfo*) / 'VGtP' (const VMacPrivInfo*) the volume's answers.
//  'SFiS' (flag) stores the value under 'Priv', then passes: 0 or the code ('SaEr').
// Reports go to the running execution (Lookup 'DExc'): 'EnEf'(3, text, code) and
// 'ExSt'(code); progress texts with 'EnPb'. Texts of group 16815.
#pragma once

#include <cstddef>
#include <cstdint>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

extern ClassData* gMacStateClass;  // '@MST'

constexpr uint32_t kMacStateSig = "@MST"_fc;
constexpr char16_t kMacStateFileName[] = u"KstPriv.Dat";
constexpr int kMacStateTexts = 16815;
constexpr uint32_t kMacStateKey = "Priv"_fc;

// Elements of the value (MACSTATE.md). Numbers little-endian.
constexpr uint32_t kMacStateHeaderTag = "mst."_fc;
constexpr int16_t kMacStateVersion = 256;
constexpr uint32_t kMacStateHeaderSize = 56;
constexpr uint32_t kMacStatePairSize = 8;
constexpr uint32_t kMacStateAccessSize = 32;
constexpr uint32_t kMacStateEntrySize = 20;
constexpr uint32_t kMacStateTableFirst = 204;
constexpr uint32_t kMacStateTableSlack = 200;
constexpr uint32_t kMacStateNameHead = 26;
constexpr uint32_t kMacStateBootSize = 1088;
constexpr uint32_t kMacStateSpaceStart = 65536;
// The catalog's record of a build ('MTIn').
constexpr uint32_t kMacStateInfoTag = "MTS."_fc;
constexpr uint32_t kMacStateInfoKey = "MTIn"_fc;
constexpr uint32_t kMacStateInfoSize = 56;

constexpr int kMacStateFull = -612;    // the element space is full
constexpr int kMacStateNoRoom = -625;  // an element cannot be had otherwise
constexpr uint16_t kMacBootSignature = 19276;  // "LK"

// What a restore writes back, and where.
struct MacStateRestore {
  ModuleData* destination = nullptr;      // the destination volume
  ModuleData* sourceTree = nullptr;       // the snapshot's tree
  ModuleData* destinationTree = nullptr;
  const TDict* dictionary = nullptr;      // source node -> destination node (parents searched)
  int32_t bootBlocks = 0;                 // 1: write the boot blocks back
};

// The checked layout of a stored value.
struct MacStateLayout {
  int32_t keyList = 0, table = 0, boot = 0;  // element numbers, 0 none
  uint32_t entries = 0;                      // the table's count
};
// Checks every element number, count and name length of a stored value before use:
// 0 with the layout, or -802 (kAlmoDamaged) naming nothing it cannot reach.
int MacStateCheck(TMemory* value, MacStateLayout* out);

// The name of an id the client gave none for: the id in decimal, else for id 0 the
// text 'AnyU' (type 0) or 'Root' (types 3 and 4), else empty.
TString MacStateDefaultName(uint32_t id, uint32_t type);

// Makes a MacState set up: it or null.
ModuleData* MacStateNew();
