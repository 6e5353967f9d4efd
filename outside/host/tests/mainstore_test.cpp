// The main store in process: made, registered and saved when a part says it saved.
#include <sys/stat.h>

#include "almo/almo.h"
#include "hosttest.h"
#include "mainstore.h"
#include "rawres.h"
#include "spine/tests/kernel_fixture.h"
#include "texts.h"

namespace {

class MainStoreTest : public KernelTest {
 protected:
  TempFolder tmp;
  std::string path;

  void SetUp() override {
    KernelTest::SetUp();
    HostTextsInstall();
    HostRawInstall();
    path = tmp.path + "/" + kMainStoreFile;
  }
  void TearDown() override {
    HostMainStoreClose();
    KernelTest::TearDown();
  }
  void Open() {
    std::string why;
    ASSERT_EQ(HostMainStoreOpen(tmp.path, &why), 0) << why;
    ASSERT_NE(HostMainStore(), nullptr);
  }
  ModuleData* Store() { return HostMainStore(); }
  int32_t Options() { return int32_t(Store()->send("TSDM"_fc, "OPTS"_fc)); }
  ino_t Inode() {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_ino;
  }
};

TEST_F(MainStoreTest, MadeRegisteredAndOpenedAgainWithItsModules) {
  EXPECT_EQ(Lookup(kMainStoreKey), 0);
  Open();
  EXPECT_EQ(Lookup(kMainStoreKey), ToWord(Store()));
  EXPECT_TRUE(fs::is_regular_file(path));
  for (uint32_t sig : {"PRO1"_fc, "OPTS"_fc, "SELS"_fc, "TOD1"_fc, "SCDS"_fc, "VOL#"_fc}) {
    SCOPED_TRACE(sig);
    EXPECT_NE(Store()->send("TSGM"_fc, sig), 0);
  }
  // The volume lists keep a script's volumes as provider refnums.
  auto* volumes = FromWord<ModuleData*>(Store()->send("TSGM"_fc, "VOL#"_fc));
  auto* pro = FromWord<ModuleData*>(Store()->send("TSGM"_fc, "PRO1"_fc));
  const int32_t list = int32_t(volumes->send("CSCr"_fc, "VOL#"_fc));
  ASSERT_GT(list, 0);
  const int32_t a = int32_t(Store()->send("TSDN"_fc, "Prov"_fc, 0, 0));
  const int32_t b = int32_t(Store()->send("TSDN"_fc, "Prov"_fc, 0, 0));
  pro->send("PmSh"_fc, 0, a);
  pro->send("PmSh"_fc, 0, b);
  RNList in, out;
  in.Add(b);
  in.Add(a);
  ASSERT_EQ(volumes->send("CSSH"_fc, list, &in), 0);
  ASSERT_EQ(volumes->send("CSGH"_fc, list, &out), 0);
  EXPECT_EQ(out.Count(), 2);
  EXPECT_EQ(out.Enum(0), b);
  EXPECT_EQ(out.Enum(1), a);
  const int32_t opts = Options();
  ASSERT_GT(opts, 0);
  ASSERT_EQ(HostMainStoreClose(), 0);
  EXPECT_EQ(Store(), nullptr);
  EXPECT_EQ(Lookup(kMainStoreKey), 0);
  Open();
  EXPECT_EQ(Options(), opts);
  EXPECT_NE(Store()->send("TSGM"_fc, "PRO1"_fc), 0);
}

// A part's save notice, on either pool, saves the store when it changed; the file
// is replaced whole, and not written when nothing changed.
TEST_F(MainStoreTest, ASaveNoticeSavesTheStore) {
  Open();
  auto* pro = FromWord<ModuleData*>(Store()->send("TSGM"_fc, "PRO1"_fc));
  ASSERT_NE(pro, nullptr);
  const struct {
    const char* what;
    intptr_t pool;
  } cases[] = {{"scripts' pool", "PrHk"_fc}, {"provider's pool", ToWord(pro)}};
  int32_t value = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ino_t before = Inode();
    TransBlock(c.pool, "PoXS"_fc, 0, 0);
    EXPECT_EQ(Inode(), before);  // nothing to save
    ASSERT_EQ(Store()->send("TSVS"_fc, Options(), "Tst "_fc, ++value), 0);
    TransBlock(c.pool, "PoXS"_fc, 0, 0);
    EXPECT_NE(Inode(), before);
  }
  // Read back from the file without the save at close.
  const std::string saved = ReadFile(path);
  ASSERT_EQ(HostMainStoreClose(), 0);
  EXPECT_EQ(ReadFile(path), saved);
  Open();
  int32_t v = 0;
  EXPECT_EQ(Store()->send("TSVG"_fc, Options(), "Tst "_fc, &v), 0);
  EXPECT_EQ(v, value);
}

// Held, a save notice does not save; a revert drops what changed since the last save
// and opens the store again from its file.
TEST_F(MainStoreTest, HeldSavesWaitAndARevertDropsTheChanges) {
  Open();
  ASSERT_EQ(Store()->send("TSVS"_fc, Options(), "Tst "_fc, 1), 0);
  ASSERT_EQ(HostMainStoreSave(), 0);
  const ino_t saved = Inode();
  HostMainStoreHoldSaves(true);
  ASSERT_EQ(Store()->send("TSVS"_fc, Options(), "Tst "_fc, 2), 0);
  TransBlock("PrHk"_fc, "PoXS"_fc, 0, 0);
  EXPECT_EQ(Inode(), saved);
  std::string why;
  ASSERT_EQ(HostMainStoreRevert(&why), 0) << why;
  ASSERT_NE(Store(), nullptr);
  EXPECT_EQ(Lookup(kMainStoreKey), ToWord(Store()));
  int32_t v = 0;
  EXPECT_EQ(Store()->send("TSVG"_fc, Options(), "Tst "_fc, &v), 0);
  EXPECT_EQ(v, 1);
  // The revert lets go of the hold: a notice saves again.
  ASSERT_EQ(Store()->send("TSVS"_fc, Options(), "Tst "_fc, 3), 0);
  const ino_t reopened = Inode();
  TransBlock("PrHk"_fc, "PoXS"_fc, 0, 0);
  EXPECT_NE(Inode(), reopened);
}

}  // namespace
