// TCursor: which cursor shows, kept without a window system.
#include <atomic>

#include "footing.h"

namespace {
// Lock-free process-wide state; 0 means no override.
std::atomic<int32_t> gSelected{TCursor::kArrow};
std::atomic<int32_t> gOverride{0};
std::atomic<bool> gWatch{false};
}  // namespace

void TCursor::Select() const { gSelected.store(id_); }

void TCursor::SetOverride() const { gOverride.store(id_); }

void TCursor::ClearOverride() { gOverride.store(0); }

void TCursor::_setwatch() { gWatch.store(true); }

void TCursor::_clearwatch() { gWatch.store(false); }

int32_t TCursor::Shown() {
  if (int32_t o = gOverride.load()) return o;
  return gWatch.load() ? kWatch : gSelected.load();
}
