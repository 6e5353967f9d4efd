// Thread records, thread handles and the last error.
#include <errno.h>
#include <signal.h>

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
  if (const UiHooks* ui = Ui(); ui && t->ui) ui->threadEnded(t);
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

// Suspension: the suspended thread parks in the handler of a signal of its own.
thread_local Thread* tPark = nullptr;  // the calling thread's record
int ParkSignal() { return SIGRTMIN + 4; }

void ParkHandler(int) {
  Thread* t = tPark;
  int asked = 1;
  // Any other state is a resume's wake-up.
  if (!t || !t->park.compare_exchange_strong(asked, 2)) return;
  int saved = errno;
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  sigdelset(&mask, ParkSignal());
  while (t->park.load() == 2) sigsuspend(&mask);
  errno = saved;
}

void InstallPark() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = ParkHandler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(ParkSignal(), &sa, nullptr);
  });
}

// Notes the calling thread's system thread in t. Lock held.
void SetRunning(Thread* t) {
  t->native = pthread_self();
  t->running = true;
  tPark = t;
}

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
    SetRunning(t);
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

namespace {
// Makes the calling thread's record; the caller holds St().mu.
void MakeSelf(State& s) {
  auto t = std::make_shared<Thread>();
  Register(s, t);
  SetRunning(t.get());
  tSlot.rec = t;
}
}  // namespace

std::shared_ptr<Thread> SelfShared() {
  if (!tSlot.rec) {
    State& s = St();
    Guard g(s.mu);
    MakeSelf(s);
  }
  return tSlot.rec;
}

Thread* SelfHeld() {
  if (!tSlot.rec) MakeSelf(St());
  return tSlot.rec.get();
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
    FreeHandleId(reinterpret_cast<uintptr_t>(h));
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
  if (t->suspended) {
    t->suspended = false;
    t->cv.notify_all();
    return 1;
  }
  if (t->suspendCount == 0) return 0;
  if (--t->suspendCount == 0) {
    t->park.store(0);
    pthread_kill(t->native, ParkSignal());  // wakes it out of its park
  }
  return DWORD(t->suspendCount + 1);
}

DWORD SuspendThread(HANDLE h) {
  InstallPark();
  Thread* self = Self();
  State& s = St();
  std::shared_ptr<Thread> t;
  {
    Guard g(s.mu);
    t = LookupThread(h);
    if (!t || t->ended) return Fail<DWORD>(kErrInvalidHandle, 0xFFFFFFFF);
    if (t.get() == self || !t->running) return Fail<DWORD>(kErrInvalidParameter, 0xFFFFFFFF);
    if (t->suspendCount++ > 0) return DWORD(t->suspendCount - 1);
    t->park.store(1);
    pthread_kill(t->native, ParkSignal());
  }
  // Returns once it is parked, or has ended before the signal reached it.
  for (;;) {
    if (t->park.load() == 2) return 0;
    {
      Guard g(s.mu);
      if (t->ended) return 0;
    }
    std::this_thread::yield();
  }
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
