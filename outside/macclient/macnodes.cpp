// The items of a served folder for the Mac's volume calls (MACNODES.md).
#include "macclient/macnodes.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hfsdisk/macwire.h"
#include "hostio/endian.h"

using hostio::PutBE32;

namespace {

// The high byte goes first whatever the host's byte order: 0x1234 is stored as 12 34.
void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// The attributes of an entry that is a file or folder, read through a path
// descriptor of the entry itself (a link is refused, never followed).
struct Attrs {
  MacDates dates;
  // False when the dates attribute is missing or malformed. The dates then mean nothing, and the
  // modification time stands in for the creation date.
  bool dated = false;
  std::string info;  // the 60-byte Finder information stream, or empty
  // Length of the resource fork in bytes; stays 0 for a folder.
  uint64_t resource = 0;
};

// False leaves *a at its defaults. Missing or malformed attributes are no failure: they only leave
// their own fields unset.
bool ReadAttrs(int dirfd, const std::string& name, Attrs* a) {
  // O_PATH with O_NOFOLLOW opens a symbolic link itself instead of failing, so the type check
  // after fstat is what turns links away. It also opens a pipe or device without waking it.
  const int fd = openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    close(fd);
    return false;
  }
  char proc[48];
  // The xattr calls that take a descriptor refuse one opened with O_PATH. The /proc path leads to
  // the very item already checked, even if its name now belongs to another.
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  std::string bytes(64, '\0');
  // An attribute longer than the buffer fails with ERANGE, so n is negative and the item counts as
  // undated.
  ssize_t n = getxattr(proc, kMacXattrDates, bytes.data(), bytes.size());
  a->dated = n >= 0 && MacDatesParse(bytes.substr(0, size_t(n)), &a->dates);
  bytes.assign(128, '\0');
  n = getxattr(proc, kMacXattrInfo, bytes.data(), bytes.size());
  // The stream counts only at exactly 60 bytes and with its signature. The explicit length 4 keeps
  // the zero byte in the comparison, which a plain C string would drop.
  if (n == ssize_t(kMacInfoSize) && bytes.compare(0, 4, std::string("AFP\0", 4)) == 0)
    a->info = bytes.substr(0, kMacInfoSize);
  if (S_ISREG(st.st_mode)) {
    // A null buffer of size 0 asks for the length alone, so the fork's bytes are not read.
    n = getxattr(proc, kMacXattrResource, nullptr, 0);
    a->resource = n > 0 ? uint64_t(n) : 0;
  }
  close(fd);
  return true;
}

// 4294967295 still passes unchanged and unlogged; 4294967296 is the first size to be cut and
// logged.
uint32_t Clamp32(uint64_t v, const std::string& name, const char* what, MacLogFn log) {
  if (v <= UINT32_MAX) return uint32_t(v);
  if (log) log("the " + std::string(what) + " of \"" + name + "\" is over 4 GiB; it is told as 4 GiB - 1");
  return UINT32_MAX;
}

// Entries of an open folder: its valence.
uint16_t Valence(int dirfd, const std::string& name) {
  // Listing needs a real read descriptor, not a path one. A folder this process may not read
  // therefore counts 0 entries.
  const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<std::string> names;
  MacReadNames(fd, &names);
  close(fd);
  // The field has 16 bits: 70000 entries are told as 65535 instead of wrapping to 4464.
  return uint16_t(std::min<size_t>(names.size(), 0xFFFF));
}

// Reorders one rwx group into the Mac's order: execute (1) stays 1, read (4) becomes 2, write (2)
// becomes 4. So r-x, 5, gives 3, and rw-, 6, gives 6. Higher bits of the argument are ignored, so
// callers may pass an unmasked shifted mode. Bits is the inverse.
uint8_t Triple(unsigned bits) { return uint8_t((bits & 1 ? 1 : 0) | (bits & 4 ? 2 : 0) | (bits & 2 ? 4 : 0)); }
unsigned Bits(uint8_t triple) { return (triple & 1 ? 1u : 0u) | (triple & 2 ? 4u : 0u) | (triple & 4 ? 2u : 0u); }

bool InGroup(gid_t gid) {
  // Asked on its own because getgroups need not list the effective group.
  if (getegid() == gid) return true;
  gid_t groups[256];
  const int n = getgroups(256, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == gid) return true;
  return false;
}

}  // namespace

// The item owns dirfd. MacFindItem stores the descriptor before its later steps can fail, so this
// also closes it after an error. MacFindItem overwrites dirfd without closing it, so give it a
// fresh item each time.
MacItem::~MacItem() {
  if (dirfd >= 0) close(dirfd);
}

std::string MacNodeInfo(int dirfd, const MacEntry& e, uint32_t parent, const std::string& name, MacLogFn log) {
  // Zero-filled, so whatever is not set below, such as the Finder fields of an item without that
  // stream, travels as 0.
  std::string record(kMacNodeInfoSize, '\0');
  auto* r = reinterpret_cast<uint8_t*>(record.data());
  Attrs a;
  // The result may be ignored: on failure the defaults remain, giving an unlocked item without
  // Finder information, created when it was last modified.
  ReadAttrs(dirfd, e.linuxName, &a);
  const bool locked = a.dated && (a.dates.flags & kMacDatesLocked);
  const uint32_t modified = MacSecondsOfUnix(int64_t(e.st.st_mtim.tv_sec), log);
  const auto* f = reinterpret_cast<const uint8_t*>(a.info.data());
  // Fields common to both records sit at the same offsets.
  PutBE32(r + offsetof(MacFileInfo, created), a.dated ? a.dates.created : modified);
  PutBE32(r + offsetof(MacFileInfo, modified), modified);
  PutBE32(r + offsetof(MacFileInfo, backup), a.dated ? a.dates.backup : 0);
  PutBE32(r + offsetof(MacFileInfo, nodeId), e.id);
  PutBE32(r + offsetof(MacFileInfo, parentId), parent);
  PutBE16(r + offsetof(MacFileInfo, mode), uint16_t(e.st.st_mode));
  PutBE16(r + offsetof(MacFileInfo, owner), uint16_t(e.st.st_uid));
  PutBE16(r + offsetof(MacFileInfo, group), uint16_t(e.st.st_gid));
  if (e.folder) {
    PutBE16(r + offsetof(MacDirInfo, attributes), uint16_t(macwire::kAttrFolder | (locked ? 0x01 : 0)));
    PutBE32(r + offsetof(MacDirInfo, access), MacRightsOf(e.st));
    PutBE16(r + offsetof(MacDirInfo, folderWord), Valence(dirfd, e.linuxName));
    if (!a.info.empty()) {
      // The stream's Finder fields are copied byte for byte with no swapping. Bytes 16 to 23 are
      // the window here but type and creator for a file; flags (24), location (26) and the
      // extended part (32) have the same place in both.
      std::memcpy(r + offsetof(MacDirInfo, window), f + 16, 8);
      std::memcpy(r + offsetof(MacDirInfo, finderFlags), f + 24, 2);
      std::memcpy(r + offsetof(MacDirInfo, location), f + 26, 4);
      std::memcpy(r + offsetof(MacDirInfo, view), f + 30, 2);
      std::memcpy(r + offsetof(MacDirInfo, extFinder), f + 32, 16);
    }
  } else {
    PutBE16(r + offsetof(MacFileInfo, attributes), uint16_t(locked ? 0x01 : 0));
    PutBE32(r + offsetof(MacFileInfo, rsrcSize), Clamp32(a.resource, e.linuxName, "resource fork", log));
    PutBE32(r + offsetof(MacFileInfo, dataSize), Clamp32(uint64_t(e.st.st_size), e.linuxName, "data fork", log));
    if (!a.info.empty()) {
      std::memcpy(r + offsetof(MacFileInfo, type), f + 16, 4);
      std::memcpy(r + offsetof(MacFileInfo, creator), f + 20, 4);
      std::memcpy(r + offsetof(MacFileInfo, finderFlags), f + 24, 2);
      std::memcpy(r + offsetof(MacFileInfo, location), f + 26, 4);
      std::memcpy(r + offsetof(MacFileInfo, extFinder), f + 32, 16);
      // Byte 9 of the 16 extended bytes is also sent on its own, widened to 16 bits with a zero
      // high byte.
      PutBE16(r + offsetof(MacFileInfo, extFlags), f[32 + 9]);
    }
  }
  uint8_t* n = r + offsetof(MacFileInfo, name);
  // A counted string: the length byte, then at most 31 bytes. A longer name is cut, so callers
  // pass the Mac form.
  n[0] = uint8_t(std::min(name.size(), kMacNameMax));
  std::memcpy(n + 1, name.data(), n[0]);
  return record;
}

// Packs four triples, lowest byte first: owner, group, others, and what this process itself may
// do, with 0x80 added when it owns the item. Mode 0755 owned by a non-root caller gives
// 0x87030307.
uint32_t MacRightsOf(const struct stat& st) {
  const unsigned m = st.st_mode;
  const uid_t me = geteuid();
  uint8_t mine;
  // Just one class applies, tested in the kernel's order: an owner gets the owner bits even where
  // the group's would allow more. Root counts as having all three rights.
  if (me == 0) mine = 7;
  else if (me == st.st_uid) mine = Triple(m >> 6);
  else if (InGroup(st.st_gid)) mine = Triple(m >> 3);
  else mine = Triple(m);
  if (me == st.st_uid) mine |= 0x80;
  return uint32_t(Triple(m >> 6)) | uint32_t(Triple(m >> 3)) << 8 | uint32_t(Triple(m)) << 16 | uint32_t(mine) << 24;
}

// The inverse for the three lower bytes: 0x87030307 gives 0755. The top byte is ignored, and the
// result holds permission bits only, so file type, set-id and sticky bits are absent.
mode_t MacModeOfRights(uint32_t rights) {
  return mode_t(Bits(uint8_t(rights & 7)) << 6 | Bits(uint8_t(rights >> 8 & 7)) << 3 | Bits(uint8_t(rights >> 16 & 7)));
}

// The Mac's "a/b" becomes the Linux name "a:b". A ':' in the Mac name is refused, as "a:b" would
// otherwise land on the same Linux name.
int32_t MacLinuxName(const std::string& mac, std::string* linuxName) {
  if (mac.empty() || mac == "." || mac == ".." || mac.find('\0') != std::string::npos ||
      mac.find(':') != std::string::npos)
    return kMacBadName;
  *linuxName = Utf8OfMacRoman(mac);
  std::replace(linuxName->begin(), linuxName->end(), '/', ':');
  return 0;
}

// room is the whole field with its length byte, at least 1: a 32-byte field takes 31 characters
// and refuses a count of 32. A count of 0 succeeds with an empty name.
int32_t MacCountedName(const uint8_t* field, size_t room, std::string* mac) {
  if (size_t(field[0]) >= room) return kMacBadName;
  mac->assign(reinterpret_cast<const char*>(field + 1), field[0]);
  return 0;
}

// Finds a named entry of the folder with id parent or, for an empty name with emptyIsFolder, that
// folder itself. On success item->dirfd is the folder that holds the entry, so later calls use
// dirfd with entry.linuxName.
int32_t MacFindItem(MacFolder& f, uint32_t parent, const std::string& mac, bool emptyIsFolder, MacItem* item) {
  if (mac.empty() && emptyIsFolder) {
    // The folder itself: found in its own parent.
    std::string rel;
    if (const int e = f.PathOf(parent, &rel)) return e == ENOENT ? kMacNoFolder : MacCodeOfErrno(e);
    // The root has no served folder above it to search, so its entry is built by hand. The name
    // "." makes calls relative to dirfd reach the root itself.
    if (rel.empty()) {
      const int fd = MacOpenFolder(f.root(), "");
      if (fd < 0) return MacCodeOfErrno(-fd);
      item->dirfd = fd;
      item->self = true;
      item->parent = kMacRootParentId;
      item->entry.id = kMacRootId;
      item->entry.folder = true;
      item->entry.linuxName = ".";
      if (fstat(fd, &item->entry.st) != 0) return MacCodeOfErrno(errno);
      return 0;
    }
    // "a/b" splits into "a" and "b"; a lone "a" has the root, "", above it.
    const size_t slash = rel.rfind('/');
    const std::string up = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    const std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
    uint32_t upId = 0;
    if (const int e = f.IdOf(up, &upId)) return MacCodeOfErrno(e);
    item->self = true;
    const int fd = MacOpenFolder(f.root(), up);
    // The path was found a moment ago, so a missing or replaced component means the folder has
    // since gone.
    if (fd < 0) return -fd == ENOENT || -fd == ENOTDIR ? kMacNoFolder : MacCodeOfErrno(-fd);
    item->dirfd = fd;
    item->rel = up;
    item->parent = upId;
    MacEntry x;
    if (const int e = f.FindLinux(fd, up, upId, base, &x)) return e == ENOENT ? kMacNoFolder : MacCodeOfErrno(e);
    if (!x.folder) return kMacNoFolder;
    item->entry = std::move(x);
    return 0;
  }
  if (mac.empty() || mac == "." || mac == ".." || mac.find('\0') != std::string::npos ||
      mac.find(':') != std::string::npos)
    return kMacBadName;
  std::string rel;
  const int fd = f.OpenFolderOf(parent, &rel);
  if (fd < 0) return MacFolderCodeOfErrno(-fd);
  item->dirfd = fd;
  item->rel = rel;
  item->parent = parent;
  // A parent of 0 is searched as the root, while item->parent keeps the 0.
  if (const int e = f.Find(fd, rel, parent == 0 ? kMacRootId : parent, mac, &item->entry))
    return e == ENOENT ? kMacNotFound : MacCodeOfErrno(e);
  return 0;
}

namespace {

// A path descriptor of a file or folder (never a link): fd or -errno.
int PathFd(int dirfd, const std::string& name, struct stat* st) {
  const int fd = openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  if (fstat(fd, st) != 0 || !(S_ISDIR(st->st_mode) || S_ISREG(st->st_mode))) {
    // A link gives ELOOP; pipes, sockets and devices give EINVAL.
    const int e = S_ISLNK(st->st_mode) ? ELOOP : EINVAL;
    close(fd);
    return -e;
  }
  return fd;
}

}  // namespace

int MacGetAttr(int dirfd, const std::string& name, const char* attr, std::string* value) {
  struct stat st;
  const int fd = PathFd(dirfd, name, &st);
  if (fd < 0) return -fd;
  char proc[48];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  int e = 0;
  // The attribute may grow between asking its size and reading it. The read then fails with ERANGE
  // and the loop asks again; any other error ends it, ENODATA meaning there is no such attribute.
  for (;;) {
    const ssize_t size = getxattr(proc, attr, nullptr, 0);
    if (size < 0) {
      e = errno;
      break;
    }
    value->assign(size_t(size), '\0');
    const ssize_t n = getxattr(proc, attr, value->data(), value->size());
    if (n >= 0) {
      value->resize(size_t(n));
      break;
    }
    if (errno != ERANGE) {
      e = errno;
      break;
    }
  }
  close(fd);
  return e;
}

int MacSetAttr(int dirfd, const std::string& name, const char* attr, const std::string& value) {
  struct stat st;
  const int fd = PathFd(dirfd, name, &st);
  if (fd < 0) return -fd;
  char proc[48];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  // Flags of 0 create the attribute or replace it, whichever is needed.
  const int e = setxattr(proc, attr, value.data(), value.size(), 0) == 0 ? 0 : errno;
  close(fd);
  return e;
}

int MacSetBackupDate(int dirfd, const std::string& name, uint32_t date, MacLogFn log) {
  struct stat st;
  const int fd = PathFd(dirfd, name, &st);
  if (fd < 0) return -fd;
  close(fd);
  std::string bytes;
  MacDates d;
  if (MacGetAttr(dirfd, name, kMacXattrDates, &bytes) != 0 || !MacDatesParse(bytes, &d)) {
    d = MacDates{};
    // Once a dates record exists, MacNodeInfo takes the creation date from it. A new record must
    // therefore carry the date shown so far, or setting a backup date would reset creation to 0.
    // An existing record keeps its creation date and flags.
    d.created = MacSecondsOfUnix(int64_t(st.st_mtim.tv_sec), log);
  }
  d.backup = date;
  return MacSetAttr(dirfd, name, kMacXattrDates, MacDatesBytes(d));
}

// An item whose attributes cannot be read counts as unlocked.
bool MacItemLocked(int dirfd, const MacEntry& e) {
  Attrs a;
  return ReadAttrs(dirfd, e.linuxName, &a) && a.dated && (a.dates.flags & kMacDatesLocked);
}

int32_t MacRemoveEntry(int dirfd, const MacEntry& e) {
  if (unlinkat(dirfd, e.linuxName.c_str(), e.folder ? AT_REMOVEDIR : 0) == 0) return 0;
  // A folder that still has entries may be reported as either error, so both are made one before
  // the translation.
  return MacCodeOfErrno(errno == EEXIST ? ENOTEMPTY : errno);
}

// Empties the folder depth first but leaves the folder itself. A failure does not stop the work:
// the rest is still removed and the first error is returned. Links are removed, not followed. Each
// level keeps one descriptor open.
int32_t MacClearFolder(int dirfd, MacLogFn log) {
  std::vector<std::string> names;
  if (const int e = MacReadNames(dirfd, &names)) return MacCodeOfErrno(e);
  int32_t first = 0;
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    int32_t r = 0;
    if (S_ISDIR(st.st_mode)) {
      const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        r = MacCodeOfErrno(errno);
      } else {
        r = MacClearFolder(fd, log);
        close(fd);
      }
      // Tried only once the subfolder was emptied. Otherwise r keeps the inner error, so a file
      // that stays is logged, and then each folder above it with that folder's own first error.
      if (r == 0 && unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) r = MacCodeOfErrno(errno);
    } else if (unlinkat(dirfd, name.c_str(), 0) != 0) {
      r = MacCodeOfErrno(errno);
    }
    if (r && log) log("erase: \"" + name + "\" stays: " + std::to_string(r));
    if (r && !first) first = r;
  }
  return first;
}

// Kind 1 is a user, 2 a group. The lookups return 0 with a null result for an unknown id, so both
// are tested. The found name lies in buf and must be copied before returning.
int32_t MacNameOfId(uint16_t kind, uint32_t id, std::string* name) {
  std::vector<char> buf(16384);
  if (kind == 1) {
    passwd pw, *found = nullptr;
    if (getpwuid_r(uid_t(id), &pw, buf.data(), buf.size(), &found) != 0 || !found) return kMacNotFound;
    *name = found->pw_name;
  } else if (kind == 2) {
    group gr, *found = nullptr;
    if (getgrgid_r(gid_t(id), &gr, buf.data(), buf.size(), &found) != 0 || !found) return kMacNotFound;
    *name = found->gr_name;
  } else {
    return kMacParam;
  }
  return 0;
}

int32_t MacIdOfName(uint16_t kind, const std::string& name, uint32_t* id) {
  std::vector<char> buf(16384);
  if (kind == 1) {
    passwd pw, *found = nullptr;
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return kMacNotFound;
    *id = uint32_t(found->pw_uid);
  } else if (kind == 2) {
    group gr, *found = nullptr;
    if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) return kMacNotFound;
    *id = uint32_t(found->gr_gid);
  } else {
    return kMacParam;
  }
  return 0;
}

std::string MacReadBoot(const std::string& state, bool startup) {
  std::string bytes;
  // A missing file or one of another size counts as none, and a blank block is made instead.
  if (MacReadFile(state + "/boot", &bytes) && bytes.size() == kMacBootSize) return bytes;
  bytes.assign(kMacBootSize, '\0');
  if (startup) {
    bytes[0] = 'L';
    bytes[1] = 'K';
    // The length byte of the counted string "System", which fills bytes 11 to 16. Replacing 6
    // bytes with 6 keeps the block's size.
    bytes[10] = 6;
    bytes.replace(11, 6, "System");
  }
  return bytes;
}

int32_t MacWriteBoot(const std::string& state, const std::string& bytes) {
  // Another size is refused because MacReadBoot would ignore such a file.
  if (bytes.size() != kMacBootSize) return kMacParam;
  return MacCodeOfErrno(MacSaveFile(state + "/boot", bytes));
}
