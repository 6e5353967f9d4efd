// Synchronisation points and re-entrant gates.
#include "spine/synch.h"

#include "spine/kernel.h"
#include "spine/threads.h"
#include "windows/windows.h"

namespace {

// Ids handed out and the tombstones of synchs destroyed with an id still out.
struct Registry {
  TMonitor lock;
  // Maps an id to the address of the destroyed synch that gave it out. The entry goes when the
  // safe signal with that id comes in.
  TDict tombs;
  unsigned counter = 0;
};
// Kept on the heap and never freed, so a synch destroyed late in program exit can still take the
// lock.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

struct Hold {
  TMonitor& m;
  explicit Hold(TMonitor& mon) : m(mon) { m.Enter(); }
  ~Hold() { m.Exit(); }
};

TThread* const kDoneMark = reinterpret_cast<TThread*>(intptr_t(-1));

}  // namespace

TSynch::TSynch() : idState_(0), id_(0), signalled_(0), blockers_(nullptr), event_(CreateEvent(1, 0)) {
  registry();
}

TSynch::~TSynch() {
  if (blockers_) {
    // Waiters still inside: let them all pass and leave before anything is freed.
    DEBUG_FAIL();
    SignalAll();
    for (;;) {
      monitor_.Enter();
      bool empty = blockers_ == nullptr;
      monitor_.Exit();
      if (empty) break;
      Delay(0);
    }
  }
  {
    Registry& r = registry();
    Hold h(r.lock);
    // The tombstone is written under the lock TSynchSafeSignal holds, so a late signal either
    // finishes first or finds the entry. With idState_ at -1 the id is spent and no entry is left
    // behind.
    if (idState_ > 0) r.tombs.Define(id_, ToWord(this));
  }
  CloseHandle(event_);
}

// The loop skips 0 when the counter wraps. A later call gives the same id again and sets idState_
// back to 1, so the destructor will leave a tombstone for it once more.
unsigned TSynch::GetID() {
  Registry& r = registry();
  Hold h(r.lock);
  while (id_ == 0) id_ = ++r.counter;
  idState_ = 1;
  return id_;
}

void TSynch::Signal() {
  Hold h(monitor_);
  if (signalled_ != 0) return;
  signalled_ = 1;
  if (blockers_ && !blockers_->sleeper && blockers_->thread) {
    blockers_->thread->wake();
  } else {
    SetEvent(event_);
  }
}

void TSynch::SignalAll() {
  Hold h(monitor_);
  if (signalled_ == -1) return;
  SetEvent(event_);
  signalled_ = -1;
  for (TsyThreadList* b = blockers_; b; b = b->next)
    if (!b->sleeper && b->thread) b->thread->wake();
}

int TSynch::Check() {
  Hold h(monitor_);
  return signalled_ != 0;
}

bool TSynch::signalledForBlocker(TsyThreadList* rec) {
  Hold h(monitor_);
  if (signalled_ == 1) return blockers_ == rec;
  return signalled_ == -1;
}

void TSynch::addBlocker(TsyThreadList* rec) {
  Hold h(monitor_);
  rec->thread = Thread();
  rec->next = nullptr;
  rec->prev = nullptr;
  if (!blockers_) {
    blockers_ = rec;
    return;
  }
  TsyThreadList* last = blockers_;
  while (last->next) last = last->next;
  last->next = rec;
  rec->prev = last;
}

void TSynch::removeBlocker(TsyThreadList* rec) {
  Hold h(monitor_);
  // Noted before unlinking, since the head changes. With A then B waiting and signalled_ at 1, B
  // leaving keeps the 1 for A, while A leaving sets 0 and B waits on. A -1 lasts until the list is
  // empty.
  bool wasFirst = blockers_ == rec;
  bool found = false;
  for (TsyThreadList* b = blockers_; b; b = b->next) found |= b == rec;
  if (!found) {
    DEBUG_FAIL();
  } else {
    if (rec->prev) {
      rec->prev->next = rec->next;
    } else {
      blockers_ = rec->next;
    }
    if (rec->next) rec->next->prev = rec->prev;
    rec->next = rec->prev = nullptr;
  }
  // A single signal belongs to the first waiter: another leaving keeps it.
  if ((signalled_ == 1 && wasFirst) || !blockers_) {
    ResetEvent(event_);
    signalled_ = 0;
  }
}

void TSynch::Block() {
  TThread* t = Thread();
  if (!t) {
    Wait();
    return;
  }
  TsyThreadList rec{};
  addBlocker(&rec);
  try {
    while (!signalledForBlocker(&rec)) t->MsgBlock(0);
  } catch (TExcept&) {
    leaveUnused(&rec);
    throw;
  }
  removeBlocker(&rec);
}

void TSynch::leaveUnused(TsyThreadList* rec) {
  Hold h(monitor_);
  // Read before removeBlocker, which clears a single signal when its owner leaves. removeBlocker
  // and Signal enter monitor_ again, so it has to be re-entrant.
  bool had = signalled_ == 1 && blockers_ == rec;
  removeBlocker(rec);
  if (had && blockers_) Signal();
}

void TSynch::Wait() {
  TsyThreadList rec{};
  rec.sleeper = 1;
  addBlocker(&rec);
  while (!signalledForBlocker(&rec)) WaitForSingleObject(event_, INFINITE);
  removeBlocker(&rec);
}

void TSynchSafeSignal(TSynch* synch, unsigned id) {
  if (!synch || id == 0) return;
  Registry& r = registry();
  // synch may point to freed memory, so it is only compared until the tombstones have been
  // searched. The lock stays held through Signal, which keeps the destructor from closing the
  // event meanwhile.
  Hold h(r.lock);
  intptr_t addr = 0;
  if (r.tombs.LookupOwn(id, &addr) && addr == ToWord(synch)) {
    r.tombs.Undefine(id);
    return;
  }
  DEBUG_CHECK(synch->id_ == id);
  synch->idState_ = -1;
  synch->Signal();
}

void BlockList(TSynch* synchs, int count) {
  TsyThreadList local[50] = {};
  TsyThreadList* recs = count > 50 ? static_cast<TsyThreadList*>(MemAlloc(sizeof(TsyThreadList) * count)) : local;
  for (int i = 0; i < count; ++i) synchs[i].addBlocker(&recs[i]);
  TThread* t = Thread();
  try {
    int done = 0;
    for (;;) {
      for (int i = 0; i < count; ++i) {
        // A record marked done is off its list; without the mark, a synch still at -1 would count
        // it twice.
        if (recs[i].thread == kDoneMark || !synchs[i].signalledForBlocker(&recs[i])) continue;
        synchs[i].removeBlocker(&recs[i]);
        recs[i].thread = kDoneMark;
        ++done;
      }
      if (done >= count) break;
      if (t) {
        t->MsgBlock(0);
      } else {
        // Without a TThread nothing wakes this wait, so it polls.
        Delay(1);
      }
    }
  } catch (TExcept&) {
    for (int i = 0; i < count; ++i)
      if (recs[i].thread != kDoneMark) synchs[i].leaveUnused(&recs[i]);
    if (recs != local) MemFree(recs);
    throw;
  }
  if (recs != local) MemFree(recs);
}

int TBlockState::Enter() {
  uint32_t me = GetCurrentThreadId();
  monitor_.Enter();
  if (owner_ == me) {
    int e = ++entered_;
    monitor_.Exit();
    return e;
  }
  while (owner_ != 0 && owner_ != me) {
    // monitor_ is let go before Block, or the owner could not leave. An Exit that falls in between
    // leaves its signal pending, so Block returns at once and the loop looks at owner_ again.
    monitor_.Exit();
    Block();
    monitor_.Enter();
  }
  DEBUG_CHECK(entered_ == 0);
  owner_ = me;
  entered_ = 1;
  monitor_.Exit();
  return 1;
}

int TBlockState::Exit() {
  DEBUG_CHECK(owner_ == GetCurrentThreadId() && entered_ > 0);
  monitor_.Enter();
  int e = --entered_;
  if (e == 0) {
    owner_ = 0;
    Signal();
  }
  monitor_.Exit();
  return e;
}

int TBlockState::adjUsage(int delta) {
  Hold h(monitor_);
  usage_ += delta;
  DEBUG_CHECK(usage_ >= 0);
  return usage_;
}

void TBlocker::Set(TBlockState* state) {
  if (state_) {
    // All of this handle's levels stand for one level of the gate.
    if (depth_ > 0) state_->Exit();
    depth_ = 0;
    state_->adjUsage(-1);
  }
  state_ = state;
  if (state_) state_->adjUsage(1);
}

int TBlocker::Enter() {
  // Only the first level takes the gate, so two Enters on one handle both return 1, while a second
  // handle on the same thread gets 2.
  if (depth_++ == 0) return state_->Enter();
  return state_->Entered();
}

int TBlocker::Exit() {
  DEBUG_CHECK(depth_ > 0);
  if (depth_ <= 0) return state_ ? state_->Entered() : 0;
  if (--depth_ > 0) return state_->Entered();
  return state_->Exit();
}
