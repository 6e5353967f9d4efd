// Progress objects ('@PBa'), idle accounting and progress discovery.
#include "spine/progress.h"

#include <new>
#include <vector>

#include "spine/kernel.h"

// Keeps the state of a long operation in '@PBa' objects and shares it with status objects that may
// live on other threads. NewProgressW picks the class and sends 'Setu', where discovery has the
// status class make a watcher, then 'PgSt'. Updates such as 'PgPr' write under the object's
// monitor, leave it and send 'pgNC', which posts 'StCh' to the watchers and answers the operation
// code, so the working code hears of a stop as it reports. 'PgPl' waits on that code, and 'PgCl'
// has the watchers close before the object is disposed.
ClassData* gProgBaseClass = nullptr;

// ---- Idle time ------------------------------------------------------------------

TIdleTime::TIdleTime() : ticker(0), level(0) {}

// The level is kept: idle time already running goes on, counted from this moment.
void TIdleTime::Reset() {
  ticker.Reset();
  total = TInterval();
}

// Nested idling is one stretch, so the ticker restarts only on leaving level 0: StartIdle(1),
// StartIdle(2) and two StopIdle calls add one interval, from the first start to the last stop.
void TIdleTime::StartIdle(int newLevel) {
  if (level == 0) ticker.Reset();
  level = newLevel;
}

// Counts down by one and ignores its argument. At level 0 it does nothing, which covers an object
// made while its thread was already idling.
void TIdleTime::StopIdle(int) {
  if (level <= 0) return;
  if (--level == 0) total += ticker.GetInterval();
}

void TIdleTime::GetIdleTime(TInterval* out) const {
  *out = total;
  if (level != 0) *out += ticker.GetInterval();
}

// Raises the level kept as 'IdCt' and tells the progress objects of the pool 'PTId', which they
// join in 'Setu'. Each call needs a matching LessIdle.
void MoreIdle() {
  intptr_t level = Lookup("IdCt"_fc) + 1;
  Define("ThTp"_fc, "IdCt"_fc, level);
  TransThread("PTId"_fc, "MrId"_fc, level);
}

void LessIdle() {
  intptr_t level = Lookup("IdCt"_fc) - 1;
  // An unmatched call is turned away before the level is stored, so a negative 'IdCt' is not
  // defined here.
  if (level < 0) {
    DEBUG_FAIL();
    return;
  }
  Define("ThTp"_fc, "IdCt"_fc, level);
  TransThread("PTId"_fc, "LsId"_fc, level);
}

// ---- Discovery ----------------------------------------------------------------------

void SetProgDiscovery(ModuleData* object, unsigned task) {
  if (object) {
    Define(task, "DsMd"_fc, ToWord(object));
  } else {
    Undefine(task, "DsMd"_fc);
  }
}

void GetProgDiscovery(ModuleData** out, unsigned task) {
  *out = FromWord<ModuleData*>(task ? Lookup("DsMd"_fc, task) : Lookup("DsMd"_fc));
  if (!*out) GetDefProgDiscovery(out, 0);
}

// Flag 1 asks for a new object past the cache: it is not stored, and the caller must dispose it,
// as discover does. Without the flag a cached object is answered when there is one.
void GetDefProgDiscovery(ModuleData** out, int flags) {
  *out = FromWord<ModuleData*>(Lookup("DDMd"_fc));
  if (*out && !(flags & 1)) return;
  *out = nullptr;
  TransBlock("PDfD"_fc, "PgNI"_fc, out);
  if (!*out || (flags & 1)) return;
  // Cached for the thread's outer task, which disposes it when it ends.
  TThread* t = Thread();
  if (t && t->TaskCheck("Task"_fc) && Define("Task"_fc, "DDMd"_fc, ToWord(*out)) == 0)
    t->TaskSched("Task"_fc, *out, "Dspo"_fc);
}

// Answers null until the base 'Setu' has marked the slice, since the monitor in it is not
// constructed before that. pb makes no such check and is meant for the class's own handlers.
ProgBaseData* ProgBaseOf(ModuleData* progress) {
  if (!progress || !gProgBaseClass) return nullptr;
  for (ClassData* c = progress->cls; c; c = c->superclass)
    if (c == gProgBaseClass)
      return (SliceState(progress, c) & kSliceSetUp) ? SliceOf<ProgBaseData>(progress, c) : nullptr;
  return nullptr;
}

// ---- '@PBa' -------------------------------------------------------------------------

namespace {

ProgBaseData* pb(ModuleData* self) { return SliceOf<ProgBaseData>(self, gProgBaseClass); }

// Holds a progress object's monitor for a scope.
struct Held {
  TMonitor& m;
  explicit Held(ProgBaseData* d) : m(d->monitor) { m.Enter(); }
  ~Held() { m.Exit(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

ProgWatcher* recAt(const TDict& w, int i) { return FromWord<ProgWatcher*>(w.ValueAt(i)); }

// Code 1 reads as 0 unless the flags hold kProgPauseResult; codes such as 0, -1 or 2 come back as
// they are.
intptr_t opResult(ProgBaseData* d) {
  Held h(d);
  int32_t code = d->shared.opCode;
  if (code == 1 && !(d->shared.flags & kProgPauseResult)) return 0;
  return code;
}

// Finds the watcher of a new progress and makes its status object.
void discover(ModuleData* self, const TString* caption, const intptr_t* more) {
  ProgBaseData* d = pb(self);
  uint32_t flags;
  int32_t kind;
  {
    Held h(d);
    d->shared.showThread = Thread()->GetID();
    flags = d->shared.flags;
    kind = d->shared.kind;
  }
  bool fresh = (flags & kProgFreshDiscovery) != 0;
  ModuleData* disc = nullptr;
  if (fresh) {
    GetDefProgDiscovery(&disc, 1);
  } else {
    GetProgDiscovery(&disc, 0);
  }
  // Without a discovery object the progress runs unwatched.
  if (disc && d->statusClass)
    d->statusClass->send("StMN"_fc, self, disc, flags, caption, kind, more[0], more[1], more[2], more[3]);
  if (fresh && disc) disc->send("Dspo"_fc);
}

// Tells every watcher of a change: posts, or (sync) one handled notice after another.
intptr_t notify(ModuleData* self, bool sync) {
  ProgBaseData* d = pb(self);
  d->monitor.Enter();
  TDict& w = d->shared.watchers;
  if (!sync) {
    for (int i = 0, n = w.Count(); i < n; ++i) {
      ProgWatcher* rec = recAt(w, i);
      // A set kWatchNotice means that an 'StCh' is still to be handled, so a burst of changes
      // leaves one message per watcher, not a pile.
      if (rec->flags & (kWatchNotice | kWatchClosed)) continue;
      rec->flags |= kWatchNotice;
      FromWord<ModuleData*>(w.KeyAt(i))->post("StCh"_fc);
    }
  } else {
    // The keys are copied because the monitor is left during each wait and the dictionary may
    // change; a watcher gone by its turn is skipped.
    std::vector<intptr_t> keys;
    for (int i = 0, n = w.Count(); i < n; ++i) keys.push_back(w.KeyAt(i));
    for (intptr_t key : keys) {
      intptr_t v = 0;
      if (!w.LookupOwn(key, &v)) continue;
      auto* rec = FromWord<ProgWatcher*>(v);
      if (rec->flags & kWatchClosed) continue;
      rec->flags |= kWatchNotice;
      // Posted while the record (and so the status object) surely exists.
      TSynch done;
      FromWord<ModuleData*>(key)->post(&done, "StCh"_fc);
      // The status object may have to enter the monitor to handle the notice; waiting with it held
      // would block both threads.
      d->monitor.Exit();
      done.Block();
      d->monitor.Enter();
    }
  }
  d->monitor.Exit();
  return opResult(d);
}

// Wakes a thread waiting in 'PgPl'; monitor held.
void wakePoller(ProgBaseData* d) {
  if (d->pollWaiter) d->pollWaiter->wake();
}

// Closes every status object: they acknowledge on their threads while this
// thread serves its queue; then their records go.
void handshake(ModuleData* self) {
  ProgBaseData* d = pb(self);
  TThread* t = Thread();
  {
    // Closing state and waiter are set before the notice goes out, so a watcher that answers at
    // once sees kProgClosing and finds the thread to wake.
    Held h(d);
    d->shared.closeThread = t->GetID();
    d->shared.state |= kProgClosing;
    d->closeWaiter = t;
  }
  self->send("pgNC"_fc);
  for (;;) {
    bool all = true;
    {
      Held h(d);
      const TDict& w = d->shared.watchers;
      for (int i = 0, n = w.Count(); i < n && all; ++i) all = (recAt(w, i)->flags & kWatchClosed) != 0;
    }
    if (all) break;
    // Each acknowledgement wakes this thread (see the status objects).
    t->MsgBlock(0);
  }
  Held h(d);
  TDict& w = d->shared.watchers;
  // The records are freed only now that each carries kWatchClosed; until then a status object may
  // still use its own.
  while (w.Count() > 0) {
    MemFree(recAt(w, 0));
    w.Undefine(w.KeyAt(0));
  }
  d->shared.watcherOnShowThread = 0;
  d->closeWaiter = nullptr;
}

// One sample of the rate; monitor held. Sums and products are 64-bit and the
// stored values saturate, so nothing wraps.
void calculateRate(ProgBaseData* d, uint32_t amount) {
  TInterval idle;
  d->shared.idle.GetIdleTime(&idle);
  int64_t elapsed = d->rateTicker.GetMilliseconds();
  int64_t idleDiff = (idle - d->idleAtLast).GetMilliseconds();
  // Idle time is taken out: 1500 ms since the last sample, 400 of them idle, give 1100 active.
  // Idle growth above the elapsed time gives 0, not a negative.
  int64_t active = idleDiff > elapsed ? 0 : elapsed - idleDiff;
  d->idleAtLast = idle;
  // An amount below the last one, as when a count starts over, adds nothing instead of a huge
  // unsigned difference.
  uint32_t delta = amount > d->lastAmount ? amount - d->lastAmount : 0;
  // More than slotLength (1000 ms) since the last sample opens the next slot of the ring and
  // replaces what it held; quicker samples are added to the current slot. The very first sample
  // stays at index 0.
  if (elapsed > d->slotLength) {
    if (d->sampleCount != 0) d->sampleIndex = (d->sampleIndex + 1) % kRateSlots;
    d->sampleTimes[d->sampleIndex] = TInterval::FromMilliseconds(active);
    d->sampleAmounts[d->sampleIndex] = delta;
  } else {
    d->sampleTimes[d->sampleIndex] += TInterval::FromMilliseconds(active);
    uint32_t& slot = d->sampleAmounts[d->sampleIndex];
    slot = uint64_t(slot) + delta > UINT32_MAX ? UINT32_MAX : slot + delta;
  }
  if (d->sampleCount < uint32_t(kRateSlots)) ++d->sampleCount;
  TInterval time;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < d->sampleCount; ++i) {
    time += d->sampleTimes[i];
    sum += d->sampleAmounts[i];
  }
  // Whole seconds are used, so less than one second of active time gives rate 0. A sum of 500 over
  // 5 seconds at multiplier 1000 gives 500 * 1000 / 5 = 100000, stored below in tenths as 1000000.
  int64_t s = time.GetSeconds();
  uint64_t rate = 0;
  if (s > 0) {
    unsigned __int128 r = static_cast<unsigned __int128>(sum) * d->rateMultiplier / uint64_t(s);
    rate = r > 0x7FFFFFFF ? 0 : static_cast<uint64_t>(r);
  }
  if (d->shared.maxRate) {
    // A percentage of the maximum, which may exceed 100: rate 100000 against maxRate 200000 gives
    // 50, also the value used when no maximum is set.
    uint64_t level = rate * 100 / d->shared.maxRate;
    d->shared.activityLevel = level > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(level);
  } else {
    d->shared.activityLevel = 50;
  }
  d->shared.rate = rate * 10 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rate * 10);
  d->rateTicker.Reset();
  d->lastAmount = amount;
}

// ---- Handlers ----

intptr_t pgbsSetup(ModuleData* self, ClassData* statusClass, ModuleData* parent, int32_t kind, uint32_t flags,
                   const TString* name, const TString* caption, intptr_t w0, intptr_t w1, intptr_t w2,
                   intptr_t w3) {
  // Constructs the data in the raw slice; the mark follows, so ProgBaseOf hands it out only once
  // the monitor exists.
  ProgBaseData* d = new (pb(self)) ProgBaseData();
  SliceState(self, gProgBaseClass) |= kSliceSetUp;
  gProgBaseClass->pass("Setu"_fc, statusClass, parent, kind, flags, name, caption, w0, w1, w2, w3);
  d->rateMultiplier = 1000;
  d->slotLength = 1000;
  d->shared.state = kProgHidden;
  d->shared.kind = kind;
  d->shared.flags = flags;
  d->shared.activityLevel = 50;
  d->showDelay = -1;
  self->send("PgSN"_fc, name);
  d->rateTicker.Reset();
  d->statusClass = statusClass;
  if (caption) d->shared.caption = *caption;
  self->send("poAd"_fc, "PTId"_fc);
  if (!(flags & kProgShownOnly)) {
    const intptr_t more[4] = {w0, w1, w2, w3};
    discover(self, caption, more);
  }
  return 0;
}

intptr_t pgbsDispose(ModuleData* self) {
  ProgBaseData* d = pb(self);
  // An object whose 'Setu' never ran has no constructed data to destroy. Otherwise 'PgCl' is
  // expected to have run first, and the destructor is called by hand because placement new built
  // the data.
  if (SliceState(self, gProgBaseClass) & kSliceSetUp) {
    DEBUG_CHECK(d->closed);
    TDict& w = d->shared.watchers;
    for (int i = 0, n = w.Count(); i < n; ++i) MemFree(recAt(w, i));
    d->~ProgBaseData();
  }
  SliceState(self, gProgBaseClass) |= kSliceTornDown;
  return gProgBaseClass->pass("Dspo"_fc);
}

void pgbsEnter(ModuleData* self) { pb(self)->monitor.Enter(); }

intptr_t pgbsExit(ModuleData* self) {
  pb(self)->monitor.Exit();
  return 0;
}

intptr_t pgbsNotifyChanged(ModuleData* self) { return notify(self, false); }

void pgbsCalculateRate(ModuleData* self, uint32_t amount) {
  ProgBaseData* d = pb(self);
  Held h(d);
  calculateRate(d, amount);
}

intptr_t pgbsOpResult(ModuleData* self) { return opResult(pb(self)); }

void pgbsStart(ModuleData* self) {
  ProgBaseData* d = pb(self);
  Held h(d);
  d->shared.start.SetToCurrent();
  d->shared.elapsed.Reset();
  d->shared.idle.Reset();
}

void pgbsClose(ModuleData* self) {
  handshake(self);
  pb(self)->closed = 1;
  self->send("Dspo"_fc);
}

// Carries out one show (mode 1, 2) or hide (0) request.
void showHide(ModuleData* self, int32_t mode) {
  ProgBaseData* d = pb(self);
  int watchers;
  uint32_t flags;
  bool hidden;
  TString caption;
  {
    Held h(d);
    watchers = d->shared.watchers.Count();
    flags = d->shared.flags;
    hidden = (d->shared.state & kProgHidden) != 0;
    caption = d->shared.caption;
  }
  // With kProgShownOnly the watchers exist just while the progress is shown: showing runs the
  // discovery that 'Setu' left out, hiding closes them by handshake. A repeated request returns
  // early.
  if (flags & kProgShownOnly) {
    if (mode != 0) {
      if (!hidden) return;
      if (watchers == 0) {
        const intptr_t none[4] = {};
        discover(self, caption.Length() ? &caption : nullptr, none);
      }
      Held h(d);
      // An earlier hide left kProgClosing set, and an old operation code may remain; the new
      // showing drops both.
      d->shared.state &= ~kProgClosing;
      d->shared.opCode = 0;
      wakePoller(d);
    } else {
      if (hidden) return;
      if (watchers) handshake(self);
    }
  }
  {
    Held h(d);
    if (mode != 0) {
      d->shared.showThread = Thread()->GetID();
      d->shared.state &= ~kProgHidden;
    } else {
      d->shared.state |= kProgHidden;
    }
  }
  if (mode == 2) {
    self->send("PgSd"_fc, 0);
    notify(self, true);
  } else {
    self->send("pgNC"_fc);
  }
}

// handshake serves the thread's queue, so another 'PgSH' can arrive while one is carried out. It
// then just records its mode and returns, and the outer loop takes it up. Of several such requests
// the last counts: 0 then 2 runs 2.
void pgbsShowHide(ModuleData* self, int32_t mode) {
  ProgBaseData* d = pb(self);
  d->showPending = 1;
  d->showRequest = mode;
  int32_t wasBusy = d->showBusy;
  while (d->showPending && !d->showBusy) {
    d->showBusy = 1;
    d->showPending = 0;
    showHide(self, d->showRequest);
    d->showBusy = 0;
  }
  d->showBusy = wasBusy;
}

intptr_t pgbsPoll(ModuleData* self, intptr_t wait) {
  ProgBaseData* d = pb(self);
  TThread* t = Thread();
  int32_t code;
  for (;;) {
    bool done = false, more = false, less = false;
    {
      Held h(d);
      code = d->shared.opCode;
      bool idle = (d->shared.state & kProgIdle) != 0;
      // Code 0 or below ends the wait. Code 1 marks the object idle, so that MoreIdle is called
      // once per pause and LessIdle when a later pass sees the end; a code above 1 waits without
      // idling.
      if (code <= 0) {
        done = true;
        if (idle) {
          less = true;
          d->shared.state &= ~kProgIdle;
        }
      } else if (code == 1 && !idle) {
        more = true;
        d->shared.state |= kProgIdle;
      }
      if (!wait) done = true;
      // Registered in the same hold that read the code, so a change made after it finds the thread
      // to wake.
      d->pollWaiter = done ? nullptr : t;
    }
    // Called without the monitor held: 'MrId' and 'LsId' can come back to this object, whose
    // handlers enter it.
    if (more) MoreIdle();
    if (less) LessIdle();
    if (more || less) self->send("pgNC"_fc);
    if (done) break;
    // Woken by every change of the operation code.
    t->MsgBlock(0);
  }
  return code;
}

intptr_t setText(ModuleData* self, TString ProgSharedData::*field, const TString* s) {
  ProgBaseData* d = pb(self);
  {
    Held h(d);
    if (s) d->shared.*field = *s;
  }
  return self->send("pgNC"_fc);
}

intptr_t pgbsSetName(ModuleData* self, const TString* s) { return setText(self, &ProgSharedData::name, s); }
intptr_t pgbsSetCaption(ModuleData* self, const TString* s) { return setText(self, &ProgSharedData::caption, s); }
intptr_t pgbsCopyText(ModuleData* self, const TString* s) { return setText(self, &ProgSharedData::text, s); }

intptr_t pgbsTextf(ModuleData* self, const TString* format, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                   intptr_t a5, intptr_t a6, intptr_t a7, intptr_t a8, intptr_t a9) {
  const intptr_t words[kMsgWords] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, 0};
  TString text;
  if (format) text.SPrintf(*format, words);
  return self->send("PgCx"_fc, &text);
}

intptr_t pgbsProgress(ModuleData* self, uint32_t done, uint32_t total) {
  ProgBaseData* d = pb(self);
  {
    Held h(d);
    d->shared.done = done;
    d->shared.total = total;
    d->shared.changed.Reset();
  }
  // Sent, so a subclass's rate (in its own units) takes the sample.
  self->send("pgCR"_fc, done, total);
  return self->send("pgNC"_fc);
}

intptr_t pgbsActivity(ModuleData* self, uint32_t count) {
  ProgBaseData* d = pb(self);
  {
    Held h(d);
    d->shared.activity = count;
    d->shared.changed.Reset();
  }
  self->send("pgCR"_fc, count);
  return self->send("pgNC"_fc);
}

void pgbsElapsed(ModuleData* self, intptr_t excludeIdle, TInterval* out) {
  ProgBaseData* d = pb(self);
  Held h(d);
  // Measured up to the last change, not up to now: 10000 ms since the start, 2000 since the change
  // and 3000 idle give 8000, or 5000 with idle time left out.
  int64_t ms = int64_t(d->shared.elapsed.GetMilliseconds()) - d->shared.changed.GetMilliseconds();
  if (excludeIdle) {
    TInterval idle;
    d->shared.idle.GetIdleTime(&idle);
    ms -= idle.GetMilliseconds();
  }
  *out = TInterval::FromMilliseconds(ms > 0 ? ms : 0);
}

intptr_t pgbsRate(ModuleData* self) {
  ProgBaseData* d = pb(self);
  Held h(d);
  return d->shared.rate;
}

intptr_t pgbsSetStop(ModuleData* self, int32_t value) {
  ProgBaseData* d = pb(self);
  {
    Held h(d);
    d->shared.stopValue = value;
  }
  return self->send("pgNC"_fc);
}

void pgbsSetMaxRate(ModuleData* self, uint32_t maximum) {
  ProgBaseData* d = pb(self);
  Held h(d);
  d->shared.maxRate = maximum;
  if (maximum) {
    // The stored rate is in tenths; the level compares the rate itself.
    uint64_t level = uint64_t(d->shared.rate / 10) * 100 / maximum;
    d->shared.activityLevel = level > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(level);
  } else {
    d->shared.activityLevel = 50;
  }
}

intptr_t pgbsSetOpCode(ModuleData* self, int32_t code) {
  ProgBaseData* d = pb(self);
  {
    Held h(d);
    ProgSharedData& s = d->shared;
    // A negative code sticks: after -1 a request for 1 is dropped, and only 0 replaces it.
    if (code == 0 || s.opCode >= 0) s.opCode = code;
    // Withdraws the pauses each watcher had asked for, so that none of them is carried over into
    // the next pause.
    if (code != 1) {
      for (int i = 0, n = s.watchers.Count(); i < n; ++i) {
        ProgWatcher* rec = recAt(s.watchers, i);
        rec->flags &= ~kWatchPaused;
        s.pauseCount -= rec->pauses;
        rec->pauses = 0;
      }
      if (s.pauseCount < 0) s.pauseCount = 0;
    }
    wakePoller(d);
  }
  return self->send("pgNC"_fc);
}

// Sends no 'pgNC': the poller is woken but the watchers are not told.
void pgbsClearError(ModuleData* self) {
  ProgBaseData* d = pb(self);
  Held h(d);
  d->shared.opCode = 0;
  wakePoller(d);
}

// Closes the watchers and keeps the object, where 'PgCl' also disposes it.
void pgbsStatClose(ModuleData* self) { handshake(self); }

intptr_t pgbsCreateStatus(ModuleData* self, ModuleData* discovery, const TString* caption) {
  ProgBaseData* d = pb(self);
  if (!discovery || !d->statusClass) return 0;
  return d->statusClass->postBlock("StMN"_fc, self, discovery, d->shared.flags, caption, d->shared.kind);
}

intptr_t pgbsSetFormat(ModuleData* self, const TString* first, const TString* second) {
  ProgBaseData* d = pb(self);
  {
    Held h(d);
    if (first) d->shared.firstFormat = *first;
    if (second) d->shared.secondFormat = *second;
  }
  return self->send("pgNC"_fc);
}

intptr_t pgbsSetShowDelay(ModuleData* self, int32_t delay) {
  ProgBaseData* d = pb(self);
  {
    Held h(d);
    d->showDelay = delay;
  }
  return self->send("pgNC"_fc);
}

intptr_t pgbsStartNewOp(ModuleData* self) {
  ProgBaseData* d = pb(self);
  {
    Held h(d);
    d->newOp = 1;
  }
  return self->send("pgNC"_fc);
}

void pgbsMoreIdle(ModuleData* self, int32_t level) {
  ProgBaseData* d = pb(self);
  Held h(d);
  d->shared.idle.StartIdle(level);
}

void pgbsLessIdle(ModuleData* self, int32_t level) {
  ProgBaseData* d = pb(self);
  Held h(d);
  d->shared.idle.StopIdle(level);
}

void ProgBaseClassBuild(ClassData* cls) {
  ModDefine(cls, "Setu"_fc, Hnd<pgbsSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<pgbsDispose>);
  ModDefine(cls, "pgEn"_fc, Hnd<pgbsEnter>);
  ModDefine(cls, "pgEx"_fc, Hnd<pgbsExit>);
  ModDefine(cls, "pgNC"_fc, Hnd<pgbsNotifyChanged>);
  ModDefine(cls, "pgCR"_fc, Hnd<pgbsCalculateRate>);
  ModDefine(cls, "pgOR"_fc, Hnd<pgbsOpResult>);
  ModDefine(cls, "PgSt"_fc, Hnd<pgbsStart>);
  ModDefine(cls, "PgCl"_fc, Hnd<pgbsClose>);
  ModDefine(cls, "PgSH"_fc, Hnd<pgbsShowHide>);
  ModDefine(cls, "PgPl"_fc, Hnd<pgbsPoll>);
  ModDefine(cls, "PgSN"_fc, Hnd<pgbsSetName>);
  ModDefine(cls, "PgCp"_fc, Hnd<pgbsSetCaption>);
  ModDefine(cls, "PgCx"_fc, Hnd<pgbsCopyText>);
  ModDefine(cls, "PgTx"_fc, Hnd<pgbsTextf>);
  ModDefine(cls, "PgPr"_fc, Hnd<pgbsProgress>);
  ModDefine(cls, "PgAc"_fc, Hnd<pgbsActivity>);
  ModDefine(cls, "PgEl"_fc, Hnd<pgbsElapsed>);
  ModDefine(cls, "PgRt"_fc, Hnd<pgbsRate>);
  ModDefine(cls, "PgSS"_fc, Hnd<pgbsSetStop>);
  ModDefine(cls, "PgMR"_fc, Hnd<pgbsSetMaxRate>);
  ModDefine(cls, "PgSO"_fc, Hnd<pgbsSetOpCode>);
  ModDefine(cls, "PgCE"_fc, Hnd<pgbsClearError>);
  ModDefine(cls, "PgSC"_fc, Hnd<pgbsStatClose>);
  ModDefine(cls, "PgCS"_fc, Hnd<pgbsCreateStatus>);
  ModDefine(cls, "PgSM"_fc, Hnd<pgbsSetFormat>);
  ModDefine(cls, "PgSd"_fc, Hnd<pgbsSetShowDelay>);
  ModDefine(cls, "PgNO"_fc, Hnd<pgbsStartNewOp>);
  ModDefine(cls, "MrId"_fc, Hnd<pgbsMoreIdle>);
  ModDefine(cls, "LsId"_fc, Hnd<pgbsLessIdle>);
}

void ProgBaseBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@PBa"_fc, 1, sizeof(ProgBaseData), ProgBaseClassBuild, &gProgBaseClass);
}

ModuleData* gProgBaseBoot = MakeBoot("@roo"_fc, ProgBaseBootProc);

}  // namespace

ModuleData* NewProgressW(ModuleData* parent, int kind, unsigned flags, const TString* name,
                         const TString* caption, const intptr_t* more) {
  const intptr_t none[4] = {};
  if (!more) more = none;
  ClassData* cls = nullptr;
  // The classes in 'PCla' answer for their own kind: 'Pgsc' yields the scan class, while a kind
  // that none claims leaves cls null and takes the generic class.
  TransBlock("PCla"_fc, "PgFi"_fc, kind, &cls);
  if (!cls) cls = gProgGenericClass;
  if (!cls) return nullptr;
  auto* p = FromWord<ModuleData*>(cls->send("New "_fc));
  if (!p) return nullptr;
  // The class puts its status class in front of these nine words. 'PgSt' must follow, as the
  // clocks it resets are constructed in 'Setu'.
  p->send("Setu"_fc, parent, kind, flags, name, caption, more[0], more[1], more[2], more[3]);
  p->send("PgSt"_fc);
  return p;
}
