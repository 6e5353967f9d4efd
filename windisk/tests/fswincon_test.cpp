// The Windows file-system container over a keyed store: its container, which trees are
// Windows trees, the special folders, and the state information text of a snapshot
// read from a storage set's catalog (a test storage set answers with the store).
#include <string>
#include <utility>
#include <vector>

#include "almo/tests/fscon_fixture.h"
#include "windisk/fswincon.h"

namespace {

// Checks the Windows file-system container by sending it messages and comparing the answers with
// the fixture's store. SetUp makes the container from gFsWinConClass, and the tests then use the
// fixture's con, pro, store and fsys. For the state text, a test gives offset and value pairs,
// StateText lays them out as a raw block, and the base fixture's StateText turns that block into
// the text compared.
class FsWinTest : public FsConTest {
 protected:
  void SetUp() override { MakeContainer(gFsWinConClass); }
  // The state text of a snapshot whose 'PTIn' block holds the given words.
  std::u16string StateText(std::vector<std::pair<int, uint32_t>> words, bool withBlock = true) {
    Bytes b;
    if (withBlock) {
      b.assign(kStateInfoSize, 0);
      for (auto [at, v] : words) {
        // Each word is stored lowest byte first at its byte offset: {44, 0x1000000} puts a 1 in
        // byte 47 and zeros in bytes 44 to 46. The offset plus 3 must stay below kStateInfoSize.
        for (int i = 0; i < 4; ++i) b[size_t(at + i)] = uint8_t(v >> (8 * i));
      }
    }
    return FsConTest::StateText(kStateInfoKey, b);
  }
};

TEST_F(FsWinTest, TheWindowsContainerIsMadeOnceUnderTheFileSystems) {
  int32_t win = int32_t(pro->send("PoGG"_fc, kWinContainerGlobal));
  ASSERT_GT(win, 0);
  EXPECT_EQ(pro->send("PoGP"_fc, win), fsys);
  // The container already exists here, so a second 'PmSt' must find it again: its number stays the
  // same and fsys still has one child.
  con->send("PmSt"_fc, store, pro);
  EXPECT_EQ(pro->send("PoGG"_fc, kWinContainerGlobal), win);
  RNList kids;
  pro->send("PoLA"_fc, fsys, &kids);
  EXPECT_EQ(kids.Count(), 1);
  EXPECT_EQ(pro->send("PGAb"_fc, win), intptr_t(kWinContainerFlags));
  TString name;
  pro->send("PGNm"_fc, win, &name, 0);
  EXPECT_EQ(name.Str(), u"Windows File Systems");
}

TEST_F(FsWinTest, OnlyFatFat32AndNtfsTreesAreWindowsTrees) {
  struct Case {
    ModuleData* tree;
    intptr_t want;
  } cases[] = {{TreeOf<"@tft"_fc>(), 1}, {TreeOf<"@tf3"_fc>(), 1}, {TreeOf<"@tnt"_fc>(), 1},
               {TreeOf<"@tre"_fc>(), 0}, {TreeOf<"@tfx"_fc>(), 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(con->send("FSCT"_fc, 0, c.tree), c.want);
    // The trees are made for this table alone, so each is disposed of once asked; the last row has
    // none.
    if (c.tree) c.tree->send("Dspo"_fc);
  }
}

TEST_F(FsWinTest, SpecialFoldersAreNamedById) {
  uint32_t id = 0;
  TString name;
  ASSERT_EQ(con->send("FSEf"_fc, 0, 1, &id, &name), 0);
  EXPECT_EQ(id, "UsrF"_fc);
  EXPECT_NE(con->send("FSEf"_fc, 0, 4, &id, &name), 0);
  struct Case {
    uint32_t id;
    std::u16string want;
  } cases[] = {{"Temp"_fc, u"Temporary files"}, {"Prof"_fc, u"Home folders"}, {"None"_fc, u""}};
  for (const Case& c : cases) {
    // Starts with old text so that the unknown id "None" shows the name being emptied, not just
    // left alone.
    TString got(u"stale");
    EXPECT_NE(con->send("FSGn"_fc, 0, c.id, &got), 0);  // the enumeration's end
    EXPECT_EQ(got.Str(), c.want);
  }
}

// The word at 8 separates the NT line: with 4 at 16 it gives Windows NT 4.0, without it Windows
// 95, or 98 when 20 holds 10. The bits at 44 choose the file system, FAT when none is set;
// 0x200000 together with 0x400000 reads as FAT32, not NTFS.
TEST_F(FsWinTest, TheStateTextNamesTheSystemTheFileSystemAndTheSavedItems) {
  struct Case {
    std::vector<std::pair<int, uint32_t>> words;
    std::u16string want;
  } cases[] = {
      {{{16, 4}, {20, 10}}, u"<Operating system: Windows 98\nFile system: FAT\n"},
      {{{16, 4}}, u"<Operating system: Windows 95\nFile system: FAT\n"},
      {{{16, 3}, {20, 51}, {44, 0x1000000}}, u"<Operating system: Windows 3.51\nFile system: CDFS\n"},
      {{{8, 1}, {16, 4}, {44, 0x400000}, {32, 1}},
       u"<Operating system: Windows NT 4.0\nFile system: NTFS\nSystem state saved: registry\n"},
      {{{8, 1}, {16, 5}, {44, 0x200000 | 0x400000}, {40, 1}, {28, 7}, {32, 1}, {36, 1}},
       u"<Operating system: Windows 2000\nFile system: FAT32\nThis volume holds the Windows folder.\n"
       u"System state saved: registry, COM+ registration database, Active Directory, Certificate Services, "
       u"security\n"},
      {{{8, 1}, {16, 5}, {28, 2}}, u"<Operating system: Windows 2000\nFile system: FAT\nSystem state saved: "
                                   u"Certificate Services\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(StateText(c.words), c.want);
  EXPECT_EQ(StateText({{16, 4}}, false), u"<");  // no state information
  TString out(u"<");
  // Answers 0 and leaves the text as it was, so finding nothing to add is no error.
  EXPECT_EQ(con->send("FSSI"_fc, 0, 7, &out), 0);
  EXPECT_EQ(out.Str(), u"<");
}

}  // namespace
