// clientd's log lines, written whole with one write each.
#include "clientd/cdlog.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

// Builds the prefix, the text and the newline in one buffer. Text that is too long is cut so that
// the newline lands at index 1022 at most; the loop continues after a short write.
void CdLog(const char* format, ...) {
  char line[1024];
  int n = std::snprintf(line, sizeof line, "clientd[%d]: ", int(getpid()));
  va_list args;
  va_start(args, format);
  const int m = std::vsnprintf(line + n, sizeof line - size_t(n) - 1, format, args);
  va_end(args);
  n = m < 0 ? n : std::min(int(sizeof line) - 2, n + m);
  line[n++] = '\n';
  for (int at = 0; at < n;) {
    const ssize_t w = write(STDERR_FILENO, line + at, size_t(n - at));
    if (w <= 0) break;
    at += int(w);
  }
}
