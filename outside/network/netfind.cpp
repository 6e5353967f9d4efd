// The name lookup on plain system sockets.
#include "network/netfind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "clientd/link.h"
#include "spine/progstate.h"

namespace {

// Asks a multicast group which station holds a name and takes the address from the first answer
// that fits. NetFindByName chooses the port and hands over to NetFindStation, which binds a
// socket, sends the packet NetFindRequest builds and passes what arrives to NetFindAnswer until
// one fits or the time is up. Request and answer share one layout, with the command at byte 4, the
// name at 12 and the reply address at 76, so an offset must change in both functions together.
constexpr uint32_t kLookup = 0xF0F0F0F8;
constexpr uint32_t kLookupAnswer = 0xF0F0F0F7;
constexpr uint32_t kPortOption = "NtNP"_fc;
constexpr int kTries = 3;  // the lookup is sent again when a third of the wait passes unanswered

void Put16(uint8_t* at, uint16_t v) {
  at[0] = uint8_t(v >> 8);
  at[1] = uint8_t(v);
}

// The name as it travels: its first 32 bytes, zero-filled.
void NameField(const std::string& name, uint8_t out[32]) {
  std::memset(out, 0, 32);
  std::memcpy(out, name.data(), std::min<size_t>(32, name.size()));
}

// The steady clock keeps a change of the system's time from stretching or cutting the wait.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::vector<uint8_t> NetFindRequest(const std::string& name, const std::string& ip, uint16_t port,
                                    uint32_t instance) {
  std::vector<uint8_t> b(kNetFindPacket, 0);
  Put16(&b[0], 1);
  Put16(&b[2], 1);
  for (int i = 0; i < 4; ++i) b[4 + i] = uint8_t(kLookup >> (24 - 8 * i));
  // Low byte first, unlike the command above: 0x1234 travels as 34 12 00 00.
  for (int i = 0; i < 4; ++i) b[8 + i] = uint8_t(instance >> (8 * i));
  NameField(name, &b[12]);
  in_addr a{};
  inet_pton(AF_INET, ip.c_str(), &a);
  // Reply address: family big-endian; requestor: family little-endian.
  Put16(&b[76], AF_INET);
  Put16(&b[78], port);
  std::memcpy(&b[80], &a, 4);
  b[96] = AF_INET;
  Put16(&b[98], port);
  std::memcpy(&b[100], &a, 4);
  return b;
}

bool NetFindAnswer(const uint8_t* b, size_t size, const std::string& name, std::string* ip, int* port) {
  // Checked before any byte is read; bytes past the packet size are ignored.
  if (size < kNetFindPacket) return false;
  const uint16_t first = uint16_t(b[0] << 8 | b[1]), current = uint16_t(b[2] << 8 | b[3]);
  const uint32_t command = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
  uint8_t want[32];
  NameField(name, want);
  // The range from first to current must take in 1, so 0 to 3 passes and 2 to 3 does not. All 32
  // name bytes are compared, so "Anna" does not answer for "Ann", but names alike in their first
  // 32 bytes count as one.
  if (first > 1 || current < 1 || command != kLookupAnswer || std::memcmp(b + 12, want, 32) != 0) return false;
  if (uint16_t(b[76] << 8 | b[77]) != AF_INET) return false;
  const int p = b[78] << 8 | b[79];
  char text[INET_ADDRSTRLEN] = {};
  // The results are written only after this last check, so a refused packet leaves the caller's
  // values alone.
  if (p == 0 || !inet_ntop(AF_INET, b + 80, text, sizeof text)) return false;
  *ip = text;
  *port = p;
  return true;
}

int NetFindStation(const std::string& name, const std::string& group, int port, int ms, std::string* ip,
                   int* outPort, std::string* why) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, group.c_str(), &to.sin_addr) != 1) {
    *why = "not a group address: " + group;
    return kClBadParam;
  }
  // The address the route to the group leaves from is the one answers come back to;
  // the lookup socket is bound to it (a disconnected socket would lose its port).
  sockaddr_in local{};
  socklen_t len = sizeof local;
  const int route = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Connecting a datagram socket sends nothing; it only makes the system choose a route, and
  // getsockname then tells the local address.
  bool ok = route >= 0 && connect(route, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            getsockname(route, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  if (route >= 0) close(route);
  // Port 0 lets the system pick a free port at the bind, and the second getsockname reads it back
  // for the request.
  local.sin_port = 0;
  const int fd = ok ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
  // One hop keeps the lookup on the local network.
  const unsigned char ttl = 1;
  len = sizeof local;
  ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
       getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
       setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
       setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr) == 0;
  if (!ok) {
    *why = "cannot send a lookup to " + group + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return kClUnreachable;
  }
  char self[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, self, sizeof self);
  // NetFindRequest wants the port in host order, hence ntohs. The mask keeps 15 bits of the
  // process id: 40000 becomes 7232.
  const std::vector<uint8_t> request =
      NetFindRequest(name, self, ntohs(local.sin_port), uint32_t(getpid()) & 0x7FFF);
  const int64_t end = nowMs() + ms;
  for (int tries = 0; tries < kTries; ++tries) {
    if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
        ssize_t(request.size())) {
      *why = "cannot send a lookup to " + group + ": " + std::strerror(errno);
      close(fd);
      return kClUnreachable;
    }
    // With ms 1000 the first two tries wait 333 ms each and the last runs to the common end, which
    // takes up the rounding.
    const int64_t triesEnd = tries + 1 == kTries ? end : nowMs() + ms / kTries;
    // The time left is worked out anew after each packet, so unrelated traffic cannot prolong a
    // try.
    for (int64_t left; (left = triesEnd - nowMs()) > 0;) {
      pollfd p{fd, POLLIN, 0};
      // A timeout or an interrupted poll ends this try's wait.
      if (poll(&p, 1, int(left)) != 1) break;
      uint8_t b[512];
      const ssize_t n = recv(fd, b, sizeof b, 0);
      if (n > 0 && NetFindAnswer(b, size_t(n), name, ip, outPort)) {
        close(fd);
        return 0;
      }
    }
  }
  close(fd);
  *why = "no computer on the local network answers to the name '" + name + "'";
  return kClUnreachable;
}

int NetFindByName(const std::string& name, int ms, std::string* ip, int* port, std::string* why) {
  const int p = ProgGetOption(kPortOption);
  // An option outside 1 to 65535, such as 0 or 70000, gives way to the usual port.
  return NetFindStation(name, kNetFindGroup, p > 0 && p < 65536 ? p : kNetFindPort, ms, ip, port, why);
}
