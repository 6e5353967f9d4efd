// Test helpers: a time zone set for one scope, and moments given in UTC.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

#include "footing/footing.h"

// Sets TZ (and tzset) for its scope, then puts back the one before.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// The moment at the given UTC date and time.
inline TDate UtcDate(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  const int64_t naive = TCalendar(y, mo, d, h, mi, s, ms).Milliseconds();
  return TDate::FromFileTime(uint64_t((naive + 11644473600000LL) * 10000));
}
