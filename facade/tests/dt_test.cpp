// The date, time and number field on a real window of the user-interface thread: injected
// clicks and keys on the injected clock, what its owner hears, and its pixels against goldens.
// The program runs in a time zone with daylight saving (TZ is set by the test's environment).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "facade/dt.h"
#include "field_fixture.h"
#include "testwin.h"

namespace ft {
namespace {

using Obj = ModuleData;

// ---- The injected clock --------------------------------------------------------------------
std::atomic<uint64_t> gNow{1000000};
std::atomic<bool> gRunning{false};  // every reading moves the clock on by one millisecond
// While gRunning is set, each call returns a value one higher than the last, so code that polls
// the clock reaches its deadline without real waiting. Otherwise time stands still until a test
// adds to gNow. Both are atomic because the test thread sets them while the user-interface thread
// reads.
uint64_t testClock() { return gRunning.load() ? gNow.fetch_add(1) + 1 : gNow.load(); }

// ---- The owner -------------------------------------------------------------------------------
std::mutex gMu;  // guards the owner's record below (written on the user-interface thread)
// Signalled after each 'DtAH' is recorded, so a test can sleep until a given number of questions
// has come in.
std::condition_variable gCv;
// What the pane that owns the fields has been asked and told. SetUp replaces it with a fresh
// record, so counts start at zero in each test but add up over the cases inside one test.
struct OwnerLog {
  int asked = 0;                   // 'DtAH'
  int attn = 0;                    // 'Attn'
  std::vector<uint32_t> askedAt;   // the clock at each 'DtAH'
  intptr_t answer = 0;             // what 'DtAH' answers
} gOwner;

// Records the question before answering it. An answer of 0 lets the field keep its change and 1
// refuses it. The lock also covers the read of the answer, which a test may change between cases.
intptr_t ownDtAH(Obj*, Obj*, const void*, const void*) {
  std::lock_guard<std::mutex> l(gMu);
  ++gOwner.asked;
  gOwner.askedAt.push_back(GetTickCount());
  gCv.notify_all();
  return gOwner.answer;
}
// Counts the notice but does not signal gCv, so a test must let the thread go idle before it reads
// the count, not wait on the condition.
void ownAttn(Obj*, Obj*) {
  std::lock_guard<std::mutex> l(gMu);
  ++gOwner.attn;
}
// Made by the first SetUp and kept for the tests after it, so the handlers are defined just once.
ClassData* gDtOwner = nullptr;

// A local date and time written as plain numbers. The time parts default to zero, so a case that
// names just a date compares equal to midnight of that day.
struct Cal {
  int y, mo, d, h = 0, mi = 0, s = 0;
  bool operator==(const Cal&) const = default;
};
// Lets a failed comparison print the date in readable form.
std::ostream& operator<<(std::ostream& o, const Cal& c) {
  return o << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
}
// Goes through the local calendar, and calOf is the way back, so the cases can be written and
// compared in local time whatever the zone's offset.
TDate dateOf(const Cal& c) { return TCalendar(c.y, c.mo, c.d, c.h, c.mi, c.s).ToDate(); }
Cal calOf(const TDate& d) {
  const TCalendar c = TCalendar::FromDate(d);
  return Cal{c.Year(), c.Month(), c.Day(), c.Hour(), c.Minute(), c.Second()};
}
std::string Golden(const std::string& name) { return std::string(KESTRUM_GOLDEN_DIR) + "/" + name; }

// Puts one owner pane in the window and creates fields inside it. The helpers read field data
// through OnUI, on the thread that owns it, and call Idle after input so that its effects are in
// place before a check.
class DtTest : public FieldTest {
 protected:
  void SetUp() override {
    FieldTest::SetUp();
    ASSERT_NE(gDtClass, nullptr);
    if (!gDtOwner) {
      gDtOwner = FromWord<ClassData*>(gPaneClass->send("SubC"_fc, NextSig(), 1, 0));
      ModDefine(gDtOwner, "DtAH"_fc, Hnd<ownDtAH>);
      ModDefine(gDtOwner, "Attn"_fc, Hnd<ownAttn>);
    }
    {
      std::lock_guard<std::mutex> l(gMu);
      gOwner = OwnerLog{};
    }
    // The clock is set back and stopped before it is installed, so the pane and its fields never
    // see a time left over from an earlier test.
    gNow = 1000000;
    gRunning = false;
    WinSetClock(testClock);
    pane = Make(gDtOwner, TRect(0, 0, 400, 260));
    // Throws away beeps recorded so far, since the tests compare the record exactly.
    WinTestTakeBeeps();
  }
  // Stops the clock first, in case a test ended early while it ran. The fields are disposed before
  // the base fixture takes its window down, and the injected clock is removed last, when nothing
  // of the test is left to read it.
  void TearDown() override {
    gRunning = false;
    OnUI([&] {
      for (Obj* f : fields) f->send("Dspo"_fc);
    });
    FieldTest::TearDown();
    WinSetClock(nullptr);
  }
  // A nonzero interval makes the field hold a length of time instead of a moment. The new field is
  // remembered for TearDown, and ShiftClickUp relies on it being the last in the list.
  Obj* Field(int type, int interval, TRect r = TRect(20, 20, 330, 46)) {
    Obj* f = nullptr;
    OnUI([&] { f = ItemNew(gDtClass, &r, pane, interval, type); });
    fields.push_back(f);
    Idle();
    return f;
  }
  // Gives the index of the first part of that kind, or -1 when the field has none. Where a kind
  // occurs twice, as a separator can, the later ones are not found.
  int PartOf(Obj* f, int16_t kind) {
    int at = -1;
    OnUI([&] {
      const DtData* d = DtDataOf(f);
      for (int i = 0; i < d->partCount; ++i)
        if (d->partKinds[i] == kind && at < 0) at = i;
    });
    return at;
  }
  POINT Screen(TPoint p) {
    POINT s{p.x, p.y};
    ClientToScreen(hwnd, &s);
    return s;
  }
  // A real click in the middle of the part of that kind.
  void ClickPart(Obj* f, int16_t kind) {
    const int i = PartOf(f, kind);
    ASSERT_GE(i, 0);
    TRect r;
    OnUI([&] { r = DtPartRect(f, i); });
    const POINT s = Screen(TPoint{(r.left + r.right) / 2, (r.top + r.bottom) / 2});
    WinTestClick(s.x, s.y);
    Idle();
  }
  // Focuses the field, then clicks the part and checks that it became the current one. A failed
  // ASSERT here leaves this helper but not the calling test, which goes on to its next statement.
  void Select(Obj* f, int16_t kind) {
    Focus(f);
    ClickPart(f, kind);
    int cur = -1;
    OnUI([&] { cur = DtDataOf(f)->curPart; });
    ASSERT_EQ(cur, PartOf(f, kind));
  }
  void SetDate(Obj* f, const Cal& c) {
    const TDate d = dateOf(c);
    OnUI([&] { f->send("DtSv"_fc, &d); });
    Idle();
  }
  // 'DtGv' writes through an untyped pointer, so the variable must match the field: a TDate for
  // dates and times, an int32_t for numbers, a TDateStep for intervals.
  Cal DateOf(Obj* f) {
    TDate d;
    OnUI([&] { f->send("DtGv"_fc, &d); });
    return calOf(d);
  }
  // Unit fields answer in seconds, not in the number shown: a field that reads 2 Mins gives 120.
  int32_t NumberOf(Obj* f) {
    int32_t n = -1;
    OnUI([&] { f->send("DtGv"_fc, &n); });
    return n;
  }
  TString TextOf(Obj* f, int16_t kind) {
    TString t;
    const int i = PartOf(f, kind);
    OnUI([&] { t = DtPartText(f, i); });
    return t;
  }
  // Keys typed one after another; '|' is a pause longer than the double-click time, '^' and
  // 'v' the Up and Down arrows, '<' and '>' Left and Right, 'S' a click on the upper arrow with
  // Shift held.
  void Keys(const std::string& ops) {
    // Each operation is followed by one millisecond, so neighbouring digits count as typed quickly
    // and can join: "12" in the month gives December, while "1|2" gives February. The letters 'v'
    // and 'S' are taken as operations and cannot be typed through here; a small 's' can.
    for (char c : ops) {
      if (c == '|') gNow += GetDoubleClickTime() + 100;
      else if (c == '^') Press(VK_UP);
      else if (c == 'v') Press(VK_DOWN);
      else if (c == '<') Press(VK_LEFT);
      else if (c == '>') Press(VK_RIGHT);
      else if (c == 'S') ShiftClickUp();
      else {
        const char16_t t[2] = {char16_t(c), 0};
        Type(t);
      }
      gNow += 1;
    }
  }
  // A click on the upper arrow with Shift held.
  void ShiftClickUp() {
    // Works on the field created last, not on one passed in. Three pixels below the top of the
    // arrow box lies in its upper half.
    TRect arrows;
    OnUI([&] { arrows = DtDataOf(fields.back())->arrowRect; });
    const POINT up = Screen(TPoint{(arrows.left + arrows.right) / 2, arrows.top + 3});
    Key(VK_SHIFT, true);
    WinTestClick(up.x, up.y);
    // The click must be handled while Shift is still down, so the thread goes idle before the key
    // is released.
    Idle();
    Key(VK_SHIFT, false);
  }
  int Asked() {
    std::lock_guard<std::mutex> l(gMu);
    return gOwner.asked;
  }
  int Attn() {
    std::lock_guard<std::mutex> l(gMu);
    return gOwner.attn;
  }
  // Parent of the fields and an instance of gDtOwner, which is how their 'DtAH' and 'Attn' reach
  // the record above.
  Obj* pane = nullptr;
  std::vector<Obj*> fields;
};

TEST_F(DtTest, TheTestsRunInALocalTimeThatIsNotUtc) {
  // 31 January 23:30 local is already 1 February in UTC here; the field shows local time.
  const TDate d = dateOf(Cal{2007, 1, 31, 23, 30});
  // File time counts units of 100 nanoseconds in UTC, so the remainder after whole days is the UTC
  // time of day. It would equal 23:30 if the local zone were UTC, and then the checks below would
  // prove nothing.
  EXPECT_NE(d.ToFileTime() % 864000000000ull, 23ull * 36000000000ull + 30ull * 600000000ull);
  Obj* f = Field(dttDate, 0);
  SetDate(f, Cal{2007, 1, 31, 23, 30});
  EXPECT_EQ(TextOf(f, dtpDay), TString(u"31"));
  EXPECT_EQ(TextOf(f, dtpMonth), TString(u"1"));
}

// ---- Changing dates and times ---------------------------------------------------------------
TEST_F(DtTest, DatePartsStepAndTakeTypedValues) {
  // Each row sets a start, selects a part, plays the keys and compares date and beeps. Stepping
  // skips months lacking the day: 31 January goes to 31 March. A digit that cannot join the one
  // before starts afresh without a beep: 7 then 5 in the minutes gives 05, as 75 is too large.
  // With the week shown, month up keeps first Tuesday, 6 March to 3 April; with Shift it keeps the
  // day, 6 April.
  struct Case {
    const char* what;
    int type;
    Cal start;
    int16_t part;
    std::string keys;
    Cal want;
    int beeps;
  } const cases[] = {
      {"31 January, month up skips February", dttDate, {2007, 1, 31}, dtpMonth, "^", {2007, 3, 31}, 0},
      {"31 March, month down skips February", dttDate, {2007, 3, 31}, dtpMonth, "v", {2007, 1, 31}, 0},
      {"30 January, month up: February skipped", dttDate, {2008, 1, 30}, dtpMonth, "^", {2008, 3, 30}, 0},
      {"29 January 2008, month up: leap February", dttDate, {2008, 1, 29}, dtpMonth, "^", {2008, 2, 29}, 0},
      {"December, month up wraps in the year", dttDate, {2007, 12, 5}, dtpMonth, "^", {2007, 1, 5}, 0},
      {"29 February 2000, year up", dttDate, {2000, 2, 29}, dtpYear, "^", {2004, 2, 29}, 0},
      {"29 February 2000, year down", dttDate, {2000, 2, 29}, dtpYear, "v", {1996, 2, 29}, 0},
      {"29 February 2000, typed 2001 refused", dttDate, {2000, 2, 29}, dtpYear, "2001", {2000, 2, 29}, 2},
      {"year up at the last year wraps", dttDate, {2099, 6, 1}, dtpYear, "^", {1904, 6, 1}, 0},
      {"year down at the first year wraps", dttDate, {1904, 6, 1}, dtpYear, "v", {2099, 6, 1}, 0},
      {"typed year 5", dttDate, {2007, 6, 1}, dtpYear, "5", {2005, 6, 1}, 0},
      {"typed year 45", dttDate, {2007, 6, 1}, dtpYear, "45", {1945, 6, 1}, 0},
      {"typed year 199", dttDate, {2007, 6, 1}, dtpYear, "199", {1990, 6, 1}, 0},
      {"quick 1 then 2 in the month", dttDate, {2007, 6, 1}, dtpMonth, "12", {2007, 12, 1}, 0},
      {"1, a pause, then 3", dttDate, {2007, 6, 1}, dtpMonth, "1|3", {2007, 3, 1}, 0},
      {"1, a pause, then 2", dttDate, {2007, 6, 1}, dtpMonth, "1|2", {2007, 2, 1}, 0},
      {"quick 1 then 3: 13 refused, 3 taken", dttDate, {2007, 6, 1}, dtpMonth, "13", {2007, 3, 1}, 0},
      {"month 2 refused on the 31st", dttDate, {2007, 1, 31}, dtpMonth, "2", {2007, 1, 31}, 1},
      {"a letter in the day beeps", dttDate, {2007, 1, 31}, dtpDay, "x", {2007, 1, 31}, 1},
      {"day up wraps in the month", dttDate, {2007, 4, 30}, dtpDay, "^", {2007, 4, 1}, 0},
      {"weekday down steps the day", dttDateWeekday, {2007, 4, 1}, dtpWeekday, "v", {2007, 4, 30}, 0},
      {"week of the month up: same weekday", dttDateWeek, {2007, 3, 6}, dtpWeek, "^", {2007, 3, 13}, 0},
      {"month up keeps the weekday and week", dttDateWeek, {2007, 3, 6}, dtpMonth, "^", {2007, 4, 3}, 0},
      {"Shift month up keeps the day", dttDateWeek, {2007, 3, 6}, dtpMonth, "S", {2007, 4, 6}, 0},
      {"12-hour: typed 1 then 2 is 12 o'clock", dttTime, {1998, 1, 1, 9, 15}, dtpHour, "12", {1998, 1, 1, 0, 15}, 0},
      {"12-hour: 1 then 3 is 3", dttTime, {1998, 1, 1, 9, 15}, dtpHour, "13", {1998, 1, 1, 3, 15}, 0},
      {"hour up across noon", dttTime, {1998, 1, 1, 11, 15}, dtpHour, "^", {1998, 1, 1, 12, 15}, 0},
      {"marker: afternoon key at 11:00", dttTime, {1998, 1, 1, 11, 0}, dtpAmPm, "p", {1998, 1, 1, 23, 0}, 0},
      {"marker: afternoon key again is ignored", dttTime, {1998, 1, 1, 11, 0}, dtpAmPm, "pp", {1998, 1, 1, 23, 0}, 0},
      {"marker: morning key", dttTime, {1998, 1, 1, 23, 0}, dtpAmPm, "A", {1998, 1, 1, 11, 0}, 0},
      {"marker: arrow flips it", dttTime, {1998, 1, 1, 23, 0}, dtpAmPm, "v", {1998, 1, 1, 11, 0}, 0},
      {"marker: another letter beeps", dttTime, {1998, 1, 1, 23, 0}, dtpAmPm, "q", {1998, 1, 1, 23, 0}, 1},
      {"seconds wrap", dttTimeSeconds, {1998, 1, 1, 1, 2, 59}, dtpSecond, "^", {1998, 1, 1, 1, 2, 0}, 0},
      {"minutes typed 75: 7, then 5", dttTime, {1998, 1, 1, 1, 2}, dtpMinute, "75", {1998, 1, 1, 1, 5}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The new field lies over those of earlier rows, which stay until TearDown. Select's check of
    // the current part shows that the click reached the new one.
    Obj* f = Field(c.type, 0);
    SetDate(f, c.start);
    Select(f, c.part);
    // Drops beeps made while setting up, so that the count below belongs to the keys alone.
    WinTestTakeBeeps();
    Keys(c.keys);
    EXPECT_EQ(DateOf(f), c.want);
    EXPECT_EQ(int(WinTestTakeBeeps().size()), c.beeps);
    // Keeps the clicks and digits of this row from being taken together with those of the next.
    gNow += 5000;
  }
}

TEST_F(DtTest, TheTwelveHourMarkerAndHourShowTheRegionsClock) {
  Obj* f = Field(dttTime, 0);
  // Hours 0 and 12 both show as 12, and 11 and 23 both as 11, so the marker alone tells them
  // apart.
  struct Case {
    Cal at;
    const char16_t *hour, *marker;
  } const cases[] = {
      {{1998, 1, 1, 0, 5}, u"12", u"AM"},
      {{1998, 1, 1, 11, 5}, u"11", u"AM"},
      {{1998, 1, 1, 12, 5}, u"12", u"PM"},
      {{1998, 1, 1, 23, 5}, u"11", u"PM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.h);
    SetDate(f, c.at);
    EXPECT_EQ(TextOf(f, dtpHour), TString(c.hour));
    EXPECT_EQ(TextOf(f, dtpAmPm), TString(c.marker));
    EXPECT_EQ(TextOf(f, dtpMinute), TString(u"05"));
  }
  // The parts in order: hour, separator, minute, space, marker.
  std::vector<int16_t> kinds;
  OnUI([&] {
    for (int i = 0; i < DtDataOf(f)->partCount; ++i) kinds.push_back(DtDataOf(f)->partKinds[i]);
  });
  EXPECT_EQ(kinds, (std::vector<int16_t>{dtpHour, dtpTimeSep, dtpMinute, dtpSpace, dtpAmPm}));
  // An interval has no marker and counts hours past 12.
  Obj* iv = Field(dttTime, 1, TRect(20, 60, 330, 86));
  EXPECT_EQ(PartOf(iv, dtpAmPm), -1);
  Select(iv, dtpHour);
  // The leading pause separates the typing from Select's click. The 1 and 8 then join to 18, an
  // hour that a field with a marker could not show.
  Keys("|18");
  TDateStep s;
  OnUI([&] { iv->send("DtGv"_fc, &s); });
  EXPECT_EQ(s.Hours(), 18);
  EXPECT_EQ(TextOf(iv, dtpHour), TString(u"18"));
}

// ---- Numbers ------------------------------------------------------------------------------------
TEST_F(DtTest, NumberAndUnitFields) {
  // Start and want are in seconds. A value is shown in the larger unit when it divides evenly: 120
  // is 2 Mins, but 90 stays 90 Secs. Changing the unit keeps the number and so changes the value:
  // 2 Days, 172800, becomes 2 Hours, 7200. Typing 42 with Mins gives 42 times 60, or 2520.
  struct Case {
    const char* what;
    int type;
    int32_t start;
    int16_t part;
    std::string keys;
    int32_t want;
    const char16_t *number, *unit;
  } const cases[] = {
      {"120 seconds show as 2 Mins", dttSecsMins, 120, dtpNumber, "", 120, u"2", u"Mins"},
      {"90 seconds show as 90 Secs", dttSecsMins, 90, dtpNumber, "", 90, u"90", u"Secs"},
      {"unit to Secs keeps the number", dttSecsMins, 120, dtpUnit, "s", 2, u"2", u"Secs"},
      {"unit up: Secs to Mins", dttSecsMins, 5, dtpUnit, "^", 300, u"5", u"Mins"},
      {"unit up wraps in the range", dttSecsMins, 120, dtpUnit, "^", 2, u"2", u"Secs"},
      {"number up at 99 wraps to 0", dttSecsMins, 99, dtpNumber, "^", 0, u"0", u"Secs"},
      {"typed 4 then 2 minutes", dttSecsMins, 120, dtpNumber, "42", 2520, u"42", u"Mins"},
      {"a letter matching no unit beeps", dttSecsMins, 120, dtpUnit, "d", 120, u"2", u"Mins"},
      {"hours and days: 2 days", dttHoursDays, 172800, dtpNumber, "", 172800, u"2", u"Days"},
      {"hours and days: unit to Hors", dttHoursDays, 172800, dtpUnit, "h", 7200, u"2", u"Hours"},
      {"minutes and hours: 3 hours down", dttMinsHours, 10800, dtpNumber, "v", 7200, u"2", u"Hours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Obj* f = Field(c.type, 0);
    OnUI([&] { f->send("DtSv"_fc, &c.start); });
    Select(f, c.part);
    // With an empty string nothing is typed, and the row checks just how the start value is shown.
    Keys(c.keys);
    EXPECT_EQ(NumberOf(f), c.want);
    EXPECT_EQ(TextOf(f, dtpNumber), TString(c.number));
    EXPECT_EQ(TextOf(f, dtpUnit), TString(c.unit));
    gNow += 5000;
  }
  // The plain number type has no unit part, so 120 stays 120 and is not turned into 2 Mins.
  Obj* plain = Field(dttNumber, 0);
  const int32_t v = 120;
  OnUI([&] { plain->send("DtSv"_fc, &v); });
  EXPECT_EQ(TextOf(plain, dtpNumber), TString(u"120"));
  EXPECT_EQ(PartOf(plain, dtpUnit), -1);
}

// ---- The owner's veto -------------------------------------------------------------------------
TEST_F(DtTest, AnOwnerThatVetoesSeesNoChangeAndNoAttn) {
  // The asks are a lower bound, because one key may put more than one question: the typed month
  // sends a single digit and still expects two.
  struct Case {
    const char* what;
    int type;
    int16_t part;
    std::string keys;
    int asks;
  } const cases[] = {
      {"arrows on the day", dttDate, dtpDay, "^v", 2},
      {"typed month", dttDate, dtpMonth, "|3", 2},
      {"marker key", dttTime, dtpAmPm, "p", 1},
      {"number up", dttSecsMins, dtpNumber, "^", 1},
      {"unit letter", dttSecsMins, dtpUnit, "s", 1},
  };
  {
    std::lock_guard<std::mutex> l(gMu);
    gOwner.answer = 1;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Obj* f = Field(c.type, 0);
    const int32_t n = 120;
    // The owner already refuses at this point, yet the value is expected to stick: a value set by
    // 'DtSv' is not subject to the veto, unlike one the user enters.
    if (c.type == dttSecsMins) OnUI([&] { f->send("DtSv"_fc, &n); });
    else SetDate(f, Cal{2007, 6, 15, 9, 30});
    Select(f, c.part);
    // Taken after the value is set and the part selected, so that just the questions raised by the
    // keys are counted.
    const int before = Asked();
    Keys(c.keys);
    EXPECT_GE(Asked() - before, c.asks);
    if (c.type == dttSecsMins) {
      EXPECT_EQ(NumberOf(f), 120);
      EXPECT_EQ(TextOf(f, dtpUnit), TString(u"Mins"));
    } else {
      EXPECT_EQ(DateOf(f), (Cal{2007, 6, 15, 9, 30}));
    }
    EXPECT_EQ(Attn(), 0);
  }
  // A keeping owner hears 'Attn' after each change.
  {
    std::lock_guard<std::mutex> l(gMu);
    gOwner.answer = 0;
  }
  Obj* f = Field(dttDate, 0);
  SetDate(f, Cal{2007, 6, 15});
  Select(f, dtpDay);
  Keys("^^");
  EXPECT_EQ(DateOf(f), (Cal{2007, 6, 17}));
  // The refused cases left the count at 0, so these two are the steps from 15 to 16 and from 16 to
  // 17.
  EXPECT_EQ(Attn(), 2);
}

// ---- Keys that move between parts -------------------------------------------------------------
TEST_F(DtTest, ArrowsAndTabMoveBetweenEditablePartsAndBeepAtTheEnds) {
  Obj* f = Field(dttDateWeek, 0);
  SetDate(f, Cal{2007, 3, 6});
  Focus(f);
  // Gives the kind of the current part, not its index, or -1 when no part is current.
  const auto cur = [&] {
    int16_t k = 0;
    OnUI([&] { k = DtDataOf(f)->curPart >= 0 ? DtDataOf(f)->partKinds[DtDataOf(f)->curPart] : -1; });
    return k;
  };
  EXPECT_EQ(cur(), dtpMonth);  // focus selects the first part
  Keys("<");
  EXPECT_EQ(cur(), dtpMonth);
  // One beep of kind 0, not an empty list. Taking the beeps also clears the record, so the next
  // check sees just what follows.
  EXPECT_EQ(WinTestTakeBeeps(), std::vector<UINT>{0});
  Keys(">>>>");
  EXPECT_EQ(cur(), dtpWeekday);  // month, day, year, week, weekday: separators skipped
  Keys(">");
  EXPECT_EQ(WinTestTakeBeeps(), std::vector<UINT>{0});
  // Tab and Shift+Tab take the same steps between editable parts as the right and left arrows.
  Chord(VK_SHIFT, VK_TAB);
  EXPECT_EQ(cur(), dtpWeek);
  Press(VK_TAB);
  EXPECT_EQ(cur(), dtpWeekday);
  // Refused typing beeps with kind 10.
  Keys("9");
  EXPECT_EQ(WinTestTakeBeeps(), std::vector<UINT>{10});
}

// ---- The held arrow ---------------------------------------------------------------------------
TEST_F(DtTest, AHeldArrowRepeatsAfterTheDoubleClickTimeThenEveryQuarterOfIt) {
  Obj* f = Field(dttDate, 0);
  SetDate(f, Cal{2007, 3, 1});
  Select(f, dtpDay);
  TRect arrows;
  OnUI([&] { arrows = DtDataOf(f)->arrowRect; });
  ASSERT_FALSE(arrows.IsEmpty());
  const POINT up = Screen(TPoint{(arrows.left + arrows.right) / 2, arrows.top + 3});
  // Moves well away from Select's click, so that the press below is not taken as the second half
  // of a double click.
  gNow += 5000;
  WinTestMouseMove(up.x, up.y);
  Idle();
  const uint32_t dbl = GetDoubleClickTime();
  // Waits in real time, up to 30 seconds, since the injected clock may be standing still. The
  // count is tested before sleeping, so a question that came earlier is not missed.
  const auto waitAsked = [&](int n) {
    std::unique_lock<std::mutex> l(gMu);
    return gCv.wait_for(l, std::chrono::seconds(30), [&] { return gOwner.asked >= n; });
  };
  WinTestMouseButton(0, true);
  // The clock is still stopped here, so this first step must come from the press itself and not
  // from a delay running out.
  ASSERT_TRUE(waitAsked(1));
  gRunning = true;  // the clock now runs as the field reads it
  // Four questions are the step at the press and three repeats, which give the three gaps measured
  // below.
  ASSERT_TRUE(waitAsked(4));
  // Stops time before the release. Another step may still slip in between, which is why the checks
  // below accept more than four and use the recorded count.
  gRunning = false;
  WinTestMouseButton(0, false);
  Idle();
  std::vector<uint32_t> at;
  {
    std::lock_guard<std::mutex> l(gMu);
    at = gOwner.askedAt;
  }
  ASSERT_GE(at.size(), 4u);
  // Each reading of the clock moves it one millisecond: a step comes within a few turns of
  // the loop after its delay is reached.
  EXPECT_GE(at[1] - at[0], dbl);
  // With a double-click time of 500, the first repeat must come 500 to 559 milliseconds after the
  // press, and the following ones 125 to 184 apart.
  EXPECT_LT(at[1] - at[0], dbl + 60);
  for (int k = 2; k < 4; ++k) {
    EXPECT_GE(at[k] - at[k - 1], dbl / 4);
    EXPECT_LT(at[k] - at[k - 1], dbl / 4 + 60);
  }
  // The owner's answer is 0, so each question became one step: four questions starting from 1
  // March end on 5 March.
  EXPECT_EQ(DateOf(f).d, 1 + int(at.size()));
  int held = -1;
  OnUI([&] { held = DtDataOf(f)->arrowHeld; });
  // After the release the field must hold no arrow and the root pane no mouse capture, or later
  // mouse input would still go to this field.
  EXPECT_EQ(held, 0);
  EXPECT_EQ(RootPaneDataOf(root)->capture, nullptr);
}

TEST_F(DtTest, AClickOnTheLowerArrowStepsDownOnce) {
  Obj* f = Field(dttDate, 0);
  SetDate(f, Cal{2007, 3, 10});
  Select(f, dtpDay);
  TRect arrows;
  OnUI([&] { arrows = DtDataOf(f)->arrowRect; });
  const POINT down = Screen(TPoint{(arrows.left + arrows.right) / 2, arrows.bottom - 3});
  // Press and release happen with the clock stopped, so no repeat can fall due and the day moves
  // from 10 to 9 just once.
  WinTestClick(down.x, down.y);
  Idle();
  EXPECT_EQ(DateOf(f), (Cal{2007, 3, 9}));
}

// ---- Goldens ------------------------------------------------------------------------------------
TEST_F(DtTest, EachTypeMatchesItsGolden) {
  // Relies on the type constants being consecutive, with those that hold a number from dttSecsMins
  // on. The constant's value is part of the golden's file name, so renumbering the types would
  // pair fields with the wrong pictures.
  for (int type = dttDate; type <= dttNumber; ++type) {
    SCOPED_TRACE(type);
    Obj* f = Field(type, 0, TRect(20, 20, 330, 46));
    if (type >= dttSecsMins) {
      // The values divide evenly into a larger unit: 1800 seconds are 30 minutes and 7200 are 2
      // hours. The plain number has no unit and takes 42 as it is.
      const int32_t n = type == dttNumber ? 42 : type == dttSecsMins ? 1800 : 7200;
      OnUI([&] { f->send("DtSv"_fc, &n); });
    } else {
      SetDate(f, Cal{2007, 3, 14, 15, 4, 5});
    }
    Focus(f);  // the first part selected, the arrows shown
    Idle();
    TestWinShot shot(hwnd);
    ASSERT_NE(shot.img, nullptr);
    const std::string name = "datefield-type-" + std::to_string(type) + ".png";
    WinGolden g = WinTestCompareGolden(shot.img, Golden(name), KESTRUM_TEST_OUT);
    EXPECT_TRUE(g.matched) << g.message;
    // The selected part is filled with the selection colour.
    TRect r;
    OnUI([&] { r = DtPartRect(f, DtDataOf(f)->curPart); });
    // The top and bottom rows of the part are left out of the count, and one pixel of the colour
    // is enough to pass; the golden checks the exact shape.
    EXPECT_GT(shot.Count(TRect(r.left, r.top + 1, r.right, r.bottom - 1), TColor::PaletteRef(kDtSelectedColor)), 0);
    // Disposed here so that the next type is captured alone in the window. It must leave the list
    // too, or TearDown would dispose it a second time.
    OnUI([&] {
      f->send("Dspo"_fc);
      fields.pop_back();
    });
    // Redraws the window so that no pixels of the disposed field are left in the next capture.
    OnUI([&] { win->send("WIRg"_fc, 0, 1); });
    Idle();
  }
}

}  // namespace
}  // namespace ft
