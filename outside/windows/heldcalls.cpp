// Calls on an entry already held, so that none walks its path again: extended
// attributes and times through a descriptor, and an entry's status with its
// stored attribute bits read by its name in a held folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "windows/fsinternal.h"

namespace winimpl {
namespace {

#ifndef SYS_getxattrat
#if defined(__x86_64__) || defined(__aarch64__)
#define SYS_getxattrat 464
#endif
#endif

// The argument block of getxattrat.
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

// False once the kernel has answered that it lacks getxattrat.
std::atomic<bool> haveGetXattrAt{true};

// The value of xattr key of entry name in folder dir, never through a link:
// getxattrat where the kernel has it, else by the folder's /proc name.
ssize_t GetXattrByName(int dir, const std::string& name, const char* key, void* value, size_t size) {
#ifdef SYS_getxattrat
  if (haveGetXattrAt.load(std::memory_order_relaxed)) {
    XattrArgs args{uint64_t(uintptr_t(value)), uint32_t(size), 0};
    const long n = syscall(SYS_getxattrat, dir, name.c_str(), AT_SYMLINK_NOFOLLOW, key, &args, sizeof args);
    if (n >= 0 || (errno != ENOSYS && errno != EBADF && errno != EINVAL)) return n;
    if (errno == ENOSYS) haveGetXattrAt.store(false, std::memory_order_relaxed);
  }
#endif
  return lgetxattr(ProcPath(dir, name).c_str(), key, value, size);
}

// Whether two looks at an entry saw one file, unchanged between them.
bool SameLook(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Looks by name before pinning the entry instead.
constexpr int kByNameTries = 4;

}  // namespace

ssize_t HeldGetXattr(int fd, bool pathOnly, const char* key, void* value, size_t size) {
  if (!pathOnly) return fgetxattr(fd, key, value, size);
  return getxattr(ProcPath(fd).c_str(), key, value, size);
}

int HeldSetXattr(int fd, bool pathOnly, const char* key, const void* value, size_t size, int flags) {
  if (!pathOnly) return fsetxattr(fd, key, value, size, flags);
  return setxattr(ProcPath(fd).c_str(), key, value, size, flags);
}

int HeldRemoveXattr(int fd, bool pathOnly, const char* key) {
  if (!pathOnly) return fremovexattr(fd, key);
  return removexattr(ProcPath(fd).c_str(), key);
}

ssize_t HeldListXattr(int fd, bool pathOnly, char* list, size_t size) {
  if (!pathOnly) return flistxattr(fd, list, size);
  return listxattr(ProcPath(fd).c_str(), list, size);
}

int HeldSetTimes(int fd, const timespec times[2]) {
  const int rc = utimensat(fd, "", times, AT_EMPTY_PATH);
  if (rc == 0 || errno != EINVAL) return rc;
  // A kernel without the empty path here: the descriptor's /proc name, which
  // leads to the entry it holds and nowhere else.
  return utimensat(AT_FDCWD, ProcPath(fd).c_str(), times, 0);
}

DWORD HeldStoredBits(int fd, bool pathOnly) {
  uint32_t v = 0;
  return HeldGetXattr(fd, pathOnly, kAttrName, &v, sizeof v) == sizeof v ? v : 0;
}

bool StatAndBitsByName(int dir, const std::string& name, struct stat* st, DWORD* bits) {
  for (int tries = 0; tries < kByNameTries; ++tries) {
    struct stat before, after;
    if (fstatat(dir, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // A link keeps no stored bits.
    if (S_ISLNK(before.st_mode)) {
      *st = before;
      *bits = 0;
      return true;
    }
    uint32_t v = 0;
    const bool read = GetXattrByName(dir, name, kAttrName, &v, sizeof v) == sizeof v;
    if (fstatat(dir, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // The word read belongs to the file both looks saw, unchanged (a change of
    // its attributes moves its ctime).
    if (SameLook(before, after)) {
      *st = after;
      *bits = read ? v : 0;
      return true;
    }
  }
  // Changing under every look: the entry pinned, its word read through the pin.
  Pinned e(dir, name);
  if (!e.ok()) return false;
  *st = e.st;
  *bits = S_ISLNK(e.st.st_mode) ? 0 : HeldStoredBits(e.fd, true);
  return true;
}

}  // namespace winimpl
