// windows: WinSock 1.1 over BSD sockets, the WinSock 2 interface list, and the
// simulated IPX, NetBIOS and AppleTalk families (WINSOCK.md). Do not include
// it together with the system's socket headers: the names are Windows's.
// Failing calls answer SOCKET_ERROR (or INVALID_SOCKET, null) and set the last
// error (WSAGetLastError is GetLastError) to a WSAE* code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "windows/windows.h"

typedef uintptr_t SOCKET;

#define INVALID_SOCKET (~(SOCKET)0)
#define SOCKET_ERROR (-1)

#define AF_UNSPEC 0
#define AF_INET 2
#define AF_IPX 6
#define AF_APPLETALK 16
#define AF_NETBIOS 17

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_SEQPACKET 5

#define IPPROTO_IP 0
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define NSPROTO_IPX 1000
#define NSPROTO_SPX 1256
#define NSPROTO_SPXII 1257
#define DDPPROTO_NBP 16002
#define DDPPROTO_ZIP 16006
#define ATPROTO_ADSP 16256

#define SOL_SOCKET 0xFFFF
// IP-level options in WinSock 1.1 numbering.
#define IP_MULTICAST_TTL 3
#define IP_ADD_MEMBERSHIP 5
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_BROADCAST 0x0020
#define MSG_DONTROUTE 0x4
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_TYPE 0x1008
#define IPX_ADDRESS 0x4007
#define IPX_MAX_ADAPTER_NUM 0x400D
#define SOL_APPLETALK 16000
// AppleTalk options at SOL_APPLETALK (WINSOCK.md): an NBP name of 99 bytes
// registered or removed; this machine's zone (NUL-terminated) and the zone
// list (u32 count, then NUL-terminated names) read.
#define ATALK_REGISTER_NAME 0xA000
#define ATALK_REMOVE_NAME 0xA001
#define ATALK_MY_ZONE 0xA004
#define ATALK_ZONE_LIST 0xA005

#define INADDR_ANY 0x00000000u
#define INADDR_NONE 0xFFFFFFFFu

#define SIO_GET_INTERFACE_LIST 0x4004747Fu
#define IFF_UP 0x1u
#define IFF_BROADCAST 0x2u
#define IFF_LOOPBACK 0x4u
#define IFF_POINTTOPOINT 0x8u
#define IFF_MULTICAST 0x10u

#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAENOTSOCK 10038
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAETIMEDOUT 10060
#define WSAENOBUFS 10055
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

#define MAKEWORD(lo, hi) ((uint16_t)(((uint8_t)(lo)) | ((uint16_t)((uint8_t)(hi))) << 8))

struct WSADATA {
  uint16_t wVersion;
  uint16_t wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  uint16_t iMaxSockets;
  uint16_t iMaxUdpDg;
  char* lpVendorInfo;
};

// Every socket address begins with its family.
struct SOCKADDR {
  uint16_t sa_family;
  char sa_data[14];
};

struct IN_ADDR {
  uint32_t s_addr;  // network byte order
};

struct SOCKADDR_IN {
  int16_t sin_family;
  uint16_t sin_port;  // network byte order
  IN_ADDR sin_addr;
  char sin_zero[8];
};

struct SOCKADDR_IPX {
  int16_t sa_family;
  char sa_netnum[4];
  char sa_nodenum[6];
  uint16_t sa_socket;  // network byte order
};

struct SOCKADDR_AT {
  uint16_t sat_family;
  uint16_t sat_net;
  uint8_t sat_node;
  uint8_t sat_socket;
};

struct SOCKADDR_NB {
  int16_t snb_family;
  uint16_t snb_type;
  char snb_name[16];
};

// getsockopt(NSPROTO_IPX, IPX_ADDRESS): set adapternum, the rest is answered.
struct IPX_ADDRESS_DATA {
  int32_t adapternum;
  uint8_t netnum[4];
  uint8_t nodenum[6];
  uint8_t wan;
  uint8_t status;
  int32_t maxpkt;
  uint32_t linkspeed;
};

struct HOSTENT {
  char* h_name;
  char** h_aliases;
  int16_t h_addrtype;
  int16_t h_length;
  char** h_addr_list;
};

// One record of SIO_GET_INTERFACE_LIST: 52 bytes, IPv4 socket addresses.
struct INTERFACE_INFO {
  uint32_t iiFlags;
  SOCKADDR_IN iiAddress;
  SOCKADDR_IN iiBroadcastAddress;
  SOCKADDR_IN iiNetmask;
};

static_assert(sizeof(SOCKADDR_IPX) == 14 && sizeof(SOCKADDR_AT) == 6 &&
              sizeof(SOCKADDR_NB) == 20 && sizeof(SOCKADDR_IN) == 16 &&
              sizeof(IPX_ADDRESS_DATA) == 24 && sizeof(INTERFACE_INFO) == 52);

// ---- Start and errors -------------------------------------------------------
// Starts WinSock for the caller (counted; WSACleanup undoes one). Versions
// 1.1 and above get 1.1 (wVersion 0x0101), iMaxSockets the socket limit of the
// settings. The first start makes the network adapters' registry keys afresh
// (REGISTRY.md). 10092 for a version below 1.1, 10014 for null data.
int WSAStartup(uint16_t version, WSADATA* data);
// 0, or SOCKET_ERROR (10093) when not started.
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int code);

// ---- Sockets ----------------------------------------------------------------
// Every call below but the byte-order and address-text ones answers 10093
// before WSAStartup.

// A new socket: AF_INET stream (protocol 0 or 6) or datagram (0 or 17) over a
// system socket; a simulated family's triples while the settings list it.
// INVALID_SOCKET with 10047 (family absent), 10044 (type), 10043 (protocol),
// 10024 (the socket limit reached).
SOCKET socket(int family, int type, int protocol);
// Binds to a socket address of the socket's family (length at least the
// family's). SOCKET_ERROR: 10038 unknown socket, 10014 short or null address,
// 10047 other family, 10022 bound already, 10048 in use, 10049 not local.
int bind(SOCKET s, const SOCKADDR* address, int length);
// The bound address; 10022 when not bound, 10014 when *length is short.
int getsockname(SOCKET s, SOCKADDR* address, int* length);
// SOL_SOCKET SO_SNDBUF, SO_RCVBUF, SO_KEEPALIVE, SO_REUSEADDR, SO_BROADCAST,
// SO_TYPE (4-byte values) on system sockets and IPX datagram sockets; the simulated families' questions (WINSOCK.md).
// 10042 for other options, 10014 for a short buffer.
int getsockopt(SOCKET s, int level, int option, char* value, int* length);
int setsockopt(SOCKET s, int level, int option, const char* value, int length);
// Releases the socket; 10038 for an unknown one.
int closesocket(SOCKET s);

// Asynchronous notices: FD_READ 0x01, FD_WRITE 0x02, FD_ACCEPT 0x08, FD_CLOSE 0x20.
#define FD_READ 0x01
#define FD_WRITE 0x02
#define FD_OOB 0x04
#define FD_ACCEPT 0x08
#define FD_CONNECT 0x10
#define FD_CLOSE 0x20
// Posts message to window (wParam the socket, lParam the event in the low
// word, the WinSock error in the high word) for each event asked, once until
// the call that answers it: FD_READ when data waits (again after a recv),
// FD_WRITE when there is room (again after a send that would block),
// FD_ACCEPT when a connection waits (again after accept), FD_CLOSE once. Makes the socket
// non-blocking; sockets it accepts inherit the notices. Events 0 cancels them
// (whatever the message): 0. SOCKET_ERROR: 10038 unknown socket, 10045 a
// simulated family's socket, 10022 no window.
int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events);

// ---- Stream sockets (AF_INET) ---------------------------------------------------
#define FIONREAD 0x4004667Fu
#define FIONBIO 0x8004667Eu
#define SO_DONTLINGER 0xFF7F
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOTCONN 10057
// Listens on a bound stream socket; 10022 unbound, 10045 not an IPv4 stream.
int listen(SOCKET s, int backlog);
// A connection of a listening socket and the peer's address (length at least
// 16 when given); 10035 when none waits on a non-blocking socket, 10022 not listening.
SOCKET accept(SOCKET s, SOCKADDR* address, int* length);
// One send or receive: the bytes moved (0 from recv: the peer closed), or
// SOCKET_ERROR: 10035 would block, 10054 reset, 10057 not connected.
int send(SOCKET s, const char* data, int count, int flags);
int recv(SOCKET s, char* data, int count, int flags);
// ---- Datagram sockets (AF_INET) -------------------------------------------------
// One datagram to an IPv4 address (length at least 16): the bytes sent, or
// SOCKET_ERROR: 10047 another family, 10014 short address, 10035 would block.
int sendto(SOCKET s, const char* data, int count, int flags, const SOCKADDR* to, int length);
// One datagram and its sender (when from is given, *length at least 16; set
// to 16); a datagram longer than count is cut. Re-arms FD_READ.
int recvfrom(SOCKET s, char* data, int count, int flags, SOCKADDR* from, int* length);
// FIONREAD: the bytes waiting; FIONBIO: blocking off (nonzero) or on.
// 10022 for other commands, 10045 for a simulated family's socket.
int ioctlsocket(SOCKET s, long command, uint32_t* argument);

// ---- Host names -------------------------------------------------------------
// The host name of the settings, else the system's; 10014 when it does not
// fit in length bytes with its NUL. Pass an int: a size_t length picks the
// system's own call where <unistd.h> is seen.
int gethostname(char* name, int length);
// The IPv4 addresses of a name (a dotted address answers itself), in a record
// of the calling thread that the next call replaces. Null with 11001 (not
// found), 11002 (try again), 11004 (no IPv4 address).
HOSTENT* gethostbyname(const char* name);

// ---- Byte order and address texts ---------------------------------------------
uint16_t htons(uint16_t v);
uint16_t ntohs(uint16_t v);
uint32_t htonl(uint32_t v);
uint32_t ntohl(uint32_t v);
// A dotted IPv4 text in network byte order, or INADDR_NONE.
uint32_t inet_addr(const char* text);
// The dotted text, in a buffer of the calling thread that the next call replaces.
char* inet_ntoa(IN_ADDR address);

// ---- WinSock 2 (through LoadLibraryA("ws2_32.dll")) ---------------------------
// SIO_GET_INTERFACE_LIST alone: the IPv4 addresses of the machine's interfaces
// (getifaddrs) as INTERFACE_INFO records; *returned gets their bytes. Overlapped
// and completion must be null. SOCKET_ERROR: 10038, 10045 (other code, or
// overlapped), 10014 (output too small or null returned).
extern "C" int WSAIoctl(SOCKET s, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                        DWORD* returned, void* overlapped, void* completion);

// ---- Settings (WINSOCK.md) ---------------------------------------------------------
struct WinSockSettings {
  uint16_t maxSockets = 32767;  // WSAStartup's limit on open sockets
  std::string hostName;         // empty: the system's
  bool ws2 = true;              // "ws2_32.dll" loads
  bool ipx = false;             // IPX datagram sockets
  bool spx = false;             // SPX and SPX II stream sockets
  std::vector<int> netbiosLanas;  // LANA numbers 0 to 255 that open
  bool appletalk = false;         // ADSP, NBP and ZIP sockets
  uint16_t appletalkNet = 0xFF00;  // this machine's AppleTalk address
  uint8_t appletalkNode = 1;
  uint32_t appletalkRouter = 0;     // the router program's IPv4 address (network order); 0 none
  uint16_t appletalkRouterPort = 0; // and its UDP port (host order)
};
void WinSockSet(const WinSockSettings& settings);
WinSockSettings WinSockGet();
