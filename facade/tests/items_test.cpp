// The item protocol: levels, rectangles, limits, options, help, sending above, tooltips.
#include <atomic>
#include <chrono>
#include <thread>

#include "facade_fixture.h"

namespace ft {
namespace {

using ItemTest = FacadeTest;

// A level of 0 means shown or enabled, and each hidden or disabled step lowers it by one. A child
// hidden on its own under a hidden pane is therefore at -2, and showing the pane brings it back
// only to -1.
TEST_F(ItemTest, ShowAndEnableLevelsNestWithThePane) {
  ModuleData* pane = MakePane(TRect(10, 10, 200, 200));
  ModuleData* child = ItemNewHidden(cls->plain, nullptr, pane);
  struct Step {
    const char* what;
    ModuleData* to;
    uint32_t sel;
    int arg;
    intptr_t paneVis, childVis;
  } steps[] = {
      {"pane made shown", nullptr, 0, 0, 0, 0},
      {"hide the pane", pane, "ITnt"_fc, 0, -1, -1},
      {"child shown under a hidden pane reaches only its level", child, "ITnt"_fc, 1, -1, -1},
      {"show the pane raises the child too", pane, "ITnt"_fc, 1, 0, 0},
      {"hide the child on its own", child, "ITnt"_fc, 0, 0, -1},
      {"hide then show the pane: the child stays hidden", pane, "ITnt"_fc, 0, -1, -2},
      {"", pane, "ITnt"_fc, 1, 0, -1},
      {"a shown pane shown again answers 0 and leaves the child", pane, "ITnt"_fc, 1, 0, -1},
  };
  // ItemNewHidden: enabled, but one level below the pane.
  EXPECT_EQ(child->send("IGEn"_fc), 0);
  EXPECT_EQ(child->send("IGVs"_fc), -1);
  // Brings the child level with the pane, which is the state the first step checks without sending
  // anything.
  child->send("ITnt"_fc, 1);
  for (const Step& s : steps) {
    // The steps build on each other: each row starts from the levels the row before it left, so
    // rows can't be reordered or removed on their own.
    if (s.to) s.to->send(s.sel, s.arg);
    EXPECT_EQ(pane->send("IGVs"_fc), s.paneVis) << s.what;
    EXPECT_EQ(child->send("IGVs"_fc), s.childVis) << s.what;
  }
  // Enable levels nest the same way.
  pane->send("IEnl"_fc, 0);
  EXPECT_EQ(child->send("IGEn"_fc), -1);
  EXPECT_EQ(pane->send("IEnl"_fc, 1), 1);
  EXPECT_EQ(child->send("IGEn"_fc), 0);
  // 'ITEn' answers whether it changed anything. The second call finds the child already at -1 and
  // leaves it there instead of lowering it to -2.
  EXPECT_EQ(child->send("ITEn"_fc, 0), 1);
  EXPECT_EQ(child->send("ITEn"_fc, 0), 0);  // already below the pane's level
  EXPECT_EQ(child->send("IGEn"_fc), -1);
}

// 'ITTt' reaches its goal by sending 'ITnt' to the item as often as needed. From -2 it takes two
// sends, through -1 to 0.
TEST_F(ItemTest, SetTintStepsUpToTheOwnersLevel) {
  ModuleData* item = ItemNewHidden(cls->tint, nullptr, root);
  item->send("ISVs"_fc, 0);  // two levels below the root pane
  Log().clear();
  EXPECT_EQ(item->send("ITTt"_fc, 1), 1);
  EXPECT_EQ(Of("ITnt"_fc, item).size(), 2u);
  EXPECT_EQ(item->send("IGVs"_fc), 0);
  // Sent directly, 'ITnt' has no such stop: two sends lower the level from 0 to -2.
  item->send("ITnt"_fc, 0);
  item->send("ITnt"_fc, 0);
  // Without this, the two direct sends above would be counted as sent by 'ITTt'.
  Log().clear();
  EXPECT_EQ(item->send("ITTt"_fc, 0), 0);  // already below: nothing
  EXPECT_TRUE(Of("ITnt"_fc, item).empty());
  EXPECT_EQ(item->send("IGVs"_fc), -2);
}

// When the left top corner stays and one edge moves, only the strip between the old and new edge
// is invalidated, and 'IAdB' is sent once. Otherwise the old rectangle is invalidated first, then
// the new one, and 'IAdB' isn't sent. An unchanged rectangle answers 0 and redraws nothing.
TEST_F(ItemTest, SetRectRedrawsIncrementallyOrWhole) {
  struct Case {
    const char* what;
    uint32_t opts;
    TRect to;
    intptr_t answer;
    size_t adjusts;
    std::vector<TRect> invals;  // boxes of 'WIRg' in order
  } cases[] = {
      {"same rectangle", 0, TRect(10, 10, 50, 30), 0, 0, {}},
      {"grow right: only the strip", 0, TRect(10, 10, 70, 30), 1, 1, {TRect(50, 10, 70, 30)}},
      {"shrink bottom: only the strip", 0, TRect(10, 10, 50, 20), 1, 1, {TRect(10, 20, 50, 30)}},
      {"grow right with redraw on width", iflRedrawOnWidth, TRect(10, 10, 70, 30), 1, 0,
       {TRect(10, 10, 50, 30), TRect(10, 10, 70, 30)}},
      {"move: whole", 0, TRect(20, 10, 60, 30), 1, 0, {TRect(10, 10, 50, 30), TRect(20, 10, 60, 30)}},
  };
  for (const Case& c : cases) {
    ModuleData* item = Make(cls->plain, TRect(10, 10, 50, 30));
    item->send("ISFl"_fc, c.opts, c.opts);
    // Only what 'ISRt' causes may be counted below, so entries from making the item are dropped.
    Log().clear();
    EXPECT_EQ(item->send("ISRt"_fc, &c.to), c.answer) << c.what;
    EXPECT_EQ(Of("IAdB"_fc, item).size(), c.adjusts) << c.what;
    std::vector<Rec> inv = Of("WIRg"_fc, window);
    ASSERT_EQ(inv.size(), c.invals.size()) << c.what;
    for (size_t i = 0; i < inv.size(); ++i) EXPECT_EQ(inv[i].box, c.invals[i]) << c.what << " " << i;
    if (c.answer) {
      EXPECT_EQ(RectOf(item), c.to) << c.what;
    }
    item->send("Dspo"_fc);
  }
}

// Only the right and bottom edges give way. A 20 x 20 request at (5, 5) with a minimum of 40 x 30
// becomes (5, 5, 45, 35); a maximum height of 0 brings the bottom up to the top, at 5.
TEST_F(ItemTest, SizeLimitsKeepTheLeftTopCorner) {
  struct Case {
    TRect limits;  // min w, min h, max w, max h
    TRect asked, got;
  } cases[] = {
      {TRect(0, 0, 16383, 16383), TRect(5, 5, 25, 25), TRect(5, 5, 25, 25)},
      {TRect(40, 30, 16383, 16383), TRect(5, 5, 25, 25), TRect(5, 5, 45, 35)},
      {TRect(0, 0, 10, 16383), TRect(5, 5, 25, 25), TRect(5, 5, 15, 25)},
      {TRect(0, 0, 100, 0), TRect(5, 5, 25, 25), TRect(5, 5, 25, 5)},
  };
  for (const Case& c : cases) {
    ModuleData* item = Make(cls->plain, TRect(0, 0, 1, 1));
    item->send("ISLt"_fc, &c.limits);
    item->send("ISRt"_fc, &c.asked);
    EXPECT_EQ(RectOf(item), c.got);
    item->send("Dspo"_fc);
  }
}

// An option given for one axis replaces what that axis had and leaves the other alone: move right
// and move down, given stretch width, become stretch width and move down. The mask names further
// options to clear. Giving both move and stretch for an axis keeps both but makes a report, one in
// total even when both axes do it.
TEST_F(ItemTest, ResizeOptionsReplaceAnAxis) {
  struct Case {
    uint32_t start, bits, mask, want;
    long reports;
  } cases[] = {
      {iflMoveDown, iflStretchHeight, 0, iflStretchHeight, 0},
      {iflMoveRight | iflMoveDown, iflStretchWidth, 0, iflStretchWidth | iflMoveDown, 0},
      {iflFixedLeft, iflMoveDown, 0, iflFixedLeft | iflMoveDown, 0},
      {iflFixedLeft | iflMoveDown, 0, iflFixedLeft, iflMoveDown, 0},
      {iflFixedLeft, iflNoErase | 0xFF, uint32_t(-1), iflNoErase, 0},
      {0, iflMoveRight | iflMoveDown | iflStretchWidth | iflStretchHeight, 0,
       iflMoveRight | iflMoveDown | iflStretchWidth | iflStretchHeight, 1},
  };
  for (const Case& c : cases) {
    ModuleData* item = Make(cls->plain, TRect(0, 0, 10, 10));
    // The full mask clears whatever options the new item had, so each case begins from exactly its
    // start value.
    item->send("ISRz"_fc, c.start, uint32_t(-1));
    const long before = DebugCount();
    // Quiet mode covers the report the last case provokes on purpose; DebugCount still counts it.
    DebugSetQuiet(true);
    item->send("ISRz"_fc, c.bits, c.mask);
    DebugSetQuiet(false);
    EXPECT_EQ(uint32_t(item->send("IGRz"_fc)), c.want) << std::hex << c.bits;
    EXPECT_EQ(DebugCount() - before, c.reports);
    item->send("Dspo"_fc);
  }
}

// The owner's left and top move by 5, its right by 55 and its bottom by 35. An item without
// options shifts by (5, 5). Move right adds 55 to both vertical edges, so 10..30 becomes 65..85;
// stretch width adds 5 to the left and 55 to the right, giving 15..85. With the top fixed, stretch
// height adds only the growth of 30, so the bottom goes from 40 to 70.
TEST_F(ItemTest, FollowingTheOwner) {
  struct Case {
    uint32_t opts;
    TRect want;
  } cases[] = {
      {0, TRect(15, 25, 35, 45)},
      {iflMoveRight, TRect(65, 25, 85, 45)},
      {iflStretchWidth | iflMoveDown, TRect(15, 55, 85, 75)},
      {iflFixedLeft | iflFixedTop | iflStretchHeight, TRect(10, 20, 30, 70)},
  };
  const TRect oldR(0, 0, 100, 100), newR(5, 5, 155, 135);
  for (const Case& c : cases) {
    ModuleData* item = Make(cls->plain, TRect(10, 20, 30, 40));
    item->send("ISRz"_fc, c.opts, uint32_t(-1));
    TRect out;
    // The new owner rectangle comes before the old one. The answer is written to out, which is
    // what the test checks, not the item's own rectangle.
    item->send("ISFx"_fc, &newR, &oldR, &out);
    EXPECT_EQ(out, c.want) << std::hex << c.opts;
    item->send("Dspo"_fc);
  }
}

// A help id is looked for from the item outwards, and who receives the item that supplied it. Here
// inner has none, so outer's 700 is found until the item gets an id of its own.
TEST_F(ItemTest, HelpIdsAndSendingAbove) {
  ModuleData* outer = MakePane(TRect(0, 0, 300, 300));
  ModuleData* inner = MakePane(TRect(0, 0, 200, 200), outer);
  ModuleData* item = Make(cls->plain, TRect(5, 5, 10, 10), inner);
  outer->send("ISHp"_fc, 700);
  ModuleData* who = nullptr;
  EXPECT_EQ(item->send("IGHp"_fc, &who), 700);
  EXPECT_EQ(who, outer);
  item->send("ISHp"_fc, 9);
  EXPECT_EQ(item->send("IGHp"_fc, &who), 9);
  EXPECT_EQ(who, item);
  ModuleData* loose = ItemNewHidden(cls->plain, nullptr, nullptr);
  // Set to something other than null first, so the check below proves that a failed search writes
  // null.
  who = item;
  EXPECT_EQ(loose->send("IGHp"_fc, &who), 0);
  EXPECT_EQ(who, nullptr);

  // A selector nobody answers reaches the window; with no root pane above, -1.
  Log().clear();
  EXPECT_EQ(item->send("ISAb"_fc, "Answ"_fc, 1, 2), 42);
  ASSERT_EQ(Of("Answ"_fc, window).size(), 1u);
  EXPECT_EQ(Of("Answ"_fc, window)[0].a, 1);
  EXPECT_EQ(loose->send("ISAb"_fc, "Answ"_fc), -1);
  // A pane that answers the selector itself stops the walk.
  EXPECT_EQ(item->send("ISAb"_fc, "IGVs"_fc), 0);
  loose->send("Dspo"_fc);
}

// The text up to the first tab goes to 'SSet' and the part after it becomes the tooltip. If that
// second part is empty, as between two tabs, no tooltip is made, even when a third part follows.
TEST_F(ItemTest, TooltipAndParseTexts) {
  struct Case {
    const char16_t* given;
    const char16_t* text;     // 'SSet', null for none
    const char16_t* tooltip;  // null: no tooltip
  } cases[] = {
      {u"Name", u"Name", nullptr},
      {u"Name\tTip", u"Name", u"Tip"},
      {u"Name\t\tCtrl+K", u"Name", nullptr},
  };
  for (const Case& c : cases) {
    ModuleData* item = Make(cls->plain, TRect(0, 0, 10, 10));
    Log().clear();
    TString s(c.given);
    item->send("IPar"_fc, &s);
    auto sets = Of("SSet"_fc, item);
    ASSERT_EQ(sets.size(), 1u);
    // The log holds the string's address, not a copy of its text, so this reads the string itself
    // after 'IPar' has returned.
    EXPECT_EQ(*FromWord<TString*>(sets[0].a), TString(c.text));
    TString* tip = ItemDataOf(item)->tooltip;
    if (c.tooltip) {
      ASSERT_NE(tip, nullptr) << TString(c.given).ToUtf8();
      EXPECT_EQ(tip->ToUtf8(), TString(c.tooltip).ToUtf8());
    } else {
      EXPECT_EQ(tip, nullptr) << TString(c.given).ToUtf8();
    }
    item->send("Dspo"_fc);
  }
}

// A first argument of -1 gives only the press and 1 only the release. The second argument tells
// whether the point is inside: with 0 the x is 29, just left of the item's edge at 30.
TEST_F(ItemTest, SimulatedClickPressesAndReleasesAtTheCorner) {
  ModuleData* item = Make(cls->plain, TRect(30, 40, 60, 50));
  item->send("ISCk"_fc, -1, 1);
  item->send("ISCk"_fc, 1, 0);
  auto downs = Of("ICDw"_fc, item), ups = Of("ICUp"_fc, item);
  ASSERT_EQ(downs.size(), 1u);
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(downs[0].a, 30);
  EXPECT_EQ(downs[0].c, intptr_t(ueLeftButton));
  EXPECT_EQ(ups[0].a, 29);  // outside: one pixel further left
  // A hidden item gets nothing.
  item->send("ITnt"_fc, 0);
  Log().clear();
  item->send("ISCk"_fc, -1, 1);
  EXPECT_TRUE(Of("ICDw"_fc, item).empty());
}

// The simulated click on the window layer's clock: the press, then the release once the
// clock has moved 150 ms, however long that takes in real time.
std::atomic<uint64_t> gClickNow{1'000'000};
// These are atomic because the click runs on another thread than the test, which polls them.
std::atomic<std::thread::id> gClickThread{};
std::atomic<uint64_t> gReadByClicker{0};  // the clock as the clicking thread last read it
std::atomic<uint64_t> gDownAt{0}, gUpAt{0};
// Other threads may read this clock too, so only reads by the thread that handled the press are
// noted. The test uses that to know which time the waiting click has already seen.
uint64_t clickClock() {
  const uint64_t now = gClickNow.load();
  if (std::this_thread::get_id() == gClickThread.load()) gReadByClicker = now;
  return now;
}
// Runs on the clicking thread, before its wait for the release begins, so the clock reads of that
// wait are recognised as its own.
void stampDown(ModuleData*, const TPoint*, uint32_t) {
  gDownAt = gClickNow.load();
  gClickThread = std::this_thread::get_id();
}
void stampUp(ModuleData*, const TPoint*, uint32_t) { gUpAt = gClickNow.load(); }
template <class F>
bool waitFor(F cond) {
  // The limit is in real time on the steady clock, because the test clock stands still until the
  // test moves it. It keeps a click that never comes from hanging the test.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  return cond();
}
// The time is advanced before the notice goes out, so a waiter woken by it reads the new value.
void moveClock(uint64_t ms) {
  gClickNow += ms;
  WinClockChanged();
}

TEST_F(ItemTest, SimulatedClickHoldsTheButton150MsOnTheClock) {
  static ClassData* stamped = nullptr;
  if (!stamped) {
    stamped = FromWord<ClassData*>(gItemClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(stamped, "ICDw"_fc, Hnd<stampDown>);
    ModDefine(stamped, "ICUp"_fc, Hnd<stampUp>);
  }
  ModuleData* item = Make(stamped, TRect(30, 40, 60, 50));
  WinSetClock(clickClock);
  // Zero means "not yet", which no real stamp can equal since the clock starts at 1,000,000.
  gDownAt = 0;
  gUpAt = 0;
  gReadByClicker = 0;
  const uint64_t start = gClickNow.load();
  // Posted, not sent: the click can't finish until this thread moves the clock, so waiting for its
  // answer here would block both.
  item->post("ISCk"_fc, 0, 1);
  ASSERT_TRUE(waitFor([] { return gDownAt.load() != 0; }));
  EXPECT_EQ(gDownAt.load(), start);
  // The clicking thread reads the clock as it starts to wait.
  ASSERT_TRUE(waitFor([&] { return gReadByClicker.load() == start; }));
  moveClock(149);
  // Waiting until the click has read start + 149 gives the next check its meaning. Otherwise a
  // missing release might only show that the thread hadn't looked at the clock yet.
  ASSERT_TRUE(waitFor([&] { return gReadByClicker.load() == start + 149; }));
  EXPECT_EQ(gUpAt.load(), 0u) << "released before 150 ms";
  moveClock(1);
  ASSERT_TRUE(waitFor([] { return gUpAt.load() != 0; }));
  EXPECT_EQ(gUpAt.load(), start + 150);
  item->send("IGVs"_fc);  // the click has ended
  // The thread id and the clock are reset only after the send above, when the click no longer
  // needs them.
  gClickThread = std::thread::id();
  WinSetClock(nullptr);
}

}  // namespace
}  // namespace ft
