// An AppleTalk client of the name service for the tests, one per network namespace:
//   at_client <folder> <send time-out ms> <router ip> <router port> <node>
// It enters a namespace of its own and says "ready"; then it reads commands:
//   addr <ip> <link>        brings up the link the test moved in, with ip/24
//   register <name> <0|1>   opens the library, listens on AppleTalk, registers
//                           the name (renaming when 1) and prints the outcome
//   listener                whether the AppleTalk listener's socket is still open
//   zones <size>            GetMyZone and GetZoneList with a buffer of size bytes
//   unregister              UnregisterName; the threads and sockets left over
//   close                   NetClose; the same against before the library opened
// End of input closes the library and ends the program.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "beacon/atutils.h"
#include "beacon/namesrv.h"
#include "beacon/server.h"
#include "beaconcm/adapters.h"
#include "beaconcm/common.h"
#include "beaconcm/info.h"
#include "footing/footing.h"
#include "peer.h"
#include "windows/winsys.h"

namespace {

// The zone list's names joined by '|'.
std::string ZoneList(const char* buffer) {
  uint32_t n;
  memcpy(&n, buffer, 4);
  std::string out;
  const char* p = buffer + 4;
  for (uint32_t i = 0; i < n; ++i) {
    out += (i ? "|" : "") + std::string(p);
    p += strlen(p) + 1;
  }
  return std::to_string(n) + " " + out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  std::string folder = argv[1];
  if (unshare(CLONE_NEWNET) != 0) return 3;
  std::thread([] {}).join();  // a sanitizer's own thread starts at the first one
  DebugSetQuiet(true);
  WinSetVersion(VER_PLATFORM_WIN32_NT, 5, 0, 2195);
  WinSockSettings ws = WinSockGet();
  ws.appletalk = true;
  ws.appletalkNode = uint8_t(atoi(argv[5]));
  ws.appletalkRouter = inet_addr(argv[3]);
  ws.appletalkRouterPort = uint16_t(atoi(argv[4]));
  WinSockSet(ws);
  {
    std::ofstream f(folder + "/strings.txt");
    f << "3000=" << argv[2] << "\n3006=201\n";
  }
  SetLogFolder(folder.c_str());
  if (!SetStringFile((folder + "/strings.txt").c_str())) return 4;
  printf("ready\n");
  fflush(stdout);
  int baseThreads = ProcThreads(), baseSockets = ProcSockets();
  int openThreads = 0, openSockets = 0;
  bool open = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("addr ", 0) == 0) {
      char ip[32] = {}, link[32] = {};
      sscanf(line.c_str(), "addr %31s %31s", ip, link);
      const bool ok = BringUpLink(ip, link, false);
      printf("net %s\n", ok ? "ok" : "failed");
    } else if (line.rfind("register ", 0) == 0) {
      char name[48] = {};
      int rename = 0;
      sscanf(line.c_str(), "register %32s %d", name, &rename);
      uint32_t listening = 1;
      if (!open) {
        open = NetOpen(7, 16 << 20) == 1;
        const uint32_t families[] = {AF_APPLETALK, 0};
        listening = PSNetStart(families, nullptr, 0);
        openThreads = ProcThreads();
        openSockets = ProcSockets();
      }
      const int32_t nameFamilies[] = {AF_APPLETALK, 0};
      char block[32] = "caller-block";
      char text[256] = {};
      int32_t started = RegisterName(nameFamilies, name, block, text, rename);
      uint32_t state = 0;
      if (started && NameWaitSettled(std::chrono::seconds(120))) GetNameState(&state);
      printf("state %u listening %u started %d name=%.32s\n", state, listening, started, name);
    } else if (line == "listener") {
      TransportInfo t{};
      SOCKADDR_AT a{};
      int length = int(sizeof a);
      bool ok = GetListener(AF_APPLETALK, 0, &t) &&
                getsockname(SOCKET(t.socket), reinterpret_cast<SOCKADDR*>(&a), &length) == 0;
      printf("listener %s\n", ok ? "open" : "gone");
    } else if (line.rfind("zones ", 0) == 0) {
      uint32_t size = uint32_t(atoi(line.c_str() + 6));
      std::vector<char> mine(size), all(size);
      int32_t m = GetMyZone(mine.data(), size);
      int32_t z = GetZoneList(all.data(), size);
      printf("myzone %d %s list %d %s sockets %d\n", m, m ? mine.data() : "-", z,
             z ? ZoneList(all.data()).c_str() : "-", ProcSockets() - baseSockets);
    } else if (line == "unregister") {
      UnregisterName();
      printf("unregistered threads %d sockets %d\n", ProcThreads() - openThreads,
             ProcSockets() - openSockets);
    } else if (line == "close") {
      NetClose();
      open = false;
      printf("closed threads %d sockets %d\n", ProcThreads() - baseThreads, ProcSockets() - baseSockets);
    }
    fflush(stdout);
  }
  if (open) NetClose();
  return 0;
}
