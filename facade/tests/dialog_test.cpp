// One modal dialog of the frame holding every kind of field and small item: its pixels normal,
// focused and disabled against goldens, with probes of the sunken frames, the pie and the grip
// lines. Once headless on the injected clock, once on a private Xvfb where xdotool types,
// pastes what `xclip -i` offers, picks a pop-up choice and a tab, and `xclip -o` reads a copy.
#include <cairo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "facade/divider.h"
#include "facade/mdi.h"
#include "facade/menu.h"
#include "facade/pict.h"
#include "facade/popup.h"
#include "facade/progress.h"
#include "facade/scrolbar.h"
#include "facade/sizer.h"
#include "facade/statbar.h"
#include "facade/tabs.h"
#include "facade/te.h"
#include "facade_fixture.h"
#include "rawres.h"
#include "spine/progstate.h"
#include "testwin.h"
#include "texts.h"
#include "windows/tests/xserver.h"
#include "x11display.h"
#include "windows/winui_test.h"

namespace ft {
namespace {

using Obj = ModuleData;

constexpr uint32_t kDialogFlags = WS_CAPTION | WS_SYSMENU | wfClosable | wfMovable | wfModal;
constexpr int32_t kW = 560, kH = 340;  // the dialog's client
constexpr int32_t kBitmapStrip = 2, kIconDisk = 1;
constexpr const char16_t* kChoices = u"DFul&Full\nDInc&Incremental\nGREY\nDMir&Mirror";

std::atomic<uint64_t> gNow{7000000};
uint64_t testClock() { return gNow.load(); }

// Where the dialog's items lie in its client.
const TRect kSingle(12, 12, 192, 34), kMulti(12, 40, 192, 100), kPassword(12, 106, 192, 128);
const TRect kReadOnly(12, 134, 192, 156), kDigits(12, 162, 192, 184), kPop(12, 192, 192, 216);
const TRect kHBar(12, 224, 192, 240), kVBar(198, 12, 214, 184);
const TRect kTabs3(222, 12, 548, 96), kTabs12(222, 102, 548, 186);
const TRect kBar(222, 196, 382, 216), kPie(392, 194, 442, 244), kDial(452, 194, 492, 234);
const TRect kIcon(504, 194, 536, 226), kPicture(12, 250, 112, 300), kDivider(124, 272, 548, 278);
const TRect kStatus(0, kH - 24, kW - 16, kH), kGrip(kW - 16, kH - 16, kW, kH);

// What the dialog holds and heard. User-interface thread only; the tests read it there.
struct Scene {
  Obj* pane = nullptr;
  Obj *single = nullptr, *multi = nullptr, *password = nullptr, *readOnly = nullptr, *digits = nullptr;
  Obj *pop = nullptr, *tabs3 = nullptr, *tabs12 = nullptr, *hbar = nullptr, *vbar = nullptr;
  Obj *bar = nullptr, *pie = nullptr, *dial = nullptr, *status = nullptr, *divider = nullptr;
  Obj *icon = nullptr, *picture = nullptr, *sizer = nullptr;
  std::vector<uint32_t> commands;  // pop-up choices run
  std::vector<int32_t> tabsSet;    // 'TsSe' of the three tabs
  intptr_t answer = -1;            // the dialog's answer; -1 while it runs
  std::vector<Obj*> All() const {
    return {single, multi, password, readOnly, digits, pop, tabs3, tabs12, hbar,
            vbar, bar, pie, dial, status, divider, icon, picture, sizer};
  }
};
Scene gScene;
Obj* gPopMenu = nullptr;

ClassData* gRunner = nullptr;  // runs a function on the user-interface thread
ClassData* gDialog = nullptr;  // the dialog's pane

void runnerRun(Obj*, std::function<void()>* fn) { (*fn)(); }
void runnerOpen(Obj*) {
  TString title(u"Backup job");
  gScene.answer = gChildClass->send("WCCr"_fc, kDialogFlags, &title, 1, gDialog);
}

Obj* Field(Obj* pane, const TRect& r, uint32_t flags, const char16_t* text) {
  Obj* f = ItemNew(gTEClass, &r, pane, flags);
  TString s(text);
  f->send("SSet"_fc, &s, 0);
  return f;
}
Obj* Tabs(Obj* pane, const TRect& r, int count, int spread) {
  static const char16_t* kThree[] = {u"General", u"Schedule", u"Filters"};
  auto spec = std::make_unique<TabsSpec>();
  spec->count = int16_t(count);
  spec->owner = spread ? pane : nullptr;
  spec->spread = spread;
  for (int i = 0; i < count; ++i) {
    std::u16string label = u"Page ";
    for (char c : std::to_string(i + 1)) label += char16_t(c);
    spec->entries[i].label = TString(count == 3 ? kThree[i] : label.c_str());
  }
  return ItemNew(gTabsClass, &r, pane, static_cast<const TRect*>(nullptr), spec.get());
}

intptr_t dialogSetup(Obj* self, Obj* owner) {
  const intptr_t r = gDialog->pass("Setu"_fc, owner);
  const TRect all(0, 0, kW, kH);
  self->send("ISRt"_fc, &all);
  Scene& s = gScene;
  s.pane = self;
  s.single = Field(self, kSingle, 0, u"Nightly");
  s.multi = Field(self, kMulti, teMultiLine, u"First line\nSecond line\nThird line");
  s.password = Field(self, kPassword, tePassword, u"secret");
  s.readOnly = Field(self, kReadOnly, teReadOnly | teSelectable, u"/srv/backups");
  s.digits = Field(self, kDigits, teDigitsOnly, u"2048");
  for (uint32_t sig : {"DFul"_fc, "DInc"_fc, "DMir"_fc}) MenuEnable(sig, self);
  s.pop = ItemNew(gPopClass, &kPop, self, "DPop"_fc);
  TString full(u"Full");
  s.pop->send("SSet"_fc, &full, 0);
  s.tabs3 = Tabs(self, kTabs3, 3, 1);
  s.tabs12 = Tabs(self, kTabs12, 12, 0);
  s.hbar = ItemNew(gScrollBarClass, &kHBar, self, 1, static_cast<Obj*>(nullptr));
  s.vbar = ItemNew(gScrollBarClass, &kVBar, self, 2, static_cast<Obj*>(nullptr));
  s.hbar->send("ScSx"_fc, 100);
  s.hbar->send("ScSP"_fc, 20);
  s.hbar->send("ScSV"_fc, 30);
  s.vbar->send("ScSx"_fc, 200);
  s.vbar->send("ScSP"_fc, 50);
  s.vbar->send("ScSV"_fc, 100);
  s.bar = ItemNew(gProgressClass, &kBar, self, kProgressBar);
  s.pie = ItemNew(gProgressClass, &kPie, self, kProgressPie);
  s.dial = ItemNew(gProgressClass, &kDial, self, kProgressDial);
  s.bar->send("PrSe"_fc, 10, 40);
  s.pie->send("PrSe"_fc, 10, 40);  // a quarter: twelve to three o'clock
  s.dial->send("PrSe"_fc, 0, 40);
  s.status = ItemNew(gStatusBarClass, &kStatus, self);
  s.status->send("SBAR"_fc, "Stat"_fc, 120);
  s.status->send("SBAR"_fc, "Flex"_fc, 0);
  s.status->send("SBAR"_fc, "Cnt "_fc, 70);
  TString ready(u"Ready"), count(u"12 files");
  s.status->send("SBTS"_fc, "Stat"_fc, &ready);
  s.status->send("SBTS"_fc, "Cnt "_fc, &count);
  s.divider = ItemNew(gDividerClass, &kDivider, self, static_cast<Obj*>(nullptr));
  s.icon = ItemNew(gPictClass, &kIcon, self);
  s.icon->send("PStP"_fc, 0, kIconDisk, 0, 0);
  s.picture = ItemNew(gPictClass, &kPicture, self);
  s.picture->send("PStP"_fc, kBitmapStrip, 0, 0, 1);
  s.sizer = ItemNew(gSizerClass, &kGrip, self);
  return r;
}
// A choice run: the pop-up shows it.
void dialogCommand(Obj*, uint32_t sig, intptr_t) {
  gScene.commands.push_back(sig);
  TString shown(sig == "DFul"_fc ? u"Full" : sig == "DInc"_fc ? u"Incremental" : u"Mirror");
  gScene.pop->send("SSet"_fc, &shown, 1);
}
intptr_t dialogTabSwitch(Obj*, int32_t) { return 1; }
void dialogTabSet(Obj*, int32_t nw, int32_t) { gScene.tabsSet.push_back(nw); }

ClassData* sub(ClassData* parent) { return FromWord<ClassData*>(parent->send("SubC"_fc, NextSig(), 1, 0)); }

void buildClasses() {
  if (gRunner) return;
  gRunner = sub(gModuleUIClass);
  ModDefine(gRunner, "Trun"_fc, Hnd<runnerRun>);
  ModDefine(gRunner, "Topn"_fc, Hnd<runnerOpen>);
  gDialog = sub(gPaneClass);
  ModDefine(gDialog, "Setu"_fc, Hnd<dialogSetup>);
  ModDefine(gDialog, "Mlst"_fc, Hnd<dialogCommand>);
  ModDefine(gDialog, "TsSw"_fc, Hnd<dialogTabSwitch>);
  ModDefine(gDialog, "TsSe"_fc, Hnd<dialogTabSet>);
}

std::string Golden(const char* name) { return std::string(KESTRUM_GOLDEN_DIR) + "/" + name; }
COLORREF Pal(int32_t n) { return TColor::PaletteRef(n); }
constexpr COLORREF kBlack = RGB(0, 0, 0), kBlue = RGB(40, 80, 200);

// A capture of a window, probed in its client's coordinates.
using Shot = TestWinShot;

class DialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HostTextsInstall();
    HostRawInstall();
  }
  void SetUp() override {
    EnsureKernel();
    for (ClassData* c : {gFrameClass, gChildClass, gTEClass, gPopClass, gTabsClass, gScrollBarClass,
                         gProgressClass, gStatusBarClass, gDividerClass, gPictClass, gSizerClass})
      ASSERT_NE(c, nullptr);
    buildClasses();
    WinSetClock(testClock);
    ui = UIThreadEnv::Get()->UIThread();
    runner = FromWord<Obj*>(gRunner->send("New "_fc));
    OnUI([&] {
      gScene = Scene();
      MenuTestSeed(74);
      gPopMenu = FromWord<Obj*>(gMenuClass->send("New "_fc));
      gPopMenu->send("Setu"_fc, "DPop"_fc, 0, 0, kMenuPopup);
      TString items(kChoices);
      gPopMenu->send("Mafx"_fc, &items, 0);
    });
    frame = FromWord<Obj*>(gFrameClass->send("New "_fc));
    TString title(u"Kestrum");
    frame->send("Setu"_fc, &title, nullptr, 720, 520, 400, 300);
    frame->send("Open"_fc, 0);
    OnUI([&] { SetActiveWindow(WindowDataOf(frame)->hwnd); });
    Idle();
    runner->post("Topn"_fc);
    ASSERT_TRUE(WaitFor([&] { return DialogUp(); })) << "the dialog did not open";
    OnUI([&] {
      dialog = FromWord<Obj*>(gScene.pane->send("igwd"_fc));
      hwnd = WindowDataOf(dialog)->hwnd;
      root = WindowDataOf(dialog)->rootPane;
      s = gScene;
    });
    ASSERT_NE(hwnd, nullptr);
    Idle();
  }
  void TearDown() override {
    if (!runner) return;
    if (dialog) {
      OnUI([&] { dialog->send("ClRe"_fc, 2, 0); });
      WaitFor([&] { return Seen().answer != -1; });
    }
    if (frame) {
      EXPECT_EQ(WindAllClose(-1201, acForce), 0);
      Idle();
      frame->send("Clos"_fc, 0);
      Idle();
    }
    OnUI([&] {
      if (gPopMenu) gPopMenu->send("Dspo"_fc);
      gPopMenu = nullptr;
    });
    if (runner) runner->send("Dspo"_fc);
    WinSetClock(nullptr);
  }
  void OnUI(std::function<void()> fn) { runner->send("Trun"_fc, &fn); }
  void Idle() { ASSERT_TRUE(WinTestIdle(ui->GetID(), 10000)); }
  template <class F>
  bool WaitFor(F cond) {
    for (int i = 0; i < 2000 && !cond(); ++i) Idle();
    return cond();
  }
  bool DialogUp() {
    bool up = false;
    OnUI([&] { up = gWindModal != nullptr && gScene.sizer != nullptr; });
    return up;
  }
  Scene Seen() {
    Scene out;
    OnUI([&] { out = gScene; });
    return out;
  }
  // Lets the injected clock run on by ms and waits until what fell due has run.
  void Advance(uint64_t ms) {
    gNow += ms;
    WinClockChanged();
    Idle();
  }
  void Redraw() {
    OnUI([&] { dialog->send("WIRg"_fc, 0, 1); });
    Idle();
  }
  Shot Client() {
    POINT o{0, 0};
    ClientToScreen(hwnd, &o);
    RECT wr{};
    GetWindowRect(hwnd, &wr);
    return Shot(WinTestCaptureWindow(hwnd), TPoint{o.x - wr.left, o.y - wr.top});
  }
  // The screen's pixels over the dialog's window, with whatever lies above it.
  Shot OnScreen() {
    RECT wr{};
    GetWindowRect(hwnd, &wr);
    cairo_surface_t* screen = WinTestCaptureScreen();
    if (!screen) return Shot(nullptr, TPoint{0, 0});
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, wr.right - wr.left, wr.bottom - wr.top);
    cairo_t* cr = cairo_create(out);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, screen, -wr.left, -wr.top);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(screen);
    POINT o{0, 0};
    ClientToScreen(hwnd, &o);
    return Shot(out, TPoint{o.x - wr.left, o.y - wr.top});
  }
  // Screen point of a client point of the dialog.
  POINT Screen(int x, int y) const {
    POINT p{x, y};
    ClientToScreen(hwnd, &p);
    return p;
  }
  POINT Centre(const TRect& r) const { return Screen((r.left + r.right) / 2, (r.top + r.bottom) / 2); }
  int32_t DialAt() {
    int32_t at = -1;
    OnUI([&] { at = ProgressDataOf(s.dial)->position; });
    return at;
  }
  std::u16string Text(Obj* f) {
    TString t;
    OnUI([&] { f->send("SGet"_fc, &t); });
    return t.Str();
  }
  HWND PopList() const { return FindWindow(u"ComboLBox", nullptr); }
  bool PopOpen() {
    LRESULT r = 0;
    OnUI([&] { r = SendMessage(PopDataOf(s.pop)->hwnd, CB_GETDROPPEDSTATE, 0, 0); });
    return r != 0;
  }
  std::vector<TRect> TabRects(Obj* tabs) {
    std::vector<TRect> out;
    OnUI([&] {
      for (int i = 0; i < TabsDataOf(tabs)->count; ++i) out.push_back(ItemDataOf(TabsDataOf(tabs)->tabs[i])->rect);
    });
    return out;
  }
  void ExpectGolden(const Shot& shot, const char* name) {
    ASSERT_NE(shot.img, nullptr);
    WinGolden g = WinTestCompareGolden(shot.img, Golden(name), KESTRUM_TEST_OUT);
    EXPECT_TRUE(g.matched) << g.message;
  }

  // The probes every look shares: sunken frames, the pie, the grip, the centred bitmap.
  void Probe(const Shot& shot) {
    std::vector<TRect> rects;
    OnUI([&] {
      const StatusBarData* d = StatusBarDataOf(s.status);
      for (int i = 0; i < d->rectCount; ++i) rects.push_back(d->rects[i].rect);
    });
    ASSERT_EQ(rects.size(), 3u);
    for (const TRect& r : rects) {
      SCOPED_TRACE(r.left);
      EXPECT_EQ(shot.At(r.left, r.top + r.Height() / 2), Pal(47));
      EXPECT_EQ(shot.At(r.left + r.Width() / 2, r.top), Pal(47));
      EXPECT_EQ(shot.At(r.right - 1, r.top + r.Height() / 2), Pal(51));
      EXPECT_EQ(shot.At(r.left + r.Width() / 2, r.bottom - 1), Pal(51));
    }
    // The bar's frame: light top-left, shadow bottom-right; a quarter done.
    EXPECT_EQ(shot.At(kBar.left, kBar.top + 5), Pal(13));
    EXPECT_EQ(shot.At(kBar.right - 1, kBar.top + 5), Pal(16));
    const int32_t done = (kBar.Width() - 12) * 10 / 40;
    EXPECT_EQ(shot.At(kBar.left + 6, kBar.top + 10), Pal(9));
    EXPECT_EQ(shot.At(kBar.left + 6 + done - 1, kBar.top + 10), Pal(9));
    EXPECT_NE(shot.At(kBar.left + 6 + done, kBar.top + 10), Pal(9));
    // The quarter pie: the upper-right quadrant filled, the others not.
    const int32_t cx = kPie.left + 4 + 20, cy = kPie.top + 4 + 20;
    EXPECT_EQ(shot.At(cx + 8, cy - 8), Pal(9));
    EXPECT_NE(shot.At(cx - 8, cy - 8), Pal(9));
    EXPECT_NE(shot.At(cx - 8, cy + 8), Pal(9));
    EXPECT_NE(shot.At(cx + 8, cy + 8), Pal(9));
    // The grip: a dark line 5 pixels inside the corner, then two light ones, every 4.
    for (int k = 0; k < 3; ++k) {
      const int x = kGrip.right - 5 - 4 * k;
      EXPECT_EQ(shot.At(x + 1, kGrip.bottom - 1), Pal(kSizerDark)) << k;
      EXPECT_EQ(shot.At(x + 2, kGrip.bottom - 1), Pal(kSizerLight)) << k;
      EXPECT_EQ(shot.At(kGrip.right - 1, kGrip.bottom - 5 - 4 * k + 1), Pal(kSizerDark)) << k;
    }
    // The 40 x 20 bitmap centred in the 100 x 50 picture: at (+30, +15).
    EXPECT_EQ(shot.At(kPicture.left + 30, kPicture.top + 15), kBlack);
    EXPECT_NE(shot.At(kPicture.left + 29, kPicture.top + 15), kBlack);
    EXPECT_EQ(shot.At(kPicture.left + 31, kPicture.top + 16), kBlue);
    EXPECT_EQ(shot.Count(kPicture, kBlack) + shot.Count(kPicture, kBlue) > 0, true);
    EXPECT_EQ(shot.At(kIcon.left + 2, kIcon.top + 2), kBlack);
  }

  // The dialog normal, focused, with the pop-up open, and disabled, each against its golden.
  void Looks() {
    {
      SCOPED_TRACE("normal");
      OnUI([&] { root->send("RSwK"_fc, nullptr); });
      Redraw();
      Shot shot = Client();
      Probe(shot);
      ExpectGolden(shot, "dialog_normal.png");
    }
    {
      SCOPED_TRACE("focused");
      OnUI([&] {
        root->send("RSwK"_fc, s.single);
        s.single->send("ISAl"_fc);
      });
      Redraw();
      Shot shot = Client();
      Probe(shot);
      ExpectGolden(shot, "dialog_focused.png");
    }
    {
      SCOPED_TRACE("pop-up open");
      OnUI([&] {
        root->send("RSwK"_fc, s.pop);
        SendMessage(PopDataOf(s.pop)->hwnd, CB_SHOWDROPDOWN, 1, 0);
      });
      Idle();
      ASSERT_TRUE(PopOpen());
      HWND list = PopList();
      ASSERT_NE(list, nullptr);
      Shot shot(WinTestCaptureWindow(list), TPoint{0, 0});
      ExpectGolden(shot, "dialog_popup_list.png");
      // The list is a window of its own above the dialog: both as the screen shows them.
      Shot whole = OnScreen();
      ExpectGolden(whole, "dialog_popup_open.png");
      OnUI([&] { SendMessage(PopDataOf(s.pop)->hwnd, CB_SHOWDROPDOWN, 0, 0); });
      Idle();
      EXPECT_FALSE(PopOpen());
      EXPECT_TRUE(Seen().commands.empty());
    }
    {
      SCOPED_TRACE("disabled");
      OnUI([&] {
        root->send("RSwK"_fc, nullptr);
        for (Obj* o : s.All()) o->send("IEnl"_fc, 0);
      });
      Redraw();
      Shot shot = Client();
      Probe(shot);
      ExpectGolden(shot, "dialog_disabled.png");
    }
    OnUI([&] {
      for (Obj* o : s.All()) o->send("IEnl"_fc, 1);
    });
    Redraw();
  }

  TThread* ui = nullptr;
  Obj* runner = nullptr;
  Obj* frame = nullptr;
  Obj* dialog = nullptr;
  Obj* root = nullptr;
  HWND hwnd = nullptr;
  Scene s;
};

TEST_F(DialogTest, EveryControlNormalFocusedAndDisabledMatchesItsGolden) {
  // The dial turns one step per interval of the injected clock, and stands still at speed 0.
  OnUI([&] {
    s.dial->send("PrDS"_fc, 0);
    s.dial->send("PrSe"_fc, 0, -1);
    s.dial->send("PrDS"_fc, 100);
  });
  int32_t at = DialAt();
  EXPECT_LE(at, 1);  // a step at once when an interval has passed
  while (at < 10) {
    Advance(uint64_t(ProgressDialInterval(100)));
    ASSERT_EQ(DialAt(), at + 1);
    at = DialAt();
  }
  OnUI([&] { s.dial->send("PrDS"_fc, 0); });
  Advance(1000);
  EXPECT_EQ(DialAt(), 10);  // the hand at three o'clock
  Looks();
}

// ---- The same dialog on a private X server ------------------------------------------------------

// Runs a program to its end with stdin from inFile (or none) and stdout into *out; its exit code,
// -1 when it did not start or was killed.
int RunTool(const std::vector<std::string>& args, std::string* out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), ::environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct X11DialogTest : DialogTest {
  void SetUp() override {
    XTEST_NEED_SERVER();
    if (!xtest::OnPath("xclip")) GTEST_SKIP() << "xclip is not installed (tools/deps.sh installs it)";
    char tmpl[] = "/tmp/kestrum-dialog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string why;
    ASSERT_TRUE(x11.Open(&why)) << why;
    DialogTest::SetUp();
  }
  void TearDown() override {
    if (xclip > 0) {
      kill(xclip, SIGTERM);
      waitpid(xclip, nullptr, 0);
      xclip = -1;
    }
    if (x11.IsOpen()) {
      DialogTest::TearDown();
      x11.Close();
    }
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
  ::testing::AssertionResult Click(POINT p) {
    return xtest::Xdotool({"mousemove", std::to_string(p.x), std::to_string(p.y), "click", "1"});
  }
  // The clipboard's text as this program's window system reads it.
  static std::u16string ClipText() {
    std::u16string out;
    [&] {
      if (!OpenClipboard(nullptr)) return;
      if (HANDLE b = GetClipboardData(CF_UNICODETEXT)) {
        const size_t n = GlobalSize(b) / sizeof(char16_t);
        if (const auto* p = static_cast<const char16_t*>(GlobalLock(b))) {
          size_t len = 0;
          while (len < n && p[len]) ++len;
          out.assign(p, len);
          GlobalUnlock(b);
        }
      }
      CloseClipboard();
    }();
    return out;
  }
  X11Display x11;
  std::string dir;
  pid_t xclip = -1;
};

TEST_F(X11DialogTest, TypingPastingChoosingAndCopyingOnTheServer) {
  ASSERT_TRUE(WinTestDisplayIsX11()) << ::testing::PrintToString(WinTestTakeDebugLines());
  OnUI([&] {
    s.dial->send("PrDS"_fc, 0);
    s.dial->send("PrSe"_fc, 10, -1);
  });
  // The server's pixels match the headless goldens.
  Looks();

  // Typed into the single-line field at its end.
  ASSERT_TRUE(Click(Centre(kSingle)));
  Idle();
  ASSERT_TRUE(xtest::Xdotool({"key", "End"}));
  Idle();
  ASSERT_TRUE(xtest::Xdotool({"type", " run"}));
  EXPECT_TRUE(WaitFor([&] { return Text(s.single) == u"Nightly run"; })) << TString(Text(s.single).c_str()).ToUtf8();

  // Digits typed into the digits-only field; the letters are refused.
  ASSERT_TRUE(Click(Centre(kDigits)));
  Idle();
  ASSERT_TRUE(xtest::Xdotool({"key", "End"}));
  ASSERT_TRUE(xtest::Xdotool({"type", "9x7"}));
  EXPECT_TRUE(WaitFor([&] { return Text(s.digits) == u"204897"; })) << TString(Text(s.digits).c_str()).ToUtf8();

  // Text another client offers is pasted over the multi-line field's text.
  {
    const std::string offer = dir + "/offer";
    std::ofstream(offer) << "from another client";
    xclip = xtest::SpawnProgram({"xclip", "-quiet", "-selection", "clipboard", "-i", offer}, true, true);
    ASSERT_GT(xclip, 0);
    ASSERT_TRUE(WaitFor([&] { return ClipText() == u"from another client"; })) << "xclip did not take the clipboard";
  }
  ASSERT_TRUE(Click(Centre(kMulti)));
  Idle();
  OnUI([&] { s.multi->send("ISAl"_fc); });
  ASSERT_TRUE(xtest::Xdotool({"key", "ctrl+v"}));
  EXPECT_TRUE(WaitFor([&] { return Text(s.multi) == u"from another client"; }))
      << TString(Text(s.multi).c_str()).ToUtf8();

  // A pop-up choice picked: the list opened by the pointer, the second choice by the keys.
  ASSERT_TRUE(Click(Centre(kPop)));
  ASSERT_TRUE(WaitFor([&] { return PopOpen(); })) << "the list did not open";
  ASSERT_TRUE(xtest::Xdotool({"key", "Down", "Return"}));
  EXPECT_TRUE(WaitFor([&] { return !Seen().commands.empty(); }));
  EXPECT_EQ(Seen().commands, std::vector<uint32_t>{"DInc"_fc});
  EXPECT_FALSE(PopOpen());
  EXPECT_EQ(Text(s.pop), u"Incremental");

  // A tab picked by the pointer.
  const std::vector<TRect> tabs = TabRects(s.tabs3);
  ASSERT_EQ(tabs.size(), 3u);
  ASSERT_TRUE(Click(Centre(tabs[2])));
  EXPECT_TRUE(WaitFor([&] { return !Seen().tabsSet.empty() && Seen().tabsSet.back() == 2; }));
  OnUI([&] { EXPECT_EQ(TabsDataOf(s.tabs3)->current, TabsDataOf(s.tabs3)->tabs[2]); });

  // Copied from the single-line field: another client reads it.
  ASSERT_TRUE(Click(Centre(kSingle)));
  Idle();
  OnUI([&] { s.single->send("ISAl"_fc); });
  ASSERT_TRUE(xtest::Xdotool({"key", "ctrl+c"}));
  Idle();
  std::string copied;
  EXPECT_TRUE(WaitFor([&] {
    copied.clear();
    return RunTool({"xclip", "-o", "-selection", "clipboard"}, &copied) == 0 && copied == "Nightly run";
  })) << copied;
}

}  // namespace
}  // namespace ft
