// Helpers of the window layer's tests: a logging window class, message pumps,
// solid fills, screen parts and pixel probes of captures.
#pragma once

#include <mutex>
#include <vector>

#include "testutil.h"
#include "windows/wingdi.h"
#include "windows/winui_test.h"
#include "windows/winuser.h"

struct Logged {
  HWND hwnd;
  UINT msg;
  WPARAM w;
  LPARAM l;
};

// Every message the "UiLog" classes' windows get, in order, across threads.
std::vector<Logged> TakeLogged();
// Only the messages of hwnd (null: any) that are in keep.
std::vector<UINT> MessagesOf(const std::vector<Logged>& log, HWND hwnd,
                             std::initializer_list<UINT> keep = {});

// Classes: "UiLog" (plain), "UiLogRedraw" (CS_HREDRAW | CS_VREDRAW) and
// "UiLogDbl" (CS_DBLCLKS). Their windows log every message; WM_PAINT fills
// the update region with the colour kept in GWLP_USERDATA (0: DefWindowProc).
void RegisterUiClasses();

// Takes and dispatches (with TranslateMessage) the calling thread's messages
// until none is left.
void Pump();

// Takes and dispatches (with TranslateMessage) the calling thread's messages until
// WM_QUIT; a UI thread's loop.
void RunMessageLoop();

// Fills r of dc with a solid colour.
void FillSolid(HDC dc, const RECT& r, COLORREF c);
// Fills hwnd's whole client area in dc with a solid colour.
void FillClient(HWND hwnd, HDC dc, COLORREF c);
// A WM_PAINT answer: the update region painted white.
void PaintWhite(HWND hwnd);

// Registers a copy of the system's MDI client class as name with proc; the
// system's procedure, which proc passes on to, or null when it fails.
WNDPROC RegisterMdiClientCopy(const char16_t* name, WNDPROC proc);

// A part of the screen as a new image; null when the screen cannot be read.
cairo_surface_t* ScreenPart(const RECT& r);

// The RGB of a pixel of a capture.
uint32_t PixelAt(cairo_surface_t* s, int x, int y);
