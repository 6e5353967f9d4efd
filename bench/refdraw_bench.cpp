// The reference list's drawing at 1000 x 700 over 100,000 lines in 4 columns: a full repaint,
// a one-line scroll and a batched change of 1,000 lines, next to pango-view drawing the same
// visible text into a PNG of the same size; with peak memory and the list's bytes per line.
//   refdraw_bench [--rounds N] [--work FOLDER]
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/benchrun.h"
#include "bench/windowbench.h"
#include "facade/refdraw.h"
#include "refbox_fixture.h"

namespace {

using Obj = ModuleData;

// Smallest and largest data references are 1 and kLines; the resident growth at fill is divided by
// this count for the bytes a line.
constexpr int32_t kLines = 100000;
constexpr int32_t kWidth = 1000, kHeight = 700;
// The key under which the test registers its column list and which it then sends with RbSM; the
// two must stay the same number.
constexpr int32_t kFourColumns = 29103;
int gRounds = 20;
// The test removes this folder and makes it anew, so it must name one that holds nothing else.
std::string gWork = "/tmp/kestrum-refdraw-bench";
std::string gSelf;

// ---- The data source: 100,000 top references, four columns each ----------------------------
std::string ColumnText(uint32_t ref) {
  // One string carries the four cells, each led by the mark "$[:]". For ref 3 they are "Entry 3",
  // "111 KB" (3 * 37), a date with day 4 (1 + 3 % 28) and "folder" (3 % 3 is 0).
  return "$[:]Entry " + std::to_string(ref) + "$[:]" + std::to_string(ref * 37 % 100000) + " KB$[:]2026-12-" +
         std::to_string(1 + ref % 28) + "$[:]" + (ref % 3 ? "file" : "folder");
}
// Starts an enumeration by filling the caller's list with the references 1 to kLines. Numbering
// starts at 1 because 0 as the parent stands for the top; any other parent gets an empty list, so
// the tree is flat.
intptr_t srcBegin(Obj*, uint32_t parent, RNList* scratch) {
  scratch->SetSize(0);
  if (parent != 0) return 0;
  for (int32_t i = 1; i <= kLines; ++i) scratch->Add(i);
  return scratch->Count();
}
// Looks up the reference that srcBegin stored for this index and has the list fill in the record
// through RpIF, so the source never writes the record's fields itself.
intptr_t srcEnum(Obj*, int32_t index, RebItem* out, uint32_t parent, RNList* scratch, Obj* list) {
  list->send("RpIF"_fc, out, uint32_t(scratch->Enum(index)), parent, 0);
  return 0;
}
// Nothing to undo: srcBegin put its references into the caller's list and keeps none.
void srcEnd(Obj*, uint32_t, RNList*) {}
void srcName(Obj*, uint32_t ref, TString* out, int32_t) { out->AssignAnsi(("Entry " + std::to_string(ref)).c_str()); }
// Gives the whole line in one string and ignores the other arguments, so all four cells cost one
// call.
intptr_t srcColumns(Obj*, uint32_t ref, TString* out, int32_t, const TColumnDim*, int32_t) {
  out->AssignAnsi(ColumnText(ref).c_str());
  return 1;
}
// The class is made at the first call and kept in the static; later calls return the same one
// without adding the handlers again.
ClassData* SourceClass() {
  static ClassData* c = nullptr;
  if (!c) {
    c = FromWord<ClassData*>(gModuleUIClass->send("SubC"_fc, ft::NextSig(), 1, 0));
    ModDefine(c, "RcBE"_fc, Hnd<srcBegin>);
    ModDefine(c, "RcEn"_fc, Hnd<srcEnum>);
    ModDefine(c, "RcEE"_fc, Hnd<srcEnd>);
    ModDefine(c, "RcGN"_fc, Hnd<srcName>);
    ModDefine(c, "RcMN"_fc, Hnd<srcColumns>);
  }
  return c;
}

// The second number in statm is the resident size in pages, so with 4,096-byte pages 2,500 pages
// give 10,000 KiB. An unreadable file gives 0.
long RssKiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, rss = 0;
  f >> size >> rss;
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}
class RefDrawBench : public ft::RefBoxTest {};

// Builds the list, measures its fill, then times the three kinds of drawing in turn on the same
// list and pango-view last. The assertions guard only the set-up: a missed target is printed and
// does not fail the test.
TEST_F(RefDrawBench, Figures) {
  ft::TestRaw()[{kResColumnList, kFourColumns}] = ft::ColumnListBytes(
      18, {{1, 380, 380, 20, -1, 0, 0x2, u"Name"}, {2, 160, 160, 20, -1, 0, 0x2, u"Size"},
           {3, 200, 200, 20, -1, 0, 0x2, u"Date"}, {4, 200, 200, 20, -1, 0, 0x2, u"Kind"}});
  // The window and the list at 1000 x 700.
  MoveWindow(hwnd, 0, 0, kWidth + 40, kHeight + 40, 1);
  Idle();
  Obj* src = nullptr;
  Obj* l = nullptr;
  OnUI([&] {
    src = FromWord<Obj*>(SourceClass()->send("New "_fc));
    TRect r(0, 0, kWidth + 40, kHeight + 40);
    owner->send("ISRt"_fc, &r);
  });
  // The 10-pixel offset keeps the list, which ends at 1010 x 710, inside the owner's 1040 x 740.
  l = Make(gRefDrawClass, TRect(10, 10, 10 + kWidth, 10 + kHeight), owner, src, 0);
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(Ask(l, "RbSM"_fc, kFourColumns, 0), 0);
  OnUI([&] {
    RefBoxDataOf(l)->header->send("ISVs"_fc, 1);
    TRect r = itemRect(l);
    l->send("ISRt"_fc, &r);
  });
  // Taken once the list and its columns exist but before RbCt fills it, so the difference holds
  // the fill and not the set-up.
  const long rssBefore = RssKiB();
  Ask(l, "RbCt"_fc, 0);
  Idle();
  const long rssAfter = RssKiB();
  // A list filled only in part would make every later figure look better than it is.
  ASSERT_EQ(Count(l), kLines);
  TPoint lineDim{};
  Ask(l, "Bgtd"_fc, &lineDim);
  const TRect view = [&] {
    TRect v;
    OnUI([&] { v = SlideDataOf(l)->view; });
    return v;
  }();
  // The extra line covers one cut off at the bottom: a view 680 high with lines of 17 gives 40 + 1
  // = 41. The max keeps a line height of 0 from dividing by zero.
  const int32_t visible = view.Height() / std::max(lineDim.y, 1) + 1;

  // Gives the median of gRounds runs of fn. The clock is read inside the OnUI call, so getting
  // there is not counted, and GdiFlush comes before the second reading so that drawing still
  // queued is.
  auto timeUI = [&](const std::function<void()>& fn) {
    std::vector<double> t;
    for (int i = 0; i < gRounds; ++i) {
      double s = 0;
      OnUI([&] {
        const double a = bench::Now();
        fn();
        GdiFlush();
        s = bench::Now() - a;
      });
      t.push_back(s);
    }
    return bench::Median(t);
  };
  // A full repaint of the view.
  const double full = timeUI([&] { l->send("Srdw"_fc, 0, 0, 0); });
  // One line down: the bits move and the uncovered line is painted.
  const double scroll = timeUI([&] {
    // Each round moves one line further down, which is why the later steps ask for the top line
    // again. UpdateWindow makes the uncovered line paint within the timed part.
    slidScroll2(l, 0, 1);
    UpdateWindow(hwnd);
  });
  // 1,000 lines changed around the view in one batched update.
  const double batch = timeUI([&] {
    const int32_t top = int32_t(l->send("Bgtp"_fc));
    TGrafFact f(l, nullptr, 0, 0);
    l->send("RbBU"_fc, f());
    for (int32_t i = std::max(0, top - 500); i < std::max(0, top - 500) + 1000; ++i) l->send("Bmod"_fc, i);
    l->send("RbEU"_fc, f());
    UpdateWindow(hwnd);
  });

  // pango-view draws the same visible text into a PNG of the same size.
  std::string text;
  const int32_t top = int32_t(Ask(l, "Bgtp"_fc));
  for (int32_t i = 0; i < visible; ++i) {
    // Lines count from 0 and references from 1, hence the + 1. The first mark is cut off and the
    // others become tabs, so each cell starts at a tab stop.
    std::string t = ColumnText(uint32_t(top + i + 1)).substr(4);
    for (size_t at; (at = t.find("$[:]")) != std::string::npos;) t.replace(at, 4, "\t");
    text += t + "\n";
  }
  bench::RemoveAll(gWork);
  std::system(("mkdir -p '" + gWork + "'").c_str());
  const std::string txt = gWork + "/visible.txt", png = gWork + "/visible.png";
  std::ofstream(txt) << text;
  bench::TimedSetUp(gSelf, gWork);
  std::vector<double> pt;
  long pangoPeak = 0;
  const std::string pango = bench::FindProgram("pango-view");
  // Without pango-view the loop does not run and pt stays empty, which the report checks before
  // printing its time.
  for (int i = 0; pango.size() && i < std::min(gRounds, 10); ++i) {
    bench::Run run;
    if (!bench::Timed({pango, "-q", "--pixels", "--font=DejaVu Sans 13px", "--margin=0", "-w",
                       std::to_string(kWidth), "--height=-" + std::to_string(visible), "-o", png, txt},
                      &run)) {
      bench::Fail("refdraw_bench", "pango-view failed");
      break;
    }
    pt.push_back(run.seconds);
    pangoPeak = std::max(pangoPeak, run.peakKiB);
  }
  const double pangoTime = pt.empty() ? 0 : bench::Median(pt);
  // Growth in KiB turned into bytes a line: 5,000 KiB over 100,000 lines is 51.2 bytes.
  const double perLine = double(rssAfter - rssBefore) * 1024.0 / kLines;

  std::printf("refdraw_bench: %d lines, 4 columns, view %d x %d (%d lines visible), %d rounds, load %s\n", kLines,
              view.Width(), view.Height(), visible, gRounds, bench::Load().c_str());
  std::printf("  full repaint       %8.3f ms\n", full * 1000);
  std::printf("  one-line scroll    %8.3f ms  (%.1f%% of a full repaint; target <= 25%%)\n", scroll * 1000,
              100.0 * scroll / full);
  std::printf("  batched 1000 lines %8.3f ms\n", batch * 1000);
  if (!pt.empty())
    std::printf("  pango-view         %8.3f ms  peak %ld KiB (whole process: start, fonts, PNG)  target: full <= this: %s\n",
                pangoTime * 1000, pangoPeak, full <= pangoTime ? "met" : "missed");
  else
    std::printf("  pango-view         not found (tools/deps.sh installs pango1.0-tools)\n");
  std::printf("  peak memory        %ld KiB (this whole test process)\n", bench::PeakKiB());
  std::printf("  list memory        %.1f bytes a line beyond the data source's (resident growth at fill; "
              "record %zu bytes); target <= 100: %s\n",
              perLine, sizeof(RebItem), perLine <= 100 ? "met" : "missed");
  std::printf("  one-line scroll target: %s\n", scroll <= full / 4 ? "met" : "missed");
  OnUI([&] { src->send("Dspo"_fc); });
}

}  // namespace

int main(int argc, char** argv) {
  return bench::WindowBenchMain(argc, argv, "refdraw_bench", KESTRUM_FONTS_CONF, &gRounds, &gWork, &gSelf);
}
