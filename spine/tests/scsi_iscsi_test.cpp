// The SCSI transport against a real iSCSI target: the tgtd fixture's tape drive
// (LUN 1), changer (LUN 2) and optical drive (LUN 3), reached through the NT
// pass-through over the iSCSI backend. KESTRUM_TGTD_SETTINGS names the settings
// folder whose scsi.txt the fixture wrote.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "scsi_fixture.h"

namespace {

// Drives the transport's public calls against real tape, changer and optical units, which appear
// as targets on bus 0 numbered by their LUN. SetUp swaps the base fixture's fake for the iSCSI
// backend and builds the user table; tests then look up a user by target and send raw commands
// through run, or call the identification, unload and rescan functions directly. The units keep
// their state from one test to the next, so the tests that move, eject or add something put it
// back.
constexpr int kTape = 1, kChanger = 2, kCd = 3;
constexpr uint32_t kBlock = 65536;

// Element addresses the fixture gives the changer.
constexpr uint16_t kPicker = 1, kFirstSlot = 16, kDrive = 32;

// The i * 7 term repeats after 256 bytes, and i >> 9 shifts the values by one every 512, so data
// displaced by a 512-byte piece does not compare equal. With seed 1, bytes 0 and 256 are both 1
// and byte 512 is 2.
std::vector<uint8_t> pattern(uint32_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + (i >> 9));
  return v;
}

}  // namespace

class ScsiIscsiTest : public ScsiTest {
 protected:
  std::unique_ptr<ScsiIscsiBackend> iscsi;

  void SetUp() override {
    ScsiTest::SetUp();
    const char* dir = std::getenv("KESTRUM_TGTD_SETTINGS");
    // A missing fixture fails the test instead of skipping it. A fatal failure here keeps the test
    // body from running, but TearDown still runs, with iscsi possibly null.
    ASSERT_TRUE(dir && *dir) << "KESTRUM_TGTD_SETTINGS is not set: the tgtd fixture did not run";
    std::string file = std::string(dir) + "/scsi.txt";
    ASSERT_TRUE(std::filesystem::is_regular_file(file)) << file << " is missing: tgtd did not start";
    iscsi = std::make_unique<ScsiIscsiBackend>(ScsiIscsiReadTargets(file));
    ScsiSetBackend(iscsi.get());
    scsitest::gNTpt = 1;
    ASSERT_EQ(ScsiInit(1), 0);
  }
  void TearDown() override {
    // The base class drops the table and unregisters the backend first; resetting iscsi before
    // that would leave a registered pointer to a destroyed object.
    ScsiTest::TearDown();
    iscsi.reset();
  }

  // Runs one command on user; the result, with req filled.
  static int run(ScsiTransData* req, int user, std::vector<uint8_t> cdb, uint8_t* data, uint32_t length,
                 bool in) {
    // req->cdb points into this vector, so the bytes must outlive the call. The next run on the
    // same thread replaces them, and an older req then no longer has its own command.
    static thread_local std::vector<uint8_t> held;
    held = std::move(cdb);
    *req = ScsiTransData{};
    req->user = user;
    req->timeout = 60000;
    req->cdb = held.data();
    req->cdbLength = uint32_t(held.size());
    req->data = data;
    req->dataLength = length;
    req->dataIn = in ? 1 : 0;
    return ScsiTrans(req, 0);
  }
  // The count goes into bytes 2 to 4, high byte first: 65536 becomes 01 00 00 and 1000 becomes 00
  // 03 E8. Bits above the low 24 are lost.
  static std::vector<uint8_t> six(uint8_t op, uint8_t flags, uint32_t count) {
    return {op, flags, uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count), 0};
  }
  int opened(int target) {
    int user = userAt(0, target);
    EXPECT_NE(user, 0);
    EXPECT_EQ(ScsiOpen(user, 0), 0);
    return user;
  }
};

TEST_F(ScsiIscsiTest, UsersAndIdentification) {
  TString name;
  EXPECT_EQ(ScsiGetName(-1, &name), 0);
  EXPECT_EQ(name.Str(), std::u16string(u"NT SCSI pass-through"));
  struct Case {
    int target;
    uint8_t type;
    const char* product;
  };
  // tgt answers vendor "IET" and a product by device kind.
  const Case cases[] = {{kTape, 1, "VIRTUAL-TAPE"}, {kChanger, 8, "VIRTUAL-CHANGER"}, {kCd, 5, "VIRTUAL-CDROM"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    int user = userAt(0, c.target);
    ASSERT_NE(user, 0);
    ScsiIdentData id{};
    EXPECT_EQ(ScsiGetIdent(user, &id), 0);
    // The low five bits are the device type; the upper three, the peripheral qualifier, are masked
    // off.
    EXPECT_EQ(id.bytes[0] & 0x1F, c.type);
    EXPECT_EQ(scsitest::identText(id, 8, 8), "IET");
    EXPECT_EQ(scsitest::identText(id, 16, 16), c.product);
    TString addr, where;
    ScsiAddrToStr(user, &addr);
    ScsiUIAddrLocation(user, &where, 0);
    EXPECT_EQ(addr.ToUtf8(), std::to_string(c.target));
    EXPECT_EQ(where.ToUtf8(), "SCSI " + std::to_string(c.target));
  }
  // Tape drive and changer are claimed; the optical drive is reached through the port.
  EXPECT_TRUE(gScsi.users[userAt(0, kTape)].sinfo->claimed);
  EXPECT_TRUE(gScsi.users[userAt(0, kChanger)].sinfo->claimed);
  EXPECT_FALSE(gScsi.users[userAt(0, kCd)].sinfo->claimed);
  // A second build adds nothing.
  int count = gScsi.userCount;
  EXPECT_EQ(ScsiInit(1), 0);
  EXPECT_EQ(gScsi.userCount, count);
}

TEST_F(ScsiIscsiTest, TapeWritesAndReadsBack) {
  int tape = opened(kTape);
  ScsiTransData req;
  // The tape may stand anywhere after earlier use, and the reads below expect these blocks from
  // its beginning.
  ASSERT_EQ(run(&req, tape, six(0x01, 0, 0), nullptr, 0, false), 0) << "REWIND";
  const std::vector<uint8_t> blocks[] = {pattern(kBlock, 1), pattern(kBlock, 2), pattern(kBlock, 3)};
  for (const auto& b : blocks) {
    // ScsiTransData takes a non-const data pointer for both directions, hence a copy of the const
    // pattern.
    std::vector<uint8_t> copy = b;
    // With flags 0 the fixed bit is clear, so the count is the byte length of one block, not a
    // number of blocks.
    ASSERT_EQ(run(&req, tape, six(0x0A, 0, kBlock), copy.data(), kBlock, false), 0) << "WRITE(6)";
    EXPECT_EQ(req.transferred, int32_t(kBlock));
  }
  const std::vector<uint8_t> tail = pattern(1000, 9);
  std::vector<uint8_t> copy = tail;
  ASSERT_EQ(run(&req, tape, six(0x0A, 0, 1000), copy.data(), 1000, false), 0) << "WRITE(6) short block";
  ASSERT_EQ(run(&req, tape, six(0x10, 0, 1), nullptr, 0, false), 0) << "WRITE FILEMARKS";
  ASSERT_EQ(run(&req, tape, six(0x01, 0, 0), nullptr, 0, false), 0) << "REWIND";

  for (const auto& b : blocks) {
    // The 0xEE filling keeps bytes that were never delivered from passing as zeros.
    std::vector<uint8_t> got(kBlock, 0xEE);
    ASSERT_EQ(run(&req, tape, six(0x08, 0, kBlock), got.data(), kBlock, true), 0) << "READ(6)";
    EXPECT_EQ(req.transferred, int32_t(kBlock));
    EXPECT_TRUE(got == b);
  }
  // A 1000-byte block read into 64 KiB: incorrect-length sense and its true count.
  std::vector<uint8_t> got(kBlock, 0xEE);
  EXPECT_EQ(run(&req, tape, six(0x08, 0, kBlock), got.data(), kBlock, true), kScsiCheckCondition);
  ASSERT_NE(req.sense, nullptr);
  EXPECT_EQ(req.sense[2] & 0x20, 0x20) << "incorrect length";
  EXPECT_EQ(req.transferred, 1000);
  // Compares just the 1000 bytes of tail; the rest of got is not looked at.
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), got.begin()));

  // The filemark, then blank tape beyond it.
  EXPECT_EQ(run(&req, tape, six(0x08, 0, kBlock), got.data(), kBlock, true), kScsiCheckCondition);
  ASSERT_NE(req.sense, nullptr);
  EXPECT_EQ(req.sense[2] & 0x80, 0x80) << "filemark";
  EXPECT_EQ(req.transferred, 0);
  EXPECT_EQ(run(&req, tape, six(0x08, 0, kBlock), got.data(), kBlock, true), kScsiCheckCondition);
  ASSERT_NE(req.sense, nullptr);
  // The low four bits of sense byte 2 are the sense key, while the bits tested above, 0x20 and
  // 0x80, are flags beside it.
  EXPECT_EQ(req.sense[2] & 0x0F, 0x08) << "blank check";
  EXPECT_EQ(req.targetStatus, 2);
  EXPECT_EQ(req.transferred, 0);
  EXPECT_EQ(run(&req, tape, six(0x01, 0, 0), nullptr, 0, false), 0) << "REWIND";
}

TEST_F(ScsiIscsiTest, MoveMediumLoadsTheDrive) {
  int changer = opened(kChanger);
  ScsiTransData req;
  // MOVE MEDIUM carries three addresses, high byte first: the picker, the source and the
  // destination. Slot 16 to drive 32 gives 00 10 and 00 20.
  auto move = [&](uint16_t from, uint16_t to) {
    return run(&req, changer,
               {0xA5, 0, uint8_t(kPicker >> 8), uint8_t(kPicker), uint8_t(from >> 8), uint8_t(from),
                uint8_t(to >> 8), uint8_t(to), 0, 0, 0, 0},
               nullptr, 0, false);
  };
  // READ ELEMENT STATUS of one element: whether it holds a medium.
  auto full = [&](uint16_t element, uint8_t type) {
    // The buffer matches the allocation length in CDB bytes 7 to 9, 00 01 00 or 256. It starts
    // zeroed, so a command that fails reads as an empty element, with the failure recorded by the
    // check on r.
    std::vector<uint8_t> data(256, 0);
    int r = run(&req, changer,
                {0xB8, type, uint8_t(element >> 8), uint8_t(element), 0, 1, 0, 0, 1, 0, 0, 0}, data.data(),
                256, true);
    EXPECT_EQ(r, 0);
    // Header 8 bytes, page header 8, then the descriptor: address, flags (bit 0 full).
    EXPECT_EQ((data[16] << 8) | data[17], element);
    return (data[18] & 1) != 0;
  };
  // The moves need a full slot and an empty drive, so a different starting state ends the test
  // before anything is moved.
  ASSERT_TRUE(full(kFirstSlot, 2));
  ASSERT_FALSE(full(kDrive, 4));
  EXPECT_EQ(move(kFirstSlot, kDrive), 0);
  EXPECT_TRUE(full(kDrive, 4));
  EXPECT_FALSE(full(kFirstSlot, 2));
  // And back, leaving the changer as it was.
  EXPECT_EQ(move(kDrive, kFirstSlot), 0);
  EXPECT_TRUE(full(kFirstSlot, 2));
}

TEST_F(ScsiIscsiTest, EjectTheOpticalDrive) {
  int cd = userAt(0, kCd);
  ASSERT_NE(cd, 0);
  EXPECT_EQ(ScsiNTUnload(cd), 0);
  // Loaded again (START STOP UNIT with load and start), as the other tests expect.
  static const uint8_t kLoad[6] = {0x1B, 0, 0, 0, 0x03, 0};
  EXPECT_EQ(ScsiInput(cd, 60000, kLoad, 0, nullptr), 0);
}

TEST_F(ScsiIscsiTest, RescanAfterANewUnit) {
  namespace fs = std::filesystem;
  constexpr int kNew = 5;
  fs::path dir = fs::path(std::getenv("KESTRUM_TGTD_SETTINGS")).parent_path();
  std::string control;
  // Passed to tgtadm as -C, which picks the fixture's own tgtd among those that may run on the
  // machine.
  std::ifstream(dir / "control") >> control;
  ASSERT_FALSE(control.empty()) << "the fixture's control number";
  fs::path image = dir / "rescan-tape.img";
  // An image left by a run that was cut short would otherwise be in the way of the new one.
  fs::remove(image);
  std::string adm = "tgtadm -C " + control + " --lld iscsi --mode logicalunit --tid 1 --lun " + std::to_string(kNew);
  ASSERT_EQ(std::system(("tgtimg --op new --device-type tape --barcode KST005 --size 16 --type data --file " +
                         image.string() + " >/dev/null")
                            .c_str()),
            0);
  int count = gScsi.userCount;
  int fresh = userAt(0, kNew);
  ASSERT_NE(fresh, 0) << "a slot for every target id";
  ScsiIdentData id;
  EXPECT_EQ(ScsiGetIdent(fresh, &id), kScsiNothingThere);
  // Entry u - 1 belongs to user u, since index 0 of the table is skipped. The rescan must leave
  // these handles alone for each user but fresh.
  std::vector<HANDLE> handles;
  for (int u = 1; u < count; ++u) handles.push_back(gScsi.users[u].sinfo->ntDevHandle);

  ASSERT_EQ(std::system((adm + " --op new --device-type tape --bstype ssc --backing-store " + image.string()).c_str()),
            0);
  // Built only after the unit was added, so its destructor also covers an early return. It deletes
  // the unit before the image that backs it, and runs before TearDown.
  struct Removed {  // the unit goes again at the end, whatever happens
    std::string command;
    fs::path image;
    ~Removed() {
      std::system(command.c_str());
      fs::remove(image);
    }
  } removed{adm + " --op delete", image};
  ScsiNTRescan();

  // The new unit takes the slot that already stood for its target id, so the table keeps its size.
  EXPECT_EQ(gScsi.userCount, count) << "none removed, none added";
  ScsiSinfo* si = gScsi.users[fresh].sinfo;
  EXPECT_TRUE(si->claimed);
  // A handle equal to the port's would mean the unit is still reached through the port, as an
  // unclaimed one is.
  EXPECT_NE(si->ntDevHandle, scsiPvNTFindPortHandle(0)) << "its tape class device";
  EXPECT_EQ(ScsiGetIdent(fresh, &id), 0);
  EXPECT_EQ(id.bytes[0] & 0x1F, 1);
  EXPECT_EQ(scsitest::identText(id, 16, 16), "VIRTUAL-TAPE");
  for (int u = 1; u < count; ++u)
    if (u != fresh) {
      EXPECT_EQ(gScsi.users[u].sinfo->ntDevHandle, handles[size_t(u - 1)]) << "user " << u;
    }
  // The units there before answer as before.
  EXPECT_EQ(ScsiGetIdent(userAt(0, kTape), &id), 0);
  EXPECT_EQ(scsitest::identText(id, 16, 16), "VIRTUAL-TAPE");
}
