// beaconcm: the local addresses of every transport (module Adapters). One
// AddressTable per family (IP, IPX, NetBIOS, AppleTalk), built by
// AdaptersStart when the library opens and freed by AdaptersStop. No lock:
// built on the opening thread, updated by the listener while it starts, read
// by the name service, freed after the window threads have ended.
#pragma once

#include <cstdint>

#include "windows/winsock.h"

// Layouts in PROTOCOL.md.

// The protocol of an entry without a usable one.
constexpr int32_t kNoProtocol = 0x1FFFFFFF;
// Entry states.
constexpr uint32_t kNotListening = 0;
constexpr uint32_t kListening = 1;

// One local address of one transport, 40 bytes. The socket address is the
// family's WinSock form, zero filled to 20 bytes.
struct TransportInfo {
  uint32_t state;
  int32_t family;
  int32_t type;
  int32_t protocol;  // for NetBIOS minus the LANA
  uint32_t socket;   // the listening socket, set by the listener
  uint8_t address[20];
};
static_assert(sizeof(TransportInfo) == 40);

// A family's addresses; entries has room for the larger of count and 1.
struct AddressTable {
  int32_t family;
  int32_t count;
  TransportInfo* entries;
};

// GetProtocolInfo's entry: the transport's name (16 bytes, no NUL when it
// fills them) and its family when it has an address, else 0.
struct ProtocolInfoEntry {
  char name[16];
  int32_t family;
};

// The name of the adapter list while the library is not started.
constexpr const char* kUnknownAdapter = "Unknown Network Adapter";

// Detects the protocols, reads the adapter names and builds the four tables.
// 1 when started (or already); 0 when detection fails, memory fails or no
// family works (nothing is kept then).
int32_t AdaptersStart();
// Frees the tables and the adapter list; 1 (also when not started), 0 when a
// block cannot be freed (logged).
int32_t AdaptersStop();
// 1 and the table's count; 0 and 0 for family 0 (logged) or one without a table.
int32_t GetNumberOfAddrs(int32_t family, int32_t* count);
// 1 and a copy of entry index; 0 for family 0, no table, count 0 or an index
// outside the table (logged).
int32_t GetAddress(int32_t family, int32_t index, TransportInfo* entry);
// 1 after copying entry into the table of its own family at index with state;
// 0 (logged) for a family without a table or an index outside it.
int32_t SetAddress(int32_t index, const TransportInfo* entry, uint32_t state);
// 1 and the number of listening entries; 0 and 0 as GetNumberOfAddrs.
int32_t GetNumberOfListeners(int32_t family, int32_t* count);
// The listening entries of IP, IPX, NetBIOS and AppleTalk together.
int32_t GetTotalNumberOfListeners();
// 1 and a copy of entry index when it listens; else 0.
int32_t GetListener(int32_t family, int32_t index, TransportInfo* entry);
// The family's table, or null.
AddressTable* GetAddressTable(int32_t family);
// The four transports TCP/IP, SPX, NetBIOS, Appletalk with their names
// (strings 3009 to 3012, "N/A" when missing) and families; *count = 4. One
// static array, rewritten at every call.
ProtocolInfoEntry* GetProtocolInfo(int32_t* count);
// The adapter names (NUL-ended, closed by an empty one) and their number.
const char* GetAdapterList();
int32_t GetAdapterCount();

// WSAIoctl of "ws2_32.dll": 0, or -1 with the WinSock error (10045 when the
// library or its entry is absent).
int32_t WSUIoctl(SOCKET s, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                 DWORD* returned, void* overlapped, void* completion);
// Binds "ws2_32.dll" and its WSAIoctl (when the library loads); releases it
// (when it unloads).
void AdaptersBindWs2();
void AdaptersReleaseWs2();
