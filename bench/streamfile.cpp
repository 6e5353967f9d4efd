// Entry heads of the benchmarks' file of stored streams, field by field.
#include "bench/streamfile.h"

#include "hostio/endian.h"

namespace bench {

using hostio::GetLE16;
using hostio::GetLE64;
using hostio::PutLE16;
using hostio::PutLE64;

void PutEntryHead(const EntryHead& h, std::vector<unsigned char>* out) {
  size_t at = out->size();
  out->resize(at + kEntryHeadFixed + 2 * h.path.size());
  unsigned char* p = out->data() + at;
  p[0] = uint8_t(h.kind);
  PutLE64(p + kEntryLengthAt, h.streamLength);
  // The length is in bytes, not UTF-16 units: a path of 5 units stores 10 here and makes a head of
  // 21 bytes.
  PutLE16(p + 9, uint16_t(2 * h.path.size()));
  for (size_t i = 0; i < h.path.size(); ++i) PutLE16(p + kEntryHeadFixed + 2 * i, h.path[i]);
}

// Checks the kind and the path length before asking for the whole path, so damage gives -1 and not
// a request for more bytes. h is written only once the head is complete.
long GetEntryHead(const unsigned char* p, size_t n, EntryHead* h) {
  if (n < kEntryHeadFixed) return 0;
  if (p[0] != uint8_t(EntryKind::kFolder) && p[0] != uint8_t(EntryKind::kFile)) return -1;
  size_t pathBytes = GetLE16(p + 9);
  if (pathBytes == 0 || pathBytes % 2) return -1;
  if (n < kEntryHeadFixed + pathBytes) return 0;
  h->kind = EntryKind(p[0]);
  h->streamLength = GetLE64(p + kEntryLengthAt);
  h->path.resize(pathBytes / 2);
  for (size_t i = 0; i < h->path.size(); ++i)
    h->path[i] = char16_t(GetLE16(p + kEntryHeadFixed + 2 * i));
  return long(kEntryHeadFixed + pathBytes);
}

}  // namespace bench
