// The message loop: turns, the task tick and the timer window.
#include <atomic>
#include <mutex>

#include "spine/debuglog.h"
#include "spine/progstate.h"
#include "spine/kernel.h"
#include "windows/windows.h"

// Ticks of the timer thread and the user's activity; read by all threads without a lock.
std::atomic<uint32_t> gTick{0};
std::atomic<uint32_t> gLastActivityTick{0};
// Raised by taskPoll while the user is idle; CurPollWatch compares it with the value its thread
// last saw.
std::atomic<uint32_t> gBusyEpoch{0};
std::atomic<uint32_t> gUIActivity{0};

namespace {

const char16_t kTimerClass[] = u"Timer Window Class";
std::once_flag gTimerClassOnce;  // registers the timer windows' class once
constexpr uint32_t kDeferDelayMs = 100;

enum : UINT {
  kMouseActivate = 0x21, kNcHitTest = 0x84, kNcMouseMove = 0xA0,
  kNcLDown = 0xA1, kNcLUp = 0xA2, kNcLDbl = 0xA3, kNcRDown = 0xA4, kNcRUp = 0xA5, kNcRDbl = 0xA6,
  kNcMDown = 0xA7, kNcMUp = 0xA8, kNcMDbl = 0xA9,
  kKeyDown = 0x100, kKeyUp = 0x101, kChar = 0x102, kDeadChar = 0x103, kSysKeyDown = 0x104, kSysKeyUp = 0x105,
  kSysChar = 0x106, kSysDeadChar = 0x107, kSysCommand = 0x112,
  kMouseMove = 0x200, kLDown = 0x201, kLUp = 0x202, kLDbl = 0x203, kRDown = 0x204, kRUp = 0x205, kRDbl = 0x206,
  kMDown = 0x207, kMUp = 0x208, kMDbl = 0x209,
};

// User input: presses always; releases too when upsToo is 0.
bool msgTstUser(const MSG* m, bool upsToo) {
  switch (m->message) {
    case kMouseActivate: case kNcHitTest: case kNcLDown: case kNcLDbl: case kNcRDown: case kNcRDbl:
    case kNcMDown: case kNcMDbl: case kKeyDown: case kChar: case kSysKeyDown: case kSysChar: case kSysCommand:
    case kLDown: case kLDbl: case kRDown: case kRDbl: case kMDown: case kMDbl:
      return true;
    case kNcLUp: case kNcRUp: case kNcMUp: case kKeyUp: case kDeadChar: case kSysKeyUp: case kSysDeadChar:
    case kLUp: case kRUp: case kMUp:
      return !upsToo;
    // Mouse moves land here, so they are not held back as user input.
    default:
      return false;
  }
}

intptr_t loopInTask(const intptr_t*) {
  for (;;) Thread()->MsgBlock(0);
}


}  // namespace

TMsgSetTop::TMsgSetTop(int depth) : saved_(Thread()->depth_) { Thread()->depth_ = depth; }
void TMsgSetTop::Set(int depth) { Thread()->depth_ = depth; }
void TMsgSetTop::Restore() { Thread()->depth_ = saved_; }

intptr_t TThread::MsgLoop(intptr_t key) {
  // From depth 0 the next turn runs at depth 1, which counts as top level and may deliver held
  // input.
  TMsgSetTop top(0);
  for (;;) {
    // loopInTask has no normal exit, so an answer of 0 simply starts the loop again.
    intptr_t r = TaskCall(key, loopInTask);
    if (r) return r;
  }
}

int TThread::MsgBlock(intptr_t key) { return msgTurn(key, true); }

int TThread::MsgPoll(intptr_t key) { return msgTurn(key, false); }

intptr_t TThread::turnTask(const intptr_t* w) { return FromWord<TThread*>(w[0])->msgHelper(w[1] != 0); }

int TThread::msgTurn(intptr_t key, bool wait) {
  int savedDepth = depth_;
  intptr_t savedKey = turnKey_;
  ++depth_;
  intptr_t taskKey = key;
  if (!key) {
    // Without a caller's key, the task key tells a top-level turn from a nested one.
    turnKey_ = depth_ <= 1 ? "Msg "_fc : "MsgR"_fc;
    taskKey = turnKey_;
  }
  intptr_t r;
  try {
    r = TaskCall(taskKey, turnTask, this, wait ? 1 : 0);
  } catch (TExcept&) {
    // Without this a throw would leave the depth raised, and later top-level turns would pass for
    // nested ones and hold back input. The throw can also come while blocked_ is set.
    depth_ = savedDepth;
    turnKey_ = savedKey;
    blocked_ = 0;
    throw;
  }
  depth_ = savedDepth;
  turnKey_ = savedKey;
  return static_cast<int>(r);
}

int TThread::msgHelper(bool wait) {
  int did = 0;
  // A waiting turn drains the spine queue, while a poll runs at most one entry.
  if (wait) {
    while (spineDoOne()) did = 1;
  } else if (spineDoOne()) {
    did = 1;
  }
  if (depth_ <= 1) {
    msgSetDeferred(false);
    MSG queued;
    // Held input goes out one message a turn, ahead of new window messages. It survives only if
    // the deferral stayed below state 2, since msgSetDeferred(false) empties the queue otherwise.
    if (inputQ_.RemoveFront(&queued)) {
      msgDispatch(&queued);
      return 1;
    }
  } else if (deferState_ != 3 && (flags_ & (kThDeferUserInput | kThDeferAllInput))) {
    msgSetDeferred(true);
  }
  MSG msg;
  // A poll with no window message skips giving up and retaking the monitor.
  if (wait || PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
    ModKernelEnter();
    MonRelease mr;
    mr.GiveUp(this);
    // Block only with the queue seen empty under the lock, so no push goes unwoken,
    // and only when nothing ran: a message handled above found no wake to end the wait.
    bool mayWait = !did && spineQ_.Count() == 0;
    if (mayWait) blocked_ = 1;
    ModKernelExit();
    // When waiting is not allowed, GetMessage is called only if a message is already there, so it
    // does not block.
    if (mayWait || PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
      int r = GetMessage(&msg, nullptr, 0, 0);
      DEBUG_CHECK(r != -1);
      blocked_ = 0;
      // GetMessage answers 0 for the quit message and -1 on error; neither is dispatched.
      if (r > 0) {
        did = 1;
        if (depth_ < 2 || !msgTstDefer(&msg)) {
          if (msg.message == kMouseMove || msg.message == kNcMouseMove) msgUpdateCursorPos(&msg);
          msgDispatch(&msg);
        } else if (deferState_ <= 1) {
          // A true answer means the message did not fit, so the queue grows by 5 and the add is
          // tried again.
          while (inputQ_.AddToEnd(&msg)) {
            size_t before = inputQ_.GetSize();
            inputQ_.SetSize(before + 5);
            if (before == 95)
              DebugLogf(0x203, "msgQResize: thread \"%s\": message queue got too large (now %~d)", &name_,
                        inputQ_.GetSize());
          }
        }
      }
    }
    ModKernelEnter();
    blocked_ = 0;
    mr.Restore(this);
    ModKernelExit();
  }
  if (taskInterval_ && GetTickCount() - tickStart_ >= taskInterval_) {
    taskPoll();
    did = 1;
  }
  return did;
}

bool TThread::msgTstDefer(const void* p) const {
  auto* m = static_cast<const MSG*>(p);
  // Windows registered through MsgRecurse get their input even in nested turns, whatever the defer
  // flags say.
  if (MsgTstRecurse(m->hwnd)) return false;
  if (flags_ & kThDeferAllInput) return true;
  // Passing false makes releases count too, so a release is held back along with its press and
  // cannot overtake it.
  if ((flags_ & kThDeferUserInput) && msgTstUser(m, false)) {
    if (m->message != kSysCommand) ++gUIActivity;
    return true;
  }
  return false;
}

void TThread::msgDispatch(const void* p) {
  auto* m = static_cast<const MSG*>(p);
  bool ui = (flags_ & kThUI) != 0;
  if (ui && msgTstUser(m, true)) {
    if (m->message != kSysCommand) ++gUIActivity;
    // The input that brings up the login is used up by it and does not reach its window.
    if (UserLoginNeeded()) {
      UserLogin();
      CurActive();
      return;
    }
  }
  DispatchMessage(m);
  if (ui) CurActive();
}

void TThread::msgSetDeferred(bool on) {
  if (on) {
    // Deferral starts quietly. If a nested turn enters state 1 at 1000 ms, one at 1060 changes
    // nothing and one at 1100 moves to state 3 and notifies. State 2 skips the delay.
    if (deferState_ == 0) {
      deferStart_ = GetTickCount();
      deferState_ = 1;
    } else if (deferState_ == 2 || (deferState_ == 1 && GetTickCount() - deferStart_ >= kDeferDelayMs)) {
      deferState_ = 3;
      if (cursorNotify_) cursorNotify_->send("ThdC"_fc, &cursorX_, 1);
    }
    return;
  }
  // A short deferral keeps its held input for msgHelper to deliver; a longer one discards it
  // below.
  if (deferState_ == 1) {
    deferState_ = 0;
  } else if (deferState_ >= 2) {
    // Must be 0 before CurReset, whose notification derives its last argument from this state.
    deferState_ = 0;
    MSG drop;
    while (inputQ_.RemoveFront(&drop)) {
    }
    CurReset();
  }
}

void TThread::msgUpdateCursorPos(const void* p) {
  if (!(flags_ & kThUI)) return;
  int32_t x = 0, y = 0;
  // A null message resets the position to 0,0 and notifies even if nothing moved.
  if (p) {
    auto* m = static_cast<const MSG*>(p);
    // The message's screen point: a client-area move carries client coordinates.
    x = m->pt.x;
    y = m->pt.y;
    if (x == cursorX_ && y == cursorY_) return;
  }
  cursorX_ = x;
  cursorY_ = y;
  if (cursorNotify_) cursorNotify_->send("ThdC"_fc, &cursorX_, deferState_ > 1 ? 1 : 0);
}

void TThread::MsgRecurse(void* hwnd, int flag) {
  if (flag) {
    recursion_.Define(ToWord(hwnd), 1);
  } else {
    recursion_.Undefine(ToWord(hwnd));
  }
}

int TThread::MsgTstRecurse(void* hwnd) const { return hwnd && recursion_.Lookup(ToWord(hwnd)) ? 1 : 0; }

void TThread::CurPollWatch() {
  uint32_t epoch = gBusyEpoch.load();
  if (epoch == busyEpochSeen_) return;
  // Each epoch is acted on once per thread.
  busyEpochSeen_ = epoch;
  if (flags_ & kThUI) deferState_ = 2;
}

void TThread::CurActive() {
  gLastActivityTick = gTick.load();
  busyEpochSeen_ = gBusyEpoch.load();
}

void TThread::CurReset() {
  busyEpochSeen_ = gBusyEpoch.load();
  msgUpdateCursorPos(nullptr);
}

void TThread::CurSetWatch() {
  if (deferState_ == 3) return;
  deferState_ = 3;
  if (cursorNotify_) cursorNotify_->send("ThdC"_fc, &cursorX_, 1);
}

uint32_t MsgGetUIActivity() { return gUIActivity.load(); }

void TThread::taskPoll() {
  if (thdIsTimerThread(this)) {
    uint32_t tick = ++gTick;
    // With the last activity at tick 10, ticks 11 and 12 pass and tick 13 raises the epoch, as
    // does each later tick until CurActive runs.
    if (tick - gLastActivityTick.load() > 2) ++gBusyEpoch;
  }
  if (depth_ <= 1) {
    // Turns run by the 'Task' handlers then count as nested, so they cannot start another 'Task'
    // broadcast.
    TMsgSetTop top(depth_ + 1);
    TransThread("Task"_fc, "Task"_fc);
    // Taken after the broadcast, so slow handlers do not make the next one due at once.
    tickStart_ = GetTickCount();
  }
}

int TThread::MsgCheck() {
  CurPollWatch();
  // From state 2 on the next top-level turn discards held input, so it is not reported as work.
  if (depth_ == 0 && deferState_ <= 1 && inputQ_.Count()) return 1;
  MSG msg;
  if (PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE)) return 1;
  ModKernelEnter();
  int n = static_cast<int>(spineQ_.Count());
  ModKernelExit();
  return n ? 1 : 0;
}

void TThread::MsgDelay(unsigned ms, intptr_t key) {
  // The unsigned difference survives a wrap of the tick count: from 0xFFFFFFF0 to 0x54 it is 100.
  uint32_t start = GetTickCount();
  UINT_PTR timer = 0;
  // Without a tick due first (or without a timer window) our own timer ends the wait.
  auto* wnd = static_cast<HWND>(timerWnd_);
  // With a 100 ms interval, a delay of 30 sets its own timer, while 250 relies on the ticks. The
  // id is the address plus 1 because the plain address names the interval timer, which SetTimer
  // would otherwise replace.
  if (ms && (!taskInterval_ || ms < taskInterval_ || !wnd))
    timer = SetTimer(wnd, wnd ? reinterpret_cast<UINT_PTR>(this) + 1 : 0, ms, nullptr);
  while (GetTickCount() - start < ms) MsgBlock(key);
  if (timer) KillTimer(wnd, timer);
}

void TThread::msgInit() { timerOpen(); }

void TThread::timerOpen() {
  // The window class is shared by the process, while each thread makes its own window.
  std::call_once(gTimerClassOnce, [] {
    WNDCLASS wc{};
    wc.lpfnWndProc = DefWindowProc;
    wc.lpszClassName = kTimerClass;
    if (!RegisterClass(&wc)) DEBUG_FAIL();
  });
  if (!timerWnd_) {
    timerWnd_ = CreateWindow(kTimerClass, u"Timer Window", 0x80880000, 0, 0, 0, 0, nullptr, nullptr);
    if (!timerWnd_) DEBUG_FAIL();
  }
  SetTaskInterval(100);
}

void TThread::SetTaskInterval(unsigned ms) {
  if (ms && ms != taskInterval_) {
    // Stays set even if SetTimer fails, so msgHelper still runs taskPoll on any turn that comes
    // late enough.
    taskInterval_ = ms;
    tickStart_ = GetTickCount();
    if (!timerWnd_ || !SetTimer(static_cast<HWND>(timerWnd_), reinterpret_cast<UINT_PTR>(this), ms, nullptr))
      DebugLogf(0x202, "TThread::timerOpen: SetTimer failed, error %~d", GetLastError());
  } else if (!ms) {
    if (taskInterval_ && timerWnd_) KillTimer(static_cast<HWND>(timerWnd_), reinterpret_cast<UINT_PTR>(this));
    taskInterval_ = 0;
  }
}

void TThread::timerClose() {
  // The timer is stopped while its window still exists.
  SetTaskInterval(0);
  if (timerWnd_) DestroyWindow(static_cast<HWND>(timerWnd_));
  timerWnd_ = nullptr;
}
