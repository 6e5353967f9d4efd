// Two clients in one backup, and a client whose daemon or courier is killed
// mid-backup: the other client is still backed up, the set stays sound, and the
// next run after a restart succeeds.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "clientrun.h"
#include "treediff.h"

namespace {

// The kills and the link taken down wait for the progress line of the client's files,
// which the optimized build's few-second backup may finish before: run in the
// sanitized build only, until the client can be held mid-backup.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSlowEnoughToCatch = true;
#else
constexpr bool kSlowEnoughToCatch = false;
#endif

using client_e2e::KestrumClient;
using client_e2e::kRunMs;

class ClientFaults : public KestrumClient {
 protected:
  // The folder the restore script named made in back (the only one there).
  std::string Restored(const std::string& script, const std::string& back) {
    const RunResult r = Kestrum({"--run", t.path + "/docs/" + script + ".krun"});
    EXPECT_EQ(r.status, 0) << r.out << RunLog(settings);
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(back)) made.push_back(e.path().string());
    EXPECT_EQ(made.size(), 1u) << testing::PrintToString(made);
    return made.empty() ? "" : made.back();
  }
  // Restores each client's latest snapshot onto it: each equals its source.
  void ExpectBothRestored() {
    EXPECT_EQ(Differences(drive + "/data", Restored("Restore", drive + "/back")), std::vector<std::string>{});
    Other& o = others.front();
    EXPECT_EQ(Differences(o.data, Restored("Restore " + o.name, o.drive + "/back")),
              std::vector<std::string>{});
  }
  // The set opens, reads back and its catalog holds only what its data file holds.
  void ExpectSetSound() {
    const RunResult v = Kestrum({"--run", t.path + "/docs/Client verify.krun"});
    EXPECT_EQ(v.status, 0) << v.out << RunLog(settings);
  }

  // pc1's clientd (or its courier) killed with SIGKILL while the backup reads pc1's
  // files (the first source): pc1's source fails, pc2's is backed up, the set is sound;
  // with clientd running again the next backup succeeds and both restore.
  void KillMidBackup(bool courierOnly) {
    if (!kSlowEnoughToCatch) GTEST_SKIP() << "needs the sanitized build's slower backup to be caught mid-way";
    AddClient("pc2", "127.0.0.3", 64);
    ASSERT_NO_FATAL_FAILURE(SeedSample());
    daemon->KeepPort();
    const size_t mark = daemon->Mark();
    bool killed = false;
    // The progress line once pc1's files come: "items done: 0, ...; Back up: N files".
    static const std::regex reading(R"(items done: 0, [^;]*; Back up: [1-9][0-9]* files)");
    const auto onOutput = [&](const std::string& out) {
      if (killed || !std::regex_search(out, reading)) return;
      killed = true;
      if (!courierOnly) return daemon->Stop(SIGKILL);
      // The courier of the last link clientd started.
      pid_t courier = 0;
      const std::vector<std::string> lines = daemon->Lines();
      for (size_t i = mark; i < lines.size(); ++i)
        if (const size_t at = lines[i].find("courier "); at != std::string::npos && lines[i].find(" started") != std::string::npos)
          courier = std::atoi(lines[i].c_str() + at + 8);
      ASSERT_GT(courier, 0);
      EXPECT_EQ(kill(courier, SIGKILL), 0);
    };
    const RunResult r = RunKestrum({"--settings", settings, "--run", t.path + "/docs/Back up.krun"}, t.path,
                                   {"TZ=NPT-5:45"}, kRunMs, false, t.path + "/errors.txt", {}, uid_t(-1), gid_t(-1),
                                   onOutput);
    ASSERT_TRUE(killed) << r.out;
    ASSERT_TRUE(r.finished) << r.out;
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Back up: data / Client: failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("kestrum: 1 items done, 0 with errors, 1 failed"), std::string::npos) << r.out;
    // The link to the client was lost (-533).
    const std::string log = RunLog(settings);
    EXPECT_NE(log.find("Backing up \\g20608;data on pc1\r\n\t\tError:\r\n\t\tThe source failed (error -533)"),
              std::string::npos)
        << log;
    ExpectSetSound();
    // pc2's snapshot restores in full.
    Other& o = others.front();
    EXPECT_EQ(Differences(o.data, Restored("Restore " + o.name, o.drive + "/back")), std::vector<std::string>{});
    fs::remove_all(o.drive + "/back");
    fs::create_directories(o.drive + "/back");

    if (!courierOnly) {
      ASSERT_TRUE(daemon->Start());
    }
    const RunResult again = Kestrum({"--run", t.path + "/docs/Back up.krun"});
    ASSERT_EQ(again.status, 0) << again.out << RunLog(settings);
    ExpectSetSound();
    ExpectBothRestored();
  }
};

// This thread's network namespace: new ones entered, the first given back at the end.
class Namespaces {
 public:
  Namespaces() : first_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {}
  ~Namespaces() {
    if (first_ >= 0) setns(first_, CLONE_NEWNET);
    for (int fd : made_) close(fd);
    if (first_ >= 0) close(first_);
  }
  // Enters a new namespace with its loopback up: its index, or -1 with why.
  int Enter(std::string* why) {
    if (unshare(CLONE_NEWNET) != 0) return *why = std::string("no network namespace here: ") + strerror(errno), -1;
    made_.push_back(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (Ip({"link", "set", "lo", "up"}) != 0) return *why = "ip link set lo up failed", -1;
    return int(made_.size()) - 1;
  }
  bool Back(int index) { return setns(made_[size_t(index)], CLONE_NEWNET) == 0; }
  // The namespace as a path another process can open.
  std::string Path(int index) const { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(made_[size_t(index)]); }
  // ip with args, in this thread's namespace: its exit status.
  static int Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/ip");
    std::string out;
    return clientd_test::RunCapture(args, &out);
  }

 private:
  int first_;
  std::vector<int> made_;
};

// A client in a network namespace of its own, joined to the server's by a veth
// pair: the link goes down while the backup reads its files, and the source ends
// with the time-out error.
TEST_F(ClientFaults, AClientWhoseLinkGoesDownEndsWithTheTimeOut) {
  if (!kSlowEnoughToCatch) GTEST_SKIP() << "needs the sanitized build's slower backup to be caught mid-way";
  if (getuid() != 0) GTEST_SKIP() << "namespaces need root";
  Namespaces ns;
  std::string why;
  const int server = ns.Enter(&why);
  if (server < 0) GTEST_SKIP() << why;
  // The client's namespace: its end of the pair, and clientd started in it.
  ASSERT_GE(ns.Enter(&why), 0) << why;
  ASSERT_EQ(Namespaces::Ip({"link", "add", "kc", "type", "veth", "peer", "name", "ks", "netns", ns.Path(server)}), 0);
  ASSERT_EQ(Namespaces::Ip({"addr", "add", "10.79.1.2/24", "dev", "kc"}), 0);
  ASSERT_EQ(Namespaces::Ip({"link", "set", "kc", "up"}), 0);
  daemon.reset();
  daemon = std::make_unique<clientd_test::Daemon>(t.path, "10.79.1.2", "name = pc1\n");
  courier_test::MakeClientState(t.path, {{u"D:", "/dev/shm"}});
  ASSERT_NO_FATAL_FAILURE(SeedSample({63, 8}));
  ASSERT_TRUE(ns.Back(server));
  ASSERT_EQ(Namespaces::Ip({"addr", "add", "10.79.1.1/24", "dev", "ks"}), 0);
  ASSERT_EQ(Namespaces::Ip({"link", "set", "ks", "up"}), 0);
  WriteFile(settings + "/options.txt", "NtWt 3000\n");

  bool down = false;
  static const std::regex reading(R"(items done: 0, [^;]*; Back up: [1-9][0-9]* files)");
  const auto onOutput = [&](const std::string& out) {
    if (down || !std::regex_search(out, reading)) return;
    down = true;
    EXPECT_EQ(Namespaces::Ip({"link", "set", "ks", "down"}), 0);
  };
  const RunResult r = RunKestrum({"--settings", settings, "--run", t.path + "/docs/Back up.krun"}, t.path,
                                 {"TZ=NPT-5:45"}, kRunMs, false, t.path + "/errors.txt", {}, uid_t(-1), gid_t(-1),
                                 onOutput);
  ASSERT_TRUE(down) << r.out;
  ASSERT_TRUE(r.finished) << r.out;
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Back up: data / Client: failed"), std::string::npos) << r.out;
  const std::string log = RunLog(settings);
  EXPECT_NE(log.find("Backing up \\g20608;data on pc1\r\n\t\tError:\r\n\t\tThe source failed (error -532)"),
            std::string::npos)
      << log;
  ExpectSetSound();
}

// Both clients' folders in one backup script: a session of each is recorded, and
// each restores onto its own client.
TEST_F(ClientFaults, TwoClientsAreBackedUpTogetherAndEachRestoredOntoItsOwn) {
  AddClient("pc2", "127.0.0.3", 64);
  ASSERT_NO_FATAL_FAILURE(SeedSample());
  const RunResult r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings) << ReadFile(settings + "/debug.log");
  EXPECT_NE(r.out.find("kestrum: 2 items done, 0 with errors, 0 failed"), std::string::npos) << r.out;
  const std::string log = RunLog(settings);
  for (const char* pc : {"Backing up \\g20608;data on pc1", "Backing up \\g20608;data on pc2"}) EXPECT_NE(log.find(pc), std::string::npos) << pc << log;
  ExpectSetSound();
  ExpectBothRestored();
}

TEST_F(ClientFaults, AKilledClientdFailsItsSourceAlone) { KillMidBackup(false); }

TEST_F(ClientFaults, AKilledCourierFailsItsSourceAlone) { KillMidBackup(true); }

}  // namespace
