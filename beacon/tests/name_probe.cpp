// Sends a name-service request as a server does and prints the answers:
//   name_probe <local ip> lookup|enum|info [name] [--to ip] [--class n] [--wait ms]
// The request goes to the group (or to --to) on the name port; each answer
// prints as "<command hex> <name> <reply ip>:<port> from <source ip>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "probe.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: name_probe <local ip> lookup|enum|info [name] [--to ip] "
                    "[--class n] [--wait ms] [--port n]\n");
    return 2;
  }
  std::string kind = argv[2], name, to = kGroup;
  uint16_t cls = 0, port = kNamePort;
  int wait = 3000;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--to" && i + 1 < argc) to = argv[++i];
    else if (a == "--class" && i + 1 < argc) cls = uint16_t(strtoul(argv[++i], nullptr, 0));
    else if (a == "--wait" && i + 1 < argc) wait = atoi(argv[++i]);
    else if (a == "--port" && i + 1 < argc) port = uint16_t(atoi(argv[++i]));
    else name = a;
  }
  uint32_t command = kind == "lookup" ? 0xF0F0F0F8 : kind == "enum" ? 0xF0F0F0FA
                     : kind == "info" ? 0xF0F0F0FF : 0;
  if (!command) return 2;
  Probe probe(argv[1], 0, false);
  if (!probe.ok() || !probe.Send(ProbeRequest(probe, command, name, cls), to, port)) {
    fprintf(stderr, "name_probe: cannot send from %s\n", argv[1]);
    return 1;
  }
  for (const ProbeAnswer& a : probe.Collect([](auto&) { return false; }, wait))
    printf("%08X %s %s:%u from %s\n", a.command, a.name.c_str(), a.replyIp.c_str(),
           unsigned(a.replyPort), a.sourceIp.c_str());
  return 0;
}
