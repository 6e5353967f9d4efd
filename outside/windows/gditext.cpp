// Text: fonts as Pango descriptions over fontconfig, measuring and drawing at
// 96 dpi with pinned font options (grayscale antialias, no hinting, unhinted
// metrics). Each thread has its own Pango font map and context.
#include <pango/pangocairo.h>

#include <cmath>
#include <string>
#include <string_view>

#include "windows/gdiinternal.h"

using namespace winimpl;

namespace winui::gdi {

namespace {

// The calling thread's Pango context, made on first use.
struct TextContext {
  PangoFontMap* map = nullptr;
  PangoContext* ctx = nullptr;
  TextContext() {
    map = pango_cairo_font_map_new();
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map), 96);
    ctx = pango_font_map_create_context(map);
    cairo_font_options_t* o = cairo_font_options_create();
    cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_NONE);
    // With metrics unhinted, advances can be fractions of a pixel; rounding is left to Pixels.
    cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(ctx, o);
    cairo_font_options_destroy(o);
    pango_cairo_context_set_resolution(ctx, 96);
    pango_context_set_language(ctx, pango_language_from_string("en-us"));
  }
  ~TextContext() {
    // Both references are owned here and are released as the thread ends.
    g_object_unref(ctx);
    g_object_unref(map);
  }
};

// Layouts made from this context belong to the calling thread and should not be passed to another.
PangoContext* Ctx() {
  thread_local TextContext text;
  return text.ctx;
}

std::string Utf8(const char16_t* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The increment
      // below skips the second half.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      // A surrogate without its partner, including a high one at the very end, becomes the
      // replacement character so that Pango receives valid UTF-8.
      c = 0xFFFD;
    }
    PutUtf8(out, c);
  }
  return out;
}

// Rounds up so that a box never cuts off a partial pixel: with 1024 units to a pixel, 1025 units
// become 2.
int Pixels(int units) { return static_cast<int>(std::ceil(units / double(PANGO_SCALE))); }

// A one-line layout of text in the font.
PangoLayout* MakeLayout(const Font& font, const std::string& text) {
  PangoLayout* layout = pango_layout_new(Ctx());
  // Line breaks in the text do not start a new line, which matches a cell that is one line high.
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_font_description(layout, font.desc);
  // Underline and strikeout are not part of a Pango font description, so they travel as attributes
  // of the layout.
  if (font.lf.lfUnderline || font.lf.lfStrikeOut) {
    PangoAttrList* attrs = pango_attr_list_new();
    if (font.lf.lfUnderline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (font.lf.lfStrikeOut) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
    pango_layout_set_attributes(layout, attrs);
    // The layout holds its own reference to the list by now. The layout itself is the caller's to
    // unref.
    pango_attr_list_unref(attrs);
  }
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  return layout;
}

int LayoutWidth(PangoLayout* layout) {
  PangoRectangle logical;
  // The logical rectangle counts advances, so spaces have width; ink that overhangs is not
  // included.
  pango_layout_get_extents(layout, nullptr, &logical);
  return Pixels(logical.width);
}

FontMetrics Measure(const Font& font, int em) {
  FontMetrics m;
  PangoFontMetrics* pm = pango_context_get_metrics(Ctx(), font.desc, nullptr);
  m.ascent = Pixels(pango_font_metrics_get_ascent(pm));
  m.descent = Pixels(pango_font_metrics_get_descent(pm));
  // Internal leading is the part of the cell beyond the em: ascent 12 and descent 3 with em 12
  // leave 3.
  m.internalLeading = std::max(0, m.ascent + m.descent - em);
  m.aveWidth = static_cast<int>(
      std::lround(pango_font_metrics_get_approximate_char_width(pm) / double(PANGO_SCALE)));
  pango_font_metrics_unref(pm);
  std::string ch(1, ' ');
  // The maximum covers printable ASCII only, each character laid out alone; wider characters
  // outside that range are not considered.
  for (char c = ' '; c <= '~'; ++c) {
    ch[0] = c;
    PangoLayout* layout = MakeLayout(font, ch);
    m.maxWidth = std::max(m.maxWidth, LayoutWidth(layout));
    g_object_unref(layout);
  }
  return m;
}

bool IsMono(const LOGFONTW& lf) {
  size_t n = 0;
  while (n < LF_FACESIZE && lf.lfFaceName[n]) ++n;
  std::u16string_view face(lf.lfFaceName, n);
  // Any one sign is enough: the case-sensitive text "Mono" in the name, the fixed pitch bits, or
  // the modern family bits.
  return face.find(u"Mono") != std::u16string_view::npos || (lf.lfPitchAndFamily & 3) == FIXED_PITCH ||
         (lf.lfPitchAndFamily & 0xF0) == FF_MODERN;
}

PangoFontDescription* Describe(const LOGFONTW& lf, double em) {
  PangoFontDescription* d = pango_font_description_new();
  // The requested face only helps to choose between these two families; its name is never passed
  // to Pango.
  pango_font_description_set_family(d, IsMono(lf) ? "DejaVu Sans Mono" : "DejaVu Sans");
  pango_font_description_set_weight(d, static_cast<PangoWeight>(lf.lfWeight ? lf.lfWeight : FW_NORMAL));
  pango_font_description_set_style(d, lf.lfItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  // An absolute size is in device units, so em is in pixels and is not scaled by the 96 dpi
  // setting.
  pango_font_description_set_absolute_size(d, em * PANGO_SCALE);
  return d;
}

// The DC and its text as UTF-8; null with the error set.
std::shared_ptr<Dc> TextArgs(HDC hdc, const char16_t* text, int count, std::string* utf8) {
  auto dc = FindDc(hdc);
  if (!dc) return nullptr;
  // Null text is allowed with a count of 0, which gives an empty string.
  if (count < 0 || (count > 0 && !text)) return Fail<std::shared_ptr<Dc>>(kErrInvalidParameter, nullptr);
  *utf8 = Utf8(text, count);
  return dc;
}

}  // namespace

}  // namespace winui::gdi

using namespace winui::gdi;

HFONT CreateFontIndirectW(const LOGFONTW* lf) {
  if (!lf || lf->lfHeight < -16384 || lf->lfHeight > 16384 || lf->lfWeight < 0 ||
      lf->lfWeight > 1000)
    return Fail<HFONT>(kErrInvalidParameter, nullptr);
  // A negative height is the em size itself, so -13 gives 13 pixels. Zero falls back to 12.
  double em = lf->lfHeight < 0 ? -lf->lfHeight : 12;
  if (lf->lfHeight > 0) {
    // A cell height: the em that gives it.
    Font probe(*lf, Describe(*lf, 1000));
    // Measuring at an em of 1000 makes the rounding to whole pixels small beside the result. If
    // ascent and descent add up to 1150, a cell height of 23 gives an em of 23 * 1000 / 1150 = 20.
    FontMetrics m = Measure(probe, 1000);
    em = lf->lfHeight * 1000.0 / (m.ascent + m.descent);
  }
  auto font = std::make_shared<Font>(*lf, Describe(*lf, em));
  // Measured again at the final size and stored with the font, so drawing and metric queries need
  // not repeat it. The rounded em enters only the internal leading.
  font->metrics = Measure(*font, static_cast<int>(std::lround(em)));
  return static_cast<HFONT>(AddObject(font));
}

BOOL GetTextExtentPoint32W(HDC hdc, const char16_t* text, int count, SIZE* out) {
  std::string utf8;
  auto dc = TextArgs(hdc, text, count, &utf8);
  if (!dc) return 0;
  if (!out) return Fail<BOOL>(kErrInvalidParameter, 0);
  // Relies on the DC having a font selected, which SelectDefaults provides.
  PangoLayout* layout = MakeLayout(*dc->font, utf8);
  *out = SIZE{LayoutWidth(layout), dc->font->metrics.ascent + dc->font->metrics.descent};
  // The height came from the font and not the text, so an empty string has width 0 and a full line
  // height.
  g_object_unref(layout);
  return 1;
}

BOOL GetTextMetricsW(HDC hdc, TEXTMETRICW* out) {
  auto dc = FindDc(hdc);
  if (!dc) return 0;
  if (!out) return Fail<BOOL>(kErrInvalidParameter, 0);
  const Font& f = *dc->font;
  const FontMetrics& m = f.metrics;
  *out = TEXTMETRICW{};
  out->tmHeight = m.ascent + m.descent;
  out->tmAscent = m.ascent;
  out->tmDescent = m.descent;
  out->tmInternalLeading = m.internalLeading;
  out->tmAveCharWidth = m.aveWidth;
  out->tmMaxCharWidth = m.maxWidth;
  out->tmWeight = f.lf.lfWeight ? f.lf.lfWeight : FW_NORMAL;
  out->tmDigitizedAspectX = out->tmDigitizedAspectY = 96;
  out->tmFirstChar = 0x20;
  out->tmLastChar = 0xFFFC;
  out->tmDefaultChar = u'?';
  out->tmBreakChar = u' ';
  out->tmItalic = f.lf.lfItalic;
  out->tmUnderlined = f.lf.lfUnderline;
  out->tmStruckOut = f.lf.lfStrikeOut;
  // Asks IsMono again, so the reported family agrees with the face Describe chose.
  out->tmPitchAndFamily = IsMono(f.lf) ? FF_MODERN : 0x20 | 1;
  return 1;
}

BOOL ExtTextOutW(HDC hdc, int x, int y, UINT options, const RECT* rect, const char16_t* text,
                 UINT count, const int* dx) {
  std::string utf8;
  auto dc = TextArgs(hdc, text, static_cast<int>(count), &utf8);
  if (!dc) return 0;
  // Explicit character spacing is not supported and is refused, as are options beyond these two.
  // Either of the two needs a rectangle.
  if (dx || (options & ~(ETO_OPAQUE | ETO_CLIPPED)) || ((options & (ETO_OPAQUE | ETO_CLIPPED)) && !rect))
    return Fail<BOOL>(kErrInvalidParameter, 0);
  const Font& font = *dc->font;
  PangoLayout* layout = MakeLayout(font, utf8);
  POINT at = ToDevice(*dc, x, y);
  // The text cell in device pixels: the advance width by the font's full height, with its top left
  // corner at the converted point.
  cairo_rectangle_int_t cell{at.x, at.y, LayoutWidth(layout), font.metrics.ascent + font.metrics.descent};
  cairo_rectangle_int_t box{0, 0, 0, 0};
  if (rect) box = DeviceRect(*dc, *rect);
  auto fill = [&](cairo_rectangle_int_t rc) {
    cairo_region_t* r = cairo_region_create_rectangle(&rc);
    // With ETO_CLIPPED the background is cut to the rectangle too, not just the glyphs.
    if (options & ETO_CLIPPED) cairo_region_intersect_rectangle(r, &box);
    PaintDeviceRegion(*dc, r, PixelOp::kSet, dc->bkColor);
    cairo_region_destroy(r);
  };
  // Both backgrounds go down before the glyphs: first the rectangle, then the text cell if the
  // background mode is opaque.
  if (options & ETO_OPAQUE) fill(box);
  if (dc->bkMode == OPAQUE && cell.width > 0) fill(cell);
  cairo_t* cr = DeviceCairo(*dc);
  if (!cr) {
    g_object_unref(layout);
    return 0;
  }
  if (options & ETO_CLIPPED) {
    cairo_rectangle(cr, box.x, box.y, box.width, box.height);
    cairo_clip(cr);
  }
  // Fits the thread's shared context to this cairo target. The layout was made earlier, so it must
  // be told to drop what it computed before.
  pango_cairo_update_context(cr, Ctx());
  pango_layout_context_changed(layout);
  int baseline = pango_layout_get_baseline(layout);
  // Pango draws from the top of the layout, so the start is shifted to put the baseline on the
  // whole pixel at.y + ascent. With at.y 100, ascent 12 and a baseline of 11.5 pixels, drawing
  // starts at 100.5 and the baseline falls on 112.
  cairo_move_to(cr, at.x, at.y + font.metrics.ascent - baseline / double(PANGO_SCALE));
  cairo_set_source_rgb(cr, GetRValue(dc->textColor) / 255.0, GetGValue(dc->textColor) / 255.0,
                       GetBValue(dc->textColor) / 255.0);
  pango_cairo_show_layout(cr, layout);
  cairo_destroy(cr);
  g_object_unref(layout);
  // Cairo may hold drawing back; the flush puts it into the surface before the change is reported.
  cairo_surface_flush(dc->surface);
  // What the glyphs may have touched: the cell, widened for overhangs.
  cairo_rectangle_int_t touched{cell.x - cell.height, cell.y, cell.width + 2 * cell.height, cell.height};
  // Clipped glyphs cannot leave the rectangle, so it replaces the estimate.
  if (options & ETO_CLIPPED) touched = box;
  BoxChanged(*dc, touched);
  return 1;
}
