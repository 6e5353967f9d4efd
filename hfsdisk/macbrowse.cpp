// MacTree's browser columns (backup date, modification date, kind; texts of group
// 16800) and the comparisons of two nodes by dates, sizes and kinds.
#include <iterator>

#include "hfsdisk/mactree.h"
#include "tree/treeclass.h"

namespace {
constexpr TreeColumn kColumns[] = {
    {"tbbd"_fc, "BTxH"_fc, "MBTx"_fc, 3, "Tbcp"_fc},
    {"tbmd"_fc, "MTxH"_fc, "MMTx"_fc, 3, "Tdcp"_fc},
    {"tbfk"_fc, "KTxH"_fc, "MKTx"_fc, 1, "Tkcp"_fc},
};
constexpr TreeColumns kMacColumns{kColumns, std::size(kColumns), kMacTexts, &gMacTreeClass};
TreeNodes& nodes(ModuleData* self) { return *TreeNodeSpace(self); }
// Two nodes by a date of their platform parts (unsigned), then by name.
int ByDate(ModuleData* self, int32_t a, int32_t b, uint32_t (*at)(int32_t)) {
  const TreeNodes& t = nodes(self);
  const int c = TreeCompareValues(MacWord(t, a, at(a)), MacWord(t, b, at(b)));
  return c != 0 ? c : TreeCompareNamesExactly(t, a, b);
}
// 'Tdcp' / 'Tbcp' (a, b): by modification / backup date, then by name.
int tmacModDateComp(ModuleData* self, int32_t a, int32_t b) { return ByDate(self, a, b, MacModifiedAt); }
int tmacBackDateComp(ModuleData* self, int32_t a, int32_t b) { return ByDate(self, a, b, MacBackupAt); }
// 'Tscp' (a, b): by both forks rounded to 512 bytes; when those tie, by the exact
// sums; then the tree's name order ('Tncp').
intptr_t tmacSizeComp(ModuleData* self, int32_t a, int32_t b) {
  const TreeNodes& t = nodes(self);
  int c = TreeCompareValues(MacFileSize(t, a, 512), MacFileSize(t, b, 512));
  if (c == 0) c = TreeCompareValues(MacFileSize(t, a, 0), MacFileSize(t, b, 0));
  return c != 0 ? c : self->send("Tncp"_fc, a, b);
}
// 'Tkcp' (a, b): the two kind texts, case respected.
int tmacKindComp(ModuleData* self, int32_t a, int32_t b) {
  return MacKindText(self, a).Compare(MacKindText(self, b), 1);
}

// 'TBNT' (key, node, TString* text, int32_t* number): number 2 and the date text for
// the date columns (empty for a node below 1), number 1 and the kind text for the
// kind column. A column not the tree's answers its key.
intptr_t tmacBrGetNodeText(ModuleData* self, uint32_t key, int32_t ref, TString* text, int32_t* number) {
  const TreeColumn* c = kMacColumns.Find(key);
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
}  // namespace

void MacTreeBrowseDefine(ClassData* cls) {
  TreeColumnHandlers<kMacColumns>::Define(cls);
  const struct {
    uint32_t sel;
    Handler h;
  } table[] = {
      {"TBNT"_fc, Hnd<tmacBrGetNodeText>}, {"Tbcp"_fc, Hnd<tmacBackDateComp>}, {"Tdcp"_fc, Hnd<tmacModDateComp>},
      {"Tscp"_fc, Hnd<tmacSizeComp>},      {"Tkcp"_fc, Hnd<tmacKindComp>},
  };
  for (const auto& e : table) ModDefine(cls, e.sel, e.h);
}
