// '@Skr': the controller of run schedules, container specs of the store module
// 'SCDS' that hold lists of scheduled runs (almoskrv.h, SCHEDFORMAT.md).
#pragma once

#include <cstdint>

#include "almo/almoskrv.h"
#include "spine/objects.h"

extern ClassData* gSkruClass;  // '@Skr', a subclass of '@Csp'

constexpr uint32_t kSkruSig = "SCDS"_fc;
constexpr uint32_t kRunType = "SRUN"_fc;
constexpr uint32_t kSkruAllRuns = "ALR#"_fc;   // module: key list of every run
constexpr uint32_t kSkruRuns = "Run#"_fc;      // schedule: key list of its runs in order
constexpr uint32_t kSkruThreshold = "Thsh"_fc; // schedule: no run before this date
constexpr uint32_t kRunDate = "Date"_fc;       // run: its base date
constexpr uint32_t kRunThread = "UThd"_fc;     // run: thread to the DL it is bound to

// A caller's order of runs for 'SkSo': below 0, 0 or above 0 as a sorts before b.
using RunCompareFn = int (*)(intptr_t data, intptr_t value, const RunInfo* a, const RunInfo* b);

// Selectors of '@Skr' (s a run schedule, r a run; results of the store passed on):
//  'Setu' (store): '@Csp''s set-up for 'SCDS', text group kRunTextGroup.
//  'XTSD' (store): the module record; a new module gets its empty 'ALR#'.
//  'CSCr' (type) a new schedule. 'CSST' (s, b, script controller, script DL, _,
//         TString*) the summary (RunSummaryText): 0 or -1.
//  'SkSo' (s, data, value, RunCompareFn) sorts 'Run#'; runs of the same thread and
//         action are equal.
//  'SkGT' / 'SkST' (s, TDate* or null) the threshold; null removes it.
//  'SkER' (s, n) the n-th run or 0. 'SkTQ' (s, RNList* threads) RunQualifyThreads.
//  'SkUp' (s, TDate* until) RunUpdate: 0. 'SkTM' (s, thread or -1, keep) RunTrim.
//  'SkMR' a new run, listed in 'ALR#'. 'SkAR' / 'SkDR' (s, r) adds / deletes a run,
//         broadcasting 'SkXA' / 'SkXD' (r, this, s) to the pool keyed by this object.
//  'SkNR' (s, TDate* from, which, TDate* limit, TDate* out) RunNext (null dates: none).
//  'SkRS' (s, thread or 0, TDate* done, delete once-runs) RunSatisfy: 0, or the
//         result of removing the threshold.
//  'SkRW' (s, r, TDate* from, TDate* out) RunWhen. 'SkGR' / 'SkSR' (s, r, RunInfo*)
//         load / store a run ('SkXM' (r, this, s) when s lists it).
//  'SkTT' (s, r, TString*) RunTimeText. 'SkNT' (TDate* when, TDate* now, TString* day,
//         TString* time) RunNextText.
