// Text through ExtTextOutW: metrics, placement, a card of fonts and styles
// against its golden (the same on a second draw, on other threads and with
// other fonts in the user's home); golden comparison itself.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gdiutil.h"

namespace {

// Serves as the background colour for ink searches. OpaqueCellAndTransparentInk and
// ClippedAndOpaqueRect never fill the canvas before their first text, so they count on a new MemDc
// bitmap being this white.
constexpr COLORREF kWhite = RGB(255, 255, 255);

// A negative height asks for the em size and a positive one for the whole cell, as in GDI. The
// caller owns the returned font and must select it out of a DC before deleting it.
HFONT MakeFont(int height, int weight = FW_NORMAL, bool italic = false, bool underline = false,
               bool mono = false) {
  LOGFONTW lf{};
  lf.lfHeight = height;
  lf.lfWeight = weight;
  lf.lfItalic = italic;
  lf.lfUnderline = underline;
  // No face name is set, so pitch and family are the only request for a monospaced font.
  if (mono) lf.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
  return CreateFontIndirectW(&lf);
}


SIZE Extent(HDC dc, const std::u16string& s) {
  // Starts at -1 so that a call that leaves the size untouched can't pass for an empty string,
  // whose width is 0.
  SIZE size{-1, -1};
  EXPECT_TRUE(GetTextExtentPoint32W(dc, s.data(), static_cast<int>(s.size()), &size));
  return size;
}

// The length goes in UTF-16 units and no spacing array is passed. A failed draw is recorded as a
// test failure, but the calling test carries on.
void Text(HDC dc, int x, int y, const std::u16string& s, UINT options = 0, const RECT* r = nullptr) {
  EXPECT_TRUE(ExtTextOutW(dc, x, y, options, r, s.data(), static_cast<UINT>(s.size()), nullptr));
}

// ---- Metrics ---------------------------------------------------------------------------

struct MetricCase {
  const char* name;
  int height;
  int weight;
  bool mono;
};

TEST(TextMetrics, CellsAndExtents) {
  const MetricCase cases[] = {
      {"sans 9", -9, FW_NORMAL, false},  {"sans 13", -13, FW_NORMAL, false},
      {"sans 20 bold", -20, FW_BOLD, false}, {"cell 16", 16, FW_NORMAL, false},
      {"mono 12", -12, FW_NORMAL, true},  {"mono 15 bold", -15, FW_BOLD, true},
  };
  MemDc dc(10, 10);
  // Each case selects its own font, checks the metrics and puts the old font back, so nothing
  // carries over to the next case.
  for (const MetricCase& c : cases) {
    SCOPED_TRACE(c.name);
    HFONT font = MakeFont(c.height, c.weight, false, false, c.mono);
    ASSERT_NE(font, nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW tm;
    ASSERT_TRUE(GetTextMetricsW(dc, &tm));
    EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent);
    if (c.height > 0) {
      // A positive height names the cell itself, ascent plus descent; one pixel is allowed for
      // rounding.
      EXPECT_NEAR(tm.tmHeight, c.height, 1);
    } else {
      // A negative height names the em, and the cell must hold it without growing past one and a
      // half times. For -13 the cell may be 13 to 19 pixels, since 13 * 3 / 2 is 19 in integers.
      EXPECT_GE(tm.tmHeight, -c.height);
      EXPECT_LE(tm.tmHeight, -c.height * 3 / 2);
      // Internal leading is the part of the cell beyond the em: with height -13, a 16 pixel cell
      // must report 16 - 13 = 3.
      EXPECT_EQ(tm.tmInternalLeading, tm.tmHeight + c.height);
    }
    EXPECT_EQ(tm.tmWeight, c.weight);
    // An empty string must still be measured successfully, with no width.
    EXPECT_EQ(Extent(dc, u"").cx, 0);
    EXPECT_EQ(Extent(dc, u"Wy").cy, tm.tmHeight);
    EXPECT_GE(tm.tmMaxCharWidth, Extent(dc, u"W").cx);
    EXPECT_GT(tm.tmAveCharWidth, 0);
    if (c.mono)
      EXPECT_EQ(Extent(dc, u"iiii").cx, Extent(dc, u"WWWW").cx);
    else
      EXPECT_LT(Extent(dc, u"iiii").cx, Extent(dc, u"WWWW").cx);
    // GDI fonts must not be deleted while selected, so the old one goes back first.
    SelectObject(dc, old);
    DeleteObject(font);
  }
}

TEST(TextMetrics, BoldIsWiderAndBadRecords) {
  MemDc dc(10, 10);
  HFONT regular = MakeFont(-13), bold = MakeFont(-13, FW_BOLD);
  SelectObject(dc, regular);
  int a = Extent(dc, u"Backup sets").cx;
  // The object handed back here is the regular font, which was selected before. Line by line the
  // DC therefore moves from regular to bold and back to regular.
  HGDIOBJ old = SelectObject(dc, bold);
  EXPECT_GT(Extent(dc, u"Backup sets").cx, a);
  SelectObject(dc, old);
  LOGFONTW lf{};
  lf.lfHeight = -13;
  // Font weights run from 0 to 1000, so this record must be refused with error 87,
  // ERROR_INVALID_PARAMETER, rather than clamped.
  lf.lfWeight = 5000;
  EXPECT_EQ(CreateFontIndirectW(&lf), nullptr);
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_EQ(CreateFontIndirectW(nullptr), nullptr);
  // Three calls that must fail: one with a spacing array, one that asks for clipping without a
  // rectangle, and one with a null string but a count of 3. The last error is read only after the
  // third.
  EXPECT_FALSE(ExtTextOutW(dc, 0, 0, 0, nullptr, u"x", 1, &a));
  EXPECT_FALSE(ExtTextOutW(dc, 0, 0, ETO_CLIPPED, nullptr, u"x", 1, nullptr));
  EXPECT_FALSE(ExtTextOutW(dc, 0, 0, 0, nullptr, nullptr, 3, nullptr));
  EXPECT_EQ(GetLastError(), 87u);
  // The regular font is still selected at this point; a stock font takes its place so that both
  // fonts can be deleted.
  SelectObject(dc, GetStockObject(SYSTEM_FONT));
  DeleteObject(regular);
  DeleteObject(bold);
}

// ---- Placement --------------------------------------------------------------------------

// The rows and columns where a capture holds pixels other than bg.
RECT Inked(const Capture& cap, int w, int h, COLORREF bg) {
  // Starts inside out so that the first inked pixel sets all four sides. Right and bottom are
  // exclusive: a lone pixel at (20, 5) gives {20, 5, 21, 6}. A blank capture comes back as {w, h,
  // -1, -1}, which callers can tell from real ink.
  RECT r{w, h, -1, -1};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (cap.At(x, y) != bg) {
        r.left = std::min<int>(r.left, x);
        r.top = std::min<int>(r.top, y);
        r.right = std::max<int>(r.right, x + 1);
        r.bottom = std::max<int>(r.bottom, y + 1);
      }
  return r;
}

TEST(TextPlacement, OpaqueCellAndTransparentInk) {
  MemDc dc(120, 40);
  HFONT font = MakeFont(-13);
  HGDIOBJ old = SelectObject(dc, font);
  TEXTMETRICW tm;
  GetTextMetricsW(dc, &tm);
  SIZE size = Extent(dc, u"Hello");
  SetBkColor(dc, RGB(0, 0, 255));
  SetTextColor(dc, RGB(255, 255, 0));
  // The background mode is still the default, opaque, so the whole text cell is painted blue and
  // the ink bounds must equal the measured cell exactly: from (10, 5), as wide as the extent and
  // as high as tmHeight.
  Text(dc, 10, 5, u"Hello");
  {
    Capture cap(dc);
    RECT ink = Inked(cap, 120, 40, kWhite);
    EXPECT_EQ(ink.left, 10);
    EXPECT_EQ(ink.top, 5);
    EXPECT_EQ(ink.right, 10 + size.cx);
    EXPECT_EQ(ink.bottom, 5 + tm.tmHeight);
    EXPECT_EQ(cap.At(10, 5), RGB(0, 0, 255));
  }
  // Transparent: only glyph pixels, within the cell, the "H" stem at the left.
  RECT all{0, 0, 120, 40};
  // Wipes the blue cell, which would otherwise count as ink in the second half.
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  SetBkMode(dc, TRANSPARENT);
  Text(dc, 10, 5, u"Hello");
  Capture cap(dc);
  RECT ink = Inked(cap, 120, 40, kWhite);
  EXPECT_GE(ink.left, 10);
  // Two pixels of slack leave room for the blank space a glyph may have before its stem.
  EXPECT_LE(ink.left, 12);
  EXPECT_GE(ink.top, 5);
  EXPECT_LE(ink.bottom, 5 + tm.tmAscent + 1);  // no descenders in "Hello"
  EXPECT_LE(ink.right, 10 + size.cx);
  // The bottom left pixel of the cell lies below the letters; it would be blue if the background
  // were still painted.
  EXPECT_EQ(cap.At(10, 5 + tm.tmHeight - 1), kWhite);
  SelectObject(dc, old);
  DeleteObject(font);
}

TEST(TextPlacement, ClippedAndOpaqueRect) {
  MemDc dc(120, 40);
  RECT r{20, 5, 50, 30};
  SetBkColor(dc, RGB(200, 200, 200));
  // The text starts at x 10, left of the rectangle, and runs past its right side at 50. With the
  // opaque fill covering the rectangle and clipping holding back the rest, the ink bounds must be
  // the rectangle itself. The corner at (20, 5) is above the text row, so it shows the plain fill.
  Text(dc, 10, 10, u"Clipped text here", ETO_CLIPPED | ETO_OPAQUE, &r);
  Capture cap(dc);
  RECT ink = Inked(cap, 120, 40, kWhite);
  EXPECT_EQ(ink.left, 20);
  EXPECT_EQ(ink.top, 5);
  EXPECT_EQ(ink.right, 50);
  EXPECT_EQ(ink.bottom, 30);
  EXPECT_EQ(cap.At(20, 5), RGB(200, 200, 200));
}

TEST(TextPlacement, UnderlineRunsUnderTheText) {
  MemDc dc(100, 30);
  HFONT plain = MakeFont(-13), under = MakeFont(-13, FW_NORMAL, false, true);
  SetBkMode(dc, TRANSPARENT);
  HGDIOBJ old = SelectObject(dc, plain);
  // The same word is drawn twice on one row, plain at x 5 and underlined at x 50, so the plain
  // copy shows what the font alone puts below the baseline.
  Text(dc, 5, 2, u"nnnn");
  SelectObject(dc, under);
  Text(dc, 50, 2, u"nnnn");
  TEXTMETRICW tm;
  GetTextMetricsW(dc, &tm);
  SIZE size = Extent(dc, u"nnnn");
  Capture cap(dc);
  // Some row below the baseline is dark across the underlined word only.
  bool found = false;
  for (int y = 2 + tm.tmAscent; y < 2 + tm.tmHeight && !found; ++y) {
    int dark = 0, darkPlain = 0;
    for (int x = 50; x < 50 + size.cx - 1; ++x) dark += GetGValue(cap.At(x, y)) < 128;
    for (int x = 5; x < 5 + size.cx - 1; ++x) darkPlain += GetGValue(cap.At(x, y)) < 128;
    // The scan covers size.cx - 1 columns, so at most two of them may be light, which allows for
    // soft ends of the line. The plain word must have no dark pixel in that row, which rules out
    // glyph ink as the cause.
    found = dark >= size.cx - 3 && darkPlain == 0;
  }
  EXPECT_TRUE(found);
  SelectObject(dc, old);
  DeleteObject(plain);
  DeleteObject(under);
}

// ---- The card ---------------------------------------------------------------------------

struct CardRow {
  const char* label;
  int height, weight;
  bool italic, underline, mono;
  COLORREF text, bk;
  int bkMode;
};

// Every font and style the window system offers, one row each.
void DrawCard(HDC dc, int w, int h) {
  const CardRow rows[] = {
      {"DejaVu Sans 9 px: the quick brown fox", -9, FW_NORMAL, false, false, false, 0, kWhite, TRANSPARENT},
      {"DejaVu Sans 11 px: Backup sets & volumes", -11, FW_NORMAL, false, false, false, 0, kWhite, TRANSPARENT},
      {"DejaVu Sans 13 px: Restore 1,234 files", -13, FW_NORMAL, false, false, false, 0, kWhite, TRANSPARENT},
      {"Bold 13 px: Scheduled scripts", -13, FW_BOLD, false, false, false, 0, kWhite, TRANSPARENT},
      {"Italic 13 px: grayed out text", -13, FW_NORMAL, true, false, false, 0, kWhite, TRANSPARENT},
      {"Bold italic 13 px: WAVY jig", -13, FW_BOLD, true, false, false, 0, kWhite, TRANSPARENT},
      {"Underlined 13 px: mnemonic", -13, FW_NORMAL, false, true, false, 0, kWhite, TRANSPARENT},
      {"Sans 20 px: Qgjy 0123", -20, FW_NORMAL, false, false, false, 0, kWhite, TRANSPARENT},
      {"Mono 12 px: 2026-12-17 08:48:26 |||", -12, FW_NORMAL, false, false, true, 0, kWhite, TRANSPARENT},
      {"Mono bold 12 px: WWWW iiii", -12, FW_BOLD, false, false, true, 0, kWhite, TRANSPARENT},
      {"Selected: white on navy", -13, FW_NORMAL, false, false, false, kWhite, RGB(0, 0, 128), OPAQUE},
      {"Dimmed: gray on button face", -13, FW_NORMAL, false, false, false, RGB(128, 128, 128), RGB(212, 208, 200), OPAQUE},
      {"Red cell 15 px, accents: \u00e9\u00e8\u00fc \u2014 \u00a9", 15, FW_NORMAL, false, false, false, RGB(192, 0, 0), RGB(255, 255, 224), OPAQUE},
  };
  RECT all{0, 0, w, h};
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  int y = 4;
  for (const CardRow& r : rows) {
    HFONT f = MakeFont(r.height, r.weight, r.italic, r.underline, r.mono);
    HGDIOBJ old = SelectObject(dc, f);
    SetTextColor(dc, r.text);
    SetBkColor(dc, r.bk);
    SetBkMode(dc, r.bkMode);
    // The label is UTF-8 here; the card's texts are what the window system gets.
    std::u16string text;
    // Decodes sequences of one to three bytes into single UTF-16 units. C3 A9 gives (3 << 6) |
    // 0x29 = 0xE9, and E2 80 94 gives 0x2014. Labels must be well-formed and stay below U+10000,
    // because continuation bytes are read unchecked and no surrogate pairs are made.
    for (const char* p = r.label; *p;) {
      unsigned char c = *p++;
      char32_t cp = c;
      if (c >= 0xE0) { cp = (c & 0x0F) << 12; cp |= (*p++ & 0x3F) << 6; cp |= (*p++ & 0x3F); }
      else if (c >= 0xC0) { cp = (c & 0x1F) << 6; cp |= (*p++ & 0x3F); }
      text.push_back(static_cast<char16_t>(cp));
    }
    Text(dc, 6, y, text);
    TEXTMETRICW tm;
    GetTextMetricsW(dc, &tm);
    // Two pixels separate the rows, so a 16 pixel cell moves the next row down by 18.
    y += tm.tmHeight + 2;
    SelectObject(dc, old);
    DeleteObject(f);
  }
  // A clipped row over an opaque box.
  RECT box{6, y, 150, y + 16};
  SetBkColor(dc, RGB(220, 235, 255));
  SetTextColor(dc, RGB(0, 64, 0));
  Text(dc, 10, y + 1, u"Clipped at 150 px: this row runs past its box", ETO_OPAQUE | ETO_CLIPPED, &box);
}

// The golden image has to have this size too; a size mismatch fails the comparison.
constexpr int kCardW = 340, kCardH = 262;

TEST(TextCard, MatchesGolden) {
  MemDc dc(kCardW, kCardH);
  DrawCard(dc, kCardW, kCardH);
  Capture cap(dc);
  WinGolden g = WinTestCompareGolden(cap.image, GoldenPath("text_card.png"), OutputFolder());
  EXPECT_TRUE(g.matched) << g.message;
}

TEST(TextCard, SameOnASecondDraw) {
  MemDc a(kCardW, kCardH), b(kCardW, kCardH);
  DrawCard(a, kCardW, kCardH);
  DrawCard(b, kCardW, kCardH);
  // Compares two fresh drawings directly, without the golden, so it shows whether a card depends
  // on what was drawn before it.
  EXPECT_TRUE(Capture(a).SameAs(Capture(b)));
}

// Each thread has its own Pango context; cards drawn at once come out alike.
TEST(TextCard, ThreadsDrawTheSame) {
  MemDc here(kCardW, kCardH);
  DrawCard(here, kCardW, kCardH);
  Capture expect(here);
  std::atomic<int> same{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      // Each thread draws into a DC of its own and only reads the shared reference capture; the
      // atomic counter is the one thing they all write.
      MemDc dc(kCardW, kCardH);
      DrawCard(dc, kCardW, kCardH);
      same += Capture(dc).SameAs(expect);
    });
  // The lambdas hold references to locals of this test, so all threads must end before the count
  // is read and those locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(same, 3);
}

// Runs this program's golden test in a child whose home holds other fonts
// (DejaVu's extra faces, which the machine may have too) and a user font
// configuration that would swap DejaVu Sans for DejaVu Serif.
TEST(TextCard, SameWithOtherFontsInHome) {
  // Names the golden test by its full name, so renaming that test means changing this string as
  // well.
  RunInOtherFontHome({"Oblique", "Condensed", "Light", "Serif"}, "TextCard.MatchesGolden");
}

// ---- Goldens ------------------------------------------------------------------------------

// A 100 x 100 image: a gradient, with n pixels changed by delta in green.
cairo_surface_t* Image(int n, int delta, int w = 100) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, 100);
  cairo_surface_flush(s);
  auto* d = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s));
  // Cairo gives the stride in bytes and may pad rows, so pixels are addressed by stride rather
  // than by width.
  int stride = cairo_image_surface_get_stride(s) / 4;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < w; ++x) {
      // The mask keeps green at 127 or less, so the largest delta used here, 100, gives at most
      // 227 and never carries into red.
      uint32_t g = (x + y) & 0x7F;
      if (y * w + x < n) g += delta;
      d[y * stride + x] = 0xFF000000u | (uint32_t(x * 2) << 16) | (g << 8) | uint32_t(y * 2);
    }
  // Cairo must be told that the pixels were written behind its back before it uses the surface
  // again.
  cairo_surface_mark_dirty(s);
  return s;
}

struct GoldenCase {
  const char* name;
  int changed, delta, width;
  // The largest share of differing pixels that still matches, with the limit itself included: 50
  // of 10000 is exactly 0.005 and passes, 51 does not.
  double maxFraction;
  bool match;
  // Counts only pixels beyond the per-channel tolerance, so a shift of 16 gives 0 and a shift of
  // 17 gives all 10000. For the 99 pixel wide image, all 99 * 100 = 9900 of its pixels count as
  // differing.
  long differing;
};

TEST(Golden, ToleranceAndMismatchFiles) {
  TempFolder tmp;
  std::string golden = tmp.path + "/sample.png";
  cairo_surface_t* base = Image(0, 0);
  ASSERT_TRUE(WinTestWritePng(base, golden));
  cairo_surface_destroy(base);
  const GoldenCase cases[] = {
      {"same", 0, 0, 100, 0.005, true, 0},
      {"every pixel by 16", 10000, 16, 100, 0.005, true, 0},
      {"every pixel by 17", 10000, 17, 100, 0.005, false, 10000},
      {"0.5 %", 50, 100, 100, 0.005, true, 50},
      {"0.51 %", 51, 100, 100, 0.005, false, 51},
      {"stricter", 1, 100, 100, 0.0, false, 1},
      {"other size", 0, 0, 99, 0.005, false, 9900},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder, named by its index, so the check that a match leaves no folder
    // behind can't be upset by an earlier mismatch.
    std::string out = tmp.path + "/out-" + std::to_string(&c - cases);
    cairo_surface_t* img = Image(c.changed, c.delta, c.width);
    WinGolden g = WinTestCompareGolden(img, golden, out, c.maxFraction);
    cairo_surface_destroy(img);
    EXPECT_EQ(g.matched, c.match) << g.message;
    EXPECT_EQ(g.differing, c.differing);
    if (c.match) {
      EXPECT_TRUE(g.actual.empty());
      EXPECT_FALSE(std::filesystem::exists(out));
      continue;
    }
    EXPECT_EQ(g.actual, out + "/sample.actual.png");
    EXPECT_EQ(g.diff, out + "/sample.diff.png");
    EXPECT_NE(g.message.find(g.actual), std::string::npos);
    EXPECT_NE(g.message.find(g.diff), std::string::npos);
    cairo_surface_t* diff = cairo_image_surface_create_from_png(g.diff.c_str());
    ASSERT_EQ(cairo_surface_status(diff), CAIRO_STATUS_SUCCESS);
    auto* d = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(diff));
    // The mask drops alpha; a differing pixel is marked pure red in the diff image.
    EXPECT_EQ(d[0] & 0xFFFFFFu, 0xFF0000u);  // the first pixel differs in each
    cairo_surface_destroy(diff);
    cairo_surface_t* actual = cairo_image_surface_create_from_png(g.actual.c_str());
    // The actual image is written at its own size, so the "other size" case must read back 99
    // wide, not the golden's 100.
    EXPECT_EQ(cairo_image_surface_get_width(actual), c.width);
    cairo_surface_destroy(actual);
  }
}

TEST(Golden, MissingUpdateAndCi) {
  TempFolder tmp;
  std::string golden = tmp.path + "/fresh.png";
  cairo_surface_t* img = Image(0, 0);
  // With no golden on disk the comparison must fail, yet still save the actual image for someone
  // to look at.
  WinGolden g = WinTestCompareGolden(img, golden, tmp.path + "/out");
  EXPECT_FALSE(g.matched);
  EXPECT_TRUE(std::filesystem::exists(g.actual));
  const char* ci = std::getenv("CI");
  // Copied into a string because the calls to setenv and unsetenv below may invalidate the pointer
  // from getenv.
  std::string ciSaved = ci ? ci : "";
  setenv("KESTRUM_GOLDEN", "update", 1);
  setenv("CI", "1", 1);
  // Update mode must be refused while CI is set: the comparison fails and no golden is created.
  g = WinTestCompareGolden(img, golden, tmp.path + "/out");
  EXPECT_FALSE(g.matched) << g.message;
  EXPECT_FALSE(std::filesystem::exists(golden));
  unsetenv("CI");
  // With CI gone, the same call writes the golden and reports a match.
  g = WinTestCompareGolden(img, golden, tmp.path + "/out");
  EXPECT_TRUE(g.matched) << g.message;
  unsetenv("KESTRUM_GOLDEN");
  // Puts CI back for later tests in this process; if it wasn't set at the start, it stays unset.
  if (ci) setenv("CI", ciSaved.c_str(), 1);
  // An ordinary comparison, with update mode off, proves that the golden just written can be read
  // back and matches.
  g = WinTestCompareGolden(img, golden, tmp.path + "/out2");
  EXPECT_TRUE(g.matched) << g.message;
  cairo_surface_destroy(img);
}

}  // namespace
