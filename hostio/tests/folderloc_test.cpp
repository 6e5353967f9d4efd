// Folder locations over a temporary volume.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <string>
#include <vector>

#include "hostio/encrypt.h"
#include "hostio/fileloc.h"
#include "hostio/fsnode.h"
#include "hostio/internal.h"
#include "hostio/windisk.h"
#include "logsink.h"
#include "voltemp.h"

using namespace hostio;

namespace {

std::u16string U(const TPCString& s) { return std::u16string(s.Data(), size_t(s.Length())); }

// Logged failures: the mapper's own trace (level 7) left out.
std::vector<LogLine> Failures() {
  std::vector<LogLine> out;
  for (const LogLine& l : logsink::Lines())
    if (l.level < 7) out.push_back(l);
  return out;
}

TPCFolderLoc Loc(const char16_t* path) {
  TPCFolderLoc f;
  TPCString p(path);
  f.SetPath(&p);
  return f;
}

using FolderLocTest = VolumeTest;

TEST_F(FolderLocTest, NamesParentsAndRoots) {
  struct Case {
    const char16_t* path;
    const char16_t* stored;
    const char16_t* parent;  // null: -1
    const char16_t* name;    // null: -1
    bool root;
  } cases[] = {
      {u"C:\\Data\\", u"C:\\Data", u"C:", u"Data", false},
      {u"C:", u"C:", nullptr, nullptr, true},
      {u"C:\\", u"C:", nullptr, nullptr, true},
      {u"C:\\a\\b", u"C:\\a\\b", u"C:\\a", u"b", false},
      {u"\\\\srv\\sh", u"\\\\srv\\sh", nullptr, u"sh", true},
      {u"\\\\srv\\sh\\d", u"\\\\srv\\sh\\d", u"\\\\srv\\sh", u"d", false},
      {u"rel", u"rel", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
    TPCFolderLoc f = Loc(c.path);
    EXPECT_EQ(U(f.Path()), c.stored);
    TPCFolderLoc parent;
    EXPECT_EQ(f.GetParent(&parent), c.parent ? 0 : -1);
    if (c.parent) {
      EXPECT_EQ(U(parent.Path()), c.parent);
    }
    TPCString name;
    EXPECT_EQ(f.GetName(&name), c.name ? 0 : -1);
    if (c.name) {
      EXPECT_EQ(U(name), c.name);
    }
    EXPECT_EQ(f.IsRoot(), c.root);
  }
  TWinDisk c;
  TPCString cpath(u"C:\\Data");
  ASSERT_EQ(c.Set(&cpath), 0);
  TPCFolderLoc croot;
  croot.Set(&c);
  EXPECT_EQ(U(croot.Path()), u"C:");
  TPCFolderLoc upper = Loc(u"C:\\DATA"), lower = Loc(u"c:\\data");
  EXPECT_TRUE(upper == lower);
  EXPECT_FALSE(upper.Identical(lower));
  struct Enclosing {
    const char16_t *outer, *inner;
    bool encloses;
  } enclosing[] = {{u"C:\\a", u"c:\\A\\b\\c", true},
                   {u"C:\\a", u"C:\\ab", false},
                   {u"C:\\a", u"C:\\a", false},
                   {u"C:\\a", u"D:\\a\\b", false}};
  for (const Enclosing& e : enclosing) {
    TPCFolderLoc outer = Loc(e.outer), inner = Loc(e.inner);
    EXPECT_EQ(outer.IsEnclosing(&inner), e.encloses);
    EXPECT_EQ(inner.IsEnclosedBy(&outer), e.encloses);
  }
  TWinDisk d;
  TPCString dpath(u"D:\\");
  d.Set(&dpath);
  TPCFolderLoc moved = Loc(u"c:\\x\\y");
  EXPECT_EQ(moved.SetVol(&d), 0);
  EXPECT_EQ(U(moved.Path()), u"D:\\x\\y");
}

TEST_F(FolderLocTest, CreateFindsAFreeName) {
  std::vector<std::u16string> made;
  for (int i = 0; i < 3; ++i) {
    TPCFolderLoc f = Loc(u"T:\\Work");
    ASSERT_EQ(f.Create(259), 0);
    made.push_back(U(f.Path()));
  }
  EXPECT_EQ(made, (std::vector<std::u16string>{u"T:\\Work", u"T:\\Work-1", u"T:\\Work-2"}));
  // On 95/98 a taken name is shortened to keep the path within maxLen.
  SetNT(false);
  TPCFolderLoc a = Loc(u"T:\\abcdefghijklmno");  // 18 units
  ASSERT_EQ(a.Create(18), 0);
  TPCFolderLoc b = Loc(u"T:\\abcdefghijklmno");
  ASSERT_EQ(b.Create(18), 0);
  EXPECT_EQ(U(b.Path()), u"T:\\abcdefghijklm-1");
  // A missing parent is no taken name.
  SetNT(true);
  TPCFolderLoc c = Loc(u"T:\\none\\x");
  EXPECT_EQ(c.Create(259), -1101);
}

TEST_F(FolderLocTest, DeleteAndClear) {
  for (const char* d : {"/t", "/t/a", "/t/a/b", "/t/c"}) ASSERT_EQ(mkdir((vol_ + d).c_str(), 0755), 0);
  Put("t/f", "1");
  Put("t/a/b/g", "2");
  Put("t/c/ro", "3");
  chmod((vol_ + "/t/c/ro").c_str(), 0444);
  // A callback that says stop at once: nothing deleted.
  TPCFolderLoc t = Loc(u"T:\\t");
  EXPECT_EQ(t.DirClear([](const TPCString*, void*) { return 1; }, nullptr), -1017);
  EXPECT_TRUE(Exists("t/a/b/g"));
  // Clearing keeps the folder; deleting takes it too.
  std::vector<std::u16string> seen;
  ASSERT_EQ(t.DirClear([](const TPCString* p, void* u) {
    static_cast<std::vector<std::u16string>*>(u)->push_back(U(*p));
    return 0;
  }, &seen), 0);
  EXPECT_EQ(seen.front(), u"T:\\t");
  EXPECT_EQ(seen.size(), 10u);  // 4 folders, 3 subfolder entries, 3 files
  EXPECT_TRUE(Exists("t"));
  EXPECT_FALSE(Exists("t/a"));
  Put("t/x", "");
  ASSERT_EQ(mkdir((vol_ + "/t/y").c_str(), 0755), 0);
  {
    // A file held open without delete sharing ends the walk with its error.
    TPCFile held;
    TPCFileLoc x;
    TPCString xp(u"T:\\t\\x");
    x.SetPath(&xp);
    ASSERT_EQ(held.Open(&x, 0x1), 0);
    EXPECT_EQ(t.Delete(), -1020);
    EXPECT_TRUE(Exists("t/x"));
  }
  EXPECT_EQ(t.Delete(), 0);
  EXPECT_FALSE(Exists("t"));
  // Not a folder; compressed-volume files on a root stop the walk.
  Put("DRVSPACE.255", "");
  TPCFolderLoc file = Loc(u"T:\\DRVSPACE.255");
  EXPECT_EQ(file.DirClear(nullptr, nullptr), -1010);
  Put("DRVSPACE.000", "");
  TPCFolderLoc root = Loc(u"T:");
  EXPECT_EQ(root.DirClear(nullptr, nullptr), -1017);
  EXPECT_TRUE(Exists("DRVSPACE.000"));
  Put("DRVSPACE.255", "");
  Put("dblspace.999", "");
  TPCFolderLoc sub = Loc(u"T:\\sub");
  ASSERT_EQ(sub.Create(259), 0);
  EXPECT_EQ(std::remove((vol_ + "/DRVSPACE.000").c_str()), 0);
  EXPECT_EQ(root.DirClear(nullptr, nullptr), 0);  // names outside the ranges go
  EXPECT_FALSE(Exists("DRVSPACE.255"));
  EXPECT_FALSE(Exists("dblspace.999"));
  EXPECT_FALSE(Exists("sub"));
  // Clearing from the root keeps such a name wherever it lies; from below, not.
  ASSERT_EQ(mkdir((vol_ + "/deep").c_str(), 0755), 0);
  Put("deep/DblSpace.012", "");
  EXPECT_EQ(root.DirClear(nullptr, nullptr), -1017);
  EXPECT_TRUE(Exists("deep/DblSpace.012"));
  TPCFolderLoc deep = Loc(u"T:\\deep");
  EXPECT_EQ(deep.DirClear(nullptr, nullptr), 0);
  EXPECT_FALSE(Exists("deep/DblSpace.012"));
}

TEST_F(FolderLocTest, ClearingReportsAListingThatFails) {
  ASSERT_EQ(mkdir((vol_ + "/t").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((vol_ + "/t/sub").c_str(), 0755), 0);
  Put("t/sub/f", "1");
  TPCFolderLoc t = Loc(u"T:\\t");
  struct Case {
    const char* call;
    int times;
  } cases[] = {{"FindFirstFileW", 1}, {"FindNextFileW", 1}};
  for (const Case& c : cases) {
    WinInjectFailure(c.call, 21, c.times);  // not ready
    EXPECT_EQ(t.DirClear(nullptr, nullptr), -1104) << c.call;
    WinInjectFailure(c.call, 0, 0);
    EXPECT_TRUE(Exists("t/sub/f")) << c.call;
  }
  ASSERT_EQ(t.DirClear(nullptr, nullptr), 0);
  EXPECT_FALSE(Exists("t/sub"));
  // An empty root has nothing to list and is no failure.
  ASSERT_EQ(t.Remove(), 0);
  TPCFolderLoc root = Loc(u"T:");
  EXPECT_EQ(root.DirClear(nullptr, nullptr), 0);
}

TEST_F(FolderLocTest, ListingsAndInfo) {
  ScopedLogSink logs;
  ASSERT_EQ(mkdir((vol_ + "/empty").c_str(), 0755), 0);
  TPCFolderLoc empty = Loc(u"T:\\empty");
  void* search = &search;
  VPcFsNodeInfo info;
  EXPECT_EQ(empty.StartFind(&search, &info, 0), -1024);
  EXPECT_EQ(search, nullptr);
  EXPECT_TRUE(logsink::Lines().empty());
  EXPECT_EQ(empty.EndFind(&search), 0);

  Put("empty/f", "abc");
  ASSERT_EQ(empty.StartFind(&search, &info, 1), 0);
  EXPECT_EQ(U(info.m_name), u"f");
  EXPECT_EQ(U(info.m_parFolder.Path()), u"T:\\empty");
  EXPECT_EQ(empty.NextFind(&search, &info, 1), -1024);
  EXPECT_EQ(search, nullptr);

  TPCFolderLoc missing = Loc(u"T:\\missing");
  EXPECT_EQ(missing.GetInfo(&info, 1), -1101);
  ASSERT_EQ(Failures().size(), 1u);
  EXPECT_EQ(Failures()[0].text,
            "TPCFolderLoc::GetInfo: UFindFirstFile failed, T:\\missing, winerr 2, error -1101");

  WinSetTimeZoneBias(120);
  TPCFolderLoc root = Loc(u"T:");
  ASSERT_EQ(root.GetInfo(&info, 0), 0);
  EXPECT_EQ(info.m_kind, 2u);
  EXPECT_EQ(U(info.m_name), u"T:");
  EXPECT_NE(info.m_volSerial, 0u);
  EXPECT_EQ(info.m_modified, 119600064000000000ull);
  ASSERT_EQ(root.GetInfo(&info, 1), 0);
  EXPECT_EQ(info.m_modified, 119600064000000000ull - 7200ull * 10000000ull);
  ASSERT_EQ(empty.GetInfo(&info, 1), 0);
  EXPECT_EQ(info.m_attributes, 0x10u);
  EXPECT_EQ(U(info.m_parFolder.Path()), u"T:");
}

TEST_F(FolderLocTest, LongPathsAndWireForm) {
  std::u16string path = u"T:";
  std::string linux = vol_;
  while (path.size() < 300) {
    path += u"\\" + std::u16string(60, u'd');
    linux += "/" + std::string(60, 'd');
    ASSERT_EQ(mkdir(linux.c_str(), 0755), 0);
  }
  TPCFolderLoc deep = Loc(path.c_str());
  // A long folder that still holds a file is not removed, and says so.
  Put(linux.substr(vol_.size() + 1) + "/f", "x");
  EXPECT_EQ(deep.Remove(), -1119);
  EXPECT_TRUE(Exists(linux.substr(vol_.size() + 1) + "/f"));
  EXPECT_EQ(std::remove((linux + "/f").c_str()), 0);
  EXPECT_EQ(deep.Remove(), 0);
  EXPECT_FALSE(Exists(linux.substr(vol_.size() + 1)));

  TPCFolderLoc f = Loc(u"T:\\a b"), g;
  unsigned char buf[64];
  ASSERT_EQ(f.NetExport(buf, sizeof buf), f.NetStoreSize());
  EXPECT_EQ(f.NetExport(buf, 3), kHioWireNoRoom);
  EXPECT_EQ(g.NetImport(buf, f.NetStoreSize()), f.NetStoreSize());
  EXPECT_TRUE(g.Identical(f));
  EXPECT_EQ(g.NetImport(buf, 3), kHioWireShort);
}

// A path that would pass the string limit is refused, never clipped: the location
// is emptied, so that no call acts on a shorter path.
TEST_F(FolderLocTest, APathPastTheLimitIsRefusedNotClipped) {
  const TPCFolderLoc parent = Loc((u"T:\\" + std::u16string(TPCString::kMaxUnits - 5, u'p')).c_str());
  for (const auto& [name, ok] : {std::pair{u"a", true}, {u"ab", false}, {u"abcdef", false}}) {
    const TPCString n(name);
    TPCFolderLoc folder = Loc(u"T:\\old");
    TPCFileLoc file;
    TPCString old(u"T:\\old");
    file.SetPath(&old);
    EXPECT_EQ(folder.Set(&parent, &n), ok ? 0 : kHioPathTooLong);
    EXPECT_EQ(file.Set(&parent, &n), ok ? 0 : kHioPathTooLong);
    EXPECT_EQ(folder.Path().Length(), ok ? TPCString::kMaxUnits : 0);
    EXPECT_EQ(file.Path().Length(), ok ? TPCString::kMaxUnits : 0);
  }
}

// A taken name at the path limit: the next free name would pass it, so the
// creation fails and makes nothing, never a folder of a clipped name.
TEST_F(FolderLocTest, CreateAtThePathLimitEndsWithAnError) {
  // Folders of 250 units down to 16,317 units (no single system call sees the path).
  std::u16string path = u"T:";
  int at = open(vol_.c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(at, 0);
  const std::string level(250, 'd');
  for (int i = 0; i < 65; ++i) {
    path += u"\\" + std::u16string(250, u'd');
    ASSERT_EQ(mkdirat(at, level.c_str(), 0755), 0);
    const int next = openat(at, level.c_str(), O_DIRECTORY | O_RDONLY);
    close(at);
    at = next;
    ASSERT_GE(at, 0);
  }
  const short limit = TPCFolderLoc::MaxPathLength(TPCString(path.c_str()));
  EXPECT_EQ(limit, TPCString::kMaxUnits - 4);
  const size_t room = size_t(limit) - path.size() - 1;
  ASSERT_EQ(mkdirat(at, std::string(room, 'x').c_str(), 0755), 0);
  auto entries = [&] {
    std::vector<std::string> names;
    const int fd = openat(at, ".", O_DIRECTORY | O_RDONLY);
    DIR* dir = fdopendir(fd);
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.push_back(std::string(e->d_name).substr(room - 4));
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  };
  TPCFolderLoc taken = Loc((path + u"\\" + std::u16string(room, u'x')).c_str());
  EXPECT_EQ(taken.Create(259), kHioPathTooLong);
  EXPECT_EQ(entries(), std::vector<std::string>{"xxxx"});
  // Within the limit the numbered name is made as usual.
  const std::u16string roomy = path + u"\\" + std::u16string(room - 2, u'x');
  TPCFolderLoc a = Loc(roomy.c_str()), b = Loc(roomy.c_str());
  ASSERT_EQ(a.Create(259), 0);
  ASSERT_EQ(b.Create(259), 0);
  EXPECT_EQ(U(b.Path()), roomy + u"-1");
  EXPECT_EQ(entries(), (std::vector<std::string>{"xx", "xx-1", "xxxx"}));
  close(at);
}

}  // namespace

namespace {

TEST_F(FolderLocTest, SystemFoldersAndRealPaths) {
  ASSERT_EQ(mkdir((vol_ + "/Win").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((vol_ + "/Win/Sys").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((vol_ + "/tmp").c_str(), 0755), 0);
  WinSetFolders(u"T:\\Win", u"T:\\Win\\Sys", u"T:\\tmp");
  struct Case {
    int (TPCFolderLoc::*set)();
    const char16_t* path;
  } cases[] = {{&TPCFolderLoc::SetToWindows, u"T:\\Win"},
               {&TPCFolderLoc::SetToSystem, u"T:\\Win\\Sys"},
               {&TPCFolderLoc::SetToTemp, u"T:\\tmp"}};
  for (const Case& c : cases) {
    TPCFolderLoc f;
    ASSERT_EQ((f.*c.set)(), 0);
    EXPECT_EQ(U(f.Path()), c.path);
  }
  TPCFolderLoc sys = Loc(u"T:\\Win\\Sys"), cur;
  ASSERT_EQ(sys.MakeCurrent(), 0);
  ASSERT_EQ(cur.SetToCurrent(), 0);
  EXPECT_EQ(U(cur.Path()), u"T:\\Win\\Sys");
  EXPECT_EQ(Loc(u"T:\\none").MakeCurrent(), -1101);

  // Without a long-path entry point the path is rebuilt from the listings.
  TPCString real;
  TPCFolderLoc lower = Loc(u"t:\\Win\\Sys");
  EXPECT_EQ(lower.GetRealPath(&real), 0);
  EXPECT_EQ(U(real), u"T:\\Win\\Sys");
  TPCFolderLoc gone = Loc(u"T:\\Win\\none");
  EXPECT_EQ(gone.GetRealPath(&real), -1101);
  EXPECT_EQ(U(real), u"T:\\Win\\none");

  // Paths longer than the fixed buffer.
  WinSetFolders(nullptr, nullptr, (u"T:\\" + std::u16string(270, u't')).c_str());
  TPCString temp;
  EXPECT_EQ(UGetTempPath(&temp), 87);
  TPCFolderLoc t;
  EXPECT_EQ(t.SetToTemp(), MapWindowsError(87));
  WinSetFolders(u"C:\\WINDOWS", u"C:\\WINDOWS\\SYSTEM32", u"C:\\TEMP");
}

// Stand-in server entry points: what they were asked, and what they answer.
struct FakeNet {
  static inline std::u16string base;
  static inline DWORD level = 0, preferred = 0, answer = 0, total = 0;
  static inline int freed = 0;
  static DWORD FileEnumNT(const char16_t*, const char16_t* b, const char16_t*, DWORD lv, void** buf,
                          DWORD pref, DWORD* read, DWORD* all, DWORD*) {
    base = b ? b : u"";
    level = lv;
    preferred = pref;
    *buf = answer ? nullptr : &freed;
    *read = *all = total;
    return answer;
  }
  static DWORD Free(void* p) {
    freed += p == &freed;
    return 0;
  }
  // Level 50: three open files, one of them outside T:\Data\ .
  static unsigned FileEnum95(const char*, const char* b, short lv, char* buf, unsigned short size,
                             unsigned short* read, unsigned short* all) {
    static char p1[] = "T:\\DATA\\a", p2[] = "t:\\data\\sub\\b", p3[] = "T:\\Other\\c";
    base = b ? u"?" : u"";
    level = DWORD(lv);
    preferred = size;
    FileInfo50* e = reinterpret_cast<FileInfo50*>(buf);
    e[0].pathName = p1;
    e[1].pathName = p2;
    e[2].pathName = p3;
    *read = 3;
    *all = 2;  // below the entries read: raised
    return answer;
  }
};

TEST_F(FolderLocTest, OpenFileCountComesFromTheServer) {
  ScopedLogSink sink;
  auto& rt = const_cast<TRunTimeLinking&>(RunTimeLinking());
  const HIOProc savedNT = rt.nt.NetFileEnum, saved95 = rt.w9x.NetFileEnum,
                savedFree = rt.NetApiBufferFree;
  TPCFolderLoc data = Loc(u"T:\\Data");
  struct Case {
    bool nt;
    HIOProc fileEnum;
    DWORD answer;
    int count;
    bool logged;
  } cases[] = {
      {true, reinterpret_cast<HIOProc>(&FakeNet::FileEnumNT), 0, 5, false},
      {true, reinterpret_cast<HIOProc>(&FakeNet::FileEnumNT), 234, 5, false},  // more data
      {true, reinterpret_cast<HIOProc>(&FakeNet::FileEnumNT), 5, 0, true},
      {true, nullptr, 0, 0, true},   // no server API: 1
      {false, reinterpret_cast<HIOProc>(&FakeNet::FileEnum95), 0, 2, false},
      {false, nullptr, 0, 0, true},
  };
  for (const Case& c : cases) {
    SetNT(c.nt);
    logsink::Install();
    rt.nt.NetFileEnum = c.nt ? c.fileEnum : nullptr;
    rt.w9x.NetFileEnum = c.nt ? nullptr : c.fileEnum;
    rt.NetApiBufferFree = reinterpret_cast<HIOProc>(&FakeNet::Free);
    FakeNet::answer = c.answer;
    FakeNet::total = 5;
    FakeNet::freed = 0;
    FakeNet::level = 0;
    EXPECT_EQ(data.GetOpenFileCount(), c.count) << c.nt << " " << c.answer;
    EXPECT_EQ(Failures().size(), c.logged ? 1u : 0u) << c.nt << " " << c.answer;
    if (c.fileEnum && c.nt) {
      EXPECT_EQ(FakeNet::base, u"T:\\Data\\");
      EXPECT_EQ(FakeNet::level, 3u);
      EXPECT_EQ(FakeNet::preferred, 0x100000u);
      EXPECT_EQ(FakeNet::freed, c.answer ? 0 : 1);
    } else if (c.fileEnum) {
      EXPECT_EQ(FakeNet::base, u"");  // 95/98 filters by itself
      EXPECT_EQ(FakeNet::level, 50u);
      EXPECT_EQ(FakeNet::preferred, 32767u);
    }
  }
  rt.nt.NetFileEnum = savedNT;
  rt.w9x.NetFileEnum = saved95;
  rt.NetApiBufferFree = savedFree;
}

}  // namespace

namespace {

// A file and folder record whose every field has its own bytes.
VPcFsNodeInfo FixtureNode() {
  VPcFsNodeInfo n;
  n.m_word0 = 0x04030201;
  n.m_size1 = 0x0000000100000002ull;
  n.m_size2 = 5;
  n.m_kind = 2;
  n.m_word6 = 0;
  n.m_words7[0] = 7;
  n.m_words7[1] = 8;
  n.m_words7[2] = 9;
  n.m_words7[3] = 10;
  n.m_name = u"ab";
  n.m_name.SetHeaderLong(0x0A0B0C0D);
  n.m_attributes = 0x20;
  n.m_created = 0x01D0000000000001ull;
  n.m_modified = 0x0000000300000004ull;
  n.m_accessed = 0;
  n.m_volSerial = 0xDEADBEEF;
  n.m_links = 2;
  n.m_fileIndex = 0x0000000600000005ull;
  n.m_parFolder = Loc(u"T:");
  return n;
}

// FixtureNode() on the wire, written out by hand.
const std::vector<unsigned char> kNodeBytes = {
    0x95, 0, 0, 0,                                   // total 149
    0x01, 0x02, 0x03, 0x04,                          // word 0
    0x02, 0, 0, 0, 0x01, 0, 0, 0,                    // first size
    0x05, 0, 0, 0, 0, 0, 0, 0,                       // second size
    0x02, 0, 0, 0,                                   // kind
    0, 0, 0, 0,                                      // word 6
    7, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0,  // words 7-10
    0x13, 0, 0, 0, 0x02, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A, 0,  // m_name: 19, length 2
    'a', 0, 'b', 0, 0, 0,
    0x20, 0, 0, 0,                                   // attributes
    0x01, 0, 0, 0, 0, 0, 0xD0, 0x01,                 // creation
    0x04, 0, 0, 0, 0x03, 0, 0, 0,                    // modification
    0, 0, 0, 0, 0, 0, 0, 0,                          // access
    0xEF, 0xBE, 0xAD, 0xDE,                          // volume serial
    0x02, 0, 0, 0,                                   // links
    0x05, 0, 0, 0, 0x06, 0, 0, 0,                    // file index
    0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // m_altname: empty
    0x17, 0, 0, 0,                                   // m_parFolder: 23
    0x13, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 'T', 0, ':', 0, 0, 0,
};

bool Logged(const std::string& text) {
  for (const LogLine& l : logsink::Lines())
    if (l.text == text) return l.level == 3;
  return false;
}

TEST(NodeInfoWire, MatchesTheHandBuiltBytes) {
  VPcFsNodeInfo empty;
  EXPECT_EQ(empty.NetStoreSize(), 141);  // 92 + 15 + 15 + 19

  const VPcFsNodeInfo n = FixtureNode();
  ASSERT_EQ(n.NetStoreSize(), int(kNodeBytes.size()));
  std::vector<unsigned char> out(kNodeBytes.size() + 4, 0xCC);
  ASSERT_EQ(n.NetExport(out.data(), int(kNodeBytes.size())), int(kNodeBytes.size()));
  EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + long(kNodeBytes.size())), kNodeBytes);
  EXPECT_EQ(out.back(), 0xCC);

  // Too little room: nothing written.
  for (int room : {3, 148}) {
    std::vector<unsigned char> guard(kNodeBytes.size(), 0xCC);
    EXPECT_EQ(n.NetExport(guard.data(), room), kHioWireNoRoom);
    EXPECT_EQ(guard, std::vector<unsigned char>(kNodeBytes.size(), 0xCC));
  }

  // Back again, field by field; an unknown size is bounded by the stored total.
  for (int size : {int(kNodeBytes.size()), -1}) {
    VPcFsNodeInfo back;
    ASSERT_EQ(back.NetImport(kNodeBytes.data(), size), 149);
    std::vector<unsigned char> again(kNodeBytes.size());
    ASSERT_EQ(back.NetExport(again.data(), int(again.size())), 149);
    EXPECT_EQ(again, kNodeBytes);
    EXPECT_EQ(back.m_fileIndex, n.m_fileIndex);
    EXPECT_EQ(U(back.m_parFolder.Path()), u"T:");
  }
}

TEST(NodeInfoWire, RefusesShortOrMalformedRecordsAndStaysUnchanged) {
  ScopedLogSink logs;
  struct Case {
    const char* what;
    int size;                // bytes given
    int total;               // stored total written over the fixture's (0: kept)
    int at, value;           // one more 16-bit field changed (at < 0: none)
    std::string line;        // the record's own refusal
  } cases[] = {
      {"three bytes", 3, 0, -1, 0, "VPcFsNodeInfo::NetImport - elsize 4, sz 3"},
      {"record past the buffer", 148, 0, -1, 0,
       "VPcFsNodeInfo::NetImport (m_parFolder) - elsize 23, sz 22"},
      {"total past the buffer", 149, 150, -1, 0, "VPcFsNodeInfo::NetImport - elsize 150, sz 149"},
      {"negative total", 149, -8, -1, 0, "VPcFsNodeInfo::NetImport - elsize -8, sz 149"},
      {"block cut", 149, 40, -1, 0, "VPcFsNodeInfo::NetImport (block) - elsize 44, sz 36"},
      {"negative name length", 149, 0, 52, 0xFFFF,
       "VPcFsNodeInfo::NetImport (m_name) - elsize 19, sz 101"},
      {"name past the record", 149, 0, 48, 200,
       "VPcFsNodeInfo::NetImport (m_name) - elsize 200, sz 101"},
      {"second block cut", 149, 100, -1, 0,
       "VPcFsNodeInfo::NetImport (block 2) - elsize 44, sz 33"},
      {"short name cut", 149, 120, -1, 0,
       "VPcFsNodeInfo::NetImport (m_altname) - elsize 15, sz 9"},
      {"folder cut", 149, 140, -1, 0,
       "VPcFsNodeInfo::NetImport (m_parFolder) - elsize 23, sz 14"},
      {"folder path past the folder", 149, 0, 126, 22,
       "VPcFsNodeInfo::NetImport (m_parFolder) - elsize 22, sz 23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logsink::Install();
    std::vector<unsigned char> bytes = kNodeBytes;
    if (c.total) PutLE32(bytes.data(), uint32_t(c.total));
    if (c.at >= 0) PutLE16(bytes.data() + c.at, uint16_t(c.value));
    VPcFsNodeInfo kept;
    kept.m_name = u"keep";
    kept.m_size1 = 9;
    kept.m_parFolder = Loc(u"T:\\k");
    EXPECT_EQ(kept.NetImport(bytes.data(), c.size), kHioWireShort);
    EXPECT_TRUE(Logged(c.line)) << c.line;
    EXPECT_EQ(U(kept.m_name), u"keep");
    EXPECT_EQ(kept.m_size1, 9u);
    EXPECT_EQ(U(kept.m_parFolder.Path()), u"T:\\k");
  }
}

TEST(NodeInfoWire, LocationsCheckTheirStoredTotal) {
  ScopedLogSink logs;
  TPCFolderLoc f = Loc(u"T:"), g = Loc(u"T:\\g");
  // The folder part of the fixture: total 23, then the path.
  const std::vector<unsigned char> bytes(kNodeBytes.end() - 23, kNodeBytes.end());
  std::vector<unsigned char> out(23);
  ASSERT_EQ(f.NetExport(out.data(), 23), 23);
  EXPECT_EQ(out, bytes);
  EXPECT_EQ(g.NetImport(bytes.data(), 22), kHioWireShort);
  EXPECT_TRUE(Logged("TPCFolderLoc::NetImport - elsize 23, sz 22"));
  std::vector<unsigned char> big = bytes;
  PutLE32(big.data(), 20);  // the path would pass the total
  EXPECT_EQ(g.NetImport(big.data(), 23), kHioWireShort);
  EXPECT_TRUE(Logged("TPCFolderLoc::NetImport (m_path) - elsize 19, sz 16"));
  EXPECT_EQ(U(g.Path()), u"T:\\g");
  // A trailing backslash travels as it is.
  TPCFileLoc withSlash, back;
  TPCString p(u"T:\\d\\");
  withSlash.SetPath(&p, 1);
  std::vector<unsigned char> fileBytes(size_t(withSlash.NetStoreSize()));
  ASSERT_EQ(withSlash.NetExport(fileBytes.data(), int(fileBytes.size())), int(fileBytes.size()));
  ASSERT_EQ(back.NetImport(fileBytes.data(), int(fileBytes.size())), int(fileBytes.size()));
  EXPECT_EQ(U(back.Path()), u"T:\\d\\");
}

}  // namespace

namespace {

TEST_F(FolderLocTest, VolumeRecordFromAFolder) {
  ASSERT_EQ(mkdir((vol_ + "/Data").c_str(), 0755), 0);
  const uint64_t kSecond = 10000000ull;
  const uint64_t written = 13000000001ull * kSecond;  // an odd second count, UTC
  const timespec times[2] = {{1355526401, 0}, {1355526401, 0}};  // the same instant
  ASSERT_EQ(utimensat(AT_FDCWD, (vol_ + "/Data").c_str(), times, 0), 0);
  WinSetTimeZoneBias(60);
  const uint64_t sentinel = 77;
  struct Case {
    uint32_t incomplete;
    int force;
    uint32_t flags;
    bool filled;
    uint64_t modified;  // when filled
  } cases[] = {
      {0, 0, 0x400000, true, written},                                // NTFS: UTC
      {0, 0, 0, true, written + 3600 * kSecond + kSecond},            // local, made even
      {1, 0, 0x400000, false, 0},                                     // still gathering
      {1, 1, 0x400000, true, written},
  };
  TPCFolderLoc data = Loc(u"T:\\Data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.incomplete * 10 + c.force);
    PcFsVolInfo info;
    info.m_incomplete = c.incomplete;
    info.m_volFlags = c.flags;
    info.m_word92 = info.m_cdromOrNetwork = info.m_cdrom = info.m_network = 1;
    info.m_created = info.m_modified = info.m_thirdDate = sentinel;
    info.m_name = u"Vol";
    info.m_volKind = 6;
    ASSERT_EQ(data.SubInfoUpdate(&info, c.force), 0);
    EXPECT_EQ(info.m_word92 + info.m_cdromOrNetwork + info.m_cdrom, 0u);
    EXPECT_EQ(info.m_network, 1u);  // not the filler's
    EXPECT_EQ(info.m_volKind, 2u);
    EXPECT_EQ(U(info.m_rootFolder.Path()), u"T:\\Data");
    EXPECT_EQ(info.m_modified, c.filled ? c.modified : sentinel);
    VPcFsNodeInfo node;
    ASSERT_EQ(data.GetInfo(&node, c.flags ? 1 : 0), 0);
    EXPECT_EQ(info.m_created, c.filled ? node.m_created : sentinel);
    EXPECT_EQ(info.m_thirdDate, c.filled ? node.m_accessed : sentinel);
    EXPECT_EQ(U(info.m_name), c.filled ? u"Data" : u"Vol");
  }
  // A folder that cannot be read: its error, the record not taken over.
  PcFsVolInfo info;
  info.m_word92 = 1;
  TPCFolderLoc gone = Loc(u"T:\\gone");
  EXPECT_EQ(gone.SubInfoUpdate(&info, 0), -1101);
  EXPECT_EQ(info.m_word92, 0u);
  EXPECT_FALSE(info.m_rootFolder.IsValid());
  info.m_rootFolder = data;
  info.m_name = u"x";
  ASSERT_EQ(info.Reset(), 0);
  EXPECT_FALSE(info.m_rootFolder.IsValid());
  EXPECT_TRUE(info.m_name.IsEmpty());
}

TEST_F(FolderLocTest, FoldersAgainstVolumes) {
  TWinDisk t, u;
  TPCString tp(u"t:\\"), up(u"\\\\srv\\sh\\x");
  ASSERT_EQ(t.Set(&tp), 0);
  ASSERT_EQ(u.Set(&up), 0);
  struct Case {
    const char16_t* folder;
    const TWinDisk* volume;
    bool isRoot;   // folder == volume: the folder is the volume's root
    bool onIt;     // volume == folder: the folder lies on the volume
  } cases[] = {
      {u"T:", &t, true, true},
      {u"T:\\a\\b", &t, false, true},
      {u"\\\\SRV\\SH", &u, true, true},
      {u"\\\\srv\\sh\\d", &u, false, true},
      {u"\\\\srv\\other", &u, false, false},
      {u"D:\\a", &t, false, false},
      {u"", &t, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder, c.folder + std::char_traits<char16_t>::length(c.folder)));
    TPCFolderLoc f = Loc(c.folder);
    EXPECT_EQ(f == *c.volume, c.isRoot);
    EXPECT_EQ(f != *c.volume, !c.isRoot);
    EXPECT_EQ(*c.volume == f, c.onIt);
    EXPECT_EQ(*c.volume != f, !c.onIt);
  }
  TPCFileLoc file;
  TPCString fp(u"T:\\a\\f");
  file.SetPath(&fp);
  TWinDisk v;
  ASSERT_EQ(v.Set(&file), 0);
  EXPECT_EQ(U(v.Root()), u"T:\\");
  TPCFolderLoc folder = Loc(u"\\\\srv\\sh\\x");
  ASSERT_EQ(v.Set(&folder), 0);
  EXPECT_EQ(U(v.Root()), u"\\\\srv\\sh\\");
}

TEST(FolderLocArray, OwnsWhatItAdds) {
  TPCFolderLocArray list;
  EXPECT_EQ(list.GetCount(), 0);
  for (int i = 0; i < 25; ++i) {  // past two growths
    TPCFolderLoc* f = list.Add();
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->IsValid());
    TPCString p(u"T:\\");
    p += char16_t(u'a' + i);
    p += TPCString(u"\\with a name long enough for the heap").Left(short(i));
    f->SetPath(&p);
  }
  ASSERT_EQ(list.GetCount(), 25);
  EXPECT_EQ(U(list[0]->Path()), u"T:\\a");
  EXPECT_EQ(U(list[24]->Path()).substr(0, 4), u"T:\\y");
}

// Stand-in share entry points: three shares touch T:\Data, one does not, and
// the special and printer shares are never looked at.
struct FakeShareList {
  static inline std::vector<std::u16string> asked;
  static inline std::u16string failOn;
  static inline int freedRecords = 0, freedLists = 0;
  static inline DWORD level = 0;
  struct Share {
    const char16_t* name;
    uint32_t type;
    const char16_t* path;
  };
  static inline const Share shares[] = {
      {u"Data", 0, u"T:\\Data"},  {u"Top", 0, u"T:\\"},     {u"Sub", 0, u"t:\\data\\Sub\\"},
      {u"Other", 0, u"T:\\Other"}, {u"DataX", 0, u"T:\\DataX"}, {u"C$", 0x80000000u, u"T:\\"},
      {u"IPC$", 3, u""},          {u"Print", 1, u"T:\\Data"},
  };
  static constexpr uint32_t kCount = std::size(shares);
  static inline ShareInfo1 list[kCount];

  static DWORD EnumNT(const char16_t* server, DWORD lv, void** buf, DWORD, DWORD* read, DWORD* total,
                      DWORD*) {
    level = server ? 99 : lv;
    for (uint32_t i = 0; i < kCount; ++i)
      list[i] = {const_cast<char16_t*>(shares[i].name), shares[i].type, nullptr};
    *buf = list;
    *read = *total = kCount;
    return 0;
  }
  static DWORD GetInfoNT(const char16_t*, const char16_t* name, DWORD lv, void** rec) {
    asked.push_back(name);
    if (name == failOn) return 2310;
    for (const Share& s : shares)
      if (s.name == std::u16string(name)) {
        auto* r = new ShareInfo502{};
        r->netname = const_cast<char16_t*>(s.name);
        r->type = lv;
        r->path = const_cast<char16_t*>(s.path);
        *rec = r;
      }
    return 0;
  }
  static DWORD Free(void* p) {
    if (p == list) {
      ++freedLists;
    } else {
      delete static_cast<ShareInfo502*>(p);
      ++freedRecords;
    }
    return 0;
  }
  // 95/98: level 50 records, ANSI.
  static inline char paths95[kCount][32];
  static unsigned Enum95(const char*, short lv, char* buf, unsigned short size, unsigned short* read,
                         unsigned short* total) {
    level = DWORD(lv);
    auto* e = reinterpret_cast<ShareInfo50*>(buf);
    if (size < kCount * sizeof(ShareInfo50)) return 234;
    for (uint32_t i = 0; i < kCount; ++i) {
      std::u16string n = shares[i].name;
      for (size_t k = 0; k < n.size(); ++k) e[i].netname[k] = char(n[k]);
      e[i].type = uint8_t(shares[i].type & 0xFF);
      if (n.back() == u'$') e[i].type = 0;  // 95/98 marks no special shares
    }
    *read = *total = kCount;
    return 0;
  }
  static unsigned GetInfo95(const char*, const char* name, short, char* buf, unsigned short,
                            unsigned short*) {
    std::u16string n(name, name + strlen(name));
    asked.push_back(n);
    if (n == failOn) return 2310;
    for (uint32_t i = 0; i < kCount; ++i)
      if (shares[i].name == n) {
        std::u16string p = shares[i].path;
        for (size_t k = 0; k <= p.size(); ++k) paths95[i][k] = char(p.c_str()[k]);
        auto* r = reinterpret_cast<ShareInfo50*>(buf);
        for (size_t k = 0; k < n.size(); ++k) r->netname[k] = char(n[k]);
        r->path = paths95[i];
      }
    return 0;
  }
};

TEST_F(FolderLocTest, SharesThatTouchAFolder) {
  ScopedLogSink logs;
  auto& rt = const_cast<TRunTimeLinking&>(RunTimeLinking());
  const TRunTimeLinking::NetSet savedNT = rt.nt, saved95 = rt.w9x;
  const HIOProc savedFree = rt.NetApiBufferFree;
  rt.nt.NetShareEnum = reinterpret_cast<HIOProc>(&FakeShareList::EnumNT);
  rt.nt.NetShareGetInfo = reinterpret_cast<HIOProc>(&FakeShareList::GetInfoNT);
  rt.w9x.NetShareEnum = reinterpret_cast<HIOProc>(&FakeShareList::Enum95);
  rt.w9x.NetShareGetInfo = reinterpret_cast<HIOProc>(&FakeShareList::GetInfo95);
  rt.NetApiBufferFree = reinterpret_cast<HIOProc>(&FakeShareList::Free);
  const TPCFolderLoc data = Loc(u"T:\\Data");
  using Names = std::vector<std::u16string>;
  struct Case {
    bool nt;
    const char16_t* failOn;
    Names found;
    Names asked;
    bool logged;
  } cases[] = {
      {true, u"", {u"Data", u"Top", u"Sub"}, {u"Data", u"Top", u"Sub", u"Other", u"DataX"}, false},
      {true, u"Sub", {u"Data", u"Top"}, {u"Data", u"Top", u"Sub"}, true},  // the walk ends
      {false, u"", {u"Data", u"Top", u"Sub"}, {u"Data", u"Top", u"Sub", u"Other", u"DataX"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nt * 10 + !*c.failOn);
    SetNT(c.nt);
    logsink::Install();
    FakeShareList::asked.clear();
    FakeShareList::failOn = c.failOn;
    FakeShareList::freedRecords = FakeShareList::freedLists = 0;
    TPCDict shares;
    EXPECT_EQ(data.GetEnclosingEnclosedShares(&shares), 0);
    EXPECT_EQ(FakeShareList::level, c.nt ? 1u : 50u);
    EXPECT_EQ(FakeShareList::asked, c.asked);
    Names found;
    for (int i = 0; i < shares.GetCount(); ++i) {
      void* rec = reinterpret_cast<void*>(shares.GetIndKey(i));
      EXPECT_EQ(shares.GetIndData(i), shares.GetIndKey(i));
      if (c.nt) {
        EXPECT_EQ(static_cast<ShareInfo502*>(rec)->type, 502u);
        found.push_back(static_cast<ShareInfo502*>(rec)->netname);
      } else {
        const char* n = static_cast<ShareInfo50*>(rec)->netname;
        found.push_back(std::u16string(n, n + strlen(n)));
      }
      UNetApiBufferFree(rec);
    }
    EXPECT_EQ(found, c.found);
    if (c.nt) {
      EXPECT_EQ(FakeShareList::freedLists, 1);
      EXPECT_EQ(FakeShareList::freedRecords, int(c.found.size()) + (c.failOn[0] ? 0 : 2));
    }
    int mine = 0;
    for (const LogLine& l : Failures())
      mine += l.text.rfind(
                  "TFolderLoc::GetEnclosingEnclosedShares: UNetShareGetInfo failed, T:\\Data, winerr 2310, error ",
                  0) == 0;
    EXPECT_EQ(mine, c.logged ? 1 : 0);
    if (!c.logged) {
      EXPECT_TRUE(Failures().empty());
    }
  }
  // Without the server library: nothing found, the failure logged, still 0.
  SetNT(true);
  logsink::Install();
  rt.nt.NetShareEnum = nullptr;
  TPCDict none;
  EXPECT_EQ(data.GetEnclosingEnclosedShares(&none), 0);
  EXPECT_EQ(none.GetCount(), 0);
  ASSERT_FALSE(Failures().empty());
  EXPECT_EQ(Failures()[0].text.rfind("TFolderLoc::GetEnclosingEnclosedShares: UNetShareEnum failed, T:\\Data, winerr 1, ", 0), 0u)
      << Failures()[0].text;
  rt.nt = savedNT;
  rt.w9x = saved95;
  rt.NetApiBufferFree = savedFree;
}

}  // namespace

namespace {

// Clearing and deleting take links away as links and leave what they name.
TEST_F(FolderLocTest, ClearingNeverFollowsALink) {
  for (const char* d : {"/t", "/t/sub", "/keep"}) ASSERT_EQ(mkdir((vol_ + d).c_str(), 0755), 0);
  Put("keep/k", "kept");
  Put("keepfile", "kept");
  ASSERT_EQ(symlink((vol_ + "/keep").c_str(), (vol_ + "/t/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((vol_ + "/keepfile").c_str(), (vol_ + "/t/sub/filelink").c_str()), 0);
  ASSERT_EQ(symlink("../keep", (vol_ + "/t/sub/rel").c_str()), 0);
  ASSERT_EQ(symlink((vol_ + "/keep").c_str(), (vol_ + "/via").c_str()), 0);
  chmod((vol_ + "/keepfile").c_str(), 0444);  // clearing read-only must not reach the target

  // A folder reached through a link, or a link itself, is not cleared.
  TPCFolderLoc via = Loc(u"T:\\via"), inVia = Loc(u"T:\\via\\sub");
  EXPECT_EQ(via.DirClear(nullptr, nullptr), -1010);
  ASSERT_EQ(mkdir((vol_ + "/keep/sub").c_str(), 0755), 0);
  EXPECT_NE(inVia.Delete(), 0);
  EXPECT_TRUE(Exists("keep/sub"));

  TPCFolderLoc t = Loc(u"T:\\t");
  EXPECT_EQ(t.Delete(), 0);
  EXPECT_FALSE(Exists("t"));
  EXPECT_EQ(Get("keep/k"), "kept");
  EXPECT_EQ(Get("keepfile"), "kept");
  struct stat st;
  ASSERT_EQ(stat((vol_ + "/keepfile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

// A file system mounted inside the tree is neither walked nor removed. Runs
// in a child with its own mount table, so the mount dies with it.
TEST_F(FolderLocTest, ClearingNeverCrossesAMountPoint) {
  for (const char* d : {"/t", "/t/m", "/t/a"}) ASSERT_EQ(mkdir((vol_ + d).c_str(), 0755), 0);
  Put("t/a/f", "1");
  enum { kPass = 0, kSkip = 77 };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("kestrum-test", (vol_ + "/t/m").c_str(), "tmpfs", 0, nullptr) != 0)
      _exit(kSkip);
    Put("t/m/inside", "x");
    TPCFolderLoc t = Loc(u"T:\\t");
    int step = 1;
    if (t.DirClear(nullptr, nullptr) != 0) _exit(step);
    ++step;
    if (!Exists("t/m/inside") || Exists("t/a")) _exit(step);
    ++step;
    if (t.Delete() == 0) _exit(step);  // the mount point keeps its parent
    ++step;
    if (!Exists("t/m/inside")) _exit(step);
    _exit(kPass);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no private mount table here";
  EXPECT_EQ(WEXITSTATUS(status), kPass) << "failed at step " << WEXITSTATUS(status);
}

}  // namespace

namespace {

TEST_F(FolderLocTest, ClientFolderFromItsAppPathsKey) {
  WinRegistryReload();  // this test's state folder: the first contents
  ASSERT_EQ(mkdir((vol_ + "/Kest").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((vol_ + "/Old").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((vol_ + "/prev").c_str(), 0755), 0);
  const char16_t* kNew = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\VAVEDU.EXE";
  const char16_t* kOld = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\VUROZOZADO.EXE";
  auto set = [](const char16_t* key, const std::u16string& path) {
    ASSERT_EQ(WinRegSetValue(HKEY_LOCAL_MACHINE, key, u"Path", REG_SZ, path.c_str(),
                             DWORD((path.size() + 1) * 2)),
              0);
  };
  TPCFolderLoc f = Loc(u"T:\\prev");
  EXPECT_EQ(f.SetToKestRemoteFolder(), -1101);  // no key: the registry's error
  EXPECT_EQ(U(f.Path()), u"T:\\prev");
  set(kOld, u"t:\\Old\\");
  ASSERT_EQ(f.SetToKestRemoteFolder(), 0);
  EXPECT_EQ(U(f.Path()), u"T:\\Old");  // in its real form
  set(kNew, u"");
  f = Loc(u"t:\\prev");
  ASSERT_EQ(f.SetToKestRemoteFolder(), 0);  // the newer key wins, but holds no path
  EXPECT_EQ(U(f.Path()), u"T:\\prev");
  set(kNew, u"t:\\Kest");
  ASSERT_EQ(f.SetToKestRemoteFolder(), 0);
  EXPECT_EQ(U(f.Path()), u"T:\\Kest");
  set(kNew, u"T:\\" + std::u16string(300, u'k'));  // past the fixed buffer
  EXPECT_LT(f.SetToKestRemoteFolder(), 0);
  EXPECT_EQ(U(f.Path()), u"T:\\Kest");
  WinSetStateFolder("");
  WinRegistryReload();
}

TEST_F(FolderLocTest, ClientFolderIsTheRunningClientProgramsFolder) {
  ASSERT_EQ(mkdir((vol_ + "/Kestrum Client").c_str(), 0755), 0);
  WinSetProgramFile(vol_ + "/Kestrum Client/clientd");
  for (bool nt : {true, false}) {
    SetNT(nt);
    TPCFolderLoc f = Loc(u"T:\\prev");
    ASSERT_EQ(f.SetToKestRemoteFolder(), 0);
    EXPECT_EQ(U(f.Path()), u"T:\\Kestrum Client");
  }
  WinSetProgramFile("");
  EXPECT_EQ(GetModuleHandleW(u"clientd.exe"), nullptr);  // this program is not the client
}

TEST_F(FolderLocTest, EncryptedAttributeEncryptsTheFolder) {
  auto& enc = const_cast<TEncryptRunTimeLinking&>(EncryptRunTimeLinking());
  const FARPROC saved = enc.EncryptFileW;
  enc.EncryptFileW = reinterpret_cast<FARPROC>(&::EncryptFileW);
  for (const char* d : {"/plain", "/secret"}) ASSERT_EQ(mkdir((vol_ + d).c_str(), 0755), 0);
  struct Case {
    const char16_t* folder;
    unsigned set;
    int result;
    unsigned encrypted;
  } cases[] = {
      {u"T:\\plain", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN, 0, 0},
      {u"T:\\secret", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ENCRYPTED, 0, FILE_ATTRIBUTE_ENCRYPTED},
      {u"T:\\none", FILE_ATTRIBUTE_ENCRYPTED, -1101, 0},  // not set: not encrypted
  };
  for (const Case& c : cases) {
    TPCFolderLoc f = Loc(c.folder);
    EXPECT_EQ(f.SetAttributes(c.set), c.result);
    unsigned a = 0;
    if (c.result == 0) {
      ASSERT_EQ(f.GetAttributes(&a), 0);
      EXPECT_EQ(a & FILE_ATTRIBUTE_ENCRYPTED, c.encrypted);
    }
  }
  enc.EncryptFileW = saved;
}

}  // namespace

namespace {

TEST_F(FolderLocTest, FolderDatesOnNTOnly) {
  ASSERT_EQ(mkdir((vol_ + "/d").c_str(), 0755), 0);
  const uint64_t kSecond = 10000000ull;
  const uint64_t t = 13000000000ull * kSecond;
  WinSetTimeZoneBias(60);
  TPCFolderLoc d = Loc(u"T:\\d");
  VPcFsNodeInfo info;
  SetNT(false);
  ASSERT_EQ(d.SetDate(nullptr, &t, nullptr, 1), 0);
  ASSERT_EQ(d.GetInfo(&info, 1), 0);
  EXPECT_NE(info.m_modified, t);  // 95/98 leaves folder times alone
  SetNT(true);
  const uint64_t local = t + 3600 * kSecond;
  ASSERT_EQ(d.SetDate(nullptr, &local, &local, 0), 0);
  ASSERT_EQ(d.GetInfo(&info, 1), 0);
  EXPECT_EQ(info.m_modified, t);
  EXPECT_EQ(info.m_accessed, t);
  TPCFolderLoc gone = Loc(u"T:\\gone");
  EXPECT_EQ(gone.SetDate(nullptr, &t, nullptr, 1), -1101);
}

}  // namespace
