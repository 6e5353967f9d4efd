/*
 * Runs the library inside a network namespace that is entered once per process, and gives tests
 * the helpers to open it, accept peers and inspect its state. SetUp writes a strings file with
 * just the port, so a test that wants other entries calls Strings again before it opens the
 * library. The helpers then find the listener by walking the library's own connection table. When
 * the namespace could not be entered, the reason is kept in gSkip and both SetUp and TearDown stop
 * early.
 */
#include "beacontest.h"

#include "peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "beacon/server.h"
#include "beaconcm/adapters.h"
#include "beaconcm/common.h"
#include "beaconcm/info.h"
#include "footing/footing.h"
#include "windows/winsys.h"

namespace {
std::string gSkip;
}  // namespace

void BeaconNetTest::SetUpTestSuite() {
  // The static makes later suites on this fixture reuse the first answer instead of entering a
  // namespace again.
  static const std::string skip = EnterTestNamespace();
  gSkip = skip;
}

void BeaconNetTest::TearDownTestSuite() {}

void BeaconNetTest::SetUp() {
  if (!gSkip.empty()) GTEST_SKIP() << gSkip;
  BeaconTest::SetUp();
  saved_ = WinSockGet();
  DebugSetQuiet(true);
  WinSetVersion(VER_PLATFORM_WIN32_NT, 5, 0, 2195);
  InfoForgetCaches();
  WinSockSettings s;
  s.hostName = "kst-no-such-host.invalid";
  WinSockSet(s);
  Strings({});
}

void BeaconNetTest::TearDown() {
  // GoogleTest runs TearDown even after SetUp has skipped, when there is nothing to undo.
  if (!gSkip.empty()) return;
  NetClose();
  SetStringFile(nullptr);
  WinSockSet(saved_);
  NetSetWindowExitHook(nullptr);
  BeaconTest::TearDown();
}

void BeaconNetTest::Strings(const std::vector<std::string>& lines) {
  std::string file = Path("strings.txt");
  std::ofstream f(file);
  f << "3004=" << kPort << "\n";
  for (const std::string& l : lines) f << l << "\n";
  // Closed first so that buffered lines are in the file when SetStringFile is given it.
  f.close();
  ASSERT_EQ(1, SetStringFile(file.c_str()));
}

uint16_t BeaconNetTest::OpenAndListen(uint32_t mask) {
  EXPECT_EQ(1, NetOpen(7, 16 << 20));
  const uint32_t families[] = {AF_INET, 0};
  EXPECT_EQ(1u, PSNetStart(families, nullptr, mask));
  return ListenerPort();
}

bool BeaconNetTest::WaitFor(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

int32_t BeaconNetTest::AcceptOne() {
  int32_t id = 0;
  // The wait's result can be dropped: AcceptConnection writes 0 while nothing is pending, so a
  // time-out leaves id at 0.
  WaitFor([&] { return AcceptConnection(&id) == 1; });
  return id;
}

namespace {
Connection* Listener() {
  ConnectionTable* t = GetConnTable();
  // The list is a ring that ends at the table's own element. The casts need NetListElem to sit at
  // the very start of Connection.
  for (NetListElem* e = t->list.next; e != &t->list; e = e->next)
    if (reinterpret_cast<Connection*>(e)->accept) return reinterpret_cast<Connection*>(e);
  return nullptr;
}
}  // namespace

int32_t BeaconNetTest::ListenerId() {
  Connection* c = Listener();
  return c ? c->id : 0;
}

uint16_t BeaconNetTest::ListenerPort() {
  Connection* c = Listener();
  if (!c) return 0;
  SOCKADDR_IN a;
  memcpy(&a, c->local, sizeof a);
  return ntohs(a.sin_port);
}

int BeaconNetTest::ThreadCount() {
  // A sanitizer starts a thread of its own at the first thread made: one made
  // and ended here first keeps the count from moving under a test.
  static const bool settled = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)settled;
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

std::string BeaconNetTest::LogText() const {
  std::string text = ReadFile(Path("BLINK.LOG"));
  return text.substr(0, text.find('\0'));
}
