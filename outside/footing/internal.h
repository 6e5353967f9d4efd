// Helpers shared by footing's own modules; outside its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "footing.h"

// CRC-32 of zlib (reflected 0xEDB88320): start with crc 0, feed pieces in order.
uint32_t Crc32Update(uint32_t crc, const void* p, size_t n);
// Its two ways, same results (Crc32Update takes the quicker): eight bytes a step
// by tables, and carry-less multiply folding (null when the processor lacks it).
using Crc32Fn = uint32_t (*)(uint32_t crc, const void* p, size_t n);
uint32_t Crc32UpdateTables(uint32_t crc, const void* p, size_t n);
Crc32Fn Crc32Folding();
// CRC-32C's two ways: tables, and the processor's crc32 instruction (null without it).
uint32_t Crc32cUpdateTables(uint32_t crc, const void* p, size_t n);
Crc32Fn Crc32cHardware();

// A footing result code for errno e; fallback for an errno without its own code.
int FileErrFromErrno(int e, int fallback);

// The UTF-8 path of a location.
std::string PathOf(const TFileLoc& loc);

// TMemory flag: the content is in MemComp's form (set by MemComp, cleared by MemExpand).
constexpr uint32_t kMemCompressed = 0x80000000;
// Undoes MemComp in place: 0, kErrCorrupt for a damaged form, or kErrNoMemory.
int MemExpand(TMemory* m);
// The plain size that a compressed form of n bytes starting at head expands to (0 when
// too short to tell).
uint64_t MemExpandedSize(const void* head, size_t n);
