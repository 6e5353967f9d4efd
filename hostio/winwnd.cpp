// The Windows layer's window and message members.
#include "hostio/internal.h"
#include "hostio/runtime.h"

namespace hostio {

namespace {


// Registers window classes, creates windows and passes messages through the wide or the ANSI Win32
// call, as IsNT() decides each time. A name pointer below 0x10000, null included, counts as an
// atom and is handed on without being dereferenced. Wide calls use the string's own units, while
// ANSI calls need an AnsiName that outlives the call.
bool IsAtom(const void* p) { return reinterpret_cast<uintptr_t>(p) < 0x10000; }

// A name for a call: the string's own units, or the atom passed through.
const char16_t* WideName(const TPCString* s) {
  return IsAtom(s) ? reinterpret_cast<const char16_t*>(s) : s->Data();
}

// An ANSI copy of a name for one call; an atom passes through.
class AnsiName {
 public:
  // Opens the ANSI buffer on a private copy, as the caller's string is const; an atom skips this
  // because it points at no string.
  explicit AnsiName(const TPCString* s) : atom_(IsAtom(s)), raw_(s) {
    if (!atom_) {
      copy_ = *s;
      text_ = copy_.ReadBufferAnsi();
    }
  }
  ~AnsiName() {
    if (!atom_) copy_.CloseBufferAnsi();
  }
  const char* get() const { return atom_ ? reinterpret_cast<const char*>(raw_) : text_; }

 private:
  bool atom_;
  const TPCString* raw_;
  TPCString copy_;
  const char* text_ = nullptr;
};

}  // namespace

// The result is the new class atom, or 0 on failure, the reverse of UUnregisterClass, where 0 is
// success.
int URegisterClass(const UWndClass* wc) {
  if (IsNT()) {
    WNDCLASS w{wc->style, wc->wndProc, WideName(wc->className), WideName(wc->menuName)};
    return RegisterClassW(&w);
  }
  AnsiName cls(wc->className), menu(wc->menuName);
  WNDCLASSA a{wc->style, wc->wndProc, cls.get(), menu.get()};
  return RegisterClassA(&a);
}

int UUnregisterClass(const TPCString* className, HANDLE instance) {
  // The unnamed AnsiName lives to the end of the full expression, so its text lasts through the
  // call.
  BOOL ok = IsNT() ? UnregisterClassW(WideName(className), instance)
                   : UnregisterClassA(AnsiName(className).get(), instance);
  return ok ? 0 : LastErr();
}

HWND UCreateWindowEx(uint32_t exStyle, const TPCString* className, const TPCString* windowName,
                     uint32_t style, int x, int y, int width, int height, HWND parent, HMENU menu,
                     HANDLE instance, void* param) {
  // An atom would be dereferenced by Data() below, so it counts as no title, just as null does.
  const TPCString* title = IsAtom(windowName) ? nullptr : windowName;
  if (IsNT())
    return CreateWindowExW(exStyle, WideName(className), title ? title->Data() : nullptr, style, x,
                           y, width, height, parent, menu, instance, param);
  AnsiName cls(className);
  TPCString none;
  AnsiName name(title ? title : &none);
  return CreateWindowExA(exStyle, cls.get(), title ? name.get() : nullptr, style, x, y, width,
                         height, parent, menu, instance, param);
}

HWND UCreateWindow(const TPCString* className, const TPCString* windowName, uint32_t style, int x,
                   int y, int width, int height, HWND parent, HMENU menu, HANDLE instance,
                   void* param) {
  return UCreateWindowEx(0, className, windowName, style, x, y, width, height, parent, menu,
                         instance, param);
}

LRESULT UDefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return IsNT() ? DefWindowProc(hwnd, msg, wParam, lParam)
                : DefWindowProcA(hwnd, msg, wParam, lParam);
}

// As in Win32, 0 means WM_QUIT and -1 an error, so a message loop has to test for more than 0.
int UGetMessage(MSG* msg, HWND hwnd, UINT min, UINT max) {
  return IsNT() ? GetMessage(msg, hwnd, min, max) : GetMessageA(msg, hwnd, min, max);
}

LRESULT UDispatchMessage(const MSG* msg) {
  return IsNT() ? DispatchMessage(msg) : DispatchMessageA(msg);
}

}  // namespace hostio
