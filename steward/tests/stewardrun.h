// Running steward as a real process over a temporary state folder of its own,
// which this test process shares through the Windows stand-in.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

class StewardTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts steward from program (default: the built one) with args; its
  // current folder is the temporary folder, its environment names the state
  // folder and the file the stand-in database libraries record calls in.
  pid_t Start(const std::vector<std::string>& args, const std::string& program = "",
              const std::vector<std::string>& extraEnv = {});
  // Waits for a started steward; its exit code (128 + signal when killed).
  int Wait(pid_t pid);
  int Run(const std::vector<std::string>& args, const std::string& program = "",
          const std::vector<std::string>& extraEnv = {});

  // The whole file, "" when missing.
  static std::string Slurp(const std::string& file);
  static void Put(const std::string& file, const std::string& bytes);
  static bool Exists(const std::string& path);
  // Waits, woken by each change in the state folder's files, until the condition holds
  // or 60 s have passed; its last answer.
  bool WaitUntil(const std::function<bool()>& condition);

  // The Windows path of an existing Linux file or folder.
  static std::u16string Win(const std::string& path);

  std::string dir_;      // the temporary folder
  std::string state_;    // the state folder
  std::string windows_;  // the Windows folder in it
  std::string messages_, events_, calls_;
};
