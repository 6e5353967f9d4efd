// hostio's base services: Windows error mapping, the log and thread hooks,
// zero-filling allocation, fatal-error test and the block hash.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hostio/api.h"

namespace hostio {

class TPCString;

// A thread's start routine.
using HIOThreadProc = unsigned (*)(void* parameter);
// The host's log sink: one finished ANSI line at a level.
using HIOLogSink = int (*)(int level, const char* text);
// The host's thread-start hook: answers 0 or a result code.
using HIOForkHook = int (*)(const TPCString* name, HIOThreadProc start, void* parameter);
// The host's thread-release hook.
using HIOReleaseHook = int (*)(int value);

// The system code of a Windows error (kind 0; winErr 0: the thread's last
// error), or -1001 when unmapped; kind 1 logs an unknown CDL error and answers
// -1001; other kinds answer 0. *flagOut (may be null) gets the row's log flag:
// 0 log at level 2, 1 at level 6, -1 do not log.
HIO_API int MapError(int winErr, int kind, int* flagOut);
// MapError(winErr, 0, null).
HIO_API int MapWindowsError(int winErr);
// Maps winErr (0: the last error) and, unless its flag is -1, logs
// "<message>, <object>, winerr <n>, error <code>" (object may be null).
// Answers the mapped code.
HIO_API int MapAndLogErr(const TPCString* object, const char* message, int winErr);

// Install a hook; null empties the slot.
HIO_API void HIOHookDebugLogfChar(HIOLogSink sink);
HIO_API void HIOHookFork(HIOForkHook hook);
HIO_API void HIOHookReleaseFork(HIOReleaseHook hook);

// size bytes, all zero; null when memory is short or size is negative.
HIO_API void* MemAlloc(int size);
// Resizes a block (null: allocates); grown bytes are zero. Null when memory is
// short, and the block is kept.
HIO_API void* MemRealloc(void* block, unsigned size);
// Frees a block of MemAlloc or MemRealloc; null is ignored.
HIO_API void MemFree(void* block);
// Test seam: when set, an allocation of size bytes fails when fn answers nonzero.
using HIOAllocFault = int (*)(size_t size);
HIO_API void HIOSetAllocFault(HIOAllocFault fn);

// 1 when code ends a whole volume operation, not just one file.
HIO_API int FileFatal(int code);
// CRC-32 (0x04C11DB7, MSB first, initial 0, no final xor) of a block; never 0.
HIO_API uint32_t PCHashBlock(const unsigned char* data, int count);

}  // namespace hostio
