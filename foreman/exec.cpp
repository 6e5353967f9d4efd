// '@EXC': making an execution, its thread, its set-up and disposal, the run
// sequence and the program's execution mode.
#include "foreman/exec.h"

#include <mutex>
#include <new>

#include "foreman/exdisc.h"
#include "foreman/exint.h"
#include "foreman/scripts.h"
#include "spine/debuglog.h"
#include "spine/progress.h"
#include "spine/progstate.h"
#include "spine/runlog.h"
#include "spine/threads.h"
#include "tree/treeclass.h"

// Creates executions, runs them and keeps the program-wide count of those running. 'ExMk' picks a
// class for the script type and sets up an object, on a forked thread or the caller's, that waits
// for 'ExRu'; 'ExIm' forks and runs at once. execDoRun marks the script started, enters execution
// mode through 'ExSM', schedules the closing steps and only then sends 'ExBg', so a refused mode
// turns the run back before its begin step. ExecData belongs to one execution, while the counter
// and gJoined are shared between threads under gModeLock.
ClassData* gExecClass = nullptr;

namespace {

ExecData* ed(ModuleData* self) { return ExecDataOf(self); }

bool serverRuns() { return Lookup("@SVR"_fc, "TRot"_fc) != 0; }

// ---- Life ----

intptr_t execSetup(ModuleData* self, ModuleData* store, int32_t script, int32_t run) {
  new (ed(self)) ExecData();
  SliceState(self, gExecClass) |= kSliceSetUp;
  gExecClass->pass("Setu"_fc);
  ExecData* d = ed(self);
  d->errorPrefix1 = TString(kExecTextGroup, "ErP1"_fc);
  d->errorPrefix2 = TString(kExecTextGroup, "ErP2"_fc);
  d->alertFrame = TString(kExecTextGroup, "ErP3"_fc);
  self->send("MdFl"_fc, 256, 0);
  d->store = store;
  // Without a store both lookups are skipped, which is why the code below tests providers and
  // scripts before sending to them.
  if (store) {
    d->providers = FromWord<ModuleData*>(store->send("TSGM"_fc, "PRO1"_fc));
    d->scripts = FromWord<ModuleData*>(store->send("TSGM"_fc, "SCRS"_fc));
  }
  d->startDate.SetToCurrent();
  d->runTicker.Reset();
  d->script = script;
  if (script && d->scripts) {
    d->scripts->send("CSNm"_fc, script, &d->name);
    // 'SGST' is handed both dates, so it can replace the start time taken from the clock above; a
    // nonzero 'STIn' keeps that time.
    if (!d->scripts->send("STIn"_fc, script)) d->scripts->send("SGST"_fc, script, &d->startDate, &d->stopDate);
  }
  d->run = run;
  self->send("poAd"_fc, "Main"_fc);
  return 0;
}

intptr_t execDispose(ModuleData* self) {
  if (SliceState(self, gExecClass) & kSliceSetUp) {
    ExecData* d = ed(self);
    // The field is cleared before 'PgCl' goes out, so whatever the closing sets off finds no
    // progress object to use. The discovery object below is let go the same way.
    if (ModuleData* p = d->progress) {
      d->progress = nullptr;
      p->send("PgCl"_fc);
    }
    if (ModuleData* disc = d->discovery) {
      d->discovery = nullptr;
      disc->send("Dspo"_fc);
    }
    // Only a run that raised the count in execDoRun lowers it here; test runs and server runs
    // never set counted.
    if (d->counted) SPSetExecCount(-1);
    d->~ExecData();
  }
  SliceState(self, gExecClass) |= kSliceTornDown;
  return gExecClass->pass("Dspo"_fc);
}

// ---- Making and threads ----

// In a new thread, before the starter goes on: the thread's execution and yield.
void execSetForked(ModuleData* exec) {
  ExecData* d = ed(exec);
  Define("TFrt"_fc, "DExc"_fc, ToWord(exec));
  // Its handler is the thread of the server object.
  auto* disc = FromWord<ModuleData*>(gExecDiscClass->send("NwHF"_fc, nullptr));
  // 'Setu' constructs the slice that 'exdn' assigns the name to, so the two cannot change places.
  disc->send("Setu"_fc);
  SetProgDiscovery(disc, "Task"_fc);
  disc->send("exdn"_fc, &d->name);
  d->discovery = disc;
  // A nonzero threadID is how execRun later knows that the thread is the execution's own and must
  // be stopped after the run.
  d->threadID = Thread()->GetID();
  Thread()->SetYield(exec);
}

// The words are those execMake gave to Fork: class, store, script, run. The object is made and set
// up on the thread that will run it, ReleaseFork passes it back as Fork's result, and the loop
// then waits for messages such as 'ExRu'.
intptr_t execMakeThreadProc(const intptr_t* w) {
  auto* cls = FromWord<ClassData*>(w[0]);
  auto* exec = FromWord<ModuleData*>(cls->send("NwMU"_fc));
  exec->send("Setu"_fc, w[1], w[2], w[3]);
  execSetForked(exec);
  ReleaseFork(ToWord(exec));
  return Thread()->MsgLoop("LopT"_fc);
}

// Unlike execMakeThreadProc this enters no message loop: the run starts straight after set-up,
// without a requester, and the starter is released with 0 instead of a pointer to the execution.
intptr_t execIStartThreadProc(const intptr_t* w) {
  auto* cls = FromWord<ClassData*>(w[0]);
  auto* exec = FromWord<ModuleData*>(cls->send("NwMU"_fc));
  // w[0] is the class; the words after it go to the class's own 'Setu' unchanged, so their meaning
  // is up to that class.
  exec->sendW("Setu"_fc, w + 1);
  execSetForked(exec);
  ReleaseFork(0);
  return exec->send("ExRu"_fc, 0);
}

intptr_t execMake(ClassData*, ModuleData** out, ModuleData* store, int32_t script, int32_t run, int32_t fork) {
  const uint32_t type = store ? uint32_t(store->send("TSDT"_fc, script)) : 0;
  ClassData* cls = nullptr;
  // cls stays null unless somebody answers for the type. In that case -1 is returned and *out is
  // left as the caller had it.
  TransBlock(gExecClass, "XEFd"_fc, type, &cls);
  if (!cls) {
    DebugLogf(0x503, "execMake: nobody knows that script type");
    return -1;
  }
  if (fork) {
    const TString name(u"Execution thread");
    *out = FromWord<ModuleData*>(Fork(kThOperation, &name, execMakeThreadProc, cls, store, script, run));
  } else {
    *out = FromWord<ModuleData*>(cls->send("New "_fc));
    (*out)->send("Setu"_fc, store, script, run);
  }
  return 0;
}

void execIStart(ClassData*, ClassData* cls, intptr_t a0, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                intptr_t a5, intptr_t a6, intptr_t a7, intptr_t a8) {
  const TString name(u"Immediate execution thread");
  Fork(kThOperation, &name, execIStartThreadProc, cls, a0, a1, a2, a3, a4, a5, a6, a7, a8);
}

// ---- The run ----

intptr_t execDoRun(const intptr_t* w) {
  auto* self = FromWord<ModuleData*>(w[0]);
  auto* requester = FromWord<ModuleData*>(w[1]);
  ExecData* d = ed(self);
  TThread* th = Thread();
  Define("EScr"_fc, "ExMd"_fc, ToWord(self));
  if (d->script && d->scripts) d->scripts->send("SSat"_fc, d->script, d->run, &d->startDate, 0);
  if (!d->testMode() && !serverRuns()) {
    SPSetExecCount(1);  // lowered again when the execution goes
    d->counted = 1;
  }
  // After a refusal nothing has been scheduled yet, so 'ExEn' will not run. The script's end mark
  // and the 'ExDn' hook are therefore sent by hand, and no 'ExSM' 0 is due, because execTaskMode
  // has already taken the refused entry back.
  if (const intptr_t r = self->send("ExSM"_fc, 1)) {
    if (d->script && d->scripts) d->scripts->send("SSat"_fc, d->script, d->run, &d->startDate, 1);
    if (!d->testMode()) TransBlock("EnHk"_fc, "ExDn"_fc, ExecRealRef(self), d->run, r, d->errors);
    TransBlock("PrHk"_fc, "PrAu"_fc, 0);
    // Disposal is scheduled instead of sent, since self is still handed to the requester below.
    th->TaskSched("Task"_fc, self, "Dspo"_fc);
    if (requester) requester->send("StrX"_fc, self);
    return r;
  }
  // The counter reads 1 only when this execution is the sole one counted. If another joined while
  // it was entering, it reads 2 and the user stays logged in.
  if (SPGetExecution() == 1 && d->run) {
    UserLogout();
    TransBlock("PrHk"_fc, "PrAu"_fc, 1);
  }
  // However the task ends, also when unwound.
  th->TaskSched("EScr"_fc, self, "excu"_fc);
  th->TaskSched("EScr"_fc, self, "ExEn"_fc);
  // Balances the 'ExSM' 1 that succeeded above; without it the counter would stay raised after
  // this run.
  th->TaskSched("EScr"_fc, self, "ExSM"_fc, 0);
  th->TaskSched("Task"_fc, self, "Dspo"_fc);
  d->running = 1;
  if (requester) requester->send("StrX"_fc, self);
  const intptr_t r = th->TaskSend("ExOp"_fc, self, "ExBg"_fc);
  d->running = 0;
  return r;
}

intptr_t execRun(ModuleData* self, ModuleData* requester) {
  // Taken before the run, because execDoRun schedules the disposal of self and the object may be
  // gone when TaskCall returns.
  const bool forked = ed(self)->threadID != 0;
  const intptr_t r = Thread()->TaskCall("EScr"_fc, execDoRun, self, requester);
  // A forked execution's thread ends with its run; a caller's thread goes on.
  if (forked) Thread()->Stop();
  return r;
}

intptr_t execSetMode(ModuleData* self, int32_t flag) {
  LogSave();
  if (flag) {
    // A refusal is recorded through 'ExFa', and the answer of that call is what execDoRun sees as
    // the reason to turn back.
    if (const intptr_t r = gExecClass->send("ExTM"_fc, 1, ed(self)->keepWindows)) return self->send("ExFa"_fc, r);
    return 0;
  }
  gExecClass->send("ExTM"_fc, 0, 0);
  return 0;
}

// The application's execution counter: 0 none, -1 the first is entering, n running.
// gModeLock guards its changes and gJoined, the executions that started while the
// first was entering (counted in when it is done).
std::mutex gModeLock;
int gJoined = 0;

// Entering moves the counter from 0 to -1 and, once windows and broadcasts are done, to 1 plus the
// joiners. If two executions join meanwhile, gJoined is 2 and the counter ends at 3. Later entries
// add one, each leave takes one off.
intptr_t execTaskMode(ClassData*, int32_t flag, int32_t keepWindows) {
  std::unique_lock<std::mutex> g(gModeLock);
  const int counter = SPGetExecution();
  if (flag) {
    if (counter < 0) {
      ++gJoined;
      return 0;
    }
    if (counter > 0) {
      SPSetExecution(counter + 1);
      g.unlock();
      TransBlock("Stor"_fc, "Stor"_fc, 0);
      return 0;
    }
    SPSetExecution(-1);
    // The lock is not held while windows close and blocks are told, so another execution can enter
    // in that time; it finds -1, adds itself to gJoined and returns at once.
    g.unlock();
    if (!keepWindows) {
      if (const int refused = WindAllClose(kExecStopped, 0)) {
        g.lock();
        // The refused execution is not counted, but those that joined are already running: with
        // two of them the counter becomes 2, with none it returns to 0.
        SPSetExecution(gJoined);
        gJoined = 0;
        return refused;
      }
    }
    TransBlock("Stor"_fc, "Stor"_fc, 0);
    TransBlock("Main"_fc, "ExMd"_fc, keepWindows ? 0 : 1);
    g.lock();
    SPSetExecution(1 + gJoined);
    gJoined = 0;
    return 0;
  }
  if (counter <= 0) {
    DEBUG_FAIL();
    if (counter < 0 && gJoined > 0) --gJoined;
    return 0;
  }
  SPSetExecution(counter - 1);
  g.unlock();
  // Tests the value read under the lock, so of several executions leaving together only the one
  // that took the counter from 1 to 0 announces the end of the mode.
  if (counter == 1) TransBlock("Main"_fc, "ExMd"_fc, 0);
  TransBlock("Stor"_fc, "Stor"_fc, 0);
  return 0;
}

intptr_t execBegin(ModuleData* self) {
  ExecData* d = ed(self);
  if (d->run && !d->testMode()) {
    TString text;
    const int r = TriggerScript(TString(kExecTextGroup, "StSc"_fc), "execBegin", &text, "pdf",
                                ExecRealRef(self), &d->startDate, 0);
    // A refused start script fails the execution and ends the begin step with its code. Other
    // script errors are only reported, and the run goes on.
    if (r == kErrScriptRefused) {
      self->send("ExFa"_fc, r);
      const TString skipped(kExecTextGroup, "ScSk"_fc);
      self->send("EnEf"_fc, kExecErrClassHook, &skipped, r, &text);
      return r;
    }
    if (r) ExecHookError(self, &text);
  }
  LogIndent(0, 2);
  return 0;
}

void execEnd(ModuleData* self) {
  ExecData* d = ed(self);
  if (d->script && d->scripts && !d->testMode()) {
    TDate now;
    now.SetToCurrent();
    d->scripts->send("SSat"_fc, d->script, d->run, &now, 1);
  }
  // A stop or an unwinding is not a failure in itself, but counted errors are: stopped with 0
  // errors gives false, stopped with 1 error gives true.
  const bool failed = d->errors != 0 || (d->result != 0 && d->result != kExecStopped && d->result != kExecUnwound);
  // The host's hook hears how every run ended, whatever its kind (script 0: run without one).
  if (!d->testMode()) TransBlock("EnHk"_fc, "ExDn"_fc, ExecRealRef(self), d->run, d->result, d->errors);
  if (d->run && !d->testMode()) {
    TString text;
    const int r = TriggerScript(TString(kExecTextGroup, "EnSc"_fc), "execEnd", &text, "pie", ExecRealRef(self),
                                d->errors, d->result);
    // A refusal is passed over here, whereas in execBegin it fails the run.
    if (r && r != kErrScriptRefused) ExecHookError(self, &text);
  }
  if (failed) {
    // With a progress object the hint to see the log goes there; otherwise the log itself is
    // shown.
    if (d->progress) {
      const TString see(kExecTextGroup, "SeeL"_fc);
      self->send("EnPb"_fc, &see);
    } else {
      LogShow(0);
    }
  }
  LogIndent(0, 1);
  if (d->result != kExecStopped) TransPost("Nofy"_fc, "NofC"_fc);
}

intptr_t execGetStatus(ModuleData* self, ExecStatus* status) {
  ExecData* d = ed(self);
  status->Reset();
  if (d->script) status->scriptReference = ExecRealRef(self);
  status->executionStart = d->startDate;
  if (serverRuns()) status->flags |= 1;
  return 0;
}

void ExecClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<execSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<execDispose>);
  ModDefine(cls, "ExRu"_fc, Hnd<execRun>);
  ModDefine(cls, "ExSM"_fc, Hnd<execSetMode>);
  ModDefine(cls, "ExBg"_fc, Hnd<execBegin>);
  ModDefine(cls, "ExEn"_fc, Hnd<execEnd>);
  ModDefine(cls, "ExFt"_fc, nullptr);
  ModDefine(cls, "ExLt"_fc, nullptr);
  ModDefine(cls, "ExGS"_fc, Hnd<execGetStatus>);
  ExecDefineReports(cls);
  ExecDefineStops(cls);
  ExecDefineFolders(cls);
  // These are answered by the class, not by an execution, which lets them work before an object
  // exists; execSetMode reaches 'ExTM' through gExecClass.
  ModDefineClass(cls, "ExMk"_fc, Hnd<execMake>);
  ModDefineClass(cls, "ExIm"_fc, Hnd<execIStart>);
  ModDefineClass(cls, "ExTM"_fc, Hnd<execTaskMode>);
  ExecDefineStopsClass(cls);
  cls->send("poAd"_fc, "PrHk"_fc);
  cls->send("poAd"_fc, "Main"_fc);
}

void ExecBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kExecSig, 0, sizeof(ExecData), ExecClassBuild, &gExecClass);
}

ModuleData* gExecBoot = MakeBoot("@roo"_fc, ExecBootProc);

}  // namespace

int32_t ExecRealRef(ModuleData* self) {
  ExecData* d = ed(self);
  return d->script && d->scripts ? int32_t(d->scripts->send("SRRf"_fc, d->script)) : 0;
}

// A missing option, or missing scripts, counts as 0. With sense set the raw value comes back, not
// a truth value: 5 gives 5, and 0 when sense is 0. A missing option gives 0 and 1 respectively.
int32_t ExecOptValue(ModuleData* self, uint32_t code, int sense) {
  ExecData* d = ed(self);
  int32_t value = 0;
  if (!d->scripts || d->scripts->send("SGtO"_fc, d->script, kScrOptWord, code, &value) != 0) value = 0;
  return sense ? value : value == 0;
}

void ExecOpenStatus(ModuleData* self, int32_t amounts, int32_t layout, int32_t items, int32_t paneFlag) {
  StatParms parms;
  parms.amounts = amounts;
  parms.paneLayout = layout;
  parms.itemCount = items;
  parms.name = ed(self)->name;
  self->send("ExSN"_fc, &parms, 1, paneFlag);
  self->send("ExSO"_fc);
}

intptr_t ExecReserveClient(ModuleData* self, int32_t volumeRef, int32_t mode) {
  constexpr intptr_t kDestKey = "Dest"_fc;
  constexpr uint32_t kClientFlags = 0x200;
  constexpr int32_t kNameDisplay = 0x40003;
  ExecData* e = ed(self);
  if (!e->providers) return 0;
  const int32_t client = int32_t(e->providers->send("PoMP"_fc, volumeRef, kClientFlags, kClientFlags));
  // No client for the volume, or the one 'PoGG' names for 'PDsk', needs no reservation and counts
  // as success.
  if (client <= 0 || client == int32_t(e->providers->send("PoGG"_fc, "PDsk"_fc))) return 0;
  TString name;
  e->providers->send("PGNm"_fc, client, &name, kNameDisplay);
  intptr_t r = self->send("ExRi"_fc, client, mode, kDestKey);
  if (r == 0) {
    intptr_t conn = 0;
    e->clientConnections.LookupOwn(kDestKey, &conn);
    r = conn ? FromWord<ModuleData*>(conn)->send("nRsv"_fc, self, &e->name, 4) : kErrNotFound;
    // Sent whether or not 'nRsv' succeeded, so the connection opened under the key is given up on
    // both paths; only a failed 'ExRi' skips it.
    self->send("ExRo"_fc, kDestKey);
  }
  if (r != 0) {
    const TString format(kExecTextGroup, "NuNR"_fc);
    self->send("EnEf"_fc, kExecErrClassClient, &format, &name, r);
    return r;
  }
  const TString format(kExecTextGroup, "NuRs"_fc);
  self->send("EnLf"_fc, 0, &format, &name);
  return 0;
}

// Returns 0 only with an item in *out; an answer of 0 without an item becomes kErrNotFound. On
// failure *out is null and the error is reported with class c, except for a stop, which goes to
// 'ExCa' and writes no error line.
intptr_t ExecOpenItem(ModuleData* self, int32_t ref, ModuleData** out, int32_t mode, int32_t c, uint32_t key) {
  ExecData* d = ed(self);
  const intptr_t r = d->providers ? d->providers->send("PInO"_fc, ref, out, mode) : kErrNotFound;
  if (r == 0 && *out) return 0;
  *out = nullptr;
  if (r == kExecStopped) {
    self->send("ExCa"_fc, 0);
    return r;
  }
  TString name;
  if (d->providers) d->providers->send("PGNm"_fc, ref, &name, 0x40003);
  const intptr_t code = r ? r : kErrNotFound;
  // The caller's key names the message, but 'NArc' is swapped for 'DArc' when the item is corrupt
  // and not merely unobtainable.
  const TString format(kExecTextGroup, key == "NArc"_fc && code == kErrCorrupt ? "DArc"_fc : key);
  self->send("EnEf"_fc, c, &format, &name, code);
  return code;
}

intptr_t ExecGiveBack(ModuleData* set, const TDate& date, intptr_t key, ModuleData** tree) {
  const intptr_t r = set->send("RSRe"_fc, &date, key);
  // A tree that still has borrowers is not disposed here, yet the caller's pointer is cleared
  // either way, so it cannot be used after the return.
  if (*tree && TreeDataOf(*tree)->borrowers->empty()) (*tree)->send("Dspo"_fc);
  *tree = nullptr;
  return r;
}

void ExecHookError(ModuleData* self, const TString* text) {
  // The script's text is passed as an argument, so a percent sign in it is not read as a format.
  const TString format(u"%s");
  self->send("EnEf"_fc, kExecErrClassHook, &format, text);
}
