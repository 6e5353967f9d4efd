// Volumes over the drive table: naming, flags, label, sizes, the information
// record and the drive letters.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "hostio/folderloc.h"
#include "hostio/fsnode.h"
#include "hostio/internal.h"
#include "hostio/netrecords.h"
#include "hostio/windisk.h"
#include "logsink.h"
#include "voltemp.h"

using namespace hostio;

namespace {

std::u16string U(const TPCString& s) { return std::u16string(s.Data(), size_t(s.Length())); }

TWinDisk Disk(const char16_t* root) {
  TWinDisk d;
  d.SetRootPath(TPCString(root));
  return d;
}

// A line at level begins with text.
bool Logged(int level, const std::string& text) {
  for (const LogLine& l : logsink::Lines())
    if (l.level == level && l.text.rfind(text, 0) == 0) return true;
  return false;
}

// A volume over a folder that is not a mount root is a substituted drive.
constexpr uint32_t kSubstKind = 7;

class WinDiskTest : public VolumeTest {
 protected:
  // Maps root to a new folder under the test's base.
  void Map(const char16_t* root, const std::string& name, UINT type, uint64_t total = 0, uint64_t free = 0) {
    std::string folder = base_ + "/" + name;
    mkdir(folder.c_str(), 0755);
    WinDrive d;
    d.root = root;
    d.folder = folder;
    d.type = type;
    d.totalBytes = total;
    d.freeBytes = free;
    ASSERT_TRUE(WinMapDrive(d));
  }
};

TEST(WinDiskNames, SetAndIsValid) {
  ScopedLogSink logs;
  struct Case {
    const char16_t* path;
    int result;
    const char16_t* root;  // after Set
    const char* line;      // logged at level 3 (null: none)
  } cases[] = {
      {u"c:\\Folder\\File", 0, u"c:\\", nullptr},
      {u"C:", 0, u"C:\\", nullptr},
      {u"\\\\srv\\vol\\a\\b", 0, u"\\\\srv\\vol\\", nullptr},
      {u"\\\\srv\\vol", 0, u"\\\\srv\\vol\\", nullptr},
      {u"\\\\srv", -1102, u"", "TWinDisk::Set: no volume name"},
      {u"\\\\\\vol", -1102, u"", "TWinDisk::Set: no volume name"},
      {u"folder\\file", -1102, u"", "TWinDisk::Set: not a drive letter nor UNC name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
    logsink::Install();
    TWinDisk d;
    TPCString p(c.path);
    EXPECT_EQ(d.Set(&p), c.result);
    EXPECT_EQ(U(d.Root()), c.root);
    if (c.line) EXPECT_TRUE(Logged(3, c.line));
  }
  for (const char16_t* valid : {u"E:", u"E:\\", u"\\\\srv\\vol", u"\\\\srv\\vol\\"})
    EXPECT_TRUE(Disk(valid).IsValid(0));
  for (const char16_t* invalid : {u"E:\\x", u"\\\\srv\\vol\\x", u"\\\\srv", u"E"})
    EXPECT_FALSE(Disk(invalid).IsValid(0));
  EXPECT_TRUE(Disk(u"C:\\") == Disk(u"c:\\"));
  uint32_t n = 0;
  EXPECT_EQ(Disk(u"d:\\").GetDeviceNumber(&n), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(Disk(u"\\\\srv\\vol\\").GetDeviceNumber(&n), 0);
  EXPECT_EQ(n, 0xFFFFFFFFu);
}

TEST_F(WinDiskTest, AnUnmappedLetterAnswersNothing) {
  ScopedLogSink logs;
  TWinDisk q = Disk(u"Q:\\");
  uint32_t flags = 1;
  EXPECT_LT(q.GetFlags(&flags, 1), 0);
  EXPECT_EQ(flags, 0x10000000u);
  EXPECT_TRUE(Logged(2, "TWinDisk::GetFlags: UGetDriveType failed, Q:\\, winerr 15"));
  EXPECT_FALSE(q.IsValid(1));
  EXPECT_TRUE(q.IsValid(0));
  PcFsVolInfo info;
  EXPECT_LT(q.GetInfo(&info), 0);
  EXPECT_EQ(info.m_incomplete, 1u);
  TPCString label;
  EXPECT_LT(q.GetName(&label), 0);
  EXPECT_EQ(Disk(u"Q:\\x").GetInfo(&info), -1102);
}

TEST_F(WinDiskTest, LabelSizesAndFlagsOfALocalVolume) {
  Map(u"F:", "f", DRIVE_FIXED, 10u << 20, 4u << 20);
  TWinDisk f = Disk(u"F:\\");
  TPCString label(u"Data");
  ASSERT_EQ(f.SetLabel(&label), 0);
  TPCString got;
  ASSERT_EQ(f.GetName(&got), 0);
  EXPECT_EQ(U(got), u"Data");

  uint64_t total = 0, used = 0, free = 0;
  uint32_t block = 0;
  ASSERT_EQ(f.GetStats(&total, &used, &free, &block), 0);
  EXPECT_EQ(total, 10u << 20);
  EXPECT_EQ(free, 4u << 20);
  EXPECT_EQ(used, 6u << 20);
  EXPECT_GT(block, 0u);
  uint32_t alone = 0;
  ASSERT_EQ(f.GetBlockSize(&alone), 0);
  EXPECT_EQ(alone, block);

  uint32_t flags = 0;
  ASSERT_EQ(f.GetFlags(&flags, 0), 0);
  EXPECT_EQ(flags, 0x2u);
  ASSERT_EQ(f.GetFlags(&flags, 1), 0);
  EXPECT_EQ(flags & 0x400002u, 0x400002u);  // a Linux volume says NTFS
}

TEST_F(WinDiskTest, InformationOfAFixedVolume) {
  Map(u"F:", "f", DRIVE_FIXED, 10u << 20, 4u << 20);
  WinSetTimeZoneBias(60);
  TWinDisk f = Disk(u"F:\\");
  PcFsVolInfo info;
  ASSERT_EQ(f.GetInfo(&info), 0);
  EXPECT_EQ(info.m_incomplete, 0u);
  EXPECT_EQ(info.m_volKind, kSubstKind);
  EXPECT_EQ(info.m_volFlags & 0x418022u, 0x418022u);  // fixed, substituted, NTFS, both privileges
  EXPECT_EQ(info.m_totalBytes, 10u << 20);
  EXPECT_EQ(info.m_usedBytes, 6u << 20);
  EXPECT_EQ(info.m_disk, 1u);
  EXPECT_EQ(info.m_removable + info.m_ejectable + info.m_network + info.m_cdrom + info.m_sysVolume, 0u);
  EXPECT_EQ(info.m_empty, 1u);
  EXPECT_EQ(info.m_nt, 1u);
  EXPECT_EQ(info.m_bias, -60);
  EXPECT_EQ(info.m_standardBias, -60);
  uint32_t serial = 0;
  ASSERT_EQ(f.GetSerialNo(&serial), 0);
  EXPECT_EQ(info.m_serial, serial);
  // 1980-01-01 00:00 local, an hour ahead of UTC.
  EXPECT_EQ(info.m_created, 119600064000000000ull - 36000000000ull);
  EXPECT_EQ(info.m_created, info.m_thirdDate);
  EXPECT_EQ(U(info.m_vol.Root()), u"F:\\");
  EXPECT_EQ(U(info.m_rootFolder.Path()), u"F:");
  EXPECT_EQ(U(info.m_name), U(info.m_vname));

  Put("../f/x", "x");
  ASSERT_EQ(f.GetInfo(&info), 0);
  EXPECT_EQ(info.m_empty, 0u);
}

TEST_F(WinDiskTest, ANetworkDriveIsNamedByItsShare) {
  Map(u"\\\\srv\\share", "net", DRIVE_REMOTE);
  WinDrive letter;
  letter.root = u"N:";
  letter.folder = base_ + "/net";
  letter.type = DRIVE_REMOTE;
  ASSERT_TRUE(WinMapDrive(letter));

  const TPCString root(u"\\\\srv\\share\\");
  const uint32_t hash = PCHashBlock(reinterpret_cast<const unsigned char*>(root.Data()), 2 * root.Length());
  PcFsVolInfo info;
  ASSERT_EQ(Disk(u"\\\\srv\\share\\").GetInfo(&info), 0);
  EXPECT_EQ(info.m_volKind, 6u);
  EXPECT_EQ(U(info.m_vname), u"share");
  EXPECT_EQ(info.m_serial, hash);
  EXPECT_EQ(info.m_network, 1u);
  EXPECT_EQ(info.m_cdromOrNetwork, 1u);

  PcFsVolInfo byLetter;
  ASSERT_EQ(Disk(u"N:\\").GetInfo(&byLetter), 0);
  EXPECT_EQ(byLetter.m_volKind, 6u);
  EXPECT_EQ(U(byLetter.m_vname), u"share");
  const TPCString n(u"N:\\");
  EXPECT_EQ(byLetter.m_serial, PCHashBlock(reinterpret_cast<const unsigned char*>(n.Data()), 6));

  TNetResource res;
  ASSERT_EQ(Disk(u"N:\\").GetConnInfo(&res), 0);
  EXPECT_EQ(U(res.m_remoteName), u"\\\\srv\\share");
  EXPECT_EQ(res.m_displayType, 3u);
  EXPECT_EQ(res.m_usage, 1u);
  ASSERT_EQ(Disk(u"T:\\").GetConnInfo(&res), 0);
  EXPECT_EQ(U(res.m_remoteName), u"T:\\");
}

TEST_F(WinDiskTest, TheWindowsDriveIsTheSystemVolumeEvenWhenRemovable) {
  Map(u"W:", "w", DRIVE_REMOVABLE);
  mkdir((base_ + "/w/WINDOWS").c_str(), 0755);
  WinSetFolders(u"W:\\WINDOWS", nullptr, nullptr);
  PcFsVolInfo info;
  int result = Disk(u"W:\\").GetInfo(&info);
  WinSetFolders(u"C:\\WINDOWS", nullptr, nullptr);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(info.m_volKind, 1u);
  EXPECT_EQ(info.m_sysVolume, 1u);
  EXPECT_EQ(info.m_removable, 1u);
  EXPECT_EQ(info.m_ejectable, 1u);
  EXPECT_EQ(U(info.m_sysFolder.Path()), u"W:\\WINDOWS");

  // Not holding the Windows folder, the drive is known by its folder.
  ASSERT_EQ(Disk(u"W:\\").GetInfo(&info), 0);
  EXPECT_EQ(info.m_volKind, kSubstKind);
  EXPECT_EQ(info.m_sysVolume, 0u);
}

TEST_F(WinDiskTest, DriveLettersInOrder) {
  WinDrivesClear();
  TWinDiskEnum none;
  EXPECT_EQ(none.StartEnum(), -1001);
  Map(u"D:", "d", DRIVE_FIXED);
  Map(u"A:", "a", DRIVE_REMOVABLE);
  Map(u"c:", "c", DRIVE_FIXED);
  TWinDiskEnum e;
  ASSERT_EQ(e.StartEnum(), 0);
  std::vector<std::u16string> roots;
  TWinDisk d;
  while (e.NextEnum(&d) == 0) roots.push_back(U(d.Root()));
  EXPECT_EQ(roots, (std::vector<std::u16string>{u"A:\\", u"C:\\", u"D:\\"}));
  EXPECT_EQ(e.NextEnum(&d), -1024);
}

}  // namespace
