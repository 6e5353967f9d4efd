// '@XTG': the backup server's class, thread, begin and end, tick, pause and resume,
// requests, queries and watched status objects (see xtg.h); the polling is xtgpoll.cpp.
#include "foreman/xtg.h"

#include <atomic>
#include <new>
#include <utility>

#include "foreman/scripts.h"
#include "foreman/xtgint.h"
#include "spine/debuglog.h"
#include "spine/progress.h"
#include "spine/progstate.h"
#include "spine/runlog.h"
#include "spine/threads.h"

// Runs the backup server as an execution on a thread of its own. extgMake forks the thread, which
// builds the object and stays in a message loop; extgBegin prepares tables, progress display and
// timer, then waits on endSignal for the length of the run. The work happens in extgTimer, whose
// ticks step through phases 1 to 3 and call the polling functions once the user is idle. Handlers
// share the ExtgData slice, where busy, starting and running keep overlapping messages apart. A
// quit tells the watched status objects, waits until nothing runs and signals the end, which lets
// extgBegin return.
ClassData* gExtgClass = nullptr;

namespace {

constexpr unsigned kTickMs = 1000;
constexpr uint32_t kStatusOwn = 1;       // statusObjects: an execution the server started
constexpr uint32_t kStatusAttached = 2;  // another display that attached itself

ExtgData* xd(ModuleData* self) { return ExtgOf(self); }
ExecData* ed(ModuleData* self) { return ExecDataOf(self); }

void logWithDate(ModuleData* self, uint32_t key, intptr_t extra = 0) {
  const TDate now = ExtgNow();
  ExecLogLine(self, key, ExecDateWord(now), ExecDateWord(now), extra);
}

// ---- Life ----

intptr_t extgSetup(ModuleData* self, ModuleData* store, int32_t script, int32_t run) {
  // The slice is raw storage until this construction. kSliceSetUp records that it took place, so
  // 'PDsP' and 'Dspo' leave the slice alone on an object whose 'Setu' never ran.
  new (xd(self)) ExtgData();
  SliceState(self, gExtgClass) |= kSliceSetUp;
  const intptr_t r = gExtgClass->pass("Setu"_fc, store, script, run);
  ExtgData* d = xd(self);
  d->endSignal = new TSynch();
  d->idleTicker = TTicker(kExtgSig);
  ExecData* e = ed(self);
  e->script = 0;  // the server never runs a script of its own
  e->name = TString(kExecTextGroup, "BSvr"_fc);
  e->stopDate.Reset();
  // 'Main' is joined by the base; the device list broadcasts its drives' changes on 'PDev'.
  self->send("poAd"_fc, "PDWt"_fc);
  self->send("poAd"_fc, "Task"_fc);
  self->send("poAd"_fc, "PDev"_fc);
  return r;
}

// Polling ends and the two checked items are closed before the base gets the selector, while the
// providers object can still take 'PInC'. Both refnums are zeroed so that nothing later closes
// them a second time.
intptr_t extgPreDispose(ModuleData* self) {
  if (SliceState(self, gExtgClass) & kSliceSetUp) {
    ExtgData* d = xd(self);
    ExtgEndPoll(self);
    ModuleData* providers = ed(self)->providers;
    if (d->checkedSource && providers) providers->send("PInC"_fc, d->checkedSource);
    if (d->checkedDest && providers) providers->send("PInC"_fc, d->checkedDest);
    d->checkedSource = d->checkedDest = 0;
    ExtgFreeTriggers(self);
  }
  return gExtgClass->pass("PDsP"_fc);
}

intptr_t extgDispose(ModuleData* self) {
  if (SliceState(self, gExtgClass) & kSliceSetUp) {
    ExtgData* d = xd(self);
    // The timer is disarmed before anything is freed, because a tick uses the tables and the
    // progress display.
    d->timer.SetTimer(0, nullptr, 0);
    ExtgFreeTriggers(self);
    if (ModuleData* p = d->progress) {
      d->progress = nullptr;
      p->send("PgCl"_fc);
    }
    delete d->endSignal;
    // The slice was built with placement new, so its destructor has to be called by hand;
    // endSignal is a plain owned pointer and needs the delete above it.
    d->~ExtgData();
  }
  SliceState(self, gExtgClass) |= kSliceTornDown;
  const intptr_t r = gExtgClass->pass("Dspo"_fc);
  // Removes the entry only if it points at this object. A server whose start was refused never
  // defined it and must not take away another server's entry.
  if (FromWord<ModuleData*>(Lookup(kServerObject, "TRot"_fc)) == self) Undefine("TRot"_fc, kServerObject);
  return r;
}

// ---- Ending ----

void extgDoQuit(ModuleData* self, int32_t code, int32_t) {
  // Asked while an execution's start waits for its progress: asked again once it has
  // started, so that the wait below sees it running.
  if (xd(self)->starting) {
    // Only one pending quit is kept: a second request during the same start overwrites the code of
    // the first.
    xd(self)->quitAsked = 1;
    xd(self)->quitCode = code;
    return;
  }
  self->send("ExSC"_fc, code);
  // The server's own executions are told too, since the wait that follows ends only when running
  // is down to 0. The signal comes last because it releases extgBegin.
  ExtgSetExecOpCode(self, code, true);
  while (xd(self)->running > 0) Thread()->MsgDelay(20, 0);
  ExtgSignalEnd(self);
}

void extgPreCanQuery(ModuleData* self) { ExtgSetExecOpCode(self, 1, true); }
void extgPostCanQuery(ModuleData* self, int32_t code) { ExtgSetExecOpCode(self, code, true); }

// ---- Begin and end ----

intptr_t extgBegin(ModuleData* self) {
  ExtgData* d = xd(self);
  ExecData* e = ed(self);
  UserLogout();
  // A failure of the base returns before the root table entry, the progress display and the timer
  // exist, so none of them has to be undone here.
  if (const intptr_t r = gExtgClass->pass("ExBg"_fc)) return r;
  logWithDate(self, "TLSr"_fc);
  TString text;
  const TDate now = ExtgNow();
  const int hook = TriggerScript(TString(kExecTextGroup, "StBS"_fc), "extgBegin", &text, "df", &now, 0);
  // Only a refusal stops the start, and it does so before the server is entered in 'TRot'. Any
  // other script error is reported below and the server begins all the same.
  if (hook == kErrScriptRefused) {
    self->send("ExFa"_fc, hook);
    ExecReport(self, kExecErrClassHook, "BUSA"_fc, hook, &text);
    return hook;
  }
  if (hook) ExecHookError(self, &text);
  Define("TRot"_fc, kServerObject, ToWord(self));
  TransBlock("PrHk"_fc, "PrMn"_fc, 1);
  // The tables and the progress display have to exist before the timer is armed: ticks read the
  // tables, and a tick without a progress display returns at once.
  ExtgBuildTables(self);
  SetProgDiscovery(self, "EScr"_fc);
  d->progress = NewProgress(self, int(kProgTrigKind), 32, &e->name, nullptr);
  d->lastActivity = 0;
  d->idleThreshold = kExtgIdleNormal;
  d->phase = 1;
  if (const unsigned ms = ExtgTickPeriod()) d->timer.SetTimer(ms, self, int("Timr"_fc));
  // The end may already have been signalled by a quit handled during the calls above, in which
  // case there is nothing to wait for. The result is read after the wait, so it includes a code
  // set during the run.
  if (!d->ended) d->endSignal->Block();
  return e->result;
}

void extgEnd(ModuleData* self) {
  ExtgData* d = xd(self);
  ExecData* e = ed(self);
  // Read before ExtgEndPoll, which ends the polling this value describes. A run that polled logs
  // 'TLSp' whatever its result; one that never polled and has a non-zero result logs 'TSRt' with
  // that code.
  const bool wasPolling = d->polling != 0;
  d->timer.SetTimer(0, nullptr, 0);
  ExtgEndPoll(self);
  if (wasPolling || e->result == 0)
    logWithDate(self, "TLSp"_fc);
  else
    logWithDate(self, "TSRt"_fc, e->result);
  if (ModuleData* p = d->progress) {
    d->progress = nullptr;
    p->send("PgCl"_fc);
  }
  TransBlock("PrHk"_fc, "PrMn"_fc, 0);
  TString text;
  const TDate now = ExtgNow();
  const int hook = TriggerScript(TString(kExecTextGroup, "SpBS"_fc), "extgEnd", &text, "d", &now);
  // A refusal is ignored here, as the server is ending anyway; other script errors are still
  // reported.
  if (hook && hook != kErrScriptRefused) ExecHookError(self, &text);
  gExtgClass->pass("ExEn"_fc);
}

// ---- The tick ----

void extgTimer(ModuleData* self) {
  ExtgData* d = xd(self);
  ModuleData* progress = d->progress;
  if (!progress || d->ended) return;
  // Reached when a tick arrives while an earlier one is still at work, for instance in an
  // execution's start that serves the queue. It does no checking and only passes a stop on to the
  // attached displays, not to the server's own executions. A 1 from either call is turned into
  // kExecStopped.
  if (d->busy) {
    int32_t code = int32_t(progress->send("PgPl"_fc, 0));
    if (code == 0) code = int32_t(progress->send("PgGE"_fc));
    if (code == 1) code = kExecStopped;
    if (code) ExtgSetExecOpCode(self, code, false);
    return;
  }
  d->busy = 1;
  const uint32_t activity = MsgGetUIActivity();
  // Any change of the activity value restarts the idle clock. Setting lastActivity to 0 elsewhere
  // therefore makes the next tick restart it, unless the value itself is 0.
  if (activity != d->lastActivity) {
    d->idleTicker.Reset();
    d->lastActivity = activity;
  }
  if (d->phase == 1) {
    ExtgBeginPoll(self);
    LogIndent(0, 1);
    const TString mark(u"\t\r\f");
    Logf(&mark);
    if (!d->shown) {
      progress->send("PgSH"_fc, 1);
      d->shown = 1;
    }
    d->phase = 2;
  }
  const int32_t request = int32_t(progress->send("PgPl"_fc, 0));
  // busy stays set on this path, so ticks that arrive while the quit waits for running executions
  // take the short branch above and start nothing new.
  if (request < 0) {
    self->send("ExDQ"_fc, request, 0);
    return;
  }
  // A pause or resume asked for while an execution runs is not lost: the request is compared with
  // paused on each full tick and acted on once running is 0.
  if (d->running == 0 && (request == 1) != (d->paused != 0)) ExtgPauseResume(self, request == 1 ? 1 : 0);
  const int32_t op = int32_t(progress->send("PgGE"_fc));
  // Only a change is passed on, so the watched objects do not get the same code every second.
  if (op != d->opCode) {
    ExtgSetExecOpCode(self, op, true);
    d->opCode = op;
  }
  // With the normal threshold of 2000 ms, a tick 1000 ms after the last activity stops here and
  // one at 2000 ms goes on. A threshold of 0 never holds a tick back.
  if (op == 1 || d->idleTicker.GetMilliseconds() < uint32_t(d->idleThreshold)) {
    d->busy = 0;
    return;
  }
  // While paused the threshold is 120000 ms, so getting here means two quiet minutes: the server
  // resumes by itself and this same tick carries on.
  if (d->paused) ExtgPauseResume(self, 0);
  if (d->running) {
    d->busy = 0;
    return;
  }
  // ExtgTop may move the phase to 3 itself, and its code then goes to ExtgDoneTop in the same
  // tick. If the phase was already 3 when the tick came, ExtgDoneTop gets 0.
  if (d->phase == 2) {
    const int32_t code = ExtgTop(self);
    if (d->phase == 3) ExtgDoneTop(self, code);
  } else if (d->phase == 3) {
    ExtgDoneTop(self, 0);
  }
  d->busy = 0;
}

// ---- Requests ----

intptr_t extgPauseResume(ModuleData* self, int32_t flag) { return ExtgPauseResume(self, flag); }

void extgTrigStopIdle(ModuleData* self, int32_t code) {
  // The first code wins; a later call does not replace it.
  if (ed(self)->result == 0) ed(self)->result = code;
}

intptr_t extgTrigSetScript(ModuleData* self, int32_t script, int32_t state) {
  ExtgData* d = xd(self);
  if (state < 0 || state > 5) return -1;
  ScriptItem* e = nullptr;
  for (ScriptItem& s : d->scripts)
    if (s.script == script) e = &s;
  if (!e) return -1;
  if (e->state == state) return 0;
  // A held state that agrees with todFlags is reduced to the plain one: with bit 1 set,
  // kScriptItemHeldOpen is stored as kScriptItemOpen. Bit 2 does the same for closed.
  if ((e->todFlags & 1) && state == kScriptItemHeldOpen) state = kScriptItemOpen;
  if ((e->todFlags & 2) && state == kScriptItemHeldClosed) state = kScriptItemClosed;
  // A script that is stopping cannot be moved to another state from here.
  if (e->state == kScriptItemStopping && state != kScriptItemStopping) return -1;
  e->state = state;
  ExtgBroadcastChange(self, "PTgT"_fc, e->entry);
  ExtgScriptVate(self, script, state == kScriptItemOpen || state == kScriptItemHeldOpen, true);
  d->resort = 1;
  return 0;
}

intptr_t extgTrigSchedule(ModuleData* self, int32_t id, const TDate* date, int32_t resume) {
  ExtgData* d = xd(self);
  int32_t i = ExtgTrigIndex(self, id);
  if (i < 0) return -1;
  TrigItem& t = d->triggers[size_t(i)];
  // A null date keeps the present due date; the trigger is still marked as set by the user and its
  // last check forgotten.
  if (date) t.due = *date;
  t.flags = (t.flags | kTrigUserDue) & ~kTrigPutOff;
  t.lastCheck.Reset();
  ExtgBroadcastChange(self, "PTgS"_fc, id);
  ExtgUpdateScripts(self, ExtgNow(), true, ExtgSort::Later);
  if (!ExtgPollDests(self)) return kExecStopped;
  // The index is looked up again because the updates above may re-sort or change the table;
  // neither the old index nor the reference t may be used from here on.
  i = ExtgTrigIndex(self, id);
  if (resume && d->polling && i >= 0 && d->triggers[size_t(i)].state == kTrigDue) ExtgPauseResume(self, 0);
  return 0;
}

// ---- Queries ----

template <class T>
intptr_t fetchById(const std::vector<T>& table, int32_t id, T* out) {
  // out may be null, which makes the call a mere test for the id.
  for (const T& r : table) {
    if (r.entry != id) continue;
    if (out) *out = r;
    return 0;
  }
  if (out) out->Reset();
  return -1;
}
template <class T>
intptr_t idAt(const std::vector<T>& table, int32_t i) {
  return i >= 0 && size_t(i) < table.size() ? table[size_t(i)].entry : 0;
}

intptr_t extgTrigFetch(ModuleData* self, int32_t id, TrigItem* out) { return fetchById(xd(self)->triggers, id, out); }
intptr_t extgTrigFetchByNdex(ModuleData* self, int32_t i, TrigItem* out) {
  const auto& t = xd(self)->triggers;
  if (i >= 0 && size_t(i) < t.size()) {
    if (out) *out = t[size_t(i)];
    return 0;
  }
  if (out) out->Reset();
  return -1;
}
intptr_t extgTrigEnum(ModuleData* self, int32_t i) { return idAt(xd(self)->triggers, i); }
intptr_t extgTrigIDCompare(ModuleData* self, int32_t a, int32_t b) {
  const int32_t ia = ExtgTrigIndex(self, a), ib = ExtgTrigIndex(self, b);
  return ia > ib ? 1 : ia < ib ? -1 : 0;
}
intptr_t extgDestFetch(ModuleData* self, int32_t id, DestItem* out) { return fetchById(xd(self)->dests, id, out); }
intptr_t extgDestEnum(ModuleData* self, int32_t i) { return idAt(xd(self)->dests, i); }
intptr_t extgScriptFetch(ModuleData* self, int32_t id, ScriptItem* out) {
  return fetchById(xd(self)->scripts, id, out);
}
intptr_t extgScriptEnum(ModuleData* self, int32_t i) { return idAt(xd(self)->scripts, i); }

void extgScrEventDel(ModuleData* self, int32_t event) {
  for (TrigItem& t : xd(self)->triggers)
    if (t.events) t.events->Del(event);
}

// ---- Status objects ----

ModuleData* extgFindOwner(ModuleData* self, uint32_t, const TString*, int32_t kind) {
  if (uint32_t(kind) != kProgTrigKind) return self;
  ExtgData* d = xd(self);
  ExecData* e = ed(self);
  ModuleData* owner = nullptr;
  // The answer comes back through &owner. If nobody in the pool answers, null is both stored and
  // returned.
  TransBlock("PTrg"_fc, "TgPN"_fc, &owner, &e->name, self, e->store, &e->name);
  d->owner = owner;
  return owner;
}

void extgStatAttach(ModuleData* self, uint32_t, ModuleData* status, ClassData* statusClass) {
  // The value 2 marks the object as not started by the server, which is what lets
  // ExtgSetExecOpCode leave out the server's own executions.
  if (status && statusClass != gStatGenericClass) xd(self)->statusObjects.Define(ToWord(status), kStatusAttached);
}

void extgStatChanged(ModuleData* self, ModuleData* status, uint32_t flags) {
  if (flags & kProgClosing) ExtgStatChanged(self, status, flags);
}

void extgDevFix(ModuleData* self, ModuleData* device) { ExtgDevFix(self, device); }

// ---- Class level ----

void extgXFind(ClassData* cls, uint32_t type, ClassData** out) {
  if (type == kScrServer && out) *out = cls;
}

// First code on the new thread. ReleaseFork comes after 'Setu' and the thread id, because it hands
// the server to the caller waiting in Fork, who may post to it at once.
intptr_t extgMakeThreadProc(const intptr_t* w) {
  auto* cls = FromWord<ClassData*>(w[0]);
  auto* server = FromWord<ModuleData*>(cls->send("NwMU"_fc));
  server->send("Setu"_fc, w[1], w[2], w[3]);
  ExecDataOf(server)->threadID = Thread()->GetID();
  ReleaseFork(ToWord(server));
  return Thread()->MsgLoop("LopT"_fc);
}

intptr_t extgMake(ClassData* cls, ModuleData** out, ModuleData* store, int32_t script, int32_t run, int32_t) {
  const TString name(u"Backup server thread");
  auto* server = FromWord<ModuleData*>(Fork(kThOperation, &name, extgMakeThreadProc, cls, store, script, run));
  if (out) *out = server;
  return 0;
}

// 'XEFd' and 'ExMk' are defined on the class rather than on instances, as they are sent when there
// may be no server yet.
void ExtgClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<extgSetup>);
  ModDefine(cls, "PDsP"_fc, Hnd<extgPreDispose>);
  ModDefine(cls, "Dspo"_fc, Hnd<extgDispose>);
  ModDefine(cls, "ExDQ"_fc, Hnd<extgDoQuit>);
  ModDefine(cls, "ExRC"_fc, Hnd<extgPreCanQuery>);
  ModDefine(cls, "ExOC"_fc, Hnd<extgPostCanQuery>);
  ModDefine(cls, "ExBg"_fc, Hnd<extgBegin>);
  ModDefine(cls, "ExEn"_fc, Hnd<extgEnd>);
  ModDefine(cls, "TgSI"_fc, Hnd<extgTrigStopIdle>);
  ModDefine(cls, "TgSS"_fc, Hnd<extgTrigSetScript>);
  ModDefine(cls, "TgST"_fc, Hnd<extgTrigSchedule>);
  ModDefine(cls, "TgPR"_fc, Hnd<extgPauseResume>);
  ModDefine(cls, "TgFt"_fc, Hnd<extgTrigFetch>);
  ModDefine(cls, "TgNF"_fc, Hnd<extgTrigFetchByNdex>);
  ModDefine(cls, "TgEn"_fc, Hnd<extgTrigEnum>);
  ModDefine(cls, "TgCm"_fc, Hnd<extgTrigIDCompare>);
  ModDefine(cls, "TgDF"_fc, Hnd<extgDestFetch>);
  ModDefine(cls, "TgDE"_fc, Hnd<extgDestEnum>);
  ModDefine(cls, "TgSF"_fc, Hnd<extgScriptFetch>);
  ModDefine(cls, "TgSE"_fc, Hnd<extgScriptEnum>);
  ModDefine(cls, "SXed"_fc, Hnd<extgScrEventDel>);
  ModDefine(cls, "DVAD"_fc, Hnd<extgDevFix>);
  ModDefine(cls, "DVDL"_fc, Hnd<extgDevFix>);
  ModDefine(cls, "DVMD"_fc, Hnd<extgDevFix>);
  ModDefine(cls, "Timr"_fc, Hnd<extgTimer>);
  ModDefine(cls, "StFO"_fc, Hnd<extgFindOwner>);
  ModDefine(cls, "StNA"_fc, Hnd<extgStatAttach>);
  ModDefine(cls, "StCh"_fc, Hnd<extgStatChanged>);
  ModDefineClass(cls, "XEFd"_fc, Hnd<extgXFind>);
  ModDefineClass(cls, "ExMk"_fc, Hnd<extgMake>);
  cls->send("poAd"_fc, gExecClass);
}

void ExtgBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, kExtgSig, 0, sizeof(ExtgData), ExtgClassBuild, &gExtgClass);
}

ModuleData* gExtgBoot = MakeBoot(kExecSig, ExtgBootProc);

// Atomic because the period may be set on one thread while a server beginning on its own thread
// reads it.
std::atomic<unsigned> gTickPeriod{kTickMs};

}  // namespace

ExtgData* ExtgDataOf(ModuleData* server) { return SliceOf<ExtgData>(server, gExtgClass); }

unsigned ExtgTickPeriod() { return gTickPeriod.load(); }
void ExtgSetTickPeriod(unsigned ms) { gTickPeriod.store(ms); }

TDate ExtgNow() {
  TDate now;
  now.SetToCurrent();
  return now;
}

// Does nothing while interactive is set, so the text shown for a pause stays. An n of 0 brings
// back the remembered action. The text key is 'Tga0' plus n, so action 7 shows 'Tga7', and n has
// to stay within 0 to 9.
void ExtgSetAction(ModuleData* self, int32_t n, bool remember) {
  ExtgData* d = xd(self);
  if (d->interactive) return;
  if (n == 0) n = d->savedAction;
  if (n == d->action) return;
  d->action = n;
  if (remember) d->savedAction = n;
  if (d->progress) {
    const TString text(kExecTextGroup, "Tga0"_fc + uint32_t(n));
    d->progress->send("PgTx"_fc, &text);
  }
}

// Works on a copy of the dictionary, since handling 'StOP' may close or attach a status object and
// so change statusObjects during the loop.
void ExtgSetExecOpCode(ModuleData* self, int32_t code, bool ownToo) {
  std::vector<std::pair<intptr_t, intptr_t>> watched;
  const TDict& objects = xd(self)->statusObjects;
  for (int i = 0, n = objects.Count(); i < n; ++i) watched.emplace_back(objects.KeyAt(i), objects.ValueAt(i));
  for (const auto& [status, kind] : watched) {
    if (!ownToo && kind == kStatusOwn) continue;
    FromWord<ModuleData*>(status)->send("StOP"_fc, code);
  }
}

void ExtgSetInteractive(ModuleData* self) {
  ExtgData* d = xd(self);
  if (!d->interactive) return;
  // Cleared before ExtgSetAction, which would otherwise return without changing the action.
  d->interactive = 0;
  ExtgSetAction(self, 1, true);
  d->lastActivity = 0;
  d->idleThreshold = kExtgIdleNormal;
  if (d->progress) d->progress->send("PgSO"_fc, 0);
}

intptr_t ExtgPauseResume(ModuleData* self, int32_t flag) {
  ExtgData* d = xd(self);
  d->paused = flag ? 1 : 0;
  d->lastActivity = 0;
  // On a resume the 0 lasts only if interactive was not set; otherwise ExtgSetInteractive below
  // puts back 2000 ms.
  d->idleThreshold = flag ? kExtgIdlePaused : 0;
  if (flag) {
    TransBlock("PrHk"_fc, "PrAu"_fc, 0);
    if (!d->interactive) {
      // The action is set before interactive, because the flag blocks further changes of the
      // action.
      ExtgSetAction(self, 7, true);
      d->interactive = 1;
    }
  } else {
    UserLogout();
    TransBlock("PrHk"_fc, "PrAu"_fc, 1);
    ExtgSetInteractive(self);
  }
  if (d->progress) d->progress->send("PgSO"_fc, flag ? 1 : 0);
  return d->interactive;
}

void ExtgBroadcastChange(ModuleData* self, uint32_t pool, int32_t id) {
  TransBlock(pool, "TgXM"_fc, id, self, pool);
}

void ExtgSignalEnd(ModuleData* self) {
  ExtgData* d = xd(self);
  if (d->ended) return;
  // Set before the signal, so that whoever is released already sees the run as ended. The test
  // above makes repeated calls harmless to the signal.
  d->ended = 1;
  d->endSignal->Signal();
}

// The index holds only until the table is next sorted or changed; keep the id across calls that
// may do that.
int32_t ExtgTrigIndex(ModuleData* self, int32_t id) {
  const auto& t = xd(self)->triggers;
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].entry == id) return int32_t(i);
  return -1;
}
