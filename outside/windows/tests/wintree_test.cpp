// The window tree: creation and change sequences, exposed parts and their
// paints, geometry queries and bad handles.
#include <functional>
#include <string>

#include "uitestutil.h"

namespace {

constexpr COLORREF kBlue = 0xFF0000;  // COLORREF is 0x00BBGGRR
constexpr COLORREF kRed = 0x0000FF;
// The same colours as PixelAt reports them, with red in the high byte: blue is 0xFF0000 as a
// COLORREF and 0x0000FF here.
constexpr uint32_t kBlueRgb = 0x0000FF;
constexpr uint32_t kRedRgb = 0xFF0000;

// RECT is a plain struct without a comparison. The tests use this one inside EXPECT_TRUE.
bool operator==(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Joins rectangles as "{left,top,right,bottom}" with nothing between them. No rectangles give an
// empty string, which is how the tables below say that nothing was painted.
std::string Show(const std::vector<RECT>& rects) {
  std::string s;
  for (const RECT& r : rects)
    s += "{" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
         std::to_string(r.right) + "," + std::to_string(r.bottom) + "}";
  return s;
}

// Gives each test a visible 200 x 200 top-level window at (100, 100), so a child's position plus
// 100 is its place on the screen. The window's user data holds the colour its class paints with;
// the tests set it to 0 where a window should paint nothing of its own.
class TreeTest : public WinTest {
 protected:
  void SetUp() override {
    WinTest::SetUp();
    RegisterUiClasses();
    top_ = CreateWindowExW(0, u"UiLog", u"top", WS_POPUP | WS_VISIBLE, 100, 100, 200, 200,
                           nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(top_, nullptr);
    SetWindowLongPtr(top_, GWLP_USERDATA, kBlue);
  }
  // The logs are emptied after the window is gone and the queue is pumped, so what the destruction
  // causes does not reach the next test.
  void TearDown() override {
    DestroyWindow(top_);
    Pump();
    TakeLogged();
    WinTestTakePaints();
    WinTest::TearDown();
  }
  // For a child window the menu argument carries its id, which GetDlgItem looks up. A new child
  // goes below its siblings, so the order of calls decides which one is on top.
  HWND Child(const char16_t* cls, int x, int y, int w, int h, int id = 0) {
    HWND c = CreateWindowExW(0, cls, u"", WS_CHILD | WS_VISIBLE, x, y, w, h, top_,
                             reinterpret_cast<HMENU>(intptr_t(id)), nullptr, nullptr);
    SetWindowLongPtr(c, GWLP_USERDATA, kRed);
    return c;
  }
  // Paints everything due and forgets what was logged.
  void Settle() {
    // Pumping comes first because it produces the paints and messages that the next two calls
    // discard.
    Pump();
    TakeLogged();
    WinTestTakePaints();
  }
  HWND top_ = nullptr;
};

TEST_F(TreeTest, CreatingAVisibleChildSendsWin32sSequence) {
  Settle();
  HWND c = Child(u"UiLog", 10, 10, 50, 50);
  ASSERT_NE(c, nullptr);
  // The creation messages are sent before CreateWindowExW returns, so they are logged without a
  // Pump. The paint is not: it comes only with the Pump below.
  std::vector<Logged> log = TakeLogged();
  EXPECT_EQ(MessagesOf(log, c),
            (std::vector<UINT>{WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE,
                               WM_SHOWWINDOW, WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED}));
  EXPECT_EQ(MessagesOf(log, top_), (std::vector<UINT>{WM_PARENTNOTIFY}));
  Pump();
  std::vector<WinTestPaint> paints = WinTestTakePaints();
  ASSERT_EQ(paints.size(), 1u);
  EXPECT_EQ(paints[0].hwnd, c);
  EXPECT_EQ(Show(paints[0].rects), "{0,0,50,50}");
}

TEST_F(TreeTest, ShowingATopLevelActivatesItBeforeItHearsItChanged) {
  HWND second = CreateWindowExW(0, u"UiLog", u"", WS_POPUP, 400, 100, 50, 50, nullptr, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(second, nullptr);
  Settle();
  ShowWindow(second, SW_SHOW);
  std::vector<Logged> log = TakeLogged();
  const std::initializer_list<UINT> kinds = {WM_SHOWWINDOW, WM_WINDOWPOSCHANGING,
                                             WM_WINDOWPOSCHANGED, WM_NCACTIVATE, WM_ACTIVATE,
                                             WM_SETFOCUS, WM_KILLFOCUS};
  // The activation messages fall between WM_WINDOWPOSCHANGING and WM_WINDOWPOSCHANGED. Each
  // window's list is compared alone, so how the two windows' messages interleave is not checked.
  EXPECT_EQ(MessagesOf(log, second, kinds),
            (std::vector<UINT>{WM_SHOWWINDOW, WM_WINDOWPOSCHANGING, WM_NCACTIVATE, WM_ACTIVATE,
                               WM_SETFOCUS, WM_WINDOWPOSCHANGED}));
  EXPECT_EQ(MessagesOf(log, top_, kinds),
            (std::vector<UINT>{WM_NCACTIVATE, WM_ACTIVATE, WM_KILLFOCUS}));
  EXPECT_EQ(GetActiveWindow(), second);
  EXPECT_EQ(GetTopWindow(nullptr), second);
  DestroyWindow(second);  // activation passes to the next top-level
  EXPECT_EQ(GetActiveWindow(), top_);
  EXPECT_EQ(GetFocus(), top_);
}

// One change to a child, the messages it gets and what is painted after it.
struct Change {
  const char* name;
  const char16_t* cls;
  std::function<void(HWND child, HWND other)> act;
  std::vector<UINT> messages;    // of the child, of the kinds below
  // Rectangles are in the painting window's own client coordinates. The child covers 10 to 60 and
  // the sibling 40 to 80 both ways, so their overlap, 40 to 60 in the parent, is {0,0,20,20} to
  // the sibling.
  std::string parentPaint;       // rects the parent repaints
  std::string childPaint;        // rects the child repaints
  std::string otherPaint;        // rects a sibling under it repaints
};

TEST_F(TreeTest, ChangesGiveWin32sSequencesAndPaintOnlyWhatIsExposed) {
  // Expected paints follow from what a change uncovers. Moving the child from x 10 to 20 leaves
  // the strip {10,10,20,60} to the parent, while the child's own pixels are carried along and need
  // no paint. Widening it from 50 to 60 adds only {50,0,60,50}, unless its class asks for a full
  // redraw on resize. Hiding or destroying it uncovers its square less the sibling's corner, which
  // leaves the parent two rectangles: {10,10,60,40} above and {10,40,40,60} beside that corner.
  const Change changes[] = {
      {"move right", u"UiLog", [](HWND c, HWND) { MoveWindow(c, 20, 10, 50, 50, 1); },
       {WM_WINDOWPOSCHANGING, WM_NCCALCSIZE, WM_WINDOWPOSCHANGED, WM_MOVE},
       "{10,10,20,60}", "", ""},
      {"move, not redrawn", u"UiLog", [](HWND c, HWND) { MoveWindow(c, 20, 10, 50, 50, 0); },
       {WM_WINDOWPOSCHANGING, WM_NCCALCSIZE, WM_WINDOWPOSCHANGED, WM_MOVE}, "", "", ""},
      {"grow wider", u"UiLog", [](HWND c, HWND) { MoveWindow(c, 10, 10, 60, 50, 1); },
       {WM_WINDOWPOSCHANGING, WM_NCCALCSIZE, WM_WINDOWPOSCHANGED, WM_SIZE}, "",
       "{50,0,60,50}", ""},
      {"grow wider, class redraws", u"UiLogRedraw",
       [](HWND c, HWND) { MoveWindow(c, 10, 10, 60, 50, 1); },
       {WM_WINDOWPOSCHANGING, WM_NCCALCSIZE, WM_WINDOWPOSCHANGED, WM_SIZE}, "",
       "{0,0,60,50}", ""},
      {"move, class redraws: bits still move", u"UiLogRedraw",
       [](HWND c, HWND) { MoveWindow(c, 10, 20, 50, 50, 1); },
       {WM_WINDOWPOSCHANGING, WM_NCCALCSIZE, WM_WINDOWPOSCHANGED, WM_MOVE},
       "{10,10,60,20}", "", ""},
      {"hide", u"UiLog", [](HWND c, HWND) { ShowWindow(c, SW_HIDE); },
       {WM_SHOWWINDOW, WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED}, "{10,10,60,40}{10,40,40,60}",
       "", "{0,0,20,20}"},
      {"to the bottom", u"UiLog",
       [](HWND c, HWND) { SetWindowPos(c, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE); },
       {WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED}, "", "", "{0,0,20,20}"},
      {"destroy", u"UiLog", [](HWND c, HWND) { DestroyWindow(c); },
       {WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, WM_DESTROY, WM_NCDESTROY},
       "{10,10,60,40}{10,40,40,60}", "", "{0,0,20,20}"},
  };
  // Each row gets a new child and sibling, so a row that hides, moves or destroys the child does
  // not affect the next.
  for (const Change& ch : changes) {
    SCOPED_TRACE(ch.name);
    HWND child = Child(ch.cls, 10, 10, 50, 50);
    // A sibling below it, overlapping its bottom right corner.
    HWND other = Child(u"UiLog", 40, 40, 40, 40);
    ASSERT_TRUE(child && other);
    // Clears the creation messages and first paints, so what follows belongs to the change alone.
    Settle();
    ch.act(child, other);
    // Taken before the Pump: the messages compared here are sent during the change itself, while
    // the paints come with the Pump.
    std::vector<Logged> log = TakeLogged();
    EXPECT_EQ(MessagesOf(log, child,
                         {WM_SHOWWINDOW, WM_WINDOWPOSCHANGING, WM_NCCALCSIZE,
                          WM_WINDOWPOSCHANGED, WM_MOVE, WM_SIZE, WM_DESTROY, WM_NCDESTROY}),
              ch.messages);
    Pump();
    std::string parent, mine, below;
    for (const WinTestPaint& p : WinTestTakePaints()) {
      // Sorts paints by window; one that is neither the parent nor the child counts as the
      // sibling's. Several paints of one window are joined in order.
      std::string& into = p.hwnd == top_ ? parent : p.hwnd == child ? mine : below;
      into += Show(p.rects);
    }
    // The part the sibling covers is the sibling's to paint, not the parent's.
    EXPECT_EQ(parent, ch.parentPaint);
    EXPECT_EQ(mine, ch.childPaint);
    EXPECT_EQ(below, ch.otherPaint);
    DestroyWindow(other);
    // In the "destroy" row the child is already gone; the call then fails and its result is not
    // looked at.
    DestroyWindow(child);
    Settle();
  }
}

TEST_F(TreeTest, MovedChildsValidPixelsMoveWithIt) {
  HWND c = Child(u"UiLog", 10, 10, 50, 50);
  Settle();
  TakeLogged();
  SetWindowLongPtr(c, GWLP_USERDATA, 0);  // would paint nothing of its own now
  // The old square ends at 60 and the new one begins at 100, so red at the new place can only be
  // pixels carried over from the old one.
  MoveWindow(c, 100, 100, 50, 50, 1);
  Pump();
  cairo_surface_t* shot = WinTestCaptureWindow(top_);
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(PixelAt(shot, 100, 100), kRedRgb);
  // The child's last pixel: it starts at 100, is 50 wide, and its right and bottom edges are
  // exclusive.
  EXPECT_EQ(PixelAt(shot, 149, 149), kRedRgb);
  EXPECT_EQ(PixelAt(shot, 10, 10), kBlueRgb);  // the parent painted what it uncovered
  EXPECT_EQ(MessagesOf(TakeLogged(), c, {WM_PAINT}), std::vector<UINT>{});
  cairo_surface_destroy(shot);

  cairo_surface_t* screen = WinTestCaptureScreen();
  EXPECT_EQ(cairo_image_surface_get_width(screen), 1280);
  // The same points on the screen, where the parent's origin is (100, 100).
  EXPECT_EQ(PixelAt(screen, 200, 200), kRedRgb);
  EXPECT_EQ(PixelAt(screen, 110, 110), kBlueRgb);
  cairo_surface_destroy(screen);
}

TEST_F(TreeTest, ThePaintLogNamesScrolledParts) {
  HWND c = Child(u"UiLog", 10, 10, 50, 50);
  Settle();
  HDC dc = GetDC(c);
  RECT uncovered;
  // Scrolling down by 10 moves rows 0 to 40 onto 10 to 50. The log names that destination, and the
  // strip left at the top is returned in uncovered. The entry is there without a Pump.
  ASSERT_TRUE(ScrollDC(dc, 0, 10, nullptr, nullptr, nullptr, &uncovered));
  ReleaseDC(c, dc);
  EXPECT_TRUE(uncovered == (RECT{0, 0, 50, 10}));
  std::vector<WinTestPaint> log = WinTestTakePaints();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].hwnd, c);
  EXPECT_TRUE(log[0].scrolled);
  EXPECT_EQ(Show(log[0].rects), "{0,10,50,50}");
}

TEST_F(TreeTest, DefWindowProcValidatesForAHandlerThatDoesNot) {
  HWND c = Child(u"UiLog", 10, 10, 50, 50);
  // With no colour the handler leaves WM_PAINT to DefWindowProc, which has to validate the window
  // itself.
  SetWindowLongPtr(c, GWLP_USERDATA, 0);
  Settle();
  InvalidateRect(c, nullptr, 1);
  RECT r;
  EXPECT_TRUE(GetUpdateRect(c, &r, 0));
  EXPECT_TRUE(r == (RECT{0, 0, 50, 50}));
  Pump();
  std::vector<Logged> log = TakeLogged();
  // The erase message follows WM_PAINT because it is sent while the paint is being handled.
  EXPECT_EQ(MessagesOf(log, c, {WM_PAINT, WM_ERASEBKGND}),
            (std::vector<UINT>{WM_PAINT, WM_ERASEBKGND}));
  // An update region left in place would keep producing WM_PAINT, and a loop that pumps until
  // nothing is due would not end.
  EXPECT_FALSE(GetUpdateRect(c, &r, 0));
  ValidateRect(c, nullptr);
  InvalidateRect(c, nullptr, 0);
  EXPECT_TRUE(UpdateWindow(c));  // paints at once
  EXPECT_FALSE(GetUpdateRect(c, nullptr, 0));
}

// The child starts at (10, 10), so the parent's invalid square 0 to 30 reaches {0,0,20,20} of it.
// A parent with WS_CLIPCHILDREN does not draw over its children, so the child stays valid, while
// the parent's own rectangle is the same in both cases.
TEST_F(TreeTest, InvalidatingAParentInvalidatesChildrenItWouldPaintOver) {
  HWND c = Child(u"UiLog", 10, 10, 50, 50);
  Settle();
  const struct {
    LONG_PTR style;
    std::string child;
  } cases[] = {{0, "{0,0,20,20}"}, {WS_CLIPCHILDREN, ""}};
  for (const auto& tc : cases) {
    // This replaces the whole style, so the popup and visible bits have to be given again.
    SetWindowLongPtr(top_, GWL_STYLE, WS_POPUP | WS_VISIBLE | tc.style);
    Settle();
    RECT r{0, 0, 30, 30};
    InvalidateRect(top_, &r, 1);
    Pump();
    std::string parent, child;
    for (const WinTestPaint& p : WinTestTakePaints())
      (p.hwnd == c ? child : parent) += Show(p.rects);
    EXPECT_EQ(parent, "{0,0,30,30}");
    EXPECT_EQ(child, tc.child);
  }
}

TEST_F(TreeTest, UpdateRegionsByRegionHandleAndTheClassBackground) {
  HWND c = Child(u"UiLog", 10, 10, 50, 50);
  Settle();
  // GetUpdateRgn fills a region that already exists, so got is created empty first. Its result
  // tells the shape: 1 is empty, 2 one rectangle, 3 more than one.
  HRGN a = CreateRectRgn(0, 0, 10, 10), b = CreateRectRgn(20, 20, 30, 30), got = CreateRectRgn(0, 0, 0, 0);
  EXPECT_TRUE(InvalidateRgn(c, a, 0));
  EXPECT_TRUE(InvalidateRgn(c, b, 0));
  EXPECT_EQ(GetUpdateRgn(c, got, 0), 3);  // two rectangles
  // Takes the first square out again, so only the second one is left as the box.
  EXPECT_TRUE(ValidateRgn(c, a));
  EXPECT_EQ(GetUpdateRgn(c, got, 0), 2);
  RECT box;
  GetRgnBox(got, &box);
  EXPECT_TRUE(box == (RECT{20, 20, 30, 30}));
  EXPECT_TRUE(ValidateRgn(c, nullptr));
  EXPECT_EQ(GetUpdateRgn(c, got, 0), 1);
  // A live handle of another kind: the call must check what the handle refers to and fail with
  // error 6, invalid handle.
  HANDLE event = CreateEvent(1, 0);
  SetLastError(0);
  EXPECT_FALSE(InvalidateRgn(c, reinterpret_cast<HRGN>(event), 0));
  EXPECT_EQ(GetLastError(), 6u);
  CloseHandle(event);
  DeleteObject(a);
  DeleteObject(b);
  DeleteObject(got);

  // DefWindowProc erases with the class's brush.
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASS back{0, DefWindowProc, u"UiBack"};
    RegisterClass(&back);
  });
  HWND erased = CreateWindowExW(0, u"UiBack", u"", WS_CHILD | WS_VISIBLE, 100, 100, 20, 20, top_,
                                nullptr, nullptr, nullptr);
  HBRUSH green = CreateSolidBrush(0x00FF00);
  // Set after creation but before the Pump, so the window's first erase already uses the green
  // brush.
  SetClassLongPtrW(erased, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(green));
  Pump();
  cairo_surface_t* shot = WinTestCaptureWindow(erased);
  EXPECT_EQ(PixelAt(shot, 0, 0), 0x00FF00u);
  EXPECT_EQ(PixelAt(shot, 19, 19), 0x00FF00u);
  cairo_surface_destroy(shot);
  // The class lives on after this test, so it must let go of the brush before the brush is
  // deleted.
  SetClassLongPtrW(erased, GCLP_HBRBACKGROUND, 0);
  DeleteObject(green);
}

TEST_F(TreeTest, GeometryAndTreeQueries) {
  HWND framed = CreateWindowExW(0, u"UiLog", u"framed", WS_OVERLAPPEDWINDOW, 50, 60, 300, 200,
                                nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(framed, nullptr);
  RECT wr, cr;
  ASSERT_TRUE(GetWindowRect(framed, &wr));
  ASSERT_TRUE(GetClientRect(framed, &cr));
  EXPECT_TRUE(wr == (RECT{50, 60, 350, 260}));
  // 300 less two 4-pixel sides is 292; 200 less two sides and the 18-pixel caption is 174.
  EXPECT_TRUE(cr == (RECT{0, 0, 292, 174}));  // a 4-pixel frame and an 18-pixel caption
  POINT p{0, 0};
  ClientToScreen(framed, &p);
  // The client origin lies inside the frame: 50 + 4 across, and 60 + 4 + 18 = 82 down.
  EXPECT_EQ(p.x, 54);
  EXPECT_EQ(p.y, 82);
  ScreenToClient(framed, &p);
  EXPECT_EQ(p.x, 0);

  HWND a = Child(u"UiLog", 10, 10, 50, 50, 7);
  HWND b = Child(u"UiLog", 30, 30, 50, 50, 8);
  EXPECT_EQ(GetDlgItem(top_, 8), b);
  EXPECT_EQ(GetDlgItem(top_, 9), nullptr);
  // Error 1421 says that no control has this id.
  EXPECT_EQ(GetLastError(), 1421u);
  EXPECT_EQ(GetTopWindow(top_), a);  // children go to the bottom as they are made
  EXPECT_EQ(GetWindow(a, GW_HWNDNEXT), b);
  EXPECT_EQ(GetWindow(b, GW_HWNDPREV), a);
  EXPECT_EQ(GetWindow(top_, GW_CHILD), a);
  EXPECT_EQ(GetParent(a), top_);
  // Screen 145 is 45 in the parent, inside both a (10 to 60) and b (30 to 80). Screen 175 is 75,
  // inside b only, and 250 is 150, outside both.
  EXPECT_EQ(WindowFromPoint(POINT{145, 145}), a);  // a is above b where they overlap
  EXPECT_EQ(WindowFromPoint(POINT{175, 175}), b);
  EXPECT_EQ(WindowFromPoint(POINT{250, 250}), top_);
  EnableWindow(a, 0);
  EXPECT_EQ(WindowFromPoint(POINT{115, 115}), top_);  // a disabled child answers its parent
  BringWindowToTop(b);
  EXPECT_EQ(GetTopWindow(top_), b);

  EXPECT_TRUE(SetWindowTextW(framed, u"renamed"));
  char16_t buf[4];
  // Room for four units holds three characters and the terminator, so the title is cut to "ren"
  // and 3 is returned. The full length is still 7.
  EXPECT_EQ(GetWindowTextW(framed, buf, 4), 3);
  EXPECT_EQ(std::u16string(buf), u"ren");
  EXPECT_EQ(GetWindowTextLengthW(framed), 7);

  WNDCLASS info{};
  // The class is found whatever the letter case, and its name comes back as it was registered.
  ASSERT_TRUE(GetClassInfoW(nullptr, u"uilog", &info));
  EXPECT_EQ(std::u16string(info.lpszClassName), u"UiLog");
  EXPECT_EQ(GetClassLongPtrW(a, GCLP_HCURSOR), 0);
  // The setter returns the previous value. Class data is shared, so the cursor set through a is
  // also seen through b.
  EXPECT_EQ(SetClassLongPtrW(a, GCLP_HCURSOR, 0x44), 0);
  EXPECT_EQ(GetClassLongPtrW(b, GCLP_HCURSOR), 0x44);
  // Put back to 0 because the class outlives the test, and a repeated run expects 0 at first.
  SetClassLongPtrW(a, GCLP_HCURSOR, 0);
  EXPECT_EQ(GetClassLongPtrW(a, 5), 0);
  // 0 is also a valid stored value, so only the error code, invalid index, shows that the read
  // failed.
  EXPECT_EQ(GetLastError(), 1413u);
  DestroyWindow(framed);
}

TEST_F(TreeTest, SystemMeasuresAndWorkArea) {
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1280);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 800);
  WinTestSetWorkArea(RECT{0, 0, 1280, 770});
  RECT work{};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  EXPECT_TRUE(work == (RECT{0, 0, 1280, 770}));
  // An unknown action is refused with error 87, invalid parameter.
  EXPECT_FALSE(SystemParametersInfoW(0x1234, 0, &work, 0));
  EXPECT_EQ(GetLastError(), 87u);
  // The work area is not tied to this test's window, so the full screen is put back for later
  // tests.
  WinTestSetWorkArea(RECT{0, 0, 1280, 800});
  MessageBeep(MB_ICONHAND);
  EXPECT_EQ(WinTestTakeBeeps(), std::vector<UINT>{MB_ICONHAND});
}

TEST_F(TreeTest, GoneAndWrongKindHandlesFailWithWin32Errors) {
  // Two bad handles are tried: one whose window has been destroyed and a live one that belongs to
  // an event. Both must be reported as an invalid window handle, error 1400.
  HWND gone = Child(u"UiLog", 0, 0, 10, 10);
  DestroyWindow(gone);
  HANDLE event = CreateEvent(1, 0);
  HWND notWindow = reinterpret_cast<HWND>(event);
  RECT r;
  POINT p{};
  PAINTSTRUCT ps;
  for (HWND bad : {gone, notWindow}) {
    // Each call is reduced to whether it reported success. For some, such as ShowWindow,
    // EnableWindow and SetFocus, a zero result can also be normal, so the error code is what
    // proves the failure.
    const std::pair<const char*, std::function<bool()>> calls[] = {
        {"ShowWindow", [&] { return ShowWindow(bad, SW_SHOW) != 0; }},
        {"SetWindowPos", [&] { return SetWindowPos(bad, nullptr, 0, 0, 1, 1, 0) != 0; }},
        {"GetWindowRect", [&] { return GetWindowRect(bad, &r) != 0; }},
        {"ClientToScreen", [&] { return ClientToScreen(bad, &p) != 0; }},
        {"InvalidateRect", [&] { return InvalidateRect(bad, nullptr, 1) != 0; }},
        {"BeginPaint", [&] { return BeginPaint(bad, &ps) != nullptr; }},
        {"GetDC", [&] { return GetDC(bad) != nullptr; }},
        {"SetFocus", [&] { return SetFocus(bad) != nullptr; }},
        {"GetParent", [&] { return GetParent(bad) != nullptr; }},
        {"EnableWindow", [&] { return EnableWindow(bad, 0) != 0; }},
        {"GetWindow", [&] { return GetWindow(bad, GW_CHILD) != nullptr; }},
    };
    for (const auto& [name, call] : calls) {
      // Cleared before each call, so that 1400 cannot be left over from the one before.
      SetLastError(0);
      EXPECT_FALSE(call()) << name;
      EXPECT_EQ(GetLastError(), 1400u) << name;
    }
  }
  // A window is not closed through CloseHandle, even by a valid handle. The call fails with error
  // 6 and top_ stays usable.
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(top_)));
  EXPECT_EQ(GetLastError(), 6u);
  CloseHandle(event);
}

TEST_F(TreeTest, EmptyAndHugeWindowsWork) {
  HWND empty = Child(u"UiLog", 5, 5, 0, 0);
  ASSERT_NE(empty, nullptr);
  RECT r;
  GetClientRect(empty, &r);
  EXPECT_TRUE(r == (RECT{0, 0, 0, 0}));
  // Invalidating a window without area succeeds but leaves nothing to paint.
  EXPECT_TRUE(InvalidateRect(empty, nullptr, 1));
  EXPECT_FALSE(GetUpdateRect(empty, nullptr, 0));

  HWND huge = Child(u"UiLog", 0, 0, 20000, 20000);
  ASSERT_NE(huge, nullptr);
  GetClientRect(huge, &r);
  // A child keeps the size it asked for, unlike the top-level window below, which is held to the
  // largest track size.
  EXPECT_TRUE(r == (RECT{0, 0, 20000, 20000}));
  Pump();  // paints only what the parent shows of it
  std::vector<WinTestPaint> paints = WinTestTakePaints();
  // Stops the test here if nothing was painted, since back() needs at least one entry.
  ASSERT_FALSE(paints.empty());
  // The child starts at the parent's origin, so the parent's 200 x 200 client area limits what is
  // painted.
  EXPECT_EQ(Show(paints.back().rects), "{0,0,200,200}");

  HWND bigTop = CreateWindowExW(0, u"UiLog", u"", WS_POPUP | WS_VISIBLE, 0, 0, 20000, 20000,
                                nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(bigTop, nullptr);
  GetWindowRect(bigTop, &r);
  EXPECT_EQ(r.right, GetSystemMetrics(SM_CXMAXTRACK));  // held to the largest size
  EXPECT_EQ(r.bottom, GetSystemMetrics(SM_CYMAXTRACK));
  SetWindowLongPtr(bigTop, GWLP_USERDATA, kRed);
  Pump();
  DestroyWindow(bigTop);

  HWND emptyTop = CreateWindowExW(0, u"UiLog", u"", WS_POPUP | WS_VISIBLE, 10, 10, 0, 0, nullptr,
                                  nullptr, nullptr, nullptr);
  ASSERT_NE(emptyTop, nullptr);
  EXPECT_TRUE(MoveWindow(emptyTop, 20, 20, -5, -5, 1));  // a negative size is none
  GetWindowRect(emptyTop, &r);
  // With no width or height, right equals left and bottom equals top.
  EXPECT_TRUE(r == (RECT{20, 20, 20, 20}));
  cairo_surface_t* shot = WinTestCaptureWindow(emptyTop);
  ASSERT_NE(shot, nullptr);
  // Capturing an empty window still gives a surface, just one of zero width.
  EXPECT_EQ(cairo_image_surface_get_width(shot), 0);
  cairo_surface_destroy(shot);
  HDC dc = GetDC(emptyTop);
  EXPECT_NE(dc, nullptr);
  EXPECT_EQ(ReleaseDC(emptyTop, dc), 1);
  EXPECT_EQ(ReleaseDC(emptyTop, dc), 0);  // released twice
  Pump();
  DestroyWindow(emptyTop);
  DestroyWindow(huge);
  DestroyWindow(empty);
}

}  // namespace
