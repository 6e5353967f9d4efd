// Device changes: drive-table changes and mounts of a test mount table reach
// top-level windows as WM_DEVICECHANGE, and media comes and goes with them.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testutil.h"

namespace {

LRESULT DeviceProc(HWND h, UINT msg, WPARAM w, LPARAM l) { return DefWindowProc(h, msg, w, l); }

constexpr UINT_PTR kGuard = 99;

class DeviceChangeTest : public WinTest {
 protected:
  void SetUp() override {
    WinTest::SetUp();
    std::string tmpl = ::testing::TempDir() + "devchange-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    cd_ = base_ + "/cd rom";
    ASSERT_EQ(mkdir(cd_.c_str(), 0755), 0);
    table_ = base_ + "/mounts";
    WriteTable("");
    WinSetMountTable(table_);
    WinDrivesClear();
    ASSERT_TRUE(EnsureClass(u"DeviceChangeTest", DeviceProc));
    hwnd_ = CreateWindow(u"DeviceChangeTest", u"", 0, 0, 0, 0, 0, nullptr, nullptr);
    ASSERT_NE(hwnd_, nullptr);
    GetLogicalDrives();  // asking for the letters starts the mount watcher
    // Bounds every wait: the guard timer's message fails it.
    ASSERT_NE(SetTimer(hwnd_, kGuard, kWait, nullptr), 0u);
  }
  void TearDown() override {
    DestroyWindow(hwnd_);
    WinDrivesClear();
    WinSetMountTable("");
    std::string cmd = "rm -rf '" + base_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    WinTest::TearDown();
  }
  // Replaces the test mount table, as mount and umount rewrite theirs: the
  // base lines, then a file system at each folder.
  void WriteTable(const std::string& mountedAt) {
    std::string text = "sysfs /sys sysfs rw 0 0\n";
    if (!mountedAt.empty()) {
      std::string escaped;
      for (char c : mountedAt) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
      text += "/dev/sr0 " + escaped + " iso9660 ro 0 0\n";
    }
    std::ofstream(table_ + ".new") << text;
    ASSERT_EQ(rename((table_ + ".new").c_str(), table_.c_str()), 0);
  }
  // The next device change posted to the window, as (kind, letter mask);
  // (0, 0) when the guard ran out first.
  std::pair<WPARAM, DWORD> Next() {
    MSG m;
    while (GetMessage(&m, hwnd_, 0, 0) > 0) {
      if (m.message == WM_TIMER && m.wParam == kGuard) return {0, 0};
      if (m.message != WM_DEVICECHANGE) continue;
      auto* v = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(m.lParam);
      EXPECT_EQ(v->dbcv_devicetype, DBT_DEVTYP_VOLUME);
      return {m.wParam, v->dbcv_unitmask};
    }
    return {0, 0};
  }
  static DWORD Ready(const char16_t* root) {
    DWORD serial = 0;
    return GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) ? 0 : GetLastError();
  }
  std::string base_, cd_, table_;
  HWND hwnd_ = nullptr;
};

using Change = std::pair<WPARAM, DWORD>;
constexpr DWORD kE = 1u << 4;

TEST_F(DeviceChangeTest, DriveTableChangesAreBroadcast) {
  WinDrive e;
  e.root = u"E:";
  e.folder = cd_;
  e.type = DRIVE_CDROM;
  ASSERT_TRUE(WinMapDrive(e));
  EXPECT_EQ(Next(), Change(DBT_DEVICEARRIVAL, kE));
  EXPECT_EQ(Ready(u"E:\\"), 0u);

  ASSERT_TRUE(WinSetMedia(u"e:", 0));
  EXPECT_EQ(Next(), Change(DBT_DEVICEREMOVECOMPLETE, kE));
  EXPECT_EQ(Ready(u"E:\\"), ERROR_NOT_READY);
  EXPECT_EQ(GetDriveTypeW(u"E:\\"), DRIVE_CDROM);  // the drive stays

  ASSERT_TRUE(WinSetMedia(u"E:", 1));
  EXPECT_EQ(Next(), Change(DBT_DEVICEARRIVAL, kE));
  EXPECT_EQ(Ready(u"E:\\"), 0u);

  e.totalBytes = 1 << 20;  // sizes changed: the volume arrives anew
  e.freeBytes = 1 << 10;
  ASSERT_TRUE(WinMapDrive(e));
  EXPECT_EQ(Next(), Change(DBT_DEVICEARRIVAL, kE));

  ASSERT_TRUE(WinUnmapDrive(u"E:"));
  EXPECT_EQ(Next(), Change(DBT_DEVICEREMOVECOMPLETE, kE));
  EXPECT_FALSE(WinSetMedia(u"E:", 1));
  EXPECT_EQ(GetLastError(), 15u);
}

TEST_F(DeviceChangeTest, MountsWhereALetterLiesBringAndTakeItsMedia) {
  WinDrive e;
  e.root = u"E:";
  e.folder = cd_;
  e.type = DRIVE_CDROM;
  ASSERT_TRUE(WinMapDrive(e));
  ASSERT_EQ(Next(), Change(DBT_DEVICEARRIVAL, kE));
  ASSERT_TRUE(WinSetMedia(u"E:", 0));
  ASSERT_EQ(Next(), Change(DBT_DEVICEREMOVECOMPLETE, kE));

  WriteTable(cd_);  // a disc mounted where the empty drive waits
  EXPECT_EQ(Next(), Change(DBT_DEVICEARRIVAL, kE));
  EXPECT_EQ(Ready(u"E:\\"), 0u);

  WriteTable("");
  EXPECT_EQ(Next(), Change(DBT_DEVICEREMOVECOMPLETE, kE));
  EXPECT_EQ(Ready(u"E:\\"), ERROR_NOT_READY);

  // A mount where no letter lies says nothing: the next change is the unmapping.
  WriteTable(base_);
  ASSERT_TRUE(WinUnmapDrive(u"E:"));
  EXPECT_EQ(Next(), Change(DBT_DEVICEREMOVECOMPLETE, kE));
}

}  // namespace
