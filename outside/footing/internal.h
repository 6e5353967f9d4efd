// Helpers shared by footing's own modules; outside its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "footing.h"

// CRC-32 of zlib (reflected 0xEDB88320): start with crc 0, feed pieces in order.
uint32_t Crc32Update(uint32_t crc, const void* p, size_t n);

// A footing result code for errno e; fallback for an errno without its own code.
int FileErrFromErrno(int e, int fallback);

// The UTF-8 path of a location.
std::string PathOf(const TFileLoc& loc);
