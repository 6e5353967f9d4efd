// Opens and the open-file table: CreateFile with share modes, reads,
// writes, byte-range locks and pipes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "windows/fsinternal.h"
#include "windows/internal.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

namespace winimpl {

FileObj::~FileObj() {
  // A file made for a restore that no backup write took over is complete now.
  if (modePending && fd >= 0) fchmod(fd, 0666 & ~ProcessUmask());
  if (fd >= 0) close(fd);
  if (shareFd >= 0) close(shareFd);
  // Only the entry this handle opened: another may have taken its name since.
  struct stat st;
  if (deleteOnClose && dir >= 0 &&
      fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev &&
      st.st_ino == ino)
    unlinkat(dir, name.c_str(), isDir ? AT_REMOVEDIR : 0);
  if (dir >= 0) close(dir);
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  auto key = std::make_pair(dev, ino);
  auto& v = s.open[key];
  v.erase(std::remove_if(v.begin(), v.end(),
                         [&](const OpenEntry& e) { return e.id == uintptr_t(this); }),
          v.end());
  if (v.empty()) s.open.erase(key);
  auto& l = s.locks[key];
  l.erase(std::remove_if(l.begin(), l.end(), [&](const Lock& k) { return k.owner == uintptr_t(this); }),
          l.end());
  if (l.empty()) s.locks.erase(key);
}

namespace {

// A descriptor closed with its holder unless released.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { Reset(); }
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int Release() {
    int v = fd;
    fd = -1;
    return v;
  }
};

// Does an open with (access, share) clash with the handles open on key?
bool ShareClash(const std::vector<OpenEntry>& open, DWORD access, DWORD share) {
  auto reads = [](DWORD a) { return (a & (GENERIC_READ | FILE_READ_DATA)) != 0; };
  auto writes = [](DWORD a) { return (a & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0; };
  auto deletes = [](DWORD a) { return (a & DELETE) != 0; };
  auto counts = [&](DWORD a) { return reads(a) || writes(a) || deletes(a); };
  if (!counts(access)) return false;  // attribute-only opens never clash
  for (const OpenEntry& e : open) {
    if (!counts(e.access)) continue;
    if ((reads(access) && !(e.share & FILE_SHARE_READ)) || (writes(access) && !(e.share & FILE_SHARE_WRITE)) ||
        (deletes(access) && !(e.share & FILE_SHARE_DELETE)) || (reads(e.access) && !(share & FILE_SHARE_READ)) ||
        (writes(e.access) && !(share & FILE_SHARE_WRITE)) || (deletes(e.access) && !(share & FILE_SHARE_DELETE)))
      return true;
  }
  return false;
}

// ---- Share modes between processes (SHARING.md) ----

// Bytes far past any data: an open holds a shared lock on the byte of each access it
// has and of each access it denies others. The order puts a backup's read (sharing
// read) and a restore's read-write (sharing nothing) in one run to lock and one to check.
constexpr off_t kShareBase = 0x7FFFFFFFFFFFFF00;
enum : int { kHasDelete, kHasWrite, kDeniesRead, kDeniesWrite, kHasRead, kDeniesDelete, kShareBytes };

// Calls fcntl(cmd) with a lock of type on each run of set bits in bytes; for
// F_OFD_GETLK, true when some run is held by another description. For
// F_OFD_SETLK, false with errno set when one is refused.
bool EachRun(int fd, unsigned bytes, int cmd, short type) {
  for (int at = 0; at < kShareBytes;) {
    if (!(bytes >> at & 1)) {
      ++at;
      continue;
    }
    int end = at;
    while (end < kShareBytes && (bytes >> end & 1)) ++end;
    struct flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = kShareBase + at;
    l.l_len = end - at;
    if (cmd == F_OFD_SETLK && fcntl(fd, cmd, &l) != 0) return false;
    if (cmd == F_OFD_GETLK && fcntl(fd, cmd, &l) == 0 && l.l_type != F_UNLCK) return true;
    at = end;
  }
  return cmd == F_OFD_SETLK;
}

void DropShareLocks(int fd) {
  struct flock l{};
  l.l_type = F_UNLCK;
  l.l_whence = SEEK_SET;
  l.l_start = kShareBase;
  l.l_len = kShareBytes;
  fcntl(fd, F_OFD_SETLK, &l);
}

}  // namespace

DWORD TakeShareLocks(int fd, DWORD access, DWORD share) {
  const bool reads = access & (GENERIC_READ | FILE_READ_DATA);
  const bool writes = access & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA);
  const bool deletes = access & DELETE;
  if (!reads && !writes && !deletes) return 0;  // attribute-only opens never clash
  const bool deniesRead = !(share & FILE_SHARE_READ), deniesWrite = !(share & FILE_SHARE_WRITE),
             deniesDelete = !(share & FILE_SHARE_DELETE);
  auto bit = [](bool on, int byte) { return on ? 1u << byte : 0u; };
  const unsigned mine = bit(reads, kHasRead) | bit(writes, kHasWrite) | bit(deletes, kHasDelete) |
                        bit(deniesRead, kDeniesRead) | bit(deniesWrite, kDeniesWrite) |
                        bit(deniesDelete, kDeniesDelete);
  // Another's denial of an access this open has, or another's access this open denies.
  const unsigned clashing = bit(reads, kDeniesRead) | bit(writes, kDeniesWrite) |
                            bit(deletes, kDeniesDelete) | bit(deniesRead, kHasRead) |
                            bit(deniesWrite, kHasWrite) | bit(deniesDelete, kHasDelete);
  // Taken first, then looked for in others: of two opens that race, each sees the
  // other, so both may be refused but never both let in. A description's own
  // locks never answer its own look.
  if (!EachRun(fd, mine, F_OFD_SETLK, F_RDLCK)) {
    const int err = errno;
    DropShareLocks(fd);
    // A file system that keeps no locks leaves the sharing to this process.
    if (err == ENOLCK || err == EOPNOTSUPP || err == EINVAL) return 0;
    return err == EAGAIN || err == EACCES ? ERROR_SHARING_VIOLATION : MapErrno(err);
  }
  if (EachRun(fd, clashing, F_OFD_GETLK, F_WRLCK)) {
    DropShareLocks(fd);
    return ERROR_SHARING_VIOLATION;
  }
  return 0;
}

// True when a file may be deleted or renamed: every open handle shares delete.
bool DeleteAllowed(const struct stat& st) {
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.open.find({st.st_dev, st.st_ino});
  if (it == s.open.end()) return true;
  for (const OpenEntry& e : it->second)
    if (!(e.share & FILE_SHARE_DELETE)) return false;
  return true;
}

std::shared_ptr<FileObj> FileOf(HANDLE h) {
  Guard g(St().mu);
  auto obj = LookupHandle(h);
  if (!obj || obj->kind != Object::kFile) return nullptr;
  return std::static_pointer_cast<FileObj>(obj);
}

// A handle opened for attributes only holds a path-only pin; a call that needs
// a descriptor to read through gets the file opened for reading in its place,
// as such handles once were at their open. -1 with the last error set.
int ReadableFd(FileObj& f) {
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  if (!f.attrOnly) return f.fd;
  const int fd = open(ProcPath(f.fd).c_str(), O_RDONLY | O_CLOEXEC | (f.isDir ? O_DIRECTORY : 0));
  if (fd < 0) return Err(MapErrno(errno), -1);
  close(f.fd);
  f.fd = fd;
  f.attrOnly = false;
  return fd;
}

namespace {

// The end of a byte range, held at the top when it would wrap.
uint64_t RangeEnd(uint64_t off, uint64_t len) { return off + len < off ? UINT64_MAX : off + len; }

bool LockedByOther(const FileObj& f, uint64_t off, uint64_t len) {
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.locks.find({f.dev, f.ino});
  if (it == s.locks.end()) return false;
  for (const Lock& l : it->second)
    if (l.owner != uintptr_t(&f) && off < RangeEnd(l.off, l.len) && l.off < RangeEnd(off, len))
      return true;
  return false;
}

// "\\.\VWIN32", the 95/98 system device, in any case.
bool IsSystemDevice(const char16_t* path) {
  const char16_t* name = u"\\\\.\\VWIN32";
  for (; path && *name; ++path, ++name) {
    char16_t c = *path >= u'a' && *path <= u'z' ? char16_t(*path - 32) : *path;
    if (c != *name) return false;
  }
  return path && !*path;
}

// "\\.\X:", the device of drive letter X (any case).
bool IsDriveDevice(const char16_t* path) {
  return path && path[0] == u'\\' && path[1] == u'\\' && path[2] == u'.' && path[3] == u'\\' &&
         ((path[4] >= u'A' && path[4] <= u'Z') || (path[4] >= u'a' && path[4] <= u'z')) && path[5] == u':' &&
         !path[6];
}

}  // namespace
}  // namespace winimpl

using namespace winimpl;

HANDLE CreateFileW(const char16_t* path, DWORD access, DWORD share, void*, DWORD disposition,
                   DWORD flags, HANDLE) {
  if (IsDriveDevice(path)) {
    // A drive letter's device exists while the letter maps an existing folder.
    const char16_t root[] = {path[4], u':', u'\\', 0};
    if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR) return Err(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  }
  if (IsSystemDevice(path) || IsDriveDevice(path)) {
    // A handle for device controls only: it neither reads nor writes.
    auto f = std::make_shared<FileObj>();
    Guard g(St().mu);
    return AddHandle(std::move(f));
  }
  Resolved r;
  if (!BeginPathCall("CreateFileW", path, &r)) return INVALID_HANDLE_VALUE;
  // An existing file opened for its data is opened in one walk with the access
  // wanted and looked at through what was opened; one opened for its
  // attributes only is the pin itself. Any other existing file or folder is
  // pinned in one walk and opened again through its pin, so what is opened is
  // what was looked at; a new name is made in one walk. Whatever else (a link
  // or special file, an entry deleted on close, a failure to be told apart)
  // goes through its folder. A backup program's open walks whatever a tree
  // holds, so it is always pinned first: a device there is never opened, as
  // opening some (a watchdog, a rewinding tape) acts.
  const bool oneWalk = !r.isRoot && !(flags & FILE_FLAG_DELETE_ON_CLOSE);
  const bool made = oneWalk && disposition == CREATE_NEW;
  const bool wantsData = access & (GENERIC_READ | FILE_READ_DATA | GENERIC_WRITE | FILE_WRITE_DATA |
                                   FILE_APPEND_DATA);
  const bool wantsWrite = access & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA);
  // Opened non-blocking and never as a controlling terminal, so a FIFO or a
  // device in the name's place neither hangs the open nor becomes ours; it is
  // let go at once and met below as the special file it is.
  int directFlags = -1;
  OwnedFd direct;
  struct stat directSt {};
  if (oneWalk && wantsData && disposition == OPEN_EXISTING && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
    const int base = (wantsWrite ? (access & (GENERIC_READ | FILE_READ_DATA) ? O_RDWR : O_WRONLY)
                                 : O_RDONLY) |
                     O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    if ((direct.fd = OpenBeneath(r.drive, r.parts, r.parts.size(), base)) >= 0) directFlags = base;
    if (direct.fd >= 0 && (fstat(direct.fd, &directSt) != 0 ||
                           !(S_ISREG(directSt.st_mode) || (S_ISDIR(directSt.st_mode) && !wantsWrite)))) {
      direct.Reset();
      directFlags = -1;
    }
  }
  const bool isDirect = direct.fd >= 0;
  Pinned pin;
  const bool pinned = !isDirect && oneWalk && !made && pin.Pin(r.drive, r.parts) &&
                      (S_ISREG(pin.st.st_mode) || S_ISDIR(pin.st.st_mode));
  if (isDirect) pin.st = directSt;
  // Neither data nor security changed, on an existing file or folder: the pin
  // is the handle (a call that reads through it opens the file then).
  constexpr DWORD kNoDataAccess = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_READ_EA |
                                  FILE_WRITE_EA | READ_CONTROL;
  const bool pinIsHandle = pinned && !(access & ~kNoDataAccess) &&
                           (disposition == OPEN_EXISTING || disposition == OPEN_ALWAYS);
  Beneath b;
  if (!pinned && !isDirect && !made && !OpenParent(r, &b)) return Err(ParentErr(errno), INVALID_HANDLE_VALUE);
  if (r.isRoot && (flags & FILE_FLAG_DELETE_ON_CLOSE))  // a drive's folder stays
    return Err(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  bool reads = access & (GENERIC_READ | FILE_READ_DATA);
  bool writes = access & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA);
  // A new backup file that is deleted on close has no name until it is renamed
  // into place (SetFileInformationByHandle), so a process that dies leaves nothing.
  const bool unnamedAsked = disposition == CREATE_NEW && (flags & FILE_FLAG_DELETE_ON_CLOSE) &&
                            (flags & FILE_FLAG_BACKUP_SEMANTICS);
  struct stat st = pin.st;
  // A new name is the exclusive create's to find taken (below).
  bool exists = pinned || isDirect || (disposition != CREATE_NEW || unnamedAsked
                               ? fstatat(b.dir, b.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                               : false);
  if (exists && S_ISDIR(st.st_mode) && !(flags & FILE_FLAG_BACKUP_SEMANTICS))
    return Err(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  // Links and devices are never opened for data; with the reparse-point flag a
  // reader gets a handle on the entry itself (for its attributes and backup).
  bool entryOnly = exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
  if (entryOnly && (!(flags & FILE_FLAG_OPEN_REPARSE_POINT) || writes ||
                    (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS)))
    return Err(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  int oflags = O_NOFOLLOW | O_CLOEXEC;
  switch (disposition) {
    case CREATE_NEW:
      if (exists) return Err(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
      oflags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS: oflags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: oflags |= O_CREAT; break;
    case TRUNCATE_EXISTING:
      if (!writes) return Err(kErrInvalidParameter, INVALID_HANDLE_VALUE);
      oflags |= O_TRUNC;
      break;
    default: return Err(kErrInvalidParameter, INVALID_HANDLE_VALUE);
  }
  if (entryOnly) oflags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  else if (exists && S_ISDIR(st.st_mode)) oflags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  else oflags |= writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
  // A backup read leaves the access time alone where the caller may.
  bool noAtime = exists && !entryOnly && !writes && (flags & FILE_FLAG_BACKUP_SEMANTICS);
  if (exists && S_ISREG(st.st_mode) && (writes || (oflags & O_TRUNC)) && !(st.st_mode & S_IWUSR))
    return Err(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  // An existing file is emptied only once the other programs' sharing allows the open.
  const bool truncate = exists && (oflags & O_TRUNC);
  oflags &= ~(truncate ? O_TRUNC : 0);
  // Check sharing before touching the file (truncation must not happen on a clash).
  if (exists) {
    FsState& s = Fs();
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.open.find({st.st_dev, st.st_ino});
    if (it != s.open.end() && ShareClash(it->second, access, share))
      return Err(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
  }
  // Non-blocking, so a FIFO put in the file's place meanwhile cannot hang the
  // open; an exclusive create or a pinned file can meet none.
  if (!entryOnly && !pinned && !(oflags & O_EXCL)) oflags |= O_NONBLOCK;
  // A file made for a restore is closed to others until its security is applied.
  mode_t mode = (flags & FILE_FLAG_BACKUP_SEMANTICS) ? 0600 : 0666;
  bool unnamed = !exists && unnamedAsked;
  if (unnamed) oflags = (oflags & ~(O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK)) | O_TMPFILE;
  // A pinned entry is reached by its /proc name, which leads to it and nowhere else.
  if (pinned) oflags &= ~(O_CREAT | O_NOFOLLOW);
  const std::string pinPath = pinned ? ProcPath(pin.fd) : std::string();
  auto openNamed = [&](int with) {
    return pinned ? open(pinPath.c_str(), with) : openat(b.dir, b.name.c_str(), with, mode);
  };
  int fd = unnamed ? openat(b.dir, ".", oflags, mode) : -1;
  if (unnamed && fd < 0) return Err(MapErrno(errno), INVALID_HANDLE_VALUE);
  if (made) {
    fd = OpenBeneath(r.drive, r.parts, r.parts.size(), oflags, mode);
    if (fd < 0 && !OpenParent(r, &b)) return Err(ParentErr(errno), INVALID_HANDLE_VALUE);
  }
  int opened = oflags;  // the flags of the open that succeeded
  if (isDirect) {
    fd = direct.Release();
    opened = directFlags;
  } else if (pinIsHandle) {
    fd = pin.fd;
    pin.fd = -1;
    opened = O_PATH;
  }
  const bool looked = isDirect || pinIsHandle;  // opened already, and stat'ed through fd
  if (!looked && !unnamed && noAtime) {
    fd = openNamed(oflags | O_NOATIME);
    if (fd >= 0) opened |= O_NOATIME;
  }
  if (!looked && !unnamed && fd < 0 && (!noAtime || errno == EPERM))  // not the owner: a plain open
    fd = openNamed(oflags);
  if (fd < 0 && errno == EEXIST && !exists) {
    // The name was taken: what holds it answers as it would have when seen first.
    struct stat held;
    bool refused = fstatat(b.dir, b.name.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0 &&
                   (S_ISDIR(held.st_mode) ? !(flags & FILE_FLAG_BACKUP_SEMANTICS) : !S_ISREG(held.st_mode));
    return Err(refused ? ERROR_ACCESS_DENIED : ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
  }
  if (fd < 0) return Err(MapErrno(errno), INVALID_HANDLE_VALUE);
  mode_t seen = exists ? st.st_mode & S_IFMT : S_IFREG;
  // A pinned entry is the one opened; any other is checked to be what was seen.
  if (!pinned && !looked && (fstat(fd, &st) != 0 || (!entryOnly && (st.st_mode & S_IFMT) != seen))) {
    close(fd);  // something else took the entry's place since it was looked at
    return Err(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  }
  if (!entryOnly && (opened & O_NONBLOCK)) fcntl(fd, F_SETFL, opened & ~(O_NONBLOCK | O_NOCTTY));
  // The sharing holds against other programs through locks on the file; a write-only
  // handle takes them on a readable twin (none when the file may not be read).
  int shareFd = -1;
  if (S_ISREG(st.st_mode) && !entryOnly) {
    int on = fd;
    if ((opened & O_ACCMODE) == O_WRONLY) on = shareFd = open(ProcPath(fd).c_str(), O_RDONLY | O_CLOEXEC);
    if (const DWORD e = on >= 0 ? TakeShareLocks(on, access, share) : 0) {
      if (shareFd >= 0) close(shareFd);
      close(fd);
      return Err(e, INVALID_HANDLE_VALUE);
    }
  }
  if (truncate && ftruncate(fd, 0) != 0) {
    const DWORD e = MapErrno(errno);
    if (shareFd >= 0) close(shareFd);
    close(fd);
    return Err(e, INVALID_HANDLE_VALUE);
  }
  auto f = std::make_shared<FileObj>();
  f->shareFd = shareFd;
  f->fd = fd;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->access = access;
  f->serial = r.drive.serial;
  f->path = r.path;
  f->isDir = S_ISDIR(st.st_mode);
  f->deleteOnClose = flags & FILE_FLAG_DELETE_ON_CLOSE;
  f->pathOnly = entryOnly;
  f->attrOnly = pinIsHandle;
  f->unnamed = unnamed;
  if (f->deleteOnClose || entryOnly) {
    f->dir = b.dir;
    f->name = b.name;
    b.dir = -1;
  }
  f->created = !exists;
  f->seen = st;
  if (truncate) f->seen.st_size = 0;
  f->seenFresh = !entryOnly;
  f->modePending = !exists && (flags & FILE_FLAG_BACKUP_SEMANTICS);
  {
    FsState& s = Fs();
    std::lock_guard<std::mutex> g(s.mu);
    auto& v = s.open[{st.st_dev, st.st_ino}];
    if (ShareClash(v, access, share)) {
      close(fd);
      f->fd = -1;
      f->deleteOnClose = false;
      f->dev = 0, f->ino = 0;
      return Err(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
    }
    v.push_back({uintptr_t(f.get()), access, share});
  }
  if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) SetLastError(exists ? ERROR_ALREADY_EXISTS : 0);
  Guard g(St().mu);
  return AddHandle(f);
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* done, void*) {
  if (done) *done = 0;
  if (Injected("ReadFile")) return 0;
  auto f = FileOf(file);
  if (!f) return Err<BOOL>(kErrInvalidHandle, 0);
  if (!(f->access & (GENERIC_READ | FILE_READ_DATA))) return Err<BOOL>(ERROR_ACCESS_DENIED, 0);
  if (f->pipe) return PipeRead(f->fd, buffer, size, done);
  const uint64_t pos = f->pos;
  if (size && LockedByOther(*f, pos, size)) return Err<BOOL>(ERROR_LOCK_VIOLATION, 0);
  ssize_t n = pread(f->fd, buffer, size, off_t(pos));
  if (n < 0) return Err<BOOL>(MapErrno(errno), 0);
  f->pos = pos + uint64_t(n);
  if (done) *done = DWORD(n);
  return 1;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* done, void*) {
  if (done) *done = 0;
  if (Injected("WriteFile")) return 0;
  auto f = FileOf(file);
  if (!f) return Err<BOOL>(kErrInvalidHandle, 0);
  if (!(f->access & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA))) return Err<BOOL>(ERROR_ACCESS_DENIED, 0);
  if (f->pipe) return PipeWrite(f->fd, buffer, size, done);
  const uint64_t pos = f->pos;
  if (size && LockedByOther(*f, pos, size)) return Err<BOOL>(ERROR_LOCK_VIOLATION, 0);
  f->seenFresh = false;
  ssize_t n = pwrite(f->fd, buffer, size, off_t(pos));
  if (n < 0) return Err<BOOL>(MapErrno(errno), 0);
  f->pos = pos + uint64_t(n);
  if (done) *done = DWORD(n);
  return 1;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method) {
  if (Injected("SetFilePointer")) return INVALID_SET_FILE_POINTER;
  auto f = FileOf(file);
  if (!f) return Err(kErrInvalidHandle, INVALID_SET_FILE_POINTER);
  int64_t d = distanceHigh ? int64_t((uint64_t(uint32_t(*distanceHigh)) << 32) | uint32_t(distance)) : distance;
  // The position is the handle's own: reads and writes go at it. A pipe or a
  // path-only handle has none.
  if (f->pipe || f->pathOnly) return Err(131u, INVALID_SET_FILE_POINTER);
  int64_t from = 0;
  if (method == FILE_CURRENT) {
    from = int64_t(f->pos);
  } else if (method != FILE_BEGIN) {
    struct stat st;
    if (fstat(f->fd, &st) != 0) return Err(MapErrno(errno), INVALID_SET_FILE_POINTER);
    from = S_ISREG(st.st_mode) ? int64_t(st.st_size) : 0;
  }
  int64_t pos = 0;
  if (__builtin_add_overflow(from, d, &pos) || pos < 0) return Err(131u, INVALID_SET_FILE_POINTER);  // negative seek
  f->pos = uint64_t(pos);
  if (distanceHigh) *distanceHigh = LONG(uint64_t(pos) >> 32);
  SetLastError(0);
  return DWORD(pos);
}

BOOL SetEndOfFile(HANDLE file) {
  if (Injected("SetEndOfFile")) return 0;
  auto f = FileOf(file);
  if (!f) return Err<BOOL>(kErrInvalidHandle, 0);
  f->seenFresh = false;
  if (ftruncate(f->fd, off_t(f->pos)) != 0) return Err<BOOL>(MapErrno(errno), 0);
  return 1;
}

DWORD GetFileSize(HANDLE file, DWORD* high) {
  auto f = FileOf(file);
  if (!f) return Err(kErrInvalidHandle, 0xFFFFFFFFu);
  struct stat st;
  if (fstat(f->fd, &st) != 0) return Err(MapErrno(errno), 0xFFFFFFFFu);
  uint64_t size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
  if (high) *high = DWORD(size >> 32);
  SetLastError(0);
  return DWORD(size);
}

BOOL FlushFileBuffers(HANDLE file) {
  auto f = FileOf(file);
  if (!f) return Err<BOOL>(kErrInvalidHandle, 0);
  if (ReadableFd(*f) < 0) return 0;
  return fsync(f->fd) == 0 ? 1 : Err<BOOL>(MapErrno(errno), 0);
}

BOOL LockFile(HANDLE file, DWORD offLow, DWORD offHigh, DWORD lenLow, DWORD lenHigh) {
  auto f = FileOf(file);
  if (!f) return Err<BOOL>(kErrInvalidHandle, 0);
  uint64_t off = (uint64_t(offHigh) << 32) | offLow, len = (uint64_t(lenHigh) << 32) | lenLow;
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  auto& v = s.locks[{f->dev, f->ino}];
  for (const Lock& l : v)
    if (off < RangeEnd(l.off, l.len) && l.off < RangeEnd(off, len))
      return Err<BOOL>(ERROR_LOCK_VIOLATION, 0);
  v.push_back({uintptr_t(f.get()), off, len});
  return 1;
}

BOOL UnlockFile(HANDLE file, DWORD offLow, DWORD offHigh, DWORD lenLow, DWORD lenHigh) {
  auto f = FileOf(file);
  if (!f) return Err<BOOL>(kErrInvalidHandle, 0);
  uint64_t off = (uint64_t(offHigh) << 32) | offLow, len = (uint64_t(lenHigh) << 32) | lenLow;
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  auto& v = s.locks[{f->dev, f->ino}];
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it->owner == uintptr_t(f.get()) && it->off == off && it->len == len) {
      v.erase(it);
      return 1;
    }
  return Err<BOOL>(158u, 0);  // not locked
}

HANDLE winimpl::AddPipeHandle(int fd, bool writeEnd) {
  auto f = std::make_shared<FileObj>();
  struct stat st;
  if (fstat(fd, &st) == 0) f->dev = st.st_dev, f->ino = st.st_ino;
  f->fd = fd;
  f->pipe = true;
  f->access = writeEnd ? GENERIC_WRITE : GENERIC_READ;
  Guard g(St().mu);
  return AddHandle(std::move(f));
}

bool winimpl::IsOpenFile(HANDLE h) { return FileOf(h) != nullptr; }

std::shared_ptr<Object> winimpl::OpenFileOf(HANDLE h, int* fd, bool* created, DWORD* access,
                                            struct stat* seen, bool* seenKnown) {
  auto f = FileOf(h);
  if (!f) return Err(kErrInvalidHandle, nullptr);
  if ((*fd = ReadableFd(*f)) < 0) return nullptr;
  if (seenKnown) *seenKnown = false;
  if (seen && seenKnown && f->seenFresh) *seen = f->seen, *seenKnown = true;
  f->seenFresh = false;
  if (created) {
    *created = f->created;
    f->modePending = false;  // the asker sets the mode now
  }
  if (access) *access = f->access;
  return f;
}

BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, const void* info,
                                DWORD size) {
  if (Injected("SetFileInformationByHandle")) return 0;
  auto f = FileOf(file);
  if (!f) return Err<BOOL>(kErrInvalidHandle, 0);
  if (infoClass == FileDispositionInfo && info && size >= sizeof(FILE_DISPOSITION_INFO)) {
    f->deleteOnClose = static_cast<const FILE_DISPOSITION_INFO*>(info)->DeleteFile != 0;
    return 1;
  }
  if (infoClass != FileRenameInfo || !info || size < sizeof(FILE_RENAME_INFO))
    return Err<BOOL>(kErrInvalidParameter, 0);
  if (!f->unnamed) return Err<BOOL>(ERROR_NOT_SUPPORTED, 0);
  const auto* rename = static_cast<const FILE_RENAME_INFO*>(info);
  Resolved r;
  Beneath b;
  if (!BeginEntryCall("SetFileInformationByHandle", rename->FileName, &r, &b)) return 0;
  if (r.isRoot) return Err<BOOL>(ERROR_ACCESS_DENIED, 0);
  struct stat old;
  bool exists = fstatat(b.dir, b.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists) {
    if (!rename->ReplaceIfExists) return Err<BOOL>(ERROR_FILE_EXISTS, 0);
    if (S_ISDIR(old.st_mode) || (S_ISREG(old.st_mode) && !(old.st_mode & S_IWUSR)))
      return Err<BOOL>(ERROR_ACCESS_DENIED, 0);
    if (!DeleteAllowed(old)) return Err<BOOL>(ERROR_SHARING_VIOLATION, 0);
  }
  // Linked in under a free name beside the target, then renamed over it: the
  // target is the old file or the whole new one, never anything between.
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int rc = -1;
  for (int tries = 0; tries < 8; ++tries) {
    tmp = ".kestrum-new-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    rc = linkat(AT_FDCWD, ProcPath(f->fd).c_str(), b.dir, tmp.c_str(), AT_SYMLINK_FOLLOW);
    if (rc == 0 || errno != EEXIST) break;
  }
  if (rc != 0) return Err<BOOL>(MapErrno(errno), 0);
  if (RenameEntry(b.dir, tmp, b.dir, b.name, !exists) != 0) {
    DWORD err = errno == EEXIST ? ERROR_FILE_EXISTS : MapErrno(errno);
    unlinkat(b.dir, tmp.c_str(), 0);
    return Err<BOOL>(err, 0);
  }
  f->unnamed = false;
  // A restored file, known to the restore's links from now on.
  BackupScopeNamed(f->fd, b.dir, b.name, r.path);
  if (f->dir >= 0) close(f->dir);
  f->dir = b.dir;
  f->name = b.name;
  f->path = r.path;
  b.dir = -1;
  return 1;
}
