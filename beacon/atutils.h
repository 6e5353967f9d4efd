// beacon: AppleTalk zones (module Atutils), words 12 to 14 of the function
// table. The zone questions go to WinSock's zone lookup on a socket of their
// own, so no state survives a call.
//
// Locks: none. The zone-name field is written by SetZoneName alone, without a
// lock, and read by no other operation.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kZoneNameField = 33;

// Clears the 33-byte field and copies name into it, cut to 32 characters:
// the field. Before any call the field holds "*".
char* SetZoneName(const char* name);
// 1 with this machine's zone (NUL-terminated) in buffer; 0 when the ZIP
// socket cannot open or bind, or the answer does not fit in size (logged).
int32_t GetMyZone(char* buffer, uint32_t size);
// 1 with the zone list in buffer (u32 count, then NUL-terminated names); 0 as GetMyZone.
int32_t GetZoneList(char* buffer, uint32_t size);
