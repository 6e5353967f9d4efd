// The sample tree: fixed parts that name every kind of entry, and a bulk of
// seeded folders and files. Every choice comes from one seeded sequence.
#include "bench/sample.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "bench/seedfill.h"
#include "bench/treescan.h"

namespace bench {

namespace {

// Record and buffer sizes of the archive format and its writer (mover/ARCHIVE.md,
// mover/COMPRESSION.md): the pad unit, a page, the length that sends a first
// data record, the largest first and further data records, the largest record,
// one first and one further record together, the writer's pipe, and a
// compression unit.
const uint64_t kBoundaries[] = {512, 4096, 8232, 32728, 32760, 32768, 65488, 65536, 2097152};

// Bulk picks from this table and kExtensions by a drawn index, so adding, removing or moving an
// entry changes the tree that a given seed makes.
const char* const kNameParts[] = {"report", "Übersicht", "café menu", "日本語", "data files",
                                  "naïve",  "Привет",    "€ rates",   "notes",  "photos 2024",
                                  "ñandú",  "x",         "Ελληνικά",  "עברית",  "emoji 🎉"};
const char* const kExtensions[] = {".txt", ".bin", ".dat", "", ".tar.gz", " copy"};

// Names Windows refuses: its forbidden characters, a trailing dot or space,
// and device names.
const char* const kForbidden[] = {"colon:name.txt",
                                  "back\\slash.txt",
                                  "star*.txt",
                                  "question?.txt",
                                  "quote\".txt",
                                  "less<than.txt",
                                  "greater>than.txt",
                                  "pipe|name.txt",
                                  "trailing dot.",
                                  "trailing space ",
                                  "CON",
                                  "aux.txt"};

// Times from the epoch to the end of 2100: seconds, nanoseconds.
const timespec kTimes[] = {{0, 0},
                           {1, 1},
                           {86399, 999999999},
                           {946684800, 500000000},  // 2000
                           {2147483647, 0},         // the last second of 32-bit time
                           {2147483648, 123456789},
                           {4102444799, 999999999},   // 2099-12-31 23:59:59
                           {4102444800, 0},           // 2100-01-01
                           {4133980799, 999999999}};  // 2100-12-31 23:59:59

// Equal to the seconds of the last entry in kTimes. Maker::Times draws below kLastTime + 1, so
// this second itself can come up.
constexpr uint64_t kLastTime = 4133980799;

const char* FillExt(Fill f) {
  switch (f) {
    case Fill::kText: return ".txt";
    case Fill::kRandom: return ".bin";
    case Fill::kRepeat: return ".rep";
    case Fill::kZero: return ".zero";
  }
  return "";
}

// POSIX ACL as the kernel keeps it in system.posix_acl_*: a version word and
// entries of tag, permissions and id, little-endian.
enum AclTag : uint16_t {
  kUserObj = 1,
  kUser = 2,
  kGroupObj = 4,
  kGroup = 8,
  kMask = 16,
  kOther = 32
};
// The id counts only for kUser and kGroup; AclBlob writes 0xFFFFFFFF for the other tags whatever
// stands here.
struct AclEntry {
  AclTag tag;
  uint16_t perm;
  uint32_t id;
};

// Packs a 4-byte version and then 8 bytes an entry, so six entries make 4 + 6 * 8 = 52 bytes.
// Entries are written in the order given, and the kernel takes them only in the order owner,
// users, group, groups, mask, others, with a mask present as soon as a user or group is named.
std::string AclBlob(const std::vector<AclEntry>& entries) {
  std::string b;
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b += char(uint8_t(v >> (8 * i)));
  };
  put(2, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.tag == kUser || e.tag == kGroup ? e.id : 0xFFFFFFFFu, 4);
  }
  return b;
}

// Evaluates x once and leaves the calling function with its error when that is not 0. It expands
// to a bare if, so an else written after it would bind to that if.
#define TRY(x) \
  if (int err_ = (x)) return err_

// Makes the entries under one top folder and counts them in the facts. Its methods take paths
// relative to the top and return 0 or an errno value, with the failed step left in *what. File
// contents and times draw from the one generator, so the order of calls decides what each entry
// gets. The facts may be null only when no more than Path, Fail and Rewrite are used, as Change
// does.
class Maker {
 public:
  // Differs from 0 extents, which asks for a sparse file that is one hole throughout.
  static constexpr int kDense = -1;

  Maker(const std::string& top, uint64_t seed, SampleFacts* facts, std::string* what)
      : top_(top), rng_{seed}, facts_(facts), what_(what), buf_(1 << 20) {}

  int Fail(int err, const std::string& step) {
    *what_ = step;
    return err;
  }
  std::string Path(const std::string& rel) const { return top_ + "/" + rel; }
  Rng* rng() { return &rng_; }

  int Folder(const std::string& rel, mode_t mode = 0755) {
    if (mkdir(Path(rel).c_str(), mode) != 0) return Fail(errno, "mkdir " + rel);
    facts_->folders++;
    return 0;
  }

  // A new file of size bytes of kind fill; extents >= 0 makes it sparse:
  // that many 64 KiB extents (smaller in a small file) over holes.
  int File(const std::string& rel, uint64_t size, Fill fill, int extents = kDense) {
    // O_EXCL makes a name used twice an error instead of silently replacing the first file and
    // counting both.
    TRY(Put(rel, O_EXCL, size, fill, extents));
    facts_->files++;
    facts_->sparse += extents != kDense;
    // Adds the length, not the space on disk, so a sparse file counts in full here and for the
    // largest.
    facts_->bytes += size;
    facts_->largest = std::max(facts_->largest, size);
    return 0;
  }

  // Writes rel anew (created when missing) with size bytes of kind fill.
  int Rewrite(const std::string& rel, uint64_t size, Fill fill) {
    return Put(rel, O_TRUNC, size, fill, kDense);
  }

  int HardLink(const std::string& rel, const std::string& existing) {
    if (link(Path(existing).c_str(), Path(rel).c_str()) != 0) return Fail(errno, "link " + rel);
    facts_->hardLinks++;
    return 0;
  }

  int Symlink(const std::string& rel, const std::string& target) {
    if (symlink(target.c_str(), Path(rel).c_str()) != 0) return Fail(errno, "symlink " + rel);
    facts_->symlinks++;
    return 0;
  }

  int Fifo(const std::string& rel) {
    if (mkfifo(Path(rel).c_str(), 0640) != 0) return Fail(errno, "mkfifo " + rel);
    facts_->fifos++;
    return 0;
  }

  int Mode(const std::string& rel, mode_t mode) {
    if (chmod(Path(rel).c_str(), mode) != 0) return Fail(errno, "chmod " + rel);
    // Counted only when nobody may write: 0444 and 0400 count, 0640 does not.
    if ((mode & 0222) == 0) facts_->readOnly++;
    return 0;
  }

  // Sets an attribute; a file system that refuses the kind leaves it out
  // with a note (once), anything else fails.
  int Xattr(const std::string& rel, const std::string& name, const std::string& value,
            unsigned* count, const char* kind) {
    // A kind refused once is not tried again, so the note appears once. Extended attributes and
    // ACLs are separate kinds, and losing one does not stop the other.
    if (refused_.count(kind)) return 0;
    // The call with l acts on the entry itself and not on a link's target. Linux does not allow
    // user attributes on symbolic links, so callers give them to files and folders only.
    if (lsetxattr(Path(rel).c_str(), name.c_str(), value.data(), value.size(), 0) == 0) {
      ++*count;
      return 0;
    }
    if (errno == ENOTSUP || errno == EOPNOTSUPP) {
      refused_.insert(kind);
      facts_->notes.push_back(std::string(kind) + " left out: the file system refuses them");
      return 0;
    }
    return Fail(errno, "set " + name + " on " + rel);
  }

  int UserXattr(const std::string& rel, const std::string& name, const std::string& value) {
    return Xattr(rel, "user." + name, value, &facts_->xattrs, "extended attributes");
  }
  int Acl(const std::string& rel, bool forDefault, const std::vector<AclEntry>& entries) {
    return Xattr(rel, forDefault ? "system.posix_acl_default" : "system.posix_acl_access",
                 AclBlob(entries), &facts_->acls, "ACLs");
  }

  // Gives rel the owner and group when running as root; else a note, once.
  int Owner(const std::string& rel, uid_t uid, gid_t gid) {
    if (geteuid() != 0) {
      // insert tells whether the word is new, which limits the note to the first call; the step
      // still succeeds.
      if (refused_.insert("owners").second)
        facts_->notes.push_back("owners left out: changing them needs root");
      return 0;
    }
    if (lchown(Path(rel).c_str(), uid, gid) != 0) return Fail(errno, "chown " + rel);
    facts_->owned++;
    return 0;
  }

  // Only records the time; Times applies it at the end. rel must be spelled as ScanTree reports
  // it, or the entry gets a seeded time instead.
  void FixTime(const std::string& rel, const timespec& t) { fixed_[rel] = t; }

  // Gives every entry its times: the fixed ones where set, seeded ones
  // from 1970 to 2100 elsewhere, folders included. Counts the empty folders.
  int Times() {
    std::vector<TreeEntry> all;
    if (int err = ScanTree(top_, ScanOptions{}, &all, what_)) return err;
    // A folder is empty when no scanned entry names it as its parent. The top is entered as "."
    // and so is never counted as empty.
    std::set<std::string> parents;
    for (const TreeEntry& e : all) {
      size_t slash = e.path.rfind('/');
      parents.insert(slash == std::string::npos ? "." : e.path.substr(0, slash));
    }
    for (const TreeEntry& e : all)
      facts_->emptyFolders += S_ISDIR(e.st.st_mode) && !parents.count(e.path);
    for (const TreeEntry& e : all) {
      timespec ts[2];
      // Both times are drawn even for an entry with a fixed one, so fixing a time does not shift
      // the times of the entries after it. ts[0] is the access time and ts[1] the modification
      // time.
      ts[1] = {time_t(rng_.Below(kLastTime + 1)), long(rng_.Below(1000000000))};
      ts[0] = {time_t(rng_.Below(kLastTime + 1)), long(rng_.Below(1000000000))};
      auto it = fixed_.find(e.path);
      if (it != fixed_.end()) ts[0] = ts[1] = it->second;
      // Without the flag a link would pass its times on to its target, and a dangling one would
      // fail.
      if (utimensat(AT_FDCWD, Path(e.path).c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(errno, "set times of " + e.path);
    }
    return 0;
  }

 private:
  // Shared by File and Rewrite, which differ in how: O_EXCL demands a new name, O_TRUNC empties an
  // old one. A dense file is written in pieces of at most 1 MiB, the size of buf_; a sparse one
  // gets its length first and then a few extents.
  int Put(const std::string& rel, int how, uint64_t size, Fill fill, int extents) {
    int fd = open(Path(rel).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | how, 0644);
    if (fd < 0) return Fail(errno, "create " + rel);
    int err = 0;
    if (extents == kDense) {
      for (uint64_t off = 0; err == 0 && off < size;) {
        size_t n = size_t(std::min<uint64_t>(buf_.size(), size - off));
        FillBytes(&rng_, fill, off, buf_.data(), n);
        err = WriteAll(fd, buf_.data(), n, off_t(off));
        off += n;
      }
    } else {
      // Sets the full length at once, so whatever no extent covers stays a hole, the end of the
      // file included.
      if (ftruncate(fd, off_t(size)) != 0) err = errno;
      // An eighth of the size rounded down to whole 4,096-byte blocks, at most 64 KiB: 1 MiB gives
      // 64 KiB extents in 16 slots. Below 32,768 bytes the extent is 0 and the file stays a hole.
      const uint64_t extent = std::min<uint64_t>(64 * 1024, size / 8 / 4096 * 4096);
      const uint64_t slots = extent ? size / extent : 0;
      for (int i = 0; err == 0 && i < extents && slots > 2; ++i) {
        // With 16 slots this picks 1 to 14, so the file both starts and ends with a hole. A slot
        // may be drawn twice, which leaves fewer extents than asked for.
        uint64_t off = (1 + rng_.Below(slots - 2)) * extent;  // never the last slot
        FillBytes(&rng_, fill, off, buf_.data(), size_t(extent));
        err = WriteAll(fd, buf_.data(), size_t(extent), off_t(off));
      }
    }
    // Closing can report a late write error; an earlier error is the one kept.
    if (close(fd) != 0 && err == 0) err = errno;
    return err ? Fail(err, "write " + rel) : 0;
  }

  std::string top_;
  Rng rng_;
  SampleFacts* facts_;
  std::string* what_;
  std::vector<char> buf_;
  std::set<std::string> refused_;          // kinds the file system or rights refuse
  std::map<std::string, timespec> fixed_;  // relative path to its chosen time
};

// Relies on the fills being numbered 0 to 3, as do the other casts to Fill here.
Fill FillOf(unsigned i) { return Fill(i % 4); }

int Sizes(Maker* m, SampleFacts* f) {
  TRY(m->Folder("sizes"));
  std::vector<uint64_t> sizes{0, 1};
  // Each boundary is tried one below, on and one above it: 9 * 3 sizes with 0 and 1 make 29 files.
  // The size is part of the name, so a repeated size could clash under O_EXCL.
  for (uint64_t b : kBoundaries) sizes.insert(sizes.end(), {b - 1, b, b + 1});
  for (unsigned i = 0; i < sizes.size(); ++i) {
    Fill fill = FillOf(i);
    TRY(m->File("sizes/size " + std::to_string(sizes[i]) + FillExt(fill), sizes[i], fill));
    f->boundaryFiles++;
  }
  return 0;
}

// The shifts give whole, half and quarter shares: for 64 MiB the dense files are 64, 32, 16 and 16
// MiB, twice mib together. The two large sparse files have the full length but take little room.
int Big(Maker* m, uint64_t mib) {
  TRY(m->Folder("big"));
  TRY(m->File("big/random.bin", mib << 20, Fill::kRandom));
  TRY(m->File("big/repeated.txt", mib << 19, Fill::kRepeat));
  TRY(m->File("big/text.txt", mib << 18, Fill::kText));
  TRY(m->File("big/zeros.bin", mib << 18, Fill::kZero));
  TRY(m->Folder("sparse"));
  TRY(m->File("sparse/holes.bin", mib << 20, Fill::kRandom, 3));
  TRY(m->File("sparse/text over holes.txt", 1 << 20, Fill::kText, 2));
  TRY(m->File("sparse/all hole.bin", mib << 20, Fill::kZero, 0));
  return 0;
}

int Names(Maker* m, SampleFacts* f) {
  TRY(m->Folder("names"));
  // File names on Linux may have 255 bytes: 251 + ".txt" reaches that, and so do 127 two-byte
  // letters and "x". The second has only 128 characters, so limits in bytes and in characters part
  // here.
  std::string ascii(251, 'L'), wide;
  while (wide.size() < 254) wide += "é";  // two bytes each
  for (const std::string& n : {ascii + ".txt", wide + "x"}) {
    TRY(m->File("names/" + n, n.size(), Fill::kText));
    f->longNames++;
  }
  TRY(m->Folder("names/" + std::string(255, 'F')));
  f->longNames++;
  // Non-ASCII names; the last two are one name composed and decomposed.
  for (const char* n : {"Übersicht.txt", "日本語のファイル.txt", "Привет мир.txt", "emoji 🎉.txt",
                        "Ελληνικά.dat", "café.txt", "cafe\xcc\x81.txt"})
    TRY(m->File(std::string("names/") + n, 100 + m->rng()->Below(5000), Fill::kText));
  TRY(m->Folder("names/forbidden"));
  for (const char* n : kForbidden) {
    TRY(m->File(std::string("names/forbidden/") + n, m->rng()->Below(3000), Fill::kRandom));
    f->forbiddenNames++;
  }
  // The folder's own name is counted as forbidden, the file inside it is not, which makes 13 with
  // the 12 names of the table.
  TRY(m->Folder("names/forbidden/folder: with <all> \"of\" them|*?"));
  TRY(m->File("names/forbidden/folder: with <all> \"of\" them|*?/inside.txt", 321, Fill::kText));
  f->forbiddenNames++;
  TRY(m->Folder("names/case"));
  // These names differ only in case, so the tree needs a file system that tells case apart;
  // elsewhere the second file fails with O_EXCL.
  for (const char* n : {"Readme.txt", "README.txt", "readme.txt"}) {
    TRY(m->File(std::string("names/case/") + n, 10 + m->rng()->Below(100), Fill::kText));
    f->caseSiblings++;
  }
  for (const char* n : {"Docs", "docs"}) {
    TRY(m->Folder(std::string("names/case/") + n));
    TRY(m->File(std::string("names/case/") + n + "/index.txt", 50, Fill::kText));
    f->caseSiblings++;
  }
  return 0;
}

// Needs the folders and files of Names to exist already, since one hard link goes to the 255-byte
// name there.
int Links(Maker* m) {
  TRY(m->Folder("empty"));
  TRY(m->Folder("empty/nested"));
  TRY(m->Folder("empty/nested/deeper"));
  TRY(m->Folder("empty/leer ü"));
  TRY(m->Folder("links"));
  TRY(m->Folder("links/sub"));
  TRY(m->File("links/target.txt", 5000, Fill::kText));
  TRY(m->HardLink("links/second name.txt", "links/target.txt"));
  TRY(m->HardLink("links/sub/third name.txt", "links/target.txt"));
  TRY(m->HardLink("names/hard link to a long name", "names/" + std::string(251, 'L') + ".txt"));
  TRY(m->File("links/empty a", 0, Fill::kZero));
  // Two names for one empty file: there is no data by which to tell a link from a second empty
  // file, only the inode.
  TRY(m->HardLink("links/sub/empty b", "links/empty a"));
  TRY(m->Symlink("links/to file", "target.txt"));
  // A link's target is read from the folder that holds the link, so this one leads to
  // links/target.txt.
  TRY(m->Symlink("links/sub/up to file", "../target.txt"));
  TRY(m->Symlink("links/to folder", "../sizes"));
  TRY(m->Symlink("links/to empty folder", "../empty/nested"));
  TRY(m->Symlink("links/dangling", "nowhere/missing.txt"));
  TRY(m->Symlink("links/absolute dangling", "/nonexistent/sample target"));
  TRY(m->Symlink("links/to non-ASCII", "../names/Übersicht.txt"));
  // Following this link never ends and gives ELOOP, so it can only be read as a link.
  TRY(m->Symlink("links/to itself", "to itself"));
  TRY(m->Folder("special"));
  TRY(m->Fifo("special/fifo"));
  TRY(m->Fifo("special/fifo ü"));
  return 0;
}

int Times(Maker* m) {
  TRY(m->Folder("times"));
  for (const timespec& t : kTimes) {
    // The name carries the expected time as seconds and nanoseconds without padding: "at 1.1.txt"
    // has 1 s and 1 ns.
    std::string rel = "times/at " + std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
    TRY(m->File(rel + ".txt", 64, Fill::kText));
    m->FixTime(rel + ".txt", t);
  }
  TRY(m->Folder("times/folder at 0"));
  m->FixTime("times/folder at 0", kTimes[0]);
  // Points to the file whose time is 0 while the link itself gets 2100-01-01, so times set through
  // the link by mistake would show on the file.
  TRY(m->Symlink("times/link at 2100", "at 0.0.txt"));
  m->FixTime("times/link at 2100", kTimes[7]);
  return 0;
}

// Attributes, ACLs, modes and owners: attributes first, while files are
// writable, then modes, then ACLs (which set the group bits from their mask).
int Metadata(Maker* m) {
  TRY(m->Folder("meta"));
  TRY(m->File("meta/tagged.txt", 777, Fill::kText));
  std::string binary, big(2000, 'v');
  // Holds each byte value once, zero included, so the value must be handled by its length and not
  // as a C string.
  for (int i = 0; i < 256; ++i) binary += char(i);
  TRY(m->UserXattr("meta/tagged.txt", "comment", "a comment, with ü"));
  TRY(m->UserXattr("meta/tagged.txt", "empty", ""));
  TRY(m->UserXattr("meta/tagged.txt", "binary", binary));
  TRY(m->UserXattr("meta/tagged.txt", "big", big));
  TRY(m->Folder("meta/tagged folder"));
  TRY(m->UserXattr("meta/tagged folder", "folder", "yes"));

  const struct {
    const char* name;
    mode_t mode;
  } kModes[] = {{"read only.txt", 0444},  {"owner read only.txt", 0400},
                {"private.txt", 0600},    {"program.sh", 0755},
                {"group read.txt", 0640}, {"tagged read only.bin", 0444}};
  for (const auto& k : kModes) {
    std::string rel = std::string("meta/") + k.name;
    TRY(m->File(rel, 100 + m->rng()->Below(3000), Fill::kRandom));
    // Has to come before Mode: setting a user attribute needs write permission on the file, which
    // 0444 takes from everyone but root.
    if (rel == "meta/tagged read only.bin") TRY(m->UserXattr(rel, "kept", "while read-only"));
    TRY(m->Mode(rel, k.mode));
  }
  TRY(m->Folder("meta/private folder", 0700));
  TRY(m->File("meta/private folder/inside.txt", 99, Fill::kText));

  TRY(m->File("meta/acl file.txt", 2000, Fill::kText));
  TRY(m->Acl("meta/acl file.txt", false,
             {{kUserObj, 6, 0},
              {kUser, 6, 4242},
              {kGroupObj, 4, 0},
              {kGroup, 4, 4243},
              {kMask, 6, 0},
              {kOther, 4, 0}}));
  TRY(m->Folder("meta/acl folder"));
  const std::vector<AclEntry> folderAcl{
      {kUserObj, 7, 0}, {kUser, 5, 4242}, {kGroupObj, 5, 0}, {kMask, 5, 0}, {kOther, 0, 0}};
  // The first ACL governs the folder itself, the second is the default that new entries inside
  // take over; it has to be there before the entries below are made.
  TRY(m->Acl("meta/acl folder", false, folderAcl));
  TRY(m->Acl("meta/acl folder", true, folderAcl));
  TRY(m->File("meta/acl folder/inherits.txt", 300, Fill::kText));  // takes the default ACL
  TRY(m->Folder("meta/acl folder/inherits too"));

  TRY(m->File("meta/owned.txt", 123, Fill::kText));
  TRY(m->Owner("meta/owned.txt", 4242, 4243));
  TRY(m->Folder("meta/owned folder"));
  TRY(m->Owner("meta/owned folder", 4243, 4242));
  TRY(m->Symlink("meta/owned link", "owned.txt"));
  TRY(m->Owner("meta/owned link", 4244, 4244));
  return 0;
}

// Folders' own security: a sticky folder anyone may write, and a folder of another
// user with an attribute and a default ACL, which its file inherits. Made last, so
// that the files made before keep their contents from one version to the next.
int FolderSecurity(Maker* m) {
  TRY(m->Folder("meta/shared folder"));
  // mkdir alone would lose the write bits for group and others to the mask 022 that Masked sets;
  // chmod is not subject to it.
  TRY(m->Mode("meta/shared folder", 01777));
  TRY(m->Folder("meta/their folder", 0750));
  TRY(m->UserXattr("meta/their folder", "owner", "someone else"));
  TRY(m->Acl("meta/their folder", true,
             {{kUserObj, 7, 0}, {kUser, 7, 4242}, {kGroupObj, 5, 0}, {kMask, 7, 0}, {kOther, 0, 0}}));
  TRY(m->File("meta/their folder/theirs.txt", 200, Fill::kText));
  TRY(m->Owner("meta/their folder/theirs.txt", 4245, 4246));
  TRY(m->Owner("meta/their folder", 4245, 4246));
  return 0;
}

// Seeded folders a few levels deep and many small files of every fill,
// for the incremental change to work on.
int Bulk(Maker* m) {
  constexpr unsigned kFolders = 24, kFiles = 600;
  constexpr size_t kParts = sizeof kNameParts / sizeof *kNameParts;
  constexpr size_t kExts = sizeof kExtensions / sizeof *kExtensions;
  Rng* r = m->rng();
  std::vector<std::string> folders{"bulk"};
  TRY(m->Folder("bulk"));
  for (unsigned i = 1; i < kFolders; ++i) {
    std::string rel =
        folders[r->Below(i)] + "/" + kNameParts[r->Below(kParts)] + " " + std::to_string(i);
    TRY(m->Folder(rel));
    folders.push_back(rel);
  }
  for (unsigned i = 0; i < kFiles; ++i) {
    unsigned k = unsigned(r->Below(17));
    // Spreads the sizes evenly over powers of two instead of over bytes: k = 0 is empty, k = 1 is
    // 1 byte, k = 5 is 16 to 31 and k = 16 is 32,768 to 65,535. Small files are therefore as
    // common as large ones.
    uint64_t size = k == 0 ? 0 : (uint64_t(1) << (k - 1)) + r->Below(uint64_t(1) << (k - 1));
    std::string rel = folders[r->Below(kFolders)] + "/" + kNameParts[r->Below(kParts)] + "-" +
                      std::to_string(i) + kExtensions[r->Below(kExts)];
    TRY(m->File(rel, size, Fill(r->Below(4))));
    // Every 25th file gets an attribute, 24 of the 600.
    if (i % 25 == 0) TRY(m->UserXattr(rel, "index", std::to_string(i)));
  }
  return 0;
}

int Generate(const std::string& folder, const SampleSpec& spec, SampleFacts* facts,
             std::string* what) {
  // An existing folder is an error, so a sample is never mixed into other files. The top is made
  // outside Maker and is not counted among the folders.
  if (mkdir(folder.c_str(), 0755) != 0) return *what = "mkdir " + folder, errno;
  Maker m(folder, spec.seed, facts, what);
  TRY(Sizes(&m, facts));
  TRY(Big(&m, spec.mib));
  TRY(Names(&m, facts));
  TRY(Links(&m));
  TRY(Times(&m));
  TRY(Metadata(&m));
  TRY(Bulk(&m));
  TRY(FolderSecurity(&m));
  return m.Times();
}

// Alters a sample in a fixed order: change files, delete, add, set folder times, rename one
// folder. Paths come from the scan made at the start, so the rename has to stay last. An error
// stops midway and leaves what is done, with the facts counting it so far.
int Change(const std::string& folder, uint64_t seed, ChangeFacts* facts, std::string* what) {
  constexpr unsigned kAdd = 200, kDelete = 200;
  std::vector<TreeEntry> all;
  if (int err = ScanTree(folder, ScanOptions{}, &all, what)) return err;
  // Writable files of one name; the changed ones first, then the deleted ones.
  std::vector<const TreeEntry*> files, folders;
  unsigned regular = 0;
  for (const TreeEntry& e : all) {
    regular += S_ISREG(e.st.st_mode);
    // Files with several names are left out, as a change to one would show under the others too.
    // So are those their owner may not write.
    if (S_ISREG(e.st.st_mode) && e.st.st_nlink == 1 && (e.st.st_mode & 0200)) files.push_back(&e);
    if (S_ISDIR(e.st.st_mode) && (e.st.st_mode & 0200)) folders.push_back(&e);
  }
  // One in twenty of all regular files, read-only and linked ones included: 700 give 35 changes,
  // which need at least 35 + 200 + 1 = 236 files in the list.
  const unsigned changes = std::max(1u, regular / 20);
  if (files.size() < changes + kDelete + 1)
    return *what = "too few writable files to change", EINVAL;
  // Separate from the generator inside m, which makes the contents, so the amount of data written
  // does not affect which files are chosen.
  Rng rng{seed};
  // Shuffles the pointers, after which the first stretch is changed and the next deleted. The two
  // stretches do not overlap, so no file is both.
  for (size_t i = files.size() - 1; i > 0; --i) std::swap(files[i], files[rng.Below(i + 1)]);

  Maker m(folder, seed, nullptr, what);
  // New times, after 2027; the folders whose entries changed get one too.
  auto stamp = [&](const std::string& rel, const timespec* atime) {
    timespec ts[2] = {{time_t(1800000000 + rng.Below(100000000)), long(rng.Below(1000000000))}, {}};
    // Access and modification time are the same unless the caller passes an access time to keep.
    ts[1] = ts[0];
    if (atime) ts[0] = *atime;
    if (utimensat(AT_FDCWD, m.Path(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
      return m.Fail(errno, "set times of " + rel);
    return 0;
  };
  std::set<std::string> touched;
  auto parent = [](const std::string& rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string(".") : rel.substr(0, slash);
  };
  for (unsigned i = 0; i < changes; ++i) {
    const TreeEntry& e = *files[i];
    uint64_t size = uint64_t(e.st.st_size);
    // Takes turns: 0 writes new contents at the same length, 1 changes the length, 2 changes only
    // the time.
    unsigned how = i % 3;
    if (how == 0 && size == 0) how = 1;  // an empty file cannot keep its length
    if (how != 2) {
      // Always gives another length: 10,000 becomes 5,000, and 100 becomes 101 to 4,196.
      if (how == 1) size = size > 8192 ? size / 2 : size + 1 + rng.Below(4096);
      TRY(m.Rewrite(e.path, size, Fill(rng.Below(2))));
    }
    // Writing has just set the time to now, so the stamp must follow it. The access time from the
    // scan is put back.
    TRY(stamp(e.path, &e.st.st_atim));
    // how may have turned from 0 to 1 above, so an empty file counts as resized.
    ++(how == 0 ? facts->rewritten : how == 1 ? facts->resized : facts->touched);
  }
  for (unsigned i = changes; i < changes + kDelete; ++i) {
    if (unlink(m.Path(files[i]->path).c_str()) != 0)
      return m.Fail(errno, "delete " + files[i]->path);
    touched.insert(parent(files[i]->path));
    facts->deleted++;
  }
  for (unsigned i = 0; i < kAdd; ++i) {
    const std::string& in = folders[rng.Below(folders.size())]->path;
    // The seed in the name keeps files added by changes with different seeds apart: "added
    // 7-0.txt" and "added 8-0.txt".
    std::string rel = (in == "." ? "" : in + "/") + "added " + std::to_string(seed) + "-" +
                      std::to_string(i) + ".txt";
    TRY(m.Rewrite(rel, rng.Below(20000), Fill(rng.Below(4))));
    TRY(stamp(rel, nullptr));
    touched.insert(in);
    facts->added++;
  }
  // Waits until all deleting and adding is done, since each of those sets the folder's time to
  // now. The set gives each folder one stamp.
  for (const std::string& rel : touched) TRY(stamp(rel, nullptr));
  // The folder of a changed file, below the top.
  for (unsigned i = 0; i < changes && facts->renamedFrom.empty(); ++i)
    if (parent(files[i]->path) != ".") facts->renamedFrom = parent(files[i]->path);
  // Stays empty when every changed file lies directly in the top, and then nothing is renamed.
  if (!facts->renamedFrom.empty()) {
    facts->renamedTo = facts->renamedFrom + " renamed " + std::to_string(seed);
    if (rename(m.Path(facts->renamedFrom).c_str(), m.Path(facts->renamedTo).c_str()) != 0)
      return m.Fail(errno, "rename " + facts->renamedFrom);
    // Renaming changes the time of the folder above, so that one is stamped again. Its own path is
    // not affected by the new name.
    TRY(stamp(parent(facts->renamedFrom), nullptr));
  }
  return 0;
}

// Runs make with modes as asked whatever the caller's mask (the process's,
// put back after).
template <class F>
int Masked(F make) {
  // Under a caller's mask of 077 a folder asked for as 0755 would come out as 0700. The mask 022
  // takes nothing from the modes 0755, 0750, 0700, 0644 and 0640 used at creation.
  const mode_t mask = umask(022);
  int err = make();
  umask(mask);
  return err;
}

}  // namespace

int GenerateSample(const std::string& folder, const SampleSpec& spec, SampleFacts* facts,
                   std::string* what) {
  *facts = SampleFacts();
  // With 0 the files of Big would have no length and no extents.
  if (spec.mib < 1) return *what = "--mib is at least 1", EINVAL;
  return Masked([&] { return Generate(folder, spec, facts, what); });
}

int ChangeSample(const std::string& folder, uint64_t seed, ChangeFacts* facts, std::string* what) {
  *facts = ChangeFacts();
  return Masked([&] { return Change(folder, seed, facts, what); });
}

}  // namespace bench
