#include "uitest.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Serves the host's images from their PNG files: <kind>-<id>-<name>.png.
bool imageSource(int32_t type, int32_t id, std::string* out) {
  const char* kind = type == kResIcon ? "icon" : type == kResBitmap ? "bitmap" : type == kResCursor ? "cursor" : nullptr;
  if (!kind) return false;
  std::string prefix = std::string(kind) + "-" + std::to_string(id) + "-";
  for (const auto& e : std::filesystem::directory_iterator(KESTRUM_IMAGE_DIR)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream f(e.path(), std::ios::binary);
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
  }
  return false;
}

// Before anything draws text or loads an image.
[[maybe_unused]] const bool kReady = [] {
  setenv("FONTCONFIG_FILE", KESTRUM_FONTS_CONF, 1);
  setenv("TZ", "UTC", 1);
  tzset();
  RMSetRawSource(imageSource);
  return true;
}();

}  // namespace

COLORREF Shot::At(int x, int y) const {
  const uint8_t* row = cairo_image_surface_get_data(image) + size_t(y) * cairo_image_surface_get_stride(image);
  uint32_t p = reinterpret_cast<const uint32_t*>(row)[x];
  return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
}

bool Shot::SameAs(const Shot& other) const {
  int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
  if (w != cairo_image_surface_get_width(other.image) || h != cairo_image_surface_get_height(other.image))
    return false;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (At(x, y) != other.At(x, y)) return false;
  return true;
}

int Shot::CountNot(int x0, int y0, int w, int h, COLORREF c) const {
  int n = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) n += At(x, y) != c;
  return n;
}

int Shot::FirstInk(int x0, int y0, int w, int h, COLORREF c) const {
  for (int x = x0; x < x0 + w; ++x)
    for (int y = y0; y < y0 + h; ++y)
      if (At(x, y) != c) return x;
  return -1;
}

std::string GoldenPath(const std::string& name) { return std::string(KESTRUM_GOLDEN_DIR) + "/" + name; }
std::string OutputFolder() { return KESTRUM_TEST_OUT; }
