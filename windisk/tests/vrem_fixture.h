// A client volume beside a local one over the same folder: drive T: of this
// process and drive C: of a clientd run as a process of its own on 127.0.0.3
// with a fresh settings folder, paired with this test's server key.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "clientd/link.h"
#include "clientd/tests/spawntied.h"
#include "network/network.h"
#include "spine/progstate.h"
#include "windisk/netconnwin.h"
#include "windisk/tests/pcvloc_fixture.h"
#include "windisk/vrem.h"

extern char** environ;

namespace vrem_test {

using Clock = std::chrono::steady_clock;

inline int& WaitOption() {
  static int ms = 0;
  return ms;
}
inline int hostOption(unsigned key) { return key == "NtWt"_fc ? WaitOption() : 0; }

inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// clientd whose drive C: is the given folder, ended by pid.
class ClientDaemon {
 public:
  ClientDaemon(const std::string& settings, const std::string& driveC) : dir_(settings) {
    mkdir(dir_.c_str(), 0700);
    std::ofstream(dir_ + "/clientd.conf") << "address = 127.0.0.3\nport = 0\nname = testpc\n";
    WinSetStateFolder(dir_);
    WinDrivesClear();
    mkdir((dir_ + "/windows").c_str(), 0755);
    // S: holds its Windows folder.
    for (auto [root, folder] : {std::pair{u"S:", dir_}, {u"C:", driveC}}) {
      WinDrive d;
      d.root = root;
      d.folder = folder;
      EXPECT_TRUE(WinMapDrive(d));
    }
    WinSetStateFolder("");
    std::string why;
    EXPECT_EQ(ClPinsAdd(dir_, NetServerFingerprint(), &why), 0) << why;
  }
  ~ClientDaemon() { Stop(); }

  // Starts it and reads its port and fingerprint from its first line.
  bool Start() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    std::string exe = KESTRUM_CLIENTD, a1 = "--settings", a2 = dir_;
    char* argv[] = {exe.data(), a1.data(), a2.data(), nullptr};
    pid_ = SpawnTied(argv, environ, out[1], -1);
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      return false;
    }
    std::string line;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && Clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char buf[256];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    close(out[0]);
    const size_t at = line.find("127.0.0.3:"), cert = line.find("certificate ");
    if (at == std::string::npos || cert == std::string::npos) return false;
    endpoint.address = "127.0.0.3";
    endpoint.port = std::atoi(line.c_str() + at + 10);
    endpoint.fingerprint = line.substr(cert + 12, 64);
    return endpoint.port > 0;
  }

  void Stop() {
    if (pid_ <= 0) return;
    for (pid_t link : ChildrenOf(pid_)) {
      for (pid_t c : ChildrenOf(link)) kill(c, SIGKILL);
      kill(link, SIGKILL);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  NetEndpoint endpoint;

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

class VRemTest : public VLocTest {
 protected:
  void SetUp() override {
    VLocTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
    const std::string keys = base_ + "/server";
    mkdir(keys.c_str(), 0700);
    ASSERT_EQ(NetKeysLoad(keys), 0);
    WaitOption() = 60000;
    HookProgGetOption(hostOption);
    client = std::make_unique<ClientDaemon>(base_ + "/client", vol_);
    // The daemon's table replaced this process's: T: again.
    WinDrivesClear();
    WinDrive t;
    t.root = u"T:";
    t.folder = vol_;
    ASSERT_TRUE(WinMapDrive(t));
    WinSetStateFolder(base_ + "/state");
    hostio::TWinDisk disk;
    disk.SetRootPath(TPCString(u"T:\\"));
    ASSERT_EQ(disk.GetSerialNo(&serial), 0);
    ASSERT_TRUE(client->Start());
    conn = FromWord<ModuleData*>(gNetConnWinClass->send("NwMU"_fc));
    NetClientRec rec;
    rec.version = 17;
    ASSERT_EQ(conn->send("Setu"_fc, &client->endpoint, 0, 0, &rec), 0);
  }
  void TearDown() override {
    for (ModuleData* o : made) o->send("Dspo"_fc);
    if (conn) conn->send("Dspo"_fc);
    client.reset();
    HookProgGetOption(nullptr);
    VLocTest::TearDown();
  }
  // A client volume over C: (none for a null root).
  ModuleData* Remote(const char16_t* root = u"C:\\") {
    ModuleData* v = NewOf(gVRemClass);
    hostio::TWinDisk disk;
    disk.SetRootPath(TPCString(root ? root : u""));
    EXPECT_EQ(v->send("Setu"_fc, conn, nullptr, 0, 5, root ? &disk : nullptr, nullptr), 0);
    made.push_back(v);
    return v;
  }

  std::unique_ptr<ClientDaemon> client;
  ModuleData* conn = nullptr;
  std::vector<ModuleData*> made;
};

}  // namespace vrem_test
