// Raw resources served by the host.
#include <atomic>
#include <string>

#include "footing.h"

namespace {
// Fetches bytes through a host callback into a string, then resizes and fills the caller's block;
// a missing or failing source leaves that block untouched.
std::atomic<RawResourceFn> gRawSource{nullptr};
}

void RMSetRawSource(RawResourceFn fn) { gRawSource.store(fn); }

int RMGetRawResource(TMemory* m, int32_t id, int32_t type) {
  if (!m) return kErrBadArgument;
  std::string bytes;
  RawResourceFn fn = gRawSource.load();
  if (!fn || !fn(type, id, &bytes)) return kErrNoResource;
  if (!m->SetSize(bytes.size())) return kErrNoMemory;
  BlockMove(bytes.data(), m->MemPtr(), bytes.size());
  return 0;
}
