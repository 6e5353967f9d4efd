// The simulated client's catalog ids of a served folder, read from its state
// folder as the client keeps them (its folder layer, kept apart from the
// server's headers, whose names it shares).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "macclient/macfolder.h"

uint32_t MacClientFolderId(const std::string& folder, const std::string& state, const std::string& volume,
                           const std::string& rel) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return 0;
  uint32_t generation = 0;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    int g = 0;
    if (ioctl(fd, FS_IOC_GETVERSION, &g) == 0) generation = uint32_t(g);
    close(fd);
  }
  char key[40];
  std::snprintf(key, sizeof key, "%llx-%x", static_cast<unsigned long long>(st.st_ino), generation);
  MacFolder f(folder, state + "/volumes/" + key, volume, nullptr);
  uint32_t id = 0;
  return f.IdOf(rel, &id) == 0 ? id : 0;
}
