// Shared fixture of the library's tests: a network namespace of the
// program's own with two addresses, the library opened on them, and waits
// for what the data window delivers.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testutil.h"
#include "windows/winsock.h"


class BeaconNetTest : public BeaconTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The strings file: the port and the lines given, over the built-in table.
  void Strings(const std::vector<std::string>& lines);
  // NetOpen, then PSNetStart on IP with the mask; the listener's port.
  uint16_t OpenAndListen(uint32_t mask = 0);
  // Waits (60 s at most) until AcceptConnection gives a connection: its id, or 0.
  int32_t AcceptOne();
  // Waits (60 s at most) until done() holds.
  static bool WaitFor(const std::function<bool()>& done);
  // The listening record's id and port.
  static int32_t ListenerId();
  static uint16_t ListenerPort();
  // Threads of this process now.
  static int ThreadCount();
  std::string LogText() const;

  WinSockSettings saved_;
  bool open_ = false;
};
