// The scrolling view: when its bars show, scrolling by bars, wheel and offsets, batched
// updates and the coordinate conversions.
#include <vector>

#include "facade/scrolbar.h"
#include "facade/slide.h"
#include "field_fixture.h"

namespace ft {
namespace {

using Obj = ModuleData;

// Drives scrolling views with messages sent on the user-interface thread and checks the offsets,
// bars, rectangles and states that result. Views come from a subclass whose draw and shift
// handlers write to one shared log, which SetUp clears before each test. MakeSlide records each
// view so that TearDown can dispose of it, and SetExtent gives it something to scroll. The lambdas
// fill locals by reference, and the tests compare them once OnUI has returned.
struct SlideEvents {
  int draws = 0;
  std::vector<TPoint> shifts;
};
SlideEvents& Events() {
  static SlideEvents e;
  return e;
}
void tsDraw(Obj*, TGraf*) { ++Events().draws; }
void tsShifted(Obj*, int32_t dh, int32_t dv) { Events().shifts.push_back(TPoint{dh, dv}); }
ClassData* testSlideClass() {
  static ClassData* c = nullptr;
  // Made on the first call and then shared by all tests, so the two handlers are defined once.
  // gSlideClass must exist by then, which SetUp asserts.
  if (!c) {
    c = FromWord<ClassData*>(gSlideClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(c, "Sdrw"_fc, Hnd<tsDraw>);
    ModDefine(c, "SNSf"_fc, Hnd<tsShifted>);
  }
  return c;
}

class SlideTest : public FieldTest {
 protected:
  void SetUp() override {
    FieldTest::SetUp();
    ASSERT_NE(gSlideClass, nullptr);
    Events() = SlideEvents();
    // The bar thickness is asked for and not assumed, because the expected rectangles and the
    // borderline extents below are computed from it. The height comes first in this message.
    OnUI([&] { gScrollBarClass->send("ScGM"_fc, &sbH, &sbW); });
    ASSERT_GT(sbW, 0);
    ASSERT_GT(sbH, 0);
  }
  void TearDown() override {
    // Disposal runs on the user-interface thread and before the base TearDown, while the fixture's
    // window is still there.
    OnUI([&] {
      for (Obj* s : made) s->send("Dspo"_fc);
    });
    made.clear();
    FieldTest::TearDown();
  }
  Obj* MakeSlide(TRect r, uint32_t features) {
    Obj* s = Make(testSlideClass(), r, features);
    made.push_back(s);
    Idle();
    return s;
  }
  // Sets the extent and follows it at once with 'Sdfu', so callers can look at the bars and the
  // view as soon as this returns, without an Idle.
  void SetExtent(Obj* s, TRect e) {
    OnUI([&] {
      s->send("Sext"_fc, &e);
      s->send("Sdfu"_fc, 0);
    });
  }
  bool Shown(Obj* bar) {
    bool v = false;
    OnUI([&] { v = itemShown(bar); });
    return v;
  }
  TPoint Offset(Obj* s) {
    TPoint p;
    OnUI([&] { p = SlideDataOf(s)->offset; });
    return p;
  }
  int sbW = 0, sbH = 0;
  std::vector<Obj*> made;
};

TEST_F(SlideTest, BarsShowByTheRules) {
  // The view inside the 2-pixel frame is 196 x 146.
  const TRect rect(10, 10, 210, 160);
  const int32_t vw = 196, vh = 146;
  // Sizes lie just around the point where a bar is needed. An extent of vh - sbH + 2 fits the bare
  // view, but a horizontal bar takes sbH and leaves it 2 units short, so a wide extent brings up
  // both bars.
  struct Row {
    const char* what;
    uint32_t features;
    int32_t w, h;  // the extent
    bool hBar, vBar;
  } const rows[] = {
      {"an extent that fits", 0, vw, vh, false, false},
      {"taller", 0, vw - sbW, vh * 3, false, true},
      {"wider", 0, vw * 3, vh - sbH, true, false},
      {"both", 0, vw * 3, vh * 3, true, true},
      {"taller than the view less a bar, wider: both", 0, vw * 3, vh - sbH + 2, true, true},
      {"wider than the view less a bar, taller: both", 0, vw - sbW + 2, vh * 3, true, true},
      {"each needed only beside the other: neither", 0, vw - sbW + 2, vh - sbH + 2, false, false},
      {"always both", sfHBar | sfVBar, 10, 10, true, true},
      {"never vertical", sfNoVBar, vw - sbW, vh * 3, false, false},
      {"never horizontal beats always", sfNoHBar | sfVBar, vw * 3, 10, false, true},
      {"vertical overscroll: one unit is enough", sfVOverscroll, 10, 2, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Obj* s = MakeSlide(rect, r.features);
    const SlideData* d = SlideDataOf(s);
    if (!(r.features & (sfHBar | sfVBar))) {  // a new Slide has an empty extent: no bars
      EXPECT_FALSE(Shown(d->hBar));
      EXPECT_FALSE(Shown(d->vBar));
    }
    SetExtent(s, TRect(0, 0, r.w, r.h));
    EXPECT_EQ(Shown(d->hBar), r.hBar);
    EXPECT_EQ(Shown(d->vBar), r.vBar);
    TRect view;
    OnUI([&] { view = d->view; });
    // The frame takes 2 pixels on each side: 10 + 2 = 12, 210 - 2 = 208, 160 - 2 = 158. A vertical
    // bar then comes off the right and a horizontal one off the bottom.
    EXPECT_EQ(view, TRect(12, 12, 208 - (r.vBar ? sbW : 0), 158 - (r.hBar ? sbH : 0)));
  }
}

TEST_F(SlideTest, ABarTooSmallIsHiddenAndTheLayoutRedone) {
  // Beside a horizontal bar the vertical one would be shorter than two thicknesses: it is
  // hidden and the horizontal bar then takes the whole width.
  Obj* s = MakeSlide(TRect(10, 10, 310, 14 + sbH + 2 * sbW - 1), 0);
  // The inside is sbH + 2 * sbW - 1 high. A horizontal bar leaves 2 * sbW - 1 for the vertical
  // one, a single pixel under the limit: with a thickness of 16 that is 31 against 32.
  SetExtent(s, TRect(0, 0, 1000, 1000));
  const SlideData* d = SlideDataOf(s);
  EXPECT_FALSE(Shown(d->vBar));
  EXPECT_TRUE(Shown(d->hBar));
  TRect view, hr;
  OnUI([&] {
    view = d->view;
    d->hBar->send("IGRt"_fc, &hr);
  });
  // The right edge is 308 and not 308 - sbW, which shows that the layout was redone after the
  // vertical bar was dropped.
  EXPECT_EQ(hr, TRect(12, 12 + 2 * sbW - 1, 308, 12 + 2 * sbW - 1 + sbH));
  EXPECT_EQ(view, TRect(12, 12, 308, 12 + 2 * sbW - 1));
  // Too thin for either: the view is the whole inside.
  Obj* t = MakeSlide(TRect(10, 200, 10 + 4 + sbW, 200 + 4 + sbH), 0);
  // The inside is exactly one bar thickness each way, so a bar in either direction would leave no
  // view at all.
  SetExtent(t, TRect(0, 0, 1000, 1000));
  EXPECT_FALSE(Shown(SlideDataOf(t)->vBar));
  EXPECT_FALSE(Shown(SlideDataOf(t)->hBar));
  OnUI([&] { view = SlideDataOf(t)->view; });
  EXPECT_EQ(view, TRect(12, 202, 12 + sbW, 202 + sbH));
}

TEST_F(SlideTest, AnExtentThatFitsResetsTheOffset) {
  Obj* s = MakeSlide(TRect(10, 10, 210, 160), 0);
  SetExtent(s, TRect(0, 0, 1000, 1000));
  TPoint to{40, 30};
  // The answer is 1 when the offset changed; the same request repeated at the end of the test
  // answers 0.
  OnUI([&] { EXPECT_EQ(s->send("Soff"_fc, &to), 1); });
  EXPECT_EQ(Offset(s), (TPoint{40, 30}));
  // Only the horizontal extent fits now: that axis goes back to 0.
  SetExtent(s, TRect(0, 0, 100, 1000));
  // The unchanged rectangle is set again before the offset is read. The 100 units now fit across,
  // so x returns to 0, while y keeps its 30 because 1000 units are still taller than the view.
  OnUI([&] {
    TRect r(10, 10, 210, 160);
    s->send("ISRt"_fc, &r);
  });
  EXPECT_EQ(Offset(s), (TPoint{0, 30}));
  // Asking for the same offset again moves nothing.
  to = TPoint{0, 30};
  OnUI([&] { EXPECT_EQ(s->send("Soff"_fc, &to), 0); });
}

TEST_F(SlideTest, ThumbTrackingWithTheFeatureScrollsOnlyAtRelease) {
  // Both settings get the same track, track, release sequence. The offset reads 50, 70, 70 without
  // the feature and 0, 0, 70 with it.
  for (uint32_t features : {0u, uint32_t(sfThumbAtEnd)}) {
    SCOPED_TRACE(features);
    Obj* s = MakeSlide(TRect(10, 10, 210, 160), features);
    SetExtent(s, TRect(0, 0, 100, 1000));
    Obj* bar = SlideDataOf(s)->vBar;
    OnUI([&] { bar->send("ScSc"_fc, sbcThumbTrack, 50); });
    EXPECT_EQ(Offset(s).y, features ? 0 : 50);
    OnUI([&] { bar->send("ScSc"_fc, sbcThumbTrack, 70); });
    EXPECT_EQ(Offset(s).y, features ? 0 : 70);
    OnUI([&] { bar->send("ScSc"_fc, sbcThumbPosition, 70); });
    EXPECT_EQ(Offset(s).y, 70);
    intptr_t pos = 0;
    OnUI([&] { pos = bar->send("ScGV"_fc); });
    EXPECT_EQ(pos, 70);
  }
}

TEST_F(SlideTest, BarCodesMoveByLinePageOrToThePosition) {
  Obj* s = MakeSlide(TRect(10, 10, 210, 160), 0);
  SetExtent(s, TRect(0, 0, 100, 1000));
  const TPoint line{1, 4};
  OnUI([&] { s->send("Slin"_fc, &line); });
  Obj* bar = SlideDataOf(s)->vBar;
  const int32_t page = 146;  // view height over scale 1
  // The largest offset still fills the view: 1000 - 146 = 854. The extent is only 100 wide, so no
  // horizontal bar shortens the page.
  const int32_t last = 1000 - page;
  // Each row starts from the offset the previous one left, so their order matters: 0, 4, 8, 4,
  // 150, 4, 0, 0, 854, 854. Paging up from 4 stops at 0, and position 5000 is held to 854.
  struct Row {
    int32_t code, pos, expect;
  } const rows[] = {
      {sbcLineDown, 0, 4},       {sbcLineDown, 0, 8},  {sbcLineUp, 0, 4},    {sbcPageDown, 0, 4 + page},
      {sbcPageUp, 0, 4},         {sbcPageUp, 0, 0},    {sbcLineUp, 0, 0},    {sbcThumbPosition, 5000, last},
      {sbcOther, 3, last},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.code << " " << r.pos);
    OnUI([&] { bar->send("ScSc"_fc, r.code, r.pos); });
    EXPECT_EQ(Offset(s).y, r.expect);
  }
}

TEST_F(SlideTest, BatchedUpdatesGatherInTheUpdateRegion) {
  Obj* s = MakeSlide(TRect(10, 10, 210, 160), 0);
  SetExtent(s, TRect(0, 0, 100, 1000));
  Idle();
  // Throws away the paints recorded during setup, so that the check for scrolled bits sees only
  // those of the batch.
  WinTestTakePaints();
  Events() = SlideEvents();
  const SlideData* d = SlideDataOf(s);
  OnUI([&] {
    // Begun twice to show that the calls nest; the two ends further down bring the count back to
    // 0.
    slidBeginUpdate(s);
    slidBeginUpdate(s);
    TRgn a, b;
    a.DefineRect(TRect(20, 20, 60, 40));
    b.DefineRect(TRect(30, 100, 50, 120));
    s->send("Srdw"_fc, 0, &a, 0);
    s->send("IIvR"_fc, &b, 1);
    const TPoint to{0, 25};
    s->send("Soff"_fc, &to);
  });
  Idle();
  TRect box;
  OnUI([&] { d->updateRgn.GetBox(&box); });
  // The union of both rectangles: left and top 20 from a, right 60 from a, bottom 120 from b. The
  // shift to 25 leaves the box where it was.
  EXPECT_EQ(box, TRect(20, 20, 60, 120));
  EXPECT_EQ(Events().draws, 0);
  EXPECT_EQ(Offset(s).y, 25);
  ASSERT_EQ(Events().shifts.size(), 1u);
  EXPECT_EQ(Events().shifts[0], (TPoint{0, 25}));  // units: no bits scrolled
  for (const WinTestPaint& p : WinTestTakePaints()) EXPECT_FALSE(p.scrolled);
  // Back at 0, a shift scrolls the bits on screen and a redraw draws.
  OnUI([&] {
    slidEndUpdate(s);
    slidEndUpdate(s);
    const TPoint to{0, 35};
    s->send("Soff"_fc, &to);
    s->send("Srdw"_fc, 0, 0, 0);
  });
  Idle();
  EXPECT_GE(Events().draws, 1);
  ASSERT_EQ(Events().shifts.size(), 2u);
  // The hook gets the difference and not the new offset: 35 - 25 = 10.
  EXPECT_EQ(Events().shifts[1], (TPoint{0, 10}));
  bool scrolled = false;
  for (const WinTestPaint& p : WinTestTakePaints()) scrolled = scrolled || p.scrolled;
  EXPECT_TRUE(scrolled);
}

TEST_F(SlideTest, ConversionsAgreeForNegativeAndPositivePositions) {
  Obj* s = MakeSlide(TRect(10, 10, 210, 160), 0);
  struct Row {
    TPoint offset, scale;
    TPoint base;  // B: the pixel position truncated toward zero to a multiple of 1024
  } const rows[] = {
      {{0, 0}, {1, 1}, {0, 0}},
      {{1023, -1023}, {1, 1}, {0, 0}},
      {{1024, -1024}, {1, 1}, {1024, -1024}},
      {{-3000, 2500}, {1, 1}, {-2048, 2048}},
      {{-70, 90}, {16, 20}, {-1024, 1024}},
      {{-65, 64}, {16, 16}, {-1024, 1024}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.offset.x << "," << r.offset.y);
    TPoint k1, k2, k4;
    TRect v;
    OnUI([&] {
      // Written straight into the data, not through 'Soff', so negative and large offsets can be
      // tried on a view whose extent is empty.
      SlideDataOf(s)->offset = r.offset;
      SlideDataOf(s)->scale = r.scale;
      s->send("Scnv"_fc, &k1, scWindowToData);
      s->send("Scnv"_fc, &k2, scReduce);
      s->send("Scnv"_fc, &k4, scWindowToReduced);
      v = SlideDataOf(s)->view;
    });
    const TPoint p{r.offset.x * r.scale.x, r.offset.y * r.scale.y};
    // Traced for offset (-70, 90) and scale (16, 20): p is (-1120, 1800), and with the view at
    // (12, 12) k1 is (-1132, 1788). The base is (-1024, 1024), so k2 is (1024, -1024) and k4 their
    // sum, (-108, 764).
    EXPECT_EQ(k1, (TPoint{p.x - v.left, p.y - v.top}));
    EXPECT_EQ(k2, (TPoint{-r.base.x, -r.base.y}));
    EXPECT_EQ((TPoint{k4.x - k2.x, k4.y - k2.y}), k1);
  }
  OnUI([&] {
    SlideDataOf(s)->offset = TPoint{};
    SlideDataOf(s)->scale = TPoint{1, 1};
  });
}

TEST_F(SlideTest, TheWheelScrollsByLines) {
  Obj* s = MakeSlide(TRect(10, 10, 210, 160), 0);
  SetExtent(s, TRect(0, 0, 1000, 1000));
  // The two steps differ, so a result tells which axis was scrolled.
  const TPoint line{7, 3};
  OnUI([&] {
    s->send("Slin"_fc, &line);
    const TPoint to{0, 20};
    s->send("Soff"_fc, &to);
  });
  // Through the window as the user turns it, over the view.
  WinTestMouseMove(kX + 100, kY + 80);
  // One wheel notch is 120 and moves one line: 20 - 3 = 17. The -240 below is two notches the
  // other way: 17 + 6 = 23.
  WinTestWheel(120);
  Idle();
  EXPECT_EQ(Offset(s), (TPoint{0, 17}));
  WinTestWheel(-240);
  Idle();
  EXPECT_EQ(Offset(s), (TPoint{0, 23}));
  // Only the horizontal bar can scroll: the wheel goes across.
  Obj* t = MakeSlide(TRect(220, 10, 390, 160), 0);
  SetExtent(t, TRect(0, 0, 1000, 50));
  OnUI([&] { t->send("Slin"_fc, &line); });
  TPoint pt{300, 50};
  // 'IWhl' takes the count in notches: -2 moves 2 * 7 = 14 to the right. The 5 after it would give
  // 14 - 35 = -21, which is held at 0.
  OnUI([&] { t->send("IWhl"_fc, &pt, -2); });
  EXPECT_EQ(Offset(t), (TPoint{14, 0}));
  OnUI([&] { t->send("IWhl"_fc, &pt, 5); });
  EXPECT_EQ(Offset(t), (TPoint{0, 0}));
}

TEST_F(SlideTest, CursorResetsAreAskedOncePerMessageAndDone) {
  Obj* a = MakeSlide(TRect(10, 10, 210, 160), 0);
  Obj* b = MakeSlide(TRect(220, 10, 390, 160), 0);
  // Starts at -1 so that a count that was not read cannot pass for an empty pool.
  int32_t stateA = 0, stateB = 0, members = -1;
  OnUI([&] {
    a->send("ISAt"_fc, 1);
    b->send("ISAt"_fc, 1);
    a->send("SCrR"_fc, "SlCR"_fc);
    b->send("SCrR"_fc, "SlCR"_fc);
    a->send("Sdfu"_fc, 0);
    b->send("Sdfu"_fc, 0);
    stateA = SlideDataOf(a)->state;
    stateB = SlideDataOf(b)->state;
    members = ModCntPool("SlCR"_fc);
  });
  // Both asked within one message: both wait in the pool for the one reset at its end.
  EXPECT_TRUE(stateA & ssCurReset);
  EXPECT_TRUE(stateB & ssCurReset);
  EXPECT_EQ(members, 2);
  Idle();
  OnUI([&] {
    stateA = SlideDataOf(a)->state;
    stateB = SlideDataOf(b)->state;
    members = ModCntPool("SlCR"_fc);
  });
  EXPECT_FALSE(stateA & ssCurReset);
  EXPECT_FALSE(stateB & ssCurReset);
  EXPECT_EQ(members, 0);
}

TEST_F(SlideTest, BestRectangleShowsTheWholeExtent) {
  // The 300 x 200 extent plus 2 pixels of frame on each side gives 304 x 204, hence 314 and 214
  // from a corner at 10. In the last row the height inside is 100 - 4 = 96 less the horizontal
  // bar, and what exceeds a multiple of 16 is cut off.
  struct Row {
    const char* what;
    uint32_t features;
    TRect proposed;  // empty: none
    TPoint scale;
    TRect expect;
  } const rows[] = {
      {"no proposal", 0, TRect(), {1, 1}, TRect(10, 10, 314, 214)},
      {"no proposal, a bar always", sfVBar, TRect(), {1, 1}, TRect(10, 10, 314 + sbW, 214)},
      {"a larger proposal shrinks to the extent", 0, TRect(0, 0, 500, 500), {1, 1}, TRect(10, 10, 314, 214)},
      {"a smaller proposal keeps whole units", 0, TRect(0, 0, 150, 100), {1, 16}, TRect(10, 10, 160, 110 - (96 - sbH) % 16)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Obj* s = MakeSlide(TRect(10, 10, 210, 160), r.features);
    // Only the corner is set beforehand; the expected rectangles all keep it at (10, 10).
    TRect out(10, 10, 0, 0);
    OnUI([&] {
      s->send("Scal"_fc, &r.scale);
      const TRect e(0, 0, 300, 200);
      s->send("Sext"_fc, &e);
      s->send("Sdfu"_fc, 0);
      s->send("IBRt"_fc, &out, r.proposed.IsEmpty() ? nullptr : &r.proposed, nullptr);
    });
    EXPECT_EQ(out, r.expect);
  }
}

TEST_F(SlideTest, FeaturesAreSetAndCleared) {
  Obj* s = MakeSlide(TRect(10, 10, 210, 160), sfSizer | sfZoom);
  intptr_t f = 0;
  // The first argument is switched on, the second off, and the answer is the resulting set.
  OnUI([&] { f = s->send("Sdsf"_fc, sfThumbAtEnd, sfZoom); });
  EXPECT_EQ(f, sfSizer | sfThumbAtEnd);
  OnUI([&] { f = s->send("Sdgf"_fc); });
  EXPECT_EQ(f, sfSizer | sfThumbAtEnd);
  EXPECT_NE(SlideDataOf(s)->sizer, nullptr);
}

}  // namespace
}  // namespace ft
