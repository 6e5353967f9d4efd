// Tasks, deferred messages, definition tables and the catch object '@cat'.
#include <cstring>

#include "spine/debuglog.h"
#include "spine/kernel.h"

TExcept::~TExcept() = default;

namespace {

constexpr intptr_t kUniqueMark = 0x80808080;
constexpr int kMaxDeferred = 256;
constexpr int kWarnDeferred = 64;

TDict* gRoot = nullptr;

// Guards every definition table; made on first use, never freed.
TMonitor* tableMonitor() {
  static TMonitor* m = new TMonitor();
  return m;
}

struct TableLock {
  TableLock() { tableMonitor()->Enter(); }
  ~TableLock() { tableMonitor()->Exit(); }
};

// The mark is or-ed into the address, so the id cannot be turned back into a pointer; taskFind
// recomputes it for each record and compares.
intptr_t uniqueId(const ContextRec* rec) { return reinterpret_cast<intptr_t>(rec) | kUniqueMark; }

// Re-links the front table's parent chain through the tasks that have tables.
void relinkChain(TThread* t) {
  // With tasks A inside B inside C and tables on A and C alone, the chain becomes front, A, C,
  // thTp_. The front table must exist, as its parent is set first.
  TDict* prev = t->tFrt_;
  for (ContextRec* c = t->innermost_; c; c = c->outer) {
    if (!c->table) continue;
    prev->SetParent(c->table);
    prev = c->table;
  }
  prev->SetParent(t->thTp_);
}

// The table slot named by table; null when there is none.
TDict** taskGetDict(intptr_t table, bool orFront) {
  static thread_local TDict* scratch;
  if (table == "TRot"_fc) {
    // The root has no slot in a thread, so the caller gets the address of a per-thread copy of the
    // pointer. TaskGetRootDict has made the table by then, so no caller finds this slot empty and
    // fills it.
    scratch = TaskGetRootDict();
    return &scratch;
  }
  TThread* t = Thread();
  if (!t) return nullptr;
  if (table == "TFrt"_fc) return &t->tFrt_;
  if (table == "ThTp"_fc) return &t->thTp_;
  ContextRec* c = t->taskFind(table);
  if (c) return &c->table;
  // Lookup asks for the front table when the task is unknown; Define and Undefine get null and
  // report it.
  return orFront ? &t->tFrt_ : nullptr;
}

// An exit to a task this thread does not run: reported, and nothing unwinds.
intptr_t taskMissing(const char* format, intptr_t key) {
  DebugLogf(0x203, format, key);
  DEBUG_FAIL();
  return -1;
}

// The task's saved receiver becomes current again (none once it was disposed);
// kernel lock held.
void restoreReceiver(TThread* t, const ContextRec* rec) {
  t->curReceiver_ = rec->boundary.obj == kDisposedObj ? nullptr : rec->boundary.obj;
}

// '@cat': cancels the deferred records of a disposed object on every thread,
// since any thread may have scheduled them.
void taskDump(ModuleData*, ModuleData* gone) {
  ModKernelEnter();
  thdCancelDeferred(gone);
  ModKernelExit();
}

void CatchClassBuild(ClassData* cls) { ModDefine(cls, "DWrn"_fc, Hnd<taskDump>); }

void CatchBootProc(ModuleData* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@cat"_fc, 1, 1, CatchClassBuild, &gCatchClass);
}

ModuleData* gCatchBoot = MakeBoot("@roo"_fc, CatchBootProc);

void disposeCatchIfOutermost(TThread* t) {
  SpineTLS& tls = Tls();
  if (tls.catchObj && !t->innermost_) {
    ModuleData* c = tls.catchObj;
    tls.catchObj = nullptr;
    c->send("Dspo"_fc);
  }
}

}  // namespace

ClassData* gCatchClass = nullptr;

TDict* TaskGetRootDict() {
  TableLock lock;
  if (!gRoot) gRoot = new TDict();
  return gRoot;
}

void taskEnsureCatch() {
  SpineTLS& tls = Tls();
  if (!tls.catchObj && gCatchClass) tls.catchObj = FromWord<ModuleData*>(gCatchClass->send("NwMU"_fc));
}

ContextRec::ContextRec()
    : key(0), object(nullptr), outer(nullptr), exitTarget(nullptr), thread(nullptr), result(0), table(nullptr),
      words{}, pendingSel(0), count(0), capacity(8), recs(inlineRecs), inlineRecs{}, boundary{} {}

ContextRec::~ContextRec() {
  // Freed slots are used again before count grows, and nothing here lowers it, so it holds the
  // most records waiting at one time.
  if (count >= kWarnDeferred) {
    uint32_t top = 0;
    int topCount = 0;
    for (int i = 0; i < count; ++i) {
      int n = 0;
      for (int j = 0; j < count; ++j) n += recs[j].sel == recs[i].sel;
      if (n > topCount) {
        topCount = n;
        top = recs[i].sel;
      }
    }
    DebugLogf(0x203, "ContextRec: too many schedules (%d) including %d of '%Y'", count, topCount, top);
  }
  if (recs != inlineRecs) MemFree(recs);
  if (table) {
    {
      TableLock lock;
      // The front table is pointed past this one before the delete. That is right because tasks
      // end innermost first, so this table is the front's direct parent.
      if (thread) thread->tFrt_->SetParent(table->GetParent());
    }
    delete table;
  }
}

ContextRec* TThread::taskFind(intptr_t key) {
  ContextRec* c = innermost_;
  // Key 0 means the innermost task, null when none runs. Where two tasks share a key, the inner
  // one is found.
  if (key == 0) return c;
  if (key == "Msg*"_fc) key = turnKey_;
  for (; c; c = c->outer)
    if (c->key == key || uniqueId(c) == key) return c;
  return nullptr;
}

int TThread::TaskCheck(intptr_t key) { return taskFind(key) ? 1 : 0; }

intptr_t TThread::TaskUniqueID() const { return innermost_ ? uniqueId(innermost_) : 0; }

// Runs fn or the message as a task, then its deferred messages. If TaskExecW aimed at this task,
// the loop goes round again with the message left in rec; an exit for an outer task is passed on
// by a fresh throw.
intptr_t TThread::doTask(intptr_t key, TaskFn fn, ModuleData* obj, uint32_t sel, const intptr_t* w) {
  ContextRec rec;
  taskEnsureCatch();
  rec.key = key ? key : uniqueId(&rec);
  std::memcpy(rec.words, w, sizeof rec.words);
  // Frames, the current receiver and the task chain change under the kernel
  // lock: disposal on other threads walks them.
  ModKernelEnter();
  MonFrame* savedTop = topFrame_;
  monPushReceiver(this, &rec.boundary, curReceiver_);
  ModKernelExit();

  while (fn || obj || rec.pendingSel) {
    rec.thread = this;
    rec.exitTarget = nullptr;
    rec.result = 0;
    Handler pending = nullptr;
    ModuleData* pendingObj = nullptr;
    if (rec.pendingSel) {
      pendingObj = rec.object;
      DEBUG_CHECK(pendingObj);
      if (pendingObj) pending = FromWord<Handler>(pendingObj->send("LkUp"_fc, rec.pendingSel));
      // Cleared before the run, so a TaskExecW made during it can leave a new message for the next
      // round.
      rec.pendingSel = 0;
    }
    ModKernelEnter();
    rec.outer = innermost_;
    innermost_ = &rec;
    ModKernelExit();
    try {
      if (fn) {
        rec.result = fn(rec.words);
      } else if (pending) {
        rec.result = pendingObj->callW(pending, rec.words);
      } else if (obj) {
        rec.result = obj->sendW(sel, rec.words);
      }
    } catch (TExcept&) {
    }
    fn = nullptr;
    obj = nullptr;

    // Deferred messages; an exit raised inside one ends only that one. A
    // record is taken under the kernel lock, which the send takes over, so a
    // disposal on another thread either cancels it first or finds the send
    // under way.
    ContextRec* savedExit = rec.exitTarget;
    // TaskExit and TaskExecW note a target only while exitTarget is null. Setting it here makes an
    // exit in a deferred message just throw, and the exit that ended the body is put back
    // afterwards.
    rec.exitTarget = &rec;
    bool thrown = false;
    // After a send the scan restarts at 0, since the message may have filled an earlier slot.
    // After a throw it moves on from i + 1, so a message that schedules itself and then exits is
    // not sent again at once.
    for (int i = 0;; i = thrown ? i + 1 : 0) {
      ModKernelEnter();
      restoreReceiver(this, &rec);
      innermost_ = &rec;
      while (i < rec.count && (!rec.recs[i].target || rec.recs[i].target == kDisposedObj)) ++i;
      // Leaves with the kernel lock held; it is released after the task is unlinked below.
      if (i >= rec.count) break;
      DeferredRec& d = rec.recs[i];
      ModuleData* target = d.target;
      uint32_t dsel = d.sel;
      intptr_t dw[kMsgWords];
      // Copied out because the message may schedule more, which can move recs or reuse this slot.
      std::memcpy(dw, d.words, sizeof dw);
      d.target = nullptr;
      thrown = false;
      try {
        kernHandOver();
        target->sendW(dsel, dw);
      } catch (TExcept&) {
        thrown = true;
      }
    }
    rec.exitTarget = savedExit;

    innermost_ = rec.outer;
    topFrame_ = savedTop;
    ModKernelExit();
    if (rec.exitTarget && rec.exitTarget != &rec) {
      // With C inside B inside A, TaskExit(A, 5) in C stores 5 in C. C hands 5 and the target to B
      // and throws, B does the same to A, and A returns 5. An outer task already on its way out
      // keeps its own result.
      if (rec.outer && !rec.outer->exitTarget) {
        rec.outer->result = rec.result;
        rec.outer->exitTarget = rec.exitTarget;
      }
      disposeCatchIfOutermost(this);
      ModCatchUnwind(rec.outer);
      throw TExcept();
    }
  }
  disposeCatchIfOutermost(this);
  return rec.result;
}

intptr_t TThread::TaskExit(intptr_t key, intptr_t code) {
  ContextRec* target = taskFind(key);
  if (!target) return taskMissing("TaskExit('%Y') failed, task doesn't exist", key);
  // The first exit wins: a later one, raised while the task is already leaving, throws without
  // changing the result or target.
  if (!innermost_->exitTarget) {
    innermost_->result = code;
    innermost_->exitTarget = target;
  }
  ModCatchUnwind(innermost_);
  throw TExcept();
}

intptr_t TThread::TaskExecW(intptr_t key, ModuleData* obj, uint32_t sel, const intptr_t* w) {
  ContextRec* target = taskFind(key);
  if (!target) return taskMissing("TaskExec('%Y') failed, task doesn't exist", key);
  if (!innermost_->exitTarget) {
    innermost_->result = 0;
    innermost_->exitTarget = target;
    // The message is stored in the target, whose doTask runs it once the inner tasks have unwound.
    target->object = obj;
    target->pendingSel = sel;
    std::memcpy(target->words, w, sizeof target->words);
  }
  ModCatchUnwind(innermost_);
  throw TExcept();
}

void TThread::TaskSchedW(intptr_t key, ModuleData* obj, uint32_t sel, const intptr_t* w) {
  ContextRec* t = taskFind(key);
  if (!t) {
    DEBUG_FAIL();
    return;
  }
  // Only this thread adds records, but disposal on any thread cancels them:
  // the records change under the kernel lock.
  bool seen = false;
  int slot = -1;
  DeferredRec* old = nullptr;
  ModKernelEnter();
  for (int i = 0; i < t->count; ++i) {
    ModuleData* target = t->recs[i].target;
    if (!target || target == kDisposedObj) {
      slot = i;
      break;
    }
    if (target == obj) seen = true;
  }
  bool tooMany = false;
  if (slot < 0) {
    tooMany = t->count >= kMaxDeferred;
    if (t->count == t->capacity) {
      ModKernelExit();
      int cap = t->capacity + 16;
      // The lock is dropped for the allocation, and a disposal may cancel records meanwhile, so
      // the copy waits until the lock is back. The room goes from 8 to 24, then 40.
      auto* grown = static_cast<DeferredRec*>(MemAlloc(sizeof(DeferredRec) * cap));
      ModKernelEnter();
      std::memcpy(grown, t->recs, sizeof(DeferredRec) * t->count);
      if (t->recs != t->inlineRecs) old = t->recs;
      t->recs = grown;
      t->capacity = cap;
    }
    slot = t->count++;
  }
  DeferredRec& d = t->recs[slot];
  d.target = obj;
  d.sel = sel;
  std::memcpy(d.words, w, sizeof d.words);
  ModKernelExit();
  MemFree(old);
  // Reported from the 257th record on, which is stored all the same.
  if (tooMany) DEBUG_FAIL();
  if (!seen && Tls().catchObj) Tls().catchObj->send("poAd"_fc, obj);
}

int Define(intptr_t table, intptr_t key, intptr_t value) {
  {
    TableLock lock;
    TDict** slot = taskGetDict(table, false);
    if (slot) {
      if (!*slot) {
        *slot = new TDict();
        relinkChain(Thread());
      }
      (*slot)->Define(key, value);
      return 0;
    }
  }
  DebugLogf(0x203, "Define('%Y') failed, task '%Y' doesn't exist", key, table);
  return -1;
}

int Undefine(intptr_t table, intptr_t key) {
  {
    TableLock lock;
    TDict** slot = taskGetDict(table, false);
    if (slot) {
      if (*slot) (*slot)->Undefine(key);
      return 0;
    }
  }
  DebugLogf(0x203, "Undefine('%Y') failed, task '%Y' doesn't exist", key, table);
  return -1;
}

intptr_t Lookup(intptr_t key, intptr_t table) {
  TableLock lock;
  TDict** slot = taskGetDict(table, true);
  return slot && *slot ? (*slot)->Lookup(key) : 0;
}

ClassData* SpineLookup(uint32_t sig) {
  TableLock lock;
  TThread* t = Thread();
  TDict* d = t && t->thTp_ ? t->thTp_ : TaskGetRootDict();
  return FromWord<ClassData*>(d->Lookup(sig));
}
