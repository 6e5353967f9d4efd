// Text with markup: the card of every draw style and escape against its golden,
// underline and column probes, and texts footing does not know.
#include <vector>

#include "footing/uiprivate.h"
#include "uitest.h"

namespace {

// The probes draw on a fresh graf without filling it first, and a pixel of any other colour counts
// as ink.
constexpr COLORREF kWhite = RGB(255, 255, 255);

// The width GDI gives the plain text in a style's font.
int32_t PlainWidth(const std::u16string& s, int32_t style) {
  // One pixel is enough, as only the device context is used for measuring.
  TGraf g(1, 1);
  // The style's font is borrowed: it is selected out again before the graf goes away, and is not
  // deleted here.
  HGDIOBJ old = SelectObject(g.Dc(), DrawStyleFont(style));
  SIZE size{};
  GetTextExtentPoint32W(g.Dc(), s.data(), int(s.size()), &size);
  SelectObject(g.Dc(), old);
  return size.cx;
}

// Lays the text out in a box 1000 high and gives its measured size. The size starts at -1, -1, so
// a call that wrote nothing cannot pass for an empty text, whose width is 0.
TPoint Dimen(const std::u16string& s, int32_t style = 0, int32_t width = 1000) {
  TGraf g(1, 1);
  g.TextSetDrawstyle(style, 0);
  TPoint size{-1, -1};
  EXPECT_EQ(g.TextDimen(TString(s), TRect(0, 0, width, 1000), 0, &size), 0);
  return size;
}

// ---- The card -----------------------------------------------------------------------------

constexpr int kCardW = 420, kCardH = 624;

// Stacks rows from y = 2. Each row is measured first, then drawn into a box of the measured
// height, and y moves to 2 below that box. A row that changes height therefore shifts all the rows
// under it in the golden.
void DrawCard(TGraf& g) {
  g.FillRect(TRect(0, 0, kCardW, kCardH), 0);
  int32_t y = 2;
  auto row = [&](const std::u16string& text, int32_t style, uint32_t flags = 0, int32_t h = 0) {
    g.TextSetDrawstyle(style, 0);
    TPoint size;
    g.TextDimen(TString(text), TRect(4, y, kCardW - 4, kCardH), flags, &size);
    TRect r(4, y, kCardW - 4, y + (h ? h : size.y));
    g.TextFill(TString(text), r, flags | kTextOpaque);
    y = r.bottom + 2;
  };
  // Every listed draw style.
  const int32_t styles[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 28, 32, 34, 35, 38, 43, 45, 47, 48, 62, 70, 72, 75, 77, 78, 79, 81, 82};
  // Two styles share a row, so 29 styles take 15 rows and the last row holds style 82 alone; the
  // bound on k stops it there. The first row's text is "$[0]Style 0 Wy $[1]Style 1 Wy ".
  for (size_t i = 0; i < std::size(styles); i += 2) {
    std::u16string t;
    for (size_t k = i; k < i + 2 && k < std::size(styles); ++k) {
      std::string n = std::to_string(styles[k]);
      std::u16string u(n.begin(), n.end());
      t += u"$[" + u + u"]Style " + u + u" Wy ";
    }
    row(t, 0);
  }
  // Every escape.
  row(u"Normal $[13]dimmed$[14] normal again", 0);
  // $[$U] and $[$u] switch the underline on and off. The second pair also changes the style within
  // the same escape, the parts separated by a semicolon.
  row(u"Mnemonic: $[$U]F$[$u]ile and $[45;$U]Header$[$u]", 0);
  row(u"$[*1] inline icon, $[*S2] shaded icon $[*3]$[*4]", 0);
  row(u"$[$^;*1]\nIcon above, centred", 0);
  row(u"$[$^;*S1]\nShaded icon above", 0);
  row(u"$[~:115,5]Name$[~.60,10]Size$[~:120,10]Date", 0);
  row(u"$[~20;~]Indented 20$[~2;~]", 0);
  row(u"Left$[$>]right", 0);
  row(u"col$[:]col$[:]col", 0);
  row(u"Stamp: $[134419734050000000]", 0);
  // Escapes that are not understood are drawn as they are written. The unclosed one stands last,
  // since a later "]" in the row would close it.
  row(u"Unknown $[zz] $[99999] $[] $[$Q] and open $[13", 0);
  row(u"Centred line", 0, kTextCenter);
  row(u"Flush right", 0, kTextRight);
  row(u"Clipped row that runs on and on past the right edge of its box", 0, 0);
  row(u"Two\nlines", 4);
}

// The picture covers the whole card, so a change to a row's text, order or height needs a new
// golden image.
TEST(TextCard, MatchesGolden) {
  TGraf g(kCardW, kCardH);
  DrawCard(g);
  Shot s(g);
  WinGolden r = WinTestCompareGolden(s.image, GoldenPath("markup_card.png"), OutputFolder());
  EXPECT_TRUE(r.matched) << r.message;
}

// Refreshing the draw styles between the two draws must not change a pixel. Two grafs are used so
// that neither draw can lean on what the other left behind.
TEST(TextCard, SameOnASecondDraw) {
  TGraf a(kCardW, kCardH), b(kCardW, kCardH);
  DrawCard(a);
  TextRefreshDrawstyles();
  DrawCard(b);
  EXPECT_TRUE(Shot(a).SameAs(Shot(b)));
}

// Runs the golden test in a child whose home holds other fonts and a user font
// configuration that would swap DejaVu Sans for DejaVu Serif.
TEST(TextCard, SameWithOtherFontsInHome) {
  // The last argument names the golden test above, so the two must be renamed together.
  RunInOtherFontHome({"Bold", "Serif"}, "TextCard.MatchesGolden");
}

// ---- Probes -------------------------------------------------------------------------------

TEST(Markup, UnderlineSitsUnderTheMnemonicOnly) {
  // The text starts at x = 10, y = 5, and the widths of "Fi", "l" and the whole word place the
  // three stretches probed below.
  TGraf g(200, 30);
  ASSERT_EQ(g.TextFill(TString(u"Fi$[$U]l$[$u]e menu"), TRect(10, 5, 200, 30), 0), 0);
  const int32_t before = PlainWidth(u"Fi", 0);
  const int32_t mnemonic = PlainWidth(u"l", 0);
  const int32_t whole = PlainWidth(u"File menu", 0);
  TFontInfo fi;
  TGraf m(1, 1);
  HGDIOBJ old = SelectObject(m.Dc(), DrawStyleFont(0));
  TEXTMETRICW tm{};
  GetTextMetricsW(m.Dc(), &tm);
  SelectObject(m.Dc(), old);
  // The underline is expected one row below the first row under the ascent. "File menu" has no
  // descenders, so ink at this height can come only from the underline.
  const int32_t lineY = 5 + tm.tmAscent + 1;
  Shot s(g);
  const COLORREF ink = TColor(1).Ref();
  // Under the mnemonic every pixel is ink; under the rest of the word none.
  EXPECT_EQ(s.CountNot(10 + before, lineY, mnemonic, 1, ink), 0);
  EXPECT_EQ(s.CountNot(10, lineY, before, 1, kWhite), 0);
  EXPECT_EQ(s.CountNot(10 + before + mnemonic, lineY, whole - before - mnemonic, 1, kWhite), 0);
  // The row after it is white again, so the line is one pixel thick.
  EXPECT_EQ(s.CountNot(10 + before, lineY + 1, mnemonic, 1, kWhite), 0);
}

struct StopCase {
  const char* name;
  std::u16string text;
  int32_t inkFrom;  // where the ink of the last column starts, from the rectangle's left
};

TEST(Markup, ColumnStopsLandWhereAsked) {
  // A stop opens a cell p wide where the previous one ended (the first where the text so far
  // ended); its text starts i in, or ends at the cell's right with '.'.
  const int32_t bar = PlainWidth(u"|", 0);
  // Offsets add up cell by cell. In "two stops after text" the first cell opens where the first
  // bar ends and is 40 wide, so the second opens at bar + 40 and its text starts 5 further in, at
  // bar + 45. In "three cells" it is 40 + 60 + 7 = 107. The last case has a cell reaching to 420,
  // but the rectangle is only 180 wide, so flush right stops at 180.
  const StopCase cases[] = {
      {"stop after text", u"|$[~:100,10]|", bar + 10},
      {"stop, no inset", u"|$[~:50,0]|", bar},
      {"two stops after text", u"|$[~:40,5]|$[~:90,5]|", bar + 45},
      {"flags", u"|$[~:+60,4]|", bar + 4},
      {"indent", u"$[~30;~]|", 30},
      {"right aligned cell", u"|$[~.80,0]|", bar + 80 - bar},
      {"cells from the left edge", u"$[~:40,5]|$[~:60,10]|", 50},
      {"three cells", u"$[~:40,5]|$[~:60,10]|$[~:^30,7]|", 107},
      {"right aligned cells", u"$[~.40,5]|$[~.60,10]|", 100 - bar},
      {"an empty cell still takes its room", u"$[~:40,5]$[~:60,10]|", 50},
      {"flush right in a cell", u"$[~:40,5]|$[$>]|$[~:60,10]", 40 - bar},
      {"flush right in a cell past the rectangle", u"$[~:20,0]$[~:400,0]a$[$>]|", 180 - bar},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    TGraf g(200, 20);
    // The rectangle starts at 20 rather than 0, so a stop counted from the graf's edge instead of
    // the rectangle's would miss by 20.
    ASSERT_EQ(g.TextFill(TString(c.text), TRect(20, 0, 200, 20), 0), 0);
    Shot s(g);
    // The last ink in the row: scan from the right.
    int32_t last = -1;
    // Each step looks at one column over the full height and stops at the first with ink. If
    // nothing was drawn, last stays -1 and the assertion below fails.
    for (int x = 199; x >= 0 && last < 0; --x)
      if (s.CountNot(x, 0, 1, 20, kWhite)) last = x;
    ASSERT_GE(last, 0);
    // The last bar's ink ends within its own width of where it starts.
    EXPECT_GE(last, 20 + c.inkFrom);
    // One pixel of slack is left at the right. For "indent" the bar starts at 20 + 30 = 50, so its
    // last ink may lie from 50 to 50 + bar.
    EXPECT_LT(last, 20 + c.inkFrom + bar + 1);
  }
}

// Texts far wider than their cells must be cut at both sides. In "second cell" the empty first
// cell still takes 30, so the second spans 30 to 70 and its inset of 6 leaves 36 to 70 for ink. A
// right aligned text that is too long keeps to its inset as well, and does not run out to the
// left.
TEST(Markup, CutColumnsStayInTheirCells) {
  struct Case {
    const char* name;
    std::u16string text;
    int32_t from, to;  // the ink lies in [from, to)
  } cases[] = {
      {"left", u"$[~:30,0]WWWWWWWWWWWW", 0, 30},
      {"right aligned, too long", u"$[~.30,5]WWWWWWWWWWWW", 5, 30},
      {"second cell", u"$[~:30,0]$[~:40,6]WWWWWWWWWWWW", 36, 70},
      {"negative width: nothing", u"$[~:-5,-5]WWWW", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TGraf g(200, 20);
    ASSERT_EQ(g.TextFill(TString(c.text), TRect(0, 0, 200, 20), 0), 0);
    Shot s(g);
    EXPECT_EQ(s.CountNot(0, 0, c.from, 20, kWhite), 0);
    EXPECT_EQ(s.CountNot(c.to, 0, 200 - c.to, 20, kWhite), 0);
    // Without this a text that was not drawn at all would pass the two checks above. The negative
    // width has from equal to to, so there the whole graf must be white.
    if (c.to > c.from) EXPECT_GT(s.CountNot(c.from, 0, c.to - c.from, 20, kWhite), 0);
  }
}

// A cell counts with its full width however short or long its text is, so cells of 40 and 60
// measure 100. A width of 0 adds nothing, and a negative one leaves the line at 0.
TEST(Markup, LinesWithCellsMeasureToTheLastCellsEnd) {
  const struct {
    std::u16string text;
    int32_t width;
  } cases[] = {
      {u"$[~:40,5]a$[~:60,10]b", 100},
      {u"$[~.40,5]a$[~.60,10]b", 100},
      {u"$[~:40,5]a very long text cut at its cell", 40},
      {u"$[~:40,5]a$[~:0,0]", 40},
      {u"$[~:-5,-5]abc", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Dimen(c.text).x, c.width) << std::string(c.text.begin(), c.text.end());
  const int32_t name = PlainWidth(u"Name", 0);
  // The cell opens where "Name" ends, so its 40 come on top of the text's own width.
  EXPECT_EQ(Dimen(u"Name$[~:40,5]a").x, name + 40);
}

TEST(Markup, UnknownAndUnclosedEscapesAreText) {
  // One part that is not known turns the whole escape into text, as in $[13;zz], and so does a
  // stop with only one number, as in $[~:5]. The check is by width: all characters, brackets
  // included, must take the room GDI gives them.
  const std::u16string asText[] = {u"a$[zz]b", u"$[99999]", u"$[]", u"x$[$Q]", u"open $[13", u"$[", u"$[~:5]",
                                   u"$[*]", u"$[13;zz]dim?", u"$[1;2"};
  for (const std::u16string& t : asText) EXPECT_EQ(Dimen(t).x, PlainWidth(t, 0)) << std::string(t.begin(), t.end());
  // Known escapes take no room.
  EXPECT_EQ(Dimen(u"$[13]a$[14]").x, PlainWidth(u"a", 0));
  EXPECT_EQ(Dimen(u"$[$U]a$[$u]").x, PlainWidth(u"a", 0));
  // A style escape takes no room itself, but the letter after it is measured in the new style's
  // font.
  EXPECT_EQ(Dimen(u"$[1]a").x, PlainWidth(u"a", 1));
  EXPECT_EQ(Dimen(u"$[45;$U]a").x, PlainWidth(u"a", 45));
}

TEST(Markup, StampsShowAsLocalTime) {
  TString stamp;
  // The format uses the first word only; the rest of the array is zero.
  const intptr_t w[10] = {intptr_t(134419734050000000LL)};
  stamp.SPrintf(TString(u"$[%~H]"), w);
  EXPECT_EQ(stamp, TString(u"$[134419734050000000]"));
  // This is also the stamp's reading in UTC, so the expectation needs a local time with no offset
  // on that date.
  EXPECT_EQ(Dimen(stamp.Str()).x, PlainWidth(u"2026-12-17 09:30:05", 0));
  // Past 64 bits the digits stay as text.
  EXPECT_EQ(Dimen(u"$[99999999999999999999999]").x, PlainWidth(u"$[99999999999999999999999]", 0));
}

TEST(Markup, LinesIconsAndSizes) {
  const TPoint one = Dimen(u"Wy");
  const TPoint two = Dimen(u"Wy\nWy");
  EXPECT_EQ(two.y, 2 * one.y);
  // The width is that of the widest line, not the sum of the lines.
  EXPECT_EQ(two.x, one.x);
  EXPECT_EQ(Dimen(u"").x, 0);
  EXPECT_GE(Dimen(u"$[*1]").y, 16);
  // An inline icon is 16 wide and is followed by a gap of 2.
  EXPECT_EQ(Dimen(u"$[*1]").x, 16 + 2);
  TGraf g(100, 40);
  TIcon icon(2);
  TPoint size;
  ASSERT_EQ(g.TextDimen(TString(u"a"), TRect(0, 0, 100, 40), 0, &size), 0);
  ASSERT_EQ(g.TextFill(TString(u"a"), TRect(0, 0, 100, 40), 0, &icon), 0);
  EXPECT_EQ(Shot(g).At(4, 8), RGB(230, 190, 40));  // the folder, in front
}

TEST(Markup, HugeTextsAndEmptyRectangles) {
  // Each repetition is 29 characters, 580,000 in all, and ends in an open "$[" that runs into the
  // next one. The calls must come back with 0 although nearly all of the text lies outside the
  // rectangle.
  std::u16string huge;
  for (int i = 0; i < 20000; ++i) huge += u"word $[13]dim$[14] $[~:5,1]$[";
  TGraf g(300, 300);
  TPoint size;
  EXPECT_EQ(g.TextDimen(TString(huge), TRect(0, 0, 300, 300), 0, &size), 0);
  EXPECT_GT(size.x, 0);
  EXPECT_EQ(g.TextFill(TString(huge), TRect(0, 0, 300, 300), 0), 0);
  std::u16string tall(5000, u'\n');
  EXPECT_EQ(g.TextFill(TString(tall), TRect(0, 0, 300, 300), 0), 0);
  EXPECT_EQ(g.TextFill(TString(u"x"), TRect(10, 10, 10, 10), 0), 0);
  // Right and bottom lie before left and top here, so centring works with a negative width and
  // height.
  EXPECT_EQ(g.TextFill(TString(u"x"), TRect(10, 10, 0, 0), kTextCenter | kTextVCenter), 0);
}


// ---- TextRect -------------------------------------------------------------------------

// Where "$[32]HWy" drawn by TextRect into a 100 x 40 graf filled with back inks.
struct RectInk {
  // -1 means that no ink has been found.
  int top = -1, bottom = -1;  // the rows holding ink
  bool white = false;         // a pixel near white (the selection's text)
  bool dark = false;          // a pixel near black (the style's text)
  bool backFilled = false;    // the rectangle filled away from the text
};

// Draws on a ground of one colour and sorts the pixels that differ from it. The caller must look
// at the result and at top, since a refused call leaves the ink empty.
RectInk DrawRect(uint32_t mode, COLORREF back, int* result) {
  TGraf g(100, 40);
  HBRUSH b = CreateSolidBrush(back);
  RECT all{0, 0, 100, 40};
  ::FillRect(g.Dc(), &all, b);
  DeleteObject(b);
  *result = g.TextRect(TString(u"$[32]HWy"), TRect(10, 0, 90, 40), mode);
  Shot shot(g);
  RectInk ink;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 100; ++x) {
      const COLORREF c = shot.At(x, y);
      if (c == back) continue;
      EXPECT_TRUE(x >= 10 && x < 90) << "ink outside the rectangle at " << x << "," << y;
      // Rows are scanned downwards, so the first one with ink sets top and each later one moves
      // bottom.
      if (ink.top < 0) ink.top = y;
      ink.bottom = y;
      const int r = GetRValue(c), gr = GetGValue(c), bl = GetBValue(c);
      // The limits are loose because smoothed glyph edges mix the text's colour with the ground.
      if (r > 190 && gr > 190 && bl > 190) ink.white = true;
      if (r + gr + bl < 150) ink.dark = true;
    }
  // Both probes lie inside the rectangle, near its right edge and close to the top and bottom,
  // away from the text. A filled rectangle would change them.
  ink.backFilled = shot.At(85, 1) != back || shot.At(85, 38) != back;
  return ink;
}

TEST(TextRect, ModesPlaceAndColourTheText) {
  const COLORREF kSelection = TColor::PaletteRef(44);
  struct Case {
    const char* name;
    uint32_t mode;
    COLORREF back;
    bool middle, onSelection;
  };
  // The mode is two bits, 2 for the middle and 4 for a selection, so 6 is both. The last case puts
  // mode 2 on the selection's colour: the text must stay black, since the bit decides and not the
  // ground.
  const Case cases[] = {
      {"0: from the top, style colours", 0, kWhite, false, false},
      {"2: centred, style colours", kTextRectMiddle, kWhite, true, false},
      {"6: centred on a selection", kTextRectMiddle | kTextRectSelected, kSelection, true, true},
      {"4: from the top on a selection", kTextRectSelected, kSelection, false, true},
      {"2 on a selection's colour: black text", kTextRectMiddle, kSelection, true, false},
  };
  const int lineHeight = Dimen(u"HWy", 32).y;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int result = -1;
    const RectInk ink = DrawRect(c.mode, c.back, &result);
    EXPECT_EQ(result, 0);
    ASSERT_GE(ink.top, 0);
    EXPECT_FALSE(ink.backFilled);
    if (c.middle) {
      // The line's box sits (40 - height) / 2 down; its ink lies inside that box.
      EXPECT_GE(ink.top, (40 - lineHeight) / 2);
      EXPECT_LE(ink.bottom, (40 - lineHeight) / 2 + lineHeight);
    } else {
      // Ink above where a centred box would begin shows that the line started at the top.
      EXPECT_LT(ink.top, (40 - lineHeight) / 2);
    }
    EXPECT_EQ(ink.dark, !c.onSelection);
    // On a white ground the pale edges of black text could pass as white ink, so this is checked
    // on the selection colour only.
    if (c.back != kWhite) {
      EXPECT_EQ(ink.white, c.onSelection);
    }
  }
}

TEST(TextRect, StyleBackgroundsFillOnlyOffASelection) {
  // Style 4's runs fill their cells with palette 44 as under TextFill, but not on a selection.
  const COLORREF kSelection = TColor::PaletteRef(44);
  struct Case {
    uint32_t mode;
    bool filled;
  };
  // Both modes centre the text, so the selected bit is the only difference between the two cases.
  for (const Case& c : {Case{kTextRectMiddle, true}, Case{kTextRectMiddle | kTextRectSelected, false}}) {
    TGraf g(100, 40);
    ASSERT_EQ(g.TextRect(TString(u"$[4]HWy"), TRect(0, 0, 100, 40), c.mode), 0);
    Shot shot(g);
    int selection = 0;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 100; ++x) selection += shot.At(x, y) == kSelection;
    EXPECT_EQ(selection > 0, c.filled) << c.mode;
    EXPECT_EQ(shot.At(95, 1), kWhite) << c.mode;  // the rectangle itself is never filled
  }
}

TEST(TextRect, OtherModeBitsAreRefusedAndDrawNothing) {
  // The last value also has bits 2 and 4 set: valid bits do not excuse the others.
  for (uint32_t mode : {0x1u, 0x8u, 0x10u, 0x80000000u, 0xFFFFFFFFu}) {
    TGraf g(100, 40);
    EXPECT_EQ(g.TextRect(TString(u"Wy"), TRect(0, 0, 100, 40), mode), kErrBadArgument) << mode;
    Shot shot(g);
    EXPECT_EQ(shot.CountNot(0, 0, 100, 40, kWhite), 0) << mode;
  }
  // A graf without a device context is refused even when the mode is valid.
  TGraf closed(HDC(nullptr), false);
  EXPECT_EQ(closed.TextRect(TString(u"Wy"), TRect(0, 0, 100, 40), kTextRectMiddle), kErrBadArgument);
}

// ---- Where text lands ---------------------------------------------------------------------

TEST(DragRect, RecordsTheTextDrawnSinceTheReset) {
  const int32_t h = Dimen(u"Wy").y;
  const int32_t w = PlainWidth(u"Wy", 0);
  const int32_t indent = 30;
  struct Case {
    const char* name;
    std::u16string text;
    TRect in;
    bool any;
    TRect want;
  } cases[] = {
      {"plain", u"Wy", TRect(10, 5, 200, 40), true, TRect(10, 5, 10 + w, 5 + h)},
      {"after an advance", u"$[~30;~]Wy", TRect(10, 5, 200, 40), true, TRect(10 + indent, 5, 10 + indent + w, 5 + h)},
      {"cut at the rectangle", u"Wy", TRect(10, 5, 10 + w / 2, 40), true, TRect(10, 5, 10 + w / 2, 5 + h)},
      {"an advance only", u"$[~30;~]", TRect(10, 5, 200, 40), false, TRect()},
      {"empty", u"", TRect(10, 5, 200, 40), false, TRect()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TGraf g(200, 40);
    TextResetDragRect();
    ASSERT_EQ(g.TextFill(TString(c.text), c.in, 0), 0);
    TRect got(-1, -1, -1, -1);
    EXPECT_EQ(TextDragRect(&got), c.any);
    if (c.any) {
      EXPECT_EQ(got, c.want);
    }
  }
  // Two texts give their bounding box; without a reset nothing is recorded.
  TGraf g(200, 40);
  TextResetDragRect();
  g.TextFill(TString(u"Wy"), TRect(0, 0, 200, 40), 0);
  g.TextFill(TString(u"Wy"), TRect(50, 20, 200, 40), 0);
  TRect got;
  ASSERT_TRUE(TextDragRect(&got));
  // The second text starts at 50, 20, so the box runs from the first text's corner to 50 + w, 20 +
  // h.
  EXPECT_EQ(got, TRect(0, 0, 50 + w, 20 + h));
  // Reading the box above ended the recording, so this draw is not kept until the next reset.
  g.TextFill(TString(u"Wy"), TRect(0, 0, 200, 40), 0);
  EXPECT_FALSE(TextDragRect(&got));
}

TEST(TextRegion, IsTheTextsLinesLaidOutInTheRectangle) {
  const int32_t h = Dimen(u"Wy").y;
  const int32_t w = PlainWidth(u"Wy", 0);
  const int32_t w2 = PlainWidth(u"WyWy", 0);
  struct Case {
    const char* name;
    std::u16string text;
    uint32_t flags;
    TRect in;
    std::vector<TRect> lines;  // the rectangles, top to bottom
  } cases[] = {
      {"one line", u"Wy", 0, TRect(10, 5, 200, 40), {TRect(10, 5, 10 + w, 5 + h)}},
      {"after an advance", u"$[~30;~]Wy", 0, TRect(10, 5, 200, 40), {TRect(40, 5, 40 + w, 5 + h)}},
      {"two lines", u"Wy\nWyWy", 0, TRect(0, 0, 200, 40), {TRect(0, 0, w, h), TRect(0, h, w2, 2 * h)}},
      {"centred vertically", u"Wy", kTextVCenter, TRect(0, 0, 200, 40),
       {TRect(0, (40 - h) / 2, w, (40 - h) / 2 + h)}},
      {"cut at the rectangle", u"WyWy", 0, TRect(0, 0, w, 40), {TRect(0, 0, w, h)}},
      {"no text", u"$[~30;~]", 0, TRect(0, 0, 200, 40), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rectangles are far larger than this graf, so the region must come from the layout and
    // not from the graf's own size.
    TGraf g(1, 1);
    TRgn rgn;
    ASSERT_EQ(g.TextRegion(TString(c.text), c.in, c.flags, &rgn), 0);
    TRgn want;
    for (const TRect& r : c.lines) {
      TRgn one;
      one.DefineRect(r);
      want.Union(one);
    }
    TRgn extra, missing;
    // Each region is taken away from the other. Only if both remainders are empty do they cover
    // the same pixels, so a box around "two lines" would fail: its first line is narrower than its
    // second.
    extra.Union(rgn), extra.Diff(want);
    missing.Union(want), missing.Diff(rgn);
    EXPECT_TRUE(extra.IsEmpty());
    EXPECT_TRUE(missing.IsEmpty());
    EXPECT_EQ(rgn.IsEmpty(), c.lines.empty());
  }
  TGraf g(1, 1);
  EXPECT_EQ(g.TextRegion(TString(u"Wy"), TRect(0, 0, 10, 10), 0, nullptr), kErrBadArgument);
  TGraf closed(HDC(nullptr), false);
  TRgn rgn;
  EXPECT_EQ(closed.TextRegion(TString(u"Wy"), TRect(0, 0, 10, 10), 0, &rgn), kErrBadArgument);
  // A refused call leaves the caller's region empty.
  EXPECT_TRUE(rgn.IsEmpty());
}

}  // namespace
