// Description templates: raw host resources of 32-byte items (SPECFORMAT.md).
#include "almo/almocsp.h"
#include "almo/almopint.h"

namespace {

// Loads templates made of an 8-byte header and 32-byte items, and hands out items by index. Load
// checks the layout and converts the big-endian words once, so Count and Lookup can read the kept
// bytes directly.
constexpr uint32_t kDescHeader = 8;
constexpr uint32_t kDescItemSize = 32;

// A big-endian word made host order in place.
void swapWord(uint8_t* p) { PutLE32(p, SwapUint32(GetLE32(p))); }

}  // namespace

// Swapping twice restores the stored order, so this must run exactly once per item.
void DescTemplateItem::Marshall(uint8_t* item) {
  for (int w : {0, 1, 3, 5, 6}) swapWord(item + 4 * w);
}

TDescTemplate::TDescTemplate(const TDescTemplate& o) { copyMemory(o.mem_, &mem_); }

TDescTemplate& TDescTemplate::operator=(const TDescTemplate& o) {
  if (this != &o) copyMemory(o.mem_, &mem_);
  return *this;
}

int TDescTemplate::Load(int32_t id) {
  TMemory m;
  if (int r = RMGetRawResource(&m, id, kRawDefault)) return r;
  size_t size = m.GetSize();
  // The first test keeps the unsigned subtraction from wrapping. A size of 72 leaves 64 bytes, so
  // the count must be 2.
  if (size < kDescHeader || (size - kDescHeader) % kDescItemSize) return -1;
  auto* p = static_cast<uint8_t*>(m.MemPtr());
  swapWord(p);
  uint32_t n = GetLE32(p + 4);
  if (n != (size - kDescHeader) / kDescItemSize) return -1;
  for (uint32_t i = 0; i < n; ++i) DescTemplateItem::Marshall(p + kDescHeader + kDescItemSize * i);
  // mem_ is replaced only after every check, so a failed load keeps the earlier template.
  copyMemory(m, &mem_);
  return 0;
}

uint32_t TDescTemplate::Count() const {
  return mem_.GetSize() >= kDescHeader ? GetLE32(static_cast<const uint8_t*>(mem_.MemPtr()) + 4) : 0;
}

void TDescTemplate::Lookup(uint32_t index, DescTemplateItem* out) const {
  *out = DescTemplateItem{};
  if (index >= Count()) {
    DEBUG_FAIL();
    return;
  }
  // Item 1 starts at byte 8 + 32 = 40.
  const uint8_t* q = static_cast<const uint8_t*>(mem_.MemPtr()) + kDescHeader + kDescItemSize * index;
  for (int w = 0; w < 8; ++w) out->w[w] = GetLE32(q + 4 * w);
}
