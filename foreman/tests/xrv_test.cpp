// The immediate retrieve over real file storage sets and a real local volume: T:\src
// is backed up into two sets as a backup's item steps do, the test marks files in
// each set's snapshot tree as the user interface does, and 'ExIV' writes them into
// T:\out through the restore executor.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foreman/scripts.h"
#include "foreman/xrv.h"
#include "foreman/xtoint.h"
#include "mover/arx.h"
#include "spine/progress.h"
#include "spine/progstate.h"
#include "spine/runlog.h"
#include "tree/treeclass.h"
#include "vaults/arcmatch.h"
#include "vaults/arcrec.h"
#include "vaults/tests/arc_fixture.h"
#include "windisk/pcvtop.h"
#include "windisk/tests/livetree_fixture.h"

namespace {

namespace fs = std::filesystem;

TDate At(uint64_t n) { return TDate::FromFileTime(131000000000000000ull + n * 10000000ull); }

constexpr int32_t kSetA = 501, kSetB = 502, kSetC = 503;
constexpr int32_t kClient = 900;
constexpr int32_t kStateRecord = 42;

// What the stand-ins heard, from any thread.
struct World {
  std::mutex mu;
  std::vector<std::string> log;
  std::map<int32_t, int> opened;  // provider refnum -> opens not closed
  std::map<int32_t, ModuleData*> objects;  // what 'PInO' answers
  uint32_t volFlags = 0;
  int released = 0;  // 'nRel' to the client's connection
  int32_t clientParent = 0;  // 'PoMP': the client that holds the destination
  intptr_t reserveCode = 0;  // 'nRsv' answers it
  int reserved = 0;
  bool done = false;
  intptr_t result = 1;  // 'ExDn'
  int32_t errors = 0;
};
World* gW = nullptr;

intptr_t logPut(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  if (format) line.SPrintf(*format, words);
  std::lock_guard<std::mutex> g(gW->mu);
  gW->log.push_back(line.ToUtf8());
  return 0;
}
void execDone(ModuleData*, int32_t, int32_t, intptr_t result, int32_t errors) {
  std::lock_guard<std::mutex> g(gW->mu);
  gW->done = true;
  gW->result = result;
  gW->errors = errors;
}
intptr_t connReserve(ModuleData*, ModuleData*, const TString*, int32_t) {
  std::lock_guard<std::mutex> g(gW->mu);
  ++gW->reserved;
  return gW->reserveCode;
}
intptr_t connRelease(ModuleData*, ModuleData*) {
  std::lock_guard<std::mutex> g(gW->mu);
  ++gW->released;
  return 0;
}

std::map<uint32_t, int32_t>& Options() {
  static std::map<uint32_t, int32_t> o;
  return o;
}
intptr_t scrOption(ModuleData*, int32_t, uint32_t kind, uint32_t key, intptr_t out) {
  if (kind == kScrOptText) return 0;
  auto it = Options().find(key);
  *FromWord<int32_t*>(out) = it == Options().end() ? 0 : it->second;
  return 0;
}
intptr_t scrPart(ModuleData*, int32_t, uint32_t) { return 0; }

struct StoreModules {
  ModuleData* pcVolumes = nullptr;
  ModuleData* providers = nullptr;
  ModuleData* scripts = nullptr;
};
StoreModules& Modules() {
  static StoreModules m;
  return m;
}
intptr_t storeModule(ModuleData*, uint32_t sig) {
  switch (sig) {
    case "PRO1"_fc: return ToWord(Modules().providers);
    case "SCRS"_fc: return ToWord(Modules().scripts);
    case "PPR1"_fc: return ToWord(Modules().pcVolumes);
  }
  return 0;
}

// The backup's state folder: a subvolume of the first record.
ModuleData*& StateVolume() {
  static ModuleData* v = nullptr;
  return v;
}
intptr_t pcvDefineSub(ModuleData*, const hostio::TPCFolderLoc* folder) {
  const hostio::TPCString& path = folder->Path();
  DbvData d = Records().begin()->second;
  d.folder.SetPath(&path);
  Records()[kStateRecord] = d;
  return kStateRecord;
}

// ---- The provider: the sets, the volumes of T:, the client ----
intptr_t provRoute(ModuleData* self, uint32_t sel, int32_t rec, ModuleData** out) {
  if (sel == "VpGF"_fc) {
    std::lock_guard<std::mutex> g(gW->mu);
    return gW->volFlags;
  }
  if (sel != "VRTM"_fc) return -1;
  ModuleData* t = FromWord<ModuleData*>(gNtFsLvTreeClass->send("NwMU"_fc));
  t->send("Setu"_fc);
  if (intptr_t r = t->send("Tnew"_fc, self, rec)) {
    t->send("Dspo"_fc);
    return r;
  }
  *out = t;
  return 0;
}
intptr_t provOpen(ModuleData* self, int32_t rec, ModuleData** out, intptr_t mode) {
  if (rec == kStateRecord) {
    if (!StateVolume()) {
      StateVolume() = NewOf(gVLocClass);
      if (intptr_t r = StateVolume()->send("Setu"_fc, self, rec, "tVLp"_fc, 0)) return r;
    }
    *out = StateVolume();
    return 0;
  }
  std::lock_guard<std::mutex> g(gW->mu);
  auto it = gW->objects.find(rec);
  if (it == gW->objects.end()) return kErrNotFound;
  *out = it->second;
  ++gW->opened[rec];
  (void)mode;
  return 0;
}
intptr_t provClose(ModuleData*, int32_t rec) {
  if (rec == kStateRecord) return 0;
  std::lock_guard<std::mutex> g(gW->mu);
  --gW->opened[rec];
  return 0;
}
intptr_t provName(ModuleData*, int32_t rec, TString* out, intptr_t kind) {
  const char16_t* name = rec == kSetA   ? u"Alpha"
                         : rec == kSetB ? u"Beta"
                         : rec == kSetC ? u"Gamma"
                         : rec == kClient ? u"Desk"
                                          : u"Out";
  *out = TString(kind != 0 ? u"Set " : u"");
  out->Append(TString(name));
  return 0;
}
intptr_t provParent(ModuleData*, int32_t, uint32_t, uint32_t) {
  std::lock_guard<std::mutex> g(gW->mu);
  return gW->clientParent;
}
intptr_t provGlobal(ModuleData*, uint32_t) { return 0; }

ClassData* Cls(ClassData* parent, std::initializer_list<std::pair<uint32_t, Handler>> h) {
  ClassData* c = Subclass(parent);
  for (auto& [sel, fn] : h) ModDefine(c, sel, fn);
  return c;
}
ClassData* ProviderCls() {
  static ClassData* c = Cls(LiveProviderClass(), {{"PoMg"_fc, Hnd<provRoute>},
                                                  {"PInO"_fc, Hnd<provOpen>},
                                                  {"PInC"_fc, Hnd<provClose>},
                                                  {"PGNm"_fc, Hnd<provName>},
                                                  {"PoMP"_fc, Hnd<provParent>},
                                                  {"PoGG"_fc, Hnd<provGlobal>}});
  return c;
}

struct SetFixture : ArcTest {
  void TestBody() override {}
};

class XrvTest : public LiveTreeTest {
 protected:
  SetFixture sets;
  World world;
  ModuleData* setA = nullptr;  // sets.set is the second
  ModuleData* out = nullptr;   // the destination volume, T:\out
  int32_t outRec = 0;
  ModuleData* store = nullptr;
  ModuleData* log = nullptr;
  ModuleData* hook = nullptr;
  ModuleData* client = nullptr;  // the client's connection
  ModuleData* exec = nullptr;    // the backup's
  intptr_t oldLog = 0;
  std::vector<ModuleData*> handed;  // the trees handed to the last run

  void SetUp() override {
    LiveTreeTest::SetUp();
    gW = &world;
    static ClassData* scriptsC = Cls(Root(), {{"SGtO"_fc, Hnd<scrOption>}, {"CSDA"_fc, Hnd<scrPart>}});
    static ClassData* storeC = Cls(Root(), {{"TSGM"_fc, Hnd<storeModule>}});
    static ClassData* pcvC = Cls(Root(), {{"VpCS"_fc, Hnd<pcvDefineSub>}});
    static ClassData* logC = Cls(Root(), {{"LogP"_fc, Hnd<logPut>}});
    static ClassData* hookC = Cls(Root(), {{"ExDn"_fc, Hnd<execDone>}});
    static ClassData* connC = Cls(Root(), {{"nRel"_fc, Hnd<connRelease>}, {"nRsv"_fc, Hnd<connReserve>}});
    provider->send("Dspo"_fc);
    provider = FromWord<ModuleData*>(ProviderCls()->send("NwMU"_fc));
    sets.SetUp();
    Options().clear();
    Modules().providers = provider;
    Modules().scripts = NewOf(scriptsC);
    Modules().pcVolumes = NewOf(pcvC);
    store = NewOf(storeC);
    log = FromWord<ModuleData*>(logC->send("NwMU"_fc));
    oldLog = Lookup("ThLg"_fc, "TRot"_fc);
    Define("TRot"_fc, "ThLg"_fc, ToWord(log));
    hook = NewOf(hookC);
    hook->send("poAd"_fc, "EnHk"_fc);
    client = NewOf(connC);
    Mkdir("src");
    Mkdir("src/docs");
    Mkdir("src/docs/deep");
    Put("src/docs/a.txt", std::string(5000, 'a'));
    Put("src/docs/deep/d.txt", "dd");
    Put("src/b.bin", std::string(70000, 'b'));
    Put("src/c.txt", "c1");
    Mkdir("app");
    Mkdir("out");
    SPSetAppFolder(TString::FromUtf8(vol_ + "/app"), TString(u"T:\\app"));
    volume = Open(Record(u"T:\\src"));
    ASSERT_NE(volume, nullptr);
    LP().volume = volume;
    rec = int32_t(Records().size());
    out = Open(Record(u"T:\\out"));
    ASSERT_NE(out, nullptr);
    outRec = int32_t(Records().size());
    world.objects[rec] = volume;
    world.objects[outRec] = out;
    world.objects[kClient] = client;

    // Set A holds the first state of T:\src, set B a later one.
    sets.CreateFileSetAt(sets.dir + "/Alpha.kbf");
    ASSERT_EQ(sets.set->send("KTrn"_fc, uint64_t(0), 1, 0), 0);
    BackUp(sets.set, At(1));
    setA = sets.set;
    sets.set = nullptr;
    Put("src/c.txt", "c2 later");
    Put("src/e.txt", "eee");
    sets.CreateFileSetAt(sets.dir + "/Beta.kbf");
    ASSERT_EQ(sets.set->send("KTrn"_fc, uint64_t(0), 1, 0), 0);
    BackUp(sets.set, At(2));
    world.objects[kSetA] = setA;
    world.objects[kSetB] = sets.set;
    world.objects[kSetC] = sets.set;
  }
  void TearDown() override {
    DropBackup();
    if (oldLog)
      Define("TRot"_fc, "ThLg"_fc, oldLog);
    else
      Undefine("TRot"_fc, "ThLg"_fc);
    if (setA) setA->send("Dspo"_fc);
    sets.TearDown();
    if (StateVolume()) Close(StateVolume());
    StateVolume() = nullptr;
    if (out) Close(out);
    SPSetAppFolder(TString(), TString());
    hook->send("poRm"_fc, "EnHk"_fc);
    for (ModuleData* o : {store, Modules().scripts, Modules().pcVolumes, hook, client, log}) o->send("Dspo"_fc);
    Modules() = StoreModules{};
    gW = nullptr;
    LiveTreeTest::TearDown();
  }
  void DropBackup() {
    if (!exec) return;
    Undefine("TRot"_fc, "DExc"_fc);
    ExtoData* x = ExtoDataOf(exec);
    for (ModuleData** t : {&x->sourceTree, &x->stateTree})
      if (*t) (*t)->send("Dspo"_fc);
    x->sourceTree = x->stateTree = nullptr;
    exec->send("Dspo"_fc);
    exec = nullptr;
  }
  // Backs T:\src up into set as a session of date with its snapshot, as a backup's
  // item steps do.
  void BackUp(ModuleData* set, const TDate& date) {
    exec = NewOf(gExtoClass);
    ASSERT_EQ(exec->send("Setu"_fc, store, 1, 0), 0);
    Define("TRot"_fc, "DExc"_fc, ToWord(exec));
    ExtoData* x = ExtoDataOf(exec);
    x->destination = set;
    x->destinationRefnum = kTrackerRefnum;
    x->sourceVolume = volume;
    x->sourceRefnum = rec;
    x->sourceCount = 1;
    x->sourceName = TString(u"Volume T");
    x->destinationName = TString(u"Set");
    x->stateFolderFailed = extoCreateStateFolder(exec);
    ASSERT_EQ(exec->send("Esgt"_fc), 0);
    EngineStoreBlock block;
    int32_t pending = 0;
    int outcome = -5;
    MoreIdle();
    ASSERT_EQ(extoPrepareStoreBlock(exec, &block, &date, &pending, &outcome), 0);
    ASSERT_EQ(gBackupExecutorClass->send("EnBk"_fc, &block), 0);
    ASSERT_NE(block.snapshotId, 0);
    ASSERT_EQ(extoPutSnapshot(exec, &block), 0);
    ASSERT_EQ(extoBuildStateFiles(exec, &block, 0), 0);
    ASSERT_EQ(extoBackupStateFolder(exec, &block), 0);
    ASSERT_EQ(set->send("FUpd"_fc), 0);
    DropBackup();
    if (StateVolume()) Close(StateVolume());
    StateVolume() = nullptr;
    std::error_code ec;
    fs::remove_all(vol_ + "/app/KstExec.dir/Exec", ec);
  }
  // The set's snapshot tree with the files at paths (below the backed-up folder)
  // marked as the user interface marks them: detached, matched against the sessions.
  ModuleData* Marked(ModuleData* set, const std::vector<std::u16string>& paths) {
    ModuleData* tree = nullptr;
    const int32_t snap = int32_t(set->send("KTEn"_fc, 0));
    EXPECT_EQ(set->send("KTRq"_fc, snap, 6, &tree, 0), 0);
    if (!tree) return nullptr;
    tree->send("HDet"_fc);
    tree->send("Tall"_fc, 0, 0x440 | 2);
    for (const std::u16string& p : paths) {
      const int32_t n = Node(tree, p);
      EXPECT_NE(n, 0) << std::string(p.begin(), p.end()) << testing::PrintToString(NodeSet(tree));
      if (n) tree->send("Tsfg"_fc, n, 2, 0);
    }
    tree->send("Tsep"_fc, 2, 0, 1, 1);
    tree->send("Tmrm"_fc, 2, 0);
    EXPECT_EQ(set->send("RMat"_fc, tree, kArcMatchTwoPass | kArcMatchKeep), 0);
    tree->send("Tall"_fc, 0, 0x441);
    return tree;
  }
  // The node of a path below the tree's root ('/' between names), or 0.
  static int32_t Node(ModuleData* tree, const std::u16string& path) {
    TreeNodes& n = *TreeNodeSpace(tree);
    int32_t at = n.Root();
    for (size_t from = 0; at && from <= path.size();) {
      const size_t end = std::min(path.find(u'/', from), path.size());
      const std::u16string name = path.substr(from, end - from);
      int32_t found = 0;
      for (uint32_t i = 0; const int32_t c = n.Child(at, i); ++i)
        if (n.Name(c) == name) found = c;
      at = found;
      from = end + 1;
    }
    return at;
  }
  // Runs a retrieve of the marked trees (refnum -> tree) into T:\out through 'ExIV'
  // and waits until the execution has gone: its result.
  intptr_t Retrieve(int32_t mode, const std::vector<std::pair<int32_t, ModuleData*>>& trees, bool withClient = true) {
    const int before = thdCountThreads();
    {
      std::lock_guard<std::mutex> g(world.mu);
      world.done = false;
      world.log.clear();
      world.opened.clear();
      world.released = 0;
    }
    handed.clear();
    ExrvIBlock block;
    block.mode = mode;
    block.trees = new TDict();
    block.sets = new TDict();
    for (const auto& [ref, tree] : trees) {
      ModuleData* set = nullptr;
      EXPECT_EQ(provider->send("PInO"_fc, ref, &set, 0), 0);
      block.sets->Define(ref, ToWord(set));
      block.trees->Define(ref, ToWord(tree));
      // A watcher keyed by the tree: its pool goes with the tree.
      hook->send("poAd"_fc, ToWord(tree));
      handed.push_back(tree);
    }
    block.destinationRefnum = outRec;
    if (withClient) {
      ModuleData* c = nullptr;
      EXPECT_EQ(provider->send("PInO"_fc, kClient, &c, 0), 0);
      block.clientRefnum = kClient;
      block.clientConnection = c;
    }
    gRetrieveExecClass->send("ExIV"_fc, store, 0, &block);
    EXPECT_TRUE(ServeUntil(
        [&] {
          std::lock_guard<std::mutex> g(world.mu);
          return world.done;
        },
        60000));
    EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() <= before; }, 60000));
    std::lock_guard<std::mutex> g(world.mu);
    return world.result;
  }
  // Every instance the block handed is closed, the client released, every tree disposed of.
  void ExpectHandedBack(bool withClient = true) {
    // The execution hands them back as it goes, which may be after the run's end was
    // heard and the thread count first fell (another thread ending meanwhile).
    ServeUntil(
        [&] {
          std::lock_guard<std::mutex> g(world.mu);
          for (const auto& [ref, n] : world.opened)
            if (n != 0) return false;
          for (ModuleData* t : handed)
            if (ModCntPool(ToWord(t)) != 0) return false;
          return world.released == (withClient ? 1 : 0);
        },
        60000);
    std::lock_guard<std::mutex> g(world.mu);
    for (const auto& [ref, n] : world.opened) EXPECT_EQ(n, 0) << ref;
    EXPECT_EQ(world.released, withClient ? 1 : 0);
    for (ModuleData* t : handed) EXPECT_EQ(ModCntPool(ToWord(t)), 0);
  }
  int Count(const std::string& part) {
    std::lock_guard<std::mutex> g(world.mu);
    int n = 0;
    for (const std::string& l : world.log) n += l.find(part) != std::string::npos;
    return n;
  }
  std::string Told() {
    std::lock_guard<std::mutex> g(world.mu);
    return testing::PrintToString(world.log);
  }
  // Sets or clears the immutable attribute of rel: false when the file system refuses.
  bool SetImmutable(const std::string& rel, bool on) {
    const int fd = open((vol_ + "/" + rel).c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
  }
  // The files below T:\out as "path=bytes", folders as "path/".
  std::set<std::string> OutFiles() {
    std::set<std::string> found;
    const fs::path base = vol_ + "/out";
    for (const auto& e : fs::recursive_directory_iterator(base)) {
      const std::string rel = fs::relative(e.path(), base).string();
      if (e.is_directory()) {
        found.insert(rel + "/");
      } else {
        std::string bytes;
        FILE* f = fopen(e.path().c_str(), "rb");
        for (int c; f && (c = fgetc(f)) != EOF;) bytes.push_back(char(c));
        if (f) fclose(f);
        found.insert(rel + "=" + (bytes.size() > 16 ? std::to_string(bytes.size()) + "B" : bytes));
      }
    }
    return found;
  }
};

// Two sets with marked files and one with none: a section and a timing per set with
// files, nothing for the empty one, then the totals; the files of each set land in
// a folder named after it; every instance handed is closed.
TEST_F(XrvTest, TwoSetsEachWithItsSectionThenTheTotals) {
  ModuleData* a = Marked(setA, {u"docs/a.txt", u"c.txt"});
  ModuleData* none = Marked(sets.set, {});
  ModuleData* b = Marked(sets.set, {u"c.txt", u"e.txt"});
  ASSERT_TRUE(a && b && none);
  EXPECT_EQ(Retrieve(2, {{kSetA, a}, {kSetC, none}, {kSetB, b}}), 0) << Told();
  EXPECT_EQ(world.errors, 0);
  EXPECT_EQ(Count("Retrieving from"), 2) << Told();
  EXPECT_EQ(Count("Retrieving from Set Alpha"), 1) << Told();
  EXPECT_EQ(Count("Retrieving from Set Beta"), 1) << Told();
  EXPECT_EQ(Count("Gamma"), 0) << Told();
  // Two sections, each with its summary and time, and the totals.
  EXPECT_EQ(Count("Completed successfully."), 3) << Told();
  EXPECT_EQ(Count("Completed: "), 2) << Told();
  EXPECT_EQ(Count("Performance: "), 3) << Told();
  EXPECT_EQ(OutFiles(), (std::set<std::string>{"Alpha/", "Alpha/docs/", "Alpha/docs/a.txt=5000B", "Alpha/c.txt=c1",
                                               "Beta/", "Beta/c.txt=c2 later", "Beta/e.txt=eee"}));
  ExpectHandedBack();
}

// One set: its section, no totals line.
TEST_F(XrvTest, OneSetLogsNoTotals) {
  ModuleData* a = Marked(setA, {u"c.txt"});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Retrieve(2, {{kSetA, a}}, false), 0) << Told();
  EXPECT_EQ(Count("Retrieving from"), 1) << Told();
  EXPECT_EQ(Count("Completed successfully."), 1) << Told();
  EXPECT_EQ(Count("Performance: "), 1) << Told();
  EXPECT_EQ(OutFiles(), (std::set<std::string>{"Alpha/", "Alpha/c.txt=c1"}));
  ExpectHandedBack(false);
}

// The modes that keep the destination's files: into a new folder named after the
// set with its folders, flat, with the folders that lead to a marked file only, and
// onto the destination's own folders (update).
TEST_F(XrvTest, ModesThatKeepTheDestinationsFiles) {
  struct Case {
    int32_t mode;
    bool minimal;
    std::set<std::string> want;
  } cases[] = {
      {2, false, {"Alpha/", "Alpha/docs/", "Alpha/docs/deep/", "Alpha/docs/deep/d.txt=dd", "Alpha/b.bin=70000B", "keep.txt=k"}},
      {3, false, {"Alpha/", "Alpha/d.txt=dd", "Alpha/b.bin=70000B", "keep.txt=k"}},
      {2, true, {"Alpha/", "Alpha/docs/", "Alpha/docs/deep/", "Alpha/docs/deep/d.txt=dd", "Alpha/b.bin=70000B", "keep.txt=k"}},
      {1, false, {"docs/", "docs/deep/", "docs/deep/d.txt=dd", "b.bin=70000B", "keep.txt=k"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.minimal ? " minimal" : ""));
    for (const auto& e : fs::directory_iterator(vol_ + "/out")) fs::remove_all(e.path());
    Put("out/keep.txt", "k");
    Options().clear();
    if (c.minimal) Options()["MinF"_fc] = 1;
    ModuleData* a = Marked(setA, {u"docs/deep/d.txt", u"b.bin"});
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Retrieve(c.mode, {{kSetA, a}}), 0) << Told();
    EXPECT_EQ(world.errors, 0) << Told();
    EXPECT_EQ(OutFiles(), c.want) << Told();
    EXPECT_EQ(Count("Deleted"), 0) << Told();
    ExpectHandedBack();
  }
}

// What the executor is asked by mode: the words of the request, the option 'RMod'
// as word 2, no folder marked for it, no node paired in advance.
struct Asked {
  uint32_t newTopFolder, writerMode, layout, replaceWordA, replaceWordB, allMarkedFolders, word2;
  int items;
  bool operator==(const Asked&) const = default;
};
Asked gAsked;
intptr_t recordingExecutor(ClassData*, EngineRetrieveBlock* b) {
  gAsked = {b->newTopFolder, b->writerMode, b->layout, b->replaceWordA, b->replaceWordB, b->allMarkedFolders, b->word2,
            b->items.Count()};
  return 0;
}

TEST_F(XrvTest, TheRequestFollowsTheMode) {
  static ClassData* exC = [] {
    ClassData* c = Subclass(Root());
    ModDefineClass(c, "EnBk"_fc, Hnd<recordingExecutor>);
    return c;
  }();
  const intptr_t real = Lookup("@RTX"_fc, "TRot"_fc);
  Define("TRot"_fc, "@RTX"_fc, ToWord(exC));
  struct Case {
    int32_t mode;
    bool minimal;
    Asked want;
  } cases[] = {
      {0, false, {0, 4, 2, 3, 1, 0, 5, 0}}, {1, false, {0, 1, 2, 3, 1, 0, 5, 0}}, {2, false, {1, 3, 2, 1, 1, 0, 5, 0}},
      {2, true, {1, 3, 3, 1, 1, 0, 5, 0}},  {3, false, {1, 3, 1, 1, 1, 0, 5, 0}}, {3, true, {1, 3, 1, 1, 1, 0, 5, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.minimal ? " minimal" : ""));
    Options().clear();
    Options()["RMod"_fc] = 5;
    if (c.minimal) Options()["MinF"_fc] = 1;
    gAsked = {};
    ModuleData* a = Marked(setA, {u"c.txt"});
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Retrieve(c.mode, {{kSetA, a}}), 0) << Told();
    EXPECT_TRUE(gAsked == c.want);
    ExpectHandedBack();
  }
  Define("TRot"_fc, "@RTX"_fc, real);
}

// Mode 0 writes into the destination's own folders and, after a clean run only,
// deletes what no retrieved tree names. A write that fails deletes nothing.
TEST_F(XrvTest, ReplaceDeletesOnlyAfterACleanRun) {
  Mkdir("out/docs");
  Put("out/docs/old.txt", "old");
  Mkdir("out/junk");
  Put("out/junk/x.txt", "x");
  Put("out/stray.txt", "s");
  // A file that cannot be replaced, not even by root: the retrieved c.txt fails there.
  Put("out/c.txt", "fixed");
  ASSERT_TRUE(SetImmutable("out/c.txt", true));
  const std::set<std::string> before = OutFiles();
  ModuleData* a = Marked(setA, {u"docs/a.txt"});
  ModuleData* b = Marked(sets.set, {u"e.txt", u"c.txt"});
  ASSERT_TRUE(a && b);
  Retrieve(0, {{kSetA, a}, {kSetB, b}});
  ASSERT_TRUE(SetImmutable("out/c.txt", false));
  EXPECT_GT(world.errors, 0) << Told();
  EXPECT_EQ(Count("Nothing was deleted on Set Out"), 1) << Told();
  EXPECT_EQ(Count("Deleted:"), 0) << Told();
  std::set<std::string> want = before;
  want.insert({"docs/a.txt=5000B", "e.txt=eee"});
  EXPECT_EQ(OutFiles(), want) << Told();
  ExpectHandedBack();

  // Clean: exactly the retrieved files of both sets stay.
  a = Marked(setA, {u"docs/a.txt"});
  b = Marked(sets.set, {u"e.txt", u"c.txt"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Retrieve(0, {{kSetA, a}, {kSetB, b}}), 0) << Told();
  EXPECT_EQ(world.errors, 0) << Told();
  EXPECT_EQ(OutFiles(), (std::set<std::string>{"docs/", "docs/a.txt=5000B", "c.txt=c2 later", "e.txt=eee"})) << Told();
  EXPECT_EQ(Count("Deleted:"), 3) << Told();
  ExpectHandedBack();
}

// A destination held by a client: the run reserves the client, or fails with the
// reservation's code before anything is written.
TEST_F(XrvTest, TheDestinationsClientIsReserved) {
  world.clientParent = kClient;
  for (const intptr_t code : {intptr_t(0), intptr_t(-530)}) {
    SCOPED_TRACE(code);
    world.reserveCode = code;
    world.reserved = 0;
    for (const auto& e : fs::directory_iterator(vol_ + "/out")) fs::remove_all(e.path());
    ModuleData* a = Marked(setA, {u"c.txt"});
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Retrieve(2, {{kSetA, a}}), code) << Told();
    EXPECT_EQ(world.reserved, 1);
    EXPECT_EQ(Count("The client Set Desk is reserved for this run."), code ? 0 : 1) << Told();
    EXPECT_EQ(Count("The client Set Desk could not be reserved for this run (-530)."), code ? 1 : 0) << Told();
    const std::set<std::string> written = {"Alpha/", "Alpha/c.txt=c1"};
    EXPECT_EQ(OutFiles(), code ? std::set<std::string>() : written);
    ExpectHandedBack();
  }
}

// A locked destination: -1103 before anything is written; everything handed goes back.
TEST_F(XrvTest, ALockedDestinationFails) {
  world.volFlags = 0x1;
  ModuleData* a = Marked(setA, {u"c.txt"});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Retrieve(2, {{kSetA, a}}), kXrvLocked) << Told();
  EXPECT_EQ(Count("is locked"), 1) << Told();
  EXPECT_EQ(Count("Retrieving from"), 0) << Told();
  EXPECT_TRUE(OutFiles().empty());
  ExpectHandedBack();
}

}  // namespace
