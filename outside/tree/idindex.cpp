// Node references by identity, in an open-addressed table with linear probing.
#include "tree/tree.h"

size_t TreeIdIndex::Home(uint64_t id) const {
  id ^= id >> 33;  // spreads close identities over the table
  id *= 0xff51afd7ed558ccdULL;
  id ^= id >> 33;
  return size_t(id) & (slots_.size() - 1);
}

void TreeIdIndex::Reserve(size_t n) {
  size_t size = 16;
  while (size * 7 / 10 < n) size *= 2;
  if (size <= slots_.size()) return;
  std::vector<Slot> old(size, Slot{0, 0});
  old.swap(slots_);
  used_ = 0;
  for (const Slot& s : old)
    if (s.ref != 0) Set(s.id, s.ref);
}

int32_t TreeIdIndex::Find(uint64_t id) const {
  if (slots_.empty()) return 0;
  for (size_t i = Home(id);; i = (i + 1) & (slots_.size() - 1)) {
    if (slots_[i].ref == 0) return 0;
    if (slots_[i].id == id) return slots_[i].ref;
  }
}

void TreeIdIndex::Set(uint64_t id, int32_t ref, bool replace) {
  if (ref == 0) return;
  if ((used_ + 1) * 10 > slots_.size() * 7) Reserve(used_ + 1);
  size_t i = Home(id);
  for (; slots_[i].ref != 0; i = (i + 1) & (slots_.size() - 1)) {
    if (slots_[i].id == id) {
      if (replace) slots_[i].ref = ref;
      return;
    }
  }
  slots_[i] = Slot{id, ref};
  ++used_;
}

void TreeIdIndex::Erase(uint64_t id, int32_t ref) {
  if (slots_.empty()) return;
  const size_t mask = slots_.size() - 1;
  size_t i = Home(id);
  for (; slots_[i].ref != 0 && slots_[i].id != id; i = (i + 1) & mask) {
  }
  if (slots_[i].ref == 0 || slots_[i].ref != ref) return;
  // Backward shift: later slots of the probe run move into the gap when their home
  // lies at or before it.
  size_t gap = i;
  for (size_t j = (gap + 1) & mask; slots_[j].ref != 0; j = (j + 1) & mask) {
    const size_t home = Home(slots_[j].id);
    if (((j - home) & mask) >= ((j - gap) & mask)) {
      slots_[gap] = slots_[j];
      gap = j;
    }
  }
  slots_[gap] = Slot{0, 0};
  --used_;
}
