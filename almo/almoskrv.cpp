// Scheduled runs as values: occurrences of a rule, the next and due runs, moving runs on, texts.
#include "almo/almoskrv.h"

#include <algorithm>

namespace {

// Answers questions about run schedules on plain values. Rule turns a RunInfo into occurrences on
// the local calendar, occurrence maps them to moments, and RunWhen, RunNext and RunDue build on
// these two. RunSatisfy, RunTrim, RunUpdate and RunQualifyThreads change the schedule they are
// given and note in RunChanges which refnums the caller has to delete or store. The text functions
// at the end describe a rule, a next run or a whole schedule, asking the script controller for its
// words in the summary.
constexpr int64_t kDayMs = 86400000;
constexpr int64_t kTicksPerMs = 10000;
constexpr uint64_t kMarkerTicks = uint64_t(9) * 3600 * 1000 * kTicksPerMs;  // 09:00 on footing's first day

// These sort as kNoneLocal, kNowLocal, kDocLocal, all below kCutoffLocal, so a plain comparison
// puts undated and marker runs before the cut-off. One millisecond keeps the two markers apart.
const TCalendar kNowLocal(1, 1, 1, 9, 0, 0, 0);
const TCalendar kDocLocal(1, 1, 1, 9, 0, 0, 1);
const TCalendar kNoneLocal(1, 1, 1);
const TCalendar kCutoffLocal(1990, 4, 1, 19, 59, 0, 0);

// The sum is signed, so a negative ms steps back, as localFrom needs.
TDate plusMs(const TDate& d, int64_t ms) { return TDate::FromFileTime(uint64_t(int64_t(d.ToFileTime()) + ms * kTicksPerMs)); }

// The local time of a run's date: the markers and the default date are the
// earliest local times, kept apart from any time zone.
TCalendar runLocal(const TDate& d) {
  if (d == RunNowMarker()) return kNowLocal;
  if (d == RunDocMarker()) return kDocLocal;
  if (d.IsDefault()) return kNoneLocal;
  return TCalendar::FromDate(d);
}

// Undoes runLocal for the two markers, which have to match to the millisecond and must not pass
// through the time zone conversion of ToDate.
TDate runMoment(const TCalendar& c) {
  if (c == kNowLocal) return RunNowMarker();
  if (c == kDocLocal) return RunDocMarker();
  return c.ToDate();
}

// The earliest local time whose moment can be at or after from.
TCalendar localFrom(const TDate& from) {
  if (from.IsDefault() || RunBeforeCutoff(from)) return runLocal(from);
  // Stepping back 1 ms and adding it again on the local calendar lands at the start of a spring
  // gap instead of its end. With a gap from 02:00 to 03:00 and from at 03:00, c becomes 02:00, so
  // a 02:30 rule, which happens at 03:00 that day, is still found.
  TCalendar c = TCalendar::FromDate(plusMs(from, -1));
  c.AddMilliseconds(1);
  return c;
}

// The base date of a run on the local calendar, seconds dropped, with the time of
// day a spring clock change moved.
TCalendar baseLocal(const RunInfo& info) {
  TCalendar base = runLocal(info.date);
  if (info.date == RunNowMarker()) return base;
  const TCalendar moved = base;
  base.SetTime(base.Hour(), base.Minute(), 0, 0);
  // skipped holds the minute plus 1, so 151 restores 02:30 (150 / 60 and 150 % 60).
  if (info.skipped && !(base < kCutoffLocal)) {
    base.SetTime((info.skipped - 1) / 60, (info.skipped - 1) % 60, 0, 0);
    // A gap only moves a time later, so a restored time after the moved one belongs to the day
    // before: a 23:30 rule moved to 00:30 would otherwise land almost a day late.
    if (moved < base) base.AddDays(-1);  // a gap across midnight
  }
  return base;
}

// Rounds up, and gives 0 for a at or below 0 so that no step goes before the base date. b must be
// above 0.
int64_t ceilDiv(int64_t a, int64_t b) { return a <= 0 ? 0 : (a + b - 1) / b; }
int64_t monthIndex(const TCalendar& c) { return int64_t(c.Year()) * 12 + c.Month() - 1; }

// A run's rule on the local calendar.
class Rule {
 public:
  // False when the run never occurs whatever the date asked from.
  bool load(const RunInfo& info) {
    info_ = info;
    if ((info.flags & kRunOff) || ((info.flags & kRunNeedsThread) && info.thread == 0)) return false;
    base_ = baseLocal(info);
    // The "now" marker is the one date before the cut-off that still gives an occurrence.
    return info.date == RunNowMarker() || !(base_ < kCutoffLocal);
  }

  // The first occurrence at or after c, on the local calendar: true and *out.
  bool next(TCalendar c, TCalendar* out) const {
    const int64_t t = base_.TimeOfDay();
    if (c < base_) c = base_;
    // Occurrences share the rule's time of day, so a later c can only be met from the next day on:
    // with a 09:00 rule, 5 May 10:15 becomes 6 May 09:00.
    if (c.TimeOfDay() > t) c.AddDays(1);
    c = at(c.DayNumber());
    if (info_.kind == kRunOnce) {
      if (base_ < c) return false;
      *out = base_;
      return true;
    }
    // A step of 0 would divide by zero in ceilDiv and keep the monthly loop on one month.
    if (info_.count == 0) return false;
    switch (info_.kind) {
      case kRunDays:
      case kRunWeeks: {
        const int64_t step = info_.kind == kRunDays ? info_.count : int64_t(info_.count) * 7;
        // Every 3 days from day 100, asked from day 104: ceilDiv(4, 3) is 2, which gives day 106.
        return within(at(base_.DayNumber() + ceilDiv(c.DayNumber() - base_.DayNumber(), step) * step), out);
      }
      case kRunWeekdays: return weekdays(c, out);
      // Kinds without a case of their own also land here and repeat on the base date's day.
      default: return monthly(c, out);
    }
  }

 private:
  TCalendar at(int64_t dayNumber) const {
    return TCalendar::FromMilliseconds(dayNumber * kDayMs + base_.TimeOfDay());
  }

  static bool within(const TCalendar& r, TCalendar* out) {
    if (r.Year() > kRunYearLimit) return false;
    *out = r;
    return true;
  }

  // Weeks counted from the base date's week (weeks begin on weekday 0).
  bool weekdays(const TCalendar& c, TCalendar* out) const {
    const uint16_t set = info_.count & 0x7F;
    if (!set) return false;
    const int64_t period = (int64_t(info_.day) + 1) * 7;
    const int64_t baseWeek = base_.DayNumber() - base_.DayOfWeek();
    const int64_t week = c.DayNumber() - c.DayOfWeek();
    // With a base week starting on day 700, a period of 14 and c's week starting on day 707,
    // ceilDiv(7, 14) is 1 and the search starts at day 714. When every set day of the first week
    // tried is past, the next active week gives the answer.
    for (int64_t start = baseWeek + ceilDiv(week - baseWeek, period) * period;; start += period) {
      if (at(start).Year() > kRunYearLimit) return false;
      for (int i = 0; i < 7; ++i) {
        if ((set & (1 << i)) && start + i >= c.DayNumber()) return within(at(start + i), out);
      }
    }
  }

  // The occurrence in month index m (year * 12 + month - 1).
  TCalendar inMonth(int64_t m) const {
    // Each month is worked out from the base date and not from the occurrence before, so a run on
    // the 31st falls on 28 February and returns to 31 March.
    TCalendar r = base_;
    const int64_t y = m / 12;
    r.SetDate(int32_t(y), int32_t(m - y * 12 + 1), base_.Day());
    switch (info_.kind) {
      case kRunMonthWeek:
      case kRunMonthLast: {
        // Week 5 asks MonthWeekDay for the last such weekday of the month.
        const int32_t n = info_.kind == kRunMonthLast ? 5 : base_.MonthWeek();
        r.SetDate(r.Year(), r.Month(), r.MonthWeekDay(base_.DayOfWeek(), n));
        break;
      }
      case kRunMonthDay:
        if (info_.day) r.SetDate(r.Year(), r.Month(), info_.day);
        break;
      default: break;  // the base date's day, clipped to the month
    }
    return r;
  }

  bool monthly(const TCalendar& c, TCalendar* out) const {
    const int64_t step = info_.count;
    const int64_t first = monthIndex(base_);
    // The first month tried may hold an occurrence already past: for a base date of 5 May and c on
    // 20 May the index difference is 0, 5 May is rejected, and the loop goes on by one step.
    for (int64_t m = first + ceilDiv(monthIndex(c) - first, step) * step;; m += step) {
      if (m / 12 > kRunYearLimit) return false;
      const TCalendar r = inMonth(m);
      if (!(r < c)) return within(r, out);
    }
  }

  RunInfo info_;
  TCalendar base_;
};

// The run's first occurrence whose moment is at or after from: true and *out.
bool occurrence(const Rule& rule, const TDate& from, TDate* out) {
  TCalendar c = localFrom(from), r;
  // A local time an autumn change repeats happens at its first moment; when that
  // lies before from, the occurrence after it is the one.
  for (int tries = 0; tries < 4; ++tries) {
    if (!rule.next(c, &r)) return false;
    *out = runMoment(r);
    // A default from sets no lower bound, so the "now" marker is accepted too.
    if (from.IsDefault() || *out >= from) return true;
    c = r;
    // Occurrences lie on whole minutes, so one second is enough to leave this one and too little
    // to miss another.
    c.AddMilliseconds(1000);
  }
  return false;
}

// The latest occurrence before limit, from occurrence d on. Up to two days before the
// limit's local date it steps on the local calendar alone (no clock change moves a
// time that far); the rest goes through moments.
TDate latestBefore(const Rule& rule, TDate d, const TDate& limit) {
  TCalendar far = TCalendar::FromDate(limit), cur = TCalendar::FromDate(d), next;
  far.AddDays(-2);
  bool stepped = false;
  for (;;) {
    TCalendar c = cur;
    c.AddMilliseconds(1000);
    if (!rule.next(c, &next) || !(next < far)) break;
    cur = next;
    stepped = true;
  }
  // Without a step, d keeps the moment it came with and is not converted from local time again.
  if (stepped) d = runMoment(cur);
  TDate n;
  while (occurrence(rule, plusMs(d, 1000), &n) && !RunBeforeCutoff(n) && n < limit) d = n;
  // A d that is already at or after limit comes back unchanged, which lets RunNext pass future
  // runs through here as well.
  return d;
}

int findRun(const RunSchedule& s, int32_t run) {
  for (size_t i = 0; i < s.runs.size(); ++i)
    if (s.runs[i].run == run) return int(i);
  return -1;
}

// Keeps each refnum once, so a run changed twice is stored once.
void noteStored(RunChanges* c, int32_t run) {
  if (std::find(c->stored.begin(), c->stored.end(), run) == c->stored.end()) c->stored.push_back(run);
}

void removeAt(RunSchedule* s, size_t i, RunChanges* c) {
  const int32_t run = s->runs[i].run;
  c->removed.push_back(run);
  // A deleted run must not stay on the list of runs to store.
  c->stored.erase(std::remove(c->stored.begin(), c->stored.end(), run), c->stored.end());
  s->runs.erase(s->runs.begin() + long(i));
}

// Moves the run's base date to its occurrence next, keeping the rule: a monthly run
// on the base date's day keeps that day, and one on a fifth weekday keeps to the
// month's last, when the occurrence lies on an earlier day. An occurrence a spring
// clock change moved keeps the rule's time of day in skipped.
void moveBase(RunInfo* info, const TDate& next) {
  if (!RunBeforeCutoff(info->date)) {
    // Has to be read before info->date changes, since baseLocal works from the old date and the
    // old skipped value.
    const TCalendar base = baseLocal(*info), to = TCalendar::FromDate(next);
    // Moving a run of 31 January to 28 February without noting day 31 would make 28 March the next
    // occurrence.
    if (info->kind == kRunMonthDay && info->day == 0) info->day = uint8_t(base.Day());
    if (info->kind == kRunMonthWeek && base.MonthWeek() == 5) info->kind = kRunMonthLast;
    const int32_t minute = base.Hour() * 60 + base.Minute();
    // A 02:30 rule that happened at 03:00 stores 151; once an occurrence is at 02:30 again, this
    // goes back to 0.
    info->skipped = to.Hour() * 60 + to.Minute() == minute ? 0 : uint16_t(minute + 1);
  }
  info->date = next;
}

bool listed(const std::vector<int32_t>& list, int32_t x) { return std::find(list.begin(), list.end(), x) != list.end(); }

TString text(uint32_t key) { return LoadKString(kRunTextGroup, key); }

void appendFormatted(TString* out, uint32_t key, const intptr_t* words) {
  TString t;
  t.SPrintf(text(key), words);
  out->Append(t);
}

void appendTemplate(TString* out, uint32_t key, const intptr_t* words) {
  TString t;
  t.ParseTemplate(text(key), words);
  out->Append(t);
}

intptr_t dateWord(const TDate& d) { return intptr_t(d.ToFileTime()); }
// Passes only the address, so the text must stay alive until the formatting call is done; callers
// hold it in a named local.
intptr_t textWord(const TString& t) { return reinterpret_cast<intptr_t>(&t); }

TString weekdaysText(const RunInfo& info) {
  const int set = info.count & 0x7F;
  int n = 0;
  for (int i = 0; i < 7; ++i) n += (set >> i) & 1;
  TString prefix = text("DowP"_fc), sep = text("DowS"_fc), suffix = text("DowT"_fc), filler;
  size_t abbreviation = 0;
  // Five or more days switch to the second set of texts, where each day missing from the set
  // leaves a filler and names may be cut short.
  if (n > 4) {
    filler = text("DowN"_fc);
    prefix = text("Dowp"_fc), sep = text("Dows"_fc), suffix = text("Dowt"_fc);
    const TString c = text("DowC"_fc);
    // The text's first character is read as a digit giving the name length; an empty text or a
    // value not above 0 leaves names whole.
    const int a = c.Length() ? c.Str()[0] - u'0' : 0;
    abbreviation = a > 0 ? size_t(a) : 0;
  }
  TString out;
  bool first = true;
  for (int i = 0; i < 7; ++i) {
    if (!(set & (1 << i))) {
      out.Append(filler);
      continue;
    }
    out.Append(first ? prefix : sep);
    first = false;
    std::u16string name = TokenToString(n >= 2 ? 29 + i : 8 + i, 0).Str();
    if (abbreviation && name.size() > abbreviation) name.resize(abbreviation);
    out.Append(TString(name));
  }
  out.Append(suffix);
  return out;
}

}  // namespace

TDate RunNowMarker() { return TDate::FromFileTime(kMarkerTicks); }
TDate RunDocMarker() { return TDate::FromFileTime(kMarkerTicks + kTicksPerMs); }
// Compares local times because the cut-off is a local time, the same in every zone.
bool RunBeforeCutoff(const TDate& d) { return runLocal(d) < kCutoffLocal; }
TDate RunCutoff() { return kCutoffLocal.ToDate(); }

void RunInfo::Export(uint8_t out[kRunDataSize]) const {
  // Clears the reserved bytes from 19 on, which nothing below writes.
  for (int i = 0; i < kRunDataSize; ++i) out[i] = 0;
  _initpersist(out, kRunTag, 256, 256);
  PutLE32(out + 8, action);
  PutLE16(out + 12, count);
  PutLE16(out + 14, skipped);
  out[16] = kind;
  out[17] = flags;
  out[18] = day;
}

// Leaves date and thread as they were; the caller sets them separately.
int RunInfo::Import(const uint8_t in[kRunDataSize]) {
  if (int e = _checkpersist(in, kRunTag, 256, 256)) return e;
  action = GetLE32(in + 8);
  count = GetLE16(in + 12);
  skipped = GetLE16(in + 14);
  kind = in[16];
  flags = in[17];
  day = in[18];
  return 0;
}

int RunWhen(const RunInfo& info, const TDate& from, TDate* out) {
  out->Reset();
  Rule rule;
  if (rule.load(info) && occurrence(rule, from, out)) return 0;
  // occurrence may have written a moment that was too early before it gave up.
  out->Reset();
  return -1;
}

int32_t RunNext(const std::vector<ScheduledRun>& runs, const TDate& from, int which, const TDate& limit,
                TDate* out) {
  TDate best;
  bool haveBest = false;
  int32_t result = 0, lastThread = 0;
  int counter = which;
  const bool haveLimit = !limit.IsDefault();
  for (const ScheduledRun& r : runs) {
    Rule rule;
    TDate d;
    if (!rule.load(r.info) || !occurrence(rule, from, &d)) continue;
    // The "now" marker skips both the cut-off test and the folding, as it lies before the cut-off
    // yet has to be answered.
    if (!(d == RunNowMarker())) {
      if (RunBeforeCutoff(d)) continue;
      if (haveLimit) d = latestBefore(rule, d, limit);
    }
    const int32_t thread = r.info.thread;
    auto due = [&](const TDate& x) { return !RunBeforeCutoff(x) && x <= limit; };
    // The thread's first run stays the result and only its date moves up, so several missed runs
    // of one thread count as one.
    if (haveBest && haveLimit && thread == lastThread && due(d) && due(best)) {
      if (best < d) best = d;
      continue;
    }
    if (!haveBest || d < best) {
      best = d;
      haveBest = true;
      counter = which;
      result = r.run;
      lastThread = thread;
    } else if (d == best && thread != lastThread) {
      // Counts down through ties of different threads. With which 2, the first tie leaves 1 and
      // takes that run, and a further tie leaves 0 and changes nothing. With which 0, a tie leaves
      // -1, which fails below.
      if (which == 0 || counter != 0) {
        --counter;
        if (which == 0 || counter != 0) {
          result = r.run;
          lastThread = thread;
        }
      }
    }
  }
  // A counter still above 1 means fewer tied runs than which asked for.
  if (counter < 0 || counter > 1) return -1;
  *out = best;
  return result;
}

int RunDue(const RunSchedule& s, const TDate& limit, RunEvent* events, int max) {
  TDate start, after = plusMs(TDate(), 1000), when;
  int which = 0, count = 0;
  while (count < max) {
    const int32_t r = RunNext(s.runs, start, which, limit, &when);
    if (r == 0) break;
    if (r < 0) {
      // For two threads tied at 09:00, which 0 fails, 1 and 2 give the two runs, and 3 fails
      // again, which moves start on to 09:00:01.
      if (which) {
        start = after;
        which = 0;
      } else {
        which = 1;
      }
      continue;
    }
    if (!RunBeforeCutoff(when) && !s.threshold.IsDefault() && when < s.threshold) {
      // Jumps straight to the threshold instead of walking through the occurrences before it.
      start = s.threshold;
      after = plusMs(s.threshold, 1000);
      which = 0;
      continue;
    }
    if (!when.IsDefault()) events[count++] = RunEvent{0, r, when};
    if (which) {
      after = plusMs(when, 1000);
      ++which;
    } else {
      start = plusMs(when, 1000);
    }
  }
  return count;
}

void RunSatisfy(RunSchedule* s, int32_t thread, const TDate& done, bool deleteOnce, RunChanges* changes) {
  // The index stays put after a removal, because the next run has moved into its place.
  for (size_t i = 0; i < s->runs.size();) {
    RunInfo& info = s->runs[i].info;
    if (thread && info.thread != thread) {
      ++i;
      continue;
    }
    TDate next;
    // Asks from one second after done, so a daily 09:00 run done at 09:00:00 moves to the next
    // day.
    const bool hasNext = RunWhen(info, plusMs(done, 1000), &next) == 0;
    if (deleteOnce && info.kind == kRunOnce && (RunBeforeCutoff(info.date) || !hasNext)) {
      removeAt(s, i, changes);
      continue;
    }
    if (hasNext)
      moveBase(&info, next);
    else
      info.flags |= kRunOff;
    noteStored(changes, s->runs[i].run);
    ++i;
  }
  if (s->threshold.IsDefault() || s->threshold <= done) {
    s->threshold.Reset();
    // Set even when there was no threshold to begin with.
    changes->thresholdRemoved = true;
  }
}

void RunTrim(RunSchedule* s, int32_t thread, int32_t keep, RunChanges* changes) {
  for (size_t i = 0; i < s->runs.size();) {
    const ScheduledRun& r = s->runs[i];
    if (r.run != keep && RunBeforeCutoff(r.info.date) && (thread == -1 || r.info.thread == thread))
      removeAt(s, i, changes);
    else
      ++i;
  }
}

void RunUpdate(RunSchedule* s, const TDate& until, RunChanges* changes) {
  // A keep of 0 spares no run, since 0 stands for no refnum.
  RunTrim(s, -1, 0, changes);
  const TDate cutoff = RunCutoff();
  for (ScheduledRun& r : s->runs) {
    Rule rule;
    TDate d;
    // Runs whose first occurrence is not before until keep their base date, so moving on never
    // pushes a run into the future.
    if (!rule.load(r.info) || !occurrence(rule, cutoff, &d) || RunBeforeCutoff(d) || !(d < until)) continue;
    moveBase(&r.info, latestBefore(rule, d, until));
    noteStored(changes, r.run);
  }
}

void RunQualifyThreads(RunSchedule* s, const std::vector<int32_t>& threads, RunChanges* changes) {
  std::vector<int32_t> spare = threads;
  int32_t lost = 0;
  for (const ScheduledRun& r : s->runs) {
    const int32_t t = r.info.thread;
    if (listed(threads, t))
      spare.erase(std::remove(spare.begin(), spare.end(), t), spare.end());
    else if (lost == 0)
      lost = t;
    else if (t != lost)
      lost = -1;
  }
  int32_t replacement = 0;
  // The lost thread is replaced only when the choice is clear: with threads 5 and 9 listed and
  // runs on 5 and 7, 9 is spare and 7 is lost, so the run on 7 passes to 9.
  if (spare.size() == 1 && lost > 0)
    replacement = spare[0];
  else
    lost = -1;
  for (ScheduledRun& r : s->runs) {
    int32_t t = r.info.thread;
    if (t == lost)
      t = replacement;
    else if (!listed(threads, t))
      t = 0;
    if (t == 0 && (r.info.flags & kRunNeedsThread) && !threads.empty()) t = threads[0];
    if (t != r.info.thread) {
      r.info.thread = t;
      noteStored(changes, r.run);
    }
  }
}

void RunTimeText(const RunInfo& info, TString* out) {
  out->Clear();
  if (info.flags & kRunOff) out->Append(text("DsPx"_fc));
  // Both markers lie before the cut-off, so they must be tested ahead of it.
  if (info.date == RunNowMarker()) return out->Append(text("@Now"_fc));
  if (info.date == RunDocMarker()) return out->Append(text("@Doc"_fc));
  if (RunBeforeCutoff(info.date)) return out->Append(text("Nevr"_fc));
  const intptr_t date = dateWord(info.date);
  if (info.kind == kRunOnce) {
    const intptr_t w[10] = {date};
    appendFormatted(out, "Once"_fc, w);
  } else if (info.kind == kRunWeekdays) {
    const TString days = weekdaysText(info);
    TDate d;
    // The base date need not fall on a weekday of the set, so the first real occurrence is shown;
    // a run that is off has none and shows its base date.
    if (RunWhen(info, info.date, &d) != 0) d = info.date;
    const intptr_t w[10] = {intptr_t(info.day) + 1, 0, textWord(days), 0, dateWord(d)};
    appendTemplate(out, "DwTp"_fc, w);
  } else {
    const TCalendar c = TCalendar::FromDate(info.date);
    TString ordinal = TString::FormatOrdinal(c.Day());
    // Not every month has days 29 to 31, so their ordinals get a wrapping text.
    if (c.Day() > 28) {
      const intptr_t w[10] = {textWord(ordinal)};
      TString wrapped;
      wrapped.SPrintf(text("MODL"_fc), w);
      ordinal = wrapped;
    }
    const TString week = TString::FormatOrdinal(c.MonthWeek());
    const TString name = TokenToString(8 + c.DayOfWeek(), 0);
    // Unknown kinds read as kRunMonthDay, so the key below stays within the texts for kinds 3 to
    // 7.
    const uint8_t kind = info.kind >= kRunDays && info.kind <= kRunMonthLast ? info.kind : kRunMonthDay;
    const intptr_t w[10] = {intptr_t(info.count), textWord(week), textWord(name), textWord(ordinal), date};
    appendTemplate(out, "Rei0"_fc + kind, w);
  }
  const intptr_t w[10] = {date};
  appendFormatted(out, "Runt"_fc, w);
}

void RunNextText(const TDate& when, const TDate& now, TString* dayText, TString* timeText) {
  dayText->Clear();
  timeText->Clear();
  const intptr_t w[10] = {dateWord(when)};
  if (when == RunNowMarker()) {
    *dayText = text("SmWg"_fc);
  } else if (RunBeforeCutoff(when)) {
    *dayText = text("Nevr"_fc);
  } else if (!(now < when)) {
    intptr_t answer = 0;
    TransBlock(intptr_t("PrHk"_fc), "PrDQ"_fc, 0, &answer);
    *dayText = text(answer ? "SmDQ"_fc : "SmWg"_fc);
  } else {
    const TCalendar a = TCalendar::FromDate(when), b = TCalendar::FromDate(now);
    // Local calendar days decide, not hours: seen at 23:50, a run at 00:10 gets the separate day
    // and time texts.
    if (a.DayNumber() == b.DayNumber()) {
      dayText->SPrintf(text("SmTd"_fc), w);
    } else {
      dayText->SPrintf(text("SmFD"_fc), w);
      timeText->SPrintf(text("SmFT"_fc), w);
    }
  }
}

int RunSummaryText(const RunSchedule& s, ModuleData* scripts, int32_t script, intptr_t b, const TDate& now,
                   TString* out) {
  if (!scripts || script <= 0) return -1;
  TString message;
  // A script that answers 'CSTV' supplies the whole summary and the runs are not looked at.
  if (scripts->send("CSTV"_fc, script, "SSCH"_fc, b, &message, 0)) {
    *out = message;
    return 0;
  }
  // An empty schedule counts as success and leaves *out as it was.
  if (s.runs.empty()) return 0;
  RunEvent due[kRunSummaryMax];
  const int n = RunDue(s, now, due, kRunSummaryMax);
  TString t;
  if (n > 0) {
    TString h;
    if (!s.threshold.IsDefault()) {
      const intptr_t w[10] = {dateWord(s.threshold)};
      h.SPrintf(text("SmDs"_fc), w);
    }
    const intptr_t w[10] = {textWord(h)};
    appendFormatted(&t, "SmPx"_fc, w);
    for (int i = 0; i < n; ++i) {
      const int at = findRun(s, due[i].run);
      if (at < 0) continue;
      TString action, day, time;
      // The script gets a copy, so whatever it does with the run leaves the schedule alone.
      RunInfo info = s.runs[size_t(at)].info;
      scripts->send("SkOT"_fc, script, &action, &info, 0);
      RunNextText(due[i].date, now, &day, &time);
      const intptr_t line[10] = {textWord(day), textWord(time), textWord(action)};
      appendFormatted(&t, "SmTI"_fc, line);
    }
  } else {
    const intptr_t w[10] = {intptr_t(s.runs.size())};
    appendFormatted(&t, "SmHN"_fc, w);
  }
  *out = t;
  return 0;
}
