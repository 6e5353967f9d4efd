// Panes and root panes: child layout, limits, hit tests, reading and tab order, the
// keysink and the default button, and forgetting an item that goes away.
#include "facade_fixture.h"

namespace ft {
namespace {

using PaneTest = FacadeTest;

// Walks the links that the root pane itself keeps, so the tests check the stored order rather than
// sorting again.
std::vector<ModuleData*> readingOrder(ModuleData* root) {
  std::vector<ModuleData*> out;
  for (ModuleData* i = RootPaneDataOf(root)->orderFirst; i; i = ItemDataOf(i)->orderNext) out.push_back(i);
  return out;
}

// Items are ordered by top, then left. For equal corners the later one comes first, so d precedes
// b; a, at the same top but left 50, follows both, and c is last with top 40.
TEST_F(PaneTest, ReadingOrderByTopThenLeft) {
  ModuleData* a = Make(cls->plain, TRect(50, 10, 60, 20));
  ModuleData* b = Make(cls->plain, TRect(10, 10, 20, 20));
  ModuleData* c = Make(cls->plain, TRect(0, 40, 10, 50));
  ModuleData* d = Make(cls->plain, TRect(10, 10, 30, 30));  // same corner as b, added later
  EXPECT_EQ(readingOrder(root), (std::vector<ModuleData*>{d, b, a, c}));
  int first = -1;
  // The return value only says that the question was answered; whether a comes before c is written
  // to first.
  EXPECT_EQ(root->send("RIBf"_fc, a, c, &first), 1);
  EXPECT_EQ(first, 1);
  // A move re-sorts; moved onto b's corner it comes before b.
  a->send("IMve"_fc, -40, 0);
  // Moving a by -40 takes its left from 50 to 10, the corner b and d already share. The item
  // placed last goes in front of its equals, while d and b keep their order.
  EXPECT_EQ(readingOrder(root), (std::vector<ModuleData*>{a, d, b, c}));
  TRect r(0, 0, 5, 5);
  // Setting a rectangle re-sorts just as a move does: the new top of 0 puts c ahead of the items
  // at top 10.
  c->send("ISRt"_fc, &r);
  EXPECT_EQ(readingOrder(root).front(), c);
}

// Without a keysink the search starts after the first item and wraps round to it. Three willing
// items therefore give index 1, while a willing first item among unwilling ones is reached again
// at index 0.
TEST_F(PaneTest, TabOrderWithAndWithoutAKeysink) {
  struct Case {
    const char* what;
    std::vector<bool> accepts;  // in reading order
    int keysink;                // index, -1 for none
    int forward;
    int want;                   // index, -1 for none
  } cases[] = {
      {"first acceptable: the second gets it", {true, true, true}, -1, 1, 1},
      {"only one acceptable", {true, false, false}, -1, 1, 0},
      {"first not acceptable: the first acceptable", {false, true, true}, -1, 1, 1},
      {"wraps from the last", {true, false, true}, 2, 1, 0},
      {"backward", {true, true, true}, 1, 0, 0},
      {"backward wraps", {true, true, true}, 0, 0, 2},
      {"none accepts: no keysink", {false, false}, -1, 1, -1},
  };
  for (const Case& c : cases) {
    std::vector<ModuleData*> items;
    for (size_t i = 0; i < c.accepts.size(); ++i) {
      // Each item lies 20 below the one before, so the order of creation is also the reading order
      // and the indexes in the table hold for both.
      ModuleData* it = Make(cls->keysink, TRect(10, 10 + 20 * int(i), 50, 25 + 20 * int(i)));
      // With 1 the item always accepts the keysink, with -1 it refuses.
      it->send("ISAK"_fc, c.accepts[i] ? 1 : -1);
      items.push_back(it);
    }
    root->send("RSwK"_fc, c.keysink >= 0 ? items[c.keysink] : nullptr);
    Log().clear();
    root->send("PNKs"_fc, c.forward);
    ModuleData* want = c.want >= 0 ? items[c.want] : nullptr;
    EXPECT_EQ(FromWord<ModuleData*>(root->send("RGKs"_fc)), want) << c.what;
    if (want) {
      EXPECT_TRUE(want->send("IIKs"_fc)) << c.what;
      auto n = Of("IKVt"_fc, want);
      ASSERT_FALSE(n.empty()) << c.what;
      // The notice to the new keysink carries the direction of travel as its third argument: 1 for
      // forward, -1 for backward.
      EXPECT_EQ(n.back().c, c.forward ? 1 : -1) << c.what;
    }
    // The items of one case must be gone before the next, or they would join its tab order.
    root->send("RSwK"_fc, nullptr);
    for (ModuleData* it : items) it->send("Dspo"_fc);
  }
}

TEST_F(PaneTest, KeysinkNeedsAWillingItem) {
  ModuleData* plain = Make(cls->plain, TRect(0, 0, 10, 10));
  ModuleData* ks = Make(cls->keysink, TRect(0, 20, 10, 30));
  // A refused switch answers 0, an accepted one 1.
  EXPECT_EQ(root->send("RSwK"_fc, plain), 0);  // not keysinkable
  EXPECT_EQ(root->send("RSwK"_fc, ks), 1);
  EXPECT_EQ(ItemDataOf(ks)->flags & iflKeysink, iflKeysink);
  ks->send("IEnl"_fc, 0);  // a disabled item cannot be the keysink
  EXPECT_EQ(ks->send("IAcK"_fc, 0), 0);
  ks->send("ISAK"_fc, 1);  // unless it always accepts
  EXPECT_EQ(ks->send("IAcK"_fc, 0), 1);
  // Always accepting overrides the class as well as the disabled state: the plain item refused
  // above can now take the keysink.
  plain->send("ISAK"_fc, 1);
  EXPECT_EQ(root->send("RSwK"_fc, plain), 1);
  // Only one item holds the keysink flag, so the switch must clear it on the former holder.
  EXPECT_EQ(ItemDataOf(ks)->flags & iflKeysink, 0u);
}

TEST_F(PaneTest, DefaultButtonSwitches) {
  ModuleData* plain = Make(cls->plain, TRect(0, 0, 10, 10));
  ModuleData* b1 = Make(cls->bold, TRect(0, 20, 10, 30));
  ModuleData* b2 = Make(cls->bold, TRect(0, 40, 10, 50));
  // An item that is no button cannot become the bold one, and the request answers 0.
  EXPECT_EQ(root->send("RSwB"_fc, plain), 0);
  // Setting the default button makes it bold at once, which gives the switch below something to
  // take away.
  root->send("RSDB"_fc, b1);
  EXPECT_TRUE(b1->send("IIBd"_fc));
  EXPECT_EQ(root->send("RSwB"_fc, b2), 1);
  EXPECT_FALSE(b1->send("IIBd"_fc));
  EXPECT_TRUE(b2->send("IIBd"_fc));
  EXPECT_EQ(FromWord<ModuleData*>(root->send("RGBd"_fc)), b2);
  // Deactivated, the window remembers; reactivated, the same item is bold again.
  root->send("ISAt"_fc, 0);
  EXPECT_EQ(FromWord<ModuleData*>(root->send("RGBd"_fc)), b2);
  root->send("ISAt"_fc, 1);
  EXPECT_EQ(FromWord<ModuleData*>(root->send("RGBd"_fc)), b2);
}

TEST_F(PaneTest, AnItemGoingAwayIsForgottenInEveryRole) {
  ModuleData* ks = Make(cls->keysink, TRect(0, 0, 10, 10));
  ModuleData* bold = Make(cls->bold, TRect(0, 20, 10, 30));
  ModuleData* grab = Make(cls->plain, TRect(0, 40, 10, 50));
  ModuleData* other = Make(cls->plain, TRect(0, 60, 10, 70));
  RootPaneData* rp = RootPaneDataOf(root);
  root->send("RSwK"_fc, ks);
  root->send("RSDB"_fc, bold);
  // The mouse roles are written directly into the root pane's data, which puts one item in all
  // three without any real mouse input.
  rp->capture = grab;
  rp->spaceButton = grab;
  rp->hoverItem = grab;

  Log().clear();
  ks->send("Dspo"_fc);
  EXPECT_EQ(rp->keysink, nullptr);
  EXPECT_EQ(rp->lastKeysink, nullptr);
  // Only the deactivation notice of the item itself; no keysink switch is told.
  for (const Rec& r : Of("IKVt"_fc)) EXPECT_EQ(r.a, 0);
  // The root pane carries the keysink flag on behalf of its children, so it has to drop it along
  // with the last holder.
  EXPECT_FALSE(ItemDataOf(root)->flags & iflKeysink);

  Log().clear();
  bold->send("Dspo"_fc);
  EXPECT_EQ(rp->bold, nullptr);
  EXPECT_EQ(rp->defBold, nullptr);
  auto n = Of("INBd"_fc, bold);
  ASSERT_EQ(n.size(), 1u);
  // The notice names the new bold item first and the old one second. Zero and the item itself mean
  // that bold was lost with no successor.
  EXPECT_EQ(n[0].a, 0);
  EXPECT_EQ(n[0].b, ToWord(bold));

  // A capturing item leaves neither the capture nor the space-bar button behind, and the
  // window's capture it held is released.
  const intptr_t hwnd = window->send("Fmkw"_fc);
  ASSERT_NE(hwnd, 0);
  // The window takes a real capture here, so that the check after the disposal shows a release and
  // not merely a capture that never existed.
  ASSERT_EQ(window->send("Fcap"_fc), hwnd);
  grab->send("Dspo"_fc);
  EXPECT_EQ(window->send("Fgcp"_fc), 0);
  EXPECT_EQ(rp->capture, nullptr);
  EXPECT_EQ(rp->spaceButton, nullptr);
  EXPECT_EQ(rp->hoverItem, nullptr);
  // Items sit in two linked lists, the reading order and the pane's children. Both must be
  // unlinked, and with one child left it is both first and last.
  EXPECT_EQ(readingOrder(root), (std::vector<ModuleData*>{other}));
  EXPECT_EQ(PaneDataOf(root)->firstChild, other);
  EXPECT_EQ(PaneDataOf(root)->lastChild, other);
}

// The pane grows by 60 in width and 20 in height. The item that moves right goes from 150 to 210,
// and the wide one stretches its right edge from 190 to 250 while moving down from 40 to 60.
TEST_F(PaneTest, ChildrenFollowThePaneByTheirOptions) {
  ModuleData* pane = MakePane(TRect(0, 0, 200, 100));
  ModuleData* fixed = Make(cls->plain, TRect(10, 10, 50, 30), pane);
  ModuleData* right = Make(cls->plain, TRect(150, 10, 190, 30), pane);
  right->send("ISRz"_fc, iflMoveRight, 0);
  ModuleData* wide = Make(cls->plain, TRect(10, 40, 190, 90), pane);
  wide->send("ISRz"_fc, iflStretchWidth | iflMoveDown, 0);
  TRect r(0, 0, 260, 120);
  EXPECT_EQ(pane->send("ISRt"_fc, &r), 1);
  EXPECT_EQ(RectOf(fixed), TRect(10, 10, 50, 30));
  EXPECT_EQ(RectOf(right), TRect(210, 10, 250, 30));
  EXPECT_EQ(RectOf(wide), TRect(10, 60, 250, 110));
  // Setting the rectangle the pane already has answers 0 for no change.
  EXPECT_EQ(pane->send("ISRt"_fc, &r), 0);
  // Keep-children leaves them alone.
  pane->send("ISRz"_fc, iflKeepChildren, 0);
  TRect r2(0, 0, 300, 120);
  pane->send("ISRt"_fc, &r2);
  // The pane grew by another 40, which would have taken this item to 250 had the children
  // followed.
  EXPECT_EQ(RectOf(right), TRect(210, 10, 250, 30));
}

TEST_F(PaneTest, PaneLimitsComeFromStretchingChildren) {
  ModuleData* pane = MakePane(TRect(0, 0, 200, 100));
  ModuleData* child = Make(cls->plain, TRect(10, 10, 110, 50), pane);
  child->send("ISRz"_fc, iflStretchWidth, 0);
  // In a limits rectangle, left and right are the smallest and largest width, top and bottom the
  // same for height. The child is 100 wide, so it can give up 50 and gain nothing; the 200 wide
  // pane inherits that as 150 to 200.
  TRect lim(50, 0, 100, 16383);  // max width equal to its width
  child->send("ISLt"_fc, &lim);
  TRect mm;
  pane->send("IGMM"_fc, &mm);
  EXPECT_EQ(mm.right, 200);  // the pane cannot grow wider
  EXPECT_EQ(mm.left, 150);   // nor shrink the child below 50
  // The child does not stretch in height, so it puts no lower limit on the pane's height.
  EXPECT_EQ(mm.top, 0);
  TRect best(0, 0, 10, 10);
  EXPECT_EQ(pane->send("IBRt"_fc, &best, nullptr, nullptr), 0);
  // The rectangle passed in is overwritten with the pane's present one, not used as a wish.
  EXPECT_EQ(best, TRect(0, 0, 200, 100));
}

TEST_F(PaneTest, HitTestFindsTheTopmostDeepestItem) {
  ModuleData* pane = MakePane(TRect(0, 0, 200, 200));
  ModuleData* under = Make(cls->plain, TRect(10, 10, 100, 100), pane);
  // Added after the item it overlaps, this one lies on top, so (60, 60), which is in both, must
  // find it.
  ModuleData* over = Make(cls->plain, TRect(50, 50, 150, 150), pane);
  // Added last and covering nearly everything, this item would win most of the hits if hidden
  // items counted.
  ModuleData* hidden = Make(cls->plain, TRect(0, 0, 300, 300));
  hidden->send("ITnt"_fc, 0);
  struct Case {
    TPoint p;
    // With 0 only items that are not panes are found, so bare pane area gives null. With 1 the
    // deepest pane is the answer there, and the root pane where no other pane lies.
    int panes;
    ModuleData* want;
  } cases[] = {
      {{60, 60}, 0, over}, {{20, 20}, 0, under}, {{180, 20}, 0, nullptr}, {{180, 20}, 1, pane},
      {{250, 250}, 1, root}, {{450, 20}, 1, nullptr},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FromWord<ModuleData*>(root->send("PNFP"_fc, &c.p, c.panes)), c.want) << c.p.x << "," << c.p.y;
}

TEST_F(PaneTest, CloseRequestGoesToTheWindow) {
  Log().clear();
  // The argument selects the message to the window: 1 sends 'ClRe' and 0 sends 'Clos'.
  root->send("PCRq"_fc, 1);
  auto closes = Of("ClRe"_fc, window);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].a, -1201);
  root->send("PCRq"_fc, 0);
  EXPECT_EQ(Of("Clos"_fc, window).size(), 1u);
}

TEST_F(PaneTest, DrawingReachesShownChildrenInTheRegion) {
  ModuleData* a = Make(cls->plain, TRect(0, 0, 10, 10));
  ModuleData* b = Make(cls->plain, TRect(100, 100, 110, 110));
  ModuleData* c = Make(cls->plain, TRect(0, 20, 10, 30));
  c->send("ITnt"_fc, 0);
  Log().clear();
  TRgn rgn;
  // The region leaves out b by position, while c lies within it and is skipped only because it is
  // hidden.
  rgn.DefineRect(TRect(0, 0, 50, 50));
  root->send("IUpd"_fc, nullptr, &rgn);
  EXPECT_EQ(Of("IUpd"_fc, a).size(), 1u);
  EXPECT_TRUE(Of("IUpd"_fc, b).empty());
  EXPECT_TRUE(Of("IUpd"_fc, c).empty());
  EXPECT_FALSE(Of("WRGr"_fc, window).empty());  // the graf went back
  // A frame of either type answers 2; another type is reported and draws nothing.
  EXPECT_EQ(DrawItemFrame(a, nullptr, nullptr, 1), 2);
  EXPECT_EQ(DrawItemFrame(a, nullptr, nullptr, 2), 2);
  // The debug count keeps running, so only the difference shows that the bad frame type was
  // reported exactly once.
  const long before = DebugCount();
  DebugSetQuiet(true);
  EXPECT_EQ(DrawItemFrame(a, nullptr, nullptr, 3), 2);
  DebugSetQuiet(false);
  EXPECT_EQ(DebugCount() - before, 1);
}

}  // namespace
}  // namespace ft

namespace ft {
namespace {

using RootPaneTest = FacadeTest;

TEST_F(RootPaneTest, SizingFromTheWindowAndFittingTheWindow) {
  ModuleData* work = MakePane(TRect(0, 0, 400, 300));
  // This item sits one level down, so it can follow the window only if the pane between passes the
  // change on: 100 more in width takes its left from 350 to 450.
  ModuleData* right = Make(cls->plain, TRect(350, 10, 390, 30), work);
  right->send("ISRz"_fc, iflMoveRight, 0);
  // The client grew: the root pane and its children follow.
  TRect client(0, 0, 500, 300);
  Log().clear();
  root->send("ISRW"_fc, &client, nullptr);
  EXPECT_EQ(RectOf(root), TRect(0, 0, 500, 300));
  EXPECT_EQ(RectOf(right), TRect(450, 10, 490, 30));
  ASSERT_EQ(Of("WOfC"_fc, window).size(), 1u);
  EXPECT_EQ(Of("WOfC"_fc, window)[0].a, 0);
  // Following the origin: the left-top change moves the origin, the window is told the offset,
  // and the children are laid out again though the size stayed.
  root->send("ISFl"_fc, iflFollowOrigin, iflFollowOrigin);
  // Only the left and top changes are set. The 500 by 300 client is shifted by (10, 20) to end at
  // (510, 320), and the window is told the opposite offset, (-10, -20).
  TRect changes(10, 20, 0, 0);
  Log().clear();
  root->send("ISRW"_fc, &client, &changes);
  EXPECT_EQ(RectOf(root), TRect(10, 20, 510, 320));
  EXPECT_EQ(RootPaneDataOf(root)->origin, (TPoint{10, 20}));
  auto ofs = Of("WOfC"_fc, window);
  ASSERT_EQ(ofs.size(), 1u);
  EXPECT_EQ(ofs[0].a, -10);
  EXPECT_EQ(ofs[0].b, -20);
  // Child rectangles are in the same coordinates as the root pane's, so they shift with the
  // origin: 450 becomes 460 and 10 becomes 30.
  EXPECT_EQ(RectOf(right), TRect(460, 30, 500, 50));
  EXPECT_EQ(RootPaneDataOf(root)->rootFlags, 0u);

  // Fitting: the same right-bottom only moves (16), another size resizes (4); options restored.
  const intptr_t opts = root->send("IGRz"_fc);
  // The first rectangle shares its right-bottom (510, 320) with the root pane as it now stands,
  // though not its left-top; the second differs in both.
  TRect same(0, 0, 510, 320), other(0, 0, 300, 200);
  Log().clear();
  root->send("RSRt"_fc, &same);
  root->send("RSRt"_fc, &other);
  auto fits = Of("WSRx"_fc, window);
  ASSERT_EQ(fits.size(), 2u);
  EXPECT_EQ(fits[0].b, 16);
  EXPECT_EQ(fits[1].b, 4);
  EXPECT_EQ(root->send("IGRz"_fc), opts);
}

TEST_F(RootPaneTest, ReactivationGivesTheFocusBack) {
  ModuleData* a = Make(cls->keysink, TRect(0, 0, 10, 10));
  ModuleData* b = Make(cls->keysink, TRect(0, 20, 10, 30));
  // The second item gets the keysink on purpose: a root pane that merely picked the first willing
  // item on reactivation would choose a and fail.
  root->send("RSwK"_fc, b);
  root->send("ISAt"_fc, 0);
  EXPECT_EQ(FromWord<ModuleData*>(root->send("RGKs"_fc)), b);
  // Deactivating the root pane reaches its children too, including one that never held the
  // keysink.
  EXPECT_FALSE(a->send("IIAt"_fc));
  Log().clear();
  root->send("ISAt"_fc, 1);
  EXPECT_EQ(FromWord<ModuleData*>(root->send("RGKs"_fc)), b);
  auto n = Of("IKVt"_fc, b);
  ASSERT_FALSE(n.empty());
  // The first argument of the notice is the item that holds the keysink after the change.
  EXPECT_EQ(n.back().a, ToWord(b));
  // Show and hide only when the state changes.
  root->send("ShHd"_fc, 1);
  EXPECT_EQ(root->send("IGVs"_fc), 0);
  root->send("ShHd"_fc, 0);
  EXPECT_EQ(root->send("IGVs"_fc), -1);
  root->send("ShHd"_fc, 0);
  // Hiding twice leaves the state at -1 instead of counting down to -2, so hides do not pile up.
  EXPECT_EQ(root->send("IGVs"_fc), -1);
  root->send("ShHd"_fc, 1);
}

TEST_F(RootPaneTest, ScalingAPaneScalesItsChildrenAndFitsTheWindow) {
  ModuleData* pane = MakePane(TRect(0, 0, 100, 50));
  ModuleData* c = Make(cls->plain, TRect(10, 10, 30, 20), pane);
  Log().clear();
  // The factor is the fraction 3/2 and applies to positions as well as sizes: the child's left
  // goes from 10 to 15 and its right from 30 to 45.
  pane->send("IScl"_fc, 3, 2, 0);
  EXPECT_EQ(RectOf(pane), TRect(0, 0, 150, 75));
  EXPECT_EQ(RectOf(c), TRect(15, 15, 45, 30));
  // The window is fitted once for the whole operation, not again for each scaled child.
  EXPECT_EQ(Of("WSRx"_fc, window).size(), 1u);
}

}  // namespace
}  // namespace ft
