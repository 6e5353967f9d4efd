// MacTree's browser columns (backup date, modification date, kind; texts of group
// 16800) and the comparisons of two nodes by dates, sizes and kinds.
#include <algorithm>
#include <vector>

#include "hfsdisk/mactree.h"
#include "tree/treeclass.h"

namespace {
struct Column {
  uint32_t key;
  uint32_t title;    // 'TBCI' title
  uint32_t heading;  // 'TBCI' heading
  int32_t info;      // what 'TBCI' answers in its number
  uint32_t compare;  // the comparison of two nodes in the column
};
constexpr Column kColumns[] = {
    {"tbbd"_fc, "BTxH"_fc, "MBTx"_fc, 3, "Tbcp"_fc},
    {"tbmd"_fc, "MTxH"_fc, "MMTx"_fc, 3, "Tdcp"_fc},
    {"tbfk"_fc, "KTxH"_fc, "MKTx"_fc, 1, "Tkcp"_fc},
};
const Column* Find(uint32_t key) {
  for (const Column& c : kColumns)
    if (c.key == key) return &c;
  return nullptr;
}
TreeNodes& nodes(ModuleData* self) { return *TreeNodeSpace(self); }
int Sign(uint64_t a, uint64_t b) { return a > b ? 1 : a < b ? -1 : 0; }
int ByName(const TreeNodes& t, int32_t a, int32_t b) {
  const std::u16string x = t.Valid(a) ? t.Name(a) : std::u16string(), y = t.Valid(b) ? t.Name(b) : std::u16string();
  return TreeEqualName(x.data(), x.size(), y.data(), y.size(), 1);
}
// Two nodes by a date of their platform parts (unsigned), then by name.
int ByDate(ModuleData* self, int32_t a, int32_t b, uint32_t (*at)(int32_t)) {
  const TreeNodes& t = nodes(self);
  const int c = Sign(MacWord(t, a, at(a)), MacWord(t, b, at(b)));
  return c != 0 ? c : ByName(t, a, b);
}
// 'Tdcp' / 'Tbcp' (a, b): by modification / backup date, then by name.
int tmacModDateComp(ModuleData* self, int32_t a, int32_t b) { return ByDate(self, a, b, MacModifiedAt); }
int tmacBackDateComp(ModuleData* self, int32_t a, int32_t b) { return ByDate(self, a, b, MacBackupAt); }
// 'Tscp' (a, b): by both forks rounded to 512 bytes; when those tie, by the exact
// sums; then the tree's name order ('Tncp').
intptr_t tmacSizeComp(ModuleData* self, int32_t a, int32_t b) {
  const TreeNodes& t = nodes(self);
  int c = Sign(MacFileSize(t, a, 512), MacFileSize(t, b, 512));
  if (c == 0) c = Sign(MacFileSize(t, a, 0), MacFileSize(t, b, 0));
  return c != 0 ? c : self->send("Tncp"_fc, a, b);
}
// 'Tkcp' (a, b): the two kind texts, case respected.
int tmacKindComp(ModuleData* self, int32_t a, int32_t b) {
  return MacKindText(self, a).Compare(MacKindText(self, b), 1);
}

// 'TBCL' (RNList*): the list emptied, then the three columns: 0 or kErrNoMemory.
int tmacBrGetColList(ModuleData*, RNList* list) {
  if (!list) return kErrBadArgument;
  if (!list->SetSize(0)) return kErrNoMemory;
  for (const Column& c : kColumns)
    if (list->Add(int32_t(c.key)) != 0) return kErrNoMemory;
  return 0;
}
// 'TBCI' (key, TString* title, TString* heading, int32_t* number): 0, or the key
// unchanged for a column not the tree's.
intptr_t tmacBrGetColInfo(ModuleData*, uint32_t key, TString* title, TString* heading, int32_t* number) {
  const Column* c = Find(key);
  if (!c) return intptr_t(key);
  if (title) *title = TString(kMacTexts, c->title);
  if (heading) *heading = TString(kMacTexts, c->heading);
  if (number) *number = c->info;
  return 0;
}
// 'TBNT' (key, node, TString* text, int32_t* number): number 2 and the date text for
// the date columns (empty for a node below 1), number 1 and the kind text for the
// kind column. A column not the tree's answers its key.
intptr_t tmacBrGetNodeText(ModuleData* self, uint32_t key, int32_t ref, TString* text, int32_t* number) {
  const Column* c = Find(key);
  if (!c) return intptr_t(key);
  if (!text) return kErrBadArgument;
  if (number) *number = c->info == 3 ? 2 : 1;
  text->Clear();
  if (key == "tbfk"_fc) {
    *text = MacKindText(self, ref);
    return 0;
  }
  if (ref < 1) return 0;
  const bool backup = key == "tbbd"_fc;
  *text = MacDateText(MacWord(nodes(self), ref, backup ? MacBackupAt(ref) : MacModifiedAt(ref)),
                   backup ? "BTBD"_fc : "BTMD"_fc);
  return 0;
}
// 'TBNC' (key, a, b): the column's comparison, 0 for another column.
intptr_t tmacBrNodeComp(ModuleData* self, uint32_t key, int32_t a, int32_t b) {
  const Column* c = Find(key);
  return c ? self->send(c->compare, a, b) : 0;
}
// 'TBSN' (key, RNList*, order 1 rising or 2 falling): sorted in place by the column's
// comparison ('tbna' by 'Tncp', 'tbsz' by 'Tscp' too); equal nodes keep their order.
// 0, kTreeBadRef (list unchanged) for an entry that is no node, kErrNoMemory; another
// key is answered as it is.
intptr_t tmacBrSortNodeList(ModuleData* self, uint32_t key, RNList* list, int32_t order) {
  const Column* c = Find(key);
  const uint32_t sel = c ? c->compare : key == "tbna"_fc ? "Tncp"_fc : key == "tbsz"_fc ? "Tscp"_fc : 0;
  if (sel == 0) return intptr_t(key);
  if (!list) return kTreeBadRef;
  std::vector<int32_t> refs;
  for (int32_t i = 0; i < list->Count(); ++i) {
    refs.push_back(list->Enum(i));
    if (!nodes(self).Valid(refs.back())) return kTreeBadRef;
  }
  const bool falling = order == 2 || order < 0;
  std::stable_sort(refs.begin(), refs.end(), [&](int32_t a, int32_t b) {
    return (falling ? self->send(sel, b, a) : self->send(sel, a, b)) < 0;
  });
  if (!list->SetSize(0)) return kErrNoMemory;
  for (int32_t r : refs)
    if (list->Add(r) != 0) return kErrNoMemory;
  return 0;
}
}  // namespace

void MacTreeBrowseDefine(ClassData* cls) {
  const struct {
    uint32_t sel;
    Handler h;
  } table[] = {
      {"TBCL"_fc, Hnd<tmacBrGetColList>}, {"TBCI"_fc, Hnd<tmacBrGetColInfo>},   {"TBNT"_fc, Hnd<tmacBrGetNodeText>},
      {"TBNC"_fc, Hnd<tmacBrNodeComp>},   {"TBSN"_fc, Hnd<tmacBrSortNodeList>}, {"Tbcp"_fc, Hnd<tmacBackDateComp>},
      {"Tdcp"_fc, Hnd<tmacModDateComp>},  {"Tscp"_fc, Hnd<tmacSizeComp>},       {"Tkcp"_fc, Hnd<tmacKindComp>},
  };
  for (const auto& e : table) ModDefine(cls, e.sel, e.h);
}
