// Queries put to the user: with no window system here, an installed answerer replies.
#include <atomic>

#include "footing.h"

namespace {
std::atomic<QueryAnswerer> gAnswerer{nullptr};
}

void SetQueryAnswerer(QueryAnswerer fn) { gAnswerer.store(fn); }

int Queryf(int kind, const intptr_t* words) {
  QueryAnswerer fn = gAnswerer.load();
  if (!fn) return kQueryCancelled;
  static const intptr_t kNoWords[10] = {};
  return fn(kind, words ? words : kNoWords);
}
