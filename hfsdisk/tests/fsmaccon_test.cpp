// The Mac file-system container over a keyed store: its container and the Mac
// condition list's rows under it, which trees are Mac trees, the special folders, and
// the state information text of a volume read from a storage set's catalog.
#include <map>
#include <string>
#include <vector>

#include "almo/tests/fscon_fixture.h"
#include "hfsdisk/cinmac.h"
#include "hfsdisk/fsmaccon.h"

namespace {

class FsMacTest : public FsConTest {
 protected:
  void SetUp() override { MakeContainer(gFsMacConClass); }
  // The state text of catalog key 7 whose 'MTIn' block holds the flags given.
  std::u16string StateText(uint32_t boot, uint32_t privileges, uint32_t whole, bool withBlock = true) {
    Bytes b;
    if (withBlock) {
      Add32(b, "MTS."_fc);
      Add16(b, 256);
      Add16(b, 256);
      for (uint32_t w : {boot, privileges, whole}) Add32(b, w);
      b.resize(kMacStateInfoSize, 0);
    }
    return FsConTest::StateText(kMacStateInfoKey, b);
  }
  std::vector<int32_t> Children(int32_t p) {
    RNList l;
    EXPECT_EQ(pro->send("PoEL"_fc, p, &l, 0, 0, 0), 0);
    std::vector<int32_t> out;
    for (int32_t i = 0; i < l.Count(); ++i) out.push_back(l.Enum(i));
    return out;
  }
};

// 'PmSt' makes 'PMac' under 'PFSy' once.
TEST_F(FsMacTest, TheMacContainerIsMadeOnceUnderTheFileSystems) {
  const int32_t mac = int32_t(pro->send("PoGG"_fc, kMacContainerGlobal));
  ASSERT_GT(mac, 0);
  EXPECT_EQ(pro->send("PoGP"_fc, mac), fsys);
  con->send("PmSt"_fc, store, pro);
  con->send("PmSt"_fc, store, pro);
  EXPECT_EQ(pro->send("PoGG"_fc, kMacContainerGlobal), mac);
  RNList kids;
  pro->send("PoLA"_fc, fsys, &kids);
  EXPECT_EQ(kids.Count(), 1);
  EXPECT_EQ(pro->send("PGAb"_fc, mac), intptr_t(kMacContainerFlags));
  TString name;
  pro->send("PGNm"_fc, mac, &name, 0);
  EXPECT_EQ(name.Str(), u"Mac File Systems");
}

// Without the file systems' global nothing is made, and the start goes on.
TEST_F(FsMacTest, NoContainerWithoutTheFileSystems) {
  con->send("Dspo"_fc);
  pro->send("PoSG"_fc, kMacContainerGlobal, 0);
  pro->send("PoSG"_fc, "PFSy"_fc, 0);
  con = FromWord<ModuleData*>(gFsMacConClass->send("SdNw"_fc, store));
  ASSERT_NE(con, nullptr);
  EXPECT_EQ(con->send("PmSt"_fc, store, pro), 0);
  EXPECT_EQ(pro->send("PoGG"_fc, kMacContainerGlobal), 0);
  // Once the global is there, the next start makes it.
  pro->send("PoSG"_fc, "PFSy"_fc, fsys);
  con->send("PmSt"_fc, store, pro);
  EXPECT_GT(pro->send("PoGG"_fc, kMacContainerGlobal), 0);
}

// The Mac condition list shows its five kinds under the container, named by its texts.
TEST_F(FsMacTest, TheMacConditionKindsShowUnderTheContainer) {
  ModuleData* list = FromWord<ModuleData*>(gCndMacClass->send("SdNw"_fc, store));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(store->send("TSTM"_fc), 0);
  const int32_t mac = int32_t(pro->send("PoGG"_fc, kMacContainerGlobal));
  std::map<uint32_t, std::u16string> rows;
  for (int32_t r : Children(mac)) {
    if (uint32_t(store->send("TSDT"_fc, r)) != kCondRowType) continue;
    TString s;
    pro->send("PGNm"_fc, r, &s, 0);
    rows[uint32_t(pro->send("PoMg"_fc, "CnGT"_fc, r))] = s.Str();
  }
  const std::map<uint32_t, std::u16string> want = {{kCinMAttrKind, u"Attribute"},
                                                   {kCinMColorKind, u"Colour label"},
                                                   {kCinMFileKindKind, u"File kind"},
                                                   {kCinMPathKind, u"Path"},
                                                   {kCinMSpFolderKind, u"Special folder"}};
  EXPECT_EQ(rows, want);
  list->send("Dspo"_fc);
}

TEST_F(FsMacTest, OnlyHfsTreesAreMacTrees) {
  struct Case {
    ModuleData* tree;
    intptr_t want;
  } cases[] = {{TreeOf<"@ths"_fc>(), 1}, {TreeOf<"@tms"_fc>(), 0}, {TreeOf<"@tnt"_fc>(), 0},
               {TreeOf<"@tre"_fc>(), 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(con->send("FSCT"_fc, 0, c.tree), c.want);
    if (c.tree) c.tree->send("Dspo"_fc);
  }
}

// Special folders by index and by id; an unknown id leaves the name empty.
TEST_F(FsMacTest, SpecialFoldersAreNamedById) {
  uint32_t id = 0;
  TString name;
  ASSERT_EQ(con->send("FSEf"_fc, 0, 2, &id, &name), 0);
  EXPECT_EQ(id, "trsh"_fc);
  EXPECT_EQ(name.Str(), u"Trash");
  EXPECT_EQ(con->send("FSEf"_fc, 0, 3, &id, nullptr), 0);
  EXPECT_EQ(id, "pref"_fc);
  EXPECT_NE(con->send("FSEf"_fc, 0, 8, &id, &name), 0);
  struct Case {
    uint32_t id;
    std::u16string want;
  } cases[] = {{"macs"_fc, u"System Folder"}, {"strt"_fc, u"Startup Items"}, {"None"_fc, u""}, {0, u""}};
  for (const Case& c : cases) {
    TString got(u"stale");
    EXPECT_NE(con->send("FSGn"_fc, 0, c.id, &got), 0);  // the enumeration's end
    EXPECT_EQ(got.Str(), c.want);
  }
}

TEST_F(FsMacTest, TheStateTextNamesTheSavedItems) {
  struct Case {
    uint32_t boot, privileges, whole;
    std::u16string want;
  } cases[] = {
      {1, 1, 0, u"<File system: Mac OS\nSystem state saved: boot blocks, AppleShare privileges\n"},
      {0, 0, 0, u"<File system: Mac OS\n"},
      {1, 0, 1, u"<This volume is the Mac's startup volume.\nFile system: Mac OS\nSystem state saved: boot blocks\n"},
      {0, 2, 0, u"<File system: Mac OS\nSystem state saved: AppleShare privileges\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(StateText(c.boot, c.privileges, c.whole), c.want);
  EXPECT_EQ(StateText(1, 1, 1, false), u"<");  // no block
  TString out(u"<");
  EXPECT_EQ(con->send("FSSI"_fc, 0, 7, &out), 0);
  ModuleData* set = NewFsSet(store, 0);
  EXPECT_EQ(con->send("FSSI"_fc, set, 7, &out), 0);  // no catalog element
  set->send("Dspo"_fc);
  EXPECT_EQ(out.Str(), u"<");
}

}  // namespace
