// beacon: the AppleTalk name socket (module Nspat): the client's name
// registered with NBP on the listener's AppleTalk socket. The NBP name
// buffer is in NBP.md.
//
// Locks: none of its own. The AppleTalk notice word is atomic; the
// registration thread of an attempt is the NameSock's monitor thread, started
// and joined by the registration's thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "beacon/namesrv.h"

constexpr size_t kNbpNameSize = 99;
constexpr char kNbpType[] = "Kestrum Remote";
constexpr char kNbpZone[] = "*";

// The NBP name buffer of name (32 bytes, zero-padded; its text up to the
// first zero byte) with the type "Kestrum Remote" and the zone "*".
void BuildNbpName(const uint8_t name[32], uint8_t out[kNbpNameSize]);

// Nothing to open: 1 while the listener's socket is open, else 0 (logged).
int32_t NameSocketOpen_AT(NameSock* ns);
// Clears the AppleTalk notice and starts the registration thread of the
// current name: 1, or 0 when the thread cannot start (logged).
int32_t NbpAnnounce(NameSock* ns);
// The AppleTalk notice word (0 or kNameCollision).
int32_t NamePollAt(NameSock* ns);
// Nothing to start: 1.
int32_t NameStartMonitorAt(NameSock* ns);
// Joins the registration thread and removes the current name: 1. What a
// rename does, so that the listener keeps its socket.
int32_t NbpDeregister(NameSock* ns);
// NbpDeregister, then closes the socket (the listener's): 1.
int32_t DeleteName_AT(NameSock* ns);
