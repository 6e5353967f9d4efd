// Child windows: MDI and floating children, their own window classes, modal children with
// their nested loops, the frame's modal bookkeeping and the close protocol with zombies.
#include <cstdio>
#include <new>

#include "facade/mdi.h"
#include "spine/progstate.h"
#include "spine/threads.h"

// Creates child windows, either inside the frame's MDI client or floating with WS_POPUP, and takes
// them through opening, modality and closing. 'cCrt' sets the window up and adds its pane; for a
// modal task it also opens the window and runs a message loop until the zombie flag is set. The
// closing selectors meet in childCloseTasks, where the root pane can refuse before any state
// changes. Modality is shared between gWindModal, the prevModal links behind it and the frame's
// disable counts, whose entries stand at the same index as its children.
ClassData* gChildClass = nullptr;
int32_t gChildClassCounter = 0;

ChildData* ChildDataOf(ModuleData* child) { return SliceOf<ChildData>(child, gChildClass); }
bool IsChildObj(ModuleData* obj) { return obj && gChildClass && IsKindOf(obj, gChildClass); }

namespace {

#define CHILD_FAIL() ::Debug("facade/child", __LINE__)

using Obj = ModuleData;

constexpr int32_t kDefaultIcon = 20676;
constexpr intptr_t kOpenRefused = -4002;

intptr_t W(const void* p) { return reinterpret_cast<intptr_t>(p); }
ChildData* C(Obj* o) { return ChildDataOf(o); }
WindowData* D(Obj* o) { return WindowDataOf(o); }
FrameData* F(Obj* o) { return FrameDataOf(o); }

bool floating(Obj* self) { return (D(self)->windowFlags & WS_POPUP) != 0; }
// Needs a live window handle and a client window too, so it is false before creation and after
// destruction.
bool mdiChild(Obj* self) { return !floating(self) && gWindClientHwnd && D(self)->hwnd; }

LRESULT childCallback(HWND h, UINT m, WPARAM w, LPARAM l) {
  Thread()->CurActive();
  const bool isMdi = (GetWindowLongPtr(h, GWL_STYLE) & WS_CHILD) != 0;
  Obj* o = GetSpineObject(h);
  // Until WM_CREATE the window has no object, and earlier messages go to the default procedure. A
  // floating window gets the object itself as its parameter; an MDI child gets an MDICREATESTRUCT
  // that carries it in lParam. Storing the handle here makes it available before the create call
  // returns.
  if (m == WM_CREATE) {
    void* param = reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams;
    if (isMdi) o = param ? reinterpret_cast<Obj*>(static_cast<MDICREATESTRUCTW*>(param)->lParam) : nullptr;
    else o = static_cast<Obj*>(param);
    if (o) {
      D(o)->hwnd = h;
      SetSpineObject(h, o);
    }
  }
  LRESULT r = 0;
  // The object sees the message first; a nonzero answer means that r is the final result.
  if (o && o->send("wPrc"_fc, m, w, l, &r)) return r;
  return isMdi ? DefMDIChildProc(h, m, w, l) : DefWindowProc(h, m, w, l);
}

// Registers the child's own window class: at most kChildClassTries names, then a report.
bool registerClass(ChildData* c, int32_t iconId) {
  for (int tries = 0; tries < kChildClassTries; ++tries) {
    char name[64];
    // The counter advances on every try, so a name that was refused is not tried again.
    std::snprintf(name, sizeof name, "Kestwin Child %d %d", int(gChildClassCounter++), int(iconId));
    TString wide;
    for (const char* p = name; *p; ++p) wide.Append(char16_t(*p));
    WNDCLASS wc{CS_HREDRAW | CS_VREDRAW, childCallback, wide.GetBuffer()};
    if (RegisterClassW(&wc)) {
      *c->className = wide;
      return true;
    }
  }
  CHILD_FAIL();
  return false;
}

// ---- Setup and disposal ---------------------------------------------------------------

intptr_t childSetup(Obj* self, uint32_t flags, const TString* title, int32_t iconId) {
  ChildData* c = new (C(self)) ChildData();
  SliceState(self, gChildClass) |= kSliceSetUp;
  WindowData* d = D(self);
  // Without a frame there is no MDI client to live in, so the window has to float.
  if (!gWindFrame) flags |= WS_POPUP;
  if (!d->clientHwnd && gWindFrame && gWindFrame != self) d->clientHwnd = gWindClientHwnd;
  c->icon = new TIcon(iconId);
  if (!c->icon->IsLoaded()) c->icon->Load(kDefaultIcon);
  c->className = new TString;
  const bool registered = registerClass(c, iconId);
  // An empty name records that nothing was registered, and childPreDispose then skips the
  // unregistering.
  if (!registered) c->className->Clear();
  d->sizeType = 1;
  d->prevSizeType = 0;
  const char16_t* name = title ? title->GetBuffer() : u"";
  if (registered && (flags & WS_POPUP)) {
    // With no button to minimize, maximize or close, the system menu is dropped as well.
    if (!(flags & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | wfClosable))) flags &= ~WS_SYSMENU;
    d->ownerHwnd = gWindFrame ? D(gWindFrame)->hwnd : nullptr;
    // Popup positions are screen coordinates, so the point 10, 10 of the client area is converted
    // first.
    POINT at{10, 10};
    if (gWindClientHwnd) ClientToScreen(gWindClientHwnd, &at);
    const DWORD ex = WS_EX_DLGMODALFRAME | ((flags & wfTopmost) ? WS_EX_TOPMOST : 0);
    // Only the upper 16 bits of flags go to Windows as style; the lower bits are kept from it. The
    // last argument is the object that childCallback picks up.
    if (!CreateWindowExW(ex, c->className->GetBuffer(), name, (flags & 0xFFFF0000u) & ~WS_CHILD, at.x, at.y, 300,
                         300, d->ownerHwnd, nullptr, nullptr, self))
      CHILD_FAIL();
  } else if (registered) {
    d->ownerHwnd = gWindClientHwnd;
    if (!CreateMDIWindowW(c->className->GetBuffer(), name, (flags & 0xFFFF0000u) | WS_CHILD, CW_USEDEFAULT,
                          CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, gWindClientHwnd, nullptr, W(self))) {
      CHILD_FAIL();
    } else if (gWindFrame) {
      TPoint p;
      // The frame chooses the place, while the size that Windows gave the window is kept.
      gWindFrame->send("cWRl"_fc, self, &p, 0);
      TRect r;
      self->send("WGRt"_fc, &r);
      r.MoveTo(p.x, p.y);
      self->send("WSRx"_fc, &r, 0x08);
    }
  }
  gChildClass->pass("Setu"_fc, flags, title);
  // childCallback stored the handle during WM_CREATE, so a null handle here means that no window
  // came into being.
  return d->hwnd ? 0 : -1;
}

void childPreDispose(Obj* self) {
  ChildData* c = C(self);
  // Every outside reference to this child is dropped before the base takes the window down; an
  // open modal child hands gWindModal back to the one before it.
  if (gWindFrame) gWindFrame->send("WChD"_fc, self);
  gWindZombies->Remove(W(self));
  if (gWindModal == self) gWindModal = c->prevModal;
  if (gFrameNotifyTopChild == self) gFrameNotifyTopChild = nullptr;
  gChildClass->pass("PDsP"_fc);
  // Must follow the pass, since Windows refuses to unregister a class while a window of it still
  // exists.
  if (c->className && c->className->Length())
    windLogCall("childPreDispose", "UnregisterClass", UnregisterClassW(c->className->GetBuffer(), nullptr) != 0);
  delete c->titleCopy;
  delete c->icon;
  delete c->className;
  // Cleared so that a repeated call deletes nothing twice.
  c->titleCopy = nullptr;
  c->icon = nullptr;
  c->className = nullptr;
}

intptr_t childDispose(Obj* self) {
  if (SliceState(self, gChildClass) & kSliceSetUp) {
    ChildData* c = C(self);
    // Hiding normally frees this list in ChildModalBookkeeping; this covers a child that is
    // disposed of while it still holds one.
    delete c->disabledWindows;
    c->~ChildData();
    SliceState(self, gChildClass) |= kSliceTornDown;
  }
  return gChildClass->pass("Dspo"_fc);
}

// ---- Creation -------------------------------------------------------------------------

struct CreateArgs {
  // The arguments live on childCreate's stack and createBody gets just their address, so they must
  // not be used once childCreate has returned.
  Obj* self;
  uint32_t flags;
  const TString* title;
  int32_t iconId;
  ClassData* paneClass;
  intptr_t words[6];
};

intptr_t createBody(const intptr_t* w) {
  const CreateArgs* a = reinterpret_cast<const CreateArgs*>(w[0]);
  Obj* self = a->self;
  // A failed setup disposes of the child at once and yields 0, so the caller must not use it
  // afterwards.
  if (self->send("Setu"_fc, a->flags, a->title, a->iconId) != 0) {
    CHILD_FAIL();
    self->send("Dspo"_fc);
    return 0;
  }
  Obj* pane = FromWord<Obj*>(self->send("WAPn"_fc, a->paneClass, a->words[0], a->words[1], a->words[2],
                                        a->words[3], a->words[4], a->words[5]));
  if (!pane) CHILD_FAIL();
  if (a->title) C(self)->titleCopy = new TString(*a->title);
  if (gWindFrame) gWindFrame->send("WChM"_fc, self);
  // An ordinary child returns its pane here, not yet opened. The rest is for modal tasks, whose
  // result is an error from opening or 0.
  if (!windIsModalTask(D(self)->windowFlags)) return W(pane);
  const intptr_t opened = pane ? pane->send("Open"_fc) : self->send("Open"_fc);
  // An answer of 1 becomes kOpenRefused; other nonzero answers are returned unchanged, and 0 lets
  // the loop start.
  if (opened == 1) return kOpenRefused;
  if (opened) return opened;
  Thread()->TaskSched(0, self, "cCTk"_fc, 0, 1);
  WindowData* d = D(self);
  // Both loops handle messages until the zombie flag is set from elsewhere. The one without
  // wfRecurse runs inside the lifetime of a TMsgSetTop, which ends with the block.
  if (d->windowFlags & wfRecurse) {
    self->send("WMRc"_fc, 1);
    while (!d->zombie) Thread()->MsgBlock(0);
  } else {
    TMsgSetTop top(0);
    while (!d->zombie) Thread()->MsgBlock(0);
  }
  return 0;
}

intptr_t childCreate(Obj* self, uint32_t flags, const TString* title, int32_t iconId, ClassData* paneClass,
                     intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5, intptr_t a6) {
  CreateArgs args{self, flags, title, iconId, paneClass, {a1, a2, a3, a4, a5, a6}};
  const intptr_t words[1] = {W(&args)};
  if (!windIsModalTask(flags)) return createBody(words);
  // W(self) is the key of the task; childCloseResult names the same key when it ends the task with
  // a value.
  return Thread()->TaskCall(W(self), createBody, W(&args));
}

intptr_t childClassCreate(Obj* cls, uint32_t flags, const TString* title, int32_t iconId, ClassData* paneClass,
                          intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4, intptr_t a5, intptr_t a6) {
  Obj* child = FromWord<Obj*>(cls->send("New "_fc));
  return child ? child->send("cCrt"_fc, flags, title, iconId, paneClass, a1, a2, a3, a4, a5, a6) : 0;
}

// ---- Close protocol -------------------------------------------------------------------

intptr_t childCloseTasks(Obj* self, intptr_t reason, int close) {
  // A nonzero close shuts the window for good, while 0 only hides it. A second call during a real
  // close returns 0 at once.
  WindowData* d = D(self);
  if (d->closing) return 0;
  // A nonzero answer from the root pane stops the close. closing is set only after this, so a
  // refused close can be tried again.
  if (d->rootPane)
    if (intptr_t r = d->rootPane->send("IWCl"_fc, reason)) return r;
  if (close) d->closing = 1;
  if (windIsModalTask(d->windowFlags) && d->zombie) {
    // Ordinary zombies ahead of this one are closed first, which should leave it at the head of
    // the list; anything else is reported.
    ChildCloseLeadingZombies();
    if (FromWord<Obj*>(gWindZombies->At(0)) != self) CHILD_FAIL();
    bool otherModal = false;
    for (int i = 0; i < gWindZombies->Count(); ++i) {
      Obj* z = FromWord<Obj*>(gWindZombies->At(i));
      if (z != self && windIsModalTask(D(z)->windowFlags)) otherModal = true;
    }
    // The frame is told only after the last modal zombie; the message is posted, so it is handled
    // after the present call.
    if (!otherModal && gWindFrame) gWindFrame->post("fCZs"_fc);
  }
  if (d->zombie) {
    gWindZombies->Remove(W(self));
    d->zombie = 0;
  }
  if (!close) {
    // The window is hidden and closing stays 0, so it can be shown again.
    self->send("ShHd"_fc, 0);
  } else if (gChildClass->pass("Clos"_fc, reason) != 0) {
    CHILD_FAIL();
  }
  return 0;
}

intptr_t childClose(Obj* self, intptr_t reason) {
  if (windIsModalTask(D(self)->windowFlags)) CHILD_FAIL();  // such a window closes with 'ClRe'
  return self->send("cCTk"_fc, reason, 1);
}

intptr_t childCloseFake(Obj* self, intptr_t reason) { return self->send("cCTk"_fc, reason, 0); }

intptr_t childCloseResult(Obj* self, intptr_t value, intptr_t reason) {
  if (!windIsModalTask(D(self)->windowFlags)) {
    // For a window that is not a modal task the call is reported and treated as an ordinary close,
    // and value is dropped.
    CHILD_FAIL();
    return self->send("cCTk"_fc, reason, 1);
  }
  // A refusal returns before TaskExit, so the task goes on running with its window.
  if (intptr_t r = self->send("cCTk"_fc, reason, 1)) return r;
  Thread()->TaskExit(W(self), value);
  return 0;
}

intptr_t childIsModal(Obj* self) { return (D(self)->windowFlags & wfModal) ? 1 : 0; }

// ---- Showing, hiding and order --------------------------------------------------------

// After this child was hidden or sent behind: the next visible, enabled child is activated.
void activateNext(Obj* self) {
  // Acts only if the frame regards this child as its top one; hiding a child further back must not
  // move the activation.
  if (!gWindFrame || FromWord<Obj*>(gWindFrame->send("WTCh"_fc)) != self) return;
  HWND h = D(self)->hwnd;
  for (HWND n = GetWindow(h, GW_HWNDNEXT); n; n = GetWindow(n, GW_HWNDNEXT)) {
    // Skips windows without an object and those that are hidden or disabled. If none is left, the
    // activation stays as it is.
    if (!GetSpineObject(n) || !IsWindowVisible(n) || !IsWindowEnabled(n)) continue;
    const UINT keep = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE;
    windLogCall("activateNext", "SetWindowPos", SetWindowPos(h, HWND_TOP, 0, 0, 0, 0, keep) != 0);
    SendMessage(gWindClientHwnd, WM_MDIACTIVATE, WPARAM(n), 0);
    return;
  }
}

intptr_t childShowHide(Obj* self, int show) {
  const intptr_t r = gChildClass->pass("ShHd"_fc, show);
  if (gWindFrame) gWindFrame->send("WMzC"_fc, show != 0 ? 1 : 0, self, C(self));
  // Follows 'WMzC', so windows the frame enables in answer to it are already candidates;
  // activateNext passes over disabled ones.
  if (!show) activateNext(self);
  if (gWindFrame) {
    gWindFrame->send(show ? "WChS"_fc : "WChH"_fc, self);
    gWindFrame->send("FFxC"_fc);
  }
  return r;
}

intptr_t childBehind(Obj* self) {
  if (gWindFrame) gWindFrame->send("WMzC"_fc, 0, self, C(self));
  // Must come before the pass: activateNext searches below this window, and once it is at the back
  // there is nothing below it.
  activateNext(self);
  return gChildClass->pass("WBhd"_fc);
}

void childReplace(Obj* self) {
  if (floating(self) || !gWindFrame) return;
  TPoint p;
  gWindFrame->send("cWRl"_fc, self, &p, 0);
  TRect r;
  self->send("WGRt"_fc, &r);
  r.MoveTo(p.x, p.y);
  self->send("WSRt"_fc, &r);
}

intptr_t childDestroyOS(Obj* self) {
  WindowData* d = D(self);
  if (floating(self) || !d->hwnd || !IsWindow(d->hwnd) || !gWindClientHwnd) return gChildClass->pass("wDOS"_fc);
  // An MDI child has to be destroyed by its client window, which keeps track of its children.
  // Floating windows and handles that are no longer valid take the base path.
  SendMessage(gWindClientHwnd, WM_MDIDESTROY, WPARAM(d->hwnd), 0);
  d->hwnd = nullptr;
  return 0;
}

intptr_t childExemption(Obj* self, int set, int32_t value) {
  // Serves as setter and getter in one: with set 0 the value is ignored and the present one
  // returned.
  if (set) C(self)->closeExemption = value;
  return C(self)->closeExemption;
}

intptr_t childSetName(Obj* self, const TString* title) {
  const intptr_t r = gChildClass->pass("WSNa"_fc, title);
  if (gWindFrame) gWindFrame->send("WChN"_fc, self, title);
  return r;
}

void childBehindEnabled(Obj* self) {
  if (!mdiChild(self)) return;
  HWND me = D(self)->hwnd;
  HWND tracked = nullptr;
  // Looks for the last window in the unbroken run of enabled ones at the top. With A and B
  // enabled, C disabled and this window below them, B is found and this window goes right behind
  // it. If this window is already in that run, or the topmost window is disabled, nothing moves.
  for (HWND h = GetTopWindow(gWindClientHwnd); h && IsWindowEnabled(h); h = GetWindow(h, GW_HWNDNEXT)) {
    if (tracked == me) break;
    tracked = h;
  }
  if (!tracked || tracked == me) return;
  const UINT keep = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE;
  windLogCall("childBehindEnabled", "SetWindowPos", SetWindowPos(me, tracked, 0, 0, 0, 0, keep) != 0);
}

// ---- Window messages ------------------------------------------------------------------

intptr_t childProc(Obj* self, UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
  WindowData* d = D(self);
  LRESULT dummy = 0;
  if (!result) result = &dummy;
  switch (msg) {
    case WM_MOUSEACTIVATE: {
      *result = MA_ACTIVATE;
      // Decides whether a click in the client area only activates the window. It is swallowed if
      // the frame answers 0 to 'FAac', if an MDI child is not the frame's current top child, or if
      // a floating window has no active pane. The 'BkgQ' option turns this off.
      if (!ProgGetOption("BkgQ"_fc) && LOWORD(l) == HTCLIENT) {
        bool eat;
        if (gWindFrame && !gWindFrame->send("FAac"_fc)) eat = true;
        else if (!floating(self)) eat = (gWindFrame && !gWindFrame->send("wAct"_fc)) || gFrameNotifyTopChild != self;
        else eat = d->paneActive == 0;
        if (eat) {
          *result = MA_ACTIVATEANDEAT;
          UserLogin();
        }
      }
      return 1;
    }
    case WM_NCCALCSIZE:
      if (w) {
        auto* p = reinterpret_cast<NCCALCSIZE_PARAMS*>(l);
        RECT old{};
        // For a child window the proposed rectangle is in the parent's client coordinates, so the
        // old corner is converted before the two are compared.
        GetWindowRect(d->hwnd, &old);
        POINT at{old.left, old.top};
        if (HWND parent = GetParent(d->hwnd); parent && (GetWindowLongPtr(d->hwnd, GWL_STYLE) & WS_CHILD))
          ScreenToClient(parent, &at);
        TRgn upd;
        GetUpdateRgn(d->hwnd, upd.Handle(), 0);
        const bool moved = at.x != p->rgrc[0].left || at.y != p->rgrc[0].top;
        LONG_PTR style = GetClassLongPtrW(d->hwnd, GCL_STYLE);
        // Full redraw on resizing is requested only if the corner moved or an update is pending.
        // Otherwise the flags are cleared and Windows can keep the pixels already shown.
        style = (moved || !upd.IsEmpty()) ? (style | CS_HREDRAW | CS_VREDRAW) : (style & ~LONG_PTR(CS_HREDRAW | CS_VREDRAW));
        // This style belongs to the window class, not to the window; it can differ between
        // children because registerClass gives each its own class.
        SetClassLongPtrW(d->hwnd, GCL_STYLE, style);
        *result = floating(self) ? DefWindowProc(d->hwnd, msg, w, l) : DefMDIChildProc(d->hwnd, msg, w, l);
        return 1;
      }
      break;
    case WM_SYSCOMMAND:
      // The low four bits of a system command are used by Windows itself and must be masked out.
      // The default procedure runs first because it reorders the windows, and 'cBEn' then corrects
      // this window's place.
      if (!floating(self) && ((w & 0xFFF0) == SC_MINIMIZE || (w & 0xFFF0) == SC_NEXTWINDOW)) {
        gChildClass->pass("wPrc"_fc, msg, w, l, result);
        *result = DefMDIChildProc(d->hwnd, msg, w, l);
        self->send("cBEn"_fc);
        return 1;
      }
      break;
    default:
      break;
  }
  return gChildClass->pass("wPrc"_fc, msg, w, l, result);
}

void ChildClassBuild(ClassData* c) {
  ModDefine(c, "cCrt"_fc, Hnd<childCreate>);
  ModDefine(c, "Setu"_fc, Hnd<childSetup>);
  ModDefine(c, "PDsP"_fc, Hnd<childPreDispose>);
  ModDefine(c, "Dspo"_fc, Hnd<childDispose>);
  ModDefine(c, "wPrc"_fc, Hnd<childProc>);
  ModDefine(c, "Clos"_fc, Hnd<childClose>);
  ModDefine(c, "ClFk"_fc, Hnd<childCloseFake>);
  ModDefine(c, "ClRe"_fc, Hnd<childCloseResult>);
  ModDefine(c, "cCTk"_fc, Hnd<childCloseTasks>);
  ModDefine(c, "WIMd"_fc, Hnd<childIsModal>);
  ModDefine(c, "ShHd"_fc, Hnd<childShowHide>);
  ModDefine(c, "WBhd"_fc, Hnd<childBehind>);
  ModDefine(c, "WRlc"_fc, Hnd<childReplace>);
  ModDefine(c, "wDOS"_fc, Hnd<childDestroyOS>);
  ModDefine(c, "WENC"_fc, Hnd<childExemption>);
  ModDefine(c, "WSNa"_fc, Hnd<childSetName>);
  ModDefine(c, "cBEn"_fc, Hnd<childBehindEnabled>);
  ModDefineClass(c, "WCCr"_fc, Hnd<childClassCreate>);
}

void ChildBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@chd"_fc, 1, sizeof(ChildData), ChildClassBuild, &gChildClass);
}
Obj* gChildBoot = MakeBoot("@wnd"_fc, ChildBootProc);

bool hasModalSide(Obj* o) {
  // True for a modal child and for one tied to a modal owner.
  return IsChildObj(o) && ((D(o)->windowFlags & wfModal) || C(o)->modalOwner);
}

}  // namespace

// ---- The frame's modal bookkeeping ------------------------------------------------------

void ChildModalBookkeeping(ModuleData* frame, int show, ModuleData* child) {
  if (!IsChildObj(child) || !frame) return;
  ChildData* c = C(child);
  WindowData* d = D(child);
  FrameData* f = F(frame);
  if (!f->children) return;
  // A child that is not modal takes part only if the window directly below it has a modal side.
  // Otherwise showing it changes nothing, and hiding it passes its list of disabled windows to the
  // child below, if that one has none.
  if (!(d->windowFlags & wfModal)) {
    Obj* below = d->hwnd ? GetSpineObject(GetWindow(d->hwnd, GW_HWNDNEXT)) : nullptr;
    if (!below) return;
    if (!hasModalSide(below)) {
      if (!show && c->disabledWindows && IsChildObj(below) && !C(below)->disabledWindows) {
        C(below)->disabledWindows = c->disabledWindows;
        c->disabledWindows = nullptr;
      }
      return;
    }
    // Such a child joins the current modal one and disables no windows itself.
    if (d->windowFlags & wfJoinModal) {
      c->modalOwner = gWindModal;
      return;
    }
  }
  TList& kids = *f->children;
  TList& counts = *f->disableCounts;
  if (show) {
    // An existing list means this child has already counted; counting again would leave windows
    // disabled for good.
    if (c->disabledWindows) return;
    c->disabledWindows = new TList;
    for (int i = 0; i < kids.Count(); ++i) {
      Obj* k = FromWord<Obj*>(kids.At(i));
      if (k == child || !D(k)->hwnd || !IsWindowVisible(D(k)->hwnd)) continue;
      // Counts run downwards from 0, one for each child that disables the window. With two of them
      // it goes 0, -1, -2 and only the first step sends 'WEna'; on the way back only the step from
      // -1 to 0 enables it.
      if (counts.At(i) == 0) {
        k->send("WEna"_fc, 0);
        frame->send("WChE"_fc, k, 0);
      }
      counts.Set(i, counts.At(i) - 1);
      c->disabledWindows->Add(W(k));
    }
    if (d->windowFlags & wfModal) {
      // Links the modal children into a chain, so that hiding this one can make the earlier one
      // current again.
      if (gWindModal) c->prevModal = gWindModal;
      gWindModal = child;
    }
    if (floating(child)) frame->send("WEna"_fc, 0);
    return;
  }
  if (!c->disabledWindows) return;
  for (int i = 0; i < kids.Count(); ++i) {
    Obj* k = FromWord<Obj*>(kids.At(i));
    if (k == child) continue;
    // Only windows this child disabled itself get their count back, so those that were hidden or
    // added later are left alone.
    if (c->disabledWindows->Find(W(k)) >= 0) {
      if (counts.At(i) < 0) {
        counts.Set(i, counts.At(i) + 1);
        if (counts.At(i) == 0) {
          k->send("WEna"_fc, 1);
          frame->send("WChE"_fc, k, 1);
        }
      }
    } else if (IsChildObj(k) && C(k)->modalOwner == child) {
      C(k)->modalOwner = nullptr;
      // A child that had joined this one passes to the previous modal child, provided that one is
      // reached below through windows that all have a modal side; otherwise it is left without an
      // owner.
      if (c->prevModal) {
        for (HWND h = GetWindow(d->hwnd, GW_HWNDNEXT); h; h = GetWindow(h, GW_HWNDNEXT)) {
          Obj* o = GetSpineObject(h);
          if (!hasModalSide(o)) break;
          if (o == c->prevModal) {
            C(k)->modalOwner = c->prevModal;
            break;
          }
        }
      }
    }
  }
  if (gWindModal == child) gWindModal = c->prevModal;
  delete c->disabledWindows;
  c->disabledWindows = nullptr;
  // The frame is enabled again only when no modal child remains, since an earlier one still needs
  // it disabled.
  if (!gWindModal && floating(child)) frame->send("WEna"_fc, 1);
}

void ChildCloseLeadingZombies() {
  while (gWindZombies->Count() > 0) {
    Obj* z = FromWord<Obj*>(gWindZombies->At(0));
    // A modal zombie ends the sweep: it leaves the list through its own close, which calls this
    // function first.
    if (windIsModalTask(D(z)->windowFlags)) return;
    Obj* pane = D(z)->workPane;
    const int before = gWindZombies->Count();
    if (pane) pane->send("Clos"_fc, 0);
    else z->send("Clos"_fc, 0);
    // A zombie that did not leave the list (a refusal) would hold the loop: take it out.
    if (gWindZombies->Count() == before && FromWord<Obj*>(gWindZombies->At(0)) == z) {
      CHILD_FAIL();
      gWindZombies->RemoveAt(0);
      D(z)->zombie = 0;
    }
  }
}
