// GDI: pixel probes of lines, fills, frames, clip and mapping; inverting
// drawing restores; block transfers and scrolling; region algebra; window DCs;
// bad handles and sizes.
#include <vector>

#include "gdiutil.h"
#include "windows/uisurface.h"
#include "windows/winuser.h"

namespace {

// The drawing tests put GDI calls through a fresh memory DC, white unless a colour is given, then
// take a Capture and compare single pixels or exact colour counts with values worked out by hand.
// A Capture serves as a snapshot, so it has to be taken after the drawing it judges and before the
// next one. Tables of cases run in loops under SCOPED_TRACE, so that a failure names its case.
// Region tests need no DC until one region is used as a clip, and the window tests draw through
// GetDC on a parent and child pair. The last group checks that refused calls fail with the
// expected last error and leave their objects usable.
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kBlack = RGB(0, 0, 0);
constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kBlue = RGB(0, 0, 255);

// ---- Lines ---------------------------------------------------------------------

struct LineCase {
  const char* name;
  POINT from, to;
  // Probes for a case; the pixel count in the test covers what these few points miss.
  std::vector<POINT> on;   // drawn
  std::vector<POINT> off;  // left alone (the end point among them)
};

// Lines are half open: the start pixel is drawn and the end pixel is not. That makes the leftward
// case more than a mirror of the horizontal one, since (8, 5) is now drawn and (2, 5) is left
// white.
TEST(GdiLines, PixelsOfEachLine) {
  const LineCase cases[] = {
      {"horizontal", {2, 5}, {8, 5}, {{2, 5}, {7, 5}}, {{8, 5}, {1, 5}, {5, 4}, {5, 6}}},
      {"leftward", {8, 5}, {2, 5}, {{8, 5}, {3, 5}}, {{2, 5}, {9, 5}}},
      {"vertical", {4, 1}, {4, 9}, {{4, 1}, {4, 8}}, {{4, 9}, {4, 0}, {3, 5}, {5, 5}}},
      {"diagonal", {0, 0}, {6, 6}, {{0, 0}, {3, 3}, {5, 5}}, {{6, 6}, {1, 0}, {0, 1}}},
      {"steep", {1, 1}, {3, 9}, {{1, 1}, {2, 5}}, {{3, 9}, {3, 1}}},
      {"one point", {5, 5}, {5, 5}, {}, {{5, 5}}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemDc dc(12, 12);
    ASSERT_TRUE(MoveToEx(dc, c.from.x, c.from.y, nullptr));
    ASSERT_TRUE(LineTo(dc, c.to.x, c.to.y));
    Capture cap(dc);
    for (POINT p : c.on) EXPECT_EQ(cap.At(p.x, p.y), kBlack) << p.x << "," << p.y;
    for (POINT p : c.off) EXPECT_EQ(cap.At(p.x, p.y), kWhite) << p.x << "," << p.y;
    // One pixel per step along the longer axis: steep, from (1, 1) to (3, 9), gives max(2, 8) = 8,
    // and one point gives 0. Counting over the whole bitmap also catches stray pixels the probes
    // don't look at.
    int n = std::max(std::abs(c.to.x - c.from.x), std::abs(c.to.y - c.from.y));
    EXPECT_EQ(cap.Count(0, 0, 12, 12, kBlack), n);
  }
}

TEST(GdiLines, PenColourWidthAndNullPen) {
  MemDc dc(20, 20);
  HPEN red = CreatePen(PS_SOLID, 1, kRed);
  HGDIOBJ old = SelectObject(dc, red);
  // SelectObject answers the object it replaces, so this also pins the pen a new DC starts with.
  EXPECT_EQ(old, GetStockObject(BLACK_PEN));
  MoveToEx(dc, 0, 2, nullptr);
  LineTo(dc, 10, 2);
  HPEN wide = CreatePen(PS_SOLID, 3, kBlue);
  SelectObject(dc, wide);
  MoveToEx(dc, 5, 10, nullptr);
  LineTo(dc, 15, 10);
  // A null pen still lets LineTo run but leaves no mark, so row 15 has to stay white over its full
  // width.
  SelectObject(dc, GetStockObject(NULL_PEN));
  MoveToEx(dc, 0, 15, nullptr);
  LineTo(dc, 10, 15);
  Capture cap(dc);
  EXPECT_EQ(cap.Count(0, 2, 10, 1, kRed), 10);
  // A pen 3 wide is centred on the line: y = 10 covers rows 9 to 11, and x runs from 5 to 14,
  // giving 10 * 3 = 30 pixels.
  EXPECT_EQ(cap.Count(5, 9, 10, 3, kBlue), 30);
  EXPECT_EQ(cap.Count(0, 15, 20, 1, kWhite), 20);
  SelectObject(dc, old);
  // Both deletions can succeed because neither pen is selected any more; a pen still in a DC is
  // refused.
  EXPECT_TRUE(DeleteObject(red));
  EXPECT_TRUE(DeleteObject(wide));
}

// ---- Fills and frames ------------------------------------------------------------

TEST(GdiFills, RectanglesAndFrames) {
  MemDc dc(30, 30);
  HBRUSH red = CreateSolidBrush(kRed);
  RECT r{2, 3, 12, 8};
  ASSERT_TRUE(FillRect(dc, &r, red));
  RECT f{15, 15, 25, 25};
  ASSERT_TRUE(FrameRect(dc, &f, red));
  HGDIOBJ oldBrush = SelectObject(dc, red);
  ASSERT_TRUE(Rectangle(dc, 2, 15, 8, 22));  // black outline, red inside
  Capture cap(dc);
  // Right and bottom edges are excluded: x 2 to 11 and y 3 to 7 make 10 * 5 = 50. The three probes
  // after this sit just outside the left, right and bottom edges.
  EXPECT_EQ(cap.Count(2, 3, 10, 5, kRed), 50);
  EXPECT_EQ(cap.At(1, 3), kWhite);
  EXPECT_EQ(cap.At(12, 3), kWhite);
  EXPECT_EQ(cap.At(2, 8), kWhite);
  // A one-pixel frame of a 10 x 10 box: 100 - 8 * 8 = 36.
  EXPECT_EQ(cap.Count(15, 15, 10, 10, kRed), 36);  // the frame only
  EXPECT_EQ(cap.At(16, 16), kWhite);
  // The box covers x 2 to 7 and y 15 to 21, so 6 x 7 pixels. Top and bottom rows give 2 * 6, the
  // two sides without their corners 2 * 5, and the 4 x 5 left inside takes the brush.
  EXPECT_EQ(cap.Count(2, 15, 6, 7, kBlack), 2 * 6 + 2 * 5);
  EXPECT_EQ(cap.Count(3, 16, 4, 5, kRed), 20);
  EXPECT_EQ(cap.At(8, 15), kWhite);
  SelectObject(dc, oldBrush);
  DeleteObject(red);
}

// Without an outline the fill stops one pixel short of where the outline's right and bottom edges
// would be: x and y run from 2 to 8, so 49 pixels, and (9, 9) stays white.
TEST(GdiFills, NullPenRectangleIsOneSmaller) {
  MemDc dc(20, 20);
  SelectObject(dc, GetStockObject(NULL_PEN));
  SelectObject(dc, GetStockObject(BLACK_BRUSH));
  Rectangle(dc, 2, 2, 10, 10);
  Capture cap(dc);
  EXPECT_EQ(cap.Count(0, 0, 20, 20, kBlack), 7 * 7);
  EXPECT_EQ(cap.At(9, 9), kWhite);
  SelectObject(dc, GetStockObject(BLACK_PEN));
  SelectObject(dc, GetStockObject(WHITE_BRUSH));
}

TEST(GdiFills, ClipRegionLimitsEveryDrawing) {
  MemDc dc(40, 40);
  HRGN clip = CreateRectRgn(10, 10, 20, 20);
  HRGN hole = CreateRectRgn(12, 12, 14, 14);
  EXPECT_EQ(SelectClipRgn(dc, clip), SIMPLEREGION);
  // RGN_DIFF works on the clip already in the DC, cutting the 2 x 2 hole out of the 10 x 10
  // square, so this has to follow SelectClipRgn.
  EXPECT_EQ(ExtSelectClipRgn(dc, hole, RGN_DIFF), COMPLEXREGION);
  HBRUSH black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  RECT all{0, 0, 40, 40};
  FillRect(dc, &all, black);
  // This line lies wholly below the clip; if it got through, it would add to the black count.
  MoveToEx(dc, 0, 30, nullptr);
  LineTo(dc, 40, 30);
  RECT box;
  EXPECT_EQ(GetClipBox(dc, &box), COMPLEXREGION);
  EXPECT_EQ(box.left, 10);
  EXPECT_EQ(box.bottom, 20);
  // GetClipRgn fills a region the caller already owns, so an empty one is made first to receive
  // it.
  HRGN got = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(GetClipRgn(dc, got), 1);
  // Builds the expected shape separately from the DC, reusing clip as its own destination.
  EXPECT_TRUE(CombineRgn(clip, clip, hole, RGN_DIFF));
  EXPECT_TRUE(EqualRgn(got, clip)) << Describe(got);
  {
    Capture cap(dc);
    EXPECT_EQ(cap.Count(0, 0, 40, 40, kBlack), 100 - 4);
    EXPECT_EQ(cap.At(12, 12), kWhite);
  }
  // A null region removes the clip. GetClipRgn then answers 0, for no clip, and the same fill
  // reaches all 40 * 40 = 1600 pixels.
  EXPECT_EQ(SelectClipRgn(dc, nullptr), SIMPLEREGION);
  EXPECT_EQ(GetClipRgn(dc, got), 0);
  FillRect(dc, &all, black);
  Capture cap(dc);
  EXPECT_EQ(cap.Count(0, 0, 40, 40, kBlack), 1600);
  for (HRGN r : {clip, hole, got}) DeleteObject(r);
}

// ---- Mapping ---------------------------------------------------------------------

struct MapCase {
  const char* name;
  int mode;
  POINT winOrg, vpOrg;
  // Only the ratio of viewport to window extent matters: 50 over 100 halves, 2 over 1 doubles, and
  // a negative viewport extent flips the axis.
  SIZE winExt, vpExt;
  RECT logical;
  RECT device;  // where the fill lands
};

// The device coordinate is (logical - window origin) * viewport extent / window extent + viewport
// origin. In "double with origins", x 10 to 14 becomes 0 * 2 + 2 = 2 to 4 * 2 + 2 = 10. In
// "flipped y", y 1 to 5 becomes 19 down to 15, so the device rectangle swaps its top and bottom.
TEST(GdiMapping, OriginsAndAnisotropicScale) {
  const MapCase cases[] = {
      {"text", MM_TEXT, {0, 0}, {0, 0}, {1, 1}, {1, 1}, {2, 2, 6, 5}, {2, 2, 6, 5}},
      {"viewport origin", MM_TEXT, {0, 0}, {10, 5}, {1, 1}, {1, 1}, {0, 0, 4, 4}, {10, 5, 14, 9}},
      {"window origin", MM_TEXT, {-3, -4}, {0, 0}, {1, 1}, {1, 1}, {0, 0, 4, 4}, {3, 4, 7, 8}},
      {"text ignores extents", MM_TEXT, {0, 0}, {0, 0}, {100, 100}, {50, 50}, {0, 0, 4, 4}, {0, 0, 4, 4}},
      {"half", MM_ANISOTROPIC, {0, 0}, {0, 0}, {100, 100}, {50, 50}, {0, 0, 20, 10}, {0, 0, 10, 5}},
      {"double with origins", MM_ANISOTROPIC, {10, 10}, {2, 3}, {1, 1}, {2, 2}, {10, 10, 14, 12}, {2, 3, 10, 7}},
      {"flipped y", MM_ANISOTROPIC, {0, 0}, {0, 20}, {1, 1}, {1, -1}, {1, 1, 4, 5}, {1, 15, 4, 19}},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemDc dc(30, 30);
    // The mode goes in before the extents because GDI ignores extents under MM_TEXT, which has a
    // fixed scale; the "text ignores extents" case relies on that.
    ASSERT_TRUE(SetMapMode(dc, c.mode));
    ASSERT_TRUE(SetWindowExtEx(dc, c.winExt.cx, c.winExt.cy, nullptr));
    ASSERT_TRUE(SetViewportExtEx(dc, c.vpExt.cx, c.vpExt.cy, nullptr));
    ASSERT_TRUE(SetWindowOrgEx(dc, c.winOrg.x, c.winOrg.y, nullptr));
    ASSERT_TRUE(SetViewportOrgEx(dc, c.vpOrg.x, c.vpOrg.y, nullptr));
    FillRect(dc, &c.logical, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    Capture cap(dc);
    const RECT& d = c.device;
    int area = (d.right - d.left) * (d.bottom - d.top);
    EXPECT_EQ(cap.Count(d.left, d.top, d.right - d.left, d.bottom - d.top, kBlack), area);
    // The same count inside the target and over the whole bitmap shows that the fill landed there
    // and nowhere else.
    EXPECT_EQ(cap.Count(0, 0, 30, 30, kBlack), area);
  }
}

TEST(GdiMapping, SetAnswersOldValues) {
  MemDc dc(4, 4);
  POINT old{-1, -1};
  SetViewportOrgEx(dc, 5, 6, nullptr);
  EXPECT_TRUE(SetViewportOrgEx(dc, 1, 2, &old));
  EXPECT_EQ(old.x, 5);
  EXPECT_EQ(old.y, 6);
  EXPECT_EQ(SetMapMode(dc, MM_ANISOTROPIC), MM_TEXT);
  // The extent is a divisor in the mapping, so zero is refused.
  EXPECT_FALSE(SetWindowExtEx(dc, 0, 5, nullptr));
  EXPECT_EQ(GetLastError(), 87u);
  // A refused mode answers 0 and leaves the mode set before it in force.
  EXPECT_EQ(SetMapMode(dc, 3), 0);
  EXPECT_EQ(GetMapMode(dc), MM_ANISOTROPIC);
}

// ---- Polygons and ellipse parts ------------------------------------------------------

struct ShapeCase {
  const char* name;
  // A plain function pointer, so the case lambdas can't capture; all they need comes through the
  // DC.
  BOOL (*draw)(HDC);
  std::vector<POINT> red, black, white;
};

// Pie and Arc run counterclockwise from the first radial point to the second. In the 21 x 21 box
// centred on (10, 10), going from (10, 0) to (0, 10) sweeps the upper-left quarter, and from (10,
// 20) to (20, 10) the lower-right one. Pie also outlines its two radii and fills with the brush;
// Arc draws the curve alone, which is why its case expects no red.
TEST(GdiShapes, PolygonPieAndArc) {
  const ShapeCase cases[] = {
      {"triangle",
       [](HDC dc) {
         POINT pts[] = {{2, 2}, {18, 2}, {2, 18}};
         return Polygon(dc, pts, 3);
       },
       {{5, 5}, {8, 4}},
       {{2, 2}, {10, 2}, {2, 10}},
       {{15, 15}, {1, 1}}},
      {"upper-left quarter pie", [](HDC dc) { return Pie(dc, 0, 0, 21, 21, 10, 0, 0, 10); },
       {{6, 6}, {8, 3}},
       {{10, 5}, {5, 10}},
       {{14, 14}, {14, 6}, {6, 14}}},
      {"lower-right quarter pie", [](HDC dc) { return Pie(dc, 0, 0, 21, 21, 10, 20, 20, 10); },
       {{14, 14}},
       {},
       {{6, 6}, {14, 6}, {6, 14}}},
      {"upper-left arc", [](HDC dc) { return Arc(dc, 0, 0, 21, 21, 10, 0, 0, 10); },
       {},
       {{3, 3}, {5, 1}},
       {{6, 6}, {17, 17}, {20, 10}, {10, 20}}},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemDc dc(22, 22);
    HBRUSH red = CreateSolidBrush(kRed);
    HGDIOBJ old = SelectObject(dc, red);
    ASSERT_TRUE(c.draw(dc));
    Capture cap(dc);
    for (POINT p : c.red) EXPECT_EQ(cap.At(p.x, p.y), kRed) << p.x << "," << p.y;
    for (POINT p : c.black) EXPECT_EQ(cap.At(p.x, p.y), kBlack) << p.x << "," << p.y;
    for (POINT p : c.white) EXPECT_EQ(cap.At(p.x, p.y), kWhite) << p.x << "," << p.y;
    // These shapes are accepted only under the default drawing mode here: with R2_NOT each of them
    // must fail and set the error. The pixels were captured before this, so the probes above are
    // not affected.
    SetROP2(dc, R2_NOT);
    EXPECT_FALSE(c.draw(dc));
    EXPECT_EQ(GetLastError(), 87u);
    SelectObject(dc, old);
    DeleteObject(red);
  }
}

// ---- Inverting drawing -----------------------------------------------------------

// A colourful pattern to invert over.
void Pattern(HDC dc, int w, int h) {
  // Every 5 x 3 tile gets its own mix of colours, so pixels that are moved or inverted wrongly
  // differ from what was there. Tiles may run past the bitmap, as the last row does for a height
  // of 20 (y 18 to 20), and are cut off at its edge.
  for (int y = 0; y < h; y += 3)
    for (int x = 0; x < w; x += 5) {
      HBRUSH b = CreateSolidBrush(RGB(x * 7, y * 11, (x + y) * 3));
      RECT r{x, y, x + 5, y + 3};
      FillRect(dc, &r, b);
      DeleteObject(b);
    }
}

struct InvertCase {
  const char* name;
  // Has to leave the DC as it found it, since the test calls it twice and the second run must draw
  // exactly what the first did.
  void (*draw)(HDC);
};

// Inverting and XOR undo themselves, so drawing the same thing again brings the pattern back.
// Where a figure crosses itself a pixel may change several times in one run, but two equal runs
// always add up to an even number of changes.
TEST(GdiInverting, TwiceRestoresEveryPixel) {
  const InvertCase cases[] = {
      {"focus rect", [](HDC dc) { RECT r{3, 4, 37, 29}; DrawFocusRect(dc, &r); }},
      {"thin focus rect", [](HDC dc) { RECT r{5, 5, 6, 20}; DrawFocusRect(dc, &r); }},
      {"invert rect", [](HDC dc) { RECT r{1, 1, 30, 12}; InvertRect(dc, &r); }},
      {"not frame", [](HDC dc) {
         SetROP2(dc, R2_NOT);
         // With a null brush only the outline is inverted, and the inside of the rectangle keeps
         // its pixels.
         HGDIOBJ b = SelectObject(dc, GetStockObject(NULL_BRUSH));
         Rectangle(dc, 2, 2, 33, 21);
         SelectObject(dc, b);
         SetROP2(dc, R2_COPYPEN);
       }},
      {"xor lines", [](HDC dc) {
         SetROP2(dc, R2_XORPEN);
         HPEN p = CreatePen(PS_SOLID, 1, RGB(0x55, 0xAA, 0x0F));
         HGDIOBJ old = SelectObject(dc, p);
         POINT pts[] = {{1, 1}, {35, 20}, {4, 28}, {1, 1}};
         Polyline(dc, pts, 4);
         SelectObject(dc, old);
         DeleteObject(p);
         SetROP2(dc, R2_COPYPEN);
       }},
      {"dst invert", [](HDC dc) { BitBlt(dc, 4, 4, 20, 20, nullptr, 0, 0, DSTINVERT); }},
  };
  for (const InvertCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemDc dc(40, 30);
    Pattern(dc, 40, 30);
    Capture before(dc);
    c.draw(dc);
    Capture once(dc);
    // Without this check, a drawing that did nothing would pass as restored.
    EXPECT_FALSE(once.SameAs(before));
    c.draw(dc);
    Capture twice(dc);
    EXPECT_TRUE(twice.SameAs(before));
  }
}

TEST(GdiInverting, FocusRectIsDotted) {
  MemDc dc(20, 20);
  RECT r{2, 2, 12, 12};
  DrawFocusRect(dc, &r);
  Capture cap(dc);
  EXPECT_EQ(cap.At(2, 2), kBlack);
  EXPECT_EQ(cap.At(3, 2), kWhite);
  EXPECT_EQ(cap.At(4, 2), kBlack);
  EXPECT_EQ(cap.At(5, 5), kWhite);  // inside
  // The edge of a 10 x 10 box has 4 * 9 = 36 pixels, and every second one is inverted: 18. The
  // probes fix which ones, with (2, 2) and (4, 2) black and (3, 2) white.
  EXPECT_EQ(cap.Count(0, 0, 20, 20, kBlack), 18);
}

// ---- Block transfers and scrolling -------------------------------------------------

TEST(GdiBlit, CopyFromMemoryDc) {
  MemDc src(10, 10, kRed);
  // A single odd pixel in the source shows that the copy keeps positions: (3, 3) lands at (5 + 3,
  // 6 + 3) = (8, 9), leaving 99 red.
  RECT dot{3, 3, 4, 4};
  FillRect(src, &dot, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  MemDc dst(30, 30);
  ASSERT_TRUE(BitBlt(dst, 5, 6, 10, 10, src, 0, 0, SRCCOPY));
  ASSERT_TRUE(BitBlt(dst, 20, 20, 20, 20, src, 5, 5, SRCCOPY));  // beyond both edges
  Capture cap(dst);
  EXPECT_EQ(cap.Count(5, 6, 10, 10, kRed), 99);
  EXPECT_EQ(cap.At(8, 9), kBlack);
  EXPECT_EQ(cap.At(4, 6), kWhite);
  // From source (5, 5) only 5 x 5 pixels remain, so 25 arrive although 20 x 20 were asked for. The
  // rest of the target, from (25, 25) on, is left as it was.
  EXPECT_EQ(cap.Count(20, 20, 10, 10, kRed), 25);
  EXPECT_EQ(cap.At(25, 25), kWhite);
  // A raster operation that BitBlt does not take has to fail with an error, not fall back to a
  // plain copy.
  EXPECT_FALSE(BitBlt(dst, 0, 0, 5, 5, src, 0, 0, 0x00EE0086u));
  EXPECT_EQ(GetLastError(), 87u);
}

TEST(GdiBlit, SrcInvertTwiceRestoresAndOverlapCopies) {
  MemDc dc(40, 30);
  Pattern(dc, 40, 30);
  Capture before(dc);
  MemDc src(10, 10, RGB(0x12, 0x34, 0x56));
  // XOR with the same source twice cancels out, which gives back the pattern and leaves it intact
  // for the overlapping copy below.
  BitBlt(dc, 3, 3, 10, 10, src, 0, 0, SRCINVERT);
  BitBlt(dc, 3, 3, 10, 10, src, 0, 0, SRCINVERT);
  EXPECT_TRUE(Capture(dc).SameAs(before));
  // Copying onto itself, overlapping: as if the source was read first.
  BitBlt(dc, 2, 0, 30, 20, dc, 0, 0, SRCCOPY);
  // Copying in place from left to right would carry column 0 along to x = 8, where column 6
  // belongs. The two lie in different tiles, so the comparison would show it.
  Capture after(dc);
  for (int y = 0; y < 20; ++y)
    for (int x = 2; x < 32; ++x) ASSERT_EQ(after.At(x, y), before.At(x - 2, y)) << x << "," << y;
}

struct ScrollCase {
  const char* name;
  int dx, dy;
  RECT scroll;
  bool withClip;
  RECT clip;
  RECT uncovered;  // the answered box
  // Kept apart from the box because the uncovered part need not be a rectangle. The diagonal
  // scroll uncovers an L of 1200 - 37 * 28 = 164 pixels, whose box is the whole 40 x 30 area.
  int uncoveredPixels;
};

// Each pixel of the bitmap falls in one of three groups: moved from inside the area, uncovered
// because its source lies outside the area, or outside the area and unchanged. The update region
// must hold the second group and none of the first. What colour the uncovered pixels have is not
// checked.
TEST(GdiScroll, MovesPixelsAndAnswersUncovered) {
  const ScrollCase cases[] = {
      {"up", 0, -5, {0, 0, 40, 30}, false, {}, {0, 25, 40, 30}, 40 * 5},
      {"right in a rect", 4, 0, {10, 10, 30, 20}, false, {}, {10, 10, 14, 20}, 4 * 10},
      {"diagonal", 3, 2, {0, 0, 40, 30}, false, {}, {0, 0, 40, 30}, 40 * 30 - 37 * 28},
      {"clip rect", 0, 5, {0, 0, 40, 30}, true, {0, 0, 20, 30}, {0, 0, 20, 5}, 20 * 5},
      {"past the area", 50, 0, {0, 0, 40, 30}, false, {}, {0, 0, 40, 30}, 40 * 30},
  };
  for (const ScrollCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemDc dc(40, 30);
    Pattern(dc, 40, 30);
    Capture before(dc);
    HRGN update = CreateRectRgn(0, 0, 0, 0);
    // Starts at values no case expects, so a box that ScrollDC left unwritten would fail.
    RECT box{-1, -1, -1, -1};
    ASSERT_TRUE(ScrollDC(dc, c.dx, c.dy, &c.scroll, c.withClip ? &c.clip : nullptr, update, &box));
    EXPECT_EQ(box.left, c.uncovered.left);
    EXPECT_EQ(box.top, c.uncovered.top);
    EXPECT_EQ(box.right, c.uncovered.right);
    EXPECT_EQ(box.bottom, c.uncovered.bottom);
    Capture after(dc);
    int uncovered = 0;
    RECT area = c.scroll;
    // Only the right side is trimmed, since the one clipped case differs from its scroll rectangle
    // there (20 against 40). A new case clipped on another side needs that side trimmed here too.
    if (c.withClip) area.right = std::min(area.right, c.clip.right);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) {
        bool in = x >= area.left && x < area.right && y >= area.top && y < area.bottom;
        // Where this pixel came from. In "right in a rect", x = 14 reads from 10, inside the area,
        // while x = 10 to 13 would read from 6 to 9, outside it; those four columns by ten rows
        // are the 40 uncovered pixels.
        int sx = x - c.dx, sy = y - c.dy;
        bool fromIn = sx >= area.left && sx < area.right && sy >= area.top && sy < area.bottom;
        if (in && fromIn) {
          ASSERT_EQ(after.At(x, y), before.At(sx, sy)) << x << "," << y;
          ASSERT_FALSE(PtInRegion(update, x, y));
        } else if (in) {
          ++uncovered;
          ASSERT_TRUE(PtInRegion(update, x, y)) << x << "," << y;
        } else {
          ASSERT_EQ(after.At(x, y), before.At(x, y)) << x << "," << y;
        }
      }
    EXPECT_EQ(uncovered, c.uncoveredPixels);
    DeleteObject(update);
  }
}

// The clip region bounds a scroll as a clip rectangle does. Null rectangles leave the region, rows
// 0 to 9, as the only limit: row 9 takes row 5, rows 0 to 3 are uncovered, and row 15 does not
// move.
TEST(GdiScroll, ClipRegionKeepsPixelsOut) {
  MemDc dc(20, 20);
  Pattern(dc, 20, 20);
  Capture before(dc);
  HRGN clip = CreateRectRgn(0, 0, 20, 10);
  SelectClipRgn(dc, clip);
  HRGN update = CreateRectRgn(0, 0, 0, 0);
  ASSERT_TRUE(ScrollDC(dc, 0, 4, nullptr, nullptr, update, nullptr));
  Capture after(dc);
  EXPECT_EQ(after.At(3, 15), before.At(3, 15));  // outside the clip: untouched
  EXPECT_EQ(after.At(3, 9), before.At(3, 5));
  HRGN expect = CreateRectRgn(0, 0, 20, 4);
  EXPECT_TRUE(EqualRgn(update, expect)) << Describe(update);
  for (HRGN r : {clip, update, expect}) DeleteObject(r);
}

// ---- Regions -----------------------------------------------------------------------

struct RgnCase {
  const char* name;
  RECT a, b;  // inverted rectangles make empty regions
  int mode;
  // Expected from CombineRgn, GetRgnBox and OffsetRgn alike: the kind describes the resulting
  // shape, not the operation. Two adjoining rectangles therefore merge into a SIMPLEREGION, while
  // two apart stay COMPLEXREGION.
  int type;
  RECT box;
  std::vector<POINT> in, out;
};

TEST(GdiRegions, Algebra) {
  // The box of an empty result is all zeros, wherever the sources were: "empty or empty" starts
  // from rectangles at (5, 5) and (9, 9).
  const RECT kEmpty{0, 0, 0, 0};
  const RgnCase cases[] = {
      {"or apart", {0, 0, 10, 10}, {20, 0, 30, 10}, RGN_OR, COMPLEXREGION, {0, 0, 30, 10}, {{5, 5}, {25, 5}}, {{15, 5}}},
      {"or adjoining", {0, 0, 10, 10}, {10, 0, 20, 10}, RGN_OR, SIMPLEREGION, {0, 0, 20, 10}, {{10, 5}}, {{20, 5}}},
      {"and", {0, 0, 10, 10}, {5, 5, 15, 15}, RGN_AND, SIMPLEREGION, {5, 5, 10, 10}, {{5, 5}, {9, 9}}, {{4, 4}, {10, 10}}},
      {"and apart", {0, 0, 10, 10}, {20, 20, 30, 30}, RGN_AND, NULLREGION, kEmpty, {}, {{5, 5}}},
      {"xor", {0, 0, 10, 10}, {5, 0, 15, 10}, RGN_XOR, COMPLEXREGION, {0, 0, 15, 10}, {{2, 2}, {12, 2}}, {{7, 2}}},
      {"xor same", {0, 0, 10, 10}, {0, 0, 10, 10}, RGN_XOR, NULLREGION, kEmpty, {}, {{5, 5}}},
      {"diff hole", {0, 0, 10, 10}, {3, 3, 6, 6}, RGN_DIFF, COMPLEXREGION, {0, 0, 10, 10}, {{1, 1}, {7, 7}}, {{4, 4}}},
      {"diff all", {2, 2, 4, 4}, {0, 0, 10, 10}, RGN_DIFF, NULLREGION, kEmpty, {}, {{3, 3}}},
      {"copy", {1, 2, 3, 4}, {0, 0, 0, 0}, RGN_COPY, SIMPLEREGION, {1, 2, 3, 4}, {{1, 2}}, {{3, 4}}},
      {"empty or empty", {5, 5, 5, 9}, {9, 9, 1, 1}, RGN_OR, NULLREGION, kEmpty, {}, {{5, 5}}},
      {"empty or rect", kEmpty, {1, 1, 2, 2}, RGN_OR, SIMPLEREGION, {1, 1, 2, 2}, {{1, 1}}, {{0, 0}}},
      {"rect and empty", {0, 0, 9, 9}, kEmpty, RGN_AND, NULLREGION, kEmpty, {}, {{1, 1}}},
      {"rect diff empty", {0, 0, 9, 9}, kEmpty, RGN_DIFF, SIMPLEREGION, {0, 0, 9, 9}, {{8, 8}}, {{9, 9}}},
      {"empty diff rect", kEmpty, {0, 0, 9, 9}, RGN_DIFF, NULLREGION, kEmpty, {}, {{1, 1}}},
      {"empty xor rect", kEmpty, {0, 0, 9, 9}, RGN_XOR, SIMPLEREGION, {0, 0, 9, 9}, {{0, 0}}, {{9, 0}}},
  };
  for (const RgnCase& c : cases) {
    SCOPED_TRACE(c.name);
    HRGN a = CreateRectRgnIndirect(&c.a);
    HRGN b = CreateRectRgnIndirect(&c.b);
    // Starts as a square far from all the cases, so anything left of the old contents would show
    // in the box or the probes.
    HRGN dest = CreateRectRgn(100, 100, 200, 200);
    EXPECT_EQ(CombineRgn(dest, a, b, c.mode), c.type) << Describe(dest);
    RECT box;
    EXPECT_EQ(GetRgnBox(dest, &box), c.type);
    EXPECT_EQ(box.left, c.box.left);
    EXPECT_EQ(box.top, c.box.top);
    EXPECT_EQ(box.right, c.box.right);
    EXPECT_EQ(box.bottom, c.box.bottom);
    for (POINT p : c.in) EXPECT_TRUE(PtInRegion(dest, p.x, p.y)) << p.x << "," << p.y;
    for (POINT p : c.out) EXPECT_FALSE(PtInRegion(dest, p.x, p.y)) << p.x << "," << p.y;
    // Into a source: the same answer.
    EXPECT_EQ(CombineRgn(a, a, b, c.mode), c.type);
    // Writing the result over one of its own sources must not disturb the reading of that source.
    EXPECT_TRUE(EqualRgn(a, dest));
    // Moved, the same shape elsewhere.
    EXPECT_EQ(OffsetRgn(dest, 7, -3), c.type);
    for (POINT p : c.in) EXPECT_TRUE(PtInRegion(dest, p.x + 7, p.y - 3));
    for (HRGN r : {a, b, dest}) EXPECT_TRUE(DeleteObject(r));
  }
}

TEST(GdiRegions, EmptyRegionsAreEqualAndSetRectRgn) {
  HRGN a = CreateRectRgn(5, 5, 5, 5);
  // Right and bottom lie before left and top, which counts as empty here and is not swapped into a
  // 10 x 20 rectangle. Empty regions compare equal whatever coordinates they were made from.
  HRGN b = CreateRectRgn(10, 20, 0, 0);
  EXPECT_TRUE(EqualRgn(a, b));
  EXPECT_TRUE(SetRectRgn(a, 1, 1, 4, 4));
  EXPECT_FALSE(EqualRgn(a, b));
  // An unknown mode answers ERROR, which is a different answer from NULLREGION for an empty
  // result.
  EXPECT_EQ(CombineRgn(a, a, nullptr, 9), ERROR);
  EXPECT_EQ(GetLastError(), 87u);
  DeleteObject(a);
  DeleteObject(b);
}

TEST(GdiRegions, AMillionRectangles) {
  // 1000 one-pixel columns, cut to one row, then doubled ten times: 1024 rows
  // of 1000 squares (doubling keeps each step's answer within what its
  // sources' sizes foresee).
  HRGN cols = CreateRectRgn(0, 0, 0, 0), one = CreateRectRgn(0, 0, 0, 0);
  for (int i = 0; i < 1000; ++i) {
    // Column i covers only x = 2 * i, so a gap of one pixel keeps neighbours from merging. The
    // last column is at x = 1998.
    SetRectRgn(one, 2 * i, 0, 2 * i + 1, 2048);
    ASSERT_NE(CombineRgn(cols, cols, one, RGN_OR), ERROR);
  }
  HRGN grid = CreateRectRgn(0, 0, 2000, 1);
  ASSERT_EQ(CombineRgn(grid, grid, cols, RGN_AND), COMPLEXREGION);
  // The grid holds this many rows, on even y. A copy moved down by 2 * rows continues the pattern:
  // one row at y = 0 gains y = 2, then those two gain 4 and 6, and the tenth pass goes from 512
  // rows to 1024.
  for (int rows = 1; rows < 1024; rows *= 2) {
    ASSERT_EQ(CombineRgn(one, grid, nullptr, RGN_COPY), COMPLEXREGION);
    OffsetRgn(one, 0, 2 * rows);
    ASSERT_EQ(CombineRgn(grid, grid, one, RGN_OR), COMPLEXREGION);
  }
  cairo_region_t* r = nullptr;
  // Hands out a cairo region that the caller has to destroy.
  ASSERT_TRUE(winui::CopyRegionOut(grid, &r));
  EXPECT_EQ(cairo_region_num_rectangles(r), 1024000);
  cairo_region_destroy(r);
  RECT box;
  EXPECT_EQ(GetRgnBox(grid, &box), COMPLEXREGION);
  // The last square is at x = 2 * 999 = 1998 and y = 2 * 1023 = 2046; the box ends one past each.
  EXPECT_EQ(box.right, 1999);
  EXPECT_EQ(box.bottom, 2047);
  EXPECT_TRUE(PtInRegion(grid, 1998, 2046));
  EXPECT_FALSE(PtInRegion(grid, 1997, 2046));
  // Moves the squares from even to odd coordinates, so in the fill below (1, 1) is black and (2,
  // 1) falls in a gap.
  EXPECT_EQ(OffsetRgn(grid, 1, 1), COMPLEXREGION);
  HRGN copy = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(CombineRgn(copy, grid, nullptr, RGN_COPY), COMPLEXREGION);
  EXPECT_TRUE(EqualRgn(copy, grid));
  // Drawn through as a clip.
  MemDc dc(2001, 2049);
  ASSERT_EQ(SelectClipRgn(dc, grid), COMPLEXREGION);
  RECT all{0, 0, 2001, 2049};
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  Capture cap(dc);
  EXPECT_EQ(cap.At(1, 1), kBlack);
  EXPECT_EQ(cap.At(2, 1), kWhite);
  // Odd coordinates below 10 are 1, 3, 5, 7 and 9, giving 5 * 5 = 25 squares of one pixel.
  EXPECT_EQ(cap.Count(0, 0, 10, 10, kBlack), 25);
  for (HRGN h : {cols, one, grid, copy}) DeleteObject(h);
}

// ---- Window DCs ----------------------------------------------------------------------

// The test windows' class, registered once.
bool Registered() {
  // The static runs the registration on first use and keeps its answer, so tests may call this in
  // any order without registering the class twice.
  static const bool registered = [] {
    WNDCLASS wc{0, DefWindowProc, u"GdiTestWindow"};
    return RegisterClassW(&wc) != 0;
  }();
  return registered;
}

// A 120 x 60 popup with a 20 x 20 child at (40, 0) inside it. The constructor can't use ASSERT,
// which returns from the function, so tests check the handles themselves. Destroying the parent
// takes the child with it, and the IsWindow check allows for a test that has already destroyed the
// parent.
struct Windows {
  HWND parent = nullptr;
  HWND child = nullptr;
  Windows() {
    EXPECT_TRUE(Registered());
    parent = CreateWindowExW(0, u"GdiTestWindow", u"", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 10,
                             10, 120, 60, nullptr, nullptr, nullptr, nullptr);
    child = CreateWindowExW(0, u"GdiTestWindow", u"", WS_CHILD | WS_VISIBLE, 40, 0, 20, 20, parent,
                            nullptr, nullptr, nullptr);
  }
  ~Windows() {
    if (IsWindow(parent)) DestroyWindow(parent);
  }
};

TEST(GdiWindowDc, DrawsIntoTheWindowsPixelsOnly) {
  Windows w;
  ASSERT_NE(w.child, nullptr);
  HDC dc = GetDC(w.child);
  ASSERT_NE(dc, nullptr);
  // Reaches past the window on all sides, so only the DC's own clip keeps the fill within bounds.
  RECT all{-50, -50, 500, 500};
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  EXPECT_EQ(ReleaseDC(w.child, dc), 1);
  // The parent is painted after the child on purpose: if its DC did not leave the child out, black
  // would cover the white painted before.
  dc = GetDC(w.parent);
  ASSERT_NE(dc, nullptr);
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  RECT box;
  // WS_CLIPCHILDREN cuts the child's square out of the parent's area, which makes the clip complex
  // while its box is still the full 120 x 60.
  EXPECT_EQ(GetClipBox(dc, &box), COMPLEXREGION);
  EXPECT_EQ(box.right, 120);
  EXPECT_EQ(box.bottom, 60);
  // A DC from GetDC goes back through ReleaseDC. DeleteDC refuses it and leaves it valid, so the
  // release below still succeeds, once.
  EXPECT_FALSE(DeleteDC(dc));
  EXPECT_EQ(GetLastError(), 6u);
  EXPECT_EQ(ReleaseDC(w.parent, dc), 1);
  EXPECT_EQ(ReleaseDC(w.parent, dc), 0);
  EXPECT_EQ(GetLastError(), 6u);
  cairo_surface_t* shot = WinTestCaptureWindow(w.parent);
  ASSERT_NE(shot, nullptr);
  // Cairo needs pending drawing flushed before the image bytes are read directly.
  cairo_surface_flush(shot);
  auto px = [&](int x, int y) {
    // The stride counts bytes, so the row is found before the cast to 32-bit pixels. The mask
    // drops the top byte and leaves only the colour to compare.
    return reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(shot) +
                                       y * cairo_image_surface_get_stride(shot))[x] & 0xFFFFFFu;
  };
  EXPECT_EQ(px(0, 0), 0u);
  EXPECT_EQ(px(119, 59), 0u);
  EXPECT_EQ(px(39, 5), 0u);
  EXPECT_EQ(px(40, 0), 0xFFFFFFu);  // the child's, clipped out of the parent's DC
  // The child covers x 40 to 59 and y 0 to 19, so this is its last pixel; the two probes after it
  // are just past its right and bottom edges.
  EXPECT_EQ(px(59, 19), 0xFFFFFFu);
  EXPECT_EQ(px(60, 19), 0u);
  EXPECT_EQ(px(45, 20), 0u);
  cairo_surface_destroy(shot);
}

TEST(GdiWindowDc, GoneWindow) {
  Windows w;
  HDC kept = GetDC(w.child);
  ASSERT_NE(kept, nullptr);
  DestroyWindow(w.child);
  // The handle value is still in w.child, but the window behind it is gone, so a new DC is
  // refused.
  EXPECT_EQ(GetDC(w.child), nullptr);
  EXPECT_EQ(GetLastError(), 1400u);
  // A DC kept past its window still answers; nothing breaks.
  RECT r{0, 0, 10, 10};
  EXPECT_TRUE(FillRect(kept, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))));
  // With the window gone the kept DC is closed directly, and is not passed to ReleaseDC with a
  // dead window.
  EXPECT_TRUE(winui::CloseWindowDc(kept));
}

TEST(GdiWindowDc, EmptyAndHugeWindows) {
  ASSERT_TRUE(Registered());
  // No area at all, then a very long side in each direction. Even the empty window must give a DC
  // on which every call below succeeds, though there is nothing to draw on.
  const SIZE sizes[] = {{0, 0}, {20000, 20}, {20, 20000}};
  for (SIZE s : sizes) {
    SCOPED_TRACE(std::to_string(s.cx) + "x" + std::to_string(s.cy));
    HWND hwnd = CreateWindowExW(0, u"GdiTestWindow", u"", WS_POPUP | WS_VISIBLE, 0, 0, s.cx, s.cy,
                                nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    HDC dc = GetDC(hwnd);
    ASSERT_NE(dc, nullptr);
    RECT all{0, 0, s.cx, s.cy};
    EXPECT_TRUE(FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH))));
    EXPECT_TRUE(InvertRect(dc, &all));
    MoveToEx(dc, 0, 0, nullptr);
    // Runs corner to corner, so on the long windows the line crosses the full 20000 pixels.
    EXPECT_TRUE(LineTo(dc, s.cx, s.cy));
    EXPECT_TRUE(ExtTextOutW(dc, s.cx - 5, s.cy - 5, 0, nullptr, u"Edge", 4, nullptr));
    EXPECT_TRUE(ScrollDC(dc, 0, 7, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ReleaseDC(hwnd, dc), 1);
    DestroyWindow(hwnd);
  }
}

// ---- Bad input -------------------------------------------------------------------------

TEST(GdiBadInput, WrongKindsAndGoneHandles) {
  HBRUSH brush = CreateSolidBrush(kRed);
  HRGN rgn = CreateRectRgn(0, 0, 5, 5);
  HDC mem = CreateCompatibleDC(nullptr);
  HANDLE event = CreateEvent(1, 0);
  RECT r{0, 0, 5, 5};
  struct Call {
    const char* name;
    bool ok;
  };
  // The calls run in order while this array is filled; the loop after it only reports. The last
  // error checked there is therefore the one left by the final entry, the null handle. The refused
  // deletions must also leave brush, mem and event alive, because they are used and released
  // below.
  const Call calls[] = {
      {"FillRect on a brush", FillRect(reinterpret_cast<HDC>(brush), &r, brush) != 0},
      {"FillRect with a region", FillRect(mem, &r, reinterpret_cast<HBRUSH>(rgn)) != 0},
      {"LineTo on a region", LineTo(reinterpret_cast<HDC>(rgn), 1, 1) != 0},
      {"CombineRgn into a DC", CombineRgn(reinterpret_cast<HRGN>(mem), rgn, rgn, RGN_OR) != ERROR},
      {"PtInRegion of a brush", PtInRegion(reinterpret_cast<HRGN>(brush), 1, 1) != 0},
      {"SelectObject of an event", SelectObject(mem, event) != nullptr},
      {"SelectObject into an event", SelectObject(reinterpret_cast<HDC>(event), brush) != nullptr},
      {"DeleteDC of a brush", DeleteDC(reinterpret_cast<HDC>(brush)) != 0},
      {"DeleteObject of a DC", DeleteObject(mem) != 0},
      {"DeleteObject of an event", DeleteObject(event) != 0},
      {"CloseHandle of a brush", CloseHandle(brush) != 0},
      {"wait on a region", WaitForSingleObject(rgn, 0) != WAIT_FAILED},
      {"CloseWindowDc of a memory DC", winui::CloseWindowDc(mem)},
      {"ExtTextOutW on a pen", ExtTextOutW(reinterpret_cast<HDC>(GetStockObject(BLACK_PEN)), 0, 0, 0, nullptr, u"x", 1, nullptr) != 0},
      {"null handle", SetBkMode(nullptr, OPAQUE) != 0},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.ok);
  }
  EXPECT_EQ(GetLastError(), 6u);
  // Deleted objects answer 6 thereafter.
  EXPECT_TRUE(DeleteObject(brush));
  // The handle value outlives the object, so each later use has to be recognised as stale; the
  // same is checked below for the region and the DC.
  EXPECT_FALSE(FillRect(mem, &r, brush));
  EXPECT_EQ(GetLastError(), 6u);
  EXPECT_FALSE(DeleteObject(brush));
  EXPECT_TRUE(DeleteObject(rgn));
  EXPECT_FALSE(OffsetRgn(rgn, 1, 1));
  EXPECT_TRUE(DeleteDC(mem));
  EXPECT_FALSE(DeleteDC(mem));
  EXPECT_EQ(GetLastError(), 6u);
  EXPECT_FALSE(MoveToEx(mem, 0, 0, nullptr));
  CloseHandle(event);
}

TEST(GdiBadInput, SelectedObjectsStayAndBitmapsSelectOnce) {
  MemDc a(4, 4);
  HPEN pen = CreatePen(PS_SOLID, 1, kRed);
  HGDIOBJ old = SelectObject(a, pen);
  // A selected pen can't be deleted, and the refusal leaves it whole: once the old pen is back in
  // the DC, the same call succeeds.
  EXPECT_FALSE(DeleteObject(pen));
  EXPECT_EQ(GetLastError(), 87u);
  SelectObject(a, old);
  EXPECT_TRUE(DeleteObject(pen));
  HDC b = CreateCompatibleDC(nullptr);
  // A bitmap can be selected into one DC at a time, and this one is already in a.
  EXPECT_EQ(SelectObject(b, a.bitmap), nullptr);
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_TRUE(DeleteObject(GetStockObject(BLACK_BRUSH)));  // stock: left alone
  RECT r{0, 0, 1, 1};
  // Shows that the stock brush still works after DeleteObject answered TRUE for it. No bitmap was
  // ever put into b, so this draws on the one a new memory DC starts with.
  EXPECT_TRUE(FillRect(b, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))));
  DeleteDC(b);
}

struct SizeCase {
  int w, h;
  bool made;
  // Looked at only when no bitmap is made; successful cases carry 0 as filler.
  DWORD error;
};

// Zero in either direction is a valid size, while a negative or too large one is refused. The
// bitmaps that are made then go through each kind of drawing, with coordinates beyond their edges.
TEST(GdiBadInput, BitmapSizes) {
  const SizeCase cases[] = {
      {0, 0, true, 0}, {1, 0, true, 0}, {20000, 20, true, 0}, {20, 20000, true, 0},
      {-1, 5, false, 87}, {40000, 1, false, 87},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    HBITMAP bm = CreateCompatibleBitmap(nullptr, c.w, c.h);
    EXPECT_EQ(bm != nullptr, c.made);
    if (!bm) {
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    // Drawing of every kind works or does nothing on it.
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, bm);
    ASSERT_NE(old, nullptr);
    // Five pixels beyond every side, so even the 0 x 0 bitmap gets a rectangle that is not empty
    // and has to be clipped away entirely.
    RECT all{-5, -5, c.w + 5, c.h + 5};
    EXPECT_TRUE(FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH))));
    EXPECT_TRUE(DrawFocusRect(dc, &all));
    MoveToEx(dc, -10, -10, nullptr);
    EXPECT_TRUE(LineTo(dc, c.w + 10, c.h + 10));
    EXPECT_TRUE(ExtTextOutW(dc, c.w - 3, 0, 0, nullptr, u"Wide", 4, nullptr));
    EXPECT_TRUE(ScrollDC(dc, 3, 3, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(Pie(dc, 0, 0, c.w, c.h, 0, 0, c.w, 0));
    // Source and target are the same DC one pixel apart, so the read runs past the right and
    // bottom edges.
    EXPECT_TRUE(BitBlt(dc, 0, 0, c.w, c.h, dc, 1, 1, SRCCOPY));
    Capture cap(dc);
    EXPECT_EQ(cairo_image_surface_get_width(cap.image), c.w);
    // The bitmap has to leave the DC first, so that DeleteObject finds it unselected and succeeds.
    SelectObject(dc, old);
    DeleteDC(dc);
    EXPECT_TRUE(DeleteObject(bm));
  }
}

}  // namespace
