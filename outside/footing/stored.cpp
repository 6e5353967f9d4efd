// Persist headers and the stored forms of texts, dates, intervals and date steps
// (layouts: STOREDFORMS.md). Every field is read and written byte by byte.
#include <climits>

#include "footing.h"

namespace {

// Turns values into byte forms and back: a header of tag and two versions, then the body. Exports
// start in beginExport, which checks the room and writes the header; imports with a header start
// in beginImport, which checks length and header before the body is read. Success returns the
// number of bytes the form takes, failure an error code. An import changes its object only after
// its checks pass. A location handle nests a whole string form, with its own header, behind the
// handle's header.
uint16_t swap16(uint16_t v) { return uint16_t((v << 8) | (v >> 8)); }
uint32_t swap32(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24); }

// Exports stamp this into both version fields, and imports pass it as both minimum and maximum.
constexpr int16_t kFormVersion = 256;
constexpr uint32_t kTagString = 0x5453742E;    // 'TSt.'
constexpr uint32_t kTagDate = 0x5444742E;      // 'TDt.'
constexpr uint32_t kTagInterval = 0x54496E2E;  // 'TIn.'
constexpr uint32_t kTagDateStep = 0x5444732E;  // 'TDs.'
constexpr uint32_t kTagLocHandle = 0x544C682E;  // 'TLh.'
constexpr int kHeader = int(kPersistHeaderSize);

// The start of every export: room for size bytes, then the header. Null on no room.
uint8_t* beginExport(void* buf, int room, int size, uint32_t tag, int* err) {
  // The size asked for includes the header, so a form that does not fit is refused before its
  // first byte is written.
  if (!buf || room < size) {
    *err = buf ? kErrStoreRoom : kErrBadArgument;
    return nullptr;
  }
  auto* p = static_cast<uint8_t*>(buf);
  _initpersist(p, tag, kFormVersion, kFormVersion);
  return p + kHeader;
}

// The start of every import: at least need bytes and a header of tag. 0 or the error.
int beginImport(const void* buf, int size, int need, uint32_t tag) {
  // need must cover at least the header, because the check below reads it without knowing the
  // size.
  if (!buf || size < need) return kErrStoreShort;
  return _checkpersist(buf, tag, uint16_t(kFormVersion), uint16_t(kFormVersion));
}

// The text's form size for n units: header, count, units, rounded up to 4.
int64_t stringFormSize(size_t n) { return (int64_t(kHeader) + 4 + 2 * int64_t(n) + 3) & ~int64_t(3); }

}  // namespace

// ---- Persist headers ----

void* _initpersist(void* header, uint32_t tag, int16_t version1, int16_t version2) {
  auto* p = static_cast<uint8_t*>(header);
  PutLE32(p, tag);
  PutLE16(p + 4, uint16_t(version1));
  PutLE16(p + 6, uint16_t(version2));
  return p + kPersistHeaderSize;
}

int _checkpersist(const void* header, uint32_t tag, uint16_t minVersion, uint16_t maxVersion) {
  if (!header) return kErrPersistMalformed;
  const auto* p = static_cast<const uint8_t*>(header);
  uint32_t stored = GetLE32(p);
  uint16_t v1 = GetLE16(p + 4), v2 = GetLE16(p + 6);
  bool letters = false;
  for (int i = 0; i < 4; ++i) {
    // A tag must be four 7-bit bytes with at least one of 0x20 or above, so a zeroed buffer is
    // malformed rather than a wrong tag.
    if (p[i] & 0x80) return kErrPersistMalformed;
    if (p[i] & 0x60) letters = true;
  }
  if (!letters || int16_t(v1) <= 0 || int16_t(v2) <= 0) return kErrPersistMalformed;
  bool swapped = false;
  if (stored != tag) {
    // A tag that matches only when reversed marks a header written in the other byte order, so its
    // versions are reversed too: 0x0001 becomes 256.
    if (swap32(stored) != tag) return kErrPersistWrongTag;
    v1 = swap16(v1);
    v2 = swap16(v2);
    swapped = true;
  }
  // The second version is held against the minimum and the first against the maximum. A form
  // marked 256 and 300 therefore still passes a reader that takes only 256.
  if (int16_t(v2) < int(minVersion)) return kErrPersistTooOld;
  if (int16_t(v1) > int(maxVersion)) return kErrPersistTooNew;
  // The header is good here but the body would need swapping. The imports below treat this code
  // like any other error and do not read on.
  return swapped ? kErrPersistOtherOrder : 0;
}

// ---- TString ----

int TString::StoreSize() const {
  // The size is worked out in 64 bits, so a text too long for an int gives an error instead of a
  // wrapped size.
  int64_t n = stringFormSize(s_.size());
  return n > INT_MAX ? kErrBadArgument : int(n);
}

int TString::Export(void* buf, int size) const {
  int need = StoreSize();
  if (need < 0) return need;
  int err = 0;
  uint8_t* p = beginExport(buf, size, need, kTagString, &err);
  if (!p) return err;
  PutLE32(p, uint32_t(s_.size()));
  p += 4;
  for (char16_t c : s_) {
    PutLE16(p, c);
    p += 2;
  }
  // Zeroes the rounding bytes, so equal texts give equal forms. Three units take 4 + 6 = 10 bytes
  // after the header; if the header is a multiple of 4, two zero bytes follow.
  for (uint8_t* end = static_cast<uint8_t*>(buf) + need; p < end;) *p++ = 0;
  return need;
}

int TString::Import(const void* buf, int size) {
  if (int e = beginImport(buf, size, kHeader + 4, kTagString)) return e;
  const auto* p = static_cast<const uint8_t*>(buf) + kHeader;
  uint32_t n = GetLE32(p);
  int64_t need = stringFormSize(n);
  // The count comes from the buffer, so it is tested against the real size before it sets an
  // allocation or a read length.
  if (need > size) return kErrStoreShort;
  std::u16string s(n, u'\0');
  for (uint32_t i = 0; i < n; ++i) s[i] = char16_t(GetLE16(p + 4 + 2 * size_t(i)));
  s_ = std::move(s);
  return int(need);
}

// This form is bare, a count and its units with no header, tag or rounding, so the caller must
// know what the buffer holds.
int TString::OldImport(const void* buf, int size) {
  if (!buf || size < 4) return kErrStoreShort;
  const auto* p = static_cast<const uint8_t*>(buf);
  uint32_t n = GetLE32(p);
  if (int64_t(4) + 2 * int64_t(n) > size) return kErrStoreShort;
  std::u16string s(n, u'\0');
  for (uint32_t i = 0; i < n; ++i) s[i] = char16_t(GetLE16(p + 4 + 2 * size_t(i)));
  s_ = std::move(s);
  return int(4 + 2 * n);
}

// ---- TDate ----

int TDate::Export(void* buf, int size) const {
  int err = 0;
  uint8_t* p = beginExport(buf, size, kStoreSize, kTagDate, &err);
  if (!p) return err;
  PutLE64(p, ft_);
  return kStoreSize;
}

int TDate::Import(const void* buf, int size) {
  if (int e = beginImport(buf, size, kStoreSize, kTagDate)) return e;
  ft_ = GetLE64(static_cast<const uint8_t*>(buf) + kHeader);
  return kStoreSize;
}

// ---- TInterval ----

int TInterval::Export(void* buf, int size) const {
  int err = 0;
  uint8_t* p = beginExport(buf, size, kStoreSize, kTagInterval, &err);
  if (!p) return err;
  PutLE64(p, uint64_t(ms_));
  return kStoreSize;
}

int TInterval::Import(const void* buf, int size) {
  if (int e = beginImport(buf, size, kStoreSize, kTagInterval)) return e;
  ms_ = int64_t(GetLE64(static_cast<const uint8_t*>(buf) + kHeader));
  return kStoreSize;
}

// ---- TDateStep ----

TDateStep::TDateStep(int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                     int32_t seconds, int32_t ms)
    : f_{years, months, days, hours, minutes, seconds, ms} {}

int TDateStep::Export(void* buf, int size) const {
  int err = 0;
  uint8_t* p = beginExport(buf, size, kStoreSize, kTagDateStep, &err);
  if (!p) return err;
  // The fields go out in the order of f_, years first and milliseconds last. Import relies on the
  // same order, so rearranging f_ would change the stored form.
  for (int32_t v : f_) {
    PutLE32(p, uint32_t(v));
    p += 4;
  }
  return kStoreSize;
}

int TDateStep::Import(const void* buf, int size) {
  if (int e = beginImport(buf, size, kStoreSize, kTagDateStep)) return e;
  const auto* p = static_cast<const uint8_t*>(buf) + kHeader;
  for (int32_t& v : f_) {
    v = int32_t(GetLE32(p));
    p += 4;
  }
  return kStoreSize;
}

// ---- TLocHandle ----

int TLocHandle::StoreSize() const {
  TString path;
  loc_.GetPath(&path, 0);
  int n = path.StoreSize();
  // n already includes the nested string's own header and rounding.
  return n < 0 ? n : kHeader + n;
}

int TLocHandle::Export(void* buf, int size) const {
  int need = StoreSize();
  if (need < 0) return need;
  int err = 0;
  uint8_t* p = beginExport(buf, size, need, kTagLocHandle, &err);
  if (!p) return err;
  TString path;
  loc_.GetPath(&path, 0);
  int n = path.Export(p, size - kHeader);
  return n < 0 ? n : need;
}

int TLocHandle::Import(const void* buf, int size) {
  // Only the outer header is checked here; the path's import checks the rest against the bytes
  // that remain.
  if (int e = beginImport(buf, size, kHeader, kTagLocHandle)) return e;
  TString path;
  int n = path.Import(static_cast<const uint8_t*>(buf) + kHeader, size - kHeader);
  // A bad path leaves loc_ as it was.
  if (n < 0) return n;
  loc_.Set(path);
  return kHeader + n;
}
