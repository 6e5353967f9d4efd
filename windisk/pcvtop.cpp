// '@VTP': the generic answers of a PC volume from the information its subclass
// gives for 'VGIn', paths and legal names, the engine stage classes and the
// privilege checks.
#include "windisk/pcvtop.h"

#include <atomic>
#include <new>

#include "almo/almodb.h"
#include "hostio/fsnode.h"
#include "spine/kernel.h"
#include "windisk/textformat.h"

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
  ModDefineClass(cls, "New "_fc, Hnd<vtopNewInstance>);
}

void PcVTopBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kPcVTopSig, 0, sizeof(PcVTopData), PcVTopClassBuild, &gPcVTopClass);
}

ModuleData* gPcVTopBoot = MakeBoot("@Ins"_fc, PcVTopBootProc);

}  // namespace
