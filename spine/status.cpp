// Status objects ('@SBa'): one watcher's read side of a progress object.
#include "spine/kernel.h"
#include "spine/progress.h"

// Gives one watcher its own view of a progress object that others may be using at the same time.
// Setup registers a ProgWatcher record and keeps pointers to the shared data and its monitor;
// getters copy values out under that monitor. Changes arrive as "StCh" notices, which pass the
// current state to the watcher and acknowledge closing. Pause and stop codes go the other way,
// into the shared data. Detaching clears both pointers, after which getters answer empty values
// and new codes are ignored.
ClassData* gStatBaseClass = nullptr;

namespace {

StatBaseData* sb(ModuleData* self) { return SliceOf<StatBaseData>(self, gStatBaseClass); }

// This status object's record in its progress object; monitor held.
ProgWatcher* recOf(StatBaseData* s, ModuleData* self) {
  // The status object itself is the key, so each has at most one record. Null means it is detached
  // or its record has been removed.
  intptr_t v = 0;
  return s->shared && s->shared->watchers.LookupOwn(ToWord(self), &v) ? FromWord<ProgWatcher*>(v) : nullptr;
}

// Wakes the thread that waits for closing acknowledgements; monitor held.
void wakeCloser(StatBaseData* s) {
  ProgBaseData* p = ProgBaseOf(s->progress);
  if (p && p->closeWaiter) p->closeWaiter->wake();
}

// Runs read under the progress object's monitor while attached; false when
// detached, so the caller answers an empty value.
template <class F>
bool readShared(ModuleData* self, F read) {
  StatBaseData* s = sb(self);
  if (!s->shared || !s->monitor) return false;
  // The monitor is released by hand, so read must return normally and should copy what it needs
  // before it does.
  s->monitor->Enter();
  read(*s->shared, ProgBaseOf(s->progress));
  s->monitor->Exit();
  return true;
}

// No status object is made unless discovery supplies a watcher. "Setu" is posted, not sent, so the
// caller may get the object before it is attached.
ModuleData* stbsMakeNew(ClassData* self, ModuleData* progress, ModuleData* discovery, uint32_t flags,
                        const TString* caption, int32_t kind, intptr_t w0, intptr_t w1, intptr_t w2, intptr_t w3) {
  if (!progress || !discovery) return nullptr;
  auto* watcher = FromWord<ModuleData*>(discovery->send("StFO"_fc, flags, caption, kind));
  if (!watcher) return nullptr;
  auto* st = FromWord<ModuleData*>(self->send("NwMF"_fc, watcher));
  if (!st) return nullptr;
  st->postBlock("Setu"_fc, progress, watcher, discovery, w0, w1, w2, w3);
  return st;
}

intptr_t stbsSetup(ModuleData* self, ModuleData* progress, ModuleData* watcher, ModuleData* discovery, intptr_t w0,
                   intptr_t w1, intptr_t w2, intptr_t w3) {
  StatBaseData* s = sb(self);
  *s = StatBaseData{};
  SliceState(self, gStatBaseClass) |= kSliceSetUp;
  gStatBaseClass->pass("Setu"_fc, progress, watcher, discovery, w0, w1, w2, w3);
  ProgBaseData* p = ProgBaseOf(progress);
  s->progress = progress;
  s->watcher = watcher;
  // Without progress data the object stays detached, with null monitor and shared pointers.
  if (!p) {
    DEBUG_FAIL();
    return 0;
  }
  s->monitor = &p->monitor;
  s->shared = &p->shared;
  // Held until the watcher has had its first notice, so the record and the flags it is told about
  // belong together. The watcher's "StNA" handler runs inside the monitor and must not wait for a
  // thread that needs it.
  s->monitor->Enter();
  auto* rec = static_cast<ProgWatcher*>(MemAlloc(sizeof(ProgWatcher)));
  if (watcher) self->send("poAd"_fc, watcher);
  p->shared.watchers.Define(ToWord(self), ToWord(rec));
  // Once true it stays true: later watchers on other threads don't reset it.
  if (!p->shared.watcherOnShowThread) p->shared.watcherOnShowThread = Thread()->GetID() == p->shared.showThread;
  if (watcher)
    watcher->send("StNA"_fc, p->shared.flags, self, self->send("GCls"_fc), w0, w1, w2, w3);
  s->monitor->Exit();
  return 0;
}

// May run only after stbsClose, which sets closed and sends "Dspo" itself or leaves that to
// stbsChanged.
intptr_t stbsDispose(ModuleData* self) {
  DEBUG_CHECK(sb(self)->closed);
  SliceState(self, gStatBaseClass) |= kSliceTornDown;
  return gStatBaseClass->pass("Dspo"_fc);
}

// Drops the pointer to a watcher that is going away, so stbsChanged sends it nothing more. The
// monitor is taken because stbsChanged reads the pointer under it.
void stbsDumpWarn(ModuleData* self, ModuleData* gone) {
  StatBaseData* s = sb(self);
  if (gone != s->watcher) return;
  if (!s->monitor) {
    s->watcher = nullptr;
    return;
  }
  s->monitor->Enter();
  s->watcher = nullptr;
  s->monitor->Exit();
}

// Lets a caller hold the monitor over several getters and so get matching values; pair it with
// stbsExit.
void stbsEnter(ModuleData* self) {
  if (TMonitor* m = sb(self)->monitor) m->Enter();
}

void stbsExit(ModuleData* self) {
  if (TMonitor* m = sb(self)->monitor) m->Exit();
}

void stbsClose(ModuleData* self) {
  StatBaseData* s = sb(self);
  if (TMonitor* m = s->monitor) {
    m->Enter();
    if (ProgWatcher* rec = recOf(s, self)) {
      // Gives back each pause this watcher holds. If it holds 2 of 3, one remains and the
      // operation stays paused for the other watcher. The count is copied first because "StOP"
      // lowers rec->pauses, and the handler enters the monitor again on this thread.
      for (int32_t n = rec->pauses; n > 0; --n) self->send("StOP"_fc, 0);
      // Removed from the table before it is freed, so no lookup can return a dead record.
      s->shared->watchers.Undefine(ToWord(self));
      MemFree(rec);
      wakeCloser(s);
    }
    s->watcher = nullptr;
    s->shared = nullptr;
    m->Exit();
  }
  s->monitor = nullptr;
  // Set before "Dspo" goes out, because stbsDispose checks it.
  s->closed = 1;
  // Closed from the watcher's reaction to a notice: the notice handler disposes.
  if (s->busy) {
    s->disposeLater = 1;
  } else {
    self->send("Dspo"_fc);
  }
}

// Acknowledges closing and detaches.
void acknowledgeClose(StatBaseData* s, ModuleData* self) {
  // Unlike stbsClose, this leaves the record in the table and only flags it, so the waiting thread
  // can see the acknowledgement.
  s->monitor->Enter();
  if (ProgWatcher* rec = recOf(s, self)) {
    rec->flags |= kWatchClosed;
    wakeCloser(s);
  }
  // Kept in a local because the member is cleared before the monitor is released.
  TMonitor* m = s->monitor;
  s->shared = nullptr;
  s->monitor = nullptr;
  m->Exit();
}

void stbsChanged(ModuleData* self) {
  StatBaseData* s = sb(self);
  // A notice that arrives while the watcher is still reacting only sets this mark and returns; the
  // outer call's loop then makes another round.
  s->pending = 1;
  int32_t wasBusy = s->busy;
  while (s->pending == 1 && s->busy == 0) {
    s->busy = 1;
    s->pending = 0;
    if (!s->shared) break;
    s->monitor->Enter();
    ProgWatcher* rec = recOf(s, self);
    if (!rec) {
      s->monitor->Exit();
      break;
    }
    // Cleared before the state is read, so a change after this point can post a new notice and
    // isn't lost.
    rec->flags &= ~kWatchNotice;
    uint32_t state = s->shared->state;
    ModuleData* watcher = s->watcher;
    // Released before the watcher is called, so its handler runs without the monitor and works
    // with copies of the state.
    s->monitor->Exit();
    if (watcher) watcher->send("StCh"_fc, self, state);
    if (!s->shared) break;  // closed by the watcher meanwhile
    if (state & kProgClosing) {
      // The watcher has already been told of the closing state when it is acknowledged.
      acknowledgeClose(s, self);
      break;
    }
    if (s->pending) Thread()->MsgPoll(0);
    s->busy = 0;
  }
  // A nested call puts back 1, leaving the outer call marked as busy.
  s->busy = wasBusy;
  // Only the outermost call carries out a dispose that stbsClose put off. It comes last, since the
  // object may be gone afterwards.
  if (!wasBusy && s->disposeLater) {
    s->disposeLater = 0;
    self->send("Dspo"_fc);
  }
}

// Code 1 adds a pause for this watcher. Any other code gives back one of its pauses, if it has
// one, and then tries to become the current code.
void stbsSetOpCode(ModuleData* self, int32_t code) {
  StatBaseData* s = sb(self);
  if (!s->shared) return;
  s->monitor->Enter();
  if (ProgWatcher* rec = recOf(s, self)) {
    ProgSharedData& sh = *s->shared;
    int32_t before = sh.opCode;
    if (code == 1) {
      // A pause counts only while the current code is 0 or 1; after a negative code it is ignored.
      if (sh.opCode == 0 || sh.opCode == 1) {
        ++sh.pauseCount;
        ++rec->pauses;
        rec->flags |= kWatchPaused;
        sh.opCode = 1;
      }
    } else {
      if (rec->flags & kWatchPaused) {
        DEBUG_CHECK(rec->pauses > 0);
        if (--rec->pauses <= 0) {
          rec->pauses = 0;
          rec->flags &= ~kWatchPaused;
        }
        DEBUG_CHECK(sh.pauseCount > 0);
        if (--sh.pauseCount < 0) sh.pauseCount = 0;
      }
      if (code < 0) {
        // The first negative code sticks: neither a later negative code nor a resume replaces it.
        if (sh.opCode >= 0) sh.opCode = code;
      } else if (sh.pauseCount == 0 && sh.opCode >= 0) {
        // Reached only when no pause is left. With two watchers paused, the first 0 lowers the
        // count to 1 and the code stays 1; the second lowers it to 0 and the code becomes 0.
        sh.opCode = code;
      }
    }
    if (sh.opCode != before) {
      ProgBaseData* p = ProgBaseOf(s->progress);
      if (p && p->pollWaiter) p->pollWaiter->wake();
    }
    // The flag keeps a single notice in the queue until stbsChanged clears it, however many codes
    // come in meanwhile.
    if (!(rec->flags & kWatchNotice)) {
      rec->flags |= kWatchNotice;
      self->post("StCh"_fc);
    }
  }
  s->monitor->Exit();
}

// ---- Getters: empty answers once detached ----

void copyText(ModuleData* self, TString* out, TString ProgSharedData::*field) {
  if (!out) return;
  if (!readShared(self, [&](ProgSharedData& sh, ProgBaseData*) { *out = sh.*field; })) out->Clear();
}

void stbsGetName(ModuleData* self, TString* out) { copyText(self, out, &ProgSharedData::name); }
void stbsGetCaption(ModuleData* self, TString* out) { copyText(self, out, &ProgSharedData::caption); }
void stbsGetTextf(ModuleData* self, TString* out) { copyText(self, out, &ProgSharedData::text); }

// Both numbers are read in one hold of the monitor, so they belong together; detached, both are 0.
void stbsGetProgress(ModuleData* self, uint32_t* done, uint32_t* total) {
  uint32_t d = 0, t = 0;
  readShared(self, [&](ProgSharedData& sh, ProgBaseData*) {
    d = sh.done;
    t = sh.total;
  });
  if (done) *done = d;
  if (total) *total = t;
}

void stbsGetStart(ModuleData* self, TDate* out) {
  if (!out) return;
  if (!readShared(self, [&](ProgSharedData& sh, ProgBaseData*) { *out = sh.start; })) *out = TDate();
}

// Optionally leaves out idle time: 5000 ms elapsed with 1200 ms idle gives 3800. A negative
// difference is reported as 0.
void stbsGetElapsed(ModuleData* self, intptr_t excludeIdle, TInterval* out) {
  int64_t ms = 0;
  readShared(self, [&](ProgSharedData& sh, ProgBaseData*) {
    ms = sh.elapsed.GetMilliseconds();
    if (excludeIdle) {
      TInterval idle;
      sh.idle.GetIdleTime(&idle);
      ms -= idle.GetMilliseconds();
    }
  });
  if (out) *out = TInterval::FromMilliseconds(ms > 0 ? ms : 0);
}

// The field is a template argument, so one body serves several selectors in StatBaseClassBuild.
// Gives 0 when detached.
template <class T, T ProgSharedData::*Field>
intptr_t getWord(ModuleData* self) {
  intptr_t v = 0;
  readShared(self, [&](ProgSharedData& sh, ProgBaseData*) { v = sh.*Field; });
  return v;
}

void stbsGetFormat(ModuleData* self, TString* first, TString* second) {
  bool attached = readShared(self, [&](ProgSharedData& sh, ProgBaseData*) {
    if (first) *first = sh.firstFormat;
    if (second) *second = sh.secondFormat;
  });
  if (attached) return;
  if (first) first->Clear();
  if (second) second->Clear();
}

// The delay is in the progress object itself, not in its shared data, so that object is checked
// for null too.
void stbsGetShowDelay(ModuleData* self, int32_t* out) {
  int32_t v = 0;
  readShared(self, [&](ProgSharedData&, ProgBaseData* p) { v = p ? p->showDelay : 0; });
  if (out) *out = v;
}

// Reading also clears the value. It is common to all watchers, so the first to ask gets it and the
// next gets 0.
void stbsGetNewOp(ModuleData* self, int32_t* out) {
  int32_t v = 0;
  readShared(self, [&](ProgSharedData&, ProgBaseData* p) {
    if (!p) return;
    v = p->newOp;
    p->newOp = 0;
  });
  if (out) *out = v;
}

void stbsGetOpCode(ModuleData* self, int32_t* out) {
  int32_t v = 0;
  readShared(self, [&](ProgSharedData& sh, ProgBaseData*) { v = sh.opCode; });
  if (out) *out = v;
}

// Ties each selector to its handler. "StMN" is defined on the class, since no status object exists
// yet when it is called.
void StatBaseClassBuild(ClassData* cls) {
  ModDefineClass(cls, "StMN"_fc, Hnd<stbsMakeNew>);
  ModDefine(cls, "Setu"_fc, Hnd<stbsSetup>);
  ModDefine(cls, "Dspo"_fc, Hnd<stbsDispose>);
  ModDefine(cls, "DWrn"_fc, Hnd<stbsDumpWarn>);
  ModDefine(cls, "stEn"_fc, Hnd<stbsEnter>);
  ModDefine(cls, "stEx"_fc, Hnd<stbsExit>);
  ModDefine(cls, "StCl"_fc, Hnd<stbsClose>);
  ModDefine(cls, "StCh"_fc, Hnd<stbsChanged>);
  ModDefine(cls, "StGN"_fc, Hnd<stbsGetName>);
  ModDefine(cls, "StCp"_fc, Hnd<stbsGetCaption>);
  ModDefine(cls, "StGT"_fc, Hnd<stbsGetTextf>);
  ModDefine(cls, "StGP"_fc, Hnd<stbsGetProgress>);
  ModDefine(cls, "StGS"_fc, Hnd<stbsGetStart>);
  ModDefine(cls, "StGE"_fc, Hnd<stbsGetElapsed>);
  ModDefine(cls, "StGR"_fc, Hnd<getWord<uint32_t, &ProgSharedData::rate>>);
  ModDefine(cls, "StSp"_fc, Hnd<getWord<int32_t, &ProgSharedData::stopValue>>);
  ModDefine(cls, "StGA"_fc, Hnd<getWord<uint32_t, &ProgSharedData::activityLevel>>);
  ModDefine(cls, "StPT"_fc, Hnd<getWord<uint32_t, &ProgSharedData::closeThread>>);
  ModDefine(cls, "StGM"_fc, Hnd<stbsGetFormat>);
  ModDefine(cls, "StGd"_fc, Hnd<stbsGetShowDelay>);
  ModDefine(cls, "StNO"_fc, Hnd<stbsGetNewOp>);
  ModDefine(cls, "StOP"_fc, Hnd<stbsSetOpCode>);
  ModDefine(cls, "StGO"_fc, Hnd<stbsGetOpCode>);
}

// Fills gStatBaseClass, which sb needs to find an object's data, so no handler can work before
// this has run.
void StatBaseBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@SBa"_fc, 1, sizeof(StatBaseData), StatBaseClassBuild, &gStatBaseClass);
}

// Made during static initialization, so the class is announced without an explicit call.
ModuleData* gStatBaseBoot = MakeBoot("@roo"_fc, StatBaseBootProc);

}  // namespace
