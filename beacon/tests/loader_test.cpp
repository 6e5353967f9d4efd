// The loader as a real process in the test's network namespace; the test is
// the server's side of every connection.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"

namespace {

std::string gSkip;

// The folder of this program, where the loader and the library are built.
std::string BinDir() {
  // Taken from the running program's own link, so the tests work from any current directory.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

std::string Payload(size_t size, uint32_t seed) {
  std::mt19937_64 r(seed);
  std::string s(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = r();
    memcpy(&s[i], &v, 8);
  }
  return s;
}

// One run of the loader: started with a settings file, its output read from
// a pipe, ended by its pid.
class Loader {
 public:
  bool Start(const std::string& settings) {
    int fds[2];
    // The close-on-exec flag keeps the child from holding the pipe's original ends. The copy made
    // on descriptor 1 does not carry the flag and stays open as its output.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::string exe = BinDir() + "/loader", lib = BinDir() + "/libbeacon.so";
    char* argv[] = {exe.data(), lib.data(), const_cast<char*>(settings.c_str()), nullptr};
    int r = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // While this process held the write end, reads would not see the end of the output after the
    // loader exits.
    close(fds[1]);
    out_ = fds[0];
    // End and the destructor signal only a pid above 0. That matters because kill with 0 or -1
    // reaches a whole group or every process it may signal.
    if (r != 0) pid_ = -1;
    return r == 0;
  }
  // Waits (60 s at most) until the output holds text; everything read is kept.
  bool Saw(const std::string& text) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (output_.find(text) == std::string::npos) {
      // The time left is worked out anew for each poll, so a loader that keeps printing other
      // lines cannot stretch the wait past the limit.
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, left) != 1) return false;
      char b[4096];
      ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return false;
      output_.append(b, size_t(n));
    }
    return true;
  }
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) ++n;
    return n;
  }
  // Sends sig and waits for the process: its wait status.
  int End(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Cleared once the process is reaped, so a second End answers -1 and the destructor does not
    // signal a pid that may have been given to another process.
    pid_ = -1;
    char b[4096];
    ssize_t n;
    while ((n = read(out_, b, sizeof b)) > 0) output_.append(b, size_t(n));  // the rest of its output
    close(out_);
    return status;
  }
  ~Loader() {
    // A failed ASSERT leaves a test early, and this keeps its loader from running on and holding
    // the port for the next test.
    if (pid_ > 0) End(SIGKILL);
  }
  const std::string& Output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

class LoaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const std::string skip = EnterTestNamespace();
    gSkip = skip;
  }
  void SetUp() override {
    if (!gSkip.empty()) GTEST_SKIP() << gSkip;
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/beaconld-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    // Empty when the test was skipped or no folder was made, so there is nothing to remove.
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The settings file: the port, a receive time-out of idleMs, four threads.
  std::string Settings(uint32_t idleMs = 60000) {
    std::string path = dir_ + "/loader.txt";
    std::ofstream f(path);
    // The numbered entries use the same ids as the library's strings file: 3004 is the port and
    // 3016 the receive time-out in milliseconds.
    f << "log=" << dir_ << "\nlevel=1\nmode=echo\nthreads=4\n3004=" << kPort << "\n3016=" << idleMs
      << "\n";
    return path;
  }
  // Sends data and reads as much back: true when it came back whole.
  static bool Echo(int fd, const std::string& data) {
    std::string got;
    // The loader sends data back while more is still going out. Writing from a second thread keeps
    // this side reading, so that large data does not stall with both directions full.
    std::thread writer([&] { PeerSend(fd, data.data(), data.size()); });
    std::string buf(1 << 16, '\0');
    while (got.size() < data.size()) {
      long n = PeerRecv(fd, buf.data(), buf.size(), 60000);
      if (n <= 0) break;
      got.append(buf.data(), size_t(n));
    }
    writer.join();
    return got == data;
  }
  std::string dir_;
};

TEST_F(LoaderTest, EchoesAndLogsEveryPeer) {
  Loader l;
  ASSERT_TRUE(l.Start(Settings()));
  ASSERT_TRUE(l.Saw("listening; name registration started")) << l.Output();
  int fd = PeerConnect(kAddrA, kPort);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Echo(fd, Payload(1 << 20, 1)));
  // Every run is a fresh process, so the listener takes -2 and the first peer is -3.
  EXPECT_TRUE(l.Saw("peer -3 accepted"));
  PeerClose(fd);
  EXPECT_TRUE(l.Saw("peer -3 closed"));
  // A wait status of 0 means the loader exited by itself with code 0. Had SIGTERM killed it, the
  // status would hold the signal. End also collects the last output, so the count comes after it.
  EXPECT_EQ(0, l.End(SIGTERM));
  EXPECT_EQ(1u, l.Count("stopped"));
}

TEST_F(LoaderTest, BadPeersDoNotDisturbTheOthers) {
  Loader l;
  ASSERT_TRUE(l.Start(Settings()));
  ASSERT_TRUE(l.Saw("listening"));
  int good = PeerConnect(kAddrA, kPort);
  ASSERT_GE(good, 0);
  ASSERT_TRUE(Echo(good, "first"));
  for (int i = 0; i < 20; ++i) {
    int fd = PeerConnect(kAddrA, kPort);
    if (fd < 0) continue;
    // Odd rounds send 100000 bytes of junk before the reset and even rounds reset at once, so the
    // loader meets both a loss in the middle of data and one with no data.
    if (i % 2) {
      std::string junk = Payload(100000, uint32_t(i));
      PeerSend(fd, junk.data(), junk.size());
    }
    PeerReset(fd);
  }
  EXPECT_TRUE(Echo(good, Payload(256 << 10, 9)));
  PeerClose(good);
}

TEST_F(LoaderTest, IdlePeersAreClosedAndTheNextGetsIn) {
  Loader l;
  ASSERT_TRUE(l.Start(Settings(1000)));
  ASSERT_TRUE(l.Saw("listening"));
  std::vector<int> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(PeerConnect(kAddrA, kPort));
    ASSERT_GE(idle.back(), 0);
    // Waiting for each accept before the next connect ties the ids to the order: i from 0 to 4
    // gives -3 to -7.
    ASSERT_TRUE(l.Saw("peer -" + std::to_string(3 + i) + " accepted"));
  }
  for (int fd : idle) EXPECT_TRUE(PeerSeesClose(fd, 60000));
  // Waits for the last peer's line first, since Count looks only at output already read.
  EXPECT_TRUE(l.Saw("idle -7 closed"));
  EXPECT_EQ(5u, l.Count("idle -"));
  int next = PeerConnect(kAddrA, kPort);
  ASSERT_GE(next, 0);
  // The test still holds its five idle descriptors here, so the room for this peer comes from the
  // loader closing its own side.
  EXPECT_TRUE(Echo(next, "after the idle ones"));
  for (int fd : idle) PeerClose(fd);
  PeerClose(next);
}

TEST_F(LoaderTest, ASixthPeerIsRefusedWhileFiveAreOpen) {
  Loader l;
  ASSERT_TRUE(l.Start(Settings()));
  ASSERT_TRUE(l.Saw("listening"));
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) {
    fds.push_back(PeerConnect(kAddrA, kPort));
    // A connect succeeds as soon as the system queues it. The echo proves that the loader has
    // accepted this peer, so five really are open before the sixth arrives.
    ASSERT_TRUE(Echo(fds.back(), "x"));
  }
  int sixth = PeerConnect(kAddrA, kPort);
  // The refusal comes after the accept, so the connect itself succeeds and the peer then sees a
  // close.
  ASSERT_GE(sixth, 0);
  EXPECT_TRUE(PeerSeesClose(sixth, 60000));
  PeerClose(sixth);
  PeerClose(fds[0]);
  // The slot is free only once the loader has noticed the close. Connecting before this line could
  // be refused like the sixth.
  ASSERT_TRUE(l.Saw("peer -3 closed"));
  int again = PeerConnect(kAddrA, kPort);
  EXPECT_TRUE(Echo(again, "in again"));
  PeerClose(again);
  for (size_t i = 1; i < fds.size(); ++i) PeerClose(fds[i]);
}

TEST_F(LoaderTest, ARestartAfterAKillListensOnTheSamePort) {
  std::string settings = Settings();
  {
    Loader l;
    ASSERT_TRUE(l.Start(settings));
    ASSERT_TRUE(l.Saw("listening"));
    int fd = PeerConnect(kAddrA, kPort);
    ASSERT_TRUE(Echo(fd, "before"));
    // SIGKILL gives the loader no chance to clean up while a connection is open. Its side closes
    // first, so remains of that connection can linger on the port when the second loader starts to
    // listen.
    int status = l.End(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    PeerClose(fd);
  }
  Loader l;
  ASSERT_TRUE(l.Start(settings));
  ASSERT_TRUE(l.Saw("listening")) << l.Output();
  int fd = PeerConnect(kAddrA, kPort);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Echo(fd, "after"));
  PeerClose(fd);
}

// Four loader threads on five busy connections at once.
TEST_F(LoaderTest, FiveConnectionsAtOnce) {
  Loader l;
  ASSERT_TRUE(l.Start(Settings()));
  ASSERT_TRUE(l.Saw("listening"));
  std::vector<std::thread> peers;
  bool ok[5] = {};
  for (int i = 0; i < 5; ++i)
    peers.emplace_back([&, i] {
      int fd = PeerConnect(kAddrA, kPort);
      // Seeds 100 to 104 give each connection its own 4 MiB, so bytes that crossed between
      // connections would break the comparison. Each thread writes only its own element of ok,
      // which is read after the joins and needs no lock.
      ok[i] = fd >= 0 && Echo(fd, Payload(4 << 20, uint32_t(100 + i)));
      if (fd >= 0) PeerClose(fd);
    });
  for (auto& t : peers) t.join();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ok[i]) << i;
}

}  // namespace
