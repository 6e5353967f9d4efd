// Column headers on a real top-level, driven by injected pointer drags: sizer limits, the
// user's adjustment and its undoing, the sizer area reaching into the next column, column
// moves, and the pixels of a header against a golden.
#include <cairo.h>

#include <atomic>
#include <string>
#include <vector>

#include "facade/controls.h"
#include "facade/header.h"
#include "field_fixture.h"

namespace ft {
namespace {

using Obj = ModuleData;

// ---- The header's client --------------------------------------------------------------------
struct Notice {
  uint32_t sel;
  intptr_t a, b;
  Obj* button;
};
std::vector<Notice>& Notices() {
  static std::vector<Notice> n;
  return n;
}
std::vector<Notice> NoticesOf(uint32_t sel) {
  std::vector<Notice> out;
  for (const Notice& n : Notices())
    if (n.sel == sel) out.push_back(n);
  return out;
}
void onHdHt(Obj*, int32_t pos, uint32_t id) { Notices().push_back(Notice{"HdHt"_fc, pos, id, nullptr}); }
void onHCPs(Obj*, int32_t oldR, int32_t newR, Obj* b) { Notices().push_back(Notice{"HCPs"_fc, oldR, newR, b}); }
void onHDmC(Obj*, int32_t w) { Notices().push_back(Notice{"HDmC"_fc, w, 0, nullptr}); }
void onHClM(Obj*) { Notices().push_back(Notice{"HClM"_fc, 0, 0, nullptr}); }
void onBShD(Obj*, int32_t x, int show, Obj* b, int32_t mode) {
  Notices().push_back(Notice{"BShD"_fc, x, show * 10 + mode, b});
}
void onBFlC(Obj*, Obj* b) { Notices().push_back(Notice{"BFlC"_fc, 0, 0, b}); }
ClassData* clientClass() {
  static ClassData* c = nullptr;
  if (!c) {
    c = FromWord<ClassData*>(gModuleUIClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(c, "HdHt"_fc, Hnd<onHdHt>);
    ModDefine(c, "HCPs"_fc, Hnd<onHCPs>);
    ModDefine(c, "HDmC"_fc, Hnd<onHDmC>);
    ModDefine(c, "HClM"_fc, Hnd<onHClM>);
    ModDefine(c, "BShD"_fc, Hnd<onBShD>);
    ModDefine(c, "BFlC"_fc, Hnd<onBFlC>);
  }
  return c;
}

// The clock of the window layer: moved on between gestures so that separate presses are
// never taken for a double click.
std::atomic<uint64_t> gNow{1000000};
uint64_t testClock() { return gNow.load(); }

constexpr int32_t kTop = 100, kBottom = 124, kLeft = 10;

TColumnDim Column(const char16_t* caption, uint32_t id, int32_t width, int32_t min, int32_t max, uint32_t flags,
                  int32_t def = 0) {
  TColumnDim d;
  d.id = id;
  d.caption = TString(caption);
  d.width = width;
  d.defaultWidth = def ? def : width;
  d.minWidth = min;
  d.maxWidth = max;
  d.flags = flags;
  d.object = intptr_t(id) * 100;
  return d;
}

class HeaderTest : public FieldTest {
 protected:
  void SetUp() override {
    FieldTest::SetUp();
    ASSERT_NE(gHeaderClass, nullptr);
    ASSERT_NE(gButHeadClass, nullptr);
    WinSetClock(testClock);
    OnUI([&] {
      client = FromWord<Obj*>(clientClass()->send("New "_fc));
      Thread()->CurSetNotify(gWindowClass);
    });
    header = Make(gHeaderClass, TRect(kLeft, kTop, 390, kBottom), client);
    // Name: relative, 20..120. Size: absolute and movable, default 50. Date: movable, no
    // upper limit. Kind: not sizable.
    const TColumnDim cols[] = {Column(u"Name", 11, 80, 20, 120, 0), Column(u"Size", 12, 60, 20, 200, 0x3, 50),
                               Column(u"Date", 13, 70, 20, -1, 0x2), Column(u"Kind", 14, 50, 20, 100, 0x8)};
    OnUI([&] {
      header->send("HdSC"_fc, 4, cols, nullptr);
      win->send("WIRg"_fc, 0, 1);
    });
    Idle();
    Notices().clear();
  }
  void TearDown() override {
    OnUI([&] {
      header->send("Dspo"_fc);
      client->send("Dspo"_fc);
    });
    WinSetClock(nullptr);
    FieldTest::TearDown();
  }
  Obj* Col(int32_t col) {
    Obj* b = nullptr;
    OnUI([&] { b = FromWord<Obj*>(header->send("ICGI"_fc, col)); });
    return b;
  }
  TRect RectOf(Obj* item) {
    TRect r;
    OnUI([&] { r = ItemDataOf(item)->rect; });
    return r;
  }
  std::vector<int32_t> Widths() {
    std::vector<int32_t> out;
    OnUI([&] {
      for (int i = 0; i < ItemContDataOf(header)->count; ++i)
        out.push_back(ItemDataOf(FromWord<Obj*>(header->send("ICGI"_fc, i)))->rect.Width());
    });
    return out;
  }
  void Tick() {
    gNow += 2000;
    WinClockChanged();
  }
  void Move(int32_t x) {
    WinTestMouseMove(kX + x, kY + (kTop + kBottom) / 2);
    Idle();
  }
  void Button(bool down) {
    WinTestMouseButton(0, down);
    Idle();
  }
  // A press at x, moves through xs, a release.
  void Drag(int32_t x, std::initializer_list<int32_t> xs) {
    Tick();
    Move(x);
    Button(true);
    for (int32_t m : xs) Move(m);
    Button(false);
  }
  void DoubleClick(int32_t x) {
    Tick();
    Move(x);
    for (int i = 0; i < 2; ++i) {
      Button(true);
      Button(false);
    }
  }
  Obj* client = nullptr;
  Obj* header = nullptr;
};

TEST_F(HeaderTest, ColumnsAreSetWithinTheirLimits) {
  EXPECT_EQ(Widths(), (std::vector<int32_t>{80, 60, 70, 50}));
  OnUI([&] {
    const HeaderData* h = HeaderDataOf(header);
    ASSERT_EQ(h->infoCount, 4);
    EXPECT_EQ(h->info[1].id, 12u);
    EXPECT_EQ(h->info[1].caption.Str(), u"Size");
    EXPECT_EQ(h->info[1].object, 1200);
    EXPECT_EQ(h->info[2].maxWidth, -1);
    int32_t l = -1, r = -1;
    EXPECT_EQ(header->send("HGCD"_fc, 2, &l, &r), 1);
    EXPECT_EQ(l, 140);
    EXPECT_EQ(r, 210);
    EXPECT_EQ(header->send("HGCD"_fc, 9, &l, &r), 0);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(r, 0);
    // Width 5 with limits 0 and 0 is shown 10 wide with limits 10 and 10.
    const TColumnDim tiny[] = {Column(u"T", 1, 5, 0, 0, 0)};
    header->send("HdSC"_fc, 1, tiny, nullptr);
    int32_t min = 0, max = 0, def = 0;
    header->send("HGMM"_fc, 0, &min, &max, &def);
    EXPECT_EQ(min, 10);
    EXPECT_EQ(max, 10);
    EXPECT_EQ(def, 10);
    EXPECT_EQ(ItemDataOf(FromWord<Obj*>(header->send("ICGI"_fc, 0)))->rect.Width(), 10);
  });
  ASSERT_FALSE(NoticesOf("HDmC"_fc).empty());
  EXPECT_EQ(NoticesOf("HDmC"_fc).back().a, 10);
  EXPECT_EQ(NoticesOf("BFlC"_fc).front().button, nullptr);
}

TEST_F(HeaderTest, ASizerStopsAtTheMaximumAndANegativeMaximumHasNone) {
  Obj* name = Col(0);
  const TRect r = RectOf(name);
  // Pressed 2 pixels inside the right edge; dragged 200 pixels right.
  Drag(r.right - 2, {r.right + 50, r.right + 200});
  const std::vector<Notice> lines = NoticesOf("BShD"_fc);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front().a, r.right);  // shown at once at the right edge
  EXPECT_EQ(lines.front().b, 11);
  for (const Notice& n : lines) EXPECT_LE(n.a, r.left + 120);
  EXPECT_EQ(lines.back().b, 1);  // removed at the release
  EXPECT_EQ(Widths()[0], 120);
  OnUI([&] { EXPECT_EQ(name->send("BGRW"_fc), 40); });
  ASSERT_EQ(NoticesOf("HCPs"_fc).size(), 1u);
  EXPECT_EQ(NoticesOf("HCPs"_fc)[0].a, r.right);
  EXPECT_EQ(NoticesOf("HCPs"_fc)[0].b, r.left + 120);
  // The others followed.
  EXPECT_EQ(RectOf(Col(1)).left, r.left + 120);
  EXPECT_EQ(NoticesOf("HDmC"_fc).back().a, 120 + 60 + 70 + 50);

  Notices().clear();
  const TRect d = RectOf(Col(2));
  Drag(d.right - 1, {d.right + 99, d.right + 249});  // the grab offset of 1 is kept
  EXPECT_EQ(Widths()[2], 70 + 250);
}

TEST_F(HeaderTest, ADoubleClickInTheSizerAreaUndoesTheUsersWidening) {
  Obj* name = Col(0);
  const TRect r = RectOf(name);
  Drag(r.right - 1, {r.right + 29});
  EXPECT_EQ(Widths()[0], 110);
  // The client's later width keeps the user's 30 pixels.
  OnUI([&] { header->send("HdSW"_fc, 0, 60, 0); });
  EXPECT_EQ(Widths()[0], 90);
  DoubleClick(RectOf(name).right - 1);
  EXPECT_EQ(Widths()[0], 60);
  OnUI([&] { EXPECT_EQ(name->send("BGRW"_fc), 0); });
  // An absolute column's double click restores its default width.
  const TRect s = RectOf(Col(1));
  Drag(s.right - 1, {s.right + 24});
  EXPECT_EQ(Widths()[1], 85);
  OnUI([&] { EXPECT_EQ(Col(1)->send("BGRW"_fc), 0); });
  DoubleClick(RectOf(Col(1)).right - 1);
  EXPECT_EQ(Widths()[1], 50);
}

TEST_F(HeaderTest, TheFivePixelsRightOfAColumnSizeThatColumn) {
  const TRect name = RectOf(Col(0));
  struct Case {
    int32_t x;
    int col;  // the column found there
  } const cases[] = {{name.right - 5, 0}, {name.right - 4, 0}, {name.right, 0}, {name.right + 4, 0},
                     {name.right + 5, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    Obj* found = nullptr;
    OnUI([&] {
      TPoint p{c.x, kTop + 5};
      found = FromWord<Obj*>(header->send("PNFP"_fc, &p, 0));
    });
    EXPECT_EQ(found, Col(c.col));
  }
  // Pressing 3 pixels inside the next column starts sizing the first.
  Tick();
  Move(name.right + 3);
  Button(true);
  ASSERT_FALSE(NoticesOf("BShD"_fc).empty());
  EXPECT_EQ(NoticesOf("BShD"_fc)[0].button, Col(0));
  // The sizing cursor shows while dragging.
  Move(name.right + 13);
  EXPECT_EQ(WinTestCursorShown(), CursorHandle(kHeadSizeCursor));
  Button(false);
  EXPECT_EQ(Widths()[0], 90);
  // A column without a sizer: the pointer near its right edge finds the column to its right
  // (here none: the row ends).
  const TRect kind = RectOf(Col(3));
  OnUI([&] {
    TPoint inside{kind.right - 2, kTop + 5}, past{kind.right + 2, kTop + 5};
    EXPECT_EQ(FromWord<Obj*>(header->send("PNFP"_fc, &inside, 0)), Col(3));
    EXPECT_EQ(header->send("PNFP"_fc, &past, 0), 0);
    TPoint left{RectOf(Col(2)).right + 2, kTop + 5};
    EXPECT_EQ(FromWord<Obj*>(header->send("PNFP"_fc, &left, 0)), Col(2));
  });
}

TEST_F(HeaderTest, AMoveDragWithoutMovementSendsNothing) {
  const TRect size = RectOf(Col(1));
  const int32_t mid = (size.left + size.right) / 2;
  Drag(mid, {});
  EXPECT_TRUE(NoticesOf("BShD"_fc).empty());
  EXPECT_TRUE(NoticesOf("HClM"_fc).empty());
  EXPECT_EQ(Widths(), (std::vector<int32_t>{80, 60, 70, 50}));
  // It was a click: the client hears it with the position and the id.
  ASSERT_EQ(NoticesOf("HdHt"_fc).size(), 1u);
  EXPECT_EQ(NoticesOf("HdHt"_fc)[0].a, 1);
  EXPECT_EQ(NoticesOf("HdHt"_fc)[0].b, 12);
}

TEST_F(HeaderTest, AMovedColumnKeepsItsWidth) {
  Obj* size = Col(1);
  const TRect s = RectOf(size), d = RectOf(Col(2));
  const int32_t mid = (s.left + s.right) / 2;
  Tick();
  Move(mid);
  Button(true);
  Move(mid + 20);
  EXPECT_EQ(WinTestCursorShown(), CursorHandle(kHeadMoveCursor));
  Move((d.left + d.right) / 2);
  Button(false);
  EXPECT_EQ(NoticesOf("HClM"_fc).size(), 1u);
  const std::vector<Notice> marks = NoticesOf("BShD"_fc);
  ASSERT_FALSE(marks.empty());
  EXPECT_EQ(marks.front().b, 12);  // shown only at the first move, in moving mode
  EXPECT_EQ(marks.back().b, 2);
  EXPECT_EQ(Col(2), size);
  EXPECT_EQ(RectOf(size).Width(), 60);
  EXPECT_EQ(Widths(), (std::vector<int32_t>{80, 70, 60, 50}));
  EXPECT_EQ(RectOf(Col(0)).left, kLeft);
  EXPECT_EQ(RectOf(Col(3)).left, kLeft + 80 + 70 + 60);
  OnUI([&] {
    const HeaderData* h = HeaderDataOf(header);
    EXPECT_EQ(h->info[1].id, 13u);
    EXPECT_EQ(h->info[2].id, 12u);
    // Column numbers still address the column by its key.
    int32_t l = 0, r = 0;
    header->send("HGCD"_fc, 1, &l, &r);
    EXPECT_EQ(l, 150);
    EXPECT_EQ(r, 210);
  });
}

std::string Golden(const std::string& name) { return std::string(KESTRUM_GOLDEN_DIR) + "/" + name; }

TEST_F(HeaderTest, AHeaderMatchesItsGolden) {
  cairo_surface_t* img = WinTestCaptureWindow(hwnd);
  ASSERT_NE(img, nullptr);
  WinGolden g = WinTestCompareGolden(img, Golden("header.png"), KESTRUM_TEST_OUT);
  EXPECT_TRUE(g.matched) << g.message;
  cairo_surface_destroy(img);
}

}  // namespace
}  // namespace ft
