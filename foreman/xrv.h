// '@XRV': the immediate retrieve. The user interface hands it, in an ExrvIBlock, one
// or more opened storage sets, each with a catalog tree whose files to take back are
// marked (node flag 2), and one destination volume. For each set with a marked file,
// in the order of the tree dictionary, one pass of the restore executor '@RTX'
// writes them onto the destination, with its own log section ('RPBg' ... 'TdMg') and
// timing ('ExTm'); with more than one set the end logs the totals. A set with no
// marked file is skipped without a line. It has no script type: only 'ExIV' starts it.
//
// Restore modes (the block's first word):
//  2  into a new folder named after the set under the destination; with the script
//     option 'MinF' only the folders that lead to a marked file (layout 3);
//  3  as 2, every file flat in that folder;
//  1  update: onto the destination's own folders, nothing deleted;
//  0  replace: as 1, its folders written into as fresh ones (writer mode 4), never
//     cleared first; after the last set, only when every pass ended clean, each file
//     and emptied folder of the destination that no retrieved tree names is deleted
//     (as the restore does: ExecCleanDestination). A run that did not end clean
//     deletes nothing and logs 'NDel'. Mode 0 scans the whole destination; the other
//     modes refresh only its root (scan flag 0x10).
//
// Instance selectors (on top of '@EXC'):
//  'Setu' (store, script, const ExrvIBlock*): 0 or '@EXC''s code; on success the
//    block's dictionaries and client belong to the execution.
//  'PDsP' disposes of every tree left, closes its set ('PInC' key) and any set of the
//    set dictionary without a tree, the destination tree and volume, and releases the
//    client the block handed ('nRel', 'PInC'); 'Dspo' also frees both dictionaries.
//  'ExBg' 0 or the first failure (also kept by 'ExFa'); 'ExEn' closing lines.
//  'ExGS' (ExecStatus*) item refnum = the current set, destination refnum = the volume.
// Class selector: 'ExIV' (store, script, const ExrvIBlock*) starts it in an
//  "Immediate execution thread" ('ExIm'); the block is read before it returns.
//
// Failures ('EnEf' class, text of group 16600, result): destination not opened (none
// here; -1201 cancels; the code); client not reserved (4, 'NuNR'); locked volume (3,
// 'VLck', -1103); destination rescan (its errors counted as class 3; the code, -1201
// cancels); a tree whose set the block did not hand (9, 'NArc', kErrNotFound); the
// executor's own code (later sets are not run); the clean-up of mode 0 (3, 'DelF' /
// 'ADel' / 'DlTm', as the restore).
#pragma once

#include <cstdint>

#include "foreman/exec.h"

extern ClassData* gRetrieveExecClass;  // '@XRV'

constexpr uint32_t kRetrieveExecSig = "@XRV"_fc;
constexpr int32_t kXrvLocked = -1103;

// The '@XRV' slice, built at 'Setu'; the execution's own thread alone uses it.
struct XrvData {
  int32_t mode = 0;
  TDict* trees = nullptr;  // owned: set refnum -> its catalog tree (owned), files marked 2
  TDict* sets = nullptr;   // owned: set refnum -> the opened set (closed by refnum)
  int32_t setRef = 0;      // the set of the current pass
  int32_t volumeRef = 0;
  int32_t nextIndex = 0;  // of the tree dictionary
  int32_t setCount = 0;
  TDate setStart;  // of the current pass; default when none is open
  TTicker setTicker{kRetrieveExecSig};
  ModuleData* set = nullptr;
  ModuleData* volume = nullptr;  // opened ('PInO') when volumeOpened
  int32_t volumeOpened = 0;
  ModuleData* destinationTree = nullptr;  // owned: the volume's live tree
  TString volumeName;
  int32_t clientRef = 0;              // the client the block handed, or 0
  ModuleData* clientConnection = nullptr;  // its reserved connection, or null
};
inline XrvData* XrvDataOf(ModuleData* e) { return SliceOf<XrvData>(e, gRetrieveExecClass); }
