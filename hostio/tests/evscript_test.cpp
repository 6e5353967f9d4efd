// Event handlers: found by kind, started without a shell from the handler
// folder with their arguments as they are, their results, and the bound on
// the wait.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "hostio/evscript.h"
#include "hostio/folderloc.h"
#include "hostio/pcstring.h"
#include "logsink.h"
#include "voltemp.h"
#include "windows/winreg.h"

using namespace hostio;

namespace {

class EventScriptTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    WinRegistryReload();
    ASSERT_EQ(mkdir((vol_ + "/h").c_str(), 0755), 0);
    ASSERT_EQ(SetFolder(u"T:\\h", 0), 0);
    // ".js" is a Script Host extension, ".txt" is not.
    Text(u"SOFTWARE\\Classes\\.js", u"JSFile");
    Text(u"SOFTWARE\\Classes\\JSFile\\ScriptEngine", u"JScript");
    Text(u"SOFTWARE\\Classes\\.txt", u"txtfile");
  }
  void TearDown() override {
    VolumeTest::TearDown();
    WinRegistryReload();
  }
  static int SetFolder(const char16_t* path, uint32_t wait) {
    TPCFolderLoc f;
    TPCString p(path);
    f.SetPath(&p);
    return HIOSTSetHandlerFolder(&f, wait);
  }
  static void Text(const char16_t* path, const std::u16string& text) {
    ASSERT_EQ(WinRegSetValue(HKEY_LOCAL_MACHINE, path, nullptr, REG_SZ, text.c_str(),
                             DWORD(text.size() * 2 + 2)), 0);
  }
  // A handler file in the folder with the given body and mode.
  void Handler(const std::string& name, const std::string& body, mode_t mode = 0755) {
    Put("h/" + name, body);
    ASSERT_EQ(chmod((vol_ + "/h/" + name).c_str(), mode), 0);
  }
  int Trigger(const char16_t* args, int* exitCode) {
    TPCString event(u"EndBackup"), text(args);
    *exitCode = -99;
    return HIOSTTriggerScript(exitCode, &event, &text, nullptr);
  }
};

TEST_F(EventScriptTest, ResultsByKind) {
  struct Case {
    const char* file;
    std::string body;
    mode_t mode;
    int result, exitCode;
  } cases[] = {
      {nullptr, "", 0, 0, 0},  // no handler at all
      {"KestEventHandler.exe", "#!/bin/sh\nexit 3\n", 0755, 0, 3},
      {"KestEventHandler.bat", "#!/bin/sh\nexit 5\n", 0755, 0, 5},
      {"KestEventHandler.js", "#!/bin/sh\nexit 3\n", 0755, kScriptFailed, 3},
      {"KestEventHandler.js", "#!/bin/sh\nexit 0\n", 0755, 0, 0},
      // There but not startable: reported, never taken for success.
      {"KestEventHandler.exe", "#!/bin/sh\nexit 0\n", 0644, kProgramFailed, 0},
      {"KestEventHandler.exe", "no interpreter line\n", 0755, kProgramFailed, 0},
      {"KestEventHandler.bat", "#!/no/such/interpreter\n", 0755, kBatchFailed, 0},
      {"KestEventHandler.js", "#!/bin/sh\nexit 0\n", 0644, kScriptFailed, 0},
      // Not a Script Host file, and no program or batch handler: nothing runs.
      {"KestEventHandler.txt", "#!/bin/sh\nexit 9\n", 0755, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.file ? c.file : "none") << " mode " << c.mode);
    ASSERT_EQ(system(("rm -f '" + vol_ + "/h/'*").c_str()), 0);
    if (c.file) Handler(c.file, c.body, c.mode);
    int exitCode = 0;
    EXPECT_EQ(Trigger(u"EndBackup ok", &exitCode), c.result);
    EXPECT_EQ(exitCode, c.exitCode);
  }
}

// Only the first entry the listing yields (in name order here) is tried as a
// Script Host file.
TEST_F(EventScriptTest, TheFirstListedHandlerDecidesForTheScriptHost) {
  Text(u"SOFTWARE\\Classes\\.abc", u"AbcFile");
  Text(u"SOFTWARE\\Classes\\AbcFile\\ScriptEngine", u"Abc");
  struct Case {
    const char* script;
    int result, exitCode;
  } cases[] = {{"KestEventHandler.abc", kScriptFailed, 7}, {"KestEventHandler.js", 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ASSERT_EQ(system(("rm -f '" + vol_ + "/h/'*").c_str()), 0);
    Handler(c.script, "#!/bin/sh\nexit 7\n");
    Handler("KestEventHandler.exe", "#!/bin/sh\nexit 2\n");
    int exitCode = 0;
    EXPECT_EQ(Trigger(u"", &exitCode), c.result);
    EXPECT_EQ(exitCode, c.exitCode);
  }
}

TEST_F(EventScriptTest, ArgumentsArriveAsTheyAreAndNothingElseRuns) {
  Handler("KestEventHandler.exe",
          "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.out\n");
  int exitCode = 0;
  ASSERT_EQ(Trigger(u"EndBackup \"$(touch pwned); echo x > pwned2 | y\" ;touch${IFS}pwned3 `touch "
                    u"pwned4`",
                    &exitCode),
            0);
  EXPECT_EQ(exitCode, 0);
  // Run in its own folder, each argument literal.
  EXPECT_EQ(Get("h/args.out"),
            "EndBackup\n$(touch pwned); echo x > pwned2 | y\n;touch${IFS}pwned3\n`touch\npwned4`\n");
  for (const char* f : {"h/pwned", "h/pwned2", "h/pwned3", "h/pwned4"}) EXPECT_FALSE(Exists(f)) << f;
}

TEST_F(EventScriptTest, AnArgumentListArrivesAsItIsOneArgumentEach) {
  Handler("KestEventHandler.exe",
          "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.out\nexit 1\n");
  TPCString event(u"ExecutionAlert");
  int exitCode = -99;
  EXPECT_EQ(HIOSTTriggerScriptArgs(&exitCode, &event, {u"two words", u";$(touch pwned)", u"", u"\"q\" `touch pwned2`"}),
            0);
  EXPECT_EQ(exitCode, 1);
  EXPECT_EQ(Get("h/args.out"), "two words\n;$(touch pwned)\n\n\"q\" `touch pwned2`\n");
  for (const char* f : {"h/pwned", "h/pwned2"}) EXPECT_FALSE(Exists(f)) << f;
}

TEST_F(EventScriptTest, AHandlerThatDoesNotEndIsEndedAtTheBound) {
  Handler("KestEventHandler.exe", "#!/bin/sh\necho $$ > pid\nexec sleep 600\n");
  ASSERT_EQ(SetFolder(u"T:\\h", 200), 0);
  int exitCode = 0;
  {
    ScopedLogSink sink;
    EXPECT_EQ(Trigger(u"", &exitCode), kProgramFailed);
    // The log names the command line it ended.
    bool named = false;
    for (const LogLine& l : logsink::Lines())
      named |= l.text.find("KestEventHandler.exe") != std::string::npos &&
               l.text.find("did not end within 200 ms") != std::string::npos;
    EXPECT_TRUE(named);
  }
  EXPECT_EQ(exitCode, 0);
  pid_t pid = 0;
  std::ifstream(vol_ + "/h/pid") >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, 0), -1);  // gone, and collected
  EXPECT_EQ(errno, ESRCH);
}

// Ended at the bound, the handler takes what it started with it.
TEST_F(EventScriptTest, AHandlerEndedAtTheBoundTakesItsChildrenWithIt) {
  Handler("KestEventHandler.exe", "#!/bin/sh\nsleep 600 &\necho $! > child\nwait\n");
  ASSERT_EQ(SetFolder(u"T:\\h", 1000), 0);
  int exitCode = 0;
  EXPECT_EQ(Trigger(u"", &exitCode), kProgramFailed);
  pid_t pid = 0;
  std::ifstream(vol_ + "/h/child") >> pid;
  ASSERT_GT(pid, 0);
  // Its end is an event on a descriptor of the process (readable once it has ended).
  const int child = int(syscall(SYS_pidfd_open, pid, 0));
  if (child < 0) {
    EXPECT_EQ(errno, ESRCH);  // gone already
    return;
  }
  pollfd ended = {child, POLLIN, 0};
  const int ready = poll(&ended, 1, 20000);
  if (ready != 1) kill(pid, SIGKILL);
  close(child);
  EXPECT_EQ(ready, 1) << "the handler's child " << pid << " still runs";
}

TEST_F(EventScriptTest, TheFolderIsAnAbsolutePath) {
  for (const char16_t* bad : {u"h", u"T:\\h\\..\\x", u"T:\\.\\h", u"\\h"}) EXPECT_EQ(SetFolder(bad, 0), -1101);
  Handler("KestEventHandler.exe", "#!/bin/sh\nexit 4\n");
  int exitCode = 0;
  EXPECT_EQ(Trigger(u"", &exitCode), 0);  // the last good setting stays
  EXPECT_EQ(exitCode, 4);
}

}  // namespace
