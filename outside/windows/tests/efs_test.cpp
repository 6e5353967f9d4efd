// Anonymous pipes and the raw encrypted-file calls over a temporary drive.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "windows/internal.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

namespace {

// Checks that an encrypted file can be exported to a byte image and rebuilt from it, and that
// pipes report data, closure and misuse by the expected error codes. File tests act through the
// Windows-style calls on T: and verify the outcome through the Linux path of the same file.
// Opening yields a context, a read or write call uses it with a callback, and closing ends it.
// Exports gather in Pieces through Collect; imports draw from Feed through Give. AbcImage is built
// by hand and compared with both directions, so matching mistakes in export and import cannot hide
// each other.
class EfsTest : public TempDriveTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDriveTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(MapVolume());
  }
  std::string Linux(const std::string& rel) { return vol_ + "/" + rel; }
  void Put(const std::string& rel, const std::string& bytes) {
    std::ofstream(Linux(rel), std::ios::binary) << bytes;
  }
  std::string Get(const std::string& rel) {
    std::ifstream in(Linux(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Export callback context: the pieces as they came.
struct Pieces {
  std::vector<uint32_t> sizes;
  std::string bytes;
  int stopAfter = -1;  // answer 5 after this many pieces
};

// Keeps each length as well as the bytes, so a test can see how the export was cut up. With
// stopAfter 2 the first piece answers 0 and the second 5; the default -1 never stops.
DWORD Collect(uint8_t* data, void* context, uint32_t length) {
  auto* p = static_cast<Pieces*>(context);
  p->sizes.push_back(length);
  p->bytes.append(reinterpret_cast<char*>(data), length);
  return p->stopAfter >= 0 && int(p->sizes.size()) >= p->stopAfter ? 5 : 0;
}

// Import callback context: hands out an image in pieces of at most `step`.
struct Feed {
  std::string image;
  size_t at = 0;
  uint32_t step = 1000;
};

// Signals the end by handing out zero bytes, not by its return value. With step 7 and enough room,
// a 35-byte image goes out as five pieces of 7, then 0.
DWORD Give(uint8_t* data, void* context, uint32_t* length) {
  auto* f = static_cast<Feed*>(context);
  // Capping by what is left keeps `at` from passing the end, so the subtraction cannot wrap.
  uint32_t n = uint32_t(std::min<size_t>({*length, f->step, f->image.size() - f->at}));
  std::copy(f->image.begin() + long(f->at), f->image.begin() + long(f->at + n), data);
  f->at += n;
  *length = n;
  return 0;
}

// The standard CRC-32 (reflected 0xEDB88320, initial and final inversion).
uint32_t Crc(const std::string& s) {
  uint32_t c = ~0u;
  for (unsigned char b : s) {
    c ^= b;
    // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in only for a set bit.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Puts the lowest byte first whatever the host's order: LE(0x4020, 4) gives 20 40 00 00. At most 8
// bytes may be asked for, as a shift by 64 is undefined.
std::string LE(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(char(v >> (8 * i)));
  return s;
}

// UTIME_OMIT leaves the access time alone. A failed assertion here returns from this helper only,
// not from the calling test.
void SetWriteTime(const std::string& path, time_t sec) {
  timespec t[2] = {{0, UTIME_OMIT}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

constexpr time_t k2001 = 978307200;  // 2001-01-01 00:00 UTC
// Seconds become 100 ns ticks, then move from the 1970 epoch to 1601: 978307200 gives
// 126227808000000000.
constexpr uint64_t kFileTime2001 = uint64_t(k2001) * 10000000ull + 116444736000000000ull;

// The image of "abc" (archive and encrypted, written 2001-01-01), by hand.
std::string AbcImage() {
  // The header takes 28 bytes: tag at 0, two 2-byte fields at 4 and 6, attributes at 8, write time
  // at 12, data length at 20. Data starts at 28 and the check at 31. Tests that cut or alter this
  // image rely on these offsets.
  std::string s = "KRAW";
  s += LE(1, 2) + LE(0, 2) + LE(0x4020, 4) + LE(kFileTime2001, 8) + LE(3, 8);
  // Data is stored masked, with a different mask byte at each of these positions. The check is
  // taken over the header and the masked bytes, not the plain text.
  s += char('a' ^ 0x5A);
  s += char('b' ^ 0x79);
  s += char('c' ^ 0x98);
  return s + LE(Crc(s), 4);
}

// Pins the helper to the well-known check value for these nine digits, since the hand-made images
// are only as good as their checks.
TEST(EfsCrc, IsTheStandardOne) { EXPECT_EQ(Crc("123456789"), 0xCBF43926u); }

TEST_F(EfsTest, ExportGivesTheDocumentedImage) {
  Put("abc", "abc");
  // Set before encrypting, so the time in the image also shows that EncryptFileW kept the
  // modification time.
  SetWriteTime(Linux("abc"), k2001);
  void* ctx = nullptr;
  EXPECT_EQ(OpenEncryptedFileRawW(u"T:\\abc", 0, &ctx), ERROR_FILE_NOT_ENCRYPTED);
  EXPECT_EQ(ctx, nullptr);
  ASSERT_TRUE(EncryptFileW(u"T:\\abc"));
  // 0x4020 is encrypted (0x4000) plus archive (0x20).
  EXPECT_EQ(GetFileAttributesW(u"T:\\abc"), 0x4020u);
  ASSERT_EQ(OpenEncryptedFileRawW(u"T:\\abc", 0, &ctx), 0u);
  Pieces p;
  EXPECT_EQ(ReadEncryptedFileRaw(Collect, &p, ctx), 0u);
  CloseEncryptedFileRaw(ctx);
  EXPECT_EQ(p.bytes, AbcImage());
  EXPECT_EQ(p.bytes.size(), 35u);
  // Literal bytes guard against a mistake shared by LE and kFileTime2001. The explicit length is
  // needed because the string begins with a zero byte.
  EXPECT_EQ(p.bytes.substr(12, 8), std::string("\x00\xC0\x9D\xC8\x85\x73\xC0\x01", 8));
  EXPECT_EQ(p.bytes.substr(31), std::string("\xD8\x1E\x8E\x26", 4));
}

TEST_F(EfsTest, ExportPiecesAreUnevenAndStopOnRequest) {
  Put("big", std::string(70000, 'x'));
  ASSERT_TRUE(EncryptFileW(u"T:\\big"));
  void* ctx = nullptr;
  ASSERT_EQ(OpenEncryptedFileRawW(u"T:\\big", 0, &ctx), 0u);
  Pieces all;
  ASSERT_EQ(ReadEncryptedFileRaw(Collect, &all, ctx), 0u);
  EXPECT_EQ(all.bytes.size(), 70000u + 32);
  // The cuts add up to 70032: 28 bytes of header, 70000 of data and 4 of check.
  EXPECT_EQ(all.sizes, (std::vector<uint32_t>{4093, 36877, 512, 16385, 1, 12164}));
  Pieces some;
  some.stopAfter = 2;
  // The callback's own code comes back as the result, and the context still serves a second read
  // after a complete one.
  EXPECT_EQ(ReadEncryptedFileRaw(Collect, &some, ctx), 5u);
  EXPECT_EQ(some.sizes.size(), 2u);
  CloseEncryptedFileRaw(ctx);
  CloseEncryptedFileRaw(ctx);  // a stale context is ignored
}

TEST_F(EfsTest, ImportRebuildsTheFileAndRefusesDamage) {
  struct Case {
    const char* name;
    std::string image;
    DWORD result;
  };
  std::string bad = AbcImage();
  // Offset 29 is the second data byte, so the header stays valid and only the check can reveal the
  // change.
  bad[29] ^= 1;
  std::string shortImage = AbcImage().substr(0, 20);
  // A length field far beyond the bytes that follow, with a right check.
  std::string huge = "KRAW" + LE(1, 2) + LE(0, 2) + LE(0x4020, 4) + LE(kFileTime2001, 8) +
                     LE(~0ull, 8) + "xyz";
  huge += LE(Crc(huge), 4);
  // Sets the 2-byte field at 6 to 1 and the length to 0, then adds a right check, so the refusal
  // cannot be blamed on a bad check.
  std::string folder = AbcImage().substr(0, 6) + LE(1, 2) + AbcImage().substr(8, 12) + LE(0, 8);
  folder += LE(Crc(folder), 4);
  std::vector<Case> cases = {{"good", AbcImage(), 0},
                             {"damaged", bad, ERROR_INVALID_DATA},
                             {"short", shortImage, ERROR_INVALID_DATA},
                             {"longer", AbcImage() + "!", ERROR_INVALID_DATA},
                             {"huge", huge, ERROR_INVALID_DATA},
                             {"folder", folder, ERROR_INVALID_DATA}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string path = u"T:\\copy-";
    for (const char* q = c.name; *q; ++q) path += char16_t(*q);
    void* ctx = nullptr;
    ASSERT_EQ(OpenEncryptedFileRawW(path.c_str(), CREATE_FOR_IMPORT, &ctx), 0u);
    // Pieces of 7 split the time field at offset 14 and the length field at 21, so the import must
    // join fields across callbacks.
    Feed f{c.image, 0, 7};
    EXPECT_EQ(WriteEncryptedFileRaw(Give, &f, ctx), c.result);
    CloseEncryptedFileRaw(ctx);
    if (c.result) {
      // Get also returns an empty string for a file it cannot open, so this accepts an emptied or
      // a removed file.
      EXPECT_EQ(Get("copy-" + std::string(c.name)), "");  // nothing of a refused image stays
      continue;
    }
    EXPECT_EQ(Get("copy-good"), "abc");
    EXPECT_EQ(GetFileAttributesW(path.c_str()), 0x4020u);
    struct stat st;
    ASSERT_EQ(stat(Linux("copy-good").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, k2001);
  }
  void* ctx = nullptr;
  EXPECT_EQ(OpenEncryptedFileRawW(u"T:\\none\\x", CREATE_FOR_IMPORT, &ctx), ERROR_PATH_NOT_FOUND);
}

// Import callback context that notes the file's size on disk when it is first
// asked for room once no more than the image's check is left.
struct Watch {
  Feed feed;
  std::string linuxPath;
  off_t sizeBeforeCheck = -1;
};

DWORD GiveAndWatch(uint8_t* data, void* context, uint32_t* length) {
  auto* w = static_cast<Watch*>(context);
  // The negative start value makes this record once. If stat fails it stays -1 and the next call
  // tries again.
  if (w->feed.image.size() - w->feed.at <= 4 && w->sizeBeforeCheck < 0) {
    struct stat st;
    if (stat(w->linuxPath.c_str(), &st) == 0) w->sizeBeforeCheck = st.st_size;
  }
  return Give(data, &w->feed, length);
}

TEST_F(EfsTest, ImportWritesTheDataAsItComes) {
  // A large image is not held whole: its data is on disk before its check comes.
  std::string data(3 << 20, '\0');
  // The second term shifts the repeating byte pattern every 4099 bytes, so swapped or repeated
  // blocks would show in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13 + i / 4099);
  Put("src", data);
  ASSERT_TRUE(EncryptFileW(u"T:\\src"));
  void* ctx = nullptr;
  ASSERT_EQ(OpenEncryptedFileRawW(u"T:\\src", 0, &ctx), 0u);
  Pieces p;
  ASSERT_EQ(ReadEncryptedFileRaw(Collect, &p, ctx), 0u);
  CloseEncryptedFileRaw(ctx);
  Watch w{{p.bytes, 0, 65536}, Linux("dst")};
  ASSERT_EQ(OpenEncryptedFileRawW(u"T:\\dst", CREATE_FOR_IMPORT, &ctx), 0u);
  EXPECT_EQ(WriteEncryptedFileRaw(GiveAndWatch, &w, ctx), 0u);
  CloseEncryptedFileRaw(ctx);
  EXPECT_EQ(w.sizeBeforeCheck, off_t(data.size()));
  EXPECT_EQ(Get("dst"), data);
}

TEST_F(EfsTest, ImportKeepsTheFileClosedUntilComplete) {
  struct Case {
    const char* name;
    // With mask 027 a new file should end at 0666 & ~027 = 0640, while an existing one gets its
    // own mode back. After a damaged image both stay at 0600.
    mode_t before;  // 0: no file yet
    bool good;      // a good image, else a damaged one
    mode_t after;
  };
  std::string bad = AbcImage();
  bad[29] ^= 1;
  const mode_t oldMask = winimpl::SetProcessUmask(027);
  const Case cases[] = {{"new", 0, true, 0640},
                        {"old", 0604, true, 0604},
                        {"new-damaged", 0, false, 0600},
                        {"old-damaged", 0644, false, 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string path = u"T:\\";
    for (const char* q = c.name; *q; ++q) path += char16_t(*q);
    if (c.before) {
      Put(c.name, "old bytes");
      ASSERT_EQ(chmod(Linux(c.name).c_str(), c.before), 0);
    }
    void* ctx = nullptr;
    ASSERT_EQ(OpenEncryptedFileRawW(path.c_str(), CREATE_FOR_IMPORT, &ctx), 0u);
    struct stat st;
    ASSERT_EQ(stat(Linux(c.name).c_str(), &st), 0);
    // Checked between open and write: opening alone already empties the file and closes it to
    // others, before any image byte arrives.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    Feed f{c.good ? AbcImage() : bad, 0, 7};
    EXPECT_EQ(WriteEncryptedFileRaw(Give, &f, ctx), c.good ? 0u : ERROR_INVALID_DATA);
    CloseEncryptedFileRaw(ctx);
    ASSERT_EQ(stat(Linux(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
  winimpl::SetProcessUmask(oldMask);
}

TEST_F(EfsTest, OnlyRegularFilesAreOpenedForData) {
  ASSERT_EQ(mkfifo(Linux("fifo").c_str(), 0600), 0);
  // Starts non-null so that the last check proves the failing open cleared it.
  void* ctx = reinterpret_cast<void*>(1);
  DWORD rc = 0;
  // Opening a FIFO for writing can block until a reader comes, so the call runs on its own thread.
  HANDLE t = Spawn([&] {
    rc = OpenEncryptedFileRawW(u"T:\\fifo", CREATE_FOR_IMPORT, &ctx);
    return 0u;
  });
  ::testing::AssertionResult ended = Finish(t);
  if (!ended) {
    // Let a writer that waits for a reader go, then fail.
    int fd = open(Linux("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    // The thread writes to this test's locals by reference, so it should end before the test
    // returns; the read end stays open until then.
    EXPECT_TRUE(Finish(t));
    if (fd >= 0) close(fd);
  }
  ASSERT_TRUE(ended) << "the open waited on the FIFO";
  EXPECT_EQ(rc, ERROR_ACCESS_DENIED);
  EXPECT_EQ(ctx, nullptr);
}

TEST_F(EfsTest, AttributesKeepTheEncryptedBit) {
  Put("f", "1");
  ASSERT_TRUE(EncryptFileW(u"T:\\f"));
  ASSERT_TRUE(SetFileAttributesW(u"T:\\f", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(GetFileAttributesW(u"T:\\f"),
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_ENCRYPTED);
  // FILE_ATTRIBUTE_NORMAL clears other attributes, but encryption is not undone by setting
  // attributes.
  ASSERT_TRUE(SetFileAttributesW(u"T:\\f", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(u"T:\\f") & FILE_ATTRIBUTE_ENCRYPTED, FILE_ATTRIBUTE_ENCRYPTED);
  EXPECT_FALSE(EncryptFileW(u"T:\\missing"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(EfsLibrary, Advapi32OffersTheRawCalls) {
  HMODULE lib = LoadLibraryA("advapi32.dll");
  ASSERT_NE(lib, nullptr);
  for (const char* name : {"OpenEncryptedFileRawW", "CloseEncryptedFileRaw", "ReadEncryptedFileRaw",
                           "WriteEncryptedFileRaw", "EncryptFileW"})
    EXPECT_NE(GetProcAddress(lib, name), nullptr) << name;
  // Equal addresses show that lookup by name and direct linking reach the same function.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(lib, "OpenEncryptedFileRawW")),
            reinterpret_cast<void*>(&OpenEncryptedFileRawW));
  EXPECT_TRUE(FreeLibrary(lib));
}

TEST(EfsPipe, MovesBytesPeeksAndBreaks) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0x10000));
  DWORD done = 0, avail = 0, peeked = 0;
  ASSERT_TRUE(WriteFile(w, "abcdef", 6, &done, nullptr));
  EXPECT_EQ(done, 6u);
  char buf[8] = {};
  // The available count includes the bytes just peeked: 3 are copied, yet 6 are reported.
  ASSERT_TRUE(PeekNamedPipe(r, buf, 3, &peeked, &avail, nullptr));
  EXPECT_EQ(peeked, 3u);
  EXPECT_EQ(avail, 6u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // Asking for 8 returns the 6 present instead of waiting for more.
  ASSERT_TRUE(ReadFile(r, buf, 8, &done, nullptr));
  EXPECT_EQ(std::string(buf, done), "abcdef");  // peeking took nothing
  ASSERT_TRUE(PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(avail, 0u);
  ASSERT_TRUE(CloseHandle(w));
  // An empty pipe with a live writer reports 0 bytes and succeeds; once the writer is closed, the
  // same query fails.
  EXPECT_FALSE(PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_FALSE(ReadFile(r, buf, 8, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  ASSERT_TRUE(CloseHandle(r));

  // A size of 0 is accepted too. This pipe loses its reader first, which gives the writer a
  // different error from the one a reader gets.
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  ASSERT_TRUE(CloseHandle(r));
  EXPECT_FALSE(WriteFile(w, "x", 1, &done, nullptr));  // fails, no SIGPIPE
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  EXPECT_FALSE(ReadFile(w, buf, 1, &done, nullptr));   // the write end reads nothing
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(CloseHandle(w));
}

}  // namespace
