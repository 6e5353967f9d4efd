// windows: the Win32 window-message layer stand-in. Threads, events, one
// message queue per thread, window classes and procedures, timers.
#pragma once

#include <cstdint>

// ---- Types ------------------------------------------------------------------
typedef void* HANDLE;
typedef struct HWND__* HWND;
typedef struct HDC__* HDC;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int BOOL;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef intptr_t LONG_PTR;
typedef uint16_t ATOM;
typedef uintptr_t UINT_PTR;
typedef uintptr_t ULONG_PTR;

struct POINT {
  int32_t x, y;
};

struct RECT {
  int32_t left, top, right, bottom;
};

struct SIZE {
  int32_t cx, cy;
};

typedef DWORD COLORREF;
typedef struct HRGN__* HRGN;

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void (*TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

struct WNDCLASS {
  UINT style;
  WNDPROC lpfnWndProc;
  const char16_t* lpszClassName;
  const char16_t* lpszMenuName = nullptr;  // kept for the record; windows have no menus here
};

struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  const char* lpszClassName;
  const char* lpszMenuName = nullptr;
};

typedef struct HMENU__* HMENU;

// ---- Menus (the items; showing them is the window layer's) -------------------
#define MF_BYCOMMAND 0x0000u
#define MF_STRING 0x0000u
#define MF_ENABLED 0x0000u
#define MF_UNCHECKED 0x0000u
#define MF_GRAYED 0x0001u
#define MF_DISABLED 0x0002u
#define MF_CHECKED 0x0008u
#define MF_POPUP 0x0010u
#define MF_OWNERDRAW 0x0100u
#define MF_BYPOSITION 0x0400u
#define MF_SEPARATOR 0x0800u
#define MF_DEFAULT 0x1000u
#define MF_SYSMENU 0x2000u
// A new menu bar or pop-up menu (null when handles run out).
HMENU CreateMenu();
HMENU CreatePopupMenu();
// Destroys a menu and its sub-menus. False (1401) for a menu that is not live.
BOOL DestroyMenu(HMENU menu);
// Inserts an item before position (past the end: appended). With MF_POPUP
// idOrPopup is a sub-menu, else the command id; item is the text, or the item
// data with MF_OWNERDRAW. False (1401) for a bad menu or sub-menu.
BOOL InsertMenuW(HMENU menu, UINT position, UINT flags, UINT_PTR idOrPopup, const char16_t* item);
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR idOrPopup, const char16_t* item);
// Replaces an item (by position, or by command id in the menu and its
// sub-menus). False (1401) for a bad menu, (1456) when the item is missing.
BOOL ModifyMenuW(HMENU menu, UINT item, UINT flags, UINT_PTR idOrPopup, const char16_t* text);
// Takes an item out, leaving a sub-menu alive. Errors as ModifyMenuW.
BOOL RemoveMenu(HMENU menu, UINT item, UINT flags);
// Set an item's MF_CHECKED or MF_GRAYED and answer its previous one; -1 when
// the item is missing, (1401) for a bad menu.
DWORD CheckMenuItem(HMENU menu, UINT item, UINT check);
BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable);
// MF_ bits of an item (a sub-menu's count of items in the high byte); -1 when
// missing, (1401) for a bad menu.
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
// The number of items; -1 (1401) for a bad menu.
int GetMenuItemCount(HMENU menu);
// The default (bold) item, by position or command id; -1 for none. False or -1
// (1401) for a bad menu, (1456) for a missing item.
BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition);
UINT GetMenuDefaultItem(HMENU menu, UINT byPosition, UINT flags);
// The command id at position; -1 for a sub-menu, a separator or a missing item.
UINT GetMenuItemID(HMENU menu, int position);
// Copies the item's text (UTF-8) cut to max - 1 bytes; answers its length, 0
// for a separator, an owner-drawn or a missing item.
int GetMenuStringA(HMENU menu, UINT item, char* text, int max, UINT flags);
// The sub-menu of the item at position; null for another item or a bad menu (1401).
HMENU GetSubMenu(HMENU menu, int position);

// ---- Constants --------------------------------------------------------------
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_TIMER 0x0113
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_USER 0x0400

#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu

#define CREATE_SUSPENDED 0x00000004u
#define GWLP_WNDPROC (-4)
#define GWLP_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)
#define WM_STYLECHANGING 0x007C
#define WM_STYLECHANGED 0x007D
#define WM_NCDESTROY 0x0082

// WM_STYLECHANGING/WM_STYLECHANGED: lParam points here; a WM_STYLECHANGING
// handler may change styleNew.
struct STYLESTRUCT {
  DWORD styleOld;
  DWORD styleNew;
};

// ---- Threads ----------------------------------------------------------------
// Starts fn(arg) on a new thread; CREATE_SUSPENDED holds it until ResumeThread.
// Answers a handle (signalled when the thread ends) and *id, or null (87: null fn).
HANDLE BeginThread(unsigned (*fn)(void*), void* arg, DWORD flags, DWORD* id);
// Releases a thread held by CREATE_SUSPENDED or by SuspendThread. Answers the
// previous suspend count (0 when it was running), or 0xFFFFFFFF (6: bad handle).
DWORD ResumeThread(HANDLE thread);
// Stops a running thread, wherever it is, until ResumeThread has been called as
// often; returns once it has stopped. Answers the previous suspend count, or
// 0xFFFFFFFF (6: bad handle or ended thread, 87: the calling thread or one
// that has not started running).
DWORD SuspendThread(HANDLE thread);
// The calling thread's id: small, nonzero, never reused in the process.
DWORD GetCurrentThreadId();
// A new handle to the calling thread, signalled when it ends; close it with CloseHandle.
HANDLE OpenCurrentThread();
// *code receives the thread's exit code, or 259 while it runs. False (6) on a bad handle.
BOOL GetExitCodeThread(HANDLE thread, DWORD* code);

// ---- Events and handles -----------------------------------------------------
// Answers a new event; an auto-reset event releases one waiter, then resets.
HANDLE CreateEvent(BOOL manualReset, BOOL initialState);
// A named event is shared by every process of the same state folder (see
// NAMEDEVENTS.md); null name: as CreateEvent. An event of that name that
// exists already is opened (its kinds kept) with the last error 183, else the
// last error is 0. Null (3) without a state folder, (87) for an empty name.
HANDLE CreateEventW(void* attributes, BOOL manualReset, BOOL initialState, const char16_t* name);
// Opens a named event some process holds open; null (2) when none does.
HANDLE OpenEventW(DWORD access, BOOL inherit, const char16_t* name);
// Signals or clears an event. False (6) when h is not an event handle.
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);
// Waits up to ms (INFINITE: no limit) for an event or a thread handle.
// Answers WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED (6: bad handle).
DWORD WaitForSingleObject(HANDLE h, DWORD ms);
// Releases a handle; a thread's resources go once it has ended and its last
// handle is closed. False (6) for an unknown or closed handle.
BOOL CloseHandle(HANDLE h);

// ---- Message queues ---------------------------------------------------------
// A filter of GetMessage/PeekMessage takes messages of hwnd and its children
// (null: any, (HWND)-1: those with no window) within [min, max] (0, 0: any).
// Messages sent from other threads are handled while a thread looks or waits.

// Queues a message with no window to thread threadId. False when the thread
// is unknown or has ended (1444) or its queue is full (1816).
BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
// Queues a message to hwnd's thread (null: the calling thread's).
// False for an invalid window (1400) or a full queue (1816).
BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Messages come in this order: sent from other threads, posted, WM_QUIT, input,
// WM_PAINT, WM_TIMER (input and WM_PAINT only in programs with the window layer).
// Waits for and removes a message passing the filter. Answers 0 for WM_QUIT,
// -1 on error (1400: filter window not the caller's, 87: null msg), else 1.
int GetMessage(MSG* msg, HWND hwnd, UINT min, UINT max);
// Like GetMessage without waiting: false when no message passes the filter.
// PM_REMOVE takes the message, PM_NOREMOVE leaves it queued.
BOOL PeekMessage(MSG* msg, HWND hwnd, UINT min, UINT max, UINT removeFlags);
// Calls msg->hwnd's procedure, or a live timer's TIMERPROC for WM_TIMER, and
// answers its result; 0 when nothing ran (1400: bad window, 5: not the owner).
LRESULT DispatchMessage(const MSG* msg);
// Makes the calling thread's GetMessage answer WM_QUIT (wParam = code) once
// no posted message passes its filter.
void PostQuitMessage(int code);
// Runs hwnd's procedure on its owner thread and answers the result; the caller
// serves messages sent to it meanwhile. 0 (1400) if the window is or goes invalid.
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// ---- Windows ----------------------------------------------------------------
// Registers a class by name, ignoring case. Answers its atom, or 0 (1410: name
// taken, 87: no name or procedure).
ATOM RegisterClass(const WNDCLASS* wc);
// False when the class is unknown (1411) or still has windows (1412).
BOOL UnregisterClass(const char16_t* name);
// Makes a window of the calling thread, sending WM_CREATE with lParam =
// createParam (a -1 answer refuses); with the window layer linked, Win32's
// creation messages with a CREATESTRUCTW instead. Null (1407: unknown class,
// 1400/5: bad parent).
HWND CreateWindow(const char16_t* className, const char16_t* title, DWORD style,
                  int x, int y, int w, int h, HWND parent, void* createParam);
// On the owner thread: sends WM_DESTROY, destroys children, kills timers, drops
// queued messages; the handle is then invalid. False (1400, 5: not the owner).
BOOL DestroyWindow(HWND hwnd);
// The oldest top-level window of the class and title (null: any), or null
// (1411: unknown class, 1400: no such window).
HWND FindWindow(const char16_t* className, const char16_t* title);
// The calling thread's active window; null without the window layer.
HWND GetActiveWindow();
// True while hwnd names a live window (also during its WM_DESTROY).
BOOL IsWindow(HWND hwnd);
// Default handling: WM_CLOSE destroys the window; the window layer, when a
// program links it, handles the rest as Win32 does; else answers 0.
LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Sets or reads a window word: GWLP_USERDATA, GWLP_ID, GWLP_WNDPROC (not null),
// GWL_STYLE and GWL_EXSTYLE (set only by the owner thread, sending
// WM_STYLECHANGING and WM_STYLECHANGED). Set answers the previous value.
// 0 on failure (1400: invalid window, 1413: other index, 87: null procedure, 5).
LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtr(HWND hwnd, int index);
// Calls proc (a subclass's saved procedure) with the message; 0 (87) for null.
LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// The id of the thread owning hwnd, or 0 (1400).
DWORD GetWindowThreadId(HWND hwnd);

// ---- Windows: wide forms with atoms, ANSI forms (wndex.cpp) ---------------------
// A class name below 0x10000 is the atom RegisterClass answered. ANSI names
// are code page 1252. A child's menu argument is its id (GWLP_ID); instances
// are accepted and not used.

// RegisterClass after refusing an atom as the new class's name (87).
ATOM RegisterClassW(const WNDCLASS* wc);
ATOM RegisterClassA(const WNDCLASSA* wc);
// UnregisterClass by name or atom (1411 for an unknown atom).
BOOL UnregisterClassW(const char16_t* classNameOrAtom, HANDLE instance);
BOOL UnregisterClassA(const char* classNameOrAtom, HANDLE instance);
// CreateWindow by class name or atom (1407 for an unknown atom).
HWND CreateWindowExW(DWORD exStyle, const char16_t* classNameOrAtom, const char16_t* title,
                     DWORD style, int x, int y, int w, int h, HWND parent, HMENU menu,
                     HANDLE instance, void* createParam);
HWND CreateWindowExA(DWORD exStyle, const char* classNameOrAtom, const char* title, DWORD style,
                     int x, int y, int w, int h, HWND parent, HMENU menu, HANDLE instance,
                     void* createParam);
// The same as the forms without A.
LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
int GetMessageA(MSG* msg, HWND hwnd, UINT min, UINT max);
LRESULT DispatchMessageA(const MSG* msg);
// The process-wide number of a message name (ignoring case), from 0xC000 up;
// 0 (87) for no name.
UINT RegisterWindowMessageA(const char* name);

// ---- Timers -----------------------------------------------------------------
// A timer fires on its owner thread only, as WM_TIMER (wParam id, lParam proc)
// made when no posted message passes the filter; missed periods coalesce.

// Arms a timer every ms (at least 10). With hwnd it replaces (hwnd, id), answering id
// (1 for 0); else a thread timer, answering its id. 0 on failure (1400, 5: not the owner).
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT ms, TIMERPROC proc);
// Stops a timer of the calling thread. False when there is none (87), or
// (1400, 5) as SetTimer.
BOOL KillTimer(HWND hwnd, UINT_PTR id);

// ---- Time -------------------------------------------------------------------
// Milliseconds from the clock all timeouts and timers use (monotonic unless replaced).
DWORD GetTickCount();
// Replaces the clock (null: the monotonic one). nowMs runs with the library's
// lock held and must not call the library.
void WinSetClock(uint64_t (*nowMs)());
// Wakes every waiting thread to re-evaluate timers and deadlines against the clock.
void WinClockChanged();

// ---- Errors -----------------------------------------------------------------
// The calling thread's last error code, set by failing calls.
DWORD GetLastError();
void SetLastError(DWORD code);
