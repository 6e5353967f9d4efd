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
#include "windisk/pcvolrec.h"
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
constexpr uint32_t kVolKindNetwork = 6;     // a volume record's kind
constexpr uint32_t kStateParts = 0xF;        // registry, COM+, Active Directory, Certificate Services

// The databases in the order they are saved: option bit and 'vDbf' kind.
struct DbPart {
  int32_t option;
  uint32_t kind;
};
constexpr DbPart kDbParts[] = {{kStateComPlus, kDbKindComPlus},
                               {kStateDirectory, kDbKindDirectory},
                               {kStateCertificates, kDbKindCertificates}};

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

// A new object of the class, set up without arguments: it or 0.
ModuleData* NewSetUp(uint32_t sig) {
  ClassData* cls = SpineLookup(sig);
  auto* obj = cls ? FromWord<ModuleData*>(cls->send("New "_fc)) : nullptr;
  if (obj && obj->send("Setu"_fc) != 0) DisposeObject(&obj);
  return obj;
}

// "KestReg.dat" in the folder, as the volume names it and as the file layer does.
int RegistryFileLoc(const TPCFolderLoc* folder, TPCFileLoc* pc, TFileLoc* out) {
  if (!folder || !folder->IsValid()) return kErrBadArgument;
  const TPCString name(kRegFileName);
  if (int r = pc->Set(folder, &name)) return r;
  std::string path;
  DWORD err = 0;
  if (!WinPathToLinux(pc->Path().Data(), &path, &err)) return hostio::MapWindowsError(int(err));
  *out = TFileLoc(TString::FromUtf8(path));
  return 0;
}

// The registry item and the volume's controller for it, kept in the slice: 0, or
// -625 without the item, kErrNotSupported when the volume makes no controller.
int MakeRegistryPair(ModuleData* self, intptr_t argument) {
  PcVTopData* d = VTopOf(self);
  DisposeObject(&d->regFile);
  DisposeObject(&d->regController);
  d->regFile = NewSetUp(kRegFileSig);
  if (!d->regFile) return kNoMemory;
  d->regController = FromWord<ModuleData*>(self->send("vRCo"_fc, argument));
  if (!d->regController) {
    DisposeObject(&d->regFile);
    return kErrNotSupported;
  }
  return 0;
}

// The database item and the volume's controller of the kind, kept in the slice.
int MakeDatabasePair(ModuleData* self, intptr_t argument, int32_t kind) {
  PcVTopData* d = VTopOf(self);
  DisposeObject(&d->database);
  DisposeObject(&d->dbController);
  d->database = NewSetUp(kWin2DbSig);
  if (!d->database) return kNoMemory;
  d->dbController = FromWord<ModuleData*>(self->send("vACo"_fc, argument, kind));
  if (!d->dbController) {
    DisposeObject(&d->database);
    return kErrNotSupported;
  }
  return 0;
}

void DisposePairs(PcVTopData* d) {
  for (ModuleData** o : {&d->regFile, &d->regController, &d->database, &d->dbController}) DisposeObject(o);
}

// Saves the machine's database of the kind into the folder: 0 or the failure.
int SaveDatabase(ModuleData* self, int32_t kind, const TPCFolderLoc* folder, intptr_t argument) {
  if (int r = MakeDatabasePair(self, argument, kind)) return r;
  PcVTopData* d = VTopOf(self);
  const int r = int(d->database->send("WdBa"_fc, kind, d->dbController, folder));
  DisposePairs(d);
  return r;
}

// Saves the machine's registry into the folder's "KestReg.dat"; a failed save
// leaves no file. 0 or the failure.
int SaveRegistry(ModuleData* self, const TPCFolderLoc* folder, intptr_t argument) {
  TPCFileLoc pc;
  TFileLoc loc;
  if (int r = RegistryFileLoc(folder, &pc, &loc)) return r;
  int r = MakeRegistryPair(self, argument);
  if (r == 0) {
    PcVTopData* d = VTopOf(self);
    r = int(d->regFile->send("RFBa"_fc, d->regController, &loc));
    DisposePairs(d);
  }
  if (r != 0) pc.Delete(1);
  return r;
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

// One 'PVTr' entry of the volume list: 0 or the failure.
int RecordVolume(ModuleData* catalog, int32_t meta, const DbvData& rec) {
  TPCString root;
  rec.folder.GetPath(&root);
  char16_t letter = root.Length() > 0 ? root.Data()[0] : u'A';
  if (letter >= u'a' && letter <= u'z') letter = char16_t(letter - u'a' + u'A');
  PcVolListEntry entry;
  entry.drive = letter >= u'A' && letter <= u'Z' ? uint32_t(letter - u'A') : 0;
  entry.flags = rec.flags;
  entry.totalBytes = rec.totalBytes;
  uint8_t bytes[kVolEntrySize];
  entry.Export(bytes);
  const intptr_t e = catalog->send("TSDN"_fc, kVolListType, 0, meta);
  if (e <= 0) return e < 0 ? int(e) : kNoMemory;
  if (const intptr_t r = catalog->send("TSSs"_fc, int32_t(e), kVolNameKey, &rec.name)) return int(r);
  if (const intptr_t r = catalog->send("TSBW"_fc, int32_t(e), kVolInfoKey, bytes, kVolEntrySize)) return int(r);
  catalog->send("TSLA"_fc, meta, kVolListKey, int32_t(e));
  return 0;
}

// The machine's volumes, network volumes left out, as the volume list of the
// metadata entry: 0 or the failure of finding them.
int RecordVolumes(ModuleData* self, ModuleData* store, ModuleData* catalog, int32_t meta, intptr_t argument) {
  const int32_t refnum = int32_t(self->send("vGRf"_fc));
  auto* pro = store && refnum > 0 ? FromWord<ModuleData*>(store->send("TSGM"_fc, "PRO1"_fc)) : nullptr;
  if (!pro) return kErrNotFound;
  const int32_t top = int32_t(pro->send("PoMP"_fc, refnum, 512, 512));
  if (top <= 0) return kErrNotFound;
  const uint32_t attrs = uint32_t(pro->send("PGAb"_fc, top));
  RNList children, volumes;
  pro->send("PoEL"_fc, top, &children, 256, 256, 0);
  ModuleData* lister = nullptr;
  if (attrs & 0x200) TransBlock(ToWord(pro), "VpGL"_fc, top, &lister);
  const int r = lister ? int(lister->send("VGtL"_fc, top, &volumes, 4, argument))
                       : int(pro->send("PoMg"_fc, "VGtL"_fc, top, &volumes, 4, argument));
  if (r) return r;
  for (int32_t i = 0; i < volumes.Count(); ++i) {
    DbvData rec;
    if (pro->send("PoMg"_fc, "VpFc"_fc, volumes.Enum(i), &rec) != 0 || rec.kind == kVolKindNetwork) continue;
    if (const int w = RecordVolume(catalog, meta, rec))
      DebugLogf(kLogVols5, "vtopBuildStateFiles: can't list a volume, %E", intptr_t(w));
  }
  children.Remove(&volumes);
  if (auto* controller = FromWord<ModuleData*>(pro->send("PoCo"_fc, refnum))) controller->send("VpRC"_fc, &volumes);
  return 0;
}

// The machine's volumes and product id under the snapshot's metadata entry ('PVLi',
// 'PVWC'); a failure is logged and leaves the snapshot as it is.
void RecordMachine(ModuleData* self, ModuleData* set, int32_t snapshot, ModuleData* store, intptr_t argument) {
  const intptr_t meta = set->send("KTGM"_fc, snapshot, 1);
  auto* catalog = meta > 0 ? FromWord<ModuleData*>(set->send("RGTy"_fc)) : nullptr;
  if (!catalog) return;
  if (const int r = RecordVolumes(self, store, catalog, int32_t(meta), argument))
    DebugLogf(kLogVols5, "vtopBuildStateFiles: can't list the machine's volumes, %E", intptr_t(r));
  TString code;
  if (self->send("vGWC"_fc, &code) != 0) code.Clear();
  if (const intptr_t r = catalog->send("TSSs"_fc, int32_t(meta), kWinCodeKey, &code))
    DebugLogf(kLogVols5, "vtopBuildStateFiles: can't write the product id, %E", r);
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

intptr_t vtopBuildStateFiles(ModuleData* self, ModuleData* set, int32_t snapshot, ModuleData* store,
                             const TPCFolderLoc* folder, intptr_t type, ModuleData* target, ModuleData* second,
                             intptr_t argument) {
  PcFsVolInfo info;
  StateOptionKeys keys;
  if (int r = StateStart(self, type, 1, &info, &keys)) return r;
  auto* execution = FromWord<ModuleData*>(Lookup("DExc"_fc));
  PcVolStateInfo state;
  state.systemVolume = IsSystemVolume(info) ? 1 : 0;
  // Every part runs; the answer is the first failure.
  int result = 0;
  auto keep = [&result](int r) {
    if (result == 0) result = r;
  };
  if (state.systemVolume) {
    const int32_t parts = PcStageOption(execution, keys.state) & int32_t(kStateParts);
    int32_t offered = 0;
    self->send("vDbf"_fc, &offered);
    state.dbOffered = uint32_t(offered);
    for (const DbPart& p : kDbParts) {
      if (!(parts & p.option) || !(offered & int32_t(p.kind))) continue;
      const int r = SaveDatabase(self, int32_t(p.kind), folder, argument);
      if (r == 0) state.dbSaved |= p.kind;
      else DebugLogf(kLogVols5, "vtopBuildStateFiles: database %d not saved, %E", int(p.kind), intptr_t(r));
      keep(r);
    }
    if (parts & kStateRegistry) {
      state.registryTried = 1;
      const int r = SaveRegistry(self, folder, argument);
      if (r) DebugLogf(kLogVols5, "vtopBuildStateFiles: registry not saved, %E", intptr_t(r));
      keep(r);
    }
  }
  if (info.m_nt) {
    bool security = true;
    if (type == 2 && second && self->send("VFSy"_fc) != second->send("VFSy"_fc)) security = false;
    if (int r = Info(self, &info)) return r;
    // Reading a folder's own security needs no privilege here: without the backup
    // privilege the pass keeps what the user can read (the access warning was given).
    if (security && target && PcStageOption(execution, keys.security) == 0 && HasFlags(info, kVolFlagNtfs)) {
      state.securityTried = 1;
      keep(SaveSecurity(self, folder, target, second ? 1 : 0));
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
    keep(r);
    if (state.systemVolume && r == 0) RecordMachine(self, set, snapshot, store, argument);
  }
  return result;
}

// Where the restored state files put back what lies on the volume: the folder the
// restore wrote the tree's root to, else the volume's root.
TPCFolderLoc HomeFolder(const PcFsVolInfo& info, const StateData* block) {
  if (block && block->sourceTree && block->destinationTree && block->dictionary) {
    const intptr_t root = block->sourceTree->send("Troo"_fc);
    intptr_t there = 0;
    for (const TDict* dict = block->dictionary; root && dict; dict = dict->GetParent()) {
      if (!dict->LookupOwn(root, &there)) continue;
      TString path;
      if (there > 0 && block->destinationTree->send("Tmph"_fc, int32_t(there), &path, 2) >= 0) {
        const TPCString pcPath = PcText(path);
        TPCFolderLoc home;
        if (home.SetPath(&pcPath) == 0) return home;
      }
      break;
    }
  }
  return info.m_rootFolder;
}

// Restores the registry from the folder's "KestReg.dat": 0 or the failure.
int RestoreRegistry(ModuleData* self, intptr_t type, const TPCFolderLoc* folder, const TPCFolderLoc* home,
                    intptr_t argument, int32_t* restart) {
  TPCFileLoc pc;
  TFileLoc loc;
  if (int r = RegistryFileLoc(folder, &pc, &loc)) return r;
  if (int r = MakeRegistryPair(self, argument)) return r;
  PcVTopData* d = VTopOf(self);
  const int r = int(d->regFile->send("RFRe"_fc, type, d->regController, &loc, home, restart));
  DisposePairs(d);
  return r;
}

// Restores the database of the kind from the folder: 0 or the failure.
int RestoreDatabase(ModuleData* self, int32_t kind, intptr_t type, const TPCFolderLoc* folder,
                    const TPCFolderLoc* home, intptr_t argument, int32_t* restart, int32_t noRecord) {
  if (int r = MakeDatabasePair(self, argument, kind)) return r;
  PcVTopData* d = VTopOf(self);
  const int r =
      int(d->database->send("WdRe"_fc, kind, type, d->dbController, folder, home, restart, noRecord));
  DisposePairs(d);
  return r;
}

intptr_t vtopRestoreState(ModuleData* self, ModuleData* set, int32_t snapshot, ModuleData* execution,
                          const TPCFolderLoc* folder, intptr_t type, const StateData* block, intptr_t argument) {
  PcFsVolInfo info;
  StateOptionKeys keys;
  if (int r = StateStart(self, type, 3, &info, &keys)) return r;
  const TPCFolderLoc home = HomeFolder(info, block);
  PcVolStateInfo state;
  const bool recorded = ReadStateInfo(set, snapshot, &state);
  const int32_t parts = PcStageOption(execution, keys.state) & int32_t(kStateParts);
  const uint32_t major = state.osMajor;
  const bool system = state.systemVolume != 0;
  int32_t restart = 0;
  int result = 0;
  if ((parts & kStateRegistry) && (major == 0 || system)) {
    // The registry's failure is reported by its item and does not enter the answer.
    if (const int r = RestoreRegistry(self, type, folder, &home, argument, &restart))
      DebugLogf(kLogVols5, "vtopRestoreState: registry not restored, %E", intptr_t(r));
  }
  for (const DbPart& p : kDbParts) {
    if (!(parts & p.option)) continue;
    bool wanted = major == 0 || (major > 4 && system);
    if (p.kind != kDbKindComPlus && major != 0) wanted = wanted && (state.dbOffered & p.kind);
    if (!wanted) continue;
    // Every database is tried; the first failure is answered.
    const int r = RestoreDatabase(self, int32_t(p.kind), type, folder, &home, argument, &restart, recorded ? 0 : 1);
    if (!result) result = r;
  }
  if (restart && execution) {
    for (uint32_t key : {"NRbt"_fc, "NRb1"_fc}) {
      TString text = LoadKString(kPcVTopTextGroup, key);
      execution->send("EnEf"_fc, 0, &text);
    }
  }

  hostio::TProcessToken token;
  token.EnablePrivileges(hostio::kTokenBoth);
  if (!info.m_nt || !block || !block->sourceTree) return result;
  ModuleData* volume = block->destination ? block->destination : self;
  PcFsVolInfo target;
  if (int r = int(volume->send("VGIn"_fc, &target))) return r;
  // Without the restore privilege the volume sets what the user may (modes, ACLs and
  // attributes of their own entries) and logs each part it cannot.
  if (PcStageOption(execution, keys.security) != 0 || !HasFlags(target, kVolFlagNtfs)) return result;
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
  if (r == kStateMissing && (!recorded || !state.securityTried)) return result;
  return r ? r : result;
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

void PcVolListEntry::Export(uint8_t out[kVolEntrySize]) const {
  std::memset(out, 0, kVolEntrySize);
  _initpersist(out, kVolEntryTag, 256, 256);
  PutLE32(out + 8, drive);
  PutLE32(out + 12, flags);
  PutLE32(out + 16, uint32_t(totalBytes));
  PutLE32(out + 20, uint32_t(totalBytes >> 32));
}

int PcVolStateInfo::Import(const uint8_t* in, int size) {
  if (size < kVolStateSize) return kErrStoreShort;
  if (int r = _checkpersist(in, kVolStateTag, 256, 256)) return r;
  uint32_t* words[] = {&nt,      &ntServer,      &osMajor,       &osMinor,      &dbOffered,
                       &dbSaved, &registryTried, &securityTried, &systemVolume, &volFlags};
  for (size_t i = 0; i < std::size(words); ++i) *words[i] = GetLE32(in + 8 + 4 * i);
  return 0;
}
