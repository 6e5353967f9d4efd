// The default controller of a provider tree: names, sort names and flags of
// records that no controller module answers for.
#include "almo/almopty.h"
#include "store_fixture.h"

namespace {

// The controller is made directly and bound to the store by 'Setu', with no provider tree in
// between. It is disposed before the base class takes the store down.
class ProTypeTest : public StoreTest {
 protected:
  ModuleData* pty = nullptr;
  void SetUp() override {
    StoreTest::SetUp();
    Create();
    pty = NewOf(gProTypeClass);
    pty->send("Setu"_fc, store);
  }
  void TearDown() override {
    pty->send("Dspo"_fc);
    StoreTest::TearDown();
  }
  std::string Name(uint32_t sel, int32_t dl) {
    TString s = TString::FromUtf8("old");
    pty->send(sel, dl, &s);
    return s.ToUtf8();
  }
};

TEST_F(ProTypeTest, NamesARecordByItsTypeAndByItsRefnumWhenAClientModuleOwnsIt) {
  // The two records differ in ownership: loose is made with 0 as its module. Only the owned one
  // shows its refnum in its name; sort name and flags come out the same for both. Name starts from
  // "old", so the " " results prove the string was written.
  int32_t owned = NewDL("Volu"_fc);
  int32_t loose = int32_t(store->send("TSDN"_fc, "Ctrl"_fc, 0, 0));
  ASSERT_GT(loose, 0);
  struct Case {
    int32_t dl;
    uint32_t sel;
    std::string want;
  } cases[] = {
      {owned, "PGNm"_fc, "Object <Volu=" + std::to_string(owned) + ">"},
      {loose, "PGNm"_fc, "Controller <Ctrl>"},
      {owned, "PGSN"_fc, " "},
      {loose, "PGSN"_fc, " "},
  };
  for (const Case& c : cases) EXPECT_EQ(Name(c.sel, c.dl), c.want) << c.dl;
  EXPECT_EQ(pty->send("PGAb"_fc, owned), 0x08000002);
  EXPECT_EQ(pty->send("PGAb"_fc, loose), 0x08000002);
}

}  // namespace
