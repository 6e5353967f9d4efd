// The system-socket side of the WinSock stand-in (sockbsd.cpp), in plain
// types so that it never meets the Windows names of winsock.h. Codes are
// WSAE* values, 0 for success; addresses and ports in network byte order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace winimpl::bsd {

// The WSAE* code of a system error number.
int WsaCode(int err);

// A new IPv4 socket, stream or datagram; -1 with *code.
int Open(bool stream, int* code);
int Bind(int fd, uint32_t address, uint16_t port);
int Name(int fd, uint32_t* address, uint16_t* port);
// SO_SNDBUF, SO_RCVBUF, SO_KEEPALIVE, SO_REUSEADDR as Windows numbers.
int GetOption(int fd, int winOption, int* value);
int SetOption(int fd, int winOption, int value);
void Close(int fd);
int Listen(int fd, int backlog);
// A connection taken from a listening socket (non-blocking on request), and
// the peer's address; -1 with *code.
int Accept(int fd, uint32_t* address, uint16_t* port, bool nonBlocking, int* code);
// One send or receive: the bytes moved, or -1 with *code (10035 would block).
long Send(int fd, const void* data, size_t count, int* code);
long Recv(int fd, void* data, size_t count, int* code);
// The bytes waiting to be read.
int Pending(int fd, uint32_t* count);
int SetNonBlocking(int fd, bool on);
// Datagrams with their peer: the bytes moved, or -1 with *code.
long SendTo(int fd, const void* data, size_t count, uint32_t address, uint16_t port, int* code);
long RecvFrom(int fd, void* data, size_t count, uint32_t* address, uint16_t* port, int* code);
// IP-level options: multicast TTL (a byte) and joining a group on an interface.
int SetMulticastTtl(int fd, int ttl);
int JoinGroup(int fd, uint32_t group, uint32_t interface);
// One question to a UDP peer on a socket of its own, connected so that only
// the peer's datagram is taken: the answer's bytes, or -1 with *code (10060
// when none came within ms).
long Exchange(uint32_t address, uint16_t port, const void* data, size_t count, void* answer,
              size_t room, int ms, int* code);

// The system's host name.
int HostName(std::string* name);
// The IPv4 addresses of a name, in the resolver's order.
int Resolve(const std::string& name, std::vector<uint32_t>* addresses);

// One IPv4 address of an interface; flags are Windows IFF_* bits.
struct Iface {
  std::string name;
  uint32_t flags = 0;
  uint32_t address = 0, mask = 0, broadcast = 0;
};
// The machine's IPv4 interface addresses in the system's order; false when
// they cannot be read (*code).
bool Interfaces(std::vector<Iface>* out, int* code);
// The names of the interfaces that are not loopback, in index order.
std::vector<std::string> AdapterNames();

}  // namespace winimpl::bsd

// The poller that turns system socket readiness into WinSock's window
// notices (sockpoll.cpp). Its registrations are guarded by its own mutex,
// never held while a message is posted.
namespace winimpl::poll {

// Posts message (wParam socket, lParam event | error << 16) to window for
// the events asked (FD_* bits), each once until re-armed; listening sockets
// report FD_ACCEPT. Replaces
// an earlier registration of the socket; starts the poller thread. 0 or a
// WSAE* code.
int Watch(uintptr_t socket, int fd, void* window, unsigned message, long events, bool listening);
// As WinSock does, each notice goes once until the call that answers it:
// recv re-arms FD_READ, a send that would block FD_WRITE, accept FD_ACCEPT;
// one whose condition holds already is posted at once.
void Rearm(uintptr_t socket, long event);
// Ends the socket's notices (nothing when it has none).
void Unwatch(uintptr_t socket, int fd);
// The window, message and events of a socket's registration; false for none.
bool Registration(uintptr_t socket, void** window, unsigned* message, long* events);
// Ends the poller thread and forgets every registration.
void Stop();

}  // namespace winimpl::poll
