// Seeded selectors of PC conditions through the program: a backup takes exactly the
// files that find's tests list (last access since a day, no "cache" folder in the
// path, less the files marked offline); a selector of the archive attribute then
// takes what the first left, and after a change exactly the files changed.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "bench/treegen.h"
#include "footing/footing.h"
#include "hosttest.h"
#include "kestrumrun.h"
#include "setcalls.h"
#include "spine/fourchar.h"
#include "tree/treeclass.h"
#include "vaults/tests/arc_fixture.h"
#include "windows/winfiles.h"

namespace {

constexpr int kRunMs = 600000;  // a run's bound, for a slow sanitized build on a busy machine
constexpr char kZone[] = "NPT-5:45";
constexpr char kDay[] = "2026-06-01";          // the selector's day, local
constexpr time_t kBefore = 1767225600 + 3600;  // 2026-01-01 01:00 UTC
constexpr time_t kAfter = 1788220800 + 3600;   // 2026-09-01 01:00 UTC
constexpr char kOfflineName[] = "user.kestrum.attr";  // the Windows stand-in's stored attribute bits
constexpr uint32_t kOffline = 0x1000;

// The files ("/a/b" from the volume's root) the latest backup of the set at path
// wrote: those of its latest session of the volume (state sessions left aside).
std::set<std::string> LatestSessionFiles(const std::string& path) {
  std::set<std::string> out;
  SetCalls calls(path);
  EXPECT_EQ(calls.opened, 0);
  ModuleData* set = calls.set;
  std::vector<TDate> sessions, states;
  for (int32_t i = 0, n = int32_t(set->send("RSCt"_fc, 1)); i < n; ++i) {
    TDate date, state;
    EXPECT_EQ(set->send("RSEn"_fc, i, &date), 0);
    set->send("RSGS"_fc, &date, &state);
    sessions.push_back(date);
    states.push_back(state);
  }
  TDate latest;
  for (const TDate& d : sessions)
    if (std::find(states.begin(), states.end(), d) == states.end() && d > latest) latest = d;
  ModuleData* tree = nullptr;
  EXPECT_EQ(set->send("RSRq"_fc, &latest, intptr_t(1), &tree, 1), 0);
  const TreeNodes* t = tree ? TreeOf(tree) : nullptr;
  if (!t) return out;
  t->Walk(0, [&](int32_t f) {
    if (f >= 0) out.insert(NodeLinuxPath(t, f));
  });
  set->send("RSRe"_fc, &latest, intptr_t(1));
  return out;
}

// What find lists under folder with the tests given, as "/a/b".
std::set<std::string> Find(const std::string& folder, const std::string& tests) {
  std::set<std::string> out;
  const std::string cmd = "cd '" + folder + "' && TZ=" + kZone + " find . \\( -type f -o -type l \\) " + tests;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (!p) return out;
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    out.insert(text.substr(at + 1, end - at - 1));  // "./a/b" less its '.'
  return out;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

class PcSelectorEndToEnd : public testing::Test {
 protected:
  TempFolder t;
  const std::string src = t.path + "/src", settings = t.path + "/settings";

  void SetUp() override {
    setenv("TZ", kZone, 1);
    tzset();
    bench::TreeSpec spec;
    spec.seed = 61;
    spec.bytes = 2u << 20;
    spec.files = 200;
    bench::TreeFacts facts;
    std::string what;
    ASSERT_EQ(bench::GenerateTree(src, spec, &facts, &what), 0) << what;
    fs::create_directories(t.path + "/set");
  }
  RunResult Kestrum(std::vector<std::string> args) {
    args.insert(args.begin(), {"--settings", settings});
    return RunKestrum(args, t.path, {std::string("TZ=") + kZone}, kRunMs);
  }
  // Seeds set name with a backup script "Back up name" using the selector lines.
  void Seed(const std::string& name, const std::string& selector) {
    WriteFile(t.path + "/" + name + ".seed", "set name = " + name + "\nset file = " + t.path + "/set/" + name +
                                                 ".kbf\nsource folder = " + src + "\nbackup name = Back up " +
                                                 name + "\nrestore name = Restore " + name +
                                                 "\nrestore folder = " + t.path + "/restored\ndocuments = " +
                                                 t.path + "/docs\n" + selector);
    const RunResult r = Kestrum({"--seed", t.path + "/" + name + ".seed"});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // Runs the backup of set name: the files it wrote.
  std::set<std::string> BackUp(const std::string& name) {
    const RunResult r = Kestrum({"--run", t.path + "/docs/Back up " + name + ".krun"});
    EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
    EXPECT_NE(r.out.find("kestrum: 1 items done, 0 with errors, 0 failed"), std::string::npos) << r.out;
    return LatestSessionFiles(t.path + "/set/" + name + ".kbf");
  }
};

}  // namespace

TEST_F(PcSelectorEndToEnd, SeededConditionsTakeWhatFindLists) {
  // Some files below folders named "cache", at the top and deeper.
  std::string deeper;
  for (const auto& e : fs::directory_iterator(src))
    if (e.is_directory() && !e.is_symlink() && (deeper.empty() || e.path().string() < deeper)) deeper = e.path();
  ASSERT_FALSE(deeper.empty());
  for (const std::string& at : {src + "/cache", deeper + "/cache"})
    for (int i = 0; i < 4; ++i) WriteFile(at + "/kept " + std::to_string(i) + ".bin", std::string(100 + i, 'c'));
  // Every file's last access, two in three after the day; every seventh lone file offline.
  std::vector<std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(src))
    if (!e.is_directory() || e.is_symlink()) all.push_back(e.path().string());
  std::sort(all.begin(), all.end());
  std::set<std::string> offline;
  for (size_t i = 0; i < all.size(); ++i) {
    struct stat st {};
    ASSERT_EQ(lstat(all[i].c_str(), &st), 0);
    if (S_ISREG(st.st_mode) && st.st_nlink == 1 && i % 7 == 3) {
      const uint32_t bits = kOffline;
      if (setxattr(all[i].c_str(), kOfflineName, &bits, sizeof bits, 0) != 0)
        GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
      offline.insert(all[i].substr(src.size()));
    }
    const timespec times[2] = {{i % 3 ? kAfter : kBefore, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, all[i].c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << all[i];
  }
  ASSERT_FALSE(offline.empty());

  // The files accessed since the day, none in a cache folder, less the offline ones.
  std::set<std::string> want = Find(src, std::string("-newerat '") + kDay + " 00:00:00' ! -path '*/cache/*'");
  ASSERT_GT(want.size(), 20u);
  for (const std::string& f : offline) want.erase(f);
  ASSERT_NO_FATAL_FAILURE(Seed("Recent", "selector name = Recent\ninclude = accessed since " + std::string(kDay) +
                                             "\nexclude = path contains \\cache\\\nexclude = attribute offline\n"));
  const std::set<std::string> first = BackUp("Recent");
  EXPECT_EQ(first, want);

  // The archive attribute: what the first backup took has lost it (each name of a
  // file it took), the rest is taken now.
  ASSERT_NO_FATAL_FAILURE(Seed("Marked", "selector name = Marked\ninclude = attribute archive\n"));
  std::set<ino_t> taken;
  for (const std::string& f : first) taken.insert(InodeOf(src + f));
  std::set<std::string> rest;
  for (const std::string& f : Find(src, ""))
    if (!taken.count(InodeOf(src + f))) rest.insert(f);
  EXPECT_EQ(BackUp("Marked"), rest);

  // A few lone files rewritten and two added: exactly those are taken next.
  std::set<std::string> changed;
  for (size_t i = 1; i < all.size() && changed.size() < 5; i += 11) {
    struct stat st {};
    if (lstat(all[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
    fs::remove(all[i]);
    WriteFile(all[i], "rewritten " + std::to_string(i));
    changed.insert(all[i].substr(src.size()));
  }
  for (int i = 0; i < 2; ++i) {
    WriteFile(src + "/added/new " + std::to_string(i) + ".txt", std::string(50 + i, 'n'));
    changed.insert("/added/new " + std::to_string(i) + ".txt");
  }
  EXPECT_EQ(BackUp("Marked"), changed);
}
