// The file device: the set's data file as the member, through the set's selectors.
#include <sys/stat.h>

#include <functional>

#include "devfixture.h"
#include "filesizelimit.h"
#include "spine/synch.h"

namespace {

constexpr uint32_t kFile = "KTPf"_fc;

class FileDevice : public DevicesTest {
 protected:
  // Logs the file device in for the member with the id (0: a new member).
  void Login(uint64_t id = 0) {
    req_.want.mediumId = id;
    ASSERT_EQ(Request(kFile, &driver_, &device_), 0);
    ASSERT_NE(device_, nullptr);
  }
  void Logout() {
    if (device_) {
      EXPECT_EQ(RunRelease(set_, device_, kFile), 0);
    }
    device_ = driver_ = nullptr;
  }
  void TearDown() override {
    Logout();
    DevicesTest::TearDown();
  }
  DevMediaHeader Header() {
    DevMediaHeader h;
    int fd = open(path_.c_str(), O_RDONLY);
    EXPECT_EQ(DevHeaderLoad(fd, kDevDataFileHeaderOffset, &h), 0);
    close(fd);
    return h;
  }
  std::pair<uint32_t, uint32_t> Tell() {
    uint32_t position = 0, block = 0;
    EXPECT_EQ(driver_->send("DVTl"_fc, &position, &block), 0);
    return {position, block};
  }

  std::string path_;
  ModuleData* driver_ = nullptr;
  ModuleData* device_ = nullptr;
};

Bytes Padded(Bytes b) {
  b.resize((b.size() + kDevBlockSize - 1) / kDevBlockSize * kDevBlockSize, 0);
  return b;
}

// A new member: the first write tells the set, names the data file and writes after the
// header; segments follow one another; the member is found again by its id.
TEST_F(FileDevice, WritesTheMemberIntoTheDataFile) {
  path_ = MakeDataFile(700);
  Login();
  DevStatus st;
  ASSERT_EQ(device_->send("DVGS"_fc, &st), 0);
  EXPECT_EQ(st.code, kDevBlankMedium);
  EXPECT_EQ(st.kindByte, kDevKindFile);
  EXPECT_EQ(st.blockSize, kDevBlockSize);
  EXPECT_EQ(device_->send("DVGF"_fc), intptr_t(kDevFlagLargeBuffers));

  ASSERT_EQ(WriteSegment(driver_, Pattern(0, 5000)), 0);
  EXPECT_EQ(Tell(), std::make_pair(10u, 10u));
  ASSERT_EQ(WriteSegment(driver_, Pattern(9, 100)), 0);
  EXPECT_EQ(Tell(), std::make_pair(11u, 1u));
  EXPECT_EQ(setState_.starts, 1);
  EXPECT_GT(driver_->send("DVGf"_fc), 0);
  TSynch started;
  int result = 1;
  driver_->post("DVSt"_fc, 0, &started, &result);  // answered through the synch
  started.Block();
  EXPECT_EQ(result, 0);

  EXPECT_EQ(ReadAt(path_, 0, 700), [] {
    Bytes b = Pattern(1u << 20, 700);
    std::fill(b.begin(), b.begin() + 4, 0);  // the set's start of a data write
    return b;
  }());
  DevMediaHeader h = Header();
  EXPECT_EQ(h.medium, kDevMediumDataFile);
  EXPECT_EQ(h.setKind, kFile);
  EXPECT_EQ(h.mediumName, TString(u"Set"));
  EXPECT_EQ(h.setName, TString(u"Set"));
  EXPECT_EQ(h.blockSize, kDevBlockSize);
  Bytes both = Padded(Pattern(0, 5000));
  Bytes second = Padded(Pattern(9, 100));
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(ReadAt(path_, kDevFileDataOffset, 10000), both);
  uint64_t id = 0;
  driver_->send("Guid"_fc, &id);
  EXPECT_EQ(id, h.memberId);
  Logout();

  Login(h.memberId);
  int code = 0;
  EXPECT_EQ(ReadSegment(driver_, 10, 1000, &code), second);
  EXPECT_EQ(code, kDevEndOfData);
  Logout();

  // A second member is not in place.
  req_.choice = -1;
  req_.want.member = 1;
  EXPECT_EQ(Request(kFile, &driver_, &device_), 0);
  EXPECT_EQ(device_, nullptr);
}

// A data file that cannot serve the request fails the login at once with its reason and
// touches nothing: another member's id, another set's or kind's header, a damaged header.
TEST_F(FileDevice, ADataFileOfAnotherMemberOrSetOrDamagedFailsTheLogin) {
  path_ = MakeDataFile(100);
  Login();
  ASSERT_EQ(WriteSegment(driver_, Pattern(0, 1024)), 0);
  Logout();
  const DevMediaHeader h = Header();
  auto rewrite = [&](const DevMediaHeader& other) {
    int fd = open(path_.c_str(), O_RDWR);
    EXPECT_EQ(DevHeaderStore(fd, kDevDataFileHeaderOffset, other), 0);
    close(fd);
  };
  DevMediaHeader otherSet = h, otherKind = h;
  otherSet.setName = TString(u"Other");
  otherKind.setKind = "KTTp"_fc;
  const struct {
    const char* name;
    std::function<void()> change;
    uint64_t id;
    int code;
  } cases[] = {
      {"another member", [] {}, h.memberId + 1, kDevWrongMember},
      {"another set", [&] { rewrite(otherSet); }, h.memberId, kDevWrongSet},
      {"another kind", [&] { rewrite(otherKind); }, 0, kDevWrongSet},
      {"damaged header",
       [&] {
         int fd = open(path_.c_str(), O_RDWR);
         EXPECT_EQ(pwrite(fd, "damage", 6, off_t(kDevDataFileHeaderOffset)), 6);
         close(fd);
       },
       0, kDevDamagedHeader},
  };
  for (const auto& c : cases) {
    c.change();
    const Bytes before = ReadAt(path_, 0, 1u << 20);
    req_.calls.clear();
    req_.want.mediumId = c.id;
    EXPECT_EQ(Request(kFile, &driver_, &device_), c.code) << c.name;
    EXPECT_EQ(device_, nullptr) << c.name;
    EXPECT_EQ(req_.Folded(), std::vector<std::string>{"RDNx"}) << c.name;
    EXPECT_EQ(ReadAt(path_, 0, 1u << 20), before) << c.name;
  }
  // The place of the header all zero, or data ending before the header's end: blank.
  int fd = open(path_.c_str(), O_RDWR);
  const Bytes zero(kDevHeaderSize, 0);
  ASSERT_EQ(pwrite(fd, zero.data(), zero.size(), off_t(kDevDataFileHeaderOffset)), ssize_t(zero.size()));
  close(fd);
  Login();
  DevStatus st;
  device_->send("DVGS"_fc, &st);
  EXPECT_EQ(st.code, kDevBlankMedium);
}

// While the set's catalog follows its data, reading ends at the data and nothing is written.
TEST_F(FileDevice, TheSetsCatalogIsNeverTouched) {
  path_ = MakeDataFile(100);
  Login();
  ASSERT_EQ(WriteSegment(driver_, Pattern(0, 4096)), 0);
  Bytes file = ReadAt(path_, 0, 1u << 20);
  setState_.dataSize = kDevFileDataOffset + 2048;
  int code = 0;
  EXPECT_EQ(ReadSegment(driver_, 0, 4096, &code), Pattern(0, 2048));
  EXPECT_EQ(code, kDevEndOfData);
  EXPECT_EQ(ReadSegment(driver_, 5, 10, &code), Bytes());
  EXPECT_EQ(code, kDevEndOfData);
  TDeviceQueue* q = nullptr;
  EXPECT_EQ(driver_->send("DVOp"_fc, 0, -1, &q), kErrLocked);
  DevMediaCreateData desc;
  EXPECT_EQ(device_->send("DVIn"_fc, 0, 0, &desc), kErrLocked);
  EXPECT_EQ(ReadAt(path_, 0, 1u << 20), file);
}

// Initialising the medium names it anew, with the cipher description, and drops its data.
TEST_F(FileDevice, InitialisingRenamesTheMember) {
  path_ = MakeDataFile(2000);
  Login();
  ASSERT_EQ(WriteSegment(driver_, Pattern(0, 4096)), 0);
  uint64_t before = Header().memberId;
  DevMediaCreateData desc;
  desc.name = desc.setName = TString(u"Renamed");
  desc.cipher.SetType(kCipherTypeSimple);
  desc.cipher.SetKeyHash(0x1234);
  ASSERT_EQ(device_->send("DVIn"_fc, 0, 0, &desc), 0);
  DevMediaHeader h = Header();
  EXPECT_NE(h.memberId, before);
  EXPECT_EQ(h.mediumName, TString(u"Renamed"));
  EXPECT_EQ(ReadAt(path_, 0, 1u << 20).size(), kDevFileDataOffset);
  TCipher c;
  ASSERT_EQ(device_->send("DVGY"_fc, &c), 0);
  EXPECT_EQ(c.Type(), kCipherTypeSimple);
  EXPECT_EQ(c.KeyHash(), 0x1234u);
  DevStatus st;
  device_->send("DVGS"_fc, &st);
  EXPECT_EQ(st.code, kDevEmptyMember);
  EXPECT_EQ(st.name, TString(u"Renamed"));
}

// Member positions are blocks, so a member reaches beyond 4 GiB.
TEST_F(FileDevice, PositionsBeyondFourGigabytes) {
  path_ = MakeDataFile(0);
  Login();
  ASSERT_EQ(WriteSegment(driver_, Pattern(0, 512)), 0);
  const uint32_t far = 9u << 20;  // 4.5 GiB in blocks
  const uint64_t at = kDevFileDataOffset + uint64_t(far) * kDevBlockSize;
  ASSERT_EQ(truncate(path_.c_str(), off_t(at)), 0);
  ASSERT_EQ(WriteSegment(driver_, Pattern(at, 4096), far, true), 0);
  EXPECT_EQ(Tell(), std::make_pair(far + 8, 8u));
  EXPECT_EQ(ReadAt(path_, at, 5000), Pattern(at, 4096));
  int code = 0;
  EXPECT_EQ(ReadSegment(driver_, far + 4, 4096, &code), Pattern(at + 2048, 2048));
  EXPECT_EQ(code, kDevEndOfData);
}

// The input stage's moves: stopping the read-ahead, repositioning within the segment, and
// starting another segment of the member.
TEST_F(FileDevice, ReadingRepositionsWithinTheMember) {
  path_ = MakeDataFile(0);
  Login();
  const Bytes data = Pattern(0, 64 * 1024);
  ASSERT_EQ(WriteSegment(driver_, data), 0);
  int code = 0;
  TDeviceQueue* q = OpenReading(driver_, 8, 0, &code);
  ASSERT_EQ(code, 0);
  auto get = [&](size_t n) {
    Bytes b(n);
    EXPECT_EQ(q->Get(b.data(), &n), 0);
    return b;
  };
  EXPECT_EQ(get(100), Bytes(data.begin() + 4096, data.begin() + 4196));
  q->Sync(1);
  ASSERT_EQ(driver_->send("DVCr"_fc), 0);
  ASSERT_EQ(driver_->send("DVRS"_fc, 2), 0);  // block 2 of the segment
  q->Sync(0);
  EXPECT_EQ(get(10), Bytes(data.begin() + 5120, data.begin() + 5130));
  EXPECT_EQ(q->GetOffset() - q->ExtraCount(), 1034u);

  ASSERT_EQ(driver_->send("DVCr"_fc), 0);
  EXPECT_EQ(Tell(), std::make_pair(10u, 2u));  // where the reader stood: block 10, 1034 bytes in
  q->SetOffset(0);
  q->Reset();
  ASSERT_EQ(driver_->send("DVOp"_fc, 1, 1, &q), 0);
  ASSERT_EQ(driver_->send("DVSk"_fc, 100, 1, 0), 0);
  ASSERT_EQ(q->Open(kDevBlockSize, kDevTransferSize, kDevQueueRead), 0);
  EXPECT_EQ(get(10), Bytes(data.begin() + 51200, data.begin() + 51210));
  EXPECT_EQ(driver_->send("DVRS"_fc, 1000), kDevEndOfData);
  EXPECT_EQ(q->Close(0), 0);
}

// With the set's block checks, a block that fails its check answers kDevBadBlock, which
// is not fatal, with nothing of that block given and the medium at its start; the blocks
// before it and, after a reposition, those after it read whole; bytes past the checked
// range (written since the checks were made) read unchecked.
TEST_F(FileDevice, ADamagedBlockFailsItsReadOnly) {
  path_ = MakeDataFile(0);
  Login();
  const Bytes data = Pattern(0, 5 * 65536);
  ASSERT_EQ(WriteSegment(driver_, data), 0);
  // Checks over the file from byte 1024 (the set's data), their last block partial,
  // the last 1,000 bytes left out.
  constexpr uint64_t kAt = kDevDataFileHeaderOffset;
  const uint64_t covered = kDevFileDataOffset + data.size() - kAt - 1000;
  const Bytes file = ReadAt(path_, kAt, size_t(covered));
  setState_.checks = {65536, covered, {}};
  for (uint64_t b = 0; b < covered; b += 65536)
    setState_.checks.crcs.push_back(Crc32cUpdate(0, file.data() + b, size_t(std::min<uint64_t>(65536, covered - b))));
  setState_.checksAt = kAt;
  setState_.checksCode = 0;
  // Damage in check block 2 (file bytes 132,096 to 197,631) and past the checked range.
  const uint64_t bad = kAt + 2 * 65536 + 300, late = kDevFileDataOffset + data.size() - 10;
  int fd = open(path_.c_str(), O_RDWR);
  for (uint64_t at : {bad, late}) {
    uint8_t b = 0;
    ASSERT_EQ(pread(fd, &b, 1, off_t(at)), 1);
    b ^= 0x40;
    ASSERT_EQ(pwrite(fd, &b, 1, off_t(at)), 1);
  }
  close(fd);

  int code = 0;
  TDeviceQueue* q = OpenReading(driver_, 0, 0, &code);
  ASSERT_EQ(code, 0);
  const size_t before = size_t(kAt + 2 * 65536 - kDevFileDataOffset);
  Bytes got(data.size());
  size_t n = got.size();
  EXPECT_EQ(q->Get(got.data(), &n), kDevBadBlock);
  EXPECT_EQ(DevFatal(kDevBadBlock), 0);
  ASSERT_EQ(n, before);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, data.begin()));
  q->Sync(1);
  EXPECT_EQ(Tell().first, before / kDevBlockSize);  // the bad block's start
  EXPECT_EQ(q->Close(0), 0);
  // From the next check block on, read afresh, to the end; the byte past the checks
  // comes as it is.
  const uint32_t next = uint32_t((kAt + 3 * 65536 - kDevFileDataOffset) / kDevBlockSize);
  int rest = 0;
  const Bytes got2 = ReadSegment(driver_, next, data.size() - size_t(next) * kDevBlockSize, &rest);
  EXPECT_EQ(rest, 0);
  Bytes want(data.begin() + next * kDevBlockSize, data.end());
  want[want.size() - 10] ^= 0x40;
  EXPECT_EQ(got2, want);
}

// The checks the device keeps of what it writes, handed to the set as writing stops,
// are those of the file's bytes: also when the set's checks it starts from end in a
// partial block over the place of the media header, which a blank medium's start
// writes anew.
TEST_F(FileDevice, ChecksKeptWhileWritingCoverTheNewMediaHeader) {
  constexpr uint64_t kAt = kDevDataFileHeaderOffset, kPartial = 480;
  path_ = MakeDataFile(size_t(kAt + kPartial));
  const Bytes before = ReadAt(path_, kAt, size_t(kPartial));
  setState_.checks = {65536, kPartial, {Crc32cUpdate(0, before.data(), before.size())}};
  setState_.checksAt = kAt;
  setState_.checksCode = 0;
  setState_.keeps = true;
  Login();
  const Bytes data = Pattern(0, 3 * 65536 + 100);
  ASSERT_EQ(WriteSegment(driver_, data), 0);
  EXPECT_FALSE(setState_.handed);  // none while the set may be written
  ASSERT_EQ(driver_->send("DVCl"_fc), 0);
  ASSERT_TRUE(setState_.handed);
  const ChunkBlockChecks& got = setState_.handedChecks;
  EXPECT_EQ(setState_.handedAt, kAt);
  ASSERT_EQ(got.blockSize, 65536u);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(got.covered, uint64_t(st.st_size) - kAt);  // to the last block written
  const Bytes file = ReadAt(path_, kAt, size_t(got.covered));
  ChunkBlockChecks want{65536, 0, {}};
  ChunkChecksAdd(&want, file.data(), file.size());
  EXPECT_EQ(got.crcs, want.crcs);
}

// A full disk ends the medium and a write error stops the writing; what was written before
// reads back.
TEST_F(FileDevice, AFullDiskOrAWriteErrorKeepsWhatWasWritten) {
  path_ = MakeDataFile(0);
  Login();
  const Bytes first = Pattern(0, 8192);
  ASSERT_EQ(WriteSegment(driver_, first), 0);
  {
    FileSizeLimit limit(kDevFileDataOffset + 64 * 1024);
    int r = WriteSegment(driver_, Pattern(8192, 1u << 20));
    EXPECT_EQ(r, kDevEndOfMedium);
    EXPECT_EQ(DevFatal(r), 0);
  }
  EXPECT_EQ(ReadAt(path_, kDevFileDataOffset, 64 * 1024), [&] {
    Bytes b = first;
    Bytes more = Pattern(8192, 56 * 1024);
    b.insert(b.end(), more.begin(), more.end());
    return b;
  }());

  // The member file's descriptor now refuses writes.
  int readOnly = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(dup2(readOnly, DevSessionOf(driver_)->fd), 0);
  close(readOnly);
  int r = WriteSegment(driver_, Pattern(0, 4096), 2, true);
  EXPECT_EQ(r, kErrWriteFault);
  EXPECT_NE(DevFatal(r), 0);
  EXPECT_EQ(ReadAt(path_, kDevFileDataOffset, 8192), first);
  EXPECT_EQ(Header().mediumName, TString(u"Set"));
}

}  // namespace
