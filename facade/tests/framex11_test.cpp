// The frame with its menu bar and a modal dialog of a check box, radio buttons and push
// buttons, driven by the pointer: a menu item opens the dialog, a box is ticked, a radio
// button picked and OK clicked. Once through the window layer's injected input, once on a
// private Xvfb with xdotool and the server's pixels read back; both match one golden.
#include <cairo.h>

#include <functional>
#include <string>
#include <vector>

#include "facade/controls.h"
#include "facade/mdi.h"
#include "facade/menu.h"
#include "facade_fixture.h"
#include "rawres.h"
#include "spine/progstate.h"
#include "texts.h"
#include "windows/tests/xserver.h"
#include "x11display.h"
#include "windows/winui_test.h"

namespace ft {
namespace {

using Obj = ModuleData;

constexpr uint32_t kDialogFlags = WS_CAPTION | WS_SYSMENU | wfClosable | wfMovable | wfModal;
constexpr intptr_t kOk = 1, kCancel = 2;

ClassData* gRunner = nullptr;  // runs a function on the user-interface thread
ClassData* gTarget = nullptr;  // the menu's 'Dlog' command opens the dialog
ClassData* gDialog = nullptr;  // the dialog's pane

// What the scene saw. User-interface thread only; the tests read it there.
struct Scene {
  Obj* box = nullptr;
  Obj* full = nullptr;
  Obj* incremental = nullptr;
  Obj* ok = nullptr;
  Obj* cancel = nullptr;
  int commands = 0;
  intptr_t answer = -1;  // the dialog's 'WCCr' answer; -1 while it runs
  // Read while OK's hit is being handled, before the dialog closes. A value still at -1 means OK
  // was never handled.
  intptr_t boxAtOk = -1, fullAtOk = -1, incrementalAtOk = -1;
};
Scene gScene;

// fn points at a std::function in the caller's frame, so the send has to finish before the caller
// returns; a post would leave the pointer dangling.
void runnerRun(Obj*, std::function<void()>* fn) { (*fn)(); }

void targetCommand(Obj* self, uint32_t, intptr_t, uint32_t) {
  ++gScene.commands;
  // From the message loop, not inside the menu's dispatch.
  self->post("Tdlg"_fc);
}
// 'WCCr' gives its answer only when the dialog has ended, so the assignment to answer is the
// signal Play waits for.
void targetDialog(Obj*) {
  TString title(u"Backup settings");
  gScene.answer = gChildClass->send("WCCr"_fc, kDialogFlags, &title, 1, gDialog);
}

Obj* Control(ClassData* cls, Obj* pane, TRect r, const char16_t* name, intptr_t arg = 0) {
  Obj* o = ItemNew(cls, &r, pane, arg);
  TString n(name);
  o->send("SSet"_fc, &n);
  return o;
}
// The inherited 'Setu' runs first, and its result is what the caller gets. The controls are kept
// in gScene, where the tests find them.
intptr_t dialogSetup(Obj* self, Obj* owner) {
  const intptr_t r = gDialog->pass("Setu"_fc, owner);
  TRect all(0, 0, 260, 150);
  self->send("ISRt"_fc, &all);
  gScene.box = Control(gCheckBoxClass, self, TRect(12, 12, 200, 30), u"&Compress", 0);
  gScene.full = Control(gRadioButtonClass, self, TRect(12, 40, 200, 58), u"&Full", intptr_t("Kind"_fc));
  gScene.incremental = Control(gRadioButtonClass, self, TRect(12, 62, 200, 80), u"&Incremental", intptr_t("Kind"_fc));
  // Full starts as the chosen one of the 'Kind' pair, so fullAtOk being 0 later shows that picking
  // Incremental cleared it.
  gScene.full->send("CtlS"_fc, 1);
  gScene.ok = Control(gPushButtonClass, self, TRect(90, 110, 166, 134), u"OK");
  gScene.cancel = Control(gPushButtonClass, self, TRect(172, 110, 248, 134), u"Cancel");
  return r;
}
// The states are read before 'ClRe' ends the dialog. A hit from a control other than OK and Cancel
// answers 0 and leaves the dialog open.
intptr_t dialogHit(Obj* self, Obj* from, uint32_t) {
  if (from == gScene.ok) {
    gScene.boxAtOk = gScene.box->send("CtlG"_fc);
    gScene.fullAtOk = gScene.full->send("CtlG"_fc);
    gScene.incrementalAtOk = gScene.incremental->send("CtlG"_fc);
    return self->send("ClRe"_fc, kOk, 0);
  }
  if (from == gScene.cancel) return self->send("ClRe"_fc, kCancel, 0);
  return 0;
}

ClassData* sub(ClassData* parent) { return FromWord<ClassData*>(parent->send("SubC"_fc, NextSig(), 1, 0)); }

// The class pointers are globals that outlive a test, so the classes are built once per process,
// with gRunner as the guard.
void buildClasses() {
  if (gRunner) return;
  gRunner = sub(gModuleUIClass);
  ModDefine(gRunner, "Trun"_fc, Hnd<runnerRun>);
  gTarget = sub(gModuleUIClass);
  ModDefine(gTarget, "Dlog"_fc, Hnd<targetCommand>);
  ModDefine(gTarget, "Tdlg"_fc, Hnd<targetDialog>);
  gDialog = sub(gPaneClass);
  ModDefine(gDialog, "Setu"_fc, Hnd<dialogSetup>);
  ModDefine(gDialog, "CtlH"_fc, Hnd<dialogHit>);
}

std::string Golden(const char* name) { return std::string(KESTRUM_GOLDEN_DIR) + "/" + name; }

class FrameDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HostTextsInstall();
    HostRawInstall();
  }
  void SetUp() override {
    EnsureKernel();
    ASSERT_NE(gFrameClass, nullptr);
    ASSERT_NE(gMenuClass, nullptr);
    ASSERT_NE(gPushButtonClass, nullptr);
    buildClasses();
    ui = UIThreadEnv::Get()->UIThread();
    runner = FromWord<Obj*>(gRunner->send("New "_fc));
    target = FromWord<Obj*>(gTarget->send("New "_fc));
    OnUI([&] {
      gScene = Scene();
      MenuTestSeed(72);
    });
    frame = FromWord<Obj*>(gFrameClass->send("New "_fc));
    TString title(u"Kestrum");
    frame->send("Setu"_fc, &title, nullptr, 640, 480, 400, 300);
    frame->send("Open"_fc, 0);
    // The order counts: File is attached first, which makes it bar item 0, and 'Dlog' is its
    // second entry, position 1. Play clicks by these two indexes, so anything put in front of them
    // shifts its clicks.
    file = Menu("File"_fc, u"&File", u"Open&Open...\tCtrl+O\nDlog&Settings...\nGREY\nQuit&Quit");
    window = Menu("Wind"_fc, u"&Window", u"Casc&Cascade\nTile&Tile");
    OnUI([&] { MenuEnable("Dlog"_fc, target); });
    frame->send("WDMe"_fc, 1);
    OnUI([&] { SetActiveWindow(Hwnd(frame)); });
    Idle();
  }
  // Runs even when SetUp stopped at a failed assertion, hence the null checks. The frame is closed
  // before the menus and the command target are disposed of.
  void TearDown() override {
    if (frame) {
      EXPECT_EQ(WindAllClose(-1201, acForce), 0);
      Idle();
      frame->send("Clos"_fc, 0);
      Idle();
    }
    for (Obj* m : {file, window})
      if (m) m->send("Dspo"_fc);
    if (target) target->send("Dspo"_fc);
    if (runner) runner->send("Dspo"_fc);
  }
  Obj* Menu(uint32_t sig, const char16_t* name, const char16_t* items) {
    Obj* m = FromWord<Obj*>(gMenuClass->send("New "_fc));
    TString n(name), list(items);
    m->send("Setu"_fc, sig, 7, &n, kMenuPopup);
    m->send("Mafx"_fc, &list, 0);
    frame->send("Mapo"_fc, m);
    return m;
  }
  // Callers capture locals by reference and read them on the next line, so this relies on the send
  // returning only after fn has run.
  void OnUI(std::function<void()> fn) { runner->send("Trun"_fc, &fn); }
  void Idle() { ASSERT_TRUE(WinTestIdle(ui->GetID(), 10000)); }
  static HWND Hwnd(Obj* w) { return WindowDataOf(w)->hwnd; }
  // Screen point of bar item i of the frame.
  POINT BarItem(int i) {
    POINT p{0, 0};
    OnUI([&] {
      ClientToScreen(Hwnd(frame), &p);
      const MenuData* bar = MenuDataOf(FrameDataOf(frame)->mainMenu);
      // Skips the widths of the items to the left. The point returned is 8 pixels into item i and
      // half a menu height above the client's origin, because the bar lies directly over the
      // client area.
      for (int k = 0; k < i; ++k) p.x += MenuMeasureItem(bar->fixedItems[size_t(k)].draw).x;
    });
    return POINT{p.x + 8, p.y - GetSystemMetrics(SM_CYMENU) / 2};
  }
  // Offset of item pos from the top-left of the pop-up showing m.
  POINT PopupOffset(Obj* m, int pos) {
    POINT at{20, 3};
    OnUI([&] {
      const MenuData* d = MenuDataOf(m);
      // Full heights of the entries above plus half of the wanted one: position 1 gives 3 + h0 +
      // h1 / 2.
      for (int k = 0; k <= pos; ++k) {
        const MenuDrawData* dd = d->fixedItems[size_t(k)].draw;
        const int h = dd->separator ? 8 : MenuMeasureItem(dd).y;
        if (k == pos) at.y += h / 2;
        else at.y += h;
      }
    });
    return at;
  }
  // Screen centre of a dialog control.
  POINT Centre(Obj* const Scene::*which) {
    TPoint p{};
    OnUI([&] {
      Obj* item = gScene.*which;
      TRect r;
      item->send("IGRt"_fc, &r);
      // For OK at (90, 110, 166, 134) this is (128, 122) in the dialog, which 'GbPt' then turns
      // into a screen point.
      p = TPoint{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
      FromWord<Obj*>(item->send("igwd"_fc))->send("GbPt"_fc, &p);
    });
    return POINT{p.x, p.y};
  }
  Scene Seen() {
    Scene s;
    OnUI([&] { s = gScene; });
    return s;
  }
  // A modal window alone is not enough: ok is null from SetUp until dialogSetup has made the
  // controls, and Play needs their rectangles.
  bool ModalUp() {
    bool up = false;
    OnUI([&] { up = gWindModal != nullptr && gScene.ok != nullptr; });
    return up;
  }
  // Gives up after 2000 rounds of Idle, so a condition that stays false fails the test instead of
  // hanging it.
  template <class F>
  bool WaitFor(F cond) {
    for (int i = 0; i < 2000 && !cond(); ++i) Idle();
    return cond();
  }
  void ExpectGolden(const char* name) {
    cairo_surface_t* img = nullptr;
    OnUI([&] { img = WinTestCaptureWindow(Hwnd(frame)); });
    ASSERT_NE(img, nullptr);
    WinGolden g = WinTestCompareGolden(img, Golden(name), KESTRUM_TEST_OUT);
    cairo_surface_destroy(img);
    EXPECT_TRUE(g.matched) << g.message;
  }
  // Plays the scene with click(x, y) as the pointer.
  void Play(const std::function<::testing::AssertionResult(POINT)>& click) {
    const POINT fileAt = BarItem(0);
    const POINT settings = PopupOffset(file, 1);
    ASSERT_TRUE(click(fileAt));
    Idle();
    // The coordinates adding up to 0 is taken as no pop-up showing.
    const POINT origin = PopupMenuOrigin();
    ASSERT_NE(origin.x + origin.y, 0) << "no pop-up";
    ASSERT_TRUE(click(POINT{origin.x + settings.x, origin.y + settings.y}));
    Idle();
    ASSERT_TRUE(WaitFor([&] { return ModalUp(); })) << "the dialog did not open";
    Idle();
    EXPECT_EQ(Seen().commands, 1);
    ASSERT_TRUE(click(Centre(&Scene::box)));
    Idle();
    ASSERT_TRUE(click(Centre(&Scene::incremental)));
    Idle();
    // Taken while the dialog is still up, after both clicks, so the tick and the picked radio
    // button are part of what is compared.
    ExpectGolden("frame_dialog.png");
    ASSERT_TRUE(click(Centre(&Scene::ok)));
    ASSERT_TRUE(WaitFor([&] { return Seen().answer != -1; })) << "the dialog did not end";
    const Scene s = Seen();
    EXPECT_EQ(s.answer, kOk);
    EXPECT_EQ(s.boxAtOk, 1);
    EXPECT_EQ(s.fullAtOk, 0);
    EXPECT_EQ(s.incrementalAtOk, 1);
    Idle();
    bool gone = false;
    OnUI([&] { gone = gWindModal == nullptr; });
    EXPECT_TRUE(gone);
  }
  TThread* ui = nullptr;
  Obj* runner = nullptr;
  Obj* target = nullptr;
  Obj* frame = nullptr;
  Obj* file = nullptr;
  Obj* window = nullptr;
};

TEST_F(FrameDialogTest, MenuOpensTheDialogAndOkAnswersItsResult) {
  Play([](POINT p) {
    WinTestClick(p.x, p.y);
    return ::testing::AssertionSuccess();
  });
}

// The same scene with the X11 backend on a private Xvfb, the input from xdotool.
struct X11FrameDialogTest : FrameDialogTest {
  void SetUp() override {
    XTEST_NEED_SERVER();
    std::string why;
    ASSERT_TRUE(x11.Open(&why)) << why;
    // The display is opened first so that the frame is created on it; TearDown goes the other way
    // round.
    FrameDialogTest::SetUp();
  }
  void TearDown() override {
    FrameDialogTest::TearDown();
    x11.Close();
  }
  X11Display x11;
};

TEST_F(X11FrameDialogTest, MenuOpensTheDialogAndOkAnswersItsResult) {
  // Without this check a fallback to another backend would show up only as xdotool clicks that
  // reach no window.
  ASSERT_TRUE(WinTestDisplayIsX11()) << ::testing::PrintToString(WinTestTakeDebugLines());
  Play([](POINT p) {
    return xtest::Xdotool({"mousemove", std::to_string(p.x), std::to_string(p.y), "click", "1"});
  });
}

}  // namespace
}  // namespace ft
