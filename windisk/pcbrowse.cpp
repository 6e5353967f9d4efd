// The PC trees' browser columns: backup date, last-write date and attributes, with
// their titles, each node's text (host texts of group 17581), their comparisons and
// the sorting of node lists by them.
#include <algorithm>
#include <vector>

#include "tree/treeclass.h"
#include "windisk/treefat.h"

namespace {
constexpr int kTexts = 17581;
constexpr uint32_t kBackupDate = "tbbd"_fc;
constexpr uint32_t kWriteDate = "tbmd"_fc;
constexpr uint32_t kAttributes = "tbfa"_fc;

struct Column {
  uint32_t key;
  uint32_t title;    // the column's label
  uint32_t sample;   // a text as wide as the column's widest
  int32_t info;      // what 'TBCI' answers in its number
  uint32_t compare;  // the comparison of two nodes in the column
};
constexpr Column kColumns[] = {
    {kBackupDate, "BTxH"_fc, "MBTx"_fc, 3, "Tbcp"_fc},
    {kWriteDate, "MTxH"_fc, "MMTx"_fc, 3, "Tdcp"_fc},
    {kAttributes, "ATxH"_fc, "MATx"_fc, 1, "TAtC"_fc},
};
const Column* Find(uint32_t key) {
  for (const Column& c : kColumns)
    if (c.key == key) return &c;
  return nullptr;
}

// 'TBCL' (RNList* list): the list emptied, then the three columns: 0 or kErrNoMemory.
int tfatBrGetColList(ModuleData*, RNList* list) {
  if (!list) return kErrBadArgument;
  if (!list->SetSize(0)) return kErrNoMemory;
  for (const Column& c : kColumns)
    if (list->Add(int32_t(c.key)) != 0) return kErrNoMemory;
  return 0;
}

// 'TBCI' (key, TString* title, TString* sample, int32_t* number): the column's two
// texts and number; 0, or the key unchanged for a column not the tree's.
intptr_t tfatBrGetColInfo(ModuleData*, uint32_t key, TString* title, TString* sample, int32_t* number) {
  const Column* c = Find(key);
  if (!c) return intptr_t(key);
  if (title) *title = TString(kTexts, c->title);
  if (sample) *sample = TString(kTexts, c->sample);
  if (number) *number = c->info;
  return 0;
}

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
  if (!Find(key)) return intptr_t(key);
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
// Two nodes found equal in a column: their names, exactly.
int ByName(const TreeNodes& t, int32_t a, int32_t b) {
  const std::u16string x = t.Valid(a) ? t.Name(a) : std::u16string(), y = t.Valid(b) ? t.Name(b) : std::u16string();
  return TreeEqualName(x.data(), x.size(), y.data(), y.size(), 1);
}
int Sign(uint64_t a, uint64_t b) { return a > b ? 1 : a < b ? -1 : 0; }

// 'Tbcp' (a, b): 1 when a's backup date is later, -1 when earlier, else by name.
int tfatBackDateComp(ModuleData* self, int32_t a, int32_t b) {
  const TreeNodes& t = *TreeNodeSpace(self);
  const uint64_t x = t.Valid(a) ? t.Wide(a, treefmt::kDate) : 0, y = t.Valid(b) ? t.Wide(b, treefmt::kDate) : 0;
  const int c = Sign(x, y);
  return c != 0 ? c : ByName(t, a, b);
}
// The last-write file time stored with node ref, 0 when none.
uint64_t LastWrite(TreeNodes& t, int32_t ref) {
  const uint8_t* p = t.Valid(ref) ? t.Node(ref) : nullptr;
  return p ? PcTimesOfRecord(p, size_t(t.Space().LmSize(ref < 0 ? -ref : ref))).lastWrite : 0;
}
// 'Tdcp' (a, b): 1 when a's last-write time is later, -1 when earlier, else by name.
int tfatModDateComp(ModuleData* self, int32_t a, int32_t b) {
  TreeNodes& t = *TreeNodeSpace(self);
  const int c = Sign(LastWrite(t, a), LastWrite(t, b));
  return c != 0 ? c : ByName(t, a, b);
}
// 'TAtC' (a, b): the two attribute-letter texts compared, case respected.
int tfatAttrCompare(ModuleData* self, int32_t a, int32_t b) {
  const TreeNodes& t = *TreeNodeSpace(self);
  return LettersOf(t, a).Compare(LettersOf(t, b), 1);
}

// 'TBNC' (key, a, b): the column's comparison of a and b, 0 for another column.
intptr_t tfatBrNodeComp(ModuleData* self, uint32_t key, int32_t a, int32_t b) {
  const Column* c = Find(key);
  return c ? self->send(c->compare, a, b) : 0;
}

// 'TBSN' (key, RNList* nodes, order 1 rising or 2 falling): the list sorted in place
// by one of the three columns, equal nodes keeping their order: 0, kTreeBadRef (list
// unchanged) when an entry is no node, or kErrNoMemory. Name and size are the tree
// library's; any other key is answered unchanged, the list unsorted.
intptr_t tfatBrSortNodeList(ModuleData* self, uint32_t key, RNList* list, int32_t order) {
  const Column* c = Find(key);
  if (!c) return gVFatTreeClass->pass("TBSN"_fc, key, list, order);
  if (!list) return kTreeBadRef;
  const TreeNodes& t = *TreeNodeSpace(self);
  std::vector<int32_t> refs;
  for (int32_t i = 0; i < list->Count(); ++i) {
    refs.push_back(list->Enum(i));
    if (!t.Valid(refs.back())) return kTreeBadRef;
  }
  const bool falling = order == 2 || order < 0;
  std::stable_sort(refs.begin(), refs.end(), [&](int32_t a, int32_t b) {
    const intptr_t r = falling ? self->send(c->compare, b, a) : self->send(c->compare, a, b);
    return r < 0;
  });
  if (!list->SetSize(0)) return kErrNoMemory;
  for (int32_t r : refs)
    if (list->Add(r) != 0) return kErrNoMemory;
  return 0;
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
  const struct {
    uint32_t sel;
    Handler h;
  } table[] = {
      {"TBCL"_fc, Hnd<tfatBrGetColList>}, {"TBCI"_fc, Hnd<tfatBrGetColInfo>},   {"TBNT"_fc, Hnd<tfatBrGetNodeText>},
      {"TBNC"_fc, Hnd<tfatBrNodeComp>},   {"TBSN"_fc, Hnd<tfatBrSortNodeList>}, {"Tbcp"_fc, Hnd<tfatBackDateComp>},
      {"Tdcp"_fc, Hnd<tfatModDateComp>},  {"TAtC"_fc, Hnd<tfatAttrCompare>},
  };
  for (const auto& e : table) ModDefine(cls, e.sel, e.h);
}
