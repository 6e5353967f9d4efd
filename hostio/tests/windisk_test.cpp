// Volumes over the drive table: naming, flags, label, sizes, the information
// record and the drive letters.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hostio/folderloc.h"
#include "hostio/fsnode.h"
#include "hostio/internal.h"
#include "hostio/netrecords.h"
#include "hostio/privileges.h"
#include "hostio/windisk.h"
#include "logsink.h"
#include "voltemp.h"

using namespace hostio;

namespace {

std::u16string U(const TPCString& s) { return std::u16string(s.Data(), size_t(s.Length())); }

// Takes the root as written, without the checks that Set makes. Tests rely on this to build disks
// with roots that are not valid, such as E:\x.
TWinDisk Disk(const char16_t* root) {
  TWinDisk d;
  d.SetRootPath(TPCString(root));
  return d;
}

// A line at level begins with text.
bool Logged(int level, const std::string& text) {
  // A prefix match lets tests leave out the changing end of a line, such as an error number.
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
    // The folder may exist already, so the result of mkdir is not checked. Two roots can share one
    // folder, as the network test does.
    std::string folder = base_ + "/" + name;
    mkdir(folder.c_str(), 0755);
    WinDrive d;
    d.root = root;
    d.folder = folder;
    d.type = type;
    d.totalBytes = total;
    d.freeBytes = free;
    // A failed ASSERT in a helper leaves only the helper; the calling test carries on without the
    // drive.
    ASSERT_TRUE(WinMapDrive(d));
  }
};

TEST(WinDiskNames, SetAndIsValid) {
  ScopedLogSink logs;
  // Set cuts a path down to its volume: letter, colon and backslash, or server and share with a
  // closing backslash. The case of the letter is kept. A path that names no volume gives -1102 and
  // leaves the root empty.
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
    if (c.line) {
      EXPECT_TRUE(Logged(3, c.line));
    }
  }
  // With 0 only the form of the name is checked, so no drive needs to be mapped. The closing
  // backslash is optional, but anything after it makes the name invalid.
  for (const char16_t* valid : {u"E:", u"E:\\", u"\\\\srv\\vol", u"\\\\srv\\vol\\"})
    EXPECT_TRUE(Disk(valid).IsValid(0));
  for (const char16_t* invalid : {u"E:\\x", u"\\\\srv\\vol\\x", u"\\\\srv", u"E"})
    EXPECT_FALSE(Disk(invalid).IsValid(0));
  EXPECT_TRUE(Disk(u"C:\\") == Disk(u"c:\\"));
  uint32_t n = 0;
  EXPECT_EQ(Disk(u"d:\\").GetDeviceNumber(&n), 0);
  // Letters count from A = 0, so d is 3. A share has no device number and gets all ones, yet the
  // call still succeeds.
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(Disk(u"\\\\srv\\vol\\").GetDeviceNumber(&n), 0);
  EXPECT_EQ(n, 0xFFFFFFFFu);
}

TEST_F(WinDiskTest, AnUnmappedLetterAnswersNothing) {
  ScopedLogSink logs;
  TWinDisk q = Disk(u"Q:\\");
  uint32_t flags = 1;
  EXPECT_LT(q.GetFlags(&flags, 1), 0);
  // The failed call replaces the 1 with a flag value of its own, so flags must not be read as a
  // drive kind without checking the result.
  EXPECT_EQ(flags, 0x10000000u);
  EXPECT_TRUE(Logged(2, "TWinDisk::GetFlags: UGetDriveType failed, Q:\\, winerr 15"));
  // The argument 1 makes IsValid look for the volume; with 0 the well-formed name is enough.
  EXPECT_FALSE(q.IsValid(1));
  EXPECT_TRUE(q.IsValid(0));
  PcFsVolInfo info;
  EXPECT_LT(q.GetInfo(&info), 0);
  EXPECT_EQ(info.m_incomplete, 1u);
  TPCString label;
  EXPECT_LT(q.GetName(&label), 0);
  // A path below the root is refused with -1102 as not being a volume, whether or not the letter
  // is mapped.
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
  // Used space is worked out from the other two: 10 MiB less 4 MiB free.
  EXPECT_EQ(used, 6u << 20);
  EXPECT_GT(block, 0u);
  uint32_t alone = 0;
  ASSERT_EQ(f.GetBlockSize(&alone), 0);
  EXPECT_EQ(alone, block);

  uint32_t flags = 0;
  ASSERT_EQ(f.GetFlags(&flags, 0), 0);
  // With 0 only the drive kind is reported, so the value can be compared exactly. With 1 the
  // volume's own flags are added, and a mask picks out the two bits that matter.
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
  // Fixed, substituted, NTFS, and the privileges the process holds.
  TProcessToken probe;
  // The process may or may not hold these privileges, depending on who runs the test, so the
  // expected bits are worked out by trying them: 0x8000 for backup and 0x10000 for restore.
  uint32_t held = (probe.EnablePrivileges(kTokenBackup) ? 0x8000u : 0) |
                  (probe.EnablePrivileges(kTokenRestore) ? 0x10000u : 0);
  EXPECT_EQ(info.m_volFlags & 0x418022u, 0x400022u | held);
  WinWithholdPrivilege(u"SeRestorePrivilege", true);
  PcFsVolInfo without;
  ASSERT_EQ(f.GetInfo(&without), 0);
  WinWithholdPrivilege(u"SeRestorePrivilege", false);
  // With the restore privilege withheld its bit must go, while the backup bit stays as it was
  // found.
  EXPECT_EQ(without.m_volFlags & 0x18000u, held & 0x8000u);
  EXPECT_EQ(info.m_totalBytes, 10u << 20);
  EXPECT_EQ(info.m_usedBytes, 6u << 20);
  EXPECT_EQ(info.m_disk, 1u);
  // One sum checks five flags, as it is zero only when each of them is clear.
  EXPECT_EQ(info.m_removable + info.m_ejectable + info.m_network + info.m_cdrom + info.m_sysVolume, 0u);
  EXPECT_EQ(info.m_empty, 1u);
  EXPECT_EQ(info.m_nt, 1u);
  // The sign is turned round: 60 minutes ahead of UTC is stored as -60.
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

  // Put works from the folder of T:, so the path steps out of it to reach the folder mapped as F:.
  // One file is enough to clear m_empty.
  Put("../f/x", "x");
  ASSERT_EQ(f.GetInfo(&info), 0);
  EXPECT_EQ(info.m_empty, 0u);
  // No volume modification date: the time of the query, later at every query.
  PcFsVolInfo again;
  ASSERT_EQ(f.GetInfo(&again), 0);
  EXPECT_GT(info.m_modified, info.m_created);
  EXPECT_GT(again.m_modified, info.m_modified);
}

TEST_F(WinDiskTest, ANetworkDriveIsNamedByItsShare) {
  Map(u"\\\\srv\\share", "net", DRIVE_REMOTE);
  WinDrive letter;
  letter.root = u"N:";
  letter.folder = base_ + "/net";
  letter.type = DRIVE_REMOTE;
  ASSERT_TRUE(WinMapDrive(letter));

  const TPCString root(u"\\\\srv\\share\\");
  // The length counts UTF-16 units, so it is doubled to cover all bytes of the root, without a
  // terminator.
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
  // The serial number comes from the root as it was written: three units, 6 bytes. The same share
  // therefore has one serial number by its UNC name and another by its letter.
  EXPECT_EQ(byLetter.m_serial, PCHashBlock(reinterpret_cast<const unsigned char*>(n.Data()), 6));

  TNetResource res;
  ASSERT_EQ(Disk(u"N:\\").GetConnInfo(&res), 0);
  EXPECT_EQ(U(res.m_remoteName), u"\\\\srv\\share");
  EXPECT_EQ(res.m_displayType, 3u);
  EXPECT_EQ(res.m_usage, 1u);
  // A local drive is no error here; it answers with its own root in place of a share name.
  ASSERT_EQ(Disk(u"T:\\").GetConnInfo(&res), 0);
  EXPECT_EQ(U(res.m_remoteName), u"T:\\");
}

TEST_F(WinDiskTest, TheWindowsDriveIsTheSystemVolumeEvenWhenRemovable) {
  Map(u"W:", "w", DRIVE_REMOVABLE);
  mkdir((base_ + "/w/WINDOWS").c_str(), 0755);
  WinSetFolders(u"W:\\WINDOWS", nullptr, nullptr);
  PcFsVolInfo info;
  // The result is kept and checked only after the Windows folder is set back, because a failing
  // ASSERT would leave the test with W: still named as the system drive.
  int result = Disk(u"W:\\").GetInfo(&info);
  WinSetFolders(u"C:\\WINDOWS", nullptr, nullptr);
  ASSERT_EQ(result, 0);
  // Holding the Windows folder decides the kind before the drive type or the substituted folder
  // does, while the removable flags are still reported.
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
  // Empties the table, T: included, because an enumeration with no drives has to fail at the start
  // and not at the first step.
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
  // The letters were mapped as D, A and c, and come back in alphabetical order with the small
  // letter raised. Going past the last one gives -1024.
  EXPECT_EQ(roots, (std::vector<std::u16string>{u"A:\\", u"C:\\", u"D:\\"}));
  EXPECT_EQ(e.NextEnum(&d), -1024);
}

// A device that answers controls as the test sets them, and remembers them.
struct FakeDevice {
  std::vector<DWORD> codes;  // in the order asked
  std::vector<unsigned char> removalIn;
  DWORD refuse = 0;          // this control fails (error 1)
  unsigned char reply[480] = {};
  DWORD replyBytes = 0;
};
// The hook is a plain function without a context argument, so it finds the current test's device
// through this pointer.
FakeDevice* gDevice = nullptr;

BOOL AnswerDevice(HANDLE, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
  // Recorded before the refusal is decided, so a refused control still appears in codes.
  gDevice->codes.push_back(code);
  if (code == IOCTL_STORAGE_MEDIA_REMOVAL && inSize == 1) gDevice->removalIn.push_back(*static_cast<unsigned char*>(in));
  if (code == gDevice->refuse) {
    SetLastError(1);
    return 0;
  }
  if (out && gDevice->replyBytes) {
    std::memcpy(out, gDevice->reply, std::min(outSize, gDevice->replyBytes));
    *returned = gDevice->replyBytes;
  }
  return 1;
}

class DeviceTest : public WinDiskTest {
 protected:
  // The base comes first, since Map needs the folder it creates. The pointer is set before the
  // hook is installed, as AnswerDevice uses it without a check.
  void SetUp() override {
    WinDiskTest::SetUp();
    Map(u"R:", "r", DRIVE_REMOVABLE);
    gDevice = &device_;
    WinSetDeviceIoControl(AnswerDevice);
  }
  void TearDown() override {
    // The hook goes before the pointer it depends on, the reverse of the set-up.
    WinSetDeviceIoControl(nullptr);
    gDevice = nullptr;
    WinDiskTest::TearDown();
  }
  FakeDevice device_;
};

TEST_F(DeviceTest, EjectUnlocksAndEjectsTheMedia) {
  EXPECT_EQ(Disk(u"R:\\").Eject(), 0);
  // The order matters: the volume is locked and dismounted before the media is released, and
  // ejecting comes last.
  EXPECT_EQ(device_.codes, (std::vector<DWORD>{FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME,
                                               IOCTL_STORAGE_MEDIA_REMOVAL, IOCTL_STORAGE_EJECT_MEDIA}));
  // The byte says whether removal is prevented, so 0 is what lets the media go.
  EXPECT_EQ(device_.removalIn, std::vector<unsigned char>{0});
}

TEST_F(DeviceTest, EjectReportsARefusal) {
  ScopedLogSink logs;
  struct Case {
    DWORD refuse;
    const char* line;
  } cases[] = {
      {IOCTL_STORAGE_MEDIA_REMOVAL, "TWinDisk::Eject: DeviceIoControl can't change media removal, R:\\"},
      {IOCTL_STORAGE_EJECT_MEDIA, "TWinDisk::Eject: DeviceIoControl can't eject media, R:\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    logsink::Install();
    device_.refuse = c.refuse;
    EXPECT_LT(Disk(u"R:\\").Eject(), 0);
    EXPECT_TRUE(Logged(6, c.line));  // error 1 maps to a minor failure
  }
  // A fixed drive is never opened for ejecting: the stand-in's drives refuse.
  EXPECT_LT(Disk(u"T:\\").Eject(), 0);
}

TEST_F(DeviceTest, BusyLockedFloppyAndScsi) {
  TWinDisk r = Disk(u"R:\\");
  // Busy is found by trying: a lock that succeeds means nobody uses the volume, and it is undone
  // at once. A refused lock means busy.
  EXPECT_FALSE(r.IsBusy());
  EXPECT_EQ(device_.codes, (std::vector<DWORD>{FSCTL_LOCK_VOLUME, FSCTL_UNLOCK_VOLUME}));
  device_.refuse = FSCTL_LOCK_VOLUME;
  EXPECT_TRUE(r.IsBusy());
  device_.refuse = 0;
  EXPECT_FALSE(Disk(u"T:\\").IsBusy());  // a fixed drive is not opened

  void* h = nullptr;
  EXPECT_EQ(r.Lock(&h, 1, 1), 0);
  EXPECT_EQ(r.Unlock(h), 0);
  EXPECT_EQ(Disk(u"T:\\").Lock(&h, 1, 1), -1);

  // Types 1 and 10 count as floppy and 13 as super floppy; 12 is neither, although it is removable
  // too.
  struct Media {
    uint32_t type;
    int floppy, superFloppy;
  } media[] = {{1, 1, 0}, {10, 1, 0}, {13, 0, 1}, {12, 0, 0}};
  for (const Media& m : media) {
    // The reply has the size of a DISK_GEOMETRY, whose media type follows the eight bytes of the
    // cylinder count.
    device_.replyBytes = 24;
    PutLE32(device_.reply + 8, m.type);
    int floppy = -1, superFloppy = -1;
    EXPECT_EQ(r.IsFloppy(&floppy, &superFloppy), 0);
    EXPECT_EQ(floppy, m.floppy) << m.type;
    EXPECT_EQ(superFloppy, m.superFloppy) << m.type;
  }

  // The first four bytes are the length of the record, 8, in little-endian order; port, path,
  // target and unit follow as single bytes.
  const unsigned char address[8] = {8, 0, 0, 0, 2, 3, 4, 5};
  std::memcpy(device_.reply, address, 8);
  device_.replyBytes = 8;
  uint32_t port = 0, path = 0, target = 0, lun = 0;
  ASSERT_EQ(r.GetScsiInfo(&port, &path, &target, &lun), 0);
  EXPECT_EQ(std::vector<uint32_t>({port, path, target, lun}), std::vector<uint32_t>({2, 3, 4, 5}));
  ScopedLogSink logs;
  // A reply shorter than the record is a failure even though the control itself succeeded, and the
  // number of bytes received goes into the log line.
  device_.replyBytes = 4;
  EXPECT_LT(r.GetScsiInfo(&port, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(Logged(2, "TVol::GetScsiInfo: did not return sizeof(SCSI_ADDRESS) bytes %d, R:\\, winerr 4"));
}

TEST_F(DeviceTest, MediaRemovalAndFormat) {
  TWinDisk r = Disk(u"R:\\");
  EXPECT_EQ(r.MakeEjectable(1), 0);
  EXPECT_EQ(r.MakeEjectable(0), 0);
  // The sense is reversed on the way: making the drive ejectable sends 0, and taking that back
  // sends 1.
  EXPECT_EQ(device_.removalIn, (std::vector<unsigned char>{0, 1}));
  device_.refuse = IOCTL_STORAGE_MEDIA_REMOVAL;
  EXPECT_EQ(r.MakeEjectable(1), -1102);

  ScopedLogSink logs;
  TPCString text(u"x");
  // The shell's failure, -3, is logged and turned into -1110. A share has no drive letter to
  // format and is turned down with -1102.
  EXPECT_EQ(r.Format(nullptr, &text), -1110);
  EXPECT_TRUE(Logged(6, "TVol::Format: SHFormatDrive R:\\ failed, winerr = -3, err = -1110"));
  EXPECT_EQ(Disk(u"\\\\srv\\vol\\").Format(nullptr, &text), -1102);
}

}  // namespace
