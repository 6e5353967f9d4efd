// clientd's listener through the network library: the connections the server
// makes to the library's listener carry the same TLS link (WIRE.md), each
// relayed to a link process of its own; the client's name is registered on the
// local network for as long as clientd serves (CONF.md).
#pragma once

#include <string>

#include "clientd/relay.h"

// Opens the library with the settings folder's string overrides, listens,
// registers the name and serves until SIGTERM or SIGINT; self is the program
// the link processes run. 0, or 1 with a line on standard error.
int CdServeNamed(const CdLinkEnv& env, const std::string& self, const uint8_t identity[16]);
// The link process: serves fd as CdServeLink does.
int CdServeSpawnedLink(int fd, const CdLinkEnv& env);
