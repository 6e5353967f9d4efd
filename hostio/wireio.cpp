// The writer and reader of flat wire records.
#include "hostio/wireio.h"

#include <algorithm>
#include <cstdio>

#include "hostio/internal.h"

namespace hostio {

// Frames flat records behind a 32-bit total and keeps a failure in result_, which turns later
// field calls into no-ops. WireOut settles the room for the whole record in its constructor,
// whereas WireIn needs a Block call before its fields, since Field does not compare with left_.
// Finish comes last and gives the total or the failure.
WireOut::WireOut(void* dest, int size, int total)
    : at_(static_cast<unsigned char*>(dest)), end_(at_ + total), result_(total) {
  if (!dest || total < 4 || size < total) {
    result_ = kHioWireNoRoom;
    return;
  }
  PutLE32(at_, uint32_t(total));
  at_ += 4;
}

WireIn::WireIn(const char* record, const void* src, int size) : record_(record), size_(size) {
  if (!src || size < -1 || (size >= 0 && size < 4)) {
    Refuse(nullptr, 4, size, kHioWireShort);
    return;
  }
  at_ = static_cast<const unsigned char*>(src);
  total_ = int(GetLE32(at_));
  if (total_ < 4) {
    Refuse(nullptr, total_, size, kHioWireShort);
    return;
  }
  at_ += 4;
  // With a total of 40 and 24 bytes given, 20 are left to read; Finish then refuses the record.
  left_ = (size < 0 ? total_ : std::min(total_, size)) - 4;
}

bool WireIn::Room(int bytes, const char* part) {
  if (result_ < 0) return false;
  if (left_ >= bytes) return true;
  Refuse(part, bytes, left_, kHioWireShort);
  return false;
}

void WireIn::Block(int bytes, const char* part) { Room(bytes, part); }

int WireIn::Finish() {
  if (result_ == 0 && size_ >= 0 && total_ > size_) Refuse(nullptr, total_, size_, kHioWireShort);
  return result_ < 0 ? result_ : total_;
}

void WireIn::Refuse(const char* part, int elsize, int sz, int code) {
  result_ = code;
  char line[160];
  // The doubled percent signs come out of this pass as %d, for DebugLogf to fill.
  if (part) std::snprintf(line, sizeof line, "%s::NetImport (%s) - elsize %%d, sz %%d", record_, part);
  else std::snprintf(line, sizeof line, "%s::NetImport - elsize %%d, sz %%d", record_);
  DebugLogf(3, line, elsize, sz);
}

}  // namespace hostio
