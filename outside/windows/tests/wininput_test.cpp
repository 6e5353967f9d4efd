// Injected input: where clicks go, activation, capture, double clicks on the
// injected clock, key states as of each message, characters, wheel, cursor.
#include <string>

#include "uitestutil.h"

namespace {

// Injects mouse and keyboard input and checks which window gets which messages, in what order and
// with what parameters. InputTest builds three nested windows whose procedure records into gSeen,
// and a test injects input, calls Pump to have it handled, then reads gSeen through Kinds, Last or
// a loop. Nothing injected shows up before Pump, so where Pump stands decides which inputs are
// queued together. Settle pumps and clears, and goes between setting up a state and the input
// under test. Time comes from testclock, which moves when a test advances it.
struct Seen {
  HWND hwnd;
  UINT msg;
  WPARAM w;
  LPARAM l;
  bool shiftDown;  // GetKeyState(VK_SHIFT) as the message was handled
};
std::vector<Seen> gSeen;  // the test's own thread only

LRESULT InputProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  // Recorded before DefWindowProc runs, so messages it sends in turn are listed after the one that
  // caused them. GetKeyState is negative while the key is down.
  gSeen.push_back({h, msg, w, l, GetKeyState(VK_SHIFT) < 0});
  return DefWindowProc(h, msg, w, l);
}

// Keeps the order of arrival and lists just the kinds asked for, so unrelated messages do not
// upset a comparison. A null h takes in all windows.
std::vector<UINT> Kinds(HWND h, std::initializer_list<UINT> keep) {
  std::vector<UINT> out;
  for (const Seen& s : gSeen)
    if ((!h || s.hwnd == h) && std::find(keep.begin(), keep.end(), s.msg) != keep.end())
      out.push_back(s.msg);
  return out;
}

const std::initializer_list<UINT> kMouse = {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP,
                                            WM_LBUTTONDBLCLK, WM_RBUTTONDOWN, WM_RBUTTONUP};

class InputTest : public WinTest {
 protected:
  void SetUp() override {
    WinTest::SetUp();
    static std::once_flag once;
    // Classes outlast a test, and registering a name twice fails, so this is done once for the
    // whole run.
    std::call_once(once, [] {
      WNDCLASS plain{0, InputProc, u"InPlain"};
      WNDCLASS dbl{CS_DBLCLKS, InputProc, u"InDbl"};
      RegisterClass(&plain);
      RegisterClass(&dbl);
    });
    top_ = Make(u"InPlain", WS_POPUP | WS_VISIBLE, 100, 100, 200, 200, nullptr);
    // Positions are relative to the parent. On screen top_ covers 100 to 300 both ways, child_ 110
    // to 210 and grand_ 120 to 150; the coordinates in the tests build on this.
    child_ = Make(u"InDbl", WS_CHILD | WS_VISIBLE, 10, 10, 100, 100, top_);
    grand_ = Make(u"InPlain", WS_CHILD | WS_VISIBLE, 10, 10, 30, 30, child_);
    ASSERT_TRUE(top_ && child_ && grand_);
    Settle();
  }
  void TearDown() override {
    // A capture or queued message left behind would reach into the next test. Destroying top_
    // takes child_ and grand_ with it.
    ReleaseCapture();
    DestroyWindow(top_);
    Settle();
    WinTest::TearDown();
  }
  HWND Make(const char16_t* cls, DWORD style, int x, int y, int w, int h, HWND parent) {
    return CreateWindowExW(0, cls, u"", style, x, y, w, h, parent, nullptr, nullptr, nullptr);
  }
  void Settle() {
    Pump();
    gSeen.clear();
  }
  // Searches from the newest back. The pointer leads into gSeen, so it is good until the next
  // message is recorded or Settle clears the list.
  const Seen* Last(UINT msg) {
    for (auto it = gSeen.rbegin(); it != gSeen.rend(); ++it)
      if (it->msg == msg) return &*it;
    return nullptr;
  }
  HWND top_, child_, grand_;
};

TEST_F(InputTest, ClicksReachTheDeepestEnabledChild) {
  WinTestClick(125, 125);
  Pump();
  EXPECT_EQ(Kinds(grand_, kMouse),
            (std::vector<UINT>{WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP}));
  ASSERT_NE(Last(WM_LBUTTONDOWN), nullptr);
  EXPECT_EQ(Last(WM_LBUTTONDOWN)->hwnd, grand_);
  // grand_ starts at 120 on screen, so 125 becomes 5 in its own coordinates.
  EXPECT_EQ(Last(WM_LBUTTONDOWN)->l, MAKELPARAM(5, 5));
  EXPECT_EQ(Last(WM_LBUTTONDOWN)->w, WPARAM(MK_LBUTTON));
  Settle();

  EnableWindow(grand_, 0);
  WinTestClick(126, 125);
  Pump();
  EXPECT_EQ(Kinds(grand_, kMouse), std::vector<UINT>{});
  ASSERT_NE(Last(WM_LBUTTONDOWN), nullptr);
  EXPECT_EQ(Last(WM_LBUTTONDOWN)->hwnd, child_);
  // The disabled window is passed over for its parent, and the point is counted from child_'s
  // corner at 110: 126 gives 16 and 125 gives 15.
  EXPECT_EQ(Last(WM_LBUTTONDOWN)->l, MAKELPARAM(16, 15));
}

TEST_F(InputTest, AClickActivatesAnInactiveTopLevelFirst) {
  HWND other = Make(u"InPlain", WS_POPUP | WS_VISIBLE, 400, 100, 100, 100, nullptr);
  // A new visible popup becomes active by itself, so top_ has to be activated again for the click
  // to have something to change.
  ASSERT_EQ(GetActiveWindow(), other);
  SetActiveWindow(top_);
  Settle();
  WinTestClick(450, 150);
  Pump();
  // WM_SETCURSOR comes before each pointer message; the press activates first.
  EXPECT_EQ(Kinds(other, {WM_MOUSEACTIVATE, WM_NCACTIVATE, WM_ACTIVATE, WM_SETFOCUS,
                          WM_SETCURSOR, WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP}),
            (std::vector<UINT>{WM_SETCURSOR, WM_MOUSEMOVE, WM_MOUSEACTIVATE, WM_NCACTIVATE,
                               WM_ACTIVATE, WM_SETFOCUS, WM_SETCURSOR, WM_LBUTTONDOWN,
                               WM_SETCURSOR, WM_LBUTTONUP}));
  EXPECT_EQ(Kinds(top_, {WM_NCACTIVATE, WM_ACTIVATE, WM_KILLFOCUS}),
            (std::vector<UINT>{WM_NCACTIVATE, WM_ACTIVATE, WM_KILLFOCUS}));
  ASSERT_NE(Last(WM_ACTIVATE), nullptr);
  // The low word tells how the window was activated; the high word is about being minimized and is
  // masked off.
  EXPECT_EQ(LOWORD(Last(WM_ACTIVATE)->w), WA_CLICKACTIVE);
  EXPECT_EQ(GetActiveWindow(), other);
  EXPECT_EQ(GetFocus(), other);
  DestroyWindow(other);
}

LRESULT CaptionProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  gSeen.push_back({h, msg, w, l, false});
  if (msg == WM_NCHITTEST) return HTCAPTION;  // all of it drags
  return DefWindowProc(h, msg, w, l);
}

TEST_F(InputTest, TheWindowsHitTestDecidesNonClientParts) {
  WNDCLASS caption{0, CaptionProc, u"InCaption"};
  RegisterClass(&caption);
  HWND all = Make(u"InCaption", WS_CHILD | WS_VISIBLE, 150, 150, 40, 40, top_);
  HWND framed = Make(u"InPlain", WS_POPUP | WS_CAPTION | WS_VISIBLE, 500, 300, 100, 100, nullptr);
  Settle();
  // all sits at 150 inside top_, so it covers 250 to 290 on screen, clear of child_. Its caption
  // answer comes from CaptionProc, while framed's comes from DefWindowProc and its real caption.
  WinTestClick(260, 260);  // inside all's client
  WinTestClick(550, 310);  // on framed's caption
  Pump();
  std::vector<std::pair<HWND, UINT>> got;
  for (const Seen& s : gSeen)
    if (s.msg == WM_NCLBUTTONDOWN || s.msg == WM_LBUTTONDOWN) {
      got.push_back({s.hwnd, s.msg});
      // Non-client presses carry the hit-test code in wParam, where a client press would carry the
      // button flags.
      EXPECT_EQ(s.w, WPARAM(HTCAPTION));
    }
  EXPECT_EQ(got, (std::vector<std::pair<HWND, UINT>>{{all, WM_NCLBUTTONDOWN},
                                                     {framed, WM_NCLBUTTONDOWN}}));
  DestroyWindow(framed);
}

TEST_F(InputTest, CaptureKeepsMovesOutsideTheWindow) {
  SetCapture(child_);
  EXPECT_EQ(GetCapture(), child_);
  WinTestMouseMove(600, 500);
  Pump();  // moves queued together coalesce
  WinTestMouseMove(5, 5);
  Pump();
  std::vector<LPARAM> at;
  for (const Seen& s : gSeen)
    if (s.msg == WM_MOUSEMOVE) {
      EXPECT_EQ(s.hwnd, child_);
      at.push_back(s.l);
    }
  // Counted from child_'s corner at 110: 600 - 110 = 490 and 500 - 110 = 390, while 5 - 110 =
  // -105. Points left of or above the window are negative.
  EXPECT_EQ(at, (std::vector<LPARAM>{MAKELPARAM(490, 390), MAKELPARAM(-105, -105)}));
  Settle();
  EXPECT_TRUE(ReleaseCapture());
  // There is no Pump since the release, so this message was sent directly and not queued.
  EXPECT_EQ(Kinds(child_, {WM_CAPTURECHANGED}), std::vector<UINT>{WM_CAPTURECHANGED});
  Settle();
  WinTestMouseMove(600, 500);  // over no window now
  Pump();
  EXPECT_TRUE(gSeen.empty());
}

TEST_F(InputTest, DoubleClicksWithinAndPastTheDoubleClickTime) {
  EXPECT_EQ(GetDoubleClickTime(), 500u);
  struct Case {
    const char* name;
    HWND* target;
    // At y 150, x 170 lies in child_ but right of grand_, and 250 lies in top_ but right of
    // child_.
    int x;
    uint64_t gap;
    std::vector<UINT> expect;
  } cases[] = {
      {"within, class asks", &child_, 170, 400,
       {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}},
      {"past, class asks", &child_, 170, 600,
       {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP}},
      {"within, class does not ask", &top_, 250, 100,
       {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this pause, the first click of a case could pair up with the last click of the one
    // before.
    testclock::Advance(5000);  // apart from the case before
    WinTestClick(c.x, 150);
    // Both clicks are queued before Pump, so the gap is measured between their injections. By the
    // time of handling, the 600 ms case would look like no gap at all.
    testclock::Advance(c.gap);
    WinTestClick(c.x, 150);
    Pump();
    std::vector<UINT> got;
    // Moves are left out because each click may bring one; the buttons are what is compared.
    for (const Seen& s : gSeen)
      if (s.msg != WM_MOUSEMOVE && std::find(kMouse.begin(), kMouse.end(), s.msg) != kMouse.end()) {
        EXPECT_EQ(s.hwnd, *c.target);
        got.push_back(s.msg);
      }
    EXPECT_EQ(got, c.expect);
    Settle();
  }
}

TEST_F(InputTest, KeyStatesAsOfEachMessageAndTranslatedCharacters) {
  SetFocus(grand_);
  Settle();
  // All queued before any is handled: the state follows the messages, not the keyboard.
  WinTestType(u"Ab");
  WinTestKey(VK_LEFT, true);
  WinTestKey(VK_LEFT, false);
  Pump();
  std::u16string typed;
  for (const Seen& s : gSeen) {
    // Keyboard input follows the focus, wherever the mouse is.
    EXPECT_EQ(s.hwnd, grand_);
    if (s.msg == WM_KEYDOWN && s.w == 'A') {
      EXPECT_TRUE(s.shiftDown);
    }
    if (s.msg == WM_KEYDOWN && s.w == 'B') {
      EXPECT_FALSE(s.shiftDown);
    }
    if (s.msg == WM_CHAR) typed += char16_t(s.w);
  }
  EXPECT_EQ(typed, u"Ab");  // and the arrow typed nothing
  std::vector<UINT> kinds = Kinds(grand_, {WM_KEYDOWN, WM_KEYUP, WM_CHAR});
  // In order: shift down, A down, its character, A up, shift up, then B down, its character, B up,
  // and the arrow down and up.
  EXPECT_EQ(kinds, (std::vector<UINT>{WM_KEYDOWN, WM_KEYDOWN, WM_CHAR, WM_KEYUP, WM_KEYUP,
                                      WM_KEYDOWN, WM_CHAR, WM_KEYUP, WM_KEYDOWN, WM_KEYUP}));
  // lParam: repeat 1, scan code, extended, previous state and transition bits.
  const struct {
    WPARAM vk;
    UINT msg;
    // For example 0xC01E0001 is repeat count 1, scan code 0x1E in bits 16 to 23, and bits 30 and
    // 31 set because the key was down and is being released. In 0x014B0001 bit 24 marks an
    // extended key.
    uint32_t lParam;
  } bits[] = {{'A', WM_KEYDOWN, 0x001E0001u},
              {'A', WM_KEYUP, 0xC01E0001u},
              {VK_LEFT, WM_KEYDOWN, 0x014B0001u}};
  for (const auto& b : bits) {
    auto it = std::find_if(gSeen.begin(), gSeen.end(),
                           [&](const Seen& s) { return s.w == b.vk && s.msg == b.msg; });
    ASSERT_NE(it, gSeen.end());
    // The cast keeps the low 32 bits, so the width of LPARAM and the top bit do not matter.
    EXPECT_EQ(uint32_t(it->l), b.lParam) << b.vk << " " << b.msg;
  }
  EXPECT_FALSE(GetKeyState(VK_SHIFT) < 0);
}

TEST_F(InputTest, WheelGoesToTheFocusWithItsDelta) {
  SetFocus(child_);
  Settle();
  // The pointer is over top_, outside child_, so a wheel message sent by position would go to the
  // wrong window.
  WinTestMouseMove(250, 250);
  WinTestWheel(WHEEL_DELTA);
  WinTestWheel(-2 * WHEEL_DELTA);
  Pump();
  std::vector<int> deltas;
  for (const Seen& s : gSeen)
    if (s.msg == WM_MOUSEWHEEL) {
      EXPECT_EQ(s.hwnd, child_);
      EXPECT_EQ(s.l, MAKELPARAM(250, 250));  // screen coordinates
      deltas.push_back(GET_WHEEL_DELTA_WPARAM(s.w));
    }
  // The delta is the signed high word of wParam, and the two turns stay separate messages instead
  // of adding up to -120.
  EXPECT_EQ(deltas, (std::vector<int>{120, -240}));
  POINT p;
  GetCursorPos(&p);
  EXPECT_EQ(p.x, 250);
}

TEST_F(InputTest, TheClassCursorIsShownOverTheClient) {
  // The value is just compared, so it need not be a real cursor. It belongs to the class InPlain,
  // which top_ and later tests share, and so is put back to 0 at the end.
  SetClassLongPtrW(grand_, GCLP_HCURSOR, 0x1234);
  WinTestMouseMove(125, 125);
  Pump();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(WinTestCursorShown()), 0x1234u);
  SetClassLongPtrW(grand_, GCLP_HCURSOR, 0);
}

}  // namespace
