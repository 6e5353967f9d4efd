// Folder locations over a temporary volume.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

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
}

TEST_F(FolderLocTest, ListingsAndInfo) {
  ScopedLogSink logs;
  ASSERT_EQ(mkdir((vol_ + "/empty").c_str(), 0755), 0);
  TPCFolderLoc empty = Loc(u"T:\\empty");
  void* search = &search;
  VPcFsNodeInfo info;
  EXPECT_EQ(empty.StartFind(&search, &info, 0), -1024);
  EXPECT_EQ(search, nullptr);
  EXPECT_TRUE(Failures().empty());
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
