// The device queue over a file: positions, codes, ciphers and failures.
#include "devices/devqueue.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "footing/tests/tempdir.h"
#include "spine/cipher.h"
#include "spine/tests/kernel_fixture.h"
#include "filesizelimit.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlock = 512;
constexpr uint32_t kTransfer = 4096;

uint8_t At(uint64_t pos) { return uint8_t(pos * 7 + pos / 509); }

Bytes Pattern(uint64_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = At(from + i);
  return b;
}

// A member file in a temporary folder.
class MemberFile {
 public:
  explicit MemberFile(const TempDir& dir, const char* name = "member", int flags = O_RDWR | O_CREAT)
      : path_(dir.Path(name)), fd_(open(path_.c_str(), flags, 0600)), medium_(fd_) {
    EXPECT_GE(fd_, 0);
  }
  ~MemberFile() { close(fd_); }
  DevFileMedium* medium() { return &medium_; }
  int fd() const { return fd_; }
  Bytes Contents() const {
    std::string s = Slurp(path_);
    return Bytes(s.begin(), s.end());
  }

 private:
  std::string path_;
  int fd_;
  DevFileMedium medium_;
};

int PutAll(TDeviceQueue* q, const Bytes& b) {
  size_t n = b.size();
  int r = q->Put(b.data(), &n);
  EXPECT_TRUE(r != 0 || n == b.size());
  return r;
}

Bytes GetSome(TDeviceQueue* q, size_t want, int* code) {
  Bytes b(want);
  size_t n = want;
  *code = q->Get(b.data(), &n);
  b.resize(n);
  return b;
}

// One step of a position table: the call, its result, and GetOffset and Filled or
// ExtraCount after it. Puts send the pattern of their offsets; gets compare with
// what was put, in the order it reached the medium.
struct Step {
  char op;  // 'P' put, 'G' get, 'F' flush, 'S' set offset, 'Z' sync, 'X' reset extra count,
            // 'R' reset, 'K' seek the medium
  uint64_t arg;
  int result;
  uint64_t offset;
  uint64_t counted;
};

constexpr uint64_t kAny = ~uint64_t(0);  // a count that depends on the background thread

// Runs the steps; stream holds the bytes on the medium from its start, at holds where reading is.
void RunSteps(TDeviceQueue* q, DevFileMedium* m, int mode, const std::vector<Step>& steps, Bytes* stream) {
  size_t at = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i << " '" << s.op << "' " << s.arg);
    int r = 0;
    uint64_t before = q->GetOffset();
    switch (s.op) {
      case 'P': {
        Bytes b = Pattern(before, s.arg);
        size_t n = b.size();
        r = q->Put(b.data(), &n);
        stream->insert(stream->end(), b.begin(), b.begin() + long(n));
        break;
      }
      case 'G': {
        int code = 0;
        Bytes b = GetSome(q, s.arg, &code);
        r = code;
        ASSERT_LE(at + b.size(), stream->size());
        EXPECT_EQ(b, Bytes(stream->begin() + long(at), stream->begin() + long(at + b.size())));
        at += b.size();
        break;
      }
      case 'F':
        r = q->Flush();
        stream->resize(stream->size() + (q->GetOffset() - before), 0);  // the padding
        break;
      case 'S': q->SetOffset(s.arg); break;
      case 'Z': r = q->Sync(int(s.arg)); break;
      case 'X':
        at += q->ExtraCount();
        q->ResetExtraCount();
        break;
      case 'R': q->Reset(); break;
      case 'K':
        m->Seek(s.arg);
        at = size_t(s.arg);
        break;
    }
    EXPECT_EQ(r, s.result);
    EXPECT_EQ(q->GetOffset(), s.offset);
    if (s.counted != kAny) {
      EXPECT_EQ(mode == kDevQueueWrite ? q->Filled() : q->ExtraCount(), s.counted);
    }
  }
}

TEST(DeviceQueue, PositionsFollowTheirRules) {
  TempDir dir;
  MemberFile f(dir);
  Bytes stream;
  {
    TDeviceQueue q(f.medium());
    ASSERT_EQ(q.Init(nullptr, 4 * kTransfer, nullptr), 0);
    q.SetOffset(0);
    ASSERT_EQ(q.Open(kBlock, kTransfer, kDevQueueWrite), 0);
    RunSteps(&q, f.medium(), kDevQueueWrite,
             {
                 {'Z', 1, 0, 0, 0},                     // paused: nothing reaches the file
                 {'P', 100, 0, 100, 100},
                 {'P', 4000, 0, 4100, 4100},            // one transfer handed off, not written
                 {'P', 16384, kErrBusy, 16384, 16384},  // every slot full while paused
                 {'Z', 0, 0, 16384, kAny},
                 {'F', 0, 0, 16384, 0},
                 {'P', 100, 0, 16484, 100},
                 {'F', 0, 0, 16896, 0},  // the last block padded with zeros
                 {'S', 0, 0, 0, 0},      // a new segment counts from 0
                 {'P', 512, 0, 512, 512},
                 {'S', 1000, 0, 1000, 512},  // what is held stays held
                 {'F', 0, 0, 1000, 0},
                 {'P', 100, 0, 1100, 100},
                 {'R', 0, 0, 1000, 0},  // dropped
                 {'P', 100, 0, 1100, 100},
             },
             &stream);
    ASSERT_EQ(q.Close(1), 0);
    EXPECT_EQ(q.GetOffset(), 1512u);
    stream.erase(stream.end() - 200, stream.end() - 100);  // the bytes dropped by the reset
    stream.resize(stream.size() + 412, 0);
  }
  ASSERT_EQ(stream.size(), 17920u);
  EXPECT_EQ(f.Contents(), stream);

  f.medium()->Seek(0);
  TDeviceQueue q(f.medium());
  ASSERT_EQ(q.Init(nullptr, 3 * kTransfer, nullptr), 0);
  q.SetOffset(0);
  ASSERT_EQ(q.Open(kBlock, kTransfer, kDevQueueRead), 0);
  RunSteps(&q, f.medium(), kDevQueueRead,
           {
               {'G', 10, 0, 4096, 4086},
               {'G', 4086, 0, 4096, 0},
               {'G', 5000, 0, 12288, 3192},
               {'S', 20000, 0, 20000, 3192},
               {'X', 0, 0, 20000, 0},
               {'G', 100, 0, 24096, 3996},
               {'Z', 1, 0, 24096, 3996},
               {'R', 0, 0, 20100, 0},  // the read-ahead dropped
               {'K', 4608, 0, 20100, 0},
               {'G', 1, kErrBusy, 20100, 0},  // paused, and nothing read ahead
               {'Z', 0, 0, 20100, 0},
               {'G', 1, 0, 24196, 4095},
               {'Z', 1, 0, 24196, 4095},
               {'R', 0, 0, 20101, 0},
               {'K', 17000, 0, 20101, 0},
               {'Z', 0, 0, 20101, 0},
               {'G', 920, 0, 21021, 0},  // exactly to the end: the code waits
               {'G', 1, kDevEndOfData, 21021, 0},
               {'G', 1, kDevEndOfData, 21021, 0},
           },
           &stream);
  EXPECT_EQ(q.Close(1), 0);
}

// Small transfers and odd-sized puts and gets keep both threads handing slots to each other.
TEST(DeviceQueue, ManySmallTransfersRoundTrip) {
  TempDir dir;
  MemberFile f(dir);
  const Bytes data = Pattern(0, 300 * kBlock);
  const size_t sizes[] = {1, 700, 513, 4096, 37, 2048};
  {
    TDeviceQueue q(f.medium());
    ASSERT_EQ(q.Init(nullptr, 2 * kBlock, nullptr), 0);
    ASSERT_EQ(q.Open(kBlock, kBlock, kDevQueueWrite), 0);
    for (size_t at = 0, i = 0; at < data.size(); ++i) {
      size_t n = std::min(sizes[i % 6], data.size() - at);
      ASSERT_EQ(q.Put(data.data() + at, &n), 0);
      at += n;
      EXPECT_EQ(q.GetOffset(), at);
    }
    ASSERT_EQ(q.Close(1), 0);
  }
  ASSERT_EQ(f.Contents(), data);
  f.medium()->Seek(0);
  TDeviceQueue q(f.medium());
  ASSERT_EQ(q.Init(nullptr, 2 * kBlock, nullptr), 0);
  ASSERT_EQ(q.Open(kBlock, kBlock, kDevQueueRead), 0);
  Bytes back;
  int code = 0;
  for (size_t i = 0; code == 0; ++i) {
    Bytes b = GetSome(&q, sizes[i % 6], &code);
    back.insert(back.end(), b.begin(), b.end());
    EXPECT_EQ(q.GetOffset() - q.ExtraCount(), back.size());
  }
  EXPECT_EQ(code, kDevEndOfData);
  EXPECT_EQ(back, data);
  EXPECT_EQ(q.Close(1), 0);
}

// A medium of bytes with file marks between them, as a tape reads.
class MarkedMedium : public DevMedium {
 public:
  MarkedMedium(Bytes data, std::vector<uint64_t> marks) : data_(std::move(data)), marks_(std::move(marks)) {}
  int Write(const uint8_t*, size_t, size_t* done) override {
    *done = 0;
    return kErrWriteFault;
  }
  int Read(uint8_t* p, size_t n, size_t* done) override {
    uint64_t end = data_.size();
    int code = kDevEndOfData;
    for (uint64_t m : marks_)
      if (m >= pos_ && m < end && !(m == pos_ && passed_ == m + 1)) {
        end = m;
        code = kDevFileMark;
      }
    *done = size_t(std::min<uint64_t>(n, end - pos_));
    std::copy_n(data_.begin() + long(pos_), *done, p);
    pos_ += *done;
    if (*done == n) return 0;
    if (code == kDevFileMark) passed_ = end + 1;
    return code;
  }
  int MakeDurable() override { return 0; }

 private:
  Bytes data_;
  std::vector<uint64_t> marks_;
  uint64_t pos_ = 0;
  uint64_t passed_ = 0;  // one past the mark last reported
};

TEST(DeviceQueue, ReadingGoesOnAfterAFileMarkAndStopsAtTheEndOfData) {
  Bytes data = Pattern(0, 3000);
  MarkedMedium m(data, {1000, 2000});
  TDeviceQueue q(&m);
  ASSERT_EQ(q.Init(nullptr, 2 * kTransfer, nullptr), 0);
  ASSERT_EQ(q.Open(kBlock, kTransfer, kDevQueueRead), 0);
  struct Case {
    size_t want;
    int code;
    size_t got;
  };
  const Case cases[] = {{600, 0, 600}, {600, kDevFileMark, 400}, {1500, kDevFileMark, 1000},
                        {1500, kDevEndOfData, 1000}, {10, kDevEndOfData, 0}};
  uint64_t pos = 0;
  for (const Case& c : cases) {
    int code = 0;
    Bytes b = GetSome(&q, c.want, &code);
    EXPECT_EQ(code, c.code);
    ASSERT_EQ(b.size(), c.got);
    EXPECT_EQ(b, Pattern(pos, c.got));
    pos += c.got;
  }
  EXPECT_EQ(q.Close(1), 0);
}

// ---- Ciphers ----

class DeviceQueueCipher : public KernelTest {
 protected:
  void TearDown() override {
    for (ModuleData* o : made_) o->send("Dspo"_fc);
  }
  ModuleData* Cipher(const char* password) {
    ModuleData* out = nullptr;
    TString pw = TString::FromUtf8(password);
    EXPECT_EQ(SpineLookup("Cytp"_fc)->send("CYlk"_fc, &out, nullptr, 0, "cysp"_fc, &pw), 0);
    if (out) made_.push_back(out);
    return out;
  }
  static void Write(DevMedium* m, ModuleData* cipher, const Bytes& data) {
    TDeviceQueue q(m);
    ASSERT_EQ(q.Init(nullptr, 4 * kTransfer, cipher), 0);
    ASSERT_EQ(q.Open(kBlock, kTransfer, kDevQueueWrite), 0);
    EXPECT_EQ(PutAll(&q, data), 0);
    EXPECT_EQ(q.Close(1), 0);
  }
  static Bytes Read(DevFileMedium* m, ModuleData* cipher, uint64_t from, size_t n) {
    m->Seek(from);
    TDeviceQueue q(m);
    EXPECT_EQ(q.Init(nullptr, 4 * kTransfer, cipher), 0);
    EXPECT_EQ(q.Open(kBlock, kTransfer, kDevQueueRead), 0);
    int code = 0;
    Bytes b = GetSome(&q, n, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(q.Close(1), 0);
    return b;
  }

  std::vector<ModuleData*> made_;
};

TEST_F(DeviceQueueCipher, RoundTripChangesEveryBlockOnTheMedium) {
  TempDir dir;
  MemberFile plainFile(dir, "plain"), cipherFile(dir, "ciphered");
  ModuleData* key = Cipher("a fine password");
  ASSERT_TRUE(key);
  const Bytes data = Pattern(0, 5 * kTransfer + 3 * kBlock);
  Write(plainFile.medium(), nullptr, data);
  Write(cipherFile.medium(), key, data);

  Bytes plain = plainFile.Contents(), ciphered = cipherFile.Contents();
  ASSERT_EQ(plain, data);
  ASSERT_EQ(ciphered.size(), data.size());
  for (size_t b = 0; b < data.size(); b += kBlock)
    EXPECT_NE(Bytes(ciphered.begin() + long(b), ciphered.begin() + long(b + kBlock)),
              Bytes(plain.begin() + long(b), plain.begin() + long(b + kBlock)))
        << "block at " << b;

  EXPECT_EQ(Read(cipherFile.medium(), key, 0, data.size()), data);
  // From a block inside a transfer.
  EXPECT_EQ(Read(cipherFile.medium(), key, 9 * kBlock, 7000), Pattern(9 * kBlock, 7000));

  Bytes wrong = Read(cipherFile.medium(), Cipher("another password"), 0, data.size());
  ASSERT_EQ(wrong.size(), data.size());
  EXPECT_NE(wrong, data);
}

TEST_F(DeviceQueueCipher, BlocksNotOfTheCipherBlockAreRefused) {
  TempDir dir;
  MemberFile f(dir);
  TDeviceQueue q(f.medium());
  ASSERT_EQ(q.Init(nullptr, 2 * 2048, Cipher("a fine password")), 0);
  EXPECT_EQ(q.Open(1000, 1000, kDevQueueWrite), kErrBadArgument);
  EXPECT_EQ(q.Open(1024, 2048, kDevQueueWrite), 0);
  EXPECT_EQ(q.Close(1), 0);
}

// ---- Failures ----

TEST(DeviceQueue, AFullDiskEndsTheMediumAndKeepsWhatWasWritten) {
  TempDir dir;
  MemberFile f(dir);
  const Bytes data = Pattern(0, 8 * kTransfer);
  const uint64_t room = 3 * kTransfer + 1000;
  int put = 0, flushed = 0;
  uint64_t nextWrite = 0;
  {
    FileSizeLimit limit(room);
    TDeviceQueue q(f.medium());
    ASSERT_EQ(q.Init(nullptr, 2 * kTransfer, nullptr), 0);
    ASSERT_EQ(q.Open(kBlock, kTransfer, kDevQueueWrite), 0);
    put = PutAll(&q, data);
    flushed = q.Flush();
    nextWrite = q.GetOffset() - q.Filled();
    EXPECT_EQ(q.GetError(), kDevEndOfMedium);
    EXPECT_EQ(q.Close(1), kDevEndOfMedium);
  }
  EXPECT_TRUE(put == 0 || put == kDevEndOfMedium) << put;
  EXPECT_EQ(flushed, kDevEndOfMedium);
  Bytes file = f.Contents();
  ASSERT_EQ(file.size(), room);
  EXPECT_EQ(file, Pattern(0, room));
  EXPECT_EQ(nextWrite, room);
}

// Writes through to a file up to a failing position.
class FailingMedium : public DevMedium {
 public:
  FailingMedium(DevMedium* inner, uint64_t failAt) : inner_(inner), failAt_(failAt) {}
  int Write(const uint8_t* p, size_t n, size_t* done) override {
    if (written_ + n <= failAt_) {
      written_ += n;
      return inner_->Write(p, n, done);
    }
    int r = inner_->Write(p, size_t(failAt_ - written_), done);
    written_ += *done;
    return r ? r : kErrWriteFault;
  }
  int Read(uint8_t* p, size_t n, size_t* done) override { return inner_->Read(p, n, done); }
  int MakeDurable() override { return inner_->MakeDurable(); }

 private:
  DevMedium* inner_;
  uint64_t failAt_;
  uint64_t written_ = 0;
};

TEST(DeviceQueue, AWriteErrorStopsWritingAndKeepsWhatWasWritten) {
  TempDir dir;
  MemberFile f(dir);
  FailingMedium m(f.medium(), 2 * kTransfer + 512);
  const Bytes data = Pattern(0, 6 * kTransfer);
  TDeviceQueue q(&m);
  ASSERT_EQ(q.Init(nullptr, 2 * kTransfer, nullptr), 0);
  ASSERT_EQ(q.Open(kBlock, kTransfer, kDevQueueWrite), 0);
  int put = PutAll(&q, data);
  EXPECT_TRUE(put == 0 || put == kErrWriteFault) << put;
  EXPECT_EQ(q.Flush(), kErrWriteFault);
  EXPECT_EQ(q.GetOffset() - q.Filled(), 2 * kTransfer + 512);  // the next write would go there
  size_t n = 1;
  EXPECT_EQ(q.Put(data.data(), &n), kErrWriteFault);
  EXPECT_EQ(n, 0u);
  q.Reset();  // the error is dropped with what was held
  EXPECT_EQ(q.GetError(), 0);
  EXPECT_EQ(q.GetOffset(), 2 * kTransfer + 512);
  EXPECT_EQ(q.Close(0), 0);
  EXPECT_EQ(f.Contents(), Pattern(0, 2 * kTransfer + 512));
}

TEST(DeviceQueue, FatalCodes) {
  const int notFatal[] = {0, kDevEndOfMedium, kDevEndOfData, kDevFileMark, kDevCancelled, kErrBusy};
  const int fatal[] = {kErrWriteFault, kErrReadFault, kErrCorrupt, kErrBadArgument, kErrNotSupported, -1};
  for (int c : notFatal) EXPECT_EQ(DevFatal(c), 0) << c;
  for (int c : fatal) EXPECT_NE(DevFatal(c), 0) << c;
}

TEST(DeviceQueue, FileMediumCodes) {
  TempDir dir;
  { MemberFile make(dir); }
  MemberFile readOnly(dir, "member", O_RDONLY);
  uint8_t b[16] = {};
  size_t done = 1;
  EXPECT_EQ(readOnly.medium()->Write(b, sizeof b, &done), kErrWriteFault);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(readOnly.medium()->Read(b, sizeof b, &done), kDevEndOfData);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(readOnly.medium()->Tell(), 0u);
  DevFileMedium closed(-1);
  EXPECT_EQ(closed.Read(b, sizeof b, &done), kErrReadFault);
  EXPECT_EQ(closed.MakeDurable(), kErrWriteFault);
}

// The checks a file medium keeps of what it writes are those of the file's bytes from
// their start to the end of the last write, made afresh: through writes in odd
// pieces, a start in the middle of a block the checks began with, bytes rewritten (the
// checks then end with them), a short gap before a write (read back) and a cut file.
// A gap of more than a MiB ends the keeping, as do checks that do not fit.
TEST(DeviceQueue, FileMediumKeepsChecksOfWhatItWrites) {
  constexpr uint64_t kAt = 100, kCheck = 4096;
  TempDir dir;
  MemberFile file(dir);
  DevFileMedium* m = file.medium();
  auto put = [&](uint64_t pos, const Bytes& b) {
    size_t done = 0;
    m->Seek(pos);
    ASSERT_EQ(m->Write(b.data(), b.size(), &done), 0);
  };
  auto fresh = [&](uint64_t end) {
    const Bytes all = file.Contents();
    ChunkBlockChecks c{uint32_t(kCheck), 0, {}};
    ChunkChecksAdd(&c, all.data() + kAt, size_t(end - kAt));
    return c;
  };
  EXPECT_EQ(m->WrittenChecks(), nullptr);
  put(0, Pattern(0, kAt + 3000));  // the bytes before the keeping starts
  ChunkBlockChecks start{uint32_t(kCheck), 0, {}};
  ChunkChecksAdd(&start, Pattern(kAt, 3000).data(), 3000);
  m->KeepWrittenChecks(start, kAt);
  const struct {
    const char* name;
    uint64_t pos;  // from kAt
    size_t n;
    uint64_t cut;  // the file cut to this (from kAt) before the write, when nonzero
  } writes[] = {
      {"on from the middle of a block", 3000, 5000, 0},
      {"odd pieces", 8000, 1, 0},
      {"across blocks", 8001, 3 * kCheck + 17, 0},
      {"rewritten within one block", 5000, 10, 0},
      {"on after the rewrite", 5010, 4 * kCheck, 0},
      {"rewritten across blocks", 2 * kCheck - 5, 2 * kCheck, 0},
      {"after a short gap", 7 * kCheck + 300, 1000, 0},
      {"after a cut", 5 * kCheck + 7, 300, 5 * kCheck + 7},
  };
  unsigned seed = 1;
  for (const auto& w : writes) {
    if (w.cut) {
      ASSERT_EQ(ftruncate(file.fd(), off_t(kAt + w.cut)), 0);
      m->FileEndsAt(kAt + w.cut);
    }
    put(kAt + w.pos, Pattern(w.pos * 3 + seed++, w.n));
    ASSERT_NE(m->WrittenChecks(), nullptr) << w.name;
    const ChunkBlockChecks want = fresh(kAt + w.pos + w.n);
    EXPECT_EQ(m->WrittenChecks()->covered, want.covered) << w.name;
    EXPECT_EQ(m->WrittenChecks()->crcs, want.crcs) << w.name;
    EXPECT_EQ(m->WrittenAt(), kAt);
  }
  put(kAt + 6 * kCheck + (uint64_t(1) << 20), Pattern(0, 10));
  EXPECT_EQ(m->WrittenChecks(), nullptr);
  start.crcs.push_back(0);
  m->KeepWrittenChecks(start, kAt);
  EXPECT_EQ(m->WrittenChecks(), nullptr);
}

}  // namespace
