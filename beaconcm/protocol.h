// beaconcm: the probe that finds which transport protocols this machine has
// (module Protocol). PROTOCOL.md shows the record and the probe list.
#pragma once

#include <cstdint>

// Service flags of a protocol record.
constexpr uint32_t kXpConnectionless = 0x1;
constexpr uint32_t kXpGuaranteedDelivery = 0x2;

// One protocol that opened, 32 bytes. The name is an index into the library's
// own names (ProtocolInfoName), so the record keeps its size with 64-bit pointers.
// Layout in PROTOCOL.md.
struct PROTOCOL_INFO {
  uint32_t dwServiceFlags;
  int32_t iAddressFamily;
  int32_t iMaxSockAddr;
  int32_t iMinSockAddr;
  int32_t iSocketType;
  int32_t iProtocol;
  uint32_t dwMessageSize;
  uint32_t nameIndex;
};
static_assert(sizeof(PROTOCOL_INFO) == 32);

// Rows of the probe list, and the room EnumerateProtocols needs for them.
constexpr int32_t kProbeRows = 28;
constexpr uint32_t kProbeBufferSize = kProbeRows * sizeof(PROTOCOL_INFO);  // 896

// Opens one socket per probe row; each that opens adds its record to buffer.
// Answers the number of records written; -1 with *size set to 896 when
// *size is below that. A null buffer is reported through Debug (and then,
// with room enough, answers -1).
int32_t EnumerateProtocols(void* ignored, void* buffer, uint32_t* size);
// The protocol's name: a text of the library, valid while it is loaded.
const char* ProtocolInfoName(const PROTOCOL_INFO* info);
