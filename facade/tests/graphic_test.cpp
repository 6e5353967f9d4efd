// Dividers, pictures, graphic items and size grips on a real sizeable top-level of the
// user-interface thread: injected mouse drags, what the owner hears, and their pixels against
// a golden with probes of the geometry that matters.
#include <cairo.h>

#include <functional>
#include <string>
#include <vector>

#include "facade/divider.h"
#include "facade/graf.h"
#include "facade/pict.h"
#include "facade/sizer.h"
#include "facade/wind.h"
#include "facade_fixture.h"
#include "testwin.h"
#include "rawres.h"
#include "texts.h"
#include "windows/winui_test.h"

namespace ft {
namespace {

using Obj = ModuleData;
constexpr DWORD kStyle = WS_POPUP | WS_VISIBLE | WS_THICKFRAME;
constexpr int32_t kW = 360, kH = 240;  // the client's size
// The pixel checks below depend on the sizes of these pictures: the strip is 40 x 20 and the tile
// 32 x 32.
constexpr int32_t kBitmapStrip = 2, kBitmapStripFew = 3, kBitmapTile = 1, kIconDisk = 1;

// ---- What the owner hears ------------------------------------------------------------------
struct Heard {
  uint32_t sel;
  // b is filled for 'DvMV' only, where a is the rectangle before the drag and b the one it ended
  // at. The other two selectors leave b empty.
  TRect a, b;
};
// The host pane's handlers append on the user-interface thread. The tests read it after a send or
// Idle has let those handlers finish.
std::vector<Heard>& HeardLog() {
  static std::vector<Heard> h;
  return h;
}
// Keeps the order of arrival, so back() is the latest message. It is a copy: a test has to call
// again after each move to see new entries.
std::vector<Heard> HeardOf(uint32_t sel) {
  std::vector<Heard> out;
  for (const Heard& h : HeardLog())
    if (h.sel == sel) out.push_back(h);
  return out;
}
// Non-zero makes hostStart answer 0, which refuses the drag. SetUp puts it back to 0 for the next
// test.
int gRefuseStart = 0;
// The request is logged before it is answered, so a refused drag still leaves a 'DvSM' entry but
// no step or move after it.
intptr_t hostStart(Obj*, const TRect* r) {
  HeardLog().push_back(Heard{"DvSM"_fc, *r, {}});
  return gRefuseStart ? 0 : 1;
}
void hostStep(Obj*, TRect* r) { HeardLog().push_back(Heard{"DvMG"_fc, *r, {}}); }
void hostMoved(Obj*, const TRect* from, const TRect* to) { HeardLog().push_back(Heard{"DvMV"_fc, *from, *to}); }

// The drawer of graphic items: fills the rectangle it is given in blue.
struct Drawn {
  Obj* item;
  TRect rect;
};
std::vector<Drawn>& DrawnLog() {
  static std::vector<Drawn> d;
  return d;
}
// Logs the item and the rectangle as handed over, so a test can check both the call and the
// pixels. Colour 10 is what the tests look for with Pal(10).
void drawerDraw(Obj*, Obj* item, TGraf* graf, const TRect* r) {
  DrawnLog().push_back(Drawn{item, *r});
  graf->FillRect(*r, 10);
}

// ---- The test window ----------------------------------------------------------------------
ClassData* gTestWin = nullptr;
ClassData* gHostPane = nullptr;
ClassData* gDrawer = nullptr;

// The classes stay registered for the whole process, so later tests reuse them; gTestWin is the
// guard.
void defineClasses() {
  if (gTestWin) return;
  gTestWin = TestWinClass({.wndClass = u"FacadeGraphicWin",
                           .title = u"Graphic",
                           .style = kStyle,
                           .notifyMoves = true,
                           .clientIsWindow = true});
  gHostPane = FromWord<ClassData*>(gPaneClass->send("SubC"_fc, NextSig(), 1, 0));
  ModDefine(gHostPane, "DvSM"_fc, Hnd<hostStart>);
  ModDefine(gHostPane, "DvMG"_fc, Hnd<hostStep>);
  ModDefine(gHostPane, "DvMV"_fc, Hnd<hostMoved>);
  gDrawer = FromWord<ClassData*>(SpineLookup("@roo"_fc)->send("SubC"_fc, NextSig(), 1, 0));
  ModDefine(gDrawer, "GfDw"_fc, Hnd<drawerDraw>);
}

using Shot = TestWinShot;
// Turns a palette number, as the drawing calls take it, into the colour that a captured pixel is
// compared with.
COLORREF Pal(int32_t n) { return TColor::PaletteRef(n); }
constexpr COLORREF kBlue = RGB(40, 80, 200), kGreen = RGB(30, 150, 60), kRed = RGB(200, 40, 40);
constexpr COLORREF kBlack = RGB(0, 0, 0);
// The host pane's style: erases in the button face, so that white grip lines show.
constexpr int32_t kHostStyle = 43;

// Each test starts with one open window whose host pane covers the client from (0, 0), so item
// rectangles, pointer positions and pixel probes share one set of coordinates.
class GraphicTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HostTextsInstall();
    HostRawInstall();
  }
  void SetUp() override {
    EnsureKernel();
    ASSERT_NE(gWindowClass, nullptr);
    ASSERT_NE(gDividerClass, nullptr);
    ASSERT_NE(gPictClass, nullptr);
    ASSERT_NE(gGrafClass, nullptr);
    ASSERT_NE(gSizerClass, nullptr);
    defineClasses();
    ui = UIThreadEnv::Get()->UIThread();
    HeardLog().clear();
    DrawnLog().clear();
    gRefuseStart = 0;
    win = Open(TPoint{100, 100}, &hwnd, &root, &host);
    ASSERT_NE(hwnd, nullptr);
  }
  void TearDown() override {
    // The test of few colours leaves the display at 8 bits, and a test that fails early cannot
    // restore it, so it is done here for all of them.
    WinTestSetDisplayBits(32);
    // wins also holds extra windows a test opened itself, which win does not point to.
    for (Obj* w : wins) w->send("Clos"_fc, 0);
    Idle();
    WinTestTakePaints();
  }
  // A window whose client is kW x kH at the screen point, with a host pane filling it.
  Obj* Open(TPoint at, HWND* h, Obj** rootOut, Obj** hostOut) {
    RECT wr{0, 0, kW, kH};
    // Grows the client rectangle by the window's borders. With borders of b pixels, wr.left and
    // wr.top become -b, so adding them to the wanted point puts the client, not the frame, at that
    // point.
    AdjustWindowRectEx(&wr, kStyle, 0, 0);
    const TRect frame(at.x + wr.left, at.y + wr.top, at.x + wr.right, at.y + wr.bottom);
    const TestWinItem t = TestWinOpen(frame);
    Obj* w = t.win;
    wins.push_back(w);
    *h = t.hwnd;
    *rootOut = t.root;
    // Sent through w and not through OnUI, because win is still null while SetUp's call of Open is
    // running.
    std::function<void()> fn = [&] {
      const TRect client(0, 0, kW, kH);
      (*rootOut)->send("ISRt"_fc, &client);
      WindowDataOf(w)->layoutRect = frame;
      TRect r(0, 0, kW, kH);
      *hostOut = ItemNew(gHostPane, &r, *rootOut);
      (*hostOut)->send("ISSN"_fc, kHostStyle);
      (*rootOut)->send("ISSN"_fc, kHostStyle);
      (*rootOut)->send("ISAt"_fc, 1);
    };
    w->send("Frun"_fc, &fn);
    MoveWindow(*h, frame.left, frame.top, frame.Width(), frame.Height(), 1);
    w->send("Tfoc"_fc);
    Idle();
    return w;
  }
  void Idle() { ASSERT_TRUE(WinTestIdle(DWORD(ui->GetID()), 10000)); }
  void OnUI(std::function<void()> fn) { win->send("Frun"_fc, &fn); }
  // The new item belongs to the host pane, and any further arguments go on to ItemNew, such as a
  // divider's range item or a graphic item's drawer.
  template <class... A>
  Obj* Make(ClassData* cls, TRect r, A... a) {
    Obj* o = nullptr;
    OnUI([&] { o = ItemNew(cls, &r, host, a...); });
    return o;
  }
  TRect RectOf(Obj* o) {
    TRect r;
    OnUI([&] { o->send("IGRt"_fc, &r); });
    return r;
  }
  // Screen point of a client point.
  POINT S(int x, int y) const {
    POINT p{x, y};
    ClientToScreen(hwnd, &p);
    return p;
  }
  // Waits after the move, so the item has handled it and sent its messages before the test looks.
  // Button does the same.
  void MoveTo(int x, int y) {
    const POINT p = S(x, y);
    WinTestMouseMove(p.x, p.y);
    Idle();
  }
  void Button(bool down) {
    WinTestMouseButton(0, down);
    Idle();
  }
  void Redraw() {
    OnUI([&] { win->send("WIRg"_fc, 0, 1); });
    Idle();
  }
  // The window's pixels, probed in client coordinates.
  Shot Client() {
    // The capture covers the whole window with its frame. The client's origin less the window's
    // corner is the offset that lets probes use client coordinates.
    POINT o{0, 0};
    ClientToScreen(hwnd, &o);
    RECT wr{};
    GetWindowRect(hwnd, &wr);
    return Shot(WinTestCaptureWindow(hwnd), TPoint{o.x - wr.left, o.y - wr.top});
  }
  TThread* ui = nullptr;
  std::vector<Obj*> wins;
  Obj* win = nullptr;
  Obj* root = nullptr;
  Obj* host = nullptr;
  HWND hwnd = nullptr;
};

// ---- Dividers ---------------------------------------------------------------------------------

TEST_F(GraphicTest, DividerRangeComesFromTheExplicitRangeTheRangeItemOrTheOwner) {
  // Serves as the range item; its own rectangle (20, 30, 200, 130) is the range expected when no
  // explicit one is in force.
  Obj* area = Make(gPaneClass, TRect(20, 30, 200, 130));
  struct Case {
    const char* what;
    TRect divider;
    bool withItem;
    const TRect* set;  // 'DvSR' argument, or null for none sent
    TRect range;
  };
  const TRect explicitRange(5, 6, 70, 80), empty(10, 10, 10, 50);
  // Without a range item the divider's own extent is kept along its length and the owner's is used
  // across it: the vertical one, 200 high, gets 0 to kW sideways but only 0 to 200 down.
  const Case cases[] = {
      {"horizontal: owner's top and bottom", TRect(0, 100, 360, 106), false, nullptr, TRect(0, 0, 360, kH)},
      {"vertical: owner's left and right", TRect(150, 0, 156, 200), false, nullptr, TRect(0, 0, kW, 200)},
      {"range item", TRect(0, 100, 360, 106), true, nullptr, TRect(20, 30, 200, 130)},
      {"explicit range", TRect(0, 100, 360, 106), true, &explicitRange, explicitRange},
      {"empty range: back to the default", TRect(0, 100, 360, 106), true, &empty, TRect(20, 30, 200, 130)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Obj* d = Make(gDividerClass, c.divider, c.withItem ? area : nullptr);
    TRect got;
    OnUI([&] {
      if (c.set) {
        // A real range is set first, so the empty one that follows has something to cancel. Sent
        // alone, it could not show the return to the default.
        d->send("DvSR"_fc, &explicitRange);
        d->send("DvSR"_fc, c.set);
      }
      d->send("DvGR"_fc, &got);
    });
    EXPECT_EQ(got, c.range);
    OnUI([&] { d->send("Dspo"_fc); });
  }
}

TEST_F(GraphicTest, DividerDragsWithinItsRangeAndGoesBackForTheOwner) {
  Obj* d = Make(gDividerClass, TRect(0, 100, kW, 106), nullptr);
  Idle();
  MoveTo(50, 103);
  EXPECT_EQ(TCursor::Shown(), kDividerCursorUpDown);
  Button(true);
  ASSERT_EQ(HeardOf("DvSM"_fc).size(), 1u);
  EXPECT_EQ(HeardOf("DvSM"_fc)[0].a, TRect(0, 100, kW, 106));
  // The capture keeps the pointer's moves coming to the divider even outside the client, as in the
  // last step below at kH + 80.
  EXPECT_EQ(RootPaneDataOf(root)->capture, d);

  // The press was at y 103, so y 150 moves the divider by 47, from 100 to 147. The pointer is what
  // gets limited, to kH - 1 = 239: that is a move of 136, to 236 through 242, and the divider's
  // lower edge passes the range by 2.
  struct Step {
    int x, y;
    TRect rect;  // the divider's rectangle after the move
  } const steps[] = {
      {50, 150, TRect(0, 147, kW, 153)},   // follows the pointer down
      {90, 150, TRect(0, 147, kW, 153)},   // sideways does not move it
      {50, 60, TRect(0, 57, kW, 63)},      // back up
      {50, kH + 80, TRect(0, 100 + (kH - 1 - 103), kW, 106 + (kH - 1 - 103))},  // pinned at the bottom
  };
  // The sideways step sends no 'DvMG', so the log is compared only when it has grown. Four moves
  // therefore give three messages.
  size_t moves = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.y);
    MoveTo(s.x, s.y);
    EXPECT_EQ(RectOf(d), s.rect);
    if (moves < HeardOf("DvMG"_fc).size()) {
      EXPECT_EQ(HeardOf("DvMG"_fc).back().a, s.rect);
      moves = HeardOf("DvMG"_fc).size();
    }
  }
  EXPECT_EQ(HeardOf("DvMG"_fc).size(), 3u);
  EXPECT_TRUE(HeardOf("DvMV"_fc).empty());
  Button(false);
  // Back where it began; the owner hears where it ended.
  EXPECT_EQ(RectOf(d), TRect(0, 100, kW, 106));
  ASSERT_EQ(HeardOf("DvMV"_fc).size(), 1u);
  EXPECT_EQ(HeardOf("DvMV"_fc)[0].a, TRect(0, 100, kW, 106));
  // The divider itself has gone back, so this second rectangle is the owner's only word of where
  // the user let go.
  EXPECT_EQ(HeardOf("DvMV"_fc)[0].b, steps[3].rect);
  EXPECT_EQ(RootPaneDataOf(root)->capture, nullptr);
  EXPECT_EQ(DividerDataOf(d)->dragging, 0);
}

TEST_F(GraphicTest, DividerDragsThatEndInPlaceOrAreRefusedReportNoMove) {
  struct Case {
    const char* what;
    TRect divider;
    int refuse;
    std::vector<TPoint> path;  // pointer moves between press and release
    // Count of 'DvMG' messages expected after path. For the vertical divider the second point
    // changes only y, so two moves give one message.
    size_t steps;
    int32_t cursor;
  } const cases[] = {
      {"refused by the owner", TRect(0, 100, kW, 106), 1, {{50, 150}}, 0, kDividerCursorUpDown},
      {"there and back", TRect(0, 100, kW, 106), 0, {{50, 150}, {50, 103}}, 2, kDividerCursorUpDown},
      {"vertical, sideways only", TRect(150, 0, 156, kH), 0, {{200, 50}, {200, 180}}, 1, kDividerCursorSideways},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeardLog().clear();
    gRefuseStart = c.refuse;
    Obj* d = Make(gDividerClass, c.divider, nullptr);
    Idle();
    const TPoint start{c.divider.left + 3, c.divider.top + 3};
    MoveTo(start.x, start.y);
    EXPECT_EQ(TCursor::Shown(), c.cursor);
    Button(true);
    EXPECT_EQ(DividerDataOf(d)->dragging, c.refuse ? 0 : 1);
    for (const TPoint& p : c.path) MoveTo(p.x, p.y);
    // Has to be counted before the pointer goes back to the start, since that return can send
    // another step.
    EXPECT_EQ(HeardOf("DvMG"_fc).size(), c.steps);
    // The label's first letter picks out the vertical case, so the labels cannot be reworded
    // freely. The pointer went from x 153 to 200, which moves the divider by 47, from 150 to 197.
    if (c.what[0] == 'v') {
      EXPECT_EQ(RectOf(d), TRect(197, 0, 203, kH));
    }
    // Releasing at the starting point leaves no net move, and so the owner must hear no 'DvMV'.
    MoveTo(start.x, start.y);
    Button(false);
    EXPECT_TRUE(HeardOf("DvMV"_fc).empty());
    EXPECT_EQ(RectOf(d), c.divider);
    // The first two cases use the same rectangle, so a divider left behind would lie under the
    // next one.
    OnUI([&] { d->send("Dspo"_fc); });
  }
}

// ---- Size grips ---------------------------------------------------------------------------------

TEST_F(GraphicTest, SizerClaimsTheCornerOfItsOwnWindowOnly) {
  Obj* sizer = Make(gSizerClass, TRect(kW - 16, kH - 16, kW, kH));
  Idle();
  HWND other = nullptr;
  Obj *otherRoot = nullptr, *otherHost = nullptr;
  Open(TPoint{600, 100}, &other, &otherRoot, &otherHost);
  // WM_NCHITTEST takes screen coordinates, so the client point is converted with the window that
  // is being asked.
  auto hit = [](HWND h, int x, int y) {
    POINT p{x, y};
    ClientToScreen(h, &p);
    return SendMessage(h, WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y));
  };
  EXPECT_EQ(hit(hwnd, kW - 8, kH - 8), HTBOTTOMRIGHT);
  // The grip starts at x = kW - 16, and kW - 20 lies 4 pixels to its left, where the window
  // answers as plain client area.
  EXPECT_EQ(hit(hwnd, kW - 20, kH - 8), HTCLIENT);
  EXPECT_EQ(hit(other, kW - 8, kH - 8), HTCLIENT);  // the same point of another window
  EXPECT_EQ(sizer->send("ICBK"_fc), 0);
  OnUI([&] { sizer->send("IEnl"_fc, 0); });
  EXPECT_EQ(hit(hwnd, kW - 8, kH - 8), HTCLIENT);
  // Enabled again before it is hidden, so that the last check depends on the hiding alone.
  OnUI([&] { sizer->send("IEnl"_fc, 1); });
  OnUI([&] { sizer->send("ITnt"_fc, 0); });
  EXPECT_EQ(hit(hwnd, kW - 8, kH - 8), HTCLIENT);
}

TEST_F(GraphicTest, SizerDragResizesTheWindow) {
  Make(gSizerClass, TRect(kW - 16, kH - 16, kW, kH));
  Idle();
  RECT before{};
  GetWindowRect(hwnd, &before);
  // The pointer goes from (kW - 8, kH - 8) to (kW + 52, kH + 32), which is 60 across and 40 down.
  // The window's left-top stays put during the drag, so client coordinates still convert
  // correctly.
  MoveTo(kW - 8, kH - 8);
  Button(true);
  MoveTo(kW + 22, kH + 12);
  MoveTo(kW + 52, kH + 32);
  Button(false);
  RECT after{};
  GetWindowRect(hwnd, &after);
  EXPECT_EQ(after.left, before.left);
  EXPECT_EQ(after.top, before.top);
  EXPECT_EQ(after.right - before.right, 60);
  EXPECT_EQ(after.bottom - before.bottom, 40);
}

TEST_F(GraphicTest, SizerSliceIsConstructedAndTornDown) {
  Obj* sizer = Make(gSizerClass, TRect(kW - 16, kH - 16, kW, kH));
  EXPECT_EQ(SliceState(sizer, gSizerClass), kSliceSetUp);
  EXPECT_EQ(SizerDataOf(sizer)->border, TRect());
  EXPECT_EQ(sizer->send("poTs"_fc, "PWSz"_fc) != 0, true);
  const TRect b(1, 2, 3, 4);
  OnUI([&] { sizer->send("szsb"_fc, &b); });
  EXPECT_EQ(SizerDataOf(sizer)->border, b);
  OnUI([&] { sizer->send("Dspo"_fc); });
  Idle();
}

// ---- Pictures and graphic items ----------------------------------------------------------------

TEST_F(GraphicTest, PictureKeepsOnePictureAndAnswersLoadErrors) {
  Obj* p = Make(gPictClass, TRect(10, 10, 110, 60));
  PictData* d = PictDataOf(p);
  // The steps run in order on one picture, each starting from what the one before left. The third
  // passes no ids: the icon of the second stays, while both flags become 1.
  struct Step {
    const char* what;
    int32_t bitmapId, iconId, stretch, centre;
    bool failed, icon, bitmap;
  } const steps[] = {
      {"a bitmap", kBitmapStrip, 0, 0, 1, false, false, true},
      {"an icon frees the bitmap", kBitmapStrip, kIconDisk, 0, 0, false, true, false},
      {"both 0 change only the flags", 0, 0, 1, 1, false, true, false},
      {"a bitmap frees the icon", kBitmapTile, 0, 1, 0, false, false, true},
      {"a missing bitmap leaves nothing", 999, 0, 0, 0, true, false, false},
      {"a missing icon leaves nothing", 0, 998, 0, 0, true, false, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    intptr_t res = 0;
    OnUI([&] { res = p->send("PStP"_fc, s.bitmapId, s.iconId, s.stretch, s.centre); });
    // A negative answer means the load failed. The picture held before is gone by then too, as the
    // step with bitmap 999 shows.
    EXPECT_EQ(res < 0, s.failed);
    EXPECT_EQ(d->icon != nullptr, s.icon);
    EXPECT_EQ(d->bitmap != nullptr, s.bitmap);
    EXPECT_EQ(d->stretch, s.stretch);
    EXPECT_EQ(d->centre, s.centre);
  }
  intptr_t res = 0;
  OnUI([&] { res = p->send("PStA"_fc, kBitmapStripFew, 0); });
  EXPECT_EQ(res, 0);
  EXPECT_NE(d->altBitmap, nullptr);
  EXPECT_EQ(d->stretch, 0);
  OnUI([&] { p->send("Dspo"_fc); });
}

TEST_F(GraphicTest, AdjustedBordersOfPicturesAndGraphicItems) {
  Obj* p = Make(gPictClass, TRect(10, 10, 110, 60));
  Obj* g = Make(gGrafClass, TRect(10, 70, 110, 120), static_cast<Obj*>(nullptr));
  struct Case {
    Obj* item;
    // Passed as the last argument of 'IAdB'. The picture takes 2 off the right and bottom, 50 x 20
    // to 48 x 18, even with 0; the graphic item does so with 1 and empties the rectangle with 0.
    int keep;
    TRect out;
  } const cases[] = {
      {p, 0, TRect(0, 0, 48, 18)},
      {g, 1, TRect(0, 0, 48, 18)},
      {g, 0, TRect()},
  };
  for (const Case& c : cases) {
    // 'IAdB' changes the rectangle in place, so each case needs a fresh one.
    TRect r(0, 0, 50, 20);
    OnUI([&] { c.item->send("IAdB"_fc, &r, c.keep); });
    EXPECT_EQ(r, c.out);
  }
}

TEST_F(GraphicTest, PicturesDrawCentredStretchedAndTheirAlternateOnFewColours) {
  // The first item is 100 x 50 and the strip 40 x 20, so centring leaves (100 - 40) / 2 = 30 on
  // the left and (50 - 20) / 2 = 15 above.
  const TRect centred(20, 20, 120, 70), stretched(140, 20, 180, 40), plain(200, 20, 300, 70);
  Obj* c = Make(gPictClass, centred);
  Obj* s = Make(gPictClass, stretched);
  Obj* p = Make(gPictClass, plain);
  OnUI([&] {
    c->send("PStP"_fc, kBitmapStrip, 0, 0, 1);
    c->send("PStA"_fc, kBitmapStripFew, 0);
    s->send("PStP"_fc, kBitmapTile, 0, 1, 0);
    p->send("PStP"_fc, kBitmapStrip, 0, 0, 0);
  });
  Redraw();
  {
    Shot shot = Client();
    // Centred: painted at (+30, +15); the rest of the item erased.
    EXPECT_EQ(shot.At(centred.left + 30, centred.top + 15), kBlack);
    // The strip's last pixel: 30 + 39 across and 15 + 19 down.
    EXPECT_EQ(shot.At(centred.left + 69, centred.top + 34), kBlack);
    EXPECT_EQ(shot.At(centred.left + 31, centred.top + 16), kBlue);
    EXPECT_EQ(shot.At(centred.left + 60, centred.top + 25), kGreen);
    EXPECT_EQ(shot.Count(TRect(centred.left, centred.top, centred.right, centred.top + 15), Pal(kHostStyle)), 100 * 15);
    EXPECT_EQ(shot.Count(TRect(centred.left, centred.top, centred.left + 30, centred.bottom), Pal(kHostStyle)), 30 * 50);
    // The three colours together make up the whole strip, 800 pixels, so nothing of it is cut off
    // or painted twice.
    EXPECT_EQ(shot.Count(centred, kBlue) + shot.Count(centred, kGreen) + shot.Count(centred, kBlack), 40 * 20);
    // Without centre: at the item's left-top.
    EXPECT_EQ(shot.At(plain.left, plain.top), kBlack);
    EXPECT_EQ(shot.At(plain.left + 1, plain.top + 1), kBlue);
    EXPECT_EQ(shot.At(plain.left + 40, plain.top + 5), Pal(kHostStyle));
    // Stretched: the 32 x 32 tile of 8-pixel squares over 40 x 20.
    EXPECT_EQ(shot.At(stretched.left + 1, stretched.top + 1), RGB(255, 255, 255));
    // Across, 32 pixels become 40, so x 14 comes from about 11, in the second square; down, 32
    // become 20, so y 2 comes from about 3, in the first row. That square is blue.
    EXPECT_EQ(shot.At(stretched.left + 14, stretched.top + 2), kBlue);
    EXPECT_EQ(shot.At(stretched.right - 1, stretched.bottom - 1), RGB(255, 255, 255));
  }
  // 256 colours: the alternate picture; a picture without one draws nothing of its own.
  WinTestSetDisplayBits(8);
  Redraw();
  {
    Shot shot = Client();
    // The same probe was blue with the full-colour strip, so red shows that the alternate is
    // drawn, at the same centred place.
    EXPECT_EQ(shot.At(centred.left + 31, centred.top + 16), kRed);
    EXPECT_EQ(shot.Count(plain, kBlue), 0);
    EXPECT_EQ(shot.Count(plain, Pal(kHostStyle)), plain.Width() * plain.Height());
  }
}

TEST_F(GraphicTest, GraphicItemsAreDrawnByTheirDrawer) {
  Obj* drawer = FromWord<Obj*>(gDrawer->send("New "_fc));
  const TRect r(30, 40, 90, 80);
  Obj* g = Make(gGrafClass, r, drawer);
  Redraw();
  ASSERT_FALSE(DrawnLog().empty());
  EXPECT_EQ(DrawnLog().back().item, g);
  // The drawer is given the item's rectangle in the same coordinates the item was made with, not
  // one starting at (0, 0).
  EXPECT_EQ(DrawnLog().back().rect, r);
  Shot shot = Client();
  EXPECT_EQ(shot.Count(r, Pal(10)), r.Width() * r.Height());
  // Hidden: not asked.
  DrawnLog().clear();
  OnUI([&] { g->send("ITnt"_fc, 0); });
  Redraw();
  EXPECT_TRUE(DrawnLog().empty());
  OnUI([&] { g->send("Dspo"_fc); });
  drawer->send("Dspo"_fc);
}

// ---- Pixels -------------------------------------------------------------------------------------

std::string Golden(const char* name) { return std::string(KESTRUM_GOLDEN_DIR) + "/" + name; }

TEST_F(GraphicTest, GraphicItemsMatchTheGoldenAndTheGripLines) {
  const TRect divider(200, 100, 340, 108), icon(20, 20, 60, 60), picture(80, 20, 180, 70);
  const TRect graf(20, 150, 100, 200), grip(kW - 16, kH - 16, kW, kH);
  Obj* drawer = FromWord<Obj*>(gDrawer->send("New "_fc));
  Obj* d = Make(gDividerClass, divider, nullptr);
  Obj* i = Make(gPictClass, icon);
  Obj* p = Make(gPictClass, picture);
  Obj* g = Make(gGrafClass, graf, drawer);
  Obj* z = Make(gSizerClass, grip);
  OnUI([&] {
    i->send("PStP"_fc, 0, kIconDisk, 0, 0);
    p->send("PStP"_fc, kBitmapStrip, 0, 0, 1);
  });
  Redraw();
  // The divider mid-drag shows its outline.
  MoveTo(250, 104);
  Button(true);
  // Pressed at y 104 and moved to 124, so the divider goes down by 20, from 100 to 120. The button
  // stays down through both passes of the loop.
  MoveTo(250, 124);
  Idle();
  const TRect moved(200, 120, 340, 128);
  ASSERT_EQ(RectOf(d), moved);

  // Both passes compare with the same golden: disabling these items must not change a pixel. The
  // order matters, since nothing enables them again.
  for (const char* state : {"normal", "disabled"}) {
    SCOPED_TRACE(state);
    if (state[0] == 'd') {
      OnUI([&] {
        for (Obj* o : {i, p, g, z}) o->send("IEnl"_fc, 0);
      });
      Redraw();
    }
    Shot s = Client();
    // The grip: a dark line from 5 pixels inside the corner, then two light ones, every 4.
    for (int k = 0; k < 3; ++k) {
      // With grip.right at 360, x is 355, 351 and 347, so the dark pixels lie at 356, 352 and 348.
      // A fourth group would start at 344, the grip's left edge.
      const int x = grip.right - 5 - 4 * k;
      EXPECT_EQ(s.At(x + 1, grip.bottom - 1), Pal(kSizerDark)) << k;
      EXPECT_EQ(s.At(x + 2, grip.bottom - 1), Pal(kSizerLight)) << k;
      EXPECT_EQ(s.At(x + 3, grip.bottom - 1), Pal(kSizerLight)) << k;
      // The lines are diagonal, so each dark one also meets the right edge at the matching height:
      // 236, 232 and 228.
      EXPECT_EQ(s.At(grip.right - 1, grip.bottom - 5 - 4 * k + 1), Pal(kSizerDark)) << k;
    }
    EXPECT_EQ(s.At(grip.right - 5 - 4 * 3 + 1, grip.bottom - 1), Pal(kHostStyle));  // no fourth group
    EXPECT_EQ(s.At(grip.left, grip.top), Pal(kHostStyle));
    // The icon at the item's left-top; the bitmap centred at (+30, +15).
    EXPECT_EQ(s.At(icon.left + 2, icon.top + 2), kBlack);
    EXPECT_EQ(s.At(icon.left + 5, icon.top + 12), RGB(200, 200, 200));
    EXPECT_EQ(s.At(picture.left + 30, picture.top + 15), kBlack);
    EXPECT_EQ(s.At(picture.left + 29, picture.top + 15), Pal(kHostStyle));
    EXPECT_EQ(s.At(picture.left + 31, picture.top + 16), kBlue);
    // The drag outline: inverted 2 pixels inside the divider.
    EXPECT_NE(s.At(moved.left + 2, moved.top + 2), Pal(kHostStyle));
    EXPECT_EQ(s.At(moved.left + 1, moved.top + 1), Pal(kHostStyle));
    EXPECT_EQ(s.Count(graf, Pal(10)), graf.Width() * graf.Height());
    WinGolden gd = WinTestCompareGolden(s.img, Golden("graphic_items.png"), KESTRUM_TEST_OUT);
    EXPECT_TRUE(gd.matched) << gd.message;
  }
  Button(false);
  EXPECT_EQ(RectOf(d), divider);
  // Captured without a Redraw, so the outline has to be cleared by ending the drag itself.
  Shot after = Client();
  EXPECT_EQ(after.Count(moved, Pal(kHostStyle)), moved.Width() * moved.Height());  // the outline is gone
  drawer->send("Dspo"_fc);
}

}  // namespace
}  // namespace ft
