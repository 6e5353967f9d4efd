// Logging a device in for a set, and out again.
#include <unistd.h>

#include "devices/devchanger.h"
#include "devices/devinternal.h"
#include "spine/kernel.h"
#include "spine/progstate.h"

namespace {

constexpr uint32_t kKindFile = "KTPf"_fc;
constexpr uint32_t kKindDisk = "KTPd"_fc;
constexpr uint32_t kKindTape = "KTTp"_fc;

// Whether a drive's medium will do for the request: a new member takes a blank medium or an
// empty one of its name, never one holding data; a member read that the catalog does not
// know yet (no id, to be read) takes the medium of its name that holds data; otherwise
// the id must be the member's.
bool Serves(uint32_t kind, const DevMediumInfo& info, const RunDevSpData& rec) {
  const bool unknownRead = rec.mediumId == 0 && rec.append;
  if (info.state == kDevBlankMedium) return rec.mediumId == 0 && !unknownRead;
  if (!info.Named()) return false;
  if (!DevMatches(info, kind, rec.packedName, rec.mediumId, false)) return false;
  if (unknownRead) return info.state == kDevMediumReady;
  return rec.mediumId != 0 || info.state == kDevEmptyMember;
}

void Drop(ModuleData* dev) {
  if (dev) dev->send("Dspo"_fc);
}

// The set's data file as the member file of a new file device.
int FileDevice(ModuleData* set, ModuleData** out) {
  *out = nullptr;
  auto* file = set ? FromWord<TFile*>(set->send("Rgdf"_fc)) : nullptr;
  TFileLoc loc;
  if (!file || file->GetFileLoc(&loc) != 0) return kErrNotFound;
  ModuleData* dev = DevNewDevice(kKindFile, -1, set, false);
  if (!dev) return kErrNoMemory;
  TString path;
  loc.GetPath(&path, 0);
  DevDataOf(dev)->path = path.ToUtf8();
  *out = dev;
  return 0;
}

// Whether the set's data file serves the request: 0, or why not.
int FileServes(const DevMediumInfo& info, uint32_t kind, const TString* setName, const RunDevSpData& rec) {
  if (info.damaged) return kDevDamagedHeader;
  if (!info.Named()) return rec.mediumId == 0 ? 0 : kDevWrongMember;
  if (info.header.setKind != kind || info.header.setName != (setName ? *setName : TString())) return kDevWrongSet;
  return rec.mediumId == 0 || info.header.memberId == rec.mediumId ? 0 : kDevWrongMember;
}

// Opens the member file of a device that serves the request and makes its driver.
int Attach(ModuleData* dev, ModuleData* set, uint32_t kind, const TString* setName, const RunDevSpData& rec) {
  DevDeviceData* d = DevDataOf(dev);
  int fd = -1;
  bool writable = false;
  if (int r = DevOpenMember(d, &fd, &writable)) return r;
  ModuleData* driver = nullptr;
  if (int r = DevNewDriver(dev, fd, writable, &driver)) {
    close(fd);
    return r;
  }
  DevMediaCreateData& n = DevSessionOf(driver)->naming;
  n.setName = setName ? *setName : TString();
  n.name = rec.packedName.Length() || kind != kKindFile ? rec.packedName : n.setName;
  n.kind = kind;
  n.memberIndex = rec.member;
  if (auto* cipher = set ? FromWord<ModuleData*>(set->send("RCry"_fc)) : nullptr) cipher->send("CYgt"_fc, &n.cipher);
  return 0;
}

// Looks for the member in the devices of the kind: 0 with the device logged in, 0 and
// none when it is absent, or a code.
int Look(ModuleData* set, uint32_t kind, const TString* setName, const RunDevSpData& rec, ModuleData** out) {
  *out = nullptr;
  if (kind == kKindFile) {
    if (rec.member > 0) return 0;  // a file set has one member
    ModuleData* dev = nullptr;
    int r = FileDevice(set, &dev);
    if (r == 0) r = DevProbe(DevDataOf(dev), &DevDataOf(dev)->info);
    if (r == 0) r = FileServes(DevDataOf(dev)->info, kind, setName, rec);
    if (r == 0) r = Attach(dev, set, kind, setName, rec);
    if (r) return Drop(dev), r;
    *out = dev;
    return 0;
  }
  for (int drive = 0;; ++drive) {
    ModuleData* dev = DevNewDevice(kind, drive, nullptr, false);
    if (!dev) return kErrNoMemory;
    DevDeviceData* d = DevDataOf(dev);
    if (DevDriveDescribe(drive, d) != 0) return Drop(dev), 0;  // no more drives
    int probed = d->kind == kind ? DevProbe(d, &d->info) : kErrNotSupported;
    if (probed == 0 && d->changerUser && d->info.state != kDevNoMedium && !DevChangerDriveFull(d))
      d->info = DevMediumInfo{};  // not the changer's tape: the drive is empty to it
    bool serves = probed == 0 && Serves(kind, d->info, rec);
    if (!serves && d->changerUser && (probed == 0 || probed == kErrCorrupt)) {
      // A changer's drive has its changer load a tape that serves.
      if (probed) d->info = DevMediumInfo{};
      auto test = [kind, &rec](const DevMediumInfo& info) { return Serves(kind, info, rec); };
      serves = DevChangerLoad(d, test, &d->info) == 0;
    }
    if (!serves || DevDriveReserve(drive, 1) != 0) {
      Drop(dev);
      continue;
    }
    if (int r = Attach(dev, set, kind, setName, rec)) {
      DevDriveReserve(drive, 0);
      return Drop(dev), r;
    }
    *out = dev;
    return 0;
  }
}

// When an unattended run's wait for a medium ends (file time), or 0 for a run with a
// user, who puts the medium in or stops the wait.
uint64_t UnattendedDeadline() {
  auto* execution = FromWord<ModuleData*>(Lookup("DExc"_fc));
  const bool byHand = !execution || execution->send("EnII"_fc) != 0;
  if (byHand && !DevNoUser()) return 0;
  int64_t minutes = ProgGetOption(kDevUnattendedWaitOption);
  if (minutes <= 0) minutes = kDevUnattendedWaitDefault;
  constexpr uint64_t kTicksPerMinute = 60ull * 10000000ull;
  TDate now;
  now.SetToCurrent();
  return now.ToFileTime() + uint64_t(minutes) * kTicksPerMinute;
}

bool Passed(uint64_t deadline) {
  TDate now;
  now.SetToCurrent();
  return now.ToFileTime() >= deadline;
}

}  // namespace

int RunRequest(ModuleData* set, ModuleData** driver, ModuleData** device, ModuleData* requester, uint32_t kind,
               const TString* setName, intptr_t) {
  if (driver) *driver = nullptr;
  if (device) *device = nullptr;
  if (!driver || !device || !requester) return kErrBadArgument;
  if (kind != kKindFile && kind != kKindDisk && kind != kKindTape) return kErrNotSupported;
  RunDevSpData rec;
  requester->send("RDNx"_fc, &rec);
  uint64_t deadline = 0;  // set when the wait begins
  bool waited = false;
  for (;;) {
    if (rec.member < 0) return 0;
    uint64_t generation = DevDriveGeneration();  // a change from here on is not missed
    ModuleData* dev = nullptr;
    if (int r = Look(set, kind, setName, rec, &dev)) return r;
    if (dev) {
      *device = dev;
      *driver = DevDataOf(dev)->driver;
      return 0;
    }
    if (requester->send("RDCh"_fc, rec.member, &rec.packedName) == -1) return 0;
    // The requester may want another member now (it skipped this one): look for that at once.
    RunDevSpData again;
    requester->send("RDNx"_fc, &again);
    bool same = again.member == rec.member && again.mediumId == rec.mediumId && again.packedName == rec.packedName;
    rec = again;
    if (!same) continue;
    if (!waited) {
      waited = true;
      deadline = UnattendedDeadline();
    }
    do {
      if (requester->send("RDCn"_fc) == kDevCancelled) return 0;
      if (deadline && Passed(deadline)) return kDevNoMediumInTime;
    } while (!DevDriveWait(generation, DevRequestInterval()));
    requester->send("RDNx"_fc, &rec);
  }
}

int RunRelease(ModuleData*, ModuleData* device, uint32_t) {
  if (!device || device->cls != gDeviceClass) return kErrBadArgument;
  DevDeviceData* d = DevDataOf(device);
  if (d->listed || !d->driver) return kErrBadArgument;
  int r = int(d->driver->send("DVCl"_fc));
  d->driver->send("Dspo"_fc);
  d->driver = nullptr;
  if (d->drive >= 0) DevDriveReserve(d->drive, 0);
  device->send("Dspo"_fc);
  return r;
}
