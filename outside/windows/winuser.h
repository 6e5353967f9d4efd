// The window layer (windows_ui): the window tree and its geometry, input,
// painting and the system's measures. Windows, their messages and classes
// are the core's (windows.h); this adds what a shown window does.
#pragma once

#include "windows/windows.h"

typedef struct HCURSOR__* HCURSOR;

// ---- Styles -------------------------------------------------------------------
#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_MINIMIZE 0x20000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CLIPSIBLINGS 0x04000000u
#define WS_CLIPCHILDREN 0x02000000u
#define WS_MAXIMIZE 0x01000000u
#define WS_CAPTION 0x00C00000u
#define WS_BORDER 0x00800000u
#define WS_DLGFRAME 0x00400000u
#define WS_VSCROLL 0x00200000u
#define WS_HSCROLL 0x00100000u
#define WS_SYSMENU 0x00080000u
#define WS_THICKFRAME 0x00040000u
#define WS_MINIMIZEBOX 0x00020000u
#define WS_MAXIMIZEBOX 0x00010000u
#define WS_TABSTOP 0x00010000u
#define WS_OVERLAPPEDWINDOW \
  (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)

#define WS_EX_DLGMODALFRAME 0x00000001u
#define WS_EX_NOPARENTNOTIFY 0x00000004u
#define WS_EX_TOPMOST 0x00000008u
#define WS_EX_MDICHILD 0x00000040u
#define WS_EX_TOOLWINDOW 0x00000080u
#define WS_EX_WINDOWEDGE 0x00000100u
#define WS_EX_CLIENTEDGE 0x00000200u

#define CS_VREDRAW 0x0001u
#define CS_HREDRAW 0x0002u
#define CS_DBLCLKS 0x0008u
#define CS_OWNDC 0x0020u

#define CW_USEDEFAULT ((int)0x80000000)

// ---- Messages -----------------------------------------------------------------
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETREDRAW 0x000B
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_PAINT 0x000F
#define WM_ERASEBKGND 0x0014
#define WM_SHOWWINDOW 0x0018
#define WM_ACTIVATEAPP 0x001C
#define WM_CANCELMODE 0x001F
#define WM_SETCURSOR 0x0020
#define WM_MOUSEACTIVATE 0x0021
#define WM_CHILDACTIVATE 0x0022
#define WM_GETMINMAXINFO 0x0024
#define WM_WINDOWPOSCHANGING 0x0046
#define WM_WINDOWPOSCHANGED 0x0047
#define WM_NCCREATE 0x0081
#define WM_NCCALCSIZE 0x0083
#define WM_NCHITTEST 0x0084
#define WM_NCPAINT 0x0085
#define WM_NCACTIVATE 0x0086
#define WM_NCMOUSEMOVE 0x00A0
#define WM_NCLBUTTONDOWN 0x00A1
#define WM_NCLBUTTONUP 0x00A2
#define WM_NCLBUTTONDBLCLK 0x00A3
#define WM_NCRBUTTONDOWN 0x00A4
#define WM_NCRBUTTONUP 0x00A5
#define WM_NCRBUTTONDBLCLK 0x00A6
#define WM_NCMBUTTONDOWN 0x00A7
#define WM_NCMBUTTONUP 0x00A8
#define WM_NCMBUTTONDBLCLK 0x00A9
#define WM_DEADCHAR 0x0103
#define WM_SYSKEYDOWN 0x0104
#define WM_SYSKEYUP 0x0105
#define WM_SYSCHAR 0x0106
#define WM_LBUTTONDBLCLK 0x0203
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_RBUTTONDBLCLK 0x0206
#define WM_MBUTTONDOWN 0x0207
#define WM_MBUTTONUP 0x0208
#define WM_MBUTTONDBLCLK 0x0209
#define WM_MOUSEWHEEL 0x020A
#define WM_PARENTNOTIFY 0x0210
#define WM_CAPTURECHANGED 0x0215
#define WM_QUERYOPEN 0x0013
#define WM_SYSCOMMAND 0x0112
#define WM_SIZING 0x0214
#define WM_MOVING 0x0216
#define WM_ENTERSIZEMOVE 0x0231
#define WM_EXITSIZEMOVE 0x0232
#define WM_DROPFILES 0x0233
#define WM_MDIDESTROY 0x0221
#define WM_MDIACTIVATE 0x0222
#define WM_MDINEXT 0x0224
#define WM_MDITILE 0x0226
#define WM_MDIICONARRANGE 0x0228

// WM_SYSCOMMAND commands (wParam & 0xFFF0; the low bits are the layer's).
#define SC_SIZE 0xF000
#define SC_MOVE 0xF010
#define SC_MINIMIZE 0xF020
#define SC_MAXIMIZE 0xF030
#define SC_NEXTWINDOW 0xF040
#define SC_PREVWINDOW 0xF050
#define SC_CLOSE 0xF060
#define SC_MOUSEMENU 0xF090
#define SC_KEYMENU 0xF100
#define SC_RESTORE 0xF120

// WM_MOVING and WM_SIZING: lParam points to the proposed window rectangle, in
// the parent's client coordinates (screen for a top-level); the window may
// change it. WM_SIZING's wParam: the edge dragged.
#define WMSZ_LEFT 1
#define WMSZ_RIGHT 2
#define WMSZ_TOP 3
#define WMSZ_TOPLEFT 4
#define WMSZ_TOPRIGHT 5
#define WMSZ_BOTTOM 6
#define WMSZ_BOTTOMLEFT 7
#define WMSZ_BOTTOMRIGHT 8

#define WA_INACTIVE 0
#define WA_ACTIVE 1
#define WA_CLICKACTIVE 2
#define MA_ACTIVATE 1
#define MA_ACTIVATEANDEAT 2
#define MA_NOACTIVATE 3
#define MA_NOACTIVATEANDEAT 4

#define SIZE_RESTORED 0
#define SIZE_MINIMIZED 1
#define SIZE_MAXIMIZED 2

#define MK_LBUTTON 0x0001
#define MK_RBUTTON 0x0002
#define MK_SHIFT 0x0004
#define MK_CONTROL 0x0008
#define MK_MBUTTON 0x0010
#define WHEEL_DELTA 120

// WM_NCHITTEST answers.
#define HTERROR (-2)
#define HTTRANSPARENT (-1)
#define HTNOWHERE 0
#define HTCLIENT 1
#define HTCAPTION 2
#define HTSYSMENU 3
#define HTMENU 5
#define HTMINBUTTON 8
#define HTMAXBUTTON 9
#define HTLEFT 10
#define HTRIGHT 11
#define HTTOP 12
#define HTTOPLEFT 13
#define HTTOPRIGHT 14
#define HTBOTTOM 15
#define HTBOTTOMLEFT 16
#define HTBOTTOMRIGHT 17
#define HTBORDER 18
#define HTCLOSE 20

// ---- Virtual keys -------------------------------------------------------------
#define VK_LBUTTON 0x01
#define VK_RBUTTON 0x02
#define VK_MBUTTON 0x04
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_CAPITAL 0x14
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_PRIOR 0x21
#define VK_NEXT 0x22
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_INSERT 0x2D
#define VK_DELETE 0x2E
#define VK_F1 0x70
#define VK_F4 0x73
#define VK_F6 0x75
#define VK_F10 0x79
#define VK_F12 0x7B

// ---- Positions and shows ------------------------------------------------------
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOW 5
#define SW_SHOWNA 8
#define SW_SHOWNOACTIVATE 4
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_RESTORE 9

#define SWP_NOSIZE 0x0001u
#define SWP_NOMOVE 0x0002u
#define SWP_NOZORDER 0x0004u
#define SWP_NOREDRAW 0x0008u
#define SWP_NOACTIVATE 0x0010u
#define SWP_FRAMECHANGED 0x0020u
#define SWP_SHOWWINDOW 0x0040u
#define SWP_HIDEWINDOW 0x0080u
#define SWP_NOCOPYBITS 0x0100u
#define SWP_NOOWNERZORDER 0x0200u

#define HWND_TOP ((HWND)0)
#define HWND_BOTTOM ((HWND)1)
#define HWND_TOPMOST ((HWND)-1)
#define HWND_NOTOPMOST ((HWND)-2)

#define GW_HWNDFIRST 0
#define GW_HWNDLAST 1
#define GW_HWNDNEXT 2
#define GW_HWNDPREV 3
#define GW_OWNER 4
#define GW_CHILD 5

#define GCLP_HCURSOR (-12)
#define GCLP_HICON (-14)
#define GCLP_HBRBACKGROUND (-10)
#define GCL_STYLE (-26)
#define GCLP_WNDPROC (-24)

// ---- Redraw, measures, beeps --------------------------------------------------
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXVSCROLL 2
#define SM_CYHSCROLL 3
#define SM_CYCAPTION 4
#define SM_CXBORDER 5
#define SM_CYBORDER 6
#define SM_CXDLGFRAME 7
#define SM_CYDLGFRAME 8
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CXCURSOR 13
#define SM_CYCURSOR 14
#define SM_CYMENU 15
#define SM_CXFULLSCREEN 16
#define SM_CYFULLSCREEN 17
#define SM_CXMIN 28
#define SM_CYMIN 29
#define SM_CXSIZE 30
#define SM_CYSIZE 31
#define SM_CXFRAME 32
#define SM_CYFRAME 33
#define SM_CXDOUBLECLK 36
#define SM_CYDOUBLECLK 37
#define SM_CXEDGE 45
#define SM_CYEDGE 46
#define SM_CXSMICON 49
#define SM_CYSMICON 50
#define SM_CXMINTRACK 34
#define SM_CYMINTRACK 35
#define SM_CXMINIMIZED 57
#define SM_CYMINIMIZED 58
#define SM_CXMAXTRACK 59
#define SM_CYMAXTRACK 60
#define SM_CXDRAG 68
#define SM_CYDRAG 69
#define SM_MOUSEWHEELPRESENT 75

#define SPI_GETWORKAREA 0x0030

#define MB_OK 0x00000000u
#define MB_ICONHAND 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONASTERISK 0x00000040u

#define LOWORD(v) ((uint16_t)((uintptr_t)(v)&0xFFFF))
#define HIWORD(v) ((uint16_t)(((uintptr_t)(v) >> 16) & 0xFFFF))
#define MAKELPARAM(lo, hi) ((LPARAM)(DWORD)(((uint16_t)(lo)) | ((DWORD)(uint16_t)(hi)) << 16))
#define MAKEWPARAM(lo, hi) ((WPARAM)(DWORD)(((uint16_t)(lo)) | ((DWORD)(uint16_t)(hi)) << 16))
// Signed coordinates of a mouse message's lParam.
#define GET_X_LPARAM(lp) ((int)(int16_t)LOWORD(lp))
#define GET_Y_LPARAM(lp) ((int)(int16_t)HIWORD(lp))
#define GET_WHEEL_DELTA_WPARAM(wp) ((int16_t)HIWORD(wp))

// ---- Menus shown ----------------------------------------------------------------
#define WM_DRAWITEM 0x002B
#define WM_MEASUREITEM 0x002C
#define WM_COMMAND 0x0111
#define WM_INITMENUPOPUP 0x0117
#define WM_MENUCHAR 0x0120
#define WM_ENTERMENULOOP 0x0211
#define WM_EXITMENULOOP 0x0212
// WM_MENUCHAR's answer in its high word: ignore (beep), close, choose or
// select the item in the low word.
#define MNC_IGNORE 0
#define MNC_CLOSE 1
#define MNC_EXECUTE 2
#define MNC_SELECT 3
#define ODT_MENU 1
#define ODA_DRAWENTIRE 0x0001u
#define ODS_SELECTED 0x0001u
#define ODS_GRAYED 0x0002u
#define ODS_DISABLED 0x0004u
#define ODS_CHECKED 0x0008u
#define ODS_DEFAULT 0x0020u
#define TPM_LEFTBUTTON 0x0000u
#define TPM_RIGHTBUTTON 0x0002u
#define TPM_RETURNCMD 0x0100u

// WM_MEASUREITEM (lParam) for an owner-drawn item: the owner sets the size.
struct MEASUREITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemWidth;
  UINT itemHeight;
  ULONG_PTR itemData;
};
// WM_DRAWITEM (lParam): the owner draws the item into hDC at rcItem; hwndItem
// holds the menu's handle.
struct DRAWITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemAction;
  UINT itemState;
  HWND hwndItem;
  HDC hDC;
  RECT rcItem;
  ULONG_PTR itemData;
};

// ---- Records --------------------------------------------------------------------
struct CREATESTRUCTW {
  void* lpCreateParams;
  HANDLE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy, cx, y, x;
  LONG_PTR style;
  const char16_t* lpszName;
  const char16_t* lpszClass;
  DWORD dwExStyle;
};

struct WINDOWPOS {
  HWND hwnd;
  HWND hwndInsertAfter;
  int x, y, cx, cy;
  UINT flags;
};

// WM_NCCALCSIZE with wParam true: rgrc[0] holds the new window rectangle in
// the parent's client coordinates and receives the new client rectangle.
struct NCCALCSIZE_PARAMS {
  RECT rgrc[3];
  WINDOWPOS* lppos;
};

struct MINMAXINFO {
  POINT ptReserved, ptMaxSize, ptMaxPosition, ptMinTrackSize, ptMaxTrackSize;
};

// Where a top-level sits restored, minimised and maximised; rcNormalPosition
// is in work-area coordinates (screen less the work area's top-left).
#define WPF_SETMINPOSITION 0x0001u
struct WINDOWPLACEMENT {
  UINT length;  // sizeof(WINDOWPLACEMENT)
  UINT flags;
  UINT showCmd;
  POINT ptMinPosition, ptMaxPosition;
  RECT rcNormalPosition;
};

struct PAINTSTRUCT {
  HDC hdc;
  BOOL fErase;  // the background still needs erasing
  RECT rcPaint;
  BOOL fRestore, fIncUpdate;
  uint8_t rgbReserved[32];
};

// ---- Tree and geometry (wintree.cpp) -------------------------------------------
// Rectangles are screen coordinates for windows, client coordinates for
// clients. Calls on a window that is gone or not a window fail with 1400.

// Shows or hides (SW_*); answers whether it was visible before.
BOOL ShowWindow(HWND hwnd, int show);
// True when hwnd and all its parents have WS_VISIBLE.
BOOL IsWindowVisible(HWND hwnd);
// Moves, sizes, reorders, shows or hides as flags say, sending
// WM_WINDOWPOSCHANGING, WM_NCCALCSIZE, WM_WINDOWPOSCHANGED (with it WM_MOVE and
// WM_SIZE); x, y are in the parent's client coordinates. False (1400, 5).
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
// SetWindowPos without a Z-order change; repaint false: SWP_NOREDRAW.
BOOL MoveWindow(HWND hwnd, int x, int y, int cx, int cy, BOOL repaint);
// Puts hwnd on top of its siblings.
BOOL BringWindowToTop(HWND hwnd);
BOOL GetWindowRect(HWND hwnd, RECT* rect);
// The client area: left and top are 0.
BOOL GetClientRect(HWND hwnd, RECT* rect);
BOOL ClientToScreen(HWND hwnd, POINT* pt);
BOOL ScreenToClient(HWND hwnd, POINT* pt);
// The deepest visible window at a screen point, or null; a disabled child
// answers its parent.
HWND WindowFromPoint(POINT pt);
// The parent of a child, the owner of a top-level, or null.
HWND GetParent(HWND hwnd);
// The topmost child of hwnd (null: of the screen), or null.
HWND GetTopWindow(HWND hwnd);
// The window related to hwnd as cmd (GW_*) says, or null (1400; 87 for other cmd).
HWND GetWindow(HWND hwnd, UINT cmd);
// The child of hwnd whose id (GWLP_ID) is id, or null (1421 when none).
HWND GetDlgItem(HWND hwnd, int id);
// Enables or disables (WM_ENABLE; a disabled window loses focus); answers
// whether it was disabled before.
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowEnabled(HWND hwnd);
// Sends WM_SETTEXT; DefWindowProc keeps it. False on failure.
BOOL SetWindowTextW(HWND hwnd, const char16_t* text);
// Copies up to size - 1 units and a null; answers the units copied (0 on failure).
int GetWindowTextW(HWND hwnd, char16_t* text, int size);
int GetWindowTextLengthW(HWND hwnd);
// Copies a class's style, procedure and name (for superclassing). False (1411).
BOOL GetClassInfoW(HANDLE instance, const char16_t* className, WNDCLASS* out);
// Reads or sets a class word of hwnd's class (GCL_STYLE, GCLP_WNDPROC,
// GCLP_HBRBACKGROUND, GCLP_HCURSOR, GCLP_HICON); Set answers the old value.
// 0 on failure (1400, 1413 for another index).
LONG_PTR GetClassLongPtrW(HWND hwnd, int index);
LONG_PTR SetClassLongPtrW(HWND hwnd, int index, LONG_PTR value);

// ---- Frames, minimising and maximising (winnc.cpp, winshow.cpp) -----------------
// The window rectangle whose client area is *rect for style, exStyle and a
// menu bar (of one line): *rect grows by the frame. False (87) for a null rect.
BOOL AdjustWindowRectEx(RECT* rect, DWORD style, BOOL menu, DWORD exStyle);

// Menus shown: a top-level's bar is the menu given to CreateWindowExW.
// Lays out and redraws hwnd's menu bar. False (1400) for a bad window.
BOOL DrawMenuBar(HWND hwnd);
// hwnd's system menu, made on first use (revert: destroyed, answers null).
// Null (1400) for a bad window.
HMENU GetSystemMenu(HWND hwnd, BOOL revert);
// A top-level's menu bar (the menu given at creation); null for none or a
// child. Null (1400) for a bad window.
HMENU GetMenu(HWND hwnd);
// Shows menu with its top-left at a screen point and runs its loop on the
// calling thread, which must own hwnd. TPM_RETURNCMD: answers the id chosen,
// 0 when none; else the choice comes to hwnd as WM_COMMAND and the answer is
// 1. TPM_RIGHTBUTTON: the right button chooses too. An empty menu answers 0
// at once. 0 (1401) for a bad menu, (1400) for a bad window, (1408) for a
// window of another thread, (1446) inside another menu loop.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND hwnd,
                    const RECT* rect);
// Whether hwnd is minimised (WS_MINIMIZE) or maximised (WS_MAXIMIZE); 0 for
// a window that is gone (1400).
BOOL IsIconic(HWND hwnd);
BOOL IsZoomed(HWND hwnd);
// Restores a minimised window (WM_QUERYOPEN may refuse: false); true when it
// was not minimised. False (1400, 5).
BOOL OpenIcon(HWND hwnd);
// Reads or sets where hwnd sits; length must be sizeof(WINDOWPLACEMENT)
// (else 87). Set applies showCmd (SW_*) to the window. False (1400, 5, 87).
BOOL GetWindowPlacement(HWND hwnd, WINDOWPLACEMENT* wp);
BOOL SetWindowPlacement(HWND hwnd, const WINDOWPLACEMENT* wp);
// invert: the caption's look flips between active and inactive; false: back
// to the window's own look. Answers whether it looked active before. 0 (1400).
BOOL FlashWindow(HWND hwnd, BOOL invert);

// ---- MDI (winmdi.cpp) -------------------------------------------------------------
// The system class "MDICLIENT" is registered at start; GetClassInfoW copies it
// for superclassing, and a superclass passes what it does not handle to the
// copied procedure. The client is made with a CLIENTCREATESTRUCT (or a record
// starting with one) as creation parameter. Its messages:
//   WM_MDIACTIVATE  wParam the child to activate. The child losing and the child
//                   gaining activation each get WM_NCACTIVATE and WM_MDIACTIVATE
//                   (wParam the one deactivated, lParam the one activated).
//   WM_MDIDESTROY   wParam the child to destroy; the next child is activated first.
//   WM_MDINEXT      wParam the child (0: the active one); lParam 0 activates the
//                   next enabled child below it and sends it to the bottom, else
//                   the bottom one.
//   WM_MDITILE      wParam MDITILE_*: tiles the shown children that are not
//                   minimised above the minimised ones' rows; answers whether any.
//   WM_MDIICONARRANGE  lines the minimised children up along the client's bottom.
// Children are never maximised: CreateMDIWindowW drops WS_MAXIMIZEBOX and
// WS_MAXIMIZE, and DefMDIChildProc ignores SC_MAXIMIZE.
#define MDIS_ALLCHILDSTYLES 0x0001u
#define MDITILE_VERTICAL 0x0000
#define MDITILE_HORIZONTAL 0x0001
#define MDITILE_SKIPDISABLED 0x0002

struct CLIENTCREATESTRUCT {
  HMENU hWindowMenu;  // kept; the window menu is not listed
  UINT idFirstChild;  // children's ids count from it
};

// What a child's WM_CREATE finds in its CREATESTRUCTW's lpCreateParams.
struct MDICREATESTRUCTW {
  const char16_t* szClass;
  const char16_t* szTitle;
  HANDLE hOwner;
  int x, y, cx, cy;
  DWORD style;
  LPARAM lParam;  // the caller's value
};

// Makes an MDI child of client (of the calling thread): WS_CHILD, and unless
// the client has MDIS_ALLCHILDSTYLES the caption, borders and boxes; CW_USEDEFAULT
// places it at the next cascade step, three quarters of the client's size. A
// visible child is activated. Null (1400 for a client that is not an MDI
// client, or CreateWindowExW's errors).
HWND CreateMDIWindowW(const char16_t* className, const char16_t* title, DWORD style, int x, int y,
                      int cx, int cy, HWND client, HANDLE instance, LPARAM lParam);
// The default procedure of a frame holding client (which may be null): focus
// and WM_NCACTIVATE go on to the active child, WM_SIZE fills the frame with
// the client; the rest as DefWindowProc.
LRESULT DefFrameProcW(HWND hwnd, HWND client, UINT msg, WPARAM wParam, LPARAM lParam);
// The default procedure of an MDI child: WM_CHILDACTIVATE and WM_SETFOCUS
// activate it, WM_CLOSE destroys it through its client, SC_NEXTWINDOW and
// SC_PREVWINDOW cycle, SC_MAXIMIZE does nothing; the rest as DefWindowProc.
LRESULT DefMDIChildProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// For a message loop: Ctrl+F4 sends SC_CLOSE to client's active child, Ctrl+F6
// SC_NEXTWINDOW (with Shift SC_PREVWINDOW). True when msg was such a key and
// an enabled active child took it.
BOOL TranslateMDISysAccel(HWND client, MSG* msg);
#define CreateMDIWindow CreateMDIWindowW
#define DefFrameProc DefFrameProcW
#define DefMDIChildProc DefMDIChildProcW

// ---- Dropped files (windrop.cpp) -------------------------------------------------
// Files dropped on a window that accepts them come as WM_DROPFILES, wParam
// an HDROP the window frees with DragFinish.
typedef struct HDROP__* HDROP;
// Lets hwnd (and its children) take dropped files, or stops it. Nothing for
// a window that is gone.
void DragAcceptFiles(HWND hwnd, BOOL accept);
// index 0xFFFFFFFF: the number of files. Else with a null buffer the length
// of file index's name, without the null; else copies up to size - 1 units
// and a null and answers the units copied. 0 for a bad drop or index (6, 87).
UINT DragQueryFileW(HDROP drop, UINT index, char16_t* buffer, UINT size);
// The drop point in the client coordinates of the window dropped on; true when
// it fell in the client area. False (6, 87) for a bad drop or a null point.
BOOL DragQueryPoint(HDROP drop, POINT* pt);
// Frees the drop; its handle is invalid afterwards.
void DragFinish(HDROP drop);

// ---- Input (wininput.cpp) --------------------------------------------------------
// Focus, active window and capture are the calling thread's.

// Gives hwnd (of the calling thread) the keyboard focus: WM_KILLFOCUS to the
// old, WM_SETFOCUS to the new; activates its top-level. Answers the old focus.
HWND SetFocus(HWND hwnd);
HWND GetFocus();
// Activates a top-level of the calling thread (WM_ACTIVATEAPP when the thread
// had none active, WM_NCACTIVATE, WM_ACTIVATE, the focus by DefWindowProc);
// answers the previously active one. A destroyed or hidden active window
// passes activation to the thread's next visible top-level.
HWND SetActiveWindow(HWND hwnd);
// Mouse input goes to hwnd wherever the pointer is; answers the previous capture.
HWND SetCapture(HWND hwnd);
// Ends the calling thread's capture (WM_CAPTURECHANGED to its window); true.
BOOL ReleaseCapture();
HWND GetCapture();
// The key's state as of the message being handled: bit 15 down, bit 0 toggled.
int16_t GetKeyState(int vk);
// The pointer in screen coordinates.
BOOL GetCursorPos(POINT* pt);
// Time and pointer position of the last message GetMessage answered.
LONG_PTR GetMessageTime();
DWORD GetMessagePos();
// 500 ms.
UINT GetDoubleClickTime();
// Posts WM_CHAR (WM_SYSCHAR with Alt) for a key that types a character, by a
// US keymap. Answers whether it posted.
BOOL TranslateMessage(const MSG* msg);
// Sets the cursor shown; answers the previous one.
HCURSOR SetCursor(HCURSOR cursor);

// ---- Painting (winpaint.cpp) -------------------------------------------------------
// Adds rect (client coordinates; null: all the client) to the update region;
// erase asks WM_ERASEBKGND; children under it are invalidated too unless the
// window has WS_CLIPCHILDREN. A null hwnd or one gone fails (1400).
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
// Removes rect (null: all) from the update region.
BOOL ValidateRect(HWND hwnd, const RECT* rect);
// The same with a region handle (null: all); false (6) for a handle that is not a region.
BOOL InvalidateRgn(HWND hwnd, HRGN rgn, BOOL erase);
BOOL ValidateRgn(HWND hwnd, HRGN rgn);
// Sets rgn to the update region (client coordinates); answers NULLREGION (1),
// SIMPLEREGION (2), COMPLEXREGION (3), or ERROR (0).
int GetUpdateRgn(HWND hwnd, HRGN rgn, BOOL erase);
// The update region's bounds (client coordinates); answers whether it is not empty.
BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL erase);
// Sends WM_PAINT now when the update region is not empty.
BOOL UpdateWindow(HWND hwnd);
// Opens a DC clipped to the update region, sends WM_ERASEBKGND when asked,
// validates. Null on failure.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
// A DC over the client area (GetWindowDC: the whole window).
HDC GetDC(HWND hwnd);
HDC GetWindowDC(HWND hwnd);
// Releases a DC of GetDC or GetWindowDC: 1, or 0 when it was not one.
int ReleaseDC(HWND hwnd, HDC hdc);

// ---- System (winsystem.cpp) ------------------------------------------------------------
// A measure of the screen and the frames (SM_*), 0 for others. The frames'
// measures never wait for the layer's lock.
int GetSystemMetrics(int index);
// SPI_GETWORKAREA: *(RECT*)param receives the work area. False (87) for others.
BOOL SystemParametersInfoW(UINT action, UINT uiParam, void* param, UINT winIni);
// Sounds a beep of the type (recorded headless). True.
BOOL MessageBeep(UINT type);

// ---- Clipboard and global memory (clipboard.cpp) ---------------------------------
// Global blocks hold what goes on the clipboard. GMEM_* flags are accepted;
// blocks are always zeroed and never move while locked.
typedef HANDLE HGLOBAL;
typedef size_t SIZE_T;
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GMEM_DDESHARE 0x2000u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
// A new block of bytes (0 allowed), or null (8: no memory).
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
// The block's memory, counting one more lock; null (6) for a bad handle.
void* GlobalLock(HGLOBAL h);
// Counts a lock off; false when no lock is left (0 is then the last error),
// false (158: not locked, 6) on misuse.
BOOL GlobalUnlock(HGLOBAL h);
// The block's size in bytes; 0 (6) for a bad handle.
SIZE_T GlobalSize(HGLOBAL h);
// Frees a block: null on success, else h (6: bad handle, 5: the clipboard owns it).
HGLOBAL GlobalFree(HGLOBAL h);

#define CF_TEXT 1
#define CF_UNICODETEXT 13
#define WM_DESTROYCLIPBOARD 0x0307
#define ERROR_CLIPBOARD_NOT_OPEN 1418

// Opens the clipboard for hwnd (null: the calling thread); false (5) while
// another window or thread has it open.
BOOL OpenClipboard(HWND hwnd);
// Closes it; false (1418) when the caller has not opened it.
BOOL CloseClipboard();
// Frees every format and makes the opener the owner; the former owner is sent
// WM_DESTROYCLIPBOARD first. False (1418) when not opened by the caller.
BOOL EmptyClipboard();
// Puts a global block under a format; the clipboard then owns it (replacing
// any block of that format). Answers h, or null (1418: not open, 6: bad block,
// 87: null block).
HANDLE SetClipboardData(UINT format, HANDLE h);
// The clipboard's block of a format (CF_TEXT and CF_UNICODETEXT made from each
// other when only one is there); the clipboard owns it. Null when absent
// (1418: not open, 1168: no such format, 13: another program's data refused).
HANDLE GetClipboardData(UINT format);
// Whether the clipboard holds the format (or one it is made from); no need to open.
BOOL IsClipboardFormatAvailable(UINT format);
// The window that emptied the clipboard last, or null.
HWND GetClipboardOwner();
// ---- Scroll bars (ctlscroll.cpp) ------------------------------------------------------
// A window's own bars (WS_HSCROLL, WS_VSCROLL) are drawn in its non-client area
// inside any client edge; the system class "scrollbar" is a bar as a control
// (SBS_VERT, else horizontal). A press on a bar tracks it: arrows and page areas
// send their code at once and again while held (first after 400 ms, then every
// 50 ms on the layer's clock), the thumb sends SB_THUMBTRACK as it moves and
// SB_THUMBPOSITION at release; SB_ENDSCROLL ends each press. A window's own bars
// tell the window (lParam 0), a control tells its parent (lParam the control),
// as WM_HSCROLL or WM_VSCROLL with the code in LOWORD(wParam) and, for the thumb's
// codes, the position in HIWORD(wParam). The bar never moves its position itself.
#define WM_HSCROLL 0x0114
#define WM_VSCROLL 0x0115
#define HTHSCROLL 6
#define HTVSCROLL 7
#define SBS_HORZ 0x0000u
#define SBS_VERT 0x0001u
#define SB_HORZ 0
#define SB_VERT 1
#define SB_CTL 2
#define SB_BOTH 3
#define SB_LINEUP 0
#define SB_LINELEFT 0
#define SB_LINEDOWN 1
#define SB_LINERIGHT 1
#define SB_PAGEUP 2
#define SB_PAGELEFT 2
#define SB_PAGEDOWN 3
#define SB_PAGERIGHT 3
#define SB_THUMBPOSITION 4
#define SB_THUMBTRACK 5
#define SB_TOP 6
#define SB_BOTTOM 7
#define SB_ENDSCROLL 8
#define SIF_RANGE 0x0001u
#define SIF_PAGE 0x0002u
#define SIF_POS 0x0004u
#define SIF_DISABLENOSCROLL 0x0008u
#define SIF_TRACKPOS 0x0010u
#define SIF_ALL (SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS)
#define ESB_ENABLE_BOTH 0x0000u
#define ESB_DISABLE_LTUP 0x0001u
#define ESB_DISABLE_RTDN 0x0002u
#define ESB_DISABLE_BOTH 0x0003u

struct SCROLLINFO {
  UINT cbSize;  // sizeof(SCROLLINFO)
  UINT fMask;   // SIF_*
  int nMin, nMax;
  UINT nPage;
  int nPos;
  int nTrackPos;  // read only: the thumb's position while it is dragged
};

// Sets what fMask names of a bar (SB_HORZ, SB_VERT of a window, SB_CTL of a
// scroll bar control): the page is kept within the range, the position within
// min .. max - page + 1. A window's own bar is removed when nothing is left to
// scroll (shown disabled instead with SIF_DISABLENOSCROLL) and shown again when
// there is (from the window's own thread only, as its style changes). redraw
// draws the bar at once. Answers the position; 0 with 1400
// (window), 87 (cbSize, bar) or 1447 (SB_CTL of a window that is no scroll bar).
int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, BOOL redraw);
// Fills what fMask names; SIF_TRACKPOS answers the position while the thumb
// is dragged. False with SetScrollInfo's errors.
BOOL GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* info);
// Disables (ESB_DISABLE_*) or enables a bar's arrows (SB_BOTH: both of a
// window's bars). Answers true when a state changed; false when none did, or
// with SetScrollInfo's errors.
BOOL EnableScrollBar(HWND hwnd, UINT bar, UINT arrows);

// ---- Combo boxes (ctlcombo.cpp) -------------------------------------------------------
// The system class "combobox", a drop-down list (CBS_DROPDOWNLIST): a field
// showing the selected item and a button; its list is a pop-up under the field,
// or above it when there is no room below, as high as the combo box was made
// less the field (the field keeps its own height). Without CBS_OWNERDRAWVARIABLE
// CB_ADDSTRING's lParam is the item's text; with it the item's data, the parent
// measures each item (WM_MEASUREITEM, ODT_COMBOBOX; itemID -1 for the field, at
// creation) and draws it (WM_DRAWITEM; ODS_COMBOBOXEDIT for the field).
// The parent is told by WM_COMMAND (wParam MAKEWPARAM(id, CBN_*), lParam the
// combo box). Opening sends CBN_DROPDOWN; an item chosen by the arrows while
// open, or by a click, sends CBN_SELCHANGE; closing sends CBN_SELENDOK (Enter,
// F4, Alt+Up/Down, a click on an item) or CBN_SELENDCANCEL (Escape, a click
// elsewhere, focus lost; the selection stays as the arrows left it), then
// CBN_CLOSEUP. Closed, F4 and Alt+Down open the list and the arrows change the
// selection; with the extended interface (CB_SETEXTENDEDUI) Down opens it and
// F4 does nothing.
#define CBS_DROPDOWNLIST 0x0003u
#define CBS_OWNERDRAWVARIABLE 0x0020u
#define CB_ADDSTRING 0x0143       // lParam text or data: the new index, CB_ERRSPACE
#define CB_GETCURSEL 0x0147       // the selected index, CB_ERR for none
#define CB_RESETCONTENT 0x014B    // empties the list; CB_OKAY
#define CB_SETCURSEL 0x014E       // wParam index (-1: none): the index, CB_ERR for none or past the end
#define CB_SHOWDROPDOWN 0x014F    // wParam true opens, false closes; true
#define CB_GETITEMDATA 0x0150     // wParam index: the item's data, CB_ERR past the end
#define CB_SETEXTENDEDUI 0x0155   // wParam true: the extended interface; CB_OKAY
#define CB_GETDROPPEDSTATE 0x0157  // whether the list is open
#define CB_OKAY 0
#define CB_ERR (-1)
#define CB_ERRSPACE (-2)
#define CBN_SELCHANGE 1
#define CBN_DROPDOWN 7
#define CBN_CLOSEUP 8
#define CBN_SELENDOK 9
#define CBN_SELENDCANCEL 10
#define ODT_COMBOBOX 3
#define ODS_FOCUS 0x0010u
#define ODS_COMBOBOXEDIT 0x1000u

// ---- The caret (caret.cpp) ----------------------------------------------------------
// One caret per thread, drawn inverted into its window and blinking every
// GetCaretBlinkTime() ms on the layer's clock while shown. CreateCaret replaces the
// thread's caret (hidden, at 0, 0; bitmap must be null); ShowCaret and HideCaret
// nest. False (1400) for a bad window, (5) for one of another thread, (1425) when
// the thread has no caret (or, for Show/Hide, not in hwnd).
BOOL CreateCaret(HWND hwnd, HANDLE bitmap, int width, int height);
BOOL DestroyCaret();
BOOL ShowCaret(HWND hwnd);
BOOL HideCaret(HWND hwnd);
// Client coordinates of the caret's window.
BOOL SetCaretPos(int x, int y);
BOOL GetCaretPos(POINT* pt);
UINT GetCaretBlinkTime();

// ---- The "edit" control (ctledit.cpp) -----------------------------------------------
// The system class "edit" (CS_DBLCLKS) is registered at start. Positions count
// UTF-16 units; a multi-line field keeps line breaks as "\r\n". It tells its parent
// EN_CHANGE after each change of its text (not for WM_SETTEXT to a multi-line
// field), EN_SETFOCUS and EN_KILLFOCUS through WM_COMMAND (MAKEWPARAM(id, code),
// the field), and asks it for colours with WM_CTLCOLOREDIT, or WM_CTLCOLORSTATIC
// when read-only or disabled (wParam the DC, lParam the field; a brush answered
// fills the background, the DC's text colour draws the text). A multi-line
// field with WS_VSCROLL keeps its own bar (disabled when all lines show) and
// scrolls its lines by it.
#define ES_LEFT 0x0000u
#define ES_MULTILINE 0x0004u
#define ES_PASSWORD 0x0020u
#define ES_AUTOVSCROLL 0x0040u
#define ES_AUTOHSCROLL 0x0080u
#define ES_READONLY 0x0800u

#define WM_SETFONT 0x0030     // wParam the font (0: the system's), lParam redraw now
#define WM_CTLCOLOREDIT 0x0133
#define WM_CTLCOLORSTATIC 0x0138
#define WM_CUT 0x0300    // copy the selection, then delete it
#define WM_COPY 0x0301   // the selection as CF_UNICODETEXT
#define WM_PASTE 0x0302  // CF_UNICODETEXT replaces the selection
#define WM_CLEAR 0x0303  // delete the selection
#define WM_UNDO 0x0304   // swap the text with the one before the last change

// EM_GETSEL: *(DWORD*)wParam and *(DWORD*)lParam (either may be null) receive
// the start and end; answers MAKELONG(start, end), -1 when either is past 65535.
#define EM_GETSEL 0x00B0
// EM_SETSEL: selects wParam..lParam (in either order, clamped to the text; lParam
// -1: to the end); wParam -1 drops the selection, keeping the caret.
#define EM_SETSEL 0x00B1
// EM_REPLACESEL: lParam's text replaces the selection, cut at the limit;
// wParam true keeps the change undoable.
#define EM_REPLACESEL 0x00C2
// EM_LIMITTEXT: at most wParam units (0: 0x7FFFFFFE; 32767 until set); typing and
// pasting stop there, WM_SETTEXT does not.
#define EM_LIMITTEXT 0x00C5
// EM_SETMARGINS: wParam EC_LEFTMARGIN and/or EC_RIGHTMARGIN, lParam
// MAKELPARAM(left, right) in pixels; a margin of EC_USEFONTINFO is a third of
// the font's average character width.
#define EM_SETMARGINS 0x00D3
#define EC_LEFTMARGIN 0x0001
#define EC_RIGHTMARGIN 0x0002
#define EC_USEFONTINFO 0xFFFF

#define EN_SETFOCUS 0x0100
#define EN_KILLFOCUS 0x0200
#define EN_CHANGE 0x0300
