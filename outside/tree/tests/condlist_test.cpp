// Condition lists in a keyed store: the file-system container, the rows of the kinds
// under it and under a platform's container, found again after a reload, and the
// picker's way from a row to a new condition.
#include <functional>
#include <map>
#include <vector>

#include "almo/almopro.h"
#include "almo/tests/store_fixture.h"
#include "tree/selector.h"

namespace {
constexpr uint32_t kPlatform = "PTst"_fc;
constexpr uint32_t kPlatformList = "CCNT"_fc;

// The texts the lists and the container name.
bool ListTexts(int group, uint32_t key, std::u16string* out) {
  static const std::map<std::pair<int, uint32_t>, std::u16string> texts = {
      {{kFileSysRootTexts, "PcN0"_fc}, u"File Systems"}, {{kNeutralListTexts, "NmB0"_fc}, u"Name"},
      {{kNeutralListTexts, "SzB0"_fc}, u"Size"},           {{kNeutralListTexts, "AtB0"_fc}, u"Attribute"},
      {{kNeutralListTexts, "DtB0"_fc}, u"Backup date"},    {{kNeutralListTexts, "SvB0"_fc}, u"Saved selection"},
      {{kNeutralListTexts, "SlB0"_fc}, u"Selector"},       {{kNeutralListTexts, "FSB0"_fc}, u"File system"},
      {{kNeutralListTexts, "LNB0"_fc}, u"Login name"},     {{kNeutralListTexts, "RmB0"_fc}, u"Client"},
      {{kNeutralListTexts, "VNB0"_fc}, u"Volume name"}};
  const auto it = texts.find({group, key});
  if (it == texts.end()) return false;
  *out = it->second;
  return true;
}

// A platform's list as a platform names it: two neutral kinds, with the neutral
// list's texts.
intptr_t testListSetup(ModuleData* self, ModuleData* owner);
ClassData* TestListClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(gCondClass);
    ModDefine(cls, "Setu"_fc, Hnd<testListSetup>);
  }
  return cls;
}
intptr_t testListSetup(ModuleData* self, ModuleData* owner) {
  const intptr_t r = TestListClass()->pass("Setu"_fc, owner, kPlatformList, 0, kPlatform);
  CondSetTexts(self, kNeutralListTexts);
  CondListAdd(self, kSizeKind, "SzB0"_fc);
  CondListAdd(self, kNameKind, "NmB0"_fc);
  return r;
}

// A platform's container controller.
ClassData* PlatformConClass();
intptr_t platformConSetup(ModuleData*, ModuleData* store, intptr_t, intptr_t b) {
  return PlatformConClass()->pass("Setu"_fc, store, "TPCo"_fc, b);
}
ClassData* PlatformConClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(gProConClass);
    ModDefine(cls, "Setu"_fc, Hnd<platformConSetup>);
  }
  return cls;
}

class CondListTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    RMSetTextSource(ListTexts);
    Create();
    Controllers();
  }
  void TearDown() override {
    Drop();
    RMSetTextSource(nullptr);
    StoreTest::TearDown();
  }
  // The controllers a start-up makes, the lists before the container's maker.
  void Controllers() {
    pro = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    neutral = FromWord<ModuleData*>(gCondNeutralClass->send("SdNw"_fc, store));
    platform = FromWord<ModuleData*>(TestListClass()->send("SdNw"_fc, store));
    root = FromWord<ModuleData*>(gFileSysRootClass->send("SdNw"_fc, store));
    names = FromWord<ModuleData*>(gCondNameClass->send("SdNw"_fc, store));
    ASSERT_TRUE(pro && neutral && platform && root && names);
  }
  void Drop() {
    for (ModuleData* c : cons) c->send("Dspo"_fc);
    cons.clear();
    for (ModuleData*& c : {std::ref(names), std::ref(root), std::ref(platform), std::ref(neutral), std::ref(pro)}) {
      if (c) c->send("Dspo"_fc);
      c = nullptr;
    }
  }
  void Start() { ASSERT_EQ(store->send("TSTM"_fc), 0); }
  std::vector<int32_t> Children(int32_t p) {
    RNList l;
    EXPECT_EQ(pro->send("PoEL"_fc, p, &l, 0, 0, 0), 0);
    std::vector<int32_t> out;
    for (int32_t i = 0; i < l.Count(); ++i) out.push_back(l.Enum(i));
    return out;
  }
  std::u16string Name(int32_t p, int32_t kind = 0) {
    TString s;
    pro->send("PGNm"_fc, p, &s, kind);
    return s.Str();
  }
  // The kinds of the condition rows among p's children, with their names.
  std::map<uint32_t, std::u16string> Rows(int32_t p) {
    std::map<uint32_t, std::u16string> out;
    for (int32_t r : Children(p)) {
      if (uint32_t(store->send("TSDT"_fc, r)) != kCondRowType) continue;
      out[uint32_t(pro->send("PoMg"_fc, "CnGT"_fc, r))] = Name(r);
    }
    return out;
  }
  // A platform's container under the file systems, made as a platform makes it.
  int32_t PlatformContainer() {
    auto* con = FromWord<ModuleData*>(PlatformConClass()->send("SdNw"_fc, store));
    con->send("PmSt"_fc, store, pro);
    const int32_t c = int32_t(con->send("PoCC"_fc, pro->send("PoGG"_fc, kCondListRoot), kPlatform, 0, 0x40000002));
    pro->send("PoSG"_fc, kPlatform, c);
    cons.push_back(con);
    return c;
  }

  std::vector<ModuleData*> cons;
  ModuleData *pro = nullptr, *neutral = nullptr, *platform = nullptr, *root = nullptr, *names = nullptr;
};

const std::map<uint32_t, std::u16string> kNeutralRows = {
    {kNameKind, u"Name"},       {kSizeKind, u"Size"},       {kAttrKind, u"Attribute"},   {kDateKind, u"Backup date"},
    {kSavedKind, u"Saved selection"}, {kSelectorKind, u"Selector"}, {kFileSysKind, u"File system"},
    {kLoginKind, u"Login name"}, {kRemoteKind, u"Client"},  {kVolumeKind, u"Volume name"}};

TEST_F(CondListTest, StartMakesTheFileSystemsAndShowsTheNeutralKindsUnderThem) {
  Start();
  const int32_t fsys = int32_t(pro->send("PoGG"_fc, kCondListRoot));
  ASSERT_GT(fsys, 0);
  EXPECT_EQ(Children(0), std::vector<int32_t>{fsys});
  EXPECT_EQ(Name(fsys), u"File Systems");
  EXPECT_EQ(pro->send("PGAb"_fc, fsys), intptr_t(kFileSysRootFlags));
  EXPECT_EQ(Rows(fsys), kNeutralRows);
  for (int32_t r : Children(fsys)) {
    EXPECT_EQ(pro->send("PGAb"_fc, r), intptr_t(kCondRowFlags));
    EXPECT_EQ(store->send("TSND"_fc, "IsCn"_fc, r), 0) << "a row is no condition";
  }
  // The platform's list waits for its container.
  EXPECT_EQ(pro->send("PoGG"_fc, kPlatform), 0);
}

TEST_F(CondListTest, APlatformsKindsAppearUnderItsContainerWhenTheStoreIsToldOfIt) {
  Start();
  const int32_t fsys = int32_t(pro->send("PoGG"_fc, kCondListRoot));
  const int32_t c = PlatformContainer();
  EXPECT_TRUE(Children(c).empty());
  Start();
  EXPECT_EQ(Rows(c), (std::map<uint32_t, std::u16string>{{kNameKind, u"Name"}, {kSizeKind, u"Size"}}));
  // Starting again makes nothing new.
  const std::vector<int32_t> before = Children(fsys), rows = Children(c);
  Start();
  EXPECT_EQ(Children(fsys), before);
  EXPECT_EQ(Children(c), rows);
  // Each list answers for its own rows only.
  const int32_t mine = rows.front();
  EXPECT_NE(platform->send("CnGT"_fc, mine), 0);
  EXPECT_EQ(neutral->send("CnGT"_fc, mine), 0);
  EXPECT_EQ(platform->send("CnGT"_fc, c), 0);
  EXPECT_EQ(platform->send("CnGT"_fc, 0), 0);
}

TEST_F(CondListTest, RowsAreKeptAndShownAgainAfterAReload) {
  Start();
  const int32_t fsys = int32_t(pro->send("PoGG"_fc, kCondListRoot));
  const std::vector<int32_t> rows = Children(fsys);
  ASSERT_EQ(rows.size(), kNeutralRows.size());
  ASSERT_EQ(Save(), 0);
  Drop();
  ASSERT_EQ(Reopen(), 0);
  Controllers();
  Start();
  EXPECT_EQ(pro->send("PoGG"_fc, kCondListRoot), fsys);
  EXPECT_EQ(Children(fsys), rows);
  EXPECT_EQ(Rows(fsys), kNeutralRows);
}

TEST_F(CondListTest, APickedRowMakesAConditionOfItsKind) {
  Start();
  const int32_t fsys = int32_t(pro->send("PoGG"_fc, kCondListRoot));
  int32_t row = 0;
  for (int32_t r : Children(fsys))
    if (pro->send("PoMg"_fc, "CnGT"_fc, r) == intptr_t(kNameKind)) row = r;
  ASSERT_GT(row, 0);
  // As the condition pane does: the kind's controller makes the condition from the row.
  const uint32_t kind = uint32_t(pro->send("PoMg"_fc, "CnGT"_fc, row));
  auto* ctl = FromWord<ModuleData*>(store->send("TSGM"_fc, kind));
  ASSERT_EQ(ctl, names);
  const int32_t cond = int32_t(ctl->send("ciCC"_fc, row, 0));
  ASSERT_GT(cond, 0);
  CndCommon common;
  ASSERT_EQ(store->send("TSND"_fc, "ciGC"_fc, cond, &common), 0);
  EXPECT_EQ(common.kind, kNameKind);
  EXPECT_EQ(names->send("CnGT"_fc, cond), 0);
}

TEST_F(CondListTest, NamesOfAbsentTextsAndForeignRecordsAreRefused) {
  Start();
  const int32_t fsys = int32_t(pro->send("PoGG"_fc, kCondListRoot));
  const int32_t row = Children(fsys).front();
  TString out(u"x");
  EXPECT_EQ(neutral->send("PGNm"_fc, row, &out, 1), kAlmoNoKey);  // only name kind 0 has texts
  EXPECT_EQ(out.Length(), 0);
  EXPECT_EQ(neutral->send("PGNm"_fc, fsys, &out, 0), kAlmoNoKey);
  // A record of the row type that is not a row of the list.
  const int32_t stray = NewDL(kCondRowType, 16);
  EXPECT_EQ(neutral->send("CnGT"_fc, stray), 0);
}

}  // namespace
