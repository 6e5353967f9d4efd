// The duplicate execution over stand-ins of the script, the provider, the two
// volumes, their trees, the converter and the two executors: the words the request
// carries, what it refuses, and that nothing is deleted before a clean run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foreman/scripts.h"
#include "foreman/records.h"
#include "foreman/xdu.h"
#include "foreman/ximm.h"
#include "spine/tests/kernel_fixture.h"
#include "spine/threads.h"
#include "texts.h"

namespace {

constexpr int32_t kScript = 9;
constexpr int32_t kSourceRef = 100;
constexpr int32_t kDestRef = 200;

// What the stand-ins are told and answer; guarded by mu (the run has its own thread).
struct World {
  std::mutex mu;
  int32_t mode = 1;
  int32_t destRef = kDestRef;
  std::map<uint32_t, int32_t> options;  // the script's yes/no options
  intptr_t security[2] = {1, 1};        // 'VFSy' of source and destination
  intptr_t access[2] = {0, 0};          // 'VAcL'
  intptr_t contains[2] = {-1, -1};      // 'VCon' of source (of the destination) and back
  uint32_t destFlags = 0;
  int32_t clients[2] = {-1, -1};        // 'PoMP' of source and destination
  int32_t selected = 5;                 // 'TCnt' of the trees
  int64_t nextRunHours = -1;            // 'SNNR': the client's next run from now, -1 none
  int32_t copyErrors = 0;               // errors the copy pass reports
  int32_t compareErrors = 0;            // and the compare pass
  std::vector<std::string> log, calls;  // run log; "<object> <selector> <words>", in order
  std::map<ModuleData*, std::string> names;
  struct Seen {
    uint32_t writerMode = 0, writerA = 0, writerB = 0, writerD = 0, compareA = 0, compareC = 0;
    int32_t fetch = 0;
    std::string tree, destTree, auxTree;
  };
  std::map<std::string, Seen> executors;  // by sig
  int trees = 0;
  std::vector<ModuleData*> emptied;  // trees a delete was sent to: nothing marked is left
  std::map<int32_t, int> opens;      // 'PInO' less 'PInC' by refnum
  bool ended = false;
};
World* gW = nullptr;

std::string Name(ModuleData* o) { return gW->names.count(o) ? gW->names[o] : "?"; }
void Call(const std::string& s) {
  std::lock_guard<std::mutex> g(gW->mu);
  gW->calls.push_back(s);
}

intptr_t logPut(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  if (format) line.SPrintf(*format, words);
  const std::string l = line.ToUtf8();
  std::lock_guard<std::mutex> g(gW->mu);
  gW->log.push_back(l);
  for (const char* end : {"Completed", "Ended", "Stopped"})
    if (l.find(end) != std::string::npos) gW->ended = true;
  return 0;
}

// ---- trees: every call recorded with its words; 'TCnt' answers the selection ----
template <uint32_t S>
intptr_t treeCall(ModuleData* self, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) {
  std::string w;
  for (int i = 24; i >= 0; i -= 8) w += char(S >> i);
  const intptr_t words[] = {a, b, c, d, e};
  const int n = S == "Tdlf"_fc || S == "T1cr"_fc || S == "TCft"_fc || S == "Tcpr"_fc ? 1 : 0;  // the first word names a tree
  if (n) w += " " + Name(FromWord<ModuleData*>(a));
  if (S == "Tmrm"_fc || S == "Tdlf"_fc || S == "Tall"_fc || S == "Tsep"_fc || S == "Tcpr"_fc || S == "TCpy"_fc)
    for (int i = n; i < n + 2; ++i) w += " " + std::to_string(words[i]);
  Call(Name(self) + " " + w);
  std::lock_guard<std::mutex> g(gW->mu);
  auto& gone = gW->emptied;
  if constexpr (S == "Tdlf"_fc) gone.push_back(self);
  if constexpr (S == "TCnt"_fc) return std::count(gone.begin(), gone.end(), self) ? 0 : gW->selected;
  return 0;
}
ClassData* TreeClass() {
  static ClassData* c = [] {
    ClassData* t = Subclass(Root());
    ModDefine(t, "Tall"_fc, Hnd<treeCall<"Tall"_fc>>);
    ModDefine(t, "Tmrm"_fc, Hnd<treeCall<"Tmrm"_fc>>);
    ModDefine(t, "Tdlf"_fc, Hnd<treeCall<"Tdlf"_fc>>);
    ModDefine(t, "T1cr"_fc, Hnd<treeCall<"T1cr"_fc>>);
    ModDefine(t, "TCft"_fc, Hnd<treeCall<"TCft"_fc>>);
    ModDefine(t, "Tcpr"_fc, Hnd<treeCall<"Tcpr"_fc>>);
    ModDefine(t, "TCpy"_fc, Hnd<treeCall<"TCpy"_fc>>);
    ModDefine(t, "TCnt"_fc, Hnd<treeCall<"TCnt"_fc>>);
    ModDefine(t, "Tsep"_fc, Hnd<treeCall<"Tsep"_fc>>);
    return t;
  }();
  return c;
}

// ---- the provider ----
constexpr int32_t kClientRef = 300;
ModuleData* gVolumes[2] = {};
ModuleData* gClient = nullptr;  // the connection a login to kClientRef opens
intptr_t proOpen(ModuleData*, int32_t ref, ModuleData** out, int32_t) {
  *out = ref == kSourceRef ? gVolumes[0] : ref == gW->destRef ? gVolumes[1] : ref == kClientRef ? gClient : nullptr;
  if (*out) {
    std::lock_guard<std::mutex> g(gW->mu);
    ++gW->opens[ref];
  }
  return *out ? 0 : kErrNotFound;
}
intptr_t proClose(ModuleData*, int32_t ref) {
  Call("provider PInC " + std::to_string(ref));
  std::lock_guard<std::mutex> g(gW->mu);
  --gW->opens[ref];
  return 0;
}
intptr_t proName(ModuleData*, int32_t ref, TString* out, int32_t) {
  *out = TString(ref == kSourceRef ? u"Source" : u"Copy");
  return 0;
}
intptr_t proRouted(ModuleData*, uint32_t sel, int32_t, intptr_t a, intptr_t) {
  if (sel == "VpGF"_fc) return gW->destFlags;
  if (sel == "VRTM"_fc) {
    auto* t = FromWord<ModuleData*>(TreeClass()->send("NwMU"_fc));
    static const char* const kNames[] = {"source", "copy", "destination"};
    std::lock_guard<std::mutex> g(gW->mu);
    gW->names[t] = kNames[std::min(gW->trees++, 2)];
    *FromWord<ModuleData**>(a) = t;
  }
  return 0;
}
intptr_t proParent(ModuleData*, int32_t ref, uint32_t, uint32_t) { return gW->clients[ref == kSourceRef ? 0 : 1]; }

// ---- the client's connection: what it is told ----
intptr_t clientLog(ModuleData*, const TString* message, int32_t failed) {
  Call("client nLog " + std::to_string(failed) + " " + message->ToUtf8());
  return 0;
}
intptr_t clientShut(ModuleData*) {
  Call("client nSht");
  return 0;
}
intptr_t clientRelease(ModuleData*, int32_t how) {
  Call("client nRel " + std::to_string(how));
  return 0;
}

// ---- the volumes ----
int Which(ModuleData* v) { return v == gVolumes[0] ? 0 : 1; }
intptr_t volSecurity(ModuleData* self) { return gW->security[Which(self)]; }
intptr_t volAccess(ModuleData* self, const TString*, int32_t, ModuleData*) { return gW->access[Which(self)]; }
intptr_t volContains(ModuleData* self, ModuleData*) { return gW->contains[Which(self)]; }

// ---- the scripts module ----
intptr_t scrType(ModuleData*, int32_t s) { return s == kScript ? intptr_t(kScrDuplicate) : 0; }
intptr_t scrSources(ModuleData*, int32_t, RNList* out) {
  out->Add(kSourceRef);
  return 1;
}
intptr_t scrDest(ModuleData*, int32_t, uint8_t* out) {
  const int32_t pair[2] = {gW->mode, gW->destRef};
  std::memcpy(out, pair, sizeof pair);
  return 0;
}
intptr_t scrOption(ModuleData*, int32_t, uint32_t kind, uint32_t key, int32_t* out) {
  if (kind != kScrOptWord || !gW->options.count(key)) return -1;
  *out = gW->options[key];
  return 0;
}
void scrTypeName(ModuleData*, int32_t, TString* out) { *out = TString(u"Duplicate"); }
intptr_t scrNextRun(ModuleData*, int32_t, TDate* out) {
  out->Reset();
  if (gW->nextRunHours >= 0) {
    out->SetToCurrent();
    *out = TDate::FromFileTime(out->ToFileTime() + uint64_t(gW->nextRunHours) * 3600 * 10000000ull);
  }
  return 0;
}
intptr_t scrName(ModuleData*, int32_t, TString* out) { return *out = TString(u"Copy Docs"), 0; }

// ---- the store, the converter and the executors ----
ModuleData *gProvider = nullptr, *gScripts = nullptr, *gConverter = nullptr;
intptr_t storeModule(ModuleData*, uint32_t sig) {
  return sig == "PRO1"_fc   ? ToWord(gProvider)
         : sig == "SCRS"_fc ? ToWord(gScripts)
         : sig == "FSUC"_fc ? ToWord(gConverter)
                            : 0;
}
intptr_t convert(ModuleData*, ModuleData* from, ModuleData* to, int32_t) {
  Call("converter FStc " + Name(from) + " " + Name(to));
  return 0;
}
template <uint32_t Sig>
intptr_t executor(ClassData*, EngineDupeBlock* b) {
  const std::string sig = Sig == "@DUX"_fc ? "@DUX" : "@CMX";
  Call("executor " + sig);
  int errors = 0;
  {
    std::lock_guard<std::mutex> g(gW->mu);
    World::Seen& s = gW->executors[sig];
    s.writerMode = b->writerMode, s.writerA = b->writerWordA, s.writerB = b->writerWordB, s.writerD = b->writerWordD;
    s.compareA = b->compareWordA, s.compareC = b->compareWordC, s.fetch = b->fetchMode;
    s.tree = Name(b->tree), s.destTree = Name(b->destinationTree), s.auxTree = Name(b->auxiliaryTree);
    errors = Sig == "@CMX"_fc ? gW->compareErrors : gW->copyErrors;
  }
  const TString differs(u"%s differs"), file(u"a.txt");
  for (int i = 0; i < errors; ++i) b->execution->send("EnEf"_fc, 1, &differs, &file);
  return 0;
}

ClassData* Cls(std::initializer_list<std::pair<uint32_t, Handler>> h) {
  ClassData* c = Subclass(Root());
  for (auto& [sel, fn] : h) ModDefine(c, sel, fn);
  return c;
}

class XduTest : public KernelTest {
 protected:
  World world;
  ModuleData *store = nullptr, *log = nullptr, *server = nullptr;
  intptr_t saved[2] = {};
  int threads = 0;

  void SetUp() override {
    KernelTest::SetUp();
    HostTextsInstall();
    gW = &world;
    threads = thdCountThreads();
    static ClassData *storeC, *logC, *proC, *scrC, *volC, *convC, *dux, *cmx, *clientC;
    static bool built = false;
    if (!built) {
      built = true;
      storeC = Cls({{"TSDT"_fc, Hnd<scrType>}, {"TSGM"_fc, Hnd<storeModule>}});
      logC = Cls({{"LogP"_fc, Hnd<logPut>}});
      proC = Cls({{"PInO"_fc, Hnd<proOpen>}, {"PGNm"_fc, Hnd<proName>}, {"PoMg"_fc, Hnd<proRouted>},
                  {"PoMP"_fc, Hnd<proParent>}, {"PInC"_fc, Hnd<proClose>}});
      scrC = Cls({{"SGSV"_fc, Hnd<scrSources>}, {"SGtD"_fc, Hnd<scrDest>}, {"SGtO"_fc, Hnd<scrOption>},
                  {"CSTN"_fc, Hnd<scrTypeName>}, {"CSNm"_fc, Hnd<scrName>}, {"STIn"_fc, Hnd<scrType>},
                  {"SNNR"_fc, Hnd<scrNextRun>}});
      clientC = Cls({{"nLog"_fc, Hnd<clientLog>}, {"nSht"_fc, Hnd<clientShut>}, {"nRel"_fc, Hnd<clientRelease>}});
      volC = Cls({{"VFSy"_fc, Hnd<volSecurity>}, {"VAcL"_fc, Hnd<volAccess>}, {"VCon"_fc, Hnd<volContains>}});
      convC = Cls({{"FStc"_fc, Hnd<convert>}});
      dux = Subclass(Root());
      ModDefineClass(dux, "EnBk"_fc, Hnd<executor<"@DUX"_fc>>);
      cmx = Subclass(Root());
      ModDefineClass(cmx, "EnBk"_fc, Hnd<executor<"@CMX"_fc>>);
    }
    auto mk = [](ClassData* c) { return FromWord<ModuleData*>(c->send("NwMU"_fc)); };
    store = mk(storeC);
    log = mk(logC);
    gProvider = mk(proC);
    gScripts = mk(scrC);
    gConverter = mk(convC);
    gVolumes[0] = mk(volC);
    gVolumes[1] = mk(volC);
    server = NewOf(Root());
    gClient = mk(clientC);
    Define("TRot"_fc, "ObSv"_fc, ToWord(server));
    Define("TRot"_fc, "ThLg"_fc, ToWord(log));
    saved[0] = Lookup("@DUX"_fc, "TRot"_fc);
    saved[1] = Lookup("@CMX"_fc, "TRot"_fc);
    Define("TRot"_fc, "@DUX"_fc, ToWord(dux));
    Define("TRot"_fc, "@CMX"_fc, ToWord(cmx));
  }
  void TearDown() override {
    EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() <= threads; }, 60000));
    const uint32_t sigs[2] = {"@DUX"_fc, "@CMX"_fc};
    for (int i = 0; i < 2; ++i) {
      if (saved[i])
        Define("TRot"_fc, sigs[i], saved[i]);
      else
        Undefine("TRot"_fc, sigs[i]);
    }
    Undefine("TRot"_fc, "ThLg"_fc);
    Undefine("TRot"_fc, "ObSv"_fc);
    for (ModuleData* o : {store, log, gProvider, gScripts, gConverter, gVolumes[0], gVolumes[1], server, gClient})
      o->send("Dspo"_fc);
    gW = nullptr;
    KernelTest::TearDown();
  }
  void Clear() {
    std::lock_guard<std::mutex> g(world.mu);
    world.log.clear(), world.calls.clear(), world.executors.clear(), world.names.clear();
    world.trees = 0, world.ended = false, world.emptied.clear(), world.opens.clear();
  }
  void Run() {
    Clear();
    ModuleData* e = nullptr;
    ASSERT_EQ(gExecClass->send("ExMk"_fc, &e, store, kScript, 3, 1), 0);
    ASSERT_NE(e, nullptr);
    e->post("ExRu"_fc, 0);
    WaitEnd();
  }
  void WaitEnd() {
    ASSERT_TRUE(ServeUntil(
        [&] {
          std::lock_guard<std::mutex> g(world.mu);
          return world.ended;
        },
        60000));
    ASSERT_TRUE(ServeUntil([&] { return thdCountThreads() <= threads; }, 60000));
  }
  bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> g(world.mu);
    return std::any_of(world.log.begin(), world.log.end(), [&](auto& l) { return l.find(part) != std::string::npos; });
  }
  // The index of the first call from from on beginning with what, or -1.
  int At(const std::string& what, int from = 0) {
    std::lock_guard<std::mutex> g(world.mu);
    for (size_t i = size_t(from); i < world.calls.size(); ++i)
      if (world.calls[i].rfind(what, 0) == 0) return int(i);
    return -1;
  }
  std::string Told() {
    std::lock_guard<std::mutex> g(world.mu);
    return testing::PrintToString(world.calls) + testing::PrintToString(world.log);
  }
};

TEST(XduWords, SecurityAnswersGiveTheFetchModeAndCompareWord) {
  const struct {
    intptr_t source, destination;
    int32_t fetch;
    uint32_t compareC;
  } cases[] = {
      {1, 1, 1, 0},  {2, 1, -3, 1}, {1, 2, -3, 1}, {2, 2, -3, 0},
      {4, 1, -2, 1}, {1, 4, -2, 1}, {4, 4, -2, 0}, {2, 4, -3, 1},
  };
  for (const auto& c : cases) {
    const XduSecurity s = XduSecurityWords(c.source, c.destination);
    EXPECT_EQ(s.fetchMode, c.fetch) << c.source << " " << c.destination;
    EXPECT_EQ(s.compareC, c.compareC) << c.source << " " << c.destination;
  }
}

TEST(XduWords, LackingAccessTurnsFetchModeOneIntoZeroAlone) {
  for (int32_t fetch : {1, -2, -3}) {
    EXPECT_EQ(XduFetchAfterAccess(fetch, false), fetch);
    EXPECT_EQ(XduFetchAfterAccess(fetch, true), fetch == 1 ? 0 : fetch);
  }
}

TEST_F(XduTest, DuplicateScriptsFindTheDuplicateExecution) {
  ClassData* found = nullptr;
  TransBlock(gExecClass, "XEFd"_fc, kScrDuplicate, &found);
  EXPECT_EQ(found, gDuplicateExecClass);
}

// Update writes over the destination with writer mode 1 and deletes nothing; replace
// writes with mode 4 and deletes what the source lacks only after the copy and the
// compare.
TEST_F(XduTest, TheModesWriteAndDeleteOnlyAfterTheRun) {
  for (int32_t mode : {1, 0}) {
    SCOPED_TRACE(mode);
    world.mode = mode;
    Run();
    EXPECT_TRUE(Logged("Completed successfully.")) << Told();
    const World::Seen dux = world.executors["@DUX"];
    EXPECT_EQ(dux.writerMode, mode == 1 ? 1u : 4u);
    EXPECT_EQ(dux.writerA, 3u);
    EXPECT_EQ(dux.writerB, 1u);
    EXPECT_EQ(dux.writerD, 1u);
    EXPECT_EQ(dux.tree, "source");
    EXPECT_EQ(dux.destTree, "copy");
    EXPECT_EQ(dux.auxTree, "destination");
    const World::Seen cmx = world.executors["@CMX"];
    EXPECT_EQ(cmx.compareA, 1u);
    EXPECT_EQ(cmx.destTree, "copy");
    const int copied = At("executor @DUX"), compared = At("executor @CMX"), deleted = At("destination Tdlf");
    ASSERT_GE(copied, 0);
    EXPECT_GT(compared, copied);
    if (mode == 1) {
      EXPECT_EQ(deleted, -1) << Told();
    } else {
      EXPECT_GT(deleted, compared) << Told();
      EXPECT_EQ(world.calls[size_t(deleted)], "destination Tdlf destination 64 0");
    }
    EXPECT_EQ(At("converter FStc source copy"), At("converter"));
  }
}

// Errors of the copy leave the destination's extra files and the source alone, and
// the log says so; errors of the compare keep the destination's extra files, while a
// move still takes the source files the compare found equal (those it found
// different have lost mark 2, so the delete leaves them).
TEST_F(XduTest, ErrorsOfTheRunLimitWhatIsDeleted) {
  const struct {
    int32_t copyErrors, compareErrors, move;
    bool sourceDeleted;
  } cases[] = {{2, 0, 0, false}, {2, 0, 1, false}, {0, 2, 0, false}, {0, 2, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.copyErrors << " " << c.compareErrors << " " << c.move);
    world.mode = 0;
    world.copyErrors = c.copyErrors;
    world.compareErrors = c.compareErrors;
    world.options["Move"_fc] = c.move;
    Run();
    EXPECT_TRUE(Logged("Completed with 2 error(s).")) << Told();
    EXPECT_EQ(At("destination Tdlf"), -1) << Told();
    EXPECT_EQ(At("source Tdlf") >= 0, c.sourceDeleted) << Told();
    EXPECT_TRUE(Logged("Nothing was deleted on Copy: the run did not end cleanly")) << Told();
  }
}

// A move compares even with verify off (said once), then deletes the source files the
// compare found equal; the work marks stay only for a move that verifies.
// A move compares even with verify off, keeps the files the destination already held
// (they are compared and leave the source too), and deletes only what the compare
// kept marked on the copy and the source's own read did not fail: mark 0x80000.
TEST_F(XduTest, AMoveAlwaysComparesFirst) {
  for (const int32_t verifyOff : {1, 0}) {  // 'Very' is the "don't verify" option
    SCOPED_TRACE(verifyOff);
    world.options["Move"_fc] = 1;
    world.options["Very"_fc] = verifyOff;
    Run();
    EXPECT_TRUE(Logged("Completed successfully.")) << Told();
    EXPECT_EQ(Logged("although the script does not verify"), verifyOff == 1);
    const int compared = At("executor @CMX"), deleted = At("source Tdlf source 524288 524288");
    ASSERT_GE(compared, 0) << Told();
    EXPECT_GT(deleted, compared) << Told();
    const int verdict = At("copy Tcpr source 2 524288", compared);
    const int unread = At("source TCpy 2 0", verdict);
    EXPECT_GT(verdict, compared) << Told();
    EXPECT_GT(unread, verdict) << Told();
    EXPECT_LT(unread, deleted) << Told();
    EXPECT_EQ(At("source Tmrm 64 64"), -1) << Told();
    EXPECT_TRUE(Logged("5 file(s) deleted.")) << Told();
    // The folders the move empties go too ('MvDF' not set).
    EXPECT_GT(At("source Tsep 524288 0"), compared) << Told();
  }
  world.options["MvDF"_fc] = 1;
  Run();
  EXPECT_GE(At("source Tdlf source 524288 524288"), 0) << Told();
  EXPECT_EQ(At("source Tsep 524288 0"), -1) << Told();
}

TEST_F(XduTest, VerifyOffAndNoMoveRunsNoCompare) {
  world.options["Very"_fc] = 1;
  Run();
  EXPECT_TRUE(Logged("Completed successfully.")) << Told();
  EXPECT_GE(At("executor @DUX"), 0);
  EXPECT_EQ(At("executor @CMX"), -1);
  EXPECT_EQ(At("source Tdlf"), -1);
}

// The fetch mode and compare word from the volumes' security answers and access.
TEST_F(XduTest, SecurityAndAccessReachTheRequest) {
  const struct {
    intptr_t security[2], access[2];
    int32_t fetch;
    uint32_t compareC;
  } cases[] = {
      {{1, 1}, {0, 0}, 1, 0}, {{2, 1}, {0, 0}, -3, 1}, {{1, 1}, {0, 1}, 0, 0}, {{1, 4}, {1, 0}, -2, 1},
  };
  for (const auto& c : cases) {
    std::copy(c.security, c.security + 2, world.security);
    std::copy(c.access, c.access + 2, world.access);
    Run();
    EXPECT_EQ(world.executors["@DUX"].fetch, c.fetch) << Told();
    EXPECT_EQ(world.executors["@DUX"].compareC, c.compareC);
  }
}

// Refusals before any tree: each with its line and code.
TEST_F(XduTest, OverlapSameClientAndLockAreRefused) {
  const struct {
    const char* what;
    intptr_t contains[2];
    int32_t clients[2];
    uint32_t flags;
    int32_t destRef;
    const char* line;
  } cases[] = {
      {"destination inside the source", {1, -1}, {-1, -1}, 0, kDestRef,
       "The volumes Source and Copy overlap: one holds the other, or both are the same folder."},
      {"source inside the destination", {-1, 1}, {-1, -1}, 0, kDestRef, "overlap"},
      {"the same volume", {-1, -1}, {-1, -1}, 0, kSourceRef, "overlap"},
      {"one client", {-1, -1}, {kClientRef, kClientRef}, 0, kDestRef, "volumes of the same client computer"},
      {"locked", {-1, -1}, {-1, -1}, 1, kDestRef, "The volume Copy is locked: nothing can be written onto it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::copy(c.contains, c.contains + 2, world.contains);
    std::copy(c.clients, c.clients + 2, world.clients);
    world.destFlags = c.flags;
    world.destRef = c.destRef;
    Run();
    EXPECT_TRUE(Logged(c.line)) << Told();
    EXPECT_TRUE(Logged("Ended with a failure.")) << Told();
    EXPECT_EQ(world.trees, 0);
    EXPECT_EQ(At("executor"), -1);
  }
}

// The source's client hears how the run ended and is shut down when its next run is
// further off than the look-ahead (12 hours when the program sets none), unless the
// script's 'Shut' option is set.
TEST_F(XduTest, TheClientIsToldAndShutDownWhenNoRunIsNear) {
  const struct {
    int64_t nextRunHours;
    int32_t keepOn;  // 'Shut'
    bool shut;
  } cases[] = {{13, 0, true}, {11, 0, false}, {-1, 0, true}, {13, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nextRunHours << " " << c.keepOn);
    world.clients[0] = kClientRef;
    world.nextRunHours = c.nextRunHours;
    world.options["Shut"_fc] = c.keepOn;
    Run();
    EXPECT_TRUE(Logged("Completed successfully.")) << Told();
    const int told = At("client nLog");
    ASSERT_GE(told, 0) << Told();
    EXPECT_NE(world.calls[size_t(told)].find("Completed successfully."), std::string::npos) << Told();
    EXPECT_EQ(At("client nSht") > told, c.shut) << Told();
  }
}

// The status names both volumes; the media check's text the two and the mode.
TEST_F(XduTest, StatusAndMediaText) {
  for (int32_t mode : {0, 1}) {
    world.mode = mode;
    ModuleData* e = nullptr;
    ASSERT_EQ(gExecClass->send("ExMk"_fc, &e, store, kScript, 3, 0), 0);
    ASSERT_NE(e, nullptr);
    TString text;
    int32_t value = -1;
    EXPECT_EQ(e->send("ExCM"_fc, &text, &value), 0);
    EXPECT_EQ(text.ToUtf8(), std::string("Duplicate Source onto Copy (") + (mode ? "update)" : "replace)"));
    EXPECT_EQ(value, 0);
    ExecStatus status;
    e->send("ExGS"_fc, &status);
    EXPECT_EQ(status.itemRefnum, kSourceRef);
    EXPECT_EQ(status.destinationRefnum, kDestRef);
    e->send("Dspo"_fc);
  }
}

TEST_F(XduTest, NothingSelectedIsNotAFailure) {
  world.selected = 0;
  Run();
  EXPECT_TRUE(Logged("Nothing to duplicate.")) << Told();
  EXPECT_TRUE(Logged("Completed successfully."));
  EXPECT_EQ(At("executor"), -1);
}

// The immediate duplicate runs on the volumes, trees and clients the interface
// handed it: no scan, no conversion; its start says "by hand"; afterwards every open
// it was handed is closed, the trees are gone and the client reservation released.
TEST_F(XduTest, AnImmediateDuplicateRunsOnWhatItWasHandedAndClosesIt) {
  for (const bool client : {true, false}) {
    SCOPED_TRACE(client);
    Clear();
    ExduIBlock b;
    b.mode = 0;
    ASSERT_EQ(gProvider->send("PInO"_fc, kSourceRef, &b.sourceVolume, 0), 0);
    ASSERT_EQ(gProvider->send("PInO"_fc, kDestRef, &b.destinationVolume, 0), 0);
    ModuleData** trees[] = {&b.sourceTree, &b.copyTree, &b.destinationTree};
    const char* const names[] = {"source", "copy", "destination"};
    for (int i = 0; i < 3; ++i) {
      *trees[i] = FromWord<ModuleData*>(TreeClass()->send("NwMU"_fc));
      std::lock_guard<std::mutex> g(world.mu);
      world.names[*trees[i]] = names[i];
    }
    b.sourceRefnum = kSourceRef;
    b.destinationRefnum = kDestRef;
    if (client) {
      ASSERT_EQ(gProvider->send("PInO"_fc, kClientRef, &b.sourceClientConnection, 0), 0);
      b.sourceClientRefnum = kClientRef;
    }
    ClassData* cls = SpineLookup(kImmediateDupeSig);
    ASSERT_NE(cls, nullptr);
    ASSERT_EQ(cls->send("ExID"_fc, store, kScript, &b), 0);
    b.Reset();  // the interface's block is its own again once the run is set up
    WaitEnd();
    EXPECT_TRUE(Logged("Completed successfully.")) << Told();
    EXPECT_TRUE(Logged("by hand")) << Told();
    EXPECT_EQ(world.trees, 0) << Told();
    EXPECT_EQ(At("converter"), -1) << Told();
    const World::Seen dux = world.executors["@DUX"];
    EXPECT_EQ(dux.writerMode, 4u);
    EXPECT_EQ(dux.tree, "source");
    EXPECT_EQ(dux.destTree, "copy");
    EXPECT_EQ(dux.auxTree, "destination");
    EXPECT_EQ(At("client nRel 0") >= 0, client) << Told();
    std::lock_guard<std::mutex> g(world.mu);
    for (const auto& [ref, n] : world.opens) EXPECT_EQ(n, 0) << ref;
  }
}

TEST_F(XduTest, AnUnknownModeEndsTheRun) {
  world.mode = 7;
  Run();
  EXPECT_TRUE(Logged("Ended with a failure.")) << Told();
  EXPECT_EQ(At("executor"), -1);
}

}  // namespace
