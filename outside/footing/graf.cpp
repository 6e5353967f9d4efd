// TGraf: drawing on a window, a memory bitmap or a printer through GDI.
#include "footing/uiprivate.h"

namespace {

// A solid brush of a colour for one call.
struct Brush {
  HBRUSH h;
  explicit Brush(COLORREF c) : h(CreateSolidBrush(c)) {}
  ~Brush() {
    if (h) DeleteObject(h);
  }
};

}  // namespace

TGraf::TGraf(HWND hwnd) : hwnd_(hwnd) { dc_ = GetDC(hwnd); }

// A failure at any step leaves dc_ null, which the drawing methods answer with an error.
TGraf::TGraf(int32_t w, int32_t h) : ownsDc_(true) {
  dc_ = CreateCompatibleDC(nullptr);
  bitmap_ = dc_ ? CreateCompatibleBitmap(dc_, w, h) : nullptr;
  oldBitmap_ = bitmap_ ? SelectObject(dc_, bitmap_) : nullptr;
  // Each step is skipped when the one before failed, so this one test covers all three. What was
  // made is released here because the destructor does nothing for a null dc_.
  if (!oldBitmap_) {
    if (bitmap_) DeleteObject(bitmap_);
    if (dc_) DeleteDC(dc_);
    dc_ = nullptr, bitmap_ = nullptr;
    return;
  }
  Brush white(RGB(255, 255, 255));
  RECT all{0, 0, w, h};
  ::FillRect(dc_, &all, white.h);
}

// The DC stays the caller's: neither hwnd_ nor ownsDc_ is set here, so the destructor neither
// releases nor deletes it.
TGraf::TGraf(HDC dc, bool printer) : dc_(dc), printer_(printer) {}

TGraf::~TGraf() {
  if (!dc_) return;
  if (hwnd_) {
    ReleaseDC(hwnd_, dc_);
  } else if (ownsDc_) {
    // GDI does not delete a bitmap while a DC holds it, so the original one goes back in first.
    SelectObject(dc_, oldBitmap_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
}

void TGraf::applyMapping() {
  if (!dc_) return;
  if (scale_ == 1000) {
    SetMapMode(dc_, MM_TEXT);
  } else {
    // MM_TEXT ignores the extents, so the mode is set before them. With scale_ 1500 and origin_.x
    // 100, logical x 300 lands (300 - 100) * 1500 / 1000 = 300 pixels from the viewport origin.
    SetMapMode(dc_, MM_ANISOTROPIC);
    SetWindowExtEx(dc_, 1000, 1000, nullptr);
    SetViewportExtEx(dc_, scale_, scale_, nullptr);
  }
  SetWindowOrgEx(dc_, origin_.x, origin_.y, nullptr);
}

void TGraf::SetOrigin(TPoint origin) {
  origin_ = origin;
  applyMapping();
}

// Takes 100 to 10000, a tenth to ten times; a value outside leaves the old scale in force.
int TGraf::SetScale(int32_t perMille) {
  if (perMille < 100 || perMille > 10000) return kErrBadArgument;
  scale_ = perMille;
  applyMapping();
  return 0;
}

int TGraf::SetClipRgn(const TRgn* rgn) {
  if (!dc_) return kErrBadArgument;
  if (!rgn) return SelectClipRgn(dc_, nullptr) != ERROR ? 0 : kErrBadArgument;
  // SelectClipRgn wants device units, so a shifted copy is selected and the caller's region stays
  // as it was. At scale 1000 with origin_.x 10 and a viewport origin of 0, an edge at logical 50
  // moves to 40.
  TRgn device;
  POINT vp{};
  GetViewportOrgEx(dc_, &vp);
  int err = device.Union(*rgn);
  if (!err) err = device.Offset(vp.x - origin_.x, vp.y - origin_.y);
  if (err) return err;
  return SelectClipRgn(dc_, device.Handle()) != ERROR ? 0 : kErrNoMemory;
}

int TGraf::GetClipRgn(TRgn* out) const {
  if (!dc_ || !out) return kErrBadArgument;
  int got = ::GetClipRgn(dc_, out->Handle());
  if (got < 0) return kErrNoMemory;
  if (got == 0) {
    // No limit: the whole device.
    RECT box{};
    // GetClipBox answers in logical units already, so this path needs no shift, unlike the device
    // region below.
    GetClipBox(dc_, &box);
    return out->DefineRect(TRect(box.left, box.top, box.right, box.bottom));
  }
  POINT vp{};
  GetViewportOrgEx(dc_, &vp);
  return out->Offset(origin_.x - vp.x, origin_.y - vp.y);
}

int TGraf::MoveTo(int32_t x, int32_t y) {
  if (!dc_) return kErrBadArgument;
  return MoveToEx(dc_, x, y, nullptr) ? 0 : kErrBadArgument;
}

int TGraf::LineTo(int32_t x, int32_t y) {
  if (!dc_) return kErrBadArgument;
  // A GDI pen of width 0 stays one pixel wide at any scale; raising it to 1 makes it follow the
  // mapping.
  HPEN pen = CreatePen(PS_SOLID, pen_.width < 1 ? 1 : pen_.width, TColor::PaletteRef(pen_.color));
  if (!pen) return kErrNoMemory;
  HGDIOBJ old = SelectObject(dc_, pen);
  BOOL ok = ::LineTo(dc_, x, y);
  SelectObject(dc_, old);
  DeleteObject(pen);
  return ok ? 0 : kErrBadArgument;
}

int TGraf::FrameRect(const TRect& r, int32_t color) {
  if (!dc_) return kErrBadArgument;
  if (r.IsEmpty()) return 0;
  Brush b(TColor::PaletteRef(color));
  RECT rc = r.ToRECT();
  return b.h && ::FrameRect(dc_, &rc, b.h) ? 0 : kErrNoMemory;
}

int TGraf::FillRect(const TRect& r, int32_t color) {
  if (!dc_) return kErrBadArgument;
  if (r.IsEmpty()) return 0;
  Brush b(TColor::PaletteRef(color));
  RECT rc = r.ToRECT();
  return b.h && ::FillRect(dc_, &rc, b.h) ? 0 : kErrNoMemory;
}

int TGraf::EraseRect(const TRect& r) {
  const int32_t back = DrawStyleOf(style_).back;
  return FillRect(r, back < 0 ? 0 : back);
}

int TGraf::EraseRgn(const TRgn& rgn) {
  if (!dc_) return kErrBadArgument;
  const int32_t back = DrawStyleOf(style_).back;
  Brush b(TColor::PaletteRef(back < 0 ? 0 : back));
  return b.h && FillRgn(dc_, rgn.Handle(), b.h) ? 0 : kErrNoMemory;
}

// Drawn by XOR, so a second call with the same rectangle takes it away again.
int TGraf::FocusRect(const TRect& r) {
  if (!dc_) return kErrBadArgument;
  if (r.IsEmpty()) return 0;
  RECT rc = r.ToRECT();
  return DrawFocusRect(dc_, &rc) ? 0 : kErrBadArgument;
}

int TGraf::InvertRect(const TRect& r) {
  if (!dc_) return kErrBadArgument;
  if (r.IsEmpty()) return 0;
  RECT rc = r.ToRECT();
  return ::InvertRect(dc_, &rc) ? 0 : kErrBadArgument;
}

int TGraf::InvertFrame(const TRect& r, int32_t t) {
  if (!dc_ || t < 1) return kErrBadArgument;
  if (r.IsEmpty()) return 0;
  // Strips this thick would meet or overlap, and pixels inverted twice would look untouched: with
  // height 8 and t 5, rows 3 and 4 would be in both top and bottom. The whole rectangle is
  // inverted instead.
  if (2 * t >= r.Width() || 2 * t >= r.Height()) return InvertRect(r);
  // Four strips that do not overlap, so every frame pixel is inverted once.
  const TRect strips[] = {{r.left, r.top, r.right, r.top + t},
                          {r.left, r.bottom - t, r.right, r.bottom},
                          {r.left, r.top + t, r.left + t, r.bottom - t},
                          {r.right - t, r.top + t, r.right, r.bottom - t}};
  for (const TRect& s : strips)
    if (int err = InvertRect(s)) return err;
  return 0;
}

int32_t TGraf::NumColors() const {
  if (!dc_) return 0;
  const int bits = GetDeviceCaps(dc_, BITSPIXEL);
  if (bits <= 0) return 0;
  // Capped at 24 bits, so 32 bits a pixel also gives 16777216 and the shift stays within int32_t;
  // 16 bits gives 65536.
  return bits >= 24 ? int32_t(1) << 24 : int32_t(1) << bits;
}

int TGraf::PaintIcon(const TIcon& icon, TPoint at, bool shaded) {
  if (!dc_ || !icon.IsLoaded()) return kErrBadArgument;
  TRect r(at.x, at.y, at.x + icon.Width(), at.y + icon.Height());
  return icon.Image()->Paint(dc_, r, shaded ? 110 : 255);
}

int TGraf::PaintBitmap(const TBitmap& bitmap, const TRect& r) {
  if (!dc_ || !bitmap.IsLoaded()) return kErrBadArgument;
  if (r.IsEmpty()) return 0;
  return bitmap.Image()->Paint(dc_, r, 255);
}

int TGraf::CopyBits(const TGraf& src, const TRect& from, TPoint to) {
  if (!dc_ || !src.dc_) return kErrBadArgument;
  if (from.IsEmpty()) return 0;
  return BitBlt(dc_, to.x, to.y, from.Width(), from.Height(), src.dc_, from.left, from.top, SRCCOPY)
             ? 0
             : kErrBadArgument;
}

namespace {

// One GDI ellipse part with a one-pixel pen and (pie) a brush of the colour.
int ellipsePart(HDC dc, const TRect& box, TPoint from, TPoint to, int32_t color, bool pie) {
  if (!dc) return kErrBadArgument;
  if (box.IsEmpty()) return 0;
  const COLORREF ref = TColor::PaletteRef(color);
  HPEN pen = CreatePen(PS_SOLID, 1, ref);
  if (!pen) return kErrNoMemory;
  Brush b(ref);
  if (pie && !b.h) {
    DeleteObject(pen);
    return kErrNoMemory;
  }
  HGDIOBJ oldPen = SelectObject(dc, pen);
  HGDIOBJ oldBrush = pie ? SelectObject(dc, b.h) : nullptr;
  // The points need not lie on the ellipse: each only sets a ray from the centre of box, and the
  // curve ends where the rays cross it.
  const BOOL ok = pie ? ::Pie(dc, box.left, box.top, box.right, box.bottom, from.x, from.y, to.x, to.y)
                      : ::Arc(dc, box.left, box.top, box.right, box.bottom, from.x, from.y, to.x, to.y);
  // The old objects go back before the pen is deleted and before b's destructor deletes the brush
  // on return.
  if (oldBrush) SelectObject(dc, oldBrush);
  SelectObject(dc, oldPen);
  DeleteObject(pen);
  return ok ? 0 : kErrBadArgument;
}

}  // namespace

int TGraf::Pie(const TRect& box, TPoint from, TPoint to, int32_t color) {
  return ellipsePart(dc_, box, from, to, color, true);
}

int TGraf::FrameArc(const TRect& box, TPoint from, TPoint to, int32_t color) {
  return ellipsePart(dc_, box, from, to, color, false);
}

// Only stored; EraseRect and EraseRgn look up the background from style_ when they run.
void TGraf::TextSetDrawstyle(int32_t style, int32_t variant) {
  style_ = style;
  variant_ = variant;
}
