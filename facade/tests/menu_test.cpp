// Menus: caption lists, binding by signature, commands by click, key and mnemonic, context
// menus, list items, sub-menus, identifiers, and owner-drawn items. A floating top-level test
// window with a menu bar stands in for the frame.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "facade/menu.h"
#include "facade/tests/facade_fixture.h"
#include "facade/wind.h"
#include "rawres.h"
#include "texts.h"
#include "windows/winui_test.h"

namespace {

using namespace ft;
using Obj = ModuleData;

// ---- Objects of the tests ----------------------------------------------------------------
ClassData* gRunner = nullptr;   // runs a function on the user-interface thread
ClassData* gTarget = nullptr;   // handles the command signatures
ClassData* gListTgt = nullptr;  // handles only 'Mlst'
ClassData* gFixer = nullptr;    // member of pool 'PMNy'
ClassData* gTestWin = nullptr;  // floating top-level with a menu bar
ClassData* gCtxRoot = nullptr;  // root pane opening a context menu on a right click
Obj* gRunnerObj = nullptr;
Obj* gContextMenu = nullptr;    // shown by the root pane's right click
Obj* gTopChild = nullptr;       // what the frame answers to 'WTCh'

using Fn = void (*)(void*);
// The 'Trun' handler. Its answer is 0 whatever f does, so results have to come back through c.
intptr_t runnerRun(Obj*, Fn f, void* c) {
  f(c);
  return 0;
}
// Runs a callable on the user-interface thread by sending 'Trun' to gRunnerObj. Only the address
// of the callable travels, and the tests read captured locals right after the call, so they count
// on the send returning after the callable has run.
template <class L>
void OnUI(L&& l) {
  using T = std::remove_reference_t<L>;
  // A lambda without captures converts to the plain function pointer that 'Trun' takes; the real
  // type of the callable lives on only in the cast back from void*.
  Fn f = [](void* p) { (*static_cast<T*>(p))(); };
  gRunnerObj->send("Trun"_fc, f, &l);
}

// One handler serves all the command signatures. It logs under 'Cmd!' with the signature as value
// a, the item index as b and the flags as c, so a test can tell a direct command from one that
// came through 'Mlst'.
void targetCommand(Obj* self, uint32_t sig, intptr_t index, uint32_t flags) { rec(self, "Cmd!"_fc, sig, index, flags); }
void targetList(Obj* self, uint32_t sig, intptr_t index, uint32_t flags) { rec(self, "Mlst"_fc, sig, index, flags); }
// Joining the pool is what lets the object hear 'MFix'; an object that was made but not sent
// 'Setu' would log nothing.
void fixerSetup(Obj* self) { self->send("poAd"_fc, "PMNy"_fc); }
void fixerFix(Obj* self, Obj* menu) { rec(self, "MFix"_fc, ToWord(menu)); }
// Signatures are four characters, so 'Cut ' carries a trailing blank. A signature left out here,
// such as 'Mine', has no handler in gTarget.
constexpr uint32_t kCommands[] = {"Open"_fc, "Save"_fc, "Prnt"_fc, "Find"_fc, "Quit"_fc, "Cut "_fc, "Copy"_fc};

// The window procedure of the test window. It offers each message to the window's object as 'wPrc'
// and falls back to DefWindowProc when there is no object yet or the object answers 0.
LRESULT testProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  Thread()->CurActive();
  Obj* o = GetSpineObject(h);
  // The object comes in as the last argument of CreateWindowExW. Tying it to the handle here,
  // inside the creation call, means that hwnd is already set when CreateWindowExW returns to
  // testSetup.
  if (m == WM_CREATE) {
    o = static_cast<Obj*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
    WindowDataOf(o)->hwnd = h;
    SetSpineObject(h, o);
  }
  if (m == WM_SYSKEYDOWN) {
    // The frame's key path translates keys; the test window does it for Alt combinations.
    MSG msg{h, m, w, l};
    TranslateMessage(&msg);
  }
  LRESULT r = 0;
  // A non-zero answer means the message was handled, and r then holds the result for the system.
  if (o && o->send("wPrc"_fc, m, w, l, &r)) return r;
  return DefWindowProc(h, m, w, l);
}

// Builds the window in a fixed order: the root pane is stored in the window data first, then the
// system window is created, and only then do the root pane and the inherited 'Setu' run, since by
// that time hwnd is valid.
void testSetup(Obj* self, const TRect* at, HMENU bar) {
  // The window class is registered once per process. If registering fails the flag stays false and
  // the next window tries again.
  static bool registered = false;
  if (!registered) {
    WNDCLASS wc{0, testProc, u"KestrumMenuTestWindow"};
    registered = RegisterClass(&wc) != 0;
  }
  Obj* root = FromWord<Obj*>(gCtxRoot->send("New "_fc));
  WindowDataOf(self)->rootPane = root;
  CreateWindowExW(0, u"KestrumMenuTestWindow", u"", WS_POPUP | WS_VISIBLE, at->left, at->top, at->Width(),
                  at->Height(), nullptr, bar, nullptr, self);
  root->send("Setu"_fc, self);
  // Passes 'Setu' on beyond this handler. Sending it to self instead would enter testSetup again.
  gTestWin->pass("Setu"_fc, wfClosable | wfMovable | WS_POPUP);
  // The root pane lives in window coordinates, so only the size of the screen rectangle counts:
  // 100, 100, 500, 400 becomes 0, 0, 400, 300.
  TRect r(0, 0, at->Width(), at->Height());
  root->send("ISRt"_fc, &r);
  root->send("IEnl"_fc, 1);
}
// Answers the client area in screen coordinates, so the menu bar is not part of it.
void testGetRect(Obj* self, TRect* r) {
  HWND h = WindowDataOf(self)->hwnd;
  RECT c{};
  GetClientRect(h, &c);
  POINT p{0, 0};
  ClientToScreen(h, &p);
  *r = TRect(p.x, p.y, p.x + c.right, p.y + c.bottom);
}
// Turns a screen point into a client point in place. The caller may pass null for inside; the test
// is half open, so a point at x equal to the client width counts as outside.
void testLocalPt(Obj* self, TPoint* p, int32_t* inside) {
  HWND h = WindowDataOf(self)->hwnd;
  POINT q{p->x, p->y};
  ScreenToClient(h, &q);
  RECT c{};
  GetClientRect(h, &c);
  if (inside) *inside = q.x >= 0 && q.y >= 0 && q.x < c.right && q.y < c.bottom;
  *p = TPoint{q.x, q.y};
}
void testGlobalPt(Obj* self, TPoint* p) {
  POINT q{p->x, p->y};
  ClientToScreen(WindowDataOf(self)->hwnd, &q);
  *p = TPoint{q.x, q.y};
}
void testFocus(Obj* self) {
  HWND h = WindowDataOf(self)->hwnd;
  SetActiveWindow(h);
  SetFocus(h);
}
// The log entry lets a test count how often a change to the bar asked for a redraw; the real bar
// is still redrawn afterwards.
void frameRedrawBar(Obj* self, int) {
  rec(self, "WDMe"_fc);
  DrawMenuBar(WindowDataOf(self)->hwnd);
}
// Null in gTopChild answers 0, which stands for no such child; a test that sets it also has to put
// it back.
intptr_t frameTopChild(Obj*) { return ToWord(gTopChild); }

// Only a right click with gContextMenu set opens a menu; any other press goes on to the inherited
// handler.
intptr_t ctxClickDown(Obj* self, const TPoint* p, uint32_t f) {
  rec(self, "ICDw"_fc, p->x, p->y, f);
  if ((f & ueRightButton) && gContextMenu) {
    // The answer is logged after the menu has closed, so a test finds the 'MPop' record only once
    // a choice was made (1) or the menu was left (0).
    const intptr_t r = gContextMenu->send("MPop"_fc, p->x, p->y, self, f);
    rec(self, "MPop"_fc, r);
    return 1;
  }
  return gCtxRoot->pass("ICDw"_fc, p, f);
}

// Builds the test classes once per process; gRunner doubles as the mark that this has been done.
// It needs the kernel, so SetUp calls EnsureKernel first.
void buildClasses() {
  if (gRunner) return;
  // Derives a class from the given parent under a signature drawn from NextSig, so that the test
  // classes do not clash with each other.
  auto sub = [](ClassData* parent) { return FromWord<ClassData*>(parent->send("SubC"_fc, NextSig(), 1, 0)); };
  gRunner = sub(gModuleUIClass);
  ModDefine(gRunner, "Trun"_fc, Hnd<runnerRun>);
  gRunnerObj = FromWord<Obj*>(gRunner->send("New "_fc));
  gTarget = sub(gModuleUIClass);
  for (uint32_t c : kCommands) ModDefine(gTarget, c, Hnd<targetCommand>);
  ModDefine(gTarget, "Mlst"_fc, Hnd<targetList>);
  gListTgt = sub(gModuleUIClass);
  ModDefine(gListTgt, "Mlst"_fc, Hnd<targetList>);
  gFixer = sub(gModuleUIClass);
  ModDefine(gFixer, "Setu"_fc, Hnd<fixerSetup>);
  ModDefine(gFixer, "MFix"_fc, Hnd<fixerFix>);
  gCtxRoot = sub(gRootPaneClass);
  ModDefine(gCtxRoot, "ICDw"_fc, Hnd<ctxClickDown>);
  gTestWin = sub(gWindowClass);
  ModDefine(gTestWin, "Setu"_fc, Hnd<testSetup>);
  ModDefine(gTestWin, "WGRt"_fc, Hnd<testGetRect>);
  ModDefine(gTestWin, "LcPt"_fc, Hnd<testLocalPt>);
  ModDefine(gTestWin, "GbPt"_fc, Hnd<testGlobalPt>);
  ModDefine(gTestWin, "Tfoc"_fc, Hnd<testFocus>);
  ModDefine(gTestWin, "WDMe"_fc, Hnd<frameRedrawBar>);
  ModDefine(gTestWin, "WTCh"_fc, Hnd<frameTopChild>);
}

TString T(const char16_t* s) { return TString(s); }

// The fixture for all the menu tests. Menus, windows and other objects made through its helpers
// are noted in three lists, and TearDown disposes of them from there; an object made by hand has
// to be added to a list to be cleaned up.
class MenuTest : public ::testing::Test {
 protected:
  // The host texts and raw data are installed once, before the kernel is brought up. The log is
  // cleared last, so records made during set-up do not count in a test.
  void SetUp() override {
    static bool installed = false;
    if (!installed) {
      HostTextsInstall();
      HostRawInstall();
      installed = true;
    }
    EnsureKernel();
    buildClasses();
    ui = UIThreadEnv::Get()->UIThread();
    ASSERT_NE(MenuMonitor(), nullptr);
    ASSERT_NE(gMenuClass, nullptr);
    Log().clear();
  }
  // Open menus are left first, because a handler may still be waiting inside 'MPop' for its menu
  // to close. The two 'TRot' definitions go next, so that they no longer name a frame or bar that
  // is about to be disposed of.
  void TearDown() override {
    EscapeMenus();
    Undefine("TRot"_fc, "AFrm"_fc);
    Undefine("TRot"_fc, "AMMn"_fc);
    gContextMenu = nullptr;
    gTopChild = nullptr;
    // Menus go in the reverse order of their making. MakeFrame makes the bar before File and Edit,
    // so the sub-menus are disposed of before the bar that holds them.
    for (auto it = menus.rbegin(); it != menus.rend(); ++it) (*it)->send("Dspo"_fc);
    menus.clear();
    for (Obj* w : windows) w->send("Clos"_fc, 0);
    windows.clear();
    for (Obj* o : others) o->send("Dspo"_fc);
    others.clear();
    // Work still queued by the closing is let run before the log is cleared, so its records do not
    // leak into the next test.
    Idle();
    Log().clear();
  }
  // Makes a menu, optionally with a name and a caption list. Without a name a null pointer is sent
  // rather than an empty string. The 0 sent with 'Mafx' appends; a 1 in that place replaces the
  // items already there.
  Obj* Menu(uint32_t sig, uint32_t flags, const char16_t* name = nullptr, const char16_t* list = nullptr) {
    Obj* m = FromWord<Obj*>(gMenuClass->send("New "_fc));
    TString n(name ? name : u"");
    m->send("Setu"_fc, sig, 7, name ? &n : nullptr, flags);
    if (list) {
      TString l(list);
      m->send("Mafx"_fc, &l, 0);
    }
    menus.push_back(m);
    return m;
  }
  // Makes a test window at a screen rectangle. The bar is handed over as its system menu handle,
  // so it must exist already; null gives a window without a bar.
  Obj* Window(TRect at, Obj* bar) {
    Obj* w = FromWord<Obj*>(gTestWin->send("New "_fc));
    w->send("Setu"_fc, &at, bar ? D(bar)->handle : nullptr);
    windows.push_back(w);
    return w;
  }
  // Only the fixer class needs 'Setu', which enters it into its pool; objects of the other classes
  // are used as they come from 'New '.
  Obj* Make(ClassData* c) {
    Obj* o = FromWord<Obj*>(c->send("New "_fc));
    if (c == gFixer) o->send("Setu"_fc);
    others.push_back(o);
    return o;
  }
  // A frame with a menu bar of two sub-menus, File and Edit, as the main frame and bar.
  void MakeFrame() {
    bar = Menu("MBAR"_fc, kMenuBar);
    // Each line of a list is a four-character signature, the caption with its mnemonic mark, and
    // after a tab the key text. File thus has Open at 0, Save at 1, a separator at 2, Print at 3
    // and Quit at 4; the tests use these positions as plain numbers.
    file = Menu("File"_fc, kMenuPopup, u"&File",
                u"Open&Open...\tCtrl+O\nSave&Save\tctrl+shift+s\nGREY\nPrnt&Print...\tAlt+Ctrl+P\nQuit&Quit");
    edit = Menu("Edit"_fc, kMenuPopup, u"&Edit", u"Cut Cu&t\tCtrl+X\nCopy&Copy\tCtrl+C");
    bar->send("Mapo"_fc, file);
    bar->send("Mapo"_fc, edit);
    frame = Window(TRect(100, 100, 500, 400), bar);
    // Defines the window and the bar under 'TRot' as the main frame and main bar. TearDown has to
    // undefine both, or later tests would find objects that are gone.
    Define("TRot"_fc, "AFrm"_fc, ToWord(frame));
    Define("TRot"_fc, "AMMn"_fc, ToWord(bar));
    // Without the focus the simulated keystrokes would not arrive at this window.
    frame->send("Tfoc"_fc);
    Idle();
  }
  static MenuData* D(Obj* m) { return MenuDataOf(m); }
  // Leaves any menu loop (Escape closes one level a press).
  void EscapeMenus() {
    // Three presses leave up to three nested levels. Each press is worked off before the next, so
    // that every one meets the menu state left by the one before.
    for (int i = 0; i < 3; ++i) {
      WinTestKey(VK_ESCAPE, true);
      WinTestKey(VK_ESCAPE, false);
      Idle();
    }
  }
  // Waits until the user-interface thread has nothing left to do. A failed ASSERT leaves only this
  // helper, not the calling test, which then runs on with the failure recorded.
  void Idle() { ASSERT_TRUE(WinTestIdle(ui->GetID(), 10000)); }
  // Takes a position in the system menu, which separators count in and hidden entries do not; it
  // can therefore differ from the index in fixedItems.
  UINT State(Obj* m, int pos) { return GetMenuState(D(m)->handle, UINT(pos), MF_BYPOSITION); }
  // Screen centre of bar item i of the frame.
  POINT BarItem(int i) {
    RECT w{};
    GetWindowRect(WindowDataOf(frame)->hwnd, &w);
    // Adds up the measured widths of the entries before i and then steps 6 pixels in. The hidden
    // flag is not looked at, so entries before i have to be showing.
    int x = w.left;
    for (int k = 0; k < i; ++k) x += MenuMeasureItem(D(bar)->fixedItems[size_t(k)].draw).x;
    return POINT{x + 6, w.top + 6};
  }
  // Screen centre of item position pos of the open pop-up showing menu m.
  POINT PopupItem(Obj* m, int pos) {
    // Looks the window up by its class alone, so exactly one pop-up should be open, and it has to
    // be the one of m.
    HWND popup = FindWindow(u"MenuPopup", nullptr);
    EXPECT_NE(popup, nullptr);
    RECT r{};
    GetWindowRect(popup, &r);
    // Walks down from the top edge plus 3 pixels, adding 8 for a separator and the measured height
    // for other items. For position 3 of File that is 3, two item heights, 8 and half of Print's
    // height.
    int y = r.top + 3;
    const MenuData* d = D(m);
    for (int k = 0; k <= pos; ++k) {
      // Positions past the fixed items run on into the list items: with 2 fixed items, position 3
      // is list item 1. The position must lie within the two lists together.
      const MenuDrawData* dd = size_t(k) < d->fixedItems.size() ? d->fixedItems[size_t(k)].draw
                                                                : d->listItems[size_t(k) - d->fixedItems.size()].draw;
      const int h = dd->separator ? 8 : MenuMeasureItem(dd).y;
      if (k == pos) return POINT{r.left + 20, y + h / 2};
      y += h;
    }
    return POINT{};
  }
  // Copies both kinds of command records in the order they were logged, so the result stays usable
  // after the log is cleared.
  std::vector<Rec> Commands() {
    std::vector<Rec> out;
    for (const Rec& r : Log())
      if (r.sel == "Cmd!"_fc || r.sel == "Mlst"_fc) out.push_back(r);
    return out;
  }

  TThread* ui = nullptr;
  // These four stay null until MakeFrame has run, and BarItem relies on bar and frame.
  Obj* bar = nullptr;
  Obj* file = nullptr;
  Obj* edit = nullptr;
  Obj* frame = nullptr;
  // The order of making is kept, since TearDown walks the menus backwards.
  std::vector<Obj*> menus, windows, others;
};

// ---- Caption lists -------------------------------------------------------------------------

TEST_F(MenuTest, CaptionListsMakeItemsSeparatorsAndCanonicalKeyTexts) {
  // Modifiers may come in any order and case and are stored in one form: 'Shift+Alt+Ctrl+K'
  // becomes 'Ctrl+Alt+Shift+K', and 'alt+f5' becomes 'Alt+F5'.
  Obj* m = Menu("Tst1"_fc, kMenuPopup, u"Test");
  TString list(u"Open&Open\tShift+Alt+Ctrl+K\nGREY\nSave&Save all\talt+f5\nFind&Find");
  int16_t ids[4] = {};
  EXPECT_EQ(m->send("Mafy"_fc, &list, 0, ids), 4);
  const MenuData* d = D(m);
  ASSERT_EQ(d->fixedItems.size(), 4u);
  // The text keeps its mark and key text, while shown is the same without the mark. The mnemonic
  // is held in lower case. Items without a target start disabled; the separator does not count as
  // disabled.
  struct Row {
    uint32_t sig;
    const char16_t* text;
    const char16_t* shown;
    uint32_t mnemonic, separator, disabled;
    uint32_t accelFlags, key;
  };
  const Row rows[] = {
      {"Open"_fc, u"&Open\tCtrl+Alt+Shift+K", u"Open\tCtrl+Alt+Shift+K", u'o', 0, 1, 0x700, 'K'},
      {"GREY"_fc, u"", u"", 0, 1, 0, 0, 0},
      {"Save"_fc, u"&Save all\tAlt+F5", u"Save all\tAlt+F5", u's', 0, 1, 0x400, 0x74},
      {"Find"_fc, u"&Find", u"Find", u'f', 0, 1, 0, 0},
  };
  // Each item is checked twice, in the menu's own data and in the system menu, because the two
  // have to stay in step.
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const MenuFixedItem& it = d->fixedItems[i];
    EXPECT_EQ(it.sig, rows[i].sig);
    EXPECT_EQ(it.draw->text.Str(), std::u16string(rows[i].text));
    EXPECT_EQ(it.draw->shown.Str(), std::u16string(rows[i].shown));
    EXPECT_EQ(it.draw->mnemonic, rows[i].mnemonic);
    EXPECT_EQ(it.draw->separator, rows[i].separator);
    EXPECT_EQ(it.draw->disabled, rows[i].disabled);
    EXPECT_EQ(it.accel.flags, rows[i].accelFlags);
    EXPECT_EQ(it.accel.key, rows[i].key);
    EXPECT_EQ(ids[i], it.id);
    const UINT st = State(m, int(i));
    if (rows[i].separator) {
      EXPECT_EQ(it.id, kMenuSeparatorId);
      EXPECT_TRUE(st & MF_SEPARATOR);
    } else {
      EXPECT_GE(it.id, kMenuFirstId);
      EXPECT_LE(it.id, kMenuLastId);
      EXPECT_TRUE(st & MF_GRAYED);
    }
  }
  EXPECT_EQ(GetMenuItemCount(d->handle), 4);
  EXPECT_EQ(m->send("mILS"_fc, "Save"_fc), 2);
  EXPECT_EQ(m->send("mILS"_fc, "Nope"_fc), -1);
  TString empty;
  // An empty list adds nothing, yet the answer is 4: it is the number of fixed items the menu now
  // has, not the number added.
  EXPECT_EQ(m->send("Mafx"_fc, &empty, 0), 4);
}

TEST_F(MenuTest, AReplacingListKeepsIdentifiersOfKeptSignatures) {
  Obj* m = Menu("Tst2"_fc, kMenuPopup, u"Test", u"Open&Open\nSave&Save\nQuit&Quit");
  const int16_t open = D(m)->fixedItems[0].id, quit = D(m)->fixedItems[2].id;
  // The 1 in the call below replaces the whole list. Quit moves from position 2 to 0 and Open from
  // 0 to 3, and both keep their identifiers although Quit's caption changes; Save drops out and
  // Find gets a fresh identifier.
  TString list(u"Quit&Exit\nGREY\nFind&Find\nOpen&Open again");
  int16_t ids[4] = {};
  EXPECT_EQ(m->send("Mafy"_fc, &list, 1, ids), 4);
  EXPECT_EQ(ids[0], quit);
  EXPECT_EQ(ids[1], kMenuSeparatorId);
  EXPECT_EQ(ids[3], open);
  EXPECT_NE(ids[2], open);
  EXPECT_NE(ids[2], quit);
  EXPECT_EQ(GetMenuItemCount(D(m)->handle), 4);
  // The system menu has to carry the same identifiers, as they are what a chosen item is reported
  // by.
  EXPECT_EQ(GetMenuItemID(D(m)->handle, 0), UINT(quit));
  EXPECT_EQ(GetMenuItemID(D(m)->handle, 3), UINT(open));
}

TEST_F(MenuTest, CaptionReplacementKeepsOrDropsTheKeyText) {
  Obj* m = Menu("Tst3"_fc, kMenuPopup, u"Test", u"Open&Open\tCtrl+O");
  struct Row {
    const char16_t* now;
    const char16_t* want;
  };
  // The rows build on each other, since they rename the same item. A caption without a tab keeps
  // the current key text, one with a tab and text replaces it, and one ending in a bare tab
  // removes it. The last row shows that a removed key text does not come back.
  const Row rows[] = {
      {u"&Load", u"&Load\tCtrl+O"},
      {u"Lo&ad\tAlt+L", u"Lo&ad\tAlt+L"},
      {u"&Read\t", u"&Read"},
      {u"&Open", u"&Open"},
  };
  for (const Row& r : rows) {
    TString now(r.now), out;
    EXPECT_EQ(m->send("Ires"_fc, "Open"_fc, &now), 0);
    m->send("Inam"_fc, 0, &out);
    EXPECT_EQ(out.Str(), std::u16string(r.want)) << "rename to " << TString(r.now).ToUtf8();
  }
  TString x(u"x");
  EXPECT_EQ(m->send("Ires"_fc, "Nope"_fc, &x), -1);
  EXPECT_EQ(m->send("Mrfs"_fc, "Nope"_fc), -1);
  // The name of the menu itself follows the same rule: 'Again' has no tab, so it takes over F9
  // from the name before.
  TString title(u"Other\tF9"), t2(u"Again"), got;
  m->send("Msnm"_fc, &title);
  m->send("Msnm"_fc, &t2);
  m->send("Mnam"_fc, &got);
  EXPECT_EQ(got.Str(), u"Again\tF9");
}

// ---- Binding and commands ------------------------------------------------------------------

TEST_F(MenuTest, MenuEnableBindsOneSignatureInTheBarAndAContextMenu) {
  MakeFrame();
  // This menu hangs in no bar, which shows that MenuEnable also reaches free-standing menus. Print
  // is at 3 in File but at 1 here, so the binding goes by signature and not by position.
  Obj* ctx = Menu("Ctx1"_fc, kMenuPopup, u"Context", u"Copy&Copy\nPrnt&Print");
  Obj* tgt = Make(gTarget);
  MenuEnable("Prnt"_fc, tgt);
  EXPECT_EQ(D(file)->fixedItems[3].target, tgt);
  EXPECT_EQ(D(ctx)->fixedItems[1].target, tgt);
  EXPECT_FALSE(State(file, 3) & MF_GRAYED);
  EXPECT_FALSE(State(ctx, 1) & MF_GRAYED);
  EXPECT_TRUE(State(ctx, 0) & MF_GRAYED);
  // A null target takes the binding away and grays the item again in both menus.
  MenuEnable("Prnt"_fc, nullptr);
  EXPECT_TRUE(State(file, 3) & MF_GRAYED);
  EXPECT_TRUE(State(ctx, 1) & MF_GRAYED);
  EXPECT_EQ(D(file)->fixedItems[3].draw->disabled, 1u);
  // A signature no menu holds changes nothing.
  MenuEnable("Zzzz"_fc, tgt);
  // The bar is left out because the targets of its entries are the sub-menus themselves and so are
  // not null.
  for (Obj* m : {file, edit, ctx})
    for (const MenuFixedItem& it : D(m)->fixedItems) EXPECT_EQ(it.target, nullptr);
}

// Follows a click through the whole path: the bar entry opens File, the click on position 1 picks
// Save, and the bound object hears 'Save' once, with the item's index.
TEST_F(MenuTest, ACommandByClickReachesTheBoundTargetAsItsSignature) {
  MakeFrame();
  Obj* tgt = Make(gTarget);
  MenuEnable("Save"_fc, tgt);
  Log().clear();
  POINT f = BarItem(0);
  WinTestClick(f.x, f.y);
  Idle();
  POINT s = PopupItem(file, 1);
  WinTestClick(s.x, s.y);
  Idle();
  std::vector<Rec> c = Commands();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].sel, "Cmd!"_fc);
  EXPECT_EQ(c[0].self, tgt);
  EXPECT_EQ(uint32_t(c[0].a), "Save"_fc);
  EXPECT_EQ(c[0].b, 1);
  // The pool heard 'MFix' for nobody: no member yet. With one, the menu is fixed before it shows.
  Obj* fixer = Make(gFixer);
  // The fixer joined only now, so this second opening is the first one it can hear; File is left
  // open for the click on the grayed item below.
  Log().clear();
  WinTestClick(f.x, f.y);
  Idle();
  std::vector<Rec> fixes = Of("MFix"_fc, fixer);
  ASSERT_EQ(fixes.size(), 1u);
  EXPECT_EQ(fixes[0].a, ToWord(file));
  // A grayed item chosen by click sends nothing.
  POINT o = PopupItem(file, 0);
  WinTestClick(o.x, o.y);
  Idle();
  // A click on a grayed item may leave the menu open, so it is closed before the log is read.
  EscapeMenus();
  EXPECT_TRUE(Commands().empty());
}

TEST_F(MenuTest, DisabledItemsAndNullTargetsSendNothing) {
  MakeFrame();
  Obj* tgt = Make(gTarget);
  struct Row {
    const char* what;
    Obj* bind;      // MenuEnable('Open', bind) before
    bool unbind;    // then MenuEnable('Open', null)
    size_t sent;
  };
  const Row rows[] = {
      {"never bound", nullptr, false, 0},
      {"bound", tgt, false, 1},
      {"bound then unbound", tgt, true, 0},
  };
  // The rows share one item and run in order, each setting the binding it needs. The first binds
  // null, which leaves Open as it was, without a target.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    MenuEnable("Open"_fc, r.bind);
    if (r.unbind) MenuEnable("Open"_fc, nullptr);
    Log().clear();
    const int16_t id = D(file)->fixedItems[0].id;
    intptr_t found = 0;
    OnUI([&] { found = MenuExec(id, 0x200); });
    // The answer says that an item with this identifier was found, not that a command was sent: it
    // is 1 even in the rows where the log stays empty.
    EXPECT_EQ(found, 1);
    EXPECT_EQ(Commands().size(), r.sent);
  }
  // Separators and sub-menu items share identifiers that are never executed.
  intptr_t sep = 1, pop = 1, none = 1;
  OnUI([&] {
    sep = MenuExec(kMenuSeparatorId, 0);
    pop = MenuExec(kMenuPopupId, 0);
    none = MenuExec(399 + 20000, 0);
  });
  EXPECT_EQ(sep, 0);
  EXPECT_EQ(pop, 0);
  EXPECT_EQ(none, 0);
  EXPECT_TRUE(Commands().empty());
}

TEST_F(MenuTest, ATargetWithoutTheHandlerHearsMlst) {
  // 'Mine' is bound to an object that handles nothing but 'Mlst', so the command arrives there
  // with the item's signature as its first value. Open's target has a handler of its own and gets
  // the command directly.
  Obj* m = Menu("Tst4"_fc, kMenuPopup, u"Test", u"Open&Open\nMine&Mine");
  Obj* plain = Make(gListTgt);
  Obj* tgt = Make(gTarget);
  m->send("Iena"_fc, 0, tgt);
  m->send("Iena"_fc, 1, plain);
  Log().clear();
  // Position 1 is run before position 0, so the first record belongs to Mine. The differing flags
  // show that they are passed through on both routes.
  m->send("MXIx"_fc, 1, 0x10);
  m->send("MXIx"_fc, 0, 0x20);
  std::vector<Rec> c = Commands();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].sel, "Mlst"_fc);
  EXPECT_EQ(c[0].self, plain);
  EXPECT_EQ(uint32_t(c[0].a), "Mine"_fc);
  EXPECT_EQ(c[0].b, 1);
  EXPECT_EQ(uint32_t(c[0].c), 0x10u);
  EXPECT_EQ(c[1].sel, "Cmd!"_fc);
  EXPECT_EQ(c[1].self, tgt);
  EXPECT_EQ(uint32_t(c[1].c), 0x20u);
  // List items go to the list target with the menu's own signature.
  TString l(u"One\nTwo");
  m->send("Lapp"_fc, &l);
  m->send("Mstl"_fc, plain);
  Log().clear();
  // Position 3 lies behind the two fixed items, so it is list item 3 - 2 = 1, 'Two'. The target
  // hears that list index, not the position in the menu.
  m->send("MXIx"_fc, 3, 0);
  c = Commands();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(uint32_t(c[0].a), "Tst4"_fc);
  EXPECT_EQ(c[0].b, 1);
}

// Checks the key path from the focused window through the main bar down to the sub-menu that holds
// the key text.
TEST_F(MenuTest, AcceleratorKeystrokesExecuteThroughTheMainBar) {
  MakeFrame();
  Obj* tgt = Make(gTarget);
  Obj* fixer = Make(gFixer);
  MenuEnable("Save"_fc, tgt);
  MenuEnable("Prnt"_fc, tgt);
  MenuEnable("Copy"_fc, tgt);
  // 'MASe' finds the item in the sub-menus in item order.
  Accel save{0x300, 'S'};
  intptr_t index = 0;
  EXPECT_EQ(bar->send("MASe"_fc, &save, &index), ToWord(file));
  EXPECT_EQ(index, 1);
  // When no item has the key, the answer is 0 and the index is set to -1, so the result of an
  // earlier search does not linger.
  Accel none{0x200, 'Q'};
  EXPECT_EQ(bar->send("MASe"_fc, &none, &index), 0);
  EXPECT_EQ(index, -1);
  struct Row {
    const char* what;
    std::vector<int> keys;  // pressed in order, released in reverse
    uint32_t sig;
    Obj* menu;
  };
  // A signature of 0 marks the row where no command may follow. File is still expected in that
  // row, because the menu holding the key is fixed before it is known whether the item has a
  // target.
  const Row rows[] = {
      {"Ctrl+Shift+S", {VK_CONTROL, VK_SHIFT, 'S'}, "Save"_fc, file},
      {"Ctrl+Alt+P", {VK_CONTROL, VK_MENU, 'P'}, "Prnt"_fc, file},
      {"Ctrl+C", {VK_CONTROL, 'C'}, "Copy"_fc, edit},
      {"Ctrl+O (not bound)", {VK_CONTROL, 'O'}, 0, file},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Log().clear();
    // Modifiers go down before the letter and come up after it, as they would under a hand;
    // otherwise the letter would arrive without them.
    for (int k : r.keys) WinTestKey(k, true);
    for (auto k = r.keys.rbegin(); k != r.keys.rend(); ++k) WinTestKey(*k, false);
    Idle();
    std::vector<Rec> c = Commands();
    std::vector<Rec> fixes = Of("MFix"_fc, fixer);
    // Exactly one 'MFix' is expected, for the sub-menu that holds the key; the other sub-menu is
    // not fixed.
    ASSERT_EQ(fixes.size(), 1u);
    EXPECT_EQ(fixes[0].a, ToWord(r.menu));
    if (!r.sig) {
      EXPECT_TRUE(c.empty());
      continue;
    }
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(uint32_t(c[0].a), r.sig);
  }
}

TEST_F(MenuTest, MnemonicsOpenTheBarEntryAndChooseTheItem) {
  MakeFrame();
  Obj* tgt = Make(gTarget);
  MenuEnable("Save"_fc, tgt);
  MenuEnable("Cut "_fc, tgt);
  LRESULT res = 0;
  intptr_t answered = 0;
  // Asks the mnemonic handler directly. The capital T finds the mark in 'Cu&t', so case does not
  // matter. The low word of the result is position 0 and the high word 2 tells the system to
  // execute that item.
  OnUI([&] { answered = gMenuClass->send("MChr"_fc, D(edit)->handle, MF_POPUP, int('T'), &res); });
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(res, LRESULT(MAKELPARAM(0, 2)));
  // For a system menu the handler answers 0 and so leaves the key to the system.
  OnUI([&] { answered = gMenuClass->send("MChr"_fc, D(edit)->handle, MF_SYSMENU, int('t'), &res); });
  EXPECT_EQ(answered, 0);
  struct Row {
    const char* what;
    int barKey, itemKey;
    uint32_t sig;
  };
  const Row rows[] = {{"Alt+F then S", 'F', 'S', "Save"_fc}, {"Alt+E then T", 'E', 'T', "Cut "_fc}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Log().clear();
    // Alt stays down while the letter is pressed, so the letter arrives as a system key, which
    // testProc has to translate before the bar can see a mnemonic.
    WinTestKey(VK_MENU, true);
    WinTestKey(r.barKey, true);
    WinTestKey(r.barKey, false);
    WinTestKey(VK_MENU, false);
    // The menu has to be open before the second letter comes, or that letter would go to the
    // window instead of the menu.
    Idle();
    WinTestKey(r.itemKey, true);
    WinTestKey(r.itemKey, false);
    Idle();
    std::vector<Rec> c = Commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(uint32_t(c[0].a), r.sig);
  }
}

TEST_F(MenuTest, AContextMenuOpensOnARightClickAndRunsTheChoice) {
  MakeFrame();
  Obj* ctx = Menu("Ctx2"_fc, kMenuPopup, u"Context", u"Copy&Copy\nGREY\nPrnt&Print");
  Obj* tgt = Make(gTarget);
  MenuEnable("Prnt"_fc, tgt);
  gContextMenu = ctx;
  Log().clear();
  RECT w{};
  GetWindowRect(WindowDataOf(frame)->hwnd, &w);
  // The 1 selects the right button. The point lies inside the client area, below the bar, so the
  // root pane gets the press and opens the menu with its corner at that point.
  WinTestClick(w.left + 150, w.top + 150, 1);
  Idle();
  HWND popup = FindWindow(u"MenuPopup", nullptr);
  ASSERT_NE(popup, nullptr);
  RECT pr{};
  GetWindowRect(popup, &pr);
  EXPECT_EQ(pr.left, w.left + 150);
  EXPECT_EQ(pr.top, w.top + 150);
  // The bar and the context menu share the binding: Print runs, Copy is grayed.
  POINT p = PopupItem(ctx, 2);
  WinTestClick(p.x, p.y);
  Idle();
  std::vector<Rec> c = Commands();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(uint32_t(c[0].a), "Prnt"_fc);
  EXPECT_EQ(c[0].b, 2);
  // The record exists only because the menu has closed; 1 says that something was chosen, whatever
  // it was.
  std::vector<Rec> pops = Of("MPop"_fc);
  ASSERT_EQ(pops.size(), 1u);
  EXPECT_EQ(pops[0].a, 1);
  // Nothing chosen: the answer is 0.
  Log().clear();
  WinTestClick(w.left + 150, w.top + 150, 1);
  Idle();
  EscapeMenus();
  pops = Of("MPop"_fc);
  ASSERT_EQ(pops.size(), 1u);
  EXPECT_EQ(pops[0].a, 0);
  EXPECT_TRUE(Commands().empty());
}

// ---- MenuSend ------------------------------------------------------------------------------

TEST_F(MenuTest, MenuSendReachesTheMenuOrOneOfItsItems) {
  // A signature can name a menu or an item. To a menu the operation goes as given; for an item the
  // index is filled in first, so MenuSend needs only the target where 'Iena' sent straight to the
  // menu takes index and target.
  Obj* m = Menu("Tst5"_fc, kMenuPopup, u"Test", u"Open&Open\nSave&Save");
  TString l(u"A\nB\nC");
  m->send("Lapp"_fc, &l);
  Obj* tgt = Make(gTarget);
  intptr_t count = 0, other = 1;
  TString name(u"&Load"), got;
  OnUI([&] {
    count = MenuSend("Tst5"_fc, "Lcnt"_fc);
    MenuSend("Save"_fc, "Iena"_fc, tgt);
    MenuSend("Open"_fc, "Iren"_fc, &name);
    MenuSend("Open"_fc, "Inam"_fc, &got);
    MenuSend("Save"_fc, "MChk"_fc, 1);
    // 'Lcnt' is an operation for whole menus, so sending it to an item answers 0; the variable
    // starts at 1 to make that visible.
    other = MenuSend("Open"_fc, "Lcnt"_fc);
  });
  EXPECT_EQ(count, 3);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(got.Str(), u"&Load");
  EXPECT_EQ(D(m)->fixedItems[1].target, tgt);
  EXPECT_TRUE(State(m, 1) & MF_CHECKED);
  intptr_t nobody = 1;
  // A signature that neither a menu nor an item has also answers 0.
  OnUI([&] { nobody = MenuSend("Qqqq"_fc, "Lcnt"_fc); });
  EXPECT_EQ(nobody, 0);
  // ItemSend with an op items do not have does nothing.
  EXPECT_EQ(ItemSend(m, "Open"_fc, "Lcnt"_fc), 0);
}

// Enters the object into the pool through which LocEnable finds its listeners.
void lcSetup(Obj* self) { self->send("poAd"_fc, "LcHk"_fc); }
void lcEnable(Obj* self, int location, Obj* object) { rec(self, "LcEH"_fc, location, ToWord(object)); }

TEST_F(MenuTest, DefaultItemsWholeMenuEnablingAndLocationEnabling) {
  Obj* m = Menu("Tst8"_fc, kMenuPopup, u"Test", u"Open&Open\nGREY\nSave&Save");
  TString l(u"A\nB");
  m->send("Lapp"_fc, &l);
  struct Row {
    intptr_t arg;
    intptr_t position;
  };
  // The positions are Open 0, separator 1, Save 2, A 3 and B 4. A signature picks the item that
  // carries it, a small number from 0 up picks a list item, so 1 gives 3 + 1 = 4, and -1 gives the
  // first fixed item.
  const Row rows[] = {{intptr_t("Save"_fc), 2}, {1, 4}, {0, 3}, {-1, 0}};
  for (const Row& r : rows) {
    m->send("MDef"_fc, r.arg);
    EXPECT_EQ(m->send("MGDf"_fc), r.position) << r.arg;
  }
  Obj* tgt = Make(gTarget);
  // 'Iens' binds by signature within this one menu and answers -1 when the menu has no such item.
  m->send("Iens"_fc, "Open"_fc, tgt);
  m->send("Iens"_fc, "Save"_fc, tgt);
  EXPECT_EQ(m->send("Iens"_fc, "Nope"_fc, tgt), -1);
  m->send("Mnab"_fc, 1);
  EXPECT_FALSE(State(m, 0) & MF_GRAYED);
  // Disabling the whole menu does more than gray it: the targets are dropped as well, so the items
  // have to be bound again before they can send anything.
  m->send("Mnab"_fc, 0);
  EXPECT_TRUE(State(m, 0) & MF_GRAYED);
  EXPECT_TRUE(State(m, 2) & MF_GRAYED);
  EXPECT_EQ(D(m)->fixedItems[2].target, nullptr);
  // Location enabling reaches every member of the pool before it returns.
  static ClassData* lc = nullptr;
  // Built once and kept, so a repeated run of the test does not derive the class again.
  if (!lc) {
    lc = FromWord<ClassData*>(gModuleUIClass->send("SubC"_fc, NextSig(), 1, 0));
    ModDefine(lc, "Setu"_fc, Hnd<lcSetup>);
    ModDefine(lc, "LcEH"_fc, Hnd<lcEnable>);
  }
  Obj* a = FromWord<Obj*>(lc->send("New "_fc));
  a->send("Setu"_fc);
  others.push_back(a);
  Log().clear();
  // The record is read straight after the call with no Idle between, which only works because the
  // members are reached before LocEnable returns.
  OnUI([&] { LocEnable(3, tgt); });
  std::vector<Rec> got = Of("LcEH"_fc, a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].a, 3);
  EXPECT_EQ(got[0].b, ToWord(tgt));
}

// ---- List items ----------------------------------------------------------------------------

TEST_F(MenuTest, SortedListInsertionKeepsTheListInOrder) {
  Obj* m = Menu("Tst6"_fc, kMenuPopup, u"Test", u"Open&Open\nGREY");
  for (const char16_t* s : {u"Delta", u"Alpha", u"Charlie", u"Echo", u"Bravo"}) {
    TString t(s);
    // With 0x8000 the item goes to its sorted place instead of the end. A last argument of 0
    // leaves the identifier to the menu, while a number such as 9000 below is taken as it is. The
    // answer is the list index of the new item.
    m->send("Lawi"_fc, &t, 0x8000, 0);
  }
  TString fixedId(u"Zulu");
  EXPECT_EQ(m->send("Lawi"_fc, &fixedId, 0x8000, 9000), 5);
  const char16_t* want[] = {u"Alpha", u"Bravo", u"Charlie", u"Delta", u"Echo", u"Zulu"};
  ASSERT_EQ(m->send("Lcnt"_fc), 6);
  int32_t ids[6] = {};
  m->send("Lgid"_fc, ids);
  for (int i = 0; i < 6; ++i) {
    TString got;
    m->send("Lnam"_fc, i, &got);
    EXPECT_EQ(got.Str(), std::u16string(want[i]));
    // The list starts behind two fixed items, Open and the separator, so list item i is at
    // position 2 + i of the system menu.
    EXPECT_EQ(GetMenuItemID(D(m)->handle, 2 + i), UINT(ids[i]));
  }
  EXPECT_EQ(ids[5], 9000);
  TString bravo(u"Bravo"), nope(u"Nope");
  EXPECT_EQ(m->send("Lfnd"_fc, &bravo), 1);
  EXPECT_EQ(m->send("Lfnd"_fc, &nope), -1);
  // Index -1 is not aimed at a single item; Bravo, list item 1 and so position 3, has to be
  // enabled by it.
  m->send("Lnbl"_fc, -1, 1);
  EXPECT_FALSE(State(m, 3) & MF_GRAYED);
  m->send("Lchk"_fc, 1, 1);
  EXPECT_TRUE(State(m, 3) & MF_CHECKED);
  // Taking out Alpha leaves 2 + 5 = 7 items, and the check mark moves with Bravo from position 3
  // to 2.
  m->send("Ldel"_fc, 0);
  EXPECT_EQ(GetMenuItemCount(D(m)->handle), 7);
  EXPECT_TRUE(State(m, 2) & MF_CHECKED);  // Bravo moved up
  m->send("LckA"_fc, 0);
  EXPECT_FALSE(State(m, 2) & MF_CHECKED);
  // Emptying the list leaves the fixed items alone, so the system menu is back to 2.
  m->send("Lrst"_fc);
  EXPECT_EQ(m->send("Lcnt"_fc), 0);
  EXPECT_EQ(GetMenuItemCount(D(m)->handle), 2);
}

// ---- Sub-menus, hiding and positions --------------------------------------------------------

TEST_F(MenuTest, HidingABarEntryShiftsLaterItemsAndShowingRestoresIt) {
  MakeFrame();
  Obj* win = Menu("Wndw"_fc, kMenuPopup, u"&Window", u"Tile&Tile");
  Obj* help = Menu("Help"_fc, kMenuPopup, u"&Help", u"Abou&About");
  TString wind(u"WIND&Windows");
  bar->send("Mafx"_fc, &wind, 0);  // the window list entry: sub-menus go before it
  bar->send("Mapo"_fc, help);
  bar->send("Mapo"_fc, win);
  // The order is now File, Edit, Help, Window and the window list entry: the sub-menus went in
  // before that entry, among themselves in the order they were added.
  const MenuData* b = D(bar);
  ASSERT_EQ(b->fixedItems.size(), 5u);
  EXPECT_EQ(b->fixedItems[2].target, help);
  EXPECT_EQ(b->fixedItems[3].target, win);
  EXPECT_EQ(b->fixedItems[4].sig, "WIND"_fc);
  EXPECT_EQ(b->fixedItems[2].id, kMenuPopupId);
  EXPECT_EQ(b->fixedItems[2].sig, "Help"_fc);
  EXPECT_EQ(GetMenuItemCount(b->handle), 5);
  Log().clear();
  // Hiding is asked of the sub-menu, not of the bar. The bar keeps the entry in fixedItems and
  // only marks it, while the system menu loses it, so from here on the two count differently.
  help->send("MShw"_fc, 0);
  EXPECT_EQ(b->fixedItems[2].hidden, 1);
  EXPECT_EQ(GetMenuItemCount(b->handle), 4);
  EXPECT_EQ(GetSubMenu(b->handle, 2), D(win)->handle);
  EXPECT_EQ(Of("WDMe"_fc, frame).size(), 1u);
  // The hidden entry's mnemonic is skipped; later ones answer their shifted position.
  LRESULT res = 0;
  intptr_t answered = 1;
  OnUI([&] { answered = gMenuClass->send("MChr"_fc, b->handle, 0, int('h'), &res); });
  EXPECT_EQ(answered, 0);
  // Two entries have the mnemonic w, and the first one answers. Window has index 3, less one
  // hidden entry before it, which gives position 2.
  OnUI([&] { answered = gMenuClass->send("MChr"_fc, b->handle, 0, int('W'), &res); });
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(LOWORD(res), 2);
  // Positional work after the hidden entry lands one place to the left.
  bar->send("MChk"_fc, 4, 1);
  EXPECT_TRUE(State(bar, 3) & MF_CHECKED);
  help->send("MShw"_fc, 0);  // already hidden: nothing
  EXPECT_EQ(Of("WDMe"_fc, frame).size(), 1u);
  // Showing puts the sub-menu back at its old place and asks for the second redraw; the repeated
  // hide above asked for none.
  help->send("MShw"_fc, 1);
  EXPECT_EQ(b->fixedItems[2].hidden, 0);
  EXPECT_EQ(GetSubMenu(b->handle, 2), D(help)->handle);
  EXPECT_EQ(Of("WDMe"_fc, frame).size(), 2u);
  // Removing answers 0 when the sub-menu was there and -1 when it was not, and four entries
  // remain.
  EXPECT_EQ(bar->send("Mrpo"_fc, help), 0);
  EXPECT_EQ(bar->send("Mrpo"_fc, help), -1);
  EXPECT_EQ(GetMenuItemCount(b->handle), 4);
}

TEST_F(MenuTest, AMaximisedChildsSystemMenuShiftsBarPositions) {
  // On the test window: the frame answers 'WTCh' with a child whose system menu leads the bar.
  MakeFrame();
  Obj* child = Window(TRect(600, 100, 700, 200), nullptr);
  HMENU sys = GetSystemMenu(WindowDataOf(child)->hwnd, 0);
  ASSERT_NE(sys, nullptr);
  // Put in behind the back of the bar, directly into the system menu, so fixedItems knows nothing
  // of it and every entry moves one place to the right.
  ASSERT_TRUE(InsertMenuW(D(bar)->handle, 0, MF_BYPOSITION | MF_POPUP, UINT_PTR(sys), u"-"));
  gTopChild = child;
  TString extra(u"Find&Find");
  bar->send("Mafx"_fc, &extra, 0);  // fixed index 2 lands at position 3
  EXPECT_EQ(GetMenuItemID(D(bar)->handle, 3), UINT(D(bar)->fixedItems[2].id));
  bar->send("MChk"_fc, 2, 1);
  EXPECT_TRUE(State(bar, 3) & MF_CHECKED);
  LRESULT res = 0;
  intptr_t answered = 0;
  // Edit has fixed index 1, and the system menu in front makes that position 2.
  OnUI([&] { answered = gMenuClass->send("MChr"_fc, D(bar)->handle, 0, int('e'), &res); });
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(LOWORD(res), 2);
  gTopChild = nullptr;
  RemoveMenu(D(bar)->handle, 0, MF_BYPOSITION);
}

// ---- Identifiers ---------------------------------------------------------------------------

TEST_F(MenuTest, ItemsMadeBeforeTheMonitorStillGetDistinctIdentifiers) {
  // Room for 2000 fixed items followed by 100 list items, all of which have to differ.
  std::vector<int16_t> ids(2100);
  Obj* m1 = nullptr;
  Obj* m2 = nullptr;
  bool monitorGone = false;
  // Everything runs in one call on the user-interface thread, so that no other work there can meet
  // the time without a monitor.
  OnUI([&] {
    gMMonClass->send("Recm"_fc);
    monitorGone = MenuMonitor() == nullptr;
    MenuTestSeed(72);
    std::u16string list;
    for (int i = 0; i < 2000; ++i) {
      // Writes i as three letters in base 26 behind an I, so 0 gives 'Iaaa' and 1999 gives 'Icyx'.
      // The signatures have to differ, as items are known by them.
      char16_t sig[5] = {u'I', char16_t(u'a' + i / 676 % 26), char16_t(u'a' + i / 26 % 26), char16_t(u'a' + i % 26), 0};
      list += sig;
      list += u"Item\n";
    }
    m1 = FromWord<Obj*>(gMenuClass->send("New "_fc));
    m1->send("Setu"_fc, "Big1"_fc, 0, nullptr, kMenuPopup);
    TString l(list);
    m1->send("Mafy"_fc, &l, 0, ids.data());
    m2 = FromWord<Obj*>(gMenuClass->send("New "_fc));
    m2->send("Setu"_fc, "Big2"_fc, 0, nullptr, kMenuPopup);
    TString l2(u"x");
    for (int i = 0; i < 100; ++i) ids[2000 + size_t(i)] = int16_t(m2->send("Lawi"_fc, &l2, 0, 0) >= 0 ? 0 : -1);
    std::vector<int32_t> listIds(100);
    m2->send("Lgid"_fc, listIds.data());
    for (int i = 0; i < 100; ++i) ids[2000 + size_t(i)] = int16_t(listIds[size_t(i)]);
    // The monitor is made again before the call ends; the next test's SetUp insists on having one.
    gMMonClass->send("MKfS"_fc);
  });
  // These menus were not made by the fixture's helper, so they are added by hand for TearDown to
  // dispose of.
  menus.push_back(m1);
  menus.push_back(m2);
  EXPECT_TRUE(monitorGone);
  EXPECT_NE(MenuMonitor(), nullptr);
  std::set<int16_t> seen;
  for (int16_t id : ids) {
    EXPECT_GE(id, kMenuFirstId);
    EXPECT_LE(id, kMenuLastId);
    seen.insert(id);
  }
  // A set drops duplicates, so equal sizes mean that no identifier was given out twice.
  EXPECT_EQ(seen.size(), ids.size());
}

TEST_F(MenuTest, ANewItemOfAReplacingListNeverTakesAnIdentifierSetAside) {
  // The same seed draws the same identifier again: the old item's, while it is set aside.
  Obj* m = Menu("Tst7"_fc, kMenuPopup, u"Test");
  int16_t first[1] = {}, ids[2] = {};
  OnUI([&] {
    TString one(u"Keep&Keep");
    MenuTestSeed(5);
    m->send("Mafy"_fc, &one, 0, first);
    // The new item comes first on purpose: it draws its identifier while Keep's old one is still
    // waiting to be taken up again, and with the same seed the first draw hits exactly that one.
    TString two(u"Newb&New\nKeep&Keep");
    MenuTestSeed(5);
    m->send("Mafy"_fc, &two, 1, ids);
  });
  EXPECT_EQ(ids[1], first[0]);
  EXPECT_NE(ids[0], first[0]);
}

// ---- Drawing -------------------------------------------------------------------------------

std::string Golden(const char* name) { return std::string(KESTRUM_GOLDEN_DIR) + "/" + name; }

// Builds draw data without a menu behind it. Only the text, the shown text and the two kind flags
// are set here; the mnemonic and the disabled state keep their defaults.
MenuDrawData Data(const char16_t* text, bool bar = false, bool separator = false) {
  MenuDrawData d;
  d.text = TString(text);
  TString shown;
  std::u16string s;
  // Every ampersand is dropped, so the captions handed in must use it for nothing but the mnemonic
  // mark.
  for (const char16_t* p = text; *p; ++p)
    if (*p != u'&') s += *p;
  d.shown = TString(s);
  d.bar = bar;
  d.separator = separator;
  return d;
}

TEST_F(MenuTest, MeasuringSeparatorsAndBarItems) {
  // The same caption is measured once as a pop-up item and once as a bar item, so the 16 pixels
  // checked below come from the kind of item alone.
  MenuDrawData sep = Data(u"", false, true), pop = Data(u"&Options"), inBar = Data(u"&Options", true);
  TPoint s{}, p{}, b{}, wy{};
  OnUI([&] {
    gMenuClass->send("MMIt"_fc, &sep, &s);
    gMenuClass->send("MMIt"_fc, &pop, &p);
    gMenuClass->send("MMIt"_fc, &inBar, &b);
    TGraf g(0, 0);
    // Takes the height of a text line in the same style as the menu's, so the expected separator
    // height, that line plus 2, does not depend on the font installed.
    g.TextSetDrawstyle(81, 0);
    g.TextDimen(TString(u"Wy"), MaxRect, 0, &wy);
  });
  EXPECT_EQ(s.x, 1);
  EXPECT_EQ(s.y, wy.y + 2);
  EXPECT_EQ(p.x - b.x, 16);
  EXPECT_EQ(p.y, b.y);
  EXPECT_GT(b.x, 0);
}

// Rows of items drawn one under another, as the window procedure would draw them.
struct DrawRow {
  const char16_t* text;
  bool bar, separator;
  // Bits that add up: 1 selected, 2 grayed, 4 checked. So 3 is selected and grayed, and 5 is
  // selected and checked.
  uint32_t state;
};
const DrawRow kRows[] = {
    {u"&Open...\tCtrl+O", false, false, 0},
    {u"&Save\tCtrl+Shift+S", false, false, 4},
    {u"", false, true, 0},
    {u"&Print\tCtrl+P", false, false, 2},
    {u"&Find\tF3", false, false, 1},
    {u"&Quit\tAlt+F4", false, false, 3},
    {u"&Word wrap", false, false, 5},
};
// The probes find row n at y = n * 20. Any change to kRows or to these sizes moves the probes and
// the golden together.
constexpr int kRowH = 20, kWidth = 180;

TEST_F(MenuTest, DrawnItemsMatchTheGoldenAndItsProbes) {
  cairo_surface_t* img = nullptr;
  OnUI([&] {
    // Seven rows and one more for the bar item make 8 * 20 = 160 pixels of height.
    TGraf g(kWidth, kRowH * int(std::size(kRows)) + kRowH);
    for (size_t i = 0; i < std::size(kRows); ++i) {
      MenuDrawData d = Data(kRows[i].text, kRows[i].bar, kRows[i].separator);
      TRect r(0, int(i) * kRowH, kWidth, int(i + 1) * kRowH);
      gMenuClass->send("MDIt"_fc, &d, &g, &r, 500, kRows[i].state);
    }
    // A bar item: the same caption 16 pixels narrower, right margin 6.
    MenuDrawData barItem = Data(u"&Options", true);
    TPoint size = MenuMeasureItem(&barItem);
    const int top = kRowH * int(std::size(kRows));
    TRect r(0, top, size.x, top + kRowH);
    MenuDrawItem(&barItem, &g, r, 0);
    // The picture has to be taken here, because g and its device context end with this call while
    // the surface lives on.
    img = WinTestCaptureDc(g.Dc());
  });
  ASSERT_NE(img, nullptr);
  const int stride = cairo_image_surface_get_stride(img);
  const unsigned char* px = cairo_image_surface_get_data(img);
  auto at = [&](int x, int y) {
    // Lines are stride bytes apart, which may be more than width times 4. The mask drops the top
    // byte and leaves red, green and blue.
    const uint32_t v = *reinterpret_cast<const uint32_t*>(px + y * stride + x * 4);
    return v & 0xFFFFFF;
  };
  auto dark = [&](int x, int y) {
    const uint32_t v = at(x, y);
    // Dark means that the three channels together stay below 300, an average under 100 each, which
    // also catches the softened edges of black text.
    return ((v >> 16) & 0xFF) + ((v >> 8) & 0xFF) + (v & 0xFF) < 3 * 100;
  };
  // Leaves out two pixel lines at the top and bottom of the row, so that the edges of neighbouring
  // rows do not count as ink.
  auto inkIn = [&](int x0, int x1, int row) {
    for (int y = row * kRowH + 2; y < (row + 1) * kRowH - 2; ++y)
      for (int x = x0; x < x1; ++x)
        if (dark(x, y)) return true;
    return false;
  };
  // Finds the first and last column with ink. A row without any gives 180 and -1, which the margin
  // checks below would report.
  auto inkColumns = [&](int row) {
    int lo = kWidth, hi = -1;
    for (int y = row * kRowH + 2; y < (row + 1) * kRowH - 2; ++y)
      for (int x = 0; x < kWidth; ++x)
        if (dark(x, y)) lo = std::min(lo, x), hi = std::max(hi, x);
    return std::pair<int, int>(lo, hi);
  };
  const uint32_t menuBack = TColor(35).Ref(), hilite = TColor(44).Ref(), shadow = TColor(47).Ref();
  // A COLORREF has red in its lowest byte and the picture has it in the third, so the order is
  // turned round before comparing.
  auto rgb = [](COLORREF c) { return uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | GetBValue(c); };
  // Backgrounds: menu colour, highlight for selected rows (grayed or not).
  EXPECT_EQ(at(kWidth - 2, 1), rgb(menuBack));
  // The probe sits 2 pixels from the right edge in the second line of the row, inside the margin
  // that key texts keep free.
  EXPECT_EQ(at(kWidth - 2, 4 * kRowH + 1), rgb(hilite));
  EXPECT_EQ(at(kWidth - 2, 5 * kRowH + 1), rgb(hilite));
  // The etched separator: shadow at the middle, white below.
  const int mid = 2 * kRowH + kRowH / 2 - 1;
  // Row 2 starts at 40, so its middle line is 40 + 10 - 1 = 49, with white at 50 and the plain
  // background at 48.
  EXPECT_EQ(at(40, mid), rgb(shadow));
  EXPECT_EQ(at(40, mid + 1), 0xFFFFFFu);
  EXPECT_EQ(at(40, mid - 1), rgb(menuBack));
  // The check column: ink left of the caption only on checked rows.
  EXPECT_FALSE(inkIn(0, 13, 0));
  EXPECT_TRUE(inkIn(0, 14, 1));
  // Key texts end at the right margin of 14 pixels.
  auto [lo0, hi0] = inkColumns(0);
  // With a width of 180 the last ink has to fall between 163 and 166, which leaves 3 pixels for
  // the shape of the last letter.
  EXPECT_LE(hi0, kWidth - 14);
  EXPECT_GE(hi0, kWidth - 14 - 3);
  EXPECT_GE(lo0, 14);
  // The grayed row draws no dark ink.
  EXPECT_FALSE(inkIn(0, kWidth, 3));
  // The exact probes come first, so a failure there names the broken detail before the whole
  // picture is compared.
  WinGolden gold = WinTestCompareGolden(img, Golden("menu_items.png"), KESTRUM_TEST_OUT);
  EXPECT_TRUE(gold.matched) << gold.message;
  cairo_surface_destroy(img);
}

TEST_F(MenuTest, TheFrameWithItsBarAndAnOpenMenuMatchesTheGolden) {
  MakeFrame();
  Obj* tgt = Make(gTarget);
  MenuEnable("Open"_fc, tgt);
  MenuEnable("Prnt"_fc, tgt);
  // Quit is checked although nothing is bound to it, so the picture also shows an item that is
  // grayed and checked at once.
  file->send("MChk"_fc, 4, 1);
  POINT f = BarItem(0);
  WinTestClick(f.x, f.y);
  Idle();
  cairo_surface_t* img = WinTestCaptureScreen();
  ASSERT_NE(img, nullptr);
  RECT w{};
  GetWindowRect(WindowDataOf(frame)->hwnd, &w);
  // Cuts a piece of 260 by 160 out of the screen, starting at the window's corner, which is enough
  // for the bar and the open menu.
  cairo_surface_t* part = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 260, 160);
  cairo_t* cr = cairo_create(part);
  // The negative offset moves the window's corner to 0, 0: with the frame at 100, 100 the screen
  // pixel 100, 100 becomes the first of the piece.
  cairo_set_source_surface(cr, img, -w.left, -w.top);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Pending drawing has to reach the pixels before the comparison reads them directly.
  cairo_surface_flush(part);
  WinGolden gold = WinTestCompareGolden(part, Golden("menu_frame_open.png"), KESTRUM_TEST_OUT);
  EXPECT_TRUE(gold.matched) << gold.message;
  cairo_surface_destroy(part);
  cairo_surface_destroy(img);
  EscapeMenus();
}

}  // namespace
