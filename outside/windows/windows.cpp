// Window classes, windows and their procedures. A HWND is an id of the one
// handle table, so a destroyed or other kind of handle is simply not found.
#include <atomic>

#include "windows/internal.h"

namespace winimpl {

namespace {

// Class names compare without ASCII case.
std::u16string Fold(const char16_t* name) {
  std::u16string s(name);
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

}  // namespace

// Takes no lock, so the caller must hold the core lock. The pointer is good only while the window
// stays in the table; code that unlocks has to look the id up again.
Window* LookupWindow(uintptr_t id) {
  if (!id) return nullptr;
  State& s = St();
  auto it = s.windows.find(id);
  return it == s.windows.end() ? nullptr : it->second.get();
}

// A window counts as its own ancestor. Id 0 or a parent that is gone ends the walk with false.
// Lock held by the caller, as for LookupWindow.
bool IsSelfOrAncestor(uintptr_t w, uintptr_t win) {
  // Parents are older than their children, so the chain ends.
  while (win) {
    if (win == w) return true;
    Window* x = LookupWindow(win);
    if (!x) return false;
    win = x->parent;
  }
  return false;
}

// Drops a thread's windows without sending any message. The hooks detach while the Window still
// exists, and the set is cleared only after the loop because the loop walks it.
void DropWindows(Thread* t) {
  State& s = St();
  const UiHooks* ui = Ui();
  for (uintptr_t id : t->windows) {
    auto it = s.windows.find(id);
    if (it == s.windows.end()) continue;
    if (ui && it->second->ui) ui->detach(it->second.get());
    s.windows.erase(it);
    FreeHandleId(id);
  }
  t->windows.clear();
}

namespace {
std::atomic<const UiHooks*> gUi{nullptr};
}  // namespace

// The release store pairs with the acquire load in Ui, so a thread that sees the pointer also sees
// the filled-in table behind it.
void InstallUiHooks(const UiHooks* hooks) { gUi.store(hooks, std::memory_order_release); }
const UiHooks* Ui() { return gUi.load(std::memory_order_acquire); }

HWND MakeWindow(const char16_t* className, const CreateArgs& a) {
  if (!className) return Fail<HWND>(kErrNoClass, nullptr);
  std::shared_ptr<Thread> self = SelfShared();
  State& s = St();
  const UiHooks* ui = Ui();
  std::u16string key = Fold(className);
  HWND hwnd;
  WNDPROC proc;
  {
    // The lock covers only the checks and the table entry; it ends before any window procedure
    // runs.
    Guard g(s.mu);
    auto it = s.classes.find(key);
    if (it == s.classes.end()) return Fail<HWND>(kErrNoClass, nullptr);
    if (a.parent) {
      Window* p = LookupWindow(WinId(a.parent));
      if (!p) return Fail<HWND>(kErrInvalidWindow, nullptr);
      // A parent must belong to the calling thread. DestroyWindow relies on this, as it looks for
      // children only among its own thread's windows.
      if (p->owner != self) return Fail<HWND>(kErrAccessDenied, nullptr);
    }
    uintptr_t id = NewHandleId(HandleKind::kWindow);
    if (!id) return Fail<HWND>(kErrNoMemory, nullptr);
    auto w = std::make_unique<Window>();
    w->id = id;
    w->owner = self;
    // The procedure is also kept in a local so it can be called after the lock is gone.
    w->proc = proc = it->second.proc;
    w->cls = it->second.atom;
    w->parent = WinId(a.parent);
    w->style = a.style;
    w->exStyle = a.exStyle;
    w->ctrlId = reinterpret_cast<LONG_PTR>(a.menu);
    if (a.title) w->title = a.title;
    // The window is not in any table yet, so on refusal only the id needs giving back; the
    // unique_ptr frees the rest.
    if (ui && !ui->attach(w.get(), it->second, a)) {
      FreeHandleId(id);
      return nullptr;
    }
    hwnd = ToHwnd(w->id);
    self->windows.insert(w->id);
    s.windows[w->id] = std::move(w);
  }
  // Without hooks, creation is just WM_CREATE, and an answer of -1 refuses the window.
  bool made = ui ? ui->create(hwnd, a)
                 : proc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(a.createParam)) != -1;
  if (!made) {
    DestroyWindow(hwnd);
    return nullptr;
  }
  // The procedure may have destroyed the window during a creation that reported success, so the
  // handle is checked before it is returned.
  return IsWindow(hwnd) ? hwnd : nullptr;
}

}  // namespace winimpl

using namespace winimpl;

ATOM RegisterClass(const WNDCLASS* wc) {
  if (!wc || !wc->lpfnWndProc || !wc->lpszClassName || !*wc->lpszClassName)
    return Fail<ATOM>(kErrInvalidParameter, 0);
  State& s = St();
  std::u16string name = Fold(wc->lpszClassName);
  Guard g(s.mu);
  if (s.classes.count(name)) return Fail<ATOM>(kErrClassExists, 0);
  // Refusing here also keeps 0 from being handed out as an atom; FindWindow uses 0 to mean any
  // class.
  if (s.nextAtom == 0) return Fail<ATOM>(kErrNoMemory, 0);  // atoms used up
  ATOM atom = s.nextAtom++;
  s.classes[name] = Class{atom, wc->style, wc->lpfnWndProc, wc->lpszClassName};
  return atom;
}

BOOL UnregisterClass(const char16_t* name) {
  if (!name) return Fail<BOOL>(kErrClassUnknown, 0);
  State& s = St();
  std::u16string key = Fold(name);
  Guard g(s.mu);
  auto it = s.classes.find(key);
  if (it == s.classes.end()) return Fail<BOOL>(kErrClassUnknown, 0);
  // Windows refer to their class by atom, so the class must stay while one of them is left.
  for (auto& entry : s.windows)
    if (entry.second->cls == it->second.atom) return Fail<BOOL>(kErrClassHasWindows, 0);
  s.classes.erase(it);
  return 1;
}

HWND CreateWindow(const char16_t* className, const char16_t* title, DWORD style, int x, int y,
                  int w, int h, HWND parent, void* createParam) {
  return MakeWindow(className,
                    CreateArgs{0, title, style, x, y, w, h, parent, nullptr, nullptr, createParam});
}

// Runs in three stages: mark the window and clear its timers and messages under the lock, send
// WM_DESTROY and destroy dependents without it, then lock again to remove the record. The window
// stays findable until the last stage, so handlers can still use its handle. Only the owner thread
// may call it.
BOOL DestroyWindow(HWND hwnd) {
  Thread* self = Self();
  State& s = St();
  uintptr_t id = WinId(hwnd);
  Guard g(s.mu);
  Window* w = LookupWindow(id);
  if (!w) return Fail<BOOL>(kErrInvalidWindow, 0);
  if (w->owner.get() != self) return Fail<BOOL>(kErrAccessDenied, 0);
  // Stops recursion when a WM_DESTROY handler calls DestroyWindow on the same window.
  if (w->destroying) return 1;  // already under way further up the stack
  w->destroying = true;
  KillWindowTimers(self, id);
  PurgeWindowMessages(self, id);
  const UiHooks* ui = Ui();
  // The hooks and the window procedure call back into functions that take this lock, so it must be
  // free here.
  g.unlock();
  if (ui) ui->destroying(hwnd);
  SendMessage(hwnd, WM_DESTROY, 0, 0);
  // Children and owned windows go after their parent has seen WM_DESTROY.
  for (;;) {
    // Each round searches again from the start, because destroying a child changes self->windows
    // and would invalidate the iterator. Windows already being destroyed are skipped:
    // DestroyWindow returns at once for them, so picking one would repeat forever.
    g.lock();
    uintptr_t child = 0;
    for (uintptr_t other : self->windows) {
      Window* c = LookupWindow(other);
      if (c && (c->parent == id || c->ownerWindow == id) && !c->destroying) {
        child = other;
        break;
      }
    }
    g.unlock();
    if (!child) break;
    DestroyWindow(ToHwnd(child));
  }
  if (ui) ui->destroyed(hwnd);
  g.lock();
  // WM_DESTROY may have posted to it or armed timers.
  KillWindowTimers(self, id);
  PurgeWindowMessages(self, id);
  self->windows.erase(id);
  auto it = s.windows.find(id);
  // Detach needs the Window, so it comes before the erase that frees it; the id is released last.
  if (ui && it->second->ui) ui->detach(it->second.get());
  s.windows.erase(it);
  FreeHandleId(id);
  return 1;
}

HWND GetActiveWindow() {
  const UiHooks* ui = Ui();
  return ui ? ui->activeWindow() : nullptr;
}

HWND FindWindow(const char16_t* className, const char16_t* title) {
  State& s = St();
  Guard g(s.mu);
  ATOM atom = 0;
  if (className) {
    auto it = s.classes.find(Fold(className));
    if (it == s.classes.end()) return Fail<HWND>(kErrClassUnknown, nullptr);
    atom = it->second.atom;
  }
  uintptr_t found = 0;
  for (auto& [id, w] : s.windows) {
    // Only windows without a parent are considered. A null class or title matches anything, and
    // titles compare exactly.
    if (w->parent || (atom && w->cls != atom) || (title && w->title != title)) continue;
    // The lowest id wins, so the result does not depend on the table's order.
    if (!found || id < found) found = id;
  }
  if (!found) return Fail<HWND>(kErrInvalidWindow, nullptr);
  return ToHwnd(found);
}

BOOL IsWindow(HWND hwnd) {
  Guard g(St().mu);
  return LookupWindow(WinId(hwnd)) != nullptr;
}

LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Handled before the hooks, so closing works the same with or without a UI layer.
  if (msg == WM_CLOSE) {
    DestroyWindow(hwnd);
    return 0;
  }
  const UiHooks* ui = Ui();
  return ui ? ui->defProc(hwnd, msg, wParam, lParam) : 0;
}

namespace {

// The word at index of w; false for an index windows do not have.
bool WindowWord(Window* w, int index, LONG_PTR** word) {
  switch (index) {
    case GWLP_USERDATA: *word = &w->userData; return true;
    case GWLP_ID: *word = &w->ctrlId; return true;
    // Exposes the procedure pointer as an integer word, so the shared read and write code can
    // treat it like the others.
    case GWLP_WNDPROC: *word = reinterpret_cast<LONG_PTR*>(&w->proc); return true;
    default: return false;
  }
}

}  // namespace

LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value) {
  Guard g(St().mu);
  Window* w = LookupWindow(WinId(hwnd));
  if (!w) return Fail<LONG_PTR>(kErrInvalidWindow, 0);
  LONG_PTR* word;
  if (index == GWL_STYLE || index == GWL_EXSTYLE) {
    // Styles can be changed only from the owner thread; the other words have no such check.
    if (w->owner.get() != Self()) return Fail<LONG_PTR>(kErrAccessDenied, 0);
    DWORD& field = index == GWL_STYLE ? w->style : w->exStyle;
    STYLESTRUCT st{field, DWORD(value)};
    g.unlock();
    // The procedure may change the new styles while they change.
    SendMessage(hwnd, WM_STYLECHANGING, WPARAM(index), reinterpret_cast<LPARAM>(&st));
    g.lock();
    // The handler ran unlocked and may have destroyed the window, so the earlier pointer and the
    // field reference are not used again.
    w = LookupWindow(WinId(hwnd));
    if (!w) return Fail<LONG_PTR>(kErrInvalidWindow, 0);
    DWORD& now = index == GWL_STYLE ? w->style : w->exStyle;
    // Reads the old style afresh, as the handler may have changed it by a nested call.
    // WM_STYLECHANGED and the return value then report what was really replaced.
    st.styleOld = now;
    now = st.styleNew;
    g.unlock();
    SendMessage(hwnd, WM_STYLECHANGED, WPARAM(index), reinterpret_cast<LPARAM>(&st));
    return LONG_PTR(st.styleOld);
  }
  if (!WindowWord(w, index, &word)) return Fail<LONG_PTR>(kErrInvalidIndex, 0);
  // A null procedure is refused, as the next message would call through it.
  if (index == GWLP_WNDPROC && !value) return Fail<LONG_PTR>(kErrInvalidParameter, 0);
  LONG_PTR old = *word;
  *word = value;
  return old;
}

LONG_PTR GetWindowLongPtr(HWND hwnd, int index) {
  Guard g(St().mu);
  Window* w = LookupWindow(WinId(hwnd));
  if (!w) return Fail<LONG_PTR>(kErrInvalidWindow, 0);
  // Reading is open to any thread, unlike setting a style.
  if (index == GWL_STYLE) return LONG_PTR(w->style);
  if (index == GWL_EXSTYLE) return LONG_PTR(w->exStyle);
  LONG_PTR* word;
  if (!WindowWord(w, index, &word)) return Fail<LONG_PTR>(kErrInvalidIndex, 0);
  return *word;
}

// Calls the procedure directly on the current thread, with no lock taken and no check of hwnd.
LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!proc) return Fail<LRESULT>(kErrInvalidParameter, 0);
  return proc(hwnd, msg, wParam, lParam);
}

DWORD GetWindowThreadId(HWND hwnd) {
  Guard g(St().mu);
  Window* w = LookupWindow(WinId(hwnd));
  if (!w) return Fail<DWORD>(kErrInvalidWindow, 0);
  return w->owner->id;
}
