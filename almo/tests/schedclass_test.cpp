// The schedule controllers in a store: time-of-day schedules and run schedules.
#include <vector>

#include "almo/almodb.h"
#include "almo/almopro.h"
#include "almo/almoskr.h"
#include "almo/almotod.h"
#include "almo/tests/sched_texts.h"
#include "footing/tests/zone.h"
#include "store_fixture.h"

namespace {

// The result depends on the zone in force at the call, so a test sets its ScopedZone before it
// makes dates.
TDate local(int y, int mo, int d, int h = 0, int mi = 0) { return TCalendar(y, mo, d, h, mi).ToDate(); }

// A store with its provider tree and one controller of the class.
class ScheduleStoreTest : public StoreTest {
 protected:
  ModuleData* pro = nullptr;
  ModuleData* ctl = nullptr;

  // Needs the fixture's own SetUp to have run. A failed ASSERT here leaves only this function, but
  // as it runs within SetUp, googletest then skips the test body.
  void Start(ClassData* cls) {
    Create();
    pro = FromWord<ModuleData*>(gProviderClass->send("SdNw"_fc, store));
    ASSERT_NE(pro, nullptr);
    ctl = FromWord<ModuleData*>(cls->send("SdNw"_fc, store));
    ASSERT_NE(ctl, nullptr);
  }
  // The size check does not stop the test. The buffer starts as zeros, so bytes that are not read
  // show up as a mismatch in the caller's comparison.
  Bytes Data(int32_t dl, int n) {
    Bytes b(size_t(n), 0);
    EXPECT_EQ(store->send("TSSD"_fc, dl), n);
    store->send("TSRD"_fc, dl, b.data(), n);
    return b;
  }
};

class TodStoreTest : public ScheduleStoreTest {
 protected:
  void SetUp() override {
    ScheduleStoreTest::SetUp();
    Start(gTodClass);
  }
};

TEST_F(TodStoreTest, NewScheduleIsAlwaysActive) {
  ScopedZone zone("Europe/Berlin");
  ScopedSchedTexts texts;
  const int32_t t = int32_t(ctl->send("CSCr"_fc, "TodS"_fc));
  ASSERT_GT(t, 0);
  EXPECT_EQ(store->send("TSDT"_fc, t), intptr_t("TodS"_fc));
  TodInfo fresh;
  fresh.flags = kTodAlways;
  uint8_t want[kTodInfoSize];
  // The expected bytes come from TodInfo's own Export, so this checks that the new record holds
  // exactly the stored form of an always active schedule.
  fresh.Export(want);
  EXPECT_EQ(Data(t, kTodInfoSize), Bytes(want, want + kTodInfoSize));
  uint32_t flags = 0;
  EXPECT_EQ(ctl->send("ToGF"_fc, t, &flags), 0);
  EXPECT_EQ(flags, kTodAlways);
  TString out;
  EXPECT_EQ(ctl->send("CSST"_fc, t, 0, 1, 2, 0, &out), 0);
  // The prefix text "[%s]" with nothing in it gives "[]", and the text for always active follows
  // it.
  EXPECT_EQ(out.Str(), u"[]always");
  // Differs from the call before only in the second argument after t, now 0 instead of 1, and that
  // is refused with -1.
  EXPECT_EQ(ctl->send("CSST"_fc, t, 0, 0, 2, 0, &out), -1);
  EXPECT_EQ(ctl->send("CSTT"_fc, t), 0);
  uint32_t kind = 0;
  const TDate when = local(2026, 12, 14, 3, 0);
  EXPECT_EQ(ctl->send("ToGS"_fc, t, &when, &kind), 0);
  EXPECT_EQ(kind, kTodActive);
  TodInfo read;
  EXPECT_EQ(ctl->send("ToGI"_fc, t, &read), 0);
  EXPECT_EQ(read.start[3], 0);
  EXPECT_EQ(read.stop[3], 0);
}

TEST_F(TodStoreTest, TableThresholdAndAnswers) {
  ScopedZone zone("America/New_York");
  const int32_t t = int32_t(ctl->send("CSCr"_fc, "TodS"_fc));
  TodInfo info;
  info.flags = kTodByTable;
  // Minutes from midnight: 22 * 60 = 1320 and 6 * 60 = 360. A start later than the stop means the
  // active time runs over midnight.
  for (int d = 0; d < 7; ++d) info.start[d] = 1320, info.stop[d] = 360;  // 22:00 to 06:00
  ASSERT_EQ(ctl->send("ToSI"_fc, t, &info), 0);
  uint32_t kind = 0;
  const TDate night = local(2026, 12, 15, 23, 0), day = local(2026, 12, 15, 12, 0);
  EXPECT_EQ(ctl->send("ToGS"_fc, t, &night, &kind), 0);
  EXPECT_EQ(kind, kTodActive);
  EXPECT_EQ(ctl->send("ToGS"_fc, t, &day, &kind), 0);
  EXPECT_EQ(kind, kTodInactive);
  TodDate from(day);
  TDate out;
  EXPECT_EQ(ctl->send("ToNI"_fc, t, &from, &kind, &out, kTodActive), 0);
  EXPECT_EQ(out, local(2026, 12, 15, 22, 0));
  // Noon is already inactive, yet the answer is not from itself but the next change to inactive,
  // when the night that starts at 22:00 ends.
  EXPECT_EQ(ctl->send("ToNI"_fc, t, &from, &kind, &out, kTodInactive), 0);
  EXPECT_EQ(out, local(2026, 12, 16, 6, 0));

  const TDate held = local(2026, 12, 20);
  EXPECT_EQ(ctl->send("ToST"_fc, t, &held), 0);
  TDate got;
  EXPECT_EQ(ctl->send("ToGT"_fc, t, &got), 0);
  EXPECT_EQ(got, held);
  // 23:00 on the 15th lies inside the table's night, so only the threshold on the 20th can make
  // this inactive.
  EXPECT_EQ(ctl->send("ToGS"_fc, t, &night, &kind), 0);
  EXPECT_EQ(kind, kTodInactive);  // before the threshold
  EXPECT_EQ(ctl->send("ToSF"_fc, t, kTodAlways), 0);
  EXPECT_EQ(ctl->send("ToNI"_fc, t, &from, &kind, &out, kTodActive), 0);
  EXPECT_EQ(kind, kTodActive);
  // Under kTodAlways the threshold is the one change ahead, so it is the next moment of activity.
  EXPECT_EQ(out, held);
  EXPECT_EQ(ctl->send("ToST"_fc, t, nullptr), 0);
  EXPECT_NE(ctl->send("ToGT"_fc, t, &got), 0);
  // The failed read also clears got, which still held the old threshold.
  EXPECT_TRUE(got.IsDefault());
  // With the threshold gone, an always active schedule has no change ahead.
  EXPECT_EQ(ctl->send("ToNI"_fc, t, &from, &kind, &out, kTodActive), -1);
  EXPECT_EQ(ctl->send("ToSF"_fc, t, kTodNever | kTodByTable), 0);
  TodInfo read;
  EXPECT_EQ(ctl->send("ToGI"_fc, t, &read), 0);
  EXPECT_EQ(read.flags, kTodNever | kTodByTable);
  // The table set earlier, 1320 and 360, does not come back once kTodNever is set: the start reads
  // as 1440, the full 24 hours, and the stop as 0.
  EXPECT_EQ(read.start[0], 1440);
  EXPECT_EQ(read.stop[0], 0);
}

class SkruStoreTest : public ScheduleStoreTest {
 protected:
  void SetUp() override {
    ScheduleStoreTest::SetUp();
    Start(gSkruClass);
  }
  // Makes an empty run, writes its rule, then lists it in the schedule. In that order the run
  // already has its rule when it joins.
  int32_t AddRun(int32_t s, RunInfo info) {
    const int32_t r = int32_t(ctl->send("SkMR"_fc));
    EXPECT_GT(r, 0);
    ctl->send("SkSR"_fc, s, r, &info);
    ctl->send("SkAR"_fc, s, r);
    return r;
  }
  std::vector<int32_t> Runs(int32_t s) {
    std::vector<int32_t> out;
    // The count so far is the next index to ask for. An answer of 0 or less ends the list, so the
    // result is in list order.
    for (int32_t r; (r = int32_t(ctl->send("SkER"_fc, s, int32_t(out.size())))) > 0;) out.push_back(r);
    return out;
  }
};

RunInfo rule(uint8_t kind, uint16_t count, const TDate& base, uint32_t action = 0, int32_t thread = 0) {
  RunInfo r;
  r.kind = kind;
  r.count = count;
  r.date = base;
  r.action = action;
  r.thread = thread;
  return r;
}

TEST_F(SkruStoreTest, RunsAreStoredAndAnswered) {
  ScopedZone zone("Europe/Berlin");
  const int32_t s = int32_t(ctl->send("CSCr"_fc, "Skd "_fc));
  ASSERT_GT(s, 0);
  // Every second day from the 1st falls on odd days in December: 1, 3, 5, up to 13 and 15. The
  // schedule's own number serves as the thread.
  RunInfo daily = rule(kRunDays, 2, local(2026, 12, 1, 10, 0), "Back"_fc, s);
  daily.flags = kRunNeedsThread;
  const int32_t r1 = AddRun(s, daily);
  const int32_t r2 = AddRun(s, rule(kRunOnce, 0, local(2026, 12, 14, 9, 0), "Once"_fc));
  EXPECT_EQ(Runs(s), std::vector<int32_t>({r1, r2}));
  // The record holds the rule; date and thread are its keys.
  uint8_t want[kRunDataSize];
  daily.Export(want);
  EXPECT_EQ(Data(r1, kRunDataSize), Bytes(want, want + kRunDataSize));
  const int32_t runsModule = DbDataOf(ctl)->rootRef;
  EXPECT_EQ(store->send("TSLF"_fc, runsModule, kSkruAllRuns, r2), 1);  // every run is listed by the module
  RunInfo back;
  ctl->send("SkGR"_fc, s, r1, &back);
  EXPECT_EQ(back.date, daily.date);
  EXPECT_EQ(back.thread, s);
  EXPECT_EQ(back.kind, kRunDays);
  EXPECT_EQ(back.flags, kRunNeedsThread);

  const TDate from = local(2026, 12, 4, 11, 0);
  TDate out;
  EXPECT_EQ(ctl->send("SkRW"_fc, s, r1, &from, &out), 0);
  EXPECT_EQ(out, local(2026, 12, 5, 10, 0));
  // The once-run on the 14th is still ahead, but r1's date on the 5th is earlier and wins.
  EXPECT_EQ(ctl->send("SkNR"_fc, s, &from, 0, nullptr, &out), r1);
  const TDate later = local(2026, 12, 13, 11, 0);
  // By 11:00 on the 13th, r1 has had that day's run and is next due on the 15th, so r2 on the 14th
  // comes first.
  EXPECT_EQ(ctl->send("SkNR"_fc, s, &later, 0, nullptr, &out), r2);
  EXPECT_EQ(out, local(2026, 12, 14, 9, 0));

  // After running at 09:00 on the 14th the once-run goes and the other moves on.
  const TDate done = local(2026, 12, 14, 9, 0);
  // Thread 0 takes in runs of whatever thread: r1 belongs to thread s and r2 to none, and both are
  // handled.
  EXPECT_EQ(ctl->send("SkRS"_fc, s, 0, &done, 1), 0);
  EXPECT_EQ(Runs(s), std::vector<int32_t>({r1}));
  // A deleted run also has to leave the module's list of all runs, or that list would name a run
  // no schedule has.
  EXPECT_LT(store->send("TSLF"_fc, runsModule, kSkruAllRuns, r2), 0);
  ctl->send("SkGR"_fc, s, r1, &back);
  EXPECT_EQ(back.date, local(2026, 12, 15, 10, 0));

  // Without deleting once-runs a past once-run is switched off.
  const int32_t r3 = AddRun(s, rule(kRunOnce, 0, local(2026, 12, 16, 9, 0), "Once"_fc));
  const TDate done2 = local(2026, 12, 16, 9, 0);
  EXPECT_EQ(ctl->send("SkRS"_fc, s, 0, &done2, 0), 0);
  ctl->send("SkGR"_fc, s, r3, &back);
  EXPECT_EQ(back.flags, kRunOff);
  EXPECT_EQ(Runs(s), std::vector<int32_t>({r1, r3}));

  // A threshold holds runs back until a satisfied run reaches it.
  const TDate held = local(2026, 12, 20);
  EXPECT_EQ(ctl->send("SkST"_fc, s, &held), 0);
  TDate got;
  EXPECT_EQ(ctl->send("SkGT"_fc, s, &got), 0);
  EXPECT_EQ(got, held);
  const TDate done3 = local(2026, 12, 21);
  // The 21st lies past the threshold, which is therefore removed. The last argument is 1 this
  // time, so r3, switched off before, is deleted.
  EXPECT_EQ(ctl->send("SkRS"_fc, s, 0, &done3, 1), 0);
  EXPECT_NE(ctl->send("SkGT"_fc, s, &got), 0);
  EXPECT_EQ(Runs(s), std::vector<int32_t>({r1}));
}

// A negative answer puts a first. Comparing, not subtracting, keeps the order right for unsigned
// actions far apart. The first two words are not used.
int byAction(intptr_t, intptr_t, const RunInfo* a, const RunInfo* b) {
  return a->action < b->action ? -1 : a->action > b->action ? 1 : 0;
}

TEST_F(SkruStoreTest, SortTrimUpdateAndTexts) {
  ScopedZone zone("Europe/Berlin");
  ScopedSchedTexts texts;
  const int32_t s = int32_t(ctl->send("CSCr"_fc, "Skd "_fc));
  const int32_t c = AddRun(s, rule(kRunDays, 3, local(2026, 12, 1, 10, 0), "Ccc "_fc, 5));
  const int32_t a = AddRun(s, rule(kRunDays, 1, local(1980, 1, 1), "Aaa "_fc, 5));
  const int32_t b = AddRun(s, rule(kRunWeeks, 1, local(2026, 12, 2, 8, 0), "Bbb "_fc, 6));
  EXPECT_EQ(ctl->send("SkSo"_fc, s, 0, 0, &byAction), 0);
  EXPECT_EQ(Runs(s), std::vector<int32_t>({a, b, c}));
  EXPECT_EQ(ctl->send("SkTM"_fc, s, -1, 0), 0);  // the run dated 1980 goes
  EXPECT_EQ(Runs(s), std::vector<int32_t>({b, c}));
  const TDate until = local(2026, 12, 14, 12, 0);
  // Updating moves a run to its latest date before until, not to the next one. From the 1st in
  // steps of three days that is the 13th; from the 2nd in weeks it is the 9th, as the 16th is too
  // late.
  EXPECT_EQ(ctl->send("SkUp"_fc, s, &until), 0);
  RunInfo info;
  ctl->send("SkGR"_fc, s, c, &info);
  EXPECT_EQ(info.date, local(2026, 12, 13, 10, 0));
  ctl->send("SkGR"_fc, s, b, &info);
  EXPECT_EQ(info.date, local(2026, 12, 9, 8, 0));
  TString text;
  ctl->send("SkTT"_fc, s, c, &text);
  EXPECT_EQ(text.Str(), u"every 3 days at " + TString::FromUtf8(std::to_string(local(2026, 12, 13, 10, 0).ToFileTime())).Str());
  TString day, time;
  const TDate when = local(2026, 12, 14, 18, 0);
  ctl->send("SkNT"_fc, &when, &until, &day, &time);
  EXPECT_EQ(day.Str(), u"today");
  // Threads: the lost thread 6 passes to the one listed thread no run uses.
  RNList threads;
  threads.Add(5);
  threads.Add(7);
  ctl->send("SkTQ"_fc, s, &threads);
  ctl->send("SkGR"_fc, s, b, &info);
  // Run c uses 5 and nothing uses 7, so 7 is the one free thread for b.
  EXPECT_EQ(info.thread, 7);
  TString out;
  // The null stands where the first schedule text test passed 1; without it no text is made.
  EXPECT_EQ(ctl->send("CSST"_fc, s, 0, nullptr, 0, 0, &out), -1);
}

}  // namespace
