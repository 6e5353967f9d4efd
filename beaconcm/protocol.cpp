// The protocol probe: one socket per row of a fixed list (PROTOCOL.md).
#include "beaconcm/protocol.h"

#include <cstring>

#include "beaconcm/common.h"
#include "footing/footing.h"
#include "windows/winsock.h"

namespace {

// Indexed by the enum below, so both must keep the same order and grow together.
const char* const kNames[] = {"", "NetBIOS Interface", "SPX", "SPXII", "IPX", "TCP", "UDP",
                              "ADSP", "NBP-DDP"};
enum : uint32_t { kNone, kNetbios, kSpx, kSpxII, kIpx, kTcp, kUdp, kAdsp, kNbp };

constexpr uint32_t kMsg = 0x200;
constexpr uint32_t kNbSeq = 0x100E, kNbDgram = 0x1209;

// NetBIOS: a sequenced-packet and a datagram row for each LANA 0 to 6.
#define NB_ROWS(lana)                                         \
  {kNbSeq, AF_NETBIOS, 20, 20, SOCK_SEQPACKET, -(lana), kMsg, kNetbios}, \
  {kNbDgram, AF_NETBIOS, 20, 20, SOCK_DGRAM, -(lana), kMsg, kNetbios}

// The seven NB_ROWS give 14 rows and eight follow, 22 in all; the array size zero-fills the rest.
// The LANA goes in negated, so LANA 3 has protocol -3.
const PROTOCOL_INFO kProbe[kProbeRows] = {
    NB_ROWS(0), NB_ROWS(1), NB_ROWS(2), NB_ROWS(3), NB_ROWS(4), NB_ROWS(5), NB_ROWS(6),
    {0x103E, AF_IPX, 16, 14, SOCK_STREAM, NSPROTO_SPX, kMsg, kSpx},
    {0x103E, AF_IPX, 16, 14, SOCK_STREAM, NSPROTO_SPXII, kMsg, kSpxII},
    {0x1609, AF_IPX, 16, 14, SOCK_DGRAM, NSPROTO_IPX, kMsg, kIpx},
    {0x1066, AF_INET, 16, 16, SOCK_STREAM, IPPROTO_TCP, kMsg, kTcp},
    {0x1609, AF_INET, 16, 16, SOCK_DGRAM, IPPROTO_UDP, kMsg, kUdp},
    {0x1209, AF_APPLETALK, 6, 6, SOCK_DGRAM, ATPROTO_ADSP, kMsg, kAdsp},
    {0x1066, AF_APPLETALK, 6, 6, SOCK_STREAM, ATPROTO_ADSP, kMsg, kAdsp},
    {0x1209, AF_APPLETALK, 6, 6, SOCK_DGRAM, DDPPROTO_NBP, kMsg, kNbp},
    // Rows 22 to 27 are empty: no socket opens.
};

#undef NB_ROWS

}  // namespace

int32_t EnumerateProtocols(void*, void* buffer, uint32_t* size) {
  // Only reports here: a caller with a null buffer and a small size must still get the needed size
  // below.
  if (!buffer) Debug(BEACON_SRC_PROTOCOL, __LINE__);
  if (!size) {
    Debug(BEACON_SRC_PROTOCOL, __LINE__);
    return -1;
  }
  // Asks for room for the whole list before probing, so the copy loop needs no bounds check even
  // if every row opens.
  if (*size < kProbeBufferSize) {
    *size = kProbeBufferSize;
    return -1;
  }
  if (!buffer) return -1;
  int32_t count = 0;
  auto* out = static_cast<PROTOCOL_INFO*>(buffer);
  for (const PROTOCOL_INFO& row : kProbe) {
    SOCKET s = socket(row.iAddressFamily, row.iSocketType, row.iProtocol);
    // A refusal is the normal answer for an absent transport and is not logged.
    if (s == INVALID_SOCKET) continue;
    // Records are packed without gaps: if only the TCP and UDP rows open, they land in out[0] and
    // out[1].
    memcpy(&out[count++], &row, sizeof row);
    // The socket only proves that the transport exists, and is closed before the next row.
    closesocket(s);
  }
  return count;
}

const char* ProtocolInfoName(const PROTOCOL_INFO* info) {
  return info && info->nameIndex < sizeof kNames / sizeof kNames[0] ? kNames[info->nameIndex]
                                                                     : "";
}
