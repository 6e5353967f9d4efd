// Buttons and the small controls on a real floating top-level of the user-interface thread:
// injected mouse and keys through the window procedure, the reports their owner hears, and
// their pixels against a golden with probes of the geometry that matters.
#include <cairo.h>

#include <functional>
#include <string>
#include <vector>

#include "facade/controls.h"
#include "facade/wind.h"
#include "facade_fixture.h"
#include "testwin.h"
#include "rawres.h"
#include "spine/progstate.h"
#include "texts.h"
#include "windows/winui_test.h"

namespace ft {
namespace {

using Obj = ModuleData;
// A popup style without a frame keeps the window rectangle equal to the client rectangle. SetUp
// asserts this, because the mouse helpers turn client points into screen points by adding kX and
// kY alone.
constexpr DWORD kStyle = WS_POPUP | WS_VISIBLE;
constexpr int32_t kX = 100, kY = 100;  // the client's place on the screen

// ---- What the owner hears ------------------------------------------------------------------
struct Hit {
  Obj* button;
  uint32_t flags;
  std::u16string label;  // the button's label when the report came
  int32_t state;
};
// Filled by hostCtlH while input is handled and emptied around each test. Button and Key wait for
// the thread to go idle before they return, so a test can read the list straight after them.
std::vector<Hit>& Hits() {
  static std::vector<Hit> h;
  return h;
}
// Label and state are asked for inside the report, not afterwards, so a Hit shows what an owner
// would see at that moment. The state button test depends on this.
void hostCtlH(Obj*, Obj* button, uint32_t flags) {
  TString label;
  button->send("SGet"_fc, &label);
  Hits().push_back(Hit{button, flags, label.Str(), int32_t(button->send("CtGS"_fc))});
}

// The answer to the "TabQ" option; any other option reads as 0. Tests that move the key focus to a
// button set it to 1, and SetUp puts it back to 0 so that it does not carry over.
int gTabQ = 0;
int testOption(unsigned key) { return key == "TabQ"_fc ? gTabQ : 0; }

// ---- The test window ----------------------------------------------------------------------
ClassData* gTestWin = nullptr;
ClassData* gHostPane = nullptr;

// The classes are made once and shared by all tests through the two globals; gTestWin being set
// marks the work as done.
void defineClasses() {
  if (gTestWin) return;
  gTestWin = TestWinClass({.wndClass = u"FacadeControlsWin",
                           .title = u"Controls",
                           .style = kStyle,
                           .notifyMoves = true,
                           .clientIsWindow = true});
  // The handler goes on a fresh subclass, so gPaneClass itself keeps its behaviour. Make creates
  // every control inside an item of this class, which is how their CtlH reports arrive at
  // hostCtlH.
  gHostPane = FromWord<ClassData*>(gPaneClass->send("SubC"_fc, NextSig(), 1, 0));
  ModDefine(gHostPane, "CtlH"_fc, Hnd<hostCtlH>);
}

using Shot = TestWinShot;
COLORREF Pal(int32_t n) { return TColor::PaletteRef(n); }

class CtlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HostTextsInstall();
    HostRawInstall();
    HookProgGetOption(testOption);
  }
  static void TearDownTestSuite() { HookProgGetOption(nullptr); }
  // A failed ASSERT here skips the test body, but TearDown still runs, which is why TearDown
  // checks win before closing it.
  void SetUp() override {
    EnsureKernel();
    ASSERT_NE(gWindowClass, nullptr);
    ASSERT_NE(gPushButtonClass, nullptr);
    defineClasses();
    ui = UIThreadEnv::Get()->UIThread();
    gTabQ = 0;
    Hits().clear();
    const TRect client(kX, kY, kX + 360, kY + 240);
    const TestWinItem t = TestWinOpen(client);
    win = t.win;
    hwnd = t.hwnd;
    ASSERT_NE(hwnd, nullptr);
    root = t.root;
    OnUI([&] {
      TRect r(0, 0, 360, 240);
      host = ItemNew(gHostPane, &r, root);
    });
    MoveWindow(hwnd, client.left, client.top, client.Width(), client.Height(), 1);
    win->send("Tfoc"_fc);
    OnUI([&] { root->send("ISAt"_fc, 1); });
    Idle();
    RECT wr{};
    GetWindowRect(hwnd, &wr);
    // If the system placed or sized the window differently, the injected mouse points would miss
    // the controls, so the test stops here rather than fail later for no visible reason.
    ASSERT_EQ(TRect(wr.left, wr.top, wr.right, wr.bottom), client);
  }
  void TearDown() override {
    if (win) win->send("Clos"_fc, 0);
    Idle();
    // Drops the paints recorded so far, so that they are not counted by a later test that looks at
    // them.
    WinTestTakePaints();
    Hits().clear();
  }
  // The ASSERT leaves only this function: a timeout is recorded as a failure, but the calling test
  // carries on.
  void Idle() { ASSERT_TRUE(WinTestIdle(DWORD(ui->GetID()), 10000)); }
  // Runs fn on the window's thread and relies on send returning only after it has run: fn is a
  // local here, and callers such as Make capture their own locals by reference and read them at
  // once.
  void OnUI(std::function<void()> fn) { win->send("Frun"_fc, &fn); }
  template <class... A>
  Obj* Make(ClassData* cls, TRect r, A... a) {
    Obj* o = nullptr;
    OnUI([&] { o = ItemNew(cls, &r, host, a...); });
    return o;
  }
  // Sets the label by SSet after creation, the path on which a button also picks up its "&"
  // mnemonic. arg goes to the class's constructor: for example 1 makes a check box three-state,
  // and a radio button takes its group from it.
  Obj* Named(ClassData* cls, TRect r, const char16_t* name, intptr_t arg = 0) {
    Obj* o = Make(cls, r, arg);
    TString n(name);
    o->send("SSet"_fc, &n);
    return o;
  }
  static uint32_t Flags(Obj* b) { return ButtonDataOf(b)->btnFlags; }
  RootPaneData* RP() { return RootPaneDataOf(root); }
  // Screen point of a client point.
  static POINT S(int x, int y) { return POINT{kX + x, kY + y}; }
  void MoveTo(int x, int y) {
    WinTestMouseMove(kX + x, kY + y);
    Idle();
  }
  // Acts wherever the last MoveTo left the pointer, so a test can click the same spot repeatedly
  // without moving again.
  void Button(bool down) {
    WinTestMouseButton(0, down);
    Idle();
  }
  void Key(int vk, bool down) {
    WinTestKey(vk, down);
    Idle();
  }
  // The window has to be in front before the item can receive injected keys, so it is activated
  // and left to settle first; only then is the item made the key target, on the window's own
  // thread.
  void Focus(Obj* item) {
    win->send("Tfoc"_fc);
    Idle();
    OnUI([&] { root->send("RSwK"_fc, item); });
    Idle();
  }
  TThread* ui = nullptr;
  Obj* win = nullptr;
  Obj* root = nullptr;
  Obj* host = nullptr;
  HWND hwnd = nullptr;
};

// ---- Labels and states ----------------------------------------------------------------------

TEST(ButtonLabels, MnemonicsAreParsedOnce) {
  struct Case {
    const char16_t* src;
    const char16_t* shown;  // markup on
    const char16_t* plain;  // markup off
    // The upper-case letter plus kHotkeyAlt, so "q" and "Q" give the same key; 0 if there is no
    // mnemonic.
    int32_t hotkey;
  } const cases[] = {
      {u"&Quit", u"$[$U]Q$[$u]uit", u"Quit", 'Q' + kHotkeyAlt},
      {u"Save && &quit && go", u"Save & $[$U]q$[$u]uit && go", u"Save & quit && go", 'Q' + kHotkeyAlt},
      {u"Fish && chips", u"Fish & chips", u"Fish & chips", 0},
      {u"Trailing&", u"Trailing&", u"Trailing&", 0},
      {u"", u"", u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TString(c.src).ToUtf8());
    // Reused for both calls, so each one has to replace the old content and not append to it.
    // Doubled ampersands are reduced only up to the mnemonic: "Save && &quit && go" keeps its
    // second pair. A single one at the end stays as text.
    TString out;
    EXPECT_EQ(btnParseForHotkey(TString(c.src), &out, 1), c.hotkey);
    EXPECT_EQ(out.Str(), std::u16string(c.shown));
    EXPECT_EQ(btnParseForHotkey(TString(c.src), &out, 0), c.hotkey);
    EXPECT_EQ(out.Str(), std::u16string(c.plain));
  }
}

TEST_F(CtlTest, ValuesAndStatesOfTwoAndThreeStateButtons) {
  Obj* two = Make(gCheckBoxClass, TRect(10, 10, 100, 30), 0);
  Obj* three = Make(gCheckBoxClass, TRect(10, 40, 100, 60), 1);
  // The steps build on each other, since changed is 1 only if the state differs from the one left
  // by the step before. A value of -1 becomes state 2 on a three-state box and reads back as -1; a
  // two-state box takes any non-zero value as state 1.
  struct Step {
    Obj* box;
    int32_t value;
    intptr_t changed;
    int32_t state, got;
  } const steps[] = {
      {two, -1, 1, 1, 1},   {two, -1, 0, 1, 1},   {two, 0, 1, 0, 0},  {two, 5, 1, 1, 1},
      {three, -1, 1, 2, -1}, {three, 1, 1, 1, 1}, {three, 0, 1, 0, 0}, {three, 0, 0, 0, 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(s.box->send("CtlS"_fc, s.value), s.changed);
    EXPECT_EQ(s.box->send("CtGS"_fc), s.state);
    EXPECT_EQ(s.box->send("CtlG"_fc), s.got);
  }
  EXPECT_EQ(two->send("CtSS"_fc, 2), 0);  // beyond the state count
  // CtSS takes a state index and not a value, so the -1 that CtlS accepts is out of range here.
  EXPECT_EQ(two->send("CtSS"_fc, -1), 0);
}

// ---- Buttons by injected input ---------------------------------------------------------------

TEST_F(CtlTest, PressDragOutAndBackReleasesOnceInside) {
  Obj* b = Named(gPushButtonClass, TRect(20, 20, 100, 44), u"OK");
  Idle();
  // Dragging off the button lifts it but does not end the press: coming back pushes it down again,
  // and only the release over it reports. The second point outside checks that moving about there
  // changes nothing.
  struct Step {
    const char* what;
    int x, y;
    int button;  // 1 down, -1 up, 0 move
    bool down;   // drawn pressed after it
    size_t hits;
  } const steps[] = {
      {"over", 50, 30, 0, false, 0},        {"press", 50, 30, 1, true, 0},
      {"drag out", 200, 150, 0, false, 0},  {"further out", 250, 200, 0, false, 0},
      {"drag back", 60, 32, 0, true, 0},    {"release", 60, 32, -1, false, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Every step moves first, so a press or release happens at that step's own point.
    MoveTo(s.x, s.y);
    if (s.button) Button(s.button > 0);
    EXPECT_EQ((Flags(b) & bfDown) != 0, s.down);
    EXPECT_EQ(Hits().size(), s.hits);
  }
  ASSERT_EQ(Hits().size(), 1u);
  EXPECT_EQ(Hits()[0].button, b);
  EXPECT_TRUE(Hits()[0].flags & ueLeftButton);
  EXPECT_EQ(Flags(b) & (bfTrack | bfCapture), 0u);
  EXPECT_EQ(RP()->capture, nullptr);
}

TEST_F(CtlTest, ReleaseOutsideReportsNothingAndFreesTheCapture) {
  Obj* b = Named(gPushButtonClass, TRect(20, 20, 100, 44), u"OK");
  MoveTo(40, 30);
  Button(true);
  // The capture keeps mouse events coming to the button after the pointer has left it; without it
  // the release at (300, 200) would not reach the button and it would stay tracking.
  EXPECT_EQ(RP()->capture, b);
  EXPECT_TRUE(Flags(b) & bfCapture);
  MoveTo(300, 200);
  Button(false);
  EXPECT_TRUE(Hits().empty());
  EXPECT_EQ(Flags(b) & (bfDown | bfTrack | bfCapture), 0u);
  EXPECT_EQ(RP()->capture, nullptr);
  // The next click works as usual.
  MoveTo(40, 30);
  Button(true);
  Button(false);
  EXPECT_EQ(Hits().size(), 1u);
}

TEST_F(CtlTest, SpaceBarPressesOnceAndAnotherKeyCancels) {
  gTabQ = 1;
  Obj* b = Named(gPushButtonClass, TRect(20, 20, 100, 44), u"OK");
  Focus(b);
  ASSERT_EQ(RP()->keysink, b);

  // Down (held, repeating) and up: one press.
  Key(VK_SPACE, true);
  EXPECT_TRUE(Flags(b) & bfDown);
  EXPECT_EQ(RP()->spaceButton, b);
  // Further key-downs without a key-up are what a held key sends. They must neither report nor
  // start a second press, so the single release gives a single hit.
  Key(VK_SPACE, true);
  Key(VK_SPACE, true);
  EXPECT_TRUE(Hits().empty());
  Key(VK_SPACE, false);
  EXPECT_EQ(Hits().size(), 1u);
  EXPECT_EQ(RP()->spaceButton, nullptr);
  EXPECT_EQ(Flags(b) & (bfDown | bfTrack | bfCapture), 0u);

  // Down, another key, up: released without a press.
  Hits().clear();
  Key(VK_SPACE, true);
  Key(VK_ESCAPE, true);
  Key(VK_ESCAPE, false);
  EXPECT_EQ(RP()->spaceButton, nullptr);
  EXPECT_EQ(Flags(b) & (bfDown | bfTrack | bfCapture), 0u);
  EXPECT_EQ(RP()->capture, nullptr);
  // The hold has already ended, so this late release finds no button waiting for it and must not
  // be taken for a press.
  Key(VK_SPACE, false);
  EXPECT_TRUE(Hits().empty());
}

// Unlike the Escape above, the key goes straight to the button's IOpK. That tests the button's own
// cancelling, whatever the root does with injected keys. The answer 0 leaves the key unhandled
// although it ended the hold.
TEST_F(CtlTest, AnotherKeyReachingTheButtonReleasesItOutside) {
  gTabQ = 1;
  Obj* b = Named(gPushButtonClass, TRect(20, 20, 100, 44), u"OK");
  Focus(b);
  Key(VK_SPACE, true);
  ASSERT_EQ(RP()->spaceButton, b);
  // Any key but Space, or Space with Alt, ends the hold unpressed.
  EXPECT_EQ(b->send("IOpK"_fc, ueKeyDown, int32_t('X')), 0);
  EXPECT_EQ(RP()->spaceButton, nullptr);
  EXPECT_EQ(Flags(b) & (bfDown | bfTrack | bfCapture), 0u);
  Key(VK_SPACE, false);
  EXPECT_TRUE(Hits().empty());
}

TEST_F(CtlTest, AltMnemonicPressesOnceHoweverLongItRepeats) {
  Obj* b = Named(gPushButtonClass, TRect(20, 20, 100, 44), u"&Quit");
  EXPECT_EQ(b->send("CtGH"_fc), 'Q' + kHotkeyAlt);
  win->send("Tfoc"_fc);
  Idle();
  Key(VK_MENU, true);
  // Four downs without an up imitate a held key. The first one clicks; the repeats are swallowed,
  // so one hit is expected after the keys are let go.
  for (int i = 0; i < 4; ++i) Key('Q', true);
  Key('Q', false);
  Key(VK_MENU, false);
  ASSERT_EQ(Hits().size(), 1u);
  EXPECT_EQ(Hits()[0].button, b);
  EXPECT_EQ(Flags(b) & (bfDown | bfTrack | bfCapture), 0u);
  // The letter without Alt is no mnemonic; a repeat answers 1 without a click.
  EXPECT_EQ(b->send("IOpA"_fc, ueKeyDown, int32_t('Q')), 0);
  EXPECT_EQ(b->send("IOpA"_fc, ueKeyDown | ueAlt | ueRepeat, int32_t('Q')), 1);
  EXPECT_EQ(Hits().size(), 1u);
}

TEST_F(CtlTest, StuckButtonsIgnorePressesUntilReleased) {
  Obj* b = Named(gPushButtonClass, TRect(20, 20, 100, 44), u"Tool");
  b->send("CtSk"_fc, 0x200, -1);
  // Once stuck, the button is drawn down without any mouse press. The click that follows must
  // neither report nor lift it; only the second CtSk does that.
  EXPECT_EQ(Flags(b) & (bfDown | bfStickDown), bfDown | bfStickDown);
  MoveTo(40, 30);
  Button(true);
  Button(false);
  EXPECT_TRUE(Hits().empty());
  EXPECT_TRUE(Flags(b) & bfDown);
  b->send("CtSk"_fc, 0, 1);
  EXPECT_EQ(Flags(b) & (bfDown | bfStick | bfStickDown), 0u);
  // The pointer is still over the button from the earlier move, and the click works again now that
  // nothing holds the button down.
  Button(true);
  Button(false);
  EXPECT_EQ(Hits().size(), 1u);
}

TEST_F(CtlTest, StateButtonShowsItsNewNameBeforeTheReport) {
  Obj* b = Make(gStateButtonClass, TRect(20, 20, 100, 44));
  TString start(u"Start"), stop(u"Stop");
  b->send("CtSN"_fc, 0, &start);
  b->send("CtSN"_fc, 1, &stop);
  TString label;
  b->send("SGet"_fc, &label);
  EXPECT_EQ(label.Str(), u"Start");
  MoveTo(40, 30);
  // The first click goes from state 0 to 1 and the second back to 0.
  for (int i = 0; i < 2; ++i) {
    Button(true);
    Button(false);
  }
  ASSERT_EQ(Hits().size(), 2u);
  // A report sent before the state advanced would have recorded "Start" and 0 here. An owner that
  // reads the button inside its handler therefore gets the new state.
  EXPECT_EQ(Hits()[0].label, u"Stop");
  EXPECT_EQ(Hits()[0].state, 1);
  EXPECT_EQ(Hits()[1].label, u"Start");
  EXPECT_EQ(Hits()[1].state, 0);
}

TEST_F(CtlTest, ToolBarButtonsLightUpAndShadeByThePointer) {
  // The last argument turns shading on. The shaded button carries an S in its icon markup unless
  // the pointer is over it; the plain one keeps the same markup and shows the pointer only through
  // its flags.
  Obj* shaded = Make(gTBButtonClass, TRect(20, 20, 80, 70), 1, 1);
  Obj* plain = Make(gTBButtonClass, TRect(100, 20, 160, 70), 1, 0);
  for (Obj* o : {shaded, plain}) {
    TString n(u"Disk");
    o->send("SSet"_fc, &n);
  }
  auto label = [](Obj* o) {
    TString s;
    o->send("SGet"_fc, &s);
    return s.Str();
  };
  EXPECT_EQ(label(shaded), u"$[$^;*S1]\nDisk");
  EXPECT_EQ(label(plain), u"$[$^;*1]\nDisk");
  EXPECT_EQ(shaded->send("ICBB"_fc), 0);
  MoveTo(40, 40);
  // bfBevel is in the mask but not in the expected value, so this also checks that it is clear
  // while the button is raised.
  EXPECT_EQ(Flags(shaded) & (bfHover | bfRaised | bfBevel), bfHover | bfRaised);
  EXPECT_EQ(label(shaded), u"$[$^;*1]\nDisk");
  // Goes directly from one button to the other, with no empty area visited in between: the first
  // must drop its highlight as the second gains one.
  MoveTo(130, 40);
  EXPECT_EQ(Flags(shaded) & (bfHover | bfRaised), 0u);
  EXPECT_EQ(Flags(plain) & (bfHover | bfRaised), bfHover | bfRaised);
  EXPECT_EQ(label(shaded), u"$[$^;*S1]\nDisk");
  EXPECT_EQ(label(plain), u"$[$^;*1]\nDisk");
  MoveTo(300, 200);
  EXPECT_EQ(Flags(plain) & (bfHover | bfRaised), 0u);
  EXPECT_EQ(label(plain), u"$[$^;*1]\nDisk");
  TRect best;
  EXPECT_EQ(plain->send("IBRt"_fc, &best), 1);
  EXPECT_GT(best.Height(), 16 + 12);  // the icon above the label, 6 around
}

TEST_F(CtlTest, AResponseItemInModeOneSeesTheClickInsideItself) {
  Obj* box = Named(gCheckBoxClass, TRect(20, 100, 150, 120), u"Echo", 0);
  Obj* b = Named(gPushButtonClass, TRect(20, 20, 100, 44), u"Main");
  // Mode 1 replays the press on the box as if the pointer were over it. The box therefore goes
  // down, toggles and reports by itself, before the button's own report.
  b->send("ctSR"_fc, box, 1);
  MoveTo(40, 30);
  Button(true);
  EXPECT_TRUE(Flags(box) & bfDown);
  EXPECT_EQ(Flags(box) & bfCapture, 0u);  // forwarded: the button keeps the capture
  EXPECT_EQ(RP()->capture, b);
  Button(false);
  ASSERT_EQ(Hits().size(), 2u);
  EXPECT_EQ(Hits()[0].button, box);
  EXPECT_EQ(Hits()[1].button, b);
  EXPECT_EQ(box->send("CtlG"_fc), 1);
  // Released outside the button: outside the response item too.
  Hits().clear();
  Button(true);
  MoveTo(300, 200);
  Button(false);
  EXPECT_TRUE(Hits().empty());
  // The box keeps the 1 from the first click; toggling on the cancelled one would have left 0.
  EXPECT_EQ(box->send("CtlG"_fc), 1);
  EXPECT_EQ(Flags(box) & (bfDown | bfTrack), 0u);
  // The mark has to be cleared on the cancelled path as well as after a completed click, or the
  // box would go on treating its own input as forwarded.
  EXPECT_EQ(ButtonDataOf(box)->forwarded, 0);
}

// ---- Check boxes, radio buttons and labels ----------------------------------------------------

TEST_F(CtlTest, ThreeStateCheckBoxCyclesByClicks) {
  Obj* box = Named(gCheckBoxClass, TRect(20, 20, 150, 40), u"Verify", 1);
  MoveTo(25, 25);
  // The values seen after each click, starting from 0. As state indexes they run 1, 2, 0, 1,
  // because state 2 reads as -1.
  const int32_t want[] = {1, -1, 0, 1};
  for (int32_t v : want) {
    Button(true);
    Button(false);
    EXPECT_EQ(box->send("CtlG"_fc), v);
  }
  EXPECT_EQ(Hits().size(), 4u);
}

TEST_F(CtlTest, RadioGroupsSelectOneAndNeverEachOther) {
  Obj* a[3];
  Obj* b[2];
  // The last argument names the group. Both groups share one parent, so only this value keeps a
  // click in the first from clearing the button chosen in the second.
  for (int i = 0; i < 3; ++i) a[i] = Make(gRadioButtonClass, TRect(20, 20 + 20 * i, 150, 38 + 20 * i), intptr_t("RgA0"_fc));
  for (int i = 0; i < 2; ++i) b[i] = Make(gRadioButtonClass, TRect(200, 20 + 20 * i, 330, 38 + 20 * i), intptr_t("RgB0"_fc));
  b[0]->send("CtlS"_fc, 1);
  // Lists the three buttons of the first group, then the two of the second. The fourth entry must
  // stay 1 throughout.
  auto values = [&] {
    std::vector<intptr_t> v;
    for (Obj* o : a) v.push_back(o->send("CtlG"_fc));
    for (Obj* o : b) v.push_back(o->send("CtlG"_fc));
    return v;
  };
  // Button i of the first group covers y from 20 + 20 * i up to 38 + 20 * i, so y 45 falls on the
  // second and y 65 on the third.
  MoveTo(25, 45);
  Button(true);
  Button(false);
  EXPECT_EQ(values(), (std::vector<intptr_t>{0, 1, 0, 1, 0}));
  // Again: nothing changes, but the owner hears it.
  Button(true);
  Button(false);
  EXPECT_EQ(values(), (std::vector<intptr_t>{0, 1, 0, 1, 0}));
  EXPECT_EQ(Hits().size(), 2u);
  MoveTo(25, 65);
  Button(true);
  Button(false);
  EXPECT_EQ(values(), (std::vector<intptr_t>{0, 0, 1, 1, 0}));
  // A simulated click on the selected one does nothing.
  OnUI([&] { a[2]->send("ISCk"_fc, 0, 1); });
  EXPECT_EQ(Hits().size(), 3u);
  // Traversal stops only at the selected button.
  EXPECT_EQ(a[0]->send("ICBK"_fc, 1), 0);
  EXPECT_NE(a[2]->send("ICBK"_fc, 1), 0);
}

TEST_F(CtlTest, LabelsPassClicksOnlyWithAResponseItem) {
  gTabQ = 1;
  Obj* plain = Named(gStaticTextClass, TRect(20, 20, 120, 36), u"Name:", 0);
  Obj* target = Named(gPushButtonClass, TRect(20, 100, 100, 124), u"Target");
  Obj* label = Named(gStaticTextClass, TRect(20, 50, 120, 66), u"Target:", 0);
  // In mode 0 the target only receives the key focus. It is not clicked, so the one hit comes from
  // the label and none from the target.
  label->send("ctSR"_fc, target, 0);
  EXPECT_EQ(plain->send("IAcK"_fc, 0), 0);
  MoveTo(30, 25);
  Button(true);
  Button(false);
  EXPECT_TRUE(Hits().empty());
  MoveTo(30, 55);
  Button(true);
  Button(false);
  EXPECT_EQ(RP()->keysink, target);
  ASSERT_EQ(Hits().size(), 1u);
  EXPECT_EQ(Hits()[0].button, label);
}

TEST_F(CtlTest, LinkShowsItsPressedTemplateWhileHeld) {
  Obj* link = Named(gLinkClass, TRect(20, 20, 160, 36), u"Help", 0);
  // SGet gives the label wrapped in the template currently in force, so the change of colour
  // number from 10 to 9 can be seen without looking at pixels.
  auto shown = [&] {
    TString s;
    link->send("SGet"_fc, &s);
    return s.Str();
  };
  EXPECT_EQ(shown(), u"$[10;$U]Help$[$u]");
  MoveTo(30, 25);
  Button(true);
  EXPECT_EQ(shown(), u"$[9;$U]Help$[$u]");
  EXPECT_TRUE(Hits().empty());
  Button(false);
  EXPECT_EQ(shown(), u"$[10;$U]Help$[$u]");
  EXPECT_EQ(Hits().size(), 1u);
}

TEST_F(CtlTest, BestRectanglesOfBoxes) {
  Obj* box = Named(gCheckBoxClass, TRect(20, 20, 200, 40), u"x", 0);
  Obj* radio = Named(gRadioButtonClass, TRect(20, 50, 200, 70), u"x", intptr_t("RgC0"_fc));
  TRect r;
  OnUI([&] { box->send("IBRt"_fc, &r, 0, 0); });
  EXPECT_GE(r.Height(), 13);
  // A tiny label still gets the minimum height, and a maximum cuts it.
  TString dot(u".");
  box->send("SSet"_fc, &dot);
  // The second argument is an upper limit and wins over the minimum of 13, so the height comes out
  // as 5.
  TRect tiny(0, 0, 100, 5);
  OnUI([&] { box->send("IBRt"_fc, &r, &tiny, 0); });
  EXPECT_EQ(r.Height(), 5);
  EXPECT_EQ(r.left, 20);
  // The third argument is a lower limit. The rectangle grows from the item's own corner: 20 + 300
  // = 320 and 50 + 30 = 80.
  TRect big(0, 0, 300, 30);
  OnUI([&] { radio->send("IBRt"_fc, &r, 0, &big); });
  EXPECT_EQ(r, TRect(20, 50, 320, 80));
  // A check box's best height never goes below 13, even for a small font.
  OnUI([&] {
    box->send("ISSN"_fc, 70);  // 11 px
    box->send("IBRt"_fc, &r, 0, 0);
  });
  EXPECT_GE(r.Height(), 13);
}

// ---- Pixels ---------------------------------------------------------------------------------------

std::string Golden(const char* name) { return std::string(KESTRUM_GOLDEN_DIR) + "/" + name; }

TEST_F(CtlTest, ControlsMatchTheGoldenAndTheirGeometry) {
  gTabQ = 1;
  // These rectangles both place the controls and anchor the pixel probes, so moving one moves its
  // probes too; the golden picture would then have to be made again.
  const TRect pNormal(10, 10, 90, 34), pDefault(100, 10, 180, 34), pPressed(190, 10, 270, 34);
  const TRect pFocused(10, 44, 90, 68), pDisabled(100, 44, 180, 68);
  const TRect cOff(10, 80, 110, 98), cOn(10, 100, 110, 118), cMixed(10, 120, 110, 138);
  const TRect rOne(130, 80, 230, 98), rTwo(130, 100, 230, 118);
  const TRect gTitled(240, 44, 350, 130), gPlain(240, 140, 350, 180);
  const TRect lLabel(10, 150, 110, 166), lLink(10, 170, 110, 186), lPressed(10, 190, 110, 206);
  const TRect hLine(130, 150, 230, 156), vLine(130, 160, 140, 230);
  Obj *normal, *def, *pressed, *focused, *disabled, *off, *on, *mixed, *one, *two, *titled, *link, *plink;
  normal = Named(gPushButtonClass, pNormal, u"Normal");
  def = Named(gPushButtonClass, pDefault, u"Default");
  pressed = Named(gPushButtonClass, pPressed, u"Pressed");
  focused = Named(gPushButtonClass, pFocused, u"Focus");
  disabled = Named(gPushButtonClass, pDisabled, u"Off");
  off = Named(gCheckBoxClass, cOff, u"Off", 1);
  on = Named(gCheckBoxClass, cOn, u"On", 1);
  mixed = Named(gCheckBoxClass, cMixed, u"Mixed", 1);
  one = Named(gRadioButtonClass, rOne, u"One", intptr_t("RgG0"_fc));
  two = Named(gRadioButtonClass, rTwo, u"Two", intptr_t("RgG0"_fc));
  titled = Named(gGroupBoxClass, gTitled, u"Group", 0);
  Named(gGroupBoxClass, gPlain, u"", 1);
  Named(gStaticTextClass, lLabel, u"A label", 0);
  link = Named(gLinkClass, lLink, u"A link", 0);
  plink = Named(gLinkClass, lPressed, u"Pressed link", 0);
  Make(gLine3DClass, hLine, 0x2);
  Make(gLine3DClass, vLine, 0x3);
  OnUI([&] {
    root->send("RSDB"_fc, def);
    // Sticking the button gives a pressed look that lasts without a mouse button held, so the
    // picture can be taken at leisure.
    pressed->send("CtSk"_fc, 0x200, -1);
    disabled->send("IEnl"_fc, 0);
    on->send("CtlS"_fc, 1);
    mixed->send("CtlS"_fc, -1);
    one->send("CtlS"_fc, 1);
    // The bit is written directly into the record, so the link shows its pressed template with no
    // capture taken and no report sent.
    ButtonDataOf(plink)->btnFlags |= bfDown;
    win->send("WIRg"_fc, 0, 1);
  });
  Focus(focused);
  Idle();
  // The pixel checks assume that one button is the default and another has the focus, so both are
  // confirmed before the picture is taken.
  ASSERT_TRUE(ItemDataOf(def)->flags & iflBold);
  ASSERT_EQ(RP()->keysink, focused);
  (void)normal, (void)titled, (void)link, (void)two, (void)off;

  Shot s(hwnd);
  ASSERT_NE(s.img, nullptr);
  // Push buttons: the bevel of a plain one, the frame of the default one, a stuck one.
  {
    const TRect& r = pNormal;
    // The probes sit 5 pixels along each edge to stay clear of the corners, where two edges meet.
    // right - 1 and bottom - 1 are the last pixels inside, since those bounds are exclusive.
    EXPECT_EQ(s.At(r.left, r.top + 5), Pal(16));
    EXPECT_EQ(s.At(r.left + 5, r.top), Pal(16));
    EXPECT_EQ(s.At(r.right - 1, r.top + 5), Pal(1));
    EXPECT_EQ(s.At(r.left + 5, r.bottom - 1), Pal(1));
    EXPECT_EQ(s.At(r.left + 5, r.bottom - 2), Pal(13));
    EXPECT_EQ(s.At(r.right - 2, r.top + 5), Pal(13));
  }
  {
    const TRect& r = pDefault;
    EXPECT_EQ(s.At(r.left, r.top + 5), Pal(1));
    EXPECT_EQ(s.At(r.left + 5, r.top), Pal(1));
    // The default frame takes the outermost pixel, so the bevel seen on the plain button starts
    // one pixel further in: the shadow at right - 2 there is at right - 3 here.
    EXPECT_EQ(s.At(r.left + 1, r.top + 5), Pal(16));
    EXPECT_EQ(s.At(r.right - 2, r.top + 5), Pal(1));
    EXPECT_EQ(s.At(r.right - 3, r.top + 5), Pal(13));
  }
  {
    const TRect& r = pPressed;
    // Pressed, the bevel is reversed: the dark edge is now at the left and the light one at the
    // right.
    EXPECT_EQ(s.At(r.left, r.top + 5), Pal(1));
    EXPECT_EQ(s.At(r.left + 1, r.top + 5), Pal(13));
    EXPECT_EQ(s.At(r.right - 1, r.top + 5), Pal(16));
    EXPECT_EQ(s.At(r.left + 3, r.top + 3), Pal(2));
  }
  // The check mark: three rows of two strokes; none when off.
  for (const TRect* r : {&cOn, &cMixed}) {
    for (int i = 0; i < 3; ++i) {
      // For the box at (10, 100) the strokes are probed at x 16, y 106 to 108, and at x 22, y 104
      // to 106. The mixed box must show the same mark at the same offsets.
      EXPECT_EQ(s.At(r->left + 6, r->top + 6 + i), Pal(1));
      EXPECT_EQ(s.At(r->left + 12, r->top + 4 + i), Pal(1));
    }
    EXPECT_EQ(s.At(r->left + 5, r->top + 10), Pal(0));
  }
  EXPECT_EQ(s.At(cOff.left + 6, cOff.top + 6), Pal(0));
  EXPECT_EQ(s.At(cOff.left + 3, cOff.top + 1), Pal(13));  // the box frame
  // The radio map: outline, interior, and the dot only on the selected one.
  for (const TRect* r : {&rOne, &rTwo}) {
    EXPECT_EQ(s.At(r->left + 4, r->top), Pal(13));
    EXPECT_EQ(s.At(r->left + 4, r->top + 1), Pal(1));
    EXPECT_EQ(s.At(r->left + 11, r->top + 5), Pal(0));
    EXPECT_EQ(s.At(r->left + 9, r->top + 8), Pal(4));
    EXPECT_EQ(s.At(r->left + 3, r->top + 3), Pal(0));
  }
  EXPECT_EQ(s.At(rOne.left + 5, rOne.top + 5), Pal(1));
  EXPECT_EQ(s.At(rTwo.left + 5, rTwo.top + 5), Pal(0));
  // The group box: its top line leaves a gap for the title from l + 10.
  {
    TGraf g(1, 1);
    g.TextSetDrawstyle(0, 0);
    TPoint sz{};
    g.TextDimen(TString(u"Group"), MaxRect, 0, &sz);
    // The line runs at half the title's height. It is still interrupted at l + sz.x + 19 and back
    // at l + sz.x + 21, so the gap follows the measured width and not a fixed one.
    const int32_t y = gTitled.top + sz.y / 2, l = gTitled.left;
    EXPECT_EQ(s.At(l + 5, y), Pal(13));
    EXPECT_EQ(s.At(l + 5, y + 1), Pal(16));
    EXPECT_NE(s.At(l + 12, y), Pal(13));
    EXPECT_NE(s.At(l + sz.x + 19, y), Pal(13));
    EXPECT_EQ(s.At(l + sz.x + 21, y), Pal(13));
    EXPECT_EQ(s.At(gTitled.right - 2, gTitled.bottom - 10), Pal(13));
    EXPECT_EQ(s.At(gTitled.right - 1, gTitled.bottom - 10), Pal(16));
  }
  // Links: the pressed template draws in red, the other in blue.
  EXPECT_GT(s.Count(lLink, Pal(10)), 10);
  EXPECT_EQ(s.Count(lLink, Pal(9)), 0);
  EXPECT_GT(s.Count(lPressed, Pal(9)), 10);
  // 3-D lines: a centred horizontal one at h/2 - 1, a centred vertical one at l + 4 and l + 5.
  EXPECT_EQ(s.At(hLine.left + 10, hLine.top + 2), Pal(13));
  // The height is 6, so the first row is 6 / 2 - 1 = 2 and the lighter one lies directly below it,
  // at 3.
  EXPECT_EQ(s.At(hLine.left + 10, hLine.top + 3), Pal(16));
  EXPECT_EQ(s.At(vLine.left + 4, vLine.top + 10), Pal(13));
  EXPECT_EQ(s.At(vLine.left + 5, vLine.top + 10), Pal(16));

  // Compares the whole picture after the probes. Those do not stop the test, so a geometry error
  // is also reported by its exact place and not just as a differing image.
  WinGolden g = WinTestCompareGolden(s.img, Golden("controls.png"), KESTRUM_TEST_OUT);
  EXPECT_TRUE(g.matched) << g.message;
}

TEST_F(CtlTest, GroupBoxRenameRepaintsOnlyItsTitleStrip) {
  const TRect box(40, 40, 300, 200);
  Obj* gb = Named(gGroupBoxClass, box, u"Short", 0);
  Obj* inside = Make(gCheckBoxClass, TRect(60, 80, 200, 100), 0);
  (void)inside;
  Idle();
  // Throws away the paints caused by creating the controls, so that what is collected later comes
  // from the rename alone.
  WinTestTakePaints();
  TString longer(u"A much longer title");
  gb->send("SSet"_fc, &longer);
  Idle();
  TGraf g(1, 1);
  g.TextSetDrawstyle(0, 0);
  TPoint a{}, b{};
  g.TextDimen(TString(u"Short"), MaxRect, 0, &a);
  g.TextDimen(longer, MaxRect, 0, &b);
  const std::vector<WinTestPaint> paints = WinTestTakePaints();
  ASSERT_EQ(paints.size(), 1u);
  TRect bound;
  for (const RECT& r : paints[0].rects) {
    TRect t(r.left, r.top, r.right, r.bottom);
    // The first rectangle is taken as it is instead of being united with the empty start value.
    // Union changes bound in place, and the comma then yields it.
    bound = bound.IsEmpty() ? t : (bound.Union(t), bound);
  }
  // The strip spans the wider of the two titles, since a shorter new one must still erase the old.
  // Its height is the taller title's, so the check box at y 80 is not repainted.
  EXPECT_EQ(bound, TRect(box.left + 15, box.top, box.left + 15 + std::max(a.x, b.x) + 6,
                         box.top + std::max(a.y, b.y)));
  TString now;
  gb->send("SGet"_fc, &now);
  EXPECT_EQ(now.Str(), u"A much longer title");
  // The same title again repaints nothing.
  gb->send("SSet"_fc, &longer);
  Idle();
  EXPECT_TRUE(WinTestTakePaints().empty());
}

}  // namespace
}  // namespace ft
