// AppleTalk zones: the zone name the loader hands over, and the zone
// questions through a short-lived ZIP socket.
#include "beacon/atutils.h"

#include <cstring>

#include "beaconcm/common.h"
#include "footing/footing.h"
#include "windows/winsock.h"

namespace {

constexpr char kSrc[] = "BEACONCM/Atutils";

char gZoneName[kZoneNameField] = "*";

int32_t AskZones(int option, char* buffer, uint32_t size) {
  if (!buffer || size < 1) {
    Debug(kSrc, __LINE__);
    return 0;
  }
  SOCKET s = socket(AF_APPLETALK, SOCK_DGRAM, DDPPROTO_ZIP);
  if (s == INVALID_SOCKET) {
    NetLogf(1, kSrc, __LINE__, "open of ZIP socket error: %d", WSAGetLastError());
    return 0;
  }
  SOCKADDR_AT a{};
  a.sat_family = AF_APPLETALK;
  if (bind(s, reinterpret_cast<SOCKADDR*>(&a), int(sizeof a)) == SOCKET_ERROR) {
    NetLogf(1, kSrc, __LINE__, "bind() error: %d", WSAGetLastError());
    closesocket(s);
    return 0;
  }
  int length = int(size);
  if (getsockopt(s, SOL_APPLETALK, option, buffer, &length) == SOCKET_ERROR) {
    NetLogf(1, kSrc, __LINE__, "getsockopt() error: %d", WSAGetLastError());
    closesocket(s);
    return 0;
  }
  closesocket(s);
  return 1;
}

}  // namespace

char* SetZoneName(const char* name) {
  if (!name) {
    Debug(kSrc, __LINE__);
    return gZoneName;
  }
  memset(gZoneName, 0, sizeof gZoneName);
  strncpy(gZoneName, name, kZoneNameField - 1);
  return gZoneName;
}

int32_t GetMyZone(char* buffer, uint32_t size) { return AskZones(ATALK_MY_ZONE, buffer, size); }

int32_t GetZoneList(char* buffer, uint32_t size) {
  return AskZones(ATALK_ZONE_LIST, buffer, size);
}

namespace {

template <typename F>
uintptr_t W(F f) {
  return reinterpret_cast<uintptr_t>(f);
}

// Fills the zone words when the library loads.
struct ZoneWords {
  ZoneWords() {
    SetFunctionWord(kWordSetZoneName, W(SetZoneName));
    SetFunctionWord(kWordSetZoneName + 1, W(GetMyZone));
    SetFunctionWord(kWordSetZoneName + 2, W(GetZoneList));
  }
} gZoneWords;

}  // namespace
