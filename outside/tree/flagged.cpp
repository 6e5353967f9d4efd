// 'Tfls' / 'Tfld': the marked nodes of a tree as a block of paths, and marks from one.
// Layout: FORMAT.md, "Flagged-node block".
#include <cstring>
#include <vector>

#include "tree/treeclass.h"

using namespace treefmt;

namespace {
// Turns the marked nodes of a tree into a block of paths, and sets marks from such a block.
// Writing walks the tree once and appends an entry per node it takes. Reading checks the whole
// block, then looks up its paths, and only then sets flags, so a damaged block changes no node.
// The message handlers carry the bytes to and from a TMemory.
constexpr uint32_t kTag = "TFl."_fc;
constexpr int16_t kVersion = 256;
constexpr uint32_t kHead = 16;  // header, count, mode
constexpr uint32_t kEntryHead = 16;  // kind, length, position

// The text is padded to a multiple of four bytes: 3 units take 6 bytes, padded to 8, so the entry
// has 24.
size_t EntrySize(size_t units) { return kEntryHead + ((2 * units + 3) & ~size_t(3)); }
}  // namespace

std::vector<uint8_t> TreeFlaggedBlock(const TreeNodes& t, uint32_t mask, uint32_t mode) {
  std::vector<uint8_t> out(kHead, 0);
  _initpersist(out.data(), kTag, kVersion, kVersion);
  PutLE32(out.data() + 12, mode);
  uint32_t count = 0;
  std::vector<int32_t> skip;  // folders whose marked contents their own entry stands for
  t.Walk(0, [&](int32_t r) {
    const bool marked = (t.Flags(r) & mask) == mask;
    if (!marked) return;
    // With mode bit 0 a node is left out when a folder at any height above it is marked too.
    if (mode & 1) {
      for (int32_t up = t.Parent(r); up != 0; up = t.Parent(up))
        if ((t.Flags(up) & mask) == mask) return;
    }
    std::u16string path;
    TreeMakePath(t, r, 2, &path);
    const size_t at = out.size();
    out.resize(at + EntrySize(path.size()), 0);
    uint8_t* e = out.data() + at;
    PutLE32(e, r < 0 ? kFormFolder : kFormFile);
    PutLE32(e + 4, uint32_t(path.size()));
    PutLE64(e + 8, r > 0 ? t.Wide(r, kPosition) : 0);
    for (size_t i = 0; i < path.size(); ++i) PutLE16(e + kEntryHead + 2 * i, path[i]);
    ++count;
  });
  PutLE32(out.data() + 8, count);
  return out;
}

int TreeNodesFromBlock(const TreeNodes* t, const uint8_t* b, size_t len, std::vector<int32_t>* out, uint32_t* modeOut) {
  if (!b || len < kHead || _checkpersist(b, kTag, kVersion, kVersion) != 0) return kTreeDamaged;
  const uint32_t count = GetLE32(b + 8), mode = GetLE32(b + 12);
  // Every entry is checked before any is looked up.
  struct Entry {
    bool folder;
    uint64_t position;
    std::u16string path;
  };
  std::vector<Entry> entries;
  size_t at = kHead;
  for (uint32_t i = 0; i < count; ++i) {
    if (len - at < kEntryHead) return kTreeDamaged;
    const uint32_t kind = GetLE32(b + at), n = GetLE32(b + at + 4);
    // Halving the bytes left, not doubling n, keeps a huge length from overflowing the test.
    if ((kind != kFormFile && kind != kFormFolder) || n > (len - at - kEntryHead) / 2) return kTreeDamaged;
    Entry e{kind == kFormFolder, GetLE64(b + at + 8), std::u16string(n, u'\0')};
    for (uint32_t k = 0; k < n; ++k) e.path[k] = char16_t(GetLE16(b + at + kEntryHead + 2 * k));
    at += EntrySize(n);
    // The text can fit without its padding: 1 unit with 2 bytes left passes the test above but
    // needs 4. Without this stop, len - at would wrap.
    if (at > len) return kTreeDamaged;
    entries.push_back(std::move(e));
  }
  if (at != len) return kTreeDamaged;
  if (modeOut) *modeOut = mode;
  // Without a tree or an output list the call only checks the block and reports its mode.
  if (!out || !t) return 0;
  int missing = 0;
  for (const Entry& e : entries) {
    const int32_t r = TreeFindPath(*t, 0, e.path, e.position);
    // Folder references are negative, so a path now held by the other kind counts as missing.
    if (r == 0 || (r < 0) != e.folder)
      ++missing;
    else
      out->push_back(r);
  }
  return missing ? kErrNotFound : 0;
}

int TreeMarkFromBlock(TreeNodes& t, const uint8_t* b, size_t len, uint32_t mark) {
  std::vector<int32_t> found;
  uint32_t mode = 0;
  const int e = TreeNodesFromBlock(&t, b, len, &found, &mode);
  // kErrNotFound does not stop here: the nodes found are still marked, and the code is returned
  // afterwards.
  if (e == kTreeDamaged) return e;
  for (int32_t r : found) {
    if (r < 0 && (mode & 1)) TreeMarkBelow(t, r, 0, 0, mark, 0);
    t.SetFlags(r, mark, 0);
  }
  return e;
}

namespace {
int treFlaggedWrite(ModuleData* self, uint32_t mask, uint32_t mode, TMemory* mem) {
  // A zero mask would match every node.
  if (!mem || mask == 0) return kTreeBadRef;
  const std::vector<uint8_t> b = TreeFlaggedBlock(*TreeNodeSpace(self), mask, mode);
  if (!mem->SetSize(b.size())) return kErrNoMemory;
  std::memcpy(mem->MemPtr(), b.data(), b.size());
  return 0;
}
int treFlaggedRead(ModuleData* self, uint32_t mark, const TMemory* mem) {
  if (!mem) return kTreeBadRef;
  return TreeMarkFromBlock(*TreeNodeSpace(self), static_cast<const uint8_t*>(mem->MemPtr()), mem->GetSize(), mark);
}
}  // namespace

void TreeFlaggedDefine(ClassData* cls) {
  ModDefine(cls, "Tfls"_fc, Hnd<treFlaggedWrite>);
  ModDefine(cls, "Tfld"_fc, Hnd<treFlaggedRead>);
}
