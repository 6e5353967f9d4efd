// netapi32: the machine's account list, loaded by name ("netapi32.dll") and
// bound by its entry points. The accounts are the users with a profile in the
// registry (ACCOUNTS.md).
#pragma once

#include "windows/windows.h"

#define NETAPI_EXPORT extern "C" __attribute__((visibility("default")))

// Level 0 of a batch of ordinary accounts (filter 2) of this machine (server
// null or empty): *buffer is an array of *read name pointers, freed with
// NetApiBufferFree (null when none). A batch holds what fits in preferredSize
// bytes (0xFFFFFFFF: every account), at least one; *total is every account's
// count, *resume (may be null) where the next batch starts. 0; 234 when more
// remain; 124 for another level; 87 for another filter or server or a null out
// pointer; a registry failure's own code.
NETAPI_EXPORT DWORD NetUserEnum(const char16_t* server, DWORD level, DWORD filter, void** buffer,
                                DWORD preferredSize, DWORD* read, DWORD* total, DWORD* resume);

// Frees a buffer NetUserEnum handed out (null is allowed); 0.
NETAPI_EXPORT DWORD NetApiBufferFree(void* buffer);
