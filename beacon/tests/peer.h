// The tests' side of a connection: plain system sockets, kept apart from the
// WinSock names the library's headers bring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The test namespace's two addresses, in the order the address table lists them.
constexpr const char* kAddrA = "10.78.0.1";
constexpr const char* kAddrB = "10.78.1.1";
constexpr uint16_t kPort = 49711;

// Moves the calling thread into a new network namespace with loopback and the
// two addresses; "" when done, else why it cannot be (the tests then skip).
std::string EnterTestNamespace();
// Moves the calling thread into a new network namespace and runs the set-up commands
// there; "" when done, else why it cannot be.
std::string EnterNamespace(const std::vector<std::vector<std::string>>& setup);
// Moves the calling thread into a new network namespace with loopback and the bridge
// "kbr" holding bridgeIp/24; with multicast, the broadcast address, the group route
// and no multicast snooping too. "" when done, else why it cannot be.
std::string EnterBridgeNamespace(const std::string& bridgeIp, bool multicast);
// Joins the namespace of process pid to bridge "kbr" by a veth pair: inner goes into
// that namespace, outer stays here on the bridge, up. False when a step fails.
bool VethToBridge(int pid, const std::string& inner, const std::string& outer);
// In a client's namespace: brings up loopback and link with ip/24; with multicast,
// the broadcast address and the group route too. False when a step fails.
bool BringUpLink(const std::string& ip, const std::string& link, bool multicast);
// This process's threads and open sockets, from /proc/self.
int ProcThreads();
int ProcSockets();
// Runs a command and waits for it by its pid; its exit status, -1 when it did not run.
int RunCommand(std::vector<std::string> args);

// A connected IPv4 stream socket to ip:port, or -1.
int PeerConnect(const std::string& ip, uint16_t port);
// Sends all of data (blocking); false on an error.
bool PeerSend(int fd, const void* data, size_t size);
// Receives up to size bytes, waiting at most ms: the count, 0 at the close, -1 on an error or time-out.
long PeerRecv(int fd, void* data, size_t size, int ms);
// Sets SO_RCVBUF before the connection fills it.
void PeerSmallReceive(int fd, int bytes);
// Ends the connection with a reset.
void PeerReset(int fd);
// Ends it gracefully.
void PeerClose(int fd);
// True when the library closed our connection (the next read gives 0 or a reset) within ms.
bool PeerSeesClose(int fd, int ms);
// The hex SHA-256 of data.
std::string Sha256(const std::string& data);
