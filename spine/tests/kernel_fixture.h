// Shared set-up of the spine tests: the object system with its classes built.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "spine/debuglog.h"
#include "spine/kernel.h"

inline void EnsureKernel() {
  static std::once_flag once;
  std::call_once(once, [] { ModMain(); });
}

// A fresh class sig for each call, so tests never collide.
inline uint32_t NextSig() {
  static uint32_t n = 0;
  ++n;
  return ("Tq00"_fc & 0xFFFF0000u) | (uint32_t('a' + n / 26 % 26) << 8) | uint32_t('a' + n % 26);
}

inline ClassData* Root() { return SpineLookup("@roo"_fc); }

inline ClassData* Subclass(ClassData* parent, int cd = 0, int id = 0, uint32_t sig = 0) {
  return FromWord<ClassData*>(parent->send("SubC"_fc, sig ? sig : NextSig(), cd, id));
}

inline ModuleData* NewOf(ClassData* cls) { return FromWord<ModuleData*>(cls->send("New "_fc)); }

// Yields until another thread waits for obj's monitor; false when none comes
// within the given number of tries.
inline bool WaitForMonitorWaiter(ModuleData* obj, int tries) {
  for (int i = 0; i < tries; ++i) {
    ModKernelEnter();
    bool waited = obj->monitor->firstWaiter != nullptr;
    ModKernelExit();
    if (waited) return true;
    std::this_thread::yield();
  }
  return false;
}

// Counts Debug reports made while it lives, quietly.
struct DebugExpect {
  long start = DebugCount();
  DebugExpect() { DebugSetQuiet(true); }
  ~DebugExpect() { DebugSetQuiet(false); }
  long Count() const { return DebugCount() - start; }
};

// Serves the calling thread's queue until pred holds; false once the deadline passes.
template <class P>
bool ServeUntil(P pred, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Thread()->MsgPoll(0);
    std::this_thread::yield();
  }
  return true;
}

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureKernel(); }
};
