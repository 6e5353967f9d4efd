/* A library preloaded into kestrum by crash_trials: it counts the calls that
 * change files under one folder and kills the process just before a chosen one.
 *
 * Calls, by kind:
 *   r  rename, renameat, renameat2 (either name under the folder)
 *   t  truncate, ftruncate (and their 64 forms)
 *   s  fsync, fdatasync
 *   w  write, pwrite, pwrite64, writev, pwritev, pwritev2
 * A descriptor's path is read from /proc/self/fd; a name is taken whole through
 * its folder (symbolic links resolved), so a link on the way does not hide it.
 *
 * Environment (all optional; without the folder nothing is counted):
 *   KESTRUM_HOOK_FOLDER  the folder, an absolute path without links
 *   KESTRUM_HOOK_KILL    KIND N: SIGKILL before the Nth call of KIND ("w 1")
 *   KESTRUM_HOOK_COUNT   a file of 4 little-endian 64-bit counters (r, t, s, w),
 *                        at least 32 bytes, which the calls add to as they go
 *                        (shared, so it stands whatever way the process ends) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum { kRename, kTruncate, kSync, kWrite, kKinds };
static const char kKindLetters[kKinds] = {'r', 't', 's', 'w'};

static char gFolder[PATH_MAX];
static size_t gFolderLength; /* 0: not counting */
static int gKillKind = -1;
static uint64_t gKillAt;
static uint64_t gLocal[kKinds];    /* the counters when no file is given */
static uint64_t* gCounts = gLocal; /* or the shared file's */

static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void*, size_t, off_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static ssize_t (*real_pwritev)(int, const struct iovec*, int, off_t);
static ssize_t (*real_pwritev2)(int, const struct iovec*, int, off_t, int);
static int (*real_rename)(const char*, const char*);
static int (*real_renameat)(int, const char*, int, const char*);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned);
static int (*real_truncate)(const char*, off_t);
static int (*real_truncate64)(const char*, off_t);
static int (*real_ftruncate)(int, off_t);
static int (*real_ftruncate64)(int, off_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);

__attribute__((constructor)) static void HookStart(void) {
  const char* folder = getenv("KESTRUM_HOOK_FOLDER");
  if (!folder || folder[0] != '/' || strlen(folder) >= sizeof gFolder) return;
  strcpy(gFolder, folder);
  gFolderLength = strlen(gFolder);
  while (gFolderLength > 1 && gFolder[gFolderLength - 1] == '/') gFolder[--gFolderLength] = 0;

  const char* kill = getenv("KESTRUM_HOOK_KILL");
  if (kill) {
    char letter = 0;
    unsigned long long n = 0;
    if (sscanf(kill, " %c %llu", &letter, &n) == 2 && n > 0)
      for (int k = 0; k < kKinds; ++k)
        if (kKindLetters[k] == letter) gKillKind = k, gKillAt = n;
  }
  const char* count = getenv("KESTRUM_HOOK_COUNT");
  if (count) {
    const int fd = open(count, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      void* p = mmap(NULL, kKinds * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) gCounts = p;
      close(fd);
    }
  }
}

static int Under(const char* path) {
  if (!gFolderLength || strncmp(path, gFolder, gFolderLength) != 0) return 0;
  return path[gFolderLength] == 0 || path[gFolderLength] == '/' || gFolderLength == 1;
}

static int FdUnder(int fd) {
  if (!gFolderLength || fd < 0) return 0;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = 0;
  return Under(path);
}

/* name as seen from dirfd, its folder's links resolved (the name itself may not
 * exist yet, or be a link the call acts on). */
static int NameUnder(int dirfd, const char* name) {
  if (!gFolderLength || !name) return 0;
  char whole[PATH_MAX * 2], folder[PATH_MAX];
  if (name[0] == '/') {
    snprintf(whole, sizeof whole, "%s", name);
  } else {
    char base[PATH_MAX];
    if (dirfd == AT_FDCWD) {
      if (!getcwd(base, sizeof base)) return 0;
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      const ssize_t n = readlink(link, base, sizeof base - 1);
      if (n <= 0) return 0;
      base[n] = 0;
    }
    snprintf(whole, sizeof whole, "%s/%s", base, name);
  }
  char* slash = strrchr(whole, '/');
  const char* leaf = slash + 1;
  if (slash == whole) {
    strcpy(folder, "/");
  } else {
    *slash = 0;
    if (!realpath(whole, folder)) return Under(whole);
  }
  char full[PATH_MAX * 2];
  snprintf(full, sizeof full, "%s%s%s", folder, strcmp(folder, "/") ? "/" : "", leaf);
  return Under(full);
}

/* Counts one call of kind under the folder; dies before it when it is the one. */
static void Count(int kind) {
  const uint64_t n = __atomic_add_fetch(&gCounts[kind], 1, __ATOMIC_SEQ_CST);
  if (kind == gKillKind && n == gKillAt) {
    kill(getpid(), SIGKILL);
    for (;;) pause();
  }
}

/* A call may come before the constructor ran: the next definition is looked up then. */
#define RESOLVE(name) \
  if (!real_##name) real_##name = dlsym(RTLD_NEXT, #name)
#define HOOK_FD(kind, fd) \
  do {                    \
    if (FdUnder(fd)) Count(kind); \
  } while (0)

ssize_t write(int fd, const void* b, size_t n) {
  HOOK_FD(kWrite, fd);
  RESOLVE(write);
  return real_write(fd, b, n);
}
ssize_t pwrite(int fd, const void* b, size_t n, off_t at) {
  HOOK_FD(kWrite, fd);
  RESOLVE(pwrite);
  return real_pwrite(fd, b, n, at);
}
ssize_t pwrite64(int fd, const void* b, size_t n, off_t at) {
  HOOK_FD(kWrite, fd);
  RESOLVE(pwrite64);
  return real_pwrite64(fd, b, n, at);
}
ssize_t writev(int fd, const struct iovec* v, int n) {
  HOOK_FD(kWrite, fd);
  RESOLVE(writev);
  return real_writev(fd, v, n);
}
ssize_t pwritev(int fd, const struct iovec* v, int n, off_t at) {
  HOOK_FD(kWrite, fd);
  RESOLVE(pwritev);
  return real_pwritev(fd, v, n, at);
}
ssize_t pwritev2(int fd, const struct iovec* v, int n, off_t at, int flags) {
  HOOK_FD(kWrite, fd);
  RESOLVE(pwritev2);
  return real_pwritev2(fd, v, n, at, flags);
}
int ftruncate(int fd, off_t length) {
  HOOK_FD(kTruncate, fd);
  RESOLVE(ftruncate);
  return real_ftruncate(fd, length);
}
int ftruncate64(int fd, off_t length) {
  HOOK_FD(kTruncate, fd);
  RESOLVE(ftruncate64);
  return real_ftruncate64(fd, length);
}
int fsync(int fd) {
  HOOK_FD(kSync, fd);
  RESOLVE(fsync);
  return real_fsync(fd);
}
int fdatasync(int fd) {
  HOOK_FD(kSync, fd);
  RESOLVE(fdatasync);
  return real_fdatasync(fd);
}
int truncate(const char* path, off_t length) {
  if (NameUnder(AT_FDCWD, path)) Count(kTruncate);
  RESOLVE(truncate);
  return real_truncate(path, length);
}
int truncate64(const char* path, off_t length) {
  if (NameUnder(AT_FDCWD, path)) Count(kTruncate);
  RESOLVE(truncate64);
  return real_truncate64(path, length);
}
int rename(const char* from, const char* to) {
  if (NameUnder(AT_FDCWD, from) || NameUnder(AT_FDCWD, to)) Count(kRename);
  RESOLVE(rename);
  return real_rename(from, to);
}
int renameat(int fromDir, const char* from, int toDir, const char* to) {
  if (NameUnder(fromDir, from) || NameUnder(toDir, to)) Count(kRename);
  RESOLVE(renameat);
  return real_renameat(fromDir, from, toDir, to);
}
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (NameUnder(fromDir, from) || NameUnder(toDir, to)) Count(kRename);
  RESOLVE(renameat2);
  return real_renameat2(fromDir, from, toDir, to, flags);
}
