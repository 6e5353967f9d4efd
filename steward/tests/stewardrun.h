// Running steward as a real process over a state folder that the test process
// shares with it through the Windows stand-in.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Where a steward child runs: its current folder (steward.log), the state
// folder (drive table, registry, services, events; the Windows folder
// "windows", boxes in "messages.log", event-log entries in "events.log") and
// the file the stand-in database libraries record their calls in.
struct StewardPlace {
  std::string dir, state, calls;
  std::string Windows() const { return state + "/windows"; }
  std::string Messages() const { return state + "/messages.log"; }
  std::string Events() const { return state + "/events.log"; }
};

// Starts steward from program (default: the built one) with args and the
// place's environment; -1 (a test failure) when it cannot start.
pid_t StewardStart(const StewardPlace& place, const std::vector<std::string>& args,
                   const std::string& program = "", const std::vector<std::string>& extraEnv = {});
// Waits for a started steward; its exit code (128 + signal when killed).
int StewardWait(pid_t pid);
// Waits, woken by each change in the place's folders, until the condition
// holds or 60 s have passed; its last answer.
bool StewardWaitUntil(const StewardPlace& place, const std::function<bool()>& condition);
// Runs "steward -a" until its boxes hold lastBox, then ends its wait with
// "steward -s"; test failures when either does not come.
void StewardPass(const StewardPlace& place, const std::string& lastBox,
                 const std::vector<std::string>& extraEnv = {});

// The whole file, "" when missing.
std::string StewardSlurp(const std::string& file);

// A temporary place of its own, set up as steward sets itself up.
class StewardTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  pid_t Start(const std::vector<std::string>& args, const std::string& program = "",
              const std::vector<std::string>& extraEnv = {}) {
    return StewardStart(place_, args, program, extraEnv);
  }
  static int Wait(pid_t pid) { return StewardWait(pid); }
  int Run(const std::vector<std::string>& args, const std::string& program = "",
          const std::vector<std::string>& extraEnv = {}) {
    return Wait(Start(args, program, extraEnv));
  }
  bool WaitUntil(const std::function<bool()>& condition) { return StewardWaitUntil(place_, condition); }

  static std::string Slurp(const std::string& file) { return StewardSlurp(file); }
  static void Put(const std::string& file, const std::string& bytes);
  static bool Exists(const std::string& path);

  // The Windows path of an existing Linux file or folder.
  static std::u16string Win(const std::string& path);

  StewardPlace place_;
  std::string dir_;      // the temporary folder
  std::string state_;    // the state folder
  std::string windows_;  // the Windows folder in it
  std::string messages_, events_, calls_;
};
