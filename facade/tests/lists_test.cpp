// The keyed-store outline list over a real store and its provider tree, the simple sorted list
// over a model, and the hex view with its substitution table, copy and goldens.
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "almo/almo.h"
#include "almo/almodb.h"
#include "almo/almopro.h"
#include "facade/box.h"
#include "facade/hexedit.h"
#include "facade/probox.h"
#include "facade/simbox.h"
#include "facade/slide.h"
#include "facade/tclipbrd.h"
#include "refbox_fixture.h"
#include "spine/vstore.h"
#include "teststore.h"
#include "testwin.h"

namespace ft {
namespace {

using Obj = ModuleData;

constexpr uint32_t kModSig = "TMod"_fc;
// The key under which an outline list stores open states in the provider; tests read them back
// with 'PoGR' under the same key.
constexpr uint32_t kStateKey = "OpnS"_fc;
// Line height in pixels. MakeOutline and MakeSimple set it and ClickLine computes with it. MakeHex
// does not set it, so clicks on a hex view count on lines of about this height.
constexpr int32_t kLine = 16;
constexpr uint32_t kLeaf = 0x10;  // a provider that holds no children

// ---- A model for the simple list ---------------------------------------------------------------
struct Model {
  // The order here is the order in which the list meets the entries before it sorts them.
  std::vector<uint32_t> refs;
  std::map<uint32_t, std::u16string> names;
};
// One instance serves the test thread and the user-interface thread. SetUp replaces it, so names
// left by one test do not reach the next.
Model& TheModel() {
  static Model m;
  return m;
}
// Answers 0 for a negative index or one past the end, so 0 can never be listed as a reference.
intptr_t mdEnum(Obj*, int32_t index) {
  const auto& r = TheModel().refs;
  return index >= 0 && size_t(index) < r.size() ? r[size_t(index)] : 0;
}
intptr_t mdName(Obj*, uint32_t ref, TString* out) {
  *out = TString(TheModel().names[ref]);
  // The lookup above uses operator[], so a reference without a name gets an empty one, which is
  // also added to the map.
  return 0;
}
// The subclass is made on first use and kept for the life of the process; later tests reuse it
// with its two methods already defined.
ClassData* ModelClass() {
  static ClassData* c = nullptr;
  if (!c) {
    c = FromWord<ClassData*>(gModuleUIClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(c, "mEnu"_fc, Hnd<mdEnum>);
    ModDefine(c, "mNam"_fc, Hnd<mdName>);
  }
  return c;
}
// The simple list calls the model through these selectors, so they have to match the ones
// ModelClass defines.
const SimBoxModel kModelSels{"mEnu"_fc, "mNam"_fc, 0, 0};

// References the owner filters out of the simple list.
std::vector<uint32_t>& Filtered() {
  static std::vector<uint32_t> f;
  return f;
}
// 1 means leave the reference out. With Filtered empty it answers 0 for every reference, so a test
// that installs it empties the list again when done.
intptr_t ownerFilter(Obj*, Obj*, uint32_t ref) {
  return std::find(Filtered().begin(), Filtered().end(), ref) != Filtered().end() ? 1 : 0;
}

// Bytes count up from 0x30, so the expected text is easy to work out: 20 bytes run from '0' (0x30)
// to 'C' (0x43). From 208 bytes on, the value wraps to 0.
std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(0x30 + i);
  return b;
}

// Providers are made on the user-interface thread.
class ListsTest : public RefBoxTest, protected TestStore {
 protected:
  // The directory comes before the store that Create makes. The checks stand outside the OnUI call
  // because an ASSERT inside the lambda would leave only the lambda, and SetUp would go on.
  void SetUp() override {
    RefBoxTest::SetUp();
    TheModel() = Model();
    ASSERT_NO_FATAL_FAILURE(MakeDir("lists"));
    OnUI([&] {
      Create(StoreModuleClass<kModSig>(), kModSig);
      model = FromWord<Obj*>(ModelClass()->send("New "_fc));
    });
    ASSERT_GT(mod, 0);
    ASSERT_NE(pro, nullptr);
    ASSERT_NE(ctl, nullptr);
  }
  // The lists go first, since they still refer to the model and the store. The directory is
  // removed only after Dispose, and the base fixture comes last.
  void TearDown() override {
    OnUI([&] {
      for (Obj* l : made) l->send("Dspo"_fc);
      made.clear();
      if (model) model->send("Dspo"_fc);
      Dispose();
    });
    RemoveDir();
    RefBoxTest::TearDown();
  }

  // The default height is 4 + 12 * 16 = 196, room for twelve lines. With root 0 the list shows the
  // whole tree, otherwise only what lies below root. The list is added to made, so TearDown
  // disposes of it.
  Obj* MakeOutline(uint32_t key = kStateKey, uint32_t root = 0, TRect r = TRect(10, 10, 310, 10 + 4 + 12 * kLine)) {
    const ProBoxOpts opts{store, key, 1, 0, root, 0, 0};
    Obj* l = Make(gProBoxClass, r, owner, uint32_t(0), &opts);
    made.push_back(l);
    SetLineSize(l, 300, kLine);
    return l;
  }
  // The list starts without a model; a test attaches one with 'RSGM' and can pass an explicit list
  // of references there.
  Obj* MakeSimple(uint32_t feats, TRect r = TRect(10, 10, 310, 10 + 4 + 12 * kLine)) {
    Obj* l = Make(gSimBoxClass, r, owner, feats);
    made.push_back(l);
    SetLineSize(l, 300, kLine);
    return l;
  }
  Obj* MakeHex(const std::vector<uint8_t>& bytes, TRect r = TRect(10, 10, 390, 10 + 4 + 18 + 8 * kLine)) {
    TMemory block;
    block.SetSize(bytes.size());
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(block.MemPtr(), bytes.data(), bytes.size());
    Obj* l = Make(gHxEditClass, r, &block);
    made.push_back(l);
    return l;
  }
  // Refs and levels of the lines (on the user-interface thread).
  static std::vector<uint32_t> RefsNow(Obj* l) {
    std::vector<uint32_t> out;
    // Reads the item table itself, so a test sees what the list holds at that moment, before a
    // tick has brought it up to date.
    RebItemList& items = *RefBoxDataOf(l)->items;
    for (int32_t i = 0; i < items.Count(); ++i) out.push_back(items.Data(i)->ref);
    return out;
  }
  static std::vector<int32_t> LevelsNow(Obj* l) {
    std::vector<int32_t> out;
    RebItemList& items = *RefBoxDataOf(l)->items;
    for (int32_t i = 0; i < items.Count(); ++i) out.push_back(items.Data(i)->level);
    return out;
  }
  // Searches from the first line and answers nullptr when ref is not shown, for instance because
  // its parent is closed.
  static RebItem* LineOf(Obj* l, uint32_t ref) {
    RebItemList& items = *RefBoxDataOf(l)->items;
    for (int32_t i = 0; i < items.Count(); ++i)
      if (items.Data(i)->ref == ref) return items.Data(i);
    return nullptr;
  }
  void Golden(const std::string& name) {
    OnUI([&] { InvalidateRect(hwnd, nullptr, 1); });
    // The repaint requested above has to be finished before the window is captured, or the picture
    // would show the old state.
    Idle();
    TestWinShot shot(hwnd);
    const WinGolden g =
        WinTestCompareGolden(shot.img, std::string(KESTRUM_GOLDEN_DIR) + "/" + name + ".png", KESTRUM_TEST_OUT);
    EXPECT_TRUE(g.matched) << g.message;
  }
  // Clicks the middle of line i of list l through the window system, with a modifier key
  // held when one is given.
  void ClickLine(Obj* l, int32_t i, int modifier = 0) {
    // The position is read on the user-interface thread, while the click itself is injected from
    // the test thread.
    TRect v;
    int32_t top = 0;
    OnUI([&] {
      v = SlideDataOf(l)->view;
      top = int32_t(l->send("Bgtp"_fc));
    });
    if (modifier) Key(modifier, true);
    WinTestClick(kX + v.left + 40, kY + v.top + (i - top) * kLine + kLine / 2);
    Idle();
    // The key is released only after Idle has let the click be handled; released earlier, the
    // click could be taken for a plain one.
    if (modifier) Key(modifier, false);
  }
  std::vector<uint32_t> Selected(Obj* l) {
    RNList sel;
    Ask(l, "RbGL"_fc, &sel, 0, 1, 1, 1);
    std::vector<uint32_t> out;
    for (int32_t i = 0; i < sel.Count(); ++i) out.push_back(uint32_t(sel.Enum(i)));
    return out;
  }

  // The object carries no data of its own: its methods read TheModel(). It is made in SetUp and
  // disposed of after the lists that use it.
  Obj* model = nullptr;
};

// ---- The outline list -----------------------------------------------------------------------------

TEST_F(ListsTest, NoticesWaitForTheTickAndAnEntryAddedThenDeletedLeavesNothing) {
  int32_t alpha = 0;
  OnUI([&] {
    alpha = Provider(u"Alpha");
    // 'PmSh' takes the parent first and then the entry; parent 0 puts the entry at the top level.
    pro->send("PmSh"_fc, 0, alpha);
  });
  Obj* l = MakeOutline();
  EXPECT_EQ(Refs(l), (std::vector<uint32_t>{uint32_t(alpha)}));
  // Everything below runs in one OnUI call, so the user-interface thread cannot go idle and tick
  // the list between two steps.
  OnUI([&] {
    const int32_t beta = Provider(u"Beta");
    const int32_t gamma = Provider(u"Gamma");
    // Gamma is put in before Beta, yet the lines come out as Alpha, Beta, Gamma: their order is
    // not that of the notices.
    pro->send("PmSh"_fc, 0, gamma);
    pro->send("PmSh"_fc, 0, beta);
    const int32_t ghost = Provider(u"Ghost");
    pro->send("PmSh"_fc, 0, ghost);
    pro->send("PmHd"_fc, ghost);
    // Recorded, not shown.
    EXPECT_EQ(RefsNow(l), (std::vector<uint32_t>{uint32_t(alpha)}));
    EXPECT_EQ(ProBoxDataOf(l)->dirty, 1);
    l->send("Task"_fc);
    EXPECT_EQ(RefsNow(l), (std::vector<uint32_t>{uint32_t(alpha), uint32_t(beta), uint32_t(gamma)}));
    // The last added entry still shown is selected.
    RNList sel;
    l->send("RbGL"_fc, &sel, 0, 1, 1, 1);
    EXPECT_EQ(sel.Count(), 1);
    // Ghost was added last but is gone again by the tick, so the selection falls to Beta, the one
    // added before it.
    EXPECT_EQ(sel.Enum(0), beta);
    EXPECT_EQ(ProBoxDataOf(l)->dirty, 0);
    EXPECT_EQ(ProBoxDataOf(l)->added.Count(), 0);
    EXPECT_EQ(ProBoxDataOf(l)->changed.Count(), 0);
    // A second tick without notices changes nothing.
    l->send("Task"_fc);
    EXPECT_EQ(RefsNow(l).size(), 3u);
    // Added and deleted between two ticks: no trace.
    const int32_t brief = Provider(u"Brief");
    pro->send("PmSh"_fc, 0, brief);
    pro->send("PmHd"_fc, brief);
    l->send("Task"_fc);
    EXPECT_EQ(RefsNow(l), (std::vector<uint32_t>{uint32_t(alpha), uint32_t(beta), uint32_t(gamma)}));
    EXPECT_EQ(ProBoxDataOf(l)->added.Count(), 0);
  });
}

// Starts from a > b > c with d beside a, then moves b under d. The list must drop the old line,
// build the new one with its child and correct both parents' arrows, all in one tick.
TEST_F(ListsTest, AMovedEntryShowsOnceUnderItsNewParentWithItsOpenState) {
  int32_t a = 0, b = 0, c = 0, d = 0;
  OnUI([&] {
    a = Provider(u"A");
    b = Provider(u"B");
    c = Provider(u"C");
    d = Provider(u"D");
    pro->send("PmSh"_fc, 0, a);
    pro->send("PmSh"_fc, a, b);
    pro->send("PmSh"_fc, b, c);
    pro->send("PmSh"_fc, 0, d);
  });
  Obj* l = MakeOutline();
  OnUI([&] {
    EXPECT_EQ(RefsNow(l), (std::vector<uint32_t>{uint32_t(a), uint32_t(d)}));
    l->send("RbDS"_fc, a, 1);
    l->send("RbDS"_fc, b, 1);
    EXPECT_EQ(RefsNow(l), (std::vector<uint32_t>{uint32_t(a), uint32_t(b), uint32_t(c), uint32_t(d)}));
    l->send("RPSt"_fc, d, 1);  // the new parent was opened before
    // 'PMov' takes the new parent first, then the entry that moves.
    ASSERT_EQ(pro->send("PMov"_fc, d, b), 0);
    l->send("Task"_fc);
    const std::vector<uint32_t> refs = RefsNow(l);
    EXPECT_EQ(refs, (std::vector<uint32_t>{uint32_t(a), uint32_t(d), uint32_t(b), uint32_t(c)}));
    // A line left behind under a would make this 2.
    EXPECT_EQ(std::count(refs.begin(), refs.end(), uint32_t(b)), 1);
    // The lines are a, d, b, c: b sits one below d, and c one below b. That c shows at all means b
    // kept its open state through the move.
    EXPECT_EQ(LevelsNow(l), (std::vector<int32_t>{1, 1, 2, 3}));
    ASSERT_NE(LineOf(l, b), nullptr);
    EXPECT_EQ(LineOf(l, b)->flags & (RebHasKids | RebExpanded), RebHasKids | RebExpanded);
    // The arrows follow: a lost its only child, d gained one.
    EXPECT_EQ(LineOf(l, a)->flags & RebHasKids, 0u);
    EXPECT_EQ(LineOf(l, d)->flags & (RebHasKids | RebExpanded), RebHasKids | RebExpanded);
  });
}

// The stored value tells three cases apart: 0 was never set and follows the provider's default,
// 0x8001 was set open, 0x8000 was set closed. Without the 0x8000 bit, an entry closed by the user
// would look like one never touched.
TEST_F(ListsTest, OpenStatesAreKeptInTheProviderUnderTheListsKey) {
  int32_t a = 0, b = 0, x = 0, y = 0;
  OnUI([&] {
    a = Provider(u"A");
    b = Provider(u"B");
    x = Provider(u"X", kProExpandable | kPrxOpenByDefault);
    y = Provider(u"Y");
    pro->send("PmSh"_fc, 0, a);
    pro->send("PmSh"_fc, a, b);
    pro->send("PmSh"_fc, 0, x);
    pro->send("PmSh"_fc, x, y);
  });
  Obj* l = MakeOutline();
  OnUI([&] {
    // Never set by the user: x follows its default, a stays closed.
    EXPECT_EQ(RefsNow(l), (std::vector<uint32_t>{uint32_t(a), uint32_t(x), uint32_t(y)}));
    EXPECT_EQ(pro->send("PoGR"_fc, x, kStateKey), 0);
    l->send("RbDS"_fc, a, 1);
    l->send("RbDS"_fc, x, 0);
    EXPECT_EQ(pro->send("PoGR"_fc, a, kStateKey), 0x8001);
    EXPECT_EQ(pro->send("PoGR"_fc, x, kStateKey), 0x8000);
    EXPECT_EQ(RefsNow(l), (std::vector<uint32_t>{uint32_t(a), uint32_t(b), uint32_t(x)}));
  });
  // A new list with the same key shows the stored states; another key the defaults.
  Obj* same = MakeOutline(kStateKey);
  Obj* other = MakeOutline("Othr"_fc);
  EXPECT_EQ(Refs(same), (std::vector<uint32_t>{uint32_t(a), uint32_t(b), uint32_t(x)}));
  EXPECT_EQ(Refs(other), (std::vector<uint32_t>{uint32_t(a), uint32_t(x), uint32_t(y)}));
}

// The root a is not a line of its own list. It stands at level 1, so its child b is shown at level
// 2, as it would be in the whole tree.
TEST_F(ListsTest, ABranchListShowsTheRootsDescendantsAtTheirDepth) {
  int32_t a = 0, b = 0, c = 0;
  OnUI([&] {
    a = Provider(u"A");
    b = Provider(u"B");
    c = Provider(u"C");
    pro->send("PmSh"_fc, 0, a);
    pro->send("PmSh"_fc, a, b);
    pro->send("PmSh"_fc, b, c);
  });
  Obj* l = MakeOutline(kStateKey, uint32_t(a));
  OnUI([&] {
    EXPECT_EQ(RefsNow(l), (std::vector<uint32_t>{uint32_t(b)}));
    EXPECT_EQ(RefBoxDataOf(l)->rootLevel, 1);
    EXPECT_EQ(LevelsNow(l), (std::vector<int32_t>{2}));
    EXPECT_EQ(l->send("RPOR"_fc, c), 1 - 1);  // opens b to show c
    EXPECT_EQ(RefsNow(l), (std::vector<uint32_t>{uint32_t(b), uint32_t(c)}));
    EXPECT_EQ(l->send("RpGT"_fc), ToWord(store));
  });
}

// 'RcMT' only asks whether the move is possible: 0 for yes, kPrxBadTarget for an entry that takes
// no children, -1 when nothing in the list can move there. 'RcMv' then carries it out.
TEST_F(ListsTest, DropsOntoContainersOnly) {
  int32_t a = 0, b = 0, leaf = 0;
  OnUI([&] {
    a = Provider(u"A");
    b = Provider(u"B");
    leaf = Provider(u"Leaf", kLeaf);
    pro->send("PmSh"_fc, 0, a);
    pro->send("PmSh"_fc, 0, b);
    pro->send("PmSh"_fc, 0, leaf);
  });
  Obj* l = MakeOutline();
  OnUI([&] {
    RNList moving;
    moving.Add(b);
    EXPECT_EQ(l->send("RcMT"_fc, &moving, leaf), kPrxBadTarget);
    EXPECT_EQ(l->send("RcMT"_fc, &moving, a), 0);
    RNList self;
    self.Add(a);
    EXPECT_EQ(l->send("RcMT"_fc, &self, a), -1);  // nothing of it may move there
    // Without the open state on a, the moved b would vanish from the lines below.
    l->send("RPSt"_fc, a, 1);
    l->send("RcMv"_fc, &moving, a);
    // The three lines read the same before and after the move, so the parent asked for here is
    // what shows that b has moved.
    EXPECT_EQ(pro->send("PoGP"_fc, b), a);
    EXPECT_EQ(RefsNow(l), (std::vector<uint32_t>{uint32_t(a), uint32_t(b), uint32_t(leaf)}));
  });
}

// ---- The simple list ------------------------------------------------------------------------------

TEST_F(ListsTest, EqualNamesSortByReference) {
  // Names that differ only in case count as equal and fall back to the reference: 10, 20, 30, and
  // then 5 for "Zed". References 15 and 25 have names but are not enumerated, so they appear only
  // once 'RSAd' adds them.
  Model& m = TheModel();
  m.refs = {30, 10, 5, 20};
  m.names = {{30, u"same"}, {10, u"Same"}, {5, u"Zed"}, {20, u"SAME"}, {15, u"Same"}, {25, u"same"}};
  Obj* l = MakeSimple(rbfSorted);
  OnUI([&] {
    l->send("RSGM"_fc, model, &kModelSels, nullptr);
    EXPECT_EQ(RefsNow(l), (std::vector<uint32_t>{10, 20, 30, 5}));
    l->send("RSAd"_fc, 25);
    l->send("RSAd"_fc, 15);
    EXPECT_EQ(RefsNow(l), (std::vector<uint32_t>{10, 15, 20, 25, 30, 5}));
    // An explicit list ignores the model's enumeration; unsorted keeps its order.
    RNList given;
    // Given as 25, 10 and shown as 10, 25: the list was made with rbfSorted, so it sorts an
    // explicit list too.
    for (int32_t r : {25, 10}) given.Add(r);
    l->send("RSGM"_fc, model, &kModelSels, &given);
    EXPECT_EQ(RefsNow(l), (std::vector<uint32_t>{10, 25}));
    // Without a model the list empties itself, and the box's line count has to follow.
    l->send("RSGM"_fc, nullptr, nullptr, nullptr);
    EXPECT_EQ(RefsNow(l), std::vector<uint32_t>{});
    EXPECT_EQ(BoxDataOf(l)->count, 0);
  });
}

TEST_F(ListsTest, ARenamedEntryMovesAndIsScrolledIntoView) {
  Model& m = TheModel();
  for (uint32_t r = 1; r <= 100; ++r) {
    m.refs.push_back(r);
    char16_t name[] = u"Item 000";
    // Digits are padded with zeros so that the order of the names equals the order of the
    // references; 42 gives "Item 042". Unpadded, "Item 10" would sort before "Item 2".
    name[5] = char16_t(u'0' + r / 100);
    name[6] = char16_t(u'0' + r / 10 % 10);
    name[7] = char16_t(u'0' + r % 10);
    m.names[r] = name;
  }
  Obj* l = MakeSimple(rbfSorted);
  OnUI([&] {
    l->send("RSGM"_fc, model, &kModelSels, nullptr);
    ASSERT_EQ(RefsNow(l).size(), 100u);
    EXPECT_EQ(l->send("Bgtp"_fc), 0);
    TheModel().names[3] = u"Zulu";
    l->send("RSMd"_fc, 3);
    EXPECT_EQ(l->send("RbFR"_fc, 3), 99);
    const int32_t top = int32_t(l->send("Bgtp"_fc));
    const int32_t page = SlideDataOf(l)->page.y;
    EXPECT_GT(top, 0);
    EXPECT_LE(top, 99);
    EXPECT_GT(top + page, 99);
    // Unchanged order: nothing moves.
    l->send("RSMd"_fc, 50);
    EXPECT_EQ(l->send("RbFR"_fc, 50), 48);
    // One the owner now filters out disappears.
    ModDefine(OwnerClass(), "RSFt"_fc, Hnd<ownerFilter>);
    Filtered() = {50};
    // The notice about a changed entry makes the list ask the owner again, so an entry already
    // shown can drop out.
    l->send("RSMd"_fc, 50);
    EXPECT_EQ(l->send("RbFR"_fc, 50), -1);
    EXPECT_EQ(RefsNow(l).size(), 99u);
    // Filtered is static and outlives the test; left filled, it would go on hiding reference 50.
    Filtered().clear();
  });
}

// ---- Drag start, drag outline, highlight and heights -------------------------------------------

// Where a drag may start on line i: the answer of the list's 'RcDP' and the box it leaves.
struct DragStart {
  // 1 when a drag may start on the line, 0 when not.
  intptr_t answer;
  // Goes in as the line's full box. 'RcDP' narrows it to the text, or leaves it alone when it
  // answers 0.
  TRect box;
};
// Line i has to exist, since its item is used without a check.
DragStart DragStartOf(Obj* l, int32_t i) {
  DragStart d{};
  const RebItem* r = RefBoxDataOf(l)->items->Data(i);
  l->send("Bgfb"_fc, i, &d.box);
  d.answer = l->send("RcDP"_fc, r->ref, 0, &d.box, RefBoxDataOf(l)->context, int32_t(l->send("RbGI"_fc, i)));
  return d;
}
// Asks about one point, where DragStartOf asks about the whole line; p is a copy, so the caller's
// point stays as it was.
intptr_t DragTest(Obj* l, int32_t i, TPoint p) {
  return l->send("RpDF"_fc, RefBoxDataOf(l)->items->Data(i)->ref, &p, i);
}
// Measures in the list's own style on a drawing surface of its own. The rectangle is so large that
// it does not limit the text, and the result can be compared with the box the list reports.
TPoint TextSize(Obj* l, const std::u16string& text) {
  TGraf g(1, 1);
  g.TextSetDrawstyle(ItemDataOf(l)->styleNr, 0);
  TPoint size{};
  g.TextDimen(TString(text), TRect(0, 0, 8191, 8191), 0, &size);
  return size;
}

// The same checks run over both kinds of list. Each has one named and one blank entry, and lines
// are looked up by reference because the two kinds need not place them alike.
TEST_F(ListsTest, ADragStartsOnTheLinesTextOnly) {
  int32_t named = 0, blank = 0;
  OnUI([&] {
    named = Provider(u"Alpha");
    blank = Provider(u"");
    pro->send("PmSh"_fc, 0, named);
    pro->send("PmSh"_fc, 0, blank);
  });
  Model& m = TheModel();
  m.refs = {7, 8};
  m.names = {{7, u""}, {8, u"Alpha"}};
  struct Case {
    const char* name;
    bool outline;
    uint32_t textRef, blankRef;
  } cases[] = {{"outline list", true, uint32_t(named), uint32_t(blank)}, {"simple list", false, 8, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Obj* l = c.outline ? MakeOutline() : MakeSimple(0);
    OnUI([&] {
      if (!c.outline) l->send("RSGM"_fc, model, &kModelSels, nullptr);
      ASSERT_EQ(RefsNow(l).size(), 2u);
      const auto textLine = int32_t(l->send("RbFR"_fc, c.textRef));
      const auto blankLine = int32_t(l->send("RbFR"_fc, c.blankRef));
      ASSERT_GE(textLine, 0);
      ASSERT_GE(blankLine, 0);
      TRect full;
      l->send("Bgfb"_fc, textLine, &full);
      const DragStart d = DragStartOf(l, textLine);
      EXPECT_EQ(d.answer, 1);
      // Narrowed to the name, after the line's indent.
      EXPECT_EQ(d.box.Width(), TextSize(l, u"Alpha").x);
      EXPECT_GT(d.box.left, full.left);
      EXPECT_EQ(d.box.top, full.top);
      EXPECT_LE(d.box.bottom, full.bottom);
      const int32_t mid = (d.box.top + d.box.bottom) / 2;
      EXPECT_EQ(DragTest(l, textLine, TPoint{d.box.left + 1, mid}), 1);
      // Five pixels right of the name is still on the line but off the text, and so is the point
      // in the indent checked next.
      EXPECT_EQ(DragTest(l, textLine, TPoint{d.box.right + 5, mid}), 0);
      EXPECT_EQ(DragTest(l, textLine, TPoint{full.left + 1, mid}), 0);
      // A line without text starts no drag and keeps its box.
      TRect blankFull;
      l->send("Bgfb"_fc, blankLine, &blankFull);
      const DragStart b = DragStartOf(l, blankLine);
      EXPECT_EQ(b.answer, 0);
      EXPECT_EQ(b.box, blankFull);
      EXPECT_EQ(DragTest(l, blankLine, TPoint{blankFull.left + 20, (blankFull.top + blankFull.bottom) / 2}), 0);
    });
  }
}

TEST_F(ListsTest, TheDragOutlineIsTheLinesText) {
  int32_t named = 0, blank = 0;
  OnUI([&] {
    named = Provider(u"Alpha");
    blank = Provider(u"");
    pro->send("PmSh"_fc, 0, named);
    pro->send("PmSh"_fc, 0, blank);
  });
  Obj* l = MakeOutline();
  for (int32_t i : {0, 1}) {
    SCOPED_TRACE(i);
    OnUI([&] {
      TRgn& outline = RefBoxDataOf(l)->outlineRgn;
      // The region belongs to the list and keeps its last content. Emptying it first makes sure
      // that what is found afterwards came from this 'RpIO'.
      outline.DefineRect(TRect());
      TRect full;
      l->send("Bgfb"_fc, i, &full);
      l->send("RpIO"_fc, RefBoxDataOf(l)->items->Data(i)->ref, i, &full, int32_t(l->send("RbGI"_fc, i)));
      TRect got;
      outline.GetBox(&got);
      const DragStart d = DragStartOf(l, i);
      // Either line may be the blank one; the list's own answer decides which result is expected.
      if (d.answer) {
        EXPECT_EQ(got, d.box);  // where the name is drawn
      } else {
        EXPECT_TRUE(outline.IsEmpty());
      }
    });
  }
}

TEST_F(ListsTest, FlatListsHighlightTheText) {
  OnUI([&] {
    const int32_t a = Provider(u"Alpha");
    pro->send("PmSh"_fc, 0, a);
  });
  // The lines have to be higher than the text, or the top and the centred position would be the
  // same and the last two cases could not be told apart.
  constexpr int32_t kTall = 30;  // taller than the text
  struct Case {
    const char* name;
    uint32_t feats;
    enum { kFull, kTop, kMiddle } want;
  } cases[] = {
      {"not flat: the full box", 0, Case::kFull},
      {"draggable lines are flat: the text", 0x20000, Case::kTop},
      {"the other flat bit: the text centred", 0x20000000, Case::kMiddle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProBoxOpts opts{store, kStateKey, 1, 0, 0, 0, 0};
    // Made directly and not through MakeOutline, because the feature bits change with the case and
    // the line height is set below.
    Obj* l = Make(gProBoxClass, TRect(10, 10, 310, 200), owner, c.feats, &opts);
    made.push_back(l);
    OnUI([&] {
      TPoint dim{300, kTall};
      l->send("Bstd"_fc, &dim, 1);
      TRect full;
      l->send("Bgfb"_fc, 0, &full);
      TRgn rgn;
      EXPECT_EQ(l->send("RcGH"_fc, 0, &rgn), 1);
      TRect got;
      rgn.GetBox(&got);
      const TRect text = DragStartOf(l, 0).box;
      TRect want = full;
      if (c.want != Case::kFull) want = text;
      // Text 14 high in a line of 30 would move down by (30 - 14) / 2 = 8.
      if (c.want == Case::kMiddle) want.Offset(0, (full.Height() - text.Height()) / 2);
      EXPECT_EQ(got, want);
      if (c.want != Case::kFull) {
        EXPECT_LT(got.Width(), full.Width());
      }
    });
  }
}

TEST_F(ListsTest, ColumnsAreAsHighAsTheSampleText) {
  int32_t empty = 0;
  OnUI([&] {
    empty = Provider(u"Empty");
    pro->send("PmSh"_fc, 0, empty);
  });
  // With no lines to measure, the height can only come from the sample text.
  Obj* l = MakeOutline(kStateKey, uint32_t(empty));  // a branch without lines
  OnUI([&] {
    ASSERT_EQ(RefsNow(l).size(), 0u);
    const int32_t h = TextSize(l, std::u16string(TString(kPrxTextGroup, "RcpT"_fc).Str())).y;
    ASSERT_GT(h, 0);
    struct Case {
      const char* name;
      const int32_t* which;
      int32_t first, second;
    };
    // One entry per column, nonzero for those to measure. The first column is not marked, so its
    // height stays at the 0 that dims starts with.
    const int32_t secondOnly[2] = {0, 1};
    for (const Case& c : {Case{"all", nullptr, h, h}, Case{"the marked one", secondOnly, 0, h}}) {
      SCOPED_TRACE(c.name);
      TPoint dims[2] = {};
      l->send("RpMD"_fc, 2, dims, c.which);
      EXPECT_EQ(dims[0].y, c.first);
      EXPECT_EQ(dims[1].y, c.second);
    }
  });
}

TEST_F(ListsTest, AListOutlivingItsStoreLetsGoOfIt) {
  int32_t a = 0;
  OnUI([&] {
    a = Provider(u"A");
    pro->send("PmSh"_fc, 0, a);
  });
  Obj* l = MakeOutline();
  OnUI([&] {
    ASSERT_EQ(RefsNow(l), (std::vector<uint32_t>{uint32_t(a)}));
    store->send("Dspo"_fc);
    // Cleared so that TearDown's Dispose does not reach for objects that are already gone.
    store = nullptr;
    pro = ctl = nullptr;
    EXPECT_EQ(l->send("RpGT"_fc), 0);
    EXPECT_EQ(l->send("RPSt"_fc, a, 1), -1);  // nothing to keep it in
    EXPECT_EQ(l->send("RPHC"_fc, a), 0);
    // The old lines may stay until this tick; after it none are left.
    l->send("Task"_fc);
    EXPECT_EQ(RefsNow(l), std::vector<uint32_t>{});
  });
}

// ---- The hex view ---------------------------------------------------------------------------------

TString LineText(Obj* v, uint32_t ref) {
  TString t;
  // The answer holds the columns in one string, with $[:] before each: two of eight bytes in hex
  // and one of characters. Reference n stands for the bytes from (n - 1) * 16 on.
  v->send("RcGN"_fc, ref, &t, 0);
  return t;
}

TEST_F(ListsTest, TwentyBytesGiveTwoLines) {
  Obj* v = MakeHex(Bytes(20));
  OnUI([&] {
    EXPECT_EQ(RefsNow(v), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(LineText(v, 1).Str(),
              u"$[:]30 31 32 33 34 35 36 37$[:]38 39 3a 3b 3c 3d 3e 3f$[:]0123456789:;<=>?");
    // Each missing byte leaves one space in its hex column: four after the four bytes held, and
    // eight in the second column.
    EXPECT_EQ(LineText(v, 2).Str(), u"$[:]40 41 42 43    $[:]        $[:]@ABC");
    v->send("HxSt"_fc, nullptr);
    EXPECT_EQ(RefsNow(v), std::vector<uint32_t>{});
    // Filled beforehand, so that an empty text afterwards proves that 'Bmhk' has set it.
    TString msg(u"stale");
    EXPECT_EQ(v->send("Bmhk"_fc, v, &msg, nullptr), 1);
    EXPECT_EQ(msg.Str(), u"");
  });
}

TEST_F(ListsTest, CopyingLinesOneAndThreeGivesTheirBytesAndOneMore) {
  const std::vector<uint8_t> bytes = Bytes(40);
  Obj* v = MakeHex(bytes);
  ClickLine(v, 0);
  ClickLine(v, 2, VK_CONTROL);
  ASSERT_EQ(Selected(v), (std::vector<uint32_t>{1, 3}));
  std::vector<uint8_t> got;
  OnUI([&] {
    v->send("Copy"_fc);
    TClipboard clip;
    ASSERT_EQ(clip.Open(0), 0);
    TMemory m;
    EXPECT_EQ(clip.Get(&m, 1), 0);
    clip.Close();
    const auto* p = static_cast<const uint8_t*>(m.MemPtr());
    // Copied out here because the memory block ends with the lambda.
    got.assign(p, p + m.GetSize());
  });
  std::vector<uint8_t> want(bytes.begin(), bytes.begin() + 16);
  want.insert(want.end(), bytes.begin() + 32, bytes.end());
  ASSERT_EQ(got.size(), want.size() + 1);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end() - 1), want);
}

// 0x01 and 0x9F come out as dots, 'A' stays, and the hex columns still show the true values: only
// the character column is substituted.
TEST_F(ListsTest, CharactersGoThroughTheSubstitutionTable) {
  const std::vector<uint8_t> odd{0x01, 0x41, 0x9F};
  Obj* v = MakeHex(odd);
  OnUI([&] {
    ASSERT_NE(HxEditDataOf(v)->subTable, nullptr);
    EXPECT_EQ(LineText(v, 1).Str(), u"$[:]01 41 9f     $[:]        $[:].A.");
  });
}

// The table is built from what the resource holds: never past its end.
TEST(HexSubstTableTest, ReadsNothingBeyondTheResource) {
  // The data is a head of eight bytes that starts with the count, then four bytes for each pair of
  // UTF-16 units. count is the number of whole pairs really held: 14 bytes that promise five pairs
  // give (14 - 8) / 4 = 1, and the two bytes left over are dropped.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool made;
    int32_t count;
  } cases[] = {
      {"exact", {2, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 'b', 0, 'b', 0, 'c', 0}, true, 2},
      {"short of its count", {5, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 'b', 0, 'b', 0}, true, 1},
      {"only the head", {9, 0, 0, 0, 0, 0, 0, 0}, true, 0},
      {"shorter than the head", {1, 0, 0, 0, 0}, false, 0},
      {"empty", {}, false, 0},
  };
  for (const Case& c : cases) {
    // An exact-size heap copy, so that a read past it is caught.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[c.bytes.size() ? c.bytes.size() : 1]);
    if (!c.bytes.empty()) std::memcpy(buf.get(), c.bytes.data(), c.bytes.size());
    HexSubstTable* t = HexBuildSubstTable(buf.get(), c.bytes.size());
    EXPECT_EQ(t != nullptr, c.made) << c.name;
    if (t) EXPECT_EQ(t->count, c.count) << c.name;
    if (t && c.count == 2) {
      // The pairs a to b and b to c run one after the other over the whole string: "abc" becomes
      // "bbc" and then "ccc".
      TString s(u"abc");
      HexSubstitute(t, &s);
      EXPECT_EQ(s.Str(), u"ccc");  // a later pair replaces what an earlier one produced
    }
    // Also reached with a null table in the cases where none is made.
    HexFreeSubstTable(t);
  }
}

TEST_F(ListsTest, AMissingOrShortTableLeavesCharactersAsTheyAre) {
  const std::pair<int32_t, int32_t> key{kHexSubstType, kHexResources};
  // Kept aside because the resources are shared with the other tests. It is put back before the
  // checks, so a failing one cannot leave them without the table.
  const std::string saved = TestRaw()[key];
  const std::vector<uint8_t> odd{0x01, 0x41, 0x9F};
  TestRaw().erase(key);
  Obj* none = MakeHex(odd);
  // The length is given because the bytes contain zeros, at the first of which a plain literal
  // would end: eight for the head and four for the pair A to Z.
  TestRaw()[key] = std::string("\x03\0\0\0\0\0\0\0A\0Z\0", 12);  // three pairs promised, one held
  Obj* shortOne = MakeHex(odd);
  TestRaw()[key] = saved;
  OnUI([&] {
    EXPECT_EQ(HxEditDataOf(none)->subTable, nullptr);
    // Without a table the line's own sanitising still keeps control characters out.
    EXPECT_EQ(LineText(none, 1).Str(), u"$[:]01 41 9f     $[:]        $[:]\u0007A\uFFFD");
    ASSERT_NE(HxEditDataOf(shortOne)->subTable, nullptr);
    EXPECT_EQ(HxEditDataOf(shortOne)->subTable->count, 1);
    // The one pair held still applies, turning 'A' into 'Z'; the other two characters are left to
    // the line's own sanitising.
    EXPECT_EQ(LineText(shortOne, 1).Str(), u"$[:]01 41 9f     $[:]        $[:]\u0007Z\uFFFD");
  });
}

// ---- Goldens ----------------------------------------------------------------------------------------

TEST_F(ListsTest, GoldenOutline) {
  OnUI([&] {
    const int32_t clients = Provider(u"Clients");
    const int32_t sets = Provider(u"Storage sets");
    pro->send("PmSh"_fc, 0, clients);
    pro->send("PmSh"_fc, 0, sets);
    for (const char16_t* n : {u"Accounting", u"Design", u"Mail server"}) pro->send("PmSh"_fc, clients, Provider(n, kLeaf));
    for (const char16_t* n : {u"Daily", u"Weekly"}) pro->send("PmSh"_fc, sets, Provider(n, kLeaf));
  });
  Obj* l = MakeOutline();
  OnUI([&] {
    l->send("RbDS"_fc, RefsNow(l)[0], 1);
    ItemDataOf(l)->flags |= iflKeysink;
    l->send("ISAt"_fc, 1);
  });
  ClickLine(l, 2);
  EXPECT_EQ(Selected(l).size(), 1u);
  Golden("lists_outline");
}

TEST_F(ListsTest, GoldenSimple) {
  Model& m = TheModel();
  m.refs = {4, 2, 3, 1};
  m.names = {{1, u"Tape drive"}, {2, u"Disk set"}, {3, u"Optical"}, {4, u"Disk set"}};
  Obj* l = MakeSimple(rbfSorted);
  OnUI([&] {
    l->send("RSGM"_fc, model, &kModelSels, nullptr);
    ItemDataOf(l)->flags |= iflKeysink;
    l->send("ISAt"_fc, 1);
  });
  ClickLine(l, 2);
  ClickLine(l, 3, VK_SHIFT);
  EXPECT_EQ(Selected(l), (std::vector<uint32_t>{3, 1}));
  Golden("lists_simple");
}

TEST_F(ListsTest, GoldenHex) {
  std::vector<uint8_t> bytes = Bytes(40);
  // Puts a control character among the printable ones, so the picture covers the character
  // column's treatment of it.
  bytes[5] = 0x07;
  // Wide enough for the three columns.
  OnUI([&] {
    // The window and the owner's rectangle have to grow together, or the view, 520 pixels wide,
    // would not fit inside its owner.
    MoveWindow(hwnd, kX, kY, 540, 260, 1);
    TRect r(0, 0, 540, 260);
    owner->send("ISRt"_fc, &r);
  });
  Idle();
  Obj* v = MakeHex(bytes, TRect(10, 10, 530, 10 + 4 + 18 + 8 * kLine));
  OnUI([&] {
    ItemDataOf(v)->flags |= iflKeysink;
    v->send("ISAt"_fc, 1);
  });
  ClickLine(v, 1);
  EXPECT_EQ(Selected(v), (std::vector<uint32_t>{2}));
  Golden("lists_hex");
}

}  // namespace
}  // namespace ft
