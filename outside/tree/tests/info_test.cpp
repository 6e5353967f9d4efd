// Node records made and stored back, node lists, and the display form of paths.
#include <map>

#include "object_fixture.h"

using namespace treefmt;

namespace {
class TreeInfo : public ::testing::Test {
 protected:
  void SetUp() override { EnsureKernel(); }
};

// A node list's bytes: count, then {kind, parent kind, type, creator, flags, name
// length, name} padded to 4.
void AddEntry(Bytes& b, uint32_t kind, uint32_t parent, uint32_t flags, const std::u16string& name) {
  for (uint32_t w : {kind, parent, 0u, 0u, flags}) Add32(b, w);
  Add16(b, uint16_t(name.size()));
  for (char16_t c : name) Add16(b, c);
  if (name.size() % 2 == 0) Add16(b, 0);
}
Bytes ListBytes(int which) {
  Bytes b;
  if (which == 0) {
    Add32(b, 3);
    AddEntry(b, "Prof"_fc, 0, 4, u"Profiles");
    AddEntry(b, "Temp"_fc, "Prof"_fc, 2, u"Tmp");
    AddEntry(b, "Prof"_fc, "Root"_fc, 0, u"");
  } else {
    Add32(b, 1);
    AddEntry(b, "Appl"_fc, 0, 0, u"Apps");
  }
  return b;
}
bool ServeLists(int32_t type, int32_t id, std::string* out) {
  if (type != MNodeList::kResourceType || id < 700 || id > 701) return false;
  const Bytes b = ListBytes(id - 700);
  out->assign(b.begin(), b.end());
  return true;
}
bool ServeTexts(int group, uint32_t key, std::u16string* out) {
  if (group == 700 && key == "Temp"_fc) *out = u"Temporary files";
  else if (group == 17581 && key == "uina"_fc) *out = u"%.10;s";
  else return false;
  return true;
}
}  // namespace

// 'TnAl' makes a record that 'Tfet' fills and 'Tstf' / 'Tstd' store back.
TEST_F(TreeInfo, RecordsRoundTrip) {
  TreeObject a({u"D\\", u"D\\f"}), b({u"D\\", u"D\\f"});
  TreeNodes& t = a.t();
  const int32_t f = a[u"D\\f"], d = a[u"D\\"];
  t.SetFlags(f, 0x44, 0);
  t.SetWide(f, kMatchId, 0x1234567890ULL);
  t.SetWide(f, kPosition, 0x10);
  t.SetWide(f, kLength, 0x20);
  t.SetWide(f, kDate, 0x30);
  t.SetFileSize(f, 99);
  t.SetFileCheck(f, 0xC0FFEE0011223344ULL);
  t.SetWide(f, kIdentity, 0x500000001ULL);
  std::unique_ptr<TreeNodeInfo> info(FromWord<TreeNodeInfo*>(a.obj->send("TnAl"_fc)));
  ASSERT_NE(info, nullptr);
  ASSERT_NE(info->file, nullptr);
  ASSERT_NE(info->dir, nullptr);
  ASSERT_EQ(a.obj->send("Tfet"_fc, f, info.get()), 0);
  EXPECT_EQ(info->file->check, 0xC0FFEE0011223344ULL);
  info->words[8] = uint32_t(b[u"D\\f"]);
  EXPECT_EQ(b.obj->send("Tstf"_fc, info.get()), b[u"D\\f"]);
  const int32_t g = b[u"D\\f"];
  EXPECT_EQ(b.t().Flags(g), 0x44u);
  EXPECT_EQ(b.t().Wide(g, kMatchId), 0x1234567890ULL);
  EXPECT_EQ(b.t().Wide(g, kLength), 0x20u);
  EXPECT_EQ(b.t().Wide(g, kDate), 0x30u);
  EXPECT_EQ(b.t().FileSize(g), 99u);
  EXPECT_EQ(b.t().FileCheck(g), 0xC0FFEE0011223344ULL);
  EXPECT_EQ(b.obj->send("Tdrf"_fc, 1, 5), g);
  // A folder's record goes only into a folder.
  EXPECT_EQ(b.obj->send("Tstd"_fc, info.get()), 0);
  t.SetFlags(d, 0x8, 0);
  ASSERT_EQ(a.obj->send("Tfet"_fc, d, info.get()), 0);
  EXPECT_EQ(info->dir->fileCount, 1u);
  info->words[8] = uint32_t(b[u"D\\"]);
  EXPECT_EQ(b.obj->send("Tstd"_fc, info.get()), b[u"D\\"]);
  EXPECT_EQ(b.Flags(u"D\\"), 0x8u);
  EXPECT_EQ(b.t().ChildCount(b[u"D\\"]), 1u);
  EXPECT_EQ(b.obj->send("Tstf"_fc, info.get()), 0);
}

// 'Tupi' brings a node up to date from a record of its current state; the marks,
// identities and storage place stay.
TEST_F(TreeInfo, UpdateFromCurrentInformation) {
  TreeObject a({u"D\\", u"D\\f"});
  TreeNodes& t = a.t();
  const int32_t f = a[u"D\\f"], d = a[u"D\\"];
  t.SetFlags(f, 0x44, 0);
  t.SetWide(f, kPosition, 0x10);
  t.SetFileCheck(f, 0xC0FFEEULL);
  const uint64_t identity = t.Identity(f);
  std::unique_ptr<TreeNodeInfo> info(FromWord<TreeNodeInfo*>(a.obj->send("TnAl"_fc)));
  ASSERT_NE(info, nullptr);
  info->words[1] = 0x21;
  info->date.value = 0x77;
  info->file->size = 1234;
  info->file->change = 0x99;
  info->name = TString(u"g");
  ASSERT_EQ(a.obj->send("Tupi"_fc, info.get(), f), 0);
  EXPECT_EQ(GetLE32(t.Node(f) + kAttributes), 0x21u);
  EXPECT_EQ(t.Wide(f, kDate), 0x77u);
  EXPECT_EQ(t.FileSize(f), 1234u);
  EXPECT_EQ(t.FileChange(f), 0x99u);
  EXPECT_EQ(t.Name(f), u"g");
  EXPECT_EQ(t.Flags(f), 0x44u);
  EXPECT_EQ(t.Wide(f, kPosition), 0x10u);
  EXPECT_EQ(t.FileCheck(f), 0xC0FFEEULL);
  EXPECT_EQ(t.Identity(f), identity);
  // A folder takes attributes and date; a record without a name keeps the node's.
  info->name = TString(u"");
  info->words[1] = 0x10;
  ASSERT_EQ(a.obj->send("Tupi"_fc, info.get(), d), 0);
  EXPECT_EQ(GetLE32(t.Node(d) + kAttributes), 0x10u);
  EXPECT_EQ(t.Wide(d, kDate), 0x77u);
  EXPECT_EQ(t.Name(d), u"D");
  EXPECT_EQ(t.ChildCount(d), 1u);
  // No record, or no such node: refused, nothing changed.
  EXPECT_EQ(a.obj->send("Tupi"_fc, nullptr, f), kTreeBadRef);
  EXPECT_EQ(a.obj->send("Tupi"_fc, info.get(), 0), kTreeBadRef);
  EXPECT_EQ(a.obj->send("Tupi"_fc, info.get(), f + 1000), kTreeBadRef);
  EXPECT_EQ(t.FileSize(f), 1234u);
  EXPECT_EQ(t.Name(f), u"g");
}

// Node lists: the bytes, lookups by kind, and damage refused.
TEST_F(TreeInfo, NodeLists) {
  const Bytes b = ListBytes(0);
  MNodeList l;
  ASSERT_EQ(l.Parse(b.data(), b.size()), 0);
  EXPECT_EQ(l.GetCount(), 3);
  ASSERT_NE(l.Lookup(1, "Prof"_fc), nullptr);
  EXPECT_EQ(l.Lookup(1, "Prof"_fc)->parentKind, "Root"_fc);
  EXPECT_EQ(l.Lookup(1, "Prof"_fc)->name, TString(u""));
  EXPECT_EQ(l.Lookup(0, "Temp"_fc)->name, TString(u"Tmp"));
  EXPECT_EQ(l.Lookup(0, "Temp"_fc)->flags, 2u);
  EXPECT_EQ(l.Lookup(2, "Prof"_fc), nullptr);
  EXPECT_EQ(l.Lookup(3), nullptr);
  for (size_t cut = 0; cut < b.size(); ++cut) {
    EXPECT_EQ(l.Parse(b.data(), cut), kTreeDamaged) << cut;
    EXPECT_EQ(l.GetCount(), 0);
  }
  Bytes longer = b;
  longer.push_back(0);
  EXPECT_EQ(l.Parse(longer.data(), longer.size()), kTreeDamaged);
  Bytes counted = b;
  counted[0] = 4;
  EXPECT_EQ(l.Parse(counted.data(), counted.size()), kTreeDamaged);
}

// 'TEnF' on the class: each kind of lists 700, 701 once, named by the host's text
// when there is one; past the last, a code.
TEST_F(TreeInfo, SpecialFolderKinds) {
  RMSetRawSource(ServeLists);
  RMSetTextSource(ServeTexts);
  ClassData* cls = SpineLookup("@tre"_fc);
  std::vector<std::pair<uint32_t, std::u16string>> got;
  uint32_t kind = 0;
  TString name;
  int r = 0, i = 0;
  while ((r = int(cls->send("TEnF"_fc, 700, i++, &kind, &name))) == 0) got.emplace_back(kind, name.Str());
  EXPECT_EQ(r, kErrNoResource);
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, std::u16string>>{
                     {"Prof"_fc, u"Profiles"}, {"Temp"_fc, u"Temporary files"}, {"Appl"_fc, u"Apps"}}));
  MNodeList l;
  EXPECT_EQ(l.Load(702), kErrNoResource);
  RMSetRawSource(nullptr);
  RMSetTextSource(nullptr);
}

// Path flag 1: long names through the host's text, a space after each separator.
TEST_F(TreeInfo, DisplayPaths) {
  RMSetTextSource(ServeTexts);
  const std::u16string longName(40, u'x');
  TreeObject t({u"Dir\\", u"Dir\\" + longName});
  TString text;
  EXPECT_EQ(t.obj->send("Tmph"_fc, t[u"Dir\\" + longName], &text, 3), 2);
  const std::u16string shown = text.Str();
  EXPECT_EQ(shown.substr(0, 5), u"Dir\\ ");
  EXPECT_LT(shown.size(), 5 + longName.size());
  EXPECT_EQ(t.obj->send("Tmph"_fc, t[u"Dir\\" + longName], &text, 2), 2);
  EXPECT_EQ(text.Str(), u"Dir\\" + longName);
  RMSetTextSource(nullptr);
}
