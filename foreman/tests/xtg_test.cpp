// The backup server over stand-ins: a store whose scripts module answers for a few
// server scripts, a provider tree with two storage sets and local volumes of the
// desktop container, and a backup execution class that records an event for each
// source it is given. Time is the test's: the date clock and the tick clock are
// set by the tests, and the server's timer is off (the tests send 'Timr').
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foreman/exec.h"
#include "foreman/scripts.h"
#include "foreman/xtg.h"
#include "spine/progress.h"
#include "spine/tests/kernel_fixture.h"
#include "spine/threads.h"
#include "texts.h"
#include "windows/windows.h"

namespace {

constexpr int32_t kDesktop = 50;  // the local container of the volumes
constexpr int32_t kVolA = 11, kVolB = 12;
constexpr int32_t kSetA = 21, kSetB = 22;
// Server script refnums must not exceed 100, because storeType reports anything larger as a backup
// script. Server script 1 runs its backups as script 101.
constexpr int32_t kChildBase = 100;  // a server script's backup script: 100 + its refnum
// Dates count in units of 100 nanoseconds, so a minute is 60 * 10,000,000 = 600,000,000 of them.
constexpr uint64_t kMinute = 600000000ULL;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kDay = 24 * kHour;

// One server script as the tests set it up. The scripts module's handlers answer from these
// fields, and a changed field shows at the server's next question.
struct Script {
  int32_t ref = 0;
  uint32_t type = kScrServer;
  uint32_t todFlags = 0;
  // The tests use 1 for open, 2 for stopping and 3 for closed.
  uint32_t window = 1;  // the time-of-day state answer
  std::vector<int32_t> sources;
  std::vector<int32_t> dests;
  // Keyed by option code. A code that is absent reads as 0 and still counts as a successful
  // answer, see scOption.
  std::map<uint32_t, int32_t> options;
};

// One run as it was asked for: scTrigRun fills it in, and bkBegin takes it up when the execution
// starts.
struct Backup {
  int32_t script = 0;  // the server script
  int32_t dest = 0;
  std::vector<int32_t> volumes;
};

// Everything the stand-ins answer and record; guarded by mu (they run on the
// server's and the executions' threads).
struct World {
  // Not recursive: a test that holds it must release it before calling fixture helpers such as
  // Backups, Logged or SetWindow, which lock it themselves.
  std::mutex mu;
  std::vector<Script> scripts;
  // Pairs of item number and event. Both AddEvent and bkBegin append here and draw their numbers
  // from nextItem, so a finished backup becomes history that the server can read.
  std::vector<std::pair<int32_t, ScriptEvent>> events;
  int32_t nextItem = 1000;
  std::map<int32_t, uint32_t> setFlags;
  std::map<int32_t, int32_t> setAnswer;  // 'RDPf' answers; absent: ready
  // A second request for the same server script replaces the first, since both map to the same
  // child refnum.
  std::map<int32_t, Backup> pending;     // child script -> what 'STgR' asked
  std::vector<Backup> backups;           // begun, in order
  std::vector<std::string> log;
  std::vector<int32_t> ended;  // results of the runs the host heard of
  // Read when a backup begins, before it waits at the gate, so changing it later does not affect a
  // backup already held there.
  int32_t backupResult = 0;
  int32_t runRefusal = 0;  // 'STgR' answers it when nonzero
  // While false, a begun backup stays in bkBegin and its thread stays alive. Tests use this to
  // keep a backup running for as long as they need.
  bool gateOpen = true;
  int inBackup = 0;
  size_t finished = 0;  // backups that recorded their events

  // The caller holds mu. The pointer goes into the vector, so it must not be kept past the lock:
  // AddScript may move the elements.
  Script* find(int32_t ref) {
    for (Script& s : scripts)
      if (s.ref == ref) return &s;
    return nullptr;
  }
};
// Points at the running test's world. SetUp sets it, and TearDown clears it after the threads have
// gone, since the handlers use it without a null check.
World* gW = nullptr;

// Both clocks are atomic because the tests move them while the server's threads read them.
std::atomic<uint64_t> gDate{0};
std::atomic<uint64_t> gTicks{1000000};
uint64_t testDate() { return gDate.load(); }
uint64_t testTicks() { return gTicks.load(); }
TDate Now() { return TDate::FromFileTime(gDate.load()); }

std::atomic<int> gHandlerExit{0};
// Returns 0 to say that the handler itself ran; the verdict travels in the exit code.
// RefusedStartEventKeepsTheServerFromBeginning sets that to 1 to refuse the start.
int runHandler(const TString&, const TString*, int, int* exitCode, TString* message) {
  *exitCode = gHandlerExit.load();
  *message = TString(u"from the handler");
  return 0;
}

// Makes a subclass of parent and defines each selector and handler pair on it.
ClassData* Cls(ClassData* parent, std::initializer_list<std::pair<uint32_t, Handler>> h) {
  ClassData* c = Subclass(parent);
  for (auto& [sel, fn] : h) ModDefine(c, sel, fn);
  return c;
}

// ---- The scripts module ----
intptr_t scEnum(ModuleData*, int32_t n) {
  std::lock_guard<std::mutex> g(gW->mu);
  return n >= 0 && size_t(n) < gW->scripts.size() ? gW->scripts[size_t(n)].ref : 0;
}
intptr_t scValid(ModuleData*) { return 0; }
intptr_t scTodFlags(ModuleData*, int32_t s, uint32_t* flags) {
  std::lock_guard<std::mutex> g(gW->mu);
  const Script* sc = gW->find(s);
  *flags = sc ? sc->todFlags : 0;
  return 0;
}
// The date is ignored. A window opens or closes when a test calls SetWindow, not when the date
// clock moves.
intptr_t scTodState(ModuleData*, int32_t s, const TDate*, uint32_t* state) {
  std::lock_guard<std::mutex> g(gW->mu);
  const Script* sc = gW->find(s);
  *state = sc ? sc->window : 0;
  return 0;
}
intptr_t scTodNext(ModuleData*) { return -1; }
// Appends without clearing and returns the list's whole count, so a list that was not empty gives
// more than refs.size(). The caller holds mu.
intptr_t fill(const std::vector<int32_t>& refs, RNList* out) {
  for (int32_t r : refs) out->Add(r);
  return out->Count();
}
intptr_t scDests(ModuleData*, int32_t s, RNList* out) {
  std::lock_guard<std::mutex> g(gW->mu);
  const Script* sc = gW->find(s);
  return sc ? fill(sc->dests, out) : 0;
}
intptr_t scSources(ModuleData*, int32_t s, RNList* out) {
  std::lock_guard<std::mutex> g(gW->mu);
  const Script* sc = gW->find(s);
  return sc ? fill(sc->sources, out) : 0;
}
// The three arguments after n are ignored and the whole history is enumerated, whatever the caller
// asked to narrow it to. An answer of 0 ends the enumeration, which is why item numbers start well
// above it.
intptr_t scEnumEvent(ModuleData*, int32_t n, int32_t, int32_t, int32_t, ScriptEvent* out) {
  std::lock_guard<std::mutex> g(gW->mu);
  if (n < 0 || size_t(n) >= gW->events.size()) return 0;
  *out = gW->events[size_t(n)].second;
  return gW->events[size_t(n)].first;
}
intptr_t scFetchEvent(ModuleData*, int32_t item, ScriptEvent* out) {
  std::lock_guard<std::mutex> g(gW->mu);
  for (auto& [i, ev] : gW->events)
    if (i == item) {
      *out = ev;
      return 0;
    }
  return -1;
}
// Only word options of known scripts are answered; anything else fails with -1 and leaves *out
// alone. An option the script does not set succeeds with 0, so the server has to cope with a zero
// interval.
intptr_t scOption(ModuleData*, int32_t s, uint32_t kind, uint32_t code, int32_t* out) {
  std::lock_guard<std::mutex> g(gW->mu);
  const Script* sc = gW->find(s);
  if (kind != kScrOptWord || !sc) return -1;
  auto it = sc->options.find(code);
  *out = it == sc->options.end() ? 0 : it->second;
  return 0;
}
// Succeeds with an empty block, so no run ever comes from a script's schedule. The backups in
// these tests come from the triggers.
intptr_t scNextRun(ModuleData*, const TDate*, ScriptExecBlock* out, uint32_t) {
  out->Reset();
  return 0;
}
intptr_t scName(ModuleData*, int32_t s, TString* out) {
  *out = TString::FromUtf8("Server " + std::to_string(s));
  return 0;
}
// Turns the server's request into a run. It notes the set and volumes under the child's refnum and
// rewrites block->script to that child, for example 1 to 101, which is how bkBegin later finds the
// request. A refusal returns before the block is touched.
intptr_t scTrigRun(ModuleData*, ScriptExecBlock* block, RNList* sources, int32_t dest, int32_t) {
  {
    std::lock_guard<std::mutex> g(gW->mu);
    if (gW->runRefusal) return gW->runRefusal;
  }
  Backup b;
  b.script = block->script;
  b.dest = dest;
  for (int32_t i = 0; sources && i < sources->Count(); ++i) b.volumes.push_back(sources->Enum(i));
  block->script += kChildBase;
  std::lock_guard<std::mutex> g(gW->mu);
  gW->pending[block->script] = b;
  return 0;
}
intptr_t scRealRef(ModuleData*, int32_t s) { return s; }
// Takes no arguments and answers 0, so it can serve selectors whose only need here is to succeed.
intptr_t scStub(ModuleData*) { return 0; }

// ---- The store and the provider tree ----
ModuleData *gScripts = nullptr, *gProvider = nullptr;
// Maps a set's object to its refnum. No lock guards it, so it must be complete before Start and
// stay unchanged until the threads have ended.
std::map<ModuleData*, int32_t> gSetObjects;  // written before the server starts

intptr_t storeModule(ModuleData*, uint32_t sig) {
  return sig == "PRO1"_fc ? ToWord(gProvider) : sig == "SCRS"_fc ? ToWord(gScripts) : 0;
}
// The refnum alone decides for children: anything above 100 is a backup script and needs no entry
// in the world. Other refnums must be known scripts, or the type is 0.
intptr_t storeType(ModuleData*, int32_t item) {
  if (item > kChildBase) return intptr_t(kScrBackup);
  std::lock_guard<std::mutex> g(gW->mu);
  const Script* sc = gW->find(item);
  return sc ? intptr_t(sc->type) : 0;
}
ModuleData* gPlain = nullptr;  // an opened volume or container: answers no client call
// A storage set opens as its own object, so that setPreflight can tell which one was asked.
// Everything else shares gPlain. Closing does nothing, and the objects live until TearDown.
intptr_t proOpen(ModuleData*, int32_t ref, ModuleData** out, int32_t) {
  for (auto& [obj, set] : gSetObjects)
    if (set == ref) {
      *out = obj;
      return 0;
    }
  *out = gPlain;
  return 0;
}
intptr_t proAttr(ModuleData*, int32_t ref) { return ref == kDesktop ? 0x200 : 0; }
intptr_t proAbove(ModuleData*, int32_t) { return kDesktop; }
// Passes on one selector, the set flags, and answers 0 to others. The subscript inserts a 0 for a
// set without flags, so even this read changes the map and needs the lock.
intptr_t proRouted(ModuleData*, uint32_t sel, int32_t ref) {
  if (sel != "ApGF"_fc) return 0;
  std::lock_guard<std::mutex> g(gW->mu);
  return gW->setFlags[ref];
}
intptr_t proName(ModuleData*, int32_t ref, TString* out, int32_t) {
  *out = TString::FromUtf8("item " + std::to_string(ref));
  return 0;
}
// Looks up the answer by the set's refnum. A set with no entry is ready, so a test makes one ready
// again by erasing its entry.
intptr_t setPreflight(ModuleData* self, int32_t, int32_t) {
  std::lock_guard<std::mutex> g(gW->mu);
  auto it = gW->setAnswer.find(gSetObjects[self]);
  return it == gW->setAnswer.end() ? 0 : it->second;
}
// Formats the line before taking the lock, which then covers just the append. A null format logs
// an empty line.
intptr_t logPut(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  if (format) line.SPrintf(*format, words);
  std::lock_guard<std::mutex> g(gW->mu);
  gW->log.push_back(line.ToUtf8());
  return 0;
}
// The prefix keeps errors told to the hook apart from ordinary log lines, since both end up in the
// same list.
void hookError(ModuleData*, int32_t, const TString* line) {
  std::lock_guard<std::mutex> g(gW->mu);
  gW->log.push_back("error: " + (line ? line->ToUtf8() : std::string()));
}
// Keeps the results in the order the runs ended, which lets a test check that a backup ended
// before the server did.
void hookDone(ModuleData*, int32_t, int32_t, int32_t result) {
  std::lock_guard<std::mutex> g(gW->mu);
  gW->ended.push_back(result);
}

// ---- The backup execution: one event per volume, at the date the run began ----
ClassData* gBackupCls = nullptr;
// Runs on the execution's thread. The inherited begin goes first, and if that fails nothing is
// recorded. Otherwise the backup is counted as begun, waits at the gate, and then adds its events,
// which the server reads as the history for its next choice.
intptr_t bkBegin(ModuleData* self) {
  if (const intptr_t r = gBackupCls->pass("ExBg"_fc)) return r;
  const int32_t child = ExecDataOf(self)->script;
  Backup b;
  int32_t result;
  {
    std::lock_guard<std::mutex> g(gW->mu);
    // Copied under the lock together with the count and the result, so once Backups() shows this
    // run, a test can change backupResult without affecting it.
    b = gW->pending[child];
    gW->backups.push_back(b);
    ++gW->inBackup;
    result = gW->backupResult;
  }
  // The lock is taken only inside the predicate. Holding it across the wait would block the test
  // that has to open the gate.
  ServeUntil(
      [] {
        std::lock_guard<std::mutex> g(gW->mu);
        return gW->gateOpen;
      },
      60000);
  // One lock covers the counter and the events, so no test sees the backup gone from inBackup
  // while its events are still absent.
  std::lock_guard<std::mutex> g(gW->mu);
  --gW->inBackup;
  for (int32_t v : b.volumes) {
    ScriptEvent ev;
    ev.script = b.script;
    ev.storageSet = b.dest;
    ev.volume = v;
    ev.result = result;
    // Read after the gate, so a test that moves the date clock while holding a backup also moves
    // these dates.
    ev.begin = ev.executionStart = Now();
    gW->events.emplace_back(gW->nextItem++, ev);
  }
  ++gW->finished;
  if (result) self->send("ExFa"_fc, result);
  return result;
}
// Leaves *out untouched for other types, so it claims backup scripts and nothing else.
void bkFind(ClassData* cls, uint32_t type, ClassData** out) {
  if (type == kScrBackup) *out = cls;
}

// The activity monitor's pane: owns the server's progress display.
ModuleData* gPane = nullptr;
// The pane names itself as the owner, and paneFindOwner gives the same answer, so it can be passed
// when a test creates a status on a progress object.
void paneOwner(ModuleData* self, ModuleData** owner) { *owner = self; }
ModuleData* paneFindOwner(ModuleData* self) { return self; }

// SetUp builds the surroundings but no server. A test then fills the world, calls Start, and
// drives the server with Tick or TickUntil. Server state is read with blocking posts, and recorded
// results are read from the world under its lock.
class XtgTest : public KernelTest {
 protected:
  // Fresh for each test, because the framework builds a new fixture every time. The tick clock and
  // gHandlerExit are globals and carry over.
  World world;
  ModuleData* store = nullptr;
  ModuleData* log = nullptr;
  ModuleData* hook = nullptr;
  ModuleData* host = nullptr;  // the program's server object
  ModuleData* server = nullptr;
  std::vector<ModuleData*> sets;
  // The thread count before the server exists. The waits compare against it: back to this number
  // means that the server and its executions are gone.
  int threads = 0;

  void SetUp() override {
    KernelTest::SetUp();
    HostTextsInstall();
    ASSERT_NE(gExtgClass, nullptr);  // the server's library is loaded
    gW = &world;
    // Must be taken before Start, or the server's own thread would count as part of the baseline.
    threads = thdCountThreads();
    ExtgSetTickPeriod(0);
    // The date starts from the same value in each test, while gTicks goes on from where the last
    // test left it.
    gDate = 133000000000000000ULL;  // a weekday in 2022
    DateSetClock(testDate);
    WinSetClock(testTicks);
    SetScriptRunner(nullptr);
    // The classes are static and built once for the whole process; the objects made from them
    // below are new for each test.
    static ClassData* scriptsC = Cls(Root(), {{"CSEA"_fc, Hnd<scEnum>},
                                              {"SVal"_fc, Hnd<scValid>},
                                              {"STGF"_fc, Hnd<scTodFlags>},
                                              {"STGS"_fc, Hnd<scTodState>},
                                              {"STGN"_fc, Hnd<scTodNext>},
                                              {"SGDA"_fc, Hnd<scDests>},
                                              {"SGSV"_fc, Hnd<scSources>},
                                              {"SEEv"_fc, Hnd<scEnumEvent>},
                                              {"SFEv"_fc, Hnd<scFetchEvent>},
                                              {"SGtO"_fc, Hnd<scOption>},
                                              {"SNxR"_fc, Hnd<scNextRun>},
                                              {"CSNm"_fc, Hnd<scName>},
                                              {"STgR"_fc, Hnd<scTrigRun>},
                                              {"SRRf"_fc, Hnd<scRealRef>},
                                              {"SSat"_fc, Hnd<scStub>},
                                              {"STIn"_fc, Hnd<scStub>}});
    static ClassData* storeC = Cls(Root(), {{"TSGM"_fc, Hnd<storeModule>}, {"TSDT"_fc, Hnd<storeType>}});
    static ClassData* proC = Cls(Root(), {{"PInO"_fc, Hnd<proOpen>},
                                          {"PInC"_fc, Hnd<scStub>},
                                          {"PGAb"_fc, Hnd<proAttr>},
                                          {"PoMP"_fc, Hnd<proAbove>},
                                          {"PoMg"_fc, Hnd<proRouted>},
                                          {"PGNm"_fc, Hnd<proName>}});
    static ClassData* setC = Cls(Root(), {{"RDPf"_fc, Hnd<setPreflight>}});
    static ClassData* plainC = Cls(Root(), {});
    static ClassData* logC = Cls(Root(), {{"LogP"_fc, Hnd<logPut>}});
    static ClassData* hookC = Cls(Root(), {{"ExEr"_fc, Hnd<hookError>}, {"ExDn"_fc, Hnd<hookDone>}});
    static ClassData* paneC = Cls(Root(), {{"TgPN"_fc, Hnd<paneOwner>}, {"StFO"_fc, Hnd<paneFindOwner>}});
    // Done once, because the class stays attached to gExecClass after the test. From then on
    // bkFind offers it for scripts of the backup type.
    if (!gBackupCls) {
      gBackupCls = Cls(gExecClass, {{"ExBg"_fc, Hnd<bkBegin>}});
      ModDefineClass(gBackupCls, "XEFd"_fc, Hnd<bkFind>);
      gBackupCls->send("poAd"_fc, gExecClass);
    }
    gScripts = NewOf(scriptsC);
    gProvider = NewOf(proC);
    gPlain = NewOf(plainC);
    store = NewOf(storeC);
    log = NewOf(logC);
    hook = NewOf(hookC);
    hook->send("poAd"_fc, "EnHk"_fc);
    gPane = NewOf(paneC);
    host = NewOf(plainC);
    Define("TRot"_fc, "ObSv"_fc, ToWord(host));
    Define("TRot"_fc, "ThLg"_fc, ToWord(log));
    // Filled here, before any test can call Start, because the handlers read the map without a
    // lock of its own.
    gSetObjects.clear();
    for (int32_t ref : {kSetA, kSetB}) {
      ModuleData* s = NewOf(setC);
      gSetObjects[s] = ref;
      sets.push_back(s);
    }
  }
  void TearDown() override {
    // A server that a test has already ended, or that refused to start, is no longer published, so
    // it is not asked to end again.
    if (server && Lookup(kServerObject, "TRot"_fc)) Stop();
    // Everything below takes away what the server's threads use: the clocks, the objects and gW.
    // The threads must be gone first.
    EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() <= threads; }, 60000));
    Undefine("TRot"_fc, "ThLg"_fc);
    Undefine("TRot"_fc, "ObSv"_fc);
    SetScriptRunner(nullptr);
    DateSetClock(nullptr);
    WinSetClock(nullptr);
    for (ModuleData* o : sets) o->send("Dspo"_fc);
    for (ModuleData* o : {host, gPane, hook, log, store, gPlain, gProvider, gScripts}) o->send("Dspo"_fc);
    gSetObjects.clear();
    gW = nullptr;
  }

  // The order of the calls is the enumeration order, so the first script added is the one at index
  // 0.
  void AddScript(const Script& s) {
    std::lock_guard<std::mutex> g(world.mu);
    world.scripts.push_back(s);
  }
  // Adds history dated ago before the present test date; 0 means just now. A result other than 0
  // makes it a failed run.
  void AddEvent(int32_t script, int32_t set, int32_t volume, uint64_t ago, int32_t result = 0) {
    ScriptEvent ev;
    ev.script = script, ev.storageSet = set, ev.volume = volume, ev.result = result;
    ev.begin = ev.executionStart = TDate::FromFileTime(gDate.load() - ago);
    std::lock_guard<std::mutex> g(world.mu);
    world.events.emplace_back(world.nextItem++, ev);
  }
  // The usual script: volume A to sets A and B, always open.
  Script Usual(int32_t ref = 1) {
    // No options are set, so both the backup interval and the retry interval read as 0 unless the
    // test fills them in.
    Script s;
    s.ref = ref;
    s.sources = {kVolA};
    s.dests = {kSetA, kSetB};
    return s;
  }

  void Start() {
    // A failed assertion here leaves Start but not the test that called it.
    ASSERT_EQ(gExtgClass->send("ExMk"_fc, &server, store, 0, 0, 1), 0);
    ASSERT_NE(server, nullptr);
    // Posted without waiting, so the server may still be starting when this returns. The blocking
    // posts that follow wait for its answer.
    server->post("ExRu"_fc, nullptr);
  }
  // One tick after the user interface has been quiet long enough.
  void Tick() {
    // 5000 is well over the two seconds of quiet that the server wants before it does more than
    // collect.
    gTicks += 5000;
    // Blocks until the server has handled the tick, so a test can look at the state right
    // afterwards.
    server->postBlock("Timr"_fc);
  }
  // Ticks until pred holds (at most n ticks), letting a begun backup end first: its
  // thread goes once the server has heard of its end.
  template <class P>
  bool TickUntil(P pred, int n = 20) {
    // pred is tried before each tick, so a condition that already holds costs none. The wait
    // allows one thread over the baseline, the server itself. With the gate closed a begun backup
    // would use up that whole wait, so such tests call Tick instead.
    for (int i = 0; i < n; ++i) {
      if (pred()) return true;
      Tick();
      EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() <= threads + 1; }, 60000));
    }
    // One more look after the last tick, whose effect the loop has not yet tested.
    return pred();
  }
  // Ends the server; its wait for running backups steps on the tick clock, moved here.
  void Stop() {
    server->post("ExDQ"_fc, 0, 0);
    EXPECT_TRUE(ServeUntil(
        [&] {
          gTicks += 20;
          return thdCountThreads() <= threads;
        },
        60000));
  }
  size_t Backups() {
    std::lock_guard<std::mutex> g(world.mu);
    return world.backups.size();
  }
  Backup BackupAt(size_t i) {
    std::lock_guard<std::mutex> g(world.mu);
    // Throws if there is no such backup, so check Backups() first. The copy stays valid after the
    // lock is released.
    return world.backups.at(i);
  }
  // The first trigger, as the activity monitor reads it.
  TrigItem Trigger(int32_t index = 0) {
    TrigItem t;
    // The blocking post matters: the server fills a local of this function, which must still exist
    // when it does.
    server->postBlock("TgNF"_fc, index, &t);
    return t;
  }
  DestItem Dest(int32_t set) {
    // Walks the entry ids until the server answers 0 and fetches each record to compare its set. A
    // set the server does not list gives a default DestItem.
    for (int32_t i = 0;; ++i) {
      const int32_t id = int32_t(server->postBlock("TgDE"_fc, i));
      if (!id) return DestItem();
      DestItem d;
      server->postBlock("TgDF"_fc, id, &d);
      if (d.storageSet == set) return d;
    }
  }
  ScriptItem ScriptEntry(int32_t index) {
    ScriptItem s;
    // Two questions: the index gives the entry's id, and the id gives its record.
    server->postBlock("TgSF"_fc, int32_t(server->postBlock("TgSE"_fc, index)), &s);
    return s;
  }
  bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> g(world.mu);
    return std::any_of(world.log.begin(), world.log.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::string LogText() {
    std::lock_guard<std::mutex> g(world.mu);
    return testing::PrintToString(world.log);
  }
  void SetWindow(int32_t ref, uint32_t state) {
    std::lock_guard<std::mutex> g(world.mu);
    // The script must have been added, since the result of find is not checked. The server notices
    // the new state at a later tick.
    world.find(ref)->window = state;
  }
};

// ---- Records ----

template <class R>
std::vector<uint8_t> Bytes(const R& r, int (*exp)(const R&, void*, int), int size) {
  // Filled with 0xEE so that a field the export leaves unwritten does not pass for a stored zero.
  std::vector<uint8_t> b(size_t(size), 0xEE);
  EXPECT_EQ(exp(r, b.data(), size), size);
  // A buffer one byte too small must be refused with an error rather than cut short.
  EXPECT_EQ(exp(r, b.data(), size - 1), kErrStoreRoom);
  return b;
}
uint32_t Word(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  // Copied rather than cast, because the offset need not suit the alignment of a uint32_t.
  std::memcpy(&v, &b[at], 4);
  return v;
}
// Three words fill 0 to 11, a 16-byte date 12 to 27, a word 28 to 31, the second date 32 to 47,
// and two words end at 56. Each date keeps its value in its last 8 bytes, hence the + 8 in the
// reads.
TEST(XtgRecords, ScriptItemHas56Bytes) {
  ScriptItem r;
  r.entry = 1, r.state = 4, r.spare = 0, r.nextChange = TDate::FromFileTime(0x1122334455667788ULL);
  r.nextChangeKind = 3, r.nextOpening = TDate::FromFileTime(7), r.script = 0x0A0B0C0D, r.todFlags = 2;
  const auto b = Bytes<ScriptItem>(r, ExtgExportScript, kScriptItemSize);
  EXPECT_EQ(Word(b, 0), 1u);
  EXPECT_EQ(Word(b, 4), 4u);
  EXPECT_EQ(Word(b, 8), 0u);
  uint64_t d;
  std::memcpy(&d, &b[12 + 8], 8);
  EXPECT_EQ(d, 0x1122334455667788ULL);
  EXPECT_EQ(Word(b, 28), 3u);
  std::memcpy(&d, &b[32 + 8], 8);
  EXPECT_EQ(d, 7u);
  // Single bytes pin the byte order, which Word would not show: the low byte 0x0D comes first and
  // 0x0A last.
  EXPECT_EQ(b[48], 0x0D);
  EXPECT_EQ(b[51], 0x0A);
  EXPECT_EQ(Word(b, 52), 2u);
  ScriptItem back;
  ASSERT_EQ(ExtgImportScript(&back, b.data(), kScriptItemSize), kScriptItemSize);
  EXPECT_EQ(back.nextChange, r.nextChange);
  EXPECT_EQ(back.script, r.script);
  EXPECT_EQ(ExtgImportScript(&back, b.data(), kScriptItemSize - 1), kErrStoreShort);
}

TEST(XtgRecords, DestItemHas20Bytes) {
  DestItem r;
  r.entry = 5, r.state = 3, r.lastResult = -2, r.storageSet = 21, r.spare = 0;
  const auto b = Bytes<DestItem>(r, ExtgExportDest, kDestItemSize);
  // Five words of 4 bytes, low byte first. The result -2 is stored as FE FF FF FF, so the sign has
  // to survive the import.
  const std::vector<uint8_t> want = {5, 0, 0, 0, 3, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 21, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(b, want);
  DestItem back;
  ASSERT_EQ(ExtgImportDest(&back, b.data(), kDestItemSize), kDestItemSize);
  EXPECT_EQ(back.lastResult, -2);
}

// Eleven words take 44 bytes, five dates of 16 take 80 more up to 124, and the two list counts
// bring it to 132.
TEST(XtgRecords, TrigItemHas132Bytes) {
  TrigItem r;
  // The record holds pointers to these lists, so they must outlive the export.
  RNList events, volumes;
  events.Add(1), events.Add(2), volumes.Add(3);
  r.entry = 9, r.scriptEntry = 1, r.state = 5, r.flags = 0x10024, r.runItems = 2, r.script = 3, r.client = 50;
  r.volume = 11, r.latestEvent = 1001, r.destination = 22, r.sortClass = 2;
  const uint64_t dates[5] = {10, 20, 30, 40, 50};
  r.lastCheck = TDate::FromFileTime(dates[0]), r.due = TDate::FromFileTime(dates[1]);
  r.latestRun = TDate::FromFileTime(dates[2]), r.requested = TDate::FromFileTime(dates[3]);
  r.latestExecution = TDate::FromFileTime(dates[4]);
  r.events = &events, r.volumes = &volumes;
  const auto b = Bytes<TrigItem>(r, ExtgExportTrig, kTrigItemSize);
  const uint32_t words[11] = {9, 1, 5, 0x10024, 2, 3, 50, 11, 1001, 22, 2};
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(Word(b, 4 * i), words[i]) << i;
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(Word(b, 44 + 16 * i + 4), 0x01000100u) << i;  // the stored date's two versions
    uint64_t d;
    std::memcpy(&d, &b[44 + 16 * i + 8], 8);
    EXPECT_EQ(d, dates[i]) << i;
  }
  // Only the lengths of the lists are stored, 2 events and 1 volume. That is why the imported
  // record has no list to point to.
  EXPECT_EQ(Word(b, 124), 2u);
  EXPECT_EQ(Word(b, 128), 1u);
  TrigItem back;
  ASSERT_EQ(ExtgImportTrig(&back, b.data(), kTrigItemSize), kTrigItemSize);
  EXPECT_EQ(back.latestExecution, r.latestExecution);
  EXPECT_EQ(back.flags, r.flags);
  EXPECT_EQ(back.events, nullptr);
}

// ---- Progress and status ----

TEST_F(XtgTest, NewProgressAnswersZeroAndStatusSetsTheCode) {
  const TString name(u"server");
  ModuleData* p = NewProgress(nullptr, int(kProgTrigKind), 32, &name, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->cls, gProgTrigClass);
  EXPECT_EQ(p->send("PgGE"_fc), 0);
  auto* status = FromWord<ModuleData*>(p->send("PgCS"_fc, gPane, nullptr));
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->send("StSE"_fc, 1), 0);
  EXPECT_EQ(p->send("PgGE"_fc), 1);
  // A later code replaces the earlier one here, unlike the codes given to 'TgSI', where the first
  // stays.
  EXPECT_EQ(status->send("StSE"_fc, kExecStopped), 0);
  EXPECT_EQ(p->send("PgGE"_fc), kExecStopped);
  status->send("StCl"_fc);
  p->send("PgCl"_fc);
}

// ---- Starting and ending ----

TEST_F(XtgTest, NeverBackedUpSourceIsDueAtTheFirstCheckAndGoesToANeverUsedSet) {
  Script s = Usual();
  AddScript(s);
  // The scripts module returns this event whatever is asked, so the server itself must see that it
  // belongs to another volume.
  AddEvent(1, kSetA, kVolB, kDay);  // another source's: says nothing of volume A
  Start();
  ASSERT_TRUE(TickUntil([&] { return Backups() == 1; }));
  const Backup b = BackupAt(0);
  EXPECT_EQ(b.script, 1);
  EXPECT_EQ(b.dest, kSetA);  // both never used for A: the first
  EXPECT_EQ(b.volumes, std::vector<int32_t>{kVolA});
  EXPECT_EQ(Lookup(kServerObject, "TRot"_fc), ToWord(server));
  // Stopped here rather than in TearDown so that the closing log line and the withdrawn name can
  // be checked.
  Stop();
  EXPECT_TRUE(Logged("Backup server started"));
  EXPECT_TRUE(Logged("Backup server stopped"));
  EXPECT_EQ(Lookup(kServerObject, "TRot"_fc), 0);
}

TEST_F(XtgTest, DestinationIsTheNeverUsedSetElseTheOlderOne) {
  Script s = Usual();
  // The interval is in hours: the second backup below comes after the date has moved by two hours
  // and a minute.
  s.options["BkIn"_fc] = 2;
  AddScript(s);
  AddEvent(1, kSetA, kVolA, 3 * kDay);
  // Both sets have been used for A, so age decides: 3 days and 1 hour is older than 3 days, and B
  // is chosen although A is listed first.
  AddEvent(1, kSetB, kVolA, 3 * kDay + kHour);  // B is the older
  Start();
  gDate += kMinute;
  ASSERT_TRUE(TickUntil([&] { return Backups() == 1; }));
  EXPECT_EQ(BackupAt(0).dest, kSetB);
  // The next one, after the interval, goes to A: its latest is now the older.
  gDate += 2 * kHour + kMinute;
  ASSERT_TRUE(TickUntil([&] { return Backups() == 2; }));
  // The first backup left B with an event from just over two hours ago, while A's is still about
  // three days old.
  EXPECT_EQ(BackupAt(1).dest, kSetA);
}

TEST_F(XtgTest, NeverUsedSetComesFirst) {
  AddScript(Usual());
  // Set B has no event for this volume, and that outranks A's, however old A's is.
  AddEvent(1, kSetA, kVolA, 3 * kDay);
  Start();
  ASSERT_TRUE(TickUntil([&] { return Backups() == 1; }));
  EXPECT_EQ(BackupAt(0).dest, kSetB);
}

TEST_F(XtgTest, BackupIntervalCountsAtLeastOneHour) {
  Script s = Usual();
  s.options["BkIn"_fc] = 0;
  AddScript(s);
  AddEvent(1, kSetA, kVolA, 0);
  AddEvent(1, kSetB, kVolA, 0);
  Start();
  gDate += 59 * kMinute;
  // Ticks move the tick clock but not the date, so the date stays at 59 minutes through all eight.
  EXPECT_FALSE(TickUntil([&] { return Backups() > 0; }, 8));
  const TrigItem t = Trigger();
  EXPECT_EQ(t.state, kTrigWait);
  // Taking off the 59 minutes gives back the starting date, so this expects the due date one hour
  // after the last backup even though the option is 0.
  EXPECT_EQ(t.due.ToFileTime(), gDate.load() - 59 * kMinute + kHour);
  gDate += 2 * kMinute;
  EXPECT_TRUE(TickUntil([&] { return Backups() == 1; }));
}

TEST_F(XtgTest, FailedBackupWaitsTheRetryIntervalThenRetries) {
  Script s = Usual();
  s.options["BkRI"_fc] = 10;
  AddScript(s);
  {
    std::lock_guard<std::mutex> g(world.mu);
    // The run itself goes through and records an event with result -5, so the failure becomes part
    // of the history.
    world.backupResult = -5;
  }
  Start();
  ASSERT_TRUE(TickUntil([&] { return Backups() == 1; }));
  {
    std::lock_guard<std::mutex> g(world.mu);
    world.backupResult = 0;
  }
  // With an interval of 10 minutes, 9 is too early; the 2 minutes added below make 11.
  gDate += 9 * kMinute;
  EXPECT_FALSE(TickUntil([&] { return Backups() > 1; }, 8));
  const TrigItem t = Trigger();
  EXPECT_EQ(t.state, kTrigRetry);
  EXPECT_NE(t.flags & kTrigLatestFailed, 0u);
  gDate += 2 * kMinute;
  ASSERT_TRUE(TickUntil([&] { return Backups() == 2; }));
  EXPECT_EQ(BackupAt(1).dest, kSetB);  // the failed run counts as A's latest
}

// A run the scripts module cannot make is reported and waits the retry interval as a
// failed backup does.
TEST_F(XtgTest, ARunThatCannotBeMadeIsReportedAndRetried) {
  Script s = Usual();
  s.options["BkRI"_fc] = 10;
  AddScript(s);
  {
    std::lock_guard<std::mutex> g(world.mu);
    world.runRefusal = -108;
  }
  Start();
  ASSERT_TRUE(TickUntil([&] { return Logged("could not be made (-108)"); })) << LogText();
  {
    std::lock_guard<std::mutex> g(world.mu);
    // Lifted before the next ticks, so that only the retry interval can be holding the backup
    // back.
    world.runRefusal = 0;
  }
  EXPECT_FALSE(TickUntil([&] { return Backups() > 0; }, 8));
  EXPECT_EQ(Trigger().state, kTrigRetry);
  gDate += 11 * kMinute;
  EXPECT_TRUE(TickUntil([&] { return Backups() == 1; }));
}

TEST_F(XtgTest, RefusedStartEventKeepsTheServerFromBeginning) {
  AddScript(Usual());
  // Must be set before Start, since the handler is asked while the server is starting.
  gHandlerExit = 1;
  SetScriptRunner(runHandler);
  Start();
  // No Stop is needed: the refused server ends its thread by itself.
  ASSERT_TRUE(ServeUntil([&] { return thdCountThreads() <= threads; }, 60000));
  EXPECT_EQ(Lookup(kServerObject, "TRot"_fc), 0);
  EXPECT_EQ(Backups(), 0u);
  EXPECT_TRUE(Logged("error: "));
  EXPECT_TRUE(Logged("did not start: the event handler refused it (-1063)")) << LogText();
  std::lock_guard<std::mutex> g(world.mu);
  EXPECT_EQ(world.ended, std::vector<int32_t>{-1063});
  // The variable is global and would otherwise refuse the start in a later test that installs the
  // runner.
  gHandlerExit = 0;
}

// ---- Destinations ----

TEST_F(XtgTest, MarkedBadSetIsStateFour) {
  AddScript(Usual());
  {
    std::lock_guard<std::mutex> g(world.mu);
    // Set A would win as the first of two never used sets, so a backup to B shows that the mark
    // rules A out.
    world.setFlags[kSetA] = 0x400;
  }
  Start();
  ASSERT_TRUE(TickUntil([&] { return Backups() == 1; }));
  EXPECT_EQ(Dest(kSetA).state, kDestMarkedBad);
  EXPECT_EQ(BackupAt(0).dest, kSetB);
}

TEST_F(XtgTest, DeviceNotReadyIsStateThreeAndAMediaChangeChecksAgain) {
  AddScript(Usual());
  {
    std::lock_guard<std::mutex> g(world.mu);
    world.setAnswer[kSetA] = -1;
    world.setAnswer[kSetB] = -1;
  }
  Start();
  // Plain ticks are enough, because with both sets failing there is no backup to wait for.
  Tick();
  Tick();
  EXPECT_EQ(Dest(kSetA).state, kDestNotReady);
  EXPECT_EQ(Dest(kSetA).lastResult, -1);
  EXPECT_EQ(Trigger().state, kTrigNoDest);
  EXPECT_EQ(Backups(), 0u);
  {
    std::lock_guard<std::mutex> g(world.mu);
    world.setAnswer.erase(kSetB);
  }
  // Puts both destinations back to unchecked at once, before any tick. Only B's answer has
  // changed, so the next check finds B ready and A still not.
  server->postBlock("DVMD"_fc, nullptr);
  EXPECT_EQ(Dest(kSetA).state, kDestUnchecked);
  EXPECT_EQ(Dest(kSetB).state, kDestUnchecked);
  ASSERT_TRUE(TickUntil([&] { return Backups() == 1; }));
  EXPECT_EQ(BackupAt(0).dest, kSetB);
  EXPECT_EQ(Dest(kSetA).state, kDestNotReady);
}

// ---- Windows, requests and queries ----

TEST_F(XtgTest, ClosingWindowHoldsTheTriggersAndOpeningFreesThem) {
  AddScript(Usual());
  // Both sets have a backup dated now, so nothing falls due during the test. The trigger's changes
  // of state come from the window alone, and the count at the end stays 0.
  AddEvent(1, kSetA, kVolA, 0);
  AddEvent(1, kSetB, kVolA, 0);
  Start();
  Tick();
  EXPECT_EQ(ScriptEntry(0).state, kScriptItemOpen);
  EXPECT_NE(Trigger().state, kTrigHeld);
  SetWindow(1, 3);
  Tick();
  EXPECT_EQ(ScriptEntry(0).state, kScriptItemClosed);
  EXPECT_EQ(Trigger().state, kTrigHeld);
  SetWindow(1, 1);
  Tick();
  EXPECT_EQ(ScriptEntry(0).state, kScriptItemOpen);
  EXPECT_NE(Trigger().state, kTrigHeld);
  EXPECT_EQ(Backups(), 0u);
}

TEST_F(XtgTest, SetScriptStateRules) {
  Script open = Usual(1), closed = Usual(2), stopping = Usual(3);
  open.todFlags = 1;
  closed.todFlags = 2;
  closed.window = 3;
  stopping.window = 2;
  for (const Script& s : {open, closed, stopping}) AddScript(s);
  {
    std::lock_guard<std::mutex> g(world.mu);
    world.gateOpen = false;  // no backup ends while the states are set
  }
  Start();
  // The tick clock has not moved since Start, so the server lists scripts and triggers without
  // checking or running anything.
  server->postBlock("Timr"_fc);  // collects only
  struct Case {
    int32_t script, state;
    intptr_t answer;
    int32_t stored;
    int index;
  };
  const Case cases[] = {
      {1, 4, 0, kScriptItemOpen, 0},      // always open: held open is open
      {2, 5, 0, kScriptItemClosed, 1},    // always closed: held closed is closed
      {3, 1, -1, kScriptItemStopping, 2}, // leaving 2 is refused
      {1, 6, -1, kScriptItemOpen, 0},     // out of range
      {9, 1, -1, -1, -1},                 // no such script
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server->postBlock("TgSS"_fc, c.script, c.state), c.answer) << c.script << " " << c.state;
    if (c.index >= 0) {
      EXPECT_EQ(ScriptEntry(c.index).state, c.stored) << c.script;
    }
  }
  // Script 2 is always closed, so being held open differs from its normal state and is stored as
  // such. For script 1 above, the same request came down to plain open.
  EXPECT_EQ(server->postBlock("TgSS"_fc, 2, 4), 0);  // forced open
  EXPECT_EQ(ScriptEntry(1).state, kScriptItemHeldOpen);
  {
    std::lock_guard<std::mutex> g(world.mu);
    // Lets any backup held at the gate finish; otherwise TearDown would wait for its thread in
    // vain.
    world.gateOpen = true;
  }
}

TEST_F(XtgTest, CompareOrdersAnUnknownIdFirst) {
  Script s = Usual();
  // Two sources give two triggers, numbered 0 and 1, so index 2 must answer 0.
  s.sources = {kVolA, kVolB};
  AddScript(s);
  Start();
  server->postBlock("Timr"_fc);
  const int32_t a = int32_t(server->postBlock("TgEn"_fc, 0));
  const int32_t b = int32_t(server->postBlock("TgEn"_fc, 1));
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  EXPECT_EQ(server->postBlock("TgEn"_fc, 2), 0);
  struct Case {
    int32_t x, y;
    intptr_t answer;
  };
  // 777 and 778 are taken as ids that no trigger has. An unknown id sorts before a known one, and
  // two unknown ids are equal.
  for (const Case& c : {Case{a, b, -1}, Case{b, a, 1}, Case{a, a, 0}, Case{777, a, -1}, Case{a, 777, 1},
                        Case{777, 778, 0}})
    EXPECT_EQ(server->postBlock("TgCm"_fc, c.x, c.y), c.answer) << c.x << " " << c.y;
  TrigItem t;
  // Given a value beforehand so that the failed fetch can be seen to reset the record.
  t.state = 3;
  EXPECT_EQ(server->postBlock("TgFt"_fc, 777, &t), -1);
  EXPECT_EQ(t.state, 0);  // reset
  EXPECT_EQ(server->postBlock("TgFt"_fc, a, &t), 0);
  EXPECT_EQ(t.entry, a);
}

TEST_F(XtgTest, ScheduleSetsTheDateAndTheUserFlag) {
  AddScript(Usual());
  AddEvent(1, kSetA, kVolA, 0);
  // With both backups dated now, the interval alone would keep the trigger waiting for at least an
  // hour.
  AddEvent(1, kSetB, kVolA, 0);
  Start();
  Tick();
  const int32_t id = int32_t(server->postBlock("TgEn"_fc, 0));
  const TDate when = Now();
  EXPECT_EQ(server->postBlock("TgST"_fc, 4444, &when, 0), -1);
  EXPECT_EQ(server->postBlock("TgST"_fc, id, &when, 0), 0);
  TrigItem t;
  server->postBlock("TgFt"_fc, id, &t);
  EXPECT_EQ(t.due, when);
  EXPECT_NE(t.flags & kTrigUserDue, 0u);
  // Scheduling clears the last check, so the trigger looks as if it had never been checked.
  EXPECT_TRUE(t.lastCheck.IsDefault());
  // Scheduled by the user: due now, though its interval has not passed.
  ASSERT_TRUE(TickUntil([&] { return Backups() == 1; }));
}

TEST_F(XtgTest, StatusCodeOneStopsAllWorkUntilZero) {
  AddScript(Usual());
  Start();
  server->postBlock("Timr"_fc);
  ModuleData* progress = ExtgDataOf(server)->progress;
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->send("PgGE"_fc), 0);
  auto* status = FromWord<ModuleData*>(progress->send("PgCS"_fc, gPane, nullptr));
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->send("StSE"_fc, 1), 0);
  // Five ticks would normally be ample for a check and a backup, so finding neither shows that the
  // code held the work back.
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(Backups(), 0u);
  EXPECT_EQ(Dest(kSetA).state, kDestUnchecked);  // nothing checked
  EXPECT_EQ(status->send("StSE"_fc, 0), 0);
  EXPECT_TRUE(TickUntil([&] { return Backups() == 1; }));
  status->send("StCl"_fc);
}

TEST_F(XtgTest, TickWithinTwoSecondsOfInputOnlyCollects) {
  AddScript(Usual());
  Start();
  server->postBlock("Timr"_fc);  // the tick clock has not moved since the start
  EXPECT_NE(server->postBlock("TgEn"_fc, 0), 0);
  EXPECT_EQ(Dest(kSetA).state, kDestUnchecked);
  EXPECT_EQ(Trigger().lastCheck.IsDefault(), true);
  gTicks += 1999;
  server->postBlock("Timr"_fc);
  EXPECT_EQ(Dest(kSetA).state, kDestUnchecked);
  // 1999 + 2 passes the limit of 2000. The queries made in between do not count as input, or these
  // last 2 would not be enough.
  gTicks += 2;
  server->postBlock("Timr"_fc);
  EXPECT_EQ(Dest(kSetA).state, kDestReady);
}

TEST_F(XtgTest, EndingWaitsForTheRunningBackup) {
  AddScript(Usual());
  {
    std::lock_guard<std::mutex> g(world.mu);
    world.gateOpen = false;
  }
  Start();
  // Tick rather than TickUntil, which would wait for the thread of a backup that cannot end while
  // the gate is closed.
  Tick();
  ASSERT_TRUE(ServeUntil(
      [&] {
        std::lock_guard<std::mutex> g(world.mu);
        return world.inBackup == 1;
      },
      60000));
  server->post("ExDQ"_fc, 0, 0);
  // Still waiting for the backup, the server answers meanwhile and stays published.
  EXPECT_NE(server->postBlock("TgEn"_fc, 0), 0);
  EXPECT_NE(Lookup(kServerObject, "TRot"_fc), 0);
  {
    std::lock_guard<std::mutex> g(world.mu);
    // Neither run has ended yet: the backup is at the gate and the server is waiting for it.
    EXPECT_TRUE(world.ended.empty());
    world.gateOpen = true;
  }
  // The server's wait steps run on the tick clock: it moves on while this thread waits.
  ASSERT_TRUE(ServeUntil(
      [&] {
        gTicks += 20;
        return thdCountThreads() <= threads;
      },
      60000));
  EXPECT_EQ(Lookup(kServerObject, "TRot"_fc), 0);
  std::lock_guard<std::mutex> g(world.mu);
  EXPECT_EQ(world.ended, (std::vector<int32_t>{0, 0}));  // the backup, then the server
}

}  // namespace

namespace {

TEST_F(XtgTest, StopIdleEndsTheServerAtTheNextPoll) {
  AddScript(Usual());
  // The backup dated now keeps the server idle, so its own result is the only one the hook hears
  // of.
  AddEvent(1, kSetA, kVolA, 0);
  Start();
  Tick();
  server->postBlock("TgSI"_fc, -7);
  server->postBlock("TgSI"_fc, -8);  // the first code stays
  Tick();
  ASSERT_TRUE(ServeUntil([&] { return thdCountThreads() <= threads; }, 60000));
  EXPECT_EQ(Lookup(kServerObject, "TRot"_fc), 0);
  EXPECT_TRUE(Logged("Backup server stopped")) << LogText();
  std::lock_guard<std::mutex> g(world.mu);
  EXPECT_EQ(world.ended, std::vector<int32_t>{-7});
}

TEST_F(XtgTest, PauseHoldsTheChecksAndResumeFreesThem) {
  AddScript(Usual());
  Start();
  server->postBlock("Timr"_fc);
  EXPECT_EQ(server->postBlock("TgPR"_fc, 1), 1);  // interactive
  // The pause is kept apart from the progress code, which stays 0, unlike the stop in the status
  // test.
  EXPECT_EQ(ExtgDataOf(server)->progress->send("PgGE"_fc), 0);
  gTicks += 5000;  // under the paused threshold of two minutes
  server->postBlock("Timr"_fc);
  EXPECT_EQ(Dest(kSetA).state, kDestUnchecked);
  EXPECT_EQ(server->postBlock("TgPR"_fc, 0), 0);
  // The quiet time adds up to at most 5000 + 20 * 5000 = 105,000, still short of two minutes. A
  // backup within these ticks therefore shows that the normal threshold is back.
  EXPECT_TRUE(TickUntil([&] { return Backups() == 1; }));
}

}  // namespace
