// The seed maker (seedmake.h).
#include "seedmake.h"

#include "footing/footing.h"

int HostSeed(ModuleData* store, const SeedPlan& plan, std::string* error) {
  (void)store;
  (void)plan;
  if (error) *error = "not built";
  return kErrNotSupported;
}
