// The relay's socket pair and link processes, on the system's sockets.
#include "clientd/pairio.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

// Gives the relay non-blocking byte transfer over a local stream socket pair and starts the
// process at its other end. The daemon makes a pair, spawns the link process with one end, closes
// its own copy of that end, then alternates sends, receives and short waits on the other.
extern char** environ;

bool CdPairMake(int* mine, int* theirs) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  // Moved above the link's own descriptor, so that the spawn's copy lands there open.
  const int up = fcntl(pair[1], F_DUPFD_CLOEXEC, kCdLinkFd + 1);
  // close may overwrite errno, which the caller reports.
  const int saved = errno;
  close(pair[1]);
  if (up < 0) {
    close(pair[0]);
    errno = saved;
    return false;
  }
  *mine = pair[0];
  *theirs = up;
  return true;
}

pid_t CdLinkSpawn(const std::string& self, const std::string& dir, int theirs, const std::string& peer) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, theirs, kCdLinkFd);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // CdServeNamed blocks SIGTERM for its signalfd, and a spawned process inherits the mask. Without
  // the empty one, its closing SIGTERM would stay pending in the link process.
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK);
  std::string a0 = self, a1 = "--settings", a2 = dir, a3 = "--link", a4 = peer;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  pid_t pid = -1;
  const int r = posix_spawn(&pid, self.c_str(), &fa, &at, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (r != 0) {
    // posix_spawn returns its error instead of setting errno, where callers look.
    errno = r;
    return -1;
  }
  return pid;
}

long CdPairSend(int fd, const char* bytes, size_t size) {
  const ssize_t n = send(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return long(n);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

long CdPairRecv(int fd, char* bytes, size_t size) {
  const ssize_t n = recv(fd, bytes, size, MSG_DONTWAIT);
  if (n > 0) return long(n);
  // End of stream becomes -1, because 0 already means nothing to read yet.
  if (n == 0) return -1;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

void CdPairWait(int fd, bool read, bool write, int ms) {
  pollfd p{fd, short((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
  poll(&p, 1, ms);
}

// The descriptor stays open, so its number cannot be reused before the daemon joins the relay
// thread and closes it.
void CdPairShut(int fd) { shutdown(fd, SHUT_RDWR); }
