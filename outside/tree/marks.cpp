// The mark algebra: conditional marking, spreading marks over folders, pruning.
#include "tree/tree.h"

using namespace treefmt;

namespace {
// A value bit outside mask can never match, while mask 0 with value 0 matches every node.
bool Matches(uint32_t flags, uint32_t mask, uint32_t value) { return (flags & mask) == value; }
bool OfKind(int32_t ref, int kind) { return kind == kTreeBoth || (kind == kTreeFiles ? ref > 0 : ref < 0); }
// Every folder, each after all it holds.
std::vector<int32_t> FoldersUp(const TreeNodes& t) {
  // The references are copied out before the caller acts on them, so callers can remove nodes
  // while going through the result.
  std::vector<int32_t> up;
  t.WalkUp(0, [&](int32_t r) {
    if (r < 0) up.push_back(r);
  });
  return up;
}
// Whether every child of folder f carries m (true for an empty folder).
bool AllChildren(const TreeNodes& t, int32_t f, uint32_t m) {
  for (uint32_t i = 0; i < t.ChildCount(f); ++i)
    if ((t.Flags(t.Child(f, i)) & m) != m) return false;
  return true;
}
// One child must carry all bits of m; two children with one bit each do not count.
bool AnyChild(const TreeNodes& t, int32_t f, uint32_t m) {
  for (uint32_t i = 0; i < t.ChildCount(f); ++i)
    if ((t.Flags(t.Child(f, i)) & m) == m) return true;
  return false;
}
}  // namespace

void TreeAll(TreeNodes& t, uint32_t set, uint32_t clear) {
  t.Walk(0, [&](int32_t r) { t.SetFlags(r, set, clear); });
}

uint32_t TreeCount(const TreeNodes& t, int32_t ref, uint32_t mask, uint32_t value, int kind) {
  uint32_t n = 0;
  t.Walk(ref, [&](int32_t r) { n += OfKind(r, kind) && Matches(t.Flags(r), mask, value); });
  return n;
}

uint64_t TreeSize(const TreeNodes& t, int32_t ref, uint32_t mask, uint32_t value, uint64_t unit) {
  uint64_t sum = 0;
  t.Walk(ref, [&](int32_t r) {
    if (r < 0 || !Matches(t.Flags(r), mask, value)) return;
    const uint64_t s = t.FileSize(r);
    // Each file is rounded up to whole units on its own: with unit 4096, 5000 bytes count as (1 +
    // 1) * 4096 = 8192, and an empty file as 0. Units 0 and 1 sum the plain sizes.
    sum += unit > 1 ? (s / unit + (s % unit != 0)) * unit : s;
  });
  return sum;
}

void TreeCondCopy(TreeNodes& t, uint32_t mask, uint32_t value, uint32_t set, uint32_t clear, int kind) {
  t.Walk(0, [&](int32_t r) {
    if (OfKind(r, kind) && Matches(t.Flags(r), mask, value)) t.SetFlags(r, set, clear);
  });
}

void TreeFillFolders(TreeNodes& t, uint32_t m) {
  // Subfolders come first, so a folder's new mark already counts for its parent. An empty folder
  // gets m, and a folder with one unmarked child loses it.
  for (int32_t f : FoldersUp(t)) AllChildren(t, f, m) ? t.SetFlags(f, m, 0) : t.SetFlags(f, 0, m);
}

void TreeSpread(TreeNodes& t, uint32_t m, int down, int up) {
  if (m == 0) return;
  if (up != 0) {
    for (int32_t f : FoldersUp(t)) {
      // Positive up needs one marked child; negative up needs all of them and at least one, so an
      // empty folder gains nothing. This pass only adds marks.
      const bool take = up > 0 ? AnyChild(t, f, m) : t.ChildCount(f) > 0 && AllChildren(t, f, m);
      if (take) t.SetFlags(f, m, 0);
    }
  }
  if (down != 0) {
    t.Walk(0, [&](int32_t f) {  // preorder: a folder is settled before its subfolders
      if (f > 0) return;
      const bool has = (t.Flags(f) & m) == m;
      // Starting at the file count skips the files: marks go down to subfolders alone, including
      // marks the upward pass has just set.
      for (uint32_t i = t.FileCount(f); i < t.ChildCount(f); ++i) {
        const int32_t sub = t.Child(f, i);
        if (down > 0 && has) t.SetFlags(sub, m, 0);
        if (down < 0 && !has) t.SetFlags(sub, 0, m);
      }
    });
  }
}

uint32_t TreeRemoveMarked(TreeNodes& t, uint32_t mask, uint32_t value) {
  // Mask 0 with value 0 would match the whole tree, so it removes nothing.
  if (mask == 0) return 0;
  const int32_t root = t.Root();
  uint32_t removed = 0;
  // Each folder after its subfolders: its matching files go in one pass, then the
  // folder itself when it matches and this call emptied it.
  std::vector<std::pair<int32_t, uint32_t>> up;  // folder, children before the call
  // The counts are taken before the first removal, since removing a subfolder lowers its parent's
  // count. A folder that was empty from the start therefore stays.
  for (int32_t f : FoldersUp(t)) up.emplace_back(f, t.ChildCount(f));
  for (const auto& [f, before] : up) {
    removed += t.RemoveFiles(f, [&](int32_t r) { return Matches(t.Flags(r), mask, value); });
    const bool emptied = f != root && before > 0 && t.ChildCount(f) == 0;
    if (emptied && Matches(t.Flags(f), mask, value) && t.Remove(f) == 0) ++removed;
  }
  return removed;
}

int TreeRemoveUnmarked(TreeNodes& t, int32_t folder, uint32_t m) {
  if (folder == 0) folder = t.Root();
  if (folder >= 0 || !t.Valid(folder)) return kTreeBadRef;
  std::vector<int32_t> stack{folder}, drop;
  while (!stack.empty()) {  // only kept folders are looked into
    const int32_t f = stack.back();
    stack.pop_back();
    for (uint32_t i = 0; i < t.ChildCount(f); ++i) {
      const int32_t c = t.Child(f, i);
      // Removal waits until the search ends, because it would shift the child list being indexed.
      // A dropped folder is not searched, so no entry in drop lies under another, and each counts
      // once in the result however much it holds.
      if ((t.Flags(c) & m) != m)
        drop.push_back(c);
      else if (c < 0)
        stack.push_back(c);
    }
  }
  int n = 0;
  for (int32_t r : drop) n += t.Remove(r) == 0;
  return n;
}

uint32_t TreeTrim(TreeNodes& t, uint32_t mask, uint32_t value) {
  const int32_t root = t.Root();
  uint32_t removed = 0;
  for (int32_t f : FoldersUp(t)) {
    // Going upward, a folder left empty by the removal of its subfolders goes in the same pass.
    // Mask 0 protects no folder.
    if (f == root || t.ChildCount(f) > 0 || (mask != 0 && Matches(t.Flags(f), mask, value))) continue;
    removed += t.Remove(f) == 0;
  }
  return removed;
}

void TreeMarkRange(TreeNodes& t, uint64_t start, uint64_t end, uint32_t set, uint32_t clear) {
  t.Walk(0, [&](int32_t r) {
    if (r < 0) return;
    const uint64_t pos = t.Wide(r, kPosition), len = t.Wide(r, kLength);
    // Comparing start - pos with len avoids the overflow of pos + len. A file at 100 with length
    // 50 meets 120 to 130, since 20 < 50, but not a range from 150, since 50 < 50 fails. An empty
    // file counts as a point.
    const bool meets = len == 0 ? pos >= start && pos < end : pos < end && (start <= pos || start - pos < len);
    if (meets) t.SetFlags(r, set, clear);
  });
}

std::vector<int32_t> TreeGather(const TreeNodes& t, uint32_t mask, uint32_t value, int kind, uint64_t position) {
  std::vector<int32_t> out;
  t.Walk(0, [&](int32_t r) {
    if (OfKind(r, kind) && Matches(t.Flags(r), mask, value) && (position == 0 || t.Wide(r, kPosition) == position))
      out.push_back(r);
  });
  return out;
}

void TreeMarkBelow(TreeNodes& t, int32_t folder, uint32_t mask, uint32_t value, uint32_t set, uint32_t clear) {
  // Walk would take folder 0 as the root, so 0 is turned away here along with files.
  if (folder >= 0) return;
  t.Walk(folder, [&](int32_t r) {
    if (r != folder && Matches(t.Flags(r), mask, value)) t.SetFlags(r, set, clear);
  });
}
