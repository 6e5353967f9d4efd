// The message loop: turns, the task tick and the timer window.
#include "spine/debuglog.h"
#include "spine/kernel.h"
#include "windows/windows.h"

namespace {

const char16_t kTimerClass[] = u"Timer Window Class";
bool gTimerClassRegistered = false;

intptr_t loopInTask(const intptr_t*) {
  for (;;) Thread()->MsgBlock(0);
}


}  // namespace

TMsgSetTop::TMsgSetTop(int depth) : saved_(Thread()->depth_) { Thread()->depth_ = depth; }
void TMsgSetTop::Set(int depth) { Thread()->depth_ = depth; }
void TMsgSetTop::Restore() { Thread()->depth_ = saved_; }

intptr_t TThread::MsgLoop(intptr_t key) {
  TMsgSetTop top(0);
  for (;;) {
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
    turnKey_ = depth_ <= 1 ? "Msg "_fc : "MsgR"_fc;
    taskKey = turnKey_;
  }
  intptr_t r;
  try {
    r = TaskCall(taskKey, turnTask, this, wait ? 1 : 0);
  } catch (TExcept&) {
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
  if (wait) {
    spineQFlush();
  } else if (spineQCount()) {
    spineDoOne();
    did = 1;
  }
  MSG msg;
  if (wait || PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
    ModKernelEnter();
    MonRelease mr;
    mr.GiveUp(this);
    // Block only with the queue seen empty under the lock, so no push goes unwoken.
    bool mayWait = spineQ_.Count() == 0;
    if (mayWait) blocked_ = 1;
    ModKernelExit();
    if (mayWait || PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
      int r = GetMessage(&msg, nullptr, 0, 0);
      DEBUG_CHECK(r != -1);
      blocked_ = 0;
      if (r > 0) {
        DispatchMessage(&msg);
        did = 1;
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

void TThread::taskPoll() {
  if (depth_ <= 1) {
    TMsgSetTop top(depth_ + 1);
    TransThread("Task"_fc, "Task"_fc);
    tickStart_ = GetTickCount();
  }
}

int TThread::MsgCheck() {
  MSG msg;
  if (PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE)) return 1;
  ModKernelEnter();
  int n = static_cast<int>(spineQ_.Count());
  ModKernelExit();
  return n ? 1 : 0;
}

void TThread::MsgDelay(unsigned ms, intptr_t key) {
  uint32_t start = GetTickCount();
  UINT_PTR timer = 0;
  if (ms < taskInterval_ && timerWnd_)
    timer = SetTimer(static_cast<HWND>(timerWnd_), reinterpret_cast<UINT_PTR>(this) + 1, ms, nullptr);
  while (GetTickCount() - start < ms) MsgBlock(key);
  if (timer) KillTimer(static_cast<HWND>(timerWnd_), timer);
}

void TThread::msgInit() { timerOpen(); }

void TThread::timerOpen() {
  if (!gTimerClassRegistered) {
    WNDCLASS wc{};
    wc.lpfnWndProc = DefWindowProc;
    wc.lpszClassName = kTimerClass;
    if (!RegisterClass(&wc)) DEBUG_FAIL();
    gTimerClassRegistered = true;
  }
  if (!timerWnd_) {
    timerWnd_ = CreateWindow(kTimerClass, u"Timer Window", 0x80880000, 0, 0, 0, 0, nullptr, nullptr);
    if (!timerWnd_) DEBUG_FAIL();
  }
  SetTaskInterval(100);
}

void TThread::SetTaskInterval(unsigned ms) {
  if (ms && ms != taskInterval_) {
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
  SetTaskInterval(0);
  if (timerWnd_) DestroyWindow(static_cast<HWND>(timerWnd_));
  timerWnd_ = nullptr;
}
