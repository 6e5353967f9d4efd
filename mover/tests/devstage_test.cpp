// The device output and input stages over the file device.
#include <string>
#include <vector>

#include "mover/blocks.h"
#include "devices/devtape.h"
#include "mover/devstage.h"
#include "outside/devices/tests/devfixture.h"
#include "outside/devices/tests/filesizelimit.h"
#include "stage_fixture.h"

namespace {

constexpr uint32_t kFileKind = "KTPf"_fc;
constexpr uint32_t kLimit = 4 * 1024 * 1024;

// Bytes in which no four bytes of 1..127 ever stand in a row.
Bytes Garbage(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = i % 3 == 2 ? uint8_t(0x80 | i) : uint8_t('a' + i % 26);
  return b;
}

Bytes Head(const char* magic, uint32_t length) {
  Bytes b(magic, magic + 4);
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(length >> (8 * i)));
  return b;
}

void Append(Bytes* to, const Bytes& b) { to->insert(to->end(), b.begin(), b.end()); }

class DevStageTest : public DevicesTest {
 protected:
  void SetUp() override {
    DevicesTest::SetUp();
    Reports().clear();
    static ClassData* execClass = [] {
      ClassData* cls = Subclass(Root());
      ModDefine(cls, "EnEf"_fc, Hnd<recordError>);
      return cls;
    }();
    execution_ = NewOf(execClass);
    block_.execution = execution_;
    Acquire();
    ASSERT_NE(device_, nullptr);
  }
  // Logs in the device the stages use.
  virtual void Acquire() {
    path_ = MakeDataFile(0);
    ASSERT_EQ(Request(kind_, &driver_, &device_), 0);
  }
  void TearDown() override {
    for (ModuleData* s : {xop_, xip_}) {
      if (!s) continue;
      s->send("PDsP"_fc);
      s->send("Dspo"_fc);
    }
    if (device_) {
      EXPECT_EQ(RunRelease(set_, device_, kind_), 0);
    }
    execution_->send("Dspo"_fc);
    DevicesTest::TearDown();
  }

  // Writes the bytes as one segment at the member's start and closes the output.
  void WriteSegment(const Bytes& data) {
    xop_ = NewOf(gXopClass);
    xop_->send("Setu"_fc, kLimit, &block_, nullptr);
    ASSERT_EQ(xop_->send("ArSV"_fc, driver_, uint64_t(0), 0, 0), 0);
    ASSERT_EQ(xop_->send("ArWr"_fc, data.data(), uint64_t(data.size())), 0);
    ASSERT_EQ(xop_->send("ArFl"_fc), 0);
    uint64_t position = 1, offset = 0;
    ASSERT_EQ(xop_->send("Arll"_fc, &position, &offset), 0);
    EXPECT_EQ(offset, (data.size() + 511) / 512 * 512);  // padded to the block
    xop_->send("ArCD"_fc);
  }
  void OpenInput(uint32_t limit = kLimit) {
    xip_ = NewOf(gXipClass);
    xip_->send("Setu"_fc, limit, &block_, nullptr, 1);
    ASSERT_EQ(xip_->send("ArSV"_fc, driver_, uint64_t(0), 0), 0);
  }
  Bytes Read(size_t n, int expect = 0) {
    Bytes b(n);
    EXPECT_EQ(xip_->send("ArRd"_fc, b.data(), uint64_t(n)), expect);
    return b;
  }
  uint64_t Offset() {
    uint64_t position = 0, offset = 0;
    xip_->send("Arll"_fc, &position, &offset);
    return offset;
  }

  // Puts a descriptor of the member file opened with flags in place of the device's own.
  void ReplaceDescriptor(int flags) {
    int fd = open(path_.c_str(), flags);
    ASSERT_GE(dup2(fd, DevSessionOf(driver_)->fd), 0);
    close(fd);
  }

  uint32_t kind_ = kFileKind;
  std::string path_;
  ENGINE_HDR block_;
  ModuleData* execution_ = nullptr;
  ModuleData* driver_ = nullptr;
  ModuleData* device_ = nullptr;
  ModuleData* xop_ = nullptr;
  ModuleData* xip_ = nullptr;
};

TEST(SignatureScanTest, FindsFourBytesBeforeAZero) {
  struct Case {
    Bytes bytes;
    bool found;
    uint32_t value;
    size_t used;
  };
  const Case cases[] = {
      {{'x', 'F', 'i', 'l', 'e', 0}, true, "File"_fc, 6},
      {{'F', 0x80, 'i', 'l', 'e', 0}, false, 0, 6},
      {{'i', 'l', 'e', 0, 'C', 'o', 'n', 't', 0}, true, "Cont"_fc, 9},
      {{'S', 'g', 'm', 0, 0}, false, 0, 5},
  };
  for (const Case& c : cases) {
    SignatureScan scan;
    uint32_t value = 0;
    size_t used = 0;
    bool found = false;
    while (!found && used < c.bytes.size()) found = scan.Feed(c.bytes[used++], &value);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(used, c.used);
    if (found) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(StageBufferTest, SizesFromTheDeviceAndTheEnvironment) {
  const struct {
    const char* name;
    uint32_t flags, transfer, limit;
    uint64_t envLimit;
    uint32_t low, high;
  } cases[] = {
      {"large, no environment limit", kDevFlagLargeBuffers, 32768, 20 << 20, 0, 131072, 8388608},
      {"large, the buffer limit", kDevFlagLargeBuffers, 1 << 20, 3 << 20, 0, 2 << 20, 3 << 20},
      {"large, the environment's smaller", kDevFlagLargeBuffers, 32768, 20 << 20, 1 << 20, 131072, 1 << 20},
      {"large, the environment's larger", kDevFlagLargeBuffers, 32768, 3 << 20, uint64_t(1) << 40, 131072,
       3 << 20},
      {"small device", 0, 4096, 20 << 20, 0, 4096, 32 * 4096},
      {"small device, environment limit", 0, 4096, 20 << 20, 65536, 4096, 32 * 4096},
  };
  for (const auto& c : cases) {
    const StageBufferRange r = StageBuffer(c.flags, c.transfer, c.limit, c.envLimit);
    EXPECT_EQ(r.low, c.low) << c.name;
    EXPECT_EQ(r.high, c.high) << c.name;
  }
}

// The search finds the next head after garbage, and after a zeroed block.
TEST_F(DevStageTest, SignatureSearchResynchronises) {
  Bytes data = Garbage(700);
  Append(&data, Head("File", 56));
  data.resize(2048, 0);  // a zeroed block and more
  Append(&data, Garbage(5));
  Append(&data, Head("Sgmt", 1200));
  Append(&data, Garbage(100));
  WriteSegment(data);
  OpenInput();

  uint64_t count = 0;
  uint32_t signature = 0;
  ASSERT_EQ(xip_->send("ArSi"_fc, &count, &signature), 0);
  EXPECT_EQ(signature, "File"_fc);
  EXPECT_EQ(count, 705u);
  EXPECT_EQ(Offset(), 705u);
  EXPECT_EQ(Read(3), Bytes({0, 0, 56}));

  ASSERT_EQ(xip_->send("ArSi"_fc, &count, &signature), 0);
  EXPECT_EQ(signature, "Sgmt"_fc);
  EXPECT_EQ(Offset(), 2048u + 5 + 5);
  EXPECT_EQ(Read(3), Bytes({0, 0x04, 0xB0}));
  EXPECT_TRUE(Reports().empty());
}

// Seeks back and forward; the end of the data is answered without a report.
TEST_F(DevStageTest, SeeksAndReadsToTheEnd) {
  const Bytes data = Pattern(0, 64 * 1024);
  WriteSegment(data);
  OpenInput();
  EXPECT_EQ(Read(1000), Bytes(data.begin(), data.begin() + 1000));
  ASSERT_EQ(xip_->send("ArSk"_fc, uint64_t(900)), 0);  // 100 back
  EXPECT_EQ(Offset(), 900u);
  EXPECT_EQ(Read(10), Bytes(data.begin() + 900, data.begin() + 910));
  ASSERT_EQ(xip_->send("ArSk"_fc, uint64_t(50000)), 0);
  EXPECT_EQ(Read(10), Bytes(data.begin() + 50000, data.begin() + 50010));
  ASSERT_EQ(xip_->send("ArSk"_fc, uint64_t(60000)), 0);
  Read(10000, kDevEndOfData);
  EXPECT_EQ(xip_->send("ArSk"_fc, uint64_t(1) << 20), kDevEndOfData);
  EXPECT_TRUE(Reports().empty());
}

// A flush pads the segment to the block with zeros.
TEST_F(DevStageTest, FlushPadsToTheBlock) {
  const Bytes data = Pattern(5, 1000);
  WriteSegment(data);
  OpenInput();
  Bytes want = data;
  want.resize(1024, 0);
  EXPECT_EQ(Read(1024), want);
  uint64_t address = 1000;
  xip_->send("ArAA"_fc, &address);
  EXPECT_EQ(address, 1024u);
}

// A second segment follows the first, the output closed in between as an executor
// does (the stage keeps the device and opens it again where it stands); the input
// steps to it and back, also from a closed device.
TEST_F(DevStageTest, SegmentsFollowOneAnother) {
  const Bytes first = Pattern(1, 1000), second = Pattern(2, 3000);
  xop_ = NewOf(gXopClass);
  xop_->send("Setu"_fc, kLimit, &block_, nullptr);
  ASSERT_EQ(xop_->send("ArSV"_fc, driver_, uint64_t(0), 0, 0), 0);
  ASSERT_EQ(xop_->send("ArWr"_fc, first.data(), uint64_t(first.size())), 0);
  ASSERT_EQ(xop_->send("ArFl"_fc), 0);
  xop_->send("ArCD"_fc);
  ASSERT_EQ(xop_->send("ArSS"_fc), 0);
  uint64_t position = 0, offset = 1;
  ASSERT_EQ(xop_->send("Arll"_fc, &position, &offset), 0);
  EXPECT_EQ(position, 2u);  // blocks after the first segment
  EXPECT_EQ(offset, 0u);
  ASSERT_EQ(xop_->send("ArWr"_fc, second.data(), uint64_t(second.size())), 0);
  ASSERT_EQ(xop_->send("ArFl"_fc), 0);
  xop_->send("ArCD"_fc);
  xop_->send("ArCD"_fc);  // closed already: nothing more

  OpenInput();
  Bytes padded = first;
  padded.resize(1024, 0);
  EXPECT_EQ(Read(1024), padded);  // a disk's next segment begins where the reader stands
  // Closed where it stands, as a scanner does at a file mark: the input keeps its
  // queue, tells where it stopped and opens the next segment there; it reads nothing
  // while closed.
  xip_->send("ArCD"_fc);
  xip_->send("ArCD"_fc);
  position = 0, offset = 0;
  ASSERT_EQ(xip_->send("Arll"_fc, &position, &offset), 0);
  EXPECT_EQ(offset, 1024u);
  Read(1, -100);
  ASSERT_EQ(xip_->send("ArSS"_fc), 0);
  EXPECT_EQ(Offset(), 0u);
  EXPECT_EQ(Read(3000), second);
  xip_->send("ArCD"_fc);
  ASSERT_EQ(xip_->send("ArSg"_fc, uint64_t(0), 0), 0);
  EXPECT_EQ(Read(1000), first);
  ASSERT_EQ(xip_->send("ArSg"_fc, uint64_t(2), 1), 0);
  EXPECT_EQ(Read(10), Bytes(second.begin(), second.begin() + 10));
}

// A full medium under the output ends the writing with the end-of-medium code, which is not
// fatal, and the bytes written before it read back.
TEST_F(DevStageTest, AFullMediumEndsTheOutputAndKeepsWhatWasWritten) {
  const Bytes data = Pattern(3, 1u << 20);
  xop_ = NewOf(gXopClass);
  xop_->send("Setu"_fc, kLimit, &block_, nullptr);
  ASSERT_EQ(xop_->send("ArSV"_fc, driver_, uint64_t(0), 0, 0), 0);
  int r = 0;
  {
    FileSizeLimit limit(kDevFileDataOffset + 64 * 1024);
    r = int(xop_->send("ArWr"_fc, data.data(), uint64_t(data.size())));
    if (r == 0) r = int(xop_->send("ArFl"_fc));
  }
  EXPECT_EQ(r, kDevEndOfMedium);
  EXPECT_EQ(DevFatal(r), 0);
  xop_->send("ArCD"_fc);

  OpenInput();
  EXPECT_EQ(Read(64 * 1024), Bytes(data.begin(), data.begin() + 64 * 1024));
}

// A write error is answered to the caller, who reports it: the stage itself reports
// nothing and the code is fatal.
TEST_F(DevStageTest, AWriteErrorIsAnsweredNotReported) {
  const Bytes data = Pattern(4, 3u << 20);
  xop_ = NewOf(gXopClass);
  xop_->send("Setu"_fc, kLimit, &block_, nullptr);
  ASSERT_EQ(xop_->send("ArSV"_fc, driver_, uint64_t(0), 0, 0), 0);
  ReplaceDescriptor(O_RDONLY);
  int r = int(xop_->send("ArWr"_fc, data.data(), uint64_t(data.size())));
  if (r == 0) r = int(xop_->send("ArFl"_fc));
  EXPECT_EQ(r, kErrWriteFault);
  EXPECT_NE(DevFatal(r), 0);
  uint64_t position = 1, offset = 1;
  xop_->send("Arll"_fc, &position, &offset);
  EXPECT_EQ(position, 0u);
  EXPECT_TRUE(Reports().empty());
}

intptr_t ReadAllTask(const intptr_t* w) {
  ModuleData* xip = reinterpret_cast<ModuleData*>(w[0]);
  Bytes* b = reinterpret_cast<Bytes*>(w[1]);
  xip->send("ArRd"_fc, b->data(), uint64_t(b->size()));
  ADD_FAILURE() << "a fatal read error goes on";
  return 0;
}

// A fatal read error is reported to the execution, marks the source failed and ends the
// operation's task with its code.
TEST_F(DevStageTest, AFatalReadErrorEndsTheOperation) {
  Bytes data = Pattern(6, 8u << 20);
  WriteSegment(data);
  OpenInput(2u << 20);  // the transfer reads ahead no more than the buffer
  EXPECT_EQ(Read(1000), Bytes(data.begin(), data.begin() + 1000));
  ReplaceDescriptor(O_WRONLY);
  EXPECT_EQ(Thread()->TaskCall("EnOp"_fc, ReadAllTask, xip_, &data), kErrReadFault);
  EXPECT_EQ(block_.sourceFailed, 1u);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].cls, 7);
}

// A block that fails its check is a read error: reported (class 7), not fatal, the
// bytes before it given; a seek past it reads on.
TEST_F(DevStageTest, ABadBlockIsReportedAndReadingGoesOnElsewhere) {
  const Bytes data = Pattern(3, 4 * 65536);
  WriteSegment(data);
  constexpr uint64_t kAt = 1024;
  Bytes file = ReadAt(path_, kAt, kDevFileDataOffset - kAt + data.size());
  setState_.checks = {65536, file.size(), {}};
  for (size_t at = 0; at < file.size(); at += 65536)
    setState_.checks.crcs.push_back(Crc32cUpdate(0, file.data() + at, std::min<size_t>(65536, file.size() - at)));
  setState_.checksAt = kAt;
  setState_.checksCode = 0;
  const int fd = open(path_.c_str(), O_WRONLY);
  const uint8_t bad = 0xEE;
  ASSERT_EQ(pwrite(fd, &bad, 1, off_t(kAt + 65536 + 9)), 1);  // check block 1
  close(fd);
  OpenInput();
  const size_t before = size_t(kAt + 65536 - kDevFileDataOffset);
  EXPECT_EQ(Read(before), Bytes(data.begin(), data.begin() + long(before)));
  Read(100, kDevBadBlock);
  EXPECT_EQ(block_.sourceFailed, 0u);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].cls, 7);
  const uint64_t past = before + 65536;
  ASSERT_EQ(xip_->send("ArSk"_fc, past), 0);
  EXPECT_EQ(Read(data.size() - past), Bytes(data.begin() + long(past), data.end()));
  EXPECT_EQ(Reports().size(), 1u);
}

// A tape moves forward only: a seek ahead reads its way there, a seek back rewinds to
// the block and reads forward.
class TapeStageTest : public DevStageTest {
 protected:
  void Acquire() override {
    kind_ = "KTTp"_fc;
    AddDrive(kind_, "tapes", u"Tape 0");
    int fd = open((media_ + "/t1").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(DevTapeMedium::Format(fd, 64u << 20), 0);
    close(fd);
    ASSERT_EQ(DevDriveLoad(drive_, TString(u"t1")), 0);
    req_.want.packedName = TString(u"1-Set");
    ASSERT_EQ(Request(kind_, &driver_, &device_), 0);
  }
};

TEST_F(TapeStageTest, SeeksOnAForwardOnlyDevice) {
  const Bytes data = Pattern(7, 3u << 20);
  WriteSegment(data);
  EXPECT_NE(device_->send("DVGF"_fc) & kDevFlagForwardOnly, 0);
  OpenInput();
  EXPECT_EQ(Read(10), Bytes(data.begin(), data.begin() + 10));
  const struct {
    uint64_t to;
  } seeks[] = {{(1u << 20) + 10}, {(1u << 20) - 90}, {(2u << 20) + 777}, {5}};
  for (const auto& k : seeks) {
    ASSERT_EQ(xip_->send("ArSk"_fc, k.to), 0) << k.to;
    EXPECT_EQ(Offset(), k.to);
    EXPECT_EQ(Read(10), Bytes(data.begin() + long(k.to), data.begin() + long(k.to) + 10)) << k.to;
  }
  EXPECT_TRUE(Reports().empty());
}

// A flush that meets the end of the medium leaves the offset at what the medium holds,
// so the tell that follows answers where the segment really ends.
TEST_F(DevStageTest, AFailedFlushTellsWhatIsOnTheMedium) {
  const Bytes data = Pattern(8, 512 * 1024);  // less than a transfer: it waits for the flush
  xop_ = NewOf(gXopClass);
  xop_->send("Setu"_fc, kLimit, &block_, nullptr);
  ASSERT_EQ(xop_->send("ArSV"_fc, driver_, uint64_t(0), 0, 0), 0);
  {
    FileSizeLimit limit(kDevFileDataOffset + 64 * 1024);
    ASSERT_EQ(xop_->send("ArWr"_fc, data.data(), uint64_t(data.size())), 0);
    EXPECT_EQ(xop_->send("ArFl"_fc), kDevEndOfMedium);
  }
  uint64_t position = 0, offset = 0;
  EXPECT_EQ(xop_->send("Arll"_fc, &position, &offset), 0);
  EXPECT_EQ(offset, 64u * 1024);
  EXPECT_EQ(position, 128u);
}

}  // namespace
