/*
 * Checks the byte streams that BackupRead produces for files and folders, and how BackupSeek moves
 * within them, against hand-built bytes. Tests prepare a file with plain Linux calls (contents,
 * mode, extended attributes, holes), open it through the T: volume and drain it, mostly with
 * ReadAll. One context pointer starts as null, goes through each call on a handle and is given up
 * by a last call with the abort argument set. A small separate reader, ReadSecurity, parses the
 * security record, so its format is also checked from the consumer's side.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"
#include "windows/winfiles.h"

namespace {

using namespace streambytes;

void AddText(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// The security record read back: header fields and records by tag, in order.
struct SecRecord {
  // The writer puts the number of records in info, the fourth header byte. ReadSecurity only
  // stores it and does not check it against what it finds.
  uint8_t version = 0, info = 0;
  std::vector<std::pair<uint8_t, Bytes>> records;
};

// Reads a little-endian number: 2B 00 00 00 gives 43. There is no bounds check, so the caller must
// know that four bytes exist at that offset.
uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

// Reads a record; skips tags it does not know. False for a malformed one.
bool ReadSecurity(const Bytes& b, const std::set<uint8_t>& known, SecRecord* out) {
  // The header is 'K', 'S', version, info and a four-byte total that counts the header itself. The
  // total must equal the size exactly, so missing and trailing bytes are both refused.
  if (b.size() < 8 || b[0] != 'K' || b[1] != 'S' || Get32(b, 4) != b.size()) return false;
  out->version = b[2];
  out->info = b[3];
  for (size_t at = 8; at < b.size();) {
    // A record is a tag byte, a four-byte length and its contents. Lengths are compared with what
    // is left, and at never passes the end, so the subtractions cannot wrap. On a false return,
    // records read earlier stay in out.
    if (b.size() - at < 5) return false;
    uint8_t tag = b[at];
    uint32_t len = Get32(b, at + 1);
    at += 5;
    if (b.size() - at < len) return false;
    if (known.count(tag)) out->records.push_back({tag, Bytes(b.begin() + at, b.begin() + at + len)});
    at += len;
  }
  return true;
}

// Tag 7, which carries the inode flags in InodeFlagsRecordFixture, is not in this set, so
// ReadSecurity steps over it.
const std::set<uint8_t> kKnownTags = {1, 2, 3, 4, 5, 6};

// A volume T: over a fresh temporary folder.
class BackupReadTest : public TempDriveTest {
 protected:
  void SetUp() override {
    // A fatal failure inside a called function returns from that function only; the macro makes it
    // end SetUp too.
    ASSERT_NO_FATAL_FAILURE(TempDriveTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(MapFolder(u"T:", ""));
  }
  void TearDown() override {
    // Handles from Open stay open until here, so ReadAll can be called several times on a file
    // without closing its own.
    for (HANDLE h : open_) CloseHandle(h);
    TempDriveTest::TearDown();
  }
  std::string Put(const std::string& rel, const std::string& bytes) {
    std::string path = base_ + "/" + rel;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is returned. An existing file is emptied first.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  HANDLE Open(const std::u16string& rel, DWORD access = GENERIC_READ) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder, which
    // UserAttributesBecomeAlternateStreams needs.
    HANDLE h = CreateFileW((u"T:\\" + rel).c_str(), access, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    open_.push_back(h);
    return h;
  }
  // Every byte of the file's streams, read in pieces of chunk bytes.
  Bytes ReadAll(const std::u16string& rel, DWORD chunk, BOOL security, DWORD access = GENERIC_READ) {
    HANDLE h = Open(rel, access);
    Bytes out, buf(chunk);
    void* ctx = nullptr;
    // The bound keeps a BackupRead that never reports its end from hanging the test. It leaves
    // ample room for the longest case, some 70,000 bytes read one at a time.
    for (int i = 0; i < 1000000; ++i) {
      DWORD done = 0;
      EXPECT_TRUE(BackupRead(h, buf.data(), chunk, &done, 0, security, &ctx));
      // Success with no bytes is the end of all streams, not an error.
      if (done == 0) break;
      EXPECT_LE(done, chunk);
      out.insert(out.end(), buf.begin(), buf.begin() + done);
    }
    // The abort call releases the context and must set the pointer back to null.
    EXPECT_TRUE(BackupRead(h, nullptr, 0, nullptr, 1, security, &ctx));
    EXPECT_EQ(ctx, nullptr);
    return out;
  }

  std::vector<HANDLE> open_;
};


TEST_F(BackupReadTest, DataStreamMatchesFixture) {
  // A stream header is 20 bytes: a four-byte id, four of attributes, eight of size and four of
  // name length. An empty file still gets its data header, with size 0.
  struct Case {
    std::string contents;
    Bytes expected;
  } cases[] = {
      {"0123456789", Cat({{1, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                          Of("0123456789"), kEnd})},
      {"", Cat({{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kEnd})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    Put("f", c.contents);
    EXPECT_EQ(ReadAll(u"f", 65536, 0), c.expected);
  }
}

TEST_F(BackupReadTest, UserAttributesBecomeAlternateStreams) {
  std::string f = Put("f", "abc");
  // Attributes in the trusted namespace can be set only with CAP_SYS_ADMIN, so this test needs
  // that privilege.
  ASSERT_EQ(setxattr(f.c_str(), "user.b", "", 0, 0), 0);
  ASSERT_EQ(setxattr(f.c_str(), "user.a:b", "XY", 2, 0), 0);
  ASSERT_EQ(setxattr(f.c_str(), "user.kestrum.attr", "\x02", 1, 0), 0);
  ASSERT_EQ(setxattr(f.c_str(), "trusted.t", "z", 1, 0), 0);
  // The colon in "a:b" would split a Windows stream name, so it comes out as U+F022. The empty
  // attribute keeps a header of size 0, a comes before b although it was set later, and
  // user.kestrum.attr and trusted.t give no stream.
  Bytes want = Cat({Header(1, 3, u""), Of("abc"), Header(4, 2, u":a\uF022b:$DATA"), Of("XY"),
                    Header(4, 0, u":b:$DATA"), kEnd});
  EXPECT_EQ(ReadAll(u"f", 65536, 0), want);

  // A folder has no data stream, only its attributes.
  ASSERT_EQ(mkdir((base_ + "/d").c_str(), 0755), 0);
  ASSERT_EQ(setxattr((base_ + "/d").c_str(), "user.n", "1", 1, 0), 0);
  EXPECT_EQ(ReadAll(u"d", 65536, 0), Cat({Header(4, 1, u":n:$DATA"), Of("1"), kEnd}));
}

TEST_F(BackupReadTest, BufferSizeDoesNotChangeTheBytes) {
  // At 70000 bytes the data cannot fit in one 65536-byte read, and the changing pattern exposes a
  // lost or repeated piece.
  std::string big(70000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  std::string f = Put("f", big);
  ASSERT_EQ(setxattr(f.c_str(), "user.one", "first", 5, 0), 0);
  ASSERT_EQ(setxattr(f.c_str(), "user.two", "second", 6, 0), 0);
  Bytes whole = ReadAll(u"f", 65536, 1);
  // Seven bytes is less than a 20-byte header, so headers too must resume correctly in the middle.
  EXPECT_EQ(ReadAll(u"f", 7, 1), whole);
  EXPECT_EQ(ReadAll(u"f", 1, 1), whole);
  // Security comes first, then the data.
  ASSERT_GT(whole.size(), 40u);
  EXPECT_EQ(Get32(whole, 0), 3u);
}

TEST_F(BackupReadTest, SeekSkipsOnlyWithinTheStream) {
  Put("f", "0123456789");
  HANDLE h = Open(u"f");
  void* ctx = nullptr;
  uint8_t buf[64];
  // Read of length 0: makes the context but hands out no header.
  DWORD done = 0, lo = 9, hi = 9;
  // Before the first header is read nothing can be skipped.
  ASSERT_TRUE(BackupRead(h, buf, 0, &done, 0, 0, &ctx));
  // lo and hi start at 9 so that the zero checked below must have been written by BackupSeek.
  // Error 25 is ERROR_SEEK.
  EXPECT_FALSE(BackupSeek(h, 4, 0, &lo, &hi, &ctx));
  EXPECT_EQ(GetLastError(), 25u);
  EXPECT_EQ(lo, 0u);
  // Exactly the 20 header bytes are taken, which leaves the position at the first data byte.
  // Skipping 4 then makes the next read give "45".
  ASSERT_TRUE(BackupRead(h, buf, 20, &done, 0, 0, &ctx));
  ASSERT_EQ(done, 20u);
  EXPECT_TRUE(BackupSeek(h, 4, 0, &lo, &hi, &ctx));
  EXPECT_EQ(lo, 4u);
  EXPECT_EQ(hi, 0u);
  ASSERT_TRUE(BackupRead(h, buf, 2, &done, 0, 0, &ctx));
  EXPECT_EQ(Bytes(buf, buf + done), Of("45"));
  // Asking for more than is left stops at the stream's end.
  EXPECT_FALSE(BackupSeek(h, 100, 0, &lo, &hi, &ctx));
  EXPECT_EQ(GetLastError(), 25u);
  // Of the ten bytes 4 were skipped and 2 read, so 4 remain. The call fails but still moves that
  // far, and the next read starts at the closing header.
  EXPECT_EQ(lo, 4u);
  ASSERT_TRUE(BackupRead(h, buf, 64, &done, 0, 0, &ctx));
  EXPECT_EQ(Bytes(buf, buf + done), kEnd);
  EXPECT_TRUE(BackupRead(h, nullptr, 0, &done, 1, 0, &ctx));
}

TEST_F(BackupReadTest, BadHandlesAndContexts) {
  Put("f", "x");
  HANDLE h = Open(u"f");
  uint8_t buf[8];
  // done starts at 5 to show that a failing call resets it to 0. The errors below are 6,
  // ERROR_INVALID_HANDLE, and 87, ERROR_INVALID_PARAMETER.
  DWORD done = 5, lo = 0, hi = 0;
  void* ctx = nullptr;
  EXPECT_FALSE(BackupRead(INVALID_HANDLE_VALUE, buf, 8, &done, 0, 0, &ctx));
  EXPECT_EQ(GetLastError(), 6u);
  EXPECT_EQ(done, 0u);
  int foreign;
  // Any pointer that BackupRead did not make will do: only the address is used, and the int is
  // never given a value.
  ctx = &foreign;
  EXPECT_FALSE(BackupRead(h, buf, 8, &done, 0, 0, &ctx));
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_FALSE(BackupSeek(h, 1, 0, &lo, &hi, &ctx));
  EXPECT_EQ(GetLastError(), 87u);
  // An abort with a context of unknown origin only forgets it.
  EXPECT_TRUE(BackupRead(h, nullptr, 0, nullptr, 1, 0, &ctx));
  EXPECT_EQ(ctx, nullptr);
  // The context is null again here. BackupSeek does not start one as BackupRead does, so it
  // refuses the call.
  EXPECT_FALSE(BackupSeek(h, 1, 0, &lo, &hi, &ctx));
  EXPECT_EQ(GetLastError(), 87u);
}

TEST_F(BackupReadTest, SecurityRecordFixture) {
  std::string f = Put("f", "x");
  ASSERT_EQ(chmod(f.c_str(), 0640), 0);
  Bytes acl = SampleAcl();
  // Writing an access ACL also updates the file's mode bits, so SampleAcl has to agree with 0640
  // for the mode expected below.
  ASSERT_EQ(setxattr(f.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
  ASSERT_EQ(setxattr(f.c_str(), "trusted.k", "v", 1, 0), 0);
  ASSERT_EQ(setxattr(f.c_str(), "user.u", "w", 1, 0), 0);
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  std::string owner = getpwuid(st.st_uid)->pw_name;
  std::string group = getgrgid(st.st_gid)->gr_name;

  Bytes recs;
  recs.push_back(1);
  // Record 1 holds uid, gid and mode, four bytes each. The mode is the permission bits alone,
  // without the file type.
  Add32(recs, 12);
  Add32(recs, st.st_uid);
  Add32(recs, st.st_gid);
  Add32(recs, 0640);
  recs.push_back(2);
  Add32(recs, uint32_t(owner.size()));
  AddText(recs, owner);
  recs.push_back(3);
  Add32(recs, uint32_t(group.size()));
  AddText(recs, group);
  recs.push_back(4);
  Add32(recs, uint32_t(acl.size()));
  recs.insert(recs.end(), acl.begin(), acl.end());
  recs.push_back(6);
  // An attribute record is a two-byte name length, the name and the value: 2 + 9 + 1 = 12. The
  // value's length is not stored; it is what remains of the record.
  Add32(recs, 2 + 9 + 1);
  Add16(recs, 9);
  AddText(recs, "trusted.kv");
  // The 5 counts the records, with tags 1, 2, 3, 4 and 6. The attribute user.u is not among them,
  // as it travels as an alternate stream.
  Bytes sec = {'K', 'S', 1, 5};
  Add32(sec, uint32_t(8 + recs.size()));
  sec.insert(sec.end(), recs.begin(), recs.end());

  Bytes want = Cat({Header(3, sec.size(), u""), sec, Header(1, 1, u""), Of("x"),
                    Header(4, 1, u":u:$DATA"), Of("w"), kEnd});
  EXPECT_EQ(ReadAll(u"f", 65536, 1), want);
  // Without the security flag the record is left out.
  EXPECT_EQ(ReadAll(u"f", 65536, 0),
            Cat({Header(1, 1, u""), Of("x"), Header(4, 1, u":u:$DATA"), Of("w"), kEnd}));
}

TEST_F(BackupReadTest, SecurityRecordOfAPlainRootFile) {
  std::string f = Put("f", "");
  ASSERT_EQ(chmod(f.c_str(), 0640), 0);
  if (chown(f.c_str(), 0, 0) != 0) GTEST_SKIP() << "needs to run as root";
  // The length 0x2B is 43: 8 for the header, 17 for the ids and mode, and 9 for each name. The
  // mode 0640 is 0x1A0, stored as A0 01 00 00.
  const Bytes sec = {0x4B, 0x53, 0x01, 0x03, 0x2B, 0x00, 0x00, 0x00,              //
                     0x01, 0x0C, 0x00, 0x00, 0x00,                                //
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA0, 0x01, 0x00, 0x00,
                     0x02, 0x04, 0x00, 0x00, 0x00, 'r', 'o', 'o', 't',            //
                     0x03, 0x04, 0x00, 0x00, 0x00, 'r', 'o', 'o', 't'};
  EXPECT_EQ(ReadAll(u"f", 65536, 1), Cat({Header(3, sec.size(), u""), sec, Header(1, 0, u""), kEnd}));
}

// A handle opened to read security only (no data access) gives every stream
// but the data, as a reading handle does; its status and its times stay at hand.
TEST_F(BackupReadTest, ASecurityOnlyHandleGivesAllButTheData) {
  std::string f = Put("f", "");
  ASSERT_EQ(setxattr(f.c_str(), "user.note", "hi", 2, 0), 0);
  Bytes all = ReadAll(u"f", 7, 1);
  // The file is empty, so its data stream is nothing but this header. Cutting it from the full
  // output leaves what the security-only handle must give.
  const Bytes data = Header(1, 0, u"");
  auto at = std::search(all.begin(), all.end(), data.begin(), data.end());
  ASSERT_NE(at, all.end());
  all.erase(at, at + data.size());
  EXPECT_EQ(ReadAll(u"f", 7, 1, READ_CONTROL | FILE_READ_ATTRIBUTES), all);
  HANDLE h = Open(u"f", READ_CONTROL | FILE_WRITE_ATTRIBUTES);
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(info.nFileIndexLow, DWORD(st.st_ino));
  // Both halves are compared below, so the time must survive the file system to the last 100 ns
  // unit.
  FILETIME t{0x12345678, 0x01D00000};
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_EQ(info.ftLastWriteTime.dwHighDateTime, t.dwHighDateTime);
  EXPECT_EQ(info.ftLastWriteTime.dwLowDateTime, t.dwLowDateTime);
  DWORD got = 0;
  char byte;
  EXPECT_FALSE(ReadFile(h, &byte, 1, &got, nullptr));  // no read access
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

TEST_F(BackupReadTest, InodeFlagsRecordFixture) {
  std::string f = Put("f", "");
  ASSERT_EQ(chmod(f.c_str(), 0600), 0);
  if (chown(f.c_str(), 0, 0) != 0) GTEST_SKIP() << "needs to run as root";
  int fd = open(f.c_str(), O_RDONLY);
  int flags = 0;
  ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
  // The flags are added to those already there, because FS_IOC_SETFLAGS replaces the whole set.
  flags |= FS_NODUMP_FL | FS_NOATIME_FL;
  ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
  close(fd);
  // The record is 52 bytes (0x34), the 43 of a plain root file plus 9 for tag 7. Its value 0xC0 is
  // FS_NODUMP_FL (0x40) with FS_NOATIME_FL (0x80); other flags the file system reports are not
  // expected.
  const Bytes sec = {0x4B, 0x53, 0x01, 0x04, 0x34, 0x00, 0x00, 0x00,              //
                     0x01, 0x0C, 0x00, 0x00, 0x00,                                //
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00,
                     0x02, 0x04, 0x00, 0x00, 0x00, 'r', 'o', 'o', 't',            //
                     0x03, 0x04, 0x00, 0x00, 0x00, 'r', 'o', 'o', 't',            //
                     0x07, 0x04, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00};       // flags
  EXPECT_EQ(ReadAll(u"f", 65536, 1),
            Cat({Header(3, sec.size(), u""), sec, Header(1, 0, u""), kEnd}));
}

TEST_F(BackupReadTest, HolesMarkTheDataStreamSparse) {
  std::string f = Put("f", "");
  int fd = open(f.c_str(), O_WRONLY);
  // One byte written at offset 65536 of an empty file leaves everything before it a hole and makes
  // the size 65537.
  ASSERT_EQ(pwrite(fd, "x", 1, 65536), 1);
  close(fd);
  Bytes all = ReadAll(u"f", 65536, 0);
  ASSERT_EQ(all.size(), 20 + 65537 + 20u);
  const Bytes kSparseHeader = {0x01, 0x00, 0x00, 0x00,  // data
                               0x08, 0x00, 0x00, 0x00,  // STREAM_SPARSE_ATTRIBUTE
                               0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // 65537 bytes
                               0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(all.begin(), all.begin() + 20), kSparseHeader);
  EXPECT_EQ(all[20 + 65536], 'x');
  // The zeros are the 65536 bytes of the hole and the 20 of the closing header, which is all zero.
  EXPECT_EQ(std::count(all.begin() + 20, all.end(), 0), 65536 + 20);
}

// Reading the streams leaves the handle's own position where it was, for a
// file with holes and one without.
TEST_F(BackupReadTest, ReadingTheStreamsKeepsTheHandlesPosition) {
  for (bool holes : {false, true}) {
    SCOPED_TRACE(holes);
    std::string name = holes ? "sparse" : "dense";
    std::string f = Put(name, "0123456789");
    if (holes) {
      // Growing the file this way leaves a hole after its ten bytes.
      ASSERT_EQ(truncate(f.c_str(), 70000), 0);
    }
    HANDLE h = Open(std::u16string(name.begin(), name.end()));
    ASSERT_NE(SetFilePointer(h, 3, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    Bytes buf(4096);
    void* ctx = nullptr;
    uint64_t total = 0;
    // done starts at 1 only to enter the loop.
    for (DWORD done = 1; done > 0;) {
      ASSERT_TRUE(BackupRead(h, buf.data(), DWORD(buf.size()), &done, 0, 0, &ctx));
      total += done;
    }
    EXPECT_TRUE(BackupRead(h, nullptr, 0, nullptr, 1, 0, &ctx));
    EXPECT_EQ(total, 20u + (holes ? 70000 : 10) + 20);
    char next[4] = {};
    DWORD got = 0;
    // The position was set to 3 before the streams were read, so an ordinary read must still begin
    // at "3".
    ASSERT_TRUE(ReadFile(h, next, 4, &got, nullptr));
    EXPECT_EQ(std::string(next, got), "3456");
  }
}

// Bytes this thread has read through read calls (its rchar count).
uint64_t BytesReadHere() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  // Stands for "no count available"; HolesAreNotRead skips itself on this value.
  return UINT64_MAX;
}

TEST_F(BackupReadTest, HolesAreNotRead) {
  constexpr uint64_t kSize = uint64_t(1) << 30;
  // The file is 1 GiB but holds only 8 KiB of data, one block at the start and one just past the
  // middle, so holes both between data and at the end are covered.
  constexpr uint64_t kAt[] = {0, kSize / 2 + 4096};  // 4 KiB of data at each
  std::string f = Put("f", "");
  int fd = open(f.c_str(), O_WRONLY);
  std::string data(4096, 'd');
  for (uint64_t at : kAt) ASSERT_EQ(pwrite(fd, data.data(), data.size(), off_t(at)), 4096);
  ASSERT_EQ(ftruncate(fd, off_t(kSize)), 0);
  close(fd);
  if (BytesReadHere() == UINT64_MAX) GTEST_SKIP() << "no read counts in /proc/thread-self/io";
  HANDLE h = Open(u"f");
  const DWORD kChunk = 1 << 20;
  Bytes buf(kChunk), zeros(kChunk);
  void* ctx = nullptr;
  // The count is taken after the file is opened. Reading the count adds a little to it too, which
  // the limit below easily absorbs.
  uint64_t before = BytesReadHere(), total = 0, nonZero = 0;
  for (;;) {
    DWORD done = 0;
    ASSERT_TRUE(BackupRead(h, buf.data(), kChunk, &done, 0, 0, &ctx));
    if (done == 0) break;
    // Pieces that are all zero are passed over with memcmp, so the slower count runs only where
    // there is data.
    if (memcmp(buf.data(), zeros.data(), done) != 0)
      nonZero += uint64_t(done - std::count(buf.begin(), buf.begin() + done, 0));
    total += done;
  }
  uint64_t read = BytesReadHere() - before;
  EXPECT_TRUE(BackupRead(h, nullptr, 0, nullptr, 1, 0, &ctx));
  EXPECT_EQ(total, 20 + kSize + 20);
  EXPECT_EQ(nonZero, 3 + 8192u);  // a byte each of id, attributes and size, then the data
  // The limit of 1 MiB lies far above the 8 KiB of data and far below the 1 GiB that reading the
  // holes would cost.
  EXPECT_LT(read, uint64_t(1) << 20) << "the holes were read";
}

// A file cut short between its header and its data fails the read with a
// read fault (and goes on failing), never padded.
TEST_F(BackupReadTest, AFileThatShrinksWhileReadFails) {
  struct {
    const char* name;
    off_t size;  // 4 KiB of data, then a hole to this size
  } cases[] = {{"dense", 4096}, {"sparse", 70000}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = Put(c.name, std::string(4096, 'x'));
    // This changes nothing for the dense case; the sparse one grows to 70000 bytes with a hole
    // after its data.
    ASSERT_EQ(truncate(f.c_str(), c.size), 0);
    std::u16string name(c.name, c.name + strlen(c.name));
    HANDLE h = Open(name);
    void* ctx = nullptr;
    // 120 bytes take the 20-byte header and 100 bytes of data, so the cut to 50 below ends the
    // file before the position already reached.
    uint8_t buf[120];
    DWORD done = 0;
    ASSERT_TRUE(BackupRead(h, buf, sizeof buf, &done, 0, 0, &ctx));
    ASSERT_EQ(done, sizeof buf);
    ASSERT_EQ(truncate(f.c_str(), 50), 0);
    // The second call shows that the failure lasts. done is set to 7 each time to prove it is
    // cleared, and 30 is ERROR_READ_FAULT.
    for (int call = 0; call < 2; ++call) {
      done = 7;
      EXPECT_FALSE(BackupRead(h, buf, sizeof buf, &done, 0, 0, &ctx));
      EXPECT_EQ(GetLastError(), 30u);
      EXPECT_EQ(done, 0u);
    }
    EXPECT_TRUE(BackupRead(h, nullptr, 0, nullptr, 1, 0, &ctx));
  }
}

TEST_F(BackupReadTest, SecurityReaderSkipsUnknownTags) {
  Bytes b = {'K', 'S', 1, 0};
  Add32(b, 0);  // length, filled in below
  b.push_back(1);
  Add32(b, 12);
  Add32(b, 7);
  Add32(b, 8);
  Add32(b, 0755);
  b.push_back(0x7E);  // a tag from a later version
  Add32(b, 3);
  AddText(b, "new");
  b.push_back(2);
  Add32(b, 3);
  AddText(b, "bob");
  // Only the low byte of the length is patched, which is enough because the record is 41 bytes
  // long: 8 + 17 + 8 + 8.
  b[4] = uint8_t(b.size());
  SecRecord r;
  ASSERT_TRUE(ReadSecurity(b, kKnownTags, &r));
  EXPECT_EQ(r.version, 1);
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0].first, 1);
  // The mode sits at offset 8, after the uid and gid.
  EXPECT_EQ(Get32(r.records[0].second, 8), 0755u);
  EXPECT_EQ(r.records[1].first, 2);
  EXPECT_EQ(r.records[1].second, Of("bob"));
  // A record running past the end is refused.
  Bytes cut = b;
  // Seven bytes from the end is the low byte of the last record's length. The total in the header
  // still matches, so the refusal comes from the record check.
  cut[cut.size() - 7] = 9;  // the last record claims 9 bytes, holding 3
  EXPECT_FALSE(ReadSecurity(cut, kKnownTags, &r));
}

TEST_F(BackupReadTest, ReaderAcceptsWhatBackupReadWrites) {
  std::string f = Put("f", "x");
  ASSERT_EQ(setxattr(f.c_str(), "trusted.a", "1", 1, 0), 0);
  Bytes all = ReadAll(u"f", 65536, 1);
  ASSERT_EQ(Get32(all, 0), 3u);
  // Offset 8 of the stream header is the low half of the size; the record itself starts after the
  // 20 header bytes.
  uint32_t size = Get32(all, 8);
  Bytes sec(all.begin() + 20, all.begin() + 20 + size);
  SecRecord r;
  ASSERT_TRUE(ReadSecurity(sec, kKnownTags, &r));
  // This holds only while every tag written is in kKnownTags, since ReadSecurity drops the others.
  EXPECT_EQ(r.info, r.records.size());
}

}  // namespace
