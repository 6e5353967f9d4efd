// '@LCC': the local computer container, under which the local station's volumes show,
// and the list of local volumes for the engine.
#include "windisk/localcon.h"

#include "almo/almo.h"
#include "almo/almodb.h"
#include "hostio/fsnode.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "tree/dbvinfo.h"
#include "tree/sdirparms.h"
#include "windisk/pcpro.h"
#include "windisk/pcproloc.h"
#include "windisk/pcvolrec.h"
#include "windisk/textformat.h"

ClassData* gLocalConClass = nullptr;

namespace {

// Guarded, as the controller's data, by the store's monitor.
struct LccData {
  int32_t container;  // the desktop container; 0 until made
};

LccData* lcd(ModuleData* self) { return SliceOf<LccData>(self, gLocalConClass); }
ModuleData* storeOf(ModuleData* self) { return DbDataOf(self)->store; }

intptr_t dconSetup(ModuleData* self, ModuleData* store, intptr_t, intptr_t b) {
  *lcd(self) = LccData{};
  return gLocalConClass->pass("Setu"_fc, store, kLocalConSig, b);
}

intptr_t dconPrmStart(ModuleData* self, ModuleData* store, ModuleData* provider) {
  intptr_t r = gLocalConClass->pass("PmSt"_fc, store, provider);
  LccData* d = lcd(self);
  if (!provider || d->container) return r;
  int32_t parent = int32_t(provider->send("PoGG"_fc, kVolumesGlobal));
  if (!parent) return r;
  int32_t c = int32_t(self->send("PoCC"_fc, parent, kDesktopGlobal, kVolTextGroup, kDesktopFlags));
  if (c <= 0) return r;
  d->container = c;
  provider->send("PoSG"_fc, kDesktopGlobal, c);
  storeOf(self)->send("TSTM"_fc);
  return r;
}

intptr_t dconGetSortName(ModuleData*, intptr_t, TString* out) {
  *out = TString(u"100");
  return 0;
}

// The desktop's open instance is the controller: a container of the server's own
// volumes, it answers none of a client's calls.
intptr_t dconInstMake(ModuleData* self, int32_t, DbInstance* inst) {
  inst->w[kDbInstObject] = ToWord(self);
  return 0;
}

intptr_t dconInstDestroy(ModuleData*) { return 0; }

intptr_t dconGetAbles(ModuleData*, intptr_t, intptr_t* out, uint32_t kind) {
  if (out) *out = 0x20 | (kind == "VAbl"_fc ? 0x400000 : 0);
  return 0;
}

// Mounted, readable, not locked or empty, and no storage-set media.
bool Usable(ModuleData* ctl, int32_t rec, intptr_t openMode) {
  DbvInfo info;
  if (ctl->send("VpGI"_fc, rec, &info)) return false;
  if ((info.flags & kVolSetMember) || !(info.flags & kVolInfoValid)) return false;
  ModuleData* volume = nullptr;
  if (ctl->send("PInO"_fc, rec, &volume, openMode)) return false;
  hostio::PcFsVolInfo vi;
  bool ok = volume && volume->send("VGIn"_fc, &vi) == 0 && !vi.m_locked && !vi.m_empty && !vi.m_incomplete;
  ctl->send("PInC"_fc, rec);
  return ok;
}

intptr_t dconGetVolList(ModuleData* self, intptr_t, RNList* out, intptr_t mode, intptr_t openMode) {
  auto* ctl = FromWord<ModuleData*>(storeOf(self)->send("TSGM"_fc, kLocalVolumesSig));
  if (!ctl) {
    DebugLogf(0x603, "dconGetVolList: volumes controller not present");
    return -1;
  }
  ctl->send("VpPo"_fc);
  ModuleData* provider = FromWord<ModuleData*>(self->send("PmGP"_fc));
  if (!provider || !lcd(self)->container) return 0;
  RNList all;
  provider->send("PoDL"_fc, lcd(self)->container, &all, 0, 0, 0);
  for (int32_t i = 0; i < all.Count(); ++i) {
    int32_t rec = all.Enum(i);
    // Only the volume records themselves: no subvolumes, no other nodes.
    if (storeOf(self)->send("TSCM"_fc, rec) != ToWord(ctl) || ctl->send("VpST"_fc, rec)) continue;
    bool add = mode == 3 || mode == 4;
    if (mode == 2) add = (ctl->send("VpGF"_fc, rec) & kVolSystem) != 0;
    else if (!add) add = Usable(ctl, rec, openMode);
    if (add) out->Add(rec);
  }
  return 0;
}

TString VolText(uint32_t key) { return LoadKString(kVolTextGroup, key); }

// 'VRSV' (container, int32_t* out): the user picks a folder of a network share in
// the network's live tree; the share gets its volume record, and a folder below its
// root becomes a subvolume (*out). 0, -1 without a picker or network tree, the
// picker's answer (-1201 cancelled) or the share's information error.
intptr_t dconSubDirPick(ModuleData* self, int32_t container, int32_t* out) {
  if (out) *out = 0;
  ClassData* picker = SpineLookup("@SUB"_fc);
  if (!picker) {
    DebugLogf(0x603, "dconSubDirPick: subvolume picker not present");
    return -1;
  }
  auto* ctl = FromWord<ModuleData*>(storeOf(self)->send("TSGM"_fc, kLocalVolumesSig));
  ClassData* netTree = SpineLookup("@NET"_fc);
  if (!ctl || !netTree) return -1;
  TString name;
  if (ModuleData* provider = FromWord<ModuleData*>(self->send("PmGP"_fc))) provider->send("PGNm"_fc, container, &name, 0);
  SDirParms block;
  block.tree = FromWord<ModuleData*>(netTree->send("New "_fc));
  if (!block.tree) return -1;
  intptr_t r = block.tree->send("Setu"_fc);
  if (r == 0) r = block.tree->send("Tnew"_fc, container, &name);
  block.flags = 15;
  block.prompt = VolText("NPmt"_fc);
  block.buttonTitle = VolText("NSBN"_fc);
  if (r == 0) {
    const TString title = VolText("ANeV"_fc);
    r = picker->send("Dlog"_fc, 20613, &block, &title);
  }
  int32_t made = 0;
  if (r == 0) {
    TString path;
    block.tree->send("Tmph"_fc, block.folder, &path, 2);
    const hostio::TPCString p = PcText(path);
    hostio::TPCFolderLoc folder;
    folder.SetPath(&p);
    int error = 0;
    const int32_t rec = VolumeRecordOf(ctl, folder, &error);
    if (error) {
      const TString text = VolText("CGVI"_fc);
      Alertf(17, &text, nullptr);
      r = error;
    } else if (rec && !folder.IsRoot()) {
      made = int32_t(ctl->send("VpSC"_fc, rec, &folder));
    }
  }
  block.tree->send("Dspo"_fc);
  if (out) *out = made > 0 ? made : 0;
  return r;
}

intptr_t dconDispose(ModuleData*) { return gLocalConClass->pass("Dspo"_fc); }

void LocalConClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<dconSetup>);
  ModDefine(cls, "PmSt"_fc, Hnd<dconPrmStart>);
  ModDefine(cls, "PGSN"_fc, Hnd<dconGetSortName>);
  ModDefine(cls, "PmIM"_fc, Hnd<dconInstMake>);
  ModDefine(cls, "PmID"_fc, Hnd<dconInstDestroy>);
  ModDefine(cls, "PAbl"_fc, Hnd<dconGetAbles>);
  ModDefine(cls, "VGtL"_fc, Hnd<dconGetVolList>);
  ModDefine(cls, "VRSV"_fc, Hnd<dconSubDirPick>);
  ModDefine(cls, "Dspo"_fc, Hnd<dconDispose>);
  cls->send("poAd"_fc, "@ALM"_fc);
}

void LocalConBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@LCC"_fc, 0, sizeof(LccData), LocalConClassBuild, &gLocalConClass);
}

ModuleData* gLocalConBoot = MakeBoot("@PCO"_fc, LocalConBootProc);

}  // namespace

int32_t VolumeRecordOf(ModuleData* ctl, const hostio::TPCFolderLoc& folder, int* error) {
  hostio::TWinDisk volume;
  hostio::PcFsVolInfo info;
  *error = volume.Set(&folder);
  if (*error == 0) *error = volume.GetInfo(&info);
  if (*error) return 0;
  VProLocateData id = VProLocateData::Of(info);
  TString name = Text(info.m_name);
  int32_t rec = int32_t(ctl->send("VpLt"_fc, kStationLocal, VolumeKeyOf(info), &name, &id));
  if (!rec) ctl->send("VpAd"_fc, &rec, &info, &volume);
  return rec;
}
