// Window-system wrappers: the UTF-16 forms of the window system's calls.
#include "footing/footing_ui.h"

// Hands each call on to the window system's own and returns its answer unchanged, so handles,
// ownership and the last error are as after the direct call. Nothing is kept between calls.
ATOM URegisterClass(const WNDCLASS* wc) { return RegisterClassW(wc); }

BOOL UUnregisterClass(const char16_t* classNameOrAtom, HANDLE instance) {
  return UnregisterClassW(classNameOrAtom, instance);
}

HWND UCreateWindowEx(DWORD exStyle, const char16_t* classNameOrAtom, const char16_t* title, DWORD style,
                     int x, int y, int w, int h, HWND parent, HMENU menu, HANDLE instance,
                     void* createParam) {
  return CreateWindowExW(exStyle, classNameOrAtom, title, style, x, y, w, h, parent, menu, instance,
                         createParam);
}

// As UCreateWindowEx with an extended style of 0.
HWND UCreateWindow(const char16_t* classNameOrAtom, const char16_t* title, DWORD style, int x, int y,
                   int w, int h, HWND parent, HMENU menu, HANDLE instance, void* createParam) {
  return CreateWindowExW(0, classNameOrAtom, title, style, x, y, w, h, parent, menu, instance, createParam);
}

// Returns once the window has handled the message, so lParam may point to the caller's locals;
// with UPostMessage, which only queues it, it may not.
LRESULT USendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return SendMessage(hwnd, msg, wParam, lParam);
}

BOOL UPostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return PostMessage(hwnd, msg, wParam, lParam);
}

BOOL USetWindowText(HWND hwnd, const char16_t* text) { return SetWindowTextW(hwnd, text); }

// Answers the value replaced. A 0 may be that value or a failure; only the last error, cleared
// beforehand, tells them apart.
LONG_PTR USetWindowLong(HWND hwnd, int index, LONG_PTR value) { return SetWindowLongPtr(hwnd, index, value); }

LONG_PTR UGetWindowLong(HWND hwnd, int index) { return GetWindowLongPtr(hwnd, index); }

LONG_PTR USetClassLong(HWND hwnd, int index, LONG_PTR value) { return SetClassLongPtrW(hwnd, index, value); }

LONG_PTR UGetClassLong(HWND hwnd, int index) { return GetClassLongPtrW(hwnd, index); }

BOOL USystemParametersInfo(UINT action, UINT uiParam, void* param, UINT winIni) {
  return SystemParametersInfoW(action, uiParam, param, winIni);
}

HMODULE UGetModuleHandle(const char16_t* name) { return GetModuleHandleW(name); }

// Takes a literal nullptr, for the module of the program's own executable.
HMODULE UGetModuleHandle(std::nullptr_t) { return GetModuleHandleW(nullptr); }

// Counts a reference on the module, which UGetModuleHandle does not.
HMODULE ULoadLibrary(const char16_t* name) { return LoadLibraryW(name); }

FARPROC UGetProcAddress(HMODULE module, const char* name) { return GetProcAddress(module, name); }
