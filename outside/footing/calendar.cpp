// TCalendar: local calendar dates, and the conversion between them and moments.
#include <ctime>

#include "footing.h"

namespace {

constexpr int64_t kDayMs = 86400000;
// Seconds from 1601-01-01 to 1970-01-01, and file-time ticks per second and millisecond.
constexpr int64_t kEpochGap = 11644473600LL;
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMs = 10000;

// C++ division rounds toward zero, but days and years before the starting point need rounding
// down: -1 / 400 gives 0, floorDiv gives -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day comes last.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01. That date gives era 4 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int32_t y, m, d;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days, so the last day of a cycle stays in its year: doe 146096
  // gives 145999 / 365 = 399, not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{int32_t(yoe + era * 400 + (m <= 2)), int32_t(m), int32_t(d)};
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int32_t monthLength(int64_t y, int32_t m) {
  static const int32_t kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kLen[m - 1];
}

// The local offset from UTC, in seconds, in force at second t since 1970 UTC.
int64_t offsetAt(int64_t t) {
  const time_t tt = time_t(t);
  tm parts{};
  if (!localtime_r(&tt, &parts)) return 0;
  return parts.tm_gmtoff;
}

TDate dateOfSeconds(int64_t t, int64_t ms) {
  const int64_t s = t + kEpochGap;
  // File time starts in 1601, so an earlier moment gives an empty date.
  if (s < 0) return TDate();
  return TDate::FromFileTime(uint64_t(s * kTicksPerSecond + ms * kTicksPerMs));
}

}  // namespace

TCalendar::TCalendar(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
                     int32_t ms) {
  // ms_ holds local time as milliseconds since 1970. It must be set first, since SetTime keeps the
  // day it finds there. The day is not limited to the month as in SetDate: 30 February 2023
  // becomes 2 March.
  ms_ = daysFromCivil(year, month, day) * kDayMs;
  SetTime(hour, minute, second, ms);
}

TCalendar TCalendar::FromDate(const TDate& d) {
  const int64_t ft = int64_t(d.ToFileTime());
  const int64_t t = ft / kTicksPerSecond - kEpochGap;
  const int64_t ms = ft % kTicksPerSecond / kTicksPerMs;
  return FromMilliseconds((t + offsetAt(t)) * 1000 + ms);
}

TDate TCalendar::ToDate() const {
  const int64_t naive = floorDiv(ms_, 1000);
  const int64_t ms = ms_ - naive * 1000;
  // The offsets in force a day before and a day after bound the ones that can apply.
  const int64_t before = offsetAt(naive - 86400), after = offsetAt(naive + 86400);
  const int64_t ta = naive - before, tb = naive - after;
  // A candidate counts only if the offset it was computed with is really in force at that moment.
  const bool va = offsetAt(ta) == before, vb = offsetAt(tb) == after;
  if (before == after || (va && !vb)) return dateOfSeconds(ta, ms);
  if (vb && !va) return dateOfSeconds(tb, ms);
  if (va && vb) return dateOfSeconds(ta < tb ? ta : tb, ms);  // repeated: the first occurrence
  // Skipped: the first second at the later offset, between tb and ta.
  int64_t lo = tb < ta ? tb : ta, hi = tb < ta ? ta : tb;
  // Throughout, hi has the later offset and lo does not. With clocks going from +1 to +2 hours at
  // 01:00 UTC, local 02:30 searches 00:30 to 01:30 UTC and ends at 01:00, which is 03:00 local.
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    (offsetAt(mid) == after ? hi : lo) = mid;
  }
  return dateOfSeconds(hi, 0);
}

int32_t TCalendar::Year() const { return civilFromDays(DayNumber()).y; }
int32_t TCalendar::Month() const { return civilFromDays(DayNumber()).m; }
int32_t TCalendar::Day() const { return civilFromDays(DayNumber()).d; }
int64_t TCalendar::TimeOfDay() const { return ms_ - DayNumber() * kDayMs; }
int64_t TCalendar::DayNumber() const { return floorDiv(ms_, kDayMs); }

int32_t TCalendar::DayOfWeek() const {
  // Sunday is 0. The remainder is negative for days before 1969-12-28, hence the added 7.
  const int64_t w = (DayNumber() + 4) % 7;  // 1970-01-01 was a Thursday
  return int32_t(w < 0 ? w + 7 : w);
}

int32_t TCalendar::DaysInMonth() const {
  const Civil c = civilFromDays(DayNumber());
  return monthLength(c.y, c.m);
}

int32_t TCalendar::MonthWeek() const { return (Day() - 1) / 7 + 1; }

int32_t TCalendar::MonthWeekDay(int32_t dow, int32_t n) const {
  const Civil c = civilFromDays(DayNumber());
  const int64_t firstDow = (daysFromCivil(c.y, c.m, 1) + 4) % 7;
  // With the 1st on a Thursday (4), the second Monday is 1 + 4 + 7 = 12. An n below 1 counts as 1,
  // and one too large falls back to the last such weekday.
  int32_t day = 1 + int32_t(((dow - firstDow) % 7 + 7) % 7) + 7 * ((n < 1 ? 1 : n) - 1);
  const int32_t len = monthLength(c.y, c.m);
  while (day > len) day -= 7;
  return day;
}

void TCalendar::SetDate(int32_t year, int32_t month, int32_t day) {
  // Read before ms_ is replaced, as it is derived from it.
  const int64_t tod = TimeOfDay();
  const int32_t len = monthLength(year, month);
  ms_ = daysFromCivil(year, month, day > len ? len : day) * kDayMs + tod;
}

void TCalendar::SetTime(int32_t hour, int32_t minute, int32_t second, int32_t ms) {
  // Values out of range carry over: hour 24 is midnight of the next day.
  ms_ = DayNumber() * kDayMs + ((int64_t(hour) * 60 + minute) * 60 + second) * 1000 + ms;
}

void TCalendar::AddMonths(int64_t n) {
  const Civil c = civilFromDays(DayNumber());
  // Months are numbered through from year 0, so January 2023 less one is 24275, which is year
  // 2022, month 12. SetDate shortens the day: 31 January plus one month is the last of February.
  const int64_t index = int64_t(c.y) * 12 + (c.m - 1) + n;
  const int64_t y = floorDiv(index, 12);
  SetDate(int32_t(y), int32_t(index - y * 12 + 1), c.d);
}
