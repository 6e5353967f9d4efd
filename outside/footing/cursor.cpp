// TCursor: which cursor shows; the installed hook shows it.
#include <atomic>

#include "footing.h"

namespace {
// Lock-free process-wide state; 0 means no override.
std::atomic<int32_t> gSelected{TCursor::kArrow};
std::atomic<int32_t> gOverride{0};
std::atomic<bool> gWatch{false};
std::atomic<TCursor::ShownHook> gShownHook{nullptr};

// Runs after every store, so the hook receives the cursor that results from all the state, even if
// it is the same as before.
void changed() {
  if (TCursor::ShownHook fn = gShownHook.load()) fn(TCursor::Shown());
}
}  // namespace

void TCursor::HookShown(ShownHook fn) { gShownHook.store(fn); }

void TCursor::Select() const { gSelected.store(id_), changed(); }

void TCursor::SetOverride() const { gOverride.store(id_), changed(); }

void TCursor::ClearOverride() { gOverride.store(0), changed(); }

void TCursor::_setwatch() { gWatch.store(true), changed(); }

void TCursor::_clearwatch() { gWatch.store(false), changed(); }

// An override wins over the watch, and the watch over the selected cursor. Selecting during a
// watch is remembered and shows once the watch is cleared.
int32_t TCursor::Shown() {
  if (int32_t o = gOverride.load()) return o;
  return gWatch.load() ? kWatch : gSelected.load();
}
