// A temporary folder for one test, removed with everything in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "footing/footing.h"

// Makes a uniquely named folder with mkdtemp and deletes it recursively when the object leaves
// scope, while the free functions beside it read and write whole files as raw bytes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = testing::TempDir() + "footing-XXXXXX";
    // mkdtemp overwrites the X's in place, so tmpl is a real path only after success; otherwise
    // path_ stays empty.
    if (mkdtemp(tmpl.data())) path_ = tmpl;
    EXPECT_FALSE(path_.empty());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  TFileLoc Loc(const std::string& name) const { return TFileLoc(TString::FromUtf8(Path(name))); }

 private:
  std::string path_;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}
