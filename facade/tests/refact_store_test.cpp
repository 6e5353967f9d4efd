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

namespace ft {
namespace {

using Obj = ModuleData;

constexpr uint32_t kModSig = "TMdC"_fc;
constexpr uint32_t kStateKey = "OpnC"_fc;
constexpr uint32_t kLeaf = 0x10;
constexpr uint32_t kEdit = 0x20000 | 0x40000;  // cut and paste, drags; the keyboard focus

std::map<int32_t, uint32_t>& Flags() {
  static std::map<int32_t, uint32_t> m;
  return m;
}
std::map<int32_t, std::u16string>& Names() {
  static std::map<int32_t, std::u16string> m;
  return m;
}
std::vector<int32_t>& Forgotten() {
  static std::vector<int32_t> v;
  return v;
}
ClassData* StoreModule();
intptr_t modSetup(Obj*, Obj* store) { return StoreModule()->pass("Setu"_fc, store, kModSig, 0); }
intptr_t modFlags(Obj*, int32_t p) {
  auto it = Flags().find(p);
  return it == Flags().end() ? kProExpandable : it->second;
}
intptr_t modName(Obj*, int32_t p, TString* out) {
  *out = TString(Names()[p]);
  return 0;
}
intptr_t modForget(Obj*, int32_t p, intptr_t) {
  Forgotten().push_back(p);
  return 0;
}
ClassData* StoreModule() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = FromWord<ClassData*>(gModelerClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(cls, "Setu"_fc, Hnd<modSetup>);
    ModDefine(cls, "PGAb"_fc, Hnd<modFlags>);
    ModDefine(cls, "PGNm"_fc, Hnd<modName>);
    ModDefine(cls, "PGSN"_fc, Hnd<modName>);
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
int answer(int kind, const intptr_t*) {
  TheAsked().kinds.push_back(kind);
  return TheAsked().answer;
}

class RefActStoreTest : public RefBoxTest {
 protected:
  void SetUp() override {
    RefBoxTest::SetUp();
    Flags().clear();
    Names().clear();
    Forgotten().clear();
    TheAsked() = Asked();
    SetQueryAnswerer(answer);
    std::string tmpl = testing::TempDir() + "refact-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    OnUI([&] {
      Thread()->CurSetNotify(gWindowClass);
      TFileLoc loc(TString::FromUtf8(dir + "/store.kbc"));
      file = FromWord<Obj*>(gVStoreClass->send("New "_fc));
      file->send("Setu"_fc);
      ASSERT_EQ(file->send("FCrt"_fc, &loc), 0);
      store = FromWord<Obj*>(gAlmoClass->send("New "_fc));
      store->send("Setu"_fc);
      ASSERT_EQ(store->send("HNew"_fc, nullptr, 3), 0);
      store->send("HReg"_fc, "Test"_fc);
      ASSERT_EQ(store->send("HCrt"_fc, file, "Test"_fc, 256), 0);
      ASSERT_EQ(store->send("TSIn"_fc, store, 3, 0), 0);
      mod = int32_t(store->send("TSNM"_fc, kModSig, 0));
      pro = FromWord<Obj*>(gProviderClass->send("SdNw"_fc, store));
      ctl = FromWord<Obj*>(StoreModule()->send("SdNw"_fc, store));
      clipRef = FromWord<Obj*>(ClipRefClass()->send("SdNw"_fc, store));
    });
    ASSERT_GT(mod, 0);
    ASSERT_NE(pro, nullptr);
    ASSERT_NE(clipRef, nullptr);
  }
  void TearDown() override {
    SetQueryAnswerer(nullptr);
    OnUI([&] {
      for (Obj* l : lists) l->send("Dspo"_fc);
      if (clipRef) clipRef->send("Dspo"_fc);
      if (store) store->send("Dspo"_fc);
      if (file) file->send("Dspo"_fc);
    });
    lists.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    RefBoxTest::TearDown();
  }
  int32_t Provider(const std::u16string& name, int32_t parent, uint32_t flags = kProExpandable) {
    const int32_t p = int32_t(store->send("TSDN"_fc, "Prov"_fc, 0, mod));
    store->send("TSSS"_fc, p);
    Names()[p] = name;
    Flags()[p] = flags;
    pro->send("PmSh"_fc, parent, p);
    return p;
  }
  Obj* Outline(TRect r, uint32_t root = 0) {
    const ProBoxOpts opts{store, kStateKey, 1, 0, root, 0, 0};
    Obj* l = Make(gProBoxClass, r, owner, kEdit, &opts);
    lists.push_back(l);
    return l;
  }
  // Selects the line of ref alone, the cursor on it, the list the keyboard focus.
  void Pick(Obj* l, uint32_t ref) {
    Focus(l);
    OnUI([&] {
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
  void Tick(Obj* l) {
    OnUI([&] { l->send("Task"_fc); });
  }

  std::string dir;
  Obj* file = nullptr;
  Obj* store = nullptr;
  Obj* pro = nullptr;
  Obj* ctl = nullptr;
  Obj* clipRef = nullptr;
  int32_t mod = 0;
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
  EXPECT_EQ(Send(right, "Pste"_fc), 0);
  EXPECT_EQ(ParentOf(x), b);
  Tick(left);
  Tick(right);
  EXPECT_EQ(Refs(left), std::vector<uint32_t>{uint32_t(y)});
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
  Forgotten().clear();
  Pick(l, uint32_t(b));
  Chord(VK_SHIFT, VK_DELETE);
  EXPECT_TRUE(TheAsked().kinds.empty());
  EXPECT_EQ(Forgotten(), std::vector<int32_t>{b});
}

}  // namespace
}  // namespace ft
