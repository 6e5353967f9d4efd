// The client-level tracker of '@VRR': a client's drives, listed at most once a
// minute, kept in step with the client's volume records.
#include "windisk/vrtrk.h"

#include <new>

#include "network/network.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/threads.h"
#include "windisk/classparts.h"
#include "windisk/pcpro.h"
#include "windisk/textformat.h"
#include "windisk/vrem.h"
#include "windisk/vrpro.h"
#include "windisk/vremtrack.h"

using hostio::PcFsVolData;
using hostio::PcFsVolInfo;
using hostio::TPCFolderLoc;
using hostio::TPCString;
using hostio::TWinDisk;

namespace {

constexpr uint32_t kProviderTreeModule = "PRO1"_fc;
constexpr int kAlertNote = 17;
constexpr int32_t kAddedHere = 1;
constexpr int32_t kAddedTwice = 2;
// Bits of a client's status flag word.
constexpr uint32_t kClientBrowsing = 0x1000;
constexpr uint32_t kClientForgotten = 0x2;
// The provider-tree attribute of a volume entry.
constexpr int32_t kVolumeAttribute = 0x100;
constexpr int kFolderGone = -1101;
constexpr unsigned kLogVols3 = 0x603;  // debug log: a drive left out of a listing
constexpr unsigned kLogVols5 = 0x605;  // debug log: each listing's drives
constexpr int kCancelled = -1201;

VRemTrackerData* TrackerOf(ModuleData* self) { return VRemTrackOf(self)->tracker; }
ModuleData* Provider(ModuleData* self) { return TrackerOf(self)->provider; }

// The first 32 bits of the client's identity, little-endian.
uint32_t IdentityWord(ModuleData* self) {
  const uint8_t* id = VRemTrackOf(self)->identity;
  return uint32_t(id[0]) | uint32_t(id[1]) << 8 | uint32_t(id[2]) << 16 | uint32_t(id[3]) << 24;
}

// Inside an open 'VAcc': the drive's information ('VGet' on its root). On failure
// the drive is emptied. 0 or the error.
int ReadDrive(ModuleData* self, TWinDisk* drive, PcFsVolInfo* info) {
  VRemTrackData* d = VRemTrackOf(self);
  d->volume = *drive;
  d->volInfo.m_rootFolder.Set(drive);
  const int r = VRemReadVolInfo(self, info);
  if (r != 0) drive->Reset();
  d->volume.Reset();
  d->volInfo.m_rootFolder.Reset();
  return r;
}

// The total of free and used bytes.
uint64_t TotalOf(const PcFsVolInfo& info) { return info.m_freeBytes + info.m_usedBytes; }

// A sub-volume's name: its folder's (false for a drive's root).
bool SubFolderName(const DbvData& d, TString* name) {
  TPCString leaf;
  if (!d.folder.IsValid() || d.folder.IsRoot() || d.folder.GetName(&leaf) != 0 || leaf.IsEmpty()) return false;
  *name = Text(leaf);
  return true;
}

}  // namespace

void VRemTrackSetNames(DbvData* d, const PcFsVolInfo& info, bool valid) {
  const TString label = Text(info.m_vname);
  if (valid && !SubFolderName(*d, &d->name)) d->name = label;
  if (label.Length()) {
    d->volumeName = label;
    d->flags &= ~kVolDefaultName;
    return;
  }
  const TPCString& root = d->volume.Root();
  TString letter(root.Length() ? std::u16string(1, hostio::ToUpper(root[0])) : std::u16string());
  d->volumeName = FormatText(kClientTextGroup, "DefN"_fc, {ToWord(&letter)});
  d->flags |= kVolDefaultName;
  if (d->folder.IsRoot()) d->name = d->volumeName;
}

int32_t VRemTrackRefresh(ModuleData* self, int32_t rec, const TWinDisk& drive, const PcFsVolInfo& info,
                         bool create) {
  ModuleData* pro = Provider(self);
  VRemTrackData* t = VRemTrackOf(self);
  DbvData d;
  int32_t client = t->clientRefnum;
  if (rec) {
    if (pro->send("VpFc"_fc, rec, &d) != 0) return 0;
    if (const int32_t c = int32_t(pro->send("VpGR"_fc, rec))) client = c;
  } else {
    if (!create) return 0;
    d.stationKind = kStationClient;
    d.folder.Set(&drive);
    d.flags |= kVolNotChosen;
  }
  if (drive.IsValid(0)) {
    d.flags |= kVolInfoValid | kVolMounted;
    d.flags &= ~(kVolLocked | kVolSystem);
    d.volume = drive;
    if (rec) d.folder.SetVol(&drive);
    else d.folder.Set(&drive);
    const bool root = d.folder.IsRoot();
    if (info.m_locked) d.flags |= kVolLocked;
    if (info.m_sysVolume && root) d.flags |= kVolSystem;
    d.created = info.m_created;
    d.modified = info.m_modified;
    d.accessed = info.m_thirdDate;
    d.serial = info.m_serial;
    d.freeBytes = info.m_freeBytes;
    d.totalBytes = TotalOf(info);
    d.allocUnit = info.m_clusterSize;
    d.volumeKey = info.m_clusterSize ^ IdentityWord(self);
    d.bias = info.m_bias;
    d.standardBias = info.m_standardBias;
    d.kind = root ? info.m_volKind : kClientSubVolKind;
    d.fsFlags = info.m_volFlags;
    d.parentCreated = uint64_t(info.m_carried148[0]) | uint64_t(info.m_carried148[1]) << 32;
    VRemTrackSetNames(&d, info, info.m_incomplete == 0);
  } else {
    d.flags &= ~(kVolSystem | kVolInfoValid);
    d.volume.Reset();
  }
  if (rec) {
    pro->send("VpSR"_fc, rec, client);
    pro->send("VpSt"_fc, rec, &d);
    return rec;
  }
  rec = int32_t(pro->send("VpCr"_fc, &d, kVolTypeClient, 0));
  if (rec <= 0) return 0;
  pro->send("VpSR"_fc, rec, client);
  if (t->providers) t->providers->send("PmSR"_fc, client, rec);
  return rec;
}

PcFsVolData VRemTrackVolData(const DbvData& rec) {
  PcFsVolData data;
  data.m_block[0] = uint32_t(rec.totalBytes);
  data.m_block[1] = uint32_t(rec.totalBytes >> 32);
  data.m_block[2] = rec.allocUnit;
  data.m_block[3] = rec.fsFlags;
  data.m_block[4] = rec.serial;
  data.m_name = PcText(rec.volumeName);
  data.m_vol = rec.volume;
  return data;
}

int VRemTrackAddDrive(ModuleData* self, TWinDisk* drive, int32_t* refnum) {
  VRemTrackerData* t = TrackerOf(self);
  ModuleData* pro = t->provider;
  *refnum = 0;
  PcFsVolInfo info;
  if (const int r = ReadDrive(self, drive, &info)) return r;
  const uint32_t key = info.m_clusterSize ^ IdentityWord(self);
  VProLocateData loc;
  loc.serial = info.m_serial;
  loc.kind = int32_t(info.m_volKind);
  loc.totalBytes = TotalOf(info);
  loc.allocUnit = info.m_clusterSize;
  loc.fsFlags = info.m_volFlags;
  TString name = Text(info.m_vname);
  VProLocateData probe = loc;
  const int32_t found = int32_t(pro->send("VpLt"_fc, kStationClient, key, &name, &probe));
  intptr_t mark = 0;
  if (found && t->added.LookupOwn(found, &mark)) {
    DbvData d;
    pro->send("VpFc"_fc, found, &d);
    t->added.Define(found, kAddedTwice);
    if (mark == kAddedHere && t->alertMode >= 0) {
      const TString& client = VRemTrackOf(self)->clientName;
      const intptr_t words[kMsgWords] = {ToWord(&client), ToWord(&d.name)};
      const TString text = LoadKString(kClientTextGroup, "Dupv"_fc);
      Alertf(kAlertNote, &text, words);
    }
    drive->Reset();
    return kVRemNoVolume;
  }
  probe = loc;
  const int32_t byKey = int32_t(pro->send("VpLU"_fc, kStationClient, key, nullptr, &probe));
  probe = loc;
  probe.serial = 0;
  const int32_t byName = int32_t(pro->send("VpLU"_fc, kStationClient, key, &name, &probe));
  auto usable = [&](int32_t rec) {
    return rec && (uint32_t(pro->send("VpGF"_fc, rec)) & (kVolSubFlag | kVolInfoValid)) == 0;
  };
  int32_t rec = found;
  if (!rec && usable(byKey)) rec = byKey;
  if (!rec && usable(byName)) rec = byName;
  rec = VRemTrackRefresh(self, rec, *drive, info, true);
  if (rec) t->added.Define(rec, kAddedHere);
  *refnum = rec;
  return 0;
}

namespace {

// A tracked drive's record refreshed from the drive read anew.
void Reread(ModuleData* self, VRemTrackedDrive* e) {
  if (!e->refnum) return;
  PcFsVolInfo info;
  ReadDrive(self, &e->drive, &info);
  VRemTrackRefresh(self, e->refnum, e->drive, info, false);
}

// A drive gone from the listing: its record refreshed, and forgotten when it is a
// client root record without sub-volumes.
void Retire(ModuleData* self, VRemTrackedDrive* e) {
  VRemTrackerData* t = TrackerOf(self);
  Reread(self, e);
  if (!e->refnum) return;
  t->added.Undefine(e->refnum);
  DbvData d;
  if (t->provider->send("VpFc"_fc, e->refnum, &d) != 0) return;
  if ((d.flags & (kVolNotChosen | kVolLinked)) != kVolNotChosen || !d.folder.IsRoot()) return;
  if (t->provider->send("VpSF"_fc, e->refnum, 0) == 0) t->provider->send("VpFg"_fc, e->refnum);
}

// The listing and its steps, inside an open 'VAcc': 0, the listing's error, or
// the link's or transaction's failure while a drive is added.
int Poll(ModuleData* self) {
  VRemTrackerData* t = TrackerOf(self);
  std::vector<NqdVolItem> listed;
  if (const int r = VRemListVolumes(self, &listed)) return r;
  TString roots;
  for (const NqdVolItem& item : listed) roots.Append(Text(item.vol.Root()));
  DebugLogf(kLogVols5, "VRemTrack: the client lists %~d drives: %s", intptr_t(listed.size()), &roots);
  for (VRemTrackedDrive& e : t->drives) e.seen = 0;
  for (NqdVolItem& item : listed) {
    VRemTrackedDrive* known = nullptr;
    for (VRemTrackedDrive& e : t->drives)
      if (e.drive.Root().Compare(item.vol.Root(), 0) == 0) known = &e;
    if (known) {
      known->seen = 1;
      if (known->hash != item.hash) {
        known->hash = item.hash;
        Reread(self, known);
      }
      continue;
    }
    TWinDisk drive = item.vol;
    int32_t rec = 0;
    const int added = VRemTrackAddDrive(self, &drive, &rec);
    const TString root = Text(item.vol.Root());
    if (added != 0) DebugLogf(kLogVols3, "VRemTrack: the client's drive %s is not tracked (error %~d)", &root, added);
    if (added == 0 && rec == 0) DebugLogf(kLogVols3, "VRemTrack: the client's drive %s has no record", &root);
    // A lost link or a failed transaction ends the listing: the drives it has not
    // seen through are left as they were rather than taken as gone.
    if (VRemLinkFailure(added)) return added;
    if (added == 0) {
      VRemTrackedDrive e;
      e.drive = item.vol;
      e.seen = 1;
      e.hash = item.hash;
      e.refnum = rec;
      t->drives.push_back(e);
    }
  }
  for (size_t i = 0; i < t->drives.size();) {
    if (t->drives[i].seen) {
      ++i;
      continue;
    }
    VRemTrackedDrive gone = t->drives[i];
    t->drives.erase(t->drives.begin() + std::ptrdiff_t(i));
    Retire(self, &gone);
  }
  return 0;
}

// Inside an open 'VAcc': the client drive that matches the stored record ('VDat').
// 0 with *found, or -1102 or the transaction's error.
int FindDrive(ModuleData* self, const DbvData& rec, TWinDisk* found) {
  VRemTrackData* d = VRemTrackOf(self);
  const PcFsVolData data = VRemTrackVolData(rec);
  TMemory wire;
  const int size = data.NetStoreSize();
  if (size < 0 || !wire.SetSize(size_t(size))) return kErrNoMemory;
  if (const int n = data.NetExport(wire.MemPtr(), size); n < 0) return n;
  if (const int r = VRemRequest(self, "VDat"_fc, wire.MemPtr(), size)) return r;
  NqdVolItem item;
  const int n = item.NetImport(d->reply.MemPtr(), d->replyLength);
  if (n < 0) return n;
  if (item.result) return item.result;
  if (!item.vol.IsValid(0)) return kVRemNoVolume;
  *found = item.vol;
  return 0;
}

// A volume object's set-up: its record's client drive found, read and recorded.
intptr_t VolumeSetup(ModuleData* self) {
  VRemTrackData* d = VRemTrackOf(self);
  VRemTrackerData* t = d->tracker;
  t->volumeObject = 1;
  if (const intptr_t r = self->send("vSTr"_fc, "VAcc"_fc, 0, &VRemAccessNotice)) return r;
  DbvData rec;
  TWinDisk drive;
  int r = int(t->provider->send("VpFc"_fc, d->volumeRefnum, &rec));
  if (r == 0) {
    d->volInfo.m_rootFolder = rec.folder;
    r = FindDrive(self, rec, &drive);
  }
  if (r == 0) {
    d->volume = drive;
    PcFsVolInfo info;
    const int read = VRemReadVolInfo(self, &info);
    if (read == 0) VRemTrackRefresh(self, d->volumeRefnum, d->volume, info, false);
    // A drive's root that cannot be read leaves the object without a volume; a
    // sub-volume's folder the client does not have fails (-1101: it may be picked
    // again), as does a lost link or a failed transaction.
    else if (!rec.folder.IsRoot() || VRemLinkFailure(read)) r = read;
  }
  self->send("vDTr"_fc, 1);
  if (r != 0) return r;
  return self->send("vSpD"_fc, &d->volInfo);
}

intptr_t vttkTrackerSetup(ModuleData* self, ModuleData* store, int32_t poll, int32_t alertMode) {
  VRemTrackData* d = VRemTrackOf(self);
  if (d->tracker) return kErrBadArgument;
  auto* t = new VRemTrackerData();
  d->tracker = t;
  t->store = store;
  t->provider = store ? FromWord<ModuleData*>(store->send("TSGM"_fc, kClientVolumesModule)) : nullptr;
  t->alertMode = alertMode;
  if (!t->provider) return kErrBadArgument;
  if (d->clientRefnum == 0) {
    // The watcher: hears of the provider tree's client entries.
    if (d->providers) {
      self->send("poAd"_fc, ToWord(d->providers));
      t->pooled = 1;
    }
    return 0;
  }
  Thread()->CurSetWatch();
  if (d->volumeRefnum) return VolumeSetup(self);
  t->tracking = 1;
  if (const intptr_t r = self->send("Task"_fc)) return r;
  if (poll) {
    self->send("poAd"_fc, "Task"_fc);
    t->pooled = 1;
  }
  return 0;
}

// Lowers the task guard on every exit.
struct GuardUp {
  int32_t& guard;
  explicit GuardUp(int32_t& g) : guard(g) { guard = 1; }
  ~GuardUp() { guard = 0; }
};

intptr_t vttkTask(ModuleData* self) {
  VRemTrackerData* t = TrackerOf(self);
  if (t && t->taskGuard) return 0;
  const intptr_t passed = gVRemTrackClass->pass("Task"_fc);
  if (!t || !t->tracking) return passed;
  GuardUp guard(t->taskGuard);
  if (t->polled && t->ticker.GetMilliseconds() < kClientPollMs) return 0;
  t->polled = 1;
  t->ticker.Reset();
  if (const intptr_t r = self->send("vSTr"_fc, "VAcc"_fc, 0, &VRemAccessNotice)) return r;
  const int r = Poll(self);
  self->send("vDTr"_fc, 1);
  return r;
}

intptr_t vttkPreDispose(ModuleData* self) {
  VRemTrackData* d = VRemTrackOf(self);
  if (VRemTrackerData* t = d->tracker) {
    // A volume object leaves its record as it last read the drive.
    if (t->volumeObject && d->volume.IsValid(0))
      VRemTrackRefresh(self, d->volumeRefnum, d->volume, d->volInfo, false);
    d->volume.Reset();
    if (t->pooled) self->send("poRm"_fc, t->tracking ? intptr_t("Task"_fc) : ToWord(d->providers));
    if (t->released.Count() && t->provider) t->provider->send("VpRC"_fc, &t->released);
    d->tracker = nullptr;
    delete t;
    self->send("vDTr"_fc, 1);
    if (d->providers && d->connection) d->providers->send("PInC"_fc, d->clientRefnum);
  }
  return gVRemTrackClass->pass("PDsP"_fc);
}

intptr_t vttkCloseRemTrak(ModuleData* self, RNList* list) {
  if (VRemTrackerData* t = TrackerOf(self); t && list) list->Copy(&t->released);
  self->post("Dspo"_fc);
  return 0;
}

intptr_t vttkRenameDone(ModuleData* self, int32_t rec, const PcFsVolInfo* info) {
  VRemTrackerData* t = TrackerOf(self);
  if (!t) return kErrBadArgument;
  DbvData d;
  if (const intptr_t r = t->provider->send("VpFc"_fc, rec, &d)) return r;
  d.folder = info->m_rootFolder;
  VRemTrackSetNames(&d, *info, info->m_incomplete == 0);
  t->provider->send("VpSt"_fc, rec, &d);
  return 0;
}

// The tree class of a record's file-system flags: (catalog sig, live class sig).
std::pair<uint32_t, uint32_t> TreeClassOf(uint32_t fsFlags) {
  if (fsFlags & (kFsFat | kFsNetWare | kFsUnknown)) return {"@tft"_fc, "@VFL"_fc};
  if (fsFlags & kFsFat32) return {"@tf3"_fc, "@F3L"_fc};
  if (fsFlags & (kFsNtfs | kFsCdfs)) return {"@tnt"_fc, "@NLT"_fc};
  return {0, 0};
}

intptr_t vttkTGetSig(ModuleData*, const DbvData* record) { return TreeClassOf(record->fsFlags).first; }

intptr_t vttkTMake(ModuleData*, const DbvData* record) {
  const uint32_t sig = TreeClassOf(record->fsFlags).second;
  ClassData* cls = sig ? SpineLookup(sig) : nullptr;
  return cls ? cls->send("New "_fc) : 0;
}

// Class-level: a client-level tracker of the client, on the watcher's store.
intptr_t vttkMkRemTrak(ModuleData* self, int32_t client, ModuleData** out, int32_t poll, intptr_t,
                       int32_t alertMode) {
  *out = nullptr;
  VRemTrackerData* w = TrackerOf(self);
  if (!w || !w->store) return kErrBadArgument;
  auto* providers = FromWord<ModuleData*>(w->store->send("TSGM"_fc, kProviderTreeModule));
  if (!providers) return kErrBadArgument;
  ModuleData* conn = nullptr;
  if (const intptr_t r = providers->send("PInO"_fc, client, &conn, -1)) return r;
  auto* t = FromWord<ModuleData*>(gVRemTrackClass->send("New "_fc));
  if (!t) return kErrNoMemory;
  intptr_t r = t->send("Setu"_fc, conn, providers, client, 0, 0, 0);
  if (r == 0) r = t->send("VtSu"_fc, w->store, poll, alertMode);
  if (r == 0) r = conn->send("nSta"_fc);
  if (r != 0) {
    t->send("Dspo"_fc);
    return r;
  }
  *out = t;
  return 0;
}

// A Windows client's entry of the provider tree: its status, true when it answers.
bool WindowsClient(ModuleData* providers, int32_t p, NetStatus* status) {
  return providers->send("PoMg"_fc, "nGSt"_fc, p, status) == 0 && status->platform == kNetPlatformWin;
}

// The records shown under a client entry.
void Children(ModuleData* providers, int32_t p, RNList* kids) {
  providers->send("PoEL"_fc, p, kids, kVolumeAttribute, kVolumeAttribute, 0);
}

intptr_t vttkNubMod(ModuleData* self, ModuleData*, int32_t, int32_t p) {
  VRemTrackerData* t = TrackerOf(self);
  ModuleData* providers = VRemTrackOf(self)->providers;
  NetStatus status;
  if (!t || !providers || !WindowsClient(providers, p, &status)) return 0;
  RNList kids;
  Children(providers, p, &kids);
  for (int32_t i = 0; i < kids.Count(); ++i) {
    DbvData d;
    if (t->provider->send("VpFc"_fc, kids.Enum(i), &d) != 0) continue;
    if (status.flags & kClientBrowsing) d.flags |= kVolMounted;
    else d.flags &= ~kVolMounted;
    t->provider->send("VpSt"_fc, kids.Enum(i), &d);
  }
  return 0;
}

intptr_t vttkNubDel(ModuleData* self, ModuleData*, int32_t, int32_t p) {
  VRemTrackerData* t = TrackerOf(self);
  ModuleData* providers = VRemTrackOf(self)->providers;
  NetStatus status;
  if (!t || !providers || !WindowsClient(providers, p, &status) || !(status.flags & kClientForgotten)) return 0;
  RNList kids;
  Children(providers, p, &kids);
  for (int32_t i = 0; i < kids.Count(); ++i) t->provider->send("VpDt"_fc, kids.Enum(i));
  return 0;
}

// Class-level 'VpSA' (store): the store's watcher.
intptr_t vttkStart(ModuleData*, ModuleData* store) { return ToWord(VRemTrackStartWatcher(store)); }

}  // namespace

ModuleData* VRemTrackStartWatcher(ModuleData* store) {
  auto* providers = store ? FromWord<ModuleData*>(store->send("TSGM"_fc, kProviderTreeModule)) : nullptr;
  auto* w = FromWord<ModuleData*>(gVRemTrackClass->send("New "_fc));
  if (!w) return nullptr;
  if (w->send("Setu"_fc, nullptr, providers, 0, 0, nullptr, nullptr) != 0 || w->send("VtSu"_fc, store, 0, -1) != 0) {
    w->send("Dspo"_fc);
    return nullptr;
  }
  return w;
}

namespace {

bool IsSubFolder(const DbvData& d) { return d.folder.IsValid() && !d.folder.IsRoot(); }

// A '@VRM' of the record set up over the client's open connection (one use of
// it, closed again by the object's pre-dispose). 0 or the error (nothing made).
int MakeVolume(ModuleData* self, int32_t rec, int32_t client, int32_t mode, ModuleData** out) {
  *out = nullptr;
  VRemTrackerData* t = TrackerOf(self);
  ModuleData* providers = VRemTrackOf(self)->providers;
  ModuleData* conn = nullptr;
  if (const intptr_t r = providers->send("PInO"_fc, client, &conn, mode)) return int(r);
  auto* v = FromWord<ModuleData*>(gVRemClass->send("New "_fc));
  if (!v) {
    providers->send("PInC"_fc, client);
    return kErrNoMemory;
  }
  intptr_t r = v->send("Setu"_fc, conn, providers, client, rec, nullptr, nullptr);
  if (r != 0) {
    v->send("Dspo"_fc);
    providers->send("PInC"_fc, client);
    return int(r);
  }
  // From here the object's pre-dispose closes its use of the connection.
  r = v->send("VtSu"_fc, t->store, 0, mode);
  if (r != 0) {
    v->send("Dspo"_fc);
    return int(r);
  }
  *out = v;
  return 0;
}

intptr_t vttkAccess(ModuleData* self, int32_t rec, ModuleData** out, int32_t mode) {
  *out = nullptr;
  VRemTrackerData* t = TrackerOf(self);
  if (!t || !t->provider || !VRemTrackOf(self)->providers) return kErrBadArgument;
  const auto client = int32_t(t->provider->send("VpGR"_fc, rec));
  if (client <= 0) return -1;
  DbvData record;
  t->provider->send("VpFc"_fc, rec, &record);
  int r = MakeVolume(self, rec, client, mode, out);
  if (r == kFolderGone && mode >= 0 && IsSubFolder(record)) {
    // The sub-volume's folder has gone: the user may pick it again.
    if (t->provider->send("VRSV"_fc, rec, 0) == 0) r = MakeVolume(self, rec, client, -1, out);
    mode = -1;
  }
  if (r != 0 && mode >= 0 && r != kCancelled) {
    const intptr_t words[kMsgWords] = {ToWord(&record.name), r};
    const TString text = LoadKString(kClientTextGroup, "Cnta"_fc);
    Alertf(kAlertNote, &text, words);
  }
  return r;
}

intptr_t vttkNewSub(ModuleData* self, int32_t parent, const TPCFolderLoc* folder) {
  VRemTrackerData* t = TrackerOf(self);
  if (!t || !t->provider || !folder) return 0;
  ModuleData* pro = t->provider;
  DbvData d;
  if (pro->send("VpFc"_fc, parent, &d) != 0) return 0;
  const auto client = int32_t(pro->send("VpGR"_fc, parent));
  d.folder = *folder;
  d.flags |= kVolSubFlag;
  SubFolderName(d, &d.name);
  if (pro->send("VpST"_fc, parent)) parent = int32_t(pro->send("VpSP"_fc, parent));
  const auto sub = int32_t(pro->send("VpCr"_fc, &d, kVolTypeSub, 0));
  if (sub <= 0) return 0;
  pro->send("VpSR"_fc, sub, client);
  if (parent > 0) pro->send("VpSS"_fc, sub, parent);
  // Kept only when it opens.
  ModuleData* v = nullptr;
  if (pro->send("PInO"_fc, sub, &v, -1) == 0) {
    pro->send("PInC"_fc, sub);
    return sub;
  }
  pro->send("VpDt"_fc, sub);
  return 0;
}

intptr_t vttkMakeParent(ModuleData* self, int32_t sub) {
  VRemTrackerData* t = TrackerOf(self);
  if (!t || !t->provider) return 0;
  ModuleData* pro = t->provider;
  DbvData d;
  if (pro->send("VpFc"_fc, sub, &d) != 0) return 0;
  // A client drive known and readable at the last listing keeps its own root record.
  const bool valid = (d.flags & kVolInfoValid) && d.volume.IsValid(0);
  if (valid || pro->send("VpSP"_fc, sub)) return 0;
  d.folder.Set(&d.volume);
  d.flags &= ~kVolSubFlag;
  d.name = d.volumeName;
  d.created = d.parentCreated;
  const auto parent = int32_t(pro->send("VpCr"_fc, &d, kVolTypeClient, 0));
  if (parent <= 0) return 0;
  pro->send("VpSR"_fc, parent, pro->send("VpGR"_fc, sub));
  pro->send("VpSS"_fc, sub, parent);
  return parent;
}

// Whether a client record is listed for the mode (0x4 records are opened to see):
// 1 taken, 0 left out (offline, absent, not ready, empty or unreadable), or the
// link's or transaction's failure while it was opened or asked.
int TakeVolume(ModuleData* self, int32_t rec, int32_t mode, int32_t access) {
  ModuleData* pro = TrackerOf(self)->provider;
  const auto flags = uint32_t(pro->send("VpGF"_fc, rec));
  if (mode == 2) return (flags & kVolSystem) != 0;
  DbvData d;
  pro->send("VpFc"_fc, rec, &d);
  const TString root = Text(d.volume.Root());
  if (!(flags & kVolInfoValid)) {
    DebugLogf(kLogVols3, "VRemTrack: record %~d (%s) not listed: flags %~d", rec, &root, flags);
    return 0;
  }
  ModuleData* v = nullptr;
  if (const intptr_t r = pro->send("PInO"_fc, rec, &v, access); r != 0 || !v) {
    DebugLogf(kLogVols3, "VRemTrack: record %~d (%s) not listed: it cannot be opened (error %~d)", rec, &root, r);
    return VRemLinkFailure(int(r)) ? int(r) : 0;
  }
  PcFsVolInfo info;
  const intptr_t asked = v->send("VGIn"_fc, &info);
  pro->send("PInC"_fc, rec);
  if (VRemLinkFailure(int(asked))) {
    DebugLogf(kLogVols3, "VRemTrack: record %~d (%s) not listed: its information failed (error %~d)", rec, &root,
              asked);
    return int(asked);
  }
  const bool taken = asked == 0 && info.m_disk && (mode == 4 || !info.m_empty) && info.m_incomplete == 0;
  if (!taken)
    DebugLogf(kLogVols3, "VRemTrack: record %~d (%s) not listed: error %~d, disk %~d, empty %~d, incomplete %~d", rec,
              &root, asked, intptr_t(info.m_disk), intptr_t(info.m_empty), intptr_t(info.m_incomplete));
  return taken ? 1 : 0;
}

intptr_t vttkGetVolList(ModuleData* self, int32_t client, RNList* out, int32_t mode, int32_t access) {
  VRemTrackerData* t = TrackerOf(self);
  out->SetSize(0);
  ModuleData* providers = VRemTrackOf(self)->providers;
  if (!t || !t->provider || !providers) return kErrBadArgument;
  if (mode == 0) mode = int32_t(t->provider->send("VpGY"_fc, client));
  if (mode == int32_t(kVListChosen)) return t->provider->send("VGLt"_fc, client, static_cast<TMemory*>(out));
  ModuleData* remote = nullptr;
  if (const intptr_t r = self->send("VpRT"_fc, client, &remote, 0, 0, access)) return r;
  RNList kids;
  Children(providers, client, &kids);
  RNList rest;  // the children seen and not taken, collected as the tracker goes
  int failed = 0;
  for (int32_t i = 0; i < kids.Count() && !failed; ++i) {
    const int32_t rec = kids.Enum(i);
    const int taken = t->provider->send("VpST"_fc, rec) ? 0 : TakeVolume(self, rec, mode, access);
    if (taken > 0) out->Add(rec);
    else if (taken == 0) rest.Add(rec);
    else failed = taken;
  }
  // A lost link or a failed transaction answers itself, never a shorter list; the
  // drives not seen through are kept rather than collected.
  if (failed) {
    DebugLogf(kLogVols3, "VRemTrack: the client's drives are not listed (error %~d)", intptr_t(failed));
    out->SetSize(0);
  }
  // Disposed now rather than posted: a job that ends right after the list would
  // never serve the post, leaving the tracker and the client's link open.
  if (VRemTrackerData* rt = TrackerOf(remote)) rest.Copy(&rt->released);
  remote->send("Dspo"_fc);
  return failed;
}

void TrackerBuild(ClassData* cls) {
  ModDefine(cls, "VpAc"_fc, Hnd<vttkAccess>);
  ModDefine(cls, "VpSC"_fc, Hnd<vttkNewSub>);
  ModDefine(cls, "VpMP"_fc, Hnd<vttkMakeParent>);
  ModDefine(cls, "VGtL"_fc, Hnd<vttkGetVolList>);
  ModDefine(cls, "PoXM"_fc, Hnd<vttkNubMod>);
  ModDefine(cls, "PoXD"_fc, Hnd<vttkNubDel>);
  ModDefineClass(cls, "VpSA"_fc, Hnd<vttkStart>);
  ModDefine(cls, "VtSu"_fc, Hnd<vttkTrackerSetup>);
  ModDefine(cls, "Task"_fc, Hnd<vttkTask>);
  ModDefine(cls, "PDsP"_fc, Hnd<vttkPreDispose>);
  ModDefine(cls, "VCRT"_fc, Hnd<vttkCloseRemTrak>);
  ModDefine(cls, "VpRD"_fc, Hnd<vttkRenameDone>);
  ModDefine(cls, "VRTS"_fc, Hnd<vttkTGetSig>);
  ModDefine(cls, "VRTM"_fc, Hnd<vttkTMake>);
  ModDefine(cls, "VpRT"_fc, Hnd<vttkMkRemTrak>);
}

const ClassPart gTrackerPart(VRemTrackParts(), TrackerBuild);

}  // namespace
