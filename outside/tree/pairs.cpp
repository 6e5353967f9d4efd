// Tree against tree: counterparts, marking one tree from another, and copying nodes
// between trees.
#include <algorithm>

#include "tree/treeclass.h"

using namespace treefmt;

namespace {
uint64_t Wide(uint32_t lo, uint32_t hi) { return uint64_t(lo) | uint64_t(hi) << 32; }

// The counterpart in b, under folder bf, of node n of a: the same kind and exactly
// the same name; a file kept at a storage position needs b's file at that position
// (or at none).
int32_t Counterpart(const TreeNodes& a, int32_t n, const TreeNodes& b, int32_t bf) {
  const std::u16string name = a.Name(n);
  return n < 0 ? b.Find(bf, name, true) : b.FindVersion(bf, name, a.Wide(n, kPosition));
}

// Calls fn(node of a, its counterpart in b) for every node at and under aStart that
// has one, aStart corresponding to bStart, each folder before what it holds. A node
// without a counterpart hides its subtree.
template <class Fn>
void ForPairs(const TreeNodes& a, int32_t aStart, const TreeNodes& b, int32_t bStart, Fn fn) {
  if (!a.Valid(aStart) || !b.Valid(bStart) || aStart > 0 || bStart > 0) return;
  std::vector<std::pair<int32_t, int32_t>> stack{{aStart, bStart}};
  while (!stack.empty()) {
    const auto [af, bf] = stack.back();
    stack.pop_back();
    fn(af, bf);
    const size_t mark = stack.size();
    for (uint32_t i = 0; i < a.ChildCount(af); ++i) {  // files first, then folders
      const int32_t c = a.Child(af, i);
      const int32_t m = Counterpart(a, c, b, bf);
      if (m == 0) continue;
      if (c < 0)
        stack.emplace_back(c, m);
      else
        fn(c, m);
    }
    std::reverse(stack.begin() + std::ptrdiff_t(mark), stack.end());  // the first subfolder next
  }
}

// The node flags that travel with a node into another tree: compressed, did not
// compare, and the platform's read-only and hidden marks. Work marks stay behind.
constexpr uint32_t kCarried = kFormKeptFlags;

// Copies the generic record of node s of src onto node d of dst: attributes, match
// identity, storage position, physical length, backup date, the carried flags and a
// file's size, check value and change time. Not the name, identity, parent or other
// flags. 0, or kTreeNoRoom when a first-layout record cannot grow to take a change time.
int CopyRecord(TreeNodes& dst, int32_t d, const TreeNodes& src, int32_t s) {
  uint8_t* dp = dst.Node(d);
  const uint8_t* sp = src.Node(s);
  PutLE32(dp + kAttributes, GetLE32(sp + kAttributes));
  for (uint32_t off : {kMatchId, kPosition, kLength, kDate}) PutLE64(dp + off, GetLE64(sp + off));
  dst.SetFlags(d, GetLE32(sp + kFlags) & kCarried, kCarried);
  if (d > 0 && s > 0) {
    dst.SetFileSize(d, src.FileSize(s));
    dst.SetFileCheck(d, src.FileCheck(s));
    return dst.SetFileChange(d, src.FileChange(s));
  }
  return 0;
}

// 'Tfxf' / 'Tdxd'(other tree, its node, this tree's node): the generic record; a
// class with platform data passes this on and copies its own part.
int treTransferRecord(ModuleData* self, ModuleData* other, int32_t theirs, int32_t mine) {
  TreeNodes* o = TreeOf(other);
  TreeNodes& t = *TreeOf(self);
  if (!o || !o->Valid(theirs) || !t.Valid(mine) || (theirs > 0) != (mine > 0)) return kTreeBadRef;
  return CopyRecord(t, mine, *o, theirs);
}

// 'TnUB'(node, other tree, other node): told that other holds node's counterpart.
int treUpdateBack(ModuleData*, int32_t, ModuleData*, int32_t) { return 0; }

// Whether file m of self passes comparison kind against file n of other: kind 6
// asks only that it exists; kinds 1 and 2 also want equal sizes; every kind but 6
// asks self's 'TnHf' about what the class keeps (times, for instance).
bool Passes(ModuleData* self, const TreeNodes& t, int32_t m, ModuleData* other, const TreeNodes& o, int32_t n,
            int32_t kind) {
  if (m < 0 || kind == 6) return true;
  if ((kind & 0xFF) <= 2 && t.FileSize(m) != o.FileSize(n)) return false;
  return self->send("TnHf"_fc, m, other, n, kind, t.Node(m), o.Node(n)) == 1;
}

// 'T1cr'(other, need, mark, kind, dict): for each node N of other whose counterpart
// M here carries all of need and passes kind, N gets mark; with a dictionary, M -> N.
int treMarkOther(ModuleData* self, ModuleData* other, uint32_t need, uint32_t mark, int32_t kind, TDict* dict) {
  TreeNodes* o = TreeOf(other);
  if (!o) return kTreeBadRef;
  TreeNodes& t = *TreeOf(self);
  ForPairs(*o, o->Root(), t, t.Root(), [&](int32_t n, int32_t m) {
    if ((t.Flags(m) & need) != need || !Passes(self, t, m, other, *o, n, kind)) return;
    o->SetFlags(n, mark, 0);
    if (dict) dict->Define(m, n);
  });
  return 0;
}

// 'TCft'(other, marks): the marks bits of this tree's nodes onto their counterparts.
int treCopyMarks(ModuleData* self, ModuleData* other, uint32_t marks) {
  TreeNodes* o = TreeOf(other);
  if (!o) return kTreeBadRef;
  const TreeNodes& t = *TreeOf(self);
  ForPairs(t, t.Root(), *o, o->Root(), [&](int32_t m, int32_t n) {
    o->SetFlags(n, t.Flags(m) & marks, marks);
  });
  return 0;
}

// 'Tcpr'(other, mask, mark): this tree's files carrying all of mask set mark on
// their counterparts.
int treMarkCounterparts(ModuleData* self, ModuleData* other, uint32_t mask, uint32_t mark) {
  TreeNodes* o = TreeOf(other);
  if (!o) return kTreeBadRef;
  const TreeNodes& t = *TreeOf(self);
  ForPairs(t, t.Root(), *o, o->Root(), [&](int32_t m, int32_t n) {
    if (m > 0 && (t.Flags(m) & mask) == mask) o->SetFlags(n, mark, 0);
  });
  return 0;
}

// A copy of folder s of src as a new folder of dest under parent (0: dest's root),
// or the same-named folder already there. identity 0 takes a fresh one from dest.
// 0 when it cannot be made.
int32_t CopyFolder(ModuleData* dest, int32_t parent, ModuleData* src, int32_t s, uint64_t identity) {
  TreeNodes& d = *TreeOf(dest);
  const std::u16string name = TreeOf(src)->Name(s);
  if (parent == 0) parent = d.Root();
  if (parent != 0) {
    if (const int32_t there = d.Find(parent, name, true)) return there;
  }
  if (identity == 0) identity = uint64_t(dest->send("Tnid"_fc));
  const int32_t r = TreeAddNode(dest, parent, name, true, identity);
  if (r != 0 && dest->send("Tdxd"_fc, src, s, r) != 0) {
    d.Remove(r);
    return 0;
  }
  return r;
}

// 'Tdxa'(source tree, folder, parent) -> this tree's folder of that identity, made
// when missing under parent (0: as the root when there is none, else under it).
int32_t treCopyFolderIn(ModuleData* self, ModuleData* src, int32_t folder, int32_t parent) {
  TreeNodes* s = TreeOf(src);
  TreeNodes& t = *TreeOf(self);
  if (!s || folder >= 0 || !s->Valid(folder) || (parent != 0 && (parent > 0 || !t.Valid(parent)))) return 0;
  const uint64_t identity = s->Identity(folder);
  const int32_t had = t.ByIdentity(identity);
  if (had < 0) return had;
  return CopyFolder(self, parent, src, folder, identity);
}

// 'Tfxa'(source tree, file, folder, start (2), length (2)) -> 0 or kTreeNoRoom: records
// the file under folder (0: the root) keeping its identity, kept at start for length;
// a file of that identity already here is updated. Length 0 on a file that shares its
// data (flag 0x400) takes the place already recorded for the same source data.
int treCopyFileIn(ModuleData* self, ModuleData* src, int32_t file, int32_t folder, uint32_t startLo, uint32_t startHi,
                  uint32_t lenLo, uint32_t lenHi) {
  TreeNodes* s = TreeOf(src);
  TreeNodes& t = *TreeOf(self);
  if (!s || file <= 0 || !s->Valid(file)) return kTreeBadRef;
  if (folder == 0) folder = t.Root();
  if (folder >= 0 || !t.Valid(folder)) return kTreeBadRef;
  uint64_t start = Wide(startLo, startHi), length = Wide(lenLo, lenHi);
  const uint64_t key = s->Wide(file, kPosition);
  if (length == 0 && key != 0 && (s->Flags(file) & 0x400)) {
    for (int32_t other : TreeGather(*s, 0x400, 0x400, kTreeFiles, key)) {
      const int32_t here = t.ByIdentity(s->Identity(other));
      if (here > 0 && t.Wide(here, kLength) != 0) {
        start = t.Wide(here, kPosition);
        length = t.Wide(here, kLength);
        break;
      }
    }
  }
  const uint64_t identity = s->Identity(file);
  int32_t r = t.ByIdentity(identity);
  if (r <= 0) r = TreeAddNode(self, folder, s->Name(file), false, identity, true);
  if (r == 0) return kTreeNoRoom;
  if (int e = int(self->send("Tfxf"_fc, src, file, r))) return e;
  t.SetWide(r, kPosition, start);
  t.SetWide(r, kLength, length);
  return 0;
}

// 'Tapn'(dest, mask, flags, root): copies the nodes carrying all of mask, with the
// folders that lead to them, into dest, this tree's root standing for root (0: dest's
// root, made as a copy of this one when dest has none). Nodes made get fresh
// identities from dest. A file whose name dest already holds there is updated, unless
// flags bit 0 or dest's versions mode keeps it as another version (one at the same
// storage position is updated).
int treAppend(ModuleData* self, ModuleData* dest, uint32_t mask, uint32_t flags, int32_t root) {
  TreeNodes* d = TreeOf(dest);
  const TreeNodes& t = *TreeOf(self);
  if (!d || (root != 0 && (root > 0 || !d->Valid(root)))) return kTreeBadRef;
  if (t.Root() == 0) return 0;
  const bool versions = (flags & 1) || (d->TopWord(kTopFlags) & kTreeVersions);
  // Where each of this tree's folders went in dest, made when first needed.
  std::unordered_map<int32_t, int32_t> placed;
  if (root == 0) root = d->Root();
  if (root != 0) placed[t.Root()] = root;
  int failure = 0;
  std::function<int32_t(int32_t)> place = [&](int32_t f) -> int32_t {
    auto it = placed.find(f);
    if (it != placed.end()) return it->second;
    const int32_t parent = t.Parent(f);
    int32_t into = 0;
    if (parent != 0 && (into = place(parent)) == 0) return 0;
    const int32_t r = CopyFolder(dest, into, self, f, 0);
    if (r == 0) failure = kTreeNoRoom;
    return placed[f] = r;
  };
  t.Walk(0, [&](int32_t n) {
    if (failure != 0 || (t.Flags(n) & mask) != mask) return;
    if (n < 0) {
      place(n);
      return;
    }
    const int32_t into = place(t.Parent(n));
    if (into == 0) return;
    const std::u16string name = t.Name(n);
    const uint64_t position = t.Wide(n, kPosition);
    int32_t r = versions ? d->FindVersion(into, name, position) : d->Find(into, name, false);
    if (r != 0 && versions && d->Wide(r, kPosition) != position) r = 0;
    if (r == 0) r = TreeAddNode(dest, into, name, false, uint64_t(dest->send("Tnid"_fc)), true);
    if (r == 0) {
      failure = kTreeNoRoom;
      return;
    }
    if (int e = int(dest->send("Tfxf"_fc, self, n, r))) failure = e;
  });
  return failure;
}

// 'Tupd'(other, root): for each of other's files under root (0: its root) with a
// counterpart here, other hears 'TnUB'(its file, this tree, the counterpart).
int treUpdateOther(ModuleData* self, ModuleData* other, int32_t root) {
  TreeNodes* o = TreeOf(other);
  if (!o) return kTreeBadRef;
  const TreeNodes& t = *TreeOf(self);
  if (root == 0) root = o->Root();
  int failure = 0;
  ForPairs(*o, root, t, t.Root(), [&](int32_t n, int32_t m) {
    if (n > 0 && failure == 0) failure = int(other->send("TnUB"_fc, n, self, m));
  });
  return failure;
}
}  // namespace

void TreePairsDefine(ClassData* cls) {
  ModDefine(cls, "Tfxf"_fc, Hnd<treTransferRecord>);
  ModDefine(cls, "Tdxd"_fc, Hnd<treTransferRecord>);
  ModDefine(cls, "TnUB"_fc, Hnd<treUpdateBack>);
  ModDefine(cls, "T1cr"_fc, Hnd<treMarkOther>);
  ModDefine(cls, "TCft"_fc, Hnd<treCopyMarks>);
  ModDefine(cls, "Tcpr"_fc, Hnd<treMarkCounterparts>);
  ModDefine(cls, "Tdxa"_fc, Hnd<treCopyFolderIn>);
  ModDefine(cls, "Tfxa"_fc, Hnd<treCopyFileIn>);
  ModDefine(cls, "Tapn"_fc, Hnd<treAppend>);
  ModDefine(cls, "Tupd"_fc, Hnd<treUpdateOther>);
}
