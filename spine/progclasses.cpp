// The generic, scan and match progress classes and their status classes.
#include "spine/kernel.h"
#include "spine/progress.h"

// Supplies three kinds of progress object, each a progress class under '@PBa' paired with a status
// class under '@SBa'. A progress 'Setu' puts its status class in front of the words and passes
// them to the base, which has that class make the watching status object. The scan and match kinds
// add a record of counts: the setter fills it under the base monitor and reports the change, while
// the status object keeps a pointer to the record and copies it out under the same monitor.
ClassData* gProgGenericClass = nullptr;
ClassData* gStatGenericClass = nullptr;
ClassData* gProgScanClass = nullptr;
ClassData* gStatScanClass = nullptr;
ClassData* gProgMatchClass = nullptr;
ClassData* gStatMatchClass = nullptr;

namespace {

// A progress subclass's 'Setu': marks its slice, then passes on naming its status class.
intptr_t passProgSetup(ModuleData* self, ClassData* cls, ClassData* status, const intptr_t* w) {
  // The nine words in w are those NewProgressW sends with 'Setu'; the base takes status ahead of
  // them as a tenth. The mark comes first because the base 'Setu' may already create a status
  // object for self.
  SliceState(self, cls) |= kSliceSetUp;
  return cls->pass("Setu"_fc, status, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8]);
}

intptr_t markDisposed(ModuleData* self, ClassData* cls) {
  SliceState(self, cls) |= kSliceTornDown;
  return cls->pass("Dspo"_fc);
}

// The slice of cls in obj when obj is of that class, else null.
template <class T>
T* sliceIfOf(ModuleData* obj, ClassData* cls) {
  // The walk goes up the superclasses, so an object of a subclass of cls also yields the slice.
  if (!obj || !cls) return nullptr;
  for (ClassData* c = obj->cls; c; c = c->superclass)
    if (c == cls) return SliceOf<T>(obj, cls);
  return nullptr;
}

// Runs read on the progress object's data under its monitor while the status
// object is attached; false when detached.
template <class F>
bool underMonitor(ModuleData* status, F read) {
  // When detached, read is not run, so what the caller prepared beforehand stands as the answer.
  StatBaseData* s = SliceOf<StatBaseData>(status, gStatBaseClass);
  if (!s->shared || !s->monitor) return false;
  s->monitor->Enter();
  read();
  s->monitor->Exit();
  return true;
}

// ---- Generic ----

intptr_t pggnSetup(ModuleData* self, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5,
                   intptr_t a6, intptr_t a7, intptr_t a8) {
  const intptr_t w[9] = {a0, a1, a2, a3, a4, a5, a6, a7, a8};
  return passProgSetup(self, gProgGenericClass, gStatGenericClass, w);
}

intptr_t pggnDispose(ModuleData* self) { return markDisposed(self, gProgGenericClass); }

// A generic progress object can be its own discovery object and watcher.
ModuleData* pggnFindOwner(ModuleData* self) { return self; }

intptr_t stgnSetup(ModuleData* self, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5,
                   intptr_t a6) {
  SliceState(self, gStatGenericClass) |= kSliceSetUp;
  return gStatGenericClass->pass("Setu"_fc, a0, a1, a2, a3, a4, a5, a6);
}

intptr_t stgnDispose(ModuleData* self) { return markDisposed(self, gStatGenericClass); }

// ---- Scan ----

ProgScanInfo* scanOf(ModuleData* self) { return SliceOf<ProgScanInfo>(self, gProgScanClass); }

intptr_t pgscSetup(ModuleData* self, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5,
                   intptr_t a6, intptr_t a7, intptr_t a8) {
  // The first clearing happens without the monitor because the base 'Setu' has yet to construct
  // it; a status object made during that 'Setu' then finds zeros instead of leftover memory.
  const intptr_t w[9] = {a0, a1, a2, a3, a4, a5, a6, a7, a8};
  *scanOf(self) = ProgScanInfo{};
  intptr_t r = passProgSetup(self, gProgScanClass, gStatScanClass, w);
  // ProgBaseOf answers null if the base slice was not set up, and then there is no monitor to
  // enter.
  if (ProgBaseData* d = ProgBaseOf(self)) {
    d->monitor.Enter();
    *scanOf(self) = ProgScanInfo{};
    d->monitor.Exit();
  }
  return r;
}

intptr_t pgscDispose(ModuleData* self) { return markDisposed(self, gProgScanClass); }

// Replaces the whole record in one hold of the monitor, so a reader does not mix two updates. The
// 64-bit quantity travels as two words: low 5 and high 1 give 4294967301.
intptr_t pgscSetScanInfo(ModuleData* self, uint32_t first, uint32_t second, uint32_t low, uint32_t high,
                         uint32_t fifth) {
  ProgBaseData* d = ProgBaseOf(self);
  d->monitor.Enter();
  *scanOf(self) = ProgScanInfo{first, second, (uint64_t(high) << 32) | low, fifth};
  d->monitor.Exit();
  // The sum saturates: a wrapped count would stall the activity and the rate.
  uint64_t sum = uint64_t(first) + second;
  // With first 4294967295 and second 2, 4294967295 is sent instead of a wrapped 1. 'PgAc' enters
  // the monitor itself, takes the rate sample and notifies; its answer is the operation code,
  // through which the caller hears of a stop.
  return self->send("PgAc"_fc, sum > UINT32_MAX ? UINT32_MAX : uint32_t(sum));
}

// Runs on the class when NewProgressW broadcasts 'PgFi'. For a foreign kind found stays untouched,
// or the answer of another class in the pool would be lost.
void pgscProgFind(ClassData* self, int32_t kind, ClassData** found) {
  if (kind == int32_t("Pgsc"_fc) && found) *found = self;
}

// The pointer leads into the progress object's own slice and is not owned; null means the watched
// progress is not a scan.
struct StatScanData {
  ProgScanInfo* info;
};

intptr_t stscSetup(ModuleData* self, ModuleData* progress, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                   intptr_t a5, intptr_t a6) {
  SliceState(self, gStatScanClass) |= kSliceSetUp;
  // Pointed before passing on, so the watcher may read the counts in 'StNA'.
  SliceOf<StatScanData>(self, gStatScanClass)->info = sliceIfOf<ProgScanInfo>(progress, gProgScanClass);
  return gStatScanClass->pass("Setu"_fc, progress, a1, a2, a3, a4, a5, a6);
}

intptr_t stscDispose(ModuleData* self) { return markDisposed(self, gStatScanClass); }

// Answers zeros when the progress is no scan or the status object is detached, because v starts
// zeroed and is then left alone. Null out-pointers are skipped.
void stscGetScanInfo(ModuleData* self, uint32_t* first, uint32_t* second, uint64_t* quantity, uint32_t* fifth) {
  ProgScanInfo v{};
  ProgScanInfo* info = SliceOf<StatScanData>(self, gStatScanClass)->info;
  if (info) underMonitor(self, [&] { v = *info; });
  if (first) *first = v.first;
  if (second) *second = v.second;
  if (quantity) *quantity = v.quantity;
  if (fifth) *fifth = v.fifth;
}

// ---- Match ----

ProgMatchInfo* matchOf(ModuleData* self) { return SliceOf<ProgMatchInfo>(self, gProgMatchClass); }

intptr_t pgmcSetup(ModuleData* self, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5,
                   intptr_t a6, intptr_t a7, intptr_t a8) {
  const intptr_t w[9] = {a0, a1, a2, a3, a4, a5, a6, a7, a8};
  *matchOf(self) = ProgMatchInfo{};
  return passProgSetup(self, gProgMatchClass, gStatMatchClass, w);
}

intptr_t pgmcDispose(ModuleData* self) { return markDisposed(self, gProgMatchClass); }

// Each quantity comes as low word, then high word: low 0 and high 2 give 8589934592.
intptr_t pgmcSetMatchInfo(ModuleData* self, uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4,
                          uint32_t c5, uint32_t q0Low, uint32_t q0High, uint32_t q1Low, uint32_t q1High) {
  ProgBaseData* d = ProgBaseOf(self);
  d->monitor.Enter();
  *matchOf(self) = ProgMatchInfo{{c0, c1, c2, c3, c4, c5},
                                 {(uint64_t(q0High) << 32) | q0Low, (uint64_t(q1High) << 32) | q1Low}};
  d->monitor.Exit();
  // Sent directly, without 'PgAc': a match update notifies the watchers but leaves the activity
  // and the rate as they were.
  return self->send("pgNC"_fc);
}

void pgmcProgFind(ClassData* self, int32_t kind, ClassData** found) {
  if (kind == int32_t("Pgmc"_fc) && found) *found = self;
}

struct StatMatchData {
  ProgMatchInfo* info;
};

intptr_t stmcSetup(ModuleData* self, ModuleData* progress, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                   intptr_t a5, intptr_t a6) {
  SliceState(self, gStatMatchClass) |= kSliceSetUp;
  // Set before the pass for the same reason as in stscSetup; a progress of another class gives
  // null, read as zeros.
  SliceOf<StatMatchData>(self, gStatMatchClass)->info = sliceIfOf<ProgMatchInfo>(progress, gProgMatchClass);
  return gStatMatchClass->pass("Setu"_fc, progress, a1, a2, a3, a4, a5, a6);
}

intptr_t stmcDispose(ModuleData* self) { return markDisposed(self, gStatMatchClass); }

void stmcGetMatchInfo(ModuleData* self, uint32_t* c0, uint32_t* c1, uint32_t* c2, uint32_t* c3, uint32_t* c4,
                      uint32_t* c5, uint64_t* q0, uint64_t* q1) {
  ProgMatchInfo v{};
  ProgMatchInfo* info = SliceOf<StatMatchData>(self, gStatMatchClass)->info;
  if (info) underMonitor(self, [&] { v = *info; });
  uint32_t* counts[6] = {c0, c1, c2, c3, c4, c5};
  for (int i = 0; i < 6; ++i)
    if (counts[i]) *counts[i] = v.counts[i];
  if (q0) *q0 = v.quantities[0];
  if (q1) *q1 = v.quantities[1];
}

// ---- Class building ----

void ProgGenericClassBuild(ClassData* cls) {
  // Defines no 'PgFi' and does not join 'PCla': NewProgressW falls back on this class when no
  // other claims the kind.
  ModDefine(cls, "Setu"_fc, Hnd<pggnSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<pggnDispose>);
  ModDefine(cls, "StFO"_fc, Hnd<pggnFindOwner>);
}

void StatGenericClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<stgnSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<stgnDispose>);
}

void ProgScanClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<pgscSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<pgscDispose>);
  ModDefine(cls, "PgSI"_fc, Hnd<pgscSetScanInfo>);
  ModDefineClass(cls, "PgFi"_fc, Hnd<pgscProgFind>);
  // Membership in 'PCla' lets the 'PgFi' broadcast reach the class; without it kind 'Pgsc' would
  // end as a generic progress.
  cls->send("poAd"_fc, "PCla"_fc);
}

void StatScanClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<stscSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<stscDispose>);
  ModDefine(cls, "StSI"_fc, Hnd<stscGetScanInfo>);
}

void ProgMatchClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<pgmcSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<pgmcDispose>);
  ModDefine(cls, "PgMI"_fc, Hnd<pgmcSetMatchInfo>);
  ModDefineClass(cls, "PgFi"_fc, Hnd<pgmcProgFind>);
  cls->send("poAd"_fc, "PCla"_fc);
}

void StatMatchClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<stmcSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<stmcDispose>);
  ModDefine(cls, "StMI"_fc, Hnd<stmcGetMatchInfo>);
}

void ProgGenericBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@PGn"_fc, 1, 1, ProgGenericClassBuild, &gProgGenericClass);
}
void StatGenericBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@SGn"_fc, 1, 1, StatGenericClassBuild, &gStatGenericClass);
}
void ProgScanBootProc(ModuleData* boot, ClassData* parent) {
  // The slice size must follow the type that SliceOf reads there, here the record itself.
  ModBootClass(boot, parent, "@PSc"_fc, 1, sizeof(ProgScanInfo), ProgScanClassBuild, &gProgScanClass);
}
void StatScanBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@SSc"_fc, 1, sizeof(StatScanData), StatScanClassBuild, &gStatScanClass);
}
void ProgMatchBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@PMc"_fc, 1, sizeof(ProgMatchInfo), ProgMatchClassBuild, &gProgMatchClass);
}
void StatMatchBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@SMc"_fc, 1, sizeof(StatMatchData), StatMatchClassBuild, &gStatMatchClass);
}

// The name given is the parent's, which is where the passed 'Setu' and 'Dspo' go.
ModuleData* gProgGenericBoot = MakeBoot("@PBa"_fc, ProgGenericBootProc);
ModuleData* gStatGenericBoot = MakeBoot("@SBa"_fc, StatGenericBootProc);
ModuleData* gProgScanBoot = MakeBoot("@PBa"_fc, ProgScanBootProc);
ModuleData* gStatScanBoot = MakeBoot("@SBa"_fc, StatScanBootProc);
ModuleData* gProgMatchBoot = MakeBoot("@PBa"_fc, ProgMatchBootProc);
ModuleData* gStatMatchBoot = MakeBoot("@SBa"_fc, StatMatchBootProc);

}  // namespace
