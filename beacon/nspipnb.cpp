// The IP multicast and NetBIOS name sockets: open, announce, monitor start and stop.
#include "beacon/nspipnb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "beaconcm/access.h"
#include "beaconcm/info.h"
#include "beaconcm/netutil.h"
#include "windows/windows.h"

namespace {

// Opens the datagram sockets of the name service for IP multicast and NetBIOS, sends announcements
// and answers on them, and starts and stops their monitor thread. An open function fills the
// NameSock with the socket, the stop event and the group address in sendTo, which NameAnnounce and
// SendNotify then rely on. The local address must be in place before an open or a send, as it
// supplies the IP interface. StopMonitorNameSock ends the monitor before it releases the stop
// event.
constexpr char kSrc[] = "BEACON/Nspipnb";

// The local address is kept as raw bytes, so it is copied into a SOCKADDR_IN first; the result
// stays in network byte order and has meaning for IP sockets only.
uint32_t LocalIp(const NameSock* ns) {
  SOCKADDR_IN a;
  memcpy(&a, ns->local, sizeof a);
  return a.sin_addr.s_addr;
}

// Needs a stop event that was already created. Clearing the handle keeps StopMonitorNameSock,
// which tests it, from signalling or closing it again.
int32_t FailOpen(NameSock* ns, SOCKET s) {
  closesocket(s);
  CloseHandle(ns->stopEvent);
  ns->stopEvent = nullptr;
  return 0;
}

}  // namespace

int32_t NameSocketOpen_IP(NameSock* ns) {
  ns->stopEvent = CreateEvent(0, 0);
  if (!ns->stopEvent) {
    NetLogf(1, kSrc, __LINE__, "CreateEvent() error: %d", int(GetLastError()));
    return 0;
  }
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    NetLogf(1, kSrc, __LINE__, "socket() failed, IP name registration, error: %d",
            WSAGetLastError());
    CloseHandle(ns->stopEvent);
    ns->stopEvent = nullptr;
    return 0;
  }
  char text[64] = {};
  if (!LoadResString(nullptr, 3002, text, sizeof text)) {
    NetLogf(1, kSrc, __LINE__, "NameSocketOpen_IP(): error loading multicast port: %d",
            int(GetLastError()));
    return FailOpen(ns, s);
  }
  uint16_t port = uint16_t(strtoul(text, nullptr, 10));
  // strtoul gives 0 for text without a leading number. Binding to port 0 would let the system pick
  // a port, and peers would not find the service there.
  if (port == 0) {
    NetLog("NameSocketOpen_IP(): error converting string to port", 1, kSrc, __LINE__);
    return FailOpen(ns, s);
  }
  SOCKADDR_IN bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  bound.sin_addr.s_addr = INADDR_ANY;
  if (bind(s, reinterpret_cast<SOCKADDR*>(&bound), sizeof bound) == SOCKET_ERROR) {
    NetLogf(1, kSrc, __LINE__, "bind() for UDP (name) failed, error: %d", WSAGetLastError());
    return FailOpen(ns, s);
  }
  // The name window's thread reads the socket and ORs into events, so both are set before
  // MakeSocketAsynch asks for FD_READ notices. Clearing events after that call could wipe out a
  // real one.
  ns->socket = s;
  ns->protocol = IPPROTO_UDP;
  ns->events.store(0);
  if (!LoadResString(nullptr, 3001, text, sizeof text)) {
    NetLogf(1, kSrc, __LINE__, "NameSocketOpen_IP(): error loading multicast string: %d",
            int(GetLastError()));
    return FailOpen(ns, s);
  }
  uint32_t group = inet_addr(text);
  if (group == INADDR_NONE) {
    NetLog("NameSocketOpen_IP(): error converting string to addr", 1, kSrc, __LINE__);
    return FailOpen(ns, s);
  }
  // Group first, then the local interface, as IP_ADD_MEMBERSHIP expects. The bind above uses
  // INADDR_ANY, so it is this second word that ties the membership to the listening address.
  uint32_t membership[2] = {group, LocalIp(ns)};
  if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<char*>(membership),
                 sizeof membership) == SOCKET_ERROR) {
    NetLogf(1, kSrc, __LINE__, "setsockopt(IP_ADD_MEMBERSHIP) failed, error: %d",
            WSAGetLastError());
    IN_ADDR local{LocalIp(ns)};
    NetLogf(1, kSrc, __LINE__, "address: %s", inet_ntoa(local));
    return FailOpen(ns, s);
  }
  int ttl = GetMulticastTTL();
  // A failure here is only logged: the socket still works, with the system's default multicast
  // TTL.
  if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<char*>(&ttl), sizeof ttl) ==
      SOCKET_ERROR)
    NetLogf(1, kSrc, __LINE__, "setsockopt() for UDP TTL (name) soft error: %d", WSAGetLastError());
  if (!MakeSocketAsynch(s, GetNameWindow(), FD_READ, GetNameEventMsg())) {
    NetLogf(1, kSrc, __LINE__, "Make Asynch for UDP (name) error: %d", WSAGetLastError());
    return FailOpen(ns, s);
  }
  memcpy(ns->bound, &bound, sizeof bound);
  // Same family and port as the bound address, with only the address replaced by the group, so
  // announcements go to the port that peers bind as well.
  SOCKADDR_IN to = bound;
  to.sin_addr.s_addr = group;
  memcpy(ns->sendTo, &to, sizeof to);
  return 1;
}

int32_t NameSocketOpen_NB(NameSock* ns) {
  SOCKET s = socket(AF_NETBIOS, SOCK_DGRAM, ns->protocol);
  if (s == INVALID_SOCKET) {
    NetLogf(1, kSrc, __LINE__, "socket() failed, NB name registration, error: %d",
            WSAGetLastError());
    return 0;
  }
  char text[64] = {};
  if (!LoadResString(nullptr, 3003, text, sizeof text)) {
    NetLogf(1, kSrc, __LINE__, "NameSocketOpen_NB(): error loading multicast string: %d",
            int(GetLastError()));
    closesocket(s);
    return 0;
  }
  SOCKADDR_NB group{};
  group.snb_family = AF_NETBIOS;
  group.snb_type = 1;  // a group name
  // At most 15 characters are copied into the zeroed 16-byte name, so its last byte stays zero
  // even when the resource text is longer.
  memcpy(group.snb_name, text, strnlen(text, 15));
  if (bind(s, reinterpret_cast<SOCKADDR*>(&group), sizeof group) == SOCKET_ERROR) {
    int error = WSAGetLastError();
    if (error == WSAEINVAL)
      NetLog("bind() for NETBIOS (nsp) failed due to NT 3.5/3.51 ADDGROUPNAME bug", 1, kSrc,
             __LINE__);
    else
      NetLogf(1, kSrc, __LINE__, "bind() for NETBIOS (nsp) failed, error: %d", error);
    closesocket(s);
    return 0;
  }
  if (!MakeSocketAsynch(s, GetNameWindow(), FD_READ, GetNameEventMsg())) {
    NetLogf(1, kSrc, __LINE__, "Make Asynch for NB (name) error: %d", WSAGetLastError());
    closesocket(s);
    return 0;
  }
  // Created last, so the failures above have only the socket to close.
  ns->stopEvent = CreateEvent(0, 0);
  if (!ns->stopEvent) {
    NetLogf(1, kSrc, __LINE__, "CreateEvent() error: %d", int(GetLastError()));
    closesocket(s);
    return 0;
  }
  ns->socket = s;
  ns->events.store(0);
  memcpy(ns->bound, &group, sizeof group);
  memcpy(ns->sendTo, &group, sizeof group);
  return 1;
}

int32_t NameAnnounce(NameSock* ns) {
  CmdMessageData m = NamePacket(ns, kCmdAnnounce);
  memcpy(m.requestor, ns->sendTo, sizeof m.requestor);
  uint8_t packet[kCmdMessageSize];
  CmdMessageExport(m, packet);
  // sendTo is a 20-byte buffer for both families, so the length passed to sendto has to come from
  // the family.
  int length = GetSockAddrLength(NameSockFamily(ns));
  bool netbios = NameSockFamily(ns) == AF_NETBIOS;
  int sent = sendto(ns->socket, reinterpret_cast<char*>(packet), int(sizeof packet), 0,
                    reinterpret_cast<const SOCKADDR*>(ns->sendTo), length);
  if (sent == SOCKET_ERROR) {
    NetLogf(1, kSrc, __LINE__, "IP sendto() error: %d", WSAGetLastError());
    return 0;
  }
  if (netbios) {
    NetLogf(1, kSrc, __LINE__, "NB sendto(), number of bytes sent: %d", sent);
    return 1;
  }
  SOCKADDR_IN local;
  memcpy(&local, ns->local, sizeof local);
  NetLogf(1, kSrc, __LINE__, "IP sendto(), from: %s:%hu", inet_ntoa(local.sin_addr),
          local.sin_port);
  return 1;
}

int32_t NamePollIp(NameSock*) { return int32_t(GetIpNotice()); }

int32_t MonitorNameSocket(NameSock* ns) {
  // A thread that has ended but was not joined still counts as joinable, so a new monitor can
  // start only after StopMonitorNameSock has joined the old one.
  if (ns->monitor.joinable()) return 1;  // one monitor per socket, across attempts
  try {
    ns->monitor = std::thread(MonitorNameThread, ns);
  } catch (const std::system_error& e) {
    NetLogf(1, kSrc, __LINE__, "MonitorNameSocket(), Thread create error: %d", e.code().value());
    return 0;
  }
  return 1;
}

int32_t StopMonitorNameSock(NameSock* ns) {
  NetLog("StopMonitorNameSock(), halting name thread", 1, kSrc, __LINE__);
  // The order matters: the event is set first, because the monitor ends on it and the join would
  // otherwise wait forever. The handle is closed only after the join, since the monitor may use it
  // until then.
  if (ns->stopEvent) SetEvent(ns->stopEvent);
  if (ns->monitor.joinable()) {
    ns->monitor.join();
    NetLog("StopMonitorNameSock(): thread exited normally", 1, kSrc, __LINE__);
  } else {
    NetLog("StopMonitorNameSock(): error, hNameThread = NULL!", 1, kSrc, __LINE__);
    // Nobody else closes the socket then.
    if (ns->socket != INVALID_SOCKET) closesocket(ns->socket);
  }
  ns->socket = INVALID_SOCKET;
  if (ns->stopEvent) CloseHandle(ns->stopEvent);
  ns->stopEvent = nullptr;
  return 1;
}

int32_t SendNotify(NameSock* ns, CmdMessageData m, const uint8_t dest[20]) {
  NetLogf(1, kSrc, __LINE__, "SendNotify(), protocol: %d", ns->protocol);
  uint8_t packet[kCmdMessageSize];
  CmdMessageExport(m, packet);
  uint8_t to[20];
  // Works on a copy because the family, and for IP perhaps the port, are overwritten; the caller's
  // address stays as it was. The family comes from the local address, whatever dest holds in its
  // first two bytes.
  memcpy(to, dest, sizeof to);
  uint16_t family = uint16_t(NameSockFamily(ns));
  memcpy(to, &family, 2);
  char where[40], requestor[40];
  int port = 0;
  if (family == AF_NETBIOS) {
    // The name starts after the two-byte family and two-byte type and may fill all 16 bytes
    // without a terminator, hence the precision in the format.
    snprintf(where, sizeof where, "%.16s", reinterpret_cast<const char*>(to + 4));
    snprintf(requestor, sizeof requestor, "%.16s", reinterpret_cast<const char*>(m.requestor + 4));
  } else {
    SOCKADDR_IN ip;
    memcpy(&ip, to, sizeof ip);
    // Port 0 stands for the name port, taken from sendTo. It is already in network order there, so
    // it is copied without conversion; a nonzero port is kept.
    if (ip.sin_port == 0) {
      SOCKADDR_IN group;
      memcpy(&group, ns->sendTo, sizeof group);
      ip.sin_port = group.sin_port;
      memcpy(to, &ip, sizeof ip);
    }
    port = ntohs(ip.sin_port);
    // inet_ntoa reuses its buffer, so this text is copied out before the call for the requestor
    // overwrites it.
    snprintf(where, sizeof where, "%s", inet_ntoa(ip.sin_addr));
    SOCKADDR_IN req;
    memcpy(&req, m.requestor, sizeof req);
    snprintf(requestor, sizeof requestor, "%s", inet_ntoa(req.sin_addr));
  }
  NetLogf(1, kSrc, __LINE__, "SendNotify() to: %s:%d, requestor: %s, protocol: %d", where, port,
          requestor, ns->protocol);
  if (sendto(ns->socket, reinterpret_cast<char*>(packet), int(sizeof packet), 0,
             reinterpret_cast<const SOCKADDR*>(to), GetSockAddrLength(family)) == SOCKET_ERROR) {
    NetLogf(1, kSrc, __LINE__, "IP notify sendto() failed, error: %d\n", WSAGetLastError());
    return 0;
  }
  return 1;
}
