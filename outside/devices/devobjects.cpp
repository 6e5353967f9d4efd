// The device ('@DVD') and driver ('@DVR') classes, and the member file they work.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "devices/devinternal.h"
#include "devices/devio.h"
#include "spine/kernel.h"
#include "spine/synch.h"

ClassData* gDeviceClass = nullptr;
ClassData* gDevDriverClass = nullptr;

namespace {

constexpr uint32_t kSetKindFile = "KTPf"_fc;

bool IsFileDevice(const DevDeviceData* d) { return d->kind == kSetKindFile; }

uint64_t NewMediumId() {
  std::random_device rd;
  uint64_t id = 0;
  while (id == 0) id = uint64_t(rd()) << 32 | rd();
  return id;
}

// The file device writes only while the set's document holds nothing but its data
// ('Rgds' answers 0): otherwise the set's catalog follows the data in the file.
int WritableHere(DevDeviceData* d, const DevSession* s) {
  if (!s->writable) return kErrLocked;
  if (IsFileDevice(d) && d->set) {
    uint64_t size = 0;
    d->set->send("Rgds"_fc, &size);
    if (size) return kErrLocked;
  }
  return 0;
}

// ---- Device ----

intptr_t devSetup(ModuleData* self) {
  intptr_t r = gDeviceClass->pass("Setu"_fc);
  *SliceOf<DevDeviceData*>(self, gDeviceClass) = new (std::nothrow) DevDeviceData;
  return r;
}

intptr_t devDispose(ModuleData* self) {
  DevDeviceData*& d = *SliceOf<DevDeviceData*>(self, gDeviceClass);
  delete d;
  d = nullptr;
  return gDeviceClass->pass("Dspo"_fc);
}

uint32_t devFlags(ModuleData*) { return kDevFlagLargeBuffers; }

int devStatus(ModuleData* self, DevStatus* out) {
  DevDeviceData* d = DevDataOf(self);
  if (!out) return kErrBadArgument;
  *out = DevStatus{};
  out->blockSize = kDevBlockSize;
  out->transferSize = kDevTransferSize;
  out->code = d->info.state;
  out->kindByte = IsFileDevice(d) ? kDevKindFile : kDevKindDisk;
  out->usedBlocks = (d->info.used + kDevBlockSize - 1) / kDevBlockSize;
  out->capacityBlocks = out->usedBlocks;
  struct statvfs vfs;
  std::string where = d->path;
  if (d->drive >= 0 && !where.empty()) where = where.substr(0, where.find_last_of('/'));
  if (!where.empty() && statvfs(where.c_str(), &vfs) == 0)
    out->capacityBlocks += uint64_t(vfs.f_bavail) * vfs.f_frsize / kDevBlockSize;
  if (d->info.state == kDevMediumReady || d->info.state == kDevEmptyMember) out->name = d->info.header.mediumName;
  out->driveName = d->driveName;
  return 0;
}

int devPrepare(ModuleData*, intptr_t, intptr_t) { return 0; }

int devInit(ModuleData* self, intptr_t, intptr_t, const DevMediaCreateData* desc) {
  DevDeviceData* d = DevDataOf(self);
  if (!desc || !d->driver) return kErrBadArgument;
  return DevInitialise(self, DevSessionOf(d->driver), desc);
}

uint32_t devKind(ModuleData* self) { return DevDataOf(self)->kind; }

int devName(ModuleData* self, TString* out) {
  const DevDeviceData* d = DevDataOf(self);
  if (out) *out = d->info.state == kDevMediumReady || d->info.state == kDevEmptyMember ? d->info.header.mediumName : TString();
  return 0;
}

int devCipher(ModuleData* self, TCipher* out) {
  const DevDeviceData* d = DevDataOf(self);
  if (!out) return kErrBadArgument;
  if (d->info.state == kDevMediumReady || d->info.state == kDevEmptyMember) *out = d->info.header.cipher;
  else out->Reset();
  return 0;
}

// 'DVmt'(desc or null, flags, read): with read, reads the drive's medium again; 1 when it is the
// one described.
int devMatch(ModuleData* self, const DevMediaCreateData* desc, uint32_t flags, int read) {
  DevDeviceData* d = DevDataOf(self);
  if (read && (DevDriveDescribe(d->drive, d) != 0 || DevProbe(d, &d->info) != 0)) d->info = DevMediumInfo{};
  return desc && DevMatches(d->info, desc->kind, desc->name, desc->memberId, flags & kDevFindByName) ? 1 : 0;
}

// ---- Driver ----

DevDeviceData* Dev(ModuleData* driver) { return DevDataOf(DevSessionOf(driver)->device); }

intptr_t drvSetup(ModuleData* self) {
  intptr_t r = gDevDriverClass->pass("Setu"_fc);
  *SliceOf<DevSession*>(self, gDevDriverClass) = new (std::nothrow) DevSession;
  return r;
}

intptr_t drvDispose(ModuleData* self) {
  DevSession*& s = *SliceOf<DevSession*>(self, gDevDriverClass);
  if (s) {
    s->queue.Close(0);
    if (s->fd >= 0) close(s->fd);
  }
  delete s;
  s = nullptr;
  return gDevDriverClass->pass("Dspo"_fc);
}

// Stops a reading queue, leaving the medium where the reader stands.
void StopReading(DevSession* s) {
  if (s->queue.Mode() != kDevQueueRead) return;
  uint64_t at = s->queue.GetOffset() - s->queue.ExtraCount();
  s->queue.Close(0);
  s->medium.Seek(s->segStart + at);
}

// Ends a queue left open: a writing one is flushed.
int CloseQueue(DevSession* s) {
  if (s->queue.Mode() == kDevQueueWrite) {
    int r = s->queue.Close(1);
    if (r) s->error = r;
    return r;
  }
  StopReading(s);
  return 0;
}

int drvOpen(ModuleData* self, int mode, intptr_t, TDeviceQueue** out) {
  DevSession* s = DevSessionOf(self);
  DevDeviceData* d = Dev(self);
  if (mode != kDevQueueWrite && mode != kDevQueueRead) return kErrBadArgument;
  if (int r = CloseQueue(s)) return r;
  s->reopen = false;
  if (mode == kDevQueueWrite) {
    if (int r = WritableHere(d, s)) return r;
    if (IsFileDevice(d) && !s->started) {
      if (int r = int(d->set->send("Rswr"_fc))) return r;
      s->started = true;
    }
    if (d->info.state == kDevBlankMedium) {
      if (int r = DevInitialise(s->device, s, &s->naming)) return r;
    }
  } else {
    s->medium.SetEnd(DevDataEnd(d, s->fd));
  }
  s->lastMode = mode;
  s->segStart = s->medium.Tell();
  if (out) *out = &s->queue;
  return 0;
}

int drvSeek(ModuleData* self, uint32_t position, intptr_t, intptr_t) {
  DevSession* s = DevSessionOf(self);
  DevDeviceData* d = Dev(self);
  if (s->queue.Mode() >= 0) return kErrBusy;
  uint64_t at = d->dataAt + uint64_t(position) * kDevBlockSize;
  // The file device asks the set whether its data reaches the position.
  bool inData = IsFileDevice(d) ? d->set->send("KTdf"_fc, at) != 0 : at <= DevDataEnd(d, s->fd);
  if (!inData) return kDevEndOfData;
  s->medium.Seek(at);
  s->segStart = at;
  return 0;
}

int drvReposition(ModuleData* self, uint32_t block) {
  DevSession* s = DevSessionOf(self);
  uint64_t at = s->segStart + uint64_t(block) * kDevBlockSize;
  if (at > DevDataEnd(Dev(self), s->fd)) return kDevEndOfData;
  if (s->queue.Mode() == kDevQueueRead) {
    StopReading(s);
    s->reopen = true;
  }
  s->medium.Seek(at);
  if (!s->reopen) return 0;
  s->reopen = false;
  s->queue.SetOffset(uint64_t(block) * kDevBlockSize);
  return s->queue.Open(kDevBlockSize, kDevTransferSize, kDevQueueRead);
}

int drvNextSegment(ModuleData*) { return 0; }

int drvTell(ModuleData* self, uint32_t* position, uint32_t* block) {
  DevSession* s = DevSessionOf(self);
  uint64_t at = s->medium.Tell(), data = Dev(self)->dataAt;
  uint64_t pos = (at - data) / kDevBlockSize, moved = (at - s->segStart) / kDevBlockSize;
  if (pos > UINT32_MAX) return kErrNotSupported;
  if (position) *position = uint32_t(pos);
  if (block) *block = uint32_t(moved);
  return 0;
}

int drvStopReading(ModuleData* self) {
  DevSession* s = DevSessionOf(self);
  if (s->queue.Mode() == kDevQueueRead) {
    StopReading(s);
    s->reopen = true;
  }
  return 0;
}

void drvStart(ModuleData* self, intptr_t, TSynch* synch, int* result) {
  if (result) *result = DevSessionOf(self)->queue.GetError();
  if (synch) synch->Signal();
}

intptr_t drvFree(ModuleData* self) {
  struct statvfs vfs;
  if (fstatvfs(DevSessionOf(self)->fd, &vfs) != 0) return 0;
  return intptr_t(uint64_t(vfs.f_bavail) * vfs.f_frsize / kDevBlockSize);
}

int drvSegmentLimit(ModuleData*, uint64_t* out) {
  if (out) *out = 0;
  return 0;
}

int drvPendingError(ModuleData* self) {
  DevSession* s = DevSessionOf(self);
  return s->queue.Mode() >= 0 ? s->queue.GetError() : s->error;
}

int drvClose(ModuleData* self) {
  DevSession* s = DevSessionOf(self);
  int r = 0;
  if (s->queue.Mode() == kDevQueueWrite) {
    r = s->queue.Close(0);  // what was not flushed is given up
    if (r) s->error = r;
  }
  StopReading(s);
  s->reopen = false;
  if (s->writable && s->fd >= 0) {
    int sync = DevDataSync(s->fd);
    if (!r) r = sync;
  }
  return r;
}

int drvEject(ModuleData* self, intptr_t) {
  DevDeviceData* d = Dev(self);
  return d->drive >= 0 ? DevDriveLoad(d->drive, TString()) : 0;
}

int drvZero(ModuleData*) { return 0; }

int drvId(ModuleData* self, uint64_t* out) {
  const DevDeviceData* d = Dev(self);
  if (out) *out = d->info.state == kDevBlankMedium ? 0 : d->info.header.memberId;
  return 0;
}

int drvCreated(ModuleData* self, TDate* out) {
  const DevDeviceData* d = Dev(self);
  if (out) *out = d->info.state == kDevBlankMedium ? TDate() : d->info.header.date;
  return 0;
}

int drvStatus(ModuleData* self, DevStatus* out) { return devStatus(DevSessionOf(self)->device, out); }

struct Entry {
  uint32_t sel;
  Handler h;
};

void DeviceClassBuild(ClassData* cls) {
  const Entry table[] = {
      {"Setu"_fc, Hnd<devSetup>}, {"Dspo"_fc, Hnd<devDispose>}, {"DVGF"_fc, Hnd<devFlags>},
      {"DVGS"_fc, Hnd<devStatus>}, {"DVPS"_fc, Hnd<devPrepare>}, {"DVIn"_fc, Hnd<devInit>},
      {"DVSg"_fc, Hnd<devKind>}, {"Gnam"_fc, Hnd<devName>}, {"DVGY"_fc, Hnd<devCipher>},
      {"DVmt"_fc, Hnd<devMatch>},
  };
  for (const Entry& e : table) ModDefine(cls, e.sel, e.h);
}

void DriverClassBuild(ClassData* cls) {
  const Entry table[] = {
      {"Setu"_fc, Hnd<drvSetup>},          {"Dspo"_fc, Hnd<drvDispose>},     {"DVOp"_fc, Hnd<drvOpen>},
      {"DVSk"_fc, Hnd<drvSeek>},           {"DVRS"_fc, Hnd<drvReposition>},  {"DVSC"_fc, Hnd<drvNextSegment>},
      {"DVTl"_fc, Hnd<drvTell>},           {"DVCr"_fc, Hnd<drvStopReading>}, {"DVSt"_fc, Hnd<drvStart>},
      {"DVGf"_fc, Hnd<drvFree>},           {"DVSL"_fc, Hnd<drvSegmentLimit>}, {"DVEF"_fc, Hnd<drvPendingError>},
      {"DVCl"_fc, Hnd<drvClose>},          {"DVEj"_fc, Hnd<drvEject>},       {"DVPL"_fc, Hnd<drvZero>},
      {"DSpn"_fc, Hnd<drvZero>},           {"DVCs"_fc, Hnd<drvZero>},        {"Guid"_fc, Hnd<drvId>},
      {"Gcrt"_fc, Hnd<drvCreated>},        {"DVGS"_fc, Hnd<drvStatus>},
  };
  for (const Entry& e : table) ModDefine(cls, e.sel, e.h);
}

void DeviceBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@DVD"_fc, 0, sizeof(DevDeviceData*), DeviceClassBuild, &gDeviceClass);
}
void DriverBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@DVR"_fc, 0, sizeof(DevSession*), DriverClassBuild, &gDevDriverClass);
}

ModuleData* gDeviceBoot = MakeBoot("@roo"_fc, DeviceBootProc);
ModuleData* gDriverBoot = MakeBoot("@roo"_fc, DriverBootProc);

}  // namespace

DevDeviceData* DevDataOf(ModuleData* device) { return *SliceOf<DevDeviceData*>(device, gDeviceClass); }
DevSession* DevSessionOf(ModuleData* driver) { return *SliceOf<DevSession*>(driver, gDevDriverClass); }

ModuleData* DevNewDevice(uint32_t kind, int drive, ModuleData* set, bool ownMonitor) {
  auto* obj = FromWord<ModuleData*>(gDeviceClass->send(ownMonitor ? "NwMU"_fc : "New "_fc));
  if (!obj) return nullptr;
  obj->send("Setu"_fc);
  DevDeviceData* d = DevDataOf(obj);
  if (!d) {
    obj->send("Dspo"_fc);
    return nullptr;
  }
  d->kind = kind;
  d->drive = drive;
  d->set = set;
  d->listed = ownMonitor;
  if (kind == kSetKindFile) {
    d->headerAt = kDevDataFileHeaderOffset;
    d->dataAt = kDevFileDataOffset;
  } else {
    d->headerAt = 0;
    d->dataAt = kDevHeaderSize;
  }
  return obj;
}

ModuleData* DevNewDriver(ModuleData* device, int fd, bool writable) {
  auto* obj = FromWord<ModuleData*>(gDevDriverClass->send("New "_fc));
  if (!obj) return nullptr;
  obj->send("Setu"_fc);
  DevSession* s = DevSessionOf(obj);
  if (!s) {
    obj->send("Dspo"_fc);
    return nullptr;
  }
  s->device = device;
  s->fd = fd;
  s->writable = writable;
  s->medium = DevFileMedium(fd);
  s->medium.Seek(DevDataOf(device)->dataAt);
  s->segStart = DevDataOf(device)->dataAt;
  DevDataOf(device)->driver = obj;
  return obj;
}

uint64_t DevDataEnd(DevDeviceData* d, int fd) {
  if (IsFileDevice(d) && d->set) {
    uint64_t size = 0;
    d->set->send("Rgds"_fc, &size);
    if (size) return size;
  }
  struct stat st;
  return fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

int DevProbe(DevDeviceData* d, DevMediumInfo* info) {
  *info = DevMediumInfo{};
  if (d->path.empty()) return 0;  // no medium
  int fd = open(d->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return kErrOpenFailed;
    if (IsFileDevice(d)) return kErrNotFound;
    std::string folder = d->path.substr(0, d->path.find_last_of('/'));
    struct stat st;
    info->state = stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? kDevBlankMedium : kDevNoMedium;
    return 0;
  }
  info->state = kDevBlankMedium;
  int r = DevHeaderLoad(fd, d->headerAt, &info->header);
  if (r == 0) {
    uint64_t end = DevDataEnd(d, fd);
    info->used = end > d->dataAt ? end - d->dataAt : 0;
    info->state = info->used ? kDevMediumReady : kDevEmptyMember;
  } else if (r == kErrCorrupt) {
    r = 0;  // no header: a blank medium
  }
  close(fd);
  return r;
}

int DevOpenMember(const DevDeviceData* d, int* fd, bool* writable) {
  int create = d->drive >= 0 ? O_CREAT : 0;
  *writable = true;
  *fd = open(d->path.c_str(), O_RDWR | O_CLOEXEC | create, 0600);
  if (*fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    *writable = false;
    *fd = open(d->path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (*fd >= 0) return 0;
  return errno == ENOENT ? kErrNotFound : kErrOpenFailed;
}

bool DevMatches(const DevMediumInfo& info, uint32_t kind, const TString& name, uint64_t id, bool byName) {
  if (name.Length() == 0) return info.state == kDevBlankMedium;
  if (info.state != kDevMediumReady && info.state != kDevEmptyMember) return false;
  const DevMediaHeader& h = info.header;
  return h.mediumName == name && (kind == 0 || h.setKind == kind) && (byName || id == 0 || h.memberId == id);
}

int DevInitialise(ModuleData* device, DevSession* s, const DevMediaCreateData* desc) {
  DevDeviceData* d = DevDataOf(device);
  if (int r = WritableHere(d, s)) return r;
  if (s->queue.Mode() >= 0) return kErrBusy;
  DevMediaHeader h;
  h.medium = IsFileDevice(d) ? kDevMediumDataFile : kDevMediumDisk;
  h.setKind = desc->kind ? desc->kind : d->kind;
  h.memberId = desc->memberId ? desc->memberId : NewMediumId();
  h.date.SetToCurrent();
  h.memberIndex = desc->memberIndex;
  h.blockSize = kDevBlockSize;
  h.setName = desc->setName;
  h.mediumName = desc->name;
  h.cipher = desc->cipher;
  uint8_t probe[kDevHeaderSize];
  if (int r = DevHeaderWrite(h, probe)) return r;  // a name too long changes nothing
  if (ftruncate(s->fd, off_t(d->dataAt)) != 0) return kErrWriteFault;
  if (int r = DevHeaderStore(s->fd, d->headerAt, h)) return r;
  d->info.state = kDevEmptyMember;
  d->info.header = h;
  d->info.used = 0;
  s->medium.Seek(d->dataAt);
  s->segStart = d->dataAt;
  return 0;
}
