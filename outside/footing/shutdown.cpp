// Shut-down requests: logged, never carried out.
#include "footing.h"

namespace {

// Funnels each request into one helper, which logs a fixed text with ten zero words as its
// arguments and reports kErrNotSupported to the caller.
int refuse(const char* what) {
  intptr_t words[10] = {};
  FootDebugLogfChar(0x203, what, words);
  return kErrNotSupported;
}

}  // namespace

int ShutDwnStart() { return refuse("ShutDwnStart: a restart of the machine was asked for; not done"); }

int ShutDwnPower() { return refuse("ShutDwnPower: a power-off of the machine was asked for; not done"); }

int ShutDwnLogoff() { return refuse("ShutDwnLogoff: a log-off of the user was asked for; not done"); }
