// The device ('@DVD') and driver ('@DVR') classes.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "devices/devinternal.h"
#include "devices/devio.h"
#include "spine/kernel.h"
#include "spine/synch.h"

// Binds message selectors to handler functions for two classes, and creates their objects. An
// object's class slice holds one pointer, to a DevDeviceData for a device or a DevSession for a
// driver, so 'Setu' has to run before the handlers that follow that pointer. A driver reaches its
// device through its session, which also owns the queue, the medium and the descriptor in use. An
// open first ends what the previous open left behind, then readies the medium and hands out the
// session's queue. Status, name and match requests answer from the medium info kept on the device.
ClassData* gDeviceClass = nullptr;
ClassData* gDevDriverClass = nullptr;

namespace {

constexpr uint32_t kSetKindFile = "KTPf"_fc;

bool IsFileDevice(const DevDeviceData* d) { return d->kind == kSetKindFile; }

// ---- Device ----

intptr_t devSetup(ModuleData* self) {
  // The inherited setup goes first. The allocation may leave a null pointer in the slice, which
  // the creating function checks for, since the result returned here is only the inherited one.
  intptr_t r = gDeviceClass->pass("Setu"_fc);
  *SliceOf<DevDeviceData*>(self, gDeviceClass) = new (std::nothrow) DevDeviceData;
  return r;
}

intptr_t devDispose(ModuleData* self) {
  // Taken by reference so that the slice itself is nulled. A null pointer from a failed setup
  // passes through delete harmlessly.
  DevDeviceData*& d = *SliceOf<DevDeviceData*>(self, gDeviceClass);
  delete d;
  d = nullptr;
  return gDeviceClass->pass("Dspo"_fc);
}

uint32_t devFlags(ModuleData* self) {
  const DevDeviceData* d = DevDataOf(self);
  return kDevFlagLargeBuffers | (DevIsTape(d) ? kDevFlagForwardOnly : 0) | (d->scsiUser ? kDevFlagNoFreeCount : 0);
}

int devStatus(ModuleData* self, DevStatus* out) {
  DevDeviceData* d = DevDataOf(self);
  if (!out) return kErrBadArgument;
  *out = DevStatus{};
  out->blockSize = kDevBlockSize;
  out->transferSize = kDevTransferSize;
  out->code = d->info.state;
  out->kindByte = IsFileDevice(d) ? kDevKindFile : DevIsTape(d) ? kDevKindTape : kDevKindDisk;
  // Rounds up, so a single used byte counts as one block and zero bytes as none.
  out->usedBlocks = (d->info.used + kDevBlockSize - 1) / kDevBlockSize;
  out->capacityBlocks = out->usedBlocks;
  // A tape's capacity comes from the medium info and replaces the used count. For the other kinds
  // the used count stays as the base, and the free space of the file system is added to it below.
  if (DevIsTape(d)) out->capacityBlocks = d->info.capacity / kDevBlockSize;
  struct statvfs vfs;
  std::string where = d->path;
  // With a drive number the last path component is cut off, so the file system is asked about the
  // directory and the file itself need not exist. A path without a slash stays whole, because
  // substr then gets npos as its length.
  if (d->drive >= 0 && !where.empty()) where = where.substr(0, where.find_last_of('/'));
  if (!DevIsTape(d) && !where.empty() && statvfs(where.c_str(), &vfs) == 0)
    out->capacityBlocks += uint64_t(vfs.f_bavail) * vfs.f_frsize / kDevBlockSize;
  if (d->info.Named()) out->name = d->info.header.mediumName;
  out->driveName = d->driveName;
  return 0;
}

int devPrepare(ModuleData*, intptr_t, intptr_t) { return 0; }

int devInit(ModuleData* self, intptr_t, intptr_t, const DevMediaCreateData* desc) {
  DevDeviceData* d = DevDataOf(self);
  // Initialising needs the driver's session, so it is refused until DevNewDriver has attached a
  // driver to this device.
  if (!desc || !d->driver) return kErrBadArgument;
  return DevInitialise(self, DevSessionOf(d->driver), desc);
}

uint32_t devKind(ModuleData* self) { return DevDataOf(self)->kind; }

int devName(ModuleData* self, TString* out) {
  const DevDeviceData* d = DevDataOf(self);
  // An unnamed medium yields an empty name and still returns 0, so callers cannot tell the two
  // apart by the result.
  if (out) *out = d->info.Named() ? d->info.header.mediumName : TString();
  return 0;
}

int devId(ModuleData* self, uint64_t* out) {
  const DevDeviceData* d = DevDataOf(self);
  if (out) *out = d->info.Named() ? d->info.header.memberId : 0;
  return 0;
}

int devCipher(ModuleData* self, TCipher* out) {
  const DevDeviceData* d = DevDataOf(self);
  if (!out) return kErrBadArgument;
  if (d->info.Named()) *out = d->info.header.cipher;
  else out->Reset();
  return 0;
}

// 'DVmt'(desc or null, flags, read): with read, reads the drive's medium again; 1 when it is the
// one described.
int devMatch(ModuleData* self, const DevMediaCreateData* desc, uint32_t flags, int read) {
  DevDeviceData* d = DevDataOf(self);
  // A failure of either step clears the info, so that the comparison below never runs against what
  // an earlier medium left there. The probe is skipped when the describe fails.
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
    // The queue has to go before the descriptor and the session. Its destructor joins the worker
    // thread, which may still be transferring through the medium on this descriptor.
    s->queue.reset();  // closed, dropping what it holds
    if (s->fd >= 0) close(s->fd);
  }
  delete s;
  s = nullptr;
  return gDevDriverClass->pass("Dspo"_fc);
}

// Stops a reading queue, leaving the medium where the reader stands. A tape, which moves
// back only by reading its segment again from the start, is left ahead (its read-ahead)
// until it is next used, which a close or a seek elsewhere never needs.
int StopReading(DevDeviceData* d, DevSession* s) {
  if (s->queue->Mode() != kDevQueueRead) return 0;
  // The caller's true position is the offset less the bytes fetched but not yet consumed: with 100
  // taken and 30 left over, it is 70. It must be worked out before Close(0), which drops the held
  // buffer and so loses the leftover count.
  uint64_t at = s->queue->GetOffset() - s->queue->ExtraCount();
  s->queue->Close(0);
  // Tells drvReposition that a reader was stopped here and has to be opened again after the seek.
  s->reopen = true;
  if (!DevIsTape(d)) return DevSeekInSegment(d, s, at);
  s->readerAt = at;
  s->tapeAhead = true;
  return 0;
}

// The file device keeps checks of what it writes, from the set's ('Rgwc') at its first
// writing open of a login (none kept yet: from nothing), cut at each writing open to
// the file as it is then (the set may have cut it meanwhile). While it writes the set
// holds none of them; each time writing stops it hands them over ('Rsbc'), so that the
// set's close need not read its data back for them.
void KeepWrittenChecks(DevDeviceData* d, DevSession* s) {
  if (!IsFileDevice(d) || !d->set || DevIsTape(d)) return;
  auto* file = static_cast<DevFileMedium*>(s->medium.get());
  if (!s->keepAsked) {
    s->keepAsked = true;
    ChunkBlockChecks checks;
    // Serves as a "no position given" mark: unless the set fills in a real position, the checks
    // are not kept, even when the reply itself was acceptable.
    uint64_t at = UINT64_MAX;
    const int r = int(d->set->send("Rgwc"_fc, &checks, &at));
    if (r == kErrNoChunk) checks = ChunkBlockChecks{kChunkCheckBlock, 0, {}};
    if ((r == 0 || r == kErrNoChunk) && at != UINT64_MAX) file->KeepWrittenChecks(std::move(checks), at);
  }
  // Done at each writing open, not just the first, because the file may have become shorter since
  // the checks were last extended.
  struct stat st;
  if (fstat(s->fd, &st) == 0)
    file->FileEndsAt(uint64_t(st.st_size));
  else
    file->KeepWrittenChecks(ChunkBlockChecks{}, 0);  // none kept
  d->set->send("Rsbc"_fc, nullptr, 0);
}

void HandWrittenChecks(DevDeviceData* d, DevSession* s) {
  // keepAsked is set only for a file device that has a set and is not a tape, so it also vouches
  // for the cast and for d->set below.
  if (!s->keepAsked || !s->medium) return;
  auto* file = static_cast<DevFileMedium*>(s->medium.get());
  d->set->send("Rsbc"_fc, file->WrittenChecks(), file->WrittenAt());
}

// Ends what the last open began: a writing queue is flushed and its segment ended.
int EndOpen(DevDeviceData* d, DevSession* s) {
  int r = 0;
  if (s->queue->Mode() == kDevQueueWrite) {
    // Close(1) flushes and joins the worker before the checks are handed over. The worker extends
    // those checks from its own thread as it writes, so they must not be read while it runs.
    r = s->queue->Close(1);
    HandWrittenChecks(d, s);
  } else {
    r = StopReading(d, s);
  }
  // Each step runs only if the one before succeeded. The first failure is kept in the session,
  // where drvPendingError finds it while the queue is closed.
  if (r == 0) r = DevSettleReader(d, s);
  if (r == 0) r = DevEndSegment(d, s);
  if (r) s->error = r;
  return r;
}

// Prepares the medium for one direction and returns the session's queue through out. The queue is
// still closed at that point: EndOpen closed it, and nothing here opens it again.
int drvOpen(ModuleData* self, int mode, intptr_t, TDeviceQueue** out) {
  DevSession* s = DevSessionOf(self);
  DevDeviceData* d = Dev(self);
  if (mode != kDevQueueWrite && mode != kDevQueueRead) return kErrBadArgument;
  if (int r = EndOpen(d, s)) return r;
  s->reopen = false;
  if (mode == kDevQueueWrite) {
    if (int r = DevWritableHere(d, s)) return r;
    if (IsFileDevice(d) && !s->started) {
      if (int r = int(d->set->send("Rswr"_fc))) return r;
      // Set only after the set has accepted, so a refused start is asked again at the next writing
      // open.
      s->started = true;
    }
    KeepWrittenChecks(d, s);  // before a blank medium's start cuts the file
    if (d->info.state == kDevBlankMedium) {
      if (int r = DevInitialise(s->device, s, &s->naming)) return r;
    }
  } else if (!DevIsTape(d)) {
    auto* file = static_cast<DevFileMedium*>(s->medium.get());
    // The end has to be set before reading, because the file medium reports end of data there,
    // whatever the file's real length.
    file->SetEnd(DevDataEnd(d, s->fd));
    // The file device checks what it reads against the set's block checks, asked once a login.
    if (IsFileDevice(d) && d->set && !s->checksAsked) {
      ChunkBlockChecks checks;
      uint64_t at = 0;
      if (d->set->send("Rgbc"_fc, &checks, &at) == 0) file->SetChecks(std::move(checks), at);
      // Set whatever the reply was, so a set without checks is asked just once per session and its
      // data is then read unchecked.
      s->checksAsked = true;
    }
  }
  s->lastMode = mode;
  // Taken last, after a blank medium has been initialised, because drvTell counts its blocks from
  // this position.
  s->segStart = DevWhere(d, s);
  if (out) *out = s->queue.get();
  return 0;
}

int drvSeek(ModuleData* self, uint32_t position, uint32_t index, intptr_t) {
  DevSession* s = DevSessionOf(self);
  // A mode of zero or more means the queue is open and its worker may be using the medium, so the
  // seek is refused.
  if (s->queue->Mode() >= 0) return kErrBusy;
  return DevSeekSegment(Dev(self), s, position, index);
}

// Moves to a block within the current segment. If a reader was stopped for it, here or earlier,
// the queue is given the new offset and opened for reading again; otherwise only the medium moves.
int drvReposition(ModuleData* self, uint32_t block) {
  DevSession* s = DevSessionOf(self);
  DevDeviceData* d = Dev(self);
  if (int r = StopReading(d, s)) return r;
  if (int r = DevSeekInSegment(d, s, uint64_t(block) * kDevBlockSize)) return r;
  if (!s->reopen) return 0;
  s->reopen = false;
  // Must come before Open, which starts its counters from the offset set while the queue is
  // closed.
  s->queue->SetOffset(uint64_t(block) * kDevBlockSize);
  return s->queue->Open(kDevBlockSize, kDevTransferSize, kDevQueueRead);
}

int drvNextSegment(ModuleData* self) {
  DevSession* s = DevSessionOf(self);
  if (s->queue->Mode() >= 0) return kErrBusy;
  if (int r = DevSettleReader(Dev(self), s)) return r;
  return DevNextSegment(Dev(self), s);
}

int drvTell(ModuleData* self, uint32_t* position, uint32_t* block) {
  DevSession* s = DevSessionOf(self);
  // A tape left ahead stands beyond the reader, so its position is rebuilt from the segment start
  // and the remembered reader offset instead of being asked from the medium.
  uint64_t at = s->tapeAhead ? s->segStart + s->readerAt : DevWhere(Dev(self), s);
  uint64_t pos = at / kDevBlockSize, moved = (at - s->segStart) / kDevBlockSize;
  // Both results are 32-bit block numbers. A position that does not fit is refused before either
  // output is written.
  if (pos > UINT32_MAX) return kErrNotSupported;
  if (position) *position = uint32_t(pos);
  if (block) *block = uint32_t(moved);
  return 0;
}

int drvStopReading(ModuleData* self) { return StopReading(Dev(self), DevSessionOf(self)); }

void drvStart(ModuleData* self, intptr_t, TSynch* synch, int* result) {
  // Nothing is waited for: the queue's present error is reported and the synch is signalled at
  // once.
  if (result) *result = DevSessionOf(self)->queue->GetError();
  if (synch) synch->Signal();
}

intptr_t drvFree(ModuleData* self) { return intptr_t(DevFreeBlocks(Dev(self), DevSessionOf(self))); }

int drvSegmentLimit(ModuleData*, uint64_t* out) {
  if (out) *out = 0;
  return 0;
}

int drvPendingError(ModuleData* self) {
  DevSession* s = DevSessionOf(self);
  // An open queue answers for itself; after it is closed, the session's stored error is the one
  // that remains.
  return s->queue->Mode() >= 0 ? s->queue->GetError() : s->error;
}

// Goes through every step even after a failure and returns the first error, so that the segment is
// ended and a writable medium synced in any case.
int drvClose(ModuleData* self) {
  DevSession* s = DevSessionOf(self);
  DevDeviceData* d = Dev(self);
  int r = 0;
  if (s->queue->Mode() == kDevQueueWrite) {
    r = s->queue->Close(0);  // what was not flushed is given up
    if (r) s->error = r;
  }
  // Follows the queue's close, when no worker can be changing the checks any more.
  HandWrittenChecks(d, s);
  StopReading(d, s);
  s->reopen = false;
  if (int e = DevEndSegment(d, s); !r) r = e;
  s->lastMode = -1;
  if (s->writable) {
    int sync = DevMakeDurable(s);
    if (!r) r = sync;
  }
  return r;
}

int drvEject(ModuleData* self, intptr_t) { return DevUnload(Dev(self), DevSessionOf(self)); }

int drvZero(ModuleData*) { return 0; }

int drvId(ModuleData* self, uint64_t* out) {
  const DevDeviceData* d = Dev(self);
  if (out) *out = d->info.Named() ? d->info.header.memberId : 0;
  return 0;
}

int drvCreated(ModuleData* self, TDate* out) {
  const DevDeviceData* d = Dev(self);
  if (out) *out = d->info.Named() ? d->info.header.date : TDate();
  return 0;
}

int drvStatus(ModuleData* self, DevStatus* out) { return devStatus(DevSessionOf(self)->device, out); }
uint32_t drvFlags(ModuleData* self) { return devFlags(DevSessionOf(self)->device); }

struct Entry {
  uint32_t sel;
  Handler h;
};

void DeviceClassBuild(ClassData* cls) {
  const Entry table[] = {
      {"Setu"_fc, Hnd<devSetup>}, {"Dspo"_fc, Hnd<devDispose>}, {"DVGF"_fc, Hnd<devFlags>},
      {"DVGS"_fc, Hnd<devStatus>}, {"DVPS"_fc, Hnd<devPrepare>}, {"DVIn"_fc, Hnd<devInit>},
      {"DVSg"_fc, Hnd<devKind>}, {"Gnam"_fc, Hnd<devName>}, {"DVGY"_fc, Hnd<devCipher>},
      {"DVmt"_fc, Hnd<devMatch>}, {"Guid"_fc, Hnd<devId>},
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
      {"DVGF"_fc, Hnd<drvFlags>},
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
  // The same flag chooses the 'NwMU' creation message above and marks the device as listed.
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

int DevNewDriver(ModuleData* device, int fd, bool writable, ModuleData** out) {
  *out = nullptr;
  auto* obj = FromWord<ModuleData*>(gDevDriverClass->send("New "_fc));
  if (!obj) return kErrNoMemory;
  obj->send("Setu"_fc);
  DevSession* s = DevSessionOf(obj);
  int r = s ? 0 : kErrNoMemory;
  if (s) {
    s->device = device;
    s->writable = writable;
    s->fd = fd;
    r = DevAttachMedium(DevDataOf(device), s);
    // Disposing closes a descriptor of zero or more, so it is taken back out of the session before
    // the 'Dspo' below.
    if (r) s->fd = -1;  // the caller keeps the descriptor
  }
  if (r) {
    obj->send("Dspo"_fc);
    return r;
  }
  // The device learns of its driver only once everything has succeeded, so a failed creation
  // leaves its driver field as it was.
  DevDataOf(device)->driver = obj;
  *out = obj;
  return 0;
}
