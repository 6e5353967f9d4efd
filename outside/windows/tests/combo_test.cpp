// Combo boxes: their messages, the list opened by a click, F4, Down and
// Alt+Down, chosen by arrows, Enter, Escape and clicks with the notifications
// in order, owner-drawn items of their own heights, and how the field and the
// list below and above it look.
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "drawtest.h"
#include "uitestutil.h"

namespace {

constexpr int kPlainId = 1;  // text items
constexpr int kDrawnId = 2;  // owner-drawn items of their own heights
constexpr UINT kFocus = WM_USER;      // wParam: the id of the combo box to focus
constexpr UINT kMoveFrame = WM_USER + 1;  // wParam x, lParam y

struct Note {
  UINT msg;
  int id;
  int code;       // WM_COMMAND: the notification
  UINT itemID;    // WM_MEASUREITEM and WM_DRAWITEM
  UINT state;     // WM_DRAWITEM
  ULONG_PTR data;
};

std::mutex gMu;
std::vector<Note> gNotes;  // guarded by gMu

std::vector<Note> Take() {
  std::lock_guard<std::mutex> lock(gMu);
  return std::exchange(gNotes, {});
}

// The notifications among notes.
std::vector<int> Codes(const std::vector<Note>& notes) {
  std::vector<int> out;
  for (const Note& n : notes)
    if (n.msg == WM_COMMAND) out.push_back(n.code);
  return out;
}

// An owner-drawn item's height by its data: odd ones are taller.
UINT HeightOf(ULONG_PTR data) { return data % 2 ? 24 : 16; }

LRESULT AppProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case WM_COMMAND: {
      std::lock_guard<std::mutex> lock(gMu);
      gNotes.push_back({msg, int(LOWORD(w)), int(HIWORD(w)), 0, 0, 0});
      return 0;
    }
    case WM_MEASUREITEM: {
      auto* m = reinterpret_cast<MEASUREITEMSTRUCT*>(l);
      m->itemHeight = m->itemID == UINT(-1) ? 20 : HeightOf(m->itemData);
      std::lock_guard<std::mutex> lock(gMu);
      gNotes.push_back({msg, int(m->CtlID), 0, m->itemID, m->CtlType, m->itemData});
      return 1;
    }
    case WM_DRAWITEM: {
      auto* d = reinterpret_cast<DRAWITEMSTRUCT*>(l);
      // A band of the item's own colour, green when selected, framed in the field.
      COLORREF c = (d->itemState & ODS_SELECTED) ? RGB(0, 128, 0)
                                                 : RGB(200, 40 * (d->itemData % 5), 0);
      HBRUSH b = CreateSolidBrush(d->itemID == UINT(-1) ? RGB(255, 255, 255) : c);
      FillRect(d->hDC, &d->rcItem, b);
      DeleteObject(b);
      if (d->itemState & ODS_COMBOBOXEDIT) {
        HBRUSH ink = CreateSolidBrush(RGB(0, 0, 160));
        FrameRect(d->hDC, &d->rcItem, ink);
        DeleteObject(ink);
      }
      std::lock_guard<std::mutex> lock(gMu);
      gNotes.push_back({msg, int(d->CtlID), 0, d->itemID, d->itemState, d->itemData});
      return 1;
    }
    case kFocus: SetFocus(GetDlgItem(h, int(w))); return 0;
    case kMoveFrame: SetWindowPos(h, nullptr, int(w), int(l), 0, 0, SWP_NOSIZE | SWP_NOZORDER); return 0;
    case WM_PAINT: PaintWhite(h); return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProc(h, msg, w, l);
  }
}

const char16_t* const kNames[] = {u"Alpha", u"Beta", u"Gamma", u"Delta",
                                  u"Epsilon", u"Zeta", u"Eta", u"Theta"};

// A frame at (100, 100), 300 x 260: the plain box at (10, 10) of its client,
// 150 wide and made 120 high; the owner-drawn one at (10, 60), made 150 high.
class ComboTest : public WinTest {
 protected:
  void SetUp() override {
    WinTest::SetUp();
    EnsureClass(u"ComboApp", AppProc);
    thread_ = Spawn(
        [this] {
          HWND h = CreateWindowExW(0, u"ComboApp", u"Combo", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100,
                                   100, 300, 260, nullptr, nullptr, nullptr, nullptr);
          CreateWindowExW(0, u"combobox", nullptr, WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST, 10, 10,
                          150, 120, h, reinterpret_cast<HMENU>(kPlainId), nullptr, nullptr);
          CreateWindowExW(0, u"combobox", nullptr,
                          WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST | CBS_OWNERDRAWVARIABLE, 10, 60,
                          150, 150, h, reinterpret_cast<HMENU>(kDrawnId), nullptr, nullptr);
          hwnd_.store(h);
          RunMessageLoop();
          return 0u;
        },
        &tid_);
    while (!hwnd_.load()) ASSERT_TRUE(WinTestIdle(tid_, kWait) || hwnd_.load());
    for (const char16_t* n : kNames)
      SendMessage(Plain(), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(n));
    ASSERT_TRUE(Idle());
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
  HWND Plain() const { return GetDlgItem(hwnd_.load(), kPlainId); }
  HWND Drawn() const { return GetDlgItem(hwnd_.load(), kDrawnId); }
  void AddDrawn(int n) {
    for (int i = 0; i < n; ++i) SendMessage(Drawn(), CB_ADDSTRING, 0, LPARAM(i));
  }
  void Focus(int id) {
    SendMessage(Hwnd(), kFocus, WPARAM(id), 0);
    ASSERT_TRUE(Idle());
  }
  void Key(int vk) {
    WinTestKey(vk, true);
    WinTestKey(vk, false);
    ASSERT_TRUE(Idle());
  }
  void AltKey(int vk) {
    WinTestKey(VK_MENU, true);
    WinTestKey(vk, true);
    WinTestKey(vk, false);
    WinTestKey(VK_MENU, false);
    ASSERT_TRUE(Idle());
  }
  void Click(POINT p) {
    WinTestMouseMove(p.x, p.y);
    ASSERT_TRUE(Idle());
    WinTestMouseButton(0, true);
    ASSERT_TRUE(Idle());
    WinTestMouseButton(0, false);
    ASSERT_TRUE(Idle());
  }
  bool Dropped(HWND combo) { return SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0) != 0; }
  RECT Rect(HWND w) {
    RECT r{};
    GetWindowRect(w, &r);
    return r;
  }
  // The open list: the top-level pop-up that is neither the frame.
  HWND List() {
    for (HWND w = GetTopWindow(nullptr); w; w = GetWindow(w, GW_HWNDNEXT))
      if (w != Hwnd() && IsWindowVisible(w) && GetWindowThreadId(w) == tid_) return w;
    return nullptr;
  }

  HANDLE thread_ = nullptr;
  DWORD tid_ = 0;
  std::atomic<HWND> hwnd_{nullptr};
};

// ---- Messages --------------------------------------------------------------------------

TEST_F(ComboTest, MessagesAnswerAsTheirContractsSay) {
  // The field keeps its own height; the owner-drawn field is as its owner measured it.
  std::vector<Note> made = Take();
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(made[0].msg, UINT(WM_MEASUREITEM));
  EXPECT_EQ(made[0].id, kDrawnId);
  EXPECT_EQ(made[0].itemID, UINT(-1));
  RECT plain = Rect(Plain()), drawn = Rect(Drawn());
  EXPECT_LT(plain.bottom - plain.top, 40);
  EXPECT_EQ(drawn.bottom - drawn.top, 20 + 2 + 4);
  EXPECT_EQ(SendMessage(Plain(), CB_GETCURSEL, 0, 0), CB_ERR);
  struct Case {
    UINT msg;
    WPARAM w;
    LRESULT want;
    LRESULT cursel;
  } cases[] = {
      {CB_SETCURSEL, 2, 2, 2},
      {CB_SETCURSEL, 7, 7, 7},
      {CB_SETCURSEL, 8, CB_ERR, CB_ERR},  // past the end: none selected
      {CB_SETCURSEL, 3, 3, 3},
      {CB_SETCURSEL, WPARAM(-1), CB_ERR, CB_ERR},
      {CB_GETITEMDATA, 0, 0, CB_ERR},     // text items carry no data
      {CB_GETITEMDATA, 8, CB_ERR, CB_ERR},
      {CB_SETEXTENDEDUI, 1, CB_OKAY, CB_ERR},
      {CB_GETDROPPEDSTATE, 0, 0, CB_ERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.msg << " " << c.w);
    EXPECT_EQ(SendMessage(Plain(), c.msg, c.w, 0), c.want);
    EXPECT_EQ(SendMessage(Plain(), CB_GETCURSEL, 0, 0), c.cursel);
  }
  EXPECT_TRUE(Codes(Take()).empty());  // messages tell nothing

  // Owner-drawn: the field measured at creation, each item as it is added.
  AddDrawn(4);
  std::vector<Note> notes = Take();
  ASSERT_EQ(notes.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(notes[i].msg, UINT(WM_MEASUREITEM));
    EXPECT_EQ(notes[i].itemID, UINT(i));
    EXPECT_EQ(notes[i].state, UINT(ODT_COMBOBOX));
    EXPECT_EQ(notes[i].data, ULONG_PTR(i));
  }
  EXPECT_EQ(SendMessage(Drawn(), CB_GETITEMDATA, 3, 0), 3);
  EXPECT_EQ(SendMessage(Drawn(), CB_RESETCONTENT, 0, 0), CB_OKAY);
  EXPECT_EQ(SendMessage(Drawn(), CB_GETITEMDATA, 0, 0), CB_ERR);
  EXPECT_EQ(SendMessage(Drawn(), CB_ADDSTRING, 0, 9), 0);

  // CB_SHOWDROPDOWN opens and closes.
  EXPECT_EQ(SendMessage(Plain(), CB_SHOWDROPDOWN, 1, 0), 1);
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(Dropped(Plain()));
  EXPECT_NE(List(), nullptr);
  EXPECT_EQ(SendMessage(Plain(), CB_SHOWDROPDOWN, 0, 0), 1);
  ASSERT_TRUE(Idle());
  EXPECT_FALSE(Dropped(Plain()));
  EXPECT_EQ(List(), nullptr);
  EXPECT_EQ(Codes(Take()), (std::vector<int>{CBN_DROPDOWN, CBN_SELENDCANCEL, CBN_CLOSEUP}));
}

// ---- Opening ---------------------------------------------------------------------------

TEST_F(ComboTest, OpenedByClickF4DownAndAltDown) {
  RECT field = Rect(Plain());
  POINT onField{field.left + 30, (field.top + field.bottom) / 2};
  struct Case {
    const char* name;
    bool extended;
    std::function<void()> open;
  } cases[] = {
      {"click", false, [&] { Click(onField); }},
      {"F4", false, [&] { Key(VK_F4); }},
      {"Alt+Down", false, [&] { AltKey(VK_DOWN); }},
      {"Down, extended", true, [&] { Key(VK_DOWN); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendMessage(Plain(), CB_SETEXTENDEDUI, c.extended, 0);
    SendMessage(Plain(), CB_SETCURSEL, 1, 0);
    Focus(kPlainId);
    Take();
    c.open();
    EXPECT_TRUE(Dropped(Plain()));
    EXPECT_EQ(Codes(Take()), std::vector<int>{CBN_DROPDOWN});
    Key(VK_ESCAPE);
    EXPECT_FALSE(Dropped(Plain()));
    EXPECT_EQ(Codes(Take()), (std::vector<int>{CBN_SELENDCANCEL, CBN_CLOSEUP}));
    EXPECT_EQ(SendMessage(Plain(), CB_GETCURSEL, 0, 0), 1);
  }
  // Extended: F4 does nothing; plain: Down selects the next item, closed.
  SendMessage(Plain(), CB_SETEXTENDEDUI, 1, 0);
  Key(VK_F4);
  EXPECT_FALSE(Dropped(Plain()));
  SendMessage(Plain(), CB_SETEXTENDEDUI, 0, 0);
  Key(VK_DOWN);
  EXPECT_FALSE(Dropped(Plain()));
  EXPECT_EQ(SendMessage(Plain(), CB_GETCURSEL, 0, 0), 2);
  EXPECT_EQ(Codes(Take()), std::vector<int>{CBN_SELCHANGE});
}

// ---- Choosing --------------------------------------------------------------------------

TEST_F(ComboTest, ArrowsAndEnterOrEscapeTellInOrder) {
  SendMessage(Plain(), CB_SETCURSEL, 0, 0);
  Focus(kPlainId);
  Take();
  // Arrows move the selection as they go; Enter ends it.
  Key(VK_F4);
  Key(VK_DOWN);
  Key(VK_DOWN);
  Key(VK_UP);
  Key(VK_RETURN);
  EXPECT_EQ(Codes(Take()), (std::vector<int>{CBN_DROPDOWN, CBN_SELCHANGE, CBN_SELCHANGE,
                                             CBN_SELCHANGE, CBN_SELENDOK, CBN_CLOSEUP}));
  EXPECT_EQ(SendMessage(Plain(), CB_GETCURSEL, 0, 0), 1);
  EXPECT_FALSE(Dropped(Plain()));
  // Escape cancels; Up at the first item changes nothing.
  Key(VK_F4);
  Key(VK_UP);
  Key(VK_UP);
  Key(VK_ESCAPE);
  EXPECT_EQ(Codes(Take()),
            (std::vector<int>{CBN_DROPDOWN, CBN_SELCHANGE, CBN_SELENDCANCEL, CBN_CLOSEUP}));
  EXPECT_EQ(SendMessage(Plain(), CB_GETCURSEL, 0, 0), 0);
  // The list scrolls to follow the selection: End shows the last item.
  Key(VK_F4);
  Key(VK_END);
  HWND list = List();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(GetWindowLongPtr(list, GWL_STYLE) & WS_VSCROLL);
  SCROLLINFO si{sizeof(si), SIF_ALL, 0, 0, 0, 0, 0};
  ASSERT_TRUE(GetScrollInfo(list, SB_VERT, &si));
  EXPECT_EQ(si.nPos + int(si.nPage), 8);
  Key(VK_RETURN);
  EXPECT_EQ(SendMessage(Plain(), CB_GETCURSEL, 0, 0), 7);
}

TEST_F(ComboTest, ClicksChooseOrCancel) {
  SendMessage(Plain(), CB_SETCURSEL, 0, 0);
  RECT field = Rect(Plain());
  POINT onField{field.left + 30, (field.top + field.bottom) / 2};
  Click(onField);
  Take();
  RECT list = Rect(List());
  EXPECT_EQ(list.top, field.bottom);  // below: there is room
  int itemH = field.bottom - field.top - 6;
  Click(POINT{list.left + 20, list.top + 1 + 2 * itemH + itemH / 2});  // the third item
  EXPECT_EQ(Codes(Take()), (std::vector<int>{CBN_SELCHANGE, CBN_SELENDOK, CBN_CLOSEUP}));
  EXPECT_EQ(SendMessage(Plain(), CB_GETCURSEL, 0, 0), 2);
  // A press, a drag onto an item and a release there chooses it.
  WinTestMouseMove(onField.x, onField.y);
  WinTestMouseButton(0, true);
  ASSERT_TRUE(Idle());
  WinTestMouseMove(list.left + 20, list.top + 1 + itemH / 2);
  ASSERT_TRUE(Idle());
  WinTestMouseButton(0, false);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Codes(Take()), (std::vector<int>{CBN_DROPDOWN, CBN_SELCHANGE, CBN_SELENDOK,
                                             CBN_CLOSEUP}));
  EXPECT_EQ(SendMessage(Plain(), CB_GETCURSEL, 0, 0), 0);
  // A click on the list's scroll bar scrolls it and leaves it open.
  Click(onField);
  HWND open = List();
  ASSERT_NE(open, nullptr);
  RECT lr = Rect(open);
  Click(POINT{lr.right - 1 - 8, lr.bottom - 1 - 8});  // its down arrow
  EXPECT_TRUE(Dropped(Plain()));
  SCROLLINFO si{sizeof(si), SIF_POS, 0, 0, 0, 0, 0};
  ASSERT_TRUE(GetScrollInfo(open, SB_VERT, &si));
  EXPECT_EQ(si.nPos, 1);
  Click(POINT{lr.left + 20, lr.top + 1 + itemH / 2});  // now the second item
  EXPECT_EQ(SendMessage(Plain(), CB_GETCURSEL, 0, 0), 1);
  EXPECT_EQ(Codes(Take()), (std::vector<int>{CBN_DROPDOWN, CBN_SELCHANGE, CBN_SELENDOK,
                                             CBN_CLOSEUP}));
  SendMessage(Plain(), CB_SETCURSEL, 0, 0);
  // A click elsewhere cancels; the selection stays.
  Click(onField);
  Click(POINT{field.left + 200, field.top + 150});
  EXPECT_FALSE(Dropped(Plain()));
  EXPECT_EQ(Codes(Take()), (std::vector<int>{CBN_DROPDOWN, CBN_SELENDCANCEL, CBN_CLOSEUP}));
  EXPECT_EQ(SendMessage(Plain(), CB_GETCURSEL, 0, 0), 0);
}

TEST_F(ComboTest, OwnerDrawnItemsAreMeasuredAndDrawn) {
  AddDrawn(4);
  SendMessage(Drawn(), CB_SETCURSEL, 1, 0);
  Focus(kDrawnId);
  Take();
  Key(VK_F4);
  RECT list = Rect(List());
  // Items 16, 24, 16, 24 high, in a one-pixel border.
  EXPECT_EQ(list.bottom - list.top, 16 + 24 + 16 + 24 + 2);
  std::vector<Note> notes = Take();
  bool fieldDrawn = false, itemsDrawn[4] = {};
  for (const Note& n : notes) {
    if (n.msg != WM_DRAWITEM) continue;
    if (n.state & ODS_COMBOBOXEDIT) {
      fieldDrawn = true;
      EXPECT_EQ(n.itemID, 1u);
      EXPECT_FALSE(n.state & ODS_SELECTED);  // open: the field is not highlighted
    } else {
      ASSERT_LT(n.itemID, 4u);
      itemsDrawn[n.itemID] = true;
      EXPECT_EQ(bool(n.state & ODS_SELECTED), n.itemID == 1);
      EXPECT_EQ(n.data, ULONG_PTR(n.itemID));
    }
  }
  EXPECT_TRUE(fieldDrawn);
  for (bool d : itemsDrawn) EXPECT_TRUE(d);
  Key(VK_RETURN);
  // Closed and focused: the field is drawn selected.
  notes = Take();
  bool focusedField = false;
  for (const Note& n : notes)
    if (n.msg == WM_DRAWITEM && (n.state & ODS_COMBOBOXEDIT))
      focusedField = (n.state & (ODS_SELECTED | ODS_FOCUS)) == (ODS_SELECTED | ODS_FOCUS);
  EXPECT_TRUE(focusedField);
}

// ---- Looks -----------------------------------------------------------------------------

TEST_F(ComboTest, FieldsAndListsMatchGoldens) {
  AddDrawn(4);
  SendMessage(Plain(), CB_SETCURSEL, 2, 0);
  SendMessage(Drawn(), CB_SETCURSEL, 3, 0);
  Focus(kDrawnId);
  ExpectGolden(WinTestCaptureWindow(Hwnd()), "combo_fields.png");
  // The list below the field.
  Focus(kPlainId);
  Key(VK_F4);
  ExpectGolden(ScreenPart(RECT{100, 100, 400, 300}), "combo_list_below.png");
  Key(VK_ESCAPE);
  // No room below: above.
  SendMessage(Hwnd(), kMoveFrame, 100, 680);
  ASSERT_TRUE(Idle());
  RECT field = Rect(Plain());
  Key(VK_F4);
  RECT list = Rect(List());
  EXPECT_EQ(list.bottom, field.top);
  ExpectGolden(ScreenPart(RECT{100, 580, 400, 800}), "combo_list_above.png");
  Key(VK_ESCAPE);
}

}  // namespace
