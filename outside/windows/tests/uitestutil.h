// Helpers of the window layer's tests: a logging window class, a message pump
// and pixel probes of captures.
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

// The RGB of a pixel of a capture.
uint32_t PixelAt(cairo_surface_t* s, int x, int y);
