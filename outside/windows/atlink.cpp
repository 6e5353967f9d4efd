// The AppleTalk router's datagrams, field by field.
#include "windows/atlink.h"

#include <cstring>

namespace atlink {

namespace {
// High byte first, whatever the host's order: 0x1234 goes out as 0x12, 0x34. Get16 reverses it.
void Put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(uint8_t(v >> 8));
  o.push_back(uint8_t(v));
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Export and import both ask this, so they agree on when the name follows the header.
bool NeedsName(uint8_t op) { return op == kRegister || op == kRemove; }
}  // namespace

std::vector<uint8_t> RequestExport(const Request& r) {
  std::vector<uint8_t> o;
  o.push_back(kVersion);
  o.push_back(r.op);
  Put16(o, r.sequence);
  Put16(o, r.net);
  o.push_back(r.node);
  o.push_back(r.socket);
  if (NeedsName(r.op)) o.insert(o.end(), r.name, r.name + kNbpNameSize);
  return o;
}

bool RequestImport(const uint8_t* in, size_t count, Request* r) {
  if (count < kHeaderSize || in[0] != kVersion) return false;
  uint8_t op = in[1];
  // Relies on the ops running from 1 to 4 without gaps; an answer, with 0x80 set, falls above the
  // range.
  if (op < kRegister || op > kZoneList) return false;
  // A named request needs 8 + 99 = 107 bytes; extra bytes are ignored. *r stays untouched until
  // every check has passed.
  if (NeedsName(op) && count < kHeaderSize + kNbpNameSize) return false;
  *r = Request{};
  r->op = op;
  r->sequence = Get16(in + 2);
  r->net = Get16(in + 4);
  r->node = in[6];
  r->socket = in[7];
  // Copied raw: the length bytes inside the name are left for the caller to check.
  if (NeedsName(op)) memcpy(r->name, in + kHeaderSize, kNbpNameSize);
  return true;
}

std::vector<uint8_t> AnswerExport(const Answer& a) {
  std::vector<uint8_t> o;
  o.push_back(kVersion);
  o.push_back(uint8_t(a.op | kAnswerBit));
  Put16(o, a.sequence);
  for (int i = 0; i < 4; ++i) o.push_back(uint8_t(a.code >> (24 - 8 * i)));
  // The count is known only after the loop, so two zero bytes hold its place.
  size_t countAt = o.size();
  Put16(o, 0);
  uint16_t n = 0;
  for (const std::string& z : a.zones) {
    size_t len = z.size() < kZoneMax ? z.size() : kZoneMax;
    // Stops at the first zone that does not fit, even if a later one would: with 32-byte names, 10
    // + 42 * 33 = 1396, so 42 go out.
    if (o.size() + 1 + len > kAnswerMax) break;
    o.push_back(uint8_t(len));
    o.insert(o.end(), z.begin(), z.begin() + long(len));
    ++n;
  }
  o[countAt] = uint8_t(n >> 8);
  o[countAt + 1] = uint8_t(n);
  return o;
}

bool AnswerImport(const uint8_t* in, size_t count, Answer* a) {
  if (count < kHeaderSize + 2 || in[0] != kVersion || !(in[1] & kAnswerBit)) return false;
  *a = Answer{};
  a->op = uint8_t(in[1] & ~kAnswerBit);
  a->sequence = Get16(in + 2);
  a->code = uint32_t(in[4]) << 24 | uint32_t(in[5]) << 16 | uint32_t(in[6]) << 8 | in[7];
  uint16_t n = Get16(in + 8);
  size_t at = kHeaderSize + 2;
  for (uint16_t i = 0; i < n; ++i) {
    // The order matters: at is checked before in[at] is read. On false, *a may already hold some
    // zones.
    if (at >= count || in[at] > kZoneMax || at + 1 + in[at] > count) return false;
    a->zones.emplace_back(reinterpret_cast<const char*>(in + at + 1), in[at]);
    at += 1 + in[at];
  }
  return true;
}

}  // namespace atlink
