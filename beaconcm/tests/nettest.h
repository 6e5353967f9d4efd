// Shared fixture of the socket, protocol and address tests: WinSock started
// with the simulated families a test asks for, high ports from a string file,
// the log in a temporary folder, and everything the tests built given back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/winsock.h"

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Settings for the simulated transports and the host name.
  void Transports(const WinSockSettings& settings);
  // The log's lines so far.
  std::string LogText() const;
  // The strings file: lines "<id>=<text>" over the built-in table.
  void Strings(const std::vector<std::string>& lines);

  std::string dir_;
  WinSockSettings saved_;
};

// The simulated families of the tests: IPX and SPX, NetBIOS LANAs 0 and 3, AppleTalk.
WinSockSettings AllTransports();

// The ports of the tests' strings file.
constexpr uint16_t kTestIpPort = 49701;
constexpr uint16_t kTestIpxPort = 49702;
constexpr uint16_t kTestAtPort = 201;
