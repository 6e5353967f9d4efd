// Next-run answers of many run schedules over years, and a year's search for one
// schedule (the latest occurrence before a limit a year on). Not a test: run by hand.
//   schedule_bench [schedules] [years]      (default 1000, 10; local time Europe/Berlin)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "almo/almoskrv.h"

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

TDate plusSecond(const TDate& d) { return TDate::FromFileTime(d.ToFileTime() + 10000000); }

// Schedule i: one to three runs of every kind, at times and steps that vary with i.
RunSchedule makeSchedule(int i) {
  RunSchedule s;
  for (int k = 0; k <= i % 3; ++k) {
    RunInfo r;
    const int v = i * 7 + k * 13;
    r.date = TCalendar(2026, 1 + v % 12, 1 + v % 28, v % 24, (v * 5) % 60).ToDate();
    r.kind = uint8_t(1 + v % 7);
    if (r.kind == kRunOnce) r.kind = kRunDays;
    r.count = r.kind == kRunWeekdays ? uint16_t(1 + v % 127) : uint16_t(1 + v % 4);
    r.day = r.kind == kRunWeekdays ? uint8_t(v % 2) : (r.kind == kRunMonthDay ? uint8_t(v % 32) : 0);
    r.thread = 100 + k;
    s.runs.push_back(ScheduledRun{i * 10 + k, r});
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int schedules = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int years = argc > 2 ? std::atoi(argv[2]) : 10;
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  std::vector<RunSchedule> all;
  for (int i = 0; i < schedules; ++i) all.push_back(makeSchedule(i));
  const TDate start = TCalendar(2027, 1, 1).ToDate(), end = TCalendar(2027 + years, 1, 1).ToDate();

  double t = Now();
  long answers = 0;
  for (const RunSchedule& s : all) {
    TDate from = start, when;
    for (;;) {
      int32_t r = RunNext(s.runs, from, 0, TDate(), &when);
      if (r < 0) r = RunNext(s.runs, from, 1, TDate(), &when);
      if (r <= 0 || when.ToFileTime() >= end.ToFileTime()) break;
      ++answers;
      from = plusSecond(when);
    }
  }
  const double walk = Now() - t;
  std::printf("%d schedules over %d years: %ld next-run answers in %.3f s (%.2f us each)\n", schedules, years,
              answers, walk, answers ? walk * 1e6 / double(answers) : 0.0);

  // A year's search: from the base date, the latest occurrence before a limit a year on.
  RunSchedule daily;
  RunInfo r;
  r.kind = kRunDays;
  r.count = 1;
  r.date = TCalendar(2027, 1, 1, 2, 30).ToDate();
  daily.runs.push_back(ScheduledRun{1, r});
  const TDate limit = TCalendar(2028, 1, 1).ToDate();
  const int rounds = 200;
  TDate when;
  t = Now();
  for (int i = 0; i < rounds; ++i) RunNext(daily.runs, TDate(), 0, limit, &when);
  const double year = (Now() - t) / rounds;
  std::printf("a year's search for one daily schedule: %.3f ms\n", year * 1e3);
  return 0;
}
