// SCSI Plug-and-Play discovery over a scsi_generic tree made in a temporary
// folder (KESTRUM_SCSI_SYSFS): USB and FireWire CD drives, tape drives and
// changers, their class device numbers checked by INQUIRY.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "scsi_fixture.h"

namespace fs = std::filesystem;
using scsitest::countLines;

namespace {

struct Dev {
  int sg;
  const char* parent;  // under devices/
  const char* hctl;
  int type;
  const char* model;
  const char* driver;
  const char* ownClass;  // the class entry in the device's own folder: its registry number
};

// Two identical USB CD drives both registered as sr0, which is the ATAPI drive;
// tapes st2 (FireWire) and st1 (USB) and one whose class device st0 leads
// nowhere; a USB changer.
const Dev kDevices[] = {
    {0, "pci0/usb1/1-1", "1:0:0:0", 5, "USBCD", "sr", "block/sr0"},
    {1, "pci0/usb1/1-2", "2:0:0:0", 5, "USBCD", "sr", "block/sr0"},
    {2, "pci0/ata1", "0:0:0:0", 5, "ATAPICD", "sr", "block/sr0"},
    {3, "pci0/fw1/fw1.0", "3:0:0:0", 1, "FWTAPE", "st", "scsi_tape/st2"},
    {4, "pci0/usb1/1-3", "4:0:0:0", 1, "USBTAPE", "st", "scsi_tape/st1"},
    {5, "pci0/usb1/1-4", "5:0:0:0", 1, "DEADTAPE", "st", "scsi_tape/st0"},
    {6, "pci0/usb1/1-5", "6:0:0:0", 8, "USBLOADER", "ch", "scsi_changer/sch0"},
};

// The class folders: which device each class device number leads to.
const std::pair<const char*, const char*> kClassDevices[] = {
    {"block/sr0", "0:0:0:0"},      {"block/sr1", "1:0:0:0"},          {"block/sr2", "2:0:0:0"},
    {"scsi_tape/st2", "3:0:0:0"},  {"scsi_tape/st1", "4:0:0:0"},      {"scsi_tape/st0", "9:0:0:0"},
    {"scsi_changer/sch0", "6:0:0:0"}};

}  // namespace

class ScsiPnpTest : public ScsiTest {
 protected:
  fs::path top;
  std::unique_ptr<ScsiSgBackend> sg;

  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text << "\n";
  }
  fs::path deviceFolder(const std::string& hctl) {
    for (const Dev& d : kDevices)
      if (hctl == d.hctl) return top / "sys/devices" / d.parent / ("host" + std::to_string(d.sg)) / d.hctl;
    return top / "sys/devices/gone" / hctl;
  }

  void SetUp() override {
    ScsiTest::SetUp();
    char tmpl[] = "/tmp/kst-scsipnp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top = tmpl;
    for (const char* bus : {"usb", "firewire", "scsi"}) fs::create_directories(top / "sys/bus" / bus);
    for (const char* drv : {"sr", "st", "ch"}) fs::create_directories(top / "sys/bus/scsi/drivers" / drv);
    for (const char* d : {"pci0/usb1/1-1", "pci0/usb1/1-2", "pci0/usb1/1-3", "pci0/usb1/1-4", "pci0/usb1/1-5"})
      fs::create_directories(top / "sys/devices" / d), fs::create_directory_symlink(top / "sys/bus/usb", top / "sys/devices" / d / "subsystem");
    fs::create_directories(top / "sys/devices/pci0/fw1/fw1.0");
    fs::create_directory_symlink(top / "sys/bus/firewire", top / "sys/devices/pci0/fw1/fw1.0/subsystem");
    for (const Dev& d : kDevices) {
      fs::path dev = deviceFolder(d.hctl);
      write(dev / "type", std::to_string(d.type));
      write(dev / "vendor", "KESTRUM");
      write(dev / "model", d.model);
      write(dev / "rev", "0100");
      fs::create_directory_symlink(top / "sys/bus/scsi/drivers" / d.driver, dev / "driver");
      fs::create_directories(dev / d.ownClass);
      fs::path generic = top / "sys/class/scsi_generic" / ("sg" + std::to_string(d.sg));
      fs::create_directories(generic);
      fs::create_directory_symlink(dev, generic / "device");
      write(top / "sys/class/scsi_host" / ("host" + std::to_string(d.sg)) / "proc_name", d.sg == 2 ? "ata_piix" : "usb-storage");
    }
    for (const auto& [entry, hctl] : kClassDevices) {
      fs::create_directories(top / "sys/class" / entry);
      fs::create_directory_symlink(deviceFolder(hctl), top / "sys/class" / entry / "device");
    }
    setenv("KESTRUM_SCSI_SYSFS", (top / "sys/class/scsi_generic").c_str(), 1);
    setenv("KESTRUM_SCSI_DEV", (top / "dev").c_str(), 1);
    sg = std::make_unique<ScsiSgBackend>(ScsiSgSysRoot(), ScsiSgDevRoot());
    ScsiSetBackend(sg.get());
    scsitest::gNTpt = 1;
    DebugLogSet(0x407, "TRot"_fc);
  }
  void TearDown() override {
    ScsiTest::TearDown();
    sg.reset();
    unsetenv("KESTRUM_SCSI_SYSFS");
    unsetenv("KESTRUM_SCSI_DEV");
    fs::remove_all(top);
  }
};

TEST_F(ScsiPnpTest, UsbAndFireWireDevicesBecomeUsers) {
  ASSERT_EQ(ScsiInit(1), 0);
  ASSERT_EQ(gScsi.pnpusers, 5);
  ASSERT_EQ(gScsi.userCount, gScsi.scsiuserCount + 5);
  struct Want {
    const char* address;
    uint8_t pnpKind, busType;
    uint8_t port;
    bool handle;
  };
  // CD drives, then tapes, then changers, each by number; the two identical CD
  // drives registered as sr0 are found at sr1 and sr2 by their INQUIRY data.
  const Want want[] = {{"CD:1", 1, 4, 1, false},
                       {"CD:2", 1, 4, 2, false},
                       {"T:1", 2, 4, 4, true},
                       {"T:2", 2, 3, 3, true},
                       {"L:0", 3, 4, 6, true}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(want[i].address);
    int user = gScsi.scsiuserCount + i;
    const ScsiUser& u = gScsi.users[user];
    TString addr;
    ScsiAddrToStr(user, &addr);
    EXPECT_EQ(addr.ToUtf8(), want[i].address);
    EXPECT_EQ(u.pnpKind, want[i].pnpKind);
    EXPECT_EQ(u.busType, want[i].busType);
    EXPECT_EQ(u.address[1], want[i].port);
    EXPECT_EQ(u.maxTransfer, 65536u);
    ASSERT_NE(u.sinfo, nullptr);
    EXPECT_TRUE(u.sinfo->claimed);
    EXPECT_EQ(u.sinfo->ntDevHandle != nullptr, want[i].handle) << "a CD drive is reached through its volume";
  }
  EXPECT_NE(gScsi.users[gScsi.scsiuserCount].devIDhash, gScsi.users[gScsi.scsiuserCount + 1].devIDhash);
  EXPECT_EQ(countLines("registry's idea of drvr id 0 is incorrect"), 3);  // two CD drives and the dead tape
  EXPECT_EQ(countLines("couldn't find inquiry match"), 1);
  EXPECT_EQ(countLines("registry's idea of drvr id 2 is correct"), 1);

  // A rescan finds the same devices and adds nothing.
  int count = gScsi.userCount;
  ScsiNTRescan();
  EXPECT_EQ(gScsi.userCount, count);
  EXPECT_EQ(gScsi.pnpusers, 5);
}

TEST_F(ScsiPnpTest, NothingOffUsbAndFireWire) {
  // Only the ATAPI CD drive: no Plug-and-Play user.
  for (const Dev& d : kDevices)
    if (d.sg != 2) fs::remove_all(top / "sys/class/scsi_generic" / ("sg" + std::to_string(d.sg)));
  ASSERT_EQ(ScsiInit(1), 0);
  EXPECT_EQ(gScsi.pnpusers, 0);
  EXPECT_EQ(gScsi.userCount, gScsi.scsiuserCount);
  EXPECT_EQ(countLines("reg prop enumname SCSI"), 1);
}
