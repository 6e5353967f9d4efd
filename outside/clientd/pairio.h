// The system side of clientd's relay of library connections: the socket pair
// between the daemon and a link process, and starting that process. Kept apart
// from the network library's own socket names.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Where a link process finds its socket.
constexpr int kCdLinkFd = 3;

// A socket pair: true with the daemon's end in *mine and the link's in *theirs
// (both close-on-exec), else false with errno.
bool CdPairMake(int* mine, int* theirs);
// Starts self as the link process (--settings dir --link peer) with theirs as its
// kCdLinkFd: its pid, or -1 with errno. theirs stays the caller's to close.
pid_t CdLinkSpawn(const std::string& self, const std::string& dir, int theirs, const std::string& peer);
// Without waiting: the count sent or read, 0 when the pair takes or holds none
// now, -1 when it broke or (read) the other end closed.
long CdPairSend(int fd, const char* bytes, size_t size);
long CdPairRecv(int fd, char* bytes, size_t size);
// Waits up to ms for fd to become readable (read) or writable (write).
void CdPairWait(int fd, bool read, bool write, int ms);
// Ends both directions, so that the link process sees the end.
void CdPairShut(int fd);
