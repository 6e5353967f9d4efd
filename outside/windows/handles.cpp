// The handle table, waiting on handles and closing them.
#include <algorithm>

#include "windows/internal.h"

namespace winimpl {

// Maintains the handle table and lets threads wait on the objects in it. Ids come from one counter
// and are listed by kind, while objects are held by shared pointers in a second map. A waiter adds
// itself to the object's list and sleeps on its own condition variable; Signal sets the flag and
// wakes the listed threads, which then check again. The table functions and Signal expect the
// state lock to be held.
void Object::Signal() {
  signalled = true;
  for (Thread* w : waiters) w->cv.notify_all();
}

uintptr_t NewHandleId(HandleKind kind) {
  State& s = St();
  // Ids rise by 4 and the last one given out is 0xFFFFFFF0; after that 0 means failure.
  if (s.nextHandle > 0xFFFFFFF0u) return 0;  // used up: ids are never reused
  uintptr_t id = s.nextHandle;
  s.nextHandle += 4;
  s.kinds[id] = kind;
  return id;
}

void FreeHandleId(uintptr_t id) { St().kinds.erase(id); }

bool HandleKindOf(uintptr_t id, HandleKind* kind) {
  State& s = St();
  auto it = s.kinds.find(id);
  if (it == s.kinds.end()) return false;
  if (kind) *kind = it->second;
  return true;
}

HANDLE AddHandle(std::shared_ptr<Object> obj) {
  uintptr_t value = NewHandleId(HandleKind::kObject);
  if (!value) return nullptr;
  St().handles[value] = std::move(obj);
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> LookupHandle(HANDLE h) {
  State& s = St();
  auto it = s.handles.find(reinterpret_cast<uintptr_t>(h));
  return it == s.handles.end() ? nullptr : it->second;
}

}  // namespace winimpl

using namespace winimpl;

DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
  // Self takes the lock on its own, so it has to come before the Guard.
  Thread* self = Self();
  Guard g(St().mu);
  // This reference keeps the object alive through the wait even if another thread closes the
  // handle.
  std::shared_ptr<Object> obj = LookupHandle(h);
  if (!obj || obj->IsGdi()) return Fail<DWORD>(kErrInvalidHandle, WAIT_FAILED);
  uint64_t deadline = ms == INFINITE ? kNever : NowMs() + ms;
  if (obj->kind == Object::kNamedEvent) {
    g.unlock();
    return WaitNamedEvent(obj.get(), deadline);
  }
  for (;;) {
    if (obj->signalled) {
      if (obj->kind == Object::kEvent && !static_cast<Event*>(obj.get())->manual)
        obj->signalled = false;
      return WAIT_OBJECT_0;
    }
    // Checked after the signal, so a wait of 0 ms still succeeds on a signalled object.
    if (deadline != kNever && NowMs() >= deadline) return WAIT_TIMEOUT;
    obj->waiters.push_back(self);
    SleepUntil(g, self, deadline);
    obj->waiters.erase(std::find(obj->waiters.begin(), obj->waiters.end(), self));
  }
}

BOOL CloseHandle(HANDLE h) {
  std::shared_ptr<Object> obj;  // released after the lock
  std::thread ended;            // joined after the lock
  {
    State& s = St();
    Guard g(s.mu);
    auto it = s.handles.find(reinterpret_cast<uintptr_t>(h));
    // GDI objects and global memory blocks are refused, as they have closing calls of their own.
    if (it == s.handles.end() || it->second->IsGdi()) return Fail<BOOL>(kErrInvalidHandle, 0);
    obj = std::move(it->second);
    s.handles.erase(it);
    FreeHandleId(reinterpret_cast<uintptr_t>(h));
    if (obj->kind == Object::kThread) {
      auto* t = static_cast<Thread*>(obj.get());
      // The last handle decides: join a thread that has finished, else let
      // it free itself when it ends.
      if (--t->handles == 0 && t->th.joinable()) {
        // A thread closing its own last handle cannot join itself, so it is detached.
        if (t->ended && t->th.get_id() != std::this_thread::get_id())
          ended = std::move(t->th);
        else
          t->th.detach();
      }
    }
  }
  // Joining under the lock could block for good on a thread that still needs it to finish.
  if (ended.joinable()) ended.join();
  return 1;
}
