// Per-thread message queues: posting, sending, retrieving and dispatching.
#include <algorithm>

#include "windows/internal.h"

namespace winimpl {

bool Filter::MatchesMessage(UINT msg) const {
  if (min == 0 && max == 0) return true;
  if (min <= max) return msg >= min && msg <= max;
  return msg >= min || msg <= max;  // a reversed range excludes (max, min)
}

bool Filter::MatchesWindow(uintptr_t win) const {
  if (threadOnly) return win == 0;
  if (hwnd == 0) return true;
  return win != 0 && IsSelfOrAncestor(hwnd, win);
}

namespace {

void Complete(const std::shared_ptr<SentMsg>& sm, LRESULT result, bool failed) {
  sm->result = result;
  sm->failed = failed;
  sm->done = true;
  sm->sender->cv.notify_all();
}

// Runs one message sent to self by another thread; false when none waits.
// Lock held on entry and exit, released around the window procedure.
bool HandleSent(Guard& g, Thread* self) {
  if (self->sent.empty()) return false;
  std::shared_ptr<SentMsg> sm = self->sent.front();
  self->sent.pop_front();
  Window* w = LookupWindow(sm->hwnd);
  if (!w || w->owner.get() != self) {
    Complete(sm, 0, true);
    return true;
  }
  WNDPROC proc = w->proc;
  g.unlock();
  LRESULT result;
  try {
    result = proc(ToHwnd(sm->hwnd), sm->message, sm->wParam, sm->lParam);
  } catch (...) {
    // A procedure left by unwinding (its thread being stopped) still answers
    // its sender, with a failure.
    g.lock();
    Complete(sm, 0, true);
    throw;
  }
  g.lock();
  Complete(sm, result, false);
  return true;
}

BOOL Post(Thread* t, uintptr_t hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (t->posted.size() >= kQueueLimit) return Fail<BOOL>(kErrQueueFull, 0);
  t->posted.push_back(QMsg{hwnd, msg, wParam, lParam, static_cast<DWORD>(NowMs())});
  t->cv.notify_all();
  return 1;
}

// GetMessage and PeekMessage: handles sent messages, then takes the first
// matching posted message, then WM_QUIT, input, WM_PAINT, then a due timer. Answers 1 with a
// message, 0 without one (only when !wait), -1 on error.
int Retrieve(MSG* out, HWND hwnd, UINT min, UINT max, bool remove, bool wait) {
  if (!out) return Fail(kErrInvalidParameter, -1);
  Thread* self = Self();
  Guard g(St().mu);
  Filter f;
  f.threadOnly = hwnd == reinterpret_cast<HWND>(intptr_t(-1));
  f.hwnd = f.threadOnly ? 0 : WinId(hwnd);
  f.min = min;
  f.max = max;
  for (;;) {
    if (f.hwnd) {
      Window* w = LookupWindow(f.hwnd);
      if (!w || w->owner.get() != self) return Fail(kErrInvalidWindow, -1);
    }
    if (HandleSent(g, self)) continue;
    for (auto it = self->posted.begin(); it != self->posted.end(); ++it) {
      if (!f.MatchesWindow(it->hwnd) || !f.MatchesMessage(it->message)) continue;
      *out = MSG{ToHwnd(it->hwnd), it->message, it->wParam, it->lParam, it->time, {0, 0}};
      if (remove) self->posted.erase(it);
      return 1;
    }
    uint64_t now = NowMs();
    if (self->quit) {
      *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(self->quitCode), 0,
                 static_cast<DWORD>(now), {0, 0}};
      if (remove) self->quit = false;
      return 1;
    }
    if (const UiHooks* ui = Ui(); ui && self->ui) {
      if (ui->input(g, self, f, remove, out) || ui->paint(self, f, out)) return 1;
    }
    if (TakeDueTimer(self, f, now, remove, out)) return 1;
    if (!wait) return 0;
    self->waitingMessage = true;
    St().idle.notify_all();
    SleepUntil(g, self, NextTimerDue(self, f));
    self->waitingMessage = false;
  }
}

}  // namespace

void PurgeWindowMessages(Thread* owner, uintptr_t win) {
  std::erase_if(owner->posted, [win](const QMsg& m) { return m.hwnd == win; });
  std::erase_if(owner->sent, [win](const std::shared_ptr<SentMsg>& sm) {
    if (sm->hwnd != win) return false;
    Complete(sm, 0, true);
    return true;
  });
}

void PostToTopWindows(UINT msg, WPARAM wParam, LPARAM lParam) {
  State& s = St();
  Guard g(s.mu);
  for (auto& [id, w] : s.windows)
    if (!w->parent && !w->destroying) Post(w->owner.get(), id, msg, wParam, lParam);
}

void DropQueue(Thread* t) {
  t->posted.clear();
  for (const std::shared_ptr<SentMsg>& sm : t->sent) Complete(sm, 0, true);
  t->sent.clear();
  t->quit = false;
}

}  // namespace winimpl

using namespace winimpl;

BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  State& s = St();
  Guard g(s.mu);
  auto it = s.threads.find(threadId);
  if (it == s.threads.end()) return Fail<BOOL>(kErrInvalidThread, 0);
  return Post(it->second.get(), 0, msg, wParam, lParam);
}

BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!hwnd) return PostThreadMessage(GetCurrentThreadId(), msg, wParam, lParam);
  Guard g(St().mu);
  Window* w = LookupWindow(WinId(hwnd));
  if (!w) return Fail<BOOL>(kErrInvalidWindow, 0);
  return Post(w->owner.get(), w->id, msg, wParam, lParam);
}

int GetMessage(MSG* msg, HWND hwnd, UINT min, UINT max) {
  int got = Retrieve(msg, hwnd, min, max, true, true);
  if (got < 0) return -1;
  Self()->last = *msg;
  return msg->message == WM_QUIT ? 0 : 1;
}

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT min, UINT max, UINT removeFlags) {
  bool remove = (removeFlags & PM_REMOVE) != 0;
  if (Retrieve(msg, hwnd, min, max, remove, false) <= 0) return 0;
  if (remove) Self()->last = *msg;
  return 1;
}

void PostQuitMessage(int code) {
  Thread* self = Self();
  Guard g(St().mu);
  self->quit = true;
  self->quitCode = code;
}

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Thread* self = Self();
  Guard g(St().mu);
  Window* w = LookupWindow(WinId(hwnd));
  if (!w) return Fail<LRESULT>(kErrInvalidWindow, 0);
  if (w->owner.get() == self) {
    WNDPROC proc = w->proc;
    g.unlock();
    return proc(hwnd, msg, wParam, lParam);
  }
  // Shared with the owner's queue: a sender unwound while it waits leaves a
  // message its receiver may still be running.
  auto sm = std::make_shared<SentMsg>(SentMsg{w->id, msg, wParam, lParam, SelfShared()});
  std::shared_ptr<Thread> owner = w->owner;
  owner->sent.push_back(sm);
  owner->cv.notify_all();
  // Serve messages sent to us meanwhile, so threads sending to each other go on.
  try {
    while (!sm->done) {
      if (!HandleSent(g, self)) self->cv.wait(g);
    }
  } catch (...) {
    // Unwound by a message we served: one not yet taken is withdrawn.
    std::erase(owner->sent, sm);
    throw;
  }
  if (sm->failed) return Fail<LRESULT>(kErrInvalidWindow, 0);
  return sm->result;
}

LRESULT DispatchMessage(const MSG* msg) {
  if (!msg) return Fail<LRESULT>(kErrInvalidParameter, 0);
  Thread* self = Self();
  Guard g(St().mu);
  if (msg->message == WM_TIMER && msg->lParam) {
    // Only a proc armed by a live timer of this thread is called.
    auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
    if (!IsTimerProc(self, WinId(msg->hwnd), msg->wParam, proc)) return 0;
    g.unlock();
    proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
    return 0;
  }
  if (!msg->hwnd) return 0;
  Window* w = LookupWindow(WinId(msg->hwnd));
  if (!w) return Fail<LRESULT>(kErrInvalidWindow, 0);
  if (w->owner.get() != self) return Fail<LRESULT>(kErrAccessDenied, 0);
  WNDPROC proc = w->proc;
  g.unlock();
  return proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}
