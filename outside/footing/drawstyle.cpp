// The numbered draw styles and the palette (DRAWSTYLES.md), and the styles' fonts.
#include <mutex>
#include <vector>

#include "footing/uiprivate.h"

namespace {

// Palette numbers 0..63 (DRAWSTYLES.md lists their uses).
constexpr COLORREF kPalette[64] = {
    RGB(255, 255, 255), RGB(0, 0, 0),       RGB(128, 128, 128), RGB(192, 192, 192),  // 0-3
    RGB(10, 36, 106),   RGB(255, 255, 255), RGB(0, 0, 128),     RGB(128, 0, 0),      // 4-7
    RGB(0, 128, 0),     RGB(192, 0, 0),     RGB(0, 0, 255),     RGB(255, 255, 0),    // 8-11
    RGB(0, 128, 128),   RGB(212, 208, 200), RGB(64, 64, 64),    RGB(255, 255, 225),  // 12-15
    RGB(128, 128, 128), RGB(255, 0, 0),     RGB(0, 160, 0),     RGB(255, 128, 0),    // 16-19
    RGB(128, 0, 128),   RGB(0, 255, 255),   RGB(255, 0, 255),   RGB(96, 96, 96),     // 20-23
    RGB(224, 224, 224), RGB(160, 160, 160), RGB(240, 240, 240), RGB(49, 106, 197),   // 24-27
    RGB(166, 202, 240), RGB(0, 84, 227),    RGB(236, 233, 216), RGB(172, 168, 153),  // 28-31
    RGB(113, 111, 100), RGB(255, 255, 255), RGB(0, 0, 0),       RGB(255, 255, 255),  // 32-35
    RGB(255, 255, 255),     RGB(241, 239, 226), RGB(128, 128, 128), RGB(0, 0, 0),        // 36-39
    RGB(255, 251, 240), RGB(58, 110, 165),  RGB(0, 0, 0),       RGB(212, 208, 200),  // 40-43
    RGB(49, 106, 197),  RGB(255, 255, 255), RGB(212, 208, 200), RGB(128, 128, 128),  // 44-47
    RGB(0, 0, 0),       RGB(180, 200, 230), RGB(230, 240, 255), RGB(255, 255, 255),  // 48-51
    RGB(255, 220, 220), RGB(220, 255, 220), RGB(0, 100, 0),     RGB(150, 75, 0),     // 52-55
    RGB(255, 240, 200), RGB(100, 100, 180), RGB(245, 245, 245), RGB(200, 200, 200),  // 56-59
    RGB(80, 80, 80),    RGB(255, 200, 0),   RGB(0, 120, 215),   RGB(30, 30, 30),     // 60-63
};

// Listed styles; every other number draws as style 0.
//  number, pixels, bold, italic, mono, text colour, back colour (-1 transparent)
constexpr TDrawStyle kStyles[] = {
    {0, 13, false, false, false, 1, -1},   // plain text
    {1, 13, true, false, false, 1, -1},    // bold
    {2, 11, false, false, false, 1, -1},   // small
    {3, 11, true, false, false, 1, -1},    // small bold
    {4, 13, false, false, false, 5, 44},   // highlighted (selected)
    {5, 13, false, true, false, 1, -1},    // italic
    {6, 16, true, false, false, 1, -1},    // heading
    {7, 20, true, false, false, 6, -1},    // title
    {8, 13, false, false, true, 1, -1},    // mono
    {9, 13, false, false, false, 9, -1},   // warning red
    {10, 13, false, false, false, 10, -1}, // link blue
    {28, 11, false, false, false, 1, 15},  // tooltip
    {32, 13, false, false, false, 1, -1},  // pop-up choice
    {34, 13, false, false, false, 1, 0},   // text field
    {35, 13, false, false, false, 1, 0},   // multi-line text field
    {38, 12, false, false, false, 1, -1},  // list line
    {43, 12, false, false, false, 1, 43},  // tool bar
    {45, 12, true, false, false, 1, -1},   // column header
    {47, 12, false, false, false, 16, -1}, // list line dimmed
    {48, 12, false, false, true, 1, -1},   // log line (mono)
    {62, 12, false, false, false, 5, 44},  // list line selected
    {70, 11, false, false, false, 2, -1},  // status line
    {72, 12, false, false, false, 1, 0},   // edit field
    {75, 12, true, false, false, 1, -1},   // group caption
    {77, 12, false, true, false, 16, -1},  // hint
    {78, 12, false, false, false, 8, -1},  // good news
    {79, 12, false, false, false, 9, -1},  // bad news
    {81, 12, false, false, false, 1, 35},  // menu item
    {82, 12, true, false, false, 1, 35},   // menu title
};

const TDrawStyle* Find(int32_t number) {
  for (const TDrawStyle& s : kStyles)
    if (s.number == number) return &s;
  return nullptr;
}

// The styles' fonts by number, and fonts a refresh could not delete yet; gFontLock.
std::mutex gFontLock;
HFONT gFonts[kDrawStyleCount] = {};
std::vector<HFONT> gRetired;

}  // namespace

COLORREF TColor::PaletteRef(int32_t n) { return n >= 0 && n < 64 ? kPalette[n] : RGB(0, 0, 0); }

COLORREF TColor::Ref() const { return PaletteRef(number_); }

bool DrawStyleKnown(int32_t number) { return Find(number) != nullptr; }

const TDrawStyle& DrawStyleOf(int32_t number) {
  const TDrawStyle* s = Find(number);
  return s ? *s : kStyles[0];
}

HFONT DrawStyleFont(int32_t style) {
  const TDrawStyle& s = DrawStyleOf(style);
  std::lock_guard<std::mutex> g(gFontLock);
  HFONT& f = gFonts[s.number];
  if (!f) {
    LOGFONTW lf{};
    lf.lfHeight = -s.pixels;
    lf.lfWeight = s.bold ? FW_BOLD : FW_NORMAL;
    lf.lfItalic = s.italic;
    if (s.mono) lf.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
    f = CreateFontIndirectW(&lf);
  }
  return f;
}

void TextRefreshDrawstyles() {
  std::lock_guard<std::mutex> g(gFontLock);
  for (HFONT& f : gFonts)
    if (f) gRetired.push_back(f), f = nullptr;
  // A font still selected somewhere is kept until a later refresh.
  std::vector<HFONT> kept;
  for (HFONT f : gRetired)
    if (!DeleteObject(f)) kept.push_back(f);
  gRetired.swap(kept);
}

int32_t TFontInfo::MaxWidth(int32_t style) {
  HFONT font = DrawStyleFont(style);
  HDC dc = CreateCompatibleDC(nullptr);
  if (!font || !dc) {
    if (dc) DeleteDC(dc);
    return 0;
  }
  HGDIOBJ old = SelectObject(dc, font);
  TEXTMETRICW tm{};
  const bool ok = GetTextMetricsW(dc, &tm);
  SelectObject(dc, old);
  DeleteDC(dc);
  return ok ? tm.tmMaxCharWidth : 0;
}
