// Files, file and folder locations and location handles, over POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal.h"

namespace {

// The most one system call moves; longer transfers loop.
constexpr int64_t kMaxIo = int64_t(1) << 30;

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a bare name gives ".".
std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Looks only at the owner's write bit, not at whether this process could write. The file is
// treated as read-only even for a user whom the system would let through.
bool ReadOnlyMode(mode_t m) { return !(m & S_IWUSR); }

// open(2) flags for a kFile mode, or -1 for a bad mode.
int OpenFlags(int mode) {
  // Valid modes are 1 to 7, the low three bits.
  if (mode <= 0 || (mode & ~7)) return -1;
  bool read = mode & kFileRead, write = mode & (kFileWrite | kFileWriteShared);
  int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  return flags | O_CLOEXEC;
}

bool Writes(int mode) { return mode & (kFileWrite | kFileWriteShared); }

// Opens path with the flags of mode and checks what it found (*st); the descriptor or an error.
int OpenPath(const std::string& path, int mode, int extra, struct stat* st) {
  int flags = OpenFlags(mode);
  // Mode 0 or below is a bad argument; one with bits beyond the known three is reported as not
  // supported.
  if (flags < 0) return mode <= 0 ? kErrBadArgument : kErrNotSupported;
  if (extra & O_CREAT) {
    struct stat st;
    // Without this check, opening an existing read-only file would usually fail as kErrAccess;
    // asking first gives kErrLocked. The inner st hides the parameter, which is filled by fstat
    // below.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ReadOnlyMode(st.st_mode))
      return kErrLocked;
  }
  int fd;
  do fd = open(path.c_str(), flags | extra, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return FileErrFromErrno(errno, kErrOpenFailed);
  int err = 0;
  // The checks use the open descriptor, so they describe the file really opened even if the path
  // changes meanwhile. A directory can be opened for reading, hence the test for one.
  if (fstat(fd, st) != 0) err = FileErrFromErrno(errno, kErrOpenFailed);
  else if (S_ISDIR(st->st_mode)) err = kErrAccess;
  else if (Writes(mode) && ReadOnlyMode(st->st_mode)) err = kErrLocked;
  if (err) {
    close(fd);
    return err;
  }
  return fd;
}

// The byte an open for writing that others may not share locks (an open file
// description lock), far past any data: a second such open, in this program or
// another, is refused (FILELOCK.md).
constexpr off_t kWriterByte = 0x7FFFFFFFFFFFFF80;

struct flock WriterByte() {
  // Clearing the whole struct matters: open file description locks require l_pid to be 0.
  struct flock l{};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = kWriterByte;
  l.l_len = 1;
  return l;
}

// Takes the writer's lock on fd when mode writes unshared: 0, or kErrBusy when
// another open holds it. A file system that keeps no locks leaves the file unguarded.
int LockWriter(int fd, int mode) {
  // Readers and shared writers take no lock, so they neither block an unshared writer nor are
  // blocked by one.
  if (!(mode & kFileWrite)) return 0;
  struct flock l = WriterByte();
  int r;
  while ((r = fcntl(fd, F_OFD_SETLK, &l)) != 0 && errno == EINTR) {
  }
  return r == 0 || (errno != EAGAIN && errno != EACCES) ? 0 : kErrBusy;
}

// OpenPath, then the writer's lock; a file to be emptied is emptied only once locked.
int OpenLocked(const std::string& path, int mode, int extra, struct stat* st) {
  // O_TRUNC is held back because open would empty the file before the lock is tried, wiping data
  // that another writer is still working on.
  int fd = OpenPath(path, mode, extra & ~O_TRUNC, st);
  if (fd < 0) return fd;
  int err = LockWriter(fd, mode);
  if (!err && (extra & O_TRUNC) && st->st_size != 0) {
    if (ftruncate(fd, 0) != 0) err = FileErrFromErrno(errno, kErrWriteFault);
    else st->st_size = 0;
  }
  if (err) {
    // Closing the descriptor also gives up the lock if it was taken.
    close(fd);
    return err;
  }
  return fd;
}

}  // namespace

// Turns errno values into the kErr codes. Values without a case become fallback, with which the
// caller says what it was doing: opening, reading or writing.
int FileErrFromErrno(int e, int fallback) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return kErrNotFound;
    case EACCES:
    case EPERM:
    case EISDIR: return kErrAccess;
    case EROFS:
    case ETXTBSY: return kErrLocked;
    case EBUSY: return kErrBusy;
    case EEXIST: return kErrExists;
    case ENAMETOOLONG: return kErrBadName;
    case ENOMEM: return kErrNoMemory;
    case EMFILE:
    case ENFILE: return kErrTooManyFiles;
    case ENOSPC:
    case EDQUOT: return kErrDiskFull;
    case EINVAL:
    case EFBIG: return kErrBadArgument;
    default: return fallback;
  }
}

std::string PathOf(const TFileLoc& loc) {
  TString p;
  loc.GetPath(&p, 0);
  return p.ToUtf8();
}

// ---- TFileLoc ---------------------------------------------------------------

void TFileLoc::GetPath(TString* out, int) const { *out = path_; }

void TFileLoc::Set(const TFolderLoc& folder, const TString& name) {
  TString p;
  folder.GetPath(&p, 0);
  // A slash goes in only where needed: "/" and "a" give "/a". With an empty folder path the name
  // stands alone and is relative.
  if (p.Length() && p.Str().back() != u'/') p.Append(u'/');
  p.Append(name);
  path_ = p;
}

// Removes the name only; a file still open somewhere keeps its data until the last descriptor
// closes.
int TFileLoc::Delete(int) const {
  if (unlink(path_.ToUtf8().c_str()) != 0) return FileErrFromErrno(errno, kErrWriteFault);
  return 0;
}

int TFileLoc::GetAttributes(uint32_t* attrs) const {
  *attrs = 0;
  struct stat st;
  if (stat(path_.ToUtf8().c_str(), &st) != 0) return FileErrFromErrno(errno, kErrReadFault);
  if (ReadOnlyMode(st.st_mode)) *attrs |= kFileAttrReadOnly;
  return 0;
}

int TFileLoc::GetParent(TFolderLoc* out) const {
  out->Set(TString::FromUtf8(ParentOf(path_.ToUtf8())));
  return 0;
}

// ---- TFolderLoc -------------------------------------------------------------

void TFolderLoc::GetPath(TString* out, int) const { *out = path_; }

bool TFolderLoc::IsWritable() const {
  std::string p = path_.ToUtf8();
  struct stat st;
  if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Creating an entry in a folder takes both write and search permission. AT_EACCESS asks for the
  // effective user, whose rights a later open would use.
  return faccessat(AT_FDCWD, p.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// ---- TLocHandle ---------------------------------------------------------------

int TLocHandle::GetFileLoc(TFileLoc* out) const {
  *out = loc_;
  return 0;
}

// ---- TFile --------------------------------------------------------------------

TFile::~TFile() { Close(); }

// The object must be closed first. Members are set only once the open and the lock have succeeded,
// so a failure leaves the object unchanged.
int TFile::Open(const TFileLoc* loc, int mode) {
  if (IsValid()) return kErrBusy;
  if (!loc) return kErrBadArgument;
  struct stat st;
  int fd = OpenLocked(PathOf(*loc), mode, 0, &st);
  if (fd < 0) return fd;
  Take(fd, st.st_dev, st.st_ino);
  mode_ = mode;
  pos_ = 0;
  loc_ = *loc;
  return 0;
}

int TFile::Open(const TLocHandle* loc, int mode) {
  if (!loc) return kErrBadArgument;
  return Open(&loc->loc_, mode);
}

int TFile::Create(const TFileLoc* loc, int mode) {
  if (IsValid()) return kErrBusy;
  if (!loc) return kErrBadArgument;
  // Refuses only valid modes that lack writing; an invalid mode passes on so that OpenPath reports
  // it with its own error.
  if (OpenFlags(mode) >= 0 && !Writes(mode)) return kErrBadArgument;
  struct stat st;
  // An existing file is emptied, but only after the writer's lock is held.
  int fd = OpenLocked(PathOf(*loc), mode, O_CREAT | O_TRUNC, &st);
  if (fd < 0) return fd;
  Take(fd, st.st_dev, st.st_ino);
  mode_ = mode;
  pos_ = 0;
  loc_ = *loc;
  return 0;
}

int TFile::Close() {
  if (!IsValid()) return 0;
  // An interrupted close is not repeated: on Linux the descriptor is already gone, and its number
  // may belong to another file by then.
  int r = close(fd_) == 0 || errno == EINTR ? 0 : FileErrFromErrno(errno, kErrWriteFault);
  fd_ = -1;
  mode_ = 0;
  pos_ = 0;
  return r;
}

namespace {

// The location a file was opened at, or where its descriptor is now when the file was
// renamed or moved while open.
TFileLoc CurrentLoc(const TFile& file, int fd, const TFileLoc& opened) {
  if (file.RSame(&opened)) return opened;
  // Renamed or moved while open: the path the descriptor has now, when it still names this file.
  char path[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminator, so one byte is kept back for the zero written below.
  ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
  if (n <= 0) return opened;
  path[n] = 0;
  TFileLoc now(TString::FromUtf8(path));
  // The second check matters for a deleted file, whose link text ends in " (deleted)" and names
  // nothing; the opened location is returned then.
  return file.RSame(&now) ? now : opened;
}

}  // namespace

int TFile::GetLocHandle(TLocHandle* out) const {
  if (!IsValid()) return kErrInvalidFile;
  out->loc_ = CurrentLoc(*this, fd_, loc_);
  return 0;
}

int TFile::GetFileLoc(TFileLoc* out) const {
  if (!IsValid()) return kErrInvalidFile;
  *out = CurrentLoc(*this, fd_, loc_);
  return 0;
}

// Compares device and inode, not paths. Another hard link to the file counts as the same, while a
// new file put at the old path does not.
bool TFile::RSame(const TFileLoc* loc) const {
  if (!IsValid() || !loc) return false;
  struct stat other;
  if (stat(PathOf(*loc).c_str(), &other) != 0) return false;
  return other.st_dev == dev_ && other.st_ino == ino_;
}

// Asks whether the writer's lock could be placed, without placing it. A lock held through this
// object's own descriptor does not conflict, so only another open is reported.
bool TFile::HeldByWriter() const {
  if (!IsValid()) return false;
  struct flock l = WriterByte();
  int r;
  while ((r = fcntl(fd_, F_OFD_GETLK, &l)) != 0 && errno == EINTR) {
  }
  return r == 0 && l.l_type != F_UNLCK;
}

// Only records the descriptor and identity; an earlier descriptor must already be closed by the
// caller.
void TFile::Take(int fd, uint64_t dev, uint64_t ino) {
  fd_ = fd;
  dev_ = dev;
  ino_ = ino;
}

int TFile::GetVolInfo(NativVolInfo* out) const {
  *out = NativVolInfo{};
  if (!IsValid()) return kErrInvalidFile;
  struct statvfs vs;
  if (fstatvfs(fd_, &vs) != 0) return FileErrFromErrno(errno, kErrReadFault);
  // f_bavail counts the blocks open to ordinary users, leaving out the system's reserve, in units
  // of f_frsize.
  out->freeBytes = uint64_t(vs.f_bavail) * vs.f_frsize;
  const long bits = fpathconf(fd_, _PC_FILESIZEBITS);
  // The bit count includes the sign: 32 bits give 2^31 - 1 = 2147483647. At 64 or more, or with no
  // answer, the limit is INT64_MAX.
  out->maxFileBytes = bits > 0 && bits < 64 ? (uint64_t(1) << (bits - 1)) - 1 : uint64_t(INT64_MAX);
  return 0;
}

int TFile::GetEOF(int64_t* eof) const {
  *eof = 0;
  if (!IsValid()) return kErrInvalidFile;
  struct stat st;
  if (fstat(fd_, &st) != 0) return FileErrFromErrno(errno, kErrReadFault);
  *eof = st.st_size;
  return 0;
}

// pos_ stays where it is, even beyond a shortened end; Read then finds nothing available.
// Lengthening fills with zero bytes.
int TFile::SetEOF(int64_t eof) {
  if (!IsValid()) return kErrInvalidFile;
  if (eof < 0) return kErrBadArgument;
  if (!Writes(mode_)) return kErrLocked;
  const int r = ftruncate(fd_, eof) == 0 ? 0 : FileErrFromErrno(errno, kErrWriteFault);
  return r;
}

int TFile::SetPosFromBegin(int64_t pos) {
  if (!IsValid()) return kErrInvalidFile;
  if (pos < 0) return kErrBadArgument;
  // A position past the end is accepted; a later Write there leaves a gap that reads as zeros.
  pos_ = pos;
  return 0;
}

int TFile::Read(void* buf, int64_t count, int64_t* done) {
  if (done) *done = 0;
  if (!IsValid()) return kErrInvalidFile;
  if (count < 0 || (count > 0 && !buf)) return kErrBadArgument;
  if (!(mode_ & kFileRead)) return kErrAccess;
  int64_t eof;
  if (int r = GetEOF(&eof)) return r;
  // Compared without adding, so neither pos_ nor count can wrap.
  int64_t avail = pos_ < eof ? eof - pos_ : 0;
  // Asking for 20 bytes at position 90 of a 100-byte file reads 10, moves pos_ to 100, sets *done
  // to 10 and returns kErrReadPastEnd.
  int64_t n = count < avail ? count : avail;
  auto* b = static_cast<unsigned char*>(buf);
  int64_t got = 0;
  while (got < n) {
    int64_t step = n - got < kMaxIo ? n - got : kMaxIo;
    // pread takes its own offset, so pos_ is the only position that counts and ReadAt cannot
    // disturb it.
    ssize_t k = pread(fd_, b + got, size_t(step), pos_ + got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      // Bytes that arrived before the error still count, in both pos_ and *done.
      pos_ += got;
      if (done) *done = got;
      return FileErrFromErrno(errno, kErrReadFault);
    }
    if (k == 0) break;  // cut short meanwhile
    got += k;
  }
  pos_ += got;
  if (done) *done = got;
  return got < count ? kErrReadPastEnd : 0;
}

int TFile::Write(const void* buf, int64_t count, int64_t* done) {
  if (done) *done = 0;
  if (!IsValid()) return kErrInvalidFile;
  if (count < 0 || (count > 0 && !buf)) return kErrBadArgument;
  if (!Writes(mode_)) return kErrLocked;
  // Keeps pos_ + put from overflowing anywhere in the loop.
  if (count > INT64_MAX - pos_) return kErrBadArgument;
  auto* b = static_cast<const unsigned char*>(buf);
  int64_t put = 0;
  int r = 0;
  while (put < count) {
    int64_t step = count - put < kMaxIo ? count - put : kMaxIo;
    ssize_t k = pwrite(fd_, b + put, size_t(step), pos_ + put);
    if (k < 0 && errno == EINTR) continue;
    // A write that moves nothing is treated as a fault, since repeating it could loop forever.
    if (k <= 0) {
      r = k < 0 ? FileErrFromErrno(errno, kErrWriteFault) : kErrWriteFault;
      break;
    }
    put += k;
  }
  pos_ += put;
  if (done) *done = put;
  return r;
}

int TFile::Flush() {
  if (!IsValid()) return kErrInvalidFile;
  if (fsync(fd_) != 0) return FileErrFromErrno(errno, kErrWriteFault);
  return 0;
}

// Taken from the location the file was opened at, so after a rename it is still the old name,
// unlike in GetFileLoc.
int TFile::GetName(TString* out) const {
  if (!IsValid()) return kErrInvalidFile;
  *out = TString::FromUtf8(NameOf(PathOf(loc_)));
  return 0;
}

int TFile::GetParent(TFolderLoc* out) const {
  if (!IsValid()) return kErrInvalidFile;
  return loc_.GetParent(out);
}

// Reads exactly count bytes or fails, without using or moving pos_. After an error the buffer may
// be partly filled.
int TFile::ReadAt(int64_t pos, void* buf, int64_t count) const {
  if (!IsValid()) return kErrInvalidFile;
  if (pos < 0 || count < 0 || count > INT64_MAX - pos) return kErrReadPastEnd;
  auto* b = static_cast<unsigned char*>(buf);
  int64_t got = 0;
  while (got < count) {
    int64_t step = count - got < kMaxIo ? count - got : kMaxIo;
    ssize_t k = pread(fd_, b + got, size_t(step), pos + got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return FileErrFromErrno(errno, kErrReadFault);
    if (k == 0) return kErrReadPastEnd;
    got += k;
  }
  return 0;
}

int TFile::Reopen() {
  if (!IsValid()) return kErrInvalidFile;
  struct stat st;
  // The new descriptor is opened before the old one is touched, so a failure here keeps the file
  // open as it was. OpenLocked would not do, because the old descriptor's lock would refuse the
  // new one.
  int fd = OpenPath(PathOf(loc_), mode_, 0, &st);
  if (fd < 0) return fd;
  // The old descriptor lets go of its lock first when it is the same file.
  const bool same = uint64_t(st.st_dev) == dev_ && uint64_t(st.st_ino) == ino_;
  if (same) {
    close(fd_);
    fd_ = -1;
  }
  if (int err = LockWriter(fd, mode_)) {
    close(fd);
    // The old descriptor is already closed in this case, so the object ends up closed. When the
    // path led to a different file, the old one simply stays open.
    if (same) mode_ = 0, pos_ = 0;
    return err;
  }
  if (!same) close(fd_);
  // mode_ and pos_ carry over, so reading and writing go on at the same position in the newly
  // opened file.
  Take(fd, st.st_dev, st.st_ino);
  return 0;
}
