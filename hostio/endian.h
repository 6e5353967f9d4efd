// Byte swaps, layout-driven record conversion, persist headers and the
// backward scans over key/data tables.
#pragma once

#include <cstdint>

#include "hostio/api.h"

namespace hostio {

// Little-endian fields of wire records, written and read byte by byte.
inline uint16_t GetLE16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void PutLE16(unsigned char* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void PutLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Big-endian fields, likewise.
inline uint16_t GetBE16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t GetBE32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void PutBE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline uint64_t GetLE64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline void PutLE64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The value with its bytes in reverse order.
HIO_API int16_t SwapSint16(int16_t v);
HIO_API uint16_t SwapUint16(uint16_t v);
HIO_API int32_t SwapSint32(int32_t v);
HIO_API uint32_t SwapUint32(uint32_t v);
HIO_API int64_t SwapSint64(int64_t v);
HIO_API uint64_t SwapUint64(uint64_t v);

// Converts record in place between byte orders as layout says, field by
// field (commands: digits, % (next int argument), w W l v b s C K R r k f n),
// and answers the byte after the last field passed. Unknown commands are skipped.
HIO_API void* ChangeEndian(void* record, const char* layout, ...);

// The 8-byte persist header, in the writer's order: tag, version1, version2.
constexpr int kPersistHeaderSize = 8;
// Writes the header and answers the byte after it, where the body begins.
HIO_API void* _initpersist(void* header, uint32_t tag, short version1, short version2);
// 0 for a good header in this machine's order; -690 in the other order; -691
// malformed; -692 another tag; -693 version2 below minVersion; -694 version1
// above maxVersion.
HIO_API int _checkpersist(const void* header, uint32_t tag, unsigned short minVersion,
                          unsigned short maxVersion);

// A key/data pair of a TPCDict table; both are pointer-wide.
struct HIOPair {
  intptr_t key;
  intptr_t data;
};
// From from backwards, the first pair whose key (data) matches. Unbounded: the
// caller puts a sentinel pair holding the value at the start of its table.
HIO_API HIOPair* LongSearchKey(HIOPair* from, intptr_t key);
HIO_API HIOPair* LongSearchData(HIOPair* from, intptr_t data);

}  // namespace hostio
