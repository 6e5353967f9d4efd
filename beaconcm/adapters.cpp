// The local addresses of the four transports and the adapter names.
#include "beaconcm/adapters.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "beaconcm/access.h"
#include "beaconcm/common.h"
#include "beaconcm/info.h"
#include "beaconcm/netmem.h"
#include "beaconcm/ports.h"
#include "beaconcm/registry.h"
#include "footing/footing.h"
#include "windows/winsys.h"

namespace {

constexpr const char* kSrc = BEACON_SRC_ADAPTERS;

// The families in the order the library serves them.
constexpr int32_t kFamilies[4] = {AF_INET, AF_IPX, AF_NETBIOS, AF_APPLETALK};

constexpr uint32_t kIpTextRoom = 1000;  // the collected dotted texts
// Holds kInterfaceMax records of kInterfaceRecord bytes: 20 x 52 = 1040.
constexpr DWORD kInterfaceListRoom = 1040;
constexpr uint32_t kInterfaceRecord = 52;
constexpr uint32_t kInterfaceMax = 20;
// LANA numbers 0 to 11 are tried, one socket each.
constexpr int32_t kNbLanaProbe = 12;

// State of this module: see adapters.h for who touches it when.
AddressTable* gTables[4] = {};
char* gAdapterBlock = nullptr;  // from the pool while started
// Points at the constant or at gAdapterBlock, never at null, so GetAdapterList can be read before
// start and after stop.
const char* gAdapterList = kUnknownAdapter;
// One, because the fallback name counts as an adapter.
int32_t gAdapterCount = 1;
bool gStarted = false;
ProtocolInfoEntry gProtocolInfo[4];

// The WinSock 2 binding.
HMODULE gWs2 = nullptr;
using WsaIoctlFn = int (*)(SOCKET, DWORD, void*, DWORD, void*, DWORD, DWORD*, void*, void*);
// Null until AdaptersBindWs2 finds the entry; WSUIoctl then fails cleanly instead of calling
// through it.
WsaIoctlFn gWsaIoctl = nullptr;

// The result indexes gTables, whose order is that of kFamilies; -1 stands for a family the library
// does not serve.
int Slot(int32_t family) {
  for (int i = 0; i < 4; ++i)
    if (kFamilies[i] == family) return i;
  return -1;
}

void Log(int32_t line, const char* text) { NetLog(text, 1, kSrc, line); }

// Copies text into a zeroed field of n bytes, with no NUL when it fills them.
void CopyField(char* field, size_t n, const char* text) { memcpy(field, text, strnlen(text, n)); }

// A table {family, count 0}; null when the pool refuses.
AddressTable* NewTable(int32_t family) {
  auto* t = static_cast<AddressTable*>(NetAlloc(sizeof(AddressTable), kSrc, __LINE__));
  // Only the family is written here. count and entries stay as NetAlloc delivers them, and the
  // builders rely on finding zero and null there.
  if (t) t->family = family;
  return t;
}

// Room for the larger of count and 1 entries, or null.
TransportInfo* NewEntries(int32_t count) {
  // At least one entry is allocated, so a table without addresses still has a block. FreeTable
  // works the size out again from count: 3 entries are 120 bytes, 0 or 1 are 40. Whoever changes
  // count after allocating must keep that size the same.
  uint32_t n = uint32_t(count > 1 ? count : 1);
  return static_cast<TransportInfo*>(NetAlloc(n * sizeof(TransportInfo), kSrc, __LINE__));
}

// Frees a table and its entries; false when the pool refuses either.
bool FreeTable(AddressTable*& t, const char* entriesFailed, const char* tableFailed) {
  bool ok = true;
  if (!t) return ok;
  if (t->entries) {
    uint32_t n = uint32_t(t->count > 1 ? t->count : 1);
    // A refusal is logged and remembered, but the table itself is still given back and the pointer
    // cleared, so one bad block does not stop the rest of the cleanup.
    if (!NetFree(t->entries, n * sizeof(TransportInfo), kSrc, __LINE__)) {
      Log(__LINE__, entriesFailed);
      ok = false;
    }
  }
  if (!NetFree(t, sizeof(AddressTable), kSrc, __LINE__)) {
    Log(__LINE__, tableFailed);
    ok = false;
  }
  t = nullptr;
  return ok;
}

// Gives back the tables and the adapter list and returns to the loaded state.
bool FreeAll() {
  static const char* const kEntries[4] = {
      "Dealloc of IP transport info failed.", "Dealloc of IPX transport info failed.",
      "Dealloc of NB transport info failed.", "Dealloc of AT transport info failed."};
  static const char* const kTables[4] = {
      "Dealloc of IP addresses failed.", "Dealloc of IPX addresses failed.",
      "Dealloc of NetBIOS addresses failed.", "Dealloc of Appletalk addresses failed."};
  bool ok = true;
  gAdapterCount = 0;
  // FreeTable stands left of && so that it runs for each family even after an earlier failure;
  // swapped, the first failure would leave the remaining tables allocated.
  for (int i = 0; i < 4; ++i) ok = FreeTable(gTables[i], kEntries[i], kTables[i]) && ok;
  if (gAdapterBlock && !NetFree(gAdapterBlock, kAdapterListSize, kSrc, __LINE__)) {
    Log(__LINE__, "Dealloc of adapter list failed.");
    ok = false;
  }
  gAdapterBlock = nullptr;
  // The list pointer has to leave the block just freed, otherwise GetAdapterList would hand out
  // released memory.
  gAdapterList = kUnknownAdapter;
  gAdapterCount = 1;
  gStarted = false;
  return ok;
}

// The socket address of an entry, zero filled behind the family's form.
template <typename A>
void PutAddress(TransportInfo& e, const A& a) {
  // The field is 20 bytes, so A may not be larger. The shorter forms leave a tail, and clearing it
  // first keeps bytes of an earlier address out.
  memset(e.address, 0, sizeof e.address);
  memcpy(e.address, &a, sizeof a);
}

uint32_t PortSlot(int32_t family, bool* ok) {
  uint32_t slot = 0;
  *ok = GetServerPort(family, &slot) != 0;
  return slot;
}

// ---- IP ----------------------------------------------------------------------

bool IsLoopback(const uint8_t* a) { return a[0] == 127; }

// The host name's first address as dotted text.
bool LastResortIPAddress(char* text, size_t size) {
  char host[80] = {};
  if (gethostname(host, int(sizeof host)) != 0) {
    NetLogf(1, kSrc, __LINE__, "gethostname() error: %d", WSAGetLastError());
    return false;
  }
  HOSTENT* h = gethostbyname(host);
  if (!h || !h->h_addr_list || !h->h_addr_list[0]) {
    NetLogf(1, kSrc, __LINE__, "gethostbyname() error: %d", WSAGetLastError());
    return false;
  }
  uint8_t a[4];
  // The bytes arrive in network order, so a[0] is the first number of the dotted text and
  // IsLoopback can test it directly.
  memcpy(a, h->h_addr_list[0], 4);
  static const uint8_t kZero[4] = {};
  if (memcmp(a, kZero, 4) == 0) {
    Log(__LINE__, "Error- Last Resort IP address was empty!");
    return false;
  }
  if (IsLoopback(a)) {
    Log(__LINE__, "Error- Last Resort IP address was Loopback!");
    return false;
  }
  snprintf(text, size, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  NetLogf(1, kSrc, __LINE__, "Last resort IP Address: %s", text);
  return true;
}

// The index-th interface address that is up, neither loopback nor
// point-to-point, as dotted text; each call asks afresh.
bool FirstResortIPAddressEnum(int32_t index, char* text, size_t size) {
  if (index < 0) return false;
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) {
    NetLogf(1, kSrc, __LINE__, "FirstResortIPAddressEnum: socket failed, error %d",
            WSAGetLastError());
    return false;
  }
  uint8_t list[kInterfaceListRoom];
  DWORD got = 0;
  // Going through WSUIoctl means that without the WinSock 2 entry this call merely fails, and
  // SetIPAddresses is left with the host name's address alone.
  int32_t rc = WSUIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, list, sizeof list, &got, nullptr,
                        nullptr);
  // Read before closesocket, which may replace the thread's last error.
  int err = WSAGetLastError();
  closesocket(s);
  if (rc != 0) {
    if (err != 0)
      NetLogf(1, kSrc, __LINE__,
              "FirstResortIPAddressEnum: WSUIoctl(SIO_GET_INTERFACE_LIST) failed, error %d", err);
    return false;
  }
  // Only whole records count: 156 bytes returned are 3 records.
  uint32_t records = got / kInterfaceRecord;
  if (records > kInterfaceMax) records = kInterfaceMax;
  int32_t seen = 0;
  for (uint32_t i = 0; i < records; ++i) {
    INTERFACE_INFO r;
    memcpy(&r, list + i * kInterfaceRecord, sizeof r);
    if (!(r.iiFlags & IFF_UP) || (r.iiFlags & (IFF_LOOPBACK | IFF_POINTTOPOINT))) continue;
    // index counts the interfaces that pass the filter, not the raw records. With loopback, A and
    // B in the list, index 0 gives A, index 1 gives B, and index 2 runs off the end and answers
    // false.
    if (seen++ != index) continue;
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&r.iiAddress.sin_addr.s_addr);
    snprintf(text, size, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    NetLogf(1, kSrc, __LINE__, "Found IP Address: %s", text);
    return true;
  }
  return false;
}

// The IP table with its one placeholder entry; always 0.
int32_t SetOneIPAddress(AddressTable** table) {
  AddressTable* t = NewTable(AF_INET);
  if (!t) {
    Log(__LINE__, "SetOneIPAddress(): memory alloc failed");
    return 0;
  }
  // The entry exists but count stays 0, so GetNumberOfAddrs reports no addresses and GetAddress
  // refuses index 0. The table is stored all the same, and the 0 returned makes AdaptersStart
  // count IP as failed.
  t->entries = NewEntries(0);
  if (!t->entries) {
    Log(__LINE__, "SetOneIPAddress(): alloc of transport info failed");
  } else if (!SetTransportInfo(&t->entries[0], AF_INET, kConnectionProtocols)) {
    t->entries[0].protocol = kNoProtocol;
  } else {
    memset(t->entries[0].address, 0, sizeof t->entries[0].address);
  }
  *table = t;
  return 0;
}

int32_t SetIPAddresses(AddressTable** table) {
  int32_t os = GetOSVersionCode();
  Log(__LINE__, os == kOsNt5 || os == kOsNt6 ? "Windows NT/2000" : "Windows 95/98");
  // The host name's address first, then each interface address not yet taken.
  std::vector<std::string> texts;
  size_t used = 0;
  // Duplicates are found by comparing text. That works because both sources print plain decimal
  // numbers without padding, so equal addresses give equal strings. A text that would bring the
  // total to kIpTextRoom or beyond is dropped.
  auto take = [&](const char* text) {
    for (const std::string& t : texts)
      if (t == text) return;
    size_t len = strlen(text) + 1;
    if (used + len >= kIpTextRoom) return;
    texts.emplace_back(text);
    used += len;
  };
  char text[16] = {};
  if (LastResortIPAddress(text, sizeof text)) take(text);
  // The first false ends the loop, be it the end of the list or an error. An address take refuses
  // does not end it, since the enumeration index moves on regardless.
  for (int32_t i = 0; FirstResortIPAddressEnum(i, text, sizeof text); ++i) take(text);
  if (texts.empty()) return SetOneIPAddress(table);

  AddressTable* t = NewTable(AF_INET);
  if (!t) {
    Log(__LINE__, "SetIPAddresses(): memory alloc failed");
    return 0;
  }
  t->entries = NewEntries(int32_t(texts.size()));
  if (!t->entries) {
    Log(__LINE__, "SetIPAddresses(): alloc of transport info failed");
    // The table has not been handed to the caller yet, so FreeAll could not find it; it must be
    // given back here. The IPX, NetBIOS and AppleTalk builders store theirs first and leave it to
    // FreeAll.
    NetFree(t, sizeof(AddressTable), kSrc, __LINE__);
    return 0;
  }
  t->count = int32_t(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    TransportInfo& e = t->entries[i];
    // Marked unusable first, so an entry skipped by the continue below still holds a defined
    // protocol. It keeps its place in the table and is included in count.
    e.protocol = kNoProtocol;
    if (!SetTransportInfo(&e, AF_INET, kConnectionProtocols)) continue;
    e.family = AF_INET;
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(texts[i].c_str());
    // inet_addr answers INADDR_NONE for text it cannot parse. The entry stays in the table and is
    // only marked with kNoProtocol.
    if (a.sin_addr.s_addr == INADDR_NONE) {
      e.protocol = kNoProtocol;
      Log(__LINE__, "SetIPAddresses(), error setting IP address.");
    }
    bool ok = false;
    a.sin_port = ServerPortOfSlot(PortSlot(AF_INET, &ok));
    if (!ok) {
      e.protocol = kNoProtocol;
      Log(__LINE__, "SetIPAddresses(), error getting socket number.");
    }
    PutAddress(e, a);
  }
  *table = t;
  return 1;
}

// ---- IPX ---------------------------------------------------------------------

// One wildcard IPX entry when SPX serves the family; else a table of count 0.
int32_t SetOneIPXAddress(AddressTable** table) {
  AddressTable* t = NewTable(AF_IPX);
  if (!t) {
    Log(__LINE__, "SetOneIPXAddresses(): memory alloc failed");
    return 0;
  }
  *table = t;
  // Set ahead of the steps that can fail, so each failure path below puts it back to 0. The block
  // size is the same for 0 and 1, so FreeTable still frees the right amount.
  t->count = 1;
  t->entries = NewEntries(1);
  if (!t->entries) {
    t->count = 0;
    Log(__LINE__, "SetOneIPXAddress(): alloc of transport info failed");
    return 0;
  }
  if (!SetTransportInfo(&t->entries[0], AF_IPX, kConnectionProtocols)) {
    t->count = 0;
    t->entries[0].protocol = kNoProtocol;
    return 0;
  }
  // Network and node stay zero, which is the wildcard; only family and socket are filled in.
  SOCKADDR_IPX a{};
  a.sa_family = AF_IPX;
  bool ok = false;
  a.sa_socket = ServerPortOfSlot(PortSlot(AF_IPX, &ok));
  PutAddress(t->entries[0], a);
  return 1;
}

int32_t SetIPXAddresses(AddressTable** table) {
  // This socket only serves to ask for adapter data. It is closed on each path out, before the
  // wildcard fallback too.
  SOCKET s = socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX);
  if (s == INVALID_SOCKET) {
    NetLogf(1, kSrc, __LINE__, "SetIPXAddresses(), socket() error: %d", WSAGetLastError());
    return SetOneIPXAddress(table);
  }
  uint8_t any[20] = {};
  // The family is a 16-bit field stored low byte first, so setting byte 0 is enough. The remaining
  // zeros leave network, node and socket for the system to choose.
  any[0] = AF_IPX;
  if (bind(s, reinterpret_cast<const SOCKADDR*>(any), sizeof any) != 0) {
    NetLogf(1, kSrc, __LINE__, "IPX bind() failed, error: %d\n", WSAGetLastError());
    closesocket(s);
    return SetOneIPXAddress(table);
  }
  int32_t adapters = 0;
  int len = sizeof adapters;
  if (getsockopt(s, NSPROTO_IPX, IPX_MAX_ADAPTER_NUM, reinterpret_cast<char*>(&adapters), &len) !=
      0) {
    NetLogf(1, kSrc, __LINE__, "SetIPXAddresses(), getsockopt(IPX_MAX_ADAPTER_NUM) error: %d",
            WSAGetLastError());
    closesocket(s);
    return SetOneIPXAddress(table);
  }
  NetLogf(3, kSrc, __LINE__, "number of adapters (IPX): %d", adapters);
  AddressTable* t = NewTable(AF_IPX);
  if (!t) {
    Log(__LINE__, "SetIPXAddresses(): memory alloc failed");
    closesocket(s);
    return 0;
  }
  *table = t;
  t->entries = NewEntries(adapters);
  if (!t->entries) {
    Log(__LINE__, "SetIPXAddresses(): alloc of transport info failed");
    closesocket(s);
    return 0;
  }
  // A negative answer becomes 0. Zero adapters still end in a return of 1 with an empty table, so
  // IPX is then not counted as failed.
  t->count = adapters > 0 ? adapters : 0;
  for (int32_t i = 0; i < t->count; ++i) {
    TransportInfo& e = t->entries[i];
    e.protocol = kNoProtocol;
    IPX_ADDRESS_DATA d{};
    // adapternum is the input: it tells getsockopt which adapter to describe, counted from 0, and
    // the call fills in the other fields.
    d.adapternum = i;
    // Reset in each round because getsockopt writes the length it used back into len.
    len = sizeof d;
    if (getsockopt(s, NSPROTO_IPX, IPX_ADDRESS, reinterpret_cast<char*>(&d), &len) != 0) {
      NetLogf(1, kSrc, __LINE__, "SetIPXAddresses(), getsockopt(IPX_ADDRESS) error: %d",
              WSAGetLastError());
      // One adapter that cannot be read keeps kNoProtocol and its place in the table; the others
      // are still tried.
      continue;
    }
    NetLogf(3, kSrc, __LINE__, "adapter %d found", i);
    if (!SetTransportInfo(&e, AF_IPX, kConnectionProtocols)) continue;
    SOCKADDR_IPX a{};
    a.sa_family = AF_IPX;
    memcpy(a.sa_netnum, d.netnum, 4);
    memcpy(a.sa_nodenum, d.nodenum, 6);
    bool ok = false;
    a.sa_socket = ServerPortOfSlot(PortSlot(AF_IPX, &ok));
    PutAddress(e, a);
  }
  closesocket(s);
  return 1;
}

// ---- NetBIOS and AppleTalk -------------------------------------------------------

int32_t SetNBAddresses(AddressTable** table) {
  char machine[40] = {};
  if (!GetMachineName(machine, sizeof machine)) {
    Log(__LINE__, "in SetNBAddresses(), GetMachineName() failed");
    return 0;
  }
  NetLogf(3, kSrc, __LINE__, "Machine name: %20s", machine);
  int32_t lanas = 0;
  for (int32_t lana = 0; lana < kNbLanaProbe; ++lana) {
    // The protocol argument carries the LANA as a negative number. The socket is opened only to
    // see whether that succeeds and is closed at once.
    SOCKET s = socket(AF_NETBIOS, SOCK_DGRAM, -lana);
    if (s == INVALID_SOCKET) continue;
    ++lanas;
    closesocket(s);
  }
  AddressTable* t = NewTable(AF_NETBIOS);
  if (!t) {
    Log(__LINE__, "SetNBAddresses(): memory alloc failed");
    return 0;
  }
  *table = t;
  t->entries = NewEntries(lanas);
  if (!t->entries) {
    Log(__LINE__, "SetNBAddresses(): alloc of transport info failed");
    return 0;
  }
  t->count = lanas;
  for (int32_t i = 0; i < lanas; ++i) {
    TransportInfo& e = t->entries[i];
    e.protocol = kNoProtocol;
    if (!SetTransportInfo(&e, AF_NETBIOS, kConnectionProtocols)) continue;
    SOCKADDR_NB a{};
    a.snb_family = AF_NETBIOS;
    // a starts zeroed, so a shorter machine name is padded with zeros; one longer than the field
    // is cut and has no NUL.
    CopyField(a.snb_name, sizeof a.snb_name, machine);
    PutAddress(e, a);
    e.protocol = -i;
  }
  return 1;
}

int32_t SetATAddresses(AddressTable** table) {
  AddressTable* t = NewTable(AF_APPLETALK);
  if (!t) {
    Log(__LINE__, "SetATAddresses(): memory alloc failed");
    return 0;
  }
  *table = t;
  t->entries = NewEntries(1);
  if (!t->entries) {
    Log(__LINE__, "SetATAddresses(): alloc of transport info failed");
    return 0;
  }
  if (!SetTransportInfo(&t->entries[0], AF_APPLETALK, kConnectionProtocols)) {
    t->entries[0].protocol = kNoProtocol;
    return 0;
  }
  // Raised only after the transport info is in place, so on the failure above the table stays
  // visible with no addresses.
  t->count = 1;
  SOCKADDR_AT a{};
  a.sat_family = AF_APPLETALK;
  bool ok = false;
  // AppleTalk sockets are one byte. The slot is taken as a 32-bit number in network order, so the
  // bytes 00 00 00 2A in memory give socket 0x2A.
  a.sat_socket = uint8_t(ntohl(PortSlot(AF_APPLETALK, &ok)) & 0xFF);
  PutAddress(t->entries[0], a);
  return 1;
}

// The table of a known family, or null; family 0 logs with the caller's name.
AddressTable* TableFor(int32_t family, const char* caller) {
  // Only family 0 is logged here; an unknown family gives null without a message.
  if (family == 0) {
    NetLogf(1, kSrc, __LINE__, "%s(), bad address family: 0", caller);
    return nullptr;
  }
  return GetAddressTable(family);
}

}  // namespace

// ---- Start and stop -----------------------------------------------------------------

int32_t AdaptersStart() {
  if (gStarted) return 1;
  // Runs before anything is allocated, so failing here leaves nothing to free. It also fills the
  // cache that SetTransportInfo searches for each entry.
  if (!DetectProtocols(nullptr, nullptr, 1, kConnectionProtocols)) return 0;
  gAdapterBlock = static_cast<char*>(NetAlloc(kAdapterListSize, kSrc, __LINE__));
  if (!gAdapterBlock) {
    Log(__LINE__, "AdaptersStart(), memory alloc failed");
    return 0;
  }
  gAdapterList = gAdapterBlock;
  if (!EnumNetworkAdapters(gAdapterBlock, kAdapterListSize)) {
    Log(__LINE__, "AdaptersStart(), adapter enumeration failed; using default");
    strcpy(gAdapterBlock, kUnknownAdapter);
  }
  gAdapterCount = 0;
  // Steps from name to name until the empty one: "A", "B" and an empty name give 2. strnlen keeps
  // the walk inside the block should the closing NUL be absent.
  for (const char* p = gAdapterBlock; p < gAdapterBlock + kAdapterListSize && *p;
       p += strnlen(p, size_t(gAdapterBlock + kAdapterListSize - p)) + 1)
    ++gAdapterCount;

  struct Family {
    int32_t (*build)(AddressTable**);
    const char* none;
  };
  // The order must match kFamilies, because builder i fills gTables[i] and Slot looks the table up
  // by that same position.
  static const Family kBuild[4] = {{SetIPAddresses, "AdapterStart(): No IP Addresses"},
                                   {SetIPXAddresses, "AdapterStart(): No IPX Addresses"},
                                   {SetNBAddresses, "AdapterStart(): No NetBIOS Addresses"},
                                   {SetATAddresses, "AdapterStart(): No Appletalk Addresses"}};
  int failures = 0;
  for (int i = 0; i < 4; ++i) {
    if (!kBuild[i].build(&gTables[i])) {
      Log(__LINE__, kBuild[i].none);
      ++failures;
    }
  }
  // One working family is enough to start. When all four fail, FreeAll gives back the adapter
  // block and whatever tables the builders left; the protocol cache is not touched.
  if (failures == 4) {
    FreeAll();
    return 0;
  }
  gStarted = true;
  return 1;
}

int32_t AdaptersStop() {
  if (!gStarted) return 1;
  // FreeAll clears gStarted even when the pool refuses a block, so a second call answers 1 and
  // does not try again.
  return FreeAll() ? 1 : 0;
}

// ---- Questions ------------------------------------------------------------------------

AddressTable* GetAddressTable(int32_t family) {
  // Hands out the live table, not a copy: changes show at once, and the pointer must not be used
  // after AdaptersStop.
  int slot = Slot(family);
  return slot < 0 ? nullptr : gTables[slot];
}

int32_t GetNumberOfAddrs(int32_t family, int32_t* count) {
  if (!count) {
    Debug(kSrc, __LINE__);
    return 0;
  }
  *count = 0;
  AddressTable* t = TableFor(family, "GetNumberOfAddrs");
  if (!t) return 0;
  *count = t->count;
  return 1;
}

int32_t GetAddress(int32_t family, int32_t index, TransportInfo* entry) {
  if (!entry) {
    Debug(kSrc, __LINE__);
    return 0;
  }
  AddressTable* t = TableFor(family, "GetAddress");
  if (!t || t->count == 0 || !t->entries) return 0;
  if (index < 0 || index >= t->count) {
    Log(__LINE__, "GetAddress(), index exceeds maximum value");
    return 0;
  }
  *entry = t->entries[index];
  return 1;
}

int32_t SetAddress(int32_t index, const TransportInfo* entry, uint32_t state) {
  if (!entry) {
    Debug(kSrc, __LINE__);
    return 0;
  }
  AddressTable* t = GetAddressTable(entry->family);
  if (!t || !t->entries) {
    NetLogf(1, kSrc, __LINE__, "SetAddress(), set of Addr failed, index: %d, address family: %d",
            index, entry->family);
    return 0;
  }
  if (index < 0 || index >= t->count) {
    NetLogf(1, kSrc, __LINE__, "SetAddress(), index exceeds maximum value, index: %d", index);
    return 0;
  }
  t->entries[index] = *entry;
  // Has to follow the copy, which brings entry's own state along and would overwrite this one.
  t->entries[index].state = state;
  return 1;
}

int32_t GetNumberOfListeners(int32_t family, int32_t* count) {
  if (!count) {
    Debug(kSrc, __LINE__);
    return 0;
  }
  *count = 0;
  AddressTable* t = TableFor(family, "GetNumberOfListeners");
  if (!t) return 0;
  // A table whose entries could not be allocated counts as having no listeners.
  for (int32_t i = 0; t->entries && i < t->count; ++i)
    if (t->entries[i].state == kListening) ++*count;
  return 1;
}

int32_t GetTotalNumberOfListeners() {
  int32_t total = 0;
  for (int32_t family : kFamilies) {
    // Starts at 0 for each family, so one without a table adds nothing to the total.
    int32_t n = 0;
    GetNumberOfListeners(family, &n);
    total += n;
  }
  return total;
}

int32_t GetListener(int32_t family, int32_t index, TransportInfo* entry) {
  if (!entry) {
    Debug(kSrc, __LINE__);
    return 0;
  }
  AddressTable* t = TableFor(family, "GetListener");
  if (!t || !t->entries || index < 0 || index >= t->count) return 0;
  // index is a position in the table, not a count of listeners. If entry 0 is idle and entry 1
  // listens, index 0 answers 0 and index 1 the entry.
  if (t->entries[index].state == kNotListening) return 0;
  *entry = t->entries[index];
  return 1;
}

ProtocolInfoEntry* GetProtocolInfo(int32_t* count) {
  if (!count) Debug(kSrc, __LINE__);
  struct Transport {
    uint32_t id;
    int32_t family;
    const char* missing;
  };
  static const Transport kTransports[4] = {
      {3009, AF_INET, "GetProtocolInfo(): error loading TCP protocol string: %d"},
      {3010, AF_IPX, "GetProtocolInfo(): error loading IPX protocol string: %d"},
      {3011, AF_NETBIOS, "GetProtocolInfo(): error loading NETBIOS protocol string: %d"},
      {3012, AF_APPLETALK, "GetProtocolInfo(): error loading APPLETALK protocol string: %d"}};
  // Clearing first gives each family field its default 0 and zeroes the names, which CopyField
  // needs because it writes no NUL.
  memset(gProtocolInfo, 0, sizeof gProtocolInfo);
  for (int i = 0; i < 4; ++i) {
    char name[80] = {};
    if (LoadResString(nullptr, kTransports[i].id, name, sizeof name) == 0) {
      NetLogf(1, kSrc, __LINE__, kTransports[i].missing, int(GetNetLastError()));
      strcpy(name, "N/A");
    }
    CopyField(gProtocolInfo[i].name, sizeof gProtocolInfo[i].name, name);
    int32_t n = 0;
    // A table alone is not enough: after SetOneIPAddress the call succeeds with n = 0, and the
    // family must stay 0.
    if (GetNumberOfAddrs(kTransports[i].family, &n) && n > 0)
      gProtocolInfo[i].family = kTransports[i].family;
  }
  if (count) *count = 4;
  return gProtocolInfo;
}

const char* GetAdapterList() { return gAdapterList; }
int32_t GetAdapterCount() { return gAdapterCount; }

// ---- WinSock 2 ----------------------------------------------------------------------------

int32_t WSUIoctl(SOCKET s, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                 DWORD* returned, void* overlapped, void* completion) {
  if (!gWsaIoctl) {
    // Sets the error a caller will read with WSAGetLastError, as if the call itself had failed.
    WSASetLastError(WSAEOPNOTSUPP);
    return -1;
  }
  // Any result from 0 up becomes 0 and any negative one -1, so callers need only compare with 0.
  return gWsaIoctl(s, code, in, inSize, out, outSize, returned, overlapped, completion) >= 0 ? 0
                                                                                            : -1;
}

void AdaptersBindWs2() {
  // A second load would raise the library's reference count, while AdaptersReleaseWs2 frees it
  // once. After a failed load gWs2 is still null, so a later call tries again.
  if (gWs2) return;
  gWs2 = LoadLibraryA("ws2_32.dll");
  gWsaIoctl = gWs2 ? reinterpret_cast<WsaIoctlFn>(GetProcAddress(gWs2, "WSAIoctl")) : nullptr;
}

void AdaptersReleaseWs2() {
  // Cleared before the library goes, so WSUIoctl cannot call into unloaded code and answers
  // WSAEOPNOTSUPP instead.
  gWsaIoctl = nullptr;
  if (gWs2) FreeLibrary(gWs2);
  gWs2 = nullptr;
}
