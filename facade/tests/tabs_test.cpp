// Tabbed panes on a real top-level: the strip's layout, choosing tabs by the mouse and by keys
// with the owner's say, removing tabs, and the pixels of tabs and scroll bars against goldens.
#include <cairo.h>

#include <memory>
#include <string>
#include <vector>

#include "facade/scrolbar.h"
#include "facade/tabs.h"
#include "field_fixture.h"

namespace ft {
namespace {

using Obj = ModuleData;

// ---- The owner of the tabs -------------------------------------------------------------------
struct Told {
  uint32_t sel;
  intptr_t a, b;
};
std::vector<Told>& ToldLog() {
  static std::vector<Told> t;
  return t;
}
int& Refuse() {  // the index the owner refuses; -2 refuses every switch
  static int r = -1;
  return r;
}
intptr_t ownerSwitch(Obj*, int32_t i) {
  ToldLog().push_back(Told{"TsSw"_fc, i, 0});
  return Refuse() == -2 || Refuse() == i ? 0 : 1;
}
void ownerSet(Obj*, int32_t nw, int32_t old) { ToldLog().push_back(Told{"TsSe"_fc, nw, old}); }
void ownerResized(Obj*) { ToldLog().push_back(Told{"TsRz"_fc, 0, 0}); }
ClassData* ownerClass() {
  static ClassData* c = nullptr;
  if (!c) {
    c = FromWord<ClassData*>(gModuleUIClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(c, "TsSw"_fc, Hnd<ownerSwitch>);
    ModDefine(c, "TsSe"_fc, Hnd<ownerSet>);
    ModDefine(c, "TsRz"_fc, Hnd<ownerResized>);
  }
  return c;
}
std::vector<Told> Of(uint32_t sel) {
  std::vector<Told> out;
  for (const Told& t : ToldLog())
    if (t.sel == sel) out.push_back(t);
  return out;
}

int32_t NaturalWidth(const char16_t* label) {
  TGraf g(1, 1);
  g.TextSetDrawstyle(38, 0);
  TPoint size{};
  g.TextDimen(TString(label), MaxRect, 0, &size);
  return size.x + 32;
}

class TabsTest : public FieldTest {
 protected:
  void SetUp() override {
    FieldTest::SetUp();
    ASSERT_NE(gTabsClass, nullptr);
    ASSERT_NE(gTabsIndexClass, nullptr);
    ToldLog().clear();
    Refuse() = -1;
    OnUI([&] {
      tabOwner = FromWord<Obj*>(ownerClass()->send("New "_fc));
      Thread()->CurSetNotify(gWindowClass);  // pointer moves reach the root pane
    });
  }
  void TearDown() override {
    OnUI([&] {
      for (Obj* t : made) t->send("Dspo"_fc);
      tabOwner->send("Dspo"_fc);
    });
    made.clear();
    FieldTest::TearDown();
  }
  Obj* MakeTabs(TRect r, const std::vector<std::u16string>& labels, int spread = 0, int keep = 0,
                const std::vector<int32_t>& keys = {}) {
    auto spec = std::make_unique<TabsSpec>();
    spec->count = int16_t(labels.size());
    spec->owner = tabOwner;
    spec->spread = spread;
    spec->keepWidths = keep;
    for (size_t i = 0; i < labels.size(); ++i) {
      spec->entries[i].label = TString(labels[i].c_str());
      spec->entries[i].key = i < keys.size() ? keys[i] : 0;
    }
    Obj* t = Make(gTabsClass, r, nullptr, spec.get());
    Idle();
    made.push_back(t);
    return t;
  }
  Obj* Tab(Obj* tabs, int i) { return TabsDataOf(tabs)->tabs[i]; }
  int Current(Obj* tabs) {
    int at = -2;
    OnUI([&] {
      const TabsData* d = TabsDataOf(tabs);
      at = -1;
      for (int i = 0; i < d->count; ++i)
        if (d->tabs[i] == d->current) at = i;
    });
    return at;
  }
  std::vector<TRect> Rects(Obj* tabs) {
    std::vector<TRect> out;
    OnUI([&] {
      for (int i = 0; i < TabsDataOf(tabs)->count; ++i) out.push_back(ItemDataOf(Tab(tabs, i))->rect);
    });
    return out;
  }
  std::vector<std::u16string> Labels(Obj* tabs) {
    std::vector<std::u16string> out;
    OnUI([&] {
      for (int i = 0; i < TabsDataOf(tabs)->count; ++i) out.push_back(TabsIndexDataOf(Tab(tabs, i))->label->Str());
    });
    return out;
  }
  Obj* Keysink() {
    Obj* k = nullptr;
    OnUI([&] { k = RootPaneDataOf(root)->keysink; });
    return k;
  }
  void ClickTab(Obj* tabs, int i) {
    const TRect r = Rects(tabs)[size_t(i)];
    WinTestClick(kX + (r.left + r.right) / 2, kY + r.top + 12);
    Idle();
  }
  void Unfocus() {
    OnUI([&] { root->send("RSwK"_fc, nullptr); });
    Idle();
    ASSERT_EQ(Keysink(), nullptr);
  }
  Obj* tabOwner = nullptr;
  std::vector<Obj*> made;
};

std::vector<std::u16string> Numbered(int n) {
  std::vector<std::u16string> out;
  for (int i = 1; i <= n; ++i) out.push_back(u"Tab " + TString::FromUtf8(std::to_string(i)).Str());
  return out;
}

// ---- Layout ------------------------------------------------------------------------------------

TEST_F(TabsTest, StripLayout) {
  struct Case {
    const char* name;
    TRect rect;
    std::vector<std::u16string> labels;
    int spread, keep;
    long reports;  // width and placement reports expected
  };
  const Case cases[] = {
      {"three spread", TRect(10, 10, 390, 100), {u"General", u"Advanced", u"About"}, 1, 0, 0},
      {"twelve shrunk", TRect(10, 10, 390, 100), Numbered(12), 0, 0, 0},
      {"natural widths", TRect(10, 10, 390, 100), {u"A", u"Wider label"}, 0, 1, 0},
      {"twelve in a narrow strip", TRect(10, 10, 200, 100), Numbered(12), 0, 0, 12 + 1},
  };
  DebugSetQuiet(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = DebugCount();
    Obj* tabs = MakeTabs(c.rect, c.labels, c.spread, c.keep);
    const TRect S = c.rect;
    const int32_t n = int32_t(c.labels.size()), room = S.Width() - 38;
    std::vector<int32_t> natural;
    int32_t m = 0;
    for (const auto& l : c.labels) {
      natural.push_back(NaturalWidth(l.c_str()));
      m = std::max(m, natural.back());
    }
    std::vector<TRect> r = Rects(tabs);
    ASSERT_EQ(int32_t(r.size()), n);
    for (const TRect& t : r) {
      EXPECT_EQ(t.top, S.top);
      EXPECT_EQ(t.Height(), 25);
    }
    for (int32_t i = 1; i < n && !c.reports; ++i) EXPECT_EQ(r[size_t(i)].left, r[size_t(i) - 1].right);
    if (c.spread) {
      for (const TRect& t : r) EXPECT_EQ(t.Width(), room / n);  // a third of the strip less 38
      EXPECT_EQ(r[0].left - S.left, (S.Width() - n * (room / n)) / 2);
      EXPECT_EQ(S.right - r.back().right, r[0].left - S.left);  // centred
    } else if (c.keep) {
      EXPECT_EQ(r[0].left, S.left + 19);
      for (int32_t i = 0; i < n; ++i) EXPECT_EQ(r[size_t(i)].Width(), natural[size_t(i)]);
    } else if (!c.reports) {
      ASSERT_GT(n * m, room);
      const int32_t w = m - (n * m - room) / n;  // all shrunk by the same amount
      for (size_t i = 0; i + 1 < r.size(); ++i) EXPECT_EQ(r[i].Width(), w);
      // The last one ends within 10 pixels of right - 7: stretched to it.
      EXPECT_EQ(r.back().left, S.left + 19 + (n - 1) * w);
      EXPECT_EQ(r.back().right, S.right - 7);
      EXPECT_EQ(r[0].left, S.left + 19);
    } else {
      for (const TRect& t : r) EXPECT_EQ(t.Width(), 15);  // reported, kept readable
    }
    // The filler runs from the last tab to the right edge, in the tabs' owner.
    Obj* filler = TabsDataOf(tabs)->filler;
    ASSERT_NE(filler, nullptr);
    EXPECT_EQ(ItemDataOf(filler)->owner, owner);
    EXPECT_EQ(ItemDataOf(filler)->rect.right, S.right);
    if (!c.reports) {
      EXPECT_EQ(ItemDataOf(filler)->rect.left, r.back().right);
    }
    EXPECT_GE(DebugCount() - before, c.reports);
    if (!c.reports) {
      EXPECT_EQ(DebugCount() - before, 0);
    }
    EXPECT_FALSE(Of("TsRz"_fc).empty());
    TRect content;
    OnUI([&] { tabs->send("TsGC"_fc, &content); });
    EXPECT_EQ(content, TRect(S.left + 1, S.top + 25, S.right - 1, S.bottom - 1));
  }
  DebugSetQuiet(false);
}

TEST_F(TabsTest, LastTabCloseToTheEdgeIsStretched) {
  const int32_t m = NaturalWidth(u"Tab");
  // Three tabs 5 pixels too wide: each loses 1, and the strip ends 10 pixels short of right - 7.
  const TRect S(10, 10, 10 + 38 + 3 * m - 5, 60);
  Obj* tabs = MakeTabs(S, {u"Tab", u"Tab", u"Tab"});
  const std::vector<TRect> r = Rects(tabs);
  EXPECT_EQ(r[0], TRect(S.left + 19, S.top, S.left + 19 + m - 1, S.top + 25));
  EXPECT_EQ(r[1].Width(), m - 1);
  EXPECT_EQ(r[2], TRect(r[1].right, S.top, S.right - 7, S.top + 25));
  // Spread tabs are never stretched.
  Obj* spread = MakeTabs(TRect(S.left, 70, S.right, 120), {u"Tab", u"Tab", u"Tab"}, 1);
  EXPECT_EQ(Rects(spread)[2].Width(), m - 1);
}

// ---- Choosing ------------------------------------------------------------------------------------

TEST_F(TabsTest, FirstTabIsCurrentAndTheOwnerMayRefuseAClick) {
  Obj* tabs = MakeTabs(TRect(10, 10, 390, 200), {u"One", u"Two", u"Three"});
  EXPECT_EQ(Current(tabs), 0);
  ASSERT_EQ(Of("TsSe"_fc).size(), 1u);
  EXPECT_EQ(Of("TsSe"_fc)[0].a, 0);
  EXPECT_EQ(Of("TsSe"_fc)[0].b, -1);
  ToldLog().clear();

  Refuse() = 1;
  ClickTab(tabs, 1);
  EXPECT_EQ(Current(tabs), 0);
  ASSERT_EQ(Of("TsSw"_fc).size(), 1u);
  EXPECT_EQ(Of("TsSw"_fc)[0].a, 1);
  EXPECT_TRUE(Of("TsSe"_fc).empty());
  EXPECT_EQ(TabsIndexDataOf(Tab(tabs, 1))->pressed, 0);
  EXPECT_EQ(TabsIndexDataOf(Tab(tabs, 1))->selected, 0);

  Refuse() = -1;
  ToldLog().clear();
  ClickTab(tabs, 1);
  EXPECT_EQ(Current(tabs), 1);
  ASSERT_EQ(Of("TsSe"_fc).size(), 1u);
  EXPECT_EQ(Of("TsSe"_fc)[0].a, 1);
  EXPECT_EQ(Of("TsSe"_fc)[0].b, 0);
  EXPECT_EQ(Keysink(), Tab(tabs, 1));
  EXPECT_EQ(TabsIndexDataOf(Tab(tabs, 0))->selected, 0);
  EXPECT_EQ(TabsIndexDataOf(Tab(tabs, 1))->selected, 1);

  // The current tab clicked only takes the focus; the owner hears nothing.
  Unfocus();
  ToldLog().clear();
  ClickTab(tabs, 1);
  EXPECT_TRUE(ToldLog().empty());
  EXPECT_EQ(Keysink(), Tab(tabs, 1));
  // A press that leaves the tab before the release chooses nothing.
  const TRect r = Rects(tabs)[2];
  WinTestMouseMove(kX + r.left + 20, kY + r.top + 10);
  WinTestMouseButton(0, true);
  Idle();
  EXPECT_EQ(TabsIndexDataOf(Tab(tabs, 2))->pressed, 1);
  WinTestMouseMove(kX + r.left + 20, kY + 150);
  Idle();
  EXPECT_EQ(TabsIndexDataOf(Tab(tabs, 2))->pressed, 0);
  WinTestMouseButton(0, false);
  Idle();
  EXPECT_EQ(Current(tabs), 1);
  EXPECT_TRUE(Of("TsSw"_fc).empty());
}

TEST_F(TabsTest, KeysOnTheFocusedCurrentTabChooseTabs) {
  std::vector<int32_t> keys(12, 0);
  keys[4] = 'F';
  keys[7] = 'F';
  Obj* tabs = MakeTabs(TRect(10, 10, 390, 200), Numbered(12), 0, 0, keys);
  // Keys do nothing while the focus is elsewhere.
  Unfocus();
  Press('3');
  EXPECT_EQ(Current(tabs), 0);
  ClickTab(tabs, 0);
  ASSERT_EQ(Keysink(), Tab(tabs, 0));
  struct Step {
    int mod;  // 0 or the modifier's virtual key
    int vk;
    int current;
  } const steps[] = {
      {0, VK_LEFT, 0},       // first tab: nothing
      {0, '3', 2},           {0, VK_RIGHT, 3},      {0, '0', 9},          // 0 is the tenth
      {VK_CONTROL, '2', 9},  {VK_SHIFT, '2', 9},    // modifiers: nothing
      {0, 0x61, 0},          {0, 0x60, 9},          // the numeric pad's 1 and 0    {0, '1', 0},
      {VK_MENU, 'F', 4},     {VK_MENU, 'F', 7},     {VK_MENU, 'F', 4},    // mnemonics wrap round
      {0, VK_RIGHT, 5},      {0, '9', 8},           {0, VK_RIGHT, 9},     {0, VK_RIGHT, 10},
      {0, VK_RIGHT, 11},     {0, VK_RIGHT, 11},     // last tab: no wrap
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "vk " << s.vk << " mod " << s.mod);
    if (s.mod) Chord(s.mod, s.vk);
    else Press(s.vk);
    EXPECT_EQ(Current(tabs), s.current);
    EXPECT_EQ(Keysink(), Tab(tabs, s.current));
  }
  // The owner refuses: the digit chooses nothing.
  Refuse() = -2;
  Press('2');
  EXPECT_EQ(Current(tabs), 11);
}

TEST_F(TabsTest, RemovingTabsLeavesAValidCurrentOne) {
  Obj* tabs = MakeTabs(TRect(10, 10, 390, 200), {u"A", u"B", u"C", u"D", u"E"});
  ClickTab(tabs, 2);
  ASSERT_EQ(Current(tabs), 2);
  // A tab in the middle that is not current: the others keep their order.
  OnUI([&] { tabs->send("TsDP"_fc, 1); });
  EXPECT_EQ(Labels(tabs), (std::vector<std::u16string>{u"A", u"C", u"D", u"E"}));
  EXPECT_EQ(Current(tabs), 1);
  // Out of range: nothing.
  OnUI([&] {
    tabs->send("TsDP"_fc, 4);
    tabs->send("TsDP"_fc, -1);
  });
  EXPECT_EQ(Labels(tabs).size(), 4u);
  struct Step {
    int remove;
    std::vector<std::u16string> left;
    int current;  // -1: none
  } const steps[] = {
      {1, {u"A", u"D", u"E"}, 1},  // C was current: the next one, D
      {2, {u"A", u"D"}, 1},        // E was not current
      {1, {u"A"}, 0},              // D current and last: the one before
      {0, {}, -1},                 // none left
  };
  for (const Step& s : steps) {
    ToldLog().clear();
    OnUI([&] { tabs->send("TsDP"_fc, s.remove); });
    Idle();
    EXPECT_EQ(Labels(tabs), s.left);
    EXPECT_EQ(Current(tabs), s.current);
    if (s.current >= 0) {
      EXPECT_EQ(TabsIndexDataOf(Tab(tabs, s.current))->selected, 1);
      EXPECT_EQ(Keysink(), Tab(tabs, s.current));
    }
  }
  // Nothing later touches a removed tab: keys, a click on the strip, a choice, a redraw.
  EXPECT_EQ(Keysink(), nullptr);
  Press('1');
  WinTestClick(kX + 60, kY + 22);
  Idle();
  intptr_t chosen = 1;
  OnUI([&] {
    chosen = tabs->send("TGix"_fc, 0);
    tabs->send("ISDw"_fc, 0);
  });
  EXPECT_EQ(chosen, 0);
  // A tab added again becomes current.
  TabsEntry e;
  e.label = TString(u"New");
  OnUI([&] { tabs->send("TsIP"_fc, -1, &e); });
  EXPECT_EQ(Current(tabs), 0);
}

// Left to the window's close, the owner disposes the filler first and then the tabs.
TEST_F(TabsTest, ClosingTheWindowDisposesTabsAndFiller) {
  Obj* tabs = MakeTabs(TRect(10, 10, 390, 200), {u"A", u"B"});
  ASSERT_NE(TabsDataOf(tabs)->filler, nullptr);
  made.clear();
  // Disposed alone, the tabs take their filler with them.
  Obj* other = MakeTabs(TRect(10, 10, 390, 200), {u"C"});
  made.clear();
  Obj* filler = TabsDataOf(other)->filler;
  OnUI([&] { other->send("Dspo"_fc); });
  bool fillerGone = true;
  OnUI([&] {
    for (ModuleData* c = PaneDataOf(owner)->firstChild; c; c = ItemDataOf(c)->next) fillerGone &= c != filler;
  });
  EXPECT_TRUE(fillerGone);
}

// ---- Pixels ---------------------------------------------------------------------------------------

std::string Golden(const std::string& name) { return std::string(KESTRUM_GOLDEN_DIR) + "/" + name; }

COLORREF PixelAt(cairo_surface_t* img, int x, int y) {
  cairo_surface_flush(img);
  const unsigned char* data = cairo_image_surface_get_data(img);
  const int stride = cairo_image_surface_get_stride(img);
  const uint32_t px = *reinterpret_cast<const uint32_t*>(data + y * stride + 4 * x);
  return RGB((px >> 16) & 0xFF, (px >> 8) & 0xFF, px & 0xFF);
}

TEST_F(TabsTest, TabsAndScrollBarsMatchTheGoldens) {
  const TRect three(10, 10, 390, 100), twelve(10, 106, 390, 196);
  const TRect hRect(10, 206, 250, 222), vRect(360, 202, 376, 256);
  Obj* t3 = MakeTabs(three, {u"General", u"Advanced", u"About"}, 1);
  Obj* t12 = MakeTabs(twelve, Numbered(12));
  Obj* h = Make(gScrollBarClass, hRect, 1, nullptr);
  Obj* v = Make(gScrollBarClass, vRect, 2, nullptr);
  OnUI([&] {
    t3->send("TGix"_fc, 1);
    t12->send("TGix"_fc, 5);
    h->send("ScSx"_fc, 100);
    h->send("ScSP"_fc, 20);
    h->send("ScSV"_fc, 30);
    v->send("ScSx"_fc, 10);
    v->send("ScSP"_fc, 20);  // covers the range: shown disabled
  });
  Unfocus();
  struct Look {
    const char* golden;
    int step;  // 0 normal, 1 focused, 2 disabled
  } const looks[] = {{"tabs_normal.png", 0}, {"tabs_focused.png", 1}, {"tabs_disabled.png", 2}};
  for (const Look& l : looks) {
    SCOPED_TRACE(l.golden);
    if (l.step == 1) ClickTab(t3, 1);
    if (l.step == 2)
      OnUI([&] {
        root->send("RSwK"_fc, nullptr);
        for (Obj* o : {t3, t12, h, v}) o->send("IEnl"_fc, 0);
      });
    OnUI([&] { win->send("WIRg"_fc, 0, 1); });
    Idle();
    cairo_surface_t* img = WinTestCaptureWindow(hwnd);
    ASSERT_NE(img, nullptr);
    // The frame of the content: left edge light, right and bottom edges in the face colour.
    EXPECT_EQ(PixelAt(img, three.left, three.top + 40), TColor::PaletteRef(15));
    EXPECT_EQ(PixelAt(img, three.right - 1, three.top + 40), TColor::PaletteRef(13));
    EXPECT_EQ(PixelAt(img, three.left + 40, three.bottom - 1), TColor::PaletteRef(13));
    // The strip's bottom line is open under the selected tab only.
    const TRect sel = Rects(t3)[1], other = Rects(t3)[0];
    EXPECT_EQ(PixelAt(img, (sel.left + sel.right) / 2, sel.bottom - 1), TColor::PaletteRef(0));
    EXPECT_EQ(PixelAt(img, (other.left + other.right) / 2, other.bottom - 1), TColor::PaletteRef(15));
    // An unselected tab's top edge is dark, the selected one's light.
    EXPECT_EQ(PixelAt(img, (other.left + other.right) / 2, other.top), TColor::PaletteRef(14));
    EXPECT_EQ(PixelAt(img, (sel.left + sel.right) / 2, sel.top), TColor::PaletteRef(15));
    WinGolden g = WinTestCompareGolden(img, Golden(l.golden), KESTRUM_TEST_OUT);
    EXPECT_TRUE(g.matched) << g.message;
    cairo_surface_destroy(img);
  }
}

}  // namespace
}  // namespace ft
