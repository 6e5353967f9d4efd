// '@Hst': the host's object, member of pools 'Main' and 'PrHk'. It opens the main
// store and loads the plug-ins at start ('Pint'), can quit once started ('PrSt')
// and closes the store and logs the end ('PrLa').
#pragma once

#include <string>

struct ModuleData;

struct HostConfig {
  std::string settingsDir;      // where the main store is kept
  std::string pluginDir;        // where kst_tally.so and kst_counter.so are
  bool quitAfterStart = false;  // Quit(0) in start phase 10
};

// Keeps config and makes the one host object, now when '@Hst' is built, else as
// soon as the object system builds it (before the first start phase).
void HostMake(const HostConfig& config);
// The host object, or null until it is made.
ModuleData* HostObject();
