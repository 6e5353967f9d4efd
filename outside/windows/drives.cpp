// The drive table: drives as Linux folders, their saved table, the state
// folder, injected failures, the simulated reboot and the volume calls.
#include <fcntl.h>
#include <mntent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

#include "windows/fsinternal.h"
#include "windows/internal.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

namespace winimpl {

namespace {

// The creation mask: read from the process's status once, then kept. Only
// SetProcessUmask changes it in this program. -1: not read yet.
std::atomic<int> gUmask{-1};
// Held for the first read and for each change, so a slow first read cannot store an old value over
// one that SetProcessUmask has just set.
std::mutex gUmaskMu;

// umask() can tell the mask only by replacing it, which would briefly change it for the other
// threads; the status file gives it without that. 022 stands when the file cannot be read or has
// no such line.
int ReadUmask() {
  unsigned mask = 022;
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  char text[2048];
  ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) close(fd);
  if (n > 0) {
    text[n] = 0;
    // The newline in the pattern ties the match to the start of a line. The value is octal text:
    // 0022 reads as 18.
    const char* line = strstr(text, "\nUmask:");
    if (line) sscanf(line + 1, "Umask: %o", &mask);
  }
  return int(mask & 0777);
}

}  // namespace

mode_t ProcessUmask() {
  int mask = gUmask.load();
  if (mask >= 0) return mode_t(mask);
  std::lock_guard<std::mutex> g(gUmaskMu);
  // Asked again under the lock, since another thread may have read or set the mask while this one
  // waited.
  if ((mask = gUmask.load()) < 0) gUmask = mask = ReadUmask();
  return mode_t(mask);
}

// The process mask and the kept copy change under one lock, so ProcessUmask needs no second look
// at the status file. Returns the mask that was in force before.
mode_t SetProcessUmask(mode_t mask) {
  std::lock_guard<std::mutex> g(gUmaskMu);
  const mode_t old = umask(mask & 0777);
  gUmask = int(mask & 0777);
  return old;
}

// Made on first use and never deleted, so threads and static destructors still running at exit can
// use it.
FsState& Fs() {
  static FsState* s = new FsState;
  return *s;
}

namespace {

constexpr DWORD kErrInvalidDrive = 15;

// True for mount types that get no drive letter when the table is built from the mounts. The match
// is exact, and a type not listed, such as tmpfs, passes as a drive.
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

// Widens byte by byte without decoding, so it fits plain ASCII such as a file-system type name.
std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// One unit of a root as FoldRoot gives it: a drive letter's in upper case,
// a share's ASCII in lower case.
char16_t FoldUnit(char16_t c, bool letter) {
  // toupper and tolower are defined only for values that fit an unsigned char; other units stay as
  // they are, so shares that differ in the case of a non-ASCII letter are different roots.
  if (c >= 128) return c;
  return letter ? char16_t(toupper(c)) : char16_t(tolower(c));
}

}  // namespace

// A length of two marks a drive letter: c: becomes C:, while \\Srv\Data becomes \\srv\data. The
// result is the key for table lookups and for the no-media set.
std::u16string FoldRoot(std::u16string r) {
  for (auto& c : r) c = FoldUnit(c, r.size() == 2);
  return r;
}

// Gives the same answer as comparing two FoldRoot results, without building strings. The sizes are
// equal by the time units are compared, so the length of a decides for both.
bool SameRoot(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldUnit(a[i], a.size() == 2) != FoldUnit(b[i], a.size() == 2)) return false;
  return true;
}

// Two lower-case digits a byte, high half first. Empty input gives a dash, because the saved table
// is read with >>, which would skip an empty field and shift those after it.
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
  // Upper-case digits are refused, since Hex writes lower case; -1 marks a character that is no
  // digit.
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

// Low byte of each unit first, whatever the machine's own order: C: gives 43003a00.
std::string Hex16(const std::u16string& t) {
  std::string b;
  for (char16_t c : t) b += char(c & 0xFF), b += char(c >> 8);
  return Hex(b.data(), b.size());
}

// An odd number of bytes cannot make whole units and is refused; out is untouched on failure.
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
  // The new file lies beside the old one, because rename works only within one file system.
  std::string tmp = file + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t at = 0;
  // Cleared so that the code after the loop can tell a write error from a write that merely
  // stopped short.
  errno = 0;
  while (at < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += size_t(n);
  }
  int e = errno ? errno : ENOSPC;  // a write that stops short without an error: full
  bool ok = at == bytes.size();
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (ok && fsync(fd) != 0) ok = false, e = errno;
  if (close(fd) != 0 && ok) ok = false, e = errno;
  if (ok && rename(tmp.c_str(), file.c_str()) != 0) ok = false, e = errno;
  if (!ok) {
    // unlink may change errno, so the first error is put back after it.
    unlink(tmp.c_str());
    errno = e;
    return false;
  }
  // Syncing the folder makes the rename itself last through a crash. A failure here is not
  // reported, as the new contents are already in place. For /drives the folder part is empty,
  // which stands for the root.
  std::string dir = file.substr(0, file.rfind('/'));
  int d = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) fsync(d), close(d);
  return true;
}

namespace {

// Reads at most limit bytes of file; false when it cannot be opened.
bool ReadBounded(const std::string& file, size_t limit, std::string* out) {
  out->clear();
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO, and O_NOFOLLOW refuses a
  // symbolic link.
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[65536];
  ssize_t n;
  // Each read asks for no more than is left of the limit, so a longer file is cut there. A read
  // error ends the loop and keeps what came before it.
  while (out->size() < limit && (n = read(fd, buf, std::min(sizeof buf, limit - out->size()))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out->append(buf, size_t(n));
  }
  close(fd);
  return true;
}

// Together with the drive limit below, this bounds what loading a damaged or huge table can cost.
constexpr size_t kDrivesFileLimit = 1 << 20;
constexpr size_t kDrivesLimit = 1024;


// Saves the drive table as a setting in the state folder, atomically
// (STATEFILES.md).
void SaveDrivesLocked(FsState& s) {
  // Without a state folder the table lives in memory only.
  if (s.stateFolder.empty()) return;
  // One line a drive, nine fields parted by blanks. Names and paths go out in hex, so a blank or
  // newline inside one cannot split the field or the line.
  std::ostringstream out;
  for (const WinDrive& d : s.drives)
    out << Hex16(d.root) << ' ' << Hex(d.folder.data(), d.folder.size()) << ' ' << d.type << ' '
        << Hex16(d.fsName) << ' ' << Hex16(d.label) << ' ' << d.serial << ' ' << d.totalBytes
        << ' ' << d.freeBytes << ' ' << (d.refusesAccess ? 1 : 0) << '\n';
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
    // The eight fields must parse before a line counts. The folder must be an absolute path
    // without a NUL, at which the system calls taking c_str() would cut it short.
    if (!(fields >> root >> folder >> d.type >> fs >> label >> d.serial >> d.totalBytes >>
          d.freeBytes) ||
        !Unhex16(root, &d.root) || !Unhex(folder, &d.folder) || !Unhex16(fs, &d.fsName) ||
        !Unhex16(label, &d.label) || d.root.size() < 2 || d.folder.empty() || d.folder[0] != '/' ||
        d.folder.find('\0') != std::string::npos)
      break;
    // A ninth field, when present, is the refusal flag; older tables lack it.
    int refuses = 0;
    if (fields >> refuses) d.refusesAccess = refuses == 1;
    s.drives.push_back(d);
  }
  // True also for an empty file: once the last drive is unmapped, the saved table stays empty and
  // is not filled from the mounts again.
  return true;
}

}  // namespace

// The caller holds s.mu. A saved table wins; without one, mounts get letters from C: on in the
// order of the mount table. The flag is set before any work, so a failed attempt is not repeated
// until the flag is cleared.
void LoadDrivesLocked(FsState& s) {
  if (s.loaded) return;
  s.loaded = true;
  if (ReadDrivesLocked(s)) return;
  FILE* f = setmntent("/proc/self/mounts", "r");
  if (!f) return;
  char letter = 'C';
  std::vector<std::string> seen;
  mntent ent;
  std::vector<char> line(16384);  // getmntent_r: the plain call shares one buffer among threads
  while (mntent* m = getmntent_r(f, &ent, line.data(), int(line.size()))) {
    // The letters C to Z serve 24 mounts; any further ones get no drive.
    if (letter > 'Z') break;
    std::string type = m->mnt_type;
    // A folder mounted over appears more than once in the table, yet its path leads to one place,
    // so it gets one letter.
    if (IsPseudoFs(type) || std::find(seen.begin(), seen.end(), m->mnt_dir) != seen.end()) continue;
    struct statvfs v;
    // A file system that reports no blocks has no space to show as a drive. Skipped mounts use up
    // no letter, since the letter moves on only when a drive is made.
    if (statvfs(m->mnt_dir, &v) != 0 || v.f_blocks == 0) continue;
    seen.push_back(m->mnt_dir);
    WinDrive d;
    d.root = std::u16string{char16_t(letter++), u':'};
    d.folder = m->mnt_dir;
    d.type = DRIVE_FIXED;
    s.drives.push_back(d);
  }
  endmntent(f);
  // Completed before the save, so the name and serial are stored and stay the same on later loads.
  for (WinDrive& d : s.drives) Complete(d);
  SaveDrivesLocked(s);
}

namespace {

// The file-system type and UUID-like id of folder, from the mount table.
void FsFacts(const std::string& folder, std::string* type, std::string* source) {
  FILE* f = setmntent("/proc/self/mounts", "r");
  // Holds the length of the best match plus one, so that zero can mean no match yet.
  size_t best = 0;
  if (!f) return;
  mntent ent;
  std::vector<char> line(16384);  // getmntent_r: the plain call shares one buffer among threads
  while (mntent* m = getmntent_r(f, &ent, line.data(), int(line.size()))) {
    std::string dir = m->mnt_dir;
    // The slash test keeps /mnt/a from claiming /mnt/ab, while /mnt/a/x does lie under it.
    bool under = folder == dir || dir == "/" ||
                 (folder.compare(0, dir.size(), dir) == 0 && folder.size() > dir.size() &&
                  folder[dir.size()] == '/');
    // The longest mount folder wins: for /home/u, the root scores 2 and /home scores 6. Of equal
    // ones the first stays.
    if (under && dir.size() + 1 > best) {
      best = dir.size() + 1;
      *type = m->mnt_type;
      *source = m->mnt_fsname;
    }
  }
  endmntent(f);
}

// The 32-bit FNV-1a hash. Passing an earlier result as h goes on from it, so Fnv(b, Fnv(a)) equals
// the hash of a followed by b.
uint32_t Fnv(const std::string& s, uint32_t h = 2166136261u) {
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

}  // namespace

// Fills the computed facts of a drive once: file-system name and serial.
void Complete(WinDrive& d) {
  // Values already set are kept, so a caller of WinMapDrive can choose its own name or serial and
  // have just the missing one filled.
  if (!d.fsName.empty() && d.serial) return;
  std::string type, source;
  FsFacts(d.folder, &type, &source);
  // A type that could not be found also counts as NTFS. GetVolumeInformationW picks its flags by
  // this name.
  if (d.fsName.empty()) d.fsName = type == "vfat" ? u"FAT32" : type == "msdos" ? u"FAT" : u"NTFS";
  if (!d.serial) {
    struct statvfs v;
    std::string id = source;
    if (statvfs(d.folder.c_str(), &v) == 0) id += "/" + std::to_string(v.f_fsid);
    // The folder goes into the hash too, so two folders of one file system normally get different
    // serials.
    d.serial = Fnv(d.folder, Fnv(id));
    // Zero means not filled yet, so a hash that comes out as zero is moved to 1.
    if (!d.serial) d.serial = 1;
  }
}

// The caller holds s.mu. The set holds folded roots, so the root is folded before the lookup.
bool NoMediaLocked(const FsState& s, const std::u16string& root) {
  return s.noMedia.count(FoldRoot(root)) != 0;
}

// Gives D for d: and zero for a share or anything else, so callers can use the result as a
// condition.
char16_t LetterOf(const std::u16string& root) {
  std::u16string r = FoldRoot(root);
  return r.size() == 2 && r[1] == u':' && r[0] >= u'A' && r[0] <= u'Z' ? r[0] : 0;
}

std::string StateFolder() {
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  return s.stateFolder;
}

std::string CurrentStateFolder() { return StateFolder(); }

}  // namespace winimpl

using namespace winimpl;

// ---- Drive table ----------------------------------------------------------------

void WinDrivesClear() {
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  s.drives.clear();
  s.noMedia.clear();
  // Marks the empty table as the real one; otherwise the next call would fill it again from the
  // saved file or the mounts. The saved file itself is not touched.
  s.loaded = true;
}

void WinDrivesReload() {
  FlushLedgers(true);
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  s.drives.clear();
  s.noMedia.clear();
  // LoadDrivesLocked returns at once while this flag is set.
  s.loaded = false;
  LoadDrivesLocked(s);
}

// Acts on an empty table only, for instance after WinDrivesClear. A saved table, where there is
// one, still comes before the mounts.
void WinDrivesFromMounts() {
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.drives.empty()) return;
  s.loaded = false;
  LoadDrivesLocked(s);
}

BOOL WinMapDrive(const WinDrive& drive) {
  // The test against 128 comes before isalpha, whose argument must fit an unsigned char.
  bool letter = drive.root.size() == 2 && drive.root[1] == u':' && drive.root[0] < 128 &&
                isalpha(drive.root[0]);
  // The search for the second separator starts after the two leading backslashes, so \\srv\data
  // passes and \\srv does not.
  bool share = drive.root.size() > 3 && drive.root.rfind(u"\\\\", 0) == 0 &&
               drive.root.find(u'\\', 2) != std::u16string::npos;
  struct stat st;
  if ((!letter && !share) || stat(drive.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Err<BOOL>(kErrInvalidParameter, 0);
  FsState& s = Fs();
  std::unique_lock<std::mutex> g(s.mu);
  // Loaded before the change: the save below writes the whole table and would otherwise replace
  // the stored drives with this one alone.
  LoadDrivesLocked(s);
  std::u16string key = FoldRoot(drive.root);
  auto it = std::find_if(s.drives.begin(), s.drives.end(),
                         [&](const WinDrive& d) { return FoldRoot(d.root) == key; });
  WinDrive d = drive;
  Complete(d);
  if (it == s.drives.end()) {
    // A new root starts with media, while replacing an existing drive leaves its no-media mark as
    // it was.
    s.drives.push_back(d);
    s.noMedia.erase(key);
  } else {
    *it = d;
  }
  SaveDrivesLocked(s);
  // Released before the notice goes out, so that work it sets off can take s.mu; a std::mutex
  // cannot be locked twice by one thread.
  g.unlock();
  if (char16_t letter = LetterOf(key)) PostVolumeChange(letter, true);
  return 1;
}

BOOL WinUnmapDrive(const char16_t* root) {
  FsState& s = Fs();
  std::unique_lock<std::mutex> g(s.mu);
  // A null root becomes empty text, which equals no root in the table, so the call fails with
  // kErrInvalidDrive.
  std::u16string key = FoldRoot(root ? root : u"");
  auto it = std::find_if(s.drives.begin(), s.drives.end(),
                         [&](const WinDrive& d) { return FoldRoot(d.root) == key; });
  if (it == s.drives.end()) return Err<BOOL>(kErrInvalidDrive, 0);
  s.drives.erase(it);
  // Dropped with the drive, so that a later one under the same root does not start without media.
  s.noMedia.erase(key);
  SaveDrivesLocked(s);
  g.unlock();
  if (char16_t letter = LetterOf(key)) PostVolumeChange(letter, false);
  return 1;
}

// The drive keeps its row; the missing media is a mark beside the table. That mark is not saved,
// so a reload forgets it.
BOOL WinSetMedia(const char16_t* root, BOOL present) {
  FsState& s = Fs();
  std::u16string key = FoldRoot(root ? root : u"");
  {
    std::lock_guard<std::mutex> g(s.mu);
    LoadDrivesLocked(s);
    auto it = std::find_if(s.drives.begin(), s.drives.end(),
                           [&](const WinDrive& d) { return FoldRoot(d.root) == key; });
    if (it == s.drives.end()) return Err<BOOL>(kErrInvalidDrive, 0);
    if (present) s.noMedia.erase(key);
    else s.noMedia.insert(key);
  }
  if (char16_t letter = LetterOf(key)) PostVolumeChange(letter, present != 0);
  return 1;
}

// Returns a copy, which the caller can walk without the lock while the table changes.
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
    // A table not loaded yet is left unsaved, since writing it would empty the one waiting in the
    // new folder.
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

// Planned by call name, such as GetDiskFreeSpaceExW. A second plan for the same name replaces the
// first, and a count of zero or less cancels it.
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
    // Takes the whole list and leaves it empty, so the file work runs without the lock and a
    // second reboot does not repeat it.
    moves.swap(s.rebootMoves);
  }
  for (auto& [from, to, replace] : moves) {
    struct stat st;
    // An empty target means delete. lstat does not follow links, so a link to a folder is unlinked
    // itself; rmdir removes a folder only when it is empty.
    if (to.empty()) {
      if (lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) rmdir(from.c_str());
      else unlink(from.c_str());
    } else if (!replace || lstat(to.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      // Without MOVEFILE_REPLACE_EXISTING an entry at to stays; a folder always does.
      RenameEntry(AT_FDCWD, from, AT_FDCWD, to, !replace);
    }
  }
  winimpl::ApplyWininit();
  winimpl::ApplyRegistryReplacements();
}

// ---- Volumes ----------------------------------------------------------------

namespace {
// The drive of root; false with *error ERROR_PATH_NOT_FOUND, or 5 for a share
// refusing access.
bool DriveOf(const char16_t* root, WinDrive* d, DWORD* error = nullptr) {
  Resolved r;
  DWORD err = ERROR_PATH_NOT_FOUND;
  if (!root || !Resolve(root, &r, &err)) {
    if (error) *error = err == ERROR_ACCESS_DENIED ? err : DWORD(ERROR_PATH_NOT_FOUND);
    return false;
  }
  *d = r.drive;
  return true;
}

// False (ERROR_NOT_READY) for a letter without media.
bool HasMedia(const WinDrive& d) {
  FsState& s = Fs();
  // Takes s.mu itself, so the caller must not hold it.
  std::lock_guard<std::mutex> g(s.mu);
  if (!NoMediaLocked(s, d.root)) return true;
  SetLastError(ERROR_NOT_READY);
  return false;
}
}  // namespace

UINT GetDriveTypeW(const char16_t* root) {
  WinDrive d;
  Resolved r;
  DWORD err = 0;
  // A share refusing access still tells its type.
  if (root && !Resolve(root, &r, &err) && err == ERROR_ACCESS_DENIED && r.drive.refusesAccess) d = r.drive;
  else if (!DriveOf(root, &d)) return DRIVE_NO_ROOT_DIR;
  struct stat st;
  // A drive whose folder has gone reports no root, though its row stays in the table.
  if (stat(d.folder.c_str(), &st) != 0) return DRIVE_NO_ROOT_DIR;
  return d.type;
}

BOOL GetVolumeInformationW(const char16_t* root, char16_t* label, DWORD labelSize, DWORD* serial,
                           DWORD* maxNameLength, DWORD* flags, char16_t* fsName, DWORD fsNameSize) {
  if (Injected("GetVolumeInformationW")) return 0;
  WinDrive d;
  DWORD err;
  if (!DriveOf(root, &d, &err)) return Err<BOOL>(err, 0);
  if (!HasMedia(d)) return 0;
  // A null buffer asks for nothing and counts as success. The size includes the final zero: NTFS
  // needs 5 units.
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
  DWORD err;
  if (!DriveOf(path, &d, &err)) return Err<BOOL>(err, 0);
  if (!HasMedia(d)) return 0;
  struct statvfs v;
  if (statvfs(d.folder.c_str(), &v) != 0) return Err<BOOL>(MapErrno(errno), 0);
  // A nonzero totalBytes means the drive carries its own figures, and both then come from the
  // table. Otherwise blocks times fragment size counts: 1000 blocks of 4096 give 4096000 bytes.
  uint64_t t = d.totalBytes ? d.totalBytes : uint64_t(v.f_blocks) * v.f_frsize;
  uint64_t f = d.totalBytes ? d.freeBytes : uint64_t(v.f_bavail) * v.f_frsize;
  if (freeToCaller) *freeToCaller = f;
  if (total) *total = t;
  // f_bfree includes blocks reserved for the superuser and f_bavail does not, so this figure can
  // be larger than the caller's share.
  if (totalFree) *totalFree = d.totalBytes ? d.freeBytes : uint64_t(v.f_bfree) * v.f_frsize;
  return 1;
}

BOOL GetDiskFreeSpaceW(const char16_t* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                       DWORD* freeClusters, DWORD* totalClusters) {
  if (Injected("GetDiskFreeSpaceW")) return 0;
  uint64_t f = 0, t = 0;
  if (!GetDiskFreeSpaceExW(root, &f, &t, nullptr)) return 0;
  // Must equal the 8 sectors of 512 bytes reported below, as callers multiply the figures back
  // into bytes.
  const uint64_t cluster = 4096;
  if (sectorsPerCluster) *sectorsPerCluster = 8;
  if (bytesPerSector) *bytesPerSector = 512;
  // Capped, not wrapped: 20 TiB would be 5368709120 clusters, more than a DWORD holds.
  if (freeClusters) *freeClusters = DWORD(std::min<uint64_t>(f / cluster, 0xFFFFFFFFu));
  if (totalClusters) *totalClusters = DWORD(std::min<uint64_t>(t / cluster, 0xFFFFFFFFu));
  return 1;
}

DWORD GetLogicalDrives() {
  // Whoever asks for the letters hears of mounts from now on.
  StartMountWatch();
  FsState& s = Fs();
  std::lock_guard<std::mutex> g(s.mu);
  LoadDrivesLocked(s);
  DWORD mask = 0;
  for (const WinDrive& d : s.drives) {
    std::u16string r = FoldRoot(d.root);
    // Bit 0 stands for A, so C: and E: together give 0x14. Shares have no bit.
    if (r.size() == 2 && r[1] == u':' && r[0] >= u'A' && r[0] <= u'Z') mask |= 1u << (r[0] - u'A');
  }
  return mask;
}

DWORD QueryDosDeviceW(const char16_t* device, char16_t* target, DWORD size) {
  WinDrive d;
  std::u16string dev = device ? device : u"";
  if (dev.size() != 2 || !DriveOf(device, &d)) return Err(ERROR_FILE_NOT_FOUND, 0u);
  std::string type, source;
  FsFacts(d.folder, &type, &source);
  const bool mountPoint = IsMountPoint(d.folder);
  // A mount point is named as a device after its file-system type, any other folder as a
  // substituted path.
  std::u16string t = mountPoint ? u"\\Device\\" + Ascii(type) : u"\\??\\" + WinNameToWide(d.folder);
  // The result is a list of strings, closed by a second zero, and the returned count includes both
  // zeros: \Device\ext4 has 12 units and needs 14.
  if (t.size() + 2 > size) return Err(ERROR_INSUFFICIENT_BUFFER, 0u);
  std::copy(t.begin(), t.end(), target);
  target[t.size()] = 0;
  target[t.size() + 1] = 0;
  return DWORD(t.size() + 2);
}
