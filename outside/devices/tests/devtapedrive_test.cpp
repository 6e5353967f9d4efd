// Tape drives: a tape put in while a request waits, segments between file marks, and
// reading them back forward only.
#include <thread>

#include "devfixture.h"

namespace {

constexpr uint32_t kTape = "KTTp"_fc;

class TapeDrive : public DevicesTest {
 protected:
  void SetUp() override {
    DevicesTest::SetUp();
    AddDrive(kTape, "tapes", u"Tape 0");
  }
  // A blank tape of the capacity.
  void MakeTape(const std::string& name, uint64_t capacity) {
    // Creates the file when it is missing; Format then lays out the blank tape through the
    // descriptor.
    int fd = open((media_ + "/" + name).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(DevTapeMedium::Format(fd, capacity), 0);
    close(fd);
  }
  // The tape's contents as records: data lengths, and -1 for a mark.
  std::vector<long> Records(const std::string& name) {
    int fd = open((media_ + "/" + name).c_str(), O_RDONLY);
    DevTapeMedium t(fd);
    EXPECT_EQ(t.Load(), 0);
    std::vector<long> out;
    // The buffer is larger than any tape made here, so one read can take a whole run of data up to
    // its mark.
    Bytes b(1 << 20);
    for (;;) {
      size_t got = 0;
      int r = t.Read(b.data(), b.size(), &got);
      // One read can give both data and the mark that ends it, so the length goes in before the
      // -1. Any result other than a mark ends the loop.
      if (got) out.push_back(long(got));
      if (r == kDevFileMark) out.push_back(-1);
      if (r != kDevFileMark) break;
    }
    close(fd);
    return out;
  }
  std::pair<uint32_t, uint32_t> Tell(ModuleData* driver) {
    uint32_t position = 0, block = 0;
    EXPECT_EQ(driver->send("DVTl"_fc, &position, &block), 0);
    return {position, block};
  }
};

TEST_F(TapeDrive, SegmentsLieBetweenFileMarks) {
  MakeTape("t1", 64 * 1024);
  req_.want.packedName = TString(u"1-Set");
  // Request below holds this thread until a tape is there, so the loading has to come from another
  // one.
  std::thread user([this] {
    ASSERT_TRUE(req_.WaitFor("RDCn", 1));
    DevDriveLoad(drive_, TString(u"t1"));
  });
  ModuleData *driver = nullptr, *device = nullptr;
  ASSERT_EQ(Request(kTape, &driver, &device), 0);
  user.join();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->send("DVGF"_fc), intptr_t(kDevFlagLargeBuffers | kDevFlagForwardOnly));
  DevStatus st;
  device->send("DVGS"_fc, &st);
  EXPECT_EQ(st.code, kDevBlankMedium);
  EXPECT_EQ(st.capacityBlocks, 128u);
  EXPECT_EQ(st.kindByte, kDevKindTape);

  ASSERT_EQ(WriteSegment(driver, Pattern(0, 3000)), 0);
  // 3000 bytes round up to 6 blocks of 512. The position runs on over all segments, without header
  // or marks, while the block count starts again in each: 2000 more bytes give 10 and 4.
  EXPECT_EQ(Tell(driver), std::make_pair(6u, 6u));
  ASSERT_EQ(WriteSegment(driver, Pattern(1, 2000)), 0);
  EXPECT_EQ(Tell(driver), std::make_pair(10u, 4u));
  // 117 blocks are left; the two file marks take nothing from the capacity.
  EXPECT_EQ(driver->send("DVGf"_fc), 128 - 1 - 10);  // the header takes a block
  uint64_t id = 0;
  // The id is taken before the release, so that the next request can ask for this very tape.
  driver->send("Guid"_fc, &id);
  EXPECT_EQ(RunRelease(set_, device, kTape), 0);
  EXPECT_EQ(Records("t1"), (std::vector<long>{512, -1, 3072, -1, 2048, -1}));

  req_.want.mediumId = id;
  ASSERT_EQ(Request(kTape, &driver, &device), 0);
  int code = 0;
  // The read asks for 5000 bytes but stops at the mark after 2048, the last 48 of them zero
  // padding.
  EXPECT_EQ(ReadSegment(driver, 0, 5000, &code, 1), [] {
    Bytes b = Pattern(1, 2000);
    b.resize(2048, 0);
    return b;
  }());
  EXPECT_EQ(code, kDevFileMark);
  EXPECT_EQ(ReadSegment(driver, 0, 10, &code, 2), Bytes());
  EXPECT_EQ(code, kDevEndOfData);

  // The first segment, then the next where the tape stands, as the input stage moves.
  TDeviceQueue* q = OpenReading(driver, 0, 0, &code);
  ASSERT_EQ(code, 0);
  Bytes b(4000);
  size_t n = b.size();
  EXPECT_EQ(q->Get(b.data(), &n), kDevFileMark);
  EXPECT_EQ(n, 3072u);
  ASSERT_EQ(driver->send("DVCr"_fc), 0);
  q->SetOffset(0);
  q->Reset();
  ASSERT_EQ(driver->send("DVSC"_fc), 0);
  // Six blocks lie behind the tape, and none of the second segment has been read yet.
  EXPECT_EQ(Tell(driver), std::make_pair(6u, 0u));
  ASSERT_EQ(driver->send("DVOp"_fc, 1, 1, &q), 0);
  ASSERT_EQ(q->Open(kDevBlockSize, kDevTransferSize, kDevQueueRead), 0);
  n = 10;
  EXPECT_EQ(q->Get(b.data(), &n), 0);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 10), Pattern(1, 10));
  EXPECT_EQ(driver->send("DVRS"_fc, 1), 0);  // back within the segment
  n = 10;
  EXPECT_EQ(q->Get(b.data(), &n), 0);
  // This segment's pattern starts at 1, so its block 1 starts at 1 + 512 = 513.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 10), Pattern(513, 10));
  q->Close(0);
  EXPECT_EQ(RunRelease(set_, device, kTape), 0);
}

TEST_F(TapeDrive, AFullTapeEndsTheMedium) {
  MakeTape("t1", 8 * 1024);
  ASSERT_EQ(DevDriveLoad(drive_, TString(u"t1")), 0);
  req_.want.packedName = TString(u"1-Set");
  ModuleData *driver = nullptr, *device = nullptr;
  ASSERT_EQ(Request(kTape, &driver, &device), 0);
  int r = WriteSegment(driver, Pattern(0, 20000));
  // 16 blocks less the header leave 7680 bytes, too few for 20000. The code is not a fatal one,
  // and the data that fitted still gets its closing mark.
  EXPECT_EQ(r, kDevEndOfMedium);
  EXPECT_EQ(DevFatal(r), 0);
  EXPECT_EQ(RunRelease(set_, device, kTape), 0);
  EXPECT_EQ(Records("t1"), (std::vector<long>{512, -1, 8192 - 512, -1}));
}

}  // namespace
