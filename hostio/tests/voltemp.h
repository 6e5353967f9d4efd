// A test volume: drive T: over a fresh temporary folder, state kept beside it.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <string>

#include "devices/tests/filesizelimit.h"
#include "hostio/runtime.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

// Gives each test its own temporary folder, with T: mapped to the vol subfolder and the state
// folder set beside it, so state files never show up on the volume. SetUp drops earlier drive
// mappings before adding T:, and TearDown puts the settings back before it deletes the folder.
// Put, Get and Exists use host paths directly, past the drive mapping.
class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "hostio-vol-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    vol_ = base_ + "/vol";
    ASSERT_EQ(mkdir(vol_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base_ + "/state").c_str(), 0755), 0);
    WinDrivesClear();
    WinDrive d;
    d.root = u"T:";
    d.folder = vol_;
    ASSERT_TRUE(WinMapDrive(d));
    WinSetStateFolder(base_ + "/state");
    WinSetTimeZoneBias(0);
  }
  void TearDown() override {
    SetNT(true);
    WinSetStateFolder("");
    WinSetTimeZoneBias(0);
    WinDrivesClear();
    std::string cmd = "chmod -R u+w '" + base_ + "' && rm -rf '" + base_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // Switches the host facts between NT and 95/98.
  static void SetNT(bool nt) {
    if (nt) WinSetVersion(VER_PLATFORM_WIN32_NT, 5, 0, 2195);
    else WinSetVersion(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2222);
    // Must come after the version is set; the object is dropped at once, so only its construction
    // counts.
    hostio::TRunTimeLinking facts;
  }
  void Put(const std::string& rel, const std::string& bytes) {
    std::ofstream(vol_ + "/" + rel, std::ios::binary) << bytes;
  }
  std::string Get(const std::string& rel) {
    std::ifstream in(vol_ + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& rel) {
    struct stat st;
    // lstat does not follow links, so a dangling link still exists.
    return lstat((vol_ + "/" + rel).c_str(), &st) == 0;
  }
  std::string base_, vol_;
};

