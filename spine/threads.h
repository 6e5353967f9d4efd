// Threads, their queues and tasks.
#pragma once

#include <atomic>
#include <cstdint>

#include "footing/footing.h"
#include "spine/objects.h"

// A queued message.
struct TSpineMsg {
  ModuleData* target;  // null once voided
  uint32_t sel;
  intptr_t words[kMsgWords];
  TSynch* synch;       // signalled when done, or null
  intptr_t* result;    // receives the handler's result, or null
  uint32_t synchId;

  // Runs the message on the owner thread; called with the kernel lock held,
  // which it releases. Answers the handler's result.
  intptr_t Do();
};

// A monitor frame: hold frames take one level of a monitor, release frames
// give a monitor up and restore count levels later.
struct MonFrame {
  MonFrame* link;
  ModuleData* obj;    // kDisposedMark once disposed
  TObjMonitor* mon;   // kDisposedMark once disposed
  intptr_t count;     // -1 hold frame, else saved levels
};
constexpr intptr_t kHoldFrame = -1;
#define kDisposedObj (reinterpret_cast<ModuleData*>(intptr_t(-1)))
#define kDisposedMon (reinterpret_cast<TObjMonitor*>(intptr_t(-1)))

// A deferred message of a task.
struct DeferredRec {
  ModuleData* target;  // 0 free, kDisposedObj cancelled
  uint32_t sel;
  intptr_t words[kMsgWords];
};

// One task on a thread's stack.
struct ContextRec {
  intptr_t key;
  ModuleData* object;       // receiver of a pending handler
  ContextRec* outer;
  ContextRec* exitTarget;
  TThread* thread;
  intptr_t result;
  TDict* table;
  intptr_t words[kMsgWords];
  uint32_t pendingSel;
  int count;                // slots taken
  int capacity;
  DeferredRec* recs;
  DeferredRec inlineRecs[8];
  MonFrame boundary;        // marks the task in the monitor frames

  ContextRec();
  ~ContextRec();
  ContextRec(const ContextRec&) = delete;
  ContextRec& operator=(const ContextRec&) = delete;
};

// The one exception type: unwinding to a task.
struct TExcept {
  TExcept() = default;
  TExcept(const TExcept&) = default;
  virtual ~TExcept();
};

// Thread kinds and flags.
enum : uint32_t {
  kThDeferUserInput = 0x01,
  kThDeferAllInput = 0x02,
  kThUI = 0x100,
  kThOperation = 0x1000,
  kThUtility = 0x2000,
  kThInterface = 0x4000,
  kThFixedBits = 0x7100,
  kThKindBits = 0x7000,
};

class TThread {
 public:
  // Builds a thread record; handle is the Win32 handle of a listed thread, or null.
  TThread(const TString& name, uint32_t flags, uint32_t id, void* handle);
  // Runs on its own thread: hands its objects to the server thread and unlists it.
  ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  uint32_t GetID() const { return id_; }
  int isBlocked() const { return blocked_; }
  const TString& GetName() const { return name_; }
  // flags = (flags | set) & ~clear; the fixed bits never change. Answers the flags.
  uint32_t SetFlags(uint32_t set, uint32_t clear);
  void* GetThreadData() const { return threadData_; }
  void SetThreadData(void* p) { threadData_ = p; }
  // Installs obj as quit handler; null installs the default '@Qit' one.
  void SetQuitHandler(ModuleData* obj);
  ModuleData* GetQuitHandler() const { return quitHandler_; }
  // Ends the calling thread's work (its own thread only).
  void Stop();
  intptr_t Yield(intptr_t n);
  ModuleData* GetYield() const { return yieldObj_; }
  void SetYield(ModuleData* obj) { yieldObj_ = obj; }
  // New objects of this thread get obj's owner thread (this thread when null).
  void SetDefHandler(ModuleData* obj);

  // Tasks. Keys: a four-char name, a unique id, 0 (innermost) or 'Msg*'.
  template <class... A>
  intptr_t TaskCall(intptr_t key, TaskFn fn, A... a) {
    MsgWords m(a...);
    return doTask(key, fn, nullptr, 0, m.w);
  }
  intptr_t TaskCallW(intptr_t key, TaskFn fn, const intptr_t* w) { return doTask(key, fn, nullptr, 0, w); }
  template <class... A>
  intptr_t TaskSend(intptr_t key, ModuleData* obj, uint32_t sel, A... a) {
    MsgWords m(a...);
    return doTask(key, nullptr, obj, sel, m.w);
  }
  // Unwinds to the task, which answers code. A key that finds no task on this
  // thread is reported and answered with -1, and nothing unwinds.
  intptr_t TaskExit(intptr_t key, intptr_t code);
  // Unwinds to the task, then runs obj's handler of sel there; -1 as TaskExit.
  template <class... A>
  intptr_t TaskExec(intptr_t key, ModuleData* obj, uint32_t sel, A... a) {
    MsgWords m(a...);
    return TaskExecW(key, obj, sel, m.w);
  }
  intptr_t TaskExecW(intptr_t key, ModuleData* obj, uint32_t sel, const intptr_t* w);
  // Defers sel to obj until the task ends.
  template <class... A>
  void TaskSched(intptr_t key, ModuleData* obj, uint32_t sel, A... a) {
    MsgWords m(a...);
    TaskSchedW(key, obj, sel, m.w);
  }
  void TaskSchedW(intptr_t key, ModuleData* obj, uint32_t sel, const intptr_t* w);
  int TaskCheck(intptr_t key);
  intptr_t TaskUniqueID() const;
  // The innermost task of that key on this thread, or null.
  ContextRec* taskFind(intptr_t key);

  // Message loop. MsgLoop runs turns in task key until one ends with a nonzero code.
  intptr_t MsgLoop(intptr_t key);
  int MsgBlock(intptr_t key);  // one turn that waits for work when it finds none queued
  int MsgPoll(intptr_t key);   // one turn that does not wait; 1 when it did something
  int MsgCheck();              // 1 when a turn would find work
  void MsgDelay(unsigned ms, intptr_t key);
  int MsgDepth() const { return depth_; }
  // Lets input for hwnd through while nested (flag 1), or stops doing so (0).
  void MsgRecurse(void* hwnd, int flag);
  int MsgTstRecurse(void* hwnd) const;

  // Busy cursor: the watch shows when the user interface has been idle past two ticks.
  void CurPollWatch();
  void CurActive();
  void CurReset();
  void CurSetWatch();
  int CurTestWatch() const { return deferState_ > 1; }
  void CurSetNotify(ModuleData* obj) { cursorNotify_ = obj; }
  unsigned GetTaskInterval() const { return taskInterval_; }
  void SetTaskInterval(unsigned ms);  // 0 stops the tick
  void msgInit();                     // opens the calling thread's timer window
  void timerOpen();
  void timerClose();

  // Queue (kernel lock held for push, count and purge).
  void spineQPush(const TSpineMsg& msg, bool coalesce, bool replace, int compare);
  size_t spineQCount() const { return spineQ_.Count(); }
  void spineQPurge(ModuleData* obj);
  // Runs the front message; 1 when one ran, 0 when the queue was empty.
  int spineDoOne();
  void spineQFlush();
  // Returns once this thread has reached every message queued to it before the
  // call (a handler among them that blocks serving its queue may still be in
  // progress): from another thread it waits, serving the caller's own messages
  // with its monitors given up; on this thread it runs them.
  void spineQSync();
  // Wakes the thread out of its message wait.
  void wake();

 private:
  intptr_t doTask(intptr_t key, TaskFn fn, ModuleData* obj, uint32_t sel, const intptr_t* w);
  int msgTurn(intptr_t key, bool wait);
  static intptr_t turnTask(const intptr_t* w);
  int msgHelper(bool wait);
  void msgSetDeferred(bool on);
  void msgDispatch(const void* msg);
  void msgUpdateCursorPos(const void* msg);
  bool msgTstDefer(const void* msg) const;
  void taskPoll();
  // Takes a UI thread out of the list; its anchor, when published, gives way.
  void uiUnpublish();

 public:
  // Fields, in order; the kernel lock guards those the object system shares.
  TThread* next_ = nullptr;          // process-wide thread list
  TObjHandler* handler_ = nullptr;   // owner record of this thread's objects
  TThread* nextWaiter_ = nullptr;    // next thread waiting on the same monitor
  ModuleData* awaitObj_ = nullptr;
  TObjMonitor* awaitMon_ = nullptr;
  // Frames, the current receiver, the task chain and the tasks' deferred
  // records change only under the kernel lock: disposal on any thread walks them.
  MonFrame* topFrame_ = nullptr;
  ContextRec* innermost_ = nullptr;
  uint32_t id_ = 0;
  void* event_ = nullptr;            // manual-reset: monitor waits
  void* handle_ = nullptr;
  TDict* thTp_ = nullptr;            // 'ThTp', parent 'TRot'
  TDict* tFrt_ = nullptr;            // 'TFrt', parent chain through the tasks
  TQueue spineQ_;                    // kernel lock
  uint32_t flags_ = 0;
  std::atomic<int> blocked_{0};      // read by threads that queue to this one
  int depth_ = 0;
  intptr_t turnKey_ = 0;             // 'Msg ' or 'MsgR' during a loop turn
  TString name_;
  TMonitor* forkMon_ = nullptr;      // held by the new thread until ReleaseFork
  intptr_t* forkResult_ = nullptr;
  void* threadData_ = nullptr;
  TObjMonitor* defMonitor_ = nullptr;
  TThread* defOwner_ = nullptr;
  ModuleData* curReceiver_ = nullptr;
  ModuleData* quitHandler_ = nullptr;
  uint32_t tickStart_ = 0;           // task-tick ticker
  void* timerWnd_ = nullptr;
  unsigned taskInterval_ = 0;
  ModuleData* yieldObj_ = nullptr;
  ModuleData* anchor_ = nullptr;     // a UI thread's anchor object
  TQueue inputQ_;                    // deferred user input (MSG records)
  int deferState_ = 0;               // 0 idle, 1 deferring, 2 watch shown, 3 busy notified
  uint32_t deferStart_ = 0;          // deferred-input ticker
  int32_t cursorX_ = 0, cursorY_ = 0;
  ModuleData* cursorNotify_ = nullptr;  // receives 'ThdC'
  TDict recursion_;                  // windows whose input passes while nested
  uint32_t busyEpochSeen_ = 0;
  int queueWarn_ = 0;                // kernel lock
};

// Saves the thread's loop depth, sets it, and puts it back when it goes.
class TMsgSetTop {
 public:
  explicit TMsgSetTop(int depth);
  ~TMsgSetTop() { Restore(); }
  TMsgSetTop(const TMsgSetTop&) = delete;
  TMsgSetTop& operator=(const TMsgSetTop&) = default;
  void Set(int depth);
  void Restore();

 private:
  int saved_;
};

// Starts a thread running fn(words) in task 'Task'; answers what it passes to
// ReleaseFork, or 0 when it ends without doing so.
intptr_t ForkW(uint32_t flags, const TString* name, TaskFn fn, const intptr_t* w);
template <class... A>
intptr_t Fork(uint32_t flags, const TString* name, TaskFn fn, A... a) {
  MsgWords m(a...);
  return ForkW(flags, name, fn, m.w);
}
template <class... A>
intptr_t ForkUI(const TString* name, TaskFn fn, A... a) {
  MsgWords m(a...);
  return ForkW(0x1101, name, fn, m.w);
}
// Lets the Fork that started the calling thread return value.
void ReleaseFork(intptr_t value);

// The user-activity count.
uint32_t MsgGetUIActivity();
// True for the first thread of the process, which advances the busy-cursor tick.
bool thdIsTimerThread(const TThread* t);

// The number of listed threads.
int thdCountThreads();
// The number of threads inside their destructor (out of their pools already).
int thdCountEnding();
// Suspends every listed thread but the caller, wherever it is and with what it
// holds (locks included): for a process about to end.
void thdSuspendOthers();
// Fills *out with the id, handle and name of the index-th listed thread (newest
// first): 1, or 0 past the end. A null out is a debug report.
int thdEnumThreads(int index, TThreadInfo* out);

// Monitor wait and wake of one thread; kernel lock held.
int thdWait(TThread* t, ModuleData* obj);
void thdRelease(TThread* t);

// The calling thread's TThread, or null.
TThread* Thread();

// Definition tables: 'TRot', 'ThTp', 'TFrt' or a task key.
int Define(intptr_t table, intptr_t key, intptr_t value);     // 0, or -1: no such task
int Undefine(intptr_t table, intptr_t key);                   // 0, or -1
intptr_t Lookup(intptr_t key, intptr_t table);                // the value or 0
inline intptr_t Lookup(intptr_t key) { return Lookup(key, "TFrt"_fc); }
TDict* TaskGetRootDict();
