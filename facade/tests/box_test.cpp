// The line list: what its owner's notices cost on screen, by the window system's paint log and
// the lines a test subclass is asked to draw.
#include <vector>

#include "facade/box.h"
#include "field_fixture.h"
#include "testwin.h"

namespace ft {
namespace {

using Obj = ModuleData;

std::vector<int32_t>& Drawn() {
  static std::vector<int32_t> d;
  return d;
}
int& MessagesAsked() {
  static int n = 0;
  return n;
}
void tbLine(Obj*, TGraf* g, int32_t line, TRect* r) {
  Drawn().push_back(line);
  TString t;
  const intptr_t w[10] = {line};
  t.SPrintf(TString(u"line %d"), w);
  g->TextFill(t, *r, 0);
}
ClassData* testBoxClass() {
  static ClassData* c = nullptr;
  if (!c) {
    c = FromWord<ClassData*>(gBoxClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(c, "Bldr"_fc, Hnd<tbLine>);
  }
  return c;
}
intptr_t ownerMessage(Obj*, Obj*, TString* text, TRect*) {
  ++MessagesAsked();
  if (text) *text = TString(u"Nothing to show");
  return 1;
}

class BoxTest : public FieldTest {
 protected:
  static constexpr int32_t kRows = 10, kLine = 16;
  void SetUp() override {
    FieldTest::SetUp();
    ASSERT_NE(gBoxClass, nullptr);
    static bool defined = false;
    if (!defined) {
      ModDefine(OwnerClass(), "Bmhk"_fc, Hnd<ownerMessage>);
      defined = true;
    }
    MessagesAsked() = 0;
    // The view inside the frame shows exactly kRows lines and the vertical bar.
    const TRect r(20, 20, 220, 24 + kRows * kLine);
    box = Make(testBoxClass(), r, 0);
    Idle();
  }
  void TearDown() override {
    OnUI([&] { box->send("Dspo"_fc); });
    FieldTest::TearDown();
  }
  // Runs fn on the user-interface thread after the screen has settled and answers what was
  // painted and drawn meanwhile.
  std::vector<WinTestPaint> Do(const std::function<void()>& fn) {
    return PaintsOf(fn, [] { Drawn().clear(); });
  }
  int32_t Top() {
    intptr_t t = 0;
    OnUI([&] { t = box->send("Bgtp"_fc); });
    return int32_t(t);
  }
  TRect View() {
    TRect v;
    OnUI([&] { v = SlideDataOf(box)->view; });
    return v;
  }
  TRect Rows(int32_t from, int32_t to) {  // rows from..to - 1 of the view, client coordinates
    const TRect v = View();
    return TRect(v.left, v.top + from * kLine, v.right, v.top + to * kLine);
  }
  Obj* box = nullptr;
};

TEST_F(BoxTest, MovingLineZeroToFiveScrollsRowsUpAndRepaintsOneRow) {
  Do([&] { box->send("Bnin"_fc, 0, 30, -1); });
  EXPECT_EQ(Top(), 0);
  const std::vector<WinTestPaint> p = Do([&] { box->send("Bxfr"_fc, 0, 5); });
  // Rows 1 to 5 moved up one row by scrolling; only row 5 (line 5, the moved line) drawn.
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].scrolled);
  EXPECT_EQ(PaintBound(p[0]), Rows(0, 5));
  EXPECT_EQ(Drawn(), std::vector<int32_t>{5});
  EXPECT_EQ(Top(), 0);
}

TEST_F(BoxTest, InsertingAboveTheViewKeepsTheLinesShown) {
  Do([&] { box->send("Bnin"_fc, 0, 40, -1); });
  Do([&] { box->send("Bstp"_fc, 10, 1); });
  ASSERT_EQ(Top(), 10);
  // Three lines at 2: the lines shown are now numbered 13 on, nothing moves on screen.
  std::vector<WinTestPaint> p = Do([&] { box->send("Bnin"_fc, 2, 3, -1); });
  EXPECT_EQ(Top(), 13);
  EXPECT_TRUE(Drawn().empty());
  for (const WinTestPaint& w : p) {
    EXPECT_FALSE(w.scrolled);
    EXPECT_FALSE(PaintBound(w).Intersection(View()));
  }
  // Two lines ending right at the top: the top index stays, so the new lines show in rows
  // 0 and 1 and the rest scrolls down two rows.
  p = Do([&] { box->send("Bnin"_fc, 11, 2, -1); });
  EXPECT_EQ(Top(), 13);
  EXPECT_EQ(Drawn(), (std::vector<int32_t>{13, 14}));
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].scrolled);
  EXPECT_EQ(PaintBound(p[0]), Rows(2, kRows));
}

TEST_F(BoxTest, DeletingTheLastLineShowsTheOwnersMessage) {
  Do([&] { box->send("Bins"_fc, 0); });
  EXPECT_EQ(Drawn(), std::vector<int32_t>{0});
  intptr_t cursor = 0;
  OnUI([&] { cursor = BoxDataOf(box)->cursor; });
  EXPECT_EQ(cursor, 0);  // a Box without a cursor gets line 0 at the first insertion
  MessagesAsked() = 0;
  Do([&] { box->send("Bdel"_fc, 0); });
  EXPECT_TRUE(Drawn().empty());
  EXPECT_GE(MessagesAsked(), 1);
  intptr_t count = -1;
  OnUI([&] {
    count = box->send("Bgct"_fc);
    cursor = BoxDataOf(box)->cursor;
  });
  EXPECT_EQ(count, 0);
  EXPECT_EQ(cursor, -1);
  // The message's text shows in the view (draw style 62 on the list's background).
  TestWinShot shot(hwnd);
  const TRect v = View();
  const COLORREF back = shot.At(v.right - 2, v.bottom - 2);
  EXPECT_LT(shot.Count(TRect(v.left, v.top, v.right, v.top + kLine), back), v.Width() * kLine);
  // Inserting into the empty Box takes the message away.
  MessagesAsked() = 0;
  Do([&] { box->send("Bins"_fc, 0); });
  EXPECT_EQ(Drawn(), std::vector<int32_t>{0});
  EXPECT_EQ(MessagesAsked(), 0);
}

TEST_F(BoxTest, DeletingNearTheEndKeepsTheViewFull) {
  Do([&] { box->send("Bnin"_fc, 0, 30, -1); });
  Do([&] { box->send("Bstp"_fc, 20, 1); });
  ASSERT_EQ(Top(), 20);
  Do([&] { box->send("Bnde"_fc, 25, 3, -1); });
  EXPECT_EQ(Top(), 17);  // 27 lines left: a page of 10 from 17
  Do([&] { box->send("Bnde"_fc, 0, 2, -1); });
  EXPECT_EQ(Top(), 15);  // the run lies above the view: the view keeps its lines
  Do([&] { box->send("Bnde"_fc, 12, 5, -1); });
  EXPECT_EQ(Top(), 12);  // the run reaches into the view: the top goes to its start
}

TEST_F(BoxTest, LinesLandInTheirRowsThroughTheBufferOrDirectly) {
  for (uint32_t features : {0u, uint32_t(bfDirect)}) {
    SCOPED_TRACE(features);
    OnUI([&] {
      box->send("Sdsf"_fc, features, bfDirect);
      box->send("Bsct"_fc, 0, 1);
      box->send("IIvl"_fc, 1);
    });
    Do([&] { box->send("Bnin"_fc, 0, 3, -1); });
    EXPECT_EQ(Drawn(), (std::vector<int32_t>{0, 1, 2}));
    // A full repaint from the window draws the same.
    Do([&] { box->send("IIvl"_fc, 1); });
    EXPECT_EQ(Drawn(), (std::vector<int32_t>{0, 1, 2}));
    TestWinShot shot(hwnd);
    const COLORREF white = RGB(255, 255, 255);
    for (int32_t j = 0; j < kRows; ++j) {
      const TRect row = Rows(j, j + 1);
      const int whites = shot.Count(row, white);
      if (j < 3) EXPECT_LT(whites, row.Width() * row.Height()) << "row " << j;
      else EXPECT_EQ(whites, row.Width() * row.Height()) << "row " << j;
    }
  }
}

TEST_F(BoxTest, ATopSetRightAfterTheCountIsKept) {
  OnUI([&] {
    box->send("Bsct"_fc, 100, 0);
    box->send("Bstp"_fc, 50, 0);
  });
  EXPECT_EQ(Top(), 50);
  OnUI([&] { box->send("Bstp"_fc, 500, 1); });
  EXPECT_EQ(Top(), 90);  // the last page
  intptr_t pos = 0;
  OnUI([&] { pos = SlideDataOf(box)->vBar->send("ScGV"_fc); });
  EXPECT_EQ(pos, 90);
  EXPECT_EQ(SlideDataOf(box)->offset.x, 0);
}

TEST_F(BoxTest, MarksFollowInsertsDeletesAndMoves) {
  Do([&] { box->send("Bnin"_fc, 0, 20, -1); });
  struct Row {
    const char* what;
    uint32_t sel;
    int32_t a, b, n;
    int32_t cursorBefore, cursorAfter;
  } const rows[] = {
      {"insert before", "Bnin"_fc, 2, 3, -1, 5, 8},
      {"insert after", "Bnin"_fc, 9, 3, -1, 5, 5},
      {"delete around it: not before the line", "Bnde"_fc, 3, 4, -1, 5, 3},
      {"delete to the end: limited to the count", "Bnde"_fc, 10, 100, -1, 15, 9},
      {"moved with its run", "Bnxf"_fc, 4, 9, 2, 5, 10},
      {"between the run and its destination, moving down", "Bnxf"_fc, 2, 9, 2, 5, 3},
      {"between, moving up", "Bnxf"_fc, 9, 2, 2, 5, 7},
      {"outside the move", "Bnxf"_fc, 9, 12, 2, 5, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    int32_t after = 0;
    OnUI([&] {
      box->send("Bsct"_fc, 20, 1);
      BoxDataOf(box)->cursor = r.cursorBefore;
      if (r.sel == "Bnxf"_fc) box->send(r.sel, r.a, r.b, r.n, -1, 0);
      else box->send(r.sel, r.a, r.b, r.n);
      after = BoxDataOf(box)->cursor;
    });
    EXPECT_EQ(after, r.cursorAfter);
  }
}

TEST_F(BoxTest, ShowExposeAndWhere) {
  Do([&] { box->send("Bnin"_fc, 0, 100, -1); });
  struct Row {
    const char* what;
    bool expose;
    int32_t top, a, b, fill, expectTop;
  } const rows[] = {
      {"show: already visible", false, 20, 25, 0, 0, 20},
      {"show: centred", false, 20, 50, 0, 0, 45},
      {"show: near the end", false, 20, 98, 0, 0, 90},
      {"show: past the end is the last line", false, 0, 500, 0, 0, 90},
      {"expose: above", true, 20, 5, -1, 0, 5},
      {"expose: below", true, 20, 40, -1, 0, 31},
      {"expose: below, the other line kept", true, 20, 40, 22, 0, 22},
      {"expose: the line at the bottom", true, 20, 97, -1, 0, 88},
      {"expose: fill below the end", true, 95, -1, -1, 1, 90},
      {"expose: no fill", true, 95, -1, -1, 0, 95},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    intptr_t got = 0;
    OnUI([&] {
      SlideDataOf(box)->offset.y = r.top;
      got = r.expose ? box->send("Bexp"_fc, r.a, r.b, r.fill) : box->send("Bsit"_fc, r.a);
    });
    EXPECT_EQ(got, r.expectTop);
  }
  // 'Bwhr' and 'Bgfb' in data coordinates.
  TPoint off;
  int32_t line = 0;
  intptr_t ok = 0;
  TPoint pt{7, 5 * kLine + 3};
  OnUI([&] { ok = box->send("Bwhr"_fc, &pt, &off, &line); });
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(line, 5);
  EXPECT_EQ(off, (TPoint{7, 3}));
  pt = TPoint{7, -1};
  OnUI([&] { ok = box->send("Bwhr"_fc, &pt, &off, &line); });
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(line, -1);
  TRect r;
  OnUI([&] { ok = box->send("Bgfb"_fc, 100, &r); });
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(r.top, 100 * kLine);
}

}  // namespace
}  // namespace ft
