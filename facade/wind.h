// Windows: the Window class, its state block, the handle map, the window monitor and the
// window procedure. Every Window and the monitor live on the user-interface thread; the
// module state each structure names its guard below.
#pragma once

#include <cstdint>

#include "facade/items.h"

// ---- Window flags (WindowData::windowFlags, low 16 bits; the high 16 are Win32 style bits) --
constexpr uint32_t wfModal = 0x0001;         // modal child
constexpr uint32_t wfClosable = 0x0002;      // the close box works
constexpr uint32_t wfMovable = 0x0004;       // the user may move the window
constexpr uint32_t wfTopmost = 0x0008;       // floating child made topmost
constexpr uint32_t wfNoTask = 0x0010;        // modal without a task and loop of its own
constexpr uint32_t wfJoinModal = 0x0020;     // joins the modal window right below it
constexpr uint32_t wfFixedWidth = 0x0040;    // only the height may change
constexpr uint32_t wfNoStagger = 0x0080;     // never the reference for staggering
constexpr uint32_t wfNoCloseBlock = 0x0100;  // does not grey the frame's close box
constexpr uint32_t wfRecurse = 0x0200;       // takes input inside nested loops

// ---- State flags of 'PSWS' ----------------------------------------------------------------
constexpr uint32_t sfBest = 0x01;
constexpr uint32_t sfBestGrow = 0x02;
constexpr uint32_t sfMakeVisible = 0x04;
constexpr uint32_t sfStagger = 0x08;
constexpr uint32_t sfBehind = 0x10;
constexpr uint32_t sfIgnoreBest = 0x20;
constexpr uint32_t sfLastRect = 0x40;
constexpr uint32_t sfKeepSize = 0x80;

// ---- Close flags of close-all -------------------------------------------------------------
constexpr uint32_t acForce = 0x1;       // a refusal does not stop the run
constexpr uint32_t acCloseFrame = 0x2;  // close the frame at the end

// ---- User-event flags (ueLeftButton is in items.h) ---------------------------------------
constexpr uint32_t ueRightButton = 0x20;
constexpr uint32_t ueMiddleButton = 0x40;
constexpr uint32_t ueShift = 0x100;
constexpr uint32_t ueControl = 0x200;
constexpr uint32_t ueAlt = 0x400;
constexpr uint32_t ueDouble = 0x800;
constexpr uint32_t ueKeyDown = 0x1000;
constexpr uint32_t ueKeyUp = 0x2000;
constexpr uint32_t ueRepeat = 0x4000;

// Private messages of the window procedure.
constexpr UINT kWmClickReset = WM_USER + 52;  // 1076
constexpr UINT kWmSizeFix = WM_USER + 53;     // 1077

// ---- The window state block 'Wst.' (WINDSTATE.md) ---------------------------------------
constexpr uint32_t kWstTag = "Wst."_fc;
constexpr size_t kWstSize = 104;
constexpr size_t kWstShortSize = 88;  // the older form, version word 256 at offset 6
constexpr uint32_t kWstBest = 1, kWstMoved = 2, kWstSized = 4;

// The Window slice. User-interface thread only.
struct WindowData {
  HWND hwnd = nullptr;
  HWND ownerHwnd = nullptr;
  ModuleData* rootPane = nullptr;
  ModuleData* workPane = nullptr;
  ClassData* workPaneClass = nullptr;
  int32_t nextControlId = 0;
  uint32_t windowFlags = 0;
  TRect userRect;
  TRect iconicRect;
  TRgn* paintRgn = nullptr;
  TRect* offscrRect = nullptr;
  HDC offscrDC = nullptr;
  HBITMAP offscrOldBitmap = nullptr;
  TRgn* pendingValidRgn = nullptr;
  int32_t closing = 0;
  int32_t paneActive = 0;
  int32_t originX = 0, originY = 0;
  TRect layoutRect;
  TRect initialRect;
  int32_t defaultPlacement = 0;
  uint32_t defaultStateFlags = 0;
  HDC ownDC = nullptr;
  HWND clientHwnd = nullptr;
  int32_t closeMark = 0;
  int32_t openBehind = 0;
  int32_t userMoved = 0;
  int32_t userSized = 0;
  int32_t sizeType = 0;
  int32_t prevSizeType = 0;
  TRect lastSetRect;
  // Close protocol of children (modal windows): set when the window is a zombie.
  int32_t zombie = 0;
  WindowData() = default;
};

// The classes, once built ('@wnd', '@wmo'); null before.
extern ClassData* gWindowClass;
extern ClassData* gWMonClass;

// The Window slice of a window object (the object must be a Window).
WindowData* WindowDataOf(ModuleData* window);
// True when obj is a Window.
bool IsWindowObj(ModuleData* obj);

// ---- Module state shared with the frame, client and children ---------------------------
// All on the user-interface thread.
extern ModuleData* gWindFrame;     // the frame object, or null
extern HWND gWindClientHwnd;       // the MDI client's handle, or null
extern ModuleData* gWindModal;     // the current modal window, or null
extern TList* gWindZombies;        // windows closing after their loops end (never null)
extern int32_t gWindCloseFrameLater;  // close the frame once the zombies are gone

// The monitor, or null outside the user-interface thread's life (any thread).
ModuleData* WindMonitor();
// Wakes a thread waiting in windAllClose (called once the zombie list is empty).
void windSignalCloseWaiter();
// Enters the close-all gate (one thread at a time; the gate's holder leaves it).
class TBlocker;
int WindEnterCloseAll(TBlocker* gate);
// Whether a 'Wst.' block of size bytes is accepted: tag and versions, 104 bytes, or 88
// bytes of the older form.
bool WindStateAccepted(const void* block, size_t size);
// Activates (1) or deactivates (0) the root pane of window; nothing when unchanged.
void windActivatePane(ModuleData* window, int state);
// Defines the window procedure's selectors on Window and on the monitor (windproc.cpp).
void WindProcDefine(ClassData* windowClass);
void WMonProcDefine(ClassData* monitorClass);

// The window list, in order of setup (user-interface thread).
const TList& WindList();

// ---- Handle map (user-interface thread) --------------------------------------------------
void SetSpineObject(HWND hwnd, ModuleData* obj);
// The object mapped to hwnd, or null.
ModuleData* GetSpineObject(HWND hwnd);
void RemoveSpineObject(HWND hwnd);

// Moves a Win32 control given in item coordinates of the window that is its parent; 0 (and
// a report) when the parent has no window object.
int WindMoveControl(HWND control, int x, int y, int width, int height, int repaint);

// Hooks for spine: the monitor's modal state; close-all from any thread (nonzero: a refusal).
int windModal();
int windAllClose(int reason, int closeFlags);
// wfModal set and wfNoTask clear.
bool windIsModalTask(uint32_t flags);

// Sets or clears ueShift, ueControl, ueAlt and the three button bits from the key state;
// other bits stay. Answers flags.
uint32_t* GetUserEvent(uint32_t* flags);

// Logs a failed Win32 call of caller (when named): "<caller>: <fn> failed: <error>." under
// code (258, or 263 for bit transfers). Answers ok.
bool windLogCall(const char* caller, const char* fn, bool ok, unsigned code = 258);

// ---- Window selectors ----------------------------------------------------------------------
// Life and state (wind.cpp):
//  'Setu'(flags)            set up: flags, system menu, handle map, window list, root pane
//  'PDsP'                   leave nested-loop input, dispose the root pane, destroy the window
//  'Dspo'                   dispose the slice
//  'Open' -> 0 or error     'WDHk'(window, 0) to the work pane, then show behind or in front
//  'Clos'(reason) -> 0|err  'IWCl' to the root pane, then close and dispose
//  'wUCl' -> 1|0            the close box was used
//  'ShHd'(show) 'WFnt' 'WBhd' 'WVis' 'WEna'(on) 'WECl'(on) 'wFBX'(on) 'wChk' 'wAct' 'wDOS'
//  'WGNa'(TString*) 'WSNa'(TString*) 'WGNI' -> id 'WGWP' -> work pane
//  'WAPn'(class, up to ten words) -> pane
//  'PGWS'(TMemory*)         write the 'Wst.' block
//  'PSWS'(TMemory* or 0, placement, state flags)  apply a block or defaults
// Window procedure and input (windproc.cpp):
//  'wPrc'(msg, wParam, lParam, LRESULT*) -> handled   'WPKy'(msg, vk, lParam) -> used
//  'WMCp' 'WMRl' 'WMCR' 'WMRc'(on) 'WTRc'
// Geometry and drawing (windgeom.cpp): rectangles in client terms of the coordinate base.
//  'WGRt'(TRect*) current client rectangle    'WSRt'(TRect*) set it
//  'WSRx'(TRect*, flags) set with placement flags
//  'WGUR'(TRect*) 'WSUR'(TRect*) user rectangle   'WGMR'(TRect*) maximum rectangle
//  'WCtB'(TRect*) client to bounds   'WBtC'(TRect*) bounds to client   'WOfC'(dx, dy) origin moves
//  'WIZm' 'WGZm'(TRect* best, flag) -> nonzero with a best rectangle   'wBRt'(TRect*) -> in best
//  'LcPt'(TPoint*, inside flag) screen to item point   'GbPt'(TPoint*) item to screen
//  'WGWs' 'Wctr'(percent x, percent y) 'WCur' 'WUpd' 'WScr' 'WOfs'
//  'WCGr'(TGraf* storage) -> nonzero when made   'WRGr'(TGraf*) hand it back
//  'WGRg'(TRgn*) 'WIRg'(TRgn* or 0, erase) 'WVRg'(TRgn*) 'WAdj' 'wEra'(TGraf*, TRgn*)
// Class level: 'WCnt' 'WFPa'(TString*, class) to the monitor; 'ThdC'(TPoint*, busy); 'wIWM';
//  'MKfS' installs the spine hooks, 'MKfE' removes them.
// Monitor '@wmo': 'WCnt' 'WFPa' 'wMMo' 'wMUI' 'wMAA'(reason, flags, skip floating, request)
//  'ThdC' 'DWrn'.

// Geometry helpers (windgeom.cpp), on the user-interface thread:
// Defines the geometry and drawing selectors on Window.
void WindGeomDefine(ClassData* windowClass);
// The window's frame widths added up: bounds minus client, across and down.
TPoint windNonClientSize(ModuleData* window);
// Makes the client rectangle r visible in the window's area by moving it (resize 0) or by
// pulling its edges in (resize 1, then the root pane's limits); *shift (may be null) gets
// the move. Answers 1 when r changed.
int windMakeVisible(ModuleData* window, TRect* r, TPoint* shift, int resize);
// Centres the client rectangle r at x % across and y % down (0: 50 and 33; negative: the
// absolute value), never left of or above the screen's 0; then made visible when asked.
void windCentreRect(ModuleData* window, int x, int y, int makeVisible, TRect* r);
// Puts the window's client origin on a DC of it (as its viewport origin, so that footing's
// TGraf keeps the window origin for its own), or takes it off again.
void windSetDCOrigin(ModuleData* window, HDC dc);
void windClearDCOrigin(HDC dc);
