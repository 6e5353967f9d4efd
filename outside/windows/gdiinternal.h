// Shared records of the GDI layer. The handle table (St().mu) guards which
// handles exist and which object a DC has selected (the selection counts); an
// object's contents are used by the thread drawing with it, as in Win32.
#pragma once

#include <cairo.h>
#include <pango/pango.h>

#include <memory>
#include <vector>

#include "windows/internal.h"
#include "windows/wingdi.h"

namespace winui::gdi {

using winimpl::Object;

// A region: a cairo region, owned.
struct Region : Object {
  cairo_region_t* rgn;
  explicit Region(cairo_region_t* r) : Object(kRegion), rgn(r) {}
  ~Region() override { cairo_region_destroy(rgn); }
};

// Pens, brushes, fonts and bitmaps count the DCs they are selected into
// (guarded by St().mu); stock objects are never deleted.
struct Selectable : Object {
  int selected = 0;
  bool stock = false;
  explicit Selectable(Kind k) : Object(k) {}
};

struct Brush : Selectable {
  COLORREF color;
  bool null;
  Brush(COLORREF c, bool isNull) : Selectable(kBrush), color(c), null(isNull) {}
};

struct Pen : Selectable {
  int style;
  int width;
  COLORREF color;
  Pen(int s, int w, COLORREF c) : Selectable(kPen), style(s), width(w), color(c) {}
};

// Font metrics in pixels, found when the font is made.
struct FontMetrics {
  int ascent = 0, descent = 0, internalLeading = 0, aveWidth = 0, maxWidth = 0;
};

struct Font : Selectable {
  LOGFONTW lf;
  PangoFontDescription* desc;  // owned
  FontMetrics metrics;
  Font(const LOGFONTW& l, PangoFontDescription* d) : Selectable(kFont), lf(l), desc(d) {}
  ~Font() override { pango_font_description_free(desc); }
};

// An image surface; a non-stock bitmap is selected into one DC at most.
struct Bitmap : Selectable {
  cairo_surface_t* surface;  // owned reference
  explicit Bitmap(cairo_surface_t* s) : Selectable(kBitmap), surface(s) {}
  ~Bitmap() override { cairo_surface_destroy(surface); }
};

// A device context: where it draws and its drawing state.
struct Dc : Object {
  bool window = false;         // made by OpenWindowDc
  HWND hwnd = nullptr;         // the window drawn into
  cairo_surface_t* surface = nullptr;  // image surface drawn into (owned reference)
  int originX = 0, originY = 0;        // device (0, 0) in the surface
  cairo_region_t* bounds = nullptr;    // surface pixels it may draw, owned

  int mapMode = MM_TEXT;
  POINT winOrg{0, 0}, vpOrg{0, 0};
  SIZE winExt{1, 1}, vpExt{1, 1};
  cairo_region_t* clip = nullptr;  // device coordinates; null: none
  std::shared_ptr<Pen> pen;
  std::shared_ptr<Brush> brush;
  std::shared_ptr<Font> font;
  std::shared_ptr<Bitmap> bitmap;  // memory DCs
  HGDIOBJ penH = nullptr, brushH = nullptr, fontH = nullptr, bitmapH = nullptr;
  COLORREF textColor = 0, bkColor = 0xFFFFFF;
  int bkMode = OPAQUE;
  int rop2 = R2_COPYPEN;
  POINT cur{0, 0};
  int dpi = 96;           // LOGPIXELSX/Y
  bool printer = false;   // a printer DC (print.cpp)

  Dc() : Object(kDc) {}
  ~Dc() override;
};

// Looks up h as a live object of kind k; null with error 6 otherwise. Lock not held.
std::shared_ptr<Object> Find(const void* h, Object::Kind k);
template <typename T>
std::shared_ptr<T> FindAs(const void* h, Object::Kind k) {
  return std::static_pointer_cast<T>(Find(h, k));
}
inline std::shared_ptr<Dc> FindDc(HDC h) { return FindAs<Dc>(h, Object::kDc); }
inline std::shared_ptr<Region> FindRgn(HRGN h) { return FindAs<Region>(h, Object::kRegion); }
// Takes a listed handle out of the table and answers its object. Lock held.
std::shared_ptr<Object> Unlist(uintptr_t id);
// Adds obj to the handle table. Lock not held.
void* AddObject(std::shared_ptr<Object> obj);
// The stock objects (made once); which as for GetStockObject, null when unknown.
void* StockObject(int which);
// Gives a new DC the stock pen, brush, font and (memory DCs) bitmap.
void SelectDefaults(Dc& dc);
// Releases what a DC selected; lock not held.
void ReleaseSelection(Dc& dc);

// A new region of rect (empty when inverted); null (8) when out of memory.
cairo_region_t* NewRectRegion(int left, int top, int right, int bottom);
// CombineRgn's answer for a region.
int RegionType(const cairo_region_t* r);

// Mapping (gdidc.cpp): logical to device coordinates and back.
POINT ToDevice(const Dc& dc, int x, int y);
POINT ToLogical(const Dc& dc, int x, int y);
// A logical rectangle in device coordinates, ordered.
cairo_rectangle_int_t DeviceRect(const Dc& dc, const RECT& r);
// Device pixels the DC may draw now (its bounds and clip), in surface
// coordinates; the caller destroys it.
cairo_region_t* DrawableRegion(const Dc& dc);

// Pixel operations (gdidraw.cpp) on device-coordinate areas, clipped to what
// the DC may draw; the window is told what changed.
// kNotDots inverts the pixels whose device x + y is even.
enum class PixelOp { kSet, kNot, kXor, kNotDots };
void PaintDeviceRegion(Dc& dc, const cairo_region_t* area, PixelOp op, COLORREF color);
// Reports changed surface pixels to the window layer (window DCs).
void SurfaceChanged(Dc& dc, const cairo_region_t* changed);
// The same for what the DC may draw inside box (device coordinates).
void BoxChanged(Dc& dc, cairo_rectangle_int_t box);
// A cairo context on the DC's surface clipped to what it may draw, device
// coordinates, antialias off; null (8) on failure.
cairo_t* DeviceCairo(Dc& dc);
// A region handle's region in device coordinates (a copy), null on failure.
cairo_region_t* RegionToDevice(const Dc& dc, const cairo_region_t* logical);

}  // namespace winui::gdi
