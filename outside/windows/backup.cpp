// Backup streams read from Linux files: the security record, the data, one
// alternate stream per user extended attribute, the reparse record of a
// special file, the object id of a file with several links, then an
// all-zero header. The write side is in backupwrite.cpp.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "windows/backupfmt.h"
#include "windows/internal.h"
#include "windows/winfiles.h"

namespace {

using winimpl::Fail;
using winimpl::Put16;
using winimpl::Put32;
using winimpl::Put64;

constexpr DWORD kErrSeek = 25;
constexpr DWORD kErrReadFault = 30;
constexpr DWORD kHeadSize = 20;

struct FsUuid {
  uint8_t len;
  uint8_t uuid[16];
};
constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, FsUuid);

// Where attributes are read: the descriptor, or for a special file (opened
// as a path only) its /proc name, which reaches the file itself.
struct Src {
  int fd = -1;
  std::string path;
};

struct Stream {
  std::string head;  // stream header and name
  std::string body;  // contents, unless fromFile
  bool fromFile = false;
  bool holes = false;  // the file had a hole before its end when the sequence began
  uint64_t size = 0;   // body length
  uint64_t Total() const { return head.size() + size; }
};

struct Context {
  std::shared_ptr<winimpl::Object> file;  // keeps fd open
  int fd = -1;
  bool readsData = false;  // the handle was opened with read-data access
  std::vector<Stream> streams;
  size_t cur = 0;    // stream being read
  uint64_t pos = 0;  // offset within streams[cur], header included
  DWORD failed = 0;  // the error every later call answers
};

// Live contexts, so a stale or foreign pointer is refused instead of used.
winimpl::LiveContexts<Context> gLive;

Stream MakeStream(DWORD id, DWORD attributes, const std::u16string& name, uint64_t size) {
  Stream s;
  Put32(s.head, id);
  Put32(s.head, attributes);
  Put64(s.head, size);
  Put32(s.head, DWORD(name.size() * 2));
  for (char16_t c : name) Put16(s.head, uint16_t(c));
  s.size = size;
  return s;
}

// The attribute calls, on the descriptor or on the path.
ssize_t GetX(const Src& s, const std::string& name, void* buf, size_t size) {
  if (s.path.empty()) return fgetxattr(s.fd, name.c_str(), buf, size);
  return getxattr(s.path.c_str(), name.c_str(), buf, size);
}
ssize_t ListX(const Src& s, char* buf, size_t size) {
  if (s.path.empty()) return flistxattr(s.fd, buf, size);
  return listxattr(s.path.c_str(), buf, size);
}

// The value of one attribute; false when it cannot be read.
bool GetAttr(const Src& src, const std::string& name, std::string* out) {
  for (int tries = 0; tries < 4; ++tries) {
    ssize_t n = GetX(src, name, nullptr, 0);
    if (n < 0) return false;
    out->assign(size_t(n), '\0');
    ssize_t m = GetX(src, name, out->data(), out->size());
    if (m >= 0) {
      out->resize(size_t(m));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

// Attribute names of the file, sorted by byte; *listed false when they could
// not be listed.
std::vector<std::string> ListAttrs(const Src& src, bool* listed) {
  std::vector<std::string> names;
  std::string buf;
  *listed = false;
  for (int tries = 0; tries < 4; ++tries) {
    ssize_t n = ListX(src, nullptr, 0);
    *listed = n >= 0;
    if (n <= 0) return names;
    buf.assign(size_t(n), '\0');
    ssize_t m = ListX(src, buf.data(), buf.size());
    if (m >= 0) {
      buf.resize(size_t(m));
      break;
    }
    if (errno != ERANGE) {
      *listed = false;
      return names;
    }
    buf.clear();
  }
  for (size_t i = 0; i < buf.size();) {
    size_t end = buf.find('\0', i);
    if (end == std::string::npos) end = buf.size();
    if (end > i) names.push_back(buf.substr(i, end - i));
    i = end + 1;
  }
  std::sort(names.begin(), names.end());
  return names;
}

void AddRecord(std::string& out, uint8_t tag, const std::string& payload, int* count) {
  out.push_back(char(tag));
  Put32(out, uint32_t(payload.size()));
  out += payload;
  ++*count;
}

// The security record: header, then tagged records.
std::string SecurityRecord(const Src& src, const struct stat& st,
                           const std::vector<std::string>& attrs, bool listed) {
  std::string recs;
  int count = 0;
  std::string ids;
  Put32(ids, uint32_t(st.st_uid));
  Put32(ids, uint32_t(st.st_gid));
  Put32(ids, uint32_t(st.st_mode & 07777));
  AddRecord(recs, winimpl::kSecIds, ids, &count);
  std::string name;
  if (winimpl::OwnerName(uint32_t(st.st_uid), &name))
    AddRecord(recs, winimpl::kSecOwner, name, &count);
  if (winimpl::GroupName(uint32_t(st.st_gid), &name))
    AddRecord(recs, winimpl::kSecGroup, name, &count);
  // A list the file system listed is all there is; one not listed is asked for.
  auto maybe = [&](const char* name) {
    return !listed || std::binary_search(attrs.begin(), attrs.end(), std::string(name));
  };
  std::string acl;
  if (maybe("system.posix_acl_access") && GetAttr(src, "system.posix_acl_access", &acl))
    AddRecord(recs, winimpl::kSecAccessAcl, acl, &count);
  if (maybe("system.posix_acl_default") && GetAttr(src, "system.posix_acl_default", &acl))
    AddRecord(recs, winimpl::kSecDefaultAcl, acl, &count);
  for (const std::string& name : attrs) {
    if (name.rfind("security.", 0) != 0 && name.rfind("trusted.", 0) != 0) continue;
    std::string value;
    if (!GetAttr(src, name, &value)) continue;
    std::string p;
    Put16(p, uint16_t(name.size()));
    p += name;
    p += value;
    AddRecord(recs, winimpl::kSecXattr, p, &count);
  }
  int flags = 0;
  if (src.path.empty() && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
      ioctl(src.fd, FS_IOC_GETFLAGS, &flags) == 0 && (uint32_t(flags) & winimpl::kCarriedFlags)) {
    std::string p;
    Put32(p, uint32_t(flags) & winimpl::kCarriedFlags);
    AddRecord(recs, winimpl::kSecFlags, p, &count);
  }
  std::string out = "KS";
  out.push_back(char(1));                      // version
  out.push_back(char(std::min(count, 255)));  // record count, informational
  Put32(out, uint32_t(8 + recs.size()));
  return out + recs;
}

// The 16-byte id of the file system holding the file: its UUID when the
// kernel gives one, else its statfs id and device number. Kept per device.
void FileSystemId(const Src& src, const struct stat& st, uint8_t out[16]) {
  static std::mutex mu;
  static std::map<dev_t, std::string> known;
  std::lock_guard<std::mutex> g(mu);
  auto it = known.find(st.st_dev);
  if (it == known.end()) {
    std::string id;
    int fd = src.fd;
    int own = -1;
    if (!src.path.empty()) {  // a special file: ask its folder
      char buf[4096];
      ssize_t n = readlink(src.path.c_str(), buf, sizeof buf - 1);
      if (n > 0) {
        std::string p(buf, size_t(n));
        p = p.substr(0, p.rfind('/'));
        own = fd = open(p.empty() ? "/" : p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      }
    }
    FsUuid u{};
    u.len = 16;
    if (fd >= 0 && ioctl(fd, kGetFsUuid, &u) == 0 && u.len == 16) {
      id.assign(reinterpret_cast<const char*>(u.uuid), 16);
    } else {
      struct statfs sf {};
      if (fd >= 0) fstatfs(fd, &sf);
      uint64_t fsid = 0;
      memcpy(&fsid, &sf.f_fsid, std::min(sizeof fsid, sizeof sf.f_fsid));
      Put64(id, fsid);
      Put64(id, uint64_t(st.st_dev));
    }
    if (own >= 0) close(own);
    it = known.emplace(st.st_dev, id).first;
  }
  memcpy(out, it->second.data(), 16);
}

}  // namespace

std::string winimpl::ObjectIdOf(int fd, const struct stat& st) {
  if (S_ISDIR(st.st_mode) || st.st_nlink < 2) return std::string();
  const bool special = !S_ISREG(st.st_mode);
  Src src;
  src.fd = fd;
  if (special) src.path = winimpl::ProcPath(fd);
  long gen = 0;  // the kernel stores an int at the start
  if (!special && ioctl(fd, FS_IOC_GETVERSION, &gen) != 0) gen = 0;
  uint8_t fsid[16];
  FileSystemId(src, st, fsid);
  return winimpl::ObjectIdRecord(uint64_t(st.st_ino), uint32_t(gen), fsid, uint64_t(st.st_nlink));
}

namespace {

// True when a regular file has a hole before its end (an empty one has none).
// The descriptor's position is no handle's: ReadFile and WriteFile keep their own.
bool HasHoles(int fd, const struct stat& st) {
  if (st.st_size == 0) return false;
  off_t hole = lseek(fd, 0, SEEK_HOLE);
  return hole >= 0 && hole < st.st_size;
}

// Builds the streams of the open file; false with the error set. A special
// file is never read: it gives its attributes, reparse record and object id.
bool Prepare(Context* c, BOOL security, const struct stat* seen) {
  struct stat st;
  if (seen) st = *seen;  // as the open saw it, nothing changed through the handle since
  else if (fstat(c->fd, &st) != 0) return Fail<bool>(winimpl::kErrAccessDenied, false);
  Src src;
  src.fd = c->fd;
  bool special = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
  if (special) src.path = winimpl::ProcPath(c->fd);
  bool listed = false;
  std::vector<std::string> attrs = ListAttrs(src, &listed);
  if (security) {
    std::string rec = SecurityRecord(src, st, attrs, listed);
    Stream s = MakeStream(BACKUP_SECURITY_DATA, 0, u"", rec.size());
    s.body = std::move(rec);
    c->streams.push_back(std::move(s));
  }
  if (S_ISREG(st.st_mode) && c->readsData) {
    bool holes = HasHoles(c->fd, st);
    Stream s =
        MakeStream(BACKUP_DATA, holes ? STREAM_SPARSE_ATTRIBUTE : 0, u"", uint64_t(st.st_size));
    s.fromFile = true;
    s.holes = holes;
    c->streams.push_back(std::move(s));
  }
  for (const std::string& name : attrs) {
    if (name.rfind("user.", 0) != 0 || name == winimpl::kLayerAttrName) continue;
    std::string value;
    if (!GetAttr(src, name, &value)) continue;
    Stream s = MakeStream(BACKUP_ALTERNATE_DATA, 0,
                          u":" + WinNameToWide(name.substr(5)) + u":$DATA", value.size());
    s.body = std::move(value);
    c->streams.push_back(std::move(s));
  }
  if (special) {
    std::string target;
    if (S_ISLNK(st.st_mode)) {
      target.resize(size_t(st.st_size) + 256);
      ssize_t n = readlinkat(c->fd, "", target.data(), target.size());
      if (n < 0) return Fail<bool>(winimpl::kErrAccessDenied, false);
      target.resize(size_t(n));
    }
    std::string rec = winimpl::ReparseRecord(st.st_mode, target, st.st_rdev);
    if (!rec.empty()) {
      Stream s = MakeStream(BACKUP_REPARSE_DATA, 0, u"", rec.size());
      s.body = std::move(rec);
      c->streams.push_back(std::move(s));
    }
  }
  if (std::string rec = winimpl::ObjectIdOf(c->fd, st); !rec.empty()) {
    Stream s = MakeStream(BACKUP_OBJECT_ID, 0, u"", rec.size());
    s.body = std::move(rec);
    c->streams.push_back(std::move(s));
  }
  Stream end;
  end.head.assign(kHeadSize, '\0');
  c->streams.push_back(std::move(end));
  return true;
}

// The live context behind *context, making one when it is null.
Context* ContextOf(HANDLE file, void** context, BOOL security) {
  if (!context) return Fail<Context*>(winimpl::kErrInvalidParameter, nullptr);
  if (*context) return gLive.Find(*context);
  auto c = std::make_unique<Context>();
  DWORD access = 0;
  struct stat seen;
  bool seenKnown = false;
  c->file = winimpl::OpenFileOf(file, &c->fd, nullptr, &access, &seen, &seenKnown);
  if (!c->file) return nullptr;
  c->readsData = access & (GENERIC_READ | FILE_READ_DATA);
  if (!Prepare(c.get(), security, seenKnown ? &seen : nullptr)) return nullptr;
  return gLive.Add(std::move(c), context);
}

// True when file is an open file's handle; false (6) when it is not.
bool KnownFile(HANDLE file) {
  return winimpl::IsOpenFile(file) ? true : Fail<bool>(winimpl::kErrInvalidHandle, false);
}

void EndContext(void** context) {
  if (context && *context) gLive.Take(context);
}

// Fails a read of the file fd, which has become shorter than its data
// stream's header declared: it changed while read (30).
bool Shrunk(int fd) {
  winimpl::BackupLog(winimpl::FdPath(fd) +
                     ": shorter than its data stream's header says: changed while read");
  return Fail<bool>(kErrReadFault, false);
}

// Reads size bytes of the file's data from off into out. In a file with
// holes, a hole (as SEEK_DATA and SEEK_HOLE find it) is given as zeros without
// being read; either way a hole reads as zeros. False with the error set: 30
// when the file has shrunk, 5 for a failed read.
bool ReadData(int fd, uint64_t off, uint8_t* out, size_t size, bool holes) {
  while (size > 0 && !holes) {
    ssize_t got = pread(fd, out, size, off_t(off));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail<bool>(winimpl::kErrAccessDenied, false);
    if (got == 0) return Shrunk(fd);
    out += got;
    off += uint64_t(got);
    size -= size_t(got);
  }
  while (size > 0) {
    size_t n = size;
    off_t data = lseek(fd, off_t(off), SEEK_DATA);
    if (data < 0 && errno == ENXIO) {  // no data from off on: a last hole, or the file ended
      struct stat st;
      if (fstat(fd, &st) != 0) return Fail<bool>(winimpl::kErrAccessDenied, false);
      if (uint64_t(st.st_size) < off + size) return Shrunk(fd);
      memset(out, 0, size);
      return true;
    }
    if (data > off_t(off)) {
      n = size_t(std::min<uint64_t>(size, uint64_t(data) - off));
      memset(out, 0, n);
    } else {
      off_t hole = data == off_t(off) ? lseek(fd, data, SEEK_HOLE) : -1;
      if (hole > data) n = size_t(std::min<uint64_t>(size, uint64_t(hole) - off));
      ssize_t got = pread(fd, out, n, off_t(off));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail<bool>(winimpl::kErrAccessDenied, false);
      if (got == 0) return Shrunk(fd);
      n = size_t(got);
    }
    out += n;
    off += n;
    size -= n;
  }
  return true;
}

// Copies up to size bytes of stream s from offset pos; false with the error set.
bool CopyOut(const Context& c, const Stream& s, uint64_t pos, uint8_t* out, size_t size) {
  while (size > 0 && pos < s.head.size()) {
    *out++ = uint8_t(s.head[pos++]);
    --size;
  }
  if (!size) return true;
  uint64_t off = pos - s.head.size();
  if (!s.fromFile) {
    memcpy(out, s.body.data() + off, size);
    return true;
  }
  // The handle's own position is kept apart from the descriptor's (ReadFile).
  return ReadData(c.fd, off, out, size, s.holes);
}

}  // namespace

BOOL BackupRead(HANDLE file, uint8_t* buffer, DWORD size, DWORD* done, BOOL abort,
                BOOL processSecurity, void** context) {
  if (done) *done = 0;
  if (!KnownFile(file)) return 0;
  if (auto r = winimpl::BackupStart(buffer, size, done, abort, context, EndContext)) return *r;
  Context* c = ContextOf(file, context, processSecurity);
  if (!c) return 0;
  if (c->failed) return Fail<BOOL>(c->failed, 0);
  DWORD got = 0;
  while (got < size && c->cur < c->streams.size()) {
    const Stream& s = c->streams[c->cur];
    uint64_t n = std::min<uint64_t>(size - got, s.Total() - c->pos);
    if (!CopyOut(*c, s, c->pos, buffer + got, size_t(n))) {
      c->failed = GetLastError();
      return 0;
    }
    got += DWORD(n);
    c->pos += n;
    if (c->pos == s.Total()) {
      ++c->cur;
      c->pos = 0;
    }
  }
  *done = got;
  return 1;
}

BOOL BackupSeek(HANDLE file, DWORD lowBytes, DWORD highBytes, DWORD* lowSeeked,
                DWORD* highSeeked, void** context) {
  if (lowSeeked) *lowSeeked = 0;
  if (highSeeked) *highSeeked = 0;
  if (!KnownFile(file)) return 0;
  if (!context || !*context) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  Context* c = ContextOf(file, context, 0);
  if (!c) return 0;
  uint64_t want = (uint64_t(highBytes) << 32) | lowBytes;
  uint64_t skip = 0;
  if (c->cur < c->streams.size()) {
    const Stream& s = c->streams[c->cur];
    if (c->pos >= s.head.size()) skip = std::min(want, s.Total() - c->pos);
    c->pos += skip;
    if (skip && c->pos == s.Total()) {
      ++c->cur;
      c->pos = 0;
    }
  }
  if (lowSeeked) *lowSeeked = DWORD(skip);
  if (highSeeked) *highSeeked = DWORD(skip >> 32);
  if (skip < want) return Fail<BOOL>(kErrSeek, 0);
  return 1;
}
