// The scrolling view: a pane that shows a window onto a larger data area (its extent), keeps
// the scroll position in whole units of a per-axis scale, owns two scroll bars and an
// optional corner sizer, and scrolls the bits on screen when the position moves. Subclasses
// draw the data through 'Sdrw'. User-interface thread only; nothing here is locked.
#pragma once

#include <cstdint>

#include "facade/items.h"

class TTimer;

// Feature bits ('Setu', 'Sdsf'). Bits from 0x1000 up belong to subclasses.
constexpr uint32_t sfSizer = 0x0001;        // a sizer sits in the corner
constexpr uint32_t sfNoHBar = 0x0002;       // never a horizontal bar
constexpr uint32_t sfHBar = 0x0004;         // always a horizontal bar
constexpr uint32_t sfNoVBar = 0x0008;       // never a vertical bar
constexpr uint32_t sfVBar = 0x0010;         // always a vertical bar
constexpr uint32_t sfZoom = 0x0020;         // zoom the window at each fixup
constexpr uint32_t sfHOverscroll = 0x0040;  // the extent is widened by a page less one unit
constexpr uint32_t sfVOverscroll = 0x0080;  // the same vertically
constexpr uint32_t sfThumbAtEnd = 0x0100;   // dragging the thumb scrolls only at its release
constexpr uint32_t sfFixedThumb = 0x0200;   // scroll bars with a fixed-size thumb

// State bits (SlideData::state).
constexpr int32_t ssFixup = 0x02;        // fixup needed
constexpr int32_t ssMoveDrag = 0x04;
constexpr int32_t ssSizeDrag = 0x08;
constexpr int32_t ssSelectDrag = 0x10;
constexpr int32_t ssShiftDrag = 0x20;
constexpr int32_t ssCustomDrag = 0x40;
constexpr int32_t ssDragMask = 0x7c;
constexpr int32_t ssSizerInRgn = 0x80;   // the corner sizer is not left out of region work
constexpr int32_t ssCurReset = 0x100;    // a cursor reset is requested

// Auto-scroll while a drag leaves the view.
struct AutoScrollInfo {
  TPoint direction;         // units per axis and tick
  int32_t running = 0;      // 1 while the timer exists
  int32_t interval = 0;     // milliseconds
  TTimer* timer = nullptr;  // owned
};

// A drag step: (object, mouse point, clipped point, outline, phase).
using SlideDragDo = void (*)(ModuleData* self, const TPoint* mouse, const TPoint* clipped, TRect* outline,
                             int32_t phase);

// The Slide slice, constructed at 'Setu'. User-interface thread only.
struct SlideData {
  TPoint lastMouse;       // window coordinates
  int32_t clickFlags = 0;
  int32_t state = 0;
  TPoint line{1, 1};      // units per line step
  TPoint page{1, 1};      // units per page step, never 0
  TPoint autoStep{1, 1};  // units per auto-scroll tick; (0, 0) turns it off
  TPoint offset;          // scroll position in units
  TPoint scale{1, 1};     // pixels per unit
  TRect view;             // visible data rectangle, window coordinates
  TRect extent;           // the data area, data coordinates
  ModuleData* hBar = nullptr;
  ModuleData* vBar = nullptr;
  ModuleData* sizer = nullptr;
  TPoint dragStart;
  int32_t dragOut = 0;
  int32_t outlineShown = 0;
  int32_t updateCount = 0;  // batched-update depth; above 0 redraws gather in updateRgn
  TRgn updateRgn;
  TPoint dragLast;
  TPoint dragAnchor;
  TRect pinRect;
  TRect dragOrigRect;
  TPoint grid{1, 1};
  TRect outline;
  AutoScrollInfo autoScroll;
  TRect bestRect;
  TRect bestRectNoBars;
  TRect fixedView;
  uint32_t features = 0;
  int32_t frameInset = -2;
  SlideDragDo sizeDo = nullptr, moveDo = nullptr, selectDo = nullptr;
};

// The class ('@SLD'), once built; null before.
extern ClassData* gSlideClass;
// The Slide slice of an object of the class (or a subclass).
SlideData* SlideDataOf(ModuleData* slide);

// Kinds of 'Scnv'.
constexpr int32_t scWindowToData = 1, scReduce = 2, scWindowToReduced = 4;

// ---- Selectors -----------------------------------------------------------------------------
// 'Setu'(parent, features)   bars (and sizer with sfSizer) made, style 46, joins 'PSCh'
// 'PDsP' 'Dspo' 'MSch' 'IVat'(flags)
// 'ISRt'(TRect*) -> 1, 0 when the item refuses; axes where the extent fits go to offset 0
// 'IAdB'(TRect*)            less frame and shown bars
// 'IBRt'(TRect* out, TRect* proposed or 0, TRect* minimum or 0) -> 1
// 'IUpd'(TGraf*, TRgn*)      draw: data, bars, frame
// 'Srdw'(TGraf*, TRgn* or 0, draw fn or 0, up to seven words) redraw the view; with the update
//    counter above 0 only gathers into updateRgn. fn: SlideDrawFn.
// 'IRCR'(TRgn*, flags) -> 1  'IIvR'(TRgn* or 0, flags)  'IVlR'(TRgn* or 0, flags)
// 'SInD' / 'SVlD'(TRgn* data)  invalidate / validate, clipped to the view
// 'SUDt'(TRgn* data or 0)     redraw now that region, or the window's pending update
// 'SdSc'(bar, code, position) a scroll bar's event
// 'Sftr'(dh, dv)               move the offset by units and scroll the bits
// 'ScSB'(TRect*, dx, dy, TRgn* clip or 0, TPoint* old offset, whole view, TRgn* uncovered or 0)
// 'Soff'(TPoint*) -> 1 when it moved   'Slin' 'Sato' 'Scal'(TPoint*)   'SSPg'
// 'Sext'(TRect*)   'Sdfu'(mode: 0 full, 1 compute only, < 0 no bar rectangles nor ranges)
// 'Ssup' fixup when marked    'SPVw'(TRect*) potential view   'SFSV'(TRect*)   'SSVw'(TRect*)
// 'Scnv'(TPoint* out, kind) -> 1; another kind is reported and gives (0, 0)
// 'Sgvs'(TRect*) the view in data coordinates
// 'Sdgf' -> features   'Sdsf'(set, clear) -> features
// 'SCrR'(pool)   'IWhl'(TPoint*, notches)   'PNFP'(TPoint*)
// Drags (phases 1 begin, 0 step, -1 end, -2 cancelled; points in data coordinates):
//   'ICDw'(pt, flags) left button only: asks 'Smvt' 'Sszt' 'Sslt' 'Scat' 'Sctt' 'Ssht' in turn
//   'IMMv'(pt, stayed, cursor, flags) a drag step, then Item's   'ICUp'(pt, flags) ends the drag
//   'ICCp' cancels it uncommitted   'Sdpm'(TPoint* grid, TRect* pin) defaults (1, 1), the extent
//   'Sdwo'(graf or 0, TRect*, show) 'Sdod'(graf, TRect*, show) the exclusive-or outline
//   'Sdop'(dh, dv) re-places the outline after a shift
//   'Scrl'(TPoint*) starts or steers auto-scroll   'Sast' one auto-scroll tick
// Hooks for subclasses (unanswered: no drag): 'Smvt'(pt, TRect* out) 'Smvh'(ok, pt)
//   'Smve'(pt, TPoint* delta, commit) 'Sszt' 'Sszh' 'Ssze'(start, delta, commit) 'Sslt'(pt)
//   'Sslh' 'Ssle'(start, TRect*, commit) 'Scat'(pt, flags) 'Sctt'(pt, flags) 'Scth'(pt, phase)
//   'Ssht'(pt, flags) 'SShH'(pt, phase). A release more than 80 pixels outside the view commits 0.
// Class level: 'SRCR'(slide) ask for one cursor reset in this message turn; 'SSCR'.
// Hooks sent to itself: 'Sdrw'(TGraf*) 'SSMs' 'Bmhk'(self, TString*, TRect*) 'SPFp'(h, v)
//   'SNSf'(dh, dv).
// Draw function for 'Srdw': gets the Slide, the graf (origin at reduced coordinates) and the
// words given after it.
using SlideDrawFn = void (*)(ModuleData* self, TGraf* graf, const intptr_t* words);

// Two-way scroll by units: each new offset pinned to the bars' ranges; 'Sftr' and 'ScSV' when
// it moved. Answers 1 when it moved.
int slidScroll2(ModuleData* self, int32_t dh, int32_t dv);
// Builds the drag and auto-scroll handlers into the class (at its class build).
void SlideDragClassBuild(ClassData* cls);
// Raises / lowers the update counter (a subclass's batched update).
void slidBeginUpdate(ModuleData* self);
void slidEndUpdate(ModuleData* self);
