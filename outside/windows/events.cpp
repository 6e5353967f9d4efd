// Manual- and auto-reset events.
#include "windows/internal.h"

using namespace winimpl;

namespace {
// Gives null for an empty lookup and for any other kind of object. The pointer owns nothing, so
// callers hold St().mu for as long as they use it.
Event* LookupEvent(const std::shared_ptr<Object>& obj) {
  return obj && obj->kind == Object::kEvent ? static_cast<Event*>(obj.get()) : nullptr;
}

// True when h is a named event, which is then set or cleared without the lock.
bool NamedEventSet(HANDLE h, bool signalled) {
  std::shared_ptr<Object> obj;
  {
    Guard g(St().mu);
    obj = LookupHandle(h);
  }
  if (!obj || obj->kind != Object::kNamedEvent) return false;
  // The reference in obj keeps the event alive now that the lock is released.
  SetNamedEvent(obj.get(), signalled);
  return true;
}
}  // namespace

HANDLE CreateEvent(BOOL manualReset, BOOL initialState) {
  auto ev = std::make_shared<Event>(manualReset != 0, initialState != 0);
  Guard g(St().mu);
  return AddHandle(std::move(ev));
}

BOOL SetEvent(HANDLE h) {
  // False also covers a bad handle, which the second lookup below turns into kErrInvalidHandle.
  if (NamedEventSet(h, true)) return 1;
  Guard g(St().mu);
  Event* ev = LookupEvent(LookupHandle(h));
  if (!ev) return Fail<BOOL>(kErrInvalidHandle, 0);
  ev->Signal();
  return 1;
}

BOOL ResetEvent(HANDLE h) {
  if (NamedEventSet(h, false)) return 1;
  Guard g(St().mu);
  Event* ev = LookupEvent(LookupHandle(h));
  if (!ev) return Fail<BOOL>(kErrInvalidHandle, 0);
  // Clearing an event that is already clear succeeds too.
  ev->signalled = false;
  return 1;
}
