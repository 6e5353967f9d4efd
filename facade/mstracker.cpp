// The mouse tracker.
#include "facade/mstracker.h"

#include <algorithm>
#include <new>

// Turns mouse moves into position reports for a dragged point or rectangle. A subclass fills the
// TrackData it gets from 'msGP' and then sends 'msSt'; after that, an 'IMMv' with a point stores
// the mouse position and runs track, which limits the position and sends the report. Positions are
// stored while idle too, because 'msSt' begins from the last one stored. The mouse captured at the
// start is given back when tracking stops, or at 'PDsP' if it is still running.
ClassData* gMsTrackerClass = nullptr;

namespace {

using Obj = ModuleData;

MsTrackerData* M(Obj* o) { return SliceOf<MsTrackerData>(o, gMsTrackerClass); }

bool samePoint(TPoint a, TPoint b) { return a.x == b.x && a.y == b.y; }

// Moves p into r: a coordinate left of (above) r becomes its left (top), one right of (below)
// it its right (bottom).
void forcePointInRect(TPoint* p, const TRect& r) {
  // std::clamp needs a low bound no greater than the high one; the max makes an inverted rectangle
  // collapse to its left edge instead.
  p->x = std::clamp(p->x, r.left, std::max(r.left, r.right));
  p->y = std::clamp(p->y, r.top, std::max(r.top, r.bottom));
}

void track(Obj* self) {
  MsTrackerData* m = M(self);
  TrackData& t = m->track;
  if (!t.tracking || samePoint(m->mouse, m->lastMouse)) return;
  TPoint p{m->mouse.x + t.grab.x, m->mouse.y + t.grab.y};
  // Only a position that was inside moves into prevPos, so prevPos holds still while the mouse
  // stays outside.
  if (t.inside) t.prevPos = t.curPos;
  bool inside = t.limit.PtInRect(p);
  // The grab distance can push p out of limit while the mouse itself is still in limit or slack;
  // such a p is pulled back and counts as inside.
  if (!inside && (t.limit.PtInRect(m->mouse) || (!t.slack.IsEmpty() && t.slack.PtInRect(m->mouse)))) {
    forcePointInRect(&p, t.limit);
    inside = true;
  }
  t.inside = inside ? 1 : 0;
  if (inside) {
    // Keeps the whole object in limit: with limit 0 to 100 and a width of 30, x = 90 becomes 70.
    // The right edge is applied last, so it wins when the object is wider than limit.
    p.x = std::min(std::max(p.x, t.limit.left), t.limit.right - t.object.Width());
    p.y = std::min(std::max(p.y, t.limit.top), t.limit.bottom - t.object.Height());
  }
  p.x += t.offset.x;
  p.y += t.offset.y;
  t.curPos = p;
  self->send(t.notify ? t.notify : "msCB"_fc, &t, &p);
}

void msTrackerSetup(Obj* self, Obj* owner) {
  gMsTrackerClass->pass("Setu"_fc, owner);
  new (M(self)) MsTrackerData();
  SliceState(self, gMsTrackerClass) |= kSliceSetUp;
}

intptr_t msTrackerPreDispose(Obj* self) {
  if ((SliceState(self, gMsTrackerClass) & kSliceSetUp) && !(SliceState(self, gMsTrackerClass) & kSliceTornDown)) {
    // A tracker going away while it tracks gives the mouse back.
    if (M(self)->track.tracking) self->send("IMRl"_fc);
    M(self)->track.Stop();
    M(self)->track.tracking = 0;
  }
  return gMsTrackerClass->pass("PDsP"_fc);
}

intptr_t msTrackerDispose(Obj* self) {
  if (SliceState(self, gMsTrackerClass) & kSliceSetUp) {
    M(self)->~MsTrackerData();
    SliceState(self, gMsTrackerClass) |= kSliceTornDown;
  }
  return gMsTrackerClass->pass("Dspo"_fc);
}

intptr_t msTrackerGetDataPtr(Obj* self) { return ToWord(&M(self)->track); }

void msTrackerStartTracking(Obj* self, uint32_t flags, int32_t cursor) {
  MsTrackerData* m = M(self);
  TrackData& t = m->track;
  t.tracking = 1;
  t.cursor = cursor;
  m->trackFlags = flags;
  const TPoint mouse = m->mouse;
  if (t.object.Width() != 0) {
    t.origin = TPoint{t.object.left + t.offset.x, t.object.top + t.offset.y};
    t.prevPos = t.origin;
    // With the object's left at 40 and the mouse at 55 grab.x is -15, so a move to 60 puts the
    // left at 45. Without the flag the left jumps to the mouse.
    t.grab.x = (flags & mstKeepX) ? t.object.left - mouse.x : 0;
    t.grab.y = (flags & mstKeepY) ? t.object.top - mouse.y : 0;
  } else {
    t.origin = mouse;
    t.prevPos = mouse;
    t.grab = TPoint{0, 0};
  }
  self->send("IMCp"_fc, self);
  track(self);
}

void msTrackerStopTracking(Obj* self) {
  MsTrackerData* m = M(self);
  if (!m->track.tracking) return;
  m->track.tracking = 0;
  self->send("IMRl"_fc);
}

intptr_t msTrackerMouseMoved(Obj* self, const TPoint* point, int stays, int32_t cursorId, uint32_t flags) {
  MsTrackerData* m = M(self);
  if (point) {
    // The old position must be saved first: track does nothing when mouse and lastMouse are equal.
    m->lastMouse = m->mouse;
    m->mouse = *point;
    track(self);
  }
  if (m->track.tracking && m->track.inside && m->track.cursor) cursorId = m->track.cursor;
  return gMsTrackerClass->pass("IMMv"_fc, point, stays, cursorId, flags);
}

void msTrackerClickUp(Obj* self, const TPoint* point, uint32_t flags) {
  gMsTrackerClass->pass("ICUp"_fc, point, flags);
  if (M(self)->trackFlags & mstStopOnRelease) {
    self->send("msSP"_fc);
    // Does nothing if the 'msSP' handler has already ended the tracking.
    msTrackerStopTracking(self);
  }
}

void MsTrackerClassBuild(ClassData* c) {
  ModDefine(c, "Setu"_fc, Hnd<msTrackerSetup>);
  ModDefine(c, "PDsP"_fc, Hnd<msTrackerPreDispose>);
  ModDefine(c, "Dspo"_fc, Hnd<msTrackerDispose>);
  ModDefine(c, "msGP"_fc, Hnd<msTrackerGetDataPtr>);
  ModDefine(c, "msSt"_fc, Hnd<msTrackerStartTracking>);
  ModDefine(c, "msSp"_fc, Hnd<msTrackerStopTracking>);
  ModDefine(c, "IMMv"_fc, Hnd<msTrackerMouseMoved>);
  ModDefine(c, "ICUp"_fc, Hnd<msTrackerClickUp>);
}

void MsTrackerBootProc(Obj* boot, ClassData* parent) {
  ModBootClass(boot, parent, "@MsT"_fc, 1, sizeof(MsTrackerData), MsTrackerClassBuild, &gMsTrackerClass);
}

Obj* gMsTrackerBoot = MakeBoot("@itm"_fc, MsTrackerBootProc);

}  // namespace

MsTrackerData* MsTrackerDataOf(ModuleData* tracker) { return M(tracker); }
