// Child processes of the trial programs (damage_trials, crash_trials): a program
// run with its own home and output file under a deadline, and lanes that run jobs
// in child processes, at most one per lane.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct Exit {
  bool ended = false;  // false: killed at the deadline, or not started
  int status = -1;     // exit status, or 128 + signal
};

// The options both trial programs take: --trials N --seed S --only WORD --jobs N --work FOLDER.
struct TrialOptions {
  uint64_t trials = 0;  // the program's default until given
  uint64_t seed = 0;    // drawn from the clock and the process id when not given
  uint64_t jobs = 0;    // the processors online, 1 to 8, when not given
  std::string only;     // empty, or one of the program's kinds
  std::string work;     // $TMPDIR or /tmp when not given
};
// Reads argv into *out (whose trials hold the default); only must be one of kinds. False
// on a usage error.
bool ParseTrialOptions(int argc, char** argv, const std::vector<std::string>& kinds, TrialOptions* out);

// Runs args with HOME and TMPDIR set to home, env added ("NAME=value", replacing a
// variable of that name) and its output into the file out; SIGKILLs it after
// seconds, which then answers ended false.
Exit RunProgram(const std::vector<std::string>& args, const std::string& home, const std::string& out,
                double seconds, const std::vector<std::string>& env = {});

// Runs jobs in child processes, each on a lane of its own, at most one per lane.
// Not thread-safe: one thread starts and reaps.
class Pool {
 public:
  // program: the name on the line printed when waiting fails (which exits 3).
  Pool(int lanes, const char* program) : busy_(size_t(lanes), 0), program_(program) {}

  // Starts run(lane) in a child on the first free lane, waiting for one when all
  // are busy; done(lane, status) is called when it ended (status -1: not started).
  void Start(std::function<int(int lane)> run, std::function<void(int lane, int status)> done);
  // Waits for every child started.
  void Finish();

 private:
  int Free() const;
  void Reap();

  std::vector<pid_t> busy_;  // each lane's child, 0 when free
  std::map<pid_t, std::pair<int, std::function<void(int, int)>>> done_;
  const char* program_;
};

}  // namespace bench
