// Shared fixture of the socket, protocol and address tests: on top of the
// log's temporary folder, WinSock started with the simulated families a test
// asks for, high ports from a string file, and everything the tests built
// given back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"
#include "windows/winsock.h"

class NetTest : public BeaconTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Settings for the simulated transports and the host name.
  void Transports(const WinSockSettings& settings);
  // The log's text so far.
  std::string LogText() const;
  // The strings file: lines "<id>=<text>" over the built-in table.
  void Strings(const std::vector<std::string>& lines);

  WinSockSettings saved_;
};

// The simulated families of the tests: IPX and SPX, NetBIOS LANAs 0 and 3, AppleTalk.
WinSockSettings AllTransports();

// The ports of the tests' strings file.
constexpr uint16_t kTestIpPort = 49701;
constexpr uint16_t kTestIpxPort = 49702;
constexpr uint16_t kTestAtPort = 201;
