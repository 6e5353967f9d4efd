// The restore execution over stand-ins of the script, the provider, the storage
// set, the volume, the trees and the restore executor: what it refuses, the
// snapshot it takes and the request it hands over.
#include "foreman/records.h"
#include "foreman/ximm.h"
#include "xre_fixture.h"

using namespace xre_fixture;

namespace {

TEST_F(XreTest, RestoreScriptsFindTheRestoreExecution) {
  ClassData* found = nullptr;
  TransBlock(gExecClass, "XEFd"_fc, kScrRestore, &found);
  EXPECT_EQ(found, gRestoreExecClass);
  found = nullptr;
  TransBlock(gExecClass, "XEFd"_fc, kScrBackup, &found);
  EXPECT_NE(found, gRestoreExecClass);
}

// Modes 0 and 1 write onto the destination's own folders, mode 0 as fresh ones (never
// cleared), and delete nothing before the executor; mode 0 deletes afterwards, and
// only after a clean run.
TEST_F(XreTest, ModesThatKeepTheDestinationDeleteOnlyAfterACleanRun) {
  const struct {
    int32_t mode;
    int32_t result;
    bool error;
    bool deletes;
  } cases[] = {
      {0, 0, false, true},         {0, kErrWriteFault, false, false}, {0, 0, true, false},
      {0, kExecStopped, false, false}, {1, 0, false, false},          {1, kErrWriteFault, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.result) + " " + std::to_string(c.error));
    world.mode = c.mode;
    world.executorResult = c.result;
    world.executorError = c.error;
    world.volFlags = 2;  // system files to keep
    world.calls.clear(), world.log.clear(), world.made.clear(), world.ended = false, world.ran = false;
    Run(5);
    ASSERT_TRUE(world.ran);
    const uint32_t want[9] = {0, 0, 1, c.mode == 0 ? 4u : 1u, 2, 3, 1, kOpRestore, 1};
    EXPECT_TRUE(std::equal(want, want + 9, world.words));
    EXPECT_EQ(world.blockDestTree, world.made[0]);
    // The destination's selectors, and where the executor ran among them.
    std::vector<std::string> seen;
    {
      std::lock_guard<std::mutex> g(world.mu);
      for (const std::string& call : world.calls) {
        if (call.rfind("executor ", 0) == 0) seen.push_back("executor");
        if (call.rfind("destination ", 0) == 0) seen.push_back(call.substr(12, 4));
      }
    }
    std::vector<std::string> before = {"Tscn", "T1cr", "T1cr", "Tall", "TPfS", "executor"};
    if (c.deletes) {
      for (const char* s : {"Tall", "TPfS", "TCpy", "Tsep", "Tdlf"}) before.push_back(s);
    }
    EXPECT_EQ(seen, before);
    EXPECT_EQ(Logged("Nothing was deleted on Data"), c.mode == 0 && !c.deletes);
  }
}

TEST_F(XreTest, AScriptRunByHandHasNoRestoreTreeAndIsRefused) {
  Run(0);
  EXPECT_TRUE(Logged("Start: Restore \"Restore Docs\" by hand"));
  EXPECT_TRUE(Logged("has no files to restore"));
  EXPECT_TRUE(Logged("Ended with a failure."));
  EXPECT_FALSE(world.ran);
}

// The immediate restore runs on the set, volume and trees the interface handed it: no
// snapshot tree is asked for and no tree made; afterwards the set and volume it was
// handed are closed and a client given with its connection released.
intptr_t clientRelease(ModuleData*, int32_t how) {
  std::lock_guard<std::mutex> g(gW->mu);
  gW->calls.push_back("client nRel " + std::to_string(how));
  return 0;
}

TEST_F(XreTest, AnImmediateRestoreRunsOnWhatItWasHandedAndClosesIt) {
  constexpr int32_t kClientRef = 800;
  ModuleData* connection = FromWord<ModuleData*>(Cls({{"nRel"_fc, Hnd<clientRelease>}})->send("NwMU"_fc));
  for (const bool client : {false, true}) {
    SCOPED_TRACE(client);
    {
      std::lock_guard<std::mutex> g(world.mu);
      world.calls.clear(), world.log.clear(), world.made.clear(), world.opens.clear();
      world.ended = false, world.ran = false;
    }
    ExreIBlock b;
    b.mode = kXreModeNewFolder;
    ASSERT_EQ(gProvider->send("PInO"_fc, kSetRef, &b.storageSet, 0), 0);
    ASSERT_EQ(gProvider->send("PInO"_fc, kVolRef, &b.destinationVolume, 0), 0);
    ModuleData* tree = NewTree("handed");
    b.restoreTree = tree;
    b.snapshotTreeKind = "@tnt"_fc;
    b.storageSetRefnum = kSetRef;
    b.destinationRefnum = kVolRef;
    if (client) {
      b.destinationClientRefnum = kClientRef;
      b.destinationClientConnection = connection;
      std::lock_guard<std::mutex> g(world.mu);
      world.opens[kClientRef] = 1;
    }
    ClassData* cls = SpineLookup(kImmediateRestoreSig);
    ASSERT_NE(cls, nullptr);
    ASSERT_EQ(cls->send("ExIR"_fc, store, kScript, &b), 0);
    b.Reset();
    ASSERT_TRUE(ServeUntil(
        [&] {
          std::lock_guard<std::mutex> g(world.mu);
          return world.ended;
        },
        30000));
    ASSERT_TRUE(ServeUntil([&] { return thdCountThreads() <= threads; }, 30000));
    EXPECT_TRUE(Logged("Start: Restore \"Restore Docs\" by hand"));
    EXPECT_TRUE(Logged("Completed successfully."));
    ASSERT_TRUE(world.ran);
    EXPECT_EQ(world.blockTree, tree);
    EXPECT_TRUE(world.made.empty());
    EXPECT_TRUE(CallsOf("set").empty()) << testing::PrintToString(world.calls);
    std::lock_guard<std::mutex> g(world.mu);
    EXPECT_EQ(std::count(world.calls.begin(), world.calls.end(), "client nRel 0"), client ? 1 : 0);
    for (const auto& [ref, n] : world.opens) EXPECT_EQ(n, 0) << ref;
  }
  connection->send("Dspo"_fc);
}

TEST_F(XreTest, ALockedDestinationStopsTheRestoreBeforeAnyTree) {
  world.volFlags = 1;
  Run(5);
  EXPECT_TRUE(Logged("is locked"));
  EXPECT_TRUE(Noted(kXreLocked));
  EXPECT_TRUE(world.made.empty());
  EXPECT_EQ(world.requested, 0);
}

TEST_F(XreTest, NoDestinationVolumeIsAnError) {
  world.volume = 0;
  Run(5);
  EXPECT_TRUE(Logged("names no destination volume"));
  EXPECT_TRUE(Noted(kXreNoDestination));
}

TEST_F(XreTest, NewFolderModesHandTheConvertedSelectionToTheExecutor) {
  struct Case {
    int32_t mode;
    uint32_t layout;
  } cases[] = {{2, 2}, {3, 1}};
  for (const Case& c : cases) {
    world.mode = c.mode;
    world.calls.clear(), world.log.clear(), world.made.clear(), world.ended = false, world.ran = false;
    Run(5);
    ASSERT_TRUE(world.ran) << c.mode;
    EXPECT_TRUE(Logged("Completed successfully.")) << c.mode;
    // Every stream is restored, security included (fetch mode 1).
    const uint32_t want[9] = {1, 0, 1, 3, c.layout, 1, 1, kOpRestore, 1};
    EXPECT_TRUE(std::equal(want, want + 9, world.words)) << c.mode;
    ASSERT_EQ(world.made.size(), 2u);
    EXPECT_EQ(world.blockDestTree, world.made[0]);
    EXPECT_EQ(world.blockTree, world.made[1]);
    // The snapshot: detached, selected whole (no selector), matched against the catalog.
    EXPECT_EQ(CallsOf("snapshot"),
              (std::vector<std::string>{"Tgcs", "HDet", "Tall 0 1088 0 0 0", "Tall 2 0 0 0 0", "Tsep 2 0 1 1 0",
                                        "Tmrm 2 0 0 0 0", "Tall 0 1089 0 0 0"}));
    EXPECT_EQ(CallsOf("set"), (std::vector<std::string>{"KTRq 12", "RMat 20"}));
    // The destination's live tree is rescanned and otherwise left alone.
    EXPECT_EQ(CallsOf("destination"), (std::vector<std::string>{"Tscn 0"}));
    EXPECT_EQ(CallsOf("restore"),
              (std::vector<std::string>{"TCpy 0 0 0 2 -1", "TFiF 2 0 0 0 0", "Tsep 2 -1 1 -1 0", "Tmrm 2 0 0 0 0",
                                        "tdco 0 2 0 0 0"}));
    EXPECT_EQ(CallsOf("converter"), (std::vector<std::string>{"FStc snapshot restore -3"}));
    EXPECT_EQ(CallsOf("executor"), (std::vector<std::string>{"Weekly -> Data / Weekly (plain) -> Data (plain)"}));
    EXPECT_EQ(CallsOf("volume"), (std::vector<std::string>{"VAcL 1"}));
  }
}

TEST_F(XreTest, NoSnapshotNamedTakesTheLatestOfTheEntrysVolume) {
  world.snapshot = 0;
  Run(5);
  EXPECT_EQ(world.requested, 12);  // 13 is later but of another volume
  EXPECT_TRUE(world.ran);
}

// An entry naming a client takes that client's latest snapshot, of its volume when it
// names one too.
TEST_F(XreTest, NoSnapshotNamedTakesTheLatestOfTheEntrysClient) {
  const struct {
    const char16_t *volume, *client;
    int32_t want;
  } cases[] = {{u"", u"pc1", 11}, {u"", u"pc2", 13}, {u"Docs", u"pc2", 12}, {u"Docs", u"pc1", 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    world.snapshot = 0;
    world.entryVolume = c.volume;
    world.entryClient = c.client;
    world.requested = 0, world.ran = false, world.ended = false;
    Run(5);
    EXPECT_EQ(world.requested, c.want);
    EXPECT_TRUE(world.ran);
  }
}

// A set without a snapshot to restore says so, naming itself (by its plain name) and
// the entry's volume, or only itself when the entry names no volume (the latest of any
// volume is taken).
TEST_F(XreTest, ASetWithoutASnapshotToRestoreSaysWhichSetAndVolume) {
  const struct {
    const char16_t* volume;
    int32_t snapshots;
    const char* want;
  } cases[] = {
      {u"Docs", 0, "The storage set Weekly (plain) holds no snapshot of Docs."},
      {u"Mail", 3, "The storage set Weekly (plain) holds no snapshot of Mail."},
      {u"", 0, "The storage set Weekly (plain) holds no snapshot."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    world.snapshot = 0;
    world.entryVolume = c.volume;
    world.snapshots = c.snapshots;
    world.log.clear(), world.notes.clear(), world.ended = false, world.ran = false;
    Run(5);
    EXPECT_TRUE(Logged(c.want)) << testing::PrintToString(world.log);
    EXPECT_TRUE(Noted(kXreNoSnapshot));
    EXPECT_FALSE(world.ran);
  }
}

// The restore's texts take their words in the order the execution passes them.
TEST_F(XreTest, TheRestoreTextsTakeTheirWords) {
  const TString set(u"Weekly"), volume(u"Docs"), path(u"D:\\src\\a.txt");
  const auto w = [](const TString& t) { return intptr_t(&t); };
  const struct {
    uint32_t key;
    std::vector<intptr_t> words;
    const char* want;
  } cases[] = {
      {"NoSn"_fc, {w(set), w(volume)}, "The storage set Weekly holds no snapshot of Docs."},
      {"NoSs"_fc, {w(set)}, "The storage set Weekly holds no snapshot."},
      {"NoHd"_fc, {w(path)},
       "D:\\src\\a.txt was not restored: no session of the storage set holds it, or its data lies on a member "
       "that is missing."},
  };
  for (const auto& c : cases) {
    intptr_t words[10] = {};
    std::copy(c.words.begin(), c.words.end(), words);
    TString text;
    text.SPrintf(TString(kExecTextGroup, c.key), words);
    EXPECT_EQ(text.ToUtf8(), c.want);
  }
}

}  // namespace
