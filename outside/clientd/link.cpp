// The TLS 1.3 link: connect and accept with pins, records, reads and writes
// with time-outs.
#include "clientd/link.h"

int ClKeysLoad(const std::string&, ClKeys** keys, std::string* why) {
  *keys = nullptr;
  *why = "not built yet";
  return kClKeyFiles;
}
void ClKeysFree(ClKeys*) {}
std::string ClKeysFingerprint(const ClKeys*) { return {}; }
bool ClFingerprintValid(const std::string&, std::string*) { return false; }
int ClConnect(const ClKeys*, const std::string&, int, const std::string&, int, ClLink** link, std::string*) {
  *link = nullptr;
  return kClUnreachable;
}
int ClAccept(const ClKeys*, int, const std::vector<std::string>&, int, ClLink** link, std::string*, std::string*) {
  *link = nullptr;
  return kClNotPaired;
}
int ClOpen(ClLink*, const char*, uint32_t, ClStatus*, int) { return kClLinkLost; }
int ClCall(ClLink*, uint32_t, int64_t, ClStatus*, int) { return kClLinkLost; }
int ClSend(ClLink*, const void*, size_t, int) { return kClLinkLost; }
int ClRecv(ClLink*, void*, size_t, int) { return kClLinkLost; }
int ClRecvAll(ClLink*, void*, size_t, int) { return kClLinkLost; }
std::string ClPeerFingerprint(const ClLink*) { return {}; }
void ClClose(ClLink*) {}
