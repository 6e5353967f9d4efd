// The drives of this machine, the device list '@DVL' and the media searches.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "devices/devchanger.h"
#include "devices/devinternal.h"
#include "spine/kernel.h"
#include "spine/scsitools.h"

ClassData* gDevListClass = nullptr;

namespace {

constexpr uint32_t kKindFile = "KTPf"_fc;
constexpr uint32_t kKindDisk = "KTPd"_fc;
constexpr uint32_t kKindTape = "KTTp"_fc;
constexpr char kMemberFile[] = "/member.kdm";

struct Drive {
  uint32_t kind;
  TString name;
  TString folder;
  TString medium;              // the medium in the drive, empty when none
  int scsiUser = 0;            // a SCSI drive: its user; it tells of its medium itself
  int changerUser = 0;         // a changer's drive: the changer's user and the drive's element
  int element = 0;
  bool loggedIn = false;
  bool gone = false;             // taken away (DevDriveRemove); its number stays taken
  ModuleData* device = nullptr;  // the list's device object, made by a search
};

// What the last 'DVVP' saw of a drive.
struct Seen {
  bool present = false;
  TString medium;
};

// Guarded by gMu: the drives, the count of their changes, and the settings below.
std::mutex gMu;
std::condition_variable gChanged;
std::vector<Drive> gDrives;
uint64_t gGeneration = 0;
int gIntervalMs = 1000;
bool gNoUser = false;     // every wait for a medium is unattended
int gVolumeScanning = 0;  // 'DVVS': removable disks are read again at each look
std::vector<Seen> gSeen;  // by drive number
void (*gDriveReader)() = nullptr;

bool KnownKind(uint32_t kind) { return kind == kKindFile || kind == kKindDisk || kind == kKindTape; }

// The list's devices of the drives that pass the test, made when missing.
template <class Test>
std::vector<ModuleData*> ListDevices(Test test) {
  std::vector<int> missing;
  {
    std::lock_guard lk(gMu);
    for (size_t i = 0; i < gDrives.size(); ++i)
      if (!gDrives[i].gone && test(gDrives[i]) && !gDrives[i].device) missing.push_back(int(i));
  }
  for (int i : missing) {
    ModuleData* obj = DevNewDevice(gDrives[size_t(i)].kind, i, nullptr, true);
    std::lock_guard lk(gMu);
    if (obj && !gDrives[size_t(i)].device) gDrives[size_t(i)].device = obj;
    else if (obj) obj->send("Dspo"_fc);
  }
  std::vector<ModuleData*> out;
  std::lock_guard lk(gMu);
  for (const Drive& d : gDrives)
    if (!d.gone && test(d) && d.device) out.push_back(d.device);
  return out;
}

// The list's device of drive i, made when missing (also for a drive taken away).
ModuleData* DeviceOf(int i) {
  uint32_t kind;
  {
    std::lock_guard lk(gMu);
    if (gDrives[size_t(i)].device) return gDrives[size_t(i)].device;
    kind = gDrives[size_t(i)].kind;
  }
  ModuleData* obj = DevNewDevice(kind, i, nullptr, true);
  std::lock_guard lk(gMu);
  if (obj && !gDrives[size_t(i)].device) return gDrives[size_t(i)].device = obj;
  if (obj) obj->send("Dspo"_fc);
  return gDrives[size_t(i)].device;
}

// Reads the media of the removable disks (disks) or of the other drives.
int Scan(bool disks) {
  for (ModuleData* dev : ListDevices([disks](const Drive& d) { return (d.kind == kKindDisk) == disks; }))
    dev->send("DVmt"_fc, nullptr, 0, 1);
  return 0;
}

// A device of the kind holding the medium; removable disks as the last scan read them,
// unless volume scanning is on or fresh is set.
ModuleData* Look(const DevMediaCreateData* desc, uint32_t flags, bool fresh) {
  int read;
  {
    std::lock_guard lk(gMu);
    read = fresh || gVolumeScanning || desc->kind != kKindDisk;
  }
  for (ModuleData* dev : ListDevices([desc](const Drive& d) { return d.kind == desc->kind; }))
    if (dev->send("DVmt"_fc, desc, flags, read)) return dev;
  return nullptr;
}

int listVolumeScanning(ModuleData*, int on) {
  std::lock_guard lk(gMu);
  int was = gVolumeScanning;
  gVolumeScanning = on ? 1 : 0;
  return was;
}

int listPoll(ModuleData*) {
  void (*reader)();
  {
    std::lock_guard lk(gMu);
    reader = gDriveReader;
  }
  if (reader) reader();
  std::vector<std::pair<uint32_t, int>> changes;  // selector, drive
  {
    std::lock_guard lk(gMu);
    gSeen.resize(gDrives.size());
    for (size_t i = 0; i < gDrives.size(); ++i) {
      const Drive& d = gDrives[i];
      Seen& was = gSeen[i];
      const bool present = !d.gone;
      if (present && !was.present) changes.emplace_back("DVAD"_fc, int(i));
      else if (!present && was.present) changes.emplace_back("DVDL"_fc, int(i));
      else if (present && !(was.medium == d.medium)) changes.emplace_back("DVMD"_fc, int(i));
      was.present = present;
      was.medium = d.medium;
    }
  }
  for (const auto& [sel, drive] : changes) {
    ModuleData* dev = DeviceOf(drive);
    if (!dev) continue;
    dev->send("DVmt"_fc, nullptr, 0, 1);  // what 'DVGS' and 'Gnam' answer is read now
    TransBlock("PDev"_fc, sel, dev);
  }
  return 0;
}

void ListClassBuild(ClassData* cls) {
  ModDefineClass(cls, "DVVS"_fc, Hnd<listVolumeScanning>);
  ModDefineClass(cls, "DVVP"_fc, Hnd<listPoll>);
}

void ListBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@DVL"_fc, 0, 0, ListClassBuild, &gDevListClass);
}

ModuleData* gListBoot = MakeBoot("@roo"_fc, ListBootProc);

}  // namespace

int DevDriveAdd(uint32_t kind, const TString& name, const TString& mediaFolder) {
  if (kind != kKindDisk && kind != kKindTape) return kErrNotSupported;
  std::lock_guard lk(gMu);
  gDrives.push_back(Drive{kind, name, mediaFolder, TString()});
  ++gGeneration;
  gChanged.notify_all();
  return int(gDrives.size() - 1);
}

namespace {

// The drive that is the SCSI user, or -1 (gMu held).
int ScsiDriveOf(int user) {
  for (size_t i = 0; i < gDrives.size(); ++i)
    if (!gDrives[i].gone && gDrives[i].scsiUser == user) return int(i);
  return -1;
}

}  // namespace

int DevDriveAddScsi(int user, const TString& name) {
  if (user <= 0) return kErrBadArgument;
  std::lock_guard lk(gMu);
  if (int known = ScsiDriveOf(user); known >= 0) return known;
  Drive d{kKindTape, name, TString(), TString()};
  d.scsiUser = user;
  gDrives.push_back(d);
  ++gGeneration;
  gChanged.notify_all();
  return int(gDrives.size() - 1);
}

int DevChangerAdd(int changerUser, int drive, int element) {
  if (changerUser <= 0 || element < 0 || element > 0xFFFF) return kErrBadArgument;
  std::lock_guard lk(gMu);
  if (drive < 0 || size_t(drive) >= gDrives.size() || gDrives[size_t(drive)].gone || !gDrives[size_t(drive)].scsiUser)
    return kErrBadArgument;
  gDrives[size_t(drive)].changerUser = changerUser;
  gDrives[size_t(drive)].element = element;
  ++gGeneration;
  gChanged.notify_all();
  return 0;
}

namespace {

// The drive of the SCSI tape drive at a port and target, or -1.
int ScsiDriveAt(uint8_t port, uint8_t target) {
  std::vector<std::pair<int, int>> users;  // drive, user
  {
    std::lock_guard lk(gMu);
    for (size_t i = 0; i < gDrives.size(); ++i)
      if (!gDrives[i].gone && gDrives[i].scsiUser) users.emplace_back(int(i), gDrives[i].scsiUser);
  }
  for (auto [drive, user] : users) {
    ScsiInfo info{};
    if (ScsiAddrInfo(user, &info) == 0 && info.bus == port && info.target == target) return drive;
  }
  return -1;
}

// Each changer's drive elements whose descriptor names the SCSI target of their device, as
// the changer's drives.
void PairChangers() {
  for (int user = ScsiEnum(0); user; user = ScsiEnum(user)) {
    ScsiIdentData id{};
    ScsiInfo where{};
    if (ScsiGetIdent(user, &id) != 0 || id.bytes[0] != 0x08 || ScsiAddrInfo(user, &where) != 0) continue;
    std::vector<DevElement> drives;
    if (DevChangerElements(user, 4, &drives) != 0) continue;
    for (const DevElement& e : drives) {
      int drive = e.addressValid ? ScsiDriveAt(where.bus, e.target) : -1;
      if (drive >= 0) DevChangerAdd(user, drive, e.address);
    }
  }
}

}  // namespace

int DevScsiAddDrives() {
  if (ScsiInit(1) != 0) return 0;
  int added = 0;
  for (int user = ScsiEnum(0); user; user = ScsiEnum(user)) {
    ScsiIdentData id{};
    // A connected (qualifier 0) sequential-access device.
    if (ScsiGetIdent(user, &id) != 0 || id.bytes[0] != 0x01) continue;
    {
      std::lock_guard lk(gMu);
      if (ScsiDriveOf(user) >= 0) continue;
    }
    TString addr, name(u"Tape ");
    ScsiAddrToStr(user, &addr);
    name.Append(addr);
    if (DevDriveAddScsi(user, name) >= 0) ++added;
  }
  PairChangers();
  return added;
}

int DevDriveLoad(int drive, const TString& medium) {
  std::lock_guard lk(gMu);
  if (drive < 0 || size_t(drive) >= gDrives.size() || gDrives[size_t(drive)].gone) return kErrBadArgument;
  if (gDrives[size_t(drive)].scsiUser) return kErrNotSupported;
  gDrives[size_t(drive)].medium = medium;
  ++gGeneration;
  gChanged.notify_all();
  return 0;
}

void DevDriveClearAll() {
  std::vector<ModuleData*> devices;
  {
    std::lock_guard lk(gMu);
    for (Drive& d : gDrives)
      if (d.device) devices.push_back(d.device);
    gDrives.clear();
    gSeen.clear();
    ++gGeneration;
    gChanged.notify_all();
  }
  for (ModuleData* dev : devices) dev->send("Dspo"_fc);
}

int DevDriveFind(const TString& name) {
  std::lock_guard lk(gMu);
  for (size_t i = 0; i < gDrives.size(); ++i)
    if (!gDrives[i].gone && gDrives[i].name == name) return int(i);
  return -1;
}

int DevDriveRemove(int drive) {
  std::lock_guard lk(gMu);
  if (drive < 0 || size_t(drive) >= gDrives.size() || gDrives[size_t(drive)].gone) return kErrBadArgument;
  gDrives[size_t(drive)].gone = true;
  gDrives[size_t(drive)].medium.Clear();
  ++gGeneration;
  gChanged.notify_all();
  return 0;
}

TString DevDriveMedium(int drive) {
  std::lock_guard lk(gMu);
  if (drive < 0 || size_t(drive) >= gDrives.size()) return TString();
  return gDrives[size_t(drive)].medium;
}

void DevSetDriveReader(void (*reader)()) {
  std::lock_guard lk(gMu);
  gDriveReader = reader;
}

void DevSetRequestInterval(int ms) {
  std::lock_guard lk(gMu);
  gIntervalMs = ms > 0 ? ms : 1;
}

int DevRequestInterval() {
  std::lock_guard lk(gMu);
  return gIntervalMs;
}

void DevSetNoUser(bool on) {
  std::lock_guard lk(gMu);
  gNoUser = on;
}

bool DevNoUser() {
  std::lock_guard lk(gMu);
  return gNoUser;
}

int DevDriveDescribe(int drive, DevDeviceData* d) {
  std::lock_guard lk(gMu);
  if (drive < 0 || size_t(drive) >= gDrives.size()) return kErrBadArgument;
  const Drive& v = gDrives[size_t(drive)];
  d->kind = v.kind;
  d->drive = drive;
  d->driveName = v.name;
  d->scsiUser = v.gone ? 0 : v.scsiUser;
  d->changerUser = v.gone ? 0 : v.changerUser;
  d->element = v.element;
  d->path.clear();
  if (!v.gone && v.medium.Length()) d->path = v.folder.ToUtf8() + "/" + v.medium.ToUtf8() + (v.kind == kKindTape ? "" : kMemberFile);
  return 0;
}

int DevDriveReserve(int drive, int on) {
  std::lock_guard lk(gMu);
  if (drive < 0 || size_t(drive) >= gDrives.size()) return kErrBadArgument;
  Drive& v = gDrives[size_t(drive)];
  if (on && v.loggedIn) return kErrBusy;
  v.loggedIn = on != 0;
  return 0;
}

uint64_t DevDriveGeneration() {
  std::lock_guard lk(gMu);
  return gGeneration;
}

bool DevDriveWait(uint64_t generation, int ms) {
  std::unique_lock lk(gMu);
  return gChanged.wait_for(lk, std::chrono::milliseconds(ms), [generation] { return gGeneration != generation; });
}

int DevScan(intptr_t) { return Scan(false); }
int DevVolScan(intptr_t) { return Scan(true); }

int DevFind(const DevMediaCreateData* desc, intptr_t, ModuleData** device, uint32_t flags, ModuleData*,
            int seconds) {
  if (device) *device = nullptr;
  if (!desc || !device) return kErrBadArgument;
  if (!KnownKind(desc->kind)) return kErrNotSupported;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (bool fresh = flags & kDevFindWait;; fresh = true) {
    uint64_t generation = DevDriveGeneration();
    if (ModuleData* dev = Look(desc, flags, fresh)) {
      *device = dev;
      return 0;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (!(flags & kDevFindWait) || left.count() <= 0) return kErrNotFound;
    DevDriveWait(generation, int(left.count()));
  }
}

int DevMediaName(uint32_t kind, TString* out) {
  if (!out) return kErrBadArgument;
  if (kind == kKindFile) *out = TString(u"file");
  else if (kind == kKindDisk) *out = TString(u"removable disk");
  else if (kind == kKindTape) *out = TString(u"tape");
  else return kErrNotSupported;
  return 0;
}

int DevPreflight(uint32_t kind, const TString* name) {
  if (!KnownKind(kind)) return kErrNotSupported;
  if (!name || name->Length() == 0 || name->Length() > kDevHeaderNameMax) return kErrBadName;
  return 0;
}
