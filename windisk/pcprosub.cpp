// '@PPR': subvolumes beside their volumes, mount information of shares, and the
// browsing flags of a client's volumes.
#include <vector>

#include "windisk/pcproint.h"

using hostio::TPCFolderLoc;
using namespace pcpro;

namespace {

// The subvolumes of rec (of the controller for 0), only those of folder when given
// (case ignored but on a case-sensitive file system, where "Data" and "data" are
// two folders).
void MakeSVList(ModuleData* self, int32_t rec, const TPCFolderLoc* folder, RNList* out) {
  // The list is emptied first, so the caller's earlier entries never mix with the result.
  out->SetSize(0);
  for (int32_t r : rec ? KeyList(self, rec, kVolSubsKey) : Records(self)) {
    DbvData d;
    // With rec 0 the loop runs over volumes too, and this test drops them along with unreadable
    // records.
    if (Fetch(self, r, &d) || !IsSub(d)) continue;
    if (folder && !d.folder.SameFolder(*folder, (d.fsFlags & kFsCaseSensitive) != 0)) continue;
    out->Add(r);
  }
}

intptr_t pproSVEnum(ModuleData* self, RNList* out, int32_t rec) {
  MakeSVList(self, rec, nullptr, out);
  return 0;
}

intptr_t pproSVFindDir(ModuleData* self, int32_t rec, const TPCFolderLoc* folder) {
  RNList l;
  MakeSVList(self, rec, folder, &l);
  // Only the first match counts; the callers take 0 as "no such subvolume".
  return l.Enum(0);
}

intptr_t pproSVCreate(ModuleData* self, int32_t rec, const TPCFolderLoc* folder) {
  // A folder that already has a subvolume gets that one back, so asking twice does not make a
  // second record.
  if (intptr_t sub = self->send("VpSF"_fc, rec, folder)) return sub;
  ModuleData* cls = ClassObjectOf(self, rec);
  if (!cls) return 0;
  intptr_t made = cls->send("VpSC"_fc, rec, folder);
  DbvData d;
  if (made > 0 && Fetch(self, int32_t(made), &d) == 0 && d.stationKind == kStationLocal &&
      (d.flags & (kVolBrowsing | kVolHidden))) {
    // A new subvolume on the local station must not start out browsing or hidden; the record is
    // written again only if one of the flags was set.
    d.flags &= ~(kVolBrowsing | kVolHidden);
    Store(self, int32_t(made), d);
  }
  return made;
}

intptr_t pproSVRedefine(ModuleData* self, int32_t rec, int32_t sub, const TPCFolderLoc* folder) {
  // The answer may be another subvolume that already holds this folder. The caller has to compare
  // it with sub: a different refnum means that nothing was redefined.
  if (intptr_t there = self->send("VpSF"_fc, rec, folder)) return there;
  DbvData d;
  if (int r = Fetch(self, sub, &d)) return r;
  // Only the folder changes, so the refnum and whatever refers to it stay valid.
  d.folder = *folder;
  Store(self, sub, d);
  return sub;
}

intptr_t pproSVTest(ModuleData* self, int32_t rec) {
  DbvData d;
  return Fetch(self, rec, &d) == 0 && IsSub(d) ? 1 : 0;
}

intptr_t pproGetSVParent(ModuleData* self, int32_t rec) {
  int32_t parent = 0;
  StoreOf(self)->send("TSHG"_fc, rec, kVolParentKey, &parent);
  // Values below 1 are answered as 0, the one value callers test for a missing parent.
  return parent > 0 ? parent : 0;
}

// Keeps both sides of the link in step: sub sits in its new parent's list only.
intptr_t pproSetSVParent(ModuleData* self, int32_t sub, int32_t parent) {
  ModuleData* st = StoreOf(self);
  int32_t old = int32_t(self->send("VpSP"_fc, sub));
  if (old && old != parent && st->send("TSLF"_fc, old, kVolSubsKey, sub) >= 0) {
    st->send("TSLD"_fc, old, kVolSubsKey, sub);
  }
  // Adding only when the search finds nothing keeps the list free of duplicates, so setting the
  // same parent again changes nothing.
  if (st->send("TSLF"_fc, parent, kVolSubsKey, sub) < 0) st->send("TSLA"_fc, parent, kVolSubsKey, sub);
  return st->send("TSHS"_fc, sub, kVolParentKey, parent);
}

intptr_t pproSVMakeParent(ModuleData* self, int32_t sub) {
  // Three steps, each tried only if the one before fails: the recorded parent, a listed volume
  // that matches, and last the class object, which is asked to make one.
  if (intptr_t parent = self->send("VpSP"_fc, sub)) return parent;
  DbvData s;
  if (Fetch(self, sub, &s)) return 0;
  for (int32_t rec : Records(self)) {
    DbvData d;
    if (rec == sub || Fetch(self, rec, &d) || IsSub(d)) continue;
    // All four must agree. The volume's own creation time is compared with parentCreated, not with
    // the subvolume's creation time.
    if (d.volumeKey == s.volumeKey && d.serial == s.serial && d.created == s.parentCreated &&
        d.name == s.volumeName) {
      // The link is stored, so the next call is answered by 'VpSP' without a search.
      self->send("VpSS"_fc, sub, rec);
      return rec;
    }
  }
  ModuleData* cls = ClassObjectOf(self, sub);
  return cls ? cls->send("VpMP"_fc, sub) : 0;
}

intptr_t pproIsEnclosedBy(ModuleData* self, int32_t rec, const TPCFolderLoc* folder) {
  DbvData d;
  return Fetch(self, rec, &d) == 0 && d.folder.IsEnclosedBy(folder) ? 1 : 0;
}

// ---- Mount information ----

intptr_t pproTstMountInfo(ModuleData* self, int32_t rec) {
  TMemory m;
  return StoreOf(self)->send("TSBT"_fc, rec, kVolMountKey, &m) == 0 ? 1 : 0;
}

intptr_t pproGetMountInfo(ModuleData* self, int32_t rec, DbvShareData* out) {
  TMemory m;
  if (intptr_t r = StoreOf(self)->send("TSBT"_fc, rec, kVolMountKey, &m)) return r;
  int n = out->Import(m.MemPtr(), int(m.GetSize()));
  // Import answers a count or a negative error; callers get 0 for success.
  return n < 0 ? n : 0;
}

intptr_t pproSetMountInfo(ModuleData* self, int32_t rec, const DbvShareData* info, int keep) {
  ModuleData* st = StoreOf(self);
  std::vector<uint8_t> b(size_t(info->StoreSize()));
  int n = info->Export(b.data(), int(b.size()));
  // A failed export returns before anything is written, so the stored mount information survives.
  if (n < 0) return n;
  st->send("TSBW"_fc, rec, kVolMountKey, b.data(), n);
  // A positive keep sets the flag, a negative one clears it, and 0 leaves the volume record
  // untouched.
  if (keep) {
    uint8_t bytes[kVolRecordSize] = {};
    st->send("TSRD"_fc, rec, bytes, kVolRecordSize);
    // The flags are the little-endian 32-bit word at offset 8 of the raw record; the other bytes
    // go back as they were read.
    uint32_t flags = GetLE32(bytes + 8);
    PutLE32(bytes + 8, keep > 0 ? flags | kVolKeepMount : flags & ~kVolKeepMount);
    st->send("TSWD"_fc, rec, bytes, kVolRecordSize);
  }
  return 0;
}

// ---- Browsing ----

// Marks hidden every volume of rec's client but those browsing, or none when none is.
void FixBrowsingFlags(ModuleData* self, int32_t rec) {
  ModuleData* pro = ProviderOf(self);
  if (!pro) return;
  int32_t station = int32_t(pro->send("PoMP"_fc, rec, kProviderStation, kProviderStation));
  if (station <= 0) return;
  RNList all;
  pro->send("PoDL"_fc, station, &all, 0, 0, 0);
  std::vector<std::pair<int32_t, DbvData>> vols;
  bool anyBrowsing = false;
  for (int32_t i = 0; i < all.Count(); ++i) {
    int32_t r = all.Enum(i);
    DbvData d;
    // The station may also list records of other controllers, which are passed over here.
    if (StoreOf(self)->send("TSCM"_fc, r) != ToWord(self) || Fetch(self, r, &d)) continue;
    anyBrowsing |= (d.flags & kVolBrowsing) != 0;
    vols.emplace_back(r, d);
  }
  // A second pass is needed because no volume can be judged before all are read. With A browsing
  // and B not, B is hidden; once A stops, both are shown.
  for (auto& [r, d] : vols) {
    bool hide = anyBrowsing && !(d.flags & kVolBrowsing);
    d.flags = hide ? d.flags | kVolHidden : d.flags & ~kVolHidden;
    Store(self, r, d);
  }
}

intptr_t pproSetBrowsing(ModuleData* self, int32_t rec, int on) {
  DbvData d;
  if (int r = Fetch(self, rec, &d)) return r;
  d.flags = on ? d.flags | kVolBrowsing : d.flags & ~kVolBrowsing;
  // The change must be stored before FixBrowsingFlags runs, since that reads every record again
  // from the store.
  Store(self, rec, d);
  if (d.stationKind != kStationLocal) FixBrowsingFlags(self, rec);
  return 0;
}

}  // namespace

// 'VpSC' and 'VpMP' are also sent on to the class object under the same keys, so those names stand
// for two handlers.
void PcProSubBuild(ClassData* cls) {
  ModDefine(cls, "VpSE"_fc, Hnd<pproSVEnum>);
  ModDefine(cls, "VpSF"_fc, Hnd<pproSVFindDir>);
  ModDefine(cls, "VpSC"_fc, Hnd<pproSVCreate>);
  ModDefine(cls, "VpSD"_fc, Hnd<pproSVRedefine>);
  ModDefine(cls, "VpST"_fc, Hnd<pproSVTest>);
  ModDefine(cls, "VpSP"_fc, Hnd<pproGetSVParent>);
  ModDefine(cls, "VpSS"_fc, Hnd<pproSetSVParent>);
  ModDefine(cls, "VpMP"_fc, Hnd<pproSVMakeParent>);
  ModDefine(cls, "VpEB"_fc, Hnd<pproIsEnclosedBy>);
  ModDefine(cls, "VpTM"_fc, Hnd<pproTstMountInfo>);
  ModDefine(cls, "VpGM"_fc, Hnd<pproGetMountInfo>);
  ModDefine(cls, "VpSM"_fc, Hnd<pproSetMountInfo>);
  ModDefine(cls, "VpSB"_fc, Hnd<pproSetBrowsing>);
}
