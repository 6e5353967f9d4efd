// '@PLC': the volume records of the computer the server runs on (store module
// 'PPR1'): shown under the local desktop at start, cleaned up, bound to the local
// volume tracker, and the volume of an execution's state folder.
#include "windisk/pcproloc.h"

#include "almo/almo.h"
#include "almo/almopro.h"
#include "hostio/fsnode.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "windisk/pcproint.h"

// Answers the hooks the base provider sends itself for records whose station kind has the local
// bit. Starting finds the desktop container first, then shows the chosen records, forgets the
// unneeded ones and makes the tracker; hooks that need the tracker earlier make it on first use.
// The execution's volume takes its own path: 'VpEI' must have stored its refnum before 'VpCS' can
// derive a subvolume record from it.
ClassData* gPcLocProClass = nullptr;

using hostio::TPCFolderLoc;
using hostio::TPCString;
using hostio::TWinDisk;
using namespace pcpro;

namespace {

constexpr uint32_t kScriptsModule = "SCRS"_fc;

// Guarded, as the controller's data, by the store's monitor.
struct PlcData {
  int32_t station;      // the local desktop container; 0 until started
  ModuleData* tracker;  // the local volume tracker; null until first needed
};

PlcData* pld(ModuleData* self) { return SliceOf<PlcData>(self, gPcLocProClass); }

// When the class is not found or 'VpSA' gives nothing, the field stays null and the next call
// tries again, so callers must cope with null.
ModuleData* MakeTracker(ModuleData* self) {
  PlcData* d = pld(self);
  if (!d->tracker) {
    if (ClassData* cls = SpineLookup(kLocalVolumeClass)) {
      d->tracker = FromWord<ModuleData*>(cls->send("VpSA"_fc, StoreOf(self)));
    }
  }
  return d->tracker;
}

intptr_t plcpSetup(ModuleData* self, ModuleData* store) {
  *pld(self) = PlcData{};
  intptr_t r = gPcLocProClass->pass("Setu"_fc, store, kLocalVolumesSig, kVolRecordSize);
  if (auto* pro = FromWord<ModuleData*>(store->send("TSGM"_fc, kProviderSig))) self->send("poAd"_fc, ToWord(pro));
  return r;
}

// The local records (station kind 2), without those not chosen unless include is set.
void plcpLEnum(ModuleData* self, RNList* out, bool include) {
  out->SetSize(0);
  intptr_t r = StoreOf(self)->send("TSLt"_fc, ModuleOf(self), kVolListKey, static_cast<TMemory*>(out));
  // A missing key only means that no record was ever listed, so the empty list stands.
  if (r == kAlmoNoKey) return;
  if (r) {
    DEBUG_FAIL();
    return;
  }
  // Refnums are gathered first and removed after the loop. With 5, 6, 7 in the list, removing 5 at
  // index 0 would move 6 there, and index 1 would then read 7.
  RNList dropped;
  for (int32_t i = 0; i < out->Count(); ++i) {
    DbvData d;
    int32_t rec = out->Enum(i);
    if (Fetch(self, rec, &d) || !(d.stationKind & kStationLocal) || (!include && (d.flags & kVolNotChosen))) {
      dropped.Add(rec);
    }
  }
  dropped.Remove(out);
}

// The answer comes back through keep, which starts at 0, so no reply or no provider tree counts as
// not named.
bool ScriptNames(ModuleData* self, int32_t rec) {
  ModuleData* pro = ProviderOf(self);
  int keep = 0;
  if (pro) TransBlock(ToWord(pro), "VxKp"_fc, self, rec, &keep);
  return keep != 0;
}

// Forgets the local records that nothing needs: no subvolume, script, link or mount.
void plcpVCollect(ModuleData* self) {
  ModuleData* st = StoreOf(self);
  // Two copies of one list: walk stays whole while forget shrinks, because a subvolume also
  // strikes out its parent, wherever that stands. With volume 3 and its subvolume 4, the pass for
  // 3 may leave it in, but the pass for 4 takes out both. Nothing may therefore be forgotten
  // before the loop ends.
  RNList walk, forget;
  if (st->send("TSLt"_fc, ModuleOf(self), kVolListKey, static_cast<TMemory*>(&walk))) return;
  if (st->send("TSLt"_fc, ModuleOf(self), kVolListKey, static_cast<TMemory*>(&forget))) {
    DEBUG_FAIL();
    return;
  }
  // Taking a record off the forget list is what keeps it.
  auto drop = [&](int32_t rec) { forget.Del(rec); };
  for (int32_t i = 0; i < walk.Count(); ++i) {
    int32_t rec = walk.Enum(i);
    DbvData d;
    if (Fetch(self, rec, &d)) {
      drop(rec);  // unreadable: kept, not guessed at
      continue;
    }
    if (IsSub(d)) {
      drop(rec);
      drop(int32_t(self->send("VpSP"_fc, rec)));
    }
    if (!(d.stationKind & kStationLocal) || ScriptNames(self, rec) ||
        (d.flags & (kVolLinked | kVolKeepMount | kVolMounted))) {
      drop(rec);
    }
  }
  // The answer can be ignored: 'VpFg' refuses a record that something still needs, and it then
  // stays.
  for (int32_t i = 0; i < forget.Count(); ++i) self->send("VpFg"_fc, forget.Enum(i));
}

intptr_t plcpStart(ModuleData* self, ModuleData* store, ModuleData* provider) {
  intptr_t r = gPcLocProClass->pass("PmSt"_fc, store, provider);
  if (!provider) return r;
  self->send("poAd"_fc, ToWord(self));
  PlcData* d = pld(self);
  // A station already found means the records were shown by an earlier start, so a repeated start
  // stops here.
  if (d->station || !StoreOf(self)->send("TSGM"_fc, kScriptsModule)) return r;
  d->station = int32_t(provider->send("PoGG"_fc, kDesktopGlobal));
  if (!d->station) return r;
  RNList list;
  plcpLEnum(self, &list, false);
  // The count is read anew on each pass because 'vpSV' may append the parent made for an orphan. A
  // list of three with one orphan grows to four, and the parent is shown by this same loop.
  for (int32_t i = 0; i < list.Count(); ++i) self->send("vpSV"_fc, d->station, list.Enum(i), &list);
  // Runs after the showing, when orphans have had their parents made, and also looks at the
  // records not chosen, which the list above left out.
  plcpVCollect(self);
  MakeTracker(self);
  return r;
}

intptr_t plcpGetClass(ModuleData* self, int32_t rec) {
  DbvData d;
  if (Fetch(self, rec, &d) || !(d.stationKind & kStationLocal)) return 0;
  return ToWord(MakeTracker(self));
}

intptr_t plcpKeptVol(ModuleData* self, int32_t rec) {
  ModuleData* pro = ProviderOf(self);
  if (!pro) return 0;
  // Only 0 from 'PEnL' together with exactly 1 from 'PGID' clears the flag; a 'PGID' answer of 0
  // or 2 sets it. The collection at start reads the flag to decide what stays.
  const bool linked =
      pro->send("PEnL"_fc, rec, 0) != 0 || pro->send("PGID"_fc, rec, pld(self)->station) != 1;
  DbvData d;
  if (int r = Fetch(self, rec, &d)) return r;
  d.flags = linked ? d.flags | kVolLinked : d.flags & ~kVolLinked;
  // The data was just fetched, so only 0x400 can differ, and 'VpSt' takes that bit without showing
  // the record again.
  Store(self, rec, d);
  return 0;
}

// A local volume has no client station; the outputs are cleared so that no old value is taken for
// one.
intptr_t plcpGetStation(ModuleData*, int32_t, int32_t* station, ModuleData** controller) {
  if (station) *station = 0;
  if (controller) *controller = nullptr;
  return -1;
}

// A non-null *out is an answer already given and is left alone.
intptr_t plcpGetStRefLister(ModuleData* self, int32_t station, ModuleData** out) {
  if (!out || *out) return 0;
  MakeTracker(self);
  // The test for 0 matters before the start, when the stored station is 0 too and would match.
  if (station && station == pld(self)->station) {
    if (ModuleData* pro = ProviderOf(self)) *out = FromWord<ModuleData*>(pro->send("PoCo"_fc, station));
  }
  return 0;
}

intptr_t plcpAdd(ModuleData* self, int32_t* out, hostio::PcFsVolInfo* info, TWinDisk* volume) {
  if (ModuleData* t = MakeTracker(self)) t->send("VXAd"_fc, out, info, volume, 0);
  return 0;
}

intptr_t plcpPoll(ModuleData* self) {
  if (ModuleData* t = MakeTracker(self)) t->send("VPol"_fc);
  return 0;
}

intptr_t plcpExecInit(ModuleData* self, const TPCFolderLoc* folder) {
  TPCString path;
  folder->GetPath(&path);
  TWinDisk disk;
  if (int r = disk.Set(&path)) return r;
  hostio::PcFsVolInfo info;
  if (int r = disk.GetInfo(&info)) return r;
  DbvData d;
  d.stationKind = kStationLocal;
  d.flags = kVolInfoValid | kVolMounted;
  d.created = info.m_created;
  d.serial = info.m_serial;
  d.name = TString(info.m_name.Data(), size_t(info.m_name.Length()));
  d.fsFlags = info.m_volFlags;
  d.volumeName = TString(info.m_vname.Data(), size_t(info.m_vname.Length()));
  d.volumeKey = info.m_clusterSize;
  d.modified = info.m_modified;
  d.accessed = info.m_thirdDate;
  d.freeBytes = info.m_freeBytes;
  d.totalBytes = info.m_totalBytes;
  d.allocUnit = info.m_clusterSize;
  d.kind = info.m_volKind;
  d.bias = info.m_bias;
  d.standardBias = info.m_standardBias;
  d.volume = info.m_vol;
  d.folder.Set(&d.volume);
  // List key 0 keeps the record out of 'Vol#', so neither the enumeration nor the collection meets
  // it; it is reached through kExecVolumeKey.
  int32_t rec = int32_t(self->send("vpDC"_fc, &d, kVolTypeLocal, 0, 0));
  // A refnum of 0 becomes -1, since 0 would read as success to the caller; a negative store error
  // passes unchanged.
  if (rec <= 0) return rec ? rec : -1;
  return StoreOf(self)->send("TSHS"_fc, ModuleOf(self), kExecVolumeKey, rec);
}

intptr_t plcpCreateStateRef(ModuleData* self, const TPCFolderLoc* folder) {
  int32_t vol = 0;
  if (StoreOf(self)->send("TSHG"_fc, ModuleOf(self), kExecVolumeKey, &vol) || vol <= 0) return 0;
  DbvData d;
  if (Fetch(self, vol, &d)) return 0;
  // The new record is a copy of the volume's data in which only this flag and the folder differ.
  d.flags |= kVolSubFlag;
  d.folder = *folder;
  int32_t sub = int32_t(self->send("vpDC"_fc, &d, kVolTypeSub, 0, 0));
  if (sub <= 0) return 0;
  self->send("VpSS"_fc, sub, vol);
  return sub;
}

intptr_t plcpPreDispose(ModuleData* self) {
  // The tracker lives as long as the controller.
  if (ModuleData* t = pld(self)->tracker) {
    t->send("VpEA"_fc, self);
    t->send("Dspo"_fc);
    // Cleared so that a second 'PDsP' does not dispose the tracker twice.
    pld(self)->tracker = nullptr;
  }
  return gPcLocProClass->pass("PDsP"_fc);
}

intptr_t plcpDispose(ModuleData*) { return gPcLocProClass->pass("Dspo"_fc); }

void PcLocProClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<plcpSetup>);
  ModDefine(cls, "PmSt"_fc, Hnd<plcpStart>);
  ModDefine(cls, "vpGC"_fc, Hnd<plcpGetClass>);
  ModDefine(cls, "vpKV"_fc, Hnd<plcpKeptVol>);
  ModDefine(cls, "VpGT"_fc, Hnd<plcpGetStation>);
  ModDefine(cls, "VpGL"_fc, Hnd<plcpGetStRefLister>);
  ModDefine(cls, "VpAd"_fc, Hnd<plcpAdd>);
  ModDefine(cls, "VpPo"_fc, Hnd<plcpPoll>);
  ModDefine(cls, "VpEI"_fc, Hnd<plcpExecInit>);
  ModDefine(cls, "VpCS"_fc, Hnd<plcpCreateStateRef>);
  ModDefine(cls, "PDsP"_fc, Hnd<plcpPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<plcpDispose>);
  cls->send("poAd"_fc, "@ALM"_fc);
}

// The size given here reserves the slice that pld reads, and the boot fills gPcLocProClass, which
// pld and every pass to the base class depend on.
void PcLocProBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@PLC"_fc, 0, sizeof(PlcData), PcLocProClassBuild, &gPcLocProClass);
}

ModuleData* gPcLocProBoot = MakeBoot("@PPR"_fc, PcLocProBootProc);

}  // namespace
