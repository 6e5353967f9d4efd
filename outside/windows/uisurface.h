// How drawing reaches a window's pixels: the window layer answers where a
// window's pixels are; the GDI layer owns device contexts over them.
#pragma once

#include <cairo.h>

#include "windows/windows.h"
#include "windows/winuser.h"

namespace winui {

// A window's pixels: its top-level's backing store, the origin of the window's
// client area (or, for wholeWindow, of the window itself) in that surface, and
// the region of the surface it may draw (visible, clipped by siblings and, when
// clipChildren, by its children).
struct WindowPixels {
  cairo_surface_t* surface = nullptr;  // a reference for the caller: cairo_surface_destroy
  int originX = 0;
  int originY = 0;
  cairo_region_t* visible = nullptr;  // the caller's: cairo_region_destroy
};

// Window layer. False with error 1400 for a window that is gone.
bool GetWindowPixels(HWND hwnd, bool wholeWindow, bool clipChildren, WindowPixels* out);
// Window layer. GDI calls it after drawing into a window's surface (surface
// coordinates), so a backend can show the change.
void WindowPixelsChanged(HWND hwnd, const cairo_region_t* changed);

// Window layer. GDI calls it after ScrollDC moved pixels of a window: the
// region they moved to (surface coordinates), for the test API's paint log.
void WindowPixelsScrolled(HWND hwnd, const cairo_region_t* moved);

// Window layer. footing_ui tells which footing cursor id a cursor handle
// shows; on X11 the id's cursor-font shape shows (the arrow for an unknown id).
void NameCursor(HCURSOR cursor, int32_t footingId);

// GDI layer. A DC over a window's pixels; extraClip, in the window's client (or
// whole-window) coordinates, narrows it (BeginPaint passes the update region).
// Null with the error set on failure.
HDC OpenWindowDc(HWND hwnd, bool wholeWindow, const cairo_region_t* extraClip);
// GDI layer. Closes a DC made by OpenWindowDc; false (error 6) for any other handle.
bool CloseWindowDc(HDC hdc);

// GDI layer: region handles for update regions. CopyRegionOut answers a copy
// of rgn's region (the caller's); SetRegionFrom replaces rgn's region with a
// copy of from; NewRegionHandle makes a region handle of a copy. Failures: 6
// for a handle that is not a region, 8 out of memory.
bool CopyRegionOut(HRGN rgn, cairo_region_t** out);
bool SetRegionFrom(HRGN rgn, const cairo_region_t* from);
HRGN NewRegionHandle(const cairo_region_t* from);

}  // namespace winui
