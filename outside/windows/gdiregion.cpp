// Regions: cairo regions behind region handles, and their algebra.
#include "windows/gdiinternal.h"
#include "windows/uisurface.h"

using namespace winimpl;

namespace winui::gdi {

// Keeps cairo regions behind region handles and implements creating, combining, moving and
// querying them. Operations that replace a region's contents build the new cairo region first,
// check its status and only then destroy the old one, so a failure leaves the target unchanged.
// Cairo signals lack of memory through the region's status, which is turned into error 8. Raw
// regions coming from NewRectRegion pass through AddRegion, which wraps them in an object and
// gives them a handle.
cairo_region_t* NewRectRegion(int left, int top, int right, int bottom) {
  cairo_region_t* r;
  // Empty and inverted edges both give an empty region; they are not put in order. Left 10 with
  // right 10 holds no points.
  if (left >= right || top >= bottom) {
    r = cairo_region_create();
  } else {
    // Right and bottom are exclusive: edges 10, 20, 50, 60 become a 40 x 40 rectangle at (10, 20).
    cairo_rectangle_int_t rect{left, top, right - left, bottom - top};
    r = cairo_region_create_rectangle(&rect);
  }
  if (cairo_region_status(r) != CAIRO_STATUS_SUCCESS) {
    cairo_region_destroy(r);
    return Fail<cairo_region_t*>(kErrNoMemory, nullptr);
  }
  return r;
}

int RegionType(const cairo_region_t* r) {
  int n = cairo_region_num_rectangles(r);
  // Cairo stores a region as non-overlapping rectangles, so an L shape needs two and counts as
  // complex.
  return n == 0 ? NULLREGION : n == 1 ? SIMPLEREGION : COMPLEXREGION;
}

namespace {

// A region handle holding r (taken), or null (8).
HRGN AddRegion(cairo_region_t* r) {
  // The error was already set where r failed to be made, so null just passes through.
  if (!r) return nullptr;
  return static_cast<HRGN>(AddObject(std::make_shared<Region>(r)));
}

}  // namespace

}  // namespace winui::gdi

using namespace winui::gdi;

namespace winui {

// On success the caller owns *out and must destroy it; on failure *out is not written.
bool CopyRegionOut(HRGN rgn, cairo_region_t** out) {
  auto r = FindRgn(rgn);
  if (!r) return false;
  cairo_region_t* copy = cairo_region_copy(r->rgn);
  if (cairo_region_status(copy) != CAIRO_STATUS_SUCCESS) {
    cairo_region_destroy(copy);
    return Fail<bool>(kErrNoMemory, false);
  }
  *out = copy;
  return true;
}

bool SetRegionFrom(HRGN rgn, const cairo_region_t* from) {
  auto r = FindRgn(rgn);
  if (!r) return false;
  // Copying before the old region is destroyed also keeps this correct when from is the very
  // region behind rgn.
  cairo_region_t* copy = cairo_region_copy(from);
  if (cairo_region_status(copy) != CAIRO_STATUS_SUCCESS) {
    cairo_region_destroy(copy);
    return Fail<bool>(kErrNoMemory, false);
  }
  cairo_region_destroy(r->rgn);
  r->rgn = copy;
  return true;
}

// The caller keeps from; the handle gets its own copy.
HRGN NewRegionHandle(const cairo_region_t* from) {
  cairo_region_t* copy = cairo_region_copy(from);
  if (cairo_region_status(copy) != CAIRO_STATUS_SUCCESS) {
    cairo_region_destroy(copy);
    return Fail<HRGN>(kErrNoMemory, nullptr);
  }
  return AddRegion(copy);
}

}  // namespace winui

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
  return AddRegion(NewRectRegion(left, top, right, bottom));
}

HRGN CreateRectRgnIndirect(const RECT* r) {
  if (!r) return Fail<HRGN>(kErrInvalidParameter, nullptr);
  return CreateRectRgn(r->left, r->top, r->right, r->bottom);
}

BOOL SetRectRgn(HRGN rgn, int left, int top, int right, int bottom) {
  auto r = FindRgn(rgn);
  if (!r) return 0;
  cairo_region_t* fresh = NewRectRegion(left, top, right, bottom);
  if (!fresh) return 0;
  cairo_region_destroy(r->rgn);
  r->rgn = fresh;
  return 1;
}

int CombineRgn(HRGN dest, HRGN src1, HRGN src2, int mode) {
  // The range test relies on the modes being consecutive numbers from RGN_AND to RGN_COPY.
  if (mode < RGN_AND || mode > RGN_COPY) return Fail<int>(kErrInvalidParameter, ERROR);
  auto d = FindRgn(dest);
  auto a = FindRgn(src1);
  if (!d || !a) return ERROR;
  std::shared_ptr<Region> b;
  // RGN_COPY never looks at src2, so that handle may be null or stale. The other modes require it
  // to be a live region.
  if (mode != RGN_COPY && !(b = FindRgn(src2))) return ERROR;
  // Working on a copy lets dest be the same handle as src1 or src2, since neither source is
  // altered before the result is complete.
  cairo_region_t* result = cairo_region_copy(a->rgn);
  cairo_status_t st = cairo_region_status(result);
  if (st == CAIRO_STATUS_SUCCESS) {
    switch (mode) {
      case RGN_AND: st = cairo_region_intersect(result, b->rgn); break;
      case RGN_OR: st = cairo_region_union(result, b->rgn); break;
      case RGN_XOR: st = cairo_region_xor(result, b->rgn); break;
      // The order matters here: what remains is src1 without src2.
      case RGN_DIFF: st = cairo_region_subtract(result, b->rgn); break;
      default: break;
    }
  }
  if (st != CAIRO_STATUS_SUCCESS) {
    cairo_region_destroy(result);
    return Fail<int>(kErrNoMemory, ERROR);
  }
  cairo_region_destroy(d->rgn);
  d->rgn = result;
  return RegionType(result);
}

int OffsetRgn(HRGN rgn, int dx, int dy) {
  auto r = FindRgn(rgn);
  if (!r) return ERROR;
  // Moves the region in place, so everything sharing this object sees the shift.
  cairo_region_translate(r->rgn, dx, dy);
  return RegionType(r->rgn);
}

BOOL PtInRegion(HRGN rgn, int x, int y) {
  auto r = FindRgn(rgn);
  // An unknown handle answers 0, just like a point outside.
  return r && cairo_region_contains_point(r->rgn, x, y);
}

int GetRgnBox(HRGN rgn, RECT* out) {
  auto r = FindRgn(rgn);
  if (!r) return ERROR;
  if (!out) return Fail<int>(kErrInvalidParameter, ERROR);
  *out = RECT{0, 0, 0, 0};
  // An empty region reports an all-zero box. Otherwise the extents become exclusive edges: x 10
  // with width 40 gives right 50.
  if (!cairo_region_is_empty(r->rgn)) {
    cairo_rectangle_int_t e;
    cairo_region_get_extents(r->rgn, &e);
    *out = RECT{e.x, e.y, e.x + e.width, e.y + e.height};
  }
  return RegionType(r->rgn);
}

BOOL EqualRgn(HRGN a, HRGN b) {
  auto ra = FindRgn(a);
  auto rb = FindRgn(b);
  // ERROR is 0, so an unknown handle reads the same as two unequal regions.
  if (!ra || !rb) return ERROR;
  return cairo_region_equal(ra->rgn, rb->rgn);
}
