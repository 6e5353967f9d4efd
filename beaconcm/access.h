// beaconcm: which transport serves each family (module Access). Keeps the
// cache of the protocols the probe found (PROTOCOL_INFO, protocol.h) and the
// multicast TTL. No lock: the cache is filled and read on the thread that
// opens the library and freed after its window threads have ended.
#pragma once

#include <cstdint>

#include "beaconcm/protocol.h"

struct TransportInfo;

// List kinds of DetectProtocols.
constexpr int32_t kConnectionProtocols = 1;
constexpr int32_t kDatagramProtocols = 2;

// One entry of DetectProtocols' list, 36 bytes: the name (leading blanks
// skipped, 30 bytes, zero padded, so a 30-character name has no NUL), the
// record's index in the cache, its protocol. The list is a u16 count and the
// entries, packed (PROTOCOL.md).
struct ProtocolListEntry {
  char name[30];
  uint16_t cacheIndex;
  int32_t protocol;
};
static_assert(sizeof(ProtocolListEntry) == 36);
// The smallest list buffer callers give.
constexpr uint32_t kProtocolListMin = 1083;

// Fills the cache (once, or again when cache is 0) and, with a list buffer,
// writes the list of kind (1 connection, else datagram protocols). 1 when the
// cache holds protocols and the list was written; 0 when the probe finds
// none or memory fails; 0 with *size = 2 + 36 x count when the list does not fit.
int32_t DetectProtocols(void* list, uint32_t* size, int32_t cache, int32_t kind);
// The first cached record of family whose flags hold every bit of flags, or
// null. Detects first when there is no cache.
PROTOCOL_INFO* FindMatchingProtocol(uint32_t flags, int32_t family);
// Writes family, socket type and protocol of the family's reliable protocol
// (guaranteed delivery) into entry: 1, or 0 when there is none.
int32_t SetTransportInfo(TransportInfo* entry, int32_t family, int32_t kind);
// Gives the cache back to the pool; the count stays until the next detection.
void FreeProtocols();
void* GetProtocolCache();
uint32_t GetProtocolCacheSize();
// Bytes of a socket address: 16 IP, 14 IPX, 6 AppleTalk, else 20.
int32_t GetSockAddrLength(int32_t family);
// Keeps ttl when it lies from 1 to 255, else 1; answers the value kept.
int32_t SetMulticastTTL(int32_t ttl);
int32_t GetMulticastTTL();
