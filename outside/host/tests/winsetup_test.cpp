// The stand-in's settings at start: drives.txt declarations, each fault refused with
// its line, and the time-zone bias from TZ.
#include "footing/tests/zone.h"
#include "hosttest.h"
#include "windows/winfiles.h"
#include "winsetup.h"

namespace {

// Runs HostSetUpWindows on a temporary folder and reads back what it set through the drive list
// and Windows calls. SetUp maps T: to the folder vol, which drives.txt may declare, and S: to the
// temporary folder around it, so that the set-up's own folders have a Windows path. These settings
// outlive a test object, so TearDown resets them for the next test.
class WinSetup : public testing::Test {
 protected:
  TempFolder tmp;
  void SetUp() override {
    fs::create_directories(tmp.path + "/vol/below");
    WinDrivesClear();
    WinDrive d;
    d.root = u"T:";
    d.folder = tmp.path + "/vol";
    ASSERT_TRUE(WinMapDrive(d));
    d.root = u"S:";  // the settings folder's drive
    d.folder = tmp.path;
    ASSERT_TRUE(WinMapDrive(d));
  }
  void TearDown() override {
    WinSetStateFolder("");
    WinDrivesClear();
    WinSetTimeZoneBias(0);
    WinSetFolders(u"C:\\WINDOWS", u"C:\\WINDOWS\\SYSTEM32", u"C:\\TEMP");
  }
  // The "?" for an unmapped T: equals no file system name, so a lost drive fails the comparison.
  std::u16string FsOfT() {
    for (const WinDrive& d : WinDrivesList())
      if (d.root == u"T:") return d.fsName;
    return u"?";
  }
};

}  // namespace

TEST_F(WinSetup, DeclaredFileSystemsAndTheZone) {
  ScopedZone zone("CET-1");
  std::string why;
  // No file: nothing declared, the bias set.
  ASSERT_TRUE(HostSetUpWindows(tmp.path, &why)) << why;
  EXPECT_EQ(FsOfT(), u"NTFS");
  TIME_ZONE_INFORMATION info;
  GetTimeZoneInformation(&info);
  // TZ's CET-1 is one hour ahead of UTC; the bias is UTC minus local time in minutes, so -60.
  EXPECT_EQ(info.Bias, -60);
  // The Windows and temporary folders are the stand-in folder's own, made there.
  char16_t folder[260] = {};
  ASSERT_GT(GetWindowsDirectoryW(folder, 260), 0u);
  EXPECT_EQ(std::u16string(folder), u"S:\\windows\\windows");
  ASSERT_GT(GetTempPathW(260, folder), 0u);
  EXPECT_EQ(std::u16string(folder), u"S:\\windows\\temp\\");
  EXPECT_TRUE(fs::is_directory(tmp.path + "/windows/windows"));
  EXPECT_TRUE(fs::is_directory(tmp.path + "/windows/temp"));
  // The comment, blank line, "..", trailing slash, tab and carriage return must not keep this from
  // matching T:'s folder.
  WriteFile(tmp.path + "/drives.txt", "# a stick\n\n  " + tmp.path + "/vol/../vol/ =\tFAT32 \r\n");
  ASSERT_TRUE(HostSetUpWindows(tmp.path, &why)) << why;
  EXPECT_EQ(FsOfT(), u"FAT32");
  WriteFile(tmp.path + "/drives.txt", tmp.path + "/vol = FAT\n");
  ASSERT_TRUE(HostSetUpWindows(tmp.path, &why)) << why;
  EXPECT_EQ(FsOfT(), u"FAT");
}

TEST_F(WinSetup, FaultsNameTheirLine) {
  const std::string vol = tmp.path + "/vol";
  const struct {
    std::string text, why;
  } cases[] = {
      {"\n" + vol + " FAT32\n", "drives.txt: line 2: no '=' between folder and file system"},
      {vol + " = exFAT\n", "drives.txt: line 1: 'exFAT' is not FAT, FAT32 or NTFS"},
      {"vol = FAT\n", "drives.txt: line 1: 'vol' is not an absolute path of a folder"},
      {vol + "/missing = FAT\n", "drives.txt: line 1: '" + vol + "/missing' is not an absolute path of a folder"},
      {vol + "/below = FAT\n",
       "drives.txt: line 1: '" + vol + "/below' is the folder of no drive (a file system's mount point)"},
  };
  for (const auto& c : cases) {
    WriteFile(tmp.path + "/drives.txt", c.text);
    std::string why;
    EXPECT_FALSE(HostSetUpWindows(tmp.path, &why)) << c.text;
    EXPECT_EQ(why, c.why);
    // A refused declaration leaves T: as it was mapped.
    EXPECT_EQ(FsOfT(), u"NTFS");
  }
}
