// The GDI tests' stand-in window (gdi_fakewindow.cpp).
#pragma once

#include <cairo.h>

#include "windows/windows.h"

namespace fakewindow {

inline const HWND kWindow = reinterpret_cast<HWND>(uintptr_t{0x7F000001});

struct State {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 100);
  cairo_region_t* changed = cairo_region_create();  // surface pixels reported changed
  bool alive = true;
};
State& Get();

}  // namespace fakewindow
