// Synchronisation points and re-entrant gates.
#pragma once

#include <cstdint>

#include "footing/footing.h"

class TThread;

// A waiter on a TSynch.
struct TsyThreadList {
  TThread* thread;
  TsyThreadList* next;
  TsyThreadList* prev;
  int sleeper;  // 1 sleeps on the event; 0 serves its messages
};

// A point one waiter (Signal) or all waiters (SignalAll) pass. A signal with
// nobody waiting stays pending for the next waiter.
class TSynch {
 public:
  TSynch();
  ~TSynch();
  TSynch(const TSynch&) = delete;
  TSynch& operator=(const TSynch&) = delete;

  void Signal();
  void SignalAll();
  // Waits until signalled for this waiter, serving this thread's messages.
  void Block();
  // Waits until signalled for this waiter, sleeping.
  void Wait();
  int Check();  // nonzero while signalled
  // The id by which a signal can reach this synch after it is gone (never 0).
  unsigned GetID();

 protected:
  friend void TSynchSafeSignal(TSynch*, unsigned);
  friend void BlockList(TSynch*, int);
  void addBlocker(TsyThreadList* rec);
  void removeBlocker(TsyThreadList* rec);
  // Removes a waiter that leaves without passing; a signal it held goes to the next.
  void leaveUnused(TsyThreadList* rec);
  bool signalledForBlocker(TsyThreadList* rec);

  int idState_;   // 0 none out, 1 out, -1 used by a safe signal
  unsigned id_;
  int signalled_; // 0, 1 for the first blocker, -1 for all
  TsyThreadList* blockers_;
  TMonitor monitor_;
  void* event_;
};

// Signals synch only if it still exists with this id; each id works once.
void TSynchSafeSignal(TSynch* synch, unsigned id);
// Plain signal of a live synch.
inline void TSynchSignal(TSynch* synch) { synch->Signal(); }
// Waits, serving messages, until each of count consecutive synchs was signalled.
void BlockList(TSynch* synchs, int count);

// Signals a synch, if still valid, when it goes out of scope.
struct TSigSyncher {
  TSynch* synch;
  unsigned id;
  TSigSyncher(TSynch* s, unsigned i) : synch(s), id(i) {}
  ~TSigSyncher() {
    if (synch) TSynchSafeSignal(synch, id);
  }
  TSigSyncher(const TSigSyncher&) = delete;
  TSigSyncher& operator=(const TSigSyncher&) = delete;
};

// A re-entrant gate held by one thread at a time; waiters take it in arrival order.
class TBlockState : public TSynch {
 public:
  TBlockState() = default;
  ~TBlockState() = default;
  int Enter();  // the nesting depth after entering
  int Exit();   // the nesting depth after leaving
  int Entered() const { return entered_; }
  int Usage() const { return usage_; }

 private:
  friend class TBlocker;
  int adjUsage(int delta);
  int entered_ = 0;
  uint32_t owner_ = 0;
  int usage_ = 0;
};

// A holder's handle on a gate; leaves every level it entered when it goes.
class TBlocker {
 public:
  TBlocker() = default;
  ~TBlocker() { Set(nullptr); }
  TBlocker(const TBlocker&) = delete;
  TBlocker& operator=(const TBlocker&) = delete;
  void Set(TBlockState* state);
  int Enter();
  int Exit();
  int Entered() const { return state_ ? state_->Entered() : 0; }

 private:
  TBlockState* state_ = nullptr;
  int depth_ = 0;
};
