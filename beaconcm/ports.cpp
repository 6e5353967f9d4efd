// The listen-port table, filled from the settings at every open.
#include "beaconcm/ports.h"

#include <cstdlib>
#include <cstring>

#include "beaconcm/common.h"
#include "beaconcm/info.h"
#include "beaconcm/stack.h"
#include "footing/footing.h"
#include "windows/winsock.h"

namespace {

// gPortsLock guards gPorts.
NetSpinLock gPortsLock;
// Indexed by Slot(), not by the family number. Static storage starts at zero, so a family never
// set reads as port 0.
uint32_t gPorts[4];

// The slot of a family, or -1.
int Slot(int32_t family) {
  switch (family) {
    case AF_INET: return 0;
    case AF_IPX: return 1;
    case AF_NETBIOS: return 2;
    case AF_APPLETALK: return 3;
    default: return -1;
  }
}

}  // namespace

void InitializeServerPorts() {
  struct Setting {
    uint32_t id;
    int32_t family;
    const char* missing;
  };
  static const Setting settings[] = {
      {3004, AF_INET, "InitializeServerPorts(): error loading IP port: %d"},
      {3005, AF_IPX, "InitializeServerPorts(): error loading IPX port: %d"},
      {3006, AF_APPLETALK, "InitializeServerPorts(): error loading AT port: %d"}};
  for (const Setting& s : settings) {
    char text[10] = {};
    uint32_t port = 0;
    // A failed load leaves port 0, which is still stored below, so a port from an earlier open
    // does not survive.
    if (LoadResString(nullptr, s.id, text, sizeof text) == 0)
      NetLogf(1, BEACON_SRC_PORTS, __LINE__, s.missing, int(GetNetLastError()));
    else
      port = uint32_t(strtoul(text, nullptr, 10));
    // Port 1000 is 0x3E8; after htonl the four bytes in memory are 00 00 03 E8.
    SetServerPort(s.family, htonl(port));
  }
}

int32_t GetServerPort(int32_t family, uint32_t* value) {
  if (!value) {
    Debug(BEACON_SRC_PORTS, __LINE__);
    return 0;
  }
  int slot = Slot(family);
  // Leaves before the lock is taken, with *value untouched.
  if (slot < 0) return 0;
  SpinLock(&gPortsLock);
  *value = gPorts[slot];
  SpinUnlock(&gPortsLock);
  return 1;
}

int32_t SetServerPort(int32_t family, uint32_t value) {
  int slot = Slot(family);
  if (slot < 0) return 0;
  SpinLock(&gPortsLock);
  gPorts[slot] = value;
  SpinUnlock(&gPortsLock);
  return 1;
}

uint16_t ServerPortOfSlot(uint32_t slot) {
  uint16_t port;
  // Copies bytes 2 and 3 as they lie: 00 00 03 E8 gives 03 E8, already in network order, so
  // callers must not apply htons again.
  memcpy(&port, reinterpret_cast<const uint8_t*>(&slot) + 2, 2);
  return port;
}
