// The scrolling view's drags: a move with grid and pin, a release far outside, a cancelled
// capture, and the auto-scroll intervals on the injected clock.
#include <atomic>
#include <vector>

#include "facade/slide.h"
#include "field_fixture.h"
#include "spine/threads.h"
#include "spine/timer.h"

namespace ft {
namespace {

using Obj = ModuleData;

std::atomic<uint64_t> gNow{5'000'000};
uint64_t testClock() { return gNow.load(); }

struct DragLog {
  bool moveOn = true;         // 'Smvt' starts a move
  bool shiftOn = false;       // 'Ssht' starts a shift drag
  TRect grab{20, 20, 60, 40};  // the moved rectangle, data coordinates
  TPoint grid{10, 10};
  TRect pin{0, 0, 500, 500};
  std::vector<TPoint> outlineCorners;  // outline top-left at each step with ok 1
  std::vector<int32_t> shownAtStep;    // outlineShown at each step
  int ends = 0;
  TPoint endDelta{-1, -1};
  int32_t endCommit = -1;
  std::vector<int32_t> intervals;      // interval after each auto-scroll tick
  int shiftSteps = 0;
};
DragLog& Log() {
  static DragLog l;
  return l;
}
ClassData*& DragClass() {
  static ClassData* c = nullptr;
  return c;
}

intptr_t tMoveTest(Obj*, const TPoint* pt, TRect* r) {
  if (!Log().moveOn || !Log().grab.PtInRect(*pt)) return 0;
  *r = Log().grab;
  return 1;
}
void tMoveStep(Obj* self, int32_t ok, const TPoint*) {
  const SlideData* s = SlideDataOf(self);
  Log().shownAtStep.push_back(s->outlineShown);
  if (ok == 1) Log().outlineCorners.push_back(s->outline.LeftTop());
}
void tMoveEnd(Obj*, const TPoint*, const TPoint* delta, int32_t commit) {
  ++Log().ends;
  Log().endDelta = *delta;
  Log().endCommit = commit;
}
void tParms(Obj*, TPoint* grid, TRect* pin) {
  *grid = Log().grid;
  *pin = Log().pin;
}
intptr_t tShiftTest(Obj*, const TPoint*, uint32_t) { return Log().shiftOn ? 1 : 0; }
void tShiftHook(Obj*, const TPoint*, int32_t) { ++Log().shiftSteps; }
void tTick(Obj* self) {
  DragClass()->pass("Sast"_fc);
  Log().intervals.push_back(SlideDataOf(self)->autoScroll.interval);
}
void tDraw(Obj*, TGraf*) {}

ClassData* dragSlideClass() {
  if (!DragClass()) {
    DragClass() = FromWord<ClassData*>(gSlideClass->send("SubC"_fc, NextSig(), 1, 0));
    ClassData* c = DragClass();
    ModDefine(c, "Sdrw"_fc, Hnd<tDraw>);
    ModDefine(c, "Smvt"_fc, Hnd<tMoveTest>);
    ModDefine(c, "Smvh"_fc, Hnd<tMoveStep>);
    ModDefine(c, "Smve"_fc, Hnd<tMoveEnd>);
    ModDefine(c, "Sdpm"_fc, Hnd<tParms>);
    ModDefine(c, "Ssht"_fc, Hnd<tShiftTest>);
    ModDefine(c, "SShH"_fc, Hnd<tShiftHook>);
    ModDefine(c, "Sast"_fc, Hnd<tTick>);
  }
  return DragClass();
}

class SlideDragTest : public FieldTest {
 protected:
  void SetUp() override {
    FieldTest::SetUp();
    ASSERT_NE(gSlideClass, nullptr);
    Log() = DragLog();
    WinSetClock(testClock);
    OnUI([] { Thread()->CurSetNotify(gWindowClass); });
    slide = Make(dragSlideClass(), TRect(10, 10, 210, 160), 0);
    Idle();
  }
  void TearDown() override {
    WinTestMouseButton(0, false);
    Idle();
    OnUI([&] { slide->send("Dspo"_fc); });
    WinSetClock(nullptr);
    FieldTest::TearDown();
  }
  void Extent(TRect e, TPoint autoStep) {
    OnUI([&] {
      slide->send("Sext"_fc, &e);
      slide->send("Sato"_fc, &autoStep);
      slide->send("Sdfu"_fc, 0);
    });
    Idle();
  }
  TRect View() {
    TRect v;
    OnUI([&] { v = SlideDataOf(slide)->view; });
    return v;
  }
  // The mouse at a point of the data (no scrolling yet: data = window - view's left-top).
  void MoveData(int32_t x, int32_t y) {
    const TRect v = View();
    WinTestMouseMove(kX + v.left + x, kY + v.top + y);
    Idle();
  }
  void Button(bool down) {
    WinTestMouseButton(0, down);
    Idle();
  }
  int32_t State() {
    int32_t st = 0;
    OnUI([&] { st = SlideDataOf(slide)->state; });
    return st;
  }
  void Tick(uint64_t ms) {
    gNow += ms;
    WinClockChanged();
    Idle();
  }
  Obj* slide = nullptr;
};

TEST_F(SlideDragTest, MoveSnapsToTheGridInsideThePin) {
  Extent(TRect(0, 0, 150, 100), TPoint{0, 0});
  // Grabbed at (25, 25), far left of the centre (40, 30): the anchor is pinned to within 8 of
  // the centre, so the outline jumps; each corner lies on the 10-pixel grid inside the pin.
  MoveData(25, 25);
  Button(true);
  EXPECT_EQ(State() & ssDragMask, ssMoveDrag);
  for (TPoint p : {TPoint{47, 41}, TPoint{63, 55}, TPoint{-30, -30}, TPoint{57, 48}}) MoveData(p.x, p.y);
  Button(false);
  ASSERT_FALSE(Log().outlineCorners.empty());
  for (TPoint c : Log().outlineCorners) {
    EXPECT_EQ(c.x % 10, 0);
    EXPECT_EQ(c.y % 10, 0);
    EXPECT_GE(c.x, 0);
    EXPECT_GE(c.y, 0);
  }
  // The last point (57, 48) less the anchor (12, 5) is (45, 43): the grid gives (40, 40).
  EXPECT_EQ(Log().ends, 1);
  EXPECT_EQ(Log().endCommit, 1);
  EXPECT_EQ(Log().endDelta, (TPoint{20, 20}));
  EXPECT_EQ(State() & ssDragMask, 0);
}

TEST_F(SlideDragTest, ReleaseFarOutsideIsNotCommitted) {
  Extent(TRect(0, 0, 150, 100), TPoint{0, 0});
  Log().grid = TPoint{1, 1};
  Log().pin = TRect(-1000, -1000, 1000, 1000);
  MoveData(30, 30);
  Button(true);
  MoveData(40, 30);
  EXPECT_EQ(Log().shownAtStep.back(), 1);
  // 79 pixels left of the view: still inside the slop; 100: outside, the outline hidden.
  MoveData(-79, 30);
  EXPECT_EQ(Log().shownAtStep.back(), 1);
  MoveData(-100, 30);
  EXPECT_EQ(Log().shownAtStep.back(), 0);
  MoveData(20, 30);
  EXPECT_EQ(Log().shownAtStep.back(), 1) << "shown again on coming back";
  MoveData(-100, 30);
  Button(false);
  EXPECT_EQ(Log().endCommit, 0);
  EXPECT_EQ(Log().endDelta, (TPoint{0, 0}));
}

TEST_F(SlideDragTest, CancelledCaptureEndsTheMoveUncommitted) {
  Extent(TRect(0, 0, 150, 100), TPoint{0, 0});
  MoveData(30, 30);
  Button(true);
  MoveData(50, 50);
  ASSERT_EQ(State() & ssDragMask, ssMoveDrag);
  OnUI([&] { root->send("ICCp"_fc); });
  Idle();
  EXPECT_EQ(Log().ends, 1);
  EXPECT_EQ(Log().endCommit, 0);
  EXPECT_EQ(Log().endDelta, (TPoint{0, 0}));
  EXPECT_EQ(State() & ssDragMask, 0);
  bool captured = true;
  OnUI([&] { captured = RootPaneDataOf(root)->capture != nullptr; });
  EXPECT_FALSE(captured);
  Button(false);
  EXPECT_EQ(Log().ends, 1) << "the release after the cancel ends nothing";
}

TEST_F(SlideDragTest, AutoScrollIntervalsOnTheInjectedClock) {
  Log().moveOn = false;
  Log().shiftOn = true;
  const TRect v = View();
  // Room for 30 ticks of 5 units below the view.
  Extent(TRect(0, 0, v.Width() - 20, v.Height() + 150), TPoint{1, 1});
  const TRect view = View();
  MoveData(20, 20);
  Button(true);
  ASSERT_EQ(State() & ssDragMask, ssShiftDrag);
  MoveData(20, view.Height() + 5);  // 5 below: 5 units a tick
  bool running = false;
  int32_t first = 0;
  OnUI([&] {
    running = SlideDataOf(slide)->autoScroll.running != 0;
    first = SlideDataOf(slide)->autoScroll.interval;
  });
  ASSERT_TRUE(running);
  EXPECT_EQ(first, 1);
  // Each tick waits for the interval the view asked for.
  int32_t interval = 1;
  for (int i = 0; i < 40 && !(i > 0 && interval == 1); ++i) {
    Tick(uint64_t(std::max(interval, 10)));  // the window layer times at least 10 ms
    ASSERT_FALSE(Log().intervals.empty());
    interval = Log().intervals.back();
  }
  const std::vector<int32_t> expected = {500, 130, 108, 90, 75, 62, 51, 42, 35, 29, 24,
                                         20,  16,  13,  10, 8,  6,  5,  4,  3,  3};
  ASSERT_GE(Log().intervals.size(), expected.size());
  EXPECT_EQ(std::vector<int32_t>(Log().intervals.begin(), Log().intervals.begin() + expected.size()), expected);
  EXPECT_EQ(Log().intervals.back(), 1) << "back to 1 once a tick cannot scroll";
  EXPECT_GT(Log().shiftSteps, int(Log().intervals.size())) << "each tick steps the shift drag";
  Button(false);
  OnUI([&] {
    running = SlideDataOf(slide)->autoScroll.running != 0;
    EXPECT_EQ(SlideDataOf(slide)->autoScroll.timer, nullptr);
  });
  EXPECT_FALSE(running);
}

}  // namespace
}  // namespace ft
