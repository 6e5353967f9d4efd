// '@XRE': the restore execution, run for a 'REST' script. It restores the files of
// one snapshot of a storage set onto one volume: it opens the set and the volume,
// reserves the client that holds the volume, turns the snapshot's selected files
// into a tree of the volume's kind, fills an EngineRetrieveBlock and hands it to
// the restore executor '@RTX'.
//
// Restore modes (the first word of the script's destination record):
//  2  into a new folder named after the storage set under the destination;
//  3  as 2, every file flat in that folder (same-name files get numbered);
//  1  update: onto the destination's own folders; the volume's writer replaces a
//     file that differs; nothing is deleted;
//  0  replace: as 1, and after the run, only when it ended clean (no failure, no
//     error counted, not stopped), every file and emptied folder of the destination
//     that the restored files lack is deleted (each logged 'DlFi'), never the
//     volume's system folders ('TPfS') or the scanned folder itself. A run that did
//     not end clean deletes nothing and logs 'NDel'. Its folders are written into as
//     fresh ones (writer mode 4), never cleared first.
// Modes 0 and 1 scan the destination (also for a restore without a run value that
// brings no destination tree) and match the restore tree against it (ExecMatchTrees).
// A snapshot refnum of 0 in the script's snapshot entry names the latest snapshot
// of the set (of the entry's volume name when it has one).
// A selected file of the snapshot that no session of the set holds, or whose data
// lies on a member marked missing, is not restored: named in the run log (class 1,
// 'NoHd', its path), counted among the files left, and the run ends with errors.
//
// After the files, when the volume takes the snapshot's kind ('VSnC') and has state
// to put back ('VCRS' 3), the snapshot's state session is restored into a state
// folder of this run ('ExCF') and the volume puts the state back from there
// ('VRSt'); a failure is reported (class 9, 'NSnp', the code) and leaves the result
// alone. The pass's objects are released by 'ExEn' (and 'PDsP').
// At 'ExEn' of a script's run outside test mode, the folder the restore made (its
// path as the destination tree has it) goes to the host's pool 'EnHk' as 'ExMF'
// (script, const TString* path), before the run's end ('ExDn').
//
// Instance selectors (on top of '@EXC'):
//  'Setu' (store, script, run) 0; 'PDsP' releases trees, volume and set; 'Dspo'.
//  'ExBg' 0 or the first failure (also kept by 'ExFa'); 'ExEn' closing lines.
//  'ExGS' (ExecStatus*) item refnum = the set, destination refnum = the volume.
// Class selector: 'XEFd' (script type, ClassData** out) writes '@XRE' for 'REST'.
//
// Failures ('EnEf' class, text of group 16600, result): no snapshot entry (10,
// 'NoSA', -2004); no destination (10, 'NoDV', -2007); no restore tree (a run with
// no run value that brought none: 10, 'NoRT', kXreNoTree); no snapshot in the set
// (9, 'NoSn' with the set's plain name and the entry's volume name, or 'NoSs' with
// the set's plain name when the entry names none; kXreNoSnapshot); set or volume
// not opened (9 'NArc' / 3 'NVol', the code; -1201 cancels); client not
// reserved (4, 'NuNR'); device preflight (5, its text); locked volume (3, 'VLck',
// -1103); snapshot tree (9, 'ASMg'); selector (10, 'BadS'); catalog match (10,
// 'MchE'); conversion (3, 'SCtC'); the executor's own code; the clean-up of mode 0
// (3, 'DelF' with the delete's code; 3, 'ADel' and kExecNotAllDeleted when files the
// volume refused stay; 3, 'DlTm' and its code for a folder whose times could not be kept).
#pragma once

#include <cstdint>

#include "foreman/exec.h"
#include "hostio/folderloc.h"

extern ClassData* gRestoreExecClass;  // '@XRE'

constexpr uint32_t kRestoreExecSig = "@XRE"_fc;
constexpr int32_t kXreNoSource = -2004;
constexpr int32_t kXreNoDestination = -2007;
constexpr int32_t kXreLocked = -1103;
constexpr int32_t kXreNoTree = -2013;
constexpr int32_t kXreNoSnapshot = -2014;

// Restore modes.
constexpr int32_t kXreModeReplace = 0;
constexpr int32_t kXreModeUpdate = 1;
constexpr int32_t kXreModeNewFolder = 2;
constexpr int32_t kXreModeFlat = 3;

// The '@XRE' slice, built at 'Setu'; the execution's own thread alone uses it.
struct XreData {
  int32_t mode = 0;
  int32_t snapshot = 0;  // ArcState refnum
  ModuleData* set = nullptr;
  ModuleData* volume = nullptr;
  ModuleData* snapshotTree = nullptr;  // borrowed from the set ('KTRq'), detached
  ModuleData* restoreTree = nullptr;   // owned
  ModuleData* destinationTree = nullptr;  // owned: the volume's live tree
  uint32_t snapshotKind = 0;  // the snapshot tree's class sig
  int32_t setRef = 0;
  int32_t volumeRef = 0;
  TString setName;
  TString volumeName;
  int32_t setOpened = 0;     // 1 once 'PInO' gave the set
  int32_t volumeOpened = 0;  // 1 once 'PInO' gave the volume
  int32_t notHeld = 0;       // selected files of the snapshot the set holds no data of
  uint64_t notHeldKb = 0;    // and their size
  TString madeFolder;        // the folder the restore made, from the file writer
  // The system-state pass.
  hostio::TPCFolderLoc stateFolder;    // made by 'ExCF', deleted at the end
  int32_t stateVolumeRef = 0;
  ModuleData* stateVolume = nullptr;   // opened ('PInO') when stateVolumeOpened
  int32_t stateVolumeOpened = 0;
  ModuleData* stateTree = nullptr;     // owned: the state folder's live tree
  ModuleData* sessionTree = nullptr;   // borrowed from the set ('RSRq')
  TDate sessionDate;                   // of the state session
};
inline XreData* XreDataOf(ModuleData* e) { return SliceOf<XreData>(e, gRestoreExecClass); }
