// The client tests' fixture: kestrum with a settings folder of its own, and clientd
// on a loopback address (127.0.0.2) with its drive D: over the memory file system;
// further clients on addresses of their own, each with its own settings and drive table.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bench/sample.h"
#include "clientd/tests/daemon_fixture.h"
#include "hosttest.h"
#include "kestrumrun.h"

namespace client_e2e {

constexpr int kRunMs = 600000;  // a run's bound, for a slow sanitized build on a busy machine

// kestrum's run in folder (its working folder) with settings: its output, then its
// error output; a sanitizer's report there fails the test.
inline RunResult RunKestrumIn(const std::string& folder, const std::string& settings, std::vector<std::string> args) {
  args.insert(args.begin(), {"--settings", settings});
  RunResult r = RunKestrum(args, folder, {"TZ=NPT-5:45"}, kRunMs, false, folder + "/errors.txt");
  const std::string errors = ReadFile(folder + "/errors.txt");
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  r.out += errors;
  return r;
}

// The seed of one client under folder: set, documents and scripts there, the client's
// own lines (clientLines, each ending in a newline), its D:\base folders.
inline std::string SeedText(const std::string& folder, const std::string& base, const std::string& clientLines) {
  return "set name = Client\nset file = " + folder +
         "/set/Client.kbf\nbackup name = Back up\nrestore name = Restore\n"
         "documents = " + folder + "/docs\n" + clientLines + "client folder = D:\\" + base +
         "\\data\nclient restore folder = D:\\" + base + "\\back\ncompression = yes\nverify = yes\n";
}

class KestrumClient : public testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    // The client lists a drive that is a volume of its own: D: over the memory file
    // system, the test's folders in a folder of it.
    ASSERT_EQ(mkdir(drive.c_str(), 0700), 0) << drive;
    fs::create_directories(drive + "/back");
    fs::create_directories(t.path + "/set");
    chmod(t.path.c_str(), 0755);
    daemon = std::make_unique<clientd_test::Daemon>(t.path, "127.0.0.2", "name = pc1\n");
    courier_test::MakeClientState(t.path, {{u"D:", "/dev/shm"}});
  }
  void TearDown() override {
    daemon.reset();
    std::error_code ec;
    fs::remove_all(drive, ec);
    for (Other& o : others) {
      o.daemon.reset();
      fs::remove_all(o.drive, ec);
    }
  }
  // kestrum's run: its output, then its error output.
  RunResult Kestrum(std::vector<std::string> args) { return RunKestrumIn(t.path, settings, std::move(args)); }
  // The server's fingerprint (kestrum --id), pinned by the client.
  void Pair() {
    const RunResult id = Kestrum({"--id"});
    ASSERT_EQ(id.status, 0) << id.out;
    std::string fp = id.out.substr(0, id.out.find('\n'));
    ASSERT_EQ(fp.size(), 64u) << id.out;
    ASSERT_TRUE(daemon->Pair(fp));
  }
  void Seed(const std::string& address, const std::string& key) {
    WriteFile(t.path + "/seed.txt",
              SeedText(t.path, base, "client name = pc1\nclient address = " + address + "\nclient key = " + key + "\n"));
  }

  // A sample on the client's D:, paired and seeded, with the further clients.
  void SeedSample(bench::SampleSpec spec = {63, 2}) {
    std::string what;
    ASSERT_EQ(bench::GenerateSample(drive + "/data", spec, &facts, &what), 0) << what;
    ASSERT_NO_FATAL_FAILURE(SeedData());
  }
  // The client's data folder as it stands, paired and seeded, with the further clients.
  void SeedData() {
    ASSERT_NO_FATAL_FAILURE(Pair());
    ASSERT_TRUE(daemon->Start());
    Seed(daemon->address() + ":" + std::to_string(daemon->port()), daemon->Id());
    for (Other& o : others) AddToSeed(o);
    const RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
    ASSERT_EQ(r.status, 0) << r.out << ReadFile(settings + "/debug.log");
  }

  // A further client: clientd named name on address, its settings and its D: under the
  // test's folder, a sample (seed) in its drive's data folder, paired and started; its block of the seed is added to seed.txt by AddToSeed.
  struct Other {
    std::string name, drive, data;  // drive: its D:, data: the folder backed up
    std::unique_ptr<clientd_test::Daemon> daemon;
  };
  Other& AddClient(const std::string& name, const std::string& address, uint64_t seed) {
    Other& o = others.emplace_back();
    o.name = name;
    // Its D: is a volume other than the first client's (the root file system), its
    // folders the test's own.
    const std::string folder = t.path + "/" + name;
    o.drive = folder + "/drive";
    o.data = o.drive + "/data";
    fs::create_directories(o.drive + "/back");
    o.daemon = std::make_unique<clientd_test::Daemon>(folder, address, "name = " + name + "\n");
    courier_test::MakeClientState(folder, {{u"D:", "/"}});
    bench::SampleSpec spec;
    spec.seed = seed;
    spec.mib = 2;
    bench::SampleFacts facts;
    std::string what;
    EXPECT_EQ(bench::GenerateSample(o.data, spec, &facts, &what), 0) << what;
    ShiftFixedTimes(o.data);
    const RunResult id = Kestrum({"--id"});
    EXPECT_TRUE(o.daemon->Pair(id.out.substr(0, id.out.find('\n'))));
    EXPECT_TRUE(o.daemon->Start());
    return o;
  }
  // The sample's fixed times (its times folder) moved by a second: a backup takes a
  // file of the same name, size and last-write time as one already in the set, so
  // two clients' samples must not share such files with other contents.
  static void ShiftFixedTimes(const std::string& data) {
    for (const auto& e : fs::directory_iterator(data + "/times")) {
      struct stat st;
      ASSERT_EQ(lstat(e.path().c_str(), &st), 0) << e.path();
      if (S_ISDIR(st.st_mode)) continue;
      timespec ts[2] = {st.st_atim, st.st_mtim};
      ts[1].tv_sec += ts[1].tv_sec > 0 ? -1 : 1;
      ASSERT_EQ(utimensat(AT_FDCWD, e.path().c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << e.path();
    }
  }
  // Adds the client's block to seed.txt: the backup takes its data folder too, and a
  // restore script of its own restores it into its back folder.
  void AddToSeed(Other& o) {
    WriteFile(t.path + "/seed.txt", ReadFile(t.path + "/seed.txt") + "client name = " + o.name +
                                        "\nclient address = " + o.daemon->address() + ":" +
                                        std::to_string(o.daemon->port()) + "\nclient key = " + o.daemon->Id() +
                                        "\nclient folder = " + ClientPath(o.data) + "\nclient restore folder = " +
                                        ClientPath(o.drive + "/back") + "\n");
  }
  // A folder under the root file system as a further client's D: path.
  static std::string ClientPath(std::string folder) {
    for (char& c : folder)
      if (c == '/') c = '\\';
    return "D:" + folder;
  }

  TempFolder t;
  bench::SampleFacts facts;  // the first client's sample
  const std::string base = "kestrum-client-" + std::to_string(getpid());
  const std::string drive = "/dev/shm/" + base, settings = t.path + "/settings";
  std::unique_ptr<clientd_test::Daemon> daemon;
  std::deque<Other> others;
};

}  // namespace client_e2e
