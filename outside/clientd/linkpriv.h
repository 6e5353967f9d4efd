// The link's non-blocking steps, for the daemon's relay loop.
#pragma once

#include <cstddef>

#include "clientd/link.h"

// The socket, to poll.
int ClLinkFd(const ClLink* link);
// True when the last step waits for the socket to take bytes.
bool ClLinkWantsWrite(const ClLink* link);
// Reads up to size bytes without waiting: the count, 0 when none is there yet,
// or kClLinkLost.
int ClRecvSome(ClLink* link, void* bytes, size_t size);
// Writes up to size bytes without waiting: the count, 0 when the socket takes
// none now, or kClLinkLost. A step that answered 0 is retried with the same bytes.
int ClSendSome(ClLink* link, const void* bytes, size_t size);
