// Rectangles, regions, drawing on grafs, images, cursors, hooks and system answers.
#include "uitest.h"
#include "windows/winui_test.h"

namespace {

constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kBlack = RGB(0, 0, 0);

// ---- Rectangles ---------------------------------------------------------------------

struct RectCase {
  const char* name;
  TRect a, b;
  // The expected union and intersection; meets is what Intersection should return.
  TRect uni, inter;
  bool meets;
};

TEST(Rect, UnionAndIntersection) {
  // Rectangles are left, top, right, bottom, with right and bottom outside. Touching at x = 10
  // therefore shares no point. A rectangle without area, inverted ones included, adds nothing to a
  // union, and an intersection that finds nothing leaves the all-zero rectangle.
  const RectCase cases[] = {
      {"overlap", {0, 0, 10, 10}, {5, 5, 15, 15}, {0, 0, 15, 15}, {5, 5, 10, 10}, true},
      {"apart", {0, 0, 10, 10}, {20, 20, 30, 30}, {0, 0, 30, 30}, {}, false},
      {"touching", {0, 0, 10, 10}, {10, 0, 20, 10}, {0, 0, 20, 10}, {}, false},
      {"inside", {0, 0, 10, 10}, {2, 2, 4, 4}, {0, 0, 10, 10}, {2, 2, 4, 4}, true},
      {"empty b", {0, 0, 10, 10}, {5, 5, 5, 5}, {0, 0, 10, 10}, {}, false},
      {"empty a", {3, 3, 3, 9}, {1, 1, 2, 2}, {1, 1, 2, 2}, {}, false},
      {"inverted b", {0, 0, 10, 10}, {8, 8, 2, 2}, {0, 0, 10, 10}, {}, false},
      {"negative", {-10, -10, 0, 0}, {-5, -5, 5, 5}, {-10, -10, 5, 5}, {-5, -5, 0, 0}, true},
  };
  for (const RectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Union and Intersection change the object they are called on, so each starts from its own
    // copy of a.
    TRect u = c.a;
    u.Union(c.b);
    EXPECT_EQ(u, c.uni);
    TRect i = c.a;
    EXPECT_EQ(i.Intersection(c.b), c.meets);
    EXPECT_EQ(i, c.inter);
  }
}

TEST(Rect, MovesPointsAndSizes) {
  TRect r(10, 20, 40, 60);
  EXPECT_EQ(r.Width(), 30);
  EXPECT_EQ(r.Height(), 40);
  EXPECT_EQ(r.LeftTop(), (TPoint{10, 20}));
  EXPECT_EQ(r.RightBottom(), (TPoint{40, 60}));
  r.Offset(5, -5);
  EXPECT_EQ(r, TRect(15, 15, 45, 55));
  r.MoveTo(0, 0);
  EXPECT_EQ(r, TRect(0, 0, 30, 40));
  r.InflateRect(2, 3);
  EXPECT_EQ(r, TRect(-2, -3, 32, 43));
  // Shrinking by more than half the size turns the sides round: left goes from -2 to 18 and right
  // from 32 to 12, which counts as empty.
  r.InflateRect(-20, -30);
  EXPECT_TRUE(r.IsEmpty());
  r.Clear();
  EXPECT_EQ(r, TRect());

  struct PinCase {
    TPoint in, pinned;
    bool inside;
  };
  const TRect box(0, 0, 10, 10);
  // Pinning moves each coordinate on its own to the nearest one inside. Right and bottom are
  // outside, so 10 becomes 9, and {50, -50} becomes {9, 0}.
  const PinCase pins[] = {{{5, 5}, {5, 5}, true},   {{-3, 4}, {0, 4}, false}, {{10, 10}, {9, 9}, false},
                          {{0, 0}, {0, 0}, true},   {{9, 9}, {9, 9}, true},   {{50, -50}, {9, 0}, false}};
  for (const PinCase& p : pins) {
    EXPECT_EQ(box.PtInRect(p.in), p.inside) << p.in.x << "," << p.in.y;
    TPoint q = p.in;
    box.PinRect(&q);
    EXPECT_EQ(q, p.pinned);
  }
  TPoint q{7, 7};
  // Without area there is no inside point, so the pin lands on the left top corner; right - 1
  // would give 2, left of the rectangle.
  TRect(3, 3, 3, 3).PinRect(&q);
  EXPECT_EQ(q, (TPoint{3, 3}));
}

// ---- Regions ---------------------------------------------------------------------------

enum class Op { kUnion, kIntersect, kDiff };

// One operation on two rectangles. The bounding box cannot show holes or notches, so points
// expected inside and outside are listed too.
struct RgnCase {
  const char* name;
  TRect a, b;
  Op op;
  TRect box;
  std::vector<TPoint> in, out;
};

TEST(Rgn, AlgebraTable) {
  // In the first row (15, 8) lies within the box of the union but in neither rectangle. In the
  // hole row the box stays whole while (4, 4) is gone.
  const RgnCase cases[] = {
      {"union", {0, 0, 10, 10}, {5, 0, 20, 5}, Op::kUnion, {0, 0, 20, 10}, {{15, 2}, {2, 8}}, {{15, 8}}},
      {"intersect", {0, 0, 10, 10}, {5, 5, 20, 20}, Op::kIntersect, {5, 5, 10, 10}, {{6, 6}}, {{2, 2}, {12, 12}}},
      {"diff hole", {0, 0, 10, 10}, {3, 3, 6, 6}, Op::kDiff, {0, 0, 10, 10}, {{1, 1}, {8, 8}}, {{4, 4}}},
      {"diff all", {0, 0, 10, 10}, {-5, -5, 50, 50}, Op::kDiff, {}, {}, {{1, 1}}},
      {"intersect apart", {0, 0, 10, 10}, {20, 20, 30, 30}, Op::kIntersect, {}, {}, {{1, 1}, {21, 21}}},
      {"union with empty", {0, 0, 10, 10}, {5, 5, 5, 5}, Op::kUnion, {0, 0, 10, 10}, {{9, 9}}, {{10, 10}}},
      {"empty union empty", {0, 0, 0, 0}, {4, 4, 2, 2}, Op::kUnion, {}, {}, {{0, 0}, {3, 3}}},
      {"diff from empty", {}, {0, 0, 5, 5}, Op::kDiff, {}, {}, {{1, 1}}},
  };
  for (const RgnCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRgn a, b;
    // An empty or inverted rectangle is valid input and defines an empty region.
    ASSERT_EQ(a.DefineRect(c.a), 0);
    ASSERT_EQ(b.DefineRect(c.b), 0);
    // The result replaces a, and b is only the operand, so the checks below look at a.
    int err = c.op == Op::kUnion ? a.Union(b) : c.op == Op::kIntersect ? a.Intersect(b) : a.Diff(b);
    ASSERT_EQ(err, 0);
    TRect box;
    a.GetBox(&box);
    EXPECT_EQ(box, c.box);
    EXPECT_EQ(a.IsEmpty(), c.box.IsEmpty());
    for (TPoint p : c.in) EXPECT_TRUE(a.PtInRgn(p)) << p.x << "," << p.y;
    for (TPoint p : c.out) EXPECT_FALSE(a.PtInRgn(p)) << p.x << "," << p.y;
  }
}

TEST(Rgn, OffsetAndManyRectangles) {
  TRgn r;
  r.DefineRect(TRect(0, 0, 4, 4));
  ASSERT_EQ(r.Offset(10, -2), 0);
  TRect box;
  r.GetBox(&box);
  EXPECT_EQ(box, TRect(10, -2, 14, 2));
  // A checkerboard of 10,000 cells.
  TRgn board, cell;
  // Each row fills every second position, starting at y % 2, which gives 50 cells of 2 by 2 per
  // row. They touch only at corners, so they cannot merge into larger rectangles. Cell (1, 0), at
  // point (2, 0), stays out, yet the box spans all 200 units.
  for (int y = 0; y < 100; ++y)
    for (int x = y % 2; x < 100; x += 2) {
      cell.DefineRect(TRect(x * 2, y * 2, x * 2 + 2, y * 2 + 2));
      ASSERT_EQ(board.Union(cell), 0);
    }
  board.GetBox(&box);
  EXPECT_EQ(box, TRect(0, 0, 200, 200));
  EXPECT_TRUE(board.PtInRgn(TPoint{0, 0}));
  EXPECT_FALSE(board.PtInRgn(TPoint{2, 0}));
}

// ---- Drawing ----------------------------------------------------------------------------

TEST(Graf, FillsFramesAndLines) {
  TGraf g(40, 30);
  ASSERT_TRUE(g.IsOpen());
  EXPECT_FALSE(g.Prints());
  Shot blank(g);
  EXPECT_EQ(blank.At(5, 5), kWhite);
  EXPECT_EQ(g.FillRect(TRect(2, 2, 10, 10), 9), 0);
  // The frame is drawn inside its rectangle, so its last black pixel is (29, 11), not (30, 12).
  EXPECT_EQ(g.FrameRect(TRect(20, 2, 30, 12), 1), 0);
  // Colour 10, one unit wide: the line colours row 20 and leaves row 21 white.
  g.SetPen(TPen{10, 1});
  EXPECT_EQ(g.MoveTo(0, 20), 0);
  EXPECT_EQ(g.LineTo(39, 20), 0);
  Shot s(g);
  EXPECT_EQ(s.At(2, 2), TColor(9).Ref());
  EXPECT_EQ(s.At(9, 9), TColor(9).Ref());
  EXPECT_EQ(s.At(10, 10), kWhite);
  EXPECT_EQ(s.At(20, 2), kBlack);
  EXPECT_EQ(s.At(29, 11), kBlack);
  EXPECT_EQ(s.At(25, 7), kWhite);
  EXPECT_EQ(s.At(15, 20), TColor(10).Ref());
  EXPECT_EQ(s.At(15, 21), kWhite);
}

TEST(Graf, OriginClipAndScale) {
  TGraf g(40, 40);
  // The origin is the logical point shown at device (0, 0), so from here device = logical - 10.
  g.SetOrigin(TPoint{10, 10});
  EXPECT_EQ(g.GetOrigin(), (TPoint{10, 10}));
  g.FillRect(TRect(10, 10, 14, 14), 1);  // lands at device 0..4
  TRgn clip;
  clip.DefineRect(TRect(20, 20, 25, 25));  // device 10..15
  ASSERT_EQ(g.SetClipRgn(&clip), 0);
  TRgn got;
  ASSERT_EQ(g.GetClipRgn(&got), 0);
  TRect box;
  got.GetBox(&box);
  // The clip region comes back in logical coordinates, as it was given, not as device 10..15.
  EXPECT_EQ(box, TRect(20, 20, 25, 25));
  // Covers device 5..30, but the clip lets only 10..15 through, which is why (9, 9) and (15, 15)
  // stay white.
  g.FillRect(TRect(15, 15, 40, 40), 9);
  ASSERT_EQ(g.SetClipRgn(nullptr), 0);
  g.SetOrigin(TPoint{0, 0});
  // The scale is in thousandths, so 2000 doubles: 15..17 becomes 30..34. The origin was set back
  // to zero first, so the scale alone decides the place.
  ASSERT_EQ(g.SetScale(2000), 0);
  g.FillRect(TRect(15, 0, 17, 2), 10);  // device 30..34
  EXPECT_EQ(g.SetScale(5), kErrBadArgument);
  Shot s(g);
  EXPECT_EQ(s.At(0, 0), kBlack);
  EXPECT_EQ(s.At(3, 3), kBlack);
  EXPECT_EQ(s.At(4, 4), kWhite);
  EXPECT_EQ(s.At(9, 9), kWhite);
  EXPECT_EQ(s.At(10, 10), TColor(9).Ref());
  EXPECT_EQ(s.At(14, 14), TColor(9).Ref());
  EXPECT_EQ(s.At(15, 15), kWhite);
  EXPECT_EQ(s.At(30, 0), TColor(10).Ref());
  EXPECT_EQ(s.At(33, 3), TColor(10).Ref());
  EXPECT_EQ(s.At(34, 4), kWhite);
}

TEST(Graf, FocusAndInvertingFramesRestoreEveryPixel) {
  TGraf g(40, 40);
  // Half coloured and half white, so restoring is checked over two different backgrounds.
  g.FillRect(TRect(0, 0, 20, 40), 9);
  Shot before(g);
  ASSERT_EQ(g.FocusRect(TRect(5, 5, 35, 35)), 0);
  Shot once(g);
  EXPECT_FALSE(once.SameAs(before));
  // The focus rectangle is drawn by inversion: the same call with the same rectangle takes it off
  // again. Callers must repeat the exact rectangle to erase it.
  ASSERT_EQ(g.FocusRect(TRect(5, 5, 35, 35)), 0);
  EXPECT_TRUE(Shot(g).SameAs(before));
  // Three units wide and inside the rectangle, the top band covers rows 2 to 4. Row 3 is inverted
  // and row 20 at x = 25 is interior.
  ASSERT_EQ(g.InvertFrame(TRect(2, 2, 38, 38), 3), 0);
  Shot framed(g);
  EXPECT_EQ(framed.At(25, 3), kBlack);    // white inverted
  EXPECT_EQ(framed.At(25, 20), kWhite);   // inside the frame untouched
  ASSERT_EQ(g.InvertFrame(TRect(2, 2, 38, 38), 3), 0);
  EXPECT_TRUE(Shot(g).SameAs(before));
}

TEST(Graf, EraseUsesTheStyleBackground) {
  TGraf g(20, 20);
  g.FillRect(TRect(0, 0, 20, 20), 1);
  g.TextSetDrawstyle(4, 0);  // highlighted: background 44
  ASSERT_EQ(g.EraseRect(TRect(0, 0, 5, 5)), 0);
  TRgn r;
  r.DefineRect(TRect(10, 10, 15, 15));
  g.TextSetDrawstyle(0, 0);  // transparent: white
  ASSERT_EQ(g.EraseRgn(r), 0);
  Shot s(g);
  EXPECT_EQ(s.At(2, 2), TColor(44).Ref());
  EXPECT_EQ(s.At(12, 12), kWhite);
  // This point lies in neither erased area, so the first black fill must still show.
  EXPECT_EQ(s.At(7, 7), kBlack);
}

TEST(Graf, IconsBitmapsAndCopyBits) {
  TIcon disk(1);
  ASSERT_TRUE(disk.IsLoaded());
  EXPECT_EQ(disk.Width(), 16);
  TIcon none;
  EXPECT_EQ(none.Load(999), kErrNoResource);
  TBitmap tile(1);
  ASSERT_TRUE(tile.IsLoaded());
  EXPECT_EQ(tile.Width(), 32);

  TGraf g(64, 40);
  ASSERT_EQ(g.PaintIcon(disk, TPoint{0, 0}), 0);
  ASSERT_EQ(g.PaintIcon(disk, TPoint{20, 0}, true), 0);
  ASSERT_EQ(g.PaintBitmap(tile, TRect(40, 0, 56, 16)), 0);  // scaled to half
  // An icon that failed to load is refused, and the graf keeps what was painted before.
  EXPECT_EQ(g.PaintIcon(none, TPoint{0, 0}), kErrBadArgument);
  Shot s(g);
  EXPECT_EQ(s.At(0, 0), kWhite);               // transparent corner
  EXPECT_EQ(s.At(3, 12), RGB(40, 80, 200));    // the disk's blue
  // The second icon starts at x = 20, so x = 23 is the same icon pixel as x = 3 above, only
  // shaded.
  EXPECT_NE(s.At(23, 12), RGB(40, 80, 200));   // shaded: lighter
  EXPECT_NE(s.At(23, 12), kWhite);
  EXPECT_EQ(s.At(40, 0), kWhite);              // tile's first cell
  // x = 44 is 4 pixels into the half-size copy, which is column 8 of the tile.
  EXPECT_EQ(s.At(44, 0), RGB(40, 80, 200));    // the second, at half size

  TGraf copy(64, 40);
  // The source corner (0, 0) lands on (30, 20), so the blue pixel at (3, 12) has to turn up at
  // (33, 32).
  ASSERT_EQ(copy.CopyBits(g, TRect(0, 0, 16, 16), TPoint{30, 20}), 0);
  Shot c(copy);
  EXPECT_EQ(c.At(33, 32), RGB(40, 80, 200));
  EXPECT_EQ(c.At(3, 12), kWhite);
}

TEST(Graf, BadInputAnswersAndNeverCrashes) {
  // A graf of no size is still open, and drawing on it succeeds without effect. That differs from
  // the graf below, which could not be opened and answers an error to each call.
  TGraf empty(0, 0);
  ASSERT_TRUE(empty.IsOpen());
  EXPECT_EQ(empty.FillRect(TRect(0, 0, 10, 10), 1), 0);
  EXPECT_EQ(empty.TextFill(TString(u"text"), TRect(0, 0, 0, 0), 0), 0);
  TGraf huge(40000, 10);  // past the bitmap limit: not open
  EXPECT_FALSE(huge.IsOpen());
  EXPECT_EQ(huge.FillRect(TRect(0, 0, 10, 10), 1), kErrBadArgument);
  EXPECT_EQ(huge.TextFill(TString(u"x"), TRect(0, 0, 10, 10), 0), kErrBadArgument);
  TPoint size;
  EXPECT_EQ(huge.TextDimen(TString(u"x"), TRect(0, 0, 10, 10), 0, &size), kErrBadArgument);
  TGraf g(10, 10);
  EXPECT_EQ(g.FillRect(TRect(5, 5, 0, 0), 1), 0);  // inverted: nothing
  // Coordinates far outside the graf are cut to it rather than refused.
  EXPECT_EQ(g.FillRect(TRect(-100000, -100000, 100000, 100000), 1), 0);
  EXPECT_EQ(Shot(g).At(9, 9), kBlack);
  EXPECT_EQ(g.InvertFrame(TRect(0, 0, 10, 10), 0), kErrBadArgument);
  EXPECT_EQ(g.TextDimen(TString(u"x"), TRect(), 0, nullptr), kErrBadArgument);
  // A colour number outside the palette answers black instead of failing.
  EXPECT_EQ(TColor(500).Ref(), kBlack);
}

TEST(Graf, ColoursFollowTheDisplayDepth) {
  // The count is 2 to the power of the depth, up to 24 bits; at 32 bits the count stays at 1 <<
  // 24.
  struct Case {
    int bits;
    int32_t colours;
  } const cases[] = {{1, 2}, {8, 256}, {16, 65536}, {24, 1 << 24}, {32, 1 << 24}};
  TGraf g(4, 4);
  for (const Case& c : cases) {
    WinTestSetDisplayBits(c.bits);
    EXPECT_EQ(g.NumColors(), c.colours) << c.bits;
  }
  // The depth outlives this graf, so it is put back for the tests that follow.
  WinTestSetDisplayBits(32);
  TGraf closed(40000, 10);
  EXPECT_EQ(closed.NumColors(), 0);
}

// ---- Cursors, hooks and system answers -------------------------------------------------

TEST(Cursor, ShownThroughTheWindowSystem) {
  HCURSOR arrow = CursorHandle(TCursor::kArrow);
  HCURSOR watch = CursorHandle(TCursor::kWatch);
  ASSERT_NE(arrow, nullptr);
  ASSERT_NE(watch, nullptr);
  EXPECT_NE(arrow, watch);
  EXPECT_EQ(CursorIdOf(watch), TCursor::kWatch);
  EXPECT_EQ(CursorHandle(999), nullptr);
  TCursor(TCursor::kArrow).Select();
  EXPECT_EQ(WinTestCursorShown(), arrow);
  TCursor::_setwatch();
  EXPECT_EQ(WinTestCursorShown(), watch);
  // An override is shown at once and hides the watch, which is still on beneath it.
  TCursor(5).SetOverride();
  EXPECT_EQ(CursorIdOf(static_cast<HCURSOR>(WinTestCursorShown())), 5);
  TCursor::ClearOverride();
  // With both override and watch gone, the arrow selected at the start shows again.
  TCursor::_clearwatch();
  EXPECT_EQ(WinTestCursorShown(), arrow);
  // Changes the cursor directly in the window system, so ShowCursorNow has to put the chosen one
  // back.
  SetCursor(nullptr);
  ShowCursorNow();
  EXPECT_EQ(WinTestCursorShown(), arrow);
}

int gAlerts = 0;
void countAlert(int, const TString*, const intptr_t*) { ++gAlerts; }
int answerYes(int, const intptr_t*) { return 1; }
// Replaces the text whatever it was, so the result shows only that the hook ran.
void upper(TString* t) { *t = TString(u"PARSED"); }

TEST(Hooks, InstalledAnswersElseFootingsOwn) {
  const intptr_t words[10] = {};
  // With no hook installed, Queryf gives its own answer, -1201, which cannot be mistaken for the
  // hook's 1.
  EXPECT_EQ(Queryf(0, words), -1201);
  TString f(u"as is");
  AlertParse(&f);
  EXPECT_EQ(f, TString(u"as is"));
  HookAlertf(countAlert);
  HookQueryf(answerYes);
  HookAlertParse(upper);
  Alertf(1, &f, words);
  EXPECT_EQ(gAlerts, 1);
  EXPECT_EQ(Queryf(0, words), 1);
  AlertParse(&f);
  EXPECT_EQ(f, TString(u"PARSED"));
  // Null brings back the built-in behaviour. The hooks outlast the test, so leaving them installed
  // would change later ones.
  HookAlertf(nullptr);
  HookQueryf(nullptr);
  HookAlertParse(nullptr);
  Alertf(1, &f, words);
  EXPECT_EQ(gAlerts, 1);
  EXPECT_EQ(Queryf(0, words), -1201);
}

TEST(System, SettingsBeepsAndEnvironment) {
  // Taking the beeps also clears them, so the list checked below holds only the two made here. A
  // call without an argument is recorded as 0.
  WinTestTakeBeeps();
  SignalBeep();
  SignalBeep(10);
  EXPECT_EQ(WinTestTakeBeeps(), (std::vector<UINT>{0, 10}));
  EXPECT_EQ(GetSystemSettings(0), int32_t(GetDoubleClickTime()));
  EXPECT_EQ(GetSystemSettings(4), GetSystemMetrics(SM_CXSCREEN));
  // An unknown setting number answers -1.
  EXPECT_EQ(GetSystemSettings(99), -1);
  EXPECT_TRUE(GetEnvironment().windowsNT);
  EXPECT_EQ(GetEnvironment().majorVersion, 5);
  // The low bit of GetKeyState is the toggle state, which tells whether caps lock is on, not
  // whether the key is held down.
  EXPECT_EQ(Capslock(), (GetKeyState(VK_CAPITAL) & 1) != 0);
  EXPECT_GT(TFontInfo::MaxWidth(0), 5);
  EXPECT_GT(TFontInfo::MaxWidth(7), TFontInfo::MaxWidth(2));
}

}  // namespace
