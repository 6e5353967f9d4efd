// Shared set-up of the restore execution tests: stand-ins of the store, the script,
// the storage-set list, the provider and the run log, and by default of the storage
// set, the volume, the trees, the tree converter and the restore executor, with
// what each was told. A test over real objects puts them in the world instead.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foreman/scripts.h"
#include "foreman/xre.h"
#include "spine/tests/kernel_fixture.h"
#include "spine/threads.h"
#include "texts.h"
#include "vaults/arcrec.h"

namespace xre_fixture {

constexpr int32_t kScript = 7;
constexpr int32_t kSetRef = 500;
constexpr int32_t kVolRef = 600;
constexpr int32_t kSourcePart = 31;
constexpr int32_t kStateRef = 700;  // the state folder's subvolume, when the local station makes one

// What the stand-ins were told; guarded by mu (the execution runs on its own thread).
struct World {
  // Call and NewTree lock this themselves, so a handler that needs it as well must let go before
  // it calls either of them.
  std::mutex mu;
  // Set by the test before the run.
  int32_t mode = 2;
  // Both scrDest, which names the destination, and proOpen, which resolves it, read this field, so
  // a test changes one value and the two still agree.
  int32_t volume = kVolRef;
  int32_t snapshot = 12;  // the script's snapshot entry; 0 the latest
  uint32_t volFlags = 0;
  int32_t snapshots = 3;              // the set's snapshots: 11 to 13, the first ones
  std::u16string entryVolume = u"Docs";  // the volume the snapshot entry names
  std::u16string entryClient;            // the client the snapshot entry names
  // What happened.
  std::vector<std::string> log;    // the run log's lines
  std::vector<std::string> calls;  // "<object> <selector> <words>"
  std::vector<std::string> notes;  // failure notices
  std::map<ModuleData*, std::string> names;
  int32_t requested = 0;  // the snapshot refnum asked for
  bool ran = false;       // the executor was called
  uint32_t words[9] = {};  // newTopFolder, word2, allMarked, writerMode, layout, A, B, operation, fetch mode
  ModuleData* blockTree = nullptr;
  ModuleData* blockDestTree = nullptr;
  // Its size decides the name of the next tree in proRouted, so a test that runs twice clears it
  // between the runs.
  std::vector<ModuleData*> made;  // the trees the provider made, in order
  ModuleData* set = nullptr;
  ModuleData* volumeObj = nullptr;
  ModuleData* stateVolumeObj = nullptr;  // opened for kStateRef
  ModuleData* (*newTree)(const std::string& name) = nullptr;  // the provider's trees; null: recording ones
  // Set by logPut at an ending line and waited for by Run. It has to be false again before a
  // second run, or that run's first wait returns at once.
  bool ended = false;
  std::map<int32_t, int> opens;  // 'PInO' less 'PInC' by refnum
  int32_t executorResult = 0;   // the executor's answer
  bool executorError = false;   // the executor reports an error of a file
};
inline World* gW = nullptr;

inline std::string Utf8(const TString& t) { return t.ToUtf8(); }
// Spells the selector from its highest byte down, so a request of snapshot 12 is recorded as "set
// KTRq 12". An object without an entry in names appears as "?". Takes mu.
inline void Call(ModuleData* o, uint32_t sel, const std::string& rest = "") {
  std::lock_guard<std::mutex> g(gW->mu);
  std::string s = gW->names.count(o) ? gW->names[o] : "?";
  s += " ";
  for (int i = 24; i >= 0; i -= 8) s += char(sel >> i);
  if (!rest.empty()) s += " " + rest;
  gW->calls.push_back(s);
}

// ---- the run log ----
inline intptr_t logPut(ModuleData*, const TString* format, const intptr_t* words) {
  TString line;
  if (format) line.SPrintf(*format, words);
  std::lock_guard<std::mutex> g(gW->mu);
  gW->log.push_back(Utf8(line));
  // The ending is recognised by words in the formatted line. The flag is set under the same lock
  // as the push, so whoever sees it set also finds the line in the log.
  if (Utf8(line).find("Completed") != std::string::npos || Utf8(line).find("Ended") != std::string::npos ||
      Utf8(line).find("Stopped") != std::string::npos)
    gW->ended = true;
  return 0;
}
inline void notice(ModuleData*, intptr_t, intptr_t, const TString* text) {
  std::lock_guard<std::mutex> g(gW->mu);
  gW->notes.push_back(Utf8(*text));
}

// ---- trees ----
template <uint32_t S>
inline intptr_t treeCall(ModuleData* self, intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) {
  std::string w = std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d) +
                  " " + std::to_string(e);
  // 'Tscn' is recorded with its first word only and the three selectors below with none; the
  // others keep all five words.
  if constexpr (S == "Tscn"_fc) w = std::to_string(a);
  if constexpr (S == "Tslt"_fc || S == "Tgcs"_fc || S == "HDet"_fc) w.clear();
  Call(self, S, w);
  if constexpr (S == "Tgcs"_fc) return intptr_t("@tnt"_fc);
  return 0;
}
inline ClassData* TreeClass() {
  static ClassData* c = nullptr;
  if (c) return c;
  c = Subclass(Root());
  // A handler is not told which selector reached it, so each definition pairs a selector with the
  // treeCall made for that same selector; a mismatch would record the wrong name.
  ModDefine(c, "Tgcs"_fc, Hnd<treeCall<"Tgcs"_fc>>);
  ModDefine(c, "HDet"_fc, Hnd<treeCall<"HDet"_fc>>);
  ModDefine(c, "Tall"_fc, Hnd<treeCall<"Tall"_fc>>);
  ModDefine(c, "Tslt"_fc, Hnd<treeCall<"Tslt"_fc>>);
  ModDefine(c, "Tsep"_fc, Hnd<treeCall<"Tsep"_fc>>);
  ModDefine(c, "Tmrm"_fc, Hnd<treeCall<"Tmrm"_fc>>);
  ModDefine(c, "Tscn"_fc, Hnd<treeCall<"Tscn"_fc>>);
  ModDefine(c, "TCpy"_fc, Hnd<treeCall<"TCpy"_fc>>);
  ModDefine(c, "TFiF"_fc, Hnd<treeCall<"TFiF"_fc>>);
  ModDefine(c, "tdco"_fc, Hnd<treeCall<"tdco"_fc>>);
  ModDefine(c, "T1cr"_fc, Hnd<treeCall<"T1cr"_fc>>);
  ModDefine(c, "Tdlf"_fc, Hnd<treeCall<"Tdlf"_fc>>);
  ModDefine(c, "Thld"_fc, Hnd<treeCall<"Thld"_fc>>);
  ModDefine(c, "TFCy"_fc, Hnd<treeCall<"TFCy"_fc>>);
  ModDefine(c, "TPfS"_fc, Hnd<treeCall<"TPfS"_fc>>);
  return c;
}
// The name is entered before the tree is handed out, so even the first call on it is recorded by
// name. TearDown does not dispose of these trees.
inline ModuleData* NewTree(const std::string& name) {
  auto* t = FromWord<ModuleData*>(TreeClass()->send("NwMU"_fc));
  std::lock_guard<std::mutex> g(gW->mu);
  gW->names[t] = name;
  return t;
}

// ---- the storage set: three snapshots, the latest of "Docs" is 12; 11 is of client pc1, the others of pc2 ----
inline intptr_t setEnum(ModuleData*, int32_t i) { return i < gW->snapshots ? 11 + i : 0; }
inline intptr_t setInfo(ModuleData*, int32_t ref, ArcState* s) {
  s->Reset();
  s->refnum = uint32_t(ref);
  // Snapshot 13 has the newest date but belongs to "Other", so a choice of the latest that ignored
  // the volume name would give 13 and not 12.
  s->snapshotDate = TDate::FromFileTime(ref == 11 ? 300 : ref == 12 ? 400 : 500);
  s->volumeName = TString(ref == 13 ? u"Other" : u"Docs");
  s->ownerName = TString(ref == 11 ? u"pc1" : u"pc2");
  return 0;
}
inline intptr_t setRequest(ModuleData* self, int32_t ref, intptr_t, ModuleData** out, intptr_t) {
  Call(self, "KTRq"_fc, std::to_string(ref));
  {
    // Held for this assignment only: Call above and NewTree below each take mu, and it is not
    // recursive.
    std::lock_guard<std::mutex> g(gW->mu);
    gW->requested = ref;
  }
  *out = NewTree("snapshot");
  return 0;
}
inline intptr_t setMatch(ModuleData* self, ModuleData*, int32_t how) {
  Call(self, "RMat"_fc, std::to_string(how));
  return 0;
}

// ---- the volume ----
inline intptr_t volAccess(ModuleData* self, const TString*, int32_t kind, ModuleData*) {
  Call(self, "VAcL"_fc, std::to_string(kind));
  return 0;
}

// ---- the provider ----
inline intptr_t proOpen(ModuleData*, int32_t ref, ModuleData** out, int32_t) {
  *out = ref == kSetRef ? gW->set : ref == gW->volume ? gW->volumeObj : ref == kStateRef ? gW->stateVolumeObj : nullptr;
  if (*out) {
    std::lock_guard<std::mutex> g(gW->mu);
    ++gW->opens[ref];
  }
  return *out ? 0 : kErrNotFound;
}
inline intptr_t proClose(ModuleData*, int32_t ref) {
  std::lock_guard<std::mutex> g(gW->mu);
  // The object stays alive, as the fixture or the test owns it. A balance of 0 means that each
  // open was closed; a close too many shows as -1.
  --gW->opens[ref];
  return 0;
}
inline intptr_t proName(ModuleData*, int32_t ref, TString* out, int32_t kind) {
  *out = TString(ref == kSetRef ? u"Weekly" : u"Data");
  // The suffix shows which kind of name was asked for: kind 0 of the set gives "Weekly (plain)",
  // any other kind "Weekly".
  if (kind == 0) out->Append(TString(u" (plain)"));
  return 0;
}
inline intptr_t proRouted(ModuleData*, uint32_t sel, int32_t, intptr_t a, intptr_t) {
  if (sel == "VpGF"_fc) return gW->volFlags;
  if (sel == "VRTM"_fc) {
    // Trees are told apart by the order of the requests alone: the first is the destination's, the
    // second the restore's, later ones the state's.
    const std::string name = gW->made.empty() ? "destination" : gW->made.size() == 1 ? "restore" : "state";
    // Made before mu is taken, since NewTree locks it too.
    ModuleData* t = gW->newTree ? gW->newTree(name) : NewTree(name);
    std::lock_guard<std::mutex> g(gW->mu);
    gW->made.push_back(t);
    *FromWord<ModuleData**>(a) = t;
  }
  return 0;
}
inline intptr_t proParent(ModuleData*, int32_t, uint32_t, uint32_t) { return -1; }

// ---- the scripts module and the storage-set list ----
inline intptr_t scrType(ModuleData*, int32_t s) { return s == kScript ? intptr_t(kScrRestore) : 0; }
inline intptr_t scrPart(ModuleData*, int32_t, uint32_t key) { return key == kScrSourceSets ? kSourcePart : 0; }
inline ModuleData* gList = nullptr;
inline intptr_t scrModule(ModuleData*, uint32_t kind) { return kind == "ARSN"_fc ? ToWord(gList) : 0; }
// Writes eight bytes, the mode and then the volume: 2 and 600 by default. The copy goes through
// memcpy because a byte pointer promises no alignment for int32_t.
inline intptr_t scrDest(ModuleData*, int32_t, uint8_t* out) {
  const int32_t pair[2] = {gW->mode, gW->volume};
  std::memcpy(out, pair, sizeof pair);
  return 0;
}
inline intptr_t scrOption(ModuleData*, int32_t, uint32_t, uint32_t, int32_t*) { return -1; }
inline intptr_t scrName(ModuleData*, int32_t, TString* out) { return *out = TString(u"Restore Docs"), 0; }
inline void scrTypeName(ModuleData*, int32_t, TString* out) { *out = TString(u"Restore"); }
// The block is reset before the item is checked, so a refused item leaves it cleared and not
// holding older values.
inline intptr_t listSnap(ModuleData*, int32_t item, SnapBlock* out) {
  out->Reset();
  if (item != kSourcePart) return -1;
  out->setRefnum = kSetRef;
  out->snapRefnum = gW->snapshot;
  out->volumeName = TString(gW->entryVolume.c_str());
  out->clientName = TString(gW->entryClient.c_str());
  return 0;
}

// ---- the store, the converter and the executor ----
inline ModuleData *gProvider = nullptr, *gScripts = nullptr, *gConverter = nullptr;
inline ModuleData* gLocal = nullptr;  // the local station's volumes, when a test gives them
// The storage-set list is not answered here; it is reached through the scripts module's 'CSDM'.
inline intptr_t storeModule(ModuleData*, uint32_t sig) {
  return sig == "PRO1"_fc   ? ToWord(gProvider)
         : sig == "SCRS"_fc ? ToWord(gScripts)
         : sig == "FSUC"_fc ? ToWord(gConverter)
         : sig == "PPR1"_fc ? ToWord(gLocal)
                            : 0;
}
inline intptr_t convert(ModuleData* self, ModuleData* from, ModuleData* to, int32_t mode) {
  std::lock_guard<std::mutex> g(gW->mu);
  // Appended directly because mu is already held and Call would lock it again.
  gW->calls.push_back("converter FStc " + gW->names[from] + " " + gW->names[to] + " " + std::to_string(mode));
  (void)self;
  return 0;
}
inline intptr_t executor(ClassData*, EngineRetrieveBlock* b) {
  std::unique_lock<std::mutex> g(gW->mu);
  gW->ran = true;
  const uint32_t w[9] = {b->newTopFolder, b->word2,        b->allMarkedFolders, b->writerMode,
                         b->layout,       b->replaceWordA, b->replaceWordB,     b->operation,
                         uint32_t(b->fetchMode)};
  std::copy(w, w + 9, gW->words);
  gW->blockTree = b->tree;
  gW->blockDestTree = b->destinationTree;
  gW->calls.push_back("executor " + Utf8(b->sourceDisplayName) + " -> " + Utf8(b->destinationDisplayName) + " / " +
                      Utf8(b->sourceName) + " -> " + Utf8(b->destinationName));
  // Released before the sends below: the execution may log or give notice in answer, and logPut
  // and notice both take mu.
  g.unlock();
  if (gW->executorError) {
    const TString format(u"A file failed.");
    b->execution->send("EnEf"_fc, 1, &format);
  }
  // A failure is both reported to the execution and returned; 0 sends nothing.
  if (gW->executorResult) b->execution->send("ExFa"_fc, gW->executorResult);
  return gW->executorResult;
}

inline ClassData* Cls(std::initializer_list<std::pair<uint32_t, Handler>> h) {
  ClassData* c = Subclass(Root());
  for (auto& [sel, fn] : h) ModDefine(c, sel, fn);
  return c;
}

template <class Base>
class XreFixture : public Base {
 protected:
  World world;
  // Kept apart from the world because a test may put its own objects there; TearDown disposes of
  // these, and the test of its own.
  ModuleData* standIns[3] = {};  // set, volume, converter
  ModuleData* store = nullptr;
  ModuleData* log = nullptr;
  ModuleData* server = nullptr;
  ModuleData* hooks = nullptr;
  ClassData* executorCls = nullptr;
  intptr_t oldExecutor = 0;
  int threads = 0;

  void SetUp() override {
    Base::SetUp();
    HostTextsInstall();
    gW = &world;
    // The baseline for the waits in Run and TearDown, taken after the base set-up so that threads
    // started there are not waited for.
    threads = thdCountThreads();
    static ClassData *storeC, *logC, *proC, *scrC, *listC, *setC, *volC, *convC, *exC, *hookC;
    static bool built = false;
    // The classes are static and shared by later tests, while the objects made from them below are
    // new for each test.
    if (!built) {
      built = true;
      storeC = Cls({{"TSDT"_fc, Hnd<scrType>}, {"TSGM"_fc, Hnd<storeModule>}});
      logC = Cls({{"LogP"_fc, Hnd<logPut>}});
      proC = Cls({{"PInO"_fc, Hnd<proOpen>}, {"PGNm"_fc, Hnd<proName>}, {"PoMg"_fc, Hnd<proRouted>},
                  {"PoMP"_fc, Hnd<proParent>}, {"PInC"_fc, Hnd<proClose>}});
      scrC = Cls({{"CSDA"_fc, Hnd<scrPart>}, {"CSDM"_fc, Hnd<scrModule>}, {"SGtD"_fc, Hnd<scrDest>},
                  {"SGtO"_fc, Hnd<scrOption>}, {"CSNm"_fc, Hnd<scrName>}, {"CSTN"_fc, Hnd<scrTypeName>}, {"STIn"_fc, Hnd<scrType>}});
      listC = Cls({{"AGSn"_fc, Hnd<listSnap>}});
      setC = Cls({{"KTEn"_fc, Hnd<setEnum>}, {"KTIn"_fc, Hnd<setInfo>}, {"KTRq"_fc, Hnd<setRequest>},
                  {"RMat"_fc, Hnd<setMatch>}});
      volC = Cls({{"VAcL"_fc, Hnd<volAccess>}});
      convC = Cls({{"FStc"_fc, Hnd<convert>}});
      hookC = Cls({{"PrNo"_fc, Hnd<notice>}});
      exC = Subclass(Root());
      ModDefineClass(exC, "EnBk"_fc, Hnd<executor>);
    }
    auto mk = [](ClassData* c) { return FromWord<ModuleData*>(c->send("NwMU"_fc)); };
    store = mk(storeC);
    log = mk(logC);
    gProvider = mk(proC);
    gScripts = mk(scrC);
    gList = mk(listC);
    gConverter = mk(convC);
    world.set = mk(setC);
    world.volumeObj = mk(volC);
    standIns[0] = world.set, standIns[1] = world.volumeObj, standIns[2] = gConverter;
    world.names[world.set] = "set";
    world.names[world.volumeObj] = "volume";
    server = NewOf(Root());
    hooks = mk(hookC);
    hooks->send("poAd"_fc, "PrHk"_fc);
    Define("TRot"_fc, "ObSv"_fc, ToWord(server));
    Define("TRot"_fc, "ThLg"_fc, ToWord(log));
    // Read before the next line replaces the entry; otherwise TearDown would put the recording
    // class back as the program's own.
    oldExecutor = Lookup("@RTX"_fc, "TRot"_fc);
    Define("TRot"_fc, "@RTX"_fc, ToWord(exC));
  }
  void TearDown() override {
    EXPECT_TRUE(ServeUntil([&] { return thdCountThreads() <= threads; }, 30000));
    if (oldExecutor)
      Define("TRot"_fc, "@RTX"_fc, oldExecutor);
    else
      Undefine("TRot"_fc, "@RTX"_fc);
    Undefine("TRot"_fc, "ThLg"_fc);
    Undefine("TRot"_fc, "ObSv"_fc);
    for (ModuleData* o : {store, log, gProvider, gScripts, gList, standIns[0], standIns[1], standIns[2], hooks, server})
      o->send("Dspo"_fc);
    gW = nullptr;
    Base::TearDown();
  }
  // The restore executor of the program in place of the recording one.
  void RealExecutor() {
    // Without an earlier executor the recording one stays in place. TearDown restores the entry
    // either way.
    if (oldExecutor) Define("TRot"_fc, "@RTX"_fc, oldExecutor);
  }
  // Runs the script on its own thread until the execution has gone.
  void Run(int32_t run) {
    ModuleData* e = nullptr;
    ASSERT_EQ(gExecClass->send("ExMk"_fc, &e, store, kScript, run, 1), 0);
    ASSERT_NE(e, nullptr);
    // Posted, not sent, so the call returns and this thread can serve messages while the execution
    // runs on its own.
    e->post("ExRu"_fc, 0);
    ASSERT_TRUE(ServeUntil(
        [&] {
          std::lock_guard<std::mutex> g(world.mu);
          return world.ended;
        },
        30000));
    // The ending line is logged while the execution's thread still lives. Waiting for the thread
    // as well lets a test read the world afterwards without the lock.
    ASSERT_TRUE(ServeUntil([&] { return thdCountThreads() <= threads; }, 30000));
  }
  bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> g(world.mu);
    for (auto& l : world.log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  bool Noted(int32_t code) {
    std::lock_guard<std::mutex> g(world.mu);
    for (auto& n : world.notes)
      if (n.find("error " + std::to_string(code)) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> CallsOf(const std::string& object) {
    std::lock_guard<std::mutex> g(world.mu);
    std::vector<std::string> out;
    // Matches only at the start, and the added space makes the whole object name count. For "set",
    // the record "set KTRq 12" comes back as "KTRq 12".
    for (auto& c : world.calls)
      if (c.rfind(object + " ", 0) == 0) out.push_back(c.substr(object.size() + 1));
    return out;
  }
};
using XreTest = XreFixture<KernelTest>;


}  // namespace xre_fixture
