// The admission record, the open record and its answer (WIRE.md).
#include "clientd/openrec.h"

#include <algorithm>
#include <cstring>

#include "hostio/endian.h"

using hostio::GetLE32;
using hostio::GetLE64;
using hostio::PutLE32;
using hostio::PutLE64;

namespace {

// Turns the link's fixed-size records into bytes and back, a writer paired with a reader for each.
// Numbers sit little-endian at fixed offsets, so the two halves of a pair must change together.
// The functions keep no state and do no I/O: the caller passes a whole buffer, and a reader checks
// the magic before it uses any other field.
bool serviceByte(uint8_t c) { return c >= 0x21 && c <= 0x7E; }

}  // namespace

void ClPutHello(uint8_t out[kClHelloSize]) {
  PutLE32(out, kClHelloMagic);
  PutLE32(out + 4, kClWireVersion);
}

bool ClGetHello(const uint8_t in[kClHelloSize]) {
  return GetLE32(in) == kClHelloMagic && GetLE32(in + 4) == kClWireVersion;
}

bool ClPutOpen(const ClOpenRecord& rec, uint8_t out[kClOpenSize]) {
  if (rec.kind != kClOpenTransaction && rec.kind != kClOpenCall) return false;
  // The name must leave room for at least one zero byte, since ClGetOpen finds its end by that.
  if (rec.service.size() >= size_t(kClServiceBytes)) return false;
  for (char c : rec.service)
    if (!serviceByte(uint8_t(c))) return false;
  // Cleared only after the checks, so a refused record leaves out untouched. The zeros also become
  // the name's padding, which ClGetOpen insists on.
  std::memset(out, 0, kClOpenSize);
  PutLE32(out, kClOpenMagic);
  PutLE32(out + 4, kClWireVersion);
  PutLE32(out + 8, rec.kind);
  PutLE32(out + 12, rec.command);
  PutLE64(out + 16, uint64_t(rec.argument));
  std::memcpy(out + 24, rec.service.data(), rec.service.size());
  return true;
}

int ClGetOpen(const uint8_t in[kClOpenSize], ClOpenRecord* rec) {
  if (GetLE32(in) != kClOpenMagic || GetLE32(in + 4) != kClWireVersion) return kClProtocol;
  const uint32_t kind = GetLE32(in + 8);
  if (kind != kClOpenTransaction && kind != kClOpenCall) return kClProtocol;
  const uint8_t* name = in + 24;
  int n = 0;
  while (n < kClServiceBytes && name[n] != 0) {
    if (!serviceByte(name[n])) return kClProtocol;
    ++n;
  }
  if (n == kClServiceBytes) return kClProtocol;
  // Stray bytes after the end are refused, so a given name has just one accepted encoding.
  for (int i = n; i < kClServiceBytes; ++i)
    if (name[i] != 0) return kClProtocol;
  rec->kind = kind;
  rec->command = GetLE32(in + 12);
  rec->argument = int64_t(GetLE64(in + 16));
  rec->service.assign(reinterpret_cast<const char*>(name), size_t(n));
  return 0;
}

void ClPutAnswer(int32_t result, const ClStatus& status, uint8_t out[kClAnswerSize]) {
  std::memset(out, 0, kClAnswerSize);
  PutLE32(out, kClAnswerMagic);
  PutLE32(out + 4, uint32_t(result));
  PutLE32(out + 8, status.platform);
  PutLE32(out + 12, status.flags);
  std::memcpy(out + 16, status.identity, 16);
  // Names count in 16-bit units: the 128 bytes from offset 36 to 164 hold 64 of them.
  const size_t units = std::min(status.name.size(), size_t(kClNameUnits));
  PutLE32(out + 32, uint32_t(units));
  for (size_t i = 0; i < units; ++i) hostio::PutLE16(out + 36 + 2 * i, uint16_t(status.name[i]));
}

int ClGetAnswer(const uint8_t in[kClAnswerSize], int32_t* result, ClStatus* status) {
  if (GetLE32(in) != kClAnswerMagic) return kClProtocol;
  const uint32_t units = GetLE32(in + 32);
  // Checked before the loop below, which would otherwise read past the record on a large count,
  // and before either output is changed.
  if (units > uint32_t(kClNameUnits)) return kClProtocol;
  *result = int32_t(GetLE32(in + 4));
  status->platform = GetLE32(in + 8);
  status->flags = GetLE32(in + 12);
  std::memcpy(status->identity, in + 16, 16);
  status->name.clear();
  for (uint32_t i = 0; i < units; ++i) status->name.push_back(char16_t(hostio::GetLE16(in + 36 + 2 * i)));
  return 0;
}
