// '@HSW': the host's watcher of the backup server under --serve, the stand-in of the
// activity monitor's server pane. It owns the server's progress display (it answers
// 'TgPN' in the pool 'PTrg'), writes each new action text of the server's progress
// to the debug log, and each trigger, destination and script entry the server
// announces ('TgXA', 'TgXM', 'TgXD' in 'PTgS', 'PTgD', 'PTgT') with its state; and it
// keeps the ends of the executions it hears ('ExDn' in 'EnHk') and the starts the
// server announces for the serving thread.
// The server's notices arrive on its own thread; the watcher is made and dropped on
// the serving thread, whose messages must be served.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ServeWatch {
 public:
  ServeWatch();
  ~ServeWatch();
  ServeWatch(const ServeWatch&) = delete;
  ServeWatch& operator=(const ServeWatch&) = delete;
  // The action text the server showed last, "" before any.
  std::string Action() const;
  // An execution's end heard: its real script (0 for none), result and errors, and
  // whether a backup server was published ('@SVR') as it ended (a server ends while
  // still published; one that did not begin never was).
  struct Ended {
    int32_t script, result, errors;
    bool serverPublished;
  };
  // The ends heard since the last call, in order.
  std::vector<Ended> TakeEnded();
  // The executions the server announced it starts ('TgPE' in 'PExe') since the last call.
  int TakeStarting();
  // True when an end or a start waits to be taken.
  bool AnyEnded() const;
};

// The backup server published in the root table ('@SVR'), or null.
struct ModuleData;
ModuleData* ServeServer();
