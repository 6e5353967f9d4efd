#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "devices/tests/filesizelimit.h"
#include "testutil.h"
#include "windows/fsinternal.h"
#include "windows/internal.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

namespace {

// A volume T: over a fresh temporary folder, with its own state folder.
class FilesTest : public TempDriveTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDriveTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(MapVolume(u"Test"));
  }
  void Put(const std::string& rel, const std::string& bytes) {
    std::ofstream(vol_ + "/" + rel, std::ios::binary) << bytes;
  }
  std::string Get(const std::string& rel) {
    std::ifstream in(vol_ + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::u16string P(const std::u16string& rel) { return u"T:\\" + rel; }
  // Names listed in a folder, "." and ".." left out.
  std::vector<std::u16string> List(const std::u16string& pattern) {
    std::vector<std::u16string> out;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
      std::u16string n = fd.cFileName;
      if (n != u"." && n != u"..") out.push_back(n);
    } while (FindNextFileW(h, &fd));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    FindClose(h);
    return out;
  }
};

TEST(WinNamesTest, LinuxNamesMapBothWays) {
  struct Case {
    std::string linux;
    std::u16string wide;
  } cases[] = {
      {"Makefile", u"Makefile"},
      {"a:b", u"a\uF022b"},
      {"trail.", u"trail\uF029"},
      {"sp. ", u"sp\uF029\uF028"},
      {"q?\"*<>|\\", u"q\uF025\uF020\uF021\uF023\uF024\uF027\uF026"},
      {"c\x01x", u"c\uF001x"},
      {"bad\xff\x80", u"bad\uF0FF\uF080"},
      {"caf\xc3\xa9", u"caf\u00e9"},
      {"\xef\x80\x81", u"\uF0EF\uF080\uF081"},  // a literal stand-in unit is escaped
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linux);
    EXPECT_EQ(WinNameToWide(c.linux), c.wide);
    std::string back;
    ASSERT_TRUE(WinNameToLinux(c.wide, &back));
    EXPECT_EQ(back, c.linux);
  }
  // Raw forbidden units, and stand-in units in a form WinNameToWide never makes
  // (a trailing-space unit inside a name, an escaped byte that is valid UTF-8).
  for (std::u16string raw : {u"a:b", u"x?", u"t.", u"s ", u"c\x01", u"l\xD800", u"a\uF028b",
                             u"caf\uF0C3\uF0A9"}) {
    std::string out;
    EXPECT_FALSE(WinNameToLinux(raw, &out));
  }
  // Any name taken comes back as itself, so no two names reach one file: random
  // names drawn mostly from the units near the edges of the mapping.
  const char16_t pool[] = {u'a', u'.', u' ', u'\x1F', u'\x20', u'\x7F', u'\x80', u'\u00e9', u'\u07FF',
                           u'\u0800', u'\uEFFF', u'\uF000', u'\uF001', u'\uF01F', u'\uF020', u'\uF027',
                           u'\uF028', u'\uF029', u'\uF02A', u'\uF07F', u'\uF080', u'\uF0C3', u'\uF0A9',
                           u'\uF0FF', u'\uF100', char16_t(0xD83D), char16_t(0xDE00), u'\uFFFF'};
  uint32_t seed = 12345;
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::u16string name;
    const int length = 1 + int((seed = seed * 1103515245u + 12345u) >> 16) % 6;
    for (int k = 0; k < length; ++k) name += pool[((seed = seed * 1103515245u + 12345u) >> 16) % std::size(pool)];
    std::string out;
    if (name == u"." || name == u".." || !WinNameToLinux(name, &out)) continue;  // those two are folders'
    ++taken;
    ASSERT_EQ(WinNameToWide(out), name) << "round " << round;
  }
  EXPECT_GT(taken, 1000);
}

TEST_F(FilesTest, OddNamesListOpenAndKeepTheirBytes) {
  const std::string names[] = {"Makefile", "makefile", "a:b", "trail.", "inv\xfe" "alid",
                               std::string(255, 'n')};
  for (const auto& n : names) Put(n, "data:" + n);
  std::vector<std::u16string> listed = List(P(u"*.*"));
  ASSERT_EQ(listed.size(), std::size(names));
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  for (const auto& n : names) {
    std::u16string w = WinNameToWide(n);
    SCOPED_TRACE(n.substr(0, 20));
    EXPECT_NE(std::find(listed.begin(), listed.end(), w), listed.end());
    HANDLE h = CreateFileW(P(w).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[512];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "data:" + n);
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));  // at the end: true, nothing
    EXPECT_EQ(got, 0u);
    CloseHandle(h);
  }
  // Raw forbidden characters never reach the disk.
  EXPECT_EQ(CreateFileW(P(u"a:b").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(FilesTest, PathsStayInsideTheDrive) {
  ASSERT_EQ(mkdir((vol_ + "/d").c_str(), 0755), 0);
  Put("d/f", "x");
  ASSERT_EQ(symlink(base_.c_str(), (vol_ + "/out").c_str()), 0);
  ASSERT_EQ(symlink("f", (vol_ + "/d/ln").c_str()), 0);
  ASSERT_EQ(mkfifo((vol_ + "/d/fifo").c_str(), 0644), 0);
  struct Case {
    std::u16string path;
    DWORD attrs;  // INVALID_FILE_ATTRIBUTES: fails with err
    DWORD err;
  } cases[] = {
      {u"T:\\d\\f", FILE_ATTRIBUTE_ARCHIVE, 0},
      {u"\\\\?\\T:\\d\\f", FILE_ATTRIBUTE_ARCHIVE, 0},
      {u"T:/d/../d/./f", FILE_ATTRIBUTE_ARCHIVE, 0},
      {u"T:\\..\\..\\d\\f", FILE_ATTRIBUTE_ARCHIVE, 0},  // ".." stops at the root
      {u"T:\\d", FILE_ATTRIBUTE_DIRECTORY, 0},
      {u"T:\\d\\ln", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE, 0},
      {u"T:\\out", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE, 0},
      {u"T:\\d\\fifo", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE, 0},
      {u"T:\\out\\vol", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {u"T:\\d\\none", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
      {u"T:\\none\\f", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {u"Q:\\f", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      // Trailing-dot units spelling ".." never climb out of the drive.
      {u"T:\\\uF029\uF029\\vol\\d\\f", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {u"T:\\d\\\uF029", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    EXPECT_EQ(GetFileAttributesW(c.path.c_str()), c.attrs);
    if (c.attrs == INVALID_FILE_ATTRIBUTES) {
      EXPECT_EQ(GetLastError(), c.err);
    }
  }
  // Links and FIFOs list as empty entries and are never opened.
  for (const char16_t* special : {u"T:\\d\\ln", u"T:\\d\\fifo"}) {
    EXPECT_EQ(CreateFileW(special, GENERIC_READ, 1, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(u"T:\\d\\l*", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(fd.cFileName), u"ln");
  EXPECT_EQ(fd.nFileSizeLow, 0u);
  FindClose(h);
  // A share root works like a letter.
  WinDrive share;
  share.root = u"\\\\srv\\sh";
  share.folder = vol_;
  ASSERT_TRUE(WinMapDrive(share));
  EXPECT_EQ(GetFileAttributesW(u"\\\\?\\UNC\\srv\\sh\\d\\f"), FILE_ATTRIBUTE_ARCHIVE);
  // A drive at "/" resolves the same way, call after call.
  WinDrive whole;
  whole.root = u"R:";
  whole.folder = "/";
  ASSERT_TRUE(WinMapDrive(whole));
  std::u16string vol = u"R:";
  for (char c : vol_) vol += c == '/' ? u'\\' : char16_t(c);
  const Case rooted[] = {
      {vol + u"\\d\\f", FILE_ATTRIBUTE_ARCHIVE, 0},
      {u"R:\\..\\" + vol.substr(3) + u"\\d", FILE_ATTRIBUTE_DIRECTORY, 0},
      {vol + u"\\out\\vol", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {vol + u"\\none\\f", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {u"R:\\", FILE_ATTRIBUTE_DIRECTORY, 0},
  };
  for (int round = 0; round < 2; ++round)
    for (const Case& c : rooted) {
      SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
      EXPECT_EQ(GetFileAttributesW(c.path.c_str()), c.attrs);
      if (c.attrs == INVALID_FILE_ATTRIBUTES) {
        EXPECT_EQ(GetLastError(), c.err);
      }
    }
}

// Walks start at the drive's folder held open: a new mapping, or a new folder
// made at the drive's path, is where the next call goes.
TEST_F(FilesTest, CallsFollowTheDrivesMappingAndANewFolderAtItsPath) {
  Put("f", "x");
  ASSERT_EQ(GetFileAttributesW(u"T:\\f"), FILE_ATTRIBUTE_ARCHIVE);
  // Mapped over another folder: the next call goes there.
  const std::string other = base_ + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  std::ofstream(other + "/g") << "y";
  WinDrive d;
  d.root = u"T:";
  d.folder = other;
  ASSERT_TRUE(WinMapDrive(d));
  EXPECT_EQ(GetFileAttributesW(u"T:\\f"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(u"T:\\g"), FILE_ATTRIBUTE_ARCHIVE);
  // Its folder removed and made again: calls reach the new one, and make files there.
  ASSERT_EQ(system(("rm -rf '" + other + "'").c_str()), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((other + "/sub").c_str(), 0755), 0);
  EXPECT_EQ(GetFileAttributesW(u"T:\\sub"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(u"T:\\g"), INVALID_FILE_ATTRIBUTES);
  HANDLE h = CreateFileW(u"T:\\sub\\new", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  struct stat st;
  EXPECT_EQ(stat((other + "/sub/new").c_str(), &st), 0);
  // Unmapped, then mapped back: the first folder again.
  ASSERT_TRUE(WinUnmapDrive(u"T:"));
  EXPECT_EQ(GetFileAttributesW(u"T:\\sub"), INVALID_FILE_ATTRIBUTES);
  d.folder = vol_;
  ASSERT_TRUE(WinMapDrive(d));
  EXPECT_EQ(GetFileAttributesW(u"T:\\f"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(GetFileAttributesW(u"T:\\sub"), INVALID_FILE_ATTRIBUTES);
}

// A file system mounted on the drive's folder after a call, and taken off
// again: the next calls reach what the folder shows then, never the folder
// underneath (no mount watch runs here to report it).
TEST_F(FilesTest, CallsFollowAFileSystemMountedOnTheDrivesFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Put("under", "x");
  ASSERT_EQ(GetFileAttributesW(u"T:\\under"), FILE_ATTRIBUTE_ARCHIVE);
  if (mount("tmpfs", vol_.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // Taken off again on every path, a failed assertion's too.
  struct Unmount {
    std::string at;
    bool done = false;
    ~Unmount() {
      if (!done) umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{vol_};
  EXPECT_EQ(GetFileAttributesW(u"T:\\under"), INVALID_FILE_ATTRIBUTES);
  HANDLE h = CreateFileW(u"T:\\made", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  struct stat st;
  EXPECT_EQ(stat((vol_ + "/made").c_str(), &st), 0);  // on the mounted file system
  ASSERT_EQ(umount2(vol_.c_str(), 0), 0);
  unmount.done = true;
  EXPECT_EQ(stat((vol_ + "/made").c_str(), &st), -1);  // not in the folder underneath
  EXPECT_EQ(GetFileAttributesW(u"T:\\under"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(GetFileAttributesW(u"T:\\made"), INVALID_FILE_ATTRIBUTES);
}

// An open file blocks as usual; a backup read of one's own file leaves access times alone.
TEST_F(FilesTest, OpenFilesBlockAndBackupReadsKeepNoAtime) {
  Put("f", "x");
  struct Case {
    const char* name;
    DWORD access, disposition, flags;
    bool noAtime;
  } cases[] = {
      {"read", GENERIC_READ, OPEN_EXISTING, 0, false},
      {"write", GENERIC_WRITE, OPEN_EXISTING, 0, false},
      {"backup read", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, true},
      {"new", GENERIC_WRITE, CREATE_NEW, FILE_FLAG_BACKUP_SEMANTICS, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string path = P(c.disposition == CREATE_NEW ? u"g" : u"f");
    HANDLE h = CreateFileW(path.c_str(), c.access, 0, nullptr, c.disposition, c.flags, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int fl = fcntl(winimpl::FileOf(h)->fd, F_GETFL);
    EXPECT_EQ(fl & O_NONBLOCK, 0);
    EXPECT_EQ((fl & O_NOATIME) != 0, c.noAtime);
    CloseHandle(h);
  }
}

// The creation mask is read once and kept; the layer's own setter changes the
// process's mask and the kept one together, in a forked child too.
TEST(WinUmaskTest, TheKeptMaskFollowsTheSetter) {
  const mode_t old = winimpl::SetProcessUmask(022);
  mode_t before = 022;
  for (mode_t mask : {mode_t(022), mode_t(077), mode_t(0), mode_t(027)}) {
    EXPECT_EQ(winimpl::SetProcessUmask(mask), before);
    EXPECT_EQ(winimpl::ProcessUmask(), mask);
    EXPECT_EQ(umask(mask), mask);  // the process's own mask is the one kept
    before = mask;
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool inherited = winimpl::ProcessUmask() == 027;
    winimpl::SetProcessUmask(0007);
    _exit(inherited && winimpl::ProcessUmask() == 0007 && umask(0007) == 0007 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(winimpl::ProcessUmask(), mode_t(027));
  winimpl::SetProcessUmask(old);
}

TEST_F(FilesTest, ListingEdges) {
  ASSERT_EQ(mkdir((vol_ + "/empty").c_str(), 0755), 0);
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(u"T:\\empty\\*.*", &fd);  // only "." and ".."
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(fd.cFileName), u".");
  ASSERT_TRUE(FindNextFileW(h, &fd));
  EXPECT_EQ(std::u16string(fd.cFileName), u"..");
  EXPECT_FALSE(FindNextFileW(h, &fd));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindClose(h);
  EXPECT_EQ(FindFirstFileW(u"T:\\empty\\x*", &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FindFirstFileW(u"T:\\nope\\*", &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  Put(".hid", "");
  Put("b.txt", "12345");
  EXPECT_EQ(List(u"T:\\*"), (std::vector<std::u16string>{u".hid", u"b.txt", u"empty"}));
  EXPECT_EQ(List(u"T:\\?.txt"), (std::vector<std::u16string>{u"b.txt"}));
  EXPECT_EQ(GetFileAttributesW(u"T:\\.hid"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
}

// A name without wildcards finds just the entry the full listing gives for it,
// field for field; a name of another case, one no Linux name maps to, one too
// long for Linux, one spelling a dot entry or one not there finds nothing.
TEST_F(FilesTest, ANameFindsItsOwnEntry) {
  ASSERT_EQ(mkdir((vol_ + "/d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((vol_ + "/d/sub").c_str(), 0755), 0);
  Put("d/b.txt", "12345");
  Put("d/a:b", "x");
  Put("d/\xC3\xA9t\xC3\xA9", "summer");
  Put("d/bad\xFF", "");
  ASSERT_EQ(symlink("b.txt", (vol_ + "/d/ln").c_str()), 0);
  std::map<std::u16string, WIN32_FIND_DATAW> all;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(u"T:\\d\\*", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  do all[fd.cFileName] = fd;
  while (FindNextFileW(h, &fd));
  FindClose(h);
  ASSERT_EQ(all.size(), 8u);  // with "." and ".."
  for (const auto& [name, entry] : all) {
    if (name == u"." || name == u"..") continue;
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    h = FindFirstFileW((u"T:\\d\\" + name).c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(memcmp(&fd, &entry, sizeof fd), 0);
    EXPECT_FALSE(FindNextFileW(h, &fd));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    FindClose(h);
  }
  const struct {
    std::u16string name;
    DWORD err;
  } none[] = {{u"B.TXT", ERROR_FILE_NOT_FOUND},
              {u"c.txt", ERROR_FILE_NOT_FOUND},
              {u"\uF080", ERROR_FILE_NOT_FOUND},
              {u"x\xD800", ERROR_FILE_NOT_FOUND},
              {std::u16string(128, u'\u00E9'), ERROR_FILE_NOT_FOUND},
              // Units that spell a dot entry name none: not even at the drive's top.
              {u"\uF029", ERROR_FILE_NOT_FOUND},
              {u"\uF029\uF029", ERROR_FILE_NOT_FOUND}};
  for (const auto& c : none) {
    for (const std::u16string folder : {u"T:\\d\\", u"T:\\"}) {
      SCOPED_TRACE(std::to_string(&c - none) + " in " + std::string(folder.begin(), folder.end()));
      EXPECT_EQ(FindFirstFileW((folder + c.name).c_str(), &fd), INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.err);
    }
  }
}

// Every way of asking about an entry answers alike: by its name (GetFileAttributesW,
// a listing of its folder, a look-up of its name) and through a handle held on it
// (attributes only, for reading, or on a link or special file itself); and times set
// through a held handle of each kind land on the entry, never on a link's target.
TEST_F(FilesTest, WinTestHeldCallsByName) {
  ASSERT_EQ(mkdir((vol_ + "/d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((vol_ + "/d/sub").c_str(), 0755), 0);
  Put("d/plain", "12345");
  Put("d/marked", "abc");
  Put("d/.dot", "x");
  Put("d/ro", "r");
  ASSERT_EQ(chmod((vol_ + "/d/ro").c_str(), 0444), 0);
  ASSERT_EQ(symlink("plain", (vol_ + "/d/ln").c_str()), 0);
  ASSERT_EQ(mkfifo((vol_ + "/d/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(SetFileAttributesW(u"T:\\d\\marked", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(SetFileAttributesW(u"T:\\d\\sub", FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetFileAttributesW(u"T:\\d\\.dot", FILE_ATTRIBUTE_TEMPORARY));
  std::map<std::u16string, WIN32_FIND_DATAW> listed;
  timespec plainTime{};
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(u"T:\\d\\*", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  do listed[fd.cFileName] = fd;
  while (FindNextFileW(h, &fd));
  FindClose(h);
  const struct {
    const char16_t* name;
    DWORD want;      // attributes, less the archive bit (the ledger's)
    bool special;    // a link or special file: held by a handle on the entry itself
  } cases[] = {
      {u"plain", 0, false},
      {u"marked", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, false},
      {u".dot", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, false},
      {u"ro", FILE_ATTRIBUTE_READONLY, false},
      {u"sub", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN, false},
      {u"ln", FILE_ATTRIBUTE_REPARSE_POINT, true},
      {u"fifo", FILE_ATTRIBUTE_REPARSE_POINT, true},
  };
  for (const auto& c : cases) {
    const std::u16string path = u"T:\\d\\" + std::u16string(c.name);
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    const DWORD byName = GetFileAttributesW(path.c_str());
    ASSERT_NE(byName, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(byName & ~DWORD(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL), c.want);
    ASSERT_EQ(listed.count(c.name), 1u);
    EXPECT_EQ(listed[c.name].dwFileAttributes, byName);
    h = FindFirstFileW(path.c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    EXPECT_EQ(memcmp(&fd, &listed[c.name], sizeof fd), 0);
    // Held: attributes only (a path-only pin), for reading, or the entry itself.
    std::vector<HANDLE> held;
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    held.push_back(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 7, nullptr,
                               OPEN_EXISTING, flags, nullptr));
    if (!c.special)
      held.push_back(CreateFileW(path.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                                 flags, nullptr));
    for (size_t k = 0; k < held.size(); ++k) {
      SCOPED_TRACE("handle " + std::to_string(k));
      ASSERT_NE(held[k], INVALID_HANDLE_VALUE);
      BY_HANDLE_FILE_INFORMATION info;
      ASSERT_TRUE(GetFileInformationByHandle(held[k], &info));
      EXPECT_EQ(info.dwFileAttributes, GetFileAttributesW(path.c_str()));
      EXPECT_EQ(info.ftLastWriteTime.dwLowDateTime, fd.ftLastWriteTime.dwLowDateTime);
      EXPECT_EQ(info.ftLastWriteTime.dwHighDateTime, fd.ftLastWriteTime.dwHighDateTime);
      // A time set through the handle is the entry's own, as every look sees it.
      const uint64_t t = 132000000000000000ull + 10000000ull * (k + 1) + 1230;
      const FILETIME written{DWORD(t), DWORD(t >> 32)};
      ASSERT_TRUE(SetFileTime(held[k], nullptr, nullptr, &written));
      struct stat st;
      ASSERT_EQ(lstat((vol_ + "/d/" + std::string(path.begin() + 5, path.end())).c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_nsec, 123000);
      h = FindFirstFileW(path.c_str(), &fd);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      FindClose(h);
      EXPECT_EQ(fd.ftLastWriteTime.dwLowDateTime, written.dwLowDateTime);
      EXPECT_EQ(fd.ftLastWriteTime.dwHighDateTime, written.dwHighDateTime);
      // The time moved the file's ctime, so its archive bit may be back: every look
      // sees the same word still.
      EXPECT_EQ(fd.dwFileAttributes & ~DWORD(FILE_ATTRIBUTE_ARCHIVE), byName & ~DWORD(FILE_ATTRIBUTE_ARCHIVE));
      EXPECT_EQ(GetFileAttributesW(path.c_str()), fd.dwFileAttributes);
      ASSERT_TRUE(GetFileInformationByHandle(held[k], &info));
      EXPECT_EQ(info.dwFileAttributes, fd.dwFileAttributes);
      CloseHandle(held[k]);
    }
    struct stat now;
    if (std::u16string(c.name) == u"plain" && stat((vol_ + "/d/plain").c_str(), &now) == 0) plainTime = now.st_mtim;
  }
  // The link's target kept the time its own handles gave it.
  struct stat target;
  ASSERT_EQ(stat((vol_ + "/d/plain").c_str(), &target), 0);
  EXPECT_EQ(target.st_mtim.tv_sec, plainTime.tv_sec);
  EXPECT_EQ(target.st_mtim.tv_nsec, plainTime.tv_nsec);
  // Not there: the entry at once, a folder on the way as the path.
  EXPECT_EQ(GetFileAttributesW(u"T:\\d\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(u"T:\\none\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(u"T:\\d\\plain\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FilesTest, ShareModesDecideSecondOpens) {
  Put("f", "abc");
  struct Case {
    DWORD access1, share1, access2, share2;
    bool ok;
  } cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, false},
      {GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {FILE_READ_ATTRIBUTES, 0, GENERIC_READ, FILE_SHARE_READ, true},
  };
  for (const Case& c : cases) {
    HANDLE a = CreateFileW(u"T:\\f", c.access1, c.share1, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    HANDLE b = CreateFileW(u"T:\\f", c.access2, c.share2, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.ok) << c.access1 << " " << c.share1;
    if (b != INVALID_HANDLE_VALUE) CloseHandle(b);
    else EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(a);
  }
  // Open without delete sharing: delete and rename refuse; after closing they work.
  HANDLE a = CreateFileW(u"T:\\f", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(DeleteFileW(u"T:\\f"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileW(u"T:\\f", u"T:\\g"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // A lock held by one handle stops reads through another.
  HANDLE b = CreateFileW(u"T:\\f", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_TRUE(LockFile(a, 0, 0, 2, 0));
  char buf[4];
  DWORD got;
  EXPECT_FALSE(ReadFile(b, buf, 3, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  // A range reaching past the top of the offsets still covers what follows it.
  ASSERT_TRUE(LockFile(a, 10, 0, 0xFFFFFFFFu, 0xFFFFFFFFu));
  EXPECT_FALSE(LockFile(b, 20, 0, 1, 0));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  CloseHandle(a);
  ASSERT_TRUE(ReadFile(b, buf, 3, &got, nullptr));
  EXPECT_EQ(got, 3u);
  CloseHandle(b);
  EXPECT_TRUE(DeleteFileW(u"T:\\f"));

  // Delete on close removes the file it opened, not one given its name since.
  Put("f", "abc");
  HANDLE d = CreateFileW(u"T:\\f", GENERIC_READ | DELETE, 7, nullptr, OPEN_EXISTING,
                         FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(d, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(MoveFileW(u"T:\\f", u"T:\\moved"));
  Put("f", "newcomer");
  CloseHandle(d);
  EXPECT_EQ(Get("f"), "newcomer");
}

namespace {

// Another program: a child forked before this process opens anything, opening and
// closing one handle on T: as told through a pipe and answering 0 or the error.
class OtherProgram {
 public:
  OtherProgram() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(in[1]);
      close(out[0]);
      Serve(in[0], out[1]);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~OtherProgram() {
    Ask(Command{kQuit, 0, 0, 0});
    close(to_);
    close(from_);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }
  bool Started() const { return pid_ > 0; }
  DWORD Open(DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING) {
    return Ask(Command{kOpen, access, share, disposition});
  }
  DWORD Close() { return Ask(Command{kClose, 0, 0, 0}); }

 private:
  enum : DWORD { kQuit, kOpen, kClose };
  struct Command {
    DWORD op, access, share, disposition;
  };
  [[noreturn]] static void Serve(int in, int out) {
    HANDLE h = INVALID_HANDLE_VALUE;
    Command c;
    while (read(in, &c, sizeof c) == ssize_t(sizeof c) && c.op != kQuit) {
      DWORD answer = 0;
      if (c.op == kOpen) {
        h = CreateFileW(u"T:\\f", c.access, c.share, nullptr, c.disposition, 0, nullptr);
        answer = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
      } else if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
      }
      if (write(out, &answer, sizeof answer) != ssize_t(sizeof answer)) break;
    }
    _exit(0);
  }
  DWORD Ask(const Command& c) {
    DWORD answer = DWORD(-1);
    if (write(to_, &c, sizeof c) != ssize_t(sizeof c)) return answer;
    if (c.op != kQuit && read(from_, &answer, sizeof answer) != ssize_t(sizeof answer)) return DWORD(-1);
    return answer;
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

}  // namespace

// Sharing holds between programs as within one, whichever opens first; a refused
// open empties nothing; a write-only handle holds its sharing too.
TEST_F(FilesTest, ShareModesHoldBetweenPrograms) {
  Put("f", "abc");
  OtherProgram other;
  ASSERT_TRUE(other.Started());
  const DWORD kRead = GENERIC_READ, kWrite = GENERIC_WRITE, kBoth = GENERIC_READ | GENERIC_WRITE;
  const DWORD kAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  struct Case {
    DWORD access1, share1, access2, share2;
    bool ok;
  } cases[] = {
      {kRead, FILE_SHARE_READ, kRead, FILE_SHARE_READ, true},
      {kRead, FILE_SHARE_READ, kWrite, kAll, false},           // the first denies writers
      {kRead, kAll, kWrite, FILE_SHARE_READ, true},            // denying writers does not touch a reader
      {kRead, 0, kRead, kAll, false},
      {kWrite, FILE_SHARE_READ, kRead, FILE_SHARE_READ, false},  // the second denies the first's writes
      {kWrite, FILE_SHARE_READ, kRead, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {kWrite, 0, kRead, kAll, false},                        // a write-only handle denies readers
      {kBoth, 0, kBoth, kAll, false},                         // two backups of one set
      {kBoth, FILE_SHARE_READ | FILE_SHARE_WRITE, kBoth, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {DELETE, FILE_SHARE_READ, kWrite, kAll, false},
      {kRead, FILE_SHARE_READ, DELETE, kAll, false},          // a backup's read denies deleting
      {kRead, FILE_SHARE_READ | FILE_SHARE_DELETE, DELETE, kAll, true},
      {kBoth, 0, FILE_READ_ATTRIBUTES | READ_CONTROL, 0, true},  // nor do opens for security
      {FILE_READ_ATTRIBUTES, 0, kBoth, 0, true},              // attribute-only opens never clash
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.access1 << " " << c.share1 << " / " << c.access2 << " "
                                    << c.share2);
    for (bool otherFirst : {false, true}) {
      SCOPED_TRACE(otherFirst ? "the other program first" : "this program first");
      if (otherFirst) {
        ASSERT_EQ(other.Open(c.access1, c.share1), 0u);
        HANDLE b = CreateFileW(u"T:\\f", c.access2, c.share2, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.ok);
        if (b != INVALID_HANDLE_VALUE) CloseHandle(b);
        else EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        other.Close();
      } else {
        HANDLE a = CreateFileW(u"T:\\f", c.access1, c.share1, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(a, INVALID_HANDLE_VALUE);
        EXPECT_EQ(other.Open(c.access2, c.share2), c.ok ? 0u : DWORD(ERROR_SHARING_VIOLATION));
        other.Close();
        CloseHandle(a);
      }
    }
  }
  // A refused open that would empty the file leaves it whole; once closed, the
  // other program's open goes through.
  HANDLE a = CreateFileW(u"T:\\f", kRead, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  EXPECT_EQ(other.Open(kWrite, kAll, CREATE_ALWAYS), DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(other.Open(kWrite, kAll, TRUNCATE_EXISTING), DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(Get("f"), "abc");
  CloseHandle(a);
  EXPECT_EQ(other.Open(kWrite, kAll, TRUNCATE_EXISTING), 0u);
  EXPECT_EQ(Get("f"), "");
  other.Close();
}

TEST_F(FilesTest, FileCallsAnswerWindowsErrors) {
  Put("f", "abc");
  Put("ro", "r");
  chmod((vol_ + "/ro").c_str(), 0444);
  EXPECT_EQ(GetFileAttributesW(u"T:\\ro"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_NO_FATAL_FAILURE(MapFolder(u"E:", "empty"));
  ASSERT_TRUE(CreateDirectoryW(u"T:\\d", nullptr));
  ASSERT_TRUE(CopyFileW(u"T:\\f", u"T:\\d\\f", 1));
  struct Case {
    const char* what;
    std::function<BOOL()> call;
    DWORD err;
  } cases[] = {
      {"create new over f", [] { return BOOL(CreateFileW(u"T:\\f", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                         0, nullptr) != INVALID_HANDLE_VALUE); },
       ERROR_FILE_EXISTS},
      {"copy, fail if exists", [] { return CopyFileW(u"T:\\ro", u"T:\\f", 1); }, ERROR_FILE_EXISTS},
      {"delete read-only", [] { return DeleteFileW(u"T:\\ro"); }, ERROR_ACCESS_DENIED},
      {"mkdir twice", [] { return CreateDirectoryW(u"T:\\d", nullptr); }, ERROR_ALREADY_EXISTS},
      {"mkdir, no parent", [] { return CreateDirectoryW(u"T:\\x\\y", nullptr); }, ERROR_PATH_NOT_FOUND},
      {"rmdir not empty", [] { return RemoveDirectoryW(u"T:\\d"); }, ERROR_DIR_NOT_EMPTY},
      {"move over existing", [] { return MoveFileW(u"T:\\ro", u"T:\\f"); }, ERROR_ALREADY_EXISTS},
      {"replace a read-only file",
       [] { return MoveFileExW(u"T:\\d\\f", u"T:\\ro", MOVEFILE_REPLACE_EXISTING); }, ERROR_ACCESS_DENIED},
      {"write a read-only file", [] { return BOOL(CreateFileW(u"T:\\ro", GENERIC_WRITE, 0, nullptr,
                                                              OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE); },
       ERROR_ACCESS_DENIED},
      {"truncate a read-only file", [] { return BOOL(CreateFileW(u"T:\\ro", GENERIC_READ, 0, nullptr,
                                                                 CREATE_ALWAYS, 0, nullptr) != INVALID_HANDLE_VALUE); },
       ERROR_ACCESS_DENIED},
      {"remove a drive's folder", [] { return RemoveDirectoryW(u"E:\\"); }, ERROR_ACCESS_DENIED},
      {"move a drive's folder", [] { return MoveFileW(u"E:\\", u"T:\\e"); }, ERROR_ACCESS_DENIED},
      {"delete a drive's folder on close",
       [] {
         HANDLE h = CreateFileW(u"E:\\", GENERIC_READ | DELETE, 7, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
         return BOOL(h != INVALID_HANDLE_VALUE && CloseHandle(h));
       },
       ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.err) << c.what;
  }
  ASSERT_EQ(chmod((vol_ + "/f").c_str(), 0600), 0);
  EXPECT_TRUE(CopyFileW(u"T:\\ro", u"T:\\f", 0));
  EXPECT_EQ(Get("f"), "r");
  struct stat fst;
  ASSERT_EQ(stat((vol_ + "/f").c_str(), &fst), 0);
  EXPECT_EQ(fst.st_mode & 07777, 0600u);  // an overwritten file keeps its mode
  struct stat est;
  EXPECT_EQ(stat((base_ + "/empty").c_str(), &est), 0);

  // Injected failures hit the named call only, as many times as asked.
  WinInjectFailure("CreateFileW", ERROR_SHARING_VIOLATION, 2);
  for (int i = 0; i < 3; ++i) {
    HANDLE h = CreateFileW(u"T:\\f", GENERIC_READ, 1, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h == INVALID_HANDLE_VALUE, i < 2);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    else EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
  // Renames at reboot wait for it.
  ASSERT_TRUE(MoveFileExW(u"T:\\f", u"T:\\g", MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(MoveFileExW(u"T:\\d\\f", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(GetFileAttributesW(u"T:\\g"), INVALID_FILE_ATTRIBUTES);
  WinSimulateReboot();
  EXPECT_EQ(Get("g"), "r");
  EXPECT_EQ(GetFileAttributesW(u"T:\\d\\f"), INVALID_FILE_ATTRIBUTES);

  // A target that exists at reboot is replaced only when the move said so.
  struct Move {
    DWORD flags;
    const char* target;  // the target's bytes after the reboot
  } moves[] = {{MOVEFILE_DELAY_UNTIL_REBOOT, "old"},
               {MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING, "new"}};
  for (const Move& m : moves) {
    Put("src", "new");
    ASSERT_TRUE(MoveFileExW(u"T:\\src", u"T:\\dst", m.flags));
    Put("dst", "old");
    WinSimulateReboot();
    EXPECT_EQ(Get("dst"), m.target) << m.flags;
    EXPECT_EQ(GetFileAttributesW(u"T:\\src") != INVALID_FILE_ATTRIBUTES,
              std::string(m.target) == "old") << m.flags;
  }
}

// A backup program's open of a special file gets the entry, and never opens
// what is behind it (opening some devices acts); a plain open of a file is one
// open of its data. Seen through the opens the kernel reports on each.
TEST_F(FilesTest, BackupOpensNeverOpenASpecialFile) {
  ASSERT_EQ(mkfifo((vol_ + "/fifo").c_str(), 0644), 0);
  Put("f", "abc");
  const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, (vol_ + "/fifo").c_str(), IN_OPEN), 0);
  ASSERT_GE(inotify_add_watch(in, (vol_ + "/f").c_str(), IN_OPEN), 0);
  auto opens = [&] {
    char events[4096];
    const ssize_t n = read(in, events, sizeof events);
    return n > 0 ? int(n / sizeof(inotify_event)) : 0;
  };
  const DWORD backup = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = CreateFileW(P(u"fifo").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, backup, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(winimpl::FileOf(h)->pathOnly);
  CloseHandle(h);
  EXPECT_EQ(opens(), 0);
  for (DWORD flags : {DWORD(0), backup}) {
    h = CreateFileW(P(u"f").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(opens(), 1) << flags;
  }
  close(in);
}

// A new name is made where its folder is, with the mode asked; a name that is
// taken answers what holds it, and one whose folder is not there (or is a
// file or a link) answers that; nothing is opened or changed then.
TEST_F(FilesTest, CreateNewAnswersWhatHoldsTheName) {
  Put("f", "abc");
  ASSERT_EQ(mkdir((vol_ + "/d").c_str(), 0755), 0);
  ASSERT_EQ(symlink("f", (vol_ + "/ln").c_str()), 0);
  ASSERT_EQ(symlink("d", (vol_ + "/lnd").c_str()), 0);
  ASSERT_EQ(symlink("none", (vol_ + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((vol_ + "/fifo").c_str(), 0644), 0);
  const mode_t mask = winimpl::SetProcessUmask(022);
  const DWORD backup = FILE_FLAG_BACKUP_SEMANTICS, unnamed = backup | FILE_FLAG_DELETE_ON_CLOSE;
  const struct {
    const char16_t* name;
    DWORD flags, err;  // err 0: made, with mode
    mode_t mode;
  } cases[] = {
      {u"f", 0, ERROR_FILE_EXISTS},          {u"f", backup, ERROR_FILE_EXISTS},
      {u"f", unnamed, ERROR_FILE_EXISTS},    {u"d", 0, ERROR_ACCESS_DENIED},
      {u"d", backup, ERROR_FILE_EXISTS},     {u"ln", 0, ERROR_ACCESS_DENIED},
      {u"dangling", 0, ERROR_ACCESS_DENIED}, {u"fifo", backup, ERROR_ACCESS_DENIED},
      {u"fifo", unnamed, ERROR_ACCESS_DENIED}, {u"none\\x", 0, ERROR_PATH_NOT_FOUND},
      {u"f\\x", backup, ERROR_PATH_NOT_FOUND}, {u"lnd\\x", 0, ERROR_PATH_NOT_FOUND},
      {u"d\\new", 0, 0, 0644},              {u"d\\restored", backup, 0, 0600},
  };
  for (const auto& c : cases) {
    const std::u16string name = c.name;
    SCOPED_TRACE(std::string(name.begin(), name.end()) + " " + std::to_string(c.flags));
    HANDLE h = CreateFileW(P(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, c.flags, nullptr);
    EXPECT_EQ(h == INVALID_HANDLE_VALUE, c.err != 0);
    if (h == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), c.err);
      continue;
    }
    struct stat st;
    EXPECT_EQ(fstat(winimpl::FileOf(h)->fd, &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | c.mode);
    CloseHandle(h);
  }
  winimpl::SetProcessUmask(mask);
  EXPECT_EQ(Get("f"), "abc");
  struct stat st;
  EXPECT_EQ(lstat((vol_ + "/dangling").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(lstat((vol_ + "/none").c_str(), &st), 0);
  EXPECT_NE(lstat((vol_ + "/d/x").c_str(), &st), 0);
}

TEST_F(FilesTest, ArchiveBitLivesInTheLedger) {
  Put("f", "bytes");
  struct stat before, after;
  ASSERT_EQ(stat((vol_ + "/f").c_str(), &before), 0);
  EXPECT_EQ(GetFileAttributesW(u"T:\\f"), FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_TRUE(SetFileAttributesW(u"T:\\f", FILE_ATTRIBUTE_NORMAL));
  ASSERT_EQ(stat((vol_ + "/f").c_str(), &after), 0);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(Get("f"), "bytes");
  EXPECT_EQ(GetFileAttributesW(u"T:\\f"), FILE_ATTRIBUTE_NORMAL);
  // Touching the file moves its ctime, so the bit is back.
  ASSERT_EQ(chmod((vol_ + "/f").c_str(), 0600), 0);
  EXPECT_EQ(GetFileAttributesW(u"T:\\f"), FILE_ATTRIBUTE_ARCHIVE);
  // Stored bits go to the file only when set; read-only follows the write bit.
  ASSERT_TRUE(SetFileAttributesW(u"T:\\f", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN |
                                              FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(u"T:\\f"),
            FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
  struct stat st;
  ASSERT_EQ(stat((vol_ + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWUSR, 0u);
}

// Bytes of a file of the state folder ("" when missing), its inode, and the
// ledger line a cleared file gets.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
bool WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return bool(out.flush());
}
ino_t InodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}
std::string HexOf(const std::string& bytes) {
  std::string hex;
  for (unsigned char ch : bytes) {
    char b[3];
    snprintf(b, sizeof b, "%02x", ch);
    hex += b;
  }
  return hex;
}
// The line of the file name below the volume's folder vol, at its present ctime.
std::string LedgerLine(const std::string& vol, const std::string& name) {
  struct stat st;
  const std::string path = vol + "/" + name;
  if (stat(path.c_str(), &st) != 0) return "missing " + path;
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
         std::to_string(st.st_ctim.tv_sec) + " " + std::to_string(st.st_ctim.tv_nsec) + " " + HexOf(name) + "\n";
}
bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line) != std::string::npos;
}
size_t Lines(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST_F(FilesTest, StateFilesReadAndWriteByteForByte) {
  std::string state = base_ + "/state";
  // Drive table: T: over the volume with every field set, a share with empty texts.
  std::string volHex;
  for (unsigned char ch : vol_) {
    char b[3];
    snprintf(b, sizeof b, "%02x", ch);
    volHex += b;
  }
  std::string drives = "54003a00 " + volHex +
                       " 3 4e00540046005300 56006f006c00 305419896 1000000 4096 0\n"
                       "5c005c007300720076005c0073006800 2f782f79 4 - - 7 0 0 1\n";
  ASSERT_TRUE(WriteAll(state + "/drives", drives));
  WinDrivesReload();
  std::vector<WinDrive> list = WinDrivesList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].root, u"T:");
  EXPECT_EQ(list[0].folder, vol_);
  EXPECT_EQ(list[0].type, UINT(DRIVE_FIXED));
  EXPECT_EQ(list[0].fsName, u"NTFS");
  EXPECT_EQ(list[0].label, u"Vol");
  EXPECT_EQ(list[0].serial, 0x12345678u);
  EXPECT_EQ(list[0].totalBytes, 1000000u);
  EXPECT_EQ(list[0].freeBytes, 4096u);
  EXPECT_EQ(list[1].root, u"\\\\srv\\sh");
  EXPECT_EQ(list[1].folder, "/x/y");
  EXPECT_EQ(list[1].type, UINT(DRIVE_REMOTE));
  EXPECT_EQ(list[1].fsName, u"");
  EXPECT_EQ(list[1].label, u"");
  EXPECT_EQ(list[1].serial, 7u);
  EXPECT_EQ(list[1].totalBytes + list[1].freeBytes, 0u);
  EXPECT_FALSE(list[0].refusesAccess);
  EXPECT_TRUE(list[1].refusesAccess);
  ASSERT_EQ(unlink((state + "/drives").c_str()), 0);
  WinSetStateFolder(state);  // saves the table from memory
  EXPECT_EQ(Slurp(state + "/drives"), drives);
  // A table of eight fields a line (an older one): no share refuses.
  std::string older = drives;
  for (const char* flag : {" 0\n", " 1\n"}) older.replace(older.find(flag), 3, "\n");
  ASSERT_TRUE(WriteAll(state + "/drives", older));
  WinDrivesReload();
  list = WinDrivesList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[1].refusesAccess);
  ASSERT_TRUE(WriteAll(state + "/drives", drives));
  WinDrivesReload();

  // Ledger: a and d/c, each cleared at its present ctime, in the order of their
  // inodes, the path hand-written; b has no line.
  Put("a", "1");
  Put("b", "2");
  ASSERT_EQ(mkdir((vol_ + "/d").c_str(), 0755), 0);
  Put("d/c", "3");
  std::string ledger = state + "/archive-T_";
  struct stat sa, sc;
  ASSERT_EQ(stat((vol_ + "/a").c_str(), &sa), 0);
  ASSERT_EQ(stat((vol_ + "/d/c").c_str(), &sc), 0);
  const std::string lineA = std::to_string(sa.st_dev) + " " + std::to_string(sa.st_ino) + " " +
                            std::to_string(sa.st_ctim.tv_sec) + " " + std::to_string(sa.st_ctim.tv_nsec) + " 61\n";
  const std::string lineC = std::to_string(sc.st_dev) + " " + std::to_string(sc.st_ino) + " " +
                            std::to_string(sc.st_ctim.tv_sec) + " " + std::to_string(sc.st_ctim.tv_nsec) +
                            " 642f63\n";
  std::string bytes = sa.st_ino < sc.st_ino ? lineA + lineC : lineC + lineA;
  ASSERT_TRUE(WriteAll(ledger, bytes));
  WinDrivesReload();  // forgets the ledgers read so far
  EXPECT_EQ(GetFileAttributesW(u"T:\\a"), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributesW(u"T:\\b"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(GetFileAttributesW(u"T:\\d\\c"), FILE_ATTRIBUTE_NORMAL);
  // A change and its undoing: written again, the same bytes in a new file.
  ASSERT_TRUE(SetFileAttributesW(u"T:\\b", FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(SetFileAttributesW(u"T:\\b", FILE_ATTRIBUTE_ARCHIVE));
  ino_t before = InodeOf(ledger);
  ASSERT_TRUE(WinFlushState());
  EXPECT_NE(InodeOf(ledger), before);
  EXPECT_EQ(Slurp(ledger), bytes);
  // A line of four fields (an older ledger) is passed over; a line that does not
  // parse ends the ledger, the lines before it kept.
  ASSERT_TRUE(SetFileAttributesW(u"T:\\b", FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(WinFlushState());
  const std::string lineB = LedgerLine(vol_, "b");
  const std::string fourFields = lineA.substr(0, lineA.rfind(' ')) + "\n";
  const struct {
    const char* what;
    std::string text;
    DWORD a, b;
  } reads[] = {
      {"older line", fourFields + lineB, FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_NORMAL},
      {"no path", lineA + "zz\n" + lineB, FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_ARCHIVE},
      {"sixth field", lineA.substr(0, lineA.size() - 1) + " 62\n" + lineB, FILE_ATTRIBUTE_ARCHIVE,
       FILE_ATTRIBUTE_ARCHIVE},
      {"absolute path", lineA.substr(0, lineA.rfind(' ')) + " 2f61\n" + lineB, FILE_ATTRIBUTE_ARCHIVE,
       FILE_ATTRIBUTE_ARCHIVE},
      {"empty path", lineA.substr(0, lineA.rfind(' ')) + " -\n" + lineB, FILE_ATTRIBUTE_ARCHIVE,
       FILE_ATTRIBUTE_ARCHIVE},
      {"odd hex", lineA.substr(0, lineA.rfind(' ')) + " 6\n" + lineB, FILE_ATTRIBUTE_ARCHIVE,
       FILE_ATTRIBUTE_ARCHIVE},
      {"field cut", lineA + "5 6 7\n" + lineB, FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_ARCHIVE},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteAll(ledger, c.text));
    WinDrivesReload();
    EXPECT_EQ(GetFileAttributesW(u"T:\\a"), c.a);
    EXPECT_EQ(GetFileAttributesW(u"T:\\b"), c.b);
  }
}

// Only files still there keep their lines: a rewrite drops the line of a file
// deleted, moved, replaced or changed from outside since its clear.
TEST_F(FilesTest, ALedgerKeepsOnlyFilesStillThere) {
  std::string ledger = base_ + "/state/archive-T_";
  ASSERT_EQ(mkdir((vol_ + "/sub").c_str(), 0755), 0);
  const struct {
    const char* name;
    std::function<void(const std::string&)> outside;  // what happens to it, given its path
    bool kept;
  } cases[] = {
      {"kept", [](const std::string&) {}, true},
      {"sub/kept", [](const std::string&) {}, true},
      {"deleted", [](const std::string& p) { EXPECT_EQ(unlink(p.c_str()), 0); }, false},
      {"sub/deleted", [](const std::string& p) { EXPECT_EQ(unlink(p.c_str()), 0); }, false},
      {"moved", [](const std::string& p) { EXPECT_EQ(rename(p.c_str(), (p + "-moved").c_str()), 0); }, false},
      {"replaced",
       [](const std::string& p) {
         EXPECT_EQ(unlink(p.c_str()), 0);
         std::ofstream(p) << "new";
       },
       false},
      {"changed", [](const std::string& p) { EXPECT_EQ(chmod(p.c_str(), 0600), 0); }, false},
  };
  for (const auto& c : cases) {
    Put(c.name, "x");
    std::u16string name = Wide(c.name);
    std::replace(name.begin(), name.end(), u'/', u'\\');
    ASSERT_TRUE(SetFileAttributesW(P(name).c_str(), FILE_ATTRIBUTE_NORMAL)) << c.name;
  }
  ASSERT_TRUE(WinFlushState());
  EXPECT_EQ(Lines(Slurp(ledger)), std::size(cases));
  for (const auto& c : cases) c.outside(vol_ + "/" + c.name);
  // One more clear makes the next flush a rewrite.
  Put("trigger", "x");
  ASSERT_TRUE(SetFileAttributesW(u"T:\\trigger", FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(WinFlushState());
  const std::string text = Slurp(ledger);
  EXPECT_EQ(Lines(text), 3u) << text;
  for (const auto& c : cases) EXPECT_EQ(HasLine(text, LedgerLine(vol_, c.name)), c.kept) << c.name;
  EXPECT_TRUE(HasLine(text, LedgerLine(vol_, "trigger")));
  EXPECT_EQ(GetFileAttributesW(u"T:\\replaced"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(GetFileAttributesW(u"T:\\kept"), FILE_ATTRIBUTE_NORMAL);

  // A file found changed on lookup loses its line at once: the next flush
  // writes the ledger without it, with no other change.
  ASSERT_EQ(chmod((vol_ + "/kept").c_str(), 0600), 0);
  EXPECT_EQ(GetFileAttributesW(u"T:\\kept"), FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_TRUE(WinFlushState());
  EXPECT_FALSE(HasLine(Slurp(ledger), LedgerLine(vol_, "kept")));
  EXPECT_EQ(Lines(Slurp(ledger)), 2u);
}

TEST_F(FilesTest, ArchiveLedgerIsWrittenInBatches) {
  std::string ledger = base_ + "/state/archive-T_";
  struct Case {
    const char* what;
    size_t preloaded;  // entries of other files already in the ledger
  } cases[] = {{"small ledger", 0}, {"large ledger", 16000}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lines of files that exist, so the rewrite keeps them.
    std::string pre;
    if (c.preloaded) {
      ASSERT_EQ(mkdir((vol_ + "/pre").c_str(), 0755), 0);
    }
    for (size_t i = 1; i <= c.preloaded; ++i) {
      const std::string name = "pre/" + std::to_string(i);
      const int fd = open((vol_ + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      close(fd);
      pre += LedgerLine(vol_, name);
    }
    ASSERT_TRUE(WriteAll(ledger, pre));
    WinDrivesReload();
    // A batch is due at max(1000, entries / 8) changes, the new entries counted.
    size_t due = 1;
    while (due < std::max<size_t>(1000, (c.preloaded + due) / 8)) ++due;
    // Held open, the ledger keeps its inode number: a rewrite always shows.
    int fd = open(ledger.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ino_t held = InodeOf(ledger);
    for (size_t i = 0; i < due; ++i) {
      std::string name = "r" + std::to_string(round) + "-" + std::to_string(i);
      Put(name, "x");
      ASSERT_TRUE(SetFileAttributesW(P(Wide(name)).c_str(), FILE_ATTRIBUTE_NORMAL));
      if (i + 1 < due) {
        ASSERT_EQ(InodeOf(ledger), held) << "rewritten after " << i + 1;
      }
    }
    EXPECT_NE(InodeOf(ledger), held);
    EXPECT_EQ(Lines(Slurp(ledger)), c.preloaded + due);
    close(fd);
    ++round;
  }

  // Fifty clears stay in memory until a flush; a reload from the file then finds them all.
  ASSERT_TRUE(WriteAll(ledger, ""));
  WinDrivesReload();
  int fd = open(ledger.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ino_t held = InodeOf(ledger);
  for (int i = 0; i < 50; ++i) {
    Put("s" + std::to_string(i), "x");
    ASSERT_TRUE(SetFileAttributesW(P(Wide("s" + std::to_string(i))).c_str(), FILE_ATTRIBUTE_NORMAL));
  }
  EXPECT_EQ(InodeOf(ledger), held);
  EXPECT_EQ(Slurp(ledger), "");
  ASSERT_TRUE(WinFlushState());
  EXPECT_NE(InodeOf(ledger), held);
  close(fd);
  EXPECT_EQ(Lines(Slurp(ledger)), 50u);
  WinDrivesReload();
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(GetFileAttributesW(P(Wide("s" + std::to_string(i))).c_str()), FILE_ATTRIBUTE_NORMAL)
        << i;
  // A file changed after its clear reads 'archive' again; the others stay clear.
  ASSERT_EQ(chmod((vol_ + "/s0").c_str(), 0600), 0);
  EXPECT_EQ(GetFileAttributesW(u"T:\\s0"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(GetFileAttributesW(u"T:\\s1"), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FilesTest, PendingLedgerChangesReachTheFileAtEachFlushPoint) {
  std::string state = base_ + "/state", ledger = state + "/archive-T_";
  ASSERT_EQ(mkdir((base_ + "/other").c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::function<void()> flush;
  } cases[] = {
      {"flush call", [] { EXPECT_TRUE(WinFlushState()); }},
      {"reboot", [] { WinSimulateReboot(); }},
      {"drive table reload", [] { WinDrivesReload(); }},
      {"state folder change", [&] { WinSetStateFolder(base_ + "/other"); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WinSetStateFolder(state);
    std::string name = "f" + std::to_string(n++);
    Put(name, "x");
    ASSERT_TRUE(SetFileAttributesW(P(Wide(name)).c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_FALSE(HasLine(Slurp(ledger), LedgerLine(vol_, name)));
    c.flush();
    EXPECT_TRUE(HasLine(Slurp(ledger), LedgerLine(vol_, name)));
  }
  // Each state folder has its own ledger.
  EXPECT_EQ(GetFileAttributesW(u"T:\\f3"), FILE_ATTRIBUTE_ARCHIVE);
  WinSetStateFolder(state);
  EXPECT_EQ(GetFileAttributesW(u"T:\\f3"), FILE_ATTRIBUTE_NORMAL);

  // Exit: a process's pending change is written as it ends.
  Put("g", "x");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) exit(SetFileAttributesW(u"T:\\g", FILE_ATTRIBUTE_NORMAL) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(HasLine(Slurp(ledger), LedgerLine(vol_, "g")));
}

TEST_F(FilesTest, FailedLedgerWriteKeepsChangesPending) {
  std::string ledger = base_ + "/state/archive-T_";
  Put("f", "x");
  ASSERT_TRUE(SetFileAttributesW(u"T:\\f", FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(WinFlushState());
  std::string old = Slurp(ledger);
  ASSERT_EQ(old, LedgerLine(vol_, "f"));
  // A folder where the new ledger would be written stops every write.
  ASSERT_EQ(mkdir((ledger + ".new").c_str(), 0755), 0);
  Put("g", "x");
  ASSERT_TRUE(SetFileAttributesW(u"T:\\g", FILE_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(WinFlushState());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  WinSimulateReboot();
  WinDrivesReload();
  // A full batch that cannot be written: the clears still hold.
  for (int i = 0; i < 1000; ++i) {
    Put("b" + std::to_string(i), "x");
    ASSERT_TRUE(SetFileAttributesW(P(Wide("b" + std::to_string(i))).c_str(), FILE_ATTRIBUTE_NORMAL));
  }
  EXPECT_EQ(Slurp(ledger), old);
  EXPECT_EQ(GetFileAttributesW(u"T:\\g"), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributesW(u"T:\\b999"), FILE_ATTRIBUTE_NORMAL);
  // Once writable, the next flush writes them all.
  ASSERT_EQ(rmdir((ledger + ".new").c_str()), 0);
  ASSERT_TRUE(WinFlushState());
  WinDrivesReload();
  EXPECT_EQ(Lines(Slurp(ledger)), 1002u);
  EXPECT_EQ(GetFileAttributesW(u"T:\\g"), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributesW(u"T:\\b0"), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FilesTest, VolumeFacts) {
  char16_t label[32], fs[32];
  DWORD serial = 0, maxLen = 0, flags = 0;
  ASSERT_TRUE(GetVolumeInformationW(u"T:\\", label, 32, &serial, &maxLen, &flags, fs, 32));
  EXPECT_EQ(std::u16string(label), u"Test");
  EXPECT_EQ(std::u16string(fs), u"NTFS");
  EXPECT_NE(serial, 0u);
  EXPECT_EQ(maxLen, 255u);
  EXPECT_TRUE(flags & FS_CASE_IS_SENSITIVE);
  DWORD again = 0;
  ASSERT_TRUE(GetVolumeInformationW(u"t:\\", nullptr, 0, &again, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(again, serial);
  EXPECT_EQ(GetDriveTypeW(u"T:\\"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeW(u"Q:\\"), DRIVE_NO_ROOT_DIR);
  char16_t target[600];
  ASSERT_GT(QueryDosDeviceW(u"T:", target, 600), 0u);
  EXPECT_EQ(std::u16string(target).substr(0, 4), u"\\??\\");  // a folder: substituted
  uint64_t freeBytes = 0, total = 0;
  ASSERT_TRUE(GetDiskFreeSpaceExW(u"T:\\", &freeBytes, &total, nullptr));
  EXPECT_GT(total, 0u);
  // The table is a setting: a new start finds it as it was left.
  ASSERT_TRUE(SetVolumeLabelW(u"T:\\", u"Renamed"));
  WinDrivesReload();
  ASSERT_TRUE(GetVolumeInformationW(u"T:\\", label, 32, &again, nullptr, nullptr, fs, 32));
  EXPECT_EQ(std::u16string(label), u"Renamed");
  EXPECT_EQ(again, serial);
  // Without a saved table a start takes the mounts, never a pseudo file system.
  ASSERT_EQ(unlink((base_ + "/state/drives").c_str()), 0);
  WinDrivesReload();
  EXPECT_EQ(GetDriveTypeW(u"T:\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeW(u"C:\\"), DRIVE_FIXED);
  for (char16_t c = u'C'; c <= u'Z'; ++c) {
    char16_t root[] = {c, u':', 0};
    char16_t buf[600];
    if (QueryDosDeviceW(root, buf, 600)) {
      EXPECT_NE(std::u16string(buf), u"\\Device\\proc");
    }
  }
}

TEST_F(FilesTest, DamagedDriveTableLoadsWhatIsSound) {
  std::string table = base_ + "/state/drives";
  std::string good = Get("../state/drives");
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* what;
    std::string extra;  // lines after the sound one
  } cases[] = {
      {"not hex", "zz 2f 3 - - 1 0 0\n"},
      {"no folder", "55003a00 - 3 - - 1 0 0\n"},  // U: over "" would reach any Linux path
      {"relative folder", "55003a00 6574 3 - - 1 0 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(table, std::ios::trunc) << good << c.extra;
    WinDrivesReload();
    EXPECT_NE(GetFileAttributesW(u"T:\\"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(u"U:\\etc"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  }
}


TEST_F(FilesTest, FailedWritesLeaveTablesAndTargetsWhole) {
  Put("big", std::string(8192, 'b'));
  Put("target", "keep me");
  Put("self", "self bytes");
  ASSERT_EQ(link((vol_ + "/self").c_str(), (vol_ + "/self2").c_str()), 0);
  {
    FileSizeLimit limit(512);
    // The table would outgrow the limit: the saved one stays as it was.
    SetVolumeLabelW(u"T:\\", std::u16string(200, u'L').c_str());
    // A copy that cannot be finished leaves its target alone.
    EXPECT_FALSE(CopyFileW(u"T:\\big", u"T:\\target", 0));
  }
  EXPECT_EQ(Get("target"), "keep me");
  WinDrivesReload();
  char16_t label[32];
  ASSERT_TRUE(GetVolumeInformationW(u"T:\\", label, 32, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(std::u16string(label), u"Test");
  // A file copied onto itself, or onto another link of itself, keeps its bytes.
  CopyFileW(u"T:\\self", u"T:\\self", 0);
  EXPECT_EQ(Get("self"), "self bytes");
  EXPECT_TRUE(CopyFileW(u"T:\\self", u"T:\\self2", 0));
  EXPECT_EQ(Get("self"), "self bytes");
  EXPECT_EQ(Get("self2"), "self bytes");
  EXPECT_EQ(List(u"T:\\*"),
            (std::vector<std::u16string>{u"big", u"self", u"self2", u"target"}));  // no leftovers
}

TEST_F(FilesTest, HandleInformationAndLinks) {
  Put("f", "12345");
  ASSERT_EQ(link((vol_ + "/f").c_str(), (vol_ + "/h").c_str()), 0);
  BY_HANDLE_FILE_INFORMATION a, b;
  HANDLE ha = CreateFileW(u"T:\\f", GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE hb = CreateFileW(u"T:\\h", GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_TRUE(GetFileInformationByHandle(ha, &a));
  ASSERT_TRUE(GetFileInformationByHandle(hb, &b));
  EXPECT_EQ(a.nFileIndexLow, b.nFileIndexLow);
  EXPECT_EQ(a.dwVolumeSerialNumber, b.dwVolumeSerialNumber);
  EXPECT_EQ(a.nNumberOfLinks, 2u);
  EXPECT_EQ(a.nFileSizeLow, 5u);
  EXPECT_EQ(a.ftCreationTime.dwLowDateTime | a.ftCreationTime.dwHighDateTime, 0u);
  CloseHandle(ha);
  CloseHandle(hb);
}

}  // namespace

namespace {

TEST_F(FilesTest, SystemFoldersAndTempNames) {
  WinSetFolders(u"T:\\WIN", nullptr, u"T:\\tmp");
  char16_t buf[MAX_PATH];
  EXPECT_EQ(GetWindowsDirectoryW(buf, MAX_PATH), 6u);
  EXPECT_EQ(std::u16string(buf), u"T:\\WIN");
  EXPECT_EQ(GetWindowsDirectoryW(buf, 3), 7u);  // the room needed
  EXPECT_EQ(GetTempPathW(MAX_PATH, buf), 7u);
  EXPECT_EQ(std::u16string(buf), u"T:\\tmp\\");
  ASSERT_TRUE(CreateDirectoryW(u"T:\\tmp", nullptr));
  char16_t a[MAX_PATH], b[MAX_PATH];
  ASSERT_NE(GetTempFileNameW(u"T:\\tmp", u"Cour", 0, a), 0u);
  ASSERT_NE(GetTempFileNameW(u"T:\\tmp", u"Cour", 0, b), 0u);
  EXPECT_NE(std::u16string(a), std::u16string(b));
  EXPECT_EQ(std::u16string(a).substr(0, 10), u"T:\\tmp\\Cou");
  EXPECT_EQ(GetFileAttributesW(a), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(GetTempFileNameW(u"T:\\none", u"Cour", 0, a), 0u);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(SetCurrentDirectoryW(u"T:\\none"));
  ASSERT_TRUE(SetCurrentDirectoryW(u"T:\\tmp"));
  EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, buf), 6u);
  EXPECT_EQ(std::u16string(buf), u"T:\\tmp");
  WinSetFolders(u"C:\\WINDOWS", u"C:\\WINDOWS\\SYSTEM32", u"C:\\TEMP");
}

TEST_F(FilesTest, ProfileFilesEditInPlace) {
  const char16_t* ini = u"T:\\a.ini";
  Put("a.ini", "; note\r\n[One]\r\nx=1\r\n\r\n[Two]\r\ny = 2\r\n");
  struct Case {
    const char16_t *section, *key, *value;
    const char* want;
  };
  const Case cases[] = {
      {u"one", u"X", u"9", "; note\r\n[One]\r\nX=9\r\n\r\n[Two]\r\ny = 2\r\n"},    // replaced
      {u"One", u"z", u"3", "; note\r\n[One]\r\nX=9\r\nz=3\r\n\r\n[Two]\r\ny = 2\r\n"},  // end of section
      {u"Two", u"Y", nullptr, "; note\r\n[One]\r\nX=9\r\nz=3\r\n\r\n[Two]\r\n"},   // key removed
      {u"New", u"k", u"\u00e9", "; note\r\n[One]\r\nX=9\r\nz=3\r\n\r\n[Two]\r\n[New]\r\nk=\xe9\r\n"},
      {u"ONE", nullptr, nullptr, "; note\r\n[Two]\r\n[New]\r\nk=\xe9\r\n"},   // section removed
      {u"Gone", u"k", nullptr, "; note\r\n[Two]\r\n[New]\r\nk=\xe9\r\n"},     // nothing to remove
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(WritePrivateProfileStringW(c.section, c.key, c.value, ini));
    EXPECT_EQ(Get("a.ini"), c.want);
  }
  char16_t out[8];
  EXPECT_EQ(GetPrivateProfileStringW(u"new", u"K", u"d", out, 8, ini), 1u);
  EXPECT_EQ(std::u16string(out), u"\u00e9");
  EXPECT_EQ(GetPrivateProfileStringW(u"new", u"none", u"default!", out, 8, ini), 7u);  // cut
  EXPECT_EQ(std::u16string(out), u"default");

  // A bare name is in the Windows folder, created with the file.
  WinSetFolders(u"T:\\WIN", nullptr, nullptr);
  ASSERT_TRUE(CreateDirectoryW(u"T:\\WIN", nullptr));
  EXPECT_TRUE(WritePrivateProfileStringA("S", "k", "v", "b.ini"));
  EXPECT_EQ(Get("WIN/b.ini"), "[S]\r\nk=v\r\n");
  EXPECT_FALSE(WritePrivateProfileStringW(u"S", u"k", u"v", u"T:\\none\\c.ini"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(WritePrivateProfileStringA(nullptr, "k", "v", "b.ini"));
  EXPECT_EQ(GetLastError(), 87u);
  WinInjectFailure("CreateFileW", ERROR_ACCESS_DENIED, 1);
  EXPECT_FALSE(WritePrivateProfileStringW(u"S", u"k", u"w", u"T:\\a.ini"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  WinSetFolders(u"C:\\WINDOWS", nullptr, nullptr);
}

TEST_F(FilesTest, RebootCarriesOutWininit) {
  WinSetFolders(u"T:\\WIN", nullptr, nullptr);
  ASSERT_TRUE(CreateDirectoryW(u"T:\\WIN", nullptr));
  Put("new", "fresh");
  Put("old", "stale");
  Put("junk", "x");
  Put("WIN/wininit.ini", "[rename]\r\nT:\\old=T:\\new\r\nNUL=T:\\junk\r\n");
  WinSimulateReboot();
  EXPECT_EQ(Get("old"), "fresh");
  EXPECT_EQ(GetFileAttributesW(u"T:\\new"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(u"T:\\junk"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(u"T:\\WIN\\wininit.ini"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW(u"T:\\WIN\\wininit.bak"), INVALID_FILE_ATTRIBUTES);
  WinSetFolders(u"C:\\WINDOWS", nullptr, nullptr);
}

TEST_F(FilesTest, AnsiFolderCallsCountBytes) {
  WinSetFolders(u"T:\\W\u00e9", u"T:\\W\u00e9\\S", u"T:\\t");
  ASSERT_TRUE(CreateDirectoryW(u"T:\\W\u00e9", nullptr));
  struct Case {
    const char* name;
    DWORD (*call)(char*, DWORD);
    const char* want;
  } cases[] = {
      {"windows", [](char* b, DWORD n) { return DWORD(GetWindowsDirectoryA(b, n)); }, "T:\\W\xe9"},
      {"system", [](char* b, DWORD n) { return DWORD(GetSystemDirectoryA(b, n)); }, "T:\\W\xe9\\S"},
      {"temp", [](char* b, DWORD n) { return GetTempPathA(n, b); }, "T:\\t\\"},
  };
  for (const Case& c : cases) {
    char buf[MAX_PATH];
    DWORD len = DWORD(strlen(c.want));
    EXPECT_EQ(c.call(buf, MAX_PATH), len) << c.name;
    EXPECT_STREQ(buf, c.want) << c.name;
    EXPECT_EQ(c.call(buf, len), len + 1) << c.name;  // no room for the NUL
  }
  char buf[MAX_PATH];
  ASSERT_TRUE(SetCurrentDirectoryA("T:\\W\xe9"));
  EXPECT_EQ(GetCurrentDirectoryA(MAX_PATH, buf), 5u);
  EXPECT_STREQ(buf, "T:\\W\xe9");
  ASSERT_NE(GetTempFileNameA("T:\\W\xe9", "Cour", 0, buf), 0u);
  EXPECT_EQ(std::string(buf).substr(0, 9), "T:\\W\xe9\\Cou");
  EXPECT_EQ(GetFileAttributesA(buf), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_FALSE(SetCurrentDirectoryA("T:\\none"));
  EXPECT_EQ(GetTempFileNameA(nullptr, "Cour", 0, buf), 0u);
  EXPECT_EQ(GetLastError(), 87u);
  ASSERT_TRUE(SetCurrentDirectoryW(u"T:\\"));
  WinSetFolders(u"C:\\WINDOWS", u"C:\\WINDOWS\\SYSTEM32", u"C:\\TEMP");
}

TEST_F(FilesTest, FullShortAndExpandedNames) {
  ASSERT_TRUE(CreateDirectoryW(u"T:\\d", nullptr));
  ASSERT_TRUE(SetCurrentDirectoryW(u"T:\\d"));
  struct Case {
    const char16_t* path;
    const char16_t* full;
    const char16_t* file;  // null: none
  } cases[] = {
      {u"a.txt", u"T:\\d\\a.txt", u"a.txt"},
      {u"..\\x\\.\\y", u"T:\\x\\y", u"y"},
      {u"\\top/z", u"T:\\top\\z", u"z"},
      {u"T:sub", u"T:\\d\\sub", u"sub"},
      {u"U:sub", u"U:\\sub", u"sub"},
      {u"\\\\srv\\sh\\p\\..\\q", u"\\\\srv\\sh\\q", u"q"},
      {u"T:\\a\\b\\", u"T:\\a\\b\\", nullptr},
      {u"T:\\..\\..", u"T:\\", nullptr},
  };
  for (const Case& c : cases) {
    char16_t buf[MAX_PATH], *file = buf;
    std::u16string want = c.full;
    EXPECT_EQ(GetFullPathNameW(c.path, MAX_PATH, buf, &file), want.size());
    EXPECT_EQ(std::u16string(buf), want);
    EXPECT_EQ(file ? std::u16string(file) : u"-", c.file ? c.file : u"-");
    EXPECT_EQ(GetFullPathNameW(c.path, DWORD(want.size()), buf, nullptr), want.size() + 1);
  }
  char abuf[MAX_PATH], *afile = nullptr;
  EXPECT_EQ(GetFullPathNameA("\xe9.txt", MAX_PATH, abuf, &afile), 10u);
  EXPECT_STREQ(abuf, "T:\\d\\\xe9.txt");
  EXPECT_STREQ(afile, "\xe9.txt");

  char16_t sbuf[MAX_PATH];
  EXPECT_EQ(GetShortPathNameW(u"T:\\d", sbuf, MAX_PATH), 4u);
  EXPECT_EQ(std::u16string(sbuf), u"T:\\d");
  EXPECT_EQ(GetShortPathNameW(u"T:\\d\\none", sbuf, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetShortPathNameA("T:\\d", abuf, 3), 5u);

  setenv("KESTRUM_TEST_VAR", "v\xc3\xa9", 1);
  struct Env {
    const char16_t* source;
    const char16_t* want;
  } envs[] = {
      {u"a%KESTRUM_TEST_VAR%b", u"av\u00e9b"},
      {u"%NO_SUCH_VAR_KS%%KESTRUM_TEST_VAR%", u"%NO_SUCH_VAR_KS%v\u00e9"},
      {u"50%", u"50%"},
  };
  for (const Env& e : envs) {
    char16_t out[64];
    std::u16string want = e.want;
    EXPECT_EQ(ExpandEnvironmentStringsW(e.source, out, 64), want.size() + 1);
    EXPECT_EQ(std::u16string(out), want);
    EXPECT_EQ(ExpandEnvironmentStringsW(e.source, out, 1), want.size() + 1);
  }
  EXPECT_EQ(ExpandEnvironmentStringsA("%KESTRUM_TEST_VAR%", abuf, MAX_PATH), 3u);
  EXPECT_STREQ(abuf, "v\xe9");
  unsetenv("KESTRUM_TEST_VAR");
  ASSERT_TRUE(SetCurrentDirectoryW(u"T:\\"));
}

TEST(WinNamesTest, ComputerAndUserNames) {
  WinSetComputerName(u"BOX-7");
  char16_t w[32];
  char a[32];
  DWORD n = 32;
  ASSERT_TRUE(GetComputerNameW(w, &n));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::u16string(w), u"BOX-7");
  n = 5;
  EXPECT_FALSE(GetComputerNameW(w, &n));
  EXPECT_EQ(GetLastError(), 111u);
  EXPECT_EQ(n, 6u);
  n = 32;
  ASSERT_TRUE(GetComputerNameA(a, &n));
  EXPECT_STREQ(a, "BOX-7");
  WinSetComputerName(nullptr);
  n = 32;
  ASSERT_TRUE(GetComputerNameW(w, &n));
  EXPECT_LE(n, 15u);
  n = 32;
  ASSERT_TRUE(GetUserNameW(w, &n));
  EXPECT_EQ(n, std::u16string(w).size() + 1);
  DWORD need = n;
  n = 1;
  EXPECT_FALSE(GetUserNameA(a, &n));
  EXPECT_EQ(GetLastError(), 122u);
  EXPECT_EQ(n, need);
}

TEST_F(FilesTest, BackupAbortAndDeviceControls) {
  Put("f", "x");
  HANDLE h = CreateFileW(P(u"f").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  int dummy;
  void* context = &dummy;
  DWORD done = 9;
  uint8_t buf[64];
  EXPECT_FALSE(BackupWrite(h, buf, 64, &done, 0, 0, &context));
  EXPECT_EQ(GetLastError(), 87u);  // a context BackupWrite never made
  EXPECT_TRUE(BackupWrite(h, buf, 64, &done, 1, 0, &context));
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(BackupRead(INVALID_HANDLE_VALUE, buf, 64, &done, 1, 0, &context));
  EXPECT_EQ(GetLastError(), 6u);
  EXPECT_FALSE(DeviceIoControl(h, 1, buf, 4, buf, 4, &done, nullptr));
  EXPECT_EQ(GetLastError(), 1u);
  EXPECT_FALSE(DeviceIoControl(nullptr, 1, buf, 4, buf, 4, &done, nullptr));
  EXPECT_EQ(GetLastError(), 6u);
  CloseHandle(h);
}

}  // namespace

namespace {

HANDLE NewUnnamed(const char16_t* path) {
  return CreateFileW(path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}
BOOL NameIt(HANDLE h, const char16_t* path, BOOL replace) {
  FILE_DISPOSITION_INFO keep{0};
  FILE_RENAME_INFO to{replace, path};
  return SetFileInformationByHandle(h, FileDispositionInfo, &keep, sizeof keep) &&
         SetFileInformationByHandle(h, FileRenameInfo, &to, sizeof to);
}

TEST_F(FilesTest, UnnamedFilesAppearOnlyWhenNamed) {
  Put("old", "old bytes");
  // Closed before it is named: nothing is left, the name stays free.
  HANDLE h = NewUnnamed(u"T:\\tmp1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, "new", 3, &done, nullptr));
  EXPECT_EQ(List(u"T:\\*"), std::vector<std::u16string>{u"old"});
  CloseHandle(h);
  EXPECT_EQ(List(u"T:\\*"), std::vector<std::u16string>{u"old"});

  // Named over an existing file in one step; the handle then keeps it.
  h = NewUnnamed(u"T:\\tmp2");
  ASSERT_TRUE(WriteFile(h, "new", 3, &done, nullptr));
  FILE_RENAME_INFO noReplace{0, u"T:\\old"};
  EXPECT_FALSE(SetFileInformationByHandle(h, FileRenameInfo, &noReplace, sizeof noReplace));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  ASSERT_TRUE(NameIt(h, u"T:\\old", 1));
  CloseHandle(h);
  EXPECT_EQ(Get("old"), "new");
  EXPECT_EQ(List(u"T:\\*"), std::vector<std::u16string>{u"old"});

  // Refusals leave the target as it was.
  Put("ro", "ro");
  chmod((vol_ + "/ro").c_str(), 0444);
  ASSERT_TRUE(CreateDirectoryW(u"T:\\dir", nullptr));
  HANDLE held = CreateFileW(u"T:\\old", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  struct {
    const char16_t* target;
    DWORD err;
  } cases[] = {{u"T:\\ro", ERROR_ACCESS_DENIED}, {u"T:\\dir", ERROR_ACCESS_DENIED},
               {u"T:\\old", ERROR_SHARING_VIOLATION}};
  for (const auto& c : cases) {
    h = NewUnnamed(u"T:\\tmp3");
    FILE_RENAME_INFO to{1, c.target};
    EXPECT_FALSE(SetFileInformationByHandle(h, FileRenameInfo, &to, sizeof to));
    EXPECT_EQ(GetLastError(), c.err);
    CloseHandle(h);
  }
  CloseHandle(held);
  EXPECT_EQ(Get("ro"), "ro");
  EXPECT_EQ(Get("old"), "new");
  EXPECT_EQ(List(u"T:\\*"), (std::vector<std::u16string>{u"dir", u"old", u"ro"}));

  // A named handle cannot be renamed this way.
  HANDLE named = CreateFileW(u"T:\\old", GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  FILE_RENAME_INFO to{1, u"T:\\other"};
  EXPECT_FALSE(SetFileInformationByHandle(named, FileRenameInfo, &to, sizeof to));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  CloseHandle(named);
}

}  // namespace

// A copy keeps the holes of a sparse file and every byte of its data.
TEST_F(FilesTest, CopyKeepsHolesAndData) {
  const std::string path = vol_ + "/sparse";
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  const off_t far = off_t(1) << 30;
  ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(pwrite(fd, "middle", 6, far / 2), 6);
  ASSERT_EQ(ftruncate(fd, far), 0);  // ends in a hole
  close(fd);
  ASSERT_TRUE(CopyFileW(u"T:\\sparse", u"T:\\copy", 1));
  struct stat st;
  ASSERT_EQ(stat((vol_ + "/copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, far);
  EXPECT_LT(st.st_blocks * 512, off_t(16) << 20);  // the holes were not written
  const int c = open((vol_ + "/copy").c_str(), O_RDONLY);
  ASSERT_GE(c, 0);
  char buf[8] = {};
  EXPECT_EQ(pread(c, buf, 4, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "head");
  EXPECT_EQ(pread(c, buf, 6, far / 2), 6);
  EXPECT_EQ(std::string(buf, 6), "middle");
  EXPECT_EQ(pread(c, buf, 8, far / 2 - 8), 8);
  EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));
  close(c);
}
