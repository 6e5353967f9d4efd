// The tree comparer: an identical copy passes, and each kind of difference
// made in a copy gives exactly its line; flat trees match by contents.
#include "bench/treecmp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bench/treescan.h"

namespace {

// An existing file is emptied in place, so its mode, attributes and hard links stay; contents and
// times change. A short write counts as a failure.
void Write(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  ASSERT_EQ(close(fd), 0);
}

// system returns 0 only if the shell ran and the command succeeded, so a failed cp or rm shows up
// here with its text.
void Shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Keeps spaces in a path from splitting it in the shell; the path must hold no single quote of its
// own.
std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// Every entry of from's tree that to's tree holds with the same kind gets
// from's times: what a copy's reads or a change moved.
void CopyTimes(const std::string& from, const std::string& to, bool atimeOnly) {
  std::vector<bench::TreeEntry> all;
  std::string what;
  ASSERT_EQ(bench::ScanTree(from, {}, &all, &what), 0) << what;
  for (const bench::TreeEntry& e : all) {
    struct stat st;
    std::string path = to + "/" + e.path;
    // Entries that a change removed or replaced by another kind are passed over, so the cases that
    // do so can still put back the other times.
    if (lstat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != (e.st.st_mode & S_IFMT)) continue;
    timespec ts[2] = {e.st.st_atim, e.st.st_mtim};
    // Only the nanosecond field matters for UTIME_OMIT: the modification time then stays as it is
    // in to.
    if (atimeOnly) ts[1].tv_nsec = UTIME_OMIT;
    // NOFOLLOW sets the times of a symlink itself rather than those of its target.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
}

// Trees live under a temporary base_. The tests build an original a, take copies with Copy, change
// them, and check both the result code and the exact lines with Compare.
class TreeCmpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = ::testing::TempDir() + "treecmp-XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    base_ = t;
  }
  void TearDown() override { Shell("rm -rf " + Quoted(base_)); }

  // A copy of tree a made with cp -a, with a's access times put back where
  // the copy's reads moved them.
  std::string Copy(const std::string& a, const std::string& name) {
    std::string b = base_ + "/" + name;
    // cp -a keeps owner rights permitting, modes, times, attributes and hard links within the
    // tree, so an unchanged copy must give no lines.
    Shell("cp -a " + Quoted(a) + " " + Quoted(b));
    // The direction is from the copy back to the original: cp gave b the times it found before
    // reading, so b still holds the access times that the reading moved in a.
    CopyTimes(b, a, true);
    return b;
  }

  // expect is the result code: 0 for equal trees, 1 for differences, 2 when a tree could not be
  // compared.
  std::vector<std::string> Compare(const std::string& a, const std::string& b,
                                   const bench::CompareOptions& o, int expect) {
    std::vector<std::string> lines;
    std::string what;
    EXPECT_EQ(bench::CompareTrees(a, b, o, &lines, &what), expect) << what;
    return lines;
  }

  std::string base_;
};

// Gives every entry beneath root the same times, and files and folders
// modes 0644 and 0755.
void SetModesAndTimes(const std::string& root) {
  std::vector<bench::TreeEntry> all;
  std::string what;
  ASSERT_EQ(bench::ScanTree(root, {}, &all, &what), 0) << what;
  for (const bench::TreeEntry& e : all) {
    std::string path = root + "/" + e.path;
    // chmod follows symlinks and would change the target instead, and a link has no mode of its
    // own to set on Linux.
    if (!S_ISLNK(e.st.st_mode)) {
      ASSERT_EQ(chmod(path.c_str(), S_ISDIR(e.st.st_mode) ? 0755 : 0644), 0);
    }
    // The access and modification times differ and both have a fraction, so mixing them up or
    // dropping the nanoseconds would show.
    timespec ts[2] = {{1600000000, 500000000}, {1500000000, 250000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
}

// A small tree with one entry of each kind, fixed times and modes.
std::string SmallTree(const std::string& base) {
  std::string a = base + "/a";
  mkdir(a.c_str(), 0755);
  mkdir((a + "/dir").c_str(), 0755);
  mkdir((a + "/empty").c_str(), 0755);
  Write(a + "/file.txt", "hello");
  Write(a + "/other.bin", std::string(100, 'o'));
  Write(a + "/dir/inner.txt", "inner");
  // The twins have equal contents but are two files, while hard1 and dir/hard2 are one file. The
  // hard link cases turn each pair into the other sort.
  Write(a + "/twin1", "twin");
  Write(a + "/twin2", "twin");
  Write(a + "/hard1", "linked");
  EXPECT_EQ(link((a + "/hard1").c_str(), (a + "/dir/hard2").c_str()), 0);
  EXPECT_EQ(symlink("file.txt", (a + "/link").c_str()), 0);
  EXPECT_EQ(mkfifo((a + "/fifo").c_str(), 0644), 0);
  EXPECT_EQ(setxattr((a + "/file.txt").c_str(), "user.k", "v", 1, 0), 0);
  // This must come last, since creating an entry moves the time of its folder and the umask may
  // have narrowed the modes.
  SetModesAndTimes(a);
  return a;
}

// An access ACL naming one more user; its mask keeps the group bits of 0644
// (with x 1, of 0755: every entry may also search).
std::string ExtendedAcl(unsigned char x = 0) {
  // After the version come five entries of 8 bytes: tag, permissions and id, low byte first, so
  // 0x92 0x10 is 4242. The entries must stay in this order for the kernel to accept them. With x 1
  // the permissions 6 and 4 become 7 and 5.
  const unsigned char b[] = {2,  0, 0,     0,                              // version
                             1,  0, 6 | x, 0, 0xff, 0xff, 0xff, 0xff,      // owner rw
                             2,  0, 4 | x, 0, 0x92, 0x10, 0,    0,         // user 4242 r
                             4,  0, 4 | x, 0, 0xff, 0xff, 0xff, 0xff,      // group r
                             16, 0, 4 | x, 0, 0xff, 0xff, 0xff, 0xff,      // mask r
                             32, 0, 4 | x, 0, 0xff, 0xff, 0xff, 0xff};     // other r
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

TEST_F(TreeCmpTest, EachDifferenceGivesItsLine) {
  const std::string a = SmallTree(base_);
  // The process made the tree, so its own ids are what the owner lines show for side A.
  const std::string me = std::to_string(getuid()) + ":" + std::to_string(getgid());
  // One change to a fresh copy and the complete list of lines it must give; an empty list also
  // demands result 0.
  struct Case {
    const char* name;
    std::function<void(const std::string& b)> change;
    std::vector<std::string> lines;
    // Cases about times set this to false, as putting the times back would undo their change.
    bool keepTimes = true;  // put a's times back after the change
    // Null ignores nothing; otherwise this is the list of kinds handed to ParseKinds.
    const char* ignore = nullptr;
    // In nanoseconds. With a step of 100, a time 99 past the original passes and one 100 past it
    // gives a line.
    long timeStep = 1;
  };
  auto at = [](const std::string& b, const char* rel) { return b + "/" + rel; };
  auto setTime = [](const std::string& path, timespec atime, timespec mtime) {
    timespec ts[2] = {atime, mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  };
  // Stands for whichever of the two times a case leaves alone.
  const timespec omit{0, UTIME_OMIT};
  std::vector<Case> cases = {
      {"identical", [](const std::string&) {}, {}},
      {"data",
       [&](const std::string& b) { Write(at(b, "file.txt"), "jello"); },
       {"data file.txt: contents differ"}},
      {"data ignored",
       [&](const std::string& b) { Write(at(b, "file.txt"), "jello"); },
       {},
       true,
       "data"},
      {"size",
       [&](const std::string& b) { ASSERT_EQ(truncate(at(b, "other.bin").c_str(), 101), 0); },
       {"size other.bin: 100 in A, 101 in B"}},
      {"mtime",
       [&](const std::string& b) {
         // The fraction is printed with nine digits, so 5 nanoseconds read as .000000005.
         setTime(at(b, "file.txt"), omit, {1000, 5});
       },
       {"mtime file.txt: 1500000000.250000000 in A, 1000.000000005 in B"},
       false},
      {"mtime within the time step",
       [&](const std::string& b) { setTime(at(b, "file.txt"), omit, {1500000000, 250000099}); },
       {},
       false,
       nullptr,
       100},
      {"mtime past the time step",
       [&](const std::string& b) { setTime(at(b, "file.txt"), omit, {1500000000, 250000100}); },
       {"mtime file.txt: 1500000000.250000000 in A, 1500000000.250000100 in B"},
       false,
       nullptr,
       100},
      {"folder mtime",
       [&](const std::string& b) {
         // This time does not fit a signed 32-bit value, so a cut-off one would be printed
         // differently.
         setTime(at(b, "dir"), omit, {4102444800, 0});
       },
       {"mtime dir: 1500000000.250000000 in A, 4102444800.000000000 in B"},
       false},
      {"top mtime",
       [&](const std::string& b) {
         // The tree's own top folder is compared too and is named "." in the lines.
         setTime(b, omit, {7, 0});
       },
       {"mtime .: 1500000000.250000000 in A, 7.000000000 in B"},
       false},
      {"top ignored",
       [&](const std::string& b) {
         setTime(b, omit, {7, 0});
       },
       {},
       false,
       "top"},
      {"atime",
       [&](const std::string& b) {
         setTime(at(b, "dir/inner.txt"), {2000, 0}, omit);
       },
       {"atime dir/inner.txt: 1600000000.500000000 in A, 2000.000000000 in B"},
       false},
      {"folder mode",
       [&](const std::string& b) { ASSERT_EQ(chmod(at(b, "dir").c_str(), 0700), 0); },
       {"mode dir: 0755 in A, 0700 in B"}},
      {"folder sticky and writable by all",
       [&](const std::string& b) { ASSERT_EQ(chmod(at(b, "dir").c_str(), 01777), 0); },
       {"mode dir: 0755 in A, 1777 in B"}},
      {"folder attribute",
       [&](const std::string& b) {
         // Setting an attribute leaves access and modification times alone, so no other line is
         // due.
         ASSERT_EQ(setxattr(at(b, "dir").c_str(), "user.f", "v", 1, 0), 0);
       },
       {"xattr dir: user.f only in B"}},
      {"folder default ACL",
       [&](const std::string& b) {
         // A default ACL applies to entries created later and leaves the folder's own mode at
         // 0755, so the form without search rights gives no mode line.
         std::string acl = ExtendedAcl();
         ASSERT_EQ(setxattr(at(b, "dir").c_str(), "system.posix_acl_default", acl.data(),
                            acl.size(), 0),
                   0)
             << strerror(errno);
       },
       {"acl dir: system.posix_acl_default only in B"}},
      {"folder access ACL",
       [&](const std::string& b) {
         // An access ACL rewrites the mode bits, its mask taking the group's place. With x 1 they
         // come out as 0755, the mode dir already has; without it a mode line would join the ACL
         // line.
         std::string acl = ExtendedAcl(1);
         ASSERT_EQ(setxattr(at(b, "empty").c_str(), "system.posix_acl_access", acl.data(),
                            acl.size(), 0),
                   0)
             << strerror(errno);
       },
       {"acl empty: system.posix_acl_access only in B"}},
      {"folders' own metadata ignored, a file's still compared",
       [&](const std::string& b) {
         // Three kinds of difference on the folder must all vanish under "folder", while the mode
         // of the file, changed last, must still be reported.
         std::string acl = ExtendedAcl();
         ASSERT_EQ(chmod(at(b, "dir").c_str(), 0700), 0);
         ASSERT_EQ(setxattr(at(b, "dir").c_str(), "user.f", "v", 1, 0), 0);
         ASSERT_EQ(setxattr(at(b, "dir").c_str(), "system.posix_acl_default", acl.data(),
                            acl.size(), 0),
                   0);
         ASSERT_EQ(chmod(at(b, "file.txt").c_str(), 0600), 0);
       },
       {"mode file.txt: 0644 in A, 0600 in B"},
       true,
       "folder"},
      {"mode",
       [&](const std::string& b) { ASSERT_EQ(chmod(at(b, "file.txt").c_str(), 0600), 0); },
       {"mode file.txt: 0644 in A, 0600 in B"}},
      {"xattr changed",
       [&](const std::string& b) {
         // The new value has the same length, so the bytes themselves must be compared.
         ASSERT_EQ(setxattr(at(b, "file.txt").c_str(), "user.k", "w", 1, 0), 0);
       },
       {"xattr file.txt: user.k differs"}},
      {"xattr gone",
       [&](const std::string& b) {
         ASSERT_EQ(removexattr(at(b, "file.txt").c_str(), "user.k"), 0);
       },
       {"xattr file.txt: user.k only in A"}},
      {"xattr added",
       [&](const std::string& b) {
         // An attribute with an empty value still exists and must not be taken for an absent one.
         ASSERT_EQ(setxattr(at(b, "other.bin").c_str(), "user.n", "", 0, 0), 0);
       },
       {"xattr other.bin: user.n only in B"}},
      {"acl",
       [&](const std::string& b) {
         // The rights in this ACL match the file's mode 0644, so setting it leaves the mode bits
         // as they were and the ACL line stands alone.
         std::string acl = ExtendedAcl();
         ASSERT_EQ(setxattr(at(b, "other.bin").c_str(), "system.posix_acl_access", acl.data(),
                            acl.size(), 0),
                   0)
             << strerror(errno);
       },
       {"acl other.bin: system.posix_acl_access only in B"}},
      {"target",
       [&](const std::string& b) {
         // A symlink's target cannot be edited, so the link is made anew. It is still a link, and
         // CopyTimes therefore gives it its old times back.
         ASSERT_EQ(unlink(at(b, "link").c_str()), 0);
         ASSERT_EQ(symlink("dir/inner.txt", at(b, "link").c_str()), 0);
       },
       {"target link: 'file.txt' in A, 'dir/inner.txt' in B"}},
      {"kind",
       [&](const std::string& b) {
         // CopyTimes skips this entry because its kind changed, so its times differ as well; the
         // kind line must nevertheless be the only one.
         ASSERT_EQ(unlink(at(b, "fifo").c_str()), 0);
         Write(at(b, "fifo"), "");
       },
       {"kind fifo: fifo in A, file in B"}},
      {"missing file",
       [&](const std::string& b) { ASSERT_EQ(unlink(at(b, "dir/inner.txt").c_str()), 0); },
       {"missing dir/inner.txt"}},
      {"missing empty folder",
       [&](const std::string& b) { ASSERT_EQ(rmdir(at(b, "empty").c_str()), 0); },
       {"missing empty"}},
      {"extra",
       [&](const std::string& b) { Write(at(b, "new\n.txt"), "new"); },
       {"extra new\\x0a.txt"}},
      {"case only",
       [&](const std::string& b) {
         // The lines come in byte order of the names, where 'F' is before 'f', so the extra name
         // precedes the missing one.
         ASSERT_EQ(rename(at(b, "file.txt").c_str(), at(b, "File.txt").c_str()), 0);
       },
       {"extra File.txt", "missing file.txt"}},
      {"hard link broken",
       [&](const std::string& b) {
         // cp makes a separate file with the same contents and metadata, and the rename puts it in
         // place of the linked name. Nothing but the link is lost.
         Shell("cp -a " + Quoted(at(b, "dir/hard2")) + " " + Quoted(at(b, "dir/copy")));
         ASSERT_EQ(rename(at(b, "dir/copy").c_str(), at(b, "dir/hard2").c_str()), 0);
       },
       {"hardlink dir/hard2, hard1: linked in A, not in B"}},
      {"hard link made",
       [&](const std::string& b) {
         // The twins agree in contents, mode and times, so joining them changes no more than the
         // link itself.
         ASSERT_EQ(unlink(at(b, "twin2").c_str()), 0);
         ASSERT_EQ(link(at(b, "twin1").c_str(), at(b, "twin2").c_str()), 0);
       },
       {"hardlink twin1, twin2: linked in B, not in A"}},
  };
  // Giving files away, making devices and setting trusted attributes need privileges, so these
  // cases join the list only for root.
  if (geteuid() == 0) {
    cases.push_back(
        {"owner",
         [&](const std::string& b) { ASSERT_EQ(lchown(at(b, "link").c_str(), 4242, 4243), 0); },
         {"owner link: " + me + " in A, 4242:4243 in B"}});
    cases.push_back(
        {"folder owner",
         [&](const std::string& b) { ASSERT_EQ(lchown(at(b, "dir").c_str(), 4242, 4243), 0); },
         {"owner dir: " + me + " in A, 4242:4243 in B"}});
    cases.push_back({"folder trusted attribute",
                     [&](const std::string& b) {
                       // Attributes in the trusted namespace are visible to privileged processes
                       // only, so the case would mean nothing for an ordinary user.
                       ASSERT_EQ(setxattr(at(b, "dir").c_str(), "trusted.t", "v", 1, 0), 0);
                     },
                     {"xattr dir: trusted.t only in B"}});
    cases.push_back({"folder owner ignored",
                     [&](const std::string& b) {
                       // The owner and a trusted attribute both change, and "folder" must silence
                       // the two together.
                       ASSERT_EQ(lchown(at(b, "dir").c_str(), 4242, 4243), 0);
                       ASSERT_EQ(setxattr(at(b, "dir").c_str(), "trusted.t", "v", 1, 0), 0);
                     },
                     {},
                     true,
                     "folder"});
    cases.push_back({"device",
                     [&](const std::string& b) {
                       ASSERT_EQ(unlink(at(b, "fifo").c_str()), 0);
                       // Number 1,3 is of no account here: a change of kind is reported without
                       // the device numbers.
                       ASSERT_EQ(mknod(at(b, "fifo").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
                     },
                     {"kind fifo: fifo in A, chardev in B"}});
  }
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from its own copy, so no change carries over into the next.
    std::string b = Copy(a, "b" + std::to_string(n++));
    c.change(b);
    // Creating, removing or renaming an entry moves its folder's time. The times are put back
    // after the change and before the comparison, or most cases would gain mtime lines.
    if (c.keepTimes) CopyTimes(a, b, false);
    bench::CompareOptions o;
    o.timeStep = c.timeStep;
    std::string bad;
    if (c.ignore) {
      ASSERT_TRUE(bench::ParseKinds(c.ignore, &o.ignore, &bad));
    }
    // The expected result code follows from the list: 0 if it is empty, 1 otherwise.
    EXPECT_EQ(Compare(a, b, o, c.lines.empty() ? 0 : 1), c.lines);
  }
}

TEST_F(TreeCmpTest, DevicesCompareTheirNumbers) {
  if (geteuid() != 0) GTEST_SKIP() << "making devices needs root";
  std::string a = base_ + "/a", b = base_ + "/b";
  ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(mknod((a + "/dev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  // cp -a recreates the device node instead of reading from it.
  b = Copy(a, "b");
  ASSERT_EQ(unlink((b + "/dev").c_str()), 0);
  // Kind and mode stay the same and only the minor number moves from 3 to 5, so the numbers must
  // be what is compared.
  ASSERT_EQ(mknod((b + "/dev").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
  CopyTimes(a, b, false);
  EXPECT_EQ(Compare(a, b, {}, 1), std::vector<std::string>{"device dev: 1,3 in A, 1,5 in B"});
}

TEST_F(TreeCmpTest, UnreadableTreeIsAnErrorAndUnknownKindsAreRefused) {
  std::vector<std::string> lines;
  std::string what;
  // The first tree does not exist. That is result 2, kept apart from trees that differ, and the
  // message must name the path.
  EXPECT_EQ(bench::CompareTrees(base_ + "/none", base_, {}, &lines, &what), 2);
  EXPECT_NE(what.find("none"), std::string::npos);
  std::set<std::string> kinds;
  std::string bad;
  EXPECT_TRUE(bench::ParseKinds("atime,owner", &kinds, &bad));
  EXPECT_EQ(kinds, (std::set<std::string>{"atime", "owner"}));
  // One unknown word refuses the whole list, and bad receives that word rather than the list.
  EXPECT_FALSE(bench::ParseKinds("atime,colour", &kinds, &bad));
  EXPECT_EQ(bad, "colour");
}

TEST_F(TreeCmpTest, FlatTreesMatchByContentsAndMetadata) {
  std::string a = base_ + "/a";
  // The empty string comes first because it makes a itself, in which the other folders are then
  // created.
  for (const char* d : {"", "/d1", "/d2", "/empty"}) ASSERT_EQ(mkdir((a + d).c_str(), 0755), 0);
  // Three files share a name but not their contents, so the name alone cannot tell which flat file
  // belongs to which.
  Write(a + "/x.txt", "one");
  Write(a + "/d1/x.txt", "two");
  Write(a + "/d2/x.txt", "three");
  Write(a + "/d1/y.bin", "why");
  Write(a + "/.profile", "dot zero");
  Write(a + "/d1/.profile", "dot one");
  ASSERT_EQ(symlink("x.txt", (a + "/d2/link").c_str()), 0);
  ASSERT_EQ(mkfifo((a + "/fifo").c_str(), 0600), 0);

  // The flat tree: the first x.txt keeps its name, the others take numbers (a name
  // that begins with its dot takes it before the dot).
  auto flat = [&](const std::string& name) {
    std::string b = base_ + "/" + name;
    EXPECT_EQ(mkdir(b.c_str(), 0755), 0);
    // Each pair is a path in a and its flat name. The plain x.txt goes to the file from d2, not to
    // the top one, so the numbers follow no order the comparer could lean on.
    const char* const kPlaces[][2] = {{"d2/x.txt", "x.txt"},   {"x.txt", "x-1.txt"},
                                      {"d1/x.txt", "x_2.txt"}, {"d1/y.bin", "y.bin"},
                                      {"d2/link", "link"},     {"fifo", "fifo"},
                                      {".profile", ".profile"}, {"d1/.profile", "-1.profile"}};
    for (const auto& p : kPlaces)
      Shell("cp -a " + Quoted(a + "/" + p[0]) + " " + Quoted(b + "/" + p[1]));
    // Both trees get the same times and modes after copying, because the copies moved access times
    // in a and folder times in b.
    SetModesAndTimes(a);
    SetModesAndTimes(b);
    return b;
  };
  bench::CompareOptions o;
  o.flat = true;
  // The folders d1, d2 and empty have no counterpart in the flat tree, and that must not count as
  // a difference.
  EXPECT_EQ(Compare(a, flat("same"), o, 0), std::vector<std::string>{});

  std::string b = flat("changed");
  // The size stays 3 bytes, but no file in a has these contents. The same change therefore gives
  // two lines: d1/x.txt is missing and x_2.txt is extra.
  Write(b + "/x_2.txt", "twX");
  // The contents still lead to x.txt, but one.txt is not that name with a number added, so a name
  // line is due.
  ASSERT_EQ(rename((b + "/x-1.txt").c_str(), (b + "/one.txt").c_str()), 0);
  // The contents still match, so the file is paired and reported for its mode rather than as
  // missing and extra.
  ASSERT_EQ(chmod((b + "/y.bin").c_str(), 0600), 0);
  // A flat restore holds no folders, so this one is extra. It and the rename also move the top
  // folder's time, for which no line is expected.
  ASSERT_EQ(mkdir((b + "/sub").c_str(), 0755), 0);
  EXPECT_EQ(
      Compare(a, b, o, 1),
      (std::vector<std::string>{"missing d1/x.txt", "mode d1/y.bin: 0644 in A, 0600 in B",
                                "name x.txt: restored as one.txt", "extra sub", "extra x_2.txt"}));
}

}  // namespace
