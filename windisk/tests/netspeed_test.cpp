// The speed test over a link limited to 100 Mbit/s: the test thread takes a
// network namespace of its own, and clientd runs in another one joined to it by
// a veth pair whose client end sends through a token bucket (tc tbf). Needs
// root, ip, tc and nsenter; skipped otherwise.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

// The clientd the fixture runs: a script that enters the client's namespace.
const char* ClientdProgram();
#include "windisk/netconnwin.h"
#include "windisk/tests/netclient_fixture.h"

namespace {

using windisk_test::ClientDaemon;

std::string& Wrapper() {
  static std::string path;
  return path;
}

int hostOption(unsigned key) { return key == "NtWt"_fc ? 60000 : 0; }

bool Sh(const std::string& line) {
  const int status = std::system(line.c_str());
  EXPECT_EQ(status, 0) << line;
  return status == 0;
}

// A process in a network namespace of its own, ended by closing its input.
class NamespaceHolder {
 public:
  bool Start() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
      if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(127);
      execl("/usr/bin/unshare", "unshare", "-n", "sh", "-c", "echo ready; exec cat", nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    char line[8] = {};
    const bool ready = pid_ > 0 && read(out[0], line, 6) == 6 && std::string(line, 5) == "ready";
    close(out[0]);
    return ready;
  }
  ~NamespaceHolder() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      if (!clientd_test::WaitEnd(pid_, clientd_test::kBoundMs)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

class NetSpeedTest : public windisk_test::ClientWireTest {
 protected:
  void SetUp() override { SetUpWire("/tmp/netspeed-XXXXXX", hostOption); }
  void TearDown() override {
    if (conn) conn->send("Dspo"_fc);
    conn = nullptr;
    client.reset();
    holder.reset();
    ClientWireTest::TearDown();
  }

  std::unique_ptr<NamespaceHolder> holder;
};

TEST_F(NetSpeedTest, ALinkLimitedTo100MbitMeasuresNearIt) {
  for (const char* tool : {"/usr/sbin/ip", "/usr/sbin/tc", "/usr/bin/nsenter", "/usr/bin/unshare"})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // This thread's namespace: the links and the commands below run in it.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0);
  holder = std::make_unique<NamespaceHolder>();
  ASSERT_TRUE(holder->Start());
  const std::string pid = std::to_string(holder->pid());
  ASSERT_TRUE(Sh("ip link set lo up && ip link add kva type veth peer name kvb netns " + pid +
                 " && ip addr add 10.77.0.1/24 dev kva && ip link set kva up"));
  ASSERT_TRUE(Sh("nsenter -t " + pid + " -n sh -c 'ip link set lo up && ip addr add 10.77.0.2/24 dev kvb && "
                 "ip link set kvb up && tc qdisc add dev kvb root tbf rate 100mbit burst 64kb latency 100ms'"));
  Wrapper() = base + "/clientd";
  std::ofstream(Wrapper()) << "#!/bin/sh\nexec nsenter -t " << pid << " -n " << CLIENTD_REAL << " \"$@\"\n";
  chmod(Wrapper().c_str(), 0755);
  client = std::make_unique<ClientDaemon>(base + "/client", "10.77.0.2");
  ASSERT_TRUE(client->Start());
  ASSERT_EQ(windisk_test::Connect(client->endpoint, &conn), 0);
  int32_t speed = 0;
  ASSERT_EQ(conn->send("nSpd"_fc, &speed, 1), 0);
  constexpr int32_t kLine = 12207;  // 100 Mbit/s in KB/s
  std::printf("link limited to 100 Mbit/s (%d KB/s): measured %d KB/s (%d%%)\n", kLine, speed,
              int(int64_t(speed) * 100 / kLine));
  // The figure averages the server's receive time with the client's send time,
  // and the client's sends end once the socket buffers on its side hold the
  // rest: it reads high (about 145% here, the server's time alone about 96%),
  // at most twice the line when the client's time is 0.
  EXPECT_GE(speed, kLine * 80 / 100);
  EXPECT_LE(speed, kLine * 2);
}

}  // namespace

const char* ClientdProgram() { return Wrapper().c_str(); }
