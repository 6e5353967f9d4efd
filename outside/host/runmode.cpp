// The host's run mode: documents to one-shot runs, starts, the wait and the summary.
#include "runmode.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "foreman/exec.h"
#include "foreman/records.h"
#include "foreman/scripts.h"
#include "instance.h"
#include "logtext.h"
#include "operation.h"
#include "oprun.h"
#include "readfile.h"
#include "runwatch.h"
#include "servewatch.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/program.h"
#include "spine/progstate.h"
#include "spine/threads.h"

namespace {

constexpr int32_t kScriptsBusy = -2002;  // a start is under way
constexpr int kNegativeLookAheadHours = 12;  // a negative look-ahead counts as this
constexpr size_t kReasonLines = 10;  // error lines kept per script for the summary
constexpr int kStopWaitMs = 120000;  // how long a stop waits for the executions to end
constexpr int kStopAgainMs = 2000;   // and how often it is asked again meanwhile
constexpr int kQuestionWithPromptAt0 = 546;  // its words: [0] the prompt
constexpr int32_t kDueMax = 256;             // due runs looked at in one turn

std::string utf8(const TString& s) { return s.ToUtf8(); }

// Serves the calling thread's messages for about ms milliseconds, or until done().
template <class P>
void serveFor(int ms, P done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < end) {
    // Waits in the message loop, so the store's monitor is free for the executions.
    Thread()->MsgDelay(10, 0);
  }
}

// A failed item's state on the command line: its code, and what it means when the
// code says more than a number (a set whose catalog failed a check, a full medium, a
// set another program writes); "stopped" for a run stopped by the user or a quit.
std::string failedState(int32_t code) {
  if (code == kExecStopped) return "stopped";
  const char* why = code == -1123  ? ", the storage set is damaged"
                    : code == -104  ? ", no room left on the medium"
                    : code == -1020 ? ", the storage set is in use by another program"
                                    : "";
  return "failed (error " + std::to_string(code) + why + ")";
}

std::string twoDigits(int64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%02lld", static_cast<long long>(v));
  return b;
}

// The answerer's printer; set once by RunModeAnswerQuestions.
RunLineFn* gQuestionOut = nullptr;

// The prompt of a question of a kind the program asks: 546 has it in word 0; choices
// (18 with flag bits), text entries, 34 and 530 (the stop and yes-no questions) in
// word 2; "" for other kinds.
TString questionPrompt(int kind, const intptr_t* words) {
  const int base = kind & 0xFFF;
  int at = -1;
  if (base == kQueryChoice || base == 34 || base == kExecStopQuestion) at = 2;
  if (base == kQuestionWithPromptAt0) at = 0;
  const auto* p = at >= 0 ? FromWord<const TString*>(words[at]) : nullptr;
  return p ? *p : TString();
}

thread_local int tRebuildConsents = 0;  // RunModeRebuildConsent objects living on this thread

int answerCancel(int kind, const intptr_t* words) {
  const TString prompt = questionPrompt(kind, words);
  if ((kind & 0xFFF) == kQuestionWithPromptAt0 && tRebuildConsents > 0) {
    DebugLogf(0x303, "Run mode: question answered yes, as the operation document asks: %s", &prompt);
    if (gQuestionOut) (*gQuestionOut)("kestrum: question answered yes, as the document asks: " + utf8(prompt));
    return kQueryAccepted;
  }
  DebugLogf(0x303, "Run mode: question answered cancel: %s", &prompt);
  if (gQuestionOut) (*gQuestionOut)("kestrum: question answered cancel: " + utf8(prompt));
  return kQueryCancelled;
}

// The run mode listening now; set and read on the thread that made the run mode. The
// listener is posted to across threads, so its notices arrive there too.
RunMode* gListening = nullptr;

void heard(ModuleData*, int32_t script, int32_t, int32_t result, int32_t errors) {
  RunModeHeard(script, result, errors);
}

void figures(ModuleData*, int32_t script, int32_t files, intptr_t kb) { RunModeFigures(script, files, uint64_t(kb)); }

void errorLine(ModuleData*, int32_t script, const TString* line) {
  if (line) RunModeErrorLine(script, *line);
}

void madeFolder(ModuleData*, int32_t script, const TString* path) {
  if (path) RunModeMadeFolder(script, *path);
}

// 'ExBO' (title or number, tree, int* handled): the tree is the taker's when it takes it.
void browserOpen(ModuleData*, intptr_t, ModuleData* tree, int* handled) {
  if (tree && handled && !*handled && RunModeTree(tree)) *handled = 1;
}

ClassData* gListenerClass = nullptr;  // '@HRL'
void ListenerClassBuild(ClassData* cls) {
  ModDefine(cls, "ExBO"_fc, Hnd<browserOpen>);
  ModDefine(cls, "ExDn"_fc, Hnd<heard>);
  ModDefine(cls, "ExPg"_fc, Hnd<figures>);
  ModDefine(cls, "ExEr"_fc, Hnd<errorLine>);
  ModDefine(cls, "ExMF"_fc, Hnd<madeFolder>);
}
void ListenerBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@HRL"_fc, 0, 0, ListenerClassBuild, &gListenerClass);
}
ModuleData* gListenerBoot = MakeBoot("@roo"_fc, ListenerBootProc);

}  // namespace

void RunModeHeard(int32_t script, int32_t result, int32_t errors) {
  if (!gListening) return;
  gListening->ended_[script] = RunMode::Ended{result, errors};
  gListening->live_.erase(script);
  gListening->running_.erase(script);
}

void RunModeFigures(int32_t script, int32_t files, uint64_t kb) {
  if (gListening && !gListening->ended_.count(script)) gListening->live_[script] = RunMode::Live{files, kb};
}

void RunModeErrorLine(int32_t script, const TString& line) {
  if (!gListening) return;
  RunMode::Reasons& r = gListening->reasons_[script];
  if (r.lines.size() >= kReasonLines) {
    ++r.more;
    return;
  }
  const std::string text = HostLogText(line);
  size_t from = 0;
  for (size_t eol; from < text.size(); from = eol + 1) {
    eol = text.find('\n', from);
    if (eol == std::string::npos) eol = text.size();
    if (eol > from) r.lines.push_back(text.substr(from, eol - from));
  }
}

void RunModeMadeFolder(int32_t script, const TString& path) {
  if (!gListening) return;
  const std::string mapped = HostLinuxPath(std::u16string(path.GetBuffer(), path.Length()));
  gListening->made_[script] = mapped.empty() ? utf8(path) : mapped;
}

std::string RunModeFailedState(int32_t code) { return failedState(code); }

bool RunModeTree(ModuleData* tree) { return gListening && gListening->takeTree_ && gListening->takeTree_(tree); }

RunModeRebuildConsent::RunModeRebuildConsent() { ++tRebuildConsents; }
RunModeRebuildConsent::~RunModeRebuildConsent() { --tRebuildConsents; }

RunMode::RunMode(ModuleData* scripts, RunLineFn out) : scripts_(scripts), out_(std::move(out)) {
  if (gListenerClass && (listener_ = FromWord<ModuleData*>(gListenerClass->send("New "_fc)))) {
    // Notices sent by an execution's thread wait for this thread to take them, so the
    // run mode's state is only ever touched here.
    listener_->flags |= kModPostCross;
    listener_->send("poAd"_fc, "EnHk"_fc);
    gListening = this;
  }
}

RunMode::~RunMode() {
  if (gListening == this) gListening = nullptr;
  if (listener_) listener_->send("Dspo"_fc);
}

RunMode::Document RunMode::ReadDocument(const std::string& path) {
  Document d;
  d.path = path;
  d.read = HostReadFile(path, kRunDocumentMax, &d.bytes, &d.why);
  return d;
}

bool RunMode::AddDocuments(const std::vector<std::string>& paths) {
  std::vector<Document> documents;
  for (const std::string& path : paths) documents.push_back(ReadDocument(path));
  return AddDocuments(documents);
}

bool RunMode::AddDocuments(const std::vector<Document>& documents) {
  std::vector<TString> texts;
  for (const Document& d : documents) texts.push_back(d.read ? TString::FromUtf8(d.bytes) : TString());
  bool ok = true;
  // Every document is checked before any run is added: a refusal adds nothing.
  for (int pass = 0; pass < 2 && ok; ++pass) {
    for (size_t i = 0; i < documents.size(); ++i) {
      if (!documents[i].read) {
        out_("kestrum: " + documents[i].path + ": cannot read the run document: " + documents[i].why);
        ok = false;
        continue;
      }
      int32_t script = 0;
      TString message;
      if (scripts_->send("SLdR"_fc, &texts[i], &script, pass, &message) != 0) {
        out_("kestrum: " + documents[i].path + ": " + utf8(message));
        ok = false;
      } else if (pass == 1) {
        order_.push_back(script);
      }
    }
  }
  if (!ok) ++failures_;
  return ok;
}

std::vector<ScriptExecBlock> RunMode::due() const {
  TDate now;
  now.SetToCurrent();
  ScriptExecBlock* list = nullptr;
  const intptr_t n = scripts_->send("SGEL"_fc, nullptr, &now, kDueMax, &list);
  std::vector<ScriptExecBlock> out;
  for (intptr_t i = 0; list && i < n; ++i) {
    const ScriptExecBlock& b = list[i];
    // A backup server's child script runs as the server starts it.
    const bool child = scripts_->send("SRRf"_fc, b.script) != b.script;
    if (!b.when.IsDefault() && !(now < b.when) && !started_.count({b.script, b.runEntry}) && !child) out.push_back(b);
  }
  MemFree(list);
  auto rank = [this](int32_t s) { return std::find(order_.begin(), order_.end(), s) - order_.begin(); };
  std::stable_sort(out.begin(), out.end(),
                   [&](const ScriptExecBlock& a, const ScriptExecBlock& b) { return rank(a.script) < rank(b.script); });
  return out;
}

std::set<int32_t> RunMode::setsOf(int32_t script) const {
  std::set<int32_t> out;
  for (uint32_t part : {"SGSA"_fc, "SGDA"_fc}) {
    RNList sets;
    scripts_->send(part, script, &sets);
    for (int32_t i = 0; i < sets.Count(); ++i)
      if (sets.Enum(i) > 0) out.insert(sets.Enum(i));
  }
  return out;
}

std::set<int32_t> RunMode::held() const {
  std::set<int32_t> out;
  if (!Busy()) return out;
  // An execution heard ending may still be closing its sets until it is gone; while
  // one is, every set of the scripts started counts as held.
  const bool lingering = ScrDataOf(scripts_)->busy > 0 || SPGetExecCount() > int(running_.size());
  for (int32_t s : lingering ? startedScripts_ : running_) out.merge(setsOf(s));
  return out;
}

int RunMode::StartDue() {
  int count = 0;
  std::set<int32_t> taken = held();
  for (const ScriptExecBlock& run : due()) {
    const int32_t s = run.script, r = run.runEntry;
    // A run waits while a set of its script is held, and keeps the runs after it off
    // that set, so runs on one set start one after the other in their order.
    std::set<int32_t> sets = setsOf(s);
    const bool shared = std::any_of(sets.begin(), sets.end(), [&](int32_t a) { return taken.count(a) != 0; });
    taken.merge(sets);
    if (shared) continue;
    if (!anyStarted_) {
      since_.SetToCurrent();
      ticker_.Reset();
      anyStarted_ = true;
    }
    TString name;
    scripts_->send("CSNm"_fc, s, &name);
    const intptr_t code = scripts_->send("SAut"_fc, s, r, 1);
    if (code == kScriptsBusy) return count;  // the next call tries again
    started_.insert({s, r});
    if (code != 0) {
      out_("kestrum: cannot start the script " + utf8(name) + " (error " + std::to_string(code) +
           "): no execution class runs its type, or it is in use");
      DebugLogf(0x302, "Run mode: the script %s was not started (error %~d)", &name, int(code));
      ScriptExecBlock block;
      block.script = s;
      block.runEntry = r;
      block.when = run.when;
      scripts_->send("SDEE"_fc, &block);
      ++failures_;
      continue;
    }
    startedScripts_.insert(s);
    running_.insert(s);
    out_("kestrum: started " + utf8(name));
    ++count;
  }
  return count;
}

bool RunMode::Busy() const {
  // While the backup server runs, it and the backups it starts are executions too,
  // but not this run mode's: its own are those not heard ending.
  if (ServeServer()) return !running_.empty() || ScrDataOf(scripts_)->busy > 0;
  return SPGetExecCount() > 0 || ScrDataOf(scripts_)->busy > 0;
}

bool RunMode::Pending() const { return Busy() || !due().empty(); }

int RunMode::SecondsToNext(int maxSeconds) const {
  int32_t s = 0, r = 0;
  TDate when;
  if (scripts_->send("SGNx"_fc, 2, &s, &r, &when) == 1) return 0;
  if (when.IsDefault()) return maxSeconds;
  TDate now;
  now.SetToCurrent();
  int64_t hours = ProgGetOption("LAhd"_fc);
  if (hours < 0) hours = kNegativeLookAheadHours;
  const int64_t ahead = (int64_t(when.ToFileTime()) - int64_t(now.ToFileTime())) / 10000000;
  if (ahead > hours * 3600) return maxSeconds;
  return int(std::min<int64_t>(std::max<int64_t>(ahead, 0), maxSeconds));
}

std::vector<RunMode::Item> RunMode::items() const {
  std::vector<Item> out;
  if (!anyStarted_) return out;
  for (int32_t s : startedScripts_) {
    ScriptEvent ev;
    for (int32_t n = 0; scripts_->send("SEEv"_fc, n, s, 0, 0, &ev) != 0; ++n) {
      if (ev.executionStart < since_) continue;
      out.push_back(Item{ev.script, ev.storageSet, ev.volume, ev.result, ev.errorCount, ev.filesDone, ev.kbDone});
    }
  }
  return out;
}

std::string RunMode::nameOf(int32_t refnum) const {
  TString name;
  if (ModuleData* pro = ScrDataOf(scripts_)->provider) pro->send("PGNm"_fc, refnum, &name, 0);
  return name.Length() ? utf8(name) : "#" + std::to_string(refnum);
}

std::string RunMode::ProgressLine() const {
  const int64_t secs = ticker_.GetMilliseconds() / 1000;
  uint64_t kb = 0;
  const std::vector<Item> done = items();
  for (const Item& i : done) kb += i.kb;
  std::string line = "[" + twoDigits(secs / 60) + ":" + twoDigits(secs % 60) + "] running: " +
                     std::to_string(SPGetExecCount()) + ", items done: " + std::to_string(done.size()) + ", " +
                     std::to_string(kb) + " KB";
  for (const auto& [script, now] : live_) {
    TString name;
    scripts_->send("CSNm"_fc, script, &name);
    line += "; " + utf8(name) + ": " + std::to_string(now.files) + " files, " + std::to_string(now.kb) + " KB";
  }
  return line;
}

int RunMode::Summary() {
  int failed = failures_ + outside_[2], withErrors = outside_[1], good = outside_[0];
  const std::vector<Item> done = items();
  std::set<int32_t> recorded;
  for (const Item& i : done) {
    recorded.insert(i.script);
    std::string state = i.result != 0 ? failedState(i.result)
                        : i.errors   ? std::to_string(i.errors) + " errors"
                                     : "done";
    (i.result != 0 ? failed : i.errors ? withErrors : good) += 1;
    out_("kestrum: " + nameOf(i.script) + ": " + nameOf(i.volume) + " / " + nameOf(i.set) + ": " + state + ", " +
         std::to_string(i.files) + " files, " + std::to_string(i.kb) + " KB");
    if (i.result != 0 || i.errors) printReasons(i.script);
  }
  // A run that recorded no item (a restore) counts by how its execution ended; one
  // not heard of either is not known to have done its work.
  for (int32_t s : startedScripts_) {
    if (recorded.count(s)) continue;
    TString name;
    scripts_->send("CSNm"_fc, s, &name);
    const auto end = ended_.find(s);
    if (end == ended_.end()) {
      out_("kestrum: " + utf8(name) + ": the execution recorded no item");
      ++failed;
      continue;
    }
    const Ended& e = end->second;
    const auto made = made_.find(s);
    out_("kestrum: " + utf8(name) + ": " +
         (e.result != 0 ? failedState(e.result)
          : e.errors    ? std::to_string(e.errors) + " errors"
                        : std::string("done")) +
         (made != made_.end() ? ", into " + made->second : std::string()));
    (e.result != 0 ? failed : e.errors ? withErrors : good) += 1;
    if (e.result != 0 || e.errors) printReasons(s);
  }
  out_("kestrum: " + std::to_string(good) + " items done, " + std::to_string(withErrors) + " with errors, " +
       std::to_string(failed) + " failed");
  return failed ? kRunExitFailed : withErrors ? kRunExitErrors : kRunExitDone;
}

void RunMode::printReasons(int32_t script) {
  const auto r = reasons_.find(script);
  if (r == reasons_.end()) return;
  for (const std::string& line : r->second.lines) out_("kestrum:   " + line);
  if (r->second.more) out_("kestrum:   and " + std::to_string(r->second.more) + " more errors in the run log");
  reasons_.erase(r);  // once per run of the script
}

void RunMode::ForgetOperation(int32_t script) {
  ended_.erase(script);
  reasons_.erase(script);
  live_.erase(script);
}

bool RunMode::OperationEnded(int32_t script, int32_t* result, int32_t* errors) const {
  const auto end = ended_.find(script);
  if (end == ended_.end()) return false;
  *result = end->second.result;
  *errors = end->second.errors;
  return true;
}

void RunMode::CountOutside(int code) {
  ++outside_[code == kRunExitDone ? 0 : code == kRunExitErrors ? 1 : 2];
}

bool RunMode::WaitEnded(const RunStopFn& stops, int ms) const {
  serveFor(ms, [&] { return !Busy() || stops() > 1; });
  return !Busy();
}

void RunModeStopExecutions() {
  // As the user's stop: through the status of each progress watched, seen by the
  // execution at its next yield, on whichever thread works. ('ExCa' posted to an
  // execution would be heard wherever its thread serves messages, in the middle of
  // an open too, and leave what it held.)
  RunWatchStop();
}

namespace {

// A stop asked of a run mode: the runs under way are stopped and waited for (not
// beyond a second stop), then summed up. The exit code.
int stopRuns(RunMode& run, const RunLineFn& out, const RunStopFn& stops) {
  if (run.Busy()) {
    out("kestrum: stopping the runs under way");
    // Asked again now and then: an execution that heard it before its run began
    // has nothing to stop yet.
    RunModeStopExecutions();
    bool ended = run.WaitEnded(stops, kStopAgainMs);
    for (int waited = kStopAgainMs; !ended && waited < kStopWaitMs && stops() < 2; waited += kStopAgainMs) {
      RunModeStopExecutions();
      ended = run.WaitEnded(stops, kStopAgainMs);
    }
    if (!ended) {
      out("kestrum: quitting before the runs under way have ended");
      return kRunExitFailed;
    }
  }
  if (run.Started()) run.Summary();
  return kRunExitFailed;
}

}  // namespace

int RunDocuments(ModuleData* scripts, const std::vector<std::string>& paths, RunLineFn out,
                 const RunStopFn& asked) {
  const RunStopFn stops = asked ? asked : [] { return 0; };
  RunMode run(scripts, out);
  // Operation documents are told by their first line; the rest are run documents
  // (one that cannot be read too: AddDocuments says why).
  std::vector<RunMode::Document> documents;
  std::vector<std::pair<std::string, OperationPlan>> operations;
  bool refused = false;
  for (const std::string& path : paths) {
    RunMode::Document d = RunMode::ReadDocument(path);
    if (!d.read || !OperationDocument(d.bytes)) {
      documents.push_back(std::move(d));
      continue;
    }
    OperationPlan plan;
    std::string why;
    if (!OperationParse(d.bytes, &plan, &why)) {
      out("kestrum: " + path + ": " + why);
      refused = true;
      continue;
    }
    operations.emplace_back(path, plan);
  }
  if (refused) {
    run.Refused();
    return run.Summary();
  }
  if (!documents.empty() && !run.AddDocuments(documents)) return run.Summary();
  // Starts whatever comes due (a start refused while another is under way is tried
  // again) until nothing runs and nothing of ours is due, or a stop is asked.
  for (;;) {
    // What is due is started even after a stop, and stopped with the rest: a
    // one-shot run is used up either way.
    run.StartDue();
    if (stops()) return stopRuns(run, out, stops);
    bool idle = false;
    serveFor(1000, [&] { return (idle = !run.Pending()) || stops() > 0; });
    if (idle) break;
    if (!stops()) out(run.ProgressLine());
  }
  ModuleData* store = ScrDataOf(scripts)->store;
  for (const auto& [path, plan] : operations) {
    if (stops()) {
      out("kestrum: " + path + ": not started: stopped");
      run.CountOutside(kRunExitFailed);
      continue;
    }
    RunOperation(run, store, plan, path, out, stops);
  }
  return run.Summary();
}

namespace {

constexpr int kStatusEverySeconds = 60;  // --serve's status line
constexpr int kServerStartWaitMs = 10000;  // a stop waits this long for a server just started to begin

// The backup server under --serve: started once when a backup-server script's window
// opens, ended in order at the stop.
class ServerRun {
 public:
  ServerRun(ModuleData* scripts, const RunLineFn& out) : scripts_(scripts), out_(out) {}
  // Starts the backup server when a window is open and nothing of the batch is due
  // ('SRNx' with no wait: it starts the server for a window that is open now). The
  // seconds until the next run or window, at most maxSeconds.
  int Poll(int maxSeconds) {
    if (started_) {
      if (!seen_ && ServeServer()) seen_ = true;
      if (seen_ && !ServeServer() && !ended_) {
        ended_ = true;
        out_("kestrum: the backup server ended");
      }
      return maxSeconds;
    }
    TDate now;
    now.SetToCurrent();
    ScriptExecBlock window;
    scripts_->send("SNxR"_fc, &now, &window, 5);  // windows only, one open now counting as now
    if (window.when.IsDefault()) return maxSeconds;
    if (now < window.when) {
      const int64_t ahead = (int64_t(window.when.ToFileTime()) - int64_t(now.ToFileTime())) / 10000000 + 1;
      return int(std::min<int64_t>(ahead, maxSeconds));
    }
    const intptr_t r = scripts_->send("SRNx"_fc, 0, 0);
    if (r != 0) return r > 1 ? int(std::min<intptr_t>(r, maxSeconds)) : 1;
    started_ = true;
    TString name;
    scripts_->send("CSNm"_fc, window.script, &name);
    out_("kestrum: the window of " + utf8(name) + " is open: the backup server starts");
    DebugLogf(0x303, "Serve: the backup server starts for the window of %s", &name);
    return 1;
  }
  // Prints a line per item that the backups the server started and that have ended
  // recorded, as the summary does.
  void Report(ServeWatch& watch) {
    for (int n = watch.TakeStarting(); n > 0; --n) out_("kestrum: the backup server starts a backup");
    for (const ServeWatch::Ended& e : watch.TakeEnded()) {
      // The server is the one run without a script here; ended unpublished, it never began.
      if (e.script == 0 && started_ && !e.serverPublished && !failed_) {
        failed_ = true;
        out_("kestrum: the backup server did not start: " +
             (e.result == kErrScriptRefused ? "the event handler refused it (error " + std::to_string(e.result) + ")"
                                            : failedState(e.result ? e.result : -1)));
        continue;
      }
      ModuleData* store = ScrDataOf(scripts_)->store;
      if (e.script <= 0 || !store || uint32_t(store->send("TSDT"_fc, e.script)) != kScrServer) continue;
      TString name;
      scripts_->send("CSNm"_fc, e.script, &name);
      // The items of its latest run: the events of the latest execution start.
      std::vector<ScriptEvent> items;
      ScriptEvent ev;
      for (int32_t n = 0; scripts_->send("SEEv"_fc, n, e.script, 0, 0, &ev) != 0; ++n) {
        if (!items.empty() && items.front().executionStart < ev.executionStart) items.clear();
        if (items.empty() || ev.executionStart == items.front().executionStart) items.push_back(ev);
      }
      if (items.empty()) {
        out_("kestrum: " + utf8(name) + ": a backup ended: " +
             (e.result ? failedState(e.result) : std::string("no item recorded")));
        continue;
      }
      for (const ScriptEvent& i : items) {
        const std::string state = i.result != 0 ? failedState(i.result)
                                  : i.errorCount ? std::to_string(i.errorCount) + " errors"
                                                 : "done";
        out_("kestrum: " + utf8(name) + ": " + providerName(i.volume) + " / " + providerName(i.storageSet) +
             ": " + state + ", " + std::to_string(i.filesDone) + " files, " + std::to_string(i.kbDone) + " KB");
      }
    }
  }
  // True once the server it started ended without beginning.
  bool Failed() const { return failed_; }
  // "; backup server: ACTION" while it runs, "" otherwise.
  std::string Status(const ServeWatch& watch) const {
    if (!ServeServer()) return "";
    const std::string action = watch.Action();
    return "; backup server: " + (action.empty() ? std::string("running") : action);
  }
  // Ends the server in order: the backups it runs end first. False when a second stop
  // came before it ended.
  bool End(const RunStopFn& stops) {
    if (!started_) return true;
    serveFor(kServerStartWaitMs, [&] { return ServeServer() != nullptr || SPGetExecCount() == 0 || stops() > 1; });
    ModuleData* server = ServeServer();
    if (!server) return true;
    out_("kestrum: ending the backup server; the backups it runs end first");
    server->post("ExDQ"_fc, 0, 0);
    while (ServeServer() && stops() < 2) Thread()->MsgDelay(50, 0);
    if (ServeServer()) {
      out_("kestrum: quitting before the backup server has ended");
      return false;
    }
    out_("kestrum: the backup server ended");
    return true;
  }

 private:
  ModuleData* scripts_;
  const RunLineFn& out_;
  std::string providerName(int32_t refnum) const {
    TString name;
    if (ModuleData* pro = ScrDataOf(scripts_)->provider) pro->send("PGNm"_fc, refnum, &name, 0);
    return name.Length() ? utf8(name) : "#" + std::to_string(refnum);
  }

  bool started_ = false;  // 'SRNx' started it
  bool seen_ = false;     // it was published
  bool ended_ = false;
  bool failed_ = false;  // it ended without beginning
};

}  // namespace

int ServeRuns(ModuleData* scripts, RunLineFn out, const RunStopFn& stops) {
  // A batch: the runs started together, summed up once they have all ended.
  std::optional<RunMode> batch;
  ServeWatch watch;
  ServerRun server(scripts, out);
  const auto stop = [&] { return stops() > 0; };
  const auto wake = [&] { return stops() > 0 || watch.AnyEnded(); };
  TTicker since(0);
  int64_t nextStatus = kStatusEverySeconds;
  // Prints the status line when its minute has come: the seconds until the next one.
  const auto status = [&] {
    const int64_t secs = since.GetMilliseconds() / 1000;
    if (secs >= nextStatus) {
      nextStatus = (secs / kStatusEverySeconds + 1) * kStatusEverySeconds;
      out("kestrum: [" + twoDigits(secs / 3600) + ":" + twoDigits(secs / 60 % 60) + "] executions under way: " +
          std::to_string(SPGetExecCount()) + server.Status(watch));
    }
    return int(nextStatus - secs);
  };
  while (!stop() && !server.Failed()) {
    if (!batch) batch.emplace(scripts, out);
    batch->StartDue();
    server.Report(watch);
    const int toStatus = status();
    if (!batch->Pending()) {
      if (batch->Started()) {
        batch->Summary();
        batch.reset();
        continue;
      }
      const int wait = server.Poll(batch->SecondsToNext(toStatus));
      serveFor(std::max(wait, 1) * 1000, wake);
    } else {
      serveFor(1000, wake);
    }
  }
  const bool ended = server.End(stops);
  server.Report(watch);
  const int code = server.Failed() ? kRunExitFailed : kRunExitDone;
  if (!ended) return code;
  if (batch && batch->Started()) stopRuns(*batch, out, stops);
  return code;
}

void RunModeAnswerQuestions(RunLineFn out) {
  static RunLineFn keep;
  keep = std::move(out);
  gQuestionOut = &keep;
  SetQueryAnswerer(answerCancel);
}
