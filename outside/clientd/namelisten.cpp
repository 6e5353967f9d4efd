// clientd's listener through the network library, and the relay of each
// library connection to a link process over a socket pair.
#include "clientd/namelisten.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "beacon/namesrv.h"
#include "beacon/server.h"
#include "beaconcm/adapters.h"
#include "beaconcm/common.h"
#include "beaconcm/info.h"
#include "clientd/cdlog.h"
#include "clientd/pairio.h"
#include "footing/footing.h"

namespace {

constexpr int kMaxLinks = 16;      // links served at once; more are refused
constexpr int kIdleWaitMs = 2;     // the accept loop's and an idle relay's wait
constexpr uint32_t kMemory = 16u << 20;

// One library connection relayed to its link process. The relay thread alone
// uses id and fd; done is set by it when it ends.
struct Bridge {
  int32_t id = 0;
  int fd = -1;  // the daemon's end of the socket pair
  pid_t pid = -1;
  std::atomic<bool> done{false};
  std::thread thread;
};

std::atomic<bool> gStop{false};

// Copies bytes both ways until either side ends, the library closes the
// connection, or it stays silent past its receive time-out.
void Relay(Bridge* b) {
  char in[32768], out[32768];
  size_t inHave = 0, inAt = 0, outHave = 0, outAt = 0;
  bool childEnded = false;
  uint32_t lastActive = GetTicks();
  while (!gStop.load()) {
    bool did = false;
    if (inAt == inHave) {
      uint32_t n = 0;
      if (!ChkData(b->id, &n)) break;
      if (n) {
        n = std::min<uint32_t>(n, sizeof in);
        if (!DataRead(b->id, in, &n)) break;
        inHave = n, inAt = 0;
        did |= n > 0;
      }
    }
    if (inAt < inHave) {
      const long w = CdPairSend(b->fd, in + inAt, inHave - inAt);
      if (w < 0) break;
      if (w > 0) inAt += size_t(w), did = true;
    }
    if (outAt == outHave && !childEnded) {
      const long r = CdPairRecv(b->fd, out, sizeof out);
      if (r < 0) childEnded = true;
      if (r > 0) outHave = size_t(r), outAt = 0, did = true;
    }
    if (outAt < outHave) {
      uint32_t room = 0;
      if (!ChkSpace(b->id, &room)) break;
      if (room) {
        uint32_t n = uint32_t(std::min<size_t>(room, outHave - outAt));
        if (!DataWrite(b->id, out + outAt, &n)) break;
        outAt += n;
        did |= n > 0;
      }
    }
    if (childEnded && outAt == outHave) break;
    if (GetConnectionState(b->id) != 0) break;
    if (did) {
      lastActive = GetTicks();
      continue;
    }
    if (GetTicks() - lastActive > GetConnectionTimeout(b->id, 2)) {
      CdLog("library link %d idle past its time-out: closed", int(b->id));
      break;
    }
    CdPairWait(b->fd, outAt == outHave && !childEnded, inAt < inHave, kIdleWaitMs);
  }
  CloseConnection(b->id);
  CdPairShut(b->fd);
  b->done.store(true);
}

std::string peerOf(int32_t id) { return "library link " + std::to_string(id); }

// The IPv4 address and port the library listens on, as text.
std::string listeningOn() {
  int32_t count = 0;
  GetNumberOfAddrs(AF_INET, &count);
  for (int32_t i = 0; i < count; ++i) {
    TransportInfo t{};
    if (!GetListener(AF_INET, i, &t)) continue;
    SOCKADDR_IN a;
    std::memcpy(&a, t.address, sizeof a);
    return std::string(inet_ntoa(a.sin_addr)) + ":" + std::to_string(ntohs(a.sin_port));
  }
  return "?";
}

}  // namespace

int CdServeSpawnedLink(int fd, const CdLinkEnv& env) {
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) return 0;
  CdServeLink(fd, env);
  return 0;
}

int CdServeNamed(const CdLinkEnv& env, const std::string& self, const uint8_t identity[16]) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  const int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
  if (sfd < 0) {
    std::fprintf(stderr, "clientd: signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string strings = env.folder + "/" + kCdNetStrings;
  struct stat st;
  if (stat(strings.c_str(), &st) == 0 && !SetStringFile(strings.c_str())) {
    std::fprintf(stderr, "clientd: %s: not a string file of the network library\n", strings.c_str());
    close(sfd);
    return 1;
  }
  DebugSetQuiet(true);
  SetLogFolder(env.folder.c_str());
  if (!NetOpen(uintptr_t(getpid()), kMemory)) {
    std::fprintf(stderr, "clientd: the network library does not open (its log is in %s)\n", env.folder.c_str());
    close(sfd);
    return 1;
  }
  const uint32_t families[] = {AF_INET, 0};
  // The address setting, when not 0.0.0.0, is the bits a listening address must have.
  const uint32_t only = env.conf.address == "0.0.0.0" ? 0 : inet_addr(env.conf.address.c_str());
  if (!PSNetStart(families, nullptr, only)) {
    std::fprintf(stderr, "clientd: the network library listens on no address%s\n",
                 only ? (" with the bits of " + env.conf.address).c_str() : "");
    NetClose();
    close(sfd);
    return 1;
  }
  std::printf("clientd: listening on %s, certificate %s\n", listeningOn().c_str(),
              ClKeysFingerprint(env.keys).c_str());
  // The name travels as at most 32 bytes; a digit may be added on a collision.
  const std::string wanted = TString(env.status.name).ToUtf8().substr(0, 31);
  char name[48] = {}, block[32] = {}, text[256] = {};
  std::memcpy(name, wanted.data(), wanted.size());
  // The caller block answers lookups: the client's identity in hex.
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) block[2 * i] = kHex[identity[i] >> 4], block[2 * i + 1] = kHex[identity[i] & 15];
  const int32_t nameFamilies[] = {AF_INET, 0};
  bool settled = !RegisterName(nameFamilies, name, block, text, 1);
  if (settled) std::printf("clientd: name %s not registered: the name service did not start\n", name);
  std::fflush(stdout);

  std::list<std::unique_ptr<Bridge>> bridges;
  std::set<pid_t> links;
  auto reap = [&bridges](bool all) {
    for (auto it = bridges.begin(); it != bridges.end();) {
      if (!all && !(*it)->done.load()) {
        ++it;
        continue;
      }
      (*it)->thread.join();
      close((*it)->fd);
      it = bridges.erase(it);
    }
  };
  while (!gStop.load()) {
    pollfd p{sfd, POLLIN, 0};
    if (poll(&p, 1, kIdleWaitMs) > 0) {
      signalfd_siginfo si;
      if (read(sfd, &si, sizeof si) == ssize_t(sizeof si) && si.ssi_signo != SIGCHLD) gStop.store(true);
      for (pid_t done; (done = waitpid(-1, nullptr, WNOHANG)) > 0;) links.erase(done);
    }
    reap(false);
    uint32_t state = 0;
    if (!settled && GetNameState(&state)) {
      settled = true;
      uint8_t now[32], caller[32];
      CurrentNameAndBlock(now, caller);
      const std::string current(reinterpret_cast<char*>(now), strnlen(reinterpret_cast<char*>(now), 32));
      if (state == 1) std::printf("clientd: name %s registered\n", current.c_str());
      else std::printf("clientd: name %s not registered (state %u): %s\n", current.c_str(), state, text);
      std::fflush(stdout);
    }
    int32_t id = 0;
    if (gStop.load() || !AcceptConnection(&id) || !id) continue;
    const std::string peer = peerOf(id);
    int mine = -1, theirs = -1;
    if (bridges.size() >= size_t(kMaxLinks) || !CdPairMake(&mine, &theirs)) {
      CdLog("refused the %s: %s", peer.c_str(),
            bridges.size() >= size_t(kMaxLinks) ? "16 links are served already" : std::strerror(errno));
      CloseConnection(id);
      continue;
    }
    const pid_t pid = CdLinkSpawn(self, env.folder, theirs, peer);
    close(theirs);
    if (pid < 0) {
      CdLog("cannot serve the %s: %s", peer.c_str(), std::strerror(errno));
      close(mine);
      CloseConnection(id);
      continue;
    }
    auto b = std::make_unique<Bridge>();
    b->id = id;
    b->fd = mine;
    b->pid = pid;
    links.insert(pid);
    b->thread = std::thread(Relay, b.get());
    bridges.push_back(std::move(b));
  }
  reap(true);  // the relays end on the stop
  for (pid_t pid : links) kill(pid, SIGTERM);
  for (pid_t pid : links) waitpid(pid, nullptr, 0);
  NetClose();  // gives the name up first
  close(sfd);
  CdLog("stopped");
  return 0;
}
