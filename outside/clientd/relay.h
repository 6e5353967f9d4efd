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
  std::string programs;  // the folder of the services' programs (CdServiceProgram)
  std::string peer;     // "address:port" of the peer, for log lines
  CdConf conf;
  ClStatus status;
};

// The program of a transaction service (WIRE.md), or null for a service clientd
// does not serve.
const char* CdServiceProgram(const std::string& service);

// Serves the connected socket fd (taken over) until the link or its courier
// ends; every end is logged. Runs in a process of its own.
void CdServeLink(int fd, const CdLinkEnv& env);
