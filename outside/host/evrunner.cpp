// Event handlers for footing: the arguments travel as a list to hostio.
#include "evrunner.h"

#include <algorithm>
#include <string>
#include <vector>

#include "hostio/evscript.h"
#include "hostio/folderloc.h"
#include "hostio/pcstring.h"

// Passes an event to hostio in two forms: a list of the name followed by the arguments, and the
// name alone as a counted string. That string is cut at 0x3FFF units, so its length fits a short.
int HostRunEventHandler(const TString& eventName, const TString* args, int count, int* exitCode,
                        TString* message) {
  std::vector<std::u16string> list{eventName.Str()};
  for (int i = 0; i < count; ++i) list.push_back(args[i].Str());
  const std::u16string& name = eventName.Str();
  const hostio::TPCString event(name.c_str(), short(std::min<size_t>(name.size(), 0x3FFF)));
  if (message) message->Clear();
  return hostio::HIOSTTriggerScriptArgs(exitCode, &event, list);
}

void HostInstallEventRunner() { SetScriptRunner(HostRunEventHandler); }

int HostSetEventHandlerFolder(const std::u16string& folder) {
  // Cut before the cast, as a longer length could turn negative in a short.
  const hostio::TPCString path(folder.c_str(), short(std::min<size_t>(folder.size(), 0x3FFF)));
  hostio::TPCFolderLoc at;
  at.SetPath(&path);
  return hostio::HIOSTSetHandlerFolder(&at, 0);
}
