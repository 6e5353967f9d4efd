// Timing for the benchmarks that race a tool of the system: each command runs as
// a child through peakrun (its peak memory kept), timed up to the end of a sync;
// or counted: run under strace -f -c, its system calls by name.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

struct TreeSpec;

struct Run {
  double seconds = 0;
  long peakKiB = 0;
};

// A command's system calls, its threads and children included.
struct CallCounts {
  std::map<std::string, long> calls;  // by call name
  long total = 0;
};

// Seconds of the steady clock.
double Now();
// Prints "<program>: what[: code]" on stderr; answers 1.
int Fail(const char* program, const std::string& what, int code = 0);
// This program's own path (argv0 when /proc does not tell).
std::string SelfPath(const char* argv0);
// Where Timed finds peakrun (beside self) and leaves the peak of a command (in folder).
void TimedSetUp(const std::string& self, const std::string& folder);
// Runs args as a child and waits for it, its output into the file out when given;
// false when it failed.
bool Spawn(const std::vector<std::string>& args, const std::string& out = "");
// Runs args through peakrun between two syncs, its output into the file out when
// given: the time and peak memory; false when the command failed.
bool Timed(const std::vector<std::string>& args, Run* run, const std::string& out = "");
// Where name is found on PATH (a path with '/' as itself): empty when it is not
// there or not executable.
std::string FindProgram(const std::string& name);
// Reads strace -c's summary: false when it has no "total" row, a row it cannot
// read, or rows that do not add up to the total.
bool ParseCallSummary(const std::string& text, CallCounts* counts);
// Runs args under strace -f -c, the summary into the file summary and the
// command's output into the file out when given: false when the command failed
// or its summary cannot be read.
bool Counted(const std::vector<std::string>& args, const std::string& summary, CallCounts* counts,
             const std::string& out = "");
bool RemoveAll(const std::string& path);
double Median(std::vector<double> v);
// A file's size in bytes, -1 when it cannot be read.
long long FileBytes(const std::string& path);
// The archive data's bytes in a file set's data file: the size of its lead chunk
// ('DATA' 1001, its header at byte 992; vaults/CATALOGFILE.md), -1 when unreadable.
long long DataBytes(const std::string& path);
// Puts the regular files of paths (each a file, or a folder taken whole) into the
// state a timed command starts from, after a sync: read once whole (warm), or dropped
// from the page cache (cold). False, *why telling, when one cannot be read or dropped.
bool SetCache(const std::vector<std::string>& paths, bool cold, std::string* why);
// Prints the first lines of a file, each indented.
void PrintHead(const std::string& path, int lines);
// A file's whole text: empty when it cannot be read.
std::string ReadAll(const std::string& path);
// text up to its first newline (the whole when it has none).
std::string FirstLine(const std::string& text);
// Starts args (args[0] a path) as a daemon, its output into the file out and its
// errors into the file err, and waits up to seconds for its first line,
// "NAME: listening on ADDRESS:PORT, certificate FP": the port, its pid in *pid.
// 0 when it could not start, ended, or told no port in time (it is stopped then,
// *pid -1).
int StartDaemon(const std::vector<std::string>& args, const std::string& out, const std::string& err, pid_t* pid,
                int seconds = 30);
// Ends a daemon of StartDaemon and reaps it: SIGTERM, then SIGKILL when it has not
// ended within 10 s. Nothing when pid is not above 0.
void StopDaemon(pid_t pid);
// Writes an operation document to path: its first line, then a key = value line
// each. False when it cannot be written.
bool WriteOperation(const std::string& path, const std::vector<std::pair<std::string, std::string>>& lines);
// Makes the benchmarks' tree of spec in folder and prints what it holds: 0, or 1
// with the failure printed.
int MakeTree(const char* program, const std::string& folder, const TreeSpec& spec);
// The load averages, "1.00 2.00 3.00".
std::string Load();
// Seconds of this thread's CPU time to write bytes of fresh memory once, a byte
// a page: the floor any step pays that makes that much memory on this machine
// (large where a hypervisor backs each new page at its first write). huge: on
// 2 MB pages where the system gives them on request (as footing's large blocks).
double FirstTouch(size_t bytes, bool huge = false);

// The peaks of a process tree, read from /proc (VmHWM) every 10 ms while a step
// runs: each process's highest by its name, a child of the root's own name (a
// daemon's fork serving one link) as "<name> link".
class PeakSampler {
 public:
  ~PeakSampler() { Stop(); }
  // Samples root and its descendants until Stop.
  void Start(pid_t root);
  void Stop();
  // The highest peak of each kind since the last Take, KiB; cleared.
  std::map<std::string, long> Take();

 private:
  void Sample(pid_t pid, const std::string& rootName, int depth);

  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;  // guards peaks_
  std::map<std::string, long> peaks_;
};

}  // namespace bench
