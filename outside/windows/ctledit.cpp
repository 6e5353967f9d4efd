// The system class "edit": single and multi-line text fields with the caret,
// selection by mouse and keys, one level of undo and the clipboard.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "windows/wingdi.h"
#include "windows/winuser.h"

namespace {

// Keeps one Edit record per window, which EditProc looks up for each message. Keys, the mouse and
// EM_SETSEL change anchor and caret; typing, deleting and pasting go through Replace, which cuts
// the new text to size, saves the undo state and tells the parent. Both paths end in Moved, which
// scrolls, redraws and places the caret. Nothing of the layout is stored: LinesOf works the lines
// out again from the text, the font and the width for each hit test, scroll and paint, so a change
// to any of these needs no cache cleared, only a call to Moved.
constexpr COLORREF kWindowBack = RGB(255, 255, 255);
constexpr COLORREF kFace = RGB(192, 192, 192);
constexpr COLORREF kText = RGB(0, 0, 0);
constexpr COLORREF kGrayText = RGB(128, 128, 128);
constexpr COLORREF kHighlight = RGB(0, 0, 128);
constexpr COLORREF kHighlightText = RGB(255, 255, 255);
constexpr char16_t kBullet = 0x25CF;
// The most EM_LIMITTEXT accepts, and what it sets for 0.
constexpr size_t kMaxLimit = 0x7FFFFFFE;
// Replace applies the limit; text set by WM_CREATE or WM_SETTEXT is not cut to it.
constexpr size_t kDefaultLimit = 32767;

// A line broken by wrapping ends where the next one starts; after a "\r\n" the next starts two
// later. "ab\r\ncd" gives {0, 2} and {4, 6}.
struct Line {
  size_t start, end;  // end before the line's break
};

// A field's state; used only on the field's thread.
struct Edit {
  std::u16string text;
  // Offsets in char16_t units, from 0 to the text's size. The anchor stays put while Shift or a
  // drag moves the caret, so either may be the smaller.
  size_t anchor = 0, caret = 0;  // the selection runs between them
  size_t limit = kDefaultLimit;
  // The field uses this font but does not delete it.
  HFONT font = nullptr;  // null: the stock GUI font
  int marginLeft = 1, marginRight = 1;
  int scrollX = 0;     // pixels scrolled to the left
  size_t firstLine = 0;  // multi-line: the top line shown
  // The system caret exists for this field only while this is set.
  bool focus = false;
  bool tracking = false;  // a drag selecting
  bool canUndo = false;
  // The whole text as it was before the last undoable change, not a difference.
  std::u16string undoText;
  size_t undoAnchor = 0, undoCaret = 0;
  bool keyRun = false;  // the last change was typed: the next typed joins its undo
};

std::mutex gMu;  // guards gEdits (the map, not the records)
// Held by pointer and not deleted, so no static destructor takes the map away from windows that
// still get messages as the process ends.
std::map<HWND, std::unique_ptr<Edit>>* gEdits = new std::map<HWND, std::unique_ptr<Edit>>;

Edit* EditOf(HWND h) {
  std::lock_guard<std::mutex> g(gMu);
  auto it = gEdits->find(h);
  return it == gEdits->end() ? nullptr : it->second.get();
}

DWORD StyleOf(HWND h) { return DWORD(GetWindowLongPtr(h, GWL_STYLE)); }
bool Multi(HWND h) { return StyleOf(h) & ES_MULTILINE; }

size_t SelMin(const Edit& e) { return std::min(e.anchor, e.caret); }
size_t SelMax(const Edit& e) { return std::max(e.anchor, e.caret); }

// What is drawn for the text: bullets for a password.
std::u16string Shown(HWND h, const Edit& e) {
  // One bullet for each char16_t, so positions in the shown string and in the text are the same.
  if (StyleOf(h) & ES_PASSWORD) return std::u16string(e.text.size(), kBullet);
  return e.text;
}

// A DC of the field with its font, for measuring.
struct Meter {
  // Holds the DC for the object's lifetime and gives it back, with its old font, in the
  // destructor. Without a DC, widths are 0 and the heights fixed values, so callers need no check
  // of their own.
  HWND h;
  HDC dc;
  HGDIOBJ old;
  Meter(HWND hwnd, const Edit& e) : h(hwnd), dc(GetDC(hwnd)), old(nullptr) {
    if (dc) old = SelectObject(dc, e.font ? e.font : GetStockObject(DEFAULT_GUI_FONT));
  }
  ~Meter() {
    if (!dc) return;
    if (old) SelectObject(dc, old);
    ReleaseDC(h, dc);
  }
  int Width(const std::u16string& s, size_t from, size_t to) const {
    if (!dc || to <= from) return 0;
    SIZE sz{};
    GetTextExtentPoint32W(dc, s.data() + from, int(to - from), &sz);
    return sz.cx;
  }
  int Height() const {
    TEXTMETRICW tm{};
    if (!dc || !GetTextMetricsW(dc, &tm)) return 16;
    return tm.tmHeight;
  }
  int AveWidth() const {
    TEXTMETRICW tm{};
    if (!dc || !GetTextMetricsW(dc, &tm)) return 6;
    return tm.tmAveCharWidth;
  }
};

// The rectangle text is laid out in.
RECT Format(HWND h, const Edit& e) {
  RECT c{};
  GetClientRect(h, &c);
  c.left += e.marginLeft;
  // Margins wider than the field give a width of 0, not a negative one.
  c.right = std::max(c.left, c.right - e.marginRight);
  return c;
}

bool Space(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// The lines of text: broken at "\r\n", and in a multi-line field without
// ES_AUTOHSCROLL also at the last space that keeps a line within the width.
std::vector<Line> LinesOf(HWND h, const Edit& e, const std::u16string& text, const Meter& m) {
  std::vector<Line> lines;
  // There is at least one line, even for empty text, both here and below; callers index the result
  // without checking for an empty one.
  if (!Multi(h)) return {Line{0, text.size()}};
  bool wrap = !(StyleOf(h) & ES_AUTOHSCROLL);
  RECT f = Format(h, e);
  int width = f.right - f.left;
  size_t start = 0;
  for (;;) {
    size_t brk = text.find(u"\r\n", start);
    size_t end = brk == std::u16string::npos ? text.size() : brk;
    size_t s = start;
    while (wrap && s < end && m.Width(text, s, end) > width) {
      // The longest run from s that fits, broken after a space when there is one.
      size_t fit = s + 1;
      while (fit < end && m.Width(text, s, fit + 1) <= width) ++fit;
      // Looks back from the longest fit for a space and cuts after it, else at the fit. In "hello
      // world" with room for seven characters, fit is 7, the space is at 5, and the lines are {0,
      // 6} and {6, 11}. As fit is at least s + 1, the loop moves on even when the width is 0.
      size_t cut = fit;
      for (size_t i = fit; i > s; --i)
        if (Space(text[i - 1])) {
          cut = i;
          break;
        }
      lines.push_back(Line{s, cut});
      s = cut;
    }
    // The rest of the paragraph. It is empty between two breaks and after a final "\r\n", which
    // gives the caret a line to stand on.
    lines.push_back(Line{s, end});
    if (brk == std::u16string::npos) break;
    start = brk + 2;
  }
  return lines;
}

// The line holding position pos: the last one starting at or before it.
size_t LineOf(const std::vector<Line>& lines, size_t pos) {
  size_t i = 0;
  while (i + 1 < lines.size() && lines[i + 1].start <= pos) ++i;
  return i;
}

// Counts whole rows, and at least one, so that paging and scrolling move even in a very low field.
int LinesShown(HWND h, const Meter& m) {
  RECT c{};
  GetClientRect(h, &c);
  return std::max(1, int((c.bottom - c.top) / std::max(1, m.Height())));
}

// The position in line nearest to x (format-rectangle coordinates, scrolled).
size_t HitInLine(const std::u16string& shown, const Line& l, int x, const Meter& m) {
  // The boundary is the middle of each character. With characters 8 wide, x 3 gives the line's
  // start, as it is below (0 + 8 + 1) / 2 = 4, and x 4 gives the position after the first.
  size_t best = l.start;
  int prev = 0;
  for (size_t i = l.start + 1; i <= l.end; ++i) {
    int w = m.Width(shown, l.start, i);
    if (x < (prev + w + 1) / 2) return best;
    best = i;
    prev = w;
  }
  return best;
}

// The text position under a client point.
size_t Hit(HWND h, const Edit& e, POINT pt) {
  Meter m(h, e);
  std::u16string shown = Shown(h, e);
  std::vector<Line> lines = LinesOf(h, e, shown, m);
  RECT f = Format(h, e);
  // Division rounds towards zero, so -5 / 16 would be row 0. The explicit -1 lets a drag above the
  // field reach the line before the top one, to which Moved then scrolls.
  int row = pt.y < 0 ? -1 : pt.y / std::max(1, m.Height());
  long li = long(e.firstLine) + row;
  // Points above the first or below the last line count for that line.
  li = std::clamp<long>(li, 0, long(lines.size()) - 1);
  return HitInLine(shown, lines[size_t(li)], pt.x - f.left + e.scrollX, m);
}

// Where the caret of position pos sits (client coordinates).
POINT CaretPoint(HWND h, const Edit& e, size_t pos) {
  Meter m(h, e);
  std::u16string shown = Shown(h, e);
  std::vector<Line> lines = LinesOf(h, e, shown, m);
  size_t li = LineOf(lines, pos);
  RECT f = Format(h, e);
  int x = f.left - e.scrollX + m.Width(shown, lines[li].start, pos);
  // Signed, so a caret above the top line gets a negative y and lies out of sight.
  int y = (int(li) - int(e.firstLine)) * m.Height();
  return POINT{x, y};
}

// Scrolls so the caret shows.
void ScrollToCaret(HWND h, Edit& e) {
  Meter m(h, e);
  std::u16string shown = Shown(h, e);
  std::vector<Line> lines = LinesOf(h, e, shown, m);
  size_t li = LineOf(lines, e.caret);
  RECT f = Format(h, e);
  int width = std::max(1, int(f.right - f.left));
  bool hscroll = !Multi(h) || (StyleOf(h) & ES_AUTOHSCROLL);
  if (hscroll) {
    // Past an edge the view moves a quarter of the width further, so typing does not scroll at
    // every character. With a width of 100 and the caret at 130, scrollX goes from 0 to 55 and the
    // caret shows at 75.
    int x = m.Width(shown, lines[li].start, e.caret);
    if (x < e.scrollX) e.scrollX = std::max(0, x - width / 4);
    else if (x >= e.scrollX + width) e.scrollX = x - width + width / 4;
  } else {
    // Lines that wrap fit the width, so any earlier sideways scroll is dropped.
    e.scrollX = 0;
  }
  if (Multi(h)) {
    size_t shownLines = size_t(LinesShown(h, m));
    if (li < e.firstLine) e.firstLine = li;
    else if (li >= e.firstLine + shownLines) e.firstLine = li - shownLines + 1;
    if (e.firstLine >= lines.size()) e.firstLine = lines.size() - 1;
  }
}

void PlaceCaret(HWND h, Edit& e) {
  if (!e.focus) return;
  POINT p = CaretPoint(h, e, e.caret);
  SetCaretPos(p.x, p.y);
}

// A multi-line field's own vertical bar (WS_VSCROLL): its lines, the lines
// shown and the top one; kept (disabled) when nothing is left to scroll.
void UpdateBar(HWND h, const Edit& e) {
  if (!Multi(h) || !(StyleOf(h) & WS_VSCROLL)) return;
  Meter m(h, e);
  SCROLLINFO si{sizeof(SCROLLINFO), SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL};
  si.nMin = 0;
  // The range ends at the last line's index. Together with the page, the thumb stops at lines
  // minus lines shown, the same limit as in VScroll.
  si.nMax = int(LinesOf(h, e, Shown(h, e), m).size()) - 1;
  si.nPage = UINT(LinesShown(h, m));
  si.nPos = int(e.firstLine);
  SetScrollInfo(h, SB_VERT, &si, 1);
}

// After the selection or the text changed: scroll to the caret, redraw.
void Moved(HWND h, Edit& e) {
  // Goes first, because placing the caret, setting the bar and the later paint all read the
  // scrollX and firstLine it sets.
  ScrollToCaret(h, e);
  InvalidateRect(h, nullptr, 0);
  PlaceCaret(h, e);
  UpdateBar(h, e);
}

// WM_VSCROLL from the field's own bar: moves the lines shown, not the caret.
void VScroll(HWND h, Edit& e, int code, int thumb) {
  if (!Multi(h)) return;
  Meter m(h, e);
  long lines = long(LinesOf(h, e, Shown(h, e), m).size());
  long shown = LinesShown(h, m);
  long top = long(e.firstLine);
  switch (code) {
    case SB_LINEUP: --top; break;
    case SB_LINEDOWN: ++top; break;
    case SB_PAGEUP: top -= shown; break;
    case SB_PAGEDOWN: top += shown; break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION: top = thumb; break;
    case SB_TOP: top = 0; break;
    case SB_BOTTOM: top = lines; break;
    default: return;
  }
  // With ten lines and four shown the top is at most 6; SB_BOTTOM relies on this to bring its
  // value back into range.
  top = std::clamp(top, 0L, std::max(0L, lines - shown));
  if (size_t(top) == e.firstLine) return;
  e.firstLine = size_t(top);
  InvalidateRect(h, nullptr, 0);
  PlaceCaret(h, e);
  UpdateBar(h, e);
}

void Notify(HWND h, uint16_t code) {
  HWND parent = GetParent(h);
  if (!parent) return;
  SendMessage(parent, WM_COMMAND, MAKEWPARAM(GetWindowLongPtr(h, GWLP_ID), code),
              reinterpret_cast<LPARAM>(h));
}

// Line breaks as the field keeps them: a single-line field takes the text up to
// its first break; a multi-line one keeps every break as "\r\n".
std::u16string Normal(HWND h, const std::u16string& s) {
  // Without a break find_first_of gives npos, and substr then keeps the whole text.
  if (!Multi(h)) return s.substr(0, s.find_first_of(u"\r\n"));
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == u'\r' || s[i] == u'\n') {
      out += u"\r\n";
      // A "\r\n" pair counts as one break, while a lone "\r" or "\n" becomes a full pair:
      // "a\nb\r\nc" turns into "a\r\nb\r\nc".
      if (s[i] == u'\r' && i + 1 < s.size() && s[i + 1] == u'\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether text fits a field that does not scroll in a direction.
bool Fits(HWND h, const Edit& e, const std::u16string& text) {
  DWORD style = StyleOf(h);
  Meter m(h, e);
  if (!Multi(h)) {
    if (style & ES_AUTOHSCROLL) return true;
    RECT f = Format(h, e);
    std::u16string shown = style & ES_PASSWORD ? std::u16string(text.size(), kBullet) : text;
    return m.Width(shown, 0, shown.size()) <= f.right - f.left;
  }
  if (style & ES_AUTOVSCROLL) return true;
  // Counts the lines the new text would wrap into, so one typed character can be refused when it
  // pushes a word onto a line too many.
  return LinesOf(h, e, text, m).size() <= size_t(LinesShown(h, m));
}

// Replaces the selection with s, cut at the limit and to what fits. undoable:
// the change may be undone (typed: it joins the run of typing before it);
// else nothing can be undone after it. Answers whether the text changed.
bool Replace(HWND h, Edit& e, std::u16string s, bool undoable, bool typed) {
  s = Normal(h, s);
  size_t a = SelMin(e), b = SelMax(e);
  // The selection goes, so its length is free again: with a limit of 10, a text of 8 and 3
  // selected, 5 are kept and 5 may come in. A text already over the limit leaves no room, and only
  // deleting works.
  size_t kept = e.text.size() - (b - a);
  size_t room = e.limit > kept ? e.limit - kept : 0;
  if (s.size() > room) {
    s.resize(room);
    // Neither a "\r\n" nor a surrogate pair is split.
    if (!s.empty() && (s.back() == u'\r' || (s.back() >= 0xD800 && s.back() < 0xDC00)))
      s.pop_back();
  }
  std::u16string next;
  // Drops characters from the end of s until the whole new text fits, so a paste that is too long
  // goes in as far as there is room.
  for (;;) {
    next = e.text.substr(0, a) + s + e.text.substr(b);
    if (s.empty() || Fits(h, e, next)) break;
    s.pop_back();
    // The "\n" of a break has just gone, so its "\r" goes too and no half break stays.
    if (!s.empty() && s.back() == u'\r') s.pop_back();
  }
  // Nothing to remove and nothing left to insert: the undo state stays as it was and the parent is
  // not told.
  if (s.empty() && a == b) return false;
  // The text may have been too big already, for instance from WM_SETTEXT, which does not test the
  // fit. A change that makes it shorter is still let through.
  if (!Fits(h, e, next) && next.size() >= e.text.size()) return false;
  if (undoable) {
    // Within a run of typing the first saved text stays, so one undo takes back the whole run.
    // Typing "abc" saves only the text before the "a".
    if (!(typed && e.keyRun && e.canUndo)) {
      e.undoText = e.text;
      e.undoAnchor = e.anchor;
      e.undoCaret = e.caret;
    }
    e.canUndo = true;
  } else {
    e.canUndo = false;
  }
  e.keyRun = typed;
  e.text = std::move(next);
  e.anchor = e.caret = a + s.size();
  Moved(h, e);
  // Sent after the record is complete, as the parent may read or set the text in its handler.
  Notify(h, EN_CHANGE);
  return true;
}

bool Undo(HWND h, Edit& e) {
  if (!e.canUndo) return false;
  // A swap, with canUndo left set, so a second undo brings the change back.
  std::swap(e.text, e.undoText);
  size_t a = e.anchor, c = e.caret;
  e.anchor = std::min(e.undoAnchor, e.text.size());
  e.caret = std::min(e.undoCaret, e.text.size());
  e.undoAnchor = a;
  e.undoCaret = c;
  // The next typed character saves a new undo state instead of joining the run just undone.
  e.keyRun = false;
  Moved(h, e);
  Notify(h, EN_CHANGE);
  return true;
}

// Copies the selection as CF_UNICODETEXT; a password's never.
bool Copy(HWND h, const Edit& e) {
  if ((StyleOf(h) & ES_PASSWORD) || SelMin(e) == SelMax(e)) return false;
  std::u16string s = e.text.substr(SelMin(e), SelMax(e) - SelMin(e));
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (s.size() + 1) * sizeof(char16_t));
  if (!block) return false;
  auto* p = static_cast<char16_t*>(GlobalLock(block));
  if (!p) {
    GlobalFree(block);
    return false;
  }
  std::copy(s.begin(), s.end(), p);
  p[s.size()] = 0;
  GlobalUnlock(block);
  if (!OpenClipboard(h)) {
    GlobalFree(block);
    return false;
  }
  // Once SetClipboardData succeeds the block belongs to the system; only on failure is it still
  // the field's to free.
  bool ok = EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, block);
  if (!ok) GlobalFree(block);
  CloseClipboard();
  return ok;
}

bool Paste(HWND h, Edit& e) {
  if (!OpenClipboard(h)) return false;
  std::u16string s;
  bool have = false;
  if (HANDLE block = GetClipboardData(CF_UNICODETEXT)) {
    // The size of the block bounds the search for the closing zero, in case the data has none.
    size_t n = GlobalSize(block) / sizeof(char16_t);
    if (const auto* p = static_cast<const char16_t*>(GlobalLock(block))) {
      size_t len = 0;
      while (len < n && p[len]) ++len;
      s.assign(p, len);
      have = true;
      GlobalUnlock(block);
    }
  }
  // Closed before Replace, whose EN_CHANGE runs the parent's handler: that may want to open the
  // clipboard itself.
  CloseClipboard();
  return have && Replace(h, e, s, true, false);
}

// The position one character (a line break is one) before or after pos.
size_t Step(const std::u16string& t, size_t pos, bool forward) {
  if (forward) {
    if (pos >= t.size()) return t.size();
    // In "a\r\nb" a step forward from 1 goes to 3, and a step back from 3 goes to 1, so the caret
    // does not stop inside a break.
    return t.compare(pos, 2, u"\r\n") == 0 ? pos + 2 : pos + 1;
  }
  if (pos == 0) return 0;
  return pos >= 2 && t.compare(pos - 2, 2, u"\r\n") == 0 ? pos - 2 : pos - 1;
}

// The start of the word before pos, or the end of the word after it.
size_t WordStep(const std::u16string& t, size_t pos, bool forward) {
  // Passes the rest of the word and then the spaces behind it, stopping where the next word
  // starts: in "one two" 0 goes to 4. Backwards the spaces come first, so 4 goes to 0.
  if (forward) {
    while (pos < t.size() && !Space(t[pos])) ++pos;
    while (pos < t.size() && Space(t[pos])) ++pos;
    return pos;
  }
  while (pos > 0 && Space(t[pos - 1])) --pos;
  while (pos > 0 && !Space(t[pos - 1])) --pos;
  return pos;
}

void KeyDown(HWND h, Edit& e, int vk) {
  bool shift = GetKeyState(VK_SHIFT) < 0, ctrl = GetKeyState(VK_CONTROL) < 0;
  bool readOnly = StyleOf(h) & ES_READONLY;
  size_t pos = e.caret;
  switch (vk) {
    case VK_LEFT:
    case VK_RIGHT: {
      bool fwd = vk == VK_RIGHT;
      // A plain arrow with a selection goes to the selection's edge on that side instead of taking
      // a step.
      if (!shift && SelMin(e) != SelMax(e) && !ctrl)
        pos = fwd ? SelMax(e) : SelMin(e);
      else
        pos = ctrl ? WordStep(e.text, pos, fwd) : Step(e.text, pos, fwd);
      break;
    }
    case VK_HOME:
    case VK_END:
    case VK_UP:
    case VK_DOWN: {
      Meter m(h, e);
      std::u16string shown = Shown(h, e);
      std::vector<Line> lines = LinesOf(h, e, shown, m);
      size_t li = LineOf(lines, pos);
      if (vk == VK_HOME) {
        pos = ctrl ? 0 : lines[li].start;
      } else if (vk == VK_END) {
        pos = ctrl ? e.text.size() : lines[li].end;
      } else {
        // A single-line field leaves the selection as it is. In a multi-line one, the first or
        // last line keeps the position but still drops the selection unless Shift is down.
        if (!Multi(h)) return;
        if ((vk == VK_UP && li == 0) || (vk == VK_DOWN && li + 1 >= lines.size())) break;
        // Up and Down keep the place in pixels, not the count of characters, since characters
        // differ in width.
        int x = m.Width(shown, lines[li].start, pos);
        pos = HitInLine(shown, lines[vk == VK_UP ? li - 1 : li + 1], x, m);
      }
      break;
    }
    case VK_DELETE:
      if (readOnly) return;
      if (shift) {
        // Sent as a message, so read-only and password fields are judged in one place, the WM_CUT
        // case.
        SendMessage(h, WM_CUT, 0, 0);
        return;
      }
      // Selects the character or line break after the caret for Replace to remove. At the end of
      // the text nothing gets selected, and Replace changes nothing.
      if (SelMin(e) == SelMax(e)) e.caret = Step(e.text, e.caret, true);
      Replace(h, e, u"", true, true);
      return;
    case VK_INSERT:
      if (ctrl) SendMessage(h, WM_COPY, 0, 0);
      else if (shift) SendMessage(h, WM_PASTE, 0, 0);
      return;
    default: return;
  }
  e.caret = pos;
  if (!shift) e.anchor = pos;
  // Moving the caret ends the run of typing, so what is typed next is undone on its own.
  e.keyRun = false;
  Moved(h, e);
}

void Char(HWND h, Edit& e, char16_t c) {
  bool readOnly = StyleOf(h) & ES_READONLY;
  switch (c) {
    // Ctrl with a letter arrives as a control character, numbered by the letter's place in the
    // alphabet: A is 1, C 3, V 22, X 24 and Z 26.
    case 1:  // Ctrl+A
      e.anchor = 0;
      e.caret = e.text.size();
      Moved(h, e);
      return;
    case 3: SendMessage(h, WM_COPY, 0, 0); return;
    case 22: SendMessage(h, WM_PASTE, 0, 0); return;
    case 24: SendMessage(h, WM_CUT, 0, 0); return;
    case 26: SendMessage(h, WM_UNDO, 0, 0); return;
    case 8:  // Backspace
      if (readOnly) return;
      if (SelMin(e) == SelMax(e)) {
        if (e.caret == 0) return;
        // Selects the character or break before the caret. The removal counts as typed, so
        // backspaces join the undo of the typing around them.
        e.anchor = Step(e.text, e.caret, false);
      }
      Replace(h, e, u"", true, true);
      return;
    case u'\r':
      if (!readOnly && Multi(h)) Replace(h, e, u"\r\n", true, true);
      return;
    case u'\t':
      if (!readOnly && Multi(h)) Replace(h, e, u"\t", true, true);
      return;
    default:
      if (c < 0x20 || readOnly) return;
      Replace(h, e, std::u16string(1, c), true, true);
      return;
  }
}

void DoubleClick(HWND h, Edit& e, POINT pt) {
  // Works on what is shown: a password's bullets contain no space, so a double click selects the
  // whole field and gives no hint of its words.
  std::u16string shown = Shown(h, e);
  size_t pos = Hit(h, e, pt), a = pos, b = pos;
  // Only a space that follows another space, or starts the text, selects spaces. In "one two" a
  // hit at 3 goes to the other branch and selects "one".
  if (pos < shown.size() && Space(shown[pos]) && (pos == 0 || Space(shown[pos - 1]))) {
    while (b < shown.size() && Space(shown[b]) && shown[b] != u'\r') ++b;
  } else {
    while (a > 0 && !Space(shown[a - 1])) --a;
    while (b < shown.size() && !Space(shown[b])) ++b;
  }
  e.anchor = a;
  e.caret = b;
  e.keyRun = false;
  Moved(h, e);
}

void Paint(HWND h, Edit& e) {
  // Hides add up, so each way out of this method needs its own ShowCaret; otherwise the caret
  // would stay hidden.
  if (e.focus) HideCaret(h);
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(h, &ps);
  if (!dc) {
    if (e.focus) ShowCaret(h);
    return;
  }
  DWORD style = StyleOf(h);
  bool disabled = !IsWindowEnabled(h);
  bool still = disabled || (style & ES_READONLY);
  // The defaults are set before the parent is asked, so that it can replace them through the DC it
  // is handed.
  SetTextColor(dc, disabled ? kGrayText : kText);
  SetBkColor(dc, still ? kFace : kWindowBack);
  HBRUSH brush = nullptr;
  if (HWND parent = GetParent(h))
    brush = reinterpret_cast<HBRUSH>(SendMessage(
        parent, still ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc),
        reinterpret_cast<LPARAM>(h)));
  // Set again after the parent's answer: disabled text is grey whatever colour the parent chose.
  if (disabled) SetTextColor(dc, kGrayText);
  RECT client{};
  GetClientRect(h, &client);
  if (brush) {
    // This brush came from the parent and is not deleted here, unlike the one made below.
    FillRect(dc, &client, brush);
  } else {
    // The background colour of the DC, as the parent left it.
    COLORREF back = SetBkColor(dc, 0);
    SetBkColor(dc, back);
    HBRUSH own = CreateSolidBrush(back);
    FillRect(dc, &client, own);
    DeleteObject(own);
  }
  // Reads the text colour by setting another and putting it back. It is needed again after each
  // selected part.
  COLORREF ink = SetTextColor(dc, 0);
  SetTextColor(dc, ink);
  HGDIOBJ oldFont = SelectObject(dc, e.font ? e.font : GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  {
    Meter m(h, e);
    std::u16string shown = Shown(h, e);
    std::vector<Line> lines = LinesOf(h, e, shown, m);
    RECT f = Format(h, e);
    int lh = m.Height();
    // Without the focus both ends are 0, so no part counts as selected and the selection is not
    // drawn, though it is kept.
    size_t sa = e.focus ? SelMin(e) : 0, sb = e.focus ? SelMax(e) : 0;
    for (size_t li = e.firstLine; li < lines.size(); ++li) {
      int y = int(li - e.firstLine) * lh;
      if (y >= client.bottom) break;
      const Line& l = lines[li];
      RECT clip{f.left, y, f.right, y + lh};
      size_t cuts[4] = {l.start, std::clamp(sa, l.start, l.end), std::clamp(sb, l.start, l.end),
                        l.end};
      for (int part = 0; part < 3; ++part) {
        size_t from = cuts[part], to = cuts[part + 1];
        if (to <= from) continue;
        int x = f.left - e.scrollX + m.Width(shown, l.start, from);
        bool selected = part == 1;
        if (selected) {
          int w = m.Width(shown, from, to);
          // Kept within the format rectangle, as FillRect does not know the clip given to the
          // text.
          RECT r{std::max(x, int(f.left)), y, std::min(x + w, int(f.right)), y + lh};
          HBRUSH hb = CreateSolidBrush(kHighlight);
          FillRect(dc, &r, hb);
          DeleteObject(hb);
          SetTextColor(dc, kHighlightText);
        }
        ExtTextOutW(dc, x, y, ETO_CLIPPED, &clip, shown.data() + from, UINT(to - from), nullptr);
        if (selected) SetTextColor(dc, ink);
      }
    }
  }
  SelectObject(dc, oldFont);
  EndPaint(h, &ps);
  if (e.focus) ShowCaret(h);
}

int LineHeight(HWND h, const Edit& e) { return Meter(h, e).Height(); }

LRESULT EditProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  Edit* e = EditOf(h);
  if (msg == WM_NCCREATE) {
    std::lock_guard<std::mutex> g(gMu);
    (*gEdits)[h] = std::make_unique<Edit>();
    return DefWindowProc(h, msg, w, l);
  }
  if (!e) return DefWindowProc(h, msg, w, l);
  switch (msg) {
    case WM_CREATE: {
      const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(l);
      // The first text comes from the window's name; the parent gets no EN_CHANGE for it.
      if (cs && cs->lpszName) e->text = Normal(h, cs->lpszName);
      return 0;
    }
    case WM_NCDESTROY: {
      // Taken out of the map under the lock, but freed only after DefWindowProc has returned.
      std::unique_ptr<Edit> gone;
      {
        std::lock_guard<std::mutex> g(gMu);
        auto it = gEdits->find(h);
        gone = std::move(it->second);
        gEdits->erase(it);
      }
      return DefWindowProc(h, msg, w, l);
    }
    case WM_DESTROY:
      if (e->focus) DestroyCaret();
      e->focus = false;
      return 0;
    case WM_PAINT: Paint(h, *e); return 0;
    case WM_ERASEBKGND: return 1;
    case WM_SIZE:
    case WM_STYLECHANGED:
    case WM_ENABLE:
      // A new size or style may wrap the lines differently, so the scroll position, caret and bar
      // are worked out again.
      Moved(h, *e);
      return DefWindowProc(h, msg, w, l);
    case WM_SETFOCUS:
      e->focus = true;
      // A new caret starts hidden and is as tall as the font's line, so it is placed first and
      // then shown.
      CreateCaret(h, nullptr, 1, LineHeight(h, *e));
      PlaceCaret(h, *e);
      ShowCaret(h);
      InvalidateRect(h, nullptr, 0);
      Notify(h, EN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      e->focus = false;
      e->tracking = false;
      DestroyCaret();
      InvalidateRect(h, nullptr, 0);
      Notify(h, EN_KILLFOCUS);
      return 0;
    case WM_SETFONT:
      e->font = reinterpret_cast<HFONT>(w);
      if (e->focus) {
        // Replaces the present caret with one of the new font's height.
        CreateCaret(h, nullptr, 1, LineHeight(h, *e));
        ShowCaret(h);
      }
      ScrollToCaret(h, *e);
      PlaceCaret(h, *e);
      InvalidateRect(h, nullptr, 0);
      if (l) UpdateWindow(h);
      return 0;
    case WM_SETTEXT: {
      const auto* s = reinterpret_cast<const char16_t*>(l);
      e->text = Normal(h, s ? s : u"");
      // A new text starts over: no selection, no scroll, and nothing to undo.
      e->anchor = e->caret = 0;
      e->scrollX = 0;
      e->firstLine = 0;
      e->canUndo = false;
      e->keyRun = false;
      Moved(h, *e);
      if (!Multi(h)) Notify(h, EN_CHANGE);
      return 1;
    }
    case WM_GETTEXT: {
      auto* out = reinterpret_cast<char16_t*>(l);
      if (!out || w == 0) return 0;
      // The buffer's size includes the closing zero: with w 5, "hello!" gives four characters and
      // a zero, and the answer is 4.
      size_t n = std::min<size_t>(e->text.size(), w - 1);
      std::copy_n(e->text.data(), n, out);
      out[n] = 0;
      return LRESULT(n);
    }
    case WM_GETTEXTLENGTH: return LRESULT(e->text.size());
    case WM_KEYDOWN: KeyDown(h, *e, int(w)); return 0;
    case WM_CHAR: Char(h, *e, char16_t(w)); return 0;
    case WM_LBUTTONDOWN: {
      if (GetFocus() != h) SetFocus(h);
      size_t pos = Hit(h, *e, POINT{GET_X_LPARAM(l), GET_Y_LPARAM(l)});
      e->caret = pos;
      // With Shift the old anchor stays, so the click extends the selection.
      if (!(w & MK_SHIFT)) e->anchor = pos;
      e->tracking = true;
      e->keyRun = false;
      // With the capture, a drag goes on outside the field, where Hit limits it to the nearest
      // line.
      SetCapture(h);
      Moved(h, *e);
      return 0;
    }
    case WM_MOUSEMOVE:
      if (e->tracking) {
        e->caret = Hit(h, *e, POINT{GET_X_LPARAM(l), GET_Y_LPARAM(l)});
        Moved(h, *e);
      }
      return 0;
    case WM_LBUTTONUP:
      if (e->tracking) {
        e->tracking = false;
        ReleaseCapture();
      }
      return 0;
    case WM_CAPTURECHANGED: e->tracking = false; return 0;
    case WM_LBUTTONDBLCLK:
      if (GetFocus() != h) SetFocus(h);
      DoubleClick(h, *e, POINT{GET_X_LPARAM(l), GET_Y_LPARAM(l)});
      return 0;
    case WM_COPY: Copy(h, *e); return 0;
    case WM_CUT:
      // The text is removed only when the copy reached the clipboard, so a clipboard in use loses
      // nothing.
      if (!(StyleOf(h) & (ES_READONLY | ES_PASSWORD)) && Copy(h, *e))
        Replace(h, *e, u"", true, false);
      return 0;
    case WM_CLEAR:
      if (!(StyleOf(h) & ES_READONLY)) Replace(h, *e, u"", true, false);
      return 0;
    case WM_PASTE:
      if (!(StyleOf(h) & ES_READONLY)) Paste(h, *e);
      return 0;
    case WM_UNDO: return !(StyleOf(h) & ES_READONLY) && Undo(h, *e);
    case EM_GETSEL: {
      DWORD a = DWORD(std::min<size_t>(SelMin(*e), 0xFFFFFFFFu));
      DWORD b = DWORD(std::min<size_t>(SelMax(*e), 0xFFFFFFFFu));
      if (w) *reinterpret_cast<DWORD*>(w) = a;
      if (l) *reinterpret_cast<DWORD*>(l) = b;
      // The answer holds both ends in 16 bits each, 3 and 7 as 0x00070003. Larger ends give -1,
      // but the pointers above still receive them.
      if (a > 0xFFFF || b > 0xFFFF) return -1;
      return LRESULT(a | (b << 16));
    }
    case EM_SETSEL: {
      intptr_t a = intptr_t(w), b = l;
      // A start of -1 only drops the selection. Compared as 32 bits, so 0xFFFFFFFF from a caller
      // that did not extend the sign counts as well.
      if (int32_t(a) == -1) {
        e->anchor = e->caret;
      } else {
        size_t n = e->text.size();
        e->anchor = a < 0 ? 0 : std::min(size_t(a), n);
        // A negative end means the end of the text, so 0 and -1 select everything.
        e->caret = b < 0 ? n : std::min(size_t(b), n);
      }
      e->keyRun = false;
      Moved(h, *e);
      return 0;
    }
    case EM_REPLACESEL: {
      const auto* s = reinterpret_cast<const char16_t*>(l);
      // w tells whether the change can be undone; with 0 the earlier undo state is lost too.
      Replace(h, *e, s ? s : u"", w != 0, false);
      return 0;
    }
    case WM_VSCROLL: VScroll(h, *e, LOWORD(w), int(HIWORD(w))); return 0;
    case EM_LIMITTEXT: e->limit = w ? std::min<size_t>(w, kMaxLimit) : kMaxLimit; return 0;
    case EM_SETMARGINS: {
      // The margin EC_USEFONTINFO stands for, a third of the average character: 2 pixels for a
      // width of 6.
      int third = Meter(h, *e).AveWidth() / 3;
      if (w & EC_LEFTMARGIN) e->marginLeft = LOWORD(l) == EC_USEFONTINFO ? third : LOWORD(l);
      if (w & EC_RIGHTMARGIN) e->marginRight = HIWORD(l) == EC_USEFONTINFO ? third : HIWORD(l);
      Moved(h, *e);
      return 0;
    }
    default: return DefWindowProc(h, msg, w, l);
  }
}

// The system class, registered as the library loads.
struct Registrar {
  Registrar() {
    // Without CS_DBLCLKS no WM_LBUTTONDBLCLK would arrive, and a double click would not select a
    // word.
    WNDCLASS c{CS_DBLCLKS, EditProc, u"edit"};
    RegisterClassW(&c);
  }
} gRegistrar;

}  // namespace
