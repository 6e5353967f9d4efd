// File locations and open files over a temporary volume.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "hostio/fileloc.h"
#include "hostio/folderloc.h"
#include "hostio/fsnode.h"
#include "hostio/internal.h"
#include "hostio/pcmemory.h"
#include "logsink.h"
#include "voltemp.h"

using namespace hostio;

namespace {

// Exercises TPCFileLoc and TPCFile through drive paths such as T:\f and checks the outcome from
// the host's side, with Put, Get and Exists or with system calls on paths under vol_. Small
// helpers turn text into locations and strings back into text, and ReadAll drains an open file.
// Failures are told apart by their negative numbers, so the tests compare exact values. Some tests
// also switch the system kind, the system folders or the time zone before the calls that depend on
// them.
std::u16string U(const TPCString& s) { return std::u16string(s.Data(), size_t(s.Length())); }

TPCFileLoc File(const std::u16string& path) {
  TPCFileLoc f;
  TPCString p(path.c_str());
  f.SetPath(&p);
  return f;
}

TPCFolderLoc Folder(const char16_t* path) {
  TPCFolderLoc f;
  TPCString p(path);
  f.SetPath(&p);
  return f;
}

// Reads from the current position to the end in pieces of up to 300 bytes. The end is a result of
// its own, -1114 with a count of 0, not a short read: a 5-byte file takes two calls. Another error
// fails the test and returns what was read so far.
std::string ReadAll(TPCFile& f) {
  std::string out;
  unsigned char buf[300];
  for (;;) {
    unsigned n = sizeof buf;
    int err = f.Read(&n, buf);
    if (err == -1114) {
      EXPECT_EQ(n, 0u);
      return out;
    }
    EXPECT_EQ(err, 0);
    if (err) return out;
    out.append(reinterpret_cast<char*>(buf), n);
  }
}

using FileLocTest = VolumeTest;

TEST_F(FileLocTest, ReadWriteAndPositions) {
  TPCFile f;
  TPCFileLoc loc = File(u"T:\\f");
  ASSERT_EQ(f.Create(&loc, 0x3), 0);
  unsigned n = 5;
  ASSERT_EQ(f.Write(&n, reinterpret_cast<const unsigned char*>("hello")), 0);
  EXPECT_EQ(n, 5u);
  unsigned char buf[8];
  n = sizeof buf;
  EXPECT_EQ(f.Read(&n, buf), -1114);  // at the end
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(f.SetPosFromBegin(1), 0);
  EXPECT_EQ(ReadAll(f), "ello");
  uint64_t size = 0, pos = 0;
  ASSERT_EQ(f.SetPosFromEnd(-2), 0);
  ASSERT_EQ(f.GetPosition(&pos), 0);
  EXPECT_EQ(pos, 3u);
  ASSERT_EQ(f.GetEOF(&size), 0);
  EXPECT_EQ(size, 5u);
  n = sizeof buf;
  EXPECT_EQ(f.Read(&n, buf), -1114);  // GetEOF leaves the position at the end
  ASSERT_EQ(f.SetEOF(2), 0);
  ASSERT_EQ(f.Flush(), 0);
  EXPECT_EQ(Get("f"), "he");
  // Text and blocks.
  TPCString text(u"caf\u00e9"), back;
  ASSERT_EQ(f.SetEOF(0), 0);
  n = 0;
  // The text goes out one byte a unit, the accented letter as the single byte E9; n is 0 on the
  // way in and comes back as the 4 bytes written.
  ASSERT_EQ(f.Write(&n, &text), 0);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(Get("f"), "caf\xe9");
  ASSERT_EQ(f.SetPosFromBegin(1), 0);
  n = 0;
  // With n at 0 the read into a string takes what is left, here 3 bytes from position 1.
  ASSERT_EQ(f.Read(&n, &back), 0);
  EXPECT_EQ(U(back), u"af\u00e9");
  TPCMemory block;
  ASSERT_EQ(block.SetSize(2), 0);
  ASSERT_EQ(f.SetPosFromBegin(0), 0);
  // More is asked for than the block holds, so the read is cut to its 2 bytes.
  n = 10;
  ASSERT_EQ(f.Read(&n, &block), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(std::string(static_cast<char*>(block.MemPtr()), 2), "ca");
  // Create on an open file closes the old handle first: no sharing clash.
  TPCFileLoc g = File(u"T:\\g");
  ASSERT_EQ(f.Create(&g, 0x3), 0);
  TPCFile again;
  EXPECT_EQ(again.Open(&loc, 0x3), 0);
}

TEST_F(FileLocTest, DeleteCopyAndLock) {
  Put("ro", "r");
  Put("t", "t");
  chmod((vol_ + "/ro").c_str(), 0444);
  TPCFileLoc ro = File(u"T:\\ro"), t = File(u"T:\\t");
  // With 1 an existing target is kept and the copy fails; with 0 it is replaced.
  EXPECT_EQ(ro.Copy(&t, 1), -1023);
  EXPECT_EQ(Get("t"), "t");
  EXPECT_EQ(ro.Copy(&t, 0), 0);
  EXPECT_EQ(Get("t"), "r");
  ASSERT_EQ(mkdir((vol_ + "/d").c_str(), 0755), 0);
  TPCFolderLoc d = Folder(u"T:\\d");
  // A folder as the target takes the copy under the source's own name.
  EXPECT_EQ(ro.Copy(&d, 1), 0);
  EXPECT_EQ(Get("d/ro"), "r");
  EXPECT_EQ(ro.Delete(0), -1017);  // access denied
  EXPECT_TRUE(Exists("ro"));
  EXPECT_EQ(ro.Delete(1), 0);
  EXPECT_FALSE(Exists("ro"));

  TPCFile f;
  Put("l", "");
  TPCFileLoc l = File(u"T:\\l");
  f.Set(&l);
  EXPECT_EQ(f.IsLocked(), 0);
  ASSERT_EQ(f.Lock(), 0);
  EXPECT_EQ(f.IsLocked(), -1103);
  ASSERT_EQ(f.Unlock(), 0);
  EXPECT_EQ(f.IsLocked(), 0);

  // A path of 300 units goes through the delete-on-close open.
  std::u16string path = u"T:";
  std::string rel;
  // path and rel grow in step, one for the calls under test and one for the host. Each round adds
  // 51 units, 2, 53, 104, 155, 206, 257, so five folders are made before the loop ends.
  while (path.size() < 240) {
    path += u"\\" + std::u16string(50, u'p');
    rel += (rel.empty() ? "" : "/") + std::string(50, 'p');
    ASSERT_EQ(mkdir((vol_ + "/" + rel).c_str(), 0755), 0);
  }
  // 300 - 257 - 1 leaves a name of 42 units; the next line counts them back from the last
  // backslash.
  path += u"\\" + std::u16string(300 - path.size() - 1, u'f');
  rel += "/" + std::string(path.size() - path.rfind(u'\\') - 1, 'f');
  Put(rel, "x");
  ASSERT_EQ(path.size(), 300u);
  TPCFileLoc deep = File(path);
  EXPECT_EQ(deep.Delete(0), 0);
  EXPECT_FALSE(Exists(rel));
  // Delete(1) takes a read-only file at such a length too.
  Put(rel, "x");
  chmod((vol_ + "/" + rel).c_str(), 0444);
  EXPECT_EQ(deep.Delete(1), 0);
  EXPECT_FALSE(Exists(rel));
}

TEST_F(FileLocTest, SamenessInfoAndFailures) {
  ScopedLogSink logs;
  Put("f", "12345");
  ASSERT_EQ(link((vol_ + "/f").c_str(), (vol_ + "/h").c_str()), 0);
  Put("o", "other");
  TPCFileLoc f = File(u"T:\\f"), h = File(u"T:\\h"), o = File(u"T:\\o");
  TPCFile a, b, c;
  ASSERT_EQ(a.Open(&f, 0x1), 0);
  ASSERT_EQ(b.Open(&h, 0x1), 0);
  ASSERT_EQ(c.Open(&o, 0x1), 0);
  // f and h are two names of one file, so sameness has to come from the file and not from its
  // path.
  EXPECT_EQ(a.RSame(&b), 1);
  EXPECT_EQ(a.RSame(&c), 0);
  // This location is not opened: RSame takes a plain location too, and letter case makes no
  // difference.
  TPCFileLoc upper = File(u"t:\\F");
  EXPECT_EQ(a.RSame(&upper), 1);
  VPcFsNodeInfo info;
  ASSERT_EQ(a.GetInfo(&info, 1), 0);
  EXPECT_EQ(info.m_links, 2u);
  EXPECT_EQ(info.m_size1, 5u);
  EXPECT_NE(info.m_volSerial, 0u);
  EXPECT_EQ(U(info.m_parFolder.Path()), u"T:");

  TPCFile m;
  TPCFileLoc missing = File(u"T:\\missing");
  EXPECT_EQ(m.Open(&missing, 0x1), -1101);
  EXPECT_FALSE(m.IsValid());
  // Lines at level 7 and above are left out. The single line expected also shows that the
  // successful calls before it logged no failure.
  std::vector<std::string> failures;
  for (const LogLine& l : logsink::Lines())
    if (l.level < 7) failures.push_back(l.text);
  EXPECT_EQ(failures, std::vector<std::string>{
                          "TPCFile::Open: UCreateFile failed, T:\\missing, winerr 2, error -1101"});
  // A writer beside a reader that does not share writing.
  TPCFile w;
  EXPECT_EQ(w.Open(&f, 0x2), -1020);

  // The handle alone answers for its file when the path names nothing any more.
  VPcFsNodeInfo before, held;
  ASSERT_EQ(c.GetInfo(&before, 1), 0);
  ASSERT_EQ(unlink((vol_ + "/o").c_str()), 0);
  ASSERT_EQ(c.GetHandleInfo(&held, 1), 0);
  EXPECT_EQ(held.m_links, 0u);
  EXPECT_EQ(held.m_size1, 5u);
  EXPECT_EQ(held.m_fileIndex, before.m_fileIndex);
  EXPECT_EQ(held.m_modified, before.m_modified);
  EXPECT_NE(c.GetInfo(&held, 1), 0);
}

TEST_F(FileLocTest, OddNamesKeepTheirBytes) {
  // Two names differ only in case; the others hold a colon, a trailing dot, a byte that is not
  // valid UTF-8, or the full 255 bytes a Linux name may have.
  const std::string names[] = {"Makefile", "makefile", "a:b", "trail.", "x\x80y",
                               std::string(255, 'n')};
  for (const auto& n : names) Put(n, "was:" + n.substr(0, 10));
  TPCFolderLoc root = Folder(u"T:");
  void* search = nullptr;
  VPcFsNodeInfo info;
  std::vector<std::u16string> listed;
  for (int err = root.StartFind(&search, &info, 1); err == 0; err = root.NextFind(&search, &info, 1))
    listed.push_back(U(info.m_name));
  ASSERT_EQ(listed.size(), std::size(names));
  for (const std::u16string& w : listed) {
    TPCFileLoc loc;
    TPCString name(w.c_str());
    loc.Set(&root, &name);
    TPCFile f;
    ASSERT_EQ(f.Open(&loc, 0x3), 0);
    std::string before = ReadAll(f);
    EXPECT_EQ(before.substr(0, 4), "was:");
    ASSERT_EQ(f.SetEOF(0), 0);
    unsigned n = 3;
    ASSERT_EQ(f.Write(&n, reinterpret_cast<const unsigned char*>("new")), 0);
  }
  // Had two listed names led to the same file, another file would still hold its "was:" text.
  for (const auto& n : names) EXPECT_EQ(Get(n), "new") << n.substr(0, 10);
}

TEST_F(FileLocTest, ArchiveBitAndTimes) {
  Put("f", "bytes");
  TPCFileLoc f = File(u"T:\\f");
  struct stat before, after;
  ASSERT_EQ(stat((vol_ + "/f").c_str(), &before), 0);
  unsigned a = 0;
  ASSERT_EQ(f.GetAttributes(&a), 0);
  EXPECT_EQ(a, FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_EQ(f.SetAttributes(FILE_ATTRIBUTE_NORMAL), 0);
  ASSERT_EQ(stat((vol_ + "/f").c_str(), &after), 0);
  // The change time must not move, so the attribute can't be kept by a change to the file's inode.
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(Get("f"), "bytes");
  ASSERT_EQ(f.GetAttributes(&a), 0);
  EXPECT_EQ(a, FILE_ATTRIBUTE_NORMAL);
  // Touching sets it again.
  TPCFile file;
  ASSERT_EQ(file.Open(&f, 0x3), 0);
  const uint64_t t = 130000000000000000ull;
  ASSERT_EQ(file.Touch(&t, 1), 0);
  file.Close();
  ASSERT_EQ(f.GetAttributes(&a), 0);
  EXPECT_EQ(a, FILE_ATTRIBUTE_ARCHIVE);
  VPcFsNodeInfo info;
  ASSERT_EQ(f.GetInfo(&info, 1), 0);
  EXPECT_EQ(info.m_modified, t);

  // Dates on a read-only file: the attribute goes, the times are set.
  chmod((vol_ + "/f").c_str(), 0444);
  WinSetTimeZoneBias(60);
  // 36000000000 units of 100 ns are 3600 seconds. With the bias at 60, local time is an hour
  // ahead, so the time read back is t again.
  const uint64_t local = t + 36000000000ull;  // an hour later, local
  ASSERT_EQ(f.SetDate(nullptr, &local, nullptr, 0), 0);
  ASSERT_EQ(f.GetInfo(&info, 1), 0);
  EXPECT_EQ(info.m_modified, t);
  EXPECT_EQ(info.m_attributes & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST_F(FileLocTest, RenamesAndSuffixes) {
  // NT delays the move itself; 95/98 leaves it to wininit.ini in the Windows folder.
  WinSetFolders(u"T:\\WIN", nullptr, nullptr);
  for (bool nt : {true, false}) {
    SetNT(nt);
    Put("f", "1");
    TPCFileLoc f = File(u"T:\\f"), g = File(u"T:\\g");
    if (!nt) {
      EXPECT_NE(f.RenameReboot(&g), 0);  // without the Windows folder
    }
    ASSERT_EQ(mkdir((vol_ + "/WIN").c_str(), 0755), 0);
    ASSERT_EQ(f.RenameReboot(&g), 0);
    EXPECT_TRUE(Exists("f"));
    if (!nt) {
      EXPECT_EQ(Get("WIN/wininit.ini"), "[rename]\r\nT:\\g=T:\\f\r\n");
    }
    WinSimulateReboot();
    EXPECT_FALSE(Exists("f"));
    EXPECT_EQ(Get("g"), "1");
    // The next round must start alike: its mkdir would fail on a WIN folder left over, and g would
    // already exist.
    ASSERT_EQ(system(("rm -rf '" + vol_ + "/WIN' '" + vol_ + "/g'").c_str()), 0);
  }
  WinSetFolders(u"C:\\WINDOWS", nullptr, nullptr);
  SetNT(true);
  Put("g", "1");
  TPCFileLoc g = File(u"T:\\g");
  TPCString r(u"r");
  ASSERT_EQ(g.Rename(&r), 0);
  // The location keeps its old path, though the file is now T:\r.
  EXPECT_EQ(U(g.Path()), u"T:\\g");
  EXPECT_EQ(Get("r"), "1");

  // A name that is too long loses units from its base, while suffix and extension stay whole. With
  // maxLen 8, "-2" and ".txt" take 6 and leave "re"; with 5 there is no room and the result is -1.
  // In the last case 249 units up to the name and 16 for longreport-2.txt make the 265.
  struct Case {
    std::u16string folder;
    const char16_t* name;
    int maxLen;
    bool nt;
    std::u16string result;  // empty: -1
  } cases[] = {
      {u"T:\\d", u"report.txt", 255, true, u"T:\\d\\report-2.txt"},
      {u"T:\\d", u"report.txt", 8, true, u"T:\\d\\re-2.txt"},
      {u"T:\\d", u"report.txt", 5, true, u""},
      // 265 units on 95/98: the base loses 6 units, the path is 259.
      {u"T:\\" + std::u16string(245, u'x'), u"longreport.txt", 255, false,
       u"T:\\" + std::u16string(245, u'x') + u"\\long-2.txt"},
  };
  for (const Case& c : cases) {
    SetNT(c.nt);
    TPCFileLoc loc = File(c.folder + u"\\report.txt");
    TPCString name(c.name);
    // The name passed in is the one that gets the suffix, not the one in loc: the last case starts
    // from report.txt and ends as long-2.txt.
    int err = loc.AddSuffix(&name, u'-', 2, c.maxLen);
    EXPECT_EQ(err, c.result.empty() ? -1 : 0);
    if (!c.result.empty()) {
      EXPECT_EQ(U(loc.Path()), c.result);
      EXPECT_LE(loc.Path().Length(), 259);
    }
  }
}

}  // namespace

namespace {

// SetFilePointer returns the low word of a position and uses 0xFFFFFFFF as its failure mark too,
// so the last error has to tell the two apart. Sizes and positions with that low word are used
// here to reach the doubtful case.
TEST_F(FileLocTest, PositionsWhoseLowWordIsAllOnes) {
  // 0xFFFFFFFF as the low word of a position is a position, not a failure.
  Put("big", "");
  // truncate sets the length without writing the bytes, so the test need not write 4 GB.
  ASSERT_EQ(truncate((vol_ + "/big").c_str(), 0xFFFFFFFFll), 0);
  TPCFileLoc loc = File(u"T:\\big");
  TPCFile f;
  ASSERT_EQ(f.Open(&loc, 0x3), 0);
  uint64_t size = 0, pos = 0;
  EXPECT_EQ(f.GetEOF(&size), 0);
  EXPECT_EQ(size, 0xFFFFFFFFull);
  EXPECT_EQ(f.SetPosFromBegin(0x1FFFFFFFFull), 0);
  EXPECT_EQ(f.GetPosition(&pos), 0);
  EXPECT_EQ(pos, 0x1FFFFFFFFull);
  EXPECT_EQ(f.SetEOF(0xFFFFFFFFull), 0);
  // SetEOF has left the position at the new end, so one back is 0xFFFFFFFE.
  EXPECT_EQ(f.SetPosFromCurrent(-1), 0);
  EXPECT_EQ(f.GetPosition(&pos), 0);
  EXPECT_EQ(pos, 0xFFFFFFFEull);
  // A real failure still fails.
  EXPECT_EQ(f.SetPosFromBegin(0), 0);
  EXPECT_EQ(f.SetPosFromCurrent(-1), -1105);
}

TEST_F(FileLocTest, CopyOntoItselfKeepsTheFile) {
  ScopedLogSink logs;
  Put("same", "keep");
  TPCFileLoc same = File(u"T:\\same");
  TPCFolderLoc root = Folder(u"T:");
  // Opening the target for replacement could empty the source before it is read, so the copy must
  // be refused. With 1 the result is the one for an existing target instead.
  EXPECT_EQ(same.Copy(&same, 0), -1020);
  EXPECT_EQ(same.Copy(&root, 0), -1020);
  EXPECT_EQ(same.Copy(&same, 1), -1023);
  EXPECT_EQ(Get("same"), "keep");
  // A hard link is the same file too.
  ASSERT_EQ(link((vol_ + "/same").c_str(), (vol_ + "/alias").c_str()), 0);
  TPCFileLoc alias = File(u"T:\\alias");
  // The paths differ here, so comparing them would not be enough to protect the file.
  EXPECT_EQ(same.Copy(&alias, 0), -1020);
  EXPECT_EQ(Get("same"), "keep");
}

TEST_F(FileLocTest, AFailedCopyLeavesItsTargetWhole) {
  ScopedLogSink logs;
  Put("src", std::string(4096, 's'));
  struct Case {
    const char* name;
    const char16_t* from;
    bool fullTarget;
    bool injected;
  } cases[] = {
      {"the source is missing", u"T:\\gone", false, false},
      {"the target fills up", u"T:\\src", true, false},
      {"the system's copy fails", u"T:\\src", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("t", "keep me");
    TPCFileLoc from = File(c.from), t = File(u"T:\\t");
    int rc;
    {
      // The limit ends with this block, so the checks after it run without one. At 1024 bytes it
      // leaves no room for the 4096 of the source.
      std::optional<FileSizeLimit> limit;
      if (c.fullTarget) limit.emplace(1024);
      if (c.injected) WinInjectFailure("CopyFileW", 112, 1);  // disk full
      rc = from.Copy(&t, 0);
    }
    EXPECT_LT(rc, 0);
    // The old target must survive whole, neither cut short nor removed, wherever the copy failed.
    EXPECT_EQ(Get("t"), "keep me");
    EXPECT_EQ(Get("src"), std::string(4096, 's'));
  }
  EXPECT_FALSE(Exists("gone"));
}

TEST_F(FileLocTest, TempNamesAreNewEmptyFiles) {
  ASSERT_EQ(mkdir((vol_ + "/tmp").c_str(), 0755), 0);
  WinSetFolders(nullptr, nullptr, u"T:\\tmp");
  TPCFileLoc a, b;
  ASSERT_EQ(a.SetTempName(), 0);
  ASSERT_EQ(b.SetTempName(), 0);
  // SetTempName makes the file at once, as the GetInfo below shows, so the first name is already
  // taken when b asks for one.
  EXPECT_FALSE(a.Identical(b));
  EXPECT_EQ(U(a.Path()).substr(0, 10), u"T:\\tmp\\Cou");  // three units of the prefix
  VPcFsNodeInfo info;
  ASSERT_EQ(a.GetInfo(&info, 1), 0);
  EXPECT_EQ(info.m_size1, 0u);
  WinSetFolders(nullptr, nullptr, u"T:\\none");
  TPCFileLoc c;
  EXPECT_EQ(c.SetTempName(), -1101);
  WinSetFolders(nullptr, nullptr, u"C:\\TEMP");
}

// A name is free only when nothing at all holds it in an existing folder; the
// answer is given without a line in the log, whatever it is.
TEST_F(FileLocTest, FreeNamesAskedQuietly) {
  ScopedLogSink logs;
  Put("file", "x");
  ASSERT_EQ(mkdir((vol_ + "/dir").c_str(), 0755), 0);
  // A link whose target is missing still holds its name, which a check that follows links would
  // overlook.
  ASSERT_EQ(symlink("nowhere", (vol_ + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((vol_ + "/fifo").c_str(), 0644), 0);
  const std::u16string longName(300, u'n');
  struct Case {
    std::u16string path;
    bool free;
  } cases[] = {
      {u"T:\\none", true},          {u"T:\\dir\\none", true},     {u"T:\\file.new", true},
      {u"T:\\file", false},         {u"T:\\dir\\.", false},        {u"T:\\dir", false},
      {u"T:\\dangling", false},     {u"T:\\fifo", false},          {u"T:\\nodir\\none", false},
      {u"T:\\file\\none", false}, {u"T:\\" + longName, false},   {u"Q:\\none", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(File(cases[i].path).IsFree(), cases[i].free);
  }
  EXPECT_EQ(logsink::Lines(), std::vector<LogLine>{});
  // A free name is one a new file takes.
  TPCFile f;
  TPCFileLoc none = File(u"T:\\none");
  EXPECT_EQ(f.Create(&none, 0x3), 0);
  EXPECT_FALSE(none.IsFree());
}

}  // namespace
