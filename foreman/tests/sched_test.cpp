// Planned runs of the scripts: the list of all scripts' runs, one script's next run,
// time-of-day windows, and runs satisfied and skipped.
#include <optional>
#include <vector>

#include "foreman/tests/script_fixture.h"

namespace {

// A local time, made a moment when the test runs in its time zone; 'marker' stands
// for the run date that means at once.
struct When {
  // A year of 0 means the marker, so a default When is the marker and a real date has to give its
  // year.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  TDate Date() const { return y ? Local(y, mo, d, h, mi, s) : RunNowMarker(); }
};
const When kMarker{};

struct RunSpec {
  // The name of a storage set; runs that give the same name share one set.
  const char16_t* dest;  // null: none
  uint8_t kind;
  // Read back from the planned run, so it tells which of two runs at the same time was taken.
  uint32_t action;
  When date;
};
struct ScriptSpec {
  const char16_t* name;
  std::vector<RunSpec> runs;
  int32_t windowStart = -1;  // a daily time-of-day window, minutes; -1 none
  int32_t windowStop = 0;
};
struct Planned {
  std::u16string script, dest;
  uint32_t action;
  When when;
};
struct PlanCase {
  const char* name;
  When now;
  // Whether the list is asked from now on or with a null start.
  bool startAtNow;
  // The number of runs asked for, not a limit: runs on the same date as the last one come too, so
  // want can be longer.
  int32_t count;
  std::vector<ScriptSpec> scripts;
  std::vector<Planned> want;
};

// Found by googletest by its name and parameters; without it a failing case would be printed as
// raw bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlanTest : public ScriptTest, public testing::WithParamInterface<PlanCase> {};

// Every day from the given date on, as the test sets the count to 1.
RunSpec Daily(const char16_t* dest, When from, uint32_t action = 0) {
  return RunSpec{dest, kRunDays, action, from};
}

// Of two runs to one destination at 10:00 the one with action 1 stays, and the second place goes
// to the next day. The window is 20:00 to 23:00: at 22:59:30 only 30 seconds are left, so the run
// moves to 20:00 on the 11th. Four runs on one date fill a count of three and all come, by name.
// On 28 March 2027 the clock jumps over 2:30, so that run is at 3:00, and the days after are at
// 2:30 again.
const PlanCase kPlans[] = {
    {"TwoDestinationsOnOneMinuteGoByName", When{2027, 1, 10, 8}, false, 2,
     {{u"Nightly", {Daily(u"Beta", When{2027, 1, 10, 10}), Daily(u"Alpha", When{2027, 1, 10, 10})}}},
     {{u"Nightly", u"Alpha", 0, When{2027, 1, 10, 10}}, {u"Nightly", u"Beta", 0, When{2027, 1, 10, 10}}}},
    {"TwoRunsOfOneDestinationComeOnce", When{2027, 1, 10, 8}, false, 2,
     {{u"Nightly", {Daily(u"Alpha", When{2027, 1, 10, 10}, 0), Daily(u"Alpha", When{2027, 1, 10, 10}, 1)}}},
     {{u"Nightly", u"Alpha", 1, When{2027, 1, 10, 10}}, {u"Nightly", u"Alpha", 1, When{2027, 1, 11, 10}}}},
    {"ARunAtTheMarkerDateStaysAsItIs", When{2027, 1, 10, 8}, false, 1,
     {{u"Nightly", {RunSpec{nullptr, kRunOnce, 0, kMarker}}, 20 * 60, 23 * 60}},
     {{u"Nightly", u"", 0, kMarker}}},
    {"ARunInAnOpenWindowKeepsItsTime", When{2027, 1, 10, 21}, false, 1,
     {{u"Nightly", {Daily(nullptr, When{2027, 1, 10, 22})}, 20 * 60, 23 * 60}},
     {{u"Nightly", u"", 0, When{2027, 1, 10, 22}}}},
    {"AWindowClosingWithinAMinuteWaitsForTheNextOpening", When{2027, 1, 10, 22, 59, 30}, false, 1,
     {{u"Nightly", {Daily(nullptr, When{2027, 1, 10, 22})}, 20 * 60, 23 * 60}},
     {{u"Nightly", u"", 0, When{2027, 1, 11, 20}}}},
    {"CountThreeWithFourRunsOnOneDateGivesFour", When{2027, 1, 10, 8}, false, 3,
     {{u"Delta", {Daily(nullptr, When{2027, 1, 11, 10})}},
      {u"Alpha", {Daily(nullptr, When{2027, 1, 11, 10})}},
      {u"Charlie", {Daily(nullptr, When{2027, 1, 11, 10})}},
      {u"Bravo", {Daily(nullptr, When{2027, 1, 11, 10})}}},
     {{u"Alpha", u"", 0, When{2027, 1, 11, 10}},
      {u"Bravo", u"", 0, When{2027, 1, 11, 10}},
      {u"Charlie", u"", 0, When{2027, 1, 11, 10}},
      {u"Delta", u"", 0, When{2027, 1, 11, 10}}}},
    {"TheSpringClockChangeDay", When{2027, 3, 27, 12}, true, 3,
     {{u"Nightly", {Daily(nullptr, When{2027, 3, 27, 2, 30})}}},
     {{u"Nightly", u"", 0, When{2027, 3, 28, 3}},
      {u"Nightly", u"", 0, When{2027, 3, 29, 2, 30}},
      {u"Nightly", u"", 0, When{2027, 3, 30, 2, 30}}}},
};

TEST_P(PlanTest, PlannedRuns) {
  const PlanCase& c = GetParam();
  // Set numbers by name, so a destination used twice isn't created twice.
  std::map<std::u16string, int32_t> sets;
  for (const ScriptSpec& spec : c.scripts) {
    const int32_t s = NewScript(spec.name);
    for (const RunSpec& r : spec.runs) {
      RunInfo info;
      info.kind = r.kind;
      info.count = 1;
      info.action = r.action;
      info.date = r.date.Date();
      // Without a destination the thread keeps its default, which the reading below turns into an
      // empty name.
      if (r.dest) {
        if (!sets.count(r.dest)) sets[r.dest] = NewSet(r.dest);
        info.thread = sets[r.dest];
      }
      AddRun(s, info);
    }
    if (spec.windowStart >= 0) {
      const int32_t t = int32_t(tod->send("CSCr"_fc, "TOFU"_fc));
      TodInfo window;
      window.flags = kTodByTable;
      // The same window on all seven weekdays, in minutes from midnight: 20 * 60 = 1200 to 23 * 60
      // = 1380.
      for (int d = 0; d < 7; ++d) window.start[d] = spec.windowStart, window.stop[d] = spec.windowStop;
      tod->send("ToSI"_fc, t, &window);
      // The window is an item of its own and has no effect on the script until it is linked.
      scr->send("SStO"_fc, s, kScrOptLink, kScrOptTimeOfDay, t);
    }
  }
  const TDate now = c.now.Date();
  // The clock and the time passed to 'SGEL' must agree, and both must be set before the list is
  // made.
  SetNow(now);
  ScriptExecBlock* list = nullptr;
  // The list is allocated by the call and belongs to the test. The answer is its length, which may
  // differ from the count asked for.
  const int32_t n = int32_t(scr->send("SGEL"_fc, c.startAtNow ? &now : nullptr, &now, c.count, &list));
  ASSERT_NE(list, nullptr);
  std::vector<Planned> got;
  std::vector<TDate> whens;
  for (int32_t i = 0; i < n; ++i) {
    RunInfo run;
    // A block holds only the script, the run's entry and the time, so action and destination are
    // looked up in the script's schedule.
    skd->send("SkGR"_fc, Part(list[i].script, kScrSchedule), list[i].runEntry, &run);
    got.push_back(Planned{provider.names[list[i].script], run.thread ? provider.names[run.thread] : u"",
                          run.action, {}});
    // Kept beside got, because a When can't be made back from a TDate here.
    whens.push_back(list[i].when);
  }
  // Freed before the assertion below, which may leave the test.
  MemFree(list);
  ASSERT_EQ(got.size(), c.want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(TString(got[i].script.c_str()), TString(c.want[i].script.c_str()));
    EXPECT_EQ(TString(got[i].dest.c_str()), TString(c.want[i].dest.c_str()));
    EXPECT_EQ(got[i].action, c.want[i].action);
    EXPECT_EQ(whens[i].ToFileTime(), c.want[i].when.Date().ToFileTime());
  }
}

// The case name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Plans, PlanTest, testing::ValuesIn(kPlans),
                         [](const testing::TestParamInfo<PlanCase>& i) { return std::string(i.param.name); });

TEST_F(ScriptTest, ACountOfZeroGivesAnEmptyList) {
  NewScript(u"Nightly");
  ScriptExecBlock* list = nullptr;
  EXPECT_EQ(scr->send("SGEL"_fc, nullptr, nullptr, 0, &list), 0);
  // Even an empty list is allocated and has to be freed.
  EXPECT_NE(list, nullptr);
  MemFree(list);
}

TEST_F(ScriptTest, OneScriptsNextRunSatisfiedAndSkipped) {
  const int32_t s = NewScript(u"Nightly");
  RunInfo daily;
  daily.kind = kRunDays;
  daily.count = 1;
  daily.date = Local(2027, 1, 5, 10);
  // Days 5 to 9 January have passed by the fixture's clock, so five runs are missed.
  const int32_t r = AddRun(s, daily);
  int32_t run = -1;
  TDate when;
  EXPECT_EQ(scr->send("SRWh"_fc, s, &run, &when), 0);
  EXPECT_EQ(run, r);
  EXPECT_EQ(when, Local(2027, 1, 9, 10));  // missed runs count once, at the latest

  // A backup-server block changes nothing; a script without schedule answers -1.
  const TDate done = Local(2027, 1, 10, 8);
  EXPECT_EQ(scr->send("SSat"_fc, s, s, &done, 1), 0);
  const int32_t module = DbDataOf(scr)->rootRef;
  // Created directly in the store, without the schedule NewScript gives.
  const int32_t bare = int32_t(store->send("TSDN"_fc, kScrBackup, 0, module));
  EXPECT_EQ(scr->send("SSat"_fc, bare, 0, &done, 1), -1);
  ScriptExecBlock none;
  none.script = bare;
  EXPECT_EQ(scr->send("SDEE"_fc, &none), -1);

  // Gives up what was due until 8:00 on the 10th, so the next run is the one at 10:00 that day.
  scr->send("SSkP"_fc, &done);
  scr->send("SRWh"_fc, s, &run, &when);
  EXPECT_EQ(when, Local(2027, 1, 10, 10));

  // Skipping the planned run moves it to its next occurrence; a once-run goes.
  ScriptExecBlock block;
  block.script = s;
  // Script and entry pick the run; the time says which of its occurrences is skipped.
  block.runEntry = r;
  block.when = when;
  EXPECT_EQ(scr->send("SDEE"_fc, &block), 0);
  RunInfo back;
  skd->send("SkGR"_fc, Part(s, kScrSchedule), r, &back);
  // The new date is written into the schedule itself, not just left out of a list.
  EXPECT_EQ(back.date, Local(2027, 1, 11, 10));
  // One save in all up to here, so satisfying and skipping missed runs didn't add any.
  EXPECT_EQ(provider.saves, 1);
  RunInfo once;
  once.kind = kRunOnce;
  once.date = Local(2027, 1, 10, 9);
  // The block is used again with another entry and time; the script stays.
  block.runEntry = AddRun(s, once);
  block.when = once.date;
  EXPECT_EQ(scr->send("SDEE"_fc, &block), 0);
  EXPECT_EQ(skd->send("SkER"_fc, Part(s, kScrSchedule), 1), 0);
}

TEST_F(ScriptTest, ARecurringRunWithoutFurtherOccurrenceIsSwitchedOff) {
  const int32_t s = NewScript(u"Nightly");
  RunInfo weekly;
  weekly.kind = kRunDays;
  weekly.count = 1;
  // Daily with a count of 1, so the next occurrence would be 1 January 4001.
  weekly.date = Local(4000, 12, 31, 10);  // its next one lies past the rules' last year
  const int32_t r = AddRun(s, weekly);
  ScriptExecBlock block;
  block.script = s;
  block.runEntry = r;
  block.when = weekly.date;
  EXPECT_EQ(scr->send("SDEE"_fc, &block), 0);
  RunInfo back;
  skd->send("SkGR"_fc, Part(s, kScrSchedule), r, &back);
  // Unlike a once-run, the entry stays in the schedule and only gets the flag. The mask lets other
  // flags be set as well.
  EXPECT_EQ(back.flags & kRunOff, kRunOff);
}

TEST_F(ScriptTest, AClientsNextRunIsTheEarliestOfTheScriptsUsingIt) {
  const int32_t station = int32_t(vols->send("CSCr"_fc, "VOL1"_fc)), other = int32_t(vols->send("CSCr"_fc, "VOL1"_fc));
  const int32_t onClient = int32_t(vols->send("CSCr"_fc, "VOL1"_fc)), elsewhere = int32_t(vols->send("CSCr"_fc, "VOL1"_fc));
  // Maps each volume to its station, which is how a volume in a script's list leads to a client.
  provider.clients[onClient] = station;
  provider.clients[elsewhere] = other;
  struct {
    const char16_t* name;
    uint32_t type, key;  // the part that lists the volume
    int32_t volume;
    int day;
  } scripts[] = {
      {u"Sources", kScrBackup, kScrSourceVols, onClient, 14},
      {u"Elsewhere", kScrBackup, kScrSourceVols, elsewhere, 11},
      {u"Destination", kScrRestore, kScrDestVols, onClient, 13},
  };
  for (const auto& sp : scripts) {
    const int32_t s = NewScript(sp.name, sp.type);
    // Filled directly for the part in question, so a restore script is found by its destination
    // and a backup script by its sources.
    provider.lists[Part(s, sp.key)] = {sp.volume};
    RunInfo daily;
    daily.kind = kRunDays;
    daily.count = 1;
    daily.date = Local(2027, 1, sp.day, 10);
    AddRun(s, daily);
  }
  TDate next;
  EXPECT_EQ(scr->send("SNNR"_fc, station, &next), 0);
  // The 13th from the restore script comes before the 14th from the backup. The 11th is earlier
  // still but belongs to the other station.
  EXPECT_EQ(next, Local(2027, 1, 13, 10));
  EXPECT_EQ(scr->send("SNNR"_fc, other, &next), 0);
  EXPECT_EQ(next, Local(2027, 1, 11, 10));
  EXPECT_EQ(scr->send("SNNR"_fc, station + 100, &next), 0);
  // next still held the 11th from the call before, so a station no script uses must clear it.
  EXPECT_TRUE(next.IsDefault());
}

TEST_F(ScriptTest, TimeOfDayQuestions) {
  const int32_t s = NewScript(u"Nightly");
  // A value set beforehand, so that the state checked below can only come from the second call.
  uint32_t state = 9;
  const TDate at = Local(2027, 1, 10, 21);
  EXPECT_EQ(scr->send("STGS"_fc, s, &at, &state), -1);
  const int32_t t = int32_t(tod->send("CSCr"_fc, "TOFU"_fc));
  TodInfo window;
  window.flags = kTodByTable;
  for (int d = 0; d < 7; ++d) window.start[d] = 20 * 60, window.stop[d] = 23 * 60;
  tod->send("ToSI"_fc, t, &window);
  // Attached as the script's own part here, where the planned runs link a separate item by option.
  store->send("TSAS"_fc, s, kScrTimeOfDay, t);
  EXPECT_EQ(scr->send("STGS"_fc, s, &at, &state), 0);
  EXPECT_EQ(state, kTodActive);
  TDate stop;
  EXPECT_EQ(scr->send("SGST"_fc, s, &at, &stop), 0);
  // At 21:00 the window is open, so this is its end on the same day.
  EXPECT_EQ(stop, Local(2027, 1, 10, 23));
  uint32_t kind = 0;
  TDate next;
  EXPECT_EQ(scr->send("STGN"_fc, s, &at, &kind, &next, kTodActive), 0);
  // The window open at 21:00 doesn't count as the next one; the answer is its opening a day later.
  EXPECT_EQ(next, Local(2027, 1, 11, 20));
  uint32_t flags = 0;
  EXPECT_EQ(scr->send("STGF"_fc, s, &flags), 0);
  EXPECT_EQ(flags, kTodByTable);
}

}  // namespace
