// The program's date clock for tests (testclock.h).
#include "testclock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "footing/footing.h"

namespace {

uint64_t gStart = 0;  // the file time the clock starts at
// Steady reading paired with gStart, so setting the system's wall clock does not move the test
// clock.
std::chrono::steady_clock::time_point gSince;

uint64_t testNow() {
  const auto passed = std::chrono::steady_clock::now() - gSince;
  // File times count 100 ns units, hence the factor 10: one second is 1,000,000 microseconds and
  // adds 10,000,000.
  return gStart + uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(passed).count()) * 10;
}

}  // namespace

int HostTestClockFromEnvironment(std::string* why) {
  const char* value = std::getenv(kTestClockVariable);
  if (!value) return 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, end = 0;
  // %n is not counted among the six conversions; it stores the length read, so text after the
  // seconds fails.
  if (std::sscanf(value, "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &end) != 6 || value[end] != '\0' ||
      y < 1990 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0) {
    *why = std::string(kTestClockVariable) + " is not a local time YYYY-MM-DD HH:MM:SS";
    return -1;
  }
  gStart = TCalendar(y, mo, d, h, mi, s, 0).ToDate().ToFileTime();
  gSince = std::chrono::steady_clock::now();
  // Installed last, since testNow reads both gStart and gSince.
  DateSetClock(testNow);
  return 0;
}
