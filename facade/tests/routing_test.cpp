// Root pane routing, driven by sending the input selectors to the root pane: keys, tab
// order, shortcuts, the default button, captures, clicks, context menus, the wheel, help
// and the input observer.
#include "input_fixture.h"

namespace ft {
namespace {

using RoutingTest = InputTest;

// Bits of the flags word that goes with a key, combined with |. The mouse-button bits used further
// down, such as 0x10, lie below these in the same word, so a key can arrive with a button marked
// as held.
constexpr uint32_t kDown = 0x1000, kUp = 0x2000, kShift = 0x100, kCtrl = 0x200, kAlt = 0x400;

// The three probes are stacked from top to bottom and the keysink starts on a, the topmost.
// Forward keys therefore give b, while backward keys run off the top and wrap to c. An answer of 1
// goes with a moved keysink, and 0 with a key that left it alone.
TEST_F(RoutingTest, TabAndArrowsMoveTheKeysinkInReadingOrder) {
  ModuleData* a = Probe(TRect(10, 10, 50, 30));
  ModuleData* b = Probe(TRect(10, 40, 50, 60));
  ModuleData* c = Probe(TRect(10, 70, 50, 90));
  const struct {
    const char* what;
    uint32_t flags;
    int32_t key;
    intptr_t answer;
    ModuleData* after;
  } cases[] = {
      {"Tab", kDown, 9, 1, b},
      {"Shift+Tab wraps back", kDown | kShift, 9, 1, c},
      {"Control+Tab", kDown | kCtrl, 9, 0, a},
      {"Alt+Tab", kDown | kAlt, 9, 0, a},
      {"key-up of Tab", kUp, 9, 0, a},
      {"right arrow", kDown, 39, 1, b},
      {"down arrow", kDown, 40, 1, b},
      {"left arrow", kDown, 37, 1, c},
      {"up arrow", kDown, 38, 1, c},
      {"a letter", kDown, 'Q', 0, a},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Puts the keysink back on a so that a row does not depend on where the one before left it.
    // The log is cleared after this step, so messages caused by the reset are not counted.
    ASSERT_EQ(root->send("RSwK"_fc, a), 1);
    Log().clear();
    EXPECT_EQ(root->send("IOpK"_fc, k.flags, k.key), k.answer);
    EXPECT_EQ(RootPaneDataOf(root)->keysink, k.after);
    // Every item was offered the key after the keysink declined it.
    EXPECT_EQ(Of("IOpK"_fc, a).size(), k.flags & kUp ? 0u : 1u);
    // This counts ISAl over all logged items. A count of 1 whose receiver is the new keysink also
    // shows that a, which lost the role, got none.
    EXPECT_EQ(Of("ISAl"_fc).size(), k.after != a ? 1u : 0u);
    if (k.after != a) {
      EXPECT_EQ(Of("ISAl"_fc)[0].self, k.after);
    }
  }
}

// The keysink sits two panes deep and a second probe lies outside both panes, so an offer made
// along the keysink's line can be told from the later IOpA offer to the rest.
TEST_F(RoutingTest, TheKeysinksOwnersAndTheKeysinkAreOfferedKeysFirst) {
  ModuleData* pane = MakePane(TRect(0, 0, 200, 200));
  ModuleData* inner = MakePane(TRect(0, 0, 200, 200), pane);
  ModuleData* ks = Probe(TRect(10, 10, 50, 30), inner);
  ModuleData* other = Probe(TRect(10, 40, 50, 60));
  ASSERT_EQ(root->send("RSwK"_fc, ks), 1);
  // Panes answer no key: the keysink gets it next, and its use ends the routing.
  Answers()[{ks, "IOpK"_fc}] = 1;
  Log().clear();
  // Tab would move the keysink if nobody used it. The unchanged keysink and the lack of any IOpA
  // record together show that the routing stopped at ks.
  EXPECT_EQ(root->send("IOpK"_fc, kDown, 9), 1);
  EXPECT_EQ(Of("IOpK"_fc, ks).size(), 1u);
  EXPECT_TRUE(Of("IOpA"_fc).empty());
  EXPECT_EQ(RootPaneDataOf(root)->keysink, ks);
  // A disabled keysink is not offered the key; the after-key offer goes to the others.
  Answers().clear();
  // With the canned answers cleared and ks disabled, the 1 expected below can only come from the
  // IOpA answer given to other on the next line.
  ks->send("IEnl"_fc, 0);
  Answers()[{other, "IOpA"_fc}] = 1;
  Log().clear();
  EXPECT_EQ(root->send("IOpK"_fc, kDown, 'X'), 1);
  EXPECT_TRUE(Of("IOpK"_fc, ks).empty());
  EXPECT_EQ(Of("IOpA"_fc, other).size(), 1u);
  EXPECT_TRUE(Of("IOpA"_fc, ks).empty());
}

// Creation order is older, pane with inPane inside it, then newer. The offer runs backwards
// through that, and inPane takes the place of its pane rather than its own place by position on
// screen.
TEST_F(RoutingTest, AfterKeyOfferGoesNewestFirstAndSkipsHiddenPanes) {
  ModuleData* older = Probe(TRect(10, 10, 50, 30));
  ModuleData* pane = MakePane(TRect(0, 100, 200, 200));
  ModuleData* inPane = Probe(TRect(10, 110, 50, 130), pane);
  ModuleData* newer = Probe(TRect(10, 40, 50, 60));
  // Without a keysink the key has no first taker. No probe has a canned answer either, so the
  // offer runs through all three and the root answers 0.
  root->send("RSwK"_fc, 0);
  Log().clear();
  EXPECT_EQ(root->send("IOpK"_fc, kDown, 'X'), 0);
  std::vector<ModuleData*> order;
  for (const Rec& r : Of("IOpA"_fc)) order.push_back(r.self);
  EXPECT_EQ(order, (std::vector<ModuleData*>{newer, inPane, older}));
  // Hiding the pane is enough to leave out the probe inside it, although inPane itself is never
  // told to hide. The two probes outside still get their offer, hence the count of 2 below.
  pane->send("ITnt"_fc, 0);
  Log().clear();
  root->send("IOpK"_fc, kDown, 'X');
  EXPECT_TRUE(Of("IOpA"_fc, inPane).empty());
  EXPECT_EQ(Of("IOpA"_fc).size(), 2u);
}

// The keysink and the default button are different items here, so a click on ok can only come from
// the Enter handling and not from ks being the keysink.
TEST_F(RoutingTest, EnterClicksTheDefaultButtonUnlessAnItemUsesIt) {
  ModuleData* ks = Probe(TRect(10, 10, 50, 30));
  ModuleData* ok = Probe(TRect(10, 40, 50, 60));
  // The ICBB answer must be in place before RSwB is sent, because the next line requires ok to be
  // accepted as the default button.
  Answers()[{ok, "ICBB"_fc}] = 1;
  ASSERT_EQ(root->send("RSwB"_fc, ok), 1);
  ASSERT_EQ(root->send("RSwK"_fc, ks), 1);
  const struct {
    const char* what;
    uint32_t flags;
    bool used;  // an item answers the after-key offer
    intptr_t answer;
    // The number of ICDw and, equally, of ICUp that ok should get. A press by Enter is a full
    // click, down followed by up, so both are checked against this one count.
    size_t clicks;
  } cases[] = {
      {"Enter", kDown, false, 1, 1},
      {"Alt+Enter", kDown | kAlt, false, 0, 0},
      {"Shift+Enter", kDown | kShift, false, 0, 0},
      {"Enter used by an item", kDown, true, 1, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Canned answers survive from row to row and Log().clear() does not touch them, so the 0 has
    // to be written as well as the 1.
    Answers()[{ks, "IOpA"_fc}] = k.used ? 1 : 0;
    Log().clear();
    EXPECT_EQ(root->send("IOpK"_fc, k.flags, 13), k.answer);
    EXPECT_EQ(Of("ICDw"_fc, ok).size(), k.clicks);
    EXPECT_EQ(Of("ICUp"_fc, ok).size(), k.clicks);
    // Unlike a left click with the mouse, which moves the keysink to the clicked item, pressing
    // the default button by Enter leaves it on ks.
    EXPECT_EQ(RootPaneDataOf(root)->keysink, ks);
  }
}

// The shortcut table holds two entries per binding, code to item and item to code. The test
// follows both through binding, rebinding, removal and hiding, since a leftover in either
// direction would make an old key fire or block a new one.
TEST_F(RoutingTest, AltLetterShortcutsFireTheBoundItem) {
  ModuleData* x = Probe(TRect(10, 10, 50, 30));
  ModuleData* y = Probe(TRect(10, 40, 50, 60));
  TString altO(u"Alt+O");
  x->send("ISAc"_fc, &altO);
  TDict* s = RootPaneDataOf(root)->shortcuts;
  // The key is in the low 16 bits and the modifier flags are above it: 'O' is 0x4F and kAlt is
  // 0x400, which gives 0x0400004F.
  const intptr_t code = 'O' + intptr_t(kAlt) * 65536;
  EXPECT_EQ(s->Lookup(code), ToWord(x));
  EXPECT_EQ(s->Lookup(ToWord(x)), code);
  // The last row below relies on this: a character is tried as an Alt shortcut when there is no
  // keysink, whereas a keysink would be given the character itself.
  root->send("RSwK"_fc, 0);
  const struct {
    const char* what;
    uint32_t sel, flags;
    int32_t key;
    intptr_t answer;
    size_t clicks;
  } cases[] = {
      {"Alt+O down", "IOpK"_fc, kDown | kAlt, 'O', 1, 1},
      {"Alt+O up", "IOpK"_fc, kUp | kAlt, 'O', 0, 0},
      {"O without Alt", "IOpK"_fc, kDown, 'O', 0, 0},
      {"Alt+O with a button held", "IOpK"_fc, kDown | kAlt | 0x10, 'O', 0, 0},
      {"character o without keysink acts as Alt+O", "IKey"_fc, kDown, 'o', 1, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Log().clear();
    // The character row sends a lower-case 'o' without the Alt flag and still has to find the
    // entry stored under 'O' with kAlt, so both the case and the modifier are supplied on the way.
    EXPECT_EQ(root->send(k.sel, k.flags, k.key), k.answer);
    EXPECT_EQ(Of("ICDw"_fc, x).size(), k.clicks);
  }
  // Binding Alt+O to y takes it from x, both ways.
  y->send("ISAc"_fc, &altO);
  EXPECT_EQ(s->Lookup(code), ToWord(y));
  intptr_t v = 0;
  // After the rebinding x must have no entry left. Only the result of LookupOwn matters here, and
  // v is just a place for the value.
  EXPECT_FALSE(s->LookupOwn(ToWord(x), &v));
  EXPECT_EQ(s->Lookup(ToWord(y)), code);
  Log().clear();
  EXPECT_EQ(root->send("IOpK"_fc, kDown | kAlt, 'O'), 1);
  EXPECT_TRUE(Of("ICDw"_fc, x).empty());
  EXPECT_EQ(Of("ICDw"_fc, y).size(), 1u);
  // A new key for y leaves its old one unbound; key 0 removes y's shortcut.
  root->send("SKCt"_fc, y, 'P', kCtrl);
  EXPECT_FALSE(s->LookupOwn(code, &v));
  // The same packing with Control: 'P' is 0x50 and kCtrl is 0x200, so the code is 0x02000050.
  EXPECT_EQ(s->Lookup(ToWord(y)), 'P' + intptr_t(kCtrl) * 65536);
  root->send("SKCt"_fc, y, 0, 0);
  // A count of 0 proves that both directions of y's entry are gone, and also that the earlier
  // changes of owner and key left nothing behind.
  EXPECT_EQ(s->Count(), 0);
  // A hidden bound item is not fired.
  x->send("ISAc"_fc, &altO);
  x->send("ITnt"_fc, 0);
  Log().clear();
  EXPECT_EQ(root->send("IOpK"_fc, kDown | kAlt, 'O'), 0);
  EXPECT_TRUE(Of("ICDw"_fc, x).empty());
}

TEST_F(RoutingTest, CharactersGoToTheKeysink) {
  ModuleData* ks = Probe(TRect(10, 10, 50, 30));
  ASSERT_EQ(root->send("RSwK"_fc, ks), 1);
  // Any value other than 0 and 1 would do. It shows that the root hands back the keysink's own
  // answer instead of turning it into a plain yes or no.
  Answers()[{ks, "IKey"_fc}] = 5;
  Log().clear();
  EXPECT_EQ(root->send("IKey"_fc, kDown, 'o'), 5);
  ASSERT_EQ(Of("IKey"_fc, ks).size(), 1u);
  // The character arrives in lower case as it was sent, in contrast to the shortcut path, which
  // matches 'o' against 'O'.
  EXPECT_EQ(Of("IKey"_fc, ks)[0].b, 'o');
  EXPECT_TRUE(Of("IOpK"_fc).empty());
}

// The capture is held by drag and the keysink is ks, so the test can tell a key that was swallowed
// from one that still reached the keysink.
TEST_F(RoutingTest, KeysAreSwallowedDuringACapture) {
  ModuleData* ks = Probe(TRect(10, 10, 50, 30));
  ModuleData* drag = Probe(TRect(10, 40, 50, 60));
  ASSERT_EQ(root->send("RSwK"_fc, ks), 1);
  drag->send("IMCp"_fc, drag);
  EXPECT_EQ(RootPaneDataOf(root)->capture, drag);
  // Capturing on the root pane also makes it ask the window once, by WMCp. The WMRl checked after
  // Escape is its counterpart.
  EXPECT_EQ(Of("WMCp"_fc, window).size(), 1u);
  const struct {
    const char* what;
    uint32_t sel, flags;
    int32_t key;
    intptr_t answer;
    // Whether ks should see the key as IOpK. The plain Space row is the exception: it reaches ks,
    // and the answer is 0 because ks has no canned answer, while a swallowed key answers 1
    // although no item used it.
    bool offered;
  } cases[] = {
      {"a letter", "IOpK"_fc, kDown, 'Q', 1, false},
      {"Tab", "IOpK"_fc, kDown, 9, 1, false},
      {"Shift+Space", "IOpK"_fc, kDown | kShift, 32, 1, false},
      {"a character", "IKey"_fc, kDown, 'q', 1, false},
      {"Space", "IOpK"_fc, kDown, 32, 0, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Log().clear();
    EXPECT_EQ(root->send(k.sel, k.flags, k.key), k.answer);
    EXPECT_EQ(!Of("IOpK"_fc, ks).empty(), k.offered);
    EXPECT_TRUE(Of("IKey"_fc).empty());
    EXPECT_EQ(RootPaneDataOf(root)->keysink, ks);
  }
  // Escape cancels the capture and is left to the window.
  Log().clear();
  EXPECT_EQ(root->send("IOpK"_fc, kDown, 27), 0);
  EXPECT_EQ(Of("ICCp"_fc, drag).size(), 1u);
  // Ending a capture takes three steps that belong together: the item hears ICCp, the root forgets
  // it, and the window gets WMRl. If one were left out, clicks or keys would still be treated as
  // captured somewhere.
  EXPECT_EQ(RootPaneDataOf(root)->capture, nullptr);
  EXPECT_EQ(Of("WMRl"_fc, window).size(), 1u);
  // Without a capture, Escape still answers 0.
  Log().clear();
  EXPECT_EQ(root->send("IOpK"_fc, kDown, 27), 0);
  EXPECT_TRUE(Of("ICCp"_fc).empty());
}

TEST_F(RoutingTest, ClicksGoToTheItemUnderThePointOrTheCapture) {
  ModuleData* a = Probe(TRect(10, 10, 50, 30));
  ModuleData* b = Probe(TRect(10, 40, 50, 60));
  // The first two points lie inside a and b, as 20 is between 10 and 30 and 50 is between 40 and
  // 60. The third is outside both.
  TPoint inA{20, 20}, inB{20, 50}, nowhere{300, 250};
  EXPECT_EQ(root->send("ICDw"_fc, &inB, 0x10), 1);
  EXPECT_EQ(RootPaneDataOf(root)->keysink, b);
  ASSERT_EQ(Of("ICDw"_fc, b).size(), 1u);
  EXPECT_EQ(Of("ICDw"_fc, b)[0].c, 0x10);
  EXPECT_EQ(root->send("ICUp"_fc, &inB, 0x10), 1);
  EXPECT_EQ(Of("ICUp"_fc, b).size(), 1u);
  // Nothing under the point: answered, nobody told.
  Log().clear();
  EXPECT_EQ(root->send("ICDw"_fc, &nowhere, 0x10), 1);
  EXPECT_TRUE(Of("ICDw"_fc).empty());
  // A middle click does not move the keysink; a disabled item gets nothing.
  root->send("RSwK"_fc, a);
  Log().clear();
  root->send("ICDw"_fc, &inB, 0x40);
  EXPECT_EQ(RootPaneDataOf(root)->keysink, a);
  EXPECT_EQ(Of("ICDw"_fc, b).size(), 1u);
  // Disabling b takes it out of the routing entirely: the left click below neither reaches it nor
  // makes it the keysink, so a keeps that role.
  b->send("IEnl"_fc, 0);
  Log().clear();
  root->send("ICDw"_fc, &inB, 0x10);
  EXPECT_TRUE(Of("ICDw"_fc, b).empty());
  EXPECT_EQ(RootPaneDataOf(root)->keysink, a);
  // With a capture, a click anywhere goes to the capturing item.
  b->send("IEnl"_fc, 1);
  // b has to be enabled again before this, or the clicks below would mix the effect of the capture
  // with that of being disabled.
  b->send("IMCp"_fc, b);
  Log().clear();
  // The press lies over a and the release over no item, yet both must reach b. This is what lets a
  // drag continue outside the item where it began.
  root->send("ICDw"_fc, &inA, 0x10);
  root->send("ICUp"_fc, &nowhere, 0x10);
  EXPECT_EQ(Of("ICDw"_fc, b).size(), 1u);
  EXPECT_EQ(Of("ICUp"_fc, b).size(), 1u);
  EXPECT_TRUE(Of("ICDw"_fc, a).empty());
  // Releases the capture so that the hidden root below is tested with ordinary routing.
  b->send("IMRl"_fc);
  // A hidden root pane answers 0.
  root->send("ITnt"_fc, 0);
  Log().clear();
  // Compare the click on empty ground above, which answers 1: an answer of 0 means that the root
  // did not take the click at all.
  EXPECT_EQ(root->send("ICDw"_fc, &inA, 0x10), 0);
  EXPECT_EQ(root->send("ICUp"_fc, &inA, 0x10), 0);
  EXPECT_TRUE(Of("ICDw"_fc).empty());
}

// The bit 0x800 marks a double click. It is kept only if the item under the point is also
// lastClickItem. The second step finds a there, so b gets 0x810 reduced to 0x10 and becomes the
// last item; the third step then finds b and keeps 0x810.
TEST_F(RoutingTest, DoubleClicksCountOnlyOnTheItemOfTheFirstClick) {
  ModuleData* a = Probe(TRect(10, 10, 50, 30));
  ModuleData* b = Probe(TRect(10, 40, 50, 60));
  TPoint inA{20, 20}, inB{20, 50};
  const struct {
    const char* what;
    TPoint* at;
    uint32_t flags;
    ModuleData* got;
    intptr_t flagsGot;
    ModuleData* last;
  } steps[] = {
      {"click on a", &inA, 0x10, a, 0x10, a},
      {"double on b arrives single", &inB, 0x810, b, 0x10, b},
      {"double on b again counts", &inB, 0x810, b, 0x810, b},
      {"double on a arrives single", &inA, 0x810, a, 0x10, a},
  };
  // The steps build on each other through lastClickItem, so their order matters and nothing is
  // reset between them.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    Log().clear();
    root->send("ICDw"_fc, s.at, s.flags);
    ASSERT_EQ(Of("ICDw"_fc, s.got).size(), 1u);
    EXPECT_EQ(Of("ICDw"_fc, s.got)[0].c, s.flagsGot);
    EXPECT_EQ(RootPaneDataOf(root)->lastClickItem, s.last);
  }
}

TEST_F(RoutingTest, RightClickIsOfferedAsAContextMenuFirst) {
  ModuleData* pane = MakePane(TRect(0, 0, 200, 200));
  ModuleData* a = Probe(TRect(10, 10, 50, 30), pane);
  ModuleData* ks = Probe(TRect(10, 40, 50, 60));
  TPoint inA{20, 20};
  // With 1 the item has dealt with the menu and gets no click. With 0 the same press follows as an
  // ordinary ICDw. The root answers 1 either way.
  for (intptr_t handled : {1, 0}) {
    SCOPED_TRACE(handled);
    root->send("RSwK"_fc, ks);
    Answers()[{a, "ICxM"_fc}] = handled;
    Log().clear();
    EXPECT_EQ(root->send("ICDw"_fc, &inA, 0x20), 1);
    ASSERT_EQ(Of("ICxM"_fc, a).size(), 1u);
    EXPECT_EQ(Of("ICxM"_fc, a)[0].a, 20);
    EXPECT_EQ(Of("ICxM"_fc, a)[0].b, 0x20);
    EXPECT_EQ(Of("ICxM"_fc, a)[0].c, ToWord(a));
    EXPECT_EQ(Of("ICDw"_fc, a).size(), handled ? 0u : 1u);
    // A right click never moves the keysink.
    EXPECT_EQ(RootPaneDataOf(root)->keysink, ks);
  }
}

TEST_F(RoutingTest, WheelGoesToTheItemUnderThePoint) {
  ModuleData* a = Probe(TRect(10, 10, 50, 30));
  // The observer is placed away from both test points, so it hears of the wheel through IUNt and
  // is not itself the item under the point.
  ModuleData* observer = Probe(TRect(300, 200, 310, 210));
  root->send("RUsR"_fc, observer);
  TPoint inA{20, 20}, nowhere{200, 150};
  const struct {
    TPoint* at;
    int32_t notches;
    intptr_t answer;
  } cases[] = {{&inA, 2, 7}, {&inA, -1, 7}, {&nowhere, 1, 0}};
  for (const auto& k : cases) {
    Log().clear();
    EXPECT_EQ(root->send("IWhl"_fc, k.at, k.notches), k.answer);
    EXPECT_EQ(Of("IWhl"_fc, a).size(), k.answer ? 1u : 0u);
    if (k.answer) {
      EXPECT_EQ(Of("IWhl"_fc, a)[0].b, k.notches);
    }
    // The observer is told once per turn even in the last row, where no item is hit and the root
    // answers 0.
    ASSERT_EQ(Of("IUNt"_fc, observer).size(), 1u);
    EXPECT_EQ(Of("IUNt"_fc, observer)[0].a, intptr_t("IWhl"_fc));
    EXPECT_EQ(Of("IUNt"_fc, observer)[0].c, k.notches);
  }
}

TEST_F(RoutingTest, TheObserverSeesInputBeforeItIsRouted) {
  ModuleData* observer = Probe(TRect(300, 200, 310, 210));
  ModuleData* ks = Probe(TRect(10, 10, 50, 30));
  root->send("RUsR"_fc, observer);
  root->send("RSwK"_fc, ks);
  TPoint p{20, 20};
  Log().clear();
  root->send("IOpK"_fc, kDown, 'Q');
  root->send("IOpK"_fc, kUp, 'Q');  // ignored before the observer hears of it
  root->send("IKey"_fc, kDown, 'q');
  root->send("ICDw"_fc, &p, 0x10);
  std::vector<uint32_t> seen;
  for (const Rec& r : Of("IUNt"_fc, observer)) seen.push_back(uint32_t(r.a));
  // Four inputs are sent and three are expected, in the order of sending. The record's first
  // argument is the selector of the input, which is what gets compared here.
  EXPECT_EQ(seen, (std::vector<uint32_t>{"IOpK"_fc, "IKey"_fc, "ICDw"_fc}));
  // Sending 0 removes the observer, after which a key that it was told about before leaves no
  // IUNt.
  root->send("RUsR"_fc, 0);
  Log().clear();
  root->send("IOpK"_fc, kDown, 'Q');
  EXPECT_TRUE(Of("IUNt"_fc).empty());
}

// Help takes its item from three sources in turn: the item given, the one under the point, and the
// keysink. If that item has no help id, the search goes on to its owner, so a, which has none, is
// answered with 4711 and with pane as the item concerned.
TEST_F(RoutingTest, HelpIsBroadcastWithTheHelpIdOfTheItemConcerned) {
  ModuleData* pane = MakePane(TRect(0, 0, 200, 200));
  pane->send("ISHp"_fc, 4711);
  ModuleData* a = Probe(TRect(10, 10, 50, 30), pane);
  ModuleData* ks = Probe(TRect(10, 40, 50, 60));
  ks->send("ISHp"_fc, 99);
  ModuleData* viewer = Probe(TRect(300, 200, 310, 210));
  // The viewer has to be registered for HlpP before the requests, since that is how the broadcast
  // reaches it. The poRm at the end takes it off again.
  viewer->send("poAd"_fc, "HlpP"_fc);
  root->send("RSwK"_fc, ks);
  TPoint inA{20, 20};
  const struct {
    const char* what;
    ModuleData* item;
    TPoint* at;
    intptr_t id;
    ModuleData* who;
  } cases[] = {
      {"the item given", ks, nullptr, 99, ks},
      {"the item under the point, helped by its pane", nullptr, &inA, 4711, pane},
      {"the keysink", nullptr, nullptr, 99, ks},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Log().clear();
    root->send("RHpR"_fc, k.item, k.at);
    ASSERT_EQ(Of("HID "_fc, viewer).size(), 1u);
    EXPECT_EQ(Of("HID "_fc, viewer)[0].a, k.id);
    EXPECT_EQ(Of("HID "_fc, viewer)[0].c, ToWord(k.who));
  }
  (void)a;
  viewer->send("poRm"_fc, "HlpP"_fc);
}

}  // namespace
}  // namespace ft
