// The "edit" control driven by injected keys and clicks; the caret blinking on
// the test clock; the clipboard's text formats; goldens of the field's looks.
#include <functional>
#include <string>

#include "drawtest.h"
#include "uitestutil.h"

namespace {

// One WM_COMMAND as the parent got it: the control comes from lParam, the notification code from
// the high word of wParam.
struct Note {
  HWND from;
  UINT code;
};
std::vector<Note> gNotes;            // the test thread's only
std::vector<UINT> gColourAsks;       // WM_CTLCOLOR* the parent was asked
HBRUSH gAnswerBrush = nullptr;       // what the parent answers them (null: 0)
std::vector<HWND> gDestroyedClip;    // windows told WM_DESTROYCLIPBOARD

// Records what the controls tell or ask their parent and answers at once, so the tests can check
// the messages and their order afterwards.
LRESULT ParentProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case WM_COMMAND: gNotes.push_back({reinterpret_cast<HWND>(l), UINT(HIWORD(w))}); return 0;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
      gColourAsks.push_back(msg);
      return reinterpret_cast<LRESULT>(gAnswerBrush);
    case WM_DESTROYCLIPBOARD: gDestroyedClip.push_back(h); return 0;
    case WM_PAINT: PaintWhite(h); return 0;
    default: return DefWindowProc(h, msg, w, l);
  }
}

// Counts by sender, so that notes from another field in the same test do not mix in.
int Changes(HWND edit) {
  int n = 0;
  for (const Note& x : gNotes)
    if (x.from == edit && x.code == EN_CHANGE) ++n;
  return n;
}

void SetClip(const std::u16string& s) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  // Two bytes a unit plus the terminator: "old" takes (3 + 1) * 2 = 8 bytes.
  HGLOBAL b = GlobalAlloc(GMEM_MOVEABLE, (s.size() + 1) * 2);
  auto* p = static_cast<char16_t*>(GlobalLock(b));
  std::copy(s.begin(), s.end(), p);
  p[s.size()] = 0;
  GlobalUnlock(b);
  // Once this succeeds the clipboard owns the block, so it is not freed here.
  ASSERT_EQ(SetClipboardData(CF_UNICODETEXT, b), b);
  ASSERT_TRUE(CloseClipboard());
}

// The two marker strings tell a clipboard that would not open from one without text. The text is
// copied before the unlock, and the block stays the clipboard's.
std::u16string GetClip() {
  if (!OpenClipboard(nullptr)) return u"<not open>";
  std::u16string s = u"<none>";
  if (HANDLE b = GetClipboardData(CF_UNICODETEXT)) {
    s = static_cast<const char16_t*>(GlobalLock(b));
    GlobalUnlock(b);
  }
  CloseClipboard();
  return s;
}

// Gives each test a visible parent window and empty records. The parent is a popup without a
// frame, so its client and window coordinates agree.
class EditTest : public WinTest {
 protected:
  void SetUp() override {
    WinTest::SetUp();
    ASSERT_TRUE(EnsureClass(u"EditParent", ParentProc));
    parent_ = CreateWindowExW(0, u"EditParent", u"", WS_POPUP | WS_VISIBLE, 100, 100, 400, 300,
                              nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(parent_);
    Pump();
    // Cleared after the Pump, so messages from the parent's own creation are not counted.
    gNotes.clear();
    gColourAsks.clear();
    gAnswerBrush = nullptr;
    gDestroyedClip.clear();
  }
  void TearDown() override {
    // Destroying the parent takes the fields still in it along; the check covers a test or a
    // failed SetUp that left no parent.
    if (IsWindow(parent_)) DestroyWindow(parent_);
    Pump();
    WinTest::TearDown();
  }
  // Puts a bordered field at (10, 10) in the parent. For a child window the menu argument carries
  // the control id, so a second field gets another id.
  HWND Make(DWORD style, const char16_t* text, int w = 200, int h = 20, int id = 7) {
    HWND e = CreateWindowExW(0, u"EDIT", text, WS_CHILD | WS_VISIBLE | WS_BORDER | style, 10, 10,
                             w, h, parent_, reinterpret_cast<HMENU>(intptr_t(id)), nullptr,
                             nullptr);
    EXPECT_TRUE(e);
    Pump();
    return e;
  }

 public:
  // Keeps the clicks apart: no two of them make a double click.
  void Later() { testclock::Advance(1000); }
  // Takes client coordinates, as the injected click wants screen ones. It is public, like Later,
  // because the table's actions reach the fixture through an EditTest reference.
  void ClickAt(HWND e, int x, int y) {
    POINT p{x, y};
    ClientToScreen(e, &p);
    WinTestClick(p.x, p.y);
    Pump();
  }

 protected:
  HWND parent_ = nullptr;
};

// A key with modifiers held around it; each is taken before the next.
void Press(int vk, bool shift = false, bool ctrl = false) {
  if (ctrl) WinTestKey(VK_CONTROL, true), Pump();
  if (shift) WinTestKey(VK_SHIFT, true), Pump();
  WinTestKey(vk, true);
  Pump();
  WinTestKey(vk, false);
  Pump();
  // Modifiers must come up again, or they would still be held for the keys that follow.
  if (shift) WinTestKey(VK_SHIFT, false), Pump();
  if (ctrl) WinTestKey(VK_CONTROL, false), Pump();
}

void Type(const char16_t* s) {
  WinTestType(s);
  Pump();
}

std::u16string TextOf(HWND e) {
  // Holds 255 characters and the terminator; longer text would be cut, so the tests keep theirs
  // shorter.
  char16_t buf[256] = {};
  GetWindowTextW(e, buf, 256);
  return buf;
}

std::pair<DWORD, DWORD> SelOf(HWND e) {
  // A reply that fills in nothing shows up as 99, a position the tests never expect.
  DWORD a = 99, b = 99;
  SendMessage(e, EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
  return {a, b};
}

// One row of the table: a field made with style and start, the input act gives it, then the text,
// selection, number of EN_CHANGE notes and clipboard expected after it.
struct Case {
  const char* name;
  DWORD style;
  const char16_t* start;
  std::function<void(EditTest&, HWND)> act;
  const char16_t* text;
  DWORD selA, selB;
  int changes;
  const char16_t* clip;  // null: not looked at
};

class EditTable : public EditTest {};

// Every row gets a new field with the focus, so text, selection and undo do not carry over between
// rows. The clipboard does, so rows that check it set it first.
TEST_F(EditTable, KeysAndClicks) {
  const Case cases[] = {
      {"typing", 0, u"", [](EditTest&, HWND) { Type(u"Hello, World"); }, u"Hello, World", 12, 12,
       12, nullptr},
      {"shift arrows", 0, u"hello world",
       [](EditTest&, HWND) {
         // The selection goes 0-3, collapses to 3 on the plain Right without moving further, grows
         // to 3-5 and shrinks to 3-4.
         Press(VK_HOME);
         for (int i = 0; i < 3; ++i) Press(VK_RIGHT, true);
         Press(VK_RIGHT);  // to the selection's end
         Press(VK_RIGHT, true);
         Press(VK_RIGHT, true);
         Press(VK_LEFT, true);
       },
       u"hello world", 3, 4, 0, nullptr},
      {"drag", 0, u"hello world",
       [](EditTest& t, HWND e) {
         // The drag starts at the left edge and ends well past the text, so it takes all 11
         // characters.
         POINT a{2, 8}, b{190, 8};
         ClientToScreen(e, &a);
         ClientToScreen(e, &b);
         WinTestMouseMove(a.x, a.y);
         WinTestMouseButton(0, true);
         Pump();
         WinTestMouseMove(b.x, b.y);
         Pump();
         WinTestMouseButton(0, false);
         Pump();
         t.Later();
       },
       u"hello world", 0, 11, 0, nullptr},
      {"double click on a word", 0, u"hello world",
       [](EditTest& t, HWND e) {
         // Time passes first so the pair counts as a fresh double click, and again afterwards so
         // the next row's click does not join it. x = 60 falls in "world", characters 6 to 11.
         t.Later();
         t.ClickAt(e, 60, 8);
         t.ClickAt(e, 60, 8);
         t.Later();
       },
       u"hello world", 6, 11, 0, nullptr},
      {"home and end", 0, u"middle",
       [](EditTest&, HWND) {
         Press(VK_END);
         Type(u"!");
         Press(VK_HOME);
         Type(u"<");
       },
       u"<middle!", 1, 1, 2, nullptr},
      {"backspace", 0, u"abc",
       [](EditTest&, HWND) {
         Press(VK_END);
         Press(VK_BACK);
       },
       u"ab", 2, 2, 1, nullptr},
      {"delete", 0, u"abc",
       [](EditTest&, HWND) {
         Press(VK_HOME);
         Press(VK_DELETE);
         Press(VK_END);
         // Changes stay at 1: a Delete with nothing to remove must not notify.
         Press(VK_DELETE);  // nothing after the caret
       },
       u"bc", 2, 2, 1, nullptr},
      {"undo the typing, then undo the undo", 0, u"abc",
       [](EditTest&, HWND e) {
         Press(VK_END);
         Type(u"de");
         // One undo takes back both typed letters and a second restores them. Two typed letters
         // and two undos make the four changes.
         Press('Z', false, true);
         EXPECT_EQ(TextOf(e), u"abc");
         Press('Z', false, true);
       },
       u"abcde", 5, 5, 4, nullptr},
      {"limit by typing", 0, u"abc",
       [](EditTest&, HWND e) {
         // With 3 of 5 characters used, "d" and "e" fit; "f" and "g" are refused and send no
         // EN_CHANGE.
         SendMessage(e, EM_LIMITTEXT, 5, 0);
         Press(VK_END);
         Type(u"defg");
       },
       u"abcde", 5, 5, 2, nullptr},
      {"limit by pasting", 0, u"abc",
       [](EditTest&, HWND e) {
         // Room for 2 characters is left, so the paste is cut to "12" and counts as one change;
         // the clipboard keeps all five.
         SendMessage(e, EM_LIMITTEXT, 5, 0);
         SetClip(u"12345");
         Press(VK_END);
         Press('V', false, true);
       },
       u"abc12", 5, 5, 1, u"12345"},
      {"read-only copies and never edits", ES_READONLY, u"abc",
       [](EditTest&, HWND) {
         SetClip(u"old");
         // The selection made here must still be 0-3 at the end, as no later key may edit or
         // replace it. The last Ctrl+C puts "abc" over "old".
         Press('A', false, true);
         Type(u"x");
         Press(VK_BACK);
         Press(VK_DELETE);
         Press('X', false, true);
         Press('V', false, true);
         Press('Z', false, true);
         Press('C', false, true);
       },
       u"abc", 0, 3, 0, u"abc"},
      {"password never copies or cuts", ES_PASSWORD, u"secret",
       [](EditTest&, HWND) {
         SetClip(u"keep");
         Press('A', false, true);
         Press('C', false, true);
         Press('X', false, true);
         // Shift+Delete is the other cut key. "keep" must survive all three attempts, with the
         // text still there and selected.
         Press(VK_DELETE, true);
       },
       u"secret", 0, 6, 0, u"keep"},
      {"cut and paste", 0, u"one two",
       [](EditTest&, HWND) {
         Press(VK_HOME);
         // Selects "one " with its space. The cut leaves "two", the typed space makes "two ", and
         // the paste ends at 8: three changes in all.
         for (int i = 0; i < 4; ++i) Press(VK_RIGHT, true);
         Press('X', false, true);
         Press(VK_END);
         Type(u" ");
         Press('V', false, true);
       },
       u"two one ", 8, 8, 3, u"one "},
      {"single-line paste stops at the line break", ES_AUTOHSCROLL, u"",
       [](EditTest&, HWND) {
         // The paste takes what comes before the line break, so the caret ends at 5 and "second"
         // is dropped.
         SetClip(u"first\r\nsecond");
         Press('V', false, true);
       },
       u"first", 5, 5, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HWND e = Make(c.style, c.start);
    SetFocus(e);
    Pump();
    // Drops the notes of earlier rows and of gaining the focus, so changes counts what act causes.
    gNotes.clear();
    c.act(*this, e);
    // EXPECT rather than ASSERT: a failing row still destroys its field and the remaining rows
    // run.
    EXPECT_EQ(TextOf(e), c.text);
    EXPECT_EQ(SelOf(e), std::make_pair(c.selA, c.selB));
    EXPECT_EQ(Changes(e), c.changes);
    if (c.clip) EXPECT_EQ(GetClip(), c.clip);
    DestroyWindow(e);
    Pump();
  }
}

TEST_F(EditTest, FieldWithoutAutoScrollStopsAtItsWidth) {
  HWND e = Make(0, u"", 60);
  SetFocus(e);
  Type(u"mmmmmmmmmmmmmmmmmmmm");
  std::u16string t = TextOf(e);
  // The bounds are loose because how many letters fit in 60 pixels depends on the font.
  EXPECT_GT(t.size(), 2u);
  EXPECT_LT(t.size(), 20u);
  HWND wide = Make(ES_AUTOHSCROLL, u"", 60, 20, 8);
  SetFocus(wide);
  Type(u"mmmmmmmmmmmmmmmmmmmm");
  EXPECT_EQ(TextOf(wide).size(), 20u);
  // The caret stays in the field as it scrolls.
  POINT p;
  // The caret position is in the client coordinates of its field, so it can be held against the
  // field's width.
  ASSERT_TRUE(GetCaretPos(&p));
  EXPECT_GE(p.x, 0);
  EXPECT_LE(p.x, 60);
}

TEST_F(EditTest, MultiLineScrollsToTheCaret) {
  HWND e = Make(ES_MULTILINE | ES_AUTOVSCROLL, u"", 200, 60);
  SetFocus(e);
  Pump();
  POINT p;
  ASSERT_TRUE(GetCaretPos(&p));
  int top = p.y;
  Type(u"one\rtwo\r");
  ASSERT_TRUE(GetCaretPos(&p));
  // Two returns put the caret two lines below the first, so half the distance is the line height.
  // This needs the first three lines to fit without scrolling.
  int lh = (p.y - top) / 2;
  ASSERT_GT(lh, 8);
  Type(u"three\rfour\rfive");
  // Each typed return is stored as a carriage return and a line feed.
  EXPECT_EQ(TextOf(e), u"one\r\ntwo\r\nthree\r\nfour\r\nfive");
  ASSERT_TRUE(GetCaretPos(&p));
  RECT c;
  GetClientRect(e, &c);
  EXPECT_GE(p.y, 0);
  EXPECT_LE(p.y + lh, c.bottom);  // the caret's line shows: the field scrolled
  // The caret sits on the last whole line that fits. With a client height of 58 and lines of 16,
  // three fit and the caret is at 32.
  EXPECT_EQ(p.y, (c.bottom / lh - 1) * lh);
  // Up to the first line scrolls back.
  Press(VK_HOME, false, true);
  ASSERT_TRUE(GetCaretPos(&p));
  EXPECT_EQ(p.y, top);
  EXPECT_EQ(SelOf(e), std::make_pair(DWORD(0), DWORD(0)));
  // Down and Up keep the column as near as they can.
  Press(VK_DOWN);
  // The second Down reaches "three", which starts at 10, and End goes to column 5. "two" has only
  // 3 characters, so Up lands at 5 + 3 = 8.
  Press(VK_DOWN);
  Press(VK_END);
  Press(VK_UP);
  EXPECT_EQ(SelOf(e), std::make_pair(DWORD(8), DWORD(8)));  // the end of "two"
  // Without ES_AUTOVSCROLL no line is added past the last one shown.
  HWND fixed = Make(ES_MULTILINE, u"", 200, 2 * lh + 2, 8);
  // The height is two lines and the border. The first return is taken; the later ones are refused
  // while the letters still go in.
  SetFocus(fixed);
  Type(u"a\rb\rc\rd");
  EXPECT_EQ(TextOf(fixed), u"a\r\nbcd");
}

// The field's own vertical bar follows the caret and scrolls the lines.
TEST_F(EditTest, MultiLineOwnBarScrolls) {
  HWND e = Make(ES_MULTILINE | ES_AUTOVSCROLL | WS_VSCROLL, u"", 200, 52);
  SetFocus(e);
  Type(u"1\r2\r3\r4\r5\r6\r7\r8");
  SCROLLINFO si{sizeof(SCROLLINFO), SIF_ALL};
  ASSERT_TRUE(GetScrollInfo(e, SB_VERT, &si));
  // Eight lines give positions 0 to 7.
  EXPECT_EQ(si.nMax, 7);
  ASSERT_GT(si.nPage, 1u);
  ASSERT_LT(si.nPage, 8u);
  // The highest first line that still fills the page: with a page of 3 lines it is 5.
  int last = 8 - int(si.nPage);
  EXPECT_EQ(si.nPos, last);  // the caret's line at the bottom
  SendMessage(e, WM_VSCROLL, SB_TOP, 0);
  ASSERT_TRUE(GetScrollInfo(e, SB_VERT, &si));
  EXPECT_EQ(si.nPos, 0);
  // The thumb's position travels in the high word of wParam.
  SendMessage(e, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 2), 0);
  ASSERT_TRUE(GetScrollInfo(e, SB_VERT, &si));
  EXPECT_EQ(si.nPos, 2);
  SendMessage(e, WM_VSCROLL, SB_PAGEDOWN, 0);
  SendMessage(e, WM_VSCROLL, SB_PAGEDOWN, 0);
  ASSERT_TRUE(GetScrollInfo(e, SB_VERT, &si));
  EXPECT_EQ(si.nPos, last);  // never past the last page
  // A click on the bar's up arrow scrolls a line.
  RECT w;
  GetWindowRect(e, &w);
  // One pixel for the border, then 8 more into the arrow at the bar's top.
  WinTestClick(w.right - 1 - 8, w.top + 1 + 8);
  Pump();
  ASSERT_TRUE(GetScrollInfo(e, SB_VERT, &si));
  EXPECT_EQ(si.nPos, last - 1);
  // Seven lines of a digit and a two-character break make 21, and the last digit puts the caret at
  // 22. Scrolling by the bar must not move it.
  EXPECT_EQ(SelOf(e), std::make_pair(DWORD(22), DWORD(22)));  // the caret stays
  // Keeps a later click from pairing with this one into a double click.
  testclock::Advance(1000);
}

TEST_F(EditTest, MultiLineWrapsAtSpacesWithoutAutoHScroll) {
  HWND e = Make(ES_MULTILINE | ES_AUTOVSCROLL, u"", 80, 100);
  SetFocus(e);
  Type(u"alpha beta gamma delta");
  POINT p;
  ASSERT_TRUE(GetCaretPos(&p));
  // The text was typed without a return, so a caret below the first line can only come from
  // wrapping.
  EXPECT_GT(p.y, 0);  // wrapped onto a later line
  EXPECT_LE(p.x, 80);
  EXPECT_EQ(TextOf(e), u"alpha beta gamma delta");  // breaks are not stored
}

TEST_F(EditTest, OneChangeNotificationPerChangeAndFocusNotifications) {
  HWND e = Make(0, u"");
  SetFocus(e);
  Pump();
  ASSERT_FALSE(gNotes.empty());
  EXPECT_EQ(gNotes.back().code, UINT(EN_SETFOCUS));
  gNotes.clear();
  // wParam 1 makes the replacement undoable.
  SendMessage(e, EM_REPLACESEL, 1, reinterpret_cast<LPARAM>(u"abc"));
  SendMessage(e, EM_SETSEL, 0, -1);
  SendMessage(e, WM_CLEAR, 0, 0);
  SendMessage(e, WM_CLEAR, 0, 0);  // nothing left to clear: no change
  SendMessage(e, WM_UNDO, 0, 0);
  EXPECT_EQ(TextOf(e), u"abc");
  EXPECT_EQ(Changes(e), 3);
  // The replacement, the first clear and the undo notify once each. Counting all notes also shows
  // that no other code came with them.
  EXPECT_EQ(gNotes.size(), 3u);
  // EM_REPLACESEL that cannot be undone empties the undo.
  SendMessage(e, EM_SETSEL, 3, 3);
  SendMessage(e, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(u"!"));
  // A result of 0 says there was nothing to undo.
  EXPECT_EQ(SendMessage(e, WM_UNDO, 0, 0), 0);
  EXPECT_EQ(TextOf(e), u"abc!");
  // Single-line WM_SETTEXT tells the change; a multi-line one does not.
  gNotes.clear();
  SetWindowTextW(e, u"new");
  EXPECT_EQ(Changes(e), 1);
  HWND m = Make(ES_MULTILINE, u"", 200, 60, 8);
  // The bare line feed is stored as a full break, so the three characters become four.
  SetWindowTextW(m, u"x\ny");
  EXPECT_EQ(Changes(m), 0);
  EXPECT_EQ(TextOf(m), u"x\r\ny");
  EXPECT_EQ(GetWindowTextLengthW(m), 4);
  // Focus leaving tells EN_KILLFOCUS and takes the caret.
  gNotes.clear();
  SetFocus(m);
  Pump();
  ASSERT_GE(gNotes.size(), 2u);
  // The order matters here: the field losing the focus reports before the one gaining it.
  EXPECT_EQ(gNotes[0].from, e);
  EXPECT_EQ(gNotes[0].code, UINT(EN_KILLFOCUS));
  EXPECT_EQ(gNotes[1].from, m);
  EXPECT_EQ(gNotes[1].code, UINT(EN_SETFOCUS));
}

TEST_F(EditTest, SelectionMessages) {
  HWND e = Make(ES_AUTOHSCROLL, u"0123456789");
  // Given back to front; the reply has the smaller position first.
  SendMessage(e, EM_SETSEL, 7, 2);
  DWORD a, b;
  LRESULT r = SendMessage(e, EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(b, 7u);
  // The return value packs the same pair, start in the low word and end in the high word.
  EXPECT_EQ(r, MAKELPARAM(2, 7));
  // An end of -1 means the end of the text, here 10.
  SendMessage(e, EM_SETSEL, 3, -1);
  EXPECT_EQ(SelOf(e), std::make_pair(DWORD(3), DWORD(10)));
  SendMessage(e, EM_SETSEL, WPARAM(-1), 0);  // drops the selection at the caret
  EXPECT_EQ(SelOf(e), std::make_pair(DWORD(10), DWORD(10)));
  SendMessage(e, EM_SETSEL, 50, 60);  // clamped
  EXPECT_EQ(SelOf(e), std::make_pair(DWORD(10), DWORD(10)));
  // The limit does not cut WM_SETTEXT, yet stops what is typed after it.
  SendMessage(e, EM_LIMITTEXT, 4, 0);
  SetWindowTextW(e, u"abcdefgh");
  EXPECT_EQ(TextOf(e), u"abcdefgh");
  // Eight characters already exceed the limit of 4, so the insertion is refused and the text stays
  // whole.
  SendMessage(e, EM_REPLACESEL, 1, reinterpret_cast<LPARAM>(u"x"));
  EXPECT_EQ(TextOf(e), u"abcdefgh");
  // Margins move where the text starts.
  SetFocus(e);
  // The caret goes to the first character so that its x shows where the text starts.
  SendMessage(e, EM_SETSEL, 0, 0);
  SendMessage(e, EM_SETMARGINS, EC_LEFTMARGIN, MAKELPARAM(12, 0));
  POINT p;
  ASSERT_TRUE(GetCaretPos(&p));
  EXPECT_EQ(p.x, 12);
}

TEST_F(EditTest, CaretBlinksOnTheClock) {
  HWND e = Make(0, u"");
  SetFocus(e);
  Pump();
  POINT p;
  ASSERT_TRUE(GetCaretPos(&p));
  POINT s = p;
  ClientToScreen(e, &s);
  RECT wr;
  GetWindowRect(parent_, &wr);
  // Captures the whole parent and reads a pixel 4 below the caret's top. The caret's screen
  // position is made relative to the parent's window, as the capture starts at its corner.
  auto pixel = [&] {
    cairo_surface_t* cap = WinTestCaptureWindow(parent_);
    uint32_t v = PixelAt(cap, s.x - wr.left, s.y - wr.top + 4);
    cairo_surface_destroy(cap);
    return v;
  };
  EXPECT_EQ(pixel(), 0x000000u);  // shown at once, inverted over white
  // One blink time is the span between two flips, so showing again takes a second one.
  testclock::Advance(GetCaretBlinkTime());
  Pump();
  EXPECT_EQ(pixel(), 0xFFFFFFu);
  testclock::Advance(GetCaretBlinkTime());
  Pump();
  EXPECT_EQ(pixel(), 0x000000u);
  // Losing focus takes the caret away, restoring the pixels.
  SetFocus(parent_);
  Pump();
  EXPECT_EQ(pixel(), 0xFFFFFFu);
  // The focus went to the parent, which has no caret of its own, so the call has none to report.
  EXPECT_FALSE(GetCaretPos(&p));
  EXPECT_EQ(GetLastError(), 1425u);
}

TEST_F(EditTest, CaretCallsRefuseBadUse) {
  EXPECT_FALSE(CreateCaret(nullptr, nullptr, 1, 10));
  EXPECT_EQ(GetLastError(), 1400u);
  EXPECT_FALSE(ShowCaret(parent_));
  EXPECT_EQ(GetLastError(), 1425u);
  ASSERT_TRUE(CreateCaret(parent_, nullptr, 2, 10));
  // The new field is not given the focus, so the parent's caret stays in place for the checks
  // below.
  HWND e = Make(0, u"");
  EXPECT_FALSE(ShowCaret(e));  // the caret is the parent's
  EXPECT_TRUE(HideCaret(parent_));
  EXPECT_TRUE(ShowCaret(parent_));
  EXPECT_TRUE(DestroyCaret());
  // The first call took the caret away, so the second finds none.
  EXPECT_FALSE(DestroyCaret());
}

TEST_F(EditTest, ColoursComeFromTheParent) {
  HBRUSH yellow = CreateSolidBrush(RGB(255, 255, 0));
  gAnswerBrush = yellow;
  HWND e = Make(0, u"");
  HWND ro = Make(ES_READONLY, u"", 200, 20, 8);
  MoveWindow(ro, 10, 40, 200, 20, 1);
  HWND off = Make(0, u"", 200, 20, 9);
  MoveWindow(off, 10, 70, 200, 20, 1);
  EnableWindow(off, 0);
  // Make pumps messages, and the paints it lets through have asked already; only the repaints
  // below should count.
  gColourAsks.clear();
  InvalidateRect(e, nullptr, 1);
  InvalidateRect(ro, nullptr, 1);
  InvalidateRect(off, nullptr, 1);
  Pump();
  // Read-only and disabled fields ask as static text does, and only the editable one sends
  // WM_CTLCOLOREDIT.
  EXPECT_EQ(gColourAsks,
            (std::vector<UINT>{WM_CTLCOLOREDIT, WM_CTLCOLORSTATIC, WM_CTLCOLORSTATIC}));
  cairo_surface_t* cap = WinTestCaptureWindow(parent_);
  // The fields start at y 10, 40 and 70 and are 20 high, so these rows cross their middles; x =
  // 160 lies beyond where text would be. PixelAt puts red in the high byte, unlike a COLORREF.
  for (int y : {20, 50, 80}) EXPECT_EQ(PixelAt(cap, 160, y), 0xFFFF00u) << y;
  cairo_surface_destroy(cap);
  // The brush is withdrawn and the fields are destroyed before it is deleted, so no paint can be
  // answered with a dead handle.
  gAnswerBrush = nullptr;
  DestroyWindow(e);
  DestroyWindow(ro);
  DestroyWindow(off);
  Pump();
  DeleteObject(yellow);
}

TEST_F(EditTest, ClipboardTextFormats) {
  SetClip(u"caf\u00e9");
  ASSERT_TRUE(OpenClipboard(parent_));
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
  // Only CF_UNICODETEXT was set; the clipboard makes the CF_TEXT form from it.
  HANDLE a = GetClipboardData(CF_TEXT);
  ASSERT_TRUE(a);
  // Four characters of one byte each and the terminator.
  EXPECT_EQ(GlobalSize(a), 5u);
  EXPECT_EQ(std::string(static_cast<const char*>(GlobalLock(a))), "caf\xe9");
  GlobalUnlock(a);
  // The parent empties it and owns it; the next to empty tells the parent.
  ASSERT_TRUE(EmptyClipboard());
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_UNICODETEXT));
  HGLOBAL b = GlobalAlloc(GMEM_MOVEABLE, 4);
  memcpy(GlobalLock(b), "hi\0", 3);
  GlobalUnlock(b);
  ASSERT_TRUE(SetClipboardData(CF_TEXT, b));
  EXPECT_TRUE(CloseClipboard());
  // The conversion works the other way too: CF_TEXT was set and Unicode text is read.
  EXPECT_EQ(GetClip(), u"hi");
  // SetClip opened the clipboard without a window, so the parent's emptying had no owner to tell.
  EXPECT_EQ(gDestroyedClip, std::vector<HWND>{});
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_TRUE(EmptyClipboard());
  EXPECT_TRUE(CloseClipboard());
  Pump();
  EXPECT_EQ(gDestroyedClip, std::vector<HWND>{parent_});
  // Calls on a closed clipboard and bad blocks fail.
  EXPECT_FALSE(EmptyClipboard());
  EXPECT_EQ(GetLastError(), 1418u);
  EXPECT_FALSE(GetClipboardData(CF_TEXT));
  EXPECT_FALSE(CloseClipboard());
  EXPECT_FALSE(GlobalLock(reinterpret_cast<HGLOBAL>(uintptr_t(12345))));
  EXPECT_EQ(GetLastError(), 6u);
  HGLOBAL c = GlobalAlloc(GMEM_MOVEABLE, 8);
  EXPECT_EQ(GlobalFree(c), nullptr);
  // GlobalFree returns null on success and the handle itself on failure, so the second free of c
  // is refused.
  EXPECT_EQ(GlobalFree(c), c);
}

// The clipboard is open to one thread at a time.
TEST_F(EditTest, ClipboardOpenToOneThreadAtATime) {
  HANDLE opened = CreateEvent(1, 0), release = CreateEvent(1, 0);
  // The thread holds the clipboard open between the two events. Its exit code tells a failed open
  // (1) from a failed close (2).
  HANDLE t = Spawn([&] {
    if (!OpenClipboard(nullptr)) return 1u;
    SetEvent(opened);
    WaitForSingleObject(release, INFINITE);
    return CloseClipboard() ? 0u : 2u;
  });
  // If the thread could not open the clipboard, the event is never set and the test stops here.
  ASSERT_TRUE(Signalled(opened));
  EXPECT_FALSE(OpenClipboard(parent_));
  EXPECT_EQ(GetLastError(), 5u);
  EXPECT_FALSE(CloseClipboard());  // not this thread's to close
  // Released only after both refusals were seen, since the thread closes the clipboard as soon as
  // it wakes.
  SetEvent(release);
  DWORD code = 9;
  ASSERT_TRUE(Finish(t, &code));
  EXPECT_EQ(code, 0u);
  // Once the thread has closed it, the clipboard can be opened from here again.
  EXPECT_TRUE(OpenClipboard(parent_));
  EXPECT_TRUE(CloseClipboard());
  CloseHandle(opened);
  CloseHandle(release);
}

// Goldens: a single-line field, a multi-line one with a selection, a password,
// a disabled field and a multi-line one with its own bar.
TEST_F(EditTest, LooksMatchGoldens) {
  // One golden and the field it shows; focusSelect adds the focus and a selection, disabled turns
  // the field off.
  struct Look {
    const char* golden;
    DWORD style;
    const char16_t* text;
    int h;
    bool focusSelect;
    bool disabled;
  };
  const Look looks[] = {
      {"edit_single.png", ES_AUTOHSCROLL, u"Backup set: Monday", 20, false, false},
      {"edit_multi.png", ES_MULTILINE | ES_AUTOVSCROLL,
       u"Folders to back up\r\nC:\\Users\\Ann\r\nD:\\Projects and more", 60, true, false},
      {"edit_password.png", ES_PASSWORD | ES_AUTOHSCROLL, u"hunter2", 20, false, false},
      {"edit_disabled.png", ES_AUTOHSCROLL, u"Not available", 20, false, true},
      {"edit_multi_bar.png", ES_MULTILINE | ES_AUTOVSCROLL | WS_VSCROLL,
       u"Monday\r\nTuesday\r\nWednesday\r\nThursday\r\nFriday", 60, false, false},
  };
  for (const Look& l : looks) {
    SCOPED_TRACE(l.golden);
    HWND e = Make(l.style, l.text, 200, l.h);
    if (l.disabled) EnableWindow(e, 0);
    if (l.focusSelect) {
      SetFocus(e);
      // The first line and its break take 20 characters, so 22 to 30 covers "\Users\A" in the
      // second line.
      SendMessage(e, EM_SETSEL, 22, 30);
      HideCaret(e);  // the golden shows no caret, whatever the blink
    }
    Pump();
    cairo_surface_t* cap = WinTestCaptureWindow(e);
    ASSERT_TRUE(cap);
    WinGolden g = WinTestCompareGolden(cap, GoldenPath(l.golden), OutputFolder());
    EXPECT_TRUE(g.matched) << g.message;
    cairo_surface_destroy(cap);
    // Hands the focus back before the field goes, so the next look does not start with the focus
    // on a destroyed window.
    if (l.focusSelect) SetFocus(parent_);
    DestroyWindow(e);
    Pump();
  }
}

}  // namespace
