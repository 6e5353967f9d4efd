// Message boxes written to a log, and the event log kept as a file (NOTICES.md).
#include "windows/internal.h"
#include "windows/winfiles.h"
#include "windows/winsys.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// Turns message boxes and event reports into single text lines appended to files, so no window is
// shown and no reply awaited. The wide message box converts its text and goes through the narrow
// one. An event source must be registered first: its handle is looked up for each report and dies
// when deregistered. The shared names and sources are read and changed under one mutex, but
// reports and boxes copy what they need and write after releasing it.
struct EventSource {
  std::string name;
};

// gNoticeMu guards the two file names and the live event sources.
std::mutex gNoticeMu;
std::string gMessageLog;
std::string gEventLogFile;
// Keyed by the address of the owned object, which is also the handle, so an unknown handle is a
// failed lookup and is not dereferenced.
std::unordered_map<void*, std::unique_ptr<EventSource>> gSources;

// Control characters would break the one-line form.
std::string OneLine(const char* text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return out;
}

// Appends line with one write to file (empty: standard error).
bool AppendLine(const std::string& file, const std::string& line) {
  // O_APPEND puts each write at the file's current end, so writers sharing the log do not
  // overwrite each other.
  int fd = file.empty() ? 2 : open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < line.size()) {
    ssize_t n = write(fd, line.data() + done, line.size() - done);
    // An interrupted write is retried, and a short one continues from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += size_t(n);
  }
  if (fd != 2) close(fd);
  return ok;
}

std::string Narrow(const char16_t* text) {
  if (!text) return {};
  int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), n, nullptr, nullptr);
  // The length -1 made n count the NUL: "ab" gives 3, cut here to 2.
  out.resize(size_t(n - 1));
  return out;
}

}  // namespace

int MessageBoxA(HWND, const char* text, const char* caption, UINT) {
  if (!text) return winimpl::Fail(87, 0);
  std::string line = OneLine(caption ? caption : "Error") + ": " + OneLine(text) + "\n";
  std::string file;
  {
    std::lock_guard<std::mutex> g(gNoticeMu);
    file = gMessageLog;
  }
  // The result is dropped: the caller gets IDOK even when the line could not be written.
  AppendLine(file, line);
  return IDOK;
}

int MessageBoxW(HWND owner, const char16_t* text, const char16_t* caption, UINT type) {
  if (!text) return winimpl::Fail(87, 0);
  std::string t = Narrow(text), c = caption ? Narrow(caption) : std::string("Error");
  return MessageBoxA(owner, t.c_str(), c.c_str(), type);
}

void WinSetMessageLog(const std::string& file) {
  std::lock_guard<std::mutex> g(gNoticeMu);
  gMessageLog = file;
}

HANDLE RegisterEventSourceA(const char* server, const char* source) {
  if (!source || !*source) return winimpl::Fail(87, HANDLE(nullptr));
  if (server && *server) {
    char me[64];
    DWORD n = sizeof me;
    // Both "\\HOST" and "HOST" name this machine, in any case; another server fails with 1722.
    const char* s = server[0] == '\\' && server[1] == '\\' ? server + 2 : server;
    if (!GetComputerNameA(me, &n) || strcasecmp(me, s) != 0)
      return winimpl::Fail(1722, HANDLE(nullptr));
  }
  auto src = std::make_unique<EventSource>();
  src->name = source;
  // Taken before the move below, which leaves src null.
  HANDLE h = src.get();
  std::lock_guard<std::mutex> g(gNoticeMu);
  gSources.emplace(h, std::move(src));
  return h;
}

BOOL ReportEventA(HANDLE source, uint16_t type, uint16_t category, DWORD eventId, void*,
                  uint16_t numStrings, DWORD, const char** strings, void*) {
  if (numStrings && !strings) return winimpl::Fail(87, 0);
  for (uint16_t i = 0; i < numStrings; ++i)
    if (!strings[i]) return winimpl::Fail(87, 0);
  std::string name, file;
  {
    std::lock_guard<std::mutex> g(gNoticeMu);
    auto it = gSources.find(source);
    if (it == gSources.end()) return winimpl::Fail(6, 0);
    name = it->second->name;
    file = gEventLogFile;
  }
  if (file.empty()) {
    std::string folder = winimpl::CurrentStateFolder();
    if (folder.empty()) return winimpl::Fail(ERROR_EVENTLOG_CANT_START, 0);
    file = folder + "/events.log";
  }
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tmv;
  gmtime_r(&now, &tmv);
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tmv);
  std::string line = std::string(stamp) + " " + OneLine(name.c_str()) + " type " +
                     std::to_string(type) + " category " + std::to_string(category) + " id " +
                     std::to_string(eventId) + ":";
  // OneLine turns inner tabs into spaces, so each tab in the line starts one string: "a\tb" and
  // "c" become "\ta b\tc".
  for (uint16_t i = 0; i < numStrings; ++i) line += "\t" + OneLine(strings[i]);
  line += "\n";
  if (!AppendLine(file, line)) return winimpl::Fail(ERROR_EVENTLOG_CANT_START, 0);
  return 1;
}

BOOL DeregisterEventSource(HANDLE source) {
  std::lock_guard<std::mutex> g(gNoticeMu);
  // Erasing also frees the source; a second call with the same handle fails with 6.
  if (!gSources.erase(source)) return winimpl::Fail(6, 0);
  return 1;
}

void WinSetEventLogFile(const std::string& file) {
  std::lock_guard<std::mutex> g(gNoticeMu);
  gEventLogFile = file;
}
