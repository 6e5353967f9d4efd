// Window and thread timers. WM_TIMER is never queued: it is made when the
// owner looks for a message and a timer is due, so missed periods coalesce.
#include <algorithm>

#include "windows/internal.h"

namespace winimpl {

namespace {

// Keeps timers in a list on each thread's record and works out which one is due. SetTimer and
// KillTimer edit the calling thread's list under the core lock, while TakeDueTimer builds a
// WM_TIMER from the list and NextTimerDue gives the earliest time one that passes the filter falls
// due. The functions that are handed a Thread pointer take no lock themselves.
constexpr UINT kMinPeriod = 10;
constexpr UINT kMaxPeriod = 0x7FFFFFFF;

Timer* FindTimer(Thread* t, uintptr_t hwnd, UINT_PTR id) {
  for (Timer& tm : t->timers)
    if (tm.hwnd == hwnd && tm.id == id) return &tm;
  return nullptr;
}

bool Matches(const Timer& tm, const Filter& f) {
  return f.MatchesMessage(WM_TIMER) && f.MatchesWindow(tm.hwnd);
}

}  // namespace

void KillWindowTimers(Thread* owner, uintptr_t win) {
  std::erase_if(owner->timers, [win](const Timer& tm) { return tm.hwnd == win; });
}

bool TakeDueTimer(Thread* t, const Filter& f, uint64_t now, bool remove, MSG* out) {
  Timer* best = nullptr;
  // The timer overdue longest wins; on a tie the earlier one in the list stays.
  for (Timer& tm : t->timers)
    if (tm.due <= now && Matches(tm, f) && (!best || tm.due < best->due)) best = &tm;
  if (!best) return false;
  *out = MSG{ToHwnd(best->hwnd), WM_TIMER, best->id, reinterpret_cast<LPARAM>(best->proc),
             static_cast<DWORD>(now), {0, 0}};
  // Moves due past now in whole periods, keeping its phase. With due 100, period 10 and now 135 it
  // adds 10 * (35 / 10 + 1) = 40, giving 140. SetTimer's minimum period keeps the divisor above
  // zero.
  if (remove) best->due += best->period * ((now - best->due) / best->period + 1);
  return true;
}

uint64_t NextTimerDue(Thread* t, const Filter& f) {
  uint64_t next = kNever;
  for (const Timer& tm : t->timers)
    if (Matches(tm, f)) next = std::min(next, tm.due);
  return next;
}

bool IsTimerProc(Thread* t, uintptr_t hwnd, UINT_PTR id, TIMERPROC proc) {
  Timer* tm = FindTimer(t, hwnd, id);
  return tm && tm->proc == proc;
}

}  // namespace winimpl

using namespace winimpl;

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT ms, TIMERPROC proc) {
  Thread* self = Self();
  State& s = St();
  Guard g(s.mu);
  uintptr_t win = WinId(hwnd);
  if (win) {
    Window* w = LookupWindow(win);
    if (!w) return Fail<UINT_PTR>(kErrInvalidWindow, 0);
    if (w->owner.get() != self) return Fail<UINT_PTR>(kErrAccessDenied, 0);
  }
  uint64_t period = std::clamp(ms, kMinPeriod, kMaxPeriod);
  uint64_t due = NowMs() + period;
  // A window timer with id 0 is stored under 0 but answers 1, since 0 means failure.
  UINT_PTR answer = win ? (id ? id : 1) : id;
  Timer* tm = win || id ? FindTimer(self, win, id) : nullptr;
  if (!tm) {
    // Without a window, an id that matches no timer is replaced by a fresh one, so the caller must
    // use the answer.
    if (!win) answer = id = s.nextTimerId++;
    self->timers.push_back(Timer{win, id, period, due, proc});
  } else {
    tm->period = period;
    tm->due = due;
    tm->proc = proc;
  }
  return answer;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  Thread* self = Self();
  Guard g(St().mu);
  uintptr_t win = WinId(hwnd);
  if (win) {
    Window* w = LookupWindow(win);
    if (!w) return Fail<BOOL>(kErrInvalidWindow, 0);
    if (w->owner.get() != self) return Fail<BOOL>(kErrAccessDenied, 0);
  }
  Timer* tm = FindTimer(self, win, id);
  if (!tm) return Fail<BOOL>(kErrInvalidParameter, 0);
  self->timers.erase(self->timers.begin() + (tm - self->timers.data()));
  return 1;
}
