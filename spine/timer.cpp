// TTimer, the timer table and '@TmH', the watcher that silences the timers of
// disposed objects.
#include "spine/timer.h"

#include <atomic>

#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "windows/windows.h"

// Lets the tick and the watcher reach a timer's target.
struct TimerAccess {
  static ModuleData*& Object(TTimer* t) { return t->object_; }
};

namespace {

// The timer lock, the table and the count of armed timers per target. Made on
// first use, whichever library's initialiser gets there first; never freed.
// Lock order: timer lock, then kernel lock. Nothing is sent under the timer lock.
struct TimerState {
  TMonitor lock;
  TDict table;    // TTimer* -> thread timer id
  TDict targets;  // target -> armed timers aiming at it
};

TimerState& state() {
  static TimerState* s = new TimerState();
  return *s;
}

struct TimerLock {
  TimerLock() { state().lock.Enter(); }
  ~TimerLock() { state().lock.Exit(); }
  TimerLock(const TimerLock&) = delete;
  TimerLock& operator=(const TimerLock&) = delete;
};

ClassData* gTimerHelperClass = nullptr;
std::atomic<ModuleData*> gWatcher{nullptr};

// The watcher's membership of target's pool changes with the count, both under
// the timer lock, so arming and disarming on several threads cannot reorder them.
void watch(ModuleData* target) {
  TDict& c = state().targets;
  intptr_t n = c.Lookup(ToWord(target));
  c.Define(ToWord(target), n + 1);
  ModuleData* w = gWatcher.load();
  if (n == 0 && w) {
    ModKernelEnter();
    poolAdd(w, ToWord(target));
    ModKernelExit();
  }
}

void unwatch(ModuleData* target) {
  TDict& c = state().targets;
  intptr_t n = c.Lookup(ToWord(target));
  if (n > 1) {
    c.Define(ToWord(target), n - 1);
    return;
  }
  c.Undefine(ToWord(target));
  ModuleData* w = gWatcher.load();
  if (n == 1 && w) {
    ModKernelEnter();
    poolRemove(w, ToWord(target));
    ModKernelExit();
  }
}

// Makes the watcher once '@TmH' exists; a loser of a race disposes its own.
void ensureWatcher() {
  if (gWatcher.load() || !gTimerHelperClass || !Thread()) return;
  auto* w = FromWord<ModuleData*>(gTimerHelperClass->send("New "_fc));
  if (!w) return;
  bool mine = false;
  {
    TimerLock lock;
    if (!gWatcher.load()) {
      gWatcher.store(w);
      mine = true;
      // Targets of timers armed before the class was built.
      TDict& c = state().targets;
      ModKernelEnter();
      for (int i = 0, n = c.Count(); i < n; ++i) poolAdd(w, c.KeyAt(i));
      ModKernelExit();
    }
  }
  if (!mine) w->send("Dspo"_fc);
}

// A tick, run by the message loop of the thread that armed the timer.
void timerProc(HWND, UINT, UINT_PTR id, DWORD) {
  if (TThread* t = Thread()) t->CurActive();
  TimerState& s = state();
  s.lock.Enter();
  ModKernelEnter();
  auto* timer = FromWord<TTimer*>(s.table.Find(static_cast<intptr_t>(id)));
  ModuleData* target = timer ? timer->GetObject() : nullptr;
  auto sel = static_cast<uint32_t>(timer ? timer->GetMessage() : 0);
  s.lock.Exit();
  if (target && sel) {
    kernHandOver();
    target->send(sel);
  } else {
    ModKernelExit();
    // Disarmed on another thread, where its kill could not reach it: end it here.
    if (!timer) ::KillTimer(nullptr, id);
  }
}

// 'DWrn': gone is being disposed; its timers keep ticking, unheard.
void timerDumpWarn(ModuleData* self, ModuleData* gone) {
  TimerLock lock;
  TDict& table = state().table;
  for (int i = 0, n = table.Count(); i < n; ++i) {
    ModuleData*& target = TimerAccess::Object(FromWord<TTimer*>(table.KeyAt(i)));
    if (target == gone) target = nullptr;
  }
  state().targets.Undefine(ToWord(gone));
  ModKernelEnter();
  poolRemove(self, ToWord(gone));
  ModKernelExit();
}

void TimerHelperClassBuild(ClassData* cls) { ModDefine(cls, "DWrn"_fc, Hnd<timerDumpWarn>); }

void TimerHelperBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@TmH"_fc, 1, 1, TimerHelperClassBuild, &gTimerHelperClass);
}

ModuleData* gTimerHelperBoot = MakeBoot("@roo"_fc, TimerHelperBootProc);

}  // namespace

TDict* TTimer::tiDict = &state().table;

TTimer::TTimer() : TTimer(0, nullptr, static_cast<int>("Timr"_fc)) {}

TTimer::TTimer(unsigned elapse, ModuleData* object, int message) : elapse_(0), object_(nullptr), message_(0) {
  ensureWatcher();
  SetTimer(elapse, object, message);
}

TTimer::TTimer(const TTimer& other) : elapse_(0), object_(nullptr), message_(0) {
  ensureWatcher();
  SetTimer(other.elapse_, other.object_, other.message_);
}

TTimer& TTimer::operator=(const TTimer& other) {
  SetTimer(other.elapse_, other.object_, other.message_);
  return *this;
}

TTimer::~TTimer() { SetTimer(0, nullptr, 0); }

void TTimer::SetTimer(unsigned elapse, ModuleData* object, int message) {
  TimerState& s = state();
  {
    TimerLock lock;
    intptr_t id = 0;
    if (s.table.LookupOwn(ToWord(this), &id)) {
      s.table.Undefine(ToWord(this));
      ::KillTimer(nullptr, static_cast<UINT_PTR>(id));
      if (object_) unwatch(object_);
    }
  }
  // Out of the table, no tick or watcher touches the fields.
  elapse_ = elapse;
  object_ = object;
  message_ = message;
  if (!object || !message) return;
  UINT_PTR id = ::SetTimer(nullptr, 0, elapse, timerProc);
  if (!id) {
    DebugLogf(0x202, "TTimer::SetTimer: SetTimer failed, error %~d", GetLastError());
    return;
  }
  TimerLock lock;
  s.table.Define(ToWord(this), static_cast<intptr_t>(id));
  watch(object);
}
