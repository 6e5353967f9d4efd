// A tree backed up from an NTFS drive and restored by the program onto a drive the
// settings declare FAT32: names FAT refuses become legal, names that then meet (or
// meet up to case) are numbered, last-write times go to even seconds through the
// zone's offset. Restored onto a drive declared NTFS it is the tree. (A restore writes
// no access times: their cut to the day shows in the converter's own tests.)
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <regex>

#include "bench/treegen.h"
#include "hosttest.h"
#include "kestrumrun.h"
#include "treediff.h"

namespace {

constexpr int kRunMs = 600000;  // a run's bound, for a slow sanitized build on a busy machine
constexpr int64_t kMarch5 = 1709596800;  // 2024-03-05 00:00:00 UTC

// The awkward names of folder "odd" as made on Linux, and what the FAT32 restore
// names them (its text is its own name).
const std::vector<std::pair<std::string, std::string>> kOdd = {
    {"plain.txt", "plain.txt"},   {"a:b.txt", "a-b.txt"},      {"x-", "x-"},
    {"x*", "x--1"},               {"x?", "x--2"},              {"trail ", "trail-"},
    {"trail.", "trail--1"},       {"CASE.TXT", "CASE.TXT"},    {"Case.txt", "Case-1.txt"},
    {"case.txt", "case-2.txt"},   {"tab\tname", "tab-name"},   {"\xE2\x82\xAC" "uro.txt", "-uro.txt"},
    {"d-X/in.txt", "d-X/in.txt"}, {"d|x/in.txt", "d-x-1/in.txt"},
};

std::string Made(const std::string& out) {
  std::smatch m;
  static const std::regex made(": done, into ([^\n]*)\n");
  return std::regex_search(out, m, made) ? m[1].str() : "";
}

class PcTreeRestore : public testing::Test {
 protected:
  TempFolder t;
  const std::string src = t.path + "/src";
  std::vector<std::string> mounted;

  static void SetTimes(const std::string& path, int64_t write, long writeNs, int64_t access) {
    const timespec ts[2] = {{access, 0}, {write, writeNs}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  // A tmpfs mounted on folder (made).
  void Mount(const std::string& folder) {
    fs::create_directories(folder);
    ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0755"), 0)
        << std::strerror(errno);
    mounted.push_back(folder);
  }

  // Backs src up into set name and restores it (mode 2) onto the drive t.path/name,
  // a tmpfs whose file system the settings declare as fs: the folder the restore made.
  // With sourceFs, src is copied onto a drive of that file system and backed up there.
  std::string BackUpAndRestore(const std::string& name, const std::string& fs, const std::string& sourceFs = "") {
    const std::string drive = t.path + "/" + name, settings = t.path + "/settings-" + name;
    const std::string docs = t.path + "/docs-" + name;
    std::string source = src, declared = drive + " = " + fs + "\n";
    if (!sourceFs.empty()) {
      source = t.path + "/src-" + name;
      Mount(source);
      EXPECT_EQ(system(("cp -a '" + src + "/.' '" + source + "'").c_str()), 0);
      declared += source + " = " + sourceFs + "\n";
    }
    Mount(drive);
    fs::create_directories(drive + "/restored");
    fs::create_directories(settings);
    fs::permissions(settings, fs::perms::owner_all);
    WriteFile(settings + "/drives.txt", "# the drives\n" + declared);
    WriteFile(t.path + "/seed.txt", "set name = " + name + "\nset file = " + t.path + "/" + name +
                                        ".kbf\nsource folder = " + source +
                                        "\nbackup name = Back up\nrestore name = Restore\nrestore folder = " +
                                        drive + "/restored\ndocuments = " + docs + "\n");
    // One hour east of Greenwich: the trees' GMT offset is -60.
    const auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"--settings", settings});
      return RunKestrum(args, t.path, {"TZ=CET-1"}, kRunMs);
    };
    RunResult r = run({"--seed", t.path + "/seed.txt"});
    EXPECT_EQ(r.status, 0) << r.out;
    r = run({"--run", docs + "/Back up.krun"});
    EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
    r = run({"--run", docs + "/Restore.krun"});
    EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
    const std::string made = Made(r.out);
    EXPECT_FALSE(made.empty()) << r.out;
    return made;
  }

  void TearDown() override {
    for (const std::string& m : mounted) EXPECT_EQ(umount2(m.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  }

  void SetUp() override {
    // A drive is a file system's mount point: tmpfs mounts of this process's own.
    if (geteuid() != 0) GTEST_SKIP() << "the restore drives are mount points: mounting needs root";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    bench::TreeSpec spec;
    spec.seed = 71;
    spec.bytes = 1u << 20;
    spec.files = 60;
    bench::TreeFacts facts;
    std::string what;
    fs::create_directories(src);
    ASSERT_EQ(bench::GenerateTree(src + "/gen", spec, &facts, &what), 0) << what;
    for (const auto& [name, fat] : kOdd) {
      WriteFile(src + "/odd/" + name, name);
      // 10:00:01.5 written, 10:00:01 read.
      SetTimes(src + "/odd/" + name, kMarch5 + 10 * 3600 + 1, 500000000, kMarch5 + 10 * 3600 + 1);
    }
    // Odd seconds and times of day on every generated file.
    for (const auto& e : fs::recursive_directory_iterator(src + "/gen"))
      if (e.is_regular_file() && !e.is_symlink()) SetTimes(e.path(), kMarch5 + 12345, 678, kMarch5 + 54321);
  }
};

// A name as FAT32 takes it: the euro sign, which the generated names hold, is refused.
std::string OnFat(std::string name) {
  for (size_t at; (at = name.find("\xE2\x82\xAC")) != std::string::npos;) name.replace(at, 3, "-");
  return name;
}

struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

}  // namespace

TEST_F(PcTreeRestore, OntoFat32NamesAndTimesFollowTheDriveOntoNtfsNothingChanges) {
  const std::string fat = BackUpAndRestore("fat", "FAT32") + "/";
  ASSERT_FALSE(fat == "/");
  // Every awkward name legal and apart from its siblings, the text its own.
  std::set<std::string> want;
  for (const auto& [name, legal] : kOdd) {
    SCOPED_TRACE(name);
    // 10:00:01.5 universal became 11:00:02 local in the FAT32 tree, written back in
    // universal time through the zone: 10:00:02 (09:00:02 had the shift been left out).
    const struct stat st = Stat(fat + "odd/" + legal);
    EXPECT_EQ(st.st_mtim.tv_sec, kMarch5 + 10 * 3600 + 2);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(ReadFile(fat + "odd/" + legal), name);
    want.insert("odd/" + legal);
    const std::string parent = fs::path(legal).parent_path().string();
    if (!parent.empty()) want.insert("odd/" + parent);
  }
  std::set<std::string> odd;
  for (const std::string& p : ListTree(fat + "odd")) odd.insert("odd/" + p);
  EXPECT_EQ(odd, want);
  // Every generated file is there under its name, its times made FAT's.
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(src + "/gen")) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    ++files;
    const std::string rel = fs::relative(e.path(), src).string();
    const struct stat st = Stat(fat + OnFat(rel));
    EXPECT_EQ(st.st_mtim.tv_sec, kMarch5 + 12346) << rel;
    EXPECT_EQ(st.st_mtim.tv_nsec, 0) << rel;
  }
  EXPECT_GT(files, 50u);

  // Onto a drive declared NTFS: the tree as it was.
  const std::string ntfs = BackUpAndRestore("ntfs", "NTFS");
  for (const auto& [name, legal] : kOdd) {
    const struct stat st = Stat(ntfs + "/odd/" + name);
    EXPECT_EQ(st.st_mtim.tv_sec, kMarch5 + 10 * 3600 + 1) << name;
    EXPECT_EQ(st.st_mtim.tv_nsec, 500000000) << name;
  }
  EXPECT_EQ(Differences(src, ntfs), std::vector<std::string>{});
}

// From a FAT drive onto a FAT32 drive the tree's node space is copied: every name as
// it was, every last-write time as the FAT drive gave it (already in even seconds).
TEST_F(PcTreeRestore, FromFatOntoFat32NothingChanges) {
  const std::string made = BackUpAndRestore("fat32", "FAT32", "FAT");
  // Every name as it was: each entry of the restore is one of the tree's, and each of
  // the tree's is restored but for symbolic links (a FAT drive holds none: the backup
  // read what they name).
  std::vector<std::string> extra, missing;
  struct stat st;
  for (const std::string& rel : ListTree(made))
    if (lstat((src + "/" + rel).c_str(), &st) != 0) extra.push_back(rel);
  for (auto e = fs::recursive_directory_iterator(src); e != fs::recursive_directory_iterator(); ++e) {
    const std::string rel = fs::relative(e->path(), src).string();
    if (e->is_symlink()) continue;
    if (lstat((made + "/" + rel).c_str(), &st) != 0) missing.push_back(rel);
  }
  EXPECT_EQ(extra, std::vector<std::string>{});
  EXPECT_EQ(missing, std::vector<std::string>{});
  for (const auto& [name, legal] : kOdd) {
    EXPECT_EQ(Stat(made + "/odd/" + name).st_mtim.tv_sec, kMarch5 + 10 * 3600 + 2) << name;
    EXPECT_EQ(ReadFile(made + "/odd/" + name), name);
  }
  for (const auto& e : fs::recursive_directory_iterator(src + "/gen")) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    const struct stat st = Stat(made + "/" + fs::relative(e.path(), src).string());
    EXPECT_EQ(st.st_mtim.tv_sec, kMarch5 + 12346) << e.path();
    EXPECT_EQ(st.st_mtim.tv_nsec, 0) << e.path();
  }
}
