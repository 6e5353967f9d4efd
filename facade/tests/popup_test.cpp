// Pop-up choices on a real top-level: the list opened and walked by keys, commands run by
// Enter, type-ahead, keys that belong to the dialog while the list is closed, and redraws
// asked by a running command.
#include "facade/popup.h"
#include "field_fixture.h"

namespace ft {
namespace {

using Obj = ModuleData;

// Apple, separator, banana, apricot, Cherry (never enabled), separator, Avocado.
constexpr const char16_t* kChoices =
    u"PApl&Apple\nGREY\nPBanbanana\nPAprapricot\nPCheCherry\nGREY\nPAvoAvocado";
constexpr uint32_t kEnabled[] = {"PApl"_fc, "PBan"_fc, "PApr"_fc, "PAvo"_fc};

// Field draws of the pop-up seen by the window procedure, with the busy state then.
struct FieldDraw {
  int32_t busy;
};
std::vector<FieldDraw>& FieldDraws() {
  static std::vector<FieldDraw> d;
  return d;
}

class PopTest : public FieldTest {
 protected:
  void SetUp() override {
    FieldTest::SetUp();
    ASSERT_NE(gPopClass, nullptr);
    FieldDraws().clear();
    OnUI([&] {
      menu = FromWord<Obj*>(gMenuClass->send("New "_fc));
      menu->send("Setu"_fc, "FPop"_fc, 0, 0, kMenuPopup);
      TString items(kChoices);
      menu->send("Mafx"_fc, &items, 0);
      for (uint32_t sig : kEnabled) MenuEnable(sig, owner);
    });
  }
  void TearDown() override {
    if (pop) OnUI([&] { pop->send("Dspo"_fc); });
    pop = nullptr;
    OnUI([&] { menu->send("Dspo"_fc); });
    FieldTest::TearDown();
  }
  Obj* MakePop(uint32_t sig = "FPop"_fc) {
    pop = Make(gPopClass, TRect(20, 20, 180, 44), sig);
    Idle();
    return pop;
  }
  bool Open() {
    LRESULT r = 0;
    OnUI([&] { r = SendMessage(PopDataOf(pop)->hwnd, CB_GETDROPPEDSTATE, 0, 0); });
    return r != 0;
  }
  int Sel() {
    LRESULT r = 0;
    OnUI([&] { r = SendMessage(PopDataOf(pop)->hwnd, CB_GETCURSEL, 0, 0); });
    return int(r);
  }
  std::vector<uint32_t> Commands() {
    std::vector<uint32_t> out;
    for (const Heard& h : HeardLog())
      if (h.sel == "Mlst"_fc) out.push_back(uint32_t(h.arg));
    return out;
  }
  Obj* menu = nullptr;
  Obj* pop = nullptr;
};

TEST_F(PopTest, ArrowsSkipSeparatorsAndEnterRunsTheCommand) {
  MakePop();
  Focus(pop);
  EXPECT_EQ(FocusOnUI(), PopDataOf(pop)->hwnd);
  Press(VK_DOWN);  // closed: opens the list on the first item
  ASSERT_TRUE(Open());
  EXPECT_EQ(Sel(), 0);
  struct Step {
    int vk;
    int sel;
  } const steps[] = {{VK_DOWN, 2}, {VK_DOWN, 3}, {VK_UP, 2}, {VK_UP, 0}, {VK_DOWN, 2}};
  for (const Step& s : steps) {
    Press(s.vk);
    EXPECT_EQ(Sel(), s.sel);
    EXPECT_EQ(PopDataOf(pop)->index, s.sel);
  }
  EXPECT_TRUE(Commands().empty());
  Press(VK_RETURN);
  EXPECT_FALSE(Open());
  EXPECT_EQ(Commands(), std::vector<uint32_t>{"PBan"_fc});
}

TEST_F(PopTest, DisabledItemDoesNothing) {
  MakePop();
  Focus(pop);
  Press(VK_DOWN);
  for (int i = 0; i < 3; ++i) Press(VK_DOWN);  // 2, 3, 4: Cherry
  ASSERT_EQ(Sel(), 4);
  Press(VK_RETURN);
  EXPECT_FALSE(Open());
  EXPECT_TRUE(Commands().empty());
  // Opened again the list starts afresh at the top; Down from Cherry steps over the separator
  // onto Avocado, and the bottom stays there.
  Press(VK_DOWN);
  ASSERT_TRUE(Open());
  EXPECT_EQ(Sel(), 0);
  for (int i = 0; i < 4; ++i) Press(VK_DOWN);
  EXPECT_EQ(Sel(), 6);
  Press(VK_DOWN);
  EXPECT_EQ(Sel(), 6);
  Press(VK_RETURN);
  EXPECT_EQ(Commands(), std::vector<uint32_t>{"PAvo"_fc});
}

TEST_F(PopTest, TypeAheadCyclesCaseInsensitively) {
  MakePop();
  Focus(pop);
  struct Step {
    const char16_t* typed;
    int sel;
  } const steps[] = {{u"a", 3}, {u"A", 6}, {u"a", 0}, {u"B", 2}, {u"c", 4}, {u"z", 4}, {u"a", 6}};
  for (const Step& s : steps) {
    SCOPED_TRACE(TString(s.typed).ToUtf8());
    Type(s.typed);
    EXPECT_TRUE(Open());
    EXPECT_EQ(Sel(), s.sel);
  }
  Press(VK_ESCAPE);
  EXPECT_FALSE(Open());
  EXPECT_TRUE(Commands().empty());
}

TEST_F(PopTest, ReturnAndEscapeReachTheDialogWhileClosed) {
  MakePop();
  Obj* ok = Make(gPushButtonClass, TRect(200, 20, 280, 44));
  Obj* cancel = Make(gPushButtonClass, TRect(200, 60, 280, 84));
  OnUI([&] {
    root->send("RSDB"_fc, ok);
    root->send("SKCt"_fc, cancel, 27, 0);
  });
  Focus(pop);
  Press(VK_RETURN);
  Press(VK_ESCAPE);
  std::vector<Obj*> pressed;
  for (const Heard& h : HeardLog())
    if (h.sel == "CtlH"_fc) pressed.push_back(h.from);
  EXPECT_EQ(pressed, (std::vector<Obj*>{ok, cancel}));
  // Open, both belong to the list: Escape closes it, Return chooses; no button hears them.
  HeardLog().clear();
  Press(VK_DOWN);
  ASSERT_TRUE(Open());
  Press(VK_ESCAPE);
  EXPECT_FALSE(Open());
  Press(VK_DOWN);
  Press(VK_RETURN);
  EXPECT_EQ(HeardCount("CtlH"_fc), 0);
  EXPECT_EQ(Commands(), std::vector<uint32_t>{"PApl"_fc});
}

// A command that sets the pop-up's text with a redraw: the field is drawn once, after it.
TEST_F(PopTest, RedrawAskedDuringCommandComesOnceAfterIt) {
  MakePop();
  Obj* p = pop;
  OnUI([&] {
    ProcHook() = [p](UINT m, WPARAM w, LPARAM l) {
      if (m != WM_DRAWITEM || !w) return;
      const auto* di = reinterpret_cast<const DRAWITEMSTRUCT*>(l);
      if (di->hwndItem == PopDataOf(p)->hwnd && (di->itemState & ODS_COMBOBOXEDIT))
        FieldDraws().push_back(FieldDraw{PopDataOf(p)->busy});
    };
    MlstHook() = [p](uint32_t) {
      TString t(u"banana");
      p->send("SSet"_fc, &t, 1);
      FieldDraws().push_back(FieldDraw{-100 + PopDataOf(p)->busy});  // the command's end
    };
  });
  Focus(pop);
  Press(VK_DOWN);
  Press(VK_DOWN);
  OnUI([] { FieldDraws().clear(); });
  Press(VK_RETURN);
  EXPECT_EQ(Commands(), std::vector<uint32_t>{"PBan"_fc});
  TString text;
  pop->send("SGet"_fc, &text);
  EXPECT_EQ(text.Str(), u"banana");
  // Inside the command the draw was held back (busy -1 at its end); then exactly one draw.
  size_t end = 0;
  while (end < FieldDraws().size() && FieldDraws()[end].busy > -50) ++end;
  ASSERT_LT(end, FieldDraws().size());
  EXPECT_EQ(FieldDraws()[end].busy, -101);
  int after = 0;
  for (size_t i = end + 1; i < FieldDraws().size(); ++i) after += FieldDraws()[i].busy == 0 ? 1 : 0;
  EXPECT_EQ(after, 1);
  EXPECT_EQ(PopDataOf(pop)->busy, 0);
}

TEST_F(PopTest, WithoutMenuShowsItsTextAndSwallowsArrows) {
  MakePop("FNon"_fc);
  EXPECT_EQ(PopDataOf(pop)->menu, nullptr);
  Focus(pop);
  Press(VK_DOWN);
  Press(VK_UP);
  EXPECT_FALSE(Open());
  WinTestClick(kX + 60, kY + 30);
  Idle();
  EXPECT_FALSE(Open());
  TString t(u"shown");
  EXPECT_EQ(pop->send("SSet"_fc, &t, 0), 1);
  EXPECT_EQ(pop->send("SSet"_fc, &t, 0), 0);  // the same text
  TString got;
  pop->send("SGet"_fc, &got);
  EXPECT_EQ(got.Str(), u"shown");
}

}  // namespace
}  // namespace ft
