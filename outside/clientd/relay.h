// One link of clientd: the handshake with a pinned server, its open records and
// the courier child that serves its transactions, its frames relayed both ways
// through fixed buffers (WIRE.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clientd/daemonconf.h"
#include "clientd/link.h"

struct CdLinkEnv {
  const ClKeys* keys = nullptr;
  std::string folder;   // the settings folder, courier's state folder
  std::string programs;  // the program folder: courier and the services' programs
  std::string peer;     // "address:port" of the peer, for log lines
  CdConf conf;
  ClStatus status;
};

// Serves the connected socket fd (taken over) until the link or its courier
// ends; every end is logged. Runs in a process of its own.
void CdServeLink(int fd, const CdLinkEnv& env);
