// TDate: moments as Windows file times, from a clock tests can set.
#include <atomic>
#include <ctime>

#include "footing.h"

namespace {

// Seconds from 1601-01-01 to 1970-01-01, and to 1904-01-01.
constexpr uint64_t kEpochGap = 11644473600ULL;
constexpr uint64_t kMacEpochGap = 9561628800ULL;
constexpr uint64_t kTicks = 10000000ULL;  // file-time units a second

uint64_t systemNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return (uint64_t(now.tv_sec) + kEpochGap) * 10000000ULL + uint64_t(now.tv_nsec) / 100;
}

std::atomic<DateClockFn> gClock{nullptr};

}  // namespace

void DateSetClock(DateClockFn fn) { gClock.store(fn); }

void TDate::SetToCurrent() {
  DateClockFn fn = gClock.load();
  ft_ = fn ? fn() : systemNow();
}

TDate TDate::FromMacDateTime(uint32_t seconds) {
  return FromFileTime(seconds == 0 ? 0 : (kMacEpochGap + seconds) * kTicks);
}

uint32_t TDate::ToMacDateTime() const {
  const uint64_t s = ft_ / kTicks;
  if (ft_ == 0 || s <= kMacEpochGap || s - kMacEpochGap > UINT32_MAX) return 0;
  return uint32_t(s - kMacEpochGap);
}
