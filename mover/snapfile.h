// The snapshot file '@SPF' (parent '@roo'): a volume's snapshot tree and the state
// of its snapshot, kept in a keyed store inside a chunk file (SNAPFILE.md). The
// volumes' state-file classes derive from it and add keys of their own to the same
// root module, so SnapFileData is part of its contract.
//
// Answered (make with 'New ' on the class, then 'Setu'):
//  'SFiC'(const TFileLoc*): creates the file with a fresh store and its root module;
//    0 or the failure code (reported, class 3 'CtIN', and the execution stopped; a
//    file made before the store failed is deleted).
//  'SFiO'(const TFileLoc*): opens it; 0, -1101 when missing (not reported), -801 for
//    a store of another version, -802 for a damaged one, or another failure code
//    (reported with 'CtIN', execution stopped).
//  'SFiS'(stop flag): writes the file's changes to disk; 0, also when there is no
//    file or the create or open failed (nothing written); else the code, reported
//    with 'CSSF', the execution stopped only with a nonzero flag.
//  'STrW'(tree): the tree stores itself under 'SStT', its class sig under 'STSi';
//    0 or the tree's code (reported with 'CSST', execution stopped).
//  'STrR'(ModuleData** out): a new tree of the stored class, read back; 0 with *out
//    null when no tree of a known class is stored; else the read's code (reported
//    with 'CLST', execution stopped; *out keeps the tree for the caller to dispose).
//  'SFSI'(const SnapState*): writes 'SISi', 'SLnm' and 'SVnm'; always 0. A failure
//    of the store is reported (class 3 'CSSI'), the execution goes on.
//  'SFGI'(ArcState*, uint32_t* out sig): fills the state's volume kind, both dates
//    and both names (a name not stored stays as it was) and the tree class sig; 0,
//    -808 when 'SISi' is missing, -696 when short, or the persist header's code.
//    Nothing is reported.
//  'SFSM'(storage set, snapshot refnum): copies the snapshot's metadata module of
//    the set's catalog into 'SMtD'; 0 when it has none, or the export's or
//    write's code. Nothing is reported.
//  'SFLM'(storage set, snapshot refnum): imports 'SMtD' into the snapshot's
//    metadata module, making it; 0 when the file has none, else the code.
//  'PDsP': disposes the store, then the chunk file (the file on disk stays).
// Reports go to the running execution (Lookup 'DExc'): 'EnEf'(3, text of group
// 16700, code), then 'ExSt'(code) where said.
#pragma once

#include <cstddef>
#include <cstdint>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

struct SnapState;

extern ClassData* gSnapFileClass;  // '@SPF'

constexpr uint32_t kSnapFileSig = "@SPF"_fc;

// The stored layout (SNAPFILE.md).
constexpr uint32_t kSnapStoreChunk = "SSaT"_fc;
constexpr int32_t kSnapStoreId = 100;
constexpr int16_t kSnapStoreVersion = 1;
constexpr uint32_t kSnapRootModule = "SRoo"_fc;
constexpr uint32_t kSnapKeyState = "SISi"_fc;
constexpr uint32_t kSnapKeyOwner = "SLnm"_fc;
constexpr uint32_t kSnapKeyVolume = "SVnm"_fc;
constexpr uint32_t kSnapKeyTreeClass = "STSi"_fc;
constexpr uint32_t kSnapKeyTree = "SStT"_fc;
constexpr uint32_t kSnapKeyMetadata = "SMtD"_fc;

// The state block under 'SISi'.
constexpr size_t kSnapStateSpecSize = 80;
constexpr uint32_t kSnapStateTag = "SSt."_fc;
constexpr int16_t kSnapStateVersion = 256;

// The error class of the file's reports.
constexpr int kSnapFileErrorClass = 3;

// The instance data, in this order; all zero after 'New '. It belongs to the thread
// of the execution that made the object and is never shared: no lock.
struct SnapFileData {
  ModuleData* store;  // the '@alm' holding the content; null while none
  ModuleData* file;   // the '@vst' on the file; null while none or after a failed create or open
  int32_t root;       // the module 'SRoo' of the store
  int error;          // the code of the last failed create or open, else 0
};

SnapFileData* SnapFileDataOf(ModuleData* self);

// Builds the 80-byte state block of state into out (zero-filled first).
void SnapStateSpecWrite(const SnapState& state, uint8_t out[kSnapStateSpecSize]);
