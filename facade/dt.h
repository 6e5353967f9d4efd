// The date, time and number field: a row of parts (month, day, year, weekday, week of the
// month, hour, minute, second, AM/PM marker, number, unit) laid out from footing's regional
// settings, one selected at a time and changed with the arrow keys, the drawn arrows or by
// typing. User-interface thread only; nothing here is locked.
#pragma once

#include <cstdint>

#include "facade/items.h"

// Part kinds; a kind also names its bit in DtData::partFlags (1 << kind).
enum DtPartKind : int16_t {
  dtpMonth = 1,
  dtpDay = 2,
  dtpYear = 3,
  dtpWeekday = 4,
  dtpWeek = 5,
  dtpHour = 6,
  dtpMinute = 7,
  dtpSecond = 8,
  dtpAmPm = 9,
  dtpDateSep = 10,
  dtpTimeSep = 11,
  dtpSpace = 12,
  dtpGap = 13,
  dtpNumber = 14,
  dtpUnit = 15,
};

// Value types given to 'Setu' (with the interval flag 1, types 1 to 6 hold a TDateStep).
enum DtType : int32_t {
  dttDate = 1,           // month, day, year
  dttDateWeekday = 2,    // + weekday
  dttMonthYear = 3,      // month name and year
  dttTime = 4,           // hour, minute (+ AM/PM in a 12-hour region)
  dttTimeSeconds = 5,    // hour, minute, second (+ AM/PM)
  dttDateWeek = 6,       // month, day, year, week of the month, weekday
  dttSecsMins = 7,       // number with unit Secs or Mins
  dttMinsHours = 8,      // number with unit Mins or Hors
  dttHoursDays = 9,      // number with unit Hors or Days
  dttNumber = 10,        // plain number
};

// Units of a number: index 0 Secs, 1 Mins, 2 Hors, 3 Days.
constexpr int32_t kDtUnitSeconds[4] = {1, 60, 3600, 86400};
// Factor from unit a to unit b: positive multiplies a seconds count, negative divides it.
int32_t DtUnitFactor(int32_t from, int32_t to);

// Arrow icons: down pressed, neither, up pressed (DtData::arrowState 0, 1, 2).
constexpr int32_t kDtIconDown = 20671, kDtIconNeutral = 20670, kDtIconUp = 20672;
constexpr int32_t kDtStyle = 32;
constexpr int32_t kDtSelectedColor = 44;
constexpr unsigned kDtDebugArea = 259;
constexpr int kDtMaxParts = 16;

// The old value kept while the owner is asked about a change.
struct SvUserVal {
  int32_t kind = 0;  // 0 date, 1 interval, 2 number
  TDate date;
  TDateStep step;
  int32_t number = 0;
  void* uv = nullptr;
  void* GetUv() { return kind == 0 ? static_cast<void*>(&date) : kind == 1 ? static_cast<void*>(&step) : &number; }
};

struct DtName {
  int16_t token = 0;
  TString text;
};
struct DtWidth {
  int32_t width = 0, overhang = 0;
};

// The Dt slice, constructed at 'Setu'. User-interface thread only.
struct DtData {
  int32_t hourZero = 0;
  int32_t minuteZero = 1, secondZero = 1;
  int32_t clock12 = 0;
  int32_t zeroHour = 0;
  int32_t monthZero = 0, dayZero = 0;
  int32_t fourDigitYear = 1;
  TString amText, pmText;
  TString dateSep, timeSep;
  int16_t partKinds[kDtMaxParts] = {};
  int16_t partWidths[kDtMaxParts] = {};
  int32_t partOverhang[kDtMaxParts] = {};
  DtName dayNames[7];
  DtName monthNames[12];
  TString unitNames[4];
  void* value = nullptr;  // TDate*, TDateStep* or &numberValue
  int16_t curPart = -1;
  int16_t partCount = 0;
  int16_t amKey = 0, pmKey = 0;
  int32_t partFlags = 0;
  int32_t isInterval = 0;
  int32_t hasDate = 0, hasTime = 0, isNumber = 0;
  int16_t typedNumber = 0;
  int16_t minYear = 1904, maxYear = 2099;
  int32_t monthNameMode = 0;
  int16_t firstUnit = 0, unitCount = 0;
  int32_t numberValue = 0;
  int16_t unit = 0;
  TRect iconRect;
  TRect arrowRect;
  TIcon arrowIcons[3];
  uint8_t arrowState = 255;
  DtWidth monthNameWidth, dayNameWidth, weekTextWidth, unitNameWidth;
  int32_t arrowHeld = 0;
};

// The class ('@dtm'), once built; null before.
extern ClassData* gDtClass;
DtData* DtDataOf(ModuleData* field);
// The rectangle of part i in item coordinates (empty for an index out of range).
TRect DtPartRect(ModuleData* field, int i);
// The text part i shows now (without the enabled or disabled template).
TString DtPartText(ModuleData* field, int i);

// ---- Selectors -----------------------------------------------------------------------------
// 'Setu'(owner, interval flag, type) -> 1 when the parts and arrows fit the item, else 0 (the
//   debug log then has "DT item not wide enough."). A new date field holds 1 January 1998,
//   00:00 local time; a number 0 seconds.
// 'DtGv'(out): copies the value: a TDate, a TDateStep, or a number's seconds into an int32_t.
// 'DtSv'(value or null): sets it (null: the current date and time, a zero interval, 0
//   seconds); redraws when it changed, a number always. No 'DtAH', no 'Attn'.
// 'dtdp'(graf or null, part) draws one part; 'dtad'(part, +1 or -1, event flags) steps one
//   part; 'dtsp'(part, value) -> 1 when the typed value was taken and kept, else 0.
// Sent upward ('ISAb'): 'DtAH'(field, old value*, current value*) before any change by the
//   user is kept (an answer of exactly 1 puts the old value back); 'Attn'(field) after.
// 'ISRt', 'ITnt' lay the parts out again; 'IUpd', 'IKey', 'IOpK', 'IKVt', 'ICDw', 'ICUp' as
//   for any item; 'MSch' (port 'PSCh') redraws.
