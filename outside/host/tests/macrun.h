// The Mac client tests' fixture: kestrum with a settings folder of its own, and the
// simulated Mac client macclientd on a loopback address (127.0.0.2) serving folders
// of the memory file system as its volumes, started here and ended by its pid.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/treecmp.h"
#include "clientd/tests/childlines.h"
#include "hosttest.h"
#include "kestrumrun.h"

namespace mac_e2e {

constexpr int kRunMs = 600000;  // a run's bound, for a slow sanitized build on a busy machine
constexpr auto kChildBound = std::chrono::milliseconds(60000);
// Both sides read Mac dates as local times: they run in the same zone.
constexpr char kZone[] = "TZ=NPT-5:45";

class KestrumMac : public testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    // The compares read Mac dates in the zone both sides run in.
    if (const char* zone = getenv("TZ")) savedZone_ = zone;
    setenv("TZ", kZone + 3, 1);
    tzset();
    ASSERT_EQ(mkdir(shm.c_str(), 0700), 0) << shm;
    chmod(t.path.c_str(), 0755);
    mkdir(state.c_str(), 0700);
    fs::create_directories(t.path + "/set");
  }
  void TearDown() override {
    StopClient();
    std::error_code ec;
    fs::remove_all(shm, ec);
    if (savedZone_.empty()) unsetenv("TZ");
    else setenv("TZ", savedZone_.c_str(), 1);
    tzset();
  }

  // kestrum's run with the fixture's settings: its output, then its error output; a
  // sanitizer's report there fails the test.
  RunResult Kestrum(std::vector<std::string> args, const std::string& settingsFolder = "") {
    args.insert(args.begin(), {"--settings", settingsFolder.empty() ? settings : settingsFolder});
    RunResult r = RunKestrum(args, t.path, {kZone}, kRunMs, false, t.path + "/errors.txt");
    const std::string errors = ReadFile(t.path + "/errors.txt");
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error:"), std::string::npos) << errors;
    r.out += errors;
    return r;
  }

  // macclientd's one-shot commands (--id, --pair): its exit status, its output in *out.
  int MacClientOnce(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> all = {MACCLIENTD_BIN, "--state", state};
    all.insert(all.end(), args.begin(), args.end());
    return RunCapture(all, out);
  }
  // The client's certificate fingerprint.
  std::string ClientKey() {
    std::string out;
    EXPECT_EQ(MacClientOnce({"--id"}, &out), 0) << out;
    return out.substr(0, out.find('\n'));
  }
  // The client pins the server of the settings folder (kestrum --id).
  void Pair(const std::string& settingsFolder = "") {
    const RunResult id = Kestrum({"--id"}, settingsFolder);
    ASSERT_EQ(id.status, 0) << id.out;
    const std::string fp = id.out.substr(0, id.out.find('\n'));
    ASSERT_EQ(fp.size(), 64u) << id.out;
    std::string out;
    ASSERT_EQ(MacClientOnce({"--pair", fp}, &out), 0) << out;
  }
  // Starts the client on 127.0.0.2 serving volumes ("NAME=FOLDER[,startup]..."),
  // in the test's zone, with the test options given; samePort: on the port of its
  // last start (which the seed named).
  void StartClient(const std::vector<std::string>& volumes, const std::vector<std::string>& options = {},
                   bool samePort = false) {
    std::vector<std::string> args = {MACCLIENTD_BIN, "--state", state, "--listen",
                                     "127.0.0.2:" + std::to_string(samePort ? port : 0), "--name", "mac1"};
    for (const std::string& v : volumes) args.insert(args.end(), {"--volume", v});
    args.insert(args.end(), options.begin(), options.end());
    env_.clear();
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 3) != "TZ=") env_.emplace_back(*e);
    env_.emplace_back(kZone);
    envp_.clear();
    for (std::string& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    client = std::make_unique<TChildLines>(kChildBound);
    const long mark = client->Start(std::move(args), envp_.data());
    ASSERT_GE(mark, 0);
    port = client->ListenPort(size_t(mark));
    ASSERT_GT(port, 0);
  }
  void StopClient() {
    if (client) EXPECT_EQ(client->Stop(), 0);
    client.reset();
  }
  // Kills the client (SIGKILL, its links with it): true when it ended so.
  bool KillClient() {
    const bool killed = client && client->Stop(SIGKILL) == 1000 + SIGKILL;
    client.reset();
    return killed;
  }

  // The seed's lines naming the client station.
  std::string StationLines() {
    return "client name = mac1\nclient address = 127.0.0.2:" + std::to_string(port) + "\nclient key = " + ClientKey() +
           "\n";
  }
  // Seeds the settings folder from text: the seed's refusal fails the test.
  void Seed(const std::string& text, const std::string& settingsFolder = "") {
    WriteFile(t.path + "/seed.txt", text);
    const RunResult r = Kestrum({"--seed", t.path + "/seed.txt"}, settingsFolder);
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // treecmp --mac of a volume's folder against its restore: the difference lines.
  static std::vector<std::string> MacDifferences(const std::string& a, const std::string& b, bool client) {
    bench::CompareOptions o;
    o.mac = true;
    o.macClient = o.macNoLocation = o.macNoFlagBits = client;
    std::vector<std::string> lines;
    std::string what;
    EXPECT_NE(bench::CompareTrees(a, b, o, &lines, &what), 2) << what;
    return lines;
  }

  TempFolder t;
  const std::string settings = t.path + "/settings", state = t.path + "/macstate";
  // The client's volumes and the server's restore folders, on the memory file system,
  // which holds forks of up to 64 KiB as attributes.
  const std::string shm = "/dev/shm/kestrum-mac-" + std::to_string(getpid());
  std::unique_ptr<TChildLines> client;
  int port = 0;

 private:
  std::vector<std::string> env_;
  std::vector<char*> envp_;
  std::string savedZone_;
};

}  // namespace mac_e2e
