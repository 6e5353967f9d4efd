// Live tree rescans over a real folder mapped as drive T:: the nodes made from the
// listings, the counted errors and their report, unchanged and changed rescans.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "livetree_fixture.h"
#include "rawres.h"
#include "spine/progstate.h"

namespace {

// The run log: every line written, formatted.
struct LogState {
  std::mutex mu;  // the scanning thread writes, the test reads
  std::vector<std::string> lines;
};
LogState& L() {
  static LogState l;
  return l;
}
intptr_t logPut(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  line.SPrintf(*format, words);
  std::lock_guard<std::mutex> g(L().mu);
  L().lines.push_back(line.ToUtf8());
  return 0;
}
ClassData* LogClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "LogP"_fc, Hnd<logPut>);
    return c;
  }();
  return cls;
}
std::vector<std::string> LogLines() {
  std::lock_guard<std::mutex> g(L().mu);
  return L().lines;
}

class LiveScanTest : public LiveTreeTest {
 protected:
  ModuleData* log = nullptr;
  ModuleData* tree = nullptr;
  std::string mounted;

  void SetUp() override {
    LiveTreeTest::SetUp();
    L().lines.clear();
    log = FromWord<ModuleData*>(LogClass()->send("NwMU"_fc));
    Define("TRot"_fc, "ThLg"_fc, ToWord(log));
  }
  void TearDown() override {
    if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
    if (tree) tree->send("Dspo"_fc);
    Undefine("TRot"_fc, "ThLg"_fc);
    log->send("Dspo"_fc);
    gLvTreeNewError = [] { return new (std::nothrow) LvTreeError(); };
    MemAvailOverride(-1);
    LiveTreeTest::TearDown();
  }
  int Scan(uint32_t flags, int32_t* errors) { return int(tree->send("Tscn"_fc, flags, errors)); }
  // A chain of n folders "d" below rel.
  std::string Chain(const std::string& rel, int n) {
    std::string at = rel;
    for (int i = 0; i < n; ++i) {
      at += "/d";
      Mkdir(at);
    }
    return at;
  }
  // A tmpfs mounted at rel, or false where mounting is not allowed.
  bool Mount(const std::string& rel) {
    Mkdir(rel);
    const std::string at = vol_ + "/" + rel;
    if (mount("none", at.c_str(), "tmpfs", 0, nullptr) != 0) return false;
    mounted = at;
    return true;
  }
  size_t Count(const std::string& key) {
    size_t n = 0;
    for (const std::string& l : LogLines()) n += l.find(key) != std::string::npos;
    return n;
  }
};

// The node set of a rescan of a generated tree, and its counted errors.
TEST_F(LiveScanTest, ARescanGivesTheExpectedNodesAndCountsWhatItCannotList) {
  Put("empty", "");
  Put("Makefile", "a");
  Put("makefile", "b");
  Put("a?b", "1");        // a character Windows names cannot hold
  Put("trail ", "2");     // a trailing space
  Put("bad\xff", "3");    // a byte that is not UTF-8
  Put("h1", "x");
  ASSERT_EQ(link((vol_ + "/h1").c_str(), (vol_ + "/h2").c_str()), 0);
  ASSERT_EQ(symlink("h1", (vol_ + "/ln").c_str()), 0);
  ASSERT_EQ(mkfifo((vol_ + "/fifo").c_str(), 0644), 0);
  const std::string last = Chain("", 102);  // depths 1 to 102
  Put(last.substr(1, 2 * 100 - 1) + "/f100", "z");  // in the folder at depth 100
  Mkdir("u");
  Put("u/secret", "s");
  ASSERT_EQ(chmod((vol_ + "/u").c_str(), 0), 0);
  const bool mountable = Mount("m");
  if (mountable) Put("m/inside", "i");

  tree = MakeTree(gNtFsLvTreeClass, u"T:");
  int32_t errors = -1;
  {
    WithoutCaps caps({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH});
    ASSERT_TRUE(caps.ok());
    ASSERT_EQ(Scan(0, &errors), 0);
  }
  std::set<std::u16string> expected = {
      u"empty", u"Makefile", u"makefile", u"a\uF025b", u"trail\uF028", u"bad\uF0FF", u"h1", u"h2",
      u"ln reparse", u"fifo reparse", u"u/ unlisted"};
  std::u16string at;
  for (int depth = 1; depth <= 101; ++depth) {  // the folder at 101 is stored, not listed
    at += u"d/";
    expected.insert(at);
    if (depth == 100) expected.insert(at + u"f100");
  }
  expected.insert(mountable ? u"m/ reparse" : u"m/");  // a mount root is stored, never listed
  EXPECT_EQ(NodeSet(tree), expected);
  EXPECT_EQ(errors, 2);  // the folder too deep to list, the unreadable folder
  EXPECT_EQ(Count("lies too deep"), 1u);
  EXPECT_EQ(Count("could not be scanned (error -1017"), 1u);
  EXPECT_EQ(Count("Errors while scanning"), 1u);
  EXPECT_EQ(Count("has a name"), 0u);  // encoded names are legal Windows names
  // A mount root is named once in the run log, and not counted.
  EXPECT_EQ(Count("The folder T:\\m\\ is a mount point, not entered"), mountable ? 1u : 0u)
      << testing::PrintToString(LogLines());
  EXPECT_EQ(Count("The folder T:\\m"), mountable ? 1u : 0u);
  EXPECT_EQ(LP().opened, 0);
  // The times and sizes come from the listing.
  const int32_t f = Find(tree, u"Makefile");
  ASSERT_GT(f, 0);
  struct stat st;
  ASSERT_EQ(stat((vol_ + "/Makefile").c_str(), &st), 0);
  PcNodeTimes times = PcTimesOfRecord(TreeNodeSpace(tree)->Node(f), TreeNodeSpace(tree)->Space().LmSize(f));
  EXPECT_EQ(times.lastWrite, uint64_t(st.st_mtim.tv_sec + 11644473600LL) * 10000000 + st.st_mtim.tv_nsec / 100);
  // So does the change time, which moves with a chmod that leaves the others alone.
  const auto changeOf = [](const struct stat& s) {
    return uint64_t(s.st_ctim.tv_sec + 11644473600LL) * 10000000 + s.st_ctim.tv_nsec / 100;
  };
  EXPECT_EQ(TreeNodeSpace(tree)->FileChange(f), changeOf(st));
  ASSERT_EQ(chmod((vol_ + "/Makefile").c_str(), 0600), 0);
  ASSERT_EQ(stat((vol_ + "/Makefile").c_str(), &st), 0);
  ASSERT_EQ(Scan(0, &errors), 0);
  EXPECT_EQ(TreeNodeSpace(tree)->FileChange(Find(tree, u"Makefile")), changeOf(st));
}

// Entries whose path is longer than the system can be handed are counted errors,
// each named with its folder in the report, and left out of the tree; what fits
// beside them is kept.
TEST_F(LiveScanTest, EntriesPastThePathLimitAreCountedAndNamed) {
  // 65 folders of 250 units: "T:" and them make 16,317 units.
  int at = open(vol_.c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(at, 0);
  const std::string level(250, 'd');
  std::set<std::u16string> expected;
  std::u16string rel;
  for (int i = 0; i < 65; ++i) {
    ASSERT_EQ(mkdirat(at, level.c_str(), 0755), 0);
    const int next = openat(at, level.c_str(), O_DIRECTORY | O_RDONLY);
    close(at);
    at = next;
    ASSERT_GE(at, 0);
    rel += std::u16string(250, u'd') + u"/";
    expected.insert(rel);
  }
  const std::string longFolder(100, 'x'), longFile(70, 'y');
  ASSERT_EQ(mkdirat(at, longFolder.c_str(), 0755), 0);
  ASSERT_EQ(mkdirat(at, (longFolder + "/" + "in").c_str(), 0755), 0);
  for (const std::string& f : {longFile, std::string("near")}) {
    const int fd = openat(at, f.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  close(at);
  expected.insert(rel + u"near");

  tree = MakeTree(gNtFsLvTreeClass, u"T:");
  int32_t errors = -1;
  ASSERT_EQ(Scan(0, &errors), 0);
  EXPECT_EQ(NodeSet(tree), expected);
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(Count("holds " + longFolder + ", whose path is too long to read"), 1u);
  EXPECT_EQ(Count("holds " + longFile + ", whose path is too long to read"), 1u);
  EXPECT_EQ(Count("The folder T:\\" + level), 2u);  // the folder holding them, for each
}

// An unchanged tree is listed again in full; a renamed file gets a new
// node and the old one goes; a removed folder goes with what it held.
TEST_F(LiveScanTest, RescansListEveryFolderAndFollowChanges) {
  Mkdir("a");
  Mkdir("a/b");
  Put("a/b/f1", "1");
  Put("a/g", "22");
  tree = MakeTree(gNtFsLvTreeClass, u"T:");
  ASSERT_EQ(Scan(0, nullptr), 0);
  LiveTreeInstanceData* d = LvTreeData(tree);
  EXPECT_EQ(d->folderCount, 2);
  EXPECT_EQ(d->fileCount, 2);
  const std::set<std::u16string> first = NodeSet(tree);
  const int32_t f1 = Find(tree, u"a/b/f1"), g = Find(tree, u"a/g"), b = Find(tree, u"a/b");
  ASSERT_GT(f1, 0);
  const uint64_t f1Id = TreeNodeSpace(tree)->Identity(f1);

  // Unchanged: listed again (the volume has no modification date of its own), same nodes.
  ASSERT_EQ(Scan(0, nullptr), 0);
  EXPECT_EQ(d->folderCount, 2);
  EXPECT_EQ(d->fileCount, 2);
  EXPECT_EQ(NodeSet(tree), first);
  EXPECT_EQ(Find(tree, u"a/b/f1"), f1);
  EXPECT_EQ(Find(tree, u"a/g"), g);
  EXPECT_EQ(Find(tree, u"a/b"), b);

  ASSERT_EQ(rename((vol_ + "/a/b/f1").c_str(), (vol_ + "/a/b/f2").c_str()), 0);
  Put("a/g", "333");
  ASSERT_EQ(Scan(0, nullptr), 0);
  EXPECT_EQ(Find(tree, u"a/b/f1"), 0);
  const int32_t f2 = Find(tree, u"a/b/f2");
  ASSERT_GT(f2, 0);
  EXPECT_NE(TreeNodeSpace(tree)->Identity(f2), f1Id);
  EXPECT_EQ(Find(tree, u"a/g"), g);
  EXPECT_EQ(GetLE64(TreeNodeSpace(tree)->Node(g) + TNSEndOfData(TreeNodeSpace(tree)->Node(g))), 3u);

  ASSERT_EQ(system(("rm -r '" + vol_ + "/a/b'").c_str()), 0);
  ASSERT_EQ(Scan(0, nullptr), 0);
  EXPECT_EQ(NodeSet(tree), (std::set<std::u16string>{u"a/", u"a/g"}));
}

// The scanned size a scan's progress shows is the sum of the files listed so far,
// kept as they come (the tree is not walked for it); the scan's end holds the
// whole tree's. A node update renames its node only when the name changed (in
// case too).
struct SizeWatch {
  uint64_t listed = 0;               // the sizes of the file entries passed on
  std::vector<uint64_t> seen, kept;  // after each file entry: listed, the tree's sum
};
SizeWatch gSizes;
ClassData* gSizeTreeClass = nullptr;
intptr_t sizeGotNode(ModuleData* self, const PcFsVolNodeScan* n, const hostio::PcFsVolDirScan* done) {
  const intptr_t r = gSizeTreeClass->pass("VGtN"_fc, n, done);
  if (n && !(n->m_node.m_attributes & lvtr::kAttrDirectory)) {
    gSizes.listed += n->m_node.m_size1;
    gSizes.seen.push_back(gSizes.listed);
    gSizes.kept.push_back(LvTreeData(self)->scannedSize);
  }
  return r;
}

TEST_F(LiveScanTest, TheScannedSizeSumsTheListedFilesAndUpdatesRenameOnlyChangedNames) {
  if (!gSizeTreeClass) {
    gSizeTreeClass = Subclass(gNtFsLvTreeClass);
    ModDefine(gSizeTreeClass, "VGtN"_fc, Hnd<sizeGotNode>);
  }
  uint64_t total = 0;
  for (const char* folder : {"a", "b", "b/c"}) {
    Mkdir(folder);
    for (int i = 0; i < 70; ++i) {  // past the progress's step of 50 entries
      Put(std::string(folder) + "/f" + std::to_string(i), std::string(size_t(i), 'x'));
      total += uint64_t(i);
    }
  }
  tree = MakeTree(gSizeTreeClass, u"T:");
  for (int pass = 0; pass < 2; ++pass) {  // a first scan, then a rescan of the same tree
    SCOPED_TRACE(pass);
    gSizes = SizeWatch();
    int32_t errors = -1;
    ASSERT_EQ(Scan(0, &errors), 0);
    EXPECT_EQ(errors, 0);
    ASSERT_EQ(gSizes.seen.size(), 210u);
    EXPECT_EQ(gSizes.kept, gSizes.seen);
    EXPECT_EQ(LvTreeData(tree)->scannedSize, total);
  }

  const int32_t g = Find(tree, u"b/c/f7"), h = Find(tree, u"b/c/f8");
  ASSERT_GT(g, 0);
  ASSERT_GT(h, 0);
  const auto update = [&](const char16_t* name) {
    hostio::VPcFsNodeInfo v;
    v.m_name = hostio::TPCString(name);
    v.m_size1 = 7;
    return tree->send("Tupi"_fc, &v, g);
  };
  const struct {
    const char16_t* name;
    const char16_t* path;  // where the node is found after the update
  } rows[] = {{u"f7", u"b/c/f7"}, {u"F7", u"b/c/F7"}, {u"F7", u"b/c/F7"}, {u"f9x", u"b/c/f9x"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(row.name)));
    EXPECT_EQ(update(row.name), 0);
    EXPECT_EQ(TreeNodeSpace(tree)->Name(g), row.name);
    EXPECT_EQ(Find(tree, row.path), g);
    EXPECT_EQ(Find(tree, u"b/c/f8"), h);  // its sibling stays where it was found
  }
}

TEST_F(LiveScanTest, NamesWindowsCannotHoldAreReportedNotCounted) {
  tree = MakeTree(gNtFsLvTreeClass, u"T:");
  LiveTreeInstanceData* d = LvTreeData(tree);
  const struct {
    std::u16string name;
    std::vector<int32_t> args;  // of the 'NmLg' records, in order
  } rows[] = {
      {std::u16string(256, u'n'), {256}},
      {u"a:b?c", {3, 1}},
      {u"plain", {}},
      {u"", {0}},
  };
  for (const auto& row : rows) {
    hostio::TPCString name(row.name.data(), short(row.name.size()));
    EXPECT_EQ(LvTreeNameCheck(d, -7, name), row.args.empty() ? 0 : 1);
    std::vector<int32_t> got;
    for (LvTreeError* e = d->errors; e; e = e->next) {
      EXPECT_EQ(e->key, lvtr::kErrName);
      EXPECT_EQ(e->node, -7);
      got.insert(got.begin(), e->arg1);
    }
    EXPECT_EQ(got, row.args);
    LvTreeReport(tree, d, 0);
    EXPECT_EQ(d->errors, nullptr);
  }
  EXPECT_EQ(d->errorCount, 0);
  EXPECT_TRUE(LogLines().empty());  // not counted: written only when all are reported
}

// The mend: errors that find no memory for their record are still counted and told.
TEST_F(LiveScanTest, ErrorsWithoutMemoryForTheirRecordAreStillCounted) {
  Mkdir("u");
  ASSERT_EQ(chmod((vol_ + "/u").c_str(), 0), 0);
  Mkdir("v");
  ASSERT_EQ(chmod((vol_ + "/v").c_str(), 0), 0);
  tree = MakeTree(gNtFsLvTreeClass, u"T:");
  gLvTreeNewError = []() -> LvTreeError* { return nullptr; };
  int32_t errors = -1;
  {
    WithoutCaps caps({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH});
    ASSERT_TRUE(caps.ok());
    ASSERT_EQ(Scan(0, &errors), 0);
  }
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(Count("2 further scan errors could not be recorded"), 1u);
  EXPECT_EQ(NodeSet(tree), (std::set<std::u16string>{u"u/ unlisted", u"v/ unlisted"}));
}

// Listing failures: tolerated codes and "go on" record and go on; others end the scan.
TEST_F(LiveScanTest, AFolderThatVanishesIsRecordedAndRemovedWhenGoingOn) {
  Mkdir("a");
  Put("a/f", "1");
  Mkdir("z");
  tree = MakeTree(gNtFsLvTreeClass, u"T:");
  ASSERT_EQ(Scan(0, nullptr), 0);
  LiveTreeInstanceData* d = LvTreeData(tree);
  // The end of a listing that failed, as the volume reports it.
  auto endWith = [&](int code) {
    d->volume = volume;
    const int32_t a = Find(tree, u"a");
    tree->send("VGtN"_fc, 0, 0);
    hostio::PcFsVolDirScan done;
    done.m_block[0] = uint32_t(code);
    done.m_block[1] = uint32_t(a);
    const int r = int(tree->send("VGtN"_fc, 0, &done));
    d->volume = nullptr;
    return r;
  };
  tree->send("Tall"_fc, 0, lvtr::kMarkSeen);
  d->goOnAfterFolderErrors = 0;
  EXPECT_EQ(endWith(-1013), -1013);
  EXPECT_EQ(d->errors, nullptr);
  EXPECT_EQ(endWith(-1201), -1201);
  EXPECT_EQ(endWith(-1110), 0);  // tolerated: recorded, the folder kept
  ASSERT_NE(d->errors, nullptr);
  EXPECT_EQ(d->errors->remove, 0);
  d->goOnAfterFolderErrors = 1;
  EXPECT_EQ(endWith(-1013), 0);
  EXPECT_EQ(d->errors->remove, 1);
  LvTreeReport(tree, d, 1);
  EXPECT_EQ(d->errorCount, 2);
  EXPECT_EQ(Find(tree, u"a"), 0);  // its unseen file went first, then the empty folder
  EXPECT_LT(Find(tree, u"z"), 0);
}

// Runs change on a thread of its own as soon as the folder dir is read (inotify
// IN_ACCESS, which a listing raises); Wait waits for it to have run.
class OnFolderRead {
 public:
  OnFolderRead(const std::string& dir, std::function<void()> change) : change_(std::move(change)) {
    watch_ = inotify_init1(IN_CLOEXEC);
    stop_ = eventfd(0, EFD_CLOEXEC);
    ok_ = watch_ >= 0 && stop_ >= 0 && inotify_add_watch(watch_, dir.c_str(), IN_ACCESS) >= 0;
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~OnFolderRead() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (watch_ >= 0) close(watch_);
    if (stop_ >= 0) close(stop_);
  }
  bool ok() const { return ok_; }
  // True once the change has run; false when it has not within a minute.
  bool Wait() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [this] { return done_; });
  }

 private:
  void Run() {
    pollfd fds[2] = {{watch_, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (!(fds[0].revents & POLLIN)) return;
    change_();
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
    cv_.notify_all();
  }
  std::function<void()> change_;
  int watch_ = -1, stop_ = -1;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mu_;  // guards done_
  std::condition_variable cv_;
  bool done_ = false;
};

// The folder whose first entry holds the scan until the change has run, so that
// the change always lands between the folder's listing and the next folder's.
struct RaceGate {
  std::u16string folder;           // the path of the folder listed while racing
  OnFolderRead* change = nullptr;  // cleared once passed
  bool changed = false;            // the change ran before the scan went on
};
RaceGate gRace;
ClassData* gRaceTreeClass = nullptr;
intptr_t raceGotNode(ModuleData*, const PcFsVolNodeScan* n, const hostio::PcFsVolDirScan* done) {
  if (n && gRace.change) {
    const hostio::TPCString& at = n->m_parFolder.Path();
    if (std::u16string(at.Data(), size_t(at.Length())) == gRace.folder) {
      gRace.changed = gRace.change->Wait();
      gRace.change = nullptr;
    }
  }
  return gRaceTreeClass->pass("VGtN"_fc, n, done);
}

// A folder its parent just listed, renamed or swapped for a symbolic link
// while a 100,000-file sibling is listed, is a counted error naming it, never an
// empty folder; the sibling's files are all there.
TEST_F(LiveScanTest, AFolderChangedDuringTheScanIsACountedError) {
  if (!gRaceTreeClass) {
    gRaceTreeClass = Subclass(gNtFsLvTreeClass);
    ModDefine(gRaceTreeClass, "VGtN"_fc, Hnd<raceGotNode>);
  }
  Mkdir("a_big");
  for (int i = 0; i < 100000; ++i) {
    const int fd = open((vol_ + "/a_big/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  const struct {
    const char* what;
    bool link;  // a symbolic link takes the moved folder's name
  } cases[] = {{"renamed", false}, {"swapped for a link", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    L().lines.clear();
    Mkdir("b_victim");
    Put("b_victim/kept", "k");
    const std::string victim = vol_ + "/b_victim", moved = vol_ + "/moved";
    OnFolderRead change(vol_ + "/a_big", [&] {
      if (rename(victim.c_str(), moved.c_str()) == 0 && c.link) (void)!symlink("moved", victim.c_str());
    });
    ASSERT_TRUE(change.ok());
    gRace = RaceGate{u"T:\\a_big", &change, false};
    tree = MakeTree(gRaceTreeClass, u"T:");
    int32_t errors = -1;
    ASSERT_EQ(Scan(lvtr::kScanNoProgress, &errors), 0);
    ASSERT_TRUE(gRace.changed) << "the folder was never read";
    EXPECT_EQ(errors, 1);
    size_t named = 0;
    for (const std::string& l : LogLines()) named += l.find("b_victim") != std::string::npos;
    EXPECT_GE(named, 1u) << testing::PrintToString(LogLines());
    EXPECT_EQ(Count("could not be scanned (error"), 1u) << testing::PrintToString(LogLines());
    EXPECT_EQ(LvTreeData(tree)->fileCount, 100000);
    EXPECT_LT(Find(tree, u"b_victim"), 0);  // the folder its parent listed stays
    tree->send("Dspo"_fc);
    tree = nullptr;
    Close(volume);
    volume = nullptr;
    ASSERT_EQ(system(("rm -rf '" + victim + "' '" + moved + "'").c_str()), 0);
  }
}

TEST_F(LiveScanTest, RescanRefusals) {
  Put("f", "1");
  tree = MakeTree(gNtFsLvTreeClass, u"T:");
  int32_t errors = -1;
  // Too little memory: the budget (free less 163,840) must reach 98,304.
  MemAvailOverride(262143);
  EXPECT_EQ(Scan(0, &errors), -625);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(Count("could not be scanned (error -625"), 1u);
  EXPECT_EQ(NodeSet(tree), std::set<std::u16string>{});
  MemAvailOverride(262144);
  EXPECT_EQ(Scan(0, &errors), 0);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(NodeSet(tree), std::set<std::u16string>{u"f"});
  MemAvailOverride(-1);
  // A volume that cannot be opened.
  LP().openCode = -1102;
  EXPECT_EQ(Scan(0, nullptr), -1102);
  LP().openCode = 0;
  // Without a volume.
  tree->send("Tsrn"_fc, nullptr, 0);
  EXPECT_EQ(Scan(0, &errors), -1102);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(LP().opened, 0);
}

// A flag 0x10 rescan refreshes the root and fixes up without listing.
TEST_F(LiveScanTest, ARescanWithoutListingKeepsOnlyTheRoot) {
  Put("f", "1");
  tree = MakeTree(gVFat32LvTreeClass, u"T:");
  ASSERT_EQ(Scan(0, nullptr), 0);
  EXPECT_EQ(NodeSet(tree), std::set<std::u16string>{u"f"});
  ASSERT_EQ(Scan(lvtr::kScanNoList, nullptr), 0);
  EXPECT_EQ(NodeSet(tree), std::set<std::u16string>{});
  EXPECT_LT(int32_t(tree->send("Troo"_fc)), 0);
}

// The browser's one-folder scan: the folder shows what its listing finds, the
// contents of its subfolders stay as they were.
TEST_F(LiveScanTest, AOneFolderScanRefreshesThatFolderOnly) {
  Mkdir("a");
  Mkdir("a/b");
  Put("a/b/deep", "1");
  Put("a/old", "2");
  Put("top", "3");
  tree = MakeTree(gNtFsLvTreeClass, u"T:");
  ASSERT_EQ(Scan(0, nullptr), 0);
  ASSERT_EQ(unlink((vol_ + "/a/old").c_str()), 0);
  Put("a/new", "4");
  Mkdir("a/c");
  Put("top2", "5");
  EXPECT_EQ(tree->send("Tdsc"_fc, Find(tree, u"a")), 0);
  EXPECT_EQ(NodeSet(tree),
            (std::set<std::u16string>{u"a/", u"a/b/", u"a/b/deep", u"a/c/", u"a/new", u"top"}));
  EXPECT_EQ(tree->send("Tdsc"_fc, 0), 0);  // the root
  EXPECT_EQ(NodeSet(tree), (std::set<std::u16string>{u"a/", u"a/b/", u"a/b/deep", u"a/c/", u"a/new", u"top",
                                                     u"top2"}));
  EXPECT_EQ(LP().opened, 0);
  tree->send("Tsrn"_fc, nullptr, 0);
  EXPECT_EQ(tree->send("Tdsc"_fc, 0), -1102);
}

// The seek scans each folder down to the one asked for.
TEST_F(LiveScanTest, ASeekScansDownToItsFolder) {
  Mkdir("a");
  Mkdir("a/b");
  Put("a/b/f", "1");
  Mkdir("x");
  tree = MakeTree(gNtFsLvTreeClass, u"T:");
  ASSERT_EQ(tree->send("Tdsc"_fc, 0), 0);
  EXPECT_EQ(NodeSet(tree), (std::set<std::u16string>{u"a/", u"x/"}));
  hostio::TPCFolderLoc loc;
  TPCString path(u"T:\\a\\b");
  loc.SetPath(&path);
  const int32_t b = int32_t(tree->send("Tskd"_fc, &loc));
  EXPECT_LT(b, 0);
  EXPECT_EQ(b, Find(tree, u"a/b"));
  EXPECT_EQ(NodeSet(tree), (std::set<std::u16string>{u"a/", u"a/b/", u"x/"}));
  TPCString missing(u"T:\\a\\none");
  loc.SetPath(&missing);
  EXPECT_EQ(tree->send("Tskd"_fc, &loc), 0);
  // The root is answered without asking the volume about it.
  TPCString root(u"T:");
  loc.SetPath(&root);
  EXPECT_EQ(tree->send("Tskd"_fc, &loc), tree->send("Troo"_fc));
  EXPECT_EQ(LP().opened, 0);
}

// A client volume: the tree takes the client's name; a user's rescan reserves the
// client's connection for the volume (no execution runs) and releases it.
std::vector<std::string> gClientHeard;
intptr_t ownerName(ModuleData*, int32_t ref, TString* out, intptr_t kind) {
  gClientHeard.push_back("name " + std::to_string(ref) + " " + std::to_string(kind));
  *out = TString(u"Client C");
  return 0;
}
ModuleData* gClient = nullptr;
intptr_t ownerOpen(ModuleData*, int32_t ref, ModuleData** out, intptr_t) {
  gClientHeard.push_back("open " + std::to_string(ref));
  *out = gClient;
  return 0;
}
intptr_t ownerClose(ModuleData*, int32_t ref) {
  gClientHeard.push_back("close " + std::to_string(ref));
  return 0;
}
intptr_t clientReserve(ModuleData*, intptr_t key, const TString* text, intptr_t kind) {
  gClientHeard.push_back("reserve " + std::to_string(key) + " " + text->ToUtf8() + " " + std::to_string(kind));
  return 0;
}
intptr_t clientRelease(ModuleData*, intptr_t key) {
  gClientHeard.push_back("release " + std::to_string(key));
  return 0;
}

TEST_F(LiveScanTest, AClientVolumesConnectionIsReservedForAUsersRescan) {
  ClassData* ownerClass = Subclass(Root());
  ModDefine(ownerClass, "PGNm"_fc, Hnd<ownerName>);
  ModDefine(ownerClass, "PInO"_fc, Hnd<ownerOpen>);
  ModDefine(ownerClass, "PInC"_fc, Hnd<ownerClose>);
  ClassData* clientClass = Subclass(Root());
  ModDefine(clientClass, "nRsv"_fc, Hnd<clientReserve>);
  ModDefine(clientClass, "nRel"_fc, Hnd<clientRelease>);
  ModuleData* owner = NewOf(ownerClass);
  gClient = NewOf(clientClass);
  LP().owner = owner;
  LP().client = 9;
  Put("f", "1");
  tree = MakeTree(gNtFsLvTreeClass, u"T:");
  gClientHeard.clear();
  ASSERT_EQ(Scan(lvtr::kScanUser | lvtr::kScanNoProgress, nullptr), 0);
  const std::string key = std::to_string(rec);
  EXPECT_EQ(gClientHeard, (std::vector<std::string>{"name 9 0", "open 9", "reserve " + key + " Scanning the volume 4",
                                                     "release " + key, "close 9"}));
  TString name;
  tree->send("Tgre"_fc, &name);
  EXPECT_EQ(name.ToUtf8(), "Client C");
  EXPECT_EQ(TreeNodeSpace(tree)->TopWord(treefmt::kTopKind), "RDsk"_fc);
  // An execution's rescan only names the client.
  gClientHeard.clear();
  ASSERT_EQ(Scan(0, nullptr), 0);
  EXPECT_EQ(gClientHeard, (std::vector<std::string>{"name 9 0"}));
  gClient->send("Dspo"_fc);
  owner->send("Dspo"_fc);
}

// The settings folder (configuration store, catalogs, execution state) never enters
// a scan of the volume that holds it; what lies beside it does.
TEST_F(LiveScanTest, TheSettingsFolderIsNeverInTheTree) {
  HostRawInstall();
  for (const char* f : {"home", "home/u", "home/u/.kestrum", "home/u/.kestrum/Catalogs", "home/u/docs"}) Mkdir(f);
  Put("home/u/.kestrum/config", "c");
  Put("home/u/.kestrum/Catalogs/set1", "s");
  Put("home/u/docs/letter", "l");
  SPSetAppFolder(TString::FromUtf8(vol_ + "/home/u/.kestrum"), TString(u"T:\\home\\u\\.kestrum"));
  tree = MakeTree(gNtFsLvTreeClass, u"T:");
  int32_t errors = -1;
  EXPECT_EQ(Scan(0, &errors), 0);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(NodeSet(tree), (std::set<std::u16string>{u"home/", u"home/u/", u"home/u/docs/", u"home/u/docs/letter"}));
  SPSetAppFolder(TString(), TString());
  RMSetRawSource(nullptr);
}

}  // namespace
