// The IPX name socket: SAP name, query, advertisements and withdrawal.
#include "beacon/nspipx.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "beaconcm/info.h"
#include "beaconcm/netutil.h"
#include "windows/windows.h"
#include "windows/winsvc.h"

namespace {

// Announces a name over IPX with SAP after checking that no other computer advertises it. The
// calls build on each other: NameSocketOpen_IPX binds the socket and stores the broadcast address,
// SapAnnounce builds the name and has QueryForName ask the network for it, StartSapThread runs the
// loop that answers queries and repeats the advertisement, and DeleteName_IPX stops that loop and
// withdraws the name. Nothing is advertised until QueryForName has set sapReady. A collision
// reaches the caller through one notice word, which NamePollIpx reads and clears.
constexpr char kSrc[] = "BEACON/Nspipx";
constexpr uint16_t kSapQuery = 1;
constexpr uint16_t kSapResponse = 2;
constexpr uint32_t kSapPeriodMs = 60000;
// Holds the operation word and seven whole entries: 2 + 7 * 64 = 450 bytes. An eighth entry would
// end at 514.
constexpr int kSapReadSize = 512;
// One entry is type 2, name 48, address 12 and hops 2 bytes. With the 2-byte operation word in
// front, that gives the 66 bytes of kSapAdvertSize.
constexpr size_t kSapEntrySize = 64;

// One word for the whole process, not one per socket: opening a socket clears it, and a collision
// found by QueryForName sets it.
std::atomic<uint32_t> gIpxNotice{0};

// High byte first, whatever the machine's order: 0x0102 is stored as 01 02.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The fixed character table: printable ASCII but the blank maps to itself,
// every other byte to one of 64 letters, digits and marks.
constexpr char kSapLetters[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";

// The network number stays zero, which in IPX means the local network; a node of six 0xFF bytes
// addresses every station on it.
SOCKADDR_IPX BroadcastAddress(uint16_t socketNumber) {
  SOCKADDR_IPX a{};
  a.sa_family = AF_IPX;
  memset(a.sa_nodenum, 0xFF, 6);
  a.sa_socket = htons(socketNumber);
  return a;
}

// The SAP socket number of string 3007, or 0 (logged).
uint16_t SapSocketNumber() {
  // Zero doubles as the failure value, because strtoul gives 0 for text without leading digits.
  // The text is read as decimal, so "0x10" also gives 0.
  char text[32] = {};
  if (!LoadResString(nullptr, 3007, text, sizeof text)) {
    NetLogf(1, kSrc, __LINE__, "NameSocketOpen_IPX(): error loading SAP port: %d",
            int(GetLastError()));
    return 0;
  }
  uint16_t port = uint16_t(strtoul(text, nullptr, 10));
  if (!port) NetLog("NameSocketOpen_IPX(): error converting string to port", 1, kSrc, __LINE__);
  return port;
}

// Winsock refuses a sendto to a broadcast address unless this option is on.
bool SetBroadcast(SOCKET s, int on) {
  return setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) !=
         SOCKET_ERROR;
}

// The exchange hands the socket to one caller only, so a second call finds INVALID_SOCKET and
// closes nothing.
void CloseIpxSocket(NameSock* ns) {
  SOCKET s = ns->socket.exchange(INVALID_SOCKET);
  if (s != INVALID_SOCKET) closesocket(s);
}

// The advertisement of the attempt with hops; false while no attempt built it.
bool Advertisement(NameSock* ns, uint16_t hops, uint8_t out[kSapAdvertSize]) {
  // The packet is built into the caller's buffer under the lock and sent after it is released, so
  // a slow send never holds up a thread storing a new name. local + 2 steps over the address
  // family to the network, node and socket bytes.
  std::lock_guard<std::mutex> g(ns->sapMu);
  if (!ns->sapReady) return false;
  SapAdvertExport(ns->serverType, ns->sapName, ns->local + 2, hops, out);
  return true;
}

int SendAdvert(NameSock* ns, const uint8_t advert[kSapAdvertSize]) {
  SOCKADDR_IPX to;
  memcpy(&to, ns->sendTo, sizeof to);
  return sendto(ns->socket, reinterpret_cast<const char*>(advert), int(kSapAdvertSize),
                MSG_DONTROUTE, reinterpret_cast<const SOCKADDR*>(&to), int(sizeof to));
}

void RespondToSAPQuery(NameSock* ns) {
  // The bits are cleared before the read: a packet signalled while this one is handled sets them
  // again and gets its own pass. Clearing them afterwards would lose that signal.
  while (ns->events.exchange(0)) {
    uint8_t packet[kSapReadSize];
    uint8_t source[16] = {};
    int length = int(sizeof source);
    int n = recvfrom(ns->socket, reinterpret_cast<char*>(packet), int(sizeof packet), 0,
                     reinterpret_cast<SOCKADDR*>(source), &length);
    // The exact length test also drops a failed read, as SOCKET_ERROR is not 4.
    if (n != int(kSapQuerySize) || Get16(packet) != kSapQuery) continue;
    uint8_t advert[kSapAdvertSize];
    {
      // The lock must end with this block: Advertisement takes the same mutex, which is not
      // recursive.
      std::lock_guard<std::mutex> g(ns->sapMu);
      if (!ns->sapReady || Get16(packet + 2) != ns->serverType) continue;
    }
    if (!Advertisement(ns, kSapHopsAlive, advert)) continue;
    // The answer goes to the asker alone. A failure here is logged and the loop goes on, whereas a
    // failed broadcast ends the thread.
    if (sendto(ns->socket, reinterpret_cast<const char*>(advert), int(sizeof advert), 0,
               reinterpret_cast<const SOCKADDR*>(source), int(sizeof source)) == SOCKET_ERROR)
      NetLogf(1, kSrc, __LINE__, "RespondToSAPQuery(), sendto error: %d", WSAGetLastError());
  }
}

// Answers queries and advertises once a minute while packets arrive; ends
// when its stop event is set or a broadcast fails.
void SAPEveryMinute(NameSock* ns) {
  NetLog("##### Entering SAP loop #####", 1, kSrc, __LINE__);
  for (;;) {
    if (ns->events.load()) {
      RespondToSAPQuery(ns);
      uint8_t advert[kSapAdvertSize];
      if (Advertisement(ns, kSapHopsAlive, advert) && SendAdvert(ns, advert) == SOCKET_ERROR) {
        NetLogf(1, kSrc, __LINE__, "SAPEveryMinute, sendto() error: %d", WSAGetLastError());
        // The thread object stays joinable after this return, so StartSapThread starts no second
        // thread and DeleteName_IPX still joins this one.
        return;
      }
    }
    // This wait is both the minute's timer and the stop signal: SetEvent ends the thread without
    // waiting out the period. A failed wait ends it too, instead of letting the loop spin.
    if (WaitForSingleObject(ns->stopEvent, kSapPeriodMs) != WAIT_TIMEOUT) return;
  }
}

}  // namespace

// ---- Formats --------------------------------------------------------------------

char SapChar(uint8_t b) {
  // The blank goes through the table too: 0x20 is 32, which gives 'W'. Zero gives '0' and 0xFF
  // gives entry 63, '_'. The mapping cannot be reversed, since 0x00 and 0x80 both give '0'.
  if (b > 0x20 && b < 0x7F) return char(b);
  return kSapLetters[b % 64];
}

// Layout: name in 0 to 22, a blank at 23, 16 mapped caller bytes from 24, two mapped blanks at 40,
// the mapped instance bytes from 42, a blank at 46 and a zero at 47. SapResponseCollides relies on
// these offsets.
void BuildSapName(const uint8_t name[32], const uint8_t caller[32], uint32_t instance,
                  uint8_t out[kSapNameSize]) {
  memset(out, ' ', kSapNameSize);
  // Longer names are cut to 23 bytes, so two names that differ only after that count as the same
  // in the collision check.
  for (size_t i = 0; i < 23 && name[i]; ++i) out[i] = name[i];
  for (size_t i = 0; i < 16; ++i) out[24 + i] = uint8_t(SapChar(caller[i]));
  out[40] = out[41] = uint8_t(SapChar(' '));
  // Low byte first: instance 0x41 becomes "A000".
  for (size_t i = 0; i < 4; ++i) out[42 + i] = uint8_t(SapChar(uint8_t(instance >> (8 * i))));
  out[46] = ' ';
  out[47] = 0;
}

void SapQueryExport(uint16_t serverType, uint8_t out[kSapQuerySize]) {
  Put16(out, kSapQuery);
  Put16(out + 2, serverType);
}

// Offsets in the packet: operation 0, type 2, name 4, address 52, hops 64.
void SapAdvertExport(uint16_t serverType, const uint8_t sapName[kSapNameSize],
                     const uint8_t local[12], uint16_t hops, uint8_t out[kSapAdvertSize]) {
  Put16(out, kSapResponse);
  Put16(out + 2, serverType);
  memcpy(out + 4, sapName, kSapNameSize);
  memcpy(out + 52, local, 12);
  Put16(out + 64, hops);
}

bool SapResponseCollides(const uint8_t* packet, size_t count,
                         const uint8_t sapName[kSapNameSize]) {
  if (count < 2 || Get16(packet) != kSapResponse) return false;
  // Only whole entries are compared: 66 bytes hold one, 65 bytes none. The server type in front of
  // each name is skipped, not checked.
  for (size_t at = 2; at + kSapEntrySize <= count; at += kSapEntrySize) {
    const uint8_t* server = packet + at + 2;
    // Bytes 0 to 23 hold the name and its blank, 42 to 45 the instance. Equal instance bytes mark
    // this computer's own advertisement, which must not count as a collision.
    if (memcmp(server, sapName, 24) == 0 && memcmp(server + 42, sapName + 42, 4) != 0)
      return true;
  }
  return false;
}

// ---- The operations ---------------------------------------------------------------

bool SapAgentRunning() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  if (!manager) return false;
  bool running = false;
  if (SC_HANDLE service = OpenServiceW(manager, u"NWSapAgent", SERVICE_QUERY_STATUS)) {
    SERVICE_STATUS status{};
    // Only the running state counts; a service that is stopped, paused or still starting gives
    // false, as does one that cannot be opened or queried.
    running = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  if (running) {
    NetLog("NWSapAgent installed, can't register remote!", 1, kSrc, __LINE__);
    NetLog("NWSapAgent can be stopped using the Service Manager from the Control Panel", 1, kSrc,
           __LINE__);
    LogEvent(kEventSapAgent, nullptr);
  }
  return running;
}

int32_t NameSocketOpen_IPX(NameSock* ns) {
  gIpxNotice.store(0);
  // Winsock takes the IPX packet type from the offset to NSPROTO_IPX, so this socket sends packets
  // of type 4.
  ns->protocol = NSPROTO_IPX + 4;
  ns->events.store(0);
  SOCKET s = socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX + 4);
  if (s == INVALID_SOCKET) {
    NetLogf(1, kSrc, __LINE__, "Error opening socket, error: %d", WSAGetLastError());
    return 0;
  }
  uint16_t port = SapSocketNumber();
  if (!port) {
    closesocket(s);
    return 0;
  }
  SOCKADDR_IPX bound{};
  bound.sa_family = AF_IPX;
  bound.sa_socket = htons(port);
  if (bind(s, reinterpret_cast<const SOCKADDR*>(&bound), int(sizeof bound)) == SOCKET_ERROR) {
    NetLogf(1, kSrc, __LINE__, "bind() failed, error: %d\n", WSAGetLastError());
    closesocket(s);
    return 0;
  }
  if (!MakeSocketAsynch(s, GetNameWindow(), FD_READ, GetNameEventMsg())) {
    NetLogf(1, kSrc, __LINE__, "Make Asynch for IPX (name) error: %d", WSAGetLastError());
    closesocket(s);
    return 0;
  }
  memcpy(ns->bound, &bound, sizeof bound);
  SOCKADDR_IPX to = BroadcastAddress(port);
  memset(ns->sendTo, 0, sizeof ns->sendTo);
  memcpy(ns->sendTo, &to, sizeof to);
  // Stored last: until every step has worked the socket is only in s, and each failure path closes
  // it there.
  ns->socket = s;
  return 1;
}

int32_t SapAnnounce(NameSock* ns) {
  uint8_t name[32], caller[32], sap[kSapNameSize];
  CurrentNameAndBlock(name, caller);
  BuildSapName(name, caller, GetInstanceNumber(), sap);
  {
    // The name is built outside the lock and copied in whole. The SAP thread may still be running
    // from an earlier attempt and must not send half of a new name.
    std::lock_guard<std::mutex> g(ns->sapMu);
    memcpy(ns->sapName, sap, sizeof sap);
  }
  // A collision leaves the socket working: the notice word takes it to the
  // attempt, which renames or gives up, instead of the socket being dropped.
  return QueryForName(ns) == kQueryFailed ? 0 : 1;
}

// Needs the socket and sendTo from NameSocketOpen_IPX and the name stored by SapAnnounce. It sends
// one query, then collects answers until a fixed deadline.
QueryResult QueryForName(NameSock* ns) {
  SOCKET s = ns->socket;
  // Logs before closing, since closesocket could replace the error code that WSAGetLastError
  // gives.
  auto fail = [&](const char* text, bool withError) {
    if (withError)
      NetLogf(1, kSrc, __LINE__, text, int(WSAGetLastError()));
    else
      NetLog(text, 1, kSrc, __LINE__);
    CloseIpxSocket(ns);
    return kQueryFailed;
  };
  if (!SetBroadcast(s, 1)) return fail("setsockopt() (1) error: %d", true);
  if (!MakeSocketAsynch(s, GetNameWindow(), FD_READ | FD_WRITE, GetNameEventMsg()))
    return fail("DoNameQuery(): MakeSocketAsynch() error", false);
  char text[32] = {};
  if (!LoadResString(nullptr, 3008, text, sizeof text)) {
    NetLogf(1, kSrc, __LINE__, "DoNameQuery(): error loading server type: %d",
            int(GetLastError()));
    CloseIpxSocket(ns);
    return kQueryFailed;
  }
  uint16_t serverType = uint16_t(strtoul(text, nullptr, 10));
  if (!serverType) {
    NetLogf(1, kSrc, __LINE__, "DoNameQuery(): error converting server type: %d", 0);
    CloseIpxSocket(ns);
    return kQueryFailed;
  }
  uint8_t sap[kSapNameSize];
  {
    // From here on Advertisement succeeds. The local copy of the name lets the answers be compared
    // without the lock.
    std::lock_guard<std::mutex> g(ns->sapMu);
    ns->serverType = serverType;
    ns->sapReady = true;
    memcpy(sap, ns->sapName, sizeof sap);
  }
  uint8_t query[kSapQuerySize];
  SapQueryExport(serverType, query);
  if (sendto(s, reinterpret_cast<const char*>(query), int(sizeof query), MSG_DONTROUTE,
             reinterpret_cast<const SOCKADDR*>(ns->sendTo), int(sizeof(SOCKADDR_IPX))) ==
      SOCKET_ERROR)
    return fail("DoNameQuery, sendto() error: %d", true);
  // Reading answers needs no broadcast right. It is turned on again after the wait because the SAP
  // thread's advertisements and the withdrawal are broadcasts.
  if (!SetBroadcast(s, 0)) return fail("DoNameQuery(): setsockopt() (2) error: %d", true);
  // Drops FD_WRITE again: the wait below takes any event bit as a sign of a packet.
  if (!MakeSocketAsynch(s, GetNameWindow(), FD_READ, GetNameEventMsg()))
    return fail("DoNameQuery(): MakeSocketAsynch() (2) error", false);
  NetLog("***** Starting response loop... *****", 1, kSrc, __LINE__);
  bool collision = false;
  // The deadline is set once, so a stream of packets cannot restart the wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(GetNameQueryWait());
  for (;;) {
    {
      std::unique_lock<std::mutex> w(ns->eventMu);
      // Gives false only when the time is up and no bit is set. The lock is released before the
      // packet is read.
      if (!ns->eventCv.wait_until(w, end, [ns] { return ns->events.load() != 0; })) break;
    }
    while (ns->events.load()) {
      NetLog("**** Read Event SET *****", 1, kSrc, __LINE__);
      ns->events.store(0);
      uint8_t packet[kSapReadSize];
      int n = recvfrom(s, reinterpret_cast<char*>(packet), int(sizeof packet), 0, nullptr, nullptr);
      if (n == SOCKET_ERROR) continue;
      NetLog("***** Received response *****", 1, kSrc, __LINE__);
      if (n < 2 || Get16(packet) != kSapResponse) continue;
      NetLog("***** Received SAP response *****", 1, kSrc, __LINE__);
      if (SapResponseCollides(packet, size_t(n), sap)) {
        // The loop goes on to the deadline after a collision, so the remaining answers are still
        // read off the socket.
        gIpxNotice.store(kNameCollision);
        NetLog("SAP Name Collision!", 1, kSrc, __LINE__);
        collision = true;
      }
    }
  }
  if (!SetBroadcast(s, 1)) {
    NetLogf(1, kSrc, __LINE__, "setsockopt() (3) error: %d", WSAGetLastError());
    return kQueryFailed;
  }
  return collision ? kQueryCollision : kQueryClear;
}

int32_t NamePollIpx(NameSock*) { return int32_t(gIpxNotice.exchange(0)); }

int32_t StartSapThread(NameSock* ns) {
  if (ns->monitor.joinable()) return 1;  // one SAP thread per socket, across attempts
  // Must exist before the thread, which waits on it. If the thread cannot be created the event is
  // kept for the next attempt or for DeleteName_IPX to close.
  if (!ns->stopEvent) ns->stopEvent = CreateEvent(0, 0);
  if (!ns->stopEvent) {
    NetLogf(1, kSrc, __LINE__, "periodic SAP Thread create error: %d", int(GetLastError()));
    return 0;
  }
  try {
    ns->monitor = std::thread(SAPEveryMinute, ns);
  } catch (const std::system_error& e) {
    NetLogf(1, kSrc, __LINE__, "periodic SAP Thread create error: %d", e.code().value());
    return 0;
  }
  return 1;
}

int32_t DeleteName_IPX(NameSock* ns) {
  if (ns->monitor.joinable()) {
    // The join comes before the withdrawal, or the thread could advertise the name as alive after
    // it. The event and the socket are closed last, as the thread waits on one and the withdrawal
    // is sent on the other.
    SetEvent(ns->stopEvent);
    ns->monitor.join();
    uint8_t advert[kSapAdvertSize];
    if (ns->socket != INVALID_SOCKET && Advertisement(ns, kSapHopsWithdrawn, advert) &&
        SendAdvert(ns, advert) == SOCKET_ERROR)
      NetLogf(1, kSrc, __LINE__, "DeleteName_IPX(): withdrawal sendto() error: %d",
              WSAGetLastError());
  }
  if (ns->stopEvent) CloseHandle(ns->stopEvent);
  ns->stopEvent = nullptr;
  CloseIpxSocket(ns);
  return 1;
}
