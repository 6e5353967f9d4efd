// MDI: a frame, a superclassed "MDICLIENT" and its children; activation by
// injected clicks and keys, the looks that follow it, arranging, closing.
#include <algorithm>
#include <string>

#include "drawtest.h"
#include "uitestutil.h"

namespace {

constexpr COLORREF kNavy = 0x000080;  // an active caption
constexpr COLORREF kGrey = 0x808080;  // an inactive caption

struct Msg {
  HWND hwnd;
  UINT msg;
  WPARAM w;
  LPARAM l;
};
std::vector<Msg> gLog;  // the test thread's only
HWND gClient = nullptr;
WNDPROC gSystemClientProc = nullptr;

void Log(HWND h, UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case WM_MDIACTIVATE:
    case WM_NCACTIVATE:
    case WM_CHILDACTIVATE:
    case WM_PARENTNOTIFY:
    case WM_SYSCOMMAND:
    case WM_MDIDESTROY:
    case WM_DESTROY: gLog.push_back({h, msg, w, l}); break;
    default: break;
  }
}

std::vector<Msg> Take(UINT msg) {
  std::vector<Msg> out;
  for (const Msg& m : gLog)
    if (m.msg == msg) out.push_back(m);
  return out;
}

LRESULT FrameProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  Log(h, msg, w, l);
  return DefFrameProc(h, gClient, msg, w, l);
}

LRESULT ClientProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  Log(h, msg, w, l);
  if (msg == WM_ERASEBKGND) {  // the superclass erases itself, as the application's does
    FillClient(h, reinterpret_cast<HDC>(w), RGB(112, 128, 144));
    return 1;
  }
  return CallWindowProc(gSystemClientProc, h, msg, w, l);
}

LRESULT ChildProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  Log(h, msg, w, l);
  if (msg == WM_CREATE) {
    // The caller's value comes through the MDI creation record.
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
    auto* mcs = static_cast<MDICREATESTRUCTW*>(cs->lpCreateParams);
    SetWindowLongPtr(h, GWLP_USERDATA, mcs->lParam);
  }
  if (msg == WM_PAINT) {
    PaintWhite(h);
    return 0;
  }
  return DefMDIChildProc(h, msg, w, l);
}

void RegisterClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASS frame{0, FrameProc, u"MdiFrame"};
    RegisterClass(&frame);
    WNDCLASS child{0, ChildProc, u"MdiChild"};
    RegisterClass(&child);
    // The client: a copy of the system class under another name and procedure.
    gSystemClientProc = RegisterMdiClientCopy(u"TestMdiClient", ClientProc);
    ASSERT_NE(gSystemClientProc, nullptr);
  });
}

// The message loop of an MDI program.
void MdiPump() {
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (TranslateMDISysAccel(gClient, &m)) continue;
    TranslateMessage(&m);
    DispatchMessage(&m);
  }
}

// Each key is taken before the next is pressed: a key goes to the focus of its time.
void CtrlKey(int vk, bool shift = false) {
  const std::pair<int, bool> keys[] = {{VK_CONTROL, true}, {VK_SHIFT, true}, {vk, true},
                                       {vk, false},        {VK_SHIFT, false}, {VK_CONTROL, false}};
  for (const auto& [k, down] : keys) {
    if (k == VK_SHIFT && !shift) continue;
    WinTestKey(k, down);
    MdiPump();
  }
}

std::string Str(const RECT& r) {
  return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
         std::to_string(r.right) + "," + std::to_string(r.bottom) + ")";
}

bool Same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

constexpr DWORD kChildStyle =
    WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_VISIBLE;

// A frame at (40, 40), 480 x 360, its client 472 x 334 at screen (44, 62);
// children A and B, C minimised; B active.
class MdiTest : public WinTest {
 protected:
  void SetUp() override {
    WinTest::SetUp();
    RegisterClasses();
    frame_ = CreateWindowExW(0, u"MdiFrame", u"Kestrum", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                             40, 40, 480, 360, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(frame_);
    RECT fc;
    GetClientRect(frame_, &fc);
    struct {
      CLIENTCREATESTRUCT ccs;
      void* object;
    } record{{nullptr, 0x4000}, this};
    gClient = CreateWindowExW(0, u"TestMdiClient", nullptr,
                              WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | MDIS_ALLCHILDSTYLES, 0, 0,
                              fc.right, fc.bottom, frame_, nullptr, nullptr, &record);
    ASSERT_TRUE(gClient);
    ShowWindow(frame_, SW_SHOW);
    a_ = Child(u"Backups", 10, 10);
    b_ = Child(u"Restore", 150, 70);
    c_ = Child(u"Log", 60, 40);
    ShowWindow(c_, SW_MINIMIZE);
    SendMessage(gClient, WM_MDIACTIVATE, WPARAM(b_), 0);
    MdiPump();
    gLog.clear();
  }
  void TearDown() override {
    if (IsWindow(frame_)) DestroyWindow(frame_);
    gClient = nullptr;
    MdiPump();
    WinTest::TearDown();
  }
  HWND Child(const char16_t* title, int x, int y, int w = 220, int h = 150) {
    HWND c = CreateMDIWindow(u"MdiChild", title, kChildStyle, x, y, w, h, gClient, nullptr, 7);
    EXPECT_TRUE(c);
    return c;
  }
  // Another top-level, taking activation from the frame.
  HWND OtherWindow() {
    RegisterUiClasses();
    return CreateWindowExW(0, u"UiLog", u"Other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 700, 100, 200,
                           150, nullptr, nullptr, nullptr, nullptr);
  }
  // hwnd's window rectangle in the client's coordinates.
  RECT InClient(HWND hwnd) {
    RECT r;
    GetWindowRect(hwnd, &r);
    POINT o{0, 0};
    ClientToScreen(gClient, &o);
    return RECT{r.left - o.x, r.top - o.y, r.right - o.x, r.bottom - o.y};
  }
  // A click at a point of the client's coordinates.
  void ClickAt(int x, int y) {
    POINT p{x, y};
    ClientToScreen(gClient, &p);
    WinTestClick(p.x, p.y);
    MdiPump();
  }
  // The caption colour of a child, probed in the frame's capture.
  COLORREF CaptionOf(HWND child) {
    RECT r = InClient(child);
    cairo_surface_t* cap = WinTestCaptureWindow(frame_);
    COLORREF c = PixelAt(cap, 4 + r.left + 150, 22 + r.top + 8);
    cairo_surface_destroy(cap);
    return c;
  }
  HWND frame_ = nullptr, a_ = nullptr, b_ = nullptr, c_ = nullptr;
};

TEST_F(MdiTest, ChildrenAreMadeInTheClient) {
  EXPECT_EQ(GetParent(a_), gClient);
  EXPECT_EQ(GetWindowLongPtr(a_, GWLP_USERDATA), 7);  // lParam through MDICREATESTRUCTW
  EXPECT_EQ(GetWindowLongPtr(a_, GWLP_ID), 0x4000);
  EXPECT_EQ(GetWindowLongPtr(c_, GWLP_ID), 0x4002);
  EXPECT_TRUE(GetWindowLongPtr(a_, GWL_EXSTYLE) & WS_EX_MDICHILD);
  // The maximise box is not offered, and SC_MAXIMIZE does nothing.
  EXPECT_FALSE(GetWindowLongPtr(a_, GWL_STYLE) & WS_MAXIMIZEBOX);
  RECT before = InClient(a_);
  SendMessage(a_, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
  MdiPump();
  EXPECT_FALSE(IsZoomed(a_));
  EXPECT_TRUE(Same(InClient(a_), before)) << Str(InClient(a_));
  // Defaults: three quarters of the client, at the next cascade step.
  HWND d = CreateMDIWindow(u"MdiChild", u"D", kChildStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, gClient, nullptr, 0);
  EXPECT_TRUE(Same(InClient(d), RECT{40, 40, 40 + 354, 40 + 250})) << Str(InClient(d));
  // The system class itself erases with the workspace grey.
  HWND plain = CreateWindowExW(0, u"MDICLIENT", nullptr, WS_CHILD | WS_VISIBLE, 380, 160, 80, 80,
                               gClient, nullptr, nullptr, nullptr);
  ASSERT_TRUE(plain);
  MdiPump();
  cairo_surface_t* cap = WinTestCaptureWindow(frame_);
  RECT pr = InClient(plain);
  EXPECT_EQ(PixelAt(cap, 4 + pr.left + 40, 22 + pr.top + 40), kGrey);
  DestroyWindow(plain);
  cairo_surface_destroy(cap);
  // Only an MDI client holds MDI children.
  SetLastError(0);
  EXPECT_FALSE(CreateMDIWindow(u"MdiChild", u"X", kChildStyle, 0, 0, 100, 100, frame_, nullptr,
                               0));
  EXPECT_EQ(GetLastError(), 1400u);
  EXPECT_FALSE(CreateMDIWindow(u"NoSuchClass", u"X", kChildStyle, 0, 0, 100, 100, gClient,
                               nullptr, 0));
  EXPECT_EQ(GetLastError(), 1407u);
}

TEST_F(MdiTest, FrameWithThreeChildrenMatchesGolden) {
  cairo_surface_t* cap = WinTestCaptureWindow(frame_);
  ASSERT_NE(cap, nullptr);
  WinGolden g = WinTestCompareGolden(cap, GoldenPath("mdi_frame.png"), OutputFolder());
  EXPECT_TRUE(g.matched) << g.message;
  cairo_surface_destroy(cap);
  EXPECT_EQ(CaptionOf(b_), kNavy);
  EXPECT_EQ(CaptionOf(a_), kGrey);
  // The minimised child sits at the client's bottom-left.
  EXPECT_TRUE(IsIconic(c_));
  EXPECT_TRUE(Same(InClient(c_), RECT{0, 310, 160, 334})) << Str(InClient(c_));
  EXPECT_EQ(GetFocus(), b_);
}

TEST_F(MdiTest, ClickActivatesAChildAndTheLooksFollow) {
  ClickAt(60, 100);  // A's client, clear of B
  auto acts = Take(WM_MDIACTIVATE);
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(acts[0].hwnd, b_);  // the one losing, then the one gaining
  EXPECT_EQ(acts[1].hwnd, a_);
  for (const Msg& m : acts) {
    EXPECT_EQ(HWND(m.w), b_);
    EXPECT_EQ(HWND(m.l), a_);
  }
  auto looks = Take(WM_NCACTIVATE);
  ASSERT_EQ(looks.size(), 2u);
  EXPECT_EQ(looks[0].hwnd, b_);
  EXPECT_EQ(looks[0].w, 0u);
  EXPECT_EQ(looks[1].hwnd, a_);
  EXPECT_EQ(looks[1].w, 1u);
  ASSERT_FALSE(Take(WM_PARENTNOTIFY).empty());
  EXPECT_EQ(Take(WM_PARENTNOTIFY)[0].hwnd, gClient);
  EXPECT_EQ(LOWORD(Take(WM_PARENTNOTIFY)[0].w), WM_LBUTTONDOWN);
  EXPECT_EQ(Take(WM_CHILDACTIVATE).size(), 1u);
  EXPECT_EQ(GetTopWindow(gClient), a_);
  EXPECT_EQ(GetFocus(), a_);
  EXPECT_EQ(CaptionOf(a_), kNavy);
  EXPECT_EQ(CaptionOf(b_), kGrey);

  // A click on B's caption brings it back; a click on the active child changes nothing.
  gLog.clear();
  ClickAt(300, 78);
  EXPECT_EQ(Take(WM_MDIACTIVATE).size(), 2u);
  EXPECT_EQ(GetTopWindow(gClient), b_);
  EXPECT_EQ(CaptionOf(b_), kNavy);
  gLog.clear();
  ClickAt(300, 150);
  EXPECT_TRUE(Take(WM_MDIACTIVATE).empty());

  // The active child's look follows the frame's activation.
  HWND other = OtherWindow();
  MdiPump();
  EXPECT_EQ(CaptionOf(b_), kGrey);
  SetActiveWindow(frame_);
  MdiPump();
  EXPECT_EQ(CaptionOf(b_), kNavy);
  EXPECT_EQ(GetFocus(), b_);
  DestroyWindow(other);
}

TEST_F(MdiTest, ClickOnAnInactiveFrameActivatesFrameAndChild) {
  HWND other = OtherWindow();
  MdiPump();
  gLog.clear();
  ClickAt(60, 100);
  EXPECT_EQ(GetActiveWindow(), frame_);
  EXPECT_EQ(GetTopWindow(gClient), a_);
  EXPECT_EQ(GetFocus(), a_);
  EXPECT_EQ(CaptionOf(a_), kNavy);
  EXPECT_EQ(CaptionOf(b_), kGrey);
  DestroyWindow(other);
}

TEST_F(MdiTest, DisabledChildIsNotActivated) {
  EnableWindow(a_, 0);
  ClickAt(60, 100);   // A's client
  ClickAt(100, 18);   // A's caption
  EXPECT_TRUE(Take(WM_MDIACTIVATE).empty());
  EXPECT_EQ(GetTopWindow(gClient), b_);
  EXPECT_EQ(CaptionOf(a_), kGrey);
  EXPECT_EQ(CaptionOf(b_), kNavy);
  // Ctrl+F6 passes it by: B, C (minimised), then B again.
  CtrlKey(VK_F6);
  EXPECT_EQ(GetTopWindow(gClient), c_);
  CtrlKey(VK_F6);
  EXPECT_EQ(GetTopWindow(gClient), b_);
  // Ctrl+F4 with a disabled active child is not taken.
  SendMessage(gClient, WM_MDIACTIVATE, WPARAM(a_), 0);
  MSG m{a_, WM_KEYDOWN, VK_F4, 0, 0, {}};
  WinTestKey(VK_CONTROL, true);
  MdiPump();
  EXPECT_FALSE(TranslateMDISysAccel(gClient, &m));
  WinTestKey(VK_CONTROL, false);
  MdiPump();
}

TEST_F(MdiTest, CtrlF6CyclesAndCtrlF4Closes) {
  // Z-order B, C, A: each Ctrl+F6 activates the next and sends the last to the bottom.
  const HWND want[] = {c_, a_, b_, c_};
  for (HWND w : want) {
    gLog.clear();
    CtrlKey(VK_F6);
    EXPECT_EQ(GetTopWindow(gClient), w);
    auto cmds = Take(WM_SYSCOMMAND);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].w & 0xFFF0, WPARAM(SC_NEXTWINDOW));
  }
  // Now C, A, B: Ctrl+Shift+F6 takes the bottom one.
  CtrlKey(VK_F6, true);
  EXPECT_EQ(GetTopWindow(gClient), b_);
  EXPECT_EQ(GetFocus(), b_);
  // Ctrl+F4 closes the active child; the next one takes over.
  gLog.clear();
  CtrlKey(VK_F4);
  auto cmds = Take(WM_SYSCOMMAND);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].hwnd, b_);
  EXPECT_EQ(cmds[0].w & 0xFFF0, WPARAM(SC_CLOSE));
  EXPECT_FALSE(IsWindow(b_));
  EXPECT_EQ(Take(WM_MDIDESTROY).size(), 1u);
  EXPECT_EQ(GetTopWindow(gClient), c_);
  EXPECT_EQ(GetFocus(), c_);
  EXPECT_EQ(GetWindowLongPtr(a_, GWLP_ID), 0x4000);
  EXPECT_EQ(GetWindowLongPtr(c_, GWLP_ID), 0x4001);  // ids close up
  // Keys without Ctrl, or other keys with it, are left to the loop.
  MSG f6{c_, WM_KEYDOWN, VK_F6, 0, 0, {}};
  EXPECT_FALSE(TranslateMDISysAccel(gClient, &f6));
  EXPECT_FALSE(TranslateMDISysAccel(gClient, nullptr));
}

TEST_F(MdiTest, DestroyedActiveChildPassesActivationOn) {
  DestroyWindow(b_);  // without WM_MDIDESTROY
  MdiPump();
  EXPECT_EQ(GetTopWindow(gClient), c_);
  EXPECT_EQ(GetFocus(), c_);
  SendMessage(gClient, WM_MDIDESTROY, WPARAM(c_), 0);
  SendMessage(gClient, WM_MDIDESTROY, WPARAM(frame_), 0);  // not a child: nothing
  EXPECT_FALSE(IsWindow(c_));
  EXPECT_TRUE(IsWindow(frame_));
  EXPECT_EQ(GetFocus(), a_);
  SendMessage(gClient, WM_MDIDESTROY, WPARAM(a_), 0);
  EXPECT_EQ(GetFocus(), gClient);  // no child left: the client has it
  EXPECT_EQ(SendMessage(gClient, WM_MDINEXT, 0, 0), 0);
  EXPECT_EQ(SendMessage(gClient, WM_MDITILE, MDITILE_VERTICAL, 0), 0);
}

TEST_F(MdiTest, TileAndIconArrangementPositions) {
  HWND d = Child(u"D", 30, 30);
  HWND e = Child(u"E", 40, 40);
  ShowWindow(e, SW_MINIMIZE);
  SetWindowPos(c_, nullptr, 300, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  MdiPump();
  // Z-order now E, D, B, C, A; E and C minimised. Client 472 x 334, icons 160 x 24.
  struct Row {
    const char* what;
    UINT msg;
    WPARAM how;
    std::vector<std::pair<HWND*, RECT>> want;
  };
  HWND* A = &a_;
  HWND* B = &b_;
  HWND* C = &c_;
  HWND* D = &d;
  HWND* E = &e;
  const Row rows[] = {
      {"icons: the lowest first, then left to right",
       WM_MDIICONARRANGE,
       0,
       {{E, {0, 310, 160, 334}}, {C, {160, 310, 320, 334}}}},
      {"three side by side above the icons",
       WM_MDITILE,
       MDITILE_VERTICAL,
       {{D, {0, 0, 157, 310}}, {B, {157, 0, 314, 310}}, {A, {314, 0, 472, 310}}}},
      {"three one above another",
       WM_MDITILE,
       MDITILE_HORIZONTAL,
       {{D, {0, 0, 472, 103}}, {B, {0, 103, 472, 206}}, {A, {0, 206, 472, 310}}}},
  };
  for (const Row& r : rows) {
    SendMessage(gClient, r.msg, r.how, 0);
    MdiPump();
    for (const auto& [w, rect] : r.want)
      EXPECT_TRUE(Same(InClient(*w), rect)) << r.what << ": " << Str(InClient(*w));
  }
  // Four in two columns of two; with a disabled one skipped, three again.
  ShowWindow(e, SW_RESTORE);  // E on top
  MdiPump();
  EXPECT_TRUE(SendMessage(gClient, WM_MDITILE, MDITILE_VERTICAL, 0));
  struct Want {
    HWND* w;
    RECT rect;
  } four[] = {{E, {0, 0, 236, 155}},
              {D, {0, 155, 236, 310}},
              {B, {236, 0, 472, 155}},
              {A, {236, 155, 472, 310}}};
  for (const Want& x : four) EXPECT_TRUE(Same(InClient(*x.w), x.rect)) << Str(InClient(*x.w));
  EnableWindow(d, 0);
  SendMessage(gClient, WM_MDITILE, MDITILE_VERTICAL | MDITILE_SKIPDISABLED, 0);
  Want three[] = {{E, {0, 0, 157, 310}}, {B, {157, 0, 314, 310}}, {A, {314, 0, 472, 310}}};
  for (const Want& x : three) EXPECT_TRUE(Same(InClient(*x.w), x.rect)) << Str(InClient(*x.w));
  // A smaller client keeps its minimised children along its bottom.
  MoveWindow(gClient, 0, 0, 400, 250, 1);
  MdiPump();
  EXPECT_TRUE(Same(InClient(c_), RECT{0, 226, 160, 250})) << Str(InClient(c_));
  // So does the frame's default, sizing the client to its own client area.
  SetWindowPos(frame_, nullptr, 0, 0, 480, 300, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  MdiPump();
  RECT cr;
  GetClientRect(gClient, &cr);
  EXPECT_TRUE(Same(cr, RECT{0, 0, 472, 274})) << Str(cr);
  EXPECT_TRUE(Same(InClient(c_), RECT{0, 250, 160, 274})) << Str(InClient(c_));
}

TEST_F(MdiTest, RestoringAMinimisedChildActivatesIt) {
  SendMessage(c_, WM_SYSCOMMAND, SC_RESTORE, 0);
  MdiPump();
  EXPECT_FALSE(IsIconic(c_));
  EXPECT_EQ(GetTopWindow(gClient), c_);
  EXPECT_EQ(GetFocus(), c_);
  EXPECT_TRUE(Same(InClient(c_), RECT{60, 40, 280, 190})) << Str(InClient(c_));
}

}  // namespace
