// Attributes and times: the attribute word of an entry, the archive ledger,
// handle information, set times and the local-time conversions.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "windows/fsinternal.h"
#include "windows/internal.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

namespace winimpl {

FILETIME ToFileTime(const timespec& t) {
  uint64_t v = uint64_t(t.tv_sec) * 10000000ull + uint64_t(t.tv_nsec) / 100 + kEpochDiff;
  return FILETIME{DWORD(v), DWORD(v >> 32)};
}

namespace {

std::string SafeRootName(const std::u16string& root) {
  std::string n;
  for (char16_t c : root) n += isalnum(c) && c < 128 ? char(c) : '_';
  return n;
}

std::string LedgerPath(const std::string& state, const WinDrive& d) {
  return state + "/archive-" + SafeRootName(d.root);
}

// A cleared file: its ctime when the bit was cleared, and its path below the
// drive's folder, by which a rewrite finds whether it is still there.
struct LedgerEntry {
  int64_t sec = 0, nsec = 0;
  std::string path;
};
using Ledger = std::map<std::pair<uint64_t, uint64_t>, LedgerEntry>;

// Entries read from a ledger at most; a file past them counts as 'archive'.
constexpr size_t kLedgerLimit = size_t(1) << 22;

// The ledger file (STATEFILES.md); a missing or unreadable one is empty. A line
// of four fields (an older ledger, without the path) is passed over.
Ledger ReadLedger(const std::string& file) {
  Ledger l;
  std::ifstream in(file);
  std::string line;
  while (l.size() < kLedgerLimit && std::getline(in, line)) {
    std::istringstream fields(line);
    uint64_t dev, ino;
    int64_t sec, nsec;
    std::string hex, extra;
    if (!(fields >> dev >> ino >> sec >> nsec)) break;
    if (!(fields >> hex)) continue;
    LedgerEntry e{sec, nsec, {}};
    if (fields >> extra || !Unhex(hex, &e.path) || e.path.empty() || e.path[0] == '/' ||
        e.path.find('\0') != std::string::npos)
      break;
    l[{dev, ino}] = std::move(e);
  }
  return l;
}

// The entries whose file is still at its path, unchanged since its clear: a file
// deleted, moved or changed since reads 'archive' whether it has a line or not.
// Without the drive's folder nothing can be checked, and all are kept.
void PruneLedger(const std::string& folder, Ledger* l) {
  if (folder.empty()) return;
  for (auto it = l->begin(); it != l->end();) {
    struct stat st;
    const std::string at = folder + "/" + it->second.path;
    const bool kept = fstatat(AT_FDCWD, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      uint64_t(st.st_dev) == it->first.first && uint64_t(st.st_ino) == it->first.second &&
                      st.st_ctim.tv_sec == it->second.sec && st.st_ctim.tv_nsec == it->second.nsec;
    it = kept ? std::next(it) : l->erase(it);
  }
}

bool WriteLedger(const std::string& file, const Ledger& l) {
  std::ostringstream out;
  for (auto& [k, v] : l)
    out << k.first << ' ' << k.second << ' ' << v.sec << ' ' << v.nsec << ' ' << Hex(v.path.data(), v.path.size())
        << '\n';
  return SaveAtomically(file, out.str());
}

// The ledgers in memory, by file path, each read once. Changes mark a ledger
// dirty; the file is rewritten whole in batches, less the entries of files gone
// or changed: when the pending changes reach max(1000, entries / 8), and at the
// flush points (WinFlushState, a change of state folder, WinDrivesReload,
// WinSimulateReboot, process exit). An entry found stale on lookup goes at once.
// Losing pending clears in a crash is safe: those files read 'archive' again
// and are simply backed up again. A failed write keeps the changes pending.
struct CachedLedger {
  Ledger entries;
  std::string folder;   // the drive's folder, the base of the entries' paths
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

// The ledger of file for the drive over folder, read on first use. Cache lock held.
CachedLedger& LedgerLocked(LedgerCache& c, const std::string& file, const std::string& folder) {
  auto it = c.byPath.find(file);
  if (it == c.byPath.end()) it = c.byPath.emplace(file, CachedLedger{ReadLedger(file), {}}).first;
  if (!folder.empty()) it->second.folder = folder;
  return it->second;
}

// Writes the ledger when it has changes, without the entries of files gone or
// changed since; false with errno set, the changes then stay pending. Cache lock held.
bool FlushLedgerLocked(const std::string& file, CachedLedger& l) {
  if (!l.dirty) return true;
  PruneLedger(l.folder, &l.entries);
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

}  // namespace

// Writes every changed ledger (only this process's changes when ownOnly).
// drop: then forgets the written ones, so the next use reads the file, and
// those whose state folder is gone. False with errno of the first failure.
bool FlushLedgers(bool drop, bool ownOnly) {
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

namespace {

// Writes this process's pending ledger changes as it exits.
struct LedgerExitFlush {
  ~LedgerExitFlush() { FlushLedgers(false, true); }
} ledgerExitFlush;

bool ArchiveOf(const WinDrive& d, const struct stat& st) {
  std::string state = StateFolder();
  if (state.empty()) return true;
  LedgerCache& c = Ledgers();
  std::lock_guard<std::mutex> g(c.mu);
  const std::string file = LedgerPath(state, d);
  CachedLedger& cached = LedgerLocked(c, file, d.folder);
  Ledger& l = cached.entries;
  auto it = l.find({uint64_t(st.st_dev), uint64_t(st.st_ino)});
  if (it == l.end()) return true;
  const auto now = std::make_pair(int64_t(st.st_ctim.tv_sec), int64_t(st.st_ctim.tv_nsec));
  const auto then = std::make_pair(it->second.sec, it->second.nsec);
  if (now == then) return false;
  // Changed since its clear (a later ctime: an earlier one is a stat taken before
  // a clear that ran meanwhile): the entry can never match again.
  if (now > then) {
    l.erase(it);
    LedgerChangedLocked(file, cached);
  }
  return true;
}

}  // namespace

// The attributes of a stat'ed entry named name.
DWORD AttributesOf(const WinDrive& d, DWORD stored, const std::string& name,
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
  if (!S_ISLNK(st.st_mode)) a |= stored & (kStoredBits | FILE_ATTRIBUTE_ENCRYPTED);
  if (!S_ISDIR(st.st_mode) && ArchiveOf(d, st)) a |= FILE_ATTRIBUTE_ARCHIVE;
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

namespace {

std::string BaseName(const std::string& p) { return p.substr(p.rfind('/') + 1); }

// The device of the folder above the one fd pins (a mount root's differs).
dev_t ParentDev(int fd) {
  struct stat st;
  return fstatat(fd, "..", &st, 0) == 0 ? st.st_dev : 0;
}

// A FILETIME as a time to set; null or zero leaves the time as it is.
timespec ToTimespec(const FILETIME* t) {
  timespec ts{0, UTIME_OMIT};
  if (!t || (!t->dwHighDateTime && !t->dwLowDateTime)) return ts;
  uint64_t v = (uint64_t(t->dwHighDateTime) << 32) | t->dwLowDateTime;
  int64_t u = int64_t(v) - int64_t(kEpochDiff);
  ts.tv_sec = u / 10000000;
  ts.tv_nsec = (u % 10000000) * 100;
  if (ts.tv_nsec < 0) ts.tv_nsec += 1000000000, --ts.tv_sec;
  return ts;
}

}  // namespace
}  // namespace winimpl

using namespace winimpl;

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
  const DWORD stored = S_ISLNK(st.st_mode) ? 0 : HeldStoredBits(f->fd, f->attrOnly || f->pathOnly);
  info->dwFileAttributes = AttributesOf(d, stored, BaseName(f->path), st,
                                        S_ISDIR(st.st_mode) ? ParentDev(f->fd) : st.st_dev);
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
  if (Injected("SetFileTime")) return 0;
  auto f = FileOf(file);
  if (!f) return Err<BOOL>(kErrInvalidHandle, 0);
  timespec ts[2] = {ToTimespec(accessed), ToTimespec(written)};
  f->seenFresh = false;
  // A handle for attributes only holds the entry by a path-only pin: its /proc
  // name leads to the entry and nowhere else.
  if (!f->pathOnly) return HeldSetTimes(f->fd, ts) == 0 ? 1 : Err<BOOL>(MapErrno(errno), 0);
  // A link or special file, held by a path-only handle: set by its name in
  // its folder, without following it, while that name still holds it.
  struct stat st;
  if (fstatat(f->dir, f->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Err<BOOL>(MapErrno(errno), 0);
  if (st.st_dev != f->dev || st.st_ino != f->ino) return Err<BOOL>(ERROR_ACCESS_DENIED, 0);
  return utimensat(f->dir, f->name.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0
             ? 1
             : Err<BOOL>(MapErrno(errno), 0);
}

DWORD GetFileAttributesW(const char16_t* path) {
  Resolved r;
  Beneath b;
  if (!BeginPathCall("GetFileAttributesW", path, &r)) return INVALID_FILE_ATTRIBUTES;
  // Looked at by name in its folder, never opened; a missing entry is not found
  // at once, a missing folder is the walk's answer.
  if (!OpenParent(r, &b)) return Err(ParentErr(errno), INVALID_FILE_ATTRIBUTES);
  struct stat st;
  DWORD stored = 0;
  if (!StatAndBitsByName(b.dir, b.name, &st, &stored)) return Err(MapErrno(errno), INVALID_FILE_ATTRIBUTES);
  // A folder's device against the one holding it (a mount root's differs).
  dev_t parentDev = st.st_dev;
  struct stat up;
  if (!r.isRoot && S_ISDIR(st.st_mode) && fstat(b.dir, &up) == 0) parentDev = up.st_dev;
  return AttributesOf(r.drive, stored, r.isRoot ? "" : r.parts.back(), st, parentDev);
}

BOOL SetFileAttributesW(const char16_t* path, DWORD attributes) {
  Resolved r;
  Pinned e;
  if (!BeginPathCall("SetFileAttributesW", path, &r) || !PinEntry(r, &e)) return 0;
  struct stat& st = e.st;
  // Changed through the descriptor that pins the entry, whatever took its name since.
  std::string at = ProcPath(e.fd);
  bool touched = false;  // changed here since the pin's stat (its ctime moved)
  if (!S_ISLNK(st.st_mode)) {
    const bool readOnly = attributes & FILE_ATTRIBUTE_READONLY;
    // As on Windows, a read-only folder still takes new entries: in a restore
    // its write bit goes only at the end.
    const bool held = S_ISDIR(st.st_mode) && BackupScopeHoldReadOnly(e.fd, readOnly);
    mode_t mode = readOnly && !held ? (st.st_mode & ~S_IWUSR) : (st.st_mode | S_IWUSR);
    if ((mode & 07777) != (st.st_mode & 07777)) {
      if (chmod(at.c_str(), mode & 07777) != 0) return Err<BOOL>(MapErrno(errno), 0);
      touched = true;
    }
    std::string name = r.isRoot ? BaseName(r.path) : r.parts.back();
    uint32_t have = HeldStoredBits(e.fd, true);
    // Only EncryptFileW sets the encrypted bit; attributes never clear it.
    DWORD want = (attributes & kStoredBits) | (have & FILE_ATTRIBUTE_ENCRYPTED);
    if (!name.empty() && name[0] == '.') want &= ~FILE_ATTRIBUTE_HIDDEN;
    if (want != have) {
      int rc = want ? setxattr(at.c_str(), kAttrName, &want, sizeof want, 0)
                    : removexattr(at.c_str(), kAttrName);
      if (rc != 0) return Err<BOOL>(MapErrno(errno), 0);
      touched = true;
    }
  }
  std::string state = StateFolder();
  if (!state.empty() && !S_ISDIR(st.st_mode)) {
    LedgerCache& c = Ledgers();
    std::lock_guard<std::mutex> lg(c.mu);
    // The ctime to record: the pin's, unless changed here since. One another
    // program moved meanwhile is newer than the one kept, so the file reads
    // 'archive' again: never cleared by a stale look.
    if (touched && fstat(e.fd, &st) != 0) return Err<BOOL>(MapErrno(errno), 0);
    std::string ledger = LedgerPath(state, r.drive);
    CachedLedger& cached = LedgerLocked(c, ledger, r.drive.folder);
    Ledger& l = cached.entries;
    auto key = std::make_pair(uint64_t(st.st_dev), uint64_t(st.st_ino));
    auto old = l.find(key);
    bool changed;
    if (attributes & FILE_ATTRIBUTE_ARCHIVE) {
      changed = old != l.end();
      l.erase(key);
    } else {
      std::string path;
      for (const std::string& part : r.parts) path += (path.empty() ? "" : "/") + part;
      LedgerEntry v{int64_t(st.st_ctim.tv_sec), int64_t(st.st_ctim.tv_nsec), path};
      changed = old == l.end() || old->second.sec != v.sec || old->second.nsec != v.nsec ||
                old->second.path != v.path;
      l[key] = std::move(v);
    }
    // A batch that cannot be written yet stays pending: the change holds.
    if (changed) LedgerChangedLocked(ledger, cached);
  }
  return 1;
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

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info) {
  if (!info) return Err<DWORD>(kErrInvalidParameter, TIME_ZONE_ID_INVALID);
  *info = TIME_ZONE_INFORMATION{};
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  info->Bias = -s.biasMinutes;
  return TIME_ZONE_ID_STANDARD;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
  return ShiftByBias(utc, local, 1);
}

void GetSystemTimeAsFileTime(FILETIME* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const uint64_t v = uint64_t(ts.tv_sec) * 10000000 + uint64_t(ts.tv_nsec) / 100 + kEpochDiff;
  out->dwLowDateTime = DWORD(v);
  out->dwHighDateTime = DWORD(v >> 32);
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
  return ShiftByBias(local, utc, -1);
}
