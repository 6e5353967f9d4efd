// Error mapping, the log and thread hooks, allocation, the fatal-error test
// and the block hash.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "hostio/internal.h"
#include "windows/windows.h"

namespace hostio {

namespace {

// ---- Error table ----

struct ErrRow {
  int winErr;
  int code;  // 0: the row only carries a log flag
  int flag;  // 0 log at level 2, 1 at level 6, -1 do not log
};

// Each Windows error has one row here (a row with code 0 and flag 0 would
// change nothing, so none is kept), so scanning order does not matter.
constexpr ErrRow kErrTable[] = {
    {24, -1010, 0}, {87, -1010, 1}, {160, -1010, 0},  // bad argument
    {17, -1011, 0}, {144, -1011, 0},                    // not the same device, not a root
    {1, -1012, 1}, {50, -1012, 1}, {174, -1012, 0},    // not supported
    {123, -1013, 1}, {154, -1013, 0}, {206, -1013, 1}, {267, -1013, 0}, {1214, -1013, 0},
    {1215, -1013, 0}, {1216, -1013, 0}, {1217, -1013, 0}, {1218, -1013, 0},
    {1315, -1013, 0},                                   // invalid name
    {52, -1014, 0},                                     // duplicate name
    {995, -1015, 0}, {1235, -1015, 0}, {1236, -1015, 0},  // aborted
    {1001, -1016, 0},                                   // stack overflow
    {5, -1017, 1}, {12, -1017, 0}, {65, -1017, 0}, {86, -1017, 0}, {288, -1017, 0},
    {1219, -1017, 1}, {1244, -1017, 1}, {1245, -1017, 0}, {1312, -1017, 1},
    {1323, -1017, 0}, {1324, -1017, 0}, {1325, -1017, 0}, {1326, -1017, 1},
    {1327, -1017, 0}, {1328, -1017, 0}, {1329, -1017, 0}, {1330, -1017, 0},
    {1331, -1017, 0}, {1793, -1017, 0}, {1909, -1017, 0}, {1917, -1017, 1},
    {int(0x80070005u), -1017, 1}, {1727, -1017, 1},     // access denied
    {8, -1018, 0}, {14, -1018, 0}, {1130, -1018, 0},   // out of memory
    {16, -1020, 0}, {32, -1020, 1}, {108, -1020, 0}, {142, -1020, 0}, {170, -1020, 0},
    {2404, -1020, 0}, {1230, -1020, 0},                 // busy or in use
    {111, -1021, 0},                                    // buffer overflow
    {232, -1022, 0},                                    // no data
    {80, -1023, 1}, {183, -1023, 1}, {1316, -1023, 0}, // already exists
    {18, -1024, -1}, {259, -1024, -1},                  // no more entries
    {234, -1025, 1},                                    // more data
    {1814, -1026, 1},                                   // resource name not found
    {28, -1050, 0},                                     // out of paper
    {61, -1051, 0}, {62, -1051, 0},                     // print queue or spool full
    {1797, -1052, 0}, {1798, -1052, 0}, {1801, -1052, 0}, {1905, -1052, 0},  // printer
    {6, -1100, 0},                                      // invalid handle
    {2, -1101, 1}, {3, -1101, 1}, {161, -1101, 1},     // not found
    {15, -1102, 0}, {20, -1102, 0}, {55, -1102, 0}, {107, -1102, 0},
    {1200, -1102, 1},                                   // invalid drive or device
    {19, -1103, 1},                                     // write protected
    {21, -1104, 1},                                     // not ready
    {25, -1105, 0}, {131, -1105, 0}, {132, -1105, 0},  // seek error
    {27, -1106, 0},                                     // sector not found
    {30, -1107, 0}, {1012, -1107, 0},                   // read fault
    {29, -1108, 0}, {1013, -1108, 0},                   // write fault
    {110, -1109, 0}, {1011, -1109, 0},                  // open failed
    {31, -1110, 1}, {1122, -1110, 0}, {1123, -1110, 0}, {1124, -1110, 0},
    {1125, -1110, 0}, {1126, -1110, 0}, {1127, -1110, 0}, {1128, -1110, 0},  // device
    {33, -1111, 0}, {167, -1111, 0},                    // lock violation
    {4, -1112, 0}, {36, -1112, 0},                      // too many open files
    {34, -1113, 0},                                     // wrong disk
    {38, -1114, 0},                                     // end of file
    {39, -1115, 0}, {112, -1115, 1},                    // disk full
    {53, -1116, 1}, {58, -1116, 0}, {59, -1116, 1}, {64, -1116, 0}, {67, -1116, 1},
    {70, -1116, 0}, {71, -1116, 0}, {72, -1116, 0}, {2250, -1116, 0}, {1201, -1116, 0},
    {1203, -1116, 1}, {1222, -1116, 1}, {1229, -1116, 0}, {1231, -1116, 0},
    {1232, -1116, 0}, {1233, -1116, 0}, {1234, -1116, 0},  // network failure
    {82, -1118, 0},                                     // cannot make
    {145, -1119, 1},                                    // folder not empty
    {266, -1120, 0},                                    // cannot copy
    {1005, -1121, 1},                                   // unrecognised volume
    {1392, -1123, 1}, {1393, -1123, 0},                 // file or disk corrupt
    {13, -1124, 1},                                     // invalid data
    // Unmapped errors logged at level 6 only.
    {40, 0, 1}, {1017, 0, 1}, {1117, 0, 1}, {1208, 0, 1}, {2392, 0, 1},
};

std::atomic<HIOLogSink> gLogSink{nullptr};
std::atomic<HIOForkHook> gForkHook{nullptr};
std::atomic<HIOReleaseHook> gReleaseHook{nullptr};
std::atomic<HIOAllocFault> gAllocFault{nullptr};

// Every block carries its size in front, so growth knows what to zero.
constexpr size_t kHeader = 16;

bool AllocRefused(size_t size) {
  HIOAllocFault f = gAllocFault.load(std::memory_order_acquire);
  return f && f(size);
}

const CRC32 gCrc(0x04C11DB7u);

}  // namespace

// ---- Error mapping ----------------------------------------------------------

int MapError(int winErr, int kind, int* flagOut) {
  if (flagOut) *flagOut = 0;
  if (kind == 1) {
    DebugLogf(2, "MapError: unknown CDL error %d\n", winErr);
    return kHioUnmapped;
  }
  if (kind != 0) return 0;
  if (winErr == 0) winErr = int(GetLastError());
  int flag = 0;
  for (const ErrRow& r : kErrTable) {
    if (r.winErr != winErr) continue;
    flag = r.flag;
    if (flagOut) *flagOut = r.flag;
    if (r.code != 0) {
      DebugLogf(7, "MapError: mapped Windows error %d to %E\n", winErr, r.code);
      return r.code;
    }
  }
  if (flag != -1) DebugLogf(flag == 1 ? 6 : 2, "MapError: unknown Windows error %d\n", winErr);
  return kHioUnmapped;
}

int MapWindowsError(int winErr) { return MapError(winErr, 0, nullptr); }

int MapAndLogErr(const TPCString* object, const char* message, int winErr) {
  if (winErr == 0) winErr = int(GetLastError());
  int flag = 0;
  int code = MapError(winErr, 0, &flag);
  if (flag != -1 && LogSink()) {
    TPCString text;
    text.AssignAnsi(message ? message : "", -1);
    int level = flag == 1 ? 6 : 2;
    if (object)
      DebugLogf(level, "%s, %s, winerr %~d, error %~d", &text, object, winErr, code);
    else
      DebugLogf(level, "%s, winerr %~d, error %~d", &text, winErr, code);
  }
  return code;
}

// ---- Log --------------------------------------------------------------------

HIOLogSink LogSink() { return gLogSink.load(std::memory_order_acquire); }

void HIOHookDebugLogfChar(HIOLogSink sink) { gLogSink.store(sink, std::memory_order_release); }

void DebugLogfArgs(int level, const char* format, const HIOArg* args, int count) {
  HIOLogSink sink = LogSink();
  if (!sink) return;
  // Exactly ten slots, as many as a log line may use; unused ones read 0.
  HIOArg ten[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  int n = 0, slots = 0;
  for (int i = 0; i < count && slots + args[i].slots <= 10; ++i) {
    ten[n++] = args[i];
    slots += args[i].slots;
  }
  while (slots < 10) {
    ten[n++] = HIOArg(0);
    ++slots;
  }
  TPCString fmt;
  fmt.AssignAnsi(format, -1);
  TPCString line;
  line.SPrintfArgs(&fmt, ten, n);
  const char* ansi = line.ReadBufferAnsi();
  sink(level, ansi ? ansi : "");
  line.CloseBufferAnsi();
}

// ---- Threads ----------------------------------------------------------------

void HIOHookFork(HIOForkHook hook) { gForkHook.store(hook, std::memory_order_release); }

void HIOHookReleaseFork(HIOReleaseHook hook) {
  gReleaseHook.store(hook, std::memory_order_release);
}

int HIOFork(const TPCString* name, HIOThreadProc start, void* parameter) {
  if (HIOForkHook hook = gForkHook.load(std::memory_order_acquire))
    return hook(name, start, parameter);
  DWORD id = 0;
  HANDLE h = BeginThread(start, parameter, 0, &id);
  if (!h) return MapAndLogErr(nullptr, "HIOFork: CreateThread failed", 0);
  CloseHandle(h);
  return 0;
}

void HIOReleaseFork(int value) {
  if (HIOReleaseHook hook = gReleaseHook.load(std::memory_order_acquire)) hook(value);
}

// ---- Allocation -------------------------------------------------------------

void HIOSetAllocFault(HIOAllocFault fn) { gAllocFault.store(fn, std::memory_order_release); }

void* MemAlloc(int size) {
  if (size < 0 || AllocRefused(size_t(size))) return nullptr;
  auto* raw = static_cast<unsigned char*>(std::calloc(1, kHeader + size_t(size)));
  if (!raw) return nullptr;
  *reinterpret_cast<size_t*>(raw) = size_t(size);
  return raw + kHeader;
}

void* MemRealloc(void* block, unsigned size) {
  if (!block) {
    if (AllocRefused(size)) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::calloc(1, kHeader + size_t(size)));
    if (!raw) return nullptr;
    *reinterpret_cast<size_t*>(raw) = size;
    return raw + kHeader;
  }
  if (AllocRefused(size)) return nullptr;
  auto* raw = static_cast<unsigned char*>(block) - kHeader;
  size_t old = *reinterpret_cast<size_t*>(raw);
  raw = static_cast<unsigned char*>(std::realloc(raw, kHeader + size_t(size)));
  if (!raw) return nullptr;
  if (size > old) std::memset(raw + kHeader + old, 0, size - old);
  *reinterpret_cast<size_t*>(raw) = size;
  return raw + kHeader;
}

void MemFree(void* block) {
  if (block) std::free(static_cast<unsigned char*>(block) - kHeader);
}

// ---- Fatal errors and the hash ----------------------------------------------

int FileFatal(int code) {
  switch (code) {
    case -3100: case -1122: case -1121: case -1115: case -1113: case -1112:
    case -1108: case -1103: case -1102: case -1018: case -1010:
      return 1;
    default:
      return 0;
  }
}

CRC32::CRC32(uint32_t polynomial) : polynomial_(polynomial) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t v = i << 24;
    for (int bit = 0; bit < 8; ++bit) v = (v & 0x80000000u) ? (v << 1) ^ polynomial : v << 1;
    table_[i] = v;
  }
}

uint32_t CRC32::update(uint32_t crc, const unsigned char* data, int count) const {
  for (int i = 0; i < count; ++i) crc = (crc << 8) ^ table_[(crc >> 24) ^ data[i]];
  return crc;
}

uint32_t PCHashBlock(const unsigned char* data, int count) {
  uint32_t h = data && count > 0 ? gCrc.update(0, data, count) : 0;
  return h ? h : 1;
}

}  // namespace hostio
