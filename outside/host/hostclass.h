// '@Hst': the host's object, member of pools 'Main' and 'PrHk'. It opens the main
// store and loads the plug-ins at start ('Pint'), can quit once started ('PrSt'),
// runs the job it was given on the main thread and quits after it, and closes the
// store and logs the end ('PrLa'). A quit refused after the job is asked again every
// second, the executions still under way stopped first; forced from the second stop
// on, or once two minutes have passed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "seed.h"

struct ModuleData;

// What the program does once started.
enum class HostJob {
  Stay,            // stays up until asked to quit
  QuitAfterStart,  // Quit(0) in start phase 10
  Run,             // runs the run documents, then quits
  Serve,           // starts runs as they come due until stop() holds, then quits
  Seed,            // makes what the seed file names, then quits
};

struct HostConfig {
  std::string settingsDir;              // where the main store is kept
  std::string pluginDir;                // where kst_tally.so and kst_counter.so are
  HostJob job = HostJob::Stay;
  std::vector<std::string> documents;   // Run: the run documents
  SeedPlan seed;                        // Seed: what to make
  std::function<int()> stops;           // Run, Serve: the stops asked so far (RunStopFn)
  std::function<void(const std::string&)> out;  // prints a line of the job's
};

// Keeps config and makes the one host object, now when '@Hst' is built, else as
// soon as the object system builds it (before the first start phase).
void HostMake(const HostConfig& config);
// The host object, or null until it is made.
ModuleData* HostObject();
// The job's exit code once it has ended: 0, kRunExitErrors or kRunExitFailed; 0
// while none has ended.
int HostJobCode();
