// The snapshot retrieve execution over a real local volume and a real file storage
// set: a backup with the snapshot option leaves a state session; once the snapshot
// is gone from the catalog, the set's 'KTRt' has the tracker start the execution
// (pool 'PAtr'), which restores the state session into its state folder and brings
// the snapshot back from the snapshot file found there.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foreman/scripts.h"
#include "foreman/xrs.h"
#include "foreman/xtoint.h"
#include "mover/arx.h"
#include "mover/rex.h"
#include "spine/progress.h"
#include "spine/progstate.h"
#include "spine/runlog.h"
#include "tree/treeclass.h"
#include "vaults/arcmatch.h"
#include "vaults/arcrec.h"
#include "vaults/atra.h"
#include "vaults/tests/arc_fixture.h"
#include "windisk/pcvtop.h"
#include "windisk/tests/livetree_fixture.h"

namespace {

namespace fs = std::filesystem;

TDate At(uint64_t n) { return TDate::FromFileTime(131000000000000000ull + n * 10000000ull); }

// ---- What the runs said: log lines and alerts, from any thread ----
struct Said {
  std::mutex mu;
  std::vector<std::string> log, alerts;
  int routed = 0;     // live trees the provider made ('PoMg' 'VRTM')
  int setClosed = 0;  // 'PInC' of the set's refnum
  bool ended = false;
};
Said* gSaid = nullptr;

intptr_t logPut(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  if (format) line.SPrintf(*format, words);
  std::lock_guard<std::mutex> g(gSaid->mu);
  gSaid->log.push_back(line.ToUtf8());
  for (const char* end : {"Completed", "Ended", "Stopped"})
    if (gSaid->log.back().find(end) != std::string::npos) gSaid->ended = true;
  return 0;
}
void alertSink(int, const TString& text) {
  std::lock_guard<std::mutex> g(gSaid->mu);
  gSaid->alerts.push_back(text.ToUtf8());
}

// ---- The store's modules ----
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

// The state folders' subvolume and the volume object the provider opens for it.
constexpr int32_t kStateRecord = 42;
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

ModuleData*& TheSet() {
  static ModuleData* s = nullptr;
  return s;
}
ClassData* RoutingProviderClass();
intptr_t provRoute(ModuleData* self, uint32_t sel, int32_t rec, ModuleData** out) {
  if (sel != "VRTM"_fc) return -1;
  {
    std::lock_guard<std::mutex> g(gSaid->mu);
    ++gSaid->routed;
  }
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
  if (rec == kTrackerRefnum) {
    *out = TheSet();
    return 0;
  }
  if (rec != kStateRecord) return RoutingProviderClass()->pass("PInO"_fc, rec, out, mode);
  if (!StateVolume()) {
    StateVolume() = NewOf(gVLocClass);
    if (intptr_t r = StateVolume()->send("Setu"_fc, self, rec, "tVLp"_fc, 0)) return r;
  }
  *out = StateVolume();
  return 0;
}
intptr_t provClose(ModuleData*, int32_t rec) {
  if (rec == kTrackerRefnum) {
    std::lock_guard<std::mutex> g(gSaid->mu);
    ++gSaid->setClosed;
    return 0;
  }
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

ClassData* Cls(std::initializer_list<std::pair<uint32_t, Handler>> h) {
  ClassData* c = Subclass(Root());
  for (auto& [sel, fn] : h) ModDefine(c, sel, fn);
  return c;
}

// The tracker as the program has it: the set opened through the provider and handed
// to the execution a member of 'PAtr' starts; closed again when nobody takes it.
ModuleData*& TheStore() {
  static ModuleData* s = nullptr;
  return s;
}
intptr_t trackerRetrieve(ModuleData*, int32_t refnum, const TDate* session, const TString* description) {
  ModuleData* set = nullptr;
  if (intptr_t r = Modules().providers->send("PInO"_fc, refnum, &set, 0)) return r;
  intptr_t slot = kAtraNotTaken;
  TransBlock("PAtr"_fc, "AtRt"_fc, TheStore(), refnum, set, session, description, &slot);
  if (slot != kAtraNotTaken) return slot;
  Modules().providers->send("PInC"_fc, refnum);
  return kQueryCancelled;
}

struct SetFixture : ArcTest {
  void TestBody() override {}
};

// A file tree's nodes as "path size", folders ending with '\'.
std::vector<std::string> Listing(ModuleData* tree) {
  std::vector<std::string> out;
  TreeNodes& t = *TreeNodeSpace(tree);
  t.Walk(0, [&](int32_t n) {
    if (n == 0) return;
    TString path;
    tree->send("Tmph"_fc, n, &path, 0);
    out.push_back(path.ToUtf8() + (n < 0 ? "\\" : " " + std::to_string(t.FileSize(n))));
  });
  return out;
}

class XrsTest : public LiveTreeTest {
 protected:
  SetFixture sets;
  Said said;
  ModuleData* exec = nullptr;  // the backup's
  int threadsBefore_ = 0;       // threads before a run
  ModuleData* log = nullptr;
  intptr_t oldLog = 0;

  void SetUp() override {
    LiveTreeTest::SetUp();
    gSaid = &said;
    static ClassData* scriptsC = Cls({{"SGtO"_fc, Hnd<scrOption>}, {"CSDA"_fc, Hnd<scrPart>}});
    static ClassData* storeC = Cls({{"TSGM"_fc, Hnd<storeModule>}});
    static ClassData* pcvC = Cls({{"VpCS"_fc, Hnd<pcvDefineSub>}});
    static ClassData* logC = Cls({{"LogP"_fc, Hnd<logPut>}});
    provider->send("Dspo"_fc);
    provider = FromWord<ModuleData*>(RoutingProviderClass()->send("NwMU"_fc));
    sets.SetUp();
    ModDefine(sets.tracker->cls, "KTRS"_fc, Hnd<trackerRetrieve>);
    Options().clear();
    Modules().providers = provider;
    Modules().scripts = NewOf(scriptsC);
    Modules().pcVolumes = NewOf(pcvC);
    TheStore() = NewOf(storeC);
    log = FromWord<ModuleData*>(logC->send("NwMU"_fc));
    oldLog = Lookup("ThLg"_fc, "TRot"_fc);
    Define("TRot"_fc, "ThLg"_fc, ToWord(log));
    AlertSetSink(alertSink);
    Mkdir("docs");
    Put("docs/a.txt", std::string(5000, 'a'));
    Put("docs/b.bin", std::string(70000, 'b'));
    Put("c.txt", "c");
    Mkdir("app");
    SPSetAppFolder(TString::FromUtf8(vol_ + "/app"), TString(u"T:\\app"));
    sets.CreateFileSetAt(sets.dir + "/Weekly.kbf");
    ASSERT_EQ(sets.set->send("KTrn"_fc, uint64_t(0), 1, 0), 0);
    TheSet() = sets.set;
    volume = Open(Record(u"T:"));
    ASSERT_NE(volume, nullptr);
    LP().volume = volume;
    rec = int32_t(Records().size());
  }
  void TearDown() override {
    DropBackup();
    AlertSetSink(nullptr);
    if (oldLog)
      Define("TRot"_fc, "ThLg"_fc, oldLog);
    else
      Undefine("TRot"_fc, "ThLg"_fc);
    log->send("Dspo"_fc);
    TheSet() = nullptr;
    sets.TearDown();
    DropStateVolume();
    SPSetAppFolder(TString(), TString());
    for (ModuleData* o : {TheStore(), Modules().scripts, Modules().pcVolumes}) o->send("Dspo"_fc);
    Modules() = StoreModules{};
    gSaid = nullptr;
    LiveTreeTest::TearDown();
  }
  void DropStateVolume() {
    if (StateVolume()) Close(StateVolume());
    StateVolume() = nullptr;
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

  // Backs T: up into the set as a session of date, with the snapshot and its state
  // session unless the option 'Snap' says no, as a backup's item steps do.
  void BackUp(const TDate& date) {
    exec = NewOf(gExtoClass);
    ASSERT_EQ(exec->send("Setu"_fc, TheStore(), 1, 0), 0);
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
    ASSERT_EQ(exec->send("Esgt"_fc), 0);
    EngineStoreBlock block;
    int32_t pending = 0;
    int outcome = -5;
    MoreIdle();
    ASSERT_EQ(extoPrepareStoreBlock(exec, &block, &date, &pending, &outcome), 0);
    ASSERT_EQ(gBackupExecutorClass->send("EnBk"_fc, &block), 0);
    if (block.snapshotId) {
      ASSERT_EQ(extoPutSnapshot(exec, &block), 0);
      ASSERT_EQ(extoBuildStateFiles(exec, &block, 0), 0);
      ASSERT_EQ(extoBackupStateFolder(exec, &block), 0);
    }
    ASSERT_EQ(sets.set->send("FUpd"_fc), 0);
    DropBackup();
    DropStateVolume();
    std::error_code ec;
    fs::remove_all(vol_ + "/app/KstExec.dir/Exec", ec);
  }
  // The catalog's refnum of the session of date, 0 when none.
  int32_t SessionRefnum(const TDate& date) {
    ModuleData* sessions = sets.Data()->sessCon;
    for (int32_t i = 0; i < 16; ++i) {
      const int32_t ref = int32_t(sessions->send("rsen"_fc, i, 1));
      const intptr_t at = sets.set->send("RSIn"_fc, ref);
      TDate d;
      if (ref > 0 && at >= 0 && sets.set->send("RSEn"_fc, int32_t(at), &d) == 0 && d == date) return ref;
    }
    return 0;
  }
  // Asks the set to retrieve the snapshot of the session of date, as the user
  // interface does, and waits until the execution has gone: 'KTRt''s answer.
  intptr_t Retrieve(const TDate& date) {
    const int closed = BeginRun();
    RNList list;
    list.Add(SessionRefnum(date));
    TDateList got;
    const intptr_t r = sets.set->send("KTRt"_fc, &list, &got);
    AwaitGone(closed);
    return r;
  }
  // Clears the end mark; answers how often the set was closed so far.
  int BeginRun() {
    threadsBefore_ = thdCountThreads();
    std::lock_guard<std::mutex> g(said.mu);
    said.ended = false;
    return said.setClosed;
  }
  // Waits for the end line and for the set to be closed once more: the execution
  // closes it last, as it is disposed of.
  void AwaitGone(int closedBefore) {
    EXPECT_TRUE(ServeUntil(
        [&] {
          std::lock_guard<std::mutex> g(said.mu);
          return said.ended && said.setClosed > closedBefore;
        },
        60000));
    EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() <= threadsBefore_; }, 60000));
  }
  bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> g(said.mu);
    for (const std::string& l : said.log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string Told() {
    std::lock_guard<std::mutex> g(said.mu);
    return testing::PrintToString(said.log) + testing::PrintToString(said.alerts);
  }
  // Restores the snapshot ref into a new folder "Weekly" of T:, as a restore does:
  // matched against the sessions, converted for the volume, restored by '@RTX'.
  // The executor's answer; files found in no session fail it.
  intptr_t RestoreSnapshot(int32_t ref) {
    ModuleData* snap = nullptr;
    if (intptr_t r = sets.set->send("KTRq"_fc, ref, 6, &snap, 0)) return r;
    snap->send("HDet"_fc);
    snap->send("Tall"_fc, 0, 0x440);
    snap->send("Tall"_fc, 2, 0);
    snap->send("Tsep"_fc, 2, 0, 1, 1);
    snap->send("Tmrm"_fc, 2, 0);
    intptr_t r = sets.set->send("RMat"_fc, snap, kArcMatchTwoPass | kArcMatchKeep);
    // Every file of the snapshot is held by a session.
    if (r == 0 && snap->send("TCnt"_fc, 0, kArcMatchMark, 0, 0) != 0) r = kErrNotFound;
    snap->send("Tall"_fc, 0, 0x441);
    ModuleData *dest = nullptr, *restore = nullptr;
    if (r == 0) r = provider->send("PoMg"_fc, "VRTM"_fc, rec, &dest, 1);
    if (r == 0) r = provider->send("PoMg"_fc, "VRTM"_fc, rec, &restore, 1);
    int32_t errors = 0;
    if (r == 0) r = dest->send("Tscn"_fc, 0, &errors);
    ModuleData* converter = NewOf(gTreeConvertClass);
    converter->send("Setu"_fc, sets.mainStore);
    if (r == 0) r = converter->send("FStc"_fc, snap, restore, 0);
    if (r == 0) {
      exec = NewOf(gExtoClass);
      exec->send("Setu"_fc, TheStore(), 1, 0);
      Define("TRot"_fc, "DExc"_fc, ToWord(exec));
      EngineRetrieveBlock block;
      block.execution = exec;
      block.source = sets.set;
      block.destination = volume;
      block.tree = restore;
      block.sessionDate = At(9);
      block.sourceId = kTrackerRefnum;
      block.destinationId = rec;
      block.sourceName = block.sourceDisplayName = TString(u"Weekly");
      block.destinationName = block.destinationDisplayName = TString(u"Volume T");
      block.operation = kOpRestore;
      block.allMarkedFolders = 1;
      block.fetchMode = 1;
      block.newTopFolder = 1;
      block.writerMode = 3;
      block.layout = 2;
      block.replaceWordA = block.replaceWordB = 1;
      restore->send("TCpy"_fc, 0, 0, 0, 2, -1);
      restore->send("TFiF"_fc, 2);
      restore->send("Tsep"_fc, 2, -1, 1, -1);
      restore->send("Tmrm"_fc, 2, 0);
      restore->send("tdco"_fc, 0, 2);
      restore->send("Tgc "_fc);
      block.destinationTree = dest;
      r = gRtxClass->send("EnBk"_fc, &block);
      if (r == 0 && !block.completed) r = -1;
      DropBackup();
    }
    for (ModuleData* o : {converter, dest, restore, snap})
      if (o) o->send("Dspo"_fc);
    return r;
  }
  std::string FileBytes(const std::string& rel) {
    std::error_code ec;
    if (!fs::is_regular_file(vol_ + "/" + rel, ec)) return "<none>";
    FILE* f = fopen((vol_ + "/" + rel).c_str(), "rb");
    std::string out;
    for (int c; f && (c = fgetc(f)) != EOF;) out.push_back(char(c));
    if (f) fclose(f);
    return out;
  }
  std::vector<std::string> Snapshot(int32_t ref) {
    ModuleData* tree = nullptr;
    if (sets.set->send("KTRq"_fc, ref, 6, &tree, 0) != 0 || !tree) return {};
    std::vector<std::string> out = Listing(tree);
    sets.set->send("KTRe"_fc, ref, 6);
    return out;
  }
};

// The snapshot deleted from the catalog comes back from the state session: flag 0x2,
// the session's date as snapshot date, the state session's as its session date, the
// same tree; the snapshot file and the state folder are gone, the set is closed.
TEST_F(XrsTest, ADeletedSnapshotComesBackFromItsStateSession) {
  BackUp(At(1));
  ASSERT_EQ(sets.set->send("KTCt"_fc), 1);
  const int32_t ref = int32_t(sets.set->send("KTEn"_fc, 0));
  ArcState before;
  ASSERT_EQ(sets.set->send("KTIn"_fc, ref, &before), 0);
  const std::vector<std::string> tree = Snapshot(ref);
  ASSERT_FALSE(tree.empty());
  const TDate session = At(1);
  TDate state;
  ASSERT_EQ(sets.set->send("RSGS"_fc, &session, &state), 0);
  ASSERT_FALSE(state.IsDefault());
  ASSERT_EQ(sets.set->send("KTDe"_fc, ref, 1), 0);
  ASSERT_EQ(sets.set->send("KTCt"_fc), 0);

  EXPECT_EQ(Retrieve(At(1)), 0);
  EXPECT_TRUE(Logged("Completed successfully.")) << Told();
  ASSERT_EQ(sets.set->send("KTCt"_fc), 1) << Told();
  const int32_t back = int32_t(sets.set->send("KTEn"_fc, 0));
  ArcState after;
  ASSERT_EQ(sets.set->send("KTIn"_fc, back, &after), 0);
  EXPECT_EQ(after.flags & 0x2, 0x2u);
  EXPECT_EQ(after.snapshotDate, At(1));
  EXPECT_EQ(after.volumeUIName.ToUtf8(), before.volumeUIName.ToUtf8());
  EXPECT_EQ(after.ownerName.ToUtf8(), before.ownerName.ToUtf8());
  TDate recorded;
  ASSERT_EQ(sets.set->send("KTGD"_fc, back, &recorded), 0);
  EXPECT_EQ(recorded, state);
  EXPECT_EQ(Snapshot(back), tree);
  EXPECT_FALSE(fs::exists(vol_ + "/app/KstExec.dir/Exec/KestSnp.dat"));
  EXPECT_FALSE(fs::exists(vol_ + "/app/KstExec.dir/Exec"));
  EXPECT_EQ(said.setClosed, 1);
  EXPECT_TRUE(said.alerts.empty()) << Told();

  // Restored, it gives back the files as they were backed up.
  ASSERT_EQ(RestoreSnapshot(back), 0);
  EXPECT_EQ(FileBytes("Weekly/docs/a.txt"), std::string(5000, 'a'));
  EXPECT_EQ(FileBytes("Weekly/docs/b.bin"), std::string(70000, 'b'));
  EXPECT_EQ(FileBytes("Weekly/c.txt"), "c");
}

// The state session a backup writes is known again by a recatalog from an emptied
// catalog: the snapshot comes back from its snapshot file with its tree, the session's
// date as snapshot date and the state session's as its session date.
TEST_F(XrsTest, ARecatalogBringsTheSnapshotBackFromTheStateSession) {
  BackUp(At(1));
  ASSERT_EQ(sets.set->send("KTCt"_fc), 1);
  const std::vector<std::string> tree = Snapshot(int32_t(sets.set->send("KTEn"_fc, 0)));
  ASSERT_FALSE(tree.empty());
  const TDate session = At(1);
  TDate state;
  ASSERT_EQ(sets.set->send("RSGS"_fc, &session, &state), 0);
  ASSERT_EQ(sets.set->send("KTrn"_fc, uint64_t(0), 2, -1), 0);
  ASSERT_EQ(sets.set->send("KTCt"_fc), 0);

  const int closed = BeginRun();
  ModuleData* set = nullptr;
  ASSERT_EQ(Modules().providers->send("PInO"_fc, kTrackerRefnum, &set, 0), 0);
  intptr_t slot = kAtraNotTaken;
  TransBlock("PAtr"_fc, "AtSc"_fc, 1, TheStore(), kTrackerRefnum, set, &slot);
  ASSERT_EQ(slot, 0);
  AwaitGone(closed);
  EXPECT_TRUE(Logged("Completed successfully.")) << Told();
  ASSERT_EQ(sets.set->send("KTCt"_fc), 1) << Told();
  const int32_t back = int32_t(sets.set->send("KTEn"_fc, 0));
  ArcState after;
  ASSERT_EQ(sets.set->send("KTIn"_fc, back, &after), 0);
  EXPECT_EQ(after.snapshotDate, At(1));
  TDate recorded;
  ASSERT_EQ(sets.set->send("KTGD"_fc, back, &recorded), 0);
  EXPECT_EQ(recorded, state);
  TDate linked;
  ASSERT_EQ(sets.set->send("RSGS"_fc, &session, &linked), 0);
  EXPECT_EQ(linked, state);
  EXPECT_EQ(Snapshot(back), tree);
}

// A session without a state session: -2247 and the alert 'NoSS' before any tree is
// asked for; the set is closed.
TEST_F(XrsTest, ASessionWithoutAStateSessionEndsWithNoSS) {
  Options()["Snap"_fc] = 1;  // no snapshot
  BackUp(At(1));
  ASSERT_EQ(sets.set->send("KTCt"_fc), 0);
  said.routed = 0;
  EXPECT_EQ(Retrieve(At(1)), 0);
  EXPECT_TRUE(Logged("The snapshot was not brought back (error -2247).")) << Told();
  EXPECT_TRUE(Logged("Ended with a failure.")) << Told();
  ASSERT_EQ(said.alerts.size(), 1u) << Told();
  EXPECT_NE(said.alerts[0].find("its session has no state session"), std::string::npos) << Told();
  EXPECT_EQ(said.routed, 0);
  EXPECT_FALSE(Logged("Nothing to back up.")) << Told();
  EXPECT_EQ(sets.set->send("KTCt"_fc), 0);
  EXPECT_EQ(said.setClosed, 1);
  EXPECT_FALSE(fs::exists(vol_ + "/app/KstExec.dir/Exec"));
}

// A state session that holds no file: nothing to restore ('SPNo'), then the snapshot
// file is missing: -1101 with the alert 'SnpF'.
TEST_F(XrsTest, AnEmptyStateSessionFailsTheSnapshotFile) {
  Options()["Snap"_fc] = 1;
  BackUp(At(1));
  const TDate empty = At(2);
  ASSERT_EQ(sets.set->send("RSNw"_fc, &empty, "@gtr"_fc, 0), 0);
  ModuleData* t = nullptr;
  ASSERT_EQ(sets.set->send("RSRq"_fc, &empty, 1, &t, 0), 0);
  const TTreeDate when = TTreeDate::FromTDate(empty);
  const TString name(u"State");
  t->send("Tnew"_fc, "Disk"_fc, &when);
  t->send("Tset"_fc, &name, &when, 7, 0);
  t->send("Tchg"_fc);
  ASSERT_EQ(sets.set->send("RSRe"_fc, &empty, 1), 0);
  const TDate session = At(1);
  ASSERT_EQ(sets.set->send("RSSS"_fc, &session, &empty), 0);

  EXPECT_EQ(Retrieve(At(1)), 0);
  EXPECT_TRUE(Logged("Nothing to back up.")) << Told();
  EXPECT_TRUE(Logged("The snapshot was not brought back (error -1101).")) << Told();
  ASSERT_EQ(said.alerts.size(), 1u) << Told();
  EXPECT_NE(said.alerts[0].find("could not be brought back into the catalog"), std::string::npos) << Told();
  EXPECT_EQ(sets.set->send("KTCt"_fc), 0);
  EXPECT_FALSE(fs::exists(vol_ + "/app/KstExec.dir/Exec"));
}

}  // namespace
