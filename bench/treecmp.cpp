/*
 * Scans two trees into lists of entries, pairs the entries up and records each difference as a
 * line of text. CompareTrees picks one of three ways to pair: a merge walk over paths, a match by
 * contents for a flat copy, or a folder-by-folder walk by Mac names. Each way hands its pairs to a
 * Comparer, which tests one pair at a time and drops ignored kinds in Add. Hard links can be
 * judged only across several pairs, so the path and flat ways collect their regular files and
 * check them last.
 */
#include "bench/treecmp.h"

#include <sys/sysmacros.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>

#include "bench/treescan.h"

namespace bench {

namespace {

// The words ParseKinds accepts. "top" and "folder" never start a line: they are switches that On
// tests to skip work.
const char* const kKinds[] = {"missing", "extra",    "kind",  "size",  "data", "mtime",
                              "atime",   "mode",     "owner", "xattr", "acl",  "target",
                              "device",  "hardlink", "name",  "top",   "folder", "rsrc",
                              "finder",  "created",  "locked"};

constexpr char kResource[] = "user.AFP_Resource";
constexpr char kInfo[] = "user.AFP_AfpInfo";
constexpr char kDates[] = "user.kestrum.mac";
constexpr size_t kInfoSize = 60;
constexpr int64_t kMacEpochOffset = 2082844800;  // seconds from 1904 to 1970

// A newline in a name shows as \x0a, so it cannot break a report line in two, while bytes from
// 0x80 up pass unchanged and keep UTF-8 readable. The loop variable must be unsigned: as signed
// chars those bytes would be below 0x20 and be escaped.
std::string Shown(const std::string& path) {
  std::string s;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      s += b;
    } else {
      s += char(c);
    }
  }
  return s;
}

// The fraction is padded to nine digits, so 5 s and 7 ns reads 5.000000007 and not 5.7.
std::string Time(const timespec& t) {
  char b[48];
  std::snprintf(b, sizeof b, "%lld.%09ld", static_cast<long long>(t.tv_sec), t.tv_nsec);
  return b;
}

std::string Octal(mode_t m) {
  char b[16];
  std::snprintf(b, sizeof b, "%04o", unsigned(m & 07777));
  return b;
}

// Keeps a reference to the options and a pointer to the caller's lines, so both must outlive it.
// CompareFlat also makes short-lived ones with a private list, to test a pair without reporting
// it.
class Comparer {
 public:
  Comparer(const CompareOptions& o, std::vector<std::string>* lines) : o_(o), lines_(lines) {}

  const CompareOptions& options() const { return o_; }
  bool On(const char* kind) const { return !o_.ignore.count(kind); }

  void Add(const char* kind, const std::string& rest) {
    if (On(kind)) lines_->push_back(std::string(kind) + " " + rest);
  }

  // Equal within the time step: both taken down to a multiple of it.
  bool SameTime(const timespec& a, const timespec& b) const {
    // Keeps the divisions below off zero for a step of 0 or less. With step 100, 100 ns and 199 ns
    // both give 1 and are equal, while 199 and 200 give 1 and 2 and differ, though only 1 ns
    // apart.
    const long step = o_.timeStep > 0 ? o_.timeStep : 1;
    return a.tv_sec == b.tv_sec && a.tv_nsec / step == b.tv_nsec / step;
  }

  // Compares the texts as they will be printed, so callers must first mask or format a and b down
  // to the part that counts.
  void Pair(const char* kind, const std::string& path, const std::string& a, const std::string& b) {
    if (a != b) Add(kind, Shown(path) + ": " + a + " in A, " + b + " in B");
  }

  // Everything but the names of x (from A) and y (from B), reported under x's path.
  void Entries(const TreeEntry& x, const TreeEntry& y) {
    if (o_.mac) return MacEntries(x, y);
    const std::string& p = x.path;
    mode_t kind = x.st.st_mode & S_IFMT;
    if (kind != (y.st.st_mode & S_IFMT)) {
      Pair("kind", p, KindName(x.st.st_mode), KindName(y.st.st_mode));
      return;
    }
    if (kind == S_IFREG) {
      // Hashes are consulted only for equal lengths, so a changed length gives a size line and no
      // data line on top.
      if (x.st.st_size != y.st.st_size)
        Pair("size", p, std::to_string(x.st.st_size), std::to_string(y.st.st_size));
      else if (x.sha != y.sha)
        Add("data", Shown(p) + ": contents differ");
    }
    if (kind == S_IFLNK)
      Pair("target", p, "'" + Shown(x.target) + "'", "'" + Shown(y.target) + "'");
    if (kind == S_IFCHR || kind == S_IFBLK)
      Pair("device", p, Device(x.st.st_rdev), Device(y.st.st_rdev));
    // SameTime decides, using the step; Pair then prints the exact times.
    if (!SameTime(x.st.st_mtim, y.st.st_mtim)) Pair("mtime", p, Time(x.st.st_mtim), Time(y.st.st_mtim));
    if ((kind == S_IFREG || kind == S_IFDIR) && !SameTime(x.st.st_atim, y.st.st_atim))
      Pair("atime", p, Time(x.st.st_atim), Time(y.st.st_atim));
    // Ignoring "folder" leaves out the folders' modes, owners, ACLs and attributes.
    if (kind == S_IFDIR && !On("folder")) return;
    // A symbolic link's own permission bits carry no meaning on Linux, so links are left out here;
    // their owner is still compared below.
    if (kind != S_IFLNK) Pair("mode", p, Octal(x.st.st_mode), Octal(y.st.st_mode));
    Pair("owner", p, std::to_string(x.st.st_uid) + ":" + std::to_string(x.st.st_gid),
         std::to_string(y.st.st_uid) + ":" + std::to_string(y.st.st_gid));
    Xattrs(p, x.xattrs, y.xattrs);
  }

  // The pass over A finds names B lacks or holds with another value, so the pass over B has to
  // look only for names A lacks.
  void Xattrs(const std::string& p, const std::map<std::string, std::string>& a,
              const std::map<std::string, std::string>& b) {
    auto kind = [](const std::string& name) {
      return name.rfind("system.posix_acl_", 0) == 0 ? "acl" : "xattr";
    };
    for (const auto& [name, value] : a) {
      auto it = b.find(name);
      if (it == b.end())
        Add(kind(name), Shown(p) + ": " + Shown(name) + " only in A");
      else if (it->second != value)
        Add(kind(name), Shown(p) + ": " + Shown(name) + " differs");
    }
    for (const auto& [name, value] : b)
      if (!a.count(name)) Add(kind(name), Shown(p) + ": " + Shown(name) + " only in B");
  }

  // Files linked together on one side must be linked together on the other.
  // pairs: each regular file of A with its counterpart in B.
  void HardLinks(const std::vector<std::pair<const TreeEntry*, const TreeEntry*>>& pairs) {
    if (!On("hardlink")) return;
    // Both directions are needed, since a group may be whole on one side and split on the other.
    // If A links p, q and r but B links just p and q, the first call reports all three and the
    // second finds nothing.
    LinkSide(pairs, false, "linked in A, not in B");
    LinkSide(pairs, true, "linked in B, not in A");
  }

 private:
  // What a Mac keeps of x and y.
  void MacEntries(const TreeEntry& x, const TreeEntry& y) {
    const std::string& p = x.path;
    const mode_t kind = x.st.st_mode & S_IFMT;
    if (kind != (y.st.st_mode & S_IFMT)) return Pair("kind", p, KindName(x.st.st_mode), KindName(y.st.st_mode));
    if (kind == S_IFREG) {
      if (x.st.st_size != y.st.st_size)
        Pair("size", p, std::to_string(x.st.st_size), std::to_string(y.st.st_size));
      else if (x.sha != y.sha)
        Add("data", Shown(p) + ": contents differ");
      if (Attr(x, kResource) != Attr(y, kResource)) Add("rsrc", Shown(p) + ": resource forks differ");
    }
    // Links, devices and other kinds stop here: for them the kind alone is compared.
    if (kind != S_IFREG && kind != S_IFDIR) return;
    if (Finder(x) != Finder(y)) Add("finder", Shown(p) + ": Finder information differs");
    if (x.st.st_mtim.tv_sec != y.st.st_mtim.tv_sec)
      Pair("mtime", p, std::to_string(x.st.st_mtim.tv_sec), std::to_string(y.st.st_mtim.tv_sec));
    if (!o_.macClient) return;
    uint32_t cx = 0, cy = 0, lx = 0, ly = 0;
    MacDates(x, &cx, &lx);
    MacDates(y, &cy, &ly);
    Pair("created", p, std::to_string(cx), std::to_string(cy));
    Pair("locked", p, std::to_string(lx), std::to_string(ly));
    // The setuid, setgid and sticky bits, which Entries does compare, are masked off here.
    Pair("mode", p, Octal(x.st.st_mode & 0777), Octal(y.st.st_mode & 0777));
    Pair("owner", p, std::to_string(x.st.st_uid) + ":" + std::to_string(x.st.st_gid),
         std::to_string(y.st.st_uid) + ":" + std::to_string(y.st.st_gid));
  }

  // Absent and empty look the same to the callers; Finder and MacDates then reach their fallbacks
  // through their length checks.
  static std::string Attr(const TreeEntry& e, const char* name) {
    const auto it = e.xattrs.find(name);
    return it == e.xattrs.end() ? std::string() : it->second;
  }

  // The Finder information as compared: absent (or of another form) as all
  // zero, bytes 8-11 (the item's id) left out, and the masks asked for.
  std::string Finder(const TreeEntry& e) const {
    std::string s = Attr(e, kInfo);
    // The explicit length 4 keeps the NUL in the tag; built from the plain literal, the string
    // would end before it.
    if (s.size() != kInfoSize || s.compare(0, 4, std::string("AFP\0", 4)) != 0) {
      s.assign(kInfoSize, '\0');
      // The blank record still carries these eight leading bytes, so it equals a stored record
      // that begins with them and is zero from byte 12 on.
      s.replace(0, 8, std::string("AFP\0\0\0\1\0", 8));
    }
    for (int i = 8; i < 12; ++i) s[size_t(i)] = 0;
    if (o_.macNoLocation)
      for (int i = 26; i < 30; ++i) s[size_t(i)] = 0;  // the icon's location
    if (o_.macNoFlagBits) {
      // Byte 24 is the high half of the flags, so bit 8 is its lowest bit: flags 0x0101 become
      // 0x0000 after both masks.
      s[24] = char(s[24] & ~0x01);  // bit 8 of the big-endian flags
      s[25] = char(s[25] & ~0x01);  // bit 0
    }
    return s;
  }

  // The creation date and lock bit: user.kestrum.mac, else the mtime as a
  // Mac date and not locked.
  static void MacDates(const TreeEntry& e, uint32_t* created, uint32_t* locked) {
    const std::string d = Attr(e, kDates);
    // Reads four bytes, highest first. The casts through uint8_t stop a byte such as 0x80 from
    // being sign-extended over the others. The length must be checked before any call.
    auto be = [&](size_t at) {
      return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 | uint32_t(uint8_t(d[at + 2])) << 8 |
             uint32_t(uint8_t(d[at + 3]));
    };
    // The date is in bytes 0-3 and the lock in the lowest bit of byte 11; bytes 4-7 are not read.
    // Any other length falls through to the mtime.
    if (d.size() == 12) {
      *created = be(0);
      *locked = be(8) & 1;
      return;
    }
    const time_t t = e.st.st_mtim.tv_sec;
    // The fallback date counts local time, hence the zone offset: mtime 0 in a zone one hour east
    // of UTC gives 2082844800 + 3600 = 2082848400. It depends on the zone this process runs in,
    // and the sum is cut to 32 bits.
    tm local{};
    const long offset = localtime_r(&t, &local) ? local.tm_gmtoff : 0;
    *created = uint32_t(int64_t(t) + offset + kMacEpochOffset);
    *locked = 0;
  }

  static std::string Device(dev_t d) {
    return std::to_string(major(d)) + "," + std::to_string(minor(d));
  }

  // Groups the pairs by inode on one side, then checks that their counterparts on the other side
  // share one inode too. The names in a line are A's paths, whichever side is grouped.
  void LinkSide(const std::vector<std::pair<const TreeEntry*, const TreeEntry*>>& pairs, bool fromB,
                const char* says) {
    using Id = std::pair<dev_t, ino_t>;
    std::map<Id, std::vector<size_t>> groups;  // inode on this side to its pairs
    for (size_t i = 0; i < pairs.size(); ++i) {
      const TreeEntry* e = fromB ? pairs[i].second : pairs[i].first;
      // A file with a link count of 1 has no second name, so it needs no group.
      if (e->st.st_nlink > 1) groups[{e->st.st_dev, e->st.st_ino}].push_back(i);
    }
    for (const auto& [id, members] : groups) {
      // A lone member's other names lie outside the pairs, which leaves nothing to compare.
      if (members.size() < 2) continue;
      bool same = true;
      for (size_t i : members) {
        const TreeEntry* o = fromB ? pairs[i].first : pairs[i].second;
        const TreeEntry* first = fromB ? pairs[members[0]].first : pairs[members[0]].second;
        // Device and inode go together, as inode numbers repeat across file systems.
        same &= o->st.st_dev == first->st.st_dev && o->st.st_ino == first->st.st_ino;
      }
      if (same) continue;
      std::string names;
      for (size_t i : members) names += (names.empty() ? "" : ", ") + Shown(pairs[i].first->path);
      Add("hardlink", names + ": " + says);
    }
  }

  const CompareOptions& o_;
  std::vector<std::string>* lines_;
};

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether n is name with "-K" or "_K" (K a number) put at cut: its extension's dot,
// or its end.
bool NumberedAt(const std::string& name, const std::string& n, size_t cut) {
  const std::string stem = name.substr(0, cut), ext = name.substr(cut);
  // The extra 2 asks for a sign and at least one digit. It also keeps stem and extension from
  // overlapping in n, so mid is not empty when its first byte is read. For "a.txt" cut at 1,
  // "a-12.txt" leaves mid "-12".
  if (n.size() < stem.size() + ext.size() + 2 || n.compare(0, stem.size(), stem) != 0 ||
      n.compare(n.size() - ext.size(), ext.size(), ext) != 0)
    return false;
  const std::string mid = n.substr(stem.size(), n.size() - stem.size() - ext.size());
  if (mid[0] != '-' && mid[0] != '_') return false;
  return mid.find_first_not_of("0123456789", 1) == std::string::npos;
}

// Whether n is name, or name numbered before its extension; a name that begins with
// its only dot (".profile") may take the number before it or at its end.
bool SameOrNumbered(const std::string& name, const std::string& n) {
  if (n == name) return true;
  // Only the last dot counts, so "a.tar.gz" may become "a.tar-2.gz" but not "a-2.tar.gz".
  // ".profile" may become "-1.profile" or ".profile-1".
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && NumberedAt(name, n, dot)) return true;
  return (dot == std::string::npos || dot == 0) && NumberedAt(name, n, name.size());
}

// A merge walk: the entry with the smaller path is the one the other side lacks. Both lists must
// hold the top at index 0 and then ascend by std::string order; otherwise a path present on both
// sides could come out as both missing and extra.
void ComparePaths(const std::vector<TreeEntry>& a, const std::vector<TreeEntry>& b, Comparer* c) {
  std::vector<std::pair<const TreeEntry*, const TreeEntry*>> regular;
  if (c->On("top")) c->Entries(a[0], b[0]);  // the tops' own metadata
  size_t i = 1, j = 1;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].path < b[j].path)) {
      c->Add("missing", Shown(a[i++].path));
    } else if (i == a.size() || b[j].path < a[i].path) {
      c->Add("extra", Shown(b[j++].path));
    } else {
      c->Entries(a[i], b[j]);
      if (S_ISREG(a[i].st.st_mode) && S_ISREG(b[j].st.st_mode)) regular.emplace_back(&a[i], &b[j]);
      ++i, ++j;
    }
  }
  c->HardLinks(regular);
}

// The UTF-8 characters of s.
std::vector<std::string> Chars(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    // Bytes of the form 10xxxxxx continue a character, so they join the byte before them.
    // Malformed input is still split without losing a byte.
    size_t n = 1;
    while (i + n < s.size() && (uint8_t(s[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Whether m is the long form "<start>#<HEX><extension>" of name: the
// extension (the last '.' and at most 6 bytes) equal, the start a beginning
// of name where '_' stands for a character outside ASCII.
bool LongFormOf(const std::string& name, const std::string& m) {
  // For example "Bericht für alle.txt" accepts "Bericht f_r#1A2B.txt": the digits end at the dot,
  // ".txt" agrees, and "Bericht f_r" begins the rest with '_' in place of 'ü'. The value of the
  // digits is not checked.
  const size_t hash = m.rfind('#');
  if (hash == std::string::npos) return false;
  size_t end = hash + 1;
  while (end < m.size() && std::isxdigit(uint8_t(m[end])) && !std::islower(uint8_t(m[end]))) ++end;
  if (end == hash + 1) return false;
  const std::string ext = m.substr(end);
  if (!ext.empty() && (ext[0] != '.' || name.size() < ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0))
    return false;
  // Compared by character, not byte, so that one '_' can stand for a character of several bytes.
  const std::vector<std::string> start = Chars(m.substr(0, hash)), whole = Chars(name.substr(0, name.size() - ext.size()));
  if (start.size() > whole.size()) return false;
  for (size_t i = 0; i < start.size(); ++i)
    if (start[i] != whole[i] && !(start[i] == "_" && uint8_t(whole[i][0]) >= 0x80)) return false;
  return true;
}

// A Mac folder against its restore, folder by folder from the tops.
class MacTrees {
 public:
  // Index runs first because Folder looks entries up by parent path. The entries are kept as
  // positions in a and b, so both vectors must stay alive and unchanged while this object is in
  // use.
  MacTrees(const std::vector<TreeEntry>& a, const std::vector<TreeEntry>& b, Comparer* c) : a_(a), b_(b), c_(c) {
    Index(a, &ka_);
    Index(b, &kb_);
  }
  void Run() {
    if (c_->On("top")) c_->Entries(a_[0], b_[0]);
    Folder(".", ".");
  }

 private:
  using Kids = std::map<std::string, std::vector<size_t>>;  // folder path to its entries
  // Starts at 1 to skip the top itself. "a/b/c" goes under "a/b"; "c", having no slash, goes under
  // ".".
  static void Index(const std::vector<TreeEntry>& all, Kids* kids) {
    for (size_t i = 1; i < all.size(); ++i) {
      const size_t slash = all[i].path.rfind('/');
      (*kids)[slash == std::string::npos ? "." : all[i].path.substr(0, slash)].push_back(i);
    }
  }
  void Folder(const std::string& pa, const std::string& pb) {
    // The [] adds an empty list for a folder without entries. The references stay valid while the
    // recursion below adds more, because std::map does not move its elements; a hash map of
    // another design might.
    const std::vector<size_t>& xs = ka_[pa];
    const std::vector<size_t>& ys = kb_[pb];
    std::vector<size_t> match(xs.size(), SIZE_MAX);
    std::vector<bool> used(ys.size(), false);
    // Exact names are settled for the whole folder before long forms are tried, so a long form
    // cannot take an entry that another one matches by its true name.
    for (int pass = 0; pass < 2; ++pass)
      for (size_t i = 0; i < xs.size(); ++i) {
        if (match[i] != SIZE_MAX) continue;
        const std::string name = BaseName(a_[xs[i]].path);
        for (size_t j = 0; j < ys.size(); ++j) {
          if (used[j]) continue;
          const std::string other = BaseName(b_[ys[j]].path);
          if (pass == 0 ? other == name : LongFormOf(name, other)) {
            match[i] = j, used[j] = true;
            break;
          }
        }
      }
    for (size_t i = 0; i < xs.size(); ++i) {
      const TreeEntry& x = a_[xs[i]];
      if (match[i] == SIZE_MAX) {
        c_->Add("missing", Shown(x.path));
        continue;
      }
      const TreeEntry& y = b_[ys[match[i]]];
      c_->Entries(x, y);
      // Each side descends by its own path, as a folder matched by long form has another name in
      // B. An unmatched folder is not entered, so its loss is one line whatever it held.
      if (S_ISDIR(x.st.st_mode) && S_ISDIR(y.st.st_mode)) Folder(x.path, y.path);
    }
    for (size_t j = 0; j < ys.size(); ++j)
      if (!used[j]) c_->Add("extra", Shown(b_[ys[j]].path));
  }

  const std::vector<TreeEntry>& a_;
  const std::vector<TreeEntry>& b_;
  Comparer* c_;
  Kids ka_, kb_;
};

void CompareFlat(const std::vector<TreeEntry>& a, const std::vector<TreeEntry>& b, Comparer* c) {
  // B's top entries by kind, length, contents and target; each taken once.
  // Whatever else B holds is extra.
  using Key = std::tuple<mode_t, off_t, std::string, std::string>;
  auto key = [](const TreeEntry& e) {
    // Kinds other than regular files use length 0, so a size reported for them cannot keep a pair
    // apart.
    return Key{e.st.st_mode & S_IFMT, S_ISREG(e.st.st_mode) ? e.st.st_size : 0, e.sha, e.target};
  };
  std::map<Key, std::vector<size_t>> byKey;
  std::vector<bool> used(b.size(), false);
  for (size_t j = 1; j < b.size(); ++j)
    if (b[j].path.find('/') == std::string::npos) byKey[key(b[j])].push_back(j);
  // First every entry of A that has a whole match, preferring one that bears
  // its name or a numbered form of it; then the rest against an entry of the
  // same contents, to tell what differs; else it is missing.
  std::vector<size_t> match(a.size(), 0);
  // Index 0 is B's top and never a candidate, so 0 in match means no match yet.
  for (size_t i = 1; i < a.size(); ++i) {
    if (S_ISDIR(a[i].st.st_mode)) continue;
    std::string name = BaseName(a[i].path);
    int bestRank = 0;
    for (size_t j : byKey[key(a[i])]) {
      if (used[j]) continue;
      std::vector<std::string> diff;
      // A trial run under the same options but with its own list: ignored kinds do not spoil a
      // match, and nothing reaches the report.
      Comparer probe(c->options(), &diff);
      probe.Entries(a[i], b[j]);
      int rank = !diff.empty()                     ? 0
                 : b[j].path == name               ? 3
                 : SameOrNumbered(name, b[j].path) ? 2
                                                   : 1;
      // Strictly greater, so a pair with differences (rank 0) is not taken, and among equal ranks
      // the earliest in B stays.
      if (rank > bestRank) match[i] = j, bestRank = rank;
    }
    if (match[i]) used[match[i]] = true;
  }
  std::vector<std::pair<const TreeEntry*, const TreeEntry*>> regular;
  for (size_t i = 1; i < a.size(); ++i) {
    if (S_ISDIR(a[i].st.st_mode)) continue;
    if (match[i]) {
      if (!SameOrNumbered(BaseName(a[i].path), b[match[i]].path))
        c->Add("name", Shown(a[i].path) + ": restored as " + Shown(b[match[i]].path));
    } else {
      for (size_t j : byKey[key(a[i])])
        if (!used[j]) {
          match[i] = j;
          break;
        }
      if (!match[i]) {
        c->Add("missing", Shown(a[i].path));
        continue;
      }
      used[match[i]] = true;
      // The key already agrees on kind, length, contents and target, so what shows up here is
      // other metadata, such as times, mode or owner.
      c->Entries(a[i], b[match[i]]);
    }
    if (S_ISREG(a[i].st.st_mode)) regular.emplace_back(&a[i], &b[match[i]]);
  }
  // Entries below B's top folder were never put in byKey, so they are reported here as well.
  for (size_t j = 1; j < b.size(); ++j)
    if (!used[j]) c->Add("extra", Shown(b[j].path));
  c->HardLinks(regular);
}

}  // namespace

bool ParseKinds(const std::string& list, std::set<std::string>* kinds, std::string* bad) {
  size_t at = 0;
  // The <= lets an empty last word through to be rejected: "mode," fails with an empty *bad, as
  // does an empty list. For "mode,acl", at goes 0, 5, 9 and stops.
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    std::string word = list.substr(at, comma - at);
    bool known = false;
    for (const char* k : kKinds) known |= word == k;
    if (!known) {
      *bad = word;
      return false;
    }
    // Words ahead of an unknown one stay in *kinds even though the call returns false.
    kinds->insert(word);
    at = comma + 1;
  }
  return true;
}

void CompareEntries(const TreeEntry& x, const TreeEntry& y, const CompareOptions& options,
                    std::vector<std::string>* lines) {
  Comparer c(options, lines);
  c.Entries(x, y);
}

int CompareTrees(const std::string& a, const std::string& b, const CompareOptions& options,
                 std::vector<std::string>* lines, std::string* what) {
  ScanOptions scan;
  // Entries relies on both: the hashes decide the data lines, and the attributes feed the xattr,
  // ACL and Mac comparisons.
  scan.hash = true;
  scan.xattrs = true;
  std::vector<TreeEntry> ea, eb;
  // The comma operator appends the error text first and then yields 2 as the return value.
  if (int err = ScanTree(a, scan, &ea, what)) return *what += ": " + std::string(strerror(err)), 2;
  if (int err = ScanTree(b, scan, &eb, what)) return *what += ": " + std::string(strerror(err)), 2;
  // The caller's list may already hold lines, so the result counts only those added from here on.
  size_t before = lines->size();
  Comparer c(options, lines);
  if (options.mac)
    MacTrees(ea, eb, &c).Run();
  else if (options.flat)
    CompareFlat(ea, eb, &c);
  else
    ComparePaths(ea, eb, &c);
  return lines->size() > before ? 1 : 0;
}

}  // namespace bench
