// Scheduled runs as values: a run's rule (once, every n days, weekdays every n
// weeks, every n weeks, monthly by day or by weekday) with its base date, the
// occurrences it gives, and the answers over a schedule's list of runs: the next
// run, the due runs, moving runs on after they ran, and their texts. The stored form
// of a run is in SCHEDFORMAT.md. Rules work on local dates (footing's TCalendar):
// an occurrence whose local time a spring clock change skips happens once, at the
// first moment after the gap; one in an hour an autumn change repeats happens once,
// at its first occurrence.
#pragma once

#include <cstdint>
#include <vector>

#include "footing/footing.h"
#include "spine/fourchar.h"
#include "spine/objects.h"

// Kinds of a run.
constexpr uint8_t kRunWeekdays = 1;    // the weekdays of the set, every (day + 1) weeks
constexpr uint8_t kRunOnce = 2;
constexpr uint8_t kRunDays = 3;        // every count days
constexpr uint8_t kRunWeeks = 4;       // every count weeks
constexpr uint8_t kRunMonthDay = 5;    // every count months on day (0: the base date's day)
constexpr uint8_t kRunMonthWeek = 6;   // every count months on the base date's n-th weekday
constexpr uint8_t kRunMonthLast = 7;   // every count months on the last such weekday

// Flags of a run.
constexpr uint8_t kRunOff = 0x1;          // the run will not happen
constexpr uint8_t kRunNeedsThread = 0x2;  // it happens only when bound to a thread

constexpr uint32_t kRunTag = "RUN."_fc;
constexpr int kRunDataSize = 28;
constexpr int kRunTextGroup = 18130;
constexpr int32_t kRunYearLimit = 4000;  // rules that pass this year never occur
constexpr int kRunSummaryMax = 6;        // due runs a summary lists at most

// Special dates: "now" (shown as '@Now'), the one shown as '@Doc', and the cut-off:
// a run dated before it never happens. The two markers stand for 09:00:00.000 and
// .001 on 1 January of year 1, the earliest local time; as moments they are those
// times on footing's first day (1 January 1601), kept as they are, never converted.
TDate RunNowMarker();
TDate RunDocMarker();
// True for the default date, the markers and every date before 1 April 1990, 19:59
// local time.
bool RunBeforeCutoff(const TDate& d);
// The moment of the cut-off, 1 April 1990 19:59 local time.
TDate RunCutoff();

// A run as callers see it.
struct RunInfo {
  TDate date;           // base date and time
  uint32_t action = 0;  // four bytes the script interprets
  int32_t thread = 0;   // the DL it is bound to, 0 none
  uint16_t count = 0;   // the step; for kRunWeekdays its low 7 bits are the weekday set
  uint8_t kind = 0;
  uint8_t flags = 0;
  uint8_t day = 0;      // kRunWeekdays: weeks - 1; kRunMonthDay: day of the month
  // The rule's local time of day (minute + 1) when the base date lies where a spring
  // clock change moved an occurrence, since no moment has that local time; 0 none.
  uint16_t skipped = 0;

  // The 28 stored data bytes (persist header 'RUN.' 256 256, action, count, skipped,
  // kind, flags, day; reserved bytes 0). The date and thread are kept as keys.
  void Export(uint8_t out[kRunDataSize]) const;
  // Reads action, count, skipped, kind, flags and day: 0, or a persist-header error (then unchanged).
  int Import(const uint8_t in[kRunDataSize]);
  // Default date, every other field 0.
  void Reset() { *this = RunInfo(); }
};

// A run in a schedule: its refnum and its data.
struct ScheduledRun {
  int32_t run = 0;
  RunInfo info;
};

// One occurrence of a run.
struct RunEvent {
  int32_t zero = 0;
  int32_t run = 0;
  TDate date;
};

// A run schedule's data as the answers need it: the runs in order and the threshold
// (default date: none) before which no run happens.
struct RunSchedule {
  std::vector<ScheduledRun> runs;
  TDate threshold;
};

// The first occurrence of the run at or after from (default date: from its base date):
// 0 and *out, or -1 (off, needs a missing thread, dated before the cut-off, a
// once-run in the past, a step of 0, or past the year limit) with *out reset.
int RunWhen(const RunInfo& info, const TDate& from, TDate* out);

// The next run from from: its refnum (0 none) with *out, or -1 when tied runs do not
// fit which. With limit set, each run counts with its latest occurrence before limit,
// and a thread's runs due by limit count as its first one, dated at the latest of them. which 0 asks for the
// one earliest run (ties of different threads fail), 1 the first of tied runs, n > 1
// the n-th of n or more.
int32_t RunNext(const std::vector<ScheduledRun>& runs, const TDate& from, int which, const TDate& limit,
                TDate* out);

// Up to max occurrences from the base dates on, in time order, each run's past ones
// before limit folded into its latest; none before the threshold. Answers the number.
int RunDue(const RunSchedule& s, const TDate& limit, RunEvent* events, int max);

// What the answers that move runs change: the runs to delete, and those whose data
// (in the schedule, already changed) to store.
struct RunChanges {
  std::vector<int32_t> removed;
  std::vector<int32_t> stored;
  bool thresholdRemoved = false;
};

// After the runs of thread (0: all) ran at done: each moves on to its next occurrence,
// or is switched off without one; once-runs are deleted instead when deleteOnce is set
// and they are past. A threshold at or before done goes.
void RunSatisfy(RunSchedule* s, int32_t thread, const TDate& done, bool deleteOnce, RunChanges* changes);
// Deletes the runs other than keep dated before the cut-off, of thread (-1: any).
void RunTrim(RunSchedule* s, int32_t thread, int32_t keep, RunChanges* changes);
// Trims every thread's past runs, then moves each run's base date to its latest
// occurrence before until.
void RunUpdate(RunSchedule* s, const TDate& until, RunChanges* changes);
// Binds the runs to the threads of the list: a run of one lost thread passes to the
// one listed thread no run uses, other unlisted threads are dropped, and runs that
// need a thread and have none take the first of the list.
void RunQualifyThreads(RunSchedule* s, const std::vector<int32_t>& threads, RunChanges* changes);

// The run's rule as text (texts of kRunTextGroup).
void RunTimeText(const RunInfo& info, TString* out);
// The day and time texts of a next run at when, seen at now.
void RunNextText(const TDate& when, const TDate& now, TString* dayText, TString* timeText);
// The summary of a schedule for a script (the script controller's 'CSTV' and 'SkOT'
// answers are asked): 0, or -1 without a script controller or script DL.
int RunSummaryText(const RunSchedule& s, ModuleData* scripts, int32_t script, intptr_t b, const TDate& now,
                   TString* out);
