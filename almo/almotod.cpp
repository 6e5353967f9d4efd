// '@Tod': time-of-day schedules kept in the store, answered through almotodv.
#include "almo/almotod.h"

#include "almo/almo.h"
#include "almo/almocsp.h"
#include "almo/almoschd.h"
#include "spine/kernel.h"

// Answers the '@Tod' selectors for time-of-day schedules kept in the store. A typical handler
// loads the schedule's table, and where needed its threshold, into values, lets the Tod functions
// work out the answer and returns it; setters write back to the store. TodClassBuild ties
// selectors to handlers, and TodBootProc fills gTodClass, which the handlers need to reach their
// data and the inherited set-up.
ClassData* gTodClass = nullptr;

namespace {

// The last summary's fourth and fifth words, kept for the editors; guarded, as the
// controller's data, by its store's monitor.
struct TodData {
  intptr_t a4;
  intptr_t a5;
};

// Valid only once TodBootProc has set gTodClass, which picks out this class's slice.
TodData* tdd(ModuleData* self) { return SliceOf<TodData>(self, gTodClass); }
ModuleData* storeOf(ModuleData* self) { return DbDataOf(self)->store; }

// Reads the stored table of t: 0, the store's error, or the persist-header error.
int readInfo(ModuleData* self, int32_t t, TodInfo* info) {
  uint8_t b[kTodInfoSize];
  if (int e = SchedReadData(storeOf(self), t, b, kTodInfoSize)) return e;
  return info->Import(b);
}

intptr_t writeInfo(ModuleData* self, int32_t t, const TodInfo* info) {
  uint8_t b[kTodInfoSize];
  info->Export(b);
  return SchedWriteData(storeOf(self), t, b, kTodInfoSize);
}

// The schedule's table and threshold: 0 or the read error.
int loadSchedule(ModuleData* self, int32_t t, TodSchedule* s) {
  if (int e = readInfo(self, t, &s->info)) return e;
  // The result is not passed on, so a missing threshold does not stop the schedule from loading.
  SchedGetDate(storeOf(self), t, kTodThreshold, &s->threshold);
  return 0;
}

intptr_t todSetup(ModuleData* self, ModuleData* store) {
  *tdd(self) = TodData{};
  const intptr_t r = gTodClass->pass("Setu"_fc, store, kTodSig, 0);
  // Set whatever the inherited 'Setu' answered; that answer is still what the caller gets.
  CSpecDataOf(self)->textGroup = kTodTextGroup;
  return r;
}

intptr_t todCreate(ModuleData* self, uint32_t type) {
  const int32_t t = int32_t(storeOf(self)->send("TSDN"_fc, type, kTodInfoSize, DbDataOf(self)->rootRef));
  // Zero or below is no schedule, so nothing is written and the store's answer goes back as it is.
  if (t <= 0) return t;
  TodInfo info;
  info.flags = kTodAlways;
  self->send("ToSI"_fc, t, &info);
  return t;
}

intptr_t todGetSumText(ModuleData* self, int32_t t, intptr_t, intptr_t a4, intptr_t a5, intptr_t, TString* out) {
  // The script controller, the script DL and the output text are all required; without one of them
  // the words kept from the last summary stay as they were.
  if (!a4 || !a5 || !out) return -1;
  *tdd(self) = TodData{a4, a5};
  TodSchedule s;
  if (int e = loadSchedule(self, t, &s)) return e;
  TDate now;
  now.SetToCurrent();
  TodSummaryText(s, now, out);
  return 0;
}

intptr_t todTstSumText(ModuleData* self, int32_t t) {
  TodSchedule s;
  // A schedule that cannot be read answers 1, the same as one with a summary.
  if (loadSchedule(self, t, &s)) return 1;
  return TodHasSummary(s);
}

intptr_t todGetThresh(ModuleData* self, int32_t t, TDate* out) {
  return SchedGetDate(storeOf(self), t, kTodThreshold, out);
}

intptr_t todSetThresh(ModuleData* self, int32_t t, const TDate* d) {
  return SchedSetDate(storeOf(self), t, kTodThreshold, d);
}

intptr_t todGetFlag(ModuleData* self, int32_t t, uint32_t* flags) {
  TodInfo info;
  const int e = readInfo(self, t, &info);
  *flags = e ? 0 : info.flags;
  return e;
}

intptr_t todSetFlag(ModuleData* self, int32_t t, uint32_t flags) {
  TodInfo info;
  // The whole table is read first, so that writing it back changes the flags and nothing else.
  if (int e = readInfo(self, t, &info)) return e;
  info.flags = flags;
  return writeInfo(self, t, &info);
}

// Hands out the Effective form of the table, while 'ToSI' stores what it is given, so the two need
// not match. On an error *out is left alone.
intptr_t todGetIntv(ModuleData* self, int32_t t, TodInfo* out) {
  TodInfo info;
  if (int e = readInfo(self, t, &info)) return e;
  *out = info.Effective();
  return 0;
}

intptr_t todSetIntv(ModuleData* self, int32_t t, const TodInfo* info) { return writeInfo(self, t, info); }

intptr_t todCurIntv(ModuleData* self, int32_t t, const TDate* when, uint32_t* kind) {
  *kind = 0;
  TodSchedule s;
  // Every load error becomes -1 here, with *kind already 0.
  if (loadSchedule(self, t, &s)) return -1;
  return TodKindAt(s, *when, kind);
}

intptr_t todNextInterval(ModuleData* self, int32_t t, const TodDate* from, uint32_t* kind, TDate* out,
                         uint32_t mask) {
  *kind = 0;
  // Both results are cleared before loading, so a failed call leaves no old values in them.
  out->Reset();
  TodSchedule s;
  if (loadSchedule(self, t, &s)) return -1;
  return TodNextChange(s, from->Date(), mask, kind, out);
}

void TodClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<todSetup>);
  ModDefine(cls, "CSCr"_fc, Hnd<todCreate>);
  ModDefine(cls, "CSST"_fc, Hnd<todGetSumText>);
  ModDefine(cls, "CSTT"_fc, Hnd<todTstSumText>);
  ModDefine(cls, "ToGT"_fc, Hnd<todGetThresh>);
  ModDefine(cls, "ToST"_fc, Hnd<todSetThresh>);
  ModDefine(cls, "ToGF"_fc, Hnd<todGetFlag>);
  ModDefine(cls, "ToSF"_fc, Hnd<todSetFlag>);
  ModDefine(cls, "ToGI"_fc, Hnd<todGetIntv>);
  ModDefine(cls, "ToSI"_fc, Hnd<todSetIntv>);
  ModDefine(cls, "ToGS"_fc, Hnd<todCurIntv>);
  ModDefine(cls, "ToNI"_fc, Hnd<todNextInterval>);
  cls->send("poAd"_fc, "@ALM"_fc);
}

void TodBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@Tod"_fc, 0, sizeof(TodData), TodClassBuild, &gTodClass);
}

// Initialised at program start, which hands TodBootProc over under '@Csp'; nothing else here reads
// the variable.
ModuleData* gTodBoot = MakeBoot("@Csp"_fc, TodBootProc);

}  // namespace
