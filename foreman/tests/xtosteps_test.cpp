// The backup execution's item steps over a real local volume and a real file
// storage set: the source's live tree is scanned, matched and selected, the request
// filled with the script's options, and '@ARX' backs the tree up into the set.
#include <sys/mount.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "foreman/scripts.h"
#include "foreman/xtoint.h"
#include "mover/arx.h"
#include "spine/progress.h"
#include "spine/progstate.h"
#include "vaults/tests/arc_fixture.h"
#include "windisk/pcvtop.h"
#include "windisk/tests/livetree_fixture.h"

namespace {

// ---- The script, the store and the execution as the steps see them ----

// The script's options by key; keys not there read as 0.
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
// The script's selector ('CSDA' 'Selr'), 0 for none.
int32_t& ScriptSelector() {
  static int32_t s = 0;
  return s;
}
intptr_t scrPart(ModuleData*, int32_t, uint32_t key) { return key == "Selr"_fc ? ScriptSelector() : 0; }
ClassData* ScriptsClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "SGtO"_fc, Hnd<scrOption>);
    ModDefine(c, "CSDA"_fc, Hnd<scrPart>);
    return c;
  }();
  return cls;
}

// The selectors module: "Compression Filter" takes the files named *.txt.
constexpr int32_t kFilterSelector = 9;
bool& FilterDefined() {
  static bool on = false;
  return on;
}
intptr_t selFind(ModuleData*, const TString* name) {
  return FilterDefined() && name && name->Str() == u"Compression Filter" ? kFilterSelector : 0;
}
// The code the selectors answer instead of applying one, 0 for none.
int32_t& SelectorFails() {
  static int32_t code = 0;
  return code;
}
intptr_t selApply(ModuleData*, int32_t, ModuleData* tree, uint32_t mark, intptr_t) {
  if (SelectorFails()) return SelectorFails();
  TreeNodes& t = *TreeNodeSpace(tree);
  t.Walk(0, [&](int32_t n) {
    if (n > 0 && t.Name(n).ends_with(u".txt")) t.SetFlags(n, mark, 0);
  });
  return 0;
}
ClassData* SelectorsClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "CSFd"_fc, Hnd<selFind>);
    ModDefine(c, "TsSl"_fc, Hnd<selApply>);
    return c;
  }();
  return cls;
}

// The store's modules.
struct StoreModules {
  ModuleData* pcVolumes = nullptr;
  ModuleData* providers = nullptr;
  ModuleData* scripts = nullptr;
  ModuleData* selectors = nullptr;
};
StoreModules& Modules() {
  static StoreModules m;
  return m;
}
intptr_t storeModule(ModuleData*, uint32_t sig) {
  switch (sig) {
    case "PRO1"_fc: return ToWord(Modules().providers);
    case "SCRS"_fc: return ToWord(Modules().scripts);
    case "SELS"_fc: return ToWord(Modules().selectors);
    case "PPR1"_fc: return ToWord(Modules().pcVolumes);
  }
  return 0;
}
intptr_t storeController(ModuleData*, int32_t rec) {
  return rec == kFilterSelector ? ToWord(Modules().selectors) : 0;
}
ClassData* StoreClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "TSGM"_fc, Hnd<storeModule>);
    ModDefine(c, "TSCM"_fc, Hnd<storeController>);
    return c;
  }();
  return cls;
}

// The state folder's volume: its record and the volume object the provider opens.
constexpr int32_t kStateRecord = 42;
ModuleData*& StateVolume() {
  static ModuleData* v = nullptr;
  return v;
}
intptr_t pcvDefineSub(ModuleData*, const hostio::TPCFolderLoc* folder) {
  const hostio::TPCString& path = folder->Path();
  // A subvolume of the source's volume (the first record).
  DbvData d = Records().begin()->second;
  d.folder.SetPath(&path);
  Records()[kStateRecord] = d;
  return kStateRecord;
}
ClassData* PcVolumesClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VpCS"_fc, Hnd<pcvDefineSub>);
    return c;
  }();
  return cls;
}

// The provider routes 'VRTM' to a new live tree of the volume record.
intptr_t provRoute(ModuleData* self, uint32_t sel, int32_t rec, ModuleData** out) {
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
ClassData* RoutingProviderClass();
intptr_t provOpen(ModuleData* self, int32_t rec, ModuleData** out, intptr_t mode) {
  if (rec != kStateRecord) return RoutingProviderClass()->pass("PInO"_fc, rec, out, mode);
  if (!StateVolume()) {  // made once the folder and its record are there
    StateVolume() = NewOf(gVLocClass);
    if (intptr_t r = StateVolume()->send("Setu"_fc, self, rec, "tVLp"_fc, 0)) return r;
  }
  *out = StateVolume();
  return 0;
}
intptr_t provClose(ModuleData*, int32_t rec) {
  return rec == kStateRecord ? 0 : RoutingProviderClass()->pass("PInC"_fc, rec);
}
ClassData* RoutingProviderClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(LiveProviderClass());
    ModDefine(c, "PoMg"_fc, Hnd<provRoute>);
    ModDefine(c, "PInO"_fc, Hnd<provOpen>);
    ModDefine(c, "PInC"_fc, Hnd<provClose>);
    return c;
  }();
  return cls;
}

// What the execution reported: 'EnEf' class and text, and the 'Essb' marks.
struct Report {
  intptr_t cls;
  std::string text;
};
std::vector<Report>& Errors() {
  static std::vector<Report> r;
  return r;
}
ClassData*& ExecCls() {
  static ClassData* c = nullptr;
  return c;
}
intptr_t execError(ModuleData*, intptr_t c, const TString* f, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3,
                   intptr_t a4, intptr_t a5, intptr_t a6, intptr_t a7) {
  const intptr_t w[10] = {a0, a1, a2, a3, a4, a5, a6, a7};
  TString text;
  if (f) text.SPrintf(*f, w);
  Errors().push_back({c, text.ToUtf8()});
  return ExecCls()->pass("EnEf"_fc, c, f, a0, a1, a2, a3, a4, a5, a6, a7);
}
intptr_t execSetBad(ModuleData*, intptr_t isSource, intptr_t reason) {
  Errors().push_back({-1, "marked " + std::to_string(isSource) + " " + std::to_string(reason)});
  return 0;
}
ClassData* ExecutionClass() {
  if (!ExecCls()) {
    ExecCls() = Subclass(gExtoClass);
    ModDefine(ExecCls(), "EnEf"_fc, Hnd<execError>);
    ModDefine(ExecCls(), "Essb"_fc, Hnd<execSetBad>);
  }
  return ExecCls();
}

// The storage set's fixture, used from the volume's.
struct SetFixture : ArcTest {
  void TestBody() override {}
};

TDate At(uint64_t n) { return TDate::FromFileTime(131000000000000000ull + n * 10000000ull); }

class XtoStepsTest : public LiveTreeTest {
 protected:
  SetFixture sets;
  ModuleData* store = nullptr;
  ModuleData* exec = nullptr;
  std::string doc;

  void SetUp() override {
    LiveTreeTest::SetUp();
    provider->send("Dspo"_fc);
    provider = FromWord<ModuleData*>(RoutingProviderClass()->send("NwMU"_fc));
    sets.SetUp();
    Options().clear();
    Errors().clear();
    FilterDefined() = false;
    ScriptSelector() = 0;
    SelectorFails() = 0;
    Modules().providers = provider;
    Modules().scripts = NewOf(ScriptsClass());
    Modules().selectors = NewOf(SelectorsClass());
    Modules().pcVolumes = NewOf(PcVolumesClass());
    store = NewOf(StoreClass());
    Mkdir("docs");
    Put("docs/a.txt", std::string(5000, 'a'));
    Put("docs/b.bin", std::string(70000, 'b'));
    Put("c.txt", "c");
  }
  void TearDown() override {
    if (exec) {
      Undefine("TRot"_fc, "DExc"_fc);
      ExtoData* x = ExtoDataOf(exec);
      for (ModuleData** t : {&x->sourceTree, &x->stateTree})
        if (*t) (*t)->send("Dspo"_fc);
      x->sourceTree = x->stateTree = nullptr;
      exec->send("Dspo"_fc);
    }
    sets.TearDown();
    if (StateVolume()) Close(StateVolume());
    StateVolume() = nullptr;
    SPSetAppFolder(TString(), TString());
    for (ModuleData* o : {store, Modules().scripts, Modules().selectors, Modules().pcVolumes}) o->send("Dspo"_fc);
    Modules() = StoreModules{};
    LiveTreeTest::TearDown();
  }

  // The set's data file at path, its medium named as creation does.
  void MakeSet(const std::string& path) {
    doc = path;
    sets.CreateFileSetAt(path);
    ASSERT_EQ(sets.set->send("KTrn"_fc, uint64_t(0), 1, 0), 0);
  }
  // An execution at the item of volume T: into the set.
  void MakeExecution() {
    volume = Open(Record(u"T:"));
    ASSERT_NE(volume, nullptr);
    LP().volume = volume;
    rec = int32_t(Records().size());
    exec = NewOf(ExecutionClass());
    ASSERT_EQ(exec->send("Setu"_fc, store, 1, 0), 0);
    Define("TRot"_fc, "DExc"_fc, ToWord(exec));
    ExtoData* x = ExtoDataOf(exec);
    x->destination = sets.set;
    x->destinationRefnum = kTrackerRefnum;
    x->sourceVolume = volume;
    x->sourceRefnum = rec;
    x->sourceCount = 1;
    x->sourceName = TString(u"Volume T");
    x->destinationName = TString(u"Weekly");
    x->stateFolderFailed = extoCreateStateFolder(exec);
  }
  // The steps up to a filled request: 0 or the first code.
  int32_t Prepare(EngineStoreBlock* block, const TDate& date, int32_t* pending) {
    if (intptr_t r = exec->send("Esgt"_fc)) return int32_t(r);
    int outcome = -5;
    MoreIdle();  // as the item's summary leaves it
    const int32_t r = extoPrepareStoreBlock(exec, block, &date, pending, &outcome);
    EXPECT_EQ(outcome, r ? kExtoNext : kExtoGoOn);
    return r;
  }
  // One backup of the volume into the set under date, through the steps: '@ARX''s answer.
  intptr_t BackupOnce(const TDate& date) {
    ExtoData* x = ExtoDataOf(exec);
    if (x->sourceTree) x->sourceTree->send("Dspo"_fc);
    x->sourceTree = nullptr;
    EngineStoreBlock block;
    int32_t pending = 0;
    if (int32_t r = Prepare(&block, date, &pending)) return r;
    intptr_t r = gBackupExecutorClass->send("EnBk"_fc, &block);
    if (r == 0) {
      r = extoPutSnapshot(exec, &block);
    } else {
      extoDropSnapshot(exec);
    }
    // The item's end: its snapshot file goes with its state folder.
    if (x->snapFile) {
      x->snapFile->send("Dspo"_fc);
      x->snapFile = nullptr;
      std::remove((vol_ + "/app/KstExec.dir/Exec/KestSnp.dat").c_str());
    }
    return r;
  }
  // The names of the files of the set's one snapshot; empty when it holds another count.
  std::set<std::u16string> SnapshotFiles() {
    std::set<std::u16string> names;
    const int32_t ref = int32_t(sets.set->send("KTEn"_fc, 0));
    ModuleData* tree = nullptr;
    if (sets.set->send("KTCt"_fc) != 1 || sets.set->send("KTRq"_fc, ref, 6, &tree, 0) != 0) return names;
    TreeNodes& t = *TreeNodeSpace(tree);
    t.Walk(0, [&](int32_t n) {
      if (n > 0) names.insert(t.Name(n));
    });
    sets.set->send("KTRe"_fc, ref, 6);
    return names;
  }
  // The names of the files of the session of date, from the catalog.
  std::set<std::u16string> SessionFiles(const TDate& date) {
    std::set<std::u16string> names;
    ModuleData* session = nullptr;
    if (sets.set->send("RSRq"_fc, &date, 5, &session, 0) != 0) return names;
    TreeNodes& t = *TreeNodeSpace(session);
    t.Walk(0, [&](int32_t n) {
      if (n > 0) names.insert(t.Name(n));
    });
    sets.set->send("RSRe"_fc, &date, 5);
    return names;
  }
  std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The node of a path below the root in tree t, or 0.
  static int32_t Node(ModuleData* t, const std::u16string& rel) { return Find(t, rel); }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const Report& r : Errors()) out.push_back(r.text);
    return out;
  }
};

// A set kept inside the folder it backs up leaves its data file and its catalog fork
// out of the tree, whatever the volume's kind: neither is read into the session.
TEST_F(XtoStepsTest, TheSetsOwnFilesInsideTheSourceAreNotBackedUp) {
  MakeSet(vol_ + "/Weekly.kbf");
  ASSERT_TRUE(Exists("Weekly.kbf"));
  ASSERT_TRUE(Exists("Weekly.kbf.kfc"));
  Options()["Snap"_fc] = 1;  // off
  MakeExecution();
  EngineStoreBlock block;
  int32_t pending = 0;
  ASSERT_EQ(Prepare(&block, At(1), &pending), 0);
  ExtoData* x = ExtoDataOf(exec);
  EXPECT_EQ(Node(x->sourceTree, u"Weekly.kbf"), 0);
  EXPECT_EQ(Node(x->sourceTree, u"Weekly.kbf.kfc"), 0);
  EXPECT_GT(Node(x->sourceTree, u"c.txt"), 0);
  EXPECT_EQ(block.compress, 0u);
  EXPECT_EQ(block.fetchMode, 1);
  EXPECT_EQ(block.operation, kOpBackup);
  EXPECT_EQ(block.snapshotId, 0);

  ASSERT_EQ(gBackupExecutorClass->send("EnBk"_fc, &block), 0) << testing::PrintToString(Texts());
  ModuleData* session = nullptr;
  ASSERT_EQ(sets.set->send("RSRq"_fc, &block.sessionDate, 5, &session, 0), 0);
  std::set<std::u16string> names;
  TreeNodes& t = *TreeNodeSpace(session);
  t.Walk(0, [&](int32_t n) {
    if (n > 0) names.insert(t.Name(n));
  });
  sets.set->send("RSRe"_fc, &block.sessionDate, 5);
  EXPECT_EQ(names, (std::set<std::u16string>{u"a.txt", u"b.bin", u"c.txt"}));
  EXPECT_TRUE(Errors().empty()) << testing::PrintToString(Texts());
}

// 'Comp' marks every node for the compressor, or with a selector named "Compression
// Filter" only the files it takes; without 'Comp' nothing is compressed.
TEST_F(XtoStepsTest, CompressionWithAndWithoutTheFilter) {
  MakeSet(sets.dir + "/Weekly.kbf");
  Options()["Snap"_fc] = 1;
  MakeExecution();
  struct Case {
    int32_t comp;
    bool filter;
    uint32_t compressWord;
    std::set<std::u16string> marked;
  } cases[] = {
      {0, false, 0, {}},
      {1, false, 1, {u"a.txt", u"b.bin", u"c.txt"}},
      {1, true, 1, {u"a.txt", u"c.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.comp) + (c.filter ? " filter" : ""));
    Options()["Comp"_fc] = c.comp;
    FilterDefined() = c.filter;
    ExtoData* x = ExtoDataOf(exec);
    if (x->sourceTree) x->sourceTree->send("Dspo"_fc);
    x->sourceTree = nullptr;
    EngineStoreBlock block;
    int32_t pending = 0;
    ASSERT_EQ(Prepare(&block, At(1), &pending), 0);
    EXPECT_EQ(block.compress, c.compressWord);
    std::set<std::u16string> marked;
    TreeNodes& t = *TreeNodeSpace(x->sourceTree);
    t.Walk(0, [&](int32_t n) {
      if (n > 0 && (t.Flags(n) & 0x4)) marked.insert(t.Name(n));
    });
    EXPECT_EQ(marked, c.marked);
  }
  EXPECT_TRUE(Errors().empty()) << testing::PrintToString(Texts());
}

// 'Move' prepares the backup as any other: the files are deleted only after the
// compare (extoMoveFiles), and -1 says the option is off.
TEST_F(XtoStepsTest, AMovePreparesTheBackupAsAnyOther) {
  MakeSet(sets.dir + "/Weekly.kbf");
  Options()["Snap"_fc] = 1;
  MakeExecution();
  EXPECT_EQ(extoMoveFiles(exec, nullptr, nullptr), -1);  // the option is off

  Options()["Move"_fc] = 1;
  EngineStoreBlock block;
  int32_t pending = 0;
  ASSERT_EQ(Prepare(&block, At(1), &pending), 0);
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(ExecDataOf(exec)->sourceResult, 0);
  EXPECT_TRUE(Errors().empty());
  EXPECT_TRUE(Exists("c.txt"));
}

// With 'Snap' on: the snapshot goes into the catalog and into "KestSnp.dat" in the
// execution's state folder, the volume's security state into "KestSec.dat" beside
// it, and the folder is backed up in a session of its own that becomes the item
// session's state session. The snapshot's record says the security was saved.
TEST_F(XtoStepsTest, TheSnapshotAndTheStateFolderAreSaved) {
  Mkdir("app");
  SPSetAppFolder(TString::FromUtf8(vol_ + "/app"), TString(u"T:\\app"));
  MakeSet(sets.dir + "/Weekly.kbf");
  MakeExecution();
  ExtoData* x = ExtoDataOf(exec);
  ASSERT_EQ(x->stateFolderFailed, 0);
  ASSERT_EQ(x->stateVolume, StateVolume());
  EngineStoreBlock block;
  int32_t pending = 0;
  ASSERT_EQ(Prepare(&block, At(1), &pending), 0);
  EXPECT_NE(block.snapshotId, 0);
  EXPECT_EQ(block.snapshotFile, x->snapFile);
  ASSERT_NE(x->snapFile, nullptr);
  EXPECT_TRUE(Exists("app/KstExec.dir/Exec/KestSnp.dat"));
  EXPECT_EQ(block.mediaFlags & kArxMediaMoreFollow, kArxMediaMoreFollow);
  EXPECT_EQ(block.reportDriverError, 0u);

  ASSERT_EQ(gBackupExecutorClass->send("EnBk"_fc, &block), 0) << testing::PrintToString(Texts());
  // The snapshot is listed only once its session is recorded.
  EXPECT_EQ(sets.set->send("KTCt"_fc), 0);
  ASSERT_EQ(extoPutSnapshot(exec, &block), 0);
  EXPECT_EQ(sets.set->send("KTCt"_fc), 1);
  EXPECT_EQ(sets.set->send("KTEn"_fc, 0), block.snapshotId);
  EXPECT_EQ(extoBuildStateFiles(exec, &block, 0), 0) << testing::PrintToString(Texts());
  EXPECT_EQ(x->snapFile, nullptr);
  EXPECT_TRUE(Exists("app/KstExec.dir/Exec/KestSec.dat"));
  uint8_t record[kVolStateSize] = {};
  const intptr_t meta = sets.set->send("KTGM"_fc, block.snapshotId, 0);
  ASSERT_GT(meta, 0);
  auto* catalog = FromWord<ModuleData*>(sets.set->send("RGTy"_fc));
  ASSERT_EQ(catalog->send("TSBR"_fc, int32_t(meta), kVolStateKey, record, kVolStateSize), 0);
  PcVolStateInfo info;
  ASSERT_EQ(info.Import(record, kVolStateSize), 0);
  EXPECT_EQ(info.securityTried, 1u);
  EXPECT_EQ(info.systemVolume, 0u);
  ASSERT_EQ(extoBackupStateFolder(exec, &block), 0) << testing::PrintToString(Texts());
  EXPECT_EQ(sets.set->send("KTCt"_fc), 1);
  EXPECT_EQ(sets.set->send("RSCt"_fc, 1), 1);  // the state session is hidden
  TDate state;
  sets.set->send("RSGS"_fc, &block.sessionDate, &state);
  ASSERT_FALSE(state.IsDefault());
  EXPECT_LT(block.sessionDate, state);
  ModuleData* session = nullptr;
  ASSERT_EQ(sets.set->send("RSRq"_fc, &state, 5, &session, 0), 0);
  std::set<std::u16string> names;
  TreeNodes& t = *TreeNodeSpace(session);
  t.Walk(0, [&](int32_t n) {
    if (n > 0) names.insert(t.Name(n));
  });
  EXPECT_EQ(names, (std::set<std::u16string>{u"KestSnp.dat", u"KestSec.dat"}));
  sets.set->send("RSRe"_fc, &state, 5);
  EXPECT_TRUE(Errors().empty()) << testing::PrintToString(Texts());
}

// State files the volume cannot make, for a cause it does not report itself (here a
// state folder it cannot place): the backup reports it once, and it counts as an error.
TEST_F(XtoStepsTest, StateFilesNotMadeAreReported) {
  Mkdir("app");
  SPSetAppFolder(TString::FromUtf8(vol_ + "/app"), TString(u"T:\\app"));
  MakeSet(sets.dir + "/Weekly.kbf");
  MakeExecution();
  ExtoData* x = ExtoDataOf(exec);
  ASSERT_EQ(x->stateFolderFailed, 0);
  EngineStoreBlock block;
  int32_t pending = 0;
  ASSERT_EQ(Prepare(&block, At(1), &pending), 0);
  ASSERT_EQ(gBackupExecutorClass->send("EnBk"_fc, &block), 0) << testing::PrintToString(Texts());
  ASSERT_TRUE(Errors().empty()) << testing::PrintToString(Texts());
  const hostio::TPCFolderLoc kept = x->stateFolder;
  x->stateFolder = hostio::TPCFolderLoc();
  EXPECT_NE(extoBuildStateFiles(exec, &block, 0), 0);
  x->stateFolder = kept;
  ASSERT_EQ(Errors().size(), 1u) << testing::PrintToString(Texts());
  EXPECT_EQ(Errors()[0].cls, 11);
  EXPECT_NE(Errors()[0].text.find("could not be saved"), std::string::npos) << Errors()[0].text;
}

// A full disk under a file set's data file: the backup answers a code with an error
// line; once there is room again the next backup appends, and what the earlier
// session wrote stays as it was.
TEST_F(XtoStepsTest, AFullDiskIsAFailureAndTheNextBackupAppends) {
  const std::string disk = sets.dir + "/disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=3m") != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  Mkdir("app");
  SPSetAppFolder(TString::FromUtf8(vol_ + "/app"), TString(u"T:\\app"));
  MakeSet(disk + "/Weekly.kbf");
  MakeExecution();
  ASSERT_EQ(BackupOnce(At(1)), 0) << testing::PrintToString(Texts());
  EXPECT_TRUE(Errors().empty()) << testing::PrintToString(Texts());
  const std::set<std::u16string> first{u"a.txt", u"b.bin", u"c.txt"};
  EXPECT_EQ(SessionFiles(At(1)), first);
  const std::string written = FileBytes(doc);

  std::mt19937 noise(7);
  std::string big(4 << 20, '\0');
  for (char& c : big) c = char(noise());
  Put("big.bin", big);
  Errors().clear();
  EXPECT_NE(BackupOnce(At(2)), 0);
  bool reported = false;
  for (const Report& r : Errors()) reported |= r.cls > 0;
  EXPECT_TRUE(reported) << testing::PrintToString(Texts());
  // The failed backup left the volume's last snapshot as it was.
  EXPECT_EQ(SnapshotFiles(), first);

  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT, "size=20m"), 0);
  Errors().clear();
  ASSERT_EQ(BackupOnce(At(3)), 0) << testing::PrintToString(Texts());
  EXPECT_TRUE(SessionFiles(At(3)).count(u"big.bin"));
  EXPECT_TRUE(SnapshotFiles().count(u"big.bin")) << testing::PrintToString(Texts());
  EXPECT_EQ(SessionFiles(At(1)), first);
  const std::string now = FileBytes(doc);
  ASSERT_GT(now.size(), written.size());
  // The first session's data is where it was: the appends began after it.
  const size_t from = size_t(kDevFileDataOffset), to = written.size() - kDevBlockSize;
  EXPECT_EQ(now.compare(from, to - from, written, from, to - from), 0);
}

// The script's selector takes the files for the backup; when it fails the tree is
// not built and the failure is reported.
TEST_F(XtoStepsTest, TheScriptsSelectorTakesTheFilesOrItsFailureIsReported) {
  MakeSet(sets.dir + "/Weekly.kbf");
  Options()["Snap"_fc] = 1;
  MakeExecution();
  ScriptSelector() = kFilterSelector;
  EngineStoreBlock block;
  int32_t pending = 0;
  ASSERT_EQ(Prepare(&block, At(1), &pending), 0);
  std::set<std::u16string> taken;
  TreeNodes& t = *TreeNodeSpace(ExtoDataOf(exec)->sourceTree);
  t.Walk(0, [&](int32_t n) {
    if (n > 0 && (t.Flags(n) & 0x2)) taken.insert(t.Name(n));
  });
  EXPECT_EQ(taken, (std::set<std::u16string>{u"a.txt", u"c.txt"}));
  EXPECT_TRUE(Errors().empty()) << testing::PrintToString(Texts());

  ExtoData* x = ExtoDataOf(exec);
  x->sourceTree->send("Dspo"_fc);
  x->sourceTree = nullptr;
  SelectorFails() = -50;
  EXPECT_EQ(exec->send("Esgt"_fc), -50);
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_EQ(Errors()[0].cls, 10);
  EXPECT_NE(Errors()[0].text.find("-50"), std::string::npos) << Errors()[0].text;
}

// A share's users are told and logged off before its backup ('Logo'): the delay is
// the option's minutes; when the wait is stopped, the share's disconnect is ended and
// the item stops.
struct ShareCalls {
  std::vector<std::string> heard;
  intptr_t waitAnswer = 0;
};
ShareCalls& Share() {
  static ShareCalls c;
  return c;
}
intptr_t shareDelay(ModuleData*, const TInterval* delay, const TString*) {
  Share().heard.push_back("VSdD " + std::to_string(delay->GetSeconds()));
  return 0;
}
intptr_t shareWait(ModuleData*, const TString*) {
  Share().heard.push_back("VSdW");
  return Share().waitAnswer;
}
intptr_t shareEnd(ModuleData*) {
  Share().heard.push_back("VSdE");
  return 0;
}

TEST_F(XtoStepsTest, UsersOfAShareAreLoggedOffFirst) {
  MakeSet(sets.dir + "/Weekly.kbf");
  Options()["Snap"_fc] = 1;
  MakeExecution();
  static ClassData* shareClass = nullptr;
  if (!shareClass) {
    shareClass = Subclass(Root());
    ModDefine(shareClass, "VSdD"_fc, Hnd<shareDelay>);
    ModDefine(shareClass, "VSdW"_fc, Hnd<shareWait>);
    ModDefine(shareClass, "VSdE"_fc, Hnd<shareEnd>);
  }
  Options()["Logo"_fc] = 1;
  Options()["LogT"_fc] = 5;
  ExtoData* x = ExtoDataOf(exec);
  for (const intptr_t answer : {intptr_t(0), intptr_t(kExecStopped)}) {
    SCOPED_TRACE(answer);
    Share() = ShareCalls{};
    Share().waitAnswer = answer;
    ModuleData* real = x->sourceVolume;
    ModuleData* share = NewOf(shareClass);
    if (x->sourceTree) x->sourceTree->send("Dspo"_fc);
    x->sourceTree = nullptr;
    ASSERT_EQ(exec->send("Esgt"_fc), 0);
    x->sourceVolume = share;  // only the log-off step speaks to it
    EngineStoreBlock block;
    int32_t pending = 0;
    int outcome = -5;
    const TDate date = At(1);
    const int32_t r = extoPrepareStoreBlock(exec, &block, &date, &pending, &outcome);
    x->sourceVolume = real;
    share->send("Dspo"_fc);
    EXPECT_EQ(r, answer);
    const std::vector<std::string> want =
        answer ? std::vector<std::string>{"VSdD 300", "VSdW", "VSdE"} : std::vector<std::string>{"VSdD 300", "VSdW"};
    EXPECT_EQ(Share().heard, want);
  }
  Options().erase("Logo"_fc);
  Options().erase("LogT"_fc);
}

}  // namespace
