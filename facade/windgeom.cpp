// Window geometry and drawing: rectangles in window coordinates, the client origin, the best
// (zoom) rectangle, placement on screen, update regions, device contexts for items, scrolling
// and offscreen drawing. User-interface thread only.
//
// Footing's TGraf owns a DC's window origin (its SetOrigin writes it), so the window's client
// origin and the offscreen bitmap's top-left are kept in the DC's viewport origin: the same
// mapping, and a TGraf's own origin composes with it.
#include <algorithm>
#include <cstdlib>
#include <new>

#include "facade/wind.h"
#include "hostio/errmap.h"

namespace {

// Reports the spot and lets execution go on, so each use is followed by its own return or fallback
// value.
#define GEOM_FAIL() ::Debug("facade/wind", __LINE__)

using Obj = ModuleData;

// Rectangle flags of 'WSRx'.
constexpr uint32_t rfKeepBits = 0x01;
// A shift forced by this flag also cancels rfKeepBits in windSetRectEx, because the window is then
// invalidated as a whole.
constexpr uint32_t rfMakeVisible = 0x02;
// Takes precedence over rfAnchorBottomRight when both are set: the new size is applied at the
// current top-left corner.
constexpr uint32_t rfKeepPos = 0x04;
// Becomes the repaint argument of MoveWindow, so it has no effect on an iconic window, which is
// not moved at all.
constexpr uint32_t rfNoRepaint = 0x08;
// Keeps the bottom-right corner of the bounds in place. With current bounds (10, 10, 110, 110) and
// new bounds (10, 10, 90, 90) the offset is (20, 20), giving (30, 30, 110, 110).
constexpr uint32_t rfAnchorBottomRight = 0x10;

// Operations of 'WOfs'.
enum { ofBegin = 0, ofMove = 1, ofMoveCopy = 2, ofFlush = 3, ofEnd = 4 };

WindowData* D(Obj* o) { return WindowDataOf(o); }

// Before the Win32 window exists, the high 16 bits of windowFlags stand in for its style, so frame
// widths can be worked out ahead of creation.
DWORD styleOf(Obj* self) {
  WindowData* d = D(self);
  return d->hwnd ? DWORD(GetWindowLongPtr(d->hwnd, GWL_STYLE)) : DWORD(d->windowFlags & 0xFFFF0000u);
}
// Tells which coordinates Win32 expects for the window: a popup is placed in screen coordinates, a
// child in those of its parent's client area. moveTo and windMakeVisible depend on this.
bool floating(Obj* self) { return (styleOf(self) & WS_POPUP) != 0; }

TRect fromRECT(const RECT& r) { return TRect(r.left, r.top, r.right, r.bottom); }

// Window coordinates <-> screen, through clientHwnd when set.
void windowToScreen(Obj* self, TRect* r, const char* caller) {
  // Without a client window, window coordinates and screen coordinates are the same here, so the
  // rectangle stays as it is.
  HWND client = D(self)->clientHwnd;
  if (!client) return;
  POINT a{r->left, r->top}, b{r->right, r->bottom};
  windLogCall(caller, "ClientToScreen", ClientToScreen(client, &a) && ClientToScreen(client, &b));
  *r = TRect(a.x, a.y, b.x, b.y);
}
void screenToWindow(Obj* self, TRect* r, const char* caller) {
  HWND client = D(self)->clientHwnd;
  if (!client) return;
  POINT a{r->left, r->top}, b{r->right, r->bottom};
  windLogCall(caller, "ScreenToClient", ScreenToClient(client, &a) && ScreenToClient(client, &b));
  *r = TRect(a.x, a.y, b.x, b.y);
}

// ---- Rectangles -----------------------------------------------------------------------

intptr_t windClientToBounds(Obj* self, TRect* r) {
  if (!r) return 0;
  const DWORD style = styleOf(self);
  HWND h = D(self)->hwnd;
  const DWORD ex = h ? DWORD(GetWindowLongPtr(h, GWL_EXSTYLE)) : 0;
  // GetMenu gives no usable answer for a child window, so the style is tested first. A menu adds
  // its height to the top frame width.
  const BOOL menu = !(style & WS_CHILD) && h && GetMenu(h) != nullptr;
  RECT rc = r->ToRECT();
  const BOOL ok = windLogCall("windClientToBounds", "AdjustWindowRectEx", AdjustWindowRectEx(&rc, style, menu, ex) != 0);
  *r = fromRECT(rc);
  return ok;
}

// The frame widths: client (0, 0, 100, 100) to bounds.
TRect frameOf(Obj* self) {
  // Measures the frame by growing a sample rectangle. Bounds of (-8, -31, 108, 108) give the
  // widths 8, 31, 8, 8, all counted outward from the client area.
  TRect b(0, 0, 100, 100);
  windClientToBounds(self, &b);
  return TRect(-b.left, -b.top, b.right - 100, b.bottom - 100);
}

// Undoes windClientToBounds by subtracting the measured frame widths. With widths 8, 31, 8, 8,
// bounds (100, 100, 300, 300) become the client rectangle (108, 131, 292, 292).
void windBoundsToClient(Obj* self, TRect* r) {
  if (!r) return;
  const TRect f = frameOf(self);
  *r = TRect(r->left + f.left, r->top + f.top, r->right - f.right, r->bottom - f.bottom);
}

TPoint nonClientSize(Obj* self) {
  const TRect f = frameOf(self);
  return TPoint{f.left + f.right, f.top + f.bottom};
}

void windGetRect(Obj* self, TRect* r) {
  if (!r) return;
  WindowData* d = D(self);
  // While the window is an icon, GetWindowRect would describe the icon. The rectangle kept by
  // windSetRectEx answers instead.
  if (d->hwnd && IsIconic(d->hwnd)) {
    *r = d->iconicRect;
    return;
  }
  RECT rc{};
  windLogCall("windGetRect", "GetWindowRect", d->hwnd && GetWindowRect(d->hwnd, &rc));
  *r = fromRECT(rc);
  // The frame is taken off last, after the bounds have been brought from screen to window
  // coordinates.
  screenToWindow(self, r, "windGetRect");
  windBoundsToClient(self, r);
}

TRect curRect(Obj* self) {
  TRect r;
  windGetRect(self, &r);
  return r;
}

void windGetUserRect(Obj* self, TRect* r) {
  if (!r) return;
  WindowData* d = D(self);
  // A user rectangle counts as set once either its width or its height is nonzero; until then the
  // current rectangle answers.
  if (d->userRect.Width() != 0 || d->userRect.Height() != 0) *r = d->userRect;
  else windGetRect(self, r);
}

void windGetMinRect(Obj* self, TRect* r) {
  if (!r) return;
  TRect lim;
  if (Obj* rp = D(self)->rootPane) rp->send("IGMM"_fc, &lim);
  *r = TRect(0, 0, lim.left, lim.top);
}

// Answers 0 or a mapped error code, and fills r in both cases. SPI_GETWORKAREA describes the
// primary monitor, less the taskbar.
intptr_t windGetWorkArea(Obj*, TRect* r) {
  RECT rc{};
  if (!windLogCall("windGetWorkArea", "USystemParametersInfo", USystemParametersInfo(SPI_GETWORKAREA, 0, &rc, 0) != 0)) {
    const int err = hostio::MapWindowsError(int(GetLastError()));
    // The fallback area lets callers such as workArea ignore the error and still calculate with a
    // rectangle that has an extent.
    if (r) *r = TRect(0, 0, 640, 480);
    return err;
  }
  if (r) *r = fromRECT(rc);
  return 0;
}

TRect workArea(Obj* self) {
  TRect a;
  windGetWorkArea(self, &a);
  return a;
}

// Moves the Win32 window to bounds b given in window coordinates.
BOOL moveTo(Obj* self, TRect b, bool repaint, const char* caller) {
  // b is passed by value, so this conversion does not reach the caller's rectangle. A child keeps
  // its window coordinates, which is what MoveWindow takes for it.
  if (floating(self)) windowToScreen(self, &b, caller);
  HWND h = D(self)->hwnd;
  return windLogCall(caller, "MoveWindow", h && MoveWindow(h, b.left, b.top, b.Width(), b.Height(), repaint));
}

intptr_t windIsZoomed(Obj* self) { return D(self)->hwnd && IsZoomed(D(self)->hwnd) ? 1 : 0; }

// ---- Best rectangle -----------------------------------------------------------------------

intptr_t windGetZoom(Obj* self, TRect* r, int fromGiven) {
  // Asks the root pane for its preferred size within the available area. The start value is the
  // caller's rectangle when fromGiven is set, otherwise the current one. The answer is that of
  // 'IBRt'; without a root pane it is 0 and r is cleared.
  if (!r) return 0;
  WindowData* d = D(self);
  Obj* rp = d->rootPane;
  if (!rp) {
    r->Clear();
    return 0;
  }
  TRect area;
  if (floating(self)) {
    area = workArea(self);
    area.MoveTo(0, 0);
  } else {
    Obj* owner = GetSpineObject(d->ownerHwnd);
    if (owner && IsWindowObj(owner)) {
      owner->send("WGRt"_fc, &area);
    } else {
      GEOM_FAIL();
      area = workArea(self);
    }
  }
  // The pane is offered client space, so the frame comes off the area: 1000 by 700 with a frame
  // total of 16 by 39 leaves 984 by 661.
  const TPoint nc = nonClientSize(self);
  area.right -= nc.x;
  area.bottom -= nc.y;
  TRect best = fromGiven ? *r : curRect(self);
  const intptr_t answer = rp->send("IBRt"_fc, &best, &area, 0);
  rp->send("IALt"_fc, &best);
  // Just the size comes from the pane when the user has placed the window; the position stays at
  // the corner of the user rectangle.
  if (!d->userRect.IsEmpty()) best.MoveTo(d->userRect.left, d->userRect.top);
  *r = best;
  return answer;
}

// Answers 0 for a window without a maximize box, or when the root pane reports no best rectangle.
intptr_t windInBest(Obj* self, const TRect* r) {
  if (!r || !(styleOf(self) & WS_MAXIMIZEBOX)) return 0;
  TRect best;
  if (!windGetZoom(self, &best, 0)) return 0;
  // Both rectangles get the same corner first, so the comparison is one of size alone.
  best.MoveTo(r->left, r->top);
  return best == *r ? 1 : 0;
}

// ---- Setting the rectangle ----------------------------------------------------------------

TRect deltas(const TRect& r, const TRect& from) {
  // Differences edge by edge, not a move and a size: a window that grows 20 to the right gives (0,
  // 0, 20, 0).
  return TRect(r.left - from.left, r.top - from.top, r.right - from.right, r.bottom - from.bottom);
}

// Applies the root pane's limits, optionally pulls the rectangle into view, then compares and
// moves in terms of bounds. An iconic window only has its stored rectangles and panes updated;
// otherwise MoveWindow does the work. Answers 0 in all cases, so a failed move shows up in the log
// alone.
intptr_t windSetRectEx(Obj* self, const TRect* in, uint32_t flags) {
  if (!in) return 0;
  WindowData* d = D(self);
  TRect r = *in;
  const bool iconic = d->hwnd && IsIconic(d->hwnd);
  // An icon shows no client contents that could be preserved.
  if (iconic) flags &= ~rfKeepBits;
  if (d->rootPane) d->rootPane->send("IALt"_fc, &r);
  if (flags & rfMakeVisible) {
    TPoint shift{};
    if (windMakeVisible(self, &r, &shift, 0)) {
      // The forced shift goes into the layout rectangle too, so a later comparison against it does
      // not count that shift as a change.
      d->layoutRect.Offset(shift.x, shift.y);
      if (flags & rfKeepBits) {
        // Once the position had to be corrected, keeping the old bits is given up and the whole
        // window is invalidated with erasing.
        self->send("WIRg"_fc, 0, 1);
        flags &= ~rfKeepBits;
      }
    }
  }
  TRect nb = r;
  windClientToBounds(self, &nb);
  TRect cb = curRect(self);
  windClientToBounds(self, &cb);
  // Nothing is moved when the bounds already match, and lastSetRect keeps its earlier value as
  // well.
  if (nb == cb) return 0;
  if (flags & rfKeepPos) nb.MoveTo(cb.left, cb.top);
  else if (flags & rfAnchorBottomRight) nb.Offset(cb.right - nb.right, cb.bottom - nb.bottom);
  if ((flags & rfKeepBits) && d->hwnd && IsWindowVisible(d->hwnd)) {
    RECT upd{};
    // Outstanding paint work is done before the move, while the contents still lie at their old
    // place, because the old client area is about to be recorded as valid.
    if (GetUpdateRect(d->hwnd, &upd, 0)) self->send("WUpd"_fc);
    TRect client = cb;
    windBoundsToClient(self, &client);
    client.MoveTo(0, 0);
    delete d->pendingValidRgn;
    d->pendingValidRgn = new TRgn;
    d->pendingValidRgn->DefineRect(client);
    // Expresses the old client area relative to the new client origin. If the left edge goes from
    // 100 to 80, the offset is +20: the old contents now begin 20 pixels inside the window.
    d->pendingValidRgn->Offset(cb.left - nb.left, cb.top - nb.top);
  }
  if (iconic) {
    TRect c = nb;
    windBoundsToClient(self, &c);
    d->iconicRect = c;
    if (Obj* rp = d->rootPane) {
      TRect at0 = c;
      at0.MoveTo(0, 0);
      // Must be computed before layoutRect is overwritten below, since it is the difference from
      // the previous layout.
      TRect change = deltas(c, d->layoutRect);
      rp->send("ISRW"_fc, &at0, &change);
    }
    d->layoutRect = c;
    // A rectangle of the best size is taken as zoomed and does not replace the user's own
    // rectangle.
    if (!windInBest(self, &c)) d->userRect = c;
  } else {
    // MoveWindow sends its messages before it returns, so pendingValidRgn has to be in place by
    // now and can be dropped right afterwards.
    moveTo(self, nb, !(flags & rfNoRepaint), "windSetRectEx");
  }
  delete d->pendingValidRgn;
  d->pendingValidRgn = nullptr;
  // Reads the rectangle back instead of storing the request, because sizing limits can make
  // Windows settle on another one.
  windGetRect(self, &d->lastSetRect);
  return 0;
}

intptr_t windSetRect(Obj* self, const TRect* r) { return windSetRectEx(self, r, 0); }

void windSetUserRect(Obj* self, const TRect* r) {
  if (!r) return;
  // The copy guards against r pointing into the window's own state, which windSetRect may change.
  // userRect is written last, so the requested rectangle replaces whatever the iconic branch
  // stored there.
  const TRect keep = *r;
  windSetRect(self, &keep);
  D(self)->userRect = keep;
}

// ---- Coordinates ------------------------------------------------------------------------

void windOffsetClient(Obj* self, int dx, int dy) {
  WindowData* d = D(self);
  d->originX += dx;
  d->originY += dy;
  // A window's own DC lives on between drawings and must follow the new origin at once. A DC
  // fetched by windCreateGraf receives the origin when it is fetched.
  if (d->ownDC) windSetDCOrigin(self, d->ownDC);
}

void windLocalPoint(Obj* self, TPoint* p, int32_t* inside) {
  if (!p) return;
  WindowData* d = D(self);
  POINT pt{p->x, p->y};
  windLogCall("windLocalPoint", "ScreenToClient", d->hwnd && ScreenToClient(d->hwnd, &pt));
  // The test uses the raw client point, before the origin is subtracted, because GetClientRect
  // knows nothing of the item origin. With originX at -30, client x 10 is tested as 10 and
  // returned as item x 40.
  if (inside) {
    RECT c{};
    windLogCall("windLocalPoint", "GetClientRect", d->hwnd && GetClientRect(d->hwnd, &c));
    *inside = fromRECT(c).PtInRect(TPoint{pt.x, pt.y}) ? 1 : 0;
  }
  *p = TPoint{pt.x - d->originX, pt.y - d->originY};
}

intptr_t windGlobalPoint(Obj* self, TPoint* p) {
  if (!p) return 0;
  WindowData* d = D(self);
  // Reverses windLocalPoint: item x 40 with originX at -30 is client x 10, which then goes to the
  // screen.
  POINT pt{p->x + d->originX, p->y + d->originY};
  const BOOL ok = windLogCall("windGlobalPoint", "ClientToScreen", d->hwnd && ClientToScreen(d->hwnd, &pt));
  *p = TPoint{pt.x, pt.y};
  return ok;
}

// Unlike windLocalPoint, this leaves the item origin out: the result is in plain client
// coordinates, or in screen coordinates when there is no window handle.
void windGetCursor(Obj* self, int32_t* xy) {
  if (!xy) return;
  POINT pt{};
  windLogCall("windGetCursor", "GetCursorPos", GetCursorPos(&pt) != 0);
  if (HWND h = D(self)->hwnd) windLogCall("windGetCursor", "ScreenToClient", ScreenToClient(h, &pt) != 0);
  xy[0] = pt.x;
  xy[1] = pt.y;
}

// Moves the window directly and not through windSetRectEx, so the root pane's limits are not
// applied and lastSetRect is not refreshed.
intptr_t windCentre(Obj* self, int x, int y) {
  TRect r = curRect(self);
  windCentreRect(self, x, y, 1, &r);
  windClientToBounds(self, &r);
  return moveTo(self, r, true, "windCentre");
}

intptr_t windUpdate(Obj* self) {
  HWND h = D(self)->hwnd;
  // UpdateWindow paints before it returns, and does nothing when the update region is empty.
  return windLogCall("windUpdate", "UpdateWindow", h && UpdateWindow(h));
}

// ---- Regions ----------------------------------------------------------------------------

void windGetRgn(Obj* self, TRgn* out) {
  if (!out) return;
  WindowData* d = D(self);
  out->DefineRect(TRect());
  if (d->hwnd) windLogCall("windGetRgn", "GetUpdateRgn", GetUpdateRgn(d->hwnd, out->Handle(), 0) != ERROR);
  // Windows reports the region in client coordinates. paintRgn is already in item coordinates, so
  // it is joined after this shift.
  out->Offset(-d->originX, -d->originY);
  if (d->paintRgn) out->Union(*d->paintRgn);
}

// A null region stands for the whole window, while an empty one invalidates nothing and answers 0.
intptr_t windInvalRgn(Obj* self, TRgn* rgn, int erase) {
  WindowData* d = D(self);
  if (!d->hwnd) return 0;
  if (!rgn) return windLogCall("windInvalRgn", "InvalidateRect", InvalidateRect(d->hwnd, nullptr, erase) != 0);
  if (rgn->IsEmpty()) return 0;
  // The caller's region is shifted in place for the call and shifted back afterwards, so it must
  // not be read in between.
  rgn->Offset(d->originX, d->originY);
  const BOOL ok = windLogCall("windInvalRgn", "InvalidateRgn", InvalidateRgn(d->hwnd, rgn->Handle(), erase) != 0);
  rgn->Offset(-d->originX, -d->originY);
  return ok;
}

void windValidRgn(Obj* self, TRgn* rgn) {
  WindowData* d = D(self);
  // Null and the paint region itself both mean everything: the window is validated as a whole and
  // the paint region emptied.
  if (!rgn || rgn == d->paintRgn) {
    if (d->hwnd) windLogCall("windValidRgn", "ValidateRgn", ValidateRgn(d->hwnd, nullptr) != 0);
    if (d->paintRgn) d->paintRgn->DefineRect(TRect());
    return;
  }
  if (rgn->IsEmpty()) return;
  if (d->hwnd) {
    rgn->Offset(d->originX, d->originY);
    windLogCall("windValidRgn", "ValidateRgn", ValidateRgn(d->hwnd, rgn->Handle()) != 0);
    rgn->Offset(-d->originX, -d->originY);
  }
  // Runs after the region is back in item coordinates, the ones paintRgn is kept in.
  if (d->paintRgn) d->paintRgn->Diff(*rgn);
}

void windAdjustRgn(Obj* self, int toClient, TRgn* rgn) {
  if (!rgn || rgn->IsEmpty()) return;
  WindowData* d = D(self);
  if (toClient) rgn->Offset(d->originX, d->originY);
  else rgn->Offset(-d->originX, -d->originY);
}

void windErase(Obj* self, TGraf* graf, TRgn* rgn) {
  if (!graf) {
    GEOM_FAIL();
    return;
  }
  if (Obj* rp = D(self)->rootPane) rp->send("IErB"_fc, graf, rgn);
}

// ---- Drawing contexts ---------------------------------------------------------------------

intptr_t windCreateGraf(Obj* self, TGraf* storage) {
  // Builds a TGraf in the caller's raw storage. On the answer 0 nothing was constructed there, so
  // there is no TGraf to use or hand back.
  if (!storage) return 0;
  WindowData* d = D(self);
  // The offscreen DC comes first, so between ofBegin and ofEnd drawing obtained here lands in the
  // bitmap instead of on the screen.
  if (d->offscrDC) {
    new (storage) TGraf(d->offscrDC, false);
  } else if (d->ownDC) {
    new (storage) TGraf(d->ownDC, false);
  } else {
    HDC dc = d->hwnd ? GetDC(d->hwnd) : nullptr;
    if (!windLogCall("windCreateGraf", "GetDC", dc != nullptr)) return 0;
    windSetDCOrigin(self, dc);
    new (storage) TGraf(dc, false);
  }
  storage->TextSetDrawstyle(0, 0);
  return 1;
}

intptr_t windReleaseGraf(Obj* self, TGraf* graf) {
  if (!graf) return 1;
  WindowData* d = D(self);
  HDC dc = graf->Dc();
  // Shared DCs stay with the window; just a DC fetched with GetDC has to be released. The TGraf
  // itself is not destroyed here.
  if (!dc || dc == d->offscrDC || dc == d->ownDC) return 1;
  return windLogCall("windReleaseGraf", "ReleaseDC", ReleaseDC(d->hwnd, dc) != 0);
}

// ---- Offscreen drawing ------------------------------------------------------------------

intptr_t windOffscreen(Obj* self, int op, const TPoint* p, TGraf* graf) {
  // The expected order is ofBegin, ofMove or ofMoveCopy, drawing, ofFlush, ofEnd, with one
  // offscreen bitmap per window at a time. The meaning of p changes with the operation: the size
  // for ofBegin, the area's corner for the moves, the target corner on screen for ofFlush.
  WindowData* d = D(self);
  const TPoint at = p ? *p : TPoint{};
  HDC screen = graf ? graf->Dc() : nullptr;
  switch (op) {
    case ofBegin: {
      if (d->offscrDC) {
        GEOM_FAIL();
        return 0;
      }
      HDC mem = CreateCompatibleDC(screen);
      if (!windLogCall("windOffscreen(0)", "CreateCompatibleDC", mem != nullptr)) return 0;
      // From here on the state is set, so ofEnd is still needed when a later step of ofBegin fails
      // and answers 0.
      d->offscrDC = mem;
      d->offscrRect = new TRect(0, 0, at.x, at.y);
      d->offscrOldBitmap = nullptr;
      // An empty size gets no bitmap but still succeeds; the old bitmap stays null, which tells
      // ofEnd that there is nothing to swap back.
      if (at.x >= 1 && at.y >= 1) {
        // Made from the screen DC because a fresh memory DC holds a monochrome bitmap and would
        // yield another one like it.
        HBITMAP bmp = CreateCompatibleBitmap(screen, at.x, at.y);
        if (!windLogCall("windOffscreen(0)", "CreateCompatibleBitmap", bmp != nullptr)) return 0;
        HGDIOBJ old = SelectObject(mem, bmp);
        if (!windLogCall("windOffscreen(0)", "SelectObject", old != nullptr)) {
          DeleteObject(bmp);
          return 0;
        }
        d->offscrOldBitmap = static_cast<HBITMAP>(old);
      }
      return 1;
    }
    case ofMove:
    case ofMoveCopy: {
      if (!d->offscrDC) {
        GEOM_FAIL();
        return 0;
      }
      d->offscrRect->MoveTo(at.x, at.y);
      const TRect& r = *d->offscrRect;
      // Maps the area's corner to the bitmap's first pixel. With the area at (200, 50), item point
      // (210, 60) lands on pixel (10, 10).
      BOOL ok = windLogCall("windOffscreen(1)", "SetViewportOrgEx", SetViewportOrgEx(d->offscrDC, -r.left, -r.top, nullptr) != 0);
      if (op == ofMoveCopy) {
        if (!screen) {
          GEOM_FAIL();
          return 0;
        }
        // Starts the bitmap off with what is on the screen. Both sides use the same logical
        // coordinates, and each DC's own origin does the mapping.
        ok = windLogCall("windOffscreen(2)", "BitBlt",
                         BitBlt(d->offscrDC, r.left, r.top, r.Width(), r.Height(), screen, r.left, r.top, SRCCOPY) != 0,
                         263);
      }
      return ok;
    }
    case ofFlush: {
      if (!d->offscrDC || !screen) {
        GEOM_FAIL();
        return 0;
      }
      const TRect& r = *d->offscrRect;
      POINT oldVp{}, oldWin{};
      // Both origins are zeroed so that source (0, 0) is the bitmap's top-left pixel, whatever
      // ofMove or a TGraf has set. They are put back afterwards, so drawing can continue after a
      // flush.
      windLogCall("windOffscreen(3)", "SetViewportOrgEx", SetViewportOrgEx(d->offscrDC, 0, 0, &oldVp) != 0);
      windLogCall("windOffscreen(3)", "SetWindowOrgEx", SetWindowOrgEx(d->offscrDC, 0, 0, &oldWin) != 0);
      const BOOL ok = windLogCall("windOffscreen(3)", "BitBlt",
                                  BitBlt(screen, at.x, at.y, r.Width(), r.Height(), d->offscrDC, 0, 0, SRCCOPY) != 0, 263);
      SetWindowOrgEx(d->offscrDC, oldWin.x, oldWin.y, nullptr);
      SetViewportOrgEx(d->offscrDC, oldVp.x, oldVp.y, nullptr);
      return ok;
    }
    case ofEnd: {
      if (!d->offscrDC) return 0;
      if (d->offscrOldBitmap) {
        // GDI does not delete a bitmap that is selected into a DC, so the original goes back in
        // first; the call returns the bitmap to delete.
        HGDIOBJ bmp = SelectObject(d->offscrDC, d->offscrOldBitmap);
        if (windLogCall("windOffscreen(4)", "SelectObject", bmp != nullptr))
          windLogCall("windOffscreen(4)", "DeleteObject", DeleteObject(bmp) != 0);
      }
      delete d->offscrRect;
      d->offscrRect = nullptr;
      d->offscrOldBitmap = nullptr;
      const BOOL ok = windLogCall("windOffscreen(4)", "DeleteDC", DeleteDC(d->offscrDC) != 0);
      d->offscrDC = nullptr;
      return ok;
    }
    default:
      return 0;
  }
}

// ---- Scrolling ------------------------------------------------------------------------

void windScroll(Obj* self, int dx, int dy, const TRect* scroll, const TRect* fixed, const TRgn* visible, TGraf* graf,
                TRgn* out, Obj* eraser) {
  // Scrolls the pixels of one rectangle while a fixed rectangle inside it stays put, then
  // invalidates what has to be redrawn. Regions are kept in item coordinates and shifted by the
  // origin where they meet the DC.
  if (!graf || !graf->Dc() || !scroll) {
    GEOM_FAIL();
    return;
  }
  WindowData* d = D(self);
  HDC dc = graf->Dc();
  // What was invalid travels with the contents.
  TRgn moved, upd;
  moved.DefineRect(*scroll);
  windGetRgn(self, &upd);
  moved.Intersect(upd);
  // An invalid strip from y 50 to 60 scrolled by dy -20 is invalid at 30 to 40 afterwards.
  // ScrollDC does not adjust the window's update region, so this is tracked by hand.
  moved.Offset(dx, dy);
  if (visible) moved.Intersect(*visible);
  TRgn clip;
  if (visible) clip.Union(*visible);
  else clip.DefineRect(MaxRect);
  TRgn fix, fixMoved, scrollMoved;
  fix.DefineRect(fixed ? *fixed : TRect());
  fixMoved.DefineRect(fixed ? *fixed : TRect());
  // Where the fixed rectangle's image would land: (0, 0, 100, 20) with dy 30 gives (0, 30, 100,
  // 50). No usable pixels can be copied there, so that part has to be redrawn.
  fixMoved.Offset(dx, dy);
  fixMoved.Intersect(clip);
  TRect sm = *scroll;
  sm.Offset(dx, dy);
  scrollMoved.DefineRect(sm);
  fixMoved.Intersect(scrollMoved);
  // Clip the DC: the visible part, less the fixed rectangle and where its image would go.
  HRGN saved = CreateRectRgn(0, 0, 0, 0);
  windLogCall("windScroll", "CreateRectRgn", saved != nullptr);
  // 1 means a clip region was copied into saved, 0 that the DC had none, and -1 an error.
  const int hadClip = saved ? GetClipRgn(dc, saved) : -1;
  windLogCall("windScroll", "GetClipRgn", hadClip != -1);
  TRgn dev;
  dev.Union(clip);
  // Clip regions are in device units, so a shifted copy is used and the item-coordinate regions
  // stay intact for the steps below.
  dev.Offset(d->originX, d->originY);
  windLogCall("windScroll", "ExtSelectClipRgn", ExtSelectClipRgn(dc, dev.Handle(), RGN_COPY) != ERROR);
  for (const TRgn* cut : {&fix, &fixMoved}) {
    if (cut->IsEmpty()) continue;
    TRgn c;
    c.Union(*cut);
    c.Offset(d->originX, d->originY);
    windLogCall("windScroll", "ExtSelectClipRgn", ExtSelectClipRgn(dc, c.Handle(), RGN_DIFF) != ERROR);
  }
  TRgn uncovered;
  RECT sr = scroll->ToRECT();
  windLogCall("windScroll", "ScrollDC", ScrollDC(dc, dx, dy, &sr, nullptr, uncovered.Handle(), nullptr) != 0);
  // ScrollDC reports the exposed part in client coordinates; it must be in item coordinates before
  // it is joined with the others.
  uncovered.Offset(-d->originX, -d->originY);
  moved.Union(uncovered);
  moved.Union(fixMoved);
  // The fixed rectangle kept its pixels, so it comes off last, after all the joins.
  moved.Diff(fix);
  // Runs while the narrowed clip is still selected, which keeps the eraser from painting over the
  // fixed rectangle.
  if (eraser) eraser->send("IErB"_fc, graf, &uncovered);
  // A null region with RGN_COPY removes clipping, which restores a DC that had no clip region
  // before.
  windLogCall("windScroll", "ExtSelectClipRgn", ExtSelectClipRgn(dc, hadClip == 1 ? saved : nullptr, RGN_COPY) != ERROR);
  if (saved) DeleteObject(saved);
  // Invalidates without erasing, since the exposed part has already gone to the eraser when one
  // was given.
  self->send("WIRg"_fc, &moved, 0);
  if (out) {
    out->DefineRect(TRect());
    out->Union(moved);
  }
}

}  // namespace

TPoint windNonClientSize(ModuleData* window) { return nonClientSize(window); }

// ---- Placement helpers ------------------------------------------------------------------

int windMakeVisible(ModuleData* self, TRect* r, TPoint* shift, int resize) {
  // Works on bounds, so the frame is made visible too. Right and bottom are corrected before left
  // and top, so a window too large for the area shows its top-left corner. For an area from 0 to
  // 800 and bounds from 100 to 1000, the first step gives -100 to 800 and the second 0 to 900, a
  // shift of -100.
  if (!r) return 0;
  WindowData* d = D(self);
  TRect area;
  if (d->clientHwnd && IsWindowVisible(d->clientHwnd)) {
    if (floating(self)) {
      area = workArea(self);
      // The rectangle is in window coordinates, so the work area has to be brought into them
      // before the edges are compared.
      screenToWindow(self, &area, "windMakeVisible");
    } else {
      RECT c{};
      windLogCall("windMakeVisible", "GetClientRect", GetClientRect(d->clientHwnd, &c) != 0);
      area = fromRECT(c);
    }
  } else {
    area = workArea(self);
  }
  const TRect before = *r;
  const TRect f = frameOf(self);
  TRect b(r->left - f.left, r->top - f.top, r->right + f.right, r->bottom + f.bottom);
  TPoint s{};
  // Past the right or bottom: pull back (moving) or in (resizing).
  const int32_t ox = b.right > area.right ? area.right - b.right : 0;
  const int32_t oy = b.bottom > area.bottom ? area.bottom - b.bottom : 0;
  s.x += ox;
  s.y += oy;
  if (resize) {
    // The limit keeps the edges from crossing: a rectangle wholly outside the area shrinks to zero
    // extent instead of turning inside out.
    b.right = std::max(b.left, b.right + ox);
    b.bottom = std::max(b.top, b.bottom + oy);
  } else {
    b.Offset(ox, oy);
  }
  // Before the left or top: push forward (moving) or in (resizing).
  const int32_t ux = b.left < area.left ? area.left - b.left : 0;
  const int32_t uy = b.top < area.top ? area.top - b.top : 0;
  s.x += ux;
  s.y += uy;
  if (resize) {
    b.left = std::min(b.right, b.left + ux);
    b.top = std::min(b.bottom, b.top + uy);
  } else {
    b.Offset(ux, uy);
  }
  *r = TRect(b.left + f.left, b.top + f.top, b.right - f.right, b.bottom - f.bottom);
  // The pane's limits have the last word; the result is not fitted to the area again.
  if (resize && d->rootPane) d->rootPane->send("IALt"_fc, r);
  if (shift) *shift = s;
  // Compared after the limits were applied, so the answer reflects the final rectangle.
  return *r == before ? 0 : 1;
}

void windCentreRect(ModuleData* self, int x, int y, int makeVisible, TRect* r) {
  if (!r) return;
  WindowData* d = D(self);
  x = x == 0 ? 50 : std::abs(x);
  y = y == 0 ? 33 : std::abs(y);
  TRect area;
  if (d->clientHwnd && IsWindowVisible(d->clientHwnd)) {
    RECT c{};
    windLogCall("windCentreRect", "GetClientRect", GetClientRect(d->clientHwnd, &c) != 0);
    area = fromRECT(c);
    // The area and the bounds are both taken to screen coordinates, where the lower limit of 0
    // below applies.
    windowToScreen(self, &area, "windCentreRect");
  } else {
    area = workArea(self);
  }
  TRect b = *r;
  windClientToBounds(self, &b);
  windowToScreen(self, &b, "windCentreRect");
  // The percentage divides the free space, not the area. Width 1000 with bounds 400 wide at 50 %
  // gives 300; bounds 1200 wide would give -100 and are held at 0. Multiplying first keeps the
  // integer division from losing the fraction early.
  const int32_t left = std::max<int32_t>(0, x * (area.Width() - b.Width()) / 100 + area.left);
  const int32_t top = std::max<int32_t>(0, y * (area.Height() - b.Height()) / 100 + area.top);
  b.MoveTo(left, top);
  // The way back mirrors the way in: screen to window first, then the frame comes off.
  screenToWindow(self, &b, "windCentreRect");
  windBoundsToClient(self, &b);
  *r = b;
  if (makeVisible) windMakeVisible(self, r, nullptr, 0);
}

void windSetDCOrigin(ModuleData* self, HDC dc) {
  if (!dc || !self) return;
  WindowData* d = D(self);
  // Sets the origin outright instead of adding to it, so repeated calls on the same DC do not
  // accumulate.
  windLogCall("windSetDCOrigin", "SetViewportOrgEx", SetViewportOrgEx(dc, d->originX, d->originY, nullptr) != 0);
}

void windClearDCOrigin(HDC dc) {
  if (dc) windLogCall("windClearDCOrigin", "SetViewportOrgEx", SetViewportOrgEx(dc, 0, 0, nullptr) != 0);
}

void WindGeomDefine(ClassData* c) {
  // The functions above reach 'WIRg' and 'WUpd' by sending, but call windGetRect and
  // windClientToBounds directly. Redefining 'WGRt' on a class therefore does not change the
  // current rectangle that windSetRectEx works from.
  ModDefine(c, "WGRt"_fc, Hnd<windGetRect>);
  ModDefine(c, "WSRt"_fc, Hnd<windSetRect>);
  ModDefine(c, "WSRx"_fc, Hnd<windSetRectEx>);
  ModDefine(c, "WGUR"_fc, Hnd<windGetUserRect>);
  ModDefine(c, "WSUR"_fc, Hnd<windSetUserRect>);
  ModDefine(c, "WGMR"_fc, Hnd<windGetMinRect>);
  ModDefine(c, "WCtB"_fc, Hnd<windClientToBounds>);
  ModDefine(c, "WBtC"_fc, Hnd<windBoundsToClient>);
  ModDefine(c, "WOfC"_fc, Hnd<windOffsetClient>);
  ModDefine(c, "WIZm"_fc, Hnd<windIsZoomed>);
  ModDefine(c, "LcPt"_fc, Hnd<windLocalPoint>);
  ModDefine(c, "GbPt"_fc, Hnd<windGlobalPoint>);
  ModDefine(c, "WCur"_fc, Hnd<windGetCursor>);
  ModDefine(c, "WGZm"_fc, Hnd<windGetZoom>);
  ModDefine(c, "wBRt"_fc, Hnd<windInBest>);
  ModDefine(c, "WGWs"_fc, Hnd<windGetWorkArea>);
  ModDefine(c, "Wctr"_fc, Hnd<windCentre>);
  ModDefine(c, "WUpd"_fc, Hnd<windUpdate>);
  ModDefine(c, "WGRg"_fc, Hnd<windGetRgn>);
  ModDefine(c, "WIRg"_fc, Hnd<windInvalRgn>);
  ModDefine(c, "WVRg"_fc, Hnd<windValidRgn>);
  ModDefine(c, "WAdj"_fc, Hnd<windAdjustRgn>);
  ModDefine(c, "wEra"_fc, Hnd<windErase>);
  ModDefine(c, "WCGr"_fc, Hnd<windCreateGraf>);
  ModDefine(c, "WRGr"_fc, Hnd<windReleaseGraf>);
  ModDefine(c, "WOfs"_fc, Hnd<windOffscreen>);
  ModDefine(c, "WScr"_fc, Hnd<windScroll>);
}
