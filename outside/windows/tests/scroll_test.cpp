// Scroll bars: their information and its limits, a window's own bars shown and
// hidden, presses on arrows and page areas repeating on the injected clock,
// thumb drags, and how they look, enabled and disabled.
#include <atomic>
#include <mutex>
#include <vector>

#include "drawtest.h"
#include "uitestutil.h"

namespace {

constexpr UINT kSetInfo = WM_USER;       // wParam bar (SB_CTL: the control), lParam SCROLLINFO*
constexpr UINT kEnable = WM_USER + 1;    // wParam bar, lParam arrows
constexpr UINT kAutoApply = WM_USER + 2;  // wParam: apply the codes to the position (else only log)
constexpr int kCtlId = 7;

struct Scroll {
  HWND from;    // the window told
  UINT msg;     // WM_HSCROLL or WM_VSCROLL
  int code;     // SB_*
  int hiword;   // HIWORD(wParam)
  LPARAM lp;    // 0 or the control
  int trackPos; // GetScrollInfo's SIF_TRACKPOS as the message came
};

std::mutex gMu;
std::vector<Scroll> gLog;  // guarded by gMu
std::atomic<bool> gApply{true};

// A clock that moves only when the test moves it, so repeats fall on exact times.
std::atomic<uint64_t> gNow{1000000};
uint64_t FrozenNow() { return gNow.load(); }

std::vector<Scroll> Take() {
  std::lock_guard<std::mutex> lock(gMu);
  return std::exchange(gLog, {});
}

std::vector<int> Codes(const std::vector<Scroll>& log) {
  std::vector<int> out;
  for (const Scroll& s : log) out.push_back(s.code);
  return out;
}

// The application: logs every scroll message and, as an application does,
// moves the position by the code.
LRESULT AppProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case WM_HSCROLL:
    case WM_VSCROLL: {
      HWND bar = l ? HWND(l) : h;
      int which = l ? SB_CTL : (msg == WM_VSCROLL ? SB_VERT : SB_HORZ);
      SCROLLINFO si{sizeof(si), SIF_ALL, 0, 0, 0, 0, 0};
      GetScrollInfo(bar, which, &si);
      {
        std::lock_guard<std::mutex> lock(gMu);
        gLog.push_back({h, msg, int(LOWORD(w)), int(HIWORD(w)), l, si.nTrackPos});
      }
      if (!gApply) return 0;
      int pos = si.nPos;
      switch (LOWORD(w)) {
        case SB_LINEUP: pos -= 1; break;
        case SB_LINEDOWN: pos += 1; break;
        case SB_PAGEUP: pos -= int(si.nPage); break;
        case SB_PAGEDOWN: pos += int(si.nPage); break;
        case SB_THUMBTRACK: pos = si.nTrackPos; break;
        case SB_THUMBPOSITION: pos = HIWORD(w); break;
        default: return 0;
      }
      SCROLLINFO set{sizeof(set), SIF_POS, 0, 0, 0, pos, 0};
      SetScrollInfo(bar, which, &set, 1);
      return 0;
    }
    case kSetInfo: {
      HWND target = w == SB_CTL ? GetDlgItem(h, kCtlId) : h;
      return SetScrollInfo(target, int(w), reinterpret_cast<SCROLLINFO*>(l), 1);
    }
    case kEnable: {
      HWND target = w == SB_CTL ? GetDlgItem(h, kCtlId) : h;
      return EnableScrollBar(target, UINT(w), UINT(l));
    }
    case WM_PAINT: PaintWhite(h); return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProc(h, msg, w, l);
  }
}

// A frame at (100, 100), 300 x 260, with both own bars, holding a vertical
// scroll bar control 16 x 200 at (20, 10) of its client.
class ScrollTest : public WinTest {
 protected:
  void SetUp() override {
    WinTest::SetUp();
    WinSetClock(FrozenNow);
    EnsureClass(u"ScrollApp", AppProc);
    gApply = true;
    thread_ = Spawn(
        [this] {
          HWND h = CreateWindowExW(0, u"ScrollApp", u"Scroll", WS_OVERLAPPEDWINDOW | WS_VISIBLE |
                                                                WS_HSCROLL | WS_VSCROLL,
                                   100, 100, 300, 260, nullptr, nullptr, nullptr, nullptr);
          CreateWindowExW(0, u"scrollbar", nullptr, WS_CHILD | WS_VISIBLE | SBS_VERT, 20, 10, 16,
                          200, h, reinterpret_cast<HMENU>(kCtlId), nullptr, nullptr);
          hwnd_.store(h);
          RunMessageLoop();
          return 0u;
        },
        &tid_);
    while (!hwnd_.load()) ASSERT_TRUE(WinTestIdle(tid_, kWait) || hwnd_.load());
    SetInfo(SB_CTL, 0, 100, 10, 0);
    SetInfo(SB_VERT, 0, 100, 10, 0);
    SetInfo(SB_HORZ, 0, 50, 25, 0);
    ASSERT_TRUE(Idle());
    Take();
  }
  void TearDown() override {
    if (thread_) {
      PostMessage(hwnd_.load(), WM_CLOSE, 0, 0);
      EXPECT_TRUE(Finish(thread_));
    }
    WinTest::TearDown();
  }
  bool Idle() { return WinTestIdle(tid_, kWait); }
  HWND Hwnd() const { return hwnd_.load(); }
  HWND Ctl() const { return GetDlgItem(hwnd_.load(), kCtlId); }
  int SetInfo(int bar, int min, int max, UINT page, int pos, UINT extra = 0) {
    SCROLLINFO si{sizeof(si), SIF_RANGE | SIF_PAGE | SIF_POS | extra, min, max, page, pos, 0};
    return int(SendMessage(Hwnd(), kSetInfo, WPARAM(bar), reinterpret_cast<LPARAM>(&si)));
  }
  SCROLLINFO Info(int bar) {
    SCROLLINFO si{sizeof(si), SIF_ALL, 0, 0, 0, 0, 0};
    EXPECT_TRUE(GetScrollInfo(bar == SB_CTL ? Ctl() : Hwnd(), bar, &si));
    return si;
  }
  // The control's top-left on the screen; the frame's client origin.
  POINT CtlAt() {
    POINT p{0, 0};
    ClientToScreen(Ctl(), &p);
    return p;
  }
  void Press(int x, int y) {
    WinTestMouseMove(x, y);
    ASSERT_TRUE(Idle());
    WinTestMouseButton(0, true);
    ASSERT_TRUE(Idle());
  }
  void Release() {
    WinTestMouseButton(0, false);
    ASSERT_TRUE(Idle());
  }
  void Tick(uint64_t ms) {
    gNow += ms;
    WinClockChanged();
    ASSERT_TRUE(Idle());
  }

  HANDLE thread_ = nullptr;
  DWORD tid_ = 0;
  std::atomic<HWND> hwnd_{nullptr};
};

// ---- Information -----------------------------------------------------------------------

TEST_F(ScrollTest, InformationIsKeptWithinItsLimits) {
  struct Case {
    int min, max;
    UINT page;
    int pos;
    int wantMax;
    UINT wantPage;
    int wantPos;
  } cases[] = {
      {0, 100, 10, 50, 100, 10, 50},
      {0, 100, 10, 200, 100, 10, 91},   // past the end: max - page + 1
      {0, 100, 10, -5, 100, 10, 0},     // before the start
      {0, 100, 0, 100, 100, 0, 100},    // no page: up to max
      {0, 100, 500, 30, 100, 101, 0},   // page no bigger than the range
      {10, 5, 0, 7, 10, 0, 10},         // max below min is min
      {-50, 50, 20, -60, 50, 20, -50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << ".." << c.max << " page " << c.page << " pos " << c.pos);
    EXPECT_EQ(SetInfo(SB_CTL, c.min, c.max, c.page, c.pos), c.wantPos);
    SCROLLINFO si = Info(SB_CTL);
    EXPECT_EQ(si.nMin, c.min);
    EXPECT_EQ(si.nMax, c.wantMax);
    EXPECT_EQ(si.nPage, c.wantPage);
    EXPECT_EQ(si.nPos, c.wantPos);
    EXPECT_EQ(si.nTrackPos, c.wantPos);  // not tracking: the position
  }
  // Only what the mask names changes.
  SetInfo(SB_CTL, 0, 100, 10, 40);
  SCROLLINFO pos{sizeof(pos), SIF_POS, 0, 0, 0, 60, 0};
  EXPECT_EQ(SendMessage(Hwnd(), kSetInfo, SB_CTL, reinterpret_cast<LPARAM>(&pos)), 60);
  EXPECT_EQ(Info(SB_CTL).nMax, 100);
  EXPECT_EQ(Info(SB_CTL).nPage, 10u);
}

TEST_F(ScrollTest, BadCallsFail) {
  SCROLLINFO si{sizeof(si), SIF_ALL, 0, 0, 0, 0, 0};
  SCROLLINFO small{sizeof(si) - 4, SIF_ALL, 0, 0, 0, 0, 0};
  SetLastError(0);
  EXPECT_FALSE(GetScrollInfo(Ctl(), SB_CTL, &small));
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_FALSE(GetScrollInfo(Ctl(), 9, &si));
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_FALSE(GetScrollInfo(Hwnd(), SB_CTL, &si));  // the frame is no scroll bar control
  EXPECT_EQ(GetLastError(), 1447u);
  EXPECT_FALSE(GetScrollInfo(reinterpret_cast<HWND>(uintptr_t(0x7FFFFF)), SB_VERT, &si));
  EXPECT_EQ(GetLastError(), 1400u);
  EXPECT_EQ(SetScrollInfo(Ctl(), SB_CTL, &small, 0), 0);
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_FALSE(EnableScrollBar(Hwnd(), SB_CTL, ESB_DISABLE_BOTH));
  EXPECT_EQ(GetLastError(), 1447u);
  EXPECT_FALSE(EnableScrollBar(Ctl(), SB_CTL, 7));
  EXPECT_EQ(GetLastError(), 87u);
  // Enabling what is enabled changes nothing.
  EXPECT_FALSE(SendMessage(Hwnd(), kEnable, SB_CTL, ESB_ENABLE_BOTH));
  EXPECT_TRUE(SendMessage(Hwnd(), kEnable, SB_CTL, ESB_DISABLE_BOTH));
}

TEST_F(ScrollTest, OwnBarGoesWhenNothingIsLeftToScrollUnlessKeptDisabled) {
  RECT before;
  GetClientRect(Hwnd(), &before);
  // Everything fits in a page: the vertical bar goes and the client widens.
  SetInfo(SB_VERT, 0, 9, 10, 0);
  ASSERT_TRUE(Idle());
  RECT after;
  GetClientRect(Hwnd(), &after);
  EXPECT_FALSE(GetWindowLongPtr(Hwnd(), GWL_STYLE) & WS_VSCROLL);
  EXPECT_EQ(after.right, before.right + GetSystemMetrics(SM_CXVSCROLL));
  // Room to scroll again: back.
  SetInfo(SB_VERT, 0, 100, 10, 0);
  ASSERT_TRUE(Idle());
  GetClientRect(Hwnd(), &after);
  EXPECT_TRUE(GetWindowLongPtr(Hwnd(), GWL_STYLE) & WS_VSCROLL);
  EXPECT_EQ(after.right, before.right);
  // SIF_DISABLENOSCROLL keeps it, disabled; presses on it do nothing.
  SetInfo(SB_VERT, 0, 9, 10, 0, SIF_DISABLENOSCROLL);
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(GetWindowLongPtr(Hwnd(), GWL_STYLE) & WS_VSCROLL);
  RECT w;
  GetWindowRect(Hwnd(), &w);
  Press(w.right - 4 - 8, w.bottom - 4 - 16 - 8);  // its down arrow
  Release();
  EXPECT_TRUE(Take().empty());
}

// ---- Presses ---------------------------------------------------------------------------

// A held arrow, of the control and of the frame's own bar: one code at the
// press, the first repeat 400 ms later, then one every 50 ms; SB_ENDSCROLL at release.
TEST_F(ScrollTest, HeldArrowRepeatsOnTheClock) {
  RECT w;
  GetWindowRect(Hwnd(), &w);
  POINT c = CtlAt();
  struct Case {
    const char* name;
    POINT at;
    UINT msg;
    bool control;
    int code;
  } cases[] = {
      {"control down arrow", {c.x + 8, c.y + 200 - 8}, WM_VSCROLL, true, SB_LINEDOWN},
      {"own vertical up arrow", {w.right - 4 - 8, w.top + 4 + 18 + 8}, WM_VSCROLL, false, SB_LINEUP},
      {"own horizontal right arrow", {w.right - 4 - 16 - 8, w.bottom - 4 - 8}, WM_HSCROLL, false,
       SB_LINERIGHT},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    gApply = false;
    Press(k.at.x, k.at.y);
    EXPECT_EQ(Codes(Take()), std::vector<int>{k.code});
    Tick(399);
    EXPECT_TRUE(Take().empty());
    Tick(1);
    EXPECT_EQ(Codes(Take()), std::vector<int>{k.code});
    Tick(49);
    EXPECT_TRUE(Take().empty());
    Tick(1);
    Tick(50);
    // Moved off the arrow: no repeats; back on: they go on.
    WinTestMouseMove(k.at.x + 100, k.at.y);
    Tick(50);
    WinTestMouseMove(k.at.x, k.at.y);
    Tick(50);
    Release();
    std::vector<Scroll> log = Take();
    EXPECT_EQ(Codes(log), (std::vector<int>{k.code, k.code, k.code, SB_ENDSCROLL}));
    for (const Scroll& s : log) {
      EXPECT_EQ(s.from, Hwnd());
      EXPECT_EQ(s.msg, k.msg);
      EXPECT_EQ(s.lp, k.control ? reinterpret_cast<LPARAM>(Ctl()) : 0);
    }
    Tick(1000);  // the timer went with the press
    EXPECT_TRUE(Take().empty());
  }
}

TEST_F(ScrollTest, PageAreasPageAndStopAtTheThumb) {
  POINT c = CtlAt();
  // Range 0..100, page 10 on 200 pixels: arrows 16, thumb 16 pixels at 16 + 152 * pos / 91.
  Press(c.x + 8, c.y + 150);
  Release();
  EXPECT_EQ(Codes(Take()), (std::vector<int>{SB_PAGEDOWN, SB_ENDSCROLL}));
  EXPECT_EQ(Info(SB_CTL).nPos, 10);
  Press(c.x + 8, c.y + 18);
  Release();
  EXPECT_EQ(Codes(Take()), (std::vector<int>{SB_PAGEUP, SB_ENDSCROLL}));
  EXPECT_EQ(Info(SB_CTL).nPos, 0);
  // Held below the thumb: pages until the thumb reaches the pointer, then stops.
  Press(c.x + 8, c.y + 100);  // pos 50's thumb starts at 16 + 83 = 99
  for (int i = 0; i < 10; ++i) Tick(400);
  Release();
  std::vector<int> codes = Codes(Take());
  EXPECT_EQ(codes, (std::vector<int>{SB_PAGEDOWN, SB_PAGEDOWN, SB_PAGEDOWN, SB_PAGEDOWN,
                                     SB_PAGEDOWN, SB_ENDSCROLL}));
  EXPECT_EQ(Info(SB_CTL).nPos, 50);
}

TEST_F(ScrollTest, ThumbDragTracksThenSetsAtRelease) {
  POINT c = CtlAt();
  gApply = false;  // the position stays: the thumb is drawn at the track position
  Press(c.x + 8, c.y + 16 + 8);  // the thumb at pos 0
  for (int dy : {20, 50, 76}) {
    WinTestMouseMove(c.x + 8, c.y + 16 + 8 + dy);
    ASSERT_TRUE(Idle());
  }
  SCROLLINFO mid = Info(SB_CTL);
  EXPECT_EQ(mid.nPos, 0);
  EXPECT_EQ(mid.nTrackPos, 46);  // 76 of 152 pixels of room over positions 0..91
  Release();
  std::vector<Scroll> log = Take();
  ASSERT_EQ(log.size(), 5u);
  int last = -1;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i].code, SB_THUMBTRACK);
    EXPECT_EQ(log[i].hiword, log[i].trackPos);  // the message and GetScrollInfo agree
    EXPECT_GT(log[i].hiword, last);
    last = log[i].hiword;
  }
  EXPECT_EQ(last, 46);
  EXPECT_EQ(log[3].code, SB_THUMBPOSITION);
  EXPECT_EQ(log[3].hiword, 46);
  EXPECT_EQ(log[4].code, SB_ENDSCROLL);
  EXPECT_EQ(Info(SB_CTL).nTrackPos, 0);  // no longer tracking: the position
}

TEST_F(ScrollTest, DisabledArrowsTakeNoPresses) {
  POINT c = CtlAt();
  SetInfo(SB_CTL, 0, 100, 10, 50);
  EXPECT_TRUE(SendMessage(Hwnd(), kEnable, SB_CTL, ESB_DISABLE_LTUP));
  Press(c.x + 8, c.y + 8);
  Release();
  EXPECT_TRUE(Take().empty());
  Press(c.x + 8, c.y + 200 - 8);
  Release();
  EXPECT_EQ(Codes(Take()), (std::vector<int>{SB_LINEDOWN, SB_ENDSCROLL}));
  EXPECT_TRUE(SendMessage(Hwnd(), kEnable, SB_CTL, ESB_DISABLE_BOTH));
  Press(c.x + 8, c.y + 200 - 8);
  Release();
  EXPECT_TRUE(Take().empty());
}

// ---- Looks -----------------------------------------------------------------------------

TEST_F(ScrollTest, BarsMatchGoldens) {
  SetInfo(SB_CTL, 0, 100, 10, 30);
  ASSERT_TRUE(Idle());
  ExpectGolden(WinTestCaptureWindow(Hwnd()), "scroll_bars.png");
  // A held arrow is drawn pressed.
  POINT c = CtlAt();
  gApply = false;
  Press(c.x + 8, c.y + 8);
  cairo_surface_t* held = WinTestCaptureWindow(Ctl());
  ASSERT_NE(held, nullptr);
  EXPECT_NE(PixelAt(held, 1, 1), 0xFFFFFFu);  // the light edge is gone
  cairo_surface_destroy(held);
  Release();
  // Disabled: the control's arrows, the frame's bars by SIF_DISABLENOSCROLL.
  EXPECT_TRUE(SendMessage(Hwnd(), kEnable, SB_CTL, ESB_DISABLE_BOTH));
  SetInfo(SB_VERT, 0, 9, 10, 0, SIF_DISABLENOSCROLL);
  SetInfo(SB_HORZ, 0, 0, 0, 0, SIF_DISABLENOSCROLL);
  ASSERT_TRUE(Idle());
  ExpectGolden(WinTestCaptureWindow(Hwnd()), "scroll_disabled.png");
}

}  // namespace
