// WinSock 1.1: sockets over the system's IPv4 sockets, the simulated IPX,
// NetBIOS and AppleTalk families, host names and WSAIoctl's interface list.
#include "windows/winsock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "windows/atlink.h"
#include "windows/internal.h"
#include "windows/sockinternal.h"

namespace {

constexpr uint16_t kIpxSocketBase = 0x4000;  // dynamic IPX socket numbers
constexpr uint8_t kAtSocketBase = 128;       // dynamic AppleTalk socket numbers
// NetBIOS datagrams travel on this group and port, behind a header of the
// destination name and the sender's name type and name (NBDGRAM below).
constexpr const char* kNbGroup = "224.1.0.39";
constexpr uint16_t kNbPort = 138;
// 16 bytes of destination name, 2 bytes of the sender's name type and 16 bytes of the sender's
// name: 16 + 2 + 16 = 34. NbHeader writes this layout and NbForName reads it, so the offsets 16
// and 18 there must change together with this size.
constexpr size_t kNbHeader = 34;

// One entry of gSocks. IPX and NetBIOS datagram sockets also own an fd, a UDP socket that carries
// their traffic, while SPX, NetBIOS session and all AppleTalk sockets keep -1. Code therefore
// tests fd, not the family, to learn whether there is a system socket to call.
struct Sock {
  int fd = -1;  // the system socket of an AF_INET socket
  int family = 0, type = 0, protocol = 0;
  bool bound = false;
  bool listening = false;
  // A record of the mode last set through ioctlsocket or WSAAsyncSelect. accept passes it to the
  // system call and copies it into the new socket's entry.
  bool nonBlocking = false;
  // Filled by BindSimulated only. A bound AF_INET socket leaves it empty, and getsockname asks the
  // system for its address instead.
  std::string address;  // the bound socket address, as the family writes it
};

// gMu guards every global below.
std::mutex gMu;
WinSockSettings gSettings;
// Nearly every call here fails with WSANOTINITIALISED while this is 0. The byte order and address
// text functions, the error calls and the settings calls do not look at it.
int gStarted = 0;  // WSAStartup calls not undone
// References and iterators into the map are used only while gMu is held, since closesocket on
// another thread may erase the entry. Calls that can wait take a copy through StreamFd instead.
std::map<SOCKET, Sock> gSocks;
// Handles count up from 0x100 and are separate from the system's descriptor numbers. Closing a
// socket does not give its number back, so an old handle is not soon mistaken for a new socket.
SOCKET gNextSocket = 0x100;
uint16_t gNextIpx = kIpxSocketBase;
uint8_t gNextAt = kAtSocketBase;
uint16_t gNextAtQuestion = 1;  // the router questions' sequence
constexpr int kRouterWaitMs = 3000;

// Sets the last error and returns the caller's failure value in one expression. The type comes
// from that value, so SOCKET_ERROR and INVALID_SOCKET both fit. A nullptr would deduce the wrong
// type, which is why gethostbyname names HOSTENT* explicitly.
template <typename T>
T Fail(int code, T fail) {
  SetLastError(DWORD(code));
  return fail;
}

bool Listed(const std::vector<int>& lanas, int lana) {
  return std::find(lanas.begin(), lanas.end(), lana) != lanas.end();
}

// 0 when the settings let (family, type, protocol) open; else the WSAE* code.
int Admit(const WinSockSettings& s, int family, int type, int protocol) {
  switch (family) {
    case AF_INET:
      if (type == SOCK_STREAM) return protocol == 0 || protocol == IPPROTO_TCP ? 0 : WSAEPROTONOSUPPORT;
      if (type == SOCK_DGRAM) return protocol == 0 || protocol == IPPROTO_UDP ? 0 : WSAEPROTONOSUPPORT;
      return WSAESOCKTNOSUPPORT;
    case AF_IPX:
      // The family exists as soon as either IPX or SPX is on. The type then decides which of the
      // two must be on, and the missing one is reported as an unsupported protocol rather than an
      // unsupported family.
      if (!s.ipx && !s.spx) return WSAEAFNOSUPPORT;
      if (type == SOCK_DGRAM)
        return s.ipx && protocol >= NSPROTO_IPX && protocol < NSPROTO_SPX ? 0 : WSAEPROTONOSUPPORT;
      if (type == SOCK_STREAM || type == SOCK_SEQPACKET)
        return s.spx && (protocol == NSPROTO_SPX || protocol == NSPROTO_SPXII) ? 0
                                                                              : WSAEPROTONOSUPPORT;
      return WSAESOCKTNOSUPPORT;
    case AF_NETBIOS:
      if (s.netbiosLanas.empty()) return WSAEAFNOSUPPORT;
      if (type != SOCK_DGRAM && type != SOCK_SEQPACKET) return WSAESOCKTNOSUPPORT;
      // A NetBIOS protocol is the negated adapter number: 0 asks for lana 0 and -3 for lana 3.
      // Positive values are refused before the negation, and the lana must be in the configured
      // list.
      return protocol <= 0 && Listed(s.netbiosLanas, -protocol) ? 0 : WSAEPROTONOSUPPORT;
    case AF_APPLETALK:
      if (!s.appletalk) return WSAEAFNOSUPPORT;
      // ADSP must be tested before the datagram rule below, because it also takes stream and
      // sequenced packet sockets. The other AppleTalk protocols are datagram only and lie strictly
      // between SOL_APPLETALK and ATPROTO_ADSP.
      if (protocol == ATPROTO_ADSP)
        return type == SOCK_STREAM || type == SOCK_DGRAM || type == SOCK_SEQPACKET
                   ? 0 : WSAESOCKTNOSUPPORT;
      if (type != SOCK_DGRAM) return WSAESOCKTNOSUPPORT;
      return protocol > SOL_APPLETALK && protocol < ATPROTO_ADSP ? 0 : WSAEPROTONOSUPPORT;
    default:
      return WSAEAFNOSUPPORT;
  }
}

// SPX, ADSP and NetBIOS session sockets carry no data here; they take
// notices and listen, for the listener, and no connection ever reaches them.
bool ListensOnly(const Sock& k) {
  // ADSP counts whatever its socket type, so even an ADSP datagram socket lands here. For IPX and
  // NetBIOS the type decides, since their datagram sockets do carry data over UDP.
  return (k.family == AF_APPLETALK && k.protocol == ATPROTO_ADSP) ||
         ((k.family == AF_IPX || k.family == AF_NETBIOS) && k.type != SOCK_DGRAM);
}

// Callers check the length given by the program against this before they copy a whole address
// structure. The default stands for AF_NETBIOS, the one remaining family that Admit lets in.
int AddressLength(int family) {
  switch (family) {
    case AF_INET: return sizeof(SOCKADDR_IN);
    case AF_IPX: return sizeof(SOCKADDR_IPX);
    case AF_APPLETALK: return sizeof(SOCKADDR_AT);
    default: return sizeof(SOCKADDR_NB);
  }
}

// The IPX adapters: the up interfaces that are not loopback.
bool IpxAdapters(std::vector<winimpl::bsd::Iface>* out, int* code) {
  // The order of the resulting list matters: its first entry serves a wildcard IPX bind, and the
  // index into it is the adapter number that IPX_ADDRESS takes.
  std::vector<winimpl::bsd::Iface> all;
  if (!winimpl::bsd::Interfaces(&all, code)) return false;
  out->clear();
  for (const auto& f : all)
    if ((f.flags & IFF_UP) && !(f.flags & IFF_LOOPBACK)) out->push_back(f);
  return true;
}

// An adapter's IPX numbers: the network is the IPv4 network, the node two
// zero bytes and the IPv4 address.
void IpxNumbers(const winimpl::bsd::Iface& f, uint8_t net[4], uint8_t node[6]) {
  uint32_t n = f.address & f.mask;
  memcpy(net, &n, 4);
  memset(node, 0, 6);
  memcpy(node + 2, &f.address, 4);
}

// Binds a simulated socket: gMu held. 0 or the WSAE* code.
int BindSimulated(Sock& k, const SOCKADDR* address) {
  // Reads as many bytes as the family's address has, so the caller must have checked the length
  // first, as bind does. The work is done on this copy, and the socket entry changes only once all
  // checks have passed.
  std::string a(reinterpret_cast<const char*>(address), size_t(AddressLength(k.family)));
  if (k.family == AF_IPX) {
    SOCKADDR_IPX x;
    memcpy(&x, a.data(), sizeof x);
    static const char zero[6] = {};
    std::vector<winimpl::bsd::Iface> adapters;
    int code = 0;
    if (!IpxAdapters(&adapters, &code)) return code;
    bool wildcard = memcmp(x.sa_netnum, zero, 4) == 0 && memcmp(x.sa_nodenum, zero, 6) == 0;
    // A wildcard bind takes the first adapter. With no adapters at all it still succeeds, and the
    // network and node stay zero.
    const winimpl::bsd::Iface* match = adapters.empty() ? nullptr : &adapters[0];
    if (!wildcard) {
      match = nullptr;
      for (const auto& f : adapters) {
        uint8_t net[4], node[6];
        IpxNumbers(f, net, node);
        // Network and node must both belong to the same adapter. A partly zero address is not a
        // wildcard and is compared like any other, so it normally ends in WSAEADDRNOTAVAIL.
        if (memcmp(net, x.sa_netnum, 4) == 0 && memcmp(node, x.sa_nodenum, 6) == 0) match = &f;
      }
      if (!match) return WSAEADDRNOTAVAIL;
    }
    // The wildcard is replaced by the adapter's real numbers. The duplicate check below,
    // getsockname and the broadcast lookup in IpxDestination all work on this resolved address.
    if (match) IpxNumbers(*match, reinterpret_cast<uint8_t*>(x.sa_netnum),
                          reinterpret_cast<uint8_t*>(x.sa_nodenum));
    // The socket number is kept in network order: the first dynamic one is 0x4000, stored as bytes
    // 40 00, and the next is 0x4001. The counter advances even if the bind fails later.
    if (x.sa_socket == 0) x.sa_socket = htons(gNextIpx++);
    memcpy(a.data(), &x, sizeof x);
  } else if (k.family == AF_APPLETALK) {
    SOCKADDR_AT x;
    memcpy(&x, a.data(), sizeof x);
    // Zero for network or node means this host's own. A nonzero value must equal the configured
    // one, because a simulated socket has no other address to sit on.
    if ((x.sat_net && x.sat_net != htons(gSettings.appletalkNet)) ||
        (x.sat_node && x.sat_node != gSettings.appletalkNode))
      return WSAEADDRNOTAVAIL;
    x.sat_net = htons(gSettings.appletalkNet);
    x.sat_node = gSettings.appletalkNode;
    // An AppleTalk socket number is a single byte, so unlike the network number it needs no byte
    // swap.
    if (x.sat_socket == 0) x.sat_socket = gNextAt++;
    memcpy(a.data(), &x, sizeof x);
  }
  // Compares the whole address after zero fields were filled in, so a wildcard and an explicit
  // bind to the same place collide. NetBIOS is exempt, and several sockets may hold one name.
  for (const auto& [id, other] : gSocks)
    if (other.bound && other.family == k.family && other.address == a && k.family != AF_NETBIOS)
      return WSAEADDRINUSE;
  k.address = a;
  k.bound = true;
  return 0;
}

// A simulated family's socket option: gMu held. 0 or the WSAE* code.
int SimulatedOption(const Sock& k, int level, int option, char* value, int* length) {
  if (level == SOL_SOCKET && option == SO_TYPE) {
    if (*length < 4) return WSAEFAULT;
    memcpy(value, &k.type, 4);
    *length = 4;
    return 0;
  }
  if (k.family != AF_IPX || level != NSPROTO_IPX) return WSAENOPROTOOPT;
  std::vector<winimpl::bsd::Iface> adapters;
  int code = 0;
  if (!IpxAdapters(&adapters, &code)) return code;
  if (option == IPX_MAX_ADAPTER_NUM) {
    if (*length < 4) return WSAEFAULT;
    int32_t n = int32_t(adapters.size());
    memcpy(value, &n, 4);
    *length = 4;
    return 0;
  }
  // The buffer is both input and output: the program puts the adapter number in it and gets the
  // remaining fields back. Numbers start at 0 and must be below the count IPX_MAX_ADAPTER_NUM
  // reports, else WSAEINVAL.
  if (option == IPX_ADDRESS) {
    if (*length < int(sizeof(IPX_ADDRESS_DATA))) return WSAEFAULT;
    IPX_ADDRESS_DATA d;
    memcpy(&d, value, sizeof d);
    if (d.adapternum < 0 || size_t(d.adapternum) >= adapters.size()) return WSAEINVAL;
    const auto& f = adapters[size_t(d.adapternum)];
    IpxNumbers(f, d.netnum, d.nodenum);
    d.wan = (f.flags & IFF_POINTTOPOINT) ? 1 : 0;
    d.status = 1;
    d.maxpkt = 1467;
    d.linkspeed = 100000;
    memcpy(value, &d, sizeof d);
    *length = sizeof d;
    return 0;
  }
  return WSAENOPROTOOPT;
}

// Where an IPX datagram to `to` goes over UDP: node FF-FF-FF-FF-FF-FF is the
// broadcast address of the socket's adapter, any other node carries its IPv4
// address in its last four bytes; the socket number is the port.
int IpxDestination(const Sock& k, const SOCKADDR* to, uint32_t* address, uint16_t* port) {
  SOCKADDR_IPX x;
  memcpy(&x, to, sizeof x);
  *port = x.sa_socket;
  static const char all[6] = {'\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF'};
  if (memcmp(x.sa_nodenum, all, 6) != 0) {
    memcpy(address, x.sa_nodenum + 2, 4);
    return 0;
  }
  SOCKADDR_IPX own;
  memcpy(&own, k.address.data(), sizeof own);
  std::vector<winimpl::bsd::Iface> adapters;
  int code = 0;
  if (!IpxAdapters(&adapters, &code)) return code;
  *address = 0xFFFFFFFFu;
  for (const auto& f : adapters) {
    uint8_t net[4], node[6];
    IpxNumbers(f, net, node);
    if (memcmp(node, own.sa_nodenum, 6) == 0 && f.broadcast) *address = f.broadcast;
  }
  return 0;
}

// The IPX address of a UDP sender: the network of the adapter whose IPv4
// network holds it (else 0), node 00 00 and its IPv4 address.
SOCKADDR_IPX IpxSource(uint32_t address, uint16_t port) {
  SOCKADDR_IPX x{};
  x.sa_family = AF_IPX;
  x.sa_socket = port;
  memcpy(x.sa_nodenum + 2, &address, 4);
  std::vector<winimpl::bsd::Iface> adapters;
  int code = 0;
  if (IpxAdapters(&adapters, &code))
    for (const auto& f : adapters)
      if ((f.address & f.mask) == (address & f.mask)) {
        uint32_t n = address & f.mask;
        memcpy(x.sa_netnum, &n, 4);
        break;
      }
  return x;
}

// One AppleTalk question to the router program for socket s (bound); gMu
// is taken here and not held while the router answers. 0 with *answer, or
// the WSAE* code (the router's own among them).
int AskRouter(SOCKET s, uint8_t op, const char* name, atlink::Answer* answer) {
  atlink::Request r;
  uint32_t router = 0;
  uint16_t port = 0;
  {
    // Everything needed from the socket and the settings is copied in this block. The exchange
    // below may wait up to kRouterWaitMs, and holding gMu that long would stall every other socket
    // call.
    std::lock_guard<std::mutex> g(gMu);
    if (gStarted == 0) return WSANOTINITIALISED;
    auto it = gSocks.find(s);
    if (it == gSocks.end()) return WSAENOTSOCK;
    const Sock& k = it->second;
    if (k.family != AF_APPLETALK) return WSAENOPROTOOPT;
    if (!k.bound) return WSAEINVAL;
    SOCKADDR_AT x;
    memcpy(&x, k.address.data(), sizeof x);
    r.net = ntohs(x.sat_net);
    r.node = x.sat_node;
    r.socket = x.sat_socket;
    r.sequence = gNextAtQuestion++;
    router = gSettings.appletalkRouter;
    port = gSettings.appletalkRouterPort;
  }
  // A zero router address means none is configured, so the call fails at once instead of waiting
  // for the timeout.
  if (!router) return WSAENETDOWN;
  r.op = op;
  // Copies a fixed number of bytes and does not stop at a terminator. AppleTalkSet checks the
  // program's buffer against kNbpNameSize before coming here; questions without a name pass null.
  if (name) memcpy(r.name, name, sizeof r.name);
  std::vector<uint8_t> question = atlink::RequestExport(r);
  uint8_t in[atlink::kAnswerMax];
  int code = 0;
  long n = winimpl::bsd::Exchange(router, htons(port), question.data(), question.size(), in,
                                  sizeof in, kRouterWaitMs, &code);
  // A transport error is no answer of the router's (10022 would read as a taken name).
  if (n < 0) return code == WSAETIMEDOUT ? code : WSAENETDOWN;
  // The answer must repeat both the operation and the sequence number. A late reply to an earlier
  // question carries an older number and is turned down here, and the call ends with WSAENETDOWN
  // rather than reading again.
  if (!atlink::AnswerImport(in, size_t(n), answer) || answer->op != op ||
      answer->sequence != r.sequence)
    return WSAENETDOWN;
  return int(answer->code);
}

int AppleTalkSet(SOCKET s, int option, const char* value, int length) {
  if (option != ATALK_REGISTER_NAME && option != ATALK_REMOVE_NAME) return WSAENOPROTOOPT;
  if (!value || length < int(atlink::kNbpNameSize)) return WSAEFAULT;
  atlink::Answer a;
  return AskRouter(s, option == ATALK_REGISTER_NAME ? atlink::kRegister : atlink::kRemove, value,
                   &a);
}

int AppleTalkGet(SOCKET s, int option, char* value, int* length) {
  if (option != ATALK_MY_ZONE && option != ATALK_ZONE_LIST) return WSAENOPROTOOPT;
  if (!value || !length || *length < 1) return WSAEFAULT;
  atlink::Answer a;
  if (int code = AskRouter(s, option == ATALK_MY_ZONE ? atlink::kMyZone : atlink::kZoneList,
                           nullptr, &a))
    return code;
  std::string out;
  // The zone list starts with a 4-byte count in host order, followed by the names, each with its
  // terminating zero. Zones "A" and "Lab" take 4 + 2 + 4 = 10 bytes. The own zone is a single name
  // with no count, and there an empty answer is an error.
  if (option == ATALK_ZONE_LIST) {
    uint32_t n = uint32_t(a.zones.size());
    out.append(reinterpret_cast<const char*>(&n), 4);
  } else if (a.zones.empty()) {
    return WSAENETDOWN;
  } else {
    a.zones.resize(1);
  }
  for (const std::string& z : a.zones) out.append(z.c_str(), z.size() + 1);
  // The whole result must fit: nothing is written to the buffer when it does not, and *length
  // keeps the program's value.
  if (out.size() > size_t(*length)) return WSAENOBUFS;
  memcpy(value, out.data(), out.size());
  *length = int(out.size());
  return 0;
}

// The header of a NetBIOS datagram: the destination's name, the sender's
// name type (big-endian) and name.
std::string NbHeader(const SOCKADDR_NB& dest, const SOCKADDR_NB& sender) {
  std::string h(kNbHeader, '\0');
  memcpy(h.data(), dest.snb_name, 16);
  h[16] = char(sender.snb_type >> 8);
  h[17] = char(sender.snb_type);
  memcpy(h.data() + 18, sender.snb_name, 16);
  return h;
}

// True when the header names own, or a name this host listens on (its
// listener's unique name); *sender is the datagram's sender.
bool NbForName(const char* header, const SOCKADDR_NB& own, SOCKADDR_NB* sender) {
  // The match on the socket's own name needs no lock. Otherwise gMu is taken here, so the caller
  // must not hold it, as std::mutex cannot be locked twice by one thread. All 16 bytes count,
  // padding included.
  if (memcmp(header, own.snb_name, 16) != 0) {
    std::lock_guard<std::mutex> g(gMu);
    bool listened = false;
    for (const auto& [id, k] : gSocks) {
      SOCKADDR_NB a;
      if (k.family != AF_NETBIOS || !k.listening || k.address.size() < sizeof a) continue;
      memcpy(&a, k.address.data(), sizeof a);
      if (memcmp(header, a.snb_name, 16) == 0) listened = true;
    }
    if (!listened) return false;
  }
  *sender = SOCKADDR_NB{};
  sender->snb_family = AF_NETBIOS;
  // Both bytes go through uint8_t because plain char may be signed. Bytes 00 80 then give 0x0080,
  // where a sign-extended 0x80 would set the upper bits too.
  sender->snb_type = uint16_t(uint8_t(header[16]) << 8 | uint8_t(header[17]));
  memcpy(sender->snb_name, header + 18, 16);
  return true;
}

}  // namespace

// ---- Start and errors ----------------------------------------------------------

int WSAStartup(uint16_t version, WSADATA* data) {
  if (!data) return WSAEFAULT;
  // The major version is the low byte and the minor the high one. 1.0 (0x0001) is refused, while
  // 1.1 (0x0101) and 2.2 (0x0202) are accepted; the answer is 1.1 in either case.
  if ((version & 0xFF) < 1 || ((version & 0xFF) == 1 && (version >> 8) < 1))
    return WSAVERNOTSUPPORTED;
  std::unique_lock<std::mutex> g(gMu);
  memset(data, 0, sizeof *data);
  data->wVersion = data->wHighVersion = MAKEWORD(1, 1);
  snprintf(data->szDescription, sizeof data->szDescription, "Kestrum WinSock 1.1");
  snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
  data->iMaxSockets = gSettings.maxSockets;
  data->iMaxUdpDg = 65467;
  // Only the call that takes the count from 0 to 1 goes on to fill the adapter keys, and it does
  // so after releasing gMu.
  if (gStarted++ > 0) return 0;
  g.unlock();
  winimpl::FillNetworkAdapterKeys();
  return 0;
}

int WSACleanup() {
  {
    std::lock_guard<std::mutex> g(gMu);
    if (gStarted == 0) return Fail(WSANOTINITIALISED, SOCKET_ERROR);
    // Each successful WSAStartup needs its own WSACleanup. Only the last one stops the polling,
    // and that happens after the lock's block has ended.
    if (--gStarted > 0) return 0;
  }
  winimpl::poll::Stop();
  return 0;
}

// The WinSock error is the thread's ordinary last error, so another system call made between the
// failure and this one can overwrite it.
int WSAGetLastError() { return int(GetLastError()); }
void WSASetLastError(int code) { SetLastError(DWORD(code)); }

// ---- Sockets --------------------------------------------------------------------

SOCKET socket(int family, int type, int protocol) {
  std::lock_guard<std::mutex> g(gMu);
  if (gStarted == 0) return Fail(WSANOTINITIALISED, INVALID_SOCKET);
  if (int code = Admit(gSettings, family, type, protocol)) return Fail(code, INVALID_SOCKET);
  // The limit counts every open entry, including simulated sockets that use no system socket.
  if (gSocks.size() >= gSettings.maxSockets) return Fail(WSAEMFILE, INVALID_SOCKET);
  Sock k;
  k.family = family;
  k.type = type;
  k.protocol = protocol;
  // IPX and NetBIOS datagrams travel over UDP, so they get a system socket like AF_INET does. Only
  // an AF_INET stream passes true to Open; the remaining kinds live in the table alone.
  if (family == AF_INET || ((family == AF_IPX || family == AF_NETBIOS) && type == SOCK_DGRAM)) {
    int code = 0;
    k.fd = winimpl::bsd::Open(family == AF_INET && type == SOCK_STREAM, &code);
    if (k.fd < 0) return Fail(code, INVALID_SOCKET);
  }
  SOCKET id = gNextSocket++;
  gSocks[id] = k;
  return id;
}

int bind(SOCKET s, const SOCKADDR* address, int length) {
  std::lock_guard<std::mutex> g(gMu);
  if (gStarted == 0) return Fail(WSANOTINITIALISED, SOCKET_ERROR);
  auto it = gSocks.find(s);
  if (it == gSocks.end()) return Fail(WSAENOTSOCK, SOCKET_ERROR);
  Sock& k = it->second;
  // Comes before sa_family is read and before any copy of the address, since both rely on the full
  // structure being there.
  if (!address || length < AddressLength(k.family)) return Fail(WSAEFAULT, SOCKET_ERROR);
  if (address->sa_family != k.family) return Fail(WSAEAFNOSUPPORT, SOCKET_ERROR);
  if (k.bound) return Fail(WSAEINVAL, SOCKET_ERROR);
  int code = 0;
  if (k.family == AF_IPX) {
    code = BindSimulated(k, address);
    if (!code && k.fd >= 0) {
      // The IPX socket number is the UDP port on every address, so that
      // broadcasts reach it; other IPX sockets are kept off it above.
      SOCKADDR_IPX x;
      // Read back from the entry, not from the program's address, because BindSimulated may have
      // chosen the socket number that now becomes the UDP port.
      memcpy(&x, k.address.data(), sizeof x);
      code = winimpl::bsd::SetOption(k.fd, SO_REUSEADDR, 1);
      if (!code) code = winimpl::bsd::Bind(k.fd, 0, x.sa_socket);
      // BindSimulated has already marked the socket as bound. Both fields are reset so that a
      // failed system bind leaves it unbound and the program can try again.
      if (code) {
        k.bound = false;
        k.address.clear();
      }
    }
  } else if (k.family == AF_NETBIOS) {
    code = BindSimulated(k, address);
    if (!code && k.fd >= 0) {
      // Every NetBIOS datagram socket hears the group; recvfrom keeps its name's.
      code = winimpl::bsd::SetOption(k.fd, SO_REUSEADDR, 1);
      if (!code) code = winimpl::bsd::Bind(k.fd, 0, htons(kNbPort));
      if (!code) code = winimpl::bsd::JoinGroup(k.fd, inet_addr(kNbGroup), 0);
      if (code) {
        k.bound = false;
        k.address.clear();
      }
    }
  } else if (k.fd >= 0) {
    SOCKADDR_IN a;
    memcpy(&a, address, sizeof a);
    code = winimpl::bsd::Bind(k.fd, a.sin_addr.s_addr, a.sin_port);
    if (!code) k.bound = true;
  } else {
    code = BindSimulated(k, address);
  }
  return code ? Fail(code, SOCKET_ERROR) : 0;
}

int getsockname(SOCKET s, SOCKADDR* address, int* length) {
  std::lock_guard<std::mutex> g(gMu);
  if (gStarted == 0) return Fail(WSANOTINITIALISED, SOCKET_ERROR);
  auto it = gSocks.find(s);
  if (it == gSocks.end()) return Fail(WSAENOTSOCK, SOCKET_ERROR);
  const Sock& k = it->second;
  if (!k.bound) return Fail(WSAEINVAL, SOCKET_ERROR);
  int need = AddressLength(k.family);
  if (!address || !length || *length < need) return Fail(WSAEFAULT, SOCKET_ERROR);
  if (k.family == AF_INET) {
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    // The system is asked because a bind to port 0 gets its real port there, which the table does
    // not know.
    if (int code = winimpl::bsd::Name(k.fd, &a.sin_addr.s_addr, &a.sin_port))
      return Fail(code, SOCKET_ERROR);
    memcpy(address, &a, sizeof a);
  } else {
    memcpy(address, k.address.data(), size_t(need));
  }
  *length = need;
  return 0;
}

int getsockopt(SOCKET s, int level, int option, char* value, int* length) {
  // Handled before gMu is taken: AskRouter locks it itself, and a second lock on the same thread
  // would deadlock. setsockopt keeps the same order.
  if (level == SOL_APPLETALK) {
    int code = AppleTalkGet(s, option, value, length);
    return code ? Fail(code, SOCKET_ERROR) : 0;
  }
  std::lock_guard<std::mutex> g(gMu);
  if (gStarted == 0) return Fail(WSANOTINITIALISED, SOCKET_ERROR);
  auto it = gSocks.find(s);
  if (it == gSocks.end()) return Fail(WSAENOTSOCK, SOCKET_ERROR);
  if (!value || !length) return Fail(WSAEFAULT, SOCKET_ERROR);
  const Sock& k = it->second;
  int code = 0;
  if (k.family != AF_INET) {
    code = SimulatedOption(k, level, option, value, length);
  } else if (level != SOL_SOCKET) {
    code = WSAENOPROTOOPT;
  } else if (*length < 4) {
    code = WSAEFAULT;
  } else {
    // SO_TYPE is answered from the table; other options overwrite this value with what the system
    // reports.
    int v = k.type;
    if (option != SO_TYPE) code = winimpl::bsd::GetOption(k.fd, option, &v);
    if (!code) {
      memcpy(value, &v, 4);
      *length = 4;
    }
  }
  return code ? Fail(code, SOCKET_ERROR) : 0;
}

int setsockopt(SOCKET s, int level, int option, const char* value, int length) {
  if (level == SOL_APPLETALK) {
    int code = AppleTalkSet(s, option, value, length);
    return code ? Fail(code, SOCKET_ERROR) : 0;
  }
  std::lock_guard<std::mutex> g(gMu);
  if (gStarted == 0) return Fail(WSANOTINITIALISED, SOCKET_ERROR);
  auto it = gSocks.find(s);
  if (it == gSocks.end()) return Fail(WSAENOTSOCK, SOCKET_ERROR);
  if (!value || length < 4) return Fail(WSAEFAULT, SOCKET_ERROR);
  const Sock& k = it->second;
  if (k.family == AF_INET && level == IPPROTO_IP && k.type == SOCK_DGRAM) {
    // Stands for unknown options and also for an IP_ADD_MEMBERSHIP with fewer than the 8 bytes
    // that hold group and interface address.
    int code = WSAENOPROTOOPT;
    if (option == IP_MULTICAST_TTL) {
      int ttl = 0;
      memcpy(&ttl, value, 4);
      code = ttl < 0 || ttl > 255 ? WSAEINVAL : winimpl::bsd::SetMulticastTtl(k.fd, ttl);
    } else if (option == IP_ADD_MEMBERSHIP && length >= 8) {
      uint32_t m[2];
      memcpy(m, value, 8);
      code = winimpl::bsd::JoinGroup(k.fd, m[0], m[1]);
    }
    return code ? Fail(code, SOCKET_ERROR) : 0;
  }
  if (k.fd < 0 || level != SOL_SOCKET) return Fail(WSAENOPROTOOPT, SOCKET_ERROR);
  int v = 0;
  memcpy(&v, value, 4);
  int code = winimpl::bsd::SetOption(k.fd, option, v);
  return code ? Fail(code, SOCKET_ERROR) : 0;
}

int closesocket(SOCKET s) {
  std::lock_guard<std::mutex> g(gMu);
  if (gStarted == 0) return Fail(WSANOTINITIALISED, SOCKET_ERROR);
  auto it = gSocks.find(s);
  if (it == gSocks.end()) return Fail(WSAENOTSOCK, SOCKET_ERROR);
  // Watching must end before the descriptor is closed. The system may give the same number to the
  // next socket, and a watch left behind would then report that one's events under this handle.
  winimpl::poll::Unwatch(s, it->second.fd);
  if (it->second.fd >= 0) winimpl::bsd::Close(it->second.fd);
  gSocks.erase(it);
  return 0;
}

namespace {
// The system socket of s for a call made without gMu: -1 with the last error
// set when WinSock is not started, s is unknown or simulated.
int StreamFd(SOCKET s, Sock* copy = nullptr) {
  // Despite the name, datagram sockets pass too, including IPX and NetBIOS ones; only entries
  // without an fd are refused. The lock ends with this function, so a caller that blocks in the
  // system does not hold up other threads, and the copy is a snapshot.
  std::lock_guard<std::mutex> g(gMu);
  if (gStarted == 0) return Fail(WSANOTINITIALISED, -1);
  auto it = gSocks.find(s);
  if (it == gSocks.end()) return Fail(WSAENOTSOCK, -1);
  if (it->second.fd < 0) return Fail(WSAEOPNOTSUPP, -1);
  if (copy) *copy = it->second;
  return it->second.fd;
}
}  // namespace

int listen(SOCKET s, int backlog) {
  std::lock_guard<std::mutex> g(gMu);
  if (gStarted == 0) return Fail(WSANOTINITIALISED, SOCKET_ERROR);
  auto it = gSocks.find(s);
  if (it == gSocks.end()) return Fail(WSAENOTSOCK, SOCKET_ERROR);
  Sock& k = it->second;
  // These sockets have no fd, so listening is just a flag. For NetBIOS it has an effect elsewhere:
  // NbForName then lets datagram sockets receive what is sent to this socket's name.
  if (ListensOnly(k)) {
    if (!k.bound) return Fail(WSAEINVAL, SOCKET_ERROR);
    k.listening = true;
    return 0;
  }
  if (k.fd < 0 || k.type != SOCK_STREAM) return Fail(WSAEOPNOTSUPP, SOCKET_ERROR);
  if (!k.bound) return Fail(WSAEINVAL, SOCKET_ERROR);
  if (int code = winimpl::bsd::Listen(k.fd, backlog)) return Fail(code, SOCKET_ERROR);
  k.listening = true;
  void* window = nullptr;
  unsigned message = 0;
  long events = 0;
  // Notices asked before listen now report FD_ACCEPT.
  if (winimpl::poll::Registration(s, &window, &message, &events))
    winimpl::poll::Watch(s, k.fd, window, message, events, true);
  return 0;
}

SOCKET accept(SOCKET s, SOCKADDR* address, int* length) {
  Sock k;
  int fd = StreamFd(s, &k);
  if (fd < 0) return INVALID_SOCKET;
  if (!k.listening) return Fail(WSAEINVAL, INVALID_SOCKET);
  // Checked before the system accept, because failing afterwards would lose a connection already
  // taken from the queue.
  if (address && (!length || *length < int(sizeof(SOCKADDR_IN))))
    return Fail(WSAEFAULT, INVALID_SOCKET);
  SOCKADDR_IN peer{};
  peer.sin_family = AF_INET;
  int code = 0;
  int n = winimpl::bsd::Accept(fd, &peer.sin_addr.s_addr, &peer.sin_port, k.nonBlocking, &code);
  // Done whether the accept succeeded or not, so that the next waiting connection can be reported
  // again.
  winimpl::poll::Rearm(s, FD_ACCEPT);
  if (n < 0) return Fail(code, INVALID_SOCKET);
  SOCKET id;
  {
    std::lock_guard<std::mutex> g(gMu);
    Sock c;
    c.fd = n;
    c.family = AF_INET;
    c.type = SOCK_STREAM;
    c.protocol = k.protocol;
    // An accepted socket has a local address from the start, so getsockname must work on it and a
    // bind must be refused.
    c.bound = true;
    c.nonBlocking = k.nonBlocking;
    id = gNextSocket++;
    gSocks[id] = c;
  }
  // The new socket takes the listening socket's notices.
  void* window = nullptr;
  unsigned message = 0;
  long events = 0;
  if (winimpl::poll::Registration(s, &window, &message, &events))
    winimpl::poll::Watch(id, n, window, message, events, false);
  if (address) {
    memcpy(address, &peer, sizeof peer);
    *length = sizeof peer;
  }
  return id;
}

int send(SOCKET s, const char* data, int count, int /*flags*/) {
  int fd = StreamFd(s);
  if (fd < 0) return SOCKET_ERROR;
  if (!data || count < 0) return Fail(WSAEFAULT, SOCKET_ERROR);
  int code = 0;
  long n = winimpl::bsd::Send(fd, data, size_t(count), &code);
  // FD_WRITE is armed again only when the system could take no more; a successful send leaves the
  // notice as it is.
  if (n < 0 && code == WSAEWOULDBLOCK) winimpl::poll::Rearm(s, FD_WRITE);
  return n < 0 ? Fail(code, SOCKET_ERROR) : int(n);
}

int recv(SOCKET s, char* data, int count, int /*flags*/) {
  int fd = StreamFd(s);
  if (fd < 0) return SOCKET_ERROR;
  if (!data || count < 0) return Fail(WSAEFAULT, SOCKET_ERROR);
  int code = 0;
  long n = winimpl::bsd::Recv(fd, data, size_t(count), &code);
  // A result of 0 is the end of the stream, not data, so FD_READ is not armed again for it.
  // recvfrom differs, as an empty datagram is a valid one.
  if (n > 0) winimpl::poll::Rearm(s, FD_READ);
  return n < 0 ? Fail(code, SOCKET_ERROR) : int(n);
}

int sendto(SOCKET s, const char* data, int count, int /*flags*/, const SOCKADDR* to,
           int length) {
  Sock k;
  int fd = StreamFd(s, &k);
  if (fd < 0) return SOCKET_ERROR;
  if (!data || count < 0 || !to || length < AddressLength(k.family))
    return Fail(WSAEFAULT, SOCKET_ERROR);
  if (to->sa_family != k.family) return Fail(WSAEAFNOSUPPORT, SOCKET_ERROR);
  uint32_t address = 0;
  uint16_t port = 0;
  std::string framed;
  if (k.family == AF_NETBIOS) {
    // The own name goes into the header so that the receiver can tell who sent the datagram, hence
    // the need for a bound socket.
    if (!k.bound) return Fail(WSAEINVAL, SOCKET_ERROR);
    SOCKADDR_NB dest, own;
    memcpy(&dest, to, sizeof dest);
    memcpy(&own, k.address.data(), sizeof own);
    framed = NbHeader(dest, own) + std::string(data, size_t(count));
    address = inet_addr(kNbGroup);
    port = htons(kNbPort);
  } else if (k.family == AF_IPX) {
    if (!k.bound) return Fail(WSAEINVAL, SOCKET_ERROR);
    if (int code = IpxDestination(k, to, &address, &port)) return Fail(code, SOCKET_ERROR);
  } else {
    SOCKADDR_IN a;
    memcpy(&a, to, sizeof a);
    address = a.sin_addr.s_addr;
    port = a.sin_port;
  }
  int code = 0;
  // An empty frame means the family is not NetBIOS: a NetBIOS frame has at least its 34 header
  // bytes, even when the program sends no data.
  long n = framed.empty()
               ? winimpl::bsd::SendTo(fd, data, size_t(count), address, port, &code)
               : winimpl::bsd::SendTo(fd, framed.data(), framed.size(), address, port, &code);
  if (n < 0 && code == WSAEWOULDBLOCK) winimpl::poll::Rearm(s, FD_WRITE);
  // The program is told its own byte count without the header: 100 bytes go out as 134 and the
  // call returns 100.
  if (n >= 0 && !framed.empty()) n = count;
  return n < 0 ? Fail(code, SOCKET_ERROR) : int(n);
}

int recvfrom(SOCKET s, char* data, int count, int /*flags*/, SOCKADDR* from, int* length) {
  Sock k;
  int fd = StreamFd(s, &k);
  if (fd < 0) return SOCKET_ERROR;
  if (!data || count < 0) return Fail(WSAEFAULT, SOCKET_ERROR);
  if (from && (!length || *length < AddressLength(k.family))) return Fail(WSAEFAULT, SOCKET_ERROR);
  int code = 0;
  uint32_t address = 0;
  uint16_t port = 0;
  if (k.family == AF_NETBIOS) {
    if (!k.bound) return Fail(WSAEINVAL, SOCKET_ERROR);
    SOCKADDR_NB own;
    memcpy(&own, k.address.data(), sizeof own);
    // Datagrams for other names are passed over.
    std::vector<char> frame(kNbHeader + size_t(count));
    for (;;) {
      long n = winimpl::bsd::RecvFrom(fd, frame.data(), frame.size(), &address, &port, &code);
      // Armed again after every datagram read, including those passed over. The loop ends only
      // with a matching datagram or an error, which on a non-blocking socket is the would-block
      // code once the queue is empty.
      if (n >= 0) winimpl::poll::Rearm(s, FD_READ);
      if (n < 0) return Fail(code, SOCKET_ERROR);
      SOCKADDR_NB sender;
      if (size_t(n) < kNbHeader || !NbForName(frame.data(), own, &sender)) continue;
      size_t body = size_t(n) - kNbHeader;
      memcpy(data, frame.data() + kNbHeader, body);
      if (from) {
        memcpy(from, &sender, sizeof sender);
        *length = int(sizeof sender);
      }
      return int(body);
    }
  }
  long n = winimpl::bsd::RecvFrom(fd, data, size_t(count), &address, &port, &code);
  if (n >= 0) winimpl::poll::Rearm(s, FD_READ);
  if (n >= 0 && from && k.family == AF_IPX) {
    SOCKADDR_IPX x = IpxSource(address, port);
    memcpy(from, &x, sizeof x);
    *length = int(sizeof x);
  } else if (n >= 0 && from) {
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr.s_addr = address;
    memcpy(from, &a, sizeof a);
    *length = int(sizeof a);
  }
  return n < 0 ? Fail(code, SOCKET_ERROR) : int(n);
}

int ioctlsocket(SOCKET s, long command, uint32_t* argument) {
  int fd = StreamFd(s);
  if (fd < 0) return SOCKET_ERROR;
  if (!argument) return Fail(WSAEFAULT, SOCKET_ERROR);
  int code = WSAEINVAL;
  // The cast compares all commands as unsigned 32-bit values. FIONBIO has its top bit set, so it
  // arrives as a negative number where long has 32 bits.
  if (uint32_t(command) == FIONREAD) {
    code = winimpl::bsd::Pending(fd, argument);
  } else if (uint32_t(command) == FIONBIO) {
    code = winimpl::bsd::SetNonBlocking(fd, *argument != 0);
    std::lock_guard<std::mutex> g(gMu);
    // Looked up afresh because the system call ran without gMu, and the socket may have been
    // closed in the meantime.
    auto it = gSocks.find(s);
    if (!code && it != gSocks.end()) it->second.nonBlocking = *argument != 0;
  }
  return code ? Fail(code, SOCKET_ERROR) : 0;
}

int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events) {
  std::lock_guard<std::mutex> g(gMu);
  if (gStarted == 0) return Fail(WSANOTINITIALISED, SOCKET_ERROR);
  auto it = gSocks.find(s);
  if (it == gSocks.end()) return Fail(WSAENOTSOCK, SOCKET_ERROR);
  Sock& k = it->second;
  // Zero events cancel the notices but do not switch the socket back to blocking; that takes an
  // ioctlsocket call afterwards.
  if (events == 0) {
    winimpl::poll::Unwatch(s, k.fd);
    return 0;
  }
  if (ListensOnly(k)) {
    // Taken, with nothing ever to tell.
    if (!window || !IsWindow(window)) return Fail(WSAEINVAL, SOCKET_ERROR);
    k.nonBlocking = true;
    return 0;
  }
  if (k.fd < 0) return Fail(WSAEOPNOTSUPP, SOCKET_ERROR);
  if (!window || !IsWindow(window)) return Fail(WSAEINVAL, SOCKET_ERROR);
  if (int code = winimpl::bsd::SetNonBlocking(k.fd, true)) return Fail(code, SOCKET_ERROR);
  k.nonBlocking = true;
  // The listening flag tells the poller to report incoming connections as FD_ACCEPT. When the
  // notices are requested before listen, listen registers them again with the flag set.
  int code = winimpl::poll::Watch(s, k.fd, window, message, events, k.listening);
  return code ? Fail(code, SOCKET_ERROR) : 0;
}

// ---- Host names -------------------------------------------------------------------

int gethostname(char* name, int length) {
  std::string host;
  {
    std::lock_guard<std::mutex> g(gMu);
    if (gStarted == 0) return Fail(WSANOTINITIALISED, SOCKET_ERROR);
    host = gSettings.hostName;
  }
  if (host.empty())
    if (int code = winimpl::bsd::HostName(&host)) return Fail(code, SOCKET_ERROR);
  // The terminator must fit as well: the name "host" needs a length of at least 5. A name that is
  // too long is refused, not cut.
  if (!name || length <= 0 || host.size() + 1 > size_t(length)) return Fail(WSAEFAULT, SOCKET_ERROR);
  memcpy(name, host.c_str(), host.size() + 1);
  return 0;
}

HOSTENT* gethostbyname(const char* name) {
  {
    std::lock_guard<std::mutex> g(gMu);
    if (gStarted == 0) return Fail<HOSTENT*>(WSANOTINITIALISED, nullptr);
  }
  if (!name) return Fail<HOSTENT*>(WSAEFAULT, nullptr);
  // The calling thread's record and the storage its pointers lead into.
  thread_local HOSTENT host;
  thread_local std::string hostName;
  thread_local std::vector<uint32_t> addresses;
  thread_local std::vector<char*> list;
  thread_local char* noAliases[1] = {nullptr};
  // Resolved into a local list first, so a failed lookup leaves the thread's previous record
  // intact. A successful one overwrites it, and pointers the program kept from the earlier call no
  // longer hold.
  std::vector<uint32_t> found;
  if (int code = winimpl::bsd::Resolve(name, &found)) return Fail<HOSTENT*>(code, nullptr);
  hostName = name;
  addresses = found;
  list.clear();
  // The pointers lead into the vector's own storage, so they are taken only once it has its final
  // content. A later change to its size could move the elements and leave them dangling.
  for (uint32_t& a : addresses) list.push_back(reinterpret_cast<char*>(&a));
  list.push_back(nullptr);
  host.h_name = hostName.data();
  host.h_aliases = noAliases;
  host.h_addrtype = AF_INET;
  host.h_length = 4;
  host.h_addr_list = list.data();
  return &host;
}

// ---- Byte order and address texts -----------------------------------------------------

uint16_t htons(uint16_t v) { return __builtin_bswap16(v); }
// The swap is unconditional, which presumes a little-endian processor: 0x1234 becomes 0x3412.
// Going back is the same operation, so each pair of functions has the same body.
uint16_t ntohs(uint16_t v) { return __builtin_bswap16(v); }
uint32_t htonl(uint32_t v) { return __builtin_bswap32(v); }
uint32_t ntohl(uint32_t v) { return __builtin_bswap32(v); }

uint32_t inet_addr(const char* text) {
  if (!text) return INADDR_NONE;
  uint32_t parts[4];
  int n = 0;
  const char* p = text;
  while (n < 4) {
    if (*p < '0' || *p > '9') return INADDR_NONE;
    uint32_t v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 4) v = v * 10 + uint32_t(*p++ - '0'), ++digits;
    // The loop stops after four digits, so the value cannot overflow. Four digits are refused even
    // when small, as in "0001".
    if (v > 255 || digits > 3) return INADDR_NONE;
    parts[n++] = v;
    if (n < 4 && *p++ != '.') return INADDR_NONE;
  }
  if (*p) return INADDR_NONE;
  // The bytes are laid down in the order of the text, which is network order, so the result can go
  // straight into s_addr.
  uint8_t b[4] = {uint8_t(parts[0]), uint8_t(parts[1]), uint8_t(parts[2]), uint8_t(parts[3])};
  uint32_t a;
  memcpy(&a, b, 4);
  return a;
}

char* inet_ntoa(IN_ADDR address) {
  thread_local char text[16];
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&address.s_addr);
  snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

// ---- WinSock 2 ----------------------------------------------------------------------

extern "C" int WSAIoctl(SOCKET s, DWORD code, void* /*in*/, DWORD /*inSize*/, void* out,
                        DWORD outSize, DWORD* returned, void* overlapped, void* completion) {
  {
    std::lock_guard<std::mutex> g(gMu);
    if (gStarted == 0) return Fail(WSANOTINITIALISED, SOCKET_ERROR);
    if (!gSocks.count(s)) return Fail(WSAENOTSOCK, SOCKET_ERROR);
  }
  if (code != SIO_GET_INTERFACE_LIST || overlapped || completion)
    return Fail(WSAEOPNOTSUPP, SOCKET_ERROR);
  std::vector<winimpl::bsd::Iface> all;
  int err = 0;
  if (!winimpl::bsd::Interfaces(&all, &err)) return Fail(err, SOCKET_ERROR);
  size_t need = all.size() * sizeof(INTERFACE_INFO);
  // With no interfaces the needed size is 0 and a null output buffer is accepted. A buffer that is
  // too small gets nothing written, and *returned is left unchanged.
  if (!returned || (need && !out) || outSize < need) return Fail(WSAEFAULT, SOCKET_ERROR);
  auto sockaddrOf = [](uint32_t a) {
    SOCKADDR_IN x{};
    x.sin_family = AF_INET;
    x.sin_addr.s_addr = a;
    return x;
  };
  INTERFACE_INFO* rec = static_cast<INTERFACE_INFO*>(out);
  for (const auto& f : all) {
    INTERFACE_INFO i{};
    i.iiFlags = f.flags;
    i.iiAddress = sockaddrOf(f.address);
    i.iiBroadcastAddress = sockaddrOf(f.broadcast);
    i.iiNetmask = sockaddrOf(f.mask);
    // Copied bytewise because the program's buffer need not be aligned for the structure.
    memcpy(rec++, &i, sizeof i);
  }
  *returned = DWORD(need);
  return 0;
}

// ---- Settings ---------------------------------------------------------------------

void WinSockSet(const WinSockSettings& settings) {
  std::lock_guard<std::mutex> g(gMu);
  // Affects later calls only. Sockets already open stay open even if their family is now off, and
  // bound ones keep the address they were given.
  gSettings = settings;
}

WinSockSettings WinSockGet() {
  std::lock_guard<std::mutex> g(gMu);
  return gSettings;
}
