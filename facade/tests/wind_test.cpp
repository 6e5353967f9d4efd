// Windows: input through the real window procedure, the state block, the monitor and
// close-all, and the busy cursor. A test subclass of Window makes a floating top-level.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "facade/tests/facade_fixture.h"
#include "facade/wind.h"
#include "spine/progstate.h"
#include "spine/synch.h"
#include "windows/winui_test.h"

namespace {

using namespace ft;
using Obj = ModuleData;

// ---- The injected clock ----------------------------------------------------------------
std::atomic<uint64_t> gNow{5'000'000};
// Time as the window code sees it. It stands still unless a test calls advance, so double-click
// and busy-cursor timing does not depend on how fast the machine is.
uint64_t testClock() { return gNow.load(); }
// Moves the clock first and then announces the change, so that whoever reacts to the announcement
// already reads the new time.
void advance(uint64_t ms) {
  gNow += ms;
  WinClockChanged();
}

// ---- What reaches the root pane and the work pane -------------------------------------
ClassData* gRecRoot = nullptr;
ClassData* gTestWin = nullptr;
ClassData* gOkPane = nullptr;
ClassData* gRefusingPane = nullptr;
std::atomic<int> gRefuse{1};

// Records the click and then hands it to the parent class, so the normal routing to the items
// still takes place. The root's entry therefore stands in the log ahead of what the items record.
intptr_t rootICDw(Obj* self, const TPoint* p, uint32_t f) {
  rec(self, "ICDw"_fc, p->x, p->y, f);
  return gRecRoot->pass("ICDw"_fc, p, f);
}
intptr_t rootICUp(Obj* self, const TPoint* p, uint32_t f) {
  rec(self, "ICUp"_fc, p->x, p->y, f);
  return gRecRoot->pass("ICUp"_fc, p, f);
}
intptr_t rootIWhl(Obj* self, const TPoint* p, int n) {
  rec(self, "IWhl"_fc, p->x, p->y, n);
  return gRecRoot->pass("IWhl"_fc, p, n);
}
// Keys are logged with the flags in a and the key in b, unlike clicks, which have the point in a
// and b and the flags in c.
intptr_t rootIOpK(Obj* self, uint32_t f, int key) {
  rec(self, "IOpK"_fc, f, key);
  return gRecRoot->pass("IOpK"_fc, f, key);
}
intptr_t rootICCp(Obj* self) {
  rec(self, "ICCp"_fc);
  return gRecRoot->pass("ICCp"_fc);
}

// The dropped names, whole.
std::vector<std::u16string>& Drops() {
  // A log record holds numbers only, so the full names are kept here and the record gets just the
  // length.
  static std::vector<std::u16string> d;
  return d;
}
intptr_t paneWDrD(Obj* self, const TPoint* p, const TFileLoc* loc) {
  TString path;
  loc->GetPath(&path, 0);
  Drops().push_back(path.Str());
  rec(self, "WDrD"_fc, p->x, p->y, intptr_t(path.Length()));
  return 1;
}
std::atomic<int> gBuildAnswer{0};
// The answer decides whether 'Open' goes on. The opening test uses -3 to make it fail and 0 to let
// the window be shown.
intptr_t paneWDHk(Obj* self, Obj* window, int) {
  rec(self, "WDHk"_fc, ToWord(window));
  return gBuildAnswer.load();
}
// Refuses with -7 while gRefuse is set. The tests look for exactly this number as the result of
// 'Clos' and of WindAllClose.
intptr_t refuseIWCl(Obj* self, intptr_t reason) {
  rec(self, "IWCl"_fc, reason);
  return gRefuse.load() ? -7 : 0;
}

// ---- The test window: a floating top-level ------------------------------------------
LRESULT testProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  Thread()->CurActive();
  Obj* o = GetSpineObject(h);
  if (m == WM_CREATE) {
    // The object is not yet tied to the handle when WM_CREATE arrives, so it is taken from the
    // pointer that testSetup gave CreateWindow. Storing both links here lets the messages that
    // follow find it through GetSpineObject. A message that comes earlier has no object and goes
    // to DefWindowProc.
    o = static_cast<Obj*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
    WindowDataOf(o)->hwnd = h;
    SetSpineObject(h, o);
  }
  LRESULT r = 0;
  // A nonzero answer from 'wPrc' means that the message was handled and r holds its result.
  // Otherwise the default procedure gets it.
  if (o && o->send("wPrc"_fc, m, w, l, &r)) return r;
  return DefWindowProc(h, m, w, l);
}

// A plain popup has no caption or border, so client coordinates are screen coordinates less the
// window's corner. In a window at (100, 100), a click at (110, 120) arrives as (10, 20).
constexpr DWORD kStyle = WS_POPUP | WS_VISIBLE;

void testSetup(Obj* self, uint32_t flags, const TRect* at, int visible) {
  // A window class may be registered once per process. The flag stays false after a failure, so
  // the next window tries again.
  static bool registered = false;
  if (!registered) {
    WNDCLASS wc{0, testProc, u"KestrumTestWindow"};
    registered = RegisterClass(&wc) != 0;
  }
  Obj* root = FromWord<Obj*>(gRecRoot->send("New "_fc));
  // Stored before CreateWindow, because messages reach the object while that call is still
  // running.
  WindowDataOf(self)->rootPane = root;
  CreateWindow(u"KestrumTestWindow", u"", visible ? kStyle : WS_POPUP, at->left, at->top, at->Width(),
               at->Height(), nullptr, self);
  root->send("Setu"_fc, self);
  gTestWin->pass("Setu"_fc, flags | WS_POPUP);
  // The root pane works in client coordinates, so its rectangle starts at 0, 0 whatever the
  // window's place on the screen.
  TRect r(0, 0, at->Width(), at->Height());
  root->send("ISRt"_fc, &r);
  root->send("IEnl"_fc, 1);
  root->send("ITnt"_fc, 1);
}

// A method of the window, so that it runs on the user-interface thread. Focus belongs to the
// thread that owns the window, and the test thread could not set it directly.
void testFocus(Obj* self) {
  HWND h = WindowDataOf(self)->hwnd;
  SetActiveWindow(h);
  SetFocus(h);
}
// Applies to the current thread, so it too has to be reached through a send to the window.
void testNotify(Obj*) { Thread()->CurSetNotify(gWindowClass); }
intptr_t testAllClose(Obj*, int reason, int flags) { return WindAllClose(reason, flags); }

// Holds the user-interface thread in a nested loop until released.
std::atomic<int> gHolding{0};
std::atomic<int> gRelease{0};
// Sets gHolding while it waits and clears it on the way out, so a test can see both ends. The
// nested loop goes on serving messages, which is why 'Tnop' still gets through. gRelease must be 0
// before this starts, or it returns at once.
void testHold(Obj*) {
  gHolding = 1;
  while (!gRelease.load()) Thread()->MsgBlock(0);
  gHolding = 0;
}
void testNothing(Obj*) {}
// A window without a system menu counts as not greyed.
intptr_t testCloseGreyed(Obj* self) {
  HMENU sys = GetSystemMenu(WindowDataOf(self)->hwnd, 0);
  return sys && (GetMenuState(sys, SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED) ? 1 : 0;
}
// Calls SendMessage on the window's own thread and passes back the window procedure's result. The
// pointer in l stays valid because the caller waits for the answer.
intptr_t testMessage(Obj* self, UINT msg, WPARAM w, LPARAM l) {
  return SendMessage(WindowDataOf(self)->hwnd, msg, w, l);
}

// A member of pool 'Main' on the user-interface thread that records special keys.
ClassData* gMainListener = nullptr;
void listenerSetup(Obj* self) { self->send("poAd"_fc, "Main"_fc); }
void listenerSpcl(Obj* self, int key, uint32_t flags) { rec(self, "Spcl"_fc, key, flags); }

// ---- Items inside the test window, recording what the routing gives them -------------------
ClassData* gProbe = nullptr;
ClassData* gButton = nullptr;  // a probe that can be the default button
std::atomic<int> gContextAnswer{0};
void probeICDw(Obj* self, const TPoint* p, uint32_t f) { rec(self, "ICDw"_fc, p->x, p->y, f); }
void probeICUp(Obj* self, const TPoint* p, uint32_t f) { rec(self, "ICUp"_fc, p->x, p->y, f); }
// Answers 0, so the key counts as not taken. The root pane then offers it to the items through
// 'IOpA', which is refused in the same way, and the whole path shows in the log.
intptr_t probeIOpK(Obj* self, uint32_t f, int32_t k) {
  rec(self, "IOpK"_fc, f, k);
  return 0;
}
intptr_t probeIOpA(Obj* self, uint32_t f, int32_t k) {
  rec(self, "IOpA"_fc, f, k);
  return 0;
}
intptr_t probeIKey(Obj* self, uint32_t f, int32_t k) {
  rec(self, "IKey"_fc, f, k);
  return 0;
}
// 1 takes the right click as a context menu, and the item gets no 'ICDw'. After 0 the click goes
// on as an ordinary press.
intptr_t probeICxM(Obj* self, const TPoint* p, uint32_t f, Obj*) {
  rec(self, "ICxM"_fc, p->x, p->y, f);
  return gContextAnswer.load();
}
// Gives the capture back when it is cancelled. The Escape row below relies on this, since it
// expects no capture afterwards.
void probeICCp(Obj* self) {
  rec(self, "ICCp"_fc);
  self->send("IMRl"_fc);
}
void probeISAl(Obj* self) { rec(self, "ISAl"_fc); }
intptr_t buttonICBB(Obj*) { return 1; }

// Runs before each test but builds the classes once, with gTestWin as the sign that they exist.
// The classes and their handlers are shared by all tests, so what differs between tests goes
// through the atomic globals.
void buildClasses() {
  if (gTestWin) return;
  ASSERT_NE(gWindowClass, nullptr);
  ASSERT_NE(gWMonClass, nullptr);
  // NextSig supplies a signature of its own for each subclass.
  auto sub = [](ClassData* parent) { return FromWord<ClassData*>(parent->send("SubC"_fc, NextSig(), 1, 0)); };
  gRecRoot = sub(gRootPaneClass);
  ModDefine(gRecRoot, "ICDw"_fc, Hnd<rootICDw>);
  ModDefine(gRecRoot, "ICUp"_fc, Hnd<rootICUp>);
  ModDefine(gRecRoot, "IWhl"_fc, Hnd<rootIWhl>);
  ModDefine(gRecRoot, "IOpK"_fc, Hnd<rootIOpK>);
  ModDefine(gRecRoot, "ICCp"_fc, Hnd<rootICCp>);
  gOkPane = sub(gPaneClass);
  ModDefine(gOkPane, "WDrD"_fc, Hnd<paneWDrD>);
  ModDefine(gOkPane, "WDHk"_fc, Hnd<paneWDHk>);
  gRefusingPane = sub(gPaneClass);
  ModDefine(gRefusingPane, "IWCl"_fc, Hnd<refuseIWCl>);
  gTestWin = sub(gWindowClass);
  ModDefine(gTestWin, "Setu"_fc, Hnd<testSetup>);
  ModDefine(gTestWin, "Tfoc"_fc, Hnd<testFocus>);
  ModDefine(gTestWin, "Tnot"_fc, Hnd<testNotify>);
  ModDefine(gTestWin, "Tacl"_fc, Hnd<testAllClose>);
  ModDefine(gTestWin, "Hold"_fc, Hnd<testHold>);
  ModDefine(gTestWin, "Tnop"_fc, Hnd<testNothing>);
  ModDefine(gTestWin, "Tmsg"_fc, Hnd<testMessage>);
  ModDefine(gTestWin, "Tgry"_fc, Hnd<testCloseGreyed>);
  gProbe = sub(gItemClass);
  ModDefine(gProbe, "IKVt"_fc, Hnd<ksIKVt>);
  ModDefine(gProbe, "ICDw"_fc, Hnd<probeICDw>);
  ModDefine(gProbe, "ICUp"_fc, Hnd<probeICUp>);
  ModDefine(gProbe, "IOpK"_fc, Hnd<probeIOpK>);
  ModDefine(gProbe, "IOpA"_fc, Hnd<probeIOpA>);
  ModDefine(gProbe, "IKey"_fc, Hnd<probeIKey>);
  ModDefine(gProbe, "ICxM"_fc, Hnd<probeICxM>);
  ModDefine(gProbe, "ICCp"_fc, Hnd<probeICCp>);
  ModDefine(gProbe, "ISAl"_fc, Hnd<probeISAl>);
  // Derived from the probe, so it records the same messages. All it adds is the answer that lets
  // it be the default button.
  gButton = sub(gProbe);
  ModDefine(gButton, "ICBB"_fc, Hnd<buttonICBB>);
  gMainListener = sub(gModuleUIClass);
  ModDefine(gMainListener, "Setu"_fc, Hnd<listenerSetup>);
  ModDefine(gMainListener, "Spcl"_fc, Hnd<listenerSpcl>);
}

class WindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool clockSet = false;
    if (!clockSet) {
      WinSetClock(testClock);
      clockSet = true;
    }
    EnsureKernel();
    buildClasses();
    ASSERT_NE(WindMonitor(), nullptr);
    ui = UIThreadEnv::Get()->UIThread();
    gRefuse = 1;
    Drops().clear();
  }
  void TearDown() override {
    // Cleared first, because a refusing pane would otherwise keep its window open into the next
    // test.
    gRefuse = 0;
    // Many tests close windows themselves, so an entry may point to a window that is gone. open()
    // compares the pointer with the window list and does not follow it.
    for (Obj* w : made)
      if (open(w)) w->send("Clos"_fc, 0);
    made.clear();
    // Waits for what the closing set off, so that late records are in the log before it is cleared
    // and do not turn up in the next test.
    Idle();
    Log().clear();
  }
  // A test window at rect (screen), set up with flags.
  Obj* Make(TRect at, uint32_t flags = wfClosable | wfMovable, bool visible = true) {
    // The rectangle is passed by address, which holds because send returns only after 'Setu' has
    // run. Each window is noted in made, so TearDown closes the ones a test leaves open.
    Obj* w = FromWord<Obj*>(gTestWin->send("New "_fc));
    w->send("Setu"_fc, flags, &at, visible ? 1 : 0);
    made.push_back(w);
    return w;
  }
  bool open(Obj* w) {
    const TList& l = WindList();
    return l.Find(ToWord(w)) >= 0;
  }
  // Input is handled on the user-interface thread, so a test has to wait here before it reads the
  // log. The wait fails after 10 seconds.
  void Idle() { ASSERT_TRUE(WinTestIdle(ui->GetID(), 10000)); }
  // Picks the clicks, wheel turns and keys out of the log in their order. It selects by message
  // and not by receiver, so it suits windows without probe items, which record some of the same
  // messages.
  std::vector<Rec> Input() {
    std::vector<Rec> out;
    for (const Rec& r : Log())
      if (r.sel == "ICDw"_fc || r.sel == "ICUp"_fc || r.sel == "IWhl"_fc || r.sel == "IOpK"_fc) out.push_back(r);
    return out;
  }
  TThread* ui = nullptr;
  std::vector<Obj*> made;
};

// ---- Input through the window procedure ------------------------------------------------

TEST_F(WindTest, ClicksAndDoubleClicksReachTheRootPane) {
  Obj* w = Make(TRect(100, 100, 400, 300));
  Obj* root = WindowDataOf(w)->rootPane;
  Idle();
  struct Step {
    const char* what;
    uint64_t wait;  // clock advance before the click
    int button;
    bool resetFirst;  // 'WMCR' before the click
    bool keyFirst;    // a key press before the click
    uint32_t downFlags, upFlags;
  };
  // In the flags 0x10, 0x20 and 0x40 are the left, right and middle button, and 0x800 marks a
  // double click. The rows build on each other, as each click is judged against the one before:
  // 200 ms later it is double and 600 ms later it is not. A click reset, a key press or another
  // button also breaks the pair.
  const Step steps[] = {
      {"first click", 2000, 0, false, false, 0x10, 0x10},
      {"within the double-click time", 200, 0, false, false, 0x810, 0x810},
      {"past the double-click time", 600, 0, false, false, 0x10, 0x10},
      {"after a click reset", 100, 0, true, false, 0x10, 0x10},
      {"again within the time", 100, 0, false, false, 0x810, 0x810},
      {"a key press between", 100, 0, false, true, 0x10, 0x10},
      {"right after left", 100, 1, false, false, 0x20, 0x20},
      {"middle button", 2000, 2, false, false, 0x40, 0x40},
  };
  // The key press in one of the rows reaches this window only if it has the focus.
  w->send("Tfoc"_fc);
  Idle();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    advance(s.wait);
    if (s.resetFirst) {
      w->send("WMCR"_fc);
      Idle();
    }
    if (s.keyFirst) {
      WinTestKey('K', true);
      WinTestKey('K', false);
      Idle();
    }
    // Cleared after the reset and the key press, so that the click's two records are all that
    // remains.
    Log().clear();
    WinTestClick(110, 120, s.button);
    Idle();
    std::vector<Rec> in = Input();
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].sel, "ICDw"_fc);
    EXPECT_EQ(in[0].self, root);
    EXPECT_EQ(in[0].a, 10);
    EXPECT_EQ(in[0].b, 20);
    EXPECT_EQ(uint32_t(in[0].c), s.downFlags);
    EXPECT_EQ(in[1].sel, "ICUp"_fc);
    EXPECT_EQ(uint32_t(in[1].c), s.upFlags);
  }
}

TEST_F(WindTest, KeysReachTheRootPaneWithTheirFlags) {
  Obj* w = Make(TRect(100, 100, 400, 300));
  Idle();
  w->send("Tfoc"_fc);
  Idle();
  struct Row {
    const char* what;
    std::vector<std::pair<int, bool>> keys;  // virtual key, down
    uint64_t gap;                             // clock advance between key events
    std::vector<std::pair<uint32_t, int>> want;  // IOpK flags, key
  };
  // In the flags 0x1000 is key down, 0x2000 key up, 0x100 Shift and 0x400 Alt. A second down
  // without an up between adds 0x4000 for a repeat, giving 0x5000, and 0x800 more when it falls
  // within the double time, giving 0x5800. Shift and Alt by themselves bring no 'IOpK', so four
  // key events give two records.
  const Row rows[] = {
      {"Tab", {{VK_TAB, true}, {VK_TAB, false}}, 0, {{0x1000, VK_TAB}, {0x2000, VK_TAB}}},
      {"Shift+Tab",
       {{VK_SHIFT, true}, {VK_TAB, true}, {VK_TAB, false}, {VK_SHIFT, false}},
       0,
       {{0x1100, VK_TAB}, {0x2100, VK_TAB}}},
      {"arrows", {{VK_DOWN, true}, {VK_DOWN, false}}, 0, {{0x1000, VK_DOWN}, {0x2000, VK_DOWN}}},
      {"Enter", {{VK_RETURN, true}, {VK_RETURN, false}}, 0, {{0x1000, VK_RETURN}, {0x2000, VK_RETURN}}},
      {"Escape", {{VK_ESCAPE, true}, {VK_ESCAPE, false}}, 0, {{0x1000, VK_ESCAPE}, {0x2000, VK_ESCAPE}}},
      {"Alt+S", {{VK_MENU, true}, {'S', true}, {'S', false}, {VK_MENU, false}}, 0, {{0x1400, 'S'}, {0x2400, 'S'}}},
      {"a key held, repeats past the double time",
       {{'A', true}, {'A', true}, {'A', false}},
       700,
       {{0x1000, 'A'}, {0x5000, 'A'}, {0x2000, 'A'}}},
      {"a key held, a repeat within the double time",
       {{'B', true}, {'B', true}, {'B', false}},
       100,
       {{0x1000, 'B'}, {0x5800, 'B'}, {0x2000, 'B'}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Long enough that the first key of a row does not pair with the last key of the row before.
    advance(2000);
    Idle();
    Log().clear();
    for (auto [vk, down] : r.keys) {
      WinTestKey(vk, down);
      Idle();
      advance(r.gap);
    }
    std::vector<Rec> in = Input();
    ASSERT_EQ(in.size(), r.want.size());
    for (size_t i = 0; i < in.size(); ++i) {
      EXPECT_EQ(in[i].sel, "IOpK"_fc);
      EXPECT_EQ(uint32_t(in[i].a), r.want[i].first) << i;
      EXPECT_EQ(in[i].b, r.want[i].second) << i;
    }
  }
}

TEST_F(WindTest, KeysDuringACaptureStillReachTheRootPane) {
  Obj* w = Make(TRect(100, 100, 400, 300));
  Idle();
  w->send("Tfoc"_fc);
  w->send("WMCp"_fc);
  Idle();
  advance(2000);
  Log().clear();
  WinTestKey(VK_TAB, true);
  WinTestKey(VK_TAB, false);
  Idle();
  // The root pane decides what a capture swallows; the window hands it every key.
  std::vector<Rec> in = Input();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].b, VK_TAB);
  w->send("WMRl"_fc);
  Idle();
}

// Keys and clicks through the window procedure and the root pane's routing: what each item
// of the window receives. Items a, b, ok (the default button) and drag, in reading order.
TEST_F(WindTest, InputThroughTheWindowReachesTheItems) {
  Obj* w = Make(TRect(100, 100, 400, 300));
  Obj* root = WindowDataOf(w)->rootPane;
  auto item = [&](ClassData* c, TRect r) { return ItemNew(c, &r, root); };
  Obj* a = item(gProbe, TRect(10, 10, 60, 30));
  Obj* b = item(gProbe, TRect(10, 40, 60, 60));
  Obj* ok = item(gButton, TRect(10, 70, 60, 90));
  Obj* drag = item(gProbe, TRect(10, 100, 60, 120));
  const std::pair<Obj*, const char*> names[] = {{a, "a"}, {b, "b"}, {ok, "ok"}, {drag, "drag"}};
  root->send("SKCt"_fc, b, int32_t('O'), ueAlt);
  ASSERT_EQ(root->send("RSwB"_fc, ok), 1);
  w->send("Tfoc"_fc);
  Idle();
  // Waits until the user-interface thread is idle, moving the clock while a simulated
  // click holds it.
  auto settle = [&] {
    // A plain wait would not end, because a simulated click holds the thread until the test clock
    // has moved on. Each try waits 20 ms of real time and then moves the clock by 50, for at most
    // 400 tries.
    for (int i = 0; i < 400; ++i) {
      if (WinTestIdle(ui->GetID(), 20)) return true;
      advance(50);
    }
    return false;
  };
  struct Input {
    int vk;      // a key, or 0 for a click
    // Serves two purposes: for a key it tells down from up, and for a click it picks the right
    // button when true.
    bool down;   // key down; for a click, the button (0 left, 1 right)
    int x = 0, y = 0;
  };
  auto key = [](int vk, bool down) { return Input{vk, down}; };
  auto click = [](int button, int x, int y) { return Input{0, button != 0, x, y}; };
  struct Row {
    const char* what;
    bool captureFirst;  // drag takes the capture before the input
    int contextAnswer;  // what 'ICxM' answers
    std::vector<Input> input;
    // One entry per message, each followed by a blank. Keys show their flags in hex and the key in
    // decimal, and clicks show x and y in decimal and the flags in hex. Alt+O thus gives
    // IOpK(1400,79).
    std::string want;  // what the items received, in order
    Obj* keysinkAfter;
    bool captureAfter;
  };
  // An unclaimed key goes to the keysink a as 'IOpK' and then round the items as 'IOpA', last item
  // first: drag, ok, b, a. Only then does the root pane use it. Tab moves from a to b, and
  // Shift+Tab wraps backwards from a to drag. Enter and Alt+O become clicks at the item's top left
  // corner, such as (10,70) for ok. The key releases leave no entry at the items.
  const Row rows[] = {
      {"Tab", false, 0, {key(VK_TAB, true), key(VK_TAB, false)},
       "a IOpK(1000,9) drag IOpA(1000,9) ok IOpA(1000,9) b IOpA(1000,9) a IOpA(1000,9) b ISAl ", b, false},
      {"Shift+Tab", false, 0,
       {key(VK_SHIFT, true), key(VK_TAB, true), key(VK_TAB, false), key(VK_SHIFT, false)},
       "a IOpK(1100,9) drag IOpA(1100,9) ok IOpA(1100,9) b IOpA(1100,9) a IOpA(1100,9) drag ISAl ", drag, false},
      {"Enter clicks the default button", false, 0, {key(VK_RETURN, true), key(VK_RETURN, false)},
       "a IOpK(1000,13) drag IOpA(1000,13) ok IOpA(1000,13) b IOpA(1000,13) a IOpA(1000,13) ok ICDw(10,70,10) "
       "ok ICUp(10,70,10) ", a, false},
      {"Escape ends a capture", true, 0, {key(VK_ESCAPE, true), key(VK_ESCAPE, false)},
       "a IOpK(1000,27) drag IOpA(1000,27) ok IOpA(1000,27) b IOpA(1000,27) a IOpA(1000,27) drag ICCp ", a, false},
      {"Alt+O fires the shortcut", false, 0,
       {key(VK_MENU, true), key('O', true), key('O', false), key(VK_MENU, false)},
       "a IOpK(1400,79) b ICDw(10,40,10) b ICUp(10,40,10) ", a, false},
      {"keys swallowed during a capture", true, 0,
       {key('Q', true), key('Q', false), key(VK_TAB, true), key(VK_TAB, false)}, "", a, true},
      {"a right click taken as a context menu", false, 1, {click(1, 120, 120)},
       "a ICxM(20,20,20) a ICUp(20,20,20) ", a, false},
      {"a right click no context menu takes", false, 0, {click(1, 120, 120)},
       "a ICxM(20,20,20) a ICDw(20,20,20) a ICUp(20,20,20) ", a, false},
      {"a left click moves the keysink", false, 0, {click(0, 120, 145)}, "b ICDw(20,45,10) b ICUp(20,45,10) ", b, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The rows move the keysink, so each one starts by putting it back on a.
    ASSERT_EQ(root->send("RSwK"_fc, a), 1);
    if (r.captureFirst) drag->send("IMCp"_fc, drag);
    gContextAnswer = r.contextAnswer;
    // Keeps a click or key of this row from counting as the second half of a double one.
    advance(2000);
    Idle();
    Log().clear();
    for (const Input& in : r.input) {
      if (in.vk) WinTestKey(in.vk, in.down);
      else WinTestClick(in.x, in.y, in.down ? 1 : 0);
      ASSERT_TRUE(settle());
    }
    std::string got;
    // Only records made by the four items are used. The root pane logs the same input, but it is
    // not among the names, and 'IKVt' is left out as well.
    for (const Rec& x : Log())
      for (auto [o, name] : names)
        if (x.self == o && x.sel != "IKVt"_fc) {
          char buf[80];
          const uint32_t s = x.sel;
          // A selector is four characters packed with the first one in the highest byte, so
          // shifting by 24, 16, 8 and 0 spells it out.
          const char sel[5] = {char(s >> 24), char(s >> 16), char(s >> 8), char(s), 0};
          if (s == "IOpK"_fc || s == "IOpA"_fc || s == "IKey"_fc)
            std::snprintf(buf, sizeof buf, "%s %s(%lx,%ld) ", name, sel, long(x.a), long(x.b));
          else if (s == "ICDw"_fc || s == "ICUp"_fc || s == "ICxM"_fc)
            std::snprintf(buf, sizeof buf, "%s %s(%ld,%ld,%lx) ", name, sel, long(x.a), long(x.b), long(x.c));
          else
            std::snprintf(buf, sizeof buf, "%s %s ", name, sel);
          got += buf;
        }
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(RootPaneDataOf(root)->keysink, r.keysinkAfter);
    EXPECT_EQ(RootPaneDataOf(root)->capture == drag, r.captureAfter);
    // The row with swallowed keys ends with the capture still held. It is released here so that
    // the next row starts without one.
    if (RootPaneDataOf(root)->capture) {
      drag->send("IMRl"_fc);
      Idle();
    }
  }
}

TEST_F(WindTest, WheelNotchesTruncateTowardsZero) {
  Obj* w = Make(TRect(100, 100, 400, 300));
  w->send("Tfoc"_fc);
  Idle();
  // The wheel message has no target position of its own in this test, so the pointer is placed
  // first. (150, 160) on the screen is (50, 60) in the window.
  WinTestMouseMove(150, 160);
  Idle();
  // 120 units make one notch. -119 / 120 is 0 when cut towards zero, where rounding down would
  // give -1. The 'IWhl' still arrives in that case, with 0 notches.
  const std::pair<int, int> rows[] = {{240, 2}, {-119, 0}, {-240, -2}, {120, 1}};
  for (auto [delta, notches] : rows) {
    Log().clear();
    WinTestWheel(delta);
    Idle();
    std::vector<Rec> in = Input();
    ASSERT_EQ(in.size(), 1u) << delta;
    EXPECT_EQ(in[0].sel, "IWhl"_fc);
    EXPECT_EQ(in[0].a, 50);
    EXPECT_EQ(in[0].b, 60);
    EXPECT_EQ(in[0].c, notches) << delta;
  }
}

TEST_F(WindTest, ADroppedFileReachesTheWorkPaneWhole) {
  Obj* w = Make(TRect(100, 100, 400, 300));
  Obj* pane = FromWord<Obj*>(w->send("WAPn"_fc, gOkPane));
  ASSERT_NE(pane, nullptr);
  Idle();
  // 1000 characters are well over the classic MAX_PATH of 260, so a name that passed through a
  // buffer of that size would arrive cut.
  std::u16string longName = u"/tmp/";
  while (longName.size() < 1000) longName += u'x';
  const std::u16string shortName = u"/tmp/short.txt";
  Log().clear();
  ASSERT_TRUE(WinTestDropFiles(POINT{130, 140}, {longName, shortName}));
  Idle();
  ASSERT_EQ(Drops().size(), 2u);
  EXPECT_EQ(Drops()[0].size(), 1000u);
  EXPECT_EQ(Drops()[0], longName);
  EXPECT_EQ(Drops()[1], shortName);
  std::vector<Rec> got = Of("WDrD"_fc, pane);
  ASSERT_EQ(got.size(), 2u);
  // The drop at (130, 140) on the screen, counted from the window's corner at (100, 100).
  EXPECT_EQ(got[0].a, 30);
  EXPECT_EQ(got[0].b, 40);
  // Each drop handle has to be released once its names have been read.
  EXPECT_EQ(WinTestDropsHeld(), 0u);
}

TEST_F(WindTest, ANestedLoopWindowIsListedForInput) {
  Obj* w = Make(TRect(100, 100, 400, 300));
  EXPECT_EQ(w->send("WTRc"_fc), 0);
  w->send("WMRc"_fc, 1);
  EXPECT_NE(w->send("WTRc"_fc), 0);
  w->send("WMRc"_fc, 0);
  EXPECT_EQ(w->send("WTRc"_fc), 0);
}

TEST_F(WindTest, ControlAltKeyPressedTwiceIsASpecialKey) {
  Obj* listener = FromWord<Obj*>(gMainListener->send("New "_fc));
  listener->send("Setu"_fc);
  Obj* w = Make(TRect(100, 100, 400, 300));
  w->send("Tfoc"_fc);
  Idle();
  advance(2000);
  Log().clear();
  WinTestKey(VK_CONTROL, true);
  WinTestKey(VK_MENU, true);
  // The first press of W sends nothing to the listener. The second follows 100 ms later, within
  // the double time and with Control and Alt still held, and produces the single 'Spcl' with
  // ueDouble set. Key 87 is 'W'.
  for (int i = 0; i < 2; ++i) {
    WinTestKey('W', true);
    WinTestKey('W', false);
    Idle();
    advance(100);
  }
  WinTestKey(VK_MENU, false);
  WinTestKey(VK_CONTROL, false);
  Idle();
  std::vector<Rec> got = Of("Spcl"_fc, listener);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].a, 87);
  EXPECT_EQ(uint32_t(got[0].b), ueKeyDown | ueControl | ueAlt | ueDouble);
  // Leaves the pool before it is disposed of, so that a later message to 'Main' does not go to it.
  listener->send("poRm"_fc, "Main"_fc);
  listener->send("Dspo"_fc);
}

TEST_F(WindTest, MovingAndTrackingLimits) {
  Obj* fixed = Make(TRect(100, 100, 400, 300), wfClosable);
  Obj* movable = Make(TRect(100, 100, 400, 300));
  RECT proposed{150, 150, 450, 350};
  // Without wfMovable the window answers 1 and writes its present position back over the proposed
  // one, so the drag has no effect and userMoved stays 0.
  EXPECT_EQ(fixed->send("Tmsg"_fc, WM_MOVING, 0, &proposed), 1);
  EXPECT_EQ(proposed.left, 100);
  EXPECT_EQ(proposed.top, 100);
  EXPECT_EQ(WindowDataOf(fixed)->userMoved, 0);
  // The fixed window has overwritten the rectangle, so it is filled again for the movable one.
  proposed = RECT{150, 150, 450, 350};
  EXPECT_EQ(movable->send("Tmsg"_fc, WM_MOVING, 0, &proposed), 0);
  EXPECT_EQ(proposed.left, 150);
  EXPECT_EQ(WindowDataOf(movable)->userMoved, 1);
  // Tracking sizes from the root pane's limits, at least 16 and at most 16383.
  struct Row {
    TRect limits;
    int32_t minX, minY, maxX, maxY;
  };
  // Each limit is brought into the range 16 to 16383 separately. In the last row a minimum of 0
  // becomes 16 and a maximum of 20000 becomes 16383, while 300 stays as it is.
  const Row rows[] = {
      {TRect(0, 0, MaxRect.right, MaxRect.bottom), 16, 16, 16383, 16383},
      {TRect(120, 80, 600, 400), 120, 80, 600, 400},
      {TRect(0, 0, 20000, 300), 16, 16, 16383, 300},
  };
  for (const Row& r : rows) {
    Obj* root = WindowDataOf(movable)->rootPane;
    root->send("ISLt"_fc, &r.limits);
    MINMAXINFO mm{};
    movable->send("Tmsg"_fc, WM_GETMINMAXINFO, 0, &mm);
    EXPECT_EQ(mm.ptMinTrackSize.x, r.minX);
    EXPECT_EQ(mm.ptMinTrackSize.y, r.minY);
    EXPECT_EQ(mm.ptMaxTrackSize.x, r.maxX);
    EXPECT_EQ(mm.ptMaxTrackSize.y, r.maxY);
  }
}

TEST_F(WindTest, ADropNobodyTakesIsStillFreed) {
  // The window gets no work pane, so there is nobody to take the drop. Its handle must be freed
  // all the same.
  Make(TRect(100, 100, 400, 300));
  Idle();
  ASSERT_TRUE(WinTestDropFiles(POINT{130, 140}, {u"/tmp/nobody.txt"}));
  Idle();
  EXPECT_TRUE(Drops().empty());
  EXPECT_EQ(WinTestDropsHeld(), 0u);
}

TEST_F(WindTest, TheCloseBoxFollowsTheClosableFlag) {
  Obj* w = Make(TRect(100, 100, 400, 300), wfMovable);
  EXPECT_EQ(w->send("Tgry"_fc), 1);
  EXPECT_EQ(w->send("wUCl"_fc), 0);
  // While the window is not closable, the system command is ignored even when it is sent directly
  // and not through the greyed menu entry.
  w->send("Tmsg"_fc, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_TRUE(open(w));
  w->send("WECl"_fc, 1);
  EXPECT_EQ(w->send("Tgry"_fc), 0);
  // Enabling the close box also sets the flag in the window's data, although the window was made
  // without it.
  EXPECT_NE(WindowDataOf(w)->windowFlags & wfClosable, 0u);
  w->send("WECl"_fc, 0);
  EXPECT_EQ(w->send("Tgry"_fc), 1);
  w->send("WECl"_fc, 1);
  // The close box asks the root pane, which closes the window.
  w->send("Tmsg"_fc, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_FALSE(open(w));
}

TEST_F(WindTest, OpeningBuildsTheWorkPaneFirst) {
  struct Row {
    int answer;
    bool shown;
  };
  for (Row r : {Row{-3, false}, Row{0, true}}) {
    // Made hidden, because showing the window is part of what 'Open' does.
    Obj* w = Make(TRect(100, 100, 400, 300), wfClosable | wfMovable, false);
    Obj* pane = FromWord<Obj*>(w->send("WAPn"_fc, gOkPane));
    gBuildAnswer = r.answer;
    Log().clear();  // a freed pane's address may come back
    // The pane's answer comes back from 'Open' unchanged. With -3 the window stays hidden, and
    // with 0 it is shown.
    EXPECT_EQ(w->send("Open"_fc), r.answer);
    ASSERT_EQ(Of("WDHk"_fc, pane).size(), 1u);
    EXPECT_EQ(Of("WDHk"_fc, pane)[0].a, ToWord(w));
    EXPECT_EQ(w->send("WVis"_fc), r.shown ? 1 : 0);
    gBuildAnswer = 0;
    w->send("Clos"_fc, 0);
  }
}

// ---- The state block ------------------------------------------------------------------------

// A 'Wst.' block built by hand: header, user rect, current rect, initial rect, bits,
// placement, state flags.
std::vector<uint8_t> Block(size_t size, uint16_t v1, uint16_t v2, const char* tag, TRect user, TRect cur,
                           TRect initial, uint32_t bits, uint32_t placement, uint32_t flags) {
  // Fields not written below stay zero: bytes 56 to 71, between the initial rect and the bits, and
  // bytes 84 to 103 at the end.
  std::vector<uint8_t> b(104, 0);
  auto put = [&](size_t at, uint32_t v) {
    // Writes the lowest byte first whatever the machine's own order, so 257 becomes the bytes 1,
    // 1, 0, 0.
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  auto putRect = [&](size_t at, TRect r) {
    put(at, uint32_t(r.left));
    put(at + 4, uint32_t(r.top));
    put(at + 8, uint32_t(r.right));
    put(at + 12, uint32_t(r.bottom));
  };
  // Reverses the characters, so "Wst." is stored as '.', 't', 's', 'W'.
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(tag[3 - i]);  // the tag, little-endian
  b[4] = uint8_t(v1);
  b[5] = uint8_t(v1 >> 8);
  b[6] = uint8_t(v2);
  b[7] = uint8_t(v2 >> 8);
  putRect(8, user);
  putRect(24, cur);
  putRect(40, initial);
  put(72, bits);
  put(76, placement);
  put(80, flags);
  b.resize(size);  // a short block is the front of the whole one
  return b;
}

TEST_F(WindTest, SavedStateMatchesTheFixture) {
  Obj* w = Make(TRect(120, 130, 420, 330));
  Idle();
  TRect user(120, 130, 420, 330);
  // Set through the state: no block, placement 0, no flags.
  w->send("PSWS"_fc, nullptr, 0, 0);
  // Set by hand in place of a drag. It shows up as the value 2 in the bits word at offset 72 of
  // the expected block.
  WindowDataOf(w)->userMoved = 1;
  TMemory mem;
  w->send("PGWS"_fc, &mem);
  ASSERT_EQ(mem.GetSize(), 104u);
  const std::vector<uint8_t> want = Block(104, 256, 257, "Wst.", user, user, user, 2, 0, 0);
  EXPECT_EQ(0, std::memcmp(mem.MemPtr(), want.data(), 104));
}

TEST_F(WindTest, StateBlocksAreAppliedOrIgnored) {
  const TRect stored(200, 210, 500, 410);
  const TRect initial(10, 10, 310, 210);
  struct Row {
    const char* what;
    std::vector<uint8_t> block;
    bool applied;
  };
  // A block of 104 bytes passes with the version words 256 and 257. One of 88 bytes passes only if
  // its second word is 256. Other sizes, a first word of 258, a second word of 255 or a foreign
  // tag make the window ignore the block. So does a bits word of 0, even though the block is
  // otherwise well formed.
  const Row rows[] = {
      {"104 bytes", Block(104, 256, 257, "Wst.", stored, stored, initial, 2, 2, 0x04), true},
      {"88 bytes, older form", Block(88, 256, 256, "Wst.", stored, stored, initial, 4, 2, 0x04), true},
      {"88 bytes, word 257", Block(88, 256, 257, "Wst.", stored, stored, initial, 2, 2, 0x04), false},
      {"103 bytes", Block(103, 256, 257, "Wst.", stored, stored, initial, 2, 2, 0x04), false},
      {"7 bytes", Block(7, 256, 257, "Wst.", stored, stored, initial, 2, 2, 0x04), false},
      {"wrong tag", Block(104, 256, 257, "Wsu.", stored, stored, initial, 2, 2, 0x04), false},
      {"version too new", Block(104, 258, 257, "Wst.", stored, stored, initial, 2, 2, 0x04), false},
      {"compatible only above", Block(104, 256, 255, "Wst.", stored, stored, initial, 2, 2, 0x04), false},
      {"neither moved nor sized", Block(104, 256, 257, "Wst.", stored, stored, initial, 0, 2, 0x04), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Obj* w = Make(TRect(50, 60, 250, 160));
    Idle();
    TMemory mem;
    ASSERT_TRUE(mem.SetSize(r.block.size()));
    std::memcpy(mem.MemPtr(), r.block.data(), r.block.size());
    // The last two arguments are the placement and flags to fall back on. An ignored block leaves
    // 0 and 0x20 in force, while an accepted one brings its own 2 and 0x04.
    w->send("PSWS"_fc, &mem, 0, 0x20);
    Idle();
    TMemory out;
    w->send("PGWS"_fc, &out);
    const auto* o = static_cast<const uint8_t*>(out.MemPtr());
    uint32_t placement, flags;
    // The state is written out again and read at the offsets that Block uses, 76 for the placement
    // and 80 for the flags. Copying avoids any question of alignment in the raw bytes.
    std::memcpy(&placement, o + 76, 4);
    std::memcpy(&flags, o + 80, 4);
    TRect now;
    w->send("WGRt"_fc, &now);
    if (r.applied) {
      EXPECT_EQ(placement, 2u);
      EXPECT_EQ(flags, 0x04u);
      EXPECT_EQ(now, stored);
    } else {
      EXPECT_EQ(placement, 0u);
      EXPECT_EQ(flags, 0x20u);
      EXPECT_EQ(now, TRect(50, 60, 250, 160));
    }
    w->send("Clos"_fc, 0);
  }
}

TEST_F(WindTest, SavingGrowsAShortBlockAndKeepsALongOne) {
  Obj* w = Make(TRect(50, 60, 250, 160));
  TMemory shortMem;
  ASSERT_TRUE(shortMem.SetSize(20));
  w->send("PGWS"_fc, &shortMem);
  EXPECT_EQ(shortMem.GetSize(), 104u);
  EXPECT_TRUE(WindStateAccepted(shortMem.MemPtr(), shortMem.GetSize()));
  TMemory longMem;
  ASSERT_TRUE(longMem.SetSize(200));
  // A filler that shows where writing stops: byte 103 is the last of the block and becomes 0,
  // while byte 104 and the rest keep 0xAB.
  std::memset(longMem.MemPtr(), 0xAB, 200);
  w->send("PGWS"_fc, &longMem);
  EXPECT_EQ(longMem.GetSize(), 200u);
  const auto* p = static_cast<const uint8_t*>(longMem.MemPtr());
  EXPECT_EQ(p[103], 0);
  EXPECT_EQ(p[104], 0xAB);
  EXPECT_EQ(p[199], 0xAB);
}

// ---- The monitor and close-all -----------------------------------------------------------

TEST_F(WindTest, MonitorCountsVisibleWindowsAndFindsPanes) {
  // Taken first, so that the checks count only what this test adds and do not depend on windows
  // that are already there.
  const intptr_t before = gWindowClass->send("WCnt"_fc);
  Obj* a = Make(TRect(10, 10, 110, 110));
  Obj* b = Make(TRect(20, 20, 120, 120));
  Obj* hidden = Make(TRect(30, 30, 130, 130), wfClosable, false);
  Idle();
  EXPECT_EQ(gWindowClass->send("WCnt"_fc), before + 2);
  hidden->send("ShHd"_fc, 1);
  EXPECT_EQ(gWindowClass->send("WCnt"_fc), before + 3);
  a->send("WAPn"_fc, gOkPane);
  b->send("WAPn"_fc, gOkPane);
  TString title(u"Same title");
  a->send("WSNa"_fc, &title);
  b->send("WSNa"_fc, &title);
  // Both windows match the title and the pane class, and the one made first is the answer.
  EXPECT_EQ(FromWord<Obj*>(gWindowClass->send("WFPa"_fc, &title, gOkPane)), a);
  TString other(u"Other");
  EXPECT_EQ(gWindowClass->send("WFPa"_fc, &other, gOkPane), 0);
  // The title alone is not enough, as the pane must also be of the class asked for.
  EXPECT_EQ(gWindowClass->send("WFPa"_fc, &title, gRefusingPane), 0);
  // Control ids count per window.
  EXPECT_EQ(a->send("WGNI"_fc), 4096);
  EXPECT_EQ(a->send("WGNI"_fc), 4097);
  EXPECT_EQ(b->send("WGNI"_fc), 4096);
}

TEST_F(WindTest, CloseAllStopsAtARefusalUnlessForced) {
  struct Row {
    const char* what;
    int flags;
    intptr_t answer;
    bool firstOpen, refuserOpen, lastOpen;
  };
  // Windows are closed from the newest to the oldest. Without force the last one goes, the refuser
  // answers -7 and the first is not reached. With acForce the run passes over the refusal and
  // answers 0, but the refuser itself stays open.
  const Row rows[] = {
      {"refusal stops the run", 0, -7, true, true, false},
      {"acForce goes on", int(acForce), 0, false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Obj* first = Make(TRect(10, 10, 110, 110));
    Obj* refuser = Make(TRect(20, 20, 120, 120));
    Obj* last = Make(TRect(30, 30, 130, 130));
    first->send("WAPn"_fc, gOkPane);
    refuser->send("WAPn"_fc, gRefusingPane);
    last->send("WAPn"_fc, gOkPane);
    gRefuse = 1;
    EXPECT_EQ(WindAllClose(-1201, r.flags), r.answer);
    EXPECT_EQ(open(first), r.firstOpen);
    EXPECT_EQ(open(refuser), r.refuserOpen);
    EXPECT_EQ(open(last), r.lastOpen);
    // With the refusal lifted a second run closes what is left, so the next row starts without
    // these windows.
    gRefuse = 0;
    EXPECT_EQ(WindAllClose(-1201, 0), 0);
    EXPECT_FALSE(open(first) || open(refuser) || open(last));
  }
}

TEST_F(WindTest, CloseAllRunsOnTheUserInterfaceThreadAndFromOthers) {
  // On the user-interface thread itself.
  Obj* a = Make(TRect(10, 10, 110, 110));
  Obj* b = Make(TRect(20, 20, 120, 120));
  // The handler runs inside one of the windows being closed, so WindAllClose has to cope with
  // closing its own caller.
  EXPECT_EQ(a->send("Tacl"_fc, -1201, 0), 0);
  EXPECT_FALSE(open(a) || open(b));
  // From a thread of its own.
  Obj* c = Make(TRect(10, 10, 110, 110));
  c->send("WAPn"_fc, gRefusingPane);
  gRefuse = 1;
  const TString forkName(u"Close-all test");
  // Fork waits for the new thread and answers what that thread gives to ReleaseFork. The 0
  // returned at the end is not the result, so the -7 checked below really comes from WindAllClose.
  const intptr_t refused = Fork(kThUtility, &forkName, [](const intptr_t*) -> intptr_t {
    const int r = WindAllClose(-1201, 0);
    ReleaseFork(r);
    return 0;
  });
  EXPECT_EQ(refused, -7);
  EXPECT_TRUE(open(c));
  gRefuse = 0;
  const intptr_t closed = Fork(kThUtility, &forkName, [](const intptr_t*) -> intptr_t {
    const int r = WindAllClose(-1201, 0);
    // The added 100 tells a successful close apart from the plain 0 that the function returns: 0 +
    // 100 = 100.
    ReleaseFork(r + 100);
    return 0;
  });
  EXPECT_EQ(closed, 100);
  EXPECT_FALSE(open(c));
}

TEST_F(WindTest, AWindowRefusingClosePassesItsAnswer) {
  Obj* w = Make(TRect(10, 10, 110, 110));
  w->send("WAPn"_fc, gRefusingPane);
  gRefuse = 1;
  EXPECT_EQ(w->send("Clos"_fc, 5), -7);
  // A refusal leaves the window fully alive, so the same 'Clos' works once the pane agrees.
  EXPECT_TRUE(open(w));
  gRefuse = 0;
  EXPECT_EQ(w->send("Clos"_fc, 5), 0);
  EXPECT_FALSE(open(w));
}

// ---- The busy cursor ------------------------------------------------------------------------

// Serves the user-interface thread (a send wakes it and waits for it) until cond holds,
// the clock moving by step before each try. Sends that follow each other closely may all
// be served in one turn of its loop; the clock's steps let a later turn see the time.
template <class F>
bool turnUntil(Obj* w, F cond, uint64_t step = 0) {
  // Gives up after 20000 turns, so a condition that does not come true fails the test and does not
  // hang it. The condition is checked before each turn, and one that already holds costs none.
  for (int i = 0; i < 20000 && !cond(); ++i) {
    advance(step);
    w->send("Tnop"_fc);
  }
  return cond();
}

TEST_F(WindTest, AHeldThreadShowsTheBusyCursorThenTheArrow) {
  Obj* w = Make(TRect(100, 100, 400, 300));
  w->send("Tnot"_fc);
  w->send("WMCp"_fc);
  Idle();
  struct Row {
    const char* what;
    int recurse;
    int32_t busy;
  };
  const Row rows[] = {{"plain window", 0, TCursor::kWatch}, {"window taking input in nested loops", 1, 9}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    w->send("WMRc"_fc, r.recurse);
    // Has to be reset before the post. Left at 1 from the row before, it would let testHold return
    // at once.
    gRelease = 0;
    // Posted, because a send would wait for testHold to end, and that happens only after this
    // thread sets gRelease.
    w->post("Hold"_fc);
    ASSERT_TRUE(turnUntil(w, [] { return gHolding.load() == 1; }));
    // The clock has not moved since the hold began, so no busy cursor is due yet. The next step
    // moves it by 150 ms at a time, past the limit with the first one.
    EXPECT_EQ(TCursor::Shown(), TCursor::kArrow);
    // Held past the watch's 100 ms.
    EXPECT_TRUE(turnUntil(w, [&] { return TCursor::Shown() == r.busy; }, 150));
    EXPECT_EQ(gWindowClass->send("wIWM"_fc), 1);
    // Lets the nested loop end. Waiting for gHolding to fall first separates the end of the hold
    // from the cursor's return to the arrow, which may take further turns.
    gRelease = 1;
    ASSERT_TRUE(turnUntil(w, [] { return gHolding.load() == 0; }));
    EXPECT_TRUE(turnUntil(w, [] { return TCursor::Shown() == TCursor::kArrow; }));
    EXPECT_EQ(gWindowClass->send("wIWM"_fc), 0);
  }
  // Takes back the nested-input setting and the capture before TearDown closes the window.
  w->send("WMRc"_fc, 0);
  w->send("WMRl"_fc);
}

}  // namespace
