// What the catalog browser asks of a tree: its folder structure, a folder's files in
// a column's order, a node list sorted by name or size, and the name and size
// comparisons.
#include <algorithm>
#include <cstring>
#include <vector>

#include "tree/treeclass.h"

namespace {
constexpr uint32_t kFilesOf = "tblf"_fc;
constexpr uint32_t kByName = "tbna"_fc;
constexpr uint32_t kBySize = "tbsz"_fc;

TreeNodes& nodes(ModuleData* self) { return *TreeNodeSpace(self); }

// 'Tncp' (a, b): the children's name order.
int CompareNames(const TreeNodes& t, int32_t a, int32_t b) {
  const std::u16string x = t.Name(a), y = t.Name(b);
  return TreeEqualName(x.data(), x.size(), y.data(), y.size(), 0);
}
// 'Tscp' (a, b): by file size (a folder's is 0), then by name.
int CompareSizes(const TreeNodes& t, int32_t a, int32_t b) {
  const uint64_t x = t.FileSize(a), y = t.FileSize(b);
  return x != y ? (x < y ? -1 : 1) : CompareNames(t, a, b);
}
int treNameComp(ModuleData* self, int32_t a, int32_t b) { return CompareNames(nodes(self), a, b); }
int treSizeComp(ModuleData* self, int32_t a, int32_t b) { return CompareSizes(nodes(self), a, b); }

// 'TBSH' (TMemory* out): per folder in tree order four u32 words: the folder, the
// number of files directly in it, its depth and its flags. 0 or a code.
int treFolderStructure(ModuleData* self, TMemory* out) {
  if (!out) return kTreeBadRef;
  TreeNodes& t = nodes(self);
  const DirPairList& list = t.Folders();
  if (!out->SetSize(16 * list.size())) return kErrNoMemory;
  auto* p = static_cast<uint8_t*>(out->MemPtr());
  for (const DirPair& d : list) {
    PutLE32(p, uint32_t(d.ref));
    PutLE32(p + 4, d.files);
    PutLE32(p + 8, d.depth);
    PutLE32(p + 12, t.Flags(d.ref));
    p += 16;
  }
  return 0;
}

// Sorts refs by column key, rising, or falling for order 2: name and size here, other
// columns by the class's 'TBNC' (key, a, b); equal nodes keep their order.
void SortByColumn(ModuleData* self, std::vector<int32_t>& refs, uint32_t key, int32_t order) {
  const TreeNodes& t = nodes(self);
  auto compare = [&](int32_t a, int32_t b) -> int {
    if (key == kByName) return CompareNames(t, a, b);
    if (key == kBySize) return CompareSizes(t, a, b);
    return int(self->send("TBNC"_fc, key, a, b));
  };
  std::stable_sort(refs.begin(), refs.end(),
                   [&](int32_t a, int32_t b) { return order == 2 ? compare(b, a) < 0 : compare(a, b) < 0; });
}
// Makes out hold refs: 0 or kErrNoMemory.
int Fill(RNList* out, const std::vector<int32_t>& refs) {
  if (!out->SetSize(0)) return kErrNoMemory;
  for (int32_t r : refs)
    if (out->Add(r) != 0) return kErrNoMemory;
  return 0;
}

// 'TBGS' (folder, 'tblf', RNList* out, column key, order 1 rising or 2 falling): the
// folder's files sorted by the column. 0 or a code.
int treFolderList(ModuleData* self, int32_t folder, uint32_t what, RNList* out, uint32_t key, int32_t order) {
  TreeNodes& t = nodes(self);
  if (!out || folder >= 0 || !t.Valid(folder)) return kTreeBadRef;
  if (what != kFilesOf) return kErrNotSupported;
  std::vector<int32_t> files;
  for (uint32_t i = 0; int32_t f = t.FileAt(folder, i); ++i) files.push_back(f);
  SortByColumn(self, files, key, order);
  return Fill(out, files);
}

// 'TBSN' (column key, RNList* nodes, order 1 rising or 2 falling): the list sorted in
// place by name ('tbna') or size ('tbsz'): 0, or kTreeBadRef (list unchanged) when an
// entry is no node. Another key is answered as it is, the list unsorted, for a class
// with columns of its own.
intptr_t treSortNodeList(ModuleData* self, uint32_t key, RNList* list, int32_t order) {
  if (key != kByName && key != kBySize) return intptr_t(key);
  if (!list) return kTreeBadRef;
  const TreeNodes& t = nodes(self);
  std::vector<int32_t> refs;
  for (int32_t i = 0; i < list->Count(); ++i) {
    refs.push_back(list->Enum(i));
    if (!t.Valid(refs.back())) return kTreeBadRef;
  }
  SortByColumn(self, refs, key, order);
  return Fill(list, refs);
}
}  // namespace

void TreeBrowseDefine(ClassData* cls) {
  ModDefine(cls, "Tncp"_fc, Hnd<treNameComp>);
  ModDefine(cls, "Tscp"_fc, Hnd<treSizeComp>);
  ModDefine(cls, "TBSH"_fc, Hnd<treFolderStructure>);
  ModDefine(cls, "TBGS"_fc, Hnd<treFolderList>);
  ModDefine(cls, "TBSN"_fc, Hnd<treSortNodeList>);
}
