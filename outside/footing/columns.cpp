// Column lists: the columns of a multi-column list read from a host resource.
#include <new>

#include "footing.h"

namespace {

constexpr size_t kHeadSize = 8;     // count, height
constexpr size_t kFixedSize = 30;   // a record's fields before its caption's units

}  // namespace

int TColumnList::Parse(const void* bytes, size_t size) {
  Free();
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  if (!p || size < kHeadSize) return kErrCorrupt;
  const uint32_t count = GetLE32(p);
  const int32_t height = int32_t(GetLE32(p + 4));
  if (height < 0) return kErrCorrupt;
  // Each record takes at least 32 bytes, so a count the bytes cannot hold is damage.
  if (count > (size - kHeadSize) / 32) return kErrCorrupt;
  std::vector<TColumnDim> columns;
  try {
    columns.reserve(count);
    size_t at = kHeadSize;
    for (uint32_t i = 0; i < count; ++i) {
      if (size - at < kFixedSize) return kErrCorrupt;
      const uint8_t* r = p + at;
      TColumnDim d;
      d.id = GetLE32(r);
      d.width = int32_t(GetLE32(r + 4));
      d.defaultWidth = int32_t(GetLE32(r + 8));
      d.minWidth = int32_t(GetLE32(r + 12));
      d.maxWidth = int32_t(GetLE32(r + 16));
      d.flags = GetLE32(r + 20);
      d.object = intptr_t(GetLE32(r + 24));
      const size_t units = GetLE16(r + 28);
      const size_t recSize = (kFixedSize + 2 * units + 3) & ~size_t(3);
      if (size - at < recSize) return kErrCorrupt;
      std::u16string caption(units, u'\0');
      for (size_t k = 0; k < units; ++k) caption[k] = char16_t(GetLE16(r + kFixedSize + 2 * k));
      for (size_t k = kFixedSize + 2 * units; k < recSize; ++k)
        if (r[k] != 0) return kErrCorrupt;  // padding is zero
      d.caption = TString(std::move(caption));
      columns.push_back(std::move(d));
      at += recSize;
    }
    if (at != size) return kErrCorrupt;  // bytes after the last record
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  }
  columns_ = std::move(columns);
  height_ = height;
  return 0;
}

int TColumnList::Load(int32_t id) {
  Free();
  TMemory m;
  if (int err = RMGetRawResource(&m, id, kResColumnList)) return err;
  return Parse(m.MemPtr(), m.GetSize());
}

void TColumnList::Free() {
  std::vector<TColumnDim>().swap(columns_);
  height_ = 0;
}

int TColumnList::Lookup(int32_t index, TColumnDim* dim) const {
  if (!dim || index < 0 || size_t(index) >= columns_.size()) return kErrBadArgument;
  *dim = columns_[size_t(index)];
  return 0;
}
