// The crash trial of a file set's catalog: a child process writes data and saves the
// catalog in a loop (closing and reopening the set now and then) and is killed with
// SIGKILL at a random moment; the next open must find a catalog whose every record
// matches data really in the document, and no record the child reported saved may be
// missing. The catalog here is one chunk of text lines "<n> <offset> <length>".
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "arcfile_fixture.h"

extern char** environ;

namespace crashtrial {

inline std::string DocPath(const std::string& folder) { return folder + "/Trial.kbf"; }

// The bytes of record n.
inline std::string RecordBytes(uint64_t n) {
  std::string s(size_t(1 + (n * 7919) % 20000), '\0');
  uint32_t v = uint32_t(n) * 2654435761u + 1;
  for (char& c : s) {
    v = v * 1103515245u + 12345u;
    c = char(v >> 16);
  }
  return s;
}

// Appends bytes at the end of the document and makes them durable, as the file device
// does; 0 or -1.
inline int AppendDurably(const std::string& path, const std::string& bytes, uint64_t* at) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *at = uint64_t(st.st_size);
  bool ok = pwrite(fd, bytes.data(), bytes.size(), off_t(*at)) == ssize_t(bytes.size()) && fdatasync(fd) == 0;
  close(fd);
  return ok ? 0 : -1;
}

// A new, empty set in folder; 0 or an error.
inline intptr_t Create(const std::string& folder) {
  TFileLoc loc(TString::FromUtf8(DocPath(folder)));
  ModuleData* f = NewArcFile();
  intptr_t r = f->send("FCrt"_fc, &loc);
  if (r == 0) r = f->send("FClo"_fc);
  f->send("Dspo"_fc);
  return r;
}

// The child's loop: never returns unless a step fails (then 1). Reports "saved <n>"
// on fd after each catalog save that holds n records.
inline int ChildLoop(const std::string& folder, int fd) {
  const std::string path = DocPath(folder);
  TFileLoc loc(TString::FromUtf8(path));
  for (;;) {
    ModuleData* f = NewArcFile();
    if (f->send("FOpn"_fc, &loc, kFileReadWrite, 1) || f->send("Rswr"_fc)) return 1;
    std::string catalog = ReadCatalog(f);
    uint64_t n = uint64_t(std::count(catalog.begin(), catalog.end(), '\n'));
    for (int k = 0; k < 4; ++k, ++n) {
      uint64_t at = 0;
      std::string bytes = RecordBytes(n);
      if (AppendDurably(path, bytes, &at)) return 1;
      catalog += std::to_string(n) + " " + std::to_string(at) + " " + std::to_string(bytes.size()) + "\n";
      if (WriteCatalog(f, catalog)) return 1;
      std::string line = "saved " + std::to_string(n + 1) + "\n";
      if (write(fd, line.data(), line.size()) != ssize_t(line.size())) return 1;
    }
    if (f->send("FClo"_fc)) return 1;
    f->send("Dspo"_fc);
  }
}

// What the open after a kill found: empty when all is well, else the first fault.
inline std::string Check(const std::string& folder, uint64_t reported) {
  const std::string path = DocPath(folder);
  TFileLoc loc(TString::FromUtf8(path));
  ModuleData* f = NewArcFile();
  std::string fault;
  if (intptr_t r = f->send("FOpn"_fc, &loc, kFileRead, 0)) {
    fault = "no catalog opens: " + std::to_string(r);
  } else {
    std::istringstream lines(ReadCatalog(f));
    const std::string data = FileBytes(path);
    uint64_t n = 0, at = 0, len = 0, count = 0;
    while (fault.empty() && lines >> n >> at >> len) {
      if (n != count++) fault = "record " + std::to_string(n) + " out of order";
      else if (at < kArcDataAt || at + len > data.size()) fault = "record " + std::to_string(n) + " past the data";
      else if (data.compare(at, len, RecordBytes(n)) != 0) fault = "record " + std::to_string(n) + " data differs";
    }
    if (fault.empty() && count < reported)
      fault = "lost records: " + std::to_string(count) + " of " + std::to_string(reported);
  }
  f->send("Dspo"_fc);
  return fault;
}

// One trial: runs the child until it has reported `after` saves (0: at once), kills it
// and checks. Waits on the child's reports, at most timeoutMs for each. Empty or a fault.
inline std::string Trial(const std::string& child, const std::string& folder, int after, int timeoutMs) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return "pipe";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 3);
  std::string fdArg = "3";
  char* argv[] = {const_cast<char*>(child.c_str()), const_cast<char*>(folder.c_str()), fdArg.data(), nullptr};
  pid_t pid = 0;
  int sr = posix_spawn(&pid, child.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  if (sr != 0) {
    close(p[0]);
    return "spawn failed";
  }
  std::string fault;
  uint64_t reported = 0;
  std::string pending;
  while (int(reported) < after && fault.empty()) {
    pollfd pfd{p[0], POLLIN, 0};
    int pr = poll(&pfd, 1, timeoutMs);
    char buf[256];
    ssize_t got = pr > 0 ? read(p[0], buf, sizeof buf) : -1;
    if (pr == 0) fault = "child silent";
    else if (got <= 0) fault = "child ended";
    else pending.append(buf, size_t(got));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
      reported = std::stoull(pending.substr(6, nl - 6));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(p[0]);
  if (!fault.empty()) return fault;
  return Check(folder, reported);
}

}  // namespace crashtrial
