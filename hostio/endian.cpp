// Byte order and persist headers.
#include "hostio/endian.h"

#include <cstdarg>
#include <cstring>

namespace hostio {

namespace {

// Going through memcpy lets p sit at any address, aligned or not; the value is taken in this
// machine's byte order.
template <class T>
T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void Store(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Exchanges the outer bytes and works inwards, so a width of 0 or 1 leaves the field as it is.
void SwapBytes(unsigned char* p, int width) {
  for (int i = 0, j = width - 1; i < j; ++i, --j) {
    unsigned char t = p[i];
    p[i] = p[j];
    p[j] = t;
  }
}

}  // namespace

int16_t SwapSint16(int16_t v) { return int16_t(SwapUint16(uint16_t(v))); }
// The shift is done in int, so the cast has to drop the high bits: 0x1234 gives 0x12 | 0x123400,
// cut to 0x3412.
uint16_t SwapUint16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }
int32_t SwapSint32(int32_t v) { return int32_t(SwapUint32(uint32_t(v))); }
uint32_t SwapUint32(uint32_t v) { return __builtin_bswap32(v); }
int64_t SwapSint64(int64_t v) { return int64_t(SwapUint64(uint64_t(v))); }
uint64_t SwapUint64(uint64_t v) { return __builtin_bswap64(v); }

// Runs layout as a small program with cur moving over the record. For example "2wl" swaps two
// 2-byte fields, then one 4-byte field, and answers record + 8. There is no length check, so the
// record must hold everything the layout walks over.
void* ChangeEndian(void* record, const char* layout, ...) {
  auto* cur = static_cast<unsigned char*>(record);
  int n = 1;                  // count for the next command
  uint32_t countValue = 0;    // V: the last count field read
  uint32_t repeat = 0;        // L: passes left of the group
  const char* group = nullptr;  // F: the commands after 'f'
  va_list ap;
  va_start(ap, layout);
  for (const char* p = layout; p && *p;) {
    char c = *p;
    if (c >= '0' && c <= '9') {
      n = 0;
      while (*p >= '0' && *p <= '9') n = n * 10 + (*p++ - '0');
      continue;
    }
    ++p;
    switch (c) {
      case '%':
        n = va_arg(ap, int);
        if (n < 0) n = 0;
        break;
      case 'w':
      case 'W':
      case 'l':
      case 'v': {
        int width = c == 'l' ? 4 : c == 'v' ? 8 : 2;
        for (int i = 0; i < n; ++i, cur += width) SwapBytes(cur, width);
        n = 1;
        break;
      }
      case 'b':
        cur += n;
        n = 1;
        break;
      case 's':
        // Steps over a length byte and as many bytes as it tells; a count given before it has no
        // effect.
        cur += 1 + *cur;
        n = 1;
        break;
      case 'C':
      case 'K':
      case 'R':
      case 'r': {
        // C and R read the field before swapping it, K and r after.
        bool readFirst = c == 'C' || c == 'R';
        uint32_t value;
        // Here n is the field's width, not a repeat count; any width but 4 or 2 reads a single
        // byte, which needs no swap. The value must be taken while the field is in this machine's
        // order: before the swap when converting away from it, after the swap when converting to
        // it.
        if (n == 4 || n == 2) {
          if (readFirst) value = n == 4 ? Load<uint32_t>(cur) : Load<uint16_t>(cur);
          SwapBytes(cur, n);
          if (!readFirst) value = n == 4 ? Load<uint32_t>(cur) : Load<uint16_t>(cur);
          cur += n;
        } else {
          value = *cur++;
        }
        (c == 'C' || c == 'K' ? countValue : repeat) = value;
        break;
      }
      case 'k':
        n = int(countValue);
        break;
      case 'f':
        group = p;
        break;
      case 'n':
        // The group runs repeat times, at least once.
        if (group && repeat > 1) {
          // With repeat at 3, the first two arrivals here jump back and the third falls through,
          // which makes three passes.
          --repeat;
          p = group;
        } else {
          repeat = 0;
        }
        break;
      default:
        break;
    }
  }
  va_end(ap);
  return cur;
}

void* _initpersist(void* header, uint32_t tag, short version1, short version2) {
  auto* h = static_cast<unsigned char*>(header);
  Store<uint32_t>(h, tag);
  Store<int16_t>(h + 4, version1);
  Store<int16_t>(h + 6, version2);
  return h + kPersistHeaderSize;
}

// The tag is tested first, since it alone shows the byte order and so whether the versions need
// swapping.
int _checkpersist(const void* header, uint32_t tag, unsigned short minVersion,
                  unsigned short maxVersion) {
  auto* h = static_cast<const unsigned char*>(header);
  bool anyLetterBits = false;
  for (int i = 0; i < 4; ++i) {
    if (h[i] & 0x80) return kHioPersistBad;
    if (h[i] & 0x60) anyLetterBits = true;
  }
  uint32_t stored = Load<uint32_t>(h);
  int16_t v1 = Load<int16_t>(h + 4), v2 = Load<int16_t>(h + 6);
  if (!anyLetterBits || v1 <= 0 || v2 <= 0) return kHioPersistBad;
  bool swapped = false;
  if (stored != tag) {
    if (SwapUint32(stored) != tag) return kHioPersistTag;
    v1 = SwapSint16(v1);
    v2 = SwapSint16(v2);
    swapped = true;
  }
  // A version misfit wins over the swapped result. With limits 2 and 4, versions 5 and 1 answer
  // kHioPersistOld, 5 and 3 kHioPersistNew.
  if (int(v2) < int(minVersion)) return kHioPersistOld;
  if (int(v1) > int(maxVersion)) return kHioPersistNew;
  return swapped ? kHioPersistSwapped : 0;
}

// The pair at from is tested too, and among duplicates the one nearest to from wins.
HIOPair* LongSearchKey(HIOPair* from, intptr_t key) {
  while (from->key != key) --from;
  return from;
}

HIOPair* LongSearchData(HIOPair* from, intptr_t data) {
  while (from->data != data) --from;
  return from;
}

}  // namespace hostio
