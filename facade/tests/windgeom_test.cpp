// Window geometry and drawing on a real floating top-level of the user-interface thread:
// rectangles and their flags, centring, making visible, scrolling with a fixed rectangle,
// drawing through the client origin and off screen, and a window built from the host's
// layout template, resized by a drag of its border and zoomed by its zoom box.
#include <cairo.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "facade/wind.h"
#include "facade_fixture.h"
#include "testwin.h"
#include "rawres.h"
#include "windows/tests/xserver.h"
#include "x11display.h"
#include "windows/winui_test.h"

namespace ft {
namespace {

constexpr DWORD kStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MAXIMIZEBOX;
const TRect kWork(0, 0, 1280, 760);

ClassData* gTestWin = nullptr;
ClassData* gFramed = nullptr;
std::map<ModuleData*, int>& Frames() {
  static std::map<ModuleData*, int> m;
  return m;
}
std::map<ModuleData*, TString>& Names() {
  static std::map<ModuleData*, TString> m;
  return m;
}

intptr_t twMakeVisible(ModuleData* self, TRect* r, TPoint* shift, int resize) {
  return windMakeVisible(self, r, shift, resize);
}

// Horizontal bands of 20 pixels in four colours over the client, the fixed rectangle in 4.
constexpr int32_t kBands[] = {9, 10, 15, 1};
void twPattern(ModuleData* self, const TRect* fixed) {
  TGrafFact f(WindowDataOf(self)->rootPane, nullptr, 0, 0);
  for (int y = 0; y < 400; y += 20) f()->FillRect(TRect(0, y, 600, y + 20), kBands[y / 20 % 4]);
  if (fixed) f()->FillRect(*fixed, 4);
}

void twScroll(ModuleData* self, int dx, int dy, const TRect* scroll, const TRect* fixed, TRgn* out) {
  ModuleData* root = WindowDataOf(self)->rootPane;
  TGrafFact f(root, nullptr, 0, 0);
  self->send("WScr"_fc, dx, dy, scroll, fixed, nullptr, f(), out, root);
}

// Fills an item's rectangle (and beyond: the item's clip must hold it in) with a colour.
void twFillItem(ModuleData*, ModuleData* item, int32_t color) {
  TGrafFact f(item, nullptr, 0, 0);
  TRect r = ItemDataOf(item)->rect;
  r.InflateRect(20, 20);
  f()->FillRect(r, color);
}

// Items drawn from the template: background in the item's style, frame, centred name.
void framedSSet(ModuleData* self, const TString* s) { Names()[self] = *s; }
void framedIUpd(ModuleData* self, TGraf* graf, TRgn*) {
  TGrafFact f(self, graf, 0, 0);
  TGraf* g = f();
  const TRect r = ItemDataOf(self)->rect;
  const auto frame = Frames().find(self);
  if (frame != Frames().end()) {
    g->EraseRect(r);
    DrawItemFrame(self, g, nullptr, frame->second);
  }
  const auto name = Names().find(self);
  if (name != Names().end()) g->TextFill(name->second, r, kTextCenter | kTextVCenter);
}
// The list would like 460 x 240.
intptr_t framedIBRt(ModuleData* self, TRect* out, const TRect*, const TRect*) {
  const auto frame = Frames().find(self);
  if (!out || frame == Frames().end() || frame->second != 1) return 0;
  out->right = out->left + 460;
  out->bottom = out->top + 240;
  return 1;
}

void twBuildTemplate(ModuleData* self, ModuleData** items) {
  ModuleData* root = WindowDataOf(self)->rootPane;
  root->send("ISSN"_fc, 43);
  TDimenList list;
  list.Load(18590);
  items[0] = ItemLoad(gPaneClass, &list, 0, root);
  for (int i = 1; i <= 4; ++i) items[i] = ItemLoad(gFramed, &list, i, items[0]);
  Frames()[items[1]] = 1;
  Frames()[items[3]] = 2;
  Frames()[items[4]] = 2;
  self->send("WIRg"_fc, 0, 1);
}

void framedISAl(ModuleData* self) { rec(self, "ISAl"_fc); }

// Runs a test's steps on the user-interface thread, where the window's paints cannot come
// between them.

void defineClasses() {
  if (gTestWin) return;
  gTestWin = TestWinClass(
      {.wndClass = u"FacadeGeomWin", .title = u"Geometry", .style = kStyle, .clientRect = true, .markActive = false});
  ModDefine(gTestWin, "Fmkv"_fc, Hnd<twMakeVisible>);
  ModDefine(gTestWin, "Fpat"_fc, Hnd<twPattern>);
  ModDefine(gTestWin, "Fscr"_fc, Hnd<twScroll>);
  ModDefine(gTestWin, "Ffil"_fc, Hnd<twFillItem>);
  ModDefine(gTestWin, "Fbld"_fc, Hnd<twBuildTemplate>);
  gFramed = FromWord<ClassData*>(gItemClass->send("SubC"_fc, NextSig(), 1, 0));
  ModDefine(gFramed, "SSet"_fc, Hnd<framedSSet>);
  ModDefine(gFramed, "IUpd"_fc, Hnd<framedIUpd>);
  ModDefine(gFramed, "IBRt"_fc, Hnd<framedIBRt>);
  ModDefine(gFramed, "IKVt"_fc, Hnd<ksIKVt>);
  ModDefine(gFramed, "ICDw"_fc, Hnd<plainICDw>);
  ModDefine(gFramed, "ICUp"_fc, Hnd<plainICUp>);
  ModDefine(gFramed, "ISAl"_fc, Hnd<framedISAl>);
}

// A capture of a window with its client's place in it.
struct Shot {
  cairo_surface_t* img = nullptr;
  int ox = 0, oy = 0;
  explicit Shot(HWND h) {
    img = WinTestCaptureWindow(h);
    RECT w{};
    GetWindowRect(h, &w);
    POINT c{0, 0};
    ClientToScreen(h, &c);
    ox = c.x - w.left;
    oy = c.y - w.top;
  }
  ~Shot() {
    if (img) cairo_surface_destroy(img);
  }
  Shot(const Shot&) = delete;
  Shot& operator=(const Shot&) = delete;
  // The client pixel at (x, y).
  COLORREF At(int x, int y) const {
    cairo_surface_flush(img);
    const unsigned char* data = cairo_image_surface_get_data(img);
    const int stride = cairo_image_surface_get_stride(img);
    const uint32_t px = *reinterpret_cast<const uint32_t*>(data + (y + oy) * stride + 4 * (x + ox));
    return RGB((px >> 16) & 0xFF, (px >> 8) & 0xFF, px & 0xFF);
  }
};

COLORREF Pal(int32_t n) { return TColor::PaletteRef(n); }

class GeomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureKernel();
    ASSERT_NE(gWindowClass, nullptr);
    defineClasses();
    WinTestSetWorkArea(kWork.ToRECT());
    ui = UIThreadEnv::Get()->UIThread();
    Open(TRect(100, 100, 400, 300));
  }
  void TearDown() override {
    if (win) win->send("Clos"_fc, 0);
    Idle();
    WinTestSetWorkArea(RECT{0, 0, 1280, 800});
    Frames().clear();
    Names().clear();
  }
  void Open(TRect client) {
    win = FromWord<ModuleData*>(gTestWin->send("New "_fc));
    ASSERT_EQ(win->ownerThread(), ui);
    win->send("Setu"_fc, wfClosable | wfMovable, &client);
    d = WindowDataOf(win);
    hwnd = d->hwnd;
    ASSERT_NE(hwnd, nullptr);
    Idle();
  }
  void Idle() { ASSERT_TRUE(WinTestIdle(DWORD(ui->GetID()), 10000)); }
  void OnUI(std::function<void()> fn) { win->send("Frun"_fc, &fn); }
  ModuleData* Root() const { return d->rootPane; }
  TRect Rect() {
    TRect r;
    win->send("WGRt"_fc, &r);
    return r;
  }
  static TRect Frame() {
    RECT r{0, 0, 100, 100};
    AdjustWindowRectEx(&r, kStyle, 0, 0);
    return TRect(-r.left, -r.top, r.right - 100, r.bottom - 100);
  }
  static TRect Bounds(TRect c) {
    const TRect f = Frame();
    return TRect(c.left - f.left, c.top - f.top, c.right + f.right, c.bottom + f.bottom);
  }
  TRect WindowRect() const {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return TRect(r.left, r.top, r.right, r.bottom);
  }
  TThread* ui = nullptr;
  ModuleData* win = nullptr;
  WindowData* d = nullptr;
  HWND hwnd = nullptr;
};

TEST_F(GeomTest, ClientAndBoundsConvertThroughTheFrame) {
  EXPECT_EQ(Rect(), TRect(100, 100, 400, 300));
  EXPECT_EQ(WindowRect(), Bounds(TRect(100, 100, 400, 300)));
  TRect r(10, 20, 110, 120);
  win->send("WCtB"_fc, &r);
  EXPECT_EQ(r, Bounds(TRect(10, 20, 110, 120)));
  win->send("WBtC"_fc, &r);
  EXPECT_EQ(r, TRect(10, 20, 110, 120));
  // Without a user rectangle 'WGUR' answers the current one; 'WGMR' starts at 0, 0.
  TRect u;
  win->send("WGUR"_fc, &u);
  EXPECT_EQ(u, Rect());
  TRect m(5, 5, 5, 5);
  win->send("WGMR"_fc, &m);
  EXPECT_EQ(m.left, 0);
  EXPECT_EQ(m.top, 0);
  TRect work;
  EXPECT_EQ(win->send("WGWs"_fc, &work), 0);
  EXPECT_EQ(work, kWork);
  // Points: screen to item and back, with the inside flag.
  TPoint p{150, 130};
  int32_t inside = -1;
  win->send("LcPt"_fc, &p, &inside);
  EXPECT_EQ(p, (TPoint{50, 30}));
  EXPECT_EQ(inside, 1);
  win->send("GbPt"_fc, &p);
  EXPECT_EQ(p, (TPoint{150, 130}));
  TPoint out{50, 50};
  win->send("LcPt"_fc, &out, &inside);
  EXPECT_EQ(inside, 0);
}

TEST_F(GeomTest, SetRectFlagsTable) {
  const TRect start(100, 100, 400, 300);
  struct Case {
    const char* name;
    uint32_t flags;
    TRect asked;
    TRect want;
  } const cases[] = {
      {"same rectangle", 0, start, start},
      {"plain move and size", 0, TRect(150, 120, 450, 340), TRect(150, 120, 450, 340)},
      {"keep position (4)", 4, TRect(500, 500, 700, 600), TRect(100, 100, 300, 200)},
      {"anchor bottom-right (16)", 16, TRect(0, 0, 200, 100), TRect(200, 200, 400, 300)},
      {"make visible (2)", 2, TRect(1200, 700, 1400, 800), TRect()},  // computed below
      {"no repaint (8)", 8, TRect(120, 110, 420, 310), TRect(120, 110, 420, 310)},
      {"keep bits (1)", 1, TRect(130, 140, 430, 340), TRect(130, 140, 430, 340)},
  };
  for (const Case& c : cases) {
    win->send("WSRt"_fc, &start);
    Idle();
    const TRect before = WindowRect();
    EXPECT_EQ(win->send("WSRx"_fc, &c.asked, c.flags), 0) << c.name;
    Idle();
    TRect want = c.want;
    if (c.flags == 2) {
      // The bounds end at the work area's right and bottom; the size is kept.
      const TRect f = Frame();
      want = TRect(kWork.right - f.right - 200, kWork.bottom - f.bottom - 100, kWork.right - f.right,
                   kWork.bottom - f.bottom);
    }
    EXPECT_EQ(Rect(), want) << c.name;
    if (!(c.asked == start)) {
      EXPECT_EQ(d->lastSetRect, want) << c.name;
    }
    EXPECT_EQ(d->pendingValidRgn, nullptr) << c.name;
    if (c.asked == start) {
      EXPECT_EQ(WindowRect(), before) << c.name;
    }
  }
}

TEST_F(GeomTest, SetRectOnAMinimisedWindowMovesNothing) {
  PostMessage(hwnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  Idle();
  ASSERT_TRUE(IsIconic(hwnd));
  const TRect before = WindowRect();
  const TRect asked(200, 150, 460, 330);
  win->send("WSRt"_fc, &asked);
  Idle();
  EXPECT_EQ(WindowRect(), before);
  EXPECT_EQ(d->iconicRect, asked);
  EXPECT_EQ(Rect(), asked);
  EXPECT_EQ(d->layoutRect, asked);
  EXPECT_EQ(d->userRect, asked);
  TRect rootRect;
  d->rootPane->send("IGRt"_fc, &rootRect);
  EXPECT_EQ(rootRect.Width(), 260);
  EXPECT_EQ(rootRect.Height(), 180);
}

TEST_F(GeomTest, CentringPercentagesTable) {
  const TRect f = Frame();
  struct Case {
    int x, y;
    int32_t width, height;  // client size
    int32_t wantLeft, wantTop;  // bounds on screen; -1: computed below
  } const cases[] = {
      {0, 0, 300, 200, -1, -1},     // 50 across, 33 down
      {-50, -50, 300, 200, -1, -1},  // 50 and 50
      {100, 100, 300, 200, -1, -1},  // flush right and bottom
      {50, 50, 1400, 200, 0, -1},   // wider than the area: left 0, never negative
      {50, 50, 300, 900, -1, 0},    // taller: top 0
  };
  for (const Case& c : cases) {
    const TRect r(10, 10, 10 + c.width, 10 + c.height);
    win->send("WSRt"_fc, &r);
    win->send("Wctr"_fc, c.x, c.y);
    Idle();
    const int px = c.x == 0 ? 50 : std::abs(c.x), py = c.y == 0 ? 33 : std::abs(c.y);
    const int32_t bw = c.width + f.left + f.right, bh = c.height + f.top + f.bottom;
    const int32_t left = c.wantLeft >= 0 ? c.wantLeft : px * (kWork.Width() - bw) / 100;
    const int32_t top = c.wantTop >= 0 ? c.wantTop : py * (kWork.Height() - bh) / 100;
    const TRect w = WindowRect();
    EXPECT_EQ(w.left, left) << c.x << " " << c.y << " " << c.width;
    EXPECT_EQ(w.top, top) << c.x << " " << c.y << " " << c.height;
    EXPECT_GE(w.left, 0);
    EXPECT_GE(w.top, 0);
  }
}

TEST_F(GeomTest, MakeVisibleByMovingAndByResizingTable) {
  const TRect f = Frame();
  // Client rectangles whose bounds are exactly the work area, and the area's client.
  const TRect areaClient(kWork.left + f.left, kWork.top + f.top, kWork.right - f.right, kWork.bottom - f.bottom);
  struct Case {
    const char* name;
    TRect in;
    int resize;
    TRect want;
    int changed;
  } const cases[] = {
      {"inside", TRect(100, 100, 300, 200), 0, TRect(100, 100, 300, 200), 0},
      {"past right, moved", TRect(1200, 100, 1400, 200), 0,
       TRect(areaClient.right - 200, 100, areaClient.right, 200), 1},
      {"past right, resized", TRect(1200, 100, 1400, 200), 1, TRect(1200, 100, areaClient.right, 200), 1},
      {"before left and top, moved", TRect(-50, -40, 150, 60), 0,
       TRect(areaClient.left, areaClient.top, areaClient.left + 200, areaClient.top + 100), 1},
      {"before left and top, resized", TRect(-50, -40, 150, 60), 1,
       TRect(areaClient.left, areaClient.top, 150, 60), 1},
      {"larger than the area, moved: top-left aligned, size kept", TRect(-100, -100, 1500, 900), 0,
       TRect(areaClient.left, areaClient.top, areaClient.left + 1600, areaClient.top + 1000), 1},
      {"larger than the area, resized: the area's edges", TRect(-100, -100, 1500, 900), 1, areaClient, 1},
  };
  for (const Case& c : cases) {
    TRect r = c.in;
    TPoint shift{};
    EXPECT_EQ(win->send("Fmkv"_fc, &r, &shift, c.resize), c.changed) << c.name;
    EXPECT_EQ(r, c.want) << c.name;
    if (!c.resize) {
      EXPECT_EQ(shift, (TPoint{c.want.left - c.in.left, c.want.top - c.in.top})) << c.name;
    }
  }
}

TEST_F(GeomTest, RegionsInvalidateValidateAndAdjust) {
  OnUI([&] {
    ValidateRect(hwnd, nullptr);
    TRgn empty;
    EXPECT_EQ(win->send("WIRg"_fc, &empty, 0), 0);
    EXPECT_FALSE(GetUpdateRect(hwnd, nullptr, 0));
    // With a client origin, a region in item terms lands moved by it.
    win->send("WOfC"_fc, 10, 5);
    TRgn r;
    r.DefineRect(TRect(0, 0, 20, 20));
    win->send("WIRg"_fc, &r, 0);
    RECT box{};
    EXPECT_TRUE(GetUpdateRect(hwnd, &box, 0));
    EXPECT_EQ(TRect(box.left, box.top, box.right, box.bottom), TRect(10, 5, 30, 25));
    TRect got;
    r.GetBox(&got);
    EXPECT_EQ(got, TRect(0, 0, 20, 20));  // the caller's region comes back as it was
    TRgn upd;
    win->send("WGRg"_fc, &upd);
    upd.GetBox(&got);
    EXPECT_EQ(got, TRect(0, 0, 20, 20));
    // A painting region joins the update region; validating it empties it.
    auto* painting = new TRgn;
    painting->DefineRect(TRect(100, 100, 110, 110));
    d->paintRgn = painting;
    win->send("WGRg"_fc, &upd);
    upd.GetBox(&got);
    EXPECT_EQ(got, TRect(0, 0, 110, 110));
    TRgn part;
    part.DefineRect(TRect(0, 0, 10, 20));
    win->send("WVRg"_fc, &part);
    EXPECT_TRUE(GetUpdateRect(hwnd, &box, 0));
    EXPECT_EQ(TRect(box.left, box.top, box.right, box.bottom), TRect(20, 5, 30, 25));
    win->send("WVRg"_fc, &empty);  // nothing
    EXPECT_TRUE(GetUpdateRect(hwnd, nullptr, 0));
    win->send("WVRg"_fc, 0);
    EXPECT_FALSE(GetUpdateRect(hwnd, nullptr, 0));
    EXPECT_TRUE(painting->IsEmpty());
    d->paintRgn = nullptr;
    delete painting;
    TRgn a;
    a.DefineRect(TRect(1, 1, 2, 2));
    win->send("WAdj"_fc, 1, &a);
    a.GetBox(&got);
    EXPECT_EQ(got, TRect(11, 6, 12, 7));
    win->send("WAdj"_fc, 0, &a);
    a.GetBox(&got);
    EXPECT_EQ(got, TRect(1, 1, 2, 2));
    win->send("WOfC"_fc, -10, -5);
  });
}

TEST_F(GeomTest, ItemsDrawThroughTheClientOrigin) {
  const TRect at(0, 0, 40, 40);
  ModuleData* item = ItemNew(TestClasses().plain, &at, d->rootPane);
  win->send("WOfC"_fc, 30, 20);
  win->send("Ffil"_fc, item, 9);
  Idle();
  {
    Shot s(hwnd);
    ASSERT_NE(s.img, nullptr);
    EXPECT_EQ(s.At(30, 20), Pal(9));
    EXPECT_EQ(s.At(69, 59), Pal(9));
    // The item's clip holds the fill in, moved with the origin.
    EXPECT_NE(s.At(29, 20), Pal(9));
    EXPECT_NE(s.At(70, 40), Pal(9));
    EXPECT_NE(s.At(10, 10), Pal(9));
  }
  win->send("WOfC"_fc, -30, -20);
  item->send("Dspo"_fc);
}

TEST_F(GeomTest, PaintingDrawsItemsThroughTheClientOrigin) {
  // A framed item at (0, 0, 40, 40) in item terms, painted by the window procedure.
  const TRect at(0, 0, 40, 40);
  ModuleData* item = ItemNew(gFramed, &at, Root());
  OnUI([&] {
    Frames()[item] = 2;
    Root()->send("ISSN"_fc, 43);
    win->send("WOfC"_fc, 30, 20);
    win->send("WIRg"_fc, 0, 1);
    win->send("WUpd"_fc);
    Shot s(hwnd);
    EXPECT_EQ(s.At(50, 40), Pal(0));   // the item's white inside, moved by the origin
    EXPECT_EQ(s.At(15, 15), Pal(43));  // the root's background where it would be unmoved
    win->send("WOfC"_fc, -30, -20);
  });
  item->send("Dspo"_fc);
}

TEST_F(GeomTest, ScrollKeepsTheFixedRectangleStill) {
  const TRect fixed(260, 160, 300, 200);
  const TRect scroll(0, 0, 300, 200);
  TRgn out;
  OnUI([&] {
    win->send("Fpat"_fc, &fixed);
    win->send("Fscr"_fc, 0, -20, &scroll, &fixed, &out);
  });
  Shot s(hwnd);
  ASSERT_NE(s.img, nullptr);
  // Everything else moved up by 20: row y shows the band of y + 20.
  for (int y : {0, 19, 20, 75, 159}) EXPECT_EQ(s.At(10, y), Pal(kBands[(y + 20) / 20 % 4])) << y;
  // The fixed rectangle's pixels never moved.
  for (int y : {160, 180, 199}) EXPECT_EQ(s.At(270, y), Pal(4)) << y;
  // Where its image would have gone: not scrolled into, invalidated.
  for (int y : {140, 150, 159}) {
    EXPECT_EQ(s.At(270, y), Pal(kBands[y / 20 % 4])) << y;
    EXPECT_TRUE(out.PtInRgn(TPoint{270, y})) << y;
  }
  // The uncovered strip is erased at once and invalidated.
  EXPECT_EQ(s.At(10, 185), Pal(0));
  EXPECT_TRUE(out.PtInRgn(TPoint{10, 185}));
  EXPECT_FALSE(out.PtInRgn(TPoint{270, 185}));
  EXPECT_FALSE(out.PtInRgn(TPoint{10, 100}));
}

TEST_F(GeomTest, ScrollCarriesInvalidPartsWithTheContents) {
  OnUI([&] {
    win->send("Fpat"_fc, nullptr);
    ValidateRect(hwnd, nullptr);
    TRgn bad;
    bad.DefineRect(TRect(50, 100, 60, 110));
    win->send("WIRg"_fc, &bad, 0);
    const TRect scroll(0, 0, 300, 200);
    TRgn out;
    win->send("Fscr"_fc, 0, -20, &scroll, nullptr, &out);
    EXPECT_TRUE(out.PtInRgn(TPoint{55, 85}));
    EXPECT_FALSE(out.PtInRgn(TPoint{55, 125}));
    EXPECT_TRUE(out.PtInRgn(TPoint{55, 195}));
    RECT box{};
    EXPECT_TRUE(GetUpdateRect(hwnd, &box, 0));
  });
}

TEST_F(GeomTest, OffscreenDrawingLandsOnlyWhenFlushed) {
  const TRect place(100, 60, 150, 90);
  ModuleData* item = ItemNew(TestClasses().plain, &place, Root());
  OnUI([&] {
    TGrafFact screen(Root(), nullptr, 0, 0);
    const TPoint size{50, 30}, at{100, 60};
    EXPECT_NE(win->send("WOfs"_fc, 0, &size, screen()), 0);
    EXPECT_NE(win->send("WOfs"_fc, 1, &at, screen()), 0);
    EXPECT_NE(d->offscrDC, nullptr);
    EXPECT_NE(d->offscrOldBitmap, nullptr);
    win->send("Ffil"_fc, item, 9);  // through 'WCGr': into the bitmap
    {
      Shot s(hwnd);
      EXPECT_NE(s.At(110, 70), Pal(9));
    }
    EXPECT_NE(win->send("WOfs"_fc, 3, &at, screen()), 0);
    EXPECT_NE(win->send("WOfs"_fc, 4, nullptr, screen()), 0);
    EXPECT_EQ(d->offscrDC, nullptr);
    EXPECT_EQ(d->offscrRect, nullptr);
    Shot s(hwnd);
    EXPECT_EQ(s.At(100, 60), Pal(9));
    EXPECT_EQ(s.At(149, 89), Pal(9));
    EXPECT_NE(s.At(150, 89), Pal(9));
    EXPECT_NE(s.At(99, 60), Pal(9));
  });
  item->send("Dspo"_fc);
}

TEST_F(GeomTest, OffscreenMoveCopyTakesTheScreenUnderIt) {
  OnUI([&] {
    win->send("Fpat"_fc, nullptr);  // rows 0..19 red, 20..39 blue
    TGrafFact screen(Root(), nullptr, 0, 0);
    const TPoint size{40, 40}, at{10, 0}, to{200, 100};
    win->send("WOfs"_fc, 0, &size, screen());
    win->send("WOfs"_fc, 2, &at, screen());
    win->send("WOfs"_fc, 3, &to, screen());
    win->send("WOfs"_fc, 4, nullptr, screen());
    Shot s(hwnd);
    EXPECT_EQ(s.At(210, 110), Pal(kBands[0]));
    EXPECT_EQ(s.At(210, 130), Pal(kBands[1]));
    EXPECT_EQ(s.At(239, 139), Pal(kBands[1]));
    EXPECT_EQ(s.At(240, 110), Pal(kBands[5 % 4]));  // outside the copy: the band of row 110
  });
}

TEST_F(GeomTest, OffscreenOperationsTable) {
  OnUI([&] {
    TGrafFact screen(Root(), nullptr, 0, 0);
    const long before = DebugCount();
    const TPoint zero{0, 10}, some{5, 5};
    EXPECT_EQ(win->send("WOfs"_fc, 5, &some, screen()), 0);  // not an operation
    EXPECT_EQ(d->offscrDC, nullptr);
    win->send("WOfs"_fc, 0, &zero, screen());  // no bitmap for a zero width
    EXPECT_NE(d->offscrDC, nullptr);
    EXPECT_EQ(d->offscrOldBitmap, nullptr);
    EXPECT_EQ(DebugCount(), before);
    win->send("WOfs"_fc, 0, &some, screen());  // already on: reported, nothing changes
    EXPECT_EQ(DebugCount(), before + 1);
    EXPECT_EQ(d->offscrOldBitmap, nullptr);
    EXPECT_EQ(d->offscrRect->Width(), 0);
    win->send("WOfs"_fc, 4, nullptr, screen());  // deletes the memory context only
    EXPECT_EQ(d->offscrDC, nullptr);
    EXPECT_EQ(d->offscrRect, nullptr);
  });
}

// ---- The host's layout template in a window -------------------------------------------

std::string Golden(const char* name) { return std::string(KESTRUM_GOLDEN_DIR) + "/" + name; }

void ExpectGolden(HWND h, const char* name) {
  cairo_surface_t* img = WinTestCaptureWindow(h);
  ASSERT_NE(img, nullptr);
  WinGolden g = WinTestCompareGolden(img, Golden(name), KESTRUM_TEST_OUT);
  cairo_surface_destroy(img);
  EXPECT_TRUE(g.matched) << g.message;
}

struct TemplateTest : GeomTest {
  void SetUp() override {
    HostRawInstall();
    GeomTest::SetUp();
  }
  void TearDown() override {
    GeomTest::TearDown();
    RMSetRawSource(nullptr);
  }
  TRect ItemRect(int i) {
    TRect r;
    items[i]->send("IGRt"_fc, &r);
    return r;
  }
  // Clicks the zoom box, found along the caption by hit testing.
  void ClickZoomBox() {
    const TRect w = WindowRect();
    const int y = w.top + Frame().top / 2;
    for (int x = w.right - 1; x > w.left; --x) {
      if (SendMessage(hwnd, WM_NCHITTEST, 0, MAKELPARAM(x, y)) == HTMAXBUTTON) {
        WinTestClick(x, y);
        Idle();
        return;
      }
    }
    ADD_FAILURE() << "no zoom box on the caption";
  }
  ModuleData* items[5] = {};
};

TEST_F(TemplateTest, BuiltDraggedAndZoomed) {
  // At the template's size: 320 x 200.
  const TRect first(100, 100, 420, 300);
  win->send("WSRt"_fc, &first);
  win->send("Fbld"_fc, items);
  Idle();
  EXPECT_EQ(ItemRect(1), TRect(10, 10, 310, 150));
  ExpectGolden(hwnd, "geom_template_first.png");

  // Drag the bottom-right corner by (100, 60).
  const TRect w = WindowRect();
  WinTestMouseMove(w.right - 2, w.bottom - 2);
  WinTestMouseButton(0, true);
  WinTestMouseMove(w.right + 48, w.bottom + 28);
  WinTestMouseMove(w.right + 98, w.bottom + 58);
  WinTestMouseButton(0, false);
  Idle();
  EXPECT_EQ(Rect(), TRect(100, 100, 520, 360));
  EXPECT_EQ(d->userSized, 1);
  const TRect want[5] = {TRect(0, 0, 420, 260), TRect(10, 10, 410, 210), TRect(10, 220, 130, 240),
                         TRect(240, 218, 320, 244), TRect(330, 218, 410, 244)};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ItemRect(i), want[i]) << i;
  EXPECT_EQ(d->userRect, TRect(100, 100, 520, 360));
  ExpectGolden(hwnd, "geom_template_dragged.png");

  // The zoom box: the best rectangle (the list's wish of 460 x 240), then back.
  TRect best;
  EXPECT_EQ(win->send("WGZm"_fc, &best, 0), 1);
  EXPECT_EQ(best, TRect(100, 100, 580, 400));
  ClickZoomBox();
  EXPECT_EQ(Rect(), best);
  EXPECT_EQ(win->send("wBRt"_fc, &best), 1);
  EXPECT_EQ(ItemRect(1), TRect(10, 10, 470, 250));
  ExpectGolden(hwnd, "geom_template_zoomed.png");
  ClickZoomBox();
  EXPECT_EQ(Rect(), TRect(100, 100, 520, 360));
  EXPECT_EQ(ItemRect(1), TRect(10, 10, 410, 210));
}

// ---- The template window on a real X server --------------------------------------------

// The same window with the X11 backend on a private Xvfb: real input from xdotool, the
// server's pixels read back.
struct X11TemplateTest : TemplateTest {
  void SetUp() override {
    XTEST_NEED_SERVER();
    std::string why;
    ASSERT_TRUE(x11.Open(&why)) << why;
    TemplateTest::SetUp();
  }
  void TearDown() override {
    TemplateTest::TearDown();
    x11.Close();
  }
  static std::string N(int v) { return std::to_string(v); }
  // The records and the keysink are written on the user-interface thread as the server's
  // events arrive: read and cleared there.
  std::vector<Rec> Seen(uint32_t sel, ModuleData* self = nullptr) {
    std::vector<Rec> out;
    OnUI([&] { out = Of(sel, self); });
    return out;
  }
  void Forget() {
    OnUI([] { Log().clear(); });
  }
  ModuleData* Keysink() {
    ModuleData* k = nullptr;
    OnUI([&] { k = RootPaneDataOf(Root())->keysink; });
    return k;
  }
  X11Display x11;
};

TEST_F(X11TemplateTest, TabClickAndBorderDragFromTheServer) {
  ASSERT_TRUE(WinTestDisplayIsX11()) << ::testing::PrintToString(WinTestTakeDebugLines());
  const TRect first(100, 100, 420, 300);
  win->send("WSRt"_fc, &first);
  win->send("Fbld"_fc, items);
  Idle();
  EXPECT_EQ(Rect(), first);
  ExpectGolden(hwnd, "geom_template_first.png");

  // A click on the list item (10, 10, 310, 150) makes it the keysink.
  Forget();
  ASSERT_TRUE(xtest::Xdotool({"mousemove", N(first.left + 60), N(first.top + 40), "click", "1"}));
  Idle();
  ASSERT_EQ(Seen("ICDw"_fc, items[1]).size(), 1u);
  EXPECT_EQ(Seen("ICDw"_fc, items[1])[0].a, 60);
  EXPECT_EQ(Seen("ICDw"_fc, items[1])[0].b, 40);
  EXPECT_EQ(Seen("ICDw"_fc, items[1])[0].c, intptr_t(ueLeftButton));
  ASSERT_EQ(Seen("ICUp"_fc, items[1]).size(), 1u);
  EXPECT_EQ(Keysink(), items[1]);

  // Tab moves the keysink on in reading order: Cancel comes before the label, whose top is
  // two pixels lower.
  EXPECT_EQ(ItemRect(3).top + 2, ItemRect(2).top);
  Forget();
  ASSERT_TRUE(xtest::Xdotool({"key", "Tab"}));
  Idle();
  ASSERT_EQ(Seen("ISAl"_fc).size(), 1u);
  EXPECT_EQ(Seen("ISAl"_fc)[0].self, items[3]);
  EXPECT_EQ(Keysink(), items[3]);

  // The bottom-right corner dragged by (100, 60) lays the items out again.
  const TRect w = WindowRect();
  ASSERT_TRUE(xtest::Xdotool({"mousemove", N(w.right - 2), N(w.bottom - 2), "mousedown", "1", "mousemove",
                              N(w.right + 48), N(w.bottom + 28), "mousemove", N(w.right + 98), N(w.bottom + 58),
                              "mouseup", "1"}));
  Idle();
  EXPECT_EQ(Rect(), TRect(100, 100, 520, 360));
  int32_t sized = 0;
  OnUI([&] { sized = d->userSized; });
  EXPECT_EQ(sized, 1);
  EXPECT_EQ(ItemRect(1), TRect(10, 10, 410, 210));
  ExpectGolden(hwnd, "geom_template_dragged.png");
}

}  // namespace
}  // namespace ft
