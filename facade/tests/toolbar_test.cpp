// Tool bars on a real top-level: rows read from button lists, commands to their targets,
// greyed buttons, class-level buttons, the best size, insertion with a screen scroll and the
// pixels of a tool bar against a golden.
#include <cairo.h>

#include <string>
#include <vector>

#include "facade/controls.h"
#include "facade/toolbar.h"
#include "field_fixture.h"

namespace ft {
namespace {

using Obj = ModuleData;

// ---- Command targets ---------------------------------------------------------------------------
struct Command {
  // Tells which handler ran: "TLHt" from onTLHt, "Save" from onSave.
  uint32_t sel;
  // The command's signature as the handler received it. For onTLHt it differs from sel, since that
  // one handler takes commands of different signatures.
  uint32_t sig;
  Obj* bar;
};
// The list is static and has no lock, so it outlives a test and SetUp has to empty it. Tests read
// it after ClickOn has waited for the click to be handled.
std::vector<Command>& Commands() {
  static std::vector<Command> c;
  return c;
}
intptr_t onTLHt(Obj*, uint32_t sig, Obj* bar, uint32_t) {
  Commands().push_back(Command{"TLHt"_fc, sig, bar});
  // 5 here, 7 in onSave and 0 for no target let a test tell from the answer of 'CtlH' alone which
  // route a command took.
  return 5;
}
intptr_t onSave(Obj*, uint32_t sig, Obj* bar, uint32_t) {
  Commands().push_back(Command{"Save"_fc, sig, bar});
  return 7;
}
// A target that knows the command 'Save' and one that knows none.
ClassData* targetClass(bool knowsSave) {
  static ClassData* plain = nullptr;
  static ClassData* saver = nullptr;
  // Both classes are built together, so the check on plain covers saver too.
  if (!plain) {
    plain = FromWord<ClassData*>(gModuleUIClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(plain, "TLHt"_fc, Hnd<onTLHt>);
    // saver derives from plain and so inherits 'TLHt'. When it records "Save", the command's own
    // handler was therefore preferred over the general one.
    saver = FromWord<ClassData*>(plain->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(saver, "Save"_fc, Hnd<onSave>);
  }
  return knowsSave ? saver : plain;
}

// A tool-bar button whose best rectangle is 40 x 22.
intptr_t fixedBest(Obj* self, TRect* out) {
  // Starts at the item's present left-top, so only the size is fixed. An item at (14, 14) answers
  // (14, 14, 54, 36).
  const TRect r = ItemDataOf(self)->rect;
  *out = TRect(r.left, r.top, r.left + 40, r.top + 22);
  return 1;
}
ClassData* fortyClass() {
  static ClassData* c = nullptr;
  if (!c) {
    // Overrides nothing but the best rectangle, so widths can be checked as plain sums that don't
    // depend on fonts or labels.
    c = FromWord<ClassData*>(gTBButtonClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(c, "IBRt"_fc, Hnd<fixedBest>);
  }
  return c;
}

// Adds two command targets and a list of bars to the field fixture. Objects are made, used and
// disposed of inside OnUI, while clicks and waits run from the test's own thread between those
// calls.
class ToolBarTest : public FieldTest {
 protected:
  void SetUp() override {
    FieldTest::SetUp();
    ASSERT_NE(gToolBarClass, nullptr);
    Commands().clear();
    OnUI([&] {
      plain = FromWord<Obj*>(targetClass(false)->send("New "_fc));
      saver = FromWord<Obj*>(targetClass(true)->send("New "_fc));
      Thread()->CurSetNotify(gWindowClass);
    });
  }
  void TearDown() override {
    OnUI([&] {
      // The bars go before the two targets, because they may still refer to them, and all go
      // before the base fixture is torn down.
      for (Obj* o : made) o->send("Dspo"_fc);
      plain->send("Dspo"_fc);
      saver->send("Dspo"_fc);
    });
    made.clear();
    FieldTest::TearDown();
  }
  // Makes a bar, fills it from lines, lays it out and fits its height. By default it leaves out
  // the class-level buttons, so a test sees only its own; pass 0 as flags to get them.
  Obj* MakeBar(const std::u16string& lines, uint32_t flags = tbfNoClassButtons, TRect r = TRect(10, 10, 390, 50)) {
    Obj* bar = Make(gToolBarClass, r, 0, flags);
    OnUI([&] {
      if (!lines.empty()) {
        TString text(lines);
        bar->send("TLAF"_fc, &text, 0);
      }
      bar->send("TLFx"_fc);
      // The owner gives the bar the height it asks for.
      TRect best;
      bar->send("IBRt"_fc, &best);
      TRect fit = ItemDataOf(bar)->rect;
      // Only the height is taken over; left, top and width stay as given. A best height of 30
      // turns the default 10..50 into 10..40.
      fit.bottom = fit.top + best.Height();
      bar->send("ISRt"_fc, &fit);
      win->send("WIRg"_fc, 0, 1);
    });
    Idle();
    // Hands the bar to TearDown for disposal. An object made directly with Make has to be added by
    // the test itself.
    made.push_back(bar);
    return bar;
  }
  // The children from left to right, as a copy of the pointers. A later insertion or removal in
  // the bar doesn't change a list already taken.
  std::vector<Obj*> Children(Obj* bar) {
    std::vector<Obj*> out;
    OnUI([&] {
      for (int i = 0; i < ItemContDataOf(bar)->count; ++i) out.push_back(FromWord<Obj*>(bar->send("ICGI"_fc, i)));
    });
    return out;
  }
  // The four-character keys in row order, which lets a test compare contents and order at once.
  std::vector<uint32_t> Keys(Obj* bar) {
    std::vector<uint32_t> out;
    for (Obj* c : Children(bar)) OnUI([&] { out.push_back(uint32_t(ItemContKeyOf(bar, c))); });
    return out;
  }
  TRect RectOf(Obj* item) {
    TRect r;
    OnUI([&] { r = ItemDataOf(item)->rect; });
    return r;
  }
  void ClickOn(Obj* item) {
    const TRect r = RectOf(item);
    // Item rectangles are relative to the window, so kX and kY turn the centre into a screen
    // point. An item spanning 10..50 is clicked at kX + 30.
    WinTestClick(kX + (r.left + r.right) / 2, kY + (r.top + r.bottom) / 2);
    Idle();
  }
  // Knows only 'TLHt'.
  Obj* plain = nullptr;
  // Knows 'Save' as well as the inherited 'TLHt'.
  Obj* saver = nullptr;
  std::vector<Obj*> made;
};

TEST_F(ToolBarTest, LinesGiveSeparatorsAndButtonsWithIconLabelAndTooltip) {
  // A line is a four-character key, an icon number, a tab, the label and optionally a tab and the
  // tooltip. "Save12\tSave\tSave the file" gives key 'Save', icon 12, a label and a tooltip; "(-"
  // after the key makes a separator; "ab" is too short to hold a key.
  Obj* bar = MakeBar(u"Sep1(-\nSave12\tSave\tSave the file\nOpenOpen\nab\nNewF7\tNew");
  const std::vector<Obj*> kids = Children(bar);
  ASSERT_EQ(kids.size(), 4u);  // the short line is reported and left out
  EXPECT_EQ(Keys(bar), (std::vector<uint32_t>{"Sep1"_fc, "Save"_fc, "Open"_fc, "NewF"_fc}));
  OnUI([&] {
    EXPECT_TRUE(IsKindOf(kids[0], gLine3DClass));
    EXPECT_EQ(ItemDataOf(kids[0])->rect.Width(), 6);
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(IsKindOf(kids[size_t(i)], gTBButtonClass));
    // ASSERT inside the lambda leaves only the lambda, which is enough to protect the dereference
    // below it.
    ASSERT_NE(ItemDataOf(kids[1])->tooltip, nullptr);
    EXPECT_EQ(ItemDataOf(kids[1])->tooltip->Str(), u"Save the file");
    EXPECT_EQ(ItemDataOf(kids[2])->tooltip, nullptr);
    EXPECT_EQ(ButtonDataOf(kids[1])->name->Str(), u"Save");
    EXPECT_EQ(ButtonDataOf(kids[2])->name->Str(), u"Open");
    // Buttons begin greyed; enabled, the shown text carries the icon.
    EXPECT_FALSE(itemEnabled(kids[1]));
    // 'TLEn' answers 1 when the bar has a button of that key and 0 when it has none, as for
    // 'Nope'.
    EXPECT_EQ(bar->send("TLEn"_fc, "Save"_fc, plain), 1);
    EXPECT_EQ(bar->send("TLEn"_fc, "Open"_fc, plain), 1);
    EXPECT_EQ(bar->send("TLEn"_fc, "Nope"_fc, plain), 0);
    TString shown;
    kids[1]->send("SGet"_fc, &shown);
    // The 12 is the icon number from the line, and the label follows the line break.
    EXPECT_EQ(shown.Str(), u"$[$^;*12]\nSave");
    kids[2]->send("SGet"_fc, &shown);
    EXPECT_EQ(shown.Str(), u"Open");  // no tab: icon 0, the whole rest is the label
    // Every button is as wide and high as the largest; the band is that height + 8.
    const TRect a = ItemDataOf(kids[1])->rect, b = ItemDataOf(kids[2])->rect, c = ItemDataOf(kids[3])->rect;
    EXPECT_EQ(a.Width(), b.Width());
    EXPECT_EQ(a.Width(), c.Width());
    EXPECT_EQ(a.left, ItemDataOf(kids[0])->rect.right);
    EXPECT_EQ(ToolBarDataOf(bar)->height, a.Height() + 8);
    // The 8 extra units of height are split into 4 above and 4 below. Across, the row starts at 10
    // + 4 = 14, the separator takes 14..20 and the first button begins at 20.
    EXPECT_EQ(a.top, 10 + 4);
    EXPECT_EQ(ItemDataOf(kids[0])->rect.left, 10 + 4);
  });
}

// The three buttons cover the three routes: saver has a handler for 'Save' itself, plain lacks one
// for 'Open' and gets 'TLHt' with that signature, and 'Quit' is never enabled and so has no
// target.
TEST_F(ToolBarTest, CommandsGoToTargetsAsSignaturesOrTLHt) {
  Obj* bar = MakeBar(u"Save\tSave\nOpen\tOpen\nQuit\tQuit");
  const std::vector<Obj*> kids = Children(bar);
  ASSERT_EQ(kids.size(), 3u);
  OnUI([&] {
    bar->send("TLEn"_fc, "Save"_fc, saver);
    bar->send("TLEn"_fc, "Open"_fc, plain);
  });
  struct Case {
    size_t button;
    uint32_t heard;  // 0: nothing
  } const cases[] = {{0, "Save"_fc}, {1, "TLHt"_fc}, {2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    // Emptied for each case, so the size check counts this click alone.
    Commands().clear();
    ClickOn(kids[c.button]);
    if (!c.heard) {
      EXPECT_TRUE(Commands().empty());
      continue;
    }
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Commands()[0].sel, c.heard);
    // Button 2 has already left through continue, so anything but button 0 is 'Open' here.
    EXPECT_EQ(Commands()[0].sig, c.button == 0 ? "Save"_fc : "Open"_fc);
    EXPECT_EQ(Commands()[0].bar, bar);
  }
  // The answers travel back through 'CtlH'.
  OnUI([&] {
    // Sent straight to the bar without a click, to read the answers 7, 5 and 0 of onSave, onTLHt
    // and no target.
    EXPECT_EQ(bar->send("CtlH"_fc, kids[0], ueLeftButton), 7);
    EXPECT_EQ(bar->send("CtlH"_fc, kids[1], ueLeftButton), 5);
    EXPECT_EQ(bar->send("CtlH"_fc, kids[2], ueLeftButton), 0);
  });
}

TEST_F(ToolBarTest, DisablingWithNullGreysTheButtonAndDropsItsTarget) {
  Obj* bar = MakeBar(u"Save\tSave");
  Obj* save = Children(bar)[0];
  OnUI([&] { bar->send("TLEn"_fc, "Save"_fc, saver); });
  ClickOn(save);
  // Proves that the target was live before it is taken away; otherwise the silence checked at the
  // end would prove nothing.
  ASSERT_EQ(Commands().size(), 1u);
  Commands().clear();
  OnUI([&] {
    EXPECT_EQ(bar->send("TLEn"_fc, "Save"_fc, nullptr), 1);
    EXPECT_FALSE(itemEnabled(save));
    intptr_t t = 0;
    // The entry has to be gone from the bar's table, not merely hold null.
    EXPECT_FALSE(ToolBarDataOf(bar)->targets.LookupOwn("Save"_fc, &t));
    // Skips the mouse and therefore the greyed state, which shows that the missing target alone
    // already stops the command.
    EXPECT_EQ(bar->send("CtlH"_fc, save, ueLeftButton), 0);
    EXPECT_EQ(bar->send("TLPr"_fc, "Nope"_fc), 0);
    EXPECT_EQ(bar->send("TLSt"_fc, "Nope"_fc, bfStick, -1), 0);
  });
  ClickOn(save);
  EXPECT_TRUE(Commands().empty());
}

TEST_F(ToolBarTest, AReplacingListKeepsTheClassLevelButtons) {
  OnUI([&] {
    TString cls(u"Help\tHelp");
    // The last argument 1 replaces the present list, while 0 adds to it. Sent to the class, the
    // list serves bars made afterwards.
    gToolBarClass->send("TLAF"_fc, &cls, 1);
    gToolBarClass->send("TLEn"_fc, "Help"_fc, saver);
  });
  // Flags 0 let the class's 'Help' button in, which the default flags of MakeBar would keep out.
  Obj* bar = MakeBar(u"", 0);
  OnUI([&] {
    TString first(u"One1\tOne\nTwo2\tTwo");
    bar->send("TLAF"_fc, &first, 0);
  });
  EXPECT_EQ(Keys(bar), (std::vector<uint32_t>{"One1"_fc, "Two2"_fc, "Help"_fc}));
  OnUI([&] {
    EXPECT_TRUE(itemEnabled(FromWord<Obj*>(bar->send("ICGI"_fc, 2))));  // the class target
    // The row has three buttons but the count is 2: 'One1' and 'Two2' are the bar's own, and
    // 'Help' comes after them.
    EXPECT_EQ(ToolBarDataOf(bar)->fixedCount, 2);
    TString second(u"Thr3\tThree");
    bar->send("TLAF"_fc, &second, 1);
  });
  EXPECT_EQ(Keys(bar), (std::vector<uint32_t>{"Thr3"_fc, "Help"_fc}));
  OnUI([&] {
    bar->send("TLFx"_fc);
    // The kept button moved left to follow the removed ones.
    Obj* three = FromWord<Obj*>(bar->send("ICGI"_fc, 0));
    Obj* help = FromWord<Obj*>(bar->send("ICGI"_fc, 1));
    EXPECT_EQ(ItemDataOf(help)->rect.left, ItemDataOf(three)->rect.right);
    // A tool bar made without the class's buttons has none.
    TString none(u"");
    // The class outlives the test, so its list and target are reset here to keep 'Help' out of
    // bars made later. The bar above keeps its button and target, as the click below shows.
    gToolBarClass->send("TLAF"_fc, &none, 1);
    gToolBarClass->send("TLEn"_fc, "Help"_fc, nullptr);
  });
  // saver has no handler for 'Help', so the inherited onTLHt records it.
  ClickOn(Children(bar)[1]);
  EXPECT_EQ(Commands().size(), 1u);  // the class-level target got 'Help'
}

TEST_F(ToolBarTest, BestWidthIsTheButtonsThePlusSeparatorsPlusTheFrame) {
  Obj* bar = MakeBar(u"");
  OnUI([&] {
    // Index -1 appends. The width is given as 0, and the 40 comes from fixedBest.
    bar->send("ICAd"_fc, "B1  "_fc, -1, 0, fortyClass(), 0, 0);
    TString sep(u"Sep (-");
    bar->send("TLAF"_fc, &sep, 0);
    bar->send("ICAd"_fc, "B2  "_fc, -1, 0, fortyClass(), 0, 0);
    bar->send("ICAd"_fc, "B3  "_fc, -1, 0, fortyClass(), 0, 0);
    TRect best;
    EXPECT_EQ(bar->send("IBRt"_fc, &best), 1);
    // 120 for the buttons, 6 for the separator and 8 for the frame make 134; 22 + 8 make 30. The
    // answer starts at (0, 0), not at the bar's place.
    EXPECT_EQ(best, TRect(0, 0, 3 * 40 + 6 + 8, 22 + 8));
    bar->send("TLFx"_fc);
    int32_t right = 0;
    // The row's width leaves the frame out: 126. Its right edge counts the bar's left and the left
    // frame: 10 + 4 + 126 = 140.
    EXPECT_EQ(bar->send("ICWA"_fc, &right), 3 * 40 + 6);
    EXPECT_EQ(right, 10 + 4 + 3 * 40 + 6);
    EXPECT_EQ(ToolBarDataOf(bar)->height, 30);
  });
}

TEST_F(ToolBarTest, InsertingAtTheLeftScrollsTheOthersOnScreen) {
  Obj* bar = MakeBar(u"Save12\tSave\nOpen11\tOpen\nPrnt13\tPrint");
  const std::vector<Obj*> before = Children(bar);
  // Copied before the insertion, which changes the items' own rectangles.
  std::vector<TRect> old;
  for (Obj* c : before) old.push_back(RectOf(c));
  // Discards the paints of the set-up, so that the later call returns only those caused by the
  // insertion.
  WinTestTakePaints();
  Obj* added = nullptr;
  // Index 0 puts the new button leftmost, and its width of 30 is the distance the others must
  // move.
  OnUI([&] { added = FromWord<Obj*>(bar->send("ICAd"_fc, "NewF"_fc, 0, 30, gTBButtonClass, 10, 0)); });
  Idle();
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(Children(bar).front(), added);
  for (size_t i = 0; i < before.size(); ++i) {
    TRect want = old[i];
    want.Offset(30, 0);
    EXPECT_EQ(RectOf(before[i]), want);
  }
  // The pixels moved by a scroll; what was painted afterwards is the new button's place,
  // not the buttons that moved.
  bool scrolled = false;
  TRgn painted;
  for (const WinTestPaint& p : WinTestTakePaints()) {
    if (p.hwnd != hwnd) continue;
    if (p.scrolled) scrolled = true;
    else
      for (const RECT& r : p.rects) {
        TRgn one;
        // Gathers the separate rectangles into one region, so a single point test answers for all
        // of them.
        one.DefineRect(TRect(r.left, r.top, r.right, r.bottom));
        painted.Union(one);
      }
  }
  EXPECT_TRUE(scrolled);
  // The centre of the rightmost button at its new place. Had the whole bar been repainted instead
  // of scrolled, this point would lie in the region.
  const TRect last = RectOf(before.back());
  EXPECT_FALSE(painted.PtInRgn(TPoint{(last.left + last.right) / 2, (last.top + last.bottom) / 2}));
}

std::string Golden(const std::string& name) { return std::string(KESTRUM_GOLDEN_DIR) + "/" + name; }

TEST_F(ToolBarTest, AToolBarMatchesItsGolden) {
  // 'Prnt' is never enabled below, so the image holds a greyed button beside enabled ones, and
  // 'NewF' and 'Open' are split from the rest by a separator.
  Obj* bar = MakeBar(u"NewF10\tNew\tNew file\nOpen11\tOpen\nSep1(-\nSave12\tSave\nPrnt13\tPrint");
  OnUI([&] {
    bar->send("TLEn"_fc, "NewF"_fc, plain);
    bar->send("TLEn"_fc, "Open"_fc, plain);
    bar->send("TLEn"_fc, "Save"_fc, plain);
    win->send("WIRg"_fc, 0, 1);
  });
  // Pending paints must be done before the capture, or the image would show the earlier state.
  Idle();
  cairo_surface_t* img = WinTestCaptureWindow(hwnd);
  ASSERT_NE(img, nullptr);
  WinGolden g = WinTestCompareGolden(img, Golden("toolbar.png"), KESTRUM_TEST_OUT);
  // EXPECT rather than ASSERT, so the surface is still released after a mismatch.
  EXPECT_TRUE(g.matched) << g.message;
  cairo_surface_destroy(img);
}

}  // namespace
}  // namespace ft

namespace ft {
namespace {

using ContainerTest = ToolBarTest;

TEST_F(ContainerTest, TheRowAnswersItsQueriesAndForgetsDisposedChildren) {
  // A plain container has no frame: the row starts at its left edge 10, not at 14 as in a tool
  // bar.
  Obj* cont = Make(gItemContClass, TRect(10, 60, 390, 80));
  made.push_back(cont);
  OnUI([&] {
    int32_t right = -1;
    // An empty row is 0 wide and its right edge is the container's left.
    EXPECT_EQ(cont->send("ICWA"_fc, &right), 0);
    EXPECT_EQ(right, 10);
    Obj* kids[3];
    const int32_t widths[3] = {30, 40, 50};
    for (int i = 0; i < 3; ++i)
      kids[i] = FromWord<Obj*>(cont->send("ICAd"_fc, intptr_t(i) + 101, -1, widths[i], gStaticTextClass, 0));
    // The first child takes 10..40, so the second spans 40..80. Top and bottom are the
    // container's.
    EXPECT_EQ(ItemDataOf(kids[1])->rect, TRect(40, 60, 80, 80));
    EXPECT_EQ(cont->send("ICWA"_fc, &right), 120);
    EXPECT_EQ(right, 130);
    // Strictly between the edges only.
    struct Find {
      int32_t x;
      // The keys are 101 to 103 from left to right. 40 is where the first two children meet and
      // belongs to neither; 10 and 130 are the row's outer edges.
      intptr_t key;
    } const finds[] = {{10, 0}, {11, 101}, {40, 0}, {41, 102}, {129, 103}, {130, 0}};
    for (const Find& f : finds) {
      Obj* item = nullptr;
      intptr_t key = -1;
      EXPECT_EQ(cont->send("ICFL"_fc, f.x, &item, &key), f.key) << f.x;
      // A miss overwrites the -1 with 0 and leaves item null.
      EXPECT_EQ(key, f.key);
      EXPECT_EQ(item == nullptr, f.key == 0);
    }
    EXPECT_EQ(FromWord<Obj*>(cont->send("ICGP"_fc, kids[1])), kids[0]);
    EXPECT_EQ(cont->send("ICGP"_fc, kids[0]), 0);
    EXPECT_EQ(cont->send("ICGI"_fc, 3), 0);
    // A shift by key moves that child and those right of it.
    cont->send("ICSB"_fc, 102, -10, 0);
    // The amount counts leftwards, so -10 moves right: the second child goes from 40 to 50 and the
    // third from 80 to 90, while the first stays.
    EXPECT_EQ(ItemDataOf(kids[0])->rect.left, 10);
    EXPECT_EQ(ItemDataOf(kids[1])->rect.left, 50);
    EXPECT_EQ(ItemDataOf(kids[2])->rect.left, 90);
    // Outside the container's rectangle nothing is found.
    TPoint outside{20, 90}, inside{20, 70};
    // The point's y of 90 is below the container's bottom of 80, though its x of 20 would hit the
    // first child.
    EXPECT_EQ(cont->send("PNFP"_fc, &outside, 0), 0);
    EXPECT_EQ(FromWord<Obj*>(cont->send("PNFP"_fc, &inside, 0)), kids[0]);
    // An index past the end is reported and the child goes at the end.
    const long reports = DebugCount();
    // There are three children, so index 9 becomes 3.
    Obj* late = FromWord<Obj*>(cont->send("ICAd"_fc, 104, 9, 10, gStaticTextClass, 0));
    EXPECT_EQ(DebugCount(), reports + 1);
    EXPECT_EQ(FromWord<Obj*>(cont->send("ICGI"_fc, 3)), late);
    // A child disposed by anyone leaves the row.
    kids[1]->send("Dspo"_fc);
    EXPECT_EQ(cont->send("ICIC"_fc), 3);
    EXPECT_EQ(FromWord<Obj*>(cont->send("ICGI"_fc, 1)), kids[2]);
    // The row doesn't close up: the third child still begins at 90, so 60 falls into the gap. Both
    // out pointers may be null.
    EXPECT_EQ(cont->send("ICFL"_fc, 60, nullptr, nullptr), 0);
    cont->send("ICRA"_fc);
    EXPECT_EQ(cont->send("ICIC"_fc), 0);
    EXPECT_EQ(cont->send("ICGI"_fc, 0), 0);
  });
}

}  // namespace
}  // namespace ft
