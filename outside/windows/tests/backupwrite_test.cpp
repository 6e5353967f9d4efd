/*
 * Tests a Linux implementation of the Windows calls BackupRead and BackupWrite, feeding streams in
 * at one end and inspecting the real files at the other. Small builders assemble streams byte by
 * byte. The fixture then pushes them through BackupWrite in pieces of a chosen size, and the tests
 * read back mode, owner, attributes, flags, links and contents with plain Linux calls. Restores
 * that need hard links or late folder modes run between WinBackupLinkScopeBegin and
 * WinBackupLinkScopeEnd, and their results are final only after the latter. Log lines go to a
 * global list shared by the tests and cleared in each SetUp. Many tests expect new files to belong
 * to uid 0, so they need root.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "windows/backupfmt.h"
#include "windows/winfiles.h"

namespace {

using namespace streambytes;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
// The header carries the body's size and the name, so the two always agree here; damaged streams
// are built from Header directly instead. A one-byte body named ":z:$DATA" gives 20 + 16 + 1 = 37
// bytes, as the name is stored as UTF-16.
Bytes Stream(uint32_t id, const Bytes& body, const std::u16string& name = u"") {
  return Cat({Header(id, body.size(), name), body});
}

// A security record holding ids and mode, then extra records as given.
Bytes SecRecord(uint32_t uid, uint32_t gid, uint32_t mode, const Bytes& extra = {}) {
  // Each record is a one-byte kind, a 32-bit length and that many bytes. This one is 1 + 4 + 12 =
  // 17 bytes long.
  Bytes recs = {1};
  Add32(recs, 12);
  Add32(recs, uid);
  Add32(recs, gid);
  Add32(recs, mode);
  recs.insert(recs.end(), extra.begin(), extra.end());
  Bytes b = {'K', 'S', 1, 1};
  // The total counts the 8 bytes of the head itself: 8 + 17 = 25 with no extra records. A test
  // that appends records afterwards has to correct this field, as OwnerByNameWhenItExists does.
  Add32(b, uint32_t(8 + recs.size()));
  return Cat({b, recs});
}
// Only the name's length is stored; the value is whatever remains of the record. For "trusted.k"
// and "v" the record length is 2 + 9 + 1 = 12.
Bytes XattrRecord(const std::string& name, const std::string& value) {
  Bytes b = {6};
  Add32(b, uint32_t(2 + name.size() + value.size()));
  Add16(b, uint16_t(name.size()));
  return Cat({b, Of(name), Of(value)});
}

// Guards gLog, because BackupWrite also runs on the threads that WithoutCap starts, while Logged
// is called from the test's own thread.
std::mutex gLogMu;
std::vector<std::string> gLog;
void Sink(const char* line) {
  std::lock_guard<std::mutex> g(gLogMu);
  gLog.push_back(line);
}
bool Logged(const std::string& part) {
  std::lock_guard<std::mutex> g(gLogMu);
  for (const std::string& l : gLog)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// Lists the attributes of the entry itself, without following a symbolic link. A failed listing
// gives an empty map, since the loop does not run for a negative n, and a value that cannot be
// read shows as "?".
std::map<std::string, std::string> Xattrs(const std::string& path) {
  std::map<std::string, std::string> out;
  char names[65536];
  ssize_t n = llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t i = 0; i < n;) {
    std::string name = names + i;
    // The names come back to back, each ended by a NUL, so the step is the name's length plus one.
    i += ssize_t(name.size()) + 1;
    char value[65536];
    ssize_t m = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    out[name] = m >= 0 ? std::string(value, size_t(m)) : "?";
  }
  return out;
}

// Follows symbolic links and returns whatever could be read. A file that cannot be opened gives
// the same empty string as an empty file. It must not be called on a FIFO, where the open would
// wait for a writer.
std::string Contents(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  char buf[65536];
  ssize_t n;
  while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  if (fd >= 0) close(fd);
  return out;
}

// Answers 0 both for a file without flags and for one that cannot be opened or asked; a symbolic
// link is not followed.
uint32_t InodeFlags(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  int flags = 0;
  if (fd >= 0) ioctl(fd, FS_IOC_GETFLAGS, &flags), close(fd);
  return uint32_t(flags);
}

// Given to ReadAll as an additional open flag by the tests that read links and FIFOs, so that the
// entry itself is opened and not what a link points to.
constexpr DWORD kOpenReparsePoint = 0x00200000u;

// A volume T: over a fresh temporary folder; the backup log is captured.
class BackupWriteTest : public TempDriveTest {
 protected:
  void SetUp() override {
    // A fatal assertion inside a called function only leaves that function; the wrapper makes
    // SetUp stop here too, instead of going on without a folder or a volume.
    ASSERT_NO_FATAL_FAILURE(TempDriveTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(MapFolder(u"T:", ""));
    WinSetBackupLog(Sink);
    // The list outlives a single test, so it is emptied here; otherwise Logged could find a line
    // left by an earlier test.
    std::lock_guard<std::mutex> g(gLogMu);
    gLog.clear();
  }
  void TearDown() override {
    // The sink goes first, so nothing logged while the base class tears down reaches gLog.
    WinSetBackupLog(nullptr);
    TempDriveTest::TearDown();
  }
  // P and W name the same entry from both sides: for "d/f", P gives the Linux path under base_ and
  // W gives T:\d\f. Tests prepare and check through P, and call the code under test through W.
  std::string P(const std::string& rel) { return base_ + "/" + rel; }
  // Each byte becomes one UTF-16 unit, so names have to be ASCII.
  static std::u16string W(const std::string& rel) {
    std::u16string w = u"T:\\";
    for (char c : rel) w.push_back(c == '/' ? u'\\' : char16_t(c));
    return w;
  }
  // Replaces the contents of an existing file but leaves its mode alone; for a new file 0644 is
  // still subject to the umask. Tests that depend on the mode therefore set it with chmod
  // afterwards.
  void Put(const std::string& rel, const std::string& bytes) {
    int fd = open(P(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
  }
  // Every byte of the entry's streams; an empty result when it cannot be opened.
  Bytes ReadAll(const std::string& rel, BOOL security, DWORD flags = 0) {
    HANDLE h = CreateFileW(W(rel).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    Bytes out, buf(65536);
    void* ctx = nullptr;
    // The first call creates the state behind ctx and later calls carry on from it. The end is a
    // successful call that delivers no bytes.
    for (;;) {
      DWORD done = 0;
      EXPECT_TRUE(BackupRead(h, buf.data(), DWORD(buf.size()), &done, 0, security, &ctx));
      if (done == 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + done);
    }
    // A last call with the abort argument set releases the state behind ctx; it is needed after a
    // complete read as well.
    EXPECT_TRUE(BackupRead(h, nullptr, 0, nullptr, 1, security, &ctx));
    CloseHandle(h);
    return out;
  }
  // Restores the entry from stream in pieces of chunk bytes; a folder is made
  // first. keep: bytes left out at the end (an interrupted restore).
  void WriteAll(const std::string& rel, const Bytes& stream, size_t chunk, bool folder,
                BOOL security = 1, size_t keep = 0) {
    // CREATE_NEW makes only files, so a folder is created beforehand and then opened as an
    // existing entry.
    if (folder) {
      ASSERT_TRUE(CreateDirectoryW(W(rel).c_str(), nullptr));
    }
    HANDLE h =
        CreateFileW(W(rel).c_str(), GENERIC_WRITE, 0, nullptr, folder ? OPEN_EXISTING : CREATE_NEW,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << rel;
    void* ctx = nullptr;
    Bytes piece;
    // keep must not exceed the stream's size, because the subtraction is unsigned and would wrap.
    // For a 25-byte stream with keep 5 and chunk 7, the pieces are 7, 7 and 6 bytes.
    for (size_t at = 0; at < stream.size() - keep; at += chunk) {
      // The piece is copied because BackupWrite takes a pointer to non-const bytes while the
      // stream is const.
      piece.assign(stream.begin() + at,
                   stream.begin() + std::min(stream.size() - keep, at + chunk));
      DWORD done = 0;
      ASSERT_TRUE(BackupWrite(h, piece.data(), DWORD(piece.size()), &done, 0, security, &ctx))
          << rel << " at " << at << " error " << GetLastError();
      // Each piece must be taken whole, even when it stops in the middle of a header or record;
      // the loop does not offer a remainder again.
      ASSERT_EQ(done, piece.size());
    }
    // Releases the restore's state, which must also reset ctx to null. When keep cut the stream
    // short, this is the moment the restore is abandoned.
    EXPECT_TRUE(BackupWrite(h, nullptr, 0, nullptr, 1, security, &ctx));
    EXPECT_EQ(ctx, nullptr);
    CloseHandle(h);
  }
};

// Checks the special-file records in both directions: ReparseRecord must produce exactly these
// bytes, and ParseReparse must recover the type, target and device numbers from them.
TEST_F(BackupWriteTest, ReparseRecordFixtures) {
  struct Case {
    // In the records a 32-bit tag comes first and the payload length stands at byte 4, least
    // significant byte first. The link's length is 10: 4 bytes holding 2, then the 6 characters of
    // "../a b". A device's length is 8, for two 32-bit numbers: 259 is stored as 03 01 00 00 and
    // 65536 as 00 00 01 00.
    mode_t mode;
    std::string target;
    dev_t rdev;
    Bytes want;
  } cases[] = {
      {S_IFLNK,
       "../a b",
       0,
       {0x1D, 0x00, 0x00, 0xA0, 0x0A, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, '.', '.', '/', 'a',
        ' ', 'b'}},
      {S_IFIFO, "", 0, {0x01, 0x4B, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {S_IFSOCK, "", 0, {0x02, 0x4B, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {S_IFCHR, "", makedev(1, 3), {0x03, 0x4B, 0, 0, 0x08, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0}},
      {S_IFBLK,
       "",
       makedev(259, 65536),
       {0x04, 0x4B, 0, 0, 0x08, 0, 0, 0, 0x03, 0x01, 0, 0, 0x00, 0x00, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string rec = winimpl::ReparseRecord(c.mode, c.target, c.rdev);
    EXPECT_EQ(Of(rec), c.want);
    winimpl::Reparse r;
    ASSERT_TRUE(winimpl::ParseReparse(rec, &r));
    EXPECT_EQ(r.type, c.mode);
    EXPECT_EQ(r.target, c.target);
    // Only devices carry numbers; for the other types both must come back as zero.
    EXPECT_EQ(makedev(r.major, r.minor), c.mode == S_IFCHR || c.mode == S_IFBLK ? c.rdev : 0);
  }
  // A regular file has no such record, which is shown by an empty string.
  EXPECT_EQ(winimpl::ReparseRecord(S_IFREG, "", 0), "");
  winimpl::Reparse r;
  // Each of these departs from a good record in one place: cut off after 6 bytes, a length of 9
  // with 8 bytes following, a tag not used by the cases above, and a link whose version field is 1
  // instead of 2.
  for (const Bytes& bad :
       {Bytes{0x01, 0x4B, 0, 0, 0x08, 0},                                // short
        Bytes{0x01, 0x4B, 0, 0, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // length
        Bytes{0x09, 0x4B, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // tag
        Bytes{0x1D, 0, 0, 0xA0, 0x05, 0, 0, 0, 0x01, 0, 0, 0, 'x'}}) {   // version
    EXPECT_FALSE(winimpl::ParseReparse(Str(bad), &r));
  }
}

// Owner and group names answer as the user database does, the first time and
// from what was kept; a number or name it does not hold has none, both times.
TEST(BackupNamesTest, OwnerAndGroupNamesAnswerAsTheUserDatabase) {
  passwd* pw = getpwuid(getuid());
  group* gr = getgrgid(getgid());
  if (!pw || !gr) GTEST_SKIP() << "the user database does not name this process's user";
  // The names are copied at once, because getpwuid and getgrgid may reuse their result storage on
  // the next call, and the next statement calls both again.
  const std::string user = pw->pw_name, grp = gr->gr_name;
  const uint32_t kUnheld = 0xFFFFFFF0u;
  // A system may happen to know this number, so the checks for an unknown id run only if neither
  // database holds it.
  bool unheld = !getpwuid(kUnheld) && !getgrgid(kUnheld);
  // The first round may have to ask the database; the second repeats the same questions so that
  // kept answers, including those for unknown names, are tested too.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string name;
    uint32_t id = 0;
    ASSERT_TRUE(winimpl::OwnerName(uint32_t(getuid()), &name));
    EXPECT_EQ(name, user);
    ASSERT_TRUE(winimpl::GroupName(uint32_t(getgid()), &name));
    EXPECT_EQ(name, grp);
    ASSERT_TRUE(winimpl::OwnerId(user, &id));
    EXPECT_EQ(id, uint32_t(getuid()));
    ASSERT_TRUE(winimpl::GroupId(grp, &id));
    EXPECT_EQ(id, uint32_t(getgid()));
    // Recognisable values are put in first, to show that a failed lookup leaves its output
    // untouched.
    name = "kept", id = 7;
    EXPECT_FALSE(winimpl::OwnerId("no such user", &id));
    EXPECT_FALSE(winimpl::GroupId("no such group", &id));
    EXPECT_EQ(id, 7u);
    if (unheld) {
      EXPECT_FALSE(winimpl::OwnerName(kUnheld, &name));
      EXPECT_FALSE(winimpl::GroupName(kUnheld, &name));
      EXPECT_EQ(name, "kept");
    }
  }
}

// A file with one name yields only its data, alternate stream and end header. Once a second name
// exists, a 64-byte stream with id 7 appears before the end header, the same for both names.
TEST_F(BackupWriteTest, ObjectIdOnlyForFilesWithLinks) {
  Put("a", "abc");
  // The attribute user.z is expected to come out as the alternate stream ":z:$DATA".
  ASSERT_EQ(setxattr(P("a").c_str(), "user.z", "Z", 1, 0), 0);
  Bytes alt = Stream(4, Of("Z"), u":z:$DATA");
  Bytes single = Cat({Header(1, 3), Of("abc"), alt, kEnd});
  EXPECT_EQ(ReadAll("a", 0), single);
  ASSERT_EQ(link(P("a").c_str(), P("b").c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(P("a").c_str(), &st), 0);
  int fd = open(P("a").c_str(), O_RDONLY);
  // The request is declared with a long, but the kernel stores only 32 bits. The variable is
  // therefore zeroed first, and only its low 32 bits are used below.
  long gen = 0;
  ASSERT_EQ(ioctl(fd, FS_IOC_GETVERSION, &gen), 0);
  // The request number below includes the size of this struct, so its layout must stay exactly one
  // length byte and 16 UUID bytes, 17 in all.
  struct {
    uint8_t len;
    uint8_t uuid[16];
  } u{16, {}};
  bool haveUuid = ioctl(fd, _IOR(0x15, 0, decltype(u)), &u) == 0;
  close(fd);
  Bytes all = ReadAll("a", 0);
  // The parts are 20 + 3 for the data, 37 for the alternate stream, 20 + 64 for the id stream and
  // 20 for the end header, 164 bytes in all. The size is asserted first because offsets from the
  // end are used below.
  ASSERT_EQ(all.size(), 23 + alt.size() + 20 + 64 + 20u);
  Bytes id;
  Add64(id, st.st_ino);
  Add64(id, uint32_t(gen));
  // If the kernel does not answer with a UUID, those 16 bytes are taken from the result itself and
  // so are not checked. The id body starts 64 + 20 = 84 bytes before the end, and the UUID follows
  // the 8 bytes of inode number and 8 of generation.
  if (haveUuid)
    id.insert(id.end(), u.uuid, u.uuid + 16);
  else
    id.insert(id.end(), all.end() - 84 + 16, all.end() - 84 + 32);  // no UUID here
  Add64(id, 2);
  // The fields take 8 + 8 + 16 + 8 = 40 bytes; the remaining 24 must be zero.
  id.resize(64, 0);
  EXPECT_EQ(all, Cat({Header(1, 3), Of("abc"), alt, Header(7, 64), id, kEnd}));
  // Reading through the other name must give identical bytes, which the tests that restore hard
  // links build on.
  EXPECT_EQ(ReadAll("b", 0), all);
  // A folder's link count is not a count of links.
  ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
  // On many file systems a subfolder raises its parent's link count above one, yet no id stream
  // may appear for d.
  ASSERT_EQ(mkdir(P("d/e").c_str(), 0755), 0);
  EXPECT_EQ(ReadAll("d", 0), kEnd);
}

TEST_F(BackupWriteTest, SpecialFilesRead) {
  ASSERT_EQ(symlink("x/y", P("l").c_str()), 0);
  ASSERT_EQ(mkfifo(P("p").c_str(), 0640), 0);
  Bytes l = ReadAll("l", 0, kOpenReparsePoint);
  // ReadAll returns nothing only when the open fails or no stream comes; a readable entry gives at
  // least the end header.
  if (l.empty()) GTEST_SKIP() << "CreateFileW does not open links and special files";
  Bytes lrec = {0x1D, 0, 0, 0xA0, 7, 0, 0, 0, 2, 0, 0, 0, 'x', '/', 'y'};
  EXPECT_EQ(l, Cat({Stream(8, lrec), kEnd}));
  Bytes prec = {0x01, 0x4B, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ReadAll("p", 0, kOpenReparsePoint), Cat({Stream(8, prec), kEnd}));
}

// WriteAll first creates a regular file, and the record must turn it into a link, FIFO, socket or
// device. The security stream comes before the record, so owner, mode and attributes have to reach
// the object that replaces the file.
TEST_F(BackupWriteTest, ReparseRecordsBecomeSpecialFiles) {
  struct Case {
    std::string name;
    Bytes record;
    mode_t type;
    std::string target;
    dev_t rdev;
  } cases[] = {
      {"link",
       {0x1D, 0, 0, 0xA0, 10, 0, 0, 0, 2, 0, 0, 0, '.', '.', '/', 'x', '/', 'y'},
       S_IFLNK,
       "../x/y",
       0},
      {"fifo", {0x01, 0x4B, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, S_IFIFO, "", 0},
      {"sock", {0x02, 0x4B, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, S_IFSOCK, "", 0},
      {"null", {0x03, 0x4B, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0}, S_IFCHR, "", makedev(1, 3)},
      {"blk",
       {0x04, 0x4B, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0, 200, 0, 0, 0},
       S_IFBLK,
       "",
       makedev(7, 200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes sec = SecRecord(1234, 2345, 0640, XattrRecord("trusted.k", "v"));
    // With 7 bytes per call, the 20-byte headers and the records are all split across calls.
    WriteAll(c.name, Cat({Stream(3, sec), Stream(8, c.record), kEnd}), 7, false);
    struct stat st;
    ASSERT_EQ(lstat(P(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
    EXPECT_EQ(Xattrs(P(c.name))["trusted.k"], "v");
    // A symbolic link's own mode is fixed on Linux, so only its target is compared; mode and
    // device numbers are checked for the other types.
    if (c.type == S_IFLNK) {
      // readlink does not end its result with a NUL; the zeroed buffer, larger than the target,
      // provides one.
      char buf[64] = {};
      ASSERT_EQ(readlink(P(c.name).c_str(), buf, sizeof buf), ssize_t(c.target.size()));
      EXPECT_EQ(std::string(buf), c.target);
    } else {
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_EQ(st.st_rdev, c.rdev);
    }
  }
  // Nothing else is left in the folder (no placeholders, no temporary names).
  std::string cmd = "test $(ls -A '" + base_ + "' | wc -l) -eq 5";
  // The 5 is the number of cases above and must change with them. ls -A lists names starting with
  // a dot too, so leftovers with such names are counted.
  EXPECT_EQ(system(cmd.c_str()), 0);
}

// The FIFO exists as soon as its record is written, but its owner, mode and attributes follow with
// the end header. If the name is given to something else in between, they must go to the FIFO and
// not to whatever the name now leads to.
TEST_F(BackupWriteTest, SecurityNeverReachesWhatTookASpecialFilesPlace) {
  Bytes fifo = {0x01, 0x4B, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Stops short of the end header, so that the security record is still pending when the call
  // returns.
  Bytes head = Cat({Stream(3, SecRecord(1234, 2345, 0666, XattrRecord("trusted.k", "v"))),
                    Stream(8, fifo)});
  struct Case {
    const char* name;
    bool symbolic;  // a symbolic link to the victim, else a hard link
  } cases[] = {{"symlink", true}, {"hardlink", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string victim = std::string("victim-") + c.name, entry = std::string("p-") + c.name;
    Put(victim, "secret");
    ASSERT_EQ(chmod(P(victim).c_str(), 0600), 0);
    HANDLE h = CreateFileW(W(entry).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    void* ctx = nullptr;
    DWORD done = 0;
    ASSERT_TRUE(BackupWrite(h, head.data(), DWORD(head.size()), &done, 0, 1, &ctx));
    struct stat st;
    ASSERT_EQ(lstat(P(entry).c_str(), &st), 0);
    ASSERT_TRUE(S_ISFIFO(st.st_mode));
    // Someone puts a link in the new FIFO's place before the end header.
    ASSERT_EQ(rename(P(entry).c_str(), P(entry + ".moved").c_str()), 0);
    if (c.symbolic)
      ASSERT_EQ(symlink(victim.c_str(), P(entry).c_str()), 0);
    else
      ASSERT_EQ(link(P(victim).c_str(), P(entry).c_str()), 0);
    // This call applies the pending security while the entry's name already leads to the victim.
    ASSERT_TRUE(BackupWrite(h, const_cast<uint8_t*>(kEnd.data()), DWORD(kEnd.size()), &done, 0, 1,
                            &ctx));
    ASSERT_TRUE(BackupWrite(h, nullptr, 0, nullptr, 1, 1, &ctx));
    CloseHandle(h);
    ASSERT_EQ(lstat(P(victim).c_str(), &st), 0);
    // The victim had mode 0600 and uid 0. The record's 0666, 1234 and trusted.k would show at once
    // if the name had been followed.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(Xattrs(P(victim)).count("trusted.k"), 0u);
    ASSERT_EQ(lstat(P(entry).c_str(), &st), 0);
    // lstat looks at the symbolic link itself in the first case, so a change to the link's own
    // owner would be noticed as well.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(Xattrs(P(entry)).count("trusted.k"), 0u);
    // The FIFO itself, wherever it went, got its security.
    ASSERT_EQ(lstat(P(entry + ".moved").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFIFO | 0666u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(Xattrs(P(entry + ".moved"))["trusted.k"], "v");
  }
}

// Runs real opens against a second party that changes the paths at the same time. Single opens may
// fail in either half; what counts is where files end up and that no open gets stuck.
TEST_F(BackupWriteTest, OpensRefuseWhatIsSwappedInMeanwhile) {
  constexpr int kTries = 3000;
  // A link put on the way down between the check of the path and the open.
  ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(symlink("elsewhere", P("swap").c_str()), 0);
  {
    Flipper flip(P("d"), P("swap"));
    for (int i = 0; i < kTries; ++i) {
      HANDLE h = CreateFileW(W("d/f" + std::to_string(i)).c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_NEW, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      // The outcome of a single open is not checked, as it depends on what stood at the path at
      // that moment. The verdict is the listing of "elsewhere", taken after flip has gone out of
      // scope.
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  }
  std::string cmd = "test -z \"$(ls -A '" + P("elsewhere") + "')\"";
  EXPECT_EQ(system(cmd.c_str()), 0) << "a file was made through the link";
  // A FIFO put in a file's place: the open neither waits for a writer nor
  // answers a handle on it. Each open must come back within the bound, and
  // the opens go on until one has found the file in place.
  Put("file", "x");
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  int tries = 0;  // guarded by mu
  // Needs no lock: only the opener thread touches it until join, and the test reads it afterwards.
  int opened = 0;
  std::thread opener([&] {
    // At least 3000 opens are made. If none has succeeded by then, the loop goes on until one
    // does, up to 300000, so that refusing every open cannot pass the test.
    for (int i = 0; i < kTries * 100 && (i < kTries || opened == 0); ++i) {
      HANDLE h = CreateFileW(W("file").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        ++opened;
        CloseHandle(h);
      }
      // The count goes up after failed opens too, since the waiting side measures progress and not
      // success.
      std::lock_guard<std::mutex> g(mu);
      ++tries;
      cv.notify_all();
    }
    std::lock_guard<std::mutex> g(mu);
    finished = true;
    cv.notify_all();
  });
  bool inTime = true;
  {
    Flipper flip(P("file"), P("fifo"));
    std::unique_lock<std::mutex> g(mu);
    while (inTime && !finished) {
      // The time limit is for one open, not for the whole run: the count is noted, and the wait
      // ends as soon as it changes or the opener is done. Only a period of kWait milliseconds
      // without any change counts as stuck.
      int seen = tries;
      inTime = cv.wait_for(g, std::chrono::milliseconds(kWait),
                           [&] { return finished || tries != seen; });
    }
  }
  EXPECT_TRUE(inTime) << "an open waited on the FIFO";
  // Opening the FIFO for writing releases a reader blocked in open; without that the join below
  // would never return. Both names are tried because the FIFO may stand under either, and
  // O_NONBLOCK keeps this open from waiting in turn.
  if (!inTime) {  // let the stuck open go
    for (const char* n : {"file", "fifo"}) {
      int w = open(P(n).c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) close(w);
    }
  }
  opener.join();
  EXPECT_GT(opened, 0);
}

// The tree of the round trip, in the order it is restored.
struct Entry {
  std::string rel;
  bool folder;
};
// Folders stand before their contents, because WriteAll needs the parent to exist, and h1 stands
// before h2, which is expected to become a link to it.
const Entry kTree[] = {{"plain", false}, {"empty", false},    {"acl", false}, {"sparse", false},
                       {"h1", false},    {"h2", false},       {"ro", true},   {"ro/c1", false},
                       {"ro/sub", true}, {"ro/sub/c2", false}};

// Builds a tree with set-id bits, attributes, flags, an access list, holes, hard links and
// read-only folders, reads it once, and restores it with four piece sizes. Every copy must match
// the source in mode, owner, link count, attributes and contents.
TEST_F(BackupWriteTest, RoundTripAtEverySplit) {
  ASSERT_EQ(mkdir(P("src").c_str(), 0755), 0);
  Put("src/plain", "hello");
  ASSERT_EQ(chown(P("src/plain").c_str(), 1234, 2345), 0);
  // Must follow the chown, which clears the set-user-id bit of an executable file.
  ASSERT_EQ(chmod(P("src/plain").c_str(), 04755), 0);
  ASSERT_EQ(setxattr(P("src/plain").c_str(), "user.colour", "blue", 4, 0), 0);
  ASSERT_EQ(setxattr(P("src/plain").c_str(), "trusted.t", "t1", 2, 0), 0);
  {
    int fd = open(P("src/plain").c_str(), O_RDONLY);
    int flags = 0;
    ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    // The flags are read, changed and written back, so that those the file system has set itself
    // are kept.
    flags |= FS_NODUMP_FL;
    ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    close(fd);
  }
  Put("src/empty", "");
  ASSERT_EQ(chmod(P("src/empty").c_str(), 0600), 0);
  Put("src/acl", "a");
  ASSERT_EQ(chmod(P("src/acl").c_str(), 0640), 0);
  Bytes acl = SampleAcl();
  // Some file systems refuse access lists. The test then still runs everything else and reports
  // itself as skipped only at the end.
  bool acls =
      setxattr(P("src/acl").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  {
    // Holds 4 KiB at offset 0 and 4 KiB at 32768 with a size of 65536, so there is one hole
    // between the data and another at the end that only ftruncate creates.
    int fd = open(P("src/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    std::string a(4096, 'A'), b(4096, 'B');
    ASSERT_EQ(pwrite(fd, a.data(), a.size(), 0), 4096);
    ASSERT_EQ(pwrite(fd, b.data(), b.size(), 32768), 4096);
    ASSERT_EQ(ftruncate(fd, 65536), 0);
    close(fd);
  }
  Put("src/h1", "same");
  ASSERT_EQ(link(P("src/h1").c_str(), P("src/h2").c_str()), 0);
  ASSERT_EQ(mkdir(P("src/ro").c_str(), 0755), 0);
  Put("src/ro/c1", "child one");
  ASSERT_EQ(mkdir(P("src/ro/sub").c_str(), 0755), 0);
  Put("src/ro/sub/c2", "child two");
  // The restrictive modes are set after the children have been made, and those inside ro before
  // that of ro itself.
  ASSERT_EQ(chmod(P("src/ro/c1").c_str(), 0444), 0);
  ASSERT_EQ(chown(P("src/ro").c_str(), 1234, 1234), 0);
  ASSERT_EQ(chmod(P("src/ro/sub").c_str(), 0500), 0);
  ASSERT_EQ(chmod(P("src/ro").c_str(), 0555), 0);

  std::map<std::string, Bytes> streams;
  for (const Entry& e : kTree) streams[e.rel] = ReadAll("src/" + e.rel, 1);
  // The sparse file's data travels whole, marked sparse.
  Bytes& sp = streams["sparse"];
  // The stream size starts at byte 8 of the header, lowest byte first. Three bytes of it are
  // enough for a security stream below 16 MiB. A 25-byte record would put the data header at 20 +
  // 25 = 45.
  size_t dataAt = 20 + (sp[8] | sp[9] << 8 | sp[10] << 16);  // after the security stream
  // Byte 0 holds the low byte of the stream id, 1 for data; the stream attributes start at byte 4.
  EXPECT_EQ(sp[dataAt], 1);
  EXPECT_EQ(sp[dataAt + 4], STREAM_SPARSE_ATTRIBUTE);

  // Pieces of one byte cut every field of every header and record, 7 and 60 cut at shifting
  // places, and 4096 hands over much larger parts at once.
  for (size_t chunk : {size_t(1), size_t(7), size_t(60), size_t(4096)}) {
    SCOPED_TRACE(chunk);
    std::string dst = "dst" + std::to_string(chunk);
    ASSERT_EQ(mkdir(P(dst).c_str(), 0755), 0);
    // The scope does two things here: it lets h2 become a link to h1, and it delays the final
    // modes of the folders.
    WinBackupLinkScopeBegin();
    for (const Entry& e : kTree) {
      WriteAll(dst + "/" + e.rel, streams[e.rel], chunk, e.folder);
      // The source folder has mode 0555, but until the scope ends the copy must stay at 0755,
      // while its owner is already in place.
      if (e.rel == "ro") {  // its children still go in
        struct stat st;
        ASSERT_EQ(stat(P(dst + "/ro").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_EQ(st.st_uid, 1234u);
      }
    }
    // Has to come before the comparison, since the folders get their recorded modes only now.
    WinBackupLinkScopeEnd();
    for (const Entry& e : kTree) {
      SCOPED_TRACE(e.rel);
      std::string a = P("src/" + e.rel), b = P(dst + "/" + e.rel);
      struct stat sa, sb;
      ASSERT_EQ(lstat(a.c_str(), &sa), 0);
      ASSERT_EQ(lstat(b.c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode, sa.st_mode);
      EXPECT_EQ(sb.st_uid, sa.st_uid);
      EXPECT_EQ(sb.st_gid, sa.st_gid);
      EXPECT_EQ(sb.st_nlink, sa.st_nlink);
      std::map<std::string, std::string> xa = Xattrs(a), xb = Xattrs(b);
      if (!acls) xa.erase("system.posix_acl_access");
      EXPECT_EQ(xb, xa);
      if (!e.folder) {
        EXPECT_EQ(sb.st_size, sa.st_size);
        EXPECT_EQ(Contents(b), Contents(a));
      }
    }
    struct stat h1, h2, sp2;
    ASSERT_EQ(stat(P(dst + "/h1").c_str(), &h1), 0);
    ASSERT_EQ(stat(P(dst + "/h2").c_str(), &h2), 0);
    EXPECT_EQ(h1.st_ino, h2.st_ino);
    ASSERT_EQ(stat(P(dst + "/sparse").c_str(), &sp2), 0);
    // st_blocks counts units of 512 bytes. Less than 65536 bytes in use shows that the zeros were
    // not all written out.
    EXPECT_LT(sp2.st_blocks * 512, 65536);
    EXPECT_TRUE(InodeFlags(P(dst + "/plain")) & FS_NODUMP_FL);
  }
  if (!acls) GTEST_SKIP() << "the file system refuses ACLs; the rest passed";
}

// Takes a link and a FIFO through ReadAll and WriteAll, so the records that reading produces are
// the ones that writing has to understand.
TEST_F(BackupWriteTest, SpecialFilesRoundTrip) {
  ASSERT_EQ(mkdir(P("src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("dst").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../t", P("src/l").c_str()), 0);
  // 0604 has no write bits for group or others, so the usual umask of 022 leaves it unchanged.
  ASSERT_EQ(mkfifo(P("src/p").c_str(), 0604), 0);
  // lchown changes the owner of the link itself; chown would follow it to the target.
  ASSERT_EQ(lchown(P("src/l").c_str(), 77, 88), 0);
  Bytes l = ReadAll("src/l", 1, kOpenReparsePoint);
  if (l.empty()) GTEST_SKIP() << "CreateFileW does not open links and special files";
  WriteAll("dst/l", l, 7, false);
  WriteAll("dst/p", ReadAll("src/p", 1, kOpenReparsePoint), 7, false);
  struct stat st;
  ASSERT_EQ(lstat(P("dst/l").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_uid, 77u);
  ASSERT_EQ(lstat(P("dst/p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFIFO | 0604u);
}

// Restores two names of one file and checks when the second becomes a hard link. That needs an
// open scope, the same data and security applied to both; in the other cases the second file must
// be a separate copy.
TEST_F(BackupWriteTest, LinksOnlyInsideAScopeAndWhenAllIsEqual) {
  ASSERT_EQ(mkdir(P("src").c_str(), 0755), 0);
  Put("src/a", "same");
  ASSERT_EQ(link(P("src/a").c_str(), P("src/b").c_str()), 0);
  Bytes a = ReadAll("src/a", 1), b = ReadAll("src/b", 1);
  ASSERT_EQ(a, b);
  Bytes changed = b;
  // Finds the data inside the stream by its text and changes one letter, so everything else in
  // this version of the stream, the id included, still agrees with the first.
  size_t at = Str(b).find("same");
  ASSERT_NE(at, std::string::npos);
  changed[at] = 'S';
  struct Case {
    const char* name;
    bool scope;
    Bytes second;
    BOOL secondSecurity;
    bool linked;
  } cases[] = {
      {"linked", true, b, 1, true},
      {"noscope", false, b, 1, false},
      {"otherdata", true, changed, 1, false},
      {"nosecurity", true, b, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dst = std::string("dst-") + c.name;
    ASSERT_EQ(mkdir(P(dst).c_str(), 0755), 0);
    if (c.scope) WinBackupLinkScopeBegin();
    WriteAll(dst + "/a", a, 4096, false);
    WriteAll(dst + "/b", c.second, 4096, false, c.secondSecurity);
    if (c.scope) WinBackupLinkScopeEnd();
    struct stat sa, sb;
    ASSERT_EQ(stat(P(dst + "/a").c_str(), &sa), 0);
    ASSERT_EQ(stat(P(dst + "/b").c_str(), &sb), 0);
    // Equal inode numbers on the same file system mean one file with two names; the link count on
    // the next line confirms it.
    EXPECT_EQ(sa.st_ino == sb.st_ino, c.linked);
    EXPECT_EQ(sa.st_nlink, c.linked ? 2u : 1u);
  }
}

// A held file (left as it stands) takes the links of its source: a later file of the
// source's links becomes a link to it when data, owner, mode and attributes equal,
// else stays a copy that WinBackupLinkMissed tells; a replacement links once named.
TEST_F(BackupWriteTest, AHeldFileTakesTheLinksOfItsSource) {
  ASSERT_EQ(mkdir(P("src").c_str(), 0755), 0);
  Put("src/a", "same");
  ASSERT_EQ(chmod(P("src/a").c_str(), 0644), 0);
  ASSERT_EQ(link(P("src/a").c_str(), P("src/b").c_str()), 0);
  // Only the stream of b is restored. The copy of a is made by hand and offered as the held file,
  // as if an earlier run had left it there.
  const Bytes b = ReadAll("src/b", 1);
  struct Case {
    const char* name;
    std::string held;
    mode_t mode;
    bool replace;  // b is there: written unnamed, then named over it
    bool linked;
  } cases[] = {
      {"equal", "same", 0644, false, true},
      {"replacing", "same", 0644, true, true},
      {"other data", "SAME", 0644, false, false},
      {"other mode", "same", 0600, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dst = std::string("dst-") + c.name;
    ASSERT_EQ(mkdir(P(dst).c_str(), 0755), 0);
    Put(dst + "/a", c.held);
    ASSERT_EQ(chmod(P(dst + "/a").c_str(), c.mode), 0);
    if (c.replace) Put(dst + "/b", "an old copy");
    WinBackupLinkScopeBegin();
    HANDLE from = CreateFileW(W("src/a").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    HANDLE held = CreateFileW(W(dst + "/a").c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // Pairs the source with the file that already stands in the destination. Both handles are
    // closed right after, so what the scope has learned must last without them.
    EXPECT_TRUE(WinBackupLinkScopeHold(from, held));
    CloseHandle(from);
    CloseHandle(held);
    // When b already exists, the new file is written under another name with delete-on-close, so
    // that an abandoned restore would leave the old b in place.
    const std::string at = dst + (c.replace ? "/.placeholder" : "/b");
    HANDLE h = CreateFileW(W(at).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_FLAG_BACKUP_SEMANTICS | (c.replace ? FILE_FLAG_DELETE_ON_CLOSE : 0), nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    void* ctx = nullptr;
    // BackupWrite wants non-const bytes and b is const.
    Bytes piece = b;
    DWORD done = 0;
    ASSERT_TRUE(BackupWrite(h, piece.data(), DWORD(piece.size()), &done, 0, 1, &ctx));
    EXPECT_TRUE(BackupWrite(h, nullptr, 0, nullptr, 1, 1, &ctx));
    if (c.replace) {
      const std::u16string target = W(dst + "/b");
      // The leading 1 permits replacing the existing b.
      FILE_RENAME_INFO rename{1, target.c_str()};
      // Takes back the delete-on-close given at the open. Without this, closing the handle would
      // remove the file that has just been named b.
      FILE_DISPOSITION_INFO keep{0};
      ASSERT_TRUE(SetFileInformationByHandle(h, FileRenameInfo, &rename, sizeof rename));
      ASSERT_TRUE(SetFileInformationByHandle(h, FileDispositionInfo, &keep, sizeof keep));
    }
    // Asked only after the rename, because a replacement can become a link only once it has its
    // final name.
    EXPECT_EQ(WinBackupLinkMissed(h), c.linked ? 0 : 1);
    EXPECT_FALSE(WinBackupLinkMissed(h));  // told once
    CloseHandle(h);
    WinBackupLinkScopeEnd();
    struct stat sa, sb;
    ASSERT_EQ(stat(P(dst + "/a").c_str(), &sa), 0);
    ASSERT_EQ(stat(P(dst + "/b").c_str(), &sb), 0);
    EXPECT_EQ(sa.st_ino == sb.st_ino, c.linked);
    // Whether or not a link was made, the held file must keep its own contents: in the "other
    // data" case a stays "SAME" while b holds "same".
    EXPECT_EQ(Contents(P(dst + "/a")), c.held);
    EXPECT_EQ(Contents(P(dst + "/b")), "same");
  }
  // Outside a scope nothing is held.
  HANDLE from = CreateFileW(W("src/a").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_FALSE(WinBackupLinkScopeHold(from, from));
  // 87 is the Windows code ERROR_INVALID_PARAMETER.
  EXPECT_EQ(GetLastError(), 87u);
  CloseHandle(from);
}

TEST_F(BackupWriteTest, WithoutSecurityANewFileGetsTheUsualModeAndAnOldOneKeepsItsOwn) {
  // The umask can be read only by setting it, so it is put back at once.
  mode_t mask = umask(022);
  umask(mask);
  Bytes sec = SecRecord(1234, 2345, 0700, {});
  Bytes plain = Cat({Stream(1, Of("data")), kEnd});
  WriteAll("new", plain, 7, false);
  // This stream does contain a security record with mode 0700, but the security argument is 0, so
  // the record must be ignored and not treated as an error.
  WriteAll("unasked", Cat({Stream(3, sec), Stream(1, Of("data")), kEnd}), 7, false, 0);
  Put("old", "0123456789");
  ASSERT_EQ(chmod(P("old").c_str(), 0640), 0);
  // WriteAll creates its files with CREATE_NEW, so a restore over an existing file is written out
  // by hand.
  HANDLE h = CreateFileW(W("old").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  void* ctx = nullptr;
  DWORD done = 0;
  ASSERT_TRUE(BackupWrite(h, plain.data(), DWORD(plain.size()), &done, 0, 1, &ctx));
  ASSERT_TRUE(BackupWrite(h, nullptr, 0, nullptr, 1, 1, &ctx));
  CloseHandle(h);
  struct {
    const char* name;
    // With a umask of 022 the new files get 0644; the old file keeps the 0640 it was given.
    mode_t mode;
  } cases[] = {{"new", 0666 & ~mask}, {"unasked", 0666 & ~mask}, {"old", 0640}};
  for (auto& c : cases) {
    struct stat st;
    ASSERT_EQ(lstat(P(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(Contents(P(c.name)), "data") << c.name;
  }
}

// Until the end header arrives, a restored entry must be open to its owner alone: 0600 for a file,
// 0700 for a folder. The recorded owner, mode and attributes may not show yet.
TEST_F(BackupWriteTest, AbortBeforeTheEndLeavesOnlyTheOwner) {
  Bytes sec = SecRecord(1234, 2345, 0755, XattrRecord("trusted.k", "v"));
  Bytes file = Cat({Stream(3, sec), Stream(1, Of("data")), kEnd});
  Bytes folder = Cat({Stream(3, sec), kEnd});
  // Leaves out the whole 20-byte end header. The folder on the next line gets 15 of its 20 bytes,
  // which must count as unfinished just the same.
  WriteAll("f", file, 60, false, 1, kEnd.size());
  WriteAll("d", folder, 60, true, 1, 5);
  struct {
    const char* name;
    mode_t mode;
  } cases[] = {{"f", S_IFREG | 0600}, {"d", S_IFDIR | 0700}};
  for (auto& c : cases) {
    struct stat st;
    ASSERT_EQ(lstat(P(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, c.mode) << c.name;
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(Xattrs(P(c.name)).count("trusted.k"), 0u);
  }
  EXPECT_EQ(Contents(P("f")), "data");
  // An existing file is narrowed by the first call.
  Put("old", "0123456789");
  ASSERT_EQ(chmod(P("old").c_str(), 0666), 0);
  HANDLE h = CreateFileW(W("old").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  void* ctx = nullptr;
  DWORD done = 0;
  // Three bytes do not even complete the first header, yet the file must already have gone from
  // 0666 to 0600.
  ASSERT_TRUE(BackupWrite(h, file.data(), 3, &done, 0, 1, &ctx));
  struct stat st;
  ASSERT_EQ(stat(P("old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Continues at the fourth byte with the same ctx; the state remembers the partial header.
  ASSERT_TRUE(BackupWrite(h, file.data() + 3, DWORD(file.size() - 3), &done, 0, 1, &ctx));
  ASSERT_TRUE(BackupWrite(h, nullptr, 0, nullptr, 1, 1, &ctx));
  CloseHandle(h);
  ASSERT_EQ(stat(P("old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(Contents(P("old")), "data");  // the old tail is gone
}

// Each stream makes a false claim about itself or goes on past its end. BackupWrite must refuse
// it, stay failed on further calls with the same ctx, and still accept the closing call.
TEST_F(BackupWriteTest, DamagedStreamsFailWithoutAllocating) {
  Bytes hugeName = Header(4, 1);
  // Bytes 16 to 19 hold the name's size, lowest byte first, here 0xFFFFFFF0. It is an even number,
  // so oddness is not what makes it wrong.
  hugeName[16] = 0xF0, hugeName[17] = 0xFF, hugeName[18] = 0xFF, hugeName[19] = 0xFF;
  Bytes oddName = Header(4, 1);
  // A name in UTF-16 takes two bytes per unit, so a size of 3 cannot be right.
  oddName[16] = 3;
  Bytes badSec = Of("KS");
  badSec.insert(badSec.end(), {1, 1, 40, 0, 0, 0});  // claims 40 bytes, has 8
  struct Case {
    const char* name;
    Bytes stream;
  } cases[] = {
      {"huge name", hugeName},
      {"odd name", oddName},
      {"huge security", Header(3, uint64_t(1) << 40)},
      {"huge alternate", Header(4, 1 << 20, u":a:$DATA")},
      {"bad end", Cat({Header(0, 5)})},
      {"bad security", Cat({Stream(3, badSec), kEnd})},
      {"after the end", Cat({kEnd, Of("x")})},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "f" + std::to_string(n++);
    HANDLE h = CreateFileW(W(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    void* ctx = nullptr;
    DWORD done = 0;
    Bytes s = c.stream;
    EXPECT_FALSE(BackupWrite(h, s.data(), DWORD(s.size()), &done, 0, 1, &ctx));
    // 13 is the Windows code ERROR_INVALID_DATA.
    EXPECT_EQ(GetLastError(), 13u);
    EXPECT_FALSE(BackupWrite(h, s.data(), 1, &done, 0, 1, &ctx));  // it stays failed
    EXPECT_EQ(GetLastError(), 13u);
    // Even after a failure the closing call succeeds and releases the state.
    EXPECT_TRUE(BackupWrite(h, nullptr, 0, nullptr, 1, 1, &ctx));
    CloseHandle(h);
  }
}

// A folder's restrictive mode and flags are applied in a late step. Applied at once, mode 0555 and
// the immutable flag would keep its children from being created.
TEST_F(BackupWriteTest, FolderEndPass) {
  // A security record part of kind 7 with 4 bytes of payload, the inode flags.
  Bytes flags = {7, 4, 0, 0, 0};
  Add32(flags, FS_IMMUTABLE_FL);
  Bytes stream = Cat({Stream(3, SecRecord(0, 0, 0555, flags)), kEnd});
  // Outside a scope the pass runs when the sequence ends.
  WriteAll("alone", stream, 7, true);
  struct stat st;
  ASSERT_EQ(stat(P("alone").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_TRUE(InodeFlags(P("alone")) & FS_IMMUTABLE_FL);
  // Inside one it waits for the scope's end, so children still go in.
  WinBackupLinkScopeBegin();
  WriteAll("d", stream, 7, true);
  ASSERT_EQ(stat(P("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(InodeFlags(P("d")) & FS_IMMUTABLE_FL);
  // Succeeds only because d has neither its final mode nor the immutable flag yet.
  WriteAll("d/c", Cat({Stream(1, Of("c")), kEnd}), 7, false);
  WinBackupLinkScopeEnd();
  ASSERT_EQ(stat(P("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_TRUE(InodeFlags(P("d")) & FS_IMMUTABLE_FL);
  EXPECT_EQ(Contents(P("d/c")), "c");
}

// A file's immutable and append-only flags wait for the scope's end, so that its
// times (set after its sequence, as a restore does) still take; alone, they come
// with the rest of its record. Its other flags come at once.
TEST_F(BackupWriteTest, FileLockingFlagsWaitForTheScope) {
  for (const uint32_t locking : {uint32_t(FS_IMMUTABLE_FL), uint32_t(FS_APPEND_FL)}) {
    for (const bool scope : {true, false}) {
      SCOPED_TRACE(std::to_string(locking) + (scope ? " in a scope" : " alone"));
      Bytes flags = {7, 4, 0, 0, 0};
      // FS_NODUMP_FL is added as a flag that locks nothing, to show that such flags are not held
      // back together with the locking ones.
      Add32(flags, locking | FS_NODUMP_FL);
      const std::string name = "f" + std::to_string(locking) + (scope ? "s" : "");
      if (scope) WinBackupLinkScopeBegin();
      WriteAll(name, Cat({Stream(3, SecRecord(0, 0, 0644, flags)), Stream(1, Of("data")), kEnd}), 7, false);
      // The mask leaves out flags that the file system sets on its own. In a scope only
      // FS_NODUMP_FL may show so far; alone, both are there.
      EXPECT_EQ(InodeFlags(P(name)) & (locking | FS_NODUMP_FL), scope ? FS_NODUMP_FL : locking | FS_NODUMP_FL);
      HANDLE h = CreateFileW(W(name).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      const FILETIME when{0x12345600, 0x01D00000};
      // Linux refuses to set chosen times on an immutable or append-only file. The call therefore
      // succeeds only while the scope still holds the flag back.
      EXPECT_EQ(bool(SetFileTime(h, nullptr, nullptr, &when)), scope);
      CloseHandle(h);
      if (scope) WinBackupLinkScopeEnd();
      EXPECT_EQ(InodeFlags(P(name)) & (locking | FS_NODUMP_FL), locking | FS_NODUMP_FL);
      EXPECT_EQ(Contents(P(name)), "data");
    }
  }
}

// A folder whose path is past the system's limit still gets its end pass, in a
// scope and alone.
TEST_F(BackupWriteTest, FolderEndPassPastThePathLimit) {
  std::string deep;
  int at = open(base_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(at, 0);
  // The path is built one step at a time from an open folder, because 20 x 251 = 5020 bytes exceed
  // the 4096 that Linux accepts in one path. When the loop ends, at is the deepest folder.
  for (int i = 0; i < 20; ++i) {  // 20 x 251 bytes
    std::string name(250, char('a' + i));
    ASSERT_EQ(mkdirat(at, name.c_str(), 0755), 0);
    int next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(at);
    ASSERT_GE(at = next, 0);
    deep += (deep.empty() ? "" : "/") + name;
  }
  Bytes stream = Cat({Stream(3, SecRecord(0, 0, 0555)), kEnd});
  WriteAll(deep + "/alone", stream, 7, true);
  WinBackupLinkScopeBegin();
  WriteAll(deep + "/d", stream, 7, true);
  WriteAll(deep + "/d/c", Cat({Stream(1, Of("c")), kEnd}), 7, false);
  WinBackupLinkScopeEnd();
  // Looked up relative to at, since the full path is too long for stat.
  for (const char* name : {"alone", "d"}) {
    struct stat st;
    ASSERT_EQ(fstatat(at, name, &st, 0), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u) << name;
  }
  EXPECT_FALSE(Logged("end pass lost"));
  close(at);
}

// A sparse data stream is written as it comes with its zero blocks left as
// holes: the space taken never grows past the data's, and what was in the
// file before is gone.
TEST_F(BackupWriteTest, SparseDataTakesOnlyTheSpaceOfItsData) {
  constexpr uint64_t kGiB = uint64_t(1) << 30;
  // "large" puts its second data 100 bytes past a 4 KiB boundary, so it touches two blocks. "over"
  // replaces a file full of other bytes. "tail" ends its data at 65536 + 4096 = 69632, so the last
  // 368 bytes are zeros that only the file's size can show.
  struct Case {
    const char* name;
    uint64_t size;
    std::vector<uint64_t> at;  // 4 KiB of data at each
    std::string before;        // the file's contents before the restore, if it exists
    size_t chunk;
  } cases[] = {
      {"large", kGiB, {0, kGiB / 2 + 4196}, "", (size_t(1) << 20) + 7},
      {"over", 1 << 20, {8192}, std::string(1 << 20, 'o'), 4096},
      {"tail", 70000, {65536}, "", 999},
  };
  const std::string kData(4096, 'd');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The attribute marks the data as sparse, but the size is still the full one: the zeros travel
    // in the stream.
    Bytes head = Header(1, c.size, u"", STREAM_SPARSE_ATTRIBUTE);
    uint64_t total = head.size() + c.size + kEnd.size();
    if (!c.before.empty()) Put(c.name, c.before);
    HANDLE h = CreateFileW(W(c.name).c_str(), GENERIC_WRITE, 0, nullptr,
                           c.before.empty() ? CREATE_NEW : OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    void* ctx = nullptr;
    Bytes piece;
    // Each piece is made when it is needed, so the stream of one GiB never has to be in memory as
    // a whole.
    for (uint64_t pos = 0; pos < total; pos += piece.size()) {
      // The piece of the stream at pos: zeros (the end header too), with the
      // stream header and the data laid over them.
      piece.assign(size_t(std::min<uint64_t>(c.chunk, total - pos)), 0);
      // Copies the part of a block that falls inside the current piece. In "over" the data spans
      // stream offsets 20 + 8192 = 8212 to 12308. The piece at 8192 gets its first 4076 bytes and
      // the piece at 12288 the last 20.
      auto lay = [&](uint64_t from, const uint8_t* b, size_t n) {
        for (uint64_t i = std::max(from, pos); i < std::min(from + n, pos + piece.size()); ++i)
          piece[size_t(i - pos)] = b[i - from];
      };
      lay(0, head.data(), head.size());
      for (uint64_t a : c.at)
        lay(head.size() + a, reinterpret_cast<const uint8_t*>(kData.data()), kData.size());
      DWORD done = 0;
      ASSERT_TRUE(BackupWrite(h, piece.data(), DWORD(piece.size()), &done, 0, 1, &ctx))
          << "at " << pos << " error " << GetLastError();
      struct stat st;
      ASSERT_EQ(stat(P(c.name).c_str(), &st), 0);
      // Checked after every call, the first included, so for "over" the old megabyte must be
      // released at the very start and not at the end.
      ASSERT_LE(uint64_t(st.st_blocks) * 512, 64u << 10) << "at " << pos;
    }
    EXPECT_TRUE(BackupWrite(h, nullptr, 0, nullptr, 1, 1, &ctx));
    CloseHandle(h);
    int fd = open(P(c.name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), c.size);
    // Only the data is there: each extent of data holds some of it.
    for (off_t off = 0; (off = lseek(fd, off, SEEK_DATA)) >= 0;) {
      off_t end = lseek(fd, off, SEEK_HOLE);
      bool near = false;
      // An overlap is enough, because the file system allocates whole blocks and an extent can
      // reach beyond the data on either side.
      for (uint64_t a : c.at) near |= uint64_t(end) > a && uint64_t(off) < a + kData.size();
      EXPECT_TRUE(near) << "data at " << off << " to " << end;
      off = end;
    }
    // Two bytes more than the data, to see one neighbour on each side. For data at offset 0 there
    // is nothing before it, so the read starts there and shows two bytes after it.
    std::string got(kData.size() + 2, '\0');
    for (uint64_t a : c.at) {
      uint64_t from = a ? a - 1 : a;
      ASSERT_EQ(pread(fd, got.data(), got.size(), off_t(from)), ssize_t(got.size()));
      std::string want = (a ? std::string(1, '\0') : "") + kData;
      want.resize(got.size(), '\0');
      EXPECT_EQ(got, want) << "at " << a;
    }
    close(fd);
  }
}

// Runs fn on a thread without capability cap (capabilities belong to each
// thread); cap -1 takes none away.
void WithoutCap(int cap, const std::function<void()>& fn) {
  // The thread ends after fn, and its reduced capabilities go with it, so nothing has to be given
  // back. A failed assertion in here leaves the thread's function before fn is run.
  std::thread t([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    // This version of the interface has two elements of 32 capabilities each. Number 21, for
    // example, is bit 21 of element 0.
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(syscall(SYS_capget, &hdr, data), 0);
    // Only the effective set is reduced, the one the kernel checks; the permitted set is left as
    // it is.
    if (cap >= 0) data[cap / 32].effective &= ~(1u << (cap % 32));
    ASSERT_EQ(syscall(SYS_capset, &hdr, data), 0);
    fn();
  });
  t.join();
}

// Without CAP_CHOWN the owner cannot be set, but mode and attributes must still be restored and
// the gap logged.
TEST_F(BackupWriteTest, AMissingCapabilitySkipsOnlyItsPart) {
  // Set-id bits go with the owner: without it they would serve the restorer.
  struct {
    const char* name;
    uint32_t stored;
    mode_t want;
  } cases[] = {{"plain", 0640, 0640}, {"setuid", 04755, 0755}, {"setgid", 02750, 0750}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode bits 04000 and 02000 must be dropped here: 04755 becomes 0755, since the file still
    // belongs to uid 0.
    Bytes sec = SecRecord(1234, 2345, c.stored, XattrRecord("trusted.k", "v"));
    WithoutCap(CAP_CHOWN, [&] {
      WriteAll(c.name, Cat({Stream(3, sec), Stream(1, Of("x")), kEnd}), 7, false);
    });
    struct stat st;
    ASSERT_EQ(stat(P(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_EQ(Xattrs(P(c.name))["trusted.k"], "v");
  }
  EXPECT_TRUE(Logged("owner not set"));
}

// A part of the file the file system refuses fails the file, after its data
// and the rest of its security are in place; one refused for want of a
// capability is only logged.
TEST_F(BackupWriteTest, ARefusedPartFailsTheFileAfterTheRest) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the refusals must not be for want of it";
  Bytes badAcl = {4};  // a named user but no mask: no valid access list
  // The list is a 32-bit version, 2, followed by three entries of 8 bytes: 16-bit tag, 16-bit
  // permissions and 32-bit id. That makes 28 bytes.
  Add32(badAcl, 4 + 3 * 8);
  Add32(badAcl, 2);
  // The tags stand for the owner, the named user 1000 and the owning group. The id 0xFFFFFFFF
  // marks entries that name no one.
  for (auto [tag, id] : {std::pair{0x01, 0xFFFFFFFFu}, {0x02, 1000u}, {0x04, 0xFFFFFFFFu}}) {
    Add16(badAcl, uint16_t(tag));
    Add16(badAcl, 6);
    Add32(badAcl, id);
  }
  Bytes fifo = {0x01, 0x4B, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes data = Stream(1, Of("data"));
  // Error 50 is ERROR_NOT_SUPPORTED and 5 is ERROR_ACCESS_DENIED. The FIFO case relies on Linux
  // allowing user attributes only on regular files and folders.
  struct Case {
    const char* name;
    Bytes streams;   // before the security record
    Bytes extra;     // records of the security record after ids and mode
    int dropCap;     // taken from the restoring thread, or -1
    DWORD error;     // answered with the end header, 0 for none
  } cases[] = {
      {"acl", data, badAcl, -1, 50},
      {"capability", data, XattrRecord("security.capability", "x"), -1, 50},
      {"fifo attribute", Cat({Stream(8, fifo), Stream(4, Of("v"), u":a:$DATA")}), {}, -1, 5},
      {"no CAP_SYS_ADMIN", data, XattrRecord("trusted.k", "v"), CAP_SYS_ADMIN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = Cat({c.streams, Stream(3, SecRecord(1234, 2345, 0640, c.extra)), kEnd});
    HANDLE h = CreateFileW(W(c.name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    void* ctx = nullptr;
    WithoutCap(c.dropCap, [&] {
      DWORD done = 0;
      // The whole stream goes in with one call, so the failure shows in the call that also carries
      // the end header.
      EXPECT_EQ(BackupWrite(h, stream.data(), DWORD(stream.size()), &done, 0, 1, &ctx),
                BOOL(c.error == 0));
      if (!c.error) return;
      EXPECT_EQ(GetLastError(), c.error);
      // All bytes count as taken although the call fails, since the refusal is reported only after
      // the rest has been put in place.
      EXPECT_EQ(done, stream.size());
      EXPECT_FALSE(BackupWrite(h, stream.data(), 1, &done, 0, 1, &ctx));  // it stays failed
      EXPECT_EQ(GetLastError(), c.error);
    });
    EXPECT_TRUE(BackupWrite(h, nullptr, 0, nullptr, 1, 1, &ctx));
    CloseHandle(h);
    struct stat st;
    ASSERT_EQ(lstat(P(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A FIFO is left out, because Contents would wait for a writer when opening it.
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(Contents(P(c.name)), "data");
    }
  }
  EXPECT_TRUE(Logged("system.posix_acl_access not set"));
  EXPECT_TRUE(Logged("attribute trusted.k not set"));
}

// A security record states the complete access lists of an entry. Lists that a new entry inherited
// from its folder must go unless the record has them.
TEST_F(BackupWriteTest, OnlyTheRecordedAccessListsRemain) {
  ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
  Bytes acl = SampleAcl();
  // Byte 14 is the permission field of the second entry: 4 bytes of version, 8 of the first entry
  // and 2 of tag come before it.
  acl[14] = 7;  // user 1000 rwx
  if (setxattr(P("d").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "the file system refuses ACLs";
  // Children made in d inherit its list; a record without one takes it away.
  Bytes withAcl = {4};
  Add32(withAcl, uint32_t(acl.size()));
  withAcl.insert(withAcl.end(), acl.begin(), acl.end());
  struct {
    const char* rel;
    bool folder;
    Bytes extra;
    bool access, dflt;
  } cases[] = {{"d/f", false, {}, false, false},
               {"d/g", false, withAcl, true, false},
               {"d/sub", true, {}, false, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // The new entry inherits from d when WriteAll creates it, so the record is applied to
    // something that already has a list.
    WriteAll(c.rel, Cat({Stream(3, SecRecord(0, 0, 0640, c.extra)), kEnd}), 7, c.folder);
    std::map<std::string, std::string> x = Xattrs(P(c.rel));
    EXPECT_EQ(x.count("system.posix_acl_access"), c.access ? 1u : 0u);
    EXPECT_EQ(x.count("system.posix_acl_default"), c.dflt ? 1u : 0u);
    struct stat st;
    ASSERT_EQ(stat(P(c.rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  // Without a security record nothing is taken away.
  WriteAll("d/plain", Cat({Stream(1, Of("x")), kEnd}), 7, false, 0);
  // Also shows that inheritance really takes place here, without which the cases above would prove
  // nothing.
  EXPECT_EQ(Xattrs(P("d/plain")).count("system.posix_acl_access"), 1u);
}

// As on Windows, a folder made read-only during a restore still takes new
// entries: inside a scope only the end pass takes its owner's write bit away (and
// a later call without read-only drops that pass); a folder already read-only is
// never opened wider; outside a scope, and on a file, the bit goes at once.
TEST_F(BackupWriteTest, AReadOnlyFolderTakesItsChildrenUntilTheScopeEnds) {
  constexpr DWORD kRo = FILE_ATTRIBUTE_READONLY;
  struct Case {
    const char* name;
    bool scope, folder;
    mode_t before;
    // Attribute values set one after another. "during" is the mode expected after the last of
    // them, "after" the mode once the scope has ended.
    std::vector<DWORD> asked;
    mode_t during, after;
  } cases[] = {
      {"held", true, true, 0755, {kRo}, 0755, 0555},
      {"asked twice", true, true, 0755, {kRo, kRo}, 0755, 0555},
      {"then writable", true, true, 0755, {kRo, 0}, 0755, 0755},
      {"already read-only", true, true, 0555, {kRo}, 0555, 0555},
      // Restored over: the write clears its attributes, its end asks read-only again.
      {"restored over", true, true, 0555, {0, kRo}, 0755, 0555},
      {"no scope", false, true, 0755, {kRo}, 0555, 0555},
      {"file", true, false, 0644, {kRo}, 0444, 0444},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.folder) {
      ASSERT_EQ(mkdir(P(c.name).c_str(), 0700), 0);
    } else {
      Put(c.name, "x");
    }
    // Sets the starting mode exactly, whatever the umask made of it at creation.
    ASSERT_EQ(chmod(P(c.name).c_str(), c.before), 0);
    if (c.scope) WinBackupLinkScopeBegin();
    for (DWORD a : c.asked) EXPECT_TRUE(SetFileAttributesW(W(c.name).c_str(), a)) << GetLastError();
    struct stat st;
    ASSERT_EQ(stat(P(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.during);
    if (c.folder) {
      // Without the override of access checks, as an unprivileged restore runs.
      WithoutCap(CAP_DAC_OVERRIDE, [&] {
        HANDLE h = CreateFileW(W(std::string(c.name) + "/child").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        // With the override gone, the owner's write bit decides even for root: in a folder with
        // 0755 the child is made, with 0555 it is refused.
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, (c.during & S_IWUSR) != 0);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      });
    }
    if (c.scope) WinBackupLinkScopeEnd();
    ASSERT_EQ(stat(P(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
}

// A record may carry the owner's name next to the number. A name known to the system wins over the
// number 4321; an unknown one falls back to it.
TEST_F(BackupWriteTest, OwnerByNameWhenItExists) {
  Bytes named = SecRecord(4321, 4321, 0644);
  named.insert(named.end(), {2, 4, 0, 0, 0, 'r', 'o', 'o', 't'});
  // The appended record makes the total in byte 4 wrong, so it is set again: 25 + 9 = 34 here and
  // 25 + 11 = 36 below. Both fit in the lowest byte.
  named[4] = uint8_t(named.size());
  Bytes unknown = SecRecord(4321, 4321, 0644);
  unknown.insert(unknown.end(), {2, 6, 0, 0, 0, 'n', 'o', '-', 'o', 'n', 'e'});
  unknown[4] = uint8_t(unknown.size());
  WriteAll("named", Cat({Stream(3, named), kEnd}), 4096, false);
  WriteAll("unknown", Cat({Stream(3, unknown), kEnd}), 4096, false);
  struct stat st;
  ASSERT_EQ(stat(P("named").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // No group name was recorded, so the number is used for the group.
  EXPECT_EQ(st.st_gid, 4321u);
  ASSERT_EQ(stat(P("unknown").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
}

}  // namespace
