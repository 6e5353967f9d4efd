// Helpers of the beaconcm tests: a temporary folder per test holding the log,
// the message log and the event log, and readers of their lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// Each test gets a fresh folder; BLINK.LOG is opened anew in it (level 1),
// message boxes and events are written beside it. TearDown closes the log.
class BeaconTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  // The whole file (empty when missing).
  static std::string ReadFile(const std::string& path);
  // The log's lines from its start up to the first NUL, without their CR LF.
  std::vector<std::string> LogLines() const;
  // The text after "line: <n>, " of each log line.
  std::vector<std::string> LogTexts() const;
  // Lines of a text file without their LF.
  static std::vector<std::string> Lines(const std::string& path);
  std::string dir_;
};

// The injected tick count the log and GetTicks read.
void SetTestTicks(uint64_t ms);
