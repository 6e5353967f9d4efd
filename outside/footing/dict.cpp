// Word-to-word tables that keep definition order.
#include "footing.h"

#include <unordered_map>
#include <vector>

// Maps word keys to word values and keeps the entries in the order they were first defined. A
// vector holds the entries and a hash map gives each key's position in it, so the two must change
// together. Only Lookup goes on to the parent tables; the other operations see just the table's
// own entries. Walks register with their table, which adjusts them on removals and detaches them
// when it is destroyed.
struct TDict::Impl {
  struct Entry {
    intptr_t key;
    intptr_t value;
  };
  std::vector<Entry> entries;                  // in definition order
  std::unordered_map<intptr_t, size_t> index;  // key -> position in entries
  std::vector<TDictIter*> walks;               // walks under way, moved on removals
};

TDict::TDict(TDict* parent) : impl_(new Impl), parent_(parent) {}

TDict::~TDict() {
  for (TDictIter* w : impl_->walks) w->dict_ = nullptr;
  delete impl_;
}

// The nearest table that defines the key wins, even with the value 0. A result of 0 can therefore
// also mean the key is missing; LookupOwn tells the two apart for one table.
intptr_t TDict::Lookup(intptr_t key) const {
  for (const TDict* d = this; d; d = d->parent_) {
    intptr_t value;
    if (d->LookupOwn(key, &value)) return value;
  }
  return 0;
}

bool TDict::LookupOwn(intptr_t key, intptr_t* value) const {
  auto it = impl_->index.find(key);
  if (it == impl_->index.end()) return false;
  if (value) *value = impl_->entries[it->second].value;
  return true;
}

void TDict::Define(intptr_t key, intptr_t value) {
  auto [it, added] = impl_->index.try_emplace(key, impl_->entries.size());
  if (added)
    impl_->entries.push_back({key, value});
  else
    impl_->entries[it->second].value = value;  // a redefinition keeps its place
}

bool TDict::Undefine(intptr_t key) {
  auto it = impl_->index.find(key);
  if (it == impl_->index.end()) return false;
  // Copied out first, because the erase below invalidates the iterator.
  size_t pos = it->second;
  impl_->index.erase(it);
  impl_->entries.erase(impl_->entries.begin() + static_cast<ptrdiff_t>(pos));
  // Later entries have moved down one place: removing position 1 of 4 gives the old positions 2
  // and 3 the indexes 1 and 2.
  for (size_t i = pos; i < impl_->entries.size(); ++i)
    impl_->index[impl_->entries[i].key] = i;
  // A walk past the removed entry keeps its place among the others.
  for (TDictIter* w : impl_->walks)
    if (static_cast<size_t>(w->pos_) > pos) --w->pos_;
  return true;
}

intptr_t TDict::Find(intptr_t value) const {
  for (const auto& e : impl_->entries)
    if (e.value == value) return e.key;
  return 0;
}

int TDict::Count() const { return static_cast<int>(impl_->entries.size()); }

intptr_t TDict::KeyAt(int i) const {
  if (i < 0 || i >= Count()) return 0;
  return impl_->entries[static_cast<size_t>(i)].key;
}

intptr_t TDict::ValueAt(int i) const {
  if (i < 0 || i >= Count()) return 0;
  return impl_->entries[static_cast<size_t>(i)].value;
}

TDictIter::TDictIter(const TDict& dict) : dict_(&dict) { dict.impl_->walks.push_back(this); }

TDictIter::~TDictIter() {
  if (!dict_) return;
  auto& walks = dict_->impl_->walks;
  std::erase(walks, this);
}

// The count is read on each call, so entries defined during the walk are visited too.
bool TDictIter::Next(intptr_t* key, intptr_t* value) {
  if (!dict_ || pos_ >= dict_->Count()) return false;
  const auto& e = dict_->impl_->entries[static_cast<size_t>(pos_++)];
  if (key) *key = e.key;
  if (value) *value = e.value;
  return true;
}
