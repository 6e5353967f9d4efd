// One kestrum per settings folder, and the folder as the file layer names it.
#include "instance.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "settings.h"
#include "windows/winfiles.h"

int HostLockInstance(const std::string& dir) {
  const std::string path = dir + "/kestrum.lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kStoreIOError;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  const int err = errno;
  close(fd);
  return err == EWOULDBLOCK ? kInstanceTaken : kStoreIOError;
}

namespace {

// The folder with no link or dot on its way; "" when it does not exist.
std::string realFolder(const std::string& dir) {
  char real[PATH_MAX];
  return realpath(dir.c_str(), real) ? std::string(real) : std::string();
}

}  // namespace

std::u16string HostWindowsPath(const std::string& dir) {
  const std::string path = realFolder(dir);
  if (path.empty()) return {};
  const WinDrive* best = nullptr;
  size_t bestLength = 0;
  const std::vector<WinDrive> drives = WinDrivesList();
  for (const WinDrive& d : drives) {
    const std::string folder = realFolder(d.folder);
    if (folder.empty()) continue;
    const bool holds = folder == "/" || path == folder || path.starts_with(folder + "/");
    if (holds && (!best || folder.size() > bestLength)) {
      best = &d;
      bestLength = folder == "/" ? 0 : folder.size();
    }
  }
  if (!best) return {};
  std::u16string out = best->root;
  for (size_t at = bestLength; at < path.size();) {
    const size_t next = path.find('/', at + 1);
    const std::string name = path.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (!name.empty()) out += u'\\' + WinNameToWide(name);
    if (next == std::string::npos) break;
    at = next;
  }
  return out;
}
