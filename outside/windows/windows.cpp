// Window classes, windows and their procedures. A HWND is a registry key, so a
// destroyed handle is simply not found.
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

Window* LookupWindow(uintptr_t id) {
  if (!id) return nullptr;
  State& s = St();
  auto it = s.windows.find(id);
  return it == s.windows.end() ? nullptr : it->second.get();
}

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

void DropWindows(Thread* t) {
  State& s = St();
  for (uintptr_t id : t->windows) s.windows.erase(id);
  t->windows.clear();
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
  if (s.nextAtom == 0) return Fail<ATOM>(kErrNoMemory, 0);  // atoms used up
  ATOM atom = s.nextAtom++;
  s.classes[name] = Class{atom, wc->style, wc->lpfnWndProc};
  return atom;
}

BOOL UnregisterClass(const char16_t* name) {
  if (!name) return Fail<BOOL>(kErrClassUnknown, 0);
  State& s = St();
  std::u16string key = Fold(name);
  Guard g(s.mu);
  auto it = s.classes.find(key);
  if (it == s.classes.end()) return Fail<BOOL>(kErrClassUnknown, 0);
  for (auto& entry : s.windows)
    if (entry.second->cls == it->second.atom) return Fail<BOOL>(kErrClassHasWindows, 0);
  s.classes.erase(it);
  return 1;
}

HWND CreateWindow(const char16_t* className, const char16_t* title, DWORD, int, int, int, int,
                  HWND parent, void* createParam) {
  if (!className) return Fail<HWND>(kErrNoClass, nullptr);
  std::shared_ptr<Thread> self = SelfShared();
  State& s = St();
  std::u16string key = Fold(className);
  HWND hwnd;
  WNDPROC proc;
  {
    Guard g(s.mu);
    auto it = s.classes.find(key);
    if (it == s.classes.end()) return Fail<HWND>(kErrNoClass, nullptr);
    if (parent) {
      Window* p = LookupWindow(WinId(parent));
      if (!p) return Fail<HWND>(kErrInvalidWindow, nullptr);
      if (p->owner != self) return Fail<HWND>(kErrAccessDenied, nullptr);
    }
    auto w = std::make_unique<Window>();
    w->id = s.nextWindow;
    s.nextWindow += 2;
    w->owner = self;
    w->proc = proc = it->second.proc;
    w->cls = it->second.atom;
    w->parent = WinId(parent);
    if (title) w->title = title;
    hwnd = ToHwnd(w->id);
    self->windows.insert(w->id);
    s.windows[w->id] = std::move(w);
  }
  if (proc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(createParam)) == -1) {
    DestroyWindow(hwnd);
    return nullptr;
  }
  return IsWindow(hwnd) ? hwnd : nullptr;
}

BOOL DestroyWindow(HWND hwnd) {
  Thread* self = Self();
  State& s = St();
  uintptr_t id = WinId(hwnd);
  Guard g(s.mu);
  Window* w = LookupWindow(id);
  if (!w) return Fail<BOOL>(kErrInvalidWindow, 0);
  if (w->owner.get() != self) return Fail<BOOL>(kErrAccessDenied, 0);
  if (w->destroying) return 1;  // already under way further up the stack
  w->destroying = true;
  KillWindowTimers(self, id);
  PurgeWindowMessages(self, id);
  WNDPROC proc = w->proc;
  g.unlock();
  proc(hwnd, WM_DESTROY, 0, 0);
  // Children go after their parent has seen WM_DESTROY.
  for (;;) {
    g.lock();
    uintptr_t child = 0;
    for (uintptr_t other : self->windows) {
      Window* c = LookupWindow(other);
      if (c && c->parent == id && !c->destroying) {
        child = other;
        break;
      }
    }
    g.unlock();
    if (!child) break;
    DestroyWindow(ToHwnd(child));
  }
  g.lock();
  // WM_DESTROY may have posted to it or armed timers.
  KillWindowTimers(self, id);
  PurgeWindowMessages(self, id);
  self->windows.erase(id);
  s.windows.erase(id);
  return 1;
}

HWND GetActiveWindow() { return nullptr; }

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
    if (w->parent || (atom && w->cls != atom) || (title && w->title != title)) continue;
    if (!found || id < found) found = id;
  }
  if (!found) return Fail<HWND>(kErrInvalidWindow, nullptr);
  return ToHwnd(found);
}

BOOL IsWindow(HWND hwnd) {
  Guard g(St().mu);
  return LookupWindow(WinId(hwnd)) != nullptr;
}

LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM, LPARAM) {
  if (msg == WM_CLOSE) DestroyWindow(hwnd);
  return 0;
}

LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value) {
  Guard g(St().mu);
  Window* w = LookupWindow(WinId(hwnd));
  if (!w) return Fail<LONG_PTR>(kErrInvalidWindow, 0);
  if (index != GWLP_USERDATA) return Fail<LONG_PTR>(kErrInvalidIndex, 0);
  LONG_PTR old = w->userData;
  w->userData = value;
  return old;
}

LONG_PTR GetWindowLongPtr(HWND hwnd, int index) {
  Guard g(St().mu);
  Window* w = LookupWindow(WinId(hwnd));
  if (!w) return Fail<LONG_PTR>(kErrInvalidWindow, 0);
  if (index != GWLP_USERDATA) return Fail<LONG_PTR>(kErrInvalidIndex, 0);
  return w->userData;
}

DWORD GetWindowThreadId(HWND hwnd) {
  Guard g(St().mu);
  Window* w = LookupWindow(WinId(hwnd));
  if (!w) return Fail<DWORD>(kErrInvalidWindow, 0);
  return w->owner->id;
}
