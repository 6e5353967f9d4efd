// TTimer: an object receives a selector every so many milliseconds.
#pragma once

#include <cstdint>

#include "footing/footing.h"
#include "spine/objects.h"

// A periodic send, embedded by value in a module's data. Ticks come from a
// thread timer of the thread that armed it and arrive as ordinary sends on
// that thread's message loop. A timer whose target is disposed falls silent.
class TTimer {
 public:
  // Unarmed: elapse 0, no target, 'Timr'.
  TTimer();
  // Arms a timer sending message to object every elapse ms (0: the shortest
  // period); a null object or a zero message leaves it unarmed.
  TTimer(unsigned elapse, ModuleData* object, int message);
  // A second timer with the same fields, armed on the calling thread.
  TTimer(const TTimer& other);
  // Re-arms with the other timer's fields.
  TTimer& operator=(const TTimer& other);
  // Disarms.
  ~TTimer();

  // Disarms, stores the fields, then arms on the calling thread when both
  // object and message are nonzero.
  void SetTimer(unsigned elapse, ModuleData* object, int message);
  // The period in ms as given.
  unsigned GetElapse() const { return elapse_; }
  // The target; null once it was disposed.
  ModuleData* GetObject() const { return object_; }
  // The selector sent each period.
  int GetMessage() const { return message_; }

  // Armed timers: TTimer* -> thread timer id, guarded by the timer lock.
  // Exists as soon as spine is loaded; never freed.
  static TDict* tiDict;

 private:
  friend struct TimerAccess;
  uint32_t elapse_;
  ModuleData* object_;
  int message_;
};
