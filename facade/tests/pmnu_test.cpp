// List menus over a real keyed store with its provider tree in a temporary folder:
// captions and indents, identifiers kept across rebuilds, hidden elements, the owner's
// filter, the default item across notices, and choices reported to the owner.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "almo/almo.h"
#include "almo/almodb.h"
#include "almo/almopro.h"
#include "facade/pmnu.h"
#include "facade/tests/facade_fixture.h"
#include "rawres.h"
#include "spine/vstore.h"
#include "teststore.h"
#include "texts.h"

namespace {

using Obj = ModuleData;
using ft::Log;
using ft::Rec;

constexpr uint32_t kModSig = "TMod"_fc;

// ---- The menu's owner: a filter table, and the choices it hears --------------------------
std::map<int32_t, intptr_t>& Filter() {
  static std::map<int32_t, intptr_t> m;
  return m;
}
intptr_t ownerFilter(Obj*, Obj*, int32_t ref, const TString*) {
  auto it = Filter().find(ref);
  return it == Filter().end() ? 0 : it->second;
}
struct Choice {
  intptr_t key;
  std::u16string caption;
  intptr_t index;
  bool operator==(const Choice&) const = default;
};
std::vector<Choice>& Choices() {
  static std::vector<Choice> v;
  return v;
}
void ownerChose(Obj*, Obj*, intptr_t key, const TString* caption, intptr_t index, uint32_t) {
  Choices().push_back(Choice{key, caption ? caption->Str() : std::u16string(), index});
}
ClassData* OwnerClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = FromWord<ClassData*>(gModuleUIClass->send("SubC"_fc, ft::NextSig(), 1, 0));
    ModDefine(cls, "PmFt"_fc, Hnd<ownerFilter>);
    ModDefine(cls, "PmSt"_fc, Hnd<ownerChose>);
  }
  return cls;
}

// What the menu shows, read on the user-interface thread.
struct Line {
  std::u16string caption;
  int16_t id;
  bool grey;
};
std::vector<Line> linesOf(Obj* menu) {
  std::vector<Line> out;
  for (const MenuListItem& l : MenuDataOf(menu)->listItems) out.push_back(Line{l.draw->text.Str(), l.id, l.draw->disabled != 0});
  return out;
}
intptr_t readLines(Obj* self, std::vector<Line>* out) {
  *out = linesOf(self);
  return 0;
}
intptr_t osGrey(Obj* self, int pos) {
  return (GetMenuState(MenuDataOf(self)->handle, UINT(pos), MF_BYPOSITION) & MF_GRAYED) ? 1 : 0;
}
ClassData* MenuClass() {
  static ClassData* cls = nullptr;
  if (!cls) {
    cls = FromWord<ClassData*>(gPmnuClass->send("SubC"_fc, ft::NextSig(), 1, 0));
    ModDefine(cls, "Tlns"_fc, Hnd<readLines>);
    ModDefine(cls, "Tgry"_fc, Hnd<osGrey>);
  }
  return cls;
}

class ListMenuTest : public ::testing::Test, protected ft::TestStore {
 protected:
  void SetUp() override {
    static bool installed = false;
    if (!installed) {
      HostTextsInstall();
      HostRawInstall();
      installed = true;
    }
    ft::EnsureKernel();
    ASSERT_NE(gPmnuClass, nullptr);
    Filter().clear();
    Choices().clear();
    ASSERT_NO_FATAL_FAILURE(MakeDir("pmnu"));
    ASSERT_NO_FATAL_FAILURE(Create(ft::StoreModuleClass<kModSig>(), kModSig));
    ASSERT_GT(mod, 0);
    ASSERT_NE(pro, nullptr);
    ASSERT_NE(ctl, nullptr);
    owner = FromWord<Obj*>(OwnerClass()->send("New "_fc));
    top = Provider(u"top");
    pro->send("PmSh"_fc, 0, top);
  }
  void TearDown() override {
    if (menu) menu->send("Dspo"_fc);
    if (owner) owner->send("Dspo"_fc);
    Dispose();
    RemoveDir();
  }
  int32_t Show(int32_t parent, const std::u16string& name) {
    const int32_t p = Provider(name);
    pro->send("PmSh"_fc, parent, p);
    return p;
  }
  // The list menu under top, sorted by name, with two fixed items.
  void MakeMenu() {
    menu = FromWord<Obj*>(MenuClass()->send("New "_fc));
    PmnuSetup rec;
    rec.owner = owner;
    rec.store = store;
    rec.listFlags = 1;
    rec.root = top;
    TString title(u"Scripts");
    menu->send("Setu"_fc, "Scrp"_fc, 7, &title, kMenuPopup, &rec);
    TString fixed(u"NewSNew script...\nGREY");
    menu->send("Mafx"_fc, &fixed, 0);
    menu->send("PmFU"_fc);
  }
  std::vector<Line> Lines() {
    std::vector<Line> l;
    menu->send("Tlns"_fc, &l);
    return l;
  }
  static std::vector<std::u16string> Captions(const std::vector<Line>& l) {
    std::vector<std::u16string> c;
    for (const Line& x : l) c.push_back(x.caption);
    return c;
  }
  intptr_t Fixed() { return intptr_t(MenuDataOf(menu)->fixedItems.size()); }

  Obj* owner = nullptr;
  Obj* menu = nullptr;
  int32_t top = 0;
};

TEST_F(ListMenuTest, ElementsAreIndentedByDepthAndKeepTheirIdentifiersAcrossRebuilds) {
  const int32_t b = Show(top, u"b");
  const int32_t a = Show(top, u"a");
  const int32_t b1 = Show(b, u"b1");
  const int32_t c = Show(top, u"c");
  MakeMenu();
  const std::vector<Line> before = Lines();
  EXPECT_EQ(Captions(before), (std::vector<std::u16string>{u"a", u"b", u"   b1", u"c"}));
  EXPECT_EQ(PmnuDataOf(menu)->indexByRef->Lookup(b1), 3);

  // A notice from the store: a new element between a and b; the others keep their ids.
  const int32_t ab = Show(top, u"ab");
  const std::vector<Line> after = Lines();
  ASSERT_EQ(Captions(after), (std::vector<std::u16string>{u"a", u"ab", u"b", u"   b1", u"c"}));
  EXPECT_EQ(after[0].id, before[0].id);
  EXPECT_EQ(after[2].id, before[1].id);
  EXPECT_EQ(after[3].id, before[2].id);
  EXPECT_EQ(after[4].id, before[3].id);
  for (const Line& l : before) EXPECT_NE(after[1].id, l.id);

  // The old identifier of c still reaches c.
  EXPECT_EQ(MenuExec(before[3].id, 0), 1);
  ASSERT_EQ(Choices().size(), 1u);
  EXPECT_EQ(Choices()[0], (Choice{c, u"c", 4}));
  // So does a fixed item, with its signature and index -1.
  EXPECT_EQ(menu->send("MXIx"_fc, 0, 0), 1);
  ASSERT_EQ(Choices().size(), 2u);
  EXPECT_EQ(Choices()[1].key, intptr_t("NewS"_fc));
  EXPECT_EQ(Choices()[1].index, -1);
  (void)a;
  (void)ab;

  // A deleted element leaves; the rest keep their ids.
  pro->send("PmHd"_fc, b1);
  const std::vector<Line> gone = Lines();
  EXPECT_EQ(Captions(gone), (std::vector<std::u16string>{u"a", u"ab", u"b", u"c"}));
  EXPECT_EQ(gone[3].id, before[3].id);
}

TEST_F(ListMenuTest, HiddenElementsAreNeverListedAndTheFilterGreysOrLeavesOut) {
  const int32_t a = Show(top, u"a");
  const int32_t hidden = Show(top, u"h");
  const int32_t grey = Show(top, u"g");
  const int32_t out = Show(top, u"o");
  pro->send("PmSI"_fc, hidden, 1);
  ASSERT_NE(pro->send("PGAb"_fc, hidden) & kPmnuHidden, 0);
  Filter()[grey] = -1;
  Filter()[out] = 1;
  MakeMenu();
  const std::vector<Line> l = Lines();
  ASSERT_EQ(Captions(l), (std::vector<std::u16string>{u"a", u"g"}));
  EXPECT_FALSE(l[0].grey);
  EXPECT_TRUE(l[1].grey);
  EXPECT_EQ(menu->send("Tgry"_fc, Fixed() + 0), 0);
  EXPECT_EQ(menu->send("Tgry"_fc, Fixed() + 1), 1);
  EXPECT_EQ(PmnuDataOf(menu)->indexByRef->Lookup(hidden), 0);
  EXPECT_EQ(PmnuDataOf(menu)->indexByRef->Lookup(out), 0);
  EXPECT_EQ(PmnuDataOf(menu)->indexByRef->Lookup(a), 1);
  // The fixed items were enabled with the menu as their target.
  const MenuData* m = MenuDataOf(menu);
  EXPECT_EQ(m->fixedItems[0].target, menu);
  EXPECT_EQ(m->fixedItems[0].draw->disabled, 0u);
  EXPECT_EQ(m->fixedItems[1].target, nullptr);  // the separator
}

TEST_F(ListMenuTest, TheDefaultItemFollowsItsElementAfterANotice) {
  Show(top, u"b");
  const int32_t c = Show(top, u"c");
  MakeMenu();
  struct Case {
    intptr_t arg;
    intptr_t want;  // position in the Win32 menu
  } const cases[] = {
      {c, Fixed() + 1},
      {"NewS"_fc, 0},
      {0, 0},
      {999999, 0},  // not listed: the first item
  };
  for (const Case& k : cases) {
    menu->send("MDef"_fc, k.arg);
    EXPECT_EQ(menu->send("MGDf"_fc), k.want) << k.arg;
  }
  menu->send("MDef"_fc, c);
  Show(top, u"a");  // lands before c
  EXPECT_EQ(Captions(Lines()), (std::vector<std::u16string>{u"a", u"b", u"c"}));
  EXPECT_EQ(menu->send("MGDf"_fc), Fixed() + 2);
}

}  // namespace
