// The tests' clientd paired with this process's server key (loaded with
// NetKeysLoad first), and the endpoint a connection reaches it at.
#pragma once

#include <string>
#include <vector>

#include "clientd/tests/daemon_fixture.h"
#include "network/network.h"

namespace network_test {

class PairedDaemon : public clientd_test::Daemon {
 public:
  using Daemon::Daemon;

  // Pairs it with the server's key (the first time) and starts it; true once
  // it listens, endpoint then complete.
  bool Start(const std::vector<std::string>& env = {}) {
    if (endpoint.fingerprint.empty()) {
      endpoint.address = address();
      endpoint.fingerprint = Id();
      if (endpoint.fingerprint.empty() || !Pair(NetServerFingerprint())) return false;
    }
    if (!Daemon::Start(env)) return false;
    endpoint.port = port();
    return true;
  }

  NetEndpoint endpoint;
};

}  // namespace network_test
