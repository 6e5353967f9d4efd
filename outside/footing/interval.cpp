// Intervals and tickers on the window layer's clock.
#include "footing.h"
#include "windows/windows.h"

// Holds intervals as one signed count of milliseconds, and measures tickers as the difference of
// two GetTickCount readings.
TInterval::TInterval(int32_t days, int32_t hours, int32_t minutes, int32_t seconds, int32_t ms)
    : ms_((((int64_t(days) * 24 + hours) * 60 + minutes) * 60 + seconds) * 1000 + ms) {}

TInterval TInterval::FromMilliseconds(int64_t ms) {
  TInterval t;
  t.ms_ = ms;
  return t;
}

TTicker::TTicker(uint32_t id) : id_(id), start_(GetTickCount()) {}

void TTicker::Reset() { start_ = GetTickCount(); }

// Unsigned subtraction stays right across one wrap of the tick count.
uint32_t TTicker::GetMilliseconds() const { return GetTickCount() - start_; }
