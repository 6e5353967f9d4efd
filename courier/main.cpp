// courier: the client's transaction program. Usage:
//   courier <state folder> [<client settings file> [<program folder>]]
// The state folder holds the client's drive table, its registry and the Windows
// folder "windows" (with the privacy list and "TEMP", the temporary folder); the
// program folder is the client software's folder; fds 0 and 1 are the pipe (PIPE.md).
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
  // The temporary folder is the Windows folder's "TEMP", as a system service's is.
  const std::string temp = windows + "/TEMP";
  if (mkdir(temp.c_str(), 0755) != 0 && errno != EEXIST) {
    *why = temp + ": " + std::strerror(errno);
    return false;
  }
  const std::u16string path = WinPathOfLinux(windows);
  if (path.empty()) {
    *why = "no drive of the drive table holds " + windows;
    return false;
  }
  WinSetFolders(path.c_str(), nullptr, (path + u"\\TEMP").c_str());
  return true;
}

// Names the program folder as the client software's folder, as its installer
// would: a volatile App Paths key, so it lasts only as long as this process.
// A folder on none of the table's drives leaves the registry as it is.
void SetSoftwareFolder(const std::string& programs) {
  const std::u16string path = WinPathOfLinux(programs);
  if (path.empty()) {
    std::fprintf(stderr, "courier: no drive of the drive table holds the program folder %s\n", programs.c_str());
    return;
  }
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\VAVEDU.EXE", 0,
                      nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr) != 0)
    return;
  RegSetValueExW(key, u"Path", 0, REG_SZ, reinterpret_cast<const uint8_t*>(path.c_str()),
                 DWORD(path.size() + 1) * 2);
  RegCloseKey(key);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: courier <state folder> [<client settings file> [<program folder>]]\n");
    return kExitUsage;
  }
  std::string why;
  if (!SetUpState(argv[1], &why)) {
    std::fprintf(stderr, "courier: %s\n", why.c_str());
    return kExitUsage;
  }
  if (argc == 4 && argv[3][0]) SetSoftwareFolder(argv[3]);
  PvSetSettingsFile(argc >= 3 ? argv[2] : "");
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
