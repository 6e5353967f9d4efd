// Field-by-field writing and reading of the flat wire records (WIRE.md): a
// 32-bit total, blocks of 16-, 32- and 64-bit little-endian words, and members in
// their own wire forms. A record lists its block's words once, in a template
// over the direction (WireOut or WireIn).
#pragma once

#include <cstdint>
#include <type_traits>

#include "hostio/api.h"
#include "hostio/endian.h"

namespace hostio {

// Writes a record whose total size is known before the first field.
class HIO_API WireOut {
 public:
  // Refuses (-3103, nothing written) when size is below total.
  WireOut(void* dest, int size, int total);

  template <class T>
  void Field(const T& value) {
    static_assert(std::is_integral_v<T> && (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
    if (result_ < 0) return;
    if constexpr (sizeof(T) == 2) PutLE16(at_, uint16_t(value));
    else if constexpr (sizeof(T) == 4) PutLE32(at_, uint32_t(value));
    else PutLE64(at_, uint64_t(value));
    at_ += sizeof(T);
  }
  template <class T, int N>
  void Field(const T (&words)[N]) {
    for (const T& w : words) Field(w);
  }
  // Writes member in its own wire form; a failure stops the record.
  template <class M>
  void Member(const M& member) {
    if (result_ < 0) return;
    int n = member.NetExport(at_, int(end_ - at_));
    if (n < 0) result_ = n;
    else at_ += n;
  }
  // The total written, or the first failure.
  int Finish() const { return result_; }

 private:
  unsigned char* at_;
  unsigned char* end_;
  int result_;  // the total, or a failure
};

// Reads a record within the smaller of its stored total and the bytes given.
// Each refusal answers -3102 (or the member's own failure) and logs at level 3
// "<record>::NetImport[ (<part>)] - elsize %d, sz %d" with the bytes needed
// and the bytes left; after a refusal nothing more is read.
class HIO_API WireIn {
 public:
  // size -1: unknown, the stored total alone bounds the reads.
  WireIn(const char* record, const void* src, int size);

  // Room for a block of bytes; the block's fields follow.
  void Block(int bytes, const char* part);
  template <class T>
  void Field(T& value) {
    static_assert(std::is_integral_v<T> && (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
    if (result_ < 0) return;
    if constexpr (sizeof(T) == 2) value = T(GetLE16(at_));
    else if constexpr (sizeof(T) == 4) value = T(GetLE32(at_));
    else value = T(GetLE64(at_));
    at_ += sizeof(T);
    left_ -= int(sizeof(T));
  }
  template <class T, int N>
  void Field(T (&words)[N]) {
    for (T& w : words) Field(w);
  }
  // Reads member from its own wire form.
  template <class M>
  void Member(M* member, const char* part) {
    if (!Room(4, part)) return;
    int n = member->NetImport(at_, left_);
    if (n < 0 || n > left_) {
      Refuse(part, n < 0 ? int(GetLE32(at_)) : n, left_, n < 0 ? n : kHioWireShort);
      return;
    }
    at_ += n;
    left_ -= n;
  }
  // The stored total, or the first failure; a total that passes the bytes
  // given is refused here when no part did.
  int Finish();

 private:
  bool Room(int bytes, const char* part);
  void Refuse(const char* part, int elsize, int sz, int code);
  const char* record_;
  const unsigned char* at_ = nullptr;
  int size_;
  int total_ = 0;
  int left_ = 0;
  int result_ = 0;
};

// Imports into a scratch record first, so that a refused record leaves self
// unchanged, then the same bytes into self (assignment would not keep every
// field of the strings as they travelled).
template <class R>
int ImportWhole(R* self, int (*import)(R*, const void*, int), const void* src, int size) {
  R scratch;
  int result = import(&scratch, src, size);
  return result < 0 ? result : import(self, src, size);
}

}  // namespace hostio
