// The MDI frame with its client and children, driven through the window layer: cascade
// slots, staggering, cascading and tiling; modal children, their disable counts, close-all
// with zombies; the frame's menu-bar redraws, flashing, sizing limit and activating clicks.
#include <cairo.h>

#include <atomic>
#include <string>
#include <vector>

#include "facade/controls.h"
#include "facade/mdi.h"
#include "facade/menu.h"
#include "facade_fixture.h"
#include "rawres.h"
#include "spine/progstate.h"
#include "texts.h"
#include "windows/winui_test.h"

namespace ft {
namespace {

using Obj = ModuleData;

constexpr uint32_t kMdiStyle = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME;
// The default flags for Child(). The close-box test builds from kMdiStyle instead, so that it can
// leave wfClosable out.
constexpr uint32_t kPlain = kMdiStyle | wfClosable | wfMovable;

ClassData* gTestFrame = nullptr;  // records what the frame hears
ClassData* gPlainPane = nullptr;  // a pane with one recording item
ClassData* gResultPane = nullptr; // a pane with an OK push button that closes it with 'ClRe'(7, 0)
ClassData* gDriver = nullptr;     // runs modal creations on the user-interface thread
ClassData* gListener = nullptr;   // a member of 'PrHk' that records 'PrAu'

// ---- Frame recording and probes (run on the user-interface thread) ---------------------
intptr_t tfTask(Obj* self) {
  // Recording comes before the pass, so the log shows the task while the frame's own handling
  // still runs and redraws the bar.
  rec(self, "Task"_fc);
  return gTestFrame->pass("Task"_fc);
}
void tfChildEnabled(Obj* self, Obj* child, int on) { rec(self, "WChE"_fc, ToWord(child), on); }
// The frame's children and disableCounts run in parallel, so an index found in one is used in the
// other. A child that isn't in the list gives 99, which no row expects: the expected counts here
// are zero or negative.
intptr_t tfCount(Obj* self, Obj* child) {
  FrameData* f = FrameDataOf(self);
  const int i = f->children->Find(ToWord(child));
  return i < 0 ? 99 : f->disableCounts->At(i);
}
intptr_t tfModal(Obj*) { return ToWord(gWindModal); }
intptr_t tfDirty(Obj* self) { return FrameDataOf(self)->menuBarDirty; }
intptr_t tfFlashing(Obj* self) { return FrameDataOf(self)->flashTimer ? 1 : 0; }
// All ten requests are made inside one handler call, so no tick on this thread can come between
// them and draw the bar early.
void tfTenRedraws(Obj* self) {
  for (int i = 0; i < 10; ++i) self->send("WDMe"_fc, 0);
}
void tfTick(Obj*) { TransThread("Task"_fc, "Task"_fc); }
intptr_t tfMessage(Obj* self, UINT msg, WPARAM w, LPARAM l) {
  return SendMessage(WindowDataOf(self)->hwnd, msg, w, l);
}
// Reads the real state of the system menu's Close item, not a flag kept by the frame. A window
// without a system menu counts as not greyed.
intptr_t tfCloseGreyed(Obj* self) {
  HMENU sys = GetSystemMenu(WindowDataOf(self)->hwnd, 0);
  return sys && (GetMenuState(sys, SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED) ? 1 : 0;
}
intptr_t tfOwner(Obj*, Obj* child) { return ToWord(ChildDataOf(child)->modalOwner); }
intptr_t tfCounter(Obj*) { return gChildClassCounter; }
// Takes (take = 1) or gives back (take = 0) a run of window class names and answers how many calls
// succeeded, so a caller can demand the full n. With from 5, n 3 and icon 1 the names are "Kestwin
// Child 5 1" to "Kestwin Child 7 1". They must match the names child creation forms, or the test
// would block nothing.
intptr_t tfRegister(Obj*, int from, int n, int icon, int take) {
  int done = 0;
  auto proc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT { return DefWindowProc(h, m, w, l); };
  for (int i = from; i < from + n; ++i) {
    std::string s = "Kestwin Child " + std::to_string(i) + " " + std::to_string(icon);
    std::u16string name(s.begin(), s.end());
    WNDCLASS wc{0, proc, name.c_str()};
    done += take ? (RegisterClassW(&wc) != 0) : (UnregisterClassW(name.c_str(), nullptr) != 0);
  }
  return done;
}
// A second top-level that takes activation from the frame.
HWND& Other() {
  static HWND h = nullptr;
  return h;
}
// The window is made at the first call and reused afterwards. Its class must already be
// registered, which StandInClass() sees to during SetUp.
void tfActivateOther(Obj*) {
  if (!Other()) Other() = CreateWindow(u"FacadeStandIn", u"", WS_POPUP | WS_VISIBLE, 900, 700, 50, 50, nullptr, nullptr);
  SetActiveWindow(Other());
}
void tfActivate(Obj* self) { SetActiveWindow(WindowDataOf(self)->hwnd); }

// ---- Panes and the button --------------------------------------------------------------
ModuleData* gLastItem = nullptr;  // the item of the last pane made (user-interface thread)
// The inherited setup runs first and its answer is returned unchanged; the size and the item are
// added to a pane that is already set up.
intptr_t plainSetup(Obj* self, Obj* owner) {
  const intptr_t r = gPlainPane->pass("Setu"_fc, owner);
  TRect all(0, 0, 280, 200);
  self->send("ISRt"_fc, &all);
  TRect at(10, 10, 110, 40);
  gLastItem = ItemNew(TestClasses().plain, &at, self);
  return r;
}
intptr_t resultSetup(Obj* self, Obj* owner) {
  const intptr_t r = gResultPane->pass("Setu"_fc, owner);
  TRect all(0, 0, 280, 200);
  self->send("ISRt"_fc, &all);
  TRect at(10, 10, 110, 34);
  gLastItem = ItemNew(gPushButtonClass, &at, self);
  TString ok(u"OK");
  gLastItem->send("SSet"_fc, &ok);
  return r;
}
// The 7 given to 'ClRe' is what the modal creation answers in the end, so the test can tell a
// button close (7) from a forced one (0).
intptr_t resultHit(Obj* self, Obj* button, uint32_t) {
  rec(self, "CtlH"_fc, ToWord(button));
  return self->send("ClRe"_fc, 7, 0);
}

// Modal creation on the user-interface thread; the answer lands in gModalAnswer.
std::atomic<intptr_t> gModalAnswer{-1};
// A shared counter that puts events of different threads in order: whoever increments it first
// gets the smaller number.
std::atomic<int> gSequence{0};
std::atomic<int> gModalReturnedAt{0};
// With wfModal and without wfNoTask, 'WCCr' returns only once the child is closed, so the two
// stores mark the end of the modal loop. The answer is stored before the sequence number. Callers
// post this message, because a send would hold them up for as long as the child is open.
void driverRun(Obj*, uint32_t flags) {
  gModalAnswer = gChildClass->send("WCCr"_fc, flags, nullptr, 1, gResultPane);
  gModalReturnedAt = ++gSequence;
}
// Does nothing on purpose. Sending it is a round trip to the user-interface thread, which
// TurnUntil uses to let that thread work between two checks.
intptr_t driverNop(Obj*) { return 0; }

void listenerSetup(Obj* self) { self->send("poAd"_fc, "PrHk"_fc); }
void listenerPrAu(Obj* self, int a) { rec(self, "PrAu"_fc, a); }

std::atomic<int> gBkgQ{0};
// Stands in for the program's option lookup: 'BkgQ' follows gBkgQ, and any other key reads as 0.
int testOption(unsigned key) { return key == "BkgQ"_fc ? gBkgQ.load() : 0; }

// NextSig() gives each subclass its own signature, so the classes made here don't collide with
// each other.
ClassData* sub(ClassData* parent) { return FromWord<ClassData*>(parent->send("SubC"_fc, NextSig(), 1, 0)); }

// The classes are built once and kept for the whole run; gTestFrame doubles as the mark that this
// has been done.
void buildClasses() {
  if (gTestFrame) return;
  ASSERT_NE(gFrameClass, nullptr);
  ASSERT_NE(gChildClass, nullptr);
  gTestFrame = sub(gFrameClass);
  // 'Task' and 'WChE' replace handlers of the frame class. The names starting with T and a small
  // letter are probes added for the tests, so the state they read is touched on the frame's own
  // thread and not on the test's.
  ModDefine(gTestFrame, "Task"_fc, Hnd<tfTask>);
  ModDefine(gTestFrame, "WChE"_fc, Hnd<tfChildEnabled>);
  ModDefine(gTestFrame, "Tcnt"_fc, Hnd<tfCount>);
  ModDefine(gTestFrame, "Tmod"_fc, Hnd<tfModal>);
  ModDefine(gTestFrame, "Tdty"_fc, Hnd<tfDirty>);
  ModDefine(gTestFrame, "Tfls"_fc, Hnd<tfFlashing>);
  ModDefine(gTestFrame, "Tten"_fc, Hnd<tfTenRedraws>);
  ModDefine(gTestFrame, "Ttck"_fc, Hnd<tfTick>);
  ModDefine(gTestFrame, "Tmsg"_fc, Hnd<tfMessage>);
  ModDefine(gTestFrame, "Tgry"_fc, Hnd<tfCloseGreyed>);
  ModDefine(gTestFrame, "Town"_fc, Hnd<tfOwner>);
  ModDefine(gTestFrame, "Tctr"_fc, Hnd<tfCounter>);
  ModDefine(gTestFrame, "Treg"_fc, Hnd<tfRegister>);
  ModDefine(gTestFrame, "Toth"_fc, Hnd<tfActivateOther>);
  ModDefine(gTestFrame, "Tact"_fc, Hnd<tfActivate>);
  gPlainPane = sub(gPaneClass);
  ModDefine(gPlainPane, "Setu"_fc, Hnd<plainSetup>);
  gResultPane = sub(gPaneClass);
  ModDefine(gResultPane, "Setu"_fc, Hnd<resultSetup>);
  ModDefine(gResultPane, "CtlH"_fc, Hnd<resultHit>);
  gDriver = sub(gModuleUIClass);
  ModDefine(gDriver, "Trun"_fc, Hnd<driverRun>);
  ModDefine(gDriver, "Tnop"_fc, Hnd<driverNop>);
  gListener = sub(gModuleUIClass);
  ModDefine(gListener, "Setu"_fc, Hnd<listenerSetup>);
  ModDefine(gListener, "PrAu"_fc, Hnd<listenerPrAu>);
}

// Tests share one frame and one driver, both static and made by the first SetUp. What keeps them
// independent is the routine around each test: activate the frame, wait for idle, clear the log,
// and afterwards close every child.
class MdiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HostTextsInstall();
    HostRawInstall();
  }
  void SetUp() override {
    EnsureKernel();
    buildClasses();
    ui = UIThreadEnv::Get()->UIThread();
    TestClasses();
    StandInClass();
    if (!frame) {
      // The hook goes in before the frame exists, so an option read while the frame is being set
      // up already gets the test's value.
      HookProgGetOption(testOption);
      frame = FromWord<Obj*>(gTestFrame->send("New "_fc));
      TString title(u"Kestrum");
      frame->send("Setu"_fc, &title, nullptr, 800, 600, 400, 300);
      frame->send("Open"_fc, 0);
      AddMenus();
      driver = FromWord<Obj*>(gDriver->send("New "_fc));
    }
    // An earlier test may have left the other top-level active. The log is cleared only after the
    // idle wait, so that messages caused by this activation aren't counted by the test.
    frame->send("Tact"_fc);
    Idle();
    Log().clear();
    gBkgQ = 0;
  }
  void TearDown() override {
    // Closes by force whatever children the test left, modal ones included. A child left over
    // would occupy a cascade slot and change the disable counts in the next test.
    EXPECT_EQ(WindAllClose(-1201, acForce), 0);
    Idle();
    Log().clear();
  }
  // The bar's sub-menus, File and Window, handed to the frame's own bar.
  static void AddMenus() {
    ASSERT_NE(gMenuClass, nullptr);
    struct Sub {
      uint32_t sig;
      const char16_t* name;
      const char16_t* items;
    } const subs[] = {
        {"File"_fc, u"&File", u"Open&Open...\tCtrl+O\nSave&Save\tCtrl+S\nGREY\nQuit&Quit"},
        {"Wind"_fc, u"&Window", u"Casc&Cascade\nTile&Tile"},
    };
    for (const Sub& s : subs) {
      Obj* m = FromWord<Obj*>(gMenuClass->send("New "_fc));
      TString name(s.name), items(s.items);
      m->send("Setu"_fc, s.sig, 7, &name, kMenuPopup);
      m->send("Mafx"_fc, &items, 0);
      frame->send("Mapo"_fc, m);
    }
    // Asks for the redraw at once, after both menus have been added; the frame is already open
    // here.
    frame->send("WDMe"_fc, 1);
  }
  // Makes and disposes one window just for its side effect: the class it registers stays behind
  // for tfActivateOther. One time is enough, hence the static flag.
  static void StandInClass() {
    static bool done = false;
    if (done) return;
    done = true;
    ModuleData* w = FromWord<ModuleData*>(TestClasses().window->send("New "_fc));
    w->send("Fmkw"_fc);  // registers the stand-in's class on the user-interface thread
    w->send("Fdrw"_fc);
    w->send("Dspo"_fc);
  }
  // The assertion sits in a helper, so a timeout marks the test as failed but returns only from
  // Idle; the calling test runs on.
  void Idle() { ASSERT_TRUE(WinTestIdle(ui->GetID(), 10000)); }
  // A non-modal child with the plain pane.
  Obj* Child(uint32_t flags = kPlain, bool open = true) {
    // 'WCCr' answers the pane, and 'igwd' leads from there to its window; a failed creation gives
    // null. Modal flags must come with wfNoTask here, or the call would not return until the child
    // was closed. With open = false the child stays hidden until the test shows it.
    Obj* pane = FromWord<Obj*>(gChildClass->send("WCCr"_fc, flags, nullptr, 1, gPlainPane));
    if (!pane) return nullptr;
    Obj* w = FromWord<Obj*>(pane->send("igwd"_fc));
    if (open) w->send("Open"_fc);
    return w;
  }
  static TRect Client(Obj* w) {
    TRect r;
    w->send("WGRt"_fc, &r);
    return r;
  }
  // Turns a 100 x 100 client rectangle into window bounds and takes the growth, which is the frame
  // and caption together. If the bounds come back as 108 x 127, the answer is (8, 27).
  static TPoint NonClient(Obj* w) {
    TRect r(0, 0, 100, 100);
    w->send("WCtB"_fc, &r);
    return TPoint{r.Width() - 100, r.Height() - 100};
  }
  static TRect ClientArea() {
    TRect r;
    GetSpineObject(gWindClientHwnd)->send("WGRt"_fc, &r);
    return r;
  }
  // Gives w a client size and sends it to the free cascade slot; answers its slot (or -1).
  int Replace(Obj* w, int width, int height) {
    TRect r = Client(w);
    r.right = r.left + width;
    r.bottom = r.top + height;
    w->send("WSRt"_fc, &r);
    w->send("WRlc"_fc);
    const TRect now = Client(w);
    const TPoint nc = NonClient(w);
    // Slots lie 20 apart on both axes, so the slot is worked out from the left edge and then
    // checked against both. With an offset of (8, 27), a client at (48, 67) gives (48 - 8) / 20 =
    // 2 and matches. A left edge of 50 also divides to 2 but fails the check, and the answer is
    // -1.
    const int slot = (now.left - nc.x) / 20;
    return now.left == 20 * slot + nc.x && now.top == 20 * slot + nc.y ? slot : -1;
  }
  // The number of turns is bounded, so a condition that never comes true fails the test instead of
  // hanging it. The condition is checked once more at the end, and that is the answer.
  template <class F>
  bool TurnUntil(F cond) {
    for (int i = 0; i < 20000 && !cond(); ++i) driver->send("Tnop"_fc);
    return cond();
  }
  HWND Hwnd(Obj* w) { return FromWord<HWND>(w->send("Ighn"_fc)); }
  TThread* ui = nullptr;
  static Obj* frame;
  static Obj* driver;
};
Obj* MdiTest::frame = nullptr;
Obj* MdiTest::driver = nullptr;

// ---- Placement ---------------------------------------------------------------------------

TEST_F(MdiTest, NewChildrenTakeTheFreeCascadeSlots) {
  Obj* a = Child();
  ASSERT_NE(a, nullptr);
  const TPoint nc = NonClient(a);
  // An empty client: slot 0 at the non-client offset; the next child slot 1.
  EXPECT_EQ(Client(a).LeftTop(), (TPoint{nc.x, nc.y}));
  Obj* b = Child();
  EXPECT_EQ(Client(b).LeftTop(), (TPoint{20 + nc.x, 20 + nc.y}));
  // Sizes that leave three slots: once all are taken, the fewest, the earliest first.
  const TRect area = ClientArea();
  // Leaves the window bounds 40 short of the client area, so they fit at offsets 0, 20 and 40 but
  // not at 60. For an area 700 wide and an offset of 8, w is 652 and the bounds 660; slot 2 then
  // runs from 40 to exactly 700.
  const int w = area.Width() - nc.x - 40, h = area.Height() - nc.y - 40;
  Obj* c = Child();
  struct Row {
    const char* what;
    Obj* child;
    int slot;
  };
  // Every row starts from the positions the rows before it produced, so their order matters.
  const Row rows[] = {
      {"a to the free slot 0", a, 0}, {"b to 1", b, 1}, {"c to 2", c, 2},
      {"every slot taken once: a stays at the earliest of the fewest", a, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Replace(r.child, w, h), r.slot);
  }
  // Larger than the client: slot 0.
  EXPECT_EQ(Replace(b, area.Width() + 100, area.Height() + 100), 0);
}

TEST_F(MdiTest, StaggeringFollowsTheTopChildOrFallsBackToTheSlot) {
  Obj* a = Child();
  const TPoint nc = NonClient(a);
  // Starts at a point that neither expectation uses, so a handler that left it untouched would be
  // noticed.
  TPoint p{-1, -1};
  frame->send("cWRl"_fc, a, &p, 1);
  EXPECT_EQ(p, (TPoint{nc.x, nc.y})) << "no other child: the free slot";
  Obj* b = Child();
  frame->send("cWRl"_fc, b, &p, 1);
  const TRect ra = Client(a);
  EXPECT_EQ(p, (TPoint{ra.left + 20, ra.top + 20}));
}

TEST_F(MdiTest, CascadeRestartsAtTheOriginAndTilingSpreadsTheChildren) {
  const TRect area = ClientArea();
  std::vector<Obj*> kids;
  for (int i = 0; i < 3; ++i) kids.push_back(Child());
  const TPoint nc = NonClient(kids[0]);
  // Bounds that fit at (0, 0) and (20, 20) but not at (40, 40).
  for (Obj* k : kids) {
    TRect r = Client(k);
    // Makes the bounds 30 smaller than the area: placed at 20 they end 10 inside the edge, placed
    // at 40 they would end 10 beyond it.
    r.right = r.left + area.Width() - nc.x - 30;
    r.bottom = r.top + area.Height() - nc.y - 30;
    k->send("WSRt"_fc, &r);
  }
  // Argument 9 cascades the children; the 2 further down tiles them.
  frame->send("FrAr"_fc, 9);
  Idle();
  // Bottom of the Z-order first: the oldest child.
  std::vector<POINT> at;
  for (Obj* k : kids) {
    RECT b{};
    GetWindowRect(Hwnd(k), &b);
    POINT p{b.left, b.top};
    // Window bounds come in screen coordinates. Converted to the MDI client's own, they can be
    // compared with 0 and 20 directly, without the non-client offset that Client() positions
    // carry.
    ScreenToClient(gWindClientHwnd, &p);
    at.push_back(p);
  }
  EXPECT_EQ(at[0].x, 0);
  EXPECT_EQ(at[1].x, 20);
  EXPECT_EQ(at[1].y, 20);
  EXPECT_EQ(at[2].x, 0) << "would pass the client's edge: back to (0, 0)";
  EXPECT_EQ(at[2].y, 0);
  frame->send("FrAr"_fc, 2);
  Idle();
  std::vector<RECT> tiles;
  for (Obj* k : kids) {
    RECT b{};
    GetWindowRect(Hwnd(k), &b);
    tiles.push_back(b);
  }
  for (size_t i = 0; i < tiles.size(); ++i)
    for (size_t j = i + 1; j < tiles.size(); ++j) {
      // Two tiles are apart when one ends at or before the start of the other on either axis.
      // Shared edges are allowed, since right and bottom lie just outside a rectangle.
      const bool apart = tiles[i].right <= tiles[j].left || tiles[j].right <= tiles[i].left ||
                         tiles[i].bottom <= tiles[j].top || tiles[j].bottom <= tiles[i].top;
      EXPECT_TRUE(apart) << i << " and " << j << " overlap after tiling";
    }
}

std::string Golden(const char* name) { return std::string(KESTRUM_GOLDEN_DIR) + "/" + name; }

TEST_F(MdiTest, TheFrameWithThreeChildrenMatchesItsGolden) {
  const char16_t* titles[] = {u"First", u"Second", u"Third"};
  for (const char16_t* t : titles) {
    TString title(t);
    Obj* pane = FromWord<Obj*>(gChildClass->send("WCCr"_fc, kPlain, &title, 1, gPlainPane));
    ASSERT_NE(pane, nullptr);
    Obj* w = FromWord<Obj*>(pane->send("igwd"_fc));
    TRect r = Client(w);
    // A fixed size, set before the move to a cascade slot, keeps the picture independent of the
    // default child size. The child is opened last, already in place.
    r.right = r.left + 300;
    r.bottom = r.top + 200;
    w->send("WSRt"_fc, &r);
    w->send("WRlc"_fc);
    w->send("Open"_fc);
  }
  Idle();
  cairo_surface_t* img = WinTestCaptureWindow(Hwnd(frame));
  ASSERT_NE(img, nullptr);
  WinGolden g = WinTestCompareGolden(img, Golden("mdi_frame_three.png"), KESTRUM_TEST_OUT);
  cairo_surface_destroy(img);
  EXPECT_TRUE(g.matched) << g.message;
}

// ---- Child classes -----------------------------------------------------------------------

TEST_F(MdiTest, ClassNamesAreBoundedToAThousandTries) {
  const int next = int(frame->send("Tctr"_fc));
  // Every name the next creation would try is taken.
  ASSERT_EQ(frame->send("Treg"_fc, next, kChildClassTries, 1, 1), kChildClassTries);
  const intptr_t children = frame->send("WChC"_fc, 0, 1);
  EXPECT_EQ(gChildClass->send("WCCr"_fc, kPlain, nullptr, 1, gPlainPane), 0);
  // The counter moves on even when creation fails, so the next creation starts behind the names
  // already tried.
  EXPECT_EQ(frame->send("Tctr"_fc), next + kChildClassTries);
  EXPECT_EQ(frame->send("WChC"_fc, 0, 1), children);
  // Gives the names back, so the block doesn't outlast this test.
  EXPECT_EQ(frame->send("Treg"_fc, next, kChildClassTries, 1, 0), kChildClassTries);
  // Two children of one icon get different names.
  EXPECT_NE(Child(), nullptr);
  EXPECT_NE(Child(), nullptr);
}

// ---- Modal children ----------------------------------------------------------------------

TEST_F(MdiTest, AModalChildAnswersTheResultItsButtonCloses) {
  gModalAnswer = -1;
  // Posted, not sent: the handler stays in the modal loop until the button is clicked, and that
  // click comes from this thread.
  driver->post("Trun"_fc, kPlain | wfModal);
  ASSERT_TRUE(TurnUntil([&] { return frame->send("Tmod"_fc) != 0; }));
  Obj* modal = FromWord<Obj*>(frame->send("Tmod"_fc));
  Idle();
  EXPECT_EQ(gModalAnswer.load(), -1) << "still in its loop";
  // The button's centre on the screen.
  Obj* button = gLastItem;
  TRect br;
  button->send("IGRt"_fc, &br);
  // For a button at the (10, 10, 110, 34) given in resultSetup the centre is (60, 22), which
  // 'GbPt' then converts in place.
  TPoint p{(br.left + br.right) / 2, (br.top + br.bottom) / 2};
  FromWord<Obj*>(button->send("igwd"_fc))->send("GbPt"_fc, &p);
  WinTestClick(p.x, p.y);
  ASSERT_TRUE(TurnUntil([] { return gModalAnswer.load() != -1; }));
  EXPECT_EQ(gModalAnswer.load(), 7);
  Idle();
  EXPECT_EQ(frame->send("Tmod"_fc), 0);
  // The child is gone by now, so only its old pointer value is looked up; it must not be sent
  // anything.
  EXPECT_LT(WindList().Find(ToWord(modal)), 0) << "closed and disposed";
}

TEST_F(MdiTest, TwoModalChildrenCountTheirDisables) {
  Obj* plain = Child();
  Obj* a = Child(kPlain | wfModal | wfNoTask, false);
  Obj* b = Child(kPlain | wfModal | wfNoTask, false);
  ASSERT_TRUE(plain && a && b);
  struct Row {
    const char* what;
    Obj* target;
    int show;
    intptr_t plainCount, aCount;
    Obj* modal;
  };
  // Showing a modal child takes 1 from the count of each other child, and hiding it gives 1 back.
  // With A and B both shown the plain child stands at -2 and A at -1; hiding B brings them to -1
  // and 0. The rows build on each other.
  const Row rows[] = {
      {"A shown", a, 1, -1, 0, a},
      {"B shown above A", b, 1, -2, -1, b},
      {"B hidden: A enabled again", b, 0, -1, 0, a},
      {"A hidden: the rest enabled", a, 0, 0, 0, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.show) r.target->send("Open"_fc);
    else r.target->send("ShHd"_fc, 0);
    EXPECT_EQ(frame->send("Tcnt"_fc, plain), r.plainCount);
    EXPECT_EQ(frame->send("Tcnt"_fc, a), r.aCount);
    EXPECT_EQ(FromWord<Obj*>(frame->send("Tmod"_fc)), r.modal);
    // A child is usable only at a count of exactly zero, so at -1 the plain one stays disabled
    // although B is hidden.
    EXPECT_EQ(IsWindowEnabled(Hwnd(plain)) != 0, r.plainCount == 0);
  }
}

TEST_F(MdiTest, AJoiningChildStaysUsableAboveTheModalOne) {
  Obj* plain = Child();
  Obj* modal = Child(kPlain | wfModal | wfNoTask);
  ASSERT_EQ(FromWord<Obj*>(frame->send("Tmod"_fc)), modal);
  struct Row {
    const char* what;
    uint32_t flags;
    bool enabledItself;
    intptr_t modalCount;
    bool owned;
  };
  // A joining child leaves the modal child's count at 0 and has it as its owner. Without the flag
  // the newcomer takes 1 from the modal child and has no such owner. Each is closed before the
  // next row, which must bring the count back to 0.
  const Row rows[] = {
      {"with wfJoinModal", kPlain | wfJoinModal, true, 0, true},
      {"without: disables the others as a modal child would", kPlain, true, -1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Obj* j = Child(r.flags);
    EXPECT_EQ(IsWindowEnabled(Hwnd(j)) != 0, r.enabledItself);
    EXPECT_EQ(frame->send("Tcnt"_fc, modal), r.modalCount);
    EXPECT_EQ(frame->send("Town"_fc, j) == ToWord(modal), r.owned);
    EXPECT_EQ(FromWord<Obj*>(frame->send("Tmod"_fc)), modal) << "the modal window stays current";
    j->send("Clos"_fc, 0);
    EXPECT_EQ(frame->send("Tcnt"_fc, modal), 0);
  }
  // The plain child is still held at -1 by the open modal child alone; the two newcomers left
  // nothing behind.
  EXPECT_EQ(frame->send("Tcnt"_fc, plain), -1);
}

TEST_F(MdiTest, CloseAllTurnsAModalChildIntoAZombieBeforeReleasingTheWaiter) {
  gModalAnswer = -1;
  gSequence = 0;
  driver->post("Trun"_fc, kPlain | wfModal);
  ASSERT_TRUE(TurnUntil([&] { return frame->send("Tmod"_fc) != 0; }));
  Obj* modal = FromWord<Obj*>(frame->send("Tmod"_fc));
  const TString forkName(u"Close-all waiter");
  // Fork gives back the value passed to ReleaseFork, so this thread waits until the other one has
  // closed everything. If the modal creation returns first it takes 1 and the waiter 2; a failed
  // close releases with -1 and fails the comparison below.
  const intptr_t released = Fork(kThUtility, &forkName, [](const intptr_t*) -> intptr_t {
    const int r = WindAllClose(-1201, 0);
    ReleaseFork(r == 0 ? ++gSequence : -1);
    return 0;
  });
  EXPECT_EQ(gModalAnswer.load(), 0) << "the zombie's loop ended with 0";
  ASSERT_GT(gModalReturnedAt.load(), 0);
  EXPECT_GT(released, gModalReturnedAt.load()) << "the waiter is released after the modal loop unwound";
  Idle();
  EXPECT_LT(WindList().Find(ToWord(modal)), 0);
  EXPECT_EQ(frame->send("Tmod"_fc), 0);
}

TEST_F(MdiTest, TheFrameIgnoresCloseWhileAModalChildIsUp) {
  Obj* listener = FromWord<Obj*>(gListener->send("New "_fc));
  // Joins 'PrHk', so that a quit, had one been started, would show up in the log as 'PrAu'.
  listener->send("Setu"_fc);
  Obj* modal = Child(kPlain | wfModal | wfNoTask);
  ASSERT_EQ(FromWord<Obj*>(frame->send("Tmod"_fc)), modal);
  Log().clear();
  // The same message the system sends when the user picks Close, so the frame's real handling is
  // tested.
  frame->send("Tmsg"_fc, WM_SYSCOMMAND, SC_CLOSE, 0);
  Idle();
  EXPECT_TRUE(Of("PrAu"_fc).empty()) << "no quit was started";
  EXPECT_TRUE(IsWindow(Hwnd(frame)));
  // The listener is no window and TearDown wouldn't remove it; left alive, it would go on
  // recording in later tests.
  listener->send("Dspo"_fc);
}

TEST_F(MdiTest, TheCloseBoxIsGreyedByAnUnclosableChildOrAModalOne) {
  struct Row {
    const char* what;
    uint32_t flags;
    intptr_t greyed;
  };
  const Row rows[] = {
      {"a closable child", kPlain, 0},
      {"a child without wfClosable", kMdiStyle | wfMovable, 1},
      {"the same with wfNoCloseBlock", kMdiStyle | wfMovable | wfNoCloseBlock, 0},
      {"a modal child", kPlain | wfModal | wfNoTask, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Obj* c = Child(r.flags);
    EXPECT_EQ(frame->send("Tgry"_fc), r.greyed);
    // Hiding alone has to release the close box, so it is checked before the child is closed.
    c->send("ShHd"_fc, 0);
    EXPECT_EQ(frame->send("Tgry"_fc), 0) << "hidden: no longer greys it";
    c->send("Clos"_fc, 0);
  }
}

// ---- The frame -------------------------------------------------------------------------

TEST_F(MdiTest, TenMenuRedrawsInOneTickDrawTheBarOnce) {
  frame->send("Tten"_fc);
  EXPECT_EQ(frame->send("Tdty"_fc), 1);
  // While a redraw is pending the frame belongs to the 'Task' group, which is how a tick reaches
  // it. It leaves the group once the bar is drawn.
  EXPECT_NE(frame->send("poTs"_fc, "Task"_fc), 0);
  frame->send("Ttck"_fc);
  // The second tick shows that the redraw isn't repeated once the dirty mark is cleared.
  frame->send("Ttck"_fc);
  // The ten draw once; spine's own tick may also bring a redraw the window
  // system asked for meanwhile (a slow build's activation), never ten.
  EXPECT_GE(Of("Task"_fc, frame).size(), 1u);
  EXPECT_LE(Of("Task"_fc, frame).size(), 2u);
  EXPECT_EQ(frame->send("Tdty"_fc), 0);
  EXPECT_EQ(frame->send("poTs"_fc, "Task"_fc), 0);
  // Now, on the visible frame: at once, no tick needed.
  frame->send("WDMe"_fc, 1);
  EXPECT_EQ(frame->send("Tdty"_fc), 0);
  EXPECT_EQ(frame->send("poTs"_fc, "Task"_fc), 0);
}

TEST_F(MdiTest, FlashRequestsAreCounted) {
  struct Row {
    int on;
    intptr_t flashing;
  };
  // Requests add up: on, on makes 2, the first off leaves 1 and the flashing goes on, and the
  // second off reaches 0 and stops it.
  const Row rows[] = {{1, 1}, {1, 1}, {0, 1}, {0, 0}};
  for (const Row& r : rows) {
    frame->send("WAFl"_fc, r.on);
    EXPECT_EQ(frame->send("Tfls"_fc), r.flashing) << r.on;
  }
}

TEST_F(MdiTest, SizingNeverGoesBelowTheMinimum) {
  struct Row {
    const char* what;
    WPARAM edge;
    RECT want;
  };
  // Proposed: 100 x 100 at (200, 200); the minimum is 400 x 300.
  const Row rows[] = {
      {"left", WMSZ_LEFT, {-100, 200, 300, 300}},
      {"right", WMSZ_RIGHT, {200, 200, 600, 300}},
      {"top", WMSZ_TOP, {200, 0, 300, 300}},
      {"bottom", WMSZ_BOTTOM, {200, 200, 300, 500}},
      {"top-left", WMSZ_TOPLEFT, {-100, 0, 300, 300}},
      {"bottom-right", WMSZ_BOTTOMRIGHT, {200, 200, 600, 500}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    RECT p{200, 200, 300, 300};
    // The handler corrects the rectangle in place through the pointer. That works because the send
    // returns only after the message has been handled, while p is still alive.
    frame->send("Tmsg"_fc, WM_SIZING, r.edge, reinterpret_cast<LPARAM>(&p));
    EXPECT_EQ(p.left, r.want.left);
    EXPECT_EQ(p.top, r.want.top);
    EXPECT_EQ(p.right, r.want.right);
    EXPECT_EQ(p.bottom, r.want.bottom);
  }
  RECT big{0, 0, 900, 700};
  frame->send("Tmsg"_fc, WM_SIZING, WMSZ_BOTTOMRIGHT, reinterpret_cast<LPARAM>(&big));
  EXPECT_EQ(big.right, 900) << "a size above the minimum is kept";
}

TEST_F(MdiTest, AnActivatingClickIsDeliveredOnlyWithBkgQ) {
  ASSERT_NE(Child(), nullptr);
  Idle();
  Obj* item = gLastItem;
  TRect ir;
  item->send("IGRt"_fc, &ir);
  TPoint p{ir.left + 5, ir.top + 5};
  FromWord<Obj*>(item->send("igwd"_fc))->send("GbPt"_fc, &p);
  // Each pair holds the option's value and the number of 'ICDw' messages the item should get from
  // one click.
  const std::pair<int, size_t> rows[] = {{0, 0u}, {1, 1u}};
  for (auto [bkgq, downs] : rows) {
    SCOPED_TRACE(bkgq);
    gBkgQ = bkgq;
    // Activation is taken away again for each row, so the click always lands on an inactive frame.
    // Clearing the log after the idle wait leaves just what the click itself causes.
    frame->send("Toth"_fc);
    Idle();
    Log().clear();
    WinTestClick(p.x, p.y);
    Idle();
    EXPECT_EQ(Of("ICDw"_fc, item).size(), downs);
  }
}

}  // namespace
}  // namespace ft
