// courier: the client's transaction program. Usage:
//   courier <state folder> [<client settings file>]
// The state folder holds the client's drive table, its registry and the Windows
// folder "windows" (with the privacy list); fds 0 and 1 are the pipe (PIPE.md).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "courier/privacy.h"
#include "courier/pt.h"
#include "courier/script.h"
#include "windows/winfiles.h"
#include "windows/winreg.h"

namespace {

constexpr int kExitUsage = 2;

// The layer's drives, registry and Windows folder from the state folder; false
// with the reason.
bool SetUpState(const std::string& state, std::string* why) {
  struct stat st;
  if (stat(state.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = "the state folder " + state + " is not a folder";
    return false;
  }
  WinSetStateFolder(state);
  WinDrivesReload();
  WinRegistryReload();
  const std::string windows = state + "/windows";
  if (mkdir(windows.c_str(), 0755) != 0 && errno != EEXIST) {
    *why = windows + ": " + std::strerror(errno);
    return false;
  }
  const std::u16string path = WinPathOfLinux(windows);
  if (path.empty()) {
    *why = "no drive of the drive table holds " + windows;
    return false;
  }
  WinSetFolders(path.c_str(), nullptr, nullptr);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: courier <state folder> [<client settings file>]\n");
    return kExitUsage;
  }
  std::string why;
  if (!SetUpState(argv[1], &why)) {
    std::fprintf(stderr, "courier: %s\n", why.c_str());
    return kExitUsage;
  }
  PvSetSettingsFile(argc == 3 ? argv[2] : "");
  PvSetSecretFolder(argv[1]);
  // A write to a closed pipe fails as a call instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  const int code = PtMain(0, 1);
  if (code != kPtExitFault) {
    PtRunEndEvent();
    WinFlushState();
  }
  _exit(code);
}
