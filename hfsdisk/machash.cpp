// MacTree's file-match lists: 'Thsv' builds a tree's list of 48-byte match keys (the
// library's list builder), 'Thld' matches it against another Mac tree's list in one
// merge pass, and 'TnHf' tests a pair of file records. Keys and tests: HFSTREE.md.
#include <string>

#include "hfsdisk/mactree.h"
#include "tree/treeclass.h"

using namespace hfstree;
using namespace treefmt;

namespace {
constexpr uint32_t kModeMask = 0xFF;
constexpr uint32_t kSkipFlagged = 0x2000;
constexpr uint32_t kKeyBytes = 48;

std::u16string Text(ModuleData* tree, uint32_t sel) {
  TString out;
  tree->send(sel, &out);
  return out.Str();
}
// The tree's volume name: the root folder's name when its catalog node id is 2, else
// the root path ('TRpa') up to its first ':'.
std::u16string VolumeName(ModuleData* tree) {
  TreeNodes& t = *TreeOf(tree);
  const int32_t first = t.FolderAt(0);
  if (first != 0 && t.Identity(first) == kRootFolderId) return t.Name(first);
  const std::u16string path = Text(tree, "TRpa"_fc);
  return path.substr(0, path.find(u':'));
}

// A file's fields that keys and tests read, from its packed record (null: all 0).
struct MacFile {
  const uint8_t* rec;
  const uint8_t* mac;
  uint32_t Word(uint32_t off) const { return mac ? GetLE32(mac + off) : 0; }
  uint32_t Created() const { return Word(kFileCreated); }
  uint32_t Modified() const { return Word(kFileModified); }
  uint32_t Type() const { return Word(kType); }
  uint32_t Creator() const { return Word(kCreator); }
  uint64_t Rsrc() const { return mac ? GetLE64(mac + kRsrcSize) : 0; }
  uint64_t Data() const { return GetLE64(rec + TNSEndOfData(rec) + kFileSize); }
  uint64_t Id() const { return GetLE64(rec + kIdentity); }
  uint64_t Word1() const { return GetLE64(rec + kMatchId); }
  uint64_t Word2() const { return GetLE64(rec + kPosition); }
};
MacFile FileOf(const TreeNodes& t, int32_t ref) {
  const uint8_t* p = t.Node(ref);
  return {p, MacDataOfRecord(p, size_t(t.Space().LmSize(ref)))};
}
// A record handed in alone: its platform part is found by its own lengths.
MacFile FileOfRecord(const uint8_t* rec) { return {rec, MacDataOfRecord(rec, SIZE_MAX)}; }

// The facts of a tree that the keys of mode 14 read.
struct TreeFacts {
  uint32_t volCreated;
  uint32_t volumeHash;
};
void MakeKey(const TreeNodes& t, int32_t ref, const MacFile& f, uint32_t mode, const TreeFacts& tree, uint8_t* key) {
  auto put64 = [&](uint32_t word, uint64_t v) { PutLE64(key + 4 * word, v); };
  switch (mode) {
    case 2: case 11: case 12:
      put64(9, f.Id());
      [[fallthrough]];
    case 1: case 10: case 13:
      PutLE32(key + 4, TreeNameHash(f.rec));
      PutLE32(key + 8, f.Created());
      PutLE32(key + 12, f.Modified());
      put64(5, f.Data());
      put64(7, f.Rsrc());
      return;
    case 3: case 4: case 8:
      PutLE32(key + 4, TreeNameHash(f.rec));
      PutLE32(key + 8, f.Created());
      return;
    case 14:
      PutLE32(key + 4, TreeNameHash(f.rec));
      PutLE32(key + 8, f.Created());
      put64(3, t.Identity(t.Parent(ref)));
      PutLE32(key + 20, tree.volCreated);
      PutLE32(key + 24, tree.volumeHash);
      return;
    case 5:
      PutLE32(key + 4, f.Created());
      return;
    case 6:
      PutLE32(key + 4, TreeNameHash(f.rec));
      return;
    case 7:
      put64(1, f.Word2());
      return;
    case 9:
      put64(1, f.Word1() != 0 ? f.Word1() : uint64_t(uint32_t(ref)));
      return;
    default:
      return;
  }
}

// 'Thsv' (mask, value, TMemory** out, option word): this tree's list. 0 or kErrNoMemory.
int tmacHSave(ModuleData* self, uint32_t mask, uint32_t value, TMemory** out, uint32_t option) {
  const uint32_t mode = option & kModeMask;
  TreeFacts facts{0, 0};
  if (mode == 14) facts = {MacVolCreated(self), TreeTextHash(VolumeName(self))};
  return TreeHashBuild(self, mask, value, out, kKeyBytes,
                       [&](TreeNodes& t, int32_t ref, const uint8_t*, uint8_t* key) {
                         MakeKey(t, ref, FileOf(t, ref), mode, facts, key);
                       });
}

// Fields both files share in the modes of name and creation date.
bool SameKind(const MacFile& a, const MacFile& b) {
  return a.Created() == b.Created() && TreeSameName(a.rec, b.rec) && a.Type() == b.Type() && a.Creator() == b.Creator();
}
// What 'Thld' compares beyond the hash.
struct Matcher {
  const TreeNodes& t;
  const TreeNodes& o;
  bool sameTrees;  // mode 14: equal volume names, root texts and volume creation dates
  bool Match(int32_t a, const MacFile& x, int32_t b, const MacFile& y, uint32_t mode) const {
    switch (mode) {
      case 1: case 10: case 13:
        return SameKind(x, y) && x.Modified() == y.Modified() && x.Data() == y.Data() && x.Rsrc() == y.Rsrc();
      case 2: case 11: case 12:
        return SameKind(x, y) && x.Modified() == y.Modified() && x.Data() == y.Data() && x.Rsrc() == y.Rsrc() &&
               x.Id() == y.Id();
      case 8:
        return SameKind(x, y);
      case 14:
        return SameKind(x, y) && sameTrees && t.Identity(t.Parent(a)) == o.Identity(o.Parent(b));
      case 3:
        return SameKind(x, y) && x.Modified() < y.Modified();
      case 4:
        return SameKind(x, y) && y.Modified() < x.Modified();
      case 5:
        return x.Created() == y.Created() && x.Type() == y.Type();
      case 6:
        return TreeSameName(x.rec, y.rec);
      case 7:
        return x.Word2() == y.Word2();
      case 9:
        return x.Word1() != 0 && x.Word1() == y.Word1();
      default:
        return false;
    }
  }
};

// 'Thld' (this list, other tree, other list, flag bits, option word): every file of
// this tree whose entry matches an entry of the other list under the mode gets the
// flag bits, with the option's steps (HFSTREE.md). 0 (lists of other sigs: nothing
// changed); kTreeBadRef for another tree that is no tree; kTreeDamaged for a list that is not whole
// (nothing changed); or the first code of 'Tfxf' or 'Tafr'.
int tmacHLoad(ModuleData* self, TMemory* mine, ModuleData* other, TMemory* theirs, uint32_t set, uint32_t option) {
  TreeNodes& t = *TreeOf(self);
  TreeNodes* o = TreeOf(other);
  if (!o) return kTreeBadRef;
  if (!TreeHashListIsWhole(mine, TreeFileRecords(t)) || !TreeHashListIsWhole(theirs, TreeFileRecords(*o)))
    return kTreeDamaged;
  const auto* l1 = static_cast<const uint8_t*>(mine->MemPtr());
  const auto* l2 = static_cast<const uint8_t*>(theirs->MemPtr());
  if (GetLE32(l1) != GetLE32(l2)) return 0;
  const uint32_t mode = option & kModeMask;
  if (mode < 1 || mode > 14) {
    DEBUG_FAIL();
    return 0;
  }
  bool sameTrees = false;
  if (mode == 14) {
    HfsTreeTopInfo* top = nullptr;
    other->send("Tpft"_fc, &top);
    const uint32_t otherCreated = top ? top->volCreated : 0;
    delete top;
    sameTrees = VolumeName(self) == VolumeName(other) && Text(self, "Tgre"_fc) == Text(other, "Tgre"_fc) &&
                MacVolCreated(self) == otherCreated;
  }
  const Matcher m{t, *o, sameTrees};
  auto ref = [](const uint8_t* l, size_t i) { return int32_t(GetLE32(l + 12 + 8 * i)); };
  auto hash = [](const uint8_t* l, size_t i) { return GetLE32(l + 8 + 8 * i); };
  const size_t n1 = (mine->GetSize() - 8) / 8, n2 = (theirs->GetSize() - 8) / 8;
  size_t p = 0;
  for (size_t q = 0; q < n1; ++q) {
    const uint32_t h = hash(l1, q);
    while (p < n2 && hash(l2, p) < h) ++p;
    if (p == n2) break;
    const int32_t a = ref(l1, q);
    if ((option & kSkipFlagged) && (t.Flags(a) & set) == set) continue;
    const MacFile x = FileOf(t, a);
    for (size_t r = p; r < n2 && hash(l2, r) == h; ++r) {
      const int32_t b = ref(l2, r);
      if (!m.Match(a, x, b, FileOf(*o, b), mode)) continue;
      if (int e = TreeHashApply(self, other, a, b, set, option)) return e;
      break;
    }
  }
  return 0;
}

// 'TnHf' (three words not read, option word, record A, record B): 1 when the two file
// records match under the mode, else 0; modes 5, 7 and others are a fault.
int tmacNodeHashFile(ModuleData*, intptr_t, intptr_t, intptr_t, uint32_t option, const uint8_t* ra,
                     const uint8_t* rb) {
  if (!ra || !rb) return 0;
  const MacFile a = FileOfRecord(ra), b = FileOfRecord(rb);
  const bool kind = a.Created() == b.Created() && a.Type() == b.Type();
  switch (option & kModeMask) {
    case 1:
      return kind && a.Modified() == b.Modified() && a.Rsrc() == b.Rsrc() && a.Data() == b.Data() &&
             a.Creator() == b.Creator();
    case 2:
      return kind && a.Modified() == b.Modified() && a.Rsrc() == b.Rsrc() && a.Data() == b.Data() &&
             a.Creator() == b.Creator() && a.Id() == b.Id();
    case 3:
      return kind && a.Modified() < b.Modified();
    case 4:
      return kind && b.Modified() < a.Modified();
    case 8:
      return kind;
    case 6:
      return 1;
    default:
      DEBUG_FAIL();
      return 0;
  }
}
}  // namespace

void MacTreeHashDefine(ClassData* cls) {
  ModDefine(cls, "Thsv"_fc, Hnd<tmacHSave>);
  ModDefine(cls, "Thld"_fc, Hnd<tmacHLoad>);
  ModDefine(cls, "TnHf"_fc, Hnd<tmacNodeHashFile>);
}
