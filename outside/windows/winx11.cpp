// The X11 backend: one XCB connection and one event thread that posts input to
// the windows' threads. Top-levels are undecorated X windows (pop-ups
// override-redirect) showing their backing stores; the layer draws everything.
// All its state is guarded by St().mu; only xcb_wait_for_event runs without it.
#include <cairo.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "windows/clipinternal.h"
#include "windows/uiinternal.h"
#include "windows/winui_test.h"
#include "windows/winx11.h"

using winimpl::St;

namespace winui::display {

namespace {

// One top-level's X window.
struct Top {
  // Zero until TopChanged creates the X window, which is how it tells a new top-level from a known
  // one.
  xcb_window_t xwin = 0;
  bool mapped = false;
  // The geometry last sent to the X server. TopChanged compares against it to decide whether a
  // configure request is needed.
  RECT rect{};
  // Owned here and null when nothing is pending. Push, TopGone and WinTestDisplayClose each
  // destroy it.
  cairo_region_t* dirty = nullptr;  // store coordinates still to push
};

// Choose allocates this and publishes it in gX once connected. After a lost connection it stays in
// place with lost set, until WinTestDisplayClose joins the thread and deletes it.
struct X11 {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_window_t self = 0;  // unmapped; markers sent to it come back to us
  xcb_gcontext_t gc = 0;
  xcb_atom_t marker = 0, stop = 0, motif = 0;
  bool pushable = false;   // the root's format is the stores' (32-bit pixels, LSB first)
  uint32_t maxBytes = 0;   // the largest request
  std::thread events;
  std::map<uintptr_t, Top> tops;
  std::vector<xcb_window_t> stacked;  // the X windows' order last set, topmost first
  // The number of the last marker sent and the highest one that came back. A wait for number n is
  // over once syncSeen >= n.
  uint64_t syncSent = 0, syncSeen = 0;
  // stopping is set before a deliberate close, so that EventLoop does not report the end of the
  // connection as a loss.
  bool lost = false, stopping = false;
  x11::Keys keys;
  xcb_font_t cursorFont = 0;
  std::map<int, xcb_cursor_t> cursors;  // by cursor-font glyph
};

// Guarded by St().mu.
bool gChosen = false;
// Null when X was not chosen or could not be opened. It can also be set with a dead connection, so
// code about to send requests tests Active().
X11* gX = nullptr;
std::vector<std::string> gDebugLines;
// Kept outside X11, so NameCursor works before a display is chosen and the names survive a close.
std::map<uintptr_t, int> gCursorShapes;  // cursor handle -> cursor-font glyph

void DebugLine(const std::string& line) {
  gDebugLines.push_back(line);
  std::fprintf(stderr, "windows: %s\n", line.c_str());
}

// Creates the atom if the server does not have it, and waits for the reply. Returns 0 when the
// request fails.
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : 0;
  free(r);
  return a;
}

void SendMarker(X11* x, xcb_atom_t type, uint32_t value) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = x->self;
  ev.type = type;
  ev.data.data32[0] = value;
  // With an empty event mask the server delivers the event to the client that created the window,
  // which is us. The marker therefore arrives behind the events the server had already queued for
  // this connection.
  xcb_send_event(x->c, 0, x->self, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  xcb_flush(x->c);
}

// Returns 0 for a window no longer in tops, as when an event was still queued while its top-level
// went away.
uintptr_t IdOfX(xcb_window_t xwin) {
  for (auto& [id, t] : gX->tops)
    if (t.xwin == xwin) return id;
  return 0;
}

// Writes a rectangle (store coordinates) of top's store to its X window.
void PushRect(uintptr_t top, const Top& t, cairo_rectangle_int_t r) {
  UiWindow* u = Rec(top);
  // Nothing is lost by skipping an unmapped window: TopChanged marks the whole store dirty when it
  // maps one.
  if (!u || !u->store || !gX->pushable || !t.mapped) return;
  int sw = cairo_image_surface_get_width(u->store), sh = cairo_image_surface_get_height(u->store);
  // Clips to the store, because expose and MarkAll rectangles may reach past it. With x = -5 and
  // width 20 on a 100-pixel-wide store, x0 is 0 and x1 is 15.
  int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  int x1 = std::min(r.x + r.width, sw), y1 = std::min(r.y + r.height, sh);
  if (x1 <= x0 || y1 <= y0) return;
  cairo_surface_flush(u->store);
  const unsigned char* data = cairo_image_surface_get_data(u->store);
  int stride = cairo_image_surface_get_stride(u->store);
  size_t row = size_t(x1 - x0) * 4;
  // Splits the image into bands that fit one request, keeping 64 bytes back for the request's own
  // header. With maxBytes 262140 and 1000 pixels across, a row is 4000 bytes and a band is 65
  // rows. The minimum of 1 keeps the loop below advancing.
  int rowsPer = int(std::max<size_t>(1, (gX->maxBytes - 64) / row));
  std::vector<unsigned char> buf;
  for (int y = y0; y < y1; y += rowsPer) {
    int n = std::min(rowsPer, y1 - y);
    buf.resize(row * size_t(n));
    // Copies row by row, because the store's rows are a stride apart while the request needs them
    // packed without gaps.
    for (int i = 0; i < n; ++i)
      std::memcpy(buf.data() + row * size_t(i), data + size_t(y + i) * stride + size_t(x0) * 4,
                  row);
    xcb_put_image(gX->c, XCB_IMAGE_FORMAT_Z_PIXMAP, t.xwin, gX->gc, uint16_t(x1 - x0), uint16_t(n),
                  int16_t(x0), int16_t(y), 0, gX->screen->root_depth, uint32_t(buf.size()),
                  buf.data());
  }
}

void MarkAll(uintptr_t top, Top& t) {
  UiWindow* u = Rec(top);
  if (!u) return;
  // Store coordinates start at the window's own corner, so the screen position drops out and only
  // the size is used.
  cairo_rectangle_int_t all{0, 0, u->rect.right - u->rect.left, u->rect.bottom - u->rect.top};
  if (!t.dirty) t.dirty = cairo_region_create();
  cairo_region_union_rectangle(t.dirty, &all);
}

// The connection is gone: one line, and every UI thread's loop ends.
void Lost() {
  // Guards against a second report. The X11 object is left alone here, since other threads may
  // still look at it under the lock.
  if (gX->lost) return;
  gX->lost = true;
  DebugLine("the X connection is lost; every window thread is told to quit");
  for (auto& [tid, t] : St().threads)
    if (t->ui) {
      t->quit = true;
      t->quitCode = 0;
      t->cv.notify_all();
    }
  // Wakes WaitSynced, whose condition also ends on lost.
  St().idle.notify_all();
}

void Handle(xcb_generic_event_t* ev) {
  static const UINT kDown[] = {WM_LBUTTONDOWN, WM_MBUTTONDOWN, WM_RBUTTONDOWN};
  // The top bit marks events sent with SendEvent, as our own markers are. Masking it off lets them
  // match the plain event types.
  switch (ev->response_type & 0x7F) {
    case XCB_EXPOSE: {
      auto* e = reinterpret_cast<xcb_expose_event_t*>(ev);
      // The owner thread answers it from the store, without WM_PAINT.
      cairo_rectangle_int_t r{e->x, e->y, e->width, e->height};
      cairo_region_t* rgn = cairo_region_create_rectangle(&r);
      // Only records the area and wakes the owner; the pixels are sent later by that thread's
      // Push.
      if (uintptr_t id = IdOfX(e->window)) StoreChanged(id, rgn);
      cairo_region_destroy(rgn);
      break;
    }
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
      auto* e = reinterpret_cast<xcb_button_press_event_t*>(ev);
      bool down = (ev->response_type & 0x7F) == XCB_BUTTON_PRESS;
      POINT pt{e->root_x, e->root_y};
      // Buttons 1 to 3 index kDown as left, middle and right. X reports the wheel as buttons 4 and
      // 5, so a notch is counted on its press and the matching release is ignored.
      if (e->detail >= 1 && e->detail <= 3)
        RawMouse(kDown[e->detail - 1], down, pt, 0);
      else if ((e->detail == 4 || e->detail == 5) && down)
        RawMouse(0, false, pt, e->detail == 4 ? 120 : -120);
      break;
    }
    case XCB_MOTION_NOTIFY: {
      auto* e = reinterpret_cast<xcb_motion_notify_event_t*>(ev);
      RawMouse(0, false, POINT{e->root_x, e->root_y}, 0);
      break;
    }
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
      auto* e = reinterpret_cast<xcb_key_press_event_t*>(ev);
      bool down = (ev->response_type & 0x7F) == XCB_KEY_PRESS;
      x11::KeyMeaning m = gX->keys.Meaning(e->detail, e->state);
      // Text goes along with the press only; a release passes -1.
      if (m.vk) RawKey(m.vk, down, down ? m.text : -1);  // keys without one do nothing
      break;
    }
    case XCB_MAPPING_NOTIFY: {
      auto* e = reinterpret_cast<xcb_mapping_notify_event_t*>(ev);
      if (e->request != XCB_MAPPING_POINTER) gX->keys.Reload(gX->c);
      break;
    }
    case XCB_CLIENT_MESSAGE: {
      auto* e = reinterpret_cast<xcb_client_message_event_t*>(ev);
      if (e->type == gX->marker) {
        // The maximum keeps syncSeen from ever moving backwards. The waiters on idle then recheck
        // their own numbers.
        gX->syncSeen = std::max<uint64_t>(gX->syncSeen, e->data.data32[0]);
        St().idle.notify_all();
      }
      break;
    }
    default:
      break;  // errors of requests sent without a reply, and what we do not ask for
  }
}

void EventLoop(X11* x) {
  for (;;) {
    // Blocks without the lock, so the UI threads can work between events. The lock is then held
    // while each event is handled.
    xcb_generic_event_t* ev = xcb_wait_for_event(x->c);
    Guard g(St().mu);
    // A null event means the connection has failed or was shut down; no more events will follow.
    if (!ev) {
      if (!x->stopping) Lost();
      return;
    }
    // Tested here rather than in Handle because it must end the loop, and the event still has to
    // be freed first.
    bool stop = (ev->response_type & 0x7F) == XCB_CLIENT_MESSAGE &&
                reinterpret_cast<xcb_client_message_event_t*>(ev)->type == x->stop;
    if (!stop) Handle(ev);
    free(ev);
    if (stop) return;
  }
}

// Reads the screen's size and work area (_NET_WORKAREA's first desktop when set).
void ReadScreen(X11* x) {
  Screen& s = Scr();
  s.width = x->screen->width_in_pixels;
  s.height = x->screen->height_in_pixels;
  // The whole screen is the fallback, kept whenever the property is missing, too short or
  // describes an empty area.
  s.work = RECT{0, 0, s.width, s.height};
  xcb_atom_t area = Atom(x->c, "_NET_WORKAREA");
  if (!area) return;
  // The length is counted in 32-bit units, so 4 asks for the 16 bytes checked below.
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      x->c, xcb_get_property(x->c, 0, x->screen->root, area, XCB_ATOM_CARDINAL, 0, 4), nullptr);
  if (r && r->format == 32 && xcb_get_property_value_length(r) >= 16) {
    auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
    // The property holds x, y, width and height, while RECT wants edges: 0, 30, 1920, 1050 becomes
    // left 0, top 30, right 1920, bottom 1080.
    RECT w{int(v[0]), int(v[1]), int(v[0] + v[2]), int(v[1] + v[3])};
    if (!Empty(w)) s.work = w;
  }
  free(r);
}

bool Connect(X11* x) {
  int screenNum = 0;
  x->c = xcb_connect(nullptr, &screenNum);
  // xcb_connect returns an object even on failure, so the error has to be asked for, and the
  // caller still has to disconnect it.
  if (xcb_connection_has_error(x->c)) return false;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x->c));
  for (int i = 0; i < screenNum && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return false;
  x->screen = it.data;
  const xcb_setup_t* setup = xcb_get_setup(x->c);
  // Finds the pixel format used for the root's depth. If it does not match the stores' layout,
  // pushable stays false and PushRect and Capture transfer no pixels.
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == x->screen->root_depth)
      x->pushable = f.data->bits_per_pixel == 32 && x->screen->root_depth == 24 &&
                    setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  // The server states the limit in four-byte units: 65535 units are 262140 bytes.
  x->maxBytes = xcb_get_maximum_request_length(x->c) * 4;
  x->self = xcb_generate_id(x->c);
  xcb_create_window(x->c, 0, x->self, x->screen->root, -10, -10, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  x->gc = xcb_generate_id(x->c);
  uint32_t noExposures = 0;
  xcb_create_gc(x->c, x->gc, x->screen->root, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
  x->marker = Atom(x->c, "_KESTRUM_SYNC");
  x->stop = Atom(x->c, "_KESTRUM_STOP");
  x->motif = Atom(x->c, "_MOTIF_WM_HINTS");
  x->cursorFont = xcb_generate_id(x->c);
  xcb_open_font(x->c, x->cursorFont, 6, "cursor");
  // Missing keyboard support does not fail the connection; windows and mouse still work.
  if (!x->keys.Open(x->c)) DebugLine("the X server has no XKB: keys do nothing");
  xcb_flush(x->c);
  // Catches a connection that broke during setup. Errors of single requests do not show here; they
  // arrive as events, and Handle drops them.
  return !xcb_connection_has_error(x->c);
}

// Keys reach the layer through whichever of our windows has the X focus: the
// topmost mapped one keeps it.
void FocusFront() {
  for (uintptr_t id : Scr().tops) {
    // Walks from the front and skips windows that are not mapped, since X refuses focus to a
    // window that is not viewable.
    auto it = gX->tops.find(id);
    if (it == gX->tops.end() || !it->second.mapped) continue;
    xcb_set_input_focus(gX->c, XCB_INPUT_FOCUS_PARENT, it->second.xwin, XCB_CURRENT_TIME);
    return;
  }
}

// Returns true only when the order differed and requests were sent, which lets TopChanged leave
// the focus alone otherwise.
bool Restack() {
  std::vector<xcb_window_t> order;
  for (uintptr_t id : Scr().tops) {
    auto it = gX->tops.find(id);
    if (it != gX->tops.end()) order.push_back(it->second.xwin);
  }
  if (order == gX->stacked) return false;
  for (size_t i = 0; i < order.size(); ++i) {
    // Chains each window below the one before it. For A, B, C, A is raised to the top, B goes
    // under A and C under B. The first has no sibling, so it passes only the stack mode, v[1].
    uint32_t v[2] = {i ? order[i - 1] : 0, i ? XCB_STACK_MODE_BELOW : XCB_STACK_MODE_ABOVE};
    if (i)
      xcb_configure_window(gX->c, order[i], XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE,
                           v);
    else
      xcb_configure_window(gX->c, order[i], XCB_CONFIG_WINDOW_STACK_MODE, &v[1]);
  }
  gX->stacked = order;
  return true;
}

}  // namespace

void Choose() {
  // The decision is made once and holds, even if it failed, until WinTestDisplayClose clears
  // gChosen.
  if (gChosen) return;
  gChosen = true;
  const char* which = std::getenv("KESTRUM_DISPLAY");
  if (!which || std::strcmp(which, "x11") != 0) return;
  auto* x = new X11;
  // On failure gX stays null, so the functions below that test Active() do nothing and the program
  // runs on without a display.
  if (!Connect(x)) {
    DebugLine("cannot open the X display; windows show nowhere");
    if (x->c) xcb_disconnect(x->c);
    x->keys.Close();
    delete x;
    return;
  }
  // Must be set before the thread starts, because Handle and Lost reach the state through gX.
  gX = x;
  ReadScreen(x);
  x->events = std::thread(EventLoop, x);
}

bool Active() { return gX && !gX->lost; }

// Brings the X window in line with the window's record, in order: create, move or resize, restack,
// map or unmap, then focus. Requests are buffered and go out with the flush at the end.
void TopChanged(uintptr_t top) {
  if (!Active()) return;
  Window* w = Win(top);
  UiWindow* u = Rec(w);
  if (!u) return;
  Top& t = gX->tops[top];
  RECT r = u->rect;
  // X rejects windows of zero width or height, so an empty rectangle becomes 1 by 1 and is kept
  // unmapped by the show test below.
  int cw = std::max<int>(1, r.right - r.left), ch = std::max<int>(1, r.bottom - r.top);
  bool popup = (w->style & WS_POPUP) != 0;
  if (!t.xwin) {
    t.xwin = xcb_generate_id(gX->c);
    // The values must follow the order of the mask bits: background, override-redirect, event
    // mask. Having no background keeps the server from painting over the window before the store
    // is pushed.
    uint32_t values[3] = {XCB_BACK_PIXMAP_NONE, popup ? 1u : 0u,
                          XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                              XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                              XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
    xcb_create_window(gX->c, XCB_COPY_FROM_PARENT, t.xwin, gX->screen->root, int16_t(r.left),
                      int16_t(r.top), uint16_t(cw), uint16_t(ch), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, gX->screen->root_visual,
                      XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    if (!popup && gX->motif) {
      uint32_t hints[5] = {2, 0, 0, 0, 0};  // decorations: none
      xcb_change_property(gX->c, XCB_PROP_MODE_REPLACE, t.xwin, gX->motif, gX->motif, 32, 5,
                          hints);
    }
    // The window was just created with this geometry, so the comparison below finds no change.
    t.rect = r;
  }
  if (r.left != t.rect.left || r.top != t.rect.top || r.right - r.left != t.rect.right - t.rect.left ||
      r.bottom - r.top != t.rect.bottom - t.rect.top) {
    uint32_t v[4] = {uint32_t(int32_t(r.left)), uint32_t(int32_t(r.top)), uint32_t(cw),
                     uint32_t(ch)};
    xcb_configure_window(gX->c, t.xwin,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         v);
    // A plain move keeps the window's contents; only a new size needs the whole store again. This
    // has to run before t.rect is overwritten.
    if (r.right - r.left != t.rect.right - t.rect.left ||
        r.bottom - r.top != t.rect.bottom - t.rect.top)
      MarkAll(top, t);
    t.rect = r;
  }
  // Done before mapping, so a window that appears is already requested at its place in the order.
  bool changed = Restack();
  bool show = Visible(top) && !Empty(r);
  if (show && !t.mapped) {
    xcb_map_window(gX->c, t.xwin);
    t.mapped = true;
    MarkAll(top, t);
    changed = true;
  } else if (!show && t.mapped) {
    xcb_unmap_window(gX->c, t.xwin);
    t.mapped = false;
    changed = true;
  }
  // Runs after t.mapped is updated, since FocusFront picks by that flag.
  if (changed) FocusFront();
  xcb_flush(gX->c);
}

void TopGone(uintptr_t top) {
  // Tests gX rather than Active(), so the entry and its region are released even after the
  // connection is lost; only the X requests are skipped.
  if (!gX) return;
  auto it = gX->tops.find(top);
  if (it == gX->tops.end()) return;
  if (!gX->lost) {
    xcb_destroy_window(gX->c, it->second.xwin);
    xcb_flush(gX->c);
  }
  std::erase(gX->stacked, it->second.xwin);
  if (it->second.dirty) cairo_region_destroy(it->second.dirty);
  // Saved because the erase invalidates the iterator. Focus moves only after the erase, so the
  // window just destroyed cannot be chosen.
  bool mapped = it->second.mapped;
  gX->tops.erase(it);
  if (mapped && !gX->lost) {
    FocusFront();
    xcb_flush(gX->c);
  }
}

void StoreChanged(uintptr_t top, const cairo_region_t* rgn) {
  if (!Active()) return;
  auto it = gX->tops.find(top);
  if (it == gX->tops.end()) return;
  if (!it->second.dirty) it->second.dirty = cairo_region_create();
  // Adds to what is already pending, so several changes before the next Push go out together. The
  // caller keeps ownership of rgn.
  cairo_region_union(it->second.dirty, rgn);
  if (Window* w = Win(top)) w->owner->cv.notify_all();  // its thread pushes them
}

void Push() {
  if (!Active()) return;
  bool any = false;
  Thread* self = winimpl::SelfHeld();
  for (auto& [id, t] : gX->tops) {
    Window* w = Win(id);
    // Each thread pushes only the windows it owns; the others' regions stay for their owners.
    if (!t.dirty || !w || w->owner.get() != self) continue;
    for (int i = 0, n = cairo_region_num_rectangles(t.dirty); i < n; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(t.dirty, i, &r);
      PushRect(id, t, r);
    }
    cairo_region_destroy(t.dirty);
    t.dirty = nullptr;
    any = true;
  }
  if (any) xcb_flush(gX->c);
}

bool PushDue(Thread* t) {
  if (!Active()) return false;
  for (auto& [id, top] : gX->tops) {
    Window* w = Win(id);
    // Unlike Push, this asks for a mapped window, as PushRect would send nothing for an unmapped
    // one and there is no reason to wake for it.
    if (top.dirty && top.mapped && w && w->owner.get() == t) return true;
  }
  return false;
}

void Grab(uintptr_t top) {
  if (!Active()) return;
  auto it = gX->tops.find(top);
  // A zero, unknown or unmapped top releases the pointer instead of grabbing it.
  if (top && it != gX->tops.end() && it->second.mapped) {
    // The reply is discarded, so the call does not wait for the server and a refused grab goes
    // unnoticed. Which of our windows gets the events does not matter, because Handle uses root
    // coordinates.
    xcb_discard_reply(
        gX->c,
        xcb_grab_pointer(gX->c, 1, it->second.xwin,
                         XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                             XCB_EVENT_MASK_POINTER_MOTION,
                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                         XCB_CURRENT_TIME)
            .sequence);
  } else {
    xcb_ungrab_pointer(gX->c, XCB_CURRENT_TIME);
  }
  xcb_flush(gX->c);
}

void ShowCursor(uintptr_t cursor) {
  if (!Active()) return;
  auto shape = gCursorShapes.find(cursor);
  int glyph = shape == gCursorShapes.end() ? 68 : shape->second;  // 68: the left arrow
  // A glyph seen for the first time gets a zero entry here, which the test below takes as "not
  // created yet". Later calls reuse the cursor.
  xcb_cursor_t& xc = gX->cursors[glyph];
  if (!xc) {
    xc = xcb_generate_id(gX->c);
    // The cursor font stores each shape's mask right after it, so glyph 68 is drawn with mask 69.
    // The colours are black on white.
    xcb_create_glyph_cursor(gX->c, xc, gX->cursorFont, gX->cursorFont, uint16_t(glyph),
                            uint16_t(glyph + 1), 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
  }
  uintptr_t top = TopOf(WindowAt(Scr().cursor, false));
  auto it = gX->tops.find(top);
  if (it == gX->tops.end()) return;
  xcb_change_window_attributes(gX->c, it->second.xwin, XCB_CW_CURSOR, &xc);
  xcb_flush(gX->c);
}

bool WaitSynced(Guard& g, std::chrono::steady_clock::time_point deadline) {
  if (!Active()) return true;
  X11* x = gX;
  // Numbers this wait: if 4 markers were sent before, it sends 5 and ends when syncSeen reaches 5.
  // By then the server has taken our earlier requests, and the events it had queued before the
  // marker have been handled.
  uint64_t seq = ++x->syncSent;
  SendMarker(x, x->marker, uint32_t(seq));
  // Waiting releases the lock, which the event thread needs to handle the marker. gX != x is
  // tested first, so x is not read after a close has deleted it. Returns false only when the
  // deadline passes first.
  return St().idle.wait_until(g, deadline, [&] { return gX != x || x->lost || x->syncSeen >= seq; });
}

// Reads pixels back from the server: from the root when top is 0, otherwise from that mapped
// window, with x and y relative to whichever is read. The caller owns the returned surface; null
// means nothing could be read.
cairo_surface_t* Capture(uintptr_t top, int x, int y, int w, int h) {
  if (!Active() || w <= 0 || h <= 0) return nullptr;
  xcb_drawable_t d = gX->screen->root;
  if (top) {
    auto it = gX->tops.find(top);
    if (it == gX->tops.end() || !it->second.mapped) return nullptr;
    d = it->second.xwin;
  }
  xcb_get_image_reply_t* r = xcb_get_image_reply(
      gX->c,
      xcb_get_image(gX->c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, int16_t(x), int16_t(y), uint16_t(w),
                    uint16_t(h), ~0u),
      nullptr);
  if (!r) return nullptr;
  cairo_surface_t* out = nullptr;
  size_t row = size_t(w) * 4;
  // The length check keeps the row copies inside the reply. Rows arrive packed at 4 bytes per
  // pixel, while the surface has its own stride.
  if (gX->pushable && size_t(xcb_get_image_data_length(r)) >= row * size_t(h)) {
    out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    unsigned char* dst = cairo_image_surface_get_data(out);
    int stride = cairo_image_surface_get_stride(out);
    const uint8_t* src = xcb_get_image_data(r);
    for (int i = 0; i < h; ++i) std::memcpy(dst + size_t(i) * stride, src + row * size_t(i), row);
    // Cairo has to be told that the pixels were written behind its back.
    cairo_surface_mark_dirty(out);
  }
  free(r);
  return out;
}

}  // namespace winui::display

namespace winui {

void NameCursor(HCURSOR cursor, int32_t footingId) {
  // footing's arrow, busy, and busy over a window still taking input; glyphs of the cursor font.
  int glyph = footingId == 3 ? 150 : footingId == 9 ? 26 : 68;  // watch, clock, left_ptr
  Guard g(St().mu);
  display::gCursorShapes[reinterpret_cast<uintptr_t>(cursor)] = glyph;
}

}  // namespace winui

using namespace winui;

void WinTestDisplayClose() {
  clip::DisplayClosed();
  display::X11* x;
  {
    Guard g(St().mu);
    x = display::gX;
    display::gChosen = false;  // the next use chooses again
    if (!x) return;
    // Set under the lock and before the marker goes out, so the event thread sees it whichever way
    // its loop ends.
    x->stopping = true;
    if (!x->lost) display::SendMarker(x, x->stop, 0);
  }
  // The event thread ends at the stop marker or with the connection.
  if (x->events.joinable()) x->events.join();
  Guard g(St().mu);
  // Top-levels still open have not been through TopGone, so their regions are freed here. Their X
  // windows go when the connection closes.
  for (auto& [id, t] : x->tops)
    if (t.dirty) cairo_region_destroy(t.dirty);
  display::gX = nullptr;
  x->keys.Close();
  xcb_disconnect(x->c);
  delete x;
}

bool WinTestDisplayIsX11() {
  Guard g(St().mu);
  Scr();
  return display::Active();
}

std::vector<std::string> WinTestTakeDebugLines() {
  Guard g(St().mu);
  // Leaves the list empty, so each line is handed out once.
  return std::exchange(display::gDebugLines, {});
}
