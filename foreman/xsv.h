// '@XSV': the verify and recatalog execution. It reads a whole storage set back
// through the scan executor '@SCX'. A verify checks every member's archive data and
// gathers the catalogued files that could not be read into a result tree, which goes
// to the user interface's browser; a recatalog rebuilds the set's catalog from its
// members, with a state folder of its own in which snapshot files met on the media
// are written. The storage-set tracker starts it through the pool 'PAtr' after it has
// opened the set; it runs as an immediate execution on its own thread.
//
// Class selectors (on top of '@EXC'):
//  'ExVy' (owner store, const ExsvIBlock*) starts a verify: 'ExIm' (class, owner, 0,
//    block); 'ExRg' the same for a recatalog (mode 1). The block is read before the
//    call returns; the set in it is the execution's from then on.
//  'AtSc' (recatalog flag, owner store, set refnum, opened set, intptr_t* slot) on the
//    pool 'PAtr': 'ExRg' when the flag is set, else 'ExVy'; the answer (0 once the
//    run is started) goes into *slot and is the result.
// Instance selectors:
//  'Setu' (owner store, mode, const ExsvIBlock*) 0 or the base's code; the execution
//    is named with 'RCat' or 'Very' and takes over the block's set and its refnum.
//  'PDsP' closes the set's item ('PInC'), disposes of a result tree still held.
//  'ExBg' 0, or the first failure: the state folder's ('ExCF'), its volume's open,
//    the scan's ('ExFa'); kErrBadArgument without a set. Files a verify could not
//    read: error 7 'VyBF' (count), the tree handed on with 'ExBO' (0, tree, title
//    'XEWN' with the set's name, the set's plain name).
//  'ExEn' closing lines; the state folder deleted. 'ExGS' item refnum = the set.
// The set's mark of a bad backup (provider flag 0x400) is cleared only when a
// recatalog's scan ends with 0; after a failed one the set keeps the mark it had.
#pragma once

#include <cstdint>

#include "foreman/exec.h"
#include "hostio/folderloc.h"

extern ClassData* gExsvClass;  // '@XSV'

constexpr uint32_t kExsvSig = "@XSV"_fc;
constexpr int32_t kExsvVerify = 0;
constexpr int32_t kExsvRecatalog = 1;

// The '@XSV' slice, built at 'Setu'; the execution's own thread alone uses it.
struct ExsvData {
  ModuleData* set = nullptr;         // handed over by the tracker, closed at 'PDsP'
  ModuleData* resultTree = nullptr;  // a verify's '@gtr', until the browser takes it
  int32_t mode = kExsvVerify;
  int32_t setRef = 0;
  TString setName;    // display name
  TString plainName;  // as the provider names it plainly
  // A recatalog's state folder.
  hostio::TPCFolderLoc stateFolder;
  int32_t stateVolumeRef = 0;
  ModuleData* stateVolume = nullptr;
  int32_t stateVolumeOpened = 0;
};
inline ExsvData* ExsvDataOf(ModuleData* e) { return SliceOf<ExsvData>(e, gExsvClass); }
