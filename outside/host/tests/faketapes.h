// The tapes of kestrum_faketape's changer between runs, as one file (little-endian):
// u32 slots, then per slot: u8 full, u32 tag length, the tag, u32 records, and per
// record: u8 mark, u32 length, the data. Written aside and renamed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

struct FakeRecord {
  bool mark = false;
  std::vector<uint8_t> data;
};
struct FakeSlot {
  bool full = false;
  std::string tag;
  std::vector<FakeRecord> tape;
};

namespace fake_tapes {
template <typename T>
void Put(std::ostream& out, T v) {
  out.write(reinterpret_cast<const char*>(&v), sizeof v);
}
template <typename T>
bool Get(std::istream& in, T* v) {
  return bool(in.read(reinterpret_cast<char*>(v), sizeof *v));
}
}  // namespace fake_tapes

// The slots the file at path holds: false when it cannot be read or is cut short.
inline bool FakeTapesRead(const std::string& path, std::vector<FakeSlot>* out) {
  using fake_tapes::Get;
  out->clear();
  std::ifstream in(path, std::ios::binary);
  uint32_t slots = 0;
  if (!in || !Get(in, &slots)) return false;
  for (uint32_t i = 0; i < slots; ++i) {
    FakeSlot& s = out->emplace_back();
    uint8_t full = 0;
    uint32_t n = 0, records = 0;
    if (!Get(in, &full) || !Get(in, &n)) return false;
    s.full = full != 0;
    s.tag.resize(n);
    if (!in.read(s.tag.data(), n) || !Get(in, &records)) return false;
    for (uint32_t k = 0; k < records; ++k) {
      FakeRecord& r = s.tape.emplace_back();
      uint8_t mark = 0;
      if (!Get(in, &mark) || !Get(in, &n)) return false;
      r.mark = mark != 0;
      r.data.resize(n);
      if (!in.read(reinterpret_cast<char*>(r.data.data()), n)) return false;
    }
  }
  return true;
}

// Writes slots to path, aside first: false when that fails.
inline bool FakeTapesWrite(const std::string& path, const std::vector<FakeSlot>& slots) {
  using fake_tapes::Put;
  const std::string aside = path + ".new";
  {
    std::ofstream out(aside, std::ios::binary | std::ios::trunc);
    Put(out, uint32_t(slots.size()));
    for (const FakeSlot& s : slots) {
      Put(out, uint8_t(s.full));
      Put(out, uint32_t(s.tag.size()));
      out.write(s.tag.data(), std::streamsize(s.tag.size()));
      Put(out, uint32_t(s.tape.size()));
      for (const FakeRecord& r : s.tape) {
        Put(out, uint8_t(r.mark));
        Put(out, uint32_t(r.data.size()));
        out.write(reinterpret_cast<const char*>(r.data.data()), std::streamsize(r.data.size()));
      }
    }
    out.flush();
    if (!out) return false;
  }
  return std::rename(aside.c_str(), path.c_str()) == 0;
}
