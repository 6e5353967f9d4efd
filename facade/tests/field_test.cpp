// Text fields on a real top-level: typing, pasting and the clipboard through injected input,
// the text set and read back, and the edit commands each kind of field enables.
#include "facade/te.h"
#include "field_fixture.h"

namespace ft {
namespace {

using Obj = ModuleData;

class TETest : public FieldTest {
 protected:
  Obj* Field(uint32_t flags, TRect r = TRect(20, 20, 220, 44)) {
    Obj* f = Make(gTEClass, r, flags);
    Idle();
    return f;
  }
  std::u16string Text(Obj* f) {
    TString s;
    f->send("SGet"_fc, &s);
    return s.Str();
  }
  void Set(Obj* f, const char16_t* text) {
    TString s(text);
    f->send("SSet"_fc, &s, 1);
    Idle();
  }
  std::u16string ControlText(Obj* f) {
    char16_t buf[256] = {};
    const LRESULT n = SendMessage(TEDataOf(f)->hwnd, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(buf));
    return std::u16string(buf, size_t(n));
  }
  void Command(Obj* f, uint32_t sig) {
    f->send("Mlst"_fc, sig);
    Idle();
  }
};

TEST_F(TETest, DigitsOnlyFieldTakesTypedDigitsOnly) {
  ASSERT_NE(gTEClass, nullptr);
  Obj* digits = Field(teDigitsOnly);
  Obj* plain = Field(0, TRect(20, 60, 220, 84));
  Focus(digits);
  EXPECT_EQ(FocusOnUI(), TEDataOf(digits)->hwnd);
  Type(u"1a2 b3-");
  EXPECT_EQ(Text(digits), u"123");
  EXPECT_EQ(HeardCount("Mdif"_fc), 3);  // one per accepted character
  EXPECT_GT(HeardCount("teUI"_fc), 0);
  Focus(plain);
  Type(u"Ab 1-");
  EXPECT_EQ(Text(plain), u"Ab 1-");
  // Backspace reaches the control through the operation keys.
  Press(VK_BACK);
  EXPECT_EQ(Text(plain), u"Ab 1");
}

TEST_F(TETest, PasteKeepsAcceptedCharactersAndReportsOnce) {
  Obj* digits = Field(teDigitsOnly);
  Focus(digits);
  SetClip(u"1a2");
  HeardLog().clear();
  Command(digits, "Pste"_fc);
  EXPECT_EQ(Text(digits), u"12");
  EXPECT_EQ(HeardCount("Mdif"_fc), 1);
  // Ctrl+V goes the same way.
  HeardLog().clear();
  Chord(VK_CONTROL, 'V');
  EXPECT_EQ(Text(digits), u"1212");
  EXPECT_EQ(HeardCount("Mdif"_fc), 1);
  // An empty clipboard beeps and changes nothing.
  SetClip(u"");
  WinTestTakeBeeps();
  HeardLog().clear();
  Command(digits, "Pste"_fc);
  EXPECT_EQ(Text(digits), u"1212");
  EXPECT_EQ(HeardCount("Mdif"_fc), 0);
  EXPECT_EQ(WinTestTakeBeeps().size(), 1u);
}

TEST_F(TETest, OwnerVetsEachCharacterWithTheLengthItWouldMake) {
  Obj* f = Field(0);
  Set(f, u"abcd");
  Focus(f);  // the whole text selected
  std::vector<std::pair<int32_t, int32_t>> offered;
  OnUI([&] {
    TeckHook() = [&offered](int32_t ch, int32_t len) -> intptr_t {
      offered.emplace_back(ch, len);
      return ch == 'x' || len >= 3 ? 1 : 0;
    };
  });
  SetClip(u"yxzw");
  HeardLog().clear();
  Command(f, "Pste"_fc);
  // The selection's four characters do not count; accepted ones do; 'x' and the fourth refused.
  const std::vector<std::pair<int32_t, int32_t>> want = {{'y', 0}, {'x', 1}, {'z', 1}, {'w', 2}};
  EXPECT_EQ(offered, want);
  EXPECT_EQ(Text(f), u"yzw");
  offered.clear();
  Type(u"q");
  EXPECT_EQ(offered, (std::vector<std::pair<int32_t, int32_t>>{{'q', 3}}));
  EXPECT_EQ(Text(f), u"yzw");
}

TEST_F(TETest, SettingTheSameTextSendsNothingAndReadsBackWithLineFeeds) {
  Obj* multi = Field(teMultiLine, TRect(20, 20, 220, 120));
  Set(multi, u"one\ntwo\nthree");
  EXPECT_EQ(ChangeNotices() <= 1, true);
  EXPECT_EQ(HeardCount("Mdif"_fc), 0);
  EXPECT_EQ(ControlText(multi), u"one\r\ntwo\r\nthree");
  EXPECT_EQ(Text(multi), u"one\ntwo\nthree");
  Obj* single = Field(0, TRect(20, 140, 220, 164));
  ChangeNotices() = 0;
  Set(single, u"same");
  EXPECT_EQ(ChangeNotices(), 1);
  ChangeNotices() = 0;
  Set(single, u"same");
  EXPECT_EQ(ChangeNotices(), 0);
  EXPECT_EQ(HeardCount("Mdif"_fc), 0);
  EXPECT_EQ(TEDataOf(single)->modified, 0);
  // Return in a multi-line field makes a break the control keeps as CR LF.
  Focus(multi);
  OnUI([&] { SendMessage(TEDataOf(multi)->hwnd, EM_SETSEL, 3, 3); });
  Press(VK_RETURN);
  EXPECT_EQ(Text(multi), u"one\n\ntwo\nthree");
}

// The edit commands enabled for one kind of field, in the order Cut, Copy, Delete, Paste,
// Undo, Select All, in the application's menu and in the field's context menu.
constexpr uint32_t kSigs[] = {" Cut"_fc, "Copy"_fc, "Del "_fc, "Pste"_fc, "Undo"_fc, "SelA"_fc};

std::string enabledIn(Obj* menu, Obj* field) {
  std::string out;
  const MenuData* m = MenuDataOf(menu);
  for (uint32_t sig : kSigs) {
    char c = '-';
    for (const MenuFixedItem& it : m->fixedItems)
      if (it.sig == sig) c = it.target == field ? 'x' : '.';
    out += c;
  }
  return out;
}

TEST_F(TETest, EditCommandsFollowEachKindOfField) {
  Obj* bar = nullptr;
  OnUI([&] {
    bar = FromWord<Obj*>(gMenuClass->send("New "_fc));
    bar->send("Setu"_fc, "FEdt"_fc, 0, 0, kMenuPopup);
    TString items(kGroupEditMenu, "EDIT"_fc);
    bar->send("Mafx"_fc, &items, 0);
  });
  struct Case {
    const char* kind;
    uint32_t flags;
    bool selectAll;   // else the caret at the end
    bool typeFirst;   // a typed character makes it modified
    const char* want;  // Cut Copy Del Paste Undo SelectAll
  } const cases[] = {
      {"plain, all selected", 0, true, false, "xxxx.."},
      {"plain, caret only", 0, false, false, "...x.x"},
      {"plain, modified", 0, false, true, "...xxx"},
      {"read-only selectable", teReadOnly | teSelectable, true, false, ".x...."},
      {"read-only", teReadOnly, true, false, "......"},
      {"password, all selected", tePassword, true, false, "..xx.."},
      {"digits, all selected", teDigitsOnly, true, false, "xxxx.."},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    SetClip(u"clip");
    Obj* f = Field(c.flags, TRect(20, 10 + 30 * row, 220, 34 + 30 * row));
    ++row;
    Set(f, u"1234");
    Focus(f);
    if (c.typeFirst) {
      Press(VK_END);
      Type(u"5");
    }
    OnUI([&] {
      if (c.selectAll) f->send("ISAl"_fc);
      else SendMessage(TEDataOf(f)->hwnd, EM_SETSEL, 4, 4);
      teSetEditMenus(f);
    });
    Idle();
    EXPECT_EQ(enabledIn(bar, f), c.want);
    EXPECT_EQ(enabledIn(TEDataOf(f)->contextMenu, f), c.want);
  }
  OnUI([&] { bar->send("Dspo"_fc); });
}

TEST_F(TETest, PasswordTextNeverReachesTheClipboard) {
  Obj* pw = Field(tePassword);
  Set(pw, u"secret");
  Focus(pw);
  SetClip(u"keep");
  OnUI([&] { pw->send("ISAl"_fc); });
  Command(pw, "Copy"_fc);
  Command(pw, " Cut"_fc);
  Chord(VK_CONTROL, 'C');
  Chord(VK_CONTROL, 'X');
  OnUI([&] { pw->send("ISAl"_fc); });
  Chord(VK_SHIFT, VK_DELETE);
  Chord(VK_CONTROL, VK_INSERT);
  EXPECT_EQ(ClipText(), u"keep");
  EXPECT_EQ(Text(pw), u"secret");
  // The field itself still edits: a paste replaces the selection.
  OnUI([&] { pw->send("ISAl"_fc); });
  Command(pw, "Pste"_fc);
  EXPECT_EQ(Text(pw), u"keep");
}

TEST_F(TETest, ReadOnlyFieldSwallowsEdits) {
  Obj* ro = Field(teReadOnly | teSelectable);
  Set(ro, u"fixed");
  Focus(ro);
  SetClip(u"new");
  OnUI([&] { ro->send("ISAl"_fc); });
  for (uint32_t sig : {" Cut"_fc, "Del "_fc, "Pste"_fc, "Undo"_fc}) Command(ro, sig);
  Type(u"x");
  Press(VK_DELETE);
  EXPECT_EQ(Text(ro), u"fixed");
  OnUI([&] { ro->send("ISAl"_fc); });
  Command(ro, "Copy"_fc);
  EXPECT_EQ(ClipText(), u"fixed");
  EXPECT_EQ(HeardCount("Mdif"_fc), 0);
}

}  // namespace
}  // namespace ft
