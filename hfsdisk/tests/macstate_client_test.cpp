// The Mac volume state file collected from the simulated Mac client: the startup
// volume's boot blocks and the privileges of a shared volume's folders, with the
// names of their owners from the user database.
#include <grp.h>
#include <pwd.h>

#include "hfsdisk/macstate.h"
#include "hfsdisk/macvrem.h"
#include "hfsdisk/tests/mactree_fixture.h"
#include "hfsdisk/tests/macvolumes_fixture.h"
#include "mover/snapfile.h"

namespace {

class MacStateClientTest : public MacVolumesTest {
 protected:
  std::vector<int32_t> opened;
  MacTrees trees;
  void TearDown() override {
    for (int32_t rec : opened) ctl->send("PInC"_fc, rec);
    MacVolumesTest::TearDown();
  }
  ModuleData* OpenHD() {
    ModuleData* t = Tracker();
    if (!t) return nullptr;
    t->send("Dspo"_fc);
    const int32_t hd = Records()["HD"];
    ModuleData* o = nullptr;
    if (hd <= 0 || ctl->send("PInO"_fc, hd, &o, -1) != 0) return nullptr;
    opened.push_back(hd);
    return o;
  }
};

TEST_F(MacStateClientTest, BootBlocksAndPrivilegesOfASharedStartupVolume) {
  const std::string a = Folder("HD/A"), sub = Folder("HD/A/Sub");
  ASSERT_EQ(chown(a.c_str(), 1, 2), 0);
  ASSERT_EQ(chmod(a.c_str(), 0750), 0);
  ASSERT_EQ(chown(sub.c_str(), 2, 2), 0);
  ASSERT_EQ(chmod(sub.c_str(), 0705), 0);
  Start({"--volume", "HD=" + dir + "/vols/HD,startup,shared", "--info", "HD:free=1048576,used=2048"});
  ModuleData* v = OpenHD();
  ASSERT_NE(v, nullptr);

  ModuleData* tree = trees.New(0x01D9'0000'0000'0000ULL, u"HD");
  const int32_t fa = AddFolder(tree, RootOf(tree), u"A", IdOf("HD", "A"));
  AddFolder(tree, fa, u"Sub", IdOf("HD", "A/Sub"));

  ModuleData* st = MacStateNew();
  ASSERT_NE(st, nullptr);
  const TFileLoc loc(TString::FromUtf8(dir + "/KstPriv.Dat"));
  ASSERT_EQ(st->send("SFiC"_fc, &loc), 0);
  int32_t boots = 0, privs = 0;
  EXPECT_EQ(st->send("MSBa"_fc, v, tree, &boots, &privs), 0);
  EXPECT_EQ(st->send("SFiS"_fc, 1), 0);
  EXPECT_EQ(boots, 1);
  EXPECT_EQ(privs, 1);
  TMemory* raw = nullptr;
  ASSERT_EQ(SnapFileDataOf(st)->store->send("TSRR"_fc, SnapFileDataOf(st)->root, kMacStateKey, &raw, 0), 0);
  std::unique_ptr<TMemory> value(raw);
  st->send("Dspo"_fc);

  MacStateLayout layout;
  ASSERT_EQ(MacStateCheck(value.get(), &layout), 0);
  ElementSpace es(value.get());
  const auto* boot = static_cast<const uint8_t*>(es.LmGet(layout.boot));
  ASSERT_NE(boot, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot), 2), "LK");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot + 11), boot[10]), "System");
  // Every owner and group met has its table entry and the user database's name.
  std::map<std::pair<uint32_t, uint32_t>, std::string> names;
  const auto* t = static_cast<const uint8_t*>(es.LmGet(layout.table));
  ASSERT_NE(t, nullptr);
  for (uint32_t i = 1; i <= layout.entries; ++i) {
    const uint8_t* e = t + 4 + 20 * i;
    const auto n = int32_t(GetLE32(e + 8));
    const auto* name = static_cast<const uint8_t*>(es.LmGet(n < 0 ? -n : n));
    std::string s;
    for (uint32_t k = 0; k < GetLE16(name + 24); ++k) s.push_back(char(GetLE16(name + 26 + 2 * k)));
    names[{GetLE32(e), GetLE32(e + 4)}] = s;
  }
  EXPECT_EQ(names[std::make_pair(1u, 0u)], getpwuid(1)->pw_name);
  EXPECT_EQ(names[std::make_pair(2u, 0u)], getpwuid(2)->pw_name);
  EXPECT_EQ(names[std::make_pair(2u, 1u)], getgrgid(2)->gr_name);
}

}  // namespace
