/*
 * Reads captured drawings pixel by pixel, checks them against golden images and reruns a test of
 * this program under a different font setup. The probes all go through Capture::At, so they agree
 * on one colour form and ignore alpha. The rerun builds a temporary home, writes fonts and a
 * configuration into it, spawns this same executable with an edited environment and waits for it.
 * The home must outlive the child, so it is removed only when the function returns.
 */
#include "drawtest.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

extern char** environ;

// Cairo keeps a pixel as 0xAARRGGBB, while a COLORREF has red in the low byte: 0xFFFF8000 comes
// back as 0x000080FF. Nothing checks x and y, so callers must stay inside the image.
COLORREF Capture::At(int x, int y) const {
  const uint8_t* row = cairo_image_surface_get_data(image) + size_t(y) * cairo_image_surface_get_stride(image);
  uint32_t p = reinterpret_cast<const uint32_t*>(row)[x];
  return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
}

bool Capture::SameAs(const Capture& other) const {
  int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
  // Comparing sizes first keeps the loops inside both images.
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

int Capture::CountNot(int x0, int y0, int w, int h, COLORREF c) const { return w * h - Count(x0, y0, w, h, c); }

int Capture::FirstInk(int x0, int y0, int w, int h, COLORREF c) const {
  // Columns form the outer loop, so the first hit is the leftmost one whatever its row.
  for (int x = x0; x < x0 + w; ++x)
    for (int y = y0; y < y0 + h; ++y)
      if (At(x, y) != c) return x;
  return -1;
}

std::string GoldenPath(const std::string& name) { return std::string(KESTRUM_GOLDEN_DIR) + "/" + name; }
std::string OutputFolder() { return KESTRUM_TEST_OUT; }

void ExpectGolden(cairo_surface_t* image, const char* name) {
  WinGolden g = WinTestCompareGolden(image, GoldenPath(name), OutputFolder());
  EXPECT_TRUE(g.matched) << g.message;
  // Reached on a mismatch too, since EXPECT_TRUE does not return; the caller must not use image
  // afterwards.
  cairo_surface_destroy(image);
}

namespace {
// A fresh folder below the test's temporary folder, removed with its files.
struct HomeFolder {
  std::string path;
  HomeFolder() {
    std::string tmpl = testing::TempDir() + "fonthome-XXXXXX";
    // mkdtemp fills in the X's of tmpl in place; an empty path marks failure, and the destructor
    // then removes nothing.
    path = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~HomeFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};
}  // namespace

void RunInOtherFontHome(const std::vector<std::string>& faces, const std::string& filter) {
  namespace fs = std::filesystem;
  HomeFolder home;
  ASSERT_FALSE(home.path.empty());
  for (const char* sub : {"/.fonts", "/.local/share/fonts", "/.config/fontconfig"})
    fs::create_directories(home.path + sub);
  int copied = 0;
  std::error_code ec;
  // With ec given, a missing folder yields no entries instead of throwing, and the count check
  // below reports it.
  for (const auto& e : fs::directory_iterator("/usr/share/fonts/truetype/dejavu", ec)) {
    const std::string name = e.path().filename().string();
    bool wanted = false;
    for (const std::string& face : faces) wanted = wanted || name.find(face) != std::string::npos;
    if (!wanted) continue;
    fs::copy_file(e.path(), home.path + "/.fonts/" + name, ec);
    fs::copy_file(e.path(), home.path + "/.local/share/fonts/" + name, ec);
    ++copied;
  }
  EXPECT_GT(copied, 0);
  std::ofstream(home.path + "/.config/fontconfig/fonts.conf")
      << "<?xml version=\"1.0\"?><fontconfig><dir>~/.fonts</dir>"
         "<match target=\"pattern\"><test name=\"family\"><string>DejaVu Sans</string></test>"
         "<edit name=\"family\" mode=\"assign\" binding=\"strong\"><string>DejaVu Serif</string></edit>"
         "</match></fontconfig>\n";
  // The child compares only: a KESTRUM_GOLDEN of the parent's would come first.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0 || v.rfind("KESTRUM_GOLDEN=", 0) == 0) continue;
    env.push_back(v);
  }
  env.push_back("HOME=" + home.path);
  env.push_back("XDG_CONFIG_HOME=" + home.path + "/.config");
  env.push_back("XDG_DATA_HOME=" + home.path + "/.local/share");
  env.push_back("XDG_CACHE_HOME=" + home.path + "/.cache");
  env.push_back("KESTRUM_GOLDEN=compare");
  // Pointers are taken only once env is complete, since a later push_back could move the strings.
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filterArg = "--gtest_filter=" + filter;
  char* argv[] = {self.data(), filterArg.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal fails here as well as one with a nonzero exit code.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
