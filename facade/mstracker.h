// The mouse tracker: an item that follows the mouse while a button is held and reports each
// new position of a tracked point or rectangle, kept inside a limit. It draws nothing; its
// subclasses start tracking from their click handler and answer the position report.
// User-interface thread only; nothing here is locked.
#pragma once

#include <cstdint>

#include "facade/items.h"

// The tracking state a subclass reads and fills ('msGP') before it starts tracking.
class TrackData {
 public:
  TrackData() { Reset(); }
  TrackData(const TrackData& o) = default;
  TrackData& operator=(const TrackData& o) = default;
  // Every field zero.
  void Reset() { *this = TrackData(0); }
  // Ends tracking: clears tracking and inside.
  void Stop() {
    tracking = 0;
    inside = 0;
  }

  TPoint origin;    // the tracked point at the start
  TPoint prevPos;   // the position reported before the last one
  TPoint curPos;    // the position last reported
  TRect limit;      // where the tracked point (or the whole object) must stay
  TRect object;     // the rectangle dragged; empty (no width) for a single point
  TRect slack;      // a mouse inside it still counts as inside limit; empty when unused
  TPoint grab;      // from the mouse to the object's left and top at the start, per axis
  TPoint offset;    // added to every reported position
  int32_t cursor = 0;     // cursor shown while inside; 0 leaves it to the item
  uint32_t notify = 0;    // selector of the position report; 0 means 'msCB'
  int32_t tracking = 0;   // set while tracking
  int32_t inside = 0;     // the last position was inside

 private:
  explicit TrackData(int) {}
};

// Flags of 'msSt'.
constexpr uint32_t mstKeepX = 0x1;          // the object's left keeps its distance to the mouse
constexpr uint32_t mstKeepY = 0x2;          // the object's top keeps its distance to the mouse
constexpr uint32_t mstStopOnRelease = 0x4;  // a button release stops tracking, announced by 'msSP'

// The MsTracker slice, constructed at 'Setu'. User-interface thread only.
struct MsTrackerData {
  TrackData track;
  TPoint lastMouse;  // the mouse before the last move
  TPoint mouse;      // the last mouse position
  uint32_t trackFlags = 0;
};

// The class ('@MsT'), once built; null before.
extern ClassData* gMsTrackerClass;
MsTrackerData* MsTrackerDataOf(ModuleData* tracker);

// ---- Selectors -----------------------------------------------------------------------------
// 'Setu'(owner): an idle tracker with its TrackData zeroed.
// 'msGP' -> TrackData* of the item.
// 'msSt'(flags, cursor id): starts tracking from the last mouse position, captures the mouse
//   and tracks once.
// 'msSp': stops tracking and releases the mouse (nothing when not tracking).
// 'IMMv'(point or null, stays inside, cursor id, flags): records the move and tracks; while
//   tracking inside with a cursor set, the item shows that cursor.
// 'ICUp'(point, flags): with mstStopOnRelease, 'msSP' to itself, then stops as 'msSp'.
// Sent to itself: notify or 'msCB'(TrackData*, TPoint* reported position) after every
//   tracked move, inside or not; 'IMCp'(itself) and 'IMRl'.
