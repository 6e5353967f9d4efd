/*
 * Gives the GDI tests scratch objects that clean up after themselves, a short text form of a
 * region, and a font setting made during this unit's static initialisation. MemDc and TempFolder
 * acquire in their constructors and release in their destructors.
 */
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
  // The old bitmap goes back first, since GDI does not delete a bitmap still selected into a DC.
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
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
  // mkdtemp fills in the X's in place; an empty path marks failure and keeps the destructor from
  // removing anything.
  path = mkdtemp(tmpl.data()) ? tmpl : std::string();
}

TempFolder::~TempFolder() {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

void PinFonts() { setenv("FONTCONFIG_FILE", KESTRUM_FONTS_CONF, 1); }

// Before anything draws text.
[[maybe_unused]] static const bool kFontsPinned = (PinFonts(), true);
