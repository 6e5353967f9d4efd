// A client station given by name alone, through the program: two clientd serve in
// network namespaces of their own under the same name, joined to the test's
// namespace (the server's) by a bridge; the second is renamed, the first is found
// by a lookup, backed up over the paired link and restored onto. Run as root.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "clientrun.h"
#include "treediff.h"

namespace {

constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kNamePort[] = "24591";  // the listening port and the name port, the same

bool Ip(std::vector<std::string> args, std::string* out) {
  args.insert(args.begin(), kIp);
  return clientd_test::RunCapture(args, out) == 0;
}

class KestrumClientByName : public testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "no network namespace here: " << std::strerror(errno);
    std::string out;
    for (const std::vector<std::string>& c : std::vector<std::vector<std::string>>{
             {"link", "set", "lo", "up"},
             {"link", "add", "kbr", "type", "bridge", "mcast_snooping", "0"},
             {"addr", "add", "10.79.68.254/24", "dev", "kbr"},
             {"link", "set", "kbr", "up"},
             {"route", "add", "224.0.0.0/4", "dev", "kbr"}})
      ASSERT_TRUE(Ip(c, &out)) << c[0] << " " << c[1] << ": " << out;
    ASSERT_EQ(mkdir(drive.c_str(), 0700), 0) << drive;
    fs::create_directories(drive + "/back");
    fs::create_directories(t.path + "/set");
    chmod(t.path.c_str(), 0755);
    fs::create_directories(settings);
    chmod(settings.c_str(), 0700);
    WriteFile(settings + "/options.txt", std::string("NtNP ") + kNamePort + "\n");
  }
  void TearDown() override {
    daemons.clear();
    std::string out;
    for (const std::string& ns : made) Ip({"netns", "del", ns}, &out);
    std::error_code ec;
    fs::remove_all(drive, ec);
  }
  // A namespace joined to the bridge with address 10.79.68.n.
  std::string Namespace(int n) {
    const std::string ns = "k68-" + std::to_string(getpid()) + "-" + std::to_string(n);
    const std::string c = "k68c" + std::to_string(n), p = "k68p" + std::to_string(n);
    std::string out;
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", ns},
        {"link", "add", c, "type", "veth", "peer", "name", p},
        {"link", "set", p, "master", "kbr", "up"},
        {"link", "set", c, "netns", ns},
        {"-n", ns, "link", "set", "lo", "up"},
        {"-n", ns, "link", "set", c, "up"},
        {"-n", ns, "addr", "add", "10.79.68." + std::to_string(n) + "/24", "dev", c},
        {"-n", ns, "route", "add", "224.0.0.0/4", "dev", c}};
    for (const auto& s : steps) {
      if (!Ip(s, &out)) {
        ADD_FAILURE() << s[0] << " " << s[1] << ": " << out;
        return "";
      }
      if (s[0] == "netns") made.push_back(ns);
    }
    return ns;
  }
  // A clientd named name in namespace n, paired with the server, its D: over the memory file system.
  clientd_test::Daemon* Client(int n, const std::string& name, const std::string& receiveMs = "600000") {
    const std::string base = t.path + "/client" + std::to_string(n);
    fs::create_directories(base);
    auto d = std::make_unique<clientd_test::Daemon>(base, "10.79.68.0", "name = " + name + "\nname-service = yes\n");
    courier_test::MakeClientState(base, {{u"D:", "/dev/shm"}});
    WriteFile(d->folder() + "/netstrings.txt", std::string("3000=1500\n3002=") + kNamePort + "\n3004=" +
                                                   kNamePort + "\n3016=" + receiveMs + "\n");
    const std::string ns = Namespace(n);
    if (ns.empty()) return nullptr;
    d->SetWrapper({kIp, "netns", "exec", ns});
    EXPECT_TRUE(d->Pair(serverFp));
    daemons.push_back(std::move(d));
    return daemons.back().get();
  }
  RunResult Kestrum(std::vector<std::string> args) {
    return client_e2e::RunKestrumIn(t.path, settings, std::move(args));
  }
  void ServerId() {
    const RunResult id = Kestrum({"--id"});
    ASSERT_EQ(id.status, 0) << id.out;
    serverFp = id.out.substr(0, id.out.find('\n'));
    ASSERT_EQ(serverFp.size(), 64u) << id.out;
  }
  // The seed of client name with key, no address.
  void Seed(const std::string& name, const std::string& key) {
    WriteFile(t.path + "/seed.txt",
              client_e2e::SeedText(t.path, base, "client name = " + name + "\nclient key = " + key + "\n"));
  }

  TempFolder t;
  const std::string base = "kestrum-byname-" + std::to_string(getpid());
  const std::string drive = "/dev/shm/" + base, settings = t.path + "/settings";
  std::string serverFp;
  std::vector<std::string> made;  // the namespaces, deleted at the end
  std::vector<std::unique_ptr<clientd_test::Daemon>> daemons;
};

TEST_F(KestrumClientByName, FoundByItsNameBackedUpAndRestoredWhileASecondOfTheNameIsRenamed) {
  bench::SampleSpec spec;
  spec.seed = 68;
  spec.mib = 1;
  bench::SampleFacts facts;
  std::string what;
  ASSERT_EQ(bench::GenerateSample(drive + "/data", spec, &facts, &what), 0) << what;
  ASSERT_NO_FATAL_FAILURE(ServerId());
  clientd_test::Daemon* first = Client(1, "pc68");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->Start());
  EXPECT_NE(first->WaitLine("clientd: name ").find("name pc68 registered"), std::string::npos);
  EXPECT_NE(first->WaitLine("listening on ").find("listening on 10.79.68.1:"), std::string::npos);
  // The same name in a second namespace: renamed there.
  clientd_test::Daemon* second = Client(2, "pc68");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->Start());
  EXPECT_NE(second->WaitLine("clientd: name ").find("name pc681 registered"), std::string::npos);

  Seed("pc68", first->Id());
  RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
  ASSERT_EQ(r.status, 0) << r.out << ReadFile(settings + "/debug.log");
  r = Kestrum({"--run", t.path + "/docs/Back up.krun"});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings) << ReadFile(settings + "/debug.log");
  EXPECT_NE(r.out.find("kestrum: 1 items done, 0 with errors, 0 failed"), std::string::npos) << r.out;
  EXPECT_GT(FilesDone(r.out), 0) << r.out;
  r = Kestrum({"--run", t.path + "/docs/Restore.krun"});
  ASSERT_EQ(r.status, 0) << r.out << RunLog(settings);
  std::vector<std::string> restored;
  for (const auto& e : fs::directory_iterator(drive + "/back")) restored.push_back(e.path().filename().string());
  ASSERT_EQ(restored.size(), 1u) << testing::PrintToString(restored);
  EXPECT_EQ(Differences(drive + "/data", drive + "/back/" + restored[0]), std::vector<std::string>{});
  // The links went to the first client only.
  EXPECT_TRUE(second->NoLineSince(0, "library link"));
  EXPECT_FALSE(first->NoLineSince(0, "library link"));
}

TEST_F(KestrumClientByName, ANameNobodyAnswersRefusesTheSeed) {
  ASSERT_NO_FATAL_FAILURE(ServerId());
  fs::create_directories(drive + "/data");
  Seed("nobody68", std::string(64, 'a'));
  const RunResult r = Kestrum({"--seed", t.path + "/seed.txt"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("cannot reach the client 'nobody68' found by its name on the local network"),
            std::string::npos)
      << r.out;
  EXPECT_NE(ReadFile(settings + "/debug.log").find("no computer on the local network answers to the name 'nobody68'"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(t.path + "/set/Client.kbf"));
}

// A connection that stays silent past the receive time-out is closed; clientd ends
// cleanly on SIGTERM (closing the library gives the name up), and the name is
// then another computer's to take unrenamed.
TEST_F(KestrumClientByName, AnIdleLinkIsClosedAndTheNameIsGivenUpAtTheEnd) {
  ASSERT_NO_FATAL_FAILURE(ServerId());
  clientd_test::Daemon* first = Client(1, "pc68", "300");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->Start());
  ASSERT_NE(first->WaitLine("clientd: name ").find("name pc68 registered"), std::string::npos);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(first->port()));
  inet_pton(AF_INET, "10.79.68.1", &a.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  // Nothing sent: the daemon ends the connection (the bound is generous).
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1);
  char byte;
  EXPECT_LE(recv(fd, &byte, 1, 0), 0);
  close(fd);
  EXPECT_NE(first->WaitLine("idle past its time-out"), "");

  first->Stop();
  EXPECT_FALSE(first->NoLineSince(0, "]: stopped"));
  clientd_test::Daemon* next = Client(2, "pc68");
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(next->Start());
  EXPECT_NE(next->WaitLine("clientd: name ").find("name pc68 registered"), std::string::npos);
}

}  // namespace
