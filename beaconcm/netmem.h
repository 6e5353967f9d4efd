// beaconcm: the memory pool (module Netmem). Every block is its own zero-filled
// mapping with a header in front; the pool counts each as its size plus 48
// bytes against a limit (16 MiB when loaded). Guarded by the pool's spin lock,
// the innermost lock of the library. Layout of a block in NETMEM.md.
#pragma once

#include <cstdint>

#include "beaconcm/stack.h"

// What a block costs against the limit beyond its data.
constexpr uint32_t kNetBlockCharge = 48;

// A block's header, just in front of the caller's data.
struct NetBlockHeader {
  NetListElem link;       // in the pool's block list, value -1
  uint32_t allocNumber;   // order of allocation, from 0
  uint32_t size;          // the data size asked for
  void* data;             // the caller's data, right behind the header
  char source[16];        // last 12 characters of the caller's source, NUL padded
  int32_t line;           // the caller's line
  int32_t guard;          // -1
};

// A zero-filled block of size bytes, or null when current + size + 48 would
// pass the limit or no memory is left (both logged). Size 0 shows the fatal
// assertion box with the caller's source and line (exit -3).
void* NetAlloc(uint32_t size, const char* source, int32_t line);
// Frees the block at data: 1 freed, 0 when data is no block of the pool
// (logged "Exception Error!") or the system refuses (logged). A size other than
// the one allocated is reported through Debug; the counts move by the size
// given, the whole block is released all the same. Null data: the fatal box.
int32_t NetFree(void* data, uint32_t size, const char* source, int32_t line);
// Sets the limit; 0 or a limit not above the peak is reported through Debug
// and set all the same.
void SetMaxMemory(uint32_t limit);
uint32_t GetMaxMemory();
// The peak of current, bytes held now (charges included), allocations, frees.
uint32_t GetMaxAllocated();
uint32_t GetCurrentAlloc();
uint32_t GetNumAllocs();
uint32_t GetNumDeallocs();
// Logs the limit, peak, current and counts at level 1.
void NetMemStats();
// Logs "Alloced by: <source>, line <n>" for each block held, oldest first.
void NetAllocOwner();
// The header of the block at data; a size other than the header's is reported
// through Debug.
NetBlockHeader* NetMemHeader(void* data, uint32_t size);
