// Cut and paste of store references between two outline lists over a real keyed store with
// its provider tree; refused pastes; forgetting the selection with and without the question.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "almo/almo.h"
#include "almo/almodb.h"
#include "almo/almopro.h"
#include "facade/probox.h"
#include "facade/tclipbrd.h"
#include "refbox_fixture.h"
#include "spine/threads.h"
#include "spine/vstore.h"
#include "teststore.h"

namespace ft {
namespace {

using Obj = ModuleData;

constexpr uint32_t kModSig = "TMdC"_fc;
constexpr uint32_t kStateKey = "OpnC"_fc;
constexpr uint32_t kLeaf = 0x10;
constexpr uint32_t kEdit = 0x20000 | 0x40000;  // cut and paste, drags; the keyboard focus

// Providers the store module was told to forget, in order; the tests read this instead of looking
// for missing elements.
std::vector<int32_t>& Forgotten() {
  static std::vector<int32_t> v;
  return v;
}
// Only records the provider and answers 0.
intptr_t modForget(Obj*, int32_t p, intptr_t) {
  Forgotten().push_back(p);
  return 0;
}
ClassData* StoreModule() {
  // The handler is added once, on the first call; later tests get the same class.
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = StoreModuleClass<kModSig>();
    ModDefine(cls, "PFog"_fc, Hnd<modForget>);
  }
  return cls;
}

// The questions asked, by kind; each answered as told.
struct Asked {
  std::vector<int> kinds;
  int answer = kQueryAccepted;
};
Asked& TheAsked() {
  static Asked a;
  return a;
}
// The answerer is a plain function without state of its own, so the log and the chosen answer live
// in TheAsked.
int answer(int kind, const intptr_t*) {
  TheAsked().kinds.push_back(kind);
  return TheAsked().answer;
}

// Joins the list fixture with a real store. Lists and store are worked on the user-interface
// thread through OnUI, while the checks mostly run on the test thread.
class RefActStoreTest : public RefBoxTest, protected TestStore {
 protected:
  void SetUp() override {
    RefBoxTest::SetUp();
    Forgotten().clear();
    TheAsked() = Asked();
    SetQueryAnswerer(answer);
    ASSERT_NO_FATAL_FAILURE(MakeDir("refact"));
    OnUI([&] {
      Thread()->CurSetNotify(gWindowClass);
      Create(StoreModule(), kModSig);
      clipRef = FromWord<Obj*>(ClipRefClass()->send("SdNw"_fc, store));
    });
    // Checked out here because an ASSERT inside the lambda would leave only the lambda, and SetUp
    // would go on.
    ASSERT_GT(mod, 0);
    ASSERT_NE(pro, nullptr);
    ASSERT_NE(clipRef, nullptr);
  }
  void TearDown() override {
    SetQueryAnswerer(nullptr);
    OnUI([&] {
      // Lists go first, then the clipboard reference, then the store that both were made with.
      for (Obj* l : lists) l->send("Dspo"_fc);
      if (clipRef) clipRef->send("Dspo"_fc);
      Dispose();
    });
    lists.clear();
    RemoveDir();
    RefBoxTest::TearDown();
  }
  // Creates a provider and shows it under parent, 0 being the top level. It does not switch
  // threads itself, so tests call it inside OnUI.
  int32_t Provider(const std::u16string& name, int32_t parent, uint32_t flags = kProExpandable) {
    const int32_t p = TestStore::Provider(name, flags);
    pro->send("PmSh"_fc, parent, p);
    return p;
  }
  Obj* Outline(TRect r, uint32_t root = 0) {
    // A root of 0 lists the whole tree; otherwise the list shows what lies under root, without
    // root itself.
    const ProBoxOpts opts{store, kStateKey, 1, 0, root, 0, 0};
    Obj* l = Make(gProBoxClass, r, owner, kEdit, &opts);
    lists.push_back(l);
    return l;
  }
  // Selects the line of ref alone, the cursor on it, the list the keyboard focus.
  void Pick(Obj* l, uint32_t ref) {
    Focus(l);
    OnUI([&] {
      // Selection and cursor are separate: 'RbSt' selects by reference, and 'RbFR' finds the line
      // number the cursor needs.
      l->send("RbSt"_fc, ref);
      BoxDataOf(l)->cursor = int32_t(l->send("RbFR"_fc, ref));
    });
  }
  intptr_t Send(Obj* l, uint32_t sel) {
    intptr_t r = 0;
    OnUI([&] { r = l->send(sel); });
    return r;
  }
  int32_t ParentOf(int32_t p) {
    int32_t r = 0;
    OnUI([&] { r = int32_t(pro->send("PoGP"_fc, p)); });
    return r;
  }
  // Runs the list's periodic work by hand, so a test need not wait for it before reading the lines
  // after a change in the store.
  void Tick(Obj* l) {
    OnUI([&] { l->send("Task"_fc); });
  }

  Obj* clipRef = nullptr;
  std::vector<Obj*> lists;
};

TEST_F(RefActStoreTest, CutInOneListPastesIntoTheOther) {
  int32_t a = 0, b = 0, x = 0, y = 0;
  OnUI([&] {
    a = Provider(u"Alpha", 0);
    b = Provider(u"Bravo", 0);
    x = Provider(u"Xray", a);
    y = Provider(u"Yankee", a);
  });
  Obj* left = Outline(TRect(0, 0, 190, 200), uint32_t(a));  // a's branch: x, y
  Obj* right = Outline(TRect(200, 0, 390, 200));             // the whole tree: a, b
  ASSERT_EQ(Refs(left), (std::vector<uint32_t>{uint32_t(x), uint32_t(y)}));
  Pick(left, uint32_t(x));
  EXPECT_EQ(Send(left, " Cut"_fc), 1);
  EXPECT_EQ(Refs(left).size(), 2u) << "a cut removes nothing";
  Pick(right, uint32_t(b));
  // Cut answers 1 when it worked, paste answers 0. The move happens here: x changes its parent
  // from a to b.
  EXPECT_EQ(Send(right, "Pste"_fc), 0);
  EXPECT_EQ(ParentOf(x), b);
  Tick(left);
  Tick(right);
  EXPECT_EQ(Refs(left), std::vector<uint32_t>{uint32_t(y)});
  // Opens b so that its new child x gets a line. Branch a stays closed, which is why y is not
  // among the references.
  OnUI([&] { right->send("RbDS"_fc, b, 1); });
  EXPECT_EQ(Refs(right), (std::vector<uint32_t>{uint32_t(a), uint32_t(b), uint32_t(x)}));
}

TEST_F(RefActStoreTest, PastesIntoItselfOrOntoALeafAreRefused) {
  int32_t a = 0, c = 0, leaf = 0;
  OnUI([&] {
    a = Provider(u"Alpha", 0);
    c = Provider(u"Charlie", a);
    leaf = Provider(u"Leaf", 0, kLeaf);
  });
  Obj* l = Outline(TRect(0, 0, 300, 200));
  // Opens a, as c must have a line before it can be picked as the target.
  OnUI([&] { l->send("RbDS"_fc, a, 1); });
  ASSERT_EQ(Refs(l), (std::vector<uint32_t>{uint32_t(a), uint32_t(c), uint32_t(leaf)}));
  Pick(l, uint32_t(a));
  ASSERT_EQ(Send(l, " Cut"_fc), 1);
  // Into its own child: the provider answers -834, the list refuses the paste.
  OnUI([&] { EXPECT_EQ(pro->send("PTMv"_fc, a, c), kProIntoItself); });
  Pick(l, uint32_t(c));
  EXPECT_NE(Send(l, "Pste"_fc), 0);
  EXPECT_EQ(ParentOf(a), 0);
  // Onto a leaf: -836.
  Pick(l, uint32_t(leaf));
  // No new cut comes before this paste; it still works with a from the cut above.
  EXPECT_EQ(Send(l, "Pste"_fc), kPrxBadTarget);
  EXPECT_EQ(ParentOf(a), 0);
  EXPECT_EQ(ParentOf(c), a);
}

TEST_F(RefActStoreTest, DeleteAsksBeforeForgettingShiftDeleteDoesNot) {
  int32_t a = 0, b = 0;
  OnUI([&] {
    a = Provider(u"Alpha", 0, kLeaf);
    b = Provider(u"Bravo", 0, kLeaf);
  });
  Obj* l = Outline(TRect(0, 0, 300, 200));
  // Delete: the question first; refused, nothing forgotten.
  TheAsked().answer = kQueryCancelled;
  Pick(l, uint32_t(a));
  Press(VK_DELETE);
  EXPECT_EQ(TheAsked().kinds.size(), 1u);
  EXPECT_TRUE(Forgotten().empty());
  // Accepted: forgotten.
  TheAsked() = Asked();
  Press(VK_DELETE);
  EXPECT_EQ(TheAsked().kinds.size(), 1u);
  EXPECT_EQ(Forgotten(), std::vector<int32_t>{a});
  // Shift+Delete: no question.
  TheAsked() = Asked();
  // Drops a from the log, so the check below sees b alone.
  Forgotten().clear();
  Pick(l, uint32_t(b));
  Chord(VK_SHIFT, VK_DELETE);
  EXPECT_TRUE(TheAsked().kinds.empty());
  EXPECT_EQ(Forgotten(), std::vector<int32_t>{b});
}

}  // namespace
}  // namespace ft
