// The MDI frame and its client window: the frame's bookkeeping of children, placement of
// new children, arranging, flashing, coalesced menu-bar redraws and the frame's keys.
#include <new>

#include "facade/mdi.h"
#include "spine/program.h"
#include "spine/progstate.h"
#include "spine/threads.h"
#include "spine/timer.h"

#ifndef WM_QUERYENDSESSION
#define WM_QUERYENDSESSION 0x0011
#endif
#ifndef WM_SETTINGCHANGE
#define WM_SETTINGCHANGE 0x001A
#endif
#ifndef WM_DISPLAYCHANGE
#define WM_DISPLAYCHANGE 0x007E
#endif
#ifndef WM_DESTROYCLIPBOARD
#define WM_DESTROYCLIPBOARD 0x0307
#endif

ClassData* gFrameClass = nullptr;
ClassData* gClientClass = nullptr;
// Remembered from the last 'Open' so that frameShowHide, which gets no such argument, can choose
// between a maximised and a plain show.
int32_t gFrameOpenMaximised = 0;
// The front child as it stood when the client last got WM_PARENTNOTIFY; clientProc sets it, to
// null if there is no frame.
ModuleData* gFrameNotifyTopChild = nullptr;

FrameData* FrameDataOf(ModuleData* frame) { return SliceOf<FrameData>(frame, gFrameClass); }

namespace {

// Reports the place and nothing more: the macro holds no return, so code that must not go on needs
// its own, as in ClientClassBuild.
#define FRAME_FAIL() ::Debug("facade/frame", __LINE__)

using Obj = ModuleData;

constexpr DWORD kFrameStyle = 0x02CF0000;   // overlapped window, clipping its children
constexpr uint32_t kFrameFlags = 0x02CF0006;
constexpr DWORD kClientStyle = 0x52300001;  // child, visible, clipping, both scroll bars, all styles
// Shared by the cascade, the stagger and the slot search. The window of -10 to 9 pixels in
// clientPlace is half of this step to either side, so the two must change together.
constexpr int kSlotStep = 20;

WNDPROC gMdiClientProc = nullptr;  // the system client's procedure, for default handling

intptr_t W(const void* p) { return reinterpret_cast<intptr_t>(p); }
FrameData* F(Obj* o) { return FrameDataOf(o); }
WindowData* D(Obj* o) { return WindowDataOf(o); }

// The creation record of the client: the system's record, then the object.
struct ClientCreate {
  // Must stay the first member: the system client's procedure reads the creation parameter as a
  // CLIENTCREATESTRUCT, while clientCallback reads the same address as a ClientCreate to reach the
  // object behind it.
  CLIENTCREATESTRUCT ccs;
  Obj* object;
};

// Binds the window to its object on WM_CREATE, while CreateWindowExW is still running, so the
// object already gets that message as 'wPrc'. A nonzero answer from 'wPrc' means handled and r is
// the result; 0 hands the message to DefFrameProc. Messages that come before the binding find no
// object and take the default path too.
LRESULT frameCallback(HWND h, UINT m, WPARAM w, LPARAM l) {
  Thread()->CurActive();
  Obj* o = GetSpineObject(h);
  if (m == WM_CREATE) {
    o = static_cast<Obj*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
    if (o) {
      D(o)->hwnd = h;
      SetSpineObject(h, o);
    }
  }
  LRESULT r = 0;
  if (o && o->send("wPrc"_fc, m, w, l, &r)) return r;
  return DefFrameProc(h, gWindClientHwnd, m, w, l);
}

// Works like frameCallback, but unhandled messages go to the saved system procedure, which does
// the real MDI work such as tiling and arranging icons.
LRESULT clientCallback(HWND h, UINT m, WPARAM w, LPARAM l) {
  Thread()->CurActive();
  Obj* o = GetSpineObject(h);
  if (m == WM_CREATE) {
    auto* rec = static_cast<ClientCreate*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
    o = rec ? rec->object : nullptr;
    if (o) {
      D(o)->hwnd = h;
      SetSpineObject(h, o);
    }
  }
  LRESULT r = 0;
  if (o && o->send("wPrc"_fc, m, w, l, &r)) return r;
  return CallWindowProc(gMdiClientProc, h, m, w, l);
}

// ---- Frame: life -----------------------------------------------------------------------

ClassData* menuClass() { return SpineLookup("@mnu"_fc); }

// The order matters: the data slice and the menu bar come first, because creating the window needs
// the bar and already sends messages to frameProc; the class's own 'Setu' follows with hwnd set,
// then the client, whose owner is this frame's window, and last the child lists.
intptr_t frameSetup(Obj* self, const TString* title, Obj* bar, int width, int height, int minWidth, int minHeight) {
  Thread()->CurSetNotify(gWindowClass);
  // Constructs the data in place, in storage that belongs to the object; the flag set next tells
  // frameDispose that there is something to destroy.
  FrameData* f = new (F(self)) FrameData();
  SliceState(self, gFrameClass) |= kSliceSetUp;
  f->appActive = 1;
  gWindFrame = self;
  Define("TRot"_fc, "AFrm"_fc, W(self));
  if (bar) {
    f->mainMenu = bar;
  } else if (ClassData* mc = menuClass()) {
    TString name(u"main menu");
    f->mainMenu = FromWord<Obj*>(mc->send("New "_fc));
    f->mainMenu->send("Setu"_fc, "MBAR"_fc, 0, &name, 2);
    f->ownsMenu = 1;
    Define("TRot"_fc, "AMMn"_fc, W(f->mainMenu));
  } else {
    f->ownsMenu = 1;  // no menu class: a bare bar of the window layer
  }
  if (f->mainMenu) f->barMenu = FromWord<HMENU>(f->mainMenu->send("Ighn"_fc));
  // Reached with no menu class, or when the menu made here gives no handle. A bar passed in by the
  // caller is never replaced, since ownsMenu is set only for a menu made here.
  if (!f->barMenu && f->ownsMenu) f->barMenu = CreateMenu();
  WindowData* d = D(self);
  d->ownerHwnd = nullptr;
  f->minWidth = minWidth;
  f->minHeight = minHeight;
  d->sizeType = 1;
  d->prevSizeType = 0;
  // These 640 by 480 values stand if the system call fails to fill in the work area.
  RECT work{0, 0, 640, 480};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int left = (work.right - work.left - width) >> 1;
  const int top = (work.bottom - work.top - height) >> 1;
  if (!CreateWindowExW(0, u"Kestwin Frame", title ? title->GetBuffer() : u"", kFrameStyle, left, top, width, height,
                       nullptr, f->barMenu, nullptr, self))
    FRAME_FAIL();
  gFrameClass->pass("Setu"_fc, kFrameFlags, title);
  if (gClientClass) {
    f->mdiClient = FromWord<Obj*>(gClientClass->send("New "_fc));
    f->mdiClient->send("Setu"_fc);
  }
  if (!f->mdiClient) FRAME_FAIL();
  // The window layer sends no size on the first show: fit the client now.
  else self->send("fSyM"_fc, 0);
  // frameChildMade ignores children until this list exists. The two lists run in parallel: entry i
  // of disableCounts belongs to entry i of children.
  f->children = new TList;
  f->disableCounts = new TList;
  // The fixed help button of the tool bar, once a tool-bar class exists.
  if (ClassData* tb = SpineLookup("@tlb"_fc)) {
    TString buttons(18770, "GTbB"_fc);
    tb->send("TLAF"_fc, &buttons, 0);
    tb->send("TLEn"_fc, "TlHp"_fc, self);
  }
  return 0;
}

// Takes the frame out of the global names and the task list before the class tears the window
// down, so that nothing looks it up or calls it half gone.
void framePreDispose(Obj* self) {
  FrameData* f = F(self);
  Undefine("TRot"_fc, "AFrm"_fc);
  if (gWindFrame == self) gWindFrame = nullptr;
  Obj* bar = f->ownsMenu ? f->mainMenu : nullptr;
  if (bar) {
    Undefine("TRot"_fc, "AMMn"_fc);
    // Cleared before the bar is disposed of, so that a 'Mapo' or 'Mrpo' arriving during the
    // disposal finds no bar in frameMenuForward and is dropped.
    f->mainMenu = nullptr;
    bar->send("Dspo"_fc);
  }
  if (self->send("poTs"_fc, "Task"_fc)) self->send("poRm"_fc, "Task"_fc);
  gFrameClass->pass("PDsP"_fc);
  // A bare bar is destroyed with the window; one left over goes here.
  if (f->ownsMenu && !bar && f->barMenu) DestroyMenu(f->barMenu);
  f->barMenu = nullptr;
}

// Deletes the timer and lists only if frameSetup got as far as building the slice. The destructor
// is called by hand because the slice was made with placement new and its storage is not freed
// here.
intptr_t frameDispose(Obj* self) {
  if (SliceState(self, gFrameClass) & kSliceSetUp) {
    FrameData* f = F(self);
    delete f->flashTimer;
    delete f->children;
    delete f->disableCounts;
    f->~FrameData();
    SliceState(self, gFrameClass) |= kSliceTornDown;
  }
  return gFrameClass->pass("Dspo"_fc);
}

intptr_t frameOpen(Obj* self, int maximised) {
  gFrameOpenMaximised = maximised;
  if (D(self)->hwnd) SetActiveWindow(D(self)->hwnd);  // the layer's foreground is the active top-level
  return gFrameClass->pass("Open"_fc, maximised);
}

intptr_t frameClose(Obj* self, intptr_t reason) {
  if (Obj* c = F(self)->mdiClient) c->send("Clos"_fc, reason);
  return gFrameClass->pass("Clos"_fc, reason);
}

// Hiding is left to the class. Showing goes from the inside out: root pane first, then an iconic
// window is opened, then the window is shown, maximised if the last 'Open' asked for it. The
// result is that of ShowWindow, so it tells whether the window was visible before, not whether the
// call worked.
intptr_t frameShowHide(Obj* self, int show) {
  if (!show) return gFrameClass->pass("ShHd"_fc, show);
  WindowData* d = D(self);
  if (d->rootPane) d->rootPane->send("ShHd"_fc, 1);
  if (d->hwnd && IsIconic(d->hwnd)) windLogCall("frameShowHide", "OpenIcon", OpenIcon(d->hwnd) != 0);
  const intptr_t r = d->hwnd ? ShowWindow(d->hwnd, gFrameOpenMaximised ? SW_SHOWMAXIMIZED : SW_SHOWNA) : 0;
  if (Obj* c = F(self)->mdiClient) c->send("WIRg"_fc, 0, 1);
  return r;
}

// ---- Frame: children ------------------------------------------------------------------

void frameChildMade(Obj* self, Obj* child) {
  FrameData* f = F(self);
  if (!f->children) return;
  f->children->Add(W(child));
  f->disableCounts->Add(0);
}

// The client is kept in mdiClient and not in the lists, so it is handled first. For a child the
// same index is removed from both lists, which keeps them parallel; an unknown child changes
// nothing.
void frameChildGone(Obj* self, Obj* child) {
  FrameData* f = F(self);
  if (child == f->mdiClient) {
    f->mdiClient = nullptr;
    return;
  }
  if (!f->children) return;
  const int i = f->children->Find(W(child));
  if (i < 0) return;
  f->children->RemoveAt(i);
  f->disableCounts->RemoveAt(i);
}

// Counts visible children: kind 1 leaves out the floating ones, kind 2 takes only those, any other
// kind takes both. With two docked children, one of them minimised, and one floating, kind 1 gives
// 1, or 2 when countMinimised is set.
intptr_t frameChildCount(Obj* self, int kind, int countMinimised) {
  FrameData* f = F(self);
  intptr_t n = 0;
  for (int i = 0; f->children && i < f->children->Count(); ++i) {
    Obj* c = FromWord<Obj*>(f->children->At(i));
    HWND h = D(c)->hwnd;
    if (!h || !IsWindowVisible(h)) continue;
    // windowFlags carries window-style bits beside the flags of this library, which is why
    // WS_POPUP can be tested in it.
    const bool isFloating = (D(c)->windowFlags & WS_POPUP) != 0;
    if ((kind == 1 && isFloating) || (kind == 2 && !isFloating)) continue;
    if (IsIconic(h) && !countMinimised) continue;
    ++n;
  }
  return n;
}

intptr_t frameTopChild(Obj* self) {
  if (!F(self)->mdiClient || !gWindClientHwnd) return 0;
  return W(GetSpineObject(GetTopWindow(gWindClientHwnd)));
}

void frameModal(Obj* self, int show, Obj* child) { ChildModalBookkeeping(self, show, child); }

// Once the leading zombies are closed, a modal one still in the list is reported. A frame close
// that was put off is carried out here, and the waiter is signalled last.
void frameZombiesGone(Obj* self) {
  ChildCloseLeadingZombies();
  for (int i = 0; i < gWindZombies->Count(); ++i) {
    Obj* z = FromWord<Obj*>(gWindZombies->At(i));
    if (windIsModalTask(D(z)->windowFlags)) FRAME_FAIL();
  }
  if (gWindCloseFrameLater) {
    // Cleared before 'Clos' is sent, so that coming back here during the close does not start a
    // second one.
    gWindCloseFrameLater = 0;
    self->send("Clos"_fc, 0);
  }
  windSignalCloseWaiter();
}

intptr_t frameCloseChildren(Obj*, int force, int request) {
  Obj* m = WindMonitor();
  return m ? m->send("wMAA"_fc, 0, force ? acForce : 0, 0, request) : 0;
}

// The client picks the place, in clientPlace; without a client the answer is 0 and p is left as it
// was.
intptr_t frameReplace(Obj* self, Obj* child, TPoint* p, int stagger) {
  Obj* c = F(self)->mdiClient;
  return c ? c->send("cWRl"_fc, child, p, stagger) : 0;
}

intptr_t frameArrange(Obj* self, int kind) {
  Obj* c = F(self)->mdiClient;
  if (!c) return 0;
  switch (kind) {
    case 0: return c->send("cAIc"_fc);
    case 1: return c->send("cHTi"_fc);
    case 2: return c->send("cVTi"_fc);
    default: return c->send("cCas"_fc);
  }
}

// Fits the client window into the frame's client area less the insets. With an area 600 high, a
// top inset of 30, a bottom inset of 20 and an extra of 5, the client starts at 30 and is 600 - 25
// - 30 = 545 high.
intptr_t frameFitClient(Obj* self, int) {
  FrameData* f = F(self);
  if (!gWindClientHwnd || !D(self)->hwnd) return 0;
  RECT c{};
  GetClientRect(D(self)->hwnd, &c);
  const int left = f->clientInsetLeft, top = f->clientInsetTop;
  const int right = c.right - f->clientInsetRight;
  const int bottom = c.bottom - (f->clientInsetBottom + f->clientInsetBottomExtra);
  const UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER;  // the layer always sends WM_WINDOWPOSCHANGING
  const BOOL ok = SetWindowPos(gWindClientHwnd, HWND_TOP, left, top, right - left, bottom - top, flags);
  windLogCall("frameFitClient", "SetWindowPos", ok != 0);
  return ok;
}

// ---- Frame: menu bar, flashing, close box, keys ----------------------------------------

void frameDrawMenu(Obj* self, int now) {
  FrameData* f = F(self);
  f->menuBarDirty = 1;
  if (now && D(self)->hwnd && IsWindowVisible(D(self)->hwnd)) {
    windLogCall("frameDrawMenu", "DrawMenuBar", DrawMenuBar(D(self)->hwnd) != 0);
    f->menuBarDirty = 0;
  }
  if (f->menuBarDirty && !self->send("poTs"_fc, "Task"_fc)) self->send("poAd"_fc, "Task"_fc);
}

intptr_t frameTask(Obj* self) {
  intptr_t r = 0;
  if (F(self)->menuBarDirty && D(self)->hwnd) {
    r = DrawMenuBar(D(self)->hwnd);
    windLogCall("frameTask", "DrawMenuBar", r != 0);
  }
  // Cleared even if there was no window to draw. Leaving the task list afterwards makes this run
  // once for each batch of changes, until frameDrawMenu enters the frame again.
  F(self)->menuBarDirty = 0;
  self->send("poRm"_fc, "Task"_fc);
  return r;
}

void frameMenuForward(Obj* self, uint32_t sel, Obj* popup) {
  if (Obj* bar = F(self)->mainMenu) bar->send(sel, popup);
}
void frameAddPopup(Obj* self, Obj* popup) { frameMenuForward(self, "Mapo"_fc, popup); }
void frameRemovePopup(Obj* self, Obj* popup) { frameMenuForward(self, "Mrpo"_fc, popup); }

// Requests are counted and one timer serves them all. After two calls with on set, the first call
// to stop finds before at 2 and lets the flashing go on; the second finds 1, puts the caption back
// and deletes the timer.
void frameFlash(Obj* self, int on) {
  FrameData* f = F(self);
  if (on) {
    f->flashState = 2;
    if (!f->flashTimer) f->flashTimer = new TTimer(1000, self, "fAFT"_fc);
    ++f->flashRequests;
    return;
  }
  const int before = f->flashRequests--;
  if (before == 1 && f->flashTimer) {
    if (D(self)->hwnd) FlashWindow(D(self)->hwnd, 0);
    delete f->flashTimer;
    f->flashTimer = nullptr;
  }
}

void frameFlashTick(Obj* self) {
  FrameData* f = F(self);
  HWND h = D(self)->hwnd;
  if (!h) return;
  // The layer has no process-wide foreground: the thread's active window stands for it.
  if (f->flashState && GetActiveWindow()) {
    FlashWindow(h, 0);
    if (f->flashState == 2) {
      delete f->flashTimer;
      f->flashTimer = nullptr;
    }
  } else {
    FlashWindow(h, 1);
  }
}

intptr_t frameAppActive(Obj* self) { return F(self)->appActive; }

// The close box is on only if the frame itself is closable, no modal window is up, and each
// visible child is either closable or marked as not blocking. Hidden children and those without a
// window have no say.
intptr_t frameFixClose(Obj* self) {
  FrameData* f = F(self);
  bool on = (D(self)->windowFlags & wfClosable) && !gWindModal;
  for (int i = 0; on && f->children && i < f->children->Count(); ++i) {
    Obj* c = FromWord<Obj*>(f->children->At(i));
    if (!D(c)->hwnd || !IsWindowVisible(D(c)->hwnd)) continue;
    if (!(D(c)->windowFlags & (wfClosable | wfNoCloseBlock))) on = false;
  }
  return self->send("wFBX"_fc, on ? 1 : 0);
}

intptr_t frameEnableClose(Obj* self, int on) {
  WindowData* d = D(self);
  if (on) d->windowFlags |= wfClosable;
  else d->windowFlags &= ~wfClosable;
  // The flag alone does not decide: a modal window or a child can still hold the close box off, so
  // the state is worked out anew.
  return self->send("FFxC"_fc);
}

intptr_t frameNotBest(Obj*, TRect*) { return 0; }

void frameSpecial(Obj* self, int key, uint32_t) {
  if (key != 87) return;
  Obj* top = FromWord<Obj*>(self->send("WTCh"_fc));
  if (!top) return;
  top->send("PGWS"_fc, nullptr);
  top->send("PSWS"_fc, nullptr, D(top)->defaultPlacement, D(top)->defaultStateFlags);
}

void frameToolHit(Obj*, uint32_t id, Obj* item) {
  // The same identifier that frameSetup gives to the help button; hits on other buttons are
  // ignored.
  if (id != "TlHp"_fc || !item) return;
  Obj* root = FromWord<Obj*>(item->send("igrt"_fc));
  Obj* window = FromWord<Obj*>(item->send("igwd"_fc));
  Obj* work = window ? FromWord<Obj*>(window->send("WGWP"_fc)) : nullptr;
  if (root) root->send("RHpR"_fc, work, 0);
}

// ---- Frame: window messages -----------------------------------------------------------

void focusTopChild(Obj* self) {
  if (Obj* top = FromWord<Obj*>(self->send("WTCh"_fc))) top->send("WFnt"_fc);
}

// Raises the proposed size to the minimum, keeping the edge opposite the dragged one.
void limitSizing(const FrameData* f, WPARAM edge, RECT* r) {
  const int w = r->right - r->left < f->minWidth ? f->minWidth : r->right - r->left;
  const int h = r->bottom - r->top < f->minHeight ? f->minHeight : r->bottom - r->top;
  const bool left = edge == WMSZ_LEFT || edge == WMSZ_TOPLEFT || edge == WMSZ_BOTTOMLEFT;
  const bool right = edge == WMSZ_RIGHT || edge == WMSZ_TOPRIGHT || edge == WMSZ_BOTTOMRIGHT;
  const bool top = edge == WMSZ_TOP || edge == WMSZ_TOPLEFT || edge == WMSZ_TOPRIGHT;
  const bool bottom = edge == WMSZ_BOTTOM || edge == WMSZ_BOTTOMLEFT || edge == WMSZ_BOTTOMRIGHT;
  if (left) r->left = r->right - w;
  if (right) r->right = r->left + w;
  if (top) r->top = r->bottom - h;
  if (bottom) r->bottom = r->top + h;
}

intptr_t passProc(Obj*, UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
  return gFrameClass->pass("wPrc"_fc, msg, w, l, result);
}

// Returning 1 ends the message with *result as the answer. Returning 0 lets frameCallback go on to
// DefFrameProc. Cases that break go through the class's own 'wPrc' first, which then decides
// between the two.
intptr_t frameProc(Obj* self, UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
  FrameData* f = F(self);
  WindowData* d = D(self);
  LRESULT dummy = 0;
  // Lets the cases below write the result without testing for null.
  if (!result) result = &dummy;
  switch (msg) {
    case WM_DESTROY:
      PostQuitMessage(0);
      break;
    case WM_SIZE:
      if ((w == SIZE_RESTORED || w == SIZE_MAXIMIZED) && f->mdiClient) {
        self->send("fSyM"_fc, w == SIZE_MAXIMIZED ? 1 : 0);
        passProc(self, msg, w, l, result);
        // Must not return 0 here: DefFrameProc answers WM_SIZE by stretching the client over the
        // whole frame, which would undo the insets frameFitClient has just applied.
        return 1;
      }
      break;
    case WM_SETFOCUS:
      focusTopChild(self);
      break;
    case WM_QUERYENDSESSION:
      SetActiveWindow(d->hwnd);
      *result = 1;
      return 1;
    case WM_SETTINGCHANGE:
      // The port hears of the new settings before the draw styles are refreshed, and 'Rscl' goes
      // out last, so its receivers work with the refreshed styles.
      TransBlock("PSCh"_fc, "MSch"_fc);
      TextRefreshDrawstyles();
      TransBlock("Main"_fc, "Rscl"_fc);
      break;
    case WM_ACTIVATEAPP:
      f->appActive = int32_t(w);
      TransPost("PSCh"_fc, "SuRe"_fc, intptr_t(w));
      Thread()->CurReset();
      break;
    case WM_MOUSEACTIVATE:
      *result = MA_ACTIVATE;
      // With the 'BkgQ' option off, a click in the client area of an inactive frame only activates
      // it and is then discarded, so it cannot press something by accident. Clicks on the caption
      // or border still act.
      if (!ProgGetOption("BkgQ"_fc) && LOWORD(l) == HTCLIENT && (!f->appActive || !d->paneActive))
        *result = MA_ACTIVATEANDEAT;
      return 1;
    case WM_DISPLAYCHANGE:
      TextRefreshDrawstyles();
      TransBlock("Main"_fc, "Rscl"_fc);
      break;
    case WM_NCACTIVATE: {
      // The class handles the activation first, and only then is the front child given the focus;
      // the class's answer is kept for the return.
      const intptr_t handled = passProc(self, msg, w, l, result);
      focusTopChild(self);
      return handled;
    }
    case WM_SYSCOMMAND:
      // The low four bits of the command are used by the system and must be masked off: 0xF063 has
      // to match SC_CLOSE, 0xF060.
      switch (w & 0xFFF0) {
        case SC_CLOSE:
          if (!gWindModal) {
            uint32_t flags = 0;
            GetUserEvent(&flags);
            TransBlock("PrHk"_fc, "PrAu"_fc, 0);
            Quit(int(flags));
          }
          // Reported as handled even under a modal window, so the default handling never destroys
          // the frame; closing goes through Quit alone.
          return 1;
        case SC_MINIMIZE:
        case SC_MAXIMIZE:
          return 0;
        case SC_RESTORE: {
          // An empty userRect means there is no place to restore to, so the default handling uses
          // its own.
          if (d->userRect.Width() == 0 && d->userRect.Height() == 0) return 0;
          TRect r = d->userRect;
          self->send("WCtB"_fc, &r);
          RECT work{0, 0, 0, 0};
          SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
          // rcNormalPosition is counted from the corner of the work area, not of the screen. With
          // a 40-pixel bar along the top, a screen top of 100 becomes 60. The next step pulls a
          // window down if its top edge would lie above the work area.
          r.Offset(-work.left, -work.top);
          if (r.top < 0) r.Offset(0, -r.top);
          WINDOWPLACEMENT wp{};
          wp.length = sizeof wp;
          GetWindowPlacement(d->hwnd, &wp);
          wp.rcNormalPosition = RECT{r.left, r.top, r.right, r.bottom};
          wp.showCmd = SW_SHOW;
          windLogCall("frameProc", "SetWindowPlacement", SetWindowPlacement(d->hwnd, &wp) != 0);
          // Not reported as handled: DefFrameProc still has to carry out the restore, now with the
          // rectangle just stored.
          return 0;
        }
        default:
          break;
      }
      break;
    case WM_SIZING:
      // The rectangle behind l is changed in place, which is how WM_SIZING takes a corrected size.
      if (l) limitSizing(f, w, reinterpret_cast<RECT*>(l));
      break;
    case WM_DESTROYCLIPBOARD:
      TransBlock("PClp"_fc, "DtCl"_fc);
      break;
    default:
      break;
  }
  return passProc(self, msg, w, l, result);
}

void FrameClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<frameSetup>);
  ModDefine(c, "PDsP"_fc, Hnd<framePreDispose>);
  ModDefine(c, "Dspo"_fc, Hnd<frameDispose>);
  ModDefine(c, "Open"_fc, Hnd<frameOpen>);
  ModDefine(c, "Clos"_fc, Hnd<frameClose>);
  ModDefine(c, "ShHd"_fc, Hnd<frameShowHide>);
  ModDefine(c, "wPrc"_fc, Hnd<frameProc>);
  ModDefine(c, "WChM"_fc, Hnd<frameChildMade>);
  ModDefine(c, "WChD"_fc, Hnd<frameChildGone>);
  ModDefine(c, "WChC"_fc, Hnd<frameChildCount>);
  ModDefine(c, "WTCh"_fc, Hnd<frameTopChild>);
  ModDefine(c, "WMzC"_fc, Hnd<frameModal>);
  ModDefine(c, "fCZs"_fc, Hnd<frameZombiesGone>);
  ModDefine(c, "CMdi"_fc, Hnd<frameCloseChildren>);
  ModDefine(c, "cWRl"_fc, Hnd<frameReplace>);
  ModDefine(c, "FrAr"_fc, Hnd<frameArrange>);
  ModDefine(c, "fSyM"_fc, Hnd<frameFitClient>);
  ModDefine(c, "WDMe"_fc, Hnd<frameDrawMenu>);
  ModDefine(c, "Task"_fc, Hnd<frameTask>);
  ModDefine(c, "Mapo"_fc, Hnd<frameAddPopup>);
  ModDefine(c, "Mrpo"_fc, Hnd<frameRemovePopup>);
  ModDefine(c, "WAFl"_fc, Hnd<frameFlash>);
  ModDefine(c, "fAFT"_fc, Hnd<frameFlashTick>);
  ModDefine(c, "FAac"_fc, Hnd<frameAppActive>);
  ModDefine(c, "FFxC"_fc, Hnd<frameFixClose>);
  ModDefine(c, "WECl"_fc, Hnd<frameEnableClose>);
  ModDefine(c, "wBRt"_fc, Hnd<frameNotBest>);
  ModDefine(c, "Spcl"_fc, Hnd<frameSpecial>);
  ModDefine(c, "TLHt"_fc, Hnd<frameToolHit>);
  WNDCLASS wc{0, frameCallback, u"Kestwin Frame"};
  if (!RegisterClassW(&wc)) FRAME_FAIL();
}

void FrameBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@frm"_fc, 1, sizeof(FrameData), FrameClassBuild, &gFrameClass);
}
Obj* gFrameBoot = MakeBoot("@wnd"_fc, FrameBootProc);

// ---- Client --------------------------------------------------------------------------

intptr_t clientSetup(Obj* self) {
  WindowData* d = D(self);
  d->ownerHwnd = gWindFrame ? D(gWindFrame)->hwnd : nullptr;
  d->sizeType = 1;
  d->prevSizeType = 0;
  // No window menu is kept by the system, and the first MDI child gets the identifier 0x4000, with
  // later ones counting up from there.
  ClientCreate rec{{nullptr, 0x4000}, self};
  HWND h = CreateWindowExW(0, u"KESTRUM_MDICLIENT", u"", kClientStyle, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, d->ownerHwnd, nullptr, nullptr, &rec);
  if (!h) FRAME_FAIL();
  gWindClientHwnd = h;
  gClientClass->pass("Setu"_fc, 0, 0);
  self->send("poAd"_fc, "PSCh"_fc);
  if (Obj* root = D(self)->rootPane) root->send("ShHd"_fc, 1);
  return 0;
}

void clientPreDispose(Obj* self) {
  gClientClass->pass("PDsP"_fc);
  // Lets go of the frame's pointer only if it still names this client, so that another client's
  // entry is not wiped.
  if (gWindFrame && F(gWindFrame)->mdiClient == self) F(gWindFrame)->mdiClient = nullptr;
  gWindClientHwnd = nullptr;
}

intptr_t clientProc(Obj*, UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
  if (msg == WM_PARENTNOTIFY) {
    gFrameNotifyTopChild = gWindFrame ? FromWord<Obj*>(gWindFrame->send("WTCh"_fc)) : nullptr;
    const UINT event = LOWORD(w);
    const bool click = event == WM_LBUTTONDOWN || event == WM_RBUTTONDOWN || event == WM_MBUTTONDOWN;
    // A mouse click that arrives while messages are being handled within other messages is
    // answered with 0 here and gets no further.
    if ((click && Thread()->MsgDepth() > 1) || !UserLoggedIn) {
      if (result) *result = 0;
      return 1;
    }
  }
  return gClientClass->pass("wPrc"_fc, msg, w, l, result);
}

void clientErase(Obj*, TGraf* graf, TRgn* rgn) {
  if (!graf || !rgn) return;
  // Colour 43 inside the region only: clip to it, fill its box, restore the clip.
  TRgn oldClip;
  const bool hadClip = graf->GetClipRgn(&oldClip) == 0;
  TRgn clip;
  clip.Union(*rgn);
  // Keeps the fill inside whatever clip the caller had set, not just inside the region.
  if (hadClip) clip.Intersect(oldClip);
  graf->SetClipRgn(&clip);
  TRect box;
  rgn->GetBox(&box);
  graf->FillRect(box, 43);
  graf->SetClipRgn(hadClip ? &oldClip : nullptr);
}

intptr_t clientSettings(Obj* self) { return self->send("WIRg"_fc, 0, 1); }

// Posted, not sent: the arranging happens after the current work, and the result only tells
// whether the message was queued.
intptr_t clientPost(Obj* self, UINT msg, WPARAM w) {
  return PostMessage(D(self)->hwnd, msg, w, 0);
}
intptr_t clientIcons(Obj* self) { return clientPost(self, WM_MDIICONARRANGE, 0); }
intptr_t clientTileH(Obj* self) { return clientPost(self, WM_MDITILE, MDITILE_HORIZONTAL); }
intptr_t clientTileV(Obj* self) { return clientPost(self, WM_MDITILE, MDITILE_VERTICAL); }

// The child windows of the client from the top of the Z-order.
HWND firstChild(Obj* self) { return GetTopWindow(D(self)->hwnd); }

// Walks from the bottom of the Z-order to the top, so each window lies below and to the right of
// the one it covers and the captions stay visible. Sizes are kept. In an area of 400 by 300,
// windows of 300 by 200 go to 0, 20 and so on up to 100; at 120 the seventh would overflow and
// starts again at 0.
intptr_t clientCascade(Obj* self) {
  TRect area;
  self->send("WGRt"_fc, &area);
  HWND h = firstChild(self);
  if (!h) return 0;
  while (HWND below = GetWindow(h, GW_HWNDNEXT)) h = below;  // the bottom one
  int x = 0, y = 0;
  for (; h; h = GetWindow(h, GW_HWNDPREV)) {
    if (!GetSpineObject(h) || !IsWindowVisible(h) || IsIconic(h)) continue;
    RECT b{};
    GetWindowRect(h, &b);
    const int w = b.right - b.left, ht = b.bottom - b.top;
    if (x + w > area.Width() || y + ht > area.Height()) x = y = 0;
    windLogCall("clientCascade", "MoveWindow", MoveWindow(h, x, y, w, ht, 1) != 0);
    x += kSlotStep;
    y += kSlotStep;
  }
  return 0;
}

// The non-client size of a window: a 100 x 100 client rectangle to bounds.
TPoint nonClient(Obj* w) {
  TRect r(0, 0, 100, 100);
  w->send("WCtB"_fc, &r);
  return TPoint{r.Width() - 100, r.Height() - 100};
}

// Chooses the place of a new child and writes it to *p. With stagger it goes one step down and
// right of the topmost suitable child; if there is none, or without stagger, it takes the emptiest
// slot on a diagonal. Without p or child nothing is changed.
intptr_t clientPlace(Obj* self, Obj* child, TPoint* p, int stagger) {
  if (!p || !child) return W(p);
  if (stagger) {
    for (HWND h = firstChild(self); h; h = GetWindow(h, GW_HWNDNEXT)) {
      Obj* o = GetSpineObject(h);
      if (!o) {
        FRAME_FAIL();
        continue;
      }
      if (o == child || (D(o)->windowFlags & wfNoStagger) || !IsWindowVisible(h) || IsIconic(h)) continue;
      TRect r;
      o->send("WGRt"_fc, &r);
      *p = TPoint{r.left + kSlotStep, r.top + kSlotStep};
      return W(p);
    }
  }
  TRect area, own;
  self->send("WGRt"_fc, &area);
  child->send("WGRt"_fc, &own);
  child->send("WCtB"_fc, &own);
  // Counts the diagonal slots at which the child still fits. In an area of 800 by 600 a child of
  // 500 by 400 has 16 across and 11 down, so n is 11. A child much larger than the area gives n
  // below 1 and stays with slot 0.
  const int nx = (area.Width() - own.Width()) / kSlotStep + 1;
  const int ny = (area.Height() - own.Height()) / kSlotStep + 1;
  const int n = nx < ny ? nx : ny;
  int slot = 0;
  if (n >= 1 && gWindFrame) {
    const TList* kids = F(gWindFrame)->children;
    int fewest = -1;
    for (int i = 0; i < n; ++i) {
      int at = 0;
      for (int k = 0; kids && k < kids->Count(); ++k) {
        Obj* o = FromWord<Obj*>(kids->At(k));
        HWND h = D(o)->hwnd;
        if (o == child || (D(o)->windowFlags & WS_POPUP) || !h || !IsWindowVisible(h) || IsIconic(h)) continue;
        TRect b;
        o->send("WGRt"_fc, &b);
        o->send("WCtB"_fc, &b);
        const int dx = b.left - kSlotStep * i, dy = b.top - kSlotStep * i;
        // A window occupies a slot if its corner lies within half a step of it on both axes: one
        // at 45, 38 counts for slot 2 at 40, 40. The half-open range keeps it from counting for
        // two slots.
        if (dx >= -10 && dx < 10 && dy >= -10 && dy < 10) ++at;
      }
      if (at == 0) {
        slot = i;
        fewest = 0;
        break;
      }
      // The strict comparison lets the earliest of equally full slots win; -1 means that no slot
      // has been counted yet.
      if (fewest < 0 || at < fewest) {
        fewest = at;
        slot = i;
      }
    }
  }
  // Adds the child's whole border and caption size to the slot. With 8 by 27 of these, slot 3
  // gives 68, 87.
  const TPoint nc = nonClient(child);
  *p = TPoint{kSlotStep * slot + nc.x, kSlotStep * slot + nc.y};
  return W(p);
}

void ClientClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<clientSetup>);
  ModDefine(c, "PDsP"_fc, Hnd<clientPreDispose>);
  ModDefine(c, "wPrc"_fc, Hnd<clientProc>);
  ModDefine(c, "wEra"_fc, Hnd<clientErase>);
  ModDefine(c, "MSch"_fc, Hnd<clientSettings>);
  ModDefine(c, "cAIc"_fc, Hnd<clientIcons>);
  ModDefine(c, "cHTi"_fc, Hnd<clientTileH>);
  ModDefine(c, "cVTi"_fc, Hnd<clientTileV>);
  ModDefine(c, "cCas"_fc, Hnd<clientCascade>);
  ModDefine(c, "cWRl"_fc, Hnd<clientPlace>);
  WNDCLASS wc{};
  // Builds on the system's MDI client class: its record is copied, its procedure kept in
  // gMdiClientProc for clientCallback to fall back on, and the copy registered under a new name.
  // Without that procedure the client could not work, so a failure ends here with nothing
  // registered.
  if (!GetClassInfoW(nullptr, u"MDICLIENT", &wc)) {
    FRAME_FAIL();
    return;
  }
  gMdiClientProc = wc.lpfnWndProc;
  wc.lpfnWndProc = clientCallback;
  wc.lpszClassName = u"KESTRUM_MDICLIENT";
  if (!RegisterClassW(&wc)) FRAME_FAIL();
}

void ClientBootProc(Obj* boot, ClassData* parent) {
  // The slice size is 0: the client keeps no data of its own and uses the window slice and the
  // globals.
  ModBootClass(boot, parent, "@clt"_fc, 1, 0, ClientClassBuild, &gClientClass);
}
Obj* gClientBoot = MakeBoot("@wnd"_fc, ClientBootProc);

}  // namespace
