// The deferral file: the end of the deferral as seconds since 1970, one line.
#include "clientd/deferral.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Stores a deferral as the second it ends, not as a length, so the time left can be worked out
// from the clock at any later moment. CdDeferralSet writes or removes the file, and CdDeferralLeft
// reads it back against the same clock.
int64_t now() { return int64_t(std::time(nullptr)); }

}  // namespace

int CdDeferralSet(const std::string& folder, int64_t minutes, std::string* why) {
  const std::string path = folder + "/" + kCdDeferralFile;
  if (minutes < 0 || minutes > kCdDeferralMaxMinutes) {
    *why = "a deferral is 0 to " + std::to_string(kCdDeferralMaxMinutes) + " minutes";
    return -1;
  }
  if (minutes == 0) {
    // A file that is already gone counts as cleared.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *why = path + ": " + std::strerror(errno);
      return -1;
    }
    return 0;
  }
  const std::string text = std::to_string(now() + minutes * 60) + "\n";
  const std::string aside = path + ".new";
  const int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The data is synced before the rename, so that a crash does not leave the final name on a file
  // without its contents.
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
  // Saved here because close and unlink can change errno.
  const int err = errno;
  if (fd >= 0) ok = close(fd) == 0 && ok;
  if (ok && rename(aside.c_str(), path.c_str()) == 0) return 0;
  *why = path + ": " + std::strerror(ok ? errno : err);
  unlink(aside.c_str());
  return -1;
}

int64_t CdDeferralLeft(const std::string& folder) {
  FILE* f = std::fopen((folder + "/" + kCdDeferralFile).c_str(), "re");
  if (!f) return 0;
  char line[32] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  char* end = nullptr;
  const long long until = read ? std::strtoll(line, &end, 10) : 0;
  if (!read || end == line || (*end != '\n' && *end != '\0')) return 0;
  const int64_t left = until - now();
  // Adding 59 rounds up: 61 seconds left give 120 / 60 = 2 minutes, and 1 second gives 1.
  return left > 0 ? (left + 59) / 60 : 0;
}
