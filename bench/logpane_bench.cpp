// The log box over a run log of 32,000 lines another thread writes: the first indexing of
// the whole log, next to `wc -l` of the same file, then ticks that each follow 1,000 new
// lines; with the line table's bytes a line and peak memory.
//   logpane_bench [--rounds N] [--work FOLDER]
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchrun.h"
#include "bench/windowbench.h"
#include "facade/logbox.h"
#include "field_fixture.h"
#include "spine/runlog.h"

namespace {

using Obj = ModuleData;

// Written as 32 messages of 1,000 lines, numbered 1 to 32,000; the ticks carry on from 32,001.
constexpr int32_t kLines = 32000;
constexpr int32_t kTickLines = 1000;
// The number of ticks; the wc and first-indexing loops stop at 10 passes even when this is higher.
int gRounds = 20;
std::string gWork = "/tmp/kestrum-logpane-bench";
std::string gSelf;

// Stands still while a tick is measured and moves by 1,000 after it, so the clock shows the ticks
// a second apart however fast the loop runs. Atomic because the test's thread adds to it while
// another thread may read it.
std::atomic<uint64_t> gNow{1000000};
uint64_t benchClock() { return gNow.load(); }

// ---- The writer thread: owns the log ------------------------------------------------------------
intptr_t wrOpen(Obj*, const TFileLoc* loc, Obj** out) {
  const intptr_t rc = LogCreate(out, loc, kFileReadWriteShared | kFileWrite);
  if (rc == 0 && *out) (*out)->send("LgSO"_fc, 0, 256 << 20);
  return rc;
}
// n lines from first on, as messages of up to 1,000 lines, then saved.
void wrLines(Obj*, Obj* log, int32_t first, int32_t n) {
  // The last message takes what is left: n = 2,500 goes out as 1,000, 1,000 and 500.
  for (int32_t done = 0; done < n;) {
    const int32_t k = std::min(n - done, 1000);
    std::u16string text;
    for (int32_t i = 0; i < k; ++i) {
      char b[96];
      // The line break goes before each line but the message's first, so a message never ends in
      // one. The longest result, with two 11-character numbers, is 63 characters and fits b.
      snprintf(b, sizeof b, "%s%06d  Copied file %d of the backup, 4096 bytes", i ? "\n" : "", first + done + i,
               first + done + i);
      for (const char* p = b; *p; ++p) text += char16_t(*p);
    }
    TString f(text);
    Logf(log, &f);
    done += k;
  }
  // wc -l reads the file by its path, so the lines have to be in it and not just in the log
  // object.
  log->send("lgSv"_fc, 4);
}
void wrDispose(Obj*, Obj* log) { log->send("Dspo"_fc); }
void wrQuit(Obj* self) {
  // The object goes first, while its thread still runs; self must not be used after this.
  self->send("Dspo"_fc);
  Thread()->TaskExit("LopW"_fc, 1);
}
ClassData* writerClass() {
  // Built on the first call and kept, so the handlers are bound to their codes once.
  static ClassData* c = nullptr;
  if (!c) {
    c = FromWord<ClassData*>(SpineLookup("@roo"_fc)->send("SubC"_fc, ft::NextSig(), 1, 0));
    ModDefine(c, "Wopn"_fc, Hnd<wrOpen>);
    ModDefine(c, "Wlin"_fc, Hnd<wrLines>);
    ModDefine(c, "Wdis"_fc, Hnd<wrDispose>);
    ModDefine(c, "Quit"_fc, Hnd<wrQuit>);
  }
  return c;
}
intptr_t writerMain(const intptr_t*) {
  auto* w = FromWord<Obj*>(writerClass()->send("New "_fc));
  // ReleaseFork hands this pointer to the waiting Fork, which returns it to the test as writer;
  // the object must therefore exist before that call. From then on the loop runs its handlers on
  // this thread.
  ReleaseFork(ToWord(w));
  return Thread()->MsgLoop("LopW"_fc);
}

class LogPaneBench : public ft::FieldTest {};

TEST_F(LogPaneBench, Figures) {
  WinSetClock(benchClock);
  bench::RemoveAll(gWork);
  std::system(("mkdir -p '" + gWork + "'").c_str());
  const std::string path = gWork + "/run.log";
  // Taken before the fork, so that the wait at the end can tell when the writer's thread has gone.
  const intptr_t threads = thdCountThreads();
  TString name(u"log writer");
  Obj* writer = FromWord<Obj*>(Fork(kThUtility, &name, writerMain));
  ASSERT_NE(writer, nullptr);
  Obj* log = nullptr;
  TFileLoc loc(TString::FromUtf8(path));
  ASSERT_EQ(writer->send("Wopn"_fc, &loc, &log), 0);
  writer->send("Wlin"_fc, log, 1, kLines);
  Idle();

  // wc -l of the same file, through peakrun.
  bench::TimedSetUp(gSelf, gWork);
  std::vector<double> wc;
  long wcPeak = 0;
  const std::string wcOut = gWork + "/wc.txt";
  for (int i = 0; i < std::min(gRounds, 10); ++i) {
    bench::Run run;
    ASSERT_TRUE(bench::Timed({"wc", "-l", path}, &run, wcOut)) << "wc -l failed";
    wc.push_back(run.seconds);
    wcPeak = std::max(wcPeak, run.peakKiB);
  }
  const double wcTime = bench::Median(wc);

  // The first indexing: a box made over the whole log, several times.
  std::vector<double> first;
  Obj* box = nullptr;
  for (int i = 0; i < std::min(gRounds, 10); ++i) {
    OnUI([&] {
      if (box) box->send("Dspo"_fc);
      TRect r(0, 0, 400, 260);
      // Started after the previous box is disposed of, so only the making of the new one is timed.
      // The last box made stays for the ticks.
      const double t0 = bench::Now();
      box = ItemNew(gLogBoxClass, &r, owner, owner, uint32_t(0), log);
      first.push_back(bench::Now() - t0);
    });
    Idle();
  }
  const double firstTime = bench::Median(first);
  int32_t linesAfterFirst = 0;
  OnUI([&] { linesAfterFirst = RefBoxDataOf(box)->items->Count(); });

  // Ticks: 1,000 new lines a second, each read by one update.
  std::vector<double> tick, tickPaint;
  int32_t next = kLines + 1;
  size_t tableBytes = 0;
  int32_t entries = 0, dropped = 0;
  for (int i = 0; i < gRounds; ++i) {
    writer->send("Wlin"_fc, log, next, kTickLines);
    next += kTickLines;
    // The writing is over before either timer starts.
    Idle();
    const double t0 = bench::Now();
    OnUI([&] {
      const double u0 = bench::Now();
      // Sent by hand, so one update reads the whole batch and u0 times it alone; t0 also covers
      // the switch to the UI thread and the painting done in Idle.
      box->send("lgCh"_fc);
      tick.push_back(bench::Now() - u0);
    });
    Idle();
    tickPaint.push_back(bench::Now() - t0);
    gNow += 1000;
  }
  OnUI([&] {
    LogBoxData* d = LogBoxDataOf(box);
    tableBytes = d->lines->Bytes();
    entries = d->lineEntries;
    dropped = d->droppedLines;
  });
  const double tickTime = bench::Median(tick), tickMax = *std::max_element(tick.begin(), tick.end());
  const double tickPaintTime = bench::Median(tickPaint);
  // The table holds one entry more than it has lines, hence the - 1 here and the last + 4 in the
  // limit below: 52,001 entries may take 52,000 * 4 + 1,024 + 4 = 209,028 bytes.
  const double perLine = double(tableBytes) / double(entries - 1);
  const bool memMet = tableBytes <= size_t(entries - 1) * 4 + 1024 + 4;

  std::printf("logpane_bench: %d lines (%lld bytes), then %d ticks of %d lines, load %s\n", kLines,
              bench::FileBytes(path), gRounds, kTickLines, bench::Load().c_str());
  std::printf("  wc -l              %8.3f ms  peak %ld KiB (whole process, through peakrun)\n", wcTime * 1000, wcPeak);
  // Targets are only printed as met or missed; a miss does not fail the test.
  std::printf("  first indexing     %8.3f ms  (%d lines; %.2f x wc -l; target <= 3 x): %s\n", firstTime * 1000,
              linesAfterFirst, firstTime / wcTime, firstTime <= 3 * wcTime ? "met" : "missed");
  // Judged on the slowest tick, not the median.
  std::printf("  tick of %d lines  %8.3f ms  median, %.3f ms worst (target <= 20 ms): %s\n", kTickLines,
              tickTime * 1000, tickMax * 1000, tickMax <= 0.020 ? "met" : "missed");
  std::printf("  tick with repaint  %8.3f ms  median (the update and the window's paint)\n", tickPaintTime * 1000);
  std::printf("  line table         %zu bytes for %d lines (%d dropped): %.3f bytes a line; target <= 4 a line + "
              "1024: %s\n",
              tableBytes, entries - 1, dropped, perLine, memMet ? "met" : "missed");
  std::printf("  peak memory        %ld KiB (this whole test process)\n", bench::PeakKiB());

  // The box goes before the log it shows, and the log before the thread that owns it. Quit is
  // posted, as that thread ends while handling it.
  OnUI([&] { box->send("Dspo"_fc); });
  writer->send("Wdis"_fc, log);
  writer->post("Quit"_fc);
  while (thdCountThreads() > threads) {
    Thread()->MsgPoll(0);
    Delay(0);
  }
  // Only now, with the box and the writer gone, is benchClock taken out.
  WinSetClock(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::WindowBenchMain(argc, argv, "logpane_bench", KESTRUM_FONTS_CONF, &gRounds, &gWork, &gSelf);
}
