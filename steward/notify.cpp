// Message boxes, the event log and the pass's log file.
#include "steward/notify.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "steward/strings.h"

namespace {

// Sends user messages to a box or to the event log, and log lines to a file. One switch, turned on
// by StwBoxesToEventLog and not turned off here, redirects the boxes, while a mutex covers the
// log's on flag and file together.
std::atomic<bool> gToEventLog{false};

// gLogMu guards gLogOn and gLogFile.
std::mutex gLogMu;
bool gLogOn = false;
FILE* gLogFile = nullptr;

std::string Ansi(const std::u16string& text) {
  // With length -1 the count includes the terminator: "abc" gives 4, and the last resize cuts the
  // string back to 3.
  int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
  out.resize(size_t(n - 1));
  return out;
}

}  // namespace

void StwBoxesToEventLog() { gToEventLog = true; }

bool StwEvent(uint16_t eventType, const std::u16string& text) {
  HANDLE source = RegisterEventSourceA(nullptr, "Kestrum Helper");
  if (!source) return false;
  std::string line = Ansi(text);
  const char* strings[] = {line.c_str()};
  BOOL ok = ReportEventA(source, eventType, 0, 0, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
  return ok != 0;
}

void StwBox(const std::u16string& text, unsigned type) {
  if (gToEventLog) {
    // Masks out the other flags: 0x00050010 leaves 0x10, MB_ICONHAND, which becomes an error
    // entry.
    unsigned icon = type & 0xF0u;
    uint16_t kind = icon == MB_ICONHAND          ? EVENTLOG_ERROR_TYPE
                    : icon == MB_ICONEXCLAMATION ? EVENTLOG_WARNING_TYPE
                                                 : EVENTLOG_INFORMATION_TYPE;
    StwEvent(kind, text);
    return;
  }
  std::u16string caption = StwString(101, 128);
  MessageBoxW(nullptr, text.c_str(), caption.c_str(), type);
}

void StwLogStart(bool on) {
  std::lock_guard<std::mutex> g(gLogMu);
  gLogOn = on;
}

void StwLogf(const char* format, ...) {
  std::lock_guard<std::mutex> g(gLogMu);
  if (!gLogOn) return;
  // Opened at the first line and not in StwLogStart, so a pass that logs nothing leaves an
  // existing log alone.
  if (!gLogFile) gLogFile = std::fopen("steward.log", "w");
  if (!gLogFile) return;
  char line[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(gLogFile, "%s\n", line);
  std::fflush(gLogFile);
}

void StwLogClose() {
  std::lock_guard<std::mutex> g(gLogMu);
  if (gLogFile) std::fclose(gLogFile);
  gLogFile = nullptr;
}
