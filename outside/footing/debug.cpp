// Reports of failed internal checks.
#include "footing.h"

#include <atomic>
#include <cstdio>

namespace {
// Counts each reported failure and prints its file and line to stderr; quiet stops only the
// printing, so the count still rises.
std::atomic<long> gCount{0};
std::atomic<bool> gQuiet{false};
}  // namespace

void Debug(const char* file, int line) {
  gCount.fetch_add(1, std::memory_order_relaxed);
  if (!gQuiet.load(std::memory_order_relaxed))
    std::fprintf(stderr, "Debug: %s:%d\n", file ? file : "?", line);
}

long DebugCount() { return gCount.load(std::memory_order_relaxed); }

void DebugSetQuiet(bool quiet) { gQuiet.store(quiet, std::memory_order_relaxed); }
