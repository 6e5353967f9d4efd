// The date, time and number field.
#include "facade/dt.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "facade/wind.h"
#include "spine/debuglog.h"
#include "spine/threads.h"

// Shows a date, a time, an interval or a number as a row of parts and lets the user edit one part
// at a time. Setup picks the kind of value and the part flags, and layout turns those flags and
// the regional settings into part kinds, widths and the arrow rectangle. Keys and arrow clicks end
// in 'dtad' (step a part) or 'dtsp' (set a part), which compute a new value and hand it to change.
// That function stores the value, lets the owner chain veto it, and redraws the parts whose text
// differs. The handlers share the DtData slice, where curPart is the part being edited, or -1.
ClassData* gDtClass = nullptr;

namespace {

using Obj = ModuleData;

DtData* D(Obj* o) { return SliceOf<DtData>(o, gDtClass); }

constexpr uint32_t kModifiers = ueShift | ueControl | ueAlt;

// A month outside 1 to 12 counts as 31 days, so no calendar is built from a bad month.
int32_t monthLength(int32_t month, int32_t year) {
  return month < 1 || month > 12 ? 31 : TCalendar(year, month, 1).DaysInMonth();
}
// The remainder takes the sign of v in C++, so n is added and the remainder taken again: wrap(-1,
// 12) gives 11. n must be positive.
int32_t wrap(int32_t v, int32_t n) { return ((v % n) + n) % n; }
// Relies on the separator kinds being numbered together, from dtpDateSep to dtpGap. A new kind
// placed between them could not be edited.
bool editable(int16_t kind) { return kind < dtpDateSep || kind > dtpGap; }
bool dateKind(int16_t kind) { return kind >= dtpMonth && kind <= dtpYear; }
bool clockKind(int16_t kind) { return kind >= dtpHour && kind <= dtpSecond; }

TString num(const char* fmt, int32_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, v);
  return TString::FromUtf8(buf);
}
// An empty or all-space text gives 0, which the key handling treats as having no key.
char16_t firstNonSpace(const TString& s) {
  for (char16_t c : s.Str())
    if (c != u' ') return c;
  return 0;
}
// Changes only the letters a to z; other characters are compared as they are.
char16_t fold(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }
bool regional(int token) { return TokenToString(token, 0).GetAt(0) == u'1'; }

// ---- The value ---------------------------------------------------------------------------
// A date's local components.
struct Cal {
  int32_t y, mo, d, h, mi, s, ms;
};
Cal calOf(const TDate& date) {
  const TCalendar c = TCalendar::FromDate(date);
  return Cal{c.Year(), c.Month(), c.Day(), c.Hour(), c.Minute(), c.Second(), c.Millisecond()};
}
TDate dateOf(const Cal& c) { return TCalendar(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms).ToDate(); }
int32_t weekdayOf(const Cal& c) { return TCalendar(c.y, c.mo, c.d).DayOfWeek(); }
// Days 1 to 7 give 1 and days 29 to 31 give 5.
int32_t weekOf(const Cal& c) { return (c.d - 1) / 7 + 1; }
// True when the same weekday a week later falls outside the month: in a 30-day month day 24
// qualifies (31 > 30) and day 23 does not.
bool lastWeek(const Cal& c) { return c.d + 7 > monthLength(c.mo, c.y); }
// The day of (y, mo) that is the n-th weekday dow (n 5: the last one).
int32_t nthWeekday(int32_t y, int32_t mo, int32_t dow, int32_t n) { return TCalendar(y, mo, 1).MonthWeekDay(dow, n); }

// Valid only when the field holds a date. The value pointer has no type of its own, so isNumber
// and isInterval must be checked first, here and for stepP.
TDate* dateP(DtData* d) { return static_cast<TDate*>(d->value); }
TDateStep* stepP(DtData* d) { return static_cast<TDateStep*>(d->value); }

// isNumber is tested before isInterval because number fields have both flags set, while their
// value points at a plain integer.
SvUserVal save(DtData* d) {
  SvUserVal v;
  if (d->isNumber) {
    v.kind = 2;
    v.number = d->numberValue;
  } else if (d->isInterval) {
    v.kind = 1;
    v.step = *stepP(d);
  } else {
    v.kind = 0;
    v.date = *dateP(d);
  }
  v.uv = v.GetUv();
  return v;
}
// The unit is put back only for numbers, where a change of unit alters the unit and numberValue
// together.
void restore(DtData* d, SvUserVal& v, int16_t oldUnit) {
  if (v.kind == 2) {
    d->numberValue = v.number;
    d->unit = oldUnit;
  } else if (v.kind == 1) {
    *stepP(d) = v.step;
  } else {
    *dateP(d) = v.date;
  }
}

int32_t stepField(const TDateStep& s, int16_t kind) {
  switch (kind) {
    case dtpMonth: return s.Months();
    case dtpDay: return s.Days();
    case dtpYear: return s.Years();
    case dtpHour: return s.Hours();
    case dtpMinute: return s.Minutes();
    case dtpSecond: return s.Seconds();
    default: DEBUG_FAIL(); return 0;
  }
}
TDateStep withField(const TDateStep& s, int16_t kind, int32_t v) {
  // A step is rebuilt from all seven components, so the fields that were not named keep their
  // values, milliseconds included.
  int32_t f[7] = {s.Years(), s.Months(), s.Days(), s.Hours(), s.Minutes(), s.Seconds(), s.Milliseconds()};
  switch (kind) {
    case dtpYear: f[0] = v; break;
    case dtpMonth: f[1] = v; break;
    case dtpDay: f[2] = v; break;
    case dtpHour: f[3] = v; break;
    case dtpMinute: f[4] = v; break;
    case dtpSecond: f[5] = v; break;
    default: DEBUG_FAIL(); break;
  }
  return TDateStep(f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
}

// A unit outside 0 to 3 falls back to 0, which keeps the table lookups made with the result in
// bounds.
int32_t unitOf(DtData* d) {
  if (d->unit < 0 || d->unit > 3) {
    DEBUG_FAIL();
    return 0;
  }
  return d->unit;
}

// ---- Part texts --------------------------------------------------------------------------
TString weekText(const Cal& c) {
  static constexpr uint32_t keys[4] = {"Frst"_fc, "Secd"_fc, "Thrd"_fc, "Frth"_fc};
  // The last week is tested first, so a fourth weekday that is also the month's last reads as
  // last: day 24 of a 28-day month. The clamp below keeps the index inside the four keys.
  if (lastWeek(c)) return TString(18753, "last"_fc);
  return TString(18753, keys[std::clamp(weekOf(c), 1, 4) - 1]);
}

// Separators and number parts are answered before the value is read as a step or a date, because
// in a number field the value is neither. An index outside the parts gives an empty text.
TString partText(DtData* d, int i) {
  if (i < 0 || i >= d->partCount) return TString();
  const int16_t kind = d->partKinds[i];
  switch (kind) {
    case dtpDateSep: return d->dateSep;
    case dtpTimeSep: return d->timeSep;
    case dtpSpace: return TString(u" ");
    case dtpGap: return TString();
    // Integer division drops what is left below one unit: 150 with a unit of 60 seconds shows 2.
    case dtpNumber: return num("%d", d->numberValue / kDtUnitSeconds[unitOf(d)]);
    case dtpUnit: return d->unitNames[unitOf(d)];
    default: break;
  }
  if (d->isInterval) {
    const TDateStep& s = *stepP(d);
    switch (kind) {
      case dtpMonth: return num(d->monthZero ? "%02d" : "%d", s.Months());
      case dtpDay: return num(d->dayZero ? "%02d" : "%d", s.Days());
      case dtpYear: return d->fourDigitYear ? num("%04d", s.Years()) : num("%02d", s.Years() % 100);
      case dtpHour: return num(d->hourZero ? "%02d" : "%d", s.Hours());
      case dtpMinute: return num("%02d", s.Minutes());
      case dtpSecond: return num("%02d", s.Seconds());
      default: DEBUG_FAIL(); return TString();
    }
  }
  const Cal c = calOf(*dateP(d));
  switch (kind) {
    case dtpMonth:
      return d->monthNameMode ? d->monthNames[c.mo - 1].text : num(d->monthZero ? "%02d" : "%d", c.mo);
    case dtpDay: return num(d->dayZero ? "%02d" : "%d", c.d);
    case dtpYear: return d->fourDigitYear ? num("%04d", c.y) : num("%02d", c.y % 100);
    case dtpWeekday: return d->dayNames[weekdayOf(c)].text;
    case dtpWeek: return weekText(c);
    case dtpHour: {
      int32_t h = c.h;
      // On the 12-hour clock 13 becomes 1 and 0 becomes 12. With zeroHour set, that 12 then
      // becomes 0, for noon as well as midnight.
      if (d->clock12) {
        if (h > 12) h -= 12;
        else if (h == 0) h = 12;
        if (h == 12 && d->zeroHour) h = 0;
      }
      return num(d->hourZero ? "%02d" : "%d", h);
    }
    case dtpMinute: return num("%02d", c.mi);
    case dtpSecond: return num("%02d", c.s);
    case dtpAmPm: return c.h < 12 ? d->amText : d->pmText;
    default: return TString();
  }
}

// ---- Drawing ------------------------------------------------------------------------------
int32_t textWidth(TGraf* g, const TString& t) {
  TPoint size{};
  g->TextDimen(t, TRect(0, 0, 10000, 1000), 0, &size);
  return size.x;
}

TRect partRect(Obj* self, int i) {
  DtData* d = D(self);
  if (i < 0 || i >= d->partCount) return TRect();
  const TRect own = itemRect(self);
  // The row starts 3 pixels inside the item, and each part begins where the widths before it end.
  // With the item's left at 100 and widths 20 and 5, part 2 starts at 128.
  int32_t x = own.left + 3;
  for (int k = 0; k < i; ++k) x += d->partWidths[k];
  return TRect(x, own.top + 2, x + d->partWidths[i], own.bottom - 2);
}

// The end test comes first in both of these functions, so the neighbour is never read outside the
// used parts.
bool afterGap(DtData* d, int i) { return i == 0 || d->partKinds[i - 1] == dtpGap; }
bool beforeGap(DtData* d, int i) { return i == d->partCount - 1 || d->partKinds[i + 1] == dtpGap; }

void drawPart(Obj* self, TGraf* graf, int i) {
  DtData* d = D(self);
  if (i < 0 || i >= d->partCount || !itemShown(self)) return;
  TGrafFact f(self, graf, 0, 0);
  TGraf* g = f();
  g->TextSetDrawstyle(kDtStyle, 0);
  const TRect r = partRect(self, i);
  const int16_t kind = d->partKinds[i];
  // A gap is four pixel columns wide, matching the width layout gives it: the outer two share one
  // pen, and each inner column has its own.
  if (kind == dtpGap) {
    g->SetPen(TPen{2, 1});
    g->MoveTo(r.left, r.top);
    g->LineTo(r.left, r.bottom);
    g->MoveTo(r.left + 3, r.top);
    g->LineTo(r.left + 3, r.bottom);
    g->SetPen(TPen{13, 1});
    g->MoveTo(r.left + 1, r.top - 1);
    g->LineTo(r.left + 1, r.bottom);
    g->SetPen(TPen{1, 1});
    g->MoveTo(r.left + 2, r.top);
    g->LineTo(r.left + 2, r.bottom);
    return;
  }
  const bool selected = i == d->curPart;
  if (selected) {
    // The highlight leaves one row at the top and one at the bottom in the plain colour, so all
    // the pixels of an earlier drawing are still covered.
    g->FillRect(TRect(r.left, r.top + 1, r.right, r.bottom - 1), kDtSelectedColor);
    g->FillRect(TRect(r.left, r.top, r.right, r.top + 1), 0);
    g->FillRect(TRect(r.left, r.bottom - 1, r.right, r.bottom), 0);
  } else {
    g->FillRect(r, 0);
  }
  if (kind == dtpSpace) return;
  const TString text = partText(d, i);
  // Words start at the left edge, while digits are set against the right edge so that the last
  // digit stays in place when their number changes.
  const bool fromLeft = kind == dtpWeekday || kind == dtpWeek || kind == dtpAmPm || kind == dtpUnit ||
                        (kind == dtpMonth && d->monthNameMode);
  int32_t x;
  if (fromLeft) {
    x = r.left + (afterGap(d, i) ? 2 : 1);
  } else {
    x = r.right - textWidth(g, text) - (d->partOverhang[i] ? 1 : 0) - (beforeGap(d, i) ? 1 : 0);
  }
  TString shown;
  // The format takes the address of this string, so it needs a named variable that lives until
  // SPrintf returns.
  TString arg = text;
  const intptr_t words[10] = {ToWord(&arg)};
  shown.SPrintf(TString(18410, itemEnabled(self) ? "None"_fc : "Disa"_fc), words);
  g->TextRect(shown, TRect(x, r.top, r.right + 8, r.bottom), selected ? 6 : 2);
}

// Arrow icon state: 0 down pressed, 1 neither, 2 up pressed.
void drawArrows(Obj* self, int state, bool force) {
  DtData* d = D(self);
  if (!itemShown(self)) return;
  // A repeated state is skipped to avoid needless repainting. force is for callers that have just
  // erased the item, when arrowState no longer matches the screen.
  if (uint8_t(state) == d->arrowState && !force) return;
  TGrafFact f(self, nullptr, 0, 0);
  TRgn r;
  r.DefineRect(d->arrowRect);
  self->send("IErR"_fc, f(), &r);
  if (state >= 0 && state <= 2) f()->PaintIcon(d->arrowIcons[state], d->iconRect.LeftTop());
  d->arrowState = uint8_t(state);
}
void eraseArrows(Obj* self) {
  DtData* d = D(self);
  if (itemShown(self)) {
    TRgn r;
    r.DefineRect(d->arrowRect);
    self->send("IErR"_fc, 0, &r);
  }
  // 255 matches none of the three icon states, so the next drawArrows call paints even without
  // force.
  d->arrowState = 255;
}

// The order matters: erasing clears the whole item, then the frame goes down, then the parts and
// the arrows on top.
void dtUpdate(Obj* self, TGraf* graf, TRgn* rgn) {
  DtData* d = D(self);
  if (!itemShown(self)) return;
  self->send("IVlR"_fc, rgn);
  TGrafFact f(self, graf, 0, 0);
  TGraf* g = f();
  self->send("IErs"_fc, g);
  if (d->partCount == 0) return;
  TRect u = partRect(self, 0);
  for (int i = 1; i < d->partCount; ++i) u.Union(partRect(self, i));
  const int32_t top = u.top, bottom = u.bottom;
  u.InflateRect(6, 4);
  // The item draws only inside its own rectangle: the frame is kept there.
  u.Intersection(itemRect(self));
  DrawItemFrame(self, g, &u, 1);
  // The first part starts at the item's left + 3; inflating by 6 and clipping brings the frame
  // back to the item's left, so this line at + 2 runs just beside the part. The part fills do not
  // reach that column.
  g->SetPen(TPen{0, 1});
  g->MoveTo(u.left + 2, top);
  g->LineTo(u.left + 2, bottom);
  g->MoveTo(u.right - 3, top);
  g->LineTo(u.right - 3, bottom);
  // Parts are drawn by message, so a replaced 'dtdp' handler also applies to a full update.
  for (int i = 0; i < d->partCount; ++i) self->send("dtdp"_fc, g, i);
  // Forced, because the erase above removed the arrows while arrowState still says they are there.
  if (d->curPart >= 0) drawArrows(self, 1, true);
}

// Redraws the part that changed (day, weekday and week only when their text did) and every
// other part whose text changed.
void redrawChanged(Obj* self, int changed, const TString* before) {
  DtData* d = D(self);
  for (int i = 0; i < d->partCount; ++i) {
    const int16_t k = d->partKinds[i];
    const bool always = i == changed && k != dtpDay && k != dtpWeekday && k != dtpWeek;
    // before must hold the texts of this same part list, taken before the change. Changing the
    // month can also change the weekday text, which is why every part is compared.
    if (always || !(partText(d, i) == before[i])) self->send("dtdp"_fc, 0, i);
  }
}
void snapshot(DtData* d, TString* out) {
  for (int i = 0; i < d->partCount; ++i) out[i] = partText(d, i);
}

// ---- Layout -----------------------------------------------------------------------------
void append(DtData* d, int16_t kind) {
  // Kinds beyond kDtMaxParts are dropped, which keeps partKinds and the snapshot arrays of that
  // size in bounds.
  if (d->partCount < kDtMaxParts) d->partKinds[d->partCount++] = kind;
}

// Rebuilds the part list, the widths and the arrow position from partFlags and the current
// settings, leaving the value alone. Returns false when the arrows end beyond the item's right
// edge; the layout is still complete and usable then.
bool layout(Obj* self) {
  DtData* d = D(self);
  d->partCount = 0;
  TGrafFact f(self, nullptr, 0, 0);
  TGraf* g = f();
  g->TextSetDrawstyle(kDtStyle, 0);
  const int32_t wide = std::max(textWidth(g, u"88"), 1);
  if (d->hasDate) {
    int order = TokenToString(25, 0).GetAt(0) - u'0';
    // Any first character other than 0 to 5 selects order 0, so kOrders is indexed within its six
    // rows.
    if (order < 0 || order > 5) order = 0;
    d->dateSep = TokenToString(23, 0);
    d->monthZero = regional(27);
    d->dayZero = regional(28);
    if (d->monthNameMode) {
      // Row 3 begins 1, 3, and the flags of the month name form, 0xA, hold exactly bits 1 and 3,
      // so the month name comes first and the year follows.
      order = 3;
      d->dateSep = TString(u" ");
    }
    d->fourDigitYear = 1;
    if (d->isInterval) {
      d->monthZero = d->dayZero = 1;
      d->fourDigitYear = 0;
    }
    // Between 1904 and 2099 every year divisible by 4 is a leap year, because 1900 and 2100 lie
    // outside and 2000 is one. The leap-day code in adjustDate and dtSetPart depends on this when
    // it tests only the remainder by 4.
    d->minYear = d->fourDigitYear ? 1904 : 1920;
    d->maxYear = d->fourDigitYear ? 2099 : 2019;
    if (d->partFlags & ((1 << dtpWeekday) | (1 << dtpWeek))) {
      d->dayNameWidth = DtWidth{};
      // The texts are read again and the widest is kept, so the part has room for any day name and
      // its neighbours do not shift as the day changes.
      for (DtName& n : d->dayNames) {
        n.text = TokenToString(n.token, 0);
        d->dayNameWidth.width = std::max(d->dayNameWidth.width, textWidth(g, n.text));
      }
      d->weekTextWidth = DtWidth{};
      for (uint32_t k : {"Frst"_fc, "Secd"_fc, "Thrd"_fc, "Frth"_fc, "last"_fc})
        d->weekTextWidth.width = std::max(d->weekTextWidth.width, textWidth(g, TString(18753, k)));
    }
    if (d->monthNameMode) {
      d->monthNameWidth = DtWidth{};
      for (DtName& n : d->monthNames) {
        n.text = TokenToString(n.token, 0);
        d->monthNameWidth.width = std::max(d->monthNameWidth.width, textWidth(g, n.text));
      }
    }
    static constexpr int16_t kOrders[6][5] = {{1, 2, 3, 5, 4}, {2, 1, 3, 5, 4}, {3, 1, 2, 5, 4},
                                              {1, 3, 2, 5, 4}, {2, 3, 1, 5, 4}, {3, 2, 1, 5, 4}};
    for (int16_t kind : kOrders[order]) {
      if (!(d->partFlags & (1 << kind))) continue;
      // Two neighbouring date kinds get the date separator, other pairs a gap. Flags 0x3E in order
      // 0 give kinds 1, 2, 3, 5 and 4 with two separators and two gaps, nine parts in all.
      if (d->partCount > 0) append(d, dateKind(kind) && dateKind(d->partKinds[d->partCount - 1]) ? dtpDateSep : dtpGap);
      append(d, kind);
    }
  }
  if (d->hasTime) {
    d->timeSep = TokenToString(24, 0);
    d->hourZero = regional(60);
    d->clock12 = TokenToString(61, 0).GetAt(0) == u'0';
    d->zeroHour = regional(62);
    if (d->isInterval) {
      d->clock12 = 0;
      d->hourZero = 1;
      d->zeroHour = 0;
    }
    // Without a 12-hour clock the AM/PM flag is removed before the parts are built, so no such
    // part appears and its texts are not needed.
    if (!d->clock12) {
      d->partFlags &= ~(1 << dtpAmPm);
    } else {
      d->amText = TokenToString(6, 0);
      d->pmText = TokenToString(7, 0);
    }
    d->amKey = int16_t(firstNonSpace(d->amText));
    d->pmKey = int16_t(firstNonSpace(d->pmText));
    // When both texts begin with the same letter, a key could not tell them apart. Both keys
    // become 0, and dtKey then refuses letters for this part.
    if (fold(char16_t(d->amKey)) == fold(char16_t(d->pmKey))) d->amKey = d->pmKey = 0;
    if (d->partCount > 0) append(d, dtpGap);
    const bool seconds = d->partFlags & (1 << dtpSecond);
    const int16_t withSec[] = {dtpHour, dtpMinute, dtpSecond, dtpAmPm};
    const int16_t without[] = {dtpHour, dtpMinute, dtpAmPm};
    const int16_t* row = seconds ? withSec : without;
    const int n = seconds ? 4 : 3;
    bool first = true;
    for (int k = 0; k < n; ++k) {
      const int16_t kind = row[k];
      if (!(d->partFlags & (1 << kind))) continue;
      // The time separator stands between clock kinds only; AM/PM is set off by a space.
      if (!first) append(d, clockKind(kind) && clockKind(d->partKinds[d->partCount - 1]) ? dtpTimeSep : dtpSpace);
      append(d, kind);
      first = false;
    }
  }
  if (d->isNumber) {
    if (d->partFlags & (1 << dtpNumber)) append(d, dtpNumber);
    if (d->partFlags & (1 << dtpUnit)) {
      if (d->partCount > 0) append(d, dtpGap);
      append(d, dtpUnit);
    }
    // The widest name among the units on offer is used, so switching the unit needs no new layout.
    d->unitNameWidth = DtWidth{};
    for (int u = d->firstUnit; u < d->firstUnit + d->unitCount; ++u)
      d->unitNameWidth.width = std::max(d->unitNameWidth.width, textWidth(g, d->unitNames[u]));
  }
  // Widths come from sample digits or the widest name, not from the current value, so the parts
  // keep their places while the user edits.
  for (int i = 0; i < d->partCount; ++i) {
    const int16_t kind = d->partKinds[i];
    int32_t w = 0;
    switch (kind) {
      case dtpMonth: w = d->monthNameMode ? d->monthNameWidth.width : wide; break;
      case dtpDay: case dtpHour: case dtpMinute: case dtpSecond: case dtpNumber: w = wide; break;
      case dtpYear: w = textWidth(g, d->fourDigitYear ? u"8888" : u"88"); break;
      case dtpWeekday: w = d->dayNameWidth.width; break;
      case dtpWeek: w = d->weekTextWidth.width; break;
      case dtpAmPm: {
        const int32_t a = textWidth(g, d->amText), p = textWidth(g, d->pmText);
        w = std::max(a, p);
        break;
      }
      case dtpDateSep: w = textWidth(g, d->dateSep); break;
      case dtpTimeSep: w = textWidth(g, d->timeSep); break;
      case dtpSpace: w = textWidth(g, u" "); break;
      case dtpUnit: w = d->unitNameWidth.width; break;
      case dtpGap: w = 4; break;
      default: break;
    }
    // The stand-in measures no right bearings: no text overhangs.
    d->partOverhang[i] = 0;
    if (kind != dtpGap) {
      // One pixel goes to every part, and one more to each side that meets a gap or the end of the
      // row. A text 14 wide that stands alone gets 17. drawPart uses the same tests for its
      // insets, so the two must change together.
      w += 1 + (d->partOverhang[i] ? 1 : 0);
      if (afterGap(d, i)) ++w;
      if (beforeGap(d, i)) ++w;
    }
    d->partWidths[i] = int16_t(w);
  }
  if (d->partCount == 0) {
    d->arrowRect = d->iconRect = TRect();
    return true;
  }
  const TRect last = partRect(self, d->partCount - 1);
  const TRect own = itemRect(self);
  d->arrowRect = TRect(last.right + 6, last.top - 2, last.right + 18, last.top + 16);
  // The rectangle is 12 wide and 18 high, and this centres it in the item. For an item 22 high the
  // shift is (20 - 16) / 2 = 2, which leaves 2 pixels above and 2 below.
  d->arrowRect.Offset(0, (own.bottom - last.top - 16) / 2);
  const bool fits = d->arrowRect.right <= own.right;
  if (!fits) DebugLogf(kDtDebugArea, "DT item not wide enough.");
  // The icon is 32 by 32 and its arrows sit 10 pixels in and 7 down, so the icon is placed up and
  // to the left of the area that takes clicks.
  d->iconRect = TRect(d->arrowRect.left - 10, d->arrowRect.top - 7, d->arrowRect.left + 22, d->arrowRect.top + 25);
  return fits;
}

// ---- Changes -------------------------------------------------------------------------------
// Offers the change to the owner: false (and the old value back) when it vetoes.
bool offer(Obj* self, SvUserVal& old, int16_t oldUnit) {
  DtData* d = D(self);
  // The new value is already stored when the owner chain is asked; the handler gets the old and
  // the new one. Only the answer 1 vetoes, so an unhandled message lets the change through.
  if (self->send("ISAb"_fc, "DtAH"_fc, self, old.GetUv(), d->value) == 1) {
    restore(d, old, oldUnit);
    return false;
  }
  // Sent only for a change that was kept, after the veto question.
  self->send("ISAb"_fc, "Attn"_fc, self);
  return true;
}

// Applies set to the value and offers it; redraws what changed when it is kept.
template <class F>
bool change(Obj* self, int i, F set) {
  DtData* d = D(self);
  TString before[kDtMaxParts];
  // Texts and value are both taken before set runs: the texts tell redrawChanged what differs, and
  // the saved value is what a veto brings back. set must therefore change only the value and the
  // unit.
  snapshot(d, before);
  SvUserVal old = save(d);
  const int16_t oldUnit = d->unit;
  set();
  if (!offer(self, old, oldUnit)) return false;
  redrawChanged(self, i, before);
  return true;
}

// Steps one field without carrying into the others: minute 59 plus 1 gives minute 0 in the same
// hour. The result goes through change, so the owner can still refuse it.
void adjustDate(Obj* self, int i, int amount, uint32_t flags) {
  DtData* d = D(self);
  const int16_t kind = d->partKinds[i];
  Cal c = calOf(*dateP(d));
  // With a week part, a new month or year keeps the weekday and its week, such as the third
  // Tuesday. Shift keeps the day of the month instead.
  const bool byWeek = (d->partFlags & (1 << dtpWeek)) && !(flags & ueShift);
  // Both are taken before any field changes, since they describe the old date.
  const int32_t dow = weekdayOf(c), week = weekOf(c);
  switch (kind) {
    case dtpMonth:
      if (!byWeek) {
        int n = 0;
        // Months too short for the day are skipped: January 31 plus 1 goes past February to March
        // 31. The count stops the loop after twelve tries.
        do c.mo = wrap(c.mo - 1 + amount, 12) + 1;
        while (monthLength(c.mo, c.y) < c.d && ++n < 12);
      } else {
        c.mo = wrap(c.mo - 1 + amount, 12) + 1;
        c.d = nthWeekday(c.y, c.mo, dow, week);
      }
      break;
    case dtpDay:
    case dtpWeekday: c.d = wrap(c.d - 1 + amount, monthLength(c.mo, c.y)) + 1; break;
    case dtpYear: {
      const bool leapDay = c.mo == 2 && c.d == 29;
      // February 29 moves in steps of four years, to stay on a leap year. From 2096 one step up
      // gives 2100, which wraps to 1904; from 1904 one step down wraps to 2099, and the remainder
      // is then taken off to reach 2096.
      c.y += leapDay ? 4 * amount : amount;
      if (c.y < d->minYear) c.y = d->maxYear;
      else if (c.y > d->maxYear) c.y = d->minYear;
      if (leapDay) c.y -= c.y % 4;
      if (byWeek) c.d = nthWeekday(c.y, c.mo, dow, week);
      break;
    }
    // The week stops at 1 and 5 instead of wrapping, and 5 stands for the last such weekday of the
    // month.
    case dtpWeek: c.d = nthWeekday(c.y, c.mo, dow, std::clamp(week + amount, 1, 5)); break;
    case dtpHour: c.h = wrap(c.h + amount, 24); break;
    // There are just two halves of the day, so either direction switches to the other one and
    // amount is not used.
    case dtpAmPm: c.h = (c.h + 12) % 24; break;
    case dtpMinute: c.mi = wrap(c.mi + amount, 60); break;
    case dtpSecond: c.s = wrap(c.s + amount, 60); break;
    default: return;
  }
  change(self, i, [&] { *dateP(d) = dateOf(c); });
}

void adjustInterval(Obj* self, int i, int amount) {
  DtData* d = D(self);
  const int16_t kind = d->partKinds[i];
  if (kind == dtpWeekday || kind == dtpWeek || kind == dtpAmPm) {
    DEBUG_FAIL();
    return;
  }
  // Minutes and seconds wrap at 60, the date fields at 100. Hours wrap at 24 when months are shown
  // too, and otherwise run to 99.
  int32_t n = 60;
  if (kind == dtpMonth || kind == dtpDay || kind == dtpYear) n = 100;
  else if (kind == dtpHour) n = (d->partFlags & (1 << dtpMonth)) ? 24 : 100;
  const TDateStep next = withField(*stepP(d), kind, wrap(stepField(*stepP(d), kind) + amount, n));
  change(self, i, [&] { *stepP(d) = next; });
}

void rescale(DtData* d, int32_t to) {
  const int32_t f = DtUnitFactor(unitOf(d), to);
  // A positive factor multiplies and a negative one divides, so the number shown stays the same
  // while its unit changes. From unit 0 to 1 the factor is 60 and 30 becomes 1800; going back it
  // is -60 and gives 30 again.
  d->numberValue = f > 0 ? d->numberValue * f : d->numberValue / -f;
  d->unit = int16_t(to);
}

void adjustNumber(Obj* self, int i, int amount) {
  DtData* d = D(self);
  const int16_t kind = d->partKinds[i];
  if (kind == dtpNumber) {
    const int32_t secs = kDtUnitSeconds[unitOf(d)];
    // Works on the number shown, so 99 plus 1 gives 0 and any remainder below one unit is dropped.
    const int32_t shown = wrap(d->numberValue / secs + amount, 100);
    change(self, i, [&] { d->numberValue = shown * secs; });
  } else if (kind == dtpUnit && d->unitCount > 0) {
    // Wraps within the units on offer: with firstUnit 1 and two units, stepping up from unit 2
    // returns to unit 1.
    const int32_t to = d->firstUnit + wrap(unitOf(d) - d->firstUnit + amount, d->unitCount);
    change(self, i, [&] { rescale(d, to); });
  }
}

void dtAdjust(Obj* self, int i, int amount, uint32_t flags) {
  DtData* d = D(self);
  // Separators and indexes outside the row are ignored, so the three functions below can read the
  // part's kind without checking.
  if (i < 0 || i >= d->partCount || !editable(d->partKinds[i])) return;
  if (d->isNumber) adjustNumber(self, i, amount);
  else if (d->isInterval) adjustInterval(self, i, amount);
  else adjustDate(self, i, amount, flags);
}

// Sets one part to a given number. Answers 1 when the value was kept, and 0 when it was out of
// range or vetoed; dtKey depends on this answer to choose between a longer number and a single
// digit.
intptr_t dtSetPart(Obj* self, int i, int32_t v) {
  DtData* d = D(self);
  if (i < 0 || i >= d->partCount || v < 0) return 0;
  const int16_t kind = d->partKinds[i];
  if (d->isNumber) {
    if (kind == dtpNumber) {
      if (v > 99) return 0;
      const int32_t secs = kDtUnitSeconds[unitOf(d)];
      return change(self, i, [&] { d->numberValue = v * secs; }) ? 1 : 0;
    }
    if (kind == dtpUnit && v >= d->firstUnit && v < d->firstUnit + d->unitCount)
      return change(self, i, [&] { rescale(d, v); }) ? 1 : 0;
    return 0;
  }
  if (d->isInterval) {
    if (v >= 100 || kind == dtpWeekday || kind == dtpWeek || kind == dtpAmPm || !editable(kind)) return 0;
    const TDateStep next = withField(*stepP(d), kind, v);
    return change(self, i, [&] { *stepP(d) = next; }) ? 1 : 0;
  }
  Cal c = calOf(*dateP(d));
  switch (kind) {
    case dtpMonth:
      // A month without the current day is refused, not adjusted: with day 31, month 4 answers 0.
      if (v < 1 || v > 12 || c.d > monthLength(v, c.y)) return 0;
      c.mo = v;
      break;
    case dtpDay:
      if (v < 1 || v > monthLength(c.mo, c.y)) return 0;
      c.d = v;
      break;
    case dtpYear:
      // One or two digits mean a year from 1920 to 2019: 19 gives 2019 and 20 gives 1920.
      if (v < 100) v += v + 2000 < 2020 ? 2000 : 1900;
      // Three digits are taken as an unfinished year: 199 gives 1990, and 190 gives 1904 because
      // 1900 is below the minimum. Typing 1998 thus passes through valid years at each key.
      if (v < 1000) v = std::max(v * 10, int32_t(d->minYear));
      if (v < d->minYear || v > d->maxYear) return 0;
      if (c.mo == 2 && c.d == 29 && v % 4 != 0) return 0;
      c.y = v;
      break;
    case dtpWeek:
      if (v < 1 || v > 5) return 0;
      c.d = nthWeekday(c.y, c.mo, weekdayOf(c), v);
      break;
    case dtpHour:
      if (d->clock12) {
        if (v > 12) return 0;
        // The half of the day is kept: at 15:00, 3 gives 15 and 12 gives 12, while at 9:00 12
        // gives 0.
        c.h = (v == 12 ? 0 : v) + (c.h >= 12 ? 12 : 0);
      } else {
        if (v > 24) return 0;
        c.h = v == 24 ? 0 : v;
      }
      break;
    case dtpMinute:
      if (v > 59) return 0;
      c.mi = v;
      break;
    case dtpSecond:
      if (v > 59) return 0;
      c.s = v;
      break;
    case dtpAmPm:
      // This part takes a full hour from 0 to 23, not a choice of half; dtKey passes the current
      // hour moved by 12.
      if (v > 23) return 0;
      c.h = v;
      break;
    default: return 0;
  }
  return change(self, i, [&] { *dateP(d) = dateOf(c); }) ? 1 : 0;
}

// ---- Selection -----------------------------------------------------------------------------
void selectPart(Obj* self, int i) {
  DtData* d = D(self);
  if (i == d->curPart) return;
  const int old = d->curPart;
  // curPart changes before the old part is redrawn, because drawPart takes the highlight from it.
  // The typed number is cleared so that digits in the new part start afresh.
  d->curPart = int16_t(i);
  if (old >= 0) self->send("dtdp"_fc, 0, old);
  d->typedNumber = 0;
  drawArrows(self, 1, false);
  self->send("dtdp"_fc, 0, i);
}
void endEditing(Obj* self) {
  DtData* d = D(self);
  if (d->curPart < 0) return;
  const int old = d->curPart;
  // Cleared first, so that the redraw below shows the part without its highlight.
  d->curPart = -1;
  self->send("dtdp"_fc, 0, old);
  eraseArrows(self);
}
// The next editable part from i in direction step, or -1 past the ends.
int nextEditable(DtData* d, int i, int step) {
  // Starting at -1 with step 1 finds the first editable part, and starting at partCount with step
  // -1 the last.
  for (int k = i + step; k >= 0 && k < d->partCount; k += step)
    if (editable(d->partKinds[k])) return k;
  return -1;
}

// ---- Handlers -----------------------------------------------------------------------------
intptr_t dtSetup(Obj* self, Obj* owner, int32_t interval, int32_t type) {
  new (D(self)) DtData();
  // Marks the slice as constructed, which dtDispose checks before it destroys anything.
  SliceState(self, gDtClass) |= kSliceSetUp;
  gDtClass->pass("Setu"_fc, owner);
  DtData* d = D(self);
  self->send("poAd"_fc, "PSCh"_fc);
  self->send("ISSN"_fc, kDtStyle);
  d->isInterval = interval ? 1 : 0;
  d->arrowIcons[0].Load(kDtIconDown);
  d->arrowIcons[1].Load(kDtIconNeutral);
  d->arrowIcons[2].Load(kDtIconUp);
  static constexpr uint32_t kUnits[4] = {"Secs"_fc, "Mins"_fc, "Hors"_fc, "Days"_fc};
  for (int u = 0; u < 4; ++u) d->unitNames[u] = TString(18753, kUnits[u]);
  // The tokens run on without a break: 29 to 35 for the day names and 36 to 47 for the months, in
  // the order in which partText indexes them.
  for (int k = 0; k < 7; ++k) d->dayNames[k].token = int16_t(29 + k);
  for (int k = 0; k < 12; ++k) d->monthNames[k].token = int16_t(36 + k);
  if (type >= dttSecsMins && type <= dttNumber) {
    // A number lives inside the slice and value only points at it, so it must not be deleted.
    // isInterval is set as well, which is why the other functions ask for isNumber first.
    d->value = &d->numberValue;
    d->isInterval = 1;
  } else if (d->isInterval) {
    d->value = new TDateStep();
  } else {
    d->value = new TDate();
  }
  switch (type) {
    case dttDate: case dttDateWeekday: case dttMonthYear: case dttDateWeek:
      // Bit n of partFlags asks for the part of kind n, so 0xE asks for kinds 1 to 3.
      d->partFlags = 0xE;
      if (type == dttDateWeekday) d->partFlags |= 0x10;
      if (type == dttDateWeek) d->partFlags |= 0x30;
      if (type == dttMonthYear) {
        d->partFlags = 0xA;
        d->monthNameMode = 1;
      }
      d->hasDate = 1;
      if (d->isInterval) {
        // An interval of any date type falls back to plain month, day and year, since names and
        // weekdays belong to a calendar date.
        d->partFlags = 0xE;
        d->monthNameMode = 0;
      } else {
        *dateP(d) = TCalendar(1998, 1, 1).ToDate();
      }
      break;
    case dttTime: case dttTimeSeconds:
      d->partFlags = type == dttTime ? 0xC0 : 0x1C0;
      if (!d->isInterval) d->partFlags |= 0x200;
      d->hasTime = 1;
      if (!d->isInterval) *dateP(d) = TCalendar(1998, 1, 1).ToDate();
      break;
    case dttSecsMins: case dttMinsHours: case dttHoursDays:
      d->partFlags = 0xC000;
      // The three types pair neighbouring units: firstUnit is 0, 1 or 2, and unitCount 2 adds the
      // next larger one.
      d->firstUnit = int16_t(type - dttSecsMins);
      d->unitCount = 2;
      d->unit = d->firstUnit;
      d->isNumber = 1;
      break;
    case dttNumber:
      d->partFlags = 0x4000;
      d->isNumber = 1;
      break;
    default: break;
  }
  // No part is selected until focus or a click arrives.
  d->curPart = -1;
  return layout(self) ? 1 : 0;
}

intptr_t dtDispose(Obj* self) {
  // The slice is destroyed only if setup constructed it and no earlier disposal did so, which
  // makes a second 'Dspo' harmless to it.
  if ((SliceState(self, gDtClass) & kSliceSetUp) && !(SliceState(self, gDtClass) & kSliceTornDown)) {
    DtData* d = D(self);
    if (!d->isNumber) {
      if (d->isInterval) delete stepP(d);
      else delete dateP(d);
    }
    d->value = nullptr;
    // The slice was built by placement new inside the object's own storage, so its destructor is
    // called directly and no memory is freed here.
    d->~DtData();
    SliceState(self, gDtClass) |= kSliceTornDown;
  }
  return gDtClass->pass("Dspo"_fc);
}

// The buffer must match the kind of field: an int32_t for a number, a TDateStep for an interval, a
// TDate otherwise. A null buffer is ignored.
void dtGetValue(Obj* self, void* out) {
  DtData* d = D(self);
  if (!out) return;
  if (d->isNumber) *static_cast<int32_t*>(out) = d->numberValue;
  else if (d->isInterval) *static_cast<TDateStep*>(out) = *stepP(d);
  else *static_cast<TDate*>(out) = *dateP(d);
}

// Sets the value from the program's side: the owner chain is neither asked nor told. A null input
// means 0, an empty step or the current date and time.
void dtSetValue(Obj* self, const void* in) {
  DtData* d = D(self);
  bool changed = false;
  if (d->isNumber) {
    d->numberValue = in ? *static_cast<const int32_t*>(in) : 0;
    d->unit = d->firstUnit;
    static constexpr int32_t kNext[3] = {60, 60, 24};
    const int32_t end = d->firstUnit + d->unitCount;
    // Picks the largest offered unit that shows the number without a remainder. With seconds and
    // minutes, 120 moves on to minutes, while 90 stays in seconds because 90 % 60 is not 0. The
    // test u > 2 keeps kNext in bounds.
    for (int32_t u = d->firstUnit; u < end; ++u) {
      d->unit = int16_t(u);
      const int32_t shown = d->numberValue / kDtUnitSeconds[u];
      if (d->numberValue == 0 || u == end - 1 || u > 2 || shown % kNext[u] != 0) break;
    }
    changed = true;
  } else if (d->isInterval) {
    const TDateStep next = in ? *static_cast<const TDateStep*>(in) : TDateStep();
    changed = !(next == *stepP(d));
    *stepP(d) = next;
  } else {
    TDate next;
    if (in) next = *static_cast<const TDate*>(in);
    else next.SetToCurrent();
    changed = next != *dateP(d);
    *dateP(d) = next;
  }
  if (changed) self->send("IUpd"_fc, 0, 0);
}

intptr_t dtSetRect(Obj* self, const TRect* r) {
  const intptr_t res = gDtClass->pass("ISRt"_fc, r);
  // Laid out after the parent has stored the rectangle, because the arrow position is computed
  // from it.
  layout(self);
  return res;
}

intptr_t dtTint(Obj* self, int mode) {
  const intptr_t res = gDtClass->pass("ITnt"_fc, mode);
  // A hidden item gives up its selected part; the redraw and erase inside endEditing then do
  // nothing on screen, but curPart and arrowState are still reset.
  if (!itemShown(self)) endEditing(self);
  else layout(self);
  return res;
}

void beep(uint32_t kind) { SignalBeep(kind); }

void dtKey(Obj* self, uint32_t flags, int32_t ch) {
  DtData* d = D(self);
  const int i = d->curPart;
  if (i < 0) return;
  const int16_t kind = d->partKinds[i];
  // A refused key also ends the number being typed, so the next digit starts a new one.
  const auto refuse = [&] {
    d->typedNumber = 0;
    beep(10);
  };
  if (kind == dtpAmPm && !d->isInterval) {
    const char16_t c = fold(char16_t(ch));
    int32_t h = calOf(*dateP(d)).h;
    if (d->amKey && c == fold(char16_t(d->amKey))) h -= 12;
    else if (d->pmKey && c == fold(char16_t(d->pmKey))) h += 12;
    else return refuse();
    // The half asked for is already shown: AM at 9 gives -3. Nothing changes, and no signal
    // sounds.
    if (h < 0 || h > 23) return;
    if (!self->send("dtsp"_fc, i, h)) return refuse();
    return;
  }
  if (kind == dtpUnit) {
    int match = -1, count = 0;
    for (int u = d->firstUnit; u < d->firstUnit + d->unitCount; ++u)
      if (fold(firstNonSpace(d->unitNames[u])) == fold(char16_t(ch))) {
        match = u;
        ++count;
      }
    // A letter works only when exactly one offered unit name begins with it.
    if (count != 1 || !self->send("dtsp"_fc, i, match)) return refuse();
    return;
  }
  if (ch >= '0' && ch <= '9') {
    const int32_t digit = ch - '0';
    // Digits are joined only when the key comes with ueDouble; otherwise the number starts again.
    if (!(flags & ueDouble)) d->typedNumber = 0;
    int32_t v = d->typedNumber ? d->typedNumber * 10 + digit : digit;
    if (!self->send("dtsp"_fc, i, v)) {
      // If the longer number is refused, the digit is tried alone: in a month part 1 then 5 makes
      // 15, which fails, so the month becomes 5.
      v = digit;
      if (!self->send("dtsp"_fc, i, v)) return refuse();
    }
    d->typedNumber = int16_t(v);
    return;
  }
  refuse();
}

intptr_t dtOpKey(Obj* self, uint32_t flags, int32_t key) {
  DtData* d = D(self);
  if (flags == 0) {
    DEBUG_FAIL();
    return 0;
  }
  // Answering 0 leaves the key unused, so with no part selected every key is passed over here.
  if ((flags & ueKeyUp) || (flags & ueAlt) || d->curPart < 0) return 0;
  const bool plain = !(flags & kModifiers);
  switch (key) {
    case VK_TAB: {
      if (flags & ueControl) return 0;
      const int n = nextEditable(d, d->curPart, (flags & ueShift) ? -1 : 1);
      // At either end Tab is left unused, so it is not swallowed by the field; the arrow keys
      // below signal and stay.
      if (n < 0) return 0;
      selectPart(self, n);
      return 1;
    }
    case VK_LEFT: case VK_RIGHT: {
      if (!plain) return 0;
      const int n = nextEditable(d, d->curPart, key == VK_LEFT ? -1 : 1);
      if (n < 0) beep(0);
      else selectPart(self, n);
      return 1;
    }
    case VK_UP: case VK_DOWN:
      if (!plain) return 0;
      // Shift was turned away just above, so the keys step without the Shift behaviour of
      // adjustDate; an arrow click passes its flags on unchanged.
      self->send("dtad"_fc, d->curPart, key == VK_UP ? 1 : -1, flags);
      return 1;
    default: return 0;
  }
}

void dtFocus(Obj* self, Obj* nw, Obj* old, intptr_t direction) {
  DtData* d = D(self);
  if (nw == self) {
    // A part already selected, as by a click, is kept. Otherwise direction -1 enters at the last
    // part and other directions at the first.
    if (d->curPart >= 0) return;
    const int i = direction == -1 ? nextEditable(d, d->partCount, -1) : nextEditable(d, -1, 1);
    if (i >= 0) selectPart(self, i);
  } else if (old == self) {
    endEditing(self);
  }
}

// The editable part under p, or -1.
int hitPart(Obj* self, TPoint p) {
  DtData* d = D(self);
  for (int i = d->partCount - 1; i >= 0; --i) {
    if (!editable(d->partKinds[i])) continue;
    const TRect r = partRect(self, i);
    // All parts share the same top and bottom, so one miss in height rules out the whole row.
    if (p.y < r.top || p.y >= r.bottom) return -1;
    const int prev = nextEditable(d, i, -1), next = nextEditable(d, i, 1);
    // The space between two editable parts is split at its middle: with one ending at 40 and the
    // next starting at 46, the border is 43 for both. Clicks on separators therefore still select
    // a part.
    const int32_t left = prev < 0 ? r.left : (partRect(self, prev).right + r.left) / 2;
    const int32_t right = next < 0 ? r.right : (r.right + partRect(self, next).left) / 2;
    if (p.x >= left && p.x < right) return i;
  }
  return -1;
}
// +1 over the upper arrow, -1 over the lower, 0 elsewhere.
int arrowAt(DtData* d, TPoint p) {
  if (!d->arrowRect.PtInRect(p)) return 0;
  // For a height of 18, the first 9 rows count as the upper arrow.
  return p.y < d->arrowRect.top + d->arrowRect.Height() / 2 ? 1 : -1;
}

TPoint pointerInItem(Obj* self) {
  Obj* w = itemWindow(self);
  // Without a window the point lies far outside, so arrowAt answers 0 for it.
  if (!w) return TPoint{-30000, -30000};
  int32_t xy[2] = {0, 0};
  w->send("WCur"_fc, xy);
  const WindowData* wd = WindowDataOf(w);
  return TPoint{xy[0] - wd->originX, xy[1] - wd->originY};
}

void dtClickDown(Obj* self, const TPoint* p, uint32_t flags) {
  DtData* d = D(self);
  if (!(flags & ueLeftButton) || !p || !itemShown(self)) return;
  const int hit = hitPart(self, *p);
  if (hit >= 0) {
    selectPart(self, hit);
    return;
  }
  // The arrows act on the selected part, so they need one. arrowHeld keeps a second press, handled
  // while the loop below polls messages, from starting another loop.
  if (d->curPart < 0 || d->arrowHeld) return;
  const int amount = arrowAt(d, *p);
  if (!amount) return;
  TMsgSetTop top(0);
  // At least 4, so that a quarter of it is never 0. A setting of 500 waits 500 before the first
  // repeat and 125 between later ones.
  const uint32_t dbl = uint32_t(std::max(GetSystemSettings(0), 4));
  uint32_t delay = dbl;
  DWORD start = GetTickCount();
  d->arrowHeld = 1;
  drawArrows(self, amount > 0 ? 2 : 0, false);
  // The first step is made at once, before any waiting.
  self->send("dtad"_fc, d->curPart, amount, flags);
  self->send("IMCp"_fc, self);
  // The polling inside the loop lets dtClickUp run and clear arrowHeld, which ends it. It also
  // ends when editing stops, for example because the item was hidden.
  while (d->arrowHeld && d->curPart >= 0) {
    Thread()->MsgPoll(0);
    const DWORD now = GetTickCount();
    // Unsigned subtraction stays right when the tick count wraps around to 0.
    if (now - start < delay) continue;
    start = now;
    delay = dbl / 4;
    // The pointer is read at each repeat, so sliding to the other arrow reverses the direction and
    // sliding off pauses it.
    const int over = arrowAt(d, pointerInItem(self));
    if (over && d->curPart >= 0) {
      drawArrows(self, over > 0 ? 2 : 0, false);
      self->send("dtad"_fc, d->curPart, over, flags);
    } else {
      drawArrows(self, 1, false);
    }
  }
  // Needed when the loop ended through curPart, since the button may still be down and the flag
  // would block later presses.
  d->arrowHeld = 0;
  if (d->curPart >= 0) drawArrows(self, 1, false);
  self->send("IMRl"_fc);
}

void dtClickUp(Obj* self, const TPoint* p, uint32_t flags) {
  // Clearing the flag is enough: the loop in dtClickDown sees it and does the remaining work.
  if (flags & ueLeftButton) D(self)->arrowHeld = 0;
  gDtClass->pass("ICUp"_fc, p, flags);
}

void dtSettingsChanged(Obj* self) { self->send("IUpd"_fc, 0, 0); }
void dtDrawPart(Obj* self, TGraf* graf, int i) { drawPart(self, graf, i); }

void DtClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<dtSetup>);
  ModDefine(c, "Dspo"_fc, Hnd<dtDispose>);
  ModDefine(c, "DtGv"_fc, Hnd<dtGetValue>);
  ModDefine(c, "DtSv"_fc, Hnd<dtSetValue>);
  ModDefine(c, "dtdp"_fc, Hnd<dtDrawPart>);
  ModDefine(c, "dtad"_fc, Hnd<dtAdjust>);
  ModDefine(c, "dtsp"_fc, Hnd<dtSetPart>);
  ModDefine(c, "ISRt"_fc, Hnd<dtSetRect>);
  ModDefine(c, "ITnt"_fc, Hnd<dtTint>);
  ModDefine(c, "IUpd"_fc, Hnd<dtUpdate>);
  ModDefine(c, "IKey"_fc, Hnd<dtKey>);
  ModDefine(c, "IOpK"_fc, Hnd<dtOpKey>);
  ModDefine(c, "IKVt"_fc, Hnd<dtFocus>);
  ModDefine(c, "ICDw"_fc, Hnd<dtClickDown>);
  ModDefine(c, "ICUp"_fc, Hnd<dtClickUp>);
  ModDefine(c, "MSch"_fc, Hnd<dtSettingsChanged>);
}

void DtBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@dtm"_fc, 1, sizeof(DtData), DtClassBuild, &gDtClass);
}

// Built during static initialization, this ties the boot procedure to the parent class '@itm'.
Obj* gDtBoot = MakeBoot("@itm"_fc, DtBootProc);

}  // namespace

// Gives the factor between two units: positive to multiply by, negative to divide by. From 0 to 2
// it is 3600 and from 2 to 0 it is -3600, so whole numbers suffice both ways. A unit outside 0 to
// 3 gives 1, which leaves a value as it is.
int32_t DtUnitFactor(int32_t from, int32_t to) {
  static constexpr int32_t kFactor[4][4] = {
      {1, 60, 3600, 86400}, {-60, 1, 60, 1440}, {-3600, -60, 1, 24}, {-86400, -1440, -24, 1}};
  if (from < 0 || from > 3 || to < 0 || to > 3) {
    DEBUG_FAIL();
    return 1;
  }
  return kFactor[from][to];
}

DtData* DtDataOf(ModuleData* field) { return D(field); }
TRect DtPartRect(ModuleData* field, int i) { return partRect(field, i); }
TString DtPartText(ModuleData* field, int i) { return partText(D(field), i); }
