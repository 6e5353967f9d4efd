// Time-of-day schedules as values: day events, the kind in force, the next change, summaries.
#include "almo/almotodv.h"

#include <cstring>

namespace {

// Turns a weekday table of windows into answers: the kind in force at a moment, the next change,
// and a text describing the week. TodDayEvents lays out one day as events in minutes, and TodWeek
// dates and merges eight such days. TodNextChange searches that list after dealing with the
// threshold and the flags, and the summary walks from window to window with it. TodKindAt reads a
// single day's events backwards instead. No state is kept between calls.
constexpr int kWeekDays = 8;     // days a week of events covers
constexpr int kWeekEvents = 32;

TCalendar local(const TDate& d) { return TCalendar::FromDate(d); }

// The local date of c at minute m of its day (1440: 00:00 of the next day).
TDate atMinute(TCalendar c, int32_t m) {
  c.SetTime(0, 0, 0, 0);
  c.AddMilliseconds(int64_t(m) * 60000);
  return c.ToDate();
}


TString text(uint32_t key) { return LoadKString(kTodTextGroup, key); }

void appendFormatted(TString* out, uint32_t key, const intptr_t* words) {
  TString t;
  t.SPrintf(text(key), words);
  out->Append(t);
}

bool alwaysDay(const TodInfo& info, int d) {
  return info.grace[d] == 0 &&
         (info.start[d] == info.stop[d] || (info.start[d] == 0 && info.stop[d] == kTodDayMinutes));
}
bool neverDay(const TodInfo& info, int d) { return info.start[d] == kTodDayMinutes && info.stop[d] == 0; }

// The weekday a moment is shown under: local 00:00 belongs to the day before.
int shownDay(const TDate& d, bool* midnight) {
  TCalendar c = local(d);
  *midnight = c.TimeOfDay() == 0;
  if (*midnight) c.AddDays(-1);
  return c.DayOfWeek();
}

TString timeText(const TDate& d, bool midnight) {
  const TCalendar c = local(d);
  // The first word picks the wording: 0 for midnight, 1 for exactly noon (720 minutes in
  // milliseconds), 2 for other times. The second carries the moment itself.
  const intptr_t choice = midnight ? 0 : (c.TimeOfDay() == 720 * 60000 ? 1 : 2);
  const intptr_t words[10] = {choice, intptr_t(d.ToFileTime())};
  TString t;
  t.ParseTemplate(text("SumM"_fc), words);
  return t;
}

// True when both ends show the same weekday yet lie more than a day apart: Monday 22:00 to the
// next Monday 06:00 qualifies, Monday 09:00 to 17:00 does not.
bool sameDayOver(const TDate& start, const TDate& stop) {
  bool m1 = false, m2 = false;
  TCalendar later = local(start);
  later.AddDays(1);
  return shownDay(start, &m1) == shownDay(stop, &m2) && later.ToDate() < stop;
}

}  // namespace

int32_t TodDate::TotalMinutes() const {
  const TCalendar c = local(date_);
  const int32_t m = c.Hour() * 60 + c.Minute();
  return m == 0 && c.Day() != 1 ? kTodDayMinutes : m;
}

void TodDate::SetFromMinutes(int32_t m) {
  if (m == kTodDayMinutes) return SetToMidnight();
  TCalendar c = local(date_);
  c.SetTime(m / 60, m % 60, 0, 0);
  date_ = c.ToDate();
}

void TodDate::SetToMidnight() {
  TCalendar c = local(date_);
  c.AddDays(1);
  c.SetTime(0, 0, 0, 0);
  date_ = c.ToDate();
}

bool TodDate::IsMidnight() const { return local(date_).TimeOfDay() == 0; }

void TodGrace::SetFromMinutes(int32_t m) {
  // 1440 is held as 24 hours, not as a day, because TotalMinutes reads hours and minutes alone; 90
  // becomes 1 hour 30 minutes.
  if (m == kTodDayMinutes) return SetToMidnight();
  step_ = TDateStep(0, 0, 0, m / 60, m % 60, 0, 0);
}

// A zeroed table has start equal to stop and no grace, which TodDayEvents reads as active round
// the clock.
void TodInfo::Reset() {
  std::memset(start, 0, sizeof start);
  std::memset(grace, 0, sizeof grace);
  std::memset(stop, 0, sizeof stop);
  flags = 0;
  std::memset(reserved, 0, sizeof reserved);
}

void TodInfo::Export(uint8_t out[kTodInfoSize]) const {
  _initpersist(out, kTodTag, 256, 256);
  // Each table takes 28 bytes, so they begin at 8, 36 and 64, with the flags at 92 and the
  // reserved bytes at 96 to 111. Import must use the same offsets.
  for (int d = 0; d < 7; ++d) {
    PutLE32(out + 8 + 4 * d, uint32_t(start[d]));
    PutLE32(out + 36 + 4 * d, uint32_t(grace[d]));
    PutLE32(out + 64 + 4 * d, uint32_t(stop[d]));
  }
  PutLE32(out + 92, flags);
  std::memcpy(out + 96, reserved, sizeof reserved);
}

int TodInfo::Import(const uint8_t in[kTodInfoSize]) {
  if (int e = _checkpersist(in, kTodTag, 256, 256)) return e;
  for (int d = 0; d < 7; ++d) {
    start[d] = int32_t(GetLE32(in + 8 + 4 * d));
    grace[d] = int32_t(GetLE32(in + 36 + 4 * d));
    stop[d] = int32_t(GetLE32(in + 64 + 4 * d));
  }
  flags = GetLE32(in + 92);
  std::memcpy(reserved, in + 96, sizeof reserved);
  return 0;
}

TodInfo TodInfo::Effective() const {
  TodInfo e = *this;
  if (!(flags & (kTodAlways | kTodNever))) return e;
  const int32_t a = flags & kTodAlways ? 0 : kTodDayMinutes;
  for (int d = 0; d < 7; ++d) {
    e.start[d] = a;
    e.grace[d] = 0;
    e.stop[d] = 0;
  }
  return e;
}

// Weekday 0 (Sunday) gives 6 and weekday 1 gives 0, to match the Monday-first tables.
int32_t TodDayIndex(const TCalendar& c) { return (c.DayOfWeek() + 6) % 7; }

int TodDayEvents(int32_t day, const TodInfo& info, TodEvent out[4]) {
  const int32_t a = info.start[day], g = info.grace[day], s = info.stop[day];
  // The minute at which grace begins. It wraps when grace reaches back over midnight: stop 30 with
  // grace 60 gives -30, hence 1410.
  int32_t d = s - g;
  if (d < 0) d += kTodDayMinutes;
  int n = 0;
  auto add = [&](uint32_t kind, int32_t minute) {
    out[n].kind = kind;
    out[n].minute = minute;
    ++n;
  };
  if (g == kTodDayMinutes) {
    add(kTodGrace, 0);
  } else if (d == a && a != s) {
    if (s != 0) add(kTodGrace, 0);
    add(kTodInactive, s);
  } else if (s == a && g == 0) {
    add(kTodActive, 0);
  } else if (s == 0 && a == kTodDayMinutes && g == 0) {
    add(kTodInactive, 0);
  } else if (a < s) {
    // A window within the day: start 540, grace 60, stop 1020 gives inactive 0, active 540, grace
    // 960, inactive 1020.
    if (a > 0) add(kTodInactive, 0);
    add(kTodActive, a);
    if (g != 0) add(kTodGrace, d);
    if (s != 0 && s != kTodDayMinutes) add(kTodInactive, s);
  } else if (a == s && s >= d) {
    // Round the clock with the grace inside the day: start and stop 600 with grace 60 give active
    // 0, grace 540, active 600.
    if (d > 0) add(kTodActive, 0);
    add(kTodGrace, d);
    if (a != kTodDayMinutes) add(kTodActive, a);
  } else if (a == s) {
    // Round the clock with the grace crossing midnight: start and stop 30 with grace 60 give grace
    // 0, active 30, grace 1410.
    if (s != 0) add(kTodGrace, 0);
    add(kTodActive, a);
    if (d != kTodDayMinutes) add(kTodGrace, d);
  } else if (s >= d) {
    // An overnight window, so the day opens with its tail: start 1320, grace 60, stop 360 gives
    // active 0, grace 300, inactive 360, active 1320.
    if (d > 0) add(kTodActive, 0);
    if (d != s) add(kTodGrace, d);
    add(kTodInactive, s);
    if (a != kTodDayMinutes) add(kTodActive, a);
  } else {
    // Overnight with a grace that itself crosses midnight: start 1320, grace 60, stop 30 gives
    // grace 0, inactive 30, active 1320, grace 1410.
    add(kTodGrace, 0);
    add(kTodInactive, s);
    add(kTodActive, a);
    if (d != kTodDayMinutes) add(kTodGrace, d);
  }
  return n;
}

int TodKindAt(const TodSchedule& s, const TDate& when, uint32_t* kind) {
  *kind = 0;
  // Tested before the flags, so even an always-active schedule is inactive until its threshold.
  if (!s.threshold.IsDefault() && when < s.threshold) {
    *kind = kTodInactive;
    return 0;
  }
  if (s.info.flags & kTodNever) {
    *kind = kTodInactive;
    return 0;
  }
  if (s.info.flags & kTodAlways) {
    *kind = kTodActive;
    return 0;
  }
  const TCalendar c = local(when);
  TodEvent ev[4];
  const int n = TodDayEvents(TodDayIndex(c), s.info.Effective(), ev);
  // Each event dated as the week of events dates it, so a repeated or skipped
  // hour reads as TodNextChange sees it; the day's first minute is its own.
  for (int i = n; i-- > 0;) {
    // Going backwards, the first event not later than when is the one in force: with events at 0,
    // 540 and 1020, 12:00 stops at 540.
    if (!(when < atMinute(c, ev[i].minute))) {
      *kind = ev[i].kind;
      return 0;
    }
  }
  return -1;
}

int TodWeek(const TodInfo& effective, const TDate& from, TodEvent out[kWeekEvents]) {
  TodEvent raw[kWeekEvents];
  int count = 0;
  const TCalendar first = local(from);
  // Eight days, because from may lie past its own day's window: with a start on Mondays at 09:00
  // alone, a question on Monday at 18:00 is answered by the eighth day.
  for (int k = 0; k < kWeekDays; ++k) {
    TCalendar day = first;
    day.AddDays(k);
    TodEvent ev[4];
    const int n = TodDayEvents(TodDayIndex(day), effective, ev);
    for (int i = 0; i < n && count < kWeekEvents; ++i) {
      raw[count].kind = ev[i].kind;
      raw[count].minute = 0;
      raw[count].date = TodDate(atMinute(day, ev[i].minute));
      ++count;
    }
  }
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    // A day restates the running kind at minute 0, which is no change: inactive at Monday 1020
    // absorbs inactive at Tuesday 0. The comparison is with the previous raw event, kept or not,
    // so a long run collapses to its first.
    if (i > 0 && (raw[i].kind == raw[i - 1].kind ||
                  (raw[i].kind == kTodGrace && raw[i - 1].kind == kTodInactive)))
      continue;
    out[kept++] = raw[i];
  }
  return kept;
}

int TodNextChange(const TodSchedule& s, const TDate& from, uint32_t mask, uint32_t* kind, TDate* out) {
  *kind = 0;
  out->Reset();
  TDate start = from;
  if (!s.threshold.IsDefault() && start < s.threshold) {
    if (s.info.flags & kTodAlways) {
      *kind = kTodActive;
      *out = s.threshold;
      return 0;
    }
    start = s.threshold;
  }
  if (s.info.flags & (kTodAlways | kTodNever)) return -1;
  TodEvent week[kWeekEvents];
  const int n = TodWeek(s.info, start, week);
  for (int i = 0; i < n; ++i) {
    // An event exactly at start counts, so a caller walking forward must ask for another kind next
    // or move on first.
    if (week[i].date.Date() >= start && (week[i].kind & mask)) {
      *kind = week[i].kind;
      *out = week[i].date.Date();
      return 0;
    }
  }
  return -1;
}

void TodSummaryText(const TodSchedule& s, const TDate& now, TString* out) {
  out->Clear();
  TString h;
  if (!s.threshold.IsDefault()) {
    const intptr_t w[10] = {intptr_t(s.threshold.ToFileTime())};
    h.SPrintf(text("SmDs"_fc), w);
  }
  const intptr_t prefix[10] = {reinterpret_cast<intptr_t>(&h)};
  appendFormatted(out, "SmPx"_fc, prefix);
  const TodInfo& info = s.info;
  // Windows are described just when kTodByTable is set; flags of 0 read as always active here.
  if (!(info.flags & kTodByTable)) {
    out->Append(text(info.flags & kTodNever ? "SmNv"_fc : "SmAw"_fc));
    return;
  }
  int always = 0, never = 0;
  for (int d = 0; d < 7; ++d) {
    always += alwaysDay(info, d);
    never += neverDay(info, d);
  }
  if (never == 7 || always == 7) {
    out->Append(text(never == 7 ? "SmNv"_fc : "SmAw"_fc));
    return;
  }
  uint32_t kind = 0;
  TDate start;
  if (TodNextChange(s, now, kTodActive, &kind, &start) != 0) {
    out->Append(text("SmNv"_fc));
    return;
  }
  // The week shown runs from the Monday on or after the first start.
  TCalendar c = local(start);
  // Days to the coming Monday, 0 on a Monday itself: Wednesday (3) gives 5, Sunday (0) gives 1.
  c.AddDays((8 - c.DayOfWeek()) % 7);
  c.SetTime(0, 0, 0, 0);
  TDate f = c.ToDate();
  // One second back, so that TodWeek begins with Sunday. It keeps its first event unmerged, so
  // beginning on Monday would show a window carried over from Sunday as starting at Monday 00:00.
  f = TDate::FromFileTime(f.ToFileTime() - 10000000);
  c = local(f);
  c.AddDays(7);
  const TDate end = c.ToDate();
  // Once a window runs round the week, this and later lines take the whole-week form.
  bool whole = false;
  for (int line = 0; line < kWeekEvents; ++line) {
    if (TodNextChange(s, f, kTodActive, &kind, &start) != 0 || start >= end) break;
    TDate stop;
    f = start;
    if (TodNextChange(s, f, kTodGrace | kTodInactive, &kind, &stop) != 0) {
      // Active from here on: the window goes round the week.
      TCalendar round = local(start);
      // A stop one week on also puts the next search past end, which finishes the loop after this
      // line.
      round.AddDays(7);
      stop = round.ToDate();
    }
    f = stop;
    if (sameDayOver(start, stop)) whole = true;
    bool startMidnight = false, stopMidnight = false;
    const TString startDay = TokenToString(8 + shownDay(start, &startMidnight), 0);
    const TString stopDay = TokenToString(8 + shownDay(stop, &stopMidnight), 0);
    const TString startTime = timeText(start, startMidnight), stopTime = timeText(stop, stopMidnight);
    const intptr_t w[10] = {reinterpret_cast<intptr_t>(&startDay), reinterpret_cast<intptr_t>(&startTime),
                            reinterpret_cast<intptr_t>(&stopDay), reinterpret_cast<intptr_t>(&stopTime)};
    appendFormatted(out, whole ? "NxWk"_fc : "SumT"_fc, w);
  }
}

bool TodHasSummary(const TodSchedule& s) {
  uint32_t kind = 0;
  if (TodKindAt(s, TDate(), &kind) != 0 || !(kind & kTodActive)) return true;
  TDate next;
  // The complement of kTodActive asks for a grace or inactive event, a change that would end the
  // active state.
  return TodNextChange(s, TDate(), ~kTodActive, &kind, &next) == 0;
}
