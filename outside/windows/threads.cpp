// Thread records, thread handles and the last error.
#include "windows/internal.h"

namespace winimpl {

namespace {

thread_local DWORD tLastError = 0;

// Marks t ended: frees its queue, timers and windows and signals its handles.
// Safe to call more than once; the first exit code stands.
void EndThread(Thread* t, DWORD code) {
  State& s = St();
  Guard g(s.mu);
  if (t->ended) return;
  t->ended = true;
  t->exitCode = code;
  DropWindows(t);
  DropQueue(t);
  t->timers.clear();
  s.threads.erase(t->id);
  t->Signal();
}

// Holds the calling thread's record; ends it when the thread exits.
struct Slot {
  std::shared_ptr<Thread> rec;
  ~Slot() {
    if (rec) EndThread(rec.get(), 0);
  }
};
thread_local Slot tSlot;

// Gives t an id and lists it as live. Lock held.
void Register(State& s, const std::shared_ptr<Thread>& t) {
  t->id = s.nextThreadId++;
  s.threads[t->id] = t;
}

struct Start {
  std::shared_ptr<Thread> rec;
  unsigned (*fn)(void*);
  void* arg;
};

void ThreadMain(Start start) {
  Thread* t = start.rec.get();
  tSlot.rec = start.rec;
  {
    Guard g(St().mu);
    while (t->suspended) t->cv.wait(g);
  }
  unsigned code = start.fn(start.arg);
  EndThread(t, code);
}

std::shared_ptr<Thread> LookupThread(HANDLE h) {
  std::shared_ptr<Object> obj = LookupHandle(h);
  if (!obj || obj->kind != Object::kThread) return nullptr;
  return std::static_pointer_cast<Thread>(obj);
}

}  // namespace

State& St() {
  static State* s = new State;
  return *s;
}

std::shared_ptr<Thread> SelfShared() {
  if (!tSlot.rec) {
    auto t = std::make_shared<Thread>();
    State& s = St();
    Guard g(s.mu);
    Register(s, t);
    tSlot.rec = t;
  }
  return tSlot.rec;
}

Thread* Self() { return tSlot.rec ? tSlot.rec.get() : SelfShared().get(); }

}  // namespace winimpl

using namespace winimpl;

DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD code) { tLastError = code; }

HANDLE BeginThread(unsigned (*fn)(void*), void* arg, DWORD flags, DWORD* id) {
  if (!fn) return Fail<HANDLE>(kErrInvalidParameter, nullptr);
  State& s = St();
  auto t = std::make_shared<Thread>();
  t->suspended = (flags & CREATE_SUSPENDED) != 0;
  HANDLE h;
  {
    Guard g(s.mu);
    Register(s, t);
    t->handles = 1;
    h = AddHandle(t);
  }
  std::thread th;
  try {
    th = std::thread(ThreadMain, Start{t, fn, arg});
  } catch (...) {
    Guard g(s.mu);
    s.threads.erase(t->id);
    s.handles.erase(reinterpret_cast<uintptr_t>(h));
    return Fail<HANDLE>(kErrNoMemory, nullptr);
  }
  {
    Guard g(s.mu);
    t->th = std::move(th);
    if (t->handles == 0) t->th.detach();  // handle already closed
  }
  if (id) *id = t->id;
  return h;
}

DWORD ResumeThread(HANDLE h) {
  State& s = St();
  Guard g(s.mu);
  std::shared_ptr<Thread> t = LookupThread(h);
  if (!t) return Fail<DWORD>(kErrInvalidHandle, 0xFFFFFFFF);
  if (!t->suspended) return 0;
  t->suspended = false;
  t->cv.notify_all();
  return 1;
}

DWORD GetCurrentThreadId() { return Self()->id; }

HANDLE OpenCurrentThread() {
  std::shared_ptr<Thread> t = SelfShared();
  Guard g(St().mu);
  t->handles++;
  return AddHandle(t);
}

BOOL GetExitCodeThread(HANDLE h, DWORD* code) {
  Guard g(St().mu);
  std::shared_ptr<Thread> t = LookupThread(h);
  if (!t) return Fail<BOOL>(kErrInvalidHandle, 0);
  if (!code) return Fail<BOOL>(kErrInvalidParameter, 0);
  *code = t->exitCode;
  return 1;
}
