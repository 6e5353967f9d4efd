/*
 * Gives tests a private network and a far end for connections. The namespace functions first
 * unshare the calling thread, then run ip commands through RunCommand, whose children inherit the
 * new namespace. VethToBridge and BringUpLink work as a pair: the first moves one link end into
 * another process's namespace, the second configures it from inside. The Peer functions share no
 * state but the descriptor passed in, which PeerReset or PeerClose must end.
 */
#include "peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int RunCommand(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers lead into args, the function's own copy, which must stay unchanged until the
  // spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string EnterNamespace(const std::vector<std::vector<std::string>>& setup) {
  if (unshare(CLONE_NEWNET) != 0) return std::string("no network namespace here: ") + strerror(errno);
  // Stops at the first failure, leaving the thread in the half-configured namespace. The message
  // reads cmd[1] and cmd[2], so each command needs at least three words.
  for (const auto& cmd : setup)
    if (RunCommand(cmd) != 0) return "the namespace's set-up failed: " + cmd[1] + " " + cmd[2];
  return "";
}

std::string EnterTestNamespace() {
  // Both ends of the veth pair stay in this namespace, and both must be up before either has a
  // carrier.
  return EnterNamespace({
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "add", "kb0", "type", "veth", "peer", "name", "kb1"},
      {"ip", "addr", "add", std::string(kAddrA) + "/24", "dev", "kb1"},
      {"ip", "addr", "add", std::string(kAddrB) + "/24", "dev", "kb0"},
      {"ip", "link", "set", "kb0", "up"},
      {"ip", "link", "set", "kb1", "up"},
  });
}

std::string EnterBridgeNamespace(const std::string& bridgeIp, bool multicast) {
  std::vector<std::string> bridge = {"ip", "link", "add", "kbr", "type", "bridge"};
  std::vector<std::string> addr = {"ip", "addr", "add", bridgeIp + "/24", "dev", "kbr"};
  if (multicast) {
    bridge.insert(bridge.end(), {"mcast_snooping", "0"});
    addr.insert(addr.begin() + 4, {"brd", "+"});
  }
  std::vector<std::vector<std::string>> setup = {
      {"ip", "link", "set", "lo", "up"}, bridge, addr, {"ip", "link", "set", "kbr", "up"}};
  // Comes last because the kernel refuses a route through a link that is still down.
  if (multicast) setup.push_back({"ip", "route", "add", "224.0.0.0/4", "dev", "kbr"});
  return EnterNamespace(setup);
}

bool VethToBridge(int pid, const std::string& inner, const std::string& outer) {
  // The move comes last: afterwards inner can't be reached by name from here. It also arrives
  // down, so BringUpLink has to raise it there.
  return RunCommand({"ip", "link", "add", inner, "type", "veth", "peer", "name", outer}) == 0 &&
         RunCommand({"ip", "link", "set", outer, "master", "kbr", "up"}) == 0 &&
         RunCommand({"ip", "link", "set", inner, "netns", std::to_string(pid)}) == 0;
}

bool BringUpLink(const std::string& ip, const std::string& link, bool multicast) {
  std::vector<std::string> addr = {"ip", "addr", "add", ip + "/24", "dev", link};
  if (multicast) addr.insert(addr.begin() + 4, {"brd", "+"});
  return RunCommand({"ip", "link", "set", "lo", "up"}) == 0 && RunCommand({"ip", "link", "set", link, "up"}) == 0 &&
         RunCommand(addr) == 0 &&
         (!multicast || RunCommand({"ip", "route", "add", "224.0.0.0/4", "dev", link}) == 0);
}

namespace {
// The entries of folder; with linkPrefix, only the links whose target starts with it.
int CountEntries(const char* folder, const char* linkPrefix) {
  int n = 0;
  if (DIR* d = opendir(folder)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256] = {};
      std::string p = std::string(folder) + "/" + e->d_name;
      // readlink writes no ending zero; the zeroed buffer and the size less one provide it.
      if (!linkPrefix || (readlink(p.c_str(), target, sizeof target - 1) > 0 &&
                          strncmp(target, linkPrefix, strlen(linkPrefix)) == 0))
        ++n;
    }
    closedir(d);
  }
  return n;
}
}  // namespace

int ProcThreads() { return CountEntries("/proc/self/task", nullptr); }
// Socket descriptors link to text such as "socket:[1234]". The descriptor opendir holds during the
// count links to a folder and so is left out.
int ProcSockets() { return CountEntries("/proc/self/fd", "socket:"); }

int PeerConnect(const std::string& ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool PeerSend(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size) {
    // send may take only part of the data, so the loop advances by n. Without MSG_NOSIGNAL a
    // connection closed by the other side would raise SIGPIPE and end the test process.
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

long PeerRecv(int fd, void* data, size_t size, int ms) {
  pollfd p{fd, POLLIN, 0};
  // poll also reports a hang-up or an error as ready, and recv then returns 0 or -1 at once.
  if (poll(&p, 1, ms) != 1) return -1;
  return long(recv(fd, data, size, 0));
}

void PeerSmallReceive(int fd, int bytes) { setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

void PeerReset(int fd) {
  // Linger on with a time of zero makes close drop unsent data and send a reset instead of the
  // normal FIN.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

void PeerClose(int fd) { close(fd); }

bool PeerSeesClose(int fd, int ms) {
  char b[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    // Data queued ahead of the close is read and dropped, since the close shows only after it.
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) return true;
  }
}

// SHA-256 (FIPS 180-4), enough for comparing test payloads.
std::string Sha256(const std::string& data) {
  static const uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string m = data;
  uint64_t bits = uint64_t(data.size()) * 8;
  // Padding fills the last block to 56 bytes and leaves 8 for the bit count. 55 bytes of data plus
  // 0x80 fit exactly in one block; 56 bytes spill into a second.
  m.push_back(char(0x80));
  while (m.size() % 64 != 56) m.push_back(0);
  // The count goes high byte first: for "abc" it is 24 bits, so the last byte is 0x18.
  for (int i = 7; i >= 0; --i) m.push_back(char(bits >> (i * 8)));
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t(uint8_t(m[off + 4 * i])) << 24 | uint32_t(uint8_t(m[off + 4 * i + 1])) << 16 |
             uint32_t(uint8_t(m[off + 4 * i + 2])) << 8 | uint32_t(uint8_t(m[off + 4 * i + 3]));
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // Runs from hh back to a, so each variable takes its neighbour's old value; e must read d
      // before d is replaced.
      hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  char out[65];
  // Each call writes 8 digits and a zero that the next call overwrites; the last zero lands in
  // out[64].
  for (int i = 0; i < 8; ++i) snprintf(out + 8 * i, 9, "%08x", h[i]);
  return out;
}
