// hostio's own internals: nothing here leaves the library.
#pragma once

#include <atomic>
#include <cstdint>

#include "hostio/errmap.h"
#include "hostio/pcstring.h"

namespace hostio {

// ---- Log (errmap.cpp) ----

// The installed log sink, or null.
HIOLogSink LogSink();
// Formats the ANSI format over exactly ten argument slots and hands the line
// to the sink; without a sink it does nothing at all.
void DebugLogfArgs(int level, const char* format, const HIOArg* args, int count);

template <class... A>
constexpr int SlotCount() {
  return (0 + ... + HIOArg::SlotsOf<A>());
}

// Logs format filled with args (at most ten slots: 64-bit values take two).
template <class... A>
void DebugLogf(int level, const char* format, const A&... args) {
  static_assert(SlotCount<A...>() <= 10, "a log line takes at most ten argument slots");
  if (!LogSink()) return;
  const HIOArg a[] = {HIOArg(args)..., HIOArg(0)};
  DebugLogfArgs(level, format, a, int(sizeof...(A)));
}

// ---- Threads (errmap.cpp) ----

// Starts start(parameter) through the host's hook, or on a new thread whose
// handle is closed at once. 0, the hook's answer, or the mapped error.
int HIOFork(const TPCString* name, HIOThreadProc start, void* parameter);
// Hands value to the host's release hook, when one is installed.
void HIOReleaseFork(int value);

// ---- Checksums (errmap.cpp) ----

class CRC32 {
 public:
  explicit CRC32(uint32_t polynomial);
  // crc advanced over count bytes, most significant bit first.
  uint32_t update(uint32_t crc, const unsigned char* data, int count) const;

 private:
  uint32_t table_[256];
  uint32_t polynomial_;
};

// ---- Memory statistics (pcmemory.cpp) ----

// Bytes taken from the heap by TPCMemory blocks, for statistics only.
extern std::atomic<int64_t> gPCMemoryHeapBytes;

// ---- Formatter (sprintf.cpp) ----

// Reads argument slots in order; past the last one it reads 0.
struct ArgCursor {
  const uint64_t* slots;
  int count;
  int pos = 0;

  uint32_t Word() { return pos < count && pos >= 0 ? uint32_t(slots[pos++]) : (++pos, 0u); }
  uintptr_t Pointer() { return pos < count && pos >= 0 ? uintptr_t(slots[pos++]) : (++pos, 0u); }
  uint64_t Long() {
    uint64_t low = Word();
    return low | (uint64_t(Word()) << 32);
  }
  void Move(int n) { pos = pos + n < 0 ? 0 : pos + n; }
};

// Spreads args over slots (a 64-bit value over two); answers the slots used.
int FlattenArgs(const HIOArg* args, int count, uint64_t* slots, int maxSlots);
// The formatted text of format[0..length) over the cursor's arguments.
TPCString doConversions(const char16_t* format, int length, ArgCursor& args);
// value in hexadecimal without leading zeros ("0" for 0).
TPCString numToHexString(uint32_t value, int upper);

// ---- Windows layer (winapi.cpp) ----

// The user default locale; else the system default; else 1033.
uint32_t GetDefaultLCID();

}  // namespace hostio
