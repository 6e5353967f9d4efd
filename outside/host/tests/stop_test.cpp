// SIGTERM to a --run while its backup runs: the run stops in order, the program says
// so, exits with the status it names and the run log ends the run's entry; the
// unfinished snapshot goes without a failed internal check.
#include <fcntl.h>
#include <unistd.h>

#include "hosttest.h"
#include "kestrumrun.h"

namespace {

constexpr int kRunMs = 600000;  // a run's bound, for a slow sanitized build on a busy machine

class KestrumStop : public testing::Test {
 protected:
  TempFolder t;
  const std::string settings = t.path + "/settings";

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WriteSlowSourceAndSeed(t.path));
    WriteFile(t.path + "/src/small.txt", "small\n");
    const RunResult r = Kestrum({"--seed", t.path + "/seed.txt"}, {});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // Runs kestrum; what it wrote to its error output must hold no failed internal check.
  RunResult Kestrum(std::vector<std::string> args, std::vector<std::string> terms) {
    args.insert(args.begin(), {"--settings", settings});
    const std::string errors = t.path + "/errors.txt";
    RunResult r = RunKestrum(args, t.path, {"TZ=NPT-5:45"}, kRunMs, false, errors, std::move(terms));
    const std::string err = ReadFile(errors);
    EXPECT_EQ(err.find("Debug:"), std::string::npos) << err;
    return r;
  }
};

TEST_F(KestrumStop, SIGTERMStopsARunInOrder) {
  const struct {
    const char* what;
    std::vector<std::string> terms;  // each sent once the output holds it
  } cases[] = {
      // The first progress line: the backup is under way.
      {"once", {"] running: 1"}},
      // The second as soon as the first is heard: it does not wait for the summary.
      {"twice", {"] running: 1", "kestrum: stopping the runs under way\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t logged = RunLog(settings).size();
    const RunResult r = Kestrum({"--run", t.path + "/docs/Back up.krun"}, c.terms);
    ASSERT_TRUE(r.finished) << r.out;
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("kestrum: stopping the runs under way\n"), std::string::npos) << r.out;
    if (c.terms.size() == 1) {
      EXPECT_NE(r.out.find("kestrum: Back up: src / S: stopped, "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("kestrum: 0 items done, 0 with errors, 1 failed\n"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(r.out.ends_with("kestrum: stopped (code 1)\n")) << r.out;
    // The run's entry has its end.
    const std::string log = RunLog(settings).substr(logged);
    const size_t start = log.find("Start: Normal backup");
    ASSERT_NE(start, std::string::npos) << log;
    EXPECT_NE(log.find("Stopped by the user.", start), std::string::npos) << log;
  }
  // The set stays usable: a run on it starts and is stopped again.
  const RunResult r = Kestrum({"--run", t.path + "/docs/Back up.krun"}, {"] running: 1"});
  EXPECT_NE(r.out.find(": stopped, "), std::string::npos) << r.out;
}

}  // namespace
