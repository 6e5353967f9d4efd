// TRect and TRgn: rectangles and regions of pixels.
#include <algorithm>

#include "footing/footing_ui.h"

void TRect::Offset(int32_t dx, int32_t dy) { Set(left + dx, top + dy, right + dx, bottom + dy); }

// Goes through Offset, so the size is kept.
void TRect::MoveTo(int32_t x, int32_t y) { Offset(x - left, y - top); }

// Each side moves, so the width grows by twice dx: 10 to 20 with dx 3 becomes 7 to 23. Negative
// values shrink.
void TRect::InflateRect(int32_t dx, int32_t dy) { Set(left - dx, top - dy, right + dx, bottom + dy); }

void TRect::Union(const TRect& o) {
  // Empty rectangles are skipped, since their coordinates would otherwise stretch the result to
  // cover a place with no pixels.
  if (o.IsEmpty()) return;
  if (IsEmpty()) {
    *this = o;
    return;
  }
  Set(std::min(left, o.left), std::min(top, o.top), std::max(right, o.right), std::max(bottom, o.bottom));
}

bool TRect::Intersection(const TRect& o) {
  TRect r(std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom));
  // Rectangles that do not meet give crossed edges, as 0 to 10 with 20 to 30 gives left 20 and
  // right 10; these are cleared instead of kept.
  if (r.IsEmpty()) r.Clear();
  *this = r;
  return !IsEmpty();
}

// Right and bottom lie outside, so rectangles that share an edge never both hold a point.
bool TRect::PtInRect(TPoint p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }

void TRect::PinRect(TPoint* p) const {
  if (IsEmpty()) {
    *p = LeftTop();
    return;
  }
  // The last pixel inside is right - 1: with 0 to 10, an x of 15 becomes 9. The empty case has
  // returned already, as clamp needs its low bound no greater than its high one.
  p->x = std::clamp(p->x, left, right - 1);
  p->y = std::clamp(p->y, top, bottom - 1);
}

TRgn::TRgn() : rgn_(CreateRectRgn(0, 0, 0, 0)) {}

TRgn::~TRgn() {
  if (rgn_) DeleteObject(rgn_);
}

int TRgn::DefineRect(const TRect& r) {
  if (!rgn_) return kErrNoMemory;
  if (r.IsEmpty()) return SetRectRgn(rgn_, 0, 0, 0, 0) ? 0 : kErrNoMemory;
  return SetRectRgn(rgn_, r.left, r.top, r.right, r.bottom) ? 0 : kErrNoMemory;
}

// The result replaces this region. If combining fails the region is emptied, so callers must not
// expect the old shape after an error.
int TRgn::combine(const TRgn& other, int mode) {
  if (!rgn_ || !other.rgn_) return kErrNoMemory;
  if (CombineRgn(rgn_, rgn_, other.rgn_, mode) != ERROR) return 0;
  SetRectRgn(rgn_, 0, 0, 0, 0);
  return kErrNoMemory;
}

int TRgn::Union(const TRgn& other) { return combine(other, RGN_OR); }
int TRgn::Intersect(const TRgn& other) { return combine(other, RGN_AND); }
int TRgn::Diff(const TRgn& other) { return combine(other, RGN_DIFF); }

int TRgn::Offset(int32_t dx, int32_t dy) {
  if (!rgn_) return kErrNoMemory;
  return OffsetRgn(rgn_, dx, dy) != ERROR ? 0 : kErrNoMemory;
}

bool TRgn::IsEmpty() const {
  RECT box{};
  if (!rgn_) return true;
  const int type = GetRgnBox(rgn_, &box);
  // A failed GetRgnBox counts as empty, just like a null region.
  return type != SIMPLEREGION && type != COMPLEXREGION;
}

// Clears the box when the region is missing, empty or cannot be read, so box is written in every
// case.
void TRgn::GetBox(TRect* box) const {
  RECT r{};
  if (rgn_ && GetRgnBox(rgn_, &r) != ERROR && r.right > r.left && r.bottom > r.top)
    box->Set(r.left, r.top, r.right, r.bottom);
  else
    box->Clear();
}

bool TRgn::PtInRgn(TPoint p) const { return rgn_ && PtInRegion(rgn_, p.x, p.y); }
