// The folder layer of the simulated Mac client (MACFOLDER.md).
#include "macclient/macfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_set>

#include "hfsdisk/macwire.h"
#include "hostio/endian.h"

using hostio::GetBE16;
using hostio::GetBE32;
using hostio::PutBE32;

namespace {

// Mac Roman bytes 0x80 to 0xFF as Unicode; the bytes below are ASCII.
constexpr char16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

// The Mac Roman byte of a code point, or -1.
int MacByteOf(uint32_t u) {
  // ASCII maps to itself and the rest is searched in the table: 0x00E9 stands at index 14, so its
  // byte is 0x8E.
  if (u < 0x80) return int(u);
  for (int i = 0; i < 128; ++i)
    if (kMacRomanHigh[i] == u) return 0x80 + i;
  return -1;
}
uint32_t UnicodeOf(uint8_t b) { return b < 0x80 ? b : kMacRomanHigh[b - 0x80]; }

// The next code point of UTF-8 text at *at, or -1 for a malformed sequence
// (one byte is passed over).
int64_t NextUtf8(const std::string& s, size_t* at) {
  const auto b = [&](size_t i) { return uint8_t(s[i]); };
  const uint8_t c = b(*at);
  // The lead byte tells how many bytes follow it; -1 stands for a stray continuation byte or a
  // lead that UTF-8 does not have.
  int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
  // The last byte of the sequence must lie within the text. The added 1 lets a single byte at the
  // end pass, while a lone 0xC3 at the end is malformed. The caller must pass *at below the size.
  if (extra < 0 || *at + size_t(extra) >= s.size() + (extra == 0 ? 1 : 0)) {
    ++*at;
    return -1;
  }
  // The mask keeps the lead byte's payload: 0x1F, 0x0F and 0x07 for one, two and three bytes to
  // follow.
  uint32_t u = extra == 0 ? c : c & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    // Just the lead byte is passed over, so the byte that broke the sequence is read again as a
    // start of its own.
    if ((b(*at + size_t(i)) & 0xC0) != 0x80) {
      ++*at;
      return -1;
    }
    u = u << 6 | (b(*at + size_t(i)) & 0x3F);
  }
  // The least code point each length may carry, which refuses overlong forms: 0xC0 0x80 decodes to
  // 0, below 0x80.
  static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  *at += size_t(extra) + 1;
  // The whole sequence has been passed over by now, so an overlong form, a surrogate or a value
  // beyond Unicode yields a single -1.
  if (u < kLeast[extra] || u > 0x10FFFF || (u >= 0xD800 && u < 0xE000)) return -1;
  return u;
}

// Three bytes are enough, since the values in kMacRomanHigh lie below 0x10000. 0x2022 becomes 0xE2
// 0x80 0xA2.
void PutUtf8(uint32_t u, std::string* out) {
  if (u < 0x80) {
    *out += char(u);
  } else if (u < 0x800) {
    *out += char(0xC0 | (u >> 6));
    *out += char(0x80 | (u & 0x3F));
  } else {
    *out += char(0xE0 | (u >> 12));
    *out += char(0x80 | ((u >> 6) & 0x3F));
    *out += char(0x80 | (u & 0x3F));
  }
}

// A colon separates folders on the Mac and cannot stand in a name there, while a slash can. A
// Linux name holds no slash, so the exchange makes no two names equal.
std::string Colons(std::string name) {
  std::replace(name.begin(), name.end(), ':', '/');
  return name;
}

std::string Hex(uint32_t v) {
  char t[12];
  std::snprintf(t, sizeof t, "%X", v);
  return t;
}

// The parent part of a path relative to the served folder: "a/b/c" gives "a/b" and "a" gives "",
// which stands for the served folder itself.
std::string Dirname(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}
std::string Basename(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}
std::string Join(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// An attribute's value of at most max bytes, read through a descriptor: true
// with *out.
bool GetXattr(int fd, const char* name, size_t max, std::string* out) {
  // A value longer than max makes fgetxattr fail, so it reads as absent and is not cut short.
  out->assign(max, '\0');
  const ssize_t n = fgetxattr(fd, name, out->data(), max);
  if (n < 0) return false;
  out->resize(size_t(n));
  return true;
}

constexpr uint32_t kTableMagic = 0x4B4D6369;  // 'KMci'
constexpr uint32_t kTableVersion = 1;
constexpr size_t kTableHeader = 16;
// Inode 8, generation 4, id 4, parent 4 and name length 2 make 22 bytes; the name follows them.
constexpr size_t kEntryFixed = 22;
// Bounds the climb through parent ids, so that a table whose parents form a ring cannot hold it
// forever.
constexpr int kMaxDepth = 512;

void PutBE64(uint8_t* p, uint64_t v) {
  PutBE32(p, uint32_t(v >> 32));
  PutBE32(p + 4, uint32_t(v));
}
void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

}  // namespace

// Turns Unix time into Mac seconds of local time, using the zone offset in force at that date. If
// the date cannot be broken down the offset is 0, and results outside 32 bits are held at the
// nearest end.
uint32_t MacSecondsOfUnix(int64_t unixSeconds, MacLogFn log) {
  const time_t t = time_t(unixSeconds);
  tm local{};
  const long offset = localtime_r(&t, &local) ? local.tm_gmtoff : 0;
  const int64_t mac = unixSeconds + offset + kMacEpochOffset;
  if (mac >= 0 && mac <= int64_t(UINT32_MAX)) return uint32_t(mac);
  const uint32_t end = mac < 0 ? 0 : UINT32_MAX;
  if (log)
    log("a date of " + std::to_string(unixSeconds) + " Unix seconds is outside Mac dates: " + std::to_string(end) +
        " given");
  return end;
}

// Writes one byte for each code point, with '_' for what Mac Roman lacks, for malformed input and
// for a NUL. *out is filled even when the result is false, and MacLongForm relies on that.
bool MacRomanOfUtf8(const std::string& utf8, std::string* out) {
  out->clear();
  bool ok = true;
  for (size_t at = 0; at < utf8.size();) {
    const int64_t u = NextUtf8(utf8, &at);
    const int b = u < 0 ? -1 : MacByteOf(uint32_t(u));
    if (b <= 0) ok = false;
    *out += b <= 0 ? '_' : char(b);
  }
  return ok;
}

std::string Utf8OfMacRoman(const std::string& mac) {
  std::string out;
  for (const char c : mac) PutUtf8(UnicodeOf(uint8_t(c)), &out);
  return out;
}

// Raises letters by way of Unicode, since Mac Roman's accented letters have no fixed distance
// between cases: 0x8E is U+00E9, becomes U+00C9 and so 0x83. U+00F7, the division sign, lies among
// the letters and is left out. The length does not change.
std::string MacFoldCase(const std::string& mac) {
  std::string out = mac;
  for (char& c : out) {
    uint32_t u = UnicodeOf(uint8_t(c));
    if (u >= 'a' && u <= 'z') u -= 0x20;
    else if (u >= 0xE0 && u <= 0xFE && u != 0xF7) u -= 0x20;
    else if (u == 0x153) u = 0x152;
    else if (u == 0xFF) u = 0x178;
    const int b = MacByteOf(u);
    if (b > 0) c = char(b);
  }
  return out;
}

bool MacNameOf(const std::string& linuxName, std::string* mac) {
  const bool ok = MacRomanOfUtf8(Colons(linuxName), mac);
  return ok && !mac->empty() && mac->size() <= kMacNameMax;
}

// Builds "<start>#<id in hex><extension>". The id tells apart names that are cut to the same
// start, and the extension is kept so that it still shows. With id 0x2F and ".txt" the start gets
// kMacNameMax - 7 bytes.
std::string MacLongForm(const std::string& linuxName, uint32_t id) {
  const std::string mark = "#" + Hex(id);
  std::string start = linuxName, ext;
  const size_t dot = linuxName.rfind('.');
  // A dot in first place opens a hidden name, not an extension: ".profile" is all start.
  if (dot != std::string::npos && dot > 0) {
    std::string macExt;
    if (MacRomanOfUtf8(Colons(linuxName.substr(dot)), &macExt) && macExt.size() <= 6) {
      ext = macExt;
      start = linuxName.substr(0, dot);
    }
  }
  std::string macStart;
  MacRomanOfUtf8(Colons(start), &macStart);
  // The mark takes at most 9 bytes and the extension at most 6, so the subtraction cannot wrap as
  // long as kMacNameMax is 15 or more.
  macStart.resize(std::min(macStart.size(), kMacNameMax - mark.size() - ext.size()));
  return macStart + mark + ext;
}

std::string MacDatesBytes(const MacDates& d) {
  uint8_t b[kMacDatesSize];
  PutBE32(b, d.created);
  PutBE32(b + 4, d.backup);
  PutBE32(b + 8, d.flags);
  return std::string(reinterpret_cast<char*>(b), sizeof b);
}

// Any other size is refused before *d is touched, so the caller's defaults stay.
bool MacDatesParse(const std::string& bytes, MacDates* d) {
  if (bytes.size() != kMacDatesSize) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  d->created = GetBE32(p);
  d->backup = GetBE32(p + 4);
  d->flags = GetBE32(p + 8);
  return true;
}

// Writes the table that MacIdTableParse reads: a header of magic, version, next id and entry
// count, then the entries, with numbers big-endian. A change of layout needs a change in both.
std::string MacIdTableBytes(uint32_t next, const std::vector<MacIdEntry>& entries) {
  std::string out(kTableHeader, '\0');
  auto* h = reinterpret_cast<uint8_t*>(out.data());
  PutBE32(h, kTableMagic);
  PutBE32(h + 4, kTableVersion);
  PutBE32(h + 8, next);
  PutBE32(h + 12, uint32_t(entries.size()));
  for (const MacIdEntry& e : entries) {
    uint8_t f[kEntryFixed];
    PutBE64(f, e.inode);
    PutBE32(f + 8, e.generation);
    PutBE32(f + 12, e.id);
    PutBE32(f + 16, e.parent);
    PutBE16(f + 20, uint16_t(e.name.size()));
    out.append(reinterpret_cast<char*>(f), sizeof f);
    out += e.name;
  }
  return out;
}

// Reads the table strictly: one bad entry refuses it whole. On false, *next and *entries may be
// half filled and must not be used.
bool MacIdTableParse(const std::string& bytes, uint32_t* next, std::vector<MacIdEntry>* entries) {
  entries->clear();
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (bytes.size() < kTableHeader || GetBE32(p) != kTableMagic || GetBE32(p + 4) != kTableVersion) return false;
  *next = GetBE32(p + 8);
  const uint32_t count = GetBE32(p + 12);
  size_t at = kTableHeader;
  for (uint32_t i = 0; i < count; ++i) {
    // at stays within the size after each check, so the subtraction cannot wrap.
    if (bytes.size() - at < kEntryFixed) return false;
    MacIdEntry e;
    e.inode = uint64_t(GetBE32(p + at)) << 32 | GetBE32(p + at + 4);
    e.generation = GetBE32(p + at + 8);
    e.id = GetBE32(p + at + 12);
    e.parent = GetBE32(p + at + 16);
    const size_t n = GetBE16(p + at + 20);
    at += kEntryFixed;
    if (bytes.size() - at < n || n == 0 || n > 255) return false;
    // An id at or above next would later be given out a second time, and a parent there could name
    // nothing.
    if (e.id < kMacFirstId || e.id >= *next || e.parent < kMacRootId || e.parent >= *next) return false;
    e.name = bytes.substr(at, n);
    at += n;
    entries->push_back(std::move(e));
  }
  // Bytes left after the last counted entry mean that the count and the contents disagree.
  return at == bytes.size() && *next >= kMacFirstId;
}

// Accepts what can be one component of a path, so that a name from the table or a listing cannot
// lead openat to another folder.
bool MacNameSafe(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Goes down one component at a time, each opened without following a link, so a link put on the
// way stops it. Returns a descriptor that the caller closes, or a negative errno. The root itself
// may be a link.
int MacOpenFolder(const std::string& root, const std::string& rel) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  // For "a/b", at goes 0, 2, 4 and the loop ends past the size 3. The end is included so that "a/"
  // yields an empty last name and is refused.
  for (size_t at = 0; !rel.empty() && at <= rel.size();) {
    const size_t slash = std::min(rel.find('/', at), rel.size());
    const std::string name = rel.substr(at, slash - at);
    at = slash + 1;
    if (!MacNameSafe(name)) {
      close(fd);
      return -EINVAL;
    }
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which may change errno.
    const int e = errno;
    close(fd);
    if (next < 0) return -e;
    fd = next;
  }
  return fd;
}

int MacReadNames(int dirfd, std::vector<std::string>* names) {
  names->clear();
  // Opening "." again gives the reading a position of its own, and closedir then closes this copy
  // while the caller keeps dirfd.
  const int copy = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return errno;
  DIR* d = fdopendir(copy);
  if (!d) {
    const int e = errno;
    close(copy);
    return e;
  }
  // readdir returns null both at the end and on failure; errno tells them apart only if it was
  // zero before.
  errno = 0;
  while (const dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
  const int e = errno;
  closedir(d);
  // Byte order is a rule others build on: Refresh and Lookup search by it, and NameAll lets the
  // first of two clashing names keep its form.
  std::sort(names->begin(), names->end());
  return e;
}

// ---- MacFolder

// Holds the table's lock with the table loaded; saves it when changed.
class MacFolder::Locked {
 public:
  explicit Locked(MacFolder& f) : f_(f) {
    // Taking the lock again would open a second descriptor, and flock would then wait for the
    // holder in this same process.
    if (f.held_) {
      nested_ = true;  // the holder has the lock and the table
      error_ = f.held_->error_;
      return;
    }
    if (mkdir(f.state_.c_str(), 0700) != 0 && errno != EEXIST) {
      error_ = errno;
      return;
    }
    // The lock has a file of its own because a save puts a new "ids" in place, and a lock on the
    // old one would no longer keep others out.
    fd_ = open((f.state_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    while (flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) {
        error_ = errno;
        return;
      }
    // The table is read under the lock, so no other process can save between this and the release.
    // An error kept here also bars any save.
    error_ = f.Load();
  }
  ~Locked() {
    // Reached with changes when a method returned early on an error: ids already given are still
    // kept. The save comes before the close, which lets the lock go.
    if (!nested_ && error_ == 0 && f_.dirty_) f_.Save();
    if (fd_ >= 0) close(fd_);
  }
  int error() const { return error_; }
  // Saves a changed table now (the holder's at its release): 0 or errno.
  int Commit() {
    // A nested lock reports the holder's error and leaves the saving to it.
    if (!nested_ && error_ == 0 && f_.dirty_) error_ = f_.Save();
    return error_;
  }

 private:
  MacFolder& f_;
  int fd_ = -1;
  int error_ = 0;
  bool nested_ = false;
};

MacFolder::~MacFolder() {
  // Must come first: the holder refers to this object's paths and table when it saves.
  Release();
  if (notify_ >= 0) close(notify_);
}

// Keeps the lock over several calls, so the table is read and saved once for all of them. After a
// failure held_ stays set and later calls get the same error until Release.
int MacFolder::Hold() {
  if (!held_) held_ = std::make_unique<Locked>(*this);
  return held_->error();
}

int MacFolder::Release() {
  if (!held_) return 0;
  // Saved here so that the result can be returned; the destructor run by reset has no way to
  // report one.
  const int e = held_->Commit();
  held_.reset();
  return e;
}

MacFolder::MacFolder(std::string root, std::string state, std::string volumeName, MacLogFn log)
    : root_(std::move(root)), state_(std::move(state)), volumeName_(std::move(volumeName)), log_(log) {}

// The id file's identity: a save renames a new file into place, so its inode
// and times tell whether another process saved since it was read.
bool MacFolder::Stamp(std::string* out) const {
  struct stat st;
  if (stat((state_ + "/ids").c_str(), &st) != 0) {
    // An absent file has a stamp of its own, so a new table can also be recognised as unchanged.
    // Any other failure gives no stamp, and the table is read again.
    const bool none = errno == ENOENT;
    out->assign(none ? "none" : "");
    return none;
  }
  char t[96];
  std::snprintf(t, sizeof t, "%llx:%llx:%llx.%lx:%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_mtim.tv_sec),
                long(st.st_mtim.tv_nsec), static_cast<unsigned long long>(st.st_size));
  out->assign(t);
  return true;
}

int MacFolder::Load() {
  std::string stamp;
  if (!dirty_ && !loaded_.empty() && Stamp(&stamp) && stamp == loaded_) return 0;  // still the table read
  // From here the table is built anew. loaded_ stays empty until the end, so a failure midway
  // makes the next lock read the file again.
  loaded_.clear();
  items_.clear();
  ids_.clear();
  for (auto& [id, index] : indexes_) index.stale = true;  // their ids are the old table's
  next_ = kMacFirstId;
  dirty_ = false;
  std::string bytes;
  // No file yet means an empty table, with ids starting at kMacFirstId.
  if (!MacReadFile(state_ + "/ids", &bytes)) return errno == ENOENT ? 0 : errno;
  std::vector<MacIdEntry> entries;
  if (!MacIdTableParse(bytes, &next_, &entries)) {
    if (log_) log_("the catalog id table " + state_ + "/ids is damaged");
    // The error keeps Locked from saving, so a damaged table is not overwritten with an empty one,
    // which would give old ids to other items.
    return EIO;
  }
  for (MacIdEntry& e : entries) {
    const Key k{e.inode, e.generation};
    items_[e.id] = Item{k, e.parent, std::move(e.name)};
    ids_[k] = e.id;
  }
  if (!Stamp(&loaded_)) loaded_.clear();
  return 0;
}

int MacFolder::Save() {
  std::vector<MacIdEntry> entries;
  entries.reserve(items_.size());
  for (const auto& [id, item] : items_)
    entries.push_back(MacIdEntry{item.key.inode, item.key.generation, id, item.parent, item.name});
  const int e = MacSaveFile(state_ + "/ids", MacIdTableBytes(next_, entries));
  if (e == 0) dirty_ = false;
  else if (log_) log_("cannot keep the catalog id table " + state_ + "/ids: " + std::strerror(e));
  // Without a known stamp the next Load reads the file again and does not rely on what is in
  // memory.
  if (e != 0 || !Stamp(&loaded_)) loaded_.clear();
  return e;
}

// Gives an item's key, its inode and generation. The generation tells a new file from a deleted
// one whose inode number it took over; where it cannot be read it is 0.
int MacFolder::KeyAt(int dirfd, const std::string& name, Key* key, struct stat* st) {
  if (!MacNameSafe(name)) return EINVAL;
  if (fstatat(dirfd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  key->inode = uint64_t(st->st_ino);
  key->generation = 0;
  // Other kinds are not opened, since opening a device can have effects. O_NONBLOCK covers a pipe
  // put under the name after the stat, on which open could wait.
  if (S_ISDIR(st->st_mode) || S_ISREG(st->st_mode)) {
    const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int generation = 0;
    if (fd >= 0) {
      if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) key->generation = uint32_t(generation);
      close(fd);
    }
  }
  return 0;
}

// The served folder is stat'ed by its path, following a link as MacOpenFolder does. Everything
// below it goes through KeyAt in its parent.
int MacFolder::KeyOf(const std::string& rel, Key* key, bool* folder) {
  struct stat st;
  if (rel.empty()) {
    if (stat(root_.c_str(), &st) != 0) return errno;
    key->inode = uint64_t(st.st_ino);
    key->generation = 0;
    if (folder) *folder = true;
    return 0;
  }
  const int dirfd = MacOpenFolder(root_, Dirname(rel));
  if (dirfd < 0) return -dirfd;
  const int e = KeyAt(dirfd, Basename(rel), key, &st);
  close(dirfd);
  if (e == 0 && folder) *folder = S_ISDIR(st.st_mode);
  return e;
}

int MacFolder::IdLocked(const std::string& rel, uint32_t* id) {
  *id = 0;
  if (rel.empty()) return *id = kMacRootId, 0;
  Key key;
  // The item is looked at before its parents get ids, so a path that is not there uses up no id.
  if (const int e = KeyOf(rel, &key, nullptr)) return e;
  uint32_t parent = 0;
  if (const int e = IdLocked(Dirname(rel), &parent)) return e;
  return IdChild(key, parent, Basename(rel), id);
}

// Finds the id by key and not by name, so a renamed or moved item keeps its id and just its place
// is updated. items_ and ids_ are changed together and must stay in step.
int MacFolder::IdChild(const Key& key, uint32_t parent, const std::string& name, uint32_t* id) {
  const auto found = ids_.find(key);
  if (found != ids_.end()) {
    Item& item = items_[found->second];
    if (item.parent != parent || item.name != name) {
      item.parent = parent;
      item.name = name;
      dirty_ = true;
    }
    return *id = found->second, 0;
  }
  // Ids are not reused, so the numbering ends here with an error and does not wrap round to ids in
  // use.
  if (next_ == UINT32_MAX) return EOVERFLOW;
  *id = next_++;
  items_[*id] = Item{key, parent, name};
  ids_[key] = *id;
  dirty_ = true;
  return 0;
}

// The path of id as the table last saw it, when every item on it is still
// there: one walk down from the served folder through descriptors.
bool MacFolder::Direct(uint32_t id, std::string* rel, int* dirfd) {
  // Callers answer kMacRootId themselves. The climb uses the table alone; the disk is checked on
  // the way down.
  std::vector<const Item*> chain;  // id first, the root's child last
  for (uint32_t at = id; at != kMacRootId;) {
    const auto it = items_.find(at);
    if (it == items_.end() || chain.size() >= size_t(kMaxDepth)) return false;
    chain.push_back(&it->second);
    at = it->second.parent;
  }
  int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string path;
  for (size_t i = chain.size(); i-- > 0;) {
    const Item& item = *chain[i];
    Key key;
    struct stat st;
    // When a path alone is asked, the last item may be a file, so it is checked by name and no
    // descriptor is kept. With dirfd it must open as a folder, and its descriptor goes to the
    // caller.
    if (i == 0 && !dirfd) {
      const int e = KeyAt(fd, item.name, &key, &st);
      close(fd);
      if (e != 0 || key.inode != item.key.inode || key.generation != item.key.generation) return false;
    } else {
      // A folder on the way: its key read through the descriptor that goes on.
      const int next = MacNameSafe(item.name)
                           ? openat(fd, item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                           : -1;
      close(fd);
      if (next < 0) return false;
      fd = next;
      int generation = 0;
      // The key is read from the descriptor that the walk goes on with, so a rename in between
      // cannot slip another folder in.
      if (fstat(fd, &st) != 0 || uint64_t(st.st_ino) != item.key.inode ||
          uint32_t(ioctl(fd, FS_IOC_GETVERSION, &generation) == 0 ? generation : 0) != item.key.generation) {
        close(fd);
        return false;
      }
    }
    path = Join(path, item.name);
  }
  *rel = path;
  if (dirfd) *dirfd = fd;
  return true;
}

int MacFolder::PathLocked(uint32_t id, std::string* rel) {
  rel->clear();
  // The quick way trusts the recorded places and checks them; Traced takes over when one item on
  // the way is not where it was.
  if (id == kMacRootId || Direct(id, rel)) return 0;
  return Traced(id, rel, 0);
}

int MacFolder::Traced(uint32_t id, std::string* rel, int depth) {
  rel->clear();
  if (id == kMacRootId) return 0;
  const auto it = items_.find(id);
  if (it == items_.end()) return ENOENT;
  // A copy, because finding the parent can end in Walk, which changes the table through IdLocked.
  const Item item = it->second;
  std::string parent;
  // The parent is found first, even if it was moved itself; then the item is looked for in it
  // under its old name. Walk is the last resort, since it may read the whole volume.
  if (depth < kMaxDepth && Traced(item.parent, &parent, depth + 1) == 0) {
    Key key;
    const std::string guess = Join(parent, item.name);
    if (KeyOf(guess, &key, nullptr) == 0 && key.inode == item.key.inode && key.generation == item.key.generation) {
      *rel = guess;
      return 0;
    }
  }
  return Walk(id, rel);
}

// Looks through the volume for the item of id (it was renamed or moved).
int MacFolder::Walk(uint32_t id, std::string* rel) {
  // The id must be in the table, as Traced has checked. The search goes breadth first, and folders
  // that cannot be opened are passed over.
  const Key want = items_[id].key;
  struct stat top;
  if (stat(root_.c_str(), &top) != 0) return errno;
  std::deque<std::string> folders{""};
  while (!folders.empty()) {
    const std::string at = folders.front();
    folders.pop_front();
    const int fd = MacOpenFolder(root_, at);
    if (fd < 0) continue;
    std::vector<std::string> names;
    MacReadNames(fd, &names);
    for (const std::string& name : names) {
      const std::string path = Join(at, name);
      struct stat st;
      Key key;
      if (KeyAt(fd, name, &key, &st) != 0) continue;
      if (key.inode == want.inode && key.generation == want.generation) {
        close(fd);
        uint32_t again = 0;
        IdLocked(path, &again);  // keeps the new place
        *rel = path;
        return 0;
      }
      // Other file systems are not entered: inode numbers are unique within one alone, so a match
      // there could be another item.
      if (S_ISDIR(st.st_mode) && st.st_dev == top.st_dev) folders.push_back(path);
    }
    close(fd);
  }
  return ENOENT;
}

int MacFolder::ListLocked(const std::string& rel, std::vector<MacEntry>* out) {
  out->clear();
  const int fd = MacOpenFolder(root_, rel);
  if (fd < 0) return -fd;
  const int e = ListAtLocked(fd, rel, out);
  close(fd);
  return e;
}

MacFolder::Indexed MacFolder::MakeIndexed(const std::string& linuxName, const Key& key, uint32_t id, bool folder) {
  Indexed x{linuxName, key, id, folder, false, {}, {}, {}};
  // Decides what the name alone can tell. Whether a plain name is kept depends on its neighbours,
  // so macName is left to NameAll.
  x.plain = MacNameOf(linuxName, &x.mac);
  if (x.plain) x.fold = MacFoldCase(x.mac);
  else x.mac.clear();
  return x;
}

// The Mac names of a folder's entries in Linux name order: the first of names
// equal but for case keeps its name, the others and names the Mac cannot hold
// take the long form.
void MacFolder::NameAll(std::vector<Indexed>* entries, std::unordered_map<std::string, size_t>* byFold) {
  std::unordered_set<std::string> taken;  // kept names, folded
  taken.reserve(entries->size());
  if (byFold) {
    byFold->clear();
    byFold->reserve(entries->size());
  }
  for (size_t i = 0; i < entries->size(); ++i) {
    Indexed& x = (*entries)[i];
    // A name that is not plain does not enter the set. "README" sorts before "readme" and keeps
    // its name; "readme" with id 0x1A becomes "readme#1A".
    const bool kept = x.plain && taken.insert(x.fold).second;
    x.macName = kept ? x.mac : MacLongForm(x.linuxName, x.id);
    // The map holds positions in *entries, so it is out of date as soon as an entry is inserted or
    // erased.
    if (byFold) byFold->emplace(kept ? x.fold : MacFoldCase(x.macName), i);
  }
}

int MacFolder::ListAtLocked(int dirfd, const std::string& rel, std::vector<MacEntry>* out, uint32_t id) {
  out->clear();
  // An id of 0 means that the caller does not know it; it is then found from rel.
  uint32_t parent = id;
  if (parent == 0)
    if (const int e = IdLocked(rel, &parent)) return e;
  // Watched before it is read, so that a change while it is read is told.
  FolderIndex* index = notify_ >= 0 ? Watch(dirfd, parent) : nullptr;
  std::vector<std::string> names;
  int e = MacReadNames(dirfd, &names);
  std::vector<Indexed> entries;
  entries.reserve(names.size());
  out->reserve(names.size());
  for (size_t i = 0; e == 0 && i < names.size(); ++i) {
    const std::string& name = names[i];
    MacEntry entry;
    entry.linuxName = name;
    Key key;
    if (KeyAt(dirfd, name, &key, &entry.st) != 0) continue;  // gone meanwhile
    entry.folder = S_ISDIR(entry.st.st_mode);
    // Ids are given in name order, so a first listing numbers a folder the same way whatever order
    // the disk returns.
    e = IdChild(key, parent, name, &entry.id);
    if (e == 0) {
      entries.push_back(MakeIndexed(name, key, entry.id, entry.folder));
      out->push_back(std::move(entry));
    }
  }
  if (e) {
    out->clear();
    // The index was reset by Watch and has no entries yet; left in place it would tell that the
    // folder is empty.
    if (index) DropIndex(parent);
    return e;
  }
  NameAll(&entries, index ? &index->byFold : nullptr);
  // out and entries were filled in step, so the same position is the same item.
  for (size_t i = 0; i < out->size(); ++i) (*out)[i].macName = entries[i].macName;
  if (index) index->entries = std::move(entries);
  return 0;
}

// ---- folder indexes

MacFolder::FolderIndex* MacFolder::Watch(int dirfd, uint32_t id) {
  struct stat st;
  char proc[48];
  // inotify wants a path, and this one leads to the very folder the descriptor holds, even if it
  // was renamed since it was opened.
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", dirfd);
  const int watch = fstat(dirfd, &st) == 0
                        ? inotify_add_watch(notify_, proc,
                                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                                IN_DELETE_SELF | IN_ONLYDIR)
                        : -1;
  const auto had = indexes_.find(id);
  // inotify gives the same number for a folder already watched. Another number means that the id
  // now stands for another folder, so the old index goes.
  if (had != indexes_.end() && had->second.watch != watch) DropIndex(id);
  if (watch < 0) return nullptr;
  const auto other = watches_.find(watch);
  if (other != watches_.end() && other->second != id) {
    // One folder under another id: that index goes, the watch is taken over.
    indexes_.erase(other->second);
    watches_.erase(other);
  }
  // At the limit the index used longest ago makes room, as told by the count in used.
  if (!indexes_.count(id) && indexes_.size() >= kMaxIndexes) {
    auto oldest = indexes_.begin();
    for (auto it = indexes_.begin(); it != indexes_.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    DropIndex(oldest->first);
  }
  FolderIndex& index = indexes_[id];
  // Starts afresh, neither stale nor touched; ListAtLocked fills in the entries after reading the
  // folder.
  index = FolderIndex();
  index.dev = uint64_t(st.st_dev);
  index.inode = uint64_t(st.st_ino);
  index.watch = watch;
  index.used = ++uses_;
  watches_[watch] = id;
  return &index;
}

void MacFolder::DropIndex(uint32_t id) {
  const auto it = indexes_.find(id);
  if (it == indexes_.end()) return;
  if (it->second.watch >= 0) {
    // Events still queued for this watch find no owner in watches_ afterwards, and Drain passes
    // over them.
    inotify_rm_watch(notify_, it->second.watch);
    watches_.erase(it->second.watch);
  }
  indexes_.erase(it);
}

void MacFolder::DropIndexes() {
  while (!indexes_.empty()) DropIndex(indexes_.begin()->first);
  watches_.clear();
}

// Notes what the watches told since the last call.
void MacFolder::Drain() {
  constexpr size_t kTouchedMax = 4096;  // beyond: listed again whole
  // Events are read in place from the buffer, so it must be aligned for them.
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = read(notify_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The descriptor does not block, so this is the usual end: the queue is empty.
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      // The instance cannot be read: nothing it kept is trusted any more.
      DropIndexes();
      close(notify_);
      // -2 means given up for good: FindLocked tries to open an instance at -1 alone, and from now
      // on lists the folder each time.
      notify_ = -2;
      return;
    }
    for (const char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      // Events were lost and nothing tells which folders they concerned, so every index has to be
      // listed again.
      if (ev->mask & IN_Q_OVERFLOW) {
        for (auto& [id, index] : indexes_) index.stale = true;
        continue;
      }
      const auto w = watches_.find(ev->wd);
      if (w == watches_.end()) continue;
      const auto it = indexes_.find(w->second);
      if (it == indexes_.end()) continue;
      FolderIndex& index = it->second;
      // The kernel has already removed the watch, so the entries are erased here without
      // DropIndex, which would ask for its removal again.
      if (ev->mask & IN_IGNORED) {  // the watch is gone (the folder was removed)
        watches_.erase(w);
        indexes_.erase(it);
      } else if (ev->mask & IN_DELETE_SELF) {
        index.stale = true;
      } else if (ev->len > 0 && !index.stale) {
        // The name is padded with NULs up to len, so its own end is looked for.
        index.touched.insert(std::string(ev->name, strnlen(ev->name, ev->len)));
        if (index.touched.size() > kTouchedMax) {
          index.stale = true;
          index.touched.clear();
        }
      }
    }
  }
}

// Reads again the entries whose names were touched, in Linux name order, so
// that new ones take their ids as a listing would give them.
int MacFolder::Refresh(int dirfd, uint32_t parent, FolderIndex* index) {
  if (index->touched.empty()) return 0;
  std::vector<Indexed>& entries = index->entries;
  bool renamed = false;  // an entry came, went or took another id: the names are given again
  for (const std::string& name : index->touched) {
    // The entries are sorted by Linux name, so this finds the entry or the place where a new one
    // keeps the order.
    auto at = std::lower_bound(entries.begin(), entries.end(), name,
                               [](const Indexed& x, const std::string& n) { return x.linuxName < n; });
    const bool had = at != entries.end() && at->linuxName == name;
    Key key;
    struct stat st;
    // The event says that something happened, not what: the disk is asked, and a name that is gone
    // leaves the index.
    if (!MacNameSafe(name) || KeyAt(dirfd, name, &key, &st) != 0) {
      if (had) entries.erase(at), renamed = true;
      continue;
    }
    uint32_t id = 0;
    if (const int e = IdChild(key, parent, name, &id)) {
      DropIndex(parent);  // half refreshed: listed again next time
      return e;
    }
    if (had && at->id == id && at->folder == S_ISDIR(st.st_mode)) continue;  // its attributes alone changed
    renamed = true;
    Indexed x = MakeIndexed(name, key, id, S_ISDIR(st.st_mode));
    if (had) *at = std::move(x);
    else entries.insert(at, std::move(x));
  }
  index->touched.clear();
  // One change can rename others: when "README" goes, "readme" gets its plain name back. The
  // positions in byFold have moved as well.
  if (renamed) NameAll(&entries, &index->byFold);
  return 0;
}

// The entry of an index up to date: 0, ENOENT, or -1 when the item found is
// not the one indexed (the index is to be listed again).
int MacFolder::Lookup(int dirfd, uint32_t parent, const FolderIndex& index, const std::string& name, bool byMac,
                      MacEntry* out) {
  const Indexed* x = nullptr;
  if (byMac) {
    // The Mac side compares without case, so the name is folded the way the keys were.
    const auto it = index.byFold.find(MacFoldCase(name));
    if (it != index.byFold.end()) x = &index.entries[it->second];
  } else {
    const auto at = std::lower_bound(index.entries.begin(), index.entries.end(), name,
                                     [](const Indexed& e, const std::string& n) { return e.linuxName < n; });
    if (at != index.entries.end() && at->linuxName == name) x = &*at;
  }
  if (!x) return ENOENT;
  MacEntry entry;
  entry.linuxName = x->linuxName;
  Key key;
  // A change may have come after Drain, so the entry is checked against the disk before it is
  // given out.
  if (KeyAt(dirfd, x->linuxName, &key, &entry.st) != 0 || key.inode != x->key.inode ||
      key.generation != x->key.generation)
    return -1;
  if (const int e = IdChild(key, parent, x->linuxName, &entry.id)) return e;
  // A different id shows that the table was changed since the folder was indexed.
  if (entry.id != x->id) return -1;
  entry.folder = S_ISDIR(entry.st.st_mode);
  if (entry.folder != x->folder) return -1;
  entry.macName = x->macName;
  *out = std::move(entry);
  return 0;
}

int MacFolder::FindLocked(int dirfd, const std::string& rel, uint32_t id, const std::string& name, bool byMac,
                          MacEntry* out) {
  if (notify_ == -1) {
    notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_ < 0) notify_ = -2;  // found by listing, as without an index
  }
  // Drain may erase indexes, so it has to run before the lookup below takes an iterator.
  if (notify_ >= 0) Drain();
  const auto it = notify_ >= 0 ? indexes_.find(id) : indexes_.end();
  struct stat st;
  // The index answers just for the folder it was made from; if the descriptor leads to another
  // device or inode, the folder is listed.
  if (it != indexes_.end() && !it->second.stale && fstat(dirfd, &st) == 0 &&
      uint64_t(st.st_dev) == it->second.dev && uint64_t(st.st_ino) == it->second.inode) {
    FolderIndex& index = it->second;
    index.used = ++uses_;
    if (const int e = Refresh(dirfd, id, &index)) return e;
    const int r = Lookup(dirfd, id, index, name, byMac, out);
    // Found, absent or failed is final; -1 falls through to a listing, which also builds the index
    // anew.
    if (r >= 0) return r;
  }
  std::vector<MacEntry> all;
  if (const int e = ListAtLocked(dirfd, rel, &all, id)) return e;
  // Without a usable index the folder is listed whole and searched; both sides are folded for a
  // Mac name, while a Linux name must match exactly.
  const std::string want = byMac ? MacFoldCase(name) : name;
  for (MacEntry& x : all)
    if (byMac ? MacFoldCase(x.macName) == want : x.linuxName == name) return *out = std::move(x), 0;
  return ENOENT;
}

int MacFolder::ListAt(int dirfd, const std::string& rel, std::vector<MacEntry>* out, uint32_t id) {
  Locked lock(*this);
  if (lock.error()) return lock.error();
  const int e = ListAtLocked(dirfd, rel, out, id);
  // The result counts once the table is saved: an id told to the server but not kept could later
  // be given to another item. Under Hold the saving waits for Release.
  return e ? e : lock.Commit();
}

int MacFolder::Find(int dirfd, const std::string& rel, uint32_t id, const std::string& mac, MacEntry* out) {
  Locked lock(*this);
  if (lock.error()) return lock.error();
  const int e = FindLocked(dirfd, rel, id, mac, true, out);
  return e ? e : lock.Commit();
}

int MacFolder::FindLinux(int dirfd, const std::string& rel, uint32_t id, const std::string& linuxName,
                         MacEntry* out) {
  Locked lock(*this);
  if (lock.error()) return lock.error();
  const int e = FindLocked(dirfd, rel, id, linuxName, false, out);
  return e ? e : lock.Commit();
}

int MacFolder::IdOf(const std::string& rel, uint32_t* id) {
  Locked lock(*this);
  if (lock.error()) return *id = 0, lock.error();
  const int e = IdLocked(rel, id);
  return e ? e : lock.Commit();
}

int MacFolder::OpenFolderOf(uint32_t id, std::string* rel) {
  Locked lock(*this);
  if (lock.error()) return -lock.error();
  int fd = -1;
  // Direct hands over the descriptor it checked on the way down. Otherwise the path is traced and
  // opened in a second step. Failures are negative, as with MacOpenFolder.
  if (id == kMacRootId || !Direct(id, rel, &fd)) {
    if (const int e = Traced(id, rel, 0)) return -e;
    fd = MacOpenFolder(root_, *rel);
    if (fd < 0) return fd;
  }
  // The descriptor is closed when the table cannot be saved, since the caller gets an error in its
  // place.
  if (const int e = lock.Commit()) return close(fd), -e;
  return fd;
}

int MacFolder::PathOf(uint32_t id, std::string* rel) {
  Locked lock(*this);
  if (lock.error()) return lock.error();
  const int e = PathLocked(id, rel);
  return e ? e : lock.Commit();
}

int MacFolder::List(const std::string& rel, std::vector<MacEntry>* out) {
  Locked lock(*this);
  if (lock.error()) return lock.error();
  const int e = ListLocked(rel, out);
  return e ? e : lock.Commit();
}

int32_t MacFolder::DirInfo(uint32_t id, std::string* record) {
  record->assign(kMacDirInfoSize, '\0');
  auto* r = reinterpret_cast<uint8_t*>(record->data());
  // A failed answer is a zeroed record with the code in its first two bytes: -120 is stored as
  // 0xFF 0x88.
  const auto fail = [&](int32_t code) {
    record->assign(kMacDirInfoSize, '\0');
    PutBE16(reinterpret_cast<uint8_t*>(record->data()), uint16_t(code));
    return code;
  };
  constexpr int32_t kNoFolder = -120;  // dirNFErr
  Locked lock(*this);
  if (lock.error()) return fail(MacCodeOfErrno(lock.error()));
  std::string rel;
  if (const int e = PathLocked(id, &rel)) return fail(e == ENOENT ? kNoFolder : MacCodeOfErrno(e));
  const int fd = MacOpenFolder(root_, rel);
  if (fd < 0) return fail(MacFolderCodeOfErrno(-fd));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    close(fd);
    return fail(MacCodeOfErrno(e));
  }
  // The served folder goes by the volume's name and has kMacRootParentId as its parent; the block
  // below replaces both for any other folder.
  std::string name = volumeName_;
  uint32_t parent = kMacRootParentId;
  if (!rel.empty()) {
    if (const int e = IdLocked(Dirname(rel), &parent)) return close(fd), fail(MacCodeOfErrno(e));
    const int up = MacOpenFolder(root_, Dirname(rel));
    if (up < 0) return close(fd), fail(MacCodeOfErrno(-up));
    MacEntry self;
    // The Mac name is looked up in the parent, because it depends on the neighbours there and not
    // on the folder's own name alone.
    const int e = FindLocked(up, Dirname(rel), parent, Basename(rel), false, &self);
    close(up);
    if (e != 0 && e != ENOENT) return close(fd), fail(MacCodeOfErrno(e));
    if (e == 0) name = self.macName;
  }
  MacDates dates;
  std::string bytes;
  const bool dated = GetXattr(fd, kMacXattrDates, 64, &bytes) && MacDatesParse(bytes, &dates);
  std::string info;
  // The length 4 is given because the signature ends in a NUL, which a plain string would drop.
  const bool finder = GetXattr(fd, kMacXattrInfo, 128, &info) && info.size() == kMacInfoSize &&
                      info.compare(0, 4, std::string("AFP\0", 4)) == 0;
  close(fd);
  // Saved before a field is written, so an id that could not be kept is not told.
  if (const int e = lock.Commit()) return fail(MacCodeOfErrno(e));
  const uint32_t modified = MacSecondsOfUnix(int64_t(st.st_mtim.tv_sec), log_);

  PutBE16(r + offsetof(MacDirInfo, attributes),
          uint16_t(macwire::kAttrFolder | (dated && (dates.flags & kMacDatesLocked) ? 0x01 : 0)));
  // Without kept dates the modification time stands in for the creation date, and the backup date
  // is 0.
  PutBE32(r + offsetof(MacDirInfo, created), dated ? dates.created : modified);
  PutBE32(r + offsetof(MacDirInfo, modified), modified);
  PutBE32(r + offsetof(MacDirInfo, backup), dated ? dates.backup : 0);
  PutBE32(r + offsetof(MacDirInfo, nodeId), id);
  PutBE32(r + offsetof(MacDirInfo, parentId), parent);
  if (finder) {
    // The folder's Finder information (rectangle, flags, location, view) and
    // its extended information, big-endian as kept.
    const auto* f = reinterpret_cast<const uint8_t*>(info.data());
    // The pieces lie one after another in the attribute: 8 bytes at 16, 2 at 24, 4 at 26, 2 at 30
    // and 16 at 32, up to 48. They are copied unchanged, being big-endian on both sides.
    std::memcpy(r + offsetof(MacDirInfo, window), f + 16, 8);
    std::memcpy(r + offsetof(MacDirInfo, finderFlags), f + 24, 2);
    std::memcpy(r + offsetof(MacDirInfo, location), f + 26, 4);
    std::memcpy(r + offsetof(MacDirInfo, view), f + 30, 2);
    std::memcpy(r + offsetof(MacDirInfo, extFinder), f + 32, 16);
  }
  PutBE16(r + offsetof(MacDirInfo, mode), uint16_t(st.st_mode));
  PutBE16(r + offsetof(MacDirInfo, owner), uint16_t(st.st_uid));
  PutBE16(r + offsetof(MacDirInfo, group), uint16_t(st.st_gid));
  uint8_t* n = r + offsetof(MacDirInfo, name);
  // A counted name: its length goes in the first byte and the text follows without an end mark. A
  // longer volume name is cut to kMacNameMax.
  n[0] = uint8_t(std::min(name.size(), kMacNameMax));
  std::memcpy(n + 1, name.data(), n[0]);
  return 0;
}

