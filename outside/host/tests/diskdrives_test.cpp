// drives.txt's removable disks: declared, given their media, taken away again, and
// each fault refused with its line, leaving the drives as they were.
#include "devices/devices.h"
#include "diskdrives.h"
#include "hosttest.h"

namespace {

class DiskDrives : public testing::Test {
 protected:
  TempFolder tmp;
  void SetUp() override {
    fs::create_directories(tmp.path + "/media/a");
    fs::create_directories(tmp.path + "/other");
  }
  void TearDown() override {
    WriteFile(tmp.path + "/drives.txt", "");
    std::string why;
    HostReadDiskDrives(tmp.path, &why);
    DevDriveClearAll();
  }
  // The drive's medium, "gone" when no drive has that name.
  std::string Medium(const char16_t* name) {
    const int d = DevDriveFind(TString(name));
    return d < 0 ? "gone" : DevDriveMedium(d).ToUtf8();
  }
  bool Read(const std::string& text, std::string* why) {
    WriteFile(tmp.path + "/drives.txt", text);
    return HostReadDiskDrives(tmp.path, why);
  }
};

TEST_F(DiskDrives, DeclaredLoadedEmptiedAndTakenAway) {
  std::string why;
  ASSERT_TRUE(HostReadDiskDrives(tmp.path, &why)) << why;  // no file
  EXPECT_EQ(Medium(u"Bay"), "gone");
  const std::string disk = "# the bay\n/ = NTFS\ndisk Bay = " + tmp.path + "/media\n";
  ASSERT_TRUE(Read(disk, &why)) << why;
  const int bay = DevDriveFind(TString(u"Bay"));
  EXPECT_GE(bay, 0);
  EXPECT_EQ(Medium(u"Bay"), "");
  ASSERT_TRUE(Read(disk + "medium Bay = a\r\n", &why)) << why;
  EXPECT_EQ(Medium(u"Bay"), "a");
  EXPECT_EQ(DevDriveFind(TString(u"Bay")), bay);  // the same drive
  ASSERT_TRUE(Read(disk, &why)) << why;
  EXPECT_EQ(Medium(u"Bay"), "");
  // Another media folder: another drive of that name.
  ASSERT_TRUE(Read("disk Bay = " + tmp.path + "/other\n", &why)) << why;
  EXPECT_GT(DevDriveFind(TString(u"Bay")), bay);
  ASSERT_TRUE(Read("", &why)) << why;
  EXPECT_EQ(Medium(u"Bay"), "gone");
}

TEST_F(DiskDrives, FaultsAreRefusedWithTheirLineAndChangeNothing) {
  std::string why;
  const std::string disk = "disk Bay = " + tmp.path + "/media\n";
  ASSERT_TRUE(Read(disk + "medium Bay = a\n", &why)) << why;
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {disk + disk, "drives.txt: line 2: the disk 'Bay' declared twice"},
      {"disk Bay = media\n", "drives.txt: line 1: 'media' is not an absolute path of a folder"},
      {"disk Bay = " + tmp.path + "/none\n", "drives.txt: line 1: '" + tmp.path + "/none' is not an absolute path of a folder"},
      {"medium Bay = a\n", "drives.txt: line 1: no disk 'Bay' is declared"},
      {disk + "medium Bay = a\nmedium Bay = a\n", "drives.txt: line 3: a second medium in the disk 'Bay'"},
      {disk + "medium Bay = a/b\n", "drives.txt: line 2: 'a/b' is not the name of a medium's folder"},
      {disk + "medium Bay = ..\n", "drives.txt: line 2: '..' is not the name of a medium's folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(Read(c.text, &why));
    EXPECT_EQ(why, c.error);
    EXPECT_EQ(Medium(u"Bay"), "a");
  }
}

// Read again while the program runs: a fault keeps the drives and is told once, a
// good read quiets it, and the same fault met again is told again.
TEST_F(DiskDrives, AFaultReadAgainIsToldOnceAndKeepsTheDrives) {
  std::string why;
  const std::string disk = "disk Bay = " + tmp.path + "/media\n";
  ASSERT_TRUE(Read(disk + "medium Bay = a\n", &why)) << why;
  HostWatchDiskDrives(tmp.path);
  const std::string told = "kestrum: " + tmp.path + "/drives.txt: line 2: no disk 'Bag' is declared; the drives stay as they were\n";
  const struct {
    std::string text;
    std::string stderrText;
  } steps[] = {
      {disk + "medium Bag = a\n", told},
      {disk + "medium Bag = a\n", ""},
      {disk, ""},
      {disk + "medium Bag = a\n", told},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text);
    WriteFile(tmp.path + "/drives.txt", s.text);
    testing::internal::CaptureStderr();
    HostReadDiskDrivesAgain();
    // The program's own line; in tests the debug log writes there too.
    const std::string err = testing::internal::GetCapturedStderr();
    const size_t at = err.find("kestrum: ");
    EXPECT_EQ(at == std::string::npos ? "" : err.substr(at, err.find('\n', at) + 1 - at), s.stderrText);
  }
  EXPECT_EQ(Medium(u"Bay"), "");  // the good read in the middle emptied the drive
  DevSetDriveReader(nullptr);
}

}  // namespace

// The changers' lines are left to the SCSI drives, which refuse one naming no changer
// with its line; without such lines nothing is refused.
TEST_F(DiskDrives, ChangerLinesAreTheScsiDrives) {
  std::string why;
  const std::string disk = "disk Bay = " + tmp.path + "/media\nmedium Bay = a\n";
  ASSERT_TRUE(Read(disk, &why)) << why;
  EXPECT_TRUE(HostAddScsiDrives(tmp.path, &why)) << why;
  ASSERT_TRUE(Read(disk + "# the library\nchanger 2 = Tape 4\n", &why)) << why;
  EXPECT_EQ(Medium(u"Bay"), "a");
  EXPECT_FALSE(HostAddScsiDrives(tmp.path, &why));
  EXPECT_EQ(why, "drives.txt: line 4: no SCSI medium changer at '2'");
}
