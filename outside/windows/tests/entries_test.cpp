// Name calls beneath a drive while its folders are swapped for links, listings
// at any depth, times of links and special files, and backup reads.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

namespace {

class EntriesTest : public TempDriveTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDriveTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(MapVolume(u"Test"));
  }
  std::string P(const std::string& rel) const { return vol_ + "/" + rel; }
};

// Makes name in folder dir with bytes, through the folder's descriptor.
void PutAt(int dir, const std::string& name, const std::string& bytes, mode_t mode = 0644) {
  int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
}

// Makes the folder path, holding a file "x" and a folder sub of mode subMode,
// and then gives it mode.
void MakeFolder(const std::string& path, mode_t mode, const std::string& sub, mode_t subMode) {
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  int dir = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  PutAt(dir, "x", "1");
  ASSERT_EQ(mkdirat(dir, sub.c_str(), subMode), 0);
  close(dir);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Everything below a folder: name, then mode, size and modification time.
std::map<std::string, std::string> Snapshot(const std::string& top) {
  std::map<std::string, std::string> out;
  std::vector<std::string> todo{""};
  while (!todo.empty()) {
    std::string rel = todo.back();
    todo.pop_back();
    struct stat st;
    if (lstat((top + rel).c_str(), &st) != 0) continue;
    out[rel] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (!S_ISDIR(st.st_mode)) continue;
    DIR* d = opendir((top + rel).c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) todo.push_back(rel + "/" + e->d_name);
    if (d) closedir(d);
  }
  return out;
}

// Clears the calling thread's own capabilities among caps from its effective
// set, so root meets the checks others meet (capabilities are per thread).
bool DropCapabilities(std::initializer_list<int> caps) {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &head, data) != 0) return false;
  for (int cap : caps) data[cap / 32].effective &= ~(1u << (cap % 32));
  return syscall(SYS_capset, &head, data) == 0;
}

// Runs f on a thread of its own without caps; false when they cannot be dropped.
bool WithoutCapabilities(std::initializer_list<int> caps, const std::function<void()>& f) {
  bool dropped = false;
  std::thread t([&] {
    dropped = DropCapabilities(caps);
    if (dropped) f();
  });
  t.join();
  return dropped;
}

TEST_F(EntriesTest, NameCallsNeverActOutsideTheDrive) {
  constexpr int kTries = 400;
  // "d" is a folder of the drive; "swap" a link to a folder outside it, with
  // the same names in it. The two trade places all the time.
  std::string outside = base_ + "/outside";
  ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside.c_str(), P("swap").c_str()), 0);
  int in = open(P("d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  int top = open(vol_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  // The folder outside, made afresh for each call: "f" read-only and hidden.
  auto makeOutside = [&] {
    ASSERT_EQ(system(("rm -rf '" + outside + "'").c_str()), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    int out = open(outside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    PutAt(out, "f", "outside", 0444);
    ASSERT_EQ(mkdirat(out, "sub", 0755), 0);
    close(out);
    ASSERT_EQ(setxattr((outside + "/f").c_str(), "user.kestrum.attr", "\x02\0\0\0", 4, 0), 0);
  };
  // The entries every call may take away are made again inside through the
  // folder's own descriptor, wherever it is at the time.
  auto refill = [&] {
    struct stat st;
    if (fstatat(in, "f", &st, AT_SYMLINK_NOFOLLOW) != 0) PutAt(in, "f", "inside");
    if (fstatat(in, "sub", &st, AT_SYMLINK_NOFOLLOW) != 0) mkdirat(in, "sub", 0755);
  };
  refill();
  FILETIME when{0x12345678, 0x01D00000};
  struct Case {
    const char* call;
    std::function<void(int)> run;
  } cases[] = {
      {"CreateDirectoryW", [](int i) { CreateDirectoryW((u"T:\\d\\n" + std::u16string(1, char16_t(u'a' + i % 26))).c_str(), nullptr); }},
      {"RemoveDirectoryW", [](int) { RemoveDirectoryW(u"T:\\d\\sub"); }},
      {"DeleteFileW", [](int) { DeleteFileW(u"T:\\d\\f"); }},
      {"MoveFileExW", [](int) { MoveFileExW(u"T:\\d\\f", u"T:\\d\\g", MOVEFILE_REPLACE_EXISTING); }},
      {"MoveFileExW onto", [&](int) {
         MoveFileExW(u"T:\\f2", u"T:\\d\\f", MOVEFILE_REPLACE_EXISTING);
         PutAt(top, "f2", "moved");
       }},
      {"CopyFileW", [](int) { CopyFileW(u"T:\\d\\f", u"T:\\d\\c", 0); }},
      {"CopyFileW onto", [](int) { CopyFileW(u"T:\\f2", u"T:\\d\\f", 0); }},
      {"SetFileAttributesW", [](int i) {
         SetFileAttributesW(u"T:\\d\\f", i % 2 ? FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN : 0);
       }},
      {"SetFileTime", [&](int) {
         HANDLE h = CreateFileW(u"T:\\d\\f", FILE_WRITE_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
         if (h != INVALID_HANDLE_VALUE) SetFileTime(h, nullptr, &when, &when), CloseHandle(h);
       }},
      {"CreateFileW write", [](int) {
         HANDLE h = CreateFileW(u"T:\\d\\f", GENERIC_WRITE, 7, nullptr, OPEN_EXISTING, 0, nullptr);
         DWORD put = 0;
         if (h != INVALID_HANDLE_VALUE) WriteFile(h, "x", 1, &put, nullptr), CloseHandle(h);
       }},
      {"CreateFileW truncate", [](int i) {
         HANDLE h = CreateFileW(u"T:\\d\\f", GENERIC_WRITE, 7, nullptr,
                                i % 2 ? CREATE_ALWAYS : TRUNCATE_EXISTING, 0, nullptr);
         if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
       }},
      {"CreateFileW delete on close", [](int) {
         HANDLE h = CreateFileW(u"T:\\d\\f", DELETE, 7, nullptr, OPEN_EXISTING,
                                FILE_FLAG_DELETE_ON_CLOSE, nullptr);
         if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
       }},
  };
  PutAt(top, "f2", "moved");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_NO_FATAL_FAILURE(makeOutside());
    const auto before = Snapshot(outside);
    {
      Flipper swap(P("d"), P("swap"));
      for (int i = 0; i < kTries; ++i) {
        c.run(i);
        refill();
      }
    }
    EXPECT_EQ(Snapshot(outside), before) << "something outside the drive changed";
  }
  // What is read never comes from outside either: the outside "f" is
  // read-only and hidden, the inside one made afresh as neither.
  ASSERT_NO_FATAL_FAILURE(makeOutside());
  unlinkat(in, "f", 0);
  refill();
  {
    Flipper swap(P("d"), P("swap"));
    for (int i = 0; i < kTries; ++i) {
      DWORD a = GetFileAttributesW(u"T:\\d\\f");
      if (a != INVALID_FILE_ATTRIBUTES) {
        ASSERT_EQ(a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), 0u) << i;
      }
      WIN32_FIND_DATAW fd;
      HANDLE h = FindFirstFileW(u"T:\\d\\f", &fd);
      if (h != INVALID_HANDLE_VALUE) {
        ASSERT_EQ(fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY, 0u) << i;
        ASSERT_EQ(fd.nFileSizeLow, 6u) << i;  // "inside"
        FindClose(h);
      }
      refill();
    }
  }
  close(in);
  close(top);
}

// Names of a listing with their attributes, "." and ".." left out.
std::map<std::u16string, DWORD> Listing(const std::u16string& pattern, DWORD* err) {
  std::map<std::u16string, DWORD> out;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  *err = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    std::u16string n = fd.cFileName;
    if (n != u"." && n != u"..") out[n] = fd.dwFileAttributes;
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return out;
}

TEST_F(EntriesTest, ListingsReachAnyDepthAndNameWhatTheyCannotRead) {
  // A tree deeper than the system's path limit, made relative to each folder.
  const std::string name(200, 'n');
  std::u16string deep = u"T:";
  int at = open(vol_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(mkdirat(at, name.c_str(), 0755), 0);
    int next = openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(at);
    at = next;
    ASSERT_GE(at, 0);
    deep += u"\\" + std::u16string(name.begin(), name.end());
  }
  PutAt(at, "f", "abc");
  close(at);
  ASSERT_GT(deep.size(), size_t(PATH_MAX));
  DWORD err;
  auto names = Listing(deep + u"\\*", &err);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(names, (std::map<std::u16string, DWORD>{{u"f", FILE_ATTRIBUTE_ARCHIVE}}));
  HANDLE h = CreateFileW((deep + u"\\f").c_str(), GENERIC_READ, 1, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[8];
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "abc");
  CloseHandle(h);

  // A folder that may be read but not searched: its entries are listed, each
  // with attributes 0, and fail when fetched, rather than being left out.
  ASSERT_NO_FATAL_FAILURE(MakeFolder(P("locked"), 0444, "sub", 0755));
  std::map<std::u16string, DWORD> seen;
  DWORD listErr = 0, fetchErr = 0, fetched = 0;
  ASSERT_TRUE(WithoutCapabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}, [&] {
    seen = Listing(u"T:\\locked\\*", &listErr);
    fetched = GetFileAttributesW(u"T:\\locked\\x");
    fetchErr = GetLastError();
  }));
  chmod(P("locked").c_str(), 0755);
  EXPECT_EQ(listErr, 0u);
  EXPECT_EQ(seen, (std::map<std::u16string, DWORD>{{u"sub", 0}, {u"x", 0}}));
  EXPECT_EQ(fetched, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(fetchErr, DWORD(ERROR_ACCESS_DENIED));
}

// A lookup answers what the steps through each folder answer: a name in a
// folder that may be searched but not read is not found by name as it is not
// listed, and a folder that cannot be searched is a plain folder, not a mount.
TEST_F(EntriesTest, LookupsAnswerAsTheStepsThroughTheirFolders) {
  ASSERT_NO_FATAL_FAILURE(MakeFolder(P("shut"), 0311, "closed", 0));
  DWORD found = 0, findErr = 0, named = 0, folder = 0, folderFound = 0;
  ASSERT_TRUE(WithoutCapabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}, [&] {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(u"T:\\shut\\x", &fd);
    found = h != INVALID_HANDLE_VALUE;
    findErr = GetLastError();
    if (found) FindClose(h);
    named = GetFileAttributesW(u"T:\\shut\\x");
    folder = GetFileAttributesW(u"T:\\shut\\closed");
  }));
  chmod(P("shut").c_str(), 0755);
  EXPECT_FALSE(found);
  EXPECT_EQ(findErr, DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(named, DWORD(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(folder, DWORD(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(WithoutCapabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}, [&] {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(u"T:\\shut\\closed", &fd);
    if (h != INVALID_HANDLE_VALUE) folderFound = fd.dwFileAttributes, FindClose(h);
  }));
  EXPECT_EQ(folderFound, DWORD(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
  chmod(P("shut/closed").c_str(), 0755);
}

TEST_F(EntriesTest, TimesOfLinksAndSpecialFilesAndZeroTimes) {
  ASSERT_EQ(symlink("nowhere", P("link").c_str()), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
  std::ofstream(P("file")) << "x";
  ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
  const uint64_t kWhen = 131000000000000000ull;  // 2016, in 100 ns since 1601
  const int64_t kWhenUnix = int64_t(kWhen / 10000000) - 11644473600ll;
  for (const char* name : {"link", "fifo", "file", "dir"}) {
    SCOPED_TRACE(name);
    std::u16string path = u"T:\\" + std::u16string(name, name + strlen(name));
    HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME t{DWORD(kWhen), DWORD(kWhen >> 32)};
    EXPECT_TRUE(SetFileTime(h, nullptr, &t, &t));
    struct stat st;
    ASSERT_EQ(lstat(P(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, kWhenUnix);
    EXPECT_EQ(st.st_atim.tv_sec, kWhenUnix);
    // A zero time leaves the time as it is.
    FILETIME zero{0, 0};
    EXPECT_TRUE(SetFileTime(h, &zero, &zero, &zero));
    ASSERT_EQ(lstat(P(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, kWhenUnix);
    EXPECT_EQ(st.st_atim.tv_sec, kWhenUnix);
    CloseHandle(h);
  }
}

// A restored file's times are set by its path after its data is written, as a
// restore does. When another process renames its folder in between, the times
// go to what the path names then, or the call fails: never to the moved file.
TEST_F(EntriesTest, TimesByPathAfterTheFolderMovedNeverReachTheMovedFile) {
  const uint64_t kWhen = 131000000000000000ull;  // 2016, in 100 ns since 1601
  const int64_t kWhenUnix = int64_t(kWhen / 10000000) - 11644473600ll;
  // What the other process leaves at "r" once it has moved it to "moved".
  enum Left { kNothing, kNewFolder, kLink };
  const struct {
    const char* name;
    Left left;
    DWORD err;  // 0: the times reach the new "r\f"
  } cases[] = {
      {"nothing in its place", kNothing, ERROR_PATH_NOT_FOUND},
      {"a new folder with its own f", kNewFolder, 0},
      {"a link to where it went", kLink, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(system(("rm -rf '" + P("r") + "' '" + P("moved") + "'").c_str()), 0);
    ASSERT_EQ(mkdir(P("r").c_str(), 0755), 0);
    // The data: made and written through the layer, then closed.
    HANDLE h = CreateFileW(u"T:\\r\\f", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(h, "restored", 8, &put, nullptr));
    CloseHandle(h);
    struct stat written;
    ASSERT_EQ(stat(P("r/f").c_str(), &written), 0);
    // Another process moves the folder away and leaves what the case says.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool ok = rename(P("r").c_str(), P("moved").c_str()) == 0;
      if (ok && c.left == kNewFolder) {
        ok = mkdir(P("r").c_str(), 0755) == 0;
        int fd = ok ? open(P("r/f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644) : -1;
        ok = fd >= 0 && close(fd) == 0;
      }
      if (ok && c.left == kLink) ok = symlink("moved", P("r").c_str()) == 0;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The times, by path, with the access a restore's date step asks.
    FILETIME t{DWORD(kWhen), DWORD(kWhen >> 32)};
    h = CreateFileW(u"T:\\r\\f", FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | READ_CONTROL, 7, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const DWORD err = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(SetFileTime(h, nullptr, &t, &t));
      CloseHandle(h);
    }
    EXPECT_EQ(err, c.err);
    struct stat moved;
    ASSERT_EQ(stat(P("moved/f").c_str(), &moved), 0);
    EXPECT_EQ(moved.st_ino, written.st_ino);
    EXPECT_EQ(moved.st_mtim.tv_sec, written.st_mtim.tv_sec) << "the moved file got the times";
    EXPECT_EQ(moved.st_mtim.tv_nsec, written.st_mtim.tv_nsec);
    if (c.left == kNewFolder) {
      struct stat now;
      ASSERT_EQ(lstat(P("r/f").c_str(), &now), 0);
      EXPECT_NE(now.st_ino, written.st_ino);
      EXPECT_EQ(now.st_mtim.tv_sec, kWhenUnix);
      EXPECT_EQ(now.st_atim.tv_sec, kWhenUnix);
    }
  }
}

TEST_F(EntriesTest, BackupReadsLeaveAccessTimes) {
  // An access time well before the modification time: any read moves it,
  // unless the read asks it not to.
  auto age = [&](const std::string& name) {
    timespec old[2] = {{1000000000, 0}, {0, UTIME_NOW}};
    ASSERT_EQ(utimensat(AT_FDCWD, P(name).c_str(), old, 0), 0);
  };
  auto atime = [&](const std::string& name) {
    struct stat st;
    EXPECT_EQ(stat(P(name).c_str(), &st), 0);
    return st.st_atim.tv_sec;
  };
  auto read = [](const char16_t* path, DWORD flags) {
    HANDLE h = CreateFileW(path, GENERIC_READ, 1, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    char buf[16];
    DWORD got = 0;
    BOOL ok = ReadFile(h, buf, sizeof buf, &got, nullptr);
    CloseHandle(h);
    return ok && got == 4;
  };
  std::ofstream(P("plain")) << "data";
  std::ofstream(P("backup")) << "data";
  std::ofstream(P("theirs")) << "data";
  for (const char* n : {"plain", "backup", "theirs"}) age(n);
  ASSERT_TRUE(read(u"T:\\plain", 0));
  if (atime("plain") == 1000000000) GTEST_SKIP() << "this file system keeps no access times";
  ASSERT_TRUE(read(u"T:\\backup", FILE_FLAG_BACKUP_SEMANTICS));
  EXPECT_EQ(atime("backup"), 1000000000);
  // A file the reader does not own is still read, as a plain read.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(P("theirs").c_str(), 4321, 4321), 0);
  }
  bool ok = false;
  ASSERT_TRUE(WithoutCapabilities({CAP_FOWNER}, [&] {
    ok = read(u"T:\\theirs", FILE_FLAG_BACKUP_SEMANTICS);
  }));
  EXPECT_TRUE(ok);
}

}  // namespace
