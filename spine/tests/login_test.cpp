// Host hooks without a host, and the user login.
#include <atomic>
#include <chrono>
#include <thread>

#include "kernel_fixture.h"
#include "spine/progstate.h"

namespace {

TEST_F(KernelTest, UnsetHooksAnswerTheirDefaults) {
  char buf[4];
  TMemory mem;
  struct Case {
    const char* name;
    intptr_t got, want;
  };
  // Every hook is called while this table is built, so the loop below only compares stored answers
  // and names the hook that differs.
  const Case cases[] = {
      {"ProgAskLogin", ProgAskLogin(1), kErrNoHook},
      {"ProgGetOption", ProgGetOption("Optn"_fc), 0},
      {"ProgGetOptRef", ProgGetOptRef(0), 0},
      {"ProgGetOptionBlock", ProgGetOptionBlock("Optn"_fc, buf, 4), kErrNoHook},
      {"ProgSizeOptionBlock", ProgSizeOptionBlock("Optn"_fc), kErrNoHook},
      {"ProgLoadBlock", ProgLoadBlock(1, buf, 4), kErrNoHook},
      {"ProgLoadBlock memory", ProgLoadBlock(1, &mem), kErrNoHook},
      {"ProgSaveBlock", ProgSaveBlock(1, buf, 4), kErrNoHook},
      {"ProgSizeBlock", ProgSizeBlock(1), kErrNoHook},
      {"WindModal", WindModal(), 0},
      {"WindAllClose", WindAllClose(-1201, 0), 0},
      {"UserTstProtect", UserTstProtect(), 0},
      {"UserLogin", UserLogin(), 0},
      {"UserTstLogin", UserTstLogin(), 0},  // the unset hook answers -701, not 0
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  LogShow(1);  // does nothing
}

TEST_F(KernelTest, ProgramStateSettersAnswerTheOldValue) {
  // Sets a known start, so the 0 expected from the next call doesn't depend on earlier tests.
  SPSetExecution(0);
  EXPECT_EQ(SPSetExecution(5), 0);
  EXPECT_EQ(SPSetExecution(0), 5);
  // The argument is a step, not a new value: +1 answers before and leaves before + 1, then -1
  // answers that and restores before.
  int before = SPGetExecCount();
  EXPECT_EQ(SPSetExecCount(1), before);
  EXPECT_EQ(SPSetExecCount(-1), before + 1);
  EXPECT_EQ(SPGetExecCount(), before);
  SPSetAppName(TString(u"Kestrum"));
  EXPECT_EQ(SPSetAppName(TString(u"Other")).ToUtf8(), "Kestrum");
}

std::atomic<int> gPrompts{0};
std::atomic<bool> gRelease{false};
std::atomic<int> gReentry{0};

// Mode 1 is answered at once and not counted; any other mode counts as a prompt and holds its
// caller until gRelease is set or ten seconds pass.
int slowPrompt(int mode) {
  if (mode == 1) return kErrLoginNeeded;  // protection on
  ++gPrompts;
  gReentry = UserLogin();  // re-entry from inside the prompt
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!gRelease && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  return 0;
}

TEST_F(KernelTest, ConcurrentLoginsPromptOnce) {
  HookProgAskLogin(slowPrompt);
  gPrompts = 0;
  gRelease = false;
  EXPECT_EQ(UserTstProtect(), 1);
  // Starts nonzero, so the later check for 0 shows that the asker's login really answered.
  std::atomic<int> first{1};
  std::thread asker([&] { first = UserLogin(); });
  // The asker must be inside the prompt before this thread logs in, or the two attempts would not
  // overlap.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (gPrompts == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  ASSERT_EQ(gPrompts, 1);
  std::thread releaser([] {
    // Lets the prompt end once this thread's login is waiting for it.
    std::this_thread::yield();
    gRelease = true;
  });
  EXPECT_EQ(UserLogin(), 0);  // waits for the other attempt
  asker.join();
  releaser.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(gPrompts, 1);
  EXPECT_EQ(gReentry, kErrNoHook);
  // Two successful logins leave 1, not 2, so a single logout reaches 0.
  EXPECT_EQ(UserLoggedIn, 1u);
  UserLogout();
  EXPECT_EQ(UserLoggedIn, 0u);
  EXPECT_EQ(UserLoginNeeded(), 1);
  // The hook is process-wide; left set, it would break tests that expect kErrNoHook.
  HookProgAskLogin(nullptr);
}

}  // namespace
