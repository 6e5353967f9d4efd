// Files, folders and volumes over Linux folders: the drive table, path
// resolution, share modes, listings, attributes and the archive ledger.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "windows/internal.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

namespace winimpl {

mode_t ProcessUmask() {
  FILE* f = fopen("/proc/self/status", "re");
  unsigned mask = 022;
  if (f) {
    char line[256];
    while (fgets(line, sizeof line, f))
      if (sscanf(line, "Umask: %o", &mask) == 1) break;
    fclose(f);
  }
  return mode_t(mask & 0777);
}

namespace {

constexpr DWORD kErrInvalidDrive = 15;
constexpr const char* kAttrName = "user.kestrum.attr";
constexpr DWORD kStoredBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
constexpr uint64_t kEpochDiff = 116444736000000000ull;  // 1601 to 1970 in 100 ns

struct OpenEntry {
  uintptr_t id;
  DWORD access, share;
};

struct Lock {
  uintptr_t owner;
  uint64_t off, len;
};

struct FileObj : Object {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  DWORD access = 0;
  DWORD serial = 0;
  std::string path;
  bool deleteOnClose = false, isDir = false;
  bool pipe = false;  // one end of an anonymous pipe
  bool created = false;  // this open made the file
  bool modePending = false;  // made at 0600 for a restore: the usual mode at close
  FileObj() : Object(kFile) {}
  ~FileObj() override;
};

struct FindObj : Object {
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
  FindObj() : Object(kFind) {}
};

struct FsState {
  std::mutex mu;
  bool loaded = false;
  std::vector<WinDrive> drives;
  std::string stateFolder;
  int biasMinutes = 0;
  std::map<std::pair<dev_t, ino_t>, std::vector<OpenEntry>> open;
  std::map<std::pair<dev_t, ino_t>, std::vector<Lock>> locks;
  std::map<std::string, std::pair<DWORD, int>> inject;
  struct RebootMove {
    std::string from, to;  // to empty: delete
    bool replace;
  };
  std::vector<RebootMove> rebootMoves;
};

FsState& Fs() {
  static FsState* s = new FsState;
  return *s;
}

FileObj::~FileObj() {
  // A file made for a restore that no backup write took over is complete now.
  if (modePending && fd >= 0) fchmod(fd, 0666 & ~ProcessUmask());
  if (fd >= 0) close(fd);
  // Only the entry this handle opened: another may have taken its name since.
  struct stat st;
  if (deleteOnClose && lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
    if (isDir) rmdir(path.c_str());
    else unlink(path.c_str());
  }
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

template <typename T>
T Err(DWORD code, T fail) {
  SetLastError(code);
  return fail;
}

bool Injected(const char* call) {
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.inject.find(call);
  if (it == s.inject.end() || it->second.second <= 0) return false;
  SetLastError(it->second.first);
  if (--it->second.second == 0) s.inject.erase(it);
  return true;
}

DWORD MapErrno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EISDIR: case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC: case EDQUOT: return 112;
    case ENAMETOOLONG: return 206;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EMFILE: case ENFILE: return 4;
    case ENOMEM: return kErrNoMemory;
    case EINVAL: return kErrInvalidParameter;
    case EBADF: return kErrInvalidHandle;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case ELOOP: return ERROR_INVALID_NAME;
    case ENOTSUP: return 50;
    default: return 31;
  }
}

bool IsPseudoFs(const std::string& type) {
  static const char* kPseudo[] = {"proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2",
                                  "securityfs", "debugfs", "tracefs", "mqueue", "hugetlbfs",
                                  "pstore", "bpf", "configfs", "fusectl", "autofs",
                                  "binfmt_misc", "nsfs", "rpc_pipefs", "efivarfs", "ramfs",
                                  "selinuxfs", "fuse.gvfsd-fuse", "fuse.portal", "shm"};
  for (const char* p : kPseudo)
    if (type == p) return true;
  return false;
}

std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The root of a drive, folded for lookups: letters upper-case, shares lower.
std::u16string FoldRoot(std::u16string r) {
  for (auto& c : r)
    if (c < 128) c = r.size() == 2 ? char16_t(toupper(c)) : char16_t(tolower(c));
  return r;
}

std::string Hex(const void* data, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) out += kHex[p[i] >> 4], out += kHex[p[i] & 15];
  return out.empty() ? "-" : out;
}

// The bytes of a Hex text; false for anything else.
bool Unhex(const std::string& h, std::string* out) {
  out->clear();
  if (h == "-") return true;
  if (h.size() % 2) return false;
  auto nibble = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (size_t i = 0; i < h.size(); i += 2) {
    int hi = nibble(h[i]), lo = nibble(h[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out += char(hi << 4 | lo);
  }
  return true;
}

bool Unhex16(const std::string& h, std::u16string* out) {
  std::string b;
  if (!Unhex(h, &b) || b.size() % 2) return false;
  out->assign(b.size() / 2, u'\0');
  for (size_t i = 0; i < out->size(); ++i)
    (*out)[i] = char16_t(uint8_t(b[2 * i]) | uint8_t(b[2 * i + 1]) << 8);
  return true;
}

// Replaces file with bytes: written to a new file, synced, then renamed over
// it, so a crash or a full disk leaves the old contents or the new, whole.
// False with errno set.
bool SaveAtomically(const std::string& file, const std::string& bytes) {
  std::string tmp = file + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t at = 0;
  errno = 0;
  while (at < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += size_t(n);
  }
  int e = errno ? errno : ENOSPC;  // a write that stops short without an error: full
  bool ok = at == bytes.size();
  if (ok && fsync(fd) != 0) ok = false, e = errno;
  if (close(fd) != 0 && ok) ok = false, e = errno;
  if (ok && rename(tmp.c_str(), file.c_str()) != 0) ok = false, e = errno;
  if (!ok) {
    unlink(tmp.c_str());
    errno = e;
    return false;
  }
  std::string dir = file.substr(0, file.rfind('/'));
  int d = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) fsync(d), close(d);
  return true;
}

// Reads at most limit bytes of file; false when it cannot be opened.
bool ReadBounded(const std::string& file, size_t limit, std::string* out) {
  out->clear();
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[65536];
  ssize_t n;
  while (out->size() < limit && (n = read(fd, buf, std::min(sizeof buf, limit - out->size()))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out->append(buf, size_t(n));
  }
  close(fd);
  return true;
}

constexpr size_t kDrivesFileLimit = 1 << 20;
constexpr size_t kDrivesLimit = 1024;

// A UTF-16 text as Hex of its units, low byte first (STATEFILES.md).
std::string Hex16(const std::u16string& t) {
  std::string b;
  for (char16_t c : t) b += char(c & 0xFF), b += char(c >> 8);
  return Hex(b.data(), b.size());
}

// Saves the drive table as a setting in the state folder, atomically
// (STATEFILES.md).
void SaveDrivesLocked(FsState& s) {
  if (s.stateFolder.empty()) return;
  std::ostringstream out;
  for (const WinDrive& d : s.drives)
    out << Hex16(d.root) << ' ' << Hex(d.folder.data(), d.folder.size()) << ' ' << d.type << ' '
        << Hex16(d.fsName) << ' ' << Hex16(d.label) << ' ' << d.serial << ' ' << d.totalBytes
        << ' ' << d.freeBytes << '\n';
  SaveAtomically(s.stateFolder + "/drives", out.str());
}

// Reads the saved table; false when there is none. A damaged line ends it.
bool ReadDrivesLocked(FsState& s) {
  if (s.stateFolder.empty()) return false;
  std::string text;
  if (!ReadBounded(s.stateFolder + "/drives", kDrivesFileLimit, &text)) return false;
  std::istringstream in(text);
  std::string line;
  while (s.drives.size() < kDrivesLimit && std::getline(in, line)) {
    std::istringstream fields(line);
    std::string root, folder, fs, label;
    WinDrive d;
    if (!(fields >> root >> folder >> d.type >> fs >> label >> d.serial >> d.totalBytes >>
          d.freeBytes) ||
        !Unhex16(root, &d.root) || !Unhex(folder, &d.folder) || !Unhex16(fs, &d.fsName) ||
        !Unhex16(label, &d.label) || d.root.size() < 2 || d.folder.empty() || d.folder[0] != '/' ||
        d.folder.find('\0') != std::string::npos)
      break;
    s.drives.push_back(d);
  }
  return true;
}

void Complete(WinDrive& d);

void LoadDrivesLocked(FsState& s) {
  if (s.loaded) return;
  s.loaded = true;
  if (ReadDrivesLocked(s)) return;
  FILE* f = setmntent("/proc/self/mounts", "r");
  if (!f) return;
  char letter = 'C';
  std::vector<std::string> seen;
  while (mntent* m = getmntent(f)) {
    if (letter > 'Z') break;
    std::string type = m->mnt_type;
    if (IsPseudoFs(type) || std::find(seen.begin(), seen.end(), m->mnt_dir) != seen.end()) continue;
    struct statvfs v;
    if (statvfs(m->mnt_dir, &v) != 0 || v.f_blocks == 0) continue;
    seen.push_back(m->mnt_dir);
    WinDrive d;
    d.root = std::u16string{char16_t(letter++), u':'};
    d.folder = m->mnt_dir;
    d.type = DRIVE_FIXED;
    s.drives.push_back(d);
  }
  endmntent(f);
  for (WinDrive& d : s.drives) Complete(d);
  SaveDrivesLocked(s);
}

// The file-system type and UUID-like id of folder, from the mount table.
void FsFacts(const std::string& folder, std::string* type, std::string* source) {
  FILE* f = setmntent("/proc/self/mounts", "r");
  size_t best = 0;
  if (!f) return;
  while (mntent* m = getmntent(f)) {
    std::string dir = m->mnt_dir;
    bool under = folder == dir || dir == "/" ||
                 (folder.compare(0, dir.size(), dir) == 0 && folder.size() > dir.size() &&
                  folder[dir.size()] == '/');
    if (under && dir.size() + 1 > best) {
      best = dir.size() + 1;
      *type = m->mnt_type;
      *source = m->mnt_fsname;
    }
  }
  endmntent(f);
}

uint32_t Fnv(const std::string& s, uint32_t h = 2166136261u) {
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// Fills the computed facts of a drive once: file-system name and serial.
void Complete(WinDrive& d) {
  if (!d.fsName.empty() && d.serial) return;
  std::string type, source;
  FsFacts(d.folder, &type, &source);
  if (d.fsName.empty()) d.fsName = type == "vfat" ? u"FAT32" : type == "msdos" ? u"FAT" : u"NTFS";
  if (!d.serial) {
    struct statvfs v;
    std::string id = source;
    if (statvfs(d.folder.c_str(), &v) == 0) id += "/" + std::to_string(v.f_fsid);
    d.serial = Fnv(d.folder, Fnv(id));
    if (!d.serial) d.serial = 1;
  }
}

std::string SafeRootName(const std::u16string& root) {
  std::string n;
  for (char16_t c : root) n += isalnum(c) && c < 128 ? char(c) : '_';
  return n;
}

struct Resolved {
  WinDrive drive;
  std::string path;  // the Linux path
  bool isRoot = false;
};

// Splits a Windows path into its drive and Linux path. Wildcards are allowed
// in the last component only when pattern is given (it receives that component).
bool Resolve(const char16_t* p, Resolved* r, DWORD* err, std::u16string* pattern = nullptr) {
  if (!p) { *err = ERROR_PATH_NOT_FOUND; return false; }
  std::u16string s(p);
  if (s.rfind(u"\\\\?\\UNC\\", 0) == 0) s = u"\\\\" + s.substr(8);
  else if (s.rfind(u"\\\\?\\", 0) == 0) s = s.substr(4);
  for (auto& c : s)
    if (c == u'/') c = u'\\';
  std::u16string root;
  size_t rest;
  if (s.size() >= 2 && s[1] == u':' && s[0] < 128 && isalpha(s[0])) {
    root = s.substr(0, 2);
    rest = 2;
  } else if (s.rfind(u"\\\\", 0) == 0) {
    size_t a = s.find(u'\\', 2);
    if (a == std::u16string::npos || a == 2) { *err = 53; return false; }
    size_t b = s.find(u'\\', a + 1);
    root = s.substr(0, b);
    rest = b == std::u16string::npos ? s.size() : b;
  } else {
    *err = ERROR_PATH_NOT_FOUND;
    return false;
  }
  {
    FsState& st = Fs();
    std::lock_guard<std::mutex> g(st.mu);
    LoadDrivesLocked(st);
    std::u16string key = FoldRoot(root);
    auto it = std::find_if(st.drives.begin(), st.drives.end(),
                           [&](const WinDrive& d) { return FoldRoot(d.root) == key; });
    if (it == st.drives.end()) { *err = root.size() == 2 ? ERROR_PATH_NOT_FOUND : 67; return false; }
    Complete(*it);
    r->drive = *it;
  }
  std::vector<std::string> parts;
  size_t i = rest;
  std::vector<std::u16string> comps;
  while (i < s.size()) {
    size_t j = s.find(u'\\', i);
    if (j == std::u16string::npos) j = s.size();
    if (j > i) comps.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  for (size_t k = 0; k < comps.size(); ++k) {
    const std::u16string& c = comps[k];
    if (c == u".") continue;
    if (c == u"..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    if (pattern && k + 1 == comps.size()) {
      *pattern = c;
      break;
    }
    std::string name;
    // A stand-in unit decoding to "." or ".." would climb out of the drive.
    if (!WinNameToLinux(c, &name) || name == "." || name == "..") {
      *err = ERROR_INVALID_NAME;
      return false;
    }
    parts.push_back(name);
  }
  if (pattern && (comps.empty() || comps.back() == u"." || comps.back() == u"..")) *pattern = u"*";
  r->path = r->drive.folder;
  // Never pass through a link on the way down.
  for (size_t k = 0; k < parts.size(); ++k) {
    r->path += "/" + parts[k];
    struct stat st;
    if ((k + 1 < parts.size() || pattern) && lstat(r->path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      *err = ERROR_PATH_NOT_FOUND;
      return false;
    }
  }
  r->isRoot = parts.empty();
  return true;
}

// The common start of a path call: an injected failure, then the path resolved.
// False with the last error set when the call must fail.
bool BeginPathCall(const char* call, const char16_t* path, Resolved* r) {
  if (Injected(call)) return false;
  DWORD err;
  if (!Resolve(path, r, &err)) {
    SetLastError(err);
    return false;
  }
  return true;
}

// ENOENT means 3 when the parent folder is missing too.
DWORD MissingErr(const std::string& path, int e) {
  if (e != ENOENT) return MapErrno(e);
  std::string parent = path.substr(0, path.rfind('/'));
  struct stat st;
  return lstat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                 : ERROR_PATH_NOT_FOUND;
}

FILETIME ToFileTime(const timespec& t) {
  uint64_t v = uint64_t(t.tv_sec) * 10000000ull + uint64_t(t.tv_nsec) / 100 + kEpochDiff;
  return FILETIME{DWORD(v), DWORD(v >> 32)};
}

std::string LedgerPath(const std::string& state, const WinDrive& d) {
  return state + "/archive-" + SafeRootName(d.root);
}

using Ledger = std::map<std::pair<uint64_t, uint64_t>, std::pair<int64_t, int64_t>>;

// Entries read from a ledger at most; a file past them counts as 'archive'.
constexpr size_t kLedgerLimit = size_t(1) << 22;

// The ledger file (STATEFILES.md); a missing or unreadable one is empty.
Ledger ReadLedger(const std::string& file) {
  Ledger l;
  std::ifstream in(file);
  uint64_t dev, ino;
  int64_t sec, nsec;
  while (l.size() < kLedgerLimit && in >> dev >> ino >> sec >> nsec) l[{dev, ino}] = {sec, nsec};
  return l;
}

bool WriteLedger(const std::string& file, const Ledger& l) {
  std::ostringstream out;
  for (auto& [k, v] : l) out << k.first << ' ' << k.second << ' ' << v.first << ' ' << v.second << '\n';
  return SaveAtomically(file, out.str());
}

// The ledgers in memory, by file path, each read once. Changes mark a ledger
// dirty; the file is rewritten whole in batches: when the pending changes
// reach max(1000, entries / 8), and at the flush points (WinFlushState, a
// change of state folder, WinDrivesReload, WinSimulateReboot, process exit).
// Losing pending clears in a crash is safe: those files read 'archive' again
// and are simply backed up again. A failed write keeps the changes pending.
struct CachedLedger {
  Ledger entries;
  size_t dirty = 0;     // changes not yet in the file
  size_t retryAt = 0;   // after a failed batch write: the count to try again at
  pid_t dirtyBy = 0;    // the process that made the changes
};

struct LedgerCache {
  std::mutex mu;  // taken after Fs().mu, never before it
  std::map<std::string, CachedLedger> byPath;
};

// Never destroyed, so the exit flush and late threads still find it.
LedgerCache& Ledgers() {
  static LedgerCache* c = new LedgerCache;
  return *c;
}

// The ledger of file, read on first use. Cache lock held.
CachedLedger& LedgerLocked(LedgerCache& c, const std::string& file) {
  auto it = c.byPath.find(file);
  if (it == c.byPath.end()) it = c.byPath.emplace(file, CachedLedger{ReadLedger(file)}).first;
  return it->second;
}

// Writes the ledger when it has changes; false with errno set, the changes
// then stay pending. Cache lock held.
bool FlushLedgerLocked(const std::string& file, CachedLedger& l) {
  if (!l.dirty) return true;
  if (!WriteLedger(file, l.entries)) return false;
  l.dirty = l.retryAt = 0;
  return true;
}

// Counts one change and writes the batch when it is due. Cache lock held.
void LedgerChangedLocked(const std::string& file, CachedLedger& l) {
  ++l.dirty;
  l.dirtyBy = getpid();
  size_t due = std::max<size_t>(1000, l.entries.size() / 8);
  if (l.dirty < due || l.dirty < l.retryAt) return;
  // A failure waits for another batch, or a flush point, before trying again.
  if (!FlushLedgerLocked(file, l)) l.retryAt = l.dirty + due;
}

// Writes every changed ledger (only this process's changes when ownOnly).
// drop: then forgets the written ones, so the next use reads the file, and
// those whose state folder is gone. False with errno of the first failure.
bool FlushLedgers(bool drop, bool ownOnly = false) {
  LedgerCache& c = Ledgers();
  std::lock_guard<std::mutex> g(c.mu);
  int err = 0;
  for (auto it = c.byPath.begin(); it != c.byPath.end();) {
    bool ok = ownOnly && it->second.dirtyBy != getpid() ? true
                                                        : FlushLedgerLocked(it->first, it->second);
    if (!ok && !err) err = errno;
    bool gone = !ok && (errno == ENOENT || errno == ENOTDIR);
    if (drop && (!it->second.dirty || gone)) it = c.byPath.erase(it);
    else ++it;
  }
  if (err) errno = err;
  return !err;
}

// Writes this process's pending ledger changes as it exits.
struct LedgerExitFlush {
  ~LedgerExitFlush() { FlushLedgers(false, true); }
} ledgerExitFlush;

std::string StateFolder() {
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  return s.stateFolder;
}
}  // namespace

std::string CurrentStateFolder() { return StateFolder(); }

namespace {

bool ArchiveOf(const WinDrive& d, const struct stat& st) {
  std::string state = StateFolder();
  if (state.empty()) return true;
  LedgerCache& c = Ledgers();
  std::lock_guard<std::mutex> g(c.mu);
  const Ledger& l = LedgerLocked(c, LedgerPath(state, d)).entries;
  auto it = l.find({uint64_t(st.st_dev), uint64_t(st.st_ino)});
  return it == l.end() || it->second != std::make_pair(int64_t(st.st_ctim.tv_sec), int64_t(st.st_ctim.tv_nsec));
}

DWORD StoredBits(const std::string& path) {
  uint32_t v = 0;
  ssize_t n = lgetxattr(path.c_str(), kAttrName, &v, sizeof v);
  return n == sizeof v ? v : 0;
}

// The attributes of a stat'ed entry named name.
DWORD AttributesOf(const WinDrive& d, const std::string& path, const std::string& name,
                   const struct stat& st, dev_t parentDev) {
  DWORD a = 0;
  if (S_ISDIR(st.st_mode)) {
    a |= FILE_ATTRIBUTE_DIRECTORY;
    if (st.st_dev != parentDev) a |= FILE_ATTRIBUTE_REPARSE_POINT;
  } else if (!S_ISREG(st.st_mode)) {
    a |= FILE_ATTRIBUTE_REPARSE_POINT;
  }
  if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  if (!name.empty() && name[0] == '.' && name != "." && name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
  if (!S_ISLNK(st.st_mode)) a |= StoredBits(path) & (kStoredBits | FILE_ATTRIBUTE_ENCRYPTED);
  if (!S_ISDIR(st.st_mode) && ArchiveOf(d, st)) a |= FILE_ATTRIBUTE_ARCHIVE;
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

std::string BaseName(const std::string& p) { return p.substr(p.rfind('/') + 1); }

dev_t ParentDev(const std::string& path) {
  struct stat st;
  std::string parent = path.substr(0, path.rfind('/'));
  return lstat(parent.empty() ? "/" : parent.c_str(), &st) == 0 ? st.st_dev : 0;
}

void FillFind(WIN32_FIND_DATAW* f, const WinDrive& d, const std::string& path,
              const std::u16string& wname, const struct stat& st, dev_t parentDev) {
  memset(f, 0, sizeof *f);
  f->dwFileAttributes = AttributesOf(d, path, BaseName(path), st, parentDev);
  f->ftLastAccessTime = ToFileTime(st.st_atim);
  f->ftLastWriteTime = ToFileTime(st.st_mtim);
  uint64_t size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
  f->nFileSizeHigh = DWORD(size >> 32);
  f->nFileSizeLow = DWORD(size);
  size_t n = std::min<size_t>(wname.size(), 259);
  std::copy(wname.begin(), wname.begin() + n, f->cFileName);
}

// Windows wildcard match by UTF-16 unit: * any run, ? one unit.
bool Match(const char16_t* p, const char16_t* pe, const char16_t* s, const char16_t* se) {
  while (p < pe) {
    if (*p == u'*') {
      for (const char16_t* t = se; t >= s; --t)
        if (Match(p + 1, pe, t, se)) return true;
      return false;
    }
    if (s == se || (*p != u'?' && *p != *s)) return false;
    ++p, ++s;
  }
  return s == se;
}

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

// True when a file may be deleted or renamed: every open handle shares delete.
bool DeleteAllowed(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return true;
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

// Renames from to to; with noReplace, fails (EEXIST) rather than replace.
int RenameEntry(const std::string& from, const std::string& to, bool noReplace) {
  if (!noReplace) return rename(from.c_str(), to.c_str());
  int rc = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {  // a file system without it (or a folder into itself)
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) return errno = EEXIST, -1;
    if (link(from.c_str(), to.c_str()) == 0) return unlink(from.c_str()), 0;
    if (errno == EEXIST) return -1;
    return rename(from.c_str(), to.c_str());  // a folder, which takes no link
  }
  return rc;
}

// Copies a regular file's bytes. The copy is made beside to, synced, and
// renamed into place only when whole, so a failure leaves to as it was and
// a file copied onto itself (or a link of itself) keeps its bytes.
bool CopyBytes(const std::string& from, const std::string& to, bool failIfExists, DWORD* err) {
  int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) { *err = MissingErr(from, errno); return false; }
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) { close(in); *err = ERROR_ACCESS_DENIED; return false; }
  std::string tmp = to.substr(0, to.rfind('/')) + "/.kestrum-copy-XXXXXX";
  int out = mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    *err = MissingErr(to, errno);
    close(in);
    return false;
  }
  char buf[65536];
  ssize_t n;
  bool ok = true;
  while (ok && (n = read(in, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      *err = MapErrno(errno);
      break;
    }
    for (ssize_t at = 0; ok && at < n;) {
      ssize_t w = write(out, buf + at, size_t(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) { ok = false; *err = w < 0 ? MapErrno(errno) : 112; }
      else at += w;
    }
  }
  close(in);
  // A target that exists keeps its owner and mode, as it did when written in place.
  struct stat old;
  mode_t mode = st.st_mode & 07777 & ~ProcessUmask();
  if (lstat(to.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    if (fchown(out, old.st_uid, old.st_gid) != 0) {}  // not ours to give: stays the caller's
    mode = old.st_mode & 07777;
  }
  if (ok && (fchmod(out, mode) != 0 || fsync(out) != 0)) {
    ok = false;
    *err = MapErrno(errno);
  }
  if (close(out) != 0 && ok) {
    ok = false;
    *err = MapErrno(errno);
  }
  if (ok && RenameEntry(tmp, to, failIfExists) != 0) {
    ok = false;
    *err = errno == EEXIST ? ERROR_FILE_EXISTS : MapErrno(errno);
  }
  if (!ok) unlink(tmp.c_str());
  return ok;
}

}  // namespace
}  // namespace winimpl

using namespace winimpl;

// ---- Drive table ----------------------------------------------------------------

void WinDrivesClear() {
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  s.drives.clear();
  s.loaded = true;
}

void WinDrivesReload() {
  FlushLedgers(true);
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  s.drives.clear();
  s.loaded = false;
  LoadDrivesLocked(s);
}

void WinDrivesFromMounts() {
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.drives.empty()) return;
  s.loaded = false;
  LoadDrivesLocked(s);
}

BOOL WinMapDrive(const WinDrive& drive) {
  bool letter = drive.root.size() == 2 && drive.root[1] == u':' && drive.root[0] < 128 &&
                isalpha(drive.root[0]);
  bool share = drive.root.size() > 3 && drive.root.rfind(u"\\\\", 0) == 0 &&
               drive.root.find(u'\\', 2) != std::u16string::npos;
  struct stat st;
  if ((!letter && !share) || stat(drive.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Err<BOOL>(kErrInvalidParameter, 0);
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  LoadDrivesLocked(s);
  std::u16string key = FoldRoot(drive.root);
  auto it = std::find_if(s.drives.begin(), s.drives.end(),
                         [&](const WinDrive& d) { return FoldRoot(d.root) == key; });
  WinDrive d = drive;
  Complete(d);
  if (it == s.drives.end()) s.drives.push_back(d);
  else *it = d;
  SaveDrivesLocked(s);
  return 1;
}

BOOL WinUnmapDrive(const char16_t* root) {
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  std::u16string key = FoldRoot(root ? root : u"");
  auto it = std::find_if(s.drives.begin(), s.drives.end(),
                         [&](const WinDrive& d) { return FoldRoot(d.root) == key; });
  if (it == s.drives.end()) return Err<BOOL>(kErrInvalidDrive, 0);
  s.drives.erase(it);
  SaveDrivesLocked(s);
  return 1;
}

std::vector<WinDrive> WinDrivesList() {
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  LoadDrivesLocked(s);
  return s.drives;
}

void WinSetStateFolder(const std::string& folder) {
  FsState& s = Fs();
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.stateFolder = folder;
    if (s.loaded) SaveDrivesLocked(s);
  }
  FlushLedgers(true);
}

BOOL WinFlushState() {
  if (FlushLedgers(false)) return 1;
  return Err<BOOL>(MapErrno(errno), 0);
}

void WinSetTimeZoneBias(int minutes) {
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  s.biasMinutes = minutes;
}

bool WinPathToLinux(const char16_t* path, std::string* out, DWORD* err) {
  Resolved r;
  if (!Resolve(path, &r, err)) return false;
  *out = r.path;
  return true;
}

void WinInjectFailure(const char* call, DWORD code, int times) {
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  if (times > 0) s.inject[call] = {code, times};
  else s.inject.erase(call);
}

void WinSimulateReboot() {
  FlushLedgers(true);  // as an orderly shutdown would
  std::vector<FsState::RebootMove> moves;
  {
    FsState& s = Fs();
    std::lock_guard<std::mutex> g(s.mu);
    moves.swap(s.rebootMoves);
  }
  for (auto& [from, to, replace] : moves) {
    struct stat st;
    if (to.empty()) {
      if (lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) rmdir(from.c_str());
      else unlink(from.c_str());
    } else if (!replace || lstat(to.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      // Without MOVEFILE_REPLACE_EXISTING an entry at to stays; a folder always does.
      RenameEntry(from, to, !replace);
    }
  }
  winimpl::ApplyWininit();
  winimpl::ApplyRegistryReplacements();
}

// ---- Files ------------------------------------------------------------------

namespace {
// "\\.\VWIN32", the 95/98 system device, in any case.
bool IsSystemDevice(const char16_t* path) {
  const char16_t* name = u"\\\\.\\VWIN32";
  for (; path && *name; ++path, ++name) {
    char16_t c = *path >= u'a' && *path <= u'z' ? char16_t(*path - 32) : *path;
    if (c != *name) return false;
  }
  return path && !*path;
}

// Opens r's path through no symbolic link below the drive's folder, so a link
// swapped in on the way since the path was checked is refused (ELOOP).
int OpenBelowDrive(const Resolved& r, int oflags, mode_t mode) {
  const std::string& top = r.drive.folder;
  const char* rel = r.path.c_str() + top.size();
  if (top.empty() || r.path.compare(0, top.size(), top) != 0 ||
      (*rel && *rel != '/' && top.back() != '/'))
    return open(r.path.c_str(), oflags, mode);
  while (*rel == '/') ++rel;
  if (!*rel) return open(r.path.c_str(), oflags, mode);  // the folder itself
  int dir = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  open_how how{};
  how.flags = uint64_t(unsigned(oflags));
  how.mode = (oflags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  int fd = int(syscall(SYS_openat2, dir, rel, &how, sizeof how));
  int e = errno;
  close(dir);
  if (fd < 0 && e == ENOSYS) return open(r.path.c_str(), oflags, mode);
  errno = e;
  return fd;
}
}  // namespace

HANDLE CreateFileW(const char16_t* path, DWORD access, DWORD share, void*, DWORD disposition,
                   DWORD flags, HANDLE) {
  if (IsSystemDevice(path)) {
    // A handle for device controls only: it neither reads nor writes.
    auto f = std::make_shared<FileObj>();
    Guard g(St().mu);
    return AddHandle(std::move(f));
  }
  Resolved r;
  if (!BeginPathCall("CreateFileW", path, &r)) return INVALID_HANDLE_VALUE;
  if (r.isRoot && (flags & FILE_FLAG_DELETE_ON_CLOSE))  // a drive's folder stays
    return Err(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  bool reads = access & (GENERIC_READ | FILE_READ_DATA);
  bool writes = access & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA);
  struct stat st;
  bool exists = lstat(r.path.c_str(), &st) == 0;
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
  if (exists && S_ISREG(st.st_mode) && (writes || (oflags & O_TRUNC)) && !(st.st_mode & S_IWUSR))
    return Err(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  // Check sharing before touching the file (truncation must not happen on a clash).
  if (exists) {
    FsState& s = Fs();
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.open.find({st.st_dev, st.st_ino});
    if (it != s.open.end() && ShareClash(it->second, access, share))
      return Err(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
  }
  // A file made for a restore is closed to others until its security is applied.
  // Non-blocking, so a FIFO put in the file's place meanwhile cannot hang the open.
  int fd = OpenBelowDrive(r, oflags | (entryOnly ? 0 : O_NONBLOCK),
                          (flags & FILE_FLAG_BACKUP_SEMANTICS) ? 0600 : 0666);
  if (fd < 0) {
    DWORD e = errno == EEXIST ? ERROR_FILE_EXISTS : MissingErr(r.path, errno);
    return Err(e, INVALID_HANDLE_VALUE);
  }
  mode_t seen = exists ? st.st_mode & S_IFMT : S_IFREG;
  if (fstat(fd, &st) != 0 || (!entryOnly && (st.st_mode & S_IFMT) != seen)) {
    close(fd);  // something else took the entry's place since it was looked at
    return Err(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  }
  if (!entryOnly) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto f = std::make_shared<FileObj>();
  f->fd = fd;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->access = access;
  f->serial = r.drive.serial;
  f->path = r.path;
  f->isDir = S_ISDIR(st.st_mode);
  f->deleteOnClose = flags & FILE_FLAG_DELETE_ON_CLOSE;
  f->created = !exists;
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
  off_t pos = lseek(f->fd, 0, SEEK_CUR);
  if (size && LockedByOther(*f, uint64_t(pos), size)) return Err<BOOL>(ERROR_LOCK_VIOLATION, 0);
  ssize_t n = read(f->fd, buffer, size);
  if (n < 0) return Err<BOOL>(MapErrno(errno), 0);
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
  off_t pos = lseek(f->fd, 0, SEEK_CUR);
  if (size && LockedByOther(*f, uint64_t(pos), size)) return Err<BOOL>(ERROR_LOCK_VIOLATION, 0);
  ssize_t n = write(f->fd, buffer, size);
  if (n < 0) return Err<BOOL>(MapErrno(errno), 0);
  if (done) *done = DWORD(n);
  return 1;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method) {
  if (Injected("SetFilePointer")) return INVALID_SET_FILE_POINTER;
  auto f = FileOf(file);
  if (!f) return Err(kErrInvalidHandle, INVALID_SET_FILE_POINTER);
  int64_t d = distanceHigh ? int64_t((uint64_t(uint32_t(*distanceHigh)) << 32) | uint32_t(distance)) : distance;
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  off_t pos = lseek(f->fd, d, whence);
  if (pos < 0) return Err(131u, INVALID_SET_FILE_POINTER);  // negative seek
  if (distanceHigh) *distanceHigh = LONG(uint64_t(pos) >> 32);
  SetLastError(0);
  return DWORD(pos);
}

BOOL SetEndOfFile(HANDLE file) {
  if (Injected("SetEndOfFile")) return 0;
  auto f = FileOf(file);
  if (!f) return Err<BOOL>(kErrInvalidHandle, 0);
  if (ftruncate(f->fd, lseek(f->fd, 0, SEEK_CUR)) != 0) return Err<BOOL>(MapErrno(errno), 0);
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

std::shared_ptr<Object> winimpl::OpenFileOf(HANDLE h, int* fd, bool* created, DWORD* access) {
  auto f = FileOf(h);
  if (!f) return nullptr;
  *fd = f->fd;
  if (created) {
    *created = f->created;
    f->modePending = false;  // the asker sets the mode now
  }
  if (access) *access = f->access;
  return f;
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  if (Injected("GetFileInformationByHandle")) return 0;
  auto f = FileOf(file);
  if (!f || !info) return Err<BOOL>(kErrInvalidHandle, 0);
  struct stat st;
  if (fstat(f->fd, &st) != 0) return Err<BOOL>(MapErrno(errno), 0);
  FsState& s = Fs();
  WinDrive d;
  {
    std::lock_guard<std::mutex> g(s.mu);
    for (auto& dr : s.drives)
      if (f->path.rfind(dr.folder, 0) == 0 && dr.serial == f->serial) d = dr;
  }
  memset(info, 0, sizeof *info);
  info->dwFileAttributes = AttributesOf(d, f->path, BaseName(f->path), st, ParentDev(f->path));
  info->ftLastAccessTime = ToFileTime(st.st_atim);
  info->ftLastWriteTime = ToFileTime(st.st_mtim);
  info->dwVolumeSerialNumber = f->serial;
  uint64_t size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
  info->nFileSizeHigh = DWORD(size >> 32);
  info->nFileSizeLow = DWORD(size);
  info->nNumberOfLinks = DWORD(st.st_nlink);
  info->nFileIndexHigh = DWORD(uint64_t(st.st_ino) >> 32);
  info->nFileIndexLow = DWORD(st.st_ino);
  return 1;
}

BOOL SetFileTime(HANDLE file, const FILETIME*, const FILETIME* accessed, const FILETIME* written) {
  auto f = FileOf(file);
  if (!f) return Err<BOOL>(kErrInvalidHandle, 0);
  auto conv = [](const FILETIME* t) {
    timespec ts{0, UTIME_OMIT};
    if (!t) return ts;
    uint64_t v = (uint64_t(t->dwHighDateTime) << 32) | t->dwLowDateTime;
    int64_t u = int64_t(v) - int64_t(kEpochDiff);
    ts.tv_sec = u / 10000000;
    ts.tv_nsec = (u % 10000000) * 100;
    if (ts.tv_nsec < 0) ts.tv_nsec += 1000000000, --ts.tv_sec;
    return ts;
  };
  timespec ts[2] = {conv(accessed), conv(written)};
  return futimens(f->fd, ts) == 0 ? 1 : Err<BOOL>(MapErrno(errno), 0);
}

DWORD GetFileAttributesW(const char16_t* path) {
  Resolved r;
  if (!BeginPathCall("GetFileAttributesW", path, &r)) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (lstat(r.path.c_str(), &st) != 0) return Err(MissingErr(r.path, errno), INVALID_FILE_ATTRIBUTES);
  DWORD a = AttributesOf(r.drive, r.path, r.isRoot ? "" : BaseName(r.path), st,
                         r.isRoot ? st.st_dev : ParentDev(r.path));
  return a;
}

BOOL SetFileAttributesW(const char16_t* path, DWORD attributes) {
  Resolved r;
  if (!BeginPathCall("SetFileAttributesW", path, &r)) return 0;
  struct stat st;
  if (lstat(r.path.c_str(), &st) != 0) return Err<BOOL>(MissingErr(r.path, errno), 0);
  if (!S_ISLNK(st.st_mode)) {
    mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (st.st_mode & ~S_IWUSR) : (st.st_mode | S_IWUSR);
    if ((mode & 07777) != (st.st_mode & 07777) && chmod(r.path.c_str(), mode & 07777) != 0)
      return Err<BOOL>(MapErrno(errno), 0);
    std::string name = BaseName(r.path);
    uint32_t have = StoredBits(r.path);
    // Only EncryptFileW sets the encrypted bit; attributes never clear it.
    DWORD want = (attributes & kStoredBits) | (have & FILE_ATTRIBUTE_ENCRYPTED);
    if (!name.empty() && name[0] == '.') want &= ~FILE_ATTRIBUTE_HIDDEN;
    if (want != have) {
      int rc = want ? lsetxattr(r.path.c_str(), kAttrName, &want, sizeof want, 0)
                    : lremovexattr(r.path.c_str(), kAttrName);
      if (rc != 0) return Err<BOOL>(MapErrno(errno), 0);
    }
  }
  std::string state = StateFolder();
  if (!state.empty() && !S_ISDIR(st.st_mode)) {
    LedgerCache& c = Ledgers();
    std::lock_guard<std::mutex> lg(c.mu);
    if (lstat(r.path.c_str(), &st) != 0) return Err<BOOL>(MapErrno(errno), 0);
    std::string ledger = LedgerPath(state, r.drive);
    CachedLedger& cached = LedgerLocked(c, ledger);
    Ledger& l = cached.entries;
    auto key = std::make_pair(uint64_t(st.st_dev), uint64_t(st.st_ino));
    auto old = l.find(key);
    bool changed;
    if (attributes & FILE_ATTRIBUTE_ARCHIVE) {
      changed = old != l.end();
      l.erase(key);
    } else {
      auto v = std::make_pair(int64_t(st.st_ctim.tv_sec), int64_t(st.st_ctim.tv_nsec));
      changed = old == l.end() || old->second != v;
      l[key] = v;
    }
    // A batch that cannot be written yet stays pending: the change holds.
    if (changed) LedgerChangedLocked(ledger, cached);
  }
  return 1;
}

BOOL CreateDirectoryW(const char16_t* path, void*) {
  Resolved r;
  if (!BeginPathCall("CreateDirectoryW", path, &r)) return 0;
  if (r.isRoot) return Err<BOOL>(ERROR_ALREADY_EXISTS, 0);
  if (mkdir(r.path.c_str(), 0777) != 0)
    return Err<BOOL>(errno == ENOENT ? ERROR_PATH_NOT_FOUND : MapErrno(errno), 0);
  return 1;
}

BOOL RemoveDirectoryW(const char16_t* path) {
  Resolved r;
  if (!BeginPathCall("RemoveDirectoryW", path, &r)) return 0;
  struct stat st;
  if (lstat(r.path.c_str(), &st) != 0) return Err<BOOL>(MissingErr(r.path, errno), 0);
  if (!S_ISDIR(st.st_mode)) return Err<BOOL>(267u, 0);  // not a folder
  if (r.isRoot) return Err<BOOL>(ERROR_ACCESS_DENIED, 0);  // a drive's folder stays
  if (!DeleteAllowed(r.path)) return Err<BOOL>(ERROR_SHARING_VIOLATION, 0);
  if (rmdir(r.path.c_str()) != 0) return Err<BOOL>(MapErrno(errno), 0);
  return 1;
}

BOOL DeleteFileW(const char16_t* path) {
  Resolved r;
  if (!BeginPathCall("DeleteFileW", path, &r)) return 0;
  struct stat st;
  if (lstat(r.path.c_str(), &st) != 0) return Err<BOOL>(MissingErr(r.path, errno), 0);
  if (S_ISDIR(st.st_mode)) return Err<BOOL>(ERROR_ACCESS_DENIED, 0);
  if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return Err<BOOL>(ERROR_ACCESS_DENIED, 0);
  if (!DeleteAllowed(r.path)) return Err<BOOL>(ERROR_SHARING_VIOLATION, 0);
  if (unlink(r.path.c_str()) != 0) return Err<BOOL>(MapErrno(errno), 0);
  return 1;
}

BOOL MoveFileExW(const char16_t* from, const char16_t* to, DWORD flags) {
  if (Injected("MoveFileExW")) return 0;
  Resolved a, b;
  DWORD err;
  if (!Resolve(from, &a, &err)) return Err<BOOL>(err, 0);
  if (to && !Resolve(to, &b, &err)) return Err<BOOL>(err, 0);
  if (a.isRoot || (to && b.isRoot)) return Err<BOOL>(ERROR_ACCESS_DENIED, 0);  // a drive's folder stays
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    FsState& s = Fs();
    std::lock_guard<std::mutex> g(s.mu);
    s.rebootMoves.push_back({a.path, to ? b.path : std::string(),
                             (flags & MOVEFILE_REPLACE_EXISTING) != 0});
    return 1;
  }
  if (!to) return Err<BOOL>(kErrInvalidParameter, 0);
  struct stat st;
  if (lstat(a.path.c_str(), &st) != 0) return Err<BOOL>(MissingErr(a.path, errno), 0);
  if (!DeleteAllowed(a.path)) return Err<BOOL>(ERROR_SHARING_VIOLATION, 0);
  struct stat dst;
  bool exists = lstat(b.path.c_str(), &dst) == 0;
  if (exists) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING) || S_ISDIR(dst.st_mode))
      return Err<BOOL>(ERROR_ALREADY_EXISTS, 0);
    if (!DeleteAllowed(b.path)) return Err<BOOL>(ERROR_ACCESS_DENIED, 0);
    if (S_ISREG(dst.st_mode) && !(dst.st_mode & S_IWUSR)) return Err<BOOL>(ERROR_ACCESS_DENIED, 0);
  }
  bool keep = !(flags & MOVEFILE_REPLACE_EXISTING);
  if (RenameEntry(a.path, b.path, keep) == 0) return 1;
  if (errno == EEXIST) return Err<BOOL>(ERROR_ALREADY_EXISTS, 0);
  if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && S_ISREG(st.st_mode)) {
    if (!CopyBytes(a.path, b.path, keep, &err))
      return Err<BOOL>(err == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : err, 0);
    unlink(a.path.c_str());
    return 1;
  }
  return Err<BOOL>(errno == ENOENT ? ERROR_PATH_NOT_FOUND : MapErrno(errno), 0);
}

BOOL MoveFileW(const char16_t* from, const char16_t* to) {
  if (Injected("MoveFileW")) return 0;
  return MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFileW(const char16_t* from, const char16_t* to, BOOL failIfExists) {
  if (Injected("CopyFileW")) return 0;
  Resolved a, b;
  DWORD err;
  if (!Resolve(from, &a, &err) || !Resolve(to, &b, &err)) return Err<BOOL>(err, 0);
  struct stat dst;
  if (lstat(b.path.c_str(), &dst) == 0) {
    if (failIfExists) return Err<BOOL>(ERROR_FILE_EXISTS, 0);
    if (!S_ISREG(dst.st_mode) || !(dst.st_mode & S_IWUSR)) return Err<BOOL>(ERROR_ACCESS_DENIED, 0);
  }
  if (!CopyBytes(a.path, b.path, failIfExists, &err)) return Err<BOOL>(err, 0);
  return 1;
}

HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* data) {
  if (Injected("FindFirstFileW")) return INVALID_HANDLE_VALUE;
  Resolved r;
  DWORD err;
  std::u16string pat;
  if (!Resolve(pattern, &r, &err, &pat)) return Err(err, INVALID_HANDLE_VALUE);
  if (pat == u"*.*") pat = u"*";
  struct stat dirSt;
  if (lstat(r.path.c_str(), &dirSt) != 0 || !S_ISDIR(dirSt.st_mode))
    return Err(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
  DIR* dir = opendir(r.path.c_str());
  if (!dir) return Err(MapErrno(errno), INVALID_HANDLE_VALUE);
  std::vector<std::pair<std::u16string, std::string>> names;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back({WinNameToWide(n), n});
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  auto f = std::make_shared<FindObj>();
  auto matches = [&](const std::u16string& w) {
    return Match(pat.data(), pat.data() + pat.size(), w.data(), w.data() + w.size());
  };
  if (!r.isRoot) {
    for (const char16_t* dot : {u".", u".."}) {
      std::u16string w = dot;
      if (!matches(w)) continue;
      WIN32_FIND_DATAW fd;
      FillFind(&fd, r.drive, r.path, w, dirSt, dirSt.st_dev);
      fd.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
      f->entries.push_back(fd);
    }
  }
  for (auto& [w, n] : names) {
    if (!matches(w)) continue;
    std::string full = r.path + "/" + n;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;  // vanished
    WIN32_FIND_DATAW fd;
    FillFind(&fd, r.drive, full, w, st, dirSt.st_dev);
    f->entries.push_back(fd);
  }
  if (f->entries.empty()) return Err(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  *data = f->entries[0];
  f->next = 1;
  Guard g(St().mu);
  return AddHandle(f);
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  if (Injected("FindNextFileW")) return 0;
  std::shared_ptr<Object> obj;
  {
    Guard g(St().mu);
    obj = LookupHandle(find);
  }
  if (!obj || obj->kind != Object::kFind) return Err<BOOL>(kErrInvalidHandle, 0);
  auto* f = static_cast<FindObj*>(obj.get());
  if (f->next >= f->entries.size()) return Err<BOOL>(ERROR_NO_MORE_FILES, 0);
  *data = f->entries[f->next++];
  return 1;
}

BOOL FindClose(HANDLE find) {
  {
    Guard g(St().mu);
    auto obj = LookupHandle(find);
    if (!obj || obj->kind != Object::kFind) return Err<BOOL>(kErrInvalidHandle, 0);
  }
  return CloseHandle(find);
}

// ---- Volumes ----------------------------------------------------------------

namespace {
bool DriveOf(const char16_t* root, WinDrive* d) {
  Resolved r;
  DWORD err;
  if (!root || !Resolve(root, &r, &err)) return false;
  *d = r.drive;
  return true;
}
}  // namespace

UINT GetDriveTypeW(const char16_t* root) {
  WinDrive d;
  if (!DriveOf(root, &d)) return DRIVE_NO_ROOT_DIR;
  struct stat st;
  if (stat(d.folder.c_str(), &st) != 0) return DRIVE_NO_ROOT_DIR;
  return d.type;
}

BOOL GetVolumeInformationW(const char16_t* root, char16_t* label, DWORD labelSize, DWORD* serial,
                           DWORD* maxNameLength, DWORD* flags, char16_t* fsName, DWORD fsNameSize) {
  if (Injected("GetVolumeInformationW")) return 0;
  WinDrive d;
  if (!DriveOf(root, &d)) return Err<BOOL>(ERROR_PATH_NOT_FOUND, 0);
  auto put = [](const std::u16string& s, char16_t* out, DWORD size) {
    if (!out) return true;
    if (s.size() + 1 > size) return false;
    std::copy(s.begin(), s.end(), out);
    out[s.size()] = 0;
    return true;
  };
  if (!put(d.label, label, labelSize) || !put(d.fsName, fsName, fsNameSize))
    return Err<BOOL>(ERROR_INSUFFICIENT_BUFFER, 0);
  if (serial) *serial = d.serial;
  if (maxNameLength) *maxNameLength = 255;
  if (flags)
    *flags = d.fsName == u"NTFS" ? FS_CASE_IS_SENSITIVE | FS_CASE_PRESERVED_NAMES |
                                       FS_UNICODE_STORED_ON_DISK | FS_PERSISTENT_ACLS
                                 : FS_CASE_PRESERVED_NAMES | FS_UNICODE_STORED_ON_DISK;
  return 1;
}

BOOL SetVolumeLabelW(const char16_t* root, const char16_t* label) {
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  LoadDrivesLocked(s);
  std::u16string r = root ? root : u"";
  while (!r.empty() && r.back() == u'\\') r.pop_back();
  for (auto& d : s.drives)
    if (FoldRoot(d.root) == FoldRoot(r)) {
      d.label = label ? label : u"";
      SaveDrivesLocked(s);
      return 1;
    }
  return Err<BOOL>(ERROR_PATH_NOT_FOUND, 0);
}

BOOL GetDiskFreeSpaceExW(const char16_t* path, uint64_t* freeToCaller, uint64_t* total,
                         uint64_t* totalFree) {
  if (Injected("GetDiskFreeSpaceExW")) return 0;
  WinDrive d;
  if (!DriveOf(path, &d)) return Err<BOOL>(ERROR_PATH_NOT_FOUND, 0);
  struct statvfs v;
  if (statvfs(d.folder.c_str(), &v) != 0) return Err<BOOL>(MapErrno(errno), 0);
  uint64_t t = d.totalBytes ? d.totalBytes : uint64_t(v.f_blocks) * v.f_frsize;
  uint64_t f = d.totalBytes ? d.freeBytes : uint64_t(v.f_bavail) * v.f_frsize;
  if (freeToCaller) *freeToCaller = f;
  if (total) *total = t;
  if (totalFree) *totalFree = d.totalBytes ? d.freeBytes : uint64_t(v.f_bfree) * v.f_frsize;
  return 1;
}

BOOL GetDiskFreeSpaceW(const char16_t* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                       DWORD* freeClusters, DWORD* totalClusters) {
  if (Injected("GetDiskFreeSpaceW")) return 0;
  uint64_t f = 0, t = 0;
  if (!GetDiskFreeSpaceExW(root, &f, &t, nullptr)) return 0;
  const uint64_t cluster = 4096;
  if (sectorsPerCluster) *sectorsPerCluster = 8;
  if (bytesPerSector) *bytesPerSector = 512;
  if (freeClusters) *freeClusters = DWORD(std::min<uint64_t>(f / cluster, 0xFFFFFFFFu));
  if (totalClusters) *totalClusters = DWORD(std::min<uint64_t>(t / cluster, 0xFFFFFFFFu));
  return 1;
}

DWORD QueryDosDeviceW(const char16_t* device, char16_t* target, DWORD size) {
  WinDrive d;
  std::u16string dev = device ? device : u"";
  if (dev.size() != 2 || !DriveOf(device, &d)) return Err(ERROR_FILE_NOT_FOUND, 0u);
  std::string type, source;
  FsFacts(d.folder, &type, &source);
  bool mountPoint = false;
  {
    FILE* f = setmntent("/proc/self/mounts", "r");
    while (f && !mountPoint)
      if (mntent* m = getmntent(f)) mountPoint = d.folder == m->mnt_dir; else break;
    if (f) endmntent(f);
  }
  std::u16string t = mountPoint ? u"\\Device\\" + Ascii(type) : u"\\??\\" + WinNameToWide(d.folder);
  if (t.size() + 2 > size) return Err(ERROR_INSUFFICIENT_BUFFER, 0u);
  std::copy(t.begin(), t.end(), target);
  target[t.size()] = 0;
  target[t.size() + 1] = 0;
  return DWORD(t.size() + 2);
}

// ---- Time -------------------------------------------------------------------

namespace {

// from moved by the time-zone bias (sign 1: to local time, -1: to UTC).
BOOL ShiftByBias(const FILETIME* from, FILETIME* to, int sign) {
  if (!from || !to) return Err<BOOL>(kErrInvalidParameter, 0);
  int bias;
  {
    FsState& s = Fs();
    std::lock_guard<std::mutex> g(s.mu);
    bias = s.biasMinutes;
  }
  uint64_t v = (uint64_t(from->dwHighDateTime) << 32) | from->dwLowDateTime;
  v += uint64_t(int64_t(sign) * int64_t(bias) * 600000000ll);
  *to = FILETIME{DWORD(v), DWORD(v >> 32)};
  return 1;
}

}  // namespace

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
  return ShiftByBias(utc, local, 1);
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
  return ShiftByBias(local, utc, -1);
}
