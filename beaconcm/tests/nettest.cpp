/*
 * Prepares and undoes the process-wide network state that the tests share. SetUp saves the
 * simulated WinSock settings, fixes the Windows version at NT 5.0 and starts WinSock; TearDown
 * gives these back before the base class deletes the folder. The base SetUp must run first, since
 * Strings writes into the folder it makes.
 */
#include "nettest.h"

#include <fstream>

#include "beaconcm/access.h"
#include "beaconcm/adapters.h"
#include "beaconcm/common.h"
#include "beaconcm/info.h"
#include "beaconcm/ports.h"
#include "footing/footing.h"
#include "windows/winsys.h"

void NetTest::SetUp() {
  BeaconTest::SetUp();
  saved_ = WinSockGet();
  DebugSetQuiet(true);
  WinSetVersion(VER_PLATFORM_WIN32_NT, 5, 0, 2195);
  InfoForgetCaches();
  Strings({});
  WSADATA d;
  ASSERT_EQ(0, WSAStartup(MAKEWORD(1, 1), &d));
  AdaptersBindWs2();
}

void NetTest::TearDown() {
  AdaptersStop();
  FreeProtocols();
  AdaptersReleaseWs2();
  WSACleanup();
  SetStringFile(nullptr);
  WinSockSet(saved_);
  BeaconTest::TearDown();
}

void NetTest::Transports(const WinSockSettings& settings) {
  WinSockSet(settings);
  // The binding follows the settings, as at a new load of the library.
  AdaptersReleaseWs2();
  AdaptersBindWs2();
}

std::string NetTest::LogText() const {
  std::string text = ReadFile(Path("BLINK.LOG"));
  return text.substr(0, text.find('\0'));
}

void NetTest::Strings(const std::vector<std::string>& lines) {
  std::string file = Path("strings.txt");
  std::ofstream f(file);
  f << "3004=" << kTestIpPort << "\n3005=" << kTestIpxPort << "\n3006=" << kTestAtPort << "\n";
  for (const std::string& l : lines) f << l << "\n";
  // Closed before SetStringFile gets the path, or the lines could still sit in the stream's
  // buffer.
  f.close();
  ASSERT_EQ(1, SetStringFile(file.c_str()));
  InitializeServerPorts();
}

WinSockSettings AllTransports() {
  WinSockSettings s;
  s.ipx = s.spx = s.appletalk = true;
  s.netbiosLanas = {0, 3};
  return s;
}
