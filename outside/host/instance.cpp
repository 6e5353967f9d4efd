// One kestrum per settings folder, and the folder as the file layer names it.
#include "instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "settings.h"
#include "windows/winfiles.h"

// Guards a settings folder with a lock on an open descriptor, and turns folder paths from Linux to
// Windows form and back. The lock attempt does not wait, and errno is kept before close can change
// it.
int HostLockInstance(const std::string& dir) {
  const std::string path = dir + "/kestrum.lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kStoreIOError;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  const int err = errno;
  close(fd);
  return err == EWOULDBLOCK ? kInstanceTaken : kStoreIOError;
}

std::u16string HostWindowsPath(const std::string& dir) { return WinPathOfLinux(dir); }

std::string HostLinuxPath(std::u16string path) {
  // "X:\a\" loses its last separator; "X:\", 3 units long, keeps it as the root.
  if (path.size() > 3 && path.back() == u'\\') path.pop_back();
  std::string out;
  DWORD err = 0;
  if (!WinPathToLinux(path.c_str(), &out, &err)) return std::string();
  return std::filesystem::path(out).lexically_normal().string();  // the drive "/" gives "//a"
}
