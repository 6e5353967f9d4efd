/*
 * Sets up the process before main: a static initialiser pins the font configuration and UTC, then
 * registers a callback that finds an image file by kind and number and hands over its bytes.
 */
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
  // The closing hyphen keeps id 1 from matching a file of id 12.
  std::string prefix = std::string(kind) + "-" + std::to_string(id) + "-";
  for (const auto& e : std::filesystem::directory_iterator(KESTRUM_IMAGE_DIR)) {
    const std::string name = e.path().filename().string();
    // rfind with position 0 tests only the beginning of the name.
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
