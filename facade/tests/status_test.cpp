// Progress items and the status bar on a real floating top-level of the user-interface thread:
// positions and the dial's timer on the injected clock, the status bar's layout, and the
// pixels of both against a golden with probes of the frames, the pie and the dial.
#include <cairo.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "facade/progress.h"
#include "facade/statbar.h"
#include "facade/wind.h"
#include "facade_fixture.h"
#include "testwin.h"
#include "windows/winui_test.h"

namespace ft {
namespace {

using Obj = ModuleData;
constexpr DWORD kStyle = WS_POPUP | WS_VISIBLE;
constexpr int32_t kX = 100, kY = 100;  // the client's place on the screen

std::atomic<uint64_t> gNow{5000000};
uint64_t testClock() { return gNow.load(); }

// ---- Recording subclasses -------------------------------------------------------------------
ClassData* gTestWin = nullptr;
ClassData* gHostPane = nullptr;
ClassData* gRecProgress = nullptr;
ClassData* gRecStatus = nullptr;
int gInvals = 0;   // 'IIvl' of a recording progress item
int gRedraws = 0;  // 'IUpd' of a recording status bar

void recInval(Obj*, int erase) {
  ++gInvals;
  gRecProgress->pass("IIvl"_fc, erase);
}
void recDraw(Obj*, TGraf* g, TRgn* r) {
  ++gRedraws;
  gRecStatus->pass("IUpd"_fc, g, r);
}

void defineClasses() {
  if (gTestWin) return;
  gTestWin = TestWinClass({.wndClass = u"FacadeStatusWin", .title = u"Status", .style = kStyle});
  gHostPane = FromWord<ClassData*>(gPaneClass->send("SubC"_fc, NextSig(), 1, 0));
  gRecProgress = FromWord<ClassData*>(gProgressClass->send("SubC"_fc, NextSig(), 1, 0));
  ModDefine(gRecProgress, "IIvl"_fc, Hnd<recInval>);
  gRecStatus = FromWord<ClassData*>(gStatusBarClass->send("SubC"_fc, NextSig(), 1, 0));
  ModDefine(gRecStatus, "IUpd"_fc, Hnd<recDraw>);
}

using Shot = TestWinShot;
COLORREF Pal(int32_t n) { return TColor::PaletteRef(n); }

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureKernel();
    ASSERT_NE(gProgressClass, nullptr);
    ASSERT_NE(gStatusBarClass, nullptr);
    defineClasses();
    WinSetClock(testClock);
    ui = UIThreadEnv::Get()->UIThread();
    gInvals = gRedraws = 0;
    const TRect client(kX, kY, kX + 360, kY + 240);
    const TestWinItem t = TestWinOpen(client);
    win = t.win;
    hwnd = t.hwnd;
    ASSERT_NE(hwnd, nullptr);
    root = t.root;
    OnUI([&] {
      TRect r(0, 0, 360, 240);
      host = ItemNew(gHostPane, &r, root);
    });
    MoveWindow(hwnd, client.left, client.top, client.Width(), client.Height(), 1);
    Idle();
  }
  void TearDown() override {
    if (win) win->send("Clos"_fc, 0);
    Idle();
    WinTestTakePaints();
    WinSetClock(nullptr);
  }
  void Idle() { ASSERT_TRUE(WinTestIdle(DWORD(ui->GetID()), 10000)); }
  void OnUI(std::function<void()> fn) { win->send("Frun"_fc, &fn); }
  // Lets the injected clock run on by ms and waits until what fell due has run.
  void Advance(uint64_t ms) {
    gNow += ms;
    WinClockChanged();
    Idle();
  }
  template <class... A>
  Obj* Make(ClassData* cls, TRect r, A... a) {
    Obj* o = nullptr;
    OnUI([&] { o = ItemNew(cls, &r, host, a...); });
    return o;
  }
  TThread* ui = nullptr;
  Obj* win = nullptr;
  Obj* root = nullptr;
  Obj* host = nullptr;
  HWND hwnd = nullptr;
};

// ---- Progress -------------------------------------------------------------------------------

TEST_F(StatusTest, PositionsFollowTheRulesOfSteppingAndLimits) {
  Obj* p = Make(gRecProgress, TRect(10, 10, 200, 30), kProgressBar);
  ProgressData* d = ProgressDataOf(p);
  EXPECT_EQ(d->style, kProgressBar);
  EXPECT_EQ(d->total, 40);
  EXPECT_EQ(d->position, 0);
  struct Step {
    int32_t pos, total;      // sent
    int32_t wantPos, wantTotal;
    bool inval;
  } const steps[] = {
      {39, -1, 39, 40, true},    // a negative total keeps it
      {-1, -1, 0, 40, true},     // one step on from 39 of 40 wraps to 0
      {-1, -1, 1, 40, true},     // one step on
      {50, 40, 40, 40, true},    // past the total: a full bar
      {40, 40, 40, 40, false},   // nothing changed
      {-1, 40, 0, 40, true},     // one step on at the total wraps
      {5, 0, 0, 0, true},        // total 0 lowers the position
      {-1, -1, 0, 0, false},     // a step at total 0 stays at 0
      {7, 10, 7, 10, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.pos << "," << s.total);
    gInvals = 0;
    p->send("PrSe"_fc, s.pos, s.total);
    EXPECT_EQ(d->position, s.wantPos);
    EXPECT_EQ(d->total, s.wantTotal);
    EXPECT_EQ(gInvals, s.inval ? 1 : 0);
  }
}

TEST_F(StatusTest, StylesAnswerAndDialSpeedActsOnlyOnADial) {
  EXPECT_EQ(ProgressDialInterval(100), 10);
  EXPECT_EQ(ProgressDialInterval(50), 35);
  EXPECT_EQ(ProgressDialInterval(1), 108);
  Obj* p = Make(gProgressClass, TRect(10, 10, 60, 60), kProgressPie);
  ProgressData* d = ProgressDataOf(p);
  EXPECT_EQ(p->send("PrSS"_fc, kProgressPie), kProgressPie);  // unchanged: the style
  p->send("PrDS"_fc, 80);
  EXPECT_EQ(d->dialSpeed, 0);
  EXPECT_EQ(d->dialTimer, nullptr);
  EXPECT_EQ(p->send("PrSS"_fc, kProgressDial), 0);
  EXPECT_EQ(d->dialSpeed, 50);
  ASSERT_NE(d->dialTimer, nullptr);
  EXPECT_EQ(d->dialTimer->GetElapse(), 35u);
  p->send("PrDS"_fc, 250);  // limited to 100
  EXPECT_EQ(d->dialSpeed, 100);
  EXPECT_EQ(d->dialTimer->GetElapse(), 10u);
  p->send("PrDS"_fc, -5);   // limited to 0: stands still
  EXPECT_EQ(d->dialSpeed, 0);
  EXPECT_EQ(d->dialTimer, nullptr);
  OnUI([&] { p->send("Dspo"_fc); });
}

TEST_F(StatusTest, DialTurnsOnTheClockAndStopsAsABar) {
  Obj* p = Make(gProgressClass, TRect(10, 10, 60, 60), kProgressDial);
  ProgressData* d = ProgressDataOf(p);
  ASSERT_NE(d->dialTimer, nullptr);
  Idle();
  EXPECT_EQ(d->position, 0);
  Advance(34);
  EXPECT_EQ(d->position, 0);
  Advance(1);
  EXPECT_EQ(d->position, 1);
  for (int i = 0; i < 5; ++i) Advance(35);
  EXPECT_EQ(d->position, 6);
  // A faster speed after 20 ms steps once at once, then every 10 ms.
  Advance(20);
  p->send("PrDS"_fc, 100);
  EXPECT_EQ(d->position, 7);
  Advance(10);
  EXPECT_EQ(d->position, 8);
  // As a bar it stands still.
  EXPECT_EQ(p->send("PrSS"_fc, kProgressBar), 0);
  EXPECT_EQ(d->dialSpeed, 0);
  EXPECT_EQ(d->dialTimer, nullptr);
  Advance(500);
  EXPECT_EQ(d->position, 8);
  // A dial again turns at speed 50.
  p->send("PrSS"_fc, kProgressDial);
  EXPECT_EQ(d->dialSpeed, 50);
  Advance(35);
  EXPECT_EQ(d->position, 9);
  // Disposed while turning: the timer goes with it.
  OnUI([&] { p->send("Dspo"_fc); });
  Advance(100);
}

// ---- Status bar layout ----------------------------------------------------------------------

TEST(StatusLayout, SharesShortageAndSurplus) {
  struct Case {
    const char* name;
    int32_t itemWidth;
    std::vector<int32_t> widths;  // 0: flexible
    std::vector<int32_t> want;
    int answer;
  } const cases[] = {
      {"surplus to the flexible one", 406, {100, 50, 0}, {100, 50, 244}, 0},
      {"shortage shared by the fixed ones", 146, {100, 50, 0}, {92, 42, 0}, 0},
      {"below the floor the rest goes down to 0", 26, {100, 50, 0}, {7, 7, 0}, 0},
      {"without flexible ones the first get one more", 206, {100, 50}, {124, 73}, 0},
      {"a rectangle at the floor keeps it", 89, {10, 100}, {10, 70}, 0},
      {"one falling below the floor hands its rest on", 141, {13, 11, 11, 100}, {10, 10, 10, 96}, 0},
      {"two flexible ones share evenly", 57, {0, 0}, {24, 24}, 0},
      {"exact fit", 159, {100, 50}, {100, 50}, 0},
      {"narrower than its gaps: every fixed one at 0", 6, {100, 50, 0}, {0, 0, 0}, 1},
      {"no width at all", 0, {100, 0, 50}, {0, 0, 0}, 1},
      {"only flexible and too narrow", 4, {0, 0}, {0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StatusRect> rs(c.widths.size());
    for (size_t i = 0; i < rs.size(); ++i) {
      rs[i].width = c.widths[i];
      rs[i].flexible = c.widths[i] == 0 ? 1 : 0;
    }
    const TRect item(20, 100, 20 + c.itemWidth, 124);
    EXPECT_EQ(StatusBarLayout(item, rs.data(), int32_t(rs.size())), c.answer);
    int32_t x = item.left + 3, sum = 0;
    for (size_t i = 0; i < rs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rs[i].rect.Width(), c.want[i]);
      EXPECT_EQ(rs[i].rect.left, x);
      EXPECT_EQ(rs[i].rect.top, item.top + 4);
      EXPECT_EQ(rs[i].rect.bottom, item.bottom - 2);
      x = rs[i].rect.right + 3;
      sum += rs[i].rect.Width();
    }
    if (c.answer == 0) {
      EXPECT_EQ(sum + 3 * int32_t(rs.size() - 1), c.itemWidth - 6);
    }
  }
}

TEST_F(StatusTest, BarKeepsTextsAndRedrawsOnlyOnChange) {
  Obj* sb = Make(gRecStatus, TRect(0, 216, 360, 240));
  StatusBarData* d = StatusBarDataOf(sb);
  EXPECT_EQ(ItemDataOf(sb)->styleNr, 28);
  gRedraws = 0;
  EXPECT_EQ(sb->send("SBAR"_fc, "Stat"_fc, 100), 0);
  EXPECT_EQ(sb->send("SBAR"_fc, "Flex"_fc, 0), 0);
  EXPECT_EQ(gRedraws, 0);  // appending does not draw
  ASSERT_EQ(d->rectCount, 2);
  EXPECT_EQ(d->rects[1].rect.Width(), 354 - 3 - 100);

  TString text(u"Ready"), out;
  sb->send("SBTS"_fc, "Stat"_fc, &text);
  EXPECT_EQ(gRedraws, 1);
  sb->send("SBTS"_fc, "Stat"_fc, &text);  // the same text again
  EXPECT_EQ(gRedraws, 1);
  sb->send("SBTS"_fc, "None"_fc, &text);  // an unknown id
  EXPECT_EQ(gRedraws, 1);
  sb->send("SBTG"_fc, "Stat"_fc, &out);
  EXPECT_EQ(out.Str(), u"Ready");
  out = TString(u"kept");
  sb->send("SBTG"_fc, "None"_fc, &out);
  EXPECT_EQ(out.Str(), u"kept");

  // Widths: a new one lays out and redraws; 1..9 is reported and kept; an unknown id and a
  // negative width are reported and change nothing.
  DebugSetQuiet(true);
  const long before = DebugCount();
  sb->send("SBRR"_fc, "Stat"_fc, 60);
  EXPECT_EQ(gRedraws, 2);
  EXPECT_EQ(d->rects[0].rect.Width(), 60);
  EXPECT_EQ(d->rects[1].rect.Width(), 354 - 3 - 60);
  EXPECT_EQ(DebugCount(), before);
  sb->send("SBRR"_fc, "Stat"_fc, 5);
  EXPECT_EQ(DebugCount(), before + 1);
  EXPECT_EQ(d->rects[0].width, 5);
  sb->send("SBRR"_fc, "None"_fc, 50);
  EXPECT_EQ(DebugCount(), before + 2);
  EXPECT_EQ(sb->send("SBRR"_fc, "Stat"_fc, -4), kErrBadArgument);
  EXPECT_EQ(sb->send("SBAR"_fc, "Negv"_fc, -4), kErrBadArgument);
  EXPECT_EQ(DebugCount(), before + 4);
  EXPECT_EQ(d->rects[0].width, 5);
  EXPECT_EQ(d->rectCount, 2);
  sb->send("SBRR"_fc, "Stat"_fc, 0);  // now flexible: both share
  EXPECT_EQ(d->rects[0].flexible, 1);
  EXPECT_EQ(d->rects[0].rect.Width(), 176);
  EXPECT_EQ(d->rects[1].rect.Width(), 175);
  DebugSetQuiet(false);

  // Resizing lays out again, down to a bar narrower than its gaps.
  TRect narrow(0, 216, 4, 240);
  OnUI([&] { sb->send("ISRt"_fc, &narrow); });
  EXPECT_EQ(d->rects[0].rect.Width(), 0);
  EXPECT_EQ(d->rects[1].rect.Width(), 0);
  Idle();

  // Following the parent: left, right and bottom keep their distances, the height stays.
  const TRect oldParent(0, 0, 360, 240), newParent(10, 5, 410, 305);
  TRect bar(0, 216, 4, 240), fixed;
  sb->send("ISFx"_fc, &newParent, &oldParent, &fixed);
  EXPECT_EQ(fixed, TRect(10, 281, 54, 305));
  (void)bar;

  // The width a text needs: its size in style 43 plus 10.
  TGraf g(1, 1);
  g.TextSetDrawstyle(43, 0);
  TPoint sz{};
  g.TextDimen(text, MaxRect, 1, &sz);
  EXPECT_EQ(sb->send("SBMW"_fc, &text, &g), sz.x + 10);
}

// ---- Pixels -------------------------------------------------------------------------------------

std::string Golden(const char* name) { return std::string(KESTRUM_GOLDEN_DIR) + "/" + name; }

// The rectangles of the sunken frames: shadow top and left, light bottom and right.
void ExpectSunken(const Shot& s, const TRect& r) {
  EXPECT_EQ(s.At(r.left, r.top + r.Height() / 2), Pal(47));
  EXPECT_EQ(s.At(r.left + r.Width() / 2, r.top), Pal(47));
  EXPECT_EQ(s.At(r.right - 1, r.top + r.Height() / 2), Pal(51));
  EXPECT_EQ(s.At(r.left + r.Width() / 2, r.bottom - 1), Pal(51));
  EXPECT_EQ(s.At(r.left + 2, r.top + 2), Pal(46));
}

TEST_F(StatusTest, ProgressAndStatusBarsMatchTheGolden) {
  // Top half normal, bottom half the same items disabled.
  const TRect bar(10, 10, 170, 30), barFull(10, 40, 170, 60);
  const TRect pie(190, 10, 240, 60), pieFull(250, 10, 300, 60), dial(310, 10, 350, 50);
  const TRect sbar(0, 70, 360, 94);
  std::vector<Obj*> items, status;
  for (int half = 0; half < 2; ++half) {
    const int32_t dy = half * 110;
    auto at = [&](TRect r) {
      r.Offset(0, dy);
      return r;
    };
    Obj* b = Make(gProgressClass, at(bar), kProgressBar);
    Obj* bf = Make(gProgressClass, at(barFull), kProgressBar);
    Obj* p = Make(gProgressClass, at(pie), kProgressPie);
    Obj* pf = Make(gProgressClass, at(pieFull), kProgressPie);
    Obj* dl = Make(gProgressClass, at(dial), kProgressDial);
    Obj* sb = Make(gStatusBarClass, at(sbar));
    OnUI([&] {
      b->send("PrSe"_fc, 10, -1);
      bf->send("PrSe"_fc, 50, 40);
      p->send("PrSe"_fc, 10, 40);  // a quarter: twelve to three o'clock
      pf->send("PrSe"_fc, 40, 40);
      dl->send("PrSe"_fc, 10, 40);  // the hand at three o'clock
      sb->send("SBAR"_fc, "Stat"_fc, 120);
      sb->send("SBAR"_fc, "Flex"_fc, 0);
      sb->send("SBAR"_fc, "Cnt "_fc, 60);
      TString a(u"Ready"), c(u"12 files");
      sb->send("SBTS"_fc, "Stat"_fc, &a);
      sb->send("SBTS"_fc, "Cnt "_fc, &c);
      if (half == 1)
        for (Obj* o : {b, bf, p, pf, dl, sb}) o->send("IEnl"_fc, 0);
    });
    items.insert(items.end(), {b, bf, p, pf, dl});
    status.push_back(sb);
  }
  OnUI([&] { win->send("WIRg"_fc, 0, 1); });
  Idle();
  Shot s(hwnd);
  ASSERT_NE(s.img, nullptr);
  for (int half = 0; half < 2; ++half) {
    SCOPED_TRACE(half);
    const int32_t dy = half * 110;
    // The bar: frame of width 2, filled inside from l + 6 for a quarter of its inside.
    const int32_t inside = bar.Width() - 12, done = inside * 10 / 40;
    EXPECT_EQ(s.At(bar.left, bar.top + dy + 5), Pal(13));
    EXPECT_EQ(s.At(bar.left + 1, bar.top + dy + 5), Pal(1));
    EXPECT_EQ(s.At(bar.right - 1, bar.top + dy + 5), Pal(16));
    EXPECT_EQ(s.At(bar.left + 6, bar.top + dy + 10), Pal(9));
    EXPECT_EQ(s.At(bar.left + 6 + done - 1, bar.top + dy + 10), Pal(9));
    EXPECT_NE(s.At(bar.left + 6 + done, bar.top + dy + 10), Pal(9));
    EXPECT_EQ(s.At(barFull.right - 7, barFull.top + dy + 10), Pal(9));
    EXPECT_NE(s.At(barFull.right - 6, barFull.top + dy + 10), Pal(9));
    // The quarter pie: the upper-right quadrant red, the others not.
    const int32_t pcx = pie.left + 4 + 20, pcy = pie.top + dy + 4 + 20;
    EXPECT_EQ(s.At(pcx + 8, pcy - 8), Pal(9));
    EXPECT_NE(s.At(pcx - 8, pcy - 8), Pal(9));
    EXPECT_NE(s.At(pcx - 8, pcy + 8), Pal(9));
    EXPECT_NE(s.At(pcx + 8, pcy + 8), Pal(9));
    // The full pie: a whole disc.
    const int32_t fcx = pieFull.left + 4 + 20, fcy = pieFull.top + dy + 4 + 20;
    for (auto [ox, oy] : {std::pair{8, -8}, {-8, -8}, {-8, 8}, {8, 8}, {0, -15}})
      EXPECT_EQ(s.At(fcx + ox, fcy + oy), Pal(9));
    // The rims: upper-left half light, lower-right half shadow.
    EXPECT_EQ(s.Count(TRect(pie.left, pie.top + dy, pie.left + 10, pie.top + dy + 10), Pal(13)) > 0, true);
    EXPECT_EQ(s.Count(TRect(pie.right - 10, pie.bottom + dy - 10, pie.right, pie.bottom + dy), Pal(16)) > 0, true);
    EXPECT_EQ(s.Count(TRect(pie.right - 10, pie.bottom + dy - 10, pie.right, pie.bottom + dy), Pal(13)), 0);
    // The dial's hand points to three o'clock.
    const int32_t dcx = dial.left + 20, dcy = dial.top + dy + 20;
    for (int x = dcx; x < dcx + 19; ++x) EXPECT_EQ(s.At(x, dcy), Pal(9)) << x;
    EXPECT_NE(s.At(dcx, dcy - 10), Pal(9));
    // The status bar: three sunken rectangles on the face colour.
    const StatusBarData* d = StatusBarDataOf(status[half]);
    ASSERT_EQ(d->rectCount, 3);
    for (int i = 0; i < 3; ++i) ExpectSunken(s, d->rects[i].rect);
    EXPECT_EQ(s.At(1, sbar.top + dy + 10), Pal(46));                  // left strip
    EXPECT_EQ(s.At(d->rects[0].rect.right + 1, sbar.top + dy + 10), Pal(46));  // a gap
    EXPECT_EQ(s.At(sbar.right - 1, sbar.top + dy + 10), Pal(46));     // right strip
    // "Ready" drawn flush right in the first rectangle's inset, nothing in the empty one.
    TRect text = d->rects[0].rect, empty = d->rects[1].rect;
    text.InflateRect(-6, -2);
    empty.InflateRect(-6, -2);
    const int32_t textArea = text.Width() * text.Height();
    EXPECT_GT(textArea - s.Count(text, Pal(46)), 20);
    EXPECT_EQ(s.Count(empty, Pal(46)), empty.Width() * empty.Height());
    text.left = text.right - 10;
    EXPECT_GT(text.Width() * text.Height() - s.Count(text, Pal(46)), 0);
  }
  WinGolden g = WinTestCompareGolden(s.img, Golden("status_items.png"), KESTRUM_TEST_OUT);
  EXPECT_TRUE(g.matched) << g.message;
}

}  // namespace
}  // namespace ft
