// Executions with the user's real event handler, run as the host runs it: no
// handler goes on, exit code 1 refuses, and every argument arrives literal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "evrunner.h"
#include "exec_fixture.h"
#include "hostio/evscript.h"
#include "windows/winfiles.h"

using exec_fixture::CurrentMode;
using exec_fixture::J;
using exec_fixture::Mode;
using Seq = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

class ExecHandlerTest : public ExecTest {
 protected:
  std::string base;  // the folder of drive T:; the handler folder is T:\h

  void SetUp() override {
    ExecTest::SetUp();
    std::string tmpl = (fs::temp_directory_path() / "kst_exh_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base = tmpl;
    fs::create_directory(base + "/h");
    WinDrivesClear();
    WinDrive t;
    t.root = u"T:";
    t.folder = base;
    ASSERT_TRUE(WinMapDrive(t));
    hostio::TPCFolderLoc folder;
    const hostio::TPCString path(u"T:\\h");
    folder.SetPath(&path);
    ASSERT_EQ(hostio::HIOSTSetHandlerFolder(&folder, 0), 0);
    HostInstallEventRunner();
  }
  void TearDown() override {
    SetScriptRunner(nullptr);
    WinDrivesClear();
    std::error_code ec;
    fs::remove_all(base, ec);
    ExecTest::TearDown();
  }
  // A handler that writes its arguments, one a line, and ends with exitCode.
  void Handler(int exitCode) {
    const std::string file = base + "/h/KestEventHandler.exe";
    std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> args.out\nexit "
                        << exitCode << "\n";
    ASSERT_EQ(chmod(file.c_str(), 0755), 0);
  }
  std::string Args() {
    std::ifstream in(base + "/h/args.out");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(ExecHandlerTest, AnUnattendedRunHearsTheHandler) {
  const struct {
    const char* what;
    int exitCode;  // -1: no handler
    Seq want;
  } cases[] = {
      {"no handler", -1, {"ExSM 1", "ExBg", "excu", "ExEn 0", "ExSM 0", "Dspo"}},
      {"handler goes on", 0, {"ExSM 1", "ExBg", "excu", "ExEn 0", "ExSM 0", "Dspo"}},
      {"handler refuses", 1, {"ExSM 1", "ExBg", "excu", "ExEn -1063", "ExSM 0", "Dspo"}},
  };
  CurrentMode() = Mode::Plain;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(base + "/h/args.out");
    fs::remove(base + "/h/KestEventHandler.exe");
    if (c.exitCode >= 0) Handler(c.exitCode);
    {
      std::lock_guard<std::mutex> g(J().mu);
      J().lines.clear();
    }
    ModuleData* e = Start(3);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(WaitDisposed(1));
    EXPECT_EQ(Lines(), c.want);
    // The start event, and the end event unless the start was refused.
    const std::string args = Args();
    EXPECT_EQ(args.starts_with("StartScript\n0\n"), c.exitCode >= 0) << args;
    EXPECT_EQ(args.find("EndScript\n0\n0\n0\n") != std::string::npos, c.exitCode == 0) << args;
  }
}

TEST_F(ExecHandlerTest, AnAlertTextReachesTheHandlerAsItIs) {
  Handler(1);
  ModuleData* e = FromWord<ModuleData*>(exec_fixture::TestCls()->send("New "_fc));
  e->send("Setu"_fc, store, 0, 3);
  const TString format(u"%s");
  const TString text(u"disk full;$(touch pwned) `touch pwned2` | x > y");
  e->send("EnAf"_fc, 17, 0, &format, &text);
  EXPECT_EQ(Args(), "ExecutionAlert\n0\ndisk full;$(touch pwned) `touch pwned2` | x > y\n17\n0\n0\n");
  for (const char* f : {"pwned", "pwned2", "y"}) EXPECT_FALSE(fs::exists(base + "/h/" + f)) << f;
  // Refused: the alert is not shown, a line says so.
  EXPECT_EQ(ExecDataOf(e)->errorClasses, 1u);
  e->send("Dspo"_fc);
}

}  // namespace
