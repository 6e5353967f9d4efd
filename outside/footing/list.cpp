// Lists: TList of words and RNList of refnums.
#include "footing.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

// Keeps two kinds of list: pointer-sized words in a vector, and 32-bit numbers packed as
// little-endian bytes in a resizable memory block. Reading a position out of range gives 0 in
// both, which looks the same as a stored 0, so callers that care compare with the count. Removing
// numbers by value goes through one in-place pass that then shrinks the block.
struct TList::Impl {
  std::vector<intptr_t> words;
};

TList::TList() : impl_(new Impl) {}

TList::~TList() { delete impl_; }

int TList::Count() const { return static_cast<int>(impl_->words.size()); }

intptr_t TList::At(int i) const { return i >= 0 && i < Count() ? impl_->words[static_cast<size_t>(i)] : 0; }

bool TList::Set(int i, intptr_t w) {
  if (i < 0 || i >= Count()) return false;
  impl_->words[static_cast<size_t>(i)] = w;
  return true;
}

void TList::Insert(int i, intptr_t w) {
  // A position out of range appends: with three entries, both -1 and 7 become 3.
  if (i < 0 || i > Count()) i = Count();
  impl_->words.insert(impl_->words.begin() + i, w);
}

int TList::Find(intptr_t w) const {
  auto it = std::find(impl_->words.begin(), impl_->words.end(), w);
  return it == impl_->words.end() ? -1 : static_cast<int>(it - impl_->words.begin());
}

bool TList::RemoveAt(int i) {
  if (i < 0 || i >= Count()) return false;
  impl_->words.erase(impl_->words.begin() + i);
  return true;
}

namespace {

const uint8_t* bytesOf(const RNList& l) { return static_cast<const uint8_t*>(l.MemPtr()); }

// Keeps the entries of l for which keep(entry) holds, in order: the number dropped.
template <class Keep>
int32_t keepOnly(RNList* l, Keep keep) {
  auto* p = static_cast<uint8_t*>(l->MemPtr());
  int32_t n = l->Count(), kept = 0;
  for (int32_t i = 0; i < n; ++i) {
    uint32_t v = GetLE32(p + 4 * i);
    // kept never passes i, so a write cannot hit an unread entry. Dropping 5 from 4, 5, 6 puts 6
    // in slot 1, cuts the block to 8 bytes and returns 1.
    if (keep(static_cast<int32_t>(v))) PutLE32(p + 4 * kept++, v);
  }
  // A smaller block never fails to fit; the check guards the count all the same.
  if (!l->SetSize(4 * static_cast<size_t>(kept))) DEBUG_FAIL();
  return n - kept;
}

}  // namespace

int32_t RNList::Enum(int32_t i) const {
  return i >= 0 && i < Count() ? static_cast<int32_t>(GetLE32(bytesOf(*this) + 4 * i)) : 0;
}

int32_t RNList::Find(int32_t x) const {
  for (int32_t i = 0, n = Count(); i < n; ++i)
    if (Enum(i) == x) return i;
  return -1;
}

int RNList::Add(int32_t x) {
  size_t old = GetSize();
  if (!SetSize(old + 4)) return kErrNoMemory;
  PutLE32(static_cast<uint8_t*>(MemPtr()) + old, static_cast<uint32_t>(x));
  return 0;
}

int32_t RNList::Del(int32_t x) {
  return keepOnly(this, [x](int32_t v) { return v != x; });
}

int RNList::Copy(RNList* to) const {
  if (to == this) return 0;
  // Only whole entries are copied: a block of 10 bytes gives 8.
  size_t n = GetSize() & ~size_t(3);
  if (!to->SetSize(n)) return kErrNoMemory;
  BlockMove(MemPtr(), to->MemPtr(), n);
  return 0;
}

int RNList::Append(RNList* to) const {
  // Both sizes are taken before the resize, since to may be this list: two entries appended to
  // themselves give add 8 and old 8.
  size_t add = GetSize() & ~size_t(3), old = to->GetSize();
  if (!add) return 0;
  if (!to->SetSize(old + add)) return kErrNoMemory;
  // Read after the resize: to may be this list, whose block has moved.
  BlockMove(MemPtr(), static_cast<uint8_t*>(to->MemPtr()) + old, add);
  return 0;
}

int32_t RNList::Remove(RNList* from) const {
  // The values are gathered before from changes, so from may be this list, which then ends up
  // empty.
  std::unordered_set<int32_t> drop;
  for (int32_t i = 0, n = Count(); i < n; ++i) drop.insert(Enum(i));
  return keepOnly(from, [&drop](int32_t v) { return !drop.count(v); });
}
