// Helpers of the host tests: temporary folders and whole-file access.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its contents.
struct TempFolder {
  std::string path;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "kst_host_XXXXXX").string();
    if (mkdtemp(tmpl.data())) path = tmpl;
    EXPECT_FALSE(path.empty()) << "mkdtemp failed";
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Every file and folder under dir, as paths relative to it.
inline std::set<std::string> ListTree(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// Tmpfs mounts for a test, in a mount namespace of the test process's own (the kestrum
// runs it starts share it); unmounted when it goes. Mount answers "" or why it cannot
// (not root, no namespace, the mount refused): the caller skips with that text.
struct TmpfsMounts {
  std::vector<std::string> mounted;
  bool privateNamespace = false;

  std::string Mount(const std::string& at, const char* options) {
    if (geteuid() != 0) return "mounting a tmpfs needs root";
    if (!privateNamespace) {
      if (unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace of our own: ") + std::strerror(errno);
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts cannot be made private: ") + std::strerror(errno);
      privateNamespace = true;
    }
    fs::create_directories(at);
    if (mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0)
      return std::string("tmpfs mount failed: ") + std::strerror(errno);
    mounted.push_back(at);
    return "";
  }
  ~TmpfsMounts() {
    for (const std::string& at : mounted) EXPECT_EQ(umount2(at.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  }
};
