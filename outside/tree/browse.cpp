// What the catalog browser asks of a tree: its folder structure, a folder's files in
// a column's order, a node list sorted by name or size, the name and size
// comparisons, and the plumbing of the columns a class adds.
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

// Sorts refs by compare (a, b), rising or falling; equal nodes keep their order.
template <class Compare>
void SortRefs(std::vector<int32_t>& refs, bool falling, Compare compare) {
  std::stable_sort(refs.begin(), refs.end(),
                   [&](int32_t a, int32_t b) { return (falling ? compare(b, a) : compare(a, b)) < 0; });
}
// The class's comparison of the name and size columns, 0 for another key.
uint32_t OwnComparison(uint32_t key) { return key == kByName ? "Tncp"_fc : key == kBySize ? "Tscp"_fc : 0; }
// Sorts refs by column key, rising, or falling for order 2: name and size by the
// class's 'Tncp' and 'Tscp', other columns by its 'TBNC' (key, a, b).
void SortByColumn(ModuleData* self, std::vector<int32_t>& refs, uint32_t key, int32_t order) {
  const uint32_t sel = OwnComparison(key);
  SortRefs(refs, order == 2, [&](int32_t a, int32_t b) {
    return sel != 0 ? self->send(sel, a, b) : self->send("TBNC"_fc, key, a, b);
  });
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
  const uint32_t sel = OwnComparison(key);
  return sel != 0 ? TreeSortNodes(self, list, sel, order == 2) : intptr_t(key);
}
}  // namespace

void TreeBrowseDefine(ClassData* cls) {
  ModDefine(cls, "Tncp"_fc, Hnd<treNameComp>);
  ModDefine(cls, "Tscp"_fc, Hnd<treSizeComp>);
  ModDefine(cls, "TBSH"_fc, Hnd<treFolderStructure>);
  ModDefine(cls, "TBGS"_fc, Hnd<treFolderList>);
  ModDefine(cls, "TBSN"_fc, Hnd<treSortNodeList>);
}

const TreeColumn* TreeColumns::Find(uint32_t key) const {
  for (size_t i = 0; i < count; ++i)
    if (table[i].key == key) return &table[i];
  return nullptr;
}

int TreeColumnList(const TreeColumns& cols, RNList* list) {
  if (!list) return kErrBadArgument;
  if (!list->SetSize(0)) return kErrNoMemory;
  for (size_t i = 0; i < cols.count; ++i)
    if (list->Add(int32_t(cols.table[i].key)) != 0) return kErrNoMemory;
  return 0;
}

intptr_t TreeColumnInfo(const TreeColumns& cols, uint32_t key, TString* title, TString* sample, int32_t* number) {
  const TreeColumn* c = cols.Find(key);
  if (!c) return intptr_t(key);
  if (title) *title = TString(cols.texts, c->title);
  if (sample) *sample = TString(cols.texts, c->sample);
  if (number) *number = c->info;
  return 0;
}

intptr_t TreeColumnCompare(ModuleData* self, const TreeColumns& cols, uint32_t key, int32_t a, int32_t b) {
  const TreeColumn* c = cols.Find(key);
  return c ? self->send(c->compare, a, b) : 0;
}

intptr_t TreeColumnSort(ModuleData* self, const TreeColumns& cols, uint32_t key, RNList* list, int32_t order) {
  const TreeColumn* c = cols.Find(key);
  if (!c) return (*cols.cls)->pass("TBSN"_fc, key, list, order);
  return TreeSortNodes(self, list, c->compare, order == 2 || order < 0);
}

int TreeSortNodes(ModuleData* self, RNList* list, uint32_t sel, bool falling) {
  if (!list) return kTreeBadRef;
  const TreeNodes& t = nodes(self);
  std::vector<int32_t> refs;
  for (int32_t i = 0; i < list->Count(); ++i) {
    refs.push_back(list->Enum(i));
    if (!t.Valid(refs.back())) return kTreeBadRef;
  }
  SortRefs(refs, falling, [&](int32_t a, int32_t b) { return self->send(sel, a, b); });
  return Fill(list, refs);
}

int TreeCompareNamesExactly(const TreeNodes& t, int32_t a, int32_t b) {
  const std::u16string x = t.Valid(a) ? t.Name(a) : std::u16string(), y = t.Valid(b) ? t.Name(b) : std::u16string();
  return TreeEqualName(x.data(), x.size(), y.data(), y.size(), 1);
}
