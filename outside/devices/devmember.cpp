// The member file of a device: its header, and where a login's medium stands on it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

#include "devices/devinternal.h"
#include "devices/devio.h"
#include "devices/devscsitape.h"

namespace {

constexpr uint32_t kKindFile = "KTPf"_fc;
constexpr uint32_t kKindTape = "KTTp"_fc;

bool IsFile(const DevDeviceData* d) { return d->kind == kKindFile; }

DevFileMedium* File(DevSession* s) { return static_cast<DevFileMedium*>(s->medium.get()); }
DevTape* Tape(DevSession* s) { return static_cast<DevTape*>(s->medium.get()); }

uint64_t NewMediumId() {
  std::random_device rd;
  uint64_t id = 0;
  while (id == 0) id = uint64_t(rd()) << 32 | rd();
  return id;
}

// Reads and drops n bytes of a tape, or up to and past its next file mark (toMark): 0, or the
// tape's code (kDevFileMark when n bytes were not there, kDevEndOfData); *done the bytes read.
int TapeSkip(DevTape* t, uint64_t n, bool toMark, uint64_t* done = nullptr) {
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t total = 0;
  int r = 0;
  while (toMark || total < n) {
    size_t got = 0;
    r = t->Read(buf.data(), toMark ? buf.size() : size_t(std::min<uint64_t>(buf.size(), n - total)), &got);
    total += got;
    if (r) break;
  }
  if (done) *done = total;
  return toMark && r == kDevFileMark ? 0 : r;
}

// Stands a named tape at the start of its index-th segment (after the header's mark and index
// more marks): 0 or the tape's code.
int TapeToSegment(DevTape* t, uint32_t index) {
  if (int r = t->Rewind()) return r;
  for (uint32_t i = 0; i <= index; ++i)
    if (int r = TapeSkip(t, 0, true)) return r;
  return 0;
}

// What a tape holds: its header, and the data bytes after it (whole) or only whether there
// are any (a SCSI drive's tape is not read through: its used count is then that of one byte).
int ProbeTapeData(DevTape* t, DevMediumInfo* info, bool whole) {
  info->capacity = t->Capacity();
  uint8_t h[kDevHeaderSize];
  size_t got = 0;
  int r = t->Read(h, sizeof h, &got);
  if (got == 0 && r == kDevEndOfData) {
    info->state = kDevBlankMedium;
    return 0;
  }
  uint8_t one;
  if (r == 0) {
    int mark = t->Read(&one, 1, &got);
    r = mark == kDevFileMark ? 0 : DevFatal(mark) ? mark : kErrCorrupt;
  }
  if (r == 0) r = DevHeaderRead(h, &info->header) ? kErrCorrupt : 0;
  if (r) return DevFatal(r) ? r : kErrCorrupt;
  int code = 0;
  do {
    uint64_t n = 0;
    code = TapeSkip(t, whole ? UINT64_MAX : 1, false, &n);
    info->used += n;
  } while (whole && code == kDevFileMark);
  if (!whole && DevFatal(code)) return code;  // a fault tells nothing of the data
  info->state = info->used ? kDevMediumReady : kDevEmptyMember;
  return 0;
}

// What a tape image holds.
int ProbeTape(int fd, DevMediumInfo* info) {
  DevTapeMedium t(fd);
  if (int r = t.Load()) return r;
  return ProbeTapeData(&t, info, true);
}

// What the tape in a SCSI drive holds, read with the drive held so that no login moves it
// meanwhile: kErrBusy while one is logged in.
int ProbeScsiTape(const DevDeviceData* d, DevMediumInfo* info) {
  if (int r = DevDriveReserve(d->drive, 1)) return r;
  DevScsiTape t(d->scsiUser);
  int r = t.Load();
  if (r == kDevNoMedium) r = 0;  // info stays: no medium
  else if (r == 0) r = ProbeTapeData(&t, info, false);
  DevDriveReserve(d->drive, 0);
  return r;
}

// Whether the header's place of a file holds only zeros.
bool HeaderPlaceZero(int fd, uint64_t at) {
  uint8_t h[kDevHeaderSize];
  if (pread(fd, h, sizeof h, off_t(at)) != ssize_t(sizeof h)) return false;
  for (uint8_t b : h)
    if (b) return false;
  return true;
}

}  // namespace

bool DevIsTape(const DevDeviceData* d) { return d->kind == kKindTape; }

uint64_t DevDataEnd(DevDeviceData* d, int fd) {
  if (IsFile(d) && d->set) {
    uint64_t size = 0;
    d->set->send("Rgds"_fc, &size);
    if (size) return size;
  }
  struct stat st;
  return fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

int DevProbe(DevDeviceData* d, DevMediumInfo* info) {
  *info = DevMediumInfo{};
  if (d->scsiUser) return ProbeScsiTape(d, info);
  if (d->path.empty()) return 0;  // no medium
  int fd = open(d->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return kErrOpenFailed;
    if (IsFile(d)) return kErrNotFound;
    if (DevIsTape(d)) return 0;  // no tape of that name
    std::string folder = d->path.substr(0, d->path.find_last_of('/'));
    struct stat st;
    info->state = stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? kDevBlankMedium : kDevNoMedium;
    return 0;
  }
  int r = 0;
  if (DevIsTape(d)) {
    r = ProbeTape(fd, info);
  } else {
    info->state = kDevBlankMedium;
    r = DevHeaderLoad(fd, d->headerAt, &info->header);
    if (r == 0) {
      uint64_t end = DevDataEnd(d, fd);
      info->used = end > d->dataAt ? end - d->dataAt : 0;
      info->state = info->used ? kDevMediumReady : kDevEmptyMember;
    } else if (r == kErrCorrupt) {
      r = 0;  // no header: a blank medium
      info->damaged = IsFile(d) && DevDataEnd(d, fd) >= d->dataAt && !HeaderPlaceZero(fd, d->headerAt);
    }
  }
  close(fd);
  return r;
}

int DevOpenMember(const DevDeviceData* d, int* fd, bool* writable) {
  if (d->scsiUser) {
    *fd = -1;
    *writable = true;  // until the tape tells otherwise (DevAttachMedium)
    return 0;
  }
  int create = d->drive >= 0 && !DevIsTape(d) ? O_CREAT : 0;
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
  if (!info.Named()) return false;
  const DevMediaHeader& h = info.header;
  return h.mediumName == name && (kind == 0 || h.setKind == kind) && (byName || id == 0 || h.memberId == id);
}

int DevWritableHere(DevDeviceData* d, const DevSession* s) {
  if (!s->writable) return kErrLocked;
  if (IsFile(d) && d->set) {
    uint64_t size = 0;
    d->set->send("Rgds"_fc, &size);
    if (size) return kErrLocked;
  }
  return 0;
}

int DevAttachMedium(DevDeviceData* d, DevSession* s) {
  if (d->scsiUser) {
    auto tape = std::make_unique<DevScsiTape>(d->scsiUser);
    int r = tape->Load();
    if (r == 0 && d->info.state != kDevBlankMedium) r = TapeToSegment(tape.get(), 0);
    if (r) return r;
    s->writable = s->writable && !tape->WriteProtected();
    s->medium = std::move(tape);
  } else if (DevIsTape(d)) {
    auto tape = std::make_unique<DevTapeMedium>(s->fd);
    int r = tape->Load();
    if (r == 0 && d->info.state != kDevBlankMedium) r = TapeToSegment(tape.get(), 0);
    if (r) return r;
    s->medium = std::move(tape);
  } else {
    auto file = std::make_unique<DevFileMedium>(s->fd);
    file->Seek(d->dataAt);
    s->medium = std::move(file);
  }
  s->queue = std::make_unique<TDeviceQueue>(s->medium.get());
  s->keepAsked = false;
  s->segStart = 0;
  s->segIndex = 0;
  return 0;
}

uint64_t DevWhere(DevDeviceData* d, DevSession* s) {
  if (DevIsTape(d)) return Tape(s)->Used() > kDevHeaderSize ? Tape(s)->Used() - kDevHeaderSize : 0;
  return File(s)->Tell() - d->dataAt;
}

int DevSeekSegment(DevDeviceData* d, DevSession* s, uint32_t position, uint32_t index) {
  s->tapeAhead = false;
  if (DevIsTape(d)) {
    if (int r = TapeToSegment(Tape(s), index)) return r;
    s->segIndex = index;
    s->segStart = DevWhere(d, s);
    return 0;
  }
  uint64_t at = uint64_t(position) * kDevBlockSize;
  // The file device asks the set whether its data reaches the position.
  bool inData = IsFile(d) ? d->set->send("KTdf"_fc, d->dataAt + at) != 0 : d->dataAt + at <= DevDataEnd(d, s->fd);
  if (!inData) return kDevEndOfData;
  File(s)->Seek(d->dataAt + at);
  s->segStart = at;
  return 0;
}

int DevSeekInSegment(DevDeviceData* d, DevSession* s, uint64_t offset) {
  s->tapeAhead = false;
  if (DevIsTape(d)) {
    int r = TapeToSegment(Tape(s), s->segIndex);
    return r ? r : TapeSkip(Tape(s), offset, false);
  }
  uint64_t at = d->dataAt + s->segStart + offset;
  if (at > DevDataEnd(d, s->fd)) return kDevEndOfData;
  File(s)->Seek(at);
  return 0;
}

int DevSettleReader(DevDeviceData* d, DevSession* s) {
  return s->tapeAhead ? DevSeekInSegment(d, s, s->readerAt) : 0;
}

int DevNextSegment(DevDeviceData* d, DevSession* s) {
  if (DevIsTape(d)) {
    if (int r = TapeSkip(Tape(s), 0, true)) return r;
    ++s->segIndex;
  }
  s->segStart = DevWhere(d, s);
  return 0;
}

int DevEndSegment(DevDeviceData* d, DevSession* s) {
  if (!DevIsTape(d) || s->lastMode != kDevQueueWrite || DevWhere(d, s) == s->segStart) return 0;
  if (int r = Tape(s)->WriteFileMark()) return r;
  ++s->segIndex;
  s->segStart = DevWhere(d, s);
  return 0;
}

uint64_t DevFreeBlocks(DevDeviceData* d, DevSession* s) {
  if (DevIsTape(d)) {
    const uint64_t capacity = Tape(s)->Capacity(), used = Tape(s)->Used();
    if (capacity == 0) return kDevUnknownFreeBlocks;
    return capacity > used ? (capacity - used) / kDevBlockSize : 0;
  }
  struct statvfs vfs;
  if (fstatvfs(s->fd, &vfs) != 0) return 0;
  return uint64_t(vfs.f_bavail) * vfs.f_frsize / kDevBlockSize;
}

int DevInitialise(ModuleData* device, DevSession* s, const DevMediaCreateData* desc) {
  DevDeviceData* d = DevDataOf(device);
  if (int r = DevWritableHere(d, s)) return r;
  if (s->queue->Mode() >= 0) return kErrBusy;
  DevMediaHeader h;
  h.medium = IsFile(d) ? kDevMediumDataFile : DevIsTape(d) ? kDevMediumTape : kDevMediumDisk;
  h.setKind = desc->kind ? desc->kind : d->kind;
  h.memberId = desc->memberId ? desc->memberId : NewMediumId();
  h.date.SetToCurrent();
  h.memberIndex = desc->memberIndex;
  h.blockSize = kDevBlockSize;
  h.setName = desc->setName;
  h.mediumName = desc->name;
  h.cipher = desc->cipher;
  uint8_t stored[kDevHeaderSize];
  if (int r = DevHeaderWrite(h, stored)) return r;  // a name too long changes nothing
  if (DevIsTape(d)) {
    DevTape* t = Tape(s);
    size_t done = 0;
    int r = t->StartOver();
    if (r == 0) r = t->Write(stored, sizeof stored, &done);
    if (r == 0) r = t->WriteFileMark();
    if (r == 0) r = t->MakeDurable();
    if (r) return r;
  } else {
    if (ftruncate(s->fd, off_t(d->dataAt)) != 0) return kErrWriteFault;
    // The header is written anew past the checks kept of what is written: they end before it.
    File(s)->FileEndsAt(std::min(d->headerAt, d->dataAt));
    if (int r = DevHeaderStore(s->fd, d->headerAt, h)) return r;
    File(s)->Seek(d->dataAt);
  }
  d->info.state = kDevEmptyMember;
  d->info.header = h;
  d->info.used = 0;
  s->segStart = 0;
  s->segIndex = 0;
  return 0;
}

int DevMakeDurable(DevSession* s) { return s->fd >= 0 ? DevDataSync(s->fd) : s->medium->MakeDurable(); }

int DevUnload(DevDeviceData* d, DevSession* s) {
  if (d->scsiUser) return static_cast<DevScsiTape*>(s->medium.get())->Unload();
  return d->drive >= 0 ? DevDriveLoad(d->drive, TString()) : 0;
}
