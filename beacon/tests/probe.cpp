// The probe's packets and socket, on the system's own sockets.
#include "probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

// High byte first: 49711 is 0xC22F and is stored as C2 2F.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

// The result is in network order, ready to copy into a packet. Text that does not parse leaves the
// zeroed 0.0.0.0.
uint32_t Addr(const std::string& ip) {
  in_addr a{};
  inet_pton(AF_INET, ip.c_str(), &a);
  return a.s_addr;
}

std::string Text(const uint8_t* p) {
  char b[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, p, b, sizeof b);
  return b;
}

}  // namespace

std::vector<uint8_t> ProbePacket(const ProbePacketSpec& s) {
  std::vector<uint8_t> b(196, 0);
  Put16(b, 0, s.first);
  Put16(b, 2, s.current);
  // The command goes high byte first and the instance low byte first: a value of 1 becomes 00 00
  // 00 01 here but 01 00 00 00 below.
  for (int i = 0; i < 4; ++i) b[4 + i] = uint8_t(s.command >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) b[8 + i] = uint8_t(s.instance >> (8 * i));
  // The name fills bytes 12 to 43 and the caller 44 to 75. Longer text is cut, shorter text keeps
  // the zero fill.
  memcpy(&b[12], s.name.data(), std::min<size_t>(32, s.name.size()));
  memcpy(&b[44], s.caller.data(), std::min<size_t>(32, s.caller.size()));
  // With an empty replyIp the whole address stays zero, and replyPort is ignored.
  if (!s.replyIp.empty()) {
    Put16(b, 76, 2);
    Put16(b, 78, s.replyPort);
    uint32_t a = Addr(s.replyIp);
    memcpy(&b[80], &a, 4);
  }
  if (!s.requestorIp.empty()) {
    b[96] = 2;
    b[97] = 0;
    Put16(b, 98, s.requestorPort);
    uint32_t a = Addr(s.requestorIp);
    memcpy(&b[100], &a, 4);
  }
  Put16(b, 116, s.clientClass);
  Put16(b, 118, s.osVersion);
  return b;
}

Probe::Probe(const std::string& ip, uint16_t port, bool joinGroup) : ip_(ip) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int one = 1;
  // Has to precede bind, where it lets several sockets share one port.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // A group packet is addressed to the group, so on Linux a socket bound to ip itself would not
  // receive it.
  a.sin_addr.s_addr = joinGroup ? INADDR_ANY : Addr(ip);
  unsigned char ttl = 1;
  // A TTL of 1 keeps group packets from passing a router.
  setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  in_addr itf{Addr(ip)};
  setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  if (joinGroup) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = Addr(kGroup);
    m.imr_interface.s_addr = Addr(ip);
    if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  // Port 0 lets the system choose, so the real port is read back for port() and the reply
  // addresses built from it.
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Probe::~Probe() {
  if (fd_ >= 0) close(fd_);
}

bool Probe::Send(const std::vector<uint8_t>& packet, const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = Addr(ip);
  return sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         ssize_t(packet.size());
}

bool Probe::Receive(ProbeAnswer* out, int ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  uint8_t b[512];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
  // A failed read and a datagram under 196 bytes both return false, as a time-out does; the short
  // datagram is consumed and *out stays untouched.
  if (n < 196) return false;
  ProbeAnswer a;
  a.command = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
  a.name.assign(reinterpret_cast<char*>(b + 12), strnlen(reinterpret_cast<char*>(b + 12), 32));
  a.replyPort = uint16_t(b[78] << 8 | b[79]);
  a.replyIp = Text(b + 80);
  a.requestorPort = uint16_t(b[98] << 8 | b[99]);
  a.requestorIp = Text(b + 100);
  a.sourceIp = Text(reinterpret_cast<uint8_t*>(&from.sin_addr));
  a.sourcePort = ntohs(from.sin_port);
  *out = a;
  return true;
}

std::vector<ProbeAnswer> Probe::Collect(
    const std::function<bool(const std::vector<ProbeAnswer>&)>& done, int ms) {
  std::vector<ProbeAnswer> all;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done(all)) {
    // Each Receive gets only the time left until the common deadline, so a stream of packets can't
    // extend the wait. Less than a whole millisecond rounds to 0 and ends the loop.
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0) break;
    ProbeAnswer a;
    // A false result does not end the collection: after a short datagram the loop keeps waiting.
    if (Receive(&a, left)) all.push_back(a);
  }
  return all;
}

std::vector<uint8_t> ProbeRequest(const Probe& p, uint32_t command, const std::string& name,
                                  uint16_t clientClass) {
  ProbePacketSpec s;
  s.command = command;
  s.instance = 0x7777;
  s.name = name;
  s.replyIp = p.ip();
  s.replyPort = p.port();
  s.requestorIp = p.ip();
  s.requestorPort = p.port();
  s.clientClass = clientClass;
  return ProbePacket(s);
}
