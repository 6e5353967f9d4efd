// The transfer execution over real storage-set catalogs (two sources and a
// destination) and a stand-in transfer executor that records each request it is
// handed and makes the session it would make in the destination (its date made
// unique a second at a time): the failures the script and the sets bring, the
// requests' words session by session, the snapshots following the sessions' new
// dates, and a failed or stopped run that leaves no snapshot of an uncopied session.
#include "foreman/xac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foreman/records.h"
#include "foreman/scripts.h"
#include "foreman/ximm.h"
#include "spine/threads.h"
#include "texts.h"
#include "tree/treeclass.h"
#include "vaults/arcrec.h"
#include "vaults/tests/arc_fixture.h"

namespace {

TDate At(uint64_t n) { return TDate::FromFileTime(131000000000000000ull + n * 10000000ull); }
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
uint64_t Day(const TDate& d) { return d.IsDefault() ? 0 : (d.ToFileTime() - 131000000000000000ull) / 10000000ull; }

constexpr int32_t kScript = 5;
constexpr int32_t kDestRef = 300, kSourceA = 301, kSourceB = 302, kBroken = 303;
constexpr uint32_t kGeneric = "@gtr"_fc;

// One request the stand-in executor was handed, as it came and as it went.
struct Pass {
  int32_t source = 0;
  uint64_t from = 0;  // the session its tree belongs to (0: a tree with no root)
  uint32_t quiet = 0, more = 0;
  uint64_t second = 0;  // the second date, 0 for the default
  uint64_t made = 0;    // the destination session it made
  bool operator==(const Pass&) const = default;
};
// And what else it carried.
struct Carried {
  int32_t files = 0;  // marked in its tree
  std::string sourceName, destinationName;
  uint64_t first = 0;  // the first date as it came: the session the executor reads
};
std::ostream& operator<<(std::ostream& os, const Pass& p) {
  return os << "{" << p.source << " d" << p.from << " quiet " << p.quiet << " more " << p.more << " second " << p.second
            << " made " << p.made << "}";
}

// What the stand-ins are told and answer; guarded by mu (the run has its own thread).
struct World {
  std::mutex mu;
  std::vector<int32_t> sources;
  int32_t destination = kDestRef;
  std::map<uint32_t, int32_t> options;
  std::map<int32_t, ModuleData*> sets;  // by provider refnum
  int stopAt = -1, failAt = -1;         // the request (from 0) that stops the run, or fails
  std::vector<Pass> passes;
  std::vector<Carried> carried;
  std::vector<std::string> log;
  std::vector<int32_t> closed;
  std::vector<std::pair<intptr_t, intptr_t>> progress;  // the host's 'ExPg': items and KB done
  bool ended = false;
  intptr_t result = 0, errors = 0;
};
World* gW = nullptr;

intptr_t logPut(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  if (format) line.SPrintf(*format, words);
  std::lock_guard<std::mutex> g(gW->mu);
  gW->log.push_back(line.ToUtf8());
  return 0;
}
intptr_t runProgress(ModuleData*, int32_t, intptr_t items, intptr_t kb) {
  std::lock_guard<std::mutex> g(gW->mu);
  gW->progress.emplace_back(items, kb);
  return 0;
}
intptr_t runDone(ModuleData*, int32_t, int32_t, intptr_t result, intptr_t errors) {
  std::lock_guard<std::mutex> g(gW->mu);
  gW->result = result, gW->errors = errors, gW->ended = true;
  return 0;
}

// ---- the store, the scripts module and the provider ----
intptr_t scrType(ModuleData*, int32_t s) { return s == kScript ? intptr_t(kScrTransfer) : 0; }
intptr_t scrSources(ModuleData*, int32_t, RNList* out) {
  for (int32_t r : gW->sources) out->Add(r);
  return out->Count();
}
intptr_t scrDestinations(ModuleData*, int32_t, RNList* out) {
  if (gW->destination) out->Add(gW->destination);
  return out->Count();
}
intptr_t scrOption(ModuleData*, int32_t, uint32_t kind, uint32_t key, int32_t* out) {
  if (kind != kScrOptWord || !gW->options.count(key)) return -1;
  *out = gW->options[key];
  return 0;
}
void scrTypeName(ModuleData*, int32_t, TString* out) { *out = TString(u"Transfer"); }
intptr_t scrName(ModuleData*, int32_t, TString* out) { return *out = TString(u"Off site"), 0; }
ModuleData *gProvider = nullptr, *gScripts = nullptr;
intptr_t storeModule(ModuleData*, uint32_t sig) {
  return sig == "PRO1"_fc ? ToWord(gProvider) : sig == "SCRS"_fc ? ToWord(gScripts) : 0;
}
intptr_t proOpen(ModuleData*, int32_t ref, ModuleData** out, int32_t) {
  *out = gW->sets.count(ref) ? gW->sets[ref] : nullptr;
  return *out ? 0 : kErrNotFound;
}
intptr_t proClose(ModuleData*, int32_t ref) {
  std::lock_guard<std::mutex> g(gW->mu);
  gW->closed.push_back(ref);
  return 0;
}
intptr_t proName(ModuleData*, int32_t ref, TString* out, int32_t kind) {
  const char16_t* names[] = {u"Offsite", u"Monday", u"Tuesday", u"Lost"};
  *out = TString(names[ref - kDestRef]);
  if (kind == 0) out->Append(TString(u" (plain)"));
  return 0;
}

// ---- the transfer executor ----
// The session a tree belongs to: its root folder is named "d<n>" for At(n).
uint64_t RootDay(ModuleData* tree) {
  const TreeNodes& t = *TreeNodeSpace(tree);
  uint64_t day = 0;
  t.Walk(0, [&](int32_t r) {
    const std::u16string name = t.Name(r);
    if (!day && r < 0 && name.size() > 1 && name[0] == u'd')
      day = std::stoull(std::string(name.begin() + 1, name.end()));
  });
  return day;
}
intptr_t kyx(ClassData*, EngineArcCopyBlock* b) {
  Pass p;
  p.source = b->sourceId;
  p.quiet = b->quiet;
  p.more = b->moreFollows;
  p.second = Day(b->secondDate);
  p.from = RootDay(b->tree);
  const Carried c{int32_t(b->tree->send("TCnt"_fc, 0, 2, 2, 0)), b->sourceName.ToUtf8(), b->destinationName.ToUtf8(),
                  Day(b->firstDate)};
  // The data it reads brings the source session's date; a tree with no root, the request's.
  TDate date = p.from ? At(p.from) : b->firstDate;
  ModuleData* destination = b->destination;
  while (destination->send("RSFd"_fc, &date) >= 0) date = TDate::FromFileTime(date.ToFileTime() + 10000000ull);
  EXPECT_EQ(destination->send("RSNw"_fc, &date, kGeneric, b->secondDate.IsDefault() ? nullptr : &b->secondDate), 0);
  destination->send("FUpd"_fc);
  b->firstDate = date;
  p.made = Day(date);
  int n = 0;
  {
    std::lock_guard<std::mutex> g(gW->mu);
    n = int(gW->passes.size());
    gW->passes.push_back(p);
    gW->carried.push_back(c);
  }
  if (!b->quiet) {
    EngineProgress progress;
    progress.itemsDone = c.files;
    progress.kbDone = uint64_t(c.files) * 10;
    b->execution->send("EnPr"_fc, &progress);
  }
  if (n == gW->stopAt) b->execution->send("ExSt"_fc, kExecStopped);
  if (n == gW->failAt) {
    const TString format(u"A member of %s could not be read.");
    b->execution->send("EnEf"_fc, 9, &format, &b->sourceName);
    return b->SetResult(-30);
  }
  return 0;
}

ClassData* Cls(std::initializer_list<std::pair<uint32_t, Handler>> h) {
  ClassData* c = Subclass(Root());
  for (auto& [sel, fn] : h) ModDefine(c, sel, fn);
  return c;
}

class XacTest : public ArcTest {
 protected:
  void SetUp() override {
    ArcTest::SetUp();
    HostTextsInstall();
    ASSERT_NE(gTransferExecClass, nullptr);  // the execution's library is loaded
    gW = &world;
    threads = thdCountThreads();
    static ClassData *storeC, *logC, *proC, *scrC, *hookC, *kyxC;
    static bool built = false;
    if (!built) {
      built = true;
      storeC = Cls({{"TSDT"_fc, Hnd<scrType>}, {"TSGM"_fc, Hnd<storeModule>}});
      logC = Cls({{"LogP"_fc, Hnd<logPut>}});
      proC = Cls({{"PInO"_fc, Hnd<proOpen>}, {"PInC"_fc, Hnd<proClose>}, {"PGNm"_fc, Hnd<proName>}});
      scrC = Cls({{"SGSA"_fc, Hnd<scrSources>},
                  {"SGDA"_fc, Hnd<scrDestinations>},
                  {"SGtO"_fc, Hnd<scrOption>},
                  {"CSTN"_fc, Hnd<scrTypeName>},
                  {"CSNm"_fc, Hnd<scrName>},
                  {"STIn"_fc, Hnd<scrType>}});
      hookC = Cls({{"ExDn"_fc, Hnd<runDone>}, {"ExPg"_fc, Hnd<runProgress>}});
      kyxC = Subclass(Root());
      ModDefineClass(kyxC, "EnBk"_fc, Hnd<kyx>);
    }
    store = NewOf(storeC);
    log = NewOf(logC);
    gProvider = NewOf(proC);
    gScripts = NewOf(scrC);
    hook = NewOf(hookC);
    hook->send("poAd"_fc, "EnHk"_fc);
    Define("TRot"_fc, "ThLg"_fc, ToWord(log));
    saved = Lookup("@KYX"_fc, "TRot"_fc);
    Define("TRot"_fc, "@KYX"_fc, ToWord(kyxC));

    // Monday: two sessions with state sessions and snapshots, and one with no file;
    // Tuesday: one session, its state and snapshot. The destination holds a session
    // of Monday's first date already.
    monday = NewSet(u"Monday");
    AddSession(monday, 1, 2, 101);
    AddSession(monday, 3, 1, 103);
    AddSession(monday, 5, 0, 0);
    AddSnapshot(monday, u"Data", 1, 101);
    AddSnapshot(monday, u"Data", 3, 103);
    tuesday = NewSet(u"Tuesday");
    AddSession(tuesday, 2, 1, 102);
    AddSnapshot(tuesday, u"Other", 2, 102);
    loc = TFileLoc(TString::FromUtf8(dir + "/Offsite.kbc"));
    ASSERT_EQ(CreateSet(NewParms(kArcKindDisk, u"Offsite")), 0);
    const TDate one = At(1);
    ASSERT_EQ(set->send("RSNw"_fc, &one, kGeneric, nullptr), 0);
    world.sets = {{kDestRef, set}, {kSourceA, monday}, {kSourceB, tuesday}};
  }
  void TearDown() override {
    EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() <= threads; }, 60000));
    if (saved)
      Define("TRot"_fc, "@KYX"_fc, saved);
    else
      Undefine("TRot"_fc, "@KYX"_fc);
    Undefine("TRot"_fc, "ThLg"_fc);
    for (ModuleData* o : {store, log, gProvider, gScripts, hook, monday, tuesday}) o->send("Dspo"_fc);
    gW = nullptr;
    ArcTest::TearDown();
  }

  // A new set in a catalog file of its own, kept by the test.
  ModuleData* NewSet(const char16_t* name) {
    loc = TFileLoc(TString::FromUtf8(dir + "/" + TString(name).ToUtf8() + ".kbc"));
    EXPECT_EQ(CreateSet(NewParms(kArcKindDisk, name)), 0);
    ModuleData* made = set;
    set = nullptr;
    return made;
  }
  // Session At(day) with files under its root "d<day>", and its state session At(state)
  // with one file, when state is not 0.
  static void AddSession(ModuleData* s, uint64_t day, int files, uint64_t state) {
    const TDate date = At(day), stateDate = At(state);
    ASSERT_EQ(s->send("RSNw"_fc, &date, kGeneric, nullptr), 0);
    Fill(s, date, day, files);
    if (!state) return;
    ASSERT_EQ(s->send("RSNw"_fc, &stateDate, kGeneric, &date), 0);
    Fill(s, stateDate, state, 1);
    ASSERT_EQ(s->send("RSSS"_fc, &date, &stateDate), 0);
  }
  static void Fill(ModuleData* s, const TDate& date, uint64_t day, int files) {
    ModuleData* tree = nullptr;
    ASSERT_EQ(s->send("RSRq"_fc, &date, 1, &tree, 0), 0);
    TreeNodes* n = TreeNodeSpace(tree);
    const int32_t root = n->Add(0, Wide("d" + std::to_string(day)), true, n->NextIdentity());
    for (int i = 0; i < files; ++i) {
      const int32_t f = n->Add(root, Wide("f" + std::to_string(i)), false, n->NextIdentity());
      n->SetWide(f, treefmt::kPosition, uint64_t(i) * 100);
      n->SetWide(f, treefmt::kLength, 100);
    }
    tree->send("Tchg"_fc);
    ASSERT_EQ(s->send("RSRe"_fc, &date, 1), 0);
  }
  // A snapshot of volume at At(day) whose state session is At(state).
  static void AddSnapshot(ModuleData* s, const char16_t* volume, uint64_t day, uint64_t state) {
    ModuleData* t = NewOf(gResultTreeClass);
    t->send("Setu"_fc);
    const TTreeDate when = TTreeDate::FromTDate(At(day));
    t->send("Tnew"_fc, "Disk"_fc, &when);
    const TString name(volume);
    t->send("Tset"_fc, &name, &when, 7, 0);
    t->send("TSBk"_fc, &when);
    TreeNodes* n = TreeNodeSpace(t);
    n->Add(n->Add(0, volume, true, n->NextIdentity()), u"a.txt", false, n->NextIdentity());
    uint32_t ref = 0;
    ASSERT_EQ(s->send("KTNw"_fc, t, &ref, 0), 0);
    const TDate stateDate = At(state);
    ASSERT_EQ(s->send("KTSD"_fc, ref, &stateDate), 0);
    t->send("Dspo"_fc);
  }

  // Runs the script on its own thread until the execution has gone.
  void Run(std::vector<int32_t> sources, int32_t destination = kDestRef) {
    {
      std::lock_guard<std::mutex> g(world.mu);
      world.sources = std::move(sources);
      world.destination = destination;
      world.passes.clear(), world.carried.clear(), world.log.clear(), world.closed.clear();
      world.progress.clear();
      world.ended = false;
    }
    ModuleData* e = nullptr;
    ASSERT_EQ(gExecClass->send("ExMk"_fc, &e, store, kScript, 0, 1), 0);
    ASSERT_NE(e, nullptr);
    e->post("ExRu"_fc, 0);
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
  std::string Log() {
    std::lock_guard<std::mutex> g(world.mu);
    return testing::PrintToString(world.log);
  }
  std::vector<Pass> Passes() {
    std::lock_guard<std::mutex> g(world.mu);
    return world.passes;
  }
  // The destination's visible sessions, and each one's state session (0 none).
  std::map<uint64_t, uint64_t> Sessions() {
    std::map<uint64_t, uint64_t> out;
    for (int32_t i = 0, n = int32_t(set->send("RSCt"_fc, 1)); i < n; ++i) {
      TDate d, state;
      set->send("RSEn"_fc, i, &d);
      set->send("RSGS"_fc, &d, &state);
      out[Day(d)] = Day(state);
    }
    return out;
  }
  // The destination's snapshots: volume, snapshot date and state session date.
  std::vector<std::string> Snapshots() {
    std::vector<std::string> out;
    for (int32_t i = 0; int32_t ref = int32_t(set->send("KTEn"_fc, i)); ++i) {
      ArcState s;
      TDate state;
      set->send("KTIn"_fc, ref, &s);
      set->send("KTGD"_fc, ref, &state);
      out.push_back(s.volumeName.ToUtf8() + " d" + std::to_string(Day(s.snapshotDate)) + " state d" +
                    std::to_string(Day(state)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  World world;
  ModuleData *store = nullptr, *log = nullptr, *hook = nullptr, *monday = nullptr, *tuesday = nullptr;
  intptr_t saved = 0;
  int threads = 0;
};

// The failures of the script and the sets: each with its report, the run's result and
// errors, and what was sent to the executor before.
TEST_F(XacTest, FailuresOfTheScriptAndTheSets) {
  world.options["CSnp"_fc] = 1;  // sessions only
  const struct Case {
    const char* name;
    std::vector<int32_t> sources;
    int32_t destination;
    intptr_t result, errors;
    const char* line;
    size_t passes;  // requests sent
  } cases[] = {
      {"no destination", {kSourceA}, 0, kXacNoDestination, 1, "The script names no destination storage set.", 0},
      {"no source", {}, kDestRef, kXacNoSource, 1, "The script names no source storage set.", 0},
      {"a source is the destination, after one copied",
       {kSourceA, kDestRef},
       kDestRef,
       kXacSourceIsDestination,
       1,
       "The storage set Offsite is the destination",
       2},
      {"a source that does not open is skipped",
       {kBroken, kSourceB},
       kDestRef,
       0,
       1,
       "The storage set Lost could not be opened",
       1},
      {"a destination that does not open",
       {kSourceA},
       kBroken,
       kErrNotFound,
       1,
       "The storage set Lost could not be opened",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run(c.sources, c.destination);
    EXPECT_EQ(world.result, c.result) << Log();
    EXPECT_EQ(world.errors, c.errors) << Log();
    EXPECT_TRUE(Logged(c.line)) << Log();
    EXPECT_EQ(Passes().size(), c.passes);
    EXPECT_TRUE(Logged(c.result ? "Ended with a failure." : "Completed with 1 error(s).")) << Log();
  }
}

// The script test meets what a run would: the same failures with their texts, each
// source opened and closed again, the destination left open until the execution goes;
// its answer is the last source's open.
TEST_F(XacTest, TheScriptTestOpensTheSetsAndAnswersWhatARunWouldMeet) {
  const struct Case {
    const char* name;
    std::vector<int32_t> sources;
    int32_t destination;
    intptr_t result;
    const char* text;
    std::vector<int32_t> closed;  // before the execution goes
  } cases[] = {
      {"fine", {kSourceA, kSourceB}, kDestRef, 0, "", {kSourceA, kSourceB}},
      {"no destination", {kSourceA}, 0, kXacNoDestination, "no destination storage set", {}},
      {"no source", {}, kDestRef, kXacNoSource, "no source storage set", {}},
      {"the destination among them",
       {kSourceA, kDestRef},
       kDestRef,
       kXacSourceIsDestination,
       "Offsite is the destination",
       {kSourceA}},
      {"the last does not open", {kSourceA, kBroken}, kDestRef, kErrNotFound, "Lost could not be opened", {kSourceA}},
      {"one before the last does not open", {kBroken, kSourceA}, kDestRef, 0, "Lost could not be opened", {kSourceA}},
      {"the destination does not open", {kSourceA}, kBroken, kErrNotFound, "Lost could not be opened", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(world.mu);
      world.sources = c.sources;
      world.destination = c.destination;
      world.closed.clear();
    }
    ModuleData* e = nullptr;
    ASSERT_EQ(gExecClass->send("ExMk"_fc, &e, store, kScript, 0, 0), 0);
    TString text;
    EXPECT_EQ(e->send("ExTe"_fc, 0, &text, 0), c.result);
    EXPECT_NE(text.ToUtf8().find(c.text), std::string::npos) << text.ToUtf8();
    EXPECT_EQ(world.closed, c.closed);
    e->send("Dspo"_fc);
    std::vector<int32_t> all = c.closed;
    if (c.destination == kDestRef && !c.sources.empty()) all.push_back(kDestRef);
    EXPECT_EQ(world.closed, all);
    EXPECT_TRUE(Passes().empty());
  }
}

// The requests session by session: with snapshots, every session goes (one with no
// file too) and a state pass follows each that has a state session; without them, a
// session with no file is not sent. More follows is 1 while another copy of the run
// follows; the last state pass has 0. Each source is closed after its sessions. The
// progress counts the whole source: each session's figures come on top of the earlier
// sessions' (the fake reports 10 KB a file), and a new source starts from 0 (after the
// status pane's first figures).
TEST_F(XacTest, OneRequestPerSessionAndItsStateWithTheMoreFollowsWord) {
  using Figures = std::vector<std::pair<intptr_t, intptr_t>>;
  const struct Case {
    const char* name;
    int32_t noSnapshots;
    std::vector<Pass> passes;  // source, from, quiet, more, second, made
    Figures progress;
  } cases[] = {
      {"snapshots",
       0,
       {{kSourceA, 1, 0, 1, 0, 2},
        {kSourceA, 101, 1, 1, 2, 101},
        {kSourceA, 3, 0, 1, 0, 3},
        {kSourceA, 103, 1, 1, 3, 103},
        {kSourceA, 5, 0, 1, 0, 5},
        {kSourceB, 2, 0, 1, 0, 4},
        {kSourceB, 102, 1, 0, 4, 102}},
       {{0, 0}, {0, 0}, {2, 20}, {3, 30}, {3, 30}, {0, 0}, {1, 10}}},
      {"sessions only",
       1,
       {{kSourceA, 1, 0, 1, 0, 2}, {kSourceA, 3, 0, 1, 0, 3}, {kSourceB, 2, 0, 0, 0, 4}},
       {{0, 0}, {0, 0}, {2, 20}, {3, 30}, {0, 0}, {1, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh destination: its one session of Monday's first date.
    CloseSet();
    loc = TFileLoc(TString::FromUtf8(dir + "/Offsite-" + std::to_string(c.noSnapshots) + ".kbc"));
    ASSERT_EQ(CreateSet(NewParms(kArcKindDisk, u"Offsite")), 0);
    const TDate one = At(1);
    ASSERT_EQ(set->send("RSNw"_fc, &one, kGeneric, nullptr), 0);
    world.sets[kDestRef] = set;
    world.options["CSnp"_fc] = c.noSnapshots;
    Run({kSourceA, kSourceB});
    EXPECT_EQ(world.result, 0) << Log();
    EXPECT_EQ(world.errors, 0) << Log();
    const std::vector<Pass> passes = Passes();
    EXPECT_EQ(passes, c.passes);
    std::vector<Carried> carried;
    {
      std::lock_guard<std::mutex> g(world.mu);
      carried = world.carried;
    }
    ASSERT_EQ(carried.size(), passes.size());
    for (size_t i = 0; i < passes.size(); ++i) {
      const Pass& p = passes[i];
      EXPECT_EQ(carried[i].files, p.from == 5 ? 0 : p.from == 1 ? 2 : 1) << p;
      EXPECT_EQ(carried[i].sourceName, p.source == kSourceA ? "Monday (plain)" : "Tuesday (plain)");
      EXPECT_EQ(carried[i].destinationName, "Offsite (plain)");
      EXPECT_EQ(carried[i].first, p.from) << p;  // a state pass's too: the source state session's date
    }
    EXPECT_EQ(world.closed, (std::vector<int32_t>{kSourceA, kSourceB, kDestRef}));
    // The host hears the figures as posts: all of them, in their order.
    EXPECT_TRUE(ServeUntil(
        [&] {
          std::lock_guard<std::mutex> g(world.mu);
          return world.progress.size() >= c.progress.size();
        },
        60000));
    {
      std::lock_guard<std::mutex> g(world.mu);
      EXPECT_EQ(world.progress, c.progress);
    }
    for (const char* line : {"Transferring Monday", "Transferring Tuesday", "To the storage set Offsite"})
      EXPECT_TRUE(Logged(line)) << Log();
    EXPECT_TRUE(Logged("Completed successfully.")) << Log();
  }
}

// Every copied snapshot ends on its session's new date and its state session's new
// date, also where a date was made unique; Tuesday's session landing on the date
// Monday's first snapshot was moved to does not move that snapshot again.
TEST_F(XacTest, SnapshotsFollowTheirSessionsNewDates) {
  Run({kSourceA, kSourceB});
  EXPECT_EQ(world.result, 0) << Log();
  EXPECT_EQ(Sessions(), (std::map<uint64_t, uint64_t>{{1, 0}, {2, 101}, {3, 103}, {4, 102}, {5, 0}}));
  EXPECT_EQ(Snapshots(), (std::vector<std::string>{"Data d2 state d101", "Data d3 state d103", "Other d4 state d102"}));
  EXPECT_FALSE(Logged("taken out")) << Log();
}

// A run that fails or is stopped takes out the copied snapshots whose dates were never
// moved, each named in the log, and keeps the others with their sessions.
TEST_F(XacTest, AFailedOrStoppedRunLeavesNoSnapshotOfAnUncopiedSession) {
  const struct Case {
    const char* name;
    int stopAt, failAt;  // the request
    intptr_t result;
    std::vector<std::string> snapshots;
    std::vector<std::string> out;  // named as taken out
  } cases[] = {
      {"stopped in Tuesday's session",
       5,
       -1,
       kExecStopped,
       {"Data d2 state d101", "Data d3 state d103"},
       {"The snapshot of Other of"}},
      {"failed in Monday's second session", -1, 2, -30, {"Data d2 state d101"}, {"The snapshot of Data of"}},
      {"failed in Monday's first state session", -1, 1, -30, {}, {"The snapshot of Data of"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseSet();
    loc = TFileLoc(TString::FromUtf8(dir + "/Offsite-" + std::to_string(round++) + ".kbc"));
    ASSERT_EQ(CreateSet(NewParms(kArcKindDisk, u"Offsite")), 0);
    const TDate one = At(1);
    ASSERT_EQ(set->send("RSNw"_fc, &one, kGeneric, nullptr), 0);
    world.sets[kDestRef] = set;
    world.stopAt = c.stopAt;
    world.failAt = c.failAt;
    Run({kSourceA, kSourceB});
    EXPECT_EQ(world.result, c.result) << Log();
    EXPECT_EQ(Snapshots(), c.snapshots);
    for (const std::string& line : c.out) EXPECT_TRUE(Logged(line)) << Log();
    // The destination's catalog on disk says the same.
    ASSERT_EQ(OpenSet(u"Offsite"), 0);
    world.sets[kDestRef] = set;
    EXPECT_EQ(Snapshots(), c.snapshots);
  }
}

// A run killed after saving the copied snapshots leaves them naming sessions the
// destination lacks, or a state session it copied (perhaps in part) but did not link
// to its session: the next run takes them out, each named in the log, copies them
// again and moves them onto the sessions it copies, as a first run does. A snapshot
// naming a session the destination holds stays.
TEST_F(XacTest, SnapshotsAKilledRunLeftAreCopiedAgain) {
  RNList left;
  ASSERT_EQ(set->send("KTTf"_fc, world.sets[kSourceA], &left), 0);
  ASSERT_EQ(set->send("KTTf"_fc, world.sets[kSourceB], &left), 0);
  ASSERT_EQ(left.Count(), 3);
  // Monday's first state session copied, its session not linked to it.
  const TDate monday1 = At(1), state101 = At(101);
  ASSERT_EQ(set->send("RSNw"_fc, &state101, kGeneric, &monday1), 0);
  ASSERT_NO_FATAL_FAILURE(AddSnapshot(set, u"Kept", 1, 1));
  ASSERT_EQ(set->send("FUpd"_fc), 0);
  Run({kSourceA, kSourceB});
  EXPECT_EQ(world.result, 0) << Log();
  EXPECT_EQ(Sessions(), (std::map<uint64_t, uint64_t>{{1, 0}, {2, 102}, {3, 103}, {4, 104}, {5, 0}}));
  EXPECT_EQ(Snapshots(), (std::vector<std::string>{"Data d2 state d102", "Data d3 state d103", "Kept d1 state d1",
                                                   "Other d4 state d104"}));
  EXPECT_TRUE(Logged("The snapshot of Data of")) << Log();
  EXPECT_TRUE(Logged("The snapshot of Other of")) << Log();
  EXPECT_FALSE(Logged("The snapshot of Kept of")) << Log();
}

// The destination's session read 'rsgt', failing for raw index 0 while gFailRead.
Handler gRealRead = nullptr;
bool gFailRead = false;
intptr_t failingRead(ModuleData* self, intptr_t index, intptr_t w1, intptr_t w2, intptr_t raw, intptr_t w4,
                     intptr_t w5, intptr_t w6, intptr_t w7, intptr_t w8, intptr_t w9) {
  if (gFailRead && raw && index == 0) return kErrArcUnusable;
  return gRealRead(self, index, w1, w2, raw, w4, w5, w6, w7, w8, w9);
}

// When the destination's sessions cannot all be read, no snapshot is taken out as
// naming a session it lacks: the failure is reported and asked about (unanswered, the
// run stops) and every snapshot stays.
TEST_F(XacTest, ASessionThatCannotBeReadTakesNoSnapshotOut) {
  RNList left;
  ASSERT_EQ(set->send("KTTf"_fc, world.sets[kSourceA], &left), 0);
  ASSERT_EQ(set->send("KTTf"_fc, world.sets[kSourceB], &left), 0);
  ASSERT_NO_FATAL_FAILURE(AddSnapshot(set, u"Kept", 1, 1));
  ASSERT_EQ(set->send("FUpd"_fc), 0);
  const std::vector<std::string> before = Snapshots();
  ASSERT_EQ(before.size(), 4u);
  ModuleData* con = Data()->sessCon;
  gRealRead = FromWord<Handler>(con->send("LkUp"_fc, "rsgt"_fc));
  ASSERT_NE(gRealRead, nullptr);
  con->send("Defn"_fc, "rsgt"_fc, &failingRead);
  gFailRead = true;
  Run({kSourceA, kSourceB});
  gFailRead = false;
  con->send("UnDf"_fc, "rsgt"_fc);
  EXPECT_EQ(world.result, kExecStopped) << Log();
  EXPECT_TRUE(Logged("The snapshots could not be copied")) << Log();
  EXPECT_FALSE(Logged("The snapshot of")) << Log();
  EXPECT_EQ(Snapshots(), before);
  EXPECT_EQ(Passes().size(), 0u);
}

// A run killed while copying the snapshots leaves one saved before its session date
// was: it names no session, and is judged by its own date. One whose date names a
// session the destination lacks goes and is copied again onto the session copied;
// one whose date names a session the destination holds stays.
TEST_F(XacTest, ASnapshotKilledBeforeItsSessionDateIsCopiedAgain) {
  RNList left;
  ASSERT_EQ(set->send("KTTf"_fc, world.sets[kSourceB], &left), 0);
  ASSERT_EQ(left.Count(), 1);
  ASSERT_NO_FATAL_FAILURE(AddSnapshot(set, u"Kept", 1, 1));
  const TDate none;
  for (int32_t i = 0; int32_t ref = int32_t(set->send("KTEn"_fc, i)); ++i)
    ASSERT_EQ(set->send("KTSD"_fc, ref, &none), 0);
  ASSERT_EQ(set->send("FUpd"_fc), 0);
  ASSERT_EQ(Snapshots(), (std::vector<std::string>{"Kept d1 state d0", "Other d2 state d0"}));
  Run({kSourceB});
  EXPECT_EQ(world.result, 0) << Log();
  EXPECT_EQ(Snapshots(), (std::vector<std::string>{"Kept d1 state d0", "Other d2 state d102"}));
  EXPECT_TRUE(Logged("The snapshot of Other of")) << Log();
  EXPECT_FALSE(Logged("The snapshot of Kept of")) << Log();
}

// The immediate transfer runs the script's sources and destination as the transfer
// does; at its end it also closes what the interface opened for it: the destination
// and each source set of its dictionary, not one marked -1. It runs no 'ARCP' script.
TEST_F(XacTest, AnImmediateTransferClosesWhatTheInterfaceOpened) {
  ClassData* found = nullptr;
  TransBlock(gExecClass, "XEFd"_fc, kScrTransfer, &found);
  EXPECT_EQ(found, gTransferExecClass);
  {
    std::lock_guard<std::mutex> g(world.mu);
    world.sources = {kSourceA, kSourceB};
    world.destination = kDestRef;
    world.ended = false;
  }
  const size_t scripted = 7;  // Monday's three sessions and two states, Tuesday's one and its state
  ExacIBlock block;
  block.destination = set;
  block.destinationRefnum = kDestRef;
  block.sources = new TDict();
  block.sources->Define(kSourceA, ToWord(monday));
  block.sources->Define(kSourceB, -1);
  ClassData* cls = SpineLookup(kImmediateTransferSig);
  ASSERT_NE(cls, nullptr);
  ASSERT_EQ(cls->send("ExIA"_fc, store, kScript, &block), 0);
  ASSERT_TRUE(ServeUntil(
      [&] {
        std::lock_guard<std::mutex> g(world.mu);
        return world.ended;
      },
      60000));
  ASSERT_TRUE(ServeUntil([&] { return thdCountThreads() <= threads; }, 60000));
  EXPECT_EQ(world.result, 0) << Log();
  EXPECT_TRUE(Logged("by hand")) << Log();
  EXPECT_EQ(Passes().size(), scripted);
  std::lock_guard<std::mutex> g(world.mu);
  const auto closes = [&](int32_t ref) { return std::count(world.closed.begin(), world.closed.end(), ref); };
  EXPECT_EQ(closes(kDestRef), 2);  // the run's own open and the interface's
  EXPECT_EQ(closes(kSourceA), 2);
  EXPECT_EQ(closes(kSourceB), 1);  // -1: the interface did not open it
}

}  // namespace
