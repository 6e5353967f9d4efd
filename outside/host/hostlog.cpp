// The host's debug log file.
#include "hostlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "footing/footing.h"
#include "spine/debuglog.h"

namespace {

// Puts two streams into one file, both through writeLine. Debugger text is gathered by
// debuggerSink until its LF arrives, while logWriter makes one line of each record. gLock guards
// gFd and is held for the whole line, so threads do not mix their lines; with no file open a line
// is dropped.
std::mutex gLock;
int gFd = -1;
// Debugger output comes in pieces ("#2> ", then the text): lines are gathered per thread.
thread_local std::string tPending;

// UTC, so no time zone file is read.
std::string stamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm t{};
  gmtime_r(&now.tv_sec, &t);
  char buf[48];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  // n is the length strftime wrote, so this goes on from there: 45678901 ns gives ".045Z ".
  snprintf(buf + n, sizeof buf - n, ".%03ldZ ", now.tv_nsec / 1000000);
  return buf;
}

void writeLine(const std::string& text) {
  std::string line = stamp() + text + "\n";
  std::lock_guard<std::mutex> hold(gLock);
  if (gFd < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write may take only part of the line, so the loop goes on with the rest.
    ssize_t n = write(gFd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= size_t(n);
  }
}

void debuggerSink(const TString& text) {
  tPending += text.ToUtf8();
  // "#2> " and then "a\nb" writes "#2> a" and keeps "b".
  for (size_t eol; (eol = tPending.find('\n')) != std::string::npos;) {
    writeLine(tPending.substr(0, eol));
    tPending.erase(0, eol + 1);
  }
}

void logWriter(ModuleData*, const TString* format, const intptr_t* words) {
  TString text;
  if (format) text.SPrintf(*format, words);
  std::string utf8 = text.ToUtf8();
  while (!utf8.empty() && utf8.back() == '\n') utf8.pop_back();
  for (char& c : utf8)
    if (c == '\n' || c == '\r') c = ' ';
  writeLine("[log] " + utf8);
}

}  // namespace

int HostLogOpen(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  {
    std::lock_guard<std::mutex> hold(gLock);
    if (gFd >= 0) close(gFd);
    gFd = fd;
  }
  SetDebuggerSink(debuggerSink);
  DebugLogSetWriter(logWriter);
  return 0;
}

void HostLogClose() {
  // The hooks go before the file, so that new output stops first.
  SetDebuggerSink(nullptr);
  DebugLogSetWriter(nullptr);
  if (!tPending.empty()) {
    writeLine(tPending);
    tPending.clear();
  }
  std::lock_guard<std::mutex> hold(gLock);
  if (gFd >= 0) close(gFd);
  gFd = -1;
}
