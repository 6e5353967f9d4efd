// Tests' captures of DCs and their comparison with golden PNG files.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "windows/gdiinternal.h"
#include "windows/winui_test.h"

using namespace winimpl;
using namespace winui::gdi;

namespace {

// An ARGB32 copy of the w x h block of src at (x, y); colours of an RGB24
// source come out opaque.
cairo_surface_t* CopyArgb(cairo_surface_t* src, int x, int y, int w, int h) {
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(out);
  // Source replaces the new surface's pixels, alpha included, instead of blending onto them.
  // Places the source does not cover come out transparent.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, src, -x, -y);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(out);
  // Cairo reports failure through error objects, so a bad size or lack of memory shows up here.
  // The error object is released and the caller gets null.
  if (cairo_surface_status(out) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(out);
    return nullptr;
  }
  return out;
}

// Points into the surface's own memory, so the surface must outlive the pointer and be flushed
// beforehand, as CopyArgb does.
const uint32_t* Row(cairo_surface_t* s, int y) {
  return reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                           size_t(y) * cairo_image_surface_get_stride(s));
}

bool Differs(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 32; shift += 8) {
    // Each of the four bytes, alpha included, may be off by up to 16: 0x20 against 0x30 passes,
    // against 0x31 it differs. The casts to int keep a negative difference from wrapping.
    int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
    if (d > 16 || d < -16) return true;
  }
  return false;
}

// The diff image: differing pixels red, the rest the capture faded to a quarter.
cairo_surface_t* DiffImage(cairo_surface_t* actual, cairo_surface_t* golden) {
  int w = cairo_image_surface_get_width(actual), h = cairo_image_surface_get_height(actual);
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  uint8_t* data = cairo_image_surface_get_data(out);
  int stride = cairo_image_surface_get_stride(out);
  // A null golden or one of another size cannot be compared pixel by pixel, so the whole image
  // turns red.
  bool sameSize = golden && cairo_image_surface_get_width(golden) == w &&
                  cairo_image_surface_get_height(golden) == h;
  for (int y = 0; y < h; ++y) {
    auto* o = reinterpret_cast<uint32_t*>(data + size_t(y) * stride);
    const uint32_t* a = Row(actual, y);
    const uint32_t* g = sameSize ? Row(golden, y) : nullptr;
    for (int x = 0; x < w; ++x) {
      if (!g || Differs(a[x], g[x])) {
        o[x] = 0xFFFF0000u;
      } else {
        uint32_t v = a[x];
        // Maps 0 to 192 and 255 to 255, leaving a pale picture behind the red. The sum never
        // passes 255, so no channel spills into the next.
        auto fade = [&](int shift) { return (0xC0 + ((v >> shift) & 0xFF) / 4) << shift; };
        o[x] = 0xFF000000u | fade(16) | fade(8) | fade(0);
      }
    }
  }
  cairo_surface_mark_dirty(out);
  return out;
}

}  // namespace

cairo_surface_t* WinTestCaptureDc(HDC hdc) {
  auto dc = FindDc(hdc);
  if (!dc) return nullptr;
  // A memory DC is captured from its origin to the surface's far edges.
  int w = cairo_image_surface_get_width(dc->surface) - dc->originX;
  int h = cairo_image_surface_get_height(dc->surface) - dc->originY;
  // A window DC stops at the far edge of its bounds, as its surface may reach further. Bounds that
  // end before the origin give size 0.
  if (dc->window) {
    cairo_rectangle_int_t e;
    cairo_region_get_extents(dc->bounds, &e);
    w = std::max(0, e.x + e.width - dc->originX);
    h = std::max(0, e.y + e.height - dc->originY);
  }
  cairo_surface_flush(dc->surface);
  return CopyArgb(dc->surface, dc->originX, dc->originY, w, h);
}

bool WinTestWritePng(cairo_surface_t* image, const std::string& path) {
  // Writing under a temporary name and renaming keeps a failed write from damaging an existing
  // file. The process id keeps parallel test runs apart.
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  if (cairo_surface_write_to_png(image, tmp.c_str()) != CAIRO_STATUS_SUCCESS) {
    std::remove(tmp.c_str());
    return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

WinGolden WinTestCompareGolden(cairo_surface_t* image, const std::string& goldenPath,
                               const std::string& outFolder, double maxFraction) {
  WinGolden r;
  int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
  // Copying both images to ARGB32 lets the comparison read 32-bit words whatever format they came
  // in.
  cairo_surface_t* actual = CopyArgb(image, 0, 0, w, h);
  if (!actual) {
    r.message = "the capture could not be copied";
    return r;
  }
  r.total = long(w) * h;
  const char* mode = std::getenv("KESTRUM_GOLDEN");
  if (mode && std::string(mode) == "update") {
    // The mere presence of CI, with any value, blocks rewriting, so a CI run cannot replace the
    // golden it should be checked against.
    if (std::getenv("CI")) {
      r.message = "KESTRUM_GOLDEN=update is refused under CI";
    } else if (WinTestWritePng(actual, goldenPath)) {
      r.matched = true;
      r.message = "golden rewritten: " + goldenPath;
    } else {
      r.message = "golden could not be written: " + goldenPath;
    }
    cairo_surface_destroy(actual);
    return r;
  }
  cairo_surface_t* golden = nullptr;
  // A missing or broken PNG yields an error surface, not null, so it is destroyed on both paths.
  cairo_surface_t* loaded = cairo_image_surface_create_from_png(goldenPath.c_str());
  if (cairo_surface_status(loaded) == CAIRO_STATUS_SUCCESS)
    golden = CopyArgb(loaded, 0, 0, cairo_image_surface_get_width(loaded),
                      cairo_image_surface_get_height(loaded));
  cairo_surface_destroy(loaded);
  if (!golden) {
    r.message = "golden missing or unreadable: " + goldenPath;
    r.differing = r.total;
  } else if (cairo_image_surface_get_width(golden) != w || cairo_image_surface_get_height(golden) != h) {
    r.message = "size " + std::to_string(w) + "x" + std::to_string(h) + " differs from the golden's " +
                std::to_string(cairo_image_surface_get_width(golden)) + "x" +
                std::to_string(cairo_image_surface_get_height(golden));
    r.differing = r.total;
  } else {
    for (int y = 0; y < h; ++y) {
      const uint32_t* a = Row(actual, y);
      const uint32_t* g = Row(golden, y);
      for (int x = 0; x < w; ++x) r.differing += Differs(a[x], g[x]);
    }
    // The limit is inclusive: a 200 x 100 image with maxFraction 0.01 passes with 200 differing
    // pixels and fails with 201.
    r.matched = r.differing <= maxFraction * r.total;
    r.message = std::to_string(r.differing) + " of " + std::to_string(r.total) + " pixels differ";
  }
  if (!r.matched) {
    // The error code keeps a failed folder creation from throwing; the PNG writes below then
    // report the trouble.
    std::error_code ec;
    std::filesystem::create_directories(outFolder, ec);
    // A golden named menu.png gives menu.actual.png and menu.diff.png.
    std::string stem = std::filesystem::path(goldenPath).stem().string();
    r.actual = (std::filesystem::path(outFolder) / (stem + ".actual.png")).string();
    r.diff = (std::filesystem::path(outFolder) / (stem + ".diff.png")).string();
    // golden may still be null here, which DiffImage accepts.
    cairo_surface_t* diff = DiffImage(actual, golden);
    bool written = WinTestWritePng(actual, r.actual) && WinTestWritePng(diff, r.diff);
    cairo_surface_destroy(diff);
    r.message += written ? "; wrote " + r.actual + " and " + r.diff
                         : "; could not write " + r.actual + " and " + r.diff;
    // The paths are cleared unless both files were written, so a caller never gets the name of a
    // missing file.
    if (!written) r.actual.clear(), r.diff.clear();
  }
  if (golden) cairo_surface_destroy(golden);
  cairo_surface_destroy(actual);
  return r;
}
