// The daemons' shared start and accept loop.
#include "clientd/linkserve.h"

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "settings.h"

// Starts a link daemon and serves its links: ClDaemonOpen readies the state folder before loading
// keys from it, ClListen binds a numeric address, and ClServeLinks forks one process per accepted
// link. The parent keeps the children's pids in a set, which both enforces the limit and says whom
// to end at the stop. Signals arrive through a descriptor, so one poll watches them and the
// listener together.
ClKeys* ClDaemonOpen(const std::string& prog, const std::string& folderText, const std::string& dir) {
  if (StoreMakeFolder(dir) != 0 || StoreCheckFolder(dir) != 0) {
    std::fprintf(stderr, "%s: %s %s: %s\n", prog.c_str(), folderText.c_str(), dir.c_str(),
                 errno == EPERM ? "group or others can write it" : std::strerror(errno));
    return nullptr;
  }
  std::string why;
  ClKeys* keys = nullptr;
  if (ClKeysLoad(dir, &keys, &why) != 0) {
    std::fprintf(stderr, "%s: %s/%s\n", prog.c_str(), dir.c_str(), why.c_str());
    return nullptr;
  }
  return keys;
}

int ClListen(const std::string& host, const std::string& port, std::string* why) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
    *why = "not a numeric address: " + host;
    return -1;
  }
  const int s = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  const bool ok = s >= 0 && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                  bind(s, found->ai_addr, found->ai_addrlen) == 0 && listen(s, 16) == 0;
  // Kept at once, because the clean-up calls below may change errno.
  const int err = errno;
  freeaddrinfo(found);
  if (!ok) {
    *why = "cannot listen on " + host + ":" + port + ": " + std::strerror(err);
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

std::string ClPeerName(const sockaddr_storage& a) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return std::string(host) + ":" + port;
}

int ClServeLinks(int listener, const ClServeSpec& spec) {
  sigset_t mask, old;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  // Signals must be blocked to be read from the descriptor; left unblocked, SIGTERM would end the
  // daemon before its links are ended and waited for.
  sigprocmask(SIG_BLOCK, &mask, &old);
  const int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
  if (sfd < 0) {
    spec.log(std::string("signalfd: ") + std::strerror(errno));
    return 1;
  }
  std::set<pid_t> links;
  for (bool stop = false; !stop;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      spec.log(std::string("poll: ") + std::strerror(errno));
      break;
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo si;
      if (read(sfd, &si, sizeof si) == ssize_t(sizeof si) && si.ssi_signo != SIGCHLD) stop = true;
      // Pending SIGCHLDs merge, so three children ending together may give one record; the loop
      // reaps them all and frees their places before the limit is tested.
      for (pid_t p; (p = waitpid(-1, nullptr, WNOHANG)) > 0;) links.erase(p);
    }
    if (stop || !(fds[0].revents & POLLIN)) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::string peer = ClPeerName(from);
    if (links.size() >= size_t(spec.maxLinks)) {
      spec.log("refused the link from " + peer + ": " + spec.busy);
      close(fd);
      continue;
    }
    const pid_t daemon = getpid();
    const pid_t pid = fork();
    const int forkErr = errno;
    if (pid == 0) {
      // A link ends with the daemon, so its server learns of the daemon's end.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Had the daemon died between fork and prctl, no signal would come; a changed parent shows
      // it.
      if (getppid() != daemon) _exit(0);
      close(listener);
      close(sfd);
      // The blocked mask passes through fork, and with it in place the SIGTERM sent at the stop
      // would not end this process.
      sigprocmask(SIG_SETMASK, &old, nullptr);
      spec.serveLink(fd, peer);
      _exit(0);
    }
    // The child holds its own copy; kept open here, the connection would outlive the child.
    close(fd);
    if (pid < 0) spec.log("cannot serve the link from " + peer + ": " + std::strerror(forkErr));
    else links.insert(pid);
  }
  // All are told first and then waited for, so they wind down side by side.
  for (pid_t p : links) kill(p, SIGTERM);
  for (pid_t p : links) waitpid(p, nullptr, 0);
  close(sfd);
  spec.log("stopped");
  return 0;
}
