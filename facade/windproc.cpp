// The window procedure of Window: Win32 messages turned into selectors for the root pane,
// the work pane, the menu class and control items; key processing, double clicks and keys,
// capture, input inside nested loops, and the monitor's mouse tracking and busy cursor.
#include <atomic>
#include <string>

#include "facade/accel.h"
#include "facade/wind.h"
#include "spine/threads.h"

#ifndef WM_HELP
#define WM_HELP 0x0053
#endif
#ifndef WM_CTLCOLOREDIT
#define WM_CTLCOLOREDIT 0x0133
#define WM_CTLCOLORSTATIC 0x0138
#endif

namespace {

using Obj = ModuleData;

intptr_t W(const void* p) { return reinterpret_cast<intptr_t>(p); }
WindowData* D(Obj* o) { return WindowDataOf(o); }

// Input statics (user-interface thread): buttons and keys share the last input.
HWND gLastInputWnd = nullptr;
// Milliseconds from GetMessageTime for the last button or key press; releases do not update it, so
// double presses are timed from press to press.
LONG_PTR gLastInputTime = 0;
// Keeps ueDouble as well as the button bit, which lets buttonUp mark the release that belongs to a
// double press.
uint32_t gLastInputFlags = 0;
LONG_PTR gClickResetTime = 0;  // 0: no click reset pending

// Monitor tracking (user-interface thread).
Obj* gTracked = nullptr;
// The busy-override flag: written on the user-interface thread, read by any ('wIWM').
std::atomic<int> gBusyOverride{0};

// Looked up afresh at each use and possibly null, so callers test the result before sending to it.
ClassData* menuClass() { return SpineLookup("@mnu"_fc); }

// The macros sign-extend each 16-bit half, so points left of or above the origin come out
// negative, as during capture or on a monitor left of the primary one.
TPoint pointOf(LPARAM l) { return TPoint{GET_X_LPARAM(l), GET_Y_LPARAM(l)}; }

// The default procedure of the window's kind.
LRESULT defProc(Obj* self, UINT msg, WPARAM w, LPARAM l) {
  // The frame is tested first because DefFrameProc also needs the MDI client handle; direct
  // children of that client need DefMDIChildProc for MDI activation, sizing and menu keys to work.
  WindowData* d = D(self);
  if (self == gWindFrame) return DefFrameProc(d->hwnd, gWindClientHwnd, msg, w, l);
  if (gWindClientHwnd && GetParent(d->hwnd) == gWindClientHwnd) return DefMDIChildProc(d->hwnd, msg, w, l);
  return DefWindowProc(d->hwnd, msg, w, l);
}

// Client to item coordinates.
void toItem(Obj* self, TPoint* p) {
  p->x -= D(self)->originX;
  p->y -= D(self)->originY;
}

// Places r (client, window coordinates) as the normal rectangle with SW_RESTORE.
void placeNormal(Obj* self, const TRect& client) {
  WindowData* d = D(self);
  TRect b = client;
  self->send("WCtB"_fc, &b);
  // For a popup, b is still relative to the client window. ClientToScreen moves the corner p, and
  // the offset shifts the whole rectangle by the same distance, keeping its size.
  if ((d->windowFlags & WS_POPUP) && d->clientHwnd) {
    POINT p{b.left, b.top};
    ClientToScreen(d->clientHwnd, &p);
    b.Offset(p.x - b.left, p.y - b.top);
  }
  // length must be set before either call. Reading the current placement first keeps the minimized
  // and maximized positions, because only the normal rectangle and show command are replaced
  // below.
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  windLogCall("windProc/placement", "GetWindowPlacement", GetWindowPlacement(d->hwnd, &wp) != 0);
  // rcNormalPosition of a top-level window is in workspace coordinates, measured from the work
  // area and not from the screen. With a 60-pixel taskbar on the left, screen x 100 must be stored
  // as 40.
  if ((d->windowFlags & WS_POPUP)) {
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    b.Offset(-work.left, -work.top);
  }
  wp.rcNormalPosition = b.ToRECT();
  wp.showCmd = SW_RESTORE;
  windLogCall("windProc/placement", "SetWindowPlacement", SetWindowPlacement(d->hwnd, &wp) != 0);
}

// ---- Buttons ------------------------------------------------------------------------------

uint32_t buttonBit(UINT msg) {
  switch (msg) {
    case WM_LBUTTONDOWN: case WM_LBUTTONUP: return ueLeftButton;
    case WM_RBUTTONDOWN: case WM_RBUTTONUP: return ueRightButton;
    default: return ueMiddleButton;
  }
}

// Mouse messages carry Shift and Control in wParam but not Alt, so Alt is read from the key state,
// where a negative value means held.
uint32_t modifiers(WPARAM w) {
  uint32_t f = 0;
  if (w & MK_SHIFT) f |= ueShift;
  if (w & MK_CONTROL) f |= ueControl;
  if (GetKeyState(VK_MENU) < 0) f |= ueAlt;
  return f;
}

// Runs the default procedure itself before telling the root pane, which is why windProcess returns
// 1 for presses but 0 for releases.
void buttonDown(Obj* self, UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
  WindowData* d = D(self);
  *result = defProc(self, msg, w, l);
  const uint32_t bit = buttonBit(msg);
  uint32_t flags = bit | modifiers(w);
  const LONG_PTR now = GetMessageTime();
  // A double press needs the same window, the same button and a short enough gap, with no click
  // reset in between. With presses at 1000 and 1200 and a reset at 1100, 1200 >= 1100 makes the
  // second one single.
  if (gLastInputWnd == d->hwnd && (gLastInputFlags & bit) &&
      now - gLastInputTime < LONG_PTR(GetDoubleClickTime()) && !(gClickResetTime && now >= gClickResetTime))
    flags |= ueDouble;
  gLastInputWnd = d->hwnd;
  gLastInputTime = now;
  gLastInputFlags = flags;
  // A reset affects one press only; the next pair is judged afresh.
  gClickResetTime = 0;
  TPoint p = pointOf(l);
  toItem(self, &p);
  if (d->rootPane) d->rootPane->send("ICDw"_fc, &p, flags);
}

void buttonUp(Obj* self, UINT msg, WPARAM w, LPARAM l) {
  WindowData* d = D(self);
  const uint32_t bit = buttonBit(msg);
  uint32_t flags = bit | modifiers(w);
  // Only the button that made the double press gets ueDouble on release; releasing another button
  // stays plain.
  if ((gLastInputFlags & ueDouble) && (gLastInputFlags & bit)) flags |= ueDouble;
  TPoint p = pointOf(l);
  toItem(self, &p);
  if (d->rootPane) d->rootPane->send("ICUp"_fc, &p, flags);
}

// ---- Messages ------------------------------------------------------------------------------

void sizeChanged(Obj* self, WPARAM type) {
  WindowData* d = D(self);
  TRect r;
  // While minimized, layoutRect and userRect keep their earlier values, so the icon's size never
  // reaches the layout.
  if (type != SIZE_MINIMIZED) {
    self->send("WGRt"_fc, &r);
    if (d->rootPane) {
      TRect moved = r;
      moved.MoveTo(0, 0);
      // Movement of each edge since the last layout. From (10,10,210,110) to (10,10,260,130) the
      // deltas are (0,0,50,20).
      TRect deltas(r.left - d->layoutRect.left, r.top - d->layoutRect.top, r.right - d->layoutRect.right,
                   r.bottom - d->layoutRect.bottom);
      // sizeType still holds the previous state here, as it is updated further down. Coming back
      // from minimized, the pane gets the new rectangle without deltas.
      d->rootPane->send("ISRW"_fc, &moved, d->sizeType == SIZE_MINIMIZED ? nullptr : &deltas);
    }
    d->layoutRect = r;
    if (type != SIZE_MAXIMIZED && self->send("wBRt"_fc, &r) != 1) d->userRect = r;
  }
  d->prevSizeType = d->sizeType;
  d->sizeType = int32_t(type);
  // Posted, not sent, so the size check in windProcess runs after the current size change has
  // finished.
  windLogCall("windProc/WM_SIZE", "PostMessage", PostMessage(d->hwnd, kWmSizeFix, 0, 0) != 0);
}

void paint(Obj* self) {
  WindowData* d = D(self);
  PAINTSTRUCT ps{};
  // BeginPaint also validates the update region, so the area to draw must be taken from ps; it is
  // used as one bounding rectangle.
  HDC dc = BeginPaint(d->hwnd, &ps);
  if (!windLogCall("windProc/WM_PAINT", "BeginPaint", dc != nullptr)) return;
  TRgn rgn;
  TRect pr(ps.rcPaint.left, ps.rcPaint.top, ps.rcPaint.right, ps.rcPaint.bottom);
  rgn.DefineRect(pr);
  {
    // The inner block destroys graf before EndPaint gives dc back, so graf does not outlive the
    // context it draws through.
    TGraf graf(dc, false);
    const int32_t style = graf.GetDrawstyle();
    graf.TextSetDrawstyle(0, 0);
    windSetDCOrigin(self, dc);
    // ps.rcPaint is in client coordinates; the handlers work in item coordinates, so the region is
    // shifted by the same origin that toItem subtracts.
    rgn.Offset(-d->originX, -d->originY);
    if (ps.fErase) self->send("wEra"_fc, &graf, &rgn);
    // paintRgn is a separate copy that exists only during IUpd. It is cleared before the delete so
    // that no later code can follow a dead pointer.
    auto* copy = new TRgn;
    copy->Union(rgn);
    d->paintRgn = copy;
    if (d->rootPane) d->rootPane->send("IUpd"_fc, &graf, &rgn);
    d->paintRgn = nullptr;
    delete copy;
    windClearDCOrigin(dc);
    graf.TextSetDrawstyle(style, 0);
  }
  EndPaint(d->hwnd, &ps);
}

void eraseBackground(Obj* self, HDC dc) {
  WindowData* d = D(self);
  TRgn rgn;
  bool fromUpdate = false;
  if (d->pendingValidRgn) {
    // The last argument must stay 0: asking for an erase would make GetUpdateRgn send
    // WM_ERASEBKGND again from inside its own handling.
    GetUpdateRgn(d->hwnd, rgn.Handle(), 0);
    fromUpdate = !rgn.IsEmpty();
  }
  // Without a pending valid region, or with nothing to update, the whole client area is erased.
  if (!fromUpdate) {
    RECT c{};
    GetClientRect(d->hwnd, &c);
    rgn.DefineRect(TRect(c.left, c.top, c.right, c.bottom));
  }
  rgn.Offset(-d->originX, -d->originY);
  TGraf graf(dc, false);
  const int32_t style = graf.GetDrawstyle();
  graf.TextSetDrawstyle(0, 0);
  windSetDCOrigin(self, dc);
  self->send("wEra"_fc, &graf, &rgn);
  windClearDCOrigin(dc);
  graf.TextSetDrawstyle(style, 0);
}

bool minMax(Obj* self, MINMAXINFO* mm) {
  WindowData* d = D(self);
  // Holding Control while resizing a visible window lifts the pane's limits, since returning false
  // leaves the MINMAXINFO values untouched.
  if (IsWindowVisible(d->hwnd) && GetKeyState(VK_CONTROL) < 0) return false;
  if (IsZoomed(d->hwnd) || IsIconic(d->hwnd) || !d->rootPane) return false;
  TRect now;
  self->send("WGRt"_fc, &now);
  if (now.Width() < 1 && now.Height() < 1) return false;
  TRect lim;  // min width, min height, max width, max height
  d->rootPane->send("IGMM"_fc, &lim);
  const TPoint nc = windNonClientSize(self);
  // Sums are made in 64 bits because a pane may give a huge maximum: 2147483647 plus a 16-pixel
  // border would overflow 32 bits, but here it is simply cut to 16383 below.
  const int64_t minW = int64_t(lim.left) + nc.x, minH = int64_t(lim.top) + nc.y;
  const int64_t maxW = int64_t(lim.right) + nc.x, maxH = int64_t(lim.bottom) + nc.y;
  mm->ptMinTrackSize.x = int32_t(minW < 16 ? 16 : minW);
  mm->ptMinTrackSize.y = int32_t(minH < 16 ? 16 : minH);
  mm->ptMaxTrackSize.x = int32_t(maxW > 16383 ? 16383 : maxW);
  mm->ptMaxTrackSize.y = int32_t(maxH > 16383 ? 16383 : maxH);
  return true;
}

bool hitTest(Obj* self, WPARAM w, LPARAM l, LRESULT* result) {
  WindowData* d = D(self);
  TPoint p = pointOf(l);
  self->send("LcPt"_fc, &p, 0);
  intptr_t claim = 0;
  // Offers the point to the MSiz transaction first. A claimed point is reported as the bottom
  // right corner, so the system starts a diagonal resize from it.
  TransThread("PWSz"_fc, "MSiz"_fc, &p, &claim, self);
  if (claim) {
    *result = HTBOTTOMRIGHT;
    return true;
  }
  if (!(d->windowFlags & wfFixedWidth)) return false;
  LRESULT hit = defProc(self, WM_NCHITTEST, w, l);
  // With a fixed width, side edges stop being grips and corners act as the plain top or bottom
  // edge, leaving vertical sizing only. sizing() enforces the same rule on the dragged rectangle.
  switch (hit) {
    case HTLEFT: case HTRIGHT: hit = HTNOWHERE; break;
    case HTTOPLEFT: case HTTOPRIGHT: hit = HTTOP; break;
    case HTBOTTOMLEFT: case HTBOTTOMRIGHT: hit = HTBOTTOM; break;
    default: break;
  }
  *result = hit;
  return true;
}

bool command(Obj* self, WPARAM w, LPARAM l) {
  (void)self;
  uint32_t flags = 0;
  GetUserEvent(&flags);
  // A nonzero lParam is the handle of the control that sent the notice, with its code in the high
  // word of wParam; otherwise the low word is a menu command id.
  if (l) {
    Obj* ctl = GetSpineObject(reinterpret_cast<HWND>(l));
    return ctl ? ctl->send("WCtC"_fc, HIWORD(w), flags) != 0 : false;
  }
  ClassData* menu = menuClass();
  return menu ? menu->send("MExe"_fc, LOWORD(w), flags) != 0 : false;
}

bool sysCommand(Obj* self, WPARAM w) {
  WindowData* d = D(self);
  // The system uses the low four bits of wParam internally, so they are masked off: 0xF012
  // compares as 0xF010.
  switch (w & 0xFFF0) {
    case SC_CLOSE:
      self->send("wUCl"_fc);
      return true;
    case SC_MINIMIZE:
      // Remembers where the window stood before it was minimized; SC_MAXIMIZE from the icon and
      // SC_RESTORE both put it back at this corner.
      if (!IsZoomed(d->hwnd)) self->send("WGRt"_fc, &d->iconicRect);
      return false;
    // Maximize never uses the system's maximized state; it sets a computed rectangle and works as
    // a toggle. When wBRt accepts the current rectangle, the window returns to the WGUR one,
    // unless wBRt accepts that too, in which case nothing changes. Otherwise it takes the WGZm
    // size.
    case SC_MAXIMIZE: {
      TRect r;
      if (IsIconic(d->hwnd)) {
        self->send("WGRt"_fc, &r);
        self->send("WGZm"_fc, &r, 1);
        r.MoveTo(d->iconicRect.left, d->iconicRect.top);
        windMakeVisible(self, &r, nullptr, 0);
        placeNormal(self, r);
      } else {
        TRect now;
        self->send("WGRt"_fc, &now);
        if (self->send("wBRt"_fc, &now)) {
          self->send("WGUR"_fc, &r);
          if (self->send("wBRt"_fc, &r)) r = now;
        } else {
          r = now;
          self->send("WGZm"_fc, &r, 1);
        }
        r.MoveTo(now.left, now.top);
        windMakeVisible(self, &r, nullptr, 0);
        self->send("WSRt"_fc, &r);
      }
      // Only the corner of userRect moves; its size is kept so that the next toggle can return to
      // it.
      d->userRect.MoveTo(r.left, r.top);
      return true;
    }
    case SC_RESTORE: {
      TRect r;
      // A popup uses userRect even when it is empty; other windows then fall back to the size
      // computed by WGZm.
      if ((d->windowFlags & WS_POPUP) || !d->userRect.IsEmpty()) {
        r = d->userRect;
      } else {
        self->send("WGRt"_fc, &r);
        self->send("WGZm"_fc, &r, 1);
      }
      r.MoveTo(d->iconicRect.left, d->iconicRect.top);
      placeNormal(self, r);
      return false;
    }
    default:
      return false;
  }
}

bool scroll(Obj*, WPARAM w, LPARAM l) {
  // Only scroll bar controls are served. The window's own bars send a zero lParam and are left
  // unhandled.
  Obj* bar = l ? GetSpineObject(reinterpret_cast<HWND>(l)) : nullptr;
  if (!bar) return false;
  // Codes not listed, such as SB_ENDSCROLL, still reach the control, as part 0.
  int part = 0;
  switch (LOWORD(w)) {
    case SB_LINEUP: part = 5; break;
    case SB_LINEDOWN: part = 4; break;
    case SB_PAGEUP: part = 2; break;
    case SB_PAGEDOWN: part = 3; break;
    case SB_THUMBPOSITION: part = 6; break;
    case SB_THUMBTRACK: part = 1; break;
    default: break;
  }
  // The control's tracking position (all 32 bits), else the one the message carries.
  SCROLLINFO si{};
  si.cbSize = sizeof(si);
  si.fMask = SIF_TRACKPOS;
  // The message holds only 16 bits of position: 70000 would arrive as 4464.
  const int pos = GetScrollInfo(reinterpret_cast<HWND>(l), SB_CTL, &si) ? si.nTrackPos : int(HIWORD(w));
  return bar->send("ScSc"_fc, part, pos) != 0;
}

void drawItem(Obj* self, DRAWITEMSTRUCT* di) {
  (void)self;
  ClassData* menu = menuClass();
  if (!menu || !di) return;
  TGraf graf(di->hDC, false);
  const int32_t style = graf.GetDrawstyle();
  graf.TextSetDrawstyle(81, 0);
  TRect r(di->rcItem.left, di->rcItem.top, di->rcItem.right, di->rcItem.bottom);
  // The owner-draw flags are repacked as bits for MDIt: a selected and checked item gives 1 + 4 =
  // 5.
  uint32_t state = 0;
  if (di->itemState & ODS_SELECTED) state |= 1;
  if (di->itemState & ODS_GRAYED) state |= 2;
  if (di->itemState & ODS_CHECKED) state |= 4;
  menu->send("MDIt"_fc, di->itemData, &graf, &r, di->itemID, state);
  graf.TextSetDrawstyle(style, 0);
}

void sizing(Obj* self, RECT* proposed) {
  WindowData* d = D(self);
  if (!proposed || IsIconic(d->hwnd) || IsZoomed(d->hwnd)) return;
  RECT cur{};
  GetWindowRect(d->hwnd, &cur);
  // Restoring the sides before the comparison means that a purely horizontal drag of a fixed-width
  // window does not count as a user resize.
  if (d->windowFlags & wfFixedWidth) {
    proposed->left = cur.left;
    proposed->right = cur.right;
  }
  const bool changed = proposed->left != cur.left || proposed->top != cur.top || proposed->right != cur.right ||
                       proposed->bottom != cur.bottom;
  // WSzd goes out once, on the first real change; userSized then blocks repeats during the drag
  // and afterwards, for as long as it stays set.
  if (!d->userSized && changed) {
    d->userSized = 1;
    TransBlock(self, "WSzd"_fc, self);
  }
}

bool moving(Obj* self, RECT* proposed, LRESULT* result) {
  WindowData* d = D(self);
  if (!proposed || IsIconic(d->hwnd) || IsZoomed(d->hwnd)) return false;
  RECT cur{};
  GetWindowRect(d->hwnd, &cur);
  // Writing the current rectangle back with result 1 pins the window in place while the user drags
  // it.
  if (!(d->windowFlags & wfMovable)) {
    *proposed = cur;
    *result = 1;
    return true;
  }
  const bool changed = proposed->left != cur.left || proposed->top != cur.top || proposed->right != cur.right ||
                       proposed->bottom != cur.bottom;
  if (!d->userMoved && changed) d->userMoved = 1;
  return false;
}

void dropFiles(Obj* self, HDROP drop) {
  WindowData* d = D(self);
  POINT at{};
  DragQueryPoint(drop, &at);
  TPoint p{at.x, at.y};
  const UINT count = DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    // Each name whole: its length first, then the name.
    const UINT len = DragQueryFileW(drop, i, nullptr, 0);
    // One extra unit holds the terminator, which resize(got) then drops: a name of length 5 uses a
    // buffer of 6 and ends as 5.
    std::u16string name(size_t(len) + 1, u'\0');
    const UINT got = DragQueryFileW(drop, i, name.data(), len + 1);
    name.resize(got);
    TFileLoc loc{TString(std::move(name))};
    intptr_t taken = d->workPane ? d->workPane->send("WDrD"_fc, &p, &loc) : 0;
    // Decided for each file separately: the frame gets only those that the work pane did not take.
    if (!taken && gWindFrame) gWindFrame->send("WDrD"_fc, &p, &loc);
  }
  // Frees the drop data, so it must follow the last query.
  DragFinish(drop);
}

// The return value says whether the message was dealt with, while *result carries the value for
// Windows. The two differ on purpose: WM_CTLCOLOR messages fill *result even when the return is 0.
intptr_t windProcess(Obj* self, UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
  WindowData* d = D(self);
  LRESULT dummy = 0;
  if (!result) result = &dummy;
  *result = 0;
  // Before any message is handled, the part of the update region lying in pendingValidRgn is
  // validated and then removed from it. Each area is thus excused from painting once; a later
  // invalidation of it paints normally.
  if (d->pendingValidRgn && d->hwnd) {
    TRgn upd;
    GetUpdateRgn(d->hwnd, upd.Handle(), 0);
    if (!upd.IsEmpty()) {
      upd.Intersect(*d->pendingValidRgn);
      ValidateRgn(d->hwnd, upd.Handle());
      d->pendingValidRgn->Diff(upd);
    }
  }
  switch (msg) {
    case WM_CREATE:
      DragAcceptFiles(d->hwnd, 1);
      return 0;
    case WM_DESTROY:
      DragAcceptFiles(d->hwnd, 0);
      return 0;
    case WM_MOVE:
      if (!IsIconic(d->hwnd) && !IsZoomed(d->hwnd)) {
        TRect r;
        self->send("WGRt"_fc, &r);
        d->userRect.MoveTo(r.left, r.top);
        // If the size changed as well, the old layoutRect is kept, because sizeChanged measures
        // its edge deltas against it.
        if (d->layoutRect.Width() == r.Width() && d->layoutRect.Height() == r.Height()) d->layoutRect = r;
      }
      return 0;
    case WM_SIZE:
      sizeChanged(self, w);
      return 0;
    case kWmSizeFix: {
      TRect now;
      self->send("WGRt"_fc, &now);
      // A window without a sizing border is put back to the size last set, at its present
      // position, if something else changed it. An empty lastSetRect means there is no size to
      // enforce.
      if (!(d->windowFlags & WS_THICKFRAME) && !d->lastSetRect.IsEmpty() &&
          (now.Width() != d->lastSetRect.Width() || now.Height() != d->lastSetRect.Height())) {
        TRect r(now.left, now.top, now.left + d->lastSetRect.Width(), now.top + d->lastSetRect.Height());
        self->send("WSRt"_fc, &r);
      }
      return 1;
    }
    case WM_PAINT:
      if (!d->rootPane) return 0;
      paint(self);
      return 1;
    case WM_ERASEBKGND:
      eraseBackground(self, reinterpret_cast<HDC>(w));
      *result = 1;
      return 1;
    case WM_CANCELMODE:
      if (d->rootPane) d->rootPane->send("ICCp"_fc);
      return 0;
    case WM_SETCURSOR:
      // While the busy override is on, result 1 stops Windows from replacing the busy cursor with
      // the window's own.
      if (!gBusyOverride) return 0;
      *result = 1;
      return 1;
    case WM_GETMINMAXINFO:
      return minMax(self, reinterpret_cast<MINMAXINFO*>(l)) ? 1 : 0;
    case WM_WINDOWPOSCHANGED:
      Thread()->CurReset();
      return 0;
    case WM_HELP:
      *result = 1;
      return 1;
    case WM_NCDESTROY:
      // WM_NCDESTROY is the last message a window gets, so the handle's link to its object is
      // dropped here and not at WM_DESTROY.
      RemoveSpineObject(d->hwnd);
      return 0;
    case WM_NCHITTEST:
      return hitTest(self, w, l, result) ? 1 : 0;
    case WM_NCACTIVATE:
      windActivatePane(self, w && IsWindowEnabled(d->hwnd) ? 1 : 0);
      self->send("WUpd"_fc);
      return 0;
    case WM_KEYDOWN: case WM_KEYUP: case WM_SYSKEYDOWN: case WM_SYSKEYUP:
      return self->send("WPKy"_fc, msg, w, l) ? 1 : 0;
    case WM_CHAR:
      // Swallowed because windProcessKey has already read this character from the queue and sent
      // it to the root pane as IKey.
      return 1;
    case WM_COMMAND:
      return command(self, w, l) ? 1 : 0;
    case WM_SYSCOMMAND:
      return sysCommand(self, w) ? 1 : 0;
    case WM_HSCROLL: case WM_VSCROLL:
      return scroll(self, w, l) ? 1 : 0;
    case WM_INITMENUPOPUP:
      // A nonzero high word marks the system menu, which the menu class does not manage.
      if (!HIWORD(l))
        if (ClassData* menu = menuClass()) menu->send("MFix"_fc, w);
      return 0;
    case WM_MENUCHAR: {
      ClassData* menu = menuClass();
      return menu && menu->send("MChr"_fc, l, HIWORD(w), LOWORD(w), result) ? 1 : 0;
    }
    case WM_ENTERMENULOOP:
      if (ClassData* menu = menuClass()) menu->send("MPpU"_fc);
      return 0;
    case WM_MEASUREITEM: {
      auto* mi = reinterpret_cast<MEASUREITEMSTRUCT*>(l);
      // A nonzero wParam is the id of an owner-drawn control, which measures itself; zero means a
      // menu item. WM_DRAWITEM is split the same way.
      if (w) {
        SendMessage(GetDlgItem(d->hwnd, int(w)), msg, w, l);
      } else if (ClassData* menu = menuClass(); menu && mi) {
        TPoint size{int32_t(mi->itemWidth), int32_t(mi->itemHeight)};
        menu->send("MMIt"_fc, mi->itemData, &size);
        mi->itemWidth = UINT(size.x);
        mi->itemHeight = UINT(size.y);
      }
      *result = 1;
      return 1;
    }
    case WM_DRAWITEM:
      if (w) SendMessage(GetDlgItem(d->hwnd, int(w)), msg, w, l);
      else drawItem(self, reinterpret_cast<DRAWITEMSTRUCT*>(l));
      *result = 1;
      return 1;
    case WM_CTLCOLOREDIT: case WM_CTLCOLORSTATIC: {
      // The control receives the address of handled in place of its own handle as lParam, and sets
      // it if the returned brush is to be used.
      intptr_t handled = 0;
      *result = SendMessage(reinterpret_cast<HWND>(l), msg, w, reinterpret_cast<LPARAM>(&handled));
      return handled ? 1 : 0;
    }
    case WM_LBUTTONDOWN: case WM_RBUTTONDOWN: case WM_MBUTTONDOWN:
      buttonDown(self, msg, w, l, result);
      return 1;
    case WM_LBUTTONUP: case WM_RBUTTONUP: case WM_MBUTTONUP:
      buttonUp(self, msg, w, l);
      return 0;
    case WM_MOUSEWHEEL: {
      // Wheel messages give screen coordinates, unlike button messages, so the point goes through
      // LcPt and not toItem. A delta of 240 becomes 2 steps, -120 becomes -1.
      TPoint p = pointOf(l);
      self->send("LcPt"_fc, &p, 0);
      if (d->rootPane) d->rootPane->send("IWhl"_fc, &p, int(GET_WHEEL_DELTA_WPARAM(w)) / 120);
      return 1;
    }
    case WM_SIZING:
      sizing(self, reinterpret_cast<RECT*>(l));
      return 0;
    case WM_MOVING:
      return moving(self, reinterpret_cast<RECT*>(l), result) ? 1 : 0;
    case WM_DROPFILES:
      dropFiles(self, reinterpret_cast<HDROP>(w));
      return 1;
    case kWmClickReset: {
      // Posted messages are fetched ahead of input, so a click made earlier may be handled later;
      // storing the time lets buttonDown tell them apart. Time 0 is stored as 1 because 0 means no
      // reset.
      const LONG_PTR t = GetMessageTime();
      gClickResetTime = t ? t : 1;
      return 1;
    }
    default:
      return 0;
  }
}

// ---- Keys ----------------------------------------------------------------------------------

intptr_t windProcessKey(Obj* self, UINT msg, WPARAM key, LPARAM l) {
  // A key is offered in a fixed order until someone takes it: this root pane, the menu
  // accelerators, the frame's root pane, the MDI accelerators, then the root pane again as a
  // character. Nested message loops skip several of these steps.
  WindowData* d = D(self);
  TThread* th = Thread();
  const bool top = th->MsgDepth() <= 1;
  if (key == VK_SHIFT || key == VK_CONTROL) return 0;
  // In a nested loop a bare Alt is consumed, so the default procedure cannot enter the menu; at
  // top level it passes through.
  if (key == VK_MENU) return top ? 0 : 1;
  // Bit 31 of lParam marks a release and bit 30 a key that was already down. 0x40000001 gives
  // ueKeyDown with ueRepeat, while 0xC0000001 gives only ueKeyUp.
  uint32_t flags = (uintptr_t(l) & 0x80000000u) ? ueKeyUp : (ueKeyDown | ((uintptr_t(l) & 0x40000000u) ? ueRepeat : 0));
  GetUserEvent(&flags);
  if (flags & ueKeyDown) {
    const LONG_PTR now = GetMessageTime();
    // Only window and time are compared, not the key code, and click resets play no part here.
    if (gLastInputWnd == d->hwnd && (gLastInputFlags & ueKeyDown) &&
        now - gLastInputTime < LONG_PTR(GetDoubleClickTime()))
      flags |= ueDouble;
    gLastInputWnd = d->hwnd;
    gLastInputTime = now;
    gLastInputFlags = flags;
  }
  if (d->rootPane && d->rootPane->send("IOpK"_fc, flags, int(key))) return 1;
  if (!top && (flags & ueAlt)) return 1;
  // In a nested loop only windows that pass WTRc go on to character input.
  if (top || self->send("WTRc"_fc)) {
    if (top && (flags & ueKeyDown)) {
      if (Obj* bar = FromWord<Obj*>(Lookup("AMMn"_fc, "TRot"_fc))) {
        Accel acc;
        acc.flags = flags & (ueShift | ueControl | ueAlt);
        acc.key = uint16_t(key);
        intptr_t index = 0;
        if (Obj* menu = FromWord<Obj*>(bar->send("MASe"_fc, &acc, &index))) {
          // Sends MFix for the menu before its command is posted, as WM_INITMENUPOPUP does before
          // a menu opens, since an accelerator never opens it.
          if (ClassData* mc = menuClass()) mc->send("MFix"_fc, menu->send("Ighn"_fc));
          menu->post("MXIx"_fc, index, flags);
          return 1;
        }
      }
    }
    if (top && gWindFrame && gWindFrame != self) {
      Obj* frameRoot = D(gWindFrame)->rootPane;
      if (frameRoot && frameRoot->send("IOpK"_fc, flags, int(key))) return 1;
    }
    if (gWindFrame && gWindClientHwnd) {
      MSG m{};
      // The message is rebuilt because both translation calls need a full MSG; time and point stay
      // zero.
      m.hwnd = d->hwnd;
      m.message = msg;
      m.wParam = key;
      m.lParam = l;
      const bool mdiChild = self == GetSpineObject(gWindClientHwnd) || GetParent(d->hwnd) == gWindClientHwnd;
      if (!(top && mdiChild && TranslateMDISysAccel(gWindClientHwnd, &m))) {
        // TranslateMessage queues the WM_CHAR, and peeking without removal lets the key and its
        // character be sent together. The queued copy arrives later and is dropped by windProcess.
        TranslateMessage(&m);
        MSG ch{};
        if (d->rootPane && PeekMessage(&ch, d->hwnd, WM_CHAR, WM_CHAR, PM_NOREMOVE))
          d->rootPane->send("IKey"_fc, flags, int(ch.wParam));
        return 1;
      }
    }
  }
  // Reached only if nothing above took the key.
  if ((flags & ueControl) && (flags & ueAlt) && (flags & ueDouble)) {
    TransBlock("Main"_fc, "Spcl"_fc, int(key), flags);
    return 1;
  }
  return 0;
}

// ---- Capture and nested loops ----------------------------------------------------------

intptr_t windCapture(Obj* self) { return W(SetCapture(D(self)->hwnd)); }
intptr_t windRelease(Obj*) { return windLogCall("windRelease", "ReleaseCapture", ReleaseCapture() != 0); }
intptr_t windClickReset(Obj* self) {
  return windLogCall("windClickReset", "PostMessage", PostMessage(D(self)->hwnd, kWmClickReset, 0, 0) != 0);
}
void windRecurse(Obj* self, int on) {
  if (D(self)->hwnd) Thread()->MsgRecurse(D(self)->hwnd, on);
}
intptr_t windTestRecurse(Obj* self) { return Thread()->MsgTstRecurse(D(self)->hwnd); }

// ---- Mouse tracking and the busy cursor ---------------------------------------------

void classCursorNotice(Obj*, const TPoint* p, int busy) {
  if (Obj* m = WindMonitor()) m->send("ThdC"_fc, p, busy);
}
intptr_t classBusyOverride(Obj*) { return gBusyOverride.load(); }

void untrack(Obj* monitor) {
  // Needs the old pointer, so poRm must be sent before gTracked is cleared.
  if (gTracked) monitor->send("poRm"_fc, gTracked);
  gTracked = nullptr;
}

void wmonCursorNotice(Obj* monitor, const TPoint* screen, int busy) {
  TPoint at = screen ? *screen : TPoint{};
  // The window holding capture wins over the one under the pointer, so a drag keeps its target
  // outside the window.
  HWND h = GetCapture();
  const bool captured = h != nullptr;
  if (!h) h = WindowFromPoint(POINT{at.x, at.y});
  Obj* target = GetSpineObject(h);
  // An object that fails wChk is replaced by the one it names through igwd, and anything that is
  // still not a window is ignored.
  if (target && !target->send("wChk"_fc)) target = FromWord<Obj*>(target->send("igwd"_fc));
  if (target && !IsWindowObj(target)) target = nullptr;
  if (busy) {
    if (target) {
      gBusyOverride = 1;
      TCursor(target->send("WTRc"_fc) ? 9 : TCursor::kWatch).SetOverride();
    }
  } else if (gBusyOverride) {
    gBusyOverride = 0;
    TCursor::ClearOverride();
  }
  uint32_t flags = 0;
  GetUserEvent(&flags);
  // A null point tells the previously tracked window that the pointer is no longer over it.
  if (gTracked && gTracked != target)
    if (Obj* rp = D(gTracked)->rootPane) rp->send("RMsM"_fc, nullptr, flags);
  if (!target) return;
  WindowData* d = D(target);
  if (!d->hwnd || !IsWindowEnabled(d->hwnd) || !d->rootPane) return;
  TPoint p = at;
  int32_t inside = 0;
  target->send("LcPt"_fc, &p, &inside);
  // Points outside the target are dropped, except under capture, when drags must be followed
  // beyond the edges.
  if (!inside && !captured) return;
  intptr_t claim = 0;
  // The same question as in hitTest: a point claimed for resizing is not reported to the pane as
  // mouse movement.
  TransThread("PWSz"_fc, "MSiz"_fc, &p, &claim, target);
  if (!claim) d->rootPane->send("RMsM"_fc, &p, flags);
  if (target != gTracked) {
    untrack(monitor);
    gTracked = target;
    monitor->send("poAd"_fc, target);
  }
}

void wmonWindowGone(Obj* monitor, Obj* object) {
  // Without this, gTracked would point to a destroyed window, and the next cursor notice would
  // read its data.
  if (object && object == gTracked) untrack(monitor);
}

}  // namespace

void WindProcDefine(ClassData* c) {
  ModDefine(c, "wPrc"_fc, Hnd<windProcess>);
  ModDefine(c, "WPKy"_fc, Hnd<windProcessKey>);
  ModDefine(c, "WMCp"_fc, Hnd<windCapture>);
  ModDefine(c, "WMRl"_fc, Hnd<windRelease>);
  ModDefine(c, "WMCR"_fc, Hnd<windClickReset>);
  ModDefine(c, "WMRc"_fc, Hnd<windRecurse>);
  ModDefine(c, "WTRc"_fc, Hnd<windTestRecurse>);
  // ThdC exists twice: this class-level handler only forwards to the monitor object, whose own
  // handler, defined in WMonProcDefine, does the tracking.
  ModDefineClass(c, "ThdC"_fc, Hnd<classCursorNotice>);
  ModDefineClass(c, "wIWM"_fc, Hnd<classBusyOverride>);
}

void WMonProcDefine(ClassData* c) {
  ModDefine(c, "ThdC"_fc, Hnd<wmonCursorNotice>);
  ModDefine(c, "DWrn"_fc, Hnd<wmonWindowGone>);
}
