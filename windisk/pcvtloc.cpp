// '@VTL': the local volume tracker. hostio's tracker events become updates of the
// local volume records; subvolumes follow their volumes; the volume objects check
// themselves every five seconds.
#include "windisk/pcvtloc.h"

#include <cstdarg>
#include <new>
#include <vector>

#include "almo/almopro.h"
#include "hostio/errmap.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/progstate.h"
#include "spine/threads.h"
#include "vaults/arcpro.h"
#include "windisk/pcpro.h"
#include "windisk/pcvloc.h"
#include "windisk/pcvtlocint.h"
#include "windisk/pcvolrec.h"
#include "windisk/textformat.h"
#include "windows/windows.h"

// Turns drive changes reported by hostio into updates of the provider's local volume records. A
// poll calls TrakEvent, which sends each known event to the tracker as a message; the handlers
// find or make a record, fill it from the volume information and store it, then bring the
// subvolumes in step. Polls come from setup, from 'VPol' and 'VXNR', and from the periodic task.
// The polling and busy fields keep these from nesting, and setup must have made the drive table
// before the first poll.
ClassData* gVtLoClass = nullptr;

using hostio::PcFsVolInfo;
using hostio::TPCString;
using hostio::TWinDisk;

namespace {

constexpr uint32_t kMemberKind = "KTPd"_fc;
constexpr uint32_t kVolumesModule = "PPR1"_fc;
constexpr uint32_t kPeriodMs = 5000;
// Marks a subvolume as offline: its volume is gone, or its root folder was read but the
// information came back incomplete.
constexpr int kVolNotThere = -1102;


ModuleData* Provider(ModuleData* self) { return VtLoOf(self)->provider; }
// 0 means d was filled; callers take any other answer as a record that can't be used.
int Fetch(ModuleData* self, int32_t rec, DbvData* d) { return int(Provider(self)->send("VpFc"_fc, rec, d)); }
int Store(ModuleData* self, int32_t rec, const DbvData& d) { return int(Provider(self)->send("VpSt"_fc, rec, &d)); }

bool IsMember(const TString& label, uint32_t serial) {
  return UserMember(&label, kMemberKind, serial) > 0;
}

// The record's root is its volume's root.
bool AtRoot(const DbvData& d) { return d.folder == d.volume; }

// Names ('Names' of the record fill): the display name, the label, the default name.
void SetNames(DbvData* d, const PcFsVolInfo& info) {
  // Incomplete information leaves the display name as it was; only the volume name is taken from
  // it.
  const bool present = info.m_incomplete == 0;
  if (present) d->name = Text(info.m_name);
  d->volumeName = Text(info.m_vname);
  if (d->volumeName.Length()) {
    d->flags &= ~kVolDefaultName;
    return;
  }
  const TPCString& root = d->volume.Root();
  // A root of "c:\" gives the letter "C", which is put into the default name text; an empty root
  // gives an empty letter.
  TString letter(root.Length() ? std::u16string(1, hostio::ToUpper(root[0])) : std::u16string());
  d->volumeName = FormatText(kVLocTextGroup, "DefN"_fc, {ToWord(&letter)});
  // Only a record at its volume's root shows the default name. A subvolume keeps its own display
  // name and its default-name flag untouched.
  if (AtRoot(*d) && present) {
    d->name = d->volumeName;
    d->flags |= kVolDefaultName;
  }
}

// Record fill: the record takes the volume's state from the information.
void Fill(DbvData* d, const PcFsVolInfo& info) {
  // The caller must set volume and folder before this, because AtRoot and the default name read
  // them. The four flags cleared here are decided afresh, while flags such as kVolLinked pass
  // through unchanged.
  d->flags &= ~(kVolLocked | kVolSystem | kVolInfoValid | kVolSetMember);
  d->flags |= kVolMounted;
  if (info.m_locked) d->flags |= kVolLocked;
  if (IsMember(Text(info.m_vname), info.m_serial)) d->flags |= kVolSetMember;
  // A subvolume on the system volume is not itself marked as system.
  if (info.m_sysVolume && AtRoot(*d)) d->flags |= kVolSystem;
  // The creation date and serial identify the volume for later searches, so an incomplete reading
  // must not overwrite the stored ones.
  if (info.m_incomplete == 0) {
    d->flags |= kVolInfoValid;
    d->created = info.m_created;
    d->serial = info.m_serial;
  }
  d->fsFlags = info.m_volFlags;
  SetNames(d, info);
  d->volumeKey = info.m_clusterSize;
  d->modified = info.m_modified;
  d->accessed = info.m_thirdDate;
  d->freeBytes = info.m_freeBytes;
  d->totalBytes = info.m_totalBytes;
  d->allocUnit = info.m_clusterSize;
  d->kind = info.m_volKind;
  d->bias = info.m_bias;
  d->standardBias = info.m_standardBias;
}

bool IsNetwork(const PcFsVolInfo& info) { return info.m_network != 0; }

// A subvolume record on volume: its volume set and a copy of info refreshed
// from its root folder (force: the folder's times and name too). 0 or the error.
int SubRefresh(DbvData* d, const TWinDisk& volume, const PcFsVolInfo& info, int force, PcFsVolInfo* copy) {
  d->volume = volume;
  d->folder.SetVol(&volume);
  *copy = info;
  const int r = d->folder.SubInfoUpdate(copy, force);
  // The condition is the whole of "!r && m_incomplete": success with incomplete information
  // becomes -1102, and an error from the folder is passed on as it is.
  return !r && copy->m_incomplete ? kVolNotThere : r;
}

}  // namespace

// Goes through the records whose parent is rec. With info, each is refreshed from its own root
// folder and filled; without it, or when the refresh fails, the record is only marked offline, so
// its names and sizes remain. A record that can't be fetched is skipped.
void VtLoSubUpdate(ModuleData* self, int32_t rec, const TWinDisk& volume, const PcFsVolInfo* info) {
  RNList subs;
  Provider(self)->send("VpSE"_fc, &subs, rec);
  for (int32_t i = 0; i < subs.Count(); ++i) {
    const int32_t sub = subs.Enum(i);
    DbvData d;
    if (Fetch(self, sub, &d)) continue;
    int r = kVolNotThere;
    PcFsVolInfo copy;
    if (info) {
      r = SubRefresh(&d, volume, *info, 0, &copy);
    } else {
      d.volume.Reset();
    }
    if (r) {
      d.flags &= ~(kVolInfoValid | kVolMounted);
    } else {
      Fill(&d, copy);
    }
    Store(self, sub, d);
    // Sent after the store, so that the handler finds the updated record. copy holds information
    // only when r is 0.
    if (!r && IsNetwork(copy)) self->send("vtSM"_fc, sub, 0);
  }
}

namespace {

// Subvolume attach: the subvolume records that have no parent and belong to
// the volume of a record just made (same serial, root folder there) come
// online under it.
void SubAttach(ModuleData* self, int32_t rec, const TWinDisk& volume, const PcFsVolInfo& info) {
  RNList subs;
  Provider(self)->send("VpSE"_fc, &subs, 0);
  for (int32_t i = 0; i < subs.Count(); ++i) {
    const int32_t sub = subs.Enum(i);
    DbvData d;
    PcFsVolInfo copy;
    // A nonzero 'VpSP' means the subvolume already has a parent. The serial is compared before the
    // folder is read, which spares reading folders for other volumes.
    if (Provider(self)->send("VpSP"_fc, sub) || Fetch(self, sub, &d) || d.serial != info.m_serial) continue;
    // A matching serial isn't enough: the root folder must also be found on this volume. If it
    // isn't, the record stays as stored, unlike in VtLoSubUpdate, which marks it offline.
    if (SubRefresh(&d, volume, info, 1, &copy)) continue;
    Fill(&d, copy);
    Provider(self)->send("VpSS"_fc, sub, rec);
    Store(self, sub, d);
    if (IsNetwork(copy)) self->send("vtSM"_fc, sub, 0);
  }
}

}  // namespace

int32_t VtLoRecordUpdate(ModuleData* self, int32_t rec, const TWinDisk& volume, const PcFsVolInfo* info) {
  DbvData d;
  // A record that can't be fetched is treated as none, so a volume that is present gets a new
  // record.
  if (rec > 0 && Fetch(self, rec, &d)) rec = 0;
  if (rec <= 0) {
    rec = 0;
    d = DbvData();
    d.stationKind = kStationLocal;
  }
  if (info) {
    d.volume = volume;
    d.folder.Set(&volume);
    Fill(&d, *info);
  } else {
    d.flags &= ~(kVolSystem | kVolInfoValid | kVolMounted | kVolSetMember);
    // The subvolumes go offline first, while the parent record still exists; it may be forgotten a
    // few lines below.
    VtLoSubUpdate(self, rec, volume, nullptr);
    const uint32_t stored = uint32_t(Provider(self)->send("VpGF"_fc, rec));
    // A linked record, or one flagged to keep its mount, stays without asking 'VpSF'; otherwise a
    // nonzero answer from 'VpSF' keeps it. Only when neither holds is 'VpFg' asked to forget it,
    // and if that fails the record is stored as offline.
    const bool keep = (stored & (kVolLinked | kVolKeepMount)) || Provider(self)->send("VpSF"_fc, rec, 0) != 0;
    if (!keep && Provider(self)->send("VpFg"_fc, rec) == 0) return 0;
    d.volume.Reset();
    // Fill doesn't run for a volume that is gone, so membership is decided again here from the
    // stored name and serial.
    if (IsMember(d.volumeName, d.serial)) d.flags |= kVolSetMember;
  }
  if (rec) {
    Store(self, rec, d);
  } else {
    rec = int32_t(Provider(self)->send("VpCr"_fc, &d, kVolTypeLocal, 1));
    if (rec < 0) rec = 0;
    // Only a newly created record looks for subvolumes without a parent; an existing one has its
    // own refreshed through VtLoSubUpdate.
    if (rec && info) SubAttach(self, rec, volume, *info);
  }
  if (rec && info && IsNetwork(*info)) self->send("vtSM"_fc, rec, 0);
  return rec;
}

namespace {

// hostio's tracker events, on the polling thread: each becomes a message to the tracker.
int TrakEvent(void* user, uint32_t code, ...) {
  auto* self = static_cast<ModuleData*>(user);
  va_list ap;
  va_start(ap, code);
  const intptr_t a = va_arg(ap, intptr_t), b = va_arg(ap, intptr_t), c = va_arg(ap, intptr_t);
  va_end(ap);
  auto* cookie = reinterpret_cast<void**>(a);
  switch (code) {
    case "VXHa"_fc:
      self->send(code, a, b);
      break;
    case "VXAd"_fc:
    case "VXMd"_fc: {
      // hostio's cookie holds the refnum itself, stored as a pointer value. An arrival starts from
      // 0, so when 'VXAd' leaves rec unchanged for a duplicate, the cookie becomes 0 and later
      // changes to that drive are ignored by 'VXMd'.
      int32_t rec = code == "VXMd"_fc ? int32_t(reinterpret_cast<intptr_t>(*cookie)) : 0;
      self->send(code, &rec, b, c, 0);
      *cookie = reinterpret_cast<void*>(intptr_t(rec));
      break;
    }
    case "VXDe"_fc:
      // Here the argument is the cookie's value, not its address as in the cases above.
      self->send(code, int32_t(a));
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

void VtLoPoll(ModuleData* self) {
  VtLoData* d = VtLoOf(self);
  // A poll asked for while one runs is dropped, not queued.
  if (d->polling) return;
  d->polling = 1;
  d->drives->Poll(TrakEvent, self);
  d->polling = 0;
}

namespace {

// The "Volume tracker thread": hostio's hidden tracker window and its timer, until
// tracking is stopped (its WM_QUIT ends the loop).
intptr_t TrackerThread(const intptr_t*) {
  DebugLogSet(0x601, "Task"_fc);
  hostio::WinDiskStartTracking();
  ReleaseFork(0);
  MSG m;
  while (GetMessage(&m, nullptr, 0, 0) > 0) DispatchMessage(&m);
  return 0;
}

intptr_t vtloSetup(ModuleData* self, ModuleData* store) {
  // The instance bytes belong to the module, so the data is constructed in place and vtloDispose
  // calls the destructor by hand. The slice state records that there is something to destroy.
  VtLoData* d = new (VtLoOf(self)) VtLoData();
  SliceState(self, gVtLoClass) = kSliceSetUp;
  gVtLoClass->pass("Setu"_fc);
  d->store = store;
  d->provider = store ? FromWord<ModuleData*>(store->send("TSGM"_fc, kVolumesModule)) : nullptr;
  self->send("poAd"_fc, "Task"_fc);
  self->send("poAd"_fc, "Main"_fc);
  d->drives = new hostio::TWinDiskTrak();
  const TString name(u"Volume tracker thread");
  Fork(0x2000, &name, TrackerThread);
  // At this point unattended is still -1, so duplicates met in the first poll are neither shown
  // nor marked as reported.
  if (d->provider) VtLoPoll(self);
  self->send("poAd"_fc, "VHoo"_fc);
  return self->send("poAd"_fc, "PrHk"_fc);
}

// Stops the tracker thread and leaves the pools, once.
void StopTracking(ModuleData* self) {
  VtLoData* d = VtLoOf(self);
  // A null drive table means tracking has already stopped, so 'VpEA' followed by 'Dspo' does the
  // work once. busy stays set, which keeps vtloTask from polling without a table.
  if (!d->drives) return;
  d->busy = 1;
  for (uint32_t pool : {"Task"_fc, "Main"_fc, "VHoo"_fc, "PrHk"_fc}) self->send("poRm"_fc, pool);
  hostio::WinDiskStopTracking();
  delete d->drives;
  d->drives = nullptr;
}

// 'VpEA' (controller): the controller that made the tracker is going; tracking ends
// now and the controller disposes of the tracker.
intptr_t vtloEndAll(ModuleData* self, ModuleData* controller) {
  // A null controller stops tracking too; only a different controller is ignored.
  if (controller && controller != VtLoOf(self)->provider) return 0;
  StopTracking(self);
  return 0;
}

intptr_t vtloDispose(ModuleData* self) {
  if (SliceState(self, gVtLoClass) == kSliceSetUp) {
    VtLoData* d = VtLoOf(self);
    StopTracking(self);
    d->~VtLoData();
    SliceState(self, gVtLoClass) |= kSliceTornDown;
  }
  return gVtLoClass->pass("Dspo"_fc);
}

intptr_t vtloXHash(ModuleData*, const PcFsVolInfo* info, uint32_t* hash) {
  // The hash covers the exported form, so two readings with the same exported bytes get the same
  // hash.
  std::vector<unsigned char> bytes(size_t(info->NetStoreSize()));
  info->NetExport(bytes.data(), int(bytes.size()));
  *hash = HashBlock(bytes.data(), bytes.size());
  return 0;
}

intptr_t vtloXAdd(ModuleData* self, int32_t* out, const PcFsVolInfo* info, const TWinDisk* volume, intptr_t flag) {
  if (flag) return 0;
  VtLoData* t = VtLoOf(self);
  VProLocateData id = VProLocateData::Of(*info);
  const uint32_t key = VolumeKeyOf(*info);
  TString name = Text(info->m_name);
  ModuleData* pro = Provider(self);
  const int32_t found = int32_t(pro->send("VpLt"_fc, kStationLocal, key, &name, &id));
  DbvData d;
  if (found && Fetch(self, found, &d) == 0 && (d.flags & kVolMounted)) {
    // The identity of a volume already online: a duplicate, reported once per record.
    intptr_t seen = 0;
    // Nothing is marked while unattended is -1, so a duplicate seen before startup phase 6 can
    // still be reported afterwards.
    if (t->warned.LookupOwn(found, &seen) || t->unattended < 0) return 0;
    t->warned.Define(found, 1);
    // The same volume arriving again under its online record is marked but raises no alert.
    if (d.volume != *volume) {
      const intptr_t words[kMsgWords] = {ToWord(&d.name)};
      const TString text = LoadKString(kVLocTextGroup, "Dupv"_fc);
      Alertf(0, &text, words);
    }
    return 0;
  }
  const int32_t any = int32_t(pro->send("VpLU"_fc, kStationLocal, key, nullptr, &id));
  // Serial 0 matches any, so this second search can find a record by name when the serial differs.
  id.serial = 0;
  const int32_t named = int32_t(pro->send("VpLU"_fc, kStationLocal, key, &name, &id));
  auto reusable = [&](int32_t rec) {
    DbvData r;
    return rec && Fetch(self, rec, &r) == 0 && !(r.flags & (kVolMounted | kVolSubFlag));
  };
  // The exact match comes first, then the same attributes under another name, then the same name
  // with another serial. The last two must be offline and not subvolumes, or a live record would
  // be taken over. With 0, a new record is made.
  int32_t rec = found ? found : reusable(any) ? any : reusable(named) ? named : 0;
  rec = VtLoRecordUpdate(self, rec, *volume, info);
  if (rec) VtLoSubUpdate(self, rec, *volume, info);
  *out = rec;
  return 0;
}

intptr_t vtloXMod(ModuleData* self, int32_t* rec, const PcFsVolInfo* info, const TWinDisk* volume, intptr_t gone) {
  // 0 means the drive has no record. With -1 no record is touched, but a gone volume still resets
  // it to 0.
  if (*rec == 0) return 0;
  if (gone) {
    if (*rec != -1) VtLoRecordUpdate(self, *rec, *volume, nullptr);
    *rec = 0;
    return 0;
  }
  if (*rec != -1) {
    VtLoRecordUpdate(self, *rec, *volume, info);
    VtLoSubUpdate(self, *rec, *volume, info);
  }
  return 0;
}

intptr_t vtloXDel(ModuleData* self, int32_t rec) {
  if (rec == 0 || rec == -1) return 0;
  DbvData d;
  if (Fetch(self, rec, &d) == 0) VtLoRecordUpdate(self, rec, d.volume, nullptr);
  // Once the record is offline its mark goes, so a duplicate met after its return is reported
  // again.
  VtLoOf(self)->warned.Undefine(rec);
  return 0;
}

intptr_t vtloPoll(ModuleData* self) {
  VtLoPoll(self);
  return 0;
}

intptr_t vtloTask(ModuleData* self) {
  intptr_t r = gVtLoClass->pass("Task"_fc);
  VtLoData* d = VtLoOf(self);
  if (d->polling || d->busy) return r;
  // The test is strict: 5000 ms is too early, 5001 ms is due. The ticker is reset after the work,
  // and also when an execution prevented it, so the next check waits a full period either way.
  if (d->ticker.GetMilliseconds() > kPeriodMs) {
    d->busy = 1;
    if (!SPGetExecution()) {
      VtLoPoll(self);
      TransPost(self, "VChk"_fc, 0);
    }
    d->ticker.Reset();
    d->busy = 0;
  }
  return r;
}

intptr_t vtloRenameDone(ModuleData* self, int32_t rec, const PcFsVolInfo* info) {
  DbvData d;
  if (int r = Fetch(self, rec, &d)) return r;
  // The folder is set before the names because SetNames compares it with the volume to decide on
  // the default name.
  d.folder = info->m_rootFolder;
  SetNames(&d, *info);
  Store(self, rec, d);
  return 0;
}

intptr_t vtloExit(ModuleData* self) {
  // Only the periodic work stops; VtLoPoll doesn't test busy, so 'VPol' still polls.
  VtLoOf(self)->busy = 1;
  return 0;
}

intptr_t vtloProgStartup(ModuleData* self, intptr_t phase) {
  if (phase == 6) VtLoOf(self)->unattended = SPGetAutoLaunched() ? -1 : 0;
  return 0;
}

// The class selector 'VpSA' of '@VLC': the tracker, made and set up with the store.
intptr_t vlocStart(ClassData*, ModuleData* store) {
  auto* t = FromWord<ModuleData*>(gVtLoClass->send("New "_fc));
  if (t) t->send("Setu"_fc, store);
  return ToWord(t);
}

void AddStart(ClassData* cls) { ModDefineClass(cls, "VpSA"_fc, Hnd<vlocStart>); }
const ClassPart gStartPart(VLocParts(), AddStart);

// Hooks given to hostio: its log lines go to area 'Vols', its threads start through Fork.
int VolsDebugLogf(int level, const char* text) {
  TString line;
  line.AssignAnsi(text, -1, 0);
  // Only the low byte of the level is kept: level 1 logs as 0x601. The text goes through "%s" so
  // that percent signs in it aren't read as formats.
  DebugLogf(unsigned(0x600 | (level & 0xFF)), "%s", &line);
  return 0;
}

intptr_t VolsThread(const intptr_t* w) {
  auto start = FromWord<hostio::HIOThreadProc>(w[0]);
  return intptr_t(start(FromWord<void*>(w[1])));
}

int VolsFork(const TPCString* name, hostio::HIOThreadProc start, void* parameter) {
  const TString text = Text(*name);
  // The two words after VolsThread arrive there as w[0] and w[1], so their order must match.
  return int(Fork(0x2000, &text, VolsThread, start, parameter));
}

int VolsReleaseFork(int value) {
  ReleaseFork(value);
  return 0;
}

void VtLoClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<vtloSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<vtloDispose>);
  ModDefine(cls, "VpEA"_fc, Hnd<vtloEndAll>);
  ModDefine(cls, "VXAd"_fc, Hnd<vtloXAdd>);
  ModDefine(cls, "VXMd"_fc, Hnd<vtloXMod>);
  ModDefine(cls, "VXDe"_fc, Hnd<vtloXDel>);
  ModDefine(cls, "VXHa"_fc, Hnd<vtloXHash>);
  ModDefine(cls, "Task"_fc, Hnd<vtloTask>);
  ModDefine(cls, "VPol"_fc, Hnd<vtloPoll>);
  ModDefine(cls, "VXNR"_fc, Hnd<vtloPoll>);
  ModDefine(cls, "VpRD"_fc, Hnd<vtloRenameDone>);
  ModDefine(cls, "Exit"_fc, Hnd<vtloExit>);
  ModDefine(cls, "PrSt"_fc, Hnd<vtloProgStartup>);
  // The hooks are set while the class is built, before an instance can start tracking in hostio.
  hostio::HIOHookDebugLogfChar(VolsDebugLogf);
  hostio::HIOHookFork(VolsFork);
  hostio::HIOHookReleaseFork(VolsReleaseFork);
  VtLoParts().Build(cls);
}

void VtLoBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kVtLoSig, 0, sizeof(VtLoData), VtLoClassBuild, &gVtLoClass);
}

ModuleData* gVtLoBoot = MakeBoot("@roo"_fc, VtLoBootProc);

}  // namespace
