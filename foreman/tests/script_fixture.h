// Shared set-up of the script tests: a store with the scripts controller, the option,
// schedule and time-of-day controllers, stand-in part modules for volumes, storage
// sets and selectors, a stand-in provider, the host's texts and raw resources, a
// local time zone and a set clock.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "almo/almodb.h"
#include "almo/almoopt.h"
#include "almo/almoskr.h"
#include "almo/almotod.h"
#include "almo/tests/store_fixture.h"
#include "footing/tests/zone.h"
#include "foreman/scripts.h"
#include "rawres.h"
#include "texts.h"

struct FakeProvider;
inline FakeProvider*& CurrentProvider();

// A part module: makes empty records of the kind asked for; shows what the
// provider's lists say a record holds.
template <uint32_t Sig>
struct PartModule {
  static ClassData*& Cls() {
    static ClassData* c = nullptr;
    return c;
  }
  static intptr_t Setup(ModuleData*, ModuleData* store) { return Cls()->pass("Setu"_fc, store, Sig, 0); }
  static intptr_t Create(ModuleData* self, uint32_t kind) {
    return DbDataOf(self)->store->send("TSDN"_fc, kind, 0, DbDataOf(self)->rootRef);
  }
  static intptr_t Shown(ModuleData*, int32_t part, RNList* out);
  // The summary as a list gives it: the names shown, empty for none.
  static intptr_t Summary(ModuleData*, int32_t part, intptr_t, intptr_t, intptr_t, uint32_t, TString* out);
  static ClassData* Class() {
    if (!Cls()) {
      Cls() = Subclass(gDbClass);
      ModDefine(Cls(), "Setu"_fc, Hnd<Setup>);
      ModDefine(Cls(), "CSCr"_fc, Hnd<Create>);
      ModDefine(Cls(), "CSGH"_fc, Hnd<Shown>);
      ModDefine(Cls(), "CSST"_fc, Hnd<Summary>);
    }
    return Cls();
  }
};

// The provider as the scripts ask it: names, parents, abilities and saves.
struct FakeProvider {
  std::map<int32_t, std::u16string> names;
  std::map<int32_t, int32_t> parents;
  std::map<int32_t, uint32_t> abilities;
  std::map<int32_t, std::vector<int32_t>> lists;  // a list record's providers
  std::map<int32_t, int32_t> clients;             // a volume's client station
  int saves = 0;
  // Parent steps from p up to q, or -1.
  int32_t Depth(int32_t p, int32_t q) const {
    int32_t steps = 0;
    for (auto it = parents.find(p); it != parents.end(); it = parents.find(it->second)) {
      ++steps;
      if (it->second == q) return steps;
    }
    return -1;
  }
};
inline FakeProvider*& CurrentProvider() {
  static FakeProvider* p = nullptr;
  return p;
}
template <uint32_t Sig>
intptr_t PartModule<Sig>::Shown(ModuleData*, int32_t part, RNList* out) {
  for (int32_t p : CurrentProvider()->lists[part]) out->Add(p);
  return 0;
}
template <uint32_t Sig>
intptr_t PartModule<Sig>::Summary(ModuleData*, int32_t part, intptr_t, intptr_t, intptr_t, uint32_t, TString* out) {
  out->Clear();
  for (int32_t p : CurrentProvider()->lists[part]) out->Append(TString(CurrentProvider()->names[p].c_str()));
  return 0;
}
namespace script_fixture {
inline intptr_t getName(ModuleData*, int32_t p, TString* out, int32_t) {
  auto it = CurrentProvider()->names.find(p);
  *out = it == CurrentProvider()->names.end() ? TString() : TString(it->second.c_str());
  return 0;
}
inline intptr_t getParent(ModuleData*, int32_t p) {
  auto it = CurrentProvider()->parents.find(p);
  return it == CurrentProvider()->parents.end() ? 0 : it->second;
}
inline intptr_t getAbles(ModuleData*, int32_t p) {
  auto it = CurrentProvider()->abilities.find(p);
  return it == CurrentProvider()->abilities.end() ? 0 : intptr_t(it->second);
}
inline intptr_t saved(ModuleData*) { return ++CurrentProvider()->saves, 0; }
inline intptr_t insideDepth(ModuleData*, int32_t p, int32_t q) { return CurrentProvider()->Depth(p, q); }
inline intptr_t usedBy(ModuleData*, int32_t a, int32_t b, int32_t) {
  auto it = CurrentProvider()->clients.find(a);
  return it != CurrentProvider()->clients.end() && it->second == b ? 1 : 0;
}
}  // namespace script_fixture

inline ClassData* ProviderClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    using namespace script_fixture;
    cls = Subclass(Root());
    ModDefine(cls, "PGNm"_fc, Hnd<getName>);
    ModDefine(cls, "PoGP"_fc, Hnd<getParent>);
    ModDefine(cls, "PGAb"_fc, Hnd<getAbles>);
    ModDefine(cls, "PmSv"_fc, Hnd<saved>);
    ModDefine(cls, "PUBy"_fc, Hnd<usedBy>);
    ModDefine(cls, "PGID"_fc, Hnd<insideDepth>);
  }
  return cls;
}

// The test clock's file time.
inline uint64_t& ClockNow() {
  static uint64_t now = 0;
  return now;
}
inline uint64_t TestDateClock() { return ClockNow(); }

inline TDate Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return TCalendar(y, mo, d, h, mi, s).ToDate();
}

class ScriptTest : public StoreTest {
 protected:
  ScopedZone zone{"Europe/Berlin"};
  FakeProvider provider;
  ModuleData* proObj = nullptr;
  ModuleData* scr = nullptr;
  ModuleData* opts = nullptr;
  ModuleData* skd = nullptr;
  ModuleData* tod = nullptr;
  ModuleData* sets = nullptr;
  ModuleData* vols = nullptr;

  void SetUp() override {
    StoreTest::SetUp();
    HostTextsInstall();
    HostRawInstall();
    SetNow(Local(2027, 1, 10, 8, 0));
    DateSetClock(TestDateClock);
    CurrentProvider() = &provider;
    Create();
    scr = New(gScriptsClass);
    opts = New(gOptsClass);
    skd = New(gSkruClass);
    tod = New(gTodClass);
    vols = New(PartModule<"VOL#"_fc>::Class());
    sets = New(PartModule<"ARC#"_fc>::Class());
    New(PartModule<"SELS"_fc>::Class());
    proObj = NewOf(ProviderClass());
    scr->send("PmSt"_fc, store, proObj);
  }
  void TearDown() override {
    StoreTest::TearDown();
    if (proObj) proObj->send("Dspo"_fc);
    DateSetClock(nullptr);
    CurrentProvider() = nullptr;
  }
  ModuleData* New(ClassData* cls) {
    auto* c = FromWord<ModuleData*>(cls->send("SdNw"_fc, store));
    EXPECT_NE(c, nullptr);
    return c;
  }
  static void SetNow(const TDate& d) { ClockNow() = d.ToFileTime(); }

  int32_t Part(int32_t s, uint32_t key) { return int32_t(scr->send("CSDA"_fc, s, key)); }
  // A storage set record shown under name.
  int32_t NewSet(const char16_t* name) {
    const int32_t a = int32_t(sets->send("CSCr"_fc, "ARC1"_fc));
    provider.names[a] = name;
    return a;
  }
  // A named backup script.
  int32_t NewScript(const char16_t* name, uint32_t type = kScrBackup) {
    const int32_t s = int32_t(scr->send("CSCr"_fc, type));
    TString n(name);
    scr->send("CSEL"_fc, s, &n);
    provider.names[s] = name;
    return s;
  }
  // Shows the given providers in the script's part.
  // (The part is made when the script's type has no template that makes it.)
  void Fill(int32_t s, uint32_t key, std::vector<int32_t> entries, const char16_t* name = u"Item") {
    for (int32_t e : entries) provider.names[e] = name;
    const uint32_t kind = key == kScrSelector ? "SELR"_fc
                          : (key == kScrSourceSets || key == kScrDestSets) ? "ARC#"_fc
                                                                           : "VOL#"_fc;
    const int32_t part = int32_t(scr->send("CSMA"_fc, s, kind, key));
    ASSERT_GT(part, 0);
    provider.lists[part] = std::move(entries);
  }
  // A backup script with every part filled and a daily run at 22:00 from tomorrow.
  int32_t Complete(const char16_t* name) {
    const int32_t s = NewScript(name);
    Fill(s, kScrSourceVols, {9001}, u"Documents");
    Fill(s, kScrDestSets, {NewSet(u"Offsite")}, u"Offsite");
    Fill(s, kScrSelector, {9002}, u"All Files");
    RunInfo daily;
    daily.kind = kRunDays;
    daily.count = 1;
    daily.date = Local(2027, 1, 11, 22);
    AddRun(s, daily);
    return s;
  }
  int32_t AddRun(int32_t s, const RunInfo& info) {
    const int32_t sched = Part(s, kScrSchedule);
    const int32_t r = int32_t(skd->send("SkMR"_fc));
    skd->send("SkSR"_fc, sched, r, &info);
    skd->send("SkAR"_fc, sched, r);
    return r;
  }
};
