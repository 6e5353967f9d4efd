// Intrusive circular lists, spin locks and the word stack.
#include "beaconcm/stack.h"

#include <sched.h>
#include <time.h>

#include <atomic>

#include "beaconcm/common.h"
#include "footing/footing.h"
#include "windows/windows.h"

namespace {

// Zero only yields the processor. Otherwise the time is split for timespec: 1023 ms becomes 1 s
// and 23000000 ns. An interrupted nanosleep writes the remaining time back to ts, so the loop
// sleeps just the rest.
void RealSleep(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  struct timespec ts = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

std::atomic<void (*)(uint32_t)> gSleep{&RealSleep};

// The word stack has no lock: one registry walk uses it at a time.
uint32_t gStack[kStackDepth];
int32_t gStackCount = 0;

}  // namespace

void ListInsert(NetListElem* after, NetListElem* elem, int32_t value, const char* source,
                int32_t line) {
  if (!after || !elem) NetAssertFail(source, line);
  // Read before any link changes. In an empty list next is the sentinel itself, and the same steps
  // leave elem as its only neighbour on both sides.
  NetListElem* next = after->next;
  elem->next = next;
  elem->prev = next->prev;
  next->prev = elem;
  after->next = elem;
  elem->value = value;
}

void ListRemove(NetListElem* elem, const char* source, int32_t line) {
  if (!elem || elem->value == 0) NetAssertFail(source, line);
  NetListElem* next = elem->next;
  NetListElem* prev = elem->prev;
  if (!next || !prev) NetAssertFail(source, line);
  next->prev = prev;
  prev->next = next;
  if (!next->prev || !prev->next) NetAssertFail(source, line);
}

void SpinLock(NetSpinLock* lock) {
  if (!lock) {
    NetLogException(BEACON_SRC_STACK, __LINE__);
    return;
  }
  std::atomic_ref<int32_t> count(lock->count);
  std::atomic_ref<uint32_t> holder(lock->holder);
  uint32_t me = GetCurrentThreadId();
  uint32_t step = 1;
  for (;;) {
    // On a free lock the add turns -1 into 0 and wins. Re-entry by the holder turns 0 into 1 and
    // keeps the add as a second hold; any other thread must take its add back before it sleeps.
    if (count.fetch_add(1) + 1 <= 0) {
      holder.store(me);
      return;
    }
    if (holder.load() == me) return;
    count.fetch_sub(1);
    gSleep.load()(step - 1);
    // The sleep is step - 1, so stopping step at 1024 caps it at 1023 ms.
    if (step < 1024) step *= 2;
  }
}

void SpinUnlock(NetSpinLock* lock) {
  if (!lock) {
    NetLogException(BEACON_SRC_STACK, __LINE__);
    return;
  }
  std::atomic_ref<int32_t> count(lock->count);
  std::atomic_ref<uint32_t> holder(lock->holder);
  // The last hold clears the holder, so a stale holder word cannot grant
  // re-entry to a thread that no longer holds the lock.
  if (count.load() == 0 && holder.load() == GetCurrentThreadId()) holder.store(0);
  // Must come after the holder is cleared: once the count drops, another thread may store its own
  // id, which a later clear would wipe out.
  count.fetch_sub(1);
}

void SpinSetSleep(void (*sleepMs)(uint32_t ms)) { gSleep.store(sleepMs ? sleepMs : &RealSleep); }

void StackInit() {
  gStackCount = 0;
  for (uint32_t& w : gStack) w = 0;
}

void StackPush(uint32_t word) {
  if (gStackCount >= kStackDepth) {
    Debug(BEACON_SRC_STACK, __LINE__);
    return;
  }
  gStack[gStackCount++] = word;
}

uint32_t StackPop() {
  if (gStackCount <= 0) {
    Debug(BEACON_SRC_STACK, __LINE__);
    return 0;
  }
  // The word stays in the array; only the count drops, and the next push overwrites it.
  return gStack[--gStackCount];
}

int32_t StackCount() { return gStackCount; }
