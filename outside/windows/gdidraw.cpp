// Drawing: pixel operations on image surfaces, lines, rectangles, frames,
// polygons and arcs, block transfers and scrolling.
#include <cmath>
#include <cstring>
#include <vector>

#include "windows/gdiinternal.h"
#include "windows/uisurface.h"

using namespace winimpl;

namespace winui::gdi {

namespace {

// Turns GDI-style calls on DC handles into changes on cairo surfaces. Logical coordinates are
// first mapped to device coordinates, and adding the DC's origin then gives surface coordinates.
// Lines, frames and rectangles become cairo regions, which are cut to what the DC may draw and
// written straight into 32-bit pixel rows. Polygon interiors, ellipses and alpha blends go through
// a clipped cairo context instead. Work on image surfaces ends by passing the touched area to
// SurfaceChanged, which forwards it for window DCs, so a new drawing path has to make that report
// as well.
uint32_t PixelOf(COLORREF c) {
  // A COLORREF holds red in its low byte, while the pixel word holds it in bits 16 to 23: RGB(1,
  // 2, 3), stored as 0x00030201, becomes 0xFF010203. The top byte is set so the pixel is opaque on
  // an ARGB32 surface.
  return 0xFF000000u | (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
}

// A borrowed view of a surface's memory, usable only while that surface lives. The stride is in
// bytes, not pixels, and Row assumes four bytes per pixel.
struct Pixels {
  uint8_t* data;
  int stride, width, height;
  uint32_t* Row(int y) const { return reinterpret_cast<uint32_t*>(data + size_t(y) * stride); }
};

// The surface's pixels, flushed for direct access; false for a surface that
// has none (error 8).
bool Access(cairo_surface_t* s, Pixels* px) {
  // Finishes pending cairo drawing first, so direct reads see it. Code that writes through the
  // view has to call cairo_surface_mark_dirty afterwards.
  cairo_surface_flush(s);
  px->data = cairo_image_surface_get_data(s);
  px->stride = cairo_image_surface_get_stride(s);
  px->width = cairo_image_surface_get_width(s);
  px->height = cairo_image_surface_get_height(s);
  // Null data with a zero width or height is accepted: clipping to such a surface leaves an empty
  // region, so no row is touched.
  if (!px->data && px->width > 0 && px->height > 0) return Fail<bool>(kErrNoMemory, false);
  return true;
}

// Keeps only the part of r inside the surface.
void ClipToSurface(cairo_region_t* r, const Pixels& px) {
  cairo_rectangle_int_t all{0, 0, px.width, px.height};
  cairo_region_intersect_rectangle(r, &all);
}

// Runs fn(row, x0, x1, y) over every span of r.
template <typename Fn>
void ForSpans(const cairo_region_t* r, const Pixels& px, Fn fn) {
  // The rectangles of a cairo region never overlap, so each pixel is visited once. Inverting and
  // xoring depend on this, since a second visit would undo the first.
  int n = cairo_region_num_rectangles(r);
  for (int i = 0; i < n; ++i) {
    cairo_rectangle_int_t rc;
    cairo_region_get_rectangle(r, i, &rc);
    for (int y = rc.y; y < rc.y + rc.height; ++y) fn(px.Row(y), rc.x, rc.x + rc.width, y);
  }
}

// Pixels of the line from a to b, leaving out b, as rows of runs; each pixel
// grows to a width x width square for wider pens.
std::vector<cairo_rectangle_int_t> LinePixels(POINT a, POINT b, int width) {
  std::vector<cairo_rectangle_int_t> out;
  int w = std::max(width, 1);
  // Odd widths are centred on the line: width 3 gives lo = 1 and covers x - 1 to x + 1. Even
  // widths put the extra pixel to the right and below: width 2 gives lo = 0.
  int lo = (w - 1) / 2;
  auto add = [&](int x0, int x1, int y) {  // x0 <= x1 inclusive
    out.push_back({x0 - lo, y - lo, x1 - x0 + w, w});
  };
  // Bresenham stepping on integers. From (0,0) to (3,1), err starts at 2 and the steps visit
  // (0,0), (1,0) and (2,1), giving the runs {0,0,2,1} and {2,1,1,1} for width 1.
  int dx = std::abs(b.x - a.x), dy = std::abs(b.y - a.y);
  int sx = a.x < b.x ? 1 : -1, sy = a.y < b.y ? 1 : -1;
  int err = dx - dy;
  int x = a.x, y = a.y;
  int runStart = x;
  // Equal end points skip the loop, so a line of no length yields no pixels.
  while (x != b.x || y != b.y) {
    int e2 = 2 * err;
    int nx = x, ny = y;
    if (e2 > -dy) { err -= dy; nx += sx; }
    if (e2 < dx) { err += dx; ny += sy; }
    // A run is closed when the next step changes row or lands on b. Since b is never added itself,
    // the last run stops one pixel short of it.
    if (ny != y || (nx == b.x && ny == b.y)) {
      // x falls when the line goes left, so the run's ends are put in order here.
      add(std::min(runStart, x), std::max(runStart, x), y);
      runStart = nx;
    }
    x = nx;
    y = ny;
  }
  return out;
}

cairo_region_t* RegionOfRects(const std::vector<cairo_rectangle_int_t>& rects) {
  // Building a region merges the overlapping squares of wide pens, so an xor or invert touches
  // each pixel of the line once.
  return cairo_region_create_rectangles(rects.data(), static_cast<int>(rects.size()));
}

// Draws a line in the DC's pen through ROP2, device coordinates.
PixelOp PenOp(const Dc& dc) {
  // R2_NOT and R2_XORPEN are told apart here; any other mode draws as a plain set.
  return dc.rop2 == R2_NOT ? PixelOp::kNot : dc.rop2 == R2_XORPEN ? PixelOp::kXor : PixelOp::kSet;
}

// Takes device coordinates. As b is left out, one-pixel segments drawn end to end do not paint
// their shared point twice, which would cancel it under R2_NOT or R2_XORPEN.
void PenLine(Dc& dc, POINT a, POINT b) {
  if (dc.pen->style == PS_NULL) return;
  cairo_region_t* r = RegionOfRects(LinePixels(a, b, dc.pen->width));
  PaintDeviceRegion(dc, r, PenOp(dc), dc.pen->color);
  cairo_region_destroy(r);
}

// A one-pixel frame inside rc.
cairo_region_t* FrameRegion(const cairo_rectangle_int_t& rc) {
  cairo_region_t* r = cairo_region_create_rectangle(&rc);
  // With a side of two pixels or less there is no interior, and the whole rectangle is the frame.
  // A 5 x 4 rectangle loses a 3 x 2 interior and keeps 14 pixels.
  if (rc.width > 2 && rc.height > 2) {
    cairo_rectangle_int_t inner{rc.x + 1, rc.y + 1, rc.width - 2, rc.height - 2};
    cairo_region_subtract_rectangle(r, &inner);
  }
  return r;
}

void PaintRect(Dc& dc, const cairo_rectangle_int_t& rc, PixelOp op, COLORREF color) {
  // Callers pass sizes already reduced by one or two pixels, so zero and negative values arrive
  // here in normal use.
  if (rc.width <= 0 || rc.height <= 0) return;
  cairo_region_t* r = cairo_region_create_rectangle(&rc);
  PaintDeviceRegion(dc, r, op, color);
  cairo_region_destroy(r);
}

void SetSource(cairo_t* cr, COLORREF c) {
  cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0);
}

// Copies (or xors in) the pixels of src at dst - (offX, offY) into dst's
// region (surface coordinates); the source is read whole before writing.
bool MovePixels(cairo_surface_t* dst, cairo_region_t* area, cairo_surface_t* src, int offX,
                int offY, bool xorIn) {
  Pixels d, s;
  if (!Access(dst, &d) || !Access(src, &s)) return false;
  // The area is cut to the destination, shifted into source coordinates and cut again, then
  // shifted back. The caller's region is changed on purpose: afterwards it holds just the pixels
  // written, which BitBlt and ScrollDC then report.
  ClipToSurface(area, d);
  cairo_region_translate(area, -offX, -offY);
  ClipToSurface(area, s);
  cairo_region_translate(area, offX, offY);
  if (cairo_region_is_empty(area)) return true;
  cairo_rectangle_int_t e;
  cairo_region_get_extents(area, &e);
  int sx = e.x - offX, sy = e.y - offY;
  // ScrollDC passes one surface as both source and destination. Without this buffer, rows already
  // written could be read again as source. The extents lie inside the source because the region
  // was cut to it.
  std::vector<uint32_t> copy(size_t(e.width) * e.height);
  for (int y = 0; y < e.height; ++y)
    std::memcpy(&copy[size_t(y) * e.width], s.Row(sy + y) + sx, size_t(e.width) * 4);
  ForSpans(area, d, [&](uint32_t* row, int x0, int x1, int y) {
    const uint32_t* from = &copy[size_t(y - e.y) * e.width + (x0 - e.x)];
    // Xor leaves the destination's top byte alone, so repeating it restores the old pixel. A copy
    // forces the top byte to 0xFF, whatever the source held there.
    for (int x = x0; x < x1; ++x, ++from)
      row[x] = xorIn ? (row[x] ^ (*from & 0xFFFFFFu)) : (*from | 0xFF000000u);
  });
  cairo_surface_mark_dirty(dst);
  return true;
}

}  // namespace

// Used after drawing through a cairo context, where no exact region is known. The box is a private
// copy, moved to surface coordinates and cut to the drawable region.
void BoxChanged(Dc& dc, cairo_rectangle_int_t box) {
  box.x += dc.originX;
  box.y += dc.originY;
  cairo_region_t* r = DrawableRegion(dc);
  cairo_region_intersect_rectangle(r, &box);
  SurfaceChanged(dc, r);
  cairo_region_destroy(r);
}

void SurfaceChanged(Dc& dc, const cairo_region_t* changed) {
  // Only window DCs have someone to tell, and an empty change is not reported.
  if (dc.window && !cairo_region_is_empty(changed)) winui::WindowPixelsChanged(dc.hwnd, changed);
}

// A surface without pixels (a printer's PDF) gets set areas as filled
// rectangles; inverting has nothing to act on there.
void PaintVector(Dc& dc, const cairo_region_t* area, PixelOp op, COLORREF color) {
  if (op != PixelOp::kSet) return;
  cairo_region_t* r = cairo_region_copy(area);
  cairo_region_translate(r, dc.originX, dc.originY);
  cairo_region_t* drawable = DrawableRegion(dc);
  cairo_region_intersect(r, drawable);
  cairo_region_destroy(drawable);
  cairo_t* cr = cairo_create(dc.surface);
  SetSource(cr, color);
  // The rectangles are gathered into one path and filled together. They are in surface coordinates
  // already, so this context gets no translation.
  for (int i = 0, n = cairo_region_num_rectangles(r); i < n; ++i) {
    cairo_rectangle_int_t rc;
    cairo_region_get_rectangle(r, i, &rc);
    cairo_rectangle(cr, rc.x, rc.y, rc.width, rc.height);
  }
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_region_destroy(r);
}

void PaintDeviceRegion(Dc& dc, const cairo_region_t* area, PixelOp op, COLORREF color) {
  if (cairo_surface_get_type(dc.surface) != CAIRO_SURFACE_TYPE_IMAGE)
    return PaintVector(dc, area, op, color);
  Pixels px;
  if (!Access(dc.surface, &px)) return;
  // Works on a copy because the caller still owns area and destroys it. The shift by the origin
  // must come before the intersection, since DrawableRegion answers in surface coordinates.
  cairo_region_t* r = cairo_region_copy(area);
  cairo_region_translate(r, dc.originX, dc.originY);
  cairo_region_t* drawable = DrawableRegion(dc);
  cairo_region_intersect(r, drawable);
  cairo_region_destroy(drawable);
  ClipToSurface(r, px);
  uint32_t value = PixelOf(color);
  // The xor operand has no top byte, so xoring changes colour and leaves alpha as it was.
  uint32_t bits = value & 0xFFFFFFu;
  int ox = dc.originX, oy = dc.originY;
  ForSpans(r, px, [&](uint32_t* row, int x0, int x1, int y) {
    switch (op) {
      case PixelOp::kSet:
        for (int x = x0; x < x1; ++x) row[x] = value;
        break;
      case PixelOp::kNot:
        for (int x = x0; x < x1; ++x) row[x] ^= 0xFFFFFFu;
        break;
      case PixelOp::kXor:
        for (int x = x0; x < x1; ++x) row[x] ^= bits;
        break;
      case PixelOp::kNotDots:
        // Parity is taken from device coordinates, so the dots stay in place however the area is
        // clipped. With ox = 2, oy = 0, y = 5 and x0 = 12 the sum is 15, so the run starts at 13,
        // which is device x 11 and an even sum of 16.
        for (int x = x0 + ((x0 - ox + y - oy) & 1); x < x1; x += 2) row[x] ^= 0xFFFFFFu;
        break;
    }
  });
  // Must precede the report, so that cairo does not use stale contents when the window layer reads
  // the surface.
  cairo_surface_mark_dirty(dc.surface);
  SurfaceChanged(dc, r);
  cairo_region_destroy(r);
}

cairo_t* DeviceCairo(Dc& dc) {
  cairo_t* cr = cairo_create(dc.surface);
  // cairo_create answers an error object rather than null, and that object still has to be
  // destroyed.
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cr);
    return Fail<cairo_t*>(kErrNoMemory, nullptr);
  }
  // The clip is built before the translation because these rectangles are in surface coordinates.
  // With no rectangles the path is empty, and clipping to it blocks all drawing.
  cairo_region_t* r = DrawableRegion(dc);
  int n = cairo_region_num_rectangles(r);
  for (int i = 0; i < n; ++i) {
    cairo_rectangle_int_t rc;
    cairo_region_get_rectangle(r, i, &rc);
    cairo_rectangle(cr, rc.x, rc.y, rc.width, rc.height);
  }
  cairo_region_destroy(r);
  cairo_clip(cr);
  // From here on callers give device coordinates. They own the returned context and must destroy
  // it.
  cairo_translate(cr, dc.originX, dc.originY);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  return cr;
}

cairo_region_t* RegionToDevice(const Dc& dc, const cairo_region_t* logical) {
  cairo_region_t* r;
  // MM_TEXT has no scaling, so shifting a copy is enough: with winOrg.x = 10 and vpOrg.x = 0,
  // logical x 30 becomes 20.
  if (dc.mapMode == MM_TEXT) {
    r = cairo_region_copy(logical);
    cairo_region_translate(r, dc.vpOrg.x - dc.winOrg.x, dc.vpOrg.y - dc.winOrg.y);
  } else {
    // Other modes may scale or flip, so each rectangle is mapped by itself and the results are
    // united into a new region.
    int n = cairo_region_num_rectangles(logical);
    std::vector<cairo_rectangle_int_t> rects(n);
    for (int i = 0; i < n; ++i) {
      cairo_rectangle_int_t rc;
      cairo_region_get_rectangle(logical, i, &rc);
      rects[i] = DeviceRect(dc, RECT{rc.x, rc.y, rc.x + rc.width, rc.y + rc.height});
    }
    r = RegionOfRects(rects);
  }
  if (cairo_region_status(r) != CAIRO_STATUS_SUCCESS) {
    cairo_region_destroy(r);
    return Fail<cairo_region_t*>(kErrNoMemory, nullptr);
  }
  return r;
}

}  // namespace winui::gdi

using namespace winui::gdi;

BOOL MoveToEx(HDC hdc, int x, int y, POINT* old) {
  auto dc = FindDc(hdc);
  if (!dc) return 0;
  if (old) *old = dc->cur;
  // The current position is kept in logical units and mapped when a line is drawn, so a mapping
  // change in between moves the start of the next line.
  dc->cur = POINT{x, y};
  return 1;
}

BOOL LineTo(HDC hdc, int x, int y) {
  auto dc = FindDc(hdc);
  if (!dc) return 0;
  PenLine(*dc, ToDevice(*dc, dc->cur.x, dc->cur.y), ToDevice(*dc, x, y));
  // The position advances even with a null pen. The pixel at (x, y) is left for the next LineTo,
  // which starts there.
  dc->cur = POINT{x, y};
  return 1;
}

BOOL Polyline(HDC hdc, const POINT* points, int count) {
  auto dc = FindDc(hdc);
  if (!dc) return 0;
  if (!points || count < 2) return Fail<BOOL>(kErrInvalidParameter, 0);
  // Neither reads nor moves the DC's current position. The last point stays unpainted by a
  // one-pixel pen unless another segment crosses it.
  for (int i = 1; i < count; ++i)
    PenLine(*dc, ToDevice(*dc, points[i - 1].x, points[i - 1].y),
            ToDevice(*dc, points[i].x, points[i].y));
  return 1;
}

BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom) {
  auto dc = FindDc(hdc);
  if (!dc) return 0;
  cairo_rectangle_int_t rc = DeviceRect(*dc, RECT{left, top, right, bottom});
  PixelOp op = PenOp(*dc);
  if (dc->pen->style == PS_NULL) {
    // Without a pen the fill stops one pixel short at the right and bottom: a 10 x 6 rectangle
    // fills 9 x 5.
    if (!dc->brush->null) PaintRect(*dc, {rc.x, rc.y, rc.width - 1, rc.height - 1}, op, dc->brush->color);
    return 1;
  }
  if (rc.width <= 0 || rc.height <= 0) return 1;
  cairo_region_t* frame = FrameRegion(rc);
  PaintDeviceRegion(*dc, frame, op, dc->pen->color);
  cairo_region_destroy(frame);
  // The interior starts one pixel in, so a 10 x 6 rectangle fills 8 x 4. It never overlaps the
  // frame, which keeps xor and invert modes from hitting a pixel twice.
  if (!dc->brush->null)
    PaintRect(*dc, {rc.x + 1, rc.y + 1, rc.width - 2, rc.height - 2}, op, dc->brush->color);
  return 1;
}

namespace {

// The DC and brush of a fill; null with the error set.
std::shared_ptr<Dc> FillArgs(HDC hdc, HBRUSH brush, std::shared_ptr<Brush>* b) {
  // The shared pointers keep the DC and brush alive until the caller is done, even if their
  // handles are deleted meanwhile.
  auto dc = FindDc(hdc);
  if (!dc) return nullptr;
  *b = FindAs<Brush>(brush, Object::kBrush);
  return *b ? dc : nullptr;
}

}  // namespace

int FillRect(HDC hdc, const RECT* r, HBRUSH brush) {
  std::shared_ptr<Brush> b;
  auto dc = FillArgs(hdc, brush, &b);
  if (!dc) return 0;
  if (!r) return Fail<int>(kErrInvalidParameter, 0);
  // A null brush counts as success and paints nothing. The fill is a plain set, whatever the DC's
  // ROP2 mode.
  if (!b->null) PaintRect(*dc, DeviceRect(*dc, *r), PixelOp::kSet, b->color);
  return 1;
}

int FrameRect(HDC hdc, const RECT* r, HBRUSH brush) {
  std::shared_ptr<Brush> b;
  auto dc = FillArgs(hdc, brush, &b);
  if (!dc) return 0;
  if (!r) return Fail<int>(kErrInvalidParameter, 0);
  cairo_rectangle_int_t rc = DeviceRect(*dc, *r);
  if (b->null || rc.width <= 0 || rc.height <= 0) return 1;
  // The frame takes the brush's colour; the DC's pen plays no part.
  cairo_region_t* frame = FrameRegion(rc);
  PaintDeviceRegion(*dc, frame, PixelOp::kSet, b->color);
  cairo_region_destroy(frame);
  return 1;
}

BOOL FillRgn(HDC hdc, HRGN rgn, HBRUSH brush) {
  std::shared_ptr<Brush> b;
  auto dc = FillArgs(hdc, brush, &b);
  if (!dc) return 0;
  auto r = FindRgn(rgn);
  if (!r) return 0;
  // This is a device-coordinate copy owned here, so the region behind the handle is left
  // unchanged.
  cairo_region_t* dev = RegionToDevice(*dc, r->rgn);
  if (!dev) return 0;
  if (!b->null) PaintDeviceRegion(*dc, dev, PixelOp::kSet, b->color);
  cairo_region_destroy(dev);
  return 1;
}

BOOL InvertRect(HDC hdc, const RECT* r) {
  auto dc = FindDc(hdc);
  if (!dc) return 0;
  if (!r) return Fail<BOOL>(kErrInvalidParameter, 0);
  // Inverting the same rectangle again restores it. The colour argument is ignored by kNot.
  PaintRect(*dc, DeviceRect(*dc, *r), PixelOp::kNot, 0);
  return 1;
}

BOOL DrawFocusRect(HDC hdc, const RECT* r) {
  auto dc = FindDc(hdc);
  if (!dc) return 0;
  if (!r) return Fail<BOOL>(kErrInvalidParameter, 0);
  cairo_rectangle_int_t rc = DeviceRect(*dc, *r);
  if (rc.width <= 0 || rc.height <= 0) return 1;
  cairo_region_t* frame = FrameRegion(rc);
  // The dots invert what lies beneath, so a second call with the same rectangle, mapping and clip
  // removes the focus frame.
  PaintDeviceRegion(*dc, frame, PixelOp::kNotDots, 0);
  cairo_region_destroy(frame);
  return 1;
}

namespace {

// Fills the current path with the brush and strokes it with the pen (one
// pixel, along pixel centres); box bounds the drawing in device coordinates.
BOOL FillAndStroke(Dc& dc, cairo_t* cr, bool fill, bool stroke, cairo_rectangle_int_t box) {
  // Takes over cr and destroys it, so callers must not use it afterwards. The preserving fill
  // keeps the path for the stroke.
  if (fill && !dc.brush->null) {
    SetSource(cr, dc.brush->color);
    // Even-odd leaves doubly enclosed parts open: the centre of a five-pointed star drawn in one
    // stroke stays unfilled.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_fill_preserve(cr);
  }
  if (stroke && dc.pen->style != PS_NULL) {
    SetSource(cr, dc.pen->color);
    cairo_set_line_width(cr, std::max(dc.pen->width, 1));
    cairo_stroke_preserve(cr);
  }
  cairo_destroy(cr);
  cairo_surface_flush(dc.surface);
  // A stroke reaches outside its path, so the reported box grows by the pen width plus one on each
  // side: with width 1, a box 10 wide becomes 14.
  box.x -= dc.pen->width + 1;
  box.y -= dc.pen->width + 1;
  box.width += 2 * dc.pen->width + 2;
  box.height += 2 * dc.pen->width + 2;
  BoxChanged(dc, box);
  return 1;
}

// Pie and Arc: the ellipse in the box, counter-clockwise from the ray through
// (x1, y1) to the ray through (x2, y2).
BOOL EllipsePart(HDC hdc, RECT box, POINT p1, POINT p2, bool pie) {
  auto dc = FindDc(hdc);
  if (!dc) return 0;
  // The cairo path here only sets colours, so other ROP2 modes are refused.
  if (dc->rop2 != R2_COPYPEN) return Fail<BOOL>(kErrInvalidParameter, 0);
  cairo_rectangle_int_t rc = DeviceRect(*dc, box);
  // A side of one pixel would give a zero radius, and the divisions and scaling below need both
  // radii above zero.
  if (rc.width < 2 || rc.height < 2) return 1;
  POINT a = ToDevice(*dc, p1.x, p1.y), b = ToDevice(*dc, p2.x, p2.y);
  double cx = rc.x + rc.width / 2.0, cy = rc.y + rc.height / 2.0;
  // The radii are half a pixel short so the outline runs along pixel centres: a box 11 wide at x =
  // 0 has centre 5.5 and radius 5, reaching from 0.5 to 10.5.
  double rx = (rc.width - 1) / 2.0, ry = (rc.height - 1) / 2.0;
  // Dividing by the radii turns the ellipse into a unit circle, so the angles fit the scaled arc
  // below. The 0.5 aims at the pixel's centre.
  double a1 = std::atan2((a.y + 0.5 - cy) / ry, (a.x + 0.5 - cx) / rx);
  double a2 = std::atan2((b.y + 0.5 - cy) / ry, (b.x + 0.5 - cx) / rx);
  // Angles fall when turning counter-clockwise on screen, as y grows downwards. From 0 to pi/2 the
  // end becomes -3pi/2, a three-quarter sweep; equal angles give the full ellipse.
  if (a2 >= a1) a2 -= 2 * M_PI;
  cairo_t* cr = DeviceCairo(*dc);
  if (!cr) return 0;
  // With the centre as current point, the arc adds the first straight side itself, and closing the
  // path adds the second.
  if (pie) cairo_move_to(cr, cx, cy);
  cairo_save(cr);
  cairo_translate(cr, cx, cy);
  cairo_scale(cr, rx, ry);
  cairo_arc_negative(cr, 0, 0, 1, a1, a2);
  // Undoes the scaling before the stroke, so the pen is not stretched with the ellipse. The path
  // itself survives the restore.
  cairo_restore(cr);
  if (pie) cairo_close_path(cr);
  return FillAndStroke(*dc, cr, pie, true, rc);
}

}  // namespace

BOOL Polygon(HDC hdc, const POINT* points, int count) {
  auto dc = FindDc(hdc);
  if (!dc) return 0;
  if (!points || count < 2) return Fail<BOOL>(kErrInvalidParameter, 0);
  if (dc->rop2 != R2_COPYPEN) return Fail<BOOL>(kErrInvalidParameter, 0);
  std::vector<POINT> dev(count);
  for (int i = 0; i < count; ++i) dev[i] = ToDevice(*dc, points[i].x, points[i].y);
  if (!dc->brush->null) {
    cairo_t* cr = DeviceCairo(*dc);
    if (!cr) return 0;
    int l = dev[0].x, t = dev[0].y, r = l, b = t;
    for (const POINT& p : dev) {
      cairo_line_to(cr, p.x, p.y);
      l = std::min(l, p.x), t = std::min(t, p.y), r = std::max(r, p.x), b = std::max(b, p.y);
    }
    cairo_close_path(cr);
    // Only fills; the outline follows through PenLine, on top of the interior. FillAndStroke also
    // destroys cr and widens the box.
    FillAndStroke(*dc, cr, true, false, {l, t, r - l, b - t});
  }
  // The modulo closes the shape: three points give the edges 0-1, 1-2 and 2-0. Each edge omits its
  // end, which the next edge paints as its start.
  for (int i = 0; i < count; ++i) PenLine(*dc, dev[i], dev[(i + 1) % count]);
  return 1;
}

BOOL Pie(HDC hdc, int left, int top, int right, int bottom, int x1, int y1, int x2, int y2) {
  return EllipsePart(hdc, RECT{left, top, right, bottom}, POINT{x1, y1}, POINT{x2, y2}, true);
}

BOOL Arc(HDC hdc, int left, int top, int right, int bottom, int x1, int y1, int x2, int y2) {
  return EllipsePart(hdc, RECT{left, top, right, bottom}, POINT{x1, y1}, POINT{x2, y2}, false);
}

BOOL BitBlt(HDC hdst, int x, int y, int w, int h, HDC hsrc, int sx, int sy, DWORD rop) {
  auto dst = FindDc(hdst);
  if (!dst) return 0;
  if (rop != SRCCOPY && rop != SRCINVERT && rop != DSTINVERT)
    return Fail<BOOL>(kErrInvalidParameter, 0);
  cairo_rectangle_int_t rc = DeviceRect(*dst, RECT{x, y, x + w, y + h});
  // Inverting needs no source, so hsrc is not looked up in this case and may be null.
  if (rop == DSTINVERT) {
    PaintRect(*dst, rc, PixelOp::kNot, 0);
    return 1;
  }
  auto src = FindDc(hsrc);
  if (!src) return 0;
  POINT sp = ToDevice(*src, sx, sy);
  // Surface pixels written: the block, what dst may draw, and what src holds.
  cairo_region_t* area = cairo_region_create_rectangle(&rc);
  cairo_region_translate(area, dst->originX, dst->originY);
  cairo_region_t* drawable = DrawableRegion(*dst);
  cairo_region_intersect(area, drawable);
  cairo_region_destroy(drawable);
  // The offset is destination minus source in surface coordinates. With both origins 0, rc.x = 100
  // and sp.x = 30 it is 70, so destination pixel 105 reads source pixel 35.
  int offX = dst->originX + rc.x - (src->originX + sp.x);
  int offY = dst->originY + rc.y - (src->originY + sp.y);
  // The source's bounds, moved onto the destination, limit the copy to pixels the source owns. Its
  // clip is not consulted.
  cairo_region_t* held = cairo_region_copy(src->bounds);
  cairo_region_translate(held, offX, offY);
  cairo_region_intersect(area, held);
  cairo_region_destroy(held);
  bool ok = cairo_region_status(area) == CAIRO_STATUS_SUCCESS &&
            MovePixels(dst->surface, area, src->surface, offX, offY, rop == SRCINVERT);
  if (ok) SurfaceChanged(*dst, area);
  cairo_region_destroy(area);
  return ok ? 1 : Fail<BOOL>(kErrNoMemory, 0);
}

BOOL AlphaBlend(HDC hdst, int x, int y, int w, int h, HDC hsrc, int sx, int sy, int sw, int sh,
                BLENDFUNCTION blend) {
  auto dst = FindDc(hdst);
  if (!dst) return 0;
  auto src = FindDc(hsrc);
  if (!src) return 0;
  // Source sizes divide the scale factors below, so zero is refused for them, while an empty
  // destination is a successful no-op.
  if (blend.BlendOp != AC_SRC_OVER || w < 0 || h < 0 || sw <= 0 || sh <= 0)
    return Fail<BOOL>(kErrInvalidParameter, 0);
  if (w == 0 || h == 0) return 1;
  cairo_rectangle_int_t rc = DeviceRect(*dst, RECT{x, y, x + w, y + h});
  POINT sp = ToDevice(*src, sx, sy);
  cairo_t* cr = DeviceCairo(*dst);
  if (!cr) return 0;
  cairo_rectangle(cr, rc.x, rc.y, rc.width, rc.height);
  // Keeps the paint inside the block; otherwise parts of the source surface beyond sw x sh would
  // show around it.
  cairo_clip(cr);
  cairo_translate(cr, rc.x, rc.y);
  // After this one unit is one source pixel: 10 source pixels onto a block 20 wide gives a scale
  // of 2. The negative offsets then put the source's start at the block's corner.
  cairo_scale(cr, double(rc.width) / sw, double(rc.height) / sh);
  cairo_set_source_surface(cr, src->surface, -(src->originX + sp.x), -(src->originY + sp.y));
  // The filter belongs to the pattern, so it has to be set after the source. Nearest sampling
  // mixes no neighbouring colours when stretching.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint_with_alpha(cr, blend.SourceConstantAlpha / 255.0);
  // Cairo contexts keep their first error, so one check covers all the calls above.
  bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  if (ok) BoxChanged(*dst, rc);
  return ok ? 1 : Fail<BOOL>(kErrNoMemory, 0);
}

BOOL ScrollDC(HDC hdc, int dx, int dy, const RECT* scroll, const RECT* clip, HRGN update,
              RECT* updateRect) {
  auto dc = FindDc(hdc);
  if (!dc) return 0;
  std::shared_ptr<Region> out;
  // Looked up before anything moves, so a bad update handle leaves the pixels untouched.
  if (update && !(out = FindRgn(update))) return 0;
  // The area in play, device coordinates.
  cairo_region_t* area = DrawableRegion(*dc);
  cairo_region_translate(area, -dc->originX, -dc->originY);
  if (scroll) {
    cairo_rectangle_int_t rc = DeviceRect(*dc, *scroll);
    cairo_region_intersect_rectangle(area, &rc);
  }
  if (clip) {
    cairo_rectangle_int_t rc = DeviceRect(*dc, *clip);
    cairo_region_intersect_rectangle(area, &rc);
  }
  // Mapping two points and subtracting cancels the origins, leaving the scroll distance in device
  // pixels.
  POINT o = ToDevice(*dc, 0, 0), d = ToDevice(*dc, dx, dy);
  int ddx = d.x - o.x, ddy = d.y - o.y;
  // For an area covering x 0 to 100 and ddx = 10, moved is 10 to 100 and uncovered is 0 to 10. A
  // distance beyond the area's size leaves moved empty and all of it uncovered.
  cairo_region_t* moved = cairo_region_copy(area);
  cairo_region_translate(moved, ddx, ddy);
  cairo_region_intersect(moved, area);
  cairo_region_t* uncovered = cairo_region_copy(area);
  cairo_region_subtract(uncovered, moved);
  // Only moved goes to surface coordinates, for the pixel copy; uncovered stays in device
  // coordinates for the caller.
  cairo_region_translate(moved, dc->originX, dc->originY);
  bool ok = (cairo_region_status(moved) == CAIRO_STATUS_SUCCESS &&
             cairo_region_status(uncovered) == CAIRO_STATUS_SUCCESS) ||
            Fail<bool>(kErrNoMemory, false);
  ok = ok && MovePixels(dc->surface, moved, dc->surface, ddx, ddy, false);
  if (ok) SurfaceChanged(*dc, moved);
  if (ok && dc->window) winui::WindowPixelsScrolled(dc->hwnd, moved);
  if (ok && out) ok = winui::SetRegionFrom(update, uncovered);
  if (ok && updateRect) {
    *updateRect = RECT{0, 0, 0, 0};
    // With nothing uncovered the caller gets the zero rectangle set above.
    if (!cairo_region_is_empty(uncovered)) {
      cairo_rectangle_int_t e;
      cairo_region_get_extents(uncovered, &e);
      *updateRect = RECT{e.x, e.y, e.x + e.width, e.y + e.height};
    }
  }
  cairo_region_destroy(area);
  cairo_region_destroy(moved);
  cairo_region_destroy(uncovered);
  return ok;
}
