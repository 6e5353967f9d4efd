// Threads: TThread, owner records, queues, monitor waits and Fork.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "spine/progstate.h"
#include "windows/windows.h"

// Keeps the record, message queue and shutdown of each kernel thread, and lets threads wait on
// monitors and start one another. Fork begins a suspended system thread, builds its TThread, and
// waits on a monitor the child holds until it ends or calls ReleaseFork. Work for a thread enters
// through spineQPush and is run by that thread through spineDoOne. The thread list, queues and
// wait lists are shared under the kernel lock; gUIMutex guards the interface threads. A thread
// runs its own destructor, which drains the queue and then passes remaining objects to the server
// thread.
extern ClassData* gQuitterClass;

namespace {

TThread* gThreads = nullptr;  // newest first; kernel lock
int gThreadCount = 0;
int gThreadsEnding = 0;  // threads inside their destructor; kernel lock
TThread* gTimerThread = nullptr;

// User-interface threads in the order they started; the first one's anchor is
// published as 'ThUI' in the root table. Guarded by gUIMutex.
std::mutex gUIMutex;
std::vector<TThread*> gUIThreads;

constexpr size_t kQueueGrow = 5;
constexpr size_t kQueueWarn = 200;
constexpr size_t kQueueLimit = 1000;

uint32_t poolOfKind(uint32_t flags) {
  switch (flags & kThKindBits) {
    case kThOperation: return "ThOp"_fc;
    case kThUtility: return "ThUt"_fc;
    case kThInterface: return "ThIf"_fc;
    default: DEBUG_FAIL(); return 0;
  }
}

bool isDefaultQuitter(ModuleData* h) { return h && gQuitterClass && h->cls == gQuitterClass; }

int kindCount(uint32_t flags) {
  uint32_t k = flags & kThKindBits;
  return (k & kThOperation ? 1 : 0) + (k & kThUtility ? 1 : 0) + (k & kThInterface ? 1 : 0);
}

}  // namespace

// ---- Owner records ----------------------------------------------------------

void TObjHandler::SetPtr(TObjHandler** slot) {
  // Storing the same record again must change nothing: with a count of 1, dropping first would
  // delete the record about to be stored.
  if (*slot == this) return;
  if (*slot) (*slot)->DelRef();
  *slot = this;
  ModKernelEnter();
  ++refs;
  ModKernelExit();
}

void TObjHandler::DelRef() {
  ModKernelEnter();
  bool gone = --refs <= 0;
  ModKernelExit();
  if (gone) delete this;
}

// ---- TThread ---------------------------------------------------------------

TThread::TThread(const TString& name, uint32_t flags, uint32_t id, void* handle)
    : id_(id), handle_(handle), spineQ_(sizeof(TSpineMsg), kQueueGrow), name_(name), inputQ_(sizeof(MSG), 5) {
  // The thread holds the first reference itself and SetPtr adds one per slot, which is why the
  // destructor counts refs - 1 as other holders.
  handler_ = new TObjHandler{this, 1};
  event_ = CreateEvent(1, 0);
  thTp_ = new TDict(TaskGetRootDict());
  tFrt_ = new TDict(thTp_);
  if (flags & kThUI) {
    auto* sv = FromWord<TThread*>(Lookup("ThSv"_fc));
    defOwner_ = sv ? sv : this;
    ClassData* root = &ModGetGlobs()->root.klass;
    anchor_ = modInit(root);
    handler_->SetPtr(&anchor_->owner);
    std::lock_guard<std::mutex> lock(gUIMutex);
    gUIThreads.push_back(this);
    // The first interface thread publishes its anchor in the root table and is forced to
    // kThInterface, whatever kind was asked for. Later ones define the anchor in their own
    // dictionary and keep their kind.
    if (gUIThreads.size() == 1) {
      Define("TRot"_fc, "ThUI"_fc, ToWord(anchor_));
      flags = (flags & ~kThKindBits) | kThInterface;
    } else {
      thTp_->Define("ThUI"_fc, ToWord(anchor_));
    }
  } else {
    defMonitor_ = new TObjMonitor{};
    defMonitor_->shares = 1;
    defOwner_ = this;
  }
  flags_ = flags;
  DEBUG_CHECK(kindCount(flags) == 1);
  // Operation threads are ended once the stop has passed them by.
  DEBUG_CHECK((flags & kThKindBits) != kThOperation || SPGetQuitting() >= -1);
  if (handle) {
    ModKernelEnter();
    next_ = gThreads;
    gThreads = this;
    ++gThreadCount;
    ModKernelExit();
  }
  // Comes last because it reads flags_ to choose the pools and handler_ to set the owner.
  SetQuitHandler(nullptr);
}

TThread::~TThread() {
  DEBUG_CHECK(Thread() == this);
  DebugLogf(0x205, "TThread::~TThread: terminating \"%s\" (id 0x%x)", &name_, id_);
  // Counted before the thread leaves its pools, so a wait on a pool going
  // empty can also wait for the rest of this destructor.
  ModKernelEnter();
  ++gThreadsEnding;
  ModKernelExit();
  // The default quitter was made for this thread and is disposed of with it. A handler supplied by
  // a caller stays alive and only leaves pools.
  if (isDefaultQuitter(quitHandler_)) {
    quitHandler_->send("Dspo"_fc);
  } else if (quitHandler_) {
    quitHandler_->send("poRm"_fc, "ThPl"_fc);
    quitHandler_->send("poRm"_fc, "ThUI"_fc);
  }
  quitHandler_ = nullptr;
  timerClose();
  // Messages still queued run while the thread owns its objects.
  spineQFlush();
  // The anchor goes while it is this thread's: its disposal runs here.
  if (flags_ & kThUI) {
    DEBUG_CHECK(anchor_);
    uiUnpublish();
    if (anchor_) anchor_->send("Dspo"_fc);
    anchor_ = nullptr;
  }

  // Remaining objects pass to the server thread.
  auto* sv = FromWord<TThread*>(Lookup("ThSv"_fc));
  if (sv == this) sv = nullptr;
  ModKernelEnter();
  // Objects point to the owner record, not to the thread, so this one store reassigns them
  // together. Without a server thread the record's thread becomes null.
  handler_->thread = sv;
  int others = handler_->refs - 1;
  // Listed threads that used this one as default owner move to the server thread, or to themselves
  // if there is none, so they don't keep a pointer to a deleted thread.
  for (TThread* t = gThreads; t; t = t->next_)
    if (t->defOwner_ == this) t->defOwner_ = sv ? sv : t;
  ModKernelExit();
  if (others > 0)
    DebugLogf(0x205, "TObjHandler::DelThread: %~d objects from thread 0x%x reassigned", others, id_);
  // What came in meanwhile runs before the owner record goes: objects it
  // makes pass to the server thread with the rest.
  spineQFlush();
  handler_->DelRef();
  handler_ = nullptr;

  bool dropMonitor = false;
  ModKernelEnter();
  if (handle_) {
    for (TThread** p = &gThreads; *p; p = &(*p)->next_) {
      if (*p == this) {
        *p = next_;
        --gThreadCount;
        break;
      }
    }
  }
  // Gives back the share taken in the constructor; the monitor outlives the thread while other
  // shares remain.
  if (defMonitor_) dropMonitor = --defMonitor_->shares <= 0;
  if (gTimerThread == this) gTimerThread = nullptr;
  ModKernelExit();
  if (dropMonitor) delete defMonitor_;
  delete tFrt_;
  delete thTp_;
  CloseHandle(event_);
  if (handle_) CloseHandle(handle_);
  // Frees a forker that ReleaseFork has not already let go; its result stays 0. The fields are
  // cleared before Exit because the monitor and result live on the forker's stack, which may
  // unwind straight after.
  if (forkMon_) {
    TMonitor* m = forkMon_;
    forkMon_ = nullptr;
    forkResult_ = nullptr;
    m->Exit();
  }
  ModKernelEnter();
  --gThreadsEnding;
  ModKernelExit();
}

void TThread::uiUnpublish() {
  std::lock_guard<std::mutex> lock(gUIMutex);
  auto me = std::find(gUIThreads.begin(), gUIThreads.end(), this);
  if (me == gUIThreads.end()) return;
  bool published = me == gUIThreads.begin();
  gUIThreads.erase(me);
  // With interface threads A, B and C, the end of B changes nothing in the root table, while the
  // end of A publishes B's anchor.
  if (!published) return;
  // The published anchor follows the UI threads that remain.
  if (gUIThreads.empty()) {
    Undefine("TRot"_fc, "ThUI"_fc);
  } else {
    Define("TRot"_fc, "ThUI"_fc, ToWord(gUIThreads.front()->anchor_));
  }
}

uint32_t TThread::SetFlags(uint32_t set, uint32_t clear) {
  uint32_t nf = (flags_ | set) & ~clear;
  // A change to a fixed bit refuses the whole request and returns the old flags. Setting a fixed
  // bit that is already set passes, since the exclusive-or sees no change.
  if ((nf ^ flags_) & kThFixedBits) {
    DEBUG_FAIL();
    return flags_;
  }
  flags_ = nf;
  return flags_;
}

void TThread::SetQuitHandler(ModuleData* obj) {
  bool presentDefault = isDefaultQuitter(quitHandler_);
  if (obj) {
    if (quitHandler_) {
      if (presentDefault) {
        quitHandler_->send("Dspo"_fc);
      } else {
        quitHandler_->send("poRm"_fc, "ThPl"_fc);
        quitHandler_->send("poRm"_fc, "ThUI"_fc);
      }
    }
    quitHandler_ = obj;
  } else if (!presentDefault) {
    // Before the quitter class exists the handler stays as it was, possibly null; Stop copes with
    // null by leaving through TaskExit.
    if (!gQuitterClass) return;
    quitHandler_ = FromWord<ModuleData*>(gQuitterClass->send("NwMF"_fc, kSrcNoMonitor));
  }
  if (!quitHandler_) return;
  quitHandler_->send("poAd"_fc, (flags_ & kThUI) ? "ThUI"_fc : "ThPl"_fc);
  if (uint32_t pool = poolOfKind(flags_)) quitHandler_->send("poAd"_fc, pool);
  handler_->SetPtr(&quitHandler_->owner);
}

void TThread::Stop() {
  DEBUG_CHECK(Thread() == this);
  spineQFlush();
  if (!quitHandler_ || isDefaultQuitter(quitHandler_)) {
    TaskExit("Task"_fc, 0);
    return;
  }
  quitHandler_->send("ThdQ"_fc);
}

intptr_t TThread::Yield(intptr_t n) { return yieldObj_ ? yieldObj_->send("Yeld"_fc, n) : 0; }

void TThread::SetDefHandler(ModuleData* obj) {
  ModKernelEnter();
  defOwner_ = obj && obj->ownerThread() ? obj->ownerThread() : this;
  ModKernelExit();
}

// ---- Queue ------------------------------------------------------------------

void TThread::spineQPush(const TSpineMsg& msg, bool coalesce, bool replace, int compare) {
  // A queued message matches on target, selector and its first compare words. With compare 0 the
  // target and selector suffice; with 2, words 0 and 1 must agree too.
  if (coalesce) {
    for (size_t i = 0, n = spineQ_.Count(); i < n; ++i) {
      auto* q = static_cast<TSpineMsg*>(spineQ_.At(i));
      if (q->target != msg.target || q->sel != msg.sel) continue;
      bool same = true;
      for (int k = 0; k < compare && k < kMsgWords; ++k) same &= q->words[k] == msg.words[k];
      if (!same) continue;
      // Replacing keeps the old place in the queue. The earlier sender gets a result of 0 and is
      // signaled last, once the entry no longer refers to its synch or result slot.
      if (replace) {
        if (q->result) *q->result = 0;
        TSynch* old = q->synch;
        unsigned oldId = q->synchId;
        q->synch = msg.synch;
        q->synchId = msg.synchId;
        q->result = msg.result;  // the released waiter's slot may be gone by the time it runs
        for (int k = 0; k < kMsgWords; ++k) q->words[k] = msg.words[k];
        TSynchSafeSignal(old, oldId);
      } else {
        if (msg.result) *msg.result = 0;
        TSynchSafeSignal(msg.synch, msg.synchId);
      }
      return;
    }
  }
  // A nonzero return means there was no room, so the queue grows by 5 and tries again. The size
  // warning is only marked here; spineDoOne logs it once, outside the kernel lock.
  while (spineQ_.AddToEnd(&msg)) {
    if (spineQ_.GetSize() >= kQueueLimit) DEBUG_FAIL();
    spineQ_.SetSize(spineQ_.GetSize() + kQueueGrow);
    if (spineQ_.GetSize() == kQueueWarn && queueWarn_ == 0) queueWarn_ = 1;
  }
  if (blocked_) wake();
}

void TThread::spineQPurge(ModuleData* obj) {
  for (size_t i = 0, n = spineQ_.Count(); i < n; ++i) {
    auto* q = static_cast<TSpineMsg*>(spineQ_.At(i));
    // The entry stays queued without a target, so a sender waiting on it is still signaled in
    // turn.
    if (q->target == obj) q->target = nullptr;
  }
}

int TThread::spineDoOne() {
  DEBUG_CHECK(Thread() == this);
  ModKernelEnter();
  if (queueWarn_ == 1) {
    queueWarn_ = 2;
    size_t size = spineQ_.GetSize();
    ModKernelExit();
    DebugLogf(0x203, "TThread::spineDoOne: thread \"%s\": spine queue got too large (now %~d)", &name_, size);
    ModKernelEnter();
  }
  TSpineMsg m;
  if (!spineQ_.RemoveFront(&m)) {
    ModKernelExit();
    return 0;
  }
  m.Do();
  return 1;
}

void TThread::spineQFlush() {
  DEBUG_CHECK(Thread() == this);
  while (spineDoOne()) {
  }
}

void TThread::spineQSync() {
  TThread* me = Thread();
  // A thread that blocked on its own queue would wait for a signal only it could send, so it runs
  // the messages itself.
  if (me == this) {
    spineQFlush();
    return;
  }
  // A message with no target only signals: it runs after those before it.
  TSynch synch;
  TSpineMsg m{};
  m.synch = &synch;
  m.synchId = synch.GetID();
  MonRelease mr;
  ModKernelEnter();
  // Monitors are given up before blocking, since the other thread may need one of them to get as
  // far as this marker. They are restored after the wait.
  if (me) mr.GiveUp(me);
  spineQPush(m, false, false, 0);
  ModKernelExit();
  if (me) {
    synch.Block();
    ModKernelEnter();
    mr.Restore(me);
    ModKernelExit();
  } else {
    synch.Wait();
  }
}

void TThread::wake() {
  // Message 0 is WM_NULL and carries no work; its arrival is enough to end a wait for messages.
  if (!PostThreadMessage(id_, 0, 0, 0)) DEBUG_FAIL();
}

// ---- Monitor waits ------------------------------------------------------------

int thdWait(TThread* t, ModuleData* obj) {
  // Expects the kernel lock held, leaves it during the wait and holds it again on return. A result
  // of 0 means woken, not that t now owns the monitor; -1 means no monitor, a failed wait or a
  // disposed object.
  TObjMonitor* m = obj->monitor;
  if (!m) {
    DEBUG_FAIL();
    return -1;
  }
  // A wait cycle: follow monitor -> owner thread -> the object it waits for.
  ModuleData* o = obj;
  // If t wants A, held by u, and u waits for B, held by t, the second step finds t. The step limit
  // also ends a walk round a ring that t is not part of.
  for (int steps = 0; o && o != kDisposedObj && o->monitor && steps <= gThreadCount; ++steps) {
    TThread* owner = o->monitor->owner;
    if (owner == t) {
      DEBUG_FAIL();
      break;
    }
    if (!owner) break;
    o = owner->awaitObj_;
  }
  t->nextWaiter_ = nullptr;
  if (!m->firstWaiter) {
    m->firstWaiter = t;
  } else {
    TThread* last = m->firstWaiter;
    while (last->nextWaiter_) last = last->nextWaiter_;
    last->nextWaiter_ = t;
  }
  t->awaitObj_ = obj;
  t->awaitMon_ = m;
  ModKernelExit();
  DWORD r = WaitForSingleObject(t->event_, INFINITE);
  ModKernelEnter();
  ResetEvent(t->event_);
  int res = r == WAIT_OBJECT_0 ? 0 : -1;
  // ThreadDisposeCleanup puts this marker in when the monitor goes with its object; its waiter
  // list must then not be touched.
  if (t->awaitMon_ != kDisposedMon) {
    for (TThread** p = &t->awaitMon_->firstWaiter; *p; p = &(*p)->nextWaiter_) {
      if (*p == t) {
        *p = t->nextWaiter_;
        break;
      }
    }
  }
  if (t->awaitObj_ == kDisposedObj) {
    res = -1;
    // Waiters on a disposed object wake one another in a chain, so this must come before
    // nextWaiter_ is cleared.
    if (t->nextWaiter_) thdRelease(t->nextWaiter_);
  }
  t->nextWaiter_ = nullptr;
  t->awaitObj_ = nullptr;
  t->awaitMon_ = nullptr;
  return res;
}

void thdRelease(TThread* t) { SetEvent(t->event_); }

bool thdIsTimerThread(const TThread* t) { return t == gTimerThread; }

int thdCountThreads() {
  ModKernelEnter();
  int n = gThreadCount;
  ModKernelExit();
  return n;
}

int thdCountEnding() {
  ModKernelEnter();
  int n = gThreadsEnding;
  ModKernelExit();
  return n;
}

void thdSuspendOthers() {
  TThread* self = Thread();
  std::vector<void*> handles;
  ModKernelEnter();
  for (TThread* t = gThreads; t; t = t->next_)
    if (t != self && t->handle_) handles.push_back(t->handle_);
  ModKernelExit();
  // Handles are gathered before the first suspension, because growing the vector allocates and a
  // suspended thread could hold the heap lock.
  for (void* h : handles) SuspendThread(h);
}

int thdEnumThreads(int index, TThreadInfo* out) {
  if (!out) {
    DEBUG_FAIL();
    return 0;
  }
  ModKernelEnter();
  TThread* t = gThreads;
  for (int i = 0; t && i < index; ++i) t = t->next_;
  // Index 0 is the newest thread. A negative index skips the loop and leaves t at the head, so it
  // needs its own test.
  if (t && index >= 0) {
    out->id = t->id_;
    out->handle = t->handle_;
    out->name = t->name_;
  }
  ModKernelExit();
  return t && index >= 0 ? 1 : 0;
}

void ThreadDisposeCleanup(ModuleData* obj, bool frames, TObjMonitor* mon) {
  intptr_t sum = 0;
  // Takes no lock itself, so the caller must hold the kernel lock for the walk.
  for (TThread* t = gThreads; t; t = t->next_) {
    if (t->awaitObj_ == obj) t->awaitObj_ = kDisposedObj;
    if (mon && t->awaitMon_ == mon && mon->shares <= 0) t->awaitMon_ = kDisposedMon;
    if (t->curReceiver_ == obj) t->curReceiver_ = nullptr;
    if (!frames) continue;
    for (MonFrame* f = t->topFrame_; f; f = f->link) {
      if (f->obj != obj) continue;
      f->obj = kDisposedObj;
      f->mon = kDisposedMon;
      sum += f->count;
    }
  }
  if (mon && sum) {
    DEBUG_CHECK(mon->owner == Thread() && mon->hold > 0);
    // Frame counts are added with their sign: a hold of 2 and two frames of -1 give 0, which
    // clears the owner and wakes the first waiter.
    mon->hold += static_cast<int32_t>(sum);
    if (mon->hold <= 0) {
      mon->hold = 0;
      mon->owner = nullptr;
      monWakeFirst(mon);
    }
  }
}

void thdCancelDeferred(ModuleData* obj) {
  for (TThread* t = gThreads; t; t = t->next_)
    for (ContextRec* c = t->innermost_; c; c = c->outer)
      for (int i = 0; i < c->count; ++i)
        if (c->recs[i].target == obj) c->recs[i].target = kDisposedObj;
}

void thdMakeMain() {
  TThread* t = new TThread(TString(u"Main thread"), kThInterface, GetCurrentThreadId(), OpenCurrentThread());
  Tls().thread = t;
  if (!gTimerThread) {
    gTimerThread = t;
    t->timerOpen();
  }
}

// ---- Fork ---------------------------------------------------------------------

namespace {

// Handshake record on the forker's stack. A non-null thread lets the child start; a null fn tells
// the forker that the child has copied what it needs and won't touch the record again.
struct StartRec {
  std::atomic<TaskFn> fn;
  const intptr_t* words;
  std::atomic<TThread*> thread;
};

unsigned modThreadRoot(void* arg) {
  auto* rec = static_cast<StartRec*>(arg);
  TThread* t;
  while (!(t = rec->thread.load())) Delay(0);
  TaskFn fn = rec->fn.load();
  intptr_t words[kMsgWords];
  for (int i = 0; i < kMsgWords; ++i) words[i] = rec->words[i];
  Tls().thread = t;
  // Entered before fn is cleared. Otherwise the forker could pass through the monitor first and
  // return, taking the monitor and result slot with it.
  t->forkMon_->Enter();
  rec->fn.store(nullptr);
  t->msgInit();
  DebugLogf(0x205, "modThreadRoot: starting \"%s\" (id 0x%x)", &t->name_, t->id_);
  intptr_t result = t->TaskCallW("Task"_fc, fn, words);
  // Late messages run under a 'Task' of their own, because Stop may be called from one and exits
  // by that name.
  t->TaskCall("Task"_fc, [](const intptr_t*) -> intptr_t {
    Thread()->spineQFlush();
    return 0;
  });
  delete t;
  // Cleared only after the delete, since the destructor checks that it runs on its own thread.
  Tls().thread = nullptr;
  return static_cast<unsigned>(result);
}

intptr_t modNewThread(const intptr_t* w) {
  auto flags = static_cast<uint32_t>(w[0]);
  auto* name = FromWord<const TString*>(w[1]);
  auto fn = FromWord<TaskFn>(w[2]);
  auto* words = FromWord<const intptr_t*>(w[3]);
  TString nm = name ? *name : TString(u"Needs-A-Name");
  if (!(flags & kThKindBits)) {
    DebugLogf(0x201, "Deprecation warning: Fork(\"%S\"): please specify thread type (assuming kThUtility)", &nm);
    flags |= kThUtility;
  }
  StartRec rec;
  rec.fn.store(fn);
  rec.words = words;
  rec.thread.store(nullptr);
  DWORD id = 0;
  // Starting suspended yields the id and handle that TThread needs before the child runs.
  HANDLE h = BeginThread(modThreadRoot, &rec, CREATE_SUSPENDED, &id);
  if (!h) {
    DEBUG_FAIL();
    return 0;
  }
  auto* t = new TThread(nm, flags, id, h);
  intptr_t result = 0;
  TMonitor forkMon;
  t->forkMon_ = &forkMon;
  t->forkResult_ = &result;
  rec.thread.store(t);
  ResumeThread(h);
  while (rec.fn.load()) Delay(0);
  // The child already holds the monitor, so getting in means it has ended or called ReleaseFork,
  // and result is final.
  forkMon.Enter();
  forkMon.Exit();
  return result;
}

}  // namespace

// Returns the value given to ReleaseFork, or 0 if the child ends without calling it or can't be
// started. The task function's own return value becomes the thread's exit code instead.
intptr_t ForkW(uint32_t flags, const TString* name, TaskFn fn, const intptr_t* w) {
  return ReleaseAndCall(modNewThread, flags, name, fn, w);
}

void ReleaseFork(intptr_t value) {
  TThread* t = Thread();
  // Does nothing on a thread that was not forked or has already released its forker, so only the
  // first value counts.
  if (!t || !t->forkMon_) return;
  *t->forkResult_ = value;
  TMonitor* m = t->forkMon_;
  t->forkMon_ = nullptr;
  t->forkResult_ = nullptr;
  m->Exit();
}
