// A stand-in for the window layer's side of the surface interface: one window
// whose client area sits at (20, 10) of a 200 x 100 backing store, visible
// except where a sibling covers (60, 10)-(80, 30). It records what changed.
#include "gdi_fakewindow.h"

#include "windows/uisurface.h"

namespace fakewindow {

State& Get() {
  static State s;
  return s;
}

}  // namespace fakewindow

namespace winui {

bool GetWindowPixels(HWND hwnd, bool, bool, WindowPixels* out) {
  fakewindow::State& s = fakewindow::Get();
  if (hwnd != fakewindow::kWindow || !s.alive) {
    SetLastError(1400);
    return false;
  }
  out->surface = cairo_surface_reference(s.surface);
  out->originX = 20;
  out->originY = 10;
  cairo_rectangle_int_t client{20, 10, 100, 50}, sibling{60, 10, 20, 20};
  out->visible = cairo_region_create_rectangle(&client);
  cairo_region_subtract_rectangle(out->visible, &sibling);
  return true;
}

void WindowPixelsChanged(HWND hwnd, const cairo_region_t* changed) {
  fakewindow::State& s = fakewindow::Get();
  if (hwnd == fakewindow::kWindow) cairo_region_union(s.changed, changed);
}

}  // namespace winui
