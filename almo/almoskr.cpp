// '@Skr': run schedules kept in the store, answered through almoskrv.
#include "almo/almoskr.h"

#include "almo/almo.h"
#include "almo/almocsp.h"
#include "almo/almoschd.h"
#include "spine/kernel.h"

// Keeps run schedules as store records and answers questions about them. A run is a record of its
// own with fixed-size data, a date and a thread; a schedule lists its runs, and the module record
// lists the runs made here. An answer that can change a schedule loads it whole into a
// RunSchedule, lets a Run function work on that copy and note the changes, and has applyChanges
// write them back. 'Setu' has to come first, since the store is read from the instance's data.
ClassData* gSkruClass = nullptr;

namespace {

ModuleData* storeOf(ModuleData* self) { return DbDataOf(self)->store; }
int32_t moduleOf(ModuleData* self) { return DbDataOf(self)->rootRef; }

// Reads run r: 0, the store's error, or the persist-header error.
int loadRun(ModuleData* self, int32_t r, RunInfo* info) {
  ModuleData* st = storeOf(self);
  uint8_t b[kRunDataSize];
  if (int e = SchedReadData(st, r, b, kRunDataSize)) return e;
  if (int e = info->Import(b)) return e;
  // A run without a date or thread still loads, with the date reset and the thread 0. What fails
  // the load is a store error, data of another size or a failed Import.
  SchedGetDate(st, r, kRunDate, &info->date);
  int thread = 0;
  info->thread = st->send("TSHG"_fc, r, kRunThread, &thread) == 0 ? thread : 0;
  return 0;
}

// Writes data, date and thread in that order and stops at the first error, so parts already
// written stay. Thread 0 is stored by removing the key, which loadRun reads back as 0.
intptr_t storeRun(ModuleData* self, int32_t r, const RunInfo* info) {
  ModuleData* st = storeOf(self);
  uint8_t b[kRunDataSize];
  info->Export(b);
  if (int e = SchedWriteData(st, r, b, kRunDataSize)) return e;
  if (intptr_t e = SchedSetDate(st, r, kRunDate, &info->date)) return e;
  if (info->thread) return st->send("TSHS"_fc, r, kRunThread, info->thread);
  st->send("TSUk"_fc, r, kRunThread);
  return 0;
}

std::vector<int32_t> runList(ModuleData* self, int32_t s) {
  RNList list;
  std::vector<int32_t> out;
  if (storeOf(self)->send("TSLt"_fc, s, kSkruRuns, &list) != 0) return out;
  for (int32_t i = 0; i < list.Count(); ++i) out.push_back(list.Enum(i));
  return out;
}

// The schedule's runs that load, in order (one that does not is reported), and its threshold.
RunSchedule loadSchedule(ModuleData* self, int32_t s) {
  RunSchedule out;
  for (int32_t r : runList(self, s)) {
    ScheduledRun run{r, RunInfo{}};
    if (loadRun(self, r, &run.info) == 0)
      out.runs.push_back(run);
    else
      DEBUG_FAIL();  // a damaged run takes no part in the answers
  }
  SchedGetDate(storeOf(self), s, kSkruThreshold, &out.threshold);
  return out;
}

// Stores and deletes what an answer changed: 0, or the result of removing the threshold.
intptr_t applyChanges(ModuleData* self, int32_t s, const RunSchedule& sched, const RunChanges& changes) {
  // Changes go through the controller's own selectors, so 'SkXD' and 'SkXM' are sent as for a
  // direct edit.
  for (int32_t r : changes.removed) self->send("SkDR"_fc, s, r);
  for (const ScheduledRun& run : sched.runs) {
    for (int32_t r : changes.stored) {
      // changes.stored holds refnums alone; the new data is looked up in sched.runs, and a refnum
      // that is no longer there is skipped.
      if (r == run.run) self->send("SkSR"_fc, s, r, &run.info);
    }
  }
  return changes.thresholdRemoved ? self->send("SkST"_fc, s, nullptr) : 0;
}

TDate dateOr(const TDate* d) { return d ? *d : TDate(); }

intptr_t skruSetup(ModuleData* self, ModuleData* store) {
  const intptr_t r = gSkruClass->pass("Setu"_fc, store, kSkruSig, 0);
  CSpecDataOf(self)->textGroup = kRunTextGroup;
  return r;
}

intptr_t skruDone(ModuleData* self, ModuleData* store) {
  // Asked before the inherited 'XTSD' runs, because its result alone does not tell a fresh module
  // record from an old one. Only a fresh one is given the list that skruMakeRun adds to.
  const bool existed = self->send("SdRR"_fc) != 0;
  const intptr_t mod = gSkruClass->pass("XTSD"_fc, store);
  if (mod > 0 && !existed) store->send("TSLN"_fc, mod, kSkruAllRuns);
  return mod;
}

// The module record becomes the owner, which is how the store later finds this controller for the
// schedule.
intptr_t skruCreate(ModuleData* self, uint32_t type) {
  return storeOf(self)->send("TSDN"_fc, type, 0, moduleOf(self));
}

intptr_t skruGetSumText(ModuleData* self, int32_t s, intptr_t b, ModuleData* scripts, int32_t script, intptr_t,
                        TString* out) {
  if (!out) return -1;
  TDate now;
  now.SetToCurrent();
  return RunSummaryText(loadSchedule(self, s), scripts, script, b, now, out);
}

// The sort in progress: the caller's words and the runs' data by refnum.
struct SortContext {
  ModuleData* self;
  intptr_t data;
  intptr_t value;
  RunCompareFn compare;
};

int runSortProc(void* context, int32_t a, int32_t b) {
  const auto* c = static_cast<const SortContext*>(context);
  RunInfo ra, rb;
  loadRun(c->self, a, &ra);
  loadRun(c->self, b, &rb);
  // Runs with the same thread and action tie whatever their dates, and the caller's function is
  // not asked.
  if (ra.thread == rb.thread && ra.action == rb.action) return 0;
  return c->compare(c->data, c->value, &ra, &rb);
}

intptr_t skruSortRuns(ModuleData* self, int32_t s, intptr_t data, intptr_t value, RunCompareFn compare) {
  if (!compare) return kErrBadArgument;
  // The context lives on this stack frame, so it is valid only until the send returns.
  SortContext context{self, data, value, compare};
  return storeOf(self)->send("TSLS"_fc, s, kSkruRuns, &context, &runSortProc);
}

intptr_t skruGetThresh(ModuleData* self, int32_t s, TDate* out) {
  return SchedGetDate(storeOf(self), s, kSkruThreshold, out);
}

intptr_t skruSetThresh(ModuleData* self, int32_t s, const TDate* d) {
  return SchedSetDate(storeOf(self), s, kSkruThreshold, d);
}

intptr_t skruEnumRun(ModuleData* self, int32_t s, int32_t n) {
  return storeOf(self)->send("TSLE"_fc, s, kSkruRuns, n);
}

// A null thread list counts as an empty one: the schedule is still loaded, qualified against no
// threads and written back.
void skruThreadQualify(ModuleData* self, int32_t s, const RNList* threads) {
  std::vector<int32_t> list;
  for (int32_t i = 0; threads && i < threads->Count(); ++i) list.push_back(threads->Enum(i));
  RunSchedule sched = loadSchedule(self, s);
  RunChanges changes;
  RunQualifyThreads(&sched, list, &changes);
  applyChanges(self, s, sched, changes);
}

intptr_t skruUpdate(ModuleData* self, int32_t s, const TDate* until) {
  RunSchedule sched = loadSchedule(self, s);
  RunChanges changes;
  RunUpdate(&sched, dateOr(until), &changes);
  applyChanges(self, s, sched, changes);
  return 0;
}

intptr_t skruTrimMagic(ModuleData* self, int32_t s, int32_t thread, int32_t keep) {
  RunSchedule sched = loadSchedule(self, s);
  RunChanges changes;
  RunTrim(&sched, thread, keep, &changes);
  applyChanges(self, s, sched, changes);
  return 0;
}

// The new run is on the module's list but in no schedule until 'SkAR' adds it. It is given the
// exported form of a default RunInfo at once, because loadRun has to import its data.
intptr_t skruMakeRun(ModuleData* self) {
  ModuleData* st = storeOf(self);
  const int32_t r = int32_t(st->send("TSDN"_fc, kRunType, kRunDataSize, moduleOf(self)));
  if (r <= 0) return r;
  uint8_t b[kRunDataSize];
  RunInfo().Export(b);
  SchedWriteData(st, r, b, kRunDataSize);
  st->send("TSLA"_fc, moduleOf(self), kSkruAllRuns, r);
  return r;
}

intptr_t skruAddRun(ModuleData* self, int32_t s, int32_t r) {
  storeOf(self)->send("TSLA"_fc, s, kSkruRuns, r);
  // Sent after the list has changed, so a listener already finds the run in the schedule.
  TransBlock(ToWord(self), "SkXA"_fc, r, self, s);
  return 0;
}

intptr_t skruDelRun(ModuleData* self, int32_t s, int32_t r) {
  ModuleData* st = storeOf(self);
  st->send("TSLD"_fc, s, kSkruRuns, r);
  // Sent between the two removals: a listener finds the run gone from the schedule but still on
  // the module's list.
  TransBlock(ToWord(self), "SkXD"_fc, r, self, s);
  st->send("TSLD"_fc, moduleOf(self), kSkruAllRuns, r);
  return 0;
}

intptr_t skruNextRun(ModuleData* self, int32_t s, const TDate* from, intptr_t which, const TDate* limit,
                     TDate* out) {
  const RunSchedule sched = loadSchedule(self, s);
  return RunNext(sched.runs, dateOr(from), int(which), dateOr(limit), out);
}

intptr_t skruRunSatisfy(ModuleData* self, int32_t s, int32_t thread, const TDate* done, intptr_t deleteOnce) {
  RunSchedule sched = loadSchedule(self, s);
  RunChanges changes;
  RunSatisfy(&sched, thread, dateOr(done), deleteOnce != 0, &changes);
  // Hands back the result of removing the threshold, where skruUpdate and skruTrimMagic answer 0
  // regardless.
  return applyChanges(self, s, sched, changes);
}

intptr_t skruRunWhen(ModuleData* self, int32_t, int32_t r, const TDate* from, TDate* out) {
  // Reset before the load, so a run that cannot be read gives -1 and a reset date.
  out->Reset();
  RunInfo info;
  if (loadRun(self, r, &info)) return -1;
  return RunWhen(info, dateOr(from), out);
}

void skruGetRun(ModuleData* self, int32_t, int32_t r, RunInfo* out) {
  if (!out) {
    DEBUG_FAIL();
    return;
  }
  *out = RunInfo{};
  loadRun(self, r, out);
}

void skruSetRun(ModuleData* self, int32_t s, int32_t r, const RunInfo* info) {
  if (!info) {
    DEBUG_FAIL();
    return;
  }
  storeRun(self, r, info);
  // Only a run on this schedule's list is announced; one made by 'SkMR' and not yet added changes
  // silently.
  if (storeOf(self)->send("TSLF"_fc, s, kSkruRuns, r) >= 0) TransBlock(ToWord(self), "SkXM"_fc, r, self, s);
}

void skruTimeText(ModuleData* self, int32_t, int32_t r, TString* out) {
  RunInfo info;
  out->Clear();
  if (loadRun(self, r, &info)) return;
  RunTimeText(info, out);
}

void skruNextText(ModuleData*, const TDate* when, const TDate* now, TString* day, TString* time) {
  RunNextText(dateOr(when), dateOr(now), day, time);
}

// 'Setu' and 'XTSD' take the place of inherited handlers, which skruSetup and skruDone still call
// through pass.
void SkruClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<skruSetup>);
  ModDefine(cls, "XTSD"_fc, Hnd<skruDone>);
  ModDefine(cls, "CSCr"_fc, Hnd<skruCreate>);
  ModDefine(cls, "CSST"_fc, Hnd<skruGetSumText>);
  ModDefine(cls, "SkSo"_fc, Hnd<skruSortRuns>);
  ModDefine(cls, "SkGT"_fc, Hnd<skruGetThresh>);
  ModDefine(cls, "SkST"_fc, Hnd<skruSetThresh>);
  ModDefine(cls, "SkER"_fc, Hnd<skruEnumRun>);
  ModDefine(cls, "SkTQ"_fc, Hnd<skruThreadQualify>);
  ModDefine(cls, "SkUp"_fc, Hnd<skruUpdate>);
  ModDefine(cls, "SkTM"_fc, Hnd<skruTrimMagic>);
  ModDefine(cls, "SkMR"_fc, Hnd<skruMakeRun>);
  ModDefine(cls, "SkAR"_fc, Hnd<skruAddRun>);
  ModDefine(cls, "SkDR"_fc, Hnd<skruDelRun>);
  ModDefine(cls, "SkNR"_fc, Hnd<skruNextRun>);
  ModDefine(cls, "SkRS"_fc, Hnd<skruRunSatisfy>);
  ModDefine(cls, "SkRW"_fc, Hnd<skruRunWhen>);
  ModDefine(cls, "SkGR"_fc, Hnd<skruGetRun>);
  ModDefine(cls, "SkSR"_fc, Hnd<skruSetRun>);
  ModDefine(cls, "SkTT"_fc, Hnd<skruTimeText>);
  ModDefine(cls, "SkNT"_fc, Hnd<skruNextText>);
  cls->send("poAd"_fc, "@ALM"_fc);
}

void SkruBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@Skr"_fc, 0, 0, SkruClassBuild, &gSkruClass);
}

ModuleData* gSkruBoot = MakeBoot("@Csp"_fc, SkruBootProc);

}  // namespace
