// The Mac live tree over a stand-in volume: rescans and what they store, the
// scanning thread, the problem report, and the folder operations.
#include <chrono>

#include "hfsdisk/tests/maclive_fixture.h"
#include "spine/progress.h"
#include "windows/windows.h"

namespace {

using namespace mltr;

// ---- Rescans ----

TEST_F(MacLiveTest, ARescanStoresEveryFileWithItsForksFinderInformationDatesAndIds) {
  const uint64_t docs = AddDir(2, u"Docs");
  FileSpec a;
  a.data = 1234;
  a.rsrc = 567;
  a.type = "APPL"_fc;
  a.creator = "ABCD"_fc;
  a.finder = 0x4000 | 0x0E;  // invisible, label 7
  a.attributes = 0x01;       // locked
  const uint64_t aId = AddMacFile(docs, u"Editor", a);
  // Lies directly in the root and uses the default sizes, type and dates.
  AddMacFile(2, u"Read Me");
  tree = MakeTree();
  ASSERT_EQ(Scan(0), 0);
  EXPECT_EQ(NodeSet(tree), (std::set<std::u16string>{u"Docs/", u"Docs/Editor", u"Read Me"}));
  TreeNodes& t = *TreeNodeSpace(tree);
  const int32_t f = Find(tree, u"Docs/Editor");
  ASSERT_GT(f, 0);
  EXPECT_EQ(t.Identity(f), aId);
  // The data fork alone; the resource fork is checked separately on the next line.
  EXPECT_EQ(t.FileSize(f), 1234u);
  EXPECT_EQ(MacRsrcSize(t, f), 567u);
  EXPECT_EQ(MacWord(t, f, hfstree::kType), "APPL"_fc);
  EXPECT_EQ(MacWord(t, f, hfstree::kCreator), "ABCD"_fc);
  EXPECT_EQ(MacWord(t, f, hfstree::kFileCreated), a.created);
  EXPECT_EQ(MacWord(t, f, hfstree::kFileModified), a.modified);
  EXPECT_EQ(MacWord(t, f, hfstree::kFileBackup), a.backup);
  // 0x4000 and 0x0E together, read as a little-endian word from the node's data.
  EXPECT_EQ(GetLE16(MacDataOf(t, f) + hfstree::kFileFinderFlags), 0x400E);
  EXPECT_EQ(t.Flags(f) & (kFlagLocked | kFlagInvisible), kFlagLocked | kFlagInvisible);
  // The node's general date comes from the backup date, not from the modification date.
  EXPECT_EQ(t.Wide(f, treefmt::kDate), mltrTreeDate(a.backup).value);
  EXPECT_EQ(t.Identity(Find(tree, u"Docs")), docs);
  // The root node carries the catalog id of the volume's top folder.
  EXPECT_EQ(t.Identity(t.Root()), 2u);
  EXPECT_EQ(t.TopWord(treefmt::kTopKind), "RDsk"_fc);
  // The scan has closed the volume again.
  EXPECT_EQ(FV().opened, 0);
}

TEST_F(MacLiveTest, AFrozenDateSkipsAnUnforcedRescanAndTheForceFlagRunsIt) {
  AddMacFile(2, u"one");
  tree = MakeTree();
  ASSERT_EQ(Scan(0), 0);
  // Counts the scans that reached the volume, which tells a skipped rescan from one that ran and
  // found nothing new.
  EXPECT_EQ(FV().vscn, 1);
  AddMacFile(2, u"two");  // the date stays frozen
  // A skipped rescan also answers 0, and the tree keeps what it had: "two" stays unseen until the
  // forced scan.
  EXPECT_EQ(Scan(0), 0);
  EXPECT_EQ(FV().vscn, 1);
  EXPECT_EQ(NodeSet(tree), (std::set<std::u16string>{u"one"}));
  EXPECT_EQ(Scan(kScanForce), 0);
  EXPECT_EQ(FV().vscn, 2);
  EXPECT_EQ(NodeSet(tree), (std::set<std::u16string>{u"one", u"two"}));
}

TEST_F(MacLiveTest, FilesDeletedOnTheVolumeVanishAtTheNextRescanAndKnownOnesKeepTheirNodes) {
  const uint64_t d = AddDir(2, u"d");
  // Thirty different names: i from 0 to 25 gives "fa" to "fz", and 26 to 29 give "fa2" to "fd2".
  for (int i = 0; i < 30; ++i) AddMacFile(d, u"f" + std::u16string(1, char16_t(u'a' + i % 26)) + (i >= 26 ? u"2" : u""));
  tree = MakeTree();
  ASSERT_EQ(Scan(0), 0);
  // Taken before the change, to compare node numbers and not just names afterwards.
  const int32_t kept = Find(tree, u"d/fc");
  RemoveMacFile(d, u"fb");
  RemoveMacFile(d, u"fz");
  Touch();
  ASSERT_EQ(Scan(0), 0);
  const std::set<std::u16string> nodes = NodeSet(tree);
  // The folder d and 28 of its 30 files.
  EXPECT_EQ(nodes.size(), 29u);
  EXPECT_EQ(nodes.count(u"d/fb"), 0u);
  EXPECT_EQ(nodes.count(u"d/fz"), 0u);
  // A file that is still there keeps its node number, so a reference to it outlives the rescan.
  EXPECT_EQ(Find(tree, u"d/fc"), kept);
}

// Catalog ids are small numbers: a folder's must not be taken by a new file.
TEST_F(MacLiveTest, FoldersOfSmallIdsKeepTheirNodesWhileFilesAreAdded) {
  for (int i = 0; i < 40; ++i) AddMacFile(2, u"top" + std::u16string(1, char16_t(u'A' + i)));
  // Ids 40 to 56 are given by hand, which makes 17 folders named "da" to "dq". The files get ids
  // from 1000 up.
  for (uint64_t id = 40; id < 57; ++id) {
    const uint64_t d = AddDir(2, u"d" + std::u16string(1, char16_t(u'a' + id - 40)), id);
    for (int i = 0; i < 5; ++i) AddMacFile(d, u"f" + std::u16string(1, char16_t(u'0' + i)));
  }
  tree = MakeTree();
  ASSERT_EQ(Scan(0), 0);
  std::vector<int32_t> before;
  TreeNodeSpace(tree)->Walk(0, [&](int32_t r) { before.push_back(r); });
  // Forced, because the date has not moved and a plain rescan would be skipped.
  ASSERT_EQ(Scan(kScanForce), 0);
  std::vector<int32_t> after;
  TreeNodeSpace(tree)->Walk(0, [&](int32_t r) { after.push_back(r); });
  // Compares the order as well as the numbers, so a node that was moved or reused fails too.
  EXPECT_EQ(after, before);
  // The root, 17 folders with 5 files each (17 times 6 is 102) and 40 files at the top: 143 nodes.
  EXPECT_EQ(before.size(), 1u + 17 * 6 + 40);
}

TEST_F(MacLiveTest, TwentyThousandFilesRescanWithTheirSizes) {
  for (int dir = 0; dir < 20; ++dir) {
    const uint64_t d = AddDir(2, u"dir" + std::u16string(1, char16_t(u'A' + dir)));
    for (int i = 0; i < 1000; ++i) {
      FileSpec s;
      // The size repeats the number in the file's name, so each node can be checked later from its
      // name alone.
      s.data = uint64_t(i);
      s.rsrc = uint64_t(dir);
      std::u16string name = u"file";
      for (char c : std::to_string(i)) name += char16_t(c);
      AddMacFile(d, name, s);
    }
  }
  tree = MakeTree();
  ASSERT_EQ(Scan(0), 0);
  // The second scan meets a tree that already holds all the files, so matching them up is tested
  // at this size as well.
  Touch();
  ASSERT_EQ(Scan(0), 0);
  TreeNodes& t = *TreeNodeSpace(tree);
  size_t files = 0;
  // Gathered into one flag, so a fault gives one failure and not up to twenty thousand.
  bool sizes = true;
  t.Walk(0, [&](int32_t n) {
    if (n <= 0) return;
    ++files;
    const std::u16string name = t.Name(n);
    // The digits follow the four letters of "file": "file123" must have the size 123.
    sizes = sizes && t.FileSize(n) == uint64_t(std::stoi(std::string(name.begin() + 4, name.end())));
  });
  EXPECT_EQ(files, 20000u);
  EXPECT_TRUE(sizes);
}

// ---- The scanning thread ----

struct Notice {
  // Written on the scanning thread and read by the test, hence atomic. The name in thread is a
  // plain string and relies on count being raised after it.
  std::atomic<int> count{0};
  std::atomic<intptr_t> a{0}, b{0}, result{0}, problems{0};
  std::string thread;
};
Notice& N() {
  static Notice* n = new Notice();
  return *n;
}
// Receives the end of a threaded scan. a and b are the two values the caller gave to 'TTsn',
// handed back unchanged.
intptr_t noticeDone(ModuleData*, intptr_t a, intptr_t b, ModuleData*, intptr_t result, intptr_t problems) {
  N().a = a;
  N().b = b;
  N().result = result;
  N().problems = problems;
  N().thread = Thread() ? Thread()->GetName().ToUtf8() : "";
  // Raised last: a test that sees the new count can read the other members, because they were
  // written before it.
  ++N().count;
  return 0;
}
ClassData* NoticeClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "TsnD"_fc, Hnd<noticeDone>);
    return c;
  }();
  return cls;
}

class MacLiveThreadTest : public MacLiveTest {
 protected:
  ModuleData* notify = nullptr;
  void SetUp() override {
    MacLiveTest::SetUp();
    // Only these two are cleared. The other members keep old values, so read them after the count
    // has gone up.
    N().count = 0;
    N().thread.clear();
    notify = FromWord<ModuleData*>(NoticeClass()->send("NwMU"_fc));
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> l(FV().mu);
      // Lets go of a scan still held at the gate, for instance after a failed assertion. Otherwise
      // its thread would wait on while the tree is being disposed of.
      FV().open = true;
      FV().cv.notify_all();
    }
    notify->send("Dspo"_fc);
    MacLiveTest::TearDown();
  }
};

TEST_F(MacLiveThreadTest, TheRescanRunsOnTheScanningThreadAndEndsWithTsnD) {
  AddMacFile(AddDir(2, u"a"), u"f");
  tree = MakeTree();
  EXPECT_EQ(tree->send("TTsn"_fc, kScanNoProgress, nullptr, notify, 11, 22), 0);
  // 'TTsn' returned without waiting for the scan, so the test goes on serving until the notice
  // arrives; the limit keeps a lost notice from hanging the run.
  ASSERT_TRUE(ServeUntil([] { return N().count.load() == 1; }, 60000));
  EXPECT_EQ(N().a, 11);
  EXPECT_EQ(N().b, 22);
  EXPECT_EQ(N().result, 0);
  EXPECT_EQ(N().thread, "Scanning thread");
  // The volume's own handler ran on the same thread, not just the closing notice.
  EXPECT_EQ(FV().scanThread, "Scanning thread");
  EXPECT_EQ(NodeSet(tree), (std::set<std::u16string>{u"a/", u"a/f"}));
  Touch();
  // No object to notify is passed this time, so the call has to work with null.
  EXPECT_EQ(tree->send("TTsn"_fc, kScanNoProgress | kScanWait, nullptr, nullptr, 0, 0), 0);
}

TEST_F(MacLiveThreadTest, AStopWithDisposeEndsAtTheNextCallbackAndDisposesWithoutTsnD) {
  const uint64_t d = AddDir(2, u"a");
  for (int i = 0; i < 40; ++i) AddMacFile(d, u"f" + std::u16string(1, char16_t(u'A' + i)));
  // Set before the thread starts. The root takes callbacks 1 to 3 (empty, folder "a", done), then
  // "a" takes 4 (empty) and its files follow from 5, so the tenth is the sixth file.
  FV().gateAt = 10;
  tree = MakeTree();
  ModuleData* scanned = tree;
  EXPECT_EQ(tree->send("TTsn"_fc, kScanNoProgress, nullptr, notify, 1, 2), 0);
  {
    std::unique_lock<std::mutex> l(FV().mu);
    // Waits until the scan really stands at the gate; a stop sent earlier could reach it at some
    // other callback.
    ASSERT_TRUE(FV().cv.wait_for(l, std::chrono::seconds(60), [] { return FV().reached; }));
  }
  // The argument 1 asks the tree to dispose of itself once its thread has ended.
  EXPECT_EQ(scanned->send("TTss"_fc, 1), 1);
  EXPECT_EQ(ModCntPool(ToWord(provider)), 1);  // still there while the thread runs
  {
    std::lock_guard<std::mutex> l(FV().mu);
    FV().open = true;
    FV().cv.notify_all();
  }
  // The provider's count falling to 0 is the sign that the tree is gone; the tree itself can no
  // longer be asked.
  ASSERT_TRUE(ServeUntil([this] { return ModCntPool(ToWord(provider)) == 0; }, 60000));
  EXPECT_EQ(FV().callbacks, 10);  // the gated callback answered -1201 and nothing followed
  EXPECT_EQ(N().count.load(), 0);
  // The tree has disposed of itself, so TearDown must not send it 'Dspo' again.
  tree = nullptr;
}

// ---- Problems ----

TEST_F(MacLiveTest, AFolderOneHundredDeepIsReportedAndNotListed) {
  uint64_t at = 2;
  // A chain of 101 nested folders below the root, the file being in the last one.
  for (int i = 1; i <= 101; ++i) at = AddDir(at, u"d");
  AddMacFile(at, u"deepest");
  tree = MakeTree();
  int32_t problems = -1;
  ASSERT_EQ(Scan(0, &problems), 0);
  EXPECT_EQ(problems, 1);
  EXPECT_EQ(Count("Problems while scanning Mac HD"), 1u);
  EXPECT_EQ(Count("lies too deep"), 1u);
  // One line for the folder at the limit; neither the folder inside it nor the file gets a line.
  EXPECT_EQ(Count("The folder "), 1u);
  // depth 100 is stored, what it holds is not
  const std::set<std::u16string> nodes = NodeSet(tree);
  // The folders at depth 1 to 100. The 101st and its file are missing, and NodeSet leaves out the
  // root.
  EXPECT_EQ(nodes.size(), 100u);
}

TEST_F(MacLiveTest, ARepeatedFolderIdEndsTheScanWithLoop) {
  const uint64_t a = AddDir(2, u"a");
  const uint64_t b = AddDir(2, u"b");
  const uint64_t twice = AddDir(a, u"x");
  // Lists x under b as well, while its own entry still names a as its parent.
  FV().folders[b].subs.push_back(twice);
  tree = MakeTree();
  EXPECT_EQ(Scan(0), kErrLoop);
  EXPECT_EQ(Count("met twice"), 1u);
  // The report is written even though the scan ended with an error.
  EXPECT_EQ(Count("Problems while scanning"), 1u);
}

TEST_F(MacLiveTest, NameProblemsAreReportedByAFullRescanAndDroppedByAOneFolderScan) {
  const uint64_t d = AddDir(2, u"d");
  AddMacFile(d, u"");
  AddMacFile(d, u"a:b");
  // 34 characters, the number the report has to give.
  AddMacFile(d, u"0123456789012345678901234567890123");
  tree = MakeTree();
  int32_t problems = -1;
  ASSERT_EQ(Scan(0, &problems), 0);
  EXPECT_EQ(problems, 0);  // name problems are not counted
  EXPECT_EQ(Count("a name of 0 characters"), 1u);
  EXPECT_EQ(Count("a name of 34 characters"), 1u);
  EXPECT_EQ(Count("a colon in its name (1 characters after it)"), 1u);
  // The name with the colon and the long one each get a line for the file itself.
  EXPECT_EQ(Count("The file "), 2u);
  EXPECT_EQ(Count("The folder "), 1u);  // the nameless file is reported on its folder
  RL().lines.clear();
  // With the date moved the folder is really read again, so the silence is not that of a skipped
  // scan.
  Touch();
  EXPECT_EQ(tree->send("Tdsc"_fc, Find(tree, u"d")), 0);
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(MacLiveTest, ANamelessFolderIsReportedOnItsParentAndTheScanGoesOn) {
  AddMacFile(AddDir(2, u""), u"inside");
  AddMacFile(2, u"after");
  tree = MakeTree();
  ASSERT_EQ(Scan(0), 0);
  // The folder without a name is left out together with the file inside it.
  EXPECT_EQ(NodeSet(tree), (std::set<std::u16string>{u"after"}));
  // Its parent is the root, which the report calls by this phrase and not by a name.
  EXPECT_EQ(Count("The volume's top folder"), 1u);
  EXPECT_EQ(Count("a name of 0 characters"), 1u);
}

TEST_F(MacLiveTest, ARootNotNamedAsTheVolumeIsReported) {
  // Changes the name in the volume information alone; the root folder is still called "Mac HD".
  PutMacName(FV().info.b132, 28, "Other Name");
  tree = MakeTree();
  int32_t problems = -1;
  ASSERT_EQ(Scan(0, &problems), 0);
  EXPECT_EQ(problems, 1);
  EXPECT_EQ(Count("The top folder is named Mac HD, the volume Other Name."), 1u);
}

TEST_F(MacLiveTest, TheSystemFolderAsRootIsReportedAtTheNextFullRescan) {
  // The root's own id, which makes the root the system folder.
  FV().info.tail[0] = 2;
  tree = MakeTree();
  ASSERT_EQ(Scan(0), 0);
  // The first scan stores the finding without a line; the next full rescan reports what it finds
  // stored.
  EXPECT_EQ(Count("system folder"), 0u);
  Touch();
  ASSERT_EQ(Scan(0), 0);
  EXPECT_EQ(Count("The system folder is the top folder."), 1u);
  EXPECT_EQ(Count("The volume's top folder "), 1u);
  // With the wrapper file the entry says so, and its root line follows at the next rescan.
  FileSpec w;
  w.type = "FNDR"_fc;
  w.creator = "MACS"_fc;
  // The entry is worded differently when the root holds a file with this name, type and creator.
  AddMacFile(2, u"Where_have_all_my_files_gone?", w);
  RL().lines.clear();
  Touch();
  ASSERT_EQ(Scan(0), 0);  // reports the RtBd of the scan before
  // Drops the line about the earlier scan, so the counts below belong to the last rescan alone.
  RL().lines.clear();
  Touch();
  ASSERT_EQ(Scan(0), 0);
  EXPECT_EQ(Count("holding the HFS Plus wrapper file"), 1u);
  EXPECT_EQ(Count("(the wrapper of an HFS Plus volume)"), 1u);
  // A one-folder scan drops the entry without a line.
  RL().lines.clear();
  // The date moves again, so the one-folder scan does its work and still must not log.
  Touch();
  EXPECT_EQ(tree->send("Tdsc"_fc, 0), 0);
  EXPECT_TRUE(LogLines().empty());
}

// ---- Folder operations ----

TEST_F(MacLiveTest, ASecondDirscanOfAnUnchangedVolumeAsksNothing) {
  const uint64_t d = AddDir(2, u"d");
  AddMacFile(d, u"f");
  tree = MakeTree();
  ASSERT_EQ(tree->send("Tdsc"_fc, 0), 0);
  // Node 0 stands for the top folder, and one level is read: d is there, its file is not.
  EXPECT_EQ(NodeSet(tree), (std::set<std::u16string>{u"d/"}));
  const int32_t node = Find(tree, u"d");
  ASSERT_EQ(tree->send("Tdsc"_fc, node), 0);
  EXPECT_EQ(NodeSet(tree), (std::set<std::u16string>{u"d/", u"d/f"}));
  // The volume information is not compared. The two counters tell whether a folder was looked up
  // or listed again.
  const int vdgi = FV().vdgi, vscn = FV().vscn;
  ASSERT_EQ(tree->send("Tdsc"_fc, node), 0);
  EXPECT_EQ(FV().vdgi, vdgi);
  EXPECT_EQ(FV().vscn, vscn);
  EXPECT_EQ(FV().opened, 0);
}

TEST_F(MacLiveTest, ASeekFiveLevelsDownScansEachAncestorOnceTopFirst) {
  // Collects the ids from the root down: 2, then L1 to L5, six in all.
  std::vector<uint64_t> chain{2};
  for (int i = 0; i < 5; ++i) chain.push_back(AddDir(chain.back(), u"L" + std::u16string(1, char16_t(u'1' + i))));
  // A folder off the path; its id must not turn up among the listed ones.
  AddDir(2, u"side");
  tree = MakeTree();
  // Takes a catalog id, not a node, and answers the folder's node, which is negative.
  const auto node = int32_t(tree->send("Tskd"_fc, uint32_t(chain.back())));
  ASSERT_LT(node, 0);
  EXPECT_EQ(TreeNodeSpace(tree)->Identity(node), chain.back());
  // The start folder, then each folder above the sought one, once each.
  EXPECT_EQ(FV().listed, std::vector<uint64_t>(chain.begin(), chain.end() - 1));
  EXPECT_EQ(Find(tree, u"L1/L2/L3/L4/L5"), node);
}

TEST_F(MacLiveTest, DirCreateReturnsTheNewFoldersNode) {
  const uint64_t d = AddDir(2, u"d");
  tree = MakeTree();
  ASSERT_EQ(tree->send("Tdsc"_fc, 0), 0);
  const int32_t parent = Find(tree, u"d");
  ASSERT_EQ(tree->send("Tdsc"_fc, parent), 0);
  const TString name(u"New Folder");
  // Starts as a value no folder can have, so the check below 0 shows that the call has set it.
  int32_t made = 1;
  ASSERT_EQ(tree->send("TDcr"_fc, parent, &name, &made), 0);
  ASSERT_LT(made, 0);
  EXPECT_EQ(made, Find(tree, u"d/New Folder"));
  EXPECT_EQ(FV().folders[d].subs.size(), 1u);
  // The node carries the id that the volume gave to the new folder.
  EXPECT_EQ(TreeNodeSpace(tree)->Identity(made), FV().folders[d].subs[0]);
}

TEST_F(MacLiveTest, PreflightLeavesALegalNameAndNumbersAChangedOneUntilFreeOrUnreserved) {
  const uint64_t d = AddDir(2, u"d");
  // Both numbered names exist from the start, so which one is taken depends on the reserved flag
  // and not on the name being absent.
  AddMacFile(d, u"x~_1");
  AddMacFile(d, u"x~_2");
  tree = MakeTree();
  ASSERT_EQ(Scan(0), 0);
  const int32_t folder = Find(tree, u"d");
  TString name(u"x");
  ASSERT_EQ(tree->send("Tpfn"_fc, folder, &name), 0);
  // The volume left the name as it was, so no number is added.
  EXPECT_EQ(name.Str(), u"x");
  EXPECT_EQ(FV().vfbn, 1);
  FV().renames = true;
  // "x~_1" is there and not reserved: it is taken and reserved.
  ASSERT_EQ(tree->send("Tpfn"_fc, folder, &name), 0);
  EXPECT_EQ(name.Str(), u"x~_1");
  EXPECT_NE(TreeNodeSpace(tree)->Flags(Find(tree, u"d/x~_1")) & kFlagReserved, 0u);
  // Next time "_1" is reserved, so "_2", then "_3" which is free.
  name = TString(u"x");
  ASSERT_EQ(tree->send("Tpfn"_fc, folder, &name), 0);
  EXPECT_EQ(name.Str(), u"x~_2");
  name = TString(u"x");
  ASSERT_EQ(tree->send("Tpfn"_fc, folder, &name), 0);
  // There is no node of this name; both earlier ones exist and are reserved by now.
  EXPECT_EQ(name.Str(), u"x~_3");
}

TEST_F(MacLiveTest, AnUnboundTreeAnswersNoVolume) {
  // Built by hand, since MakeTree would bind the tree to the provider.
  ClassData* cls = SpineLookup(kSig);
  tree = FromWord<ModuleData*>(cls->send("NwMU"_fc));
  tree->send("Setu"_fc);
  TTreeDate date;
  // Binding to no provider is accepted; the calls that need a volume are what fails.
  ASSERT_EQ(tree->send("Tnew"_fc, nullptr, 0), 0);
  EXPECT_EQ(tree->send("Tscn"_fc, 0, nullptr), kErrNoVolume);
  EXPECT_EQ(tree->send("Tdsc"_fc, 0), kErrNoVolume);
  EXPECT_EQ(tree->send("Tskd"_fc, 5), kErrNoVolume);
}

}  // namespace

namespace {

using namespace mltr;

// The flag the delete tests put on nodes and pass to 'Tdlf' to pick them.
constexpr uint32_t kMark = 0x400;

// Works on a small scanned volume: folder a with the file fa and the folder b, which holds fb;
// folder c with a locked file; and the file top in the root. Tests mark nodes by path and then run
// 'Tdlf'.
class MacLiveDeleteTest : public MacLiveTest {
 protected:
  uint64_t a = 0, b = 0, c = 0;
  void SetUp() override {
    MacLiveTest::SetUp();
    a = AddDir(2, u"a");
    b = AddDir(a, u"b");
    c = AddDir(2, u"c");
    AddMacFile(a, u"fa");
    AddMacFile(b, u"fb");
    FileSpec locked;
    locked.attributes = 0x01;
    AddMacFile(c, u"locked", locked);
    AddMacFile(2, u"top");
    tree = MakeTree();
    ASSERT_EQ(Scan(0), 0);
  }
  // Marks the nodes of the paths with kMark.
  void MarkPaths(ModuleData* t, std::initializer_list<std::u16string> paths) {
    for (const std::u16string& p : paths) {
      const int32_t n = Find(t, p);
      // A failed assertion leaves this helper, not the test that called it; the paths after it
      // then stay unmarked.
      ASSERT_NE(n, 0) << std::string(p.begin(), p.end());
      t->send("Tsfg"_fc, n, kMark, 0);
    }
  }
};

// Files go first, then the folders they left empty, deepest first in later
// rounds; the root is never deleted, nor a folder that still holds something.
TEST_F(MacLiveDeleteTest, FilesThenEmptiedFoldersInRoundsNeverTheRoot) {
  // The locked file is deliberately not among the marked ones, so c is marked but not empty when
  // its turn comes.
  MarkPaths(tree, {u"a", u"a/b", u"a/fa", u"a/b/fb", u"c", u"top"});
  // Marked on its own, because Find gives nodes below the root.
  tree->send("Tsfg"_fc, TreeNodeSpace(tree)->Root(), kMark, 0);
  ASSERT_EQ(tree->send("Tdlf"_fc, tree, kMark, kMark, -1, 0), 0);
  // The files fa, fb and top.
  EXPECT_EQ(FD().deletes, 3);
  EXPECT_EQ(FD().folderDeletes, 2);  // b, then a in a later round; c keeps its locked file
  EXPECT_EQ(FV().folders.count(a), 0u);
  EXPECT_EQ(FV().folders.count(b), 0u);
  EXPECT_EQ(FV().folders.count(c), 1u);
  EXPECT_EQ(FV().folders.count(2), 1u);
  EXPECT_EQ(NodeSet(tree), (std::set<std::u16string>{u"c/", u"c/locked"}));
  EXPECT_EQ(FV().opened, 0);
}

// Unattended, a locked file is kept (mark 0x100); with force it is deleted.
TEST_F(MacLiveDeleteTest, ALockedFileIsKeptUnattendedAndDeletedWithForce) {
  MarkPaths(tree, {u"c/locked"});
  ASSERT_EQ(tree->send("Tdlf"_fc, tree, kMark, kMark, -1, 0), 0);
  EXPECT_EQ(FD().deletes, 0);
  const int32_t kept = Find(tree, u"c/locked");
  ASSERT_GT(kept, 0);
  EXPECT_NE(TreeNodeSpace(tree)->Flags(kept) & 0x100, 0u);
  // The last argument is the force flag. The mark from the first pass is still on the node, so it
  // needs no marking again.
  ASSERT_EQ(tree->send("Tdlf"_fc, tree, kMark, kMark, -1, 1), 0);
  EXPECT_EQ(FD().deletes, 1);
  EXPECT_EQ(Find(tree, u"c/locked"), 0);
}

// A folder that got a file on the client after the scan stays; the pass goes on.
TEST_F(MacLiveDeleteTest, AFolderThatGotAFileStaysAndThePassGoesOn) {
  MarkPaths(tree, {u"a", u"a/b", u"a/fa", u"a/b/fb"});
  // Put straight into the catalog, so the tree does not know of it and finds b still in use only
  // when it asks for the deletion.
  AddMacFile(b, u"late");
  ASSERT_EQ(tree->send("Tdlf"_fc, tree, kMark, kMark, -1, 0), 0);
  EXPECT_EQ(FD().deletes, 2);
  // b is refused as not empty, and a still holds b, so neither goes.
  EXPECT_EQ(FD().folderDeletes, 0);
  EXPECT_EQ(FV().folders.count(b), 1u);
  EXPECT_NE(Find(tree, u"a/b"), 0);
}

// ---- The delete pass's progress: every text it shows, on a clock the test moves ----
std::atomic<uint64_t> gNow{1000000};
std::atomic<uint64_t> gStep{0};
// Each read moves the clock by gStep and returns the new time. With a step of 0 time stands still.
uint64_t TestClock() { return gNow += gStep; }
std::vector<std::string>& Shown() {
  static std::vector<std::string> s;
  return s;
}
ClassData* gRecordingProgress = nullptr;
// Notes the text and then hands it on to the generic progress class, so the display works as
// usual. A null text is passed on but not noted.
intptr_t recordText(ModuleData*, const TString* text) {
  if (text) Shown().push_back(text->ToUtf8());
  return gRecordingProgress->pass("PgCx"_fc, text);
}
// Claims the delete progress for the recording class and leaves found alone for any other kind, so
// other progress displays are not affected.
void claimDelete(ClassData* self, int32_t kind, ClassData** found) {
  if (kind == int32_t("Pdel"_fc) && found) *found = self;
}

// Stem and decimal number: u"file" and 12 give u"file12".
std::u16string Numbered(const std::u16string& stem, int n) {
  const std::string digits = std::to_string(n);
  return stem + std::u16string(digits.begin(), digits.end());
}

class MacLiveDeleteProgressTest : public MacLiveTest {
 protected:
  void SetUp() override {
    MacLiveTest::SetUp();
    gStep = 0;
    WinSetClock(TestClock);
    Shown().clear();
    // The class is made once and kept for later tests; the tests differ in whether it is
    // registered, not in whether it exists.
    if (!gRecordingProgress) {
      gRecordingProgress = Subclass(gProgGenericClass);
      ModDefine(gRecordingProgress, "PgCx"_fc, Hnd<recordText>);
      ModDefineClass(gRecordingProgress, "PgFi"_fc, Hnd<claimDelete>);
    }
    gRecordingProgress->send("poAd"_fc, "PCla"_fc);
  }
  void TearDown() override {
    // Registration and clock are shared by the whole process, so both are undone for the tests
    // that follow.
    gRecordingProgress->send("poRm"_fc, "PCla"_fc);
    WinSetClock(nullptr);
    MacLiveTest::TearDown();
  }
};

// With a pass slower than two seconds its progress shows the counts: files to
// delete as the check lets them go (below 10 and each tenth), then all; files
// left as they go; folders deleted, then all.
TEST_F(MacLiveDeleteProgressTest, TheCountsGoOneToNineThenEachTenth) {
  const uint64_t f = AddDir(2, u"f"), g = AddDir(2, u"g");
  for (int i = 0; i < 25; ++i) AddMacFile(f, Numbered(u"file", i));
  for (int i = 0; i < 21; ++i) AddDir(g, Numbered(u"sub", i));
  tree = MakeTree();
  ASSERT_EQ(Scan(0), 0);
  // Marks everything in the tree, the folders included.
  tree->send("Tall"_fc, kMark, 0);
  // Set after the scan, so that the time passes in the delete pass alone.
  gStep = 3000;  // every read of the clock is three seconds on
  ASSERT_EQ(tree->send("Tdlf"_fc, tree, kMark, kMark, -1, 0), 0);
  gStep = 0;
  EXPECT_EQ(FD().deletes, 25);
  // The 21 subfolders, then f and g once they are empty.
  EXPECT_EQ(FD().folderDeletes, 23);
  EXPECT_EQ(NodeSet(tree), std::set<std::u16string>{});
  std::vector<std::string> expected;
  // Each count up to 10, then 20, then the total of 25, which is not a tenth. The very first file
  // brings no text, so the list starts at 2.
  for (int n : {2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 25}) expected.push_back(std::to_string(n) + " files to delete");
  // Counts down as files go: 20 and 10 are the tenths, and from 9 each number shows down to 0.
  for (int n : {20, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}) expected.push_back(std::to_string(n) + " files left to delete");
  // The same steps going up, closed by the total of 23.
  for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 23}) expected.push_back(std::to_string(n) + " folders deleted");
  EXPECT_EQ(Shown(), expected);
}

// A quick pass shows nothing.
TEST_F(MacLiveDeleteProgressTest, AQuickPassShowsNoProgress) {
  // The step is still 0 from SetUp, so the pass takes no time at all on the test's clock.
  const uint64_t f = AddDir(2, u"f");
  for (int i = 0; i < 12; ++i) AddMacFile(f, Numbered(u"file", i));
  tree = MakeTree();
  ASSERT_EQ(Scan(0), 0);
  tree->send("Tall"_fc, kMark, 0);
  ASSERT_EQ(tree->send("Tdlf"_fc, tree, kMark, kMark, -1, 0), 0);
  EXPECT_EQ(FD().deletes, 12);
  EXPECT_TRUE(Shown().empty());
}

}  // namespace

namespace {

using namespace mltr;

// The controlling provider: the server's own volumes ('PDsk' 5, its first volume 9
// with its time zone) and the client station's connection, which reserves.
intptr_t fcGlobal(ModuleData*, uint32_t key) { return key == "PDsk"_fc ? 5 : 0; }
// Only record 5, the answer to 'PDsk', has a member: volume 9.
intptr_t fcList(ModuleData*, int32_t rec, RNList* out, intptr_t, intptr_t, intptr_t) {
  if (rec == 5) out->Add(9);
  return 0;
}
intptr_t fcMessage(ModuleData*, uint32_t sel, int32_t rec, DbvInfo* out) {
  // Answers for volume 9 and this one selector; anything else is an error, so the time zone can
  // come from no other record.
  if (sel != "VpGI"_fc || rec != 9) return -1;
  out->bias = -60;
  out->standardBias = -120;
  return 0;
}
intptr_t fcName(ModuleData*, int32_t, TString* out, intptr_t) {
  *out = TString(u"Client 1");
  return 0;
}
// The object every open of the station hands out; created and disposed of by the fixture below.
ModuleData* gConnection = nullptr;
intptr_t fcOpen(ModuleData*, int32_t, ModuleData** out, intptr_t) {
  ++FC().stationOpened;
  *out = gConnection;
  return 0;
}
intptr_t fcClose(ModuleData*, int32_t) {
  --FC().stationOpened;
  return 0;
}
intptr_t connReserve(ModuleData*, intptr_t owner, const TString*, intptr_t) {
  // A refused reservation is not recorded, so reservedFor lists those that were granted.
  if (FC().reserveCode) return FC().reserveCode;
  FC().reservedFor.push_back(owner);
  return 0;
}
intptr_t connRelease(ModuleData*, intptr_t owner) {
  FC().releasedFor.push_back(owner);
  return 0;
}
ClassData* ControlClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "PoGG"_fc, Hnd<fcGlobal>);
    ModDefine(c, "PoDL"_fc, Hnd<fcList>);
    ModDefine(c, "PoMg"_fc, Hnd<fcMessage>);
    ModDefine(c, "PGNm"_fc, Hnd<fcName>);
    ModDefine(c, "PInO"_fc, Hnd<fcOpen>);
    ModDefine(c, "PInC"_fc, Hnd<fcClose>);
    return c;
  }();
  return cls;
}
ClassData* ConnectionClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "nRsv"_fc, Hnd<connReserve>);
    ModDefine(c, "nRel"_fc, Hnd<connRelease>);
    return c;
  }();
  return cls;
}

class MacLiveBindTest : public MacLiveTest {
 protected:
  void SetUp() override {
    MacLiveTest::SetUp();
    // Set before the test makes its tree, because the tree takes its time zone and station when it
    // is bound.
    FC().control = FromWord<ModuleData*>(ControlClass()->send("NwMU"_fc));
    gConnection = FromWord<ModuleData*>(ConnectionClass()->send("NwMU"_fc));
    FC().station = 3;
  }
  void TearDown() override {
    // The base goes first: it disposes of the tree, which may still refer to the two objects
    // released after it.
    MacLiveTest::TearDown();
    FC().control->send("Dspo"_fc);
    gConnection->send("Dspo"_fc);
  }
};

// Binding takes the time zone of the server's first own volume and the station; an
// interactive rescan reserves the client's connection for the volume and releases it.
TEST_F(MacLiveBindTest, BindingTakesTheTimeZoneAndAnInteractiveRescanReservesTheClient) {
  tree = MakeTree();
  int32_t z1 = 0, z2 = 0;
  tree->send("TGZI"_fc, &z1, &z2, nullptr);
  // The two values fcMessage gave for volume 9.
  EXPECT_EQ(z1, -60);
  EXPECT_EQ(z2, -120);
  ASSERT_EQ(tree->send("Tscn"_fc, kScanInteractive | kScanNoProgress, nullptr), 0);
  // The reservation is made in the name of the record the tree is bound to, and released under the
  // same one.
  EXPECT_EQ(FC().reservedFor, std::vector<intptr_t>{kRec});
  EXPECT_EQ(FC().releasedFor, std::vector<intptr_t>{kRec});
  EXPECT_EQ(FC().stationOpened, 0);
  TString owner;
  tree->send("Tgre"_fc, &owner);
  EXPECT_EQ(owner.Str(), u"Client 1");
  // A refused reservation ends the rescan with its code, everything released.
  FC().reserveCode = -517;
  // Without a new date the rescan could be skipped before it came to the reservation.
  Touch();
  EXPECT_EQ(tree->send("Tscn"_fc, kScanInteractive | kScanNoProgress, nullptr), -517);
  EXPECT_EQ(FC().stationOpened, 0);
  EXPECT_EQ(FV().opened, 0);
  // Unattended, nothing is reserved.
  FC().reserveCode = 0;
  ASSERT_EQ(tree->send("Tscn"_fc, kScanNoProgress, nullptr), 0);
  // Still the one from the first rescan; neither the refused nor the unattended one added to it.
  EXPECT_EQ(FC().reservedFor.size(), 1u);
}

TEST_F(MacLiveTest, TooLittleMemoryScansNothingAndTheDeletedRecordUnbinds) {
  AddMacFile(2, u"f");
  tree = MakeTree();
  // One below the sum of the two limits, the largest value that still has to be refused.
  MemAvailOverride(kMinStart + kMinMem - 1);
  int32_t problems = 0;
  EXPECT_EQ(tree->send("Tscn"_fc, kScanNoProgress, &problems), kErrLowMemory);
  EXPECT_EQ(problems, 1);
  // The memory check comes before the volume is asked to scan.
  EXPECT_EQ(FV().vscn, 0);
  // Takes the override away again, since it would hold for the scans below.
  MemAvailOverride(-1);
  EXPECT_EQ(Scan(0), 0);  // the failed rescan left the date unset: this one runs
  EXPECT_EQ(FV().vscn, 1);
  EXPECT_EQ(tree->send("TGVR"_fc), kRec);
  // The message names record 8, not the tree's 7, so the binding stays.
  EXPECT_EQ(tree->send("PoXD"_fc, 0, 0, kRec + 1), 0);
  EXPECT_EQ(tree->send("TGVR"_fc), kRec);
  EXPECT_EQ(tree->send("PoXD"_fc, 0, 0, kRec), 0);
  EXPECT_EQ(tree->send("TGVR"_fc), 0);
  // Even a forced scan finds no volume once the record is gone.
  EXPECT_EQ(Scan(kScanForce), kErrNoVolume);
}

// ---- The scan's progress: its size as files are listed and at the end ----
struct ScanReport {
  uint32_t files;
  uint64_t size;
  // 1 in the closing report of a scan.
  uint32_t last;
};
std::vector<ScanReport>& ScanReports() {
  static std::vector<ScanReport> r;
  return r;
}
ClassData* gRecordingScanProgress = nullptr;
intptr_t recordScanInfo(ModuleData*, uint32_t folders, uint32_t files, uint32_t low, uint32_t high, uint32_t last) {
  // The size arrives in two halves; the upper one is widened before the shift, or its bits would
  // be lost.
  ScanReports().push_back({files, uint64_t(high) << 32 | low, last});
  return gRecordingScanProgress->pass("PgSI"_fc, folders, files, low, high, last);
}
void claimScan(ClassData* self, int32_t kind, ClassData** found) {
  if (kind == int32_t("Pgsc"_fc) && found) *found = self;
}

// The running size counts what the end counts: both forks, each rounded up to 1024.
TEST_F(MacLiveTest, TheScansRunningSizeCountsBothForksRoundedAsItsEndDoes) {
  ScanReports().clear();
  if (!gRecordingScanProgress) {
    gRecordingScanProgress = Subclass(gProgScanClass);
    ModDefine(gRecordingScanProgress, "PgSI"_fc, Hnd<recordScanInfo>);
    ModDefineClass(gRecordingScanProgress, "PgFi"_fc, Hnd<claimScan>);
  }
  // Claimed by the recording class alone while the scan runs.
  gProgScanClass->send("poRm"_fc, "PCla"_fc);
  gRecordingScanProgress->send("poAd"_fc, "PCla"_fc);
  const uint64_t d = AddDir(2, u"d");
  FileSpec s;
  s.data = 100;
  s.rsrc = 10;
  for (int i = 0; i < 120; ++i) AddMacFile(d, Numbered(u"file", i), s);
  tree = MakeTree();
  // Sent directly, because Scan() would turn the progress display off and no report would come.
  const int r = int(tree->send("Tscn"_fc, 0u, nullptr));
  // The claim goes back to the normal class before the first assertion, which could leave the test
  // early and keep it from later scans.
  gRecordingScanProgress->send("poRm"_fc, "PCla"_fc);
  gProgScanClass->send("poAd"_fc, "PCla"_fc);
  ASSERT_EQ(r, 0);
  // At least two running reports besides the closing one, so the comparison below covers the size
  // while it grows.
  ASSERT_GE(ScanReports().size(), 3u);
  EXPECT_EQ(ScanReports().back().last, 1u);
  EXPECT_EQ(ScanReports().back().files, 120u);
  // 100 data bytes and 10 resource bytes each round up to 1024, so a file counts 2048 and all 120
  // files 245760.
  for (const ScanReport& p : ScanReports()) EXPECT_EQ(p.size, uint64_t(p.files) * 2048) << p.files << " " << p.last;
}

}  // namespace
