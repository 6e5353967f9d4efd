#include "testutil.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace testclock {

namespace {
std::atomic<uint64_t> gOffset{0};
thread_local int tWatch = 0;  // 0: not watched, 1: watched, 2: watched and has read
std::mutex gMu;
std::condition_variable gCv;
uint64_t gReads = 0;
uint64_t gWatchers = 0;

uint64_t Now() {
  using namespace std::chrono;
  auto real = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  uint64_t now = static_cast<uint64_t>(real) + gOffset.load();
  // Counted after the value is taken, so a reader seen here holds this value.
  if (tWatch) {
    std::lock_guard<std::mutex> lock(gMu);
    ++gReads;
    if (tWatch == 1) {
      tWatch = 2;
      ++gWatchers;
    }
    gCv.notify_all();
  }
  return now;
}

::testing::AssertionResult WaitFor(const uint64_t& counter, uint64_t n, const char* what) {
  std::unique_lock<std::mutex> lock(gMu);
  if (gCv.wait_for(lock, std::chrono::milliseconds(kWait), [&] { return counter >= n; }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " " << counter << ", expected " << n;
}
}  // namespace

void Install() {
  {
    std::lock_guard<std::mutex> lock(gMu);
    gReads = 0;
    gWatchers = 0;
  }
  WinSetClock(Now);
}

void Remove() { WinSetClock(nullptr); }

void Advance(uint64_t ms) {
  gOffset += ms;
  WinClockChanged();
}

void Watch() { tWatch = 1; }

uint64_t WatchedReads() {
  std::lock_guard<std::mutex> lock(gMu);
  return gReads;
}

::testing::AssertionResult WaitWatchedReads(uint64_t n) {
  return WaitFor(gReads, n, "watched clock reads");
}

::testing::AssertionResult WaitWatchers(uint64_t n) {
  return WaitFor(gWatchers, n, "watched threads that read the clock");
}

}  // namespace testclock

namespace {
unsigned RunJob(void* p) {
  std::unique_ptr<std::function<unsigned()>> job(static_cast<std::function<unsigned()>*>(p));
  return (*job)();
}
}  // namespace

HANDLE Spawn(std::function<unsigned()> f, DWORD* id, DWORD flags) {
  auto* job = new std::function<unsigned()>(std::move(f));
  HANDLE h = BeginThread(RunJob, job, flags, id);
  if (!h) delete job;
  return h;
}

::testing::AssertionResult Signalled(HANDLE h) {
  DWORD r = WaitForSingleObject(h, kWait);
  if (r == WAIT_OBJECT_0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "wait answered " << r;
}

::testing::AssertionResult Finish(HANDLE thread, DWORD* code) {
  ::testing::AssertionResult ended = Signalled(thread);
  if (!ended) return ended << " (thread still running)";
  if (code && !GetExitCodeThread(thread, code))
    return ::testing::AssertionFailure() << "no exit code";
  if (!CloseHandle(thread)) return ::testing::AssertionFailure() << "close failed";
  return ::testing::AssertionSuccess();
}

bool EnsureClass(const char16_t* name, WNDPROC proc) {
  WNDCLASS wc{0, proc, name};
  return RegisterClass(&wc) != 0 || GetLastError() == 1410;
}

::testing::AssertionResult Pump::Start(const char16_t* className) {
  HANDLE ready = CreateEvent(1, 0);
  thread = Spawn(
      [this, ready, className] {
        hwnd = CreateWindow(className, u"pump", 0, 0, 0, 0, 0, nullptr, nullptr);
        SetEvent(ready);
        if (!hwnd) return 1u;
        MSG m;
        while (GetMessage(&m, nullptr, 0, 0) > 0) DispatchMessage(&m);
        DestroyWindow(hwnd);
        return 0u;
      },
      &id);
  ::testing::AssertionResult started = Signalled(ready);
  CloseHandle(ready);
  if (!started) return started;
  if (!hwnd) return ::testing::AssertionFailure() << "pump window not created";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Pump::Stop() {
  if (!PostThreadMessage(id, WM_QUIT, 0, 0))
    return ::testing::AssertionFailure() << "pump thread gone";
  return Finish(thread);
}
