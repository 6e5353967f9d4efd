// Window calls that take class atoms, and their ANSI forms.
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "windows/internal.h"
#include "windows/winsys.h"

namespace {

// Adapts window calls whose class may be an atom, or whose text is ANSI, to the wide, name-based
// calls beneath them. A pointer value below 0x10000 is taken as an atom and must not be read as
// text; null falls in that range too. Atoms are turned into names through the shared class table
// under its lock, and the ANSI forms widen their strings first. Registered message names are kept
// apart, in a list with its own lock.
bool IsAtom(const void* name) { return reinterpret_cast<uintptr_t>(name) < 0x10000; }

// The registered (folded) name of a class atom, or empty.
std::u16string NameOfAtom(const void* atom) {
  ATOM a = ATOM(reinterpret_cast<uintptr_t>(atom));
  winimpl::State& s = winimpl::St();
  winimpl::Guard g(s.mu);
  // The name is returned as a copy, so callers can use it after the lock is released.
  for (const auto& c : s.classes)
    if (c.second.atom == a) return c.first;
  return {};
}


}  // namespace

ATOM RegisterClassW(const WNDCLASS* wc) {
  if (wc && IsAtom(wc->lpszClassName)) return winimpl::Fail<ATOM>(winimpl::kErrInvalidParameter, 0);
  return RegisterClass(wc);
}

ATOM RegisterClassA(const WNDCLASSA* wc) {
  if (!wc || IsAtom(wc->lpszClassName)) return winimpl::Fail<ATOM>(winimpl::kErrInvalidParameter, 0);
  // Both wide texts are locals because the class record only points at them; they must last until
  // RegisterClass returns. A menu atom goes through unconverted.
  winimpl::WideText name(wc->lpszClassName),
      menu(IsAtom(wc->lpszMenuName) ? nullptr : wc->lpszMenuName);
  WNDCLASS w{wc->style, wc->lpfnWndProc, name.get(),
             IsAtom(wc->lpszMenuName) ? reinterpret_cast<const char16_t*>(wc->lpszMenuName)
                                      : menu.get()};
  return RegisterClass(&w);
}

BOOL UnregisterClassW(const char16_t* name, HANDLE) {
  if (!IsAtom(name)) return UnregisterClass(name);
  std::u16string n = NameOfAtom(name);
  return n.empty() ? winimpl::Fail<BOOL>(winimpl::kErrClassUnknown, 0) : UnregisterClass(n.c_str());
}

BOOL UnregisterClassA(const char* name, HANDLE instance) {
  if (IsAtom(name)) return UnregisterClassW(reinterpret_cast<const char16_t*>(name), instance);
  return UnregisterClass(winimpl::WideText(name).get());
}

HWND CreateWindowExW(DWORD exStyle, const char16_t* cls, const char16_t* title, DWORD style,
                     int x, int y, int w, int h, HWND parent, HMENU menu, HANDLE instance,
                     void* createParam) {
  // Declared outside the branch because cls may point into it until MakeWindow returns.
  std::u16string n;
  if (IsAtom(cls)) {
    n = NameOfAtom(cls);
    if (n.empty()) return winimpl::Fail<HWND>(winimpl::kErrNoClass, nullptr);
    cls = n.c_str();
  }
  return winimpl::MakeWindow(cls, winimpl::CreateArgs{exStyle, title, style, x, y, w, h, parent,
                                                       menu, instance, createParam});
}

HWND CreateWindowExA(DWORD exStyle, const char* cls, const char* title, DWORD style, int x, int y,
                     int w, int h, HWND parent, HMENU menu, HANDLE instance, void* createParam) {
  // An atom is passed on as it is, leaving CreateWindowExW to look it up; only a real name is
  // widened.
  winimpl::WideText t(title), c(IsAtom(cls) ? nullptr : cls);
  const char16_t* name = IsAtom(cls) ? reinterpret_cast<const char16_t*>(cls) : c.get();
  return CreateWindowExW(exStyle, name, t.get(), style, x, y, w, h, parent, menu, instance,
                         createParam);
}

LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

int GetMessageA(MSG* msg, HWND hwnd, UINT min, UINT max) { return GetMessage(msg, hwnd, min, max); }

LRESULT DispatchMessageA(const MSG* msg) { return DispatchMessage(msg); }

UINT RegisterWindowMessageA(const char* name) {
  // Guards the names registered so far, numbered from 0xC000 in order.
  static std::mutex mu;
  static std::vector<std::string> names;
  if (!name || !*name) return winimpl::Fail<UINT>(winimpl::kErrInvalidParameter, 0);
  std::string folded(name);
  // Names differing only in ASCII case share a number. The cast matters because tolower is
  // undefined for negative char values other than EOF.
  for (char& c : folded) c = char(tolower(static_cast<unsigned char>(c)));
  std::lock_guard<std::mutex> g(mu);
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == folded) return UINT(0xC000 + i);
  // Names are never removed, so an index stays a valid number for the life of the process. The
  // limit keeps results within 0xC000 to 0xFFFF: the third name gets 0xC002, the 0x4000th gets
  // 0xFFFF.
  if (names.size() >= 0x4000) return winimpl::Fail<UINT>(winimpl::kErrInvalidParameter, 0);
  names.push_back(folded);
  return UINT(0xC000 + names.size() - 1);
}
