// The kernel lock and message delivery: send, call, post and monitors.
#include "spine/kernel.h"

#include <atomic>

#include "spine/debuglog.h"

namespace {
// Delivers messages between objects and keeps two threads from running in one monitor at once. The
// kernel lock guards flags, monitors, frames and queues for short stretches and is released before
// a handler runs. A send gives up the sender's monitor, takes the receiver's, runs the handler and
// then undoes both; posts go to the owner thread's queue instead. Each thread links its given-up
// and held monitors through topFrame_ as stack frames, so they can be restored on return or after
// an unwind.
std::atomic<int> gKernelCount{-1};
std::atomic<TThread*> gKernelHolder{nullptr};
thread_local SpineTLS tTls{};
}  // namespace

SpineTLS& Tls() { return tTls; }
TThread* Thread() { return tTls.thread; }

// The count is -1 when free. The first thread raises it to 0 and has the lock; a second gets 1,
// takes its step back and spins until the count is negative. The lock is not recursive: a holder
// that enters again spins forever, which is why nested calls use kernHandOver.
void ModKernelEnter() {
  for (;;) {
    if (gKernelCount.fetch_add(1, std::memory_order_acquire) + 1 <= 0) break;
    gKernelCount.fetch_sub(1, std::memory_order_relaxed);
    while (gKernelCount.load(std::memory_order_relaxed) >= 0) Delay(0);
  }
  gKernelHolder.store(tTls.thread, std::memory_order_relaxed);
}

void ModKernelExit() {
  // Cleared before the count drops; afterwards the store could wipe out the next holder's entry.
  gKernelHolder.store(nullptr, std::memory_order_relaxed);
  gKernelCount.fetch_sub(1, std::memory_order_release);
}

// A handed-over lock is still held, so only the flag is consumed. The flag belongs to the next
// call on this thread that comes through here; a plain ModKernelEnter in between would spin on the
// thread's own lock.
void kernTakeOrAccept() {
  if (tTls.handover) {
    tTls.handover = false;
  } else {
    ModKernelEnter();
  }
}

// Reads ten words whatever the handler uses, so w must have that many.
intptr_t CallHandler(Handler h, ModuleData* self, const intptr_t* w) {
  return h(self, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9]);
}

intptr_t modCallHandler(Handler h, bool dflt, ModuleData* r, uint32_t sel, const intptr_t* w) {
  // A '----' handler gets the selector and a pointer to the words, which is valid only during the
  // call.
  if (dflt) return h(r, sel, ToWord(w), 0, 0, 0, 0, 0, 0, 0, 0);
  return CallHandler(h, r, w);
}

TThread* ModuleData::ownerThread() const { return owner ? owner->thread : nullptr; }

// ---- Monitors ---------------------------------------------------------------

void monWakeFirst(TObjMonitor* m) {
  // Waking does not hand the monitor over: the waiter loops in monAcquire and has to win it again.
  if (m->firstWaiter) thdRelease(m->firstWaiter);
}

// Gives up all levels at once. A hold of 3 is saved in the frame as count 3 and drops to 0, so
// other threads can enter until monRestore puts the 3 back.
void monGiveUp(TThread* t, MonFrame* f) {
  // A receiver inside its own 'Dspo' chain still holds its monitor: it is
  // given up and restored like any other.
  ModuleData* p = t->curReceiver_;
  TObjMonitor* m = p->monitor;
  DEBUG_CHECK(m->hold != 0 && m->owner == t);
  f->link = t->topFrame_;
  f->obj = p;
  f->mon = m;
  f->count = m->hold;
  m->hold = 0;
  m->owner = nullptr;
  monWakeFirst(m);
  t->topFrame_ = f;
}

namespace {

// Takes obj's monitor for t; a wait that ends in obj's disposal fails.
bool monAcquire(TThread* t, ModuleData* obj, bool refuseDisposed) {
  for (;;) {
    // Tested on every round, because obj may have been disposed while this thread waited.
    if (refuseDisposed && (obj->flags & kModDisposed)) return false;
    TObjMonitor* m = obj->monitor;
    if (!m) {
      // An object without a monitor is protected by its thread alone, so only the owner may get
      // here.
      DEBUG_CHECK(obj->ownerThread() == t);
      return true;
    }
    // A free monitor goes from 0 to 1. If t already owns it, the raise stays as one more level; if
    // another thread does, a hold of 2 becomes 3, is set back to 2, and t waits.
    if (++m->hold == 1) {
      m->owner = t;
      return true;
    }
    if (m->owner == t) return true;
    --m->hold;
    if (thdWait(t, obj) != 0) return false;
  }
}

}  // namespace

bool monTake(TThread* t, ModuleData* obj) { return monAcquire(t, obj, true); }

bool monRestore(TThread* t, MonFrame* f) {
  if (f->obj == kDisposedObj) return false;
  ModuleData* p = f->obj;
  if (!p->monitor) {
    DEBUG_CHECK(p->ownerThread() == t);
    return true;
  }
  // The receiver being restored may be inside its own disposal: only a wait
  // cut short by its final teardown fails.
  if (!monAcquire(t, p, false)) return false;
  TObjMonitor* m = p->monitor;
  // monAcquire has counted one level; the saved count replaces it.
  m->hold = static_cast<int32_t>(f->count);
  if (m->hold == 0) {
    m->owner = nullptr;
    monWakeFirst(m);
  }
  return true;
}

void monPushReceiver(TThread* t, MonFrame* f, ModuleData* p) {
  *f = MonFrame{t->topFrame_, p, nullptr, 0};
  t->topFrame_ = f;
}

// Clears the current receiver for the wait. A receiver without a monitor still gets a frame, so
// that its disposal during the wait can be noticed. The frame lives inside this object, which must
// therefore stay in place until Restore.
void MonRelease::GiveUp(TThread* t) {
  prev = t->curReceiver_;
  if (prev && prev->monitor) {
    monGiveUp(t, &rel);
    released = true;
  } else if (prev) {
    monPushReceiver(t, &rel, prev);
  }
  t->curReceiver_ = nullptr;
}

// Unlinks the frame first, then makes the old receiver current again only if it survived the wait.
void MonRelease::Restore(TThread* t) {
  if (prev) t->topFrame_ = rel.link;
  t->curReceiver_ = prev;
  if ((released && !monRestore(t, &rel)) || rel.obj == kDisposedObj) t->curReceiver_ = nullptr;
}

void monDropHold(TThread* t, MonFrame* f) {
  TObjMonitor* m = f->mon;
  if (!m || m == kDisposedMon) return;
  if (f->obj == kDisposedObj || (f->obj->flags & kModDisposed)) return;
  DEBUG_CHECK(m->hold > 0 && m->owner == t);
  if (--m->hold <= 0) {
    m->hold = 0;
    m->owner = nullptr;
    monWakeFirst(m);
  }
}

// ---- Send and call ----------------------------------------------------------

namespace {

// The disposal work between taking the monitor and running the 'Dspo' handlers.
// Kernel lock held on entry, released on return.
void disposeCleanup(ModuleData* r) {
  // Set under the lock before anything else, so no later send or post gets through while the rest
  // is taken apart.
  r->flags |= kModDisposed;
  ThreadDisposeCleanup(r, false, nullptr);
  if (r->flags & kModInPool) {
    poolRemoveEverywhere(r);
    TLSilence(r);
  }
  // A class's table is its instances' table and the parent of its subclasses'
  // and instances' own tables: they outlive the class's disposal.
  if (!(r->flags & kModIsClass)) {
    // The 'Dspo' handler was looked up before this, and passW searches class tables, so the
    // disposal chain runs on without the object's own table.
    delete r->methods;
    r->methods = nullptr;
  }
  if (TThread* owner = r->ownerThread()) owner->spineQPurge(r);
  // The broadcast gives r's monitor up while it waits for the watchers.
  if (TThread* t = Thread()) t->curReceiver_ = r;
  // Handing the lock over leaves no gap for another thread between the clean-up and the broadcast.
  kernHandOver();
  TransBlock(r, "DWrn"_fc, r);
}

// Steps shared by send and call once the handler is known. Lock held on entry.
intptr_t runHandler(TThread* t, ModuleData* r, Handler h, bool dflt, uint32_t sel, const intptr_t* w,
                    bool dispose) {
  ModuleData* p = t->curReceiver_;
  // P is made current again afterwards only if the handler left it alive:
  // a receiver frame (no monitor, count 0) is marked when P is disposed.
  MonFrame rel{};
  // Sender and receiver share a monitor, or neither has one: the thread is already entitled to run
  // r, so only the current receiver changes.
  if (p && p->monitor == r->monitor) {
    monPushReceiver(t, &rel, p);
    t->curReceiver_ = r;
    if (dispose) {
      disposeCleanup(r);
    } else {
      ModKernelExit();
    }
    intptr_t res = modCallHandler(h, dflt, r, sel, w);
    ModKernelEnter();
    t->topFrame_ = rel.link;
    t->curReceiver_ = rel.obj == kDisposedObj ? nullptr : p;
    ModKernelExit();
    return res;
  }

  bool released = false;
  // The sender's monitor goes before r's is awaited. Otherwise a thread in A sending to B and
  // another in B sending to A would wait for each other forever.
  if (p && p->monitor) {
    monGiveUp(t, &rel);
    released = true;
  } else if (p) {
    monPushReceiver(t, &rel, p);
  }
  // r was disposed during the wait. The sender is restored and the send answers 0, as for a
  // missing handler.
  if (!monTake(t, r)) {
    if (p) {
      t->topFrame_ = rel.link;
      if ((released && !monRestore(t, &rel)) || rel.obj == kDisposedObj) t->curReceiver_ = nullptr;
    }
    ModKernelExit();
    return 0;
  }
  // kHoldFrame lets ModCatchUnwind tell a monitor to drop from one to restore.
  MonFrame hold{t->topFrame_, r, r->monitor, kHoldFrame};
  t->topFrame_ = &hold;
  t->curReceiver_ = r;
  if (dispose) {
    disposeCleanup(r);
  } else {
    ModKernelExit();
  }

  intptr_t res = modCallHandler(h, dflt, r, sel, w);

  ModKernelEnter();
  t->curReceiver_ = p;
  t->topFrame_ = hold.link;
  // r's level is dropped before the sender's monitor is awaited, for the same reason as on the way
  // in.
  monDropHold(t, &hold);
  if (p) {
    t->topFrame_ = rel.link;
    if ((released && !monRestore(t, &rel)) || rel.obj == kDisposedObj) t->curReceiver_ = nullptr;
  }
  ModKernelExit();
  return res;
}

}  // namespace

// Looks up and runs the handler on this thread, with two detours. A receiver without a monitor
// that belongs to another thread gets the message through postBlockW, and 'Dspo' first sends
// 'PDsP' while the object still answers messages.
intptr_t ModuleData::sendW(uint32_t sel, const intptr_t* w) {
  ModuleData* r = this;
  DEBUG_CHECK(r->cls && sel);
  TThread* t = Thread();
  kernTakeOrAccept();
  DEBUG_CHECK(!r->monitor || r->monitor->hold >= 0);
  if (!t || !sel) {
    ModKernelExit();
    DEBUG_FAIL();
    return 0;
  }
  if (r->ownerThread() != t && !r->monitor && !(r->flags & kModDisposed)) {
    kernHandOver();
    return postBlockW(sel, w);
  }
  bool dispose = sel == "Dspo"_fc;
  if (dispose) {
    if (r->flags & kModDisposing) DEBUG_FAIL();
    r->flags |= kModDisposing;
    kernHandOver();
    send("PDsP"_fc);
    // The lock was free during 'PDsP', so the disposed flag can only be judged after taking it
    // again.
    ModKernelEnter();
  }
  // A disposed object runs no handler, even under the caller's own monitor.
  if (r->flags & kModDisposed) {
    ModKernelExit();
    return 0;
  }
  bool dflt = false;
  Handler h = modFindHandler(r, sel, &dflt);
  if (!h) {
    ModKernelExit();
    return 0;
  }
  intptr_t res = runHandler(t, r, h, dflt, sel, w, dispose);
  // Costs one relaxed load per send; CurPollWatch is called only when the epoch differs from the
  // one this thread last noted.
  if (gBusyEpoch.load(std::memory_order_relaxed) != t->busyEpochSeen_) t->CurPollWatch();
  return res;
}

// Runs fn under the receiver's monitor without a lookup. It does not forward to the owner thread,
// so a receiver without a monitor must be called from its own thread.
intptr_t ModuleData::callW(Handler fn, const intptr_t* w) {
  DEBUG_CHECK(cls && fn);
  TThread* t = Thread();
  kernTakeOrAccept();
  if (!t || !fn || (flags & kModDisposed)) {
    ModKernelExit();
    return 0;
  }
  return runHandler(t, this, fn, false, 0, w, false);
}

// Continues the current handler in the superclass, on the thread's current receiver. No monitor or
// frame changes and the disposed flag is not tested, which lets 'Dspo' handlers pass on. The
// caller must not hold the kernel lock.
intptr_t ClassData::passW(uint32_t sel, const intptr_t* w) {
  TThread* t = Thread();
  ModKernelEnter();
  ModuleData* r = t ? t->curReceiver_ : nullptr;
  ClassData* k = this;
  if (r && (r->flags & kModIsClass)) {
    ModGlobs* g = ModGetGlobs();
    // For a class as receiver the search runs along the metaclasses, so k becomes its metaclass;
    // '@cls' itself is kept as it is.
    if (k != &g->cls.klass) k = k->cls;
    DEBUG_CHECK(k != &g->mcl.klass);
  }
  if (!r || !sel || !k->superclass) {
    ModKernelExit();
    DEBUG_CHECK(r && sel);
    return 0;
  }
  TDict* table = k->superclass->methods;
  bool dflt = false;
  Handler h = table ? reinterpret_cast<Handler>(table->Lookup(sel)) : nullptr;
  if (!h && table) {
    h = reinterpret_cast<Handler>(table->Lookup("----"_fc));
    dflt = h != nullptr;
  }
  ModKernelExit();
  if (!h) return 0;
  return modCallHandler(h, dflt, r, sel, w);
}

// ---- Posts ---------------------------------------------------------------------

namespace {

TSpineMsg makeMsg(ModuleData* target, uint32_t sel, const intptr_t* w, TSynch* s, intptr_t* result) {
  TSpineMsg m{};
  m.target = target;
  m.sel = sel;
  // Copied, because the sender's array may be gone when the message runs.
  for (int i = 0; i < kMsgWords; ++i) m.words[i] = w[i];
  if (s) {
    m.synch = s;
    m.synchId = s->GetID();
  }
  m.result = result;
  return m;
}

}  // namespace

void ModuleData::postW(TSynch* s, uint32_t postTypes, uint32_t sel, const intptr_t* w) {
  DEBUG_CHECK(owner && sel);
  kernTakeOrAccept();
  TThread* ot = ownerThread();
  if ((flags & kModDisposed) || !ot) {
    ModKernelExit();
    // The message will never run, so the synch is signalled here to free whoever waits on it.
    if (s) TSynchSignal(s);
    return;
  }
  TSpineMsg m = makeMsg(this, sel, w, s, nullptr);
  ot->spineQPush(m, (postTypes & kPostCoalesce) != 0, (postTypes & kPostReplace) != 0, postTypes & 0x0F);
  ModKernelExit();
}

// The queued message points at synch and result in this frame, so the function may not return
// before the message is done. The current receiver's monitor is given up meanwhile, which lets the
// target send back to it.
intptr_t ModuleData::postBlockW(uint32_t sel, const intptr_t* w) {
  TSynch synch;
  intptr_t result = 0;
  DEBUG_CHECK(owner && sel);
  TThread* t = Thread();
  kernTakeOrAccept();
  TThread* ot = ownerThread();
  if ((flags & kModDisposed) || !ot || !t) {
    ModKernelExit();
    return 0;
  }
  // Waiting for a message to one's own queue would not end, so it is sent directly.
  if (ot == t) {
    kernHandOver();
    return sendW(sel, w);
  }
  MonRelease mr;
  mr.GiveUp(t);
  ot->spineQPush(makeMsg(this, sel, w, &synch, &result), false, false, 0);
  ModKernelExit();

  synch.Block();

  ModKernelEnter();
  mr.Restore(t);
  ModKernelExit();
  return result;
}

// Unlike postBlockW this keeps the current receiver's monitor, so the posted handler must not need
// it.
intptr_t ModuleData::postWaitW(uint32_t sel, const intptr_t* w) {
  TSynch synch;
  intptr_t result = 0;
  DEBUG_CHECK(owner && sel);
  kernTakeOrAccept();
  TThread* ot = ownerThread();
  if ((flags & kModDisposed) || !ot) {
    ModKernelExit();
    return 0;
  }
  if (ot == Thread()) {
    // Nobody would run the message while this thread sleeps.
    ModKernelExit();
    DEBUG_FAIL();
    return 0;
  }
  ot->spineQPush(makeMsg(this, sel, w, &synch, &result), false, false, 0);
  ModKernelExit();
  synch.Wait();
  return result;
}

// Entered with the kernel lock held. guard is declared first and so ends last, after *result has
// been written.
intptr_t TSpineMsg::Do() {
  TSigSyncher guard(synch, synchId);
  intptr_t r = 0;
  if (target) {
    kernHandOver();
    r = target->sendW(sel, words);
  } else {
    ModKernelExit();
  }
  if (result) *result = r;
  return r;
}

// Runs fn with no current receiver and its monitor given up, so other threads can use that object
// meanwhile. Outside a known thread fn simply runs.
intptr_t ReleaseAndCallW(TaskFn fn, const intptr_t* w) {
  TThread* t = Thread();
  MonRelease mr;
  if (t) {
    ModKernelEnter();
    mr.GiveUp(t);
    ModKernelExit();
  }
  intptr_t r = fn(w);
  if (t) {
    ModKernelEnter();
    mr.Restore(t);
    ModKernelExit();
  }
  return r;
}

// Cleans up frames that were jumped over. The stack grows downwards, so with a limit of 0x7000 a
// frame at 0x6F00 is abandoned and one at 0x7100 stays. Innermost frames go first: held monitors
// drop one level and given-up ones are restored, in the order runHandler would have used.
int ModCatchUnwind(const void* limit) {
  TThread* t = Thread();
  if (!t) return 0;
  ModKernelEnter();
  auto below = [limit](const void* p) {
    return reinterpret_cast<uintptr_t>(p) < reinterpret_cast<uintptr_t>(limit);
  };
  while (t->topFrame_ && below(t->topFrame_)) {
    MonFrame* f = t->topFrame_;
    if (f->count == kHoldFrame) {
      TObjMonitor* m = f->mon;
      if (m && m != kDisposedMon) {
        DEBUG_CHECK(m->owner == t && m->hold > 0);
        if (--m->hold <= 0) {
          m->hold = 0;
          m->owner = nullptr;
          monWakeFirst(m);
        }
        if (f->obj == t->curReceiver_) t->curReceiver_ = nullptr;
      }
    } else if (f->obj && f->obj != kDisposedObj && f->mon) {
      // An object disposed meanwhile has no levels to restore; the frames and
      // snapshots further out still go.
      monRestore(t, f);
    }
    t->topFrame_ = f->link;
  }
  TLUnwind(limit);
  ModKernelExit();
  return 0;
}
