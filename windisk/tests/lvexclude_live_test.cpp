// 'TExc' on a live tree of T: with the host's own exclusion list.
#include "livetree_fixture.h"
#include "rawres.h"
#include "spine/progstate.h"
#include "tree/treeclass.h"
#include "windisk/lvexclude.h"

namespace {

// The nodes are made with the tree's own messages, and `at` keeps the ref of each by its path. A
// test can then ask which refs are still valid after the exclusions have run.
class LiveTreeExcludeTest : public LiveTreeTest {
 protected:
  void SetUp() override {
    LiveTreeTest::SetUp();
    HostRawInstall();
    // The first path is the host's, the second the same folder as the volume names it. The second
    // has to begin with the tree's root, T:\, for the exclusions to find the folder's node.
    SPSetAppFolder(TString(u"/h/u/.kestrum"), TString(u"T:\\home\\u\\.kestrum"));
    volume = Open(Record(u"T:\\"));
    ASSERT_NE(volume, nullptr);
    tree = MakeTree(gNtFsLvTreeClass, u"T:\\");
    TString root(u"T:\\"), empty;
    tree->send("Tsrp"_fc, &root, &empty, &empty, 0);
    TString r(u"T");
    at[u""] = int32_t(tree->send("Tadd"_fc, 0, &r, 2, 0));
    // Each parent stands before its children, because Add looks the parent's ref up in `at` and
    // would get 0 for one not yet made.
    for (const char16_t* p : {u"home", u"home/u", u"home/u/.kestrum", u"home/u/.kestrum/Catalogs", u"home/u/docs"})
      Add(p, true);
    for (const char16_t* p : {u"home/u/.kestrum/config", u"home/u/.kestrum/Catalogs/set1", u"home/u/docs/letter"})
      Add(p, false);
    LvTreeData(tree)->volume = volume;
    LvTreeData(tree)->volInfo.m_nt = 1;
  }
  void TearDown() override {
    // The tree gives up the volume before its disposal, and the fixture closes the volume itself.
    LvTreeData(tree)->volume = nullptr;
    tree->send("Dspo"_fc);
    Close(volume);
    SPSetAppFolder(TString(), TString());
    RMSetRawSource(nullptr);
    LiveTreeTest::TearDown();
  }
  void Add(const std::u16string& path, bool folder) {
    const size_t cut = path.rfind(u'/');
    const std::u16string parent = cut == std::u16string::npos ? u"" : path.substr(0, cut);
    TString name(cut == std::u16string::npos ? path : path.substr(cut + 1));
    at[path] = folder ? int32_t(tree->send("Tadd"_fc, at[parent], &name, uint32_t(tree->send("Tnid"_fc)), 0))
                      : int32_t(tree->send("tadf"_fc, at[parent], &name, -1));
    ASSERT_NE(at[path], 0);
  }
  // The paths still in the tree.
  std::set<std::u16string> Left() {
    std::set<std::u16string> out;
    TreeNodes& t = *TreeOf(tree);
    for (const auto& [path, ref] : at)
      if (t.Valid(ref)) out.insert(path);
    return out;
  }

  ModuleData* volume = nullptr;
  ModuleData* tree = nullptr;
  std::map<std::u16string, int32_t> at;
};

// The settings folder leaves a local volume's tree with all it holds.
TEST_F(LiveTreeExcludeTest, SettingsFolderLeaves) {
  EXPECT_EQ(tree->send("TExc"_fc), 0);
  EXPECT_EQ(Left(), (std::set<std::u16string>{u"", u"home", u"home/u", u"home/u/docs", u"home/u/docs/letter"}));
  // The ref stays recorded although its node has left the tree, as the set above shows.
  EXPECT_EQ(LvTreeData(tree)->appFolderNode, at[u"home/u/.kestrum"]);
}

// A client volume's tree has no application folder.
TEST_F(LiveTreeExcludeTest, ClientVolumeKeepsIt) {
  // A nonzero responder makes this a client's volume.
  LvTreeData(tree)->clientResponder = 7;
  const std::set<std::u16string> before = Left();
  EXPECT_EQ(tree->send("TExc"_fc), 0);
  EXPECT_EQ(Left(), before);
  EXPECT_EQ(LvTreeData(tree)->appFolderNode, 0);
}

}  // namespace
