// Frames: their look and hit test, the move and size loop under injected
// drags and keys, minimising and maximising, placements, the menu hooks of
// the frame, and dropped files.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "drawtest.h"
#include "uitestutil.h"
#include "windows/uincmenu.h"

namespace {

// ---- A frame class whose messages are kept ------------------------------------------

struct Seen {
  // The window the message came to; tests with more than one frame filter on it, since all frames
  // share one log.
  HWND hwnd;
  UINT msg;
  WPARAM w;
  RECT rect;  // WM_MOVING and WM_SIZING: the rectangle proposed
};

// In DragTest the frame runs on a thread of its own, so FrameProc appends to the log while the
// test thread empties it.
std::mutex gMu;
std::vector<Seen> gSeen;                 // guarded by gMu
std::atomic<bool> gRefuseOpen{false};    // WM_QUERYOPEN answers 0
std::atomic<bool> gAdjust{false};        // WM_MOVING and WM_SIZING change the proposal
std::atomic<bool> gBound{false};         // WM_GETMINMAXINFO bounds the tracking size

// WM_USER holds the frame's thread until the gate opens.
std::mutex gGateMu;
std::condition_variable gGateCv;
// One condition variable serves both directions: gGateHeld tells the test that the frame's thread
// is parked, gGateOpen tells that thread to go on.
bool gGateOpen = true, gGateHeld = false;  // guarded by gGateMu

// Empties the log as it returns it, so each call covers just the messages since the call before.
// Tests call it once after set-up to drop the creation messages.
std::vector<Seen> TakeSeen() {
  std::lock_guard<std::mutex> lock(gMu);
  return std::exchange(gSeen, {});
}

// Keeps order and repeats, so a test can compare an exact sequence while ignoring messages it does
// not care about.
std::vector<UINT> Kinds(const std::vector<Seen>& seen, std::initializer_list<UINT> keep) {
  std::vector<UINT> out;
  for (const Seen& s : seen)
    if (std::find(keep.begin(), keep.end(), s.msg) != keep.end()) out.push_back(s.msg);
  return out;
}

// Logs a message before handing it to DefWindowProc, so nested messages appear after the one that
// caused them. WM_PAINT and WM_USER return early and are not logged; a refused WM_QUERYOPEN is
// logged in its own branch.
LRESULT FrameProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  Seen s{h, msg, w, {}};
  switch (msg) {
    case WM_MOVING:
    case WM_SIZING: {
      RECT* r = reinterpret_cast<RECT*>(l);
      // Copied before any change below, so the log holds what the loop proposed and not what the
      // window answered.
      s.rect = *r;
      // Moves the whole rectangle down and keeps its height: (150,10,450,210) becomes
      // (150,50,450,250).
      if (gAdjust && msg == WM_MOVING && r->top < 50) {
        *r = RECT{r->left, 50, r->right, 50 + (r->bottom - r->top)};
      }
      // Integer division rounds the width down to a multiple of ten with the left edge kept: 325 /
      // 10 * 10 is 320. It is the right edge that moves, whichever edge is being dragged.
      if (gAdjust && msg == WM_SIZING) r->right = r->left + (r->right - r->left) / 10 * 10;
      break;
    }
    case WM_GETMINMAXINFO:
      if (gBound) {
        auto* mm = reinterpret_cast<MINMAXINFO*>(l);
        mm->ptMinTrackSize = POINT{200, 150};
        mm->ptMaxTrackSize = POINT{400, 300};
      }
      break;
    case WM_QUERYOPEN:
      if (gRefuseOpen) {
        std::lock_guard<std::mutex> lock(gMu);
        gSeen.push_back(s);
        return 0;
      }
      break;
    case WM_PAINT: PaintWhite(h); return 0;
    // Ends RunMessageLoop on a DragTest thread. On the test thread it leaves a WM_QUIT behind,
    // which NcTest::TearDown removes.
    case WM_DESTROY: PostQuitMessage(0); break;
    case WM_USER: {
      std::unique_lock<std::mutex> lock(gGateMu);
      gGateHeld = true;
      gGateCv.notify_all();
      // The wait gives up gGateMu, so the test can take it to open the gate. With the gate already
      // open this returns at once.
      gGateCv.wait(lock, [] { return gGateOpen; });
      gGateHeld = false;
      return 0;
    }
    default: break;
  }
  {
    // The inner scope releases gMu before DefWindowProc runs. That call can send further messages
    // to this same procedure on the same thread, and std::mutex cannot be locked twice by one
    // thread.
    std::lock_guard<std::mutex> lock(gMu);
    gSeen.push_back(s);
  }
  return DefWindowProc(h, msg, w, l);
}

void RegisterFrameClass() {
  // SetUp runs for every test in the process, but a class name can be registered only once.
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASS c{0, FrameProc, u"NcFrame"};
    RegisterClass(&c);
  });
}

// The position and size are those of the whole window, frame included, not of the client.
HWND MakeFrame(DWORD style, int x, int y, int w, int h, const char16_t* title = u"Kestrum") {
  return CreateWindowExW(0, u"NcFrame", title, style, x, y, w, h, nullptr, nullptr, nullptr,
                         nullptr);
}

RECT WindowRect(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  return r;
}

bool Same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string Str(const RECT& r) {
  return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
         std::to_string(r.right) + "," + std::to_string(r.bottom) + ")";
}

class NcTest : public WinTest {
 protected:
  void SetUp() override {
    WinTest::SetUp();
    RegisterFrameClass();
    // The switches are globals that outlive a test, so each test starts with them off and with an
    // empty log.
    gAdjust = gBound = gRefuseOpen = false;
    TakeSeen();
  }
  void TearDown() override {
    // Some tests destroy a recorded window themselves, hence the IsWindow check.
    for (HWND h : made_)
      if (IsWindow(h)) DestroyWindow(h);
    Pump();
    MSG m;
    // Each destroyed frame posted a quit through FrameProc. One left in the queue would end a
    // later message loop on this thread.
    while (PeekMessage(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    // Undoes the work area set by the placement test, so that later tests maximise and minimise
    // against the usual one.
    WinTestSetWorkArea(RECT{0, 0, 1280, 800});
    WinTest::TearDown();
  }
  // Records a window for TearDown and hands it back, so a creation call can be wrapped in place.
  // Child windows need no record, as they go with their parent.
  HWND Made(HWND h) {
    made_.push_back(h);
    return h;
  }
  std::vector<HWND> made_;
};

// ---- Look -------------------------------------------------------------------------

TEST_F(NcTest, OverlappedWindowMatchesGoldenAndFollowsActivation) {
  HWND h = Made(MakeFrame(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 300, 200, u"Backup set"));
  ASSERT_TRUE(h);
  Pump();
  cairo_surface_t* cap = WinTestCaptureWindow(h);
  ASSERT_NE(cap, nullptr);
  WinGolden g = WinTestCompareGolden(cap, GoldenPath("nc_overlapped.png"), OutputFolder());
  EXPECT_TRUE(g.matched) << g.message;
  // Caption colours: active navy, then grey when inactive, and FlashWindow flips them.
  EXPECT_EQ(PixelAt(cap, 150, 8), 0x000080u);
  EXPECT_EQ(PixelAt(cap, 150, 60), 0xFFFFFFu);  // the client
  cairo_surface_destroy(cap);

  // Changes only how the caption is drawn; the window is still the active one.
  EXPECT_TRUE(SendMessage(h, WM_NCACTIVATE, 0, 0));
  cap = WinTestCaptureWindow(h);
  EXPECT_EQ(PixelAt(cap, 150, 8), 0x808080u);
  cairo_surface_destroy(cap);
  EXPECT_FALSE(FlashWindow(h, 1));  // looked inactive
  cap = WinTestCaptureWindow(h);
  EXPECT_EQ(PixelAt(cap, 150, 8), 0x000080u);
  cairo_surface_destroy(cap);
  // Passing 0 ends the flash instead of flipping again. The look it returns to is the grey one set
  // by WM_NCACTIVATE above.
  EXPECT_TRUE(FlashWindow(h, 0));  // looked active (flashed); back to its own look
  cap = WinTestCaptureWindow(h);
  EXPECT_EQ(PixelAt(cap, 150, 8), 0x808080u);
  cairo_surface_destroy(cap);
}

TEST_F(NcTest, FrameIsRedrawnWhereASiblingUncoversIt) {
  HWND parent = Made(MakeFrame(WS_POPUP | WS_VISIBLE, 0, 0, 400, 300));
  // The popup parent has no frame, so its captured pixels match its client coordinates. The probe
  // at (70,18) lies 8 rows into this child, on its caption, and also inside the 50 x 50 sibling at
  // (50,10).
  HWND framed = CreateWindowExW(0, u"NcFrame", u"Child", WS_CHILD | WS_CAPTION | WS_VISIBLE, 10,
                                10, 200, 150, parent, nullptr, nullptr, nullptr);
  HWND above = CreateWindowExW(0, u"NcFrame", u"", WS_CHILD | WS_VISIBLE, 50, 10, 50, 50, parent,
                               nullptr, nullptr, nullptr);
  // Raised explicitly, so that the overlap does not rest on the order in which the siblings were
  // created.
  SetWindowPos(above, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  Pump();
  cairo_surface_t* cap = WinTestCaptureWindow(parent);
  EXPECT_EQ(PixelAt(cap, 70, 18), 0xFFFFFFu);  // the sibling's white
  cairo_surface_destroy(cap);
  // Moves the sibling clear of the framed child, which ends at (210,160). The uncovered strip is
  // frame and not client, so painting the client alone would not bring the grey caption back.
  SetWindowPos(above, nullptr, 300, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  Pump();
  cap = WinTestCaptureWindow(parent);
  EXPECT_EQ(PixelAt(cap, 70, 18), 0x808080u);  // the caption drawn again
  cairo_surface_destroy(cap);
  (void)framed;
}

// ---- Hit test ---------------------------------------------------------------------

TEST_F(NcTest, HitTestZones) {
  // 300 x 200 at (100, 100): frame 4, caption 18, boxes 16 x 14 at the right.
  HWND h = Made(MakeFrame(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 300, 200));
  // Has a caption but no sizing frame, so its edges answer HTBORDER and offer no sizing direction.
  HWND fixed = Made(MakeFrame(WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 500, 100, 200, 100));
  struct Case {
    HWND* w;
    // Offsets from the window's own top-left. The last column of the 300-wide window is 299, so -1
    // and 300 are both just outside. Corners reach along the edges: (21,0) and (0,21) still count
    // as top-left. Column 276 falls in the gap between the maximise and close boxes and counts as
    // caption.
    int x, y;  // window coordinates
    int hit;
  } cases[] = {
      {&h, 150, 100, HTCLIENT},     {&h, 4, 22, HTCLIENT},       {&h, 150, 0, HTTOP},
      {&h, 0, 0, HTTOPLEFT},        {&h, 0, 21, HTTOPLEFT},      {&h, 21, 0, HTTOPLEFT},
      {&h, 299, 0, HTTOPRIGHT},     {&h, 0, 100, HTLEFT},        {&h, 299, 100, HTRIGHT},
      {&h, 0, 199, HTBOTTOMLEFT},   {&h, 150, 199, HTBOTTOM},    {&h, 299, 199, HTBOTTOMRIGHT},
      {&h, 150, 196, HTBOTTOM},     {&h, 8, 12, HTSYSMENU},      {&h, 150, 12, HTCAPTION},
      {&h, 285, 12, HTCLOSE},       {&h, 268, 12, HTMAXBUTTON},  {&h, 250, 12, HTMINBUTTON},
      {&h, 276, 12, HTCAPTION},     {&h, -1, 50, HTNOWHERE},     {&h, 300, 50, HTNOWHERE},
      {&fixed, 0, 50, HTBORDER},    {&fixed, 2, 50, HTBORDER},   {&fixed, 100, 10, HTCAPTION},
      {&fixed, 185, 10, HTCLOSE},   {&fixed, 100, 50, HTCLIENT},
  };
  for (const Case& c : cases) {
    // WM_NCHITTEST takes screen coordinates, so the window's position is added to each offset.
    RECT r = WindowRect(*c.w);
    LRESULT hit = SendMessage(*c.w, WM_NCHITTEST, 0, MAKELPARAM(r.left + c.x, r.top + c.y));
    EXPECT_EQ(hit, c.hit) << "at " << c.x << "," << c.y;
  }
}

TEST_F(NcTest, AdjustWindowRectExGrowsByTheFrame) {
  struct Case {
    DWORD style, ex;
    BOOL menu;
    // The sizing frame takes 4 on each side and the caption 18, so the top grows by 22; a menu
    // adds 19 more, giving 41. A fixed caption frame takes 3, a plain border 1, and a client edge
    // 2 on top of that. The child case passes a menu flag that must have no effect.
    RECT want;  // for a client of (0, 0, 100, 100)
  } cases[] = {
      {WS_OVERLAPPEDWINDOW, 0, 0, {-4, -22, 104, 104}},
      {WS_OVERLAPPEDWINDOW, 0, 1, {-4, -41, 104, 104}},
      {WS_CAPTION | WS_SYSMENU, 0, 0, {-3, -21, 103, 103}},
      {WS_POPUP | WS_BORDER, 0, 0, {-1, -1, 101, 101}},
      {WS_CHILD | WS_BORDER, WS_EX_CLIENTEDGE, 1, {-3, -3, 103, 103}},
      {WS_POPUP, 0, 0, {0, 0, 100, 100}},
  };
  for (const Case& c : cases) {
    // The call changes the rectangle in place, so each case needs a fresh one.
    RECT r{0, 0, 100, 100};
    ASSERT_TRUE(AdjustWindowRectEx(&r, c.style, c.menu, c.ex));
    EXPECT_TRUE(Same(r, c.want)) << Str(r) << " style " << std::hex << c.style;
  }
  // A window of that size has that client.
  RECT r{0, 0, 120, 80};
  // Yields (-4,-22,124,84), so the window is created 128 x 106 and its client must come back as
  // 120 x 80.
  AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, 0, 0);
  HWND h = Made(MakeFrame(WS_OVERLAPPEDWINDOW, 10, 10, r.right - r.left, r.bottom - r.top));
  RECT client;
  GetClientRect(h, &client);
  EXPECT_TRUE(Same(client, RECT{0, 0, 120, 80})) << Str(client);
  // Cleared first, so that the code read below must come from this call.
  SetLastError(0);
  EXPECT_FALSE(AdjustWindowRectEx(nullptr, WS_OVERLAPPEDWINDOW, 0, 0));
  EXPECT_EQ(GetLastError(), 87u);
}

// ---- Minimise, maximise, restore ------------------------------------------------

TEST_F(NcTest, MinimiseMaximiseRestoreAndPlacement) {
  // The top is set to 20 so that screen and work-area coordinates differ; with a top of 0 the
  // placement checks below could not tell them apart.
  WinTestSetWorkArea(RECT{0, 20, 1280, 780});
  HWND h = Made(MakeFrame(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 120, 300, 200));
  // A second frame, there to receive activation when the first is minimised.
  HWND other = Made(MakeFrame(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 500, 120, 300, 200));
  SetActiveWindow(h);
  Pump();
  TakeSeen();
  struct Step {
    int cmd;
    bool iconic, zoomed;
    WPARAM sizeKind;
    // Maximised is the work area grown by the 4 pixel frame: 0 - 4, 20 - 4, 1280 + 4, 780 + 4.
    // Minimised is a 160 x 24 box at the bottom left of the work area, so its top is 780 - 24 =
    // 756.
    RECT rect;
  } steps[] = {
      {SW_MAXIMIZE, false, true, SIZE_MAXIMIZED, {-4, 16, 1284, 784}},
      {SW_MINIMIZE, true, false, SIZE_MINIMIZED, {0, 756, 160, 780}},
      {SW_RESTORE, false, true, SIZE_MAXIMIZED, {-4, 16, 1284, 784}},  // back to maximised
      {SW_RESTORE, false, false, SIZE_RESTORED, {100, 120, 400, 320}},
      {SW_SHOWMINIMIZED, true, false, SIZE_MINIMIZED, {0, 756, 160, 780}},
      {SW_SHOWNORMAL, false, false, SIZE_RESTORED, {100, 120, 400, 320}},
  };
  // Each step starts from the state the one before left, so the order matters: the first
  // SW_RESTORE finds a window minimised from maximised, the second a maximised one.
  for (const Step& s : steps) {
    ShowWindow(h, s.cmd);
    Pump();
    EXPECT_EQ(IsIconic(h) != 0, s.iconic) << s.cmd;
    EXPECT_EQ(IsZoomed(h) != 0, s.zoomed) << s.cmd;
    EXPECT_TRUE(Same(WindowRect(h), s.rect)) << s.cmd << " " << Str(WindowRect(h));
    // 99 is none of the expected size kinds, so a step that sends no WM_SIZE fails. If several
    // arrive, the last one counts.
    WPARAM kind = 99;
    for (const Seen& m : TakeSeen())
      if (m.hwnd == h && m.msg == WM_SIZE) kind = m.w;
    EXPECT_EQ(kind, s.sizeKind) << s.cmd;
  }
  // SW_MINIMIZE passes activation on; the second minimised window takes the next slot.
  SetActiveWindow(h);
  ShowWindow(h, SW_MINIMIZE);
  EXPECT_EQ(GetActiveWindow(), other);
  // The first window still holds columns 0 to 160 of the bottom row, so this one goes to 160 to
  // 320.
  ShowWindow(other, SW_MINIMIZE);
  EXPECT_TRUE(Same(WindowRect(other), RECT{160, 756, 320, 780})) << Str(WindowRect(other));
  RECT client;
  GetClientRect(other, &client);
  EXPECT_TRUE(Same(client, RECT{0, 0, 0, 0}));

  // Placement: the normal rectangle in work-area coordinates while minimised.
  WINDOWPLACEMENT wp{};
  // The length must be filled in before the call; BadInputFailsWithErrors checks that a wrong one
  // is refused.
  wp.length = sizeof wp;
  ASSERT_TRUE(GetWindowPlacement(h, &wp));
  EXPECT_EQ(wp.showCmd, UINT(SW_SHOWMINIMIZED));
  // On screen the normal rectangle is (100,120,400,320); taking off the work area's top of 20
  // gives (100,100,400,300).
  EXPECT_TRUE(Same(wp.rcNormalPosition, RECT{100, 100, 400, 300})) << Str(wp.rcNormalPosition);
  wp.rcNormalPosition = RECT{10, 10, 250, 160};
  wp.showCmd = SW_RESTORE;
  ASSERT_TRUE(SetWindowPlacement(h, &wp));
  EXPECT_FALSE(IsIconic(h));
  // The same shift the other way: 10 + 20 and 160 + 20 give a top of 30 and a bottom of 180.
  EXPECT_TRUE(Same(WindowRect(h), RECT{10, 30, 250, 180})) << Str(WindowRect(h));

  // OpenIcon: the window may refuse.
  ShowWindow(h, SW_MINIMIZE);
  // Makes FrameProc answer 0 to WM_QUERYOPEN, so the window has to stay minimised and OpenIcon has
  // to report failure.
  gRefuseOpen = true;
  EXPECT_FALSE(OpenIcon(h));
  EXPECT_TRUE(IsIconic(h));
  gRefuseOpen = false;
  EXPECT_TRUE(OpenIcon(h));
  EXPECT_FALSE(IsIconic(h));
  EXPECT_TRUE(OpenIcon(h));  // not minimised: nothing to do
}

TEST_F(NcTest, BoxesSendTheirSystemCommands) {
  HWND h = Made(MakeFrame(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 300, 200));
  Pump();
  TakeSeen();
  // Empties the log on each call, so each check sees just the commands since the last. The low
  // four bits of a WM_SYSCOMMAND wParam are used by the system and are masked off before
  // comparing.
  auto commands = [&] {
    std::vector<WPARAM> out;
    for (const Seen& s : TakeSeen())
      if (s.msg == WM_SYSCOMMAND) out.push_back(s.w & 0xFFF0);
    return out;
  };
  WinTestClick(100 + 268, 112);  // maximise box
  Pump();
  EXPECT_EQ(commands(), std::vector<WPARAM>{SC_MAXIMIZE});
  EXPECT_TRUE(IsZoomed(h));
  RECT r = WindowRect(h);
  // The maximised window is 1280 + 8 wide, so the box is found by counting 35 back from the right
  // edge. In the 300-wide window that is column 265, inside the same box as the 268 clicked above.
  WinTestClick(r.left + 1280 + 8 - 32 - 3, r.top + 4 + 8);  // the same box, restoring
  Pump();
  EXPECT_EQ(commands(), std::vector<WPARAM>{SC_RESTORE});
  EXPECT_FALSE(IsZoomed(h));
  // Pressed on a box, released elsewhere: nothing.
  WinTestMouseMove(100 + 250, 112);
  // Press and release are injected apart, because WinTestClick takes a single point for both.
  WinTestMouseButton(0, true);
  WinTestMouseMove(100 + 150, 112);
  WinTestMouseButton(0, false);
  Pump();
  EXPECT_EQ(commands(), std::vector<WPARAM>{});
  WinTestClick(100 + 250, 112);  // minimise box
  Pump();
  EXPECT_EQ(commands(), std::vector<WPARAM>{SC_MINIMIZE});
  EXPECT_TRUE(IsIconic(h));
  // Puts the frame back at (100,100), where the close box is expected. ShowWindow sends no
  // WM_SYSCOMMAND, so the next check sees SC_CLOSE alone.
  ShowWindow(h, SW_RESTORE);
  WinTestClick(100 + 285, 112);  // close box
  Pump();
  EXPECT_EQ(commands(), std::vector<WPARAM>{SC_CLOSE});
  EXPECT_FALSE(IsWindow(h));
}

// ---- The menu hooks -----------------------------------------------------------------

struct MenuCall {
  std::string what;
  HWND hwnd;
  winui::BarStart how;
  // 0 when the call came without a mnemonic, in which case the test leaves it out of its text.
  char16_t mnemonic;
};
std::vector<MenuCall> gMenuCalls;  // the test thread's only

// Builds a set of hooks with fixed answers: a bar 20 high filled with green, and tracking hooks
// that just note the call and return at once. No menu opens, so the input queued behind each call
// goes on being handled.
winui::NcMenu TestMenu() {
  winui::NcMenu m;
  m.barHeight = [](HWND, int) { return 20; };
  m.drawBar = [](HWND, HDC dc, const RECT& r) {
    HBRUSH b = CreateSolidBrush(RGB(0, 128, 0));
    FillRect(dc, &r, b);
    DeleteObject(b);
  };
  m.hitBar = [](HWND, POINT) { return 0; };
  m.trackBar = [](HWND h, winui::BarStart how, POINT, char16_t c) {
    gMenuCalls.push_back({"bar", h, how, c});
  };
  m.trackSystemMenu = [](HWND h, POINT) {
    // The value of how only fills the field here; the test prints it for "bar" calls alone.
    gMenuCalls.push_back({"system", h, winui::BarStart::kKey, 0});
  };
  return m;
}

TEST_F(NcTest, MenuBarAndSystemMenuComeThroughTheInterface) {
  // Without a menu module: no bar, and the keys do nothing.
  HWND plain = Made(MakeFrame(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 300, 200));
  RECT client;
  GetClientRect(plain, &client);
  EXPECT_EQ(client.bottom, 200 - 22 - 4);
  WinTestKey(VK_F10, true);
  WinTestKey(VK_F10, false);
  Pump();
  // Gone before the next frame is made at the same place, so that the keys and clicks below reach
  // that one.
  DestroyWindow(plain);

  // Installed by address, so it is static and outlives the windows that use it.
  static const winui::NcMenu menu = TestMenu();
  // Kept so that the earlier hooks can be put back for later tests. The checks up to that point
  // are EXPECTs: a failing ASSERT would leave the function with the test's hooks still installed.
  const winui::NcMenu* before = &winui::NcMenuOf();
  winui::InstallNcMenu(&menu);
  gMenuCalls.clear();
  HWND h = Made(MakeFrame(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 300, 200));
  Pump();
  GetClientRect(h, &client);
  EXPECT_EQ(client.bottom, 200 - 22 - 20 - 4);
  // Screen (150,130) is (50,30) in the window. The bar covers rows 22 to 41, below the frame and
  // caption, and the pixel check below reads the same point.
  EXPECT_EQ(SendMessage(h, WM_NCHITTEST, 0, MAKELPARAM(150, 130)), HTMENU);
  cairo_surface_t* cap = WinTestCaptureWindow(h);
  EXPECT_EQ(PixelAt(cap, 50, 30), 0x008000u);  // the bar drawn by the module
  cairo_surface_destroy(cap);

  WinTestKey(VK_F10, true);  // F10
  WinTestKey(VK_F10, false);
  WinTestKey(VK_MENU, true);  // Alt alone
  WinTestKey(VK_MENU, false);
  WinTestKey(VK_MENU, true);  // Alt+Space
  WinTestKey(VK_SPACE, true);
  WinTestKey(VK_SPACE, false);
  WinTestKey(VK_MENU, false);
  WinTestKey(VK_MENU, true);  // Alt+F: a mnemonic
  WinTestKey('F', true);
  WinTestKey('F', false);
  WinTestKey(VK_MENU, false);
  WinTestClick(108, 110);  // the icon
  WinTestClick(150, 130);  // the bar
  Pump();
  winui::InstallNcMenu(before);
  std::vector<std::string> got;
  for (const MenuCall& c : gMenuCalls) {
    EXPECT_EQ(c.hwnd, h);
    // Turns each call into a short text: tracking the bar with how 2 and mnemonic f becomes
    // "bar2f". The digit is the numeric value of BarStart, so reordering that enum changes the
    // expected texts.
    got.push_back(c.what + (c.what == "bar" ? std::to_string(int(c.how)) : "") +
                  (c.mnemonic ? std::string(1, char(c.mnemonic)) : ""));
  }
  // One entry per input above, in order: F10, Alt alone, Alt+Space, Alt+F, the icon, the bar. The
  // mnemonic arrives in lower case although the key injected was 'F'.
  EXPECT_EQ(got, (std::vector<std::string>{"bar1", "bar1", "system", "bar2f", "system", "bar0"}));
}

// ---- Bad input --------------------------------------------------------------------

TEST_F(NcTest, BadInputFailsWithErrors) {
  HWND h = MakeFrame(WS_OVERLAPPEDWINDOW, 10, 10, 100, 100);
  // Leaves h as the handle of a window that no longer exists, which the cases below pass both as a
  // window and as a drop handle.
  DestroyWindow(h);
  struct Case {
    const char* call;
    std::function<BOOL()> run;
    DWORD error;
  };
  // Shared by reference among the cases, so each one sets the fields it depends on when it runs,
  // not when the table is built.
  WINDOWPLACEMENT wp{};
  HWND live = Made(MakeFrame(WS_OVERLAPPEDWINDOW, 10, 10, 100, 100));
  Case cases[] = {
      {"IsIconic", [&] { return IsIconic(h); }, 1400},
      {"IsZoomed", [&] { return IsZoomed(h); }, 1400},
      {"OpenIcon", [&] { return OpenIcon(h); }, 1400},
      {"FlashWindow", [&] { return FlashWindow(h, 1); }, 1400},
      {"ShowWindow", [&] { return ShowWindow(h, SW_MINIMIZE); }, 1400},
      {"GetWindowPlacement gone", [&] { wp.length = sizeof wp; return GetWindowPlacement(h, &wp); },
       1400},
      {"GetWindowPlacement length", [&] { wp.length = 3; return GetWindowPlacement(live, &wp); },
       87},
      {"GetWindowPlacement null", [&] { return GetWindowPlacement(live, nullptr); }, 87},
      {"SetWindowPlacement null", [&] { return SetWindowPlacement(live, nullptr); }, 87},
      {"SetWindowPlacement inverted", [&] {
         // The length is made right, so that the inverted rectangle (left 50, right 10) is the
         // only thing left to refuse.
         wp.length = sizeof wp;
         wp.rcNormalPosition = RECT{50, 50, 10, 10};
         return SetWindowPlacement(live, &wp);
       }, 87},
      {"DragQueryPoint", [&] { POINT p; return DragQueryPoint(reinterpret_cast<HDROP>(h), &p); },
       6},
      {"DragQueryFileW", [&] {
         return BOOL(DragQueryFileW(reinterpret_cast<HDROP>(h), 0xFFFFFFFFu, nullptr, 0));
       }, 6},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.run()) << c.call;
    EXPECT_EQ(GetLastError(), c.error) << c.call;
  }
  DragFinish(reinterpret_cast<HDROP>(h));  // nothing
  DragAcceptFiles(h, 1);                   // nothing
  // Sizing a window without a sizing frame does nothing.
  HWND fixed = Made(MakeFrame(WS_CAPTION | WS_VISIBLE, 10, 10, 100, 100));
  RECT before = WindowRect(fixed);
  // Sent and not posted: the call returns only once the command is handled, so the rectangle can
  // be compared straight away.
  SendMessage(fixed, WM_SYSCOMMAND, SC_SIZE, 0);
  EXPECT_TRUE(Same(WindowRect(fixed), before));
}

// ---- Dropped files ------------------------------------------------------------------

struct DropSeen {
  HWND hwnd;
  UINT count = 0;
  std::vector<UINT> lengths;
  std::vector<std::u16string> names;
  POINT pt{};
  BOOL inClient = 0;
  UINT truncated = 0;
  std::u16string shortName;
  // Starts at 1, and the error below at 0, so the values the test expects can only come from the
  // query itself.
  UINT pastEnd = 1;
  DWORD pastEndError = 0;
};
std::vector<DropSeen> gDrops;  // the test thread's only

// Reads all it needs from the drop and stores copies before DragFinish, as the handle must not be
// used after that. The checks are made later, from gDrops.
LRESULT DropProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_DROPFILES) {
    HDROP drop = reinterpret_cast<HDROP>(w);
    DropSeen s;
    s.hwnd = h;
    // The index 0xFFFFFFFF asks for the number of files instead of a name.
    s.count = DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0);
    for (UINT i = 0; i < s.count; ++i) {
      UINT n = DragQueryFileW(drop, i, nullptr, 0);
      s.lengths.push_back(n);
      // The length asked for with a null buffer leaves out the terminator, so room for one more is
      // made; the count returned by the copy then trims the string back to n.
      std::u16string name(n + 1, u'\0');
      name.resize(DragQueryFileW(drop, i, name.data(), n + 1));
      s.names.push_back(name);
    }
    // Room for 9 characters and the terminator, so a 1000 character name must be cut to 9.
    char16_t small[10];
    s.truncated = DragQueryFileW(drop, 0, small, 10);
    s.shortName = small;
    SetLastError(0);
    // Valid indexes run from 0 to count - 1, so count itself is the first one past the end.
    s.pastEnd = DragQueryFileW(drop, s.count, small, 10);
    s.pastEndError = GetLastError();
    s.inClient = DragQueryPoint(drop, &s.pt);
    DragFinish(drop);
    gDrops.push_back(s);
    return 0;
  }
  return DefWindowProc(h, msg, w, l);
}

TEST_F(NcTest, ThreeLongNamesDropped) {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASS c{0, DropProc, u"NcDrop"};
    RegisterClass(&c);
  });
  HWND top = Made(CreateWindowExW(0, u"NcDrop", u"Drop", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100,
                                  100, 300, 200, nullptr, nullptr, nullptr, nullptr));
  HWND child = CreateWindowExW(0, u"NcDrop", u"", WS_CHILD | WS_VISIBLE, 10, 10, 50, 50, top,
                               nullptr, nullptr, nullptr);
  Pump();
  std::vector<std::u16string> names;
  // "/tmp/" is 5 characters and the fill 995, so each name is exactly 1000 long. The differing
  // fill letters show up names that are swapped.
  for (char16_t c : {u'a', u'b', u'c'})
    names.push_back(u"/tmp/" + std::u16string(995, c));
  gDrops.clear();
  // Nobody accepts files yet.
  SetLastError(0);
  EXPECT_FALSE(WinTestDropFiles(POINT{200, 200}, names));
  EXPECT_EQ(GetLastError(), 87u);
  // Only the parent accepts at first, so a drop on the child has to go up to it.
  DragAcceptFiles(top, 1);
  EXPECT_FALSE(WinTestDropFiles(POINT{200, 200}, {}));
  // On the child: its parent takes the drop, at the point in its own client.
  ASSERT_TRUE(WinTestDropFiles(POINT{104 + 20, 122 + 20}, names));
  ASSERT_TRUE(WinTestDropFiles(POINT{150, 110}, names));  // on the caption
  // Both drops are made but their messages are not yet handled; each is held until DropProc calls
  // DragFinish on it.
  EXPECT_EQ(WinTestDropsHeld(), 2u);
  Pump();
  EXPECT_EQ(WinTestDropsHeld(), 0u);
  ASSERT_EQ(gDrops.size(), 2u);
  const DropSeen& d = gDrops[0];
  EXPECT_EQ(d.hwnd, top);
  EXPECT_EQ(d.count, 3u);
  EXPECT_EQ(d.lengths, (std::vector<UINT>{1000, 1000, 1000}));
  EXPECT_EQ(d.names, names);
  EXPECT_EQ(d.truncated, 9u);
  EXPECT_EQ(d.shortName, names[0].substr(0, 9));
  EXPECT_EQ(d.pastEnd, 0u);
  EXPECT_EQ(d.pastEndError, 87u);
  // The client starts at (104,122), which is the window's corner plus the frame of 4 and the top
  // of 22, so the drop at (124,142) is (20,20).
  EXPECT_EQ(d.pt.x, 20);
  EXPECT_EQ(d.pt.y, 20);
  EXPECT_TRUE(d.inClient);
  EXPECT_FALSE(gDrops[1].inClient);
  // The caption lies above the client, so the point is still given in client coordinates, with y
  // at -12.
  EXPECT_EQ(gDrops[1].pt.y, 110 - 122);
  // The child accepting takes its own.
  DragAcceptFiles(child, 1);
  ASSERT_TRUE(WinTestDropFiles(POINT{104 + 20, 122 + 20}, {u"x"}));
  Pump();
  ASSERT_EQ(gDrops.size(), 3u);
  EXPECT_EQ(gDrops[2].hwnd, child);
  // The child sits at (10,10) in its parent's client, so the same screen point is 20 - 10 = 10 for
  // it.
  EXPECT_EQ(gDrops[2].pt.x, 10);
}

// ---- The move and size loop, driven from another thread ------------------------------

// A frame on a thread of its own, pumping until it is closed.
class DragTest : public NcTest {
 protected:
  void SetUp() override {
    NcTest::SetUp();
    // The move and size loop does not return until the drag ends, so it needs a thread apart from
    // the one injecting the input.
    thread_ = Spawn(
        [this] {
          HWND h = MakeFrame(WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 300, 200);
          // Stored once the window exists; the test thread waits for a handle other than null
          // before going on.
          hwnd_.store(h);
          RunMessageLoop();
          return 0u;
        },
        &tid_);
    while (!hwnd_.load()) ASSERT_TRUE(WinTestIdle(tid_, 10000) || hwnd_.load());
    ASSERT_TRUE(Idle());
    TakeSeen();
  }
  void TearDown() override {
    // A window can be destroyed only by its own thread, so it is asked to close. DefWindowProc
    // then destroys it, WM_DESTROY posts the quit, the loop ends and Finish can collect the
    // thread. This must come before the base class clears up.
    PostMessage(hwnd_.load(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(Finish(thread_));
    NcTest::TearDown();
  }
  bool Idle() { return WinTestIdle(tid_, 10000); }
  // Waits until the frame's thread has handled the move, so that successive moves are not merged
  // into one. A failed assertion here leaves only this helper; the calling test goes on.
  void MoveTo(int x, int y) {
    WinTestMouseMove(x, y);
    ASSERT_TRUE(Idle());
  }
  HWND Hwnd() const { return hwnd_.load(); }
  HANDLE thread_ = nullptr;
  DWORD tid_ = 0;
  std::atomic<HWND> hwnd_{nullptr};
};

TEST_F(DragTest, MovingSeesEachRectangleAndUsesAChangedOne) {
  gAdjust = true;
  MoveTo(250, 110);  // the caption
  WinTestMouseButton(0, true);
  ASSERT_TRUE(Idle());
  MoveTo(280, 130);   // +30, +20
  MoveTo(300, 60);    // +50, -50: top 50 proposed, kept at 50 by the window
  // Counted from the press at (250,110) this is +50, -90, which proposes (150,10,450,210).
  // FrameProc turns it into (150,50,450,250).
  MoveTo(300, 20);    // top 10 proposed, 50 used
  WinTestMouseButton(0, false);
  ASSERT_TRUE(Idle());
  std::vector<Seen> seen = TakeSeen();
  // The size limits are asked for once, after the loop is entered and before the first proposal,
  // not again for each move.
  EXPECT_EQ(Kinds(seen, {WM_ENTERSIZEMOVE, WM_GETMINMAXINFO, WM_MOVING, WM_EXITSIZEMOVE}),
            (std::vector<UINT>{WM_ENTERSIZEMOVE, WM_GETMINMAXINFO, WM_MOVING, WM_MOVING,
                               WM_MOVING, WM_EXITSIZEMOVE}));
  std::vector<RECT> proposed;
  for (const Seen& s : seen)
    if (s.msg == WM_MOVING) proposed.push_back(s.rect);
  ASSERT_EQ(proposed.size(), 3u);
  EXPECT_TRUE(Same(proposed[0], RECT{130, 120, 430, 320})) << Str(proposed[0]);
  EXPECT_TRUE(Same(proposed[1], RECT{150, 50, 450, 250})) << Str(proposed[1]);
  EXPECT_TRUE(Same(proposed[2], RECT{150, 10, 450, 210})) << Str(proposed[2]);
  EXPECT_TRUE(Same(WindowRect(Hwnd()), RECT{150, 50, 450, 250})) << Str(WindowRect(Hwnd()));
}

// On a real display a whole quick drag may come before the thread takes its
// press: what follows the press waits for it, and the loop it starts gets it.
TEST_F(DragTest, ADragQueuedBeforeItsPressIsTakenMovesTheWindow) {
  MoveTo(250, 110);  // the caption
  {
    std::unique_lock<std::mutex> lock(gGateMu);
    gGateOpen = false;
    PostMessage(Hwnd(), WM_USER, 0, 0);
    // The wait gives up gGateMu so that FrameProc can take it and set gGateHeld. Once this
    // returns, the frame's thread is parked inside WM_USER and whatever is injected next stays
    // queued.
    ASSERT_TRUE(gGateCv.wait_for(lock, std::chrono::milliseconds(kWait), [] { return gGateHeld; }));
  }
  // Injected directly and not through MoveTo, which would wait for a thread that cannot become
  // idle while the gate is shut.
  WinTestMouseButton(0, true);
  WinTestMouseMove(330, 160);
  WinTestMouseMove(550, 420);  // outside the frame
  WinTestMouseButton(0, false);
  {
    std::lock_guard<std::mutex> lock(gGateMu);
    gGateOpen = true;
    gGateCv.notify_all();
  }
  ASSERT_TRUE(Idle());
  std::vector<Seen> seen = TakeSeen();
  EXPECT_EQ(Kinds(seen, {WM_ENTERSIZEMOVE, WM_EXITSIZEMOVE}),
            (std::vector<UINT>{WM_ENTERSIZEMOVE, WM_EXITSIZEMOVE}));
  // The press at (250,110) and the last move to (550,420) differ by +300, +310, which is added to
  // the starting (100,100,400,300).
  EXPECT_TRUE(Same(WindowRect(Hwnd()), RECT{400, 410, 700, 610})) << Str(WindowRect(Hwnd()));
  // Once the press is handled, moves go where they point again.
  MoveTo(150, 150);
  EXPECT_TRUE(Kinds(TakeSeen(), {WM_MOUSEMOVE, WM_NCMOUSEMOVE}).empty());
}

TEST_F(DragTest, SizingIsBoundedByMinMaxInfoAndUsesAChangedRectangle) {
  gAdjust = true;
  gBound = true;
  // Column 399 and row 299 are the last ones inside the frame, so the corner follows the mouse
  // exactly from here.
  MoveTo(399, 299);  // the bottom-right corner
  WinTestMouseButton(0, true);
  ASSERT_TRUE(Idle());
  MoveTo(424, 309);  // 325 x 210 proposed, snapped to 320 wide
  // The mouse asks for 501 x 501. The bounds are applied before WM_SIZING is sent, so the logged
  // proposal is already 400 x 300.
  MoveTo(600, 600);  // bounded at 400 x 300
  MoveTo(100, 100);  // bounded at 200 x 150
  WinTestMouseButton(0, false);
  ASSERT_TRUE(Idle());
  std::vector<Seen> seen = TakeSeen();
  std::vector<RECT> proposed;
  for (const Seen& s : seen)
    if (s.msg == WM_SIZING) {
      proposed.push_back(s.rect);
      EXPECT_EQ(s.w, WPARAM(WMSZ_BOTTOMRIGHT));
    }
  ASSERT_EQ(proposed.size(), 3u);
  EXPECT_TRUE(Same(proposed[0], RECT{100, 100, 425, 310})) << Str(proposed[0]);
  EXPECT_TRUE(Same(proposed[1], RECT{100, 100, 500, 400})) << Str(proposed[1]);
  EXPECT_TRUE(Same(proposed[2], RECT{100, 100, 300, 250})) << Str(proposed[2]);
  EXPECT_TRUE(Same(WindowRect(Hwnd()), RECT{100, 100, 300, 250})) << Str(WindowRect(Hwnd()));

  // The left edge: the right one stays put.
  TakeSeen();
  // Row 180 is 80 below the window's top, well away from both corners, so only the left edge is
  // taken.
  MoveTo(100, 180);
  WinTestMouseButton(0, true);
  ASSERT_TRUE(Idle());
  // Gives a width of 240, within the bounds of 200 and 400 and already a multiple of ten. Another
  // width would let FrameProc's rounding shift the right edge, which this check expects at 300.
  MoveTo(60, 180);
  WinTestMouseButton(0, false);
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(Same(WindowRect(Hwnd()), RECT{60, 100, 300, 250})) << Str(WindowRect(Hwnd()));
}

TEST_F(DragTest, KeysMoveAndSizeAndEscapePutsItBack) {
  // Posted, because a sent message would not return until the loop it starts had ended.
  PostMessage(Hwnd(), WM_SYSCOMMAND, SC_MOVE, 0);
  ASSERT_TRUE(Idle());
  for (int vk : {VK_RIGHT, VK_RIGHT, VK_DOWN}) {
    WinTestKey(vk, true);
    WinTestKey(vk, false);
    ASSERT_TRUE(Idle());
  }
  // Each arrow press moves the window by 8, so two to the right and one down turn (100,100) into
  // (116,108).
  EXPECT_TRUE(Same(WindowRect(Hwnd()), RECT{116, 108, 416, 308})) << Str(WindowRect(Hwnd()));
  WinTestKey(VK_RETURN, true);
  WinTestKey(VK_RETURN, false);
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(Same(WindowRect(Hwnd()), RECT{116, 108, 416, 308}));

  PostMessage(Hwnd(), WM_SYSCOMMAND, SC_SIZE, 0);
  ASSERT_TRUE(Idle());
  for (int vk : {VK_LEFT, VK_LEFT}) {  // the first picks the left edge
    WinTestKey(vk, true);
    WinTestKey(vk, false);
    ASSERT_TRUE(Idle());
  }
  // Both presses count towards the size: the left edge goes from 116 to 116 - 16 = 100 while the
  // right one stays at 416.
  EXPECT_TRUE(Same(WindowRect(Hwnd()), RECT{100, 108, 416, 308})) << Str(WindowRect(Hwnd()));
  WinTestKey(VK_ESCAPE, true);
  WinTestKey(VK_ESCAPE, false);
  ASSERT_TRUE(Idle());
  // Escape returns to the rectangle this size loop began with, not to the one before the earlier
  // move, which Enter had settled.
  EXPECT_TRUE(Same(WindowRect(Hwnd()), RECT{116, 108, 416, 308})) << Str(WindowRect(Hwnd()));
  std::vector<Seen> seen = TakeSeen();
  // A cancelled loop ends with WM_EXITSIZEMOVE just as a confirmed one does, so the enter and exit
  // messages stay paired.
  EXPECT_EQ(Kinds(seen, {WM_ENTERSIZEMOVE, WM_EXITSIZEMOVE}),
            (std::vector<UINT>{WM_ENTERSIZEMOVE, WM_EXITSIZEMOVE, WM_ENTERSIZEMOVE,
                               WM_EXITSIZEMOVE}));
}

}  // namespace
