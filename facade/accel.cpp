// Key-name tables and the shown text of key combinations.
#include "facade/accel.h"

#include <cstring>

#include "spine/fourchar.h"

namespace {

// Fills tables of key names indexed by key code and builds the shown text of a key combination
// from one of them. A block is a run of records, each a little-endian 16-bit code and a zero-ended
// ANSI name, closed by the end mark. LoadKeyNames fetches a block and passes it to ReadKeyNames;
// AccelToText uses a table loaded that way on its first call.
constexpr uint16_t kKeyEndMark = 255;

// The shown names, loaded at first use and freed at exit.
const KeyNameTable& showTable() {
  static const KeyNameTable table = [] {
    KeyNameTable t;
    LoadKeyNames(kResKeyNamesShow, &t, "facade/items");
    return t;
  }();
  return table;
}

}  // namespace

int ReadKeyNames(const void* data, size_t size, KeyNameTable* names, const char* module) {
  const auto* p = static_cast<const uint8_t*>(data);
  int faults = 0;
  auto fault = [&](int line) {
    ::Debug(module, line);
    ++faults;
  };
  int last = -1;
  size_t pos = 0;
  for (;;) {
    // The subtraction cannot wrap: pos only moves past bytes already found inside the block, so it
    // never exceeds size.
    if (size - pos < 2) {  // no end mark
      fault(__LINE__);
      break;
    }
    unsigned code = p[pos] | p[pos + 1] << 8;
    if (code == kKeyEndMark) {
      if (size - pos != 3) fault(__LINE__);
      break;
    }
    pos += 2;
    const void* nul = std::memchr(p + pos, 0, size - pos);
    if (!nul) {  // the name runs past the end
      fault(__LINE__);
      break;
    }
    size_t n = static_cast<const uint8_t*>(nul) - (p + pos);
    // Codes must rise strictly, so a duplicate is a fault too: after 65, another 65 or a 64 is
    // skipped and last stays 65.
    if (static_cast<int>(code) <= last || code >= kKeyNameCount) {
      fault(__LINE__);
    } else {
      (*names)[code].AssignAnsi(reinterpret_cast<const char*>(p + pos), static_cast<int>(n));
      last = static_cast<int>(code);
    }
    pos += n + 1;
  }
  return faults;
}

int LoadKeyNames(int32_t id, KeyNameTable* names, const char* module) {
  TMemory m;
  if (RMGetRawResource(&m, id, kRawDefault) != 0) {
    ::Debug(module, __LINE__);
    return 1;
  }
  return ReadKeyNames(m.MemPtr(), m.GetSize(), names, module);
}

void AccelToText(const Accel& rec, TString* out) {
  const KeyNameTable& names = showTable();
  TString text;
  TString sep(kGroupAccelShow, "MdSe"_fc);
  const struct {
    uint32_t bit;
    uint32_t word;
  } mods[] = {{kAccelCtrl, "MdCt"_fc}, {kAccelAlt, "MdAl"_fc}, {kAccelShift, "MdSh"_fc}};
  for (const auto& m : mods) {
    if (!(rec.flags & m.bit)) continue;
    text.Append(TString(kGroupAccelShow, m.word));
    text.Append(sep);
  }
  if (rec.key < kKeyNameCount) text.Append(names[rec.key]);
  *out = std::move(text);
}
