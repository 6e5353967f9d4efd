// Windows: the Window class, the handle map, the window list, the state block and the
// window monitor with close-all.
#include "facade/wind.h"

#include <cstring>
#include <new>

#include "spine/debuglog.h"
#include "spine/progstate.h"
#include "spine/synch.h"
#include "spine/threads.h"

ClassData* gWindowClass = nullptr;
ClassData* gWMonClass = nullptr;

ModuleData* gWindFrame = nullptr;
HWND gWindClientHwnd = nullptr;
ModuleData* gWindModal = nullptr;
TList* gWindZombies = new TList;
int32_t gWindCloseFrameLater = 0;

namespace {

#define WIND_FAIL() ::Debug("facade/wind", __LINE__)

using Obj = ModuleData;

intptr_t W(const void* p) { return reinterpret_cast<intptr_t>(p); }

// User-interface thread: the window list and the handle map.
TList& windows() {
  static TList* list = new TList;
  return *list;
}
TDict& handles() {
  static TDict* map = new TDict;
  return *map;
}

}  // namespace

WindowData* WindowDataOf(ModuleData* window) { return SliceOf<WindowData>(window, gWindowClass); }
bool IsWindowObj(ModuleData* obj) { return obj && gWindowClass && IsKindOf(obj, gWindowClass); }
const TList& WindList() { return windows(); }

void SetSpineObject(HWND hwnd, ModuleData* obj) {
  if (hwnd) handles().Define(W(hwnd), W(obj));
}
ModuleData* GetSpineObject(HWND hwnd) {
  intptr_t v = 0;
  return hwnd && handles().LookupOwn(W(hwnd), &v) ? reinterpret_cast<ModuleData*>(v) : nullptr;
}
void RemoveSpineObject(HWND hwnd) {
  if (hwnd) handles().Undefine(W(hwnd));
}

bool windIsModalTask(uint32_t flags) { return (flags & wfModal) && !(flags & wfNoTask); }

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
  WindowData* d = new (D(self)) WindowData();
  d->hwnd = hwnd;
  d->ownerHwnd = owner;
  d->clientHwnd = client;
  d->sizeType = sizeType;
  SliceState(self, gWindowClass) |= kSliceSetUp;
  gWindowClass->pass("Setu"_fc);
  d->windowFlags = flags;
  if (!d->clientHwnd && gWindFrame && gWindFrame != self) d->clientHwnd = gWindClientHwnd;
  if (HMENU sys = d->hwnd ? GetSystemMenu(d->hwnd, 0) : nullptr) {
    if (!(flags & wfClosable)) EnableMenuItem(sys, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    if (flags & wfModal) EnableMenuItem(sys, SC_NEXTWINDOW, MF_BYCOMMAND | MF_GRAYED);
  }
  SetSpineObject(d->hwnd, self);
  windows().Add(W(self));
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
  if (d->hwnd && IsWindow(d->hwnd)) windLogCall("windDestroyOS", "DestroyWindow", DestroyWindow(d->hwnd) != 0);
  d->hwnd = nullptr;
}

void windPreDispose(Obj* self) {
  WindowData* d = D(self);
  if (d->hwnd) self->send("WMRc"_fc, 0);
  if (Obj* r = d->rootPane) {
    d->rootPane = nullptr;
    r->send("Dspo"_fc);
  }
  if (d->ownDC) {
    ReleaseDC(d->hwnd, d->ownDC);
    d->ownDC = nullptr;
  }
  self->send("wDOS"_fc);
  gWindowClass->pass("PDsP"_fc);
}

intptr_t windDispose(Obj* self) {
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
intptr_t windNextId(Obj* self) { return 4096 + D(self)->nextControlId++; }

// ---- Class level ---------------------------------------------------------------------

void windClassStarted(Obj*) {
  HookWindModal(windModal);
  HookWindAllClose(windAllClose);
}
void windClassEnded(Obj*) {
  HookWindModal(nullptr);
  HookWindAllClose(nullptr);
}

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
  // geometry
  WindGeomDefine(c);
  ModDefineClass(c, "MKfS"_fc, Hnd<windClassStarted>);
  ModDefineClass(c, "MKfE"_fc, Hnd<windClassEnded>);
  c->send("poAd"_fc, "PKfS"_fc);
}

void WindowBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@wnd"_fc, 1, sizeof(WindowData), WindowClassBuild, &gWindowClass);
}
Obj* gWindowBoot = MakeBoot("@ ui"_fc, WindowBootProc);

// ---- The monitor ---------------------------------------------------------------------

TMonitor& monitorLock() {
  static TMonitor* m = new TMonitor;
  return *m;
}
Obj* gMonitor = nullptr;  // guarded by monitorLock()

Obj* monitor() {
  monitorLock().Enter();
  Obj* m = gMonitor;
  monitorLock().Exit();
  return m;
}

void wmonClassStarted(Obj*) {
  Obj* m = FromWord<Obj*>(gWMonClass->send("New "_fc));
  monitorLock().Enter();
  gMonitor = m;
  monitorLock().Exit();
}
void wmonClassReclaim(Obj*) {
  monitorLock().Enter();
  Obj* m = gMonitor;
  gMonitor = nullptr;
  monitorLock().Exit();
  if (m) m->send("Dspo"_fc);
}

intptr_t wmonUIThread(Obj*) { return intptr_t(Thread()->GetID()); }

void WMonClassBuild(ClassData* c) {
  ModDefine(c, "wMUI"_fc, Hnd<wmonUIThread>);
  ModDefineClass(c, "MKfS"_fc, Hnd<wmonClassStarted>);
  ModDefineClass(c, "Recm"_fc, Hnd<wmonClassReclaim>);
  c->send("poAd"_fc, "Main"_fc);
  c->send("poAd"_fc, "PKfS"_fc);
}

void WMonBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@wmo"_fc, 1, 0, WMonClassBuild, &gWMonClass);
}
Obj* gWMonBoot = MakeBoot("@ ui"_fc, WMonBootProc);

}  // namespace

int windModal() {
  Obj* m = monitor();
  return m ? int(m->send("wMMo"_fc)) : 0;
}

int windAllClose(int, int) { return 0; }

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
