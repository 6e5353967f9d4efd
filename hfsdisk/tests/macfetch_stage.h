// A stand-in for the backup source stage that keeps each file's image as the remote
// Mac volume hands it over, and the image parts built by hand for tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hfsdisk/macfetch.h"
#include "hfsdisk/macrecords.h"
#include "spine/kernel.h"
#include "spine/tests/kernel_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

// Asks the volume v to fetch each record for stage, polling while four are
// outstanding, then waits for all: 0 or the first failure.
intptr_t FetchAll(ModuleData* v, ModuleData* stage, std::vector<MacFetchItem>& records) {
  if (const intptr_t r = v->send("VFet"_fc, stage)) return r;
  for (MacFetchItem& rec : records) {
    intptr_t r;
    while ((r = v->send("VFFi"_fc, &rec)) != 0) {
      if (r != -1) return r;
      const intptr_t p = v->send("VFPo"_fc);
      if (p != 1 && p != 0) return p;
    }
  }
  intptr_t p;
  while ((p = v->send("VFPo"_fc)) == 1) {
  }
  return p;
}
Bytes Padded(Bytes head, size_t n) {
  head.resize(n, 0);
  return head;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
[[maybe_unused]] uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// ---- The stand-in source stage ----

struct Got {
  Bytes image;
  int32_t result = 1;  // 1 until 'VRdE'
  uint64_t begunAt = ~0ull;
  std::string infoName;
  uint64_t startAt = ~0ull;  // the record's position at the first 'VRdA'
};
struct Stage {
  std::map<int32_t, Got> got;  // by copy-list index
  ModuleData* volume = nullptr;
  int32_t chunk = 7;  // bytes asked for at each 'VFDa'
  uint64_t budget = ~0ull;  // bytes read at most at each 'VRdA'
  int ends = 0;
} S;

intptr_t stReadBegin(ModuleData*, MacFetchItem* r, const VMacFileInfo* info) {
  Got& g = S.got[r->item];
  g.begunAt = r->position;
  if (info) g.infoName = info->name.ToUtf8();
  return 0;
}
intptr_t stReadAvail(ModuleData*, MacFetchItem* r, uint64_t count) {
  Got& g = S.got[r->item];
  if (g.startAt == ~0ull) g.startAt = r->position;
  EXPECT_EQ(r->position, g.image.size() + (g.begunAt == ~0ull ? 0 : g.begunAt));
  uint64_t budget = S.budget;
  while (count && budget) {
    uint8_t buf[64];
    int32_t n = int32_t(std::min<uint64_t>({count, uint64_t(S.chunk), budget}));
    if (const intptr_t e = S.volume->send("VFDa"_fc, buf, &n)) return e;
    if (n == 0) break;
    g.image.insert(g.image.end(), buf, buf + n);
    count -= uint64_t(n);
    budget -= uint64_t(n);
  }
  if (S.budget == ~0ull) {
    EXPECT_EQ(count, 0u);
  }
  return 0;
}
intptr_t stReadEnd(ModuleData*, MacFetchItem* r) {
  S.got[r->item].result = r->result;
  ++S.ends;
  return 0;
}
ClassData* StageClass() {
  static ClassData* cls = [] {
    ClassData* c = Subclass(Root());
    ModDefine(c, "VRdB"_fc, Hnd<stReadBegin>);
    ModDefine(c, "VRdA"_fc, Hnd<stReadAvail>);
    ModDefine(c, "VRdE"_fc, Hnd<stReadEnd>);
    return c;
  }();
  return cls;
}

// ---- Expected image parts, by hand ----

Bytes Header(int id, uint64_t size, int nameBytes, bool end = false) {
  Bytes h = Padded(Hex({0x2e, 0x69, 0x73, 0x64, 0x00, 0x01, 0x00, 0x01, end ? 1 : 0}), 60);
  h[40] = uint8_t(id);
  for (int i = 0; i < 8; ++i) h[48 + i] = uint8_t(size >> (8 * i));
  h[56] = uint8_t(nameBytes);
  return h;
}
Bytes Utf16(const std::string& s) {
  Bytes out;
  for (char c : s) out.push_back(uint8_t(c)), out.push_back(0);
  return out;
}
Bytes DataHeader(uint64_t d) { return Header(1, d, 0); }
Bytes RsrcHeader(uint64_t r) { return Cat({Header(4, r, 38), Utf16(":AFP_Resource:$DATA")}); }
Bytes EndBlock() { return Header(0, 0, 0, true); }
// The information stream header with its name, then the 60-byte stream.
Bytes InfoPart(const Bytes& info) { return Cat({Header(4, 60, 36), Utf16(":AFP_AfpInfo:$DATA"), info}); }

}  // namespace
