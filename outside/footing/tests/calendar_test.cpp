// TCalendar: calendar fields and arithmetic, and local times across clock changes.
#include <gtest/gtest.h>

#include "footing/footing.h"
#include "footing/tests/zone.h"

namespace {

TEST(CalendarTest, FieldsAndWeekdays) {
  struct {
    int y, m, d, dow, len, week;
  } cases[] = {
      {1970, 1, 1, 4, 31, 1},  {2026, 12, 14, 1, 31, 2}, {2024, 2, 29, 4, 29, 5}, {2023, 2, 28, 2, 28, 4},
      {2000, 2, 1, 2, 29, 1},  {1900, 2, 8, 4, 28, 2},   {1, 1, 1, 1, 31, 1},     {4000, 12, 31, 0, 31, 5},
      {1601, 1, 1, 1, 31, 1},
  };
  for (const auto& c : cases) {
    TCalendar t(c.y, c.m, c.d, 13, 45, 6, 789);
    EXPECT_EQ(t.Year(), c.y);
    EXPECT_EQ(t.Month(), c.m);
    EXPECT_EQ(t.Day(), c.d);
    EXPECT_EQ(t.Hour(), 13);
    EXPECT_EQ(t.Minute(), 45);
    EXPECT_EQ(t.Second(), 6);
    EXPECT_EQ(t.Millisecond(), 789);
    EXPECT_EQ(t.DayOfWeek(), c.dow) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(t.DaysInMonth(), c.len) << c.y << "-" << c.m;
    EXPECT_EQ(t.MonthWeek(), c.week);
  }
}

TEST(CalendarTest, MonthWeekDayAndMonthSteps) {
  TCalendar dec(2026, 12, 14);  // December 2026 begins on a Tuesday
  EXPECT_EQ(dec.MonthWeekDay(2, 1), 1);
  EXPECT_EQ(dec.MonthWeekDay(1, 1), 7);
  EXPECT_EQ(dec.MonthWeekDay(1, 2), 14);
  EXPECT_EQ(dec.MonthWeekDay(4, 5), 31);  // a fifth Thursday exists
  EXPECT_EQ(dec.MonthWeekDay(5, 5), 25);  // no fifth Friday: the last one

  TCalendar jan31(2024, 1, 31, 8, 0);
  jan31.AddMonths(1);
  EXPECT_EQ(jan31, TCalendar(2024, 2, 29, 8, 0));
  jan31.AddMonths(-14);
  EXPECT_EQ(jan31, TCalendar(2022, 12, 29, 8, 0));
  TCalendar t(2023, 3, 31);
  t.SetDate(2023, 4, 31);
  EXPECT_EQ(t, TCalendar(2023, 4, 30));
  t.AddDays(-365);
  EXPECT_EQ(t, TCalendar(2022, 4, 30));
}

// Local times and moments in two zones, across both clock changes of 2026.
TEST(CalendarTest, ClockChanges) {
  struct {
    const char* zone;
    TCalendar local;
    TDate moment;       // what ToDate gives
    TCalendar back;     // FromDate of that moment
  } cases[] = {
      // Berlin: 29 March 02:00 becomes 03:00; 25 October 03:00 becomes 02:00.
      {"Europe/Berlin", TCalendar(2026, 1, 15, 12, 0), UtcDate(2026, 1, 15, 11, 0), TCalendar(2026, 1, 15, 12, 0)},
      {"Europe/Berlin", TCalendar(2026, 7, 1, 12, 0, 1, 5), UtcDate(2026, 7, 1, 10, 0, 1, 5),
       TCalendar(2026, 7, 1, 12, 0, 1, 5)},
      {"Europe/Berlin", TCalendar(2026, 3, 29, 1, 59), UtcDate(2026, 3, 29, 0, 59), TCalendar(2026, 3, 29, 1, 59)},
      {"Europe/Berlin", TCalendar(2026, 3, 29, 2, 0), UtcDate(2026, 3, 29, 1, 0), TCalendar(2026, 3, 29, 3, 0)},
      {"Europe/Berlin", TCalendar(2026, 3, 29, 2, 30, 15, 500), UtcDate(2026, 3, 29, 1, 0),
       TCalendar(2026, 3, 29, 3, 0)},
      {"Europe/Berlin", TCalendar(2026, 3, 29, 3, 0), UtcDate(2026, 3, 29, 1, 0), TCalendar(2026, 3, 29, 3, 0)},
      {"Europe/Berlin", TCalendar(2026, 10, 25, 2, 30), UtcDate(2026, 10, 25, 0, 30),
       TCalendar(2026, 10, 25, 2, 30)},
      {"Europe/Berlin", TCalendar(2026, 10, 25, 3, 0), UtcDate(2026, 10, 25, 2, 0), TCalendar(2026, 10, 25, 3, 0)},
      // New York: 8 March 02:00 becomes 03:00; 1 November 02:00 becomes 01:00.
      {"America/New_York", TCalendar(2026, 3, 8, 2, 45), UtcDate(2026, 3, 8, 7, 0), TCalendar(2026, 3, 8, 3, 0)},
      {"America/New_York", TCalendar(2026, 11, 1, 1, 30), UtcDate(2026, 11, 1, 5, 30),
       TCalendar(2026, 11, 1, 1, 30)},
      {"America/New_York", TCalendar(2026, 11, 1, 2, 0), UtcDate(2026, 11, 1, 7, 0), TCalendar(2026, 11, 1, 2, 0)},
      {"UTC", TCalendar(1601, 1, 1, 0, 0), TDate(), TCalendar(1601, 1, 1)},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    const TDate m = c.local.ToDate();
    EXPECT_EQ(m, c.moment) << c.zone << " " << c.local.Milliseconds();
    EXPECT_EQ(TCalendar::FromDate(m), c.back) << c.zone << " " << c.local.Milliseconds();
  }
  // The second pass of a repeated hour reads as the same local time.
  ScopedZone zone("Europe/Berlin");
  EXPECT_EQ(TCalendar::FromDate(UtcDate(2026, 10, 25, 1, 30)), TCalendar(2026, 10, 25, 2, 30));
  EXPECT_EQ(TCalendar(1500, 1, 1).ToDate(), TDate());
  // Moments compare in time order.
  EXPECT_LT(UtcDate(2026, 10, 25, 0, 30), UtcDate(2026, 10, 25, 1, 30));
  EXPECT_GE(UtcDate(2026, 10, 25, 1, 30), UtcDate(2026, 10, 25, 1, 30));
}

}  // namespace

// Mac dates: seconds since 1904-01-01 00:00 with no zone, 0 for no date.
TEST(CalendarTest, MacDates) {
  constexpr uint64_t kTicks = 10000000ULL;
  constexpr uint64_t k1904 = 9561628800ULL;  // seconds from 1601 to 1904
  const struct {
    uint32_t mac;
    uint64_t fileSeconds;
  } table[] = {
      {1, k1904 + 1},
      {2082844800u, 11644473600ULL},  // 1970-01-01
      {0xFFFFFFFFu, k1904 + 0xFFFFFFFFULL},  // 2040-02-06 06:28:15
  };
  for (const auto& c : table) {
    const TDate d = TDate::FromMacDateTime(c.mac);
    EXPECT_EQ(d.ToFileTime(), c.fileSeconds * kTicks) << c.mac;
    EXPECT_EQ(d.ToMacDateTime(), c.mac);
  }
  EXPECT_TRUE(TDate::FromMacDateTime(0).IsDefault());
  EXPECT_EQ(TDate().ToMacDateTime(), 0u);
  // Parts of a second are dropped; moments a Mac date cannot hold give 0.
  EXPECT_EQ(TDate::FromFileTime((k1904 + 5) * kTicks + 9999999).ToMacDateTime(), 5u);
  EXPECT_EQ(TDate::FromFileTime((k1904 - 1) * kTicks).ToMacDateTime(), 0u);
  EXPECT_EQ(TDate::FromFileTime((k1904 + 0x100000000ULL) * kTicks).ToMacDateTime(), 0u);
}
