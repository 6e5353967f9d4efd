// The log BLINK.LOG (LOG.md), the assertion reports and the event-log notices.
#include "beaconcm/common.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "beaconcm/info.h"
#include "windows/windows.h"
#include "windows/winsys.h"

namespace {

constexpr char kLogName[] = "BLINK.LOG";

// The level is read without the lock by NetLog's first test.
std::atomic<int32_t> gLevel{1};

// gLogMu guards everything below: the file, the view, the cursor, the counts
// and the folder. It serialises lines from several threads.
std::mutex gLogMu;
int gFd = -1;
char* gBase = nullptr;
char* gCursor = nullptr;  // null while closed
uint32_t gBytesWritten = 0;
uint32_t gSequence = 0;
std::string gFolder;

std::string LogPath() { return gFolder.empty() ? std::string(kLogName) : gFolder + "/" + kLogName; }

// The last 12 characters of source, or all of it.
const char* SourceTail(const char* source) {
  size_t n = strlen(source);
  return n > 12 ? source + (n - 12) : source;
}

void OpenLocked() {
  if (gBase) munmap(gBase, kLogFileSize);
  gBase = nullptr;
  gCursor = nullptr;
  if (gFd >= 0) close(gFd);
  gFd = -1;
  if (gLevel.load() == 0) return;
  int fd = open(LogPath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (ftruncate(fd, kLogFileSize) != 0) {
    close(fd);
    return;
  }
  void* view = mmap(nullptr, kLogFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    close(fd);
    return;
  }
  gFd = fd;
  gBase = static_cast<char*>(view);
  gCursor = gBase;
}

void CloseLocked() {
  gCursor = nullptr;
  if (gBytesWritten > kLogFileSize) gBytesWritten = kLogFileSize;
  if (gBase) munmap(gBase, kLogFileSize);
  gBase = nullptr;
  if (gFd >= 0) {
    // A failed cut leaves the file at 1 MiB; there is no log left to tell.
    (void)!ftruncate(gFd, off_t(gBytesWritten));
    close(gFd);
    gFd = -1;
  }
}

}  // namespace

void SetLogLevel(int32_t level) {
  if (level < 0 || level > 4) return;
  std::lock_guard<std::mutex> g(gLogMu);
  int32_t old = gLevel.exchange(level);
  if (old == 0 && level > 0) OpenLocked();
  if (old > 0 && level == 0) CloseLocked();
}

int32_t GetLogLevel() { return gLevel.load(); }

void NetLog(const char* text, int32_t level, const char* source, int32_t line) {
  if (level > gLevel.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> g(gLogMu);
  if (!gCursor || level > gLevel.load()) return;
  if (!text || !source) {
    gLevel.store(0);  // the bad pointer stops logging
    return;
  }
  // The line has at most 198 bytes and its NUL; the wrap mark leaves 256.
  int n = snprintf(gCursor, 256, "%d, ticks: %d, %.14s, line: %d, %.128s\r\n", int32_t(gSequence),
                   int32_t(GetTickCount()), SourceTail(source), line, text);
  ++gSequence;
  if (n < 0) return;
  gBytesWritten += uint32_t(n);
  gCursor += n;
  if (gCursor > gBase + kLogWrapOffset) gCursor = gBase;
}

void NetLogf(int32_t level, const char* source, int32_t line, const char* format, ...) {
  if (level > gLevel.load(std::memory_order_relaxed)) return;
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  NetLog(text, level, source, line);
}

void LogOpen() {
  std::lock_guard<std::mutex> g(gLogMu);
  OpenLocked();
}

void LogClose() {
  std::lock_guard<std::mutex> g(gLogMu);
  CloseLocked();
}

bool LogIsOpen() {
  std::lock_guard<std::mutex> g(gLogMu);
  return gCursor != nullptr;
}

void SetLogFolder(const char* folder) {
  std::lock_guard<std::mutex> g(gLogMu);
  gFolder = folder ? folder : "";
}

void LogEvent(int32_t kind, const char* text) {
  int32_t os = GetOSVersionCode();
  if (os != kOsNt5 && os != kOsNt6) return;
  if (kind != kEventSapAgent && kind != kEventDriverFailure) return;
  char loaded[80] = {};
  if (kind == kEventSapAgent) {
    if (!LoadResString(nullptr, 3014, loaded, 80)) {
      NetLogf(1, BEACON_SRC_COMMON, __LINE__, "LogEvent(): error loading SAP agent string: %d",
              int32_t(GetLastError()));
      return;
    }
  } else if (!LoadResString(nullptr, 3013, loaded, 80)) {
    NetLogf(1, BEACON_SRC_COMMON, __LINE__,
            "LogEvent(): error loading socket exception string: %d", int32_t(GetLastError()));
    return;
  }
  loaded[79] = '\0';
  const char* strings[2] = {loaded, text ? text : ""};
  HANDLE source = RegisterEventSourceA(nullptr, "Kestrum");
  if (!source) return;
  if (!ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr,
                    kind == kEventSapAgent ? 1 : 2, 0, strings, nullptr))
    NetLogException(BEACON_SRC_COMMON, __LINE__);
  DeregisterEventSource(source);
}

void NetAssertFail(const char* source, int32_t line) {
  char text[128];
  snprintf(text, sizeof text, "Assert failed- source file of caller is: %40s, line %d",
           source ? source : "", line);
  MessageBoxA(nullptr, text, "Assert Failure!", MB_ICONHAND);
  std::_Exit(-3);
}

void NetLogException(const char* source, int32_t line) { NetLog("Exception Error!", 1, source, line); }
