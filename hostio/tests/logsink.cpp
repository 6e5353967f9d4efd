/*
 * Records the lines hostio logs in one list guarded by a mutex, from which tests read a copy while
 * the hook may still be adding lines.
 */
#include "logsink.h"

#include <mutex>

#include "hostio/errmap.h"

namespace {
std::mutex gMu;
std::vector<LogLine> gLines;

int Record(int level, const char* text) {
  std::lock_guard<std::mutex> g(gMu);
  gLines.push_back({level, text});
  return 0;
}
}  // namespace

namespace logsink {
void Install() {
  {
    std::lock_guard<std::mutex> g(gMu);
    gLines.clear();
  }
  hostio::HIOHookDebugLogfChar(Record);
}

void Remove() { hostio::HIOHookDebugLogfChar(nullptr); }

std::vector<LogLine> Lines() {
  std::lock_guard<std::mutex> g(gMu);
  return gLines;
}
}  // namespace logsink
