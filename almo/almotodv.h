// Time-of-day schedules as values: a day table of windows (start, grace, stop per
// weekday) and the answers drawn from it: the events of a day, the kind in force at
// a moment, the next change, and the summary text. The stored form of the table is
// in SCHEDFORMAT.md. Times of day are local (footing's TCalendar).
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "spine/fourchar.h"

// Minutes of the day run from 0 to kTodDayMinutes (midnight at the day's end).
constexpr int32_t kTodDayMinutes = 1440;

// Kinds of a time-of-day event; 0 ends a list.
constexpr uint32_t kTodActive = 1;
constexpr uint32_t kTodGrace = 2;
constexpr uint32_t kTodInactive = 4;

// Flags of a day table.
constexpr uint32_t kTodAlways = 0x1;    // always active
constexpr uint32_t kTodNever = 0x2;     // never active
constexpr uint32_t kTodByTable = 0x4;   // by the day table

constexpr uint32_t kTodTag = "Tod."_fc;
constexpr int kTodInfoSize = 112;
constexpr int kTodTextGroup = 18140;

// A moment used as a time of day: at 00:00 it stands for minute 0 on the first day
// of a month and for minute 1440 on any other day.
class TodDate {
 public:
  TodDate() = default;
  explicit TodDate(const TDate& d) : date_(d) {}
  const TDate& Date() const { return date_; }
  TDate& Date() { return date_; }
  // Local hour * 60 + minute; 00:00 is 1440 unless the day of the month is 1.
  int32_t TotalMinutes() const;
  // Sets the local time of day to minute m (1440: SetToMidnight); date kept.
  void SetFromMinutes(int32_t m);
  // Moves to 00:00 of the next local day.
  void SetToMidnight();
  // True at local 00:00:00.000.
  bool IsMidnight() const;

 private:
  TDate date_;
};

// A grace period: one date step of hours and minutes.
class TodGrace {
 public:
  TodGrace() = default;
  const TDateStep& Step() const { return step_; }
  int32_t TotalMinutes() const { return step_.Hours() * 60 + step_.Minutes(); }
  void SetFromMinutes(int32_t m);
  void SetToMidnight() { step_ = TDateStep(0, 0, 0, 24, 0, 0, 0); }

 private:
  TDateStep step_;
};

// The day table. Index 0 is Monday (the day after weekday 0), 6 Sunday.
struct TodInfo {
  int32_t start[7];
  int32_t grace[7];
  int32_t stop[7];
  uint32_t flags;
  uint8_t reserved[16];

  TodInfo() { Reset(); }
  // Zeroes the flags, the reserved bytes and the three day tables.
  void Reset();
  // The 112 stored bytes (persist header 'Tod.' 256 256, then the fields).
  void Export(uint8_t out[kTodInfoSize]) const;
  // Reads the stored bytes: 0, or a persist-header error (the table is then unchanged).
  int Import(const uint8_t in[kTodInfoSize]);
  // The table as the answers read it: with kTodAlways every day is start 0, grace 0,
  // stop 0; else with kTodNever start 1440, grace 0, stop 0. Flags unchanged.
  TodInfo Effective() const;
};

// The day index of a local date: (weekday + 6) mod 7.
int32_t TodDayIndex(const TCalendar& c);

struct TodEvent {
  uint32_t kind = 0;
  int32_t minute = 0;
  TodDate date;
};

// The events of day index day, in order: at most four, the first at minute 0.
// Answers their number; dates are left default.
int TodDayEvents(int32_t day, const TodInfo& info, TodEvent out[4]);

// A schedule's data as the answers need it: the stored table and the threshold
// (default date: none), before which the schedule is inactive.
struct TodSchedule {
  TodInfo info;
  TDate threshold;
};

// The kind in force at when, from the day's events dated as TodWeek dates them
// (a repeated hour's second pass lies after them): 0 and *kind, or -1 when none.
int TodKindAt(const TodSchedule& s, const TDate& when, uint32_t* kind);
// Up to 32 events of the eight local days from from's day on, each dated, with runs
// of the same kind merged (a grace right after an inactive event is dropped).
// Answers their number.
int TodWeek(const TodInfo& effective, const TDate& from, TodEvent out[32]);
// The next change at or after from of a kind in mask: 0 with *kind and *out, or -1
// (none, or a schedule that is always or never active once past its threshold).
int TodNextChange(const TodSchedule& s, const TDate& from, uint32_t mask, uint32_t* kind, TDate* out);
// The summary text of the schedule as seen at now (texts of kTodTextGroup).
void TodSummaryText(const TodSchedule& s, const TDate& now, TString* out);
// Whether the schedule has a summary worth showing: false only when it is active
// at the default date and never changes.
bool TodHasSummary(const TodSchedule& s);
