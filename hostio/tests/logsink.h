// A log sink for tests: records every line hostio hands to it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

struct LogLine {
  int level;
  std::string text;
  bool operator==(const LogLine& o) const { return level == o.level && text == o.text; }
};
inline std::ostream& operator<<(std::ostream& os, const LogLine& l) {
  return os << "{" << l.level << ", \"" << l.text << "\"}";
}

namespace logsink {
// Installs the recording sink and forgets earlier lines.
void Install();
// Empties the sink slot.
void Remove();
// The lines recorded since Install.
std::vector<LogLine> Lines();
}  // namespace logsink

// Installs the sink for the test's lifetime.
struct ScopedLogSink {
  ScopedLogSink() { logsink::Install(); }
  ~ScopedLogSink() { logsink::Remove(); }
};
