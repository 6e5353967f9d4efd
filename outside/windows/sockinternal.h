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
