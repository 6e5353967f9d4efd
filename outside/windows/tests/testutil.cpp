/*
 * Feeds the library a clock that tests can move, runs closures as library threads, keeps a pump
 * thread for one window and maps drives over temporary folders. Clock reads by watched threads are
 * counted under gMu, so a test can wait until a thread has read the time and only then advance it.
 * The waits for clock reads and for handles give up after kWait, which turns a hang into a failed
 * assertion.
 */
#include "testutil.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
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
    // Only a thread's first read after Watch moves it from 1 to 2: five reads add 5 to gReads but
    // 1 to gWatchers.
    if (tWatch == 1) {
      tWatch = 2;
      ++gWatchers;
    }
    gCv.notify_all();
  }
  return now;
}

::testing::AssertionResult WaitFor(const uint64_t& counter, uint64_t n, const char* what) {
  // The counter must be one that gMu guards, since the predicate reads it under this lock.
  std::unique_lock<std::mutex> lock(gMu);
  if (gCv.wait_for(lock, std::chrono::milliseconds(kWait), [&] { return counter >= n; }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " " << counter << ", expected " << n;
}
}  // namespace

void Install() {
  {
    // Counters restart for each test, but gOffset keeps its value, so the clock does not jump back
    // between tests.
    std::lock_guard<std::mutex> lock(gMu);
    gReads = 0;
    gWatchers = 0;
  }
  WinSetClock(Now);
}

void Remove() { WinSetClock(nullptr); }

void Advance(uint64_t ms) {
  // The offset moves before the wake-up; in the other order a woken sleeper could read the old
  // time and sleep again.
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
  // Takes ownership of the closure from Spawn and frees it once the job has returned or thrown.
  std::unique_ptr<std::function<unsigned()>> job(static_cast<std::function<unsigned()>*>(p));
  return (*job)();
}
}  // namespace

Flipper::Flipper(const std::string& a, const std::string& b)
    : t_([this, a, b] {
        // The paths are captured by value because the loop outlives the constructor's arguments.
        // stop_ is declared before t_, so it is initialised before this thread reads it.
        while (!stop_)
          syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      }) {}

Flipper::~Flipper() {
  stop_ = true;
  t_.join();
}

HANDLE Spawn(std::function<unsigned()> f, DWORD* id, DWORD flags) {
  auto* job = new std::function<unsigned()>(std::move(f));
  HANDLE h = BeginThread(RunJob, job, flags, id);
  // Without a thread RunJob never takes the job over, so it is freed here.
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
  // The exit code must be read before CloseHandle, which ends the use of the handle.
  if (code && !GetExitCodeThread(thread, code))
    return ::testing::AssertionFailure() << "no exit code";
  if (!CloseHandle(thread)) return ::testing::AssertionFailure() << "close failed";
  return ::testing::AssertionSuccess();
}

bool EnsureClass(const char16_t* name, WNDPROC proc) {
  WNDCLASS wc{0, proc, name};
  // Error 1410 counts as registered too, so several tests can ask for the same name.
  return RegisterClass(&wc) != 0 || GetLastError() == 1410;
}

::testing::AssertionResult Pump::Start(const char16_t* className) {
  HANDLE ready = CreateEvent(1, 0);
  // The thread writes through this, so the Pump must stay in place until Stop has returned.
  thread = Spawn(
      [this, ready, className] {
        hwnd = CreateWindow(className, u"pump", 0, 0, 0, 0, 0, nullptr, nullptr);
        // Set even when no window was made, so Start sees the failure at once; hwnd is written
        // before it.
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

void TempDriveTest::SetUp() {
  std::string tmpl = ::testing::TempDir() + "windows-XXXXXX";
  // mkdtemp fills in the X's in place. base_ is set only after it succeeds, so a failed SetUp
  // leaves TearDown nothing to delete.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  base_ = tmpl;
  WinDrivesClear();
}

void TempDriveTest::TearDown() {
  WinSetStateFolder("");
  WinDrivesClear();
  if (base_.empty()) return;
  // Immutable, append-only and read-only entries would stop the removal.
  std::string q = "'" + base_ + "'";
  // The result of chattr is ignored; only chmod and rm decide the status checked below.
  std::string cmd = "chattr -R -i -a " + q + " 2>/dev/null; chmod -R u+w " + q + " && rm -rf " + q;
  EXPECT_EQ(system(cmd.c_str()), 0);
}

void TempDriveTest::MapFolder(const char16_t* root, const std::string& rel, UINT type,
                              const char16_t* label) {
  std::string path = rel.empty() ? base_ : base_ + "/" + rel;
  // An existing folder is accepted, so several roots can share one. Only the last part of the path
  // is made.
  ASSERT_TRUE(mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) << path;
  WinDrive d;
  d.root = root;
  d.folder = path;
  d.type = type;
  d.label = label;
  ASSERT_TRUE(WinMapDrive(d));
}

void TempDriveTest::MapVolume(const char16_t* label) {
  vol_ = base_ + "/vol";
  // A failed ASSERT returns from MapFolder alone; this wrapper makes MapVolume stop as well.
  ASSERT_NO_FATAL_FAILURE(MapFolder(u"T:", "vol", DRIVE_FIXED, label));
  ASSERT_EQ(mkdir((base_ + "/state").c_str(), 0755), 0);
  WinSetStateFolder(base_ + "/state");
}
