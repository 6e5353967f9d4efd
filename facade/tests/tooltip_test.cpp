// Tooltips: the show and hide timers on the injected clock, moving between items,
// placement near the screen's edges, and the tooltip's pixels against a golden.
#include <stdlib.h>

#include <atomic>
#include <string>

#include "input_fixture.h"

namespace ft {
namespace {

// Set during static initialization, before any test runs, because fontconfig reads the variable
// when it loads its configuration. The variable exists only for this side effect.
[[maybe_unused]] const bool kFonts = [] {
  setenv("FONTCONFIG_FILE", KESTRUM_FONTS_CONF, 1);
  return true;
}();

// Atomic because the test writes it while the clock may be read on another thread. It isn't reset
// between tests; each one counts from the value the last one left.
std::atomic<uint64_t> gNow{1000000};
uint64_t testClock() { return gNow.load(); }

// Replaces the clock with gNow, so that timers fall due only when a test moves the time. A typical
// test places an item, moves the pointer onto it, steps the time with At and looks at the
// tooltip's window.
class TooltipTest : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    WinTestSetScreen(1280, 800);
    WinSetClock(testClock);
    start_ = gNow.load();
  }
  void TearDown() override {
    // The windows are torn down while the test clock is still installed; only then is it
    // withdrawn.
    InputTest::TearDown();
    WinSetClock(nullptr);
  }
  // Lets the clock reach start + ms and waits until the user-interface thread has run
  // what fell due.
  void At(uint64_t ms) {
    // ms counts from the start of the test, not from the last call: At(750) followed by At(3000)
    // moves the time by 2250. Calls within a test therefore have to rise.
    gNow = start_ + ms;
    // Comes after the new time is stored, since due timers are judged by it.
    WinClockChanged();
    ASSERT_TRUE(WinTestIdle(UIThreadEnv::Get()->UIThread()->GetID(), 10000));
  }
  // Moves the pointer to an item point, on the screen and for the root pane.
  void MoveTo(TPoint p) {
    WinTestMouseMove(kWinX + p.x, kWinY + p.y);
    // Sent directly to the root pane with the window's own coordinates, so tests can check the
    // effect on the tooltip right after the move.
    root->send("RMsM"_fc, &p, 0);
  }
  // The tooltip's window, or null while none is shown.
  HWND Tip() { return FromWord<HWND>(window->send("Ftip"_fc)); }
  std::u16string TipText() {
    TString t;
    window->send("Fttx"_fc, &t);
    return t.Str();
  }
  // An item whose tooltip is fixed text, as opposed to one asked for it on each move.
  ModuleData* WithTip(TRect r, const char16_t* text) {
    ModuleData* i = Probe(r);
    TString t(text);
    i->send("ISTl"_fc, &t);
    return i;
  }
  uint64_t start_ = 0;
};

TEST_F(TooltipTest, ShownAfter750msAndHiddenAt5750ms) {
  WithTip(TRect(10, 10, 110, 30), u"Starts the backup");
  MoveTo({20, 20});
  // Each limit is tested one millisecond before and exactly on it: shown at 750, hidden 5000 later
  // at 5750.
  At(749);
  EXPECT_EQ(Tip(), nullptr);
  At(750);
  ASSERT_NE(Tip(), nullptr);
  EXPECT_EQ(TipText(), u"Starts the backup");
  EXPECT_EQ(window->send("Fton"_fc), 1);
  At(5749);
  EXPECT_NE(Tip(), nullptr);
  At(5750);
  EXPECT_EQ(Tip(), nullptr);
  EXPECT_EQ(window->send("Fton"_fc), 0);
  EXPECT_EQ(TipText(), u"");
}

TEST_F(TooltipTest, MovingWithinTheItemPushesTheHideTimeFurther) {
  WithTip(TRect(10, 10, 110, 30), u"Starts the backup");
  MoveTo({20, 20});
  At(750);
  ASSERT_NE(Tip(), nullptr);
  At(3000);
  // A move at 3000 sets the hide time to 3000 + 5750 = 8750, so the old limit of 5750 passes with
  // the tooltip still up.
  MoveTo({30, 22});
  At(5750);
  EXPECT_NE(Tip(), nullptr);
  At(8749);
  EXPECT_NE(Tip(), nullptr);
  At(8750);
  EXPECT_EQ(Tip(), nullptr);
}

TEST_F(TooltipTest, AMoveToAnotherItemShowsItsTooltipAtOnce) {
  WithTip(TRect(10, 10, 110, 30), u"First");
  WithTip(TRect(10, 40, 110, 60), u"Second");
  ModuleData* bare = Probe(TRect(10, 70, 110, 90));
  MoveTo({20, 20});
  At(750);
  ASSERT_EQ(TipText(), u"First");
  // Kept to show below that the first tooltip's window is destroyed, not given the new text.
  HWND first = Tip();
  MoveTo({20, 50});
  // The clock still stands at 750: with a tooltip already up, the next item doesn't wait.
  EXPECT_EQ(TipText(), u"Second");
  EXPECT_NE(Tip(), nullptr);
  EXPECT_FALSE(IsWindow(first));
  // An item without a tooltip hides it and stops the timers.
  MoveTo({20, 80});
  EXPECT_EQ(Tip(), nullptr);
  At(20000);
  EXPECT_EQ(Tip(), nullptr);
  (void)bare;
}

TEST_F(TooltipTest, AClickHidesTheTooltipAndStopsTheTimers) {
  WithTip(TRect(10, 10, 110, 30), u"Starts the backup");
  MoveTo({20, 20});
  TPoint p{20, 20};
  // Pressed before the 750 ms are over, so the pending show has to be cancelled.
  root->send("ICDw"_fc, &p, 0x10);
  At(1000);
  EXPECT_EQ(Tip(), nullptr);
  // Moving on within the item only pushes the hide time: no tooltip until it is entered anew.
  MoveTo({21, 20});
  // 1000 + 750: the tooltip would appear now if the move within the item had started the wait
  // again.
  At(1750);
  EXPECT_EQ(Tip(), nullptr);
  // Leaves the item for an empty spot, so the next move enters it anew at 1750 and the tooltip is
  // due at 1750 + 750 = 2500.
  MoveTo({300, 250});
  MoveTo({21, 20});
  At(2499);
  EXPECT_EQ(Tip(), nullptr);
  At(2500);
  EXPECT_NE(Tip(), nullptr);
  root->send("ICDw"_fc, &p, 0x10);
  EXPECT_EQ(Tip(), nullptr);
  At(9000);
  EXPECT_EQ(Tip(), nullptr);
}

TEST_F(TooltipTest, AnItemThatGoesAwayTakesItsTooltipAlong) {
  ModuleData* a = WithTip(TRect(10, 10, 110, 30), u"Going");
  MoveTo({20, 20});
  At(750);
  ASSERT_NE(Tip(), nullptr);
  // Disposed of while its tooltip is up, so both the window and the timers have to go with it.
  a->send("Dspo"_fc);
  EXPECT_EQ(Tip(), nullptr);
  EXPECT_EQ(window->send("Fton"_fc), 0);
  // Its timers are stopped: a new item's tooltip waits its 750 ms again.
  WithTip(TRect(10, 40, 110, 60), u"Staying");
  MoveTo({20, 50});
  EXPECT_EQ(Tip(), nullptr);
  // The second item was entered at 750, so its tooltip is due at 750 + 750 = 1500. Unlike a move
  // between two live items, no tooltip was up to take over from.
  At(1500);
  EXPECT_EQ(TipText(), u"Staying");
}

TEST_F(TooltipTest, DynamicTooltipsAreAskedOnEveryMove) {
  ModuleData* d = Probe(TRect(10, 10, 110, 30));
  d->send("ISFl"_fc, iflDynamicTooltip, iflDynamicTooltip);
  TString text(u"Row 3");
  // The answer is a pointer to the local string, which must stay alive as long as moves can ask
  // for it.
  Answers()[{d, "ITHk"_fc}] = ToWord(&text);
  MoveTo({20, 20});
  EXPECT_EQ(Of("ITHk"_fc, d).size(), 1u);
  At(750);
  EXPECT_EQ(TipText(), u"Row 3");
  // An empty answer removes the tooltip.
  Answers()[{d, "ITHk"_fc}] = 0;
  MoveTo({22, 20});
  EXPECT_EQ(ItemDataOf(d)->tooltip, nullptr);
  EXPECT_EQ(Tip(), nullptr);
}

TEST_F(TooltipTest, HoverNoticesFollowThePointer) {
  ModuleData* a = Probe(TRect(10, 10, 110, 30));
  ModuleData* b = Probe(TRect(10, 40, 110, 60));
  MoveTo({20, 20});
  MoveTo({21, 20});
  MoveTo({20, 50});
  // Three moves give a three notices, entered, stayed and left, and b one. The third move causes
  // both a's leaving and b's entering.
  const auto ma = Of("IMMv"_fc, a), mb = Of("IMMv"_fc, b);
  ASSERT_EQ(ma.size(), 3u);
  EXPECT_EQ(ma[0].a, 1);
  EXPECT_EQ(ma[0].b, 0);  // entered
  EXPECT_EQ(ma[1].b, 1);  // stayed
  EXPECT_EQ(ma[2].a, 0);  // left: no point
  ASSERT_EQ(mb.size(), 1u);
  EXPECT_EQ(RootPaneDataOf(root)->hoverItem, b);
}

TEST_F(TooltipTest, AcceleratorsAreBoundAndShownInTheirDisplayForm) {
  const struct {
    const char16_t* given;
    const char16_t* tooltip;  // null: none
  } cases[] = {
      {u"Tip\tctrl+k", u"Tip (Ctrl+K)"},
      {u"Press $$ or $$\tshift+alt+F5", u"Press Alt+Shift+F5 or Alt+Shift+F5"},
      {u"\tCtrl+K", nullptr},  // no tooltip, but the key is still bound
  };
  // The key follows the tab and is shown with capitals and modifiers in a fixed order, so
  // shift+alt+F5 becomes Alt+Shift+F5. It replaces every $$ in the text, or is added in brackets
  // when there is none.
  for (const auto& c : cases) {
    SCOPED_TRACE(TString(c.given).ToUtf8());
    ModuleData* item = Probe(TRect(10, 10, 50, 30));
    TString s(c.given);
    item->send("ISTl"_fc, &s);
    TString* tip = ItemDataOf(item)->tooltip;
    if (c.tooltip) {
      ASSERT_NE(tip, nullptr);
      EXPECT_EQ(tip->ToUtf8(), TString(c.tooltip).ToUtf8());
    } else {
      EXPECT_EQ(tip, nullptr);
    }
    // The shortcut table is looked up by item, and the entry must exist even where no tooltip
    // results.
    EXPECT_NE(RootPaneDataOf(root)->shortcuts->Lookup(ToWord(item)), 0);
    // Each case uses the same rectangle, so the item has to go before the next one is made.
    item->send("Dspo"_fc);
  }
}

TEST(TooltipPlacement, NearEachScreenEdge) {
  const TPoint size{80, 20};
  const struct {
    const char* what;
    TPoint p;
    // The item's top and bottom on the screen. Below the pointer the top is y + 24, moved down by
    // the item's overhang up to 8: for 400 and a bottom of 429 that is 429. Above, the bottom is
    // the item's top held between y - 16 and y - 8: for 790 and a top of 700 that is 774.
    int32_t iT, iB;
    TRect expect;
  } cases[] = {
      {"middle, small item: 24 below the pointer", {600, 400}, 395, 410, TRect(600, 424, 680, 444)},
      {"item reaching below: down by its overhang", {600, 400}, 390, 429, TRect(600, 429, 680, 449)},
      {"item reaching far below: down by 8 at most", {600, 400}, 390, 500, TRect(600, 432, 680, 452)},
      {"bottom edge: above, bottom at pointer - 8", {600, 790}, 785, 795, TRect(600, 762, 680, 782)},
      {"bottom edge, item top above: bottom at its top", {600, 790}, 780, 795, TRect(600, 760, 680, 780)},
      {"bottom edge, item top far above: pointer - 16", {600, 790}, 700, 795, TRect(600, 754, 680, 774)},
      {"right edge: flush with it", {1270, 400}, 395, 410, TRect(1200, 424, 1280, 444)},
      {"left edge", {0, 400}, 395, 410, TRect(0, 424, 80, 444)},
      {"top edge", {600, 0}, -5, 10, TRect(600, 24, 680, 44)},
      {"bottom-right corner: bottom at the item's top", {1279, 799}, 790, 805, TRect(1200, 770, 1280, 790)},
      {"no room above or below: top at the lowest", {600, 20}, 0, 40, TRect(600, 44, 680, 64)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const TRect r = TooltipPlace(size, k.p, k.iT, k.iB, 1280, 800);
    EXPECT_EQ(r, k.expect) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
  }
}

TEST_F(TooltipTest, ShownAtItsPlaceOnTheScreen) {
  ModuleData* a = Probe(TRect(10, 10, 110, 30));
  // Small enough that the pointer is near the right and bottom edges at once.
  WinTestSetScreen(400, 300);
  TString text(u"Near the corner");
  TPoint p{290, 240};  // screen (390, 290)
  // Asks the window directly, without pointer or timers; 1 means that it was shown.
  ASSERT_EQ(window->send("Ftsh"_fc, &text, a, &p), 1);
  HWND h = Tip();
  ASSERT_NE(h, nullptr);
  RECT wr{};
  ASSERT_TRUE(GetWindowRect(h, &wr));
  const TRect got(wr.left, wr.top, wr.right, wr.bottom);
  // The size is taken from the real window, as it depends on the text and font. The window lies at
  // (100, 50), so the item's 10..30 becomes 60..80.
  const TRect want = TooltipPlace(TPoint{got.Width(), got.Height()}, TPoint{390, 290}, 60, 80, 400, 300);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.right, 400);
  EXPECT_EQ(got.bottom, 290 - 16);  // the item's top is far above the pointer
  EXPECT_EQ(UGetWindowLong(h, GWL_STYLE) & 0x88000000, 0x88000000);  // pop-up, disabled
  EXPECT_EQ(UGetWindowLong(h, GWL_EXSTYLE) & WS_EX_TOPMOST, WS_EX_TOPMOST);
  // A second one replaces the first; hiding twice is harmless.
  TString other(u"Another");
  window->send("Ftsh"_fc, &other, a, &p);
  EXPECT_FALSE(IsWindow(h));
  // A null text hides the tooltip; the second call finds none.
  window->send("Ftsh"_fc, nullptr, a, &p);
  window->send("Ftsh"_fc, nullptr, a, &p);
  EXPECT_EQ(Tip(), nullptr);
  // A screen whose size reads 0 shows nothing.
  WinTestSetScreen(0, 0);
  EXPECT_EQ(window->send("Ftsh"_fc, &text, a, &p), 0);
  EXPECT_EQ(Tip(), nullptr);
  WinTestSetScreen(1280, 800);
}

TEST_F(TooltipTest, MatchesGolden) {
  ModuleData* a = Probe(TRect(10, 10, 110, 30));
  TString text(u"Starts the backup now (Alt+B)");
  TPoint p{20, 20};
  ASSERT_EQ(window->send("Ftsh"_fc, &text, a, &p), 1);
  // Lets the new window paint itself before its pixels are captured.
  ASSERT_TRUE(WinTestIdle(UIThreadEnv::Get()->UIThread()->GetID(), 10000));
  cairo_surface_t* img = WinTestCaptureWindow(Tip());
  ASSERT_NE(img, nullptr);
  WinGolden g = WinTestCompareGolden(img, std::string(KESTRUM_GOLDEN_DIR) + "/tooltip.png", KESTRUM_TEST_OUT);
  cairo_surface_destroy(img);
  EXPECT_TRUE(g.matched) << g.message;
  window->send("Ftsh"_fc, nullptr, a, &p);
}

}  // namespace
}  // namespace ft
