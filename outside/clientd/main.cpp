// clientd: the client daemon. Prints its fingerprint (--id), pins a server
// (--pair FP), or serves: each accepted link runs in a process of its own with
// its courier child (relay.h).
#include <arpa/inet.h>
#include <limits.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "clientd/cdlog.h"
#include "clientd/daemonconf.h"
#include "clientd/deferral.h"
#include "clientd/link.h"
#include "clientd/namelisten.h"
#include "clientd/pairio.h"
#include "clientd/relay.h"
#include "settings.h"

namespace {

constexpr int kMaxLinks = 16;  // links served at once; more are refused

constexpr char kUsage[] = "usage: clientd --settings DIR [--id | --pair FINGERPRINT | --defer MINUTES]\n";

struct Args {
  std::string settings;
  bool id = false;
  std::string pair;
  std::string link;  // a link process of the name-service listener: its peer
  std::string defer;
};

bool parseArgs(int argc, char** argv, Args* a) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view s = argv[i];
    const bool valued = s == "--settings" || s == "--pair" || s == "--link" || s == "--defer";
    const bool chosen = a->id || !a->pair.empty() || !a->defer.empty() || !a->link.empty();
    if (valued && (i + 1 >= argc || argv[i + 1][0] == '\0')) return false;
    if (s == "--settings" && a->settings.empty()) {
      a->settings = argv[++i];
    } else if (s == "--pair" && !chosen) {
      a->pair = argv[++i];
    } else if (s == "--link" && !chosen) {
      a->link = argv[++i];
    } else if (s == "--defer" && !chosen) {
      a->defer = argv[++i];
    } else if (s == "--id" && !chosen) {
      a->id = true;
    } else {
      return false;
    }
  }
  return !a->settings.empty();
}

std::string exeFolder(const char* argv0) {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  const std::string path = n > 0 ? std::string(buf, size_t(n)) : std::string(argv0);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const sockaddr_storage& a) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return std::string(host) + ":" + port;
}

// The listening socket on conf's address and port, or -1 with why.
int listenOn(const CdConf& conf, std::string* why) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(conf.port);
  if (getaddrinfo(conf.address.c_str(), port.c_str(), &hints, &found) != 0) {
    *why = "not a numeric address: " + conf.address;
    return -1;
  }
  const int s = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  const bool ok = s >= 0 && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                  bind(s, found->ai_addr, found->ai_addrlen) == 0 && listen(s, 16) == 0;
  freeaddrinfo(found);
  if (!ok) {
    *why = "cannot listen on " + conf.address + ":" + port + ": " + std::strerror(errno);
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

// Accepts links until SIGTERM or SIGINT; every link child is ended at the end.
int serve(const CdLinkEnv& env, int listener) {
  sigset_t mask, old;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, &old);
  const int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
  if (sfd < 0) {
    CdLog("signalfd: %s", std::strerror(errno));
    return 1;
  }
  std::set<pid_t> links;
  for (bool stop = false; !stop;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      CdLog("poll: %s", std::strerror(errno));
      break;
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo si;
      if (read(sfd, &si, sizeof si) == ssize_t(sizeof si) && si.ssi_signo != SIGCHLD) stop = true;
      for (pid_t p; (p = waitpid(-1, nullptr, WNOHANG)) > 0;) links.erase(p);
    }
    if (stop || !(fds[0].revents & POLLIN)) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    CdLinkEnv linkEnv = env;
    linkEnv.peer = nameOf(from);
    if (links.size() >= size_t(kMaxLinks)) {
      CdLog("refused the link from %s: %d links are served already", linkEnv.peer.c_str(), kMaxLinks);
      close(fd);
      continue;
    }
    const pid_t daemon = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      // A link ends with the daemon, so its server learns of the daemon's end.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != daemon) _exit(0);
      close(listener);
      close(sfd);
      sigprocmask(SIG_SETMASK, &old, nullptr);
      CdServeLink(fd, linkEnv);
      _exit(0);
    }
    close(fd);
    if (pid < 0) CdLog("cannot serve the link from %s: %s", linkEnv.peer.c_str(), std::strerror(errno));
    else links.insert(pid);
  }
  for (pid_t p : links) kill(p, SIGTERM);
  for (pid_t p : links) waitpid(p, nullptr, 0);
  CdLog("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parseArgs(argc, argv, &args)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string& dir = args.settings;
  if (StoreMakeFolder(dir) != 0 || StoreCheckFolder(dir) != 0) {
    std::fprintf(stderr, "clientd: cannot use the settings folder %s: %s\n", dir.c_str(),
                 errno == EPERM ? "group or others can write it" : std::strerror(errno));
    return 1;
  }
  std::string why;
  ClKeys* keys = nullptr;
  if (ClKeysLoad(dir, &keys, &why) != 0) {
    std::fprintf(stderr, "clientd: %s/%s\n", dir.c_str(), why.c_str());
    return 1;
  }
  int code = 0;
  if (!args.defer.empty()) {
    // The client's user puts backups off: every countdown ends early meanwhile.
    char* end = nullptr;
    const long long minutes = std::strtoll(args.defer.c_str(), &end, 10);
    if (*end != '\0' || CdDeferralSet(dir, minutes, &why) != 0) {
      std::fprintf(stderr, "clientd: %s\n", *end ? "--defer takes a number of minutes" : why.c_str());
      code = 1;
    } else if (minutes == 0) {
      std::printf("backups are not deferred\n");
    } else {
      std::printf("backups are deferred for %lld minutes\n", minutes);
    }
  } else if (args.id) {
    std::printf("%s\n", ClKeysFingerprint(keys).c_str());
  } else if (!args.pair.empty()) {
    if (ClPinsAdd(dir, args.pair, &why) != 0) {
      std::fprintf(stderr, "clientd: %s\n", why.c_str());
      code = 1;
    } else {
      std::string fp;
      ClFingerprintValid(args.pair, &fp);
      std::printf("paired with the server %s\n", fp.c_str());
    }
  } else {
    CdLinkEnv env;
    env.keys = keys;
    env.folder = dir;
    uint8_t identity[16];
    int listener = -1;
    const bool ready = CdReadConf(dir, &env.conf, &why) && CdLoadIdentity(dir, identity, &why);
    // Every link's couriers, also those a name-service link spawns, run from here.
    if (ready) env.programs = env.conf.programs.empty() ? exeFolder(argv[0]) : env.conf.programs;
    if (!ready) {
      std::fprintf(stderr, "clientd: %s/%s\n", dir.c_str(), why.c_str());
      code = 1;
    } else if (!args.link.empty()) {
      env.status = CdStatus(env.conf, identity);
      env.peer = args.link;
      code = CdServeSpawnedLink(kCdLinkFd, env);
    } else if (env.conf.nameService) {
      env.status = CdStatus(env.conf, identity);
      code = CdServeNamed(env, exeFolder(argv[0]) + "/clientd", identity);
    } else if ((listener = listenOn(env.conf, &why)) < 0) {
      std::fprintf(stderr, "clientd: %s\n", why.c_str());
      code = 1;
    } else {
      env.status = CdStatus(env.conf, identity);
      sockaddr_storage at{};
      socklen_t len = sizeof at;
      getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
      std::printf("clientd: listening on %s, certificate %s\n", nameOf(at).c_str(), ClKeysFingerprint(keys).c_str());
      std::fflush(stdout);
      code = serve(env, listener);
      close(listener);
    }
  }
  std::fflush(stdout);
  ClKeysFree(keys);
  return code;
}
