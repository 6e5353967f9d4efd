// The host's run mode: run documents become one-shot runs of their scripts, due
// runs are started through the scripts module ('@Scr') and their executions are
// watched to the end; the items they record as execution events make the summary,
// and a run that records none (a restore) is summed up by how its execution ended.
// Every call runs on the thread that owns the scripts module.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "footing/footing.h"

struct ModuleData;
struct ScriptExecBlock;

constexpr size_t kRunDocumentMax = 64 * 1024;  // bytes a run document may hold
constexpr int kRunExitDone = 0;                // every item succeeded
constexpr int kRunExitFailed = 1;              // a document, a start or an item failed
constexpr int kRunExitErrors = 2;              // items ended with errors counted

// Receives each line the run mode prints (without its line feed).
using RunLineFn = std::function<void(const std::string&)>;
// The number of stops asked so far: the first stops the runs under way as a user's
// stop would and waits for them to end; the second quits at once.
using RunStopFn = std::function<int()>;

class RunMode {
 public:
  // scripts: the store's 'SCRS' module controller.
  RunMode(ModuleData* scripts, RunLineFn out);
  ~RunMode();
  RunMode(const RunMode&) = delete;
  RunMode& operator=(const RunMode&) = delete;

  // A document as read: its path, and its bytes or why it could not be read.
  struct Document {
    std::string path;
    bool read = false;
    std::string bytes;  // when read
    std::string why;    // when not
  };
  static Document ReadDocument(const std::string& path);
  // Reads every run document and checks it against its script, then adds their
  // one-shot runs: true, or false (nothing added) after a line per refused file.
  bool AddDocuments(const std::vector<std::string>& paths);
  // The same for documents already read.
  bool AddDocuments(const std::vector<Document>& documents);
  // Starts every run due now that this run mode has not started yet, its documents'
  // first in the order given: the number started. A run whose script uses a storage
  // set (source or destination) that a run under way holds, or that a run before it
  // waits for, waits. A start the scripts module refuses is printed, counted as a
  // failure and its run taken off the schedule.
  int StartDue();
  // True while an execution runs or a start is under way.
  bool Busy() const;
  // Busy, or a run this run mode has not started yet is due.
  bool Pending() const;
  // True once a run was started or refused.
  bool Started() const { return anyStarted_ || failures_ != 0; }
  // Seconds until the next planned run, at most maxSeconds; maxSeconds when there is
  // none within the host's look-ahead ('LAhd' hours).
  int SecondsToNext(int maxSeconds) const;
  // "[mm:ss] running: N, items done: M, K KB", then "; NAME: F files, K KB" for each
  // run under way that has reported figures: the state of the runs started.
  std::string ProgressLine() const;
  // Prints a line per item recorded by the executions started (a run that recorded
  // none, as a restore: how it ended and ", into FOLDER" when it made one), under a
  // failed item or one with errors the error lines its execution logged (as text:
  // logtext.h), and the totals; the exit code: kRunExitFailed, kRunExitErrors or
  // kRunExitDone.
  int Summary();
  // Serves the thread's messages until nothing is Busy, stops() passes 1 or ms
  // milliseconds have passed: true when nothing is busy.
  bool WaitEnded(const RunStopFn& stops, int ms) const;

  // Executions of operation documents (oprun.h), one at a time, without a script (0)
  // or with one of their own: forgets what was heard of the last one of script.
  void ForgetOperation(int32_t script);
  // True and how it ended once the operation's execution of script was heard ending.
  bool OperationEnded(int32_t script, int32_t* result, int32_t* errors) const;
  // Prints the error lines heard from it, once.
  void PrintOperationReasons(int32_t script) { printReasons(script); }
  // Counts an item the summary sums up besides the scripts' runs, by its exit code.
  void CountOutside(int code);
  // A document refused before anything started: counted as a failure.
  void Refused() { ++failures_; }
  // Takes the result trees the executions offer ('ExBO'): take answers true when it
  // took the tree and disposed of it; a null take leaves them to their executions.
  using TreeTaker = std::function<bool(ModuleData* tree)>;
  void SetTreeTaker(TreeTaker take) { takeTree_ = std::move(take); }

 private:
  struct Item {
    int32_t script;
    int32_t set;
    int32_t volume;
    int32_t result;
    int32_t errors;
    int32_t files;
    uint64_t kb;
  };
  // 'ExDn' heard: how a run of a script ended.
  struct Ended {
    int32_t result;
    int32_t errors;
  };
  // 'ExPg' heard: a running script's figures so far.
  struct Live {
    int32_t files;
    uint64_t kb;
  };
  // 'ExEr' heard: the first error lines of a script's runs, and how many more came.
  struct Reasons {
    std::vector<std::string> lines;
    int more = 0;
  };
  friend void RunModeHeard(int32_t script, int32_t result, int32_t errors);
  friend void RunModeFigures(int32_t script, int32_t files, uint64_t kb);
  friend void RunModeErrorLine(int32_t script, const TString& line);
  friend void RunModeMadeFolder(int32_t script, const TString& path);
  friend bool RunModeTree(ModuleData* tree);
  // The events the executions started since the first start have recorded.
  std::vector<Item> items() const;
  std::string nameOf(int32_t refnum) const;
  // Prints the error lines heard from the script's runs, once.
  void printReasons(int32_t script);
  // The runs due now not started yet: the documents' first, in their order.
  std::vector<ScriptExecBlock> due() const;
  // The storage sets a script reads or writes.
  std::set<int32_t> setsOf(int32_t script) const;
  // The sets the executions under way hold.
  std::set<int32_t> held() const;

  ModuleData* scripts_;
  RunLineFn out_;
  TDate since_;                                   // before the first start
  TTicker ticker_{0};                             // from the first start
  std::set<std::pair<int32_t, int32_t>> started_;  // script and run
  std::set<int32_t> startedScripts_;
  std::set<int32_t> running_;      // scripts started and not heard ending
  std::vector<int32_t> order_;     // the documents' scripts, in the order given
  bool anyStarted_ = false;
  int failures_ = 0;  // refused documents and starts
  int outside_[3] = {};  // items besides the scripts' runs: done, with errors, failed
  TreeTaker takeTree_;
  std::map<int32_t, Ended> ended_;  // by script: the last end heard
  std::map<int32_t, Live> live_;    // by script: the figures of a run under way
  std::map<int32_t, Reasons> reasons_;  // by script: error lines not yet printed
  std::map<int32_t, std::string> made_;  // by script: the folder its last run made
  ModuleData* listener_ = nullptr;  // hears 'ExDn' in the pool 'EnHk'
};

// The listener's notice: a run of script ended with result and errors counted (kept
// by the run mode alive, on the thread that owns the scripts module).
void RunModeHeard(int32_t script, int32_t result, int32_t errors);
// The listener's notice: a run of script has done files and kb so far.
void RunModeFigures(int32_t script, int32_t files, uint64_t kb);
// The listener's notice: a run of script logged the error line (run-log text).
void RunModeErrorLine(int32_t script, const TString& line);
// The listener's notice: a run of script made the folder path (a Windows path, kept
// as the Linux path it maps to).
void RunModeMadeFolder(int32_t script, const TString& path);

// A failed item's state as the summary gives it: "stopped", or its code and what the
// code means ("failed (error -1123, the storage set is damaged)").
std::string RunModeFailedState(int32_t code);

// The listener's notice: an execution offers the tree ('ExBO'): true when the run
// mode's taker took it.
bool RunModeTree(ModuleData* tree);

// While one lives, the rebuild question (kind 546) asked on this thread is answered yes:
// an operation document is the user's ask for the rebuild. Other questions are still
// answered cancel.
class RunModeRebuildConsent {
 public:
  RunModeRebuildConsent();
  ~RunModeRebuildConsent();
  RunModeRebuildConsent(const RunModeRebuildConsent&) = delete;
  RunModeRebuildConsent& operator=(const RunModeRebuildConsent&) = delete;
};

// Stops every execution under way as a user's stop would, through each progress
// watched (RunWatchStop, runwatch.h); it ends with -1201 and closes its run-log entry.
void RunModeStopExecutions();

// --run: the documents' runs started at once and waited for, serving the thread's
// messages; a progress line about every second; then the operation documents
// (operation.h) run one after the other, in the order given (RunOperation); then the
// summary. Every document is read and checked first: a bad one starts nothing. The
// exit code.
// Once stops() is above 0 the runs due are started a last time (a one-shot run is
// used up) and stopped with those under way (RunModeStopExecutions); they are summed
// up once ended, and the code is kRunExitFailed.
// No stops: never stopped.
int RunDocuments(ModuleData* scripts, const std::vector<std::string>& paths, RunLineFn out,
                 const RunStopFn& stops = nullptr);

// --serve: starts runs as they come due until stops() is above 0, serving the
// thread's messages while waiting; each batch of runs started together gets its
// summary once it has ended. A batch under way at the stop is stopped as --run's.
// A backup server it started that does not begin (its start event refused) is told
// and ends the serving as a stop would. kRunExitDone, or kRunExitFailed after such a
// server.
int ServeRuns(ModuleData* scripts, RunLineFn out, const RunStopFn& stops);

// Unattended questions: each is logged (debug log and out) and answered cancel. Set
// before any execution starts; out is then called on the asking thread.
void RunModeAnswerQuestions(RunLineFn out);
