// Anonymous pipes over POSIX pipes, and the raw encrypted-file calls: a file
// marked encrypted exports as an opaque raw image (EFS.md) and imports from one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "windows/internal.h"
#include "windows/winfiles.h"

namespace {

using winimpl::Fail;

// Holds a file's attribute bits as a raw uint32_t in the machine's byte order.
constexpr const char* kLayerAttr = "user.kestrum.attr";
constexpr uint64_t kEpochDiff = 116444736000000000ull;  // 1601 to 1970 in 100 ns
constexpr DWORD kErrDiskFull = 112;

// Errors not listed, EACCES and EPERM among them, become access denied.
DWORD MapErrno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOMEM: return winimpl::kErrNoMemory;
    case ENOSPC: case EDQUOT: return kErrDiskFull;
    default: return ERROR_ACCESS_DENIED;
  }
}

}  // namespace

// ---- Pipes ------------------------------------------------------------------

BOOL winimpl::PipeRead(int fd, void* buffer, DWORD size, DWORD* done) {
  // Answered without touching the pipe, since a read of zero bytes returns 0 and would look like
  // the end of the pipe below.
  if (size == 0) return 1;
  ssize_t n;
  do n = read(fd, buffer, size);
  while (n < 0 && errno == EINTR);
  // Zero bytes from a pipe means that its write ends are all closed and its data is used up.
  if (n == 0) return Fail<BOOL>(ERROR_BROKEN_PIPE, 0);
  if (n < 0) return Fail<BOOL>(MapErrno(errno), 0);
  if (done) *done = DWORD(n);
  return 1;
}

BOOL winimpl::PipeWrite(int fd, const void* buffer, DWORD size, DWORD* done) {
  // A closed read end must fail the call, not raise SIGPIPE: block it on this
  // thread for the write and take any that the write left pending.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  const auto* p = static_cast<const char*>(buffer);
  DWORD written = 0, err = 0;
  // A pipe may take part of the data at a time, so the loop goes on until all is written. After an
  // error, done still tells how much went through.
  while (written < size) {
    ssize_t n = write(fd, p + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno == EPIPE ? ERROR_NO_DATA : MapErrno(errno);
      if (errno == EPIPE) {
        timespec zero{};
        // The zero timeout takes a pending signal without waiting for one. It must be gone before
        // the old mask returns, or it would be delivered then.
        while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
        }
      }
      break;
    }
    written += DWORD(n);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (done) *done = written;
  return err ? Fail<BOOL>(err, 0) : 1;
}

BOOL CreatePipe(HANDLE* readEnd, HANDLE* writeEnd, void*, DWORD size) {
  if (!readEnd || !writeEnd) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  int fds[2];
  // Both ends are close-on-exec, whatever the unnamed third argument holds.
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail<BOOL>(MapErrno(errno), 0);
  if (size) fcntl(fds[1], F_SETPIPE_SZ, int(size));  // a hint, as on Windows
  *readEnd = winimpl::AddPipeHandle(fds[0], false);
  *writeEnd = winimpl::AddPipeHandle(fds[1], true);
  return 1;
}

BOOL PeekNamedPipe(HANDLE pipe, void* buffer, DWORD size, DWORD* read, DWORD* available,
                   DWORD* leftThisMessage) {
  int fd = -1;
  auto keep = winimpl::OpenFileOf(pipe, &fd);
  if (!keep) return Fail<BOOL>(winimpl::kErrInvalidHandle, 0);
  int waiting = 0;
  if (ioctl(fd, FIONREAD, &waiting) != 0) return Fail<BOOL>(MapErrno(errno), 0);
  // An empty pipe is either quiet, which succeeds with zero bytes, or hung up, which fails. Data
  // still waiting is reported first, even when the writer has gone.
  if (waiting == 0) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 0) == 1 && (pf.revents & POLLHUP)) return Fail<BOOL>(ERROR_BROKEN_PIPE, 0);
  }
  DWORD copied = 0;
  if (buffer && size && waiting > 0) {
    // tee copies pipe bytes without taking them; read them from a scratch pipe.
    int scratch[2];
    if (pipe2(scratch, O_CLOEXEC | O_NONBLOCK) != 0) return Fail<BOOL>(MapErrno(errno), 0);
    // Asks for no more than was counted as waiting, and does not block if another reader has taken
    // the bytes since.
    ssize_t n = tee(fd, scratch[1], std::min<size_t>(size, size_t(waiting)), SPLICE_F_NONBLOCK);
    if (n > 0) {
      // The parameter named read hides the function, hence the leading colons.
      ssize_t got = ::read(scratch[0], buffer, size_t(n));
      copied = got > 0 ? DWORD(got) : 0;
    }
    close(scratch[0]);
    close(scratch[1]);
  }
  if (read) *read = copied;
  if (available) *available = DWORD(waiting);
  // A POSIX pipe is a plain byte stream, so no message has a remainder.
  if (leftThisMessage) *leftThisMessage = 0;
  return 1;
}

// ---- Raw encrypted files ------------------------------------------------------

namespace {

constexpr uint32_t kImageMagic = 0x5741524Bu;  // "KRAW"
constexpr uint16_t kImageVersion = 1;
// The head holds the magic at 0, version at 4, kind at 6 (1 for a folder), attributes at 8, write
// time at 12 and data length at 20. The tail is a CRC-32 of what comes before it. A file of 100
// bytes makes an image of 132.
constexpr size_t kImageHead = 28, kImageTail = 4;

// Piece sizes handed to the export callback in turn, and import room offered.
constexpr uint32_t kExportPieces[] = {4093, 36877, 512, 16385, 1, 22222};
// Each is an upper bound: the callback may give fewer bytes, so any part of the image can arrive
// split.
constexpr uint32_t kImportRooms[] = {65533, 777, 9000, 3};

// One open raw call, handed to the caller as a bare pointer. It lives from OpenEncryptedFileRawW
// until CloseEncryptedFileRaw deletes it.
struct RawContext {
  std::u16string path;  // as the caller named it
  std::string linuxPath;
  // For an import, folder comes from the caller's flags; for an export, from what is on disk.
  bool import = false, folder = false;
  mode_t plainMode = 0600;  // an imported file's mode once it is complete
};

// Guards the set of open contexts, not the contents of a context.
std::mutex gRawMu;
// The caller holds gRawMu. The set is never deleted, so it outlasts static destruction.
std::set<RawContext*>& Live() {
  static auto* live = new std::set<RawContext*>;
  return *live;
}

// The pointer is compared as an address and not followed, so one that is closed or was never
// issued is refused without being read.
bool IsLive(void* context) {
  std::lock_guard<std::mutex> g(gRawMu);
  return Live().count(static_cast<RawContext*>(context)) != 0;
}

// The key byte that masks image byte i of the data.
uint8_t KeyByte(uint64_t i) { return uint8_t(0x5A + 31 * i); }

// The standard reflected CRC-32. Inverting on entry and exit lets calls be chained from a start of
// 0: feeding an image in pieces gives the same result as feeding it whole. The text 123456789
// gives 0xCBF43926.
uint32_t Crc32Update(uint32_t crc, const uint8_t* p, size_t n) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // The bracket is all ones when the low bit is set and zero otherwise, which applies the
    // polynomial without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Lowest byte first on any machine: the magic is stored as 4B 52 41 57. Get reads the same order
// back.
void Put(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t Get(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// One second after the start of 1970 gives 116444736010000000.
uint64_t FileTimeOf(const timespec& t) {
  return uint64_t(t.tv_sec) * 10000000ull + uint64_t(t.tv_nsec) / 100 + kEpochDiff;
}

// Opens a regular file for its data; never waits on a FIFO nor opens a device.
int OpenData(const std::string& path, int flags, mode_t mode = 0) {
  int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    // Set after close, which may change errno, so that callers report access denied for anything
    // but a regular file.
    errno = EACCES;
    return -1;
  }
  return fd;
}

DWORD MarkEncrypted(const std::string& path) {
  uint32_t v = 0;
  // A missing attribute, or one of another size, counts as no bits set; bits already there are
  // kept.
  if (lgetxattr(path.c_str(), kLayerAttr, &v, sizeof v) != sizeof v) v = 0;
  v |= FILE_ATTRIBUTE_ENCRYPTED;
  return lsetxattr(path.c_str(), kLayerAttr, &v, sizeof v, 0) == 0 ? 0 : MapErrno(errno);
}

}  // namespace

// Returns the error code itself. For an import it also prepares the target, which
// WriteEncryptedFileRaw opens again later.
extern "C" DWORD OpenEncryptedFileRawW(const char16_t* path, uint32_t flags, void** context) {
  if (!path || !context) return winimpl::kErrInvalidParameter;
  *context = nullptr;
  DWORD err = 0;
  // Early returns free the context; ownership passes to the caller only at the end.
  auto c = std::make_unique<RawContext>();
  if (!WinPathToLinux(path, &c->linuxPath, &err)) return err;
  c->path = path;
  c->import = (flags & CREATE_FOR_IMPORT) != 0;
  c->folder = (flags & CREATE_FOR_DIR) != 0;
  struct stat st;
  if (c->import) {
    if (c->folder) {
      if (mkdir(c->linuxPath.c_str(), 0777) != 0 && errno != EEXIST) return MapErrno(errno);
    } else {
      // Closed to others until the import completes; then a new file gets the
      // usual mode and an old one its own.
      int fd = OpenData(c->linuxPath, O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) {
        // With a mask of 022 this gives 0644.
        c->plainMode = 0666 & ~winimpl::ProcessUmask();
      } else if (errno == EEXIST) {
        fd = OpenData(c->linuxPath, O_WRONLY);
        // fstat comes first, so that st keeps the old mode from before the fchmod.
        if (fd >= 0 && (fstat(fd, &st) != 0 || fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0)) {
          int e = errno;
          close(fd);
          return MapErrno(e);
        }
        if (fd >= 0) c->plainMode = st.st_mode & 07777;
      }
      // With O_CREAT, a missing entry means a missing parent folder, so this is reported as path
      // not found.
      if (fd < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : MapErrno(errno);
      close(fd);
    }
  } else {
    if (lstat(c->linuxPath.c_str(), &st) != 0) return MapErrno(errno);
    DWORD a = GetFileAttributesW(path);
    if (a == INVALID_FILE_ATTRIBUTES) return GetLastError();
    // Only a file marked encrypted can be exported.
    if (!(a & FILE_ATTRIBUTE_ENCRYPTED)) return ERROR_FILE_NOT_ENCRYPTED;
    c->folder = S_ISDIR(st.st_mode);
  }
  std::lock_guard<std::mutex> g(gRawMu);
  // Inserted before the release, so the context is still freed if the insert throws.
  Live().insert(c.get());
  *context = c.release();
  return 0;
}

extern "C" void CloseEncryptedFileRaw(void* context) {
  {
    std::lock_guard<std::mutex> g(gRawMu);
    // Looking up and removing is one step under the lock, so a second close of the same pointer
    // does nothing.
    if (!Live().erase(static_cast<RawContext*>(context))) return;
  }
  delete static_cast<RawContext*>(context);
}

extern "C" DWORD ReadEncryptedFileRaw(PFE_EXPORT_FUNC exportFn, void* callbackContext,
                                      void* context) {
  if (!exportFn || !IsLive(context)) return winimpl::kErrInvalidParameter;
  auto* c = static_cast<RawContext*>(context);
  if (c->import) return ERROR_ACCESS_DENIED;
  DWORD attributes = GetFileAttributesW(c->path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
  int fd = -1;
  struct stat st;
  if (c->folder) {
    if (lstat(c->linuxPath.c_str(), &st) != 0) return MapErrno(errno);
    // A folder exports without data: its image is the 28-byte head and the 4-byte tail.
    st.st_size = 0;
  } else {
    fd = OpenData(c->linuxPath, O_RDONLY);
    if (fd < 0 || fstat(fd, &st) != 0) {
      DWORD e = MapErrno(errno);
      if (fd >= 0) close(fd);
      return e;
    }
  }
  // Fixed here for the whole export, as it stands in the head. Bytes added to the file later are
  // left out; a file that shrinks ends the export with an error.
  const uint64_t dataLength = uint64_t(st.st_size);
  uint8_t head[kImageHead];
  Put(head, kImageMagic, 4);
  Put(head + 4, kImageVersion, 2);
  Put(head + 6, c->folder ? 1 : 0, 2);
  Put(head + 8, attributes, 4);
  Put(head + 12, FileTimeOf(st.st_mtim), 8);
  Put(head + 20, dataLength, 8);

  // The image is produced as it is handed out: head, masked data, check.
  const uint64_t total = kImageHead + dataLength + kImageTail;
  uint64_t at = 0;
  uint32_t crc = 0;
  uint8_t tail[kImageTail];
  std::string piece;
  DWORD result = 0;
  for (size_t turn = 0; at < total && result == 0; ++turn) {
    // A file of 5000 bytes makes an image of 5032, handed out as 4093 and 939 bytes.
    size_t want = size_t(std::min<uint64_t>(kExportPieces[turn % std::size(kExportPieces)], total - at));
    piece.resize(want);
    size_t filled = 0;
    // One piece can span several parts. In that example the first holds the head and 4065 data
    // bytes, the second 935 data bytes and the tail.
    while (filled < want) {
      uint64_t pos = at + filled;
      if (pos < kImageHead) {
        size_t n = std::min<size_t>(want - filled, size_t(kImageHead - pos));
        std::memcpy(&piece[filled], head + pos, n);
        crc = Crc32Update(crc, head + pos, n);
        filled += n;
      } else if (pos < kImageHead + dataLength) {
        uint64_t dataPos = pos - kImageHead;
        size_t n = size_t(std::min<uint64_t>(want - filled, dataLength - dataPos));
        ssize_t got = pread(fd, &piece[filled], n, off_t(dataPos));
        if (got <= 0) {
          result = got == 0 ? ERROR_INVALID_DATA : MapErrno(errno);  // the file shrank
          break;
        }
        auto* bytes = reinterpret_cast<uint8_t*>(&piece[filled]);
        // Masked before the CRC, so the check covers the bytes as they stand in the image.
        // TakeImage depends on the same order.
        for (ssize_t i = 0; i < got; ++i) bytes[i] ^= KeyByte(dataPos + uint64_t(i));
        crc = Crc32Update(crc, bytes, size_t(got));
        filled += size_t(got);
      } else {
        // Built at the first tail byte, when the CRC has taken in the head and all data. A tail
        // split over two pieces is not built again.
        if (pos == kImageHead + dataLength) Put(tail, crc, 4);
        size_t off = size_t(pos - kImageHead - dataLength);
        size_t n = std::min<size_t>(want - filled, kImageTail - off);
        std::memcpy(&piece[filled], tail + off, n);
        filled += n;
      }
    }
    if (result) break;
    at += want;
    // Anything but zero from the callback stops the export and is returned unchanged.
    result = exportFn(reinterpret_cast<uint8_t*>(piece.data()), callbackContext, uint32_t(want));
  }
  if (fd >= 0) close(fd);
  return result;
}

namespace {

// Writes all of bytes at offset.
DWORD WriteAt(int fd, const uint8_t* bytes, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = pwrite(fd, bytes + done, count - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing and gives no error is reported as a full disk.
    if (n <= 0) return n < 0 ? MapErrno(errno) : kErrDiskFull;
    done += size_t(n);
  }
  return 0;
}

// Takes the image as it comes (head, data, check), writing the data at once,
// so that no more than one piece is held; 0 or the refusal.
DWORD TakeImage(PFE_IMPORT_FUNC importFn, void* callbackContext, const RawContext& c, int fd,
                uint8_t* head) {
  uint8_t tail[kImageTail];
  std::vector<uint8_t> room, plain;
  // received counts image bytes over all callbacks, and its value alone tells which part the next
  // byte belongs to.
  uint64_t received = 0, dataLength = 0;
  uint32_t crc = 0;
  for (size_t turn = 0;; ++turn) {
    uint32_t offered = kImportRooms[turn % std::size(kImportRooms)];
    room.resize(offered);
    uint32_t length = offered;
    // length goes in as the room offered and comes back as the bytes given. Zero bytes end the
    // image, and a nonzero result is returned unchanged.
    if (DWORD rc = importFn(room.data(), callbackContext, &length)) return rc;
    if (length > offered) return ERROR_INVALID_DATA;
    if (length == 0) break;
    // One delivery may hold the end of one part and the start of the next, so it is walked part by
    // part.
    for (uint32_t at = 0; at < length;) {
      const uint8_t* p = room.data() + at;
      uint32_t left = length - at;
      if (received < kImageHead) {
        uint32_t n = uint32_t(std::min<uint64_t>(left, kImageHead - received));
        std::memcpy(head + received, p, n);
        crc = Crc32Update(crc, p, n);
        received += n;
        at += n;
        if (received < kImageHead) continue;
        uint64_t kind = Get(head + 6, 2);
        dataLength = Get(head + 20, 8);
        // Checked as soon as the 28th byte is in, before any data is written. A folder image with
        // data is refused here, as fd is -1 for a folder.
        if (Get(head, 4) != kImageMagic || Get(head + 4, 2) != kImageVersion || kind > 1 ||
            (kind == 1) != c.folder || (c.folder && dataLength))
          return ERROR_INVALID_DATA;
        continue;
      }
      uint64_t dataPos = received - kImageHead;  // counts on past the data into the check
      if (dataPos < dataLength) {
        uint32_t n = uint32_t(std::min<uint64_t>(left, dataLength - dataPos));
        // Taken over the masked bytes, before they are unmasked for the file.
        crc = Crc32Update(crc, p, n);
        plain.resize(n);
        for (uint32_t i = 0; i < n; ++i) plain[i] = p[i] ^ KeyByte(dataPos + i);
        if (DWORD e = WriteAt(fd, plain.data(), n, dataPos)) return e;
        received += n;
        at += n;
        continue;
      }
      uint64_t tailPos = dataPos - dataLength;
      if (tailPos >= kImageTail) return ERROR_INVALID_DATA;  // bytes after the check
      uint32_t n = uint32_t(std::min<uint64_t>(left, kImageTail - tailPos));
      std::memcpy(tail + tailPos, p, n);
      received += n;
      at += n;
    }
  }
  // The length test comes first because the subtraction is unsigned. A whole image of 100 data
  // bytes has 132 - 28 - 100 = 4 left; one cut short inside the data wraps to a huge number and
  // fails.
  if (received < kImageHead || received - kImageHead - dataLength != kImageTail ||
      Get(tail, 4) != crc)
    return ERROR_INVALID_DATA;
  return 0;
}

}  // namespace

extern "C" DWORD WriteEncryptedFileRaw(PFE_IMPORT_FUNC importFn, void* callbackContext,
                                       void* context) {
  if (!importFn || !IsLive(context)) return winimpl::kErrInvalidParameter;
  auto* c = static_cast<RawContext*>(context);
  if (!c->import) return ERROR_ACCESS_DENIED;
  int fd = -1;
  if (!c->folder) {
    // Truncated again, so that nothing from an earlier import on this context stays behind the new
    // data.
    fd = OpenData(c->linuxPath, O_WRONLY | O_TRUNC);
    if (fd < 0) return MapErrno(errno);
  }
  uint8_t head[kImageHead];
  if (DWORD e = TakeImage(importFn, callbackContext, *c, fd, head)) {
    if (fd >= 0) {
      // The data is on disk before the check can be compared, hence the cut. The mode stays 0600,
      // since plainMode is applied only after a whole image.
      int cut = ftruncate(fd, 0);  // a refused image leaves the file empty
      (void)cut;
      close(fd);
    }
    return e;
  }
  DWORD attributes = DWORD(Get(head + 8, 4));
  uint64_t writeTime = Get(head + 12, 8);
  if (fd >= 0) {
    timespec times[2];
    // Leaves the access time as it is.
    times[0].tv_nsec = UTIME_OMIT;
    // Times before 1970 become the start of 1970. A stored 116444736015000000 leaves 15000000
    // units: 1 second and 500000000 ns.
    uint64_t since1970 = writeTime > kEpochDiff ? writeTime - kEpochDiff : 0;
    times[1].tv_sec = time_t(since1970 / 10000000ull);
    times[1].tv_nsec = long(since1970 % 10000000ull) * 100;
    // Set after the last write, which would itself move the time. The mode follows, so the file
    // opens to others only when complete.
    int rc = futimens(fd, times);
    if (rc == 0) rc = fchmod(fd, c->plainMode);
    // Saved before close can change it.
    int e = errno;
    close(fd);
    if (rc != 0) return MapErrno(e);
  }
  if (DWORD e = MarkEncrypted(c->linuxPath)) return e;
  // The encrypted bit was set just above and the folder bit follows from what is on disk, so
  // neither is passed on. With nothing left, FILE_ATTRIBUTE_NORMAL stands for no attributes.
  DWORD plain = attributes & ~(FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_DIRECTORY);
  if (!SetFileAttributesW(c->path.c_str(), plain ? plain : FILE_ATTRIBUTE_NORMAL))
    return GetLastError();
  return 0;
}

// Sets the mark that OpenEncryptedFileRawW asks for before an export, and leaves the file's data
// as it is.
extern "C" BOOL EncryptFileW(const char16_t* path) {
  if (!path) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  std::string linuxPath;
  DWORD err = 0;
  if (!WinPathToLinux(path, &linuxPath, &err)) return Fail<BOOL>(err, 0);
  struct stat st;
  if (lstat(linuxPath.c_str(), &st) != 0) return Fail<BOOL>(MapErrno(errno), 0);
  if (DWORD e = MarkEncrypted(linuxPath)) return Fail<BOOL>(e, 0);
  return 1;
}
