// Hash lists: a sorted summary of a tree's files, matched against another tree's
// list in one merge pass. Layout and keys: HASHLIST.md.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "spine/words.h"
#include "tree/treeclass.h"

using namespace treefmt;

uint32_t TreeNameHash(const uint8_t* rec) { return HashBlock(rec + kName, 2 * size_t(GetLE16(rec + kNameLength))); }

uint32_t TreeTextHash(const std::u16string& s) {
  std::vector<uint8_t> b(2 * s.size());
  for (size_t i = 0; i < s.size(); ++i) PutLE16(b.data() + 2 * i, s[i]);
  return HashBlock(b.data(), b.size());
}

bool TreeSameName(const uint8_t* a, const uint8_t* b) {
  const uint16_t n = GetLE16(a + kNameLength);
  return n == GetLE16(b + kNameLength) && std::memcmp(a + kName, b + kName, 2 * size_t(n)) == 0;
}

namespace {
constexpr uint32_t kModeMask = 0xFF;
constexpr uint32_t kCallTransfer = 0x1000;
constexpr uint32_t kSkipFlagged = 0x2000;
constexpr uint32_t kCallPlace = 0x4000;
constexpr uint32_t kTakePlace = 0x8000;

// A file's size, read from its packed record.
uint64_t SizeOf(const uint8_t* p) { return GetLE64(p + TNSEndOfData(p) + kFileSize); }
// Whether two files' change times allow them to be one state of a file: not when both
// are known and differ (a mode, owner, ACL or attribute changed in between).
bool SameChange(const uint8_t* a, const uint8_t* b) {
  const uint64_t x = TFSPartSize(a) == kFilePart ? GetLE64(a + TNSEndOfData(a) + kFileChange) : 0;
  const uint64_t y = TFSPartSize(b) == kFilePart ? GetLE64(b + TNSEndOfData(b) + kFileChange) : 0;
  return x == 0 || y == 0 || x == y;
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

// The key of file ref (its packed record p) for mode: eight words, those the mode
// does not use 0.
void MakeKey(const uint8_t* p, int32_t ref, uint32_t mode, uint32_t ownerHash, uint8_t key[32]) {
  std::memset(key, 0, 32);
  uint64_t a = 0;  // words 1 and 2
  switch (mode) {
    case 1: case 2: case 10: case 11: case 12: case 13:
      PutLE32(key + 4, TreeNameHash(p));
      PutLE64(key + 8, SizeOf(p));
      return;
    case 14:
      PutLE32(key + 4, TreeNameHash(p));
      PutLE32(key + 8, ownerHash);
      return;
    case 3: case 4: case 6: case 8:
      PutLE32(key + 4, TreeNameHash(p));
      return;
    case 7:
      a = GetLE64(p + kPosition);
      break;
    case 9:
      a = GetLE64(p + kMatchId);
      if (a == 0) a = uint32_t(ref);
      break;
    default:
      return;
  }
  PutLE64(key + 4, a);
}

}  // namespace

int TreeHashBuild(ModuleData* self, uint32_t mask, uint32_t value, TMemory** out, uint32_t keyBytes,
                  const TreeKeyMaker& makeKey) {
  if (!out) return kTreeBadRef;
  TMemory* m = new TMemory;
  *out = m;
  TreeNodes& t = *TreeOf(self);
  const DirPairList& folders = t.Folders();
  // Room for every file, cut back to those listed.
  size_t room = 0;
  for (const DirPair& d : folders) room += t.FileCount(d.ref);
  if (!m->SetSize(8 + 8 * room)) return kErrNoMemory;
  auto* p = static_cast<uint8_t*>(m->MemPtr());
  PutLE32(p, uint32_t(self->send("Tghc"_fc)));
  PutLE32(p + 4, 0);
  MemVector<uint8_t> key(keyBytes);
  size_t listed = 0;
  for (const DirPair& d : folders) {
    uint32_t n, all;
    const uint8_t* list = t.Children(d.ref, &n, &all);
    for (uint32_t i = 0; i < n && listed < room; ++i) {
      const int32_t f = int32_t(GetLE32(list + 4 * i));
      const uint8_t* node = t.Node(f);
      if ((GetLE32(node + kFlags) & mask) != value) continue;
      std::memset(key.data(), 0, keyBytes);
      makeKey(t, f, node, key.data());
      PutLE32(p + 8 + 8 * listed, HashBlock(key.data(), keyBytes));
      PutLE32(p + 12 + 8 * listed, uint32_t(f));
      ++listed;
    }
  }
  if (!m->SetSize(8 + 8 * listed)) return kErrNoMemory;
  return TreeSort(1, static_cast<uint8_t*>(m->MemPtr()) + 8, int32_t(listed), 8, self, "Thco"_fc);
}

int TreeHashSave(ModuleData* self, uint32_t mask, uint32_t value, TMemory** out, uint32_t type,
                 TreeKeyWords more) {
  const uint32_t mode = type & kModeMask;
  const uint32_t ownerHash = mode == 14 ? TreeTextHash(Text(self, "Tgre"_fc)) : 0;
  return TreeHashBuild(self, mask, value, out, 32, [&](TreeNodes& t, int32_t f, const uint8_t* node, uint8_t* key) {
    MakeKey(node, f, mode, ownerHash, key);
    if (more) more(t, f, node, mode, key);
  });
}

int TreeHashApply(ModuleData* self, ModuleData* other, int32_t a, int32_t b, uint32_t set, uint32_t type) {
  TreeNodes& t = *TreeOf(self);
  TreeNodes& o = *TreeOf(other);
  uint8_t* pa = t.Node(a);
  const uint8_t* pb = o.Node(b);
  const uint32_t before = GetLE32(pa + kFlags);
  if (type & kCallTransfer) {
    if (int e = int(self->send("Tfxf"_fc, other, b, a))) return e;
    pa = t.Node(a);
    pb = o.Node(b);
  }
  uint32_t flags = GetLE32(pa + kFlags);
  if (type & kTakePlace) {
    for (uint32_t off : {kLength, kPosition, kDate}) PutLE64(pa + off, GetLE64(pb + off));
    PutLE64(pa + TNSEndOfData(pa) + kFileCheck, GetLE64(pb + TNSEndOfData(pb) + kFileCheck));
    flags = (flags & ~0x4u) | (GetLE32(pb + kFlags) & 0x4);
  }
  flags |= set & ~kSortPending;
  if (flags != before) flags |= kMatchChanged;
  PutLE32(pa + kFlags, flags);
  const uint64_t at = GetLE64(pb + kPosition);
  if ((type & kCallPlace) && at != 0) {
    if (int e = int(self->send("Tafr"_fc, t.Parent(a), uint32_t(at), uint32_t(at >> 32)))) return e;
  }
  return 0;
}

MemVector<uint8_t*> TreeFileRecords(TreeNodes& t) {
  MemVector<uint8_t*> out(size_t(std::max(t.Space().LmCount(), 0)) + 1, nullptr);
  if (t.Root() == 0) return out;
  for (const DirPair& d : t.Folders()) {
    uint32_t n, all;
    const uint8_t* list = t.Children(d.ref, &n, &all);
    for (uint32_t i = 0; i < n; ++i) {
      const int32_t f = int32_t(GetLE32(list + 4 * i));
      if (f > 0 && size_t(f) < out.size()) out[size_t(f)] = t.Node(f);
    }
  }
  return out;
}

bool TreeHashListIsWhole(const TMemory* list, const MemVector<uint8_t*>& records) {
  if (!list || list->GetSize() < 8 || (list->GetSize() - 8) % 8 != 0) return false;
  const auto* p = static_cast<const uint8_t*>(list->MemPtr());
  const size_t n = (list->GetSize() - 8) / 8;
  for (size_t i = 0; i < n; ++i) {
    const int32_t ref = int32_t(GetLE32(p + 12 + 8 * i));
    if (ref <= 0 || size_t(ref) >= records.size() || !records[size_t(ref)]) return false;
    if (i > 0 && GetLE32(p + 8 * i) > GetLE32(p + 8 + 8 * i)) return false;
  }
  return true;
}

namespace {
// 'Thsv'(mask, value, out list, type): TreeHashSave with the library's key.
int treHashSave(ModuleData* self, uint32_t mask, uint32_t value, TMemory** out, uint32_t type) {
  return TreeHashSave(self, mask, value, out, type, nullptr);
}

int treHashPair(ModuleData*, int32_t, ModuleData*, int32_t, uint32_t type);

// What 'Thld' asks of a pair beyond the hash: the trees' facts, read once.
struct MatchContext {
  ModuleData* self;
  ModuleData* other;
  TreeNodes& t;
  TreeNodes& o;
  bool sameOwner;  // equal 'Tgre' texts
  bool sameDrive;  // raw root paths both present, with the same first character
  Handler classTest;  // self's 'TnHf'; null when it is the library's own
  // Paths are made once per file: the receiver's file being matched, and the files
  // of the current run of equal hashes in the other list (by their place in the run);
  // their hashes are compared before their texts. Used by one thread only.
  struct Path {
    bool made = false;
    uint32_t hash = 0;
    std::u16string text;
  };
  mutable int32_t fileA = 0;
  mutable Path pathA;
  mutable size_t runStart = SIZE_MAX;
  mutable std::vector<Path> runB;
  // The entries of a long run whose paths are made, by path hash, each list in run
  // order; the entries from runMade on have no path yet.
  mutable std::unordered_map<uint32_t, std::vector<size_t>> runByHash;
  mutable size_t runMade = 0;
  static void Make(Path& p, ModuleData* tree, int32_t ref) {
    TString x;
    tree->send("Tmph"_fc, ref, &x, 6);
    p.text = x.Str();
    p.hash = TreeTextHash(p.text);
    p.made = true;
  }
  void StartRun(size_t start) const {
    if (start == runStart) return;
    runStart = start;
    runB.clear();
    if (!runByHash.empty()) runByHash.clear();  // its buckets are cleared only after a long run
    runMade = 0;
  }
  void MakeA(int32_t a) const {
    if (a == fileA) return;
    fileA = a;
    Make(pathA, self, a);
  }
  // Whether the paths of a and of b, entry k of the run that starts at entry start of
  // the other list, are equal.
  bool SamePath(int32_t a, int32_t b, size_t start, size_t k) const {
    if (!sameDrive) return false;
    MakeA(a);
    StartRun(start);
    if (runB.size() <= k) runB.resize(k + 1);
    if (!runB[k].made) Make(runB[k], other, b);
    return pathA.hash == runB[k].hash && pathA.text == runB[k].text;
  }
  static constexpr size_t kShortRun = 16;  // runs up to this long are searched in order
  static bool PathMode(uint32_t mode) { return mode == 2 || mode == 11 || mode == 12 || mode == 14; }
  // The first entry of the run [start, end) of the other list that a matches, or end.
  // In the modes that ask for equal paths only entries of a's path hash are tried, so
  // a long run of equal keys costs a path per entry and not a test per pair.
  template <typename Ref, typename Record>
  size_t FirstMatch(int32_t a, const uint8_t* pa, uint32_t mode, size_t start, size_t end, Ref ref,
                    Record record) const {
    if (!PathMode(mode)) {
      for (size_t r = start; r < end; ++r)
        if (Match(a, pa, ref(r), record(ref(r)), mode, start, r - start)) return r;
      return end;
    }
    if (!sameDrive || (mode == 14 && !sameOwner)) return end;
    MakeA(a);
    StartRun(start);
    auto tries = [&](size_t k) {
      const int32_t b = ref(start + k);
      return runB[k].hash == pathA.hash && Match(a, pa, b, record(b), mode, start, k);
    };
    const bool longRun = end - start > kShortRun;
    if (!longRun) {
      for (size_t k = 0; k < runMade; ++k)
        if (tries(k)) return start + k;
    } else if (auto it = runByHash.find(pathA.hash); it != runByHash.end()) {
      for (size_t k : it->second)
        if (tries(k)) return start + k;
    }
    while (start + runMade < end) {
      const size_t k = runMade++;
      if (runB.size() <= k) runB.resize(k + 1);
      if (!runB[k].made) Make(runB[k], other, ref(start + k));
      if (longRun) runByHash[runB[k].hash].push_back(k);
      if (tries(k)) return start + k;
    }
    return end;
  }
  // The class's own test of what it keeps (times, for instance).
  bool ClassSays(int32_t a, const uint8_t* pa, int32_t b, const uint8_t* pb, uint32_t mode) const {
    if (!classTest) return treHashPair(self, a, other, b, mode) == 1;
    const MsgWords w(a, other, b, mode, pa, pb);
    return CallHandler(classTest, self, w.w) == 1;
  }
  // Whether a matches b, entry k of the run that starts at entry start of the other list.
  bool Match(int32_t a, const uint8_t* pa, int32_t b, const uint8_t* pb, uint32_t mode, size_t start,
             size_t k) const {
    switch (mode) {
      case 1: case 10: case 13:
        return SizeOf(pa) == SizeOf(pb) && TreeSameName(pa, pb) && SameChange(pa, pb) && ClassSays(a, pa, b, pb, 1);
      case 2: case 11: case 12:
        return SizeOf(pa) == SizeOf(pb) && TreeSameName(pa, pb) && SameChange(pa, pb) &&
               ClassSays(a, pa, b, pb, mode == 12 ? 12 : 1) && SamePath(a, b, start, k);
      case 3: case 4: case 8:
        return TreeSameName(pa, pb) && ClassSays(a, pa, b, pb, mode);
      case 14:
        return TreeSameName(pa, pb) && sameOwner && SamePath(a, b, start, k);
      case 5:
        return ClassSays(a, pa, b, pb, 5);
      case 6:
        return TreeSameName(pa, pb);
      case 7:
        return GetLE64(pa + kPosition) == GetLE64(pb + kPosition);
      case 9: {
        const uint64_t x = GetLE64(pa + kMatchId);
        return x != 0 && x == GetLE64(pb + kMatchId);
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
  const MemVector<uint8_t*> recA = TreeFileRecords(t), recB = TreeFileRecords(*o);
  if (!TreeHashListIsWhole(mine, recA) || !TreeHashListIsWhole(theirs, recB)) return kTreeDamaged;
  const auto* l1 = static_cast<const uint8_t*>(mine->MemPtr());
  const auto* l2 = static_cast<const uint8_t*>(theirs->MemPtr());
  if (GetLE32(l1) != GetLE32(l2)) return 0;  // not hash-compatible
  const std::u16string r1 = Text(self, "TRpa"_fc), r2 = Text(other, "TRpa"_fc);
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
  const auto test = FromWord<Handler>(self->send("LkUp"_fc, "TnHf"_fc));
  const MatchContext cx{self, other, t, *o, Text(self, "Tgre"_fc) == Text(other, "Tgre"_fc),
                        !r1.empty() && !r2.empty() && lower(r1[0]) == lower(r2[0]),
                        test == Hnd<treHashPair> ? nullptr : test, 0, {}, SIZE_MAX, {}, {}, 0};
  // The records gathered stay where they are while only this code runs; a class's
  // handler might move them, and then each record is looked up when it is needed.
  const bool direct = !cx.classTest && !(type & (kCallTransfer | kCallPlace));
  auto ref = [](const uint8_t* l, size_t i) { return int32_t(GetLE32(l + 12 + 8 * i)); };
  auto recordA = [&](int32_t a) { return direct ? recA[size_t(a)] : t.Node(a); };
  auto recordB = [&](int32_t b) { return direct ? recB[size_t(b)] : o->Node(b); };
  constexpr size_t kAhead = 8;  // records fetched ahead of their turn, to hide the wait
  const uint32_t mode = type & kModeMask;
  const size_t n1 = (mine->GetSize() - 8) / 8, n2 = (theirs->GetSize() - 8) / 8;
  size_t p = 0, runAt = SIZE_MAX, runEnd = 0;  // the run of equal hashes at p ends at runEnd
  for (size_t q = 0; q < n1; ++q) {
    const uint32_t h = GetLE32(l1 + 8 + 8 * q);
    while (p < n2 && GetLE32(l2 + 8 + 8 * p) < h) ++p;
    if (p == n2) break;
    // A prefetch of a record a handler has moved is only wasted: it never faults.
    if (q + kAhead < n1) __builtin_prefetch(recA[size_t(ref(l1, q + kAhead))] + 64);
    if (p + kAhead < n2) __builtin_prefetch(recB[size_t(ref(l2, p + kAhead))] + 64);
    const int32_t a = ref(l1, q);
    uint8_t* pa = recordA(a);
    if ((type & kSkipFlagged) && (GetLE32(pa + kFlags) & set) == set) continue;
    if (GetLE32(l2 + 8 + 8 * p) != h) continue;  // no entry of this hash
    if (p != runAt) {
      runAt = p;
      for (runEnd = p; runEnd < n2 && GetLE32(l2 + 8 + 8 * runEnd) == h;) ++runEnd;
    }
    const size_t r = cx.FirstMatch(a, pa, mode, p, runEnd, [&](size_t i) { return ref(l2, i); }, recordB);
    if (r < runEnd) {
      if (int e = TreeHashApply(self, other, a, ref(l2, r), set, type)) return e;
    }
  }
  return 0;
}

// 'TnHf'(file, other tree, its file, type, record, record): whether the pair agrees in
// what the class keeps beyond names, sizes and paths. The base keeps no times: modes
// 1, 2, 6, 8 and 12 agree; 3 and 4 (an order of times) and any other mode do not.
int treHashPair(ModuleData*, int32_t, ModuleData*, int32_t, uint32_t type) {
  switch (type & kModeMask) {
    case 1: case 2: case 6: case 8: case 12:
      return 1;
    default:
      return 0;
  }
}

// 'Tafr'(folder, position (2)): told that a matched file of folder has its data at
// position. The base has nothing to do.
int treHashPlace(ModuleData*, int32_t, uint32_t, uint32_t) { return 0; }

// Sorts keys whose low words rise in order by their high words, keeping that order
// among equal high words: a radix sort of a byte a pass where the keys are many.
void SortByHighWord(MemVector<uint64_t>& keys) {
  if (keys.size() < 4096) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  MemVector<uint64_t> other(keys.size());
  for (int shift = 32; shift < 64; shift += 8) {
    size_t at[257] = {};
    for (const uint64_t k : keys) ++at[((k >> shift) & 0xFF) + 1];
    for (int b = 0; b < 256; ++b) at[b + 1] += at[b];
    for (const uint64_t k : keys) other[at[(k >> shift) & 0xFF]++] = k;
    keys.swap(other);
  }
}
}  // namespace

int TreeSort(int order, void* base, int32_t count, int32_t size, ModuleData* tree, uint32_t keySel) {
  if (count <= 1) return 0;
  if (!base || size <= 0 || !tree) return kTreeBadRef;
  auto* p = static_cast<uint8_t*>(base);
  const auto h = FromWord<Handler>(tree->send("LkUp"_fc, keySel));
  if (!h) return kTreeBadRef;
  MemVector<int32_t> idx(static_cast<size_t>(count));
  const int sign = order < 0 ? -1 : 1;
  if (h == Hnd<treHashOrder>) {
    // The library's own order, without a call per comparison: keys of the first word
    // and the position, so equal words keep their order.
    MemVector<uint64_t> keys(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      const uint32_t w = GetLE32(p + size_t(i) * size);
      keys[size_t(i)] = uint64_t(sign > 0 ? w : ~w) << 32 | uint32_t(i);
    }
    SortByHighWord(keys);
    for (size_t i = 0; i < keys.size(); ++i) idx[i] = int32_t(uint32_t(keys[i]));
  } else {
    for (int32_t i = 0; i < count; ++i) idx[size_t(i)] = i;
    std::stable_sort(idx.begin(), idx.end(), [&](int32_t a, int32_t b) {
      const MsgWords w(p + size_t(a) * size, p + size_t(b) * size);
      return sign * CallHandler(h, tree, w.w) < 0;
    });
  }
  MemVector<uint8_t> sorted(static_cast<size_t>(count) * size);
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
