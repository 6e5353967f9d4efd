// WinSock's system side: IPv4 sockets, host names and interface addresses.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "windows/sockinternal.h"

namespace winimpl::bsd {

// Runs IPv4 socket work on the system's calls and reports failures as WinSock codes, which this
// function maps from errno. Some functions return the code itself, with 0 for success; others
// return a descriptor or byte count and put the code in *code. Addresses and ports are passed
// through unswapped, in network byte order both ways. Resolve maps getaddrinfo's own results
// instead of errno. An errno not listed here becomes 10022, the same as EINVAL.
int WsaCode(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: case ENFILE: return 10024;
    case ENOTSOCK: return 10038;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENOBUFS: case ENOMEM: return 10055;
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case ECONNABORTED: return 10053;
    case ECONNRESET: case EPIPE: return 10054;
    case ENOTCONN: return 10057;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    default: return 10022;
  }
}

int Open(bool stream, int* code) {
  int fd = ::socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  *code = fd < 0 ? WsaCode(errno) : 0;
  // As on Windows, a port whose old connections linger can be bound again.
  int one = 1;
  // Datagram sockets are left out because on Linux this option would let several of them bind the
  // same port. A failure here is ignored, as the socket is still usable.
  if (fd >= 0 && stream) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return fd;
}

int Bind(int fd, uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port must already be in network order: on a little-endian host, port 80 arrives as 0x5000.
  a.sin_port = port;
  a.sin_addr.s_addr = address;
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : WsaCode(errno);
}

int Name(int fd, uint32_t* address, uint16_t* port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // After a bind to port 0 this is how the port the system chose is learned.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return WsaCode(errno);
  *address = a.sin_addr.s_addr;
  *port = a.sin_port;
  return 0;
}

namespace {
// WinSock and Linux number these options differently, so the number cannot be passed straight
// through. An option not listed makes the callers answer 10042.
bool Option(int winOption, int* name) {
  switch (winOption) {
    case 0x0004: *name = SO_REUSEADDR; return true;
    case 0x0008: *name = SO_KEEPALIVE; return true;
    case 0x0020: *name = SO_BROADCAST; return true;
    case 0x1001: *name = SO_SNDBUF; return true;
    case 0x1002: *name = SO_RCVBUF; return true;
    default: return false;
  }
}
}  // namespace

int GetOption(int fd, int winOption, int* value) {
  int name = 0;
  if (!Option(winOption, &name)) return 10042;
  socklen_t len = sizeof *value;
  // Linux doubles a buffer size when it is set, so within the system's limits a receive buffer set
  // to 8192 reads back as 16384.
  return ::getsockopt(fd, SOL_SOCKET, name, value, &len) == 0 ? 0 : WsaCode(errno);
}

int SetOption(int fd, int winOption, int value) {
  if (winOption == 0xFF7F) {  // SO_DONTLINGER: the system's default close
    // The sense is inverted: a nonzero value turns lingering off. Zero turns it on with a time of
    // 0, which makes close drop unsent data and reset the connection.
    linger l{value ? 0 : 1, 0};
    return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : WsaCode(errno);
  }
  int name = 0;
  if (!Option(winOption, &name)) return 10042;
  return ::setsockopt(fd, SOL_SOCKET, name, &value, sizeof value) == 0 ? 0 : WsaCode(errno);
}

long SendTo(int fd, const void* data, size_t count, uint32_t address, uint16_t port, int* code) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = port;
  long n = ::sendto(fd, data, count, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
  *code = n < 0 ? WsaCode(errno) : 0;
  return n;
}

long RecvFrom(int fd, void* data, size_t count, uint32_t* address, uint16_t* port, int* code) {
  // Starts zeroed, so when the system fills in no sender the caller gets address and port 0.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  long n = ::recvfrom(fd, data, count, 0, reinterpret_cast<sockaddr*>(&a), &len);
  *code = n < 0 ? WsaCode(errno) : 0;
  *address = a.sin_addr.s_addr;
  *port = a.sin_port;
  return n;
}

int SetMulticastTtl(int fd, int ttl) {
  unsigned char t = static_cast<unsigned char>(ttl);
  return ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t) == 0 ? 0 : WsaCode(errno);
}

int JoinGroup(int fd, uint32_t group, uint32_t interface) {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = group;
  // An interface of 0 leaves the choice to the system.
  m.imr_interface.s_addr = interface;
  return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 ? 0 : WsaCode(errno);
}

void Close(int fd) { ::close(fd); }

int Listen(int fd, int backlog) { return ::listen(fd, backlog) == 0 ? 0 : WsaCode(errno); }

int Accept(int fd, uint32_t* address, uint16_t* port, bool nonBlocking, int* code) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the caller
  // says which mode it needs.
  int flags = SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
  int n = ::accept4(fd, reinterpret_cast<sockaddr*>(&a), &len, flags);
  *code = n < 0 ? WsaCode(errno) : 0;
  *address = a.sin_addr.s_addr;
  *port = a.sin_port;
  return n;
}

long Send(int fd, const void* data, size_t count, int* code) {
  // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE, which ends the
  // process by default; with it the call fails with EPIPE, mapped to 10054. Fewer than count bytes
  // may be taken, so callers must use the result.
  ssize_t n = ::send(fd, data, count, MSG_NOSIGNAL);
  *code = n < 0 ? WsaCode(errno) : 0;
  return long(n);
}

long Recv(int fd, void* data, size_t count, int* code) {
  // On a stream, 0 with code 0 means the peer has closed its side.
  ssize_t n = ::recv(fd, data, count, 0);
  *code = n < 0 ? WsaCode(errno) : 0;
  return long(n);
}

int Pending(int fd, uint32_t* count) {
  int n = 0;
  // For a stream this is the number of bytes waiting; for a datagram socket, the size of the next
  // datagram.
  if (::ioctl(fd, FIONREAD, &n) != 0) return WsaCode(errno);
  *count = uint32_t(n);
  return 0;
}

int SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return WsaCode(errno);
  // The other status flags are read first and kept, since F_SETFL replaces the whole set.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0 ? 0 : WsaCode(errno);
}

int HostName(std::string* name) {
  char buf[256] = {};
  // One byte less than the zeroed buffer is offered, so the name ends in a zero even if it was
  // cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return WsaCode(errno);
  *name = buf;
  return 0;
}

int Resolve(const std::string& name, std::vector<uint32_t>* addresses) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo would list each address once per type. The search below
  // drops duplicates that remain and keeps the resolver's order.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    switch (rc) {
      case EAI_AGAIN: return 11002;
      case EAI_NODATA: case EAI_ADDRFAMILY: return 11004;
      case EAI_FAIL: return 11003;
      default: return 11001;
    }
  }
  addresses->clear();
  for (addrinfo* p = res; p; p = p->ai_next) {
    uint32_t a = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
    if (std::find(addresses->begin(), addresses->end(), a) == addresses->end())
      addresses->push_back(a);
  }
  ::freeaddrinfo(res);
  return addresses->empty() ? 11004 : 0;
}

bool Interfaces(std::vector<Iface>* out, int* code) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    *code = WsaCode(errno);
    return false;
  }
  out->clear();
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    // Entries are per address, so an interface with two IPv4 addresses appears twice and one with
    // none not at all. ifa_addr can be null.
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    Iface f;
    f.name = p->ifa_name;
    // The flags are rebuilt bit by bit because the two systems number them differently. An
    // interface that is up with broadcast and multicast gets 0x1 + 0x2 + 0x10 = 0x13.
    if (p->ifa_flags & IFF_UP) f.flags |= 0x1;
    if (p->ifa_flags & IFF_BROADCAST) f.flags |= 0x2;
    if (p->ifa_flags & IFF_LOOPBACK) f.flags |= 0x4;
    if (p->ifa_flags & IFF_POINTOPOINT) f.flags |= 0x8;
    if (p->ifa_flags & IFF_MULTICAST) f.flags |= 0x10;
    f.address = reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
    if (p->ifa_netmask) f.mask = reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr;
    // The flag is tested first because on a point-to-point link the same field holds the peer's
    // address.
    if ((p->ifa_flags & IFF_BROADCAST) && p->ifa_broadaddr)
      f.broadcast = reinterpret_cast<sockaddr_in*>(p->ifa_broadaddr)->sin_addr.s_addr;
    out->push_back(f);
  }
  ::freeifaddrs(list);
  *code = 0;
  return true;
}

std::vector<std::string> AdapterNames() {
  std::vector<std::string> names;
  ifaddrs* list = nullptr;
  // if_nameindex gives no flags, so the loopback names are gathered from getifaddrs first. If that
  // fails, loopback stays in the answer.
  std::vector<std::string> loopback;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* p = list; p; p = p->ifa_next)
      if (p->ifa_flags & IFF_LOOPBACK) loopback.push_back(p->ifa_name);
    ::freeifaddrs(list);
  }
  if (struct if_nameindex* idx = ::if_nameindex()) {
    // The array ends with an entry whose index is 0.
    for (struct if_nameindex* p = idx; p->if_index; ++p)
      if (std::find(loopback.begin(), loopback.end(), p->if_name) == loopback.end())
        names.push_back(p->if_name);
    ::if_freenameindex(idx);
  }
  return names;
}

// Sends one datagram and waits up to ms for one answer, on a socket of its own. *code is written
// only on failure, so callers must judge by the result: -1 for failure, otherwise the answer's
// length.
long Exchange(uint32_t address, uint16_t port, const void* data, size_t count, void* answer,
              size_t room, int ms, int* code) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *code = WsaCode(errno);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = port;
  long n = -1;
  // Connecting a datagram socket sends nothing. It limits answers to this address and port, and
  // lets a refusal by the host show up as an error instead of a timeout.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      send(fd, data, count, 0) != ssize_t(count)) {
    *code = WsaCode(errno);
  } else {
    pollfd p{fd, POLLIN, 0};
    int r;
    // A signal restarts the wait with the full ms, so the total can be longer.
    while ((r = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    if (r == 1) {
      n = recv(fd, answer, room, 0);
      if (n < 0) *code = WsaCode(errno);
    } else {
      *code = 10060;
    }
  }
  close(fd);
  return n;
}

}  // namespace winimpl::bsd
