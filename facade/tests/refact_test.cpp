// The reference list's interaction: selection by injected clicks and keys, type-ahead on the
// injected clock, outline boxes, the context menu, dragging lines and find.
#include <algorithm>
#include <atomic>
#include <set>

#include "facade/refdraw.h"
#include "refbox_fixture.h"
#include "spine/progress.h"
#include "spine/threads.h"

namespace ft {
namespace {

using Obj = ModuleData;

// Starts well above zero and moves only in Later(), so the clock stands still between injected
// events unless a test steps it. Atomic, because Later() writes it outside OnUI while the window
// code reads it through testClock().
std::atomic<uint64_t> gNow{9'000'000};
uint64_t testClock() { return gNow.load(); }

// ---- A data source with keys, drag answers and moves -------------------------------------
struct Answers {
  // A ref without an entry gets an empty key from dsKey, not an error.
  std::map<uint32_t, std::u16string> keys;
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> moves;  // 'RcMv': target, refs
  std::vector<uint32_t> moveTests;                                // 'RcMT' targets
  std::set<uint32_t> refuse;                                      // 'RcMT' refuses these targets
};
// The source's methods are plain functions without state of their own, so they and the test bodies
// meet here. SetUp assigns a fresh Answers, so nothing carries over from one test to the next.
Answers& Ans() {
  static Answers a;
  return a;
}
// Copies the refs out, so a recorded move does not depend on the list that was passed to the
// handler. A null list gives an empty vector.
std::vector<uint32_t> refsOf(const RNList* l) {
  std::vector<uint32_t> out;
  for (int32_t i = 0; l && i < l->Count(); ++i) out.push_back(uint32_t(l->Enum(i)));
  return out;
}
void dsKey(Obj*, uint32_t ref, TString* out, int32_t) {
  auto it = Ans().keys.find(ref);
  *out = TString(it != Ans().keys.end() ? it->second : std::u16string());
}
// Records the target before it decides, so moveTests also holds the refused ones. Zero allows the
// drop, anything else refuses it.
intptr_t dsMoveTest(Obj*, const RNList*, uint32_t target) {
  Ans().moveTests.push_back(target);
  return Ans().refuse.count(target) ? -834 : 0;
}
// Only records the move and leaves TheTree() as it is, so a drop does not change what later
// enumerations answer.
intptr_t dsMove(Obj*, const RNList* refs, uint32_t target) {
  Ans().moves.push_back({target, refsOf(refs)});
  return 0;
}
// Built once and kept for the whole run. The subclass adds the key and move methods, while the
// enumeration and name methods come from SourceClass().
ClassData* keySourceClass() {
  static ClassData* c = nullptr;
  if (!c) {
    c = FromWord<ClassData*>(SourceClass()->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(c, "RcKT"_fc, Hnd<dsKey>);
    ModDefine(c, "RcMT"_fc, Hnd<dsMoveTest>);
    ModDefine(c, "RcMv"_fc, Hnd<dsMove>);
  }
  return c;
}

// ---- A context menu stand-in: records the selection when it pops up ------------------------
std::vector<std::vector<int32_t>>& Pops() {
  static std::vector<std::vector<int32_t>> p;
  return p;
}
Obj*& PopList() {
  static Obj* l = nullptr;
  return l;
}
// Reads the selection at the moment the menu opens. Each pop adds its own entry of ascending line
// indexes, so a test can compare pops even though the selection changes between them.
intptr_t menuPop(Obj*, int32_t, int32_t, Obj* list, uint32_t) {
  std::vector<int32_t> sel;
  RefBoxData* d = RefBoxDataOf(list);
  for (int32_t i = 0; i < d->items->Count(); ++i)
    if (d->items->Data(i)->flags & RebSelected) sel.push_back(i);
  Pops().push_back(sel);
  return 0;
}
intptr_t menuEnable(Obj*, uint32_t, Obj*) { return 0; }
ClassData* menuClass() {
  static ClassData* c = nullptr;
  if (!c) {
    c = FromWord<ClassData*>(gModuleUIClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(c, "MPop"_fc, Hnd<menuPop>);
    ModDefine(c, "Iens"_fc, Hnd<menuEnable>);
  }
  return c;
}

// ---- A progress class that stands in for the user stopping a search --------------------------
std::atomic<int> gPolls{0};
// The stopper class stays registered once it is installed, so this flag is what limits it to one
// test. TearDown clears it.
std::atomic<bool> gStopping{false};
// Claims the search's progress by writing itself to found. While gStopping is false, or for
// another kind, found keeps its value and this class stays out of the way.
void tpFind(ClassData* self, int32_t kind, ClassData** found) {
  if (gStopping && kind == int32_t("LOGB"_fc) && found) *found = self;
}
// Cancels at the very first poll. The count therefore shows whether the search really stopped
// there or went on and polled again.
intptr_t tpPoll(Obj*, intptr_t) {
  ++gPolls;
  return kQueryCancelled;
}
// Registers one class for the whole process however often it is called. A second registration
// would add another class that answers the same request.
void installStopper() {
  static bool done = false;
  if (done) return;
  ClassData* c = FromWord<ClassData*>(gProgGenericClass->send("SubC"_fc, NextSig(), 1, 0));
  ModDefineClass(c, "PgFi"_fc, Hnd<tpFind>);
  ModDefine(c, "PgPl"_fc, Hnd<tpPoll>);
  c->send("poAd"_fc, "PCla"_fc);
  done = true;
}

// The find query's scripted answer.
std::u16string& QueryText() {
  static std::u16string t;
  return t;
}
// The first word is the address of the string to fill. An empty QueryText() stands for a cancelled
// query, so a test cannot use it to accept an empty text.
int answerQuery(int kind, const intptr_t* words) {
  if (!(kind & kQueryTextEntry) || QueryText().empty()) return kQueryCancelled;
  *FromWord<TString*>(words[0]) = TString(QueryText());
  return kQueryAccepted;
}

constexpr uint32_t kKeysink = 0x40000;  // the list takes the keyboard focus

class RefActTest : public RefBoxTest {
 protected:
  void SetUp() override {
    RefBoxTest::SetUp();
    ASSERT_NE(gRefDrawClass, nullptr);
    Ans() = Answers();
    Pops().clear();
    WinSetClock(testClock);
    SetQueryAnswerer(answerQuery);
    QueryText().clear();
    OnUI([&] {
      Thread()->CurSetNotify(gWindowClass);
      keySource = FromWord<Obj*>(keySourceClass()->send("New "_fc));
    });
  }
  void TearDown() override {
    // Lets go of the button and handles what is pending before the lists are disposed, so the next
    // test does not begin with a button held down.
    WinTestMouseButton(0, false);
    Idle();
    OnUI([&] {
      // Lists from List() are kept in mine, not in the base class's made, so they have to go here.
      // They go before keySource, the source they were created with.
      for (Obj* l : mine) l->send("Dspo"_fc);
      keySource->send("Dspo"_fc);
    });
    mine.clear();
    gStopping = false;
    SetQueryAnswerer(nullptr);
    WinSetClock(nullptr);
    RefBoxTest::TearDown();
  }
  Obj* List(uint32_t features) {
    Obj* l = Make(gRefDrawClass, TRect(0, 0, 300, 200), owner, keySource, features | kKeysink);
    mine.push_back(l);
    OnUI([&] { l->send("RbCt"_fc, 0); });
    Focus(l);
    Idle();
    return l;
  }
  // The window point of a data point of the list.
  TPoint WinPt(Obj* l, TPoint data) {
    // Starting from (0, 0), the conversion leaves in k the data point at the window's origin.
    // Subtracting it undoes scrolling: with k = (0, 40), the data point (150, 58) is at window
    // point (150, 18).
    TPoint k{};
    OnUI([&] { l->send("Scnv"_fc, &k, scWindowToData); });
    return TPoint{data.x - k.x, data.y - k.y};
  }
  // Takes the vertical middle of the line, so that rounding or an edge cannot hit its neighbour: a
  // box from 36 to 54 gives 45. The default x is the middle of the 300 wide list.
  TPoint LinePt(Obj* l, int32_t i, int32_t x = 150) {
    TRect box;
    OnUI([&] { l->send("Bgfb"_fc, i, &box); });
    return WinPt(l, TPoint{x, (box.top + box.bottom) / 2});
  }
  // The step is longer than the double-click time. Without it, two clicks in a row could count as
  // a double-click, and a typed letter could join the type-ahead prefix before it.
  void Later() {
    gNow += 2000;
    WinClockChanged();
    Idle();
  }
  // Injected mouse positions are offset from window points by kX and kY. Idle after each move has
  // the list handle it before the next one is injected.
  void MoveTo(TPoint win) {
    WinTestMouseMove(kX + win.x, kY + win.y);
    Idle();
  }
  void Mods(uint32_t mods, bool down) {
    if (mods & ueControl) Key(VK_CONTROL, down);
    if (mods & ueShift) Key(VK_SHIFT, down);
  }
  // The modifiers go down before the button and stay down until its release has been handled, so
  // both press and release see the same modifiers.
  void Click(Obj* l, int32_t line, uint32_t mods = 0) {
    Later();
    Mods(mods, true);
    MoveTo(LinePt(l, line));
    WinTestMouseButton(0, true);
    Idle();
    WinTestMouseButton(0, false);
    Idle();
    Mods(mods, false);
  }
  // Presses on the first line, passes the others in order and releases on the last one. The vector
  // must not be empty, since its first element is read unchecked.
  void Drag(Obj* l, const std::vector<int32_t>& lines) {
    Later();
    auto it = lines.begin();
    MoveTo(LinePt(l, *it));
    WinTestMouseButton(0, true);
    Idle();
    for (++it; it != lines.end(); ++it) MoveTo(LinePt(l, *it));
    WinTestMouseButton(0, false);
    Idle();
  }
  // Steps the clock first, so the key is not taken as a continuation of earlier typing.
  void KeyPress(int vk, uint32_t mods = 0) {
    Later();
    Mods(mods, true);
    Press(vk);
    Mods(mods, false);
  }
  // Answers line indexes in ascending order, not refs. With the natural tree closed, line i shows
  // ref i + 1.
  std::vector<int32_t> Selected(Obj* l) {
    std::vector<int32_t> out;
    OnUI([&] {
      RefBoxData* d = RefBoxDataOf(l);
      for (int32_t i = 0; i < d->items->Count(); ++i)
        if (d->items->Data(i)->flags & RebSelected) out.push_back(i);
    });
    return out;
  }
  int32_t Cursor(Obj* l) {
    int32_t c = -1;
    OnUI([&] { c = BoxDataOf(l)->cursor; });
    return c;
  }
  Obj* keySource = nullptr;
  // Lists that TearDown still has to dispose. A test that disposes one itself must also take it
  // out of here, or it would be disposed twice.
  std::vector<Obj*> mine;
};

// ---- Selection ------------------------------------------------------------------------------

struct Step {
  enum Kind { kClick, kDrag, kKey } kind;
  std::vector<int32_t> lines;  // the clicked line, or the lines a drag passes
  uint32_t mods = 0;
  int vk = 0;
};
Step click(int32_t line, uint32_t mods = 0) { return Step{Step::kClick, {line}, mods, 0}; }
Step drag(std::vector<int32_t> lines) { return Step{Step::kDrag, lines, 0, 0}; }
Step key(int vk, uint32_t mods = 0) { return Step{Step::kKey, {}, mods, vk}; }

struct SelCase {
  const char* name;
  uint32_t features;
  std::vector<Step> steps;
  std::vector<int32_t> selected;
  int32_t cursor;  // -2: not checked
};

TEST_F(RefActTest, SelectionByClicksAndKeys) {
  // Steps name lines, not refs. In the second shift-click case the anchor stays at 4: the click on
  // 7 selects 4 to 7, then the click on 2 selects 2 to 4 and drops 5 to 7 again.
  const SelCase cases[] = {
      {"a plain click selects the line alone", 0, {click(3), click(5)}, {5}, 5},
      {"a control-click adds a line", 0, {click(2), click(5, ueControl)}, {2, 5}, 5},
      {"a control-click on a selected line deselects it alone", 0,
       {click(2), click(5, ueControl), click(2, ueControl)}, {5}, -2},
      {"a shift-click selects the range from the anchor", 0, {click(2), click(5, ueShift)}, {2, 3, 4, 5}, 5},
      {"a second shift-click removes the first range", 0, {click(4), click(7, ueShift), click(2, ueShift)},
       {2, 3, 4}, 2},
      {"down from 2 to 6 and back to 4 leaves 2 to 4", 0, {drag({2, 3, 4, 5, 6, 5, 4})}, {2, 3, 4}, 4},
      {"with 0x80000 a plain click toggles and keeps the others", 0x80000, {click(2), click(4)}, {2, 4}, 4},
      {"with 0x80000 a control-click replaces the selection", 0x80000, {click(2), click(4), click(6, ueControl)},
       {6}, 6},
      {"single selection: Shift+Down changes nothing", rbfSingle, {click(2), key(VK_DOWN, ueShift)}, {2}, 2},
      {"single selection: Control+Down moves only the cursor", rbfSingle, {click(2), key(VK_DOWN, ueControl)},
       {2}, 2},
      {"multiple: Control+Down moves only the cursor", 0, {click(2), key(VK_DOWN, ueControl)}, {2}, 3},
      {"Down selects the next line alone", 0, {click(2), click(5, ueControl), key(VK_DOWN)}, {6}, 6},
      {"Shift+Down extends from the anchor", 0, {click(2), key(VK_DOWN, ueShift), key(VK_DOWN, ueShift)},
       {2, 3, 4}, 4},
      {"Escape clears the selection", 0, {click(2), click(3, ueControl), key(VK_ESCAPE)}, {}, -2},
      {"Space selects the cursor line", 0, {click(2), key(VK_DOWN, ueControl), key(VK_SPACE)}, {3}, 3},
      {"End selects the last line", 0, {click(2), key(VK_END)}, {9}, 9},
  };
  for (const SelCase& c : cases) {
    SCOPED_TRACE(c.name);
    Obj* l = List(c.features);
    ASSERT_EQ(Count(l), 10);
    for (const Step& s : c.steps) {
      if (s.kind == Step::kClick) Click(l, s.lines[0], s.mods);
      else if (s.kind == Step::kDrag) Drag(l, s.lines);
      else KeyPress(s.vk, s.mods);
    }
    EXPECT_EQ(Selected(l), c.selected);
    if (c.cursor != -2) EXPECT_EQ(Cursor(l), c.cursor);
    // The next case's list gets the same rectangle, so this one must be gone before clicks are
    // injected there again.
    OnUI([&] { l->send("Dspo"_fc); });
    mine.erase(std::find(mine.begin(), mine.end(), l));
  }
}

// Keys: refs 1..10 on lines 0..9.
void setKeys() {
  const char16_t* keys[] = {u"delta", u"alpha", u"bravo", u"ab", u"b", u"charlie", u"abc", u"zulu", u"echo", u"aa"};
  for (uint32_t r = 1; r <= 10; ++r) Ans().keys[r] = keys[r - 1];
}

TEST_F(RefActTest, TypeAheadFastAndSlowOnTheInjectedClock) {
  setKeys();
  Obj* l = List(0);
  Later();
  Type(u"a");
  EXPECT_EQ(Selected(l), std::vector<int32_t>{9}) << "'a' finds aa";
  Type(u"b");  // within the double-click time: the prefix is ab
  EXPECT_EQ(Selected(l), std::vector<int32_t>{3}) << "'ab' finds ab";
  Later();
  Type(u"a");
  Later();
  Type(u"b");  // slowly: b alone
  EXPECT_EQ(Selected(l), std::vector<int32_t>{4}) << "'b' finds b";
  // Space with type-ahead pending is not a selection.
  OnUI([&] {
    // Sets the pending prefix directly, so this check does not depend on the clock. The answer 0
    // shows that the space (32) was not taken as the command to select.
    RefBoxDataOf(l)->typeAhead = TString(u"b");
    EXPECT_EQ(l->send("IOpK"_fc, ueKeyDown | ueDouble, 32), 0);
  });
}

TEST_F(RefActTest, AltRightStepsInKeyOrderAndWraps) {
  setKeys();
  Obj* l = List(0);
  Click(l, 7);  // zulu, the last key
  // Alt is held around the key press alone, and the clock is stepped first so that the strokes
  // stay separate.
  auto alt = [&](int vk) {
    Later();
    Key(VK_MENU, true);
    Press(vk);
    Key(VK_MENU, false);
  };
  alt(VK_RIGHT);
  EXPECT_EQ(Selected(l), std::vector<int32_t>{9}) << "wraps to aa";
  alt(VK_RIGHT);
  EXPECT_EQ(Selected(l), std::vector<int32_t>{3}) << "then ab";
  alt(VK_LEFT);
  EXPECT_EQ(Selected(l), std::vector<int32_t>{9}) << "Alt+Left back to aa";
}

TEST_F(RefActTest, ControlClickOnABoxOpensAndClosesTheSubtree) {
  Obj* l = List(0);
  TRect box;
  OnUI([&] { l->send("RpAB"_fc, 1, &box); });
  ASSERT_FALSE(box.IsEmpty());
  // Captures box by reference, so each click goes to the rectangle read last. The test reads it
  // again once the subtree has opened.
  auto clickBox = [&](uint32_t mods) {
    Later();
    Mods(mods, true);
    MoveTo(WinPt(l, TPoint{box.left + 3, (box.top + box.bottom) / 2}));
    WinTestMouseButton(0, true);
    Idle();
    WinTestMouseButton(0, false);
    Idle();
    Mods(mods, false);
  };
  clickBox(ueControl);
  EXPECT_EQ(Count(l), 10 + 99 + 99 * 100) << "the whole subtree of line 1";
  OnUI([&] { l->send("RpAB"_fc, 1, &box); });
  clickBox(ueControl);
  EXPECT_EQ(Count(l), 10 + 99) << "everything below closed, the line stays open";
  clickBox(0);
  EXPECT_EQ(Count(l), 10) << "a plain click closes the line";
  EXPECT_TRUE(Selected(l).empty()) << "a box click selects nothing";
}

TEST_F(RefActTest, RightClickSelectsBeforeTheContextMenu) {
  Obj* l = List(0);
  Obj* menu = nullptr;
  OnUI([&] {
    menu = FromWord<Obj*>(menuClass()->send("New "_fc));
    l->send("RbCx"_fc, menu, 0);
  });
  Click(l, 2);
  Click(l, 3, ueControl);
  // On a selected line the selection stays; on an unselected one that line is selected first.
  Later();
  WinTestClick(kX + LinePt(l, 3).x, kY + LinePt(l, 3).y, 1);
  Idle();
  Later();
  WinTestClick(kX + LinePt(l, 6).x, kY + LinePt(l, 6).y, 1);
  Idle();
  ASSERT_EQ(Pops().size(), 2u);
  EXPECT_EQ(Pops()[0], (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(Pops()[1], std::vector<int32_t>{6});
  OnUI([&] {
    // The list lives on until TearDown, so the menu is taken off it before the menu is disposed.
    l->send("RbCx"_fc, nullptr, 0);
    menu->send("Dspo"_fc);
  });
}

// ---- Dragging lines ------------------------------------------------------------------------

TEST_F(RefActTest, ALineDraggedLeftDropsOnItsGrandparent) {
  // Four levels: 1 > 1000 > 1000000 > 5000000.
  TheTree().changed[1000000] = {5000000};
  TheTree().changed[5000000] = {};
  Obj* l = List(0x20000);
  OnUI([&] {
    // Parents have to be opened from the top down, because a line that is not shown yet cannot be
    // opened. Afterwards the lines are 1, 1000, 1000000 and 5000000, which puts the dragged one at
    // index 3.
    l->send("RbDS"_fc, 1, 1);
    l->send("RbDS"_fc, 1000, 1);
    l->send("RbDS"_fc, 1000000, 1);
  });
  int32_t at = -1;
  OnUI([&] { at = int32_t(l->send("RbFR"_fc, 5000000)); });
  ASSERT_EQ(at, 3);
  int32_t indent = 0;
  OnUI([&] { indent = RefBoxDataOf(l)->indentSize; });
  Later();
  // The press is right of the fourth indent. With an indent of 21, for example, x goes from 114 to
  // 47 and then 48, so the pointer ends between the second and the third indent while staying on
  // the same line.
  MoveTo(LinePt(l, at, 4 * indent + 30));
  WinTestMouseButton(0, true);
  Idle();
  // Over itself, two indents in: level 2, the grandparent 1000.
  MoveTo(LinePt(l, at, 2 * indent + 5));
  MoveTo(LinePt(l, at, 2 * indent + 6));
  WinTestMouseButton(0, false);
  Idle();
  // The last target asked about has to be the one that gets the drop. 1000000, the line's present
  // parent, would mean that the horizontal position was ignored.
  ASSERT_FALSE(Ans().moveTests.empty());
  EXPECT_EQ(Ans().moveTests.back(), 1000u);
  ASSERT_EQ(Ans().moves.size(), 1u);
  EXPECT_EQ(Ans().moves[0].first, 1000u);
  EXPECT_EQ(Ans().moves[0].second, std::vector<uint32_t>{5000000});
  // After the drop no drag state may be left over, or the next mouse move would still count as
  // part of this drag.
  OnUI([&] {
    EXPECT_EQ(RefBoxDataOf(l)->dragList, nullptr);
    EXPECT_EQ(RefBoxDataOf(l)->dragging, 0);
  });
}

TEST_F(RefActTest, ADropTheSourceRefusesIsNotMoved) {
  Obj* l = List(0x20000);
  Ans().refuse = {5};
  Later();
  MoveTo(LinePt(l, 1));
  WinTestMouseButton(0, true);
  Idle();
  MoveTo(LinePt(l, 3));
  MoveTo(LinePt(l, 4));
  WinTestMouseButton(0, false);
  Idle();
  EXPECT_TRUE(Ans().moves.empty());
  // Over line 3 (ref 4) it would drop.
  Later();
  MoveTo(LinePt(l, 1));
  WinTestMouseButton(0, true);
  Idle();
  MoveTo(LinePt(l, 2));
  MoveTo(LinePt(l, 3));
  WinTestMouseButton(0, false);
  Idle();
  ASSERT_EQ(Ans().moves.size(), 1u);
  EXPECT_EQ(Ans().moves[0].first, 4u);
}

// ---- Find ----------------------------------------------------------------------------------

TEST_F(RefActTest, FindOpensClosedAncestorsToTheHit) {
  Obj* l = List(0);
  // The ref is 1000000 + 1000 * 205 + 7, a leaf of 1205, which is a child of 3. Both are closed at
  // the start, so the search has to look below closed lines and then open these two.
  QueryText() = u"1205007";
  intptr_t found = 0;
  OnUI([&] { found = l->send("Find"_fc); });
  EXPECT_EQ(found, 1);
  uint32_t sel = 0;
  OnUI([&] { sel = uint32_t(l->send("RbGS"_fc)); });
  EXPECT_EQ(sel, 1205007u);
  OnUI([&] {
    EXPECT_TRUE(l->send("RbGF"_fc, 3) & RebExpanded);
    EXPECT_TRUE(l->send("RbGF"_fc, 1205) & RebExpanded);
  });
  // Find next skips the hit's own name: the only match is not found again, the list beeps.
  WinTestTakeBeeps();
  OnUI([&] { found = l->send("FdNx"_fc); });
  EXPECT_EQ(found, 0);
  EXPECT_EQ(WinTestTakeBeeps().size(), 1u);
  OnUI([&] { sel = uint32_t(l->send("RbGS"_fc)); });
  EXPECT_EQ(sel, 1205007u);
  QueryText() = u"Ref 3";
  OnUI([&] { found = l->send("RbFd"_fc, 2); });
  EXPECT_EQ(found, 1);
  OnUI([&] { sel = uint32_t(l->send("RbGS"_fc)); });
  EXPECT_EQ(sel, 3u) << "backward from 1205007 the nearest name above is line 3's own";
}

TEST_F(RefActTest, ForwardFindWithoutSelectionTestsTheLastLine) {
  Obj* l = List(0);
  RNList refs;
  for (uint32_t r : {1000001u, 1000002u, 1000003u}) refs.Add(int32_t(r));
  // Replaces the lines by these three refs and leaves nothing selected, so the start of the search
  // depends on the direction alone.
  OnUI([&] { l->send("RbLS"_fc, &refs); });
  ASSERT_EQ(Count(l), 3);
  TString text(u"1000003");
  intptr_t found = 0;
  OnUI([&] { found = l->send("RbFS"_fc, &text, 1); });
  EXPECT_EQ(found, 1);
  EXPECT_EQ(Selected(l), std::vector<int32_t>{2});
  // Backward without a selection starts at the last line too.
  OnUI([&] { l->send("RpSZ"_fc); });
  text = TString(u"1000001");
  OnUI([&] { found = l->send("RbFS"_fc, &text, 1 | 4); });
  EXPECT_EQ(found, 1);
  EXPECT_EQ(Selected(l), std::vector<int32_t>{0});
}

TEST_F(RefActTest, NothingFoundBeeps) {
  Obj* l = List(0);
  // Takes the beeps left by earlier steps, so that the count below belongs to this search.
  WinTestTakeBeeps();
  QueryText() = u"no such name";
  // Starts as 1, so the 0 expected below has to come from the call.
  intptr_t found = 1;
  OnUI([&] { found = l->send("Find"_fc); });
  EXPECT_EQ(found, 0);
  EXPECT_EQ(WinTestTakeBeeps().size(), 1u);
  EXPECT_TRUE(Selected(l).empty());
  // A cancelled query searches nothing.
  QueryText().clear();
  OnUI([&] { found = l->send("Find"_fc); });
  EXPECT_EQ(found, 0);
  EXPECT_TRUE(WinTestTakeBeeps().empty());
}

TEST_F(RefActTest, AStopAfter16384TestsLeavesTheListAsItWas) {
  installStopper();
  Obj* l = List(0);
  // Gives the list a selection that the cancelled search has to leave in place.
  Click(l, 0);
  const std::vector<uint32_t> before = Refs(l);
  // Set only after the list is filled and clicked, so that the stopper answers for the search
  // alone.
  gStopping = true;
  gPolls = 0;
  // No name contains this text, so the search runs on below the closed lines. The tree's 100,000
  // refs are more than enough to reach the 16,384th test.
  TString text(u"no such name");
  intptr_t found = 0;
  WinTestTakeBeeps();
  OnUI([&] { found = l->send("RbFS"_fc, &text, 1); });
  EXPECT_EQ(found, kQueryCancelled);
  EXPECT_EQ(gPolls.load(), 1) << "polled once, at the 16,384th test";
  EXPECT_EQ(Refs(l), before);
  EXPECT_EQ(Selected(l), std::vector<int32_t>{0});
  // A cancelled search differs from a failed one: it answers kQueryCancelled instead of 0 and does
  // not beep.
  EXPECT_TRUE(WinTestTakeBeeps().empty());
}

}  // namespace
}  // namespace ft
