// The write side of the backup streams: rebuilds a file, folder, link or
// special file from what BackupRead gave, security last (BACKUP.md).
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "windows/backupfmt.h"
#include "windows/internal.h"
#include "windows/winfiles.h"

namespace {

using winimpl::BackupLog;
using winimpl::HaveCap;
using winimpl::Fail;
using winimpl::FdPath;
using winimpl::GetLe;
using winimpl::ProcPath;

constexpr DWORD kErrDamaged = 13;
constexpr DWORD kErrNotSupported = 50;
constexpr DWORD kErrDiskFull = 112;
constexpr DWORD kHeadSize = 20;
// Bounds on what a header may declare; past them the stream is damaged.
constexpr uint32_t kMaxNameBytes = 2048;
constexpr uint64_t kMaxSecurity = 16u << 20;
constexpr uint64_t kMaxAlternate = 65536;  // the largest attribute value
constexpr uint64_t kMaxReparse = 8 + 0xFFFF;
constexpr uint64_t kMaxObjectId = 1024;
constexpr size_t kMaxLinkKey = 1u << 20;

// The security record, read back.
struct Security {
  bool haveIds = false, haveOwner = false, haveGroup = false;
  bool haveAccess = false, haveDefault = false, haveFlags = false;
  uint32_t uid = 0, gid = 0, mode = 0, flags = 0;
  std::string owner, group, accessAcl, defaultAcl;
  std::vector<std::pair<std::string, std::string>> xattrs;
};

// False for a malformed record; *known false for a version we cannot read.
bool ParseSecurity(const std::string& b, Security* out, bool* known) {
  *known = true;
  if (b.size() < 8 || b[0] != 'K' || b[1] != 'S' || GetLe(b, 4, 4) != b.size()) return false;
  if (uint8_t(b[2]) != 1) {
    *known = false;
    return true;
  }
  for (size_t at = 8; at < b.size();) {
    if (b.size() - at < 5) return false;
    uint8_t tag = uint8_t(b[at]);
    uint64_t len = GetLe(b, at + 1, 4);
    at += 5;
    if (b.size() - at < len) return false;
    std::string p = b.substr(at, size_t(len));
    at += size_t(len);
    switch (tag) {
      case winimpl::kSecIds:
        if (len < 12) return false;
        out->haveIds = true;
        out->uid = uint32_t(GetLe(p, 0, 4));
        out->gid = uint32_t(GetLe(p, 4, 4));
        out->mode = uint32_t(GetLe(p, 8, 4)) & 07777;
        break;
      case winimpl::kSecOwner:
        out->haveOwner = true, out->owner = p;
        break;
      case winimpl::kSecGroup:
        out->haveGroup = true, out->group = p;
        break;
      case winimpl::kSecAccessAcl:
        out->haveAccess = true, out->accessAcl = p;
        break;
      case winimpl::kSecDefaultAcl:
        out->haveDefault = true, out->defaultAcl = p;
        break;
      case winimpl::kSecXattr: {
        if (len < 2) return false;
        size_t n = size_t(GetLe(p, 0, 2));
        if (2 + n > len) return false;
        out->xattrs.push_back({p.substr(2, n), p.substr(2 + n)});
        break;
      }
      case winimpl::kSecFlags:
        if (len < 4) return false;
        out->haveFlags = true;
        out->flags = uint32_t(GetLe(p, 0, 4)) & winimpl::kCarriedFlags;
        break;
      default:
        break;  // a later tag
    }
  }
  return true;
}

// An item's last step: a folder's final mode and locking flags, or a file's
// locking flags (after its times and attributes are set), or a folder's
// read-only attribute (its owner's write bit taken away).
struct EndPass {
  std::string path;  // empty when held: its path is past the system's limit
  int held = -1;     // path-only descriptor of such a folder, closed by its pass
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  uint32_t flags = 0;
  bool folder = true;
  bool readOnly = false;  // only the write bit goes, the rest of the mode stays
  bool dropped = false;   // a later attribute call made the folder writable again
};

// A file restored in the scope, a candidate for links.
struct Restored {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string key;  // alternate streams and reparse record
  bool haveSec = false;
  std::string sec;
  bool held = false;  // a file the restore leaves as it stands (WinBackupLinkScopeHold)
};

struct Scope {
  int depth = 0;
  std::map<std::string, Restored> byId;  // by object id (a held file's: its source's)
  std::map<std::pair<dev_t, ino_t>, std::string> idOf;  // the object id of each entry of byId
  std::vector<EndPass> passes;
  std::map<std::pair<dev_t, ino_t>, size_t> readOnlyAt;  // a folder's pending read-only pass
  std::set<std::pair<dev_t, ino_t>> missed;  // files kept as copies where a link was due
  // Unnamed files (replacements) to link once named, and to record once named.
  std::map<std::pair<dev_t, ino_t>, Restored> linkWhenNamed;
  std::map<std::pair<dev_t, ino_t>, std::pair<std::string, Restored>> recordWhenNamed;
};

std::mutex gScopeMu;
Scope gScope;  // guarded by gScopeMu

struct Context {
  std::shared_ptr<winimpl::Object> file;  // keeps fd open
  int fd = -1;
  bool isReg = false, isDir = false;
  BOOL security = 0;
  // Parsing.
  enum State { kHead, kName, kBody, kDone } state = kHead;
  uint8_t head[kHeadSize];
  size_t headGot = 0;
  uint32_t id = 0, attrs = 0, nameSize = 0;
  uint64_t size = 0, got = 0;
  std::string name, body;
  DWORD failed = 0;   // the error every later call answers
  DWORD refused = 0;  // the first part the file system refused, answered at the end
  // Gathered.
  bool haveSec = false;
  std::string sec, objectId, key;
  bool keyTooBig = false;
  // A sparse data stream: its whole zero blocks (the file system's block
  // size) are left as holes; block holds the start of a block not yet whole.
  bool sparse = false;
  uint64_t blockSize = 4096;
  std::string block;
  // A special file made from a reparse record: its name and a path-only
  // descriptor pinning it.
  bool special = false;
  std::string specialPath;
  int specialFd = -1;
  mode_t specialType = 0;
  bool ended = false;
  bool folderPending = false;  // outside a scope: pass run at the abort call
  EndPass pass;
  bool created = false;     // the open made the file
  mode_t oldMode = 0600;    // its mode before the restore
  uint64_t length = 0;      // the file's length as this sequence's own writes left it
  ~Context() {
    if (specialFd >= 0) close(specialFd);
  }
};

winimpl::LiveContexts<Context> gLive;

// The mode when no security record comes: the usual one for a new file (the
// creation mask asked only then), an old file's own.
mode_t PlainMode(const Context& c) {
  return c.created ? (c.isDir ? 0777 : 0666) & ~winimpl::ProcessUmask() : c.oldMode;
}

std::string NameOf(const Context& c) { return c.special ? c.specialPath : FdPath(c.fd); }

void Log(const Context& c, const std::string& what, int err) {
  std::string line = NameOf(c) + ": " + what;
  if (err) line += ": " + std::string(strerror(err));
  BackupLog(line);
}

// The path of the open descriptor fd, checked to still name its entry; empty
// when it does not (errno ENAMETOOLONG when the path is past the system's limit).
std::string CheckedPathOf(int fd) {
  errno = 0;
  std::string p = FdPath(fd);
  struct stat a, b;
  if (p.empty() || p[0] != '/' || fstat(fd, &a) != 0 || lstat(p.c_str(), &b) != 0 ||
      a.st_dev != b.st_dev || a.st_ino != b.st_ino)
    return std::string();
  return p;
}
std::string CheckedPath(const Context& c) { return CheckedPathOf(c.fd); }

// Folders held open for their end pass, at most kMaxHeldFolders at once.
constexpr int kMaxHeldFolders = 256;
std::atomic<int> gHeldFolders{0};

// Holds the folder open at fd for its end pass; false when too many are held.
bool HoldFolder(int fd, int* held) {
  if (++gHeldFolders > kMaxHeldFolders) {
    --gHeldFolders;
    return false;
  }
  *held = open(ProcPath(fd).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (*held >= 0) return true;
  --gHeldFolders;
  return false;
}

// The folder holding the open file fd (a path-only descriptor) and the file's
// name in it, checked to still name the file; every step that builds something
// to rename over the file works inside that folder, so a link placed on the
// way cannot lead elsewhere.
struct Place {
  int dir = -1;
  std::string path, name;
  ~Place() {
    if (dir >= 0) close(dir);
  }
};
bool PlaceOf(int fd, Place* out) {
  out->path = FdPath(fd);
  size_t slash = out->path.rfind('/');
  if (out->path.empty() || out->path[0] != '/' || slash == std::string::npos) return false;
  out->name = out->path.substr(slash + 1);
  std::string dir = slash ? out->path.substr(0, slash) : "/";
  out->dir = open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat a, b;
  return out->dir >= 0 && !out->name.empty() && fstat(fd, &a) == 0 &&
         fstatat(out->dir, out->name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A free name for building something to rename over a file beside it.
std::string TempName() {
  static std::mt19937_64 rng{std::random_device{}()};
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(rng()));
  return std::string(".kestrum-") + hex;
}

// The attribute calls reach a special file through its pinned descriptor
// (for a link, the link itself), never by its name.
int SetX(const Context& c, const std::string& name, const std::string& value) {
  return c.special
             ? setxattr(ProcPath(c.specialFd).c_str(), name.c_str(), value.data(), value.size(), 0)
             : fsetxattr(c.fd, name.c_str(), value.data(), value.size(), 0);
}
int RemoveX(const Context& c, const std::string& name) {
  return c.special ? removexattr(ProcPath(c.specialFd).c_str(), name.c_str())
                   : fremovexattr(c.fd, name.c_str());
}

// Turns the open placeholder into the special file the record names.
void MakeSpecial(Context* c) {
  winimpl::Reparse r;
  if (!winimpl::ParseReparse(c->body, &r))
    return Log(*c, "reparse record not understood, skipped", 0);
  if (!c->isReg || c->special) return Log(*c, "reparse record on this entry skipped", 0);
  Place at;
  if (!PlaceOf(c->fd, &at)) return Log(*c, "reparse record skipped: the file moved", 0);
  std::string tmp;
  int rc = -1;
  for (int tries = 0; tries < 8; ++tries) {
    tmp = TempName();
    rc = r.type == S_IFLNK ? symlinkat(r.target.c_str(), at.dir, tmp.c_str())
                           : mknodat(at.dir, tmp.c_str(), r.type | 0600, makedev(r.major, r.minor));
    if (rc == 0 || errno != EEXIST) break;
  }
  if (rc != 0) return Log(*c, "special file not made, the placeholder stays", errno);
  int fd = openat(at.dir, tmp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != r.type) {
    if (fd >= 0) close(fd);
    unlinkat(at.dir, tmp.c_str(), 0);
    return Log(*c, "special file not put in place: it was replaced", 0);
  }
  if (renameat(at.dir, tmp.c_str(), at.dir, at.name.c_str()) != 0) {
    int e = errno;
    close(fd);
    unlinkat(at.dir, tmp.c_str(), 0);
    return Log(*c, "special file not put in place", e);
  }
  c->special = true;
  c->specialPath = at.path;
  c->specialFd = fd;
  c->specialType = r.type;
}

void AddKey(Context* c) {
  std::string k;
  winimpl::Put32(k, c->id);
  winimpl::Put32(k, c->nameSize);
  k += c->name;
  winimpl::Put64(k, c->size);
  k += c->body;
  if (c->key.size() + k.size() > kMaxLinkKey)
    c->keyTooBig = true;
  else
    c->key += k;
}

DWORD ErrOf(int e) {
  switch (e) {
    case ENOSPC:
    case EDQUOT:
      return kErrDiskFull;
    case ENOMEM:
      return winimpl::kErrNoMemory;
    case EOPNOTSUPP:
    case E2BIG:
    case ERANGE:
    case EINVAL:
    case ENOTTY:
      return kErrNotSupported;
    default:
      return winimpl::kErrAccessDenied;
  }
}

// A part of the file the file system refused (errno e), logged. Refused for
// want of the capability cap, it is only skipped: the restore can do no
// better. Any other refusal fails the file once the rest is in place.
void Refused(Context* c, const std::string& what, int e, int cap) {
  Log(*c, what, e);
  if ((e == EPERM || e == EACCES) && !HaveCap(cap)) return;
  if (!c->refused) c->refused = ErrOf(e);
}

// Writes n data bytes at off; false with the error set.
bool PutData(Context* c, const uint8_t* p, size_t n, uint64_t off) {
  for (size_t done = 0; done < n;) {
    ssize_t w = pwrite(c->fd, p + done, n - done, off_t(off + done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Fail<bool>(ErrOf(errno), false);
    done += size_t(w);
    c->length = std::max(c->length, off + done);
  }
  return true;
}

bool AllZero(const uint8_t* p, size_t n) { return n == 0 || (!p[0] && !memcmp(p, p + 1, n - 1)); }

// Writes the data of a sparse stream at off: a whole block of zeros is left a
// hole (the file was emptied at the stream's header, its size is set at the
// stream's end), so the space taken is the data's. False with the error set.
bool PutSparse(Context* c, const uint8_t* p, size_t n, uint64_t off) {
  const size_t bs = size_t(c->blockSize);
  while (n) {
    if (off % bs == 0 && n >= bs) {  // whole blocks straight from the input
      size_t run = 0;
      while (run + bs <= n && !AllZero(p + run, bs)) run += bs;
      if (run && !PutData(c, p, run, off)) return false;
      if (!run) run = bs;  // a hole
      p += run, off += run, n -= run;
      continue;
    }
    size_t take = std::min(n, bs - size_t(off % bs));
    c->block.append(reinterpret_cast<const char*>(p), take);
    p += take, off += take, n -= take;
    if (c->block.size() == bs || off == c->size) {
      auto* b = reinterpret_cast<const uint8_t*>(c->block.data());
      if (!AllZero(b, c->block.size()) && !PutData(c, b, c->block.size(), off - c->block.size()))
        return false;
      c->block.clear();
    }
  }
  return true;
}

// The stream's contents; false with the error set.
bool Body(Context* c, const uint8_t* p, size_t n) {
  switch (c->id) {
    case BACKUP_DATA:
      if (!c->isReg) return true;
      return c->sparse ? PutSparse(c, p, n, c->got) : PutData(c, p, n, c->got);
    case BACKUP_SECURITY_DATA:
    case BACKUP_ALTERNATE_DATA:
    case BACKUP_REPARSE_DATA:
    case BACKUP_OBJECT_ID:
      c->body.append(reinterpret_cast<const char*>(p), n);
      return true;
    default:
      return true;  // a stream we do not keep
  }
}

// The alternate stream ":name:$DATA" as the attribute user.name.
void PutAlternate(Context* c) {
  std::u16string w;
  for (size_t i = 0; i + 1 < c->name.size(); i += 2)
    w.push_back(char16_t(uint8_t(c->name[i]) | uint8_t(c->name[i + 1]) << 8));
  const std::u16string tail = u":$DATA";
  std::string n;
  if (w.size() < 2 + tail.size() || w[0] != u':' ||
      w.compare(w.size() - tail.size(), tail.size(), tail) != 0 ||
      !WinNameToLinux(w.substr(1, w.size() - 1 - tail.size()), &n) || n.empty())
    return Log(*c, "alternate stream with an unusable name skipped", 0);
  if (SetX(*c, "user." + n, c->body) != 0)
    Refused(c, "attribute user." + n + " not set", errno, CAP_FOWNER);
}

// The stream just ended.
bool EndStream(Context* c) {
  switch (c->id) {
    case BACKUP_DATA:
      if (!c->isReg || c->length == c->size) return true;  // already that long
      if (ftruncate(c->fd, off_t(c->size)) != 0) return Fail<bool>(ErrOf(errno), false);
      c->length = c->size;
      return true;
    case BACKUP_SECURITY_DATA:
      if (c->security) {
        c->haveSec = true;
        c->sec = std::move(c->body);
      }
      return true;
    case BACKUP_ALTERNATE_DATA:
      AddKey(c);
      PutAlternate(c);
      return true;
    case BACKUP_REPARSE_DATA:
      AddKey(c);
      MakeSpecial(c);
      return true;
    case BACKUP_OBJECT_ID:
      if (c->body.size() == winimpl::kObjectIdSize) c->objectId = c->body;
      return true;
    default:
      return true;
  }
}

// A header is complete; false with the error set (13 for a damaged one).
bool Header(Context* c) {
  std::string h(reinterpret_cast<const char*>(c->head), kHeadSize);
  c->id = uint32_t(GetLe(h, 0, 4));
  c->attrs = uint32_t(GetLe(h, 4, 4));
  c->size = GetLe(h, 8, 8);
  c->nameSize = uint32_t(GetLe(h, 16, 4));
  c->name.clear();
  c->body.clear();
  c->got = 0;
  if (c->id == 0) {
    if (h != std::string(kHeadSize, '\0')) return Fail<bool>(kErrDamaged, false);
    c->state = Context::kDone;
    return true;
  }
  if (c->nameSize > kMaxNameBytes || c->nameSize % 2) return Fail<bool>(kErrDamaged, false);
  uint64_t limit = UINT64_MAX;
  switch (c->id) {
    case BACKUP_SECURITY_DATA:
      limit = kMaxSecurity;
      break;
    case BACKUP_ALTERNATE_DATA:
      limit = kMaxAlternate;
      break;
    case BACKUP_REPARSE_DATA:
      limit = kMaxReparse;
      break;
    case BACKUP_OBJECT_ID:
      limit = kMaxObjectId;
      break;
  }
  if (c->size > limit) return Fail<bool>(kErrDamaged, false);
  if (c->id == BACKUP_DATA) {
    c->sparse = (c->attrs & STREAM_SPARSE_ATTRIBUTE) != 0;
    c->block.clear();
    if (!c->isReg) Log(*c, "data stream of a folder skipped", 0);
    // What a sparse stream leaves out must read as zeros: the old data goes.
    if (c->isReg && c->sparse) {
      if (ftruncate(c->fd, 0) != 0) return Fail<bool>(ErrOf(errno), false);
      c->length = 0;
    }
  }
  c->state = Context::kName;
  return true;
}

// Sets an ACL, giving a folder's owner entry write and search until its end pass.
void PutAcl(Context* c, const char* name, std::string acl, bool holdOwner) {
  if (holdOwner)
    for (size_t at = 4; at + 8 <= acl.size(); at += 8)
      if (GetLe(acl, at, 2) == 0x01) acl[at + 2] = char(uint8_t(acl[at + 2]) | 3);
  if (SetX(*c, name, acl) != 0) Refused(c, std::string(name) + " not set", errno, CAP_FOWNER);
}

// The capability setting the security record's attribute name asks for.
int CapOf(const std::string& name) {
  return name == "security.capability" ? CAP_SETFCAP : CAP_SYS_ADMIN;
}

// Applies the security record in its order: owner, mode, ACLs, attributes,
// inode flags. A part the process lacks the capability for is logged and
// skipped; any other refused part is logged and fails the file (Refused).
void ApplySecurity(Context* c, const Security& s) {
  bool link = c->special && c->specialType == S_IFLNK;
  if (!s.haveIds && c->isReg && !c->special && fchmod(c->fd, PlainMode(*c)) != 0)
    Refused(c, "mode not set", errno, CAP_FOWNER);
  if (s.haveIds) {
    uint32_t uid = s.uid, gid = s.gid;
    if (s.haveOwner) winimpl::OwnerId(s.owner, &uid);
    if (s.haveGroup) winimpl::GroupId(s.group, &gid);
    int rc = c->special ? fchownat(c->specialFd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW)
                        : fchown(c->fd, uid, gid);
    mode_t mode = s.mode | (c->isDir ? 0300 : 0);
    if (rc != 0) {
      Refused(c, "owner not set", errno, CAP_CHOWN);
      // Set-id bits are for the recorded owner only, never for whoever restores.
      if (!c->isDir && (mode & (S_ISUID | S_ISGID))) {
        mode &= ~mode_t(S_ISUID | S_ISGID);
        Log(*c, "set-user and set-group bits left out", 0);
      }
    }
    if (!link) {
      rc = c->special ? chmod(ProcPath(c->specialFd).c_str(), mode) : fchmod(c->fd, mode);
      if (rc != 0) Refused(c, "mode not set", errno, CAP_FOWNER);
    }
  }
  if (s.haveAccess && !link) PutAcl(c, "system.posix_acl_access", s.accessAcl, c->isDir);
  if (s.haveDefault && c->isDir) PutAcl(c, "system.posix_acl_default", s.defaultAcl, false);
  // A list the record does not hold (one inherited from the folder) goes.
  for (auto [name, have] : {std::pair{"system.posix_acl_access", s.haveAccess || link},
                            std::pair{"system.posix_acl_default", s.haveDefault || !c->isDir}})
    if (c->haveSec && !have && RemoveX(*c, name) != 0 && errno != ENODATA &&
        errno != EOPNOTSUPP)
      Refused(c, std::string(name) + " not removed", errno, CAP_FOWNER);
  for (const auto& [name, value] : s.xattrs) {
    if (name.rfind("security.", 0) != 0 && name.rfind("trusted.", 0) != 0) {
      Log(*c, "attribute " + name + " not of the security record, skipped", 0);
      continue;
    }
    if (SetX(*c, name, value) != 0)
      Refused(c, "attribute " + name + " not set", errno, CapOf(name));
  }
  // In a scope a file's locking flags wait for its end pass: its times come later.
  bool fileLater = false;
  if (s.haveFlags && c->isReg && !c->special && (s.flags & winimpl::kLockingFlags)) {
    EndPass p;
    p.folder = false;
    p.path = CheckedPath(*c);
    p.flags = s.flags & winimpl::kLockingFlags;
    struct stat st;
    if (!p.path.empty() && fstat(c->fd, &st) == 0) {
      p.dev = st.st_dev, p.ino = st.st_ino;
      std::lock_guard<std::mutex> g(gScopeMu);
      if (gScope.depth > 0) gScope.passes.push_back(std::move(p)), fileLater = true;
    }
  }
  if (s.haveFlags && !c->special) {
    uint32_t want = s.flags & (c->isDir || fileLater ? ~winimpl::kLockingFlags : ~0u);
    int cur = 0;
    if (ioctl(c->fd, FS_IOC_GETFLAGS, &cur) != 0) {
      if (want) Refused(c, "inode flags not set", errno, CAP_FOWNER);
    } else {
      int next = int((uint32_t(cur) & ~winimpl::kCarriedFlags) | want);
      bool locking = (uint32_t(next ^ cur) & winimpl::kLockingFlags) != 0;
      if (next != cur && ioctl(c->fd, FS_IOC_SETFLAGS, &next) != 0)
        Refused(c, "inode flags not set", errno, locking ? CAP_LINUX_IMMUTABLE : CAP_FOWNER);
    }
  }
  if (c->isDir) {
    struct stat st;
    c->pass.path = CheckedPath(*c);
    bool tooLong = c->pass.path.empty() && errno == ENAMETOOLONG;
    if (fstat(c->fd, &st) == 0) c->pass.dev = st.st_dev, c->pass.ino = st.st_ino;
    c->pass.mode = s.haveIds ? s.mode : PlainMode(*c);
    c->pass.flags = s.flags & winimpl::kLockingFlags;
    // A path too long to be read back: the folder itself is held (a bounded number of them).
    if (c->pass.path.empty() && !(tooLong && HoldFolder(c->fd, &c->pass.held)))
      return Log(*c, tooLong ? "folder end pass lost: too many deep folders held"
                             : "folder end pass lost: the folder moved",
                 0);
    std::lock_guard<std::mutex> g(gScopeMu);
    if (gScope.depth > 0) {
      gScope.passes.push_back(c->pass);
      c->pass.held = -1;
    } else {
      c->folderPending = true;
    }
  }
}

// An end pass: a folder's final mode, then the locking flags.
void RunEndPass(const EndPass& p) {
  const int kind = p.folder ? O_DIRECTORY : O_NONBLOCK;
  int fd = p.held >= 0 ? open(ProcPath(p.held).c_str(), O_RDONLY | kind | O_CLOEXEC)
                       : open(p.path.c_str(), O_RDONLY | kind | O_NOFOLLOW | O_CLOEXEC);
  if (p.held >= 0) {
    close(p.held);
    --gHeldFolders;
  }
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_dev != p.dev || st.st_ino != p.ino) {
    if (fd >= 0) close(fd);
    return BackupLog(p.path + (p.folder ? ": folder end pass skipped: the folder moved"
                                        : ": locking flags not set: the file moved"));
  }
  const mode_t mode = p.readOnly ? st.st_mode & 07777 & ~mode_t(S_IWUSR) : p.mode;
  if (p.folder && fchmod(fd, mode) != 0) BackupLog(p.path + ": mode not set: " + strerror(errno));
  int cur = 0;
  if (p.flags && ioctl(fd, FS_IOC_GETFLAGS, &cur) == 0) {
    int next = int(uint32_t(cur) | p.flags);
    if (ioctl(fd, FS_IOC_SETFLAGS, &next) != 0)
      BackupLog(p.path + ": inode flags not set: " + strerror(errno));
  } else if (p.flags) {
    BackupLog(p.path + ": inode flags not set: " + strerror(errno));
  }
  close(fd);
}

// True when the restored file r, pinned by the path-only descriptor rfd,
// holds the same bytes as ours.
bool SameContents(const Context& c, int rfd, const Restored& r) {
  struct stat mine, theirs;
  int rc = fstat(c.special ? c.specialFd : c.fd, &mine);
  if (rc != 0 || fstat(rfd, &theirs) != 0 || theirs.st_dev != r.dev || theirs.st_ino != r.ino ||
      (mine.st_mode & S_IFMT) != (theirs.st_mode & S_IFMT))
    return false;
  if (!S_ISREG(mine.st_mode)) return true;  // the reparse record is in the key
  if (mine.st_size != theirs.st_size) return false;
  int a = open(ProcPath(c.fd).c_str(), O_RDONLY | O_CLOEXEC);
  int b = open(ProcPath(rfd).c_str(), O_RDONLY | O_CLOEXEC);
  bool same = a >= 0 && b >= 0;
  std::vector<char> x(65536), y(65536);
  for (off_t off = 0; same && off < mine.st_size;) {
    ssize_t n = pread(a, x.data(), x.size(), off), m = pread(b, y.data(), y.size(), off);
    same = n > 0 && n == m && memcmp(x.data(), y.data(), size_t(n)) == 0;
    off += n;
  }
  if (a >= 0) close(a);
  if (b >= 0) close(b);
  return same;
}

// The extended attributes of the file reached by path, by name, but the layer's own.
bool XattrsOf(const std::string& path, std::map<std::string, std::string>* out) {
  std::string names(4096, '\0');
  ssize_t n;
  while ((n = listxattr(path.c_str(), names.data(), names.size())) < 0 && errno == ERANGE)
    names.resize(names.size() * 2);
  if (n < 0) return errno == ENOTSUP;
  for (size_t at = 0; at < size_t(n); at += strlen(names.c_str() + at) + 1) {
    const std::string name(names.c_str() + at);
    if (name == winimpl::kLayerAttrName) continue;
    std::string value(256, '\0');
    ssize_t m;
    while ((m = getxattr(path.c_str(), name.c_str(), value.data(), value.size())) < 0 && errno == ERANGE)
      value.resize(value.size() * 2);
    if (m < 0) return false;
    value.resize(size_t(m));
    (*out)[name] = value;
  }
  return true;
}

// True when the held file pinned by rfd has our file's owner, mode and extended
// attributes (our security applied).
bool SameMetadata(const Context& c, int rfd) {
  struct stat mine, theirs;
  if (fstat(c.fd, &mine) != 0 || fstat(rfd, &theirs) != 0 || mine.st_uid != theirs.st_uid ||
      mine.st_gid != theirs.st_gid || (mine.st_mode & 07777) != (theirs.st_mode & 07777))
    return false;
  std::map<std::string, std::string> a, b;
  return XattrsOf(ProcPath(c.fd), &a) && XattrsOf(ProcPath(rfd), &b) && a == b;
}

// Puts a link to r (pinned by rfd) in place of the entry name of the folder dir, or
// of the file open at fd (LinkOver); false (logged under logName) when it cannot.
bool LinkInto(int dir, const std::string& name, const std::string& logName, int rfd, const Restored& r) {
  std::string tmp;
  int rc = -1;
  for (int tries = 0; tries < 8; ++tries) {
    tmp = TempName();
    rc = linkat(AT_FDCWD, ProcPath(rfd).c_str(), dir, tmp.c_str(), AT_SYMLINK_FOLLOW);
    if (rc == 0 || errno != EEXIST) break;
  }
  if (rc != 0) {
    BackupLog(logName + ": kept as a copy, no link to " + r.path + ": " + strerror(errno));
    return false;
  }
  if (renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    BackupLog(logName + ": kept as a copy, no link to " + r.path + ": " + strerror(errno));
    unlinkat(dir, tmp.c_str(), 0);
    return false;
  }
  return true;
}
bool LinkOver(int fd, const std::string& logName, int rfd, const Restored& r) {
  Place at;
  return PlaceOf(fd, &at) && LinkInto(at.dir, at.name, logName, rfd, r);
}

// The file (dev, ino) stays a copy where it was to be a link: kept for WinBackupLinkMissed.
void MissedLink(dev_t dev, ino_t ino) {
  std::lock_guard<std::mutex> g(gScopeMu);
  if (gScope.depth > 0) gScope.missed.insert({dev, ino});
}

// Our file, equal to r (pinned by rfd), becomes a link to it: now, or when it has
// no name yet (a replacement) once it is named (BackupScopeNamed). One that cannot
// be made leaves the copy, told by WinBackupLinkMissed.
void LinkTo(Context* c, int rfd, const Restored& r) {
  const int fd = c->special ? c->specialFd : c->fd;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  if (st.st_nlink == 0) {
    std::lock_guard<std::mutex> g(gScopeMu);
    if (gScope.depth > 0) gScope.linkWhenNamed[{st.st_dev, st.st_ino}] = r;
    return;
  }
  if (!LinkOver(fd, NameOf(*c), rfd, r)) MissedLink(st.st_dev, st.st_ino);
}

// The all-zero header: the file is complete. Links it or applies its security;
// false with the error set when a part of it was refused.
bool Finish(Context* c) {
  c->ended = true;
  Security s;
  bool known = true;
  if (c->haveSec && !ParseSecurity(c->sec, &s, &known)) return Fail<bool>(kErrDamaged, false);
  if (c->haveSec && !known) {
    Log(*c, "security record of another version skipped", 0);
    c->haveSec = false;
  }
  bool linkable = !c->isDir && c->objectId.size() == winimpl::kObjectIdSize && !c->keyTooBig &&
                  !c->refused;
  Restored earlier;
  bool found = false, inScope = false;
  if (linkable) {
    std::lock_guard<std::mutex> g(gScopeMu);
    inScope = gScope.depth > 0;
    auto it = gScope.byId.find(c->objectId);
    if (inScope && it != gScope.byId.end()) {
      found = true;
      earlier = it->second;
    }
  }
  const bool sameRecords = found && (earlier.held || (earlier.key == c->key && earlier.haveSec == c->haveSec &&
                                                      earlier.sec == c->sec));
  const int rfd = sameRecords ? open(earlier.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
  const bool sameData = rfd >= 0 && SameContents(*c, rfd, earlier);
  struct stat st;
  const bool statKnown = fstat(c->special ? c->specialFd : c->fd, &st) == 0;
  const bool named = statKnown && st.st_nlink > 0;
  // Restored records equal: a named file needs no security of its own.
  if (sameData && !earlier.held && named) {
    if (LinkOver(c->special ? c->specialFd : c->fd, NameOf(*c), rfd, earlier)) {
      close(rfd);
      return true;
    }
    MissedLink(st.st_dev, st.st_ino);
  }
  ApplySecurity(c, c->haveSec ? s : Security{});
  if (c->refused) {
    if (rfd >= 0) close(rfd);
    return Fail<bool>(c->refused, false);  // the rest is in place
  }
  if (earlier.held) {
    // The held file's metadata is the volume's own: ours, now set, must equal it.
    if (sameData && !c->special && SameMetadata(*c, rfd)) {
      LinkTo(c, rfd, earlier);
    } else {
      Log(*c, "kept as a copy, differs from " + earlier.path, 0);
      MissedLink(st.st_dev, st.st_ino);
    }
  } else if (sameData && !named) {
    LinkTo(c, rfd, earlier);
  }
  if (rfd >= 0) close(rfd);
  if (linkable && inScope && !found && statKnown) {
    Restored r;
    r.path = c->special ? c->specialPath : CheckedPath(*c);
    r.dev = st.st_dev;
    r.ino = st.st_ino;
    r.key = c->key;
    r.haveSec = c->haveSec;
    r.sec = c->sec;
    std::lock_guard<std::mutex> g(gScopeMu);
    if (gScope.depth > 0 && !r.path.empty() && gScope.byId.emplace(c->objectId, r).second)
      gScope.idOf[{r.dev, r.ino}] = c->objectId;
    else if (gScope.depth > 0 && r.path.empty() && !named)  // known once it is named
      gScope.recordWhenNamed[{r.dev, r.ino}] = {c->objectId, r};
  }
  return true;
}

// Takes the bytes; false with the error set, *done counting what was used.
BOOL Feed(Context* c, const uint8_t* p, DWORD size, DWORD* done) {
  DWORD at = 0;
  auto fail = [&] {
    c->failed = GetLastError();
    *done = at;
    return BOOL(0);
  };
  for (;;) {
    if (c->state == Context::kName && c->name.size() == c->nameSize) {
      c->state = Context::kBody;
      continue;
    }
    if (c->state == Context::kBody && c->got == c->size) {
      if (!EndStream(c)) return fail();
      c->state = Context::kHead;
      c->headGot = 0;
      continue;
    }
    if (at == size) break;
    size_t left = size - at, take = 0;
    switch (c->state) {
      case Context::kHead:
        take = std::min(left, kHeadSize - c->headGot);
        memcpy(c->head + c->headGot, p + at, take);
        c->headGot += take;
        at += DWORD(take);
        if (c->headGot == kHeadSize) {
          if (!Header(c)) return fail();
          if (c->state == Context::kDone && !Finish(c)) return fail();
        }
        break;
      case Context::kName:
        take = std::min<size_t>(left, c->nameSize - c->name.size());
        c->name.append(reinterpret_cast<const char*>(p + at), take);
        at += DWORD(take);
        break;
      case Context::kBody:
        take = size_t(std::min<uint64_t>(left, c->size - c->got));
        if (!Body(c, p + at, take)) return fail();
        c->got += take;
        at += DWORD(take);
        break;
      case Context::kDone:
        SetLastError(kErrDamaged);  // bytes after the end
        return fail();
    }
  }
  *done = at;
  return 1;
}

Context* ContextOf(HANDLE file, void** context, BOOL security) {
  if (*context) return gLive.Find(*context);
  auto c = std::make_unique<Context>();
  bool created = false, seenKnown = false;
  struct stat st;
  c->file = winimpl::OpenFileOf(file, &c->fd, &created, nullptr, &st, &seenKnown);
  if (!c->file) return nullptr;
  // As its open saw it, when nothing has changed it through the handle since.
  if (!seenKnown && fstat(c->fd, &st) != 0)
    return Fail<Context*>(winimpl::kErrAccessDenied, nullptr);
  c->isReg = S_ISREG(st.st_mode);
  c->isDir = S_ISDIR(st.st_mode);
  // Without a security record a new file gets the usual mode, an old one keeps its own.
  c->created = created;
  c->oldMode = st.st_mode & 07777;
  c->length = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
  c->security = security;
  // A special file met as it stands (a security-only item) is reached through a
  // pinned descriptor of its own, as one made from a reparse record is.
  if (!c->isReg && !c->isDir) {
    c->specialFd = fcntl(c->fd, F_DUPFD_CLOEXEC, 0);
    if (c->specialFd >= 0) {
      c->special = true;
      c->specialType = st.st_mode & S_IFMT;
      c->specialPath = FdPath(c->fd);
    }
  }
  if (st.st_blksize > 0) c->blockSize = uint64_t(st.st_blksize);
  // Nothing is open to others while the file is incomplete.
  const mode_t narrow = c->isDir ? 0700 : 0600;
  if ((c->isReg || c->isDir) && (st.st_mode & 07777) != narrow && fchmod(c->fd, narrow) != 0)
    Log(*c, "mode not narrowed", errno);
  return gLive.Add(std::move(c), context);
}

// Ends a sequence: a complete folder outside a scope gets its end pass.
void EndContext(void** context) {
  if (!*context) return;
  std::unique_ptr<Context> c = gLive.Take(context);
  if (c && c->ended && c->folderPending) {
    RunEndPass(c->pass);
  } else if (c && c->pass.held >= 0) {
    close(c->pass.held);
    --gHeldFolders;
  }
}

}  // namespace

BOOL BackupWrite(HANDLE file, uint8_t* buffer, DWORD size, DWORD* done, BOOL abort,
                 BOOL processSecurity, void** context) {
  if (done) *done = 0;
  if (!winimpl::IsOpenFile(file)) return Fail<BOOL>(winimpl::kErrInvalidHandle, 0);
  if (!context) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  if (auto r = winimpl::BackupStart(buffer, size, done, abort, context, EndContext)) return *r;
  Context* c = ContextOf(file, context, processSecurity);
  if (!c) return 0;
  if (c->failed) return Fail<BOOL>(c->failed, 0);
  return Feed(c, buffer, size, done);
}

bool winimpl::BackupScopeHoldReadOnly(int fd, bool readOnly) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::lock_guard<std::mutex> g(gScopeMu);
  if (gScope.depth == 0) return false;
  const auto key = std::make_pair(st.st_dev, st.st_ino);
  const auto at = gScope.readOnlyAt.find(key);
  if (!readOnly) {  // the last call counts: a pending read-only pass goes
    if (at != gScope.readOnlyAt.end()) {
      EndPass& p = gScope.passes[at->second];
      p.dropped = true;
      if (p.held >= 0) close(p.held), p.held = -1, --gHeldFolders;
      gScope.readOnlyAt.erase(at);
    }
    return false;
  }
  if (at != gScope.readOnlyAt.end()) return true;
  if (!(st.st_mode & S_IWUSR)) return false;  // already read-only: nothing is held
  EndPass p;
  p.readOnly = true;
  p.dev = st.st_dev, p.ino = st.st_ino;
  p.path = CheckedPathOf(fd);
  const bool tooLong = p.path.empty() && errno == ENAMETOOLONG;
  if (p.path.empty() && !(tooLong && HoldFolder(fd, &p.held))) return false;
  gScope.readOnlyAt[key] = gScope.passes.size();
  gScope.passes.push_back(std::move(p));
  return true;
}

void winimpl::BackupScopeMoved(dev_t dev, ino_t ino, const std::string& path) {
  std::lock_guard<std::mutex> g(gScopeMu);
  if (gScope.depth == 0) return;
  if (auto it = gScope.idOf.find({dev, ino}); it != gScope.idOf.end()) {
    auto r = gScope.byId.find(it->second);
    if (r != gScope.byId.end() && r->second.dev == dev && r->second.ino == ino) r->second.path = path;
  }
  for (EndPass& p : gScope.passes)
    if (!p.folder && p.held < 0 && p.dev == dev && p.ino == ino) p.path = path;
}

BOOL WinBackupLinkScopeHold(HANDLE source, HANDLE held) {
  int sfd = -1, hfd = -1;
  const auto sourceFile = winimpl::OpenFileOf(source, &sfd);
  const auto heldFile = sourceFile ? winimpl::OpenFileOf(held, &hfd) : nullptr;
  if (!heldFile) return 0;
  struct stat ss, hs;
  if (fstat(sfd, &ss) != 0 || fstat(hfd, &hs) != 0) return Fail<BOOL>(winimpl::kErrAccessDenied, 0);
  if (!S_ISREG(ss.st_mode) || !S_ISREG(hs.st_mode)) return 1;
  const std::string id = winimpl::ObjectIdOf(sfd, ss);
  if (id.empty()) return 1;  // one link: nothing will link to it
  Restored r;
  r.path = CheckedPathOf(hfd);
  if (r.path.empty()) return Fail<BOOL>(kErrNotSupported, 0);
  r.dev = hs.st_dev;
  r.ino = hs.st_ino;
  r.held = true;
  std::lock_guard<std::mutex> g(gScopeMu);
  if (gScope.depth == 0) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  if (gScope.byId.emplace(id, r).second) gScope.idOf[{r.dev, r.ino}] = id;
  return 1;
}

void winimpl::BackupScopeNamed(int fd, int dir, const std::string& name, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  const auto key = std::make_pair(st.st_dev, st.st_ino);
  Restored target;
  {
    std::lock_guard<std::mutex> g(gScopeMu);
    if (gScope.depth == 0) return;
    if (auto it = gScope.recordWhenNamed.find(key); it != gScope.recordWhenNamed.end()) {
      it->second.second.path = path;
      if (gScope.byId.emplace(it->second.first, it->second.second).second) gScope.idOf[key] = it->second.first;
      gScope.recordWhenNamed.erase(it);
    }
    auto it = gScope.linkWhenNamed.find(key);
    if (it == gScope.linkWhenNamed.end()) return;
    target = it->second;
    gScope.linkWhenNamed.erase(it);
  }
  struct stat ts;
  const int rfd = open(target.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  const bool there = rfd >= 0 && fstat(rfd, &ts) == 0 && ts.st_dev == target.dev && ts.st_ino == target.ino;
  if (!there) BackupLog(path + ": kept as a copy, " + target.path + " moved");
  if (!there || !LinkInto(dir, name, path, rfd, target)) MissedLink(st.st_dev, st.st_ino);
  if (rfd >= 0) close(rfd);
}

BOOL WinBackupLinkMissed(HANDLE file) {
  int fd = -1;
  const auto f = winimpl::OpenFileOf(file, &fd);
  struct stat st;
  if (!f || fstat(fd, &st) != 0) return 0;
  std::lock_guard<std::mutex> g(gScopeMu);
  return gScope.missed.erase({st.st_dev, st.st_ino}) ? 1 : 0;
}

void WinBackupLinkScopeBegin() {
  std::lock_guard<std::mutex> g(gScopeMu);
  ++gScope.depth;
}

void WinBackupLinkScopeEnd() {
  std::vector<EndPass> passes;
  {
    std::lock_guard<std::mutex> g(gScopeMu);
    if (gScope.depth == 0 || --gScope.depth > 0) return;
    passes.swap(gScope.passes);
    gScope.byId.clear();
    gScope.idOf.clear();
    gScope.readOnlyAt.clear();
    gScope.missed.clear();
    gScope.linkWhenNamed.clear();
    gScope.recordWhenNamed.clear();
  }
  passes.erase(std::remove_if(passes.begin(), passes.end(), [](const EndPass& p) { return p.dropped; }),
               passes.end());
  // Deepest first, so a file before its folder; a held folder's path was past the
  // limit: deeper than the rest.
  auto depth = [](const EndPass& p) {
    return p.held >= 0 ? PTRDIFF_MAX : std::count(p.path.begin(), p.path.end(), '/');
  };
  std::stable_sort(passes.begin(), passes.end(),
                   [&](const EndPass& a, const EndPass& b) { return depth(a) > depth(b); });
  for (const EndPass& p : passes) RunEndPass(p);
}
