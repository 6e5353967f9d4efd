// Object-system internals shared by spine's modules.
#pragma once

#include <atomic>

#include "spine/objects.h"
#include "spine/synch.h"
#include "spine/threads.h"

// Busy-cursor epoch, advanced by the timer thread when the user is idle.
extern std::atomic<uint32_t> gBusyEpoch;

// Per-thread block.
struct SpineTLS {
  TThread* thread;
  bool handover;         // the caller passed the kernel lock on
  ModuleData* catchObj;  // watches objects that have deferred messages
};
SpineTLS& Tls();

// Takes the kernel lock, or accepts a hand-over from the caller.
void kernTakeOrAccept();
// Marks that the kernel lock is passed on to the next call.
inline void kernHandOver() { Tls().handover = true; }

// Monitor work, kernel lock held.
// Gives up the current receiver's monitor into a release frame pushed on t.
void monGiveUp(TThread* t, MonFrame* f);
// Takes obj's monitor for t, waiting while another thread holds it.
// Answers false when obj was disposed (or the wait failed).
bool monTake(TThread* t, ModuleData* obj);
// Takes a release frame's monitor back with its saved count; false when the
// frame's object was disposed meanwhile.
bool monRestore(TThread* t, MonFrame* f);
// Pushes a frame that only notes p's disposal (no monitor, count 0).
void monPushReceiver(TThread* t, MonFrame* f, ModuleData* p);
// Gives up the current receiver and its monitor around a wait; kernel lock
// held for both calls.
struct MonRelease {
  MonFrame rel{};
  ModuleData* prev = nullptr;
  bool released = false;
  void GiveUp(TThread* t);
  void Restore(TThread* t);
};
// Drops one level of a hold frame's monitor.
void monDropHold(TThread* t, MonFrame* f);
// Wakes the first thread waiting on a monitor.
void monWakeFirst(TObjMonitor* m);

// Disposal clean-up across threads, kernel lock held.
void ThreadDisposeCleanup(ModuleData* obj, bool frames, TObjMonitor* mon);
// Cancels the deferred records aimed at obj in every task of every listed
// thread; kernel lock held.
void thdCancelDeferred(ModuleData* obj);

// Pools, kernel lock held.
void poolAdd(ModuleData* obj, intptr_t pool);
void poolRemove(ModuleData* obj, intptr_t pool);
intptr_t poolTest(ModuleData* obj, intptr_t pool);
// Removes obj from every pool (empty pools stay).
void poolRemoveEverywhere(ModuleData* obj);
// Takes the member table of a pool out of the pool table (null when absent).
TDict* poolDetach(intptr_t pool);

// Object creation.
ModuleData* modInit(ClassData* cls);
void modSetMonitorAndHandler(ModuleData* obj, intptr_t source);
constexpr intptr_t kSrcNoMonitor = 75;
constexpr intptr_t kSrcOwnMonitor = 53;

// Finds the handler of sel for receiver r; sets *dflt when it is '----'.
Handler modFindHandler(ModuleData* r, uint32_t sel, bool* dflt);
// Calls h for r with the ten words, or in the default form.
intptr_t modCallHandler(Handler h, bool dflt, ModuleData* r, uint32_t sel, const intptr_t* w);

// Builds a class and its metaclass in place and registers it.
void modBuildClass(ModuleClassData* mc, uint32_t sig, ClassData* parent, int32_t classObjSize,
                   int32_t instanceSize, bool registerSig);

// Broadcast member snapshots.
struct Translist {
  intptr_t* entries;
  Translist* prev;
  Translist* next;
  TThread* owner;
  intptr_t inlineEntries[200];

  explicit Translist(int count);
  ~Translist();
  Translist(const Translist&) = delete;
  Translist& operator=(const Translist&) = delete;
  void AddList();
  void DelList();
  void Silence(ModuleData* obj);
};
constexpr intptr_t kSilenced = -1;
void TLSilence(ModuleData* obj);
void TLUnwind(const void* limit);

// The main thread, created with the object system.
void thdMakeMain();
// Creates the catch object of the calling thread if '@cat' exists.
void taskEnsureCatch();
