// The PC trees' browser columns: backup date, last-write date and attributes, with
// their titles, each node's text (host texts of group 17581), their comparisons and
// the sorting of node lists by them.
#include <iterator>

#include "tree/treeclass.h"
#include "windisk/treefat.h"

namespace {
constexpr int kTexts = 17581;
constexpr uint32_t kBackupDate = "tbbd"_fc;
constexpr uint32_t kWriteDate = "tbmd"_fc;
constexpr uint32_t kAttributes = "tbfa"_fc;

constexpr TreeColumn kColumns[] = {
    {kBackupDate, "BTxH"_fc, "MBTx"_fc, 3, "Tbcp"_fc},
    {kWriteDate, "MTxH"_fc, "MMTx"_fc, 3, "Tdcp"_fc},
    {kAttributes, "ATxH"_fc, "MATx"_fc, 1, "TAtC"_fc},
};
constexpr TreeColumns kPcColumns{kColumns, std::size(kColumns), kTexts, &gVFatTreeClass};

// "RHSA" from the attribute bits 0x1, 0x2, 0x4 and 0x20.
TString AttributeLetters(uint32_t attributes) {
  static constexpr struct {
    uint32_t bit;
    char16_t letter;
  } kLetters[] = {{0x1, u'R'}, {0x2, u'H'}, {0x4, u'S'}, {0x20, u'A'}};
  TString out;
  for (const auto& l : kLetters)
    if (attributes & l.bit) out.Append(l.letter);
  return out;
}

// 'TBNT' (key, node, TString* text, int32_t* number): the node's text in the column,
// number 2: dates and attributes of files; a folder's text is empty. 0 or a code; a
// column not the tree's changes nothing and answers its key.
intptr_t tfatBrGetNodeText(ModuleData* self, uint32_t key, int32_t ref, TString* text, int32_t* number) {
  if (!kPcColumns.Find(key)) return intptr_t(key);
  if (!text) return kErrBadArgument;
  if (number) *number = 2;
  text->Clear();
  TreeNodes& t = *TreeNodeSpace(self);
  if (ref <= 0) return 0;
  if (!t.Valid(ref)) return kTreeBadRef;
  if (key == kAttributes) {
    *text = AttributeLetters(GetLE32(t.Node(ref) + treefmt::kAttributes));
    return 0;
  }
  TDate write, backup;
  if (int e = int(self->send("TnGD"_fc, ref, nullptr, &write, &backup))) return e;
  *text = key == kBackupDate ? PcDateText(backup, "BTBD"_fc) : PcDateText(write, "BTMD"_fc);
  return 0;
}

// The attribute letters of node ref: empty for a folder or a reference of 0 or below.
TString LettersOf(const TreeNodes& t, int32_t ref) {
  return ref > 0 && t.Valid(ref) ? AttributeLetters(GetLE32(t.Node(ref) + treefmt::kAttributes)) : TString();
}
// 'Tbcp' (a, b): 1 when a's backup date is later, -1 when earlier, else by name.
int tfatBackDateComp(ModuleData* self, int32_t a, int32_t b) {
  const TreeNodes& t = *TreeNodeSpace(self);
  const uint64_t x = t.Valid(a) ? t.Wide(a, treefmt::kDate) : 0, y = t.Valid(b) ? t.Wide(b, treefmt::kDate) : 0;
  const int c = TreeCompareValues(x, y);
  return c != 0 ? c : TreeCompareNamesExactly(t, a, b);
}
// The last-write file time stored with node ref, 0 when none.
uint64_t LastWrite(TreeNodes& t, int32_t ref) {
  const uint8_t* p = t.Valid(ref) ? t.Node(ref) : nullptr;
  return p ? PcTimesOfRecord(p, size_t(t.Space().LmSize(ref < 0 ? -ref : ref))).lastWrite : 0;
}
// 'Tdcp' (a, b): 1 when a's last-write time is later, -1 when earlier, else by name.
int tfatModDateComp(ModuleData* self, int32_t a, int32_t b) {
  TreeNodes& t = *TreeNodeSpace(self);
  const int c = TreeCompareValues(LastWrite(t, a), LastWrite(t, b));
  return c != 0 ? c : TreeCompareNamesExactly(t, a, b);
}
// 'TAtC' (a, b): the two attribute-letter texts compared, case respected.
int tfatAttrCompare(ModuleData* self, int32_t a, int32_t b) {
  const TreeNodes& t = *TreeNodeSpace(self);
  return LettersOf(t, a).Compare(LettersOf(t, b), 1);
}
}  // namespace

TString PcDateText(const TDate& date, uint32_t key) {
  TString out;
  if (date.IsDefault()) return out;
  const TCalendar c = TCalendar::FromDate(date);
  const intptr_t words[10] = {c.Year(), c.Month(), c.Day(), c.Hour(), c.Minute(), c.Second()};
  out.ParseTemplate(TString(kTexts, key), words);
  return out;
}

void VFatTreeBrowseDefine(ClassData* cls) {
  TreeColumnHandlers<kPcColumns>::Define(cls);
  const struct {
    uint32_t sel;
    Handler h;
  } table[] = {
      {"TBNT"_fc, Hnd<tfatBrGetNodeText>}, {"Tbcp"_fc, Hnd<tfatBackDateComp>},
      {"Tdcp"_fc, Hnd<tfatModDateComp>},   {"TAtC"_fc, Hnd<tfatAttrCompare>},
  };
  for (const auto& e : table) ModDefine(cls, e.sel, e.h);
}
