// Helpers shared by the windows tests: an injected clock, thread helpers, a
// thread that pumps messages for one window, and drives over temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "windows/windows.h"
#include "windows/winfiles.h"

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

// Swaps two entries (by their paths) over and over until destroyed.
class Flipper {
 public:
  Flipper(const std::string& a, const std::string& b);
  ~Flipper();

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
};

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

// Backup stream bytes built by hand, field by field (little-endian).
namespace streambytes {
using Bytes = std::vector<uint8_t>;
inline void Add16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void Add32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void Add64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The pieces one after another.
inline Bytes Cat(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A stream header: id, attributes, size, name size, name.
inline Bytes Header(uint32_t id, uint64_t size, const std::u16string& name = u"",
                    uint32_t attrs = 0) {
  Bytes b;
  Add32(b, id);
  Add32(b, attrs);
  Add64(b, size);
  Add32(b, uint32_t(name.size() * 2));
  for (char16_t c : name) Add16(b, c);
  return b;
}
// The header that ends a sequence of streams.
inline const Bytes kEnd(20, 0);
// An access list as its extended attribute holds it: owner rw, user 1000 r,
// group r, mask r, others nothing.
inline Bytes SampleAcl() {
  Bytes acl;
  Add32(acl, 2);
  const uint32_t kNoId = 0xFFFFFFFF;
  const struct {
    uint16_t tag, perm;
    uint32_t id;
  } entries[] = {{0x01, 6, kNoId}, {0x02, 4, 1000}, {0x04, 4, kNoId}, {0x10, 4, kNoId},
                 {0x20, 0, kNoId}};
  for (const auto& e : entries) {
    Add16(acl, e.tag);
    Add16(acl, e.perm);
    Add32(acl, e.id);
  }
  return acl;
}
}  // namespace streambytes

// A fresh temporary folder base_ per test, removed after it whatever the test
// left there; the drive table is emptied and the state folder unset around it.
class TempDriveTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Maps root over the folder rel of base_ (made when missing; "" for base_).
  void MapFolder(const char16_t* root, const std::string& rel, UINT type = DRIVE_FIXED,
                 const char16_t* label = u"");
  // Drive T: over base_/vol (vol_), and base_/state as the state folder.
  void MapVolume(const char16_t* label = u"");
  std::string base_, vol_;
};
