// Text with markup: parsing "$[" escapes, laying lines out, measuring and drawing
// (DRAWSTYLES.md describes the escapes).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "footing/uiprivate.h"

namespace {

// Where text landed since TextResetDragRect, on this thread.
struct DragRecord {
  bool on = false;
  bool any = false;
  TRect box;
};
thread_local DragRecord tDrag;

void recordDrawn(const TRect& r) {
  if (!tDrag.on || r.IsEmpty()) return;
  if (tDrag.any) tDrag.box.Union(r);
  else tDrag.box = r;
  tDrag.any = true;
}

constexpr int32_t kDimColor = 16;     // palette colour of dimmed text
constexpr int32_t kSelectedText = 5;  // palette colour of text on a selection
constexpr int32_t kColumnGap = 8;     // "$[:]" advances this far
constexpr int32_t kIconGap = 2;       // pixels after an inline icon
constexpr int32_t kMissingIcon = 16;  // room kept for an icon the host lacks
constexpr size_t kStampDigits = 11;   // a number this long or longer is a file time

// One unit of a laid-out text.
struct Piece {
  enum Kind { kText, kBreak, kIcon, kStop, kAdvance, kRight } kind = kText;
  std::u16string text;
  int32_t style = 0;
  bool dim = false, underline = false;
  int32_t icon = 0;
  bool shaded = false;
  int32_t pos = 0, inset = 0;  // kStop: the cell's width and its text's inset; kAdvance: pos
  bool rightAlign = false;     // kStop: the cell's text flush right in it
  // Placement, filled by the layout.
  int32_t x = 0, width = 0, clipRight = 0;
};

struct Parsed {
  std::vector<Piece> pieces;
  bool centered = false;  // "$^"
};

bool allDigits(const std::u16string& s, size_t from = 0) {
  if (s.size() <= from) return false;
  return std::all_of(s.begin() + from, s.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

// A number of at most nine digits (larger answers false).
bool smallNumber(const std::u16string& s, size_t from, int32_t* out) {
  if (!allDigits(s, from) || s.size() - from > 9) return false;
  int32_t v = 0;
  for (size_t i = from; i < s.size(); ++i) v = v * 10 + (s[i] - u'0');
  *out = v;
  return true;
}

// A 64-bit file time (100 ns units since 1601) as local time "YYYY-MM-DD HH:MM:SS".
std::u16string stampText(const std::u16string& digits) {
  unsigned long long ft = 0;
  for (char16_t c : digits) {
    if (ft > (~0ULL - 9) / 10) return std::u16string(u"$[") + digits + u"]";  // past 64 bits: as text
    ft = ft * 10 + (c - u'0');
  }
  time_t t = time_t(ft / 10000000ULL) - time_t(11644473600LL);
  struct tm lt {};
  char buf[40];
  if (!localtime_r(&t, &lt) || lt.tm_year + 1900 > 9999 ||
      snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
               lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec) <= 0)
    return std::u16string(u"$[") + digits + u"]";
  return std::u16string(buf, buf + strlen(buf));
}

// The state the escapes change while a text is parsed.
struct State {
  int32_t style;
  bool dim = false, underline = false;
};

// Applies one item of an escape: false when footing does not know it.
bool applyItem(const std::u16string& item, State* st, Parsed* out) {
  int32_t n = 0;
  Piece p;
  if (allDigits(item)) {
    if (item.size() >= kStampDigits) {
      p.text = stampText(item);
      p.style = st->style, p.dim = st->dim, p.underline = st->underline;
      out->pieces.push_back(p);
      return true;
    }
    if (!smallNumber(item, 0, &n) || n >= kDrawStyleCount) return false;
    if (n == 13) st->dim = true;
    else if (n == 14) st->dim = false;
    else st->style = n;
    return true;
  }
  if (item == u"$U" || item == u"$u") return st->underline = item == u"$U", true;
  if (item == u"$^") return out->centered = true, true;
  if (item == u"$>") return p.kind = Piece::kRight, out->pieces.push_back(p), true;
  if (item == u":") return p.kind = Piece::kAdvance, p.pos = kColumnGap, out->pieces.push_back(p), true;
  if (item.size() >= 2 && item[0] == u'*') {
    const bool shaded = item[1] == u'S';
    if (!smallNumber(item, shaded ? 2 : 1, &n)) return false;
    p.kind = Piece::kIcon, p.icon = n, p.shaded = shaded;
    out->pieces.push_back(p);
    return true;
  }
  if (item.empty() || item[0] != u'~') return false;
  if (item == u"~") return true;
  if (smallNumber(item, 1, &n)) return p.kind = Piece::kAdvance, p.pos = n, out->pieces.push_back(p), true;
  // "~" then ':' or '.', optionally '+' or '^', then "position,inset".
  size_t i = 1;
  if (item[i] != u':' && item[i] != u'.') return false;
  p.rightAlign = item[i++] == u'.';
  if (i < item.size() && (item[i] == u'+' || item[i] == u'^')) ++i;
  const size_t comma = item.find(u',', i);
  if (comma == std::u16string::npos) return false;
  const bool neg = i < comma && item[i] == u'-';
  const bool negInset = comma + 1 < item.size() && item[comma + 1] == u'-';
  if (!smallNumber(item.substr(0, comma), i + neg, &p.pos) || !smallNumber(item, comma + 1 + negInset, &p.inset))
    return false;
  if (neg) p.pos = -p.pos;
  if (negInset) p.inset = -p.inset;
  p.kind = Piece::kStop;
  out->pieces.push_back(p);
  return true;
}

Parsed parse(const std::u16string& s, int32_t baseStyle) {
  Parsed out;
  State st{baseStyle};
  std::u16string run;
  auto flush = [&] {
    if (run.empty()) return;
    Piece p;
    p.text.swap(run);
    p.style = st.style, p.dim = st.dim, p.underline = st.underline;
    out.pieces.push_back(std::move(p));
  };
  for (size_t i = 0; i < s.size();) {
    const char16_t c = s[i];
    if (c == u'\n' || c == u'\r') {
      flush();
      Piece b;
      b.kind = Piece::kBreak;
      b.style = st.style;
      out.pieces.push_back(b);
      i += (c == u'\r' && i + 1 < s.size() && s[i + 1] == u'\n') ? 2 : 1;
      continue;
    }
    if (c == u'$' && i + 1 < s.size() && s[i + 1] == u'[') {
      const size_t end = s.find(u']', i + 2);
      if (end != std::u16string::npos) {
        // Applied on copies first: an escape with an unknown item is text as a whole.
        State trial = st;
        Parsed added;
        added.centered = out.centered;
        bool known = end > i + 2;
        const std::u16string body = s.substr(i + 2, end - i - 2);
        for (size_t a = 0; known && a <= body.size();) {
          size_t b = body.find(u';', a);
          if (b == std::u16string::npos) b = body.size();
          known = applyItem(body.substr(a, b - a), &trial, &added);
          a = b + 1;
        }
        if (known) {
          flush();
          st = trial;
          out.centered = added.centered;
          for (Piece& p : added.pieces) out.pieces.push_back(std::move(p));
          i = end + 1;
          continue;
        }
      }
    }
    run.push_back(c);
    ++i;
  }
  flush();
  return out;
}

// Font measures of a style, for one layout.
struct Metrics {
  int32_t ascent = 0, height = 0;
};

class Layout {
 public:
  Layout(HDC dc, int32_t baseStyle) : dc_(dc), base_(baseStyle) {}

  // Lays the pieces out in width: fills x, width and clipRight (relative to the
  // rectangle's left), each line's top and height; answers the size taken.
  TPoint place(Parsed* parsed, int32_t width, uint32_t flags) {
    std::vector<Piece>& ps = parsed->pieces;
    int32_t maxWidth = 0, y = 0;
    size_t lineStart = 0;
    for (size_t i = 0; i <= ps.size(); ++i) {
      if (i < ps.size() && ps[i].kind != Piece::kBreak) continue;
      // One line: pieces [lineStart, i).
      Line line{y, metrics(i < ps.size() ? ps[i].style : base_).height, 0, lineStart, i};
      int32_t x = 0, rightFrom = -1;
      // The open cell: its pieces from cellFirst, its right edge, its text flush right.
      bool stops = false, cellRight = false;
      int32_t cellEnd = 0;
      size_t cellFirst = lineStart;
      auto closeCell = [&](size_t end) {
        // "$[$>]" in the cell: what follows it goes flush right in the cell (within width).
        const int32_t edge = std::min(cellEnd, width);
        const bool pushRight = rightFrom >= int32_t(cellFirst);
        for (size_t q = cellFirst; q < end; ++q) {
          ps[q].clipRight = std::min(ps[q].clipRight, cellEnd);
          if (pushRight) {
            if (int32_t(q) > rightFrom && x < edge) ps[q].x += edge - x;
          } else if (cellRight && x < cellEnd) {
            ps[q].x += cellEnd - x;
          }
        }
        if (pushRight) rightFrom = -1;
      };
      for (size_t k = lineStart; k < i; ++k) {
        Piece& p = ps[k];
        p.x = x;
        p.clipRight = width;
        switch (p.kind) {
          case Piece::kText: {
            p.width = extent(p.text, p.style);
            const Metrics m = metrics(p.style);
            line.height = std::max(line.height, m.height);
            line.ascent = std::max(line.ascent, m.ascent);
            x += p.width;
            break;
          }
          case Piece::kIcon: {
            const TIcon* icon = iconOf(p.icon);
            p.width = icon ? icon->Width() : kMissingIcon;
            line.height = std::max(line.height, icon ? icon->Height() : kMissingIcon);
            x += p.width + kIconGap;
            break;
          }
          case Piece::kAdvance: x += p.pos; break;
          case Piece::kRight: rightFrom = int32_t(k); break;
          case Piece::kStop: {
            // A cell p.pos wide opens where the previous one ended (the first one where the
            // text before it ended); the text up to the next stop is cut at its right edge.
            if (stops) closeCell(k);
            const int32_t cellStart = stops ? cellEnd : x;
            const int32_t w = std::max(p.pos, 0);
            cellEnd = cellStart + w;
            cellRight = p.rightAlign;
            x = cellStart + std::clamp(p.inset, 0, w);
            cellFirst = k + 1;
            stops = true;
            break;
          }
          case Piece::kBreak: break;
        }
      }
      if (stops) {
        closeCell(i);
        x = cellEnd;  // a line of cells is as wide as they are
      }
      if (line.ascent == 0) line.ascent = metrics(base_).ascent;
      int32_t shift = 0;
      if (!stops && (flags & kTextCenter || parsed->centered)) shift = (width - x) / 2;
      else if (!stops && flags & kTextRight) shift = width - x;
      for (size_t k = lineStart; k < i; ++k) {
        ps[k].x += shift;
        if (!stops && rightFrom >= 0 && k > size_t(rightFrom) && width > x) ps[k].x += width - x;
      }
      // Icons sit in the middle of the line, texts on its baseline.
      lines_.push_back(line);
      maxWidth = std::max(maxWidth, x);
      y += line.height;
      lineStart = i + 1;
    }
    return TPoint{maxWidth, y};
  }

  // Draws the laid-out pieces with rect's left-top as origin, inside clip.
  // On a selection, undimmed text takes the selection's text colour and no style fills.
  int draw(const Parsed& parsed, const TRect& rect, const TRect& clip, int32_t top, bool selected) {
    const std::vector<Piece>& ps = parsed.pieces;
    int err = 0;
    SetBkMode(dc_, TRANSPARENT);
    for (const Line& line : lines_) {
      for (size_t k = line.first; k < line.end; ++k) {
        const Piece& p = ps[k];
        TRect cell = clip;
        cell.right = std::min(cell.right, rect.left + p.clipRight);
        if (p.kind == Piece::kIcon) {
          if (const TIcon* icon = iconOf(p.icon)) {
            TPoint at{rect.left + p.x, top + line.top + (line.height - icon->Height()) / 2};
            if (int e = icon->Image()->PaintClipped(dc_, at, cell, p.shaded ? 110 : 255)) err = e;
          }
          continue;
        }
        if (p.kind != Piece::kText || cell.IsEmpty()) continue;
        HFONT font = DrawStyleFont(p.style);
        if (!font) {
          err = kErrNoMemory;
          continue;
        }
        const TDrawStyle& st = DrawStyleOf(p.style);
        const COLORREF color = TColor::PaletteRef(p.dim ? kDimColor : selected ? kSelectedText : st.text);
        TRect landed(rect.left + p.x, top + line.top, rect.left + p.x + p.width, top + line.top + line.height);
        if (landed.Intersection(cell)) recordDrawn(landed);
        if (st.back >= 0 && !selected) {
          // A style with its own background fills the run's cell.
          TRect back(rect.left + p.x, top + line.top, rect.left + p.x + p.width, top + line.top + line.height);
          if (back.Intersection(cell)) {
            HBRUSH b = CreateSolidBrush(TColor::PaletteRef(st.back));
            RECT br = back.ToRECT();
            if (b) ::FillRect(dc_, &br, b), DeleteObject(b);
          }
        }
        HGDIOBJ old = SelectObject(dc_, font);
        SetTextColor(dc_, color);
        const int32_t x = rect.left + p.x;
        const int32_t y = top + line.top + line.ascent - metrics(p.style).ascent;
        RECT rc = cell.ToRECT();
        ExtTextOutW(dc_, x, y, ETO_CLIPPED, &rc, p.text.data(), UINT(p.text.size()), nullptr);
        SelectObject(dc_, old);
        if (p.underline) {
          TRect under(x, top + line.top + line.ascent + 1, x + p.width, top + line.top + line.ascent + 2);
          if (under.Intersection(cell)) {
            HBRUSH b = CreateSolidBrush(color);
            RECT ur = under.ToRECT();
            if (b) ::FillRect(dc_, &ur, b), DeleteObject(b);
          }
        }
      }
    }
    return err;
  }

  // Adds each line's text, from its first to its last text run, as a rectangle to out.
  int region(const Parsed& parsed, const TRect& rect, const TRect& clip, int32_t top, TRgn* out) {
    const std::vector<Piece>& ps = parsed.pieces;
    for (const Line& line : lines_) {
      bool any = false;
      int32_t from = 0, to = 0;
      for (size_t k = line.first; k < line.end; ++k) {
        const Piece& p = ps[k];
        if (p.kind != Piece::kText || p.width <= 0) continue;
        const int32_t l = p.x, r = std::min(p.x + p.width, p.clipRight);
        if (r <= l) continue;
        from = any ? std::min(from, l) : l;
        to = any ? std::max(to, r) : r;
        any = true;
      }
      if (!any) continue;
      TRect box(rect.left + from, top + line.top, rect.left + to, top + line.top + line.height);
      if (!box.Intersection(clip)) continue;
      TRgn one;
      if (int e = one.DefineRect(box)) return e;
      if (int e = out->Union(one)) return e;
    }
    return 0;
  }

 private:
  struct Line {
    int32_t top, height, ascent;
    size_t first, end;
  };

  Metrics metrics(int32_t style) {
    const int32_t key = DrawStyleOf(style).number;
    auto it = metrics_.find(key);
    if (it != metrics_.end()) return it->second;
    Metrics m;
    if (HFONT font = DrawStyleFont(key)) {
      HGDIOBJ old = SelectObject(dc_, font);
      TEXTMETRICW tm{};
      if (GetTextMetricsW(dc_, &tm)) m = Metrics{tm.tmAscent, tm.tmHeight};
      SelectObject(dc_, old);
    }
    return metrics_[key] = m;
  }

  int32_t extent(const std::u16string& s, int32_t style) {
    HFONT font = DrawStyleFont(style);
    if (!font || s.empty()) return 0;
    HGDIOBJ old = SelectObject(dc_, font);
    SIZE size{};
    GetTextExtentPoint32W(dc_, s.data(), int(std::min<size_t>(s.size(), 0x7FFFFFFF)), &size);
    SelectObject(dc_, old);
    return size.cx;
  }

  const TIcon* iconOf(int32_t id) {
    auto it = icons_.find(id);
    if (it == icons_.end()) {
      TIcon icon;
      icon.Load(id);
      it = icons_.emplace(id, icon).first;
    }
    return it->second.IsLoaded() ? &it->second : nullptr;
  }

  HDC dc_;
  int32_t base_;
  std::vector<Line> lines_;
  std::map<int32_t, Metrics> metrics_;
  std::map<int32_t, TIcon> icons_;
};

}  // namespace

int TGraf::layout(const TString& text, const TRect& rect, uint32_t flags, const TIcon* icon, bool draw,
                  TPoint* size) {
  if (!dc_) return kErrBadArgument;
  Parsed parsed = parse(text.Str(), style_);
  int32_t indent = 0;
  if (icon && icon->IsLoaded()) indent = icon->Width() + kIconGap;
  Layout lay(dc_, style_);
  TPoint used = lay.place(&parsed, std::max(0, rect.Width() - indent), flags);
  used.x += indent;
  if (icon && icon->IsLoaded()) used.y = std::max(used.y, icon->Height());
  if (size) *size = used;
  if (!draw || rect.IsEmpty()) return 0;
  const TRect clip = flags & kTextNoClip ? TRect(INT32_MIN / 2, INT32_MIN / 2, INT32_MAX / 2, INT32_MAX / 2) : rect;
  if (flags & kTextOpaque) {
    const int32_t back = DrawStyleOf(style_).back;
    FillRect(rect, back < 0 ? 0 : back);
  }
  int32_t top = rect.top;
  if (flags & kTextVCenter) top += (rect.Height() - used.y) / 2;
  int err = 0;
  if (indent) err = icon->Image()->PaintClipped(dc_, TPoint{rect.left, top}, clip, 255);
  TRect textRect = rect;
  textRect.left += indent;
  if (int e = lay.draw(parsed, textRect, clip, top, flags & kTextSelectedRun)) err = e;
  return err;
}

int TGraf::TextRegion(const TString& text, const TRect& rect, uint32_t flags, TRgn* out) {
  if (!out) return kErrBadArgument;
  out->DefineRect(TRect());
  if (!dc_) return kErrBadArgument;
  Parsed parsed = parse(text.Str(), style_);
  Layout lay(dc_, style_);
  const TPoint used = lay.place(&parsed, std::max(0, rect.Width()), flags);
  const TRect clip = flags & kTextNoClip ? TRect(INT32_MIN / 2, INT32_MIN / 2, INT32_MAX / 2, INT32_MAX / 2) : rect;
  int32_t top = rect.top;
  if (flags & kTextVCenter) top += (rect.Height() - used.y) / 2;
  const int err = lay.region(parsed, rect, clip, top, out);
  if (err) out->DefineRect(TRect());
  return err;
}

void TextResetDragRect() { tDrag = DragRecord{true, false, TRect()}; }

bool TextDragRect(TRect* out) {
  const bool any = tDrag.on && tDrag.any;
  if (any && out) *out = tDrag.box;
  tDrag = DragRecord{};
  return any;
}

int TGraf::TextDimen(const TString& text, const TRect& rect, uint32_t flags, TPoint* size) {
  if (!size) return kErrBadArgument;
  return layout(text, rect, flags, nullptr, false, size);
}

int TGraf::TextFill(const TString& text, const TRect& rect, uint32_t flags, const TIcon* icon) {
  return layout(text, rect, flags & ~kTextSelectedRun, icon, true, nullptr);
}

int TGraf::TextRect(const TString& text, const TRect& rect, uint32_t mode) {
  if (mode & ~(kTextRectMiddle | kTextRectSelected)) return kErrBadArgument;
  uint32_t flags = 0;
  if (mode & kTextRectMiddle) flags |= kTextVCenter;
  if (mode & kTextRectSelected) flags |= kTextSelectedRun;
  return layout(text, rect, flags, nullptr, true, nullptr);
}
