// Global memory blocks and the clipboard. Headless the clipboard is the
// process's own; on X11 it is the CLIPBOARD selection, served and read over a
// connection of its own (see CLIPBOARD.md).
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "windows/clipinternal.h"
#include "windows/uiinternal.h"
#include "windows/winsys.h"
#include "windows/winui_test.h"

using winimpl::Fail;
using winimpl::Object;
using winimpl::St;

namespace winui::clip {

namespace {

// None of these three codes passes through SetLastError here directly; they go to Fail, which
// takes the error and the value to return.
constexpr DWORD kErrNotLocked = 158;
constexpr DWORD kErrInvalidData = 13;
constexpr DWORD kErrNotFound = 1168;
constexpr std::chrono::seconds kPeerWait{5};  // another X client's answer

// A global block. St().mu guards locks and owned; the bytes are used by
// whoever holds the block, as in Win32.
struct Block : Object {
  std::unique_ptr<uint8_t[]> mem;
  // The size asked for, which GlobalSize reports. It may be 0 although mem then still has one
  // byte.
  size_t size = 0;
  // A plain count of GlobalLock calls not yet undone. It excludes nobody, so two holders may have
  // the same pointer at once.
  int locks = 0;
  bool owned = false;  // the clipboard holds it
  Block() : Object(kGlobal) {}
};

// The kind is checked before the cast because the handle table holds other objects too. A handle
// of another kind gives null, just like an unknown one. The returned pointer keeps the block alive
// after the lock is released.
std::shared_ptr<Block> FindBlock(HGLOBAL h) {  // St().mu held
  auto obj = winimpl::LookupHandle(h);
  if (!obj || obj->kind != Object::kGlobal) return nullptr;
  return std::static_pointer_cast<Block>(obj);
}

// Makes a block of n zeroed bytes, filled from data when that is given, and enters it in the
// handle table. Takes St().mu itself, so the caller must not hold it. The new block is not owned
// by the clipboard until Own or SetClipboardData marks it.
HGLOBAL NewBlock(const void* data, size_t n) {
  auto b = std::make_shared<Block>();
  // A request for 0 bytes still allocates one, so GlobalLock returns a real pointer for an empty
  // block and null keeps meaning failure. The nothrow form turns a failed allocation into the null
  // check below instead of an exception.
  b->mem.reset(new (std::nothrow) uint8_t[n ? n : 1]());
  if (!b->mem) return Fail<HGLOBAL>(winimpl::kErrNoMemory, nullptr);
  b->size = n;
  if (data && n) std::memcpy(b->mem.get(), data, n);
  winimpl::Guard g(St().mu);
  HANDLE h = winimpl::AddHandle(std::move(b));
  return h ? h : Fail<HGLOBAL>(winimpl::kErrNoMemory, nullptr);
}

// A copy of a block's bytes; false for a bad handle.
bool BlockBytes(HGLOBAL h, std::vector<uint8_t>* out) {
  // The shared pointer outlives the guard, so the copy runs without St().mu and the memory stays
  // valid even if the handle is freed meanwhile.
  std::shared_ptr<Block> b;
  {
    winimpl::Guard g(St().mu);
    b = FindBlock(h);
  }
  if (!b) return false;
  out->assign(b->mem.get(), b->mem.get() + b->size);
  return true;
}

// Drops a block whatever its owned flag says, which GlobalFree refuses to do. A handle that is no
// longer in the table is ignored.
void FreeOwned(HGLOBAL h) {  // St().mu not held
  // Declared before the guard so that it is destroyed after it: the block's memory is then
  // released with St().mu already dropped.
  std::shared_ptr<Object> gone;
  winimpl::Guard g(St().mu);
  auto it = St().handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == St().handles.end()) return;
  gone = std::move(it->second);
  St().handles.erase(it);
  winimpl::FreeHandleId(reinterpret_cast<uintptr_t>(h));
}

// ---- Text forms ------------------------------------------------------------------

std::u16string UnitsOf(const std::vector<uint8_t>& b) {  // up to the terminator
  std::u16string s;
  // Units are little endian, so the bytes 41 00 give U+0041. The i + 1 test skips an odd last
  // byte, and a block with no terminator ends at its size.
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    char16_t c = char16_t(b[i] | (b[i + 1] << 8));
    if (!c) break;
    s.push_back(c);
  }
  return s;
}

// Two bytes per unit, low byte first, plus two for the terminator: "AB" becomes 41 00 42 00 00 00.
// UnitsOf reads this form back.
std::vector<uint8_t> BytesOfUnits(const std::u16string& s) {  // with the terminator
  std::vector<uint8_t> b;
  b.reserve(s.size() * 2 + 2);
  for (char16_t c : s) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

std::u16string FromAnsi(const std::vector<uint8_t>& b) {
  std::string a;
  for (uint8_t c : b) {
    if (!c) break;
    a.push_back(char(c));
  }
  if (a.empty()) return {};
  // One unit per input byte is taken as the upper bound; the result is then trimmed to what was
  // converted. A failed conversion gives 0 and so an empty string.
  std::u16string w(a.size(), u'\0');
  int n = MultiByteToWideChar(CP_ACP, 0, a.data(), int(a.size()), w.data(), int(w.size()));
  w.resize(n > 0 ? size_t(n) : 0);
  return w;
}

std::vector<uint8_t> ToAnsi(const std::u16string& w) {  // with the terminator
  // All bytes start as zero and the conversion is told of w.size() bytes, one less than there are,
  // so the last byte stays as the terminator.
  std::vector<uint8_t> b(w.size() + 1, 0);
  if (!w.empty())
    WideCharToMultiByte(CP_ACP, 0, w.data(), int(w.size()), reinterpret_cast<char*>(b.data()),
                        int(w.size()), nullptr, nullptr);
  return b;
}

// UTF-16 to UTF-8, CR LF becoming LF; lone surrogates become U+FFFD.
std::string ToUtf8(const std::u16string& w) {
  std::string o;
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t c = w[i];
    // Skips just the CR of a pair; the LF is written on the next pass. A CR on its own is kept.
    if (c == u'\r' && i + 1 < w.size() && w[i + 1] == u'\n') continue;
    // A high surrogate joins with the low one after it, and ++i consumes that second unit. D83D
    // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (w[++i] - 0xDC00);
    else if (c >= 0xD800 && c < 0xE000)
      c = 0xFFFD;
    if (c < 0x80) {
      o.push_back(char(c));
    } else if (c < 0x800) {
      o.push_back(char(0xC0 | (c >> 6)));
      o.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // Three byte form: U+20AC splits into 2, 2 and 0x2C, giving E2 82 AC.
      o.push_back(char(0xE0 | (c >> 12)));
      o.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      o.push_back(char(0x80 | (c & 0x3F)));
    } else {
      o.push_back(char(0xF0 | (c >> 18)));
      o.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      o.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      o.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return o;
}

// UTF-8 (latin1: ISO 8859-1) to UTF-16 up to a zero byte, LF becoming CR LF;
// bad sequences become U+FFFD and a sequence cut at the end is dropped.
std::u16string FromUtf8(const std::vector<uint8_t>& b, bool latin1) {
  std::u16string w;
  auto put = [&](uint32_t c) {
    // The look back at the last unit keeps an existing CR LF as it is instead of making CR CR LF.
    // A line feed as the very first character gets its CR too.
    if (c == '\n' && (w.empty() || w.back() != u'\r')) w.push_back(u'\r');
    if (c >= 0x10000) {
      // Splits into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper part 0x3D gives
      // D83D and lower ten bits 0x200 give DE00.
      c -= 0x10000;
      w.push_back(char16_t(0xD800 + (c >> 10)));
      w.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      w.push_back(char16_t(c));
    }
  };
  for (size_t i = 0; i < b.size();) {
    uint8_t c = b[i];
    if (!c) break;
    if (latin1 || c < 0x80) {
      put(c);
      ++i;
      continue;
    }
    // n is the number of continuation bytes the lead byte calls for. C0 and C1 could only start
    // overlong forms and 80 to BF are continuation bytes, so they give -1. F5 and above would fall
    // into the E0 case and are set to -1 by the next line.
    int n = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
    if (c >= 0xF5) n = -1;
    if (n < 0) {
      put(0xFFFD);
      ++i;
      continue;
    }
    if (i + size_t(n) >= b.size()) break;  // cut at the end
    // Keeps the payload bits of the lead byte: the mask is 0x1F for n = 1, 0x0F for 2 and 0x07 for
    // 3. For E2 82 AC, v goes 0x02, 0x82, 0x20AC.
    uint32_t v = c & (0x3F >> n);
    bool ok = true;
    for (int k = 1; k <= n; ++k) {
      if ((b[i + size_t(k)] & 0xC0) != 0x80) ok = false;
      v = (v << 6) | (b[i + size_t(k)] & 0x3F);
    }
    // Rejects overlong forms: E0 80 80 decodes to 0, which is below the 0x800 a three byte
    // sequence must reach.
    bool shortest = (n == 1 && v >= 0x80) || (n == 2 && v >= 0x800) || (n == 3 && v >= 0x10000);
    if (!ok || !shortest || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) {
      put(0xFFFD);
      // Moves on by one byte, not the whole sequence, so a valid character that starts inside the
      // broken one is still read.
      ++i;
      continue;
    }
    put(v);
    i += size_t(n) + 1;
  }
  return w;
}

// ---- The board ---------------------------------------------------------------------

// The X side: a connection of the clipboard's own and its event thread.
struct XClip {
  xcb_connection_t* c = nullptr;
  xcb_window_t win = 0;
  xcb_atom_t clipboard = 0, targets = 0, utf8 = 0, text = 0, string = 0, incr = 0, prop = 0,
             records = 0, stop = 0;
  // The largest request the server takes, in bytes. Serve refuses data that would not fit in one
  // request, as it does not send in pieces.
  uint32_t maxBytes = 0;
  std::thread th;
  bool owned = false;  // we own the CLIPBOARD selection
  // Set by the event thread when its connection fails, just before it ends. NextReply stops
  // waiting on it and EnsureX replaces the connection.
  bool lost = false;
  std::deque<xcb_generic_event_t*> replies;  // SelectionNotify and PropertyNotify of prop
  std::condition_variable cv;
};

// State of the one clipboard in the process. The API functions and the X event thread both work on
// it under mu, and openThread being 0 means closed.
struct Board {
  std::mutex mu;  // guards everything below; taken before St().mu, never after
  DWORD openThread = 0;
  HWND openWnd = nullptr;
  HWND owner = nullptr;
  std::map<UINT, HGLOBAL> data;  // blocks the clipboard owns (fetched ones on X11 too)
  std::set<UINT> made;           // text forms made from the other one
  std::vector<HGLOBAL> retired;  // taken from under an open clipboard; freed at close
  size_t foreignLimit = 16u << 20;  // bytes taken from another X client per format
  XClip* x = nullptr;
};

Board& B() {
  static Board* b = new Board;  // never destroyed: threads may end late
  return *b;
}

// Empties the board. While it is open, some caller may still use a handle it got from
// GetClipboardData, so the blocks are parked in retired and CloseClipboard frees them. When it is
// closed they go at once.
void Retire(Board& b) {  // b.mu held
  for (auto& [f, h] : b.data) {
    if (b.openThread)
      b.retired.push_back(h);
    else
      FreeOwned(h);
  }
  b.data.clear();
  b.made.clear();
}

// Stores bytes as a new block under format, replacing what was there, and returns its handle,
// which stays the clipboard's. On failure the old entry is left alone. Marking the block owned
// makes GlobalFree refuse the handle once a caller has it.
HGLOBAL Own(Board& b, UINT format, const std::vector<uint8_t>& bytes) {  // b.mu held
  HGLOBAL h = NewBlock(bytes.data(), bytes.size());
  if (!h) return nullptr;
  {
    winimpl::Guard g(St().mu);
    if (auto blk = FindBlock(h)) blk->owned = true;
  }
  auto it = b.data.find(format);
  if (it != b.data.end()) FreeOwned(it->second);
  b.data[format] = h;
  return h;
}

// ---- X11 ---------------------------------------------------------------------------

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
  // A failed request gives atom 0, which is None in X.
  xcb_atom_t a = r ? r->atom : 0;
  free(r);
  return a;
}

// The text we hold, as UTF-16 (from CF_UNICODETEXT or CF_TEXT); false when none.
bool HeldText(Board& b, std::u16string* w) {
  std::vector<uint8_t> bytes;
  auto u = b.data.find(CF_UNICODETEXT);
  if (u != b.data.end() && BlockBytes(u->second, &bytes)) {
    *w = UnitsOf(bytes);
    return true;
  }
  auto a = b.data.find(CF_TEXT);
  if (a != b.data.end() && BlockBytes(a->second, &bytes)) {
    *w = FromAnsi(bytes);
    return true;
  }
  return false;
}

// Answers another client's request for what we own.
void Serve(Board& b, const xcb_selection_request_event_t* e) {
  XClip* x = b.x;
  // Old clients may ask with no property named; the X convention is then to use the target atom as
  // the property.
  xcb_atom_t prop = e->property ? e->property : e->target;
  bool done = false;
  if (x->owned && e->selection == x->clipboard) {
    std::u16string w;
    bool hasText = HeldText(b, &w);
    auto rec = b.data.find(kRecordsFormat);
    if (e->target == x->targets) {
      // TARGETS asks what can be had. The list holds what the branches below can answer: the two
      // text targets when there is text, the records target when that format is on the board.
      std::vector<xcb_atom_t> list{x->targets};
      if (hasText) list.insert(list.end(), {x->utf8, x->text});
      if (rec != b.data.end()) list.push_back(x->records);
      xcb_change_property(x->c, XCB_PROP_MODE_REPLACE, e->requestor, prop, XCB_ATOM_ATOM, 32,
                          uint32_t(list.size()), list.data());
      done = true;
    } else if ((e->target == x->utf8 || e->target == x->text) && hasText) {
      std::string u = ToUtf8(w);
      // The 64 bytes leave room for the request's header. Text that is too long is refused through
      // the notify below.
      if (u.size() + 64 < x->maxBytes) {
        xcb_change_property(x->c, XCB_PROP_MODE_REPLACE, e->requestor, prop, x->utf8, 8,
                            uint32_t(u.size()), u.data());
        done = true;
      }
    } else if (e->target == x->records && rec != b.data.end()) {
      std::vector<uint8_t> bytes;
      if (BlockBytes(rec->second, &bytes) && bytes.size() + 64 < x->maxBytes) {
        xcb_change_property(x->c, XCB_PROP_MODE_REPLACE, e->requestor, prop, x->records, 8,
                            uint32_t(bytes.size()), bytes.data());
        done = true;
      }
    }
  }
  xcb_selection_notify_event_t n{};
  n.response_type = XCB_SELECTION_NOTIFY;
  n.time = e->time;
  n.requestor = e->requestor;
  n.selection = e->selection;
  n.target = e->target;
  // None as the property tells the requestor it was refused. The notify goes out in either case,
  // as the other client is waiting for an answer.
  n.property = done ? prop : XCB_NONE;
  xcb_send_event(x->c, 0, e->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  xcb_flush(x->c);
}

// Body of the clipboard's event thread. It answers requests itself and hands the replies Fetch
// waits for over through x->replies and cv. It ends when the connection fails or when CloseX sends
// the stop message.
void EventLoop(XClip* x) {
  Board& b = B();
  for (;;) {
    // Waits without b.mu, so the clipboard functions can run meanwhile; the lock is taken just to
    // handle the event.
    xcb_generic_event_t* ev = xcb_wait_for_event(x->c);
    std::unique_lock<std::mutex> lk(b.mu);
    if (!ev) {
      x->lost = true;
      x->owned = false;
      x->cv.notify_all();
      return;
    }
    bool keep = false;
    // The top bit marks events made with SendEvent. SelectionNotify and the stop message come that
    // way, so it is masked off before comparing.
    switch (ev->response_type & 0x7F) {
      case XCB_SELECTION_REQUEST:
        Serve(b, reinterpret_cast<xcb_selection_request_event_t*>(ev));
        break;
      case XCB_SELECTION_CLEAR: {
        auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
        if (e->selection != x->clipboard || !x->owned) break;
        // Another client took it: what we held is gone and the owner is told.
        x->owned = false;
        HWND former = b.owner;
        b.owner = nullptr;
        // If some thread has the clipboard open at this moment, its handles stay valid until it
        // closes.
        Retire(b);
        // Posted, not sent: b.mu is held here and a window procedure that calls the clipboard
        // would wait for it.
        if (former) PostMessage(former, WM_DESTROYCLIPBOARD, 0, 0);
        break;
      }
      case XCB_SELECTION_NOTIFY:
        keep = true;
        break;
      case XCB_PROPERTY_NOTIFY: {
        auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        // Deletions are left out, since ReadProp and Fetch delete this property themselves and
        // would otherwise see their own work as new data.
        keep = e->window == x->win && e->atom == x->prop && e->state == XCB_PROPERTY_NEW_VALUE;
        break;
      }
      case XCB_CLIENT_MESSAGE:
        if (reinterpret_cast<xcb_client_message_event_t*>(ev)->type == x->stop) {
          free(ev);
          return;
        }
        break;
      default:
        break;
    }
    if (keep) {
      // The queue now owns the event. NextReply passes it to its caller, who frees it, and
      // DropReplies frees the rest.
      x->replies.push_back(ev);
      x->cv.notify_all();
    } else {
      free(ev);
    }
  }
}

void DropReplies(XClip* x) {
  for (auto* e : x->replies) free(e);
  x->replies.clear();
}

// Ends the X side: the thread stops and the connection closes. Lock held by lk.
void CloseX(std::unique_lock<std::mutex>& lk) {
  Board& b = B();
  XClip* x = b.x;
  if (!x) return;
  b.x = nullptr;
  if (!x->lost) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = x->win;
    ev.type = x->stop;
    // With an empty event mask the server delivers the event to the client that created the
    // window, which is this connection, so it wakes the wait in EventLoop.
    xcb_send_event(x->c, 0, x->win, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(x->c);
  }
  // The event thread needs b.mu to handle the stop message, so joining with the lock held would
  // never end. Callers must expect the board to have changed across this call.
  lk.unlock();
  if (x->th.joinable()) x->th.join();
  lk.lock();
  DropReplies(x);
  xcb_disconnect(x->c);
  if (x->owned) {  // what we served is no longer anyone's
    b.owner = nullptr;
    Retire(b);
  }
  delete x;
}

// The X side when the layer shows windows on X11; null headless. b.mu held by lk.
XClip* EnsureX(std::unique_lock<std::mutex>& lk) {
  Board& b = B();
  bool active;
  {
    // Nested inside b.mu, which is the order the Board asks for.
    winimpl::Guard g(St().mu);
    Scr();
    active = display::Active();
  }
  if (b.x && (b.x->lost || !active)) CloseX(lk);
  if (!active || b.x) return b.x;
  auto* x = new XClip;
  x->c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(x->c)) {
    // xcb_connect returns an object even when it fails, and that still has to be disconnected.
    xcb_disconnect(x->c);
    delete x;
    return nullptr;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x->c)).data;
  x->win = xcb_generate_id(x->c);
  // Property changes must be selected for, or the pieces of a transfer in parts would not be
  // reported to Fetch.
  uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(x->c, 0, x->win, screen->root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  x->clipboard = Atom(x->c, "CLIPBOARD");
  x->targets = Atom(x->c, "TARGETS");
  x->utf8 = Atom(x->c, "UTF8_STRING");
  x->text = Atom(x->c, "TEXT");
  x->string = XCB_ATOM_STRING;
  x->incr = Atom(x->c, "INCR");
  x->prop = Atom(x->c, "_KESTRUM_CLIP");
  x->records = Atom(x->c, kRecordsTarget);
  x->stop = Atom(x->c, "_KESTRUM_CLIP_STOP");
  // The length is given in units of four bytes: 65535 means 262140 bytes.
  x->maxBytes = xcb_get_maximum_request_length(x->c) * 4;
  xcb_flush(x->c);
  // Started after the atoms are set, as the thread reads them. Its first event waits for b.mu,
  // which the caller holds, until b.x is set as well.
  x->th = std::thread(EventLoop, x);
  b.x = x;
  return x;
}

// Waits for the next kept event; null past the bound or when the connection is lost.
xcb_generic_event_t* NextReply(std::unique_lock<std::mutex>& lk, XClip* x) {
  // The bound is for one reply, so a transfer in many pieces may last longer in total as long as
  // each piece comes in time.
  auto deadline = std::chrono::steady_clock::now() + kPeerWait;
  // The wait releases b.mu, which lets the event thread queue the reply. Replies already queued
  // are still handed out after the connection is lost.
  if (!x->cv.wait_until(lk, deadline, [&] { return !x->replies.empty() || x->lost; }))
    return nullptr;
  if (x->replies.empty()) return nullptr;
  xcb_generic_event_t* e = x->replies.front();
  x->replies.pop_front();
  return e;
}

// Reads our property and deletes it, at most limit bytes (more: *cut).
bool ReadProp(XClip* x, size_t limit, std::vector<uint8_t>* out, xcb_atom_t* type, bool* cut) {
  // The length is asked for in units of four bytes, with one extra so that an excess shows: a
  // limit of 8 asks for 3 units, and 12 bytes received are more than 8. The cap keeps the length
  // in bytes within 32 bits.
  uint32_t longs = uint32_t(std::min<size_t>(limit / 4 + 1, 0x3FFFFFFF));
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      x->c, xcb_get_property(x->c, 0, x->win, x->prop, XCB_GET_PROPERTY_TYPE_ANY, 0, longs),
      nullptr);
  // In a transfer in pieces, deleting the property is the signal for the owner to write the next
  // one.
  xcb_delete_property(x->c, x->win, x->prop);
  xcb_flush(x->c);
  if (!r) return false;
  *type = r->type;
  auto* v = static_cast<const uint8_t*>(xcb_get_property_value(r));
  size_t n = size_t(xcb_get_property_value_length(r));  // bytes
  *cut = r->bytes_after > 0 || n > limit;
  out->assign(v, v + std::min(n, limit));
  free(r);
  return true;
}

// Another client's data under target, at most limit bytes (*cut when it had
// more). False when it has none or does not answer in time.
bool Fetch(std::unique_lock<std::mutex>& lk, XClip* x, xcb_atom_t target, size_t limit,
           std::vector<uint8_t>* out, xcb_atom_t* type, bool* cut) {
  // Replies left over from an earlier request that timed out must not be taken for the answer to
  // this one.
  DropReplies(x);
  out->clear();
  *cut = false;
  xcb_delete_property(x->c, x->win, x->prop);
  xcb_convert_selection(x->c, x->win, x->clipboard, target, x->prop, XCB_CURRENT_TIME);
  xcb_flush(x->c);
  xcb_generic_event_t* e;
  for (;;) {
    e = NextReply(lk, x);
    if (!e) return false;
    // Property changes before the notify are skipped: they come from the owner writing the value
    // that the notify then announces.
    if ((e->response_type & 0x7F) == XCB_SELECTION_NOTIFY) break;
    free(e);
  }
  auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
  bool has = n->property != XCB_NONE && n->target == target;
  free(e);
  if (!has) return false;
  if (!ReadProp(x, limit, out, type, cut)) return false;
  // The type INCR means that the property held just an announcement. ReadProp has already deleted
  // it, which starts the pieces.
  if (*type != x->incr) return true;
  // Sent in pieces: each new value is read and deleted, an empty one ends it.
  out->clear();
  *type = XCB_NONE;
  for (;;) {
    e = NextReply(lk, x);
    if (!e) return false;
    bool chunk = (e->response_type & 0x7F) == XCB_PROPERTY_NOTIFY;
    free(e);
    if (!chunk) continue;
    std::vector<uint8_t> piece;
    xcb_atom_t t;
    bool more;
    // Each piece gets what is left of the limit. That is above 0 here, because the loop returns as
    // soon as the limit is reached.
    if (!ReadProp(x, limit - out->size(), &piece, &t, &more)) return false;
    if (piece.empty() && !more) return true;
    *type = t;
    out->insert(out->end(), piece.begin(), piece.end());
    if (more || out->size() >= limit) {
      *cut = true;  // the rest is left unread
      return true;
    }
  }
}

// A records block from outside is used only when it is whole and well formed.
bool ValidRecords(std::vector<uint8_t>* b) {
  auto u32 = [&](size_t at) {
    return uint32_t((*b)[at]) | uint32_t((*b)[at + 1]) << 8 | uint32_t((*b)[at + 2]) << 16 |
           uint32_t((*b)[at + 3]) << 24;
  };
  if (b->size() < 8 || u32(0) != kRecordsMagic) return false;
  uint32_t total = u32(4);
  if (total < 8 || total > b->size()) return false;
  for (size_t at = 8; at < total;) {
    if (total - at < 8) return false;
    uint32_t len = u32(at + 4);
    // A length below 8 would not cover the record's own header, and 0 would keep the loop at the
    // same place forever.
    if (len < 8 || len > total - at) return false;
    at += len;
  }
  // Bytes after the stated total are cut off, so readers of the block see just what was checked.
  b->resize(total);
  return true;
}

// Fetches a format from the selection's owner into the board; null when absent.
HGLOBAL FetchFormat(std::unique_lock<std::mutex>& lk, XClip* x, UINT format) {
  Board& b = B();
  std::vector<uint8_t> bytes;
  xcb_atom_t type = XCB_NONE;
  bool cut = false;
  if (format == kRecordsFormat) {
    if (!Fetch(lk, x, x->records, b.foreignLimit, &bytes, &type, &cut))
      return Fail<HGLOBAL>(kErrNotFound, nullptr);
    // Half a records block is useless, so a cut one is an error. Text that was cut is kept below
    // as far as it goes.
    if (cut || !ValidRecords(&bytes)) return Fail<HGLOBAL>(kErrInvalidData, nullptr);
    return Own(b, format, bytes);
  }
  if (format != CF_TEXT && format != CF_UNICODETEXT) return Fail<HGLOBAL>(kErrNotFound, nullptr);
  bool got = false;
  // Tried in order, UTF-8 first, as the plain string form can carry fewer characters. Each try has
  // its own wait.
  for (xcb_atom_t t : {x->utf8, x->text, x->string}) {
    if (Fetch(lk, x, t, b.foreignLimit, &bytes, &type, &cut)) {
      got = true;
      break;
    }
  }
  if (!got) return Fail<HGLOBAL>(kErrNotFound, nullptr);
  // Goes by the type the owner reported, not the target asked for, since TEXT lets the owner
  // choose the encoding.
  std::u16string w = FromUtf8(bytes, type == x->string);
  if (format == CF_UNICODETEXT) return Own(b, format, BytesOfUnits(w));
  return Own(b, format, ToAnsi(w));
}

bool ForeignHas(std::unique_lock<std::mutex>& lk, XClip* x, UINT format) {
  std::vector<uint8_t> bytes;
  xcb_atom_t type;
  bool cut;
  // 64 KiB hold 16384 atoms; if the list was longer, the part that was read is still searched.
  if (!Fetch(lk, x, x->targets, 64 * 1024, &bytes, &type, &cut)) return false;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    xcb_atom_t a;
    std::memcpy(&a, &bytes[i], 4);
    if (format == kRecordsFormat ? a == x->records
                                 : (format == CF_TEXT || format == CF_UNICODETEXT) &&
                                       (a == x->utf8 || a == x->text || a == x->string))
      return true;
  }
  return false;
}

// On X11 another client may hold the selection: true when we do not.
bool Foreign(XClip* x) { return x && !x->owned; }

// Open belongs to a thread, not a window: another thread fails this test even with the same
// window.
bool OpenedByCaller(Board& b) { return b.openThread && b.openThread == GetCurrentThreadId(); }

}  // namespace

void DisplayClosed() {
  Board& b = B();
  std::unique_lock<std::mutex> lk(b.mu);
  CloseX(lk);
}

void SetForeignLimit(size_t bytes) {
  Board& b = B();
  std::lock_guard<std::mutex> lk(b.mu);
  b.foreignLimit = bytes;
}

}  // namespace winui::clip

using namespace winui::clip;

// ---- Global memory -----------------------------------------------------------------

HGLOBAL GlobalAlloc(UINT, SIZE_T bytes) { return NewBlock(nullptr, bytes); }

// The pointer stays the same for the life of the block, since the memory is never moved.
void* GlobalLock(HGLOBAL h) {
  winimpl::Guard g(St().mu);
  auto b = FindBlock(h);
  if (!b) return Fail<void*>(winimpl::kErrInvalidHandle, nullptr);
  ++b->locks;
  return b->mem.get();
}

BOOL GlobalUnlock(HGLOBAL h) {
  winimpl::Guard g(St().mu);
  auto b = FindBlock(h);
  if (!b) return Fail<BOOL>(winimpl::kErrInvalidHandle, 0);
  if (b->locks == 0) return Fail<BOOL>(kErrNotLocked, 0);
  // Reaching zero returns 0 with error 0, as Win32 does; callers tell it from a failure by the
  // error. After two locks, the first unlock returns 1 and the second 0.
  if (--b->locks == 0) return Fail<BOOL>(0, 0);
  return 1;
}

SIZE_T GlobalSize(HGLOBAL h) {
  winimpl::Guard g(St().mu);
  auto b = FindBlock(h);
  if (!b) return Fail<SIZE_T>(winimpl::kErrInvalidHandle, 0);
  return b->size;
}

// Null means success and the handle itself comes back on failure. A block given to the clipboard
// is refused, as the clipboard frees it.
HGLOBAL GlobalFree(HGLOBAL h) {
  std::shared_ptr<Object> gone;  // released after the lock
  winimpl::Guard g(St().mu);
  auto b = FindBlock(h);
  if (!b) return Fail<HGLOBAL>(winimpl::kErrInvalidHandle, h);
  if (b->owned) return Fail<HGLOBAL>(winimpl::kErrAccessDenied, h);
  auto it = St().handles.find(reinterpret_cast<uintptr_t>(h));
  gone = std::move(it->second);
  St().handles.erase(it);
  winimpl::FreeHandleId(reinterpret_cast<uintptr_t>(h));
  return nullptr;
}

// ---- The clipboard -----------------------------------------------------------------

BOOL OpenClipboard(HWND hwnd) {
  Board& b = B();
  std::unique_lock<std::mutex> lk(b.mu);
  DWORD self = GetCurrentThreadId();
  // The same thread may open again with the same window. Opens are not counted, so one
  // CloseClipboard ends them all.
  if (b.openThread && (b.openThread != self || b.openWnd != hwnd))
    return Fail<BOOL>(winimpl::kErrAccessDenied, 0);
  XClip* x = EnsureX(lk);
  if (b.openThread) return 1;
  b.openThread = self;
  b.openWnd = hwnd;
  // openThread is set by now, so Retire parks the old blocks until close.
  if (Foreign(x)) Retire(b);  // what another client holds is read afresh
  return 1;
}

BOOL CloseClipboard() {
  Board& b = B();
  std::lock_guard<std::mutex> lk(b.mu);
  if (!OpenedByCaller(b)) return Fail<BOOL>(ERROR_CLIPBOARD_NOT_OPEN, 0);
  b.openThread = 0;
  b.openWnd = nullptr;
  // Handles that callers got before their data was replaced by another client's end here. What is
  // still in data stays for the next open.
  for (HGLOBAL h : b.retired) FreeOwned(h);
  b.retired.clear();
  return 1;
}

BOOL EmptyClipboard() {
  Board& b = B();
  std::unique_lock<std::mutex> lk(b.mu);
  if (!OpenedByCaller(b)) return Fail<BOOL>(ERROR_CLIPBOARD_NOT_OPEN, 0);
  HWND former = b.owner;
  if (former && IsWindow(former)) {
    // The window procedure may call clipboard functions, which take b.mu, so it must be free
    // during the send. The clipboard may be closed in that time, hence the second check.
    lk.unlock();
    SendMessage(former, WM_DESTROYCLIPBOARD, 0, 0);
    lk.lock();
    if (!OpenedByCaller(b)) return Fail<BOOL>(ERROR_CLIPBOARD_NOT_OPEN, 0);
  }
  Retire(b);
  b.owner = b.openWnd;
  XClip* x = EnsureX(lk);
  if (x && !x->owned) {
    xcb_set_selection_owner(x->c, x->win, x->clipboard, XCB_CURRENT_TIME);
    // Setting the owner gives no answer of its own, so the server is asked who owns the selection
    // now.
    xcb_get_selection_owner_reply_t* r =
        xcb_get_selection_owner_reply(x->c, xcb_get_selection_owner(x->c, x->clipboard), nullptr);
    x->owned = r && r->owner == x->win;
    free(r);
    if (!x->owned) return Fail<BOOL>(winimpl::kErrAccessDenied, 0);
  }
  return 1;
}

// On success the block passes to the clipboard and the caller must no longer free it. On failure
// it remains the caller's.
HANDLE SetClipboardData(UINT format, HANDLE h) {
  Board& b = B();
  std::lock_guard<std::mutex> lk(b.mu);
  if (!OpenedByCaller(b)) return Fail<HANDLE>(ERROR_CLIPBOARD_NOT_OPEN, nullptr);
  if (!h) return Fail<HANDLE>(winimpl::kErrInvalidParameter, nullptr);
  {
    winimpl::Guard g(St().mu);
    auto blk = FindBlock(h);
    if (!blk) return Fail<HANDLE>(winimpl::kErrInvalidHandle, nullptr);
    if (blk->owned) {
      auto it = b.data.find(format);
      // Putting the same handle again under its format succeeds with no change. Going on would
      // free the very block being stored.
      if (it != b.data.end() && it->second == h) return h;  // already there
      return Fail<HANDLE>(winimpl::kErrAccessDenied, nullptr);
    }
    blk->owned = true;
  }
  auto it = b.data.find(format);
  if (it != b.data.end()) FreeOwned(it->second);
  b.data[format] = h;
  b.made.erase(format);
  // A text form put anew replaces the one made from the other.
  UINT other = format == CF_TEXT ? CF_UNICODETEXT : format == CF_UNICODETEXT ? CF_TEXT : 0;
  // Example: with Unicode text put and CF_TEXT read, CF_TEXT is in made. New Unicode text then
  // drops that copy, so the next read converts the new text. A form the caller put itself is not
  // in made and stays.
  if (other && b.made.count(other)) {
    FreeOwned(b.data[other]);
    b.data.erase(other);
    b.made.erase(other);
  }
  return h;
}

// The handle returned remains the clipboard's. Fetched and converted forms are stored on the
// board, so a second read in the same open gives the same handle.
HANDLE GetClipboardData(UINT format) {
  Board& b = B();
  std::unique_lock<std::mutex> lk(b.mu);
  if (!OpenedByCaller(b)) return Fail<HANDLE>(ERROR_CLIPBOARD_NOT_OPEN, nullptr);
  auto it = b.data.find(format);
  if (it != b.data.end()) return it->second;
  XClip* x = b.x && !b.x->lost ? b.x : nullptr;
  // Waits for the other client inside FetchFormat, with b.mu released during each wait.
  if (Foreign(x)) return FetchFormat(lk, x, format);
  std::vector<uint8_t> bytes;
  if (format == CF_TEXT) {
    auto u = b.data.find(CF_UNICODETEXT);
    if (u != b.data.end() && BlockBytes(u->second, &bytes))
    {
      b.made.insert(CF_TEXT);
      return Own(b, CF_TEXT, ToAnsi(UnitsOf(bytes)));
    }
  } else if (format == CF_UNICODETEXT) {
    auto a = b.data.find(CF_TEXT);
    if (a != b.data.end() && BlockBytes(a->second, &bytes))
    {
      b.made.insert(CF_UNICODETEXT);
      return Own(b, CF_UNICODETEXT, BytesOfUnits(FromAnsi(bytes)));
    }
  }
  return Fail<HANDLE>(kErrNotFound, nullptr);
}

// Needs no open clipboard. When another client holds the selection, it asks for that client's
// targets and may wait for the answer.
BOOL IsClipboardFormatAvailable(UINT format) {
  Board& b = B();
  std::unique_lock<std::mutex> lk(b.mu);
  XClip* x = EnsureX(lk);
  if (Foreign(x)) {
    auto it = b.data.find(format);
    return it != b.data.end() || ForeignHas(lk, x, format);
  }
  if (b.data.count(format)) return 1;
  // Either text form counts as present when the other is, because GetClipboardData converts
  // between them.
  if (format == CF_TEXT) return b.data.count(CF_UNICODETEXT) ? 1 : 0;
  if (format == CF_UNICODETEXT) return b.data.count(CF_TEXT) ? 1 : 0;
  return 0;
}

HWND GetClipboardOwner() {
  Board& b = B();
  std::lock_guard<std::mutex> lk(b.mu);
  // The owner may have been destroyed since it emptied the clipboard, so the stored handle is
  // checked before it is returned.
  return b.owner && IsWindow(b.owner) ? b.owner : nullptr;
}

void WinTestSetClipboardLimit(size_t bytes) { SetForeignLimit(bytes); }
