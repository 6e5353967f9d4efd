// The window-system wrappers: each answers what the UTF-16 call answers, errors included.
#include <functional>

#include "uitest.h"

namespace {

constexpr UINT kAdd = WM_USER + 1;  // answers wParam + lParam

// Everything but kAdd goes to the default procedure, which also stores the window text that
// MessagesAndTexts reads back.
LRESULT AddProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kAdd) return LRESULT(wParam + WPARAM(lParam));
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

// A class of its own and one window of it, gone with the fixture.
struct WrapWindow : ::testing::Test {
  ATOM atom = 0;
  HWND hwnd = nullptr;
  void SetUp() override {
    // The style is 0, which WindowAndClassWords later expects as the old value when it sets
    // CS_DBLCLKS.
    WNDCLASS wc{0, AddProc, u"FootWrapTest"};
    atom = URegisterClass(&wc);
    ASSERT_NE(atom, 0);
    hwnd = UCreateWindowEx(0, u"FootWrapTest", u"", WS_POPUP, 0, 0, 50, 30, nullptr, nullptr,
                           UGetModuleHandle(nullptr), nullptr);
    ASSERT_NE(hwnd, nullptr);
  }
  void TearDown() override {
    // ClassesAndWindows destroys this window itself, hence the check. The window must go before
    // its class, since a class with windows left cannot be unregistered.
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    UUnregisterClass(u"FootWrapTest", UGetModuleHandle(nullptr));
  }
};

// One table row. The call is kept as a function so that RunCalls can clear the error code right
// before making it.
struct Call {
  const char* name;
  std::function<intptr_t()> run;
  intptr_t want;  // the answer
  DWORD error;    // GetLastError after a failure; 0: not checked
};

// Runs the rows in the order given, and some rely on that: reading user data expects what the row
// before it stored.
void RunCalls(const std::vector<Call>& calls) {
  for (const Call& c : calls) {
    // Without this, a code left by an earlier row could pass for this one's.
    SetLastError(0);
    EXPECT_EQ(c.run(), c.want) << c.name;
    if (c.error) {
      EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
  }
}

TEST_F(WrapWindow, ClassesAndWindows) {
  HMODULE self = UGetModuleHandle(nullptr);
  // A class atom is passed in place of a name, as a pointer whose value is the atom itself.
  const auto atomName = reinterpret_cast<const char16_t*>(uintptr_t(atom));
  std::vector<HWND> made;
  // Keeps each window made for the checks below and turns the handle into 1 or 0, because its
  // value can't be known in advance.
  auto keep = [&](HWND h) {
    if (h) made.push_back(h);
    return intptr_t(h != nullptr);
  };
  // The lower-case name counts as taken because class names ignore case. Expected codes: 1410
  // class already exists, 87 invalid parameter, 1407 no such class for a window, 1412 class still
  // has windows, 1411 class not registered. The 1412 row needs the fixture's window alive.
  RunCalls({
      {"register a taken name", [] { WNDCLASS wc{0, AddProc, u"footwraptest"}; return intptr_t(URegisterClass(&wc)); }, 0, 1410},
      {"register without a name", [] { WNDCLASS wc{0, AddProc, nullptr}; return intptr_t(URegisterClass(&wc)); }, 0, 87},
      {"create by atom", [&] { return keep(UCreateWindowEx(0, atomName, u"", WS_POPUP, 0, 0, 5, 5, nullptr, nullptr, self, nullptr)); }, 1, 0},
      {"create without an extended style", [&] { return keep(UCreateWindow(u"FootWrapTest", u"t", WS_CHILD, 0, 0, 5, 5, hwnd, HMENU(7), self, nullptr)); }, 1, 0},
      {"create of an unknown class", [&] { return keep(UCreateWindow(u"NoSuchWrapClass", u"", WS_POPUP, 0, 0, 5, 5, nullptr, nullptr, self, nullptr)); }, 0, 1407},
      {"create of an unknown atom", [&] { return keep(UCreateWindowEx(0, reinterpret_cast<const char16_t*>(uintptr_t(0xBEEF)), u"", WS_POPUP, 0, 0, 5, 5, nullptr, nullptr, self, nullptr)); }, 0, 1407},
      {"unregister with windows left", [] { return intptr_t(UUnregisterClass(u"FootWrapTest", nullptr)); }, 0, 1412},
      {"unregister an unknown class", [] { return intptr_t(UUnregisterClass(u"NoSuchWrapClass", nullptr)); }, 0, 1411},
  });
  // The checks below index made[1], so a wrong count must stop the test here.
  ASSERT_EQ(made.size(), 2u);
  // For a child window the menu argument carries its identifier, here 7.
  EXPECT_EQ(UGetWindowLong(made[1], GWLP_ID), 7);
  EXPECT_EQ(GetParent(made[1]), hwnd);
  for (HWND h : made) DestroyWindow(h);
  // With the last window gone the class can be unregistered by its atom; the name then fails, as
  // both mean the same class.
  DestroyWindow(hwnd);
  EXPECT_TRUE(UUnregisterClass(atomName, nullptr));
  EXPECT_FALSE(UUnregisterClass(u"FootWrapTest", nullptr));
}

TEST_F(WrapWindow, MessagesAndTexts) {
  HWND gone = UCreateWindow(u"FootWrapTest", u"", WS_POPUP, 0, 0, 5, 5, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(gone, nullptr);
  // Destroyed at once to leave a handle that no longer names a window; using it gives 1400,
  // invalid window handle.
  DestroyWindow(gone);
  const char16_t* kText = u"Z\u00fcrich \u20ac \U0001F600";
  RunCalls({
      {"send", [&] { return intptr_t(USendMessage(hwnd, kAdd, 40, 2)); }, 42, 0},
      {"send to a gone window", [&] { return intptr_t(USendMessage(gone, kAdd, 40, 2)); }, 0, 1400},
      {"post", [&] { return intptr_t(UPostMessage(hwnd, kAdd, 1, 2)); }, 1, 0},
      {"post to a gone window", [&] { return intptr_t(UPostMessage(gone, kAdd, 1, 2)); }, 0, 1400},
      {"set a UTF-16 text", [&] { return intptr_t(USetWindowText(hwnd, kText)); }, 1, 0},
      {"set the text of a gone window", [&] { return intptr_t(USetWindowText(gone, u"x")); }, 0, 0},
  });
  MSG msg{};
  // A posted message only waits in the queue. The filter from kAdd to kAdd takes out that one and
  // no other.
  ASSERT_TRUE(PeekMessage(&msg, hwnd, kAdd, kAdd, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 1u);
  EXPECT_EQ(msg.lParam, 2);
  char16_t back[32] = {};
  // The count leaves out the terminating zero and takes the character beyond the BMP as two units.
  EXPECT_EQ(GetWindowTextW(hwnd, back, 32), int(std::u16string(kText).size()));
  EXPECT_EQ(std::u16string(back), std::u16string(kText));
}

TEST_F(WrapWindow, WindowAndClassWords) {
  // The value needs more than 32 bits; cut to 32 it would come back as 0x56789ABC.
  const LONG_PTR big = LONG_PTR(0x123456789ABCLL);  // a 64-bit word stays whole
  // Setting a word answers its former value: first 0, then big, which proves that the whole value
  // was stored. An index that doesn't exist gives 1413.
  RunCalls({
      {"set user data", [&] { return intptr_t(USetWindowLong(hwnd, GWLP_USERDATA, big)); }, 0, 0},
      {"read user data", [&] { return intptr_t(UGetWindowLong(hwnd, GWLP_USERDATA)); }, big, 0},
      {"set user data again answers the old", [&] { return intptr_t(USetWindowLong(hwnd, GWLP_USERDATA, 5)); }, big, 0},
      {"read the procedure", [&] { return intptr_t(UGetWindowLong(hwnd, GWLP_WNDPROC)); }, intptr_t(&AddProc), 0},
      {"read another index", [&] { return intptr_t(UGetWindowLong(hwnd, 4096)); }, 0, 1413},
      {"read a gone window", [&] { return intptr_t(UGetWindowLong(HWND(uintptr_t(0x7FFFFF0)), GWLP_USERDATA)); }, 0, 1400},
      {"set the class style", [&] { return intptr_t(USetClassLong(hwnd, GCL_STYLE, CS_DBLCLKS)); }, 0, 0},
      {"read the class style", [&] { return intptr_t(UGetClassLong(hwnd, GCL_STYLE)); }, CS_DBLCLKS, 0},
      {"read the class procedure", [&] { return intptr_t(UGetClassLong(hwnd, GCLP_WNDPROC)); }, intptr_t(&AddProc), 0},
      {"read another class index", [&] { return intptr_t(UGetClassLong(hwnd, 4096)); }, 0, 1413},
  });
}

TEST(WrapSystem, ParametersAndModules) {
  // Sets a known work area first, so that the numbers checked at the end don't depend on the
  // machine.
  WinTestSetWorkArea(RECT{0, 0, 1280, 760});
  RECT work{};
  // The codes are 87 invalid parameter, 126 module not found and 6 invalid handle. The first row
  // fills work through its reference.
  RunCalls({
      {"work area", [&] { return intptr_t(USystemParametersInfo(SPI_GETWORKAREA, 0, &work, 0)); }, 1, 0},
      {"another action", [] { return intptr_t(USystemParametersInfo(0x7777, 0, nullptr, 0)); }, 0, 87},
      {"the program", [] { return intptr_t(UGetModuleHandle(nullptr) != nullptr); }, 1, 0},
      {"the program by null", [] { return intptr_t(UGetModuleHandle(nullptr) == GetModuleHandleW(nullptr)); }, 1, 0},
      {"an unknown library", [] { return intptr_t(UGetModuleHandle(u"nosuchwrap.dll")); }, 0, 126},
      {"load an unknown library", [] { return intptr_t(ULoadLibrary(u"nosuchwrap.dll")); }, 0, 126},
      {"an export of no module", [] { return intptr_t(UGetProcAddress(nullptr, "Entry")); }, 0, 6},
  });
  // The window layer's own library loads by its Windows name and gives its exports.
  HMODULE lib = ULoadLibrary(u"advapi32.dll");
  ASSERT_NE(lib, nullptr);
  // These calls run outside RunCalls, so the error code is cleared by hand; 127 means the export
  // was not found.
  SetLastError(0);
  EXPECT_EQ(UGetProcAddress(lib, "NoSuchExportOfThis"), nullptr);
  EXPECT_EQ(GetLastError(), 127u);
  EXPECT_NE(UGetProcAddress(lib, "OpenEncryptedFileRawW"), nullptr);
  // Gives back the reference taken by ULoadLibrary, after the last use of lib.
  EXPECT_TRUE(FreeLibrary(lib));
  EXPECT_EQ(work.bottom, 760);
  EXPECT_EQ(work.right, 1280);
}

}  // namespace
