// Scheduled runs as values: rules, clock changes, next and due runs, moving on, texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "almo/almoskrv.h"
#include "almo/tests/sched_texts.h"
#include "footing/tests/zone.h"
#include "spine/tests/kernel_fixture.h"

namespace {

// Reads the fields in the zone in force at the call, so it must come after the test's ScopedZone.
TDate local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) { return TCalendar(y, mo, d, h, mi, s).ToDate(); }
// File times count units of 100 nanoseconds, so 10,000,000 of them are one second.
TDate plusSecond(const TDate& d) { return TDate::FromFileTime(d.ToFileTime() + 10000000); }

RunInfo rule(uint8_t kind, uint16_t count, const TDate& base, uint8_t day = 0) {
  RunInfo r;
  r.kind = kind;
  r.count = count;
  r.date = base;
  r.day = day;
  return r;
}
// Bit d stands for weekday d: Days({1, 3}) is 2 + 8 = 10.
constexpr uint16_t Days(std::initializer_list<int> days) {
  uint16_t set = 0;
  for (int d : days) set |= uint16_t(1 << d);
  return set;
}

TEST(RunTest, Rules) {
  // Set before the table below is built, since its rows turn local times into dates as they are
  // made.
  ScopedZone zone("Europe/Berlin");
  RunInfo off = rule(kRunDays, 1, local(2026, 12, 1, 10, 0));
  off.flags = kRunOff;
  RunInfo threadless = rule(kRunDays, 1, local(2026, 12, 1, 10, 0));
  threadless.flags = kRunNeedsThread;
  // Copied from threadless and given a thread, so the two differ in that alone. One must find a
  // date and the other none.
  RunInfo bound = threadless;
  bound.thread = 7;
  // Monthly rows check that a short month shortens the date without changing the rule: day 31
  // gives 28 February, then 31 March again, then 30 April. The fifth Tuesday likewise falls back
  // to the fourth, 26 January, in a month that has four.
  struct {
    const char* name;
    // For weekday runs, count is the set of days and day the number of weeks left out between.
    // With Monday alone and day 1, the base of 30 November is followed by 14 December, not the
    // 7th. With Monday and Friday, the 18th belongs to the same running week as the 14th. The set
    // 0x80 has no bit for a weekday, so such a run has no date.
    RunInfo run;
    // A run that falls exactly on from counts as found, and a from before the base, or no from,
    // gives the base. Seconds of the base are dropped: 10:00:42 gives 10:00:00.
    TDate from;
    TDate want;  // default: none
  } cases[] = {
      {"every 2 days", rule(kRunDays, 2, local(2026, 12, 1, 10, 0)), local(2026, 12, 4, 11, 0), local(2026, 12, 5, 10, 0)},
      {"every 2 days, on time", rule(kRunDays, 2, local(2026, 12, 1, 10, 0)), local(2026, 12, 5, 10, 0), local(2026, 12, 5, 10, 0)},
      {"from before the base", rule(kRunDays, 3, local(2026, 12, 1, 10, 0)), local(2026, 11, 1), local(2026, 12, 1, 10, 0)},
      {"from none", rule(kRunDays, 3, local(2026, 12, 1, 10, 0)), TDate(), local(2026, 12, 1, 10, 0)},
      {"seconds dropped", rule(kRunDays, 1, local(2026, 12, 1, 10, 0, 42)), local(2026, 12, 3, 10, 0, 30), local(2026, 12, 4, 10, 0)},
      // 30 November 2026 is a Monday; weekday 1 is Monday, 3 Wednesday.
      {"weekdays, same week", rule(kRunWeekdays, Days({1, 3}), local(2026, 11, 30, 9, 0)), local(2026, 12, 15, 12, 0), local(2026, 12, 16, 9, 0)},
      {"weekdays, next week", rule(kRunWeekdays, Days({1, 3}), local(2026, 11, 30, 9, 0)), local(2026, 12, 17, 12, 0), local(2026, 12, 21, 9, 0)},
      {"weekdays, the day itself", rule(kRunWeekdays, Days({1, 3}), local(2026, 11, 30, 9, 0)), local(2026, 12, 16, 8, 0), local(2026, 12, 16, 9, 0)},
      {"fortnights skip a week", rule(kRunWeekdays, Days({1}), local(2026, 11, 30, 9, 0), 1), local(2026, 12, 3, 12, 0), local(2026, 12, 14, 9, 0)},
      {"fortnights, in the week", rule(kRunWeekdays, Days({1, 5}), local(2026, 11, 30, 9, 0), 1), local(2026, 12, 14, 12, 0), local(2026, 12, 18, 9, 0)},
      {"no weekdays", rule(kRunWeekdays, 0x80, local(2026, 11, 30, 9, 0)), local(2026, 12, 14), TDate()},
      {"every 2 weeks", rule(kRunWeeks, 2, local(2026, 11, 30, 9, 0)), local(2026, 12, 1), local(2026, 12, 14, 9, 0)},
      {"day 31 in February", rule(kRunMonthDay, 1, local(2027, 1, 31, 10, 0), 31), local(2027, 2, 1), local(2027, 2, 28, 10, 0)},
      {"day 31 in March", rule(kRunMonthDay, 1, local(2027, 1, 31, 10, 0), 31), local(2027, 3, 1), local(2027, 3, 31, 10, 0)},
      {"day 31 in April", rule(kRunMonthDay, 1, local(2027, 1, 31, 10, 0), 31), local(2027, 4, 1), local(2027, 4, 30, 10, 0)},
      {"the base's day 31 in April", rule(kRunMonthDay, 1, local(2027, 1, 31, 10, 0)), local(2027, 4, 1), local(2027, 4, 30, 10, 0)},
      {"29 February, common year", rule(kRunMonthDay, 12, local(2024, 2, 29, 10, 0)), local(2024, 3, 1), local(2025, 2, 28, 10, 0)},
      {"29 February, leap year", rule(kRunMonthDay, 12, local(2024, 2, 29, 10, 0)), local(2027, 3, 1), local(2028, 2, 29, 10, 0)},
      {"29 February, every 4 years", rule(kRunDays, 1461, local(2024, 2, 29, 10, 0)), local(2024, 3, 1), local(2028, 2, 29, 10, 0)},
      {"every 3 months on day 15", rule(kRunMonthDay, 3, local(2026, 1, 15, 6, 0), 15), local(2026, 5, 16), local(2026, 7, 15, 6, 0)},
      // 14 December 2026 is the second Monday; January 2027's is the 11th.
      {"second Monday", rule(kRunMonthWeek, 1, local(2026, 12, 14, 8, 0)), local(2026, 12, 15), local(2027, 1, 11, 8, 0)},
      {"second Monday, same month", rule(kRunMonthWeek, 1, local(2026, 12, 14, 8, 0)), local(2027, 1, 1), local(2027, 1, 11, 8, 0)},
      {"fifth Tuesday, a month of four", rule(kRunMonthWeek, 1, local(2026, 12, 29, 8, 0)), local(2026, 12, 30), local(2027, 1, 26, 8, 0)},
      {"last Monday", rule(kRunMonthLast, 1, local(2026, 12, 28, 8, 0)), local(2026, 12, 29), local(2027, 1, 25, 8, 0)},
      {"last Monday of February", rule(kRunMonthLast, 1, local(2026, 12, 28, 8, 0)), local(2027, 1, 26), local(2027, 2, 22, 8, 0)},
      {"last Friday, base month", rule(kRunMonthLast, 2, local(2026, 12, 4, 8, 0)), local(2026, 12, 5), local(2026, 12, 25, 8, 0)},
      {"last Friday, every 2 months", rule(kRunMonthLast, 2, local(2026, 12, 4, 8, 0)), local(2026, 12, 26), local(2027, 2, 26, 8, 0)},
      {"once, ahead", rule(kRunOnce, 0, local(2026, 12, 20, 8, 0)), local(2026, 12, 14), local(2026, 12, 20, 8, 0)},
      {"once, past", rule(kRunOnce, 0, local(2026, 12, 20, 8, 0)), local(2026, 12, 20, 8, 1), TDate()},
      {"once, now", rule(kRunOnce, 0, RunNowMarker()), TDate(), RunNowMarker()},
      {"step 0", rule(kRunDays, 0, local(2026, 12, 1, 10, 0)), local(2026, 12, 14), TDate()},
      {"off", off, local(2026, 12, 14), TDate()},
      {"needs a thread", threadless, local(2026, 12, 14), TDate()},
      {"bound to a thread", bound, local(2026, 12, 14, 12, 0), local(2026, 12, 15, 10, 0)},
      {"before the cut-off", rule(kRunDays, 1, local(1990, 4, 1, 19, 58)), local(2026, 12, 14), TDate()},
      {"at the cut-off", rule(kRunDays, 1, local(1990, 4, 1, 19, 59)), local(1990, 4, 2), local(1990, 4, 2, 19, 59)},
      // The search stops after year 4000.
      {"yearly in 4000", rule(kRunMonthDay, 12, local(3990, 3, 15, 8, 0)), local(4000, 1, 1), local(4000, 3, 15, 8, 0)},
      {"yearly past 4000", rule(kRunMonthDay, 12, local(3990, 3, 15, 8, 0)), local(4000, 3, 16), TDate()},
      {"weekly past 4000", rule(kRunWeeks, 1, local(3999, 1, 4, 8, 0)), local(4000, 12, 30), TDate()},
      {"fortnights past 4000", rule(kRunWeekdays, Days({2}), local(3999, 1, 4, 8, 0), 1), local(4000, 12, 30), TDate()},
  };
  for (const auto& c : cases) {
    // Starts as a date that is neither default nor wanted by a row, so a call that fails without
    // clearing out is caught.
    TDate out = TDate::FromFileTime(1);
    EXPECT_EQ(RunWhen(c.run, c.from, &out), c.want.IsDefault() ? -1 : 0) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// The occurrences of a run from one moment to another, each asked from the last plus a second.
std::vector<TDate> walk(const RunInfo& run, TDate from, const TDate& to) {
  std::vector<TDate> out;
  TDate d;
  // Stops before to, which is itself not included, or when the run has no further date.
  while (RunWhen(run, from, &d) == 0 && d < to) {
    out.push_back(d);
    // A moment exactly on time counts as due, so asking again from d itself would give d without
    // end.
    from = plusSecond(d);
  }
  return out;
}

TEST(RunTest, ClockChanges) {
  struct {
    const char* zone;
    // Kept as calendar fields because each row has its own zone, which is in force only once the
    // loop has set it.
    TCalendar base;
    TCalendar from, to;
    // Given in UTC, as a local time in a repeated hour would name two moments. In Berlin, 02:30 on
    // 28 March is 01:30 UTC; on the 29th the clock goes from 02:00 to 03:00 at 01:00 UTC; on the
    // 30th, in summer time, 02:30 is 00:30 UTC.
    std::vector<TDate> want;
  } cases[] = {
      // Berlin skips 02:00 to 03:00 on 29 March 2026: the 02:30 run runs once, at 03:00.
      {"Europe/Berlin", TCalendar(2026, 3, 1, 2, 30), TCalendar(2026, 3, 28), TCalendar(2026, 3, 31),
       {UtcDate(2026, 3, 28, 1, 30), UtcDate(2026, 3, 29, 1, 0), UtcDate(2026, 3, 30, 0, 30)}},
      // Berlin repeats 02:00 to 03:00 on 25 October 2026: the 02:30 run runs once, the first time.
      {"Europe/Berlin", TCalendar(2026, 3, 1, 2, 30), TCalendar(2026, 10, 24), TCalendar(2026, 10, 27),
       {UtcDate(2026, 10, 24, 0, 30), UtcDate(2026, 10, 25, 0, 30), UtcDate(2026, 10, 26, 1, 30)}},
      // New York skips 02:00 to 03:00 on 8 March and repeats 01:00 to 02:00 on 1 November.
      {"America/New_York", TCalendar(2026, 3, 1, 2, 15), TCalendar(2026, 3, 7), TCalendar(2026, 3, 10),
       {UtcDate(2026, 3, 7, 7, 15), UtcDate(2026, 3, 8, 7, 0), UtcDate(2026, 3, 9, 6, 15)}},
      {"America/New_York", TCalendar(2026, 3, 1, 1, 30), TCalendar(2026, 10, 31), TCalendar(2026, 11, 3),
       {UtcDate(2026, 10, 31, 5, 30), UtcDate(2026, 11, 1, 5, 30), UtcDate(2026, 11, 2, 6, 30)}},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    // The base lies on 1 March, before the change in either zone, so the run has to keep its local
    // time while the distance to UTC shifts.
    const RunInfo daily = rule(kRunDays, 1, c.base.ToDate());
    EXPECT_EQ(walk(daily, c.from.ToDate(), c.to.ToDate()), c.want) << c.zone << " " << c.from.Month();
    // Moving the run on after each run gives the same dates.
    RunSchedule s;
    s.runs.push_back(ScheduledRun{1, daily});
    std::vector<TDate> moved;
    TDate d;
    TDate from = c.from.ToDate();
    // The wanted 1 is the run's number, which RunNext answers. The size limit ends the loop if
    // RunSatisfy should fail to move the run on.
    while (moved.size() < 10 && RunNext(s.runs, from, 0, TDate(), &d) == 1 &&
           d < c.to.ToDate()) {
      moved.push_back(d);
      RunChanges changes;
      // Puts the run's own date past d, which is why the loop can go on without a from.
      RunSatisfy(&s, 0, d, true, &changes);
      // From now on the stored date alone decides. This shows that a date moved by the clock
      // change, such as 03:00 for 02:30, does not become the run's new time of day.
      from = TDate();
    }
    EXPECT_EQ(moved, c.want) << c.zone << " moved";
  }
  // Asked during the second pass of the repeated hour, the run has already run.
  ScopedZone zone("Europe/Berlin");
  TDate d;
  // 01:15 UTC is 02:15 for the second time that night. The 02:30 run took place at 00:30 UTC, so
  // the next is on the 26th, at 01:30 UTC in winter time.
  EXPECT_EQ(RunWhen(rule(kRunDays, 1, local(2026, 3, 1, 2, 30)), UtcDate(2026, 10, 25, 1, 15), &d), 0);
  EXPECT_EQ(d, UtcDate(2026, 10, 26, 1, 30));
  EXPECT_EQ(RunWhen(rule(kRunDays, 1, local(2026, 3, 1, 2, 30)), UtcDate(2026, 3, 29, 1, 0), &d), 0);
  EXPECT_EQ(d, UtcDate(2026, 3, 29, 1, 0));  // asked at the gap's end: still due
}

// With a limit, a run counts at its latest occurrence before it, found across months
// and clock changes.
TEST(RunTest, LatestBeforeALimit) {
  ScopedZone zone("Europe/Berlin");
  // The base is nearly a year before the last limit, so the latest date must be found far from it
  // and across both clock changes.
  const std::vector<ScheduledRun> daily = {ScheduledRun{1, rule(kRunDays, 1, local(2026, 1, 1, 2, 30))}};
  struct {
    // The limit itself is not included: a limit of 00:30 UTC on 25 October, exactly on a run,
    // gives the run of the 24th.
    TDate limit;
    // At 01:45 UTC on 25 October the local clock shows 02:45 for the second time. The second
    // 02:30, at 01:30 UTC, does not count, so the answer stays at 00:30 UTC.
    TDate want;
  } cases[] = {
      {UtcDate(2026, 3, 29, 1, 0), UtcDate(2026, 3, 28, 1, 30)},      // the gap's end: not before it
      {UtcDate(2026, 3, 29, 1, 0, 1), UtcDate(2026, 3, 29, 1, 0)},
      {UtcDate(2026, 10, 25, 1, 45), UtcDate(2026, 10, 25, 0, 30)},   // in the repeated hour
      {UtcDate(2026, 10, 25, 0, 30), UtcDate(2026, 10, 24, 0, 30)},
      {local(2027, 1, 1, 2, 31), local(2027, 1, 1, 2, 30)},
  };
  for (const auto& c : cases) {
    TDate when;
    // With a limit and no from, the answer is a date already past, not the base or the next one.
    EXPECT_EQ(RunNext(daily, TDate(), 0, c.limit, &when), 1);
    EXPECT_EQ(when, c.want) << c.limit.ToFileTime();
  }
}

// Sets the thread last, so the same rule can be given to several threads.
ScheduledRun run(int32_t refnum, const RunInfo& info, int32_t thread = 0) {
  ScheduledRun r{refnum, info};
  r.info.thread = thread;
  return r;
}

TEST(RunTest, NextRunAndTies) {
  ScopedZone zone("America/New_York");
  const RunInfo at10 = rule(kRunDays, 1, local(2026, 12, 1, 10, 0));
  const RunInfo at9 = rule(kRunDays, 1, local(2026, 12, 1, 9, 0));
  const RunInfo onceAt9 = rule(kRunOnce, 0, local(2026, 12, 10, 9, 0));
  // Runs 1 and 2 share a time but not a thread, which makes them a tie; run 3 is an hour earlier
  // and wins while its time is still ahead.
  const std::vector<ScheduledRun> tied = {run(1, at10, 11), run(2, at10, 12), run(3, at9, 13)};
  const std::vector<ScheduledRun> tiedLater = {run(1, at10, 11), run(2, at10, 12), run(4, at10, 14)};
  // Two runs of one thread at the same time are no tie: the first listed answers even with which
  // 0.
  const std::vector<ScheduledRun> sameThread = {run(1, at10, 11), run(2, at10, 11)};
  // With the limit at 09:30 on the 14th, run 5 last counts on the 10th, run 6 on the 13th at 10:00
  // and run 7 on the 14th at 09:00. Thread 11 takes the later of its two dates, the 13th, under
  // its first run, 5. That is before thread 12's date, so 5 is the answer.
  const std::vector<ScheduledRun> held = {run(5, onceAt9, 11), run(6, at10, 11), run(7, at9, 12)};
  struct {
    const char* name;
    const std::vector<ScheduledRun>& runs;
    TDate from;
    // Picks among tied runs, counted from 1. With 0 a tie is answered by -1, and so is a number
    // past the last tied run.
    int which;
    TDate limit;
    // A run's number, 0 when no run has a date, or -1 when a tie is left open.
    int32_t want;
    TDate when;
  } cases[] = {
      {"earliest", tied, local(2026, 12, 14, 8, 0), 0, TDate(), 3, local(2026, 12, 14, 9, 0)},
      {"tie, which 0", tied, local(2026, 12, 14, 9, 30), 0, TDate(), -1, TDate()},
      {"tie, which 1", tied, local(2026, 12, 14, 9, 30), 1, TDate(), 1, local(2026, 12, 14, 10, 0)},
      {"tie, which 2", tied, local(2026, 12, 14, 9, 30), 2, TDate(), 2, local(2026, 12, 14, 10, 0)},
      {"tie, which 3", tied, local(2026, 12, 14, 9, 30), 3, TDate(), -1, TDate()},
      {"three tied, which 3", tiedLater, local(2026, 12, 14, 9, 30), 3, TDate(), 4, local(2026, 12, 14, 10, 0)},
      {"one thread", sameThread, local(2026, 12, 14, 9, 30), 0, TDate(), 1, local(2026, 12, 14, 10, 0)},
      {"none", {}, local(2026, 12, 14), 0, TDate(), 0, TDate()},
      // With a limit each run counts at its latest date before it; thread 11's runs
      // count as its first, at the later date.
      {"limit", held, TDate(), 0, local(2026, 12, 14, 9, 30), 5, local(2026, 12, 13, 10, 0)},
      {"limit, from", held, local(2026, 12, 14, 9, 30), 0, local(2026, 12, 14, 9, 30), 6, local(2026, 12, 14, 10, 0)},
  };
  for (const auto& c : cases) {
    TDate when = TDate::FromFileTime(1);
    EXPECT_EQ(RunNext(c.runs, c.from, c.which, c.limit, &when), c.want) << c.name;
    // After a tie is refused the date is not checked. With no runs it is, and must have been
    // cleared.
    if (c.want >= 0) {
      EXPECT_EQ(when, c.when) << c.name;
    }
  }
}

TEST(RunTest, DueRuns) {
  ScopedZone zone("Europe/Berlin");
  RunSchedule s;
  // Eight runs an hour apart, from 08:00 to 15:00, are more than the event array can take along
  // with the weekly run.
  for (int i = 0; i < 8; ++i) s.runs.push_back(run(10 + i, rule(kRunOnce, 0, local(2026, 12, 20, 8 + i, 0)), 0));
  // Added last but due first, so the events must come out by date and not in list order.
  s.runs.push_back(run(30, rule(kRunDays, 7, local(2026, 12, 6, 7, 0)), 0));
  RunEvent ev[kRunSummaryMax];
  const int n = RunDue(s, local(2026, 12, 14, 12, 0), ev, kRunSummaryMax);
  ASSERT_EQ(n, kRunSummaryMax);
  // The weekly run's missed date comes first, folded into its latest, then its next one.
  EXPECT_EQ(ev[0].run, 30);
  // The dates on the 6th and the 13th are both past at noon on the 14th. They make one event, at
  // the later date.
  EXPECT_EQ(ev[0].date, local(2026, 12, 13, 7, 0));
  EXPECT_EQ(ev[1].run, 30);
  EXPECT_EQ(ev[1].date, local(2026, 12, 20, 7, 0));
  for (int i = 2; i < n; ++i) {
    EXPECT_EQ(ev[i].zero, 0);
    // The first two events are the weekly run's, so event 2 is run 10 at 08:00, event 3 is run 11
    // at 09:00, and so on.
    EXPECT_EQ(ev[i].run, 10 + i - 2);
    EXPECT_EQ(ev[i].date, local(2026, 12, 20, 8 + i - 2, 0));
  }
  // Tied runs of two threads are both listed; nothing comes before the threshold.
  RunSchedule tie;
  tie.runs = {run(1, rule(kRunDays, 1, local(2026, 12, 1, 10, 0)), 11), run(2, rule(kRunDays, 1, local(2026, 12, 1, 10, 0)), 12)};
  // Without the threshold the runs would already be due on the 15th, and missed dates would be
  // listed too.
  tie.threshold = local(2026, 12, 16, 0, 0);
  RunEvent t[4];
  ASSERT_EQ(RunDue(tie, local(2026, 12, 14, 12, 0), t, 4), 4);
  EXPECT_EQ(std::vector<int32_t>({t[0].run, t[1].run, t[2].run, t[3].run}), std::vector<int32_t>({1, 2, 1, 2}));
  EXPECT_EQ(t[0].date, local(2026, 12, 16, 10, 0));
  EXPECT_EQ(t[1].date, local(2026, 12, 16, 10, 0));
  // The four events are two dates with both runs at each: the 16th, then the 17th.
  EXPECT_EQ(t[3].date, local(2026, 12, 17, 10, 0));
}

TEST(RunTest, SatisfyMovesOnDeletesOrSwitchesOff) {
  ScopedZone zone("Europe/Berlin");
  const TDate done = local(2026, 12, 14, 10, 0);
  RunSchedule s;
  s.runs = {run(1, rule(kRunDays, 1, local(2026, 12, 1, 10, 0)), 11),
            run(2, rule(kRunOnce, 0, local(2026, 12, 14, 10, 0)), 11),
            run(3, rule(kRunOnce, 0, local(2026, 12, 20, 10, 0)), 11),
            run(4, rule(kRunMonthDay, 1, local(2027, 1, 31, 10, 0)), 11),
            run(5, rule(kRunDays, 1, local(2026, 12, 1, 10, 0)), 12)};
  s.threshold = local(2026, 12, 14, 9, 0);
  // Copied before the first RunSatisfy changes s, so that both ways of treating once-runs start
  // from the same schedule.
  RunSchedule keep = s;
  RunChanges changes;
  RunSatisfy(&s, 11, done, true, &changes);
  EXPECT_EQ(changes.removed, std::vector<int32_t>({2}));               // a past once-run goes
  // Run 3 is listed although its date stays the same, and run 5 is not, as it belongs to thread
  // 12.
  EXPECT_EQ(changes.stored, std::vector<int32_t>({1, 3, 4}));
  EXPECT_TRUE(changes.thresholdRemoved);
  // Removing run 2 moves the rest up: index 1 is now run 3 and index 3 is run 5.
  ASSERT_EQ(s.runs.size(), 4u);
  // The run's date on the 14th equals done. A date that has just been run counts as used, so the
  // next is the 15th.
  EXPECT_EQ(s.runs[0].info.date, local(2026, 12, 15, 10, 0));
  EXPECT_EQ(s.runs[1].info.date, local(2026, 12, 20, 10, 0));          // a coming once-run stays
  EXPECT_EQ(s.runs[3].info.date, local(2026, 12, 1, 10, 0));           // another thread's run stays
  EXPECT_TRUE(s.threshold.IsDefault());

  RunChanges kept;
  // Thread 0 here means no choice by thread, so run 5 would be moved on too.
  RunSatisfy(&keep, 0, done, false, &kept);
  EXPECT_TRUE(kept.removed.empty());
  EXPECT_EQ(keep.runs[1].info.flags, kRunOff);  // switched off instead
  // Nothing was removed, so run 2 is still at index 1, and switching it off leaves its date alone.
  EXPECT_EQ(keep.runs[1].info.date, local(2026, 12, 14, 10, 0));

  // A monthly run on the base date's 31st keeps its day as it moves through short months.
  RunSchedule monthly;
  monthly.runs = {run(1, rule(kRunMonthDay, 1, local(2027, 1, 31, 10, 0)))};
  std::vector<TDate> dates;
  for (int i = 0; i < 3; ++i) {
    RunChanges c;
    // Each pass satisfies the run at its own current date, so the next step starts from the
    // shortened date. Were the day taken from that date, 28 February would lead to 28 March.
    RunSatisfy(&monthly, 0, monthly.runs[0].info.date, true, &c);
    dates.push_back(monthly.runs[0].info.date);
  }
  EXPECT_EQ(dates, std::vector<TDate>({local(2027, 2, 28, 10, 0), local(2027, 3, 31, 10, 0), local(2027, 4, 30, 10, 0)}));
  // A run on a fifth weekday keeps to the last one.
  RunSchedule fifth;
  fifth.runs = {run(1, rule(kRunMonthWeek, 1, local(2026, 12, 29, 8, 0)))};
  dates.clear();
  for (int i = 0; i < 3; ++i) {
    RunChanges c;
    RunSatisfy(&fifth, 0, fifth.runs[0].info.date, true, &c);
    // January and February 2027 have four Tuesdays, the last on the 26th and the 23rd. March has
    // five, and the answer must go back to the fifth, the 30th; a run that had become a fourth
    // Tuesday would give the 23rd.
    dates.push_back(fifth.runs[0].info.date);
  }
  EXPECT_EQ(dates, std::vector<TDate>({local(2027, 1, 26, 8, 0), local(2027, 2, 23, 8, 0), local(2027, 3, 30, 8, 0)}));
}

TEST(RunTest, TrimUpdateAndThreads) {
  ScopedZone zone("Europe/Berlin");
  RunSchedule s;
  s.runs = {run(1, rule(kRunDays, 1, local(1989, 1, 1)), 11), run(2, rule(kRunDays, 1, local(1989, 1, 1)), 12),
            run(3, rule(kRunDays, 2, local(2026, 12, 1, 10, 0)), 11), run(4, rule(kRunOnce, 0, local(2026, 12, 30, 8, 0)), 11)};
  RunSchedule trimmed = s;
  RunChanges c;
  // Runs 1 and 2 have the same old date, and only the one of thread 12 may go.
  RunTrim(&trimmed, 12, 0, &c);
  EXPECT_EQ(c.removed, std::vector<int32_t>({2}));
  RunChanges u;
  RunUpdate(&s, local(2026, 12, 14, 12, 0), &u);
  EXPECT_EQ(u.removed, std::vector<int32_t>({1, 2}));
  // Run 4 is still ahead and does not change, so it need not be stored again.
  EXPECT_EQ(u.stored, std::vector<int32_t>({3}));
  // Every second day from the 1st reaches the 13th, the last one before noon on the 14th. Runs 1
  // and 2 are gone, so this is index 0.
  EXPECT_EQ(s.runs[0].info.date, local(2026, 12, 13, 10, 0));
  EXPECT_EQ(s.runs[1].info.date, local(2026, 12, 30, 8, 0));

  // Built in a lambda so that need can be const although its flags are set after rule returns.
  const RunInfo need = [] {
    RunInfo r = rule(kRunDays, 1, local(2026, 12, 1));
    r.flags = kRunNeedsThread;
    return r;
  }();
  struct {
    const char* name;
    std::vector<int32_t> threads;
    std::vector<ScheduledRun> runs;
    // The threads the runs end up with, in list order.
    std::vector<int32_t> want;
  } cases[] = {
      {"one lost thread passes to the spare", {21, 22}, {run(1, need, 21), run(2, need, 9), run(3, need, 9)}, {21, 22, 22}},
      {"two lost threads are dropped", {21, 22}, {run(1, need, 21), run(2, need, 8), run(3, need, 9)}, {21, 21, 21}},
      {"no spare", {21}, {run(1, need, 21), run(2, need, 9)}, {21, 21}},
      {"a run without thread", {21, 22}, {run(1, rule(kRunDays, 1, local(2026, 12, 1)), 0), run(2, need, 0)}, {0, 21}},
      {"empty list", {}, {run(1, need, 9)}, {0}},
  };
  for (const auto& q : cases) {
    RunSchedule t;
    t.runs = q.runs;
    RunChanges qc;
    // One lost thread and one spare can be matched: both runs of thread 9 get 22. With two lost
    // threads, 8 and 9, it is unclear whose place 22 takes, so they all go to the first listed,
    // 21; the same happens when no spare is left. A run that needs no thread keeps its 0, and an
    // empty list leaves 0 for a run that does need one.
    RunQualifyThreads(&t, q.threads, &qc);
    std::vector<int32_t> got;
    for (const auto& r : t.runs) got.push_back(r.info.thread);
    EXPECT_EQ(got, q.want) << q.name;
  }
}

TEST(RunTest, StoredForm) {
  // The two bytes of the count differ, as do the four of the action below, so a wrong byte order
  // in the stored form cannot pass.
  RunInfo r = rule(kRunMonthDay, 0x1234, TDate::FromFileTime(77), 31);
  r.action = 0xA1B2C3D4;
  r.flags = kRunNeedsThread;
  r.thread = 9;
  r.skipped = 151;
  uint8_t b[kRunDataSize];
  r.Export(b);
  // Numbers are stored low byte first: the count 0x1234 appears as 0x34, 0x12. Neither the date's
  // 77 nor the thread's 9 appears, as the record holds only the rule.
  const uint8_t want[kRunDataSize] = {'.', 'N', 'U', 'R', 0, 1, 0, 1, 0xD4, 0xC3, 0xB2, 0xA1, 0x34, 0x12, 151, 0,
                                      5,   2,   31,  0,   0, 0, 0, 0, 0,    0,    0,    0};
  EXPECT_EQ(std::vector<uint8_t>(b, b + kRunDataSize), std::vector<uint8_t>(want, want + kRunDataSize));
  RunInfo back;
  ASSERT_EQ(back.Import(b), 0);
  // Date and thread are left out of these checks because Import has no bytes to read them from.
  EXPECT_EQ(back.action, r.action);
  EXPECT_EQ(back.count, r.count);
  EXPECT_EQ(back.kind, r.kind);
  EXPECT_EQ(back.flags, r.flags);
  EXPECT_EQ(back.day, r.day);
  EXPECT_EQ(back.skipped, r.skipped);
  // Spoils one letter of the tag at the front. The rest of the data is unchanged, so the tag alone
  // must make Import refuse it.
  b[3] = 'X';
  EXPECT_NE(back.Import(b), 0);
}

// A date as the test texts show it: the file time in decimal digits. This keeps the expected
// strings free of any local date format.
std::u16string ft(const TDate& d) { return TString::FromUtf8(std::to_string(d.ToFileTime())).Str(); }

TEST(RunTest, Texts) {
  ScopedZone zone("Europe/Berlin");
  ScopedSchedTexts texts;
  const TDate base = local(2026, 11, 30, 9, 0);
  // Being off adds a prefix but does not replace the text: the rule and its time still follow.
  RunInfo offOnce = rule(kRunOnce, 0, base);
  offOnce.flags = kRunOff;
  struct {
    const char* name;
    RunInfo run;
    // The weekday names shrink as their number grows: Wednesday alone is written out, two are
    // "Mon,Wed", and five are "Mo+Tu+We+Th+Fr", in other brackets. The weeks shown are day plus
    // one, so day 1 reads as "2 weeks". A month day of 0 is taken from the base, here the 31st.
    std::u16string want;
  } cases[] = {
      {"off", offOnce, u"off:once " + ft(base) + u" at " + ft(base)},
      {"now", rule(kRunOnce, 0, RunNowMarker()), u"now"},
      {"doc", rule(kRunOnce, 0, RunDocMarker()), u"doc"},
      {"never", rule(kRunDays, 1, local(1980, 1, 1)), u"never"},
      {"one weekday", rule(kRunWeekdays, Days({3}), base), u"1 weeks <Wednesday> at " + ft(base)},
      {"two weekdays", rule(kRunWeekdays, Days({1, 3}), base, 1), u"2 weeks <Mon,Wed> at " + ft(base)},
      {"five weekdays", rule(kRunWeekdays, Days({1, 2, 3, 4, 5}), base), u"1 weeks .(Mo+Tu+We+Th+Fr.) at " + ft(base)},
      {"days", rule(kRunDays, 3, base), u"every 3 days at " + ft(base)},
      {"month day", rule(kRunMonthDay, 2, local(2027, 1, 31, 10, 0)), u"every 2 months on the last 31st at " + ft(local(2027, 1, 31, 10, 0))},
      {"month week", rule(kRunMonthWeek, 1, local(2026, 12, 14, 8, 0)), u"every 1 months on the 2nd Monday at " + ft(local(2026, 12, 14, 8, 0))},
  };
  for (const auto& c : cases) {
    // Starts with other text, so a call that adds to it instead of replacing it fails.
    TString out(u"old");
    RunTimeText(c.run, &out);
    EXPECT_EQ(out.Str(), c.want) << c.name;
  }
  TString day, time;
  const TDate now = local(2026, 12, 14, 12, 0);
  RunNextText(RunNowMarker(), now, &day, &time);
  EXPECT_EQ(day.Str(), u"waiting");
  RunNextText(local(1980, 1, 1), now, &day, &time);
  EXPECT_EQ(day.Str(), u"never");
  RunNextText(local(2026, 12, 14, 23, 0), now, &day, &time);
  EXPECT_EQ(day.Str(), u"today");
  EXPECT_EQ(time.Str(), u"");
  // Only 13 hours after now, but on the next calendar day, so the day is named and a time is
  // given. A date still on the 14th, even at 23:00, gives "today" and an empty time.
  RunNextText(local(2026, 12, 15, 1, 0), now, &day, &time);
  EXPECT_EQ(day.Str(), u"day " + ft(local(2026, 12, 15, 1, 0)));
  EXPECT_EQ(time.Str(), u"time");
}

// A script controller for summaries: 'CSTV' answers its message when one is set,
// 'SkOT' names the action.
std::u16string& ScriptMessage() {
  // One string shared by the handler and the test. It outlives the test, so whoever sets it must
  // clear it.
  static std::u16string m;
  return m;
}
intptr_t scriptValue(ModuleData*, int32_t, uint32_t, intptr_t, TString* message) {
  // 0 means there is no message and leaves the argument untouched; 1 tells the caller to use the
  // text instead of a list of runs.
  if (ScriptMessage().empty()) return 0;
  *message = TString(ScriptMessage());
  return 1;
}
void scriptAction(ModuleData*, int32_t, TString* text, RunInfo* info) {
  // The first word is the action and the other nine are zero. The format shows the action as its
  // four letters, such as "Act0".
  const intptr_t w[10] = {intptr_t(info->action)};
  text->SPrintf(TString(u"%y"), w);
}

class RunSummaryTest : public KernelTest {};

TEST_F(RunSummaryTest, ListsAtMostSixRuns) {
  ScopedZone zone("Europe/Berlin");
  ScopedSchedTexts texts;
  ClassData* cls = Subclass(Root());
  ModDefine(cls, "CSTV"_fc, Hnd<scriptValue>);
  ModDefine(cls, "SkOT"_fc, Hnd<scriptAction>);
  ModuleData* scripts = NewOf(cls);
  const TDate now = local(2026, 12, 14, 12, 0);
  RunSchedule s;
  TString out(u"old");
  // Without a controller there is nothing to ask for the message or the action names, so the call
  // answers -1.
  EXPECT_EQ(RunSummaryText(s, nullptr, 5, 0, now, &out), -1);
  EXPECT_EQ(RunSummaryText(s, scripts, 5, 0, now, &out), 0);
  EXPECT_EQ(out.Str(), u"old");  // no runs: unchanged
  for (int i = 0; i < 8; ++i) {
    RunInfo r = rule(kRunOnce, 0, local(2026, 12, 20, 8 + i, 0));
    // Adding i changes the lowest byte, which is the last letter, so the actions run from "Act0"
    // to "Act7".
    r.action = "Act0"_fc + uint32_t(i);
    s.runs.push_back(ScheduledRun{10 + i, r});
  }
  EXPECT_EQ(RunSummaryText(s, scripts, 5, 0, now, &out), 0);
  // The empty prefix comes once, then a line of day, time and action for each run, up to
  // kRunSummaryMax. The later runs are left out without a note.
  std::u16string want = u"[]";
  for (int i = 0; i < kRunSummaryMax; ++i)
    want += u"day " + ft(local(2026, 12, 20, 8 + i, 0)) + u" time Act" + char16_t(u'0' + i) + u";";
  EXPECT_EQ(out.Str(), want);
  RunSchedule past;
  RunInfo off = rule(kRunOnce, 0, local(2026, 12, 20));
  off.flags = kRunOff;
  // One run is off and the other has a step of 0, so neither has a date. A schedule with such runs
  // gets a text of its own, while one with no runs leaves the text as it was.
  past.runs = {ScheduledRun{1, off}, ScheduledRun{2, rule(kRunDays, 0, local(2026, 12, 1))}};
  EXPECT_EQ(RunSummaryText(past, scripts, 5, 0, now, &out), 0);
  EXPECT_EQ(out.Str(), u"2 runs, none due");
  ScriptMessage() = u"held by the script";
  // The schedule still has eight runs ahead, which shows that the script's message comes before
  // the list.
  EXPECT_EQ(RunSummaryText(s, scripts, 5, 0, now, &out), 0);
  EXPECT_EQ(out.Str(), u"held by the script");
  ScriptMessage().clear();
  scripts->send("Dspo"_fc);
}

}  // namespace
