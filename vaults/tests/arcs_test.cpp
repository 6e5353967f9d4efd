// The storage-set lists of scripts: the snapshot kept on a list, its text, and the
// script's complaint in the summary.
#include "almo/almocsp.h"
#include "almo/almopro.h"
#include "almo/tests/store_fixture.h"
#include "vaults/arcrec.h"
#include "vaults/arcs.h"

namespace {

// Complains for script 7 under 'DART' alone. For the rest it returns 0 and leaves the message
// unwritten, which the summary must take as no complaint.
intptr_t complain(ModuleData*, int32_t script, uint32_t key, intptr_t, TString* message) {
  if (script != 7 || key != "DART"_fc) return 0;
  *message = TString(u"no destination");
  return 1;
}
ClassData* ScriptsClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = Subclass(Root());
    ModDefine(cls, "CSTV"_fc, Hnd<complain>);
  }
  return cls;
}

// Short formats in place of the real texts, so the tests can compare whole results. A key outside
// group 17765 or not listed here is refused.
bool Texts(int group, uint32_t key, std::u16string* out) {
  if (group != 17765) return false;
  if (key == "Snap"_fc) *out = u" |%~u|%~u|%s";
  else if (key == "SRem"_fc) *out = u" |%~u|%~u|%s|%s";
  else if (key == "ApEr"_fc) *out = u" !%s";
  else return false;
  return true;
}

class ArcsTest : public StoreTest {
 protected:
  ModuleData* pro = nullptr;
  ModuleData* lists = nullptr;
  int32_t list = 0;
  int32_t set = 0;

  void SetUp() override {
    StoreTest::SetUp();
    Create();
    pro = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    lists = FromWord<ModuleData*>(gArcsClass->send("SdNw"_fc, store));
    ASSERT_NE(lists, nullptr);
    list = int32_t(lists->send("CSCr"_fc, "ALst"_fc));
    ASSERT_GT(list, 0);
    // A bare object without set data: the snapshot block needs only a refnum to carry.
    set = NewDL("ARC#"_fc);
  }
};

TEST_F(ArcsTest, TheSnapshotOfAListRoundTripsAndAnEmptyListHasNone) {
  SnapBlock s;
  s.snapRefnum = 42;
  s.setRefnum = set;
  s.snapDate = TDate::FromFileTime(7);
  s.volumeName = TString(u"C");
  ASSERT_EQ(lists->send("ASSn"_fc, list, &s), 0);
  ASSERT_EQ(lists->send("ASSn"_fc, list, &s), 0);  // still one item
  RNList items;
  lists->send("CsGL"_fc, list, &items);
  EXPECT_EQ(items.Count(), 1);
  SnapBlock back;
  ASSERT_EQ(lists->send("AGSn"_fc, list, &back), 0);
  EXPECT_EQ(back.snapRefnum, 42);
  EXPECT_EQ(back.setRefnum, set);
  EXPECT_EQ(back.snapDate, s.snapDate);
  EXPECT_EQ(back.volumeName, s.volumeName);

  RMSetTextSource(Texts);
  TString name;
  lists->send("PGNm"_fc, items.Enum(0), &name, 51);
  // Searched for rather than compared whole, since other text may come before it. The 'Snap'
  // format gives two numbers and then the volume name.
  EXPECT_NE(name.ToUtf8().find(" |7|7|C"), std::string::npos) << name.ToUtf8();
  RMSetTextSource(nullptr);

  // Storing null takes the snapshot off the list.
  ASSERT_EQ(lists->send("ASSn"_fc, list, nullptr), 0);
  // The same list is filled again, so a count of 0 also shows that 'CsGL' drops the old items.
  lists->send("CsGL"_fc, list, &items);
  EXPECT_EQ(items.Count(), 0);
  // Both refnums are nonzero before the call, the set's being left from the read above, so the
  // zeros below prove that a failed 'AGSn' clears the block.
  back.snapRefnum = 5;
  EXPECT_LT(lists->send("AGSn"_fc, list, &back), 0);
  EXPECT_EQ(back.snapRefnum, 0);
  EXPECT_EQ(back.setRefnum, 0);
}

TEST_F(ArcsTest, TheSummaryCarriesTheScriptsComplaint) {
  ModuleData* scripts = NewOf(ScriptsClass());
  RMSetTextSource(Texts);
  TString text;
  // Script 7 makes the handler return 1 with "no destination", which the 'ApEr' format " !%s"
  // turns into the summary.
  EXPECT_EQ(lists->send("CSST"_fc, list, 0, scripts, 7, 0, &text), 0);
  EXPECT_EQ(text.ToUtf8(), " !no destination");
  // The text still holds the complaint from script 7, so an empty result means that 'CSST' clears
  // it when script 8 has none.
  EXPECT_EQ(lists->send("CSST"_fc, list, 0, scripts, 8, 0, &text), 0);
  EXPECT_EQ(text.ToUtf8(), "");
  RMSetTextSource(nullptr);
  scripts->send("Dspo"_fc);
}

}  // namespace
