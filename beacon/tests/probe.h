// The server's side of the name service for the tests and the probe tool:
// packets built by hand on plain system sockets, sent as a server does, and
// the answers read back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr const char* kGroup = "224.1.0.38";
// The name port is the listening port, as shipped: collision notices go to the
// reply address, which carries the listening port.
constexpr uint16_t kNamePort = 49711;

// A 196-byte name-service packet laid out field by field.
struct ProbePacketSpec {
  uint16_t first = 1, current = 1;
  uint32_t command = 0;
  uint32_t instance = 0;  // little-endian on the wire
  std::string name;       // up to 32 bytes
  std::string caller;     // up to 32 bytes
  std::string replyIp;    // family 2 big-endian, port, address
  uint16_t replyPort = 0;
  std::string requestorIp;  // family 2 little-endian, port, address
  uint16_t requestorPort = 0;
  uint16_t clientClass = 0;
  uint16_t osVersion = 0;
};
std::vector<uint8_t> ProbePacket(const ProbePacketSpec& s);

// One packet received.
struct ProbeAnswer {
  uint32_t command = 0;
  std::string name;  // up to its first zero, at most 32
  std::string replyIp;
  uint16_t replyPort = 0;
  std::string requestorIp;
  uint16_t requestorPort = 0;
  std::string sourceIp;
  uint16_t sourcePort = 0;
};

class Probe {
 public:
  // A UDP socket bound to ip:port (port 0: any); joins the group on ip when asked.
  Probe(const std::string& ip, uint16_t port, bool joinGroup);
  ~Probe();
  bool ok() const { return fd_ >= 0; }
  std::string ip() const { return ip_; }
  uint16_t port() const { return port_; }
  bool Send(const std::vector<uint8_t>& packet, const std::string& ip, uint16_t port);
  // Reads packets until done(all so far) holds or ms pass: what arrived.
  std::vector<ProbeAnswer> Collect(const std::function<bool(const std::vector<ProbeAnswer>&)>& done,
                                   int ms);
  // Reads one packet waiting up to ms: false when none.
  bool Receive(ProbeAnswer* a, int ms);

 private:
  int fd_ = -1;
  std::string ip_;
  uint16_t port_ = 0;
};

// A request as a server sends it, answered to the probe's own address.
std::vector<uint8_t> ProbeRequest(const Probe& p, uint32_t command, const std::string& name,
                                  uint16_t clientClass);
