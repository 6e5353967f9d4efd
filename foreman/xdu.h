// '@XDU': the duplicate execution, run for a 'DUPE' script. It copies the selected
// files of one source volume onto one destination volume with the duplicate
// executor '@DUX', compares the copy with '@CMX' when verifying (always when
// moving), copies the system state when the destination takes it, and at the end
// tells the clients involved how the run went.
//
// Duplicate modes (the first word of the script's destination record):
//  1  update: files the destination lacks or holds different are written, nothing
//     on the destination is deleted;
//  0  replace: the same copy (writer mode 4, the destination folder kept), then,
//     only after a clean run (result 0, no error counted, not stopped), the
//     destination's files and folders the source lacks are deleted
//     (ExecCleanDestination). A run that is not clean deletes nothing and logs so.
// Any other mode ends the run with -1, unreported.
//
// Moving (option 'Move'): the compare pass runs even with verify off (logged once,
// 'DMvV'); after a clean run only the source files the compare found equal are
// deleted, read-only ones too; the folders it empties go too unless 'MvDF' is set;
// the scanned root never (ExecMoveDelete). A stopped run, or one whose copy failed,
// deletes nothing.
//
// A scheduled run outside test mode tells the user's event handler and the source
// volume ('VScT') that the source starts ('StSo', arguments "ppvtf": script, source,
// source, source, 0; a refusal, -1063, ends the run with 'SoSk') and ends ('EnSo',
// "ppvtc": script, source, source, the end event). Option 'Logo' asks the users of a
// shared source to disconnect first ('VSdD', 'VSdW'; a cancel ends the run with
// -1201). At the end each client computer involved is told the result ('OpMg' through
// its connection's 'nLog') and, unless option 'Shut' is set, shut down ('nSht') when
// its next run is further off than the program's look-ahead ('LAhd', 12 hours).
//
// Instance selectors (on top of '@EXC'):
//  'Setu' (store, script, run) 0; 'PDsP' releases trees and volumes; 'Dspo'.
//  'Edli' (interaction mode, refnum, ModuleData** volume, int32_t* client, role key)
//   opens a volume: 0 or the code (-1201 cancels; reported 3 'NVol').
//  'Edgt' (interaction mode) scans the two volumes and prepares the trees: 0 or the code.
//  'ExBg' 0 or the first failure (also kept by 'ExFa'); 'ExEn' closing lines.
//  'ExGS' (ExecStatus*) item = source, login = its client, destination and its client.
//  'ExCM' (TString* out or null, int32_t* out or null) the run's one-line summary
//   ('DuMT'): 0, or the failure of reading the script's volumes.
//  'ExTe' (interaction mode, TString*, flags) the script test: 0, the first failure,
//   or -1201 when a volume did not open without a report.
// Class selector: 'XEFd' (script type, ClassData** out) writes '@XDU' for 'DUPE'.
//
// Failures ('EnEf' class, text of group 16600, result): no source (10 'NoSV',
// -2006); no destination (10 'NoDV', -2007); both on one client (3 'NOlp', -2008);
// one inside the other, or the same folder (3 'VOlp', -2009); locked destination
// (3 'VLck', -1103); start-source event refused (11 'SoSk', -1063); selector (10
// 'BadS'); conversion (3 'DCtC'); matching (10 'DMch'); the deletes after the run
// (3 'DelF', 'ADel', 'DlTm'); the executors report their own.
#pragma once

#include <cstdint>

#include "foreman/exec.h"
#include "hostio/folderloc.h"

extern ClassData* gDuplicateExecClass;  // '@XDU'

constexpr uint32_t kDuplicateExecSig = "@XDU"_fc;
constexpr int32_t kXduNoSource = -2006;
constexpr int32_t kXduNoDestination = -2007;
constexpr int32_t kXduSameClient = -2008;
constexpr int32_t kXduOverlap = -2009;
constexpr int32_t kXduLocked = -1103;
constexpr int32_t kXduBadMode = -1;

constexpr int32_t kXduModeReplace = 0;
constexpr int32_t kXduModeUpdate = 1;

// The '@XDU' slice, built at 'Setu'; the execution's own thread alone uses it.
struct XduData {
  int32_t mode = 0;
  ModuleData* source = nullptr;       // opened ('Edli') when sourceOpened
  ModuleData* destination = nullptr;  // opened when destinationOpened
  ModuleData* sourceTree = nullptr;   // owned: the source's live tree, selection marked
  ModuleData* copyTree = nullptr;     // owned: the selection in the destination's kind
  ModuleData* destinationTree = nullptr;  // owned: the destination's live tree
  ModuleData* keptTree = nullptr;     // owned until 'ExBO' takes it at the end
  uint64_t kbTotal = 0;               // by the copy and compare passes
  int32_t verify = 0;
  int32_t sourceRef = 0;
  int32_t destinationRef = 0;
  int32_t sourceClient = 0;
  int32_t destinationClient = 0;
  TString sourceName;
  TString destinationName;
  int32_t stateVolumeRef = 0;
  hostio::TPCFolderLoc stateFolder;
  ModuleData* stateVolume = nullptr;
  int32_t sourceEventSent = 0;
  int32_t sourceOpened = 0;
  int32_t destinationOpened = 0;
  int32_t stateVolumeOpened = 0;
};
inline XduData* XduDataOf(ModuleData* e) { return SliceOf<XduData>(e, gDuplicateExecClass); }

// The words the two volumes' security answers ('VFSy': 1 keeps security data, 2 does
// not, 4 a kind of its own) give the request: the fetch mode (-3 when either answers
// 2, else -2 when either answers 4, else 1) and compare word C (1 when they differ).
struct XduSecurity {
  int32_t fetchMode;
  uint32_t compareC;
};
XduSecurity XduSecurityWords(intptr_t sourceAnswer, intptr_t destinationAnswer);
// The fetch mode once the volumes' access has been checked ('VAcL' nonzero on either:
// lacking): 1 becomes 0, the others stay.
int32_t XduFetchAfterAccess(int32_t fetchMode, bool lacking);
