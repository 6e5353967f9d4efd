// Broadcast member snapshots, linked so disposal and unwinding can reach them.
#include "spine/kernel.h"

namespace {
Translist* gHead = nullptr;  // guarded by the kernel lock
}

// An extra word is reserved for the zero that ends the list, so a count of 199 still uses the
// inline array while 200 allocates 201 words.
Translist::Translist(int count) : entries(inlineEntries), prev(nullptr), next(nullptr), owner(Thread()) {
  if (count + 1 > 200) {
    entries = static_cast<intptr_t*>(MemAlloc(sizeof(intptr_t) * (count + 1)));
  } else {
    for (intptr_t& e : inlineEntries) e = 0;
  }
}

// The list must already be unlinked by DelList, which nulls both links; otherwise other threads
// could still reach it through gHead.
Translist::~Translist() {
  ModKernelEnter();
  bool linked = prev || next || gHead == this;
  ModKernelExit();
  DEBUG_CHECK(!linked);
  if (entries != inlineEntries) MemFree(entries);
}

void Translist::AddList() {
  DEBUG_CHECK(!prev && !next && gHead != this);
  next = gHead;
  if (gHead) gHead->prev = this;
  gHead = this;
}

void Translist::DelList() {
  if (prev) {
    prev->next = next;
  } else if (gHead == this) {
    gHead = next;
  } else {
    DEBUG_FAIL();
  }
  if (next) next->prev = prev;
  prev = next = nullptr;
}

void Translist::Silence(ModuleData* obj) {
  for (intptr_t* e = entries; *e; ++e)
    if (*e == ToWord(obj)) *e = kSilenced;
}

void TLSilence(ModuleData* obj) {
  for (Translist* t = gHead; t; t = t->next) t->Silence(obj);
}

// Expects the kernel lock. New lists go in at the head, so this thread's innermost comes first;
// the stack grows downwards, so the first one at or above limit belongs to a surviving frame and
// ends the walk.
void TLUnwind(const void* limit) {
  TThread* me = Thread();
  Translist* t = gHead;
  while (t) {
    // Read before DelList, which clears next.
    Translist* nx = t->next;
    if (t->owner == me) {
      if (reinterpret_cast<uintptr_t>(t) >= reinterpret_cast<uintptr_t>(limit)) break;
      t->DelList();
    }
    t = nx;
  }
}
