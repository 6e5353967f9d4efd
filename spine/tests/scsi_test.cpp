// SCSI transport: users and discovery, transactions over the fake adapter,
// identification, the command log and the stored list of ignored devices.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "scsi_fixture.h"

using scsitest::countLines;
using scsitest::device;

namespace {

// Builds 18 bytes of fixed-format sense. The information field goes in big-endian at bytes 3 to 6,
// so 512 (0x200) becomes 00 00 02 00, and byte 7 says that 10 more bytes follow the first 8. The
// valid flag is the top bit of byte 0 and is what separates 0xF0 from 0x70; without it the
// information field must not be used, though it is filled in either way.
std::vector<uint8_t> senseWith(uint8_t key, uint32_t information, bool valid) {
  std::vector<uint8_t> s(18, 0);
  s[0] = valid ? 0xF0 : 0x70;
  s[2] = key;
  s[3] = uint8_t(information >> 24);
  s[4] = uint8_t(information >> 16);
  s[5] = uint8_t(information >> 8);
  s[6] = uint8_t(information);
  s[7] = 10;
  return s;
}

const uint8_t kRead6[6] = {0x08, 0, 0, 0x10, 0, 0};
const uint8_t kTur[6] = {0x00, 0, 0, 0, 0, 0};

}  // namespace

// ---- Users and discovery ----

TEST_F(ScsiTest, ChoosesTheTransport) {
  // A case sets what the machine offers (platform, ASPI, the NT preference) and what the caller
  // permits. The preference settles the choice only where both transports exist: the last row has
  // ntpt 0 and still gets NT, since nothing else is there.
  struct Case {
    const char* name;
    DWORD platform;
    bool aspi;
    int ntpt, allowAspi;
    int result;
    const char16_t* transport;
  };
  const Case cases[] = {
      {"neither ASPI nor NT", VER_PLATFORM_WIN32_WINDOWS, false, 0, 1, -1, u"None"},
      {"ASPI on 95", VER_PLATFORM_WIN32_WINDOWS, true, 0, 1, 0, u"ASPI"},
      {"ASPI not allowed on 95", VER_PLATFORM_WIN32_WINDOWS, true, 0, 0, -1, u"None"},
      {"NT preferred over ASPI", VER_PLATFORM_WIN32_NT, true, 1, 1, 0, u"NT SCSI pass-through"},
      {"ASPI when NT is not preferred", VER_PLATFORM_WIN32_NT, true, 0, 1, 0, u"ASPI"},
      {"NT without ASPI", VER_PLATFORM_WIN32_NT, false, 0, 1, 0, u"NT SCSI pass-through"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed before each case, because ScsiInit on a list already built adds nothing and the case
    // would see the transport of the one before.
    scsiForget();
    WinSetVersion(c.platform, c.platform == VER_PLATFORM_WIN32_NT ? 5 : 4, 0, 1);
    fake.aspi = c.aspi;
    scsitest::gNTpt = c.ntpt;
    EXPECT_EQ(ScsiInit(c.allowAspi), c.result);
    TString name;
    // User -1 asks for the name of the transport itself. The call returns 0 for it even when a
    // transport is in use, so the text is the thing to check.
    EXPECT_EQ(ScsiGetName(-1, &name), 0);
    EXPECT_EQ(name.Str(), c.transport);
    if (c.result == 0) {
      // Entry 0 of the table stands for no user, so a count of 1 would still mean that nothing was
      // found.
      EXPECT_GT(gScsi.userCount, 1);
    } else {
      EXPECT_EQ(gScsi.userCount, 0);
    }
  }
}

// Discovery turns the target count an adapter reports into a width and leaves out the adapter's
// own id. A report of 0 is raised to 2, 7 is rounded up to 8, and 16 gives ids 0 to 15 without 7,
// which makes 15 users.
TEST_F(ScsiTest, AspiTargetWidths) {
  struct Case {
    uint8_t reported;
    std::vector<int> targets;
  };
  const Case cases[] = {
      {0, {0, 1}},
      {2, {0, 1}},
      {7, {0, 1, 2, 3, 4, 5, 6}},  // 8 ids; the adapter's own 7 is no user
      {16, {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.reported));
    scsiForget();
    fake.ports[0].aspiTargets = c.reported;
    fake.aspi = true;
    ASSERT_EQ(ScsiInit(1), 0);
    std::vector<int> got;
    // ScsiEnum takes the previous user and returns the next, with 0 both starting and ending the
    // walk. The vector comparison therefore checks the order of the ids as well as their presence;
    // address[2] is the target id.
    for (int u = ScsiEnum(0); u; u = ScsiEnum(u)) got.push_back(gScsi.users[u].address[2]);
    EXPECT_EQ(got, c.targets);
    EXPECT_EQ(gScsi.users[1].busType, 2);
  }
}

// On an ATAPI-like driver the width follows the highest device found, in steps of 8, 16 and 32,
// while a SCSI driver gets 32 at once. The initiator's id is then taken away: a device at 20 gives
// 32 - 1 = 31 users.
TEST_F(ScsiTest, NtTargetWidths) {
  struct Case {
    const char16_t* driver;
    int deviceAt;
    uint8_t initiator;
    int users;
    uint8_t busType;
  };
  const Case cases[] = {
      {u"atapi", 1, 255, 7, 1},    // ATAPI: ids 0 to 7 but the initiator (255 read as 7)
      {u"atapi", 12, 255, 15, 1},  // a device at 12 widens to 16
      {u"ESDI", 20, 7, 31, 1},     // ... and at 20 to 32
      {u"xatapi", 3, 7, 7, 1},     // the mark inside the name
      {u"aic78xx", 3, 7, 31, 2},   // SCSI: 32 ids
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deviceAt);
    scsiForget();
    fake.ports[0].driver = c.driver;
    fake.ports[0].initiatorId = c.initiator;
    fake.devices = {device(0, c.deviceAt, 5, "CD")};
    scsitest::gNTpt = 1;
    ASSERT_EQ(ScsiInit(1), 0);
    // One is subtracted for the unused entry 0. The next check shows that id 7 has no user, even
    // where the port gave 255 as its initiator.
    EXPECT_EQ(gScsi.userCount - 1, c.users);
    EXPECT_EQ(userAt(0, 7), 0);
    EXPECT_EQ(gScsi.users[1].busType, c.busType);
    EXPECT_EQ(gScsi.users[1].hostId, 7);
  }
}

TEST_F(ScsiTest, SecondInitAddsNothing) {
  fake.aspi = true;
  ASSERT_EQ(ScsiInit(1), 0);
  int count = gScsi.userCount;
  // The second port appears after the first ScsiInit. Had the second call scanned again, both the
  // user count and the bus count would have grown.
  fake.ports.push_back(fake.ports[0]);
  EXPECT_EQ(ScsiInit(1), 0);
  EXPECT_EQ(gScsi.userCount, count);
  EXPECT_EQ(gScsi.scsiBusCount, 1);
}

TEST_F(ScsiTest, NtBuildEndsAtAFailingPort) {
  fake.ports.push_back(fake.ports[0]);
  fake.ports.push_back(fake.ports[0]);
  fake.ports[1].buses = 0;              // no bus: skipped
  fake.ports[2].inquiryFail = true;     // ends the build
  fake.ports.push_back(fake.ports[0]);  // never reached
  scsitest::gNTpt = 1;
  ASSERT_EQ(ScsiInit(1), 0);
  EXPECT_EQ(gScsi.scsiBusCount, 1);
  // address[1] is the port number. The last user still being on port 0 shows that neither the port
  // after the failing one nor the one without a bus left any users.
  EXPECT_EQ(gScsi.users[gScsi.userCount - 1].address[1], 0);

  scsiForget();
  // A failure on a later port keeps what was already found, but on the first port it leaves NT
  // without users. ASPI is switched off so that it cannot step in and hide the -1.
  fake.ports[0].capabilitiesFail = true;  // the first port fails: no NT
  fake.aspi = false;
  EXPECT_EQ(ScsiInit(1), -1);
}

TEST_F(ScsiTest, ClaimedDevicesUseTheirClassDriver) {
  ScsiDeviceSpec tape = device(0, 2, 1, "TAPE");
  tape.claimed = true;
  tape.classKind = kScsiClassTape;
  tape.classNumber = 0;
  ScsiDeviceSpec changer = device(0, 4, 8, "CHANGER");
  changer.claimed = true;
  changer.classKind = kScsiClassChanger;
  changer.classNumber = 0;
  ScsiDeviceSpec cd = device(0, 5, 5, "CD");
  cd.claimed = true;  // no class handle: identified from what the port kept
  fake.devices = {tape, changer, cd};
  int user = openAt(false, 2);
  EXPECT_TRUE(gScsi.users[user].sinfo->claimed);
  // Target 0 has no device, so its user holds the handle of the port. A different handle at target
  // 2 means that the tape's commands go to its class driver.
  EXPECT_NE(gScsi.users[user].sinfo->ntDevHandle, gScsi.users[userAt(0, 0)].sinfo->ntDevHandle);
  struct Case {
    int target;
    const char* product;
  };
  for (const Case& c : {Case{2, "TAPE"}, Case{4, "CHANGER"}, Case{5, "CD"}}) {
    SCOPED_TRACE(c.product);
    ScsiIdentData id;
    EXPECT_EQ(ScsiGetIdent(userAt(0, c.target), &id), 0);
    // Offset 16 and length 16 are the product field of standard INQUIRY data.
    EXPECT_EQ(scsitest::identText(id, 16, 16), c.product);
  }
}

// ---- Index checks ----

TEST_F(ScsiTest, UsersOutOfRangeAnswerAndTouchNothing) {
  DebugExpect expect;
  uint8_t data[8];
  ScsiTransData req;
  req.cdb = kTur;
  ScsiIdentData id;
  TString text(u"kept");
  // Runs the calls that take a user number against one bad number. Most answer -1, but ScsiClose,
  // ScsiUsed, ScsiMaxQuantum and ScsiGetName answer 0, so a caller can't tell from those that the
  // number was bad.
  auto tryAll = [&](int user) {
    text = TString(u"kept");
    req.user = user;
    EXPECT_EQ(ScsiOpen(user, 0), -1);
    EXPECT_EQ(ScsiClose(user), 0);
    EXPECT_EQ(ScsiTrans(&req, 0), -1);
    EXPECT_EQ(ScsiInput(user, 0, kRead6, sizeof data, data), -1);
    EXPECT_EQ(ScsiOutput(user, 0, kRead6, sizeof data, data), -1);
    EXPECT_EQ(ScsiMaxQuantum(user), 0u);
    EXPECT_EQ(ScsiGetIdent(user, &id), -1);
    EXPECT_EQ(ScsiUsed(user), 0);
    ScsiInfo info;
    EXPECT_EQ(ScsiAddrInfo(user, &info), -1);
    ScsiAddrToStr(user, &text);
    ScsiUIAddrLocation(user, &text, 0);
    EXPECT_EQ(ScsiGetName(user, &text), 0);
    ScsiSetActivity(user, 1);
    ScsiIgnore(user);
    // A negative user makes ScsiGetName write the transport's name, so the text may change there.
    // For other bad numbers the three calls that take the text must leave it as it was.
    if (user >= 0) {
      EXPECT_EQ(text.Str(), u"kept");
    }
  };
  for (int user : {0, 1, 5}) tryAll(user);  // before ScsiInit
  EXPECT_EQ(ScsiEnum(0), 0);
  fake.aspi = true;
  ASSERT_EQ(ScsiInit(1), 0);
  // After ScsiInit the numbers to refuse are the negative ones, the reserved 0 and those from
  // userCount up; userCount itself is one past the last user.
  for (int user : {-1, 0, gScsi.userCount, 511, 512, 100000}) tryAll(user);
  EXPECT_GT(expect.Count(), 0);
  EXPECT_EQ(ScsiEnum(-1), 0);
  EXPECT_EQ(ScsiEnum(gScsi.userCount - 1), 0);
}

TEST_F(ScsiTest, TransactionsOnUsersNotOpenAreRefused) {
  fake.aspi = true;
  ASSERT_EQ(ScsiInit(1), 0);
  DebugExpect expect;
  ScsiTransData req;
  req.user = 1;
  req.cdb = kTur;
  EXPECT_EQ(ScsiTrans(&req, 0), -1);
  // The refusal is written into the request as well as returned, and nothing reaches the adapter.
  EXPECT_EQ(req.result, -1);
  EXPECT_EQ(expect.Count(), 1);
  EXPECT_TRUE(fake.Commands().empty());

  EXPECT_EQ(ScsiOpen(1, 3), 0);
  // An open user can't be opened again, not even by the same caller with the same arguments.
  EXPECT_EQ(ScsiOpen(1, 3), -1);
  ScsiIgnore(2);
  EXPECT_EQ(ScsiOpen(2, 0), -1);
  // ScsiUsed tells the states apart: 'f' for an ignored user, 'd' for an open one, 1 for one that
  // exists but is neither, and 0 for a number out of range.
  EXPECT_EQ(ScsiUsed(2), 'f');
  EXPECT_EQ(ScsiUsed(1), 'd');
  EXPECT_EQ(ScsiUsed(3), 1);
  TString name(u"x");
  // For a valid user the call returns 1 and empties the text, unlike a number out of range, which
  // returns 0 and leaves the text alone.
  EXPECT_EQ(ScsiGetName(1, &name), 1);
  EXPECT_EQ(name.Length(), 0u);
  ScsiClose(1);
  // Closing an ASPI user drops its sinfo, so the transaction below is refused just as it was
  // before the first open. An NT user keeps its sinfo after a close.
  EXPECT_EQ(gScsi.users[1].sinfo, nullptr);
  req.user = 1;
  EXPECT_EQ(ScsiTrans(&req, 0), -1);
}

// ---- Transactions on the fake adapter ----

TEST_F(ScsiTest, AdapterStatusesMapToResults) {
  struct Case {
    const char* name;
    bool aspi;
    ScsiFakeReply reply;
    int result;
  };
  auto ha = [](uint8_t s) { ScsiFakeReply r; r.haStatus = s; return r; };
  auto target = [](uint8_t s, std::vector<uint8_t> sense = {}) {
    ScsiFakeReply r;
    r.targetStatus = s;
    r.sense = std::move(sense);
    return r;
  };
  auto request = [](uint8_t s) {
    ScsiFakeReply r;
    r.end = ScsiEnd::kRequestStatus;
    r.requestStatus = s;
    return r;
  };
  // Both statuses are set here: the target reports a check condition and the adapter says that
  // fetching the sense failed. The expected -306 shows that the adapter's status is looked at
  // first.
  ScsiFakeReply senseFailed = target(2);
  senseFailed.haStatus = kHaRequestSenseFailed;
  // Several causes share one result, so a result can't be turned back into a status. Request
  // statuses without a result of their own, such as 0x81 and 4, come through unchanged, a check
  // condition that brings no sense counts as success, and 0x44 is read as condition met. The NT
  // rows are coarser: a command that never ends gives -300, where ASPI would give -304.
  const Case cases[] = {
      {"message reject", true, ha(0x0D), -300},
      {"parity", true, ha(0x0F), -300},
      {"overrun", true, ha(0x12), -300},
      {"bus reset", true, ha(0x0E), -301},
      {"bus free", true, ha(0x13), -301},
      {"phase", true, ha(0x14), -301},
      {"adapter timeout", true, ha(0x09), -304},
      {"command timeout", true, ha(0x0B), -304},
      {"sense failed", true, ha(0x10), -306},
      {"sense failed on check", true, senseFailed, -306},
      {"selection timeout", true, ha(0x11), -320},
      {"unknown adapter status", true, ha(0x20), kAspiError},
      {"no device", true, request(0x82), -312},
      {"invalid adapter", true, request(0x81), 0x81},
      {"request error", true, request(4), 4},
      {"check condition", true, target(2, senseWith(6, 0, false)), -302},
      {"check without sense", true, target(2), 0},
      {"condition met", true, target(0x44), 0},
      {"busy", true, target(8), -303},
      {"reservation conflict", true, target(0x18), -303},
      {"NT check condition", false, target(2, senseWith(6, 0, false)), -302},
      {"NT busy", false, target(8), -303},
      {"NT adapter fault", false, ha(0x0F), -300},
      {"NT timeout", false, [] { ScsiFakeReply r; r.end = ScsiEnd::kNever; return r; }(), -300},
  };
  for (bool aspi : {true, false}) {
    scsiForget();
    // The user is opened once for each transport and stays open over the cases, so a failed
    // command must leave it fit for the next.
    int user = openAt(aspi, 0);
    for (const Case& c : cases) {
      if (c.aspi != aspi) continue;
      SCOPED_TRACE(c.name);
      fake.Script(0, 0, c.reply);
      ScsiTransData req;
      req.user = user;
      req.cdb = kTur;
      EXPECT_EQ(ScsiTrans(&req, 0), c.result);
      EXPECT_EQ(req.result, c.result);
      EXPECT_EQ(req.transferred, 0);
      if (c.result == -302) {
        // Byte 2 of the sense holds the key. Finding 6 there shows that the sense was copied into
        // the request, although the test never set a sense length.
        EXPECT_EQ(req.sense[2], 6);
      }
    }
  }
}

TEST_F(ScsiTest, ShortFormsGiveTheStatusByte) {
  struct Case {
    uint8_t status;
    int result;
  };
  for (bool aspi : {true, false}) {
    scsiForget();
    fake.aspi = aspi;
    scsitest::gNTpt = aspi ? 0 : 1;
    ASSERT_EQ(ScsiInit(1), 0);
    // ScsiOutput hands back the raw status byte for busy and reservation conflict, where ScsiTrans
    // turns both into -303. A check condition is still -302. The sense is supplied in all three
    // cases but doesn't change the first two.
    for (const Case& c : {Case{8, 8}, Case{0x18, 0x18}, Case{2, -302}}) {
      SCOPED_TRACE(int(c.status));
      ScsiFakeReply r;
      r.targetStatus = c.status;
      r.sense = senseWith(2, 0, false);
      fake.Script(0, 1, r);
      uint8_t data[16] = {};
      EXPECT_EQ(ScsiOutput(userAt(0, 1), 0, kRead6, sizeof data, data), c.result);
      // The test never opens the user. ScsiOutput opens it for the command and has to close it
      // again after a failure too.
      EXPECT_EQ(gScsi.users[userAt(0, 1)].state, 0);  // opened for the command only
    }
  }
}

TEST_F(ScsiTest, AspiBusyIsRetriedThenGivesUp) {
  int user = openAt(true, 0);
  logOn();
  ScsiFakeReply r;
  // The adapter turns away the first three sends and takes the fourth, so the command succeeds
  // after 3 x 20 = 60 ms.
  r.busySends = 3;
  fake.Script(0, 0, r);
  ScsiTransData req;
  req.user = user;
  req.cdb = kTur;
  uint64_t start = ScsiClockNow();
  EXPECT_EQ(ScsiTrans(&req, 0), 0);
  EXPECT_EQ(ScsiClockNow() - start, 60u);  // three 20 ms pauses
  EXPECT_EQ(countLines("retried 3 times before success"), 1);

  // With -1 the adapter stays busy for good. The retries stop once 300000 ms have passed, which is
  // 15000 pauses of 20 ms, and the result is 229 with the last request status left in srbStatus.
  r.busySends = -1;
  fake.Script(0, 0, r);
  start = ScsiClockNow();
  EXPECT_EQ(ScsiTrans(&req, 0), 229);
  EXPECT_GE(ScsiClockNow() - start, 300000u);
  EXPECT_EQ(req.srbStatus, kAspiBusy);
  EXPECT_EQ(countLines("ASPI_IS_BUSY_ERR reported even after retries"), 1);
}

TEST_F(ScsiTest, AspiTimeoutsAndLostCompletions) {
  struct Case {
    const char* name;
    ScsiEnd end;
    int timeout;
    int result;
    int aborts;
    uint64_t waited;
  };
  // A time-out below 300000 ms is raised to that, so 1000 waits the full 300 seconds while 400000
  // is kept. Running out of time costs one abort and one reset. A lost completion or a failed wait
  // is noticed at once and gives -301 with neither.
  const Case cases[] = {
      {"never completes", ScsiEnd::kNever, 1000, -304, 1, 300000},
      {"never completes, long time-out", ScsiEnd::kNever, 400000, -304, 1, 400000},
      {"lost completion", ScsiEnd::kLost, 0, -301, 0, 0},
      {"wait fails", ScsiEnd::kWaitFails, 0, -301, 0, 0},
  };
  int user = openAt(true, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Clear();
    ScsiFakeReply r;
    r.end = c.end;
    fake.Script(0, 0, r);
    ScsiTransData req;
    req.user = user;
    req.timeout = c.timeout;
    req.cdb = kTur;
    uint64_t start = ScsiClockNow();
    EXPECT_EQ(ScsiTrans(&req, 0), c.result);
    // The comparison is exact, so the clock has to advance by the waits alone and not by the time
    // the test takes to run.
    EXPECT_EQ(ScsiClockNow() - start, c.waited);
    EXPECT_EQ(fake.Aborts(), c.aborts);
    EXPECT_EQ(fake.Resets(), c.aborts);
  }
}

TEST_F(ScsiTest, BytesTransferred) {
  struct Case {
    const char* name;
    bool aspi;
    bool residuals;
    ScsiFakeReply reply;
    uint32_t length;
    int result;
    int transferred;
  };
  auto data = [](size_t n, uint8_t fill) {
    ScsiFakeReply r;
    r.data.assign(n, fill);
    return r;
  };
  // Seven of eight 512-byte blocks arrive, and the valid sense gives 512 as the part that is
  // missing: 4096 - 512 = 3584 bytes transferred.
  ScsiFakeReply shortRead = data(3584, 0x11);
  shortRead.targetStatus = 2;
  shortRead.sense = senseWith(0, 512, true);
  ScsiFakeReply invalidSense = shortRead;
  invalidSense.sense = senseWith(0, 512, false);
  // A buffer that still holds the sentinel after a read is the sign that nothing arrived. This
  // reply is real data starting with those same bytes, and the residual count has to win over the
  // look of the buffer, or a full read would be reported as -320.
  ScsiFakeReply sentinelData = data(4096, 0);
  std::memcpy(sentinelData.data.data(), "\xA5\xFA\x00\x43\x71", 5);
  // Where the adapter reports residuals, its count is used. Without them a successful read counts
  // as full, and a failed one is worth only what valid sense says, so the invalid-sense row gives
  // 0. The 3-byte buffer has no room for the five sentinel bytes and must not be taken for an
  // empty read.
  const Case cases[] = {
      {"full read", true, true, data(4096, 1), 4096, 0, 4096},
      {"short read with residual", true, true, data(1000, 1), 4096, 0, 1000},
      {"nothing arrived, residual", true, true, ScsiFakeReply{}, 4096, -320, 0},
      {"data that looks like the sentinel", true, true, sentinelData, 4096, 0, 4096},
      {"valid sense, no residuals", true, false, shortRead, 4096, -302, 3584},
      {"invalid sense, no residuals", true, false, invalidSense, 4096, -302, 0},
      {"full read, no residuals", true, false, data(4096, 1), 4096, 0, 4096},
      {"nothing arrived, no residuals", true, false, ScsiFakeReply{}, 4096, -320, 0},
      {"buffer shorter than the sentinel", true, false, data(3, 1), 3, 0, 3},
      {"NT full read", false, true, data(4096, 1), 4096, 0, 4096},
      {"NT short read", false, true, data(100, 1), 4096, 0, 100},
      {"NT nothing arrived", false, true, ScsiFakeReply{}, 4096, -320, 0},
      {"NT data that looks like the sentinel", false, true, sentinelData, 4096, 0, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scsiForget();
    fake.ports[0].residuals = c.residuals;
    int user = openAt(c.aspi, 0);
    fake.Script(0, 0, c.reply);
    std::vector<uint8_t> buf(c.length, 0xEE);
    ScsiTransData req;
    req.user = user;
    req.cdb = kRead6;
    req.dataIn = 1;
    req.dataLength = c.length;
    req.data = buf.data();
    EXPECT_EQ(ScsiTrans(&req, 0), c.result);
    EXPECT_EQ(req.transferred, c.transferred);
  }
}

// The length comes from the top three bits of the opcode: 0x28 >> 5 is group 1 and gives 10, 0xA8
// >> 5 is group 5 and gives 12. Groups 0, 3 and 4 give 6, and groups 6 and 7 give 10.
TEST_F(ScsiTest, CdbLengthsByGroup) {
  struct Case {
    uint8_t opcode;
    uint32_t length;
  };
  const Case cases[] = {{0x00, 6}, {0x28, 10}, {0x5A, 10}, {0x7E, 6}, {0x88, 6},
                        {0xA8, 12}, {0xC0, 10}, {0xE0, 10}};
  int user = openAt(true, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.opcode));
    fake.Clear();
    uint8_t cdb[16] = {c.opcode};
    ScsiTransData req;
    req.user = user;
    req.cdb = cdb;
    ScsiTrans(&req, 0);
    // The request is sent without a length. ScsiTrans fills it in, and the bytes that reach the
    // adapter must agree with it.
    EXPECT_EQ(req.cdbLength, c.length);
    ASSERT_EQ(fake.Commands().size(), 1u);
    EXPECT_EQ(fake.Commands()[0].cdb.size(), c.length);
  }
}

TEST_F(ScsiTest, NtTimeOutBounds) {
  struct Case {
    int timeout;
    uint32_t seconds;
  };
  // The driver takes whole seconds, kept between 300 and 108000. Zero and negative values go to
  // the lower bound, 400000 ms is simply 400 s, and 200000000 ms would be 200000 s and is cut to
  // 108000.
  const Case cases[] = {{10000, 300}, {0, 300}, {-5, 300}, {400000, 400}, {200000000, 108000}};
  fake.devices = {device(0, 0, 1, "TAPE")};
  int user = openAt(false, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    fake.Clear();
    ScsiTransData req;
    req.user = user;
    req.timeout = c.timeout;
    req.cdb = kTur;
    EXPECT_EQ(ScsiTrans(&req, 0), 0);
    ASSERT_EQ(fake.Commands().size(), 1u);
    EXPECT_EQ(fake.Commands()[0].timeoutMs, c.seconds * 1000);
  }
}

TEST_F(ScsiTest, MaxQuantumAndInfo) {
  // The port allows 16 MiB, yet the quantum stays at 65536, and a lower size limit reduces it
  // further. ScsiAddrInfo below still gives the port's own figure, so the two must not be mixed
  // up.
  fake.ports[0].maxTransfer = 16 << 20;
  int user = openAt(true, 3);
  FootEnvSizeLimitOverride(0);
  EXPECT_EQ(ScsiMaxQuantum(user), 65536u);
  FootEnvSizeLimitOverride(4096);
  EXPECT_EQ(ScsiMaxQuantum(user), 4096u);
  FootEnvSizeLimitOverride(-1);
  EXPECT_EQ(ScsiMaxQuantum(user + 1), 0u);  // never opened
  ScsiInfo info;
  ASSERT_EQ(ScsiAddrInfo(user, &info), 0);
  EXPECT_EQ(info.target, 3);
  EXPECT_EQ(info.transport, 5);
  EXPECT_EQ(info.state, 'd');
  EXPECT_EQ(info.hostId, 7);
  EXPECT_EQ(info.maxTransfer, uint32_t(16 << 20));
  ScsiClose(user);
  EXPECT_EQ(ScsiMaxQuantum(user), 0u);
}

// On NT, closing leaves both the sinfo and the device handle in place, ready for the next open.
// Code that takes a non-null sinfo as proof that the user is open would be wrong here.
TEST_F(ScsiTest, NtCloseKeepsTheHandle) {
  int user = openAt(false, 0);
  HANDLE h = gScsi.users[user].sinfo->ntDevHandle;
  EXPECT_NE(h, nullptr);
  ScsiClose(user);
  ASSERT_NE(gScsi.users[user].sinfo, nullptr);
  EXPECT_EQ(gScsi.users[user].sinfo->ntDevHandle, h);
  // Takes the handle away to reach the check for it: the user opens as usual and the command then
  // fails with -313. The handle is put back at the end so that it isn't lost to the user.
  gScsi.users[user].sinfo->ntDevHandle = nullptr;
  ScsiOpen(user, 0);
  ScsiTransData req;
  req.user = user;
  req.cdb = kTur;
  EXPECT_EQ(ScsiTrans(&req, 0), -313);
  gScsi.users[user].sinfo->ntDevHandle = h;
}

// ---- Identification and names ----

TEST_F(ScsiTest, Identification) {
  struct Case {
    const char* name;
    bool aspi;
    std::vector<ScsiFakeReply> replies;
    int result;
    uint8_t identified;
    const char* product;
  };
  auto status = [](uint8_t s) { ScsiFakeReply r; r.targetStatus = s; return r; };
  auto inquiry = [](uint8_t additional) {
    ScsiFakeReply r;
    r.data = ScsiMakeInquiry(1, "KESTRUM", "DRIVE", "0100");
    r.data.resize(96, 0);
    r.data[4] = additional;
    return r;
  };
  // Scripted replies are used up in order, after which the device answers for itself. Two busy
  // replies therefore still end in "TAPE", while five use up the attempts: the result is 0 and the
  // user counts as identified, but with an empty product. No answer and a reservation conflict
  // leave it unidentified.
  const Case cases[] = {
      {"answers", true, {}, 0, 1, "TAPE"},
      {"nobody there", true, {[] { ScsiFakeReply r; r.haStatus = kHaSelectionTimeout; return r; }()}, -320, 0, ""},
      {"NT nobody there", false, {[] { ScsiFakeReply r; r.haStatus = kHaSelectionTimeout; return r; }()}, -320, 0, ""},
      {"reservation conflict", true, {status(0x18)}, 0x18, 0, ""},
      {"busy five times", true, {status(8), status(8), status(8), status(8), status(8)}, 0, 1, ""},
      {"busy then answers", true, {status(8), status(8)}, 0, 1, "TAPE"},
      {"additional length 0", true, {inquiry(0), inquiry(0)}, 0, 1, "DRIVE"},
      {"additional length 91", true, {inquiry(91), inquiry(91)}, 0, 1, "DRIVE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scsiForget();
    fake.Clear();
    fake.devices = {device(0, 0, 1, "TAPE")};
    fake.aspi = c.aspi;
    scsitest::gNTpt = c.aspi ? 0 : 1;
    ASSERT_EQ(ScsiInit(1), 0);
    for (const ScsiFakeReply& r : c.replies) fake.Script(0, 0, r);
    ScsiIdentData id;
    // Filled with a visible pattern so that an empty product proves that ScsiGetIdent cleared the
    // data on failure too.
    std::memset(&id, 0x5A, sizeof id);
    EXPECT_EQ(ScsiGetIdent(userAt(0, 0), &id), c.result);
    EXPECT_EQ(gScsi.users[userAt(0, 0)].identified, c.identified);
    EXPECT_EQ(scsitest::identText(id, 16, 16).c_str(), std::string(c.product));
    EXPECT_EQ(gScsi.users[userAt(0, 0)].state, 0);
  }
  // The long INQUIRY's lengths: 31 + 5 after a length of 0, at most 68.
  std::vector<uint32_t> lengths;
  // The fake is cleared for each case, so these are the commands of the last one. The first
  // INQUIRY asks for 6 bytes, enough to reach the additional length in byte 4; 91 + 5 = 96 is then
  // cut to 68.
  for (const auto& s : fake.Commands()) lengths.push_back(s.cdb[4]);
  EXPECT_EQ(lengths, (std::vector<uint32_t>{6, 68}));
}

TEST_F(ScsiTest, AtapiLongInquiryIs36) {
  fake.ports[0].identifier = "ATAPI";
  fake.devices = {device(0, 0, 5, "CD")};
  fake.aspi = true;
  ASSERT_EQ(ScsiInit(1), 0);
  EXPECT_EQ(gScsi.users[1].busType, 1);
  ScsiIdentData id;
  EXPECT_EQ(ScsiGetIdent(1, &id), 0);
  ASSERT_EQ(fake.Commands().size(), 2u);
  EXPECT_EQ(fake.Commands()[1].cdb[4], 36);
}

TEST_F(ScsiTest, ShortAddressesAndLocations) {
  struct Case {
    int ports;
    uint8_t busType;
    int driveForm;
    const char16_t* address;
    const char16_t* location;
  };
  // The bus number is left out of the address when there is just one bus, so the same target is
  // "3" with one port and "0:3" with two. The drive form names the bus even then. A bus type
  // without a name leaves the caller's text as it was.
  const Case cases[] = {
      {1, 2, 0, u"3", u"SCSI 3"},
      {2, 2, 0, u"0:3", u"SCSI 0:3"},
      {2, 1, 0, u"0:3", u"ATAPI 0:3"},
      {1, 2, 1, u"3", u"Bus 0, ID 3"},
      {1, 4, 0, u"3", u"USB 3"},
      {1, 3, 0, u"3", u"FireWire 3"},
      {1, 9, 0, u"3", u"unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ports << " " << int(c.busType));
    scsiForget();
    fake.ports.resize(size_t(c.ports), fake.ports[0]);
    fake.aspi = true;
    ASSERT_EQ(ScsiInit(1), 0);
    int user = userAt(0, 3);
    // Set by hand after discovery, since the fake port would otherwise decide the type.
    gScsi.users[user].busType = c.busType;
    TString addr, where(u"unchanged");
    ScsiAddrToStr(user, &addr);
    ScsiUIAddrLocation(user, &where, c.driveForm);
    EXPECT_EQ(addr.Str(), c.address);
    EXPECT_EQ(where.Str(), c.location);
  }
  // Plug-and-Play users on USB and FireWire by kind and number.
  struct Pnp {
    uint8_t kind, busType;
    const char16_t* address;
  };
  // For these users hostId holds the device number and not an initiator id, which is where the 1
  // after the colon comes from. An unknown kind shows as "?", and a kind on a bus other than USB
  // or FireWire leaves the text alone.
  for (const Pnp& p : {Pnp{1, 4, u"CD:1"}, Pnp{2, 3, u"T:1"}, Pnp{3, 4, u"L:1"}, Pnp{7, 4, u"?:1"}, Pnp{1, 2, u"kept"}}) {
    ScsiUser& u = gScsi.users[1];
    u.pnpKind = p.kind;
    u.busType = p.busType;
    u.hostId = 1;
    TString addr(u"kept");
    ScsiAddrToStr(1, &addr);
    EXPECT_EQ(addr.Str(), p.address);
  }
  gScsi.users[1].pnpKind = 0;
}

TEST_F(ScsiTest, UIEnumerationWidensWithIdentifiedDevices) {
  fake.ports[0].driver = u"aic78xx";
  scsitest::gNTpt = 1;
  ASSERT_EQ(ScsiInit(1), 0);
  // Walks all users and keeps those that the UI walk doesn't skip: asked for the user after u - 1,
  // ScsiUIEnum must give u itself.
  auto shown = [] {
    std::vector<int> t;
    for (int u = 0; (u = ScsiEnum(u));)
      if (ScsiUIEnum(u - 1) == u) t.push_back(gScsi.users[u].address[2]);
    return t;
  };
  EXPECT_EQ(shown().size(), 7u);  // 0 to 7 without the initiator
  // All 31 users exist from the start. An identified device at 9 opens the list up to id 15 and
  // one at 20 up to id 31, each time less the initiator.
  gScsi.users[userAt(0, 9)].identified = 1;
  EXPECT_EQ(shown().size(), 15u);
  gScsi.users[userAt(0, 20)].identified = 1;
  EXPECT_EQ(shown().size(), 31u);
}

// ---- The command log ----

TEST_F(ScsiTest, CommandLogFoldsRepeats) {
  int user = openAt(true, 0);
  logOn();
  const uint8_t modeSense[6] = {0x1A, 0, 0x3F, 0, 12, 0};
  uint8_t buf[12];
  auto run = [&](const uint8_t* cdb, bool fail) {
    ScsiFakeReply r;
    r.data.assign(12, 1);
    if (fail) {
      r.targetStatus = 2;
      r.sense = senseWith(5, 0, false);
    }
    fake.Script(0, 0, r);
    ScsiTransData req;
    req.user = user;
    req.cdb = cdb;
    req.dataIn = 1;
    req.dataLength = sizeof buf;
    req.data = buf;
    req.senseLength = 18;
    return ScsiTrans(&req, 0);
  };
  // The first pass is printed and the next nine are just counted. The count stays pending until
  // something different happens, which is why no "more times" line exists yet.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(run(modeSense, false), 0);
  EXPECT_EQ(countLines("Read    <1A 00 3F 00 0C 00> [12 bytes]"), 1);
  EXPECT_EQ(countLines("more times"), 0);
  // The failure ends the run: the pending 9 are written out, then the sense. The command itself is
  // not printed again, so its line count stays at 1.
  EXPECT_EQ(run(modeSense, true), -302);
  EXPECT_EQ(countLines("Read    <1A"), 1);
  EXPECT_EQ(countLines("(<1a> passed 9 more times)"), 1);
  EXPECT_EQ(countLines("Sense > 70 00 05"), 1);

  const uint8_t inquiry[6] = {0x12, 0, 0, 0, 12, 0};
  // INQUIRY is left out of the folding, so each of the three passes has its own line.
  for (int i = 0; i < 3; ++i) run(inquiry, false);
  EXPECT_EQ(countLines("Read    <12 00 00 00 0C 00>"), 3);

  // READ(10) at other addresses folds too.
  uint8_t read10[10] = {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0};
  run(read10, false);
  // Changes the block address, so the two commands differ in their bytes but still count as
  // repeats.
  read10[5] = 2;
  run(read10, false);
  EXPECT_EQ(countLines("Read    <28"), 1);
}

TEST_F(ScsiTest, CommandLogIsQuietWhenOff) {
  int user = openAt(true, 0);
  EXPECT_EQ(ScsiLogGet(), 0);
  ScsiTransData req;
  req.user = user;
  req.cdb = kTur;
  ScsiTrans(&req, 0);
  EXPECT_EQ(countLines("SCSI"), 0);
  logOn();
  EXPECT_EQ(ScsiLogGet(), 1);
  ScsiTrans(&req, 0);
  EXPECT_EQ(countLines("Command <00 00 00 00 00 00>"), 1);
}

// ---- Ignored devices ----

TEST_F(ScsiTest, IgnoresBlock) {
  ScsiIgnores list;
  // Four different bytes make the stored order visible: the block holds them as 04 03 02 01, least
  // significant first.
  list.count = 0x01020304;
  for (int i = 0; i < 68; ++i) list.flags[i] = uint8_t(i * 3);
  EXPECT_EQ(ScsiIgnoresSet(&list, sizeof list), 0);
  const std::vector<uint8_t>& block = scsitest::gBlocks["ScIG"_fc];
  // 80 bytes are 8 of header and the 72 of the structure, itself a 4-byte count and 68 flags. The
  // flags therefore start at offset 12.
  ASSERT_EQ(block.size(), 80u);
  const uint8_t head[12] = {0x2E, 0x49, 0x43, 0x53, 0x00, 0x01, 0x00, 0x01, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 12), std::vector<uint8_t>(head, head + 12));
  for (int i = 0; i < 68; ++i) EXPECT_EQ(block[size_t(12 + i)], uint8_t(i * 3));

  ScsiIgnores back;
  std::memset(&back, 0, sizeof back);
  EXPECT_EQ(ScsiIgnoresGet(&back, sizeof back), 0);
  EXPECT_EQ(std::memcmp(&back, &list, sizeof list), 0);

  struct Case {
    const char* name;
    int at;
    uint8_t value;
    int size;
    int result;
  };
  const Case cases[] = {
      {"other version", 4, 0x02, 72, kErrPersistTooNew},
      {"other tag", 0, 'X', 72, kErrPersistWrongTag},
      {"short size", -1, 0, 71, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes a good block again, so that the byte changed by one case doesn't carry over into the
    // next.
    ScsiIgnoresSet(&list, sizeof list);
    if (c.at >= 0) scsitest::gBlocks["ScIG"_fc][size_t(c.at)] = c.value;
    ScsiIgnores untouched;
    std::memset(&untouched, 0x77, sizeof untouched);
    EXPECT_EQ(ScsiIgnoresGet(&untouched, c.size), c.result);
    // A failed read must not touch the caller's buffer, not even in part.
    for (size_t i = 0; i < sizeof untouched; ++i) ASSERT_EQ(reinterpret_cast<uint8_t*>(&untouched)[i], 0x77);
  }
  EXPECT_EQ(ScsiIgnoresSet(&list, 71), -1);
  scsitest::gBlocks.clear();
  EXPECT_EQ(ScsiIgnoresGet(&back, sizeof back), -1);  // the hook's own error
}

// ---- Over the SG_IO backend, on a made scsi_generic tree ----

TEST_F(ScsiTest, UsersFromAScsiGenericTree) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/kst-scsi-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path top = tmpl;
  auto write = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text << "\n";
  };
  struct Dev {
    int sg;
    const char* hctl;
    const char* type;
    const char* model;
    const char* driver;
    const char* classEntry;
  };
  for (const Dev& d : {Dev{0, "0:0:1:0", "1", "TAPE", "st", "scsi_tape/st0"},
                       Dev{1, "0:0:2:0", "8", "CHANGER", "ch", "scsi_changer/sch0"},
                       Dev{2, "0:0:3:0", "0", "DISK", "", ""},
                       Dev{3, "0:0:4:0", "5", "CD", "sr", "block/sr0"}}) {
    fs::path dev = top / "devices" / d.hctl;
    write(dev / "type", d.type);
    write(dev / "vendor", "KESTRUM");
    write(dev / "model", d.model);
    write(dev / "rev", "0100");
    if (*d.driver) {
      fs::create_directories(top / "drivers" / d.driver);
      // A relative link is resolved from the folder that holds it: from devices/0:0:1:0, two steps
      // up is the top of the tree. The device link below starts one level deeper and so needs
      // three.
      fs::create_directory_symlink(fs::path("../../drivers") / d.driver, dev / "driver");
      fs::create_directories(dev / d.classEntry);
    }
    fs::path sg = top / "class/scsi_generic" / ("sg" + std::to_string(d.sg));
    fs::create_directories(sg);
    fs::create_directory_symlink(fs::path("../../../devices") / d.hctl, sg / "device");
  }
  write(top / "class/scsi_host/host0/proc_name", "mptspi");
  ScsiSgBackend sg((top / "class/scsi_generic").string(), (top / "dev").string());
  ScsiSetBackend(&sg);

  ASSERT_EQ(ScsiInit(1), 0);
  TString name;
  ScsiGetName(-1, &name);
  EXPECT_EQ(name.Str(), u"NT SCSI pass-through");
  EXPECT_EQ(gScsi.userCount - 1, 31);  // ids 0 to 31 but the initiator 7
  // No device node answers here: a claimed device without a class device is
  // identified from what the port kept; the others find nobody.
  struct Case {
    int target;
    int result;
    const char* product;
    bool claimed, classHandle;
  };
  // Target 0 has no device, so its user holds the port's handle. The cases compare against it to
  // tell a class device's own handle from the shared one.
  HANDLE port = gScsi.users[userAt(0, 0)].sinfo->ntDevHandle;
  for (const Case& c : {Case{1, -320, "", true, true}, Case{2, -320, "", true, true}, Case{3, -320, "", false, false},
                        Case{4, 0, "CD", true, false}, Case{5, -320, "", false, false}}) {
    SCOPED_TRACE(c.target);
    int user = userAt(0, c.target);
    ASSERT_NE(user, 0);
    ScsiSinfo* si = gScsi.users[user].sinfo;
    EXPECT_EQ(bool(si->claimed), c.claimed);
    EXPECT_EQ(si->ntDevHandle != nullptr && si->ntDevHandle != port, c.classHandle);
    ScsiIdentData id;
    EXPECT_EQ(ScsiGetIdent(user, &id), c.result);
    EXPECT_EQ(scsitest::identText(id, 16, 16), c.product);
    TString where;
    ScsiUIAddrLocation(user, &where, 0);
    EXPECT_EQ(where.ToUtf8(), "SCSI " + std::to_string(c.target));
  }
  // The users are dropped while the backend that gave them their handles is still set. The fake
  // then goes back in before sg, a local object, is destroyed and leaves a dangling pointer
  // behind.
  scsiForget();
  ScsiSetBackend(&fake);
  fs::remove_all(top);
}
