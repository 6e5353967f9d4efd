// 'ScTg' through a real courier child: the client's handler in its software
// folder S:\prog (the registry names it; S: is the state folder), its arguments,
// exit code and intervention text, the end event at the end of the process, and
// the intervention files refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "courier/tests/pipedriver.h"
#include "courier/tests/wire.h"
#include "hostio/fileloc.h"
#include "hostio/pcstring.h"
#include "windisk/nqdrec.h"
#include "windows/winreg.h"

using namespace courier_test;
using hostio::TPCString;
namespace fs = std::filesystem;

namespace {

// Appends one line per run to "runs": its arguments, each between < and >.
// An argument "write" leaves an intervention file of 10,000 bytes; the exit
// code is 7.
constexpr char kHandler[] =
    "#!/bin/sh\n"
    "d=@PROG@\n"
    "line=\n"
    "for a in \"$@\"; do line=\"$line<$a>\"; done\n"
    "echo \"$line\" >> \"$d/runs\"\n"
    "for a in \"$@\"; do\n"
    "  if [ \"$a\" = write ]; then\n"
    "    i=0; : > \"$d/iv.txt\"\n"
    "    while [ $i -lt 100 ]; do printf '%099d\\n' $i >> \"$d/iv.txt\"; i=$((i+1)); done\n"
    "  fi\n"
    "done\n"
    "exit 7\n";

struct Trigger {
  std::u16string event, args, endEvent, endArgs, file;
};

std::string TrigWire(const Trigger& t) {
  NqdScriptTrig r;
  r.event = TPCString(t.event.c_str());
  r.argStr = TPCString(t.args.c_str());
  r.endEvent = TPCString(t.endEvent.c_str());
  r.endArgStr = TPCString(t.endArgs.c_str());
  if (!t.file.empty()) {
    const TPCString path(t.file.c_str());
    r.interventionFileLoc.SetPath(&path);
  }
  return Wire(r);
}

// What one trigger answered.
struct Answer {
  bool answered = false;
  NqdTrigResult result;
  int32_t exit = 0;
};

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.path();
    ASSERT_FALSE(base_.empty());
    state_ = MakeClientState(base_, {});
    ASSERT_EQ(mkdir(Path("prog").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Path("other").c_str(), 0700), 0);
    ASSERT_TRUE(SetSoftwareFolder(state_));
    Handler(kHandler, 0755);
  }

  std::string Path(const std::string& rel) const { return state_ + "/" + rel; }
  void Handler(const std::string& text, mode_t mode) { WriteEventHandler(Path("prog"), text, mode); }
  std::string Read(const std::string& rel) const { return ReadBytes(Path(rel)); }
  bool Exists(const std::string& rel) const { return PathExists(Path(rel)); }
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    std::istringstream in(Read("prog/runs"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  bool Start() { return d_->StartChild({state_}) && d_->Start(); }
  Answer Send(const Trigger& t) {
    EXPECT_TRUE(d_->Command("ScTg"_fc));
    EXPECT_TRUE(d_->Send(kPtStreamData, 0, TrigWire(t)));
    return Collect();
  }
  Answer Collect() {
    Answer a;
    for (;;) {
      std::optional<Frame> f = d_->ReadReply();
      if (!f) {
        ADD_FAILURE() << "courier sent nothing more";
        return a;
      }
      if (f->kind == kPtStreamData) {
        EXPECT_FALSE(a.answered) << "a second answer";
        EXPECT_EQ(a.result.NetImport(f->body.data(), int(f->body.size())), int(f->body.size()));
        a.answered = true;
      } else if (f->kind == kPtExitRecord) {
        a.exit = f->result;
        return a;
      } else {
        ADD_FAILURE() << "unexpected frame kind " << f->kind;
      }
    }
  }

  TempFolder tmp_;
  std::string base_, state_;
  std::unique_ptr<PipeDriver> d_ = std::make_unique<PipeDriver>();
};

TEST_F(ScriptTest, ArgumentsReachTheHandlerUnreadByAShell) {
  ASSERT_TRUE(Start());
  const Answer a = Send({u"Begin", u"plain \"a;b $(touch pwned) 'q' `touch pwned2`\" last", u"", u"", u""});
  ASSERT_TRUE(a.answered);
  EXPECT_EQ(a.exit, 0);
  EXPECT_EQ(a.result.result, 7);
  EXPECT_EQ(a.result.filePresent, 0u);
  EXPECT_TRUE(a.result.fileContents.IsEmpty());
  EXPECT_EQ(Runs(), std::vector<std::string>{"<plain><a;b $(touch pwned) 'q' `touch pwned2`><last>"});
  for (const char* f : {"prog/pwned", "prog/pwned2", "pwned", "pwned2"}) EXPECT_FALSE(Exists(f)) << f;
}

TEST_F(ScriptTest, InterventionTextIsCutAt4096AndTheFileRemoved) {
  ASSERT_TRUE(Start());
  // A stale read-only file is removed before the run: a run that writes none
  // answers no file.
  std::ofstream(Path("prog/iv.txt")) << "stale";
  chmod(Path("prog/iv.txt").c_str(), 0444);
  Answer a = Send({u"Begin", u"quiet", u"", u"", u"S:\\prog\\iv.txt"});
  ASSERT_TRUE(a.answered);
  EXPECT_EQ(a.result.filePresent, 0u);
  EXPECT_TRUE(a.result.fileContents.IsEmpty());
  EXPECT_FALSE(Exists("prog/iv.txt"));

  a = Send({u"Begin", u"write", u"", u"", u"S:\\prog\\iv.txt"});
  ASSERT_TRUE(a.answered);
  EXPECT_EQ(a.exit, 0);
  EXPECT_EQ(a.result.result, 7);
  EXPECT_EQ(a.result.filePresent, 1u);
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    char line[101];
    std::snprintf(line, sizeof line, "%099d\n", i);
    expected += line;
  }
  ASSERT_EQ(expected.size(), 10000u);
  const std::u16string text = Text(a.result.fileContents);
  EXPECT_EQ(std::string(text.begin(), text.end()), expected.substr(0, 4096));
  EXPECT_FALSE(Exists("prog/iv.txt"));
}

TEST_F(ScriptTest, InterventionFileOutsideTheClientFolderIsRefused) {
  const std::u16string refused[] = {
      u"S:\\other\\iv.txt",        // another folder
      u"S:\\prog\\sub\\iv.txt",    // below the client folder
      u"S:\\prog\\..\\other\\iv.txt",
      u"S:\\prog\\..",
      u"S:\\prog\\a/../../other/iv.txt",
      u"S:\\iv.txt",
      u"S:\\prog",                 // the folder itself
      u"S:\\Prog\\iv.txt",         // another spelling
      u"S:\\other\\" + std::u16string(2000, u'x'),  // a log line too long to hold it whole
  };
  ASSERT_EQ(mkdir(Path("prog/sub").c_str(), 0700), 0);
  ASSERT_TRUE(Start());
  for (const std::u16string& file : refused) {
    SCOPED_TRACE(std::string(file.begin(), file.end()));
    for (const char* victim : {"other/iv.txt", "prog/sub/iv.txt", "iv.txt"}) {
      std::ofstream(Path(victim)) << "keep";
      chmod(Path(victim).c_str(), 0444);
    }
    const Answer a = Send({u"Begin", u"write", u"End", u"gone", file});
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.exit, -1017);
    EXPECT_EQ(a.result.result, 0);
    EXPECT_EQ(a.result.filePresent, 0u);
    for (const char* victim : {"other/iv.txt", "prog/sub/iv.txt", "iv.txt"}) EXPECT_EQ(Read(victim), "keep") << victim;
  }
  // A name in the client folder that the privacy list names.
  std::ofstream(Path("windows/kstclient.dat"), std::ios::binary) << "S:\\prog\\secret.txt\r\nignored\r\n";
  std::ofstream(Path("prog/secret.txt")) << "keep";
  const Answer a = Send({u"Begin", u"write", u"End", u"gone", u"S:\\prog\\secret.txt"});
  EXPECT_EQ(a.exit, -1017);
  EXPECT_EQ(Read("prog/secret.txt"), "keep");
  EXPECT_TRUE(Runs().empty());
  // Nothing refused was remembered for the end of the process.
  ASSERT_TRUE(d_->Send(kPtStop, 0));
  EXPECT_EQ(d_->Wait(), 0);
  EXPECT_TRUE(Runs().empty());
}

TEST_F(ScriptTest, EndEventRunsAtTheEndOfTheProcess) {
  struct Case {
    const char* name;
    std::vector<Trigger> triggers;
    bool breakLink;  // else a stop frame
    std::vector<std::string> runs;
    bool fileLeft;
  } cases[] = {
      {"stop", {{u"A", u"a1", u"B", u"b1 write", u"S:\\prog\\iv.txt"}}, false, {"<a1>", "<b1><write>"}, false},
      {"broken link", {{u"A", u"a1", u"B", u"b1", u""}}, true, {"<a1>", "<b1>"}, false},
      {"matching trigger clears it",
       {{u"A", u"a1", u"B", u"b1", u""}, {u"B", u"b2", u"C", u"c1", u""}},
       false,
       {"<a1>", "<b2>"},
       false},
      {"a later trigger replaces it",
       {{u"A", u"a1", u"B", u"b1", u""}, {u"X", u"x1", u"C", u"c1", u""}},
       true,
       {"<a1>", "<x1>", "<c1>"},
       false},
      {"empty end arguments", {{u"A", u"a1", u"B", u"", u""}}, false, {"<a1>"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(Path("prog/runs").c_str());
    d_ = std::make_unique<PipeDriver>();
    ASSERT_TRUE(Start());
    for (const Trigger& t : c.triggers) EXPECT_TRUE(Send(t).answered);
    if (c.breakLink)
      d_->Close();
    else
      ASSERT_TRUE(d_->Send(kPtStop, 0));
    EXPECT_EQ(d_->Wait(), 0);
    EXPECT_EQ(Runs(), c.runs);
    EXPECT_EQ(Exists("prog/iv.txt"), c.fileLeft);
  }
}

TEST_F(ScriptTest, FailuresStillAnswer) {
  ASSERT_TRUE(Start());
  // A handler that cannot be started: the service's code ends the command.
  Handler(kHandler, 0644);
  Answer a = Send({u"Begin", u"x", u"", u"", u""});
  EXPECT_TRUE(a.answered);
  EXPECT_EQ(a.exit, -1061);
  EXPECT_EQ(a.result.result, 0);
  // No handler at all: nothing runs, 0.
  unlink(Path("prog/KestEventHandler.exe").c_str());
  a = Send({u"Begin", u"x", u"", u"", u""});
  EXPECT_TRUE(a.answered);
  EXPECT_EQ(a.exit, 0);
  // A message instead of the record: 511, no answer.
  ASSERT_TRUE(d_->Command("ScTg"_fc));
  ASSERT_TRUE(d_->Message("StSo"_fc));
  a = Collect();
  EXPECT_FALSE(a.answered);
  EXPECT_EQ(a.exit, 511);
  // A record cut short: the import's error.
  const std::string wire = TrigWire({u"Begin", u"x", u"", u"", u""});
  ASSERT_TRUE(d_->Command("ScTg"_fc));
  ASSERT_TRUE(d_->Send(kPtStreamData, 0, wire.substr(0, wire.size() - 3)));
  a = Collect();
  EXPECT_FALSE(a.answered);
  EXPECT_EQ(a.exit, -3102);
}

}  // namespace
