// Option templates: raw host resources of groups of items, categories of groups
// and allows of categories, converted on load (OPTIONFORMAT.md).
#include <cstring>

#include "almo/almoopt.h"
#include "almo/almopint.h"

namespace {

// A four-char code stored as its characters in reading order, made a number in place.
void convert(uint8_t* p) { PutLE32(p, SwapUint32(GetLE32(p))); }

// For these types ref and extra hold four-char codes. For the rest both stay plain numbers, which
// swapping would garble, except the extra of 'loch', which Marshall converts separately.
bool convertsRefAndExtra(uint32_t type) {
  return type == kOptRadio || type == kOptValueCheck || type == kOptSpec || type == kOptSpecPopup ||
         type == "cryp"_fc || type == "cryx"_fc;
}

// Length of a group entry (from its count) or of a list entry (from its count).
size_t entryLength(const uint8_t* p, bool group) {
  // A group is 8 bytes of head plus its items, so 2 items take 104 bytes. A list is the head, its
  // sigs and a zero word, so 3 sigs take 24.
  uint32_t n = GetLE32(p + 4);
  return group ? 8 + kOptItemSize * size_t(n) : 12 + 4 * size_t(n);
}

int marshallList(uint8_t* p, size_t room, size_t* length) {
  if (room < 4) return -1;
  if (GetLE32(p) == 0) {
    *length = 4;
    return 0;
  }
  if (room < 8) return -1;
  convert(p);
  uint32_t n = 0;
  // Sigs are converted until the zero word. Each step first checks that a whole word is left, so a
  // list with no end fails instead of reading past room.
  for (size_t at = 8;; at += 4, ++n) {
    if (at + 4 > room) return -1;
    if (GetLE32(p + at) == 0) break;
    convert(p + at);
  }
  // The count goes over the second word, which lets entryLength step over the entry later without
  // searching for the zero.
  PutLE32(p + 4, n);
  *length = 12 + 4 * size_t(n);
  return 1;
}

}  // namespace

void TOptItem::Reset() { std::memset(b, 0, sizeof b); }

void TOptItem::Marshall(uint8_t* p) {
  // The type has to be converted before it is read below, since it is compared with four-char
  // constants.
  for (size_t off : {kOptKey, kOptType, kOptCondKey2, kOptCondGroup2, kOptCondKey, size_t(44)}) convert(p + off);
  uint32_t type = GetLE32(p + kOptType);
  if (convertsRefAndExtra(type)) convert(p + kOptRef);
  if (convertsRefAndExtra(type) || type == kOptLocation) convert(p + kOptExtra);
}

int TOptGroup::Marshall(uint8_t* p, size_t room, size_t* length) {
  if (room < 4) return -1;
  if (GetLE32(p) == 0) {
    *length = 4;
    return 0;
  }
  if (room < 8) return -1;
  // The count is in host order already. The whole entry is checked against room before the first
  // change.
  size_t len = entryLength(p, true);
  if (len > room) return -1;
  convert(p);
  for (size_t at = 8; at < len; at += kOptItemSize) TOptItem::Marshall(p + at);
  *length = len;
  return 1;
}

int TOptCategory::Marshall(uint8_t* p, size_t room, size_t* length) { return marshallList(p, room, length); }

TOptsTemplate::TOptsTemplate(const TOptsTemplate& o) { *this = o; }

TOptsTemplate& TOptsTemplate::operator=(const TOptsTemplate& o) {
  if (this == &o) return *this;
  copyMemory(o.mem_, &mem_);
  allowOffset_ = o.allowOffset_;
  categoryOffset_ = o.categoryOffset_;
  groups_ = o.groups_;
  categories_ = o.categories_;
  allows_ = o.allows_;
  return *this;
}

int TOptsTemplate::Load(int32_t id) {
  TMemory m;
  if (int r = RMGetRawResource(&m, id, kRawDefault)) {
    DEBUG_FAIL();
    return r;
  }
  auto* p = static_cast<uint8_t*>(m.MemPtr());
  size_t size = m.GetSize(), off = 0;
  // Walks one list from off to past its terminator, counting its entries.
  auto walk = [&](int (*marshall)(uint8_t*, size_t, size_t*), uint32_t* count) {
    *count = 0;
    // Each list must bring its own terminator: running out of bytes counts as corrupt, even right
    // after a whole entry. A zero word adds 4 to off but nothing to the count, so a single group
    // of 2 items puts the categories at 108.
    for (;;) {
      size_t len = 0;
      int k = off < size ? marshall(p + off, size - off, &len) : -1;
      if (k < 0) return false;
      off += len;
      if (k == 0) return true;
      ++*count;
    }
  };
  uint32_t groups, categories, allows;
  if (!walk(TOptGroup::Marshall, &groups)) goto bad;
  categoryOffset_ = uint32_t(off);
  if (!walk(TOptCategory::Marshall, &categories)) goto bad;
  allowOffset_ = uint32_t(off);
  if (!walk(TOptCategory::Marshall, &allows) || off != size) goto bad;
  copyMemory(m, &mem_);
  groups_ = groups;
  categories_ = categories;
  allows_ = allows;
  return 0;
bad:
  DEBUG_FAIL();
  *this = TOptsTemplate();
  return kErrCorrupt;
}

const uint8_t* TOptsTemplate::find(uint32_t sig, size_t from, uint32_t count, bool group) const {
  const auto* p = static_cast<const uint8_t*>(mem_.MemPtr());
  for (uint32_t i = 0; i < count; ++i) {
    if (GetLE32(p + from) == sig) return p + from;
    from += entryLength(p + from, group);
  }
  return nullptr;
}

const uint8_t* TOptsTemplate::Group(uint32_t sig) const { return sig ? find(sig, 0, groups_, true) : nullptr; }
const uint8_t* TOptsTemplate::Category(uint32_t sig) const {
  return sig ? find(sig, categoryOffset_, categories_, false) : nullptr;
}
const uint8_t* TOptsTemplate::Allow(uint32_t sig) const {
  return sig ? find(sig, allowOffset_, allows_, false) : nullptr;
}

uint32_t TOptsTemplate::ListSig(const uint8_t* entry, uint32_t n) {
  // 0 can mark the end because a zero word ends a list on load, so it is never a stored sig.
  return entry && n < GetLE32(entry + 4) ? GetLE32(entry + 8 + 4 * size_t(n)) : 0;
}

bool TOptsTemplate::GroupItem(const uint8_t* group, uint32_t n, TOptItem* out) {
  if (!group || n >= GetLE32(group + 4)) return false;
  std::memcpy(out->b, group + 8 + kOptItemSize * size_t(n), kOptItemSize);
  return true;
}

bool TOptsTemplate::FindItem(uint32_t group, uint32_t key, TOptItem* out) const {
  const uint8_t* g = Group(group);
  TOptItem it;
  // A missing group is null, which GroupItem refuses at once. Where several items match, the first
  // in the template's order wins.
  for (uint32_t i = 0; GroupItem(g, i, &it); ++i) {
    if (it.key() == key || (it.ValueUnderRef() && it.ref() == key)) {
      *out = it;
      return true;
    }
  }
  return false;
}
