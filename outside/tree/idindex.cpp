// Node references by identity, in an open-addressed table with linear probing.
#include "tree/tree.h"

uint32_t TreeIdIndex::Tag(uint64_t id) {
  // Runs of eight identities share a spread home: identities handed out in turn land
  // side by side, so adding and reading a tree in order stays within a few cache lines.
  uint64_t run = id >> 3;
  run ^= run >> 33;
  run *= 0xff51afd7ed558ccdULL;
  run ^= run >> 33;
  return uint32_t(run) << 3 | uint32_t(id & 7);
}

void TreeIdIndex::Place(Slot s) {
  size_t i = Home(s.tag);
  while (slots_[i].ref != 0) i = (i + 1) & (slots_.size() - 1);
  slots_[i] = s;
}

void TreeIdIndex::Reserve(size_t n) {
  size_t size = 16;
  while (size * 7 / 10 < n) size *= 2;
  if (size <= slots_.size()) return;
  MemVector<Slot> old(size, Slot{0, 0});
  old.swap(slots_);
  for (const Slot& s : old)
    if (s.ref != 0) Place(s);
}

int32_t TreeIdIndex::Find(uint64_t id) const {
  if (slots_.empty()) return 0;
  const uint32_t tag = Tag(id);
  for (size_t i = Home(tag);; i = (i + 1) & (slots_.size() - 1)) {
    const Slot& s = slots_[i];
    if (s.ref == 0) return 0;
    if (s.tag == tag && holds_(owner_, s.ref, id)) return s.ref;
  }
}

void TreeIdIndex::Set(uint64_t id, int32_t ref, bool replace) {
  if (ref == 0) return;
  if ((used_ + 1) * 10 > slots_.size() * 7) Reserve(used_ + 1);
  const uint32_t tag = Tag(id);
  size_t i = Home(tag);
  for (; slots_[i].ref != 0; i = (i + 1) & (slots_.size() - 1)) {
    Slot& s = slots_[i];
    if (s.tag == tag && (s.ref == ref || holds_(owner_, s.ref, id))) {
      if (replace) s.ref = ref;
      return;
    }
  }
  slots_[i] = Slot{tag, ref};
  ++used_;
}

void TreeIdIndex::Erase(uint64_t id, int32_t ref) {
  if (slots_.empty() || ref == 0) return;
  const size_t mask = slots_.size() - 1;
  const uint32_t tag = Tag(id);
  size_t i = Home(tag);
  for (; slots_[i].ref != 0 && !(slots_[i].tag == tag && slots_[i].ref == ref); i = (i + 1) & mask) {
  }
  if (slots_[i].ref == 0) return;
  // Backward shift: later slots of the probe run move into the gap when their home
  // lies at or before it.
  size_t gap = i;
  for (size_t j = (gap + 1) & mask; slots_[j].ref != 0; j = (j + 1) & mask) {
    const size_t home = Home(slots_[j].tag);
    if (((j - home) & mask) >= ((j - gap) & mask)) {
      slots_[gap] = slots_[j];
      gap = j;
    }
  }
  slots_[gap] = Slot{0, 0};
  --used_;
}
