// For tests of the program: its date clock started at a given local time.
#pragma once

#include <string>

constexpr char kTestClockVariable[] = "KESTRUM_TEST_CLOCK";

// When the environment names KESTRUM_TEST_CLOCK as "YYYY-MM-DD HH:MM:SS" (local
// time), the date clock starts there and runs at the system clock's pace. 0 (set, or
// not named), or -1 with *why for a value of another form.
int HostTestClockFromEnvironment(std::string* why);
