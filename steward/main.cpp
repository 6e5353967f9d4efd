// steward on Linux: the Windows stand-in set up from the environment, then the
// program's own command line. KESTRUM_WINDOWS_STATE names the state folder
// (drive table, registry, services, events; the Windows folder is its
// "windows" folder, boxes go to its "messages.log"); the service manager sets
// it when it starts the service.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "steward/service.h"
#include "windows/winfiles.h"
#include "windows/winreg.h"
#include "windows/winsys.h"

namespace {

void SetUpState(const std::string& state) {
  WinSetStateFolder(state);
  WinDrivesReload();
  WinRegistryReload();
  WinSetMessageLog(state + "/messages.log");
  const std::string windows = state + "/windows";
  if (mkdir(windows.c_str(), 0755) != 0 && errno != EEXIST) return;
  const std::u16string path = WinPathOfLinux(windows);
  if (!path.empty()) WinSetFolders(path.c_str(), nullptr, nullptr);
}

// The arguments as the one command line Windows would hand over.
std::u16string CommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  std::u16string out(line.size() + 1, u'\0');
  int n = MultiByteToWideChar(CP_ACP, 0, line.c_str(), int(line.size()), out.data(), int(out.size()));
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* state = std::getenv("KESTRUM_WINDOWS_STATE"); state && *state) SetUpState(state);
  int code = StwMain(CommandLine(argc, argv).c_str());
  WinFlushState();
  return code;
}
