// Debugger output, delays and the debug-log hooks.
#include "footing.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {
// Passes debug text and log calls to replaceable functions, and offers a delay. Each function
// pointer is atomic and starts null; callers load it once into a local, so a change on another
// thread cannot make it null between the test and the call. With nothing installed, text goes to
// stderr, log calls do nothing and log queries return 0.
std::atomic<DebuggerSink> gSink{nullptr};
std::atomic<DebugLogfHook> gLogf{nullptr};
std::atomic<DebugLogfCharHook> gLogfChar{nullptr};
std::atomic<DebugLogGetHook> gLogGet{nullptr};
std::atomic<DebugLogSetHook> gLogSet{nullptr};
std::atomic<DebugLogTestHook> gLogTest{nullptr};
}  // namespace

void DebuggerString(const TString& text) {
  if (DebuggerSink sink = gSink.load()) {
    sink(text);
    return;
  }
  std::string utf8 = text.ToUtf8();
  // Written by length, so a zero byte within the text does not cut it short.
  std::fwrite(utf8.data(), 1, utf8.size(), stderr);
  std::fflush(stderr);
}

void SetDebuggerSink(DebuggerSink sink) { gSink.store(sink); }

void Delay(unsigned ms) {
  // Zero only yields to other threads; other values sleep at least that long.
  if (ms == 0)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void HookDebugLogf(DebugLogfHook fn) { gLogf.store(fn); }
void HookDebugLogfChar(DebugLogfCharHook fn) { gLogfChar.store(fn); }
void HookDebugLogGet(DebugLogGetHook fn) { gLogGet.store(fn); }
void HookDebugLogSet(DebugLogSetHook fn) { gLogSet.store(fn); }
void HookDebugLogTest(DebugLogTestHook fn) { gLogTest.store(fn); }

void FootDebugLogf(unsigned code, const TString* format, const intptr_t* words) {
  if (DebugLogfHook fn = gLogf.load()) fn(code, format, words);
}

void FootDebugLogfChar(unsigned code, const char* format, const intptr_t* words) {
  if (DebugLogfCharHook fn = gLogfChar.load()) fn(code, format, words);
}

unsigned FootDebugLogGet(unsigned code) {
  DebugLogGetHook fn = gLogGet.load();
  return fn ? fn(code) : 0;
}

void FootDebugLogSet(unsigned code, unsigned table) {
  if (DebugLogSetHook fn = gLogSet.load()) fn(code, table);
}

int FootDebugLogTest(unsigned code) {
  DebugLogTestHook fn = gLogTest.load();
  return fn ? fn(code) : 0;
}
