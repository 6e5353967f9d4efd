// The MDI frame, its client window and the child windows: classes, slices and the module
// state they share. Everything here lives on the user-interface thread.
#pragma once

#include <cstdint>

#include "facade/wind.h"

class TTimer;
class TIcon;

// The Frame slice ('@frm'). User-interface thread only.
struct FrameData {
  ModuleData* mdiClient = nullptr;   // the Client; null once it is destroyed
  ModuleData* mainMenu = nullptr;    // the menu bar object, when a menu class exists
  HMENU barMenu = nullptr;           // the bar's menu handle
  int32_t ownsMenu = 0;              // the frame made the bar and disposes it
  TList* children = nullptr;         // MDI and floating children, in order of 'WChM'
  TList* disableCounts = nullptr;    // per child: 0 enabled, -n disabled by n modal windows
  TTimer* flashTimer = nullptr;
  int32_t flashState = 0;
  int32_t flashRequests = 0;
  int32_t menuBarDirty = 0;
  uint16_t clientInsetLeft = 0, clientInsetTop = 0, clientInsetRight = 0, clientInsetBottom = 0;
  int32_t appActive = 0;
  int16_t clientInsetBottomExtra = 0;
  int32_t minWidth = 0, minHeight = 0;
};

// The Child slice ('@chd'). User-interface thread only.
struct ChildData {
  TList* disabledWindows = nullptr;  // while shown as a modal window: the children it disabled
  TString* titleCopy = nullptr;
  TIcon* icon = nullptr;
  TString* className = nullptr;      // its own window class
  int32_t closeExemption = 0;        // 'WENC': 0 none, 1 behind unless forced, 2 behind on a request
  // (the zombie mark is WindowData::zombie, shared with close-all)
  ModuleData* prevModal = nullptr;   // the modal window current when this one became modal
  ModuleData* modalOwner = nullptr;  // joined ('wfJoinModal') to this modal window
};

// The classes, once built; null before.
extern ClassData* gFrameClass;
extern ClassData* gClientClass;
extern ClassData* gChildClass;

FrameData* FrameDataOf(ModuleData* frame);
ChildData* ChildDataOf(ModuleData* child);
// True when obj is a Child.
bool IsChildObj(ModuleData* obj);

// Module state shared by the frame and the children (user-interface thread).
extern int32_t gFrameOpenMaximised;        // the flag given to the frame's 'Open'
extern ModuleData* gFrameNotifyTopChild;   // the top child at the client's last WM_PARENTNOTIFY
extern int32_t gChildClassCounter;         // grows by one for every child class name tried

// The frame's modal bookkeeping ('WMzC'): the other children are disabled while a modal
// child is shown (show 1) and enabled again when it is hidden (show 0).
void ChildModalBookkeeping(ModuleData* frame, int show, ModuleData* child);
// Closes the zombies at the front of the list that are not modal task windows.
void ChildCloseLeadingZombies();
// At most this many class names are tried for one child, then its creation fails.
constexpr int kChildClassTries = 1000;

// ---- Frame selectors ('@frm', a Window) ----------------------------------------------
//  'Setu'(TString* title, bar or 0, width, height, min width, min height) -> 0
//  'Open'(maximised) 'Clos'(reason) 'ShHd'(show) 'wPrc' as Window
//  'WChM'(child) 'WChD'(child) 'WChC'(kind, count minimised) -> count  'WTCh' -> top child
//  'WMzC'(show, child, data) modal bookkeeping   'fCZs' the zombies have unwound
//  'cWRl'(child, TPoint*, stagger) -> TPoint*   'FrAr'(kind) arrange   'fSyM' fit the client
//  'WDMe'(now) menu-bar redraw, coalesced to one per 'Task' tick
//  'WAFl'(on) flash request   'fAFT' flash tick   'FAac' -> app active
//  'FFxC' -> close box enabled   'WECl'(on)   'wBRt' -> 0   'Spcl'(key, flags)   'TLHt'(id, item)
// ---- Client selectors ('@clt', a Window) --------------------------------------------
//  'Setu' 'PDsP' 'wPrc' 'wEra'(TGraf*, TRgn*) 'MSch'
//  'cAIc' 'cHTi' 'cVTi' post the arrangements   'cCas' cascade   'cWRl'(child, TPoint*, stagger)
// ---- Child selectors ('@chd', a Window) ---------------------------------------------
// Class level: 'WCCr'(flags, TString* title or 0, icon id, pane class, ten pane words)
//   -> the work pane; for a modal task window the value given to 'ClRe' (0 when closed by
//   close-all, -4002 when its pane's 'Open' answered 1, else that answer).
//  'cCrt' 'Setu'(flags, title, icon id) 'PDsP' 'wPrc'
//  'Clos'(reason) 'ClFk'(reason) 'ClRe'(value, reason) 'cCTk'(reason, close) -> 0 or refusal
//  'WIMd' -> modal   'ShHd'(show) 'WBhd' 'WRlc' 'wDOS' 'WENC'(set, value) -> exemption
//  'WSNa'(title) 'cBEn' behind the enabled children
