// Status displays: a container window of status-display panes, one per status object of a
// long operation, with a Pause/Continue and a Stop button shared by all; the pane classes
// that show generic, scan and match statuses, and the default discovery object that opens
// a container for statuses nobody else shows. Every object here lives on the
// user-interface thread; nothing here is locked.
#pragma once

#include <cstdint>

#include "facade/items.h"
#include "spine/timer.h"

// Texts: the container's buttons and name lines; the scan and match panes.
constexpr int kGroupStatDisp = 18751;
constexpr int kGroupStatPanes = 18752;

// Layout templates of the panes (by display flags) and of the container.
constexpr int32_t kSDLayoutGauge = 18700;
constexpr int32_t kSDLayoutGaugeNoName = 18701;
constexpr int32_t kSDLayoutSide = 18702;
constexpr int32_t kSDLayoutSideNoName = 18703;
constexpr int32_t kSDLayoutText = 18704;
constexpr int32_t kSDLayoutTextNoName = 18705;
constexpr int32_t kSDLayoutCont = 18706;

// Display flags (the first word of 'StNA').
constexpr uint32_t sdfNoStop = 0x1;    // the Stop button does not stop it
constexpr uint32_t sdfNoName = 0x4;    // no name line
constexpr uint32_t sdfBar = 0x8;       // a gauge of done/total under the texts
constexpr uint32_t sdfSide = 0x10;     // the gauge beside the texts
constexpr uint32_t sdfPie = 0x80;      // a pie of done/total beside the texts
constexpr uint32_t sdfPausable = 0x100;

// Attachment states.
constexpr int32_t sdsShown = 1;
constexpr int32_t sdsHidden = 2;
constexpr int32_t sdsShowPending = 4;
constexpr int32_t sdsHidePending = 8;

// Attachment flags.
constexpr int32_t sdaFreeing = 0x1;
constexpr int32_t sdaTimer = 0x2;

// What the container keeps of one attached status. Owns its timer and ticker.
struct AttachRec {
  ModuleData* pane = nullptr;
  ModuleData* line = nullptr;
  int32_t state = sdsHidden;
  intptr_t userValue = 0;
  int32_t changeFlags = 0;
  int32_t attFlags = 0;
  TTimer* timer = nullptr;
  TTicker* shownTicker = nullptr;
  int32_t showDelay = 0;
  int32_t minShown = 0;

  AttachRec() = default;
  AttachRec(const AttachRec&) = delete;
  // Copies every field; the timer and ticker pointers are shared, not duplicated.
  AttachRec& operator=(const AttachRec&) = delete;
  ~AttachRec();
};

// The status-display pane's slice. User-interface thread only.
struct SDPaneData {
  ModuleData* nameText = nullptr;
  ModuleData* valueText = nullptr;
  ModuleData* gauge = nullptr;
  ModuleData* status = nullptr;
  uint32_t displayFlags = 0;
  int32_t layoutId = 0;
  int32_t gaugeTop = 0;
  ClassData* statusClass = nullptr;
};

// The container's slice. User-interface thread only.
struct SDContData {
  ModuleData* pauseButton = nullptr;
  ModuleData* stopButton = nullptr;
  intptr_t value = 0;
  TDict attachments;  // status object -> AttachRec* (owned)
  int32_t buttonRowHeight = 0;
  int32_t setupWidth = 0;
  int32_t buttonsShown = 1;
  int32_t shownCount = 0;
  int32_t firstShow = 1;
  int32_t stopShown = 0;
  int32_t cancelled = 0;
  int32_t paused = 0;
  int32_t closing = 0;
};

// The default discovery object's slice.
struct DefDiscData {
  ModuleData* container = nullptr;
  int32_t users = 0;
};

// The classes, once built; null before.
extern ClassData* gSDPaneClass;    // '@SDP'
extern ClassData* gSDContClass;    // '@SDC'
extern ClassData* gPrgPaneClass;   // '@PgP'
extern ClassData* gScnPaneClass;   // '@ScP'
extern ClassData* gMtchPaneClass;  // '@MtP'
extern ClassData* gDefDiscClass;   // '@DDs'

// Slices (the object must be of the class).
SDPaneData* SDPaneDataOf(ModuleData* pane);
SDContData* SDContDataOf(ModuleData* cont);
DefDiscData* DefDiscDataOf(ModuleData* disc);
// The container's record of status, or null when it is not attached.
AttachRec* SDContFind(ModuleData* cont, ModuleData* status);

// The layout template a pane of these display flags uses when none is given.
int32_t SDPaneLayoutFor(uint32_t displayFlags);

// ---- Selectors ------------------------------------------------------------------------------
// SDPane: 'Setu'(parent, display flags, status, status class, layout or 0)
//  'SDGN'(TString*) name  'SDGT'(TString*) progress text  'SDCh'(change flags) refresh
//  'SDAS' grow to the widest texts  'SDDW' -> desired width
//  'SDGS'(int* show delay, int* minimum shown): 200 when the status answers a negative delay;
//  1500  'SDSD' / 'SDHD' timer ticks up to the container  'StOP'(code, status or 0) -> 0.
// SDCont: 'Setu'(parent, value, layout or 0)  'StNA'(flags, status, class, user value) -> 1
//  'StCh'(status, change flags)  'SCNA' -> AttachRec*  'SCSw'(show, status, flags) -> 1 now
//  'SCSD'(kind, status)  'SCME'(show, status, int* change, flags)  'SCAB'(change)
//  'SCDB'(int* pause, int* stop)  'SCFA'(status, code)  'SCCP'/'SCCL'(AttachRec*)
//  'SCSh' -> any shown  'SCUP' -> paused  'SCPS' -> place key  'CtlH'(control)
//  'PCRq' -> 1 while attached  'Clos'(flags)  'SCCs'(flags)  'ITnt'  'WDHk'  'IBRt'  'PDsP'.
// Pane classes, class level: 'SDFP'(ClassData** out, status class, container class).
// DefDisc: class level 'PgNI'(ModuleData** out) -> the new object;
//  'StFO'(a, TString* title or 0, ...) -> container  'StCO' -> remaining users.
