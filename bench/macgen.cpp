// The seeded Mac tree: every choice comes from one seeded sequence, so a seed
// and a file count mean the same tree wherever it is built.
#include "bench/macgen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bench/seedfill.h"

namespace bench {

namespace {

// Every character is in Mac Roman, so each is one byte on the Mac.
const char* const kParts[] = {"Résumé", "Café", "Naïve", "Übersicht", "Notes", "Report", "Photo ©",
                              "Data • list", "Invoice ƒ", "∑ totals", "Señor", "Ærø", "π ≈ 3", "Ω"};
const char* const kExtensions[] = {"", ".txt", ".doc", ".pict", ".sit"};

struct Kind {
  const char type[5], creator[5];
  uint16_t flags;  // Finder flags of the kind
  bool alias;
};
const Kind kKinds[] = {
    {"TEXT", "ttxt", 0, false},      {"APPL", "KSTM", 0x2000, false}, {"PICT", "ttxt", 0, false},
    {"W8BN", "MSWD", 0, false},      {"JPEG", "8BIM", 0, false},      {"PDF ", "CARO", 0, false},
    {"SITD", "SIT!", 0, false},      {"fdrp", "MACS", 0x8000, true},  {"TEXT", "ttxt", 0x8000, true},
    {"\0\0\0\0", "\0\0\0\0", 0, false},  // no type or creator
};

constexpr int64_t kMacEpoch = 2082844800;  // 1904 to 1970
// Mac dates from 1905 to 2039, kept a day inside the ends for any time zone.
constexpr uint32_t kFirstDate = 31622400, kLastDate = 4260000000u;

void Be32(char* p, uint32_t v) {
  p[0] = char(v >> 24), p[1] = char(v >> 16), p[2] = char(v >> 8), p[3] = char(v);
}
void Be16(char* p, uint16_t v) { p[0] = char(v >> 8), p[1] = char(v); }

struct Folder {
  std::string path;
  int depth;
  unsigned next = 0;  // the next number of an entry's name
};

class Maker {
 public:
  Maker(const MacTreeSpec& spec, MacTreeFacts* facts) : f_(facts), rng_{spec.seed * 0x5851F42D4C957F2Dull + 1} {}

  // A name for a new entry of folder: a part, its number, an extension; some
  // hold ':' (a Mac '/'), some end in spaces; at most 31 characters.
  std::string Name(Folder& folder, bool file) {
    std::string name = kParts[rng_.Below(sizeof kParts / sizeof *kParts)];
    if (rng_.Below(12) == 0) name += ":" + std::string(rng_.Below(2) ? "b" : "2"), ++f_->colonNames;
    name += " " + std::to_string(++folder.next);
    if (file) name += kExtensions[rng_.Below(sizeof kExtensions / sizeof *kExtensions)];
    if (rng_.Below(15) == 0) name += rng_.Below(2) ? " " : "  ", ++f_->spaceNames;
    return name;  // at most 11 + 2 + 7 + 5 + 2 characters
  }

  uint32_t Date() { return kFirstDate + uint32_t(rng_.Below(kLastDate - kFirstDate)); }

  // The 60-byte Finder information stream: finder is the 16 bytes of FInfo or DInfo.
  static std::string Info(const char* finder, const char* ext) {
    std::string s(60, '\0');
    std::memcpy(s.data(), "AFP\0\0\0\1\0", 8);
    std::memcpy(s.data() + 16, finder, 16);
    std::memcpy(s.data() + 32, ext, 16);
    return s;
  }

  int Attr(int fd, const char* name, const std::string& value, const std::string& where) {
    if (fsetxattr(fd, name, value.data(), value.size(), 0) == 0) return 0;
    if (errno == ENOTSUP || errno == ENOSPC || errno == E2BIG || errno == EPERM) {
      if (f_->notes.size() < 20) f_->notes.push_back(std::string(name) + " on " + where + ": " + std::strerror(errno));
      return 0;
    }
    return errno;
  }

  // Dates and flags (user.kestrum.mac); the mtime is set by the caller.
  std::string Dates(uint32_t created, uint32_t backup, bool locked) {
    std::string s(12, '\0');
    Be32(s.data(), created);
    Be32(s.data() + 4, backup);
    Be32(s.data() + 8, locked ? 1 : 0);
    return s;
  }

  int File(const std::string& path, const std::string& where, uint64_t size, bool icon, std::vector<char>* buf) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int err = 0;
    const bool text = rng_.Below(2) == 0;
    for (uint64_t off = 0; err == 0 && off < size;) {
      const size_t n = size_t(std::min<uint64_t>(buf->size(), size - off));
      FillBytes(&rng_, text ? Fill::kText : Fill::kRandom, off, buf->data(), n);
      err = WriteAll(fd, buf->data(), n, off_t(off));
      off += n;
    }
    // Finder information of a kind, a label, sometimes invisible.
    const Kind& k = icon ? Kind{"icon", "MACS", 0x4000, false} : kKinds[rng_.Below(sizeof kKinds / sizeof *kKinds)];
    uint16_t flags = uint16_t(k.flags | uint16_t(rng_.Below(8) << 1));
    if (!icon && rng_.Below(40) == 0) flags |= 0x4000;
    if (flags & 0x4000) ++f_->invisible;
    if (k.alias) ++f_->aliases;
    char finder[16] = {}, ext[16] = {};
    std::memcpy(finder, k.type, 4);
    std::memcpy(finder + 4, k.creator, 4);
    Be16(finder + 8, flags);
    Be16(finder + 10, uint16_t(rng_.Below(600)));
    Be16(finder + 12, uint16_t(rng_.Below(800)));
    Be16(finder + 14, uint16_t(rng_.Below(4)));
    ext[8] = char(rng_.Below(3));      // script
    ext[9] = char(rng_.Below(4) << 6);  // extended flags
    if (err == 0) err = Attr(fd, "user.AFP_AfpInfo", Info(finder, ext), where);
    // A resource fork: always for icons and aliases, else two files in five.
    if (err == 0 && (icon || k.alias || rng_.Below(5) < 2)) {
      std::string fork(size_t(1 + rng_.Below(1500)), '\0');
      FillBytes(&rng_, Fill::kRandom, 0, fork.data(), fork.size());
      err = Attr(fd, "user.AFP_Resource", fork, where);
      ++f_->resourceForks;
    }
    const uint32_t created = Date();
    const uint32_t modified = created + uint32_t(rng_.Below(kLastDate - created));
    const uint32_t backup = rng_.Below(3) == 0 ? 0 : created + uint32_t(rng_.Below(kLastDate - created));
    const bool locked = !icon && rng_.Below(25) == 0;
    if (locked) ++f_->locked;
    if (err == 0) err = Attr(fd, "user.kestrum.mac", Dates(created, backup, locked), where);
    const timespec times[2] = {{int64_t(modified) - kMacEpoch, 0}, {int64_t(modified) - kMacEpoch, 0}};
    if (err == 0 && futimens(fd, times) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    ++f_->files;
    f_->bytes += size;
    return err;
  }

  int FolderAttrs(const std::string& path, const std::string& where) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    char finder[16] = {}, ext[16] = {};
    Be16(finder, uint16_t(40 + rng_.Below(200)));
    Be16(finder + 2, uint16_t(40 + rng_.Below(200)));
    Be16(finder + 4, uint16_t(300 + rng_.Below(300)));
    Be16(finder + 6, uint16_t(300 + rng_.Below(300)));
    Be16(finder + 8, uint16_t(rng_.Below(8) << 1 | (rng_.Below(10) == 0 ? 0x0400 : 0)));
    Be16(finder + 10, uint16_t(rng_.Below(600)));
    Be16(finder + 12, uint16_t(rng_.Below(800)));
    Be16(finder + 14, uint16_t(rng_.Below(3) << 8));
    int err = Attr(fd, "user.AFP_AfpInfo", Info(finder, ext), where);
    const uint32_t created = Date();
    if (err == 0) err = Attr(fd, "user.kestrum.mac", Dates(created, 0, false), where);
    close(fd);
    return err;
  }

  Rng& rng() { return rng_; }

 private:
  MacTreeFacts* f_;
  Rng rng_;
};

}  // namespace

int GenerateMacTree(const std::string& folder, const MacTreeSpec& spec, MacTreeFacts* facts, std::string* what) {
  *facts = MacTreeFacts();
  const auto fail = [&](int err, const std::string& step) {
    *what = step;
    return err;
  };
  if (spec.files < 16) return fail(EINVAL, "at least 16 files");
  if (mkdir(folder.c_str(), 0755) != 0) return fail(errno, folder);
  Maker m(spec, facts);
  // Folders up to 8 deep, one for every 40 files.
  std::vector<Folder> folders{{folder, 0}};
  const unsigned count = spec.files / 40 + 1;
  for (unsigned i = 1; i < count; ++i) {
    Folder* parent = &folders[m.rng().Below(folders.size())];
    while (parent->depth >= 8) parent = &folders[0];
    const std::string path = parent->path + "/" + m.Name(*parent, false);
    const int depth = parent->depth + 1;
    if (mkdir(path.c_str(), 0755) != 0) return fail(errno, path);
    folders.push_back({path, depth});
  }
  facts->folders = unsigned(folders.size()) - 1;
  // A custom icon in the root and in every tenth folder, then the files.
  const uint64_t bytes = spec.bytes ? spec.bytes : uint64_t(spec.files) * 4096;
  const uint64_t average = bytes / spec.files;
  std::vector<char> buf(1 << 16);
  unsigned made = 0;
  for (size_t i = 0; i < folders.size() && made < spec.files; i += 10, ++made) {
    const std::string path = folders[i].path + "/Icon\r";
    if (int err = m.File(path, path, 0, true, &buf)) return fail(err, path);
    ++facts->icons;
  }
  for (; made < spec.files; ++made) {
    Folder& at = folders[m.rng().Below(folders.size())];
    const std::string path = at.path + "/" + m.Name(at, true);
    const uint64_t size = m.rng().Below(8) == 0 ? 0 : m.rng().Below(2 * average + 1);
    if (int err = m.File(path, path, size, false, &buf)) return fail(err, path);
  }
  // Folders' own information and dates, the deepest first so that no later
  // entry moves a folder's time; then folders of other owners.
  for (size_t i = folders.size(); i-- > 0;) {
    if (int err = m.FolderAttrs(folders[i].path, folders[i].path)) return fail(err, folders[i].path);
    const int64_t t = int64_t(m.Date()) - kMacEpoch;
    const timespec times[2] = {{t, 0}, {t, 0}};
    if (utimensat(AT_FDCWD, folders[i].path.c_str(), times, 0) != 0) return fail(errno, folders[i].path);
  }
  const struct {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  } owners[] = {{1, 1, 0750}, {2, 2, 0705}, {3, 3, 0777}};
  for (size_t i = 0; i < 3 && i + 1 < folders.size(); ++i) {
    const std::string& path = folders[i + 1].path;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return fail(errno, path);
    if (chown(path.c_str(), owners[i].uid, owners[i].gid) != 0) {
      facts->notes.push_back("owner of " + path + ": " + std::strerror(errno));
    } else {
      ++facts->owned;
    }
    if (chmod(path.c_str(), owners[i].mode) != 0) return fail(errno, path);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  return 0;
}

}  // namespace bench
