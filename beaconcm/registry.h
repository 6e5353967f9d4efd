// beaconcm: the network adapters' names from the registry (module Registry).
// Read-only; keeps no state between calls.
#pragma once

#include <cstdint>

#include "windows/winreg.h"

// Room of the adapter name list: NUL-ended names closed by an empty one.
constexpr uint32_t kAdapterListSize = 256;

// Clears buffer (size bytes), then walks the adapter keys of this Windows
// family (NT: "Description" under ...\Windows NT\CurrentVersion\NetworkCards;
// 95: "DriverDesc" under SYSTEM\CurrentControlSet\Services\Class\Net) and
// copies at most 256 bytes of the name list. 1 when that key was reached
// (the list may be empty); 0 for another family or a missing key (logged).
int32_t EnumNetworkAdapters(char* buffer, uint32_t size);
// Opens each name of keys (ended by an empty one) below *key in turn,
// closing the key it came from; 1 with the last one open in *key, 0 (logged,
// *key closed and null) when one fails to open.
int32_t WalkKnownPath(HKEY* key, const char* const* keys);
// 1 with the text value name in buffer and its byte length in *size (in: the
// room); 0 when it is missing, does not fit, or begins with "0.0.0.0" or
// "127.0.0.1" (the buffer is then untouched).
int32_t QueryRegString(HKEY key, const char* name, char* buffer, DWORD* size);
