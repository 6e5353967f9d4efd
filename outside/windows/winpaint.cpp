// Update regions, WM_PAINT, BeginPaint and the window DCs, and the backing
// stores behind them.
#include <algorithm>

#include "windows/uiinternal.h"
#include "windows/uisurface.h"

using winimpl::Fail;
using winimpl::St;
using winimpl::ToHwnd;
using winimpl::WinId;

namespace winui {

// Takes rgn in client coordinates and leaves it with the caller; null stands for the whole client
// area. The change is made on a copy clipped to the client area. The rule kept here is that
// u->update is either null or non-empty, since other code tests only the pointer.
void ChangeUpdate(uintptr_t id, const cairo_region_t* rgn, bool invalidate, bool erase) {
  Window* w = Win(id);
  UiWindow* u = Rec(w);
  if (!u) return;
  // An invalidation of a window that is hidden or has redraw off is dropped, not kept for later. A
  // validation goes through in either state.
  if (invalidate && (!u->redraw || !Visible(id))) return;
  cairo_rectangle_int_t all{0, 0, u->client.right - u->client.left,
                            u->client.bottom - u->client.top};
  cairo_region_t* change = rgn ? cairo_region_copy(rgn) : cairo_region_create_rectangle(&all);
  cairo_region_intersect_rectangle(change, &all);
  if (invalidate) {
    if (!cairo_region_is_empty(change)) {
      if (!u->update) u->update = cairo_region_create();
      cairo_region_union(u->update, change);
      u->erase = u->erase || erase;
      // No message is posted for painting: FindPaint discovers the region when the owner looks for
      // work, so an owner that is waiting has to be woken.
      w->owner->cv.notify_all();  // a WM_PAINT is due
    }
  } else if (u->update) {
    cairo_region_subtract(u->update, change);
    // An empty region left in place would count as a paint still due. The erase flag goes with it,
    // so that a later invalidation without erase does not inherit it.
    if (cairo_region_is_empty(u->update)) {
      cairo_region_destroy(u->update);
      u->update = nullptr;
      u->erase = false;
    }
  }
  cairo_region_destroy(change);
}

// Keeps the store as large as the whole window, frame included. The old pixels stay at the top
// left, and a store that already fits is left alone.
void SizeStore(UiWindow* u) {
  int w = u->rect.right - u->rect.left, h = u->rect.bottom - u->rect.top;
  if (u->store && cairo_image_surface_get_width(u->store) == w &&
      cairo_image_surface_get_height(u->store) == h)
    return;
  cairo_surface_t* store = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  if (cairo_surface_status(store) != CAIRO_STATUS_SUCCESS) {
    // Too big to keep: the window draws nowhere and shows nothing.
    cairo_surface_destroy(store);
    // An empty image keeps u->store non-null, so callers can go on drawing into it. Its size
    // differs from the one wanted, so a later call tries again.
    store = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 0, 0);
  }
  if (u->store) {
    cairo_t* cr = cairo_create(store);
    cairo_set_source_surface(cr, u->store, 0, 0);
    // SOURCE copies instead of blending. Beyond the old image the source is transparent, which
    // leaves newly gained area black.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    // This gives up only the window's own reference; a surface handed out by GetWindowPixels lives
    // until its holder releases it.
    cairo_surface_destroy(u->store);
  }
  u->store = store;
}

// Fills dest, in store coordinates of the top-level window, with the pixels that lie (dx, dy)
// before it. With dx 0 and dy -10, the pixel at y 50 takes what was at y 60, so the picture moves
// up.
void MoveStorePixels(uintptr_t top, const cairo_region_t* dest, int dx, int dy) {
  UiWindow* u = Rec(top);
  if (!u || !u->store || cairo_region_is_empty(dest)) return;
  cairo_surface_flush(u->store);
  // Source and destination may overlap, so the pixels are read from a full copy; otherwise pixels
  // already moved could be read again.
  cairo_surface_t* copy = cairo_surface_create_similar_image(
      u->store, CAIRO_FORMAT_RGB24, cairo_image_surface_get_width(u->store),
      cairo_image_surface_get_height(u->store));
  cairo_t* cr = cairo_create(copy);
  cairo_set_source_surface(cr, u->store, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cr = cairo_create(u->store);
  for (int i = 0, n = cairo_region_num_rectangles(dest); i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(dest, i, &r);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
  }
  // The rectangles become one clip, so a single paint changes exactly dest and leaves the rest of
  // the store as it was.
  cairo_clip(cr);
  cairo_set_source_surface(cr, copy, dx, dy);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(copy);
  display::StoreChanged(top, dest);
}

namespace {

// The first window of the subtree of id, in painting order (parents before
// their children, topmost first), owned by t with an update region passing f.
uintptr_t FindPaint(uintptr_t id, Thread* t, const winimpl::Filter& f) {
  Window* w = Win(id);
  // A hidden window ends the search for its whole subtree, so regions of its children wait until
  // it is visible.
  if (!w || !(w->style & WS_VISIBLE)) return 0;
  UiWindow* u = Rec(w);
  // A window that fails the owner or filter test does not end the search: its children are still
  // tried, as they may belong to t or match f.
  if (u->update && w->owner.get() == t && f.MatchesWindow(id)) return id;
  for (uintptr_t ch : u->children)
    if (uintptr_t found = FindPaint(ch, t, f)) return found;
  return 0;
}

// The same for a frame due for WM_NCPAINT.
uintptr_t FindFrame(uintptr_t id, Thread* t, const winimpl::Filter& f) {
  Window* w = Win(id);
  if (!w || !(w->style & WS_VISIBLE)) return 0;
  UiWindow* u = Rec(w);
  if (u->frameDue && w->owner.get() == t && f.MatchesWindow(id)) return id;
  for (uintptr_t ch : u->children)
    if (uintptr_t found = FindFrame(ch, t, f)) return found;
  return 0;
}

// A frame due comes first, as WM_NCPAINT (taken: no longer due), then WM_PAINT.
bool FindDue(Thread* t, const winimpl::Filter& f, MSG* out, bool take) {
  if (f.MatchesMessage(WM_NCPAINT))
    for (uintptr_t top : Scr().tops)
      if (uintptr_t id = FindFrame(top, t, f)) {
        // Only a real take clears the mark; a mere look leaves the frame due for the next one.
        if (take) Rec(id)->frameDue = false;
        *out = MSG{ToHwnd(id), WM_NCPAINT, 1, 0, DWORD(winimpl::NowMs()), Scr().cursor};
        return true;
      }
  if (!f.MatchesMessage(WM_PAINT)) return false;
  // The update region is left alone even when take is set. WM_PAINT therefore keeps coming until
  // BeginPaint takes the region or a validation empties it.
  for (uintptr_t top : Scr().tops)
    if (uintptr_t id = FindPaint(top, t, f)) {
      *out = MSG{ToHwnd(id), WM_PAINT, 0, 0, DWORD(winimpl::NowMs()), Scr().cursor};
      return true;
    }
  return false;
}

void LogPaint(uintptr_t id, const cairo_region_t* rgn, bool scrolled) {
  if (cairo_region_is_empty(rgn)) return;
  // The rectangles are copied out, so the entry does not depend on the region, which the caller
  // may free.
  PaintEntry e{id, scrolled, {}};
  for (int i = 0, n = cairo_region_num_rectangles(rgn); i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(rgn, i, &r);
    e.rects.push_back(RectOf(r));
  }
  Scr().paints.push_back(std::move(e));
}

}  // namespace

bool TakePaint(Thread* t, const winimpl::Filter& f, MSG* out) {
  display::Push();  // what the last paint drew shows before the thread looks further
  return FindDue(t, f, out, true);
}

bool HasPaintDue(Thread* t) {
  winimpl::Filter all{0, false, 0, 0};
  MSG m;
  // Passing false for take makes this a pure query: a frame that is due stays due for TakePaint,
  // and the message built is discarded.
  return FindDue(t, all, &m, false);
}

bool GetWindowPixels(HWND hwnd, bool wholeWindow, bool clipChildren, WindowPixels* out) {
  Guard g(St().mu);
  uintptr_t id = WinId(hwnd);
  if (!Rec(id)) return Fail(winimpl::kErrInvalidWindow, false);
  UiWindow* top = Rec(TopOf(id));
  // Drawing goes to the store of the top-level window, whichever window was asked for. It is made
  // on first use.
  if (!top->store) SizeStore(top);
  POINT o = Origin(id, wholeWindow), t = Origin(top->id, true);
  // The added reference belongs to the caller, who must destroy it. It keeps the image alive even
  // if SizeStore replaces the store meanwhile.
  out->surface = cairo_surface_reference(top->store);
  // Both origins are in the same coordinates, so their difference is the place within the store. A
  // client origin of (110, 130) in a top-level window at (100, 100) gives (10, 30).
  out->originX = o.x - t.x;
  out->originY = o.y - t.y;
  out->visible = VisibleRegion(id, wholeWindow, clipChildren);
  return true;
}

void WindowPixelsScrolled(HWND hwnd, const cairo_region_t* moved) {
  Guard g(St().mu);
  uintptr_t id = WinId(hwnd);
  if (!Rec(id)) return;
  POINT o = Origin(id, false), t = Origin(TopOf(id), true);
  cairo_region_t* client = cairo_region_copy(moved);
  // moved is in store coordinates, and the log wants client coordinates, so this undoes the offset
  // GetWindowPixels gave: with a client area at (10, 30) in the store, x 10 becomes 0.
  cairo_region_translate(client, t.x - o.x, t.y - o.y);
  LogPaint(id, client, true);
  cairo_region_destroy(client);
}

void WindowPixelsChanged(HWND hwnd, const cairo_region_t* changed) {
  // Headless the stores are what the screen shows; on X11 the parts go out after the paint.
  Guard g(St().mu);
  if (Rec(WinId(hwnd))) display::StoreChanged(TopOf(WinId(hwnd)), changed);
}

}  // namespace winui

using namespace winui;

namespace {

// Invalidates rgn (client coordinates; null: all) of id. A window that does
// not clip its children paints over them, so they are invalidated under it too.
void InvalidateTree(uintptr_t id, const cairo_region_t* rgn, bool erase) {
  ChangeUpdate(id, rgn, true, erase);
  Window* w = Win(id);
  // This also ends the recursion: below a window that clips its children nothing further is
  // invalidated.
  if (!w || (w->style & WS_CLIPCHILDREN)) return;
  for (uintptr_t ch : Rec(w)->children) {
    UiWindow* c = Rec(ch);
    if (!Visible(ch)) continue;
    cairo_rectangle_int_t r = CairoRect(c->rect);
    cairo_region_t* part = rgn ? cairo_region_copy(rgn) : cairo_region_create_rectangle(&r);
    cairo_region_intersect_rectangle(part, &r);
    // The child's rectangles are relative to this window's client area, so subtracting its client
    // corner gives its own client coordinates. With client.left 22, x 30 becomes 8. Parts over the
    // child's frame turn negative and are clipped off in ChangeUpdate.
    cairo_region_translate(part, -c->client.left, -c->client.top);
    if (!cairo_region_is_empty(part)) InvalidateTree(ch, part, erase);
    cairo_region_destroy(part);
  }
}

// Adds or removes a region (client coordinates; null: all) of a window.
BOOL ChangeRegion(HWND hwnd, const cairo_region_t* rgn, bool invalidate, bool erase) {
  Guard g(St().mu);
  uintptr_t id = WinId(hwnd);
  if (!Rec(id)) return Fail<BOOL>(winimpl::kErrInvalidWindow, 0);
  // Invalidating reaches down to the children, but validating touches this window alone.
  if (invalidate)
    InvalidateTree(id, rgn, erase);
  else
    ChangeUpdate(id, rgn, false, false);
  return 1;
}

BOOL ChangeRect(HWND hwnd, const RECT* rect, bool invalidate, bool erase) {
  if (!rect) return ChangeRegion(hwnd, nullptr, invalidate, erase);
  // An empty rectangle means no change, whereas a null one means everything, so it must not be
  // passed on as null. Only the handle is still checked.
  if (Empty(*rect)) return IsWindow(hwnd) ? 1 : Fail<BOOL>(winimpl::kErrInvalidWindow, 0);
  cairo_rectangle_int_t c = CairoRect(*rect);
  cairo_region_t* rgn = cairo_region_create_rectangle(&c);
  BOOL ok = ChangeRegion(hwnd, rgn, invalidate, erase);
  cairo_region_destroy(rgn);
  return ok;
}

}  // namespace

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  return ChangeRect(hwnd, rect, true, erase != 0);
}

BOOL ValidateRect(HWND hwnd, const RECT* rect) { return ChangeRect(hwnd, rect, false, false); }

namespace {

BOOL ChangeRgn(HWND hwnd, HRGN rgn, bool invalidate, bool erase) {
  cairo_region_t* copy = nullptr;
  // The region is copied out before ChangeRegion takes the window lock. For a null rgn, copy stays
  // null and so means the whole client area.
  if (rgn && !CopyRegionOut(rgn, &copy)) return 0;
  BOOL ok = ChangeRegion(hwnd, copy, invalidate, erase);
  if (copy) cairo_region_destroy(copy);
  return ok;
}

}  // namespace

BOOL InvalidateRgn(HWND hwnd, HRGN rgn, BOOL erase) {
  return ChangeRgn(hwnd, rgn, true, erase != 0);
}
BOOL ValidateRgn(HWND hwnd, HRGN rgn) { return ChangeRgn(hwnd, rgn, false, false); }

int GetUpdateRgn(HWND hwnd, HRGN rgn, BOOL) {
  cairo_region_t* copy;
  {
    Guard g(St().mu);
    UiWindow* u = Rec(WinId(hwnd));
    if (!u) return Fail(winimpl::kErrInvalidWindow, 0);
    // The copy lets the lock go before SetRegionFrom runs, and the window keeps its region, so
    // asking does not validate anything.
    copy = u->update ? cairo_region_copy(u->update) : cairo_region_create();
  }
  int n = cairo_region_num_rectangles(copy);
  bool set = SetRegionFrom(rgn, copy);
  cairo_region_destroy(copy);
  if (!set) return 0;
  // The answers are NULLREGION, SIMPLEREGION and COMPLEXREGION. An L-shaped region needs two
  // rectangles and so gives 3.
  return n == 0 ? 1 : n == 1 ? 2 : 3;
}

BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL) {
  Guard g(St().mu);
  UiWindow* u = Rec(WinId(hwnd));
  if (!u) return Fail<BOOL>(winimpl::kErrInvalidWindow, 0);
  RECT r{0, 0, 0, 0};
  if (u->update) {
    cairo_rectangle_int_t c;
    // The extents are the bounding box: parts at x 0 to 10 and x 50 to 60 give 0 to 60, including
    // the gap.
    cairo_region_get_extents(u->update, &c);
    r = RectOf(c);
  }
  if (rect) *rect = r;
  return u->update != nullptr;
}

BOOL UpdateWindow(HWND hwnd) {
  bool due;
  {
    Guard g(St().mu);
    UiWindow* u = Rec(WinId(hwnd));
    if (!u) return Fail<BOOL>(winimpl::kErrInvalidWindow, 0);
    due = u->update && Visible(u->id);
  }
  // Sent straight to the window procedure, ahead of the queue, and with the lock released because
  // that procedure calls back into functions that take it.
  if (due) SendMessage(hwnd, WM_PAINT, 0, 0);
  return 1;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  if (!ps) return Fail<HDC>(winimpl::kErrInvalidParameter, nullptr);
  cairo_region_t* rgn;
  bool erase;
  {
    Guard g(St().mu);
    Window* w = Win(WinId(hwnd));
    if (!w) return Fail<HDC>(winimpl::kErrInvalidWindow, nullptr);
    // Only the thread that owns the window may begin painting it.
    if (w->owner.get() != winimpl::SelfHeld()) return Fail<HDC>(winimpl::kErrAccessDenied, nullptr);
    UiWindow* u = Rec(w);
    // The region passes from the window to this function, which frees it below. Whatever is
    // invalidated during the paint gathers in a fresh region and brings another WM_PAINT. With
    // nothing due, an empty region is used and rcPaint is all zeros.
    rgn = u->update ? u->update : cairo_region_create();
    erase = u->erase;
    u->update = nullptr;
    u->erase = false;
    LogPaint(u->id, rgn, false);
  }
  *ps = PAINTSTRUCT{};
  cairo_rectangle_int_t c;
  cairo_region_get_extents(rgn, &c);
  ps->rcPaint = RectOf(c);
  // rgn is only lent to the DC, as it is destroyed on the next line.
  ps->hdc = OpenWindowDc(hwnd, false, rgn);
  cairo_region_destroy(rgn);
  if (!ps->hdc) return nullptr;
  // The lock is released by now, as the handler draws through the DC. A nonzero answer means it
  // erased the background, so fErase is 0; an answer of 0 leaves fErase 1 and the erasing to the
  // program.
  ps->fErase = erase ? !SendMessage(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(ps->hdc), 0) : 0;
  return ps->hdc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
  if (!ps) return Fail<BOOL>(winimpl::kErrInvalidParameter, 0);
  if (!IsWindow(hwnd)) return Fail<BOOL>(winimpl::kErrInvalidWindow, 0);
  // BeginPaint already took the update region, so all that is left is to close the DC.
  return CloseWindowDc(ps->hdc) ? 1 : 0;
}

// With a null region the DC is not tied to the update region, which stays as it is: drawing this
// way does not validate.
HDC GetDC(HWND hwnd) { return OpenWindowDc(hwnd, false, nullptr); }
HDC GetWindowDC(HWND hwnd) { return OpenWindowDc(hwnd, true, nullptr); }

int ReleaseDC(HWND, HDC hdc) { return CloseWindowDc(hdc) ? 1 : 0; }
