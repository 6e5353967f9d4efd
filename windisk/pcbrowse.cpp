// The PC trees' browser columns: backup date, last-write date and attributes, with
// their titles and each node's text (host texts of group 17581).
#include "tree/treeclass.h"
#include "windisk/treefat.h"

namespace {
constexpr int kTexts = 17581;
constexpr uint32_t kBackupDate = "tbbd"_fc;
constexpr uint32_t kWriteDate = "tbmd"_fc;
constexpr uint32_t kAttributes = "tbfa"_fc;

struct Column {
  uint32_t key;
  uint32_t title;   // the column's label
  uint32_t sample;  // a text as wide as the column's widest
  int32_t info;     // what 'TBCI' answers in its number
};
constexpr Column kColumns[] = {
    {kBackupDate, "BTxH"_fc, "MBTx"_fc, 3},
    {kWriteDate, "MTxH"_fc, "MMTx"_fc, 3},
    {kAttributes, "ATxH"_fc, "MATx"_fc, 1},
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

// The date as the text (17581, key): its words are the local calendar's year, month,
// day, hour, minute and second. A date never set gives an empty text.
TString DateText(const TDate& date, uint32_t key) {
  TString out;
  if (date.IsDefault()) return out;
  const TCalendar c = TCalendar::FromDate(date);
  const intptr_t words[10] = {c.Year(), c.Month(), c.Day(), c.Hour(), c.Minute(), c.Second()};
  out.ParseTemplate(TString(kTexts, key), words);
  return out;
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
  *text = key == kBackupDate ? DateText(backup, "BTBD"_fc) : DateText(write, "BTMD"_fc);
  return 0;
}
}  // namespace

void VFatTreeBrowseDefine(ClassData* cls) {
  ModDefine(cls, "TBCL"_fc, Hnd<tfatBrGetColList>);
  ModDefine(cls, "TBCI"_fc, Hnd<tfatBrGetColInfo>);
  ModDefine(cls, "TBNT"_fc, Hnd<tfatBrGetNodeText>);
}
