// The live tree's delete by node marks, folder creation and name preflight, on a
// real folder mapped as drive T:.
#include <atomic>
#include <filesystem>

#include "livetree_fixture.h"
#include "rawres.h"
#include "spine/progress.h"
#include "windisk/textformat.h"
#include "windows/windows.h"

namespace {

using namespace lvtr;

// ---- The clock: still, or a step further at every read ----
std::atomic<uint64_t> gNow{1000000};
std::atomic<uint64_t> gStep{0};
uint64_t TestClock() { return gNow += gStep; }

// ---- The delete's progress: every text it shows ----
std::vector<std::string>& Shown() {
  static std::vector<std::string> s;
  return s;
}
ClassData* gRecordingProgress = nullptr;
intptr_t recordText(ModuleData*, const TString* text) {
  if (text) Shown().push_back(text->ToUtf8());
  return gRecordingProgress->pass("PgCx"_fc, text);
}
void claimDelete(ClassData* self, int32_t kind, ClassData** found) {
  if (kind == int32_t("Pdel"_fc) && found) *found = self;
}
// Until the test ends.
void RecordDeleteProgress() {
  if (!gRecordingProgress) {
    gRecordingProgress = Subclass(gProgGenericClass);
    ModDefine(gRecordingProgress, "PgCx"_fc, Hnd<recordText>);
    ModDefineClass(gRecordingProgress, "PgFi"_fc, Hnd<claimDelete>);
  }
  gRecordingProgress->send("poAd"_fc, "PCla"_fc);
}

// ---- The read-only question: scripted answers ----
int gAnswer = kVerdictKeep;
std::vector<std::string> gAsked;
int answerQuestion(int kind, const intptr_t* words) {
  EXPECT_EQ(kind, 563);
  gAsked.push_back(FromWord<const TString*>(words[2])->ToUtf8());
  return gAnswer;
}

// ---- A local volume whose deletes fail once a number of them went ----
int gDeletesBeforeFailure = -1;  // -1: never
std::string gVolumeFolder;
ClassData* gFailingVolume = nullptr;
intptr_t failingDelete(ModuleData* self, PcFsItem* item) {
  if (gDeletesBeforeFailure == 0) {
    // The drive now answers another serial number: the volume's check fails.
    WinDrive d;
    d.root = u"T:";
    d.folder = gVolumeFolder;
    d.serial = 0x5EED;
    WinMapDrive(d);
    EXPECT_EQ(self->send("VChk"_fc, 0), kErrNoVolume);
  }
  --gDeletesBeforeFailure;
  return gFailingVolume->pass("VdeF"_fc, item);
}

class LiveDeleteTest : public LiveTreeTest {
 protected:
  ModuleData* tree = nullptr;

  void SetUp() override {
    LiveTreeTest::SetUp();
    HostRawInstall();
    gStep = 0;
    WinSetClock(TestClock);
    SetQueryAnswerer(answerQuestion);
    gAsked.clear();
    Shown().clear();
    gVolumeFolder = vol_;
    gDeletesBeforeFailure = -1;
  }
  void TearDown() override {
    if (tree) tree->send("Dspo"_fc);
    if (gRecordingProgress) gRecordingProgress->send("poRm"_fc, "PCla"_fc);
    SetQueryAnswerer(nullptr);
    WinSetClock(nullptr);
    RMSetRawSource(nullptr);
    LiveTreeTest::TearDown();
  }

  // A tree of T: rescanned: the live tree of the whole volume.
  void Scan() {
    if (!tree) tree = MakeTree(gNtFsLvTreeClass, u"T:");
    ASSERT_EQ(tree->send("Tscn"_fc, kScanAlways | kScanNoProgress, nullptr), 0);
  }
  int32_t Node(const std::string& rel) {
    const int32_t n = Find(tree, std::u16string(rel.begin(), rel.end()));
    EXPECT_NE(n, 0) << rel;
    return n;
  }
  void Mark(const std::vector<std::string>& rels, uint32_t marks) {
    for (const std::string& r : rels) ASSERT_EQ(tree->send("Tsfg"_fc, Node(r), marks, 0), 0) << r;
  }
  int Delete(uint32_t mask, uint32_t value, int32_t mode, int32_t force) {
    return int(tree->send("Tdlf"_fc, tree, mask, value, mode, force));
  }
  // What the volume holds, in NodeSet's form.
  std::set<std::u16string> OnDisk() {
    std::set<std::u16string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(vol_)) {
      std::string rel = std::filesystem::relative(e.path(), vol_).string();
      if (e.is_directory()) rel += "/";
      out.insert(std::u16string(rel.begin(), rel.end()));
    }
    return out;
  }
  void Clear() {
    for (const auto& e : std::filesystem::directory_iterator(vol_)) std::filesystem::remove_all(e.path());
  }
  void Files(const std::vector<std::string>& rels) {
    for (const std::string& r : rels) {
      if (r.back() == '/') Mkdir(r.substr(0, r.size() - 1));
      else Put(r, r);
    }
  }
};

std::set<std::u16string> Paths(std::initializer_list<const char16_t*> l) { return {l.begin(), l.end()}; }

// Each caller's marks on one folder. Nodes match when (flags & mask) == value;
// kept read-only files get mark 0x100; emptied folders go in later passes, their
// parents too; the tree's root stays; the tree ends as the disk is.
TEST_F(LiveDeleteTest, DeletesWhatMatchesForEachCaller) {
  const std::vector<std::string> layout = {"a/", "a/1", "a/2", "a/ro", "b/", "b/3", "b/c/", "b/c/4", "e/", "k/", "k/5", "r"};
  const std::set<std::u16string> all =
      Paths({u"a/", u"a/1", u"a/2", u"a/ro", u"b/", u"b/3", u"b/c/", u"b/c/4", u"e/", u"k/", u"k/5", u"r"});
  struct Marks {
    uint32_t marks;
    std::vector<std::string> on;
  };
  const struct Case {
    const char* what;
    std::vector<Marks> marks;
    uint32_t mask, value;
    int32_t mode, force;
    int answer;    // to the read-only question
    int result;
    std::set<std::u16string> left;
    size_t asked;
  } cases[] = {
      {"move: copied (0x400), not those found different (0x40)",
       {{0x400, {"a", "a/1", "a/2", "a/ro", "b", "b/3", "b/c", "b/c/4"}}, {0x40, {"b/3"}}},
       0x440, 0x400, 0, 1, 0, 0,
       Paths({u"b/", u"b/3", u"e/", u"k/", u"k/5", u"r"}), 0},
      {"restore: what the restored tree lacks (no 0x40)",
       {{0x40, {"b", "b/3", "k", "k/5", "r"}}},
       0x40, 0, 0, 1, 0, 0,
       Paths({u"b/", u"b/3", u"k/", u"k/5", u"r"}), 0},
      {"everything matches: the volume is emptied, the root stays",
       {}, 0x40, 0, 0, 1, 0, 0, {}, 0},
      {"browser, read-only file kept", {{4, {"a", "a/1", "a/ro"}}}, 4, 4, 1, 0, kVerdictKeep, 0,
       Paths({u"a/", u"a/2", u"a/ro", u"b/", u"b/3", u"b/c/", u"b/c/4", u"e/", u"k/", u"k/5", u"r"}), 1},
      {"browser, read-only file deleted", {{4, {"a", "a/1", "a/ro"}}}, 4, 4, 1, 0, kVerdictDelete, 0,
       Paths({u"a/", u"a/2", u"b/", u"b/3", u"b/c/", u"b/c/4", u"e/", u"k/", u"k/5", u"r"}), 1},
      {"browser, cancelled in the question: nothing goes", {{4, {"a", "a/1", "a/ro"}}}, 4, 4, 1, 0, kErrCancelled,
       kErrCancelled, all, 1},
      {"execution (3, 3): read-only kept unasked", {{3, {"a", "a/1", "a/2", "a/ro", "k/5"}}}, 3, 3, 0, 0, 0, 0,
       Paths({u"a/", u"a/ro", u"b/", u"b/3", u"b/c/", u"b/c/4", u"e/", u"k/", u"r"}), 0},
      {"execution (3, 2)", {{2, {"r", "e", "b/c", "b/c/4"}}, {3, {"k/5"}}}, 3, 2, 0, 0, 0, 0,
       Paths({u"a/", u"a/1", u"a/2", u"a/ro", u"b/", u"b/3", u"k/", u"k/5"}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    Files(layout);
    ASSERT_EQ(chmod((vol_ + "/a/ro").c_str(), 0444), 0);
    Scan();
    ASSERT_EQ(NodeSet(tree), all);
    // Only the delete's verdict sets 0x100 here.
    tree->send("Tall"_fc, 0, 0x4 | 0x3 | 0x40 | 0x400 | kMarkReadOnly);
    for (const Marks& m : c.marks) Mark(m.on, m.marks);
    gAnswer = c.answer;
    gAsked.clear();
    const int32_t root = int32_t(tree->send("Troo"_fc));
    EXPECT_EQ(Delete(c.mask, c.value, c.mode, c.force), c.result);
    EXPECT_EQ(OnDisk(), c.left);
    EXPECT_EQ(NodeSet(tree), c.left);
    EXPECT_EQ(tree->send("Troo"_fc), root);
    EXPECT_EQ(gAsked.size(), c.asked);
    if (c.asked) {
      EXPECT_EQ(gAsked[0], "The file ro is read-only. Delete it anyway?");
    }
    if (c.left.count(u"a/ro") && c.result == 0) {
      const bool matched = (uint32_t(tree->send("Tgfg"_fc, Node("a/ro"))) & c.mask) == c.value;
      EXPECT_EQ((uint32_t(tree->send("Tgfg"_fc, Node("a/ro"))) & kMarkReadOnly) != 0, matched);
    }
    EXPECT_EQ(LvTreeData(tree)->progress, nullptr);
    EXPECT_EQ(LP().opened, 0);
  }
}

// A volume that fails after three deletes: the failure is the answer, the nodes of
// the three files are gone, nothing after them was touched, no folder went.
TEST_F(LiveDeleteTest, AVolumeFailureMidwayIsAnsweredAndKeepsTheTreeInStep) {
  Files({"d/", "d/1", "d/2", "d/3", "d/4", "d/5", "d/6"});
  gFailingVolume = gFailingVolume ? gFailingVolume : Subclass(gVLocClass);
  ModDefine(gFailingVolume, "VdeF"_fc, Hnd<failingDelete>);
  tree = MakeTree(gNtFsLvTreeClass, u"T:");
  ModuleData* failing = NewOf(gFailingVolume);
  ASSERT_EQ(failing->send("Setu"_fc, provider, rec, poolKey, 0), 0);
  LP().volume = failing;
  Scan();
  gDeletesBeforeFailure = 3;
  EXPECT_EQ(Delete(0x40, 0, 0, 1), kErrNoVolume);
  EXPECT_EQ(OnDisk(), Paths({u"d/", u"d/4", u"d/5", u"d/6"}));
  EXPECT_EQ(NodeSet(tree), OnDisk());
  EXPECT_EQ(LP().opened, 0);
  Close(failing);
}

// With a delete slower than two seconds its progress shows the counts: files to
// delete as the check lets them go (sparse: below 10 and each tenth), then all;
// files left as they go; folders deleted, then all.
TEST_F(LiveDeleteTest, TheProgressCountsOneToNineThenEachTenth) {
  RecordDeleteProgress();
  std::vector<std::string> layout = {"f/", "g/"};
  for (int i = 0; i < 25; ++i) layout.push_back("f/" + std::to_string(i));
  for (int i = 0; i < 21; ++i) layout.push_back("g/" + std::to_string(100 + i) + "/");
  Files(layout);
  Scan();
  gStep = 3000;  // every read of the clock is three seconds on
  EXPECT_EQ(Delete(0x40, 0, 0, 1), 0);
  gStep = 0;
  EXPECT_EQ(OnDisk(), Paths({}));
  std::vector<std::string> expected;
  for (int n : {2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 25}) expected.push_back(std::to_string(n) + " files to delete");
  for (int n : {20, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}) expected.push_back(std::to_string(n) + " files left to delete");
  for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 23}) expected.push_back(std::to_string(n) + " folders deleted");
  EXPECT_EQ(Shown(), expected);
}

// The restore keeps the system folder and what it holds, and what the profile folders
// hold: 'TPfS' marks what lies below them, the caller the system folder itself.
TEST_F(LiveDeleteTest, WhatTheSystemFolderPaintKeepsStays) {
  Files({"Windows/", "Windows/sys.ini", "Windows/empty/", "home/", "home/ann/", "home/ann/doc", "other/", "other/x"});
  Scan();
  tree->send("Tsfg"_fc, Node("Windows"), kMarkSystem, 0);
  tree->send("Tall"_fc, 0, 0x40);
  ASSERT_EQ(tree->send("TPfS"_fc, 0, 0, 0x40, 0), 0);
  tree->send("TCpy"_fc, kMarkSystem, kMarkSystem, 0x40, 0, -1);
  EXPECT_EQ(Delete(0x40, 0, 0, 1), 0);
  const auto kept = Paths({u"Windows/", u"Windows/sys.ini", u"Windows/empty/", u"home/", u"home/ann/", u"home/ann/doc"});
  EXPECT_EQ(OnDisk(), kept);
  EXPECT_EQ(NodeSet(tree), kept);
}

// 'TDcr' makes the folder and answers its node, a taken name made numbered; names
// that make no folder in the parent are refused, nothing made.
TEST_F(LiveDeleteTest, FolderCreation) {
  Files({"sub/"});
  Scan();
  const TString name(u"new");
  int32_t made = -7;
  EXPECT_EQ(tree->send("TDcr"_fc, 0, &name, &made), 0);
  EXPECT_EQ(made, Find(tree, u"new"));
  EXPECT_LT(made, 0);
  EXPECT_EQ(tree->send("TDcr"_fc, 0, &name, &made), 0);
  EXPECT_EQ(made, Find(tree, u"new-1"));
  EXPECT_EQ(tree->send("TDcr"_fc, Node("sub"), &name, &made), 0);
  EXPECT_EQ(made, Find(tree, u"sub/new"));
  const auto before = Paths({u"new/", u"new-1/", u"sub/", u"sub/new/"});
  EXPECT_EQ(OnDisk(), before);
  EXPECT_EQ(NodeSet(tree), before);
  for (const char16_t* bad : {u"", u".", u"..", u"a\\b", u"a/b", u"c:d"}) {
    const TString n(bad);
    made = -7;
    EXPECT_EQ(tree->send("TDcr"_fc, 0, &n, &made), kErrBadName) << n.ToUtf8();
    EXPECT_EQ(made, 0);
  }
  EXPECT_EQ(OnDisk(), before);
  EXPECT_EQ(LP().opened, 0);
}

// 'Tpfn' leaves a name the volume can hold as it is without looking at the tree;
// another is made legal and numbered, skipping reserved names and reserving the one
// it takes.
TEST_F(LiveDeleteTest, NamePreflight) {
  Scan();
  TPCString legal(u"a?b");
  LP().volume->send("VFBN"_fc, &legal, 0);
  const std::u16string base = Text(legal).Str();
  ASSERT_NE(base, u"a?b");
  // Only the tree is looked at: the names are its nodes.
  std::map<std::u16string, int32_t> at;
  for (const std::u16string& n : {std::u16string(u"plain.txt"), base + u"_1.txt", base + u"_2.txt"}) {
    const TString t(n);
    at[n] = int32_t(tree->send("tadf"_fc, tree->send("Troo"_fc), &t, -1));
    ASSERT_NE(at[n], 0);
  }
  tree->send("Tsfg"_fc, at[base + u"_1.txt"], kMarkReserved, 0);
  const auto reserved = [&](const std::u16string& n) {
    return (uint32_t(tree->send("Tgfg"_fc, at[n])) & kMarkReserved) != 0;
  };

  TString name(u"plain.txt");
  EXPECT_EQ(tree->send("Tpfn"_fc, 0, &name), 0);
  EXPECT_EQ(name.Str(), u"plain.txt");
  EXPECT_FALSE(reserved(u"plain.txt"));  // not looked at

  // _1 is reserved; _2 a node without the mark, which it then gets; then _3 is free.
  for (const char16_t* taken : {u"_2.txt", u"_3.txt"}) {
    name = TString(u"a?b.txt");
    EXPECT_EQ(tree->send("Tpfn"_fc, 0, &name), 0);
    EXPECT_EQ(name.Str(), base + taken);
  }
  EXPECT_TRUE(reserved(base + u"_2.txt"));
  EXPECT_EQ(LP().opened, 0);
}

// Without a volume the three answer -1102 and change nothing.
// A folder's information read before a delete and set again after it: the folder
// has its times back. The volume's root has none of its own to read (1); a file's
// node is no folder.
TEST_F(LiveDeleteTest, AFoldersInformationSetAgainAfterADeleteGivesItsTimesBack) {
  Files({"f/", "f/gone", "f/kept"});
  Scan();
  constexpr uint64_t kWritten = 132000000000000000;  // a file time in 2019
  hostio::VPcFsNodeInfo info;
  ASSERT_EQ(tree->send("TFgi"_fc, Node("f"), &info), 0);
  info.m_modified = kWritten;
  ASSERT_EQ(tree->send("TFsi"_fc, Node("f"), &info), 0);
  hostio::VPcFsNodeInfo before;
  ASSERT_EQ(tree->send("TFgi"_fc, Node("f"), &before), 0);
  EXPECT_EQ(before.m_modified, kWritten);
  EXPECT_EQ(before.m_attributes & kAttrDirectory, kAttrDirectory);

  Mark({"f/gone"}, 0x40);
  ASSERT_EQ(Delete(0x40, 0x40, 0, 1), 0);
  hostio::VPcFsNodeInfo after;
  ASSERT_EQ(tree->send("TFgi"_fc, Node("f"), &after), 0);
  EXPECT_NE(after.m_modified, kWritten);  // the delete changed it
  ASSERT_EQ(tree->send("TFsi"_fc, Node("f"), &before), 0);
  ASSERT_EQ(tree->send("TFgi"_fc, Node("f"), &after), 0);
  EXPECT_EQ(after.m_modified, kWritten);
  EXPECT_EQ(after.m_attributes, before.m_attributes);
  EXPECT_EQ(OnDisk(), Paths({u"f/", u"f/kept"}));

  EXPECT_EQ(tree->send("TFgi"_fc, 0, &after), 1);
  EXPECT_EQ(tree->send("TFgi"_fc, Node("f/kept"), &after), kErrBadArgument);
  EXPECT_EQ(tree->send("TFsi"_fc, Node("f/kept"), &before), kErrBadArgument);
}

TEST_F(LiveDeleteTest, WithoutAVolume) {
  Files({"x"});
  Scan();
  ASSERT_EQ(tree->send("Tsrn"_fc, nullptr, 0), 0);
  const TString name(u"n");
  int32_t made = -7;
  TString pre(u"a?b");
  EXPECT_EQ(Delete(0x40, 0, 0, 1), kErrNoVolume);
  EXPECT_EQ(tree->send("TDcr"_fc, 0, &name, &made), kErrNoVolume);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(tree->send("Tpfn"_fc, 0, &pre), kErrNoVolume);
  hostio::VPcFsNodeInfo info;
  EXPECT_EQ(tree->send("TFgi"_fc, 0, &info), kErrNoVolume);
  EXPECT_EQ(tree->send("TFsi"_fc, 0, &info), kErrNoVolume);
  EXPECT_EQ(OnDisk(), Paths({u"x"}));
}

}  // namespace
