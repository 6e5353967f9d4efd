// The backup execution's walk over its pairs, its logins and its refusals, over
// stand-ins for the store, the scripts module, the provider and the storage sets.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foreman/scripts.h"
#include "foreman/ximm.h"
#include "foreman/xtoint.h"
#include "spine/tests/kernel_fixture.h"
#include "spine/threads.h"
#include "texts.h"

namespace {

// What the stand-ins hold and heard; the tests run on one thread.
struct World {
  // The script's lists as 'SGSV' and 'SGDA' answer them. They are read through gW at the time of
  // the call, so a test may still change them after Make().
  std::vector<int32_t> sources, destinations;
  // No test here fills this, so each 'SGtO' answers -1 and leaves the caller's value untouched.
  std::map<uint32_t, int32_t> options;
  bool immediate = true;   // 'STIn'
  uint32_t window = 0;     // 'STGS'
  // Refnum to the code 'PInO' answers for it. Sources and destinations open through the same
  // handler, so one map serves both.
  std::map<int32_t, intptr_t> openFails;
  // The calls in the order they came; tests compare it whole, so a new hear() in a handler changes
  // what they must expect.
  std::vector<std::string> heard;
  std::vector<ScriptEvent> events;
  bool expandToNothing = false;
  int32_t desktop = 0;                    // 'PoGG' 'PDsk'
  std::vector<int32_t> desktopVolumes;    // what the station object expands it into
};
// Points at the fixture's World from SetUp to TearDown. Handlers write through it even while
// objects are being disposed of, so it is cleared last.
World* gW = nullptr;
// Since every refnum opens to this same object, its identity cannot tell two volumes apart; the
// refnums in the heard log do that.
ModuleData* gObject = nullptr;  // what every 'PInO' hands out

void hear(const std::string& s) { gW->heard.push_back(s); }

// Scripts module.
intptr_t sName(ModuleData*, int32_t, TString* out) { return *out = TString(u"Nightly"), 0; }
intptr_t sImmediate(ModuleData*, int32_t) { return gW->immediate ? 1 : 0; }
intptr_t sOption(ModuleData*, int32_t, uint32_t, uint32_t key, int32_t* out) {
  auto it = gW->options.find(key);
  if (it == gW->options.end()) return -1;
  *out = it->second;
  return 0;
}
intptr_t sSources(ModuleData*, int32_t, RNList* l) {
  // Appends without clearing, so whatever the caller's list already holds stays in front.
  for (int32_t s : gW->sources) l->Add(s);
  return 0;
}
intptr_t sDestinations(ModuleData*, int32_t, RNList* l) {
  for (int32_t s : gW->destinations) l->Add(s);
  return 0;
}
intptr_t sWindow(ModuleData*, int32_t, const TDate*, uint32_t* state) { return *state = gW->window, 0; }
intptr_t sEvent(ModuleData*, const ScriptEvent* e) { return gW->events.push_back(*e), 0; }
intptr_t sZero(ModuleData*) { return 0; }

// Provider.
intptr_t pName(ModuleData*, int32_t p, TString* out, int32_t) {
  *out = TString::FromUtf8("P" + std::to_string(p));
  return 0;
}
intptr_t pOpen(ModuleData*, int32_t p, ModuleData** out, int32_t) {
  // Recorded before the failure lookup, so a refused open is heard too, but it leaves *out unset.
  hear("open " + std::to_string(p));
  auto it = gW->openFails.find(p);
  if (it != gW->openFails.end()) return it->second;
  *out = gObject;
  return 0;
}
intptr_t pClose(ModuleData*, int32_t p) { return hear("close " + std::to_string(p)), 0; }
intptr_t pParent(ModuleData*, int32_t, uint32_t, uint32_t) { return -1; }

// Store.
ModuleData* gScripts = nullptr;
ModuleData* gProvider = nullptr;
intptr_t stModule(ModuleData*, uint32_t sig) {
  return sig == "PRO1"_fc ? ToWord(gProvider) : sig == "SCRS"_fc ? ToWord(gScripts) : 0;
}

// The station object: keeps the list, or empties it.
intptr_t stationsCheck(ModuleData*, RNList* list, intptr_t expand, intptr_t, intptr_t) {
  hear("SgVR");
  if (gW->expandToNothing) list->SetSize(0);
  // Only a list holding the desktop alone is replaced. With desktop 40, the list {40, 13} passes
  // unchanged, while {40} becomes {41, 42}, or empty when there are no volumes.
  if (expand == 0 && list->Count() == 1 && list->Enum(0) == gW->desktop) {
    list->SetSize(0);
    for (int32_t v : gW->desktopVolumes) list->Add(v);
  }
  return 0;
}
intptr_t pDesktop(ModuleData*, uint32_t) { return gW->desktop; }
// The 0x200 bit sets the desktop apart from ordinary refnums, which answer 0.
intptr_t pAttributes(ModuleData*, int32_t p) { return p == gW->desktop ? 0x200 : 0; }

// Builds a class under Root from selector and handler pairs. The callers keep the result in a
// static, so the classes are made once per process while the objects are new for each test.
ClassData* Cls(std::initializer_list<std::pair<uint32_t, Handler>> hs) {
  ClassData* c = Subclass(Root());
  for (auto& [s, h] : hs) ModDefine(c, s, h);
  return c;
}

class XtoTest : public KernelTest {
 protected:
  // gtest makes a new fixture for each test, so this starts at its defaults; within a test that
  // loops over cases, values carry over from one case to the next.
  World w;
  ModuleData* store = nullptr;
  ModuleData* stations = nullptr;
  ModuleData* x = nullptr;

  void SetUp() override {
    KernelTest::SetUp();
    HostTextsInstall();
    gW = &w;
    static ClassData* scriptsCls = Cls({{"CSNm"_fc, Hnd<sName>},
                                        {"CSTN"_fc, Hnd<sName>},
                                        {"STIn"_fc, Hnd<sImmediate>},
                                        {"SGtO"_fc, Hnd<sOption>},
                                        {"SGSV"_fc, Hnd<sSources>},
                                        {"SGDA"_fc, Hnd<sDestinations>},
                                        {"STGS"_fc, Hnd<sWindow>},
                                        {"SAEv"_fc, Hnd<sEvent>},
                                        {"SRRf"_fc, Hnd<sZero>}});
    static ClassData* proCls = Cls({{"PGNm"_fc, Hnd<pName>},
                                    {"PInO"_fc, Hnd<pOpen>},
                                    {"PInC"_fc, Hnd<pClose>},
                                    {"PoMP"_fc, Hnd<pParent>},
                                    {"PoMg"_fc, Hnd<sZero>},
                                    {"PoGG"_fc, Hnd<pDesktop>},
                                    {"PGAb"_fc, Hnd<pAttributes>}});
    static ClassData* storeCls = Cls({{"TSGM"_fc, Hnd<stModule>}});
    static ClassData* objCls = Cls({{"RWrO"_fc, Hnd<sZero>}});
    static ClassData* stationsCls = Cls({{"SgVR"_fc, Hnd<stationsCheck>}});
    gScripts = NewOf(scriptsCls);
    gProvider = NewOf(proCls);
    gObject = NewOf(objCls);
    store = NewOf(storeCls);
    stations = NewOf(stationsCls);
    // The station object is not handed to 'Setu'; it is published under this global name, which
    // must go again before the object does.
    Define("TRot"_fc, "TSTO"_fc, ToWord(stations));
  }
  void TearDown() override {
    // The execution goes first because its disposal can still call the provider, as the immediate
    // backup's "close 13" shows. Tests that dispose of it themselves set x to null so that it is
    // not disposed of twice here.
    if (x) x->send("Dspo"_fc);
    Undefine("TRot"_fc, "TSTO"_fc);
    for (ModuleData* o : {stations, store, gObject, gProvider, gScripts}) o->send("Dspo"_fc);
    gW = nullptr;
  }
  ModuleData* Make(int32_t run = 0) {
    x = NewOf(gExtoClass);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(x->send("Setu"_fc, store, 7, run), 0);
    return x;
  }
  // The pairs the walk visits, as "source/destination".
  std::vector<std::string> Walk(std::function<void(int)> atTurn = nullptr) {
    std::vector<std::string> pairs;
    if (x->send("Esft"_fc)) return pairs;
    // 'Escd' answering nonzero ends the walk; the limit of 50 turns keeps a walk that never ends
    // from hanging the test.
    for (int turn = 0; !x->send("Escd"_fc) && turn < 50; ++turn) {
      ExtoData* d = ExtoDataOf(x);
      // Noted before atTurn runs, so a pair that is marked bad during its own turn still appears
      // in the result.
      pairs.push_back(std::to_string(d->sourceRefnum) + "/" + std::to_string(d->destinationRefnum));
      if (atTurn) atTurn(turn);
      x->send("Esnx"_fc, 0);
    }
    return pairs;
  }
};

TEST_F(XtoTest, TheClassRunsBackupAndArchiveScripts) {
  for (uint32_t type : {kScrBackup, kScrArchive, kScrRestore}) {
    ClassData* found = nullptr;
    TransBlock(gExecClass, "XEFd"_fc, type, &found);
    // For a restore script the right side is false, so any other class, or none at all, passes.
    EXPECT_EQ(found == gExtoClass, type != kScrRestore);
  }
}

TEST_F(XtoTest, SourcesAreWalkedInsideEachDestination) {
  w.sources = {11, 12, 13};
  w.destinations = {21, 22};
  Make();
  EXPECT_EQ(Walk(), (std::vector<std::string>{"11/21", "12/21", "13/21", "11/22", "12/22", "13/22"}));
}

TEST_F(XtoTest, MarkedBadSkipsTheRestOfTheRun) {
  struct Case {
    // Counted from 0 in the plain order, so turn 1 is 12/21.
    int turn;
    // The first argument of 'Essb': 1 marks the current source, 0 the current destination.
    int isSource;
    std::vector<std::string> pairs;
  };
  const Case cases[] = {
      // The first destination fails at its first source: its other sources go.
      {0, 0, {"11/21", "11/22", "12/22", "13/22"}},
      // A source that fails is not met again in the next destination.
      {1, 1, {"11/21", "12/21", "13/21", "11/22", "13/22"}},
  };
  for (const Case& c : cases) {
    w.sources = {11, 12, 13};
    w.destinations = {21, 22};
    Make();
    EXPECT_EQ(Walk([&](int turn) {
                // Sent before Walk's 'Esnx', which is the step that then passes over the marked
                // entries.
                if (turn == c.turn) x->send("Essb"_fc, c.isSource, 1);
              }),
              c.pairs);
    x->send("Dspo"_fc);
    x = nullptr;
  }
}

TEST_F(XtoTest, SourcesThatExpandToNothingEndBeforeAnyLogin) {
  w.sources = {11, 12};
  w.destinations = {21};
  w.expandToNothing = true;
  Make();
  EXPECT_EQ(x->send("ExBg"_fc), kExtoNoSource);
  EXPECT_EQ(ExecDataOf(x)->result, kExtoNoSource);
  EXPECT_EQ(ExecDataOf(x)->errors, 1);  // 'NoVm'
  EXPECT_EQ(w.heard, std::vector<std::string>{"SgVR"});
  EXPECT_TRUE(w.events.empty());
}

TEST_F(XtoTest, TheWindowInItsStopPeriodEndsTheRun) {
  w.sources = {11};
  w.destinations = {21};
  // An immediate script is the default here; this one has to depend on its window.
  w.immediate = false;
  Make();
  ASSERT_EQ(x->send("Esft"_fc), 0);
  EXPECT_EQ(x->send("Escd"_fc), 0);
  // Nothing advances between the two 'Escd' calls, so the second answer shows that the window is
  // asked again each time.
  w.window = 2;
  EXPECT_EQ(x->send("Escd"_fc), 1);
  EXPECT_EQ(ExecDataOf(x)->result, kExecStopTime);
}

TEST_F(XtoTest, ATestRunLogsInToEveryPairAndBacksUpNothing) {
  w.sources = {11, 12};
  w.destinations = {21, 22};
  Make();
  TString text;
  EXPECT_EQ(x->send("ExTe"_fc, 0, &text, 0), 0);
  // The destination stays open around its sources, and each source is closed before the next
  // opens. The station check comes once, giving 1 + 2 * (1 + 4 + 1) = 13 entries.
  EXPECT_EQ(w.heard, (std::vector<std::string>{"SgVR", "open 21", "open 11", "close 11", "open 12", "close 12",
                                               "close 21", "open 22", "open 11", "close 11", "open 12",
                                               "close 12", "close 22"}));
  EXPECT_TRUE(w.events.empty());
}

TEST_F(XtoTest, ATestRunAnswersItsFirstFailure) {
  w.sources = {11, 12};
  w.destinations = {21, 22};
  w.openFails[22] = -43;
  // Source 12 is met in the second pair, 12/21, before destination 22 is opened at all, so -39 is
  // the answer and not -43.
  w.openFails[12] = -39;
  Make();
  TString text;
  EXPECT_EQ(x->send("ExTe"_fc, 0, &text, 0), -39);
  EXPECT_NE(text.ToUtf8().find("P12"), std::string::npos) << text.ToUtf8();
}

// The desktop among the sources is expanded, at its turn, into its volumes; one
// with none leaves a placeholder turn that is counted as skipped.
TEST_F(XtoTest, TheDesktopIsExpandedAtItsTurn) {
  struct Case {
    std::vector<int32_t> volumes;
    std::vector<std::string> pairs;
    int skipped;
  };
  const Case cases[] = {
      {{41, 42}, {"41/21", "42/21", "13/21"}, 0},
      {{}, {"0/21", "13/21"}, 1},
  };
  for (const Case& c : cases) {
    w.sources = {40, 13};
    w.destinations = {21};
    w.desktop = 40;
    w.desktopVolumes = c.volumes;
    Make();
    int skipped = 0;
    std::vector<std::string> pairs;
    ASSERT_EQ(x->send("Esft"_fc), 0);
    for (int turn = 0; !x->send("Escd"_fc) && turn < 10; ++turn) {
      // Walk() sends no 'Esli', and the expansion happens in this login step, so the refnums must
      // be read after it.
      ASSERT_EQ(x->send("Esli"_fc, 0), 0);
      ExtoData* d = ExtoDataOf(x);
      pairs.push_back(std::to_string(d->sourceRefnum) + "/" + std::to_string(d->destinationRefnum));
      // Refnum 0 is the placeholder left by a desktop without volumes.
      skipped += d->sourceRefnum == 0;
      x->send("Esnx"_fc, 0);
    }
    EXPECT_EQ(pairs, c.pairs);
    EXPECT_EQ(skipped, c.skipped);
    x->send("Dspo"_fc);
    x = nullptr;
  }
}

TEST_F(XtoTest, TheMediaCheckNeedsADestination) {
  Make();
  TString text;
  int32_t state = 0;
  EXPECT_EQ(x->send("ExCM"_fc, &text, &state), kExtoNoDestination);
  // The same execution sees the new destination, so the list is read again at each 'ExCM'. The
  // sources are still empty, and this check does not mind.
  w.destinations = {21};
  w.openFails[21] = -43;
  EXPECT_EQ(x->send("ExCM"_fc, &text, &state), -43);
  EXPECT_NE(text.ToUtf8().find("-43"), std::string::npos) << text.ToUtf8();
}

TEST_F(XtoTest, TheStatusNamesTheCurrentPair) {
  w.sources = {11};
  w.destinations = {21};
  Make();
  ASSERT_EQ(x->send("Esft"_fc), 0);
  ExecStatus status;
  EXPECT_EQ(x->send("ExGS"_fc, &status), 0);
  EXPECT_EQ(status.itemRefnum, 11);
  EXPECT_EQ(status.destinationRefnum, 21);
  // No 'Esli' has been sent since 'Esft', so there is a current pair but no login yet.
  EXPECT_EQ(status.loginRefnum, 0);
}

}  // namespace

namespace {

// Kept outside the test because treeGone needs it to pass 'Dspo' on to the inherited disposal.
ClassData* gTreeCls = nullptr;
intptr_t treeGone(ModuleData*) {
  hear("tree gone");
  return gTreeCls->pass("Dspo"_fc);
}

// The immediate backup walks the sources it was handed, not the script's; each
// source's tree is the one the interface scanned (its open of the volume closed), a
// source without one fails with -1, and the trees left at the end are disposed of
// and their volumes closed.
TEST_F(XtoTest, AnImmediateBackupTakesEachSourcesTreeFromItsDictionary) {
  if (!gTreeCls) {
    gTreeCls = Subclass(Root());
    ModDefine(gTreeCls, "Dspo"_fc, Hnd<treeGone>);
  }
  // The script's own source must not turn up in the walk, which expects 11 and 12 from the list
  // handed to 'Setu'.
  w.sources = {99};
  w.destinations = {21};
  RNList sources;
  sources.Add(11);
  sources.Add(12);
  auto* trees = new TDict();
  ModuleData* first = NewOf(gTreeCls);
  trees->Define(11, ToWord(first));
  // 13 is not among the sources, so no turn takes this tree; it is the one left for the
  // execution's disposal.
  trees->Define(13, ToWord(NewOf(gTreeCls)));
  x = NewOf(gImmediateStoreClass);
  ASSERT_EQ(x->send("Setu"_fc, store, 7, &sources, trees), 0);
  // Emptied before the walk: an execution that had kept a pointer to this list would find no
  // sources.
  sources.SetSize(0);  // the interface's list is its own again
  std::vector<intptr_t> got;
  EXPECT_EQ(Walk([&](int) {
              // Leaves only what this turn's 'Esgt' causes in the log.
              w.heard.clear();
              got.push_back(x->send("Esgt"_fc));
              ExtoData* d = ExtoDataOf(x);
              if (got.back() == 0) {
                EXPECT_EQ(d->sourceTree, first);
                EXPECT_EQ(w.heard, (std::vector<std::string>{"close 11"}));
                // The test takes the tree over and disposes of it itself, so the execution must
                // not keep a pointer to it.
                d->sourceTree = nullptr;
                first->send("Dspo"_fc);
              } else {
                EXPECT_TRUE(w.heard.empty());
              }
            }),
            (std::vector<std::string>{"11/21", "12/21"}));
  EXPECT_EQ(got, (std::vector<intptr_t>{0, kImmediateNoTree}));
  // Taking 11's tree removed its entry, 12 never had one, and 13's is still there.
  EXPECT_EQ(trees->Count(), 1);
  w.heard.clear();
  x->send("Dspo"_fc);
  x = nullptr;
  // The first tree's "tree gone" was cleared from the log above, so this one can only be 13's.
  EXPECT_EQ(std::count(w.heard.begin(), w.heard.end(), "tree gone"), 1);
  EXPECT_EQ(std::count(w.heard.begin(), w.heard.end(), "close 13"), 1);
}

}  // namespace
