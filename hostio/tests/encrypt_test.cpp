// The encryption handler: its thread, raw export in chunks, seeks and import.
#include "hostio/encrypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostio/backupio.h"
#include "hostio/internal.h"
#include "hostio/streamparse.h"
#include "logsink.h"
#include "voltemp.h"

using namespace hostio;

namespace {

constexpr DWORD kWait = 10000;  // bound on waiting for the handler thread
// A full stored chunk is a 60-byte header and 0x8000 data bytes: 60 + 32768 = 32828. The seek
// cases build their offsets from it.
constexpr uint64_t kChunk = 32828;

// Threads started through the fork hook, so a test can wait for their end.
std::mutex gMu;
// Guarded by gMu, as are the two lists below. ForkHook adds a handle; End takes the handles out,
// waits on them and closes them.
std::vector<HANDLE> gThreads;
std::vector<std::string> gThreadNames;
std::vector<int> gReleases;

// Starts the thread through BeginThread and records its handle and name for the tests. A null
// handle gives -1 and records nothing.
int ForkHook(const TPCString* name, HIOThreadProc start, void* parameter) {
  DWORD id = 0;
  HANDLE h = BeginThread(start, parameter, 0, &id);
  if (!h) return -1;
  std::lock_guard<std::mutex> g(gMu);
  gThreads.push_back(h);
  std::string n;
  for (short i = 0; i < name->Length(); ++i) n += char(name->GetAt(i));
  gThreadNames.push_back(n);
  return 0;
}

// Takes the lock because the handler thread calls this while the test thread may be using the
// lists.
int ReleaseHook(int value) {
  std::lock_guard<std::mutex> g(gMu);
  gReleases.push_back(value);
  return 0;
}

std::string Bytes(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Runs call on a thread of its own and waits for it (bounded): a call that is
// still blocked then fails the test run, as its thread cannot be got back.
template <class F>
void WithinBound(F call) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // The lambda holds call and done by reference. That works because this function either joins the
  // thread or ends the process, so the locals outlive their use.
  std::thread t([&] {
    call();
    done.set_value();
  });
  if (finished.wait_for(std::chrono::milliseconds(kWait)) != std::future_status::ready) {
    ADD_FAILURE() << "the call never returned";
    // _Exit flushes no stdio buffers, so the failure text has to be pushed out first. It also
    // skips destructors: destroying a std::thread that is still joinable would call
    // std::terminate.
    std::fflush(stdout);
    std::_Exit(1);
  }
  t.join();
}

// Each test runs with both hooks in place and handler_ null until Start. The order is Start, then
// open, transfer and close calls on handler_, then End, which TearDown supplies when the test has
// not called it.
class EncryptTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    {
      std::lock_guard<std::mutex> g(gMu);
      gThreads.clear();
      gThreadNames.clear();
      gReleases.clear();
    }
    HIOHookFork(ForkHook);
    HIOHookReleaseFork(ReleaseHook);
  }
  void TearDown() override {
    // Comes before the hooks and the volume go away, as the handler thread may still be using
    // them. It also covers a test that a failed ASSERT left early.
    if (handler_) End();
    HIOHookFork(nullptr);
    HIOHookReleaseFork(nullptr);
    VolumeTest::TearDown();
  }
  void Start() {
    ASSERT_EQ(WinDiskBackupStart(&handler_), 0);
    ASSERT_NE(handler_, nullptr);
  }
  // Stops the handler and waits (bounded) for its thread to end.
  void End() {
    WinDiskBackupEnd(handler_);
    handler_ = nullptr;
    std::vector<HANDLE> threads;
    {
      // Swapping the list out lets the waits run without gMu, which a thread still inside
      // ReleaseHook would need in order to finish.
      std::lock_guard<std::mutex> g(gMu);
      threads.swap(gThreads);
    }
    for (HANDLE h : threads) {
      EXPECT_EQ(WaitForSingleObject(h, kWait), WAIT_OBJECT_0);
      CloseHandle(h);
    }
  }
  // An encrypted file whose raw image is imageSize bytes (the image adds 32).
  std::string MakeEncrypted(const std::string& name, size_t imageSize) {
    // imageSize must be at least 32, or the unsigned subtraction wraps. 70000 gives 69968 bytes of
    // data.
    std::string data(imageSize - 32, '\0');
    // i * 7 alone would repeat every 256 bytes. With the i / 251 term, byte 0 is 0 but byte 256 is
    // 1 (1792 + 1 = 1793, low byte 1), so data from a wrong offset shows up.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 7 + i / 251) & 0xFF);
    Put(name, data);
    std::u16string path = u"T:\\" + std::u16string(name.begin(), name.end());
    EXPECT_TRUE(EncryptFileW(path.c_str()));
    return data;
  }
  static TPCString Path(const std::string& name) {
    std::u16string p = u"T:\\" + std::u16string(name.begin(), name.end());
    return TPCString(p.c_str());
  }
  // Reads export data with a buffer of bufferSize until a call brings nothing;
  // the last result is in *result.
  std::string ReadRest(BackupReadData* read, StreamParseData* parser, unsigned bufferSize,
                       int* result) {
    std::vector<unsigned char> buffer(bufferSize);
    std::string out;
    *result = 0;
    // An empty call marks the end. A non-zero result also stops the loop, after the bytes that
    // came with it are kept. The guard bounds an export that never runs dry.
    for (int guard = 0; guard < 10000; ++guard) {
      read->buffer = buffer.data();
      read->bufferSize = bufferSize;
      read->bufferFilled = 0;
      *result = FEncRead(handler_, read, parser);
      out += Bytes(buffer.data(), read->bufferFilled);
      if (read->bufferFilled == 0 || *result) break;
    }
    return out;
  }
  // The whole stored form of an encrypted file's export.
  std::string Export(const std::string& name, unsigned bufferSize = 10000) {
    BackupReadData read;
    StreamParseData parser;
    read.path = Path(name);
    EXPECT_EQ(FEncOpenRead(handler_, &read, &parser), 0);
    EXPECT_EQ(FEncIsOpen(handler_), 1);
    int result = -1;
    std::string out = ReadRest(&read, &parser, bufferSize, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(FEncClose(handler_), 0);
    EXPECT_EQ(FEncIsOpen(handler_), 0);
    return out;
  }
  // The raw bytes of a stored run, checking every chunk header on the way.
  static std::string Unchunk(const std::string& stored, std::vector<uint64_t>* sizes) {
    // For the 70000-byte image, at goes 0, 32828, 65656, 70180. A header cut short stops the loop
    // and a size that overshoots moves at beyond the end; the final comparison catches both.
    std::string raw;
    size_t at = 0;
    while (at + 60 <= stored.size()) {
      auto* h = reinterpret_cast<const unsigned char*>(stored.data() + at);
      EXPECT_EQ(RecordFlags(h), kRecordRaw);
      uint64_t size = RecordSize(h);
      sizes->push_back(size);
      raw += stored.substr(at + 60, size_t(size));
      at += 60 + size_t(size);
    }
    EXPECT_EQ(at, stored.size());
    return raw;
  }
  void* handler_ = nullptr;
};

// Parser callback that takes every piece.
int TakeAll(StreamParseData*, int, const void*, unsigned length, unsigned* taken) {
  *taken = length;
  return 0;
}

TEST(EncryptRecords, MatchTheirFixtures) {
  unsigned char rec[8];
  // A record is the code and then the length, four bytes each with the low byte first: 0x456F7272
  // is stored as 72 72 6F 45.
  FEncPutRecord(rec, 0x456F7272u, 4);  // 'Eorr'
  EXPECT_EQ(Bytes(rec, 8), std::string("\x72\x72\x6F\x45\x04\x00\x00\x00", 8));
  uint32_t code = 0, length = 0;
  const unsigned char in[8] = {0x74, 0x61, 0x64, 0x45, 0x3C, 0x80, 0x00, 0x00};  // 'Edat'
  FEncGetRecord(in, &code, &length);
  EXPECT_EQ(code, 0x45646174u);
  EXPECT_EQ(length, 32828u);

  unsigned char header[60];
  std::fill(header, header + 60, 0xEE);
  FEncMakeChunkHeader(header);
  // The strings carry explicit lengths since they hold zero bytes. 12 + 36 puts the 64-bit size at
  // offset 48, where 0x8000 is stored low byte first, and four more zeros complete the 60.
  std::string want("\x2E\x69\x73\x64\x00\x01\x00\x01\x02\x00\x00\x00", 12);
  want += std::string(36, '\0');
  want += std::string("\x00\x80\x00\x00\x00\x00\x00\x00", 8) + std::string(4, '\0');
  EXPECT_EQ(Bytes(header, 60), want);
}

TEST_F(EncryptTest, HandlerThreadStartsAndStops) {
  ScopedLogSink sink;
  Start();
  {
    std::lock_guard<std::mutex> g(gMu);
    ASSERT_EQ(gThreadNames, std::vector<std::string>{"Encryption handler"});
  }
  End();
  EXPECT_EQ(gReleases, std::vector<int>{0});  // its first act
  std::vector<LogLine> lines = logsink::Lines();
  EXPECT_EQ(lines, (std::vector<LogLine>{{5, "FEncStart: done"},
                                         {5, "FEncEnd: begin"},
                                         {5, "FEncEnd: starting to wait"},
                                         {5, "FEncEnd: done"}}));
  WinDiskBackupEnd(nullptr);
  EXPECT_EQ(logsink::Lines().back(), (LogLine{5, "FEncEnd: not started"}));
}

TEST_F(EncryptTest, NoRawAccessBeforeWindows2000) {
  WinSetVersion(VER_PLATFORM_WIN32_NT, 4, 0, 1381);
  { TRunTimeLinking facts; }
  // A made-up non-null value shows whether the slot gets written. On NT 4 the start answers 0 and
  // leaves the slot alone, so 0 by itself does not prove that a handler exists.
  void* slot = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(WinDiskBackupStart(&slot), 0);
  EXPECT_EQ(slot, reinterpret_cast<void*>(0x1234));
  SetNT(true);
  BackupReadData read;
  BackupWriteData write;
  StreamParseData parser;
  EXPECT_EQ(FEncOpenRead(nullptr, &read, &parser), kFEncNoRawAccess);
  EXPECT_EQ(FEncOpenWrite(nullptr, &write), kFEncNoRawAccess);
  EXPECT_EQ(FEncIsOpen(nullptr), 0);
  EXPECT_EQ(FEncClose(nullptr), 0);
}

TEST_F(EncryptTest, ExportComesInFullChunksThenTheRest) {
  std::string data = MakeEncrypted("f", 70000);
  Start();
  std::string stored = Export("f");
  // 70000 is 2 * 0x8000 + 4464, which makes three chunks with a 60-byte header each: 70180 stored
  // bytes.
  ASSERT_EQ(stored.size(), 70000u + 3 * 60);
  std::vector<uint64_t> sizes;
  std::string raw = Unchunk(stored, &sizes);
  EXPECT_EQ(sizes, (std::vector<uint64_t>{0x8000, 0x8000, 4464}));
  EXPECT_EQ(raw.substr(0, 4), "KRAW");
  EXPECT_EQ(raw.size(), 70000u);

  // The parser sees one raw run of 70,000 bytes.
  StreamParseData parser;
  parser.callback = TakeAll;
  unsigned used = 0;
  ASSERT_EQ(BackupParseStreams(0, reinterpret_cast<const unsigned char*>(stored.data()),
                               unsigned(stored.size()), &used, &parser),
            0);
  EXPECT_EQ(used, stored.size());
  ASSERT_EQ(parser.GetStreamCount(), 1);
  EXPECT_EQ(RecordSize(parser.GetStream(0)), 70000u);
  EXPECT_EQ(parser.StoredLength(0), stored.size());

  // A small buffer gives the same bytes.
  EXPECT_EQ(Export("f", 777), stored);
}

TEST_F(EncryptTest, SeekResumesAtTheRightByte) {
  MakeEncrypted("f", 70000);
  Start();
  const std::string full = Export("f");
  struct Case {
    const char* name;
    uint64_t at;
    int result;
    int entries;          // parser table entries right after the seek
    uint64_t entrySize;   // size of the raw run entry
  };
  // The chunk a seek lands in counts as a full 0x8000. Offset kChunk + 70 is in the second chunk,
  // so the size is 0x10000; the last chunk gives 0x18000 though it holds just 4464 bytes. Inside a
  // header that chunk is not counted yet and the table has a second entry: offset 30 gives size 0.
  const Case cases[] = {
      {"ten bytes into the second chunk's data", kChunk + 70, 0, 1, 0x10000},
      {"inside the first header", 30, 0, 2, 0},
      {"at a chunk start", 2 * kChunk, 0, 1, 0x10000},
      {"inside the last chunk's data", 2 * kChunk + 160, 0, 1, 0x18000},
      {"inside the last chunk's header", 2 * kChunk + 20, 0, 2, 0x10000},
      {"at the very end", full.size(), 0, 1, 0x18000},
      {"past the end", full.size() + 1, kFEncPastEnd, 1, 0x18000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupReadData read;
    StreamParseData parser;
    parser.callback = TakeAll;
    read.path = Path("f");
    ASSERT_EQ(FEncOpenRead(handler_, &read, &parser), 0);
    // Take a little, so the seek cuts a running export short.
    std::vector<unsigned char> first(1000);
    read.buffer = first.data();
    read.bufferSize = 1000;
    read.bufferFilled = 0;
    ASSERT_EQ(FEncRead(handler_, &read, &parser), 0);
    EXPECT_EQ(Bytes(first.data(), 1000), full.substr(0, 1000));

    parser.position = c.at;  // as if the parser had got that far
    // FEncSeek takes its target from restartAt and resets it to 0, on failure as well. The
    // parser's position has to reach that far, or the seek is refused with -1.
    read.restartAt = c.at;
    EXPECT_EQ(FEncSeek(handler_, &read, &parser), c.result);
    EXPECT_EQ(read.restartAt, 0u);
    EXPECT_EQ(parser.position, c.at);
    EXPECT_EQ(parser.GetStreamCount(), c.entries);
    EXPECT_EQ(RecordSize(parser.GetStream(0)), c.entrySize);

    int result = 0;
    std::string rest = ReadRest(&read, &parser, 5000, &result);
    EXPECT_EQ(result, c.result);
    if (c.result == 0) {
      ASSERT_EQ(rest, full.substr(size_t(c.at)));
      // The parser takes the rest and ends with the whole run in its table.
      unsigned used = 0;
      ASSERT_EQ(BackupParseStreams(0, reinterpret_cast<const unsigned char*>(rest.data()),
                                   unsigned(rest.size()), &used, &parser),
                0);
      EXPECT_EQ(parser.position, full.size());
      EXPECT_EQ(parser.state, StreamParseData::kHeader);
      ASSERT_EQ(parser.GetStreamCount(), 1);
      // The size is now the true 70000, not the 0x18000 seen right after a seek into the last
      // chunk. At the very end rest is empty, so parsed bytes cannot supply that correction.
      EXPECT_EQ(RecordSize(parser.GetStream(0)), 70000u);
    } else {
      EXPECT_EQ(rest, "");
    }
    EXPECT_EQ(FEncClose(handler_), 0);
  }
  // A restart point beyond what the parser has seen is refused.
  BackupReadData read;
  StreamParseData parser;
  read.restartAt = 100;
  EXPECT_EQ(FEncSeek(handler_, &read, &parser), -1);
}

TEST_F(EncryptTest, FailedSeekLeavesNothingToWaitFor) {
  MakeEncrypted("f", 70000);
  Start();
  BackupReadData read;
  StreamParseData parser;
  parser.callback = TakeAll;
  read.path = Path("f");
  ASSERT_EQ(FEncOpenRead(handler_, &read, &parser), 0);
  std::vector<unsigned char> buffer(1000);
  read.buffer = buffer.data();
  read.bufferSize = 1000;
  read.bufferFilled = 0;
  ASSERT_EQ(FEncRead(handler_, &read, &parser), 0);  // the export is past its attribute check
  // The seek's reopen fails: the seek answers that, and so does every read after it.
  WinInjectFailure("GetFileAttributesW", ERROR_ACCESS_DENIED, 1);
  parser.position = kChunk + 70;
  read.restartAt = kChunk + 70;
  int seek = 0;
  // A seek or read left waiting for an export that never opened would hang the whole run, so both
  // calls get a time limit.
  WithinBound([&] { seek = FEncSeek(handler_, &read, &parser); });
  EXPECT_EQ(seek, MapWindowsError(ERROR_ACCESS_DENIED));
  EXPECT_EQ(FEncIsOpen(handler_), 0);
  read.bufferFilled = 0;
  int again = 0;
  WithinBound([&] { again = FEncRead(handler_, &read, &parser); });
  EXPECT_EQ(again, seek);
  EXPECT_EQ(read.bufferFilled, 0u);
  EXPECT_EQ(FEncClose(handler_), 0);
  // The handler goes on serving.
  std::vector<uint64_t> sizes;
  EXPECT_EQ(Unchunk(Export("f"), &sizes).size(), 70000u);
}

TEST_F(EncryptTest, ImportRebuildsTheFile) {
  std::string data = MakeEncrypted("src", 50000);
  // Set after the encryption: the encrypted bit stays although this call does not name it. The
  // hidden bit lets the import show that attributes are restored along with the data.
  ASSERT_TRUE(SetFileAttributesW(u"T:\\src", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  DWORD attributes = GetFileAttributesW(u"T:\\src");
  ASSERT_EQ(attributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_ENCRYPTED);
  Start();
  std::vector<uint64_t> sizes;
  std::string raw = Unchunk(Export("src"), &sizes);

  struct Case {
    const char* name;
    std::string image;
    bool good;
  };
  std::string damaged = raw;
  damaged[100] ^= 0x40;
  std::string badHead = raw;  // refused at once, while most of it is still to come
  badHead[0] ^= 1;
  const Case cases[] = {{"dst", raw, true},
                        {"bad", damaged, false},
                        {"cut", raw.substr(0, 20000), false},
                        {"head", badHead, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupWriteData write;
    write.path = Path(c.name);
    ASSERT_EQ(FEncOpenWrite(handler_, &write), 0);
    EXPECT_EQ(FEncIsOpen(handler_), 1);
    // Uneven pieces, as the restore's write buffer hands them on.
    std::vector<unsigned char> buffer(9000);
    size_t at = 0;
    // Steps run 1, 4, 13, 40, 121 and so on. The remainder is at most 8998, so a step stays
    // between 1 and 8999: the loop moves on each time and a piece fits the 9000-byte buffer.
    for (size_t step = 1; at < c.image.size(); step = step * 3 % 8999 + 1) {
      size_t n = std::min(step, c.image.size() - at);
      std::copy(c.image.begin() + long(at), c.image.begin() + long(at + n), buffer.begin());
      write.buffer = buffer.data();
      write.bufferFilled = uint32_t(n);
      unsigned written = 0;
      // The writes succeed for the bad images too, even once the head has been refused. The
      // import's failure is reported by FEncClose.
      ASSERT_EQ(FEncWrite(handler_, &write, &written), 0);
      ASSERT_EQ(written, n);
      at += n;
    }
    int closed = FEncClose(handler_);
    EXPECT_EQ(FEncIsOpen(handler_), 0);
    if (c.good) {
      EXPECT_EQ(closed, 0);
      EXPECT_EQ(Get(c.name), data);
      EXPECT_EQ(GetFileAttributesW(u"T:\\dst"), attributes);
    } else {
      EXPECT_EQ(closed, MapWindowsError(ERROR_INVALID_DATA));
    }
  }
  // The copy exports the same image again.
  std::vector<uint64_t> again;
  EXPECT_EQ(Unchunk(Export("dst"), &again), raw);
}

TEST_F(EncryptTest, OpenFailuresComeBack) {
  Put("plain", "x");
  Start();
  BackupReadData read;
  StreamParseData parser;
  unsigned char buffer[10];
  read.buffer = buffer;
  read.bufferSize = sizeof buffer;
  EXPECT_EQ(FEncRead(handler_, &read, &parser), kFEncNoRawAccess);  // nothing opened yet
  read.path = Path("plain");
  EXPECT_EQ(FEncOpenRead(handler_, &read, &parser), MapWindowsError(ERROR_FILE_NOT_ENCRYPTED));
  EXPECT_EQ(FEncIsOpen(handler_), 0);
  // The failed open leaves its error with the handler, so this read repeats that code instead of
  // the kFEncNoRawAccess given before the first open.
  EXPECT_EQ(FEncRead(handler_, &read, &parser), MapWindowsError(ERROR_FILE_NOT_ENCRYPTED));
  EXPECT_EQ(read.bufferFilled, 0u);
  read.path = Path("missing");
  EXPECT_NE(FEncOpenRead(handler_, &read, &parser), 0);
  BackupWriteData write;
  write.path = Path("no\\such\\folder");
  EXPECT_NE(FEncOpenWrite(handler_, &write), 0);
  EXPECT_EQ(FEncClose(handler_), 0);
}

TEST_F(EncryptTest, EndStopsARunningTransfer) {
  MakeEncrypted("big", 400000);  // more than the pipe holds
  for (bool import : {false, true}) {
    SCOPED_TRACE(import ? "import" : "export");
    // Each pass has a handler of its own; End clears handler_, so starting again is valid. No
    // FEncClose is called, so End meets a transfer that is still open.
    Start();
    if (import) {
      BackupWriteData write;
      write.path = Path("copy");
      ASSERT_EQ(FEncOpenWrite(handler_, &write), 0);
      unsigned char some[100] = {};
      write.buffer = some;
      write.bufferFilled = sizeof some;
      unsigned written = 0;
      ASSERT_EQ(FEncWrite(handler_, &write, &written), 0);
    } else {
      BackupReadData read;
      StreamParseData parser;
      read.path = Path("big");
      ASSERT_EQ(FEncOpenRead(handler_, &read, &parser), 0);
    }
    // The handler is cut short, answers, ends, and leaves no raw file open.
    End();
  }
}

TEST_F(EncryptTest, RawEntryPointsAreBoundOnNTOnly) {
  const TEncryptRunTimeLinking& bound = EncryptRunTimeLinking();
  EXPECT_NE(bound.advapiLib, nullptr);
  for (FARPROC p : {bound.OpenEncryptedFileRawW, bound.CloseEncryptedFileRaw,
                    bound.ReadEncryptedFileRaw, bound.WriteEncryptedFileRaw, bound.EncryptFileW})
    EXPECT_NE(p, nullptr);
  SetNT(false);
  // A new object binds by the system facts in force when it is built, so it has to come after
  // SetNT(false). The shared one above was filled under NT.
  TEncryptRunTimeLinking w9x;
  EXPECT_EQ(w9x.advapiLib, nullptr);
  EXPECT_EQ(w9x.OpenEncryptedFileRawW, nullptr);
  EXPECT_EQ(w9x.EncryptFileW, nullptr);
}

TEST_F(EncryptTest, EncryptDirMarksTheFolder) {
  ASSERT_EQ(mkdir((vol_ + "/d").c_str(), 0755), 0);
  TPCString path(u"T:\\d");
  EXPECT_EQ(FEncEncryptDir(&path), 0);
  EXPECT_EQ(GetFileAttributesW(u"T:\\d") & FILE_ATTRIBUTE_ENCRYPTED, FILE_ATTRIBUTE_ENCRYPTED);
  ScopedLogSink sink;
  TPCString missing(u"T:\\none");
  EXPECT_NE(FEncEncryptDir(&missing), 0);
  ASSERT_FALSE(logsink::Lines().empty());
  // rfind at position 0 tests for a prefix, which leaves the rest of the line open.
  EXPECT_EQ(logsink::Lines().back().text.rfind("FEncEncryptDir: EncryptFile failed, T:\\none", 0), 0u);
}

}  // namespace
