#include "bench/treecmp.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>

#include "bench/treescan.h"

namespace bench {

namespace {

const char* const kKinds[] = {"missing", "extra",    "kind",  "size",  "data", "mtime",
                              "atime",   "mode",     "owner", "xattr", "acl",  "target",
                              "device",  "hardlink", "name",  "top",   "folder"};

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
    const long step = o_.timeStep > 0 ? o_.timeStep : 1;
    return a.tv_sec == b.tv_sec && a.tv_nsec / step == b.tv_nsec / step;
  }

  void Pair(const char* kind, const std::string& path, const std::string& a, const std::string& b) {
    if (a != b) Add(kind, Shown(path) + ": " + a + " in A, " + b + " in B");
  }

  // Everything but the names of x (from A) and y (from B), reported under x's path.
  void Entries(const TreeEntry& x, const TreeEntry& y) {
    const std::string& p = x.path;
    mode_t kind = x.st.st_mode & S_IFMT;
    if (kind != (y.st.st_mode & S_IFMT)) {
      Pair("kind", p, KindName(x.st.st_mode), KindName(y.st.st_mode));
      return;
    }
    if (kind == S_IFREG) {
      if (x.st.st_size != y.st.st_size)
        Pair("size", p, std::to_string(x.st.st_size), std::to_string(y.st.st_size));
      else if (x.sha != y.sha)
        Add("data", Shown(p) + ": contents differ");
    }
    if (kind == S_IFLNK)
      Pair("target", p, "'" + Shown(x.target) + "'", "'" + Shown(y.target) + "'");
    if (kind == S_IFCHR || kind == S_IFBLK)
      Pair("device", p, Device(x.st.st_rdev), Device(y.st.st_rdev));
    if (!SameTime(x.st.st_mtim, y.st.st_mtim)) Pair("mtime", p, Time(x.st.st_mtim), Time(y.st.st_mtim));
    if ((kind == S_IFREG || kind == S_IFDIR) && !SameTime(x.st.st_atim, y.st.st_atim))
      Pair("atime", p, Time(x.st.st_atim), Time(y.st.st_atim));
    // Ignoring "folder" leaves out the folders' modes, owners, ACLs and attributes.
    if (kind == S_IFDIR && !On("folder")) return;
    if (kind != S_IFLNK) Pair("mode", p, Octal(x.st.st_mode), Octal(y.st.st_mode));
    Pair("owner", p, std::to_string(x.st.st_uid) + ":" + std::to_string(x.st.st_gid),
         std::to_string(y.st.st_uid) + ":" + std::to_string(y.st.st_gid));
    Xattrs(p, x.xattrs, y.xattrs);
  }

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
    LinkSide(pairs, false, "linked in A, not in B");
    LinkSide(pairs, true, "linked in B, not in A");
  }

 private:
  static std::string Device(dev_t d) {
    return std::to_string(major(d)) + "," + std::to_string(minor(d));
  }

  void LinkSide(const std::vector<std::pair<const TreeEntry*, const TreeEntry*>>& pairs, bool fromB,
                const char* says) {
    using Id = std::pair<dev_t, ino_t>;
    std::map<Id, std::vector<size_t>> groups;  // inode on this side to its pairs
    for (size_t i = 0; i < pairs.size(); ++i) {
      const TreeEntry* e = fromB ? pairs[i].second : pairs[i].first;
      if (e->st.st_nlink > 1) groups[{e->st.st_dev, e->st.st_ino}].push_back(i);
    }
    for (const auto& [id, members] : groups) {
      if (members.size() < 2) continue;
      bool same = true;
      for (size_t i : members) {
        const TreeEntry* o = fromB ? pairs[i].first : pairs[i].second;
        const TreeEntry* first = fromB ? pairs[members[0]].first : pairs[members[0]].second;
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
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && NumberedAt(name, n, dot)) return true;
  return (dot == std::string::npos || dot == 0) && NumberedAt(name, n, name.size());
}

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

void CompareFlat(const std::vector<TreeEntry>& a, const std::vector<TreeEntry>& b, Comparer* c) {
  // B's top entries by kind, length, contents and target; each taken once.
  // Whatever else B holds is extra.
  using Key = std::tuple<mode_t, off_t, std::string, std::string>;
  auto key = [](const TreeEntry& e) {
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
  for (size_t i = 1; i < a.size(); ++i) {
    if (S_ISDIR(a[i].st.st_mode)) continue;
    std::string name = BaseName(a[i].path);
    int bestRank = 0;
    for (size_t j : byKey[key(a[i])]) {
      if (used[j]) continue;
      std::vector<std::string> diff;
      Comparer probe(c->options(), &diff);
      probe.Entries(a[i], b[j]);
      int rank = !diff.empty()                     ? 0
                 : b[j].path == name               ? 3
                 : SameOrNumbered(name, b[j].path) ? 2
                                                   : 1;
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
      c->Entries(a[i], b[match[i]]);
    }
    if (S_ISREG(a[i].st.st_mode)) regular.emplace_back(&a[i], &b[match[i]]);
  }
  for (size_t j = 1; j < b.size(); ++j)
    if (!used[j]) c->Add("extra", Shown(b[j].path));
  c->HardLinks(regular);
}

}  // namespace

bool ParseKinds(const std::string& list, std::set<std::string>* kinds, std::string* bad) {
  size_t at = 0;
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
  scan.hash = true;
  scan.xattrs = true;
  std::vector<TreeEntry> ea, eb;
  if (int err = ScanTree(a, scan, &ea, what)) return *what += ": " + std::string(strerror(err)), 2;
  if (int err = ScanTree(b, scan, &eb, what)) return *what += ": " + std::string(strerror(err)), 2;
  size_t before = lines->size();
  Comparer c(options, lines);
  if (options.flat)
    CompareFlat(ea, eb, &c);
  else
    ComparePaths(ea, eb, &c);
  return lines->size() > before ? 1 : 0;
}

}  // namespace bench
