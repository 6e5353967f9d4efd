// Helpers shared by the windows tests: an injected clock, thread helpers and
// a thread that pumps messages for one window.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "windows/windows.h"

// Bound on any wait for something a test expects; reaching it fails the test.
constexpr DWORD kWait = 10000;
// Timer periods: long enough that real time never reaches them during a test.
constexpr uint64_t kHour = 3600ull * 1000;

// The test clock: monotonic time plus an offset that tests move forward.
namespace testclock {
void Install();
void Remove();
// Moves the clock forward and wakes the library's sleepers.
void Advance(uint64_t ms);
// Marks the calling thread as watched: its clock reads are counted, so
// another thread can tell it has consulted the clock (e.g. taken a deadline).
void Watch();
// Clock reads by watched threads so far.
uint64_t WatchedReads();
// Waits until watched threads have read the clock n times in all.
::testing::AssertionResult WaitWatchedReads(uint64_t n);
// Waits until n watched threads have each read the clock.
::testing::AssertionResult WaitWatchers(uint64_t n);
}  // namespace testclock

// Every test runs with the test clock installed.
class WinTest : public ::testing::Test {
 protected:
  void SetUp() override { testclock::Install(); }
  void TearDown() override { testclock::Remove(); }
};

// Runs f on a BeginThread thread; answers its handle.
HANDLE Spawn(std::function<unsigned()> f, DWORD* id = nullptr, DWORD flags = 0);
// Waits for a thread to end, reads its exit code into *code, closes the handle.
::testing::AssertionResult Finish(HANDLE thread, DWORD* code = nullptr);
// Waits for h to be signalled.
::testing::AssertionResult Signalled(HANDLE h);

// Registers a class once per process; answers whether it is registered.
bool EnsureClass(const char16_t* name, WNDPROC proc);

// A thread owning one window of a class, dispatching its messages until WM_QUIT.
struct Pump {
  HANDLE thread = nullptr;
  DWORD id = 0;
  HWND hwnd = nullptr;

  ::testing::AssertionResult Start(const char16_t* className);
  ::testing::AssertionResult Stop();
};
