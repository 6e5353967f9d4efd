// Scroll-bar items over the window system's control: the limits they keep and pass on, the
// room they need, and the user's actions reaching their target.
#include <vector>

#include "facade/scrolbar.h"
#include "field_fixture.h"

namespace ft {
namespace {

using Obj = ModuleData;

// One SdSc call as the target received it: the sending bar, the kind of action and the position.
struct Scrolled {
  Obj* bar;
  int32_t code, pos;
};
// The list is shared by the tests in this file and outlives each of them, so SetUp empties it and
// the tests clear it between actions.
std::vector<Scrolled>& ScrollLog() {
  static std::vector<Scrolled> s;
  return s;
}
void targetScrolled(Obj*, Obj* bar, int32_t code, int32_t pos) { ScrollLog().push_back(Scrolled{bar, code, pos}); }
// Builds the target's class on first use and keeps it for later tests. It answers SdSc by writing
// to ScrollLog, which is how the tests see what a bar reports.
ClassData* targetClass() {
  static ClassData* c = nullptr;
  if (!c) {
    c = FromWord<ClassData*>(gModuleUIClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(c, "SdSc"_fc, Hnd<targetScrolled>);
  }
  return c;
}

// Each test gets a fresh target, and bars made by MakeBar report to it. Calls on items and on the
// native control go through OnUI, and results are carried out of the lambda by reference.
class ScrollBarTest : public FieldTest {
 protected:
  void SetUp() override {
    FieldTest::SetUp();
    ASSERT_NE(gScrollBarClass, nullptr);
    ScrollLog().clear();
    OnUI([&] { target = FromWord<Obj*>(targetClass()->send("New "_fc)); });
  }
  // The bars go before the target because they refer to it, and both go before the base fixture is
  // taken down.
  void TearDown() override {
    OnUI([&] {
      for (Obj* b : made) b->send("Dspo"_fc);
      target->send("Dspo"_fc);
    });
    made.clear();
    FieldTest::TearDown();
  }
  // Kind 1 makes a horizontal bar and kind 2 a vertical one. The bar is noted in made so that
  // TearDown disposes of it.
  Obj* MakeBar(TRect r, int kind) {
    Obj* b = Make(gScrollBarClass, r, kind, target);
    made.push_back(b);
    Idle();
    return b;
  }
  // Reads the values from the native control, not from the item, so a test can compare the two.
  // GetScrollInfo needs cbSize and fMask filled in beforehand.
  SCROLLINFO Info(Obj* bar) {
    SCROLLINFO si{};
    si.cbSize = sizeof(si);
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    OnUI([&] { GetScrollInfo(ScrollBarDataOf(bar)->hwnd, SB_CTL, &si); });
    return si;
  }
  intptr_t Ask(Obj* bar, uint32_t sel, intptr_t a = 0) {
    intptr_t r = 0;
    OnUI([&] { r = bar->send(sel, a); });
    return r;
  }
  Obj* target = nullptr;
  // Bars still to be disposed of by TearDown. A test that disposes of one itself must take it out
  // of here first.
  std::vector<Obj*> made;
};

// The rows are applied one after another to the same bar, so each expects the state left by those
// before it. Inserting or moving a row changes what the later ones should expect.
TEST_F(ScrollBarTest, LimitsAreKeptAndPassedToTheControl) {
  Obj* bar = MakeBar(TRect(20, 20, 220, 36), 1);
  struct Row {
    uint32_t sel;  // 0: the state just after setup
    int32_t arg;
    int32_t min, max, page, varThumb, empty;
    // What the control should hold. With a fixed thumb it gets page 0 and max - page + 1, as in 50
    // - 20 + 1 = 31, but never less than min: with min 40 it gets 40 and the bar counts as empty.
    int32_t ctlMin, ctlMax, ctlPage;
  } const rows[] = {
      {0, 0, 0, 0, 1, 1, 1, 0, 0, 1},
      {"ScSx"_fc, 100, 0, 100, 1, 1, 0, 0, 100, 1},
      {"ScSx"_fc, -50, 0, 50, 1, 1, 0, 0, 50, 1},         // stored as its absolute value
      {"ScSP"_fc, 10, 0, 50, 10, 1, 0, 0, 50, 10},
      {"ScSP"_fc, 500, 0, 50, 51, 1, 1, 0, 50, 51},       // limited to max - min + 1: nothing to scroll
      {"ScSP"_fc, -20, 0, 50, 20, 1, 0, 0, 50, 20},
      {"ScST"_fc, 0, 0, 50, 20, 0, 0, 0, 31, 0},          // fixed thumb: page 0, max - page + 1
      {"ScSM"_fc, 10, 10, 50, 20, 0, 0, 10, 31, 0},
      {"ScSM"_fc, 40, 40, 50, 20, 0, 1, 40, 40, 0},       // max < min + page
      {"ScSM"_fc, 0, 0, 50, 20, 0, 0, 0, 31, 0},
      {"ScST"_fc, 1, 0, 50, 20, 1, 0, 0, 50, 20},
      {"ScSx"_fc, 0, 0, 0, 20, 1, 1, 0, 0, 1},            // the control keeps its page within the range
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.sel << std::dec << " " << r.arg);
    if (r.sel) Ask(bar, r.sel, r.arg);
    const ScrollBarData* s = ScrollBarDataOf(bar);
    EXPECT_EQ(Ask(bar, "ScGM"_fc), r.min);
    EXPECT_EQ(Ask(bar, "ScGx"_fc), r.max);
    EXPECT_EQ(Ask(bar, "ScGP"_fc), r.page);
    EXPECT_EQ(Ask(bar, "ScGT"_fc), r.varThumb);
    EXPECT_EQ(s->empty, r.empty);
    // While the bar is visible and enabled, ScCS is the reverse of the empty flag. The end of this
    // test shows the two other reasons for a 0.
    EXPECT_EQ(Ask(bar, "ScCS"_fc), r.empty ? 0 : 1);
    const SCROLLINFO si = Info(bar);
    EXPECT_EQ(si.nMin, r.ctlMin);
    EXPECT_EQ(si.nMax, r.ctlMax);
    EXPECT_EQ(int32_t(si.nPage), r.ctlPage);
  }
  // Position: set, read back, kept within the range by the control.
  Ask(bar, "ScSx"_fc, 100);
  Ask(bar, "ScSP"_fc, 10);
  Ask(bar, "ScSV"_fc, 40);
  EXPECT_EQ(Ask(bar, "ScGV"_fc), 40);
  Ask(bar, "ScSV"_fc, 1000);
  // The highest position is max - page + 1, here 100 - 10 + 1 = 91, where the last page just fits.
  EXPECT_EQ(Ask(bar, "ScGV"_fc), 91);
  // Hidden or disabled, nothing can scroll.
  EXPECT_EQ(Ask(bar, "ScCS"_fc), 1);
  Ask(bar, "IEnl"_fc, 0);
  EXPECT_EQ(Ask(bar, "ScCS"_fc), 0);
  Ask(bar, "IEnl"_fc, 1);
  // The bar was enabled again first, so the 0 that follows is due to hiding alone.
  Ask(bar, "ITnt"_fc, 0);
  EXPECT_EQ(Ask(bar, "ScCS"_fc), 0);
}

TEST_F(ScrollBarTest, MetricsAndRoom) {
  Obj* h = MakeBar(TRect(20, 20, 220, 36), 1);
  Obj* v = MakeBar(TRect(300, 20, 316, 200), 2);
  int32_t height = -1, width = -1;
  // Sent to the class, ScGM fills in the system's bar sizes. Starting from -1 shows that both
  // values are really written.
  OnUI([&] { gScrollBarClass->send("ScGM"_fc, &height, &width); });
  EXPECT_EQ(height, GetSystemMetrics(SM_CYHSCROLL));
  EXPECT_EQ(width, GetSystemMetrics(SM_CXVSCROLL));
  OnUI([&] { gScrollBarClass->send("ScGM"_fc, nullptr, &width); });  // either may be null
  Ask(h, "ScSM"_fc, 7);
  EXPECT_EQ(Ask(h, "ScGM"_fc), 7);  // sent to a bar: its min

  // A bar needs at least 2t along its direction and t across it. A second rectangle, if given, is
  // held to the same rule for a bar of the other direction. With useOwn the first rectangle is
  // passed as null, and the bar measures itself.
  struct Room {
    Obj* bar;
    TRect r;
    bool useOwn;
    TRect other;
    bool withOther;
    int32_t t;
    intptr_t tooSmall;
  } const rooms[] = {
      {h, TRect(0, 0, 32, 16), false, {}, false, 16, 0},
      {h, TRect(0, 0, 31, 16), false, {}, false, 16, 1},  // narrower than 2t
      {h, TRect(0, 0, 32, 15), false, {}, false, 16, 1},  // lower than t
      {h, TRect(0, 0, 32, 16), false, TRect(0, 0, 16, 31), true, 16, 1},
      {h, TRect(0, 0, 32, 16), false, TRect(0, 0, 16, 32), true, 16, 0},
      {v, TRect(0, 0, 16, 32), false, {}, false, 16, 0},
      {v, TRect(0, 0, 16, 31), false, {}, false, 16, 1},
      {v, TRect(0, 0, 15, 32), false, {}, false, 16, 1},
      {v, TRect(0, 0, 16, 32), false, TRect(0, 0, 31, 16), true, 16, 1},
      {h, {}, true, {}, false, 16, 0},   // its own rectangle, 200 x 16
      {h, {}, true, {}, false, 17, 1},
      {h, {}, true, {}, false, 101, 1},
      {v, {}, true, {}, false, 16, 0},   // 16 x 180
      {v, {}, true, {}, false, 17, 1},
  };
  for (const Room& r : rooms) {
    intptr_t got = -1;
    OnUI([&] { got = r.bar->send("ScTS"_fc, r.useOwn ? nullptr : &r.r, r.withOther ? &r.other : nullptr, r.t); });
    EXPECT_EQ(got, r.tooSmall) << r.r.right << "x" << r.r.bottom << " t " << r.t;
  }
}

TEST_F(ScrollBarTest, TheControlFollowsTheItem) {
  Obj* bar = MakeBar(TRect(20, 20, 220, 36), 1);
  HWND h = ScrollBarDataOf(bar)->hwnd;
  ASSERT_NE(h, nullptr);
  // GetWindowRect gives screen coordinates, while items are placed relative to the window's client
  // area. Subtracting the client origin makes the two comparable.
  auto placed = [&] {
    RECT r{};
    OnUI([&] {
      GetWindowRect(h, &r);
      POINT o{0, 0};
      ClientToScreen(hwnd, &o);
      r = RECT{r.left - o.x, r.top - o.y, r.right - o.x, r.bottom - o.y};
    });
    return TRect(r.left, r.top, r.right, r.bottom);
  };
  EXPECT_EQ(placed(), TRect(20, 20, 220, 36));
  TRect moved(30, 50, 180, 66);
  OnUI([&] { bar->send("ISRt"_fc, &moved); });
  Idle();
  EXPECT_EQ(placed(), moved);
  Ask(bar, "ITnt"_fc, 0);
  // A hidden item leaves its control with an empty rectangle. Showing it again must bring back the
  // moved place, not the first one.
  EXPECT_EQ(placed().Width(), 0);
  EXPECT_EQ(placed().Height(), 0);
  Ask(bar, "ITnt"_fc, 1);
  EXPECT_EQ(placed(), moved);
  // Disposed, the control goes too.
  OnUI([&] { bar->send("Dspo"_fc); });
  // The bar is already disposed of, so it is taken off the list to keep TearDown from doing it a
  // second time.
  made.clear();
  BOOL alive = 1;
  // The handle was saved at the start because the bar's data can no longer be asked for it.
  OnUI([&] { alive = IsWindow(h); });
  EXPECT_FALSE(alive);
}

TEST_F(ScrollBarTest, UserActionsReachTheTarget) {
  const TRect r(20, 20, 220, 36);
  Obj* bar = MakeBar(r, 1);
  Ask(bar, "ScSx"_fc, 200000);  // beyond 16 bits
  Ask(bar, "ScSP"_fc, 1000);
  // The length of an arrow button, at most half the bar: min(16, 200 / 2) = 16. Clicks at half of
  // it from either end hit the middle of an arrow.
  const int32_t arrow = std::min(r.Height(), r.Width() / 2);
  // An arrow: one line step, then the end of the press.
  WinTestClick(kX + r.right - arrow / 2, kY + r.top + 8);
  Idle();
  ASSERT_GE(ScrollLog().size(), 2u);
  EXPECT_EQ(ScrollLog()[0].bar, bar);
  EXPECT_EQ(ScrollLog()[0].code, sbcLineDown);
  EXPECT_EQ(ScrollLog().back().code, sbcOther);
  ScrollLog().clear();
  WinTestClick(kX + r.left + arrow / 2, kY + r.top + 8);
  Idle();
  ASSERT_FALSE(ScrollLog().empty());
  EXPECT_EQ(ScrollLog()[0].code, sbcLineUp);
  // The thumb dragged to the far end: its position passes 65535.
  ScrollLog().clear();
  // Two pixels past the left arrow is where the thumb begins while the position is near the start
  // of the range.
  WinTestMouseMove(kX + r.left + arrow + 2, kY + r.top + 8);
  WinTestMouseButton(0, true);
  Idle();
  WinTestMouseMove(kX + r.right - arrow - 1, kY + r.top + 8);
  Idle();
  WinTestMouseButton(0, false);
  Idle();
  int32_t track = -1, done = -1;
  // Later entries overwrite earlier ones, so these end up as the last tracked position and the
  // final one on release.
  for (const Scrolled& s : ScrollLog()) {
    if (s.code == sbcThumbTrack) track = s.pos;
    if (s.code == sbcThumbPosition) done = s.pos;
  }
  // Scroll messages carry only 16 bits of position, so a value taken from them could not pass
  // 65535. The range allows up to 200000 - 1000 + 1 = 199001.
  EXPECT_GT(track, 65535);
  EXPECT_EQ(done, track);
  // Without a target the bar still answers.
  Obj* lone = Make(gScrollBarClass, TRect(20, 60, 220, 76), 1, nullptr);
  made.push_back(lone);
  EXPECT_EQ(Ask(lone, "ScSc"_fc, 4), 1);
}

}  // namespace
}  // namespace ft
