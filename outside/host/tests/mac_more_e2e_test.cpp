// A Mac client's volume through the program, by run documents, against the
// simulated Mac client: an incremental takes only what changed and its snapshot
// holds the whole volume; the backup's verify names a flipped resource-fork byte
// and a changed type; a simulator killed mid-backup fails that volume alone and
// the set stays sound; kestrum killed mid-restore onto the client leaves no
// partial file once the client has ended the dropped transaction or started again.
#include <sys/inotify.h>
#include <sys/xattr.h>

#include <functional>
#include <map>
#include <thread>

#include "bench/macgen.h"
#include "macrun.h"

namespace {

using mac_e2e::kRunMs;

constexpr const char* kSetName = "Mac";
constexpr const char* kRestoreOnto = "Restore onto";

// One file's Mac contents: data fork, resource fork and Finder information.
struct MacFile {
  std::string data, rsrc, info;
  bool operator==(const MacFile&) const = default;
};

// Whether got is backup restored onto the client: forks byte for byte; the Finder
// information but for the catalog id (bytes 8-11), and the icon location and
// Finder flag bits 0 and 8, which a restore may clear.
bool RestoredAs(const MacFile& backup, const MacFile& got) {
  if (got.data != backup.data || got.rsrc != backup.rsrc || got.info.size() != backup.info.size()) return false;
  std::string a = backup.info, b = got.info;
  for (std::string* i : {&a, &b}) {
    if (i->size() != 60) continue;
    i->replace(8, 4, 4, '\0');
    i->replace(26, 4, 4, '\0');
    (*i)[24] = char((*i)[24] & ~0x01);
    (*i)[25] = char((*i)[25] & ~0x01);
  }
  return a == b;
}

std::string Attr(const std::string& path, const char* name) {
  std::string v(70000, '\0');
  const ssize_t n = lgetxattr(path.c_str(), name, v.data(), v.size());
  v.resize(n < 0 ? 0 : size_t(n));
  return v;
}

// Every regular file below folder by its path there, with its Mac contents.
std::map<std::string, MacFile> Capture(const std::string& folder) {
  std::map<std::string, MacFile> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    const std::string p = e.path().string();
    files[fs::relative(e.path(), folder).string()] =
        MacFile{ReadFile(p), Attr(p, "user.AFP_Resource"), Attr(p, "user.AFP_AfpInfo")};
  }
  return files;
}

// inotify over a tree's folders: events waited for with a bound.
class TreeWatch {
 public:
  explicit TreeWatch(uint32_t mask) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), mask_(mask) {
    EXPECT_GE(fd_, 0);
  }
  ~TreeWatch() { close(fd_); }
  // Watches folder and every folder below it.
  void AddTree(const std::string& folder) {
    Add(folder);
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_directory() && !e.is_symlink()) Add(e.path().string());
  }
  void Add(const std::string& folder) {
    const int wd = inotify_add_watch(fd_, folder.c_str(), mask_ | IN_CREATE | IN_ONLYDIR);
    if (wd >= 0) folders_[wd] = folder;
  }
  // Hands each event (its mask and path) to seen until it answers true: false when
  // the bound passed first. A folder made below a watched one is watched too.
  bool Until(const std::function<bool(uint32_t, const std::string&)>& seen, int boundMs = kRunMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
        for (char* at = buf; at < buf + n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(at);
          at += sizeof(inotify_event) + ev->len;
          const auto f = folders_.find(ev->wd);
          if (f == folders_.end()) continue;
          const std::string path = ev->len ? f->second + "/" + ev->name : f->second;
          if ((ev->mask & IN_CREATE) && (ev->mask & IN_ISDIR)) Add(path);
          if (seen(ev->mask, path)) return true;
        }
      }
    }
  }

 private:
  int fd_;
  uint32_t mask_;
  std::map<int, std::string> folders_;
};

// The pid of this process's kestrum child, or 0.
pid_t KestrumChild() {
  const std::string bin = fs::canonical(gKestrumBin).string();
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(e.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != getpid()) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec).string() == bin) return pid_t(std::stol(name));
  }
  return 0;
}

// Sorted regular files of the volume, the folders' custom-icon files left out.
std::vector<std::string> PlainFiles(const std::map<std::string, MacFile>& files) {
  std::vector<std::string> out;
  for (const auto& [rel, f] : files)
    if (fs::path(rel).filename().string().rfind("Icon", 0) != 0) out.push_back(rel);
  return out;
}

void MoveTime(const std::string& path, int seconds) {
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
  timespec ts[2] = {st.st_atim, st.st_mtim};
  ts[1].tv_sec += seconds;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The volume "HD" of the client, a generated Mac tree; the set "Mac" with its
// backup (verified), its restore into a server folder and its restore onto the client.
class MacMore : public mac_e2e::KestrumMac {
 protected:
  void Generate(unsigned files, uint64_t seed) {
    bench::MacTreeSpec spec;
    spec.seed = seed;
    spec.files = files;
    std::string what;
    ASSERT_EQ(bench::GenerateMacTree(vol, spec, &facts, &what), 0) << what;
  }
  // The client started with the test options given, paired, and the seed made.
  void StartAndSeed(const std::vector<std::string>& options = {}) {
    fs::create_directories(restored);
    ASSERT_NO_FATAL_FAILURE(Pair());
    ASSERT_NO_FATAL_FAILURE(StartClient({"HD=" + vol}, options));
    ASSERT_NO_FATAL_FAILURE(Seed("set name = " + std::string(kSetName) + "\nset file = " + t.path + "/set/" + kSetName +
                                 ".kbf\nbackup name = Back up\nrestore name = Restore\nrestore folder = " + restored +
                                 "\ndocuments = " + t.path + "/docs\n" + StationLines() +
                                 "client volume = HD\nclient restore name = " + kRestoreOnto +
                                 "\nclient restore volume = HD\nverify = yes\n"));
  }
  void SeedVolume(unsigned files, uint64_t seed) {
    ASSERT_NO_FATAL_FAILURE(Generate(files, seed));
    ASSERT_NO_FATAL_FAILURE(StartAndSeed());
  }
  // The run document of that name.
  RunResult Run(const std::string& document) { return Kestrum({"--run", t.path + "/docs/" + document + ".krun"}); }
  // Waits until every link the client admitted from its line mark on has ended.
  void WaitLinksEnded(size_t mark) {
    const std::string admitted = "admitted the link from ";
    const std::vector<std::string> lines = client->Lines();
    for (size_t i = mark; i < lines.size(); ++i) {
      const size_t from = lines[i].find(admitted);
      if (from == std::string::npos) continue;
      const size_t at = from + admitted.size();
      const std::string peer = lines[i].substr(at, lines[i].find(',', at) - at);
      EXPECT_NE(client->WaitLine("the link from " + peer + " ended", mark), "") << peer;
    }
  }

  const std::string vol = shm + "/HD", restored = shm + "/restored";
  bench::MacTreeFacts facts;
};

// 5% of the files changed (a third the data, a third the resource fork with the
// time, a third only the type), 200 added and 200 deleted: the incremental
// fetches those alone, and its snapshot restores into a server folder the whole
// volume as it now is.
TEST_F(MacMore, AnIncrementalFetchesOnlyWhatChangedAndItsSnapshotHoldsAll) {
  ASSERT_NO_FATAL_FAILURE(SeedVolume(2000, 1));
  RunResult r = Run("Back up");
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_EQ(FilesDone(r.out), long(facts.files)) << r.out;

  const std::vector<std::string> files = PlainFiles(Capture(vol));
  ASSERT_GE(files.size(), 1900u);
  constexpr size_t kChanged = 100, kAdded = 200, kDeleted = 200;
  const size_t step = files.size() / (kChanged + kDeleted);
  for (size_t i = 0; i < kChanged + kDeleted; ++i) {
    const std::string p = vol + "/" + files[i * step];
    if (i >= kChanged) {
      ASSERT_EQ(unlink(p.c_str()), 0) << p;
    } else if (i % 3 == 0) {
      WriteFile(p, ReadFile(p) + "changed");
      ASSERT_NO_FATAL_FAILURE(MoveTime(p, 60));
    } else if (i % 3 == 1) {
      std::string rsrc = Attr(p, "user.AFP_Resource");
      for (char& c : rsrc) c = char(c ^ 0x5a);
      rsrc += "new";
      ASSERT_EQ(lsetxattr(p.c_str(), "user.AFP_Resource", rsrc.data(), rsrc.size(), 0), 0) << p;
      ASSERT_NO_FATAL_FAILURE(MoveTime(p, 60));
    } else {
      std::string info = Attr(p, "user.AFP_AfpInfo");
      ASSERT_EQ(info.size(), 60u) << p;
      info.replace(16, 4, "KstT");
      ASSERT_EQ(lsetxattr(p.c_str(), "user.AFP_AfpInfo", info.data(), info.size(), 0), 0) << p;
    }
  }
  fs::create_directories(vol + "/Added");
  for (size_t i = 0; i < kAdded; ++i) {
    const std::string p = vol + (i % 2 ? "/Added/" : "/") + "New " + std::to_string(i);
    WriteFile(p, std::string(100 + i, char('a' + i % 26)));
    if (i % 4 == 1) {
      const std::string rsrc = "fork " + std::to_string(i);
      ASSERT_EQ(lsetxattr(p.c_str(), "user.AFP_Resource", rsrc.data(), rsrc.size(), 0), 0);
    }
  }

  r = Run("Back up");
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_EQ(FilesDone(r.out), long(kChanged + kAdded)) << r.out;
  EXPECT_EQ(RunLog(settings).find("Error"), std::string::npos) << RunLog(settings);

  r = Run("Restore");
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_EQ(MacDifferences(vol, restored + "/" + kSetName, false), std::vector<std::string>{});
}

// Changed between the backup's copy and its compare (held at the compare's start
// by the client): a flipped resource-fork byte is named with the start of its
// hashed piece, and a changed type with both types; the run ends with errors.
// (The hashes' pieces, 8 bytes per 4 KB and a short fork's 256 + 44, are
// checked byte for byte against a fake client in hfsdisk/tests/macvdump_test.cpp.)
TEST_F(MacMore, TheVerifyNamesAFlippedResourceForkByteAndAChangedType) {
  ASSERT_NO_FATAL_FAILURE(Generate(300, 7));
  // Two files of the root: one with a resource fork over 256 bytes, one with a type.
  std::string forked, typed;
  for (const auto& e : fs::directory_iterator(vol)) {
    if (!e.is_regular_file() || e.path().filename().string().rfind("Icon", 0) == 0) continue;
    const std::string p = e.path().string();
    if (forked.empty() && Attr(p, "user.AFP_Resource").size() > 300)
      forked = p;
    else if (typed.empty() && Attr(p, "user.AFP_AfpInfo").substr(16, 4) != std::string(4, '\0'))
      typed = p;
  }
  ASSERT_FALSE(forked.empty() || typed.empty());
  ASSERT_NO_FATAL_FAILURE(StartAndSeed({"--delay", "FstC=15000", "--delay", "FCmp=15000"}));

  TreeWatch logWatch(IN_MODIFY);
  logWatch.Add(settings);
  RunResult r;
  std::thread run([&] { r = Run("Back up"); });
  const bool verifying = logWatch.Until([&](uint32_t, const std::string&) {
    return RunLog(settings).find("Verifying \\g20603;HD on mac1") != std::string::npos;
  });
  if (verifying) {
    std::string rsrc = Attr(forked, "user.AFP_Resource");
    rsrc[280] = char(rsrc[280] ^ 0xff);
    EXPECT_EQ(lsetxattr(forked.c_str(), "user.AFP_Resource", rsrc.data(), rsrc.size(), 0), 0);
    std::string info = Attr(typed, "user.AFP_AfpInfo");
    info.replace(16, 4, "KstT");
    EXPECT_EQ(lsetxattr(typed.c_str(), "user.AFP_AfpInfo", info.data(), info.size(), 0), 0);
  }
  run.join();
  ASSERT_TRUE(verifying) << r.out << RunLog(settings);
  EXPECT_NE(r.status, 0) << r.out;
  const std::string log = RunLog(settings);
  // The backup's compare sends hashes of pieces of 4 KB (a resource fork's first 256
  // bytes are a piece of their own only in a copy's compare): the difference is told
  // at the start of the piece holding it, the fork's first byte after the data fork.
  const std::string at = std::to_string(fs::file_size(forked));
  EXPECT_NE(log.find(fs::path(forked).filename().string() + " has changed: its resource fork differs from byte " + at +
                     " on."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fs::path(typed).filename().string() + " has changed: its type was "), std::string::npos) << log;
  EXPECT_NE(log.find(" in the backup and is KstT on the volume."), std::string::npos) << log;
}

// The simulator killed while the backup fetches its files: the volume's item
// fails naming the client and the volume, the set reads back, and once the client
// is back the next backup succeeds and restores whole.
TEST_F(MacMore, ASimulatorKilledMidBackupFailsTheVolumeAndTheNextBackupSucceeds) {
  ASSERT_NO_FATAL_FAILURE(SeedVolume(3000, 11));
  TreeWatch reads(IN_ACCESS);
  reads.AddTree(vol);
  RunResult r;
  std::thread run([&] { r = Run("Back up"); });
  int read = 0;
  // Reads of files' data (a listing reads its folder too).
  const bool fetching = reads.Until(
      [&](uint32_t mask, const std::string&) { return (mask & IN_ACCESS) && !(mask & IN_ISDIR) && ++read >= 20; });
  if (fetching) {
    EXPECT_TRUE(KillClient());
  }
  run.join();
  ASSERT_TRUE(fetching) << r.out;
  ASSERT_TRUE(r.finished) << r.out;
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Back up: HD / " + std::string(kSetName) + ": failed"), std::string::npos) << r.out;
  const std::string log = RunLog(settings);
  EXPECT_NE(log.find("Backing up \\g20603;HD on mac1\r\n\t\tError:"), std::string::npos) << log;

  const RunResult v = Run(std::string(kSetName) + " verify");
  EXPECT_EQ(v.status, 0) << v.out << RunLog(settings);

  ASSERT_NO_FATAL_FAILURE(StartClient({"HD=" + vol}, {}, true));
  r = Run("Back up");
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  r = Run("Restore");
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  EXPECT_EQ(MacDifferences(vol, restored + "/" + kSetName, false), std::vector<std::string>{});
}

// kestrum killed while it restores onto the client, each restore into a new folder
// of its own: once the client has ended the dropped transaction (or, killed too,
// has started again) no partial copy is left; each file restored so far is whole,
// the volume's own files are as they were; a new restore then comes back whole.
TEST_F(MacMore, KestrumKilledMidRestoreOntoTheClientLeavesNoPartialFile) {
  ASSERT_NO_FATAL_FAILURE(SeedVolume(1500, 13));
  RunResult r = Run("Back up");
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  const std::map<std::string, MacFile> before = Capture(vol);
  // The restores' folders: the set's name, then free names the client gives.
  const std::vector<std::string> folders = {kSetName, kSetName + std::string("-1"), kSetName + std::string("-2")};
  const auto restoredFolder = [&](const std::string& rel) -> std::string {
    for (const std::string& f : folders)
      if (rel.rfind(f + "/", 0) == 0) return f;
    return "";
  };

  for (const bool clientKilled : {false, true}) {
    SCOPED_TRACE(clientKilled ? "the client killed too" : "the client ends the link");
    const std::string into = vol + "/" + folders[clientKilled ? 1 : 0] + "/";
    TreeWatch renames(IN_MOVED_TO);
    renames.Add(vol);
    const size_t mark = client->Mark();
    std::thread run([&] { r = Run(kRestoreOnto); });
    int renamed = 0;
    const bool restoring = renames.Until([&](uint32_t mask, const std::string& path) {
      return (mask & IN_MOVED_TO) && path.rfind(into, 0) == 0 && ++renamed >= 5;
    });
    const pid_t kestrum = restoring ? KestrumChild() : 0;
    if (kestrum > 0) {
      EXPECT_EQ(kill(kestrum, SIGKILL), 0);
    }
    run.join();
    ASSERT_TRUE(restoring) << r.out;
    ASSERT_GT(kestrum, 0);
    EXPECT_NE(r.status, 0) << r.out;
    if (clientKilled) {
      // Its links die with it, leaving what they wrote; the next start sweeps it.
      ASSERT_TRUE(KillClient());
      ASSERT_NO_FATAL_FAILURE(StartClient({"HD=" + vol}, {}, true));
    } else {
      // The client ends each link it served, taking the partial copy away.
      ASSERT_NO_FATAL_FAILURE(WaitLinksEnded(mark));
    }

    const std::map<std::string, MacFile> after = Capture(vol);
    size_t whole = 0;
    for (const auto& [rel, f] : after) {
      SCOPED_TRACE(rel);
      EXPECT_EQ(fs::path(rel).filename().string().find(".kestrum-part-"), std::string::npos);
      const std::string top = restoredFolder(rel);
      if (top.empty()) {
        EXPECT_TRUE(before.count(rel) && before.at(rel) == f) << "the volume's own file changed";
        continue;
      }
      const auto was = before.find(rel.substr(top.size() + 1));
      ASSERT_NE(was, before.end());
      EXPECT_TRUE(RestoredAs(was->second, f)) << "a restored file differs from its backup";
      whole += vol + "/" + rel == into + rel.substr(top.size() + 1);
    }
    EXPECT_GE(whole, 5u);
    EXPECT_LT(whole, before.size()) << "the restore was not caught mid-way";
    for (const auto& [rel, f] : before) EXPECT_TRUE(after.count(rel)) << rel;
  }

  r = Run(kRestoreOnto);
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  const std::map<std::string, MacFile> again = Capture(vol + "/" + folders[2]);
  EXPECT_EQ(again.size(), before.size());
  for (const auto& [rel, f] : before) EXPECT_TRUE(again.count(rel) && RestoredAs(f, again.at(rel))) << rel;
}

}  // namespace
