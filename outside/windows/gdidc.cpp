// Device contexts: memory and window DCs, mapping modes, colours, modes and
// the clip region.
#include <cmath>

#include "windows/gdiinternal.h"
#include "windows/printinternal.h"
#include "windows/uisurface.h"
#include "windows/winuser.h"

#include <atomic>

#include "windows/winui_test.h"

using namespace winimpl;

namespace winui::gdi {

// The display's colour depth in bits per pixel; any thread.
std::atomic<int> gDisplayBits{32};

// Members may be null when setup stopped halfway. The early returns in OpenWindowDc and
// CreateCompatibleDC rely on this to release what the DC already holds.
Dc::~Dc() {
  if (surface) cairo_surface_destroy(surface);
  if (bounds) cairo_region_destroy(bounds);
  if (clip) cairo_region_destroy(clip);
}

namespace {

// Multiplies in double, so a large coordinate times an extent cannot overflow int. Halves round
// away from zero: 5 scaled from 2 to 3 is 7.5 and gives 8, and -5 gives -8. A zero from would
// divide by zero, which is why SetExtent refuses zero extents.
int Scale(int v, int from, int to) {
  return static_cast<int>(std::lround(static_cast<double>(v) * to / from));
}

// A copy of the DC's bounds in device coordinates; null (8) when out of memory.
cairo_region_t* DeviceBounds(const Dc& dc) {
  cairo_region_t* r = cairo_region_copy(dc.bounds);
  // cairo reports a failed copy through an error region rather than null, so the status has to be
  // asked.
  if (cairo_region_status(r) != CAIRO_STATUS_SUCCESS) {
    cairo_region_destroy(r);
    return Fail<cairo_region_t*>(kErrNoMemory, nullptr);
  }
  // Bounds are kept in surface coordinates, the clip relative to the DC's origin. With originX 10,
  // a left edge at 10 becomes 0.
  cairo_region_translate(r, -dc.originX, -dc.originY);
  return r;
}

int ClipType(const Dc& dc) { return dc.clip ? RegionType(dc.clip) : SIMPLEREGION; }

// Removes a DC from the handle table when it is of the wanted sort; the DC
// releases what it selected. 6 for anything else.
bool CloseDc(HDC hdc, bool window) {
  std::shared_ptr<Object> gone;  // destroyed after the lock
  {
    Guard g(St().mu);
    auto it = St().handles.find(reinterpret_cast<uintptr_t>(hdc));
    // The kind is tested before the cast, since the table holds other objects too. The window flag
    // keeps DeleteDC off window DCs and CloseWindowDc off memory DCs.
    if (it == St().handles.end() || it->second->kind != Object::kDc ||
        static_cast<Dc*>(it->second.get())->window != window)
      return Fail<bool>(kErrInvalidHandle, false);
    gone = Unlist(it->first);
  }
  // Runs with the table lock released and the DC still alive through gone.
  if (static_cast<Dc*>(gone.get())->printer) winui::print::PrinterDcGone(hdc);
  ReleaseSelection(*static_cast<Dc*>(gone.get()));
  return true;
}

}  // namespace

// Takes off the window origin, scales by viewport over window extent, then adds the viewport
// origin. With winOrg.x 10, extents 100 to 200 and vpOrg.x 5, x 60 becomes 50 * 200 / 100 + 5 =
// 105. MM_TEXT moves by the origins alone and ignores the extents.
POINT ToDevice(const Dc& dc, int x, int y) {
  if (dc.mapMode == MM_TEXT) return POINT{x - dc.winOrg.x + dc.vpOrg.x, y - dc.winOrg.y + dc.vpOrg.y};
  return POINT{Scale(x - dc.winOrg.x, dc.winExt.cx, dc.vpExt.cx) + dc.vpOrg.x,
               Scale(y - dc.winOrg.y, dc.winExt.cy, dc.vpExt.cy) + dc.vpOrg.y};
}

// The inverse of ToDevice, with the same rounding, so a round trip need not be exact: with extents
// 200 to 100, logical 1 maps to device 1, which maps back to 2.
POINT ToLogical(const Dc& dc, int x, int y) {
  if (dc.mapMode == MM_TEXT) return POINT{x - dc.vpOrg.x + dc.winOrg.x, y - dc.vpOrg.y + dc.winOrg.y};
  return POINT{Scale(x - dc.vpOrg.x, dc.vpExt.cx, dc.winExt.cx) + dc.winOrg.x,
               Scale(y - dc.vpOrg.y, dc.vpExt.cy, dc.winExt.cy) + dc.winOrg.y};
}

cairo_rectangle_int_t DeviceRect(const Dc& dc, const RECT& r) {
  POINT a = ToDevice(dc, r.left, r.top);
  POINT b = ToDevice(dc, r.right, r.bottom);
  // Extents of opposite sign mirror an axis, so the corners are sorted to keep width and height
  // from going negative. With extents 100 and -100, edges 10 and 30 map to -10 and -30, giving
  // left -30 and width 20.
  int l = std::min(a.x, b.x), t = std::min(a.y, b.y);
  return cairo_rectangle_int_t{l, t, std::max(a.x, b.x) - l, std::max(a.y, b.y) - t};
}

// The result is in surface coordinates and belongs to the caller, who must destroy it. The clip is
// moved by the origin on a copy, leaving the stored one relative to the DC.
cairo_region_t* DrawableRegion(const Dc& dc) {
  cairo_region_t* r = cairo_region_copy(dc.bounds);
  if (dc.clip) {
    cairo_region_t* c = cairo_region_copy(dc.clip);
    cairo_region_translate(c, dc.originX, dc.originY);
    cairo_region_intersect(r, c);
    cairo_region_destroy(c);
  }
  return r;
}

}  // namespace winui::gdi

using namespace winui::gdi;

namespace winui {

HDC OpenWindowDc(HWND hwnd, bool wholeWindow, const cairo_region_t* extraClip) {
  bool clipChildren = (GetWindowLongPtr(hwnd, GWL_STYLE) & WS_CLIPCHILDREN) != 0;
  WindowPixels px;
  if (!GetWindowPixels(hwnd, wholeWindow, clipChildren, &px)) return nullptr;
  auto dc = std::make_shared<Dc>();
  dc->window = true;
  dc->hwnd = hwnd;
  // The DC takes over the surface and, below, the visible region; its destructor releases both.
  dc->surface = px.surface;
  dc->originX = px.originX;
  dc->originY = px.originY;
  dc->bounds = px.visible;
  if (extraClip) {
    // The caller keeps its region, so a copy is shifted from window to surface coordinates before
    // it narrows the bounds.
    cairo_region_t* extra = cairo_region_copy(extraClip);
    cairo_region_translate(extra, px.originX, px.originY);
    cairo_region_intersect(dc->bounds, extra);
    cairo_region_destroy(extra);
  }
  // cairo regions keep their error, so this one check also covers a failed copy or intersection
  // above.
  if (cairo_region_status(dc->bounds) != CAIRO_STATUS_SUCCESS)
    return Fail<HDC>(kErrNoMemory, nullptr);
  SelectDefaults(*dc);
  return static_cast<HDC>(AddObject(dc));
}

bool CloseWindowDc(HDC hdc) { return CloseDc(hdc, true); }

}  // namespace winui

HDC CreateCompatibleDC(HDC hdc) {
  // A given DC is only checked for being valid; the new one starts from the defaults and copies
  // nothing from it.
  if (hdc && !FindDc(hdc)) return nullptr;
  auto dc = std::make_shared<Dc>();
  SelectDefaults(*dc);
  if (!dc->bounds) return nullptr;
  return static_cast<HDC>(AddObject(dc));
}

BOOL DeleteDC(HDC hdc) { return CloseDc(hdc, false); }

void WinTestSetDisplayBits(int bits) { gDisplayBits = bits; }

int GetDeviceCaps(HDC hdc, int index) {
  auto dc = FindDc(hdc);
  if (!dc) return 0;
  switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY:
      return dc->dpi;
    case BITSPIXEL:
      // One depth for the whole process, whichever DC is asked.
      return gDisplayBits.load();
    case HORZRES:
    case VERTRES: {
      cairo_rectangle_int_t e;
      cairo_region_get_extents(dc->bounds, &e);
      return index == HORZRES ? e.width : e.height;
    }
    default:
      return Fail<int>(kErrInvalidParameter, 0);
  }
}

int SetMapMode(HDC hdc, int mode) {
  auto dc = FindDc(hdc);
  if (!dc) return 0;
  if (mode != MM_TEXT && mode != MM_ANISOTROPIC) return Fail<int>(kErrInvalidParameter, 0);
  int old = dc->mapMode;
  dc->mapMode = mode;
  // Resets both extents but keeps the origins, so a later switch to MM_ANISOTROPIC starts at a
  // scale of one to one.
  if (mode == MM_TEXT) dc->winExt = dc->vpExt = SIZE{1, 1};
  return old;
}

int GetMapMode(HDC hdc) {
  auto dc = FindDc(hdc);
  return dc ? dc->mapMode : 0;
}

namespace {

BOOL SetPoint(HDC hdc, POINT Dc::*field, int x, int y, POINT* old) {
  auto dc = FindDc(hdc);
  if (!dc) return 0;
  if (old) *old = (*dc).*field;
  (*dc).*field = POINT{x, y};
  return 1;
}

BOOL GetPoint(HDC hdc, POINT Dc::*field, POINT* out) {
  auto dc = FindDc(hdc);
  if (!dc) return 0;
  if (!out) return Fail<BOOL>(kErrInvalidParameter, 0);
  *out = (*dc).*field;
  return 1;
}

BOOL SetExtent(HDC hdc, SIZE Dc::*field, int x, int y, SIZE* old) {
  auto dc = FindDc(hdc);
  if (!dc) return 0;
  // Filled before the checks below, so the caller gets the old extent even when the new one is
  // ignored or refused.
  if (old) *old = (*dc).*field;
  // MM_TEXT has fixed extents: the call succeeds without storing anything, even for zeros.
  if (dc->mapMode == MM_TEXT) return 1;
  if (x == 0 || y == 0) return Fail<BOOL>(kErrInvalidParameter, 0);
  (*dc).*field = SIZE{x, y};
  return 1;
}

// Swaps in a value and returns the previous one; fail is returned only for a bad handle. Callers
// check the value first, as nothing is checked here.
template <typename T>
T SetField(HDC hdc, T Dc::*field, T value, T fail) {
  auto dc = FindDc(hdc);
  if (!dc) return fail;
  T old = (*dc).*field;
  (*dc).*field = value;
  return old;
}

}  // namespace

BOOL SetWindowOrgEx(HDC hdc, int x, int y, POINT* old) { return SetPoint(hdc, &Dc::winOrg, x, y, old); }
BOOL SetViewportOrgEx(HDC hdc, int x, int y, POINT* old) { return SetPoint(hdc, &Dc::vpOrg, x, y, old); }
BOOL GetWindowOrgEx(HDC hdc, POINT* out) { return GetPoint(hdc, &Dc::winOrg, out); }
BOOL GetViewportOrgEx(HDC hdc, POINT* out) { return GetPoint(hdc, &Dc::vpOrg, out); }
BOOL SetWindowExtEx(HDC hdc, int x, int y, SIZE* old) { return SetExtent(hdc, &Dc::winExt, x, y, old); }
BOOL SetViewportExtEx(HDC hdc, int x, int y, SIZE* old) { return SetExtent(hdc, &Dc::vpExt, x, y, old); }

COLORREF SetTextColor(HDC hdc, COLORREF c) {
  // Only the low 24 bits may be set. This also keeps CLR_INVALID from being stored, so a returned
  // old colour cannot be mistaken for failure.
  if (c >> 24) return Fail<COLORREF>(kErrInvalidParameter, CLR_INVALID);
  return SetField(hdc, &Dc::textColor, c, CLR_INVALID);
}

COLORREF SetBkColor(HDC hdc, COLORREF c) {
  if (c >> 24) return Fail<COLORREF>(kErrInvalidParameter, CLR_INVALID);
  return SetField(hdc, &Dc::bkColor, c, CLR_INVALID);
}

int SetBkMode(HDC hdc, int mode) {
  if (mode != TRANSPARENT && mode != OPAQUE) return Fail<int>(kErrInvalidParameter, 0);
  return SetField(hdc, &Dc::bkMode, mode, 0);
}

int SetROP2(HDC hdc, int rop) {
  if (rop != R2_COPYPEN && rop != R2_NOT && rop != R2_XORPEN)
    return Fail<int>(kErrInvalidParameter, 0);
  return SetField(hdc, &Dc::rop2, rop, 0);
}

int GetROP2(HDC hdc) {
  auto dc = FindDc(hdc);
  return dc ? dc->rop2 : 0;
}

int SelectClipRgn(HDC hdc, HRGN rgn) { return ExtSelectClipRgn(hdc, rgn, RGN_COPY); }

int ExtSelectClipRgn(HDC hdc, HRGN rgn, int mode) {
  auto dc = FindDc(hdc);
  if (!dc) return ERROR;
  // The five modes are consecutive, RGN_AND to RGN_COPY, so this range test leaves RGN_DIFF as the
  // only one reaching the default case below.
  if (mode < RGN_AND || mode > RGN_COPY) return Fail<int>(kErrInvalidParameter, ERROR);
  if (!rgn) {
    // Without a region only RGN_COPY has a meaning: it removes the clip, leaving the bounds as the
    // sole limit.
    if (mode != RGN_COPY) return Fail<int>(kErrInvalidParameter, ERROR);
    if (dc->clip) cairo_region_destroy(dc->clip);
    dc->clip = nullptr;
    return SIMPLEREGION;
  }
  auto r = FindRgn(rgn);
  if (!r) return ERROR;
  cairo_region_t* next;
  if (mode == RGN_COPY) {
    next = cairo_region_copy(r->rgn);
  } else {
    // With no clip set, the whole bounds stand in for it, so RGN_DIFF cuts a hole in the full
    // drawing area.
    next = dc->clip ? cairo_region_copy(dc->clip) : DeviceBounds(*dc);
    if (!next) return ERROR;
    switch (mode) {
      case RGN_AND: cairo_region_intersect(next, r->rgn); break;
      case RGN_OR: cairo_region_union(next, r->rgn); break;
      case RGN_XOR: cairo_region_xor(next, r->rgn); break;
      default: cairo_region_subtract(next, r->rgn); break;
    }
  }
  // The new clip is built aside and swapped in only once it is known good; on failure the old clip
  // stays in force.
  if (cairo_region_status(next) != CAIRO_STATUS_SUCCESS) {
    cairo_region_destroy(next);
    return Fail<int>(kErrNoMemory, ERROR);
  }
  if (dc->clip) cairo_region_destroy(dc->clip);
  dc->clip = next;
  return ClipType(*dc);
}

int GetClipRgn(HDC hdc, HRGN rgn) {
  auto dc = FindDc(hdc);
  if (!dc) return -1;
  // Tested before the clip, so a bad region handle gives -1 even when there is no clip to copy. 0
  // means no clip, 1 that rgn now holds it.
  if (!FindRgn(rgn)) return -1;
  if (!dc->clip) return 0;
  return winui::SetRegionFrom(rgn, dc->clip) ? 1 : -1;
}

int GetClipBox(HDC hdc, RECT* out) {
  auto dc = FindDc(hdc);
  if (!dc) return ERROR;
  if (!out) return Fail<int>(kErrInvalidParameter, ERROR);
  cairo_region_t* r = DrawableRegion(*dc);
  *out = RECT{0, 0, 0, 0};
  int type = RegionType(r);
  if (type != NULLREGION) {
    cairo_rectangle_int_t e;
    cairo_region_get_extents(r, &e);
    // The box goes from surface to device coordinates by taking off the origin, then to logical
    // ones. With originX 10 and extents 1 to 2, surface 10 to 110 becomes device 0 to 100 and
    // logical 0 to 50. The corners are sorted afterwards because mirrored extents swap them.
    POINT a = ToLogical(*dc, e.x - dc->originX, e.y - dc->originY);
    POINT b = ToLogical(*dc, e.x + e.width - dc->originX, e.y + e.height - dc->originY);
    *out = RECT{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
  }
  cairo_region_destroy(r);
  return type;
}
