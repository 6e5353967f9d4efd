// '@EXC': failures and their codes, stop, cancel and quit, the stop time, the
// yield that executors call while they work, and test mode.
#include <new>

#include "foreman/exint.h"
#include "spine/progstate.h"
#include "spine/synch.h"
#include "spine/threads.h"

namespace {

// Records how an execution fails or is stopped, and ends its task at a point where that can be
// done. ExFa stores the result, ExSC announces and records a cancel, and ExDQ either exits the
// task at once or marks the quit in quitState. Executors call Yeld while they work; there the stop
// time, the progress object's answer and a marked quit take effect. The handlers share one
// ExecData and reach each other by selector.
ExecData* ed(ModuleData* self) { return ExecDataOf(self); }

constexpr uint32_t kFullYieldMs = 1000;

// The first nonzero code is kept and later ones are ignored, except kExecStopped, which replaces
// whatever is there.
intptr_t execFailed(ModuleData* self, int32_t code) {
  ExecData* d = ed(self);
  if (d->result == 0 || code == kExecStopped) d->result = code;
  return d->result;
}

// Returns the code it was given, which can differ from the result ExFa keeps.
intptr_t execSetCancel(ModuleData* self, int32_t code) {
  if (ModuleData* p = ed(self)->progress) {
    const TString stopping(kExecTextGroup, "AbEx"_fc);
    p->send("PgSN"_fc, &stopping);
  }
  TransBlock("PrHk"_fc, "PrAu"_fc, 0);
  self->send("ExFa"_fc, code);
  return code;
}

// A quitState of 1 marks a quit for a later yield; -1 means the exit has begun, so repeated
// requests return at once.
void execDoQuit(ModuleData* self, int32_t code, int32_t now) {
  ExecData* d = ed(self);
  if (!d->running || d->quitState < 0) return;
  if (!now) {
    d->quitState = 1;
    return;
  }
  d->quitState = -1;
  Thread()->TaskExit("EScr"_fc, code);
}

void execStop(ModuleData* self, int32_t code) {
  if (ed(self)->testMode() || code == 0) return;
  self->send("ExSC"_fc, code);
  self->send("ExDQ"_fc, code, 1);
}

void execCancel(ModuleData* self, int32_t ask) {
  ExecData* d = ed(self);
  if (d->testMode()) return;
  if (d->result != kExecStopped) {
    if (ask && self->send("EnCQ"_fc) == 0) return;
    self->send("ExSC"_fc, kExecStopped);
  }
  self->send("ExDQ"_fc, kExecStopped, 1);
}

// A nonzero answer means the execution is to stop; a result already recorded is answered without
// asking again.
intptr_t execCanQuery(ModuleData* self) {
  ExecData* d = ed(self);
  if (d->testMode()) return d->result = kExecStopped;
  if (d->result) return d->result;
  self->send("ExRC"_fc);
  TString prompt;
  const intptr_t pw[10] = {ToWord(&d->name)};
  prompt.SPrintf(TString(kExecTextGroup, "CanQ"_fc), pw);
  int chosen = 0;
  const intptr_t qw[10] = {ToWord(&chosen), 0, ToWord(&prompt)};
  const int answer = Queryf(kExecStopQuestion, qw);
  self->send("ExOC"_fc, answer == kExecGoOn ? kExecStopped : 0);
  return answer == kExecGoOn ? self->send("ExSC"_fc, kExecStopped) : 0;
}

intptr_t execCleanup(ModuleData* self) {
  ExecData* d = ed(self);
  if (!d->running) return 0;
  d->running = 0;
  return self->send("ExFa"_fc, kExecUnwound);
}

// The stop time has passed: 0 when the event handler refuses the stop, else -2001.
int32_t stopTimeReached(ModuleData* self) {
  ExecData* d = ed(self);
  TString text;
  const int r = TriggerScript(TString(kExecTextGroup, "SpSd"_fc), "execYield", &text, "pdf", ExecRealRef(self),
                              &d->stopDate, 0);
  // Cleared whatever the handler answered, so one stop time is raised once and a refused stop does
  // not come back at the next yield.
  d->stopDate.Reset();
  if (r == kErrScriptRefused) {
    const TString ignored(kExecTextGroup, "StIg"_fc);
    self->send("EnEf"_fc, kExecErrClassHook, &ignored, r, &text);
    return 0;
  }
  // Other handler errors are reported but do not hold off the stop.
  if (r) ExecHookError(self, &text);
  TDate now;
  now.SetToCurrent();
  const TString stopped(kExecTextGroup, "ExAS"_fc);
  self->send("EnLf"_fc, kExecErrClassStopTime, &stopped, &now, &now);
  return kExecStopTime;
}

intptr_t execYield(ModuleData* self, int32_t flags) {
  ExecData* d = ed(self);
  // Calls within the same second skip the checks and repeat the last yieldResult.
  if (d->yieldTicker.GetMilliseconds() > kFullYieldMs) {
    int32_t code = 0;
    if (!d->stopDate.IsDefault()) {
      TDate now;
      now.SetToCurrent();
      if (d->stopDate < now) code = stopTimeReached(self);
    }
    if (!code && d->progress) code = int32_t(d->progress->send("PgPl"_fc, 1));
    // Bit 0 of flags records the code without ending the task, so the caller has to act on the
    // returned value.
    if (code) self->send((flags & 1) ? "ExSC"_fc : "ExSt"_fc, code);
    Thread()->MsgPoll(0);
    d->yieldTicker.Reset();
    d->yieldResult = code;
  }
  if (d->quitState > 0 && !(flags & 1)) self->send("ExDQ"_fc, d->result, 1);
  return d->yieldResult;
}

void execQuitHook(ModuleData* self, int* answer, int32_t force) {
  // Blocking keeps done and the caller's answer variable alive while the module's own thread
  // handles the posted call.
  if (self->ownerThread() != Thread()) {
    TSynch done;
    self->post(&done, "Exhk"_fc, answer, force);
    done.Block();
    return;
  }
  const intptr_t server = Lookup("@SVR"_fc, "TRot"_fc);
  if (server && FromWord<ModuleData*>(server) != self) return;  // the backup server answers for all
  ExecData* d = ed(self);
  // With answer this only asks for permission; without it the quit is marked, and a later yield
  // carries it out.
  if (answer) {
    if (*answer != 0 && self->send("EnCQ"_fc) == 0) *answer = 0;
    return;
  }
  if (force || d->result == kExecStopped) self->send("ExDQ"_fc, d->result, 0);
}

intptr_t execTest(ModuleData* self, intptr_t, TString* text, int32_t value) {
  ExecData* d = ed(self);
  d->testText = text;
  d->testValue = value;
  if (text) text->Clear();
  return 0;
}

void execProgStop(ClassData*, int32_t phase) {
  if (phase != 4) return;
  while (SPGetExecution() > 0) Thread()->MsgDelay(100, 0);
}

}  // namespace

void ExecDefineStops(ClassData* cls) {
  ModDefine(cls, "ExFa"_fc, Hnd<execFailed>);
  ModDefine(cls, "ExSC"_fc, Hnd<execSetCancel>);
  ModDefine(cls, "ExDQ"_fc, Hnd<execDoQuit>);
  ModDefine(cls, "ExSt"_fc, Hnd<execStop>);
  ModDefine(cls, "ExCa"_fc, Hnd<execCancel>);
  ModDefine(cls, "EnCQ"_fc, Hnd<execCanQuery>);
  ModDefine(cls, "excu"_fc, Hnd<execCleanup>);
  ModDefine(cls, "Yeld"_fc, Hnd<execYield>);
  ModDefine(cls, "Exhk"_fc, Hnd<execQuitHook>);
  ModDefine(cls, "ExTe"_fc, Hnd<execTest>);
}

void ExecDefineStopsClass(ClassData* cls) { ModDefineClass(cls, "PrSp"_fc, Hnd<execProgStop>); }
