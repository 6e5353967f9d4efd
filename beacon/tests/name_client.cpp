// A client of the name service for the tests, one per network namespace:
//   name_client <folder> <name> <rename 0|1> <send time-out ms> [ip|ipx|nb]
// In nb mode its machine name (the listener's NetBIOS name) is NB and the
// folder's last part in capitals.
// It enters a namespace of its own and says "ready"; then it reads commands:
//   addr <ip> <link>   brings up the link the test moved in, with ip/24 and the group route
//   register           opens the library, listens, registers and prints the outcome
//   tick <ms>          (ipx) moves the library's clock on by ms
//   sapagent           (ipx) installs a running NWSapAgent service
//   unregister         UnregisterName; prints the threads and sockets left over
//   close              NetClose; the same against before the library opened
// End of input closes the library and ends the program.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "beacon/namesrv.h"
#include "beacon/server.h"
#include "beaconcm/common.h"
#include "beaconcm/info.h"
#include "footing/footing.h"
#include "peer.h"
#include "probe.h"
#include "windows/winfiles.h"
#include "windows/winsvc.h"
#include "windows/winsys.h"

namespace {

// The library's clock in ipx mode: the monotonic one moved on by the ticks.
std::atomic<uint64_t> gTicked{0};
uint64_t TickedClock() {
  using namespace std::chrono;
  return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) +
         gTicked.load();
}

class RunningService : public WinService {
 public:
  bool Control(DWORD, SERVICE_STATUS* status, DWORD*) override { return Query(status, nullptr); }
  bool Query(SERVICE_STATUS* status, DWORD*) override {
    *status = SERVICE_STATUS{};
    status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status->dwCurrentState = SERVICE_RUNNING;
    return true;
  }
  bool Start(DWORD* error) override {
    *error = ERROR_SERVICE_ALREADY_RUNNING;
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  std::string folder = argv[1];
  char name[48] = {};
  strncpy(name, argv[2], 32);
  int rename = atoi(argv[3]);
  bool ipx = argc > 5 && strcmp(argv[5], "ipx") == 0;
  bool nb = argc > 5 && strcmp(argv[5], "nb") == 0;
  const int32_t family = ipx ? AF_IPX : nb ? AF_NETBIOS : AF_INET;
  RunningService sapAgent;
  if (unshare(CLONE_NEWNET) != 0) return 3;
  std::thread([] {}).join();  // a sanitizer's own thread starts at the first one
  DebugSetQuiet(true);
  WinSetVersion(VER_PLATFORM_WIN32_NT, 5, 0, 2195);
  {
    std::ofstream f(folder + "/strings.txt");
    f << "3000=" << argv[4] << "\n3002=" << kNamePort << "\n3004=" << kPort << "\n";
  }
  if (ipx) {
    WinSockSettings w = WinSockGet();
    w.ipx = w.spx = true;
    WinSockSet(w);
    WinSetClock(TickedClock);
  }
  if (nb) {
    WinSockSettings w = WinSockGet();
    w.netbiosLanas = {0};
    WinSockSet(w);
    std::string machine = "NB" + folder.substr(folder.find_last_of('/') + 1);
    std::u16string wide;
    for (char c : machine) wide += char16_t(toupper(c));
    WinSetComputerName(wide.c_str());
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
      const bool ok = BringUpLink(ip, link, true);
      printf("net %s\n", ok ? "ok" : "failed");
    } else if (line == "register") {
      // Once open, a further register uses the same listener.
      uint32_t listening = 1;
      if (!open) {
        open = NetOpen(7, 16 << 20) == 1;
        const uint32_t families[] = {uint32_t(family), 0};
        listening = PSNetStart(families, nullptr, inet_addr("10.79.0.0"));
        if (ipx || nb) {
          // An SPX or NetBIOS listener is not watched: the notice thread, which an IP
          // listener starts, is started here so that it is not counted as left over.
          SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
          WSAAsyncSelect(s, GetDataWindow(), GetSocketEventMsg(), FD_READ);
          closesocket(s);
        }
        openThreads = ProcThreads();
        openSockets = ProcSockets();
      }
      const int32_t nameFamilies[] = {family, 0};
      char block[32] = "caller-block";
      char text[256] = {};
      int32_t started = RegisterName(nameFamilies, name, block, text, rename);
      uint32_t state = 0;
      if (started && NameWaitSettled(std::chrono::seconds(120))) GetNameState(&state);
      printf("state %u listening %u started %d name=%.32s text=%s\n", state, listening, started,
             name, text);
    } else if (line.rfind("tick ", 0) == 0) {
      gTicked.fetch_add(strtoull(line.c_str() + 5, nullptr, 10));
      WinClockChanged();
      printf("ticked\n");
    } else if (line == "sapagent") {
      WinServiceInstall(u"NWSapAgent", &sapAgent);
      printf("installed\n");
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
  WinServiceInstall(u"NWSapAgent", nullptr);
  return 0;
}
