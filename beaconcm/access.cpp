// The protocol cache, the reliable protocol of each family, address lengths
// and the multicast TTL.
#include "beaconcm/access.h"

#include <atomic>
#include <cstring>

#include "beaconcm/adapters.h"
#include "beaconcm/common.h"
#include "beaconcm/netmem.h"
#include "footing/footing.h"
#include "windows/winsock.h"

namespace {

// The cache: written on the opening thread only (see access.h).
PROTOCOL_INFO* gCache = nullptr;
// NetFree is given the size that was allocated, so this must change together with gCache.
uint32_t gCacheSize = 0;
int32_t gCount = 0;

// Written by the loader's thread, read by the name service.
std::atomic<int32_t> gTtl{1};

// Room for the 2-byte count and 35 entries of 36 bytes: 2 + 35 x 36 = 1262.
constexpr uint32_t kTransportListSize = 1262;

bool Qualifies(const PROTOCOL_INFO& p, int32_t kind) {
  bool connectionless = p.dwServiceFlags & kXpConnectionless;
  if (kind == kConnectionProtocols)
    return (p.iSocketType == SOCK_STREAM || p.iSocketType == SOCK_SEQPACKET) && !connectionless;
  return p.iSocketType == SOCK_DGRAM && connectionless;
}

// Writes the list of kind into list (its size already checked).
void WriteList(uint8_t* list, int32_t kind) {
  uint16_t n = 0;
  uint8_t* at = list + 2;
  for (int32_t i = 0; i < gCount; ++i) {
    PROTOCOL_INFO& p = gCache[i];
    if (!Qualifies(p, kind)) continue;
    // p refers to the cache itself, so the change outlasts the list: a later FindMatchingProtocol
    // returns this IPX record with SOCK_STREAM, and SetTransportInfo copies that type.
    if (kind == kConnectionProtocols && p.iAddressFamily == AF_IPX &&
        p.iSocketType == SOCK_SEQPACKET)
      p.iSocketType = SOCK_STREAM;
    ProtocolListEntry e{};
    const char* name = p.iAddressFamily == AF_NETBIOS ? "NETBIOS" : ProtocolInfoName(&p);
    while (*name == ' ') ++name;
    strncpy(e.name, name, sizeof e.name);
    e.cacheIndex = uint16_t(i);
    e.protocol = p.iProtocol;
    // Entries start two bytes into the list, so at may be misaligned for the struct's int32_t;
    // copying bytes avoids a direct store.
    memcpy(at, &e, sizeof e);
    at += sizeof e;
    ++n;
  }
  memcpy(list, &n, 2);
}

}  // namespace

int32_t DetectProtocols(void* list, uint32_t* size, int32_t cache, int32_t kind) {
  if (list && (!size || *size < kProtocolListMin)) Debug(BEACON_SRC_ACCESS, __LINE__);
  if (gCache && !cache) FreeProtocols();
  if (!gCache) {
    uint8_t probe[1];
    uint32_t need = sizeof probe;
    // One byte is meant to be too small: the failing call leaves the needed size in need. Any
    // answer but -1 means there is nothing to size a cache for.
    if (EnumerateProtocols(nullptr, probe, &need) != -1) return 0;
    gCache = static_cast<PROTOCOL_INFO*>(NetAlloc(need, BEACON_SRC_ACCESS, __LINE__));
    if (!gCache) {
      NetLog("DetectProtocols(): Alloc of pInfoBuffer failed", 1, BEACON_SRC_ACCESS, __LINE__);
      return 0;
    }
    gCacheSize = need;
    gCount = EnumerateProtocols(nullptr, gCache, &need);
    // The block stays cached even when no protocol came back, so later calls with cache nonzero
    // stop at the next check without probing again.
    if (gCount <= 0) return 0;
  }
  if (gCount <= 0) return 0;
  if (!list) return 1;
  // Sized for every cached record, whatever its kind: 5 records ask for 2 + 5 x 36 = 182 bytes
  // even if only 2 of them qualify.
  uint32_t need = 2 + uint32_t(sizeof(ProtocolListEntry)) * uint32_t(gCount);
  if (!size || *size < need) {
    NetLog("DetectProtocols(): return buffer to small", 1, BEACON_SRC_ACCESS, __LINE__);
    if (size) *size = need;
    return 0;
  }
  WriteList(static_cast<uint8_t*>(list), kind);
  return 1;
}

// The result points into the cache and is valid only until FreeProtocols. Records are tried in the
// order EnumerateProtocols gave them.
PROTOCOL_INFO* FindMatchingProtocol(uint32_t flags, int32_t family) {
  if (flags == 0 || family < 1) Debug(BEACON_SRC_ACCESS, __LINE__);
  if (!gCache && !DetectProtocols(nullptr, nullptr, 1, kConnectionProtocols)) {
    NetLog("DetectProtocols() failed, called from FindMatchingProtocol()", 1, BEACON_SRC_ACCESS,
           __LINE__);
    return nullptr;
  }
  for (int32_t i = 0; i < gCount; ++i)
    if (gCache[i].iAddressFamily == family && (gCache[i].dwServiceFlags & flags) == flags)
      return &gCache[i];
  return nullptr;
}

int32_t SetTransportInfo(TransportInfo* entry, int32_t family, int32_t kind) {
  if (!entry) {
    Debug(BEACON_SRC_ACCESS, __LINE__);
    return 0;
  }
  // The list is thrown away; building it fills the cache and, for connection protocols, adjusts
  // the IPX socket type before the record is looked up and copied.
  void* list = NetAlloc(kTransportListSize, BEACON_SRC_ACCESS, __LINE__);
  if (!list) return 0;
  uint32_t size = kTransportListSize;
  int32_t found = DetectProtocols(list, &size, 1, kind);
  NetFree(list, kTransportListSize, BEACON_SRC_ACCESS, __LINE__);
  if (!found) return 0;
  PROTOCOL_INFO* p = FindMatchingProtocol(kXpGuaranteedDelivery, family);
  if (!p) return 0;
  entry->family = p->iAddressFamily;
  entry->type = p->iSocketType;
  entry->protocol = p->iProtocol;
  return 1;
}

void FreeProtocols() {
  if (!gCache || !gCacheSize) return;
  // When the pool refuses, pointer and size stay as they were, so the block is still known.
  if (!NetFree(gCache, gCacheSize, BEACON_SRC_ACCESS, __LINE__)) {
    NetLogException(BEACON_SRC_ACCESS, __LINE__);
    return;
  }
  gCache = nullptr;
  gCacheSize = 0;
}

void* GetProtocolCache() { return gCache; }
uint32_t GetProtocolCacheSize() { return gCacheSize; }

int32_t GetSockAddrLength(int32_t family) {
  switch (family) {
    case AF_INET: return 16;
    case AF_IPX: return 14;
    case AF_APPLETALK: return 6;
    default: return 20;
  }
}

int32_t SetMulticastTTL(int32_t ttl) {
  gTtl = ttl >= 1 && ttl <= 255 ? ttl : 1;
  return gTtl;
}

int32_t GetMulticastTTL() { return gTtl; }
