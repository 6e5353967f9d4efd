// The kestrum program run whole: start-up, orderly quit, and where it writes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "hosttest.h"
#include "kestrumrun.h"
#include "instance.h"

// Drives the kestrum program through RunKestrum and judges it from outside, by its exit code, its
// output and the files it leaves. Every test works in a TempFolder of its own, so no settings,
// store or log carries over from one test to another. Where a test starts kestrum more than once
// on the same folder, the order matters: the later start is meant to find what the earlier one
// left. The exit codes expected here are 0 for an orderly end, 1 for a start or job that failed, 2
// for refused arguments and 3 for a settings folder held by another instance.
extern char** environ;

namespace {

// Every path under dir except those in the folder named keep.
std::set<std::string> TreeOutside(const std::string& dir, const std::string& keep) {
  std::set<std::string> out;
  // The "/" added to keep stops a sibling from being dropped as well: with keep "s", the paths "s"
  // and "s/debug.log" are left out but "s2" stays. An empty keep leaves nothing out.
  for (const std::string& p : ListTree(dir))
    if (keep.empty() || (p != keep && !p.starts_with(keep + "/"))) out.insert(p);
  return out;
}

TEST(KestrumRun, StartsQuitsAndWritesOnlyItsSettingsFolder) {
  // KESTRUM_DIR has to be a string literal, as it is joined to its neighbours at compile time.
  // Each text is looked for on its own, so their order in the log is not checked.
  const std::vector<std::string> kStarted = {"loaded the plug-in " KESTRUM_DIR "/kst_tally.so",
                                             "loaded the plug-in " KESTRUM_DIR "/kst_counter.so",
                                             "quitting as asked", "program ends, start code 0"};
  const struct {
    const char* what;
    std::vector<std::string> args;  // "@" stands for the temporary folder
    std::vector<std::string> env;
    // With "" the comparison covers the whole temporary folder, so a settings folder made in spite
    // of refused arguments fails the case.
    const char* settings;           // the folder kestrum should make, or "" for none
    int status;
    const char* out;
    std::vector<std::string> logged;  // texts debug.log should hold
  } cases[] = {
      {"settings argument", {"--settings", "@/s", "--quit-after-start"}, {}, "s", 0,
       "kestrum: stopped (code 0)\n", kStarted},
      {"settings from the environment", {"--quit-after-start"}, {"KESTRUM_SETTINGS=@/e"}, "e", 0,
       "kestrum: stopped (code 0)\n", kStarted},
      {"settings in the home folder", {"--quit-after-start"}, {}, ".kestrum", 0,
       "kestrum: stopped (code 0)\n", kStarted},
      {"no plug-ins", {"--settings", "@/s", "--plugins", "@/empty", "--quit-after-start"}, {}, "s", 1,
       "kestrum: stopped (code 1)\n",
       {"cannot load the plug-in @/empty/kst_tally.so (error -1071)", "start code -1071"}},
      {"unknown argument", {"--settings", "@/s", "--bogus"}, {}, "", 2, "", {}},
      {"argument without its value", {"--quit-after-start", "--settings"}, {}, "", 2, "", {}},
      {"run without a document", {"--settings", "@/s", "--run"}, {}, "", 2, "", {}},
      {"run followed by an option", {"--settings", "@/s", "--run", "--serve"}, {}, "", 2, "", {}},
      {"seed without its file", {"--settings", "@/s", "--seed"}, {}, "", 2, "", {}},
      {"two jobs", {"--settings", "@/s", "--run", "a.krun", "--serve"}, {}, "", 2, "", {}},
      {"a job twice", {"--serve", "--settings", "@/s", "--serve"}, {}, "", 2, "", {}},
      {"quit after start and a job", {"--quit-after-start", "--seed", "@/x"}, {}, "", 2, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    // Made before the listing below, so it counts as already there. It gives the "no plug-ins"
    // case a folder that exists but holds no plug-in.
    fs::create_directory(tmp.path + "/empty");
    // Takes its list by value, so the table keeps its "@". Only the first "@" of a string is
    // replaced: "KESTRUM_SETTINGS=@/e" becomes "KESTRUM_SETTINGS=" followed by the temporary path
    // and "/e".
    auto fill = [&](std::vector<std::string> v) {
      for (std::string& s : v)
        if (size_t at = s.find('@'); at != std::string::npos) s.replace(at, 1, tmp.path);
      return v;
    };
    std::set<std::string> before = ListTree(tmp.path);
    RunResult r = RunKestrum(fill(c.args), tmp.path, fill(c.env), 60000);
    // An ASSERT leaves the whole test, not just this case: the status of a run that did not finish
    // would mean nothing, and the cases after it are not tried.
    ASSERT_TRUE(r.finished) << "kestrum did not end in time; output: " << r.out;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(TreeOutside(tmp.path, c.settings), before);
    if (*c.settings) {
      std::string dir = tmp.path + "/" + c.settings;
      struct stat st;
      // Has to hold before st is read, since a failed stat leaves it unset.
      ASSERT_EQ(stat(dir.c_str(), &st), 0);
      // The mask drops the file type bits, leaving the permissions: the owner may do everything,
      // group and others nothing.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      std::string log = ReadFile(dir + "/debug.log");
      // The expected texts go through fill too, because the log names the real path where the
      // table has "@".
      for (const std::string& text : fill(c.logged))
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    }
  }
}

TEST(KestrumRun, ClosedErrorOutputEndsItBeforeAnythingIsWritten) {
  TempFolder tmp;
  std::set<std::string> before = ListTree(tmp.path);
  // The final true asks for the closed error output. Apart from that the arguments are those of an
  // ordinary start, which would make the folder s and exit 0.
  RunResult r = RunKestrum({"--settings", tmp.path + "/s", "--quit-after-start"}, tmp.path, {}, 60000, true);
  ASSERT_TRUE(r.finished) << "kestrum did not end in time; output: " << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The full listing is compared, so not even an empty settings folder may be left behind.
  EXPECT_EQ(ListTree(tmp.path), before);
}

TEST(KestrumRun, ASecondInstanceOnTheSettingsFolderIsRefused) {
  TempFolder tmp;
  const std::string dir = tmp.path + "/s";
  // No kestrum has run here yet to make the folder, so the test makes it before taking the lock on
  // it.
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const int held = HostLockInstance(dir);  // as a running kestrum holds it
  ASSERT_GE(held, 0);
  RunResult r = RunKestrum({"--settings", dir, "--quit-after-start"}, tmp.path, {}, 60000);
  ASSERT_TRUE(r.finished) << "kestrum did not end in time; output: " << r.out;
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  // The refusal must come before the log is opened; otherwise a second instance would write into
  // the folder of the first.
  EXPECT_FALSE(fs::exists(dir + "/debug.log"));
  // Closing the descriptor gives up the lock. The same command then succeeds, which shows that the
  // lock alone caused the refusal and that the refused start left nothing in the way.
  close(held);
  r = RunKestrum({"--settings", dir, "--quit-after-start"}, tmp.path, {}, 60000);
  ASSERT_TRUE(r.finished) << "kestrum did not end in time; output: " << r.out;
  EXPECT_EQ(r.status, 0);
}

// --id makes the link key at the first start, 0600, and prints the same
// fingerprint each time, even while another instance holds the folder.
TEST(KestrumRun, IdPrintsTheLinkFingerprint) {
  TempFolder tmp;
  const std::string dir = tmp.path + "/s";
  RunResult first = RunKestrum({"--settings", dir, "--id"}, tmp.path, {}, 60000);
  ASSERT_TRUE(first.finished);
  EXPECT_EQ(first.status, 0);
  // regex_match has to cover the entire output, so one line of 64 lowercase hex digits is all that
  // may be printed, without the "stopped" line of other runs.
  EXPECT_TRUE(std::regex_match(first.out, std::regex("[0-9a-f]{64}\n"))) << first.out;
  struct stat st;
  ASSERT_EQ(stat((dir + "/identity.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const int held = HostLockInstance(dir);
  ASSERT_GE(held, 0);
  RunResult again = RunKestrum({"--settings", dir, "--id"}, tmp.path, {}, 60000);
  close(held);
  EXPECT_EQ(again.status, 0);
  // Equal output shows that the second call used the key already stored; a newly made key would
  // give another fingerprint.
  EXPECT_EQ(again.out, first.out);
  // --id cannot be joined with a job: the pair is refused as bad arguments, with no fingerprint
  // printed.
  RunResult both = RunKestrum({"--settings", dir, "--id", "--serve"}, tmp.path, {}, 60000);
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.out, "");
}

// The main store is made at the first start and opened at the next; a file that
// does not read as a store is refused and kept as it was. An empty file (a first
// start that ended before its save) is made into a store.
TEST(KestrumRun, TheMainStoreIsMadeThenOpenedAndADamagedOneIsRefused) {
  TempFolder tmp;
  const std::string dir = tmp.path + "/s", store = dir + "/main.kbc", err = tmp.path + "/err";
  const std::vector<std::string> args = {"--settings", dir, "--quit-after-start"};
  // Reads the log afresh at each call, so it sees what the latest run wrote.
  auto logged = [&](const std::string& text) { return ReadFile(dir + "/debug.log").find(text) != std::string::npos; };
  // The line break straight after "none for: " is part of the check: a module named there would
  // break the match.
  const std::string modules =
      "main store modules: PRO1 PPR1 PRE1 NRWN SCRS VOL# ARC# SELS OPTS SCDS TOD1 APR1 ; none for: \n";

  RunResult r = RunKestrum(args, tmp.path, {}, 60000);
  ASSERT_TRUE(r.finished) << "kestrum did not end in time; output: " << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(logged("main store " + store + " made"));
  EXPECT_TRUE(logged(modules));
  const std::string made = ReadFile(store);
  ASSERT_FALSE(made.empty());

  // Without this the module line of the first run would still be in the log and would satisfy the
  // check for the second.
  fs::remove(dir + "/debug.log");
  r = RunKestrum(args, tmp.path, {}, 60000);
  ASSERT_TRUE(r.finished) << "kestrum did not end in time; output: " << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(logged("main store " + store + " opened"));
  EXPECT_TRUE(logged(modules));
  // Taken after the second run; the damaged copies below are made from this known readable store.
  const std::string opened = ReadFile(store);

  std::string flipped = opened;
  // Inverts every seventh byte from the middle on: in a file of 1000 bytes those at 500, 507, 514
  // and so on. An inverted byte always differs from the old one, while the length and the first
  // half stay as they were.
  for (size_t i = flipped.size() / 2; i < flipped.size(); i += 7) flipped[i] = char(~flipped[i]);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {{"not a chunk file", "garbage"}, {"cut short", opened.substr(0, 100)},
               {"bytes changed", flipped}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(store, c.bytes);
    r = RunKestrum(args, tmp.path, {}, 60000, false, err);
    ASSERT_TRUE(r.finished) << "kestrum did not end in time; output: " << r.out;
    EXPECT_EQ(r.status, 1);
    // Compares the bytes, so a store that was repaired, replaced or partly rewritten fails the
    // case.
    EXPECT_EQ(ReadFile(store), c.bytes);
    // The text stops after the minus sign, so any negative error code is accepted.
    EXPECT_NE(ReadFile(err).find("kestrum: the main store " + store + " cannot be read (error -"), std::string::npos)
        << ReadFile(err);
    EXPECT_NE(ReadFile(err).find("it is left as it is"), std::string::npos);
  }

  // Replaces the damaged bytes of the last case with an empty file, which must count as no store
  // yet rather than as a damaged one.
  WriteFile(store, "");
  fs::remove(dir + "/debug.log");
  r = RunKestrum(args, tmp.path, {}, 60000);
  ASSERT_TRUE(r.finished) << "kestrum did not end in time; output: " << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(logged("main store " + store + " made"));
  EXPECT_FALSE(ReadFile(store).empty());
}

// Run documents that cannot be run: each is refused with its message, nothing runs,
// the program quits in order and exits 1.
TEST(KestrumRun, RunDocumentsThatCannotRunFailWithTheirMessage) {
  const struct {
    const char* what;
    const char* text;  // the document, or null for none
    const char* says;
  } cases[] = {
      {"no such file", nullptr, ": cannot read the run document: No such file or directory"},
      {"not a run document", "garbage\n", ": This document does not name a run of a script."},
      {"a script not in the store", "KestrumRunDocument1\nNo such\n1\n\n0.0.0.0\n",
       ": The run document names the script \"No such\", which does not exist or cannot be run from a document."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    const std::string doc = tmp.path + "/a.krun", dir = tmp.path + "/s";
    // A null text writes no file, so the path handed to --run leads nowhere.
    if (c.text) WriteFile(doc, c.text);
    RunResult r = RunKestrum({"--settings", dir, "--run", doc}, tmp.path, {}, 60000);
    ASSERT_TRUE(r.finished) << "kestrum did not end in time; output: " << r.out;
    EXPECT_EQ(r.status, 1);
    // The whole output is compared. A refused document still counts as one failed item in the
    // summary.
    EXPECT_EQ(r.out, "kestrum: " + doc + c.says +
                         "\nkestrum: 0 items done, 0 with errors, 1 failed\nkestrum: stopped (code 1)\n");
    // The start code is 0 although the program exits with 1: the start itself went well and only
    // the job failed.
    EXPECT_NE(ReadFile(dir + "/debug.log").find("program ends, start code 0"), std::string::npos);
  }
}

// Operation documents that cannot run: a bad one is refused with its line before
// anything starts, one naming no set or a data file that is not there fails; each
// exits 1.
TEST(KestrumRun, OperationDocumentsThatCannotRunFailWithTheirMessage) {
  const struct {
    const char* what;
    std::string text;
    std::string says;
  } cases[] = {
      {"an operation not known", "kestrum operation 1\noperation = check\nset = S\n",
       ": line 2: 'operation': not verify, recatalog, recreate, retrieve snapshot, list, restore or retrieve\n"},
      {"another version", "kestrum operation 2\n", ": line 1: not 'kestrum operation 1'\n"},
      {"a key the operation does not take", "kestrum operation 1\noperation = verify\nset = S\nsession = latest\n",
       ": line 4: 'session' is not given for the operation verify\n"},
      {"no set of the name", "kestrum operation 1\noperation = verify\nset = Nowhere\n",
       ": verify of Nowhere: no storage set is named Nowhere\n"},
      {"a list of no set of the name",
       "kestrum operation 1\noperation = list\nset = Nowhere\nsnapshot = latest\noutput = /nowhere/list.txt\n",
       ": list of Nowhere: no storage set is named Nowhere\n"},
      {"no such data file", "kestrum operation 1\noperation = recreate\nset file = /nowhere/S.kbf\n",
       ": recreate from /nowhere/S.kbf: the catalog was not rebuilt (error -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    const std::string doc = tmp.path + "/op.krun", dir = tmp.path + "/s";
    WriteFile(doc, c.text);
    RunResult r = RunKestrum({"--settings", dir, "--run", doc}, tmp.path, {}, 60000);
    ASSERT_TRUE(r.finished) << "kestrum did not end in time; output: " << r.out;
    EXPECT_EQ(r.status, 1);
    // Position 0 means that the output begins with this text. What follows is left open, as the
    // last case ends before its error code.
    EXPECT_EQ(r.out.find("kestrum: " + doc + c.says), 0u) << r.out;
    EXPECT_NE(r.out.find("\nkestrum: 0 items done, 0 with errors, 1 failed\nkestrum: stopped (code 1)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("started"), std::string::npos) << r.out;
  }
}

// A seed file that does not read is refused with its line before anything is made.
TEST(KestrumRun, ABadSeedFileIsRefusedWithItsLine) {
  TempFolder tmp;
  const std::string seed = tmp.path + "/a.seed", err = tmp.path + "/err";
  const std::string rest = "\nset file = " + tmp.path + "/S.kbf\nsource folder = " + tmp.path +
                           "\nrestore folder = " + tmp.path + "/r\ndocuments = " + tmp.path + "/docs/in\n";
  const struct {
    const char* what;
    std::string text;
    std::string error;
  } cases[] = {
      {"no '='", "set name = Sample\nset file sample.kbs\n", "line 2: no '=' between key and value"},
      {"a name climbing out of the documents folder",
       "set name = S\nbackup name = ../escape\nrestore name = R" + rest,
       "line 2: 'backup name': a name holding '/' or '\\', or one of '.' and '..'"},
      {"a name with a folder", "set name = S\nbackup name = B\nrestore name = sub/dir" + rest,
       "line 3: 'restore name': a name holding '/' or '\\', or one of '.' and '..'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(seed, c.text);
    RunResult r = RunKestrum({"--settings", tmp.path + "/s", "--seed", seed}, tmp.path, {}, 60000, false, err);
    ASSERT_TRUE(r.finished) << "kestrum did not end in time; output: " << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(err), "kestrum: " + seed + ": " + c.error + "\n");
    // The cases share one folder, so this also proves that none leaves anything for the next. Only
    // the seed and the captured error output may exist: no settings folder, no set file, no
    // documents.
    EXPECT_EQ(ListTree(tmp.path), (std::set<std::string>{"a.seed", "err"}));
  }
}

// A seed makes its run documents; a second seed of the same names is refused and
// leaves them as they were.
TEST(KestrumRun, ASeedWritesItsRunDocumentsOnceAndASecondIsRefused) {
  TempFolder tmp;
  const std::string dir = tmp.path + "/s", seed = tmp.path + "/a.seed", err = tmp.path + "/err",
                    runs = tmp.path + "/runs";
  fs::create_directory(tmp.path + "/sample");
  fs::create_directory(tmp.path + "/restored");
  // The folder for the run documents is named here but not made beforehand, unlike the source and
  // restore folders; the seed run has to make it.
  WriteFile(seed, "set name = Sample set\nset file = " + tmp.path + "/Sample set.kbf\nsource folder = " + tmp.path +
                      "/sample\nbackup name = Back up sample\nrestore name = Restore sample\nrestore folder = " +
                      tmp.path + "/restored\ndocuments = " + runs + "\n");
  RunResult r = RunKestrum({"--settings", dir, "--seed", seed}, tmp.path, {}, 60000, false, err);
  ASSERT_TRUE(r.finished) << "kestrum did not end in time; output: " << r.out;
  EXPECT_EQ(r.status, 0) << ReadFile(err);
  EXPECT_EQ(r.out, "kestrum: seeded; run documents in " + runs + "\nkestrum: stopped (code 0)\n");
  EXPECT_TRUE(fs::exists(runs + "/Back up sample.krun"));
  EXPECT_TRUE(fs::exists(runs + "/Restore sample.krun"));
  // The verify document is not named in the seed: its name is the set name with " verify" added.
  EXPECT_TRUE(fs::exists(runs + "/Sample set verify.krun"));
  const std::string backup = ReadFile(runs + "/Back up sample.krun"), restore = ReadFile(runs + "/Restore sample.krun");

  // Uses the same settings folder, so the scripts of the first seed are already in its store and
  // the names collide.
  r = RunKestrum({"--settings", dir, "--seed", seed}, tmp.path, {}, 60000, false, err);
  ASSERT_TRUE(r.finished) << "kestrum did not end in time; output: " << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "kestrum: stopped (code 1)\n");
  // The backup script's name is the one reported, though the restore script's name is taken as
  // well.
  EXPECT_EQ(ReadFile(err), "kestrum: the seed was not made: a script named 'Back up sample' exists already\n");
  EXPECT_EQ(ReadFile(runs + "/Back up sample.krun"), backup);
  EXPECT_EQ(ReadFile(runs + "/Restore sample.krun"), restore);
}

// --serve stays up until SIGTERM, then quits in order and exits 0.
TEST(KestrumRun, ServingQuitsInOrderOnSigterm) {
  TempFolder tmp;
  const std::string dir = tmp.path + "/s";
  RunResult r = RunKestrum({"--settings", dir, "--serve"}, tmp.path, {}, 60000, false, "",
                           {"serving scheduled runs until SIGTERM\n"});
  ASSERT_TRUE(r.finished) << "kestrum did not end in time; output: " << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kestrum: serving scheduled runs until SIGTERM\nkestrum: stopped (code 0)\n");
  const std::string log = ReadFile(dir + "/debug.log");
  // The signal is treated as the end of the job, with code 0, and so leads through the ordinary
  // quit down to the last log line.
  EXPECT_NE(log.find("the job ended (code 0); quitting"), std::string::npos) << log;
  EXPECT_NE(log.find("program ends, start code 0"), std::string::npos) << log;
}

}  // namespace
