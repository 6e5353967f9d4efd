// beaconcm: intrusive circular lists, spin locks and the word stack (module Stack).
#pragma once

#include <cstdint>

// A list element: the owner's record begins with it. value 0 marks a list's
// sentinel; linked elements carry another value (the library uses -1).
struct NetListElem {
  NetListElem* next;
  NetListElem* prev;
  int32_t value;
};

// Makes sentinel an empty list (next and previous itself, value 0).
inline void ListInit(NetListElem* sentinel) {
  sentinel->next = sentinel;
  sentinel->prev = sentinel;
  sentinel->value = 0;
}

// Links elem behind after with value. A null after or elem shows the fatal
// assertion box with the caller's source and line (exit -3).
void ListInsert(NetListElem* after, NetListElem* elem, int32_t value, const char* source,
                int32_t line);
// Unlinks elem (it keeps its own links and value). A null elem, a sentinel or
// a damaged list shows the fatal assertion box (exit -3).
void ListRemove(NetListElem* elem, const char* source, int32_t line);

// A spin lock: count -1 when free, n when held n+1 times by holder (a thread
// id of GetCurrentThreadId). Both words change only through atomic operations.
struct NetSpinLock {
  int32_t count = -1;
  uint32_t holder = 0;
};

// Returns once the calling thread holds lock; re-entry by the holder counts
// and needs its own SpinUnlock. Between tries the thread sleeps 0, 1, 3, 7 ...
// ms, then 1023 ms a try. A null lock is logged as "Exception Error!".
void SpinLock(NetSpinLock* lock);
// Releases one hold; the holder's last hold also clears the holder word.
// Null: "Exception Error!".
void SpinUnlock(NetSpinLock* lock);
// Test hook: the back-off sleep (null: the real one).
void SpinSetSleep(void (*sleepMs)(uint32_t ms));

// The process's word stack: 256 words, used by one registry walk at a time.
constexpr int32_t kStackDepth = 256;
// Empties the stack.
void StackInit();
// Pushes word; on a full stack reports through Debug and stores nothing.
void StackPush(uint32_t word);
// Pops the newest word; on an empty stack reports through Debug and answers 0.
uint32_t StackPop();
// The number of words held.
int32_t StackCount();
