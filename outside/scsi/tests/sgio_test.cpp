// The SG_IO backend: enumeration over a scsi_generic tree made in a temporary
// folder, and over the machine's own devices where it has any.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "scsi/scsiapi.h"
#include "scsi/scsibackend.h"

namespace fs = std::filesystem;

namespace {

// Describes one device for SgTree::add to build. hctl is host, channel, target and unit, as in
// "2:1:7:3"; it names the device's folder, and the tests expect port, bus, target and lun to come
// from it. type is the device type that goes into the first INQUIRY byte.
struct FakeDevice {
  int sg;
  const char* hctl;
  int type;
  const char* vendor;
  const char* model;
  const char* driver;  // "" for none
  const char* classEntry;  // the class device's folder and name, or ""
};

// Builds sys/class/scsi_generic, sys/class/scsi_host and sys/devices under a
// temporary folder, linked the way the kernel links them.
class SgTree : public ::testing::Test {
 protected:
  fs::path top;
  fs::path genericRoot() const { return top / "sys/class/scsi_generic"; }

  void SetUp() override {
    char tmpl[] = "/tmp/kst-sgtree-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top = tmpl;
    fs::create_directories(genericRoot());
    // The driver links made by add point at these folders, so they must exist for the links to
    // resolve.
    for (const char* d : {"st", "ch", "sr", "sd"}) fs::create_directories(top / "sys/bus/scsi/drivers" / d);
  }
  void TearDown() override { fs::remove_all(top); }

  // Makes the missing parent folders first, so callers need not build the tree in any order.
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Gives host h a driver name. It adds no device, and the tests expect it as the driver of port
  // h.
  void host(int h, const char* procName) {
    write(top / "sys/class/scsi_host" / ("host" + std::to_string(h)) / "proc_name", std::string(procName) + "\n");
  }
  // Makes the device's own folder with its attributes and then an sgN entry whose device link
  // leads to it. Attributes end in a newline, which the backend has to drop.
  void add(const FakeDevice& d) {
    fs::path dev = top / "sys/devices/pci0" / d.hctl;
    fs::create_directories(dev);
    write(dev / "type", std::to_string(d.type) + "\n");
    write(dev / "vendor", std::string(d.vendor) + "\n");
    write(dev / "model", std::string(d.model) + "\n");
    write(dev / "rev", "0100\n");
    // A relative link is resolved from the folder that holds it: three steps up from
    // sys/devices/pci0/H:C:T:L is sys. The device link below climbs the same three steps from
    // sys/class/scsi_generic/sgN.
    if (*d.driver) fs::create_directory_symlink(fs::path("../../../bus/scsi/drivers") / d.driver, dev / "driver");
    if (*d.classEntry) fs::create_directories(dev / d.classEntry);
    fs::path sg = genericRoot() / ("sg" + std::to_string(d.sg));
    fs::create_directories(sg);
    fs::create_directory_symlink(fs::path("../../../devices/pci0") / d.hctl, sg / "device");
  }
};

// Text of an INQUIRY field without its padding, since these fields are filled up with blanks. inq
// must hold at least from + n bytes; DevicesFromTheTree checks the size before it calls this.
std::string trimmed(const std::vector<uint8_t>& inq, size_t from, size_t n) {
  std::string s(inq.begin() + long(from), inq.begin() + long(from + n));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

TEST_F(SgTree, DevicesFromTheTree) {
  // sg12 comes last on purpose: sorted as text it would stand before sg2, so the expected order
  // shows that nodes are sorted by number.
  const FakeDevice devices[] = {
      {0, "0:0:3:0", 1, "HP", "Ultrium 5", "st", "scsi_tape/st0"},
      {1, "0:0:4:0", 8, "QUANTUM", "Scalar", "ch", "scsi_changer/sch2"},
      {2, "2:0:0:0", 5, "TSSTcorp", "DVD", "sr", "block/sr1"},
      {3, "2:0:1:0", 0, "ATA", "Disk", "sd", ""},
      {12, "2:1:7:3", 0, "ATA", "Other", "", ""},
  };
  for (const FakeDevice& d : devices) add(d);
  // An entry that is not an sg node must be passed over.
  write(genericRoot() / "not-a-device", "x");
  host(0, "mptspi");
  host(2, "ahci");
  // The device folder does not exist. Listing needs the tree alone, and the node's path is just
  // this folder with the sg name added.
  ScsiSgBackend be(genericRoot().string(), "/nonexistent-dev");

  struct Want {
    int port, bus, target, lun;
    bool claimed;
    int classKind, classNumber;
    const char* vendor;
    const char* node;
  };
  // The class number is the one at the end of the class entry: sch2 gives 2 and sr1 gives 1,
  // whatever the sg number. A disk bound to sd and a device without a driver both count as
  // unclaimed and have no class.
  const Want want[] = {
      {0, 0, 3, 0, true, kScsiClassTape, 0, "HP", "/nonexistent-dev/sg0"},
      {0, 0, 4, 0, true, kScsiClassChanger, 2, "QUANTUM", "/nonexistent-dev/sg1"},
      {2, 0, 0, 0, true, kScsiClassCd, 1, "TSSTcorp", "/nonexistent-dev/sg2"},
      {2, 0, 1, 0, false, kScsiClassNone, 0, "ATA", "/nonexistent-dev/sg3"},
      {2, 1, 7, 3, false, kScsiClassNone, 0, "ATA", "/nonexistent-dev/sg12"},
  };
  std::vector<ScsiDeviceSpec> got;
  be.Devices(&got);
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const ScsiDeviceSpec& g = got[i];
    const Want& w = want[i];
    EXPECT_EQ(g.port, w.port);
    EXPECT_EQ(g.bus, w.bus);
    EXPECT_EQ(g.target, w.target);
    EXPECT_EQ(g.lun, w.lun);
    EXPECT_EQ(g.claimed, w.claimed);
    EXPECT_EQ(g.classKind, w.classKind);
    EXPECT_EQ(g.classNumber, w.classNumber);
    EXPECT_EQ(g.node, w.node);
    // Stops the test here if the data is short, before the bytes below are read.
    ASSERT_GE(g.inquiry.size(), 36u);
    EXPECT_EQ(trimmed(g.inquiry, 8, 8), w.vendor);
    EXPECT_EQ(g.inquiry[0], devices[i].type);
  }

  std::vector<ScsiPortSpec> ports;
  be.Ports(&ports);
  ASSERT_EQ(ports.size(), 3u);  // hosts 0 to 2; host 1 has no device
  EXPECT_EQ(ports[0].buses, 1);
  EXPECT_EQ(ports[0].driver, u"mptspi");
  EXPECT_EQ(ports[0].initiatorId, 7);
  EXPECT_EQ(ports[1].buses, 0);
  // The count is the highest channel plus one: 2:1:7:3 is on channel 1, so host 2 has two buses.
  EXPECT_EQ(ports[2].buses, 2);
  EXPECT_EQ(ports[2].driver, u"ahci");
  EXPECT_EQ(ports[2].initiatorId, 31);  // a device sits at 7
}

// Where the device folder has a raw inquiry file, its data wins over the vendor and model
// attributes: add writes IBM, and RAWVEND is expected.
TEST_F(SgTree, RawInquiryAndCommandsWithoutANode) {
  add({0, "1:0:2:0", 1, "IBM", "LTO", "st", "scsi_tape/st5"});
  std::string raw(36, ' ');
  raw[0] = 1;
  // The additional length counts the bytes after the fifth: 36 - 5 = 31.
  raw[4] = 31;
  // Eight bytes of vendor and sixteen of product, blanks included; the terminator is not copied.
  std::memcpy(&raw[8], "RAWVEND RAWPRODUCT      ", 24);
  write(top / "sys/devices/pci0/1:0:2:0/inquiry", raw);
  ScsiSgBackend be(genericRoot().string(), (top / "dev").string());
  std::vector<ScsiDeviceSpec> got;
  be.Devices(&got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(trimmed(got[0].inquiry, 8, 8), "RAWVEND");
  EXPECT_EQ(got[0].classNumber, 5);

  // The node is missing: nobody answers.
  ScsiCommand cmd;
  cmd.port = 1;
  cmd.target = 2;
  cmd.cdbLength = 6;
  be.Execute(&cmd);
  EXPECT_EQ(cmd.haStatus, kHaSelectionTimeout);
  // No device at this target. Execute gives the same status as for a missing node, while Reset
  // below tells the two apart: an error for the known device and no device for the unknown one.
  cmd.target = 3;
  be.Execute(&cmd);
  EXPECT_EQ(cmd.haStatus, kHaSelectionTimeout);
  EXPECT_EQ(be.Reset(1, 2, 0), kAspiError);
  EXPECT_EQ(be.Reset(1, 9, 0), kAspiNoDevice);
}

// The root without entries and the root that does not exist must look the same: no ports and no
// failure.
TEST_F(SgTree, AnEmptyOrMissingRootHasNoPorts) {
  for (const fs::path& root : {genericRoot(), top / "missing"}) {
    ScsiSgBackend be(root.string(), "/dev");
    std::vector<ScsiPortSpec> ports;
    std::vector<ScsiDeviceSpec> devices;
    be.Ports(&ports);
    be.Devices(&devices);
    EXPECT_TRUE(ports.empty());
    EXPECT_TRUE(devices.empty());
  }
}

// The machine's own devices: the same enumeration, then an INQUIRY through the
// pass-through of each device's port, compared with what sysfs says.
TEST(SgMachine, DevicesAnswerInquiry) {
  ScsiSgBackend be(ScsiSgSysRoot(), ScsiSgDevRoot());
  std::vector<ScsiDeviceSpec> devices;
  be.Devices(&devices);
  if (devices.empty()) GTEST_SKIP() << "no SCSI generic devices under " << ScsiSgSysRoot();
  // be is local to this test, so it is taken out again below before it goes away.
  ScsiSetBackend(&be);
  int answered = 0;
  for (const ScsiDeviceSpec& d : devices) {
    SCOPED_TRACE(d.node);
    // Nodes this user may not open are passed over, so the test also runs without special rights.
    if (access(d.node.c_str(), R_OK | W_OK) != 0) continue;
    std::u16string name = u"\\\\.\\Scsi" + std::u16string(1, char16_t(u'0' + d.port % 10)) + u":";
    // The name above has room for one digit, so ports from 10 on are left out.
    if (d.port > 9) continue;
    HANDLE h = ScsiNtCreateFile(name.c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct {
      SCSI_PASS_THROUGH_DIRECT sptd;
      uint8_t sense[32];
    } block{};
    uint8_t data[36] = {};
    block.sptd.Length = sizeof block.sptd;
    block.sptd.PathId = uint8_t(d.bus);
    block.sptd.TargetId = uint8_t(d.target);
    block.sptd.Lun = uint8_t(d.lun);
    block.sptd.CdbLength = 6;
    block.sptd.Cdb[0] = 0x12;
    // Byte 4 of the INQUIRY command is the room for the reply, here the 36 bytes of the standard
    // data.
    block.sptd.Cdb[4] = sizeof data;
    block.sptd.DataIn = kNtDataIn;
    block.sptd.DataBuffer = data;
    block.sptd.DataTransferLength = sizeof data;
    block.sptd.TimeOutValue = 30;
    block.sptd.SenseInfoLength = sizeof block.sense;
    block.sptd.SenseInfoOffset = offsetof(decltype(block), sense);
    DWORD got = 0;
    EXPECT_TRUE(ScsiNtDeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, &block, sizeof block, &block,
                                      sizeof block, &got));
    EXPECT_EQ(block.sptd.ScsiStatus, 0);
    // Compares the eight vendor bytes, which the device and sysfs must both give.
    EXPECT_EQ(std::memcmp(data + 8, d.inquiry.data() + 8, 8), 0);
    ScsiNtCloseHandle(h);
    ++answered;
  }
  ScsiSetBackend(nullptr);
  // Devices were listed but none could be asked, so the test reports a skip and not a pass.
  if (!answered) GTEST_SKIP() << "no SCSI generic device node is open to this user";
}
