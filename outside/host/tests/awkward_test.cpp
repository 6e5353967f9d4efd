// One awkward tree through the program: odd, non-UTF-8 and Windows-forbidden names,
// case-only siblings, sparse files, hard and symbolic links, a FIFO, read-only entries,
// empty folders, ACLs and attributes on files and folders, private and sticky folders,
// another owner, a path past the limit and a file system mounted inside. Backed up
// and restored by run documents; every difference from the source must be named in
// the run log. Then mode, owner, ACLs and attributes change, and the next backup's
// restore gives them back.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <tuple>

#include "hosttest.h"
#include "kestrumrun.h"
#include "treediff.h"

namespace {

constexpr int kRunMs = 600000;  // a run's bound, for a slow sanitized build on a busy machine
constexpr uid_t kOther = 4321;  // the other owner
constexpr gid_t kOtherGroup = 4322;

// ACL entry tags of the kernel's xattr form.
enum : uint16_t { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOthers = 0x20 };

// A POSIX ACL in the kernel's xattr form, entries {tag, permissions, id} in its order.
std::string Acl(std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
  std::string b;
  auto add16 = [&](uint16_t v) { b.push_back(char(v & 0xFF)), b.push_back(char(v >> 8)); };
  auto add32 = [&](uint32_t v) { add16(uint16_t(v)), add16(uint16_t(v >> 16)); };
  add32(2);
  for (auto [tag, perm, id] : entries) add16(tag), add16(perm), add32(tag == kUser || tag == kGroup ? id : ~0u);
  return b;
}

// A file's access ACL: the owner rw, user uid r, the group r, the mask, others nothing.
std::string FileAcl(uint32_t uid) {
  return Acl({{kUserObj, 6, 0}, {kUser, 4, uid}, {kGroupObj, 4, 0}, {kMask, 4, 0}, {kOthers, 0, 0}});
}

// A folder's access ACL: the owner rwx, user uid rwx, the group rx, the mask, others nothing.
std::string FolderAcl(uint32_t uid) {
  return Acl({{kUserObj, 7, 0}, {kUser, 7, uid}, {kGroupObj, 5, 0}, {kMask, 7, 0}, {kOthers, 0, 0}});
}

// A folder's default ACL: the owner rwx, group gid rx, the group rx, the mask, others none.
std::string DefaultAcl(uint32_t gid) {
  return Acl({{kUserObj, 7, 0}, {kGroupObj, 5, 0}, {kGroup, 5, gid}, {kMask, 5, 0}, {kOthers, 0, 0}});
}

// Makes the entries of a tree below top, one call each; a step that fails is a test failure.
class TreeMaker {
 public:
  explicit TreeMaker(std::string top) : top_(std::move(top)) {}
  std::string Path(const std::string& rel) const { return top_ + "/" + rel; }

  void Folder(const std::string& rel, mode_t mode = 0755) {
    EXPECT_EQ(mkdir(Path(rel).c_str(), 0700), 0) << rel << ": " << std::strerror(errno);
    Chmod(rel, mode);
  }
  void File(const std::string& rel, const std::string& data, mode_t mode = 0644) {
    const int fd = open(Path(rel).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << rel << ": " << std::strerror(errno);
    if (fd < 0) return;
    EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size())) << rel;
    close(fd);
    Chmod(rel, mode);
  }
  // A file of length bytes, holes but for each {offset, bytes} written.
  void Sparse(const std::string& rel, off_t length, const std::vector<std::pair<off_t, std::string>>& parts) {
    File(rel, "");
    const int fd = open(Path(rel).c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << rel;
    EXPECT_EQ(ftruncate(fd, length), 0) << rel;
    for (const auto& [at, bytes] : parts) EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
    close(fd);
  }
  void HardLink(const std::string& rel, const std::string& to) {
    EXPECT_EQ(link(Path(to).c_str(), Path(rel).c_str()), 0) << rel << ": " << std::strerror(errno);
  }
  void Symlink(const std::string& rel, const std::string& target) {
    EXPECT_EQ(symlink(target.c_str(), Path(rel).c_str()), 0) << rel << ": " << std::strerror(errno);
  }
  void Fifo(const std::string& rel, mode_t mode) {
    EXPECT_EQ(mkfifo(Path(rel).c_str(), mode), 0) << rel << ": " << std::strerror(errno);
    Chmod(rel, mode);
  }
  void Chmod(const std::string& rel, mode_t mode) {
    EXPECT_EQ(chmod(Path(rel).c_str(), mode), 0) << rel << ": " << std::strerror(errno);
  }
  void Chown(const std::string& rel, uid_t uid, gid_t gid) {
    EXPECT_EQ(lchown(Path(rel).c_str(), uid, gid), 0) << rel << ": " << std::strerror(errno);
  }
  void Xattr(const std::string& rel, const std::string& name, const std::string& value) {
    EXPECT_EQ(lsetxattr(Path(rel).c_str(), name.c_str(), value.data(), value.size(), 0), 0)
        << name << " on " << rel << ": " << std::strerror(errno);
  }
  void NoXattr(const std::string& rel, const std::string& name) {
    EXPECT_EQ(lremovexattr(Path(rel).c_str(), name.c_str()), 0)
        << name << " on " << rel << ": " << std::strerror(errno);
  }
  void Mtime(const std::string& rel, time_t sec, long nsec) {
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    EXPECT_EQ(utimensat(AT_FDCWD, Path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }

 private:
  std::string top_;
};

// The failures the running test has had so far.
int Failures() {
  return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// Bytes that look random, the same for the same seed.
std::string Bytes(uint32_t seed, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = char((seed = seed * 1103515245 + 12345) >> 16);
  return s;
}

// The tree's folders and files whose paths pass no limit, some of another owner.
// Folders' modes are set once they are filled.
void MakeAwkwardTree(TreeMaker& m) {
  m.Folder("names");
  const std::vector<std::string> odd = {"  spaces around  ", "-starts with a dash", "new\nline", "tab\there",
                                        "Übersicht.txt", "日本語の名前.txt", "emoji 😀.txt", "\xc3\xa9 composed",
                                        "e\xcc\x81 composed", std::string(251, 'L') + ".txt",
                                        // not UTF-8: a Latin-1 byte, stray bytes, a lone continuation
                                        // byte beside the UTF-8 of a private-use character
                                        "caf\xe9.txt", "bad \xff\xfe.bin", "x\x81", "x\xef\x82\x81"};
  for (size_t i = 0; i < odd.size(); ++i) m.File("names/" + odd[i], Bytes(uint32_t(i), 10 + 37 * i));
  m.Folder("names/folder \xc3\x28 not UTF-8");
  m.File("names/folder \xc3\x28 not UTF-8/inside.txt", "inside\n");

  m.Folder("forbidden");
  const std::vector<std::string> forbidden = {"colon:name.txt", "less<more>.txt", "quote\"d.txt", "pipe|name.txt",
                                              "star*.txt",      "question?.txt",  "back\\slash.txt", "CON",
                                              "nul.txt",        "trailing space ", "trailing dot."};
  for (size_t i = 0; i < forbidden.size(); ++i) m.File("forbidden/" + forbidden[i], Bytes(uint32_t(100 + i), 5 + i));
  m.Folder("forbidden/folder: <all> \"of\" them|*?");
  m.File("forbidden/folder: <all> \"of\" them|*?/inside.txt", "inside\n");

  // Siblings differing only in case: files, folders, and a file beside a folder.
  m.Folder("case");
  for (const char* n : {"Readme.txt", "README.txt", "readme.txt"}) m.File(std::string("case/") + n, n);
  for (const char* n : {"Docs", "docs", "DOCS"}) {
    m.Folder(std::string("case/") + n);
    m.File(std::string("case/") + n + "/index.txt", std::string("index of ") + n);
  }
  m.Folder("case/Notes");
  m.File("case/notes", "a file beside a folder of its name");

  m.Folder("sparse");
  m.Sparse("sparse/sparse.bin", 32 << 20, {{0, "head"}, {16 << 20, Bytes(7, 5000)}, {(32 << 20) - 4, "tail"}});
  m.Sparse("sparse/all hole.bin", 8 << 20, {});

  m.Folder("links");
  m.Folder("links/sub");
  m.File("links/target.txt", Bytes(8, 3000));
  m.HardLink("links/second name.txt", "links/target.txt");
  m.HardLink("links/sub/third name.txt", "links/target.txt");
  m.Symlink("links/relative", "target.txt");
  m.Symlink("links/absolute", "/nonexistent/absolute target");
  m.Symlink("links/dangling", "missing file");
  m.Symlink("links/to folder", "sub");
  m.Symlink("links/odd target", "caf\xe9 \xff:*");

  m.Folder("special");
  m.Fifo("special/fifo", 0640);
  m.File("special/read only.txt", "read only\n", 0444);
  m.Folder("special/read only folder");
  m.File("special/read only folder/kept.txt", "kept\n");
  m.Chmod("special/read only folder", 0555);

  m.Folder("empty");
  m.Folder("empty/one");
  m.Folder("empty/two");
  m.Folder("empty/two/three");

  m.Folder("times");
  m.File("times/before 1970.txt", "old\n");
  m.Mtime("times/before 1970.txt", -315619200, 0);  // 1960-01-01
  m.File("times/2100.txt", "future\n");
  m.Mtime("times/2100.txt", 4102444800, 0);
  m.File("times/nanoseconds.txt", "fine\n");
  m.Mtime("times/nanoseconds.txt", 1234567890, 123456789);

  m.Folder("meta");
  m.File("meta/acl.txt", "acl\n");
  m.Xattr("meta/acl.txt", "system.posix_acl_access", FileAcl(kOther));
  m.File("meta/xattr.txt", "xattr\n");
  m.Xattr("meta/xattr.txt", "user.note", "first");
  m.Xattr("meta/xattr.txt", "user.empty", "");
  m.Xattr("meta/xattr.txt", "user.binary", Bytes(9, 300));
  m.Folder("meta/acl folder");
  m.File("meta/acl folder/inherits.txt", "inherits\n");
  m.Xattr("meta/acl folder", "system.posix_acl_access", FolderAcl(kOther));
  m.Xattr("meta/acl folder", "system.posix_acl_default", DefaultAcl(kOtherGroup));
  m.Folder("meta/xattr folder");
  m.Xattr("meta/xattr folder", "user.note", "folder note");

  m.Folder("modes");
  m.Folder("modes/private");
  m.File("modes/private/secret.txt", "secret\n", 0600);
  m.Chmod("modes/private", 0700);
  m.Folder("modes/sticky");
  m.File("modes/sticky/anyone.txt", "anyone\n", 0666);
  m.Chmod("modes/sticky", 01777);

  // What changes between the two backups.
  m.Folder("change");
  for (const char* n : {"mode", "owner", "acl", "attr"}) {
    m.File(std::string("change/") + n + ".txt", std::string(n) + "\n");
    m.Folder(std::string("change/") + n + " folder");
  }
  m.Xattr("change/attr folder", "user.gone", "removed later");

  // Another owner's file, link and folder, the folder with a default ACL and an attribute.
  m.Folder("owned");
  m.File("owned/file.txt", "owned\n");
  m.Chown("owned/file.txt", kOther, kOtherGroup);
  m.Symlink("owned/link", "file.txt");
  m.Chown("owned/link", kOther, kOtherGroup);
  m.Folder("owned/folder");
  m.File("owned/folder/inside.txt", "inside\n");
  m.Xattr("owned/folder", "system.posix_acl_default", DefaultAcl(kOtherGroup));
  m.Xattr("owned/folder", "user.note", "another's");
  m.Chown("owned/folder", kOther, kOtherGroup);
}

// The metadata-only changes: a chmod, a chown, a setfacl and a setfattr, each
// on a file and on a folder, and an attribute removed. The files changed.
long ChangeMetadata(TreeMaker& m) {
  m.Chmod("change/mode.txt", 0600);
  m.Chmod("change/mode folder", 0700);
  m.Chown("change/owner.txt", kOther, kOtherGroup);
  m.Chown("change/owner folder", kOther, kOtherGroup);
  m.Xattr("change/acl.txt", "system.posix_acl_access", FileAcl(kOther));
  m.Xattr("change/acl folder", "system.posix_acl_access", FolderAcl(kOther));
  m.Xattr("change/acl folder", "system.posix_acl_default", DefaultAcl(kOtherGroup));
  m.Xattr("change/attr.txt", "user.note", "second");
  m.Xattr("change/attr folder", "user.note", "second");
  m.NoXattr("change/attr folder", "user.gone");
  return 4;
}

// The lines of diff about no entry at or beneath one of the paths named.
std::vector<std::string> Unexplained(const std::vector<std::string>& diff, const std::set<std::string>& named) {
  std::vector<std::string> out;
  for (const std::string& line : diff) {
    const std::string about = line.substr(line.find(' ') + 1);
    const bool explained = std::any_of(named.begin(), named.end(), [&](const std::string& n) {
      return about.starts_with(n) && (about.size() == n.size() || std::strchr(":/,", about[n.size()]));
    });
    if (!explained) out.push_back(line);
  }
  return out;
}

// The mount points a run log names, relative to the source folder top (its name).
std::set<std::string> MountPointsNamed(const std::string& log, const std::string& top) {
  std::set<std::string> out;
  static const std::regex line("The folder ([^\\n]*) is a mount point, not entered");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    std::string path = (*it)[1];
    const size_t at = path.rfind("\\" + top + "\\");
    if (at == std::string::npos) continue;
    path = path.substr(at + top.size() + 2);
    while (!path.empty() && path.back() == '\\') path.pop_back();
    std::replace(path.begin(), path.end(), '\\', '/');
    out.insert(path);
  }
  return out;
}

// The entries a run log names as too long to read, each with the folder holding it.
std::set<std::pair<std::string, std::string>> TooLongNamed(const std::string& log) {
  std::set<std::pair<std::string, std::string>> out;
  static const std::regex line("The folder ([^\\n]*?)\\s+holds ([^,\\n]*), whose path is too long to read");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    std::string holder = (*it)[1];
    while (!holder.empty() && holder.back() == '\\') holder.pop_back();
    out.emplace(holder.substr(holder.rfind('\\') + 1), (*it)[2]);
  }
  return out;
}

// A chain of folders from top down to a path of want units as the program names it,
// made one below the other (no single system call sees the whole path). Its names.
std::vector<std::string> MakeDeepChain(const std::string& top, size_t want) {
  const size_t prefix = WindowsPathLength(top);
  EXPECT_LT(prefix, 1000u);
  const size_t levels = (want - prefix - 2) / 251 + 1, last = want - prefix - (levels - 1) * 251 - 1;
  EXPECT_TRUE(last >= 1 && last <= 251) << last;
  std::vector<std::string> names;
  int at = open(top.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  for (size_t i = 0; i < levels && at >= 0; ++i) {
    names.emplace_back(i + 1 < levels ? 250 : last, char('a' + i % 26));
    EXPECT_EQ(mkdirat(at, names.back().c_str(), 0755), 0) << std::strerror(errno);
    const int next = openat(at, names.back().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    close(at);
    at = next;
  }
  EXPECT_GE(at, 0);
  if (at >= 0) close(at);
  return names;
}

// The folder at the end of chain below top, opened step by step; -1 when a step fails.
int OpenChain(const std::string& top, const std::vector<std::string>& chain) {
  int at = open(top.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  for (size_t i = 0; i < chain.size() && at >= 0; ++i) {
    const int next = openat(at, chain[i].c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    close(at);
    at = next;
  }
  return at;
}

// Removes folder's child name with all it holds (paths past PATH_MAX included),
// keeping folder's own times.
void RemoveKeepingTimes(const std::string& folder, const std::string& name) {
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  ASSERT_EQ(system(("rm -rf '" + folder + "/" + name + "'").c_str()), 0);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
}

// The awkward tree in a temporary folder, a set seeded for it, and kestrum run on a
// settings folder there, as root: owners, folders' security and mounts need it. In a
// mount namespace of the test's own (the runs it starts share it), a tmpfs mounted
// inside the source; unmounted in teardown.
class KestrumAwkwardTree : public testing::Test {
 protected:
  TempFolder t;
  const std::string top = "awksrc", src = t.path + "/" + top, settings = t.path + "/settings";
  const std::string restored = t.path + "/r", errors = t.path + "/stderr.txt";
  std::string mounted;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "owners, folders' security and a mount inside the source need root";
  }

  void TearDown() override {
    if (!mounted.empty()) {
      EXPECT_EQ(umount2(mounted.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
    // Paths past PATH_MAX too, and read-only folders.
    EXPECT_EQ(system(("chmod -R u+w '" + t.path + "' && rm -rf '" + t.path + "'").c_str()), 0);
  }

  // A tmpfs on src/rel, holding a file and a folder.
  void Mount(const std::string& rel) {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    const std::string at = src + "/" + rel;
    ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0750"), 0)
        << std::strerror(errno);
    mounted = at;
    WriteFile(at + "/inside.txt", "on another file system\n");
    WriteFile(at + "/sub/more.txt", "more\n");
  }

  // Runs kestrum; what it wrote to its error output must hold no debug line.
  RunResult Kestrum(std::vector<std::string> args) {
    args.insert(args.begin(), {"--settings", settings});
    RunResult r = RunKestrum(args, t.path, {"TZ=NPT-5:45"}, kRunMs, false, errors);
    const std::string err = ReadFile(errors);
    EXPECT_EQ(err.find("Debug:"), std::string::npos) << err;
    return r;
  }

  // Runs the run document doc with a fresh run log: the result, and the log in *log.
  RunResult Run(const std::string& doc, std::string* log) {
    fs::remove(settings + "/run.log");
    RunResult r = Kestrum({"--run", t.path + "/docs/" + doc + ".krun"});
    *log = RunLog(settings);
    return r;
  }

  // The folder the latest restore made in the restore folder: the one not in *seen.
  std::string LatestRestore(std::set<std::string>* seen) {
    std::string made;
    for (const auto& e : fs::directory_iterator(restored))
      if (seen->insert(e.path().filename().string()).second) made = e.path().string();
    EXPECT_FALSE(made.empty());
    return made;
  }
};

// Backed up, the tree's path past the limit is a counted error named in the run log,
// the mount point one line naming it, and the run ends with errors (exit 2); restored,
// every other entry comes back with its name, contents, mode, owner, times,
// attributes, ACLs and links, folders' own included. After a chmod, chown, setfacl and
// setfattr, the next backup takes the files changed again, and its restore gives the
// new metadata.
TEST_F(KestrumAwkwardTree, BackedUpAndRestoredWithEveryDifferenceNamed) {
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  TreeMaker m(src);
  ASSERT_NO_FATAL_FAILURE(MakeAwkwardTree(m));
  // Folders down to 16,339 units, and below the last one entries past 16,383.
  m.Folder("deep");
  const std::vector<std::string> chain = MakeDeepChain(src + "/deep", 16339);
  const std::string longFolder(100, 'x'), longFile(60, 'y');
  {
    const int at = OpenChain(src + "/deep", chain);
    ASSERT_GE(at, 0);
    EXPECT_EQ(mkdirat(at, longFolder.c_str(), 0755), 0);
    for (const std::string& f : {longFile, std::string("near.txt")}) {
      const int fd = openat(at, f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(write(fd, "x\n", 2), 2);
      close(fd);
    }
    close(at);
  }
  ASSERT_NO_FATAL_FAILURE(Mount("mounted"));
  ASSERT_FALSE(HasFailure());

  fs::create_directories(t.path + "/set");
  // The restore folder's path is no longer than the source's: the chain restores.
  WriteFile(t.path + "/seed.txt", "set name = A\nset file = " + t.path + "/set/A.kbf\nsource folder = " + src +
                                      "\nbackup name = Back up\nrestore name = Restore\nrestore folder = " +
                                      restored + "\ndocuments = " + t.path + "/docs\nverify = no\n");
  RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
  ASSERT_EQ(r.status, 0) << r.out;

  std::string log;
  r = Run("Back up", &log);
  EXPECT_EQ(r.status, 2) << r.out << log;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("A: 2 errors, [0-9]+ files, "))) << r.out;
  EXPECT_EQ(log.find("Completed successfully."), std::string::npos) << log;
  using Named = std::set<std::pair<std::string, std::string>>;
  EXPECT_EQ(TooLongNamed(log), (Named{{chain.back(), longFolder}, {chain.back(), longFile}})) << log;
  // Differences are explained by the mount points the backup's log names, and only those.
  std::set<std::string> named = MountPointsNamed(log, top);
  EXPECT_EQ(named, std::set<std::string>{"mounted"}) << log;

  r = Run("Restore", &log);
  EXPECT_EQ(r.status, 0) << r.out << log;
  std::set<std::string> seen;
  const std::string first = LatestRestore(&seen);

  // The chain comes back folder by folder; below it, what was too long is missing.
  {
    const int a = OpenChain(src + "/deep", chain), b = OpenChain(first + "/deep", chain);
    EXPECT_GE(b, 0) << "the chain is not restored";
    if (a >= 0 && b >= 0) {
      struct stat sa, sb;
      EXPECT_EQ(fstatat(b, "near.txt", &sb, 0), 0);
      EXPECT_EQ(sb.st_size, 2);
      for (const std::string& n : {longFolder, longFile}) {
        EXPECT_EQ(fstatat(a, n.c_str(), &sa, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_NE(fstatat(b, n.c_str(), &sb, AT_SYMLINK_NOFOLLOW), 0) << n;
      }
      EXPECT_EQ(fstat(a, &sa), 0);
      EXPECT_EQ(fstat(b, &sb), 0);
      EXPECT_EQ(sa.st_mode, sb.st_mode);
      EXPECT_EQ(sa.st_mtim.tv_sec, sb.st_mtim.tv_sec);
    }
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  // The rest is compared whole (the chain passes what the comparer can read): every
  // difference is beneath the mount point the log names.
  ASSERT_NO_FATAL_FAILURE(RemoveKeepingTimes(src + "/deep", chain[0]));
  ASSERT_NO_FATAL_FAILURE(RemoveKeepingTimes(first + "/deep", chain[0]));
  const std::vector<std::string> diff = Differences(src, first);
  EXPECT_EQ(Unexplained(diff, named), std::vector<std::string>{});
  EXPECT_NE(std::find(diff.begin(), diff.end(), "missing mounted/inside.txt"), diff.end())
      << "the mount point's contents were taken";

  // Metadata only: the files changed are taken again, and only those; nothing is left
  // out this time but what is mounted (named, not an error): exit 0.
  const int before = Failures();
  const long changed = ChangeMetadata(m);
  ASSERT_EQ(Failures(), before) << "the changes could not all be made";
  r = Run("Back up", &log);
  EXPECT_EQ(r.status, 0) << r.out << log;
  EXPECT_EQ(FilesDone(r.out), changed) << r.out;
  named = MountPointsNamed(log, top);
  EXPECT_EQ(named, std::set<std::string>{"mounted"}) << log;
  r = Run("Restore", &log);
  EXPECT_EQ(r.status, 0) << r.out << log;
  const std::string second = LatestRestore(&seen);
  EXPECT_EQ(Unexplained(Differences(src, second), named), std::vector<std::string>{});
  struct stat st;
  ASSERT_EQ(stat((second + "/change/mode.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
