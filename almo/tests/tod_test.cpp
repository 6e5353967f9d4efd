// Time-of-day schedules as values: day events, the kind in force, next changes, summaries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "almo/almotodv.h"
#include "almo/tests/sched_texts.h"
#include "footing/tests/zone.h"

namespace {

using Events = std::vector<std::pair<uint32_t, int32_t>>;

// Gives all seven days the same three values in minutes. start and stop count from midnight, so
// 480 is 08:00, while grace is a length that ends at stop: 30 with a stop of 1020 begins at 990,
// or 16:30. Index 0 is Monday and 6 is Sunday.
TodInfo sameEveryDay(int32_t start, int32_t grace, int32_t stop) {
  TodInfo t;
  t.flags = kTodByTable;
  for (int d = 0; d < 7; ++d) {
    t.start[d] = start;
    t.grace[d] = grace;
    t.stop[d] = stop;
  }
  return t;
}

// Day 0 can stand for the whole week because every day has the same values. Each event becomes a
// pair of kind and minute, where kind 1 is active, 2 is grace and 4 is inactive.
Events dayEvents(int32_t start, int32_t grace, int32_t stop) {
  TodEvent ev[4];
  const int n = TodDayEvents(0, sameEveryDay(start, grace, stop), ev);
  Events out;
  for (int i = 0; i < n; ++i) out.emplace_back(ev[i].kind, ev[i].minute);
  return out;
}

TEST(TodTest, DayEvents) {
  // Each list tells what holds from minute 0 on, so it opens with an event at 0 even when nothing
  // starts there. Grace may reach back over midnight: with start 1320, grace 120 and stop 60 it
  // begins at 60 - 120 = -60, which is 1380 on the day before. The day therefore opens in grace,
  // closes at 60, starts at 1320 and is in grace again from 1380.
  struct {
    int32_t start, grace, stop;
    Events want;
  } cases[] = {
      {480, 30, 1020, {{4, 0}, {1, 480}, {2, 990}, {4, 1020}}},  // a working day with grace
      {1320, 0, 360, {{1, 0}, {4, 360}, {1, 1320}}},             // across midnight
      {0, 0, 0, {{1, 0}}},                                       // all day active
      {0, 0, 1440, {{1, 0}}},
      {1440, 0, 0, {{4, 0}}},                                    // all day inactive
      {480, 1440, 1020, {{2, 0}}},                               // all day grace
      {480, 540, 1020, {{2, 0}, {4, 1020}}},                     // grace from the start
      {600, 60, 600, {{1, 0}, {2, 540}, {1, 600}}},
      {60, 120, 60, {{2, 0}, {1, 60}, {2, 1380}}},
      {1320, 30, 360, {{1, 0}, {2, 330}, {4, 360}, {1, 1320}}},
      {1320, 120, 60, {{2, 0}, {4, 60}, {1, 1320}, {2, 1380}}},
      {480, 0, 1440, {{4, 0}, {1, 480}}},
  };
  for (const auto& c : cases) EXPECT_EQ(dayEvents(c.start, c.grace, c.stop), c.want) << c.start << "/" << c.grace << "/" << c.stop;
}

TEST(TodTest, StoredForm) {
  TodInfo t = sameEveryDay(480, 30, 1020);
  // Sunday differs from the other days, so a form that mixed up the order of the days would not
  // match.
  t.start[6] = 1440;
  t.stop[6] = 0;
  // The last reserved byte is set to show that reserved bytes are carried through both ways and
  // not cleared.
  t.reserved[15] = 0xAB;
  uint8_t b[kTodInfoSize];
  t.Export(b);
  // Expected layout: eight leading bytes, then three arrays of seven 32-bit values with start at
  // 8, grace at 36 and stop at 64, the flags at 92 and sixteen reserved bytes from 96. Whatever is
  // not set here stays zero.
  uint8_t want[kTodInfoSize] = {'.', 'd', 'o', 'T', 0, 1, 0, 1};
  for (int d = 0; d < 7; ++d) {
    const int32_t start = d == 6 ? 1440 : 480, stop = d == 6 ? 0 : 1020;
    // Values go low byte first: 480 is 0x01E0 and is stored as E0 01. Two bytes are enough because
    // the largest minute is 1440, and the upper two stay zero.
    want[8 + 4 * d] = uint8_t(start), want[9 + 4 * d] = uint8_t(start >> 8);
    want[36 + 4 * d] = 30;
    want[64 + 4 * d] = uint8_t(stop), want[65 + 4 * d] = uint8_t(stop >> 8);
  }
  want[92] = 4;
  want[111] = 0xAB;
  EXPECT_EQ(std::vector<uint8_t>(b, b + kTodInfoSize), std::vector<uint8_t>(want, want + kTodInfoSize));
  TodInfo back;
  ASSERT_EQ(back.Import(b), 0);
  // Compares the whole object, so the reserved bytes must come back as well as the table and the
  // flags.
  EXPECT_EQ(std::memcmp(&back, &t, sizeof t), 0);
  // A changed leading byte must make Import refuse the data with a nonzero result.
  b[0] = 'x';
  EXPECT_NE(back.Import(b), 0);
}

// Monday to Friday 08:00 to 17:00 with 30 minutes of grace; weekends never.
TodSchedule workingDays() {
  TodSchedule s;
  s.info = sameEveryDay(480, 30, 1020);
  // Start 1440 with stop 0 is the pair that marks a day as inactive throughout; 0 and 0 would make
  // it active all day.
  for (int d = 5; d < 7; ++d) s.info.start[d] = 1440, s.info.grace[d] = 0, s.info.stop[d] = 0;
  return s;
}

// The result depends on the zone in force, so the tests set up their ScopedZone before they call
// this.
TDate local(int y, int mo, int d, int h, int mi, int s = 0) { return TCalendar(y, mo, d, h, mi, s).ToDate(); }

TEST(TodTest, KindAt) {
  ScopedZone zone("Europe/Berlin");
  TodSchedule work = workingDays();
  TodSchedule night;  // 22:00 to 06:00 every day
  night.info = sameEveryDay(1320, 0, 360);
  TodSchedule lateEnd;  // 08:00 to midnight every day
  // A stop of 1440 is the end of the same day. Half a minute past midnight already belongs to the
  // next day, which is closed until 08:00; the first of a month is tried too because TodDate
  // counts its midnight as 0 and not 1440.
  lateEnd.info = sameEveryDay(480, 0, 1440);
  TodSchedule always, never, held;
  always.info.flags = kTodAlways;
  never.info.flags = kTodNever | kTodByTable;
  held.info.flags = kTodAlways;
  // Until the threshold the schedule counts as inactive, even with kTodAlways; the threshold
  // instant itself is already active.
  held.threshold = local(2026, 12, 20, 0, 0);
  struct {
    const char* name;
    const TodSchedule& s;
    TDate when;
    uint32_t want;
  } cases[] = {
      {"work early", work, local(2026, 12, 14, 7, 59), 4},  // 14 December 2026 is a Monday
      {"work start", work, local(2026, 12, 14, 8, 0), 1},
      {"work grace", work, local(2026, 12, 14, 16, 45), 2},
      {"work stop", work, local(2026, 12, 14, 17, 0), 4},
      {"work weekend", work, local(2026, 12, 19, 12, 0), 4},
      {"night evening", night, local(2026, 12, 15, 23, 0), 1},
      {"night morning", night, local(2026, 12, 16, 3, 0), 1},
      {"night day", night, local(2026, 12, 16, 12, 0), 4},
      {"night midnight", night, local(2026, 12, 16, 0, 0), 1},
      {"late end at midnight", lateEnd, local(2026, 12, 15, 0, 0, 30), 4},
      {"late end first of month", lateEnd, local(2027, 1, 1, 0, 0), 4},
      {"late end evening", lateEnd, local(2026, 12, 15, 23, 59), 1},
      {"always", always, local(2026, 12, 15, 3, 0), 1},
      {"never", never, local(2026, 12, 15, 3, 0), 4},
      {"before threshold", held, local(2026, 12, 19, 23, 59), 4},
      {"at threshold", held, local(2026, 12, 20, 0, 0), 1},
  };
  for (const auto& c : cases) {
    // 99 is no kind, so a call that leaves the output unset is noticed.
    uint32_t kind = 99;
    EXPECT_EQ(TodKindAt(c.s, c.when, &kind), 0) << c.name;
    EXPECT_EQ(kind, c.want) << c.name;
  }
}

TEST(TodTest, NextChange) {
  ScopedZone zone("Europe/Berlin");
  TodSchedule work = workingDays();
  TodSchedule early;  // 02:30 to 05:00 every day
  early.info = sameEveryDay(150, 0, 300);
  TodSchedule always, held;
  always.info.flags = kTodAlways;
  held.info.flags = kTodAlways;
  held.threshold = local(2026, 12, 20, 6, 0);
  TodSchedule heldWork = workingDays();
  // The threshold falls inside Wednesday's window. The next start expected is Thursday 08:00, not
  // the threshold, whereas a held kTodAlways schedule does report its threshold as the start.
  heldWork.threshold = local(2026, 12, 16, 12, 0);
  // The mask adds up the kinds looked for, so 6 asks for grace or inactive, whichever comes first.
  // An event exactly at from counts. With no such event the result is -1, the kind 0 and the date
  // TDate().
  struct {
    const char* name;
    const TodSchedule& s;
    TDate from;
    uint32_t mask;
    int result;
    uint32_t kind;
    TDate want;
  } cases[] = {
      {"grace or stop", work, local(2026, 12, 14, 12, 0), 6, 0, 2, local(2026, 12, 14, 16, 30)},
      {"stop", work, local(2026, 12, 14, 12, 0), 4, 0, 4, local(2026, 12, 14, 17, 0)},
      {"next start", work, local(2026, 12, 14, 12, 0), 1, 0, 1, local(2026, 12, 15, 8, 0)},
      {"at the start", work, local(2026, 12, 15, 8, 0), 1, 0, 1, local(2026, 12, 15, 8, 0)},
      {"over the weekend", work, local(2026, 12, 18, 18, 0), 1, 0, 1, local(2026, 12, 21, 8, 0)},
      {"after the threshold", heldWork, local(2026, 12, 14, 12, 0), 1, 0, 1, local(2026, 12, 17, 8, 0)},
      {"always: none", always, local(2026, 12, 14, 12, 0), 1, -1, 0, TDate()},
      {"always held", held, local(2026, 12, 14, 12, 0), 1, 0, 1, local(2026, 12, 20, 6, 0)},
      {"always held, past", held, local(2026, 12, 21, 12, 0), 1, -1, 0, TDate()},
      // 29 March 2026 skips 02:00 to 03:00: the window opens at 03:00.
      {"spring gap", early, local(2026, 3, 28, 12, 0), 1, 0, 1, UtcDate(2026, 3, 29, 1, 0)},
      // 25 October 2026 repeats 02:00 to 03:00: the first 02:30.
      {"autumn repeat", early, local(2026, 10, 24, 12, 0), 1, 0, 1, UtcDate(2026, 10, 25, 0, 30)},
  };
  for (const auto& c : cases) {
    uint32_t kind = 99;
    // Starts from a junk date, so that the TDate() expected along with -1 has to be written by the
    // call.
    TDate out = TDate::FromFileTime(1);
    EXPECT_EQ(TodNextChange(c.s, c.from, c.mask, &kind, &out), c.result) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// Around clock changes the kind in force and the next change agree: a repeated
// hour's second pass lies after the events dated in its first.
TEST(TodTest, KindAndNextChangeAgreeAcrossClockChanges) {
  // Instants are in UTC because a local time in a repeated hour is ambiguous, and because the
  // table is built before any zone is set. In the second Berlin case the stop at 02:30 is dated in
  // the first pass, 00:30 UTC. At 01:15 UTC the clock shows 02:15 again, yet the window stays
  // closed until 01:00 the next day, 00:00 UTC.
  struct {
    const char* name;
    const char* zone;
    int32_t start, grace, stop;
    TDate when;
    uint32_t kind, nextKind;
    TDate next;
  } cases[] = {
      // Berlin repeats 02:00 to 03:00 on 25 October 2026 (00:00 to 02:00 UTC).
      {"Berlin, first 02:15, open", "Europe/Berlin", 60, 0, 150, UtcDate(2026, 10, 25, 0, 15), 1, 4,
       UtcDate(2026, 10, 25, 0, 30)},
      {"Berlin, second 02:15, closed", "Europe/Berlin", 60, 0, 150, UtcDate(2026, 10, 25, 1, 15), 4, 1,
       UtcDate(2026, 10, 26, 0, 0)},
      {"Berlin, first 02:15, not yet", "Europe/Berlin", 150, 0, 240, UtcDate(2026, 10, 25, 0, 15), 4, 1,
       UtcDate(2026, 10, 25, 0, 30)},
      {"Berlin, second 02:15, open", "Europe/Berlin", 150, 0, 240, UtcDate(2026, 10, 25, 1, 15), 1, 4,
       UtcDate(2026, 10, 25, 3, 0)},
      {"Berlin, grace over both passes", "Europe/Berlin", 60, 45, 180, UtcDate(2026, 10, 25, 1, 20), 2, 4,
       UtcDate(2026, 10, 25, 2, 0)},
      // Berlin skips 02:00 to 03:00 on 29 March 2026: a stop at 02:30 comes at 03:00.
      {"Berlin, spring", "Europe/Berlin", 60, 0, 150, UtcDate(2026, 3, 29, 0, 45), 1, 4,
       UtcDate(2026, 3, 29, 1, 0)},
      {"Berlin, after the gap", "Europe/Berlin", 60, 0, 150, UtcDate(2026, 3, 29, 1, 0), 4, 1,
       UtcDate(2026, 3, 29, 23, 0)},
      // New York repeats 01:00 to 02:00 on 1 November 2026 (05:00 to 07:00 UTC).
      {"New York, first 01:15", "America/New_York", 30, 0, 90, UtcDate(2026, 11, 1, 5, 15), 1, 4,
       UtcDate(2026, 11, 1, 5, 30)},
      {"New York, second 01:15", "America/New_York", 30, 0, 90, UtcDate(2026, 11, 1, 6, 15), 4, 1,
       UtcDate(2026, 11, 2, 5, 30)},
      // New York skips 02:00 to 03:00 on 8 March 2026.
      {"New York, spring", "America/New_York", 60, 0, 150, UtcDate(2026, 3, 8, 6, 30), 1, 4,
       UtcDate(2026, 3, 8, 7, 0)},
      // Lord Howe goes back half an hour on 5 April 2026, repeating 01:30 to 02:00
      // (14:30 to 15:30 UTC), and forward half an hour on 4 October, skipping 02:00 to 02:30.
      {"Lord Howe, first 01:40", "Australia/Lord_Howe", 60, 0, 105, UtcDate(2026, 4, 4, 14, 40), 1, 4,
       UtcDate(2026, 4, 4, 14, 45)},
      {"Lord Howe, second 01:40", "Australia/Lord_Howe", 60, 0, 105, UtcDate(2026, 4, 4, 15, 10), 4, 1,
       UtcDate(2026, 4, 5, 14, 30)},
      {"Lord Howe, spring", "Australia/Lord_Howe", 60, 0, 135, UtcDate(2026, 10, 3, 15, 20), 1, 4,
       UtcDate(2026, 10, 3, 15, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedZone zone(c.zone);
    TodSchedule s;
    s.info = sameEveryDay(c.start, c.grace, c.stop);
    uint32_t kind = 99, nextKind = 99;
    TDate next;
    ASSERT_EQ(TodKindAt(s, c.when, &kind), 0);
    EXPECT_EQ(kind, c.kind);
    // Asks for any kind except the one in force: 1 gives mask 6. An event at the queried instant
    // counts, so with its own kind in the mask a window's first minute would return itself and not
    // a later change.
    ASSERT_EQ(TodNextChange(s, c.when, 7 & ~kind, &nextKind, &next), 0);
    EXPECT_EQ(nextKind, c.nextKind);
    EXPECT_EQ(next, c.next);
    // Every five minutes over the change day: the kind holds until the change
    // announced, which brings the kind announced.
    const uint64_t step = 5 * 60 * 10000000ull;
    // Starts a day before the case's instant and runs for 48 hours, 576 steps of five minutes.
    // until is 0 at first, so the first step has no earlier announcement to keep.
    uint64_t t = c.when.ToFileTime() - 24 * 12 * step, until = 0;
    uint32_t held = 0;
    for (int i = 0; i < 48 * 12; ++i, t += step) {
      const TDate at = TDate::FromFileTime(t);
      ASSERT_EQ(TodKindAt(s, at, &kind), 0);
      // Before the announced change the kind must equal that of the previous step. From that
      // instant on it may differ.
      if (t < until) EXPECT_EQ(kind, held) << t;
      ASSERT_EQ(TodNextChange(s, at, 7 & ~kind, &nextKind, &next), 0);
      ASSERT_LT(at, next);
      uint32_t then = 99;
      // Looks at the exact instant of the change, which need not fall on a five-minute step.
      ASSERT_EQ(TodKindAt(s, next, &then), 0);
      EXPECT_EQ(then, nextKind) << t;
      held = kind;
      until = next.ToFileTime();
    }
  }
}

TEST(TodTest, WeekMergesRepeatedKinds) {
  ScopedZone zone("Europe/Berlin");
  TodInfo t = sameEveryDay(480, 0, 1020);
  t.grace[1] = 1440;  // Tuesday all grace: dropped after Monday's stop
  // Seven days of up to four events make 28, so 32 entries leave room.
  TodEvent week[32];
  const int n = TodWeek(t, local(2026, 12, 14, 0, 0), week);
  std::vector<std::pair<uint32_t, TDate>> got;
  for (int i = 0; i < n; ++i) got.emplace_back(week[i].kind, week[i].date.Date());
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0], std::make_pair(4u, local(2026, 12, 14, 0, 0)));
  EXPECT_EQ(got[1], std::make_pair(1u, local(2026, 12, 14, 8, 0)));
  EXPECT_EQ(got[2], std::make_pair(4u, local(2026, 12, 14, 17, 0)));
  // Tuesday's grace is dropped; Wednesday's 00:00 differs from it, so it stays.
  EXPECT_EQ(got[3], std::make_pair(4u, local(2026, 12, 16, 0, 0)));
  EXPECT_EQ(got[4], std::make_pair(1u, local(2026, 12, 16, 8, 0)));
  EXPECT_EQ(got[6], std::make_pair(1u, local(2026, 12, 17, 8, 0)));  // Thursday's 00:00 merged
  // Monday and Wednesday give three events each, Tuesday none. Thursday to Sunday account for only
  // eight of the other ten, so the list runs on past Sunday.
  EXPECT_EQ(n, 3 + 3 + 5 * 2);
}

TEST(TodTest, DateValues) {
  ScopedZone zone("America/New_York");
  TodDate d(local(2026, 12, 14, 10, 15));
  EXPECT_EQ(d.TotalMinutes(), 615);
  d.SetFromMinutes(0);
  EXPECT_EQ(d.TotalMinutes(), 1440);  // 00:00 not on the first of the month
  EXPECT_TRUE(d.IsMidnight());
  // Minute 1440 of the 14th is 00:00 on the 15th, so setting it moves the date on.
  d.SetFromMinutes(1440);
  EXPECT_EQ(d.Date(), local(2026, 12, 15, 0, 0));
  TodDate first(local(2027, 1, 1, 0, 0));
  EXPECT_EQ(first.TotalMinutes(), 0);
  TodDate gap(local(2026, 3, 8, 1, 0));
  // The minutes are a clock reading, not time elapsed since midnight: 150 elapsed minutes would
  // end at 07:30 UTC, while the skipped 02:30 moves to the end of the gap, 07:00 UTC.
  gap.SetFromMinutes(150);  // 02:30 is skipped on 8 March: 03:00
  EXPECT_EQ(gap.Date(), UtcDate(2026, 3, 8, 7, 0));
  TodGrace g;
  g.SetFromMinutes(95);
  EXPECT_EQ(g.TotalMinutes(), 95);
  EXPECT_EQ(g.Step(), TDateStep(0, 0, 0, 1, 35, 0, 0));
  // A whole day of grace stays 1440 and does not wrap to 0.
  g.SetFromMinutes(1440);
  EXPECT_EQ(g.TotalMinutes(), 1440);
}

// Expected summaries hold instants as plain file times, so a wrong instant shows up exactly.
std::u16string ft(const TDate& d) { return TString::FromUtf8(std::to_string(d.ToFileTime())).Str(); }

TEST(TodTest, Summaries) {
  ScopedZone zone("Europe/Berlin");
  ScopedSchedTexts texts;
  const TDate now = local(2026, 12, 16, 12, 0);  // a Wednesday
  TString out;
  TodSchedule fresh;
  fresh.info.flags = kTodAlways;
  TodSummaryText(fresh, now, &out);
  EXPECT_EQ(out.Str(), u"[]always");
  // Without a threshold, plain kTodAlways has a text but does not count as having a summary.
  EXPECT_FALSE(TodHasSummary(fresh));

  TodSchedule nevers;
  // No flag says never here; the text must come from seven inactive days. The threshold is still
  // ahead of now and so appears in the brackets.
  nevers.info = sameEveryDay(1440, 0, 0);
  nevers.threshold = local(2026, 12, 20, 0, 0);
  TodSummaryText(nevers, now, &out);
  EXPECT_EQ(out.Str(), u"[after " + ft(nevers.threshold) + u"]never");
  EXPECT_TRUE(TodHasSummary(nevers));

  TodSchedule allDays;
  // Each day's end meets the next day's start, so the seven windows read as one without a break.
  allDays.info = sameEveryDay(0, 0, 1440);
  TodSummaryText(allDays, now, &out);
  EXPECT_EQ(out.Str(), u"[]always");

  // Weekdays 08:00 to 12:00 and Saturday 20:00 to midnight, shown for the week from Monday.
  TodSchedule s = workingDays();
  for (int d = 0; d < 5; ++d) s.info.grace[d] = 0, s.info.stop[d] = 720;
  // A stop of 1440 is shown as M under Saturday, not as the start of Sunday; the noon stops at 720
  // are shown as N.
  s.info.start[5] = 1200, s.info.stop[5] = 1440;
  TodSummaryText(s, now, &out);
  std::u16string want = u"[]";
  const char16_t* days[] = {u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday"};
  // now is Wednesday the 16th, and the week shown begins on the following Monday, the 21st.
  for (int d = 0; d < 5; ++d)
    want += std::u16string(days[d]) + u" " + ft(local(2026, 12, 21 + d, 8, 0)) + u"-" + days[d] + u" N;";
  want += u"Saturday " + ft(local(2026, 12, 26, 20, 0)) + u"-Saturday M;";
  EXPECT_EQ(out.Str(), want);

  // Active from Monday 08:00 round the week to the next Monday 06:00; working days
  // are shown window by window.
  TodSchedule week;
  week.info = sameEveryDay(0, 0, 0);
  week.info.flags = kTodByTable;
  // Monday now stops at 06:00 and starts again at 08:00, the only break in a week that is
  // otherwise active. The single window left runs over several days and is joined with ~ where a
  // window within one day has a hyphen.
  week.info.start[0] = 480, week.info.stop[0] = 360;
  TodSummaryText(week, now, &out);
  EXPECT_EQ(out.Str(), u"[]Monday " + ft(local(2026, 12, 21, 8, 0)) + u"~Monday " + ft(local(2026, 12, 28, 6, 0)) + u";");
  EXPECT_TRUE(TodHasSummary(week));
  TodSchedule split = workingDays();
  TodSummaryText(split, now, &out);
  // Nine characters cover the empty brackets, the day's name and the space after it.
  EXPECT_EQ(out.Str().substr(0, 9), u"[]Monday ");
  EXPECT_NE(out.Str().find(u"-Friday "), std::u16string::npos);
  EXPECT_EQ(out.Str().find(u"~"), std::u16string::npos);
}

}  // namespace
