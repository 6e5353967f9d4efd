// Folder tests of the PC trees ('TTFd'), with the host's own special-folder lists.
#include <gtest/gtest.h>

#include <map>

#include "rawres.h"
#include "spine/tests/kernel_fixture.h"
#include "texts.h"
#include "tree/treeclass.h"
#include "windisk/treefat.h"

namespace {
// Builds a small NTFS-class tree in memory and asks it, through 'TTFd', whether a folder is of a
// given special kind. A test calls Build with the raw root path first, and Build records each node
// in at under its slash-separated path; Test then looks a node up there and sends the question.
// The same folders are judged under a drive root and under a share root, so differing answers come
// from the root path. The host's folder list is asked of the tree class itself and needs no Build.
class PcFolderTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    HostRawInstall();
    HostTextsInstall();
  }
  void TearDown() override {
    // Null when a test never called Build, as in HostSpecialFolders.
    if (tree) tree->send("Dspo"_fc);
    RMSetRawSource(nullptr);
    RMSetTextSource(nullptr);
  }
  // An NTFS tree rooted at raw holding the folders of the table below, by path.
  void Build(const char16_t* raw) {
    tree = NewOf(SpineLookup("@tnt"_fc));
    tree->send("Setu"_fc);
    ASSERT_EQ(tree->send("Tnew"_fc, "Disk"_fc, nullptr), 0);
    TString root(raw), empty;
    tree->send("Tsrp"_fc, &root, &empty, &empty, 0);
    TString r(u"R");
    // The top folder is kept under the empty path, so a first-level name such as "home" finds its
    // parent by the same lookup as a deeper one.
    at[u""] = int32_t(tree->send("Tadd"_fc, 0, &r, 2, 0));
    // A parent must stand before its children: at[parent] on a path not yet added would quietly
    // insert 0 and pass that as the parent node. "home" and "Home" are separate folders, which
    // lets the tests check that case counts.
    for (const char16_t* p : {u"home", u"home/ann", u"home/ann/.cache", u"home/ann/docs", u"home/ann/docs/.cache",
                              u"root", u"root/.cache", u"tmp", u"Tmp", u"Home", u"x", u"x/home", u"x/home/bob",
                              u"Windows", u"x/tmp"}) {
      const std::u16string path(p);
      // "x/home/bob" is cut at 6 into parent "x/home" and name "bob"; "tmp" has no slash, so its
      // parent is the top folder.
      const size_t cut = path.rfind(u'/');
      const std::u16string parent = cut == std::u16string::npos ? u"" : path.substr(0, cut);
      TString name(cut == std::u16string::npos ? path : path.substr(cut + 1));
      at[path] = int32_t(tree->send("Tadd"_fc, at[parent], &name, uint32_t(tree->send("Tnid"_fc)), 0));
      // Folder nodes are negative. A failure here leaves only Build, and the calling test goes on.
      ASSERT_LT(at[path], 0) << std::string(path.begin(), path.end());
    }
    tree->send("Tsfg"_fc, at[u"Windows"], 0x20, 0);
    TString f(u"file");
    at[u"file"] = int32_t(tree->send("tadf"_fc, at[u""], &f, -1));
  }
  // The lookup uses at.at, so a mistyped path throws instead of testing node 0.
  int Test(const char16_t* path, uint32_t kind) { return int(tree->send("TTFd"_fc, at.at(path), kind)); }

  ModuleData* tree = nullptr;
  std::map<std::u16string, int32_t> at;
};
}  // namespace

// Each kind on the folders of a tree rooted at a drive.
TEST_F(PcFolderTest, KindsOnADriveRoot) {
  Build(u"C:\\");
  const struct {
    const char16_t* path;
    uint32_t kind;
    int want;
  } cases[] = {
      {u"", "Root"_fc, 1},          {u"home", "Root"_fc, 0},       {u"Windows", "SysF"_fc, 1},
      {u"", "SysF"_fc, 0},          {u"", "RSys"_fc, 1},           {u"Windows", "RSys"_fc, 1},
      {u"x", "RSys"_fc, 0},         {u"home", "Prof"_fc, 1},       {u"Home", "Prof"_fc, 0},
      {u"x/home", "Prof"_fc, 0},    {u"home/ann", "UsrF"_fc, 1},   {u"root", "UsrF"_fc, 1},
      {u"x/home/bob", "UsrF"_fc, 0}, {u"home", "UsrF"_fc, 0},      {u"home/ann/.cache", "Cach"_fc, 1},
      {u"root/.cache", "Cach"_fc, 1}, {u"home/ann/docs/.cache", "Cach"_fc, 0},
      {u"tmp", "Temp"_fc, 1},       {u"Tmp", "Temp"_fc, 0},        {u"x/tmp", "Temp"_fc, 0},
      {u"home", "IPrf"_fc, 1},      {u"home/ann/docs/.cache", "IPrf"_fc, 1}, {u"root", "IPrf"_fc, 0},
      {u"x/home/bob", "IPrf"_fc, 0}, {u"", "IPrf"_fc, 0},          {u"", "SVRt"_fc, 0},
      {u"", "VRut"_fc, 0},          {u"home", "Zzzz"_fc, 0},       {u"home", 0, 0},
      {u"file", "Root"_fc, 0},
  };
  for (const auto& c : cases) {
    // Unpacks the kind into its four letters, highest byte first, for the failure message; kind 0
    // gives an empty string.
    char k[5] = {char(c.kind >> 24), char(c.kind >> 16), char(c.kind >> 8), char(c.kind), 0};
    EXPECT_EQ(Test(c.path, c.kind), c.want) << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path))
                                            << " " << k;
  }
}

// A share's top folder is a volume root, and a server root while it holds a system folder.
TEST_F(PcFolderTest, ShareRoots) {
  Build(u"\\\\server\\share\\");
  EXPECT_EQ(Test(u"", "VRut"_fc), 1);
  EXPECT_EQ(Test(u"", "SVRt"_fc), 1);
  EXPECT_EQ(Test(u"home", "VRut"_fc), 0);
  EXPECT_EQ(Test(u"home", "SVRt"_fc), 0);
  // Clears the 0x20 that Build set on Windows, the only folder so marked, so the share stops being
  // a server root.
  tree->send("Tsfg"_fc, at[u"Windows"], 0, 0x20);
  EXPECT_EQ(Test(u"", "SVRt"_fc), 0);
}

// The host's special folders, as the tree class enumerates them: each kind once, by
// the host's name.
TEST_F(PcFolderTest, HostSpecialFolders) {
  ClassData* cls = SpineLookup("@tre"_fc);
  std::vector<std::pair<uint32_t, std::u16string>> got;
  uint32_t kind = 0;
  TString name;
  // The first nonzero answer ends the list, so got also fixes the order of the kinds.
  for (int i = 0; cls->send("TEnF"_fc, 17582, i, &kind, &name) == 0; ++i) got.emplace_back(kind, name.Str());
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, std::u16string>>{{"Prof"_fc, u"Home folders"},
                                                                   {"UsrF"_fc, u"Home folder"},
                                                                   {"Temp"_fc, u"Temporary files"},
                                                                   {"Cach"_fc, u"Cache"}}));
}
