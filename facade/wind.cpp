// Windows: the Window class, the handle map, the window list, the state block and the
// window monitor with close-all.
#include "facade/wind.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <new>

#include "spine/debuglog.h"
#include "spine/progstate.h"
#include "spine/synch.h"
#include "spine/threads.h"

// Implements windows as message-driven objects, with a monitor object that counts, finds and
// closes them all. 'Setu' enters a window in the list and the handle map and gives it a root pane,
// 'Open' and 'ShHd' show it, and 'Clos' asks the root pane, hides the window and disposes it.
// Handlers mostly send selectors instead of calling each other, so a subclass can step in. The
// state block carries position and size between sessions of a window. Close-all walks the shared
// window list, and a caller on another thread waits until postponed windows are done.
ClassData* gWindowClass = nullptr;
ClassData* gWMonClass = nullptr;

ModuleData* gWindFrame = nullptr;
HWND gWindClientHwnd = nullptr;
// Any non-null value makes the monitor's 'wMMo' answer 1.
ModuleData* gWindModal = nullptr;
// Windows hidden by closeOne whose real closing is postponed; the list only refers to them, and
// they also stay in the window list.
TList* gWindZombies = new TList;
// Set when a close-all should have closed the frame but gWindZombies was not empty yet.
int32_t gWindCloseFrameLater = 0;

namespace {

#define WIND_FAIL() ::Debug("facade/wind", __LINE__)

using Obj = ModuleData;

intptr_t W(const void* p) { return reinterpret_cast<intptr_t>(p); }

// User-interface thread: the window list and the handle map.
TList& windows() {
  // Built at first use and not destroyed at exit, so calls during static construction or shutdown
  // still find it. The same goes for the handle map.
  static TList* list = new TList;
  return *list;
}
TDict& handles() {
  static TDict* map = new TDict;
  return *map;
}

}  // namespace

WindowData* WindowDataOf(ModuleData* window) { return SliceOf<WindowData>(window, gWindowClass); }
// Also answers false for null and before the window class has been built.
bool IsWindowObj(ModuleData* obj) { return obj && gWindowClass && IsKindOf(obj, gWindowClass); }
const TList& WindList() { return windows(); }

void SetSpineObject(HWND hwnd, ModuleData* obj) {
  if (hwnd) handles().Define(W(hwnd), W(obj));
}
// A null handle and an unknown one both give null, so callers need a single test.
ModuleData* GetSpineObject(HWND hwnd) {
  intptr_t v = 0;
  return hwnd && handles().LookupOwn(W(hwnd), &v) ? reinterpret_cast<ModuleData*>(v) : nullptr;
}
void RemoveSpineObject(HWND hwnd) {
  if (hwnd) handles().Undefine(W(hwnd));
}

// A modal window with wfNoTask does not count: it gets no special treatment when closed.
bool windIsModalTask(uint32_t flags) { return (flags & wfModal) && !(flags & wfNoTask); }

// Hands ok back so that a call can be wrapped where its result is used. A null caller suppresses
// the log line.
bool windLogCall(const char* caller, const char* fn, bool ok, unsigned code) {
  if (!ok && caller) {
    std::string format = std::string(caller) + ": " + fn + " failed: %~d.";
    DebugLogf(code, format.c_str(), intptr_t(GetLastError()));
  }
  return ok;
}

namespace {

WindowData* D(Obj* o) { return WindowDataOf(o); }

// ---- Setup and disposal ----------------------------------------------------------------

void windSetup(Obj* self, uint32_t flags) {
  const HWND hwnd = D(self)->hwnd;  // set by the subclass before 'Setu'
  const HWND owner = D(self)->ownerHwnd;
  const HWND client = D(self)->clientHwnd;
  const int32_t sizeType = D(self)->sizeType;
  Obj* const root = D(self)->rootPane;  // a subclass may have made its own
  // Constructing in place resets every field, which is why the subclass's values were read out
  // first and are put back next. A new field that subclasses preset has to join both groups.
  WindowData* d = new (D(self)) WindowData();
  d->rootPane = root;
  d->hwnd = hwnd;
  d->ownerHwnd = owner;
  d->clientHwnd = client;
  d->sizeType = sizeType;
  // Tells windDispose that there is a WindowData to destroy.
  SliceState(self, gWindowClass) |= kSliceSetUp;
  gWindowClass->pass("Setu"_fc);
  d->windowFlags = flags;
  // Takes the frame's client window unless the subclass chose one; the frame itself is left out.
  if (!d->clientHwnd && gWindFrame && gWindFrame != self) d->clientHwnd = gWindClientHwnd;
  if (HMENU sys = d->hwnd ? GetSystemMenu(d->hwnd, 0) : nullptr) {
    if (!(flags & wfClosable)) EnableMenuItem(sys, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    if (flags & wfModal) EnableMenuItem(sys, SC_NEXTWINDOW, MF_BYCOMMAND | MF_GRAYED);
  }
  SetSpineObject(d->hwnd, self);
  windows().Add(W(self));
  // A root pane made by a subclass is kept; otherwise one is created, set up with this window and
  // enabled.
  if (!d->rootPane && gRootPaneClass) {
    d->rootPane = FromWord<Obj*>(gRootPaneClass->send("New "_fc));
    d->rootPane->send("Setu"_fc, self);
    d->layoutRect.Clear();
    d->rootPane->send("ISRW"_fc, &MaxRect, 0);
    d->rootPane->send("IEnl"_fc, 1);
  }
}

void windDestroyOS(Obj* self) {
  WindowData* d = D(self);
  // Windows may have destroyed the handle already, for instance along with its parent, hence the
  // IsWindow test. Clearing hwnd makes a second call harmless.
  if (d->hwnd && IsWindow(d->hwnd)) windLogCall("windDestroyOS", "DestroyWindow", DestroyWindow(d->hwnd) != 0);
  d->hwnd = nullptr;
}

void windPreDispose(Obj* self) {
  WindowData* d = D(self);
  if (d->hwnd) self->send("WMRc"_fc, 0);
  if (Obj* r = d->rootPane) {
    // Cleared before the pane is disposed, so handlers that run meanwhile see no root pane instead
    // of a dying one.
    d->rootPane = nullptr;
    r->send("Dspo"_fc);
  }
  if (d->ownDC) {
    // The DC has to be released while the window still exists, so this precedes 'wDOS'.
    ReleaseDC(d->hwnd, d->ownDC);
    d->ownDC = nullptr;
  }
  self->send("wDOS"_fc);
  gWindowClass->pass("PDsP"_fc);
}

intptr_t windDispose(Obj* self) {
  // An object disposed before 'Setu' reached this class has no WindowData to destroy, so just the
  // inherited part runs.
  if (SliceState(self, gWindowClass) & kSliceSetUp) {
    WindowData* d = D(self);
    // A window disposed without 'Clos' leaves the list too.
    windows().Remove(W(self));
    d->~WindowData();
    SliceState(self, gWindowClass) |= kSliceTornDown;
  }
  return gWindowClass->pass("Dspo"_fc);
}

intptr_t windGetHwnd(Obj* self) { return W(D(self)->hwnd); }
intptr_t windCheck(Obj*) { return 1; }
intptr_t windIsActive(Obj* self) { return D(self)->paneActive; }
intptr_t windGetWorkPane(Obj* self) { return W(D(self)->workPane); }
// Each call uses up one number: with the counter at 3 it answers 4099 and leaves 4.
intptr_t windNextId(Obj* self) { return 4096 + D(self)->nextControlId++; }

bool floating(Obj* self) { return (D(self)->windowFlags & WS_POPUP) != 0; }

// Whether focus is hwnd or one of its descendants.
bool focusWithin(HWND hwnd, HWND focus) {
  // For an owned pop-up GetParent answers the owner, so focus in a pop-up owned by hwnd counts as
  // well. A null focus gives false.
  for (HWND h = focus; h; h = GetParent(h))
    if (h == hwnd) return true;
  return false;
}

// ---- Open, show and close -----------------------------------------------------------------

intptr_t windOpen(Obj* self) {
  WindowData* d = D(self);
  // The work pane may veto the opening: a nonzero answer is returned and the window is not shown.
  if (d->workPane)
    if (intptr_t r = d->workPane->send("WDHk"_fc, self, 0)) return r;
  // openBehind was left by windSetState for a window not yet visible; 'ShHd' then places it at the
  // back, where 'WFnt' would raise it.
  if (d->openBehind) self->send("ShHd"_fc, 1);
  else self->send("WFnt"_fc);
  return 0;
}

// The root pane can refuse with a nonzero answer, and then nothing has changed. Once closing is
// set that question is skipped. Deactivating and hiding come while the panes still exist.
intptr_t windClose(Obj* self, intptr_t reason) {
  WindowData* d = D(self);
  if (d->rootPane && !d->closing)
    if (intptr_t r = d->rootPane->send("IWCl"_fc, reason)) return r;
  d->closing = 1;
  if (d->rootPane) d->rootPane->send("IClg"_fc);
  windActivatePane(self, 0);
  self->send("ShHd"_fc, 0);
  windows().Remove(W(self));
  // This ends the object, so neither self nor d may be used afterwards.
  self->send("Dspo"_fc);
  return 0;
}

// Only passes the request to the root pane, marked 1 for a modal task. An answer of 1 means that
// it was passed on, not that the window has closed.
intptr_t windUserClose(Obj* self) {
  WindowData* d = D(self);
  if (!(d->windowFlags & wfClosable) || !d->rootPane) return 0;
  d->rootPane->send("PCRq"_fc, windIsModalTask(d->windowFlags) ? 1 : 0);
  return 1;
}

intptr_t windShowHide(Obj* self, int show) {
  WindowData* d = D(self);
  // Hiding takes the window first and the panes second; showing goes the other way, so the panes
  // have been told before the window appears.
  if (!show) {
    const intptr_t r = d->hwnd ? ShowWindow(d->hwnd, SW_HIDE) : 0;
    if (d->rootPane) d->rootPane->send("ShHd"_fc, 0);
    return r;
  }
  if (d->rootPane) d->rootPane->send("ShHd"_fc, 1);
  if (d->hwnd && IsIconic(d->hwnd)) windLogCall("windShowHide", "OpenIcon", OpenIcon(d->hwnd) != 0);
  // Works once: the flag is cleared, so later showings leave the window's place among the others
  // alone.
  if (d->openBehind) {
    self->send("WBhd"_fc);
    d->openBehind = 0;
  }
  // SW_SHOWNA shows without activating. Like the hiding path, this answers whether the window was
  // visible before.
  return d->hwnd ? ShowWindow(d->hwnd, SW_SHOWNA) : 0;
}

// Raises the window, shows and enables it, then raises it again, since the steps between can
// change the order.
intptr_t windFront(Obj* self) {
  WindowData* d = D(self);
  const UINT keep = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE;
  windLogCall("windFront(1)", "SetWindowPos", SetWindowPos(d->hwnd, HWND_TOP, 0, 0, 0, 0, keep) != 0);
  self->send("ShHd"_fc, 1);
  self->send("WEna"_fc, 1);
  const intptr_t r = SetWindowPos(d->hwnd, HWND_TOP, 0, 0, 0, 0, keep);
  windLogCall("windFront(2)", "SetWindowPos", r != 0);
  // Focus moves just when the frame reports itself active, and not when it is already inside, so a
  // focused control keeps it.
  if (gWindFrame && gWindFrame->send("FAac"_fc) && !focusWithin(d->hwnd, GetFocus())) SetFocus(d->hwnd);
  return r;
}

intptr_t windBehind(Obj* self) {
  const intptr_t n = gWindFrame ? gWindFrame->send("WChC"_fc, 0, 0) : 0;
  // With fewer than two windows there is nothing to go behind, and the count is returned instead.
  if (n < 2) return n;
  const UINT keep = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE;
  const intptr_t r = SetWindowPos(D(self)->hwnd, HWND_BOTTOM, 0, 0, 0, 0, keep);
  windLogCall("windBehind", "SetWindowPos", r != 0);
  return r;
}

intptr_t windVisible(Obj* self) { return D(self)->hwnd && IsWindowVisible(D(self)->hwnd) ? 1 : 0; }

// Passes the state on to the work pane, and answers EnableWindow's result: nonzero when the window
// was disabled before.
intptr_t windEnable(Obj* self, int on) {
  WindowData* d = D(self);
  const intptr_t r = d->hwnd ? EnableWindow(d->hwnd, on != 0) : 0;
  if (d->workPane) d->workPane->send("WEna"_fc, on);
  return r;
}

// The flag is what windUserClose obeys and 'wFBX' adjusts the menu to match, so both change here
// together.
intptr_t windEnableClose(Obj* self, int on) {
  WindowData* d = D(self);
  if (on) d->windowFlags |= wfClosable;
  else d->windowFlags &= ~wfClosable;
  const intptr_t r = self->send("wFBX"_fc, on);
  if (gWindFrame) gWindFrame->send("FFxC"_fc);
  return r;
}

intptr_t windFixCloseBox(Obj* self, int on) {
  HMENU sys = D(self)->hwnd ? GetSystemMenu(D(self)->hwnd, 0) : nullptr;
  if (!sys) return 0;
  // The menu is touched only when its state differs from the one wanted.
  const bool greyed = (GetMenuState(sys, SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED) != 0;
  if (on && greyed) return EnableMenuItem(sys, SC_CLOSE, MF_BYCOMMAND | MF_ENABLED);
  if (!on && !greyed) return EnableMenuItem(sys, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
  return 0;
}

intptr_t windGetName(Obj* self, TString* out) {
  if (!out) return 0;
  HWND h = D(self)->hwnd;
  const int n = h ? GetWindowTextLengthW(h) : 0;
  // GetWindowTextW needs room for the terminator, hence one more than the length. The string is
  // cut to what was really copied, so a failure gives an empty name.
  std::u16string buf(size_t(n) + 1, u'\0');
  const int got = n > 0 ? GetWindowTextW(h, buf.data(), n + 1) : 0;
  *out = TString(buf.data(), size_t(got > 0 ? got : 0));
  return got;
}

void windSetName(Obj* self, const TString* name) {
  if (!name || !D(self)->hwnd) return;
  TString now;
  windGetName(self, &now);
  // Setting the same text again would redraw the title for nothing.
  if (!(now == *name))
    windLogCall("windSetName", "SetWindowText", SetWindowTextW(D(self)->hwnd, name->GetBuffer()) != 0);
}

intptr_t windAddPane(Obj* self, ClassData* cls, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5,
                     intptr_t a6, intptr_t a7, intptr_t a8, intptr_t a9) {
  if (!cls) return 0;
  WindowData* d = D(self);
  Obj* pane = FromWord<Obj*>(cls->send("New "_fc));
  // Stored before 'Setu', so the pane can already be found through its window while it sets itself
  // up. A later call replaces both fields, and wmonFindPane matches on this class.
  d->workPane = pane;
  d->workPaneClass = cls;
  pane->send("Setu"_fc, d->rootPane, a1, a2, a3, a4, a5, a6, a7, a8, a9);
  pane->send("ITnt"_fc, 1);
  pane->send("IEnl"_fc, 1);
  if (d->rootPane) d->rootPane->send("RSRt"_fc, 0);
  return W(pane);
}

// ---- The state block ----------------------------------------------------------------------

void put32(uint8_t* p, uint32_t v) {
  // Low byte first, whatever the processor's order; get32 reads it back the same way.
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void putRect(uint8_t* p, const TRect& r) {
  put32(p, uint32_t(r.left));
  put32(p + 4, uint32_t(r.top));
  put32(p + 8, uint32_t(r.right));
  put32(p + 12, uint32_t(r.bottom));
}
TRect getRect(const uint8_t* p) {
  return TRect(int32_t(get32(p)), int32_t(get32(p + 4)), int32_t(get32(p + 8)), int32_t(get32(p + 12)));
}

// Writes the user's rectangle at 8, the current one at 24, the initial one at 40, the bits at 72,
// and the default placement and flags at 76 and 80. The block grows when too small but is not
// shrunk.
void windGetState(Obj* self, TMemory* mem) {
  if (!mem) return;
  if (mem->GetSize() < kWstSize && !mem->SetSize(kWstSize)) {
    WIND_FAIL();
    return;
  }
  WindowData* d = D(self);
  auto* p = static_cast<uint8_t*>(mem->MemPtr());
  // Bytes 56 to 71 are written by nothing below, so they must be cleared here.
  std::memset(p, 0, kWstSize);
  _initpersist(p, kWstTag, 256, 257);
  putRect(p + 8, d->userRect);
  putRect(p + 40, d->initialRect);
  put32(p + 76, uint32_t(d->defaultPlacement));
  put32(p + 80, d->defaultStateFlags);
  TRect now;
  self->send("WGRt"_fc, &now);
  putRect(p + 24, now);
  uint32_t bits = 0;
  if (self->send("wBRt"_fc, &now)) bits |= kWstBest;
  if (d->userMoved) bits |= kWstMoved;
  if (d->userSized) bits |= kWstSized;
  put32(p + 72, bits);
}

}  // namespace

// The size is compared with the header before _checkpersist reads it. A block shorter than
// kWstSize passes if it reaches kWstShortSize and the 16-bit value at byte 6 is 256.
bool WindStateAccepted(const void* block, size_t size) {
  if (!block || size < kPersistHeaderSize) return false;
  const auto* p = static_cast<const uint8_t*>(block);
  if (_checkpersist(p, kWstTag, 256, 257) != 0) return false;
  const unsigned v2 = unsigned(p[6]) | unsigned(p[7]) << 8;
  return size >= kWstSize || (size >= kWstShortSize && v2 == 256);
}

namespace {

// Settles a rectangle in stages, each working on the last one's result: the stored or current one,
// the best size, the initial one, centring or staggering, and finally the visibility fix. A block
// that is not accepted counts as none.
void windSetState(Obj* self, TMemory* mem, int placement, uint32_t flags) {
  WindowData* d = D(self);
  const bool isFloating = floating(self);
  const uint8_t* block = nullptr;
  if (mem && WindStateAccepted(mem->MemPtr(), mem->GetSize())) block = static_cast<const uint8_t*>(mem->MemPtr());
  if (block) {
    const uint32_t bits = get32(block + 72);
    const bool useBest = (bits & kWstBest) && !(flags & (sfIgnoreBest | sfLastRect));
    d->defaultPlacement = int32_t(get32(block + 76));
    d->defaultStateFlags = get32(block + 80);
    d->userMoved = (bits & kWstMoved) ? 1 : 0;
    d->userSized = (bits & kWstSized) ? 1 : 0;
    // The user never moved or sized that window, so its stored place means nothing and the
    // caller's placement applies; the defaults just read are overwritten below.
    if (!d->userMoved && !d->userSized) {
      block = nullptr;
    } else {
      if (useBest) flags |= sfBest;
      // A place the user chose wins over centring, though sfStagger still overrides it below.
      placement = 0;
      // The window had its best size when saved, so it takes the new best size without the old one
      // as a lower limit.
      if ((flags & sfBestGrow) && useBest) flags = (flags & ~sfBestGrow) | sfBest;
    }
  }
  if (!block) {
    d->defaultPlacement = placement;
    d->defaultStateFlags = flags;
  }
  if (flags & sfStagger) placement = 3;
  // Pop-up windows are neither centred nor staggered.
  if (isFloating && (placement & 7)) placement = 0;
  TRect work;
  self->send("WGRt"_fc, &work);
  if (block) {
    TRect stored = getRect(block + ((flags & sfLastRect) ? 24 : 8));
    // A rectangle without width or height is ignored and the current one stays in work.
    if (stored.Width() != 0 && stored.Height() != 0) {
      // Takes the stored corner with the present size: 100,100,500,400 for a window of 300 x 200
      // becomes 100,100,400,300.
      if (flags & sfKeepSize) stored = TRect(stored.left, stored.top, stored.left + work.Width(), stored.top + work.Height());
      d->userRect = stored;
      work = stored;
    }
  }
  // Kept because the best rectangle replaces work: the corner is restored, and with sfBestGrow so
  // is the larger of each dimension. A best size of 250 x 400 against 300 x 200 gives 300 x 400.
  const TPoint at = work.LeftTop();
  const int32_t width = work.Width(), height = work.Height();
  if (flags & (sfBest | sfBestGrow | sfMakeVisible)) {
    TRect best;
    if (self->send("WGZm"_fc, &best, 1)) work = best;
    work.MoveTo(at.x, at.y);
    if (flags & sfBestGrow) {
      if (work.Width() < width) work.right = work.left + width;
      if (work.Height() < height) work.bottom = work.top + height;
    }
  }
  // The initial rectangle is fixed the first time. Later calls without a usable block return to
  // it, which also discards a best size worked out above.
  if (d->initialRect.IsEmpty()) {
    TRect stored = block ? getRect(block + 40) : TRect();
    d->initialRect = block && !stored.IsEmpty() ? stored : work;
  } else if (!block) {
    work = d->initialRect;
  }
  // Both centre horizontally at 50; placement 2 passes 33 instead of 50 for the vertical, to sit
  // higher.
  if (placement == 1 || placement == 2) {
    windCentreRect(self, 50, placement == 1 ? 50 : 33, 0, &work);
  } else if ((placement == 3 || placement == 4) && gWindFrame) {
    TPoint p;
    gWindFrame->send("cWRl"_fc, self, &p, placement == 3 ? 0 : 1);
    work.MoveTo(p.x, p.y);
  }
  if (flags & sfMakeVisible) windMakeVisible(self, &work, nullptr, 1);
  self->send("WSRx"_fc, &work, ((flags & 0xF) || placement) ? 2 : 0);
  TRect now;
  self->send("WGRt"_fc, &now);
  // Read back because the window may not have taken work exactly. The best rectangle is not
  // recorded as the user's own.
  if (!self->send("wBRt"_fc, &now)) d->userRect = now;
  if (flags & sfBehind) {
    // A hidden window cannot be sent back usefully yet, so the wish waits in openBehind until it
    // is shown.
    if (windVisible(self)) self->send("WBhd"_fc);
    else d->openBehind = 1;
  }
}

// ---- Class level ---------------------------------------------------------------------

void windClassStarted(Obj*) {
  // windClassEnded clears both hooks, so no call arrives through them once the class has ended.
  HookWindModal(windModal);
  HookWindAllClose(windAllClose);
}
void windClassEnded(Obj*) {
  HookWindModal(nullptr);
  HookWindAllClose(nullptr);
}

// Forwards to the monitor, as windClassFindPane does; without one the answer is 0.
intptr_t windClassCount(Obj*) {
  Obj* m = WindMonitor();
  return m ? m->send("WCnt"_fc) : 0;
}
intptr_t windClassFindPane(Obj*, const TString* title, ClassData* cls) {
  Obj* m = WindMonitor();
  return m ? m->send("WFPa"_fc, title, cls) : 0;
}

// Binds each selector to its handler. The sends in this file rely on these codes, so a selector
// has to change in both places.
void WindowClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<windSetup>);
  ModDefine(c, "PDsP"_fc, Hnd<windPreDispose>);
  ModDefine(c, "Dspo"_fc, Hnd<windDispose>);
  ModDefine(c, "wDOS"_fc, Hnd<windDestroyOS>);
  ModDefine(c, "Ighn"_fc, Hnd<windGetHwnd>);
  ModDefine(c, "wChk"_fc, Hnd<windCheck>);
  ModDefine(c, "wAct"_fc, Hnd<windIsActive>);
  ModDefine(c, "WGWP"_fc, Hnd<windGetWorkPane>);
  ModDefine(c, "WGNI"_fc, Hnd<windNextId>);
  ModDefine(c, "Open"_fc, Hnd<windOpen>);
  ModDefine(c, "Clos"_fc, Hnd<windClose>);
  ModDefine(c, "wUCl"_fc, Hnd<windUserClose>);
  ModDefine(c, "ShHd"_fc, Hnd<windShowHide>);
  ModDefine(c, "WFnt"_fc, Hnd<windFront>);
  ModDefine(c, "WBhd"_fc, Hnd<windBehind>);
  ModDefine(c, "WVis"_fc, Hnd<windVisible>);
  ModDefine(c, "WEna"_fc, Hnd<windEnable>);
  ModDefine(c, "WECl"_fc, Hnd<windEnableClose>);
  ModDefine(c, "wFBX"_fc, Hnd<windFixCloseBox>);
  ModDefine(c, "WGNa"_fc, Hnd<windGetName>);
  ModDefine(c, "WSNa"_fc, Hnd<windSetName>);
  ModDefine(c, "WAPn"_fc, Hnd<windAddPane>);
  ModDefine(c, "PGWS"_fc, Hnd<windGetState>);
  ModDefine(c, "PSWS"_fc, Hnd<windSetState>);
  WindProcDefine(c);
  // geometry
  WindGeomDefine(c);
  ModDefineClass(c, "WCnt"_fc, Hnd<windClassCount>);
  ModDefineClass(c, "WFPa"_fc, Hnd<windClassFindPane>);
  ModDefineClass(c, "MKfS"_fc, Hnd<windClassStarted>);
  ModDefineClass(c, "MKfE"_fc, Hnd<windClassEnded>);
  c->send("poAd"_fc, "PKfS"_fc);
}

void WindowBootProc(Obj* boot, ClassData* parent) {
  // sizeof(WindowData) reserves the slice that windSetup constructs in and WindowDataOf finds;
  // gWindowClass receives the class.
  ModBootClass(boot, parent, "@wnd"_fc, 1, sizeof(WindowData), WindowClassBuild, &gWindowClass);
}
Obj* gWindowBoot = MakeBoot("@ ui"_fc, WindowBootProc);

// ---- The monitor ---------------------------------------------------------------------

TMonitor& monitorLock() {
  static TMonitor* m = new TMonitor;
  return *m;
}
Obj* gMonitor = nullptr;          // guarded by monitorLock()
TSynch* gCloseWaiter = nullptr;   // guarded by monitorLock()

TBlockState& closeState() {
  static TBlockState* s = new TBlockState;
  return *s;
}

void wmonClassStarted(Obj*) {
  // Created before the lock is taken, which then covers no more than the pointer.
  Obj* m = FromWord<Obj*>(gWMonClass->send("New "_fc));
  monitorLock().Enter();
  gMonitor = m;
  monitorLock().Exit();
}
void wmonClassReclaim(Obj*) {
  monitorLock().Enter();
  Obj* m = gMonitor;
  // The pointer is withdrawn first and the object disposed outside the lock, so WindMonitor gives
  // null from then on.
  gMonitor = nullptr;
  monitorLock().Exit();
  if (m) m->send("Dspo"_fc);
}

// Answers the thread the message runs on; windAllClose compares it with its own to learn whether
// it may wait.
intptr_t wmonUIThread(Obj*) { return intptr_t(Thread()->GetID()); }
intptr_t wmonModal(Obj*) { return gWindModal ? 1 : 0; }

intptr_t wmonCount(Obj*) {
  intptr_t n = 0;
  for (int i = 0; i < windows().Count(); ++i) {
    HWND h = D(FromWord<Obj*>(windows().At(i)))->hwnd;
    if (h && IsWindowVisible(h)) ++n;
  }
  return n;
}

// The work pane's class must match exactly, a subclass does not. A null title finds a window with
// an empty name, and the first match in list order wins.
intptr_t wmonFindPane(Obj*, const TString* title, ClassData* cls) {
  for (int i = 0; i < windows().Count(); ++i) {
    Obj* w = FromWord<Obj*>(windows().At(i));
    if (D(w)->workPaneClass != cls) continue;
    TString name;
    w->send("WGNa"_fc, &name);
    if (title ? name == *title : name.Length() == 0) return W(w);
  }
  return 0;
}

Obj* clientObject() { return GetSpineObject(gWindClientHwnd); }

// Closes one window of a close-all run: 0, or the refusal.
intptr_t closeOne(Obj* w, bool force, bool skipFloating, bool request) {
  // The frame and the client are passed over without counting as a refusal.
  if (w == gWindFrame || (gWindClientHwnd && w == clientObject())) return 0;
  WindowData* d = D(w);
  if (skipFloating && (d->windowFlags & WS_POPUP)) return 0;
  // An answer of 1 spares the window unless the run is forced, and 2 spares it in a request run. A
  // spared window goes to the back and stays open.
  const intptr_t exempt = w->send("WENC"_fc, 0);
  if ((exempt == 1 && !force) || (exempt == 2 && request)) {
    w->send("WBhd"_fc);
    return 0;
  }
  // A request run closes nothing itself: each root pane is asked in turn, and a modal window ends
  // the run with -4001.
  if (request && d->rootPane) {
    if (d->windowFlags & wfModal) return -4001;
    d->rootPane->send("PCRq"_fc, 0);
    return 0;
  }
  // A modal task is hidden and queued rather than closed. Once one is queued, all later windows
  // follow it, so none is disposed ahead of it.
  if (windIsModalTask(d->windowFlags) || gWindZombies->Count() > 0) {
    if (windVisible(w)) w->send("ShHd"_fc, 0);
    d->zombie = 1;
    gWindZombies->Add(W(w));
    return 0;
  }
  const intptr_t r = d->workPane ? d->workPane->send("Clos"_fc, 0) : w->send("Clos"_fc, 0);
  // A forced run drops the refusal so that the loop in wmonAllClose carries on.
  return force ? 0 : r;
}

// Closes the front windows first, then whatever is left in the list. Each window is marked before
// it is tried, so one that stays open is not tried twice and the loops end. The first refusal
// stops the run.
intptr_t wmonAllClose(Obj*, intptr_t, uint32_t closeFlags, int skipFloating, int request) {
  const bool force = (closeFlags & acForce) != 0;
  Obj* client = clientObject();
  TList& list = windows();
  for (int i = 0; i < list.Count(); ++i) {
    Obj* w = FromWord<Obj*>(list.At(i));
    // Windows already queued start out marked, so they are not queued again.
    D(w)->closeMark = (w != gWindFrame && w != client && D(w)->zombie) ? 1 : 0;
  }
  intptr_t refusal = 0;
  while (!refusal && gWindFrame) {
    Obj* top = FromWord<Obj*>(gWindFrame->send("WTCh"_fc));
    if (!top || !IsWindowObj(top) || D(top)->closeMark) break;
    D(top)->closeMark = 1;
    refusal = closeOne(top, force, skipFloating, request);
  }
  // The frame and the MDI client stay listed; every other window is closed.
  auto permanent = [&] {
    int n = 0;
    for (int i = 0; i < list.Count(); ++i) {
      Obj* w = FromWord<Obj*>(list.At(i));
      if (w == gWindFrame || (client && w == client)) ++n;
    }
    return n;
  };
  while (!refusal && list.Count() > permanent()) {
    Obj* next = nullptr;
    // Searches afresh from the end each time, because closing a window changes the list and the
    // positions in it.
    for (int i = list.Count() - 1; i >= 0 && !next; --i) {
      Obj* w = FromWord<Obj*>(list.At(i));
      if (!D(w)->closeMark) next = w;
    }
    if (!next) break;
    D(next)->closeMark = 1;
    refusal = closeOne(next, force, skipFloating, request);
  }
  if (closeFlags & acCloseFrame) {
    if (!refusal && gWindFrame) {
      // With windows still queued the frame has to outlive them, so its closing is only noted.
      if (gWindZombies->Count() == 0) gWindFrame->send("Clos"_fc, 0);
      else gWindCloseFrameLater = 1;
    }
  } else if (client) {
    client->send("WIRg"_fc, 0, 1);
  }
  // A thread in windAllClose may be blocked on this. While windows are queued the signal is held
  // back, as the run is not complete.
  if (gWindZombies->Count() == 0) windSignalCloseWaiter();
  return refusal;
}

void WMonClassBuild(ClassData* c) {
  ModDefine(c, "wMUI"_fc, Hnd<wmonUIThread>);
  ModDefine(c, "wMMo"_fc, Hnd<wmonModal>);
  ModDefine(c, "WCnt"_fc, Hnd<wmonCount>);
  ModDefine(c, "WFPa"_fc, Hnd<wmonFindPane>);
  ModDefine(c, "wMAA"_fc, Hnd<wmonAllClose>);
  WMonProcDefine(c);
  ModDefineClass(c, "MKfS"_fc, Hnd<wmonClassStarted>);
  ModDefineClass(c, "Recm"_fc, Hnd<wmonClassReclaim>);
  c->send("poAd"_fc, "Main"_fc);
  c->send("poAd"_fc, "PKfS"_fc);
}

void WMonBootProc(Obj* boot, ClassData* parent) {
  // The slice size is 0 because the monitor keeps its state in the globals of this file.
  ModBootClass(boot, parent, "@wmo"_fc, 1, 0, WMonClassBuild, &gWMonClass);
}
Obj* gWMonBoot = MakeBoot("@ ui"_fc, WMonBootProc);

}  // namespace

int windModal() {
  Obj* m = WindMonitor();
  return m ? int(m->send("wMMo"_fc)) : 0;
}

ModuleData* WindMonitor() {
  // The lock covers reading the pointer, not the use of the object afterwards.
  monitorLock().Enter();
  Obj* m = gMonitor;
  monitorLock().Exit();
  return m;
}

void windSignalCloseWaiter() {
  monitorLock().Enter();
  // Signalled under the lock: the waiter lives on windAllClose's stack, and that function needs
  // the same lock before it can return.
  if (gCloseWaiter) gCloseWaiter->Signal();
  monitorLock().Exit();
}

// Lets one run at a time through the gate, then sends 'wMAA' to the monitor. Another thread also
// waits for the signal that no queued window remains.
int windAllClose(int reason, int closeFlags) {
  Obj* m = WindMonitor();
  if (!m) return 0;
  TBlocker gate;
  gate.Set(&closeState());
  gate.Enter();
  // The monitor's own thread must not wait: the signal would have to come from the thread that is
  // blocked.
  if (uint32_t(m->send("wMUI"_fc)) == Thread()->GetID()) return int(m->send("wMAA"_fc, reason, closeFlags, 0, 0));
  TSynch waiter;
  monitorLock().Enter();
  // Published before 'wMAA' is sent, since the signal can come while that message is still being
  // handled.
  gCloseWaiter = &waiter;
  monitorLock().Exit();
  const int r = int(m->send("wMAA"_fc, reason, closeFlags, 0, 0));
  waiter.Block();
  monitorLock().Enter();
  gCloseWaiter = nullptr;
  monitorLock().Exit();
  return r;
}

// Uses the same state as windAllClose, so a caller holding the gate keeps close-all runs out, and
// the other way round.
int WindEnterCloseAll(TBlocker* gate) {
  gate->Set(&closeState());
  return gate->Enter();
}

// Sets or clears the six key and button bits and leaves the others in flags alone. GetKeyState is
// negative while a key is down, as of the last message this thread took from its queue.
uint32_t* GetUserEvent(uint32_t* flags) {
  if (!flags) return flags;
  struct {
    int vk;
    uint32_t bit;
  } const keys[] = {{VK_SHIFT, ueShift},          {VK_CONTROL, ueControl},         {VK_MENU, ueAlt},
                    {VK_LBUTTON, ueLeftButton}, {VK_RBUTTON, ueRightButton}, {VK_MBUTTON, ueMiddleButton}};
  for (const auto& k : keys) {
    if (GetKeyState(k.vk) < 0) *flags |= k.bit;
    else *flags &= ~k.bit;
  }
  return flags;
}

// x and y count from the window's origin: with originX at 5, an x of 10 moves the control to 15.
// Its direct parent must be a window object, else nothing moves and the answer is 0.
int WindMoveControl(HWND control, int x, int y, int width, int height, int repaint) {
  Obj* w = GetSpineObject(GetParent(control));
  if (!IsWindowObj(w)) {
    WIND_FAIL();
    return 0;
  }
  WindowData* d = D(w);
  return windLogCall("WindMoveControl", "MoveWindow",
                     MoveWindow(control, x + d->originX, y + d->originY, width, height, repaint) != 0);
}

void windActivatePane(ModuleData* window, int state) {
  WindowData* d = WindowDataOf(window);
  // Repeating the current state does nothing, so the root pane hears of real changes only.
  if (state == d->paneActive || !d->rootPane) return;
  if (state) SetActiveWindow(d->hwnd);
  d->rootPane->send("ISAt"_fc, state);
  // Stored after 'ISAt', so 'wAct' still answers the old state while the panes are being told.
  d->paneActive = state;
}
