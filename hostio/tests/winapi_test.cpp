// The Windows layer over the stand-in's files and volumes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hostio/internal.h"
#include "voltemp.h"

using namespace hostio;

namespace {

// Copies by length, not up to a terminator, so an empty string compares equal to u"" and gtest can
// print both sides when a comparison fails.
std::u16string U(const TPCString& s) { return std::u16string(s.Data(), size_t(s.Length())); }

using WinApiTest = VolumeTest;

// On NT only two forms gain the long-path prefix: a letter with colon and backslash, and a UNC
// name, whose two leading backslashes give way to \\?\UNC\. Relative, rooted, digit-drive and
// empty paths come back as they went in. On 95/98 every row must come back unchanged, since that
// family does not know the prefix.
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

// Both families must give the same listing. The wrapper filters the dot entries itself, and at the
// end of a listing it closes the search and sets the handle to null, so no caller here closes
// anything.
TEST_F(WinApiTest, FindSkipsDotsAndClosesAtTheEnd) {
  ASSERT_EQ(mkdir((vol_ + "/empty").c_str(), 0755), 0);
  Put("b", "12");
  Put("a", "1");
  for (bool nt : {true, false}) {
    SetNT(nt);
    VPcFsNodeInfo info;
    // Starts as a value that is neither null nor a real search, so the null check below proves
    // that the call wrote the handle even though it found nothing.
    HANDLE h = INVALID_HANDLE_VALUE;
    TPCString empty(u"T:\\empty\\*.*");
    EXPECT_EQ(UFindFirstFile(&h, &empty, &info, 1), int(ERROR_NO_MORE_FILES));
    EXPECT_EQ(h, nullptr);
    TPCString all(u"T:\\*.*");
    std::vector<std::u16string> names;
    int err = UFindFirstFile(&h, &all, &info, 1);
    // Zero means info holds an entry, so it is read before the next call overwrites it. A folder
    // with only dot entries ends with the same error, but already at the first call.
    while (err == 0) {
      names.push_back(U(info.m_name));
      err = UFindNextFile(&h, &info, 1);
    }
    // The end of the listing is an error code, not a success with an empty name. The expected
    // order is by name although b was created before a.
    EXPECT_EQ(err, int(ERROR_NO_MORE_FILES));
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"b", u"empty"}));
    // One-shot: the entry itself, nothing kept open.
    TPCString b(u"T:\\b");
    ASSERT_EQ(UFindFirstFile(nullptr, &b, &info, 1), 0);
    EXPECT_EQ(info.m_size1, 2u);
    EXPECT_EQ(info.m_size2, 2u);
    // A missing folder must be told apart from an empty one: here the path error comes back, not
    // the end-of-listing error that T:\empty gave.
    TPCString none(u"T:\\none\\*");
    EXPECT_EQ(UFindFirstFile(&h, &none, &info, 1), int(ERROR_PATH_NOT_FOUND));
  }
}

// With keepUtc zero a listed time passes through three steps: fractions of a second are dropped,
// an odd second goes up to the next even one, and the zone bias is added. With 1.5 seconds past
// the base the first step gives 1, the second 2. Doing the steps in another order would turn
// 2.0001 seconds into 4, which the third row rules out.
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
    // A positive bias here means local time is ahead of UTC: 60 minutes add 3600 seconds to the
    // listed time, on top of the rounding.
    WinSetTimeZoneBias(c.bias);
    TPCString path(u"T:\\f");
    HANDLE h;
    ASSERT_EQ(UCreateFile(&h, &path, 0x2, 0, nullptr, OPEN_EXISTING, 0), 0);
    // FILETIME holds the low half first and then the high half; the cast to DWORD keeps just the
    // low 32 bits, so the shift supplies the rest.
    FILETIME t{DWORD(c.written), DWORD(c.written >> 32)};
    // Null leaves the creation time alone; access and write time both get the value under test.
    // The listing is expected to report zero for creation.
    ASSERT_TRUE(SetFileTime(h, nullptr, &t, &t));
    CloseHandle(h);
    VPcFsNodeInfo info;
    ASSERT_EQ(UFindFirstFile(nullptr, &path, &info, c.keepUtc), 0);
    EXPECT_EQ(info.m_modified, c.listed) << c.written << " " << c.bias;
    EXPECT_EQ(info.m_created, 0u);
  }
  // intSetValid replaces a zero time with the start of 1980 and leaves other values as they are,
  // which the 5 below shows. Its second argument asks for the result in UTC, so with a bias of 60
  // minutes 3600 seconds are taken off.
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
  // Times count units of 100 nanoseconds, so 30000007 must come down to 30000000. Unlike the
  // listing, this helper does no rounding to even seconds: 3 stays 3.
  t = 3 * kSecond + 7;
  intTruncateToSecond(&t);
  EXPECT_EQ(t, 3 * kSecond);
}

// A read open meeting sharing violations tries (read, share read), (read,
// share read-write), (read-write, share read), (read-write, share read-write).
TEST_F(WinApiTest, BackupReadOpenFallsBackInOrder) {
  Put("f", "data");
  TPCString path(u"T:\\f");
  // With n violations the open succeeds on try n + 1, so each row pins down one combination. Two
  // violations, for example, land on the third try: read-write access that shares only reading,
  // hence writable but closed to another writer.
  struct Case {
    int violations;
    bool writable;      // the open got write access
    bool sharesWrite;   // another writer may open the file
  } cases[] = {{0, false, false}, {1, false, true}, {2, true, false}, {3, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.violations);
    // Makes the next CreateFileW calls fail, as many as the row says, after which calls go through
    // normally again.
    WinInjectFailure("CreateFileW", ERROR_SHARING_VIOLATION, c.violations);
    HANDLE h;
    ASSERT_EQ(UBackupOpenRead(&h, &path, 0x1, 0), 0);
    DWORD done;
    // Writing zero bytes asks whether the handle has write access without touching the file, so
    // every row starts from the same contents.
    EXPECT_EQ(bool(WriteFile(h, "", 0, &done, nullptr)), c.writable);
    HANDLE other;
    // This open shares both reading and writing, so it never conflicts by its own share mode when
    // the first handle can write. Its result then depends only on what the first handle shares.
    int err = UCreateFile(&other, &path, 0x2, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0);
    EXPECT_EQ(err == 0, c.sharesWrite);
    if (!err) CloseHandle(other);
    CloseHandle(h);
  }
  // Four violations use up all four combinations, and the caller gets the last error instead of a
  // handle.
  WinInjectFailure("CreateFileW", ERROR_SHARING_VIOLATION, 4);
  HANDLE h;
  EXPECT_EQ(UBackupOpenRead(&h, &path, 0x1, 0), int(ERROR_SHARING_VIOLATION));
  // Access 0x3 already includes writing, so widening the access is no longer possible and only the
  // share mode is left to vary. Two violations therefore exhaust it, where the read open above
  // would still have gone on to a third try.
  WinInjectFailure("CreateFileW", ERROR_SHARING_VIOLATION, 2);
  EXPECT_EQ(UBackupOpenRead(&h, &path, 0x3, 0), int(ERROR_SHARING_VIOLATION));  // one retry only
  // Disarms the injection, so the next error comes from the missing file itself. That error is
  // returned as it is.
  WinInjectFailure("CreateFileW", 0, 0);
  TPCString missing(u"T:\\nope");
  EXPECT_EQ(UBackupOpenRead(&h, &missing, 0x1, 0), int(ERROR_FILE_NOT_FOUND));
}

TEST_F(WinApiTest, VolumesAndAttributes) {
  // Starts at a value no answer uses, so both the drive kind and the zero after a failure are seen
  // to be written.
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
  // Outputs the caller does not want may be null. The serial number from the successful call is
  // cleared on failure, so a stale value cannot be taken for the answer.
  EXPECT_EQ(UGetVolumeInformation(&q, nullptr, &serial, nullptr, nullptr), int(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(serial, 0u);
  EXPECT_EQ(UIsDriveSubst(&t), 1);
  // The same drive is no longer reported as substituted once the family changes. The family stays
  // 95/98 for the rest of the test, so the attribute calls below run on that branch.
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
  // The 0x1 read from the other file must not survive a failed query.
  EXPECT_EQ(attrs, 0u);
  EXPECT_TRUE(UIsCharAlpha(u'e'));
  EXPECT_FALSE(UIsCharAlpha(u'1'));
}

// The extended call reports exact bytes, while the older one counts whole clusters. With 2^30 +
// 100 bytes and clusters of 4096, the cluster route gives 262144 * 4096 = 2^30 and loses the odd
// 100. The two totals therefore show which route supplied each answer.
TEST_F(WinApiTest, DiskStatsTakeExOrClusters) {
  WinDrive d;
  d.root = u"T:";
  d.folder = vol_;
  d.totalBytes = (1ull << 30) + 100;  // not a whole number of 4096-byte clusters
  d.freeBytes = (1ull << 28) + 50;
  ASSERT_TRUE(WinMapDrive(d));
  d.root = u"\\\\srv\\sh";
  ASSERT_TRUE(WinMapDrive(d));
  // The table of run-time entries is shared by the whole process, so the two entries are saved
  // here and put back at the end. The loop uses EXPECT and not ASSERT, because an early return
  // would skip that and leave the changed entries to later tests.
  auto& rt = const_cast<TRunTimeLinking&>(RunTimeLinking());
  const HIOProc savedW = rt.GetDiskFreeSpaceExW, savedA = rt.GetDiskFreeSpaceExA;
  const HIOProc exW = reinterpret_cast<HIOProc>(&GetDiskFreeSpaceExW);
  const HIOProc exA = reinterpret_cast<HIOProc>(&GetDiskFreeSpaceExA);
  const uint64_t exTotal = d.totalBytes, exFree = d.freeBytes;
  const uint64_t clTotal = 1ull << 30, clFree = 1ull << 28;
  // failedInEx is 1 only where the extended call itself failed. When it works and the cluster call
  // fails, as in the row with an injected failure on T:, the error is returned but both totals
  // stay filled in and only the block size is 0. On 95/98 a UNC path with the extended entry gets
  // a block size of 512 without asking for clusters, so the same injected failure has no effect
  // there.
  struct Case {
    bool nt;
    HIOProc ex;
    const char16_t* path;
    const char* inject;  // a call made to fail with 5
    int result, failedInEx;
    uint64_t total, free;
    uint32_t block;
  } cases[] = {
      {true, exW, u"T:\\", nullptr, 0, 0, exTotal, exFree, 4096},
      {true, nullptr, u"T:\\", nullptr, 0, 0, clTotal, clFree, 4096},
      {true, exW, u"\\\\srv\\sh\\", nullptr, 0, 0, exTotal, exFree, 4096},
      {false, exA, u"T:\\", nullptr, 0, 0, exTotal, exFree, 4096},
      {false, exA, u"\\\\srv\\sh\\", nullptr, 0, 0, exTotal, exFree, 512},  // no cluster call
      {false, nullptr, u"\\\\srv\\sh\\", nullptr, 0, 0, clTotal, clFree, 4096},
      {true, exW, u"Q:\\", nullptr, int(ERROR_PATH_NOT_FOUND), 1, 0, 0, 0},
      {true, nullptr, u"Q:\\", nullptr, int(ERROR_PATH_NOT_FOUND), 0, 0, 0, 0},
      {true, exW, u"T:\\", "GetDiskFreeSpaceW", 5, 0, exTotal, exFree, 0},
      {false, exA, u"\\\\srv\\sh\\", "GetDiskFreeSpaceW", 0, 0, exTotal, exFree, 512},
  };
  for (const Case& c : cases) {
    SetNT(c.nt);
    // Only the entry of the chosen family is bound. Code that reached for the wrong family would
    // find null and could not return the exact totals.
    rt.GetDiskFreeSpaceExW = c.nt ? c.ex : nullptr;
    rt.GetDiskFreeSpaceExA = c.nt ? nullptr : c.ex;
    if (c.inject) WinInjectFailure(c.inject, 5, 1);
    TPCString path(c.path);
    // The 7s are leftovers that no row expects, so a zero in the table proves that the call
    // cleared its output.
    uint64_t total = 7, free = 7;
    uint32_t block = 7;
    int failedInEx = 7;
    EXPECT_EQ(UGetDiskStats(&path, &total, &free, &block, &failedInEx), c.result);
    EXPECT_EQ(failedInEx, c.failedInEx);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(free, c.free);
    EXPECT_EQ(block, c.block);
    // Support for UNC names is claimed only on NT with the extended entry bound, even though the
    // 95/98 rows do get figures for a share.
    EXPECT_EQ(UDiskStatsUNCSupport(), c.nt && c.ex);
    // The last row never makes the call that was set to fail, so the failure is still armed there
    // and must be cleared by hand.
    if (c.inject) WinInjectFailure(c.inject, 0, 0);
  }
  rt.GetDiskFreeSpaceExW = savedW;
  rt.GetDiskFreeSpaceExA = savedA;
}

TEST_F(WinApiTest, SystemFoldersAndLabelsOnBothFamilies) {
  ASSERT_EQ(mkdir((vol_ + "/W\xc3\xa9").c_str(), 0755), 0);
  for (bool nt : {true, false}) {
    SCOPED_TRACE(nt);
    SetNT(nt);
    WinSetFolders(u"T:\\W\u00e9", u"T:\\W\u00e9\\S", u"T:\\W\u00e9");
    // The temporary folder comes back with a trailing backslash although it was set without one;
    // the other two come back exactly as set.
    struct Case {
      int (*call)(TPCString*);
      const char16_t* want;
    } cases[] = {
        {UGetWindowsDirectory, u"T:\\W\u00e9"},
        {UGetSystemDirectory, u"T:\\W\u00e9\\S"},
        {UGetTempPath, u"T:\\W\u00e9\\"},
    };
    for (const Case& c : cases) {
      TPCString out;
      EXPECT_EQ(c.call(&out), 0);
      EXPECT_EQ(U(out), c.want);
    }
    TPCString folder(u"T:\\W\u00e9"), cur, temp;
    ASSERT_EQ(USetCurrentDirectory(&folder), 0);
    EXPECT_EQ(UGetCurrentDirectory(&cur), 0);
    EXPECT_EQ(U(cur), u"T:\\W\u00e9");
    ASSERT_EQ(UGetTempFileName(&folder, &temp), 0);
    // Nine units cover the folder, its backslash and the fixed start of the name. What follows
    // differs from call to call and is not compared.
    EXPECT_EQ(U(temp).substr(0, 9), u"T:\\W\u00e9\\Cou");
    TPCString none(u"T:\\none");
    // The same missing folder gives two different errors, depending on the call. The failed
    // temporary name also empties the output that still held the earlier name.
    EXPECT_EQ(USetCurrentDirectory(&none), int(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(UGetTempFileName(&none, &temp), int(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(U(temp), u"");
    // 303 characters are more than MAX_PATH allows. Each call must then answer 87 and empty its
    // output, not hand back a cut-off path or leave the old text.
    std::u16string longPath = u"T:\\" + std::u16string(300, u'x');
    WinSetFolders(longPath.c_str(), longPath.c_str(), longPath.c_str());
    for (const Case& c : cases) {
      TPCString out(u"old");
      EXPECT_EQ(c.call(&out), 87);
      EXPECT_EQ(U(out), u"");
    }
    // The label differs between the passes, so the second pass cannot succeed by reading back what
    // the first one wrote.
    TPCString root(u"T:\\"), label(nt ? u"N\u00e9w" : u"Old"), got;
    EXPECT_EQ(USetVolumeLabel(&root, &label), 0);
    ASSERT_EQ(UGetVolumeInformation(&root, &got, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(U(got), U(label));
    TPCString q(u"Q:\\");
    EXPECT_EQ(USetVolumeLabel(&q, &label), int(ERROR_PATH_NOT_FOUND));
  }
  // The current directory and the system folders belong to the process, not to the fixture, so
  // they are set back from T: for later tests.
  SetCurrentDirectoryW(u"C:\\");
  WinSetFolders(u"C:\\WINDOWS", u"C:\\WINDOWS\\SYSTEM32", u"C:\\TEMP");
}

TEST_F(WinApiTest, PathAndNameCallsOnBothFamilies) {
  ASSERT_EQ(mkdir((vol_ + "/d").c_str(), 0755), 0);
  ASSERT_TRUE(SetCurrentDirectoryW(u"T:\\d"));
  setenv("KESTRUM_WINAPI_VAR", "x\xc3\xa9", 1);
  WinSetComputerName(u"BOX\u00c9");
  const std::u16string tooLong = u"T:\\" + std::u16string(300, u'y');
  for (bool nt : {true, false}) {
    SCOPED_TRACE(nt);
    SetNT(nt);
    // The file part is what follows the last backslash, so a path that ends in one has an empty
    // file part and still succeeds. A path over the limit answers 87 and empties both outputs,
    // including the old text in file.
    struct Case {
      const char16_t* path;
      int result;
      const char16_t *full, *file;
    } cases[] = {
        {u"..\\d\\\u00e9.txt", 0, u"T:\\d\\\u00e9.txt", u"\u00e9.txt"},
        {u"T:\\a\\", 0, u"T:\\a\\", u""},
        {tooLong.c_str(), 87, u"", u""},
    };
    for (const Case& c : cases) {
      TPCString path(c.path), full, file(u"old");
      EXPECT_EQ(UGetFullPathName(&path, &full, &file), c.result);
      EXPECT_EQ(U(full), c.full);
      EXPECT_EQ(U(file), c.file);
    }
    TPCString d(u"T:\\d"), none(u"T:\\d\\none"), shortPath;
    EXPECT_EQ(UGetShortPathName(&d, &shortPath), 0);
    EXPECT_EQ(U(shortPath), u"T:\\d");
    EXPECT_EQ(UGetShortPathName(&none, &shortPath), int(ERROR_FILE_NOT_FOUND));

    TPCString src(u"<%KESTRUM_WINAPI_VAR%>"), expanded;
    EXPECT_EQ(UExpandEnvironmentStrings(&src, &expanded), 5);  // units or bytes, with the NUL
    EXPECT_EQ(U(expanded), u"<x\u00e9>");
    TPCString big(std::u16string(300, u'z').c_str());
    // When the text does not fit, the count still tells the size needed, 300 + 1, but the output
    // is left empty. A caller has to check the text or compare the count, since a positive result
    // alone does not mean success.
    EXPECT_EQ(UExpandEnvironmentStrings(&big, &expanded), 301);
    EXPECT_EQ(U(expanded), u"");

    TPCString computer, user;
    // Here 1 means success, while the user name call below reports success with 0. The two must
    // not be checked the same way.
    EXPECT_EQ(UGetComputerName(&computer), 1);
    EXPECT_EQ(U(computer), u"BOX\u00c9");
    // The address 1 is no real string, so this passes only if the call returns without writing
    // through it.
    EXPECT_EQ(UGetComputerName(reinterpret_cast<TPCString*>(uintptr_t(1))), 1);
    EXPECT_EQ(UGetUserName(&user), 0);
    // The user depends on the machine that runs the test, so only its presence is checked.
    EXPECT_FALSE(user.IsEmpty());
  }
  WinSetComputerName(nullptr);
  unsetenv("KESTRUM_WINAPI_VAR");
}

TEST_F(WinApiTest, BackupAbortsEndTheSequence) {
  Put("f", "data");
  TPCString f(u"T:\\f");
  HANDLE h = nullptr;
  ASSERT_EQ(UCreateFile(&h, &f, 0x1, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0), 0);
  using Abort = int (*)(HANDLE, void**, uint64_t*, TPCString*);
  // An abort resets the context and position on NT even when the handle is invalid and error 6
  // comes back with a message. On 95/98 the same invalid handle is no error, and the caller's
  // context and position stay untouched.
  struct Case {
    Abort call;
    bool nt, open;
    int result;
    const char16_t* message;
  } cases[] = {
      {UBackupAbortRead, true, true, 0, u""},
      {UBackupAbortWrite, true, true, 0, u""},
      {UBackupAbortRead, true, false, 6, u"BackupRead failed"},
      {UBackupAbortWrite, true, false, 6, u"BackupWrite failed"},
      {UBackupAbortRead, false, false, 0, u""},  // 95/98: nothing to end
  };
  for (const Case& c : cases) {
    SetNT(c.nt);
    // Only its address matters: a non-null context that the test can recognise afterwards.
    int dummy;
    void* context = &dummy;
    uint64_t position = 9;
    TPCString message;
    EXPECT_EQ(c.call(c.open ? h : INVALID_HANDLE_VALUE, &context, &position, &message), c.result);
    EXPECT_EQ(U(message), c.message);
    EXPECT_EQ(context, c.nt ? nullptr : &dummy);
    EXPECT_EQ(position, c.nt ? 0u : 9u);
  }
  // The aborts are handed an open file and end only the backup sequence; the handle stays the
  // test's to close.
  CloseHandle(h);
}

// A stand-in system device: answers each request from a script and keeps the registers.
struct FakeDevice {
  // One scripted reply. made false is a control call that fails outright, while carry reports an
  // error from a call that did go through; the code under test has to handle both.
  struct Answer {
    bool made;       // the control call succeeds
    bool carry;      // and reports carry set
    uintptr_t eax;   // error code with carry
    uint8_t byte1;   // second byte of the parameter block on success
  };
  // Static, because Control is installed as a plain function pointer and has no argument that
  // could carry an object.
  static inline std::vector<Answer> script;
  static inline std::vector<DIOCRegisters> seen;
  static BOOL Control(HANDLE, DWORD code, void* in, DWORD inSize, void* out, DWORD, DWORD*) {
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(inSize, sizeof(DIOCRegisters));
    auto* r = static_cast<DIOCRegisters*>(out);
    // The request is copied before anything is written to out, since a caller may pass one block
    // for both directions.
    seen.push_back(*static_cast<DIOCRegisters*>(in));
    // With the script used up, further requests fail. An unexpected extra request still lands in
    // seen and shows up in the count.
    Answer a = script.empty() ? Answer{false, false, 0, 0} : script.front();
    if (!script.empty()) script.erase(script.begin());
    if (!a.made) return 0;
    r->flags = a.carry;
    // eax changes only with carry. On success edx is taken as a parameter block only above 0xFFFF,
    // because the volume lock passes a small plain number there, such as 0x55, which must not be
    // written through.
    if (a.carry) r->eax = a.eax;
    else if (r->edx > 0xFFFF) reinterpret_cast<uint8_t*>(r->edx)[1] = a.byte1;
    return 1;
  }
};

TEST_F(WinApiTest, Win95VolumeServices) {
  auto& rt = const_cast<TRunTimeLinking&>(RunTimeLinking());
  // The device handle sits in the shared run-time table and is put back at the end.
  const HANDLE saved = rt.vwin32;
  WinSetDeviceIoControl(&FakeDevice::Control);
  int count = -1;
  uint8_t buf[64] = {};
  using A = FakeDevice::Answer;
  // The drive argument is not uniform. Eject, media lock, volume lock and the floppy query count
  // from 0 and send one more in ebx, so 4 becomes 5. The drive map, open files and media id calls
  // take a number from 1 and send it unchanged. The volume lock on drive 2 also sets the next
  // byte, giving 0x103, where the unlock sends plain 3.
  struct Case {
    const char* name;
    std::function<int()> call;
    // Some refusals count as success: 0xB4 when locking media, 0xB0 when unlocking and 0x01 when
    // asking for status. Error 0x01 on an unlock stays a failure. The volume calls ask twice,
    // first with 0x48 in the high byte of ecx and then, if refused, with 0x08.
    std::vector<A> script;
    int result;
    std::vector<uintptr_t> ecx;  // of each request made, in order
    uintptr_t ebx;               // of the first request
  } cases[] = {
      {"eject", [] { return DoEject95(4); }, {{true, false, 0, 0}}, 1, {0x0849}, 5},
      {"eject refused", [] { return DoEject95(4); }, {{true, true, 0x1F, 0}}, 0, {0x0849}, 5},
      {"eject call fails", [] { return DoEject95(4); }, {{false, false, 0, 0}}, 0, {0x0849}, 5},
      {"media lock", [&] { return DoLockUnlockMedia95(0, 0, &count); }, {{true, false, 0, 3}}, 1,
       {0x0848}, 1},
      {"media lock count exceeded", [&] { return DoLockUnlockMedia95(0, 0, &count); },
       {{true, true, 0xB4, 0}}, 1, {0x0848}, 1},
      {"media unlock not locked", [&] { return DoLockUnlockMedia95(0, 1, &count); },
       {{true, true, 0xB0, 0}}, 1, {0x0848}, 1},
      {"media unlock other error", [&] { return DoLockUnlockMedia95(0, 1, &count); },
       {{true, true, 0x01, 0}}, 0, {0x0848}, 1},
      {"media status 1", [&] { return DoLockUnlockMedia95(0, 2, &count); },
       {{true, true, 0x01, 0}}, 1, {0x0848}, 1},
      {"volume lock second try", [] { return DoLockUnlockVolume95(2, 1, 1, 0x55); },
       {{true, true, 5, 0}, {true, false, 0, 0}}, 1, {0x484A, 0x084A}, 0x103},
      {"volume unlock fails", [] { return DoLockUnlockVolume95(2, 0, 1, 0); },
       {{true, true, 5, 0}, {false, false, 0, 0}}, 0, {0x486A, 0x086A}, 3},
      {"floppy", [] { return IsFloppy95(0); }, {{true, false, 0, 7}}, 1, {0x0860}, 1},
      {"fixed disk", [] { return IsFloppy95(0); }, {{true, false, 0, 5}}, 0, {0x0860}, 1},
      {"drive map", [&] { return GetDriveMapInfo95(3, buf); }, {{true, false, 0, 0}}, 1, {0x086F}, 3},
      {"open files", [&] { return EnumOpenFiles95(3, buf, 7, 1); }, {{true, false, 0, 0}}, 1,
       {0x086D}, 3},
      {"media id", [&] { return GetMediaID95(1, buf); }, {{true, true, 2, 0}}, 0, {0x0866}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Any non-null value will do, as Control ignores the handle; the code under test only has to
    // see that a device is there.
    rt.vwin32 = reinterpret_cast<HANDLE>(uintptr_t(0x95));
    FakeDevice::script = c.script;
    FakeDevice::seen.clear();
    EXPECT_EQ(c.call(), c.result);
    // Must stop the test on a mismatch, because the loop and the ebx check below index into seen.
    ASSERT_EQ(FakeDevice::seen.size(), c.ecx.size());
    for (size_t i = 0; i < c.ecx.size(); ++i) {
      EXPECT_EQ(FakeDevice::seen[i].ecx, c.ecx[i]);
      EXPECT_EQ(FakeDevice::seen[i].eax, 0x440Du);
      EXPECT_EQ(FakeDevice::seen[i].flags, 1u);  // carry set before the call
    }
    EXPECT_EQ(FakeDevice::seen[0].ebx, c.ebx);
    // Without the system device nothing is asked and every answer is no.
    rt.vwin32 = nullptr;
    FakeDevice::seen.clear();
    EXPECT_EQ(c.call(), 0);
    EXPECT_TRUE(FakeDevice::seen.empty());
  }
  EXPECT_EQ(count, 3);  // only the successful lock reported a count
  // Control writes only the second byte of a block, so the 16 in the first byte was put there by
  // the code that made the request.
  EXPECT_EQ(buf[0], 16);
  rt.vwin32 = reinterpret_cast<HANDLE>(uintptr_t(0x95));
  // The third and fourth arguments travel in esi and edi, which the table above does not check.
  FakeDevice::script = {{true, false, 0, 0}};
  FakeDevice::seen.clear();
  EXPECT_EQ(EnumOpenFiles95(3, buf, 7, 1), 1);
  EXPECT_EQ(FakeDevice::seen[0].esi, 7u);
  EXPECT_EQ(FakeDevice::seen[0].edi, 1u);
  // Two refusals force the lock to send both forms, so seen[1] exists. The second form must still
  // carry the caller's last argument in edx.
  FakeDevice::script = {{true, true, 5, 0}, {true, true, 5, 0}};
  FakeDevice::seen.clear();
  DoLockUnlockVolume95(2, 1, 1, 0x55);
  EXPECT_EQ(FakeDevice::seen[1].edx, 0x55u);
  WinSetDeviceIoControl(nullptr);
  rt.vwin32 = saved;
}

TEST_F(WinApiTest, ShellItemsAndNames) {
  // Two items of 4 and 5 bytes, then the terminator.
  uint8_t list[] = {4, 0, 'a', 'b', 5, 0, 'c', 'd', 'e', 0, 0};
  auto first = reinterpret_cast<const SHITEMID*>(list);
  // Each item starts with a 16-bit length that counts its own two bytes, so the next one lies that
  // many bytes on: 4 for the first. A zero length ends the list and is reported as null, not as a
  // pointer to the terminator.
  const SHITEMID* second = GetNextItemID(first);
  ASSERT_EQ(reinterpret_cast<const uint8_t*>(second), list + 4);
  EXPECT_EQ(GetNextItemID(second), nullptr);
  uint8_t empty[] = {0, 0};
  EXPECT_EQ(GetNextItemID(reinterpret_cast<const SHITEMID*>(empty)), nullptr);

  // Offset 3 skips the two length bytes and the x, so the name starts at D. The offset counts from
  // the start of the item, not from its data.
  uint8_t named[] = {9, 0, 'x', 'D', 'i', 's', 'k', 0xE9, 0};
  char16_t wide[] = u"Removable Disk (E:)";
  struct Case {
    uint32_t kind;
    const char16_t* want;
  } cases[] = {{0, u"Removable Disk (E:)"}, {1, u"Disk\u00e9"}, {2, u"Local (C:)"}, {7, u"old"}};
  // The kind selects which member of the record is read: a wide string, an offset into the item or
  // the text stored inside. An unknown kind leaves the caller's string as it was, hence the
  // expected old.
  for (const Case& c : cases) {
    STRRET r{};
    r.uType = c.kind;
    if (c.kind == 0) r.pOleStr = wide;
    if (c.kind == 1) r.uOffset = 3;
    if (c.kind == 2) strcpy(r.cStr, "Local (C:)");
    TPCString text(u"old");
    StrRetToString(reinterpret_cast<const SHITEMID*>(named), &r, &text);
    EXPECT_EQ(U(text), c.want);
  }
  TPCString e(u"E:\\"), shortRoot(u"E"), svc(u"Spooler");
  // A root without its colon is turned down as a bad argument with a positive 87, whereas a failed
  // eject is negative. Callers can tell the two apart by sign.
  EXPECT_EQ(TryShellEject(&shortRoot), 87);
  EXPECT_LT(TryShellEject(&e), 0);  // no shell: a failed eject
  for (bool nt : {true, false}) {
    SetNT(nt);
    EXPECT_EQ(PCStopService(&svc), -1);
    EXPECT_EQ(PCStartService(&svc), -1);
  }
}

// Stand-in server entry points: what they were last asked.
struct FakeServer {
  static inline std::u16string server, name, text;
  static inline std::string ansiName;
  static inline DWORD level = 0, size = 0;
  static inline int record = 0;
  // A null server is recorded as a dash, so the tests can tell that null arrived from an empty
  // name.
  static DWORD ShareDelNT(const char16_t* s, const char16_t* n, DWORD) {
    server = s ? s : u"-";
    name = n;
    return 2310;  // no such share
  }
  // Keeps the share name as raw bytes, so the conversion to narrow characters can be checked byte
  // by byte.
  static unsigned ShareDel95(const char* s, const char* n, unsigned short) {
    server = s ? u"srv" : u"-";
    ansiName = n;
    return 0;
  }
  static DWORD ShareGetInfoNT(const char16_t*, const char16_t* n, DWORD lv, void** rec) {
    name = n;
    level = lv;
    *rec = &record;
    return 0;
  }
  // On this family the caller supplies the buffer. The P marks it, so the test can see that the
  // same memory reaches its own caller.
  static unsigned ShareGetInfo95(const char*, const char* n, short lv, char* buf,
                                 unsigned short sz, unsigned short* total) {
    ansiName = n;
    level = DWORD(lv);
    size = sz;
    buf[0] = 'P';
    *total = 1;
    return 0;
  }
  // The length is in bytes, so half of it is the number of UTF-16 units. Server and sender share
  // one marker, as neither is expected to be passed.
  static DWORD Send(const char16_t* s, const char16_t* to, const char16_t* from, const void* msg,
                    DWORD len) {
    server = s || from ? u"set" : u"-";
    name = to;
    text.assign(static_cast<const char16_t*>(msg), len / 2);
    size = len;
    return 0;
  }
  // Preferred length and filter are added into one field, so 100 and 2 must arrive together as
  // 102.
  static DWORD Users(const char16_t*, DWORD lv, DWORD filter, void**, DWORD pref, DWORD* read,
                     DWORD* total, DWORD*) {
    level = lv;
    size = pref + filter;
    *read = *total = 4;
    return 0;
  }
};

TEST_F(WinApiTest, ServerApiThroughRunTimeEntries) {
  auto& rt = const_cast<TRunTimeLinking&>(RunTimeLinking());
  // Both sets are copied whole before the test empties them, and written back at the end.
  const TRunTimeLinking::NetSet savedNT = rt.nt, saved95 = rt.w9x;
  const HIOProc savedSend = rt.NetMessageBufferSend, savedUsers = rt.NetUserEnum;
  TPCString srv(u"srv"), share(u"D\u00e9p\u00f4t"), client(u"PC7"), from(u"me"), msg(u"Bye");
  void* rec = nullptr;
  uint32_t read = 0, total = 0, resume = 0;

  // Nothing bound: every member answers 1.
  rt.nt = rt.w9x = TRunTimeLinking::NetSet{};
  rt.NetMessageBufferSend = rt.NetUserEnum = nullptr;
  for (bool nt : {true, false}) {
    SetNT(nt);
    EXPECT_EQ(UNetShareDel(&srv, &share), 1);
    EXPECT_EQ(UNetShareGetInfo(nullptr, &share, 502, &rec), 1);
    EXPECT_EQ(UNetMessageBufferSend(&client, &from, &msg), 1);
    EXPECT_EQ(UNetUserEnum(0, 2, &rec, 100, &read, &total, &resume), 1);
  }

  rt.nt.NetShareDel = reinterpret_cast<HIOProc>(&FakeServer::ShareDelNT);
  rt.nt.NetShareGetInfo = reinterpret_cast<HIOProc>(&FakeServer::ShareGetInfoNT);
  rt.w9x.NetShareDel = reinterpret_cast<HIOProc>(&FakeServer::ShareDel95);
  rt.w9x.NetShareGetInfo = reinterpret_cast<HIOProc>(&FakeServer::ShareGetInfo95);
  rt.NetMessageBufferSend = reinterpret_cast<HIOProc>(&FakeServer::Send);
  rt.NetUserEnum = reinterpret_cast<HIOProc>(&FakeServer::Users);

  SetNT(true);
  // The entry's own code comes through unchanged, so callers see the network error itself and not
  // a general failure.
  EXPECT_EQ(UNetShareDel(nullptr, &share), 2310);
  EXPECT_EQ(FakeServer::server, u"-");
  EXPECT_EQ(FakeServer::name, u"D\u00e9p\u00f4t");
  EXPECT_EQ(UNetShareGetInfo(nullptr, &share, 502, &rec), 0);
  EXPECT_EQ(FakeServer::level, 502u);
  EXPECT_EQ(rec, &FakeServer::record);
  EXPECT_EQ(UNetMessageBufferSend(&client, &from, &msg), 0);
  EXPECT_EQ(FakeServer::server, u"-");  // neither server nor sender passed on
  EXPECT_EQ(FakeServer::name, u"PC7");
  EXPECT_EQ(FakeServer::text, u"Bye");
  EXPECT_EQ(FakeServer::size, 6u);  // bytes
  EXPECT_EQ(UNetUserEnum(10, 2, &rec, 100, &read, &total, &resume), 0);
  EXPECT_EQ(FakeServer::level, 10u);
  EXPECT_EQ(FakeServer::size, 102u);
  EXPECT_EQ(total, 4u);

  SetNT(false);
  // The accented letters must each arrive as one byte, and the result is again the entry's own.
  EXPECT_EQ(UNetShareDel(&srv, &share), 0);
  EXPECT_EQ(FakeServer::server, u"srv");
  EXPECT_EQ(FakeServer::ansiName, "D\xe9p\xf4t");
  rec = nullptr;
  // The caller asks for level 502 on both families, but 95/98 is asked for level 50 with a buffer
  // of 4096 bytes. That buffer becomes the caller's and has to be given back through
  // UNetApiBufferFree.
  EXPECT_EQ(UNetShareGetInfo(nullptr, &share, 502, &rec), 0);
  EXPECT_EQ(FakeServer::level, 50u);
  EXPECT_EQ(FakeServer::size, 4096u);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(static_cast<char*>(rec)[0], 'P');
  EXPECT_EQ(UNetApiBufferFree(rec), 0);  // the C heap on 95/98
  // Both entries are still bound, so the 1 comes from the family alone: messages and user lists
  // are not offered on 95/98.
  EXPECT_EQ(UNetMessageBufferSend(&client, &from, &msg), 1);
  EXPECT_EQ(UNetUserEnum(10, 2, &rec, 100, &read, &total, &resume), 1);

  rt.nt = savedNT;
  rt.w9x = saved95;
  rt.NetMessageBufferSend = savedSend;
  rt.NetUserEnum = savedUsers;
}

// Stand-in share and server entry points.
struct FakeShares {
  // parm starts at 9, so the 0 expected after the 95/98 call is known to have been passed.
  static inline DWORD level = 0, size = 0, parm = 9;
  static inline void* record = nullptr;
  static inline int freed = 0;
  static inline char16_t commentW[] = u"Main \u00e9";
  static inline char commentA[] = "Old \xe9";
  static DWORD AddNT(const char16_t*, DWORD lv, void* rec, uint32_t* err) {
    level = lv;
    record = rec;
    *err = 3;
    return 0;
  }
  static unsigned Add95(const char*, short lv, const void* rec, unsigned short sz) {
    level = DWORD(lv);
    size = sz;
    record = const_cast<void*>(rec);
    return 0;
  }
  static DWORD SetNT(const char16_t*, const char16_t*, DWORD lv, void* rec, uint32_t*) {
    level = lv;
    record = rec;
    return 0;
  }
  static unsigned Set95(const char*, const char*, short lv, const void*, unsigned short sz,
                        short p) {
    level = DWORD(lv);
    size = sz;
    parm = DWORD(p);
    return 0;
  }
  static DWORD InfoNT(const char16_t*, DWORD lv, void** buf) {
    // Static, because the caller reads the record through the returned pointer after this function
    // has ended.
    static ServerInfo101 info{500, nullptr, 5, 1, 0x1003, commentW};
    level = lv;
    *buf = &info;
    return 0;
  }
  static DWORD Free(void*) {
    ++freed;
    return 0;
  }
  // Fills the caller's buffer and points the comment at narrow text, which the code under test
  // must convert before handing it on.
  static unsigned Info95(const char*, short lv, void* buf, unsigned short sz, unsigned short*) {
    level = DWORD(lv);
    size = sz;
    auto* info = static_cast<ServerInfo1*>(buf);
    info->versionMajor = 4;
    info->versionMinor = 10;
    info->type = 0x2;
    info->comment = commentA;
    return 0;
  }
};

TEST_F(WinApiTest, SharesAndServerInfo) {
  auto& rt = const_cast<TRunTimeLinking&>(RunTimeLinking());
  const TRunTimeLinking::NetSet savedNT = rt.nt, saved95 = rt.w9x;
  const HIOProc savedFree = rt.NetApiBufferFree;
  rt.nt = rt.w9x = TRunTimeLinking::NetSet{};
  TPCString share(u"s"), comment;
  int rec = 0;
  uint32_t parm = 0, major = 0, minor = 0, type = 0;
  for (bool nt : {true, false}) {
    SetNT(nt);
    EXPECT_EQ(UNetShareAdd(nullptr, 2, &rec, &parm), 1);
    EXPECT_EQ(UNetShareSetInfo(nullptr, &share, 502, &rec, &parm), 1);
    EXPECT_EQ(UNetServerGetInfo(nullptr, &major, &minor, &type, &comment), 1);
  }
  rt.nt.NetShareAdd = reinterpret_cast<HIOProc>(&FakeShares::AddNT);
  rt.nt.NetShareSetInfo = reinterpret_cast<HIOProc>(&FakeShares::SetNT);
  rt.nt.NetServerGetInfo = reinterpret_cast<HIOProc>(&FakeShares::InfoNT);
  rt.w9x.NetShareAdd = reinterpret_cast<HIOProc>(&FakeShares::Add95);
  rt.w9x.NetShareSetInfo = reinterpret_cast<HIOProc>(&FakeShares::Set95);
  rt.w9x.NetServerGetInfo = reinterpret_cast<HIOProc>(&FakeShares::Info95);
  rt.NetApiBufferFree = reinterpret_cast<HIOProc>(&FakeShares::Free);

  SetNT(true);
  EXPECT_EQ(UNetShareAdd(nullptr, 2, &rec, &parm), 0);
  EXPECT_EQ(FakeShares::level, 502u);  // the level given is not used
  EXPECT_EQ(FakeShares::record, &rec);
  EXPECT_EQ(parm, 3u);
  // Setting keeps the level it is given on NT, unlike adding, which has just replaced 2 with 502.
  EXPECT_EQ(UNetShareSetInfo(nullptr, &share, 1005, &rec, &parm), 0);
  EXPECT_EQ(FakeShares::level, 1005u);
  EXPECT_EQ(UNetServerGetInfo(nullptr, &major, &minor, &type, &comment), 0);
  EXPECT_EQ(FakeShares::level, 101u);
  EXPECT_EQ(major, 5u);
  EXPECT_EQ(minor, 1u);
  EXPECT_EQ(type, 0x1003u);
  EXPECT_EQ(U(comment), u"Main \u00e9");
  // The NT record is released inside UNetServerGetInfo, exactly once. The comment checked above
  // must therefore be a copy and not a pointer into the record.
  EXPECT_EQ(FakeShares::freed, 1);

  SetNT(false);
  EXPECT_EQ(UNetShareAdd(nullptr, 2, &rec, &parm), 0);
  EXPECT_EQ(FakeShares::level, 50u);
  EXPECT_EQ(FakeShares::size, 42u);
  // On 95/98 the level given is dropped here too, and 50 is sent with a parameter number of 0.
  EXPECT_EQ(UNetShareSetInfo(nullptr, &share, 502, &rec, &parm), 0);
  EXPECT_EQ(FakeShares::level, 50u);
  EXPECT_EQ(FakeShares::parm, 0u);
  // Level 1 takes the place of 101 on this family, and the outputs are overwritten with the new
  // values, so nothing from the NT pass can satisfy the checks.
  EXPECT_EQ(UNetServerGetInfo(nullptr, &major, &minor, &type, &comment), 0);
  EXPECT_EQ(FakeShares::level, 1u);
  EXPECT_EQ(major, 4u);
  EXPECT_EQ(minor, 10u);
  EXPECT_EQ(type, 0x2u);
  EXPECT_EQ(U(comment), u"Old \u00e9");

  rt.nt = savedNT;
  rt.w9x = saved95;
  rt.NetApiBufferFree = savedFree;
}

}  // namespace
