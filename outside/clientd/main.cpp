// clientd: the client daemon. Prints its fingerprint (--id), pins a server
// (--pair FP), or serves: each accepted link runs in a process of its own with
// its courier child (relay.h).
#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "clientd/cdlog.h"
#include "clientd/daemonconf.h"
#include "clientd/deferral.h"
#include "clientd/link.h"
#include "clientd/linkserve.h"
#include "clientd/namelisten.h"
#include "clientd/pairio.h"
#include "clientd/relay.h"
#include "settings.h"

namespace {

// Turns the command line into one run: deferring backups, printing the fingerprint, pinning a
// server, or serving. Each run first opens the settings folder and keys through ClDaemonOpen, so a
// first --id also makes them. Serving fills a CdLinkEnv from the configuration and identity, then
// serves one link given by the name-service listener, runs that listener, or accepts links itself
// through ClServeLinks. The exit code is 2 for bad usage and 1 when the keys, configuration or
// chosen action fail.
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
    // At most one mode may be given; a second one falls through to the refusal at the end.
    const bool chosen = a->id || !a->pair.empty() || !a->defer.empty() || !a->link.empty();
    // An empty value is refused because an empty string in Args means the option was not given.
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
  // readlink adds no terminating zero, so the string is built from the count; argv0 serves only
  // when the link cannot be read.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  const std::string path = n > 0 ? std::string(buf, size_t(n)) : std::string(argv0);
  const size_t slash = path.rfind('/');
  // For example, /opt/bin/clientd gives /opt/bin, /clientd gives / and a bare clientd gives a dot.
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parseArgs(argc, argv, &args)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Writing to a link whose peer has gone would otherwise kill the process; now the write fails
  // and comes back as an error.
  signal(SIGPIPE, SIG_IGN);
  const std::string& dir = args.settings;
  ClKeys* keys = ClDaemonOpen("clientd", "cannot use the settings folder", dir);
  if (!keys) return 1;
  std::string why;
  int code = 0;
  if (!args.defer.empty()) {
    // The client's user puts backups off: every countdown ends early meanwhile.
    char* end = nullptr;
    const long long minutes = std::strtoll(args.defer.c_str(), &end, 10);
    // The number must reach the end of the text, so 30 is passed on and 30m is refused before
    // anything is set.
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
    // A failure in the configuration skips the identity, so why tells of the first thing that went
    // wrong. CdStatus below needs both.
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
    } else if ((listener = ClListen(env.conf.address, std::to_string(env.conf.port), &why)) < 0) {
      std::fprintf(stderr, "clientd: %s\n", why.c_str());
      code = 1;
    } else {
      env.status = CdStatus(env.conf, identity);
      sockaddr_storage at{};
      socklen_t len = sizeof at;
      // Asks the socket itself, so the line shows the address the kernel bound.
      getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
      std::printf("clientd: listening on %s, certificate %s\n", ClPeerName(at).c_str(), ClKeysFingerprint(keys).c_str());
      // Into a pipe stdout is buffered, and the accept loop would hold the line back from its
      // reader.
      std::fflush(stdout);
      ClServeSpec spec;
      spec.maxLinks = kMaxLinks;
      spec.busy = std::to_string(kMaxLinks) + " links are served already";
      spec.log = [](const std::string& line) { CdLog("%s", line.c_str()); };
      // Runs in the forked child while main's frame is still live, so the reference to env holds.
      // The copy takes this link's peer.
      spec.serveLink = [&env](int fd, const std::string& peer) {
        CdLinkEnv linkEnv = env;
        linkEnv.peer = peer;
        CdServeLink(fd, linkEnv);
      };
      code = ClServeLinks(listener, spec);
      close(listener);
    }
  }
  std::fflush(stdout);
  ClKeysFree(keys);
  return code;
}
