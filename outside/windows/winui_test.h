// Tests only: drive the window system without a display and look at what it drew.
#pragma once

#include <cairo.h>

#include <string>

#include "windows/windows.h"

// ---- Screen, input and idle (window layer) ----------------------------------
#include <vector>

// The virtual screen's size (1280 x 800 at start) and its work area.
void WinTestSetScreen(int width, int height);
void WinTestSetWorkArea(const RECT& work);

// Input through the backend's path: the pointer to a screen point, a button
// (0 left, 1 right, 2 middle) pressed or released where the pointer is, a
// click (move, press, release), a wheel turn (+120 is one notch away from the
// user), a key by virtual key, and text typed on a US keyboard (Shift pressed
// around the characters that need it).
void WinTestMouseMove(int x, int y);
void WinTestMouseButton(int button, bool down);
void WinTestClick(int x, int y, int button = 0);
void WinTestWheel(int delta);
void WinTestKey(int vk, bool down);
void WinTestType(const char16_t* text);

// Waits up to boundMs (real time) until the thread waits in GetMessage with
// nothing due at the clock's time: nothing sent, posted or input, no window of
// it to paint, no timer due. False when the bound passes first.
bool WinTestIdle(DWORD threadId, DWORD boundMs);

// A copy of a window's pixels (the whole window) or of the screen composed of
// the visible top-levels in Z-order; the caller destroys it. Null for a window
// that is gone.
cairo_surface_t* WinTestCaptureWindow(HWND hwnd);
cairo_surface_t* WinTestCaptureScreen();
// The same written as a PNG file; false on failure.
bool WinTestCapturePng(HWND hwnd, const std::string& path);

// The cursor last set (SetCursor), the beeps sounded since the last call.
HANDLE WinTestCursorShown();
std::vector<UINT> WinTestTakeBeeps();

// What windows painted since the last call, in order: the region each
// BeginPaint validated, or (scrolled) where ScrollDC moved pixels to, in
// client coordinates.
struct WinTestPaint {
  HWND hwnd;
  bool scrolled;
  std::vector<RECT> rects;
};
std::vector<WinTestPaint> WinTestTakePaints();

// Drops files at a screen point as a user would: the deepest window there
// that accepts files, or its nearest ancestor that does, gets WM_DROPFILES
// (posted). False (87) when no window there accepts files or names is empty.
bool WinTestDropFiles(POINT screen, const std::vector<std::u16string>& names);
// How many drops are still held (not freed by DragFinish).
size_t WinTestDropsHeld();

// The X11 backend (KESTRUM_DISPLAY=x11 with DISPLAY set when the layer is first
// used): whether it is connected; closing it (the next use chooses again from
// the environment); the debug-log lines the backend wrote since the last call.
// On X11 WinTestIdle first waits until the events the server sent before the
// call are posted, and the captures read the server's pixels back (null for a
// window not shown or a lost connection).
bool WinTestDisplayIsX11();
void WinTestDisplayClose();
std::vector<std::string> WinTestTakeDebugLines();

// ---- Captures and goldens (GDI layer) ----------------------------------------
// The display's colour depth every DC reports (GetDeviceCaps BITSPIXEL): 32 at start.
void WinTestSetDisplayBits(int bits);

// A copy of what a DC draws on: a memory DC's bitmap, or a window DC's pixels
// from its origin to the far edge of what it may draw. Null (6) for other handles.
cairo_surface_t* WinTestCaptureDc(HDC hdc);
// Writes an image surface as a PNG file, atomically; false on failure.
bool WinTestWritePng(cairo_surface_t* image, const std::string& path);

// Comparing a capture with a golden PNG. A pixel differs when one of its
// colour channels differs by more than 16; the capture matches when at most
// maxFraction of its pixels differ and the sizes agree. On a mismatch the
// capture and a diff (differing pixels red over a faded capture) are written to
// outFolder as <golden name>.actual.png and <golden name>.diff.png. With
// KESTRUM_GOLDEN=update (refused when CI is set) the golden is rewritten.
struct WinGolden {
  bool matched = false;
  long differing = 0;   // pixels that differ
  long total = 0;       // pixels compared
  std::string actual;   // paths written on a mismatch
  std::string diff;
  std::string message;  // what happened, naming the files
};
WinGolden WinTestCompareGolden(cairo_surface_t* image, const std::string& goldenPath,
                               const std::string& outFolder, double maxFraction = 0.005);

// ---- Clipboard (clipboard.cpp) -------------------------------------------------
// The most bytes the clipboard takes from another X client for one format
// (16 MiB at start); text beyond it is cut, a records block beyond it refused.
void WinTestSetClipboardLimit(size_t bytes);

// ---- Printing (print.cpp) ------------------------------------------------------
// How the print dialogs answer (null: the default, all pages printed at 100 %).
// error: the dialog fails with that extended error; from (> 0): those pages.
struct WinTestPrintAnswer {
  bool cancel = false;
  DWORD error = 0;
  DWORD from = 0, to = 0;
  bool selection = false;
  int scale = 100;
};
void WinTestSetPrintAnswer(const WinTestPrintAnswer* answer);
// How the page-setup dialog answers (null: OK with the margins it was given).
struct WinTestPageSetupAnswer {
  bool cancel = false;
  DWORD error = 0;
  bool setMargins = false;
  RECT margins{};
};
void WinTestSetPageSetupAnswer(const WinTestPageSetupAnswer* answer);
