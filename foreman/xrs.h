// '@XRS': the snapshot retrieve execution. It brings the snapshot of one session of
// a storage set back into the set's catalog from the media: the session's state
// session is restored through the restore executor '@RTX' into a state folder of
// this run ('ExCF'), the snapshot file KestSnp.dat found there is opened, and its
// snapshot (flag 0x2, snapshot date = the session's, session date = the state
// session's) is added to the catalog with its metadata, and the catalog saved.
// Runs as an immediate execution on a thread of its own ('ExIm').
//
// Instance selectors (on top of '@EXC'):
//  'Setu' (store, const ExrsIBlock*) 0 or the base's code; 'PDsP' closes the set's
//  instance ('PInC'); 'Dspo'.
//  'ExBg' 0, the failure's code, or -1 when the session has no state session (the
//  result is then -2247); every failure is alerted ('SnpF', or 'NoSS' for no state
//  session or nothing retrieved), logged ('LNSS' with the code) and kept by 'ExFa'.
//  'ExEn' closing line, releases the trees, the snapshot file, the state folder.
//  'ExGS' (ExecStatus*) item refnum = the set.
// Class selectors:
//  'ExSr' (main store, const ExrsIBlock*) starts the run ('ExIm'): 0.
//  'AtRt' (main store, set refnum, set, const TDate* session, const TString*
//  description, intptr_t* slot) the tracker's request (pool 'PAtr'): the slot takes
//  'ExSr''s answer; a request another member already took is left alone.
#pragma once

#include <cstdint>

#include "foreman/exec.h"
#include "hostio/folderloc.h"

extern ClassData* gSnapRetrieveExecClass;  // '@XRS'

constexpr uint32_t kSnapRetrieveExecSig = "@XRS"_fc;

// The request that arrives with 'AtRt'.
struct ExrsIBlock {
  int32_t setRef = 0;
  ModuleData* set = nullptr;  // the opened storage set; the execution closes it
  TDate sessionDate;          // the volume's session whose snapshot is wanted
  TString description;        // the set's text for the session
};

// The '@XRS' slice, built at 'Setu'; the execution's own thread alone uses it.
struct ExrsData {
  ModuleData* set = nullptr;
  int32_t setRef = 0;
  TString setName;
  TString description;
  hostio::TPCFolderLoc stateFolder;  // made by 'ExCF', deleted at the end
  int32_t stateVolumeRef = 0;        // its subvolume; 0 none
  TDate sessionDate;
  TDate stateDate;                       // the state session's ('RSGS')
  ModuleData* stateSessionTree = nullptr;  // borrowed from the set ('RSRq')
  ModuleData* stateVolume = nullptr;       // opened ('PInO') while not null
  ModuleData* stateFolderTree = nullptr;   // owned: the state folder volume's live tree
  ModuleData* snapFile = nullptr;          // the SnapFile while open
  ModuleData* snapTree = nullptr;          // owned: read from the snapshot file
};
inline ExrsData* ExrsDataOf(ModuleData* e) { return SliceOf<ExrsData>(e, gSnapRetrieveExecClass); }
