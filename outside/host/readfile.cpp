// Reading a small text file the user names.
#include "readfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Reads a regular file piece by piece up to a size limit, handing the bytes over only when
// complete; the settings variant accepts a missing file first and then relies on the same reader.
bool HostReadFile(const std::string& path, size_t max, std::string* out, std::string* why) {
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer, before the type check can
  // refuse it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *why = "not a file";
    return false;
  }
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      // Closed only after the message is taken, as close may change errno.
      close(fd);
      return false;
    }
    if (n == 0) break;
    bytes.append(buf, size_t(n));
    // Checked per piece, so memory stays within max plus one buffer even if the file grows
    // meanwhile.
    if (bytes.size() > max) {
      close(fd);
      *why = "larger than " + std::to_string(max) + " bytes";
      return false;
    }
  }
  close(fd);
  *out = std::move(bytes);
  return true;
}

bool HostReadSettingsFile(const std::string& dir, const char* name, size_t max, std::string* out, std::string* why) {
  const std::string path = dir + "/" + name;
  struct stat st;
  out->clear();
  // lstat doesn't follow links, so a dangling link counts as present and its failure is reported.
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
  std::string err;
  if (HostReadFile(path, max, out, &err)) return true;
  *why = std::string(name) + ": " + err;
  return false;
}
