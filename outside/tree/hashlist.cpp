// Hash lists: a sorted summary of a tree's files, matched against another tree's
// list in one merge pass. Layout and keys: HASHLIST.md.
#include <algorithm>
#include <cstring>

#include "spine/words.h"
#include "tree/treeclass.h"

using namespace treefmt;

namespace {
constexpr uint32_t kModeMask = 0xFF;
constexpr uint32_t kCallTransfer = 0x1000;
constexpr uint32_t kSkipFlagged = 0x2000;
constexpr uint32_t kCallPlace = 0x4000;
constexpr uint32_t kTakePlace = 0x8000;

uint32_t NameHash(const TreeNodes& t, int32_t ref) {
  const uint8_t* p = t.Node(ref);
  return HashBlock(p + kName, 2 * size_t(GetLE16(p + kNameLength)));
}
uint32_t TextHash(const std::u16string& s) {
  std::vector<uint8_t> b(2 * s.size());
  for (size_t i = 0; i < s.size(); ++i) PutLE16(b.data() + 2 * i, s[i]);
  return HashBlock(b.data(), b.size());
}
std::u16string Text(ModuleData* tree, uint32_t sel) {
  TString out;
  tree->send(sel, &out);
  return out.Str();
}

// 'Thco'(a, b): the order of two entries by their first word, unsigned.
int treHashOrder(ModuleData*, const uint8_t* a, const uint8_t* b) {
  const uint32_t x = GetLE32(a), y = GetLE32(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// 'Tghc': the sig that a list's head carries; lists of differing sigs never match.
uint32_t treHashSig(ModuleData*) { return "@tre"_fc; }

// The key of file ref for mode: eight words, those the mode does not use 0.
void MakeKey(const TreeNodes& t, int32_t ref, uint32_t mode, uint32_t ownerHash, uint8_t key[32]) {
  std::memset(key, 0, 32);
  uint64_t a = 0;  // words 1 and 2, or 2 and 3
  switch (mode) {
    case 1: case 2: case 10: case 11: case 12: case 13:
      PutLE32(key + 4, NameHash(t, ref));
      PutLE64(key + 8, t.FileSize(ref));
      return;
    case 14:
      PutLE32(key + 4, NameHash(t, ref));
      PutLE32(key + 8, ownerHash);
      return;
    case 3: case 4: case 6: case 8:
      PutLE32(key + 4, NameHash(t, ref));
      return;
    case 7:
      a = t.Wide(ref, kPosition);
      break;
    case 9:
      a = t.Wide(ref, kMatchId);
      if (a == 0) a = uint32_t(ref);
      break;
    default:
      return;
  }
  PutLE64(key + 4, a);
}

// 'Thsv'(mask, value, out list, type): a new list of the files whose flags match, by
// the mode in type's low byte; the caller frees it. 0 or kErrNoMemory (the list made
// so far is still handed over).
int treHashSave(ModuleData* self, uint32_t mask, uint32_t value, TMemory** out, uint32_t type) {
  if (!out) return kTreeBadRef;
  TMemory* m = new TMemory;
  *out = m;
  TreeNodes& t = *TreeOf(self);
  std::vector<int32_t> files;
  if (t.Root() != 0) {
    for (const DirPair& d : t.Folders())
      for (uint32_t i = 0; i < t.FileCount(d.ref); ++i) {
        const int32_t f = t.FileAt(d.ref, i);
        if ((t.Flags(f) & mask) == value) files.push_back(f);
      }
  }
  if (!m->SetSize(8 + 8 * files.size())) return kErrNoMemory;
  auto* p = static_cast<uint8_t*>(m->MemPtr());
  PutLE32(p, uint32_t(self->send("Tghc"_fc)));
  PutLE32(p + 4, 0);
  const uint32_t mode = type & kModeMask;
  const uint32_t ownerHash = mode == 14 ? TextHash(Text(self, "Tgre"_fc)) : 0;
  uint8_t key[32];
  for (size_t i = 0; i < files.size(); ++i) {
    MakeKey(t, files[i], mode, ownerHash, key);
    PutLE32(p + 8 + 8 * i, HashBlock(key, sizeof key));
    PutLE32(p + 12 + 8 * i, uint32_t(files[i]));
  }
  return TreeSort(1, p + 8, int32_t(files.size()), 8, self, "Thco"_fc);
}

// Whether a list is whole: its head, entries sorted by hash, each naming a file of t.
bool ListIsWhole(const TMemory* list, const TreeNodes& t) {
  if (!list || list->GetSize() < 8 || (list->GetSize() - 8) % 8 != 0) return false;
  const auto* p = static_cast<const uint8_t*>(list->MemPtr());
  const size_t n = (list->GetSize() - 8) / 8;
  for (size_t i = 0; i < n; ++i) {
    const int32_t ref = int32_t(GetLE32(p + 12 + 8 * i));
    if (ref <= 0 || !t.Valid(ref)) return false;
    if (i > 0 && GetLE32(p + 8 * i) > GetLE32(p + 8 + 8 * i)) return false;
  }
  return true;
}

// What 'Thld' asks of a pair beyond the hash: the trees' facts, read once.
struct MatchContext {
  ModuleData* self;
  ModuleData* other;
  TreeNodes& t;
  TreeNodes& o;
  bool sameOwner;  // equal 'Tgre' texts
  bool sameDrive;  // raw root paths both present, with the same first character
  bool SameName(int32_t a, int32_t b) const {
    const std::u16string x = t.Name(a), y = o.Name(b);
    return TreeEqualName(x.data(), x.size(), y.data(), y.size(), 1) == 0;
  }
  bool SamePath(int32_t a, int32_t b) const {
    if (!sameDrive) return false;
    TString x, y;
    self->send("Tmph"_fc, a, &x, 6);
    other->send("Tmph"_fc, b, &y, 6);
    return x.Str() == y.Str();
  }
  // The class's own test of what it keeps (times, for instance).
  bool ClassSays(int32_t a, int32_t b, uint32_t mode) const {
    return self->send("TnHf"_fc, a, other, b, mode, t.Node(a), o.Node(b)) == 1;
  }
  bool Match(int32_t a, int32_t b, uint32_t mode) const {
    switch (mode) {
      case 1: case 10: case 13:
        return t.FileSize(a) == o.FileSize(b) && SameName(a, b) && ClassSays(a, b, 1);
      case 2: case 11: case 12:
        return t.FileSize(a) == o.FileSize(b) && SameName(a, b) && ClassSays(a, b, 1) && SamePath(a, b);
      case 3: case 4: case 8:
        return SameName(a, b) && ClassSays(a, b, mode);
      case 14:
        return SameName(a, b) && sameOwner && SamePath(a, b);
      case 5:
        return ClassSays(a, b, 5);
      case 6:
        return SameName(a, b);
      case 7:
        return t.Wide(a, kPosition) == o.Wide(b, kPosition);
      case 9: {
        const uint64_t x = t.Wide(a, kMatchId);
        return x != 0 && x == o.Wide(b, kMatchId);
      }
      default:
        return false;
    }
  }
};

// 'Thld'(this tree's list, other tree, its list, flags, type): marks with flags every
// file of this tree whose entry matches an entry of the other list by the mode, and
// applies type's bits 0x1000, 0x2000, 0x4000 and 0x8000 (HASHLIST.md). 0, kTreeDamaged
// for a list that is not whole (nothing is changed then), or the code of a 'Tfxf' or
// 'Tafr' that failed.
int treHashLoad(ModuleData* self, TMemory* mine, ModuleData* other, TMemory* theirs, uint32_t set, uint32_t type) {
  TreeNodes* o = TreeOf(other);
  TreeNodes& t = *TreeOf(self);
  if (!o) return kTreeBadRef;
  if (!ListIsWhole(mine, t) || !ListIsWhole(theirs, *o)) return kTreeDamaged;
  const auto* l1 = static_cast<const uint8_t*>(mine->MemPtr());
  const auto* l2 = static_cast<const uint8_t*>(theirs->MemPtr());
  if (GetLE32(l1) != GetLE32(l2)) return 0;  // not hash-compatible
  const std::u16string r1 = Text(self, "TRpa"_fc), r2 = Text(other, "TRpa"_fc);
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
  const MatchContext cx{self, other, t, *o, Text(self, "Tgre"_fc) == Text(other, "Tgre"_fc),
                        !r1.empty() && !r2.empty() && lower(r1[0]) == lower(r2[0])};
  const uint32_t mode = type & kModeMask;
  const size_t n1 = (mine->GetSize() - 8) / 8, n2 = (theirs->GetSize() - 8) / 8;
  size_t p = 0;
  for (size_t q = 0; q < n1; ++q) {
    const uint32_t h = GetLE32(l1 + 8 + 8 * q);
    while (p < n2 && GetLE32(l2 + 8 + 8 * p) < h) ++p;
    if (p == n2) break;
    const int32_t a = int32_t(GetLE32(l1 + 12 + 8 * q));
    if ((type & kSkipFlagged) && (t.Flags(a) & set) == set) continue;
    for (size_t r = p; r < n2 && GetLE32(l2 + 8 + 8 * r) == h; ++r) {
      const int32_t b = int32_t(GetLE32(l2 + 12 + 8 * r));
      if (!cx.Match(a, b, mode)) continue;
      const uint32_t before = t.Flags(a);
      if (type & kCallTransfer) {
        if (int e = int(self->send("Tfxf"_fc, other, b, a))) return e;
      }
      if (type & kTakePlace) {
        for (uint32_t off : {kLength, kPosition, kDate}) t.SetWide(a, off, o->Wide(b, off));
        t.SetFlags(a, o->Flags(b) & 0x4, 0x4);
      }
      t.SetFlags(a, set, 0);
      if (t.Flags(a) != before) t.SetFlags(a, kMatchChanged, 0);
      const uint64_t at = o->Wide(b, kPosition);
      if ((type & kCallPlace) && at != 0) {
        if (int e = int(self->send("Tafr"_fc, t.Parent(a), uint32_t(at), uint32_t(at >> 32)))) return e;
      }
      break;
    }
  }
  return 0;
}

// 'TnHf'(file, other tree, its file, type, record, record): whether the pair agrees in
// what the class keeps beyond names, sizes and paths. The base keeps no times: modes
// 1, 2, 6 and 8 agree; 3 and 4 (an order of times) and any other mode do not.
int treHashPair(ModuleData*, int32_t, ModuleData*, int32_t, uint32_t type) {
  switch (type & kModeMask) {
    case 1: case 2: case 6: case 8:
      return 1;
    default:
      return 0;
  }
}

// 'Tafr'(folder, position (2)): told that a matched file of folder has its data at
// position. The base has nothing to do.
int treHashPlace(ModuleData*, int32_t, uint32_t, uint32_t) { return 0; }
}  // namespace

int TreeSort(int order, void* base, int32_t count, int32_t size, ModuleData* tree, uint32_t keySel) {
  if (count <= 1) return 0;
  if (!base || size <= 0 || !tree) return kTreeBadRef;
  auto* p = static_cast<uint8_t*>(base);
  const auto h = FromWord<Handler>(tree->send("LkUp"_fc, keySel));
  if (!h) return kTreeBadRef;
  std::vector<int32_t> idx(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) idx[size_t(i)] = i;
  const int sign = order < 0 ? -1 : 1;
  if (h == Hnd<treHashOrder>) {
    // The library's own order, without a call per comparison.
    std::stable_sort(idx.begin(), idx.end(), [&](int32_t a, int32_t b) {
      const uint32_t x = GetLE32(p + size_t(a) * size), y = GetLE32(p + size_t(b) * size);
      return sign > 0 ? x < y : y < x;
    });
  } else {
    std::stable_sort(idx.begin(), idx.end(), [&](int32_t a, int32_t b) {
      const MsgWords w(p + size_t(a) * size, p + size_t(b) * size);
      return sign * CallHandler(h, tree, w.w) < 0;
    });
  }
  std::vector<uint8_t> sorted(static_cast<size_t>(count) * size);
  for (size_t i = 0; i < idx.size(); ++i) std::memcpy(&sorted[i * size], p + size_t(idx[i]) * size, size_t(size));
  std::memcpy(p, sorted.data(), sorted.size());
  return 0;
}

void TreeHashDefine(ClassData* cls) {
  ModDefine(cls, "Thco"_fc, Hnd<treHashOrder>);
  ModDefine(cls, "Tghc"_fc, Hnd<treHashSig>);
  ModDefine(cls, "Thsv"_fc, Hnd<treHashSave>);
  ModDefine(cls, "Thld"_fc, Hnd<treHashLoad>);
  ModDefine(cls, "TnHf"_fc, Hnd<treHashPair>);
  ModDefine(cls, "Tafr"_fc, Hnd<treHashPlace>);
}
