// Reference list drawing: the lines with highlight, cursor frame and outline against goldens,
// batched updates by the window system's paint log, and the print protocol's columns.
#include <cairo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "facade/header.h"
#include "facade/refdraw.h"
#include "facade/toolbar.h"
#include "facade/tprint.h"
#include "refbox_fixture.h"
#include "spine/progstate.h"
#include "windows/tests/xserver.h"
#include "x11display.h"
#include "windows/wingdi.h"
#include "testwin.h"

namespace ft {
namespace {

using Obj = ModuleData;

// Line indexes in the order they were drawn. Do() hands PaintsOf a callback that empties the list,
// so a test reads what its own update drew.
std::vector<int32_t>& DrawnLines() {
  static std::vector<int32_t> d;
  return d;
}
// Holds the recording subclass for the handlers below, which need it to pass a message on.
// RecordingDrawClass() sets it before it attaches them.
ClassData*& DrawClass() {
  static ClassData* c = nullptr;
  return c;
}
// Notes the index and then passes the message on with the same arguments, so the line is still
// drawn and the goldens stay valid.
intptr_t noteLine(Obj*, int32_t index, TGraf* g, TRect* box) {
  DrawnLines().push_back(index);
  return DrawClass()->pass("RpIL"_fc, index, g, box);
}
// Printed blocks: index and the graf's origin (the print thread writes them).
struct Printed {
  int32_t index;
  TPoint origin;
};
std::mutex gPrintedLock;  // guards Blocks()
std::vector<Printed>& Blocks() {
  static std::vector<Printed> b;
  return b;
}
// A block may come without a job or a graf; its origin is then recorded as 0, 0. The lock covers
// the push alone and is released before the inherited printing runs.
intptr_t notePrint(Obj*, TPrint* job, int32_t index, TRect* box) {
  TGraf* g = job ? job->Graf() : nullptr;
  {
    std::lock_guard<std::mutex> lk(gPrintedLock);
    Blocks().push_back(Printed{index, g ? g->GetOrigin() : TPoint{}});
  }
  return DrawClass()->pass("PrPR"_fc, job, index, box);
}
TRect gPage;     // the page the last print job offered (print thread)
TPoint gLineDim;
// Reads the page size and the list's line size before passing the message on, so both are the
// values the inherited set-up starts from.
intptr_t noteInit(Obj* self, TPrint* job) {
  job->GetPageSize(&gPage);
  self->send("Bgtd"_fc, &gLineDim);
  return DrawClass()->pass("PrPI"_fc, job);
}
// A list that records the lines it draws and the blocks it prints.
ClassData* RecordingDrawClass() {
  // Built on first use and shared by later tests, so the three handlers are attached to one class,
  // once.
  if (!DrawClass()) {
    DrawClass() = FromWord<ClassData*>(gRefDrawClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(DrawClass(), "RpIL"_fc, Hnd<noteLine>);
    ModDefine(DrawClass(), "PrPR"_fc, Hnd<notePrint>);
    ModDefine(DrawClass(), "PrPI"_fc, Hnd<noteInit>);
  }
  return DrawClass();
}

// Pixels of the window's client, row by row.
std::vector<uint32_t> Pixels(HWND h) {
  TestWinShot shot(h);
  // Cairo may hold drawing back; without the flush the bytes read below could be out of date.
  cairo_surface_flush(shot.img);
  const int w = cairo_image_surface_get_width(shot.img), ht = cairo_image_surface_get_height(shot.img);
  const int stride = cairo_image_surface_get_stride(shot.img);
  const unsigned char* data = cairo_image_surface_get_data(shot.img);
  std::vector<uint32_t> out;
  // Rows are found by the stride, not by 4 * width, since an image row may end in padding. Leaving
  // the padding out keeps two shots comparable.
  for (int y = 0; y < ht; ++y)
    for (int x = 0; x < w; ++x) out.push_back(*reinterpret_cast<const uint32_t*>(data + y * stride + 4 * x));
  return out;
}

// Signatures of the tool commands that reached the target, in order of arrival. The handler runs
// on the UI thread, so tests read the list there when clicks may still be under way.
std::vector<uint32_t>& Heard() {
  static std::vector<uint32_t> h;
  return h;
}
// Records the command and answers 1 without passing it on, so nothing but the record happens.
intptr_t heardTool(Obj*, uint32_t sig, Obj*, uint32_t) {
  Heard().push_back(sig);
  return 1;
}
ClassData* ToolTarget() {
  static ClassData* c = nullptr;
  if (!c) {
    c = FromWord<ClassData*>(gModuleUIClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(c, "TLHt"_fc, Hnd<heardTool>);
  }
  return c;
}

// Fixture for lists of the recording class with a fixed line size. Tests change a list on the UI
// thread, collect the window's paints through Do(), and compare the drawn line indexes, the paint
// rectangles or the pixels with what the change should have cost.
class RefDrawTest : public RefBoxTest {
 protected:
  void SetUp() override {
    RefBoxTest::SetUp();
    Heard().clear();
  }
  static constexpr int32_t kLine = 16;
  // The default height is twelve lines of 16 pixels plus 4, 196 in all. SetLineSize then fixes the
  // line at 300 by 16, so a test can find line n at view.top + n * kLine without regard to the
  // font.
  Obj* MakeDraw(uint32_t features, const TRect& r = TRect(10, 10, 310, 10 + 4 + 12 * kLine)) {
    Obj* l = Make(RecordingDrawClass(), r, owner, source, features);
    made.push_back(l);
    SetLineSize(l, 300, kLine);
    return l;
  }
  std::vector<WinTestPaint> Do(const std::function<void()>& fn) {
    return PaintsOf(fn, [] { DrawnLines().clear(); });
  }
  // Counts the paints of one kind: those that came with a scroll, or those that did not.
  static int Painted(const std::vector<WinTestPaint>& ps, bool scrolled) {
    int n = 0;
    for (const WinTestPaint& p : ps) n += p.scrolled == scrolled ? 1 : 0;
    return n;
  }
  TRect View(Obj* l) {
    TRect v;
    OnUI([&] { v = SlideDataOf(l)->view; });
    return v;
  }
  // An outline of two open levels, two lines selected, the cursor on one of them; active.
  Obj* OutlineScene() {
    Obj* l = MakeDraw(rbfOutline);
    TheTree().changed[1] = {1000, 1001, 1002};
    TheTree().changed[2] = {};
    Ask(l, "RbCt"_fc, 0);
    Ask(l, "RbDS"_fc, 1, 1);
    Ask(l, "RbDS"_fc, 1000, 1);
    // The selection and the cursor are written straight into the data, so the Srdw at the end is
    // what brings them to the screen.
    OnUI([&] {
      ItemDataOf(l)->flags |= iflKeysink;
      l->send("ISAt"_fc, 1);
      RefBoxDataOf(l)->items->Data(2)->flags |= RebSelected;
      RefBoxDataOf(l)->items->Data(4)->flags |= RebSelected;
      BoxDataOf(l)->cursor = 2;
      l->send("Bscr"_fc, 2, 1);
      l->send("Srdw"_fc, 0, 0, 0);
    });
    // A tool bar beside the list with one enabled button.
    OnUI([&] { target = FromWord<Obj*>(ToolTarget()->send("New "_fc)); });
    tools = Make(gToolBarClass, TRect(318, 10, 396, 50), 0, tbfNoClassButtons);
    made.push_back(tools);
    OnUI([&] {
      TString lines(u"Rfsh\tRefresh");
      tools->send("TLAF"_fc, &lines, 0);
      // From here the button refers to the target, which TearDown has to undo before it disposes
      // of the target.
      tools->send("TLEn"_fc, "Rfsh"_fc, target);
      tools->send("TLFx"_fc);
    });
    return l;
  }
  // Tests that did not build the outline scene have no target and skip the first step. For the
  // others the order matters: the button lets go of the target, the target is disposed of, and the
  // base class tears down last, while the tool bar still exists until then.
  void TearDown() override {
    if (target) OnUI([&] {
        tools->send("TLEn"_fc, "Rfsh"_fc, 0);
        target->send("Dspo"_fc);
      });
    target = nullptr;
    RefBoxTest::TearDown();
  }
  Obj* tools = nullptr;
  Obj* target = nullptr;
  // The screen after an update equals a full redraw of the list.
  void ExpectSameAsFullRedraw(Obj* l) {
    // Paints still waiting must land before the first shot, or the comparison would be with a
    // half-updated screen.
    Idle();
    const std::vector<uint32_t> after = Pixels(hwnd);
    OnUI([&] { l->send("Srdw"_fc, 0, 0, 0); });
    Idle();
    // Compared inside EXPECT_TRUE, so a failure reports false instead of printing two vectors of
    // pixels.
    EXPECT_TRUE(after == Pixels(hwnd));
  }
  // Like the check above, but the whole window is repainted, so the header and the area around the
  // lines are compared as well. Pixels left behind by a moved view would show up here.
  void ExpectSameAsFullWindowRepaint() {
    Idle();
    const std::vector<uint32_t> now = Pixels(hwnd);
    OnUI([&] { InvalidateRect(hwnd, nullptr, 1); });
    Idle();
    EXPECT_TRUE(now == Pixels(hwnd));
  }
  void Golden(const std::string& name) {
    // The golden is compared after a complete repaint, so it shows how the state is drawn and does
    // not depend on earlier partial updates.
    OnUI([&] { InvalidateRect(hwnd, nullptr, 1); });
    Idle();
    TestWinShot shot(hwnd);
    const WinGolden g =
        WinTestCompareGolden(shot.img, std::string(KESTRUM_GOLDEN_DIR) + "/" + name + ".png", KESTRUM_TEST_OUT);
    EXPECT_TRUE(g.matched) << g.message;
  }
};

TEST_F(RefDrawTest, ArrowStatesFollowTheFlags) {
  struct Case {
    uint32_t flags, arrow;
  } cases[] = {{0, 0},
               {RebHasKids, 4},
               {RebHasKids | RebExpanded, 2},
               {RebHasKids | RebArrowPressed, 5},
               {RebHasKids | RebExpanded | RebArrowPressed, 3},
               {RebArrowBlank | RebHasKids, 8}};
  // A closed line with children gives 4, an open one 2, and a pressed arrow adds 1, hence 5 and 3.
  // The blank flag wins over RebHasKids and gives 8; without children the state is 0.
  for (const Case& c : cases) {
    RebItem r{};
    r.flags = c.flags;
    EXPECT_EQ(RefArrowState(r), c.arrow) << c.flags;
  }
}

TEST_F(RefDrawTest, OutlineListWithSelectionAndCursorActiveThenInactive) {
  Obj* l = OutlineScene();
  Golden("refdraw_active");
  {
    // The cursor line's highlight is framed by inverting its edge; the other selected line not.
    const TRect v = View(l);
    TestWinShot shot(hwnd);
    // Five pixels in from the right edge the probe is clear of the names, so it compares the
    // highlight's edge with its inside: the line's first row against the row 3 pixels lower.
    const int x = v.right - 5;
    EXPECT_NE(shot.At(x, v.top + 2 * kLine), shot.At(x, v.top + 2 * kLine + 3));
    EXPECT_EQ(shot.At(x, v.top + 4 * kLine), shot.At(x, v.top + 4 * kLine + 3));
  }
  // Lines drawn record what they show: arrow state, highlight and cursor frame.
  EXPECT_EQ(Line(l, 0).drawn & rdArrowMask, 2u);
  EXPECT_EQ(Line(l, 3).drawn & rdArrowMask, 0u);
  EXPECT_EQ(Line(l, 2).drawn & (rdHiliteMask | rdCursor), rdHiliteActive | rdCursor);
  EXPECT_EQ(Line(l, 3).drawn & rdHiliteMask, 0u);

  // Inactive: only the selected visible lines are repainted, without the fill.
  const auto p = Do([&] {
    l->send("ISAt"_fc, 0);
    l->send("RpDU"_fc);
  });
  const TRect v = View(l);
  std::vector<TRect> rows;
  for (const WinTestPaint& w : p)
    for (const RECT& r : w.rects) rows.push_back(TRect(r.left, r.top, r.right, r.bottom));
  EXPECT_EQ(rows, (std::vector<TRect>{TRect(v.left, v.top + 2 * kLine, v.right, v.top + 3 * kLine),
                                      TRect(v.left, v.top + 4 * kLine, v.right, v.top + 5 * kLine)}));
  // The record follows the screen: after the repaint the cursor line is noted with the inactive
  // highlight.
  EXPECT_EQ(Line(l, 2).drawn & rdHiliteMask, rdHiliteInactive);
  Golden("refdraw_inactive");
}

TEST_F(RefDrawTest, MeasuringSetsTheWidestWidthAndTheLineHeight) {
  Obj* l = MakeDraw(rbfMeasureAll);
  // Names with one, two and six digits; the last is the widest, so its width must decide for the
  // whole list.
  RNList refs;
  for (int32_t r : {1, 22, 333333}) refs.Add(r);
  Ask(l, "RbLS"_fc, &refs);
  TPoint text{};
  // The text is measured with a graf made for this list, so the expected size comes from the
  // list's own drawing set-up.
  OnUI([&] {
    TGrafFact f(l, nullptr, 0, 0);
    f()->TextDimen(TString(u"Ref 333333"), TRect(0, 0, MaxRect.Width(), MaxRect.Height()), 0, &text);
  });
  Ask(l, "BRcc"_fc);
  TPoint dim{};
  Ask(l, "Bgtd"_fc, &dim);
  EXPECT_EQ(dim.x, text.x + 2);
  // MakeDraw had set a line height of 16; measuring replaces it by the height of the text.
  EXPECT_EQ(dim.y, text.y);
  // Nothing changed: nothing to redraw.
  EXPECT_EQ(Ask(l, "BRcc"_fc), 0);
}

TEST_F(RefDrawTest, MeasuringWithAHeaderSizesOnlyColumnsWithoutAbsoluteWidth) {
  Obj* l = MakeDraw(rbfOutline);
  ASSERT_EQ(Ask(l, "RbSM"_fc, kThreeColumns, 0), 0);
  // The first text is longer than the column's 120 pixels and the second is a single digit, so one
  // column has to grow and the other comes close to the lower limit of 20.
  for (uint32_t r = 1; r <= 10; ++r) TheTree().columns[r] = u"$[:]A much longer name than the column$[:]1$[:]x";
  Ask(l, "RbCt"_fc, 0);
  TPoint dims[3];
  // The third column is left out of the measuring because its width is absolute.
  int32_t which[3] = {1, 1, 0};
  Ask(l, "RpMD"_fc, 3, dims, which);
  Ask(l, "BRcc"_fc);
  int32_t left[3] = {}, right[3] = {};
  OnUI([&] {
    for (int32_t k = 0; k < 3; ++k) RefBoxDataOf(l)->header->send("HGCD"_fc, k, &left[k], &right[k]);
  });
  // Makes sure the text really outgrows the old width; otherwise the next check could pass with a
  // column that was left alone.
  EXPECT_GT(dims[0].x, 120);
  EXPECT_EQ(right[0] - left[0], dims[0].x);
  // A measured width below 20 is raised to 20: a text 12 wide would give 20, one 35 wide gives 35.
  EXPECT_EQ(right[1] - left[1], std::max(dims[1].x, 20));
  EXPECT_EQ(right[2] - left[2], 90);  // absolute: kept
}

TEST_F(RefDrawTest, LinesWithoutColumnTextsLeaveTheColumnsAtTheirButtonsBestWidths) {
  Obj* l = MakeDraw(rbfOutline);
  ASSERT_EQ(Ask(l, "RbSM"_fc, kThreeColumns, 0), 0);
  Ask(l, "RbCt"_fc, 0);  // names without column markup
  Ask(l, "BRcc"_fc);
  OnUI([&] {
    Obj* h = RefBoxDataOf(l)->header;
    for (int32_t k = 0; k < 2; ++k) {
      // With no text to measure, the width comes from the header button itself, so HBsR supplies
      // the expected value for the two columns without an absolute width.
      TRect best;
      ASSERT_NE(h->send("HBsR"_fc, &best, k, 0), 0);
      int32_t left = 0, right = 0;
      h->send("HGCD"_fc, k, &left, &right);
      EXPECT_EQ(right - left, best.Width()) << k;
    }
    int32_t left = 0, right = 0;
    h->send("HGCD"_fc, 2, &left, &right);
    EXPECT_EQ(right - left, 90);  // absolute: kept
    EXPECT_EQ(BoxDataOf(l)->lineHeight, kLine);  // nothing measured: the line height stays
  });
}

TEST_F(RefDrawTest, TheDragOutlineCoversDraggedLinesAndTheirChildren) {
  Obj* l = MakeDraw(rbfOutline);
  TheTree().changed[1] = {1000, 1001};
  Ask(l, "RbCt"_fc, 0);
  Ask(l, "RbDS"_fc, 1, 1);  // lines: 1, 1000, 1001, 2, 3, ...
  std::vector<bool> outlined;
  OnUI([&] {
    RefBoxData* d = RefBoxDataOf(l);
    d->dragList = new RNList();
    d->dragList->Add(1);
    d->dragList->Add(3);
    TGrafFact f(l, nullptr, 0, 0);
    const TRect clip = SlideDataOf(l)->view;
    l->send("Sdod"_fc, f(), &clip, 0);
    for (int32_t i = 0; i < 6; ++i) outlined.push_back(d->outlineRgn.PtInRgn(TPoint{5, i * kLine + kLine / 2}));
  });
  EXPECT_EQ(outlined, (std::vector<bool>{true, true, true, false, true, false}));
}

TEST_F(RefDrawTest, ListUnderItsColumnHeader) {
  Obj* l = MakeDraw(0);
  // No column carries the outline; the lines show their names.
  ASSERT_EQ(Ask(l, "RbSM"_fc, kNineColumns, 0), 0);
  Ask(l, "RbCt"_fc, 0);
  OnUI([&] {
    // Key focus, selection and cursor are set directly in the data; the golden's full repaint then
    // draws them.
    ItemDataOf(l)->flags |= iflKeysink;
    l->send("ISAt"_fc, 1);
    RefBoxDataOf(l)->items->Data(1)->flags |= RebSelected;
    BoxDataOf(l)->cursor = 1;
    l->send("Bscr"_fc, 1, 1);
  });
  Golden("refdraw_header");
}

// Where a line's ink lies between x0 and x1: the first and the last inked x (-1: none).
std::pair<int, int> InkSpan(const TestWinShot& s, int x0, int x1, int y0, int y1) {
  // Any pixel that is not pure white counts as ink, faint glyph edges included. The area must
  // therefore lie on a white background, free of highlight and frame.
  const COLORREF white = RGB(255, 255, 255);
  int first = -1, last = -1;
  for (int x = x0; x < x1; ++x)
    for (int y = y0; y < y1; ++y)
      if (s.At(x, y) != white) {
        // Pixel columns are scanned from left to right and left at their first ink. The first hit
        // is kept and the last one moves along: ink at x = 7, 8 and 12 gives 7 and 12. Both x1 and
        // y1 are outside the area.
        if (first < 0) first = x;
        last = x;
        break;
      }
  return {first, last};
}

TEST_F(RefDrawTest, TheLinesColumnsLineUpWithTheHeaderButtons) {
  Obj* l = MakeDraw(rbfOutline);
  TheTree().changed[1] = {1000, 1001};
  TheTree().changed[2] = {};
  const std::u16string kinds[] = {u"Folder", u"File", u"Link"};
  // Three texts for one line, with lengths that vary: ref 10 gets "Ref 10", "100 KB" and, as 10 %
  // 3 is 1, "File". Texts of different lengths show whether a column is aligned at its left or its
  // right edge.
  for (uint32_t r : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 1000u, 1001u}) {
    const std::string n = std::to_string(r);
    TheTree().columns[r] = u"$[:]Ref " + std::u16string(n.begin(), n.end()) + u"$[:]" +
                           std::u16string(n.begin(), n.end()) + u"0 KB$[:]" + kinds[r % 3];
  }
  ASSERT_EQ(Ask(l, "RbSM"_fc, kListColumns, 0), 0);
  Ask(l, "RbCt"_fc, 0);
  Ask(l, "RbDS"_fc, 1, 1);  // lines: 1, 1000, 1001, 2, 3, ...
  Golden("refdraw_columns");
  TRect button[3];
  OnUI([&] {
    // The button rectangles are in the same window coordinates as the shot, so they can be used
    // directly as the limits for the ink.
    for (int i = 0; i < 3; ++i) button[i] = itemRect(FromWord<Obj*>(RefBoxDataOf(l)->header->send("ICGI"_fc, i)));
  });
  const TRect v = View(l);
  TestWinShot shot(hwnd);
  for (int32_t line = 0; line < 5; ++line) {
    SCOPED_TRACE(line);
    const int y0 = v.top + line * kLine, y1 = y0 + kLine;
    // The name starts after the outline box, inside its column.
    const auto name = InkSpan(shot, button[0].left, button[0].right, y0, y1);
    EXPECT_GE(name.first, button[0].left);
    // The last inked pixel may be at right - 5, no further: a long name has to stay inside the
    // column's margin.
    EXPECT_LT(name.second, button[0].right - 5 + 1);
    // The size ends 5 pixels inside its column's right edge.
    const auto size = InkSpan(shot, button[1].left, button[1].right, y0, y1);
    EXPECT_LE(size.second, button[1].right - 5);
    // Three pixels of slack, because a glyph's ink may end a little before the width the text is
    // given.
    EXPECT_GE(size.second, button[1].right - 5 - 3);
    // The kind starts 5 pixels inside its column's left edge.
    const auto kind = InkSpan(shot, button[2].left, button[2].right, y0, y1);
    EXPECT_GE(kind.first, button[2].left + 5);
    EXPECT_LE(kind.first, button[2].left + 5 + 2);
  }
}

TEST_F(RefDrawTest, ColumnsMeasuredToTheirTextsShowThemWhole) {
  Obj* l = MakeDraw(rbfOutline);
  const std::u16string size = u"123456 KB", kind = u"Folders";
  for (uint32_t r = 1; r <= 10; ++r) TheTree().columns[r] = u"$[:]A long name$[:]" + size + u"$[:]" + kind;
  ASSERT_EQ(Ask(l, "RbSM"_fc, kListColumns, 0), 0);
  // The columns lose their absolute widths: each is measured to its widest text.
  const intptr_t objects[3] = {0x3, 0x0, 0x2};
  for (int32_t p = 0; p < 3; ++p) Ask(l, "HSFl"_fc, p, 0, objects[p]);
  Ask(l, "RbCt"_fc, 0);
  // Measuring has to come after the columns have lost their absolute widths and the lines are in;
  // the new widths are read from the buttons below.
  Ask(l, "BRcc"_fc);
  TRect button[3];
  TPoint sizeText{}, kindText{};
  OnUI([&] {
    for (int i = 0; i < 3; ++i) button[i] = itemRect(FromWord<Obj*>(RefBoxDataOf(l)->header->send("ICGI"_fc, i)));
    TGrafFact f(l, nullptr, 0, 0);
    f()->TextDimen(TString(size), MaxRect, 0, &sizeText);
    f()->TextDimen(TString(kind), MaxRect, 0, &kindText);
  });
  // The text's width plus 5 pixels on either side: a text 60 wide asks for a column of 70.
  EXPECT_EQ(button[1].Width(), sizeText.x + 10);
  EXPECT_EQ(button[2].Width(), kindText.x + 10);
  OnUI([&] { InvalidateRect(hwnd, nullptr, 1); });
  Idle();
  const TRect v = View(l);
  TestWinShot shot(hwnd);
  // Each text is drawn whole, 5 pixels inside its column's edges.
  const auto name = InkSpan(shot, button[0].left, button[0].right, v.top, v.top + kLine);
  EXPECT_LE(name.second, button[0].right - 5);
  const auto sz = InkSpan(shot, button[1].left, button[1].right, v.top, v.top + kLine);
  EXPECT_GE(sz.first, button[1].left + 5);
  EXPECT_LE(sz.second, button[1].right - 5);
  // Both ends of the span are inked pixels, hence the + 1. Ink up to 3 pixels narrower than the
  // measured text is accepted; a text cut short by a character would fall below that.
  EXPECT_GE(sz.second - sz.first + 1, sizeText.x - 3);
  const auto kd = InkSpan(shot, button[2].left, button[2].right, v.top, v.top + kLine);
  EXPECT_GE(kd.first, button[2].left + 5);
  EXPECT_LE(kd.second, button[2].right - 5);
  EXPECT_GE(kd.second - kd.first + 1, kindText.x - 3);
}

TEST_F(RefDrawTest, TheHeaderShowsAboveTheLinesAsSoonAsTheColumnsAreSet) {
  Obj* l = MakeDraw(rbfOutline);
  Ask(l, "RbCt"_fc, 0);
  OnUI([&] { InvalidateRect(hwnd, nullptr, 1); });
  // The lines are on the screen before the columns are set, so the header has to appear over a
  // view that is already painted.
  Idle();
  const TRect before = View(l);
  ASSERT_EQ(Ask(l, "RbSM"_fc, kThreeColumns, 0), 0);
  TRect header;
  bool shown = false;
  OnUI([&] {
    header = itemRect(RefBoxDataOf(l)->header);
    shown = itemShown(RefBoxDataOf(l)->header);
  });
  EXPECT_TRUE(shown);
  EXPECT_EQ(header, TRect(before.left, before.top, before.right, before.top + 18));
  // The view begins exactly where the header ends, with neither a gap nor an overlap.
  EXPECT_EQ(View(l).top, header.bottom);
  // The lines moved below it are painted there at once: the screen equals a full repaint.
  ExpectSameAsFullWindowRepaint();
  // Columns set again keep it shown, in the same place.
  ASSERT_EQ(Ask(l, "RbSM"_fc, kThreeColumns, 0), 0);
  OnUI([&] { shown = itemShown(RefBoxDataOf(l)->header); });
  EXPECT_TRUE(shown);
  EXPECT_EQ(View(l).top, header.bottom);
  ExpectSameAsFullWindowRepaint();
}

TEST_F(RefDrawTest, LineInsertedAtTheTopScrollsTheRestAndPaintsOneLine) {
  Obj* l = MakeDraw(0);
  // The view shows twelve of the 99 lines, so an insertion at the top pushes a line out at the
  // bottom.
  Ask(l, "RbCt"_fc, 1);  // 99 lines, more than the view
  const TRect v = View(l);
  const auto p = Do([&] {
    TGrafFact f(l, nullptr, 0, 0);
    l->send("RbBU"_fc, f());
    RebItem rec{};
    l->send("RpIF"_fc, &rec, 7777, 0, 0);
    l->send("RbAd"_fc, 0, &rec, 0);
    l->send("RbEU"_fc, f());
  });
  // The old lines moved down by copying their pixels; only the new line was drawn.
  EXPECT_GE(Painted(p, true), 1);
  EXPECT_EQ(Painted(p, false), 0);
  // The scroll must keep to the view: a paint reaching below it would touch whatever lies under
  // the list.
  for (const WinTestPaint& w : p) EXPECT_LE(PaintBound(w).bottom, v.bottom);
  EXPECT_EQ(DrawnLines(), std::vector<int32_t>{0});
  EXPECT_EQ(Refs(l)[0], 7777u);
  ExpectSameAsFullRedraw(l);
}

TEST_F(RefDrawTest, TwoLinesExchangedPaintNone) {
  Obj* l = MakeDraw(0);
  Ask(l, "RbCt"_fc, 1);
  // Both messages lie inside one update, so the exchange is seen as a whole at RbEU and can be
  // settled by moving pixels.
  const auto p = Do([&] {
    TGrafFact f(l, nullptr, 0, 0);
    l->send("RbBU"_fc, f());
    l->send("RpDM"_fc, 1, 3, 1);
    l->send("Bnxf"_fc, 1, 3, 1, -1, 0);
    l->send("RbEU"_fc, f());
  });
  EXPECT_EQ(Painted(p, false), 0);
  EXPECT_GE(Painted(p, true), 1);
  // Both exchanged lines were already visible, so their pixels can be copied and RpIL has no
  // reason to run.
  EXPECT_TRUE(DrawnLines().empty());
  ExpectSameAsFullRedraw(l);
}

TEST_F(RefDrawTest, NestedUpdatesPaintOnceAtTheOutermostEnd) {
  Obj* l = MakeDraw(0);
  Ask(l, "RbCt"_fc, 1);
  // The cursor line is repainted at the end of every update: here one of the changed lines.
  OnUI([&] { BoxDataOf(l)->cursor = 2; });
  std::vector<WinTestPaint> inner;
  const auto p = Do([&] {
    TGrafFact f(l, nullptr, 0, 0);
    l->send("RbBU"_fc, f());
    l->send("RbBU"_fc, f());
    l->send("Bmod"_fc, 2);
    l->send("RbEU"_fc, f());
    // Takes the paint log right after the inner RbEU. It must be empty, since the outer update is
    // still open.
    inner = WinTestTakePaints();
    // A change made after the inner end still belongs to the outer update and is painted together
    // with the first one.
    l->send("Bmod"_fc, 3);
    l->send("RbEU"_fc, f());
  });
  EXPECT_TRUE(inner.empty());
  EXPECT_EQ(Painted(p, true), 0);
  std::vector<int32_t> drawn = DrawnLines();
  std::sort(drawn.begin(), drawn.end());
  EXPECT_EQ(drawn, (std::vector<int32_t>{2, 3}));
}

TEST_F(RefDrawTest, AListEmptyBeforeAndAfterPaintsNothing) {
  Obj* l = MakeDraw(0);
  // An update without changes on a list without lines: the cursor line's usual repaint at the end
  // must not happen either.
  const auto p = Do([&] {
    TGrafFact f(l, nullptr, 0, 0);
    l->send("RbBU"_fc, f());
    l->send("RbEU"_fc, f());
  });
  EXPECT_TRUE(p.empty());
  EXPECT_TRUE(DrawnLines().empty());
}

TEST_F(RefDrawTest, PrintBlocksHaveTheLineHeightOrNone) {
  Obj* l = MakeDraw(0);
  Ask(l, "RbCt"_fc, 1);
  OnUI([&] { RefBoxDataOf(l)->items->Data(3)->flags |= RebSelected; });
  struct Case {
    int32_t index;
    uint32_t mask, value;
    intptr_t answer;
    int32_t height;
  } cases[] = {{-1, 0, 0, 1, kLine},        {0, 0, 0, 1, kLine},
               {98, 0, 0, 1, kLine},        {99, 0, 0, 0, -5},
               {3, RebSelected, RebSelected, 1, kLine}, {4, RebSelected, RebSelected, 1, 0}};
  for (const Case& c : cases) {
    // A height that cannot occur, so a block that leaves it untouched can be told from one that
    // sets it to 0.
    int32_t h = -5;
    EXPECT_EQ(Ask(l, "PrBH"_fc, (TPrint*)nullptr, c.index, &h, c.mask, c.value), c.answer) << c.index;
    EXPECT_EQ(h, c.height) << c.index;
  }
}

// ---- On a private X server ---------------------------------------------------------------------------

struct X11RefDrawTest : RefDrawTest {
  void SetUp() override {
    XTEST_NEED_SERVER();
    // The private display is opened before the base set-up, so the test window is created on that
    // server.
    std::string why;
    ASSERT_TRUE(x11.Open(&why)) << why;
    RefDrawTest::SetUp();
  }
  void TearDown() override {
    // If the display did not open, the base set-up did not run and there is nothing to take down.
    // Otherwise the base goes first, while the display its window lives on is still open.
    if (x11.IsOpen()) {
      RefDrawTest::TearDown();
      x11.Close();
    }
  }
  // A client point on the screen.
  static POINT Screen(int32_t x, int32_t y) { return POINT{kX + x, kY + y}; }
  ::testing::AssertionResult Pointer(std::vector<std::string> args) { return xtest::Xdotool(std::move(args)); }
  // Input from the server arrives in its own time, so the condition is tried between up to 2000
  // rounds of Idle. The last call decides the answer, and a condition that holds at once costs no
  // round.
  template <class F>
  bool WaitFor(F cond) {
    for (int i = 0; i < 2000 && !cond(); ++i) Idle();
    return cond();
  }
  int32_t Top(Obj* l) { return int32_t(Ask(l, "Bgtp"_fc)); }
  X11Display x11;
};

TEST_F(X11RefDrawTest, WheelScrollBarSizerAndToolBarOnTheServer) {
  ASSERT_TRUE(WinTestDisplayIsX11()) << ::testing::PrintToString(WinTestTakeDebugLines());
  Obj* l = OutlineScene();
  // The server's pixels match the headless golden.
  Golden("refdraw_active");

  // The wheel over the list scrolls it; the bits moved on the server equal a full redraw.
  const TRect v = View(l);
  POINT mid = Screen((v.left + v.right) / 2, (v.top + v.bottom) / 2);
  // Button 5 is the wheel turned down in X11. The pointer is put over the middle of the view so
  // that the list is the one to get it.
  ASSERT_TRUE(Pointer({"mousemove", std::to_string(mid.x), std::to_string(mid.y), "click", "5"}));
  ASSERT_TRUE(WaitFor([&] { return Top(l) > 0; })) << "the wheel did not scroll";
  ExpectSameAsFullRedraw(l);

  // The scroll bar's down arrow scrolls one line.
  TRect bar;
  OnUI([&] { bar = itemRect(SlideDataOf(l)->vBar); });
  const int32_t before = Top(l);
  // Four pixels above the bar's lower end lies inside the down arrow, whatever the length of the
  // bar.
  const POINT arrow = Screen(bar.left + bar.Width() / 2, bar.bottom - 4);
  ASSERT_TRUE(Pointer({"mousemove", std::to_string(arrow.x), std::to_string(arrow.y), "click", "1"}));
  ASSERT_TRUE(WaitFor([&] { return Top(l) == before + 1; })) << Top(l);
  ExpectSameAsFullRedraw(l);

  // A tool-bar button clicked.
  TRect button;
  OnUI([&] { button = itemRect(FromWord<Obj*>(tools->send("ICGI"_fc, 0))); });
  const POINT at = Screen((button.left + button.right) / 2, (button.top + button.bottom) / 2);
  ASSERT_TRUE(Pointer({"mousemove", std::to_string(at.x), std::to_string(at.y), "click", "1"}));
  EXPECT_TRUE(WaitFor([&] {
    bool heard = false;
    OnUI([&] { heard = !Heard().empty(); });
    return heard;
  }));
  // The whole list is compared: one click must send the command exactly once.
  OnUI([&] { EXPECT_EQ(Heard(), std::vector<uint32_t>{"Rfsh"_fc}); });

  // The first column's sizer dragged 30 pixels right widens it.
  ASSERT_EQ(Ask(l, "RbSM"_fc, kThreeColumns, 0), 0);
  // Lets the new header be laid out and painted before its position is read and the pointer is
  // sent there.
  Idle();
  TRect head;
  int32_t left = 0, right = 0;
  OnUI([&] {
    Obj* h = RefBoxDataOf(l)->header;
    head = itemRect(h);
    h->send("HGCD"_fc, 0, &left, &right);
  });
  // HGCD counts from the header's left edge, so head.left is added. Two pixels inside the column's
  // right edge is where the sizer is gripped.
  const POINT grip = Screen(head.left + right - 2, (head.top + head.bottom) / 2);
  ASSERT_TRUE(Pointer({"mousemove", std::to_string(grip.x), std::to_string(grip.y), "mousedown", "1", "mousemove",
                       std::to_string(grip.x + 15), std::to_string(grip.y), "mousemove", std::to_string(grip.x + 30),
                       std::to_string(grip.y), "mouseup", "1"}));
  // The first column's left edge stays put, so a drag of 30 pixels must move its right edge by
  // exactly 30.
  int32_t widened = 0;
  EXPECT_TRUE(WaitFor([&] {
    int32_t a = 0;
    OnUI([&] { RefBoxDataOf(l)->header->send("HGCD"_fc, 0, &a, &widened); });
    return widened == right + 30;
  })) << widened << " after " << right;
}

// ---- Printing to PDF ---------------------------------------------------------------------------------

// The host's page set-up block: margins in thousandths of an inch.
std::string gSetup;
// Answers for the page set-up block alone, and with -1 while gSetup is empty. A test that sets no
// margins thus prints on the default page.
int sizeBlock(int id) { return id == int("TPPS"_fc) && !gSetup.empty() ? int(gSetup.size()) : -1; }
// Copies the block if the buffer can hold all of it; a smaller buffer is refused with -1 rather
// than filled in part.
int loadBlock(int id, void* buf, int size) {
  if (id != int("TPPS"_fc) || gSetup.empty() || size < int(gSetup.size())) return -1;
  std::memcpy(buf, gSetup.data(), gSetup.size());
  return 0;
}
// Builds an 8-byte header and six little-endian numbers, 32 bytes in all. Left is the first margin
// and right the third, so 750 and 875 mean 0.75 and 0.875 inch at the sides, with one inch for the
// other two.
std::string SetupBlock(int32_t left, int32_t right) {
  std::string b{'.', 'S', 'P', 'P', 0, 1, 0, 1};
  for (int32_t v : {left, 1000, right, 1000, 0, 0}) putLE(&b, uint32_t(v));
  return b;
}
// True if the command exits with 0; its output is thrown away.
bool RunTool(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Adds a temporary folder for the print output and hooks that supply the page set-up. The
// recording class notes the origin of the printed blocks on the print thread, and the tests count
// columns from the distinct x origins.
class RefDrawPrintTest : public RefDrawTest {
 protected:
  void SetUp() override {
    RefDrawTest::SetUp();
    // mkdtemp writes the folder's real name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/kestrum-refdraw-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root_ = tmpl;
    WinSetPrintFolder(root_.c_str());
    WinTestSetPrintAnswer(nullptr);
    HookProgSizeBlock(sizeBlock);
    HookProgLoadBlock(loadBlock);
    // The blocks are shared with the print thread and outlive a test, so they are emptied under
    // the lock.
    std::lock_guard<std::mutex> lk(gPrintedLock);
    Blocks().clear();
  }
  void TearDown() override {
    HookProgSizeBlock(nullptr);
    HookProgLoadBlock(nullptr);
    WinSetPrintFolder(nullptr);
    // An emptied block gives the next test the default page again.
    gSetup.clear();
    std::error_code ec;
    // The error_code form does not throw, so a folder that cannot be removed does not keep the
    // base class from tearing down.
    std::filesystem::remove_all(root_, ec);
    RefDrawTest::TearDown();
  }
  // Prints a list of 99 lines 200 pixels wide: the x origins of its line blocks.
  std::set<int32_t> PrintColumns(Obj* l) {
    SetLineSize(l, 200, kLine);
    EXPECT_EQ(Ask(l, "Prnt"_fc), 0);
    // A set, so the many blocks of one column count once; the block with index -1 is left out by
    // the loop.
    std::set<int32_t> xs;
    std::lock_guard<std::mutex> lk(gPrintedLock);
    for (const Printed& b : Blocks())
      if (b.index >= 0) xs.insert(b.origin.x);
    return xs;
  }
  // The first PDF in the folder, or an empty string if the job wrote none.
  std::string Pdf() {
    for (const auto& e : std::filesystem::directory_iterator(root_))
      if (e.path().extension() == ".pdf") return e.path().string();
    return {};
  }
  std::string root_;
};

TEST_F(RefDrawPrintTest, ThreeColumnsOnAPage660PixelsWide) {
  // 0.75 and 0.875 inch margins leave 816 - 72 - 84 = 660 pixels.
  gSetup = SetupBlock(750, 875);
  // Three columns come from the width: lines of 200 with gaps of 30 give (660 + 30) / 230 = 3.
  Obj* l = MakeDraw(rbfPrintColumns);
  // 150 lines of 16 pixels fill three columns of the first page.
  RNList refs;
  for (int32_t i = 1; i <= 150; ++i) refs.Add(i);
  Ask(l, "RbLS"_fc, &refs);
  EXPECT_EQ(PrintColumns(l).size(), 3u);
  EXPECT_EQ(gPage.Width(), 660);
  EXPECT_EQ(gLineDim.x, 200);
  const std::string pdf = Pdf();
  ASSERT_FALSE(pdf.empty());
  // The tool is needed for the picture alone. The columns, the page width and the PDF's existence
  // have been checked by now, so a missing tool skips just the rest.
  if (!xtest::OnPath("pdftoppm")) GTEST_SKIP() << "pdftoppm is not installed (tools/deps.sh installs it)";
  const std::string prefix = root_ + "/page1";
  // Rendered at 48 dots per inch, half the 96 the page is laid out in. With -singlefile the name
  // gets no page number, so the result is found at prefix.png.
  ASSERT_TRUE(RunTool("pdftoppm -r 48 -f 1 -l 1 -singlefile -png '" + pdf + "' '" + prefix + "'"));
  cairo_surface_t* img = cairo_image_surface_create_from_png((prefix + ".png").c_str());
  // Cairo reports an unreadable file through the surface's status, not through a null pointer, so
  // the status is checked before the image is used.
  ASSERT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
  const WinGolden g =
      WinTestCompareGolden(img, std::string(KESTRUM_GOLDEN_DIR) + "/refdraw_print.png", KESTRUM_TEST_OUT);
  EXPECT_TRUE(g.matched) << g.message;
  cairo_surface_destroy(img);
}

TEST_F(RefDrawPrintTest, OneColumnWithoutTheFeatureAndTwoOnTheDefaultPage) {
  Obj* one = MakeDraw(0);
  Ask(one, "RbCt"_fc, 2);
  EXPECT_EQ(PrintColumns(one).size(), 1u);
  {
    // The x origins of the first job would otherwise be counted with those of the second.
    std::lock_guard<std::mutex> lk(gPrintedLock);
    Blocks().clear();
  }
  // Letter with one-inch margins: (624 + 30) / 230 = 2.
  Obj* two = MakeDraw(rbfPrintColumns);
  Ask(two, "RbCt"_fc, 2);
  EXPECT_EQ(PrintColumns(two).size(), 2u);
}

TEST_F(RefDrawPrintTest, AnEmptyListPrintsNothing) {
  Obj* l = MakeDraw(rbfPrintColumns);
  // An empty list is not a failure: Prnt answers 0, as for a printed one, and no PDF is left in
  // the folder.
  EXPECT_EQ(Ask(l, "Prnt"_fc), 0);
  EXPECT_TRUE(Pdf().empty());
}

}  // namespace
}  // namespace ft
