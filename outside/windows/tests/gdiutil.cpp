#include "gdiutil.h"

#include <stdlib.h>

#include <filesystem>

#include "windows/uisurface.h"

MemDc::MemDc(int w, int h, COLORREF fill) {
  dc = CreateCompatibleDC(nullptr);
  bitmap = CreateCompatibleBitmap(dc, w, h);
  old = SelectObject(dc, bitmap);
  HBRUSH brush = CreateSolidBrush(fill);
  RECT all{0, 0, w, h};
  FillRect(dc, &all, brush);
  DeleteObject(brush);
}

MemDc::~MemDc() {
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
}

COLORREF Capture::At(int x, int y) const {
  const uint8_t* row = cairo_image_surface_get_data(image) + size_t(y) * cairo_image_surface_get_stride(image);
  uint32_t p = reinterpret_cast<const uint32_t*>(row)[x];
  return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
}

bool Capture::SameAs(const Capture& other) const {
  int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
  if (w != cairo_image_surface_get_width(other.image) || h != cairo_image_surface_get_height(other.image))
    return false;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (At(x, y) != other.At(x, y)) return false;
  return true;
}

int Capture::Count(int x0, int y0, int w, int h, COLORREF c) const {
  int n = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) n += At(x, y) == c;
  return n;
}

std::string Describe(HRGN rgn) {
  cairo_region_t* r = nullptr;
  if (!winui::CopyRegionOut(rgn, &r)) return "(no region)";
  std::string out;
  int n = cairo_region_num_rectangles(r);
  for (int i = 0; i < n && i < 20; ++i) {
    cairo_rectangle_int_t rc;
    cairo_region_get_rectangle(r, i, &rc);
    out += "(" + std::to_string(rc.x) + "," + std::to_string(rc.y) + " " + std::to_string(rc.width) +
           "x" + std::to_string(rc.height) + ")";
  }
  cairo_region_destroy(r);
  return out.empty() ? "(empty)" : out;
}

TempFolder::TempFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "gditest.XXXXXX").string();
  path = mkdtemp(tmpl.data()) ? tmpl : std::string();
}

TempFolder::~TempFolder() {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

std::string GoldenPath(const std::string& name) { return std::string(KESTRUM_GOLDEN_DIR) + "/" + name; }
std::string OutputFolder() { return KESTRUM_TEST_OUT; }

void PinFonts() { setenv("FONTCONFIG_FILE", KESTRUM_FONTS_CONF, 1); }

// Before anything draws text.
[[maybe_unused]] static const bool kFontsPinned = (PinFonts(), true);
