// The simulated Mac client's volumes (PROTOCOL.md, MACFOLDER.md).
#include "macclient/macvolume.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "hostio/endian.h"
#include "macclient/macfolder.h"

using hostio::GetBE32;
using hostio::PutBE32;

namespace {

constexpr size_t kStateSize = 8;  // volumes/<key>/volume: creation date, number

// Offsets within HfsDiskInfo.
enum : size_t {
  kCreated = 0, kModified = 4, kBackup = 8, kFree = 12, kUsed = 16, kNumber = 20, kLocked = 24,
  kStartup = 27, kDesktop = 38, kLoginType = 56, kGlyph = 43, kTop = 52, kTopName = 60, kVolCreated = 128,
  kVolName = 132, kSystem = 160, kFsKind = 172,
};
constexpr uint8_t kDefaultGlyph = 2;
constexpr uint32_t kDefaultFsKind = 1;

// The identity a volume shows to the server, which may differ from the one in MacVolume once a
// rename or a test override is laid over it.
struct Told {
  uint32_t number, created;
  std::string name;
};
// Three layers, the later winning: what MacPrepareVolumes found, then the name kept by a rename,
// then the --info override. Nothing is cached, so a rename shows at the next call.
Told TellOf(const MacConfig& conf, const MacVolume& v) {
  Told t{v.number, v.created, v.macName};
  // A name given by a rename is kept in the volume's state folder.
  std::string kept;
  // The state path stays empty until MacPrepareVolumes has reached the volume; a kept name that is
  // empty or over 27 bytes is ignored.
  if (!v.state.empty() && MacReadFile(v.state + "/name", &kept) && !kept.empty() && kept.size() <= 27) t.name = kept;
  const auto it = conf.test.disk.find(v.name);
  if (it == conf.test.disk.end()) return t;
  if (it->second.hasNumber) t.number = it->second.number;
  if (it->second.hasCreated) t.created = it->second.created;
  if (it->second.hasName) t.name = it->second.name;
  return t;
}

int64_t Now(const MacConfig& conf) { return conf.wallClock ? conf.wallClock() : int64_t(time(nullptr)); }

// Names a folder by inode and inode generation rather than by path, so a renamed folder keeps its
// state and two paths to one folder give one key. The generation tells a reused inode number from
// the old one; it stays 0 where the filesystem reports none. Inode 4660 with generation 7 gives
// "1234-7".
std::string StateKey(const struct stat& st, const std::string& folder) {
  uint32_t generation = 0;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    int g = 0;
    if (ioctl(fd, FS_IOC_GETVERSION, &g) == 0) generation = uint32_t(g);
    close(fd);
  }
  char key[40];
  std::snprintf(key, sizeof key, "%llx-%x", static_cast<unsigned long long>(st.st_ino), generation);
  return key;
}

bool ParseState(const std::string& bytes, uint32_t* created, uint32_t* number) {
  if (bytes.size() != kStateSize) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  *created = GetBE32(p);
  *number = GetBE32(p + 4);
  // Number 0 is refused because MacVolumeOf takes reference 0 as no volume.
  return *number != 0;
}

// room counts the closing zero, so a longer name is cut to room - 1 bytes: 27 in a 28-byte field.
void PutName(uint8_t* field, size_t room, const std::string& name) {
  const size_t n = std::min(name.size(), room - 1);
  std::memcpy(field, name.data(), n);
  field[n] = 0;
}

bool ParseU64(const std::string& s, uint64_t* out) {
  // Digits only, since strtoull would also take blanks and a sign and turn "-1" into a huge value.
  // The largest 64-bit value has 20 digits; a greater 20-digit one is caught by errno.
  if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  *out = std::strtoull(s.c_str(), nullptr, 10);
  return errno == 0;
}

}  // namespace

// Gives each present folder a lasting identity: the one saved under its key, or a new one saved
// before the volume becomes ready. A missing folder only leaves its volume offline; a folder given
// twice or a failed save ends the loop with an errno value and *why.
int MacPrepareVolumes(MacConfig* conf, MacLogFn log, std::string* why) {
  const std::string base = conf->state + "/volumes";
  if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return *why = base + ": " + std::strerror(errno), errno;
  const int fd = open((base + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return *why = base + "/lock: " + std::strerror(errno), errno;
  // The lock is held until fd is closed at the end, so that two processes on one state folder
  // don't pick the same number between the scan and the save.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  // The numbers and creation dates given before, to keep new ones unique.
  std::set<uint32_t> numbers, dates;
  if (DIR* d = opendir(base.c_str())) {
    while (const dirent* e = readdir(d)) {
      std::string bytes;
      uint32_t created = 0, number = 0;
      // Also reads the state of volumes not configured now, so their numbers aren't given to
      // another. The lock file has no "volume" beneath it and drops out here.
      if (e->d_name[0] != '.' && MacReadFile(base + "/" + e->d_name + "/volume", &bytes) &&
          ParseState(bytes, &created, &number)) {
        numbers.insert(number);
        dates.insert(created);
      }
    }
    closedir(d);
  }
  int result = 0;
  std::set<std::string> keys;
  for (MacVolume& v : conf->volumes) {
    v.ready = false;
    struct stat st;
    if (stat(v.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      if (log) log("volume \"" + v.name + "\": the folder " + v.folder + " is not there; the volume is offline");
      continue;
    }
    const std::string key = StateKey(st, v.folder);
    // Two volumes on one folder would share a state folder and a number, and MacVolumeOf could
    // only ever find the first.
    if (!keys.insert(key).second) {
      *why = "the folder " + v.folder + " is given for two volumes";
      result = EINVAL;
      break;
    }
    v.state = base + "/" + key;
    std::string bytes;
    if (!MacReadFile(v.state + "/volume", &bytes) || !ParseState(bytes, &v.created, &v.number)) {
      // Volumes first seen in the same second get dates one apart, T and T + 1. MacFindVolume
      // needs this to know a renamed volume by its date alone.
      v.created = MacSecondsOfUnix(Now(*conf), log);
      while (dates.count(v.created)) ++v.created;
      v.number = 1;
      while (numbers.count(v.number)) ++v.number;
      uint8_t b[kStateSize];
      PutBE32(b, v.created);
      PutBE32(b + 4, v.number);
      int e = mkdir(v.state.c_str(), 0700) != 0 && errno != EEXIST ? errno : 0;
      if (e == 0) e = MacSaveFile(v.state + "/volume", std::string(reinterpret_cast<char*>(b), sizeof b));
      if (e) {
        *why = v.state + "/volume: " + std::strerror(e);
        result = e;
        break;
      }
      // The next volumes in this loop must see these values as taken too.
      numbers.insert(v.number);
      dates.insert(v.created);
    }
    v.ready = true;
  }
  close(fd);
  return result;
}

// Compares the volume's own number, not one told by --info.
const MacVolume* MacVolumeOf(const MacConfig& conf, uint32_t reference) {
  if (reference == 0) return nullptr;
  for (const MacVolume& v : conf.volumes)
    if (v.ready && v.number == reference) return &v;
  return nullptr;
}

std::string MacVolumeName(const MacConfig& conf, const MacVolume& v) { return TellOf(conf, v).name; }

std::string MacRootName(const MacConfig& conf, const MacVolume& v) {
  const auto it = conf.test.rootName.find(v.name);
  return it == conf.test.rootName.end() ? TellOf(conf, v).name : it->second;
}

// Sizes up to 2^31 - 1 are given in bytes; larger ones as a negative count of 512-byte blocks,
// rounded up and capped. 2147483648 bytes are 4194304 blocks, so the result is -4194304, or
// 0xFFC00000.
uint32_t MacLongBlocks(uint64_t bytes) {
  if (bytes <= uint64_t(INT32_MAX)) return uint32_t(bytes);
  const uint64_t blocks = std::min<uint64_t>(bytes / 512 + (bytes % 512 != 0), uint64_t(INT32_MAX));
  return uint32_t(-int64_t(blocks));
}

int32_t MacDiskInfo(const MacConfig& conf, const MacVolume& v, int64_t now, MacLogFn log, std::string* info) {
  // Zeroed first, so fields not set below read as 0 and an offline volume still yields a record of
  // full size.
  info->assign(kMacDiskInfoSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(info->data());
  struct stat st;
  struct statvfs fs;
  if (!v.ready || stat(v.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || statvfs(v.folder.c_str(), &fs) != 0) {
    if (log) log("volume \"" + v.name + "\": the folder " + v.folder + " is not there");
    return kMacNoVolume;
  }
  const Told told = TellOf(conf, v);
  const auto it = conf.test.disk.find(v.name);
  const MacDiskOverride none;
  const MacDiskOverride& o = it == conf.test.disk.end() ? none : it->second;
  const uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  // Free counts blocks open to ordinary users, while used is taken from all free blocks, so the
  // two may add up to less than the volume when some are reserved.
  const uint64_t freeBytes = o.hasFree ? o.freeBytes : uint64_t(fs.f_bavail) * unit;
  const uint64_t usedBytes = o.hasUsed ? o.usedBytes : (uint64_t(fs.f_blocks) - uint64_t(fs.f_bfree)) * unit;
  const bool locked = v.locked || (fs.f_flag & ST_RDONLY) != 0 || access(v.folder.c_str(), W_OK) != 0;

  // The root's own dates, when it has them, stand for the top folder's.
  MacDates dates;
  std::string bytes(64, '\0');
  const ssize_t n = getxattr(v.folder.c_str(), kMacXattrDates, bytes.data(), bytes.size());
  // n is -1 when the attribute is missing or longer than the buffer; it must be tested before it
  // becomes a length.
  const bool dated = n >= 0 && MacDatesParse(bytes.substr(0, size_t(n)), &dates);
  // An --info date wins over the root's own, which wins over the volume's. kVolCreated below
  // always gets the told date, the one MacFindVolume matches.
  PutBE32(p + kCreated, dated && !o.hasCreated ? dates.created : told.created);
  PutBE32(p + kModified, o.hasModified ? o.modified : MacSecondsOfUnix(now, log));
  PutBE32(p + kBackup, dated ? dates.backup : 0);
  PutBE32(p + kFree, MacLongBlocks(freeBytes));
  PutBE32(p + kUsed, MacLongBlocks(usedBytes));
  PutBE32(p + kNumber, told.number);
  p[kLocked] = locked ? 1 : 0;
  p[kStartup] = v.startup ? 1 : 0;
  p[kDesktop] = 1;
  p[kLoginType + 1] = v.shared ? 1 : 0;  // a u16: a volume shared with logins
  p[kGlyph] = o.glyph >= 0 ? uint8_t(o.glyph) : kDefaultGlyph;
  PutBE32(p + kTop, kMacRootId);
  PutName(p + kTopName, 32, MacRootName(conf, v));
  PutBE32(p + kVolCreated, told.created);
  PutName(p + kVolName, 28, told.name);
  PutBE32(p + kFsKind, o.fsKind >= 0 ? uint32_t(o.fsKind) : kDefaultFsKind);
  PutBE32(p + kSystem, o.system);
  return 0;
}

// Hashes the record with the modification date read as zeros; that date normally follows the clock
// and would change the stamp at every call. Changes in free or used space do alter it.
uint32_t MacDiskStamp(const std::string& info) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < info.size(); ++i) {
    const bool date = i >= kModified && i < kModified + 4;
    h = (h ^ (date ? 0u : uint8_t(info[i]))) * 16777619u;
  }
  return h;
}

std::string MacVolItem(uint32_t reference, uint32_t stamp) {
  uint8_t b[kMacVolItemSize] = {};
  PutBE32(b + 4, reference);
  PutBE32(b + 8, stamp);
  return std::string(reinterpret_cast<char*>(b), sizeof b);
}

// Date and name together match at once, ignoring case. Failing that, the date alone is enough if
// exactly one ready volume has it, which finds a volume renamed since; with two such volumes the
// answer is null.
const MacVolume* MacFindVolume(const MacConfig& conf, const std::string& spec) {
  if (spec.size() != kMacDiskFindSize) return nullptr;
  const auto* p = reinterpret_cast<const uint8_t*>(spec.data());
  const uint32_t created = GetBE32(p + 4);
  const std::string name(reinterpret_cast<const char*>(p + 9), std::min<size_t>(p[8], 27));
  const MacVolume* byDate = nullptr;
  int dated = 0;
  for (const MacVolume& v : conf.volumes) {
    if (!v.ready) continue;
    const Told t = TellOf(conf, v);
    if (t.created != created) continue;
    if (MacFoldCase(t.name) == MacFoldCase(name)) return &v;
    byDate = &v;
    ++dated;
  }
  return dated == 1 ? byDate : nullptr;
}

bool MacParseInfo(const std::string& text, MacTestOptions* test) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  // Starts from what an earlier --info gave the same volume, so options add up. The copy is stored
  // only after every item parsed.
  MacDiskOverride o = test->disk[text.substr(0, colon)];
  std::string rest = text.substr(colon + 1);
  // The bound is inclusive so that an empty last item is seen and refused: "free=1," fails, as
  // does nothing after the colon.
  for (size_t at = 0; at <= rest.size();) {
    const size_t comma = std::min(rest.find(',', at), rest.size());
    const std::string item = rest.substr(at, comma - at);
    at = comma + 1;
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    const std::string field = item.substr(0, eq), value = item.substr(eq + 1);
    uint64_t n = 0;
    if (field == "name") {
      if (!MacRomanOfUtf8(value, &o.name) || o.name.empty() || o.name.size() > 27 || value.find(':') != std::string::npos)
        return false;
      o.hasName = true;
      continue;
    }
    if (!ParseU64(value, &n)) return false;
    if (field == "number" && n > 0 && n <= UINT32_MAX) o.hasNumber = true, o.number = uint32_t(n);
    else if (field == "created" && n <= UINT32_MAX) o.hasCreated = true, o.created = uint32_t(n);
    else if (field == "modified" && n <= UINT32_MAX) o.hasModified = true, o.modified = uint32_t(n);
    else if (field == "free") o.hasFree = true, o.freeBytes = n;
    else if (field == "used") o.hasUsed = true, o.usedBytes = n;
    else if (field == "glyph" && n <= 255) o.glyph = int(n);
    else if (field == "fs" && n <= 255) o.fsKind = int(n);
    else if (field == "system" && n <= UINT32_MAX) o.system = uint32_t(n);
    else return false;
  }
  test->disk[text.substr(0, colon)] = o;
  return true;
}
