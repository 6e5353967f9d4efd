// Menus shown: the bar and pop-ups of a frame with owner-drawn items, the menu
// loop by keys and mouse, TrackPopupMenu, the system menu, and bad input.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "drawtest.h"
#include "uitestutil.h"

namespace {

// ---- An application frame whose items are all owner-drawn -------------------------

// What an owner-drawn item carries: its caption (with '&' before its mnemonic).
struct Caption {
  const char16_t* text;
};

struct Event {
  UINT msg;
  WPARAM w;
  LPARAM l;
};

std::mutex gMu;
std::vector<Event> gEvents;  // guarded by gMu
std::atomic<int> gTrackFlags{-1};   // WM_USER: TrackPopupMenu with these flags
std::atomic<HMENU> gTrackMenu{nullptr};
std::atomic<LRESULT> gTrackResult{-1};
std::atomic<DWORD> gTrackError{0};
std::atomic<HMENU> gCheckOnInit{nullptr};  // WM_INITMENUPOPUP of it checks its last item

void Note(UINT msg, WPARAM w, LPARAM l) {
  std::lock_guard<std::mutex> lock(gMu);
  gEvents.push_back({msg, w, l});
}

std::vector<Event> TakeEvents() {
  std::lock_guard<std::mutex> lock(gMu);
  return std::exchange(gEvents, {});
}

std::vector<Event> Only(const std::vector<Event>& all, std::initializer_list<UINT> keep) {
  std::vector<Event> out;
  for (const Event& e : all)
    if (std::find(keep.begin(), keep.end(), e.msg) != keep.end()) out.push_back(e);
  return out;
}

// The commands (WM_COMMAND ids) among events.
std::vector<UINT> Commands(const std::vector<Event>& all, UINT msg = WM_COMMAND) {
  std::vector<UINT> out;
  for (const Event& e : all) {
    if (e.msg != msg) continue;
    if (msg == WM_SYSCOMMAND && ((e.w & 0xFFF0) == SC_KEYMENU || (e.w & 0xFFF0) == SC_MOUSEMENU))
      continue;  // the keys and clicks that open menus
    out.push_back(msg == WM_SYSCOMMAND ? UINT(e.w) : UINT(LOWORD(e.w)));
  }
  return out;
}

std::u16string PlainOf(const char16_t* text, char16_t* mnemonic) {
  std::u16string out;
  *mnemonic = 0;
  for (const char16_t* p = text; *p; ++p) {
    if (*p == u'&' && p[1]) {
      ++p;
      if (!*mnemonic) *mnemonic = char16_t(*p | 0x20);
    }
    out += *p;
  }
  return out;
}

// The test's owner-draw handler: a caption 7 pixels a character, a highlight
// band when selected, grey text when greyed, a box before a checked item.
void DrawTestItem(const DRAWITEMSTRUCT& d) {
  auto* c = reinterpret_cast<const Caption*>(d.itemData);
  char16_t m;
  std::u16string text = PlainOf(c->text, &m);
  bool selected = d.itemState & ODS_SELECTED;
  HBRUSH back = CreateSolidBrush(selected ? RGB(0, 96, 0) : RGB(224, 224, 208));
  FillRect(d.hDC, &d.rcItem, back);
  DeleteObject(back);
  if (d.itemState & ODS_CHECKED) {
    RECT box{d.rcItem.left + 3, d.rcItem.top + 5, d.rcItem.left + 11, d.rcItem.top + 13};
    HBRUSH ink = CreateSolidBrush(RGB(160, 0, 0));
    FillRect(d.hDC, &box, ink);
    DeleteObject(ink);
  }
  SetBkMode(d.hDC, TRANSPARENT);
  SetTextColor(d.hDC, (d.itemState & ODS_GRAYED) ? RGB(150, 150, 150)
                      : selected                 ? RGB(255, 255, 255)
                                                 : RGB(0, 0, 0));
  ExtTextOutW(d.hDC, d.rcItem.left + 14, d.rcItem.top + 2, ETO_CLIPPED, &d.rcItem, text.c_str(),
              UINT(text.size()), nullptr);
}

// Each menu's item data, as the application keeps it; set before the thread starts.
std::vector<std::pair<HMENU, std::vector<const Caption*>>> gCaptions;

// The application's answer to a character no item takes: the item whose
// caption carries it (as the layer cannot read owner-drawn captions).
LRESULT MenuChar(char16_t ch, HMENU menu) {
  int n = GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    for (auto& [m, list] : gCaptions) {
      if (m != menu || size_t(i) >= list.size() || !list[size_t(i)]) continue;
      char16_t mn;
      PlainOf(list[size_t(i)]->text, &mn);
      if (mn == char16_t(ch | 0x20)) return LRESULT(MAKELPARAM(i, MNC_EXECUTE));
    }
  }
  return 0;
}


LRESULT AppProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case WM_MEASUREITEM: {
      auto* m = reinterpret_cast<MEASUREITEMSTRUCT*>(l);
      char16_t mn;
      std::u16string text = PlainOf(reinterpret_cast<const Caption*>(m->itemData)->text, &mn);
      m->itemWidth = UINT(20 + 7 * text.size());
      m->itemHeight = 18;
      Note(msg, m->itemID, 0);
      return 1;
    }
    case WM_DRAWITEM: {
      auto* d = reinterpret_cast<DRAWITEMSTRUCT*>(l);
      DrawTestItem(*d);
      Note(msg, d->itemID, LPARAM(d->itemState));
      return 1;
    }
    case WM_INITMENUPOPUP:
      Note(msg, w, l);
      if (HMENU m = gCheckOnInit.load(); m && HMENU(w) == m)
        CheckMenuItem(m, UINT(GetMenuItemCount(m) - 1), MF_BYPOSITION | MF_CHECKED);
      return 0;
    case WM_MENUCHAR: {
      Note(msg, w, l);
      return MenuChar(char16_t(LOWORD(w)), HMENU(l));
    }
    case WM_ENTERMENULOOP:
    case WM_EXITMENULOOP:
    case WM_COMMAND: Note(msg, w, l); return 0;
    case WM_SYSCOMMAND:
      Note(msg, w, l);
      if ((w & 0xFFF0) == SC_CLOSE) return 0;  // kept open for the next case
      break;
    case WM_USER: {
      SetLastError(0);
      gTrackResult = TrackPopupMenu(gTrackMenu.load(), UINT(gTrackFlags.load()), int(w), int(l), 0,
                                    h, nullptr);
      gTrackError = GetLastError();
      return 0;
    }
    case WM_PAINT: PaintWhite(h); return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: break;
  }
  return DefWindowProc(h, msg, w, l);
}

// Captions of the menus below.
const Caption kFile{u"&File"}, kEdit{u"&Edit"}, kHelp{u"&Help"};
const Caption kOpen{u"&Open"}, kSave{u"&Save"}, kExit{u"E&xit"};
const Caption kCopy{u"&Copy"}, kPaste{u"&Paste"};
const Caption kAbout{u"&About"}, kMore{u"&More"}, kDeep{u"&Deep"};

enum : UINT { kIdOpen = 101, kIdSave = 102, kIdExit = 103, kIdCopy = 201, kIdPaste = 202,
              kIdAbout = 301, kIdDeep = 311 };


// The frame (100, 100, 400 x 300) with its bar: File (Open, Save greyed, a
// separator, Exit), Edit (Copy checked, Paste), Help (About, More > Deep).
class MenuTest : public WinTest {
 protected:
  void SetUp() override {
    WinTest::SetUp();
    RegisterUiClasses();
    EnsureClass(u"MenuApp", AppProc);
    bar_ = CreateMenu();
    file_ = CreatePopupMenu();
    edit_ = CreatePopupMenu();
    help_ = CreatePopupMenu();
    more_ = CreatePopupMenu();
    auto od = [](HMENU m, UINT flags, UINT_PTR id, const Caption& c) {
      ASSERT_TRUE(AppendMenuW(m, MF_OWNERDRAW | flags, id, reinterpret_cast<const char16_t*>(&c)));
    };
    od(bar_, MF_POPUP, UINT_PTR(file_), kFile);
    od(bar_, MF_POPUP, UINT_PTR(edit_), kEdit);
    od(bar_, MF_POPUP, UINT_PTR(help_), kHelp);
    od(file_, 0, kIdOpen, kOpen);
    od(file_, MF_GRAYED, kIdSave, kSave);
    ASSERT_TRUE(AppendMenuW(file_, MF_SEPARATOR, 0, nullptr));
    od(file_, 0, kIdExit, kExit);
    od(edit_, MF_CHECKED, kIdCopy, kCopy);
    od(edit_, 0, kIdPaste, kPaste);
    od(help_, 0, kIdAbout, kAbout);
    od(help_, MF_POPUP, UINT_PTR(more_), kMore);
    od(more_, 0, kIdDeep, kDeep);
    gCaptions = {{bar_, {&kFile, &kEdit, &kHelp}},
                 {file_, {&kOpen, &kSave, nullptr, &kExit}},
                 {edit_, {&kCopy, &kPaste}},
                 {help_, {&kAbout, &kMore}},
                 {more_, {&kDeep}}};
    gCheckOnInit = nullptr;
    thread_ = Spawn(
        [this] {
          HWND h = CreateWindowExW(0, u"MenuApp", u"Kestrum", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100,
                                   100, 400, 300, nullptr, bar_, nullptr, nullptr);
          hwnd_.store(h);
          RunMessageLoop();
          return 0u;
        },
        &tid_);
    while (!hwnd_.load()) ASSERT_TRUE(WinTestIdle(tid_, 10000) || hwnd_.load());
    ASSERT_TRUE(Idle());
    TakeEvents();
    WinTestTakeBeeps();
  }
  void TearDown() override {
    if (thread_) {
      PostMessage(hwnd_.load(), WM_CLOSE, 0, 0);
      EXPECT_TRUE(Finish(thread_));
    }
    DestroyMenu(bar_);  // the bar outlives its window; its sub-menus go with it
    WinTest::TearDown();
  }
  bool Idle() { return WinTestIdle(tid_, 10000); }
  // Presses and releases each key, idle after each.
  void Keys(std::initializer_list<int> vks) {
    for (int vk : vks) {
      WinTestKey(vk, true);
      WinTestKey(vk, false);
      ASSERT_TRUE(Idle());
    }
  }
  void AltChar(int vk) {
    WinTestKey(VK_MENU, true);
    WinTestKey(vk, true);
    WinTestKey(vk, false);
    WinTestKey(VK_MENU, false);
    ASSERT_TRUE(Idle());
  }
  void Click(int x, int y, int button = 0) {
    WinTestMouseMove(x, y);
    ASSERT_TRUE(Idle());
    WinTestMouseButton(button, true);
    ASSERT_TRUE(Idle());
    WinTestMouseButton(button, false);
    ASSERT_TRUE(Idle());
  }
  // Runs TrackPopupMenu on the frame's thread; answers its result.
  void Track(HMENU menu, UINT flags, int x, int y) {
    gTrackMenu = menu;
    gTrackFlags = int(flags);
    gTrackResult = -1;
    PostMessage(Hwnd(), WM_USER, WPARAM(x), LPARAM(y));
    ASSERT_TRUE(Idle());
  }
  HWND Hwnd() const { return hwnd_.load(); }
  // Where the bar's items are on the screen: the frame's border 4, caption 18.
  static constexpr int kBarY = 100 + 4 + 18 + 9;
  static int BarX(int i) { return 104 + 10 + 48 * i; }  // "&File" etc.: 20 + 7 * 4 wide

  HMENU bar_ = nullptr, file_ = nullptr, edit_ = nullptr, help_ = nullptr, more_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD tid_ = 0;
  std::atomic<HWND> hwnd_{nullptr};
};

// ---- Looks ----------------------------------------------------------------------------

TEST_F(MenuTest, BarAndPopupsMatchGoldens) {
  RECT client;
  GetClientRect(Hwnd(), &client);
  EXPECT_EQ(client.bottom, 300 - 4 - 18 - 19 - 4);  // frame, caption, one line of bar
  ExpectGolden(WinTestCaptureWindow(Hwnd()), "menu_bar.png");

  // File open from the keyboard, Open selected; Save greyed, the separator etched.
  Keys({VK_F10, VK_DOWN});
  ExpectGolden(ScreenPart(RECT{100, 100, 300, 260}), "menu_file_open.png");
  // Help, then its sub-menu by Right.
  Keys({VK_LEFT, VK_DOWN, VK_RIGHT});
  ExpectGolden(ScreenPart(RECT{100, 100, 420, 260}), "menu_help_more.png");
  Keys({VK_ESCAPE, VK_ESCAPE, VK_ESCAPE});
  EXPECT_EQ(Commands(TakeEvents()), std::vector<UINT>{});
  // The bar is drawn plain again when the loop ends.
  ExpectGolden(WinTestCaptureWindow(Hwnd()), "menu_bar.png");
}

TEST_F(MenuTest, DrawItemStatesAreSelectedGreyedAndChecked) {
  Keys({VK_F10, VK_DOWN});  // File: Open selected
  Keys({VK_DOWN});          // Save (greyed) selected
  Keys({VK_ESCAPE, VK_RIGHT, VK_DOWN});  // Edit: Copy (checked) selected
  Keys({VK_ESCAPE, VK_ESCAPE});
  std::map<UINT, UINT> last;  // id: the state of its last drawing
  std::set<std::pair<UINT, UINT>> seen;
  for (const Event& e : Only(TakeEvents(), {WM_DRAWITEM})) seen.insert({UINT(e.w), UINT(e.l)});
  EXPECT_TRUE(seen.count({kIdOpen, ODS_SELECTED}));
  EXPECT_TRUE(seen.count({kIdSave, ODS_GRAYED}));
  EXPECT_TRUE(seen.count({kIdSave, ODS_GRAYED | ODS_SELECTED}));
  EXPECT_TRUE(seen.count({kIdCopy, ODS_CHECKED | ODS_SELECTED}));
  EXPECT_TRUE(seen.count({kIdPaste, 0u}));
}

TEST_F(MenuTest, SystemMenuOpensWithGreyedItemsAndAltSpaceEscape) {
  HMENU sys = GetSystemMenu(Hwnd(), 0);
  ASSERT_TRUE(sys);
  EXPECT_EQ(GetSystemMenu(Hwnd(), 0), sys);
  EXPECT_EQ(EnableMenuItem(sys, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED), BOOL(MF_ENABLED));
  AltChar(VK_SPACE);
  std::vector<Event> ev = TakeEvents();
  auto init = Only(ev, {WM_INITMENUPOPUP});
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(HMENU(init[0].w), sys);
  EXPECT_EQ(HIWORD(init[0].l), 1);  // the system menu
  // Restore and Close greyed (not minimised or maximised; greyed by the program).
  EXPECT_TRUE(GetMenuState(sys, SC_RESTORE, MF_BYCOMMAND) & MF_GRAYED);
  EXPECT_FALSE(GetMenuState(sys, SC_MOVE, MF_BYCOMMAND) & MF_GRAYED);
  ExpectGolden(ScreenPart(RECT{100, 100, 300, 300}), "menu_system.png");
  Keys({VK_ESCAPE});
  ev = TakeEvents();
  EXPECT_EQ(Only(ev, {WM_EXITMENULOOP}).size(), 1u);
  EXPECT_EQ(Commands(ev, WM_SYSCOMMAND), std::vector<UINT>{});
  // The screen shows no pop-up any more: the client's white under where it was.
  cairo_surface_t* s = WinTestCaptureScreen();
  EXPECT_EQ(PixelAt(s, 130, 190), 0xFFFFFFu);
  cairo_surface_destroy(s);

  // A greyed item sends nothing; an enabled one its command (Alt+Space, n).
  AltChar(VK_SPACE);
  Keys({VK_UP, VK_RETURN});  // Close, greyed: still open
  EXPECT_EQ(Commands(TakeEvents(), WM_SYSCOMMAND), std::vector<UINT>{});
  Keys({'N'});  // Mi&nimize
  ev = TakeEvents();
  EXPECT_EQ(Commands(ev, WM_SYSCOMMAND), std::vector<UINT>{SC_MINIMIZE});
  EXPECT_TRUE(IsIconic(Hwnd()));
  PostMessage(Hwnd(), WM_SYSCOMMAND, SC_RESTORE, 0);
  ASSERT_TRUE(Idle());
  EXPECT_FALSE(IsIconic(Hwnd()));
}

// ---- The keyboard ---------------------------------------------------------------------

TEST_F(MenuTest, KeyboardTable) {
  struct Case {
    const char* name;
    std::vector<int> keys;  // 0x100 | c: Alt+c
    std::vector<UINT> commands;
    size_t beeps;
  };
  const int kAltF = 0x100 | 'F';
  const std::vector<Case> cases = {
      {"Alt, Down opens, Enter chooses", {VK_MENU, VK_DOWN, VK_RETURN}, {kIdOpen}, 0},
      {"F10, Right, Down, Enter", {VK_F10, VK_RIGHT, VK_DOWN, VK_RETURN}, {kIdCopy}, 0},
      {"Left wraps to the last bar item", {VK_F10, VK_LEFT, VK_DOWN, VK_RETURN}, {kIdAbout}, 0},
      {"Up wraps past the separator", {VK_F10, VK_DOWN, VK_UP, VK_RETURN}, {kIdExit}, 0},
      {"Down wraps to the first", {VK_F10, VK_DOWN, VK_UP, VK_DOWN, VK_RETURN}, {kIdOpen}, 0},
      {"Enter on a greyed item sends nothing",
       {VK_F10, VK_DOWN, VK_DOWN, VK_RETURN, VK_ESCAPE, VK_ESCAPE}, {}, 0},
      {"Right in a pop-up opens the next", {VK_F10, VK_DOWN, VK_RIGHT, VK_RETURN}, {kIdCopy}, 0},
      {"Escape goes back to the bar", {VK_F10, VK_DOWN, VK_ESCAPE, VK_RIGHT, VK_DOWN, VK_RETURN},
       {kIdCopy}, 0},
      {"Escape on the bar ends", {VK_F10, VK_ESCAPE, VK_RETURN}, {}, 0},
      {"Alt ends", {VK_F10, VK_MENU}, {}, 0},
      {"a mnemonic", {kAltF, 'X'}, {kIdExit}, 0},
      {"Alt+F, Left to Help, Right into More, Enter",
       {kAltF, VK_LEFT, VK_DOWN, VK_RIGHT, VK_RETURN}, {kIdDeep}, 0},
      {"Left closes a sub-menu", {kAltF, VK_LEFT, VK_DOWN, VK_RIGHT, VK_LEFT, VK_UP, VK_RETURN},
       {kIdAbout}, 0},
      {"an unknown character beeps", {VK_F10, VK_DOWN, 'Q', VK_RETURN}, {kIdOpen}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int k : c.keys) {
      if (k & 0x100)
        AltChar(k & 0xFF);
      else
        Keys({k});
    }
    std::vector<Event> ev = TakeEvents();
    EXPECT_EQ(Commands(ev), c.commands);
    EXPECT_EQ(Only(ev, {WM_ENTERMENULOOP}).size(), 1u);
    EXPECT_EQ(Only(ev, {WM_EXITMENULOOP}).size(), 1u);
    EXPECT_EQ(WinTestTakeBeeps().size(), c.beeps);
  }
}

TEST_F(MenuTest, InitMenuPopupComesBeforeEachPopupShows) {
  gCheckOnInit = edit_;  // Paste becomes checked as Edit is about to show
  Keys({VK_F10, VK_DOWN, VK_RIGHT, VK_RIGHT, VK_DOWN, VK_RIGHT, VK_ESCAPE, VK_ESCAPE, VK_ESCAPE});
  std::vector<Event> ev = Only(TakeEvents(), {WM_INITMENUPOPUP, WM_MEASUREITEM, WM_DRAWITEM,
                                              WM_ENTERMENULOOP, WM_EXITMENULOOP});
  // Each pop-up's items are measured and drawn only after its WM_INITMENUPOPUP.
  std::vector<std::pair<HMENU, int>> inits;
  std::map<UINT, HMENU> menuOf = {{kIdOpen, file_}, {kIdSave, file_},   {kIdExit, file_},
                                  {kIdCopy, edit_}, {kIdPaste, edit_},  {kIdAbout, help_},
                                  {kIdDeep, more_}};
  std::set<HMENU> initialised;
  bool paste = false, entered = false, exited = false;
  for (const Event& e : ev) {
    entered |= e.msg == WM_ENTERMENULOOP;
    exited |= e.msg == WM_EXITMENULOOP;
    if (e.msg == WM_INITMENUPOPUP) {
      EXPECT_TRUE(entered && !exited);
      inits.push_back({HMENU(e.w), int(LOWORD(e.l))});
      EXPECT_EQ(HIWORD(e.l), 0);
      initialised.insert(HMENU(e.w));
    } else if ((e.msg == WM_MEASUREITEM || e.msg == WM_DRAWITEM) && menuOf.count(UINT(e.w))) {
      EXPECT_TRUE(initialised.count(menuOf[UINT(e.w)])) << "item " << e.w << " before its menu";
      if (e.msg == WM_DRAWITEM && e.w == kIdPaste) {
        paste = true;
        EXPECT_TRUE(e.l & ODS_CHECKED);
      }
    }
  }
  EXPECT_TRUE(paste);
  EXPECT_EQ(inits, (std::vector<std::pair<HMENU, int>>{{file_, 0}, {edit_, 1}, {help_, 2},
                                                         {more_, 1}}));
  EXPECT_TRUE(exited);
}

// ---- The mouse --------------------------------------------------------------------------

TEST_F(MenuTest, MouseOpensChoosesAndGreyedSendsNothing) {
  Click(BarX(0), kBarY);  // File opens under its item
  std::vector<Event> ev = TakeEvents();
  ASSERT_EQ(Only(ev, {WM_INITMENUPOPUP}).size(), 1u);
  // Items of File: each 18 high from the pop-up's top + 3, below the bar.
  int top = 100 + 4 + 18 + 19 + 3;
  Click(BarX(0) + 10, top + 18 + 9);  // Save: greyed
  EXPECT_EQ(Commands(TakeEvents()), std::vector<UINT>{});
  Click(BarX(0) + 10, top + 36 + 4);  // the separator
  EXPECT_EQ(Commands(TakeEvents()), std::vector<UINT>{});
  Click(BarX(0) + 10, top + 9);  // Open
  ev = TakeEvents();
  EXPECT_EQ(Commands(ev), std::vector<UINT>{kIdOpen});
  EXPECT_EQ(Only(ev, {WM_EXITMENULOOP}).size(), 1u);

  // Moving along the bar while a pop-up shows opens the one under the pointer.
  Click(BarX(0), kBarY);
  WinTestMouseMove(BarX(1), kBarY);
  ASSERT_TRUE(Idle());
  Click(BarX(1) + 10, top + 18 + 9);  // Paste
  EXPECT_EQ(Commands(TakeEvents()), std::vector<UINT>{kIdPaste});
  // A click outside ends the loop with nothing.
  Click(BarX(2), kBarY);
  Click(600, 600);
  ev = TakeEvents();
  EXPECT_EQ(Commands(ev), std::vector<UINT>{});
  EXPECT_EQ(Only(ev, {WM_EXITMENULOOP}).size(), 1u);
}

// ---- TrackPopupMenu -----------------------------------------------------------------------

TEST_F(MenuTest, TrackPopupMenuAnswers) {
  HMENU ctx = CreatePopupMenu();
  AppendMenuW(ctx, MF_STRING, 501, u"&First");
  AppendMenuW(ctx, MF_STRING | MF_GRAYED, 502, u"&Greyed");
  AppendMenuW(ctx, MF_STRING, 503, u"&Last\tCtrl+L");
  struct Case {
    const char* name;
    UINT flags;
    std::function<void()> act;
    LRESULT result;
    std::vector<UINT> commands;
  };
  const int x = 200, y = 200;
  const std::vector<Case> cases = {
      {"Down, Enter", TPM_RETURNCMD, [&] { Keys({VK_DOWN, VK_RETURN}); }, 501, {}},
      {"a mnemonic", TPM_RETURNCMD, [&] { Keys({'L'}); }, 503, {}},
      {"Escape", TPM_RETURNCMD, [&] { Keys({VK_ESCAPE}); }, 0, {}},
      {"a click outside", TPM_RETURNCMD, [&] { Click(10, 10); }, 0, {}},
      {"a click on an item", TPM_RETURNCMD, [&] { Click(x + 20, y + 3 + 9); }, 501, {}},
      {"a right click without TPM_RIGHTBUTTON", TPM_RETURNCMD,
       [&] { Click(x + 20, y + 3 + 9, 1); Keys({VK_ESCAPE}); }, 0, {}},
      {"a right click with TPM_RIGHTBUTTON", TPM_RETURNCMD | TPM_RIGHTBUTTON,
       [&] { Click(x + 20, y + 3 + 36 + 9, 1); }, 503, {}},
      {"a greyed item sends nothing", TPM_RETURNCMD,
       [&] { Click(x + 20, y + 3 + 18 + 9); Keys({VK_ESCAPE}); }, 0, {}},
      {"without TPM_RETURNCMD: WM_COMMAND", 0, [&] { Keys({VK_UP, VK_RETURN}); }, 1, {503}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Track(ctx, c.flags, x, y);
    c.act();
    EXPECT_EQ(gTrackResult.load(), c.result);
    std::vector<Event> ev = TakeEvents();
    EXPECT_EQ(Commands(ev), c.commands);
    auto init = Only(ev, {WM_INITMENUPOPUP});
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(HMENU(init[0].w), ctx);
    auto loop = Only(ev, {WM_ENTERMENULOOP, WM_EXITMENULOOP});
    ASSERT_EQ(loop.size(), 2u);
    EXPECT_EQ(loop[0].w, 1u);  // TrackPopupMenu's loop
  }
  DestroyMenu(ctx);
}

TEST_F(MenuTest, MenuChangedWhileShownIsRedrawnAndDestroyedEndsTheLoop) {
  HMENU ctx = CreatePopupMenu();
  AppendMenuW(ctx, MF_STRING, 501, u"&First");
  Track(ctx, TPM_RETURNCMD, 200, 200);
  cairo_surface_t* before = ScreenPart(RECT{200, 200, 300, 260});
  // Another item, and the first one checked, while it shows.
  AppendMenuW(ctx, MF_STRING, 502, u"&Second item");
  CheckMenuItem(ctx, 0, MF_BYPOSITION | MF_CHECKED);
  PostMessage(Hwnd(), WM_NULL, 0, 0);
  ASSERT_TRUE(Idle());
  cairo_surface_t* after = ScreenPart(RECT{200, 200, 300, 260});
  EXPECT_NE(PixelAt(before, 50, 3 + 18 + 9), PixelAt(after, 50, 3 + 18 + 9));  // grew
  cairo_surface_destroy(before);
  cairo_surface_destroy(after);
  Keys({VK_DOWN, VK_DOWN});
  // Destroyed while it shows: the loop ends with nothing chosen.
  EXPECT_TRUE(DestroyMenu(ctx));
  PostMessage(Hwnd(), WM_NULL, 0, 0);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(gTrackResult.load(), 0);
  std::vector<Event> ev = TakeEvents();
  EXPECT_EQ(Only(ev, {WM_EXITMENULOOP}).size(), 1u);
  Keys({VK_RETURN});
  EXPECT_EQ(Commands(TakeEvents()), std::vector<UINT>{});

  // The bar: an item greyed while File shows is drawn greyed at once.
  Keys({VK_F10, VK_DOWN});
  TakeEvents();
  EnableMenuItem(file_, kIdOpen, MF_BYCOMMAND | MF_GRAYED);
  PostMessage(Hwnd(), WM_NULL, 0, 0);
  ASSERT_TRUE(Idle());
  ev = Only(TakeEvents(), {WM_DRAWITEM});
  ASSERT_FALSE(ev.empty());
  bool redrawn = false;
  for (const Event& e : ev) redrawn |= e.w == kIdOpen && (e.l & ODS_GRAYED);
  EXPECT_TRUE(redrawn);
  Keys({VK_RETURN});  // greyed now: nothing
  // The bar menu destroyed while its pop-up shows: the loop ends.
  EXPECT_TRUE(RemoveMenu(bar_, 0, MF_BYPOSITION));  // File leaves the bar, still alive
  EXPECT_TRUE(DestroyMenu(file_));
  PostMessage(Hwnd(), WM_NULL, 0, 0);
  ASSERT_TRUE(Idle());
  ev = TakeEvents();
  EXPECT_EQ(Only(ev, {WM_EXITMENULOOP}).size(), 1u);
  EXPECT_EQ(Commands(ev), std::vector<UINT>{});
}

TEST_F(MenuTest, WindowClosedWhileItsMenuShowsEndsTheLoopAndTheThread) {
  Keys({VK_F10, VK_DOWN});
  TakeEvents();
  PostMessage(Hwnd(), WM_CLOSE, 0, 0);  // dispatched inside the loop: the frame goes
  EXPECT_TRUE(Finish(thread_));         // the quit it posts reaches the thread's own loop
  thread_ = nullptr;
  EXPECT_FALSE(IsWindow(Hwnd()));
  EXPECT_EQ(Commands(TakeEvents()), std::vector<UINT>{});
}

// ---- Bad input ---------------------------------------------------------------------------

TEST_F(MenuTest, BadInputFailsWithErrors) {
  HMENU gone = CreatePopupMenu();
  ASSERT_TRUE(AppendMenuW(gone, MF_STRING, 1, u"a"));
  ASSERT_TRUE(DestroyMenu(gone));
  struct Call {
    const char* name;
    std::function<LRESULT()> call;
    LRESULT fail;
  };
  const std::vector<Call> onGone = {
      {"DestroyMenu", [&] { return LRESULT(DestroyMenu(gone)); }, 0},
      {"InsertMenuW", [&] { return LRESULT(InsertMenuW(gone, 0, MF_BYPOSITION, 1, u"a")); }, 0},
      {"AppendMenuW", [&] { return LRESULT(AppendMenuW(gone, 0, 1, u"a")); }, 0},
      {"ModifyMenuW", [&] { return LRESULT(ModifyMenuW(gone, 0, MF_BYPOSITION, 1, u"a")); }, 0},
      {"RemoveMenu", [&] { return LRESULT(RemoveMenu(gone, 0, MF_BYPOSITION)); }, 0},
      {"EnableMenuItem", [&] { return LRESULT(EnableMenuItem(gone, 0, MF_BYPOSITION)); }, -1},
      {"CheckMenuItem", [&] { return LRESULT(int(CheckMenuItem(gone, 0, MF_BYPOSITION))); }, -1},
      {"GetMenuState", [&] { return LRESULT(int(GetMenuState(gone, 0, MF_BYPOSITION))); }, -1},
      {"GetMenuItemCount", [&] { return LRESULT(GetMenuItemCount(gone)); }, -1},
      {"SetMenuDefaultItem", [&] { return LRESULT(SetMenuDefaultItem(gone, 0, 1)); }, 0},
      {"GetMenuDefaultItem", [&] { return LRESULT(int(GetMenuDefaultItem(gone, 1, 0))); }, -1},
      {"a sub-menu that is gone",
       [&] { return LRESULT(AppendMenuW(bar_, MF_POPUP, UINT_PTR(gone), u"x")); }, 0},
      {"a window handle as a menu",
       [&] { return LRESULT(GetMenuItemCount(reinterpret_cast<HMENU>(Hwnd()))); }, -1},
  };
  for (const Call& c : onGone) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(c.call(), c.fail);
    EXPECT_EQ(GetLastError(), 1401u);
  }
  // TrackPopupMenu of a gone menu and of an empty one: 0 at once, no loop.
  Track(gone, TPM_RETURNCMD, 10, 10);
  EXPECT_EQ(gTrackResult.load(), 0);
  EXPECT_EQ(gTrackError.load(), 1401u);
  HMENU empty = CreatePopupMenu();
  Track(empty, TPM_RETURNCMD, 10, 10);
  EXPECT_EQ(gTrackResult.load(), 0);
  Track(empty, 0, 10, 10);
  EXPECT_EQ(gTrackResult.load(), 0);
  EXPECT_EQ(Only(TakeEvents(), {WM_ENTERMENULOOP}).size(), 0u);
  // From a thread that does not own the window.
  SetLastError(0);
  EXPECT_FALSE(TrackPopupMenu(empty, 0, 0, 0, 0, Hwnd(), nullptr));

  // Positions past the end: inserting appends; the rest find no item.
  HMENU m = CreatePopupMenu();
  EXPECT_TRUE(InsertMenuW(m, 0, MF_BYPOSITION, 1, u"one"));
  EXPECT_TRUE(InsertMenuW(m, 99, MF_BYPOSITION, 2, u"two"));
  EXPECT_EQ(GetMenuItemID(m, 1), 2u);
  EXPECT_EQ(GetMenuItemID(m, 2), 0xFFFFFFFFu);
  SetLastError(0);
  EXPECT_FALSE(ModifyMenuW(m, 5, MF_BYPOSITION, 3, u"x"));
  EXPECT_EQ(GetLastError(), 1456u);
  EXPECT_FALSE(RemoveMenu(m, 2, MF_BYPOSITION));
  EXPECT_EQ(GetLastError(), 1456u);
  EXPECT_EQ(EnableMenuItem(m, 2, MF_BYPOSITION | MF_GRAYED), -1);
  EXPECT_EQ(CheckMenuItem(m, 2, MF_BYPOSITION | MF_CHECKED), 0xFFFFFFFFu);
  EXPECT_EQ(GetMenuState(m, 2, MF_BYPOSITION), 0xFFFFFFFFu);
  EXPECT_FALSE(SetMenuDefaultItem(m, 2, 1));
  EXPECT_EQ(GetMenuState(m, 77, MF_BYCOMMAND), 0xFFFFFFFFu);
  // The default item follows insertions and removals.
  EXPECT_TRUE(SetMenuDefaultItem(m, 2, 0));  // by command
  EXPECT_EQ(GetMenuDefaultItem(m, 1, 0), 1u);
  EXPECT_TRUE(InsertMenuW(m, 0, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr));
  EXPECT_EQ(GetMenuDefaultItem(m, 1, 0), 2u);
  EXPECT_EQ(GetMenuDefaultItem(m, 0, 0), 2u);
  EXPECT_TRUE(GetMenuState(m, 2, MF_BYCOMMAND) & MF_DEFAULT);
  EXPECT_TRUE(RemoveMenu(m, 2, MF_BYCOMMAND));
  EXPECT_EQ(GetMenuDefaultItem(m, 1, 0), 0xFFFFFFFFu);
  EXPECT_EQ(GetMenuItemCount(m), 2);
  // Previous states answered; by command reaches into sub-menus.
  EXPECT_EQ(CheckMenuItem(m, 1, MF_BYCOMMAND | MF_CHECKED), MF_UNCHECKED);
  EXPECT_EQ(CheckMenuItem(m, 1, MF_BYCOMMAND | MF_UNCHECKED), MF_CHECKED);
  EXPECT_EQ(EnableMenuItem(bar_, kIdDeep, MF_BYCOMMAND | MF_GRAYED), BOOL(MF_ENABLED));
  EXPECT_EQ(EnableMenuItem(bar_, kIdDeep, MF_BYCOMMAND | MF_ENABLED), BOOL(MF_GRAYED));
  EXPECT_EQ(GetMenuState(bar_, 0, MF_BYPOSITION) >> 8, 4u);  // File holds four items
  DestroyMenu(m);
  DestroyMenu(empty);

  // Bad windows.
  EXPECT_FALSE(DrawMenuBar(reinterpret_cast<HWND>(gone)));
  EXPECT_EQ(GetLastError(), 1400u);
  EXPECT_EQ(GetSystemMenu(nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), 1400u);
  EXPECT_TRUE(DrawMenuBar(Hwnd()));
}

}  // namespace
