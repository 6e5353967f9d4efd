// The X11 backend against a real server: each test starts its own Xvfb and
// sends real input with xdotool.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "uitestutil.h"
#include "xserver.h"

namespace {

// ---- A logging, painting window on its own thread ---------------------------

struct Seen {
  HWND hwnd;
  UINT msg;
  WPARAM w;
  LPARAM l;
};
std::mutex gMu;
std::vector<Seen> gSeen;  // guarded by gMu

std::vector<Seen> TakeSeen() {
  std::lock_guard<std::mutex> lock(gMu);
  return std::exchange(gSeen, {});
}

// The scene every test window paints: fills, a framed box, a polygon and text.
void PaintScene(HDC dc, const RECT& client) {
  HBRUSH back = CreateSolidBrush(RGB(240, 236, 224));
  FillRect(dc, &client, back);
  DeleteObject(back);
  HBRUSH blue = CreateSolidBrush(RGB(30, 80, 200));
  RECT band{10, 10, client.right - 10, 40};
  FillRect(dc, &band, blue);
  DeleteObject(blue);
  HPEN pen = CreatePen(PS_SOLID, 2, RGB(200, 30, 30));
  HGDIOBJ oldPen = SelectObject(dc, pen);
  HBRUSH green = CreateSolidBrush(RGB(40, 160, 60));
  HGDIOBJ oldBrush = SelectObject(dc, green);
  Rectangle(dc, 20, 50, 90, 100);
  POINT tri[3] = {{110, 100}, {150, 50}, {190, 100}};
  Polygon(dc, tri, 3);
  SelectObject(dc, oldBrush);
  SelectObject(dc, oldPen);
  DeleteObject(green);
  DeleteObject(pen);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(0, 0, 0));
  ExtTextOutW(dc, 12, 104, 0, nullptr, u"Kestrum X11", 11, nullptr);
}

// A WM_PAINT answer: the scene over the client area.
void PaintSceneOn(HWND h) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(h, &ps);
  RECT client;
  GetClientRect(h, &client);
  PaintScene(dc, client);
  EndPaint(h, &ps);
}

// Sent to a scene window: wParam 1 takes the capture, 0 releases it.
constexpr UINT kCaptureMsg = WM_USER + 1;

LRESULT SceneProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_MOUSEWHEEL:
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
    case WM_CHAR:
    case WM_SYSCHAR:
    case WM_PAINT: {
      std::lock_guard<std::mutex> lock(gMu);
      gSeen.push_back({h, msg, w, l});
      break;
    }
    default:
      break;
  }
  if (msg == WM_PAINT) {
    PaintSceneOn(h);
    return 0;
  }
  if (msg == WM_SYSKEYDOWN || msg == WM_SYSKEYUP) return 0;  // F10 stays with the test
  if (msg == kCaptureMsg) {
    if (w)
      SetCapture(h);
    else
      ReleaseCapture();
    return 0;
  }
  if (msg == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProc(h, msg, w, l);
}

// A window on its own thread pumping messages until WM_QUIT.
struct UiSide {
  HWND hwnd = nullptr;
  DWORD tid = 0;
  HANDLE thread = nullptr;
  std::atomic<int> loopEnd{-2};  // GetMessage's last answer
};

void StartUi(UiSide* ui, DWORD style, RECT r) {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASS scene{0, SceneProc, u"X11Scene"};
    RegisterClass(&scene);
  });
  auto made = std::make_shared<std::promise<HWND>>();
  std::future<HWND> got = made->get_future();
  ui->thread = Spawn(
      [ui, style, r, made] {
        HWND h = CreateWindowExW(0, u"X11Scene", u"scene", style, r.left, r.top,
                                 r.right - r.left, r.bottom - r.top, nullptr, nullptr, nullptr,
                                 nullptr);
        ShowWindow(h, SW_SHOW);
        SetFocus(h);
        made->set_value(h);
        MSG m;
        int got;
        while ((got = GetMessage(&m, nullptr, 0, 0)) > 0) {
          TranslateMessage(&m);
          DispatchMessage(&m);
        }
        ui->loopEnd = got;
        if (IsWindow(h)) DestroyWindow(h);
        return 0u;
      },
      &ui->tid);
  ASSERT_TRUE(ui->thread);
  ui->hwnd = got.get();
  ASSERT_TRUE(ui->hwnd);
  ASSERT_TRUE(WinTestIdle(ui->tid, kWait));
}

void StopUi(UiSide* ui) {
  if (!ui->thread) return;
  PostMessage(ui->hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(Finish(ui->thread));
  ui->thread = nullptr;
}

std::string Golden(const char* name) { return std::string(KESTRUM_GOLDEN_DIR) + "/" + name; }

using xtest::Xdotool;

class X11Test : public WinTest {
 protected:
  void SetUp() override {
    WinTest::SetUp();
    XTEST_NEED_SERVER();
    WinTestDisplayClose();
    std::string why;
    display_ = xvfb_.Start(int(kWait) * 2, &why);
    ASSERT_FALSE(display_.empty()) << why;
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("KESTRUM_DISPLAY", "x11", 1);
    WinTestTakeDebugLines();
  }

  void TearDown() override {
    StopUi(&ui_);
    StopUi(&other_);
    WinTestDisplayClose();
    unsetenv("KESTRUM_DISPLAY");
    xvfb_.Stop();
    WinTest::TearDown();
  }

  void Idle() { ASSERT_TRUE(WinTestIdle(ui_.tid, kWait)); }

  xtest::Server xvfb_;
  std::string display_;
  UiSide ui_, other_;
};

std::vector<Seen> Only(const std::vector<Seen>& all, std::initializer_list<UINT> keep) {
  std::vector<Seen> out;
  for (const Seen& s : all)
    if (std::find(keep.begin(), keep.end(), s.msg) != keep.end()) out.push_back(s);
  return out;
}

// ---- Screen, pixels and Expose --------------------------------------------------

TEST_F(X11Test, ScreenAndWorkAreaComeFromTheRootWindow) {
  // Another client sets the desktop's work area first.
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const char* name = "_NET_WORKAREA";
  xcb_intern_atom_reply_t* a =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
  ASSERT_TRUE(a);
  uint32_t area[4] = {0, 24, 1024, 720};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, s->root, a->atom, XCB_ATOM_CARDINAL, 32, 4, area);
  free(a);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);

  ASSERT_TRUE(WinTestDisplayIsX11());
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1024);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 768);
  RECT work{};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  EXPECT_EQ(work.left, 0);
  EXPECT_EQ(work.top, 24);
  EXPECT_EQ(work.right, 1024);
  EXPECT_EQ(work.bottom, 744);
}

// The scene headless, as the golden the server's pixels are compared with.
TEST(X11Headless, SceneGolden) {
  unsetenv("KESTRUM_DISPLAY");
  WinTestDisplayClose();
  ASSERT_FALSE(WinTestDisplayIsX11());
  UiSide ui;
  StartUi(&ui, WS_POPUP | WS_VISIBLE, RECT{40, 40, 240, 160});
  cairo_surface_t* img = WinTestCaptureWindow(ui.hwnd);
  ASSERT_TRUE(img);
  WinGolden g = WinTestCompareGolden(img, Golden("x11_scene.png"), KESTRUM_TEST_OUT);
  EXPECT_TRUE(g.matched) << g.message;
  cairo_surface_destroy(img);
  StopUi(&ui);
}

TEST_F(X11Test, ServerPixelsMatchTheHeadlessGoldenAndExposeNeedsNoPaint) {
  ASSERT_TRUE(WinTestDisplayIsX11());
  StartUi(&ui_, WS_POPUP | WS_VISIBLE, RECT{40, 40, 240, 160});
  cairo_surface_t* img = WinTestCaptureWindow(ui_.hwnd);
  ASSERT_TRUE(img);
  WinGolden g = WinTestCompareGolden(img, Golden("x11_scene.png"), KESTRUM_TEST_OUT);
  EXPECT_TRUE(g.matched) << g.message;
  cairo_surface_destroy(img);

  // A second top-level covers part of it and goes: the server asks the first
  // to be drawn again, answered from its backing store without WM_PAINT.
  StartUi(&other_, WS_POPUP | WS_VISIBLE, RECT{100, 60, 300, 200});
  TakeSeen();
  StopUi(&other_);
  Idle();
  img = WinTestCaptureWindow(ui_.hwnd);
  ASSERT_TRUE(img);
  g = WinTestCompareGolden(img, Golden("x11_scene.png"), KESTRUM_TEST_OUT);
  EXPECT_TRUE(g.matched) << g.message;
  cairo_surface_destroy(img);
  for (const Seen& s : TakeSeen()) EXPECT_FALSE(s.hwnd == ui_.hwnd && s.msg == WM_PAINT);
}

// ---- Real input ----------------------------------------------------------------

TEST_F(X11Test, AClickAndADragReachTheWindowAtTheirPoints) {
  ASSERT_TRUE(WinTestDisplayIsX11());
  StartUi(&ui_, WS_POPUP | WS_VISIBLE, RECT{100, 80, 400, 280});
  TakeSeen();
  ASSERT_TRUE(Xdotool({"mousemove", "150", "130", "click", "1"}));
  Idle();
  auto clicks = Only(TakeSeen(), {WM_LBUTTONDOWN, WM_LBUTTONUP});
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].msg, UINT(WM_LBUTTONDOWN));
  EXPECT_EQ(clicks[0].l, MAKELPARAM(50, 50));
  EXPECT_EQ(clicks[1].msg, UINT(WM_LBUTTONUP));
  EXPECT_EQ(clicks[1].l, MAKELPARAM(50, 50));

  ASSERT_TRUE(Xdotool({"mousemove", "120", "100", "mousedown", "1", "mousemove", "200", "160",
                       "mousemove", "260", "210", "mouseup", "1"}));
  Idle();
  auto drag = Only(TakeSeen(), {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_MOUSEMOVE});
  ASSERT_GE(drag.size(), 3u);
  size_t down = 0;
  while (down < drag.size() && drag[down].msg != WM_LBUTTONDOWN) ++down;
  ASSERT_LT(down, drag.size());
  EXPECT_EQ(drag[down].l, MAKELPARAM(20, 20));
  EXPECT_EQ(drag.back().msg, UINT(WM_LBUTTONUP));
  EXPECT_EQ(drag.back().l, MAKELPARAM(160, 130));
  // Moves not yet taken coalesce: the held moves end at the last point.
  std::vector<LPARAM> held;
  for (size_t i = down + 1; i + 1 < drag.size(); ++i)
    if (drag[i].msg == WM_MOUSEMOVE && (drag[i].w & MK_LBUTTON)) held.push_back(drag[i].l);
  ASSERT_FALSE(held.empty()) << "no move with the button held";
  EXPECT_EQ(held.back(), MAKELPARAM(160, 130));
  for (LPARAM l : held) EXPECT_TRUE(l == MAKELPARAM(100, 80) || l == MAKELPARAM(160, 130)) << l;

  // The wheel's buttons: one notch away from the user, one towards.
  ASSERT_TRUE(Xdotool({"click", "4", "click", "5"}));
  Idle();
  auto wheel = Only(TakeSeen(), {WM_MOUSEWHEEL});
  ASSERT_EQ(wheel.size(), 2u);
  EXPECT_EQ(int16_t(HIWORD(wheel[0].w)), 120);
  EXPECT_EQ(int16_t(HIWORD(wheel[1].w)), -120);
}

TEST_F(X11Test, TypingGivesVirtualKeysAndCharacters) {
  ASSERT_TRUE(WinTestDisplayIsX11());
  StartUi(&ui_, WS_POPUP | WS_VISIBLE, RECT{100, 80, 400, 280});
  TakeSeen();
  ASSERT_TRUE(Xdotool({"type", "--delay", "0", "Ab1"}));
  ASSERT_TRUE(Xdotool({"key", "shift+Tab"}));
  ASSERT_TRUE(Xdotool({"key", "F10"}));
  // Caps Lock: the next letter comes capital, then it is off again.
  ASSERT_TRUE(Xdotool({"key", "Caps_Lock", "c", "Caps_Lock", "d"}));
  Idle();
  std::vector<Seen> seen = TakeSeen();
  std::vector<WPARAM> downs, sysDowns;
  std::u16string chars;
  for (const Seen& s : seen) {
    if (s.msg == WM_KEYDOWN) downs.push_back(s.w);
    if (s.msg == WM_SYSKEYDOWN) sysDowns.push_back(s.w);
    if (s.msg == WM_CHAR) chars += char16_t(s.w);
  }
  std::vector<WPARAM> want = {VK_SHIFT, 'A', 'B', '1', VK_SHIFT, VK_TAB, VK_CAPITAL, 'C',
                              VK_CAPITAL, 'D'};
  EXPECT_EQ(downs, want);
  EXPECT_EQ(sysDowns, std::vector<WPARAM>{VK_F10});
  EXPECT_EQ(chars, u"Ab1\tCd");
}

TEST_F(X11Test, KeysymsWithoutAVirtualKeyDoNothing) {
  ASSERT_TRUE(WinTestDisplayIsX11());
  StartUi(&ui_, WS_POPUP | WS_VISIBLE, RECT{100, 80, 400, 280});
  TakeSeen();
  ASSERT_TRUE(Xdotool({"key", "Pause", "XF86AudioMute", "Hyper_L", "Menu", "x"}));
  Idle();
  std::vector<Seen> keys =
      Only(TakeSeen(), {WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN, WM_SYSKEYUP, WM_CHAR, WM_SYSCHAR});
  // xdotool holds Shift for a keysym on a shifted level; that Shift is a real key.
  std::erase_if(keys, [](const Seen& s) { return s.msg != WM_CHAR && s.w == VK_SHIFT; });
  ASSERT_EQ(keys.size(), 3u);  // only the x: down, its character, up
  EXPECT_EQ(keys[0].msg, UINT(WM_KEYDOWN));
  EXPECT_EQ(keys[0].w, WPARAM('X'));
  EXPECT_EQ(keys[1].msg, UINT(WM_CHAR));
  EXPECT_EQ(keys[1].w, WPARAM(u'x'));
  EXPECT_EQ(keys[2].msg, UINT(WM_KEYUP));
}

TEST_F(X11Test, TheCaptureGrabsThePointerOutsideTheWindow) {
  ASSERT_TRUE(WinTestDisplayIsX11());
  StartUi(&ui_, WS_POPUP | WS_VISIBLE, RECT{100, 80, 400, 280});
  ASSERT_TRUE(Xdotool({"mousemove", "150", "130"}));
  SendMessage(ui_.hwnd, kCaptureMsg, 1, 0);
  Idle();
  TakeSeen();
  ASSERT_TRUE(Xdotool({"mousemove", "600", "500"}));
  Idle();
  auto moves = Only(TakeSeen(), {WM_MOUSEMOVE});
  ASSERT_FALSE(moves.empty()) << "the grab brings moves outside the window";
  EXPECT_EQ(moves.back().l, MAKELPARAM(500, 420));

  SendMessage(ui_.hwnd, kCaptureMsg, 0, 0);
  Idle();
  TakeSeen();
  ASSERT_TRUE(Xdotool({"mousemove", "700", "600"}));
  Idle();
  EXPECT_TRUE(Only(TakeSeen(), {WM_MOUSEMOVE}).empty()) << "released: the root's moves are not ours";
}

// ---- The MDI scene: a frame with its menu bar and three children -------------------

// The scene's frame, its client and children, on their own thread.
struct MdiScene {
  HWND frame = nullptr, client = nullptr, a = nullptr, b = nullptr, c = nullptr;
  DWORD tid = 0;
  HANDLE thread = nullptr;
  std::atomic<int> loopEnd{-2};
};

HWND gSceneClient = nullptr;  // the scene thread's only while it runs
WNDPROC gSystemClientProc = nullptr;

enum : UINT { kIdOpen = 101, kIdExit = 103, kIdTile = 201, kIdArrange = 202 };

void NoteScene(HWND h, UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case WM_COMMAND:
    case WM_ENTERMENULOOP:
    case WM_EXITMENULOOP:
    case WM_ENTERSIZEMOVE:
    case WM_EXITSIZEMOVE:
    case WM_MDIACTIVATE:
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_CHAR: {
      std::lock_guard<std::mutex> lock(gMu);
      gSeen.push_back({h, msg, w, l});
      break;
    }
    default: break;
  }
}

LRESULT SceneFrameProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  NoteScene(h, msg, w, l);
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefFrameProc(h, gSceneClient, msg, w, l);
}

LRESULT SceneClientProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_ERASEBKGND) {
    FillClient(h, reinterpret_cast<HDC>(w), RGB(112, 128, 144));
    return 1;
  }
  return CallWindowProc(gSystemClientProc, h, msg, w, l);
}

LRESULT SceneChildProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  NoteScene(h, msg, w, l);
  if (msg == WM_PAINT) {
    PaintSceneOn(h);
    return 0;
  }
  return DefMDIChildProc(h, msg, w, l);
}

constexpr DWORD kChildStyle =
    WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_VISIBLE;

// The frame at (40, 40), 480 x 360, with File (Open, Exit) and Window (Tile,
// Arrange Icons); children A (10, 10) and B (150, 70), 220 x 150, C minimised;
// B active.
void StartScene(MdiScene* s) {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASS frame{0, SceneFrameProc, u"SceneFrame"};
    RegisterClass(&frame);
    WNDCLASS child{0, SceneChildProc, u"SceneChild"};
    RegisterClass(&child);
    gSystemClientProc = RegisterMdiClientCopy(u"SceneClient", SceneClientProc);
    ASSERT_NE(gSystemClientProc, nullptr);
  });
  auto made = std::make_shared<std::promise<bool>>();
  std::future<bool> got = made->get_future();
  s->thread = Spawn(
      [s, made] {
        HMENU bar = CreateMenu(), file = CreatePopupMenu(), window = CreatePopupMenu();
        AppendMenuW(file, MF_STRING, kIdOpen, u"&Open");
        AppendMenuW(file, MF_STRING, kIdExit, u"E&xit");
        AppendMenuW(window, MF_STRING, kIdTile, u"&Tile");
        AppendMenuW(window, MF_STRING, kIdArrange, u"&Arrange Icons");
        AppendMenuW(bar, MF_POPUP, UINT_PTR(file), u"&File");
        AppendMenuW(bar, MF_POPUP, UINT_PTR(window), u"&Window");
        s->frame = CreateWindowExW(0, u"SceneFrame", u"Kestrum",
                                   WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 40, 40, 480, 360,
                                   nullptr, bar, nullptr, nullptr);
        RECT fc{};
        GetClientRect(s->frame, &fc);
        CLIENTCREATESTRUCT ccs{window, 0x4000};
        gSceneClient = s->client = CreateWindowExW(
            0, u"SceneClient", nullptr, WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, fc.right,
            fc.bottom, s->frame, nullptr, nullptr, &ccs);
        ShowWindow(s->frame, SW_SHOW);
        auto child = [&](const char16_t* title, int x, int y) {
          return CreateMDIWindow(u"SceneChild", title, kChildStyle, x, y, 220, 150, s->client,
                                 nullptr, 0);
        };
        s->a = child(u"Backups", 10, 10);
        s->b = child(u"Restore", 150, 70);
        s->c = child(u"Log", 60, 40);
        ShowWindow(s->c, SW_MINIMIZE);
        SendMessage(s->client, WM_MDIACTIVATE, WPARAM(s->b), 0);
        made->set_value(s->frame && s->client && s->a && s->b && s->c);
        MSG m;
        int got;
        while ((got = GetMessage(&m, nullptr, 0, 0)) > 0) {
          if (TranslateMDISysAccel(s->client, &m)) continue;
          TranslateMessage(&m);
          DispatchMessage(&m);
        }
        s->loopEnd = got;
        if (IsWindow(s->frame)) DestroyWindow(s->frame);
        gSceneClient = nullptr;
        return 0u;
      },
      &s->tid);
  ASSERT_TRUE(s->thread);
  ASSERT_TRUE(got.get());
  ASSERT_TRUE(WinTestIdle(s->tid, kWait));
}

void StopScene(MdiScene* s) {
  if (!s->thread) return;
  PostMessage(s->frame, WM_CLOSE, 0, 0);
  EXPECT_TRUE(Finish(s->thread));
  s->thread = nullptr;
}

// Stops the scene however its test ends.
struct SceneStopper {
  MdiScene* s;
  ~SceneStopper() { StopScene(s); }
};

// A point of the MDI client's coordinates on the screen.
POINT InClient(const MdiScene& s, int x, int y) {
  POINT p{x, y};
  ClientToScreen(s.client, &p);
  return p;
}

RECT WindowRect(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  return r;
}

// Input to the scene: injected headless, through xdotool on X11; idle after each step.
struct SceneInput {
  bool x11;
  DWORD tid;

  ::testing::AssertionResult Idle() {
    if (WinTestIdle(tid, kWait)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the scene is not idle";
  }
  ::testing::AssertionResult Click(POINT p) {
    if (x11) {
      auto r = Xdotool({"mousemove", std::to_string(p.x), std::to_string(p.y), "click", "1"});
      if (!r) return r;
    } else {
      WinTestMouseMove(p.x, p.y);
      if (auto r = Idle(); !r) return r;
      WinTestMouseButton(0, true);
      if (auto r = Idle(); !r) return r;
      WinTestMouseButton(0, false);
    }
    return Idle();
  }
  ::testing::AssertionResult Drag(POINT from, POINT to) {
    POINT mid{(from.x + to.x) / 2, (from.y + to.y) / 2};
    if (x11) {
      auto r = Xdotool({"mousemove", std::to_string(from.x), std::to_string(from.y), "mousedown",
                        "1", "mousemove", std::to_string(mid.x), std::to_string(mid.y),
                        "mousemove", std::to_string(to.x), std::to_string(to.y), "mouseup", "1"});
      if (!r) return r;
    } else {
      for (POINT p : {from, mid, to}) {
        WinTestMouseMove(p.x, p.y);
        if (p.x == from.x && p.y == from.y) WinTestMouseButton(0, true);
        if (auto r = Idle(); !r) return r;
      }
      WinTestMouseButton(0, false);
    }
    return Idle();
  }
  // One key pressed and released: its X keysym and its virtual key.
  ::testing::AssertionResult Key(const char* keysym, int vk) {
    if (x11) {
      auto r = Xdotool({"key", keysym});
      if (!r) return r;
    } else {
      WinTestKey(vk, true);
      WinTestKey(vk, false);
    }
    return Idle();
  }
};

// The scene's input script, the same headless and on X11; each step's frame is
// captured and compared with its golden.
void RunSceneScript(MdiScene& s, bool x11) {
  SceneInput in{x11, s.tid};
  // The frame's window, or with screen, the screen where the frame is (its pop-ups shown).
  auto expectGolden = [&](const char* name, bool screen = false) {
    cairo_surface_t* img =
        screen ? ScreenPart(WindowRect(s.frame)) : WinTestCaptureWindow(s.frame);
    ASSERT_TRUE(img);
    // The server shows the stores as drawn: a missing frame part is more than these few pixels.
    WinGolden g = WinTestCompareGolden(img, Golden(name), KESTRUM_TEST_OUT, 0.0001);
    EXPECT_TRUE(g.matched) << name << ": " << g.message;
    cairo_surface_destroy(img);
  };
  ASSERT_NO_FATAL_FAILURE(expectGolden("mdi_menu_frame.png"));

  // A click on A's caption activates it; a drag of its caption moves it.
  TakeSeen();
  ASSERT_TRUE(in.Click(InClient(s, 80, 23)));
  std::vector<Seen> acts = Only(TakeSeen(), {WM_MDIACTIVATE});
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(acts[0].hwnd, s.b);
  EXPECT_EQ(acts[1].hwnd, s.a);
  RECT before = WindowRect(s.a);
  ASSERT_TRUE(in.Drag(InClient(s, 80, 23), InClient(s, 120, 53)));
  RECT after = WindowRect(s.a);
  EXPECT_EQ(after.left - before.left, 40);
  EXPECT_EQ(after.top - before.top, 30);
  EXPECT_EQ(after.right - after.left, 220);
  std::vector<Seen> loop = Only(TakeSeen(), {WM_ENTERSIZEMOVE, WM_EXITSIZEMOVE});
  EXPECT_EQ(loop.size(), 2u);

  // The bar: File opens, Open is chosen and its command comes to the frame.
  POINT bar{0, 0};
  ClientToScreen(s.frame, &bar);  // the bar's bottom-left
  ASSERT_TRUE(in.Click(POINT{bar.x + 12, bar.y - 8}));
  std::vector<Seen> opened = Only(TakeSeen(), {WM_ENTERMENULOOP});
  EXPECT_EQ(opened.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(expectGolden("mdi_menu_file_open.png", true));
  ASSERT_TRUE(in.Click(POINT{bar.x + 20, bar.y + 10}));
  std::vector<Seen> cmds = Only(TakeSeen(), {WM_COMMAND, WM_EXITMENULOOP});
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].msg, UINT(WM_EXITMENULOOP));
  EXPECT_EQ(cmds[1].msg, UINT(WM_COMMAND));
  EXPECT_EQ(LOWORD(cmds[1].w), kIdOpen);

  // A click outside every window while a menu shows ends the loop with nothing.
  ASSERT_TRUE(in.Click(POINT{bar.x + 12, bar.y - 8}));
  ASSERT_TRUE(in.Click(POINT{900, 700}));
  std::vector<Seen> outside = Only(TakeSeen(), {WM_ENTERMENULOOP, WM_EXITMENULOOP, WM_COMMAND});
  ASSERT_EQ(outside.size(), 2u);
  EXPECT_EQ(outside[1].msg, UINT(WM_EXITMENULOOP));

  // F10 opens the bar at its first item; Escape closes it.
  ASSERT_TRUE(in.Key("F10", VK_F10));
  EXPECT_EQ(Only(TakeSeen(), {WM_ENTERMENULOOP}).size(), 1u);
  ASSERT_NO_FATAL_FAILURE(expectGolden("mdi_menu_f10.png"));
  ASSERT_TRUE(in.Key("Escape", VK_ESCAPE));
  EXPECT_EQ(Only(TakeSeen(), {WM_EXITMENULOOP}).size(), 1u);

  // The frame sized by its bottom-right corner: the client follows, and the
  // frame, its bar and the children's frames are drawn again.
  RECT fr = WindowRect(s.frame);
  ASSERT_TRUE(in.Drag(POINT{fr.right - 2, fr.bottom - 2}, POINT{fr.right + 58, fr.bottom + 38}));
  RECT sized = WindowRect(s.frame);
  EXPECT_EQ(sized.right - sized.left, 540);
  EXPECT_EQ(sized.bottom - sized.top, 400);
  ASSERT_NO_FATAL_FAILURE(expectGolden("mdi_menu_sized.png"));
}

TEST(X11Headless, MdiSceneGoldens) {
  unsetenv("KESTRUM_DISPLAY");
  WinTestDisplayClose();
  ASSERT_FALSE(WinTestDisplayIsX11());
  MdiScene s;
  SceneStopper stopper{&s};
  ASSERT_NO_FATAL_FAILURE(StartScene(&s));
  RunSceneScript(s, false);
  StopScene(&s);
  EXPECT_EQ(s.loopEnd.load(), 0);
}

TEST_F(X11Test, MdiSceneOnTheServer) {
  ASSERT_TRUE(WinTestDisplayIsX11());
  MdiScene s;
  SceneStopper stopper{&s};
  ASSERT_NO_FATAL_FAILURE(StartScene(&s));
  RunSceneScript(s, true);

  // Typing reaches the active child: virtual keys and characters; F10 opens the bar.
  TakeSeen();
  ASSERT_TRUE(Xdotool({"type", "--delay", "0", "Ab1"}));
  ASSERT_TRUE(Xdotool({"key", "shift+Tab"}));
  ASSERT_TRUE(Xdotool({"key", "F10"}));
  ASSERT_TRUE(WinTestIdle(s.tid, kWait));
  std::vector<Seen> seen = TakeSeen();
  std::vector<WPARAM> downs, sysDowns;
  std::u16string chars;
  for (const Seen& e : seen) {
    if (e.hwnd != s.a) continue;
    if (e.msg == WM_KEYDOWN) downs.push_back(e.w);
    if (e.msg == WM_SYSKEYDOWN) sysDowns.push_back(e.w);
    if (e.msg == WM_CHAR) chars += char16_t(e.w);
  }
  EXPECT_EQ(downs, (std::vector<WPARAM>{VK_SHIFT, 'A', 'B', '1', VK_SHIFT, VK_TAB}));
  EXPECT_EQ(sysDowns, std::vector<WPARAM>{VK_F10});
  EXPECT_EQ(chars, u"Ab1\t");
  EXPECT_EQ(Only(seen, {WM_ENTERMENULOOP}).size(), 1u);
  ASSERT_TRUE(Xdotool({"key", "Escape"}));
  ASSERT_TRUE(WinTestIdle(s.tid, kWait));
  EXPECT_EQ(Only(TakeSeen(), {WM_EXITMENULOOP}).size(), 1u);
  StopScene(&s);
  EXPECT_EQ(s.loopEnd.load(), 0);
}

// ---- A lost connection -----------------------------------------------------------

TEST_F(X11Test, XvfbKilledEndsEveryWindowThreadsLoopWithOneLine) {
  ASSERT_TRUE(WinTestDisplayIsX11());
  StartUi(&ui_, WS_POPUP | WS_VISIBLE, RECT{100, 80, 400, 280});
  StartUi(&other_, WS_POPUP | WS_VISIBLE, RECT{500, 80, 700, 280});
  xvfb_.Stop(SIGKILL);
  // Each loop ends with WM_QUIT and its thread ends.
  EXPECT_TRUE(Finish(ui_.thread));
  EXPECT_TRUE(Finish(other_.thread));
  ui_.thread = other_.thread = nullptr;
  EXPECT_EQ(ui_.loopEnd.load(), 0);
  EXPECT_EQ(other_.loopEnd.load(), 0);
  std::vector<std::string> lines = WinTestTakeDebugLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("X connection is lost"), std::string::npos);
  // Nothing hangs after: the test API answers at once.
  EXPECT_FALSE(WinTestDisplayIsX11());
  cairo_surface_t* screen = WinTestCaptureScreen();  // composed headless again
  EXPECT_TRUE(screen);
  if (screen) cairo_surface_destroy(screen);
}

// Xvfb killed while the scene's thread runs a loop of the layer (started by
// command, told by entered), and another window thread waits: the loop ends,
// then each thread's own loop, with one line.
void KillXvfbDuringLoop(xtest::Server* xvfb, UiSide* other, WPARAM command, UINT entered) {
  ASSERT_TRUE(WinTestDisplayIsX11());
  MdiScene s;
  SceneStopper stopper{&s};
  ASSERT_NO_FATAL_FAILURE(StartScene(&s));
  StartUi(other, WS_POPUP | WS_VISIBLE, RECT{600, 80, 800, 280});
  TakeSeen();
  PostMessage(s.frame, WM_SYSCOMMAND, command, 0);
  ASSERT_TRUE(WinTestIdle(s.tid, kWait));
  ASSERT_EQ(Only(TakeSeen(), {entered}).size(), 1u);
  xvfb->Stop(SIGKILL);
  EXPECT_TRUE(Finish(s.thread));
  EXPECT_TRUE(Finish(other->thread));
  s.thread = other->thread = nullptr;
  EXPECT_EQ(s.loopEnd.load(), 0);
  EXPECT_EQ(other->loopEnd.load(), 0);
  std::vector<std::string> lines = WinTestTakeDebugLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("X connection is lost"), std::string::npos);
  EXPECT_FALSE(WinTestDisplayIsX11());
}

TEST_F(X11Test, XvfbKilledDuringAMenuLoopEndsEveryLoop) {
  KillXvfbDuringLoop(&xvfb_, &other_, SC_KEYMENU, WM_ENTERMENULOOP);
}

TEST_F(X11Test, XvfbKilledDuringAMoveLoopEndsEveryLoop) {
  KillXvfbDuringLoop(&xvfb_, &other_, SC_MOVE, WM_ENTERSIZEMOVE);
}

}  // namespace
