// Running an operation document (oprun.h).
#include "oprun.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "devices/devices.h"
#include "oplist.h"
#include "oprestore.h"
#include "foreman/exec.h"
#include "settings.h"
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/progstate.h"
#include "spine/threads.h"
#include "tree/treeclass.h"
#include "vaults/arcpro.h"
#include "vaults/arcrec.h"
#include "vaults/atra.h"
#include "windows/winfiles.h"

namespace {

constexpr uint32_t kSetClasses = 6;     // sets of either document class
constexpr uint32_t kListedMark = 1;     // the verify's mark on the files it lists
constexpr int kStopWaitMs = 120000;     // how long a stop waits for the execution to end
constexpr int kStopAgainMs = 2000;      // and how often it is asked again meanwhile
constexpr int kOpenQuietly = -1;        // 'PInO' mode: the open asks nothing
constexpr size_t kNamedAtMost = 10;     // files named under an item, the rest counted

// The document's data file while a recreate's file picker asks, else null; read and
// set on the run mode's thread, on which the tracker's picker asks.
const std::string* gPicked = nullptr;

int answerFilePicker(unsigned, TString*, TString*, TFolderLoc*, TFileLoc* loc, TString*) {
  if (!gPicked || !loc) return kQueryCancelled;
  *loc = TFileLoc(TString::FromUtf8(*gPicked));
  return 0;
}

// The file picker answered from the document while one lives.
class PickerAnswer {
 public:
  explicit PickerAnswer(const std::string* path) {
    HookDialogOpenFile(answerFilePicker);
    gPicked = path;
  }
  ~PickerAnswer() { gPicked = nullptr; }
};

// Every wait for a medium unattended while one lives.
class NoUser {
 public:
  NoUser() { DevSetNoUser(true); }
  ~NoUser() { DevSetNoUser(false); }
};

std::string twoDigits(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The refnum of the one set named name: above 0, or 0 with *why.
int32_t setNamed(ModuleData* provider, const std::string& name, std::string* why) {
  TString n = TString::FromUtf8(name);
  const auto first = int32_t(provider->send("ApLt"_fc, kSetClasses, 0, &n, uint64_t(0)));
  if (first <= 0) {
    *why = "no storage set is named " + name;
    return 0;
  }
  if (provider->send("ApLU"_fc, kSetClasses, 0, &n, uint64_t(0)) != first) {
    *why = "more than one storage set is named " + name;
    return 0;
  }
  return first;
}

// The session of the set whose snapshot the plan wants (its latest session of a
// volume, or the one of the plan's local time; a state session is never one): 0 and
// *date, or a code with *why.
intptr_t sessionOf(ModuleData* provider, int32_t refnum, const OperationPlan& plan, TDate* date, std::string* why) {
  ModuleData* set = nullptr;
  if (const intptr_t r = provider->send("PInO"_fc, refnum, &set, kOpenQuietly)) {
    *why = "cannot open the storage set " + plan.set + " (error " + std::to_string(r) + ")";
    return r;
  }
  std::vector<TDate> sessions;
  std::set<TDate> states;  // the sessions that hold another's state
  for (intptr_t i = 0, n = set->send("RSCt"_fc, 1); i < n; ++i) {
    TDate d, state;
    if (set->send("RSEn"_fc, int32_t(i), &d) != 0) continue;
    sessions.push_back(d);
    if (set->send("RSGS"_fc, &d, &state) == 0 && !state.IsDefault()) states.insert(state);
  }
  provider->send("PInC"_fc, refnum);
  date->Reset();
  for (const TDate& d : sessions) {
    if (states.count(d)) continue;
    if (plan.latest ? d > *date : OperationSameSecond(d, plan.session)) *date = d;
  }
  if (!date->IsDefault()) return 0;
  *why = plan.latest ? "the storage set " + plan.set + " holds no session"
                     : "the storage set " + plan.set + " holds no session of " + OperationTimeText(plan.session);
  return kErrNotFound;
}

// Writes the result tree to a new file in the settings folder, written aside and
// renamed: its path, or "" with *why.
std::string writeList(ModuleData* tree, const std::string& set, std::string* why) {
  const std::string folder = StoreFolder();
  if (folder.empty()) {
    *why = "no settings folder is open";
    return {};
  }
  const std::string text = OperationTreeLines(tree, kListedMark);
  TDate now;
  now.SetToCurrent();
  std::string name = OperationListName(set, now);
  // Two verifies of the set within a second: the later list is numbered.
  for (int n = 1; exists(folder + "/" + name); ++n) {
    name = OperationListName(set, now);
    name.insert(name.size() - 4, "-" + std::to_string(n));
  }
  if (StoreWriteFile(folder, name, text.data(), text.size()) != 0) {
    *why = "cannot write " + folder + "/" + name + ": " + std::strerror(errno);
    return {};
  }
  return folder + "/" + name;
}

// Serves the thread's messages until the execution started (on script, or on none:
// 0) was heard ending and no
// execution runs. A stop stops it as a user's stop would and waits for it (not beyond
// a second stop or kStopWaitMs). True when it ended, with how in *result and *errors.
bool waitEnd(RunMode& run, int32_t script, const RunStopFn& stops, int32_t* result, int32_t* errors, bool* stopped) {
  bool seenRunning = false;
  std::chrono::steady_clock::time_point stopAt, askedAt;
  for (;;) {
    const bool running = SPGetExecCount() > 0;
    seenRunning = seenRunning || running;
    if (!running && run.OperationEnded(script, result, errors)) return true;
    if (!running && seenRunning) {
      // Its end is heard before it goes: gone unheard, it was refused before its run.
      *result = kExecUnwound;
      *errors = 0;
      return true;
    }
    const int asked = stops();
    const auto now = std::chrono::steady_clock::now();
    if (asked > 1 || (*stopped && now - stopAt > std::chrono::milliseconds(kStopWaitMs))) return false;
    if (asked > 0 && (!*stopped || now - askedAt > std::chrono::milliseconds(kStopAgainMs))) {
      if (!*stopped) stopAt = now;
      *stopped = true;
      askedAt = now;
      RunModeStopExecutions();
    }
    Thread()->MsgDelay(10, 0);
  }
}

}  // namespace

std::string OperationListName(const std::string& set, const TDate& when) {
  const TCalendar c = TCalendar::FromDate(when);
  return "verify-" + set + "-" + std::to_string(c.Year()) + "-" + twoDigits(c.Month()) + "-" + twoDigits(c.Day()) +
         "-" + twoDigits(c.Hour()) + twoDigits(c.Minute()) + twoDigits(c.Second()) + ".txt";
}

std::string OperationTreeLines(ModuleData* tree, uint32_t mask) {
  const TreeNodes* t = tree ? TreeOf(tree) : nullptr;
  std::string text;
  if (!t || t->Root() == 0) return text;
  t->Walk(0, [&](int32_t n) {
    if (n < 0 || (t->Flags(n) & mask) != mask) return;  // folders: only the files are listed
    std::vector<std::string> names;
    for (int32_t at = n; at != 0 && at != t->Root(); at = t->Parent(at)) {
      const std::u16string wide = t->Name(at);
      std::string name;
      if (!WinNameToLinux(wide, &name)) name = TString(wide.c_str()).ToUtf8();
      names.push_back(std::move(name));
    }
    std::string line;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      line += '/';
      for (char ch : *it) line += ch == '\\' ? "\\\\" : ch == '\n' ? "\\n" : std::string(1, ch);
    }
    text += line + "\n";
  });
  return text;
}

int RunOperation(RunMode& run, ModuleData* store, const OperationPlan& plan, const std::string& path,
                 const RunLineFn& out, const RunStopFn& stops) {
  const bool recreate = plan.kind == OperationKind::Recreate;
  const std::string label = OperationName(plan.kind) + (recreate ? " from " + plan.setFile : " of " + plan.set);
  run.ForgetOperation(0);
  const auto fail = [&](const std::string& why) {
    out("kestrum: " + path + ": " + label + ": " + why);
    run.CountOutside(kRunExitFailed);
    return kRunExitFailed;
  };
  auto* provider = store ? FromWord<ModuleData*>(store->send("TSGM"_fc, kArcProSig)) : nullptr;
  auto* tracker = provider ? FromWord<ModuleData*>(provider->send("ApCl"_fc)) : nullptr;
  if (!tracker) return fail("the main store has no storage sets module");
  NoUser unattended;
  std::string why;
  std::string listed;  // the file a verify's result tree went to
  bool listLost = false;
  run.SetTreeTaker([&](ModuleData* tree) {
    if (plan.kind != OperationKind::Verify) return false;
    listed = writeList(tree, plan.set, &why);
    if (listed.empty()) {
      listLost = true;
      return false;  // its execution disposes of it
    }
    tree->send("Dspo"_fc);
    return true;
  });
  struct Untake {
    RunMode& run;
    ~Untake() { run.SetTreeTaker(nullptr); }
  } untake{run};

  intptr_t r = 0;
  int32_t refnum = 0;
  if (recreate) {
    // The document is the user's ask: its data file is the one picked and rebuilt.
    uint32_t kind = kArcKindFile;
    {
      PickerAnswer picked(&plan.setFile);
      RunModeRebuildConsent consent;
      r = tracker->send(kAtraPickRecreate, &kind, 1);
    }
    if (r <= 0) return fail("the catalog was not rebuilt (error " + std::to_string(r) + ")");
    refnum = int32_t(r);
  } else if ((refnum = setNamed(provider, plan.set, &why)) <= 0) {
    return fail(why);
  }
  out("kestrum: started " + label);
  const TString logged = TString::FromUtf8(label);
  DebugLogf(0x303, "Run mode: the operation %s starts", &logged);
  if (plan.kind == OperationKind::List) {
    // No execution: the snapshot's lines are read from the catalog here.
    OperationListed listedLines;
    if (OperationWriteList(provider, refnum, plan, &listedLines, &why) != 0) return fail(why);
    out("kestrum: " + label + ": done, " + std::to_string(listedLines.files) + " files of the session of " +
        listedLines.session + " listed in " + plan.output);
    run.CountOutside(kRunExitDone);
    return kRunExitDone;
  }
  OperationRestore restore;
  struct Drop {
    ModuleData* store;
    OperationRestore& restore;
    ~Drop() { OperationRestoreEnd(store, &restore); }
  } drop{store, restore};
  if (plan.kind == OperationKind::Restore) {
    if ((r = OperationRestoreStart(store, refnum, plan, &restore, &why)) != 0) return fail(why);
  } else if (plan.kind == OperationKind::Retrieve) {
    return fail("not built yet");
  } else if (plan.kind == OperationKind::RetrieveSnapshot) {
    TDate session;
    if (sessionOf(provider, refnum, plan, &session, &why) != 0) return fail(why);
    const TString description = TString::FromUtf8("the session of " + OperationLocalTime(session) + " of " + plan.set);
    r = tracker->send(kAtraSnapRetrieve, refnum, &session, &description);
  } else {
    r = tracker->send(kAtraExecute, refnum, plan.kind == OperationKind::Verify ? 0 : 1);
  }
  if (r != 0) {
    return fail(r == kQueryCancelled ? "no execution runs it (error " + std::to_string(r) + ")"
                                     : "not started (error " + std::to_string(r) + ")");
  }
  int32_t result = 0, errors = 0;
  bool stopped = false;
  if (!waitEnd(run, restore.script, stops, &result, &errors, &stopped)) {
    out("kestrum: quitting before the " + label + " has ended");
    run.CountOutside(kRunExitFailed);
    return kRunExitFailed;
  }
  // Files the restore could not take, since no session holds them, count as its errors.
  errors += int32_t(restore.notHeld.size());
  const int code = result != 0 || listLost ? kRunExitFailed : errors ? kRunExitErrors : kRunExitDone;
  std::string state = result != 0 ? RunModeFailedState(result)
                      : errors    ? std::to_string(errors) + " errors"
                                  : std::string("done");
  if (!listed.empty()) state += ", the files that failed are listed in " + listed;
  if (listLost) state += "; the files that failed were not listed: " + why;
  out("kestrum: " + label + ": " + state);
  if (result != 0 || errors) run.PrintOperationReasons(restore.script);
  for (size_t i = 0; i < restore.notHeld.size() && i < kNamedAtMost; ++i)
    out("kestrum:   not restored, no session of " + plan.set + " holds it: " + restore.notHeld[i]);
  if (restore.notHeld.size() > kNamedAtMost)
    out("kestrum:   and " + std::to_string(restore.notHeld.size() - kNamedAtMost) + " more no session holds");
  run.CountOutside(code);
  return code;
}
