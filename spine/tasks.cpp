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

intptr_t uniqueId(const ContextRec* rec) { return reinterpret_cast<intptr_t>(rec) | kUniqueMark; }

// Re-links the front table's parent chain through the tasks that have tables.
void relinkChain(TThread* t) {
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
    scratch = TaskGetRootDict();
    return &scratch;
  }
  TThread* t = Thread();
  if (!t) return nullptr;
  if (table == "TFrt"_fc) return &t->tFrt_;
  if (table == "ThTp"_fc) return &t->thTp_;
  ContextRec* c = t->taskFind(table);
  if (c) return &c->table;
  return orFront ? &t->tFrt_ : nullptr;
}

// '@cat': cancels the deferred records of a disposed object.
void taskDump(ModuleData*, ModuleData* gone) {
  TThread* t = Thread();
  if (!t) return;
  for (ContextRec* c = t->innermost_; c; c = c->outer)
    for (int i = 0; i < c->count; ++i)
      if (c->recs[i].target == gone) c->recs[i].target = kDisposedObj;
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
      if (thread) thread->tFrt_->SetParent(table->GetParent());
    }
    delete table;
  }
}

ContextRec* TThread::taskFind(intptr_t key) {
  ContextRec* c = innermost_;
  if (key == 0) return c;
  if (key == "Msg*"_fc) key = turnKey_;
  for (; c; c = c->outer)
    if (c->key == key || uniqueId(c) == key) return c;
  return nullptr;
}

int TThread::TaskCheck(intptr_t key) { return taskFind(key) ? 1 : 0; }

intptr_t TThread::TaskUniqueID() const { return innermost_ ? uniqueId(innermost_) : 0; }

intptr_t TThread::doTask(intptr_t key, TaskFn fn, ModuleData* obj, uint32_t sel, const intptr_t* w) {
  ContextRec rec;
  taskEnsureCatch();
  rec.key = key ? key : uniqueId(&rec);
  std::memcpy(rec.words, w, sizeof rec.words);
  MonFrame* savedTop = topFrame_;
  rec.boundary = MonFrame{savedTop, curReceiver_, nullptr, 0};
  topFrame_ = &rec.boundary;

  while (fn || obj || rec.pendingSel) {
    rec.outer = innermost_;
    rec.thread = this;
    rec.exitTarget = nullptr;
    rec.result = 0;
    Handler pending = nullptr;
    ModuleData* pendingObj = nullptr;
    if (rec.pendingSel) {
      pendingObj = rec.object;
      DEBUG_CHECK(pendingObj);
      if (pendingObj) pending = FromWord<Handler>(pendingObj->send("LkUp"_fc, rec.pendingSel));
      rec.pendingSel = 0;
    }
    innermost_ = &rec;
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
    curReceiver_ = rec.boundary.obj == kDisposedObj ? nullptr : rec.boundary.obj;
    fn = nullptr;
    obj = nullptr;

    // Deferred messages; an exit raised inside one ends only that one.
    ContextRec* savedExit = rec.exitTarget;
    rec.exitTarget = &rec;
    for (int i = 0; i < rec.count;) {
      DeferredRec& d = rec.recs[i];
      if (!d.target || d.target == kDisposedObj) {
        ++i;
        continue;
      }
      ModuleData* target = d.target;
      uint32_t dsel = d.sel;
      intptr_t dw[kMsgWords];
      std::memcpy(dw, d.words, sizeof dw);
      d.target = nullptr;
      innermost_ = &rec;
      bool thrown = false;
      try {
        target->sendW(dsel, dw);
      } catch (TExcept&) {
        thrown = true;
      }
      curReceiver_ = rec.boundary.obj == kDisposedObj ? nullptr : rec.boundary.obj;
      i = thrown ? i + 1 : 0;
    }
    rec.exitTarget = savedExit;

    innermost_ = rec.outer;
    topFrame_ = savedTop;
    if (rec.exitTarget && rec.exitTarget != &rec) {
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

void TThread::TaskExit(intptr_t key, intptr_t code) {
  ContextRec* target = taskFind(key);
  DEBUG_CHECK(target && innermost_);
  if (innermost_ && !innermost_->exitTarget) {
    innermost_->result = code;
    innermost_->exitTarget = target;
  }
  ModCatchUnwind(innermost_);
  throw TExcept();
}

void TThread::TaskExecW(intptr_t key, ModuleData* obj, uint32_t sel, const intptr_t* w) {
  ContextRec* target = taskFind(key);
  DEBUG_CHECK(target && innermost_);
  if (target && innermost_ && !innermost_->exitTarget) {
    innermost_->result = 0;
    innermost_->exitTarget = target;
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
  bool seen = false;
  int slot = -1;
  for (int i = 0; i < t->count; ++i) {
    ModuleData* target = t->recs[i].target;
    if (!target || target == kDisposedObj) {
      slot = i;
      break;
    }
    if (target == obj) seen = true;
  }
  if (slot < 0) {
    if (t->count >= kMaxDeferred) DEBUG_FAIL();
    if (t->count == t->capacity) {
      int cap = t->capacity + 16;
      if (t->recs == t->inlineRecs) {
        auto* grown = static_cast<DeferredRec*>(MemAlloc(sizeof(DeferredRec) * cap));
        std::memcpy(grown, t->inlineRecs, sizeof t->inlineRecs);
        t->recs = grown;
      } else {
        t->recs = static_cast<DeferredRec*>(MemRealloc(t->recs, sizeof(DeferredRec) * cap));
      }
      t->capacity = cap;
    }
    slot = t->count++;
  }
  DeferredRec& d = t->recs[slot];
  d.target = obj;
  d.sel = sel;
  std::memcpy(d.words, w, sizeof d.words);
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
