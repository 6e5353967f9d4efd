// The device queue over a file: positions, codes, ciphers and failures.
#include "devices/devqueue.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "footing/tests/tempdir.h"
#include "spine/cipher.h"
#include "spine/tests/kernel_fixture.h"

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
  DevMedium* medium() { return &medium_; }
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
// ExtraCount after it. Puts write the pattern at the put position; gets compare with it.
struct Step {
  char op;  // 'P' put, 'G' get, 'F' flush, 'S' set offset, 'Z' sync, 'X' reset extra count
  uint64_t arg;
  int result;
  uint64_t offset;
  uint64_t counted;
};

constexpr uint64_t kAny = ~uint64_t(0);  // a count that depends on the background thread

void RunSteps(TDeviceQueue* q, int mode, const std::vector<Step>& steps, Bytes* model) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i << " '" << s.op << "' " << s.arg);
    int r = 0;
    uint64_t pos = q->GetOffset() - (mode == kDevQueueWrite ? 0 : q->ExtraCount());
    switch (s.op) {
      case 'P': {
        Bytes b = Pattern(pos, s.arg);
        size_t n = b.size();
        r = q->Put(b.data(), &n);
        if (model->size() < pos + n) model->resize(pos + n);
        std::copy_n(b.begin(), n, model->begin() + long(pos));
        break;
      }
      case 'G': {
        Bytes b = GetSome(q, s.arg, &r);
        ASSERT_LE(pos + b.size(), model->size());
        EXPECT_EQ(b, Bytes(model->begin() + long(pos), model->begin() + long(pos + b.size())));
        break;
      }
      case 'F': r = q->Flush(); break;
      case 'S': r = q->SetOffset(s.arg); break;
      case 'Z': r = q->Sync(int(s.arg)); break;
      case 'X': q->ResetExtraCount(); break;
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
  Bytes model;
  {
    TDeviceQueue q(f.medium());
    ASSERT_EQ(q.Init(nullptr, 4 * kTransfer, nullptr), 0);
    ASSERT_EQ(q.Open(kBlock, kTransfer, kDevQueueWrite), 0);
    RunSteps(&q, kDevQueueWrite,
             {
                 {'Z', 1, 0, 0, 0},                        // paused: nothing reaches the file
                 {'P', 100, 0, 100, 100},
                 {'P', 4000, 0, 4100, 4100},               // one transfer handed off, not written
                 {'P', 16384, kErrBusy, 16384, 16384},     // every slot full while paused
                 {'Z', 0, 0, 16384, kAny},
                 {'F', 0, 0, 16384, 0},
                 {'P', 100, 0, 16484, 100},
                 {'F', 0, 0, 16896, 0},                    // the last block padded with zeros
                 {'S', 20480, 0, 20480, 0},
                 {'P', 512, 0, 20992, 512},
                 {'S', 100, kErrBadArgument, 20992, 512},  // writes start on a block
                 {'S', 8192, 0, 8192, 0},
                 {'P', 1024, 0, 9216, 1024},
             },
             &model);
    std::fill(model.begin() + 16484, model.begin() + 16896, 0);
    ASSERT_EQ(q.Close(1), 0);
  }
  Bytes file = f.Contents();
  ASSERT_EQ(file.size(), 20992u);
  std::fill(model.begin() + 16896, model.begin() + 20480, 0);  // the hole reads as zeros
  EXPECT_EQ(file, model);

  TDeviceQueue q(f.medium());
  ASSERT_EQ(q.Init(nullptr, 3 * kTransfer, nullptr), 0);
  ASSERT_EQ(q.Open(kBlock, kTransfer, kDevQueueRead), 0);
  RunSteps(&q, kDevQueueRead,
           {
               {'G', 10, 0, 4096, 4086},
               {'G', 4086, 0, 4096, 0},
               {'G', 5000, 0, 12288, 3192},
               {'S', 5000, 0, 5000, 0},
               {'G', 1, 0, 8704, 3703},  // the transfer starts at the block of 5000
               {'X', 0, 0, 8704, 0},
               {'G', 7000, 0, 16896, 1192},
               {'S', 20000, 0, 20000, 0},
               {'G', 992, 0, 20992, 0},  // exactly to the end: the code waits
               {'G', 1, kDevEndOfData, 20992, 0},
               {'G', 1, kDevEndOfData, 20992, 0},
               {'S', 20900, 0, 20900, 0},
               {'G', 200, kDevEndOfData, 20992, 0},  // 92 bytes, then the code
               {'Z', 1, 0, 20992, 0},
               {'S', 0, 0, 0, 0},
               {'G', 1, kErrBusy, 0, 0},  // paused, and nothing read ahead
               {'Z', 0, 0, 0, 0},
               {'G', 1, 0, 4096, 4095},
           },
           &model);
  EXPECT_EQ(q.Close(1), 0);
}

// A medium of bytes with file marks between them, as a tape reads.
class MarkedMedium : public DevMedium {
 public:
  MarkedMedium(Bytes data, std::vector<uint64_t> marks) : data_(std::move(data)), marks_(std::move(marks)) {}
  int WriteAt(uint64_t, const uint8_t*, size_t, size_t* done) override {
    *done = 0;
    return kErrWriteFault;
  }
  int ReadAt(uint64_t pos, uint8_t* p, size_t n, size_t* done) override {
    uint64_t end = data_.size();
    int code = kDevEndOfData;
    for (uint64_t m : marks_)
      if (m >= pos && m < end && !(m == pos && passed_ == m + 1)) {
        end = m;
        code = kDevFileMark;
      }
    *done = size_t(std::min<uint64_t>(n, end - pos));
    std::copy_n(data_.begin() + long(pos), *done, p);
    if (*done == n) return 0;
    if (code == kDevFileMark) passed_ = end + 1;
    return code;
  }
  int MakeDurable() override { return 0; }

 private:
  Bytes data_;
  std::vector<uint64_t> marks_;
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
  static Bytes Read(DevMedium* m, ModuleData* cipher, uint64_t from, size_t n) {
    TDeviceQueue q(m);
    EXPECT_EQ(q.Init(nullptr, 4 * kTransfer, cipher), 0);
    EXPECT_EQ(q.Open(kBlock, kTransfer, kDevQueueRead), 0);
    EXPECT_EQ(q.SetOffset(from), 0);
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
  // From inside a block: the whole block is deciphered, then the start skipped.
  EXPECT_EQ(Read(cipherFile.medium(), key, 5000, 7000), Pattern(5000, 7000));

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

// Ignores the file-size signal and limits files to the given size while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t size) {
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = size;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_;
  sighandler_t old_handler_;
};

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
  int WriteAt(uint64_t pos, const uint8_t* p, size_t n, size_t* done) override {
    if (pos + n <= failAt_) return inner_->WriteAt(pos, p, n, done);
    int r = inner_->WriteAt(pos, p, size_t(failAt_ - pos), done);
    return r ? r : kErrWriteFault;
  }
  int ReadAt(uint64_t pos, uint8_t* p, size_t n, size_t* done) override { return inner_->ReadAt(pos, p, n, done); }
  int MakeDurable() override { return inner_->MakeDurable(); }

 private:
  DevMedium* inner_;
  uint64_t failAt_;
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

TEST(DeviceQueue, FileMediumCodes) {
  TempDir dir;
  { MemberFile make(dir); }
  MemberFile readOnly(dir, "member", O_RDONLY);
  uint8_t b[16] = {};
  size_t done = 1;
  EXPECT_EQ(readOnly.medium()->WriteAt(0, b, sizeof b, &done), kErrWriteFault);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(readOnly.medium()->ReadAt(0, b, sizeof b, &done), kDevEndOfData);
  EXPECT_EQ(done, 0u);
  DevFileMedium closed(-1);
  EXPECT_EQ(closed.ReadAt(0, b, sizeof b, &done), kErrReadFault);
  EXPECT_EQ(closed.MakeDurable(), kErrWriteFault);
}

}  // namespace
