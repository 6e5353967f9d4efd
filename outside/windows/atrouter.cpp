// The stand-in's AppleTalk router, a program of its own:
//   atrouter <udp port> <this network's zone> [other zones ...]
// It keeps the NBP names registered by the machines that ask and answers
// registration (10048 when another owner holds the name), removal and the zone
// questions (ATROUTER.md). Zone names are cut to 32 characters. It prints
// "ready" once bound and runs until it is ended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "windows/atlink.h"

namespace {

constexpr uint32_t kInUse = 10048, kInvalid = 10022;

struct Owner {
  uint32_t ip = 0;  // the asker's IPv4 address, network order
  uint16_t net = 0;
  uint8_t node = 0, socket = 0;
  bool operator==(const Owner& o) const {
    return ip == o.ip && net == o.net && node == o.node && socket == o.socket;
  }
};
struct Entry {
  std::string object, type, zone;  // upper-cased: NBP names match without case
  Owner owner;
};

// One field of the NBP name: false when its length byte is past 32 or 0.
bool Field(const uint8_t* f, std::string* out) {
  if (f[0] == 0 || f[0] > atlink::kZoneMax) return false;
  out->clear();
  for (int i = 0; i < f[0]; ++i) *out += char(toupper(f[1 + i]));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: atrouter <port> <zone> [zones ...]\n");
    return 2;
  }
  std::vector<std::string> zones;
  for (int i = 2; i < argc; ++i) zones.push_back(std::string(argv[i]).substr(0, atlink::kZoneMax));
  std::string myZone;
  for (char c : zones[0]) myZone += char(toupper(c));
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(atoi(argv[1])));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("atrouter: bind");
    return 3;
  }
  printf("ready\n");
  fflush(stdout);
  std::vector<Entry> names;
  for (;;) {
    uint8_t in[512];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    atlink::Request r;
    if (n <= 0 || !atlink::RequestImport(in, size_t(n), &r)) continue;
    atlink::Answer answer;
    answer.op = r.op;
    answer.sequence = r.sequence;
    Owner owner{from.sin_addr.s_addr, r.net, r.node, r.socket};
    if (r.op == atlink::kMyZone) {
      answer.zones.push_back(zones[0]);
    } else if (r.op == atlink::kZoneList) {
      answer.zones = zones;
    } else {
      Entry e;
      e.owner = owner;
      if (!Field(r.name, &e.object) || !Field(r.name + 33, &e.type) ||
          !Field(r.name + 66, &e.zone)) {
        answer.code = kInvalid;
      } else {
        if (e.zone == "*") e.zone = myZone;
        auto same = [&](const Entry& x) {
          return x.object == e.object && x.type == e.type && x.zone == e.zone;
        };
        size_t at = 0;
        while (at < names.size() && !same(names[at])) ++at;
        bool held = at < names.size();
        if (r.op == atlink::kRegister) {
          if (e.zone != myZone) answer.code = kInvalid;  // names go in this network's zone
          else if (held && !(names[at].owner == owner)) answer.code = kInUse;
          else if (!held) names.push_back(e);
        } else if (!held || !(names[at].owner == owner)) {
          answer.code = kInvalid;  // only the owner removes a name
        } else {
          names.erase(names.begin() + long(at));
        }
      }
    }
    std::vector<uint8_t> out = atlink::AnswerExport(answer);
    sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
  }
}
