// TPCString: hostio's UTF-16 string, with its ANSI (Windows-1252) copies,
// searching, name repair, wire form and formatter.
#pragma once

#include <cstdint>
#include <type_traits>

#include "hostio/api.h"

namespace hostio {

// One formatter argument. A 32-bit (or narrower) value or a pointer fills one
// slot; a 64-bit value fills two, the low half first.
struct HIOArg {
  uint64_t lo = 0, hi = 0;
  int slots = 1;

  template <class T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, int> = 0>
  constexpr HIOArg(T v) {  // NOLINT: implicit by design
    if constexpr (sizeof(T) > 4) {
      uint64_t u = static_cast<uint64_t>(v);
      lo = u & 0xFFFFFFFFu;
      hi = u >> 32;
      slots = 2;
    } else {
      lo = static_cast<uint32_t>(v);
    }
  }
  template <class T>
  HIOArg(T* p) : lo(reinterpret_cast<uintptr_t>(p)) {}  // NOLINT
  constexpr HIOArg(decltype(nullptr)) {}                // NOLINT

  // Slots a value of type T fills.
  template <class T>
  static constexpr int SlotsOf() {
    using U = std::decay_t<T>;
    if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) return sizeof(U) > 4 ? 2 : 1;
    return 1;
  }
};

class HIO_API TPCString {
 public:
  static constexpr short kInlineUnits = 262;   // units the object holds itself
  static constexpr int kMaxBytes = 32768;      // largest buffer, terminator included
  static constexpr short kMaxUnits = 16383;    // longest string

  TPCString();
  TPCString(const TPCString& other);
  // count -1: up to the terminating zero.
  TPCString(const char16_t* text, short count = -1);
  explicit TPCString(char16_t ch);
  ~TPCString();

  // Replaces the text; count -1: up to the zero.
  void Assign(const char16_t* text, short count = -1);
  // Copies the units, the header word and the byte order (not the header long).
  TPCString& operator=(const TPCString& other);
  TPCString& operator=(const char16_t* text);
  TPCString& operator=(char16_t ch);
  // Replaces the text by an ANSI one (count -1: up to the zero); answers the bytes used.
  int AssignAnsi(const char* text, short count = -1);
  // Appends an ANSI text; nothing for count 0.
  void AppendAnsi(const char* text, short count = -1);
  void Append(const char16_t* text, short count = -1);
  TPCString& operator+=(const TPCString& other);
  TPCString& operator+=(const char16_t* text);
  TPCString& operator+=(char16_t ch);

  // Frees a heap block; back to the empty state of construction.
  void Clear();
  // n copies of ch.
  void Fill(char16_t ch, short n);
  // No range checks: 0 <= index < Length().
  void SetAt(short index, char16_t ch) { buf_[index] = ch; }
  char16_t GetAt(short index) const { return buf_[index]; }
  char16_t operator[](short index) const { return buf_[index]; }
  short Length() const { return len_; }
  bool IsEmpty() const { return len_ == 0; }
  // The units followed by a zero, for reading.
  const char16_t* Data() const { return buf_; }
  // Length*2+2: the bytes StorBuffer copies.
  int StorBufferSize() const { return len_ * 2 + 2; }
  // Copies the units and the zero to dest (size is not consulted).
  void StorBuffer(void* dest, int size) const;

  // Header fields carried on the wire: a word (copied by assignment), a long
  // (carried on the wire only) and the byte order (copied by assignment).
  short GetHeaderWord() const { return hdr2_; }
  void SetHeaderWord(short v) { hdr2_ = v; }
  uint32_t GetHeaderLong() const { return hdr3_; }
  void SetHeaderLong(uint32_t v) { hdr3_ = v; }
  uint8_t GetByteOrder() const { return order_; }
  void SetByteOrder(uint8_t v) { order_ = v; }

  // Resizes to n units (unless n is -1) and answers the writable buffer; null
  // when n units cannot be had (no memory, or above kMaxUnits).
  char16_t* GetBuffer(short n);
  // Sets the length to n; 0: up to the first zero unit; -1: leaves it.
  void ReleaseBuffer(short n);
  // A zeroed ANSI buffer of n+1 bytes holding the text (at most n bytes);
  // ReleaseBufferAnsi converts its zero-terminated text back and frees it.
  char* GetBufferAnsi(short n);
  void ReleaseBufferAnsi();
  // An ANSI copy for reading; CloseBufferAnsi frees it.
  char* ReadBufferAnsi();
  void CloseBufferAnsi();
  // Converts into dest (at most size-1 bytes, then a zero); answers the ANSI
  // size of the whole text with its zero.
  int FillBufferAnsi(char* dest, short size) const;

  // 1-based positions: head 1 (0 when empty), tail Length().
  short GetHeadPosition() const { return len_ ? 1 : 0; }
  short GetTailPosition() const { return len_; }
  // The unit at *pos-1; step +1 moves on (0 past the end), -1 back, else stays.
  char16_t GetCharacter(short* pos, int step) const;

  // From start by step, the first index holding ch; -1 when none.
  short FindChar(char16_t ch, short start = 0, int step = 1) const;
  // The first index >= start where what begins; -1 when none or what is empty.
  // caseFlag 0 folds ASCII letters, 1 compares exactly.
  short FindSubstring(const TPCString& what, short start = 0, int caseFlag = 1) const;
  short FindSubstring(const char16_t* text, short count, short start, int caseFlag) const;
  // Replaces the matches that begin within [start, end] (-1: 0 and Length());
  // answers how many.
  int ReplaceSubstring(const TPCString& what, const TPCString& with, int caseFlag = 1,
                       short start = -1, short end = -1);
  int ReplaceSubstring(const char16_t* what, short whatCount, const char16_t* with,
                       short withCount, int caseFlag, short start, short end);
  // Units found in set become ch; answers how many.
  int ReplaceSet(char16_t ch, const TPCString& set);
  int ReplaceSet(char16_t ch, const char16_t* set, short count);
  // Of the units found in set, the smallest index within set; -1 when none.
  short FindSet(const TPCString& set) const;
  short FindSet(const char16_t* set, short count) const;
  // ASCII letters only.
  void MakeUpper();
  void MakeLower();
  // Newline kinds 0 CR, 1 LF, 2 CR LF: every from-newline becomes a to-newline.
  void ConvertNewlines(int from, int to);
  TPCString Left(short n) const;
  TPCString Right(short n) const;
  TPCString Mid(short start, short n) const;

  // -1, 0 or 1 in the default locale; caseFlag 0 ignores case.
  int Compare(const TPCString& other, int caseFlag) const;
  int Compare(const char16_t* text, short count, int caseFlag) const;
  // 1 when the length and every unit match.
  int Identical(const TPCString& other) const;
  int Identical(const char16_t* text, short count) const;

  void AddTrailingBackslash();
  void RemoveTrailingBackslash();
  // Replaces characters file systems refuse; answers 1 when it changed any.
  int FixBadName(int keepHigh, int macMode, int maxLen);
  // Sets this to name with ch and number inserted before its extension, cut to
  // maxLen; base, suffix and ext receive the parts. 1, or 0 when it cannot fit.
  int AddSuffix(const TPCString& name, TPCString& base, TPCString& suffix, TPCString& ext,
                char16_t ch, int number, int noExt, int maxLen);

  // Wire form (hostio/WIRE.md): 15 + 2*Length() bytes.
  int NetStoreSize() const { return StorBufferSize() + 13; }
  // The bytes written, or -3103 when size is below NetStoreSize().
  int NetExport(void* dest, int size, int swap = 0) const;
  // The record's total size, or -3102 (the string unchanged) when the record
  // is short, malformed or reaches past size; size -1: not known.
  int NetImport(const void* src, int size, int swap = 0);
  // Swaps the byte order of the length and the header word in place.
  void Marshall();

  // Replaces the text by format filled with args (hostio/sprintf.cpp).
  template <class... A>
  void SPrintf(const TPCString* format, const A&... args) {
    static_assert(sizeof...(A) <= 32, "at most 32 arguments");
    const HIOArg a[] = {HIOArg(args)..., HIOArg(0)};
    SPrintfArgs(format, a, int(sizeof...(A)));
  }
  template <class... A>
  void SPrintf(const char16_t* format, const A&... args) {
    static_assert(sizeof...(A) <= 32, "at most 32 arguments");
    const HIOArg a[] = {HIOArg(args)..., HIOArg(0)};
    SPrintfArgs(format, a, int(sizeof...(A)));
  }
  void SPrintfArgs(const TPCString* format, const HIOArg* args, int count);
  void SPrintfArgs(const char16_t* format, const HIOArg* args, int count);

 private:
  bool OnHeap() const { return buf_ != inline_; }
  // Sets the length to bytes/2 units (capped), keeping the units that fit.
  bool Resize(int bytes);

  short len_ = 0;
  short hdr2_ = 0;
  uint32_t hdr3_ = 0;
  uint8_t order_ = 0;
  uint8_t wideOpen_ = 0, ansiWriteOpen_ = 0, ansiReadOpen_ = 0;
  char* ansi_ = nullptr;
  char16_t* buf_;
  char16_t inline_[kInlineUnits];
};

// ---- Comparison operators (case respected) ----
// == needs equal lengths; the others follow the sign of Compare(..., 1).
HIO_API bool operator==(const TPCString& a, const TPCString& b);
HIO_API bool operator==(const TPCString& a, const char16_t* b);
HIO_API bool operator==(const char16_t* a, const TPCString& b);
HIO_API bool operator!=(const TPCString& a, const TPCString& b);
HIO_API bool operator!=(const TPCString& a, const char16_t* b);
HIO_API bool operator!=(const char16_t* a, const TPCString& b);
HIO_API bool operator<(const TPCString& a, const TPCString& b);
HIO_API bool operator<(const TPCString& a, const char16_t* b);
HIO_API bool operator<(const char16_t* a, const TPCString& b);
HIO_API bool operator>(const TPCString& a, const TPCString& b);
HIO_API bool operator>(const TPCString& a, const char16_t* b);
HIO_API bool operator>(const char16_t* a, const TPCString& b);
HIO_API bool operator<=(const TPCString& a, const TPCString& b);
HIO_API bool operator<=(const TPCString& a, const char16_t* b);
HIO_API bool operator<=(const char16_t* a, const TPCString& b);
HIO_API bool operator>=(const TPCString& a, const TPCString& b);
HIO_API bool operator>=(const TPCString& a, const char16_t* b);
HIO_API bool operator>=(const char16_t* a, const TPCString& b);
HIO_API TPCString operator+(const TPCString& a, const TPCString& b);
HIO_API TPCString operator+(const TPCString& a, const char16_t* b);
HIO_API TPCString operator+(const char16_t* a, const TPCString& b);

// ---- Free functions over zero-terminated texts ----
// Units or bytes before the zero; 0 for null.
HIO_API int WideCharCount(const char16_t* text);
HIO_API int AnsiByteCount(const char* text);
// One unit: ASCII letters only.
HIO_API char16_t ToLower(char16_t ch);
HIO_API char16_t ToUpper(char16_t ch);
// A whole text in place, by the system's case rules (through ANSI on 95/98).
HIO_API void UCharLower(char16_t* text);
HIO_API void UCharUpper(char16_t* text);
// -1, 0 or 1 by the system's comparison in the default locale (string sort;
// caseFlag 0 ignores case); a failure answers 1. Counts -1: up to the zero.
HIO_API int UCompareString(const char16_t* a, int aCount, const char16_t* b, int bCount,
                           int caseFlag);
// ANSI bytes for count units plus the zero (count -1: the whole text and zero).
HIO_API int ansiBytes(const char16_t* text, int count);
// Units for an ANSI text, zero not counted (count -1: up to the zero).
HIO_API int wideChars(const char* text, int count);
// Convert count units or bytes and write a zero after them (count -1: up to
// and with the zero). destCount n gives room for n+1 (-1: the caller's room
// suffices). Answer the units or bytes written, zero included; 0 on failure.
HIO_API int WideToAnsi(const char16_t* src, int srcCount, char* dest, int destCount);
HIO_API int AnsiToWide(const char* src, int srcCount, char16_t* dest, int destCount);
// The index of ch in set[0..count), or -1.
HIO_API int findInSet(char16_t ch, const char16_t* set, int count);
// 1 when what[0..count) lies at text (caseFlag 0: ASCII letters folded).
HIO_API int matchSubstring(const char16_t* text, const char16_t* what, int count, int caseFlag);
// The newline text of kind 0 CR, 1 LF, 2 CR LF; empty for any other.
HIO_API const char16_t* newlineString(int kind);

}  // namespace hostio
