// The Windows layer over the stand-in's files and volumes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "hostio/internal.h"
#include "voltemp.h"

using namespace hostio;

namespace {

std::u16string U(const TPCString& s) { return std::u16string(s.Data(), size_t(s.Length())); }

using WinApiTest = VolumeTest;

TEST_F(WinApiTest, PathFixupOnNTAndOn9x) {
  struct Case {
    const char16_t* in;
    const char16_t* nt;
  } cases[] = {
      {u"C:\\a", u"\\\\?\\C:\\a"},
      {u"\\\\srv\\sh\\a", u"\\\\?\\UNC\\srv\\sh\\a"},
      {u"a\\b", u"a\\b"},
      {u"\\x", u"\\x"},
      {u"1:\\x", u"1:\\x"},
      {u"", u""},
  };
  for (bool nt : {true, false}) {
    SetNT(nt);
    for (const Case& c : cases) {
      TPCString in(c.in), out;
      EXPECT_EQ(PathFixup(&in, &out), 0);
      EXPECT_EQ(U(out), nt ? c.nt : c.in);
    }
  }
}

TEST_F(WinApiTest, FindSkipsDotsAndClosesAtTheEnd) {
  ASSERT_EQ(mkdir((vol_ + "/empty").c_str(), 0755), 0);
  Put("b", "12");
  Put("a", "1");
  for (bool nt : {true, false}) {
    SetNT(nt);
    VPcFsNodeInfo info;
    HANDLE h = INVALID_HANDLE_VALUE;
    TPCString empty(u"T:\\empty\\*.*");
    EXPECT_EQ(UFindFirstFile(&h, &empty, &info, 1), int(ERROR_NO_MORE_FILES));
    EXPECT_EQ(h, nullptr);
    TPCString all(u"T:\\*.*");
    std::vector<std::u16string> names;
    int err = UFindFirstFile(&h, &all, &info, 1);
    while (err == 0) {
      names.push_back(U(info.m_name));
      err = UFindNextFile(&h, &info, 1);
    }
    EXPECT_EQ(err, int(ERROR_NO_MORE_FILES));
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"b", u"empty"}));
    // One-shot: the entry itself, nothing kept open.
    TPCString b(u"T:\\b");
    ASSERT_EQ(UFindFirstFile(nullptr, &b, &info, 1), 0);
    EXPECT_EQ(info.m_size1, 2u);
    EXPECT_EQ(info.m_size2, 2u);
    TPCString none(u"T:\\none\\*");
    EXPECT_EQ(UFindFirstFile(&h, &none, &info, 1), int(ERROR_PATH_NOT_FOUND));
  }
}

TEST_F(WinApiTest, ListingTimesGoLocalAndEven) {
  const uint64_t kSecond = 10000000ull;
  const uint64_t noon = 13000000000ull * kSecond;  // an even second count
  struct Case {
    uint64_t written;  // UTC, as set on the file
    int bias;          // minutes
    int keepUtc;
    uint64_t listed;
  } cases[] = {
      {noon + kSecond, 0, 0, noon + 2 * kSecond},              // 12:00:01 -> 12:00:02
      {noon + kSecond + 5000000, 0, 0, noon + 2 * kSecond},    // fractions dropped first
      {noon + 2 * kSecond + 1000, 0, 0, noon + 2 * kSecond},
      {noon + kSecond + 5000000, 0, 1, noon + kSecond + 5000000},  // kept as given
      {noon + kSecond, 60, 0, noon + 3600 * kSecond + 2 * kSecond},
  };
  Put("f", "x");
  for (const Case& c : cases) {
    WinSetTimeZoneBias(c.bias);
    TPCString path(u"T:\\f");
    HANDLE h;
    ASSERT_EQ(UCreateFile(&h, &path, 0x2, 0, nullptr, OPEN_EXISTING, 0), 0);
    FILETIME t{DWORD(c.written), DWORD(c.written >> 32)};
    ASSERT_TRUE(SetFileTime(h, nullptr, &t, &t));
    CloseHandle(h);
    VPcFsNodeInfo info;
    ASSERT_EQ(UFindFirstFile(nullptr, &path, &info, c.keepUtc), 0);
    EXPECT_EQ(info.m_modified, c.listed) << c.written << " " << c.bias;
    EXPECT_EQ(info.m_created, 0u);
  }
  uint64_t t = 0;
  intSetValid(&t, 0);
  EXPECT_EQ(t, 119600064000000000ull);  // 1980-01-01 00:00
  WinSetTimeZoneBias(60);
  t = 0;
  intSetValid(&t, 1);
  EXPECT_EQ(t, 119600064000000000ull - 3600 * kSecond);
  t = 5;
  intSetValid(&t, 1);
  EXPECT_EQ(t, 5u);
  t = 3 * kSecond + 7;
  intTruncateToSecond(&t);
  EXPECT_EQ(t, 3 * kSecond);
}

// A read open meeting sharing violations tries (read, share read), (read,
// share read-write), (read-write, share read), (read-write, share read-write).
TEST_F(WinApiTest, BackupReadOpenFallsBackInOrder) {
  Put("f", "data");
  TPCString path(u"T:\\f");
  struct Case {
    int violations;
    bool writable;      // the open got write access
    bool sharesWrite;   // another writer may open the file
  } cases[] = {{0, false, false}, {1, false, true}, {2, true, false}, {3, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.violations);
    WinInjectFailure("CreateFileW", ERROR_SHARING_VIOLATION, c.violations);
    HANDLE h;
    ASSERT_EQ(UBackupOpenRead(&h, &path, 0x1, 0), 0);
    DWORD done;
    EXPECT_EQ(bool(WriteFile(h, "", 0, &done, nullptr)), c.writable);
    HANDLE other;
    int err = UCreateFile(&other, &path, 0x2, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0);
    EXPECT_EQ(err == 0, c.sharesWrite);
    if (!err) CloseHandle(other);
    CloseHandle(h);
  }
  WinInjectFailure("CreateFileW", ERROR_SHARING_VIOLATION, 4);
  HANDLE h;
  EXPECT_EQ(UBackupOpenRead(&h, &path, 0x1, 0), int(ERROR_SHARING_VIOLATION));
  WinInjectFailure("CreateFileW", ERROR_SHARING_VIOLATION, 2);
  EXPECT_EQ(UBackupOpenRead(&h, &path, 0x3, 0), int(ERROR_SHARING_VIOLATION));  // one retry only
  WinInjectFailure("CreateFileW", 0, 0);
  TPCString missing(u"T:\\nope");
  EXPECT_EQ(UBackupOpenRead(&h, &missing, 0x1, 0), int(ERROR_FILE_NOT_FOUND));
}

TEST_F(WinApiTest, VolumesAndAttributes) {
  unsigned kind = 99;
  TPCString t(u"T:\\"), q(u"Q:\\");
  EXPECT_EQ(UGetDriveType(&t, &kind), 0);
  EXPECT_EQ(kind, 0x2u);
  EXPECT_EQ(UGetDriveType(&q, &kind), 15);
  EXPECT_EQ(kind, 0u);
  uint32_t serial = 0, maxLen = 0, flags = 0;
  TPCString label;
  TPCString bare(u"T:");
  ASSERT_EQ(UGetVolumeInformation(&bare, &label, &serial, &maxLen, &flags), 0);  // empty root
  EXPECT_NE(serial, 0u);
  EXPECT_EQ(maxLen, 255u);
  EXPECT_EQ(flags, 0x400000u | 0x100 | 0x200 | 0x400 | 0x800);
  EXPECT_EQ(UGetVolumeInformation(&q, nullptr, &serial, nullptr, nullptr), int(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(serial, 0u);
  EXPECT_EQ(UIsDriveSubst(&t), 1);
  SetNT(false);
  EXPECT_EQ(UIsDriveSubst(&t), 0);
  Put("f", "");
  TPCString f(u"T:\\f");
  unsigned attrs = 0;
  EXPECT_EQ(USetFileAttributes(&f, 0x1), 0);
  EXPECT_EQ(UGetFileAttributes(&f, &attrs), 0);
  EXPECT_EQ(attrs, 0x1u);
  TPCString none(u"T:\\none");
  EXPECT_EQ(UGetFileAttributes(&none, &attrs), int(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(attrs, 0u);
  EXPECT_TRUE(UIsCharAlpha(u'e'));
  EXPECT_FALSE(UIsCharAlpha(u'1'));
}

}  // namespace
