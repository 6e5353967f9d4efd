// '@VTP': the generic answers of a PC volume from the information its subclass
// gives for 'VGIn', paths and legal names, the engine stage classes and the
// privilege checks.
#include "windisk/pcvtop.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <new>

#include <string>

#include "almo/almodb.h"
#include "hostio/errmap.h"
#include "hostio/fsnode.h"
#include "hostio/privileges.h"
#include "mover/blocks.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "windisk/pcstage.h"
#include "windisk/statefile.h"
#include "windisk/textformat.h"
#include "windows/winfiles.h"

ClassData* gPcVTopClass = nullptr;

using hostio::PcFsVolInfo;
using hostio::TPCFileLoc;
using hostio::TPCFolderLoc;
using hostio::TPCString;

namespace {

// 'VAcA' asks once per program run, whichever volume asks.
std::atomic<bool> gAccessAsked{false};


// The volume information from the subclass: 0 or its error.
int Info(ModuleData* self, PcFsVolInfo* info) { return int(self->send("VGIn"_fc, info)); }

intptr_t vtopSetup(ModuleData* self) {
  new (VTopOf(self)) PcVTopData();
  SliceState(self, gPcVTopClass) = kSliceSetUp;
  return gPcVTopClass->pass("Setu"_fc);
}

void DisposeObject(ModuleData** obj) {
  if (*obj) (*obj)->send("Dspo"_fc);
  *obj = nullptr;
}

intptr_t vtopPreDispose(ModuleData* self) {
  PcVTopData* d = VTopOf(self);
  for (ModuleData** o : {&d->stateFile, &d->regFile, &d->regController, &d->database, &d->dbController})
    DisposeObject(o);
  return gPcVTopClass->pass("PDsP"_fc);
}

intptr_t vtopDispose(ModuleData* self) {
  if (SliceState(self, gPcVTopClass) == kSliceSetUp) {
    VTopOf(self)->~PcVTopData();
    SliceState(self, gPcVTopClass) |= kSliceTornDown;
  }
  return gPcVTopClass->pass("Dspo"_fc);
}

intptr_t vtopSetupDone(ModuleData* self, const PcFsVolInfo* info) {
  PcVTopData* d = VTopOf(self);
  d->nt = int32_t(info->m_nt);
  d->maxNameLength = int32_t(info->m_maxNameLength);
  d->volFlags = info->m_volFlags;
  return 0;
}

// The 64-bit field of the volume information, 0 when 'VGIn' fails.
template <uint64_t PcFsVolInfo::*Field>
intptr_t vtopGetBytes(ModuleData* self, int64_t* out) {
  PcFsVolInfo info;
  *out = Info(self, &info) ? 0 : int64_t(info.*Field);
  return 0;
}

// A file time of the volume information as a date, the default date when 'VGIn'
// fails. Our dates are universal moments: the volume's zone is not kept with them.
template <uint64_t PcFsVolInfo::*Field>
intptr_t vtopGetDate(ModuleData* self, TDate* out) {
  out->Reset();
  PcFsVolInfo info;
  if (!Info(self, &info)) *out = TDate::FromFileTime(info.*Field);
  return 0;
}

intptr_t vtopGetUniqID(ModuleData* self, int64_t* out) {
  PcFsVolInfo info;
  *out = Info(self, &info) ? 0 : int64_t(info.m_serial);
  return 0;
}

intptr_t vtopGetName(ModuleData* self, TString* out) {
  out->Clear();
  PcFsVolInfo info;
  if (!Info(self, &info)) *out = Text(info.m_name);
  return 0;
}

intptr_t vtopGetPathName(ModuleData*, const TPCFolderLoc* folder, TPCString* out, intptr_t flag) {
  return folder->GetPath(out, int(flag));
}

intptr_t vtopGetRootPathName(ModuleData* self, TPCString* out) {
  PcFsVolInfo info;
  if (int r = Info(self, &info)) return r;
  return info.m_rootFolder.GetPath(out);
}

intptr_t vtopMakePathName(ModuleData* self, const TPCFolderLoc* folder, const TPCString* name, TPCString* out) {
  PcVTopData* d = VTopOf(self);
  if (!folder->Identical(d->cachedFolder) || !d->cachedFolder.IsValid()) {
    TPCString path;
    intptr_t r = self->send("VGPN"_fc, folder, &path, 0);
    if (r < 0) return r;
    d->cachedFolder = *folder;
    d->cachedPath = path;
  }
  if (out) {
    TPCFileLoc loc;
    TPCFolderLoc parent;
    parent.SetPath(&d->cachedPath);
    loc.Set(&parent, name);
    *out = loc.Path();
  }
  return 0;
}

intptr_t vtopFixBadName(ModuleData* self, TPCString* name, intptr_t flag) {
  PcVTopData* d = VTopOf(self);
  return name->FixBadName(int(flag), d->nt, d->maxNameLength);
}

intptr_t vtopAddSuffix(ModuleData* self, TPCFileLoc* loc, const TPCString* name, intptr_t ch, intptr_t number) {
  return loc->AddSuffix(name, char16_t(ch), int(number), VTopOf(self)->maxNameLength);
}

template <uint32_t Sig>
intptr_t vtopStageClass(ModuleData*) {
  return ToWord(SpineLookup(Sig));
}

intptr_t vtopFSSupport(ModuleData* self) { return (VTopOf(self)->volFlags & kVolFlagNtfs) ? 1 : 2; }

// The privilege flag a kind needs, 0 for none.
uint32_t NeededPrivilege(intptr_t kind) {
  switch (kind) {
    case 0:
    case 2: return kVolFlagBackupPriv;
    case 1:
    case 3: return kVolFlagRestorePriv;
    default: return 0;
  }
}

// 1 when the NTFS volume lacks the kind's privilege, 0 when it does not, or the
// 'VGIn' error.
int MissingPrivilege(ModuleData* self, intptr_t kind, PcFsVolInfo* info) {
  if (!(VTopOf(self)->volFlags & kVolFlagNtfs)) return 0;
  if (int r = Info(self, info)) return r;
  const uint32_t need = NeededPrivilege(kind);
  return need && !(info->m_volFlags & need) ? 1 : 0;
}

intptr_t vtopAccessLog(ModuleData* self, const TString* argument, intptr_t kind, ModuleData* execution) {
  PcFsVolInfo info;
  if (MissingPrivilege(self, kind, &info) != 1) return 0;
  TString user = Text(info.m_username);
  TString arg = argument ? *argument : TString();
  TString text = FormatText(kPcVTopTextGroup, "AcFL"_fc, {ToWord(&user), ToWord(&arg)});
  if (execution) execution->send("EnLf"_fc, 3, &text);
  return 1;
}

intptr_t vtopAccessAlert(ModuleData* self, const TString* argument, intptr_t kind) {
  PcFsVolInfo info;
  int missing = MissingPrivilege(self, kind, &info);
  if (missing != 1) return missing;
  if (gAccessAsked.exchange(true)) return 0;
  TString text;
  if (argument) {
    TString user = Text(info.m_username);
    text = FormatText(kPcVTopTextGroup, "AcFA"_fc, {ToWord(&user), ToWord(argument)});
  } else {
    text = LoadKString(kPcVTopTextGroup, "AFGA"_fc);
  }
  int choice = 0;
  const intptr_t words[kMsgWords] = {ToWord(&choice), 0, ToWord(&text)};
  return Queryf(kQueryChoice, words);
}

intptr_t vtopSnapshotCompat(ModuleData*, uint32_t sig) {
  return sig == "@tf3"_fc || sig == "@tft"_fc || sig == "@tnt"_fc ? 1 : 0;
}

// ---- System state ----

constexpr unsigned kLogVols5 = 0x605;
constexpr int kNoMemory = -625;
constexpr int kStateMissing = kErrNotFound;  // 'SFiO' of a file that is not there
constexpr uint32_t kStateParts = 0xF;        // registry, COM+, Active Directory, Certificate Services

// The options an operation type reads: the system-state bits and the security switch.
struct StateOptionKeys {
  uint32_t state;
  uint32_t security;
};
bool OptionKeys(intptr_t type, StateOptionKeys* out) {
  switch (type) {
    case 1: *out = {"NT10"_fc, "NT1 "_fc}; return true;
    case 2: *out = {"NT14"_fc, "NT5 "_fc}; return true;
    case 3: *out = {"NT12"_fc, "NT3 "_fc}; return true;
    default: return false;
  }
}

bool HasFlags(const PcFsVolInfo& info, uint32_t flags) { return (info.m_volFlags & flags) == flags; }

// The volume's root is the parent of its Windows folder.
bool IsSystemVolume(const PcFsVolInfo& info) {
  TPCFolderLoc parent;
  return info.m_sysFolder.IsValid() && info.m_sysFolder.GetParent(&parent) == 0 && parent == info.m_rootFolder;
}

// "KestSec.dat" in the folder, as the volume names it and as the file layer does.
int StateFileLoc(const TPCFolderLoc* folder, TPCFileLoc* pc, TFileLoc* out) {
  if (!folder || !folder->IsValid()) return kErrBadArgument;
  const TPCString name(kStateFileName);
  if (int r = pc->Set(folder, &name)) return r;
  std::string path;
  DWORD err = 0;
  if (!WinPathToLinux(pc->Path().Data(), &path, &err)) return hostio::MapWindowsError(int(err));
  *out = TFileLoc(TString::FromUtf8(path));
  return 0;
}

// A set-up security state file kept in the slice (so that 'PDsP' can end it): 0 or -625.
int MakeStateFile(PcVTopData* d) {
  ClassData* cls = SpineLookup(kStateFileSig);
  d->stateFile = cls ? FromWord<ModuleData*>(cls->send("New "_fc)) : nullptr;
  if (!d->stateFile) return kNoMemory;
  if (d->stateFile->send("Setu"_fc) != 0) {
    DisposeObject(&d->stateFile);
    return kNoMemory;
  }
  return 0;
}

// Saves the security of the target tree's items into the folder's "KestSec.dat",
// adding to a file already there; a failed save leaves no file. 0 or the failure.
int SaveSecurity(ModuleData* self, const TPCFolderLoc* folder, ModuleData* target, int secondVolume) {
  PcVTopData* d = VTopOf(self);
  if (d->stateFile) {
    d->stateFile->send("SFiS"_fc, 1);
    DisposeObject(&d->stateFile);
  }
  TPCFileLoc pc;
  TFileLoc loc;
  if (int r = StateFileLoc(folder, &pc, &loc)) return r;
  if (int r = MakeStateFile(d)) return r;
  int r = int(d->stateFile->send("SFiO"_fc, &loc));
  if (r == kStateMissing) r = int(d->stateFile->send("SFiC"_fc, &loc));
  if (r == 0) {
    r = int(d->stateFile->send("SFBa"_fc, self, target, secondVolume));
    // A file not written whole is as lost as one that failed.
    const int saved = int(d->stateFile->send("SFiS"_fc, 1));
    if (r == 0) r = saved;
  }
  DisposeObject(&d->stateFile);
  if (r != 0) pc.Delete(1);
  return r;
}

// The snapshot's 'PTIn' record into the set's catalog: 0 or the failure.
int WriteStateInfo(ModuleData* set, int32_t snapshot, const PcVolStateInfo& state) {
  const intptr_t meta = set->send("KTGM"_fc, snapshot, 1);
  if (meta < 0) return int(meta);
  if (meta == 0) return kErrNotFound;
  auto* catalog = FromWord<ModuleData*>(set->send("RGTy"_fc));
  if (!catalog) return kErrNotFound;
  uint8_t bytes[kVolStateSize];
  state.Export(bytes);
  return int(catalog->send("TSBW"_fc, int32_t(meta), kVolStateKey, bytes, kVolStateSize));
}

// The snapshot's 'PTIn' record: true when there is one that reads.
bool ReadStateInfo(ModuleData* set, int32_t snapshot, PcVolStateInfo* state) {
  if (!set || !snapshot) return false;
  const intptr_t meta = set->send("KTGM"_fc, snapshot, 0);
  auto* catalog = meta > 0 ? FromWord<ModuleData*>(set->send("RGTy"_fc)) : nullptr;
  uint8_t bytes[kVolStateSize] = {};
  if (!catalog || catalog->send("TSBR"_fc, int32_t(meta), kVolStateKey, bytes, kVolStateSize) != 0) return false;
  return state->Import(bytes, kVolStateSize) == 0;
}

// The volume's information and the options of type, which is a duplicate (2) or
// other: 0, the 'VGIn' error, or kErrBadArgument for another type.
int StateStart(ModuleData* self, intptr_t type, intptr_t other, PcFsVolInfo* info, StateOptionKeys* keys) {
  if (int r = Info(self, info)) return r;
  if (type != other && type != 2) {
    DEBUG_FAIL();
    return kErrBadArgument;
  }
  OptionKeys(type, keys);
  return 0;
}

intptr_t vtopBuildStateFiles(ModuleData* self, ModuleData* set, int32_t snapshot, ModuleData*,
                             const TPCFolderLoc* folder, intptr_t type, ModuleData* target, ModuleData* second,
                             intptr_t) {
  PcFsVolInfo info;
  StateOptionKeys keys;
  if (int r = StateStart(self, type, 1, &info, &keys)) return r;
  auto* execution = FromWord<ModuleData*>(Lookup("DExc"_fc));
  PcVolStateInfo state;
  state.systemVolume = IsSystemVolume(info) ? 1 : 0;
  if (state.systemVolume) {
    // The registry and the databases are not saved by this build: their options are
    // read and the offered databases recorded, and nothing is attempted.
    const int32_t parts = PcStageOption(execution, keys.state) & int32_t(kStateParts);
    int32_t offered = 0;
    self->send("vDbf"_fc, &offered);
    state.dbOffered = uint32_t(offered);
    if (parts) DebugLogf(kLogVols5, "vtopBuildStateFiles: registry and databases not saved (options %d)", parts);
  }
  int result = 0;
  if (info.m_nt) {
    bool security = true;
    if (type == 2 && second && self->send("VFSy"_fc) != second->send("VFSy"_fc)) security = false;
    if (int r = Info(self, &info)) return r;
    // Reading a folder's own security needs no privilege here: without the backup
    // privilege the pass keeps what the user can read (the access warning was given).
    if (security && target && PcStageOption(execution, keys.security) == 0 && HasFlags(info, kVolFlagNtfs)) {
      state.securityTried = 1;
      result = SaveSecurity(self, folder, target, second ? 1 : 0);
    }
  }
  if (set && snapshot) {
    state.nt = info.m_nt;
    state.ntServer = info.m_ntServer;
    state.osMajor = info.m_osMajor;
    state.osMinor = info.m_osMinor;
    state.volFlags = info.m_volFlags;
    const int r = WriteStateInfo(set, snapshot, state);
    if (r) DebugLogf(kLogVols5, "vtopBuildStateFiles: can't write the state record, %E", intptr_t(r));
    if (result == 0) result = r;
  }
  return result;
}

intptr_t vtopRestoreState(ModuleData* self, ModuleData* set, int32_t snapshot, ModuleData* execution,
                          const TPCFolderLoc* folder, intptr_t type, const StateData* block, intptr_t) {
  PcFsVolInfo info;
  StateOptionKeys keys;
  if (int r = StateStart(self, type, 3, &info, &keys)) return r;
  PcVolStateInfo state;
  const bool recorded = ReadStateInfo(set, snapshot, &state);
  // The registry and the databases are not restored by this build.
  if (const int32_t parts = PcStageOption(execution, keys.state) & int32_t(kStateParts))
    DebugLogf(kLogVols5, "vtopRestoreState: registry and databases not restored (options %d)", parts);

  hostio::TProcessToken token;
  token.EnablePrivileges(hostio::kTokenBoth);
  if (!info.m_nt || !block || !block->sourceTree) return 0;
  ModuleData* volume = block->destination ? block->destination : self;
  PcFsVolInfo target;
  if (int r = int(volume->send("VGIn"_fc, &target))) return r;
  // Without the restore privilege the volume sets what the user may (modes, ACLs and
  // attributes of their own entries) and logs each part it cannot.
  if (PcStageOption(execution, keys.security) != 0 || !HasFlags(target, kVolFlagNtfs)) return 0;
  PcVTopData* d = VTopOf(self);
  DisposeObject(&d->stateFile);
  TPCFileLoc pc;
  TFileLoc loc;
  if (int r = StateFileLoc(folder, &pc, &loc)) return r;
  if (int r = MakeStateFile(d)) return r;
  int r = int(d->stateFile->send("SFiO"_fc, &loc));
  if (r == 0) r = int(d->stateFile->send("SFRe"_fc, block));
  DisposeObject(&d->stateFile);
  // A snapshot whose backup kept no security has no file, nor has one a build
  // before the state record made: nothing is lost.
  if (r == kStateMissing && (!recorded || !state.securityTried)) return 0;
  return r;
}

intptr_t vtopCheckRestoreState(ModuleData* self, ModuleData* execution, intptr_t type) {
  StateOptionKeys keys;
  if (!OptionKeys(type, &keys)) return 0;
  if (PcStageOption(execution, keys.state) & int32_t(kStateParts)) return 1;
  PcFsVolInfo info;
  if (Info(self, &info) || !info.m_nt) return 0;
  return PcStageOption(execution, keys.security) == 0 && (info.m_volFlags & kVolFlagNtfs) ? 1 : 0;
}

intptr_t vtopNewInstance(ClassData* cls) { return cls->send("NwHF"_fc, 0); }

void PcVTopClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<vtopSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<vtopPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<vtopDispose>);
  ModDefine(cls, "vSpD"_fc, Hnd<vtopSetupDone>);
  ModDefine(cls, "Gfre"_fc, Hnd<vtopGetBytes<&PcFsVolInfo::m_freeBytes>>);
  ModDefine(cls, "Gusd"_fc, Hnd<vtopGetBytes<&PcFsVolInfo::m_usedBytes>>);
  ModDefine(cls, "Gcrt"_fc, Hnd<vtopGetDate<&PcFsVolInfo::m_created>>);
  ModDefine(cls, "VGud"_fc, Hnd<vtopGetUniqID>);
  ModDefine(cls, "Gbkd"_fc, Hnd<vtopGetDate<&PcFsVolInfo::m_thirdDate>>);
  ModDefine(cls, "Gmfd"_fc, Hnd<vtopGetDate<&PcFsVolInfo::m_modified>>);
  ModDefine(cls, "Gnam"_fc, Hnd<vtopGetName>);
  ModDefine(cls, "VGPN"_fc, Hnd<vtopGetPathName>);
  ModDefine(cls, "Vgrp"_fc, Hnd<vtopGetRootPathName>);
  ModDefine(cls, "VMkP"_fc, Hnd<vtopMakePathName>);
  ModDefine(cls, "VFBN"_fc, Hnd<vtopFixBadName>);
  ModDefine(cls, "VASu"_fc, Hnd<vtopAddSuffix>);
  ModDefine(cls, "VEnC"_fc, Hnd<vtopStageClass<kPcSourceStageSig>>);
  ModDefine(cls, "VEqC"_fc, Hnd<vtopStageClass<kPcCompareStageSig>>);
  ModDefine(cls, "VFiC"_fc, Hnd<vtopStageClass<kPcRestoreStageSig>>);
  ModDefine(cls, "VFSy"_fc, Hnd<vtopFSSupport>);
  ModDefine(cls, "VAcL"_fc, Hnd<vtopAccessLog>);
  ModDefine(cls, "VAcA"_fc, Hnd<vtopAccessAlert>);
  ModDefine(cls, "VSnC"_fc, Hnd<vtopSnapshotCompat>);
  ModDefine(cls, "VBSF"_fc, Hnd<vtopBuildStateFiles>);
  ModDefine(cls, "VRSt"_fc, Hnd<vtopRestoreState>);
  ModDefine(cls, "VCRS"_fc, Hnd<vtopCheckRestoreState>);
  ModDefineClass(cls, "New "_fc, Hnd<vtopNewInstance>);
}

void PcVTopBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kPcVTopSig, 0, sizeof(PcVTopData), PcVTopClassBuild, &gPcVTopClass);
}

ModuleData* gPcVTopBoot = MakeBoot("@Ins"_fc, PcVTopBootProc);

}  // namespace

void PcVolStateInfo::Export(uint8_t out[kVolStateSize]) const {
  std::memset(out, 0, kVolStateSize);
  _initpersist(out, kVolStateTag, 256, 256);
  const uint32_t words[] = {nt,      ntServer,      osMajor,       osMinor,      dbOffered,
                            dbSaved, registryTried, securityTried, systemVolume, volFlags};
  for (size_t i = 0; i < std::size(words); ++i) PutLE32(out + 8 + 4 * i, words[i]);
}

int PcVolStateInfo::Import(const uint8_t* in, int size) {
  if (size < kVolStateSize) return kErrStoreShort;
  if (int r = _checkpersist(in, kVolStateTag, 256, 256)) return r;
  uint32_t* words[] = {&nt,      &ntServer,      &osMajor,       &osMinor,      &dbOffered,
                       &dbSaved, &registryTried, &securityTried, &systemVolume, &volFlags};
  for (size_t i = 0; i < std::size(words); ++i) *words[i] = GetLE32(in + 8 + 4 * i);
  return 0;
}
